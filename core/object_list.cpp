/*
 * Stores and restores object lists and lists of integers, 64-bit integers, doubles and 64-bit IDs
 * through the filer readers and writers, and manages the object list's raw pointer array. An
 * object list is written as version 0 with an "Items" list. Each entry is a null marker, or a
 * class given by name on its first appearance and by index afterwards, followed by that item's own
 * data. Reading tells these apart by the next value's type tag. Numeric lists write a count and
 * then either one little-endian raw block, for binary filers, or a list of single values. An
 * owning object list deletes its items when cleaned; a shared one only refers to them.
 */
#include "core/object_list.h"

#include <algorithm>
#include <cstring>

#include "core/binary_filer.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/streams.h"

namespace olvarn {

// Each list class is recorded under its own name with TClipBoardAble as parent and registered, so
// a stored class name can create it again.
OLVARN_IMPLEMENT_CLASS(TObjectList, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TIntegerList, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TInt64List, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TDoubleList, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TID64List, TClipBoardAble)

namespace {

[[noreturn]] void RaiseBrokenPersistence() { RaiseBrokenObjectListPersistence(); }

// Lists nested in lists read themselves recursively: stored data deeper
// than this is refused instead of exhausting the stack.
constexpr int kMaxListNesting = 1024;
// Per thread, so reads on different threads do not add to one count.
thread_local int gListNesting = 0;

// Counts one level of list reading for as long as it lives. The destructor gives the level back
// even when the read throws, and a constructor that refuses leaves the count unchanged.
struct TNestingGuard {
  TNestingGuard() {
    if (gListNesting >= kMaxListNesting) RaiseBrokenPersistence();
    ++gListNesting;
  }
  ~TNestingGuard() { --gListNesting; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;
};

bool IsBinaryReader(TVirtualReader& reader) { return dynamic_cast<TBinaryReader*>(&reader) != nullptr; }
bool IsBinaryWriter(TVirtualWriter& writer) { return dynamic_cast<TBinaryWriter*>(&writer) != nullptr; }

// A stored count of elements of elemSize bytes read as a raw block: checked
// against the bytes left before anything is allocated.
int32_t CheckedRawCount(TVirtualReader& reader, int64_t count, int64_t elemSize, const String& className) {
  if (count < 0 || count > INT32_MAX)
    throw EReadError(Format(u"%s.ReadFromFiler : invalid count %d", {className, count}));
  TStream* s = reader.Stream();
  int64_t left = s->Size() - s->Position();
  // count is at most INT32_MAX and elemSize at most 8 here, so the product fits in 64 bits; 1000
  // doubles need 8000 bytes still unread.
  if (count * elemSize > left) throw EReadError(u"Stream read error");
  return static_cast<int32_t>(count);
}

void CheckCount(int64_t count, const String& className) {
  if (count < 0 || count > INT32_MAX)
    throw EReadError(Format(u"%s.ReadFromFiler : invalid count %d", {className, count}));
}

}  // namespace

// ---- object-list persistence --------------------------------------------------

void RaiseBrokenObjectListPersistence() { throw Exception(u" ObjectList detected a broken item persistence."); }

void WriteObjectListToFiler(TVirtualWriter& writer, const IReadOnlyObjectList& list) {
  writer.WriteVersion(0);
  writer.WriteListBegin(u"Items");
  // Classes are kept in order of first appearance: items of classes A, B, A write ClassName A,
  // ClassName B, then ClassID 0.
  std::vector<TClass> seen;
  const int count = list.Count();
  for (int i = 0; i < count; ++i) {
    TObject* item = list.GetItem(i);
    if (!item) {
      writer.WriteBoolean(u"IsObject", false);
      writer.WriteInteger(u"RawValue", 0);
      continue;
    }
    // Only TVirtualConstructedObject items can be stored; any other item stops the write, naming
    // its index and class.
    auto* obj = dynamic_cast<TVirtualConstructedObject*>(item);
    if (!obj)
      throw EFilerException(Format(u"ObjectList.WriteToFiler : item %d of class %s cannot be stored",
                                   {i, item->ClassName()}));
    TClass cls = obj->ClassType();
    auto it = std::find(seen.begin(), seen.end(), cls);
    if (it == seen.end()) {
      writer.WriteString(u"ClassName", cls->ClassName());
      seen.push_back(cls);
    } else {
      writer.WriteInteger(u"ClassID", it - seen.begin());
    }
    writer.WriteObjectBegin(u"Item", cls);
    obj->WriteToFiler(writer);
    writer.WriteObjectEnd();
  }
  writer.WriteListEnd();
  writer.WriteVersionEnd();
}

void ReadObjectListFromFiler(TVirtualReader& reader, const TObjectCreatedHook& hook,
                             const std::function<void(TObject* item)>& add) {
  // Held for the whole call, including the reads of nested items that call back in here.
  TNestingGuard nesting;
  int64_t version = reader.ReadVersion();
  if (version != 0) TReadWriteAble::RaiseFilerException(u"ObjectList", version);
  reader.ReadListBegin(u"Items");
  std::vector<TClass> seen;
  while (!reader.EndOfList()) {
    // The value's type decides the entry kind: an integer is a class index, a string a class name,
    // a boolean a null entry.
    uint8_t tag = reader.NextValue() & 0x7F;
    TClass cls = nullptr;
    switch (tag) {
      case vaInt8:
      case vaInt16:
      case vaInt32: {
        int64_t id = reader.ReadInteger(u"ClassID");
        // The cast turns a negative index into a huge one, so it fails the same bound as an index
        // past the known classes.
        if (static_cast<uint64_t>(id) >= seen.size()) RaiseBrokenPersistence();
        cls = seen[static_cast<size_t>(id)];
        break;
      }
      case vaString:
      case vaLString:
      case vaUTF8String: {
        cls = FindClassCached(reader.ReadString(u"ClassName"), true);
        // Only classes of the object model can be made from stored data.
        if (!cls->InheritsFrom(&TVirtualConstructedObject::StaticClass()) || !cls->Factory)
          RaiseBrokenPersistence();
        // Only name entries extend the table, in the same order the writer appended them, so later
        // indexes resolve to the same classes.
        seen.push_back(cls);
        break;
      }
      case vaFalse:
      case vaTrue: {
        reader.ReadBoolean(u"IsObject");
        // A stored value is never taken as an address: only null entries
        // are valid in stored data.
        if (reader.ReadInteger(u"RawValue") != 0) RaiseBrokenPersistence();
        add(nullptr);
        continue;
      }
      default:
        RaiseBrokenPersistence();
    }
    std::unique_ptr<TVirtualConstructedObject> item = NewObjectOf(cls);
    if (!item) RaiseBrokenPersistence();
    // The hook sees the new item before any of its data is read.
    if (hook) hook(item.get());
    reader.ReadObjectBegin(u"Item");
    {
      // An owning object list frees its items only when told to: the items a
      // nested list read before its read failed go with it.
      TScopeExit freeNested([&] {
        // The nested list itself is still held by the unique_ptr and is deleted once the exception
        // leaves this loop body.
        if (auto* nested = dynamic_cast<TObjectList*>(item.get()); nested && !nested->Shared()) nested->Clean();
      });
      item->ReadFromFiler(reader);
      freeNested.Dismiss();
    }
    reader.ReadObjectEnd();
    // The list takes ownership only once add returns; if add throws, the unique_ptr still deletes
    // the item.
    add(item.get());
    (void)item.release();
  }
  reader.ReadListEnd();
}

// ---- TObjectList ---------------------------------------------------------------

std::unique_ptr<TObjectList> TObjectList::CreateShared() {
  auto list = std::make_unique<TObjectList>();
  list->FShared = true;
  return list;
}

// Capacity runs 0, 8, 20, 38, 65: half as much again, plus eight.
void TObjectList::Grow() { SetCapacity(FCapacity + FCapacity / 2 + 8); }

// DeleteAndFree and Clean call this first; a shared list only refers to objects owned elsewhere.
void TObjectList::CheckNotShared() const {
  if (FShared)
    throw EListErrorSharedViolation(ClassName() + u" is a SHARED list, item destruction is NOT allowed.");
}

int TObjectList::Add(TObject* item) {
  if (FCount == FCapacity) Grow();
  FItems[static_cast<size_t>(FCount)] = item;
  return FCount++;
}

void TObjectList::Insert(int index, TObject* item) {
  if (FCount == FCapacity) Grow();
  auto* p = FItems.data();
  // Moves the FCount - index pointers from index up one slot; an index equal to FCount appends.
  std::memmove(p + index + 1, p + index, sizeof(TObject*) * static_cast<size_t>(FCount - index));
  p[index] = item;
  ++FCount;
}

// Copies the pointers, not the objects, and returns the index of the first copied entry: 0 for a
// null list, the old count for an empty one.
int TObjectList::AddList(const TObjectList* other) {
  if (!other) return 0;
  int first = FCount;
  int n = other->FCount;
  if (n == 0) return first;
  if (FCount + n > FCapacity) SetCapacity(FCount + n);
  std::memmove(FItems.data() + FCount, other->FItems.data(), sizeof(TObject*) * static_cast<size_t>(n));
  FCount += n;
  return first;
}

void TObjectList::Delete(int index) {
  auto* p = FItems.data();
  // Only the pointer leaves the list; the object is not deleted.
  --FCount;
  std::memmove(p + index, p + index + 1, sizeof(TObject*) * static_cast<size_t>(FCount - index));
}

int TObjectList::Remove(TObject* item) {
  int i = IndexOf(item);
  if (i >= 0) Delete(i);
  return i;
}

int TObjectList::IndexOf(const TObject* item) const {
  for (int i = 0; i < FCount; ++i)
    if (FItems[static_cast<size_t>(i)] == item) return i;
  return -1;
}

// A null return means either an empty list or a null last entry.
TObject* TObjectList::Pop() {
  if (FCount == 0) return nullptr;
  return FItems[static_cast<size_t>(--FCount)];
}

// Drops null entries and keeps the order of the rest; the capacity stays.
void TObjectList::Pack() {
  auto* p = FItems.data();
  int j = 0;
  for (int i = 0; i < FCount; ++i)
    if (p[i]) p[j++] = p[i];
  FCount = j;
}

void TObjectList::Clear() {
  FCount = 0;
  FCapacity = 0;
  // Swapping with an empty vector releases the storage; the objects are not deleted.
  std::vector<TObject*>().swap(FItems);
}

void TObjectList::SetCount(int n) {
  if (n < 0) n = 0;
  if (n > FCapacity) SetCapacity(n);
  // Grown slots are set to null; shrinking drops entries without deleting them.
  for (int i = FCount; i < n; ++i) FItems[static_cast<size_t>(i)] = nullptr;
  FCount = n;
}

void TObjectList::SetCapacity(int n) {
  if (n < 0) n = 0;
  if (n == FCapacity) return;
  FItems.resize(static_cast<size_t>(n));
  FCapacity = n;
  // A capacity below the count cuts the count too.
  if (FCount > n) FCount = n;
}

void TObjectList::DeleteAndFree(int index) {
  CheckNotShared();
  TObject* obj = FItems[static_cast<size_t>(index)];
  // Taken out before the delete, so a destructor that searches the list no longer finds the item.
  Delete(index);
  delete obj;
}

void TObjectList::Clean() {
  CheckNotShared();
  // An item's destructor may take entries out of this very list.
  for (int i = FCount - 1; i >= 0; --i) {
    // A destructor that removed entries may have shortened the list below i.
    if (i >= FCount) continue;
    TObject* obj = FItems[static_cast<size_t>(i)];
    // Nulled before the delete, so a destructor looking through the list sees no pointer to the
    // object being freed.
    FItems[static_cast<size_t>(i)] = nullptr;
    delete obj;
  }
  Clear();
}

// Deletes the items, then the list, then nulls the caller's pointer; a null list does nothing.
void TObjectList::CleanFree(TObjectList*& list) {
  if (!list) return;
  list->Clean();
  delete list;
  list = nullptr;
}

void TObjectList::CleanFree(std::unique_ptr<TObjectList>& list) {
  if (!list) return;
  list->Clean();
  list.reset();
}

void TObjectList::Assign(const TPersistent* source) {
  if (source == this) return;
  auto* src = dynamic_cast<const TObjectList*>(source);
  // References are copied only when the source is shared and both lists are exactly TObjectList,
  // and this list then becomes shared too; every other case makes new objects.
  if (src && src->FShared && src->ClassType() == &StaticClass() && ClassType() == &StaticClass()) {
    // Copy the references first: the source may share this list's items.
    std::vector<TObject*> entries(src->begin(), src->end());
    if (FShared) FCount = 0; else Clean();
    SetCapacity(static_cast<int>(entries.size()));
    FShared = true;
    for (TObject* e : entries) Add(e);
    return;
  }
  if (!source) {
    // A null source only empties the list: owned items are deleted, shared ones only dropped.
    if (FShared) FCount = 0; else Clean();
    return;
  }
  // The classes must match exactly: a subclass does not take a parent's data, nor the reverse.
  if (source->ClassType() != ClassType())
    throw EConvertError(
        Format(u"%s.Assign: got wrong class type : %s!", {ClassName(), source->ClassName()}));
  // The copy is written before this list lets go of its items, which the
  // source may hold too.
  TMemoryStream stream;
  {
    TBinaryWriter writer(&stream, 16384);
    src->WriteToFiler(writer);
  }
  // After the copy is read back, this list owns new objects, since reading clears the shared flag.
  if (FShared) FCount = 0; else Clean();
  SetCapacity(src->FCount);
  stream.SetPosition(0);
  TBinaryReader reader(&stream, 16384);
  ReadFromFiler(reader);
}

void TObjectList::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  WriteObjectListToFiler(writer, *this);
}

void TObjectList::ReadFromFiler(TVirtualReader& reader) { ReadFromFilerWithHook(reader, nullptr); }

void TObjectList::ReadFromFilerWithHook(TVirtualReader& reader, const TObjectCreatedHook& hook) {
  reader.ReadObjectBegin(u"");
  // Earlier items are deleted only if this list owned them; afterwards the list owns what it
  // reads.
  if (FShared) Clear(); else Clean();
  FShared = false;
  ReadObjectListFromFiler(reader, hook, [this](TObject* item) { Add(item); });
  reader.ReadObjectEnd();
}

// ---- TIntegerList ----------------------------------------------------------------

void TIntegerList::Assign(const TPersistent* source) {
  // A null source empties the list; TIntegerList and TInt64List sources are copied by value, and
  // any other class raises EConvertError.
  if (!source) {
    Clear();
    return;
  }
  if (source == this) return;
  if (auto* s = dynamic_cast<const TIntegerList*>(source)) {
    AssignValues(s->begin(), s->end());
    return;
  }
  if (auto* s = dynamic_cast<const TInt64List*>(source)) {
    AssignValues(s->begin(), s->end());
    return;
  }
  throw EConvertError(ClassName() + u".Assign : got wrong class type !");
}

void TIntegerList::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  writer.WriteInteger(u"Count", FCount);
  // No Values follow a zero count; the reader returns early on zero to match.
  if (FCount <= 0) return;
  if (IsBinaryWriter(writer)) {
    // Four bytes per value, least significant first: -2 becomes FE FF FF FF.
    std::string block(static_cast<size_t>(FCount) * 4, '\0');
    for (int i = 0; i < FCount; ++i) {
      uint32_t v = static_cast<uint32_t>(FItems[static_cast<size_t>(i)]);
      for (int b = 0; b < 4; ++b) block[static_cast<size_t>(i) * 4 + b] = static_cast<char>(v >> (8 * b));
    }
    writer.Write(u"Values", block.data(), static_cast<int32_t>(block.size()));
  } else {
    writer.WriteListBegin(u"Values");
    for (int i = 0; i < FCount; ++i) writer.WriteInteger(u"", FItems[static_cast<size_t>(i)]);
    writer.WriteListEnd();
  }
}

void TIntegerList::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  int64_t count = reader.ReadInteger(u"Count");
  if (IsBinaryReader(reader)) {
    int32_t n = CheckedRawCount(reader, count, 4, ClassName());
    Clear();
    SetCount(n);
    if (n == 0) return;
    std::string block(static_cast<size_t>(n) * 4, '\0');
    reader.Read(u"Values", block.data(), static_cast<int32_t>(block.size()));
    for (int i = 0; i < n; ++i) {
      uint32_t v = 0;
      // Bytes are reassembled least significant first and reinterpreted as signed, so FE FF FF FF
      // reads back as -2.
      for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<uint8_t>(block[static_cast<size_t>(i) * 4 + b])) << (8 * b);
      FItems[static_cast<size_t>(i)] = static_cast<int32_t>(v);
    }
  } else {
    // The text form only range-checks the count; values are added one by one as they are read.
    CheckCount(count, ClassName());
    Clear();
    if (count == 0) return;
    reader.ReadListBegin(u"Values");
    for (int64_t i = 0; i < count; ++i) Add(static_cast<int32_t>(reader.ReadInteger(u"")));
    reader.ReadListEnd();
  }
}

// ---- TInt64List ------------------------------------------------------------------

void TInt64List::AddSeries(int n, int64_t first, int64_t step) {
  // Computed in unsigned arithmetic, so a series that passes INT64_MAX wraps instead of
  // overflowing: n 3, first 10, step 5 adds 10, 15, 20.
  if (n <= 0) return;
  EnsureCapacity(FCount + n);
  uint64_t v = static_cast<uint64_t>(first);
  for (int i = 0; i < n; ++i) {
    Add(static_cast<int64_t>(v));
    v += static_cast<uint64_t>(step);
  }
}

void TInt64List::SetDelimited(char16_t separator, StringView text) {
  Clear();
  if (text.empty()) return;
  size_t start = 0;
  // The pass runs one past the end so the last piece is taken. The given separator, commas and
  // semicolons all split, and empty pieces become 0: "1,,3;" gives 1, 0, 3, 0.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator && text[i] != u',' && text[i] != u';') continue;
    StringView piece = text.substr(start, i - start);
    Add(piece.empty() ? 0 : StrToInt64(piece));
    start = i + 1;
  }
}

String TInt64List::GetDelimited(char16_t separator) const {
  String r;
  for (int i = 0; i < FCount; ++i) {
    // Only the given separator is written, which SetDelimited also accepts.
    if (i) r += separator;
    r += IntToStr(FItems[static_cast<size_t>(i)]);
  }
  return r;
}

void TInt64List::Assign(const TPersistent* source) {
  if (!source) {
    Clear();
    return;
  }
  if (source == this) return;
  // Works like TIntegerList::Assign: a null source empties the list, either integer list is copied
  // by value, and other classes raise.
  if (auto* s = dynamic_cast<const TInt64List*>(source)) {
    AssignValues(s->begin(), s->end());
    return;
  }
  if (auto* s = dynamic_cast<const TIntegerList*>(source)) {
    AssignValues(s->begin(), s->end());
    return;
  }
  throw EConvertError(Format(u"%s.Assign: got wrong class type !", {ClassName()}));
}

void TInt64List::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  if (FCount == 0) {
    writer.WriteInteger(u"Count", 0);
    return;
  }
  if (!IsBinaryWriter(writer)) {
    writer.WriteInteger(u"Count", FCount);
    writer.WriteListBegin(u"Values");
    for (int i = 0; i < FCount; ++i) writer.WriteInt64(u"", FItems[static_cast<size_t>(i)]);
    writer.WriteListEnd();
    return;
  }
  // Each value takes four bytes unless one lies outside the 32-bit range; then a true 64bit flag
  // precedes Count and every value takes eight. Lists of small values thus write the same fields
  // as TIntegerList.
  bool wide = std::any_of(begin(), end(), [](int64_t v) { return v < INT32_MIN || v > INT32_MAX; });
  if (wide) writer.WriteBoolean(u"64bit", true);
  writer.WriteInteger(u"Count", FCount);
  const int size = wide ? 8 : 4;
  std::string block(static_cast<size_t>(FCount) * size, '\0');
  for (int i = 0; i < FCount; ++i) {
    uint64_t v = static_cast<uint64_t>(FItems[static_cast<size_t>(i)]);
    for (int b = 0; b < size; ++b) block[static_cast<size_t>(i) * size + b] = static_cast<char>(v >> (8 * b));
  }
  writer.Write(u"Values", block.data(), static_cast<int32_t>(block.size()));
}

void TInt64List::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  bool wide = false;
  // Only a binary list with wide values starts with a boolean; any other first value is Count.
  if (reader.NextValue() == vaTrue) wide = reader.ReadBoolean(u"64bit");
  int64_t count = reader.ReadInteger(u"Count");
  if (!IsBinaryReader(reader)) {
    CheckCount(count, ClassName());
    Clear();
    if (count == 0) return;
    reader.ReadListBegin(u"Values");
    for (int64_t i = 0; i < count; ++i) Add(reader.ReadInt64(u""));
    reader.ReadListEnd();
    return;
  }
  const int size = wide ? 8 : 4;
  int32_t n = CheckedRawCount(reader, count, size, ClassName());
  Clear();
  SetCount(n);
  if (n == 0) return;
  std::string block(static_cast<size_t>(n) * size, '\0');
  reader.Read(u"Values", block.data(), static_cast<int32_t>(block.size()));
  for (int i = 0; i < n; ++i) {
    uint64_t v = 0;
    for (int b = 0; b < size; ++b)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(block[static_cast<size_t>(i) * size + b])) << (8 * b);
    // Four-byte values are sign-extended through int32: FE FF FF FF gives -2.
    FItems[static_cast<size_t>(i)] = size == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
  }
}

// ---- TDoubleList -----------------------------------------------------------------

void TDoubleList::Assign(const TPersistent* source) {
  if (!source) {
    Clear();
    return;
  }
  if (source == this) return;
  // Only a TDoubleList source is accepted; its values are copied as they are.
  auto* s = dynamic_cast<const TDoubleList*>(source);
  if (!s) throw EConvertError(ClassName() + u".Assign : got wrong class type !");
  SetCapacity(s->FCount);
  FCount = 0;
  SetCount(s->FCount);
  std::copy(s->FItems.begin(), s->FItems.begin() + s->FCount, FItems.begin());
}

void TDoubleList::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  writer.WriteInteger(u"Count", FCount);
  if (FCount <= 0) return;
  // Each double's eight IEEE bytes go least significant first; this block form is written for text
  // writers too.
  std::string block(static_cast<size_t>(FCount) * 8, '\0');
  for (int i = 0; i < FCount; ++i) {
    uint64_t v;
    std::memcpy(&v, &FItems[static_cast<size_t>(i)], 8);
    for (int b = 0; b < 8; ++b) block[static_cast<size_t>(i) * 8 + b] = static_cast<char>(v >> (8 * b));
  }
  writer.Write(u"Values", block.data(), static_cast<int32_t>(block.size()));
}

void TDoubleList::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  int64_t count = reader.ReadInteger(u"Count");
  // The raw block is read whatever the reader type, checked against the reader's stream.
  int32_t n = CheckedRawCount(reader, count, 8, ClassName());
  Clear();
  SetCount(n);
  if (n == 0) return;
  std::string block(static_cast<size_t>(n) * 8, '\0');
  reader.Read(u"Values", block.data(), static_cast<int32_t>(block.size()));
  for (int i = 0; i < n; ++i) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(block[static_cast<size_t>(i) * 8 + b])) << (8 * b);
    std::memcpy(&FItems[static_cast<size_t>(i)], &v, 8);
  }
}

// ---- TID64List -------------------------------------------------------------------

TID64List::TID64List() : FList(std::make_unique<TInt64List>()) {}
TID64List::~TID64List() = default;

TID64 TID64List::operator[](int index) const { return MakeID64((*FList)[index]); }
int TID64List::Add(TID64 id) { return FList->Add(id.ID); }

void TID64List::Assign(const TPersistent* source) {
  // A TID64List source is replaced by its inner list, so TID64List, TInt64List and TIntegerList
  // sources, and null, all go through TInt64List::Assign.
  if (auto* s = dynamic_cast<const TID64List*>(source)) source = s->FList.get();
  if (source == FList.get()) return;
  try {
    FList->Assign(source);
  } catch (const EConvertError&) {
    // The inner list's error is raised again under this class's name.
    throw EConvertError(Format(u"%s.Assign: got wrong class type !", {ClassName()}));
  }
}

// Stored exactly as the inner TInt64List, with nothing of its own.
void TID64List::WriteToFiler(TVirtualWriter& writer) const { FList->WriteToFiler(writer); }
void TID64List::ReadFromFiler(TVirtualReader& reader) { FList->ReadFromFiler(reader); }

}  // namespace olvarn
