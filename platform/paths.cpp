/*
 * Works out where the program, temporary files and per-user and machine-wide settings live, plus
 * the user and host names. Folder results end in '/'. Per-user folders take an XDG variable, or a
 * folder under the home folder when it is unset or empty, add "Olvarn/", and are created through
 * ForceFolder with mode 0700. The program folder can be replaced by an override that is kept under
 * a mutex.
 */
#include "platform/paths.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace olvarn::platform {

namespace {
// Guards gFolderOverride, which ProgramFolder reads and SetProgramFolderOverride writes; an empty
// override means none is set.
std::mutex gOverrideLock;
std::string gFolderOverride;

// An empty string becomes "/".
std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// An unset variable and an empty one both give the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Example: with XDG_CONFIG_HOME unset and HOME=/home/u, this gives "/home/u/.config/Olvarn/".
std::string UserFolder(const char* xdgVar, const char* homeRelative) {
  std::string base = EnvOr(xdgVar, "");
  if (base.empty()) base = WithSlash(HomeFolder()) + homeRelative;
  const std::string folder = WithSlash(base) + "Olvarn/";
  ForceFolder(folder, 0700);
  return folder;
}
}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  // readlink does not end the text with a null byte, so only the returned length n is used.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ProgramFolder() {
  {
    std::lock_guard g(gOverrideLock);
    if (!gFolderOverride.empty()) return gFolderOverride;
  }
  const std::string p = ProgramPath();
  const size_t slash = p.rfind('/');
  // "/opt/x/bin/tool" gives "/opt/x/bin/"; a path with no '/' (an empty one too) gives "./".
  return slash == std::string::npos ? std::string("./") : p.substr(0, slash + 1);
}

void SetProgramFolderOverride(const std::string& folder) {
  std::lock_guard g(gOverrideLock);
  gFolderOverride = folder.empty() ? std::string() : WithSlash(folder);
}

std::string TempFolder() { return WithSlash(EnvOr("TMPDIR", "/tmp")); }

std::string PrivateTempFolder() {
  const std::string folder = TempFolder() + "Olvarn-" + std::to_string(getuid()) + "/";
  // An existing folder is accepted here; lstat then checks, without following a link, that it is a
  // directory owned by this user with no group or other permission bits.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create the private temporary folder " + folder);
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0)
    throw std::runtime_error("the private temporary folder " + folder + " is not private to this user");
  return folder;
}

std::string UserConfigFolder() { return UserFolder("XDG_CONFIG_HOME", ".config"); }
std::string UserDataFolder() { return UserFolder("XDG_DATA_HOME", ".local/share"); }
std::string UserCacheFolder() { return UserFolder("XDG_CACHE_HOME", ".cache"); }
std::string MachineConfigFolder() { return WithSlash(EnvOr("OLVARN_ETC", "/etc/Olvarn")); }

bool ForceFolder(const std::string& folder, unsigned mode) {
  if (folder.empty()) return false;
  std::string path;
  size_t pos = 0;
  // Creates each prefix ending before a '/' in turn: "/a/b/" creates "/a" with 0755, then "/a/b"
  // with `mode`. Folders that already exist keep their mode.
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    path = folder.substr(0, pos);
    if (path.empty()) continue;
    const bool last = pos == std::string::npos || pos + 1 >= folder.size();
    if (mkdir(path.c_str(), last ? mode : 0755) != 0 && errno != EEXIST) return false;
    if (last) break;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeFolder() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  // A non-empty HOME comes first, then the password entry, then "/".
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string UserName() {
  if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return EnvOr("USER", "");
}

std::string ComputerName() {
  char buf[256] = {0};
  // The buffer is zeroed and one byte is held back, so the name stays null-terminated even when it
  // is cut short.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace olvarn::platform
