/*
 * Keeps the 64-byte machine secret and serves remote crypt requests. The secret is loaded once
 * under a reader-writer lock. The stored file is unprotected with a name built from program path,
 * machine GUID and the P2P CryptKey setting, and replaced by new random bytes when that does not
 * give exactly 64 bytes. MachineP2PCryptData protects data under the secret and becomes the
 * P2PCryptData hook as soon as the unit is linked in. RemoteP2PCryptData registers a waiter under
 * a fresh tag, then sends a TPOCryptRequest; the peer's TPOCryptResponse carrying that tag fills
 * the waiter and wakes it.
 */
#include "net/p2p/p2p_crypt.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "core/app_settings.h"
#include "core/binary_filer.h"
#include "core/ciphers.h"
#include "core/error_log.h"
#include "core/net_services.h"
#include "core/str_utils.h"
#include "net/p2p/p2p_private_file.h"
#include "net/p2p/sha256.h"
#include "platform/paths.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TPOCrypt, TP2PPacketObject)
OLVARN_IMPLEMENT_CLASS(TPOCryptResponse, TPOCrypt)
// Not in the registry until a program asks for it.
const TClassInfo& TPOCryptRequest::StaticClass() {
  // Built by hand rather than by the registering macro, so that merely linking the unit does not
  // let peers run requests.
  static const TClassInfo info{u"TPOCryptRequest", &TPOCrypt::StaticClass(), detail::FactoryOf<TPOCryptRequest>(),
                               nullptr};
  return info;
}

void RegisterP2PCryptRequest() { RegisterClass(&TPOCryptRequest::StaticClass()); }

namespace {

constexpr size_t kSecretSize = 64;

std::shared_mutex& Lock() {
  static std::shared_mutex m;
  return m;
}
RawByteString& Secret() {
  static RawByteString s;
  return s;
}

// A pending remote request. It lives on the caller's stack and is reached through Waiters only
// while registered there.
struct TWaiter {
  int64_t Tag;
  RawByteString Data;
  bool Done = false;
};
std::mutex& WaitersLock() {
  static std::mutex m;
  return m;
}
std::condition_variable& WaitersChanged() {
  static std::condition_variable c;
  return c;
}
std::list<TWaiter*>& Waiters() {
  static std::list<TWaiter*> l;
  return l;
}
// Tags start at 1, so the default DataTag of 0 never matches a waiter.
std::atomic<int64_t> NextTag{1};

// Changing the CryptKey setting changes this name. The stored file then no longer unprotects, and
// CreateMachineP2PSecret replaces the secret.
RawByteString ProtectionName() {
  return platform::ProgramPath() + StringToUTF8(GetMachineGuid()) +
         StringToUTF8(ReadSettingsString(u"P2P", u"CryptKey", u""));
}

void CreateMachineP2PSecret() {
  // Checked again here because another thread may have loaded the secret between the caller's
  // shared and unique locks.
  if (!Secret().empty()) return;
  const std::string path = StringToUTF8(MachineP2PSecretFileName());
  const RawByteString name = ProtectionName();
  RawByteString stored;
  const bool existed = p2p::ReadPrivateFile(path, stored);
  RawByteString secret = existed ? AESProtectString(stored, name, 0) : RawByteString();
  // A missing file, a changed protection name and damaged contents all end here and produce a new
  // secret.
  if (secret.size() != kSecretSize) {
    if (existed)
      LogRequest(u"ERR", u"The machine secret could not be read and is replaced: data protected with it is lost",
                 UTF8ToString(path));
    secret = CryptoRandomBytes(int32_t(kSecretSize));
    p2p::WritePrivateFile(path, AESProtectString(secret, name, 1));
  }
  Secret() = secret;
  // Clears the local copy; the kept copy stays in Secret().
  OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

void InitP2PCryptUnit() { SetP2PCryptDataHook(&MachineP2PCryptData); }

namespace {
// Linked in, the unit gives the data-access layer its default protection.
const bool kHookRegistered = (InitP2PCryptUnit(), true);
}  // namespace

String MachineP2PSecretFileName() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const String text = UTF8ToString(platform::ProgramPath()) + u",P2PCryptKey";
  const RawByteString utf16(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  const RawByteString digest = SHA3_256(utf16);
  String name;
  // Each of the first 16 digest bytes picks one of the 64 characters by its value mod 64. The text
  // is hashed as its raw UTF-16 bytes.
  for (size_t i = 0; i < 16; ++i) name += char16_t(alphabet[uint8_t(digest[i]) % 64]);
  return UTF8ToString(platform::UserDataFolder()) + u"/p2p/" + name + u".tmp";
}

RawByteString GetMachineP2PSecret() {
  {
    std::shared_lock lock(Lock());
    // Returns a copy, taken while the shared lock is still held.
    if (!Secret().empty()) return Secret();
  }
  // Another thread may take the unique lock first; CreateMachineP2PSecret then returns without
  // reading the file.
  std::unique_lock lock(Lock());
  CreateMachineP2PSecret();
  return Secret();
}

void ResetMachineP2PSecret() {
  std::unique_lock lock(Lock());
  OPENSSL_cleanse(Secret().data(), Secret().size());
  Secret().clear();
}

RawByteString MachineP2PCryptData(const RawByteString& data, bool encrypt) {
  const RawByteString secret = GetMachineP2PSecret();
  return AESProtectString(data, secret, encrypt ? 1 : 0);
}

void TPOCrypt::WriteToFiler(TVirtualWriter& writer) const {
  TP2PPacketObject::WriteToFiler(writer);
  // The field order here must match ReadFromFiler. Any version other than 0 is refused when read.
  writer.WriteVersion(0);
  writer.WriteInt64(u"Tag", DataTag);
  writer.WriteDataString(u"Data", Data);
  writer.WriteBoolean(u"Encrypt", Encrypt);
}

void TPOCrypt::ReadFromFiler(TVirtualReader& reader) {
  TP2PPacketObject::ReadFromFiler(reader);
  const int64_t v = reader.ReadVersion();
  if (v != 0) RaiseFilerException(&TPOCrypt::StaticClass(), v);
  DataTag = reader.ReadInt64(u"Tag");
  Data = reader.ReadDataString(u"Data");
  Encrypt = reader.ReadBoolean(u"Encrypt");
}

void TPOCryptRequest::Execute() {
  TPOCryptResponse response;
  response.DataTag = DataTag;
  response.Encrypt = Encrypt;
  try {
    // A failure becomes an empty Data, which the requester cannot tell apart from a timeout.
    response.Data = MachineP2PCryptData(Data, Encrypt);
  } catch (const std::exception&) {
    response.Data.clear();
  }
  SendBack(response);
}

void TPOCryptResponse::Execute() {
  std::lock_guard lock(WaitersLock());
  // Only the first waiting entry with this tag is filled. A response whose waiter already timed
  // out and left the list is dropped.
  for (TWaiter* w : Waiters())
    if (w->Tag == DataTag && !w->Done) {
      w->Data = Data;
      w->Done = true;
      // Wakes every waiting thread; each one checks only its own Done flag.
      WaitersChanged().notify_all();
      return;
    }
}

RawByteString RemoteP2PCryptData(TP2PConnectionThread& connection, const RawByteString& data, bool encrypt,
                                 uint32_t timeoutMs) {
  TWaiter waiter{NextTag.fetch_add(1), {}, false};
  {
    std::lock_guard lock(WaitersLock());
    // Registered before sending so that a response arriving at once still finds its waiter.
    Waiters().push_back(&waiter);
  }
  TPOCryptRequest request;
  request.DataTag = waiter.Tag;
  request.Data = data;
  request.Encrypt = encrypt;
  const bool sent = connection.Send(request);
  std::unique_lock lock(WaitersLock());
  // Nothing is waited for when the send failed. The predicate guards against spurious wakeups.
  if (sent) WaitersChanged().wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiter.Done; });
  // Removed under the lock before the stack object goes away, so Execute never touches it
  // afterwards.
  Waiters().remove(&waiter);
  return waiter.Done ? waiter.Data : RawByteString();
}

}  // namespace olvarn
