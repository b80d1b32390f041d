// The content of the virtual grid: lines of cells that the grid owns, as
// persistent objects (written to and read from filers, copied, put on the
// clipboard), and the browser through which the tree view walks them. No
// window in here: the grid (ui/controls/virtual_grid.h) is the host that
// the lines report their changes to.
//
// Stored forms (the binary filer stores no names):
//   cell:  version 0, "Caption", "Data" (32 bits), "ImageIndex";
//   line:  version 1, the cells as an object list, "Tag" (32 bits),
//          "StateTag"; version 0 held only the cells;
//   lines: version 0, the lines as an object list, "SelectedCount".
// A cell's Data or a line's Tag that does not fit in 32 bits raises
// EFilerException on saving: it is never cut to its low bits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/collections.h"
#include "core/object_list.h"
#include "core/persistent.h"
#include "core/types.h"
#include "ui/controls/tree_browser.h"

namespace olvarn {

class TXStringList;
class TIVirtualGridLine;
class TIVirtualGridLines;

// A cell's text: up to 12 characters in place, longer ones in a block of
// their own, so that a cell with a short text is one block of memory (80
// bytes, where a String member alone takes 32 and a heap block beyond 7
// characters).
class TCellText {
 public:
  static constexpr uint32_t InPlace = 12;
  TCellText() = default;
  TCellText(const TCellText& other) { Assign(other.View()); }
  TCellText& operator=(const TCellText& other) {
    if (this != &other) Assign(other.View());
    return *this;
  }
  ~TCellText() { Release(); }

  StringView View() const { return {FLength <= InPlace ? FChars : HeapChars(), FLength}; }
  bool Empty() const { return FLength == 0; }
  // The text may be a view of this one.
  void Assign(StringView text);

 private:
  char16_t* HeapChars() const;
  void Release();
  uint32_t FLength = 0;
  // The characters, or the address of their block when there are more.
  char16_t FChars[InPlace] = {};
};

// The addresses of the live lines: open addressing with linear probing, at
// most half full, 8 bytes a slot where a node-based set takes about 40 an
// entry. Addresses are only compared, never followed.
class TAddressSet {
 public:
  bool Contains(const void* p) const;
  void Insert(const void* p);
  void Erase(const void* p);
  void Clear();
  // Room for n addresses without growing.
  void Reserve(size_t n);
  size_t Size() const { return FCount; }

 private:
  size_t Home(const void* p) const;
  void Rehash(size_t slots);
  std::vector<const void*> FSlots;  // a power of two; nullptr is an empty slot
  size_t FCount = 0;
};

class TIVirtualGridCell : public TClipBoardAble {
  OLVARN_CLASS(TIVirtualGridCell)
 public:
  TIVirtualGridCell() = default;
  // Cells are made as copies of one prototype (NewCell), never byte-copied.
  TIVirtualGridCell(const TIVirtualGridCell&) = default;
  TIVirtualGridCell& operator=(const TIVirtualGridCell&) = delete;
  // A new cell of the line, copied from the prototype (ImageIndex -1).
  static TIVirtualGridCell* NewCell(TIVirtualGridLine* line);

  TIVirtualGridLine* Line() const { return FLine; }
  void SetLine(TIVirtualGridLine* line) { FLine = line; }
  StringView Caption() const { return FCaption.View(); }
  // A different text is stored and reported to the line as a change.
  void SetCaption(StringView caption);

  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

  // (The members in this order leave no gap.)
 private:
  TIVirtualGridLine* FLine = nullptr;

 public:
  int64_t Data = 0;
  int32_t ImageIndex = -1;

 private:
  TCellText FCaption;
};

class TIVirtualGridLine : public TClipBoardAble {
  OLVARN_CLASS(TIVirtualGridLine)
 public:
  static constexpr uint8_t lfSelected = 1;
  static constexpr uint8_t lfCut = 2;
  static constexpr uint8_t lfVisible = 4;

  TIVirtualGridLine();
  TIVirtualGridLine(const TIVirtualGridLine&) = delete;
  TIVirtualGridLine& operator=(const TIVirtualGridLine&) = delete;
  // A line is released from its collection before it is destroyed.
  ~TIVirtualGridLine() override;

  TIVirtualGridLines* Lines() const { return FLines; }

  // Raises Exception "Indice de colonne invalide %d" for a negative index;
  // a missing cell is made and stored.
  TIVirtualGridCell* GetCell(int index);
  // The cell in the slot, or null when the slot is missing or empty.
  TIVirtualGridCell* CellAt(int index) const;
  int CellSlotCount() const { return FCells.Count(); }
  // A non-empty text becomes the caption of GetCell(index); an empty text
  // clears only the caption of a cell that exists.
  void SetCellText(int index, const String& text);
  String GetCellText(int index) const;
  // The same without a copy: the empty text for a missing cell.
  StringView CellCaption(int index) const;
  int64_t GetCellData(int index) const;
  int32_t GetCellImageIndex(int index) const;

  bool Selected() const { return (FFlags & lfSelected) != 0; }
  // True takes effect only on a visible line.
  void SetSelected(bool value);
  bool Cut() const { return (FFlags & lfCut) != 0; }
  void SetCut(bool value);
  bool Visible() const { return (FFlags & lfVisible) != 0; }

  // The position in the lines; -1 without a collection.
  int Index() const;
  TIVirtualGridLine* Next() const { return FNext; }
  TIVirtualGridLine* Prev() const { return FPrev; }
  TIVirtualGridLine* NextVisible() const;
  TIVirtualGridLine* PrevVisible() const;
  bool IsFirstVisible() const;
  bool IsLastVisible() const;

  intptr_t Data = 0;
  int64_t Tag = 0;
  int32_t StateTag = 0;
  int32_t StateImageIndex = 0;

  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  // Fills every empty cell slot with a new empty cell first.
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

  // A change of a cell, reported to the lines.
  void CellChanged();

 private:
  friend class TIVirtualGridLines;
  friend class TATBVirtualGrid;
  TIVirtualGridLines* FLines = nullptr;
  mutable TSimpleObjectList<TIVirtualGridCell> FCells;
  uint8_t FFlags = lfVisible;
  TIVirtualGridLine* FNext = nullptr;
  TIVirtualGridLine* FPrev = nullptr;
  mutable int FIndex = -1;
};

// A custom comparison of two cells of a column: result < 0, 0 or > 0.
using TIVGCellCompare = std::function<void(TIVirtualGridCell* a, TIVirtualGridCell* b, int& result)>;

// What the lines need of the grid that shows them.
class TIVirtualGridHost {
 public:
  // The structure changed: areas registered while painting may name lines
  // that no longer exist.
  virtual void DiscardLineAreas() = 0;
  virtual void InvalidateLines() = 0;
  // The line leaves the lines: it must no longer be the focused or top node.
  virtual void LineReleased(TIVirtualGridLine* line) = 0;
  virtual int LineColumnCount() = 0;
  virtual String LineHint(TIVirtualGridLine* line) = 0;
  // The custom comparison of the column of that index, or null.
  virtual const TIVGCellCompare* CellCompareOf(int column) = 0;

 protected:
  ~TIVirtualGridHost() = default;
};

class TIVirtualGridLines : public TClipBoardAble {
  OLVARN_CLASS(TIVirtualGridLines)
 public:
  static constexpr uint32_t cfStructure = 1;

  TIVirtualGridLines() = default;
  explicit TIVirtualGridLines(TIVirtualGridHost* grid) : FGrid(grid) {}
  TIVirtualGridLines(const TIVirtualGridLines&) = delete;
  TIVirtualGridLines& operator=(const TIVirtualGridLines&) = delete;
  ~TIVirtualGridLines() override;

  TIVirtualGridHost* Grid() const { return FGrid; }
  void SetGrid(TIVirtualGridHost* grid) { FGrid = grid; }

  int Count() const { return FList.Count(); }
  // Raises Exception "Index ligne hors Borne : %d".
  TIVirtualGridLine* Items(int index) const;
  TIVirtualGridLine* operator[](int index) const { return Items(index); }
  TIVirtualGridLine* First() const;
  TIVirtualGridLine* Last() const;
  void SetCount(int n);
  void Clear();
  // Changes whenever lines come, go or change places (the browser's rows
  // version); never 0.
  uint64_t RowsVersion() const { return FRowsVersion; }
  // Whether the value is one of the live lines of this collection; the value
  // is only compared, never read, so a freed line is safely refused.
  bool Contains(const void* line) const { return FLive.Contains(line); }

  int SelectedCount() const { return FSelectedCount; }
  void SelectAll();
  void DeselectAll();
  void ClearCut();
  void CutSelected();
  // Both lines belong to this collection (EAssertionFailed otherwise).
  void SwapLines(TIVirtualGridLine* a, TIVirtualGridLine* b);

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }
  void Changed(uint32_t flags);

  // The object model's copy; owners and links are set again.
  void Assign(const TPersistent* source) override;
  using TClipBoardAble::ReadFromFiler;
  using TClipBoardAble::WriteToFiler;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

  // Rebuilds the next and previous links and the cached indexes from the
  // list order.
  void RebuildLinks();
  // The lines in list order (the sort of the grid's browser reorders it).
  std::vector<TIVirtualGridLine*> LineOrder() const;
  void SetLineOrder(const std::vector<TIVirtualGridLine*>& order);

 private:
  friend class TIVirtualGridLine;
  TIVirtualGridLine* NewLine();
  void Adopt(TIVirtualGridLine* line);
  // The removal handling: selection count, focus and top node, a
  // structural change; the line leaves the set of live lines.
  void ReleaseLine(TIVirtualGridLine* line);
  void RecountSelected();

  TIVirtualGridHost* FGrid = nullptr;
  TObjectList FList;
  TAddressSet FLive;
  int FUpdateCount = 0;
  int FSelectedCount = 0;
  uint32_t FPendingFlags = 0;
  uint64_t FRowsVersion = 1;
};

// The browser over the grid's lines: a flat list, no children.
class TATBVirtualGrid : public TAbstractTreeBrowser {
 public:
  explicit TATBVirtualGrid(TIVirtualGridLines* lines);
  ~TATBVirtualGrid() override;

  TIVirtualGridLines* Lines() const { return FLines; }
  TIVirtualGridLine* CurrentLine() const { return FCurrent; }

  void GetSubItemText(int32_t index, String& text) override;
  int32_t GetSubItemImageIndex(int32_t index) override;
  void GetNodeCellText(TTreeNode node, int32_t column, String& text) override;
  void PushCurrentNode() override;
  void PopCurrentNode() override;
  void GoFirst() override;
  void GoToNode(TTreeNode node) override;
  bool HasNextSibling() override;
  void GoNextSibling() override;
  bool HasPrevSibling() override;
  void GoPrevSibling() override;
  int32_t GoNextVisible() override;
  bool IsValidNode(TTreeNode node) override;
  TTreeNode CurrentNode() override { return FCurrent; }
  int32_t GetLevel() override { return 0; }
  void GetCaption(String& text) override;
  void SetCaption(const String& text) override;
  void GetHint(String& text) override;
  intptr_t GetData() override;
  int64_t GetTag() override;
  const TXStringList* GetSubItems() override;
  bool IsHidden() override;
  int32_t GetImageIndex() override;
  int32_t GetStateIndex() override;
  bool IsSelected() override;
  void SetSelected(bool value) override;
  int32_t GetSelectedCount() override;
  void SelectAll() override;
  void DeselectAll() override;
  bool IsCut() override;
  void SetCut(bool value) override;
  void ClearCut() override;
  void CutSelected() override;
  void SetSubItemText(int32_t index, const String& text) override;
  void CollectVisibleNodes(TTreeNodeList& nodes) override;
  uint64_t VisibleNodesVersion() override { return FLines->RowsVersion(); }
  bool CanSort() override { return true; }
  void Sort(int32_t column, TITVSortKind kind, uint32_t flags) override;
  void SwapNodes(TTreeNode a, TTreeNode b) override;

 protected:
  String ClassName() const override { return u"TATBVirtualGrid"; }

 private:
  void SortLines(TITVSortKind kind, bool descending);

  TIVirtualGridLines* FLines;
  TIVirtualGridLine* FCurrent = nullptr;
  std::vector<TIVirtualGridLine*> FSaved;
  std::unique_ptr<TXStringList> FScratch;
};

}  // namespace olvarn
