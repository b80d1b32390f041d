// The tree view's columns, its properties and state, focus and selection.
#include "ui/controls/interactive_tree_view.h"

#include <QMenu>
#include <algorithm>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"

namespace olvarn {

// ------------------------------------------------------------------ TITVColumn

TITVColumn::TITVColumn(TITVColumns* owner) : FCollection(owner) {}
TITVColumn::~TITVColumn() = default;

// Yields null while the column has no owning collection, so every setter that calls Invalidate is
// a no-op on a detached column.
TInteractiveTreeView* TITVColumn::View() const { return FCollection != nullptr ? FCollection->View() : nullptr; }

// Looks itself up by pointer identity in the owner's list, so a detached column reports -1.
int32_t TITVColumn::Index() const { return FCollection != nullptr ? FCollection->IndexOf(this) : -1; }

void TITVColumn::Invalidate() const {
  if (TInteractiveTreeView* v = View()) v->InvalidateContent();
}

// An unnamed column takes its index as its name, e.g. index 2 gives "Column2", and a detached one
// gives "Column-1".
String TITVColumn::Name() const { return FName.empty() ? u"Column" + IntToStr(Index()) : FName; }

void TITVColumn::SetCaption(const String& v) {
  FCaption = v;
  Invalidate();
}

void TITVColumn::SetWidth(int32_t v) {
  // The upper bound is raised to FMinWidth when the minimum exceeds ITVMaxColumnWidth, because
  // std::clamp needs low <= high; with minimum 50, a request of 20 stores 50.
  FWidth = std::clamp(v, FMinWidth, std::max(FMinWidth, ITVMaxColumnWidth));
  Invalidate();
}

void TITVColumn::SetMinWidth(int32_t v) {
  // Negative minimums become 0, then the current width is pushed back through SetWidth so it obeys
  // the new minimum.
  FMinWidth = std::max(v, 0);
  SetWidth(FWidth);
}

void TITVColumn::SetAutoWidth(bool v) {
  FAutoWidth = v;
  Invalidate();
}

void TITVColumn::SetVisible(bool v) {
  // The column at index 0 can never be hidden, so the call is ignored for it.
  if (Index() == 0) return;
  FVisible = v;
  Invalidate();
}

void TITVColumn::SetAlignment(TAlignment v) {
  FAlignment = v;
  Invalidate();
}

void TITVColumn::SetRank(int32_t v) {
  FRank = v;
  Invalidate();
}

void TITVColumn::SetColor(TColor v) {
  FColor = v;
  Invalidate();
}

void TITVColumn::SetSortKind(TITVSortKind v) {
  FSortKind = v;
  TInteractiveTreeView* view = View();
  // Only the column the view currently sorts by triggers a resort; other columns just store the
  // kind.
  if (view != nullptr && view->SortColumn() == this) view->Resort();
}

TXStringList& TITVColumn::Items() {
  // The list is created lazily on first access, so FItems stays null for columns without items.
  if (!FItems) FItems = std::make_unique<TXStringList>();
  return *FItems;
}

void TITVColumn::SetItems(const TXStringList* items) {
  // A null or empty source drops the list entirely rather than keeping an empty one.
  if (items == nullptr || items->Count() == 0) {
    FItems.reset();
    return;
  }
  // Assigning the column's own list back to it is skipped, since it would copy from itself.
  if (items == FItems.get()) return;
  Items().Assign(items);
}

String TITVColumn::DisplayName() const {
  // For example index 1, width 80 and caption "Size" give "1 [80] Size"; auto-width columns show
  // "Auto" instead of the number.
  return IntToStr(Index()) + u" [" + (FAutoWidth ? String(u"Auto") : IntToStr(FWidth)) + u"] " + FCaption;
}

String TITVColumn::NamePath() const {
  TInteractiveTreeView* v = View();
  return (v != nullptr ? FromQString(v->objectName()) : String()) + u"." + Name();
}

void TITVColumn::Assign(const TITVColumn& s) {
  FName = s.FName;
  FCaption = s.FCaption;
  Hint = s.Hint;
  FMinWidth = s.FMinWidth;
  FWidth = s.FWidth;
  FAutoWidth = s.FAutoWidth;
  FVisible = s.FVisible;
  FAlignment = s.FAlignment;
  FRank = s.FRank;
  FColor = s.FColor;
  FSortKind = s.FSortKind;
  DefaultSortDirection = s.DefaultSortDirection;
  ReadOnly = s.ReadOnly;
  EditorMode = s.EditorMode;
  // SetItems copies the source list, or drops this column's list when the source has none.
  SetItems(s.FItems.get());
  OnBeforeSort = s.OnBeforeSort;
  OnNeedCellEditorClass = s.OnNeedCellEditorClass;
  Invalidate();
}

// Sums widths of the visible columns ranked before this one, starting from the scroll origin; with
// origin -30 and widths 100 and 80 ahead of it the result is 150. A column that is not visible is
// never found, so it gets the right edge of the last visible column.
int32_t TITVColumn::Left() const {
  if (FCollection == nullptr) return 0;
  TITVColumnList list;
  FCollection->OrderedByRank(list, true);
  int32_t x = FCollection->Origin();
  for (TITVColumn* c : list) {
    if (c == this) break;
    x += c->Width();
  }
  return x;
}

namespace {

// The neighbour of c in rank order, stepping by step, skipping read-only
// columns when editable is set.
TITVColumn* RankNeighbour(const TITVColumn* c, int step, bool editable) {
  if (c->Collection() == nullptr) return nullptr;
  TITVColumnList list;
  // Hidden columns are included, so navigation also steps through columns that are not drawn.
  c->Collection()->OrderedByRank(list, false);
  auto it = std::find(list.begin(), list.end(), c);
  if (it == list.end()) return nullptr;
  ptrdiff_t i = it - list.begin();
  // Walks outward one step at a time until a match or the end of the list, returning null when
  // none qualifies.
  for (i += step; i >= 0 && i < static_cast<ptrdiff_t>(list.size()); i += step)
    if (!editable || !list[static_cast<size_t>(i)]->ReadOnly) return list[static_cast<size_t>(i)];
  return nullptr;
}

}  // namespace

TITVColumn* TITVColumn::NextColumn() const { return RankNeighbour(this, 1, false); }
TITVColumn* TITVColumn::PrevColumn() const { return RankNeighbour(this, -1, false); }
TITVColumn* TITVColumn::NextEditableColumn() const { return RankNeighbour(this, 1, true); }
TITVColumn* TITVColumn::PrevEditableColumn() const { return RankNeighbour(this, -1, true); }

void TITVColumn::ToggleSort() {
  TInteractiveTreeView* view = View();
  // Columns with iskNoSort ignore header clicks.
  if (view == nullptr || FSortKind == iskNoSort) return;
  TITVSortDirection direction = DefaultSortDirection;
  // Clicking the current sort column flips its direction; any other column starts with its
  // DefaultSortDirection.
  if (view->SortColumnIndex() == Index())
    direction = view->SortDirection() == sdAscending ? sdDescending : sdAscending;
  view->SortByColumn(Index(), direction);
}

// ------------------------------------------------------------------ TITVColumns

TITVColumns::TITVColumns(TInteractiveTreeView* view) : FView(view) {}
TITVColumns::~TITVColumns() = default;

int32_t TITVColumns::IndexOf(const TITVColumn* column) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == column) return static_cast<int32_t>(i);
  return -1;
}

TITVColumn* TITVColumns::Add() {
  // The view supplies the factory for the column type; without a view or factory a plain
  // TITVColumn is made.
  TITVColumnClass cls = FView != nullptr ? FView->GetColumnClass() : nullptr;
  std::unique_ptr<TITVColumn> c = cls != nullptr ? cls(this) : std::make_unique<TITVColumn>(this);
  TITVColumn* raw = c.get();
  FItems.push_back(std::move(c));
  // The rank is the count after the push while Position is zero-based, so with three columns
  // present the new one gets rank 4 and position 3.
  raw->SetRank(Count());
  raw->Position = Count() - 1;
  Changed();
  return raw;
}

TITVColumn* TITVColumns::Add(const String& caption) {
  TITVColumn* c = Add();
  c->SetCaption(caption);
  return c;
}

TITVColumn* TITVColumns::AddColumn(const String& caption, TAlignment alignment, TITVSortKind sortKind) {
  TITVColumn* c = Add(caption);
  c->SetAlignment(alignment);
  c->SetSortKind(sortKind);
  return c;
}

void TITVColumns::Delete(int32_t index) {
  if (!IsColumn(index)) return;
  TITVColumn* c = Items(index);
  // The view drops its sort, menu, drag and editor references while the column still exists; the
  // erase then destroys it.
  if (FView != nullptr) FView->ForgetColumn(c);
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TITVColumns::Clear() {
  if (FView != nullptr)
    for (auto& c : FItems) FView->ForgetColumn(c.get());
  FItems.clear();
  Changed();
}

void TITVColumns::Assign(const TITVColumns& source) {
  // Without this guard Clear would empty the source before anything was copied.
  if (&source == this) return;
  Clear();
  // Each copy is built through Add, so it has the current column type, then Assign overwrites the
  // rank Add gave it.
  for (const auto& c : source.FItems) Add()->Assign(*c);
  Changed();
}

void TITVColumns::OrderedByRank(TITVColumnList& list, bool visibleOnly) const {
  list.clear();
  list.reserve(FItems.size());
  for (const auto& c : FItems)
    if (!visibleOnly || (c->Visible() && c->Width() > 0)) list.push_back(c.get());
  // Stable sort keeps collection order among columns of equal rank, which makes ties
  // deterministic.
  std::stable_sort(list.begin(), list.end(), [](const TITVColumn* a, const TITVColumn* b) { return a->Rank() < b->Rank(); });
}

int32_t TITVColumns::MaxRank() const {
  int32_t r = 0;
  // Starting from 0 means the result is never negative, even if every rank is.
  for (const auto& c : FItems) r = std::max(r, c->Rank());
  return FItems.empty() ? 0 : r;
}

TITVColumn* TITVColumns::LastColumnByRank() const {
  TITVColumnList list;
  OrderedByRank(list, false);
  return list.empty() ? nullptr : list.back();
}

int32_t TITVColumns::TotalVisibleWidth() const {
  int32_t w = 0;
  for (const auto& c : FItems)
    if (c->Visible()) w += c->Width();
  return w;
}

int32_t TITVColumns::Origin() const {
  const TICCScrollBar* bar = FView != nullptr ? FView->HorzScrollBar() : nullptr;
  // Scrolling right by 40 pixels gives an origin of -40, so column edges shift left.
  return bar != nullptr ? -bar->Position : 0;
}

int32_t TITVColumns::ColumnIndexAt(int32_t x) const {
  // An empty collection reports 0 rather than -1; ColumnAt checks emptiness itself first.
  if (FItems.empty()) return 0;
  int32_t edge = Origin();
  if (x < edge) return -1;
  TITVColumnList list;
  OrderedByRank(list, true);
  // Returns the collection index, not the rank position, of the first column whose right edge
  // passes x; with origin 0 and widths 100 and 80, x=150 hits the second column, and x=200 gives
  // -1.
  for (TITVColumn* c : list) {
    edge += c->Width();
    if (edge > x) return c->Index();
  }
  return -1;
}

TITVColumn* TITVColumns::ColumnAt(int32_t x) const {
  if (FItems.empty()) return nullptr;
  const int32_t i = ColumnIndexAt(x);
  return IsColumn(i) ? Items(i) : nullptr;
}

void TITVColumns::MoveColumn(TITVColumn* a, TITVColumn* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  const int32_t rank = b->Rank();
  // Column a takes b's rank and every other column at or above it moves up one, so with a=1, b=3,
  // c=4 the result is c=5, b=4, a=3. Ranks may become non-contiguous, and only the view is
  // invalidated.
  for (auto& c : FItems)
    if (c.get() != a && c->Rank() >= rank) c->FRank += 1;
  a->FRank = rank;
  if (FView != nullptr) FView->InvalidateContent();
}

void TITVColumns::MoveColumnToEnd(TITVColumn* a) {
  if (a == nullptr) return;
  const int32_t top = MaxRank();
  // A column that already holds the top rank alone stays put; when it shares that rank it is
  // bumped, because a tie would leave its place decided by collection order.
  bool highest = a->Rank() == top;
  if (highest)
    for (auto& c : FItems)
      if (c.get() != a && c->Rank() == top) highest = false;
  if (!highest) a->FRank = top + 1;
  if (FView != nullptr) FView->InvalidateContent();
}

void TITVColumns::Changed() {
  if (FView == nullptr) return;
  // The scroll position is clamped first, since the total width may have shrunk.
  FView->ClampHorizontalScroll();
  FView->InvalidateContent();
}

// ------------------------------------------------------------------ TInteractiveTreeView

std::function<bool(const String&, const String&, String&)> TInteractiveTreeView::InputQuery;

TInteractiveTreeView::TInteractiveTreeView(QWidget* parent) : TInteractiveCustomControl(parent) {
  FColumns = std::make_unique<TITVColumns>(this);
  setAutoFillBackground(false);
}

TInteractiveTreeView::~TInteractiveTreeView() {
  // Setting FDestroying first stops DoSelectionChanged from calling handlers while EndEdit and the
  // deletes below run.
  FDestroying = true;
  EndEdit();
  delete FDragForm;
  FDragForm = nullptr;
  // A bar held by the mouse is out of the areas list: the base frees it.
  for (TICCScrollBar** bar : {&FVertScrollBar, &FHorzScrollBar}) {
    if (*bar != nullptr && !(*bar)->Captured) {
      RemoveArea(*bar);
      delete *bar;
    }
    *bar = nullptr;
  }
  delete FPopup;
}

void TInteractiveTreeView::SetHeaderHeight(int32_t v) {
  FHeaderHeight = v;
  Invalidate();
}

void TInteractiveTreeView::SetHeaderFont(const TFont& v) {
  FHeaderFont = v;
  FHeaderParentFont = false;
  Invalidate();
}

void TInteractiveTreeView::SetHeaderParentFont(bool v) {
  FHeaderParentFont = v;
  Invalidate();
}

void TInteractiveTreeView::SetHeaderVisible(bool v) {
  FHeaderVisible = v;
  Invalidate();
}

void TInteractiveTreeView::SetRowHeight(int32_t v) {
  // Row height is kept at least 1.
  FRowHeight = std::max(v, 1);
  Invalidate();
}

void TInteractiveTreeView::SetRowIndent(int32_t v) {
  FRowIndent = v;
  Invalidate();
}

void TInteractiveTreeView::SetConnectorsColor(TColor v) {
  FConnectorsColor = v;
  Invalidate();
}

void TInteractiveTreeView::SetGridColor(TColor v) {
  FGridColor = v;
  Invalidate();
}

void TInteractiveTreeView::SetColor(TColor v) {
  FColor = v;
  Invalidate();
}

// The option bit stores the negation of the property, and this change does not invalidate.
void TInteractiveTreeView::SetShadeSortedColumn(bool v) { SetOptionBit(itoNoSortedColumnShading, !v, false); }
void TInteractiveTreeView::SetShowRoot(bool v) { SetOptionBit(itoHideRoot, !v, true); }

void TInteractiveTreeView::SetOptionBit(TITVOption o, bool v, bool invalidate) {
  if (v)
    FOptions |= ItoBit(o);
  else
    FOptions &= static_cast<TITVOptions>(~ItoBit(o));
  if (invalidate) Invalidate();
}

void TInteractiveTreeView::SetOptions(TITVOptions v) {
  // Switching multi-select on or off clears focus and selection under the old mode before the new
  // options are stored.
  if (((v ^ FOptions) & ItoBit(itoMultiSelect)) != 0) SetFocusedNode(nullptr);
  FOptions = v;
  Invalidate();
}

void TInteractiveTreeView::SetBrowser(TAbstractTreeBrowser* v) {
  // Any open editor is closed while the old browser is still attached.
  if (IsEditing()) EndEdit();
  FBrowser = v;
  FVisibleNodes.clear();
  FRowsStale = true;
  // Re-runs the top node through validation against the new browser, dropping it when it is not a
  // valid node there.
  SetTopNode(FTopNode);
  if (FBrowser == nullptr || !FBrowser->IsValidNode(FFocusedNode)) FFocusedNode = nullptr;
  FHotNode = nullptr;
  // The sort state is reset, because it belonged to the old browser's data.
  FSortColumnIndex = -1;
  FSortColumn = nullptr;
  Invalidate();
}

void TInteractiveTreeView::SetTopNode(TTreeNode v) {
  FTopNode = FBrowser != nullptr && v != nullptr && FBrowser->IsValidNode(v) ? v : nullptr;
  Invalidate();
}

void TInteractiveTreeView::ForgetColumn(TITVColumn* column) {
  if (FSortColumn == column) {
    FSortColumn = nullptr;
    FSortColumnIndex = -1;
  }
  if (FMenuColumn == column) FMenuColumn = nullptr;
  if (FDragColumn == column) FDragColumn = nullptr;
  // An editor open in the forgotten column is closed too.
  if (FCellEditor && FCellEditor->Column == column) EndEdit();
}

int32_t TInteractiveTreeView::RowIndexOf(TTreeNode node) const {
  if (node == nullptr) return -1;
  // A node is at most once among the rows: a hint that holds it is its row.
  for (const int32_t hint : FRowHints)
    if (hint >= 0 && static_cast<size_t>(hint) < FVisibleNodes.size() && FVisibleNodes[static_cast<size_t>(hint)] == node)
      return hint;
  auto it = std::find(FVisibleNodes.begin(), FVisibleNodes.end(), node);
  if (it == FVisibleNodes.end()) return -1;
  const auto row = static_cast<int32_t>(it - FVisibleNodes.begin());
  // The two hints act as a most-recent cache: a fresh lookup becomes hint 0 and the previous one
  // moves to hint 1.
  FRowHints[1] = FRowHints[0];
  FRowHints[0] = row;
  return row;
}

int32_t TInteractiveTreeView::GetSelectedCount() const { return FBrowser != nullptr ? FBrowser->GetSelectedCount() : 0; }

void TInteractiveTreeView::GetVisibleNodes() {
  FVisibleNodes.clear();
  FRowsStale = false;
  FRowsVersion = FBrowser != nullptr ? FBrowser->VisibleNodesVersion() : 0;
  if (FBrowser != nullptr) FBrowser->GetVisibleNodes(FVisibleNodes);
  // Memory is released when under half the capacity is used, e.g. 400 rows in a 1000-row buffer.
  if (FVisibleNodes.size() < FVisibleNodes.capacity() / 2) FVisibleNodes.shrink_to_fit();
}

bool TInteractiveTreeView::VisibleNodesCurrent() {
  // A stored version of 0 never counts as current.
  return !FRowsStale && FBrowser != nullptr && FRowsVersion != 0 && FBrowser->VisibleNodesVersion() == FRowsVersion;
}

void TInteractiveTreeView::EnsureVisibleNodes() {
  // The rows are refetched when empty or stale, or when the browser's version has moved on; a
  // stored version of 0 skips the version check.
  if (FVisibleNodes.empty() || FRowsStale || (FRowsVersion != 0 && !VisibleNodesCurrent())) GetVisibleNodes();
}

TITVColumnClass TInteractiveTreeView::GetColumnClass() const {
  return [](TITVColumns* owner) { return std::make_unique<TITVColumn>(owner); };
}

TITVRowRenderInformationClass TInteractiveTreeView::GetRowRenderInformationClass() const {
  return [](TInteractiveTreeView* view, TCanvas* canvas, const TRect& clip) {
    return std::make_unique<TITVRowRenderInformation>(view, canvas, clip);
  };
}

void TInteractiveTreeView::DoSelectionChanged(QObject* sender) {
  if (FDestroying) return;
  // The level counter, decremented by the scope guard even if the handler throws, makes focus
  // changes requested from inside the handler be deferred.
  ++FSelectionChangedLevel;
  TScopeExit leave([this] { --FSelectionChangedLevel; });
  if (OnSelectionChanged) OnSelectionChanged(sender);
}

void TInteractiveTreeView::DoAfterCutAction() {
  if (OnAfterCutAction) OnAfterCutAction(this);
}

// ------------------------------------------------------------------ focus and selection

void TInteractiveTreeView::SetFocusedNode(TTreeNode v) {
  if (v == FFocusedNode) return;
  if (FSelectionChangedLevel > 0) {
    // Inside a selection-changed handler the new focus is posted to this view as
    // WM_ITV_SETFOCUSEDNODE carrying the node, rather than applied reentrantly.
    PostMessage(this, WM_ITV_SETFOCUSEDNODE, 0, reinterpret_cast<intptr_t>(v));
    return;
  }
  const TTreeNode previous = FFocusedNode;
  if (FBrowser != nullptr) {
    // GoToNode moves the browser's current node, so it is saved here and restored by
    // PopCurrentNode.
    FBrowser->PushCurrentNode();
    // Multi-select clears every selection; single-select only deselects the previously focused
    // node, if it is still valid.
    if (HasOption(itoMultiSelect)) {
      FBrowser->DeselectAll();
    } else if (FFocusedNode != nullptr && FBrowser->IsValidNode(FFocusedNode)) {
      FBrowser->GoToNode(FFocusedNode);
      FBrowser->SetSelected(false);
    }
    if (v != nullptr && FBrowser->IsValidNode(v)) {
      FBrowser->GoToNode(v);
      FFocusedNode = v;
      FBrowser->SetSelected(true);
    } else {
      FFocusedNode = nullptr;
    }
    FBrowser->PopCurrentNode();
  } else {
    FFocusedNode = nullptr;
  }
  // With itoEditAlways an open editor is closed when focus moves.
  if (HasOption(itoEditAlways) && IsEditing()) EndEdit();
  Invalidate();
  // Handlers run only on a real focus change; an invalid node requested while nothing is focused
  // raises no event.
  if (FFocusedNode != previous) DoSelectionChanged(this);
}

void TInteractiveTreeView::ExtendSelectionTo(TTreeNode node) {
  if (FBrowser == nullptr) return;
  EnsureVisibleNodes();
  const int32_t to = RowIndexOf(node);
  if (to < 0) return;
  // When the focused node is not among the rows, row 0 is the anchor. The range includes both
  // ends, so rows 5 and 2 select rows 2 through 5.
  const int32_t from = std::max(RowIndexOf(FFocusedNode), 0);
  TTreeNodeList range(FVisibleNodes.begin() + std::min(from, to), FVisibleNodes.begin() + std::max(from, to) + 1);
  FBrowser->SelectNodes(range);
  FFocusedNode = node;
  Invalidate();
}

void TInteractiveTreeView::SelectAll() {
  if (FBrowser == nullptr) return;
  const int32_t before = FBrowser->GetSelectedCount();
  FBrowser->SelectAll();
  Invalidate();
  // Handlers fire only if the selected count actually changed.
  if (FBrowser->GetSelectedCount() != before) DoSelectionChanged(this);
}

void TInteractiveTreeView::MoveToRow(TTreeNode node, Qt::KeyboardModifiers modifiers) {
  if (node == nullptr) return;
  if (HasOption(itoMultiSelect) && (modifiers & Qt::ShiftModifier))
    ExtendSelectionTo(node);
  else
    SetFocusedNode(node);
  MakeNodeVisible(FFocusedNode);
}

void TInteractiveTreeView::MoveFocusDown(int32_t n) {
  EnsureVisibleNodes();
  if (FVisibleNodes.empty()) return;
  const int32_t last = static_cast<int32_t>(FVisibleNodes.size()) - 1;
  // n counts extra rows beyond one, so focus on row 3 with n=0 moves to row 4; with no focused row
  // the -1 index makes n=0 land on row 0, and the target never passes the last row.
  const int32_t target = std::min(RowIndexOf(FFocusedNode) + n + 1, last);
  MoveToRow(FVisibleNodes[static_cast<size_t>(target)], FKeyModifiers);
}

void TInteractiveTreeView::MoveFocusUp(int32_t n) {
  EnsureVisibleNodes();
  if (FVisibleNodes.empty()) return;
  const int32_t row = RowIndexOf(FFocusedNode);
  // Row 5 with n=0 gives row 4; any n at or beyond the row, or a missing focus, gives row 0.
  const int32_t target = n < row ? row - n - 1 : 0;
  MoveToRow(FVisibleNodes[static_cast<size_t>(target)], FKeyModifiers);
}

void TInteractiveTreeView::CutSelection() {
  if (FBrowser == nullptr) return;
  FBrowser->CutSelected();
  Invalidate();
  // Both cutting and cancelling a cut notify the same handler.
  DoAfterCutAction();
}

void TInteractiveTreeView::CancelCut() {
  if (FBrowser == nullptr) return;
  FBrowser->ClearCut();
  Invalidate();
  DoAfterCutAction();
}

// ------------------------------------------------------------------ sorting

void TInteractiveTreeView::SortByColumn(int32_t index, TITVSortDirection direction) {
  // The index and direction are stored before the checks, so Resort can reuse them later, while
  // FSortColumn is set only when a sort happens.
  FSortColumnIndex = index;
  FSortDirection = direction;
  if (FBrowser == nullptr || !FColumns->IsColumn(index)) return;
  TITVColumn* column = FColumns->Items(index);
  FSortColumn = column;
  if (column->OnBeforeSort) column->OnBeforeSort(this);
  EnsureVisibleNodes();
  // The top node's row number is kept so the same row position is shown after sorting and the view
  // does not jump.
  const int32_t topRow = RowIndexOf(FTopNode);
  FBrowser->GoToNode(nullptr);
  // Descending order sets sfDescending; sfAllLevels is always passed.
  FBrowser->Sort(index, column->SortKind(), (direction == sdDescending ? sfDescending : 0) | sfAllLevels);
  // Rows are rebuilt directly because sorting reorders them.
  GetVisibleNodes();
  if (topRow >= 0 && topRow < static_cast<int32_t>(FVisibleNodes.size()))
    FTopNode = FVisibleNodes[static_cast<size_t>(topRow)];
  Invalidate();
}

void TInteractiveTreeView::Resort() {
  // Does nothing without a browser or a valid stored sort column.
  if (FBrowser != nullptr && FColumns->IsColumn(FSortColumnIndex)) SortByColumn(FSortColumnIndex, FSortDirection);
}

}  // namespace olvarn
