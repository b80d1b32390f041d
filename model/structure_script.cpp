// Creation scripts: the SQL text that creates the database a model describes,
// for Firebird, Oracle, SQL Server and PostgreSQL. Names are written exactly
// as the model holds them; every line ends in CR LF.
#include <algorithm>
#include <mutex>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "model/structure_model.h"

namespace olvarn {

namespace {

// Every script line ends in CR LF, including the lines inside comment blocks.
constexpr const char16_t* NL = u"\r\n";

// Holds the lock that guards the GUID source, so replacing it and calling it never overlap.
std::mutex& GUIDSourceLock() {
  static std::mutex m;
  return m;
}
std::function<String()>& GUIDSource() {
  static std::function<String()> source;
  return source;
}

// The lock is held while the replacement source runs. Because std::mutex is not recursive, a
// source that calls SetScriptGUIDSource would deadlock.
String NewScriptGUID() {
  std::lock_guard<std::mutex> guard(GUIDSourceLock());
  return GUIDSource() ? GUIDSource()() : NewGUIDString();
}

// The tag of a _SEQUENCES row: the current date and time, "_", a new GUID.
String SequenceTag() { return DateTimeToStr(Now()) + u"_" + NewScriptGUID(); }

// Compares without case through UpperCase, so "INTEGER64" starts with "int" as well as with
// "integer64".
bool StartsText(StringView text, StringView prefix) {
  return text.size() >= prefix.size() && UpperCase(text.substr(0, prefix.size())) == UpperCase(prefix);
}

// The number between the first "(" and the next ")"; 65535 when there is none.
int64_t TypeLength(StringView type) {
  const size_t open = type.find(u'(');
  if (open == StringView::npos) return 65535;
  const size_t close = type.find(u')', open + 1);
  if (close == StringView::npos) return 65535;
  int64_t n = 0;
  if (!TryStrToInt64(type.substr(open + 1, close - open - 1), n)) return 65535;
  return n;
}

// Every engine outside the supported set goes through here and raises EAssertionFailed.
[[noreturn]] void ScriptUnsupported() { RaiseError(&EAssertionFailed::StaticClass(), u"Assertion failure"); }

// Identifier limit of the engine for the names the script makes up.
size_t NameLimit(TDBEngine db) {
  switch (db) {
    case dbFireBird:
    case dbMSSQLServer:
    case dbPostgreSQL:
      return 31;
    case dbOracle:
      return 30;
    default:
      ScriptUnsupported();
  }
}

// prefix + table + "_" + field, cut to the engine's limit.
String MadeName(TDBEngine db, StringView prefix, StringView table, StringView field, bool* truncated = nullptr) {
  String n = String(prefix) + String(table) + u"_" + String(field);
  const size_t limit = NameLimit(db);
  if (n.size() > limit) {
    n.resize(limit);
    if (truncated) *truncated = true;
  }
  return n;
}

// The sequence statements, the PostgreSQL column default, the triggers and the sample resets all
// build the name here, so they always refer to the same object.
String GeneratorName(TDBEngine db, const TDBTable& t, const TDBField& f) { return MadeName(db, u"GEN_", t.name, f.name); }

// An object with no model falls back to the default domain. Otherwise the lookup's result is
// dereferenced as it comes back; for unknown names, the tests show it returning the default
// domain.
const TDBDomain& DomainOf(const TDBObject& o, StringView domainName) {
  return o.ownerDB ? *o.ownerDB->GetDomainByName(domainName) : DefaultDomain();
}

String CommentBlock(StringView objectName) {
  return u"/* ---------------------" + String(NL) + u"   " + String(objectName) + NL + u"   --------------------- */" +
         NL;
}

// Joins the items with ", " around a width of 76 characters, with CR LF breaks and a three-space
// indent after the lead text.
String Wrapped(const String& lead, const std::vector<String>& items) {
  return JoinWrapped(items, 76, u", ", NL, u"   ", lead, u"");
}

std::vector<String> ToVector(const TXStringList& list) {
  std::vector<String> v;
  for (const auto& item : list) v.push_back(item.FString);
  return v;
}

}  // namespace

// An empty function brings back NewGUIDString. Any other function decides the GUID part of every
// later _SEQUENCES tag.
void SetScriptGUIDSource(std::function<String()> source) {
  std::lock_guard<std::mutex> guard(GUIDSourceLock());
  GUIDSource() = std::move(source);
}

// The model's own password comes first, then the FDB DefaultPassword setting, then a visible
// placeholder.
String ScriptDatabasePassword(const TDBGen& model) {
  if (!model.userPassword.empty()) return model.userPassword;
  String configured = ReadSettingsString(u"FDB", u"DefaultPassword", String());
  return configured.empty() ? String(u"<password>") : configured;
}

// The array is indexed by the engine value, so its order must follow the enum up to dbPostgreSQL.
// Values above that are named Generic.
String DBEngineScriptName(TDBEngine db) {
  static const char16_t* const names[] = {u"FireBird", u"MS Access",    u"Generic",   u"Oracle",
                                          u"MS SQLServer", u"SQLite", u"PostgreSQL"};
  return db <= dbPostgreSQL ? String(names[db]) : String(u"Generic");
}

// ---- domains and fields ----

String TDBDomain::GenBody(TDBEngine db, bool) const {
  const String& t = DataType;
  switch (db) {
    case dbFireBird:
      if (StartsText(t, u"date")) return u"TIMESTAMP";
      if (StartsText(t, u"integer64")) return u"BIGINT";
      return t;
    case dbOracle:
      if (StartsText(t, u"varchar")) {
        const int64_t n = TypeLength(t);
        return n <= 4000 ? Format(u"VARCHAR2(%d CHAR)", {Variant(n)}) : String(u"BLOB");
      }
      if (StartsText(t, u"char")) return Format(u"CHAR(%d CHAR)", {Variant(TypeLength(t))});
      if (StartsText(t, u"integer64")) return u"INTEGER";
      return t;
    case dbMSSQLServer: {
      String r = t;
      if (StartsText(r, u"integer64")) r = u"BIGINT";
      if (StartsText(r, u"int")) r = u"INT";
      if (StartsText(r, u"double")) r = u"FLOAT";
      if (StartsText(r, u"blob")) r = u"IMAGE";
      if (StartsText(r, u"date")) r = u"DATETIME";
      if (StartsText(r, u"varchar")) {
        const int64_t n = TypeLength(r);
        r = n <= 4000 ? Format(u"NVARCHAR(%d)", {Variant(n)}) : String(u"IMAGE");
      } else if (StartsText(r, u"char")) {
        r = Format(u"NCHAR(%d)", {Variant(TypeLength(r))});
      }
      return r;
    }
    case dbPostgreSQL:
      if (StartsText(t, u"date")) return u"TIMESTAMP";
      if (StartsText(t, u"integer64")) return u"BIGINT";
      if (StartsText(t, u"blob")) return u"BYTEA";
      return t;
    default:
      return t;
  }
}

// Oracle and the other engines get no domain statement; Oracle fields carry the mapped type inline
// instead. Trim removes the trailing space left when constraints is empty.
String TDBDomain::GenDeclaration(TDBEngine db) const {
  const char16_t* format;
  switch (db) {
    case dbFireBird:
    case dbPostgreSQL:
      format = u"CREATE DOMAIN %s AS %s %s";
      break;
    case dbMSSQLServer:
      format = u"CREATE TYPE %s FROM %s %s";
      break;
    default:
      return {};
  }
  // For example, domain D with type INTEGER and no constraints gives "CREATE DOMAIN D AS INTEGER;"
  // on Firebird.
  return Trim(Format(format, {Variant(name), Variant(GenBody(db, false)), Variant(constraints)})) + u";" + NL;
}

// The flags always appear in the order NOT NULL, UNIQUE, PRIMARY KEY. For example, field ID in
// domain D, not null and primary key, gives "ID D NOT NULL PRIMARY KEY". Oracle puts the mapped
// type where the others put the domain name. SQLite gives empty text, and unknown engines raise.
String TDBField::GenDeclaration(TDBEngine db) const {
  switch (db) {
    case dbMSAccess:
      if (CtAutoInc) return name + u" AUTOINC";
      return name + u" " + DomainOf(*this, domain).GenBody(db, false);
    case dbSQLite:
      return {};
    case dbFireBird:
    case dbMSSQLServer:
    case dbPostgreSQL:
    case dbOracle: {
      const String type = db == dbOracle ? DomainOf(*this, domain).GenBody(db, false) : domain;
      String c;
      if (CtNotNull) c += u"NOT NULL ";
      if (CtUnique) c += u"UNIQUE ";
      if (CtPrimaryKey) c += u"PRIMARY KEY ";
      return Trim(Format(u"%s %s %s", {Variant(name), Variant(type), Variant(Trim(c))}));
    }
    default:
      ScriptUnsupported();
  }
}

// ---- tables ----

String TDBTable::GenCreateTable(TDBEngine db, const String& prefix, bool withAutoinc) const {
  if (temporary && db == dbMSSQLServer) return {};
  String r = temporary ? u"CREATE GLOBAL TEMPORARY TABLE " : u"CREATE TABLE ";
  r += prefix + name + u" (" + NL;
  for (size_t i = 0; i < Fields.size(); ++i) {
    const TDBField& f = *Fields[i];
    r += u"   " + f.GenDeclaration(db);
    if (withAutoinc && f.CtAutoInc) {
      if (db == dbMSSQLServer) r += u" IDENTITY(1, 1)";
      // This default refers to the sequence that GenBodyScript has GenAutoInc emit before the
      // CREATE TABLE.
      if (db == dbPostgreSQL) r += u" DEFAULT nextval('" + GeneratorName(db, *this, f) + u"')";
    }
    if (i + 1 < Fields.size()) r += u",";
    r += NL;
  }
  r += u"   )";
  if (db == dbOracle && !temporary) r += u" ROWDEPENDENCIES";
  return r;
}

// The first pass creates a sequence for every field that is auto-increment or primary key; the two
// arguments only decide whether anything is emitted at all. The second pass, taken only when
// autoinc is set, adds an insert trigger for each auto-increment field. Temporary tables get
// neither.
String TDBTable::GenAutoInc(TDBEngine db, bool autoinc, bool primaryKey) const {
  if (temporary || (!autoinc && !primaryKey)) return {};
  String r = NL;
  for (const auto& fp : Fields) {
    const TDBField& f = *fp;
    if (!f.CtAutoInc && !f.CtPrimaryKey) continue;
    const String gen = GeneratorName(db, *this, f);
    switch (db) {
      case dbFireBird:
        r += u"CREATE GENERATOR " + gen + u";" + NL;
        break;
      case dbOracle:
        r += u"CREATE SEQUENCE " + gen + u" NOCACHE ORDER;" + NL;
        break;
      case dbPostgreSQL:
        r += u"CREATE SEQUENCE " + gen + u";" + NL;
        break;
      case dbMSSQLServer:
        // SQL Server has no sequence object here. A key field that is not auto-increment gets a
        // _SEQUENCES row with counter 0, and auto-increment fields rely on IDENTITY instead.
        if (!f.CtAutoInc)
          r += Format(u"INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES ('%s', %s, '%s');",
                      {Variant(gen), Variant(String(u"0")), Variant(SequenceTag())}) +
               NL;
        break;
      default:
        ScriptUnsupported();
    }
  }
  // Without autoinc, only the sequences are returned and no triggers are added.
  if (!autoinc) return r;
  for (const auto& fp : Fields) {
    const TDBField& f = *fp;
    if (!f.CtAutoInc) continue;
    const String gen = GeneratorName(db, *this, f);
    const String trigger = MadeName(db, u"ADD_", name, f.name);
    switch (db) {
      case dbFireBird:
        // The SET TERM lines let the trigger body contain ";". The trigger fills the field from
        // GEN_ID with a step of 1.
        r += String(NL) + u"SET TERM !! ;" + NL + NL + u"CREATE TRIGGER " + trigger + u" FOR " + name + NL +
             u"ACTIVE BEFORE INSERT POSITION 0" + NL + u"AS BEGIN" + NL + u"   NEW." + f.name + u" = GEN_ID(" + gen +
             u", 1);" + NL + u"END !!" + NL + NL + u"SET TERM ; !!" + NL;
        break;
      case dbOracle:
        // The Oracle trigger takes nextval from the sequence through DUAL into the new row.
        r += String(NL) + u"SET TERM !! ;" + NL + NL + u"CREATE TRIGGER " + trigger + u" BEFORE INSERT" + NL + u"ON " +
             name + u" FOR EACH ROW" + NL + u"BEGIN" + NL + u"   select " + gen + u".nextval into :new." + f.name +
             u" from DUAL;" + NL + u"END; !!" + NL + NL + u"SET TERM ; !!" + NL;
        break;
      case dbMSSQLServer:
      // SQL Server uses the IDENTITY column and PostgreSQL the nextval default, so neither needs a
      // trigger.
      case dbPostgreSQL:
        break;
      default:
        ScriptUnsupported();
    }
  }
  return r;
}

// Each entry is named FK_ + table + _ + field, and its object is the field. An empty filter takes
// every foreign key, and a non-empty one compares the domain without case.
std::unique_ptr<TXStringList> TDBTable::CreateFKNamesList(TDBEngine db, const String& domainFilter,
                                                          bool& truncated) const {
  auto list = CreateXStringList();
  for (const auto& f : Fields) {
    if (f->CtForeignKey.empty()) continue;
    if (!domainFilter.empty() && UpperCase(f->domain) != UpperCase(domainFilter)) continue;
    list->AddObject(MadeName(db, u"FK_", name, f->name, &truncated), f.get());
  }
  return list;
}

// Firebird and PostgreSQL put all constraints into one ALTER TABLE, separating entries with commas
// and ending with ";". Oracle and SQL Server emit one ALTER TABLE per constraint. With two foreign
// keys on ORDERS, Firebird gives one statement with two ADD CONSTRAINT lines, and SQL Server gives
// two statements.
String TDBTable::GenConstraintActivationCode(TDBEngine db, const String& domainFilter) const {
  bool truncated = false;
  auto names = CreateFKNamesList(db, domainFilter, truncated);
  if (names->Count() == 0) return {};
  std::vector<String> entries;
  for (int i = 0; i < names->Count(); ++i) {
    const auto* f = static_cast<const TDBField*>(names->GetObject(i));
    entries.push_back(Format(u"   ADD CONSTRAINT %s FOREIGN KEY(%s) REFERENCES %s%s",
                             {Variant(names->Get(i)), Variant(f->name), Variant(f->CtForeignKey),
                              Variant(String(db == dbPostgreSQL ? u" DEFERRABLE" : u""))}));
  }
  String r;
  switch (db) {
    case dbFireBird:
    case dbPostgreSQL:
      r = String(NL) + u"ALTER TABLE " + name + NL;
      for (size_t i = 0; i < entries.size(); ++i) r += entries[i] + (i + 1 < entries.size() ? u"," : u";") + NL;
      return r;
    case dbOracle:
      // Oracle gets the warning only when at least one constraint name was cut to the limit.
      if (truncated)
        r = String(NL) + u"/* WARNING : identifier truncated to 30 length due to Oracle8 limitations */" + NL;
      [[fallthrough]];
    case dbMSSQLServer:
      for (const String& e : entries) r += String(NL) + u"ALTER TABLE " + name + NL + e + u";" + NL;
      return r;
    default:
      ScriptUnsupported();
  }
}

// Only a single-field index or a unique field counts, compared without case. A multi-field index
// that starts with the field does not count.
bool TDBTable::ExistsIndexOnField(StringView fieldName) const {
  for (const auto& i : Indexes)
    if (i->Fields.Count() == 1 && UpperCase(i->Fields[0]) == UpperCase(fieldName)) return true;
  for (const auto& f : Fields)
    if (f->CtUnique && UpperCase(f->name) == UpperCase(fieldName)) return true;
  return false;
}

// Foreign-key indexes are made only for Oracle, SQL Server and PostgreSQL. The IFK_ name is cut at
// 30 characters on all three, and fields that already have a matching index are skipped.
void TDBTable::CollectFKIndexes(TDBEngine db, TXStringList& list, bool& truncated) const {
  if (db != dbOracle && db != dbMSSQLServer && db != dbPostgreSQL) return;
  for (const auto& f : Fields) {
    if (f->CtForeignKey.empty()) continue;
    String n = u"IFK_" + name + u"_" + f->name;
    if (n.size() > 30) {
      n.resize(30);
      truncated = true;
    }
    if (!ExistsIndexOnField(f->name)) list.Add(u"CREATE INDEX " + n + u" ON " + name + u"(" + f->name + u");");
  }
}

// Always includes the auto-increment statements.
String TDBTable::GenBody(TDBEngine db, bool prompt) const { return GenBodyScript(db, true, prompt); }

// Engines other than the four return empty text. Sequences and triggers for engines other than
// PostgreSQL come after the table, which the triggers name. Indexes, constraints and foreign-key
// indexes are written only when the table was actually created.
String TDBTable::GenBodyScript(TDBEngine db, bool withAutoinc, bool) const {
  if (db != dbFireBird && db != dbOracle && db != dbMSSQLServer && db != dbPostgreSQL) return {};
  String r = String(NL) + u"/* --------------------------------------" + NL + u"   TABLE " + name + NL +
             u"   -------------------------------------- */" + NL + NL;
  // PostgreSQL sequences must come before the table, because the column defaults call nextval on
  // them. With primaryKey false, only the sequence pass runs, since the PostgreSQL triggers are
  // empty.
  if (db == dbPostgreSQL && withAutoinc) r += GenAutoInc(db, true, false);
  const String create = GenCreateTable(db, u"", withAutoinc);
  // A SQL Server temporary table has no CREATE here, so nothing may refer to it.
  const bool created = !create.empty();
  r += created ? create + u";" + NL : String(NL);
  if (created) r += GenConstraintActivationCode(db, u"");
  // Passing anyKey lets a table with primary keys but no auto-increment field still get its
  // generators or _SEQUENCES rows.
  if (db != dbPostgreSQL && withAutoinc) {
    bool anyKey = false;
    for (const auto& f : Fields) anyKey = anyKey || f->CtPrimaryKey;
    r += GenAutoInc(db, true, anyKey);
  }
  if (created)
    for (const auto& i : Indexes) r += NL + i->GenBody(db, false);
  for (const auto& v : Views) r += NL + v->GenBody(db, false);
  for (const auto& p : Procs) r += NL + p->GenBody(db, false);
  TXStringList fkIndexes;
  bool truncated = false;
  if (created) CollectFKIndexes(db, fkIndexes, truncated);
  r += NL;
  for (const auto& line : fkIndexes) r += line.FString + NL;
  return r;
}

// ---- indexes, views, procedures ----

String TDBIndex::GenBody(TDBEngine db, bool) const { return GenIndexActivationCode(db, u""); }

String TDBIndex::GenIndexActivationCode(TDBEngine db, const String&) const {
  // An index without a table writes an empty table name.
  const String tableName = table ? table->name : String();
  const bool hasFields = Fields.Count() > 0;
  String r;
  if (db == dbMSSQLServer && caseInsensitive && hasFields)
    r += Format(u"ALTER TABLE %s ADD  UPPER_CI_AI_%s  AS UPPER(%s);",
                {Variant(tableName), Variant(Fields[0]), Variant(Fields[0])}) +
         NL;
  r += unique ? u"CREATE UNIQUE " : u"CREATE ";
  bool warnDescending = false, warnFirebird2 = false, warnEngine = false, warnOneField = false;
  if (db == dbFireBird) r += ascending ? u"ASCENDING " : u"DESCENDING ";
  else if (db != dbMSSQLServer && !ascending) warnDescending = true;
  r += Format(u"INDEX %s", {Variant(name)}) + NL + Format(u"   ON %s ", {Variant(tableName)});
  if (caseInsensitive) {
    if (hasFields) {
      switch (db) {
        case dbFireBird:
          r += Format(u" COMPUTED BY (UPPER(%s COLLATE UNICODE_CI_AI));", {Variant(Fields[0])}) + NL;
          warnFirebird2 = true;
          break;
        case dbOracle:
        case dbPostgreSQL:
          r += Format(u" (UPPER(%s));", {Variant(Fields[0])}) + NL;
          break;
        case dbMSSQLServer:
          r += Format(u"(UPPER_CI_AI_%s);", {Variant(Fields[0])}) + NL;
          break;
        default:
          warnEngine = true;
          warnOneField = Fields.Count() > 1;
      }
    }
  } else {
    r += u"(" + JoinWrapped(ToVector(Fields), INT32_MAX, u", ", u"", u"", u"", u"") + u");" + NL;
  }
  // Each warning is placed before the text built so far, so the one-field warning ends up on top
  // and the descending warning just above the statement.
  if (warnDescending) r = u"/* WARNING : descending index requested but not supported by database */" + String(NL) + r;
  if (warnFirebird2) r = u"/* WARNING : this index works for Firebird for versions up to 2.0 */" + String(NL) + r;
  if (warnEngine)
    r = u"/* WARNING : this index works only for Firebird versions up to 2.0 and Oracle */" + String(NL) + r;
  if (warnOneField) r = u"/* WARNING : this index works for one field */" + String(NL) + r;
  return r;
}

// Only Firebird, Oracle and PostgreSQL get views, and the stored body follows the header as it is.
String TDBView::GenBody(TDBEngine db, bool) const {
  if (db != dbFireBird && db != dbOracle && db != dbPostgreSQL) return {};
  return CommentBlock(name) + Format(u"CREATE VIEW %s ( %s )", {Variant(name), Variant(parameters)}) + NL + body + NL;
}

// The body is written as stored. The default body ends in "END !!", which matches the "!!"
// terminator that SET TERM sets for the engines wrapped here. SQL Server gets no SET TERM, and
// other engines get nothing.
String TDBProc::GenBody(TDBEngine db, bool) const {
  const String create = Format(u"CREATE PROCEDURE %s ( %s )", {Variant(name), Variant(parameters)});
  switch (db) {
    case dbFireBird:
    case dbGeneric:
    case dbOracle:
    case dbPostgreSQL:
      return CommentBlock(name) + NL + u"SET TERM !! ;" + NL + NL + create + NL + body + NL + NL + u"SET TERM ; !!" +
             NL;
    case dbMSSQLServer:
      return CommentBlock(name) + NL + create + NL + body + NL;
    default:
      return {};
  }
}

// ---- groups ----

String TDBGroup::GenDeclaration(TDBEngine) const {
  return u"/* ---------" + String(NL) + u"      Group : " + name + NL + u"   --------- */" + NL;
}
String TDBGroup::GenBody(TDBEngine db, bool) const { return GenDeclaration(db); }

// ---- samples ----

String TDBSample::InsertSequence(const String& sequenceName, int64_t id) const {
  return Format(u"DELETE FROM _SEQUENCES where SEQUENCE_NAME='%s';", {Variant(sequenceName)}) + NL +
         Format(u"INSERT INTO _SEQUENCES (SEQUENCE_NAME, COUNTER, TAG) VALUES ('%s', %s, '%s');",
                {Variant(sequenceName), Variant(IntToStr(id)), Variant(SequenceTag())}) +
         NL;
}

// Rows 1 to n-1 of the columns' value lists (entry 0 is not data). After the
// rows, the generator of an integer64 key field (the one its table's script
// creates) restarts after the largest key written.
String TDBSample::GenBody(TDBEngine db, bool) const {
  const TXStringList* first = Values(0);
  if (!table || Fields.Count() == 0 || !first || first->Count() < 2) return {};
  const int rows = first->Count();
  String r;
  const TDBField* keyField = nullptr;
  int64_t maxKey = 0;
  for (int row = 1; row < rows; ++row) {
    r += u"INSERT INTO " + table->name + u" (" + JoinWrapped(ToVector(Fields), INT32_MAX, u", ", u"", u"", u"", u"") +
         u")" + NL + u"  VALUES (";
    for (int c = 0; c < Fields.Count(); ++c) {
      const TDBField* field = nullptr;
      for (const auto& f : table->Fields)
        if (UpperCase(f->name) == UpperCase(Fields[c])) {
          field = f.get();
          break;
        }
      if (!field) {
        ErrorDlg(u"Sample with unknown field in table " + table->name);
        return r;
      }
      const TXStringList* values = Values(c);
      if (!values) RaiseError(&EStringListError::StaticClass(), Format(u"List index out of bounds (%d)", {Variant(row)}));
      String value = values->Get(row);
      const TDBDomain& d = DomainOf(*this, field->domain);
      // Only an exact "integer64" type, compared without case, on a key field that is not
      // auto-increment is tracked.
      if (field->CtPrimaryKey && !field->CtAutoInc && LowerCase(d.DataType) == u"integer64") {
        const int64_t key = StrToInt64(value);
        // The first key sets maxKey even when it is negative. Keys 3, 7 and 5 leave maxKey at 7.
        if (!keyField || key > maxKey) maxKey = key;
        keyField = field;
      }
      // A mapped type containing CHAR, DATE or TIME is quoted. For example, VARCHAR(50) on SQL
      // Server becomes NVARCHAR(50) and its value is quoted. A non-quoted empty value is written
      // as 0.
      const String type = UpperCase(d.GenBody(db, false));
      const bool quoted = type.find(u"CHAR") != String::npos || type.find(u"DATE") != String::npos ||
                          type.find(u"TIME") != String::npos;
      if (quoted) value = QuotedStr(value);
      else if (value.empty()) value.assign(1, u'0');
      if (c > 0) r += u", ";
      r += value;
    }
    r += String(u");") + NL;
  }
  if (keyField) {
    // With a largest key of 7, k is 8. Firebird sets the generator to 8, and Oracle recreates the
    // sequence starting at 8.
    const int64_t k = maxKey + 1;
    switch (db) {
      case dbFireBird:
        r += Format(u"SET GENERATOR %s TO %d;", {Variant(GeneratorName(db, *table, *keyField)), Variant(k)}) + NL;
        break;
      case dbOracle: {
        const String gen = GeneratorName(db, *table, *keyField);
        r += Format(u"DROP SEQUENCE %s;", {Variant(gen)}) + NL +
             Format(u"CREATE SEQUENCE %s START WITH %d ORDER;", {Variant(gen), Variant(k)}) + NL;
        break;
      }
      case dbMSSQLServer:
        // The _SEQUENCES row stores k - 1, the largest key written (7 in the example above).
        r += NL + InsertSequence(GeneratorName(db, *table, *keyField), k - 1);
        break;
      case dbPostgreSQL:
        r += Format(u"ALTER SEQUENCE %s RESTART %d;", {Variant(GeneratorName(db, *table, *keyField)), Variant(k)}) + NL;
        break;
      default:
        break;
    }
  }
  return r;
}

// ---- the whole script ----

String TDBGen::GenGrants(TDBEngine) const {
  std::vector<String> tables;
  for (const auto& t : Tables) tables.push_back(t->name);
  String r = u"CREATE ROLE TAVOR_RW_ROLE" + String(NL) + u"CREATE ROLE TAVOR_RO_ROLE" + NL + NL;
  r += Wrapped(u"GRANT ALL ON ", tables) + NL + u"   TO TAVOR_RW_ROLE;" + NL;
  r += Wrapped(u"GRANT TAVOR_RW_ROLE TO ", ToVector(ReadWriteUsers)) + u";" + NL;
  r += Wrapped(u"GRANT SELECT ON ", tables) + NL + u"   TO TAVOR_RO_ROLE;" + NL;
  r += Wrapped(u"GRANT TAVOR_RO_ROLE TO ", ToVector(ReadOnlyUsers)) + u";" + NL;
  return r;
}

// A true result from CheckDB leads to the error branch, and then the returned text is the message
// rather than a script. Tables are written in the order CheckDB returns, not the model's order,
// and the samples follow that same order.
String TDBGen::GenBody(TDBEngine db, bool prompt) const {
  std::vector<TDBTable*> order;
  // The check may drop unknown field names from indexes: the one change a script makes.
  if (const_cast<TDBGen*>(this)->CheckDB(&order)) {
    ErrorDlg(u"G\u00E9n\u00E9ration non effectu\u00E9e." + String(NL) + u"Corrigez les erreurs.");
    return u"Unknown DB Engine";
  }
  String r = u"/* ------------------------------------------------------" + String(NL) + NL + u"   DataBase : " + name +
             NL + NL + u"   History : " + FormatDateTime(u"dd/mm/yy", Now()) + u" - DBG - Created by RAVer ( " +
             DBEngineScriptName(db) + u" )" + NL + NL + u"   ------------------------------------------------------ */" +
             NL + NL;
  // Without domains, neither the title nor the blank line is written.
  auto domains = [&](const char16_t* title) {
    if (Domains.empty()) return;
    r += String(title) + NL + NL;
    for (const auto& d : Domains) r += d->GenDeclaration(db);
    r += NL;
  };
  // SQL Server passes false and gets no blank line after each object.
  auto objects = [&](bool newLine) {
    const String after = newLine ? String(NL) : String();
    for (TDBTable* t : order) r += t->GenBody(db, false) + after;
    for (const auto& v : Views) r += v->GenBody(db, false) + after;
    for (const auto& p : Procs) r += p->GenBody(db, false) + after;
  };
  switch (db) {
    case dbFireBird:
      r += u"SET SQL DIALECT 3;" + String(NL) + u"CREATE DATABASE '" + name + u".fdb'" + NL + u"   USER '" + userName +
           u"' PASSWORD '" + ScriptDatabasePassword(*this) + u"'" + NL + u"   PAGE_SIZE " + pageSize +
           u"   DEFAULT CHARACTER SET UTF8";
      // The LENGTH clause is added only when fileLength holds something other than spaces.
      if (Trim(fileLength).empty()) r += u";" + String(NL) + NL;
      else r += u"  LENGTH = " + fileLength + u";" + NL + NL;
      domains(u"/* --------------- DOMAINS --------------- */");
      objects(true);
      break;
    case dbPostgreSQL:
      domains(u"/* --------------- DOMAINS --------------- */");
      objects(true);
      break;
    case dbOracle:
      // Oracle writes no domain statements. Its fields inline the mapped type instead, which is
      // what this warning tells the reader.
      if (!Domains.empty())
        r += u"/* --------------- DOMAINS --------------- */" + String(NL) + NL +
             u"/* WARNING : Domains/Types are not supported by database, */" + NL +
             u"/*           reverting to per-field declarations mode     */" + NL + NL;
      objects(true);
      break;
    case dbMSSQLServer:
      // The SQL Server database statements stay commented out. _SEQUENCES is created before the
      // tables because GenAutoInc and the samples insert rows into it.
      r += u"/* CREATE DATABASE \"" + name + u"\" */" + NL + u"/* ALTER DATABASE " + name +
           u" SET READ_COMMITTED_SNAPSHOT ON;  */" + NL + u"/* ALTER DATABASE " + name +
           u" COLLATE Latin1_General_CS_AS;  */" + NL + NL;
      domains(u"/* --------------- TYPES --------------- */");
      r += u"/* --------------------------------------" + String(NL) + u"   TABLE _SEQUENCES" + NL +
           u"   -------------------------------------- */" + NL + u"CREATE TABLE _SEQUENCES ( " + NL +
           u"   SEQUENCE_NAME NVARCHAR(64), " + NL + u"   COUNTER BIGINT, " + NL + u"   TAG NVARCHAR(100)" + NL +
           u"   );" + NL + NL;
      objects(false);
      break;
    // Any other engine gets only the header, the commented grants and the samples.
    default:
      break;
  }
  r += u"/* --------------- GRANTS --------------- */" + String(NL) + NL + u"/*" + NL + GenGrants(db) + NL + u"*/" +
       NL + NL;
  bool samplesTitle = false;
  for (TDBTable* t : order) {
    if (!t->Samples) continue;
    if (!samplesTitle) {
      r += u"/* --------------- SAMPLES --------------- */" + String(NL) + NL;
      samplesTitle = true;
    }
    // A SQL Server table whose AutoIncPk holds needs IDENTITY_INSERT turned on to accept the
    // explicit key values in the samples, and it is turned off again after them.
    const bool identity = db == dbMSSQLServer && t->AutoIncPk();
    if (identity) r += u"SET IDENTITY_INSERT " + t->name + u" ON;" + NL;
    r += t->Samples->GenBody(db, false);
    if (identity) r += u"SET IDENTITY_INSERT " + t->name + u" OFF;" + NL;
    r += NL;
  }
  // The success box appears only when prompt is set, and only after a script was actually built.
  if (prompt) InformationDlg(u"DataBase Definition File Generated Successfully.");
  return r;
}

}  // namespace olvarn
