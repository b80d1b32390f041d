// The crash road without a window: a crash page that cannot be shown still
// reaches the user (stderr and the error box) and the process still fails.
// And the report's program version and raise address.
#include "core/crash_report.h"

#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/app_services.h"
#include "core/code_page.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;

struct TOpenerCase {
  const char* name;
  // The xdg-open script put first on PATH; nullptr: PATH holds no xdg-open.
  const char* opener;
  // True: $TMPDIR is a plain file, so no page can be written.
  bool noFolder;
  // What stderr and the box must show, after the exception's own text.
  const char* expected;
};

// The child's side: the error box writes what it is given to stderr, marked,
// so the parent sees that the box got the message and the path.
void CrashWithoutAHandler(const TOpenerCase& c, const fs::path& root) {
  fs::create_directories(root / "bin");
  if (c.opener) {
    std::ofstream(root / "bin" / "xdg-open") << c.opener;
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  }
  setenv("PATH", (root / "bin").c_str(), 1);
  if (c.noFolder) {
    std::ofstream(root / "not-a-folder") << "x";
    setenv("TMPDIR", (root / "not-a-folder").c_str(), 1);
  } else {
    setenv("TMPDIR", root.c_str(), 1);
  }
  TDialogHooks hooks;
  hooks.ErrorDlg = [](const String& text) {
    const std::string line = "BOX<" + U8(text) + ">\n";
    [[maybe_unused]] ssize_t k = ::write(STDERR_FILENO, line.data(), line.size());
  };
  SetDialogHooks(hooks);
  SetSilentDialogs(false);
  WriteCrashReport(EInOutError(u"disk full"), true);
  std::exit(0);  // not reached: the crash ends the process
}

TEST(CrashReportDelivery, UnshownPageReachesTheUserAndTheProcessFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TOpenerCase cases[] = {
      {"no opener", nullptr, false, "could not be opened; it is saved as .*/Olvarn-[0-9]+/report-[0-9]{8}-[0-9]{6}\\.html"},
      {"failing opener", "#!/bin/sh\nexit 4\n", false,
       "could not be opened; it is saved as .*/Olvarn-[0-9]+/report-[0-9]{8}-[0-9]{6}\\.html"},
      {"no page", "#!/bin/sh\nexit 0\n", true, "could not be saved: .+"},
  };
  // A death test's child runs the test again: it takes the parent's folder.
  const char* inherited = std::getenv("OLVARN_CRASH_CORE_ROOT");
  const fs::path base = inherited ? fs::path(inherited)
                                  : fs::temp_directory_path() / ("crash_core_" + std::to_string(::getpid()));
  setenv("OLVARN_CRASH_CORE_ROOT", base.c_str(), 1);
  int n = 0;
  for (const TOpenerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = base / std::to_string(n++);
    const std::string shown = std::string("EInOutError: disk full\r\nThe crash report ") + c.expected;
    // Once on stderr, once through the box; the box before the end.
    EXPECT_EXIT(CrashWithoutAHandler(c, root), ::testing::ExitedWithCode(kCrashExitCode),
                shown + "\n(.|\n)*BOX<" + shown + ">");
    if (!c.noFolder) {
      // The page stays where the message says.
      bool found = false;
      for (const auto& e : fs::recursive_directory_iterator(root))
        found = found || e.path().extension() == ".html";
      EXPECT_TRUE(found);
    }
  }
  if (!inherited) {
    unsetenv("OLVARN_CRASH_CORE_ROOT");
    fs::remove_all(base);
  }
}

// ---- the report's fields ----

// The text of the first string member `name` at or after `from`.
std::string StringMember(const std::string& json, const std::string& name, size_t from = 0) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key, from);
  if (at == std::string::npos) return "<missing>";
  const size_t start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

std::string ExceptAddrOf(const RawByteString& report) {
  return StringMember(report, "ExceptAddr", report.rfind("\"Exception\":{"));
}

[[gnu::noinline]] void RaiseHere() { throw EConvertError(u"raised here"); }
[[gnu::noinline]] void RaiseThroughTheHelper() { RaiseError(&EReadError::StaticClass(), u"raised there"); }

// The load address of the program and whether an offset from it lies in one
// of its executable segments.
struct TProgramText {
  uintptr_t base = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> text;  // offsets [from, to)
  bool Holds(uintptr_t offset) const {
    for (const auto& [from, to] : text)
      if (offset >= from && offset < to) return true;
    return false;
  }
};

TProgramText ProgramText() {
  TProgramText t;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* t = static_cast<TProgramText*>(data);
        t->base = info->dlpi_addr;  // the first entry is the program itself
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) t->text.emplace_back(ph.p_vaddr, ph.p_vaddr + ph.p_memsz);
        }
        return 1;
      },
      &t);
  return t;
}

TEST(CrashReportFields, ApplicationVersionIsTheProgramsOwn) {
  const RawByteString report = GetCrashReportJSON(EConvertError(u"x"));
  EXPECT_EQ(StringMember(report, "Version", report.find("\"Application\":{")),
            std::string(OLVARN_VERSION) + (sizeof(void*) == 8 ? " 64bit" : " 32bit"));
}

TEST(CrashReportFields, ExceptAddrIsWhereTheExceptionWasRaised) {
  const TProgramText program = ProgramText();
  ASSERT_FALSE(program.text.empty());
  const uintptr_t raiseHere = reinterpret_cast<uintptr_t>(&RaiseHere) - program.base;
  const void* first = nullptr;
  try {
    RaiseHere();
  } catch (const Exception& e) {
    first = e.ExceptAddr();
    ASSERT_NE(first, nullptr);
    const std::string text = ExceptAddrOf(GetCrashReportJSON(e));
    ASSERT_EQ(text.size(), 8u) << text;
    const uintptr_t offset = std::stoull(text, nullptr, 16);
    EXPECT_TRUE(program.Holds(offset)) << text;
    // Inside the raising function: past its start, and near it.
    EXPECT_GT(offset, raiseHere) << text;
    EXPECT_LT(offset, raiseHere + 4096) << text;
    EXPECT_EQ(ExceptAddrOf(GetCrashReportJSON(std::current_exception())), text);
    EXPECT_EQ(U8(ExceptAddrText(first)), text);

    // Copies, clones, re-raises and the handler's capture name the first raise.
    EXPECT_EQ(Exception(e).ExceptAddr(), first);
    EXPECT_EQ(CaptureException(std::current_exception())->ExceptAddr(), first);
    try {
      std::unique_ptr<Exception>(e.Clone())->Throw();
    } catch (const Exception& again) {
      EXPECT_EQ(again.ExceptAddr(), first);
    }
  }
  // Another raise site, through the raise helper, is another address in the program.
  try {
    RaiseThroughTheHelper();
  } catch (const Exception& e) {
    ASSERT_NE(e.ExceptAddr(), nullptr);
    EXPECT_NE(e.ExceptAddr(), first);
    EXPECT_TRUE(program.Holds(std::stoull(ExceptAddrOf(GetCrashReportJSON(e)), nullptr, 16)));
  }
  // Never raised: no address.
  EXPECT_EQ(ExceptAddrOf(GetCrashReportJSON(EConvertError(u"not raised"))), "00000000");
  EXPECT_EQ(ExceptAddrText(nullptr), u"00000000");
}

}  // namespace
}  // namespace olvarn
