// The servers this user has reached and the public key each showed the first
// time: a connection to a server whose key has changed since is refused, so
// that what is sent to a server (alias credentials among it) never goes to
// whoever else answers at its address. A key pinned by the caller wins over
// the file.
//
// File "<user configuration folder>/p2p/known_peers", 0600 in a 0700 folder,
// replaced in one step: one line per server, its address as given, a blank
// and the hash text of its public key. Removing a line accepts the next key
// that server shows.
#pragma once

#include <string>

#include "core/types.h"
#include "net/p2p/peer_to_peer.h"

namespace olvarn {

std::string P2PKnownPeersFileName();

// The key hash remembered for the address (compared ignoring case), or empty.
String P2PKnownPeerKey(const String& address);

// The check of a connection to `address` (TP2PConnectionThread::SetPeerKeyCheck):
// a first contact is remembered and accepted; a remembered key accepts only
// itself, and any other key, or a peer without one, is refused with a
// message that names the file and says how to accept the new key.
TP2PConnectionThread::TPeerKeyCheck P2PKnownPeerKeyCheck(const String& address);

}  // namespace olvarn
