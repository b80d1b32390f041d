// The tree view's layout and painting: scroll bars, header, rows and cells.
#include <QFontMetrics>
#include <algorithm>

#include "core/exceptions.h"
#include "ui/color.h"
#include "ui/controls/interactive_tree_view.h"

namespace olvarn {

namespace {

// Every other pixel.
constexpr uint32_t DotPattern = 0x55555555u;

// Empty text is never converted and measures 0; any other text measures as the font's horizontal
// advance of the whole string, in pixels.
int32_t MeasureText(const QFontMetrics& fm, const String& text) {
  return text.empty() ? 0 : fm.horizontalAdvance(ToQString(text));
}

}  // namespace

// ------------------------------------------------------------------ row renderer

TITVRowRenderInformation::TITVRowRenderInformation(TInteractiveTreeView* view, TCanvas* canvas, const TRect& clip)
    : View(view),
      Browser(view->Browser()),
      Images(view->Images()),
      StateImages(view->StateImages()),
      Canvas(canvas),
      Clip(clip) {
  // Raises a negative left clip edge to 0, so the visibility tests in PaintCellBackground and
  // PaintCellContent never count the part of a cell left of the widget as visible.
  Clip.Left = std::max(Clip.Left, 0);
  // The full highlight is used while the view has focus or a cell editor is open; otherwise it is
  // blended with the view colour at 0.75, which gives the faded selection a test reads when the
  // control has no focus.
  SelectionColor = view->hasFocus() || view->IsEditing() ? clHighlight : BlendColors(clHighlight, view->Color(), 0.75);
}

TITVRowRenderInformation::~TITVRowRenderInformation() = default;

// Only odd row numbers of real nodes get 2% darker, and only with grid row shading on; filler rows
// (Node is null) and highlight-coloured cells keep their colour. RowNumber begins at the top row's
// index, so the stripes stay on the same nodes while scrolling: with top row 4, the first row on
// screen (4) is plain and the next (5) is shaded.
TColor TITVRowRenderInformation::ShadedColor(TColor color) const {
  if (View->HasOption(itoGridRowShading) && Node != nullptr && (RowNumber & 1) != 0 && color != clHighlight)
    return ChangeLightness(color, -0.02);
  return color;
}

// Pairs the horizontal bounds of a display position with the current row's top and bottom; at()
// throws for a position past the end of Bounds.
TRect TITVRowRenderInformation::CellRect(int32_t position) const {
  const TLeftRight& b = Bounds.at(static_cast<size_t>(position));
  return {b.Left, Row.Top, b.Right, Row.Bottom};
}

// A row selected under itoRowSelect takes the selection colour and skips everything else.
// Otherwise the shaded view colour is the base, a column colour other than clNone replaces it,
// shading is applied, and the sort column gets a 3% blend toward clHotLight unless
// itoNoSortedColumnShading is set. Without columns the base is returned before the position check.
TColor TITVRowRenderInformation::GetCellBackgroundColor(int32_t position) {
  const bool rowSelected = View->HasOption(itoRowSelect) && Selected;
  TColor c = rowSelected ? SelectionColor : ShadedColor(View->Color());
  if (Columns.empty()) return c;
  Check(position >= 0 && position < static_cast<int32_t>(Columns.size()), u"Invalid PaintCellBackground column");
  if (rowSelected) return c;
  const TITVColumn* column = Columns[static_cast<size_t>(position)];
  if (column->Color() != clNone) c = column->Color();
  c = ShadedColor(c);
  if (column == View->SortColumn() && !View->HasOption(itoNoSortedColumnShading)) c = BlendColors(c, clHotLight, 0.03);
  return c;
}

TColor TITVRowRenderInformation::GetCellFontColor(int32_t position) {
  TColor c = View->Font.Color;
  // The highlight text colour needs a selected row and a focused view, and covers position 0 only
  // unless whole rows are selected. A cut node's colour, highlight included, is then blended
  // half-way toward clInactiveCaption.
  if (Selected && (position == 0 || View->HasOption(itoRowSelect)) && View->hasFocus()) c = clHighlightText;
  if (Cut) c = BlendColors(clInactiveCaption, c, 0.5);
  return c;
}

void TITVRowRenderInformation::ApplyCellFont(int32_t position) { Canvas->Font.Color = GetCellFontColor(position); }

// The background goes first because the content draws its text with a clear brush over it.
void TITVRowRenderInformation::PaintCell(int32_t position, const String& text, int32_t imageIndex) {
  PaintCellBackground(position);
  PaintCellContent(position, text, imageIndex);
}

// Cells entirely outside the clip, or with no width, are skipped. The fill stops one pixel short
// of the cell's right edge; PaintRows draws its dotted column lines at Right - 1. A hot row gets
// two vertical gradients that meet at its middle: the top half runs from the cell colour to a 5%
// selection blend, and the bottom half runs from a 10% blend back to the cell colour.
void TITVRowRenderInformation::PaintCellBackground(int32_t position) {
  const TRect r = CellRect(position);
  if (r.Right <= Clip.Left || r.Left >= Clip.Right || r.Width() <= 0) return;
  const TColor c = GetCellBackgroundColor(position);
  const TRect fill{r.Left, r.Top, r.Right - 1, r.Bottom};
  if (Hot) {
    const int32_t mid = (fill.Top + fill.Bottom) / 2;
    View->DrawGradientV(*Canvas, {fill.Left, fill.Top, fill.Right, mid}, c, BlendColors(c, SelectionColor, 0.05));
    View->DrawGradientV(*Canvas, {fill.Left, mid, fill.Right, fill.Bottom}, BlendColors(c, SelectionColor, 0.1), c);
  } else {
    View->FillRectPixels(fill, c);
  }
}

// Without columns only position 0 is allowed and the whole row is its cell, left justified;
// otherwise the column at that display position gives both the rect and the alignment.
void TITVRowRenderInformation::PaintCellContent(int32_t position, const String& text, int32_t imageIndex) {
  TRect r;
  TAlignment alignment = taLeftJustify;
  if (Columns.empty()) {
    Check(position == 0, u"Invalid PaintCellContent column");
    r = Row;
  } else {
    Check(position >= 0 && position < static_cast<int32_t>(Columns.size()), u"Invalid PaintCellContent column");
    r = CellRect(position);
    alignment = Columns[static_cast<size_t>(position)]->Alignment();
  }
  // Cells outside the clip, or 2 pixels wide or less, draw nothing and leave the canvas font
  // untouched.
  if (r.Right <= Clip.Left || r.Left >= Clip.Right || r.Width() <= 2) return;
  // Kept before the margins and images move r.Left, so the length limit below depends on the whole
  // cell.
  const int32_t cellWidth = r.Width();
  if (position == 0) {
    r.Left += View->TreeLeftMargin;
    // Room for the state image (its width plus 4) is kept whenever a state list exists, even when
    // no state is drawn, which keeps the text of every row at the same x; GetCellTextRect counts
    // the same offset.
    if (StateImages != nullptr) {
      const int32_t state = Browser != nullptr ? Browser->GetStateIndex() : -1;
      if (state >= 0 && StateImages->Width() < r.Width())
        StateImages->Draw(*Canvas, r.Left, (r.Top + r.Bottom - StateImages->Height()) / 2, state);
      r.Left += StateImages->Width() + 4;
    }
  }
  // The node image is drawn only when it fits the width that is left; the browser's overlay index,
  // if any, is drawn at the same spot on top of it. Both get the row's cut flag, and the text then
  // moves right by the image width plus 4, as GetCellTextRect expects.
  if (Images != nullptr && imageIndex >= 0 && Images->Width() <= r.Width()) {
    const int32_t y = (r.Top + r.Bottom - Images->Height()) / 2;
    Images->Draw(*Canvas, r.Left, y, imageIndex, Cut);
    const int32_t overlay = Browser != nullptr ? Browser->GetOverlayIndex() : -1;
    if (overlay >= 0) Images->Draw(*Canvas, r.Left, y, overlay, Cut);
    r.Left += Images->Width() + 4;
  }
  // The font colour is set even for empty text, before the early return.
  ApplyCellFont(position);
  if (text.empty()) return;
  // Text is inset 3 pixels on each side; nothing is drawn once the inset leaves no width.
  TRect tr{r.Left + 3, r.Top, r.Right - 3, r.Bottom};
  if (tr.Right <= tr.Left) return;
  // The text is cut to at most (cellWidth - 6) / 3 + 1 characters before it is measured and drawn;
  // DrawText's end ellipsis does the visible trimming. Example: a 150-pixel cell keeps at most 49
  // characters.
  const size_t shown = static_cast<size_t>(std::max((cellWidth - 6) / 3 + 1, 0));
  const String part = text.size() > shown ? text.substr(0, shown) : text;
  // A selected node gets a box behind the text of its first cell. Left-justified text gets a box
  // from 2 pixels left of the text to 4 pixels past its measured width, capped at the cell's right
  // edge and one pixel short of the row's bottom; other alignments fill the whole inset text rect.
  if (position == 0 && Selected) {
    if (alignment == taLeftJustify) {
      const int32_t w = Canvas->TextWidth(part);
      View->FillRectPixels({tr.Left - 2, r.Top, std::min(tr.Left + w + 4, r.Right), r.Bottom - 1}, SelectionColor);
    } else {
      View->FillRectPixels(tr, SelectionColor);
    }
  }
  // The clear brush keeps the backgrounds already painted under the text; the solid brush is put
  // back for the fills that follow on the same canvas.
  Canvas->Brush.Style = bsClear;
  // One vertically centred line with no prefix processing and an ellipsis where it overflows; the
  // column's alignment adds right or centre.
  uint32_t format = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;
  if (alignment == taRightJustify) format |= DT_RIGHT;
  if (alignment == taCenter) format |= DT_CENTER;
  Canvas->DrawText(part, tr, format);
  Canvas->Brush.Style = bsSolid;
}

// ------------------------------------------------------------------ geometry

TRect TInteractiveTreeView::GetCellRect(TTreeNode node, int32_t columnIndex) {
  // Column 0 is accepted even when there are no columns; any other index must name a column.
  // Unknown columns, a missing browser and nodes the browser does not know all give an empty rect.
  if (columnIndex != 0 && !FColumns->IsColumn(columnIndex)) return {};
  if (FBrowser == nullptr || node == nullptr || !FBrowser->IsValidNode(node)) return {};
  // The visible rows are brought up to date before RowIndexOf is used below.
  EnsureVisibleNodes();
  TRect r;
  // Without columns the cell spans the widget's width minus the vertical bar, if there is one.
  if (FColumns->Count() == 0) {
    r.Left = 0;
    r.Right = width() - (FVertScrollBar != nullptr ? FVertScrollBar->Width() : 0);
  } else {
    // The column's Left and Right already move with the horizontal scroll (a test sees Size at 110
    // after scrolling 40).
    const TITVColumn* c = FColumns->Items(columnIndex);
    r.Left = c->Left();
    r.Right = c->Right();
  }
  // A node that is not shown (a negative row index) counts as row 0. Example: alpha21 at row 3
  // with row 0 on top and an 18-pixel header and rows gives Top 3 × 18 + 18 = 72 and Bottom 90.
  // Rows scrolled out give rects above or below the client.
  r.Top = (std::max(RowIndexOf(node), 0) - std::max(RowIndexOf(FTopNode), 0)) * FRowHeight +
          (HeaderShown() ? FHeaderHeight : 0);
  r.Bottom = r.Top + FRowHeight;
  return r;
}

// Moves the cell rect's left edge past what is drawn before the text. The image is counted
// whenever the list exists and the cell has an index; for column 0 the state list, the level's
// indents, the tree margin and one more indent when the root is shown are added. The browser's
// current node is pushed and popped around GoToNode, so the caller's browsing position is kept.
TRect TInteractiveTreeView::GetCellTextRect(TTreeNode node, int32_t columnIndex) {
  TRect r = GetCellRect(node, columnIndex);
  if (r.IsEmpty()) return r;
  FBrowser->PushCurrentNode();
  FBrowser->GoToNode(node);
  const int32_t image = columnIndex == 0 ? FBrowser->GetImageIndex() : FBrowser->GetSubItemImageIndex(columnIndex - 1);
  if (Images() != nullptr && image >= 0) r.Left += Images()->Width() + 4;
  if (columnIndex == 0) {
    if (StateImages() != nullptr) r.Left += StateImages()->Width() + 4;
    r.Left += FBrowser->GetLevel() * FRowIndent + TreeLeftMargin;
    if (!HasOption(itoHideRoot)) r.Left += FRowIndent;
  }
  FBrowser->PopCurrentNode();
  // Left is capped at Right, so a narrow cell gives an empty rect instead of a negative width.
  r.Left = std::min(r.Left, r.Right);
  return r;
}

// y is in widget coordinates. Points on or below the horizontal bar, in the header or past the
// last row give null. Example: with 18-pixel header and rows and row 0 on top, y 99 becomes 81,
// and 81 / 18 = 4 gives row 4.
TTreeNode TInteractiveTreeView::GetNodeAtY(int32_t y) {
  if (FHorzScrollBar != nullptr && y >= FHorzScrollBar->Top) return nullptr;
  if (HeaderShown()) y -= FHeaderHeight;
  if (y < 0) return nullptr;
  EnsureVisibleNodes();
  const size_t row = static_cast<size_t>(std::max(RowIndexOf(FTopNode), 0) + y / FRowHeight);
  return row < FVisibleNodes.size() ? FVisibleNodes[row] : nullptr;
}

// Counts only whole rows between the header and the horizontal bar, never fewer than 0. Example:
// 200 − 18 = 182 and 182 / 18 gives 10.
int32_t TInteractiveTreeView::GetPageRowCount() const {
  const int32_t h = height() - (HeaderShown() ? FHeaderHeight : 0) - (FHorzScrollBar != nullptr ? FHorzScrollBar->Height() : 0);
  return std::max(h / FRowHeight, 0);
}

// Scrolls as little as it can. A node below the page becomes the last row, a node above it becomes
// the top row, and when every row fits the top goes to row 0. Fewer than two rows, or a node that
// is not shown, change nothing. Example: 17 rows, a page of 10, top 0 and target row 11 give a new
// top of 11 − 10 + 1 = 2.
void TInteractiveTreeView::MakeNodeVisible(TTreeNode node) {
  if (FVisibleNodes.size() < 2) return;
  const int32_t row = RowIndexOf(node);
  if (row < 0) return;
  const int32_t rows = static_cast<int32_t>(FVisibleNodes.size());
  const int32_t page = GetPageRowCount();
  const int32_t top = std::max(RowIndexOf(FTopNode), 0);
  int32_t newTop = top;
  if (rows <= page)
    newTop = 0;
  else if (row >= top + page)
    newTop = std::max(row - page + 1, 0);
  else if (row < top)
    newTop = row;
  const TTreeNode n = FVisibleNodes[static_cast<size_t>(newTop)];
  // The scroll bar, the cell editor's control and a repaint follow only when the top node really
  // changes.
  if (n != FTopNode) {
    FTopNode = n;
    if (FVertScrollBar != nullptr) FVertScrollBar->Position = newTop;
    if (FCellEditor) FCellEditor->ShowControl();
    Invalidate();
  }
}

// Only moves back: when the columns no longer reach the right end of the current page, the
// position moves so that they end at the page's right, or to 0 once they all fit. Example: total
// 340, page 383, position 40 gives 340 < 423, so the position becomes max(0, −43) = 0.
void TInteractiveTreeView::ClampHorizontalScroll() {
  if (FHorzScrollBar == nullptr) return;
  const int32_t total = FColumns->TotalVisibleWidth();
  if (total < FHorzScrollBar->Position + FHorzScrollBar->PageSize) {
    const int32_t p = std::max(0, total - FHorzScrollBar->PageSize);
    if (p != FHorzScrollBar->Position) {
      FHorzScrollBar->Position = p;
      Invalidate();
    }
  }
}

// The widths of auto columns start at their minimum, and the other columns keep their width. When
// any column is automatic, each auto column then grows to fit its caption plus one indent and the
// text of every node visited from the first one. All widths are then written into FWidth. With
// HeaderFitWidth, the column with the highest index is stretched to fill the client width,
// allowing for the horizontal scroll and the vertical bar, and is never made narrower than its
// minimum.
void TInteractiveTreeView::AutoSizeColumns() {
  const int32_t n = FColumns->Count();
  bool anyAuto = false;
  std::vector<int32_t> widths(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const TITVColumn* c = FColumns->Items(i);
    widths[static_cast<size_t>(i)] = c->AutoWidth() ? c->MinWidth() : c->Width();
    anyAuto = anyAuto || c->AutoWidth();
  }
  if (anyAuto) {
    const QFontMetrics fm(Font.ToQFont());
    for (int32_t i = 0; i < n; ++i) {
      const TITVColumn* c = FColumns->Items(i);
      if (c->AutoWidth())
        widths[static_cast<size_t>(i)] = std::max(widths[static_cast<size_t>(i)], MeasureText(fm, c->Caption()) + FRowIndent);
    }
    // The image lists' widths (each plus 4) are reserved for column 0 whether or not a given node
    // has an image.
    int32_t images = 0;
    if (Images() != nullptr) images += Images()->Width() + 4;
    if (StateImages() != nullptr) images += StateImages()->Width() + 4;
    if (FBrowser != nullptr) {
      FBrowser->PushCurrentNode();
      FBrowser->GoFirst();
      // Starts from the first node's level, plus one when the root is shown. The value
      // GoNextVisible returns is added at each step, so level follows the depth of each node
      // visited.
      int32_t level = FBrowser->CurrentNode() != nullptr ? FBrowser->GetLevel() : 0;
      if (!HasOption(itoHideRoot)) ++level;
      String text;
      while (FBrowser->CurrentNode() != nullptr) {
        for (int32_t i = 0; i < n; ++i) {
          if (!FColumns->Items(i)->AutoWidth()) continue;
          int32_t need;
          if (i == 0) {
            FBrowser->GetCaption(text);
            // Column 0 needs the caption plus one indent per level, the images, the tree margin
            // and 7; other columns need their text plus 7. Example: a 50-pixel caption at level 2
            // with 20-pixel indents and no images needs 50 + 40 + 7 plus the margin.
            need = MeasureText(fm, text) + FRowIndent * level + images + TreeLeftMargin + 7;
          } else {
            FBrowser->GetSubItemText(i - 1, text);
            need = MeasureText(fm, text) + 7;
          }
          widths[static_cast<size_t>(i)] = std::max(widths[static_cast<size_t>(i)], need);
        }
        level += FBrowser->GoNextVisible();
      }
      FBrowser->PopCurrentNode();
    }
  }
  for (int32_t i = 0; i < n; ++i) FColumns->Items(i)->FWidth = widths[static_cast<size_t>(i)];
  if (HeaderFitWidth && n > 0) {
    TITVColumn* last = FColumns->Items(n - 1);
    const int32_t hpos = FHorzScrollBar != nullptr ? FHorzScrollBar->Position : 0;
    const int32_t vbar = FVertScrollBar != nullptr ? FVertScrollBar->Width() : 0;
    // The last column gains whatever width the columns leave unused up to the client's right edge,
    // or gives it up when they overflow, but stays at least at its minimum.
    last->FWidth = std::max(last->MinWidth(), width() + last->Width() - FColumns->TotalVisibleWidth() - hpos - vbar);
  }
}

// Runs AutoSizeColumns with only the asked column automatic and HeaderFitWidth off, reads that
// column's width, then restores every column's width and auto flag and the fit flag, so measuring
// changes nothing visible. An index that is not a column fails the Check.
int32_t TInteractiveTreeView::GetBestColumnWidth(int32_t index) {
  Check(FColumns->IsColumn(index), u"Echec de l'assertion (CInteractiveTreeView)");
  const int32_t n = FColumns->Count();
  std::vector<std::pair<int32_t, bool>> saved;
  for (int32_t i = 0; i < n; ++i) {
    TITVColumn* c = FColumns->Items(i);
    saved.emplace_back(c->Width(), c->AutoWidth());
    c->FAutoWidth = i == index;
  }
  const bool fit = HeaderFitWidth;
  HeaderFitWidth = false;
  AutoSizeColumns();
  HeaderFitWidth = fit;
  const int32_t best = FColumns->Items(index)->Width();
  for (int32_t i = 0; i < n; ++i) {
    TITVColumn* c = FColumns->Items(i);
    c->FWidth = saved[static_cast<size_t>(i)].first;
    c->FAutoWidth = saved[static_cast<size_t>(i)].second;
  }
  return best;
}

// ------------------------------------------------------------------ scroll bars

void TInteractiveTreeView::VertScrolled() {
  if (FVertScrollBar == nullptr) return;
  // The bar's position is the index of the new top row; a position out of range leaves the top
  // node as it is, but the view still repaints and fires OnScrolled.
  const int32_t row = FVertScrollBar->Position;
  if (row >= 0 && row < static_cast<int32_t>(FVisibleNodes.size()) && FVisibleNodes[static_cast<size_t>(row)] != FTopNode) {
    FTopNode = FVisibleNodes[static_cast<size_t>(row)];
    if (FCellEditor) FCellEditor->ShowControl();
  }
  Invalidate();
  if (OnScrolled) OnScrolled(this);
}

void TInteractiveTreeView::HorzScrolled() {
  Invalidate();
  if (OnScrolled) OnScrolled(this);
}

// Each wheel event moves three rows: forward for a negative delta, back otherwise (zero included).
// It reports the event as handled even when there is no bar.
bool TInteractiveTreeView::DoMouseWheel(int32_t delta) {
  if (FVertScrollBar != nullptr) {
    if (delta < 0)
      FVertScrollBar->ScrollForward(3);
    else
      FVertScrollBar->ScrollBack(3);
  }
  return true;
}

// Decides which bars exist, sets their ranges, then cuts content back so that it ends where the
// bars begin. Each bar's need depends on the room the other leaves, so up to two passes run. A
// pass that adds or drops a bar refits the columns under HeaderFitWidth and tests again with the
// new sizes; a pass that changes nothing ends the loop.
void TInteractiveTreeView::UpdateScrollBars(const TRect& client, TRect& content, int32_t rowCount, int32_t topIndex) {
  // Returns true only when it removed and deleted the bar and nulled the member; a missing bar or
  // a bar held by the mouse stays.
  auto drop = [this](TICCScrollBar*& bar) {
    if (bar == nullptr) return false;
    if (bar->Captured) return false;  // the mouse holds it: it goes at the next paint
    RemoveArea(bar);
    delete bar;
    bar = nullptr;
    return true;
  };
  for (int pass = 0; pass < 2; ++pass) {
    bool changed = false;
    const int32_t hbar = FHorzScrollBar != nullptr ? ScrollBarSize : 0;
    const int32_t h = content.Height() - hbar;
    // Rows that exactly fill the page need no bar.
    if (topIndex < 1 && FRowHeight * (rowCount - topIndex) <= h) {
      changed = drop(FVertScrollBar) || changed;
    } else {
      if (FVertScrollBar == nullptr) {
        FVertScrollBar = AddVertScrollBar({0, 0, 0, 0});
        FVertScrollBar->Persistent = true;
        FVertScrollBar->OnChange = [this](TObject*) { VertScrolled(); };
        changed = true;
      }
      FVertScrollBar->Min = 0;
      FVertScrollBar->Max = rowCount;
      // The page is the number of whole rows that fit, at least 1 and at most the rows from the
      // top down. Example: 305 / 18 gives 16, and 17 − 0 = 17 rows remain, so the page is 16.
      FVertScrollBar->PageSize = std::min(std::max(h / FRowHeight, 1), std::max(rowCount - topIndex, 1));
      FVertScrollBar->Position = topIndex;
    }
    const int32_t vbar = FVertScrollBar != nullptr ? ScrollBarSize : 0;
    const int32_t cw = client.Width() - vbar;
    const int32_t p = FHorzScrollBar != nullptr ? FHorzScrollBar->Position : 0;
    const int32_t w = FColumns->TotalVisibleWidth();
    // A horizontal bar is needed while scrolled, or when the columns are wider than the width left
    // beside the vertical bar. Max is the total width plus one, or more when the position plus the
    // page reaches further; 460 pixels of columns give Max 461.
    if (p != 0 || cw < w - p) {
      if (FHorzScrollBar == nullptr) {
        FHorzScrollBar = AddHorzScrollBar({0, 0, 0, 0});
        FHorzScrollBar->Persistent = true;
        FHorzScrollBar->OnChange = [this](TObject*) { HorzScrolled(); };
        changed = true;
      }
      FHorzScrollBar->SmallChange = 8;
      FHorzScrollBar->PageSize = std::max(cw, 1);
      FHorzScrollBar->Position = p;
      FHorzScrollBar->Min = 0;
      FHorzScrollBar->Max = std::max(w + 1, p + FHorzScrollBar->PageSize);
    } else {
      changed = drop(FHorzScrollBar) || changed;
    }
    // A bar added or dropped in this pass changes the room for the columns, so their widths are
    // refit before the next pass measures them.
    if (changed && HeaderFitWidth) AutoSizeColumns();
    if (!changed) break;
  }
  // The bars are placed below the header, and content then ends where they begin.
  PlaceBars({client.Left, content.Top, client.Right, client.Bottom}, FHorzScrollBar, FVertScrollBar);
  if (FVertScrollBar != nullptr) content.Right = FVertScrollBar->Left;
  if (FHorzScrollBar != nullptr) content.Bottom = FHorzScrollBar->Top;
}

// ------------------------------------------------------------------ painting

void TInteractiveTreeView::PaintContent(TCanvas& canvas, TBMPWRRenderer*) {
  // Counts paints; a test uses it to check that bulk changes repaint once.
  ++PaintCount;
  const TRect client{0, 0, width(), height()};
  // The whole widget is cleared to the view colour first; header, rows and bars paint over it.
  FillRectPixels(client, FColor);
  // Collected anew unless the browser tells that its rows stayed the same.
  if (!VisibleNodesCurrent()) GetVisibleNodes();
  // Column widths are fitted before the scroll bars and rows, which both depend on them.
  AutoSizeColumns();
  for (int32_t i = 0; i < FColumns->Count(); ++i) FColumns->Items(i)->Position = i;
  if (FBrowser != nullptr) {
    if (FTopNode == nullptr || !FBrowser->IsValidNode(FTopNode) || RowIndexOf(FTopNode) < 0) {
      // A top node gone or folded away: the first row is shown at the top.
      FTopNode = FVisibleNodes.empty() ? nullptr : FVisibleNodes.front();
    }
  }
  // Without a browser the top index is 0.
  const int32_t topIndex = FBrowser != nullptr ? std::max(RowIndexOf(FTopNode), 0) : 0;
  TRect content = client;
  TRect header{};
  if (HeaderShown()) {
    header = {client.Left, client.Top, client.Right, client.Top + FHeaderHeight};
    content.Top = header.Bottom;
  }
  // The scroll bars can narrow content, so the header is cut to the new content width and painted
  // only after the bars are placed.
  UpdateScrollBars(client, content, static_cast<int32_t>(FVisibleNodes.size()), topIndex);
  if (HeaderShown()) {
    header.Right = content.Right;
    PaintHeader(canvas, header);
  }
  // PaintRows walks the browser from its current node, so that node must be the top node first.
  if (FBrowser != nullptr) FBrowser->GoToNode(FTopNode);
  PaintRows(canvas, content, topIndex);
  // Puts the bars in front after the header and row areas added during this paint.
  BringToFront(FVertScrollBar);
  BringToFront(FHorzScrollBar);
  // With both bars, the corner to the right of the horizontal bar and below the vertical bar is
  // filled with the button face colour.
  if (FVertScrollBar != nullptr && FHorzScrollBar != nullptr)
    FillRectPixels({FHorzScrollBar->Right, FVertScrollBar->Bottom, client.Right, client.Bottom}, clBtnFace);
}

void TInteractiveTreeView::PaintHeader(TCanvas&, const TRect& header) {
  // Starts at the header's left minus the horizontal scroll. Columns go in rank order, and hidden
  // ones take no width.
  int32_t x = header.Left - (FHorzScrollBar != nullptr ? FHorzScrollBar->Position : 0);
  TITVColumnList list;
  FColumns->OrderedByRank(list, false);
  std::vector<TICCArea*> handles;
  for (TITVColumn* c : list) {
    if (!c->Visible()) continue;
    if (x >= header.Right) break;
    const int32_t w = c->Width();
    // A column partly scrolled off the left still gets its button, which starts at a negative x
    // (−40 in a test).
    if (x + w >= header.Left) {
      if (w > 0) {
        TICCText3DSortButton* b = AddSortButton({x, header.Top, x + w, header.Bottom}, c->Caption(), true, false);
        b->Kind = itvaHeaderButton;
        b->Data = c;
        b->SetHint(c->Hint);
        b->MultiLang = HeaderMultiLang;
        b->MultiLangType = HeaderMultiLangType;
        b->Font = FHeaderParentFont ? nullptr : &FHeaderFont;
        b->ShowSortArrow = c == FSortColumn;
        b->SortArrowDirection = FSortDirection == sdAscending ? 1 : 3;
        b->Highlighted = c == FSortColumn;
        b->Flat = c->SortKind() == iskNoSort;
        // A button pressed during an earlier paint is drawn down again only while the mouse is
        // still over it with the left button held; the flag is cleared at every paint.
        if (c->HeaderPressed && b->IsMouseOver() && IsLeftButtonDown()) b->Down = true;
        c->HeaderPressed = false;
      }
      // Fixed-width columns get a resize handle 8 pixels wide centred on their right edge;
      // auto-width columns get none.
      if (!c->AutoWidth()) {
        TICCResize* r = AddResizeArea({x + w - 4, header.Top, x + w + 4, header.Bottom}, crSizeWE, nullptr);
        r->Kind = itvaResize;
        r->Data = c;
        r->OnResizeStart = [this, c](TObject*) { FResizeStartWidth = c->Width(); };
        r->OnResizing = [this, r, c](TObject*) { ColumnResizing(r, c); };
        // A narrower column can leave space at the right of the scrolled page, so the scroll
        // position is clamped when the resize ends.
        r->OnResizeEnd = [this](TObject*) { ClampHorizontalScroll(); };
        handles.push_back(r);
      }
    }
    x += w;
  }
  // Space right of the last column is filled and registered as a filler area.
  if (x < header.Right) {
    FillRectPixels({std::max(x, header.Left), header.Top, header.Right, header.Bottom}, clBtnHighlight);
    TICCSquareArea* filler = AddArea({std::max(x, header.Left), header.Top, header.Right, header.Bottom});
    filler->Kind = itvaHeaderFiller;
  }
  // The handles are removed and registered again after every button; a test expects a handle, not
  // the button it overlaps, at x 150.
  for (TICCArea* h : handles) {
    RemoveArea(h);
    AddArea(h);
  }
}

void TInteractiveTreeView::PaintRows(TCanvas& canvas, const TRect& content, int32_t topIndex) {
  // The renderer comes from the class GetRowRenderInformationClass returns and is laid out once.
  // Bounds hold one horizontal span per display position, in rank order; the first span starts at
  // the indented row's left edge, so column 0 narrows as the depth grows. The walk then paints
  // each visible node, moving Row and Bounds[0] by one indent at each change of level.
  std::unique_ptr<TITVRowRenderInformation> info = GetRowRenderInformationClass()(this, &canvas, content);
  TITVRowRenderInformation& ri = *info;
  ri.RowNumber = topIndex;
  ri.Level = FBrowser != nullptr && FBrowser->CurrentNode() != nullptr ? FBrowser->GetLevel() : 0;
  // The hidden root level is counted as −1, so top-level nodes lose one indent.
  if (HasOption(itoHideRoot)) --ri.Level;
  const int32_t origin = FColumns->Origin();
  // Example: a top node at level 0 with the root shown and 20-pixel indents gives Row.Left = 20 +
  // content.Left + origin; with the root hidden it gives content.Left + origin.
  ri.Row = {FRowIndent * (ri.Level + 1) + content.Left + origin, content.Top, content.Right, content.Top + FRowHeight};
  FColumns->OrderedByRank(ri.Columns, false);
  if (ri.Columns.empty()) {
    ri.Bounds.push_back({ri.Row.Left, content.Right});
    ri.ColumnIndexes.push_back(0);
  } else {
    int32_t edge = content.Left + origin;
    for (size_t p = 0; p < ri.Columns.size(); ++p) {
      const TITVColumn* c = ri.Columns[p];
      // Hidden columns keep a zero-width span, so the display positions still line up with
      // ColumnIndexes.
      const int32_t w = c->Visible() ? c->Width() : 0;
      ri.Bounds.push_back({p == 0 ? ri.Row.Left : edge, edge + w});
      ri.ColumnIndexes.push_back(c->Index());
      edge += w;
    }
  }
  // Rows are painted down to the widget's height, not content's bottom, so the last row can be cut
  // off (a test counts 11 row areas for 10 whole rows).
  const int32_t bottom = height();
  if (FBrowser != nullptr) {
    while (FBrowser->CurrentNode() != nullptr && ri.Row.Top < bottom) {
      // A hidden node is not painted, takes no row, and its children are not entered.
      const bool hidden = FBrowser->IsHidden();
      if (!hidden) {
        ri.Node = FBrowser->CurrentNode();
        DoBeforePaintNode(ri.Node);
        PaintNodeRow(ri);
        ri.Row.Top += FRowHeight;
        ri.Row.Bottom += FRowHeight;
        ++ri.RowNumber;
      }
      if (!hidden && FBrowser->IsExpanded() && FBrowser->HasChildren()) {
        ++ri.Level;
        ri.Row.Left += FRowIndent;
        ri.Bounds[0].Left += FRowIndent;
        FBrowser->GoFirstChild();
      } else {
        // At the end of a branch the walk climbs until an ancestor has a next sibling, taking one
        // indent off at each level.
        while (!FBrowser->HasNextSibling() && FBrowser->HasParent()) {
          FBrowser->GoParent();
          --ri.Level;
          ri.Row.Left -= FRowIndent;
          ri.Bounds[0].Left -= FRowIndent;
        }
        FBrowser->GoNextSibling();
      }
    }
  }
  // Filler rows below the nodes have no node, so no selection, hot state or shading applies. Their
  // first span starts at 0, so the background also covers the indent.
  ri.Node = nullptr;
  ri.Selected = ri.Cut = ri.Hot = false;
  ri.Row.Left = 0;
  ri.Bounds[0].Left = 0;
  while (ri.Row.Top < bottom) {
    for (int32_t p = 0; p < ri.PositionCount(); ++p) ri.PaintCellBackground(p);
    const int32_t last = ri.Bounds.back().Right;
    // Right of the last column the view colour fills the rest of the row.
    if (last < content.Right) FillRectPixels({last, ri.Row.Top, content.Right, ri.Row.Bottom}, FColor);
    ri.Row.Top += FRowHeight;
    ri.Row.Bottom += FRowHeight;
    ++ri.RowNumber;
  }
  // The dotted column lines run through the whole content height, node rows and filler rows alike,
  // at each span's Right − 1.
  if (HasOption(itoGridColumns))
    for (const TLeftRight& b : ri.Bounds) DottedVLine(b.Right - 1, content.Top, DotPattern, FGridColor, content.Bottom);
}

void TInteractiveTreeView::PaintNodeRow(TITVRowRenderInformation& ri) {
  TAbstractTreeBrowser& b = *FBrowser;
  const TTreeNode node = ri.Node;
  ri.Selected = b.IsSelected();
  ri.Cut = b.IsCut();
  ri.Hot = HasOption(itoHotTrack) && node == FHotNode && isEnabled();
  const TRect& row = ri.Row;
  // The row area spans the widget's whole width and carries the node as its data, which
  // GetNodeAtY-style hit tests and drags use.
  TICCSquareArea* area = AddArea({0, row.Top, width(), row.Bottom});
  area->Kind = itvaRow;
  area->Data = const_cast<void*>(node);
  String hint;
  b.GetHint(hint);
  area->Hint = hint;
  if (AutoDrag) {
    area->OnDragStart = [this, node](TObject*) { StartNodeDrag(node); };
    // A repaint between the press and the first move makes the row's area
    // anew: it keeps the press.
    if (node == FPressedNode && DownTime != NoPress) area->DownPoint = {DownX, DownY};
  }

  // Tree part: indent, connectors and the plus/minus box.
  const int32_t connX = row.Left + TreeLeftMargin - (HasOption(itoConnectorsAtTextEdge) ? 0 : FRowIndent / 2);
  // connX is the connector's x: half an indent left of the text edge, or at the text edge with
  // itoConnectorsAtTextEdge. Example: a root row with Row.Left 20, a zero margin and 20-pixel
  // indents gives connX 10.
  const int32_t mid = (row.Top + row.Bottom) / 2;
  const TColor indentColor =
      ri.Selected && HasOption(itoRowSelect) ? ri.SelectionColor : ri.ShadedColor(FColor);
  // Fills the whole indent, from the columns' origin minus the margin up to the text edge, in the
  // indent colour.
  FillRectPixels({row.Left - (ri.Level + 1) * FRowIndent - TreeLeftMargin, row.Top, row.Left, row.Bottom}, indentColor);
  if (HasOption(itoGridLines))
    DottedHLine(row.Left - (ri.Level + 1) * FRowIndent - TreeLeftMargin, row.Bottom - 1, DotPattern, FGridColor, row.Left);
  const bool hasParent = b.HasParent(), hasPrev = b.HasPrevSibling(), hasNext = b.HasNextSibling();
  // The horizontal stub always runs from connX to the text. The vertical line spans the whole row
  // when a next sibling follows, and stops at the middle to form an elbow on the last child. A
  // first root with siblings starts it at the middle.
  DottedHLine(connX, mid, DotPattern, FConnectorsColor, row.Left);
  if (hasParent || hasPrev)
    DottedVLine(connX, row.Top, DotPattern, FConnectorsColor, hasNext ? row.Bottom : mid);
  else if (hasNext)
    DottedVLine(connX, mid, DotPattern, FConnectorsColor, row.Bottom);
  // The expander area covers the indent slot just left of the text. The 9 × 9 plus/minus box is
  // added only when the first column's right edge reaches connX + 5.
  if (b.HasChildren()) {
    TICCSquareArea* expander = AddArea({row.Left - FRowIndent, row.Top, row.Left, row.Bottom});
    expander->Kind = itvaExpander;
    expander->Data = area->Data;
    if (ri.Bounds[0].Right >= connX + 5) {
      TICCPlusMinusButton* pm = AddPlusMinusButton({connX - 4, mid - 4, connX + 5, mid + 5}, false, false);
      // The box is on top of the expander: it carries the node so that a
      // press on it toggles too.
      pm->Kind = itvaExpander;
      pm->Data = area->Data;
      pm->ShowPlus = !b.IsExpanded();
      pm->Color = indentColor;
    }
  }
  // For each ancestor that has a next sibling, a full-height line is drawn one indent further
  // left, so the branches above continue past this row; the browser's position is restored
  // afterwards.
  if (hasParent) {
    b.PushCurrentNode();
    int32_t x = connX;
    while (b.HasParent()) {
      b.GoParent();
      x -= FRowIndent;
      if (b.HasNextSibling()) DottedVLine(x, row.Top, DotPattern, FConnectorsColor, row.Bottom);
    }
    b.PopCurrentNode();
  }

  // Cells.
  String text;
  b.GetCaption(text);
  // Position 0 takes the caption; other positions read sub-item ColumnIndexes − 1, so column index
  // 1 is sub-item 0. Cells starting right of the widget end the loop, and cells ending at or left
  // of 0 are skipped.
  ri.PaintCell(0, text, b.GetImageIndex());
  const int32_t w = width();
  for (int32_t p = 1; p < ri.PositionCount(); ++p) {
    const TLeftRight& lr = ri.Bounds[static_cast<size_t>(p)];
    if (lr.Left > w) break;
    if (lr.Right <= 0) continue;
    const int32_t sub = ri.ColumnIndexes[static_cast<size_t>(p)] - 1;
    b.GetSubItemText(sub, text);
    ri.PaintCell(p, text, b.GetSubItemImageIndex(sub));
  }
  const int32_t last = ri.Bounds.back().Right;
  if (HasOption(itoGridLines)) DottedHLine(ri.Bounds[0].Left, row.Bottom - 1, DotPattern, FGridColor, last);
  // The area right of the last column takes the selection colour under row select. With grid lines
  // and without multi-select that fill stops one pixel above the row's bottom.
  if (last < row.Right) {
    const bool selected = HasOption(itoRowSelect) && ri.Selected;
    const int32_t fillBottom =
        selected && HasOption(itoGridLines) && !HasOption(itoMultiSelect) ? row.Bottom - 1 : row.Bottom;
    FillRectPixels({last, row.Top, row.Right, fillBottom}, selected ? ri.SelectionColor : FColor);
  }
  // While the view has focus and no node is focused, the row of the first root node (no parent, no
  // previous sibling) gets a dotted focus frame.
  if (hasFocus() && FFocusedNode == nullptr && !hasParent && !hasPrev)
    DottedFrame({row.Left, row.Top, row.Right, row.Bottom});
}

}  // namespace olvarn
