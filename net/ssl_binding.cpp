/*
 * Loads the OpenSSL crypto and SSL shared libraries at run time and serves their symbols by name
 * from one process-wide TState, guarded by its mutex. SetSSLLibraryNames may change the names
 * before LoadSSLLibrary opens the libraries. Loading resolves the names in both tables into
 * Entries, runs whichever initialisation entries exist, and installs a mutex-based locking
 * callback when the library exports the two lock functions. SSLEntryPoint and the path accessors
 * read that state. UnloadSSLLibrary runs the cleanup entries, releases the handles and empties the
 * table, and the three helper functions load on demand before calling their entry.
 */
#include "net/ssl_binding.h"

#include <dlfcn.h>
#include <link.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/code_page.h"

namespace olvarn {

namespace {

// SSLv2 and SSLv3 method tables are deliberately absent: nothing built on
// this binding can ask for those protocols.
const char* const cSSLNames[] = {
    "SSL_get_error", "SSL_library_init", "OPENSSL_init_ssl", "SSL_load_error_strings", "SSL_CTX_set_cipher_list",
    "SSL_CTX_new", "SSL_CTX_free", "SSL_set_fd", "TLSv1_method", "TLSv1_server_method", "TLSv1_client_method",
    "SSLv23_method", "SSLv23_server_method", "SSLv23_client_method", "TLS_method", "TLS_server_method",
    "TLS_client_method", "SSL_CTX_use_PrivateKey_ASN1", "SSL_CTX_use_PrivateKey_file",
    "SSL_CTX_use_certificate_file", "SSL_CTX_use_certificate_chain_file", "SSL_CTX_use_certificate_ASN1",
    "SSL_CTX_check_private_key", "SSL_CTX_set_default_passwd_cb", "SSL_CTX_set_default_passwd_cb_userdata",
    "SSL_CTX_set_default_verify_paths", "SSL_CTX_set_options", "SSL_CTX_load_verify_locations", "SSL_new",
    "SSL_free", "SSL_accept", "SSL_connect", "SSL_shutdown", "SSL_read", "SSL_peek", "SSL_write", "SSL_pending",
    "SSL_get_peer_certificate", "SSL_get1_peer_certificate", "SSL_get_version", "SSL_CTX_set_verify",
    "SSL_CTX_set_verify_depth", "SSL_get_current_cipher", "SSL_CIPHER_get_name", "SSL_CIPHER_get_bits",
    "SSL_get_verify_result", "SSL_CTX_set_session_id_context", "SSL_CTX_set_client_CA_list",
    "SSL_load_client_CA_file", "SSL_state_string_long", "SSL_CTX_set_info_callback", "SSL_CTX_set_min_proto_version",
    "SSL_CTX_ctrl"};

// These are looked up only in the crypto library; a name it does not export is left out of
// Entries.
const char* const cCryptoNames[] = {
    "X509_free", "X509_NAME_oneline", "X509_get_subject_name", "X509_get_issuer_name", "X509_NAME_hash",
    "X509_digest", "EVP_md5", "ERR_error_string", "ERR_get_error", "ERR_clear_error", "ERR_free_strings",
    "ERR_remove_state", "EVP_cleanup", "CRYPTO_cleanup_all_ex_data", "RAND_screen", "BIO_new", "BIO_free_all",
    "BIO_s_mem", "BIO_s_file", "BIO_ctrl_pending", "BIO_ctrl", "BIO_read", "BIO_write", "X509_print",
    "d2i_X509_bio", "d2i_PKCS12_bio", "PEM_read_bio_X509_AUX", "PKCS12_free", "PKCS12_parse",
    "DES_set_odd_parity", "DES_set_key_checked", "DES_ecb_encrypt", "CRYPTO_num_locks",
    "CRYPTO_set_locking_callback", "EVP_PKEY_new", "X509_new", "RSA_generate_key", "EVP_PKEY_free",
    "EVP_PKEY_assign", "EVP_get_digestbyname", "X509_set_version", "X509_set_pubkey", "X509_set_issuer_name",
    "X509_NAME_add_entry_by_txt", "X509_sign", "X509_gmtime_adj", "X509_set_notBefore", "X509_set_notAfter",
    "i2d_X509_bio", "i2d_PrivateKey_bio", "ASN1_INTEGER_set", "X509_get_serialNumber", "ASN1_UTCTIME_new",
    "ASN1_UTCTIME_free", "OpenSSL_version_num"};

struct TState {
  // Guards every other field against concurrent load, unload and lookup; LockingCallback reads
  // Locks without it.
  std::mutex Lock;
  String CryptoName = u"libcrypto.so.3";
  String SSLName = u"libssl.so.3";
  // Tried only when SSLName fails to open.
  String SSLName2 = u"libssl.so";
  void* Crypto = nullptr;
  void* SSL = nullptr;
  String CryptoPath, SSLPath;
  bool Loaded = false;
  std::map<std::string, void*> Entries;
  // Each mutex sits behind a unique_ptr, so its address stays fixed while the vector grows;
  // std::mutex itself cannot move.
  std::vector<std::unique_ptr<std::mutex>> Locks;
  bool LocksInstalled = false;
};

// The function-local static is built thread-safely on first use and lives until the process exits.
TState& State() {
  static TState s;
  return s;
}

// A bare name goes to the system search path; an absolute path is taken as
// it stands; a relative path (which would depend on the working folder) is
// refused.
void* OpenLibrary(const String& name) {
  if (name.empty()) return nullptr;
  const std::string n = Utf16ToUtf8(name);
  // For example, "libssl.so.3" and "/usr/lib/libssl.so.3" pass, while "lib/libssl.so" is refused;
  // the emptiness check above makes n[0] valid.
  if (n.find('/') != std::string::npos && n[0] != '/') return nullptr;
  // Never unmapped: OpenSSL registers exit handlers inside its libraries.
  return dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

String ModulePath(void* handle) {
  link_map* map = nullptr;
  // Gives an empty string when the loader has no link-map name; longer paths are cut to 1024
  // bytes.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  std::string p = map->l_name;
  if (p.size() > 1024) p.resize(1024);
  return Utf8ToUtf16(p);
}

void LockingCallback(int mode, int n, const char*, int) {
  auto& s = State();
  // n counts from 1, so n = 1 selects Locks[0]; values outside 1..Locks.size() are ignored. Bit 1
  // of mode locks; otherwise the lock is released.
  if (n < 1 || static_cast<size_t>(n) > s.Locks.size()) return;
  if (mode & 1)
    s.Locks[static_cast<size_t>(n - 1)]->lock();
  else
    s.Locks[static_cast<size_t>(n - 1)]->unlock();
}

// The caller must already hold s.Lock; unknown names give nullptr.
void* Entry(TState& s, const char* name) {
  const auto it = s.Entries.find(name);
  return it == s.Entries.end() ? nullptr : it->second;
}

}  // namespace

// Takes effect at the next load; libraries already loaded are not reopened.
void SetSSLLibraryNames(const String& cryptoLibrary, const String& sslLibrary, const String& sslLibrary2) {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  s.CryptoName = cryptoLibrary;
  s.SSLName = sslLibrary;
  s.SSLName2 = sslLibrary2;
}

bool LoadSSLLibrary() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  // Loading again after a success does nothing and reports success.
  if (s.Loaded) return true;
  s.Crypto = OpenLibrary(s.CryptoName);
  s.SSL = OpenLibrary(s.SSLName);
  if (!s.SSL) s.SSL = OpenLibrary(s.SSLName2);
  // Both libraries are required. If only one opened, it is closed and the state stays unloaded, so
  // a later call can retry, for example with new names.
  if (!s.Crypto || !s.SSL) {
    if (s.Crypto) dlclose(s.Crypto);
    if (s.SSL) dlclose(s.SSL);
    s.Crypto = s.SSL = nullptr;
    return false;
  }
  // Missing symbols are skipped, not fatal: the tables list alternatives such as SSL_library_init
  // and OPENSSL_init_ssl, and only the ones present are stored.
  for (const char* n : cSSLNames)
    if (void* p = dlsym(s.SSL, n)) s.Entries[n] = p;
  for (const char* n : cCryptoNames)
    if (void* p = dlsym(s.Crypto, n)) s.Entries[n] = p;
  s.CryptoPath = ModulePath(s.Crypto);
  s.SSLPath = ModulePath(s.SSL);
  // The older entry is preferred; OPENSSL_init_ssl is called with options 0 and no settings.
  if (auto init = reinterpret_cast<int (*)()>(Entry(s, "SSL_library_init"))) {
    init();
  } else if (auto init3 = reinterpret_cast<int (*)(uint64_t, const void*)>(Entry(s, "OPENSSL_init_ssl"))) {
    init3(0, nullptr);
  }
  if (auto f = reinterpret_cast<void (*)()>(Entry(s, "SSL_load_error_strings"))) f();
  if (auto f = reinterpret_cast<void (*)()>(Entry(s, "RAND_screen"))) f();
  auto numLocks = reinterpret_cast<int (*)()>(Entry(s, "CRYPTO_num_locks"));
  auto setCallback = reinterpret_cast<void (*)(void (*)(int, int, const char*, int))>(
      Entry(s, "CRYPTO_set_locking_callback"));
  // The locking callback is used only when both functions exist; the mutex count is whatever
  // CRYPTO_num_locks reports.
  if (numLocks && setCallback) {
    const int n = numLocks();
    // The mutexes exist before the callback is installed, so any call to it finds them.
    for (int i = 0; i < n; ++i) s.Locks.push_back(std::make_unique<std::mutex>());
    setCallback(&LockingCallback);
    s.LocksInstalled = true;
  }
  // Set only after every step above, so a failed attempt can be repeated.
  s.Loaded = true;
  return true;
}

bool IsSSLLoaded() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return s.Loaded;
}

bool UnloadSSLLibrary() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  if (s.Loaded) {
    // The callback is removed before the mutexes are destroyed, so the library cannot reach a
    // freed lock.
    if (s.LocksInstalled) {
      if (auto setCallback = reinterpret_cast<void (*)(void (*)(int, int, const char*, int))>(
              Entry(s, "CRYPTO_set_locking_callback")))
        setCallback(nullptr);
      s.Locks.clear();
      s.LocksInstalled = false;
    }
    if (auto f = reinterpret_cast<void (*)()>(Entry(s, "EVP_cleanup"))) f();
    if (auto f = reinterpret_cast<void (*)()>(Entry(s, "CRYPTO_cleanup_all_ex_data"))) f();
    if (auto f = reinterpret_cast<void (*)(unsigned long)>(Entry(s, "ERR_remove_state"))) f(0);
  }
  // Handles, paths and entries are cleared even when nothing was loaded, and the call always
  // returns true.
  s.Loaded = false;
  // The libraries stay mapped (OpenSSL 3 cannot be unloaded safely once
  // initialised); the handles are released and the table is emptied.
  if (s.SSL) dlclose(s.SSL);
  if (s.Crypto) dlclose(s.Crypto);
  s.SSL = s.Crypto = nullptr;
  s.CryptoPath.clear();
  s.SSLPath.clear();
  // From here on, SSLEntryPoint returns nullptr for every name until the next load.
  s.Entries.clear();
  return true;
}

// The caller casts the pointer to the entry's real signature.
void* SSLEntryPoint(const char* name) {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return Entry(s, name);
}

String SSLCryptoLibraryPath() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return s.CryptoPath;
}

String SSLLibraryPath() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return s.SSLPath;
}

int SSLBoundEntryPointCount() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return static_cast<int>(s.Entries.size());
}

// Like the two helpers below, this loads the libraries first if needed and does nothing when that
// fails or the entry is missing.
void SSLRemoveState(unsigned long n) {
  if (!LoadSSLLibrary()) return;
  if (auto f = reinterpret_cast<void (*)(unsigned long)>(SSLEntryPoint("ERR_remove_state"))) f(n);
}

void SSLEVPCleanup() {
  if (!LoadSSLLibrary()) return;
  if (auto f = reinterpret_cast<void (*)()>(SSLEntryPoint("EVP_cleanup"))) f();
}

void SSLCryptoCleanup() {
  if (!LoadSSLLibrary()) return;
  if (auto f = reinterpret_cast<void (*)()>(SSLEntryPoint("CRYPTO_cleanup_all_ex_data"))) f();
}

}  // namespace olvarn
