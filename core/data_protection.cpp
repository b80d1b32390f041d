/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a per-user key that is loaded from its
 * file on every call. ProtectData and UnprotectData both call LoadKey, which reads the key file
 * through ReadKeyFile or, if there is none, creates it and then reads it back. The key sits in a
 * Key that wipes its bytes when it goes out of scope, including when an exception is thrown. The
 * entropy, behind a fixed label, is authenticated but not stored, so a blob opens only with the
 * same key and the same entropy.
 */
#include "core/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/code_page.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "platform/file_toolkit.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kGCMTagSize = 16;
constexpr unsigned char kVersion = 1;
constexpr char kAadPrefix[] = "Olvarn data protection 1";

// Frees the OpenSSL cipher context on every exit path, exceptions included; p is null if
// allocation failed, and both callers check it before use.
struct TGCMContext {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~TGCMContext() { EVP_CIPHER_CTX_free(p); }
};

// Wipes the key from memory when it goes out of use.
struct Key {
  unsigned char bytes[kKeySize] = {};
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

[[noreturn]] void FailProtection(const char16_t* message) { RaiseError(&EOSError::StaticClass(), message); }

// Returns false only when the file does not exist; every other problem raises. O_NOFOLLOW refuses
// a symbolic link at the path, and fstat on the open descriptor checks the same file that is then
// read: a regular file, owned by the effective user, exactly 32 bytes.
bool ReadKeyFile(const std::string& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    RaiseLastOSError(errno, U16(path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    ::close(fd);
    const String message = u"The protection key file is damaged or not owned by this user: " + U16(path);
    LogMessage(message);
    RaiseError(&EOSError::StaticClass(), message);
  }
  // A key others may read protects nothing: it is refused, never loosened or reused.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    const String message = u"The protection key file can be read by other users: " + U16(path);
    LogMessage(message);
    RaiseError(&EOSError::StaticClass(), message);
  }
  // read may return fewer bytes than asked, so it loops; EINTR retries, while 0 or another error
  // stops, and the short count then raises below.
  size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) RaiseError(&EOSError::StaticClass(), u"Cannot read the protection key file " + U16(path));
  return true;
}

// The user's key, made on first use. A new key is written completely under a
// temporary name and linked into place, so two processes starting together
// agree on one key and nobody reads a half-written one.
void LoadKey(Key& key) {
  const std::string path = U8(DataProtectionKeyFileName());
  if (ReadKeyFile(path, key)) return;
  // fresh is wiped by its destructor even when the write or link below raises.
  Key fresh;
  if (RAND_bytes(fresh.bytes, kKeySize) != 1) FailProtection(u"The system's random generator failed");
  unsigned char suffix[6];
  RAND_bytes(suffix, sizeof suffix);
  std::string temp = path + ".new";
  // Each random byte gives one hex digit from its low four bits, so the temporary name ends in six
  // hex digits after ".new".
  for (unsigned char c : suffix) temp += "0123456789abcdef"[c & 15];
  if (const int err = platform::WriteNewFile(temp, fresh.bytes, kKeySize, 0600)) RaiseLastOSError(err, U16(temp));
  // link fails with EEXIST when another process put its key in place first; errno is saved before
  // unlink can overwrite it.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && linkErr != EEXIST) RaiseLastOSError(linkErr, U16(path));
  // The key is read back from the path and not taken from fresh, so a process that lost the race
  // uses the winner's key.
  if (!ReadKeyFile(path, key)) FailProtection(u"The protection key file vanished");
}

// The NUL byte separates the label from the entropy; an empty entropy gives the label followed by
// one NUL.
std::string Aad(const RawByteString& entropy) { return std::string(kAadPrefix) + '\0' + entropy; }

}  // namespace

String DataProtectionKeyFileName() { return U16(platform::UserConfigFolder() + "protection.key"); }

RawByteString ProtectData(const RawByteString& plain, const RawByteString& entropy) {
  Key key;
  LoadKey(key);
  // Sized for the whole blob: a 7-byte plain text gives 1 + 12 + 7 + 16 = 36 bytes.
  RawByteString out(1 + kNonceSize + plain.size() + kGCMTagSize, '\0');
  out[0] = static_cast<char>(kVersion);
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + 1);
  auto* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) FailProtection(u"The system's random generator failed");
  TGCMContext ctx;
  const std::string aad = Aad(entropy);
  int len = 0;
  // The authenticated data goes in with a null output buffer, so it is authenticated but never
  // written to the blob.
  bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  // An empty plain text skips the update, so a blob of only version, nonce and tag still
  // round-trips to "".
  if (ok && !plain.empty())
    ok = EVP_EncryptUpdate(ctx.p, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
  // GCM writes no bytes at the final step; the tag is then stored right after the ciphertext.
  ok = ok && EVP_EncryptFinal_ex(ctx.p, body + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kGCMTagSize, body + plain.size()) == 1;
  if (!ok) FailProtection(u"Data protection failed");
  return out;
}

RawByteString UnprotectData(const RawByteString& blob, const RawByteString& entropy) {
  // Anything shorter than 29 bytes (1 + 12 + 16) or with another version byte is refused before
  // the key is loaded.
  if (blob.size() < 1 + kNonceSize + kGCMTagSize || static_cast<unsigned char>(blob[0]) != kVersion)
    FailProtection(u"The data is invalid.");
  Key key;
  LoadKey(key);
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 1);
  const auto* body = nonce + kNonceSize;
  const size_t bodySize = blob.size() - 1 - kNonceSize - kGCMTagSize;
  unsigned char tag[kGCMTagSize];
  std::copy(body + bodySize, body + bodySize + kGCMTagSize, tag);
  RawByteString out(bodySize, '\0');
  TGCMContext ctx;
  const std::string aad = Aad(entropy);
  int len = 0;
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1;
  if (ok && bodySize > 0)
    ok = EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &len, body,
                           static_cast<int>(bodySize)) == 1;
  // The expected tag must be set before the final step, which checks it; a changed byte, another
  // key or other entropy fails here.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data()) + bodySize, &len) == 1;
  if (!ok) {
    // Wipes the bytes already decrypted before raising, so unauthenticated plain text is not left
    // in memory.
    OPENSSL_cleanse(out.data(), out.size());
    FailProtection(u"Key not valid for use in specified state.");
  }
  return out;
}

}  // namespace olvarn
