// The structure model's classes: defaults, lookups, the user lists and the
// choice of form when a model is loaded.
#include "model/structure_model.h"

#include "core/file_utils.h"
#include "core/format.h"
#include "model/xml_dom.h"

namespace olvarn {

// Each entry pairs a class with the direct base it has in the header's declarations.
OLVARN_IMPLEMENT_CLASS(TDBObject, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TDBDomain, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBField, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBCode, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBProc, TDBCode)
OLVARN_IMPLEMENT_CLASS(TDBView, TDBCode)
OLVARN_IMPLEMENT_CLASS(TDBIndex, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBSample, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBTable, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBGroup, TDBObject)
OLVARN_IMPLEMENT_CLASS(TDBGen, TDBObject)

String TDBObject::GenDeclaration(TDBEngine) const { return {}; }
// Classes that do not override these produce empty script text. For example, TDBField overrides
// only GenDeclaration, so its GenBody is empty.
String TDBObject::GenBody(TDBEngine, bool) const { return {}; }

TDBDomain::TDBDomain() {
  name = u"NewDomain";
  DataType = u"INTEGER";
}

const TDBDomain& DefaultDomain() {
  // Built once on the first call, as a function-local static. Its ownerDB stays null because no
  // model owns it.
  static const TDBDomain domain = [] {
    TDBDomain d;
    d.name = u"INTEGER";
    d.DataType = u"INTEGER";
    return d;
  }();
  return domain;
}
// Made at start, before any model, so that it outlives them all.
static const TDBDomain& kDefaultDomainAtStart = DefaultDomain();

TDBField::TDBField() {
  name = u"NewField";
  // "INTEGER" is also the default domain's name, so a new field resolves through GetDomainByName
  // even in a model with no domains.
  domain = u"INTEGER";
}

TDBProc::TDBProc() {
  name = u"NewProc";
  body = u"AS\r\nBEGIN\r\nEND !!";
  rights.Add(u"PUBLIC");
}

TDBView::TDBView() {
  name = u"NewView";
  body = u"AS\r\n   SELECT\r\n;";
}

TDBIndex::TDBIndex() { name = u"NewIndex"; }

TDBSample::TDBSample() { name = u"Samples"; }
TDBSample::~TDBSample() { ClearColumns(); }

TXStringList* TDBSample::Values(int column) const {
  // Out-of-range columns give null rather than failing. For example, with 3 columns, Values(3) and
  // Values(-1) both return null.
  if (column < 0 || column >= Fields.Count()) return nullptr;
  return static_cast<TXStringList*>(Fields.GetObject(column));
}

TXStringList& TDBSample::AddColumn(const String& columnName) {
  auto values = std::make_unique<TXStringList>();
  // The reference is taken before release, because from then on the list belongs to Fields and is
  // freed only by ClearColumns.
  TXStringList& result = *values;
  Fields.AddObject(columnName, values.release());
  return result;
}

void TDBSample::ClearColumns() {
  for (int i = 0; i < Fields.Count(); ++i) {
    delete Values(i);
    // The slot is nulled right after the delete, so no entry still points at a freed list when
    // Fields.Clear runs.
    Fields.PutObject(i, nullptr);
  }
  Fields.Clear();
}

TDBTable::TDBTable() {
  name = u"NewTable";
  overview = u"Overview...";
}

TDBField* TDBTable::GetFieldByName(StringView fieldName) const {
  for (const auto& f : Fields)
    if (f->name == fieldName) return f.get();
  return nullptr;
}

bool TDBTable::AutoIncPk() const {
  for (const auto& f : Fields)
    if (f->CtAutoInc) return true;
  return false;
}

TDBGroup::TDBGroup() { name = u"New Group"; }

TDBGen::TDBGen() {
  name = u"NewDB";
  pageSize = u"4096";
  userName = u"SYSDBA";
  // The lambda captures this. The destructor resets OnChange before clearing anything, so teardown
  // never calls back into a half-destroyed model.
  Users.OnChange = [this](TObject* sender) { OnUsersChanged(sender); };
}

TDBGen::~TDBGen() {
  Users.OnChange = nullptr;
  ClearObjects();
}

void TDBGen::ClearObjects() {
  // Groups first: they point at the other objects.
  Groups.clear();
  Procs.clear();
  Views.clear();
  Tables.clear();
  Domains.clear();
}

const TDBDomain* TDBGen::GetDomainByName(StringView domainName) const {
  for (const auto& d : Domains)
    if (d->name == domainName) return d.get();
  // A name no domain bears falls back to the shared default. For example, "MONEY" with no such
  // domain yields the INTEGER domain.
  return &DefaultDomain();
}

TDBTable* TDBGen::GetTableByName(StringView tableName) const {
  for (const auto& t : Tables)
    if (UpperCase(t->name) == UpperCase(tableName)) return t.get();
  return nullptr;
}

std::unique_ptr<TXStringList> TDBGen::CreateTablesNames() const {
  auto list = CreateXStringList();
  // The attached table pointers are not owned by the list. They stay valid only while the tables
  // remain in this model.
  for (const auto& t : Tables) list->AddObject(t->name, t.get());
  return list;
}

void TDBGen::OnUsersChanged(TObject*) {
  for (TXStringList* roles : {&ReadWriteUsers, &ReadOnlyUsers})
    for (int i = roles->Count() - 1; i >= 0; --i)
      if (Users.IndexOf(roles->Get(i)) < 0) roles->Delete(i);
}

void TDBGen::TakeContent(TDBGen& other) {
  ClearObjects();
  // Plain properties are copied, while the object lists below are moved out of other.
  name = other.name;
  description = other.description;
  userName = other.userName;
  userPassword = other.userPassword;
  pageSize = other.pageSize;
  fileLength = other.fileLength;
  principles = other.principles;
  Groups = std::move(other.Groups);
  Procs = std::move(other.Procs);
  Domains = std::move(other.Domains);
  Tables = std::move(other.Tables);
  Views = std::move(other.Views);
  // Every moved object, including each table's fields, procedures, views, indexes and samples, is
  // re-pointed to this model as its owner.
  auto adopt = [this](TDBObject& o) { o.ownerDB = this; };
  for (auto& g : Groups) adopt(*g);
  for (auto& p : Procs) adopt(*p);
  for (auto& d : Domains) adopt(*d);
  for (auto& v : Views) adopt(*v);
  for (auto& t : Tables) {
    adopt(*t);
    for (auto& f : t->Fields) adopt(*f);
    for (auto& p : t->Procs) adopt(*p);
    for (auto& v : t->Views) adopt(*v);
    for (auto& i : t->Indexes) adopt(*i);
    if (t->Samples) adopt(*t->Samples);
  }
  // The role lists first, so that replacing Users trims them against the new users.
  ReadWriteUsers.Assign(&other.ReadWriteUsers);
  ReadOnlyUsers.Assign(&other.ReadOnlyUsers);
  Users.Assign(&other.Users);
}

void TDBGen::LoadFromString(const RawByteString& bytes) {
  // XML is recognized by '<' at offset 0, or at offset 3 after a three-byte UTF-8 byte-order mark.
  // The size check keeps bytes[3] in range.
  const bool xml = (!bytes.empty() && bytes[0] == '<') || (bytes.size() > 3 && bytes[3] == '<');
  if (xml) {
    TXMLDOMDocument document;
    document.LoadXML(std::string_view(bytes));
    TXMLDOMElement* root = document.DocumentElement();
    // A document whose root is missing or not RAVer is rejected before any content is read.
    Check(root && root->NodeName() == u"RAVer", u"Assertion failure");
    XMLRead(root);
    return;
  }
  // Anything that is not XML goes to the inherited binary reader.
  TLoadSaveAble::LoadFromString(bytes);
}

RawByteString TDBGen::SaveToString() const {
  TXMLDOMDocument document;
  document.Indent = true;
  TXMLDOMElement* root = document.CreateElement(u"RAVer");
  document.AppendChild(root);
  {
    TXMLDOMHierarchicalWriter writer(root);
    HierarchicalWrite(writer, false);
  }
  return document.AsXMLDocumentUTF8();
}

// The whole model is serialized in memory before AtomicReplaceFile is called.
void TDBGen::SaveToFile(const String& fileName) { AtomicReplaceFile(fileName, SaveToString()); }

// Files pass through LoadFromString, so the same XML/binary detection applies to them.
void TDBGen::LoadFromFile(const String& fileName) { LoadFromString(ReadRawFile(fileName)); }

}  // namespace olvarn
