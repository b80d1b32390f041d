// The window side of crash reporting: the application object that hands
// every exception leaving an event handler to the crash handler. The report
// itself, its registry, the page and WriteCrashReport are in
// core/crash_report.h, which this header includes.
#pragma once

#include <QApplication>
#include <functional>

#include "core/crash_report.h"

namespace olvarn {

// The application object of the programs: every exception that leaves an
// event handler goes to HandleApplicationException instead of ending the
// program unreported; EAbort is the silent exception and is dropped.
class TCrashHandlingApplication : public QApplication {
 public:
  TCrashHandlingApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;

  // What notify does around the delivery of one event: runs it and hands any
  // exception to the handler; false when an exception was caught.
  static bool Guarded(const std::function<bool()>& deliver);
};

}  // namespace olvarn
