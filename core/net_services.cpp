/*
 * Holds one process-wide cipher routine in an atomic pointer that P2PCryptData reads again on
 * every call, so the networking layer may register, replace or clear it from any thread at any
 * time. It also builds the text forms of IPv4 and IPv6 addresses.
 */
#include "core/net_services.h"

#include <atomic>

#include "core/format.h"

namespace olvarn {

namespace {
std::atomic<TP2PCryptDataProc> gP2PCryptData{nullptr};
}

void SetP2PCryptDataHook(TP2PCryptDataProc proc) { gP2PCryptData.store(proc); }

bool P2PCryptDataAvailable() { return gP2PCryptData.load() != nullptr; }

RawByteString P2PCryptData(const RawByteString& data, bool encrypt) {
  // Read once into a local, so a hook cleared after the null check is never called.
  TP2PCryptDataProc proc = gP2PCryptData.load();
  if (!proc)
    throw EP2PCryptUnavailable(u"P2PCryptData: no peer-to-peer secret is available in this program");
  return proc(data, encrypt);
}

String IPv4ToStr(uint32_t address) {
  return IntToStr(address & 0xFF) + u"." + IntToStr((address >> 8) & 0xFF) + u"." +
         IntToStr((address >> 16) & 0xFF) + u"." + IntToStr(address >> 24);
}

String IPv6ToStr(const TIPv6Groups& address) {
  String result;
  bool compressed = false;  // the one "::" has been written
  int i = 7;
  while (i >= 0) {
    // Groups 2001, DB8, 0, 0, 0, 0, 0, 1 from index 7 down give "2001:DB8::1". After "::" the next
    // group adds no colon, because the text already ends in one.
    if (address[i] == 0 && !compressed) {
      while (i >= 0 && address[i] == 0) --i;
      result += u"::";
      compressed = true;
      continue;
    }
    if (!result.empty() && result.back() != u':') result += u':';
    String hex = IntToHex(address[i], 1);
    result += hex;
    --i;
  }
  return result;
}

}  // namespace olvarn
