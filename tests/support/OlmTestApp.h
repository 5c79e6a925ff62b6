// The program's application object for the window tests: offscreen, made
// once per test binary, never destroyed (Qt's objects may outlive main).
#pragma once

#include <QApplication>
#include <QString>
#include <cstdlib>
#include <ostream>

#include "olmerror.h"

namespace olmtest {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "pistora_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new olm::TOlmApplication(argc, argv);
  return *app;
}

}  // namespace olmtest
