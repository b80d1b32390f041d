// The installation of the four single-module updaters written apart from the
// code (migration/testdata/apart/<engine>/, see the head of its files), and
// the state it must be in: as written, and after each program. The expected
// state comes from the description of the installation (what each module must
// do to it, and that every other row stays as it is), never from a run of the
// code.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/code_page.h"
#include "migration/test_support/fixture_installation.h"
#include "migration/test_support/tavor_engines.h"

#ifndef OLVARN_APART_INSTALLATION
#error "OLVARN_APART_INSTALLATION names the folder of the installation written apart"
#endif

namespace olvarn::updaters_test {

using migration_test::ITavorEngine;
using migration_test::JoinedColumns;
using migration_test::TTavorDatabase;
using migration_test::TTavorSite;
using V = std::vector<String>;
using B = std::vector<RawByteString>;

inline bool IsFirebird(const TTavorDatabase& db) { return db.Engine() == dbFireBird; }

// The installation: main.sql and archive.sql of the engine's folder, each
// followed by the named files of that folder (a DBModules variant, extras).
inline std::unique_ptr<TTavorSite> MakeApartSite(const std::string& name, ITavorEngine& engine,
                                                 const std::vector<std::string>& mainFiles,
                                                 const std::vector<std::string>& archiveFiles = {}) {
  return std::make_unique<TTavorSite>(name, engine, engine, [&](const TTavorDatabase& db, bool archive) {
    const std::string folder =
        std::string(OLVARN_APART_INSTALLATION) + (IsFirebird(db) ? "/firebird/" : "/postgresql/");
    std::vector<std::string> files = {folder + (archive ? "archive.sql" : "main.sql")};
    for (const std::string& f : archive ? archiveFiles : mainFiles) files.push_back(folder + f);
    migration_test::LoadSchemaFiles(db, files);
  });
}

// ---- the catalogue of either engine, one text per row ----

// One connexion of our own on a database, for many selects.
struct TApartReader {
  explicit TApartReader(const TTavorDatabase& db) : Firebird(IsFirebird(db)), Cx(db.Open()) {}
  ~TApartReader() { Cx->Close(); }
  V Column(const String& sql) const { return migration_test::Column(*Cx, sql); }
  B Blobs(const String& sql) const { return migration_test::BlobColumn(*Cx, sql); }

  // "NAME:DOMAIN or TYPE:null|not null[:default]" per column, in their order.
  V Columns(const String& table) const {
    if (Firebird)
      return Column(
          u"select trim(RF.RDB$FIELD_NAME) || ':' || trim(case when RF.RDB$FIELD_SOURCE starting with 'RDB$' then "
          u"case F.RDB$FIELD_TYPE when 8 then 'INTEGER' when 16 then 'BIGINT' when 35 then 'TIMESTAMP' when 37 "
          u"then 'VARCHAR' when 261 then 'BLOB' else 'type ' || F.RDB$FIELD_TYPE end else RF.RDB$FIELD_SOURCE "
          u"end) || ':' || trim(case when coalesce(RF.RDB$NULL_FLAG, 0) = 1 then 'not null' else 'null' end) || "
          u"trim(case when RF.RDB$DEFAULT_SOURCE is null then '' else ':default' end) from RDB$RELATION_FIELDS RF "
          u"join RDB$FIELDS F on F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE where RF.RDB$RELATION_NAME = '" +
          table + u"' order by RF.RDB$FIELD_POSITION");
    return Column(u"select upper(column_name) || ':' || upper(coalesce(domain_name, data_type)) || ':' || case when "
                  u"is_nullable = 'NO' then 'not null' else 'null' end || case when column_default is null then '' "
                  u"else ':default' end from information_schema.columns where table_schema = current_schema() and "
                  u"table_name = lower('" +
                  table + u"') order by ordinal_position");
  }
  // The indexes that are not a primary key's. Firebird: "NAME:unique|not
  // unique:ascending|descending:column or expression", one row per column;
  // PostgreSQL: "NAME:" and the server's definition of the index.
  V Indexes(const String& table) const {
    if (Firebird)
      return Column(
          u"select trim(I.RDB$INDEX_NAME) || ':' || trim(case when coalesce(I.RDB$UNIQUE_FLAG, 0) = 1 then 'unique' "
          u"else 'not unique' end) || ':' || trim(case when coalesce(I.RDB$INDEX_TYPE, 0) = 1 then 'descending' "
          u"else 'ascending' end) || ':' || coalesce(trim(S.RDB$FIELD_NAME), cast(I.RDB$EXPRESSION_SOURCE as "
          u"varchar(200))) from RDB$INDICES I left join RDB$INDEX_SEGMENTS S on S.RDB$INDEX_NAME = "
          u"I.RDB$INDEX_NAME where I.RDB$RELATION_NAME = '" +
          table + u"' and I.RDB$INDEX_NAME not starting with 'RDB$' order by I.RDB$INDEX_NAME, S.RDB$FIELD_POSITION");
    return Column(u"select upper(indexname) || ':' || indexdef from pg_indexes where schemaname = current_schema() "
                  u"and tablename = lower('" +
                  table + u"') and indexname not like '%\\_pkey' order by indexname");
  }
  // "NAME:REFERENCED TABLE" per foreign key.
  V ForeignKeys(const String& table) const {
    if (Firebird)
      return Column(
          u"select trim(RC.RDB$CONSTRAINT_NAME) || ':' || trim(UQ.RDB$RELATION_NAME) from RDB$RELATION_CONSTRAINTS "
          u"RC join RDB$REF_CONSTRAINTS R on R.RDB$CONSTRAINT_NAME = RC.RDB$CONSTRAINT_NAME join "
          u"RDB$RELATION_CONSTRAINTS UQ on UQ.RDB$CONSTRAINT_NAME = R.RDB$CONST_NAME_UQ where RC.RDB$RELATION_NAME "
          u"= '" +
          table + u"' order by 1");
    return Column(u"select upper(conname) || ':' || upper(cast(confrelid::regclass as text)) from pg_constraint "
                  u"where contype = 'f' and conrelid = cast(lower('" +
                  table + u"') as regclass) order by 1");
  }
  // The tables, and the generators (sequences), upper case, in order.
  V Tables() const {
    return Column(Firebird ? u"select trim(RDB$RELATION_NAME) from RDB$RELATIONS where coalesce(RDB$SYSTEM_FLAG, 0) = "
                             u"0 and RDB$VIEW_BLR is null order by 1"
                           : u"select upper(table_name) from information_schema.tables where table_schema = "
                             u"current_schema() and table_type = 'BASE TABLE' order by 1");
  }
  V Generators() const {
    return Column(Firebird ? u"select trim(RDB$GENERATOR_NAME) from RDB$GENERATORS where coalesce(RDB$SYSTEM_FLAG, 0) "
                             u"= 0 order by 1"
                           : u"select upper(sequence_name) from information_schema.sequences where sequence_schema = "
                             u"current_schema() order by 1");
  }
  // The value of the generator (sequence) of new SYS_VALUES identifiers.
  String SysValuesGenerator() const {
    return Column(Firebird ? u"select gen_id(GEN_SYS_VALUES_ID, 0) from RDB$DATABASE"
                           : u"select last_value from gen_sys_values_id")[0];
  }

  bool Firebird;
  std::unique_ptr<TSDBConnexion> Cx;
};

// The database's clock, as a time stamp literal of its own.
inline String DatabaseNow(const TTavorDatabase& db) {
  return migration_test::Column(db, IsFirebird(db) ? u"select cast(current_timestamp as varchar(30)) from RDB$DATABASE"
                                                   : u"select cast(cast(current_timestamp as timestamp) as varchar(30))")[0];
}

// ---- what the installation holds ----

// UTF-8 bytes of a text.
inline RawByteString Bytes(const char16_t* text) { return Utf16ToUtf8(text); }
inline const RawByteString kBOM = "\xEF\xBB\xBF";

// The DBModules text of dbmodules_row.sql.
inline const char16_t kRowModules[] =
    u"DB_UniqueUnits=ok,\"DB_Note=M\u00FCller & S\u00F8n \"\"quoted\"\"\",DB_Dessary=,Schl\u00FCssel=Stra\u00DFe\u20AC,"
    u"DB_\u6F22\u5B57=\U0001D11Eok,DB_Tail=ok";
// The DBModules text of dbmodules_big.sql, from its description.
inline RawByteString BigModules() {
  RawByteString text = kBOM + "DB_UniqueUnits=ok,";
  for (int i = 1; i <= 13000; ++i) {
    std::string n = std::to_string(i);
    text += "DB_Fill" + std::string(5 - n.size(), '0') + n + "=ok,";
  }
  return text + Bytes(u"\"DB_Last=\u00E9 \u20AC \U0001D11E\"");
}

// A time stamp as the engine writes it as text: Firebird with four decimals,
// PostgreSQL without trailing zeros.
inline String Stamp(const TTavorDatabase& db, const char16_t* seconds, const char16_t* fraction = u"") {
  String f = fraction;
  if (IsFirebird(db)) return seconds + (u"." + f + String(4 - f.size(), u'0'));
  return f.empty() ? String(seconds) : seconds + (u"." + f);
}

// What a select of the state reads, and what it must read.
struct TApartState {
  // SYS_VALUES but DBModules: "ID:NOM", and their DATA bytes.
  V SysValues = {u"1:DB_COMPATv1.31",
                 u"3:Cl\u00E9\u20AC\u6F22\u5B57\U0001D11Exxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                 u"4:", u"5:<null>", u"4294967303:PlannedTransportScreens"};
  B SysValuesData = {"<null>", RawByteString("\x00\xFF\xFE\x00\xC3\x28\x80\x00", 8), "", "<null>",
                     Bytes(u"[{\"name\":\"\u00C9cran 1 \u2013 \u00DF\",\"title\":\"\u6F22\u5B57 \U0001D11E \u20AC\"}]")};
  // The DBModules row: its ID and DATA ("<no row>" without one), and the generator of new IDs.
  String ModulesId = u"2";
  RawByteString Modules = kBOM + Bytes(kRowModules);
  String Generator = u"4294967337";
  V Container = {u"<null>", u"-1", u"0", u"4294967297", u"9223372036854775807"};
  V Documents = {u"1:DOC-0001:1:0:4:<null>:<null>",
                 u"3:Stra\u00DFe:1:0:1:<null>:<null>",
                 u"4:STRASSE:1:0:1:<null>:<null>",
                 u"5:\u20AC 100 \u2013 \u6F22\u5B57\u30C6\u30B9\u30C8:<null>:<null>:<null>:<null>:<null>",
                 u"6:\U0001D11E clef:0:0:0::",
                 u"7:\u00C9xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\U0001D11E:1:1:1:<null>:<null>",
                 u"8:<null>:1:0:0:<null>:<null>",
                 u"9:<null>:1:0:0:<null>:<null>",
                 u"10::1:0:0:<null>:<null>",
                 u"4294967301:Cr\u00E8me br\u00FBl\u00E9e \u00C9T\u00C9:2:1:0:abc:<null>"};
  V OrdreFab;
  V ArchiveDocuments = {u"1", u"3", u"4294967298"};
  // Structures.
  V DocumentIndexes, OrdreFabIndexes;
  bool DateDemarrage = true;  // ORDRE_FAB still has its start date
  bool Dessary = false;       // CONTAINER has DATA and TIME_STAMP and their index
  V ArchiveTables = {u"DOCUMENTS"};
  bool Kolvane = false;  // the spooler tables, their keys, indexes and generators
};

// The installation as main.sql and archive.sql make it on that engine.
inline TApartState Installed(const TTavorDatabase& db) {
  TApartState s;
  const bool fb = IsFirebird(db);
  // Row 11 (the same upper-cased reference as row 1) is Firebird's only.
  if (fb) s.Documents.insert(s.Documents.begin() + 9, u"11:doc-0001:1:1:4:<null>:<null>");
  const String jan = Stamp(db, u"2024-01-01 00:00:00");
  s.OrdreFab = {u"<null>:" + jan,
                Stamp(db, u"0001-01-01 00:00:00") + u":" + jan,
                Stamp(db, u"1899-12-30 00:00:00") + u":" + jan,
                Stamp(db, u"2000-01-01 00:00:00") + u":" + jan,
                Stamp(db, u"2000-01-01 00:00:00") + u":" + Stamp(db, u"2024-06-30 23:59:59"),
                Stamp(db, u"2024-02-29 12:34:56", u"789") + u":" + jan,
                Stamp(db, u"9999-12-31 23:59:59") + u":" + jan};
  // The driver gives UPPER's argument the collation of a UTF8 database.
  s.DocumentIndexes = {fb ? u"DOC_RUC_CI_IDX:not unique:ascending:(UPPER((RUD) COLLATE UNICODE_CI_AI))"
                          : u"DOC_RUC_CI_IDX:CREATE INDEX doc_ruc_ci_idx ON public.documents USING btree "
                            u"(upper((rud)::text))"};
  return s;
}

// ---- what each program must do to it ----

// The DBModules text gains `key`=ok at its end, or in place of an item of
// that key (the bytes of the other items stay).
inline void Declare(TApartState& s, const RawByteString& key) {
  if (s.Modules == "<no row>" || s.Modules == "<null>") {
    s.Modules = kBOM + key + "=ok";
    return;
  }
  const size_t at = s.Modules.find("," + key + "=,");
  if (at != RawByteString::npos)
    s.Modules.insert(at + key.size() + 2, "ok");
  else
    s.Modules += "," + key + "=ok";
}

inline void OstrelApplied(TApartState& s, const TTavorDatabase& db) {
  s.DocumentIndexes = {IsFirebird(db) ? u"DOC_RUD_CI_IDX:not unique:ascending:(UPPER((RUD) COLLATE UNICODE_CI_AI))"
                                      : u"DOC_RUD_CI_IDX:CREATE UNIQUE INDEX doc_rud_ci_idx ON public.documents USING "
                                        u"btree (upper((rud)::text))"};
  Declare(s, "DB_Ostrel");
}
inline void PimlowApplied(TApartState& s, const TTavorDatabase& db) {
  s.OrdreFabIndexes = {IsFirebird(db) ? u"ORDRE_FAB_DATE_DEMARRAGE_IDX:not unique:ascending:DATE_DEMARRAGE"
                                      : u"ORDRE_FAB_DATE_DEMARRAGE_IDX:CREATE INDEX ordre_fab_date_demarrage_idx ON "
                                        u"public.ordre_fab USING btree (date_demarrage)"};
  Declare(s, "DB_Pimlow");
}
inline void DessaryApplied(TApartState& s) {
  s.Dessary = true;
  Declare(s, "DB_Dessary");
}
inline void KolvaneApplied(TApartState& s) {
  s.Kolvane = true;
  s.ArchiveTables = {u"DOCUMENTS", u"MESSAGE_ROUTES", u"SPOOLER", u"SPOOLER_LOG"};
  Declare(s, "DB_Kolvane");
}

// ---- the check ----

// Compares both databases with the state. `containerStamp` is the time stamp
// Dessary gave every CONTAINER row (checked against its run when it is set).
inline void ExpectState(const TTavorSite& site, const TApartState& s, const String& containerStamp = {}) {
  const TApartReader main(*site.Main), archive(*site.Archive);
  const bool fb = main.Firebird;
  const String others = u" from SYS_VALUES where NOM is null or NOM <> 'DBModules' order by ID";
  EXPECT_EQ(main.Column(u"select " + JoinedColumns({u"ID", u"NOM"}) + others), s.SysValues);
  EXPECT_EQ(main.Blobs(u"select DATA" + others), s.SysValuesData);
  const String modules = u" from SYS_VALUES where NOM = 'DBModules'";
  EXPECT_EQ(main.Column(u"select ID" + modules), s.Modules == "<no row>" ? V{} : V{s.ModulesId});
  const B data = main.Blobs(u"select DATA" + modules);
  const RawByteString found = data.empty() ? RawByteString("<no row>") : data[0];
  EXPECT_EQ(found.size(), s.Modules.size());
  EXPECT_EQ(found.substr(0, 2000), s.Modules.substr(0, 2000)) << "DBModules";
  EXPECT_TRUE(found == s.Modules) << "DBModules, beyond its first 2000 bytes";
  EXPECT_EQ(main.SysValuesGenerator(), s.Generator);
  EXPECT_EQ(main.Generators(), V{u"GEN_SYS_VALUES_ID"});

  EXPECT_EQ(main.Column(u"select coalesce(cast(OWNER as varchar(30)), '<null>') from CONTAINER order by OWNER nulls "
                        u"first"),
            s.Container);
  const V containerColumns = fb ? V{u"OWNER:DKEY:null", u"DATA:DOBJECT:null", u"TIME_STAMP:TIMESTAMP:not null"}
                                : V{u"OWNER:DKEY:null", u"DATA:DOBJECT:null", u"TIME_STAMP:DDATE:not null"};
  EXPECT_EQ(main.Columns(u"CONTAINER"), s.Dessary ? containerColumns : V{u"OWNER:DKEY:null"});
  EXPECT_EQ(main.Indexes(u"CONTAINER"),
            !s.Dessary ? V{}
            : fb       ? V{u"CONTAINER_TIME_STAMP_IDX:not unique:ascending:TIME_STAMP"}
                       : V{u"CONTAINER_TIME_STAMP_IDX:CREATE INDEX container_time_stamp_idx ON public.container USING "
                           u"btree (time_stamp)"});
  if (s.Dessary && !containerStamp.empty()) {
    EXPECT_EQ(main.Column(u"select coalesce(cast(DATA as varchar(10)), '<null>') || ':' || cast(TIME_STAMP as "
                          u"varchar(30)) from CONTAINER order by OWNER nulls first"),
              V(5, u"<null>:" + containerStamp));
  }

  EXPECT_EQ(main.Column(u"select " +
                        JoinedColumns({u"ID", u"RUD", u"MAJOR", u"MINOR", u"ETAT", u"APPROVAL_HASH", u"DATA_HASH"}) +
                        u" from DOCUMENTS order by ID"),
            s.Documents);
  EXPECT_EQ(main.Indexes(u"DOCUMENTS"), s.DocumentIndexes);
  EXPECT_EQ(main.Column(s.DateDemarrage ? u"select " + JoinedColumns({u"DATE_DEMARRAGE", u"TIME_STAMP"}) +
                                              u" from ORDRE_FAB order by DATE_DEMARRAGE nulls first, TIME_STAMP"
                                        : u"select cast(TIME_STAMP as varchar(30)) from ORDRE_FAB order by TIME_STAMP"),
            s.OrdreFab);
  EXPECT_EQ(main.Indexes(u"ORDRE_FAB"), s.OrdreFabIndexes);
  EXPECT_EQ(main.Tables(), (V{u"CONTAINER", u"DOCUMENTS", u"ORDRE_FAB", u"SYS_VALUES"}));

  EXPECT_EQ(archive.Column(u"select ID from DOCUMENTS order by ID"),
            s.ArchiveDocuments);
  EXPECT_EQ(archive.Tables(), s.ArchiveTables);
  EXPECT_EQ(archive.Generators(),
            (s.Kolvane ? V{u"GEN_MESSAGE_ROUTES_ID", u"GEN_SPOOLER_ID", u"GEN_SPOOLER_LOG_ID"} : V{}));
  if (!s.Kolvane) return;
  EXPECT_EQ(archive.Columns(u"MESSAGE_ROUTES"),
            (V{u"ID:DKEY:not null", u"NOM:DNOM:not null", u"DESCRIPTION:DDESCRIPTION:not null",
               u"STATUS:INTEGER:not null", u"DATA:DOBJECT:not null", u"PROTOCOL:DNOM:not null", u"METERING:DOBJECT:null",
               u"RETRY_COUNT:INTEGER:not null", u"RETRY_DELAY:DDESCRIPTION:not null"}));
  EXPECT_EQ(archive.Columns(u"SPOOLER"),
            (V{u"ID:DKEY:not null", u"STATUS:INTEGER:not null", u"DATA:DOBJECT:not null", u"CREATION_DATE:DDATE:not null",
               u"LAST_STATUS_CHANGE:DDATE:not null", u"ROUTE_ID:DKEY:not null", u"RECIPIENT:DDESCRIPTION:not null",
               u"DESCRIPTION:DDESCRIPTION:not null", u"SEND_COUNT:INTEGER:not null", u"NEXT_SEND_DATE:DDATE:not null"}));
  EXPECT_EQ(archive.Columns(u"SPOOLER_LOG"),
            (V{u"ID:DKEY:not null", u"SPOOLER_ID:DKEY:not null", u"STATUS:INTEGER:not null", u"TIME_STAMP:DDATE:not null",
               u"DESCRIPTION:DDESCRIPTION:not null", u"DETAILS:DOBJECT:null"}));
  EXPECT_EQ(archive.ForeignKeys(u"MESSAGE_ROUTES"), V{});
  EXPECT_EQ(archive.ForeignKeys(u"SPOOLER"), V{u"FK_SPOOLER_ROUTE_ID:MESSAGE_ROUTES"});
  EXPECT_EQ(archive.ForeignKeys(u"SPOOLER_LOG"), V{u"FK_SPOOLER_LOG_SPOOLER_ID:SPOOLER"});
  EXPECT_EQ(archive.Indexes(u"MESSAGE_ROUTES"), V{});
  // Firebird makes an index of each foreign key, named after it.
  EXPECT_EQ(archive.Indexes(u"SPOOLER"),
            fb ? (V{u"FK_SPOOLER_ROUTE_ID:not unique:ascending:ROUTE_ID",
                    u"IFK_SPOOLER_ROUTE_ID:not unique:ascending:ROUTE_ID",
                    u"SPOOLER_LAST_IDX:not unique:ascending:LAST_STATUS_CHANGE",
                    u"SPOOLER_STATUS_ROUTE_IDX:not unique:ascending:STATUS",
                    u"SPOOLER_STATUS_ROUTE_IDX:not unique:ascending:ROUTE_ID"})
               : (V{u"IFK_SPOOLER_ROUTE_ID:CREATE INDEX ifk_spooler_route_id ON public.spooler USING btree (route_id)",
                    u"SPOOLER_LAST_IDX:CREATE INDEX spooler_last_idx ON public.spooler USING btree (last_status_change)",
                    u"SPOOLER_STATUS_ROUTE_IDX:CREATE INDEX spooler_status_route_idx ON public.spooler USING btree "
                    u"(status, route_id)"}));
  EXPECT_EQ(archive.Indexes(u"SPOOLER_LOG"),
            fb ? (V{u"FK_SPOOLER_LOG_SPOOLER_ID:not unique:ascending:SPOOLER_ID",
                    u"SPOOLER_LOG_IDX:not unique:ascending:SPOOLER_ID"})
               : (V{u"SPOOLER_LOG_IDX:CREATE INDEX spooler_log_idx ON public.spooler_log USING btree (spooler_id)"}));
  for (const char16_t* table : {u"MESSAGE_ROUTES", u"SPOOLER", u"SPOOLER_LOG"}) {
    EXPECT_EQ(archive.Column(u"select count(*) from " + String(table)), V{u"0"}) << U8(table);
  }
}

}  // namespace olvarn::updaters_test
