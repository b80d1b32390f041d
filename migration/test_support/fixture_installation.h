// A test installation made from a tool's own fixture files, whose modules get
// the aliases' connexions as the migration run gives them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "data/sdb_aliases.h"
#include "data/sdb_tools.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"

namespace olvarn::migration_test {

// Runs every batch of a fixture file on the database.
inline void LoadFixture(const std::string& path, const std::string& fixture) {
  for (const auto& batch : SchemaBatches(fixture)) ExecOn(path, batch);
}
inline void LoadFixtures(const std::string& path, const std::vector<std::string>& fixtures) {
  for (const std::string& fixture : fixtures) LoadFixture(path, fixture);
}

// The first column of every row of a select, read as bytes (a blob's content).
inline std::vector<RawByteString> Blobs(const std::string& path, const String& sql) {
  return ReadSelect(path, sql, [](TSDBQuery& q) {
    std::vector<RawByteString> rows;
    for (; !q.Eof(); q.Next())
      rows.push_back(q.FieldByIndex(0)->IsNull() ? "<null>" : q.FieldByIndex(0)->AsBlobData());
    return rows;
  });
}

// A select expression of the columns' texts joined by ":" (NULL "<null>").
inline String JoinedColumns(std::initializer_list<const char16_t*> columns) {
  String out;
  for (const char16_t* c : columns)
    out += String(out.empty() ? u"" : u" || ':' || ") + u"coalesce(cast(" + c + u" as varchar(300)), '<null>')";
  return out;
}

// A select of a table's columns in their order: name, domain (for a column of
// its own type: type number "/" character length), NOT NULL flag, default.
inline String CatalogColumns(const String& table) {
  return u"select trim(RF.RDB$FIELD_NAME) || ':' || case when RF.RDB$FIELD_SOURCE starting with 'RDB$' then "
         u"F.RDB$FIELD_TYPE || '/' || coalesce(F.RDB$CHARACTER_LENGTH, 0) else trim(RF.RDB$FIELD_SOURCE) end || ':' || "
         u"coalesce(RF.RDB$NULL_FLAG, 0) || ':' || coalesce(cast(RF.RDB$DEFAULT_SOURCE as varchar(100)), '') from "
         u"RDB$RELATION_FIELDS RF join RDB$FIELDS F on F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE where "
         u"RF.RDB$RELATION_NAME = '" +
         table + u"' order by RF.RDB$FIELD_POSITION";
}
// A select of a table's indexes, not the system's: name, unique and
// descending flags, one row per column.
inline String CatalogIndexes(const String& table) {
  return u"select trim(I.RDB$INDEX_NAME) || ':' || coalesce(I.RDB$UNIQUE_FLAG, 0) || ':' || "
         u"coalesce(I.RDB$INDEX_TYPE, 0) || ':' || trim(S.RDB$FIELD_NAME) from RDB$INDICES I join RDB$INDEX_SEGMENTS "
         u"S on S.RDB$INDEX_NAME = I.RDB$INDEX_NAME where I.RDB$RELATION_NAME = '" +
         table + u"' and I.RDB$INDEX_NAME not starting with 'RDB$' order by I.RDB$INDEX_NAME, S.RDB$FIELD_POSITION";
}

// A select on one database of an installation and the rows it must give
// (the select joins a row's columns into one text).
struct TExpectedRows {
  std::string What;  // named in the failure message
  bool Archive = false;
  String SQL;
  std::vector<String> Rows;
};
inline void ExpectRows(const std::string& mainPath, const std::string& archivePath,
                       const std::vector<TExpectedRows>& table) {
  for (const TExpectedRows& e : table) {
    std::string expected;
    for (const String& row : e.Rows) expected += Utf16ToUtf8(row) + "\n";
    std::string found;
    for (const String& row : Column(e.Archive ? archivePath : mainPath, e.SQL)) found += Utf16ToUtf8(row) + "\n";
    EXPECT_EQ(found, expected) << e.What << "\n" << Utf16ToUtf8(e.SQL);
  }
}

struct TFixtureInstallation : TTavorInstallation {
  TSDBConnexion* Main = nullptr;
  TSDBConnexion* Archive = nullptr;

  TFixtureInstallation(const std::string& name, const std::function<void(const std::string&, bool)>& load,
                       const std::string& mainFile = "main.fdb", const std::string& archiveFile = "archive.fdb")
      : TTavorInstallation(name, load, mainFile, archiveFile) {
    FreeSDBAliases();
  }
  ~TFixtureInstallation() {
    Disconnect();
    FreeSDBAliases();
  }

  // The aliases' connexions, opened (each in a transaction when asked), given
  // to the module.
  void Connect(TMigrationModule& module, bool inTransaction, bool engineTestsByMiddleware) {
    Main = SDBAliasConnexion(u"Tavor");
    Archive = SDBAliasConnexion(u"TavorArchive");
    for (TSDBConnexion* cx : {Main, Archive}) {
      if (!cx->Connected()) cx->Open();
      if (inTransaction && !cx->InTransaction()) cx->StartTransaction(tmNormal);
    }
    module.MainDB = Main;
    module.ArchiveDB = Archive;
    if (engineTestsByMiddleware) module.EngineTestsByMiddleware = true;
    if (!module.OnProgress) module.OnProgress = [](const String&, float) {};
  }
  // Commits (or rolls back) what the module did, and closes the connexions.
  void Finish(bool commit) {
    for (TSDBConnexion* cx : {Main, Archive})
      if (cx && cx->InTransaction()) commit ? cx->Commit() : cx->Rollback();
    Disconnect();
  }
  void Disconnect() {
    FreeCachedQueries();
    for (TSDBConnexion* cx : {Main, Archive})
      if (cx) {
        if (cx->InTransaction()) cx->Rollback();
        cx->Close();
      }
    Main = Archive = nullptr;
  }
};

}  // namespace olvarn::migration_test
