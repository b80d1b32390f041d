// The library's string lists: TXStringList (text items) and TRawByteStringList
// (byte-string items), each item carrying an 8-byte tag that holds either an
// object reference or a TID64 record identifier, and the delimited-text rules
// that every string list of the program follows.
//
// TXStringList is unsorted, case-insensitive and accepts duplicates by
// default; its duplicate rule applies to unsorted lists too. Its text form
// ends every line with CR LF. Neither list owns the objects its tags refer
// to (only TXStringList::FreeObjects frees them).
//
// Lists are not thread-safe: one thread at a time, shared lists are guarded
// by their owners.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/id64.h"
#include "core/scope_exit.h"
#include "core/object.h"
#include "core/types.h"

namespace olvarn {

class TStream;
class TVirtualWriter;
class TVirtualReader;

// Rule for adding a string equal to one already in the list.
enum TDuplicates { dupIgnore, dupAccept, dupError };

// Text encodings a list can be saved in. ANSI is the system code page
// (Windows-1252); UTF8, Unicode (UTF-16LE) and BigEndianUnicode are written
// after their byte-order mark; UTF8NoBOM and ASCII have none.
enum class TTextEncoding { ANSI, ASCII, UTF8, UTF8NoBOM, Unicode, BigEndianUnicode };

// The byte-order mark of an encoding ('' when it has none) and the text in it.
RawByteString EncodingPreamble(TTextEncoding encoding);
RawByteString EncodeText(StringView text, TTextEncoding encoding);

// One element of a TXStringList. The null tag is 0; an object reference is
// stored zero-extended.
struct TXStringItem {
  String FString;
  TID64 FTag;
};

class TXStringList : public TObject {
  OLVARN_CLASS(TXStringList)

 public:
  TXStringList();
  ~TXStringList() override;
  TXStringList(const TXStringList&) = delete;
  TXStringList& operator=(const TXStringList&) = delete;

  // Fired after every change while no update is open, and once when the last
  // update closes. Cleared first by the destructor.
  TNotifyEvent OnChange;

  // ---- settings
  bool Sorted() const { return FSorted; }
  // Switching on sorts the list first; no effect when unchanged.
  void SetSorted(bool value);
  bool CaseSensitive() const { return FCaseSensitive; }
  // A change on a sorted list of more than one item sorts it again.
  void SetCaseSensitive(bool value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  char16_t Delimiter() const { return FDelimiter; }
  void SetDelimiter(char16_t value) { FDelimiter = value; }
  char16_t QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(char16_t value) { FQuoteChar = value; }
  char16_t NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char16_t value) { FNameValueSeparator = value; }
  // With the strict delimiter only the delimiter ends an unquoted value.
  bool StrictDelimiter() const { return FStrictDelimiter; }
  void SetStrictDelimiter(bool value) { FStrictDelimiter = value; }

  // ---- size
  int Count() const { return FCount; }
  // n <= 0 means 0; shrinking drops items from the end without an event;
  // growing adds empty items through AddObject inside one update.
  void SetCount(int n);
  int Capacity() const { return FCapacity; }
  // Reallocates to exactly n items; items beyond n are dropped first.
  virtual void SetCapacity(int n);

  // ---- items. Indexes outside 0..Count-1 raise Exception "Index out of bounds: %d".
  const String& Get(int index) const;
  const String& operator[](int index) const { return Get(index); }
  // On a sorted list an item that no longer fits its place moves to its
  // sorted place under the duplicate rule. Under dupError the list is left
  // unchanged when an equal string exists elsewhere.
  virtual void Put(int index, const String& s);
  // The tag read as an object reference.
  virtual TObject* GetObject(int index) const;
  virtual void PutObject(int index, TObject* object);
  TID64 GetID(int index) const;
  void PutID(int index, TID64 id);
  const TXStringItem* begin() const { return FItems.get(); }
  const TXStringItem* end() const { return FItems.get() + FCount; }

  // Add with the duplicate rule: the index of the new item, or of the equal
  // item when dupIgnore leaves the list unchanged; dupError raises
  // EStringListError. A sorted list inserts at the sorted place.
  virtual int Add(const String& s);
  virtual int AddObject(const String& s, TObject* object);
  int AddID(const String& s, TID64 id);
  // Index 0..Count; raises EStringListError on a sorted list.
  virtual void Insert(int index, const String& s);
  virtual void InsertObject(int index, const String& s, TObject* object);
  void InsertID(int index, const String& s, TID64 id);
  virtual void Delete(int index);
  // Deletes the first item equal to s; its former index, or -1.
  int Remove(const String& s);
  // Empties the list and releases the array (nothing happens on an empty list).
  virtual void Clear();
  // Swaps strings and tags; allowed on sorted lists.
  virtual void Exchange(int index1, int index2);
  // Takes the item out and inserts it at the new index (not on a sorted list).
  void Move(int curIndex, int newIndex);

  // ---- search
  virtual int IndexOf(const String& s) const;
  // Binary search of a sorted list: true when found; index is the first equal
  // item under dupAccept, else the equal item met, or the insertion place.
  virtual bool Find(const String& s, int& index) const;
  virtual int IndexOfObject(const TObject* object) const;
  int IndexOfID(TID64 id) const;
  virtual int CompareStrings(StringView a, StringView b) const;

  // ---- names and values (with the list's name/value separator)
  virtual int IndexOfName(const String& name) const;
  // The text before the first separator, '' when the item has none.
  String GetName(int index) const;
  // The text after the name and the separator, '' when absent.
  String GetValue(const String& name) const;
  // A non-empty value sets or adds "name=value"; an empty one deletes the item.
  void SetValue(const String& name, const String& value);
  // The text after the first '=' (always '='), '' for a negative index.
  String ValueFromIndex(int index) const;

  // ---- objects
  // Frees every tag's object and resets every tag to the null tag.
  void FreeObjects();

  // ---- whole list
  // Every item followed by CR LF; '' for an empty list.
  String Text() const;
  // One item per line (CR, LF or CR LF); a NUL ends the text. No duplicate
  // rule; a sorted list is sorted once at the end.
  void SetText(StringView text);
  // Delimited text with ',' and '"', without the strict delimiter.
  String CommaText() const;
  void SetCommaText(StringView text);
  // Delimited text with the list's delimiter, quote and strict option.
  String DelimitedText() const;
  void SetDelimitedText(StringView text);
  virtual void AddStrings(const TXStringList& strings);
  // From a TXStringList: clears, copies Sorted, Duplicates, CaseSensitive,
  // the delimited-text settings and the items with their tags. From nothing: clears.
  virtual void Assign(const TXStringList* source);
  void RemoveEmpty();
  // Removes characters with codes up to 32 at both ends of every item.
  void TrimAll();
  void ApplyFunc(const std::function<String(const String&)>& func);
  // Clears, then adds the pieces of text between occurrences of separator;
  // the last piece is always added; an empty separator adds the whole text.
  void Split(StringView text, StringView separator);

  // ---- files and filers
  // Reads the file with its encoding detected (byte-order mark, else UTF-8
  // when valid, else the system code page) and sets Text.
  virtual void LoadFromFile(const String& fileName);
  // Replaces the file in one step (a temporary file in the same folder renamed
  // over it, its permission bits kept) with Text in the encoding, after its
  // byte-order mark; a failed write leaves the previous file whole. Raises
  // EOSError when the file cannot be examined or written.
  virtual void SaveToFile(const String& fileName, TTextEncoding encoding);
  // From the stream's position to its end, decoded as LoadFromFile does.
  void LoadFromStream(TStream& stream);
  // Text in the encoding, after its byte-order mark, at the stream's position.
  void SaveToStream(TStream& stream, TTextEncoding encoding) const;
  void WriteToFiler(TVirtualWriter& writer, const String& name, bool storeObjects) const;
  void ReadFromFiler(TVirtualReader& reader, const String& name);

  // ---- updates
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // Stores string and tag at the index (0..Count), growing when full, and
  // fires OnChange. No sorted or duplicate check.
  virtual void InsertItem(int index, const String& s, TID64 tag);
  // Sorts the items (with their tags); nothing for a list flagged sorted.
  virtual void Sort();

 protected:
  virtual void Changed();
  virtual void SetUpdateState(bool updating);

 private:
  void CheckIndex(int index) const;
  void Grow();
  void QuickSort(int lo, int hi);
  void ExchangeItems(int i, int j);
  int AddWithRule(const String& s, TID64 tag);
  bool EqualElsewhere(const String& s, int index) const;
  void AppendRaw(String s, TID64 tag);

  std::unique_ptr<TXStringItem[]> FItems;
  int FCount = 0;
  int FCapacity = 0;
  int FUpdateCount = 0;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FStrictDelimiter = false;
  TDuplicates FDuplicates = dupAccept;
  char16_t FDelimiter = u',';
  char16_t FQuoteChar = u'"';
  char16_t FNameValueSeparator = u'=';
};

// One update of a list held for a scope: BeginUpdate when made, EndUpdate
// (which fires the change notification) once, at End() or when the scope ends.
// An error of EndUpdate goes to the caller on a normal road out; while an
// exception leaves the scope, that one is reported and the EndUpdate error is
// logged and dropped (the rule of TScopeExit).
class TXStringListUpdate {
 public:
  explicit TXStringListUpdate(TXStringList& list) : FList(Begin(list)), FEnd(TEnd{list}) {}
  // Ends the update now (the notification's error goes to the caller).
  void End() {
    FEnd.Dismiss();
    FList.EndUpdate();
  }

 private:
  struct TEnd {
    TXStringList& List;
    void operator()() const { List.EndUpdate(); }
  };
  static TXStringList& Begin(TXStringList& list) {
    list.BeginUpdate();
    return list;
  }
  TXStringList& FList;
  TScopeExit<TEnd> FEnd;
};

// The library's factory: a new empty list, unsorted, dupAccept, case-insensitive.
std::unique_ptr<TXStringList> CreateXStringList();
// A new list filled from comma text; every item gets the object when one is given.
std::unique_ptr<TXStringList> CreateXStringListFromCommaText(StringView text, TObject* object = nullptr);

// The delimited-text rules of every string list of the program.
String StringsGetDelimitedText(const TXStringList& list);
void StringsSetDelimitedText(TXStringList& list, StringView text);
String StringsGetValueFromIndex(const TXStringList& list, int index);
// The object of the item found by IndexOf, or nullptr.
TObject* StringsObjectOf(const TXStringList& list, const String& s);

// ---------------------------------------------------------------------------

struct TRawByteStringItem {
  RawByteString FString;
  TID64 FTag;
};

// A light list of byte strings: no events, no sorting, no duplicate rule.
// Indexes outside 0..Count-1 raise Exception "Index out of bounds: %d".
class TRawByteStringList : public TObject {
  OLVARN_CLASS(TRawByteStringList)

 public:
  TRawByteStringList();
  ~TRawByteStringList() override;
  TRawByteStringList(const TRawByteStringList&) = delete;
  TRawByteStringList& operator=(const TRawByteStringList&) = delete;

  int Count() const { return FCount; }
  void SetCount(int n);
  int Capacity() const { return FCapacity; }
  void SetCapacity(int n);

  int Add(const RawByteString& s);
  int AddObject(const RawByteString& s, TObject* object);
  int AddID(const RawByteString& s, TID64 id);
  void AddStrings(const TRawByteStringList& other);
  void Assign(const TRawByteStringList& other);

  const RawByteString& Get(int index) const;
  const RawByteString& operator[](int index) const { return Get(index); }
  void Put(int index, const RawByteString& s);
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* object);
  TID64 GetID(int index) const;
  void PutID(int index, TID64 id);
  void Delete(int index);
  void Exchange(int index1, int index2);
  void Move(int curIndex, int newIndex);
  void Clear();
  const TRawByteStringItem* begin() const { return FItems.get(); }
  const TRawByteStringItem* end() const { return FItems.get() + FCount; }

  // First item that begins with name followed by '=', compared without case
  // in the system code page; -1 when none.
  int IndexOfName(std::string_view name) const;
  RawByteString GetName(int index) const;
  RawByteString GetValue(std::string_view name) const;
  RawByteString GetValueFromIndex(int index) const;

  // CR LF after every item; lines split at CR, LF or CR LF.
  RawByteString GetText() const;
  void SetText(std::string_view text);
  void TrimAll();
  void ApplyFunc(const std::function<RawByteString(const RawByteString&)>& func);
  // Clears, then adds the pieces between delimiter bytes; the last piece is
  // always added (an empty text gives one empty item).
  void SetDelimited(char delimiter, std::string_view text);
  // Clears, then sets the text read from the stream's position to its end.
  void LoadFromStream(TStream& stream);
  // Writes the text (nothing for an empty list).
  void SaveToStream(TStream& stream) const;

  // The older resource-archive layout: "StoreObjects", "Count", then per item
  // "String" and, with objects, "Data" (64-bit tag).
  void ReadFromFiler(TVirtualReader& reader);

 private:
  void CheckIndex(int index) const;
  void Grow();
  void InsertItem(int index, RawByteString s, TID64 tag);

  std::unique_ptr<TRawByteStringItem[]> FItems;
  int FCount = 0;
  int FCapacity = 0;
};

// The standalone form of network packets: "StoreObjects", "Count", then per
// item "String" and, with objects, "Object" (the tag's low 32 bits). A null
// list writes a count of 0.
void WriteRawByteStringList(TVirtualWriter& writer, const TRawByteStringList* list, bool storeObjects);
void ReadRawByteStringList(TVirtualReader& reader, TRawByteStringList& list);

}  // namespace olvarn
