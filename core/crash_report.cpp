/*
 * Builds crash reports as JSON from a list of section writers shared by the whole process, and
 * turns a report into an HTML page saved to a new file. A static object fills the list with three
 * default reporters at start-up and empties it at finalization; every later read copies the list
 * under its lock before writing. WriteCrashReport ties it together: it puts an exception reporter
 * at the front, builds the JSON, fills the page template, creates the file exclusively, opens it
 * and, when that fails, tells the user on stderr and in the error box. With endProcess the process
 * then ends with kCrashExitCode.
 */
#include "core/crash_report.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// ---- registry ---------------------------------------------------------------

using TReporterList = std::vector<std::shared_ptr<TCrashReporter>>;

struct TRegistry {
  std::mutex lock;
  // Null before the initialisation of this unit and after its finalization.
  std::unique_ptr<TReporterList> reporters;
  TDateTime launchTime = 0;
  uint64_t launchTicks = 0;
};

// Leaked on purpose, so the lock and list outlive every static destructor and any thread can still
// take the lock.
TRegistry& Registry() {
  // Never destroyed: server threads may still ask for a report while the
  // program's static objects go away.
  static TRegistry* r = new TRegistry;
  return *r;
}

// The static instance below creates the list with the three default reporters and records the
// launch time and ticks under the lock. Its destructor moves the list out under the lock, so
// Insert, Remove and Snapshot afterwards see null and do nothing. The moved list is destroyed when
// the function returns, after the lock is released, so reporter destructors never run under it.
struct TUnitLifetime {
  TUnitLifetime() {
    TRegistry& r = Registry();
    std::lock_guard g(r.lock);
    r.launchTime = Now();
    r.launchTicks = GetTickCount64();
    r.reporters = std::make_unique<TReporterList>();
    r.reporters->push_back(std::make_shared<TApplicationCrashReporter>());
    r.reporters->push_back(std::make_shared<TOSCrashReporter>());
    r.reporters->push_back(std::make_shared<TSessionCrashReporter>());
  }
  ~TUnitLifetime() {
    std::unique_ptr<TReporterList> gone;
    {
      std::lock_guard g(Registry().lock);
      gone = std::move(Registry().reporters);
    }
  }
} gUnitLifetime;

// Copies the shared pointers under the lock, so reporters run without holding it and a reporter
// removed meanwhile stays alive until the copy goes.
TReporterList Snapshot() {
  std::lock_guard g(Registry().lock);
  return Registry().reporters ? *Registry().reporters : TReporterList();
}

// With first set, the reporter goes to the front, so its section comes before the default ones.
void Insert(std::shared_ptr<TCrashReporter> reporter, bool first) {
  std::lock_guard g(Registry().lock);
  auto& list = Registry().reporters;
  if (!list) return;
  if (first)
    list->insert(list->begin(), std::move(reporter));
  else
    list->push_back(std::move(reporter));
}

// Compares by address and removes only the first match; a reporter not in the list leaves the list
// unchanged.
void Remove(const TCrashReporter* reporter) {
  std::lock_guard g(Registry().lock);
  auto& list = Registry().reporters;
  if (!list) return;
  for (auto it = list->begin(); it != list->end(); ++it)
    if (it->get() == reporter) {
      list->erase(it);
      return;
    }
}

// ---- small helpers ----------------------------------------------------------

const char16_t kReportDateFormat[] = u"yyyy-mm-dd hh:nn:ss.zzz";

void Member(IReportWriter& w, StringView name, StringView value) {
  w.WriteName(name);
  w.WriteString(value);
}

void Member(IReportWriter& w, StringView name, int64_t value) {
  w.WriteName(name);
  w.WriteInteger(value);
}

// Any failure of one value gives an empty value: a report is written whole.
template <class F>
String Safe(F f) {
  try {
    return f();
  } catch (...) {
    return {};
  }
}

// Joins the NUL-separated arguments with blanks. Empty arguments and ones holding a blank, tab or
// quote are quoted, with a backslash before each inner quote. For example, the arguments prog, a b
// and an empty one give prog "a b" "".
String CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string line;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // The last argument may lack a terminating NUL.
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(start, end - start);
    if (!line.empty()) line += ' ';
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
      // Quoted as a command line would be, so arguments keep their bounds.
      line += '"';
      for (char c : arg) {
        if (c == '"') line += '\\';
        line += c;
      }
      line += '"';
    } else {
      line += arg;
    }
    start = end + 1;
  }
  return Utf8ToUtf16(line);
}

String OSReleaseName() {
  std::ifstream in("/etc/os-release");
  std::string l;
  while (std::getline(in, l)) {
    // rfind at position 0 matches only lines that start with the key.
    if (l.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = l.substr(12);
    // Strips one pair of matching single or double quotes, so PRETTY_NAME="X 1" yields X 1.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return Utf8ToUtf16(v);
  }
  return {};
}

// Major, minor and patch numbers of the running kernel ("6.1.0-18-amd64").
void KernelNumbers(const char* release, uint32_t n[3]) {
  n[0] = n[1] = n[2] = 0;
  const char* p = release;
  // Each part is the leading digits, and parsing stops at the first character after them that is
  // not a dot. For "6.1.0-18-amd64" this gives 6, 1 and 0; for "5.15" the patch stays 0.
  for (int i = 0; i < 3 && *p; ++i) {
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + uint32_t(*p++ - '0');
    n[i] = v;
    if (*p != '.') break;
    ++p;
  }
}

void CaptureChain(const std::exception& e, std::vector<TExceptionCrashReporter::TEntry>& chain);

void CaptureNested(const std::exception& e, std::vector<TExceptionCrashReporter::TEntry>& chain) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  // Stops once the chain has more than 64 entries, which bounds the recursion for deeply nested
  // exceptions.
  if (!nested || !nested->nested_ptr() || chain.size() > 64) return;
  try {
    // Rethrowing is the only way to reach the nested exception's type. Non-standard exceptions end
    // the chain with an "Unknown exception" entry.
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& inner) {
    CaptureChain(inner, chain);
  } catch (...) {
    chain.push_back({u"Exception", u"Unknown exception"});
  }
}

void CaptureChain(const std::exception& e, std::vector<TExceptionCrashReporter::TEntry>& chain) {
  // Exceptions of the program's own class keep their class name; any other std::exception is
  // recorded as "Exception" with its what() text.
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    chain.push_back({own->ClassName(), own->Message()});
  else
    chain.push_back({u"Exception", Utf8ToUtf16(e.what())});
  CaptureNested(e, chain);
}

}  // namespace

// ---- reporters --------------------------------------------------------------

void TApplicationCrashReporter::Report(IReportWriter& w) {
  // Each value is wrapped in Safe, so a failing lookup leaves one member empty instead of losing
  // the whole section.
  const String exe = Safe([] { return Utf8ToUtf16(platform::ProgramPath()); });
  TDateTime launchTime;
  uint64_t launchTicks;
  {
    // The launch values are set once by the static initializer but read under the lock like the
    // other registry fields.
    std::lock_guard g(Registry().lock);
    launchTime = Registry().launchTime;
    launchTicks = Registry().launchTicks;
  }
  w.WriteName(u"Application");
  w.BeginObject();
  Member(w, u"ExeName", exe);
  Member(w, u"Version", Safe([&] {
           TFileVersionNumbers v;
           // Without version numbers the text is "?.?.?.?"; either way the pointer size adds "
           // 64bit" or " 32bit".
           String text = GetFileVersionNumbers(kRunningProgramFile, v)
                             ? Format(u"%d.%d.%d.%d", {v.Major, v.Minor, v.Release, v.Build})
                             : String(u"?.?.?.?");
           return text + (sizeof(void*) == 8 ? u" 64bit" : u" 32bit");
         }));
  Member(w, u"FileDate", Safe([&] {
           const TDateTime t = GetFileTimeStamp(exe);
           // A zero time stamp means no date could be read, and the member is left empty.
           return t == 0 ? String()
                         : FormatDateTime(FormatSettings().ShortDateFormat + u" " +
                                              FormatSettings().LongTimeFormat,
                                          t);
         }));
  // Stays -1 when the size cannot be read.
  int64_t size = -1;
  try {
    size = GetFileSizeByName(exe);
  } catch (...) {
  }
  Member(w, u"FileSize", size);
  Member(w, u"CommandLine", Safe(CommandLine));
  Member(w, u"LaunchDateTime", Safe([&] { return FormatDateTime(kReportDateFormat, launchTime); }));
  Member(w, u"LaunchTicks", UIntToStr(launchTicks));
  w.EndObject();
}

void TOSCrashReporter::Report(IReportWriter& w) {
  struct utsname u {};
  // Without uname only the os-release name is reported, and the kernel numbers stay 0.
  const bool haveUname = ::uname(&u) == 0;
  uint32_t n[3] = {0, 0, 0};
  if (haveUname) KernelNumbers(u.release, n);
  String name = Safe(OSReleaseName);
  if (name.empty() && haveUname) name = Utf8ToUtf16(u.sysname);
  w.WriteName(u"OperatingSystem");
  w.BeginObject();
  // With uname, for example, the name X and release 6.1.0-18 give "X (6.1.0-18)", VersionNumber
  // "6.1" and Build 0.
  Member(w, u"Version", haveUname ? name + u" (" + Utf8ToUtf16(u.release) + u")" : name);
  Member(w, u"CSDVersion", haveUname ? Utf8ToUtf16(u.version) : String());
  Member(w, u"VersionNumber", IntToStr(n[0]) + u"." + IntToStr(n[1]));
  // Linux has no product type: the member stays empty.
  Member(w, u"ProductType", String());
  Member(w, u"Build", static_cast<int64_t>(n[2]));
  w.EndObject();
}

void TSessionCrashReporter::Report(IReportWriter& w) {
  w.WriteName(u"UserSession");
  w.BeginObject();
  // Each value goes through Safe, so a lookup that raises gives an empty member and the remaining
  // members are still written.
  Member(w, u"UserName", Safe(GetWindowsUserName));
  Member(w, u"ComputerName", Safe(GetWindowsComputerName));
  Member(w, u"DomainName", Safe(GetUserDomainName));
  Member(w, u"TSESession", Safe([] { return BoolToYN(IsRemoteSession()); }));
  Member(w, u"TSEComputerName", Safe(GetRemoteClientName));
  w.WriteName(u"Paths");
  w.BeginObject();
  Member(w, u"Windows", Safe([] { return GetSystemRootFolder(true); }));
  // A fixed text, not looked up.
  Member(w, u"System", String(u"/usr/lib/"));
  Member(w, u"Temp", Safe([] { return GetLongFolderName(GetTempFolder()); }));
  Member(w, u"ProgramFiles", Safe([] { return GetLongFolderName(GetProgramFilesFolder()); }));
  w.EndObject();
  w.EndObject();
}

TExceptionCrashReporter::TExceptionCrashReporter(const Exception& e) : FExceptAddr(e.ExceptAddr()) {
  CaptureChain(e, FChain);
}

// Rethrows to learn the exception's type. The program's own Exception is caught before
// std::exception so its address is kept. A null pointer gives one entry with an empty message.
TExceptionCrashReporter::TExceptionCrashReporter(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
    FChain.push_back({u"Exception", String()});
  } catch (const Exception& x) {
    FExceptAddr = x.ExceptAddr();
    CaptureChain(x, FChain);
  } catch (const std::exception& x) {
    CaptureChain(x, FChain);
  } catch (...) {
    FChain.push_back({u"Exception", u"Unknown exception"});
  }
}

void TExceptionCrashReporter::Report(IReportWriter& w) {
  w.WriteName(u"Exception");
  w.BeginObject();
  Member(w, u"DateTime", Safe([] { return FormatDateTime(kReportDateFormat, Now()); }));
  // Class and Message of the outermost entry; empty only when the chain is empty.
  Member(w, u"Class", FChain.empty() ? String() : FChain[0].ClassName);
  Member(w, u"Message", FChain.empty() ? String() : FChain[0].Message);
  Member(w, u"ExceptAddr", ExceptAddrText(FExceptAddr));
  // Each InnerException object is opened and left open, so each one nests inside the previous. A
  // chain of three entries gives Exception{..., InnerException{..., InnerException{...}}}.
  for (size_t i = 1; i < FChain.size(); ++i) {
    w.WriteName(u"InnerException");
    w.BeginObject();
    Member(w, u"Class", FChain[i].ClassName);
    Member(w, u"Message", FChain[i].Message);
  }
  // Closes the inner objects opened above, so Ticks lands in the outer Exception object.
  for (size_t i = 1; i < FChain.size(); ++i) w.EndObject();
  Member(w, u"Ticks", UIntToStr(GetTickCount64()));
  w.EndObject();
}

String ExceptAddrText(const void* address) {
  Dl_info info{};
  // dladdr finds the loaded file holding the address; with no address, no file or no base address
  // the text is "00000000".
  if (!address || ::dladdr(address, &info) == 0 || !info.dli_fbase) return u"00000000";
  // For example, an address 0x1234 bytes past the file's load base gives "00001234".
  const uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  return IntToHex(static_cast<int64_t>(offset), 8);
}

// ---- registry interface -----------------------------------------------------

void RegisterCrashReporter(std::unique_ptr<TCrashReporter> reporter) {
  // A null reporter is ignored. The unique pointer becomes shared so snapshots can keep it alive.
  if (reporter) Insert(std::shared_ptr<TCrashReporter>(std::move(reporter)), false);
}

void RegisterCrashReporterFirst(std::unique_ptr<TCrashReporter> reporter) {
  if (reporter) Insert(std::shared_ptr<TCrashReporter>(std::move(reporter)), true);
}

size_t CrashReporterCount() {
  std::lock_guard g(Registry().lock);
  return Registry().reporters ? Registry().reporters->size() : 0;
}

void WriteCrashReportSections(IReportWriter& w) {
  Member(w, u"Version", u"1.00");
  // Subtracting 25569 days moves the origin of the day count to 1970-01-01, as the report layout
  // requires. For example, a UTC day value of 25570.5 gives 1.5 days, or 129600000 ms.
  Member(w, u"Timestamp", static_cast<int64_t>(std::llround((NowUTC() - 25569.0) * 86400000.0)));
  // Works on a snapshot, so reporters registered or removed meanwhile do not affect this report.
  for (const auto& reporter : Snapshot()) reporter->Report(w);
}

namespace {
// The exception section is written after all registered sections, inside the same top-level
// object.
RawByteString ReportJSON(TExceptionCrashReporter& exceptionReporter) {
  TJSONWriter w;
  w.BeginObject();
  WriteCrashReportSections(w);
  exceptionReporter.Report(w);
  w.EndObject();
  return w.ToUtf8();
}
}  // namespace

RawByteString GetCrashReportJSON(const Exception& e) {
  TExceptionCrashReporter r(e);
  return ReportJSON(r);
}

RawByteString GetCrashReportJSON(std::exception_ptr e) {
  TExceptionCrashReporter r(e);
  return ReportJSON(r);
}

// ---- the page ---------------------------------------------------------------

namespace {

// Escapes the five HTML-special characters; all other bytes, including UTF-8 sequences, are copied
// unchanged.
RawByteString HtmlEscaped(std::string_view text) {
  RawByteString out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The template with each mark replaced at its first place in the template:
// the values put in are never searched, so a value holding a mark changes
// nothing.
RawByteString FillTemplate(std::string_view tpl, std::vector<std::pair<std::string_view, std::string_view>> marks) {
  RawByteString out;
  size_t at = 0;
  for (;;) {
    size_t best = std::string_view::npos;
    size_t which = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
      const size_t p = tpl.find(marks[i].first, at);
      // Ties keep the mark listed first.
      if (p < best) best = p, which = i;
    }
    if (best == std::string_view::npos) break;
    out.append(tpl.substr(at, best - at));
    out.append(marks[which].second);
    at = best + marks[which].first.size();
    marks.erase(marks.begin() + static_cast<ptrdiff_t>(which));
  }
  out.append(tpl.substr(at));
  return out;
}

void Row(RawByteString& rows, const char* name, const String& value, bool pre = false) {
  // An empty value is shown as a fixed placeholder text, so a table cell is never blank.
  const RawByteString v = value.empty() ? RawByteString("\xE2\x81\xBF/\xE2\x82\x90") : HtmlEscaped(U8(value));
  rows += "<tr><td class=\"name\">";
  rows += name;
  rows += "</td><td>";
  // pre is used for the message so its line breaks show.
  rows += pre ? "<pre>" + v + "</pre>" : v;
  rows += "</td></tr>\r\n";
}

}  // namespace

// Tracks whether it is inside a string so braces, commas and colons in string values are copied as
// they are. A backslash copies the next character too, so an escaped quote does not end the
// string. For example, {"a":1,"b":[]} becomes four lines: {, "a": 1, "b": [] and }, with the
// members indented by four blanks.
RawByteString IndentJSON(std::string_view json) {
  RawByteString out;
  int depth = 0;
  bool inString = false;
  const auto newline = [&] {
    out += "\r\n";
    // Depth is clamped at zero, so unbalanced closing brackets never give a negative indent.
    out.append(static_cast<size_t>(std::max(depth, 0)) * 4, ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < json.size()) out += json[++i];
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; out += c; break;
      case '{':
      case '[':
        out += c;
        // An empty object or array stays on one line, without a newline or an extra depth level.
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out += json[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']': --depth; newline(); out += c; break;
      case ',': out += c; newline(); break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

RawByteString BuildCrashReportPage(const RawByteString& reportJSON, const TCrashPageFacts& facts) {
  auto setting = [](const char16_t* key) {
    // Settings are read from the "CrashReport" section; a failed read gives an empty string.
    return Safe([&] { return ReadSettingsString(u"CrashReport", key, String()); });
  };
  // Written through the JSON writer, so setting values are JSON-encoded before going into the
  // page's script.
  TJSONWriter settings;
  settings.BeginObject();
  Member(settings, u"uploadUrl", setting(u"UploadURL"));
  Member(settings, u"supportMail", setting(u"SupportMail"));
  settings.EndObject();
  // What a reader needs without the page's script: plain HTML.
  RawByteString rows;
  Row(rows, "Program", facts.Program);
  Row(rows, "Time", facts.Time);
  Row(rows, "Class", facts.ClassName);
  Row(rows, "Message", facts.Message, true);
  Row(rows, "Report file", facts.ReportFile);
  const RawByteString time = HtmlEscaped(U8(facts.Time));
  const RawByteString raw = HtmlEscaped(IndentJSON(reportJSON));
  const RawByteString settingsJSON = settings.ToUtf8();
  // ?REPORT? and ?SETTINGS? go in as JSON for the script, unescaped; the others are escaped HTML.
  return FillTemplate(CrashReportTemplate(), {{"?TIME?", time},
                                              {"?SUMMARY?", rows},
                                              {"?RAW?", raw},
                                              {"?SETTINGS?", settingsJSON},
                                              {"?REPORT?", reportJSON}});
}

TCrashPageFacts CrashPageFacts(const Exception& e, const String& reportFile) {
  TCrashPageFacts f;
  f.Program = Safe([] { return U16(platform::ProgramPath()); });
  // Seconds precision, unlike the millisecond format used inside the report.
  f.Time = FormatDateTime(u"yyyy-mm-dd hh:nn:ss", Now());
  f.ClassName = e.ClassName();
  f.Message = e.Message();
  f.ReportFile = reportFile;
  return f;
}

String CrashReportFolder() { return GetTempFolder(); }

String SaveCrashReportPage(const RawByteString& page) { return SaveNewCrashReportFile(page, u".html"); }

String SaveNewCrashReportFile(const RawByteString& bytes, const String& extension) {
  return SaveNewCrashReportFile([&](const String&) { return bytes; }, extension);
}

String SaveNewCrashReportFile(const std::function<RawByteString(const String& fileName)>& content,
                              const String& extension) {
  // For example, a base of report-20240101-120000 is tried first as that name plus the extension,
  // then with -2, -3 and so on up to -999.
  const String base = CrashReportFolder() + u"report" + FormatDateTime(u"-yyyymmdd-hhnnss", Now());
  for (int n = 1; n < 1000; ++n) {
    const String name = n == 1 ? base + extension : base + u"-" + IntToStr(n) + extension;
    const std::string path = U8(name);
    // Exclusive creation: EEXIST means the name is taken, so the next suffix is tried; any other
    // error raises at once.
    const int fd = platform::CreateNewFile(path, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) RaiseLastOSError(errno, name);
    // The name is ours: the content may name it.
    RawByteString bytes;
    try {
      // The content is built only after the file exists, so it can name its own file. If building
      // fails, the empty file is removed and the failure is passed on.
      bytes = content(name);
    } catch (...) {
      ::close(fd);
      ::unlink(path.c_str());
      throw;
    }
    const bool written = platform::WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    // A close failure after a good write still removes the file and raises with close's error.
    if (::close(fd) != 0 && written) {
      ::unlink(path.c_str());
      RaiseLastOSError(errno, name);
    }
    if (!written) {
      ::unlink(path.c_str());
      RaiseLastOSError(err, name);
    }
    return name;
  }
  // Reached only when all 999 names exist.
  RaiseLastOSError(EEXIST, base + extension);
}

namespace {

// The page could not be shown: the user still learns what happened and where
// the page is, on stderr and in the error box, before the process ends.
void TellUser(const Exception& e, const String& fileName, const String& failure) {
  String text = e.ClassName() + u": " + e.Message() + u"\r\n";
  if (!fileName.empty())
    text += u"The crash report could not be opened; it is saved as " + fileName;
  else
    text += u"The crash report could not be saved: " + failure;
  // Written directly to the stderr descriptor. The loop retries on EINTR and stops on any other
  // error or a zero-length write.
  const RawByteString line = U8(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t k = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += size_t(k);
  }
  try {
    ErrorDlg(text);
  } catch (...) {
    // The box raises nothing; nothing more can be done for the user here.
  }
}

}  // namespace

void WriteCrashReport(const Exception& e, bool endProcess) {
  // Put at the front of the registry, so every report written while it is registered, from any
  // thread, starts its sections with this exception.
  auto front = std::make_shared<TExceptionCrashReporter>(e);
  Insert(front, true);
  try {
    const RawByteString json = GetCrashReportJSON(e);
    const String fileName = SaveNewCrashReportFile(
        [&](const String& name) { return BuildCrashReportPage(json, CrashPageFacts(e, name)); }, u".html");
    // The desktop's handler is waited for (ShellOpen); a page it could not
    // take is reported to the user.
    if (!ShellOpen(fileName, TShellWait::Block)) {
      LogMsg(u"Crash report not opened", fileName);
      TellUser(e, fileName, String());
    }
  } catch (...) {
    // Without endProcess the reporter is removed and the failure passes on to the caller.
    if (!endProcess) {
      Remove(front.get());
      throw;
    }
    LogException(std::current_exception(), u"WriteCrashReport");
    String failure;
    try {
      // Rethrows the current exception to tell its type and take its message for the user.
      throw;
    } catch (const Exception& failed) {
      failure = failed.Message();
    } catch (const std::exception& failed) {
      failure = Utf8ToUtf16(failed.what());
    } catch (...) {
      failure = u"unknown error";
    }
    TellUser(e, String(), failure);
  }
  // A crash is not a success: the process ends with a failure code, at once,
  // without running finalization (the program's state is not to be trusted).
  if (endProcess) ::_exit(kCrashExitCode);
  // Reached only without endProcess, after the page was written.
  Remove(front.get());
}

void RegisterCrashReportWriter() {
  // Copies the current hooks and replaces only the crash-report writer, so the other hooks stay as
  // set.
  TDialogHooks hooks = DialogHooks();
  hooks.WriteCrashReport = WriteCrashReport;
  SetDialogHooks(std::move(hooks));
}

// ---- names --------------------------------------------------------------------

String ProductTypeName(uint32_t productType) {
  switch (productType) {
    case 1: return u"Workstation";
    case 2: return u"Domain Controller";
    case 3: return u"Server";
    default: return IntToStr(productType);
  }
}

String WindowsVersionName(uint32_t major, uint32_t minor, uint32_t build, bool ntPlatform,
                          uint32_t productType) {
  // Only product type 1 counts as a workstation; every other type takes the server names.
  const bool ws = productType == 1;
  if (major == 3) return u"NT 3.51";
  if (major == 4 && minor == 0) return ntPlatform ? u"NT 4.0" : u"95";
  if (major == 4 && minor == 10) return u"98";
  if (major == 4 && minor == 90) return u"Me";
  if (major == 5 && minor == 0) return u"2000";
  if (major == 5 && minor == 1) return u"XP";
  if (major == 5 && minor == 2) return ws ? u"XP64" : u"2003";
  if (major == 6 && minor == 0) return ws ? u"Vista" : u"2008";
  if (major == 6 && minor == 1) return ws ? u"7" : u"2008R2";
  if (major == 6 && minor == 2) return ws ? u"8" : u"2012";
  if (major == 6 && minor == 3) return ws ? u"8.1" : u"2012r2";
  if (major == 10 && minor == 0) {
    // Builds below 22000 get the "10" or "2016" names; builds from 22000 up get "11" or "2019".
    if (build < 22000) return ws ? u"10" : u"2016";
    return ws ? u"11" : u"2019";
  }
  // Versions not listed come out as numbers, for example major 12, minor 0, type 3 gives "12.0
  // Server".
  return Format(u"%d.%d %s", {int64_t(major), int64_t(minor), ws ? u"Workstation" : u"Server"});
}

}  // namespace olvarn
