/*
 * Implements three layered resource lists that keep parallel per-entry arrays in step.
 * TRessourceList owns the names, each tagged with a 64-bit ID. TStringRessourceList adds a
 * byte-string datum per name and an optional array of xxHash32 values, and TWebRessourceList adds
 * a MIME type string. Each derived Delete, Move, Exchange and Clear calls its base first and then
 * applies the same edit to its own array, and the web list hooks AddName and InsertName so a new
 * name also gets an empty MIME type. Persistence nests the same way: each level writes its base's
 * block, then its own versioned block, and reading checks that the counts still agree.
 */
#include "core/resource_list.h"

#include <xxhash.h>

#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/string_iterator.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TRessourceList, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TStringRessourceList, TRessourceList)
OLVARN_IMPLEMENT_CLASS(TWebRessourceList, TStringRessourceList)

namespace {
// Builds the error raised when a stored array's count disagrees with the name count; others is -1
// for a negative stored count. Example: 1 name and 2 data gives
// "TStringRessourceList.ReadFromFiler : 1 names for 2 entries".
[[noreturn]] void RaiseOutOfStep(const String& className, int names, int others) {
  throw EFilerException(
      Format(u"%s.ReadFromFiler : %d names for %d entries", {className, names, others}));
}
}  // namespace

// ---- TRessourceList --------------------------------------------------------------

TRessourceList::TRessourceList() : FNames(std::make_unique<TXStringList>()) {}
TRessourceList::~TRessourceList() = default;

int TRessourceList::AddName(const String& name) {
  // The tag is the current uptime tick count, so names added within the same millisecond share a
  // tag; ReadFromFiler resets every tag to zero.
  return FNames->AddID(name, MakeID64(static_cast<int64_t>(GetTickCount64())));
}

int TRessourceList::InsertName(int index, const String& name) {
  FNames->InsertID(index, name, MakeID64(static_cast<int64_t>(GetTickCount64())));
  // Returns the requested index unchanged, so the web list's override can insert its MIME entry at
  // the same place.
  return index;
}

// These touch only the names; derived overrides call them first and then edit their own arrays at
// the same indexes, so entries must be edited through these virtuals to keep the arrays aligned.
void TRessourceList::Delete(int index) { FNames->Delete(index); }
void TRessourceList::Move(int curIndex, int newIndex) { FNames->Move(curIndex, newIndex); }
void TRessourceList::Exchange(int indexA, int indexB) { FNames->Exchange(indexA, indexB); }
void TRessourceList::Clear() { FNames->Clear(); }

void TRessourceList::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  // This level's block holds the names without their tags, then NameID and the name format, and
  // ReadFromFiler reads them back in this same order.
  writer.WriteVersion(0);
  FNames->WriteToFiler(writer, u"Names", false);
  writer.WriteInteger(u"NameID", FNameID);
  writer.WriteString(u"NameFormat", FRessourceNameFormat);
  writer.WriteVersionEnd();
}

void TRessourceList::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  int64_t version = reader.ReadVersion();
  // Any other version raises before this level's names are read, so FNames is left as it was.
  if (version != 0) RaiseFilerException(version);
  FNames->ReadFromFiler(reader, u"Names");
  // Time stamps are not stored.
  for (int i = 0; i < FNames->Count(); ++i) FNames->PutID(i, MakeID64(0));
  FNameID = static_cast<int32_t>(reader.ReadInteger(u"NameID"));
  FRessourceNameFormat = reader.ReadString(u"NameFormat");
  reader.ReadVersionEnd();
}

// ---- TStringRessourceList ----------------------------------------------------------

TStringRessourceList::TStringRessourceList() : FData(std::make_unique<TRawByteStringList>()) {}
TStringRessourceList::~TStringRessourceList() = default;

int32_t TStringRessourceList::HashOf(std::string_view data) {
  // Uses seed 0 and reinterprets the 32-bit result as signed, so hashes may be negative; every
  // stored hash comes through here, so Hash(i) can be compared with HashOf of any bytes.
  return static_cast<int32_t>(XXH32(data.data(), data.size(), 0));
}

int TStringRessourceList::AddNamedRessource(const String& name, const RawByteString& data, TObject* object) {
  // The name goes through the virtual AddName first, so a web list adds its MIME entry too. The
  // datum, and its hash only when hashing is on, are appended afterwards, keeping every array the
  // same length.
  int index = AddName(name);
  FData->AddObject(data, object);
  if (FHash) FHash->Add(HashOf(data));
  return index;
}

int TStringRessourceList::AddNamedRessourceUTF8(const String& name, const String& text) {
  return AddNamedRessource(name, Utf16ToUtf8(text));
}

void TStringRessourceList::SetNamedRessource(const String& name, const RawByteString& data) {
  int index = IndexOf(name);
  if (index < 0) {
    AddNamedRessource(name, data);
    return;
  }
  FData->Put(index, data);
  if (FHash) (*FHash)[index] = HashOf(data);
}

RawByteString TStringRessourceList::DataFromName(const String& name) const {
  int index = IndexOf(name);
  // An empty result cannot tell a missing name from an empty datum; IndexOf can.
  return index < 0 ? RawByteString() : FData->Get(index);
}

void TStringRessourceList::SetDataFromName(const String& name, const RawByteString& data) {
  int index = IndexOf(name);
  // Unlike SetNamedRessource, an existing entry goes through SetData, so DataChanged runs for it;
  // a new entry is added without DataChanged.
  if (index >= 0) SetData(index, data);
  else AddNamedRessource(name, data);
}

void TStringRessourceList::SetData(int index, const RawByteString& data) {
  FData->Put(index, data);
  if (FHash) (*FHash)[index] = HashOf(data);
  // Runs after both datum and hash are updated, so an override sees them in step.
  DataChanged(index);
}

void TStringRessourceList::DataChanged(int) {}

String TStringRessourceList::Values(const String& name) const { return Utf8ToUtf16(DataFromName(name)); }
void TStringRessourceList::SetValues(const String& name, const String& value) {
  SetDataFromName(name, Utf16ToUtf8(value));
}
String TStringRessourceList::ValueFromIndex(int index) const { return Utf8ToUtf16(FData->Get(index)); }

void TStringRessourceList::AddStringsAsUTF8(const TXStringList& strings) {
  // Every source line becomes a new entry with a UTF-8 datum, even when its name is already
  // present.
  for (int i = 0; i < strings.Count(); ++i) AddNamedRessourceUTF8(strings.GetName(i), strings.ValueFromIndex(i));
}

void TStringRessourceList::SetStringsAsUTF8(const TXStringList& strings) {
  // Goes through SetValues, so existing names are overwritten with DataChanged, and only absent
  // names are added.
  for (int i = 0; i < strings.Count(); ++i) SetValues(strings.GetName(i), strings.ValueFromIndex(i));
}

// Merges by name using this list's IndexOf, so "M" from other updates "m" here. Entries added from
// other get no object.
void TStringRessourceList::SetDatas(const TStringRessourceList& other) {
  for (int i = 0; i < other.Count(); ++i) {
    int index = IndexOf(other.Names(i));
    if (index >= 0) SetData(index, other.Data(i));
    else AddNamedRessource(other.Names(i), other.Data(i));
  }
}

// Turning hashing off drops the array. Turning it on when already on does nothing; otherwise it
// computes one hash per current datum, in order.
void TStringRessourceList::SetHashData(bool value) {
  if (!value) {
    FHash.reset();
    return;
  }
  if (FHash) return;
  FHash = std::make_unique<TIntegerList>();
  FHash->SetCapacity(FData->Count());
  for (int i = 0; i < FData->Count(); ++i) FHash->Add(HashOf(FData->Get(i)));
}

String TStringRessourceList::NameValuesText() const {
  String r;
  // The datum is converted from the system code page, not UTF-8, so for non-ASCII bytes this
  // differs from Values.
  for (int i = 0; i < Count(); ++i) r += Names(i) + u'=' + AnsiToString(FData->Get(i)) + u"\r\n";
  return r;
}

void TStringRessourceList::SetNameValuesText(StringView text) {
  // Replaces the whole list. Each line splits at '=' into a name and a value, and the value is
  // converted to the system code page; "\r\nno equals", which has no '=', becomes one entry whose
  // name is the whole text.
  Clear();
  TStringIterator it;
  it.Init(text);
  while (!it.Eof()) {
    String name, value;
    it.CollectUntilChar(u'=', 0, name, 1);
    it.CollectUntilChar(u'\r', 0, value, 1);
    // A line with neither name nor value is skipped rather than added as an empty entry.
    if (name.empty() && value.empty()) continue;
    AddNamedRessource(name, StringToAnsi(value));
    // Consumes a line feed after the line's end so it does not begin the next name.
    if (it.Current() == u'\n') it.Next();
  }
}

String TStringRessourceList::NameValuesCommaText() const {
  String r;
  for (int i = 0; i < Count(); ++i) {
    if (i) r += u',';
    String datum = AnsiToString(FData->Get(i));
    String quoted;
    // Doubles each double quote in the datum, so say "hi" becomes "b=say ""hi""" once wrapped; the
    // name is not escaped.
    for (char16_t c : datum) {
      if (c == u'"') quoted += u'"';
      quoted += c;
    }
    r += u'"' + Names(i) + u'=' + quoted + u'"';
  }
  return r;
}

void TStringRessourceList::SetNameValuesCommaText(StringView text) {
  TXStringList items;
  items.SetCommaText(text);
  Clear();
  for (const auto& item : items) {
    size_t eq = item.FString.find(u'=');
    // An item without '=' becomes an entry with an empty name and the whole item as its datum;
    // otherwise the split is at the first '=', so "k=v=w" gives name k and datum v=w.
    if (eq == String::npos) AddNamedRessource(String(), StringToAnsi(item.FString));
    else AddNamedRessource(item.FString.substr(0, eq), StringToAnsi(StringView(item.FString).substr(eq + 1)));
  }
}

void TStringRessourceList::Delete(int index) {
  TRessourceList::Delete(index);
  FData->Delete(index);
  if (FHash) FHash->Delete(index);
}

void TStringRessourceList::Move(int curIndex, int newIndex) {
  // Equal indexes return before any array moves, and the web override checks the same condition
  // itself.
  if (curIndex == newIndex) return;
  TRessourceList::Move(curIndex, newIndex);
  FData->Move(curIndex, newIndex);
  if (FHash) FHash->Move(curIndex, newIndex);
}

void TStringRessourceList::Exchange(int indexA, int indexB) {
  TRessourceList::Exchange(indexA, indexB);
  FData->Exchange(indexA, indexB);
  if (FHash) FHash->Exchange(indexA, indexB);
}

void TStringRessourceList::Clear() {
  TRessourceList::Clear();
  FData->Clear();
  if (FHash) FHash->Clear();
}

void TStringRessourceList::WriteToFiler(TVirtualWriter& writer) const {
  TRessourceList::WriteToFiler(writer);
  // Version 1 writes a count and then one data string per entry; ReadFromFiler also accepts the
  // version 0 layout.
  writer.WriteVersion(1);
  writer.WriteInteger(u"Count", FData->Count());
  for (int i = 0; i < FData->Count(); ++i) writer.WriteDataString(u"String", FData->Get(i));
  writer.WriteVersionEnd();
}

void TStringRessourceList::ReadFromFiler(TVirtualReader& reader) {
  TRessourceList::ReadFromFiler(reader);
  int64_t version = reader.ReadVersion();
  if (version > 1 || version < 0) RaiseFilerException(version);
  // Remembers whether hashing was on and drops the hash array while the data is replaced; the
  // array is rebuilt at the end from the data just read.
  const bool hashed = HashData();
  FData->Clear();
  FHash.reset();
  if (version == 0) {
    FData->ReadFromFiler(reader);
    // Stored object values were addresses of the writing process: never
    // taken as objects here.
    for (int i = 0; i < FData->Count(); ++i) FData->PutID(i, MakeID64(0));
  } else {
    int64_t count = reader.ReadInteger(u"Count");
    // Checked before any datum is read, so the loop below never reads more entries than there are
    // names.
    if (count < 0 || count > FNames->Count()) RaiseOutOfStep(ClassName(), FNames->Count(), static_cast<int>(count < 0 ? -1 : count));
    // Read one by one: a false count ends in a read error, not an allocation.
    for (int64_t i = 0; i < count; ++i) FData->Add(reader.ReadDataString(u"String"));
  }
  reader.ReadVersionEnd();
  // Both versions end with this check, so a version 0 block whose data count differs from the name
  // count also raises.
  if (FData->Count() != FNames->Count()) RaiseOutOfStep(ClassName(), FNames->Count(), FData->Count());
  SetHashData(hashed);
}

// ---- TWebRessourceList -------------------------------------------------------------

TWebRessourceList::TWebRessourceList() : FMimeType(std::make_unique<TXStringList>()) {}
TWebRessourceList::~TWebRessourceList() = default;

// Inserts at the index the base returned, so the MIME list stays aligned with the names.
int TWebRessourceList::AddName(const String& name) {
  int index = TStringRessourceList::AddName(name);
  FMimeType->Insert(index, String());
  return index;
}

int TWebRessourceList::InsertName(int index, const String& name) {
  int i = TStringRessourceList::InsertName(index, name);
  FMimeType->Insert(i, String());
  return i;
}

void TWebRessourceList::Delete(int index) {
  TStringRessourceList::Delete(index);
  FMimeType->Delete(index);
}

void TWebRessourceList::Move(int curIndex, int newIndex) {
  TStringRessourceList::Move(curIndex, newIndex);
  // The base returns early for equal indexes, so this level must test that condition itself.
  if (curIndex != newIndex) FMimeType->Move(curIndex, newIndex);
}

void TWebRessourceList::Exchange(int indexA, int indexB) {
  TStringRessourceList::Exchange(indexA, indexB);
  FMimeType->Exchange(indexA, indexB);
}

void TWebRessourceList::Clear() {
  TStringRessourceList::Clear();
  FMimeType->Clear();
}

void TWebRessourceList::WriteToFiler(TVirtualWriter& writer) const {
  TStringRessourceList::WriteToFiler(writer);
  writer.WriteVersion(0);
  FMimeType->WriteToFiler(writer, u"MimeTypes", false);
  writer.WriteVersionEnd();
}

void TWebRessourceList::ReadFromFiler(TVirtualReader& reader) {
  TStringRessourceList::ReadFromFiler(reader);
  int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FMimeType->ReadFromFiler(reader, u"MimeTypes");
  for (int i = 0; i < FMimeType->Count(); ++i) FMimeType->PutID(i, MakeID64(0));
  reader.ReadVersionEnd();
  // Checked after the block end, against the name count that the base levels already matched to
  // the data count.
  if (FMimeType->Count() != Count()) RaiseOutOfStep(ClassName(), Count(), FMimeType->Count());
}

}  // namespace olvarn
