// Test fixture of the migration tests: Tavor installations made of embedded
// Firebird databases in a private temporary folder, and direct connexions to
// check what a run left in them.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/x_string_list.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/sdb_fdb_query.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "platform/paths.h"

namespace olvarn::migration_test {

namespace fs = std::filesystem;

// The root of this process's databases; the engine's lock and sort folders
// are set before the client library is loaded.
inline const std::string& TestRoot() {
  static const std::string root = [] {
    std::string r = platform::PrivateTempFolder() + "migration-test-" + std::to_string(::getpid()) + "/";
    fs::create_directories(r + "lock");
    fs::create_directories(r + "tmp");
    ::setenv("FIREBIRD_LOCK", (r + "lock").c_str(), 0);
    ::setenv("FIREBIRD_TMP", (r + "tmp").c_str(), 0);
    RegisterFirebirdMiddlewares();
    return r;
  }();
  return root;
}

// The batches of a schema file: statements end with ";" at a line end, a
// COMMIT line ends a batch; comments are dropped.
inline std::vector<std::vector<String>> SchemaBatches(const std::string& fileName) {
  std::ifstream in(fileName);
  std::vector<std::vector<String>> result(1);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0 || line.empty()) continue;
    current += line + "\n";
    if (line.back() == ';') {
      current.resize(current.size() - 2);
      if (current == "COMMIT")
        result.emplace_back();
      else
        result.back().push_back(Utf8ToUtf16(current));
      current.clear();
    }
  }
  if (result.back().empty()) result.pop_back();
  return result;
}

// The SYSDBA password of the Firebird server that the installations of a test
// live on; empty for embedded database files.
inline std::string& TestServerPassword() {
  static std::string password;
  return password;
}

// A connexion of our own on a database (a file, or "host/port:path" on the server), opened.
inline std::unique_ptr<TSDBConnexion> OpenDatabase(const std::string& path) {
  auto cx = std::make_unique<TSDBConnexion>();
  cx->SetMiddleware(u"FDB");
  TXStringList params;
  params.Add(u"SERVER_NAME=" + Utf8ToUtf16(path));
  params.Add(u"USER_NAME=SYSDBA");
  if (!TestServerPassword().empty()) params.Add(u"PASSWORD=" + Utf8ToUtf16(TestServerPassword()));
  cx->SetParams(params);
  cx->Open();
  return cx;
}

// Runs statements in one transaction on a connexion of our own.
inline void ExecOn(const std::string& path, const std::vector<String>& statements) {
  auto cx = OpenDatabase(path);
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  cx->StartTransaction(tmNormal);
  for (const String& sql : statements) {
    q.SetSQLText(sql);
    q.ExecSQL();
  }
  cx->Commit();
  q.UnLock();
}

// Opens a select on a connexion of our own, in a transaction, hands the open
// query to `read` and answers what it gives.
template <class Read>
auto ReadSelect(const std::string& path, const String& sql, Read read) {
  auto cx = OpenDatabase(path);
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  cx->StartTransaction(tmNormal);
  q.Open(sql);
  auto answer = read(q);
  q.Close();
  cx->Commit();
  q.UnLock();
  return answer;
}

// The first column of every row of a select, as text.
inline std::vector<String> Column(const std::string& path, const String& sql) {
  return ReadSelect(path, sql, [](TSDBQuery& q) {
    std::vector<String> rows;
    for (; !q.Eof(); q.Next()) {
      TSDBField* f = q.FieldByIndex(0);
      rows.push_back(f->IsNull() ? String(u"<null>") : f->AsString());
    }
    return rows;
  });
}

// The DBModules row's text (BOM and UTF-8, or ANSI).
inline String ModulesText(const std::string& path) {
  return ReadSelect(path, u"select DATA from sys_values where nom = 'DBModules'", [](TSDBQuery& q) {
    return q.Eof() ? String(u"<no row>") : q.GetBlobTextField(u"DATA");
  });
}

inline std::string CreateDatabase(const std::string& path) {
  CheckFirebirdClient();
  fs::remove(path);
  std::string sql = "CREATE DATABASE '" + path + "' USER 'SYSDBA'";
  if (!TestServerPassword().empty()) sql += " PASSWORD '" + TestServerPassword() + "'";
  sql += " DEFAULT CHARACTER SET UTF8";
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  if (FDB().isc_dsql_execute_immediate(StatusVector(), &db, &tr, 0, sql.c_str(), 3, nullptr)) RaiseStatusError();
  FDB().isc_detach_database(StatusVector(), &db);
  return path;
}

// The delivered default database password of the test installations.
inline const char16_t kTestDefaultPassword[] = u"tavor";

// A Tavor installation: main and archive databases at a version, the alias
// file and the settings file beside the (test) program. With a server prefix
// ("127.0.0.1/<port>:") the databases are reached through that server.
struct TTavorInstallation {
  std::string Folder, MainPath, ArchivePath;

  explicit TTavorInstallation(const std::string& name, const String& version = u"1.31",
                              const std::string& serverPrefix = {}) {
    Folder = TestRoot() + name + "/";
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    MainPath = CreateDatabase(serverPrefix + Folder + "main.fdb");
    ArchivePath = CreateDatabase(serverPrefix + Folder + "archive.fdb");
    const auto schema = SchemaBatches(std::string(OLVARN_TAVOR_SCHEMA));
    for (const std::string& path : {MainPath, ArchivePath}) {
      for (const auto& batch : schema) ExecOn(path, batch);
      if (version != u"1.31")
        ExecOn(path, {u"update sys_values set nom='DB_COMPATv" + version + u"' where nom='DB_COMPATv1.31'"});
    }
    WriteAliasFile();
    WriteSettings(kTestDefaultPassword);
    platform::SetProgramFolderOverride(Folder);
    ResetSettingsState();
  }
  // An installation made from fixture files of its own: `load` fills each new
  // database (its path, and whether it is the archive one).
  TTavorInstallation(const std::string& name, const std::function<void(const std::string&, bool)>& load,
                     const std::string& mainFile = "main.fdb", const std::string& archiveFile = "archive.fdb") {
    Folder = TestRoot() + name + "/";
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    MainPath = CreateDatabase(Folder + mainFile);
    ArchivePath = CreateDatabase(Folder + archiveFile);
    load(MainPath, false);
    load(ArchivePath, true);
    WriteAliasFile();
    WriteSettings(kTestDefaultPassword);
    platform::SetProgramFolderOverride(Folder);
    ResetSettingsState();
  }
  ~TTavorInstallation() { platform::SetProgramFolderOverride({}); }
  TTavorInstallation(const TTavorInstallation&) = delete;
  TTavorInstallation& operator=(const TTavorInstallation&) = delete;

  void WriteAliasFile(const std::string& extra = {}) const {
    std::ofstream out(Folder + "SDBAliases.ini", std::ios::trunc);
    out << "[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << MainPath << "\r\nUSER_NAME=SYSDBA\r\n" << extra
        << "\r\n[TavorArchive]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << ArchivePath << "\r\nUSER_NAME=SYSDBA\r\n";
  }
  void WriteSettings(const String& defaultPassword) const {
    std::ofstream out(Folder + fs::path(platform::ProgramPath()).stem().string() + ".ini", std::ios::trunc);
    out << "[FDB]\r\nDefaultPassword=" << Utf16ToUtf8(defaultPassword) << "\r\n";
  }
};

// The error log's lines while a test runs ("summary - details").
class TLogCapture {
 public:
  TLogCapture() {
    std::lock_guard g(Lock());
    Lines().clear();
    RegisterLogRequestProcedure(&Capture);
  }
  ~TLogCapture() { UnregisterLogRequestProcedure(&Capture); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;
  std::vector<String> Log() const {
    std::lock_guard g(Lock());
    return Lines();
  }
  bool Contains(const String& part) const {
    for (const String& l : Log())
      if (l.find(part) != String::npos) return true;
    return false;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<String>& Lines() {
    static std::vector<String> lines;
    return lines;
  }
  static void Capture(const String& /*entryClass*/, const String& summary, const String& details,
                      const std::vector<RawByteString>& /*attachments*/) {
    std::lock_guard g(Lock());
    Lines().push_back(details.empty() ? summary : summary + u" - " + details);
  }
};

// Both databases of an installation on connexions of our own, each in a
// transaction, given to a module with a progress recorder.
struct TModuleDatabases {
  std::unique_ptr<TSDBConnexion> Main, Archive;
  template <class Module, class Progress>
  TModuleDatabases(const TTavorInstallation& install, Module& module, Progress progress)
      : Main(OpenDatabase(install.MainPath)), Archive(OpenDatabase(install.ArchivePath)) {
    Main->StartTransaction(tmNormal);
    Archive->StartTransaction(tmNormal);
    module.MainDB = Main.get();
    module.ArchiveDB = Archive.get();
    module.OnProgress = progress;
  }
  ~TModuleDatabases() {
    for (TSDBConnexion* cx : {Main.get(), Archive.get()})
      if (cx->InTransaction()) cx->Rollback();
  }
  TModuleDatabases(const TModuleDatabases&) = delete;
  TModuleDatabases& operator=(const TModuleDatabases&) = delete;
};

// While it lives no file of this process grows beyond 1 GiB: a write past
// that fails with EFBIG (SIGXFSZ ignored meanwhile). A file made larger than
// that (MakeAppendRefusingFile, sparse) refuses every append, whoever runs
// the tests (root included), and the databases go on as before.
class TFileSizeLimit {
 public:
  static constexpr rlim_t kLimit = rlim_t{1} << 30;
  TFileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    FSavedSignal = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FSaved;
    limit.rlim_cur = kLimit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    ::signal(SIGXFSZ, FSavedSignal);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit FSaved{};
  sighandler_t FSavedSignal = SIG_DFL;
};

inline void MakeAppendRefusingFile(const std::string& path) {
  { std::ofstream(path) << "older record\r\n"; }
  fs::resize_file(path, 2 * TFileSizeLimit::kLimit);
}

}  // namespace olvarn::migration_test
