// Allow and forbid address masks read from one section of the settings file,
// re-read when that file changes; and the admin-session values the broker's
// administration pages rely on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/types.h"
#include "net/http_utils.h"

namespace olvarn {

class TIPRestriction {
 public:
  explicit TIPRestriction(const String& iniSection);
  ~TIPRestriction();

  bool Allowed(const String& ip);
  bool AllowByDefault() const { return FAllowByDefault; }
  void SetAllowByDefault(bool v) { FAllowByDefault = v; }

  // Test hook: the millisecond clock of the re-read rule (nullptr restores it).
  static void SetClock(std::function<uint64_t()> clock);

 private:
  void Load();
  std::shared_mutex FLock;
  std::atomic<uint64_t> FNextCheck{0};
  TDateTime FTimeStamp = 0;
  String FSection;
  std::vector<std::string> FFilters;
  std::vector<bool> FIsAllow;
  std::atomic<bool> FAllowByDefault{true};
};

// Admin security, set up on first use and fixed for the life of the process.
bool AdminSecurityDisabled();
const String& AdminSessionCookieName();
TIPRestriction& AdminSessionRestriction();
// Session identifiers handed out by the admin log-in page.
void AddAdminSession(const RawByteString& sessionID);
void RemoveAdminSession(const RawByteString& sessionID);
// The request carries a live admin session cookie and comes from an address
// the "AdminSessionIP" section allows.
bool IsAdminRequest(const THTTPRequest& request);

}  // namespace olvarn
