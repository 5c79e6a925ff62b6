/*
 * Reports errors to stderr and, when there is a screen, in a critical message box.
 * TOlmApplication::notify routes every exception from an event handler to it.
 */
#include "olmerror.h"

#include <QMessageBox>
#include <cstdio>
#include <exception>

#include "olmstate.h"

namespace olm {

void olmShowError(const QString& message) {
  std::fprintf(stderr, "%s\n", message.toUtf8().constData());
  if (QGuiApplication::platformName() == "offscreen") return;
  QMessageBox::critical(nullptr, kOlmTitle, message);
}

bool TOlmApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    olmShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    olmShowError("Unknown error");
  }
  // The event counts as not handled, and the program continues.
  return false;
}

}  // namespace olm
