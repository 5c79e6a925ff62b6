// The program's one error display: an exception that escapes an event
// handler is shown in a message box and the program goes on.
#pragma once

#include <QApplication>
#include <QString>

namespace olm {

// Shows `message` in an error box; without a screen to show it on (the
// "offscreen" platform), writes it to stderr only. Always logs to stderr.
void olmShowError(const QString& message);

class TOlmApplication : public QApplication {
 public:
  TOlmApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace olm
