// The virtual grid: the interactive tree view specialised into a flat grid of
// lines and cells that it owns itself (ui/controls/virtual_grid_lines.h), with
// per-cell paint, colour, font, text and comparison events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ui/controls/interactive_tree_view.h"
#include "ui/controls/virtual_grid_lines.h"

namespace olvarn {

class TIVirtualGrid;

enum TIVGCellState : uint8_t { csSelected };
// A set of TIVGCellState, bit n for member n.
using TIVGCellStates = uint8_t;
constexpr TIVGCellStates CsBit(TIVGCellState s) { return static_cast<TIVGCellStates>(1u << s); }

using TIVGDrawCellEvent = std::function<void(TIVirtualGrid* sender, TCanvas* canvas, const TRect& rect,
                                             TIVirtualGridCell* cell, TIVGCellStates states)>;
using TIVGDrawCellForeColorEvent =
    std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* cell, TIVGCellStates states, TColor& color)>;
using TIVGDrawCellBackColorEvent = TIVGDrawCellForeColorEvent;
using TIVGDrawCellFontEvent =
    std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* cell, TIVGCellStates states, TFont& font)>;
using TIVGCellNeedTextEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* cell, String& text)>;
using TCellEditingEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* cell, bool& allow)>;
using TCellEditedEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridCell* cell)>;
using TIVGLineEvent = std::function<void(TIVirtualGrid* sender, TIVirtualGridLine* line, String& result)>;
using TCellClickEvent = std::function<void(TIVirtualGrid* sender, int32_t aLine, int32_t aCol)>;

class TIVGColumn : public TITVColumn {
 public:
  explicit TIVGColumn(TITVColumns* owner) : TITVColumn(owner) {}

  const TIVGDrawCellEvent& OnDrawCell() const { return FOnDrawCell; }
  // Repaints the grid.
  void SetOnDrawCell(TIVGDrawCellEvent e);
  const TIVGDrawCellEvent& OnDrawCellContent() const { return FOnDrawCellContent; }
  void SetOnDrawCellContent(TIVGDrawCellEvent e);
  const TIVGCellCompare& OnCellCompare() const { return FOnCellCompare; }
  // Sets SortKind to iskCustom.
  void SetOnCellCompare(TIVGCellCompare e);
  const TIVGCellNeedTextEvent& OnCellNeedText() const { return FOnCellNeedText; }
  void SetOnCellNeedText(TIVGCellNeedTextEvent e);

  // From another grid column the four events too.
  void Assign(const TITVColumn& source) override;

 private:
  TIVGDrawCellEvent FOnDrawCell, FOnDrawCellContent;
  TIVGCellCompare FOnCellCompare;
  TIVGCellNeedTextEvent FOnCellNeedText;
};

// The row renderer with the grid's per-cell events.
class TIVGRowRenderInformation : public TITVRowRenderInformation {
 public:
  TIVGRowRenderInformation(TInteractiveTreeView* view, TCanvas* canvas, const TRect& clip);

  TColor GetCellBackgroundColor(int32_t position) override;
  TColor GetCellFontColor(int32_t position) override;
  void ApplyCellFont(int32_t position) override;
  void PaintCell(int32_t position, const String& text, int32_t imageIndex) override;

 private:
  TIVirtualGrid* Grid() const;
  TIVirtualGridLine* Line() const;
  // The line's cell at the column's index (made when missing); null without
  // a line or a column at the position.
  TIVirtualGridCell* Cell(int32_t position) const;
  TIVGCellStates States() const;
};

class TIVirtualGrid : public TInteractiveTreeView, private TIVirtualGridHost {
 public:
  explicit TIVirtualGrid(QWidget* parent = nullptr);
  ~TIVirtualGrid() override;

  TIVirtualGridLines& Lines() { return *FLines; }
  const TIVirtualGridLines& Lines() const { return *FLines; }
  TATBVirtualGrid& GridBrowser() { return *FGridBrowser; }

  // ---- published properties
  int32_t RowCount() const { return FLines->Count(); }
  void SetRowCount(int32_t n) { FLines->SetCount(n); }
  TCellClickEvent OnCellClick;
  TCellClickEvent OnCellDblClick;
  TIVGDrawCellForeColorEvent OnDrawCellForeColor;
  TIVGDrawCellBackColorEvent OnDrawCellBackColor;
  TIVGDrawCellFontEvent OnDrawCellFont;
  TCellEditingEvent OnEditing;
  TCellEditedEvent OnEdited;
  TIVGLineEvent OnNeedLineHint;

  // From itself nothing; from null the lines and the columns are cleared;
  // from another grid its lines and columns are copied.
  void Assign(const TIVirtualGrid* source);

  TIVirtualGridLine* FocusedLine() const;
  void SetFocusedLine(TIVirtualGridLine* line) { SetFocusedNode(line); }
  TIVirtualGridLine* TopLine() const;
  void SetTopLine(TIVirtualGridLine* line) { SetTopNode(line); }
  // OnNeedLineHint when assigned, else the empty text.
  String GetLineHint(TIVirtualGridLine* line);
  // The grid column of that collection index, or null.
  TIVGColumn* GridColumn(int32_t index) const;

  // ---- the view's virtual operations
  TITVColumnClass GetColumnClass() const override;
  TITVRowRenderInformationClass GetRowRenderInformationClass() const override;
  void DoNodeClick(TTreeNode node, int32_t columnIndex) override;
  void DoNodeDblClick(TTreeNode node, int32_t columnIndex) override;
  void DoEditing(TTreeNode node, TITVColumn* column, bool& allow) override;
  void DoEdited(TTreeNode node, TITVColumn* column) override;
  void BeginUpdate() override { FLines->BeginUpdate(); }
  void EndUpdate() override { FLines->EndUpdate(); }

 private:
  // What the lines report.
  void DiscardLineAreas() override;
  void InvalidateLines() override { InvalidateContent(); }
  void LineReleased(TIVirtualGridLine* line) override;
  int LineColumnCount() override { return Columns().Count(); }
  String LineHint(TIVirtualGridLine* line) override { return GetLineHint(line); }
  const TIVGCellCompare* CellCompareOf(int column) override;

  TIVirtualGridCell* CellOf(TTreeNode node, TITVColumn* column);

  std::unique_ptr<TIVirtualGridLines> FLines;
  std::unique_ptr<TATBVirtualGrid> FGridBrowser;
};

}  // namespace olvarn
