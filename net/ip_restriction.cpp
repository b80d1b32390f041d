/*
 * Keeps the allow and forbid address masks of one settings section and answers whether an address
 * may pass; the first matching mask decides. The masks are reloaded when the settings file's time
 * stamp changes, checked at most every two seconds, and SetClock can replace the clock for tests.
 * A single admin record, built on first use, holds the admin session cookie name derived from the
 * executable's path, the set of known admin session IDs and a restriction read from the
 * AdminSessionIP section. IsAdminRequest needs both a known session cookie and an allowed address.
 */
#include "net/ip_restriction.h"

#include <fnmatch.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/crypted_ini_file.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/file_utils.h"

namespace olvarn {

namespace {

// Guards gClock, because SetClock may replace it while other threads read the time.
std::mutex gClockLock;
std::function<uint64_t()> gClock;

uint64_t Ticks() {
  std::lock_guard lock(gClockLock);
  // With no clock set, the system tick count in milliseconds is used.
  return gClock ? gClock() : GetTickCount64();
}

// Lowers ASCII letters only, so masks and addresses compare without regard to case and bytes above
// 127 stay as they are.
std::string LowerA(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

void TIPRestriction::SetClock(std::function<uint64_t()> clock) {
  std::lock_guard lock(gClockLock);
  gClock = std::move(clock);
}

TIPRestriction::TIPRestriction(const String& iniSection) : FSection(iniSection) {
  Load();
  // The first check of the file's time stamp is due two seconds after loading.
  FNextCheck = Ticks() + 2000;
}

TIPRestriction::~TIPRestriction() = default;

void TIPRestriction::Load() {
  // The exclusive lock keeps readers in Allowed from seeing FFilters and FIsAllow at different
  // lengths.
  std::unique_lock lock(FLock);
  FFilters.clear();
  FIsAllow.clear();
  const String file = GetSettingsIniFileName();
  if (FileExists(file)) {
    try {
      TCryptedIniFile ini(file);
      TStringDynArray lines;
      ini.ReadSectionValues(FSection, lines);
      for (const String& line : lines) {
        const size_t eq = line.find(u'=');
        // Lines without = and keys other than allow or forbid are skipped. The masks keep file
        // order, since the first match decides.
        if (eq == String::npos) continue;
        const std::string key = LowerA(Utf16ToUtf8(line.substr(0, eq)));
        if (key != "allow" && key != "forbid") continue;
        FFilters.push_back(LowerA(Utf16ToUtf8(line.substr(eq + 1))));
        FIsAllow.push_back(key == "allow");
      }
    } catch (const Exception& e) {
      LogException(e, u"TIPRestriction");
    }
    // The stamp is recorded even when reading failed, so a broken file is not read again until it
    // changes.
    FTimeStamp = GetFileTimeStamp(file);
  } else {
    // No file gives stamp 0, the same value Allowed uses for a missing file, so nothing reloads
    // while the file stays absent.
    FTimeStamp = 0;
  }
}

bool TIPRestriction::Allowed(const String& ip) {
  const uint64_t now = Ticks();
  uint64_t due = FNextCheck.load();
  // One thread wins the check; the others go on with the current masks.
  if (now >= due && FNextCheck.compare_exchange_strong(due, now + 2000)) {
    const String file = GetSettingsIniFileName();
    const TDateTime stamp = FileExists(file) ? GetFileTimeStamp(file) : 0;
    bool changed;
    {
      std::shared_lock lock(FLock);
      changed = stamp != FTimeStamp;
    }
    // Load takes its own exclusive lock, so the shared lock above has to be released first.
    if (changed) Load();
  }
  std::shared_lock lock(FLock);
  if (FFilters.empty()) return FAllowByDefault;
  const std::string addr = LowerA(Utf16ToUtf8(ip));
  for (size_t i = 0; i < FFilters.size(); ++i)
    if (fnmatch(FFilters[i].c_str(), addr.c_str(), 0) == 0) return FIsAllow[i];
  // Masks exist but none matched, so the address is refused.
  return false;
}

// ---- admin security --------------------------------------------------------

namespace {

struct TAdminSecurity {
  bool Disabled = false;
  String CookieName;
  std::unique_ptr<TIPRestriction> Restriction;
  std::mutex SessionLock;
  std::set<RawByteString> Sessions;

  TAdminSecurity() {
    Restriction = std::make_unique<TIPRestriction>(u"AdminSessionIP");
    // A machine-derived "Disable" digest can be computed by any local user,
    // so it never switches admin security off; the setting is only reported.
    try {
      if (!ReadSettingsString(u"AdminSecurity", u"Disable", u"").empty())
        LogMessage(u"AdminSecurity: the Disable setting is ignored, admin security stays on");
    } catch (const Exception& e) {
      LogException(e, u"AdminSecurity");
    }
    char path[4096];
    // readlink writes no terminating NUL, so n gives the length; a failure leaves the path empty.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string input = std::string(path, n > 0 ? static_cast<size_t>(n) : 0) + "AdminSessionCookie";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha3_256(), nullptr);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each of the first ten digest bytes is scaled into 0..61 to pick a letter or digit; for
    // example, byte 255 gives 255*62/256 = 61, the last character.
    for (int i = 0; i < 10; ++i) CookieName += static_cast<char16_t>(alphabet[(digest[i] * 62) / 256]);
  }
};

TAdminSecurity& Admin() {
  // Built once on first use; C++ makes that initialisation happen only once across threads.
  static TAdminSecurity admin;
  return admin;
}

}  // namespace

bool AdminSecurityDisabled() { return Admin().Disabled; }
const String& AdminSessionCookieName() { return Admin().CookieName; }
TIPRestriction& AdminSessionRestriction() { return *Admin().Restriction; }

void AddAdminSession(const RawByteString& sessionID) {
  std::lock_guard lock(Admin().SessionLock);
  Admin().Sessions.insert(sessionID);
}

void RemoveAdminSession(const RawByteString& sessionID) {
  std::lock_guard lock(Admin().SessionLock);
  Admin().Sessions.erase(sessionID);
}

bool IsAdminRequest(const THTTPRequest& request) {
  THTTPRequestHelper helper(request);
  const String cookie = helper.Cookies().GetValue(AdminSessionCookieName());
  if (cookie.empty()) return false;
  {
    std::lock_guard lock(Admin().SessionLock);
    // Session IDs are stored as UTF-8 bytes, so the cookie text is converted before the lookup.
    if (!Admin().Sessions.count(Utf16ToUtf8(cookie))) return false;
  }
  // The address check runs only for a known session.
  return AdminSessionRestriction().Allowed(request.RemoteAddr);
}

}  // namespace olvarn
