// Name resolution for the networking code: host names and "host:port" texts
// to dotted IPv4 addresses, with the product's named ports.
#pragma once

#include <cstdint>

#include "core/net_services.h"
#include "core/types.h"

namespace olvarn {

// Nothing to start on this platform; kept so callers read the same.
void NetStartup();
RawByteString ResolveHost(const String& name);
String ResolveHostText(const String& name);
// "address:port" or the address alone; empty when the host or a given port
// cannot be resolved.
String ResolveHostPort(const String& hostAndPort);
// A decimal number from 0 to 65535, a named port ("tavor" 1341, "sdb" 3562)
// or a system service; -1 otherwise.
int32_t PortFromName(const String& name);
String GetLocalIP();

}  // namespace olvarn
