// For the tests of the window layer: the one QApplication of the test
// process, on the offscreen platform unless another was asked for.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace olvarn {

inline QApplication* EnsureQtApp() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char arg0[] = "olvarn_ui_test";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

}  // namespace olvarn
