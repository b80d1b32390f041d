/*
 * Implements two lists of strings in which each item also carries a 64-bit tag that can hold an
 * object pointer. The UTF-16 list adds sorting, duplicate rules, case folding, name/value lookup
 * and OnChange notifications; the byte-string list has none of these. Both keep items in a
 * hand-grown array with FCount used slots out of FCapacity. Line, comma and delimited text,
 * streams, files and filers all go through the shared split, join and add helpers below. Methods
 * that rebuild a list from a string copy that string first, because it may be an item of the list
 * they clear.
 */
#include "core/x_string_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/streams.h"
#include "platform/file_toolkit.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TXStringList, TObject)
OLVARN_IMPLEMENT_CLASS(TRawByteStringList, TObject)

namespace {

// Messages raised as EStringListError when a duplicate is refused and when a positional edit is
// attempted on a sorted list.
constexpr char16_t kDuplicateMessage[] = u"La liste de cha\u00EEnes n'autorise pas les doublons";
constexpr char16_t kSortedMessage[] = u"Op\u00E9ration non autoris\u00E9e dans une liste ordonn\u00E9e";

// An out-of-range index raises a plain Exception, not EStringListError, with the index in the
// message.
[[noreturn]] void RaiseIndexError(int index) { throw Exception(Format(u"Index out of bounds: %d", {index})); }
[[noreturn]] void RaiseDuplicate() { throw EStringListError(kDuplicateMessage); }
[[noreturn]] void RaiseSorted() { throw EStringListError(kSortedMessage); }

// Growth step for both lists: 0 becomes 4, 4 becomes 9, 9 becomes 15 (9 + 2 + 4), 100 becomes 129.
int NextCapacity(int capacity) { return capacity + capacity / 4 + 4; }

// A tag holds an object by its address widened to 64 bits, and ObjectOf turns the bits back into a
// pointer. GetObject and GetID read the same field, so a tag set by ID comes back from GetObject
// as whatever pointer those bits form.
TID64 TagOf(const TObject* object) { return TID64{static_cast<int64_t>(reinterpret_cast<uintptr_t>(object))}; }
TObject* ObjectOf(TID64 tag) { return reinterpret_cast<TObject*>(static_cast<uintptr_t>(tag.ID)); }

// Calls append once per line. A line ends at CR, LF or CR LF, and a final terminator adds no empty
// line: "a\r\nb\n\nc" gives "a", "b", "", "c"; "a\n" gives only "a"; empty text gives nothing.
template <class Str, class AppendFn>
void SplitLines(const Str& text, AppendFn append) {
  using Char = typename Str::value_type;
  size_t n = text.size();
  // Everything from the first NUL on is ignored.
  for (size_t k = 0; k < n; ++k)
    if (text[k] == Char(0)) {
      n = k;
      break;
    }
  size_t p = 0;
  while (p < n) {
    const size_t start = p;
    while (p < n && text[p] != Char('\r') && text[p] != Char('\n')) ++p;
    append(text.substr(start, p - start));
    // Only one terminator is taken per line, so CR CR yields an empty line between them, while CR
    // LF counts as a single break.
    if (p < n) {
      if (text[p] == Char('\r')) {
        ++p;
        if (p < n && text[p] == Char('\n')) ++p;
      } else {
        ++p;
      }
    }
  }
}

// Joins the items with the delimiter. An item containing a tab, CR, LF, space, the quote or the
// delimiter is wrapped in quotes, with inner quotes doubled. With ',' and '"' the items a / b c /
// say "hi" give a,"b c","say ""hi""". A lone empty item becomes two quotes so that reading back
// yields one item, whereas an empty list gives an empty string.
String GetDelimited(const TXStringList& list, char16_t delimiter, char16_t quote) {
  const int count = list.Count();
  if (count == 1 && list.Get(0).empty()) return String{quote, quote};
  // The delimiter is compared as a byte, as the platform did.
  const char16_t delimiterByte = static_cast<char16_t>(delimiter & 0xFF);
  // Only characters up to 255 can force quoting.
  auto forces = [&](char16_t c) {
    return c <= 255 && (c == u'\t' || c == u'\n' || c == u'\r' || c == u' ' || c == quote || c == delimiterByte);
  };
  String result;
  for (int i = 0; i < count; ++i) {
    const String& s = list.Get(i);
    if (std::any_of(s.begin(), s.end(), forces)) {
      result.push_back(quote);
      for (char16_t c : s) {
        result.push_back(c);
        if (c == quote) result.push_back(c);
      }
      result.push_back(quote);
    } else {
      result += s;
    }
    if (i + 1 < count) result.push_back(delimiter);
  }
  return result;
}

// Parses text into items. Leading control characters and spaces are skipped. A field starting with
// the quote runs to its closing quote, with doubled quotes undoubled. An unquoted field runs to
// the delimiter, or also to a space or tab unless strict. With ',' and not strict, ' a b,"c,""d"'
// gives a, b and c,"d. Empty or blank text leaves the list cleared. Items go through Add, so
// sorting and the duplicate rule apply.
void SetDelimited(TXStringList& list, StringView source, char16_t delimiter, char16_t quote, bool strict) {
  const String text(source);  // the source may be an item of the list
  TXStringListUpdate update(list);
  list.Clear();
  const size_t n = text.size();
  size_t p = 0;
  while (p < n && text[p] <= u' ') ++p;
  while (p < n) {
    String value;
    if (text[p] == quote) {
      ++p;
      while (p < n) {
        if (text[p] == quote) {
          if (p + 1 < n && text[p + 1] == quote) {
            value.push_back(quote);
            p += 2;
          } else {
            ++p;
            break;
          }
        } else {
          value.push_back(text[p++]);
        }
      }
    } else {
      const size_t start = p;
      while (p < n && text[p] != delimiter && (strict || (text[p] != u'\t' && text[p] != u' '))) ++p;
      value.assign(text.substr(start, p - start));
    }
    list.Add(value);
    while (p < n && text[p] <= u' ') ++p;
    if (p >= n) break;
    if (text[p] == delimiter) {
      // A delimiter as the very last character means one more, empty, field: "a," gives a and "".
      if (p == n - 1) list.Add(String());
      ++p;
      while (p < n && text[p] >= 9 && text[p] <= u' ') ++p;
    }
  }
  update.End();
}

// Reads from the current position to the end; a stream at or past its end gives an empty string.
RawByteString ReadToEnd(TStream& stream) {
  const int64_t size = stream.Size() - stream.Position();
  RawByteString bytes;
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    stream.ReadBuffer(bytes.data(), size);
  }
  return bytes;
}

// The text of bytes in the encoding they show: a byte-order mark, else UTF-8
// when valid, else the system code page.
String DecodeText(std::string_view bytes) {
  // The UTF-8 byte-order mark is stripped before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) return Utf8ToUtf16(bytes.substr(3));
  // UTF-16 with a mark in either byte order. Bytes are paired after the two-byte mark, and an odd
  // trailing byte is dropped: FF FE 41 00 and FE FF 00 41 both give "A".
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    const bool big = bytes[0] == '\xFE';
    String text;
    text.reserve(bytes.size() / 2);
    for (size_t k = 2; k + 1 < bytes.size(); k += 2) {
      const auto b0 = static_cast<uint8_t>(bytes[k]), b1 = static_cast<uint8_t>(bytes[k + 1]);
      text.push_back(static_cast<char16_t>(big ? (b0 << 8) | b1 : (b1 << 8) | b0));
    }
    return text;
  }
  String text;
  // Without a mark, bytes that convert as UTF-8 are taken as UTF-8; only bytes that fail that
  // conversion are read in the system code page.
  if (TryUtf8ToUtf16(bytes, text)) return text;
  return AnsiToString(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Encodings

RawByteString EncodingPreamble(TTextEncoding encoding) {
  // The byte-order mark written before text in each encoding; every encoding not named here gets
  // none.
  switch (encoding) {
    case TTextEncoding::UTF8: return "\xEF\xBB\xBF";
    case TTextEncoding::Unicode: return "\xFF\xFE";
    case TTextEncoding::BigEndianUnicode: return "\xFE\xFF";
    default: return {};
  }
}

RawByteString EncodeText(StringView text, TTextEncoding encoding) {
  switch (encoding) {
    case TTextEncoding::ANSI: return StringToAnsi(text);
    case TTextEncoding::ASCII: {
      RawByteString r(text.size(), '?');
      for (size_t k = 0; k < text.size(); ++k)
        if (text[k] < 128) r[k] = static_cast<char>(text[k]);
      return r;
    }
    case TTextEncoding::UTF8:
    case TTextEncoding::UTF8NoBOM: return Utf16ToUtf8(text);
    case TTextEncoding::Unicode:
    case TTextEncoding::BigEndianUnicode: {
      const bool big = encoding == TTextEncoding::BigEndianUnicode;
      RawByteString r(text.size() * 2, '\0');
      for (size_t k = 0; k < text.size(); ++k) {
        const char lo = static_cast<char>(text[k] & 0xFF), hi = static_cast<char>(text[k] >> 8);
        r[2 * k] = big ? hi : lo;
        r[2 * k + 1] = big ? lo : hi;
      }
      return r;
    }
  }
  // Reached only for a value the switch does not name; the result is no bytes.
  return {};
}

// ---------------------------------------------------------------------------
// TXStringList

TXStringList::TXStringList() = default;

TXStringList::~TXStringList() { OnChange = nullptr; }

void TXStringList::CheckIndex(int index) const {
  if (index < 0 || index >= FCount) RaiseIndexError(index);
}

// OnChange fires only when no update is open. BeginUpdate and EndUpdate raise and lower the
// nesting count.
void TXStringList::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(this);
}

// Entering an update does nothing. Leaving the outermost one fires one Changed that stands for all
// the edits made meanwhile.
void TXStringList::SetUpdateState(bool updating) {
  if (!updating) Changed();
}

void TXStringList::BeginUpdate() {
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TXStringList::EndUpdate() {
  // An EndUpdate with no matching BeginUpdate is ignored, so the count never goes below zero.
  if (FUpdateCount <= 0) return;
  if (--FUpdateCount == 0) SetUpdateState(false);
}

// Sort runs before FSorted is set, because Sort returns at once on a list already marked sorted.
// Turning sorting off keeps the current order.
void TXStringList::SetSorted(bool value) {
  if (FSorted == value) return;
  if (value) Sort();
  FSorted = value;
}

// A sorted list is re-sorted under the new comparison, because Find needs the order to match
// CompareStrings. Compared case-sensitively, 'B' (0x42) comes before 'a' (0x61), so a list a,B
// must be reordered.
void TXStringList::SetCaseSensitive(bool value) {
  if (FCaseSensitive == value) return;
  FCaseSensitive = value;
  if (FSorted && FCount > 1) {
    QuickSort(0, FCount - 1);
    Changed();
  }
}

void TXStringList::Grow() { SetCapacity(NextCapacity(FCapacity)); }

// Reallocates to exactly n slots (negative counts as 0) and moves the used items across. Shrinking
// below the count drops the items past n, and 0 frees the array.
void TXStringList::SetCapacity(int n) {
  if (n < 0) n = 0;
  if (n == FCapacity) return;
  if (n < FCount) FCount = n;
  std::unique_ptr<TXStringItem[]> items;
  if (n > 0) {
    items = std::make_unique<TXStringItem[]>(static_cast<size_t>(n));
    std::move(FItems.get(), FItems.get() + FCount, items.get());
  }
  FItems = std::move(items);
  FCapacity = n;
}

// Shrinking resets the dropped slots so their strings are released, but keeps the capacity.
// Growing adds empty strings through AddObject, so in a sorted list they sort in, and under
// dupError it raises as soon as an empty item already exists.
void TXStringList::SetCount(int n) {
  if (n < 0) n = 0;
  if (n < FCount) {
    for (int i = n; i < FCount; ++i) FItems[i] = TXStringItem{};
    FCount = n;
    return;
  }
  if (n == FCount) return;
  TXStringListUpdate update(*this);
  // A fixed number of adds: under dupIgnore the empty items collapse into one.
  for (int todo = n - FCount; todo > 0; --todo) AddObject(String(), nullptr);
  update.End();
}

const String& TXStringList::Get(int index) const {
  CheckIndex(index);
  return FItems[index].FString;
}

// Tells whether an item other than the one at index compares equal to s. Unless duplicates are
// accepted, Find stops at whichever equal item it hits first, so a hit on index itself still
// leaves both neighbours to check.
bool TXStringList::EqualElsewhere(const String& s, int index) const {
  int found;
  if (!Find(s, found)) return false;
  if (found != index) return true;
  // Equal items stand together in a sorted list.
  return (index > 0 && CompareStrings(FItems[index - 1].FString, s) == 0) ||
         (index + 1 < FCount && CompareStrings(FItems[index + 1].FString, s) == 0);
}

// In a sorted list, a string that still falls strictly between its neighbours replaces the text in
// place. Otherwise the item is deleted and re-added with its tag, so its index can change: in
// a,c,e, Put(0, "d") leaves c,d,e with "d" at index 1. A string equal to a neighbour also takes
// the re-add path, where the duplicate rule applies.
void TXStringList::Put(int index, const String& s) {
  CheckIndex(index);
  if (FSorted) {
    const bool fitsBefore = index == 0 || CompareStrings(FItems[index - 1].FString, s) < 0;
    const bool fitsAfter = index == FCount - 1 || CompareStrings(s, FItems[index + 1].FString) < 0;
    if (!(fitsBefore && fitsAfter)) {
      // Checked before the item is taken out, so that a refused string
      // leaves the list as it was.
      if (FDuplicates == dupError && EqualElsewhere(s, index)) RaiseDuplicate();
      const String copy = s;  // s may be an item of this list
      const TID64 tag = FItems[index].FTag;
      TXStringListUpdate update(*this);
      Delete(index);
      AddWithRule(copy, tag);
      update.End();
      return;
    }
  }
  FItems[index].FString = s;
  Changed();
}

// Returns the tag as a pointer. Delete and Clear leave such objects alone; only FreeObjects
// deletes them.
TObject* TXStringList::GetObject(int index) const {
  CheckIndex(index);
  return ObjectOf(FItems[index].FTag);
}

void TXStringList::PutObject(int index, TObject* object) {
  CheckIndex(index);
  FItems[index].FTag = TagOf(object);
  Changed();
}

TID64 TXStringList::GetID(int index) const {
  CheckIndex(index);
  return FItems[index].FTag;
}

void TXStringList::PutID(int index, TID64 id) {
  CheckIndex(index);
  FItems[index].FTag = id;
  Changed();
}

// Unsorted: the item goes at the end, after a linear IndexOf check unless duplicates are accepted.
// Sorted: Find gives both the match and the insertion point. dupIgnore returns the existing index
// without adding (unsorted x,y plus "y" returns 1, count stays 2), and dupError raises. With
// dupAccept in a sorted list, the new item goes before the equal items already there.
int TXStringList::AddWithRule(const String& s, TID64 tag) {
  int position;
  if (!FSorted) {
    position = FCount;
    if (FDuplicates != dupAccept) {
      const int existing = IndexOf(s);
      if (existing >= 0) {
        if (FDuplicates == dupIgnore) return existing;
        RaiseDuplicate();
      }
    }
  } else if (Find(s, position)) {
    if (FDuplicates == dupIgnore) return position;
    if (FDuplicates == dupError) RaiseDuplicate();
  }
  InsertItem(position, s, tag);
  return position;
}

int TXStringList::Add(const String& s) { return AddWithRule(s, TID64{}); }
int TXStringList::AddObject(const String& s, TObject* object) { return AddWithRule(s, TagOf(object)); }
int TXStringList::AddID(const String& s, TID64 id) { return AddWithRule(s, id); }

void TXStringList::Insert(int index, const String& s) { InsertID(index, s, TID64{}); }
void TXStringList::InsertObject(int index, const String& s, TObject* object) { InsertID(index, s, TagOf(object)); }

// Positional inserts are refused in a sorted list. index may equal the count, which appends. The
// duplicate rule is not checked here.
void TXStringList::InsertID(int index, const String& s, TID64 id) {
  if (FSorted) RaiseSorted();
  if (index < 0 || index > FCount) RaiseIndexError(index);
  InsertItem(index, s, id);
}

// The bounds are checked again here because AddWithRule calls this directly.
void TXStringList::InsertItem(int index, const String& s, TID64 tag) {
  if (index < 0 || index > FCount) RaiseIndexError(index);
  String copy = s;  // s may be an item of this list, moved by the growth below
  if (FCount == FCapacity) Grow();
  // Moves the items from index up one slot, last first, so that none is overwritten before it has
  // moved. The slot at index is then assigned.
  std::move_backward(FItems.get() + index, FItems.get() + FCount, FItems.get() + FCount + 1);
  FItems[index].FString = std::move(copy);
  FItems[index].FTag = tag;
  ++FCount;
  Changed();
}

// Appends with no duplicate check, no sorting and no Changed; SetText and AddStrings sort and
// notify after their whole batch.
void TXStringList::AppendRaw(String s, TID64 tag) {
  if (FCount == FCapacity) Grow();
  FItems[FCount].FString = std::move(s);
  FItems[FCount].FTag = tag;
  ++FCount;
}

// Shifts the later items down, then resets the freed last slot so its string is released while the
// capacity stays.
void TXStringList::Delete(int index) {
  CheckIndex(index);
  std::move(FItems.get() + index + 1, FItems.get() + FCount, FItems.get() + index);
  --FCount;
  FItems[FCount] = TXStringItem{};
  Changed();
}

int TXStringList::Remove(const String& s) {
  const int index = IndexOf(s);
  if (index >= 0) Delete(index);
  return index;
}

// Frees the array and the capacity. An empty list returns early and fires no Changed.
void TXStringList::Clear() {
  if (FCount == 0) return;
  FItems.reset();
  FCount = 0;
  FCapacity = 0;
  Changed();
}

// No bounds check and no Changed; QuickSort calls this in its inner loop.
void TXStringList::ExchangeItems(int i, int j) {
  std::swap(FItems[i], FItems[j]);
}

void TXStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  ExchangeItems(index1, index2);
  Changed();
}

// Not allowed in a sorted list. The item is saved, its slot deleted, and the item inserted at
// newIndex, counted in the list after the deletion: a,b,c,d with Move(0, 2) becomes b,c,a,d.
void TXStringList::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  if (FSorted) RaiseSorted();
  TXStringItem item = std::move(FItems[curIndex]);
  TXStringListUpdate update(*this);
  Delete(curIndex);
  InsertItem(newIndex, item.FString, item.FTag);
  update.End();
}

// Gives -1, 0 or 1. The case-sensitive path compares UTF-16 code units by value; otherwise
// CompareText decides.
int TXStringList::CompareStrings(StringView a, StringView b) const {
  if (FCaseSensitive) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return CompareText(a, b);
}

// Binary search. When s is absent, index is left at the insertion point: in a,c,e a search for "d"
// tries c (less, lo=2), then e (greater, hi=1), and ends with index 2 and false. When duplicates
// are accepted, a match keeps the search going left to the first equal item. The list must be
// sorted under the current comparison.
bool TXStringList::Find(const String& s, int& index) const {
  bool result = false;
  int lo = 0, hi = FCount - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareStrings(FItems[mid].FString, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        result = true;
        if (FDuplicates != dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return result;
}

// A sorted list uses Find, which with dupAccept gives the first of equal items. An unsorted list
// is scanned in order. The case-insensitive scan requires equal lengths before calling
// CompareText.
int TXStringList::IndexOf(const String& s) const {
  if (FSorted) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < FCount; ++i) {
    const String& item = FItems[i].FString;
    if (FCaseSensitive ? item == s : (item.size() == s.size() && CompareText(item, s) == 0)) return i;
  }
  return -1;
}

// Compares tags, so it also matches an item whose ID was set to the same 64-bit value.
int TXStringList::IndexOfObject(const TObject* object) const {
  return IndexOfID(TagOf(object));
}

int TXStringList::IndexOfID(TID64 id) const {
  for (int i = 0; i < FCount; ++i)
    if (FItems[i].FTag == id) return i;
  return -1;
}

// Finds an item that starts with name followed by the separator. With '=', the name "port" matches
// "port=80" but not "portal=1" or "port". A sorted list is searched by comparing each item's
// prefix, as long as name plus separator, against that key; this relies on items with that prefix
// standing together in the order.
int TXStringList::IndexOfName(const String& name) const {
  const size_t n = name.size();
  if (FSorted) {
    String key = name;
    key.push_back(FNameValueSeparator);
    bool found = false;
    int lo = 0, hi = FCount - 1;
    while (lo <= hi) {
      const int mid = lo + (hi - lo) / 2;
      const StringView item = FItems[mid].FString;
      const int c = CompareStrings(item.substr(0, key.size()), key);
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
        if (c == 0) {
          found = true;
          if (FDuplicates != dupAccept) lo = mid;
        }
      }
    }
    return found ? lo : -1;
  }
  for (int i = 0; i < FCount; ++i) {
    const StringView item = FItems[i].FString;
    if (item.size() > n && item[n] == FNameValueSeparator && CompareStrings(item.substr(0, n), name) == 0) return i;
  }
  return -1;
}

// The text before the first separator, or empty if there is none: "a=b=c" gives "a".
String TXStringList::GetName(int index) const {
  const String& s = Get(index);
  const size_t p = s.find(FNameValueSeparator);
  return p == String::npos ? String() : s.substr(0, p);
}

// Everything after name and one separator character: for the item "a=b=c", the value of "a" is
// "b=c".
String TXStringList::GetValue(const String& name) const {
  const int index = IndexOfName(name);
  if (index < 0) return String();
  return FItems[index].FString.substr(name.size() + 1);
}

// An empty value deletes the pair. A new pair goes through AddWithRule, and an existing one
// through Put, which in a sorted list may move it.
void TXStringList::SetValue(const String& name, const String& value) {
  const int index = IndexOfName(name);
  if (!value.empty()) {
    String s = name;
    s.push_back(FNameValueSeparator);
    s += value;
    if (index < 0)
      AddWithRule(s, TID64{});
    else
      Put(index, s);
  } else if (index >= 0) {
    Delete(index);
  }
}

String TXStringList::ValueFromIndex(int index) const { return StringsGetValueFromIndex(*this, index); }

// Each tag is cleared before its object is deleted. A zero tag deletes nothing, since deleting a
// null pointer has no effect.
void TXStringList::FreeObjects() {
  for (int i = 0; i < FCount; ++i) {
    TObject* object = ObjectOf(FItems[i].FTag);
    FItems[i].FTag = TID64{};
    delete object;
  }
}

// Every item, the last included, is followed by CR LF: a,b gives "a\r\nb\r\n", and an empty list
// gives "". The length is summed first so the result is sized in one step.
String TXStringList::Text() const {
  size_t length = 0;
  for (int i = 0; i < FCount; ++i) length += FItems[i].FString.size() + 2;
  String result(length, u'\0');
  char16_t* out = result.data();
  for (int i = 0; i < FCount; ++i) {
    const String& s = FItems[i].FString;
    out = std::copy(s.begin(), s.end(), out);
    *out++ = u'\r';
    *out++ = u'\n';
  }
  return result;
}

// Each LF, and each CR not followed by LF, ends a line, plus one for non-empty text: "a\r\nb"
// counts 2. A trailing break makes the count one too high, which only leaves a spare slot. Lines
// are appended raw and the list is sorted once afterwards, so the duplicate rule does not apply to
// loaded text.
void TXStringList::SetText(StringView source) {
  const String text(source);  // the source may be an item of this list
  TXStringListUpdate update(*this);
  Clear();
  // Room for every line at once.
  size_t lines = text.empty() ? 0 : 1;
  for (size_t k = 0; k < text.size(); ++k)
    if (text[k] == u'\n' || (text[k] == u'\r' && (k + 1 == text.size() || text[k + 1] != u'\n'))) ++lines;
  SetCapacity(static_cast<int>(std::min<size_t>(lines, INT32_MAX)));
  SplitLines(text, [this](StringView line) { AppendRaw(String(line), TID64{}); });
  if (FSorted && FCount > 1) QuickSort(0, FCount - 1);
  update.End();
}

// CommaText always uses ',' and '"' with non-strict parsing, whatever Delimiter, QuoteChar and
// StrictDelimiter hold; DelimitedText uses the list's own settings.
String TXStringList::CommaText() const { return GetDelimited(*this, u',', u'"'); }
void TXStringList::SetCommaText(StringView text) { SetDelimited(*this, text, u',', u'"', false); }
String TXStringList::DelimitedText() const { return StringsGetDelimitedText(*this); }
void TXStringList::SetDelimitedText(StringView text) { StringsSetDelimitedText(*this, text); }

// Adding a list to itself goes through a temporary copy, so the loop never reads items it is
// appending. Room is reserved once. With dupAccept the items are appended raw and a sorted list is
// sorted once at the end; otherwise each item goes through AddWithRule. Tags are kept either way.
void TXStringList::AddStrings(const TXStringList& strings) {
  if (&strings == this) {
    TXStringList copy;
    copy.AddStrings(strings);
    AddStrings(copy);
    return;
  }
  TXStringListUpdate update(*this);
  const int n = strings.FCount;
  if (FCount + n > FCapacity) SetCapacity(FCount + n);
  if (FDuplicates == dupAccept) {
    for (int i = 0; i < n; ++i) AppendRaw(strings.FItems[i].FString, strings.FItems[i].FTag);
    if (FSorted && FCount > 1) QuickSort(0, FCount - 1);
  } else {
    for (int i = 0; i < n; ++i) AddWithRule(strings.FItems[i].FString, strings.FItems[i].FTag);
  }
  update.End();
}

// The settings are copied before the items, so that AddStrings applies the source's sorting and
// duplicate rules. A null source just clears the list. OnChange is not copied.
void TXStringList::Assign(const TXStringList* source) {
  if (source == this) return;
  TXStringListUpdate update(*this);
  Clear();
  if (!source) {
    update.End();
    return;
  }
  FSorted = source->FSorted;
  FDuplicates = source->FDuplicates;
  FCaseSensitive = source->FCaseSensitive;
  FDelimiter = source->FDelimiter;
  FQuoteChar = source->FQuoteChar;
  FNameValueSeparator = source->FNameValueSeparator;
  FStrictDelimiter = source->FStrictDelimiter;
  AddStrings(*source);
  update.End();
}

// Compacts the list in one pass and keeps the order, then resets the freed slots; the capacity is
// unchanged. Changed fires even when nothing was removed.
void TXStringList::RemoveEmpty() {
  int kept = 0;
  for (int i = 0; i < FCount; ++i)
    if (!FItems[i].FString.empty()) {
      if (kept != i) FItems[kept] = std::move(FItems[i]);
      ++kept;
    }
  for (int i = kept; i < FCount; ++i) FItems[i] = TXStringItem{};
  FCount = kept;
  Changed();
}

// Strips every character up to space, control characters included, from both ends of each item.
void TXStringList::TrimAll() {
  for (int i = 0; i < FCount; ++i) {
    String& s = FItems[i].FString;
    size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    if (b > 0 || e < s.size()) s = s.substr(b, e - b);
  }
  Changed();
}

void TXStringList::ApplyFunc(const std::function<String(const String&)>& func) {
  for (int i = 0; i < FCount; ++i) FItems[i].FString = func(FItems[i].FString);
  Changed();
}

// Splits at each occurrence of separator. FastPosEx takes and returns 1-based positions, hence the
// +1 and -1. Separators at the edges or side by side give empty items: "a,,b" gives a, "", b; "a,"
// gives a, "". Empty text gives one empty item. Items go through Add, so the duplicate rule
// applies.
void TXStringList::Split(StringView textSource, StringView separatorSource) {
  // Both may be items of this list.
  const String text(textSource), separator(separatorSource);
  TXStringListUpdate update(*this);
  Clear();
  if (separator.empty()) {
    Add(text);
    update.End();
    return;
  }
  size_t start = 0;
  for (int p; (p = FastPosEx(text, separator, static_cast<int>(start) + 1)) > 0;) {
    Add(String(text.substr(start, static_cast<size_t>(p - 1) - start)));
    start = static_cast<size_t>(p - 1) + separator.size();
  }
  Add(text.substr(std::min(start, text.size())));
  update.End();
}

void TXStringList::LoadFromFile(const String& fileName) { SetText(ReadTextFile(fileName)); }

// A stat failure other than a missing file raises before anything is written. The bytes written
// are the encoding's byte-order mark followed by the encoded text.
void TXStringList::SaveToFile(const String& fileName, TTextEncoding encoding) {
  const std::string path = U8(fileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) RaiseLastOSError(errno, fileName);
  // The new text replaces the file in one step, keeping its permission bits: a
  // failed write leaves the previous file whole.
  const RawByteString bytes = EncodingPreamble(encoding) + EncodeText(Text(), encoding);
  if (const int err = platform::AtomicReplace(path, bytes.data(), bytes.size(), platform::kKeepFileMode))
    RaiseLastOSError(err, fileName);
}

// Reads from the current position to the end. There is no encoding parameter; DecodeText picks the
// encoding from the bytes.
void TXStringList::LoadFromStream(TStream& stream) { SetText(DecodeText(ReadToEnd(stream))); }

// Writes at the stream's current position. An empty list still writes the byte-order mark of
// encodings that have one.
void TXStringList::SaveToStream(TStream& stream, TTextEncoding encoding) const {
  stream.WriteBuffer(EncodingPreamble(encoding) + EncodeText(Text(), encoding));
}

void TXStringList::WriteToFiler(TVirtualWriter& writer, const String& name, bool storeObjects) const {
  writer.WriteStrings(name, *this, storeObjects);
}

void TXStringList::ReadFromFiler(TVirtualReader& reader, const String& name) { reader.ReadStrings(name, *this); }

// Quicksort with the middle element as pivot; recursion goes into the smaller
// part so that the depth stays logarithmic.
void TXStringList::QuickSort(int lo, int hi) {
  while (lo < hi) {
    int i = lo, j = hi;
    // The pivot string is copied, because ExchangeItems moves the item it came from.
    const String pivot = FItems[lo + (hi - lo) / 2].FString;
    // Both scans stop at items equal to the pivot, so they stay inside lo..hi: the pivot stops
    // them on the first pass, and the items just swapped stop them after that.
    do {
      while (CompareStrings(FItems[i].FString, pivot) < 0) ++i;
      while (CompareStrings(FItems[j].FString, pivot) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        ++i;
        --j;
      }
    } while (i <= j);
    // Once i passes j, lo..j holds items not above the pivot and i..hi items not below it;
    // anything between them equals the pivot and is already in place.
    if (j - lo < hi - i) {
      if (lo < j) QuickSort(lo, j);
      lo = i;
    } else {
      if (i < hi) QuickSort(i, hi);
      hi = j;
    }
  }
}

// A list marked sorted, or one with fewer than two items, is left as it is and fires no Changed.
void TXStringList::Sort() {
  if (FSorted || FCount <= 1) return;
  QuickSort(0, FCount - 1);
  Changed();
}

std::unique_ptr<TXStringList> CreateXStringList() { return std::make_unique<TXStringList>(); }

// Every item gets the same object tag; a null object leaves the tags zero.
std::unique_ptr<TXStringList> CreateXStringListFromCommaText(StringView text, TObject* object) {
  auto list = CreateXStringList();
  list->SetCommaText(text);
  if (object)
    for (int i = 0; i < list->Count(); ++i) list->PutObject(i, object);
  return list;
}

String StringsGetDelimitedText(const TXStringList& list) {
  return GetDelimited(list, list.Delimiter(), list.QuoteChar());
}

void StringsSetDelimitedText(TXStringList& list, StringView text) {
  SetDelimited(list, text, list.Delimiter(), list.QuoteChar(), list.StrictDelimiter());
}

// Splits at the first '=', whatever the list's separator: "k=v=w" gives "v=w". A negative index
// gives an empty string; an index past the end raises through Get.
String StringsGetValueFromIndex(const TXStringList& list, int index) {
  if (index < 0) return String();
  const String& s = list.Get(index);
  const size_t p = s.find(u'=');
  return p == String::npos ? String() : s.substr(p + 1);
}

// Returns null both when s is absent and when its item's tag is zero.
TObject* StringsObjectOf(const TXStringList& list, const String& s) {
  const int index = list.IndexOf(s);
  return index < 0 ? nullptr : list.GetObject(index);
}

// ---------------------------------------------------------------------------
// TRawByteStringList

TRawByteStringList::TRawByteStringList() = default;
TRawByteStringList::~TRawByteStringList() = default;

void TRawByteStringList::CheckIndex(int index) const {
  if (index < 0 || index >= FCount) RaiseIndexError(index);
}

void TRawByteStringList::Grow() { SetCapacity(NextCapacity(FCapacity)); }

// Same rules as the UTF-16 list: n is clamped to 0 or more, items past n are dropped, and 0 frees
// the array.
void TRawByteStringList::SetCapacity(int n) {
  if (n < 0) n = 0;
  if (n == FCapacity) return;
  if (n < FCount) FCount = n;
  std::unique_ptr<TRawByteStringItem[]> items;
  if (n > 0) {
    items = std::make_unique<TRawByteStringItem[]>(static_cast<size_t>(n));
    std::move(FItems.get(), FItems.get() + FCount, items.get());
  }
  FItems = std::move(items);
  FCapacity = n;
}

// Reserves room once, then appends empty strings. This list has no duplicate rule, so the count
// always reaches n.
void TRawByteStringList::SetCount(int n) {
  if (n < 0) n = 0;
  if (n < FCount) {
    for (int i = n; i < FCount; ++i) FItems[i] = TRawByteStringItem{};
    FCount = n;
    return;
  }
  if (n > FCapacity) SetCapacity(n);
  while (FCount < n) Add(RawByteString());
}

// No bounds check: callers pass FCount or an index already checked. s is taken by value, so a
// caller's string that is an item of this list is copied before Grow moves the array.
void TRawByteStringList::InsertItem(int index, RawByteString s, TID64 tag) {
  if (FCount == FCapacity) Grow();
  std::move_backward(FItems.get() + index, FItems.get() + FCount, FItems.get() + FCount + 1);
  FItems[index].FString = std::move(s);
  FItems[index].FTag = tag;
  ++FCount;
}

int TRawByteStringList::Add(const RawByteString& s) { return AddID(s, TID64{}); }
int TRawByteStringList::AddObject(const RawByteString& s, TObject* object) { return AddID(s, TagOf(object)); }
// Always appends and returns the new last index. This list has no sorting, duplicate rule or
// notification.
int TRawByteStringList::AddID(const RawByteString& s, TID64 id) {
  InsertItem(FCount, s, id);
  return FCount - 1;
}

void TRawByteStringList::AddStrings(const TRawByteStringList& other) {
  // n is read before the loop, so adding a list to itself doubles it rather than running on
  // forever: a,b becomes a,b,a,b.
  const int n = other.FCount;
  if (FCount + n > FCapacity) SetCapacity(FCount + n);
  // Indexing stays valid when other is this list: room was made first.
  for (int i = 0; i < n; ++i) InsertItem(FCount, other.FItems[i].FString, other.FItems[i].FTag);
}

// Copies items and tags only.
void TRawByteStringList::Assign(const TRawByteStringList& other) {
  if (&other == this) return;
  Clear();
  AddStrings(other);
}

const RawByteString& TRawByteStringList::Get(int index) const {
  CheckIndex(index);
  return FItems[index].FString;
}

void TRawByteStringList::Put(int index, const RawByteString& s) {
  CheckIndex(index);
  FItems[index].FString = s;
}

TObject* TRawByteStringList::GetObject(int index) const {
  CheckIndex(index);
  return ObjectOf(FItems[index].FTag);
}

void TRawByteStringList::PutObject(int index, TObject* object) {
  CheckIndex(index);
  FItems[index].FTag = TagOf(object);
}

TID64 TRawByteStringList::GetID(int index) const {
  CheckIndex(index);
  return FItems[index].FTag;
}

void TRawByteStringList::PutID(int index, TID64 id) {
  CheckIndex(index);
  FItems[index].FTag = id;
}

// Shifts the later items down and resets the freed last slot; the capacity stays.
void TRawByteStringList::Delete(int index) {
  CheckIndex(index);
  std::move(FItems.get() + index + 1, FItems.get() + FCount, FItems.get() + index);
  --FCount;
  FItems[FCount] = TRawByteStringItem{};
}

void TRawByteStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(FItems[index1], FItems[index2]);
}

// Both indexes are checked against the list before the deletion: a,b,c,d with Move(0, 2) becomes
// b,c,a,d.
void TRawByteStringList::Move(int curIndex, int newIndex) {
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  if (curIndex == newIndex) return;
  TRawByteStringItem item = std::move(FItems[curIndex]);
  Delete(curIndex);
  InsertItem(newIndex, std::move(item.FString), item.FTag);
}

void TRawByteStringList::Clear() {
  FItems.reset();
  FCount = 0;
  FCapacity = 0;
}

// Returns the first item that RawIBeginsWith reports as starting with name followed by '=', found
// by a linear scan.
int TRawByteStringList::IndexOfName(std::string_view name) const {
  RawByteString key(name);
  key.push_back('=');
  for (int i = 0; i < FCount; ++i)
    if (RawIBeginsWith(FItems[i].FString, key)) return i;
  return -1;
}

RawByteString TRawByteStringList::GetName(int index) const {
  const RawByteString& s = Get(index);
  const size_t p = s.find('=');
  return p == RawByteString::npos ? RawByteString() : s.substr(0, p);
}

RawByteString TRawByteStringList::GetValue(std::string_view name) const {
  const int index = IndexOfName(name);
  return index < 0 ? RawByteString() : GetValueFromIndex(index);
}

// Everything after the first '=': "k=v=w" gives "v=w". An item without '=' gives an empty string.
RawByteString TRawByteStringList::GetValueFromIndex(int index) const {
  const RawByteString& s = Get(index);
  const size_t p = s.find('=');
  return p == RawByteString::npos ? RawByteString() : s.substr(p + 1);
}

// CR LF follows every item, the last included; the total is reserved first.
RawByteString TRawByteStringList::GetText() const {
  size_t length = 0;
  for (int i = 0; i < FCount; ++i) length += FItems[i].FString.size() + 2;
  RawByteString result;
  result.reserve(length);
  for (int i = 0; i < FCount; ++i) {
    result += FItems[i].FString;
    result += "\r\n";
  }
  return result;
}

// Splits lines as the UTF-16 list does: ends at the first NUL, takes CR, LF or CR LF, and adds no
// empty last line.
void TRawByteStringList::SetText(std::string_view text) {
  Clear();
  SplitLines(text, [this](std::string_view line) { InsertItem(FCount, RawByteString(line), TID64{}); });
}

void TRawByteStringList::TrimAll() {
  for (int i = 0; i < FCount; ++i) FItems[i].FString = RawTrim(FItems[i].FString);
}

void TRawByteStringList::ApplyFunc(const std::function<RawByteString(const RawByteString&)>& func) {
  for (int i = 0; i < FCount; ++i) FItems[i].FString = func(FItems[i].FString);
}

// Splits at each delimiter byte, with no quoting or trimming: "a,,b" gives a, "", b. Empty text
// gives one empty item.
void TRawByteStringList::SetDelimited(char delimiter, std::string_view text) {
  Clear();
  size_t start = 0;
  for (size_t p; (p = text.find(delimiter, start)) != std::string_view::npos; start = p + 1)
    Add(RawByteString(text.substr(start, p - start)));
  Add(RawByteString(text.substr(start)));
}

// The bytes are kept as they are; no byte-order mark is read or removed.
void TRawByteStringList::LoadFromStream(TStream& stream) {
  Clear();
  SetText(ReadToEnd(stream));
}

// An empty list writes nothing.
void TRawByteStringList::SaveToStream(TStream& stream) const {
  if (FCount > 0) stream.WriteBuffer(GetText());
}

// Reads StoreObjects, then Count, then for each item a String and, only when StoreObjects is set,
// a 64-bit Data value as its tag. A zero or negative count reads no items.
void TRawByteStringList::ReadFromFiler(TVirtualReader& reader) {
  Clear();
  const bool storeObjects = reader.ReadBoolean(u"StoreObjects");
  const int64_t count = reader.ReadInteger(u"Count");
  // The count comes from outside: items are read one by one, so a false
  // count ends with a read error rather than a huge allocation.
  for (int64_t i = 0; i < count; ++i) {
    RawByteString s = reader.ReadDataString(u"String");
    const TID64 tag{storeObjects ? reader.ReadInt64(u"Data") : 0};
    AddID(s, tag);
  }
}

// A null list is written with Count 0. Each tag is written as its low 32 bits under "Object": an
// ID of 0x100000005 is written as 5.
void WriteRawByteStringList(TVirtualWriter& writer, const TRawByteStringList* list, bool storeObjects) {
  writer.WriteBoolean(u"StoreObjects", storeObjects);
  const int count = list ? list->Count() : 0;
  writer.WriteInteger(u"Count", count);
  for (int i = 0; i < count; ++i) {
    writer.WriteDataString(u"String", list->Get(i));
    if (storeObjects)
      writer.WriteInteger(u"Object", static_cast<int32_t>(static_cast<uint32_t>(list->GetID(i).ID)));
  }
}

// Reads the layout the writer above produces: StoreObjects, Count, then each String with, when
// StoreObjects is set, an "Object" integer as its tag.
void ReadRawByteStringList(TVirtualReader& reader, TRawByteStringList& list) {
  list.Clear();
  const bool storeObjects = reader.ReadBoolean(u"StoreObjects");
  const int64_t count = reader.ReadInteger(u"Count");
  for (int64_t i = 0; i < count; ++i) {
    RawByteString s = reader.ReadDataString(u"String");
    const TID64 tag{storeObjects ? reader.ReadInteger(u"Object") : 0};
    list.AddID(s, tag);
  }
}

}  // namespace olvarn
