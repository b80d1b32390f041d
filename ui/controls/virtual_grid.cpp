/*
 * Implements a grid control on top of the interactive tree view, where each tree node the view
 * handles is a line object owned by a lines collection. The column and row-renderer factories make
 * the base view create grid columns and grid row renderers. Columns store per-cell callbacks. The
 * row renderer resolves the line and cell behind each painted position so grid-level handlers can
 * adjust colors, font and text before base painting runs. Node clicks, edits and releases from the
 * view are turned into line or cell callbacks only when the node belongs to the lines collection.
 */
#include "ui/controls/virtual_grid.h"

#include <vector>

namespace olvarn {

// ---- TIVGColumn ----------------------------------------------------------------

void TIVGColumn::SetOnDrawCell(TIVGDrawCellEvent e) {
  FOnDrawCell = std::move(e);
  Invalidate();
}

void TIVGColumn::SetOnDrawCellContent(TIVGDrawCellEvent e) {
  FOnDrawCellContent = std::move(e);
  Invalidate();
}

void TIVGColumn::SetOnCellCompare(TIVGCellCompare e) {
  FOnCellCompare = std::move(e);
  // A compare callback changes how the column sorts rather than how it looks, so this switches the
  // sort kind to custom instead of invalidating.
  SetSortKind(iskCustom);
}

void TIVGColumn::SetOnCellNeedText(TIVGCellNeedTextEvent e) {
  FOnCellNeedText = std::move(e);
  Invalidate();
}

void TIVGColumn::Assign(const TITVColumn& source) {
  TITVColumn::Assign(source);
  // When the source is a plain base column, only base properties are copied and this column's
  // callbacks are kept.
  if (auto* s = dynamic_cast<const TIVGColumn*>(&source)) {
    FOnDrawCell = s->FOnDrawCell;
    FOnDrawCellContent = s->FOnDrawCellContent;
    FOnCellCompare = s->FOnCellCompare;
    FOnCellNeedText = s->FOnCellNeedText;
    Invalidate();
  }
}

// ---- TIVGRowRenderInformation ----------------------------------------------------

TIVGRowRenderInformation::TIVGRowRenderInformation(TInteractiveTreeView* view, TCanvas* canvas, const TRect& clip)
    : TITVRowRenderInformation(view, canvas, clip) {}

TIVirtualGrid* TIVGRowRenderInformation::Grid() const { return static_cast<TIVirtualGrid*>(View); }

TIVirtualGridLine* TIVGRowRenderInformation::Line() const {
  // Node is an untyped pointer, so the membership check must pass before it can be cast to a line.
  if (!Node || !Grid()->Lines().Contains(Node)) return nullptr;
  return static_cast<TIVirtualGridLine*>(const_cast<void*>(Node));
}

TIVirtualGridCell* TIVGRowRenderInformation::Cell(int32_t position) const {
  TIVirtualGridLine* line = Line();
  // The position is a display slot that ColumnIndexes maps to a column index; with ColumnIndexes
  // {2, 0}, position 0 yields the line's cell 2, and a negative index yields null.
  if (!line || position < 0 || position >= static_cast<int32_t>(ColumnIndexes.size())) return nullptr;
  const int32_t index = ColumnIndexes[static_cast<size_t>(position)];
  return index >= 0 ? line->GetCell(index) : nullptr;
}

TIVGCellStates TIVGRowRenderInformation::States() const {
  TIVirtualGridLine* line = Line();
  // Selection is the only state reported, and only for a row that is a grid line.
  return line && line->Selected() ? CsBit(csSelected) : TIVGCellStates{0};
}

TColor TIVGRowRenderInformation::GetCellBackgroundColor(int32_t position) {
  TColor color = TITVRowRenderInformation::GetCellBackgroundColor(position);
  // The handler receives the base color by reference and may overwrite it; rows without a cell
  // keep the base color.
  if (Grid()->OnDrawCellBackColor) {
    if (TIVirtualGridCell* cell = Cell(position)) Grid()->OnDrawCellBackColor(Grid(), cell, States(), color);
  }
  return color;
}

TColor TIVGRowRenderInformation::GetCellFontColor(int32_t position) {
  TColor color = TITVRowRenderInformation::GetCellFontColor(position);
  if (Grid()->OnDrawCellForeColor) {
    if (TIVirtualGridCell* cell = Cell(position)) Grid()->OnDrawCellForeColor(Grid(), cell, States(), color);
  }
  return color;
}

void TIVGRowRenderInformation::ApplyCellFont(int32_t position) {
  TITVRowRenderInformation::ApplyCellFont(position);
  if (Grid()->OnDrawCellFont) {
    if (TIVirtualGridCell* cell = Cell(position)) Grid()->OnDrawCellFont(Grid(), cell, States(), Canvas->Font);
  }
}

void TIVGRowRenderInformation::PaintCell(int32_t position, const String& text, int32_t imageIndex) {
  TIVGColumn* column = nullptr;
  if (position >= 0 && position < static_cast<int32_t>(ColumnIndexes.size()))
    column = Grid()->GridColumn(ColumnIndexes[static_cast<size_t>(position)]);
  TIVirtualGridLine* line = Line();
  // Custom drawing takes precedence over text painting, and text and imageIndex are unused on this
  // path.
  if (line && column && (column->OnDrawCell() || column->OnDrawCellContent())) {
    TIVirtualGridCell* cell = Cell(position);
    const TRect rect = CellRect(position);
    // OnDrawCell replaces the background painting, while OnDrawCellContent draws on top of
    // whichever background was painted.
    if (column->OnDrawCell())
      column->OnDrawCell()(Grid(), Canvas, rect, cell, States());
    else
      PaintCellBackground(position);
    if (column->OnDrawCellContent()) column->OnDrawCellContent()(Grid(), Canvas, rect, cell, States());
    return;
  }
  // The handler edits a copy of the text, so only the painted text changes; the cell is null when
  // the row is not a grid line.
  if (column && column->OnCellNeedText()) {
    String shown = text;
    column->OnCellNeedText()(Grid(), line ? Cell(position) : nullptr, shown);
    TITVRowRenderInformation::PaintCell(position, shown, imageIndex);
    return;
  }
  TITVRowRenderInformation::PaintCell(position, text, imageIndex);
}

// ---- TIVirtualGrid -------------------------------------------------------------

namespace {

// These factories are handed to the base view so it builds grid types wherever it would build base
// columns and row renderers.
std::unique_ptr<TITVColumn> MakeGridColumn(TITVColumns* owner) { return std::make_unique<TIVGColumn>(owner); }

std::unique_ptr<TITVRowRenderInformation> MakeGridRowRenderer(TInteractiveTreeView* view, TCanvas* canvas,
                                                              const TRect& clip) {
  return std::make_unique<TIVGRowRenderInformation>(view, canvas, clip);
}

}  // namespace

TIVirtualGrid::TIVirtualGrid(QWidget* parent) : TInteractiveTreeView(parent) {
  // The lines collection is given this grid as its host, and the browser reads rows from that
  // collection.
  FLines = std::make_unique<TIVirtualGridLines>(static_cast<TIVirtualGridHost*>(this));
  FGridBrowser = std::make_unique<TATBVirtualGrid>(FLines.get());
  SetBrowser(FGridBrowser.get());
  SetOptions(Options() | ItoBit(itoRowSelect) | ItoBit(itoHideRoot) | ItoBit(itoConnectorsAtTextEdge) |
             ItoBit(itoGridLines) | ItoBit(itoGridColumns));
  TreeLeftMargin = 4;
}

// The browser is detached and destroyed before the lines, since it was built over FLines; the
// lines are unlinked from the grid before being cleared.
TIVirtualGrid::~TIVirtualGrid() {
  SetBrowser(nullptr);
  FGridBrowser.reset();
  FLines->SetGrid(nullptr);
  FLines->Clear();
}

TITVColumnClass TIVirtualGrid::GetColumnClass() const { return &MakeGridColumn; }

TITVRowRenderInformationClass TIVirtualGrid::GetRowRenderInformationClass() const { return &MakeGridRowRenderer; }

void TIVirtualGrid::Assign(const TIVirtualGrid* source) {
  // Assigning from itself does nothing, and assigning from null empties both lines and columns.
  if (source == this) return;
  if (!source) {
    FLines->Clear();
    Columns().Clear();
    return;
  }
  FLines->Assign(&source->Lines());
  Columns().Assign(source->Columns());
}

TIVirtualGridLine* TIVirtualGrid::FocusedLine() const {
  TTreeNode node = FocusedNode();
  // Returns null when the focused node is not one of this grid's lines.
  return FLines->Contains(node) ? static_cast<TIVirtualGridLine*>(const_cast<void*>(node)) : nullptr;
}

TIVirtualGridLine* TIVirtualGrid::TopLine() const {
  TTreeNode node = TopNode();
  return FLines->Contains(node) ? static_cast<TIVirtualGridLine*>(const_cast<void*>(node)) : nullptr;
}

String TIVirtualGrid::GetLineHint(TIVirtualGridLine* line) {
  String hint;
  // Without a handler, the hint stays empty.
  if (OnNeedLineHint) OnNeedLineHint(this, line, hint);
  return hint;
}

TIVGColumn* TIVirtualGrid::GridColumn(int32_t index) const {
  if (!Columns().IsColumn(index)) return nullptr;
  return dynamic_cast<TIVGColumn*>(Columns()[index]);
}

TIVirtualGridCell* TIVirtualGrid::CellOf(TTreeNode node, TITVColumn* column) {
  if (!FLines->Contains(node)) return nullptr;
  auto* line = static_cast<TIVirtualGridLine*>(const_cast<void*>(node));
  // A null column falls back to cell 0.
  return line->GetCell(column ? column->Index() : 0);
}

void TIVirtualGrid::DoNodeClick(TTreeNode node, int32_t columnIndex) {
  if (!OnCellClick || !FLines->Contains(node)) return;
  // Handlers receive the line's index, not the node pointer.
  OnCellClick(this, static_cast<const TIVirtualGridLine*>(node)->Index(), columnIndex);
}

void TIVirtualGrid::DoNodeDblClick(TTreeNode node, int32_t columnIndex) {
  if (!OnCellDblClick || !FLines->Contains(node)) return;
  OnCellDblClick(this, static_cast<const TIVirtualGridLine*>(node)->Index(), columnIndex);
}

void TIVirtualGrid::DoEditing(TTreeNode node, TITVColumn* column, bool& allow) {
  if (!OnEditing) return;
  // If the node has no cell, the handler is not called and allow keeps its incoming value.
  if (TIVirtualGridCell* cell = CellOf(node, column)) OnEditing(this, cell, allow);
}

void TIVirtualGrid::DoEdited(TTreeNode node, TITVColumn* column) {
  if (!OnEdited) return;
  if (TIVirtualGridCell* cell = CellOf(node, column)) OnEdited(this, cell);
}

void TIVirtualGrid::DiscardLineAreas() {
  // Freed once the current event is handled: a handler may be running in
  // one of them.
  const std::vector<TICCArea*> areas = Areas();
  // The loop walks a copy of the area list, and persistent areas are kept.
  for (TICCArea* area : areas)
    if (area && !area->Persistent) FreeAreaLater(area);
}

void TIVirtualGrid::LineReleased(TIVirtualGridLine* line) {
  // A released line must no longer be the focused or top node, otherwise the view would keep a
  // pointer to it.
  if (FocusedNode() == line) SetFocusedNode(nullptr);
  if (TopNode() == line) SetTopNode(nullptr);
}

const TIVGCellCompare* TIVirtualGrid::CellCompareOf(int column) {
  TIVGColumn* c = GridColumn(column);
  // The returned pointer refers to the callback stored in the column, so it is only valid while
  // that column and its callback stay unchanged.
  return c && c->OnCellCompare() ? &c->OnCellCompare() : nullptr;
}

}  // namespace olvarn
