// The structure model of a database: domains (named column types), tables
// with their fields, indexes, table-level views and procedures, sample rows
// and rights, database-level views and procedures, named groups of objects
// and the database's users. TDBGen is the model; it owns every object of it.
//
// The forms (binary "DBD", XML, JSON) are in structure_forms.cpp, the check
// in structure_check.cpp, the creation scripts in structure_script.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/db_engine.h"
#include "core/persistent.h"
#include "core/types.h"
#include "core/x_string_list.h"

namespace olvarn {

class TVirtualWriter;
class TVirtualReader;
class THierarchicalWriter;
class TXMLDOMElement;
class TJSONWriter;
class TDBGen;
class TDBTable;

// An owning list of model objects, in model order.
template <class T>
using TDBObjectList = std::vector<std::unique_ptr<T>>;

class TDBObject : public TClipBoardAble {
  OLVARN_CLASS(TDBObject)
 public:
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;

  // The model the object belongs to; null for a model and the default domain.
  TDBGen* ownerDB = nullptr;
  String name;
  String description;

  // Binary form: NOM and Description, then the class's own values.
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  // JSON form: the members of the object its caller has opened.
  virtual void WriteToJSON(TJSONWriter& writer) const;
  // XML form: the Name attribute and the Description child, then the class's own.
  virtual void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const;
  virtual void XMLRead(TXMLDOMElement* element);
  virtual String GenDeclaration(TDBEngine db) const;
  virtual String GenBody(TDBEngine db, bool prompt) const;
};

class TDBDomain : public TDBObject {
  OLVARN_CLASS(TDBDomain)
 public:
  TDBDomain();
  explicit TDBDomain(TDBGen* owner) : TDBDomain() { ownerDB = owner; }
  String DataType;
  String constraints;
  const String& DataTypeAsString() const { return DataType; }
  void SetDataTypeAsString(const String& value) { DataType = value; }

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;
  // The domain statement / the domain's type for the engine.
  String GenDeclaration(TDBEngine db) const override;
  String GenBody(TDBEngine db, bool prompt) const override;
};

// The process-wide domain that lookups give for a name no domain bears.
const TDBDomain& DefaultDomain();

class TDBField : public TDBObject {
  OLVARN_CLASS(TDBField)
 public:
  TDBField();
  explicit TDBField(TDBGen* owner) : TDBField() { ownerDB = owner; }
  String domain;
  bool CtUnique = false;
  bool CtNotNull = false;
  bool CtPrimaryKey = false;
  bool CtAutoInc = false;
  // The referenced table; empty: no foreign key.
  String CtForeignKey;

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;
  // The column declaration.
  String GenDeclaration(TDBEngine db) const override;
};

// Procedures and views share their fields and forms.
class TDBCode : public TDBObject {
  OLVARN_CLASS(TDBCode)
 public:
  TDBCode() = default;
  String parameters;
  String body;
  TXStringList rights;

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;
};

class TDBProc : public TDBCode {
  OLVARN_CLASS(TDBProc)
 public:
  TDBProc();
  explicit TDBProc(TDBGen* owner) : TDBProc() { ownerDB = owner; }
  String GenBody(TDBEngine db, bool prompt) const override;
};

class TDBView : public TDBCode {
  OLVARN_CLASS(TDBView)
 public:
  TDBView();
  explicit TDBView(TDBGen* owner) : TDBView() { ownerDB = owner; }
  String GenBody(TDBEngine db, bool prompt) const override;
};

class TDBIndex : public TDBObject {
  OLVARN_CLASS(TDBIndex)
 public:
  TDBIndex();
  explicit TDBIndex(TDBGen* owner) : TDBIndex() { ownerDB = owner; }
  TDBIndex(TDBTable* indexed, TDBGen* owner) : TDBIndex(owner) { table = indexed; }
  TDBTable* table = nullptr;  // not owned
  TXStringList Fields;
  bool caseInsensitive = false;
  bool ascending = true;
  bool unique = true;

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;
  String GenBody(TDBEngine db, bool prompt) const override;
  // The index statement; a non-empty domain filter is not used by indexes.
  String GenIndexActivationCode(TDBEngine db, const String& domainFilter) const;
};

// Sample rows: Fields names the columns; each column's value list (entry 0 is
// not data) is the object attached to the column's entry, owned here.
class TDBSample : public TDBObject {
  OLVARN_CLASS(TDBSample)
 public:
  TDBSample();
  explicit TDBSample(TDBGen* owner) : TDBSample() { ownerDB = owner; }
  TDBSample(TDBTable* sampled, TDBGen* owner) : TDBSample(owner) { table = sampled; }
  ~TDBSample() override;
  TDBTable* table = nullptr;  // not owned
  TXStringList Fields;

  // The value list of column i (null when it has none).
  TXStringList* Values(int column) const;
  // Appends a column with a new value list and returns the list.
  TXStringList& AddColumn(const String& columnName);
  // Frees the value lists and empties Fields.
  void ClearColumns();

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;
  // The sample rows as INSERT statements.
  String GenBody(TDBEngine db, bool prompt) const override;
  // The _SEQUENCES rows that set a sequence to id (SQL Server).
  String InsertSequence(const String& sequenceName, int64_t id) const;
};

class TDBTable : public TDBObject {
  OLVARN_CLASS(TDBTable)
 public:
  TDBTable();
  explicit TDBTable(TDBGen* owner) : TDBTable() { ownerDB = owner; }
  TDBObjectList<TDBField> Fields;
  TDBObjectList<TDBProc> Procs;
  TDBObjectList<TDBView> Views;
  TDBObjectList<TDBIndex> Indexes;
  std::unique_ptr<TDBSample> Samples;
  String overview;
  bool persist = true;
  bool temporary = false;
  TXStringList rights;

  // The first field whose name equals the given one exactly, or null.
  TDBField* GetFieldByName(StringView fieldName) const;
  // True when any field is auto-increment.
  bool AutoIncPk() const;

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;

  // Scripts.
  String GenBody(TDBEngine db, bool prompt) const override;
  String GenBodyScript(TDBEngine db, bool withAutoinc, bool prompt) const;
  String GenCreateTable(TDBEngine db, const String& prefix, bool withAutoinc) const;
  String GenAutoInc(TDBEngine db, bool autoinc, bool primaryKey) const;
  String GenConstraintActivationCode(TDBEngine db, const String& domainFilter) const;
  // Foreign-key names, each with its field as attached object; the caller owns the list.
  std::unique_ptr<TXStringList> CreateFKNamesList(TDBEngine db, const String& domainFilter, bool& truncated) const;
  void CollectFKIndexes(TDBEngine db, TXStringList& list, bool& truncated) const;
  bool ExistsIndexOnField(StringView fieldName) const;
};

class TDBGroup : public TDBObject {
  OLVARN_CLASS(TDBGroup)
 public:
  TDBGroup();
  explicit TDBGroup(TDBGen* owner) : TDBGroup() { ownerDB = owner; }
  // Members owned by the model.
  std::vector<TDBTable*> Tables;
  std::vector<TDBView*> Views;
  std::vector<TDBProc*> Procs;

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;
  String GenDeclaration(TDBEngine db) const override;
  String GenBody(TDBEngine db, bool prompt) const override;
};

class TDBGen : public TDBObject {
  OLVARN_CLASS(TDBGen)
 public:
  TDBGen();
  ~TDBGen() override;

  TDBObjectList<TDBGroup> Groups;
  TDBObjectList<TDBProc> Procs;
  TDBObjectList<TDBDomain> Domains;
  TDBObjectList<TDBTable> Tables;
  TDBObjectList<TDBView> Views;
  // Removing a user from Users removes it from the two role lists.
  TXStringList Users;
  TXStringList ReadWriteUsers;
  TXStringList ReadOnlyUsers;
  String userName;
  // Empty in a new model: no password is built in (see GenBody).
  String userPassword;
  String pageSize;
  String fileLength;
  String principles;

  // The first domain named exactly so, else the default domain; never null.
  const TDBDomain* GetDomainByName(StringView domainName) const;
  // The first table of that name ignoring ASCII case, or null.
  TDBTable* GetTableByName(StringView tableName) const;
  // Table names in model order, each with its table attached; the caller owns the list.
  std::unique_ptr<TXStringList> CreateTablesNames() const;
  void OnUsersChanged(TObject* sender);

  // Binary form ("DBDv1.0" to "DBDv1.3" read, "DBDv1.3" written).
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToJSON(TJSONWriter& writer) const override;
  // The JSON form: one object.
  RawByteString SaveToJSON() const;
  void HierarchicalWrite(THierarchicalWriter& writer, bool undocumented) const override;
  void XMLRead(TXMLDOMElement* element) override;

  // XML when the bytes start with "<" (after an optional UTF-8 byte-order
  // mark), else the binary form.
  void LoadFromString(const RawByteString& bytes) override;
  // The XML form, UTF-8 with a declaration, indented.
  RawByteString SaveToString() const override;
  void SaveToFile(const String& fileName) override;
  void LoadFromFile(const String& fileName) override;

  // The structure check: true when an error was found (structure_check.cpp).
  // tableOrder, when given, receives the tables in creation order.
  bool CheckDB(std::vector<TDBTable*>* tableOrder);

  // The whole creation script (structure_script.cpp).
  String GenBody(TDBEngine db, bool prompt) const override;
  String GenGrants(TDBEngine db) const;

  // Frees every object and empties every list; the properties stay.
  void ClearObjects();

 private:
  // Takes over the content of a model read apart.
  void TakeContent(TDBGen& other);
};

// The structure check's reserved words: an exact match ignoring ASCII case.
bool IsReservedWord(StringView name);

// ---- what the creation scripts take from outside ------------------------------------

// The password of the Firebird creation statement when the model holds none:
// the installation's default database password ([FDB] DefaultPassword of the
// settings file); when that is empty too, the placeholder "<password>".
String ScriptDatabasePassword(const TDBGen& model);
// The new GUID of a _SEQUENCES tag; tests install a fixed one (nullptr: a random GUID again).
void SetScriptGUIDSource(std::function<String()> source);

// Engine names of the script header ("FireBird", "MS Access", ...).
String DBEngineScriptName(TDBEngine db);

}  // namespace olvarn
