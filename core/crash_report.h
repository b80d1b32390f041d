// Crash reporting: the report of an unhandled exception as one JSON object
// of named sections, each written by a reporter of a process-wide registry,
// and the crash page that shows it. Nothing here needs a window toolkit, so
// servers report crashes with the same code; the application object that
// catches exceptions of event handlers is in ui/crash_report.h.
//
// Report layout, in order: "Version" ("1.00"), "Timestamp" (integer,
// milliseconds since 1970-01-01 UTC), then one section per registered
// reporter ("Application", "OperatingSystem", "UserSession" by default).
// GetCrashReportJSON adds an "Exception" section last.
//
// The registry exists from the static initialisation of this unit to its
// finalization; the Register* calls do nothing outside that time. Any thread
// may read it (server threads log GetCrashReportJSON); readers work on a
// snapshot, so a reporter stays alive while a report that uses it is written.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "core/json_writer.h"

namespace olvarn {

class TCrashReporter {
 public:
  virtual ~TCrashReporter() = default;
  // Writes one named member (its name, then its value) of the report.
  virtual void Report(IReportWriter& aWriter) = 0;
};

// "Application": ExeName, Version, FileDate, FileSize, CommandLine,
// LaunchDateTime, LaunchTicks.
class TApplicationCrashReporter final : public TCrashReporter {
 public:
  void Report(IReportWriter& aWriter) override;
};

// "OperatingSystem": Version, CSDVersion, VersionNumber, ProductType, Build.
class TOSCrashReporter final : public TCrashReporter {
 public:
  void Report(IReportWriter& aWriter) override;
};

// "UserSession": UserName, ComputerName, DomainName, TSESession,
// TSEComputerName and "Paths" (Windows, System, Temp, ProgramFiles).
class TSessionCrashReporter final : public TCrashReporter {
 public:
  void Report(IReportWriter& aWriter) override;
};

// "Exception": DateTime, Class, Message, ExceptAddr, the chain of
// "InnerException" objects (each inside the previous one, with Class and
// Message), Ticks. The reporter keeps its own copy of what it describes, so
// it never depends on the lifetime of the exception object. ExceptAddr is
// where the exception was raised (Exception::ExceptAddr) relative to the load
// address of the program or library holding that code, as ExceptAddrText
// writes it.
class TExceptionCrashReporter final : public TCrashReporter {
 public:
  // Inner exceptions are those nested with std::throw_with_nested.
  explicit TExceptionCrashReporter(const Exception& e);
  explicit TExceptionCrashReporter(std::exception_ptr e);
  void Report(IReportWriter& aWriter) override;

  struct TEntry {
    String ClassName;
    String Message;
  };
  // The exception first, then its inner exceptions, outermost first.
  const std::vector<TEntry>& Chain() const { return FChain; }

 private:
  std::vector<TEntry> FChain;
  const void* FExceptAddr = nullptr;
};

// An address of the program's code as the report gives it: its offset from
// the load address of the executable or shared object that holds it, in at
// least 8 upper-case hexadecimal digits (what `addr2line -e <file>` takes);
// "00000000" for no address or one outside every loaded file.
String ExceptAddrText(const void* address);

void RegisterCrashReporter(std::unique_ptr<TCrashReporter> reporter);
void RegisterCrashReporterFirst(std::unique_ptr<TCrashReporter> reporter);
template <class TReporter>
void RegisterCrashReporterClass() {
  RegisterCrashReporter(std::make_unique<TReporter>());
}
// The number of registered reporters (0 when the registry does not exist).
size_t CrashReporterCount();

// "Version", "Timestamp", then every registered reporter in list order.
void WriteCrashReportSections(IReportWriter& aWriter);
// The whole report of e as compact UTF-8 JSON (sections, then "Exception").
RawByteString GetCrashReportJSON(const Exception& e);
RawByteString GetCrashReportJSON(std::exception_ptr e);

// The page template: a self-contained HTML document whose script ends with
// "report(?REPORT?);"; lines joined with CR LF, UTF-8.
RawByteString CrashReportTemplate();
// What the page shows as plain HTML, readable without its script.
struct TCrashPageFacts {
  String Program, Time, ClassName, Message, ReportFile;
};
// The facts of e's page: the program's path, the current time, e's class and
// message, and the page's own file.
TCrashPageFacts CrashPageFacts(const Exception& e, const String& reportFile);
// The page for a report: the template with "?REPORT?" replaced by the JSON
// text and "?SETTINGS?" by the page settings (upload address, support mail)
// for the script, and "?TIME?", "?SUMMARY?" (the facts as table rows) and
// "?RAW?" (the report indented) as escaped HTML. Each mark is replaced where
// the template has it: a value holding a mark changes nothing.
RawByteString BuildCrashReportPage(const RawByteString& reportJSON, const TCrashPageFacts& facts = {});
// The JSON text indented by 4 blanks a level, one member a line (CR LF).
RawByteString IndentJSON(std::string_view json);

// Where the pages go: the per-user private temporary folder (GetTempFolder,
// below $TMPDIR). The page file is "report-yyyymmdd-hhnnss.html", or with "-2",
// "-3", ... before the extension when that name is taken: an existing file is
// never replaced.
String CrashReportFolder();
// Creates the page file for the report and returns its name. Raises EOSError
// when no file can be created.
String SaveCrashReportPage(const RawByteString& page);
// A new file "report-yyyymmdd-hhnnss[-n]<extension>" of the crash report
// folder holding the bytes (0600, never an existing file); its name.
String SaveNewCrashReportFile(const RawByteString& bytes, const String& extension);
// The same with the bytes made once the file's name is known (the page names
// its own file).
String SaveNewCrashReportFile(const std::function<RawByteString(const String& fileName)>& content,
                              const String& extension);

// Exit code of a process ended by a crash (EX_SOFTWARE).
constexpr int kCrashExitCode = 70;

// Puts an exception reporter for e at the front of the registry, builds the
// report, writes the page, hands it to the desktop's handler for documents
// (xdg-open) and waits up to ten seconds for its answer. When the handler
// cannot be started or fails, or the page cannot be written, the exception's
// class and message and the page's path (or why it is missing) go to stderr
// and to the error box (ErrorDlg) before anything else happens. With
// endProcess the process then ends at once with kCrashExitCode (no
// finalization runs), whatever happened to the page. Without endProcess the
// exception reporter is removed again and a failure to write the page raises.
void WriteCrashReport(const Exception& e, bool endProcess);

// Registers WriteCrashReport as the crash page writer of core's
// HandleApplicationException (the other dialog hooks are kept).
void RegisterCrashReportWriter();

// The Windows name of an operating-system version, as the report shows it
// after "Windows " (product type 1: workstation).
String WindowsVersionName(uint32_t major, uint32_t minor, uint32_t build, bool ntPlatform,
                          uint32_t productType);
// "Workstation", "Domain Controller", "Server" for 1 to 3, else the number.
String ProductTypeName(uint32_t productType);

}  // namespace olvarn
