// In-place cell editing: the editors, their edit controls and the keys that
// move between cells. Moves out of an editor's own key handling are posted to
// the view, so that an editor is never closed from inside its own handler;
// edit controls are freed with deleteLater for the same reason.
#include <QApplication>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLineEdit>

#include "core/date_parse.h"
#include "core/date_time.h"
#include "ui/controls/fast_combo_box.h"
#include "ui/controls/interactive_tree_view.h"

namespace olvarn {

namespace {

// A TDateTime whose integer part is n is DateZero plus n days, so 2 gives 1900-01-01.
const QDate DateZero(1899, 12, 30);

// Shift+Tab arrives as Key_Backtab, so both keys count as tab.
bool IsTab(QKeyEvent* e) { return e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab; }

// Hands a key to the editor; true when it took it.
bool PassKey(TITVCellEditor* editor, QKeyEvent* e, uint8_t mask) {
  // Without an editor, as after Unlink, the control handles every key itself.
  if (editor == nullptr) return false;
  Qt::KeyboardModifiers m = e->modifiers();
  // Backtab is passed on as Tab with Shift, so HandleKey tells the two directions apart by the
  // modifier alone.
  if (e->key() == Qt::Key_Backtab) m |= Qt::ShiftModifier;
  return editor->HandleKey(e->key() == Qt::Key_Backtab ? Qt::Key_Tab : e->key(), m, mask);
}

class TITV_TextEdit : public QLineEdit {
 public:
  explicit TITV_TextEdit(TITVCellEditor* editor) : Editor(editor) {
    setObjectName(QStringLiteral("TITV_TextEdit"));
    setFrame(false);
    setAutoFillBackground(true);
  }
  TITVCellEditor* Editor;
  // Enter, Esc, Tab and the arrows go to the editor; a single-line edit has no use of its own for
  // Up and Down.
  static constexpr uint8_t Mask =
      TITVCellEditor::ekEnter | TITVCellEditor::ekEscape | TITVCellEditor::ekTab | TITVCellEditor::ekUpDown;

 protected:
  // QWidget::event uses Tab and Backtab to move focus before keyPressEvent sees them; catching
  // them here routes them to the editor instead.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::KeyPress && IsTab(static_cast<QKeyEvent*>(e))) {
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    }
    return QLineEdit::event(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!PassKey(Editor, e, Mask)) QLineEdit::keyPressEvent(e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    if (Editor != nullptr) Editor->ControlFocusLost(e->reason() == Qt::MouseFocusReason);
  }
  // The wheel scrolls the view instead of the edit, and focus goes back to the view.
  void wheelEvent(QWheelEvent* e) override {
    if (Editor == nullptr) return;
    TInteractiveTreeView* view = Editor->View;
    view->DoMouseWheel(e->angleDelta().y());
    view->TakeFocus();
  }
};

class TITV_TextComboEdit : public TFastComboBox {
 public:
  explicit TITV_TextComboEdit(TITVCellEditor* editor) : Editor(editor) {
    setObjectName(QStringLiteral("TITV_TextComboEdit"));
  }
  TITVCellEditor* Editor;
  // Up and Down stay with the combo box so they can change its item.
  static constexpr uint8_t Mask = TITVCellEditor::ekEnter | TITVCellEditor::ekEscape | TITVCellEditor::ekTab;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::KeyPress && IsTab(static_cast<QKeyEvent*>(e))) {
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    }
    return TFastComboBox::event(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // An open list takes Enter and Esc for itself.
    if (!DroppedDown() && PassKey(Editor, e, Mask)) return;
    TFastComboBox::keyPressEvent(e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    TFastComboBox::focusOutEvent(e);
    // While the list is open it holds the focus, so losing focus then does not end the edit.
    if (Editor != nullptr && !DroppedDown()) Editor->ControlFocusLost(e->reason() == Qt::MouseFocusReason);
  }
};

class TITV_DateEdit : public QDateEdit {
 public:
  explicit TITV_DateEdit(TITVCellEditor* editor) : Editor(editor) {
    setObjectName(QStringLiteral("TITV_DateEdit"));
    setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    // The first day stands for "no date" and shows empty.
    setMinimumDate(DateZero);
    setSpecialValueText(QStringLiteral(" "));
    setDate(DateZero);
  }
  TITVCellEditor* Editor;
  static constexpr uint8_t Mask =
      TITVCellEditor::ekEnter | TITVCellEditor::ekEscape | TITVCellEditor::ekTab | TITVCellEditor::ekUpDown;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::KeyPress && IsTab(static_cast<QKeyEvent*>(e))) {
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    }
    return QDateEdit::event(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!PassKey(Editor, e, Mask)) QDateEdit::keyPressEvent(e);
  }
  void focusOutEvent(QFocusEvent* e) override {
    QDateEdit::focusOutEvent(e);
    if (Editor != nullptr) Editor->ControlFocusLost(e->reason() == Qt::MouseFocusReason);
  }
};

// Clears the control's back-pointer when the control is a C. The key, focus and change handlers
// test Editor for nullptr, so a control still waiting for deleteLater no longer reaches its
// editor.
template <class C>
void Unlink(QWidget* control) {
  if (auto* c = dynamic_cast<C*>(control)) c->Editor = nullptr;
}

}  // namespace

// ------------------------------------------------------------------ TITVCellEditor

TITVCellEditor::TITVCellEditor(TTreeNode node, TITVColumn* column, TInteractiveTreeView* view)
    : View(view), Node(node), Column(column), ColumnIndex(column != nullptr ? column->Index() : 0) {}

// An editor freed while its control is still up takes the control down with it.
TITVCellEditor::~TITVCellEditor() {
  if (Control != nullptr) DestroyControl();
}

// Reparents the control to the view on first show, places it over the cell's text rectangle and
// gives it focus.
void TITVCellEditor::ShowControl() {
  if (Control == nullptr) return;
  if (Control->parentWidget() != View) Control->setParent(View);
  const TRect r = View->GetCellTextRect(Node, ColumnIndex);
  Control->setGeometry(r.ToQRect());
  Control->show();
  Control->setFocus(Qt::OtherFocusReason);
}

// Control is cleared and the back-pointers unlinked before hide. Hiding a focused widget sends
// focusOutEvent, which would otherwise call ControlFocusLost and end the edit again from inside
// this call.
void TITVCellEditor::DestroyControl() {
  QWidget* c = Control;
  if (c == nullptr) return;
  Control = nullptr;
  Unlink<TITV_TextEdit>(c);
  Unlink<TITV_TextComboEdit>(c);
  Unlink<TITV_DateEdit>(c);
  // Focus is read before hide takes it away. Only a control that held focus hands it back to the
  // view, and not while the view is being destroyed.
  const bool hadFocus = c->hasFocus();
  c->hide();
  if (hadFocus && !View->FDestroying) View->TakeFocus();
  c->deleteLater();
}

String TITVCellEditor::GetCellValue() { return View->CellText(Node, ColumnIndex); }

// Writes back only when the browser still holds Node and the text differs. A false result makes
// ApplyEdit skip DoEdited and the repaint.
bool TITVCellEditor::ApplyValue() {
  TAbstractTreeBrowser* b = View->Browser();
  if (b == nullptr || Node == nullptr || !b->IsValidNode(Node)) return false;
  const String text = GetText();
  if (text == GetCellValue()) return false;
  b->PushCurrentNode();
  b->GoToNode(Node);
  // Column 0 is the caption and column k is sub-item k-1, matching how cells are read; the push
  // and pop keep the browser's cursor.
  if (ColumnIndex > 0)
    b->SetSubItemText(ColumnIndex - 1, text);
  else
    b->SetCaption(text);
  b->PopCurrentNode();
  return true;
}

bool TITVCellEditor::HandleKey(int key, Qt::KeyboardModifiers modifiers, uint8_t mask) {
  // View is copied into a local because the Enter path may free this editor before returning.
  TInteractiveTreeView* view = View;
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // A key missing from the control's mask answers false, so the control handles it itself.
      if ((mask & ekEnter) == 0) return false;
      const int32_t index = ColumnIndex;
      view->ApplyEdit();
      // Both paths may free this editor.
      if (view->EditAlways())
        view->EditCell(index);
      else
        view->TakeFocus();
      return true;
    }
    case Qt::Key_Escape:
      if ((mask & ekEscape) == 0) return false;
      // The view ends the edit without applying it once the posted message arrives.
      PostMessage(view, WM_ITV_EDITCANCEL);
      return true;
    case Qt::Key_Tab:
      if ((mask & ekTab) == 0) return false;
      // Shift, also set for Backtab, selects the previous cell.
      PostMessage(view, (modifiers & Qt::ShiftModifier) ? WM_ITV_EDITPREV : WM_ITV_EDITNEXT);
      return true;
    case Qt::Key_Down:
    case Qt::Key_Up:
      if ((mask & ekUpDown) == 0) return false;
      PostMessage(view, key == Qt::Key_Down ? WM_ITV_EDITDOWN : WM_ITV_EDITUP);
      return true;
    default:
      return false;
  }
}

void TITVCellEditor::ControlFocusLost(bool byMouse) {
  // A control whose editor is no longer the view's current one is ignored.
  if (View->CellEditor() != this) return;
  // When a mouse click has already put focus on the view, the edit is marked as closed by that
  // click.
  if (byMouse && QApplication::focusWidget() == View) View->FEditorClosedByClick = true;
  View->ApplyAndEndEdit();
}

void TITVTextCellEditor::CreateControl() {
  auto* c = new TITV_TextEdit(this);
  c->setFont(View->Font.ToQFont());
  c->setText(ToQString(GetCellValue()));
  // All text is selected, so typing replaces the cell's value.
  c->selectAll();
  Control = c;
}

String TITVTextCellEditor::GetText() {
  auto* c = dynamic_cast<QLineEdit*>(Control);
  return c != nullptr ? FromQString(c->text()) : String();
}

void TITVTextComboEditor::CreateControl() {
  auto* c = new TITV_TextComboEdit(this);
  TXStringList items;
  if (Column != nullptr && Column->HasItems()) items.Assign(&Column->Items());
  const String value = GetCellValue();
  // A value missing from the column's items is put first so it can still be shown and chosen:
  // items x, y with value z give z, x, y, with index 0.
  if (items.IndexOf(value) < 0) items.Insert(0, value);
  c->SetItems(items);
  c->SetItemIndex(c->Items().IndexOf(value));
  Control = c;
}

String TITVTextComboEditor::GetText() {
  auto* c = dynamic_cast<TFastComboBox*>(Control);
  return c != nullptr ? c->Text() : String();
}

void TITVDateEditor::CreateControl() {
  auto* c = new TITV_DateEdit(this);
  TDateTime dt = 0;
  // Only a parsed date after day zero is shown; an empty or unparsable cell keeps the blank
  // day-zero date. For example, 2 shows 01/01/1900.
  if (TryParseDateTime(GetCellValue(), dt) && dt > 0) c->setDate(DateZero.addDays(static_cast<int64_t>(dt)));
  // Changed is reset and the signal is connected only after the start date is set, so loading the
  // cell is not a change; after Unlink, a late signal no longer sets it.
  Changed = false;
  QObject::connect(c, &QDateEdit::dateChanged, c, [this, c] {
    if (c->Editor != nullptr) Changed = true;
  });
  Control = c;
}

String TITVDateEditor::GetText() {
  auto* c = dynamic_cast<QDateEdit*>(Control);
  if (c == nullptr) return String();
  // Counts days from day zero: a positive count is formatted as a date, and 0, the blank minimum,
  // gives an empty text.
  const int64_t days = DateZero.daysTo(c->date());
  if (days > 0) return FormatDateTime(u"dd/mm/yyyy", static_cast<TDateTime>(days));
  return days < 0 ? String(u"N/A") : String();
}

bool TITVDateEditor::ApplyValue() {
  // A cell the user did not change keeps its text, also one that is no date.
  if (!Changed) return false;
  return TITVCellEditor::ApplyValue();
}

// ------------------------------------------------------------------ the view's side

TITVCellEditorClass TInteractiveTreeView::ColumnEditorClass(TITVColumn* column) {
  // Without a column no class is chosen, and BeginEdit falls back to the text editor.
  if (column == nullptr) return nullptr;
  // The column's callback wins when it returns a class; a null answer falls through to the editor
  // mode.
  if (column->OnNeedCellEditorClass)
    if (TITVCellEditorClass c = column->OnNeedCellEditorClass(column)) return c;
  switch (column->EditorMode) {
    case cemText:
      return CellEditorClassOf<TITVTextCellEditor>();
    case cemCombo:
      return CellEditorClassOf<TITVTextComboEditor>();
    case cemDateTime:
      return CellEditorClassOf<TITVDateEditor>();
    case cemAuto:
    default:
      // Auto mode picks a combo when the column has items, a date editor for a date-time sort
      // kind, and plain text otherwise.
      if (column->HasItems()) return CellEditorClassOf<TITVTextComboEditor>();
      if (column->SortKind() == iskDateTime) return CellEditorClassOf<TITVDateEditor>();
      return CellEditorClassOf<TITVTextCellEditor>();
  }
}

void TInteractiveTreeView::EditCell(int32_t columnIndex, TITVCellEditorClass editorClass) {
  if (!isEnabled()) return;
  // An index that is no column is editable unless the whole view is read-only; a refused cell only
  // moves focus to the view.
  const bool editable = !ReadOnly && (!FColumns->IsColumn(columnIndex) || !FColumns->Items(columnIndex)->ReadOnly);
  if (!editable) {
    TakeFocus();
    return;
  }
  GetVisibleNodes();
  BeginEdit(columnIndex, editorClass);
}

void TInteractiveTreeView::BeginEdit(int32_t columnIndex, TITVCellEditorClass editorClass) {
  // A running edit is applied and closed before another starts, so at most one editor exists at a
  // time.
  if (IsEditing()) ApplyAndEndEdit();
  if (FFocusedNode == nullptr) return;
  FMouseDownColumnIndex = columnIndex;
  TITVColumn* column = nullptr;
  // Column index 0 is accepted without a column; any other index outside the columns stops here.
  if (FColumns->IsColumn(columnIndex))
    column = FColumns->Items(columnIndex);
  else if (columnIndex != 0)
    return;
  bool allow = true;
  // DoEditing may veto the edit by clearing allow.
  DoEditing(FFocusedNode, column, allow);
  if (!allow) return;
  TITVCellEditorClass cls = editorClass != nullptr ? editorClass : ColumnEditorClass(column);
  if (cls == nullptr) cls = CellEditorClassOf<TITVTextCellEditor>();
  FCellEditor = cls(FFocusedNode, column, this);
  // The class is kept on the editor so that a cancel under itoEditAlways reopens the same kind of
  // editor.
  FCellEditor->EditorClass = cls;
  FCellEditor->CreateControl();
  FCellEditor->ShowControl();
  Invalidate();
}

void TInteractiveTreeView::ApplyEdit() {
  if (!FCellEditor) return;
  if (FCellEditor->ApplyValue()) {
    DoEdited(FCellEditor->Node, FCellEditor->Column);
    Invalidate();
  }
}

void TInteractiveTreeView::EndEdit() {
  if (!FCellEditor) return;
  // FCellEditor is emptied before DestroyControl, so a focus-out during it finds no current editor
  // in ControlFocusLost.
  std::unique_ptr<TITVCellEditor> editor = std::move(FCellEditor);
  editor->DestroyControl();
  editor.reset();
  if (!FDestroying) Invalidate();
}

void TInteractiveTreeView::ApplyAndEndEdit() {
  ApplyEdit();
  EndEdit();
}

void TInteractiveTreeView::EditNextCell(bool forward) {
  // Column and index are read before ApplyAndEndEdit frees the editor.
  TITVColumn* column = FCellEditor->Column;
  const int32_t index = FCellEditor->ColumnIndex;
  ApplyAndEndEdit();
  TITVColumn* target = column == nullptr ? nullptr : forward ? column->NextEditableColumn() : column->PrevEditableColumn();
  // Past the last editable column, or before the first, the edit wraps to the next or previous row
  // at its first or last column, skipping a read-only one. If the row cannot move, the same column
  // is edited again.
  if (target == nullptr && FFocusedNode != nullptr) {
    const TTreeNode before = FFocusedNode;
    if (forward)
      MoveFocusDown(0);
    else
      MoveFocusUp(0);
    if (FFocusedNode != before) {
      target = forward ? FColumns->FirstColumn() : FColumns->LastColumnByRank();
      if (target != nullptr && target->ReadOnly)
        target = forward ? target->NextEditableColumn() : target->PrevEditableColumn();
    } else {
      target = column;
    }
  }
  // With no target column, the old index is reopened.
  EditCell(target != nullptr ? target->Index() : index);
}

void TInteractiveTreeView::HandleMessage(uint32_t msg, intptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case WM_ITV_SETFOCUSEDNODE: {
      // A node that went away since the request was posted is not focused.
      const TTreeNode node = reinterpret_cast<TTreeNode>(lParam);
      if (node == nullptr || (FBrowser != nullptr && FBrowser->IsValidNode(node))) SetFocusedNode(node);
      return;
    }
    case WM_ITV_EDITCELL:
      EditCell(static_cast<int32_t>(wParam), nullptr);
      return;
    default:
      break;
  }
  // Starting an edit and focusing a node work without an editor; every other message needs a
  // running edit.
  if (!FCellEditor) return;
  switch (msg) {
    case WM_ITV_EDITCANCEL: {
      const int32_t index = FCellEditor->ColumnIndex;
      const TITVCellEditorClass cls = FCellEditor->EditorClass;
      // Cancel ends the edit without ApplyEdit, so the typed text is dropped.
      EndEdit();
      if (HasOption(itoEditAlways)) EditCell(index, cls);
      return;
    }
    case WM_ITV_EDITNEXT:
    case WM_ITV_EDITPREV:
      EditNextCell(msg == WM_ITV_EDITNEXT);
      return;
    case WM_ITV_EDITDOWN:
    case WM_ITV_EDITUP: {
      const int32_t index = FCellEditor->ColumnIndex;
      ApplyAndEndEdit();
      if (msg == WM_ITV_EDITDOWN)
        MoveFocusDown(0);
      else
        MoveFocusUp(0);
      // The same column is reopened on the newly focused row.
      EditCell(index);
      return;
    }
    default:
      return;
  }
}

}  // namespace olvarn
