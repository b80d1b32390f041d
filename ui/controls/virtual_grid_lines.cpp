/*
 * Keeps the grid's rows as a flat owned list of lines, each a sparse list of cells whose captions
 * are stored inline when short and on the heap otherwise. TIVirtualGridLines owns the lines, links
 * them both ways in list order, and records their addresses in a TAddressSet so that foreign or
 * freed pointers can be told apart. Every change goes through Changed, which defers flags while an
 * update is open and then tells the host grid to discard line areas and repaint. TATBVirtualGrid
 * is a cursor over the lines that answers the tree browser's questions about a current line and
 * sorts the lines by a column.
 */
#include "ui/controls/virtual_grid_lines.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "core/binary_filer.h"
#include "core/date_parse.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/x_string_list.h"
#include "ui/controls/sort_compare.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TIVirtualGridCell, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TIVirtualGridLine, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TIVirtualGridLines, TClipBoardAble)

namespace {

bool FitsIn32Bits(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Stored 32-bit values come back sign-extended.
int64_t Read32(TVirtualReader& reader, StringView name) {
  // The value is cut to its low 32 bits and read back as signed, so a stored 4294967295 comes back
  // as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(reader.ReadInteger(name))));
}

const TIVirtualGridCell& Prototype() {
  // Built once on first use; every new cell is a copy of this default cell.
  static const TIVirtualGridCell prototype;
  return prototype;
}

// The cell slotCount as the object list form reads them.
class TCellSlots : public IReadOnlyObjectList {
 public:
  // Holds only a reference, so it must not outlive the cell list it wraps.
  explicit TCellSlots(const TSimpleObjectList<TIVirtualGridCell>& cells) : FCells(cells) {}
  TObject* GetItem(int index) const override { return FCells[index]; }
  int Count() const override { return FCells.Count(); }

 private:
  const TSimpleObjectList<TIVirtualGridCell>& FCells;
};

// Puts a cell into an empty slot.
void PutCell(TSimpleObjectList<TIVirtualGridCell>& cells, int index, TIVirtualGridCell* cell) {
  // Removes the slot at index and inserts the cell in its place, so the count is unchanged; the
  // slot is expected to hold no cell, so nothing is lost.
  cells.Extract(index);
  cells.Insert(index, cell);
}

// Both overloads give -1, 0 or 1, the form every sort comparison below returns.
int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
int Sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// ---- TCellText and TAddressSet --------------------------------------------------

static_assert(sizeof(TIVirtualGridCell) <= 72, "a cell with a short text is one block of 80 bytes");

// A long text keeps its heap pointer in the bytes of FChars, read back with memcpy rather than a
// cast.
char16_t* TCellText::HeapChars() const {
  char16_t* chars;
  std::memcpy(&chars, FChars, sizeof chars);
  return chars;
}

void TCellText::Release() {
  if (FLength > InPlace) delete[] HeapChars();
  FLength = 0;
}

// Lengths up to InPlace live in FChars; longer ones get a heap block whose pointer is stored in
// FChars.
void TCellText::Assign(StringView text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw EConvertError(u"Cell text too long");
  const auto length = static_cast<uint32_t>(text.size());
  if (length <= InPlace) {
    // The text is copied out before Release, so assigning a view of this cell's own text does not
    // read freed or overwritten chars.
    char16_t chars[InPlace];
    std::copy(text.begin(), text.end(), chars);
    Release();
    std::copy(chars, chars + length, FChars);
  } else {
    // The new block is filled before the old one is released, so a failing allocation leaves the
    // old text intact.
    auto* chars = new char16_t[length];
    std::copy(text.begin(), text.end(), chars);
    Release();
    std::memcpy(FChars, &chars, sizeof chars);
  }
  FLength = length;
}

size_t TAddressSet::Home(const void* p) const {
  // Fibonacci hashing of the address without its alignment bits.
  const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 4) * 0x9E3779B97F4A7C15ull;
  // The upper 32 bits of the product are masked to the table size, which must be a power of two.
  return static_cast<size_t>(h >> 32) & (FSlots.size() - 1);
}

bool TAddressSet::Contains(const void* p) const {
  if (p == nullptr || FCount == 0) return false;
  // The loop always ends: Reserve keeps the table at most half full, so an empty slot is always
  // reached.
  for (size_t i = Home(p);; i = (i + 1) & (FSlots.size() - 1)) {
    if (FSlots[i] == p) return true;
    if (FSlots[i] == nullptr) return false;
  }
}

// Every live address is re-probed into the new table of slotCount slots, which must be a power of
// two.
void TAddressSet::Rehash(size_t slotCount) {
  std::vector<const void*> old;
  old.swap(FSlots);
  FSlots.assign(slotCount, nullptr);
  for (const void* p : old) {
    if (p == nullptr) continue;
    size_t i = Home(p);
    while (FSlots[i] != nullptr) i = (i + 1) & (FSlots.size() - 1);
    FSlots[i] = p;
  }
}

void TAddressSet::Reserve(size_t n) {
  // Starts at 16 slots and doubles until the table is at least twice n; for n = 9, 16 < 18 gives
  // 32 slots.
  size_t slotCount = FSlots.empty() ? 16 : FSlots.size();
  while (slotCount < 2 * n) slotCount *= 2;
  if (slotCount != FSlots.size()) Rehash(slotCount);
}

void TAddressSet::Insert(const void* p) {
  if (p == nullptr) return;
  // Growing first keeps the table at most half full after the insert.
  Reserve(FCount + 1);
  size_t i = Home(p);
  while (FSlots[i] != nullptr) {
    // An address already present is not counted twice.
    if (FSlots[i] == p) return;
    i = (i + 1) & (FSlots.size() - 1);
  }
  FSlots[i] = p;
  ++FCount;
}

void TAddressSet::Erase(const void* p) {
  // The early return also keeps an empty table after Clear from being indexed.
  if (p == nullptr || FCount == 0) return;
  const size_t mask = FSlots.size() - 1;
  size_t i = Home(p);
  while (FSlots[i] != p) {
    if (FSlots[i] == nullptr) return;
    i = (i + 1) & mask;
  }
  // Backward shift: the entries after the hole that may sit in it move up,
  // so that no search stops at the hole before reaching them.
  for (size_t j = (i + 1) & mask; FSlots[j] != nullptr; j = (j + 1) & mask) {
    const size_t home = Home(FSlots[j]);
    // The entry at j may fill the hole at i when its home is not in (i, j].
    if (((j - home) & mask) >= ((j - i) & mask)) {
      FSlots[i] = FSlots[j];
      i = j;
    }
  }
  FSlots[i] = nullptr;
  --FCount;
  // Gives back most of the room after many lines went.
  if (FSlots.size() > 64 && FCount * 8 < FSlots.size()) Rehash(FSlots.size() / 2);
}

void TAddressSet::Clear() {
  // Frees the slot memory too; the next Insert starts again at 16 slots.
  FSlots.clear();
  FSlots.shrink_to_fit();
  FCount = 0;
}

// ---- TIVirtualGridCell ---------------------------------------------------------

TIVirtualGridCell* TIVirtualGridCell::NewCell(TIVirtualGridLine* line) {
  // The caption copied from the prototype is empty, so no heap text is shared.
  auto* cell = new TIVirtualGridCell(Prototype());
  cell->FLine = line;
  return cell;
}

void TIVirtualGridCell::SetCaption(StringView caption) {
  // Setting the same caption reports no change to the lines.
  if (caption == FCaption.View()) return;
  FCaption.Assign(caption);
  if (FLine) FLine->CellChanged();
}

void TIVirtualGridCell::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  // The check runs before the version is written, so an oversized Data stops the write of this
  // cell.
  if (!FitsIn32Bits(Data))
    throw EFilerException(Format(u"TIVirtualGridCell.WriteToFiler : Data %d does not fit in 32 bits", {Data}));
  writer.WriteVersion(0);
  writer.WriteString(u"Caption", FCaption.View());
  writer.WriteInteger(u"Data", Data);
  writer.WriteInteger(u"ImageIndex", ImageIndex);
  writer.WriteVersionEnd();
}

void TIVirtualGridCell::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  FCaption.Assign(reader.ReadString(u"Caption"));
  Data = Read32(reader, u"Data");
  // ImageIndex is stored as 32 bits and read back sign-extended, so a stored -1 stays -1.
  ImageIndex = static_cast<int32_t>(Read32(reader, u"ImageIndex"));
  reader.ReadVersionEnd();
}

// ---- TIVirtualGridLine ---------------------------------------------------------

TIVirtualGridLine::TIVirtualGridLine() = default;

// Lines must be detached by their collection (ReleaseLine) before being deleted.
TIVirtualGridLine::~TIVirtualGridLine() { assert(FLines == nullptr && "a line is released before it is freed"); }

TIVirtualGridCell* TIVirtualGridLine::GetCell(int index) {
  // A negative index throws; a large one grows the list with empty slots up to it.
  if (index < 0) throw Exception(Format(u"Indice de colonne invalide %d", {index}));
  if (index >= FCells.Count()) FCells.SetCount(index + 1);
  TIVirtualGridCell* cell = FCells[index];
  // Empty slots get a new cell tied to this line, so the result is never null.
  if (!cell) {
    cell = TIVirtualGridCell::NewCell(this);
    PutCell(FCells, index, cell);
  }
  return cell;
}

TIVirtualGridCell* TIVirtualGridLine::CellAt(int index) const {
  return index >= 0 && index < FCells.Count() ? FCells[index] : nullptr;
}

void TIVirtualGridLine::SetCellText(int index, const String& text) {
  // Only a non-empty text creates a cell; clearing a slot that has no cell leaves it empty.
  if (!text.empty()) {
    GetCell(index)->SetCaption(text);
  } else if (TIVirtualGridCell* cell = CellAt(index)) {
    cell->SetCaption(text);
  }
}

String TIVirtualGridLine::GetCellText(int index) const {
  const TIVirtualGridCell* cell = CellAt(index);
  // A slot with no cell reads as empty text, data 0 and image index -1 in the getters below.
  return cell ? String(cell->Caption()) : String();
}

StringView TIVirtualGridLine::CellCaption(int index) const {
  const TIVirtualGridCell* cell = CellAt(index);
  return cell ? cell->Caption() : StringView();
}

int64_t TIVirtualGridLine::GetCellData(int index) const {
  const TIVirtualGridCell* cell = CellAt(index);
  return cell ? cell->Data : 0;
}

int32_t TIVirtualGridLine::GetCellImageIndex(int index) const {
  const TIVirtualGridCell* cell = CellAt(index);
  return cell ? cell->ImageIndex : -1;
}

void TIVirtualGridLine::SetSelected(bool value) {
  // A hidden line cannot be selected, but it can still be deselected.
  if (value && !Visible()) return;
  if (value == Selected()) return;
  if (value)
    FFlags |= lfSelected;
  else
    FFlags &= static_cast<uint8_t>(~lfSelected);
  if (FLines) {
    // The collection's selected count follows each flag change; Changed(0) only repaints, since
    // the line areas stay valid.
    FLines->FSelectedCount += value ? 1 : -1;
    FLines->Changed(0);
  }
}

void TIVirtualGridLine::SetCut(bool value) {
  // Unlike SetSelected, the change is reported even when the flag already had that value.
  if (value)
    FFlags |= lfCut;
  else
    FFlags &= static_cast<uint8_t>(~lfCut);
  if (FLines) FLines->Changed(0);
}

int TIVirtualGridLine::Index() const {
  if (!FLines) return -1;
  const TObjectList& list = FLines->FList;
  // The cached FIndex is used while it still points at this line; otherwise a linear search
  // refreshes the cache.
  if (FIndex >= 0 && FIndex < list.Count() && list[FIndex] == this) return FIndex;
  FIndex = list.IndexOf(this);
  return FIndex;
}

TIVirtualGridLine* TIVirtualGridLine::NextVisible() const {
  TIVirtualGridLine* line = FNext;
  while (line && !line->Visible()) line = line->FNext;
  return line;
}

TIVirtualGridLine* TIVirtualGridLine::PrevVisible() const {
  TIVirtualGridLine* line = FPrev;
  while (line && !line->Visible()) line = line->FPrev;
  return line;
}

// A hidden line is never first or last visible, even when it has no visible neighbours.
bool TIVirtualGridLine::IsFirstVisible() const { return Visible() && PrevVisible() == nullptr; }

bool TIVirtualGridLine::IsLastVisible() const { return Visible() && NextVisible() == nullptr; }

void TIVirtualGridLine::CellChanged() {
  // A caption change is reported as a structure change, so the host discards its line areas.
  if (FLines) FLines->Changed(TIVirtualGridLines::cfStructure);
}

void TIVirtualGridLine::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  if (!FitsIn32Bits(Tag))
    throw EFilerException(Format(u"TIVirtualGridLine.WriteToFiler : Tag %d does not fit in 32 bits", {Tag}));
  // All cells are checked before anything of the line is written, and empty slots are filled so
  // the stored list has a cell in every slot.
  for (int i = 0; i < FCells.Count(); ++i) {
    if (FCells[i]) {
      if (!FitsIn32Bits(FCells[i]->Data))
        throw EFilerException(Format(u"TIVirtualGridCell.WriteToFiler : Data %d does not fit in 32 bits",
                                     {FCells[i]->Data}));
    } else {
      PutCell(FCells, i, TIVirtualGridCell::NewCell(const_cast<TIVirtualGridLine*>(this)));
    }
  }
  // Version 1 adds Tag and StateTag after the cells.
  writer.WriteVersion(1);
  writer.WriteObjectBegin(u"Cells", &TObjectList::StaticClass());
  WriteObjectListToFiler(writer, TCellSlots(FCells));
  writer.WriteObjectEnd();
  writer.WriteInteger(u"Tag", Tag);
  writer.WriteInteger(u"StateTag", StateTag);
  writer.WriteVersionEnd();
}

void TIVirtualGridLine::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  // Only versions 0 and 1 are read.
  if (version < 0 || version > 1) RaiseFilerException(version);
  // The cells are read aside and replace the old ones once all were read.
  std::vector<std::unique_ptr<TIVirtualGridCell>> cells;
  reader.ReadObjectBegin(u"Cells");
  // An item refused here is freed by the list reader.
  ReadObjectListFromFiler(reader, nullptr, [&cells](TObject* item) {
    if (item && !item->Is<TIVirtualGridCell>()) RaiseBrokenObjectListPersistence();
    cells.emplace_back(static_cast<TIVirtualGridCell*>(item));
  });
  reader.ReadObjectEnd();
  // A version 0 line keeps its current Tag and StateTag.
  if (version >= 1) {
    Tag = Read32(reader, u"Tag");
    StateTag = static_cast<int32_t>(Read32(reader, u"StateTag"));
  }
  reader.ReadVersionEnd();
  // Reached only when the whole read succeeded, so a failing read leaves the old cells in place
  // and frees the ones read.
  FCells.Clear();
  FCells.SetCapacity(static_cast<int>(cells.size()));
  for (auto& cell : cells) {
    // Ties each read cell to this line so its caption changes reach the collection.
    if (cell) cell->SetLine(this);
    FCells.Add(cell.release());
  }
}

// ---- TIVirtualGridLines --------------------------------------------------------

TIVirtualGridLines::~TIVirtualGridLines() {
  // With no grid, Changed returns at once, so Clear notifies no host while the collection is being
  // destroyed.
  FGrid = nullptr;
  FUpdateCount = 1;  // no change is reported any more
  Clear();
}

TIVirtualGridLine* TIVirtualGridLines::Items(int index) const {
  // Unlike First and Last, an index outside the list throws.
  if (index < 0 || index >= FList.Count()) throw Exception(Format(u"Index ligne hors Borne : %d", {index}));
  return static_cast<TIVirtualGridLine*>(FList[index]);
}

TIVirtualGridLine* TIVirtualGridLines::First() const {
  return FList.Count() ? static_cast<TIVirtualGridLine*>(FList[0]) : nullptr;
}

TIVirtualGridLine* TIVirtualGridLines::Last() const {
  return FList.Count() ? static_cast<TIVirtualGridLine*>(FList[FList.Count() - 1]) : nullptr;
}

TIVirtualGridLine* TIVirtualGridLines::NewLine() {
  auto* line = new TIVirtualGridLine();
  // Reserves one cell slot per grid column, so filling a line does not regrow its list.
  const int columns = FGrid ? FGrid->LineColumnCount() : 0;
  if (columns > 0) line->FCells.SetCapacity(columns);
  return line;
}

void TIVirtualGridLines::Adopt(TIVirtualGridLine* line) {
  line->FLines = this;
  // From here on the line counts as one of this collection's lines.
  FLive.Insert(line);
}

void TIVirtualGridLines::ReleaseLine(TIVirtualGridLine* line) {
  // Clearing the flag keeps FSelectedCount right for a line leaving the collection.
  if (line->Selected()) {
    --FSelectedCount;
    line->FFlags &= static_cast<uint8_t>(~TIVirtualGridLine::lfSelected);
  }
  FLive.Erase(line);
  // The host is told while the line is still valid, before its links are cut.
  if (FGrid) FGrid->LineReleased(line);
  line->FLines = nullptr;
  line->FNext = line->FPrev = nullptr;
  Changed(cfStructure);
}

void TIVirtualGridLines::SetCount(int n) {
  // A count of zero or less empties the collection.
  if (n <= 0) {
    Clear();
    return;
  }
  const int count = FList.Count();
  // FRowsVersion is bumped whenever the set or order of rows changes.
  if (n != count) ++FRowsVersion;
  if (n < count) {
    BeginUpdate();
    // EndUpdate runs even when a release throws, so the update count stays balanced and one
    // notification is sent.
    TScopeExit endUpdate([this] { EndUpdate(); });
    // Lines are released from the end, so the remaining ones keep their indexes.
    for (int i = count - 1; i >= n; --i) {
      auto* line = static_cast<TIVirtualGridLine*>(FList[i]);
      ReleaseLine(line);
      delete line;
      FList.SetItem(i, nullptr);
    }
    FList.SetCount(n);
    // The new last line must not keep a link to a freed line.
    if (TIVirtualGridLine* last = Last()) last->FNext = nullptr;
    return;
  }
  FList.SetCapacity(n);
  FLive.Reserve(static_cast<size_t>(n));
  TIVirtualGridLine* prev = Last();
  for (int i = count; i < n; ++i) {
    TIVirtualGridLine* line = NewLine();
    Adopt(line);
    // FIndex is set here, so Index needs no search for a new line.
    line->FIndex = FList.Add(line);
    line->FPrev = prev;
    if (prev) prev->FNext = line;
    prev = line;
  }
}

void TIVirtualGridLines::Clear() {
  // An empty collection returns before bumping the version or notifying.
  if (FList.Count() == 0) return;
  ++FRowsVersion;
  // All releases report their changes together, at the closing EndUpdate.
  BeginUpdate();
  for (int i = FList.Count() - 1; i >= 0; --i) {
    auto* line = static_cast<TIVirtualGridLine*>(FList[i]);
    ReleaseLine(line);
    delete line;
  }
  FList.Clear();
  // Every address was already erased by ReleaseLine; this also frees the table.
  FLive.Clear();
  FSelectedCount = 0;
  EndUpdate();
}

void TIVirtualGridLines::SelectAll() {
  int selected = 0;
  for (TObject* item : FList) {
    auto* line = static_cast<TIVirtualGridLine*>(item);
    // Unlike SetSelected, hidden lines are flagged too, and the count becomes the number of all
    // lines.
    line->FFlags |= TIVirtualGridLine::lfSelected;
    ++selected;
  }
  FSelectedCount = selected;
  Changed(0);
}

void TIVirtualGridLines::DeselectAll() {
  for (TObject* item : FList)
    static_cast<TIVirtualGridLine*>(item)->FFlags &= static_cast<uint8_t>(~TIVirtualGridLine::lfSelected);
  FSelectedCount = 0;
  Changed(0);
}

void TIVirtualGridLines::ClearCut() {
  for (TObject* item : FList)
    static_cast<TIVirtualGridLine*>(item)->FFlags &= static_cast<uint8_t>(~TIVirtualGridLine::lfCut);
  Changed(0);
}

// The cut flags end up matching the selection: selected lines are cut, all others are not.
void TIVirtualGridLines::CutSelected() {
  for (TObject* item : FList) {
    auto* line = static_cast<TIVirtualGridLine*>(item);
    if (line->Selected())
      line->FFlags |= TIVirtualGridLine::lfCut;
    else
      line->FFlags &= static_cast<uint8_t>(~TIVirtualGridLine::lfCut);
  }
  Changed(0);
}

void TIVirtualGridLines::SwapLines(TIVirtualGridLine* a, TIVirtualGridLine* b) {
  // Throws unless both lines belong to this collection.
  Check(a && b && Contains(a) && Contains(b), u"TIVirtualGridLines.SwapLines: lines of another collection");
  if (a == b) return;
  ++FRowsVersion;
  // The indexes are taken before the list is changed.
  const int ia = a->Index(), ib = b->Index();
  FList.SetItem(ia, b);
  FList.SetItem(ib, a);
  a->FIndex = ib;
  b->FIndex = ia;
  // The links follow the list order; only the neighbours of the two slotCount change.
  auto relink = [this](int i) {
    auto* line = static_cast<TIVirtualGridLine*>(FList[i]);
    line->FPrev = i > 0 ? static_cast<TIVirtualGridLine*>(FList[i - 1]) : nullptr;
    line->FNext = i + 1 < FList.Count() ? static_cast<TIVirtualGridLine*>(FList[i + 1]) : nullptr;
    if (line->FPrev) line->FPrev->FNext = line;
    if (line->FNext) line->FNext->FPrev = line;
  };
  // When the lines are neighbours, e.g. 1 and 2, the second relink fixes the links the first one
  // set through the swapped slot.
  relink(ia);
  relink(ib);
  Changed(cfStructure);
}

void TIVirtualGridLines::EndUpdate() {
  // More EndUpdate than BeginUpdate calls raise.
  if (FUpdateCount <= 0) RaiseUnbalancedOperation(u"TIVirtualGridLines.EndUpdate");
  if (--FUpdateCount == 0) {
    const uint32_t flags = FPendingFlags;
    // Reports the flags gathered during the update once, even when none was set, so a repaint
    // always follows.
    Changed(flags);
  }
}

void TIVirtualGridLines::Changed(uint32_t flags) {
  if (!FGrid) return;
  if (FUpdateCount > 0) {
    // While an update is open, flags only accumulate; nothing reaches the grid.
    FPendingFlags |= flags;
    return;
  }
  // A structure change drops the host's cached line areas before the repaint.
  if (flags & cfStructure) FGrid->DiscardLineAreas();
  FGrid->InvalidateLines();
  FPendingFlags = 0;
}

void TIVirtualGridLines::RecountSelected() {
  int selected = 0;
  for (TObject* item : FList)
    if (static_cast<TIVirtualGridLine*>(item)->Selected()) ++selected;
  FSelectedCount = selected;
}

void TIVirtualGridLines::RebuildLinks() {
  ++FRowsVersion;
  // Indexes and both links are rebuilt from the list order; no change is reported here.
  TIVirtualGridLine* prev = nullptr;
  for (int i = 0; i < FList.Count(); ++i) {
    auto* line = static_cast<TIVirtualGridLine*>(FList[i]);
    line->FIndex = i;
    line->FPrev = prev;
    line->FNext = nullptr;
    if (prev) prev->FNext = line;
    prev = line;
  }
}

std::vector<TIVirtualGridLine*> TIVirtualGridLines::LineOrder() const {
  std::vector<TIVirtualGridLine*> order;
  order.reserve(static_cast<size_t>(FList.Count()));
  for (TObject* item : FList) order.push_back(static_cast<TIVirtualGridLine*>(item));
  return order;
}

void TIVirtualGridLines::SetLineOrder(const std::vector<TIVirtualGridLine*>& order) {
  // Only the count is checked; the lines given are used as they come.
  Check(static_cast<int>(order.size()) == FList.Count(), u"TIVirtualGridLines.SetLineOrder: wrong count");
  for (size_t i = 0; i < order.size(); ++i) FList.SetItem(static_cast<int>(i), order[i]);
  RebuildLinks();
}

void TIVirtualGridLines::Assign(const TPersistent* source) {
  if (source == this) return;
  TClipBoardAble::Assign(source);
}

void TIVirtualGridLines::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  writer.WriteVersion(0);
  // The lines are written as an object list, then the selected count.
  WriteObjectListToFiler(writer, FList);
  writer.WriteInteger(u"SelectedCount", FSelectedCount);
  writer.WriteVersionEnd();
}

void TIVirtualGridLines::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  // The lines are read aside and replace the old ones once all were read.
  std::vector<std::unique_ptr<TIVirtualGridLine>> read;
  ReadObjectListFromFiler(reader, nullptr, [&read](TObject* item) {
    // An item refused here is freed by the list reader.
    if (!item || !item->Is<TIVirtualGridLine>()) RaiseBrokenObjectListPersistence();
    read.emplace_back(static_cast<TIVirtualGridLine*>(item));
  });
  // The flags of the lines are not stored: the count kept is that of the
  // lines as read, not the stored one.
  reader.ReadInteger(u"SelectedCount");
  reader.ReadVersionEnd();
  // The clear and the new lines are reported as one structure change at EndUpdate; Clear's own
  // update nests inside this one.
  BeginUpdate();
  Clear();
  FList.SetCapacity(static_cast<int>(read.size()));
  FLive.Reserve(read.size());
  for (auto& line : read) {
    Adopt(line.get());
    FList.Add(line.release());
  }
  RebuildLinks();
  RecountSelected();
  // Makes the closing EndUpdate discard the line areas even when Clear found nothing to release.
  FPendingFlags |= cfStructure;
  EndUpdate();
}

// ---- TATBVirtualGrid -----------------------------------------------------------

TATBVirtualGrid::TATBVirtualGrid(TIVirtualGridLines* lines)
    : FLines(lines), FScratch(std::make_unique<TXStringList>()) {}

TATBVirtualGrid::~TATBVirtualGrid() = default;

void TATBVirtualGrid::GetSubItemText(int32_t index, String& text) {
  // Sub-item n is cell n + 1, since cell 0 holds the caption.
  text = FCurrent ? FCurrent->GetCellText(index + 1) : String();
}

int32_t TATBVirtualGrid::GetSubItemImageIndex(int32_t index) {
  return FCurrent ? FCurrent->GetCellImageIndex(index + 1) : -1;
}

void TATBVirtualGrid::GetNodeCellText(TTreeNode node, int32_t column, String& text) {
  // A node that is not one of the collection's lines gives empty text.
  if (FLines->Contains(node))
    text = static_cast<const TIVirtualGridLine*>(node)->GetCellText(column);
  else
    text.clear();
}

// Saves the current line; each push needs a matching PopCurrentNode.
void TATBVirtualGrid::PushCurrentNode() { FSaved.push_back(FCurrent); }

void TATBVirtualGrid::PopCurrentNode() {
  Check(!FSaved.empty(), u"Unbalanced " + ClassName() + u".PopCurrentNode");
  TIVirtualGridLine* line = FSaved.back();
  FSaved.pop_back();
  // A line freed while it was saved is no current line.
  FCurrent = FLines->Contains(line) ? line : nullptr;
}

void TATBVirtualGrid::GoFirst() {
  FCurrent = FLines->First();
  // The first visible line becomes current, or none when all are hidden.
  if (FCurrent && !FCurrent->Visible()) FCurrent = FCurrent->NextVisible();
}

void TATBVirtualGrid::GoToNode(TTreeNode node) {
  // A node that is not one of the lines leaves no current line.
  FCurrent = FLines->Contains(node) ? static_cast<TIVirtualGridLine*>(const_cast<void*>(node)) : nullptr;
}

bool TATBVirtualGrid::HasNextSibling() { return FCurrent && !FCurrent->IsLastVisible(); }

void TATBVirtualGrid::GoNextSibling() { FCurrent = FCurrent ? FCurrent->NextVisible() : nullptr; }

bool TATBVirtualGrid::HasPrevSibling() { return FCurrent && !FCurrent->IsFirstVisible(); }

void TATBVirtualGrid::GoPrevSibling() { FCurrent = FCurrent ? FCurrent->PrevVisible() : nullptr; }

int32_t TATBVirtualGrid::GoNextVisible() {
  GoNextSibling();
  // Moves to the next visible line and always returns 0.
  return 0;
}

bool TATBVirtualGrid::IsValidNode(TTreeNode node) { return FLines->Contains(node); }

void TATBVirtualGrid::GetCaption(String& text) { text = FCurrent ? FCurrent->GetCellText(0) : String(); }

void TATBVirtualGrid::SetCaption(const String& text) {
  if (FCurrent) FCurrent->SetCellText(0, text);
}

void TATBVirtualGrid::GetHint(String& text) {
  // The hint comes from the host grid, so lines without a grid have no hint.
  TIVirtualGridHost* grid = FLines->Grid();
  text = FCurrent && grid ? grid->LineHint(FCurrent) : String();
}

intptr_t TATBVirtualGrid::GetData() { return FCurrent ? FCurrent->Data : 0; }

int64_t TATBVirtualGrid::GetTag() { return FCurrent ? FCurrent->Tag : 0; }

const TXStringList* TATBVirtualGrid::GetSubItems() {
  if (!FCurrent) return nullptr;
  // The same list is refilled on each call; the pointer returned shows the texts of the last call.
  FScratch->Clear();
  for (int i = 1; i < FCurrent->CellSlotCount(); ++i) FScratch->Add(FCurrent->GetCellText(i));
  return FScratch.get();
}

bool TATBVirtualGrid::IsHidden() { return FCurrent && !FCurrent->Visible(); }

int32_t TATBVirtualGrid::GetImageIndex() {
  // A line with no cell slots has image index -1; otherwise GetCell(0) may create the first cell.
  if (!FCurrent || FCurrent->CellSlotCount() == 0) return -1;
  return FCurrent->GetCell(0)->ImageIndex;
}

int32_t TATBVirtualGrid::GetStateIndex() { return FCurrent ? FCurrent->StateImageIndex : -1; }

bool TATBVirtualGrid::IsSelected() { return FCurrent && FCurrent->Selected(); }

void TATBVirtualGrid::SetSelected(bool value) {
  if (FCurrent) FCurrent->SetSelected(value);
}

int32_t TATBVirtualGrid::GetSelectedCount() { return FLines->SelectedCount(); }

void TATBVirtualGrid::SelectAll() { FLines->SelectAll(); }

void TATBVirtualGrid::DeselectAll() { FLines->DeselectAll(); }

bool TATBVirtualGrid::IsCut() { return FCurrent && FCurrent->Cut(); }

void TATBVirtualGrid::SetCut(bool value) {
  if (FCurrent) FCurrent->SetCut(value);
}

void TATBVirtualGrid::ClearCut() { FLines->ClearCut(); }

void TATBVirtualGrid::CutSelected() { FLines->CutSelected(); }

void TATBVirtualGrid::SetSubItemText(int32_t index, const String& text) {
  if (FCurrent) FCurrent->SetCellText(index + 1, text);
}

void TATBVirtualGrid::CollectVisibleNodes(TTreeNodeList& nodes) {
  if (FCurrent) {
    // With a current line only that line is collected, and only when visible.
    if (FCurrent->Visible()) nodes.push_back(FCurrent);
    return;
  }
  nodes.reserve(nodes.size() + static_cast<size_t>(FLines->Count()));
  // Without a current line, every visible line is added in link order.
  for (TIVirtualGridLine* line = FLines->First(); line; line = line->Next())
    if (line->Visible()) nodes.push_back(line);
}

void TATBVirtualGrid::SwapNodes(TTreeNode a, TTreeNode b) {
  FLines->SwapLines(static_cast<TIVirtualGridLine*>(const_cast<void*>(a)),
                    static_cast<TIVirtualGridLine*>(const_cast<void*>(b)));
}

void TATBVirtualGrid::Sort(int32_t column, TITVSortKind kind, uint32_t flags) {
  // With a current line set, nothing is sorted.
  if (FCurrent) return;
  // Flags other than descending and all levels go to the base browser's sort.
  if (flags & ~(sfDescending | sfAllLevels)) {
    TAbstractTreeBrowser::Sort(column, kind, flags);
    return;
  }
  FSortColumn = column;
  SortLines(kind, (flags & sfDescending) != 0);
}

void TATBVirtualGrid::SortLines(TITVSortKind kind, bool descending) {
  // No sort kind, or fewer than two lines, leaves the order as it is.
  if (kind == iskNoSort || FLines->Count() < 2) return;
  const int col = FSortColumn;
  std::vector<TIVirtualGridLine*> order = FLines->LineOrder();

  // The kinds that convert the cell text sort keys made once per line.
  auto keySort = [&](auto makeKey, auto compareKeys) {
    using Key = decltype(makeKey(order[0]));
    std::vector<std::pair<TIVirtualGridLine*, Key>> keyed;
    keyed.reserve(order.size());
    for (TIVirtualGridLine* line : order) keyed.emplace_back(line, makeKey(line));
    MergeSort(keyed, [&](const auto& a, const auto& b) { return compareKeys(a.second, b.second); }, descending);
    for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].first;
  };
  auto lineSort = [&](auto compare) { MergeSort(order, compare, descending); };

  switch (kind) {
    case iskText:
      lineSort([col](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        return Sign(CompareText(a->CellCaption(col), b->CellCaption(col)));
      });
      break;
    case iskNumeric:
      keySort([col](TIVirtualGridLine* l) { return StrToFloatDef(l->CellCaption(col), 0); },
              [](double a, double b) { return Sign(a, b); });
      break;
    case iskDateTime:
      keySort([col](TIVirtualGridLine* l) { return ParseDateTimeDef(l->CellCaption(col), 0); },
              [](double a, double b) { return Sign(a, b); });
      break;
    case iskSmartText:
      lineSort([col](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        return SmartCompareText(a->CellCaption(col), b->CellCaption(col));
      });
      break;
    case iskTag:
      lineSort([](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        // The tags are taken as 32-bit values and subtracted in 64 bits, so INT32_MIN minus
        // INT32_MAX gives -4294967295, which is -1, not an overflow.
        return Sign(int64_t{static_cast<int32_t>(a->Tag)} - int64_t{static_cast<int32_t>(b->Tag)});
      });
      break;
    case iskData:
      lineSort([col](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        const int64_t x = a->GetCellData(col), y = b->GetCellData(col);
        return x < y ? -1 : (x > y ? 1 : 0);
      });
      break;
    case iskCustom: {
      TIVirtualGridHost* grid = FLines->Grid();
      const TIVGCellCompare* compare = grid ? grid->CellCompareOf(col) : nullptr;
      // Without a compare event the order is left unchanged.
      if (!compare || !*compare) return;
      lineSort([col, compare](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        TIVirtualGridCell* ca = a->CellAt(col);
        TIVirtualGridCell* cb = b->CellAt(col);
        if (ca && cb) {
          int result = 0;
          (*compare)(ca, cb, result);
          return Sign(int64_t{result});
        }
        // A line without a cell in the column sorts before one with a cell; two without compare
        // equal.
        return ca ? 1 : (cb ? -1 : 0);
      });
      break;
    }
    case iskImageIndex:
      lineSort([col](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        return Sign(int64_t{a->GetCellImageIndex(col)} - int64_t{b->GetCellImageIndex(col)});
      });
      break;
    case iskHTMLText:
      keySort([col](TIVirtualGridLine* l) { return HTMLToPlainText(l->CellCaption(col)); },
              [](const String& a, const String& b) { return Sign(CompareText(a, b)); });
      break;
    case iskHTMLNumeric:
      keySort([col](TIVirtualGridLine* l) { return StrToFloatDef(HTMLToPlainText(l->CellCaption(col)), 0); },
              [](double a, double b) { return Sign(a, b); });
      break;
    case iskHTMLSmartText:
      lineSort([col](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        return SmartCompareText(HTMLToPlainText(a->CellCaption(col)), HTMLToPlainText(b->CellCaption(col)));
      });
      break;
    case iskSeparatedText:
      lineSort([col](TIVirtualGridLine* a, TIVirtualGridLine* b) {
        return CompareSeparatedText(a->CellCaption(col), b->CellCaption(col));
      });
      break;
    case iskNoSort:
      return;
  }
  // SetLineOrder reports no change itself, so Changed(0) is needed for the repaint.
  FLines->SetLineOrder(order);
  FLines->Changed(0);
}

}  // namespace olvarn
