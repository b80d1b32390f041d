/*
 * Loads the client library once per path and hands out its table of bound entry points. OCIClient
 * looks the path up in a process-wide map under a mutex and calls Load on a miss. Load binds each
 * listed symbol and gives up, freeing the library, when any is missing. LocateOCILibrary chooses
 * the path a caller passes to OCIClient, and UnloadOCIClients frees every library and empties the
 * map.
 */
#include "data/oracle/oci_client.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/format.h"
#include "platform/dynlib.h"

namespace olvarn {

namespace {

// Function-local statics are built on first use, so the lock and the map exist whenever any caller
// reaches them.
std::mutex& ClientsLock() {
  static std::mutex lock;
  return lock;
}

std::map<String, std::unique_ptr<oci::TClient>>& Clients() {
  static std::map<String, std::unique_ptr<oci::TClient>> clients;
  return clients;
}

// An empty text does not count as a number: "" gives false, "12" true and "12a" false.
bool AllDigits(const String& s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

std::unique_ptr<oci::TClient> Load(const String& path) {
  auto c = std::make_unique<oci::TClient>();
  c->Path = U8(path);
  c->Handle = platform::LoadLibrary(c->Path);
  if (!c->Handle)
    throw EOraClientError(u"Cannot load the Oracle client library \"" + path +
                          u"\" (give its folder in the HOME_PATH parameter of the alias, or its file in the "
                          u"ClientLibrary key of section [ORA] of the settings): " +
                          U16(platform::LastLibraryError()));
  std::string missing;
#define OLVARN_OCI_BIND(member, symbol)                                                            \
  c->member = reinterpret_cast<oci::member##Fn>(platform::GetProcAddress(c->Handle, symbol)); \
  if (!c->member && missing.empty()) missing = symbol;
  // Every entry point is looked up, but only the first missing symbol's name is kept for the
  // message.
  OLVARN_OCI_ENTRY_POINTS(OLVARN_OCI_BIND)
#undef OLVARN_OCI_BIND
  if (!missing.empty()) {
    // The half-bound table is dropped along with the exception, so the library is released first.
    platform::FreeLibrary(c->Handle);
    throw EOraClientError(u"The Oracle client library \"" + path + u"\" lacks " + U16(missing) +
                          u" (an Oracle client of version 11.2 or later is needed)");
  }
  return c;
}

}  // namespace

String LocateOCILibrary(const String& homePath, const String& oracleHome) {
  if (!homePath.empty()) {
    String folder = homePath;
    // "/opt/client" becomes "/opt/client/libclntsh.so"; the folder is not checked here, so a wrong
    // one fails later in the loader.
    if (folder.back() != u'/') folder += u'/';
    return folder + OCILibraryFileName;
  }
  if (!oracleHome.empty()) {
    std::error_code ec;
    String file = oracleHome + (oracleHome.back() == u'/' ? u"" : u"/") + u"lib/" + OCILibraryFileName;
    // The error_code overload keeps exists from raising; a path that cannot be examined counts as
    // absent.
    if (AllDigits(oracleHome) || !std::filesystem::exists(U8(file), ec)) throw EOraClientError(u"Not found Oracle Home");
    return file;
  }
  String setting = Trim(ReadSettingsString(u"ORA", u"ClientLibrary", {}));
  if (!setting.empty()) return setting;
  return OCILibraryFileName;
}

const oci::TClient& OCIClient(const String& libraryPath) {
  std::lock_guard lock(ClientsLock());
  auto& clients = Clients();
  auto it = clients.find(libraryPath);
  // The key is the path text as given, so two spellings of one file get separate entries.
  if (it != clients.end()) return *it->second;
  auto c = Load(libraryPath);
  // Loading under the lock means concurrent first calls load a library only once; the returned
  // reference lives as long as the map entry.
  return *clients.emplace(libraryPath, std::move(c)).first->second;
}

void UnloadOCIClients() {
  std::lock_guard lock(ClientsLock());
  // Clearing destroys every table, so any TClient reference a session still holds is left
  // dangling.
  for (auto& [path, c] : Clients()) platform::FreeLibrary(c->Handle);
  Clients().clear();
}

}  // namespace olvarn
