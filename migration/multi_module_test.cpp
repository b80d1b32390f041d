// The module base of the multi-module programs: declared modules, the
// reference definitions of the source version and the engine tests by
// middleware name; and the reference archive's lists.
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/sfs_archive.h"
#include "migration/migration_module.h"
#include "migration/migration_test_support.h"
#include "migration/reference_definitions.h"
#include "model/structure_model.h"
#include "migration/test_support/recording_engine.h"
#include "migration/test_support/reference_fixture.h"

namespace olvarn {
namespace {

using namespace migration_test;

// Module whose three steps do nothing, so the tests reach only the base-class behaviour.
class TBareModule : public TMigrationModule {
 public:
  String CheckIfModuleCanBeApplied() override { return {}; }
  String ApplyModule() override { return {}; }
  String CheckIfModuleAppliedCorrectly() override { return {}; }
};

// Fills a fresh string list through one of the reference listing functions and copies it into a
// vector, so whole lists can be compared with EXPECT_EQ.
std::vector<String> Names(void (*lister)(TXStringList&)) {
  TXStringList list;
  lister(list);
  std::vector<String> r;
  for (int i = 0; i < list.Count(); ++i) r.push_back(list[i]);
  return r;
}

TEST(MultiModuleBase, DBModuleExistsReadsTheDeclaredPairs) {
  TTavorInstallation install("declared");
  TBareModule module;
  struct Case {
    const char* what;
    std::vector<String> setup;
    String name;
    bool declared;
  };
  // The cases share one installation and run in order, so each setup builds on the previous one:
  // "listed" inserts the DBModules row, "not listed" reads that same row, then it is edited and
  // finally nulled.
  const std::vector<Case> cases = {
      {"no row", {}, u"DB_UniqueUnits", false},
      {"listed", {u"insert into sys_values(id, nom, data) values(50, 'DBModules', 'DB_UniqueUnits=ok,DB_XListsBlobs=ok')"},
       u"DB_XListsBlobs", true},
      {"not listed", {}, u"DB_LotsStatusInProgress", false},
      {"empty value", {u"update sys_values set data='DB_UniqueUnits=,DB_XListsBlobs=ok' where nom='DBModules'"},
       u"DB_UniqueUnits", false},
      {"null data", {u"update sys_values set data=NULL where nom='DBModules'"}, u"DB_XListsBlobs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The setup runs before the databases are opened, so each case's lookup sees it.
    if (!c.setup.empty()) ExecOn(install.MainPath, c.setup);
    // The module's databases are bound for this case only; the progress callback ignores its
    // arguments.
    TModuleDatabases databases(install, module, [](const String&, float) {});
    // A name counts as declared only when it appears with a non-empty value after the equals sign,
    // as the "empty value" case shows.
    EXPECT_EQ(module.DBModuleExists(c.name), c.declared);
  }
}

TEST(MultiModuleBase, DBModuleExistsPassesOnAQueryFailure) {
  TTavorInstallation install("declared-failure");
  TBareModule module;
  // Without sys_values the lookup query fails, and the expectation below is that the failure
  // surfaces as an Exception rather than as false.
  ExecOn(install.MainPath, {u"drop table sys_values"});
  TModuleDatabases databases(install, module, [](const String&, float) {});
  EXPECT_THROW(module.DBModuleExists(u"DB_UniqueUnits"), Exception);
}

TEST(MultiModuleBase, SetReferenceDBDKeepsTheFirstNameEndingWithTheSuffix) {
  struct Case {
    const char* what;
    std::vector<String> entries;
    String suffix;
    String main, archive;
  };
  // The match is on the part before the extension ending with the suffix, so "129" matches "29";
  // names keep their letter case, a name without an extension still matches, and an empty suffix
  // matches nothing.
  const std::vector<Case> cases = {
      {"two versions", {u"Tavor-v1.28.dbd", u"Tavor-v1.29.dbd", u"TavorArchive-v1.29.dbd"}, u"29", u"Tavor-v1.29.dbd",
       u"TavorArchive-v1.29.dbd"},
      {"suffix of a longer number", {u"Tavor-v1.129.dbd"}, u"29", u"Tavor-v1.129.dbd", u""},
      {"letter case of the name kept", {u"TAVOR-V1.29.DBD"}, u"29", u"TAVOR-V1.29.DBD", u""},
      {"no extension", {u"Tavor-v1.29"}, u"29", u"Tavor-v1.29", u""},
      {"no match", {u"Tavor-v1.30.dbd"}, u"29", u"", u""},
      {"empty suffix", {u"Tavor-v1.29.dbd"}, u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own DBD folder, archive scope and module, so no case inherits an earlier
    // match.
    TRefFolder dbd{u"DBD", {}};
    for (const String& e : c.entries) dbd.Entries.emplace_back(e, "<DBGen/>");
    TReferenceArchiveScope refs(std::vector<TRefFolder>{dbd});
    TBareModule module;
    module.SetReferenceDBD(c.suffix);
    // "Tavor-" and "TavorArchive-" entries fill the main and archive names separately; with no
    // archive entry the archive name stays empty.
    EXPECT_EQ(module.FMainRefDBDName, c.main);
    EXPECT_EQ(module.FArchiveRefDBDName, c.archive);
  }
  // A later call without a match keeps what an earlier one found.
  TReferenceArchiveScope refs(std::vector<TRefFolder>{{u"DBD", {{u"Tavor-v1.29.dbd", ""}}}});
  TBareModule module;
  module.SetReferenceDBD(u"29");
  // The second suffix finds nothing, and the name from "29" stays.
  module.SetReferenceDBD(u"31");
  EXPECT_EQ(module.FMainRefDBDName, u"Tavor-v1.29.dbd");
}

TEST(MultiModuleBase, EngineTestsGoByTheMainMiddlewareName) {
  // A connexion of another middleware that reaches SQL Server (as an "ADO"
  // alias would) is not SQL Server for the multi-module run.
  TRecordingDatabases sqlServer(dbMSSQLServer);
  TBareModule module;
  module.MainDB = sqlServer.Main.get();
  module.ArchiveDB = sqlServer.Archive.get();
  // By default the engine test follows the recorded engine; once EngineTestsByMiddleware is set,
  // the answers come from the main connexion's middleware name, which here matches none of the
  // engines.
  EXPECT_TRUE(module.DBisMSSQL());
  module.EngineTestsByMiddleware = true;
  EXPECT_FALSE(module.DBisMSSQL());
  EXPECT_FALSE(module.DBisInterbase());
  EXPECT_FALSE(module.DBisOracle());
  EXPECT_FALSE(module.DBIsUnicode());
}

TEST(MultiModuleBase, MiddlewareNamesAreComparedIgnoringCase) {
  TTavorInstallation install("middleware-case");
  TBareModule module;
  TSDBConnexion main;
  // The middleware is given in lower case, and DBisInterbase still answers true.
  main.SetMiddleware(u"fdb");
  main.Params().SetCommaText(u"SERVER_NAME=" + Utf8ToUtf16(install.MainPath) + u",USER_NAME=SYSDBA");
  main.Open();
  module.MainDB = module.ArchiveDB = &main;
  module.EngineTestsByMiddleware = true;
  EXPECT_TRUE(module.DBisInterbase());
  // The test databases are in UTF8; asked once.
  EXPECT_TRUE(module.DBIsUnicode());
  // FUnicode caches the answer; 1 stands for a Unicode database.
  EXPECT_EQ(module.FUnicode, 1);
}

TEST(ReferenceDefinitions, ListsSelectByPrefixIgnoringCase) {
  TReferenceArchiveScope refs(std::vector<TRefFolder>{
      {u"DBD", {{u"Tavor-v1.dbd", "1"}, {u"TavorArchive-v1.dbd", "a1"}, {u"tavor-v2.dbd", "2"}}},
      {u"FIBSQL", {{u"Tavor-v1.sql", "f"}, {u"TavorArchive-v1.sql", "fa"}}},
      {u"ORASQL", {{u"Grants.sql", "g"}, {u"Tavor-v1.sql", "o"}, {u"TAVORARCHIVE-v1.sql", "oa"}, {u"Users.sql", "u"}}},
      {u"MSSQLSQL", {{u"Tavor-v1.sql", "m"}, {u"Setup.sql", "s"}}},
  });
  // The main list keeps names starting with "Tavor-" in any letter case but leaves out the
  // archive's "TavorArchive-" names.
  EXPECT_EQ(Names(MainDBDNames), (std::vector<String>{u"Tavor-v1.dbd", u"tavor-v2.dbd"}));
  EXPECT_EQ(Names(ArchiveDBDNames), (std::vector<String>{u"TavorArchive-v1.dbd"}));
  EXPECT_EQ(Names(MainFirebirdScriptNames), (std::vector<String>{u"Tavor-v1.sql"}));
  EXPECT_EQ(Names(ArchiveFirebirdScriptNames), (std::vector<String>{u"TavorArchive-v1.sql"}));
  // The "other" lists hold the scripts whose names carry neither the main nor the archive prefix.
  EXPECT_EQ(Names(OtherOracleScriptNames), (std::vector<String>{u"Grants.sql", u"Users.sql"}));
  EXPECT_EQ(Names(ArchiveOracleScriptNames), (std::vector<String>{u"TAVORARCHIVE-v1.sql"}));
  EXPECT_EQ(Names(OtherMSSQLScriptNames), (std::vector<String>{u"Setup.sql"}));
  TXStringList none;
  // An empty prefix selects no entry at all.
  ListRefEntries(u"DBD", u"", none);
  EXPECT_EQ(none.Count(), 0);
  // Contents by name, case ignored; a missing entry is empty.
  EXPECT_EQ(GetDBDText(u"TAVOR-V2.DBD"), "2");
  EXPECT_EQ(GetOracleScript(u"Users.sql"), "u");
  EXPECT_EQ(GetMSSQLScript(u"Tavor-v1.sql"), "m");
  EXPECT_EQ(GetFirebirdScript(u"Tavor-v9.sql"), "");
  // Lookups need the whole name with its extension; "Tavor-v1.db" is not "Tavor-v1.dbd".
  EXPECT_EQ(GetDBDText(u"Tavor-v1.db"), "");
}

TEST(ReferenceDefinitions, AMissingFolderIsAnInvalidPath) {
  TReferenceArchiveScope refs(std::vector<TRefFolder>{{u"DBD", {}}});
  TXStringList list;
  // The FIBSQL folder is absent from this archive, and both listing and reading then throw
  // ESFSException.
  EXPECT_THROW(MainFirebirdScriptNames(list), ESFSException);
  EXPECT_THROW(GetOracleScript(u"x"), ESFSException);
}

TEST(ReferenceDefinitions, TheProgramCarriesTheDefinitionsOfItsFixtureSchema) {
  // A null archive goes back to the definitions the program itself carries.
  SetReferenceArchive(nullptr);
  TXStringList main, archive;
  MainDBDNames(main);
  ArchiveDBDNames(archive);
  ASSERT_GE(main.IndexOf(u"Tavor-v1.29.dbd"), 0);
  ASSERT_GE(archive.IndexOf(u"TavorArchive-v1.29.dbd"), 0);
  for (const String& name : {String(u"Tavor-v1.29.dbd"), String(u"TavorArchive-v1.29.dbd")}) {
    TDBGen model;
    // Each carried v1.29 definition must load and describe sys_values and CONTAINER, the tables
    // the tests rely on.
    model.LoadFromString(GetDBDText(name));
    ASSERT_NE(model.GetTableByName(u"sys_values"), nullptr) << Utf16ToUtf8(name);
    EXPECT_NE(model.GetTableByName(u"CONTAINER"), nullptr);
  }
  EXPECT_FALSE(GetFirebirdScript(u"Tavor-v1.29.sql").empty());
  TXStringList other;
  // The call only has to succeed; the folder's contents are not checked.
  OtherOracleScriptNames(other);  // the folder is there, maybe empty
}

}  // namespace
}  // namespace olvarn
