// The modules of the 1.29 migration that bring the planned-transport data
// along: screen settings, ATTENDUS and EXPEDITIONS, the planned-transport
// states, and the progress table of planned-transport lines.
#include <optional>
#include <vector>

#include "core/code_page.h"
#include "core/format.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMAttendusLogistiques, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMAttendusLogistiquesStatusUpdate, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMAttendusLogistiquesStatusNameUpdate, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMAttendusProgress, TMigrationModule)

namespace {

// The non-empty result that every CheckIfModuleCanBeApplied below returns when its key is already
// recorded.
const char16_t kTransportAlreadyApplied[] = u"Module already applied";

// Returns empty (may be applied) unless DBModuleExists finds the key; each module passes its own
// key.
String CheckTransportKey(TMigrationModule& module, const char16_t* key) {
  return module.DBModuleExists(key) ? String(kTransportAlreadyApplied) : String();
}

// ---- screen settings ----

struct TScreenField {
  const char16_t* Name;
  // An absent Width or Sorted leaves the key out of the JSON entirely, instead of writing a null.
  std::optional<int> Width;
  std::optional<int> Sorted;
};

struct TScreenFilter {
  const char16_t* Field;
  const char16_t* Value;  // null: the filter is a list
  // Read only when Value is null; JSONFilters then writes a "List" array instead of "Value".
  std::vector<int> List;
};

struct TScreen {
  const char16_t* Title;
  const char16_t* Icon;
  // Serialised, in this order, as PlannedTransportFields, PlannedTransportLineFields and
  // PlannedTransportDetails.
  std::vector<TScreenField> Fields, LineFields, Details;
  std::vector<TScreenFilter> Filters;
};

// The values hold no character that JSON escapes but the quote and the
// backslash.
String JSONString(const String& value) {
  // For example, the value a"b becomes "a\"b" and a\b becomes "a\\b".
  String out = u"\"";
  for (char16_t c : value) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  return out + u"\"";
}

String JSONFields(const std::vector<TScreenField>& fields) {
  String out = u"[";
  for (const TScreenField& f : fields) {
    // Any length past the opening bracket means an entry is already written, so a comma is needed;
    // the first entry gets none.
    if (out.size() > 1) out += u",";
    // For example, {u"Shipper", 300, 2} becomes {"Name":"Shipper","Width":300,"Sorted":2}, and
    // {u"State", {}, -1} becomes {"Name":"State","Sorted":-1}.
    out += u"{\"Name\":" + JSONString(f.Name);
    if (f.Width) out += u",\"Width\":" + IntToStr(*f.Width);
    if (f.Sorted) out += u",\"Sorted\":" + IntToStr(*f.Sorted);
    out += u"}";
  }
  return out + u"]";
}

String JSONFilters(const std::vector<TScreenFilter>& filters) {
  String out = u"[";
  for (const TScreenFilter& f : filters) {
    if (out.size() > 1) out += u",";
    out += u"{\"Field\":" + JSONString(f.Field);
    // For example, {u"StateID", nullptr, {47, 48}} becomes {"Field":"StateID","List":[47,48]}, and
    // {u"LoadingPlannedDate", u"<=:now", {}} becomes
    // {"Field":"LoadingPlannedDate","Value":"<=:now"}.
    if (f.Value) {
      out += u",\"Value\":" + JSONString(f.Value);
    } else {
      out += u",\"List\":[";
      for (size_t i = 0; i < f.List.size(); ++i) out += (i > 0 ? u"," : u"") + IntToStr(f.List[i]);
      out += u"]";
    }
    out += u"}";
  }
  return out + u"]";
}

String JSONScreen(const TScreen& s) {
  // The key order is fixed; defaultScreen 2 and the empty ActionScript are the same for every
  // screen.
  return u"{\"title\":" + JSONString(s.Title) + u",\"icon\":" + JSONString(s.Icon) +
         u",\"defaultScreen\":2,\"PlannedTransportFields\":" + JSONFields(s.Fields) +
         u",\"PlannedTransportLineFields\":" + JSONFields(s.LineFields) +
         u",\"PlannedTransportDetails\":" + JSONFields(s.Details) + u",\"Filters\":" + JSONFilters(s.Filters) +
         u",\"ActionScript\":[]}";
}

// ---- the planned-transport states ----

struct TPlannedState {
  int ID;
  const char16_t* Name;
  const char16_t* Description;
  const char16_t* Transitions;
};

// Ten states, identifiers 47 to 56, matching the count of 10 that UpdateStates checks; Transitions
// is stored as is in TRANSITION, as space-separated state identifiers.
const TPlannedState kPlannedStates[] = {
    {47, u"Cr\u00E9\u00E9", u"Attendu cr\u00E9\u00E9", u"48 55 56"},
    {48, u"Pr\u00E9vu", u"Attendu pr\u00E9vu", u"47 55 56"},
    {49, u"D\u00E9marr\u00E9", u"Attendu d\u00E9marr\u00E9", u"48 50 51 52 53 55"},
    {50, u"Interrompu", u"Attendu interrompu", u"49 55"},
    {51, u"Pr\u00EAt", u"Attendu pr\u00EAt", u"52 53 55"},
    {52, u"Trait\u00E9", u"Attendu trait\u00E9", u"53 54 49 55"},
    {53, u"Cl\u00F4tur\u00E9", u"Attendu cl\u00F4tur\u00E9", u"55"},
    {54, u"Reliquat", u"Attendu en reliquat", u"55"},
    {55, u"Abandonn\u00E9", u"Attendu abandonn\u00E9", u""},
    {56, u"Supprim\u00E9", u"Attendu supprim\u00E9", u""},
};

}  // namespace

// Builds two screens that mirror each other: reception keys on Shipper and UnloadingPlannedDate
// and takes ShipperNature 0 to 5, while shipment keys on Consignee and LoadingPlannedDate and
// swaps the two nature lists.
RawByteString PlannedTransportScreens() {
  // Shared by both screens, with no width or sort on any field.
  const std::vector<TScreenField> lineFields = {
      {u"OrderLineNumber", {}, {}}, {u"ItemName", {}, {}}, {u"ItemGPAOID", {}, {}}, {u"ExpectedQuantity", {}, {}}};
  const TScreen reception = {
      u"Attendus de r\u00E9ception de mon site",
      u"Images/Expedition.png",
      {{u"State", {}, -1},
       {u"StateID", {}, {}},
       {u"Shipper", 300, 2},
       {u"OrderNumber", {}, {}},
       {u"Carrier", {}, {}},
       {u"UnloadingPlannedDate", {}, {}}},
      lineFields,
      {{u"State", {}, -1},
       {u"StateID", {}, {}},
       {u"OrderNumber", {}, 2},
       {u"OrderLineNumber", {}, 3},
       {u"Shipper", 300, {}},
       {u"UnloadingPlannedDate", {}, {}},
       {u"ItemGPAOID", {}, {}},
       {u"ItemName", {}, {}}},
      {{u"UnloadingPlannedDate", u"<=:now", {}},
       {u"FlowType", nullptr, {3}},
       {u"StateID", nullptr, {47, 48, 49, 51}},
       {u"ShipperNature", nullptr, {0, 1, 2, 3, 4, 5}},
       {u"ConsigneeNature", nullptr, {4}}}};
  const TScreen shipment = {
      u"Attendus d'exp\u00E9dition de mon site",
      u"Images/Reception.png",
      {{u"State", {}, -1},
       {u"StateID", {}, {}},
       {u"Consignee", 300, 2},
       {u"OrderNumber", {}, {}},
       {u"Carrier", {}, {}},
       {u"LoadingPlannedDate", {}, {}}},
      lineFields,
      {{u"State", {}, -1},
       {u"StateID", {}, {}},
       {u"OrderNumber", {}, 2},
       {u"OrderLineNumber", {}, 3},
       {u"Consignee", 300, {}},
       {u"LoadingPlannedDate", {}, {}},
       {u"ItemGPAOID", {}, {}},
       {u"ItemName", {}, {}}},
      {{u"LoadingPlannedDate", u"<=:now", {}},
       {u"FlowType", nullptr, {3}},
       {u"StateID", nullptr, {47, 48, 49, 51}},
       {u"ShipperNature", nullptr, {4}},
       {u"ConsigneeNature", nullptr, {0, 1, 2, 3, 4, 5}}}};
  // The whole array is built in UTF-16 and converted to UTF-8 once, as the bytes of the blob
  // parameter.
  return Utf16ToUtf8(u"[" + JSONScreen(reception) + u"," + JSONScreen(shipment) + u"]");
}

// ---- TMMAttendusLogistiques ----

bool TMMAttendusLogistiques::StateExists(int state) { return AliasStateExists(u"Tavor", state); }

String TMMAttendusLogistiques::CheckIfModuleCanBeApplied() {
  return CheckTransportKey(*this, u"DB_AttendusLogistiquesUpdate");
}

// A session that fails ends the module: the later ones are not opened.
String TMMAttendusLogistiques::ApplyModule() {
  // Sessions run in this fixed order, and EndExecSQLSession receives the chained pairs 0–5, 5–15,
  // 15–30, 30–95 and 95–100.
  for (String (TMMAttendusLogistiques::*session)() :
       {&TMMAttendusLogistiques::UpdateScreenSettings, &TMMAttendusLogistiques::UpdateAttendusForeignKeys,
        &TMMAttendusLogistiques::UpdateStates, &TMMAttendusLogistiques::UpdateExpeditions,
        &TMMAttendusLogistiques::CreateExpeditionsHistory}) {
    const String result = (this->*session)();
    if (!result.empty()) return result;
  }
  return {};
}

// A failure of the update is logged only: the module goes on without it.
// A row that is not there is not created.
String TMMAttendusLogistiques::UpdateScreenSettings() {
  BeginExecSQLSession(mdbMain, u"Update sys values");
  // The rename and the new data go in one statement, keyed on the old name, so once it succeeds a
  // rerun matches no row.
  ExecSQLWithBlobParam(
      mdbMain, u"UPDATE SYS_VALUES SET NOM='PlannedTransportScreens', DATA=:data WHERE NOM='PlannedTransportsScreens'",
      u"data", PlannedTransportScreens());
  return EndExecSQLSession(0, 5);
}

String TMMAttendusLogistiques::UpdateAttendusForeignKeys() {
  BeginExecSQLSession(mdbMain, u"Update ATTENDUS foreign keys");
  ExecSQL(u"ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_ETAT FOREIGN KEY (ETAT) REFERENCES STATES(ID)");
  ExecSQL(u"?ALTER TABLE ATTENDUS DROP CONSTRAINT FK_ATTENDUS_CODE_MAG_ORIGINE");
  ExecSQL(u"?ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_CODE_MAGASIN_ORIGIN FOREIGN KEY(CODE_MAGASIN_ORIGINE) "
          u"REFERENCES CONTAINER");
  ExecSQL(u"?ALTER TABLE ATTENDUS DROP CONSTRAINT FK_ATTENDUS_CODE_MAG_DEST");
  ExecSQL(u"?ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_CODE_MAGASIN_DEST FOREIGN KEY(CODE_MAGASIN_DEST) "
          u"REFERENCES CONTAINER");
  ExecSQL(u"?ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_LAST_MODIF_IN_NAME_ FOREIGN KEY(LAST_MODIF_IN_NAME_OF) "
          u"REFERENCES USERS");
  ExecSQL(u"?ALTER TABLE ATTENDUS ADD CONSTRAINT FK_ATTENDUS_SITE_ID FOREIGN KEY(SITE_ID) REFERENCES SITES");
  // Oracle takes its native DATE; the other engines take the DDATE domain.
  if (DBisOracle()) {
    ExecSQL(u"?ALTER TABLE ATTENDUS ADD DT_FIN DATE");
    ExecSQL(u"?ALTER TABLE ATTENDUS ADD DT_CLOTURE DATE");
  } else {
    ExecSQL(u"?ALTER TABLE ATTENDUS ADD DT_FIN DDATE");
    ExecSQL(u"?ALTER TABLE ATTENDUS ADD DT_CLOTURE DDATE");
  }
  // Interbase takes DROP without COLUMN; every other engine gets DROP COLUMN.
  ExecSQL(DBisInterbase() ? u"?ALTER TABLE ATTENDUS DROP DT_SUPPRESSION"
                          : u"?ALTER TABLE ATTENDUS DROP COLUMN DT_SUPPRESSION");
  ExecSQL(u"?ALTER TABLE ATTENDUS DROP CONSTRAINT FK_ATTENDUS_CODE_MAG_DEST");
  // Only engines other than SQL Server drop these triggers; the tests show Oracle receiving both.
  if (!DBisMSSQL()) {
    ExecSQL(u"?DROP TRIGGER ADD_ATTENDUS_ID");
    ExecSQL(u"?DROP TRIGGER ADD_ATTENDUS_LINE_ID");
  }
  return EndExecSQLSession(5, 15);
}

// The state class (found, or made with the next identifier) and the states
// that are not there yet.
String TMMAttendusLogistiques::UpdateStates() {
  BeginExecSQLSession(mdbMain, u"Update STATES");
  int64_t classID =
      OpenSQLGetInteger(mdbMain, u"SELECT ID FROM Q_CLASSES where CLASS_NAME='TLOGISTICEXPECTATIONSSTATE'");
  // Zero or below counts as no class, so a new row is inserted with the next table identifier.
  if (classID <= 0) {
    classID = GetNextTableID(u"Q_CLASSES");
    ExecSQL(u"INSERT INTO Q_CLASSES (ID, CLASS_NAME) VALUES (" + IntToStr(classID) +
            u", 'TLOGISTICEXPECTATIONSSTATE')");
  }
  // When all ten identifiers already exist, no state is checked one by one. Otherwise only the
  // missing ones are inserted, all with USE_RIGHTS 7 and the class found above: if 47 to 52 exist,
  // the count is 6 and 53 to 56 are added.
  if (OpenSQLGetInteger(mdbMain, u"select count(*) from states where id in (47,48,49,50,51,52,53,54,55,56)") != 10)
    for (const TPlannedState& s : kPlannedStates)
      if (!StateExists(s.ID))
        ExecSQL(u"INSERT INTO STATES (ID, NOM, DESCRIPTION, DATA_CLASS, USE_RIGHTS, TRANSITION) VALUES (" +
                IntToStr(s.ID) + u", '" + s.Name + u"', '" + s.Description + u"', " + IntToStr(classID) + u", 7, '" +
                s.Transitions + u"')");
  return EndExecSQLSession(15, 30);
}

String TMMAttendusLogistiques::UpdateExpeditions() {
  // EXPEDITIONS and, in the next session, EXPEDITIONS_HISTORY are changed on the archive
  // connexion, not the main one.
  BeginExecSQLSession(mdbArchive, u"Update EXPEDITIONS");
  ExecSQL(DBisInterbase() ? u"?ALTER TABLE EXPEDITIONS DROP DATE_RECEP"
                          : u"?ALTER TABLE EXPEDITIONS DROP COLUMN DATE_RECEP");
  ExecSQL(u"?ALTER TABLE EXPEDITIONS ADD CONSTRAINT FK_EXPEDITIONS_TIERS_ORIGINE FOREIGN KEY(TIERS_ORIGINE) "
          u"REFERENCES EXPE_LOCATION");
  ExecSQL(u"?ALTER TABLE EXPEDITIONS ADD CONSTRAINT FK_EXPEDITIONS_TRANSPORTEUR FOREIGN KEY(TRANSPORTEUR) "
          u"REFERENCES EXPE_LOCATION");
  return EndExecSQLSession(30, 95);
}

String TMMAttendusLogistiques::CreateExpeditionsHistory() {
  BeginExecSQLSession(mdbArchive, u"Create EXPEDITIONS_HISTORY");
  // Oracle takes native INTEGER, DATE and BLOB, where the other engines use the DKEY, DDATE and
  // DOBJECT domains.
  if (DBisOracle())
    ExecSQL(u"CREATE TABLE EXPEDITIONS_HISTORY (ID INTEGER NOT NULL PRIMARY KEY,ID_EXPE INTEGER NOT NULL,MODIF_BY "
            u"INTEGER NOT NULL,MODIF_DATE DATE,DATA BLOB)");
  else
    ExecSQL(u"CREATE TABLE EXPEDITIONS_HISTORY (ID DKEY NOT NULL PRIMARY KEY,ID_EXPE DKEY NOT NULL,MODIF_BY DKEY NOT "
            u"NULL,MODIF_DATE DDATE,DATA DOBJECT)");
  CreateGenerator(u"GEN_EXPEDITIONS_HISTORY_ID");
  return EndExecSQLSession(95, 100);
}

String TMMAttendusLogistiques::CheckIfModuleAppliedCorrectly() {
  // Selecting all five columns checks that the table exists with its full column list, not only
  // its name.
  if (!OpenSQLSuccessful(mdbArchive, u"SELECT ID,ID_EXPE,MODIF_BY,MODIF_DATE,DATA FROM EXPEDITIONS_HISTORY"))
    return u"EXPEDITIONS_HISTORY create failed\r\n";
  return {};
}

// ---- TMMAttendusLogistiquesStatusUpdate ----

String TMMAttendusLogistiquesStatusUpdate::CheckIfModuleCanBeApplied() {
  return CheckTransportKey(*this, u"DB_AttendusLogistiquesStatusUpdate");
}

String TMMAttendusLogistiquesStatusUpdate::ApplyModule() {
  BeginExecSQLSession(mdbMain, u"Update attendus states");
  // Replaces the list "47 55 56" that UpdateStates gives state 48 with "47 49 55 56".
  ExecSQL(u"UPDATE STATES SET TRANSITION='47 49 55 56' WHERE ID=48");
  return EndExecSQLSession(0, 100);
}

String TMMAttendusLogistiquesStatusUpdate::CheckIfModuleAppliedCorrectly() {
  // The check passes only on an exact string match, spaces included.
  if (OpenSQLGetString(mdbMain, u"SELECT TRANSITION FROM STATES WHERE ID=48") != u"47 49 55 56")
    return u"STATES update failed\r\n";
  return {};
}

// ---- TMMAttendusLogistiquesStatusNameUpdate ----

String TMMAttendusLogistiquesStatusNameUpdate::CheckIfModuleCanBeApplied() {
  return CheckTransportKey(*this, u"DB_AttendusLogistiquesStatusNameUpdate");
}

String TMMAttendusLogistiquesStatusNameUpdate::ApplyModule() {
  BeginExecSQLSession(mdbMain, u"Update attendus states");
  // Renames states 51, 52 and 54 in both name and description, and leaves their transitions
  // unchanged.
  ExecSQL(u"UPDATE STATES SET NOM='Pr\u00E9par\u00E9', DESCRIPTION='Attendu pr\u00E9par\u00E9' WHERE ID=51");
  ExecSQL(u"UPDATE STATES SET NOM='Termin\u00E9', DESCRIPTION='Attendu termin\u00E9' WHERE ID=52");
  ExecSQL(u"UPDATE STATES SET NOM='Cl\u00F4tur\u00E9 avec reliquat', DESCRIPTION='Attendu cl\u00F4tur\u00E9 avec "
          u"reliquat' WHERE ID=54");
  return EndExecSQLSession(0, 100);
}

// Reports success without querying the database.
String TMMAttendusLogistiquesStatusNameUpdate::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMAttendusProgress ----

String TMMAttendusProgress::CheckIfModuleCanBeApplied() { return CheckTransportKey(*this, u"DB_AttendusProgress"); }

String TMMAttendusProgress::ApplyModule() {
  BeginExecSQLSession(mdbMain, u"Add table");
  // Only Oracle gets an explicit index on LINE_ID; the foreign key and the generator are the same
  // on every engine.
  if (DBisOracle()) {
    ExecSQL(u"CREATE TABLE ATTENDUS_PROGRESS ( ID INTEGER NOT NULL PRIMARY KEY, LINE_ID INTEGER NOT NULL, DELTA DOUBLE "
            u"PRECISION NOT NULL, DATE_CREATION DATE NOT NULL, COMMENTS VARCHAR2(64 CHAR) )");
    ExecSQL(u"CREATE INDEX IFK_ATTENDUS_PROGRESS_LINE_ID ON ATTENDUS_PROGRESS(LINE_ID)");
  } else {
    ExecSQL(u"CREATE TABLE ATTENDUS_PROGRESS ( ID DKEY NOT NULL PRIMARY KEY, LINE_ID DKEY NOT NULL, DELTA DQUANTITY "
            u"NOT NULL, DATE_CREATION DDATE NOT NULL, COMMENTS DIDENTIFIER )");
  }
  ExecSQL(u"ALTER TABLE ATTENDUS_PROGRESS ADD CONSTRAINT FK_ATTENDUS_PROGRESS_LINE_ID FOREIGN KEY(LINE_ID) REFERENCES "
          u"ATTENDUS_LINE");
  CreateGenerator(u"GEN_ATTENDUS_PROGRESS_ID");
  return EndExecSQLSession(0, 100);
}

String TMMAttendusProgress::CheckIfModuleAppliedCorrectly() {
  // Checks only that the table exists, not its columns or constraint.
  if (!TableExists(mdbMain, u"ATTENDUS_PROGRESS")) return u"Table creation failed";
  return {};
}

}  // namespace olvarn
