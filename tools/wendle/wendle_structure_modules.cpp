// The modules of the 1.29 migration that change structures only: the
// auto-increment removals, the active forms' identifiers and the stored-list
// join indexes; and the module list.
#include <initializer_list>
#include <memory>

#include "core/format.h"
#include "tools/wendle/wendle_modules.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMKernelAutoInc, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMStocksAutoInc, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMDocApplicationValidation, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMDocBackups, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMFormulairesActifs, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMXLIST_INDEX, TMigrationModule)

namespace {

const char16_t kAlreadyApplied[] = u"Module already applied";

String CheckKey(TMigrationModule& module, const char16_t* key) {
  return module.DBModuleExists(key) ? String(kAlreadyApplied) : String();
}

// One session that takes the auto-increment off the tables, in order.
String DropAutoIncrements(TMigrationModule& module, TMigrationDB db, const char16_t* session,
                          std::initializer_list<const char16_t*> tables, float from, float to) {
  module.BeginExecSQLSession(db, session);
  for (const char16_t* table : tables) module.DropAutoIncrement(db, table);
  return module.EndExecSQLSession(from, to);
}

}  // namespace

// ---- TMMKernelAutoInc ----

String TMMKernelAutoInc::CheckIfModuleCanBeApplied() { return CheckKey(*this, u"DB_KernelAutoInc"); }

String TMMKernelAutoInc::ApplyModule() {
  String result = DropAutoIncrements(*this, mdbMain, u"Drop Main AutoIncs",
                                     {u"SYS_VALUES", u"UNITS", u"USERS", u"USER_PROP", u"USER_PROP_TYPE", u"USER_FUNC",
                                      u"MESSAGE_DATA", u"DOC_LINKS", u"DOCUMENT_VIEWS", u"NAT_FCTL_LINKS",
                                      u"FCTL_GUI_LINKS", u"DATA_HISTO"},
                                     0, 80);
  // A failed session leaves the archive as it is.
  if (!result.empty()) return result;
  return DropAutoIncrements(*this, mdbArchive, u"Drop Archive AutoIncs", {u"DOCUMENTS", u"ARC_VALUES"}, 80, 100);
}

String TMMKernelAutoInc::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMStocksAutoInc ----

String TMMStocksAutoInc::CheckIfModuleCanBeApplied() { return CheckKey(*this, u"DB_StocksAutoInc"); }

String TMMStocksAutoInc::ApplyModule() {
  return DropAutoIncrements(*this, mdbMain, u"Drop AutoIncs",
                            {u"FAMILIES", u"SUB_FAMILIES", u"ITEMS", u"ITEM_PROVIDERS", u"RESERVATION", u"LOT_HISTORY",
                             u"FICHE_VIE"},
                            0, 100);
}

String TMMStocksAutoInc::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMDocApplicationValidation ----

String TMMDocApplicationValidation::CheckIfModuleCanBeApplied() {
  return CheckKey(*this, u"DB_DocApplicationValidation");
}

String TMMDocApplicationValidation::ApplyModule() {
  return DropAutoIncrements(*this, mdbMain, u"Drop AutoIncs", {u"DOC_APPLICATION", u"DOC_VALIDATION"}, 0, 100);
}

String TMMDocApplicationValidation::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMDocBackups ----

String TMMDocBackups::CheckIfModuleCanBeApplied() { return CheckKey(*this, u"DB_DocBackups"); }

String TMMDocBackups::ApplyModule() {
  return DropAutoIncrements(*this, mdbMain, u"Drop AutoInc", {u"DOC_BACKUPS"}, 0, 100);
}

String TMMDocBackups::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMFormulairesActifs ----

String TMMFormulairesActifs::CheckIfModuleCanBeApplied() { return CheckKey(*this, u"DB_FormulairesActifs"); }

String TMMFormulairesActifs::ApplyModule() {
  String result = DropAutoIncrements(*this, mdbArchive, u"Drop AutoInc", {u"Q_ACTIVE"}, 0, 10);
  if (!result.empty()) return result;
  const std::unique_ptr<TID64List> ids =
      OpenSQLGetIDs(mdbArchive, u"select record from q_active where id<>record order by record asc");
  BeginExecSQLSession(mdbArchive, u"Update ID from RecordID");
  // Ascending first: a row whose target ID another row still holds fails
  // quietly here, and moves in the descending pass once that row has moved.
  for (int i = 0; i < ids->Count(); ++i)
    ExecSQL(u"?update q_active set id=record where record=" + IntToStr((*ids)[i].ID));
  for (int i = ids->Count() - 1; i >= 0; --i)
    ExecSQL(u"update q_active set id=record where id<>record and record=" + IntToStr((*ids)[i].ID));
  return EndExecSQLSession(10, 100);
}

// The rows are counted: the first column of a row that still differs can be 0.
String TMMFormulairesActifs::CheckIfModuleAppliedCorrectly() {
  if (OpenSQLGetInteger(mdbArchive, u"select count(*) from q_active where id<>record") != 0)
    return u"ID remapping failed";
  return {};
}

// ---- TMMXLIST_INDEX ----

String TMMXLIST_INDEX::CheckIfModuleCanBeApplied() { return {}; }

// Runs on every migration: an index that is already there (or any other
// failure) leaves a line in the error log only.
String TMMXLIST_INDEX::ApplyModule() {
  for (const char16_t* table : {u"XLIST_IDX_STRING", u"XLIST_IDX_INT", u"XLIST_IDX_FLOAT"}) {
    const String name = table;
    ExecSQLSuccessful(mdbMain, u"create index " + LowerCase(name) + u"_join_idx on " + name +
                                   u" ( XLIST_DATA_ID, XLIST_Type_ID, FIELD_INDEX)");
  }
  return {};
}

String TMMXLIST_INDEX::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- the list ----

std::vector<TMigrationModuleFactory> WendleModules() {
  auto make = []<class T>() -> TMigrationModuleFactory { return [] { return std::make_unique<T>(); }; };
  return {make.operator()<TMMKernelAutoInc>(),
          make.operator()<TMMStocksAutoInc>(),
          make.operator()<TMMAttendusLogistiques>(),
          make.operator()<TMMAttendusLogistiquesStatusUpdate>(),
          make.operator()<TMMAttendusLogistiquesStatusNameUpdate>(),
          make.operator()<TMMDocApplicationValidation>(),
          make.operator()<TMMDocBackups>(),
          make.operator()<TMMFormulairesActifs>(),
          make.operator()<TMMAttendusProgress>(),
          make.operator()<TMMXLIST_INDEX>()};
}

TMigrationVariant WendleMigrationVariant() {
  TMigrationVariant v = WendleVariant();
  v.Modules = WendleModules();
  return v;
}

}  // namespace olvarn
