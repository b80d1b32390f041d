// The main() of every test executable.
//
// CTest runs each case in a process of its own and many at once, so before
// any case runs the process gets a fresh folder of its own, below $TMPDIR,
// and points HOME, the XDG folders and TMPDIR into it: per-user settings,
// keys, logs and temporary files of two processes never meet, and nothing
// lands in the developer's own folders. The folder is removed when every case
// passed and kept (its path printed) when one failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string MakeProcessFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/olvarn-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("test folder");
    std::exit(2);
  }
  return pattern;
}

void PointInto(const char* variable, const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::setenv(variable, folder.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const pid_t owner = ::getpid();
  const std::string folder = MakeProcessFolder();
  PointInto("HOME", folder + "/home");
  PointInto("XDG_CONFIG_HOME", folder + "/home/.config");
  PointInto("XDG_DATA_HOME", folder + "/home/.local/share");
  PointInto("XDG_CACHE_HOME", folder + "/home/.cache");
  PointInto("TMPDIR", folder + "/tmp");
  const int result = RUN_ALL_TESTS();
  // A forked child that ever got here must not take the parent's folder away.
  if (::getpid() == owner) {
    if (result == 0) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    } else {
      std::fprintf(stderr, "test files kept in %s\n", folder.c_str());
    }
  }
  return result;
}
