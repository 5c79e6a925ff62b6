// The program's one error display: an exception that escapes an event
// handler is shown in a message box and the program goes on.
#pragma once

#include <QApplication>
#include <QString>

namespace olm {

// Shows `message` in an error box; without a screen to show it on (the
// "offscreen" platform), writes it to stderr only. Always logs to stderr.
void olmShowError(const QString& message);

// The program's application object. It sets no application display name:
// Qt would append that to the title of every other window on X11 and Wayland.
class TOlmApplication : public QApplication {
 public:
  TOlmApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace olm
