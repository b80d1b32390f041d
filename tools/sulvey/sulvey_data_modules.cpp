// The modules of the 1.30 migration that change data as well as structure.
#include <memory>

#include "core/base64.h"
#include "core/code_page.h"
#include "core/compression.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "migration/tavor_chain.h"
#include "tools/sulvey/sulvey_modules.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TMMXListsBlobs, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMLotsStatusInProgress, TMigrationModule)
OLVARN_IMPLEMENT_CLASS(TMMDocAuthority, TMigrationModule)

namespace {

// Returned by a check so that the run skips the module.
const char16_t kAlreadyApplied[] = u"Module already applied";

// Gives 0 to 15 for a hex digit of either case, for example 'B' gives 11, and -1 for any other
// character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns pairs of hex digits into bytes, high digit first, so "4a" gives 0x4A. Empty text gives no
// bytes. It throws, naming the row, on odd length or a non-hex digit.
RawByteString HexDecoded(const RawByteString& text, int64_t id) {
  if (text.size() % 2 != 0) throw Exception(u"XLIST_DATA " + IntToStr(id) + u": light data of odd length");
  RawByteString bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw Exception(u"XLIST_DATA " + IntToStr(id) + u": light data is not hexadecimal");
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace

// ---- TMMXListsBlobs ----

String TMMXListsBlobs::CheckIfModuleCanBeApplied() {
  // A declared module is skipped. Otherwise the module runs only while LIGHT_DATA is still a BLOB.
  // Once the rename is committed, even by a run that later failed, a new run finds the text column
  // and refuses with the third message.
  if (DBModuleExists(u"DB_XListsBlobs")) return kAlreadyApplied;
  if (FieldType(mdbMain, u"XLIST_DATA", u"LIGHT_DATA") == u"BLOB") return {};
  return u"LIGHT_DATA is not a BLOB";
}

String TMMXListsBlobs::ApplyModule() {
  String result;
  // The blob column keeps its data under a new name, and a fresh text column takes the old name.
  // Oracle needs VARCHAR2.
  BeginExecSQLSession(mdbMain, u"Prepare fields");
  ExecRenameField(u"XLIST_DATA", u"LIGHT_DATA", u"LIGHT_DATA_BLOB");
  ExecSQL(DBisOracle() ? u"ALTER TABLE XLIST_DATA ADD LIGHT_DATA VARCHAR2(4000)"
                       : u"ALTER TABLE XLIST_DATA ADD LIGHT_DATA VARCHAR(4000)");
  AddSessionResult(result, EndExecSQLSession(0, 5));
  // The batches read the renamed column.
  if (!result.empty()) return result;
  // The structure is committed before the batches, which then rely on both columns existing.
  Commit();

  // A failed read must not pass for an empty table: these raise.
  const int64_t rowCount = OpenSQLReadInteger(mdbMain, u"select count(*) from XLIST_DATA");
  const int64_t firstId = OpenSQLReadInteger(mdbMain, u"select min(id) from XLIST_DATA");
  const int64_t lastId = OpenSQLReadInteger(mdbMain, u"select max(id) from XLIST_DATA");
  {
    auto reader = LockedQuery(mdbMain);
    reader->Name = u"ReadXLIST_DATA";
    auto writer = LockedQuery(mdbMain);
    writer->Name = u"UpdateXLIST_DATA";
    writer->SetSQLText(u"update XLIST_DATA set LIGHT_DATA=:ld, HEAVY_DATA=:hd, LIGHT_DATA_BLOB=NULL where id=:id");
    // Identifiers of 0 and below are converted too.
    int64_t from = firstId <= 0 ? firstId - 1 : 0;
    int64_t rowsDone = 0;
    while (from < lastId) {
      const int64_t to = from + 10000;
      try {
        // If the batch exits by an exception, the reader is closed before the rollback below.
        TScopeExit closeIfOpen([&] { if (reader->Active()) reader->Close(); });
        // Every row of the batch: a row without light data has an empty source.
        reader->Open(u"select id, light_data_blob, heavy_data from XLIST_DATA where ID>" + IntToStr(from) +
                     u" and ID<=" + IntToStr(to));
        while (!reader->Eof()) {
          const int64_t id = reader->FieldByIndex(0)->AsInt64();
          const RawByteString light = reader->FieldByIndex(1)->AsBlobData();
          // A light value of "-" means the data of the row is in HEAVY_DATA.
          const RawByteString source = light == "-" ? reader->FieldByIndex(2)->AsBlobData() : light;
          // A leading 'Z' marks base64 of a compressed string, and the rest is decoded and
          // decompressed. Any other source, including an empty one, is read as hex. An unknown
          // compression tag throws here.
          const RawByteString plain = !source.empty() && source[0] == 'Z'
                                          ? DeCompressString(MIMEDecode(std::string_view(source).substr(1)), 0)
                                          : HexDecoded(source, id);
          const RawByteString encoded = MIMEEncode(CompressString(plain, 0, cfUCL9));
          writer->ParamByName(u"id").SetAsInt64(id);
          // 4000 encoded characters or more go to HEAVY_DATA, and shorter text goes to LIGHT_DATA.
          // Exactly one of the two is set and the other is nulled, so 4000 goes heavy and 3996
          // stays light.
          if (encoded.size() >= 4000) {
            writer->ParamByName(u"ld").SetNull();
            writer->ParamByName(u"hd").SetAsBlob(encoded);
          } else {
            writer->ParamByName(u"ld").SetAsString(Utf8ToUtf16(encoded));
            writer->ParamByName(u"hd").SetNull();
          }
          writer->ExecSQL();
          ++rowsDone;
          // Reports every 256 rows as a percentage of the first count, for example 512 of 1024
          // rows gives 50. A zero count reports nothing, which also avoids dividing by zero.
          if (rowsDone % 256 == 0 && OnProgress && rowCount > 0)
            OnProgress(u"Transfer && recompression",
                       static_cast<float>(100.0 * static_cast<double>(rowsDone) / static_cast<double>(rowCount)));
          reader->Next();
        }
        reader->Close();
      } catch (...) {
        // Nothing of the batch stays; the batches before it are committed.
        MainDB->Rollback();
        ArchiveDB->Rollback();
        MainDB->StartTransaction(tmNormal);
        ArchiveDB->StartTransaction(tmNormal);
        throw;
      }
      // Each batch is committed, so a later failure keeps the earlier batches converted.
      Commit();
      from = to;
    }
  }
  Commit();

  BeginExecSQLSession(mdbMain, u"Transfer LIGHT_DATA");
  // No statement is run inside this session; its result joins the others like any session's.
  AddSessionResult(result, EndExecSQLSession(5, 80));
  // The old column goes only when no row holds data there any more.
  const int64_t left = OpenSQLReadInteger(mdbMain, u"select count(*) from XLIST_DATA where LIGHT_DATA_BLOB is not null");
  if (left > 0) {
    // A non-empty result makes the apply step fail, and the old column is kept.
    AddSessionResult(result, u"Drop LIGHT_DATA_BLOB: " + IntToStr(left) + u" rows still hold data there");
    return result;
  }
  BeginExecSQLSession(mdbMain, u"Drop LIGHT_DATA_BLOB");
  ExecDeleteField(u"XLIST_DATA", u"LIGHT_DATA_BLOB");
  AddSessionResult(result, EndExecSQLSession(80, 100));
  return result;
}

// Nothing is verified: the apply step already counts the rows left in the old column before
// dropping it.
String TMMXListsBlobs::CheckIfModuleAppliedCorrectly() { return {}; }

// ---- TMMLotsStatusInProgress ----

bool TMMLotsStatusInProgress::StateExists(int state) { return AliasStateExists(u"Tavor", state); }

// State 57 present while the module is undeclared means an unknown earlier state, so the run is
// refused.
String TMMLotsStatusInProgress::CheckIfModuleCanBeApplied() {
  if (DBModuleExists(u"DB_LotsStatusInProgress")) return kAlreadyApplied;
  if (StateExists(57)) return u"In progress status already exists";
  return {};
}

String TMMLotsStatusInProgress::ApplyModule() {
  String result;
  // With no TLotState class row, the insert below fails and the session reports it, leaving the
  // transitions unchanged.
  const String classId = OpenSQLGetString(mdbMain, u"SELECT ID FROM Q_CLASSES WHERE CLASS_NAME='TLotState'");
  BeginExecSQLSession(mdbMain, u"Update attendus states");
  if (!StateExists(57))
    ExecSQL(u"INSERT INTO STATES (ID, NOM, DESCRIPTION, DATA_CLASS, USE_RIGHTS, TRANSITION) VALUES (57, 'En cours', "
            u"'Lot en cours', " +
            classId + u", 23, '17')");
  // The transitions are replaced whole, not appended to, and the new state 57 leads back to 17.
  ExecSQL(u"UPDATE STATES SET TRANSITION='17 57' WHERE ID=16");
  ExecSQL(u"UPDATE STATES SET TRANSITION='19 18 20 57' WHERE ID=17");
  AddSessionResult(result, EndExecSQLSession(0, 100));
  return result;
}

// Collects every failure, one line each ending in CRLF, rather than stopping at the first.
String TMMLotsStatusInProgress::CheckIfModuleAppliedCorrectly() {
  String result;
  if (!StateExists(57)) result += u"STATES creation failed\r\n";
  if (OpenSQLGetString(mdbMain, u"SELECT TRANSITION FROM STATES WHERE ID=16") != u"17 57")
    result += u"STATES update failed\r\n";
  if (OpenSQLGetString(mdbMain, u"SELECT TRANSITION FROM STATES WHERE ID=17") != u"19 18 20 57")
    result += u"STATES update failed\r\n";
  return result;
}

// ---- TMMDocAuthority ----

String TMMDocAuthority::CheckIfModuleCanBeApplied() {
  // Only the AUTHORITY column is looked at; no declared-module entry is checked.
  return FieldExists(mdbMain, u"DOC_VALIDATION", u"AUTHORITY") ? kAlreadyApplied : u"";
}

String TMMDocAuthority::ApplyModule() {
  const String type = DBisOracle() ? u"VARCHAR2(64)" : u"DNOM";
  BeginExecSQLSession(mdbMain, u"Add fields");
  // Each engine adds several columns in its own form: Oracle in parentheses, SQL Server as a comma
  // list, and Firebird with ADD repeated.
  if (DBisOracle()) {
    ExecSQL(u"ALTER TABLE DOC_VALIDATION ADD (AUTHORITY " + type + u", HASH " + type + u")");
    ExecSQL(u"ALTER TABLE DOCUMENTS ADD (APPROVAL_HASH " + type + u", DATA_HASH " + type + u")");
  } else if (DBisMSSQL()) {
    ExecSQL(u"ALTER TABLE DOC_VALIDATION ADD AUTHORITY " + type + u", HASH " + type);
    ExecSQL(u"ALTER TABLE DOCUMENTS ADD APPROVAL_HASH " + type + u", DATA_HASH " + type);
  } else {
    ExecSQL(u"ALTER TABLE DOC_VALIDATION ADD AUTHORITY " + type + u", ADD HASH " + type);
    ExecSQL(u"ALTER TABLE DOCUMENTS ADD APPROVAL_HASH " + type + u", ADD DATA_HASH " + type);
  }
  String result = EndExecSQLSession(0, 10);
  // A failed add returns before the commit, so none of the four columns is kept.
  if (!result.empty()) return result;
  Commit();

  auto query = LockedQuery(mdbMain);
  // One digest serves every row of both loops, and each update writes it right after the call made
  // for that row.
  TSHA3Digest digest;
  BeginExecSQLSession(mdbMain, u"Hash doc_validation");
  // Only signed approvals with the role 'APP' get a hash; the others keep a null one.
  query->Open(u"select id, doc_id, user_id, user_group, role_qual, sign_date, comments, signataire, authority from "
              u"doc_validation where role_qual='APP' and sign_date is not null");
  while (!query->Eof()) {
    RecordSHA3(*query, digest);
    ExecSQL(u"update doc_validation set hash=" + QuotedStr(ApprovalHashText(digest)) +
            u" where id=" + IntToStr(query->FieldByName(u"id").AsInt64()));
    query->Next();
  }
  query->Close();
  result = EndExecSQLSession(10, 50);
  // The documents' hashes are made of the approvals' ones: not without them.
  if (!result.empty()) return result;

  BeginExecSQLSession(mdbMain, u"Hash document");
  // Only documents with ETAT of 4 or more get an approval hash.
  query->Open(u"select id, rud, major, minor from documents where etat>=4");
  while (!query->Eof()) {
    DocumentApprovalHash(*query, digest);
    ExecSQL(u"update documents set approval_hash=" + QuotedStr(ApprovalHashText(digest)) +
            u" where id=" + IntToStr(query->FieldByName(u"id").AsInt64()));
    query->Next();
  }
  query->Close();
  return EndExecSQLSession(50, 100);
}

String TMMDocAuthority::CheckIfModuleAppliedCorrectly() {
  if (!FieldExists(mdbMain, u"DOC_VALIDATION", u"AUTHORITY")) return u"Adding AUTHORITY field failed";
  // Returns the first missing column, checking AUTHORITY before DATA_HASH.
  if (!FieldExists(mdbMain, u"DOCUMENTS", u"DATA_HASH")) return u"Adding DATA_HASH field failed";
  return {};
}

// ---- the list ----

std::vector<TMigrationModuleFactory> SulveyModules() {
  // Each factory builds a new module of type T every time it is called.
  auto make = []<class T>() -> TMigrationModuleFactory { return [] { return std::make_unique<T>(); }; };
  // The run order: these ten modules, in this sequence.
  return {make.operator()<TMMi4Owners>(),       make.operator()<TMMUniqueUnits>(),
          make.operator()<TMMXListsBlobs>(),    make.operator()<TMMLotsStatusInProgress>(),
          make.operator()<TMMDocAccessIndex>(), make.operator()<TMMDataViewsIndexes>(),
          make.operator()<TMMXXLUpdated>(),     make.operator()<TMMDocAuthority>(),
          make.operator()<TMMDataViewsSources>(), make.operator()<TMMSignatureHash>()};
}

TMigrationVariant SulveyMigrationVariant() {
  TMigrationVariant v = SulveyVariant();
  // Everything of SulveyVariant() is kept except the module list, which is replaced.
  v.Modules = SulveyModules();
  return v;
}

}  // namespace olvarn
