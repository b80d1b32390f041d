/*
 * Keeps a list of known peers with their key hashes and decides whether a server's key is
 * accepted. The file holds one "address keyhash" pair per line, with comment lines starting with
 * '#'. The check returned by P2PKnownPeerKeyCheck asks KnownOrRemember, which holds a process
 * mutex and a file lock around a read and an optional append. The first key seen for an unknown
 * address is written down. Later contacts must show that same key, and a line without a whole key
 * hash refuses the address.
 */
#include "net/p2p/p2p_known_peers.h"

#include <cctype>
#include <mutex>

#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "net/p2p/p2p_private_file.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

std::mutex& KnownPeersLock() {
  static std::mutex m;
  return m;
}

struct TKnownPeer {
  RawByteString Address, KeyHash;
};

// A line without its blank is taken as an address whose key is missing: it
// may be a line cut short, and a missing key must refuse, not accept.
std::vector<TKnownPeer> ParseKnownPeers(const RawByteString& content) {
  std::vector<TKnownPeer> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t eol = content.find('\n', pos);
    if (eol == RawByteString::npos) eol = content.size();
    RawByteString line = content.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t blank = line.find(' ');
    // Skips empty lines, comments and lines starting with a blank. Everything after the first
    // blank is the key.
    if (line.empty() || line[0] == '#' || blank == 0) continue;
    if (blank == RawByteString::npos)
      out.push_back({line, {}});
    else
      out.push_back({line.substr(0, blank), line.substr(blank + 1)});
  }
  return out;
}

// A key hash as the node writes it: 22 characters of its alphabet.
bool IsWholeKeyHash(const RawByteString& text) {
  if (text.size() != 22) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

const TKnownPeer* Find(const std::vector<TKnownPeer>& peers, const RawByteString& address) {
  for (const TKnownPeer& p : peers)
    if (SameText(UTF8ToString(p.Address), UTF8ToString(address))) return &p;
  return nullptr;
}

// Under both locks: what the file says of the address, remembering the key
// when nothing is known of it yet.
String KnownOrRemember(const String& address, const String& keyHash) {
  std::lock_guard lock(KnownPeersLock());
  const std::string file = P2PKnownPeersFileName();
  // The file lock is held across the read and the append, so two appends cannot interleave.
  const p2p::TPrivateFileLock fileLock(file);
  RawByteString content;
  p2p::ReadPrivateFile(file, content);
  const RawByteString a = StringToUTF8(address);
  const std::vector<TKnownPeer> peers = ParseKnownPeers(content);
  if (const TKnownPeer* known = Find(peers, a)) {
    if (!IsWholeKeyHash(known->KeyHash))
      throw EOSError(u"the line of \"" + address + u"\" holds no whole key hash; complete or remove that line");
    return UTF8ToString(known->KeyHash);
  }
  // An unknown address whose server showed no key gets an empty result, and nothing is written.
  if (keyHash.empty()) return {};
  // Adds the missing final newline so that the new entry does not run into the last line.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += a + " " + StringToUTF8(keyHash) + "\n";
  p2p::WritePrivateFile(file, content);
  LogMessage(u"P2P: first contact with \"" + address + u"\", its key hash " + keyHash + u" is remembered in \"" +
             UTF8ToString(file) + u"\"");
  return keyHash;
}

}  // namespace

std::string P2PKnownPeersFileName() { return platform::UserConfigFolder() + "/p2p/known_peers"; }

String P2PKnownPeerKey(const String& address) {
  std::lock_guard lock(KnownPeersLock());
  RawByteString content;
  // Reads without the file lock and returns the stored text as it stands, even if it is not a
  // whole key hash.
  p2p::ReadPrivateFile(P2PKnownPeersFileName(), content);
  const std::vector<TKnownPeer> peers = ParseKnownPeers(content);
  const TKnownPeer* known = Find(peers, StringToUTF8(address));
  return known ? UTF8ToString(known->KeyHash) : String();
}

TP2PConnectionThread::TPeerKeyCheck P2PKnownPeerKeyCheck(const String& address) {
  // Captures the address by value, so the check can run after the caller's string is gone. An
  // empty result accepts the server; any other text is the refusal message.
  return [address](const String& keyHash) -> String {
    const String file = UTF8ToString(P2PKnownPeersFileName());
    String known;
    try {
      known = KnownOrRemember(address, keyHash);
    } catch (const Exception& e) {
      // Fails closed: a file that cannot be trusted refuses the server.
      const String refusal = u"The known peers file \"" + file + u"\" cannot be used: " + e.Message();
      LogMessage(refusal);
      return refusal;
    }
    // Accepts when nothing is known and nothing was remembered, or when the stored hash equals the
    // one shown. A mismatch, including a server showing no key for an address that has one stored,
    // refuses.
    if (known.empty() || known == keyHash) return {};
    return u"The P2P server \"" + address + u"\" shows " +
           (keyHash.empty() ? String(u"no public key") : u"the public key hash " + keyHash) +
           u", not the key remembered for it in \"" + file + u"\" (" + known +
           u"): connection refused. If the server's key was changed on purpose, remove the line of \"" + address +
           u"\" from that file.";
  };
}

}  // namespace olvarn
