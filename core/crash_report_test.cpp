// The crash road without a window: a crash page that cannot be shown still
// reaches the user (stderr and the error box) and the process still fails.
#include "core/crash_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace olvarn
