// The tree view's reactions to the user: mouse on rows, expanders and the
// header, keys, type-ahead, the copy menu, cut marks, column drag and resize.
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <algorithm>

#include "core/date_time.h"
#include "core/format.h"
#include "ui/clipboard.h"
#include "ui/controls/interactive_tree_view.h"
#include "ui/controls/scroll_popup.h"

namespace olvarn {

namespace {

// The view whose column menus are showing: the shared menus act for it only.
TInteractiveTreeView* gMenuView = nullptr;

// Data holds a node only for row and expander areas, so callers check the kind, or use
// IsLiveNodeArea, before trusting this cast.
TTreeNode NodeOf(const TICCArea* area) { return static_cast<TTreeNode>(area->Data); }

// Row and expander are the only kinds this file treats as carrying a node in Data.
bool IsNodeArea(const TICCArea* area) { return area->Kind == itvaRow || area->Kind == itvaExpander; }
// For header button, header filler and resize areas, Data is read as the column the area belongs
// to.
TITVColumn* ColumnOf(const TICCArea* area) { return static_cast<TITVColumn*>(area->Data); }

bool EnglishInterface() {
  // The static local is computed on the first call and kept for the life of the process, so the
  // menu captions never switch language afterwards.
  static const bool english = (GetThreadLangID() & 0xFF) == 9;
  return english;
}

// Leading characters the two texts share, ignoring case.
int32_t SharedPrefix(const String& text, const String& search) {
  // Both texts are lowercased first, so the count ignores case. It stops at the first differing
  // character or at the end of the shorter text. For example, "Report" against "rep" gives 3, and
  // "abc" against "x" gives 0.
  const String a = AnsiLowerCase(text), b = AnsiLowerCase(search);
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return static_cast<int32_t>(n);
}

// Keypad and other modifiers are dropped, so KeyDown can compare exact combinations. Ctrl+Shift+A
// masks to Ctrl|Shift, which is not equal to ControlModifier, so it does not select all.
constexpr Qt::KeyboardModifiers ShiftStateMask = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;

}  // namespace

// ------------------------------------------------------------------ mouse

bool TInteractiveTreeView::IsLiveNodeArea(const TICCArea* area) {
  // The areas of the last paint may name a node that has gone since.
  return FBrowser != nullptr && area->Data != nullptr && FBrowser->IsValidNode(NodeOf(area));
}

void TInteractiveTreeView::DoAreaMouseDown(TICCArea* area) {
  // The column under the cursor is recorded before any early return. The copy menu and the click
  // below read it later, and it may lie outside every column, which is why IsColumn is checked
  // wherever it is used.
  FMouseDownColumnIndex = FColumns->ColumnIndexAt(CursorPos().X);
  // Row and expander presses on a node the browser no longer knows are ignored.
  if (IsNodeArea(area) && !IsLiveNodeArea(area)) return;
  switch (area->Kind) {
    case itvaExpander: {
      if (FBrowser == nullptr) return;
      // Push and Pop around GoToNode leave the browser's current node as it was for other code;
      // TreeChanged then refreshes the view after the expansion flips.
      FBrowser->PushCurrentNode();
      FBrowser->GoToNode(NodeOf(area));
      if (FBrowser->CurrentNode() != nullptr) FBrowser->SetExpanded(!FBrowser->IsExpanded());
      FBrowser->PopCurrentNode();
      TreeChanged();
      return;
    }
    case itvaRow: {
      const TTreeNode node = NodeOf(area);
      if (FBrowser == nullptr) return;
      FPressedNode = node;
      const bool multi = HasOption(itoMultiSelect);
      const bool shift = (FKeyModifiers & Qt::ShiftModifier) != 0, ctrl = (FKeyModifiers & Qt::ControlModifier) != 0;
      // Shift extends the selection to the clicked node. Without Ctrl, the old selection is
      // dropped first; with Ctrl+Shift, the range is added to it.
      if (multi && shift) {
        if (!ctrl) FBrowser->DeselectAll();
        ExtendSelectionTo(node);
        DoSelectionChanged(this);
      } else if (multi && ctrl) {
        FBrowser->PushCurrentNode();
        FBrowser->GoToNode(node);
        // Ctrl toggles only the clicked node. Focus follows it only when it becomes selected, so
        // deselecting a row leaves the focus where it was.
        const bool selected = !FBrowser->IsSelected();
        FBrowser->SetSelected(selected);
        FBrowser->PopCurrentNode();
        if (selected) FFocusedNode = node;
        Invalidate();
        DoSelectionChanged(this);
      } else {
        SetFocusedNode(node);
      }
      // This scrolls to the focused node, not the clicked one, so after a Ctrl click that
      // deselects, the view keeps the old focus in sight.
      MakeNodeVisible(FFocusedNode);
      // With no columns, the tree acts as a single column 0. A press to the right of the last
      // column skips both the click event and editing.
      if (FColumns->Count() == 0 || FColumns->IsColumn(FMouseDownColumnIndex)) {
        const int32_t index = FColumns->Count() == 0 ? 0 : FMouseDownColumnIndex;
        DoNodeClick(node, index);
        const bool readOnly = FColumns->Count() > 0 && FColumns->Items(index)->ReadOnly;
        // In-place editing starts only with itoEditAlways, exactly one selected node and a column
        // that is not read-only.
        if (!readOnly && HasOption(itoEditAlways) && GetSelectedCount() == 1) EditCell(index);
      }
      return;
    }
    case itvaHeaderButton:
      // A header press only prepares a column drag; StartColumnDrag refuses the first column and
      // views with fewer than two columns.
      StartColumnDrag(ColumnOf(area), static_cast<TICCSquareArea*>(area));
      return;
    default:
      return;
  }
}

void TInteractiveTreeView::DoAreaClick(TICCArea* area) {
  if (area->Kind != itvaHeaderButton) return;
  TITVColumn* c = ColumnOf(area);
  // The press already started a drag. Clearing it here makes ColumnDragEnd find no drag column, so
  // a plain click sorts without moving the column.
  if (FDragColumn != nullptr) {
    // A click is no drag.
    delete FDragForm;
    FDragForm = nullptr;
    FDragColumn = nullptr;
  }
  c->ToggleSort();
  c->HeaderPressed = true;
}

void TInteractiveTreeView::DoAreaLongClick(TICCArea* area) {
  if (area->Kind != itvaRow || HasOption(itoNoLongClickEdit)) return;
  const int32_t i = FColumns->ColumnIndexAt(CursorPos().X);
  // A long click edits the cell under the cursor. If that column is read-only or the cursor is
  // past the columns, it falls back to column 0.
  EditCell(FColumns->IsColumn(i) && !FColumns->Items(i)->ReadOnly ? i : 0);
}

void TInteractiveTreeView::DoBackgroundMouseDown() {
  FMouseDownColumnIndex = FColumns->ColumnIndexAt(CursorPos().X);
  // Clicking empty space records the column like an area press and removes the focus.
  SetFocusedNode(nullptr);
}

void TInteractiveTreeView::DoAreaContextPopup(TICCArea* area, bool& allowPopup) {
  FMouseDownColumnIndex = FColumns->ColumnIndexAt(CursorPos().X);
  FChosenMenu = nullptr;
  // A row or expander whose node is gone is switched on 0 instead of its kind.
  switch (IsNodeArea(area) && !IsLiveNodeArea(area) ? 0 : area->Kind) {
    case itvaRow: {
      const TTreeNode node = NodeOf(area);
      if (FBrowser == nullptr) break;
      bool selected = false;
      // With multi-select, right-clicking a row that is already selected keeps the selection
      // intact; otherwise that row becomes the focused one.
      if (HasOption(itoMultiSelect)) {
        FBrowser->PushCurrentNode();
        FBrowser->GoToNode(node);
        selected = FBrowser->CurrentNode() != nullptr && FBrowser->IsSelected();
        FBrowser->PopCurrentNode();
      }
      if (!selected) SetFocusedNode(node);
      MakeNodeVisible(node);
      break;
    }
    case itvaResize: {
      FMenuColumn = ColumnOf(area);
      gMenuView = this;
      TScrollPopupModule& m = ScrollPopupModule();
      // The size actions are shared by every view. This view's earlier connections are dropped so
      // each trigger runs its handler once, and the gMenuView test keeps other views'
      // still-connected handlers from acting.
      m.MIColumnAutoWidth->disconnect(this);
      m.MIColumnMinWidth->disconnect(this);
      m.MIColumnCustomWidth->disconnect(this);
      connect(m.MIColumnAutoWidth, &QAction::triggered, this, [this] {
        if (gMenuView == this && FMenuColumn != nullptr) ColumnAutoWidth(FMenuColumn);
      });
      connect(m.MIColumnMinWidth, &QAction::triggered, this, [this] {
        if (gMenuView == this && FMenuColumn != nullptr) ColumnMinWidth(FMenuColumn);
      });
      connect(m.MIColumnCustomWidth, &QAction::triggered, this, [this] {
        if (gMenuView == this && FMenuColumn != nullptr) ColumnCustomWidth(FMenuColumn);
      });
      FChosenMenu = m.PMColumnSize;
      break;
    }
    case itvaHeaderButton:
    case itvaHeaderFiller:
      // The header menu is rebuilt on every right-click, so its check marks match the current
      // column visibility.
      gMenuView = this;
      FillColumnMenu();
      FChosenMenu = ScrollPopupModule().PMColumn;
      break;
    default:
      break;
  }
  // This tells contextMenuEvent that the right press has already been dealt with.
  FContextHandled = true;
  FEditingWasOpen = IsEditing() || FEditingAtPress;
  // The press itself may have closed the editor by taking the focus.
  if (IsEditing() || FEditingAtPress) {
    allowPopup = false;
    FChosenMenu = nullptr;
    return;
  }
  if (FChosenMenu != nullptr) {
    // The chosen menu is popped up here at the cursor, so allowPopup is cleared.
    allowPopup = false;
    const TPoint p = CursorPos();
    FChosenMenu->popup(mapToGlobal(QPoint(p.X, p.Y)));
  }
}

void TInteractiveTreeView::FillColumnMenu() {
  QMenu* menu = ScrollPopupModule().PMColumn;
  // clear deletes the actions the menu owns, and with them the lambdas connected to them.
  menu->clear();
  for (int32_t i = 0; i < FColumns->Count(); ++i) {
    TITVColumn* c = FColumns->Items(i);
    QAction* a = menu->addAction(ToQString(c->Caption()));
    a->setCheckable(true);
    a->setChecked(c->Visible());
    // Column 0 is shown but disabled, so it can never be hidden from this menu.
    a->setEnabled(i != 0);
    connect(a, &QAction::triggered, this, [this, i] {
      // The index is captured by value and checked again when triggered, since the column list may
      // have changed while the menu was open.
      if (FColumns->IsColumn(i)) FColumns->Items(i)->ToggleVisible();
    });
  }
}

void TInteractiveTreeView::DoBackgroundContextPopup(bool&) {
  // A background right-click chooses no menu here and clears the focus, leaving contextMenuEvent
  // to decide what to show.
  FMouseDownColumnIndex = FColumns->ColumnIndexAt(CursorPos().X);
  FChosenMenu = nullptr;
  SetFocusedNode(nullptr);
}

void TInteractiveTreeView::DoAreaDblClick(TICCArea* area) {
  if (area->Kind == itvaRow && IsLiveNodeArea(area)) {
    const TTreeNode node = NodeOf(area);
    if (FBrowser != nullptr) {
      FBrowser->PushCurrentNode();
      FBrowser->GoToNode(node);
      // Double-clicking a row flips its expansion, with the browser position saved and restored as
      // in the expander press.
      if (FBrowser->CurrentNode() != nullptr) FBrowser->SetExpanded(!FBrowser->IsExpanded());
      FBrowser->PopCurrentNode();
      TreeChanged();
    }
    const int32_t i = FColumns->ColumnIndexAt(CursorPos().X);
    // The column is passed as -1 when the cursor is past the columns; with no columns, the raw
    // index is passed unchanged.
    DoNodeDblClick(node, FColumns->Count() == 0 || FColumns->IsColumn(i) ? i : -1);
  } else if (area->Kind == itvaResize) {
    // Double-clicking a resize handle fits the column to its content.
    ColumnAutoWidth(ColumnOf(area));
  }
}

void TInteractiveTreeView::DoDblClickArea(bool& allowDblClick) {
  TICCArea* a = AreaUnderCursor();
  // Double clicks on empty space, resize handles and the header are marked not allowed before the
  // base class decides.
  if (a == nullptr || a->Kind == itvaResize || a->Kind == itvaHeaderButton || a->Kind == itvaHeaderFiller)
    allowDblClick = false;
  TInteractiveCustomControl::DoDblClickArea(allowDblClick);
}

void TInteractiveTreeView::DoControlMouseLeave() {
  // Invalidate runs only when a hot row was actually lit.
  if (FHotNode != nullptr) {
    FHotNode = nullptr;
    Invalidate();
  }
}

void TInteractiveTreeView::mousePressEvent(QMouseEvent* e) {
  // FKeyModifiers holds the press's modifiers only while the base handler dispatches to the area
  // handlers, then it is reset so later calls see none.
  FKeyModifiers = e->modifiers();
  FContextHandled = false;
  // Qt gives the focus before the press arrives, which closes an open editor.
  FEditingAtPress = IsEditing() || FEditorClosedByClick;
  FEditorClosedByClick = false;
  TInteractiveCustomControl::mousePressEvent(e);
  FKeyModifiers = Qt::NoModifier;
  FEditingAtPress = false;
}

void TInteractiveTreeView::mouseMoveEvent(QMouseEvent* e) {
  const int32_t x = e->position().toPoint().x(), y = e->position().toPoint().y();
  // During a column drag, every move goes to the drag and the base handler is skipped.
  if (FDragColumn != nullptr) {
    ColumnDragMove(x);
    return;
  }
  if (HasOption(itoHotTrack) && isEnabled()) {
    const bool onBar = (FVertScrollBar != nullptr && FVertScrollBar->Contains(x, y)) ||
                       (FHorzScrollBar != nullptr && FHorzScrollBar->Contains(x, y));
    // Over either scroll bar no row is hot; the view repaints only when the hot row changes.
    const TTreeNode hot = onBar ? nullptr : GetNodeAtY(y);
    if (hot != FHotNode) {
      FHotNode = hot;
      Invalidate();
    }
  }
  TInteractiveCustomControl::mouseMoveEvent(e);
}

void TInteractiveTreeView::mouseReleaseEvent(QMouseEvent* e) {
  const int32_t x = e->position().toPoint().x(), y = e->position().toPoint().y();
  // The base handler runs first. A left release then ends any column drag, and a release outside
  // the view's rect does not move the column.
  TInteractiveCustomControl::mouseReleaseEvent(e);
  if (FDragColumn != nullptr && e->button() == Qt::LeftButton) ColumnDragEnd(x, rect().contains(x, y));
}

void TInteractiveTreeView::contextMenuEvent(QContextMenuEvent* e) {
  // A right press already chose its menu (or none while editing).
  const bool handled = FContextHandled && e->reason() == QContextMenuEvent::Mouse;
  FContextHandled = false;
  if (handled && (FEditingWasOpen || FChosenMenu != nullptr || PopupMenu != nullptr)) return;
  // With an assigned PopupMenu, mouse requests show nothing here, while keyboard requests still
  // show it through GetPopupMenu.
  if (e->reason() == QContextMenuEvent::Mouse && PopupMenu != nullptr) return;
  // For example, the menu key with no assigned menu pops up the copy menu at the event's position.
  if (QMenu* m = GetPopupMenu()) m->popup(e->globalPos());
}

void TInteractiveTreeView::focusInEvent(QFocusEvent* e) {
  TInteractiveCustomControl::focusInEvent(e);
  // Repaints so the view is drawn with the new focus state.
  Invalidate();
}

void TInteractiveTreeView::focusOutEvent(QFocusEvent* e) {
  TInteractiveCustomControl::focusOutEvent(e);
  Invalidate();
}

void TInteractiveTreeView::TakeFocus() {
  // Focus is taken only when the view is enabled and accepts focus.
  if (isEnabled() && focusPolicy() != Qt::NoFocus) setFocus(Qt::OtherFocusReason);
}

// ------------------------------------------------------------------ keys

void TInteractiveTreeView::keyPressEvent(QKeyEvent* e) {
  // Navigation runs first. Printable text then goes to type-ahead unless Ctrl or Alt is held, or
  // the key is a keypad operator that KeyDown uses for expanding and collapsing.
  KeyDown(e->key(), e->modifiers());
  const QString text = e->text();
  if (!text.isEmpty() && (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) == 0 &&
      !(e->modifiers() & Qt::KeypadModifier && (e->key() == Qt::Key_Asterisk || e->key() == Qt::Key_Plus ||
                                                 e->key() == Qt::Key_Minus || e->key() == Qt::Key_Slash)))
    KeyPress(text.at(0).unicode());
  e->accept();
}

void TInteractiveTreeView::KeyDown(int key, Qt::KeyboardModifiers modifiers) {
  if (key == 0) return;
  // The modifiers stay available to the calls below and are reset at the end, as in
  // mousePressEvent.
  FKeyModifiers = modifiers;
  const Qt::KeyboardModifiers shift = modifiers & ShiftStateMask;
  const bool keypad = (modifiers & Qt::KeypadModifier) != 0;
  const TTreeNode focused = FFocusedNode;
  // Runs op with the browser on the focused node.
  auto atFocused = [this, focused](auto&& op) {
    if (FBrowser == nullptr || focused == nullptr) return;
    FBrowser->PushCurrentNode();
    FBrowser->GoToNode(focused);
    if (FBrowser->CurrentNode() != nullptr) op(*FBrowser);
    FBrowser->PopCurrentNode();
    TreeChanged();
  };
  // FVisibleNodes must be current before paging, Home and End read it.
  EnsureVisibleNodes();
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter acts as a double click, but only when a node is focused.
      if (FFocusedNode != nullptr && OnDblClick) OnDblClick(nullptr);
      break;
    case Qt::Key_Escape:
      if (HasOption(itoAllowCut)) CancelCut();
      break;
    case Qt::Key_PageUp:
      // Paging moves one row less than a page, keeping one row in view: 20 rows per page moves 19,
      // and never less than 0.
      MoveFocusUp(std::max(GetPageRowCount() - 1, 0));
      break;
    case Qt::Key_PageDown:
      MoveFocusDown(std::max(GetPageRowCount() - 1, 0));
      break;
    case Qt::Key_End:
      if (!FVisibleNodes.empty()) MoveToRow(FVisibleNodes.back(), modifiers);
      break;
    case Qt::Key_Home:
      if (!FVisibleNodes.empty()) MoveToRow(FVisibleNodes.front(), modifiers);
      break;
    case Qt::Key_Left: {
      TTreeNode parent = nullptr;
      atFocused([&](TAbstractTreeBrowser& b) {
        // Left collapses an expanded node that has children; otherwise it moves to the parent. The
        // browser's own move is undone by Pop, so focus moves through MoveToRow.
        if (b.IsExpanded() && b.HasChildren()) {
          b.SetExpanded(false);
        } else if (b.HasParent()) {
          b.GoParent();
          parent = b.CurrentNode();
        }
      });
      if (parent != nullptr) {
        // The visible list is rebuilt before MoveToRow looks for the parent in it.
        GetVisibleNodes();
        MoveToRow(parent, modifiers);
      }
      break;
    }
    case Qt::Key_Up:
      MoveFocusUp(0);
      break;
    case Qt::Key_Right: {
      TTreeNode child = nullptr;
      atFocused([&](TAbstractTreeBrowser& b) {
        // Right enters the first child of an expanded node, otherwise it expands the node. The
        // list is rebuilt in both cases because expanding changes it.
        if (b.IsExpanded() && b.HasChildren()) {
          b.GoFirstChild();
          child = b.CurrentNode();
        } else {
          b.ExpandNode();
        }
      });
      GetVisibleNodes();
      if (child != nullptr) MoveToRow(child, modifiers);
      break;
    }
    case Qt::Key_Down:
      MoveFocusDown(0);
      break;
    case Qt::Key_Delete:
      // Only Shift alone with Delete cuts; Ctrl+Shift+Delete does nothing here.
      if (shift == Qt::ShiftModifier && HasOption(itoAllowCut)) CutSelection();
      break;
    case Qt::Key_A:
      if (shift == Qt::ControlModifier && HasOption(itoMultiSelect)) SelectAll();
      break;
    case Qt::Key_D:
      if (shift == Qt::ControlModifier) {
        // Ctrl+D clears the focus and, when cutting is allowed, the cut marks.
        SetFocusedNode(nullptr);
        if (HasOption(itoAllowCut)) CancelCut();
      }
      break;
    case Qt::Key_X:
      if (shift == Qt::ControlModifier && HasOption(itoAllowCut)) CutSelection();
      break;
    case Qt::Key_Asterisk:
      if (!keypad) break;
      // Alt with keypad * toggles the whole tree, judged by the first node: if it is expanded,
      // every node is collapsed, otherwise every node is expanded.
      if (shift == Qt::AltModifier) {
        if (FBrowser == nullptr) break;
        FBrowser->PushCurrentNode();
        FBrowser->GoFirst();
        const bool expanded = FBrowser->CurrentNode() != nullptr && FBrowser->IsExpanded();
        FBrowser->ForEachNode(
            [expanded](TAbstractTreeBrowser& b, intptr_t) {
              if (expanded)
                b.CollapseNode();
              else
                b.ExpandNode();
            },
            0);
        FBrowser->PopCurrentNode();
        TreeChanged();
      } else {
        // Without Alt, keypad * collapses or expands the whole subtree of the focused node,
        // depending on its own state.
        atFocused([](TAbstractTreeBrowser& b) {
          if (b.IsExpanded())
            b.CollapseAll();
          else
            b.ExpandAll();
        });
      }
      break;
    case Qt::Key_Plus:
      if (keypad) atFocused([](TAbstractTreeBrowser& b) { b.ExpandNode(); });
      break;
    case Qt::Key_Minus:
      if (keypad) atFocused([](TAbstractTreeBrowser& b) { b.CollapseNode(); });
      break;
    case Qt::Key_Slash:
      if (keypad) atFocused([](TAbstractTreeBrowser& b) { b.CollapseAll(); });
      break;
    case Qt::Key_F2:
      // F2 edits column 0 of the focused row.
      EditCell(0, nullptr);
      break;
    default:
      break;
  }
  FKeyModifiers = Qt::NoModifier;
}

void TInteractiveTreeView::KeyPress(char16_t c) {
  // Control characters below 32 never start or extend a search.
  if (FBrowser == nullptr || c < 32) return;
  const int64_t now = static_cast<int64_t>(GetTickCount64());
  // Keys less than 1250 ms apart extend the search text; otherwise it restarts. For example, 'a'
  // at 1000 and 'b' at 1800 give "ab", then 'c' at 3500 gives "c".
  if (now - FSearchTime < 1250)
    FSearchText += c;
  else
    FSearchText = String(1, c);
  FSearchTime = now;
  TAbstractTreeBrowser& b = *FBrowser;
  const int32_t sortIndex = FSortColumnIndex;
  // The text scored is the sort column's: index 0 or less reads the caption, and index k reads
  // sub-item k-1.
  auto score = [&]() {
    String text;
    if (sortIndex <= 0)
      b.GetCaption(text);
    else
      b.GetSubItemText(sortIndex - 1, text);
    return SharedPrefix(text, FSearchText);
  };
  b.PushCurrentNode();
  if (FFocusedNode != nullptr)
    b.GoToNode(FFocusedNode);
  else
    b.GoFirst();
  const TTreeNode start = b.CurrentNode();
  // No focused or first node means an empty tree, so there is nothing to search.
  if (start == nullptr) {
    b.PopCurrentNode();
    return;
  }
  TTreeNode best = start;
  int32_t bestScore = score();
  auto consider = [&]() {
    const int32_t s = score();
    // A node must share at least one character. It wins with a strictly higher score, or when the
    // focused node itself matched only one character. For example, with "Apple" focused, typing
    // "a" moves to the next sibling starting with a, so repeating a letter steps forward.
    if (s > 0 && (s > bestScore || (bestScore == 1 && best == start))) {
      best = b.CurrentNode();
      bestScore = s;
    }
  };
  // Siblings after the start are scanned first, then the scan wraps from the first sibling up to
  // the start. Only the focused node's own level is searched, and equal scores favour the nearest
  // node forward.
  while (b.HasNextSibling()) {
    b.GoNextSibling();
    consider();
  }
  b.GoToNode(start);
  if (b.HasParent()) {
    b.GoParent();
    b.GoFirstChild();
  } else {
    b.GoFirst();
  }
  while (b.CurrentNode() != nullptr && b.CurrentNode() != start) {
    consider();
    if (!b.HasNextSibling()) break;
    b.GoNextSibling();
  }
  b.PopCurrentNode();
  // Focus and scrolling change only when the best match differs from the focused node.
  if (best != FFocusedNode) {
    SetFocusedNode(best);
    MakeNodeVisible(best);
  }
}

// ------------------------------------------------------------------ copy menu

String TInteractiveTreeView::CopyCellCaption() {
  // English captions are used when EnglishInterface holds, French ones otherwise.
  return EnglishInterface() ? u"Copy cell to clipboard" : u"Copier la cellule";
}
String TInteractiveTreeView::CopyLineCaption() {
  return EnglishInterface() ? u"Copy line to clipboard" : u"Copier la ligne";
}
String TInteractiveTreeView::CopyLinesCaption() {
  return EnglishInterface() ? u"Copy lines to clipboard" : u"Copier les lignes";
}

QMenu* TInteractiveTreeView::GetPopupMenu() {
  // An assigned PopupMenu always wins; while the view is being destroyed, no copy menu is created.
  if (PopupMenu != nullptr || FDestroying) return PopupMenu;
  if (FPopup == nullptr) {
    // The copy menu is built once and parented to the view, so Qt deletes it with the view.
    FPopup = new QMenu(this);
    FCopyCellItem = FPopup->addAction(ToQString(CopyCellCaption()));
    FCopyLinesItem = FPopup->addAction(ToQString(CopyLineCaption()));
    connect(FCopyCellItem, &QAction::triggered, this, [this] { CopyCellToClipboard(); });
    connect(FCopyLinesItem, &QAction::triggered, this, [this] { CopyLinesToClipboard(); });
  }
  // Enabled states and the caption are refreshed on each call. Copying lines also needs the last
  // press to have landed inside a column, and the plural caption appears from two selected nodes.
  FCopyCellItem->setEnabled(FFocusedNode != nullptr);
  FCopyLinesItem->setEnabled(FFocusedNode != nullptr && FColumns->IsColumn(FMouseDownColumnIndex));
  FCopyLinesItem->setText(ToQString(GetSelectedCount() < 2 ? CopyLineCaption() : CopyLinesCaption()));
  return FPopup;
}

String TInteractiveTreeView::CellText(TTreeNode node, int32_t columnIndex) {
  String text;
  // An empty string comes back for a missing browser, a null or vanished node, or a negative
  // column; column 3 reads sub-item 2.
  if (FBrowser == nullptr || node == nullptr || columnIndex < 0 || !FBrowser->IsValidNode(node)) return text;
  FBrowser->PushCurrentNode();
  FBrowser->GoToNode(node);
  if (FBrowser->CurrentNode() != nullptr) {
    if (columnIndex == 0)
      FBrowser->GetCaption(text);
    else
      FBrowser->GetSubItemText(columnIndex - 1, text);
  }
  FBrowser->PopCurrentNode();
  return text;
}

void TInteractiveTreeView::CopyCellToClipboard() {
  if (FFocusedNode == nullptr) return;
  // This copies the column of the last press, so a press past the columns copies an empty text.
  Clipboard().SetText(CellText(FFocusedNode, FMouseDownColumnIndex));
}

String TInteractiveTreeView::SelectedLinesText() {
  String out;
  if (FBrowser == nullptr) return out;
  const int32_t wanted = FBrowser->GetSelectedCount();
  // Nothing is built when no node is selected, and the walk below stops once all selected nodes
  // have been met.
  if (wanted < 1) return out;
  auto quoted = [](const String& s) {
    // Each field is quoted with inner quotes doubled: He said "hi" becomes "He said ""hi""".
    String q = u"\"";
    for (char16_t ch : s) {
      q += ch;
      if (ch == u'"') q += ch;
    }
    return q + u"\"";
  };
  FBrowser->PushCurrentNode();
  FBrowser->GoFirst();
  int32_t met = 0;
  String text;
  while (FBrowser->CurrentNode() != nullptr && met < wanted) {
    if (FBrowser->IsSelected()) {
      // Lines are joined with CR LF and fields with tabs, in the order GoNextVisible walks from
      // the first node.
      if (met > 0) out += u"\r\n";
      ++met;
      String line;
      bool first = true;
      for (int32_t i = 0; i < std::max(FColumns->Count(), 1); ++i) {
        // Hidden columns are skipped; with no columns, only the caption is written.
        if (FColumns->Count() > 0 && !FColumns->Items(i)->Visible()) continue;
        if (i == 0)
          FBrowser->GetCaption(text);
        else
          FBrowser->GetSubItemText(i - 1, text);
        if (!first) line += u'\t';
        first = false;
        line += quoted(text);
      }
      out += line;
    }
    FBrowser->GoNextVisible();
  }
  FBrowser->PopCurrentNode();
  return out;
}

void TInteractiveTreeView::CopyLinesToClipboard() {
  // Nothing is copied when no node is selected.
  if (GetSelectedCount() < 1) return;
  Clipboard().SetText(SelectedLinesText());
}

// ------------------------------------------------------------------ cut marks and column menus

void TInteractiveTreeView::ColumnAutoWidth(TITVColumn* column) {
  column->SetWidth(GetBestColumnWidth(column->Index()));
  // After any width change, the horizontal scroll is clamped again.
  ClampHorizontalScroll();
}

void TInteractiveTreeView::ColumnMinWidth(TITVColumn* column) {
  column->SetWidth(column->MinWidth());
  ClampHorizontalScroll();
}

void TInteractiveTreeView::ColumnCustomWidth(TITVColumn* column) {
  String value = IntToStr(column->Width());
  bool ok;
  // The InputQuery hook replaces the Qt dialog when it is set. Both are prefilled with the current
  // width.
  if (InputQuery) {
    ok = InputQuery(u"Custom Width", u"Enter width in pixels", value);
  } else {
    const QString answer = QInputDialog::getText(this, QStringLiteral("Custom Width"), QStringLiteral("Enter width in pixels"),
                                                 QLineEdit::Normal, ToQString(value), &ok);
    value = FromQString(answer);
  }
  int32_t w;
  // Cancelling, or entering text that is not an integer such as "abc", leaves the width as it was.
  if (ok && TryStrToInt(value, w)) column->SetWidth(w);
  ClampHorizontalScroll();
}

// ------------------------------------------------------------------ row drag

void TInteractiveTreeView::StartNodeDrag(TTreeNode node) {
  // No drag starts during another drag, during a column drag, or for a node the browser no longer
  // knows; DoCanDragNode may still veto it.
  if (Dragging() || FDragColumn != nullptr || FBrowser == nullptr || !FBrowser->IsValidNode(node)) return;
  bool allow = true;
  DoCanDragNode(node, allow);
  if (allow) BeginDrag();
}

// ------------------------------------------------------------------ column drag and resize

void TInteractiveTreeView::StartColumnDrag(TITVColumn* column, TICCSquareArea* button) {
  // Column 0 never moves. FDragOffset keeps the grab point under the cursor: with the button at
  // 120 and the cursor at 150, the offset is 30, so at x=200 the image sits at 170.
  if (FColumns->Count() < 2 || FDragColumn != nullptr || column == nullptr || column->Index() < 1) return;
  FDragColumn = column;
  const TPoint p = CursorPos();
  FDragStart = p;
  FDragOffset = p.X - button->Left;
  FDragShown = false;
  FDragForm = CreateDragImageForm(button, nullptr);
  FDragForm->setProperty("ColumnIndex", column->Index());
}

int32_t TInteractiveTreeView::DropColumnIndexAt(int32_t x) const {
  TITVColumnList list;
  FColumns->OrderedByRank(list, true);
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i]->Center() > x && list[i - 1]->Center() <= x) return list[i]->Index();
  return FColumns->Count();
}

void TInteractiveTreeView::ColumnDragMove(int32_t x) {
  if (FDragColumn == nullptr || FDragForm == nullptr) return;
  // The image appears only after more than 2 px of horizontal movement, so a plain click never
  // shows it.
  if (!FDragShown && std::abs(x - FDragStart.X) > 2) {
    FDragShown = true;
    FDragForm->show();
  }
  if (FDragShown) FDragForm->move(mapToGlobal(QPoint(x - FDragOffset, 0)));
  const int32_t drop = DropColumnIndexAt(x);
  // The marker goes at the target column's left edge, or at the right edge when dropping at the
  // end; update repaints it through paintEvent.
  FDropEdge = FColumns->IsColumn(drop) ? FColumns->Items(drop)->Left() : FColumns->RightEdge();
  update();
}

void TInteractiveTreeView::ColumnDragEnd(int32_t x, bool overView) {
  if (FDragColumn == nullptr) return;
  TITVColumn* dragged = FDragColumn;
  // The drag is cleared before moving, so any reentrant call finds none.
  FDragColumn = nullptr;
  FDropEdge = NoDropEdge;
  const int32_t drop = DropColumnIndexAt(x);
  // The column moves only if the image was shown, the release was inside the view and the target
  // differs from its own index.
  if (FDragShown && overView && drop != dragged->Index()) {
    if (drop >= FColumns->Count())
      FColumns->MoveColumnToEnd(dragged);
    else
      FColumns->MoveColumn(dragged, FColumns->Items(drop));
  }
  delete FDragForm;
  FDragForm = nullptr;
  FDragShown = false;
  Invalidate();
  update();
}

void TInteractiveTreeView::paintEvent(QPaintEvent* e) {
  TInteractiveCustomControl::paintEvent(e);
  if (FDropEdge == NoDropEdge || !HeaderShown()) return;
  QPainter p(this);
  // Drawn after the base paint, so it lies on top: a 3 px bar centred on the drop edge, the
  // header's height, in a darkened highlight colour.
  p.fillRect(QRect(FDropEdge - 1, 0, 3, FHeaderHeight), ToQColor(ChangeLightness(clHighlight, -0.2)));
}

void TInteractiveTreeView::ColumnResizing(TICCResize* handle, TITVColumn* column) {
  const int32_t before = column->Width();
  // Width is the start width plus the cursor's travel, with anything below 1 set to 0. For
  // example, start 80 and StartX 300 give 30 at NewX 250, and 0 at NewX 200.
  int32_t w = FResizeStartWidth + (handle->NewX - handle->StartX);
  if (w < 1) w = 0;
  column->SetWidth(w);
  if (FHorzScrollBar != nullptr) {
    const int32_t edge = column->Right();
    const int32_t pos = FHorzScrollBar->Position;
    // A column edge past the view scrolls by SmallChange steps, one more for every 16 px: an edge
    // 40 px beyond the view scrolls 3 steps.
    if (edge > width())
      FHorzScrollBar->ScrollForward(FHorzScrollBar->SmallChange * ((edge - width()) / 16 + 1));
    else if (edge < 0)
      FHorzScrollBar->ScrollBack(FHorzScrollBar->SmallChange * ((-edge) / 16 + 1));
    // StartX shifts by the amount scrolled so the width stays tied to the cursor; while the handle
    // is captured, this reruns every 50 ms and scrolling continues without mouse moves.
    handle->StartX -= FHorzScrollBar->Position - pos;
    if (handle->Captured) SetTimer(50, [this, handle, column] { ColumnResizing(handle, column); });
  }
  // OnColumnResize fires only when the width really changed.
  if (column->Width() != before && OnColumnResize) OnColumnResize(column);
}

// ------------------------------------------------------------------ messages

bool TInteractiveTreeView::event(QEvent* e) {
  if (e->type() == TMessageEvent::EventType()) {
    auto* m = static_cast<TMessageEvent*>(e);
    // Message events numbered from WM_ITV_EDITCANCEL to WM_ITV_EDITCELL inclusive are handled and
    // consumed here; everything else goes to the base class.
    if (m->Msg >= WM_ITV_EDITCANCEL && m->Msg <= WM_ITV_EDITCELL) {
      HandleMessage(m->Msg, m->WParam, m->LParam);
      return true;
    }
  }
  return TInteractiveCustomControl::event(e);
}

}  // namespace olvarn
