// What the data-access layer needs of the networking layer without linking it:
// the peer-to-peer data protection (filled in by the networking layer) and the
// text forms of network addresses.
#pragma once

#include <array>
#include <cstdint>

#include "core/exceptions.h"
#include "core/types.h"

namespace olvarn {

// Raised by P2PCryptData while no networking layer has registered its cipher.
OLVARN_DECLARE_EXCEPTION(EP2PCryptUnavailable, Exception)

// Protects (encrypt true) or unprotects (encrypt false) bytes with the
// machine's peer-to-peer secret. The networking layer registers the routine;
// without it P2PCryptData raises EP2PCryptUnavailable.
using TP2PCryptDataProc = RawByteString (*)(const RawByteString& data, bool encrypt);
void SetP2PCryptDataHook(TP2PCryptDataProc proc);
bool P2PCryptDataAvailable();
RawByteString P2PCryptData(const RawByteString& data, bool encrypt);

// Dotted decimal text of an IPv4 address whose first octet is in the least
// significant byte: 0x0100007F gives "127.0.0.1".
String IPv4ToStr(uint32_t address);

// Text of an IPv6 address held as eight 16-bit groups, the most significant
// group at index 7 (the 16 network-order bytes reversed). Upper-case
// hexadecimal without leading zeros; the first run of zero groups becomes
// "::", later zero groups "0".
using TIPv6Groups = std::array<uint16_t, 8>;
String IPv6ToStr(const TIPv6Groups& address);

}  // namespace olvarn
