// The three external forms of a structure model: the binary "DBD" value
// sequence (the order of the values is the format), the XML tree under the
// root "RAVer", and the JSON object (written only).
#include <cstdint>

#include "core/app_services.h"
#include "core/binary_filer.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/hierarchical_writer.h"
#include "core/json_writer.h"
#include "core/str_utils.h"
#include "core/streams.h"
#include "model/structure_model.h"
#include "model/xml_dom.h"

namespace olvarn {

namespace {

// Written first in every binary stream and as the Version child in XML; the XML reader accepts
// only this exact value, the binary reader also three older ones.
constexpr const char16_t* kDBDVersion = u"DBDv1.3";
// Written into every table record; TDBTable::ReadFromFiler uses it to decide which trailing values
// exist: Persist from 1, Rights from 2, Temporary from 3.
constexpr int kTableVersion = 3;

// ---- binary helpers ----

// A list written as one text, each entry followed by CR LF.
void WriteLines(TVirtualWriter& w, StringView key, const TXStringList& list) { w.WriteString(key, list.Text()); }
// The stored text is split back into entries, replacing the list's previous content.
void ReadLines(TVirtualReader& r, StringView key, TXStringList& list) { list.SetText(r.ReadString(key)); }

// The bytes the reader has left: every stored object or value takes at least one.
int64_t BytesLeft(TVirtualReader& r) {
  // Without a stream the result is 0, so ReadCount then refuses any positive count.
  TStream* s = r.Stream();
  return s ? s->Size() - s->Position() : 0;
}

// A count of stored items; a negative count or one beyond the bytes left is
// refused before anything is created.
int ReadCount(TVirtualReader& r, StringView key) {
  // Example: a stored count of 1000 with 10 bytes left raises EReadError before any of the 1000
  // objects is created.
  const int64_t n = r.ReadInteger(key);
  if (n < 0 || n > BytesLeft(r))
    RaiseError(&EReadError::StaticClass(), Format(u"Invalid %s in DBD stream: %d", {Variant(String(key)), Variant(n)}));
  return static_cast<int>(n);
}

template <class T>
void WriteObjects(TVirtualWriter& w, StringView countKey, const TDBObjectList<T>& list) {
  // The count comes before the records so the reader knows how many follow; list order is stored
  // order.
  w.WriteInteger(countKey, static_cast<int64_t>(list.size()));
  for (const auto& o : list) o->WriteToFiler(w);
}

template <class T, class Make>
void ReadObjects(TVirtualReader& r, StringView countKey, TDBObjectList<T>& list, Make make) {
  // The list is emptied first; if an object's read fails, the objects read before it stay in the
  // list.
  list.clear();
  const int n = ReadCount(r, countKey);
  for (int i = 0; i < n; ++i) {
    // make supplies each new object with its owner; the callers' lambdas pass the model, and for
    // indexes and samples also the table.
    std::unique_ptr<T> o = make();
    o->ReadFromFiler(r);
    list.push_back(std::move(o));
  }
}

template <class T, class Owned>
void WriteGroupMembers(TVirtualWriter& w, StringView key, const std::vector<T*>& members,
                       const TDBObjectList<Owned>& all) {
  // Members are stored as positions in the model's list, not as names, so they come back right
  // only when the reader's model lists the same objects in the same order.
  w.WriteInteger(String(key) + u"Count", static_cast<int64_t>(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    // -1 marks a member not found in the model's list.
    int64_t index = -1;
    for (size_t j = 0; j < all.size(); ++j)
      if (all[j].get() == members[i]) {
        index = static_cast<int64_t>(j);
        break;
      }
    w.WriteInteger(String(key) + IntToStr(static_cast<int64_t>(i)), index);
  }
}

// Members are found by index in the model's list; an index the list does not
// hold (a member the writer's model did not hold is stored as -1) is skipped.
template <class T, class Owned>
void ReadGroupMembers(TVirtualReader& r, StringView key, std::vector<T*>& members,
                      const TDBObjectList<Owned>* all) {
  members.clear();
  const int n = ReadCount(r, String(key) + u"Count");
  for (int i = 0; i < n; ++i) {
    // Each index is read even when it is then dropped, so the stream stays in step with the values
    // that follow.
    const int64_t index = r.ReadInteger(key);
    if (all && index >= 0 && index < static_cast<int64_t>(all->size()))
      members.push_back((*all)[static_cast<size_t>(index)].get());
  }
}

// ---- XML helpers ----

// The text of the first child element of that name ('' when there is none).
String ChildText(TXMLDOMElement* e, StringView childName) {
  // A missing child gives an empty text.
  TXMLDOMElement* c = TXMLDOMElement::GetChild(e, childName);
  return c ? c->Text() : String();
}

// An attribute's value with its references decoded.
String Attribute(TXMLDOMElement* e, StringView attributeName) {
  return XMLUnescape(TXMLDOMElement::GetAttribute(e, attributeName));
}

bool BoolAttribute(TXMLDOMElement* e, StringView attributeName) {
  // A missing attribute, or one that does not read as a boolean, gives false.
  return TextToBooleanDef(Attribute(e, attributeName), false);
}

// Visits every child element of exactly that name, in document order.
template <class F>
void ForEachChild(TXMLDOMElement* container, StringView childName, F f) {
  if (!container) return;
  for (int i = 0; i < container->ChildCount(); ++i) {
    // Only element children are visited, and their names must match exactly, letter case included.
    auto* c = dynamic_cast<TXMLDOMElement*>(container->Child(i));
    if (c && c->NodeName() == childName) f(c);
  }
}

void ReadChildTexts(TXMLDOMElement* e, StringView containerName, StringView itemName, TXStringList& list) {
  // BeginUpdate and EndUpdate bracket the refill as one change; the list is cleared even when the
  // container is missing.
  list.BeginUpdate();
  list.Clear();
  ForEachChild(TXMLDOMElement::GetChild(e, containerName), itemName, [&](TXMLDOMElement* c) { list.Add(c->Text()); });
  list.EndUpdate();
}

template <class T>
void WriteObjectsAsChildren(THierarchicalWriter& w, StringView containerName, StringView childName,
                            const TDBObjectList<T>& list, bool undocumented) {
  // The container element is added even for an empty list.
  THierarchicalWriter* container = w.AddChild(containerName);
  for (const auto& o : list) o->HierarchicalWrite(*container->AddChild(childName), undocumented);
}

template <class T, class Make>
void ReadObjectsFromChildren(TXMLDOMElement* e, StringView containerName, StringView childName,
                             TDBObjectList<T>& list, Make make) {
  // The list is emptied first, so a missing container leaves it empty.
  list.clear();
  ForEachChild(TXMLDOMElement::GetChild(e, containerName), childName, [&](TXMLDOMElement* c) {
    std::unique_ptr<T> o = make();
    o->XMLRead(c);
    list.push_back(std::move(o));
  });
}

template <class T>
void WriteGroupMemberNames(THierarchicalWriter& w, StringView containerName, const std::vector<T*>& members) {
  THierarchicalWriter* container = w.AddChild(containerName);
  // Members are stored by name here, unlike the binary form, which stores positions.
  for (const T* m : members) container->AddChild(u"Item", StringView(m->name));
}

template <class T, class Owned>
void ReadGroupMemberNames(TXMLDOMElement* e, StringView containerName, std::vector<T*>& members,
                          const TDBObjectList<Owned>* all) {
  members.clear();
  ForEachChild(TXMLDOMElement::GetChild(e, containerName), u"Item", [&](TXMLDOMElement* c) {
    // Without a model no name can be resolved, so the list stays empty.
    if (!all) return;
    const String itemName = c->Text();
    // The first object with exactly that name is taken; an unknown name is dropped without notice.
    for (const auto& o : *all)
      if (o->name == itemName) {
        members.push_back(o.get());
        return;
      }
  });
}

// ---- JSON helpers ----

void JSONString(TJSONWriter& w, StringView key, StringView value) {
  w.WriteName(key);
  w.WriteString(value);
}
void JSONBool(TJSONWriter& w, StringView key, bool value) {
  w.WriteName(key);
  w.WriteBoolean(value);
}
void JSONStrings(TJSONWriter& w, StringView key, const TXStringList& list) {
  w.WriteName(key);
  w.BeginArray();
  // Only each entry's text is written.
  for (const auto& item : list) w.WriteString(item.FString);
  w.EndArray();
}
template <class T>
void JSONNames(TJSONWriter& w, StringView key, const std::vector<T*>& members) {
  w.WriteName(key);
  w.BeginArray();
  for (const T* m : members) w.WriteString(m->name);
  w.EndArray();
}
template <class T>
void WriteObjectsAsJSONArray(TJSONWriter& w, StringView key, const TDBObjectList<T>& list) {
  w.WriteName(key);
  w.BeginArray();
  // Each object gets its own JSON object, filled by its WriteToJSON.
  for (const auto& o : list) {
    w.BeginObject();
    o->WriteToJSON(w);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// ---- TDBObject ----

void TDBObject::WriteToFiler(TVirtualWriter& w) const {
  // Name and description open every object's binary record; each derived class calls this before
  // writing its own values, and its reader must take them in the same order.
  w.WriteString(u"NOM", name);
  w.WriteString(u"Description", description);
}
void TDBObject::ReadFromFiler(TVirtualReader& r) {
  name = r.ReadString(u"NOM");
  description = r.ReadString(u"Description");
}
void TDBObject::WriteToJSON(TJSONWriter& w) const {
  JSONString(w, u"name", name);
  JSONString(w, u"description", description);
}
void TDBObject::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  w.SetAttribute(u"Name", name);
  // The Description child is always written, empty when undocumented, so the tree keeps the same
  // shape.
  w.AddChild(u"Description", undocumented ? StringView() : StringView(description));
}
void TDBObject::XMLRead(TXMLDOMElement* e) {
  name = Attribute(e, u"Name");
  description = ChildText(e, u"Description");
}

// ---- TDBDomain ----

void TDBDomain::WriteToFiler(TVirtualWriter& w) const {
  TDBObject::WriteToFiler(w);
  // DataType then constraints; ReadFromFiler takes them in the same order.
  w.WriteString(u"DataType", DataType);
  w.WriteString(u"constraints", constraints);
}
void TDBDomain::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  DataType = r.ReadString(u"DataType");
  constraints = r.ReadString(u"constraints");
}
void TDBDomain::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  JSONString(w, u"dataType", DataType);
  JSONString(w, u"constraints", constraints);
}
void TDBDomain::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  TDBObject::HierarchicalWrite(w, undocumented);
  w.AddChild(u"DataType", StringView(DataType));
  w.AddChild(u"Constraints", StringView(constraints));
}
void TDBDomain::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  DataType = ChildText(e, u"DataType");
  constraints = ChildText(e, u"Constraints");
}

// ---- TDBField ----

void TDBField::WriteToFiler(TVirtualWriter& w) const {
  TDBObject::WriteToFiler(w);
  // The value order is the record format: domain, the four flags, then the foreign key, and
  // ReadFromFiler reads them back in exactly that order.
  w.WriteString(u"domain", domain);
  w.WriteBoolean(u"unique", CtUnique);
  w.WriteBoolean(u"not null", CtNotNull);
  w.WriteBoolean(u"PK", CtPrimaryKey);
  w.WriteBoolean(u"AutoInc", CtAutoInc);
  w.WriteString(u"FK", CtForeignKey);
}
void TDBField::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  domain = r.ReadString(u"domain");
  CtUnique = r.ReadBoolean(u"unique");
  CtNotNull = r.ReadBoolean(u"not null");
  CtPrimaryKey = r.ReadBoolean(u"PK");
  CtAutoInc = r.ReadBoolean(u"AutoInc");
  CtForeignKey = r.ReadString(u"FK");
}
void TDBField::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  JSONString(w, u"domain", domain);
  JSONBool(w, u"unique", CtUnique);
  JSONBool(w, u"notNull", CtNotNull);
  JSONBool(w, u"primaryKey", CtPrimaryKey);
  JSONBool(w, u"autoInc", CtAutoInc);
  JSONString(w, u"foreignKey", CtForeignKey);
}
void TDBField::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  TDBObject::HierarchicalWrite(w, undocumented);
  w.AddChild(u"Domain", StringView(domain));
  // The flags go as attributes of one Attributes child, where XMLRead looks for them; a missing
  // attribute reads as false or empty.
  THierarchicalWriter* a = w.AddChild(u"Attributes");
  a->SetAttribute(u"Unique", CtUnique);
  a->SetAttribute(u"NotNull", CtNotNull);
  a->SetAttribute(u"PrimaryKey", CtPrimaryKey);
  a->SetAttribute(u"AutoInc", CtAutoInc);
  a->SetAttribute(u"ForeignKey", CtForeignKey);
}
void TDBField::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  // A missing Domain child reads as an empty domain name.
  domain = ChildText(e, u"Domain");
  TXMLDOMElement* a = TXMLDOMElement::GetChild(e, u"Attributes");
  CtUnique = BoolAttribute(a, u"Unique");
  CtNotNull = BoolAttribute(a, u"NotNull");
  CtPrimaryKey = BoolAttribute(a, u"PrimaryKey");
  CtAutoInc = BoolAttribute(a, u"AutoInc");
  CtForeignKey = Attribute(a, u"ForeignKey");
}

// ---- TDBProc, TDBView ----

void TDBCode::WriteToFiler(TVirtualWriter& w) const {
  // Shared by procedures and views: parameters and body texts, then the rights list as one text.
  TDBObject::WriteToFiler(w);
  w.WriteString(u"params", parameters);
  w.WriteString(u"body", body);
  WriteLines(w, u"rights", rights);
}
void TDBCode::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  parameters = r.ReadString(u"params");
  body = r.ReadString(u"body");
  ReadLines(r, u"rights", rights);
}
void TDBCode::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  JSONString(w, u"parameters", parameters);
  JSONString(w, u"body", body);
  JSONStrings(w, u"rights", rights);
}
void TDBCode::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  TDBObject::HierarchicalWrite(w, undocumented);
  w.AddChild(u"Parameters", StringView(parameters));
  w.AddChild(u"Body", StringView(body));
  w.AddChildStrings(u"Rights", rights, u"Right");
}
void TDBCode::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  parameters = ChildText(e, u"Parameters");
  body = ChildText(e, u"Body");
  ReadChildTexts(e, u"Rights", u"Right", rights);
}

// ---- TDBIndex ----

void TDBIndex::WriteToFiler(TVirtualWriter& w) const {
  TDBObject::WriteToFiler(w);
  WriteLines(w, u"Fields", Fields);
  w.WriteBoolean(u"Asc", ascending);
  w.WriteBoolean(u"Unique", unique);
  w.WriteBoolean(u"CaseInsensitive", caseInsensitive);
}
void TDBIndex::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  ReadLines(r, u"Fields", Fields);
  ascending = r.ReadBoolean(u"Asc");
  unique = r.ReadBoolean(u"Unique");
  caseInsensitive = r.ReadBoolean(u"CaseInsensitive");
}
void TDBIndex::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  JSONStrings(w, u"fields", Fields);
  JSONBool(w, u"ascending", ascending);
  JSONBool(w, u"unique", unique);
  JSONBool(w, u"caseInsensitive", caseInsensitive);
}
void TDBIndex::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  // Writes Name and Description itself instead of calling the base, with the flags as attributes
  // of the index element; XMLRead reads name and description back through TDBObject::XMLRead.
  w.SetAttribute(u"Name", name);
  w.SetAttribute(u"Ascending", ascending);
  w.SetAttribute(u"Unique", unique);
  w.SetAttribute(u"CaseInsensitive", caseInsensitive);
  w.AddChild(u"Description", undocumented ? StringView() : StringView(description));
  w.AddChildStrings(u"Fields", Fields, u"Field");
}
void TDBIndex::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  ReadChildTexts(e, u"Fields", u"Field", Fields);
  // The flags are read from the index element's own attributes, where HierarchicalWrite put them.
  ascending = BoolAttribute(e, u"Ascending");
  unique = BoolAttribute(e, u"Unique");
  caseInsensitive = BoolAttribute(e, u"CaseInsensitive");
}

// ---- TDBSample ----

void TDBSample::WriteToFiler(TVirtualWriter& w) const {
  TDBObject::WriteToFiler(w);
  WriteLines(w, u"Fields", Fields);
  // One values list per column name, keyed "Fld" plus its position; a column without a values list
  // is written as an empty list, so the reader finds exactly one list for each name.
  for (int i = 0; i < Fields.Count(); ++i) {
    TXStringList empty;
    const TXStringList* values = Values(i);
    WriteLines(w, u"Fld" + IntToStr(i), values ? *values : empty);
  }
}
void TDBSample::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  // Columns are cleared first; then each stored name is added and its values read straight into
  // the list AddColumn returns.
  ClearColumns();
  TXStringList columns;
  ReadLines(r, u"Fields", columns);
  for (int i = 0; i < columns.Count(); ++i) ReadLines(r, u"Fld" + IntToStr(i), AddColumn(columns[i]));
}
void TDBSample::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  w.WriteName(u"fields");
  w.BeginArray();
  // Each column becomes an object holding its name and its values.
  for (int i = 0; i < Fields.Count(); ++i) {
    w.BeginObject();
    JSONString(w, u"name", Fields[i]);
    TXStringList empty;
    const TXStringList* values = Values(i);
    JSONStrings(w, u"values", values ? *values : empty);
    w.EndObject();
  }
  w.EndArray();
}
void TDBSample::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  TDBObject::HierarchicalWrite(w, undocumented);
  for (int i = 0; i < Fields.Count(); ++i) {
    // One Data element per column, its name as attribute and each value as an Item child; a column
    // without values gets an empty Data element.
    THierarchicalWriter* data = w.AddChild(u"Data");
    data->SetAttribute(u"Name", Fields[i]);
    if (const TXStringList* values = Values(i))
      for (const auto& v : *values) data->AddChild(u"Item", StringView(v.FString));
  }
}
void TDBSample::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  ClearColumns();
  // Columns are rebuilt in document order from the Data elements, each value going into the list
  // AddColumn returns.
  ForEachChild(e, u"Data", [&](TXMLDOMElement* data) {
    TXStringList& values = AddColumn(Attribute(data, u"Name"));
    ForEachChild(data, u"Item", [&](TXMLDOMElement* item) { values.Add(item->Text()); });
  });
}

// ---- TDBTable ----

void TDBTable::WriteToFiler(TVirtualWriter& w) const {
  TDBObject::WriteToFiler(w);
  // Always the current version; the reader relies on it to know which trailing values follow.
  w.WriteInteger(u"Version", kTableVersion);
  w.WriteString(u"overview", overview);
  WriteObjects(w, u"FieldsCount", Fields);
  WriteObjects(w, u"ProcsCount", Procs);
  WriteObjects(w, u"ViewsCount", Views);
  WriteObjects(w, u"IdxCount", Indexes);
  // A flag comes before the optional sample record, so the reader knows whether one follows.
  w.WriteBoolean(u"HasSamples", Samples != nullptr);
  if (Samples) Samples->WriteToFiler(w);
  w.WriteBoolean(u"Persist", persist);
  // Rights are stored as one comma text here, while the XML and JSON forms write them as a list of
  // entries.
  w.WriteString(u"Rights", rights.CommaText());
  w.WriteBoolean(u"Temporary", temporary);
}
void TDBTable::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  // Read right after the name and description, as written; it decides the values read after the
  // samples.
  const int64_t version = r.ReadInteger(u"Version");
  overview = r.ReadString(u"overview");
  TDBGen* owner = ownerDB;
  ReadObjects(r, u"FieldsCount", Fields, [owner] { return std::make_unique<TDBField>(owner); });
  ReadObjects(r, u"ProcsCount", Procs, [owner] { return std::make_unique<TDBProc>(owner); });
  ReadObjects(r, u"ViewsCount", Views, [owner] { return std::make_unique<TDBView>(owner); });
  // Indexes and samples also receive this table.
  ReadObjects(r, u"IdxCount", Indexes, [this, owner] { return std::make_unique<TDBIndex>(this, owner); });
  // Earlier samples are dropped, so a record without samples leaves none.
  Samples.reset();
  if (r.ReadBoolean(u"HasSamples")) {
    auto sample = std::make_unique<TDBSample>(this, owner);
    sample->ReadFromFiler(r);
    Samples = std::move(sample);
  }
  // Records older than these versions lack the value: persist then defaults to true, rights to
  // empty, temporary to false. Example: a version 1 record has Persist but neither Rights nor
  // Temporary.
  persist = version >= 1 ? r.ReadBoolean(u"Persist") : true;
  if (version >= 2) rights.SetCommaText(r.ReadString(u"Rights"));
  else rights.Clear();
  temporary = version >= 3 ? r.ReadBoolean(u"Temporary") : false;
}
void TDBTable::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  JSONString(w, u"overview", overview);
  JSONBool(w, u"temporary", temporary);
  WriteObjectsAsJSONArray(w, u"fields", Fields);
  WriteObjectsAsJSONArray(w, u"procedures", Procs);
  WriteObjectsAsJSONArray(w, u"views", Views);
  WriteObjectsAsJSONArray(w, u"indices", Indexes);
  if (Samples) {
    w.WriteName(u"samples");
    w.BeginObject();
    Samples->WriteToJSON(w);
    w.EndObject();
  }
  JSONBool(w, u"persist", persist);
  JSONStrings(w, u"rights", rights);
}
void TDBTable::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  TDBObject::HierarchicalWrite(w, undocumented);
  w.SetAttribute(u"Persist", persist);
  w.SetAttribute(u"Temporary", temporary);
  // The overview is blanked when undocumented, as the description is.
  w.AddChild(u"Overview", undocumented ? StringView() : StringView(overview));
  WriteObjectsAsChildren(w, u"Fields", u"Field", Fields, undocumented);
  WriteObjectsAsChildren(w, u"Procedures", u"Procedure", Procs, undocumented);
  WriteObjectsAsChildren(w, u"Views", u"View", Views, undocumented);
  WriteObjectsAsChildren(w, u"Indices", u"Index", Indexes, undocumented);
  // The Samples element is written only when there are samples; XMLRead creates samples only when
  // it finds that element.
  if (Samples) Samples->HierarchicalWrite(*w.AddChild(u"Samples"), undocumented);
  w.AddChildStrings(u"Rights", rights, u"Right");
}
void TDBTable::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  overview = ChildText(e, u"Overview");
  TDBGen* owner = ownerDB;
  ReadObjectsFromChildren(e, u"Fields", u"Field", Fields, [owner] { return std::make_unique<TDBField>(owner); });
  ReadObjectsFromChildren(e, u"Procedures", u"Procedure", Procs, [owner] { return std::make_unique<TDBProc>(owner); });
  ReadObjectsFromChildren(e, u"Views", u"View", Views, [owner] { return std::make_unique<TDBView>(owner); });
  ReadObjectsFromChildren(e, u"Indices", u"Index", Indexes,
                          [this, owner] { return std::make_unique<TDBIndex>(this, owner); });
  Samples.reset();
  if (TXMLDOMElement* s = TXMLDOMElement::GetChild(e, u"Samples")) {
    auto sample = std::make_unique<TDBSample>(this, owner);
    sample->XMLRead(s);
    Samples = std::move(sample);
  }
  // Unlike the binary read of an old record, a missing Persist attribute reads as false here.
  persist = BoolAttribute(e, u"Persist");
  temporary = BoolAttribute(e, u"Temporary");
  ReadChildTexts(e, u"Rights", u"Right", rights);
}

// ---- TDBGroup ----

void TDBGroup::WriteToFiler(TVirtualWriter& w) const {
  TDBObject::WriteToFiler(w);
  // With no owning model every member is looked up in an empty list and stored as -1.
  static const TDBObjectList<TDBTable> noTables;
  static const TDBObjectList<TDBView> noViews;
  static const TDBObjectList<TDBProc> noProcs;
  WriteGroupMembers(w, u"Tables", Tables, ownerDB ? ownerDB->Tables : noTables);
  WriteGroupMembers(w, u"Views", Views, ownerDB ? ownerDB->Views : noViews);
  WriteGroupMembers(w, u"Procs", Procs, ownerDB ? ownerDB->Procs : noProcs);
}
void TDBGroup::ReadFromFiler(TVirtualReader& r) {
  TDBObject::ReadFromFiler(r);
  // Positions refer to the model's lists, so its tables, views and procedures must be read before
  // the groups, as TDBGen::ReadFromFiler does.
  ReadGroupMembers(r, u"Tables", Tables, ownerDB ? &ownerDB->Tables : nullptr);
  ReadGroupMembers(r, u"Views", Views, ownerDB ? &ownerDB->Views : nullptr);
  ReadGroupMembers(r, u"Procs", Procs, ownerDB ? &ownerDB->Procs : nullptr);
}
void TDBGroup::WriteToJSON(TJSONWriter& w) const {
  TDBObject::WriteToJSON(w);
  JSONNames(w, u"tables", Tables);
  JSONNames(w, u"views", Views);
  JSONNames(w, u"procedures", Procs);
}
void TDBGroup::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  TDBObject::HierarchicalWrite(w, undocumented);
  WriteGroupMemberNames(w, u"Tables", Tables);
  WriteGroupMemberNames(w, u"Views", Views);
  WriteGroupMemberNames(w, u"Procedures", Procs);
}
void TDBGroup::XMLRead(TXMLDOMElement* e) {
  TDBObject::XMLRead(e);
  // Names are resolved against the model's lists, so those must already be read; TDBGen::XMLRead
  // reads groups last.
  ReadGroupMemberNames(e, u"Tables", Tables, ownerDB ? &ownerDB->Tables : nullptr);
  ReadGroupMemberNames(e, u"Views", Views, ownerDB ? &ownerDB->Views : nullptr);
  ReadGroupMemberNames(e, u"Procedures", Procs, ownerDB ? &ownerDB->Procs : nullptr);
}

// ---- TDBGen ----

void TDBGen::WriteToFiler(TVirtualWriter& w) const {
  // The version text comes first so that a reader can reject the stream before reading anything
  // else.
  w.WriteString(u"DdbVersion", kDBDVersion);
  TDBObject::WriteToFiler(w);
  w.WriteString(u"UserName", userName);
  w.WriteString(u"UserPass", userPassword);
  w.WriteString(u"PageSize", pageSize);
  w.WriteString(u"FileLen", fileLength);
  w.WriteString(u"principles", principles);
  // Groups are written last because their members are positions in the procedure, table and view
  // lists written before them.
  WriteObjects(w, u"ProcsCount", Procs);
  WriteObjects(w, u"DomainsCount", Domains);
  WriteObjects(w, u"TablesCount", Tables);
  WriteObjects(w, u"ViewsCount", Views);
  WriteObjects(w, u"GroupsCount", Groups);
  WriteLines(w, u"Users", Users);
  WriteLines(w, u"RWUsers", ReadWriteUsers);
  WriteLines(w, u"ROUsers", ReadOnlyUsers);
}

// Everything is read into a model of its own, which replaces this one's content
// only once the whole value sequence has been read: a damaged stream raises
// the filer's error and leaves this model as it was.
void TDBGen::ReadFromFiler(TVirtualReader& r) {
  String version;
  bool known = false;
  try {
    // Any Exception while reading the version counts as an unknown version.
    version = r.ReadString(u"DdbVersion");
    known = version == u"DBDv1.0" || version == u"DBDv1.1" || version == u"DBDv1.2" || version == u"DBDv1.3";
  } catch (const Exception&) {
    known = false;
  }
  // An unknown stream shows a box and returns without raising, leaving the model as it was.
  if (!known) {
    ErrorDlg(u"Unable to load File : not a DBD archive !");
    return;
  }
  // Every value goes into fresh, whose objects are created with fresh as owner; groups resolve
  // their member positions against fresh's lists, which are filled before the groups are read.
  TDBGen fresh;
  fresh.TDBObject::ReadFromFiler(r);
  fresh.userName = r.ReadString(u"UserName");
  fresh.userPassword = r.ReadString(u"UserPass");
  fresh.pageSize = r.ReadString(u"PageSize");
  fresh.fileLength = r.ReadString(u"FileLen");
  fresh.principles = r.ReadString(u"principles");
  TDBGen* owner = &fresh;
  ReadObjects(r, u"ProcsCount", fresh.Procs, [owner] { return std::make_unique<TDBProc>(owner); });
  ReadObjects(r, u"DomainsCount", fresh.Domains, [owner] { return std::make_unique<TDBDomain>(owner); });
  ReadObjects(r, u"TablesCount", fresh.Tables, [owner] { return std::make_unique<TDBTable>(owner); });
  ReadObjects(r, u"ViewsCount", fresh.Views, [owner] { return std::make_unique<TDBView>(owner); });
  // The version texts have one length and one prefix, so comparing them as strings orders them:
  // "DBDv1.0" < "DBDv1.1" < "DBDv1.3". Only 1.0 streams lack groups.
  if (version >= u"DBDv1.1")
    ReadObjects(r, u"GroupsCount", fresh.Groups, [owner] { return std::make_unique<TDBGroup>(owner); });
  ReadLines(r, u"Users", fresh.Users);
  // Streams before 1.3 have no separate lists: read-write users copy Users and read-only users are
  // left empty.
  if (version >= u"DBDv1.3") {
    ReadLines(r, u"RWUsers", fresh.ReadWriteUsers);
    ReadLines(r, u"ROUsers", fresh.ReadOnlyUsers);
  } else {
    fresh.ReadWriteUsers.Assign(&fresh.Users);
    fresh.ReadOnlyUsers.Clear();
  }
  // Only after the whole stream has been read does this model take over the new content.
  TakeContent(fresh);
}

void TDBGen::WriteToJSON(TJSONWriter& w) const {
  JSONString(w, u"version", kDBDVersion);
  TDBObject::WriteToJSON(w);
  JSONString(w, u"userName", userName);
  JSONString(w, u"userPass", userPassword);
  JSONString(w, u"pageSize", pageSize);
  JSONString(w, u"fileLine", fileLength);
  JSONString(w, u"principles", principles);
  WriteObjectsAsJSONArray(w, u"procedures", Procs);
  WriteObjectsAsJSONArray(w, u"domains", Domains);
  WriteObjectsAsJSONArray(w, u"tables", Tables);
  WriteObjectsAsJSONArray(w, u"views", Views);
  WriteObjectsAsJSONArray(w, u"groups", Groups);
  JSONStrings(w, u"users", Users);
  JSONStrings(w, u"rwUsers", ReadWriteUsers);
  JSONStrings(w, u"roUsers", ReadOnlyUsers);
}

RawByteString TDBGen::SaveToJSON() const {
  TJSONWriter w;
  // The members are wrapped in one top-level object, returned as UTF-8 bytes.
  w.BeginObject();
  WriteToJSON(w);
  w.EndObject();
  return w.ToUtf8();
}

void TDBGen::HierarchicalWrite(THierarchicalWriter& w, bool undocumented) const {
  w.SetAttribute(u"Name", name);
  // XMLRead accepts only this exact text, so XML naming any other version is refused.
  w.AddChild(u"Version", kDBDVersion);
  w.AddChild(u"Description", undocumented ? StringView() : StringView(description));
  THierarchicalWriter* p = w.AddChild(u"Properties");
  p->AddChild(u"UserName", StringView(userName));
  p->AddChild(u"UserPassword", StringView(userPassword));
  p->AddChild(u"PageSize", StringView(pageSize));
  p->AddChild(u"FileLength", StringView(fileLength));
  p->AddChild(u"Principles", undocumented ? StringView() : StringView(principles));
  WriteObjectsAsChildren(w, u"Domains", u"Domain", Domains, undocumented);
  WriteObjectsAsChildren(w, u"Tables", u"Table", Tables, undocumented);
  WriteObjectsAsChildren(w, u"Procedures", u"Procedure", Procs, undocumented);
  WriteObjectsAsChildren(w, u"Views", u"View", Views, undocumented);
  // When undocumented, only an empty Groups element is written, so reading such XML gives a model
  // without groups.
  if (undocumented) w.AddChild(u"Groups");
  else WriteObjectsAsChildren(w, u"Groups", u"Group", Groups, undocumented);
  w.AddChildStrings(u"Users", Users, u"User");
  w.AddChildStrings(u"RWUsers", ReadWriteUsers, u"User");
  w.AddChildStrings(u"ROUsers", ReadOnlyUsers, u"User");
}

void TDBGen::XMLRead(TXMLDOMElement* e) {
  // Checked before anything is changed, so a mismatch leaves the model untouched; after it, values
  // are assigned straight to this model as they are read, unlike the binary read.
  if (ChildText(e, u"Version") != kDBDVersion) RaiseError(u"Invalid DBD version");
  TDBObject::XMLRead(e);
  TXMLDOMElement* p = TXMLDOMElement::GetChild(e, u"Properties");
  userName = ChildText(p, u"UserName");
  userPassword = ChildText(p, u"UserPassword");
  pageSize = ChildText(p, u"PageSize");
  fileLength = ChildText(p, u"FileLength");
  principles = ChildText(p, u"Principles");
  // Objects read here are owned by this model.
  TDBGen* owner = this;
  // Groups hold pointers to this model's tables, views and procedures, which the following reads
  // destroy; clearing them first leaves no group pointing at a destroyed object.
  Groups.clear();
  ReadObjectsFromChildren(e, u"Domains", u"Domain", Domains, [owner] { return std::make_unique<TDBDomain>(owner); });
  ReadObjectsFromChildren(e, u"Tables", u"Table", Tables, [owner] { return std::make_unique<TDBTable>(owner); });
  ReadObjectsFromChildren(e, u"Procedures", u"Procedure", Procs, [owner] { return std::make_unique<TDBProc>(owner); });
  ReadObjectsFromChildren(e, u"Views", u"View", Views, [owner] { return std::make_unique<TDBView>(owner); });
  // Groups come last so that their member names resolve against the lists just read.
  ReadObjectsFromChildren(e, u"Groups", u"Group", Groups, [owner] { return std::make_unique<TDBGroup>(owner); });
  ReadChildTexts(e, u"Users", u"User", Users);
  ReadChildTexts(e, u"RWUsers", u"User", ReadWriteUsers);
  ReadChildTexts(e, u"ROUsers", u"User", ReadOnlyUsers);
}

}  // namespace olvarn
