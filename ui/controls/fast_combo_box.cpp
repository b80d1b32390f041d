/*
 * A hand-painted drop-down list widget: it keeps an owned string list and a selected index, and
 * shows a popup form with a list box under itself (or above it, near the screen's bottom).
 * Selection changes and popup closing go through messages posted to this widget and handled in
 * event(), so OnChange and CloseUp run only after the current handler returns. DropDown builds the
 * popup and links its select and cancel callbacks back here; CloseUp unhooks and frees it.
 * Painting goes through PaintTo onto an offscreen image. Keys go to KeyDown for navigation and to
 * KeyPress for a timed type-ahead search.
 */
#include "ui/controls/fast_combo_box.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "core/date_time.h"
#include "ui/controls/themed_parts.h"
#include "ui/multi_lang_hook.h"

namespace olvarn {

namespace {
// Private messages posted to this widget: CM_CLOSEUP later closes the popup and CM_CHANGE later
// fires OnChange.
constexpr uint32_t CM_CLOSEUP = WM_USER + 1;
constexpr uint32_t CM_CHANGE = WM_USER + 2;

// Case folding lets the type-ahead search match items whatever the case of the typed keys.
char16_t FoldChar(char16_t c) { return static_cast<char16_t>(QChar(c).toCaseFolded().unicode()); }

// Half-open test, so right and bottom edges are outside: for r {0,0,10,10}, (9,9) is inside and
// (10,5) is not.
bool InRect(const TRect& r, const TPoint& p) { return p.X >= r.Left && p.X < r.Right && p.Y >= r.Top && p.Y < r.Bottom; }
}  // namespace

// Every change to the owned list reaches ItemsChanged through OnChange.
TFastComboBox::TFastComboBox(QWidget* parent) : QWidget(parent), FItems(std::make_unique<TXStringList>()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  resize(120, 21);
  FItems->SetDuplicates(dupIgnore);
  FItems->OnChange = [this](TObject*) { ItemsChanged(); };
}

// The callbacks are cleared before CloseUp, so closing during destruction neither runs
// ItemsChanged nor calls OnCancelDropDown.
TFastComboBox::~TFastComboBox() {
  FItems->OnChange = nullptr;
  OnCancelDropDown = nullptr;
  CloseUp();
}

// Each string is copied together with its attached object.
void TFastComboBox::SetItems(const TXStringList& items) {
  FItems->BeginUpdate();
  FItems->Clear();
  for (int i = 0; i < items.Count(); ++i) FItems->AddObject(items[i], items.GetObject(i));
  FItems->EndUpdate();
}

String TFastComboBox::Text() const {
  return FItemIndex >= 0 && FItemIndex < FItems->Count() ? FItems->Get(FItemIndex) : String();
}

// Text that is not in the list gives an index out of range, which clears the selection.
void TFastComboBox::SetText(const String& text) { SetItemIndex(FItems->IndexOf(text)); }

// Out-of-range indexes become -1. OnChange is posted, not called. The popup part below runs even
// when the index is unchanged, which keeps the open list in step.
void TFastComboBox::SetItemIndex(int32_t index) {
  if (index != FItemIndex) {
    if (index < 0 || index >= FItems->Count()) index = -1;
    if (index != FItemIndex) {
      FItemIndex = index;
      ChangeDeferred();
      update();
    }
  }
  if (FListBox != nullptr && FItemIndex >= 0) {
    FListBox->SetItemIndex(FItemIndex);
    // Visible rows are the list height over the row height, at least 1. With height 90 and rows of
    // 18 that is 5. Index 7 with top 0 is past row 4, so the top becomes 7+1-5 = 3, showing rows 3
    // to 7.
    const int32_t rows = std::max(FListBox->height() / std::max(FListBox->ItemHeight(), 1), 1);
    if (FItemIndex < FListBox->TopIndex())
      FListBox->SetTopIndex(FItemIndex);
    else if (FItemIndex > FListBox->TopIndex() + rows - 1)
      FListBox->SetTopIndex(std::max(FItemIndex + 1 - rows, 0));
  }
}

// The row height is fixed when the popup is built, so an open popup is rebuilt.
void TFastComboBox::SetItemHeight(int32_t h) {
  if (h == FItemHeight) return;
  FItemHeight = h;
  if (DroppedDown()) {
    CloseUp();
    DropDown();
  }
}

void TFastComboBox::Change() {
  if (OnChange) OnChange(nullptr);
}

// Each real change posts its own message, so OnChange runs once per change, after the caller's
// code.
void TFastComboBox::ChangeDeferred() { PostMessage(this, CM_CHANGE); }

// Nothing is posted while closed, and CloseUp also returns early then.
void TFastComboBox::CloseUpDeferred() {
  if (DroppedDown()) PostMessage(this, CM_CLOSEUP);
}

// The list's callbacks and Items pointer are cleared before deleteLater, since the form lives
// until the event loop frees it and must not reach this widget or the items meanwhile.
// OnCancelDropDown fires on every close, after a selection too.
void TFastComboBox::CloseUp() {
  if (FDropForm == nullptr) return;
  if (OnCancelDropDown) OnCancelDropDown(nullptr);
  ButtonPressed = false;
  if (FListBox != nullptr) {
    FListBox->OnSelect = nullptr;
    FListBox->OnCancel = nullptr;
    FListBox->OnDrawItem = nullptr;
    FListBox->Items = nullptr;
    FListBox->releaseMouse();
  }
  FListBox = nullptr;
  FDropForm->hide();
  FDropForm->deleteLater();
  FDropForm = nullptr;
  update();
}

void TFastComboBox::DropDown() {
  // An empty list never opens.
  if (FDropForm != nullptr || FItems->Count() == 0) return;
  if (OnDropDown) OnDropDown(nullptr);
  if (FDropForm != nullptr || FItems->Count() == 0) return;  // the handler may have changed things
  const QPoint p1 = mapToGlobal(QPoint(0, height()));
  const QPoint p2 = mapToGlobal(QPoint(width(), height()));
  // Rows are the smaller of FDropdownCount and the item count: 8 and 3 items give 3 rows. The
  // height adds 4 for a 2-pixel border on each side.
  const int32_t rows = std::min(FDropdownCount, FItems->Count());
  const int32_t ppi = PixelsPerInch > 0 ? PixelsPerInch : WidgetPixelsPerInch(this);
  const int32_t rowHeight = ScaleByPPI(FItemHeight, ppi);

  auto* form = new TPopupListBoxForm();
  QRect g(p1.x(), p1.y(), p2.x() - p1.x(), rowHeight * rows + 4);
  const QScreen* scr = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  // A popup that would pass the bottom of the screen's available area moves up by its own height
  // plus the combo's. With a 58-pixel popup and a 21-pixel combo it moves up 79 and sits right
  // above the combo.
  if (scr != nullptr && g.y() + g.height() > scr->availableGeometry().y() + scr->availableGeometry().height())
    g.translate(0, -(g.height() + height()));
  form->setGeometry(g);

  auto* list = new TPopupListBox(form);
  list->setGeometry(2, 2, g.width() - 4, g.height() - 4);
  list->SetMultiLang(MultiLang, MultiLangType);
  list->Font = Font;
  list->Items = FItems.get();
  list->SetItemHeight(rowHeight);
  list->SetVisibleCount(rows);
  list->resize(g.width() - 4, g.height() - 4);
  list->SetItemIndex(FItemIndex);
  // The close is deferred, so the list box finishes its own handler before it is deleted.
  list->OnSelect = [this](TObject*) {
    if (FListBox == nullptr) return;
    SetItemIndex(FListBox->ItemIndex());
    CloseUpDeferred();
  };
  list->OnCancel = [this](TObject*) { CloseUpDeferred(); };
  if (FStyle == csOwnerDrawFixed || FStyle == csOwnerDrawVariable) {
    // DrawCanvas points at the list's canvas only while OnDrawItem runs, so the handler draws into
    // the popup.
    list->OnDrawItem = [this](TPopupListBox* sender, int32_t index, bool selected, const TRect& r) {
      if (!OnDrawItem) return;
      DrawCanvas = sender->DrawCanvas;
      OnDrawItem(this, index, r, selected ? odSelected : 0);
      DrawCanvas = nullptr;
    };
  }
  list->Tag = this;
  FDropForm = form;
  FListBox = list;
  form->show();
  // While the button is held, the grab waits for mouseReleaseEvent, which grabs it once the press
  // ends.
  if (!IsLeftButtonDown()) list->grabMouse();
  ButtonPressed = false;
  form->Tag = 1;
  update();
}

// The step starts from the popup's highlighted row when open and is clamped: with 5 items at index
// 4, +1 stays 4.
void TFastComboBox::StepIndex(int32_t n) {
  if (FItems->Count() == 0) return;
  const int32_t from = FListBox != nullptr ? FListBox->ItemIndex() : FItemIndex;
  SetItemIndex(std::clamp(from + n, 0, FItems->Count() - 1));
}

// The popup's rows no longer match the list, so it closes. An index past the new end is cleared.
void TFastComboBox::ItemsChanged() {
  CloseUpDeferred();
  if (FItemIndex >= FItems->Count()) SetItemIndex(-1);
  update();
}

// Up to height 27 the button's left edge is a height in from the right, e.g. height 21 gives a
// width of 19. Taller boxes use (h-28)/2+28: height 40 puts it 34 in, a width of 32.
TRect TFastComboBox::ButtonRect(const TRect& r) const {
  TRect b;
  b.Right = r.Right - 2;
  b.Top = r.Top + 2;
  b.Bottom = r.Bottom - 2;
  b.Left = height() <= 27 ? r.Right - height() : r.Right - ((height() - 28) / 2) - 28;
  return b;
}

// DrawCanvas points at this canvas during the paint, for the owner-draw handler.
void TFastComboBox::PaintTo(TCanvas& canvas) {
  DrawCanvas = &canvas;
  const TRect client{0, 0, width(), height()};
  TRect r = client;
  canvas.DrawEdge(r, BDR_SUNKENOUTER, BF_RECT | (FVisualStyle == cbvsFlat ? BF_FLAT : 0));
  InflateRect(r, -1, -1);
  canvas.Brush.Style = bsSolid;
  canvas.Brush.Color = FVisualStyle == cbvsFlat ? clWindow : clBtnFace;
  canvas.FrameRect(r);
  InflateRect(r, -1, -1);

  const TRect button = ButtonRect(client);
  TRect text = r;
  text.Right = button.Left;
  const String caption = uimultilang::TranslateIfMultiLang(Text(), MultiLang, MultiLangType);
  canvas.Brush.Color = isEnabled() ? Color : clBtnFace;
  canvas.Font = Font;
  const bool focused = hasFocus();
  if (focused && ShowHighLight) {
    canvas.FrameRect(text);
    InflateRect(text, -1, -1);
    canvas.Brush.Color = clHighlight;
    canvas.FillRect(text);
    canvas.Font.Color = clHighlightText;
  } else {
    canvas.FillRect(text);
    if (!isEnabled()) canvas.Font.Color = clBtnShadow;
    InflateRect(text, -1, -1);
  }
  if (FStyle != csOwnerDrawFixed && FStyle != csOwnerDrawVariable) {
    TRect t = text;
    t.Left += 1;
    uint32_t format = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;
    if (FAlignment == taRightJustify) format |= DT_RIGHT;
    if (FAlignment == taCenter) format |= DT_CENTER;
    canvas.Brush.Style = bsClear;
    canvas.DrawText(caption, t, format);
    canvas.Brush.Style = bsSolid;
    if (focused) canvas.DrawFocusRect(text);
  } else if (OnDrawItem && FItemIndex >= 0) {
    TOwnerDrawState state = odSelected | odComboBoxEdit;
    if (focused) state |= odFocused;
    if (!isEnabled()) state |= odDisabled;
    OnDrawItem(this, FItemIndex, text, state);
  }

  const bool inactive = !isEnabled() || FItems->Count() == 0;
  // The themed button needs a paint target for QPainter. This path returns early, so the classic
  // button below is skipped.
  if (ThemesActive() && canvas.Target() != nullptr) {
    ButtonHot = isEnabled() && FMouseInside && InRect(button, FMousePos);
    QPainter p(canvas.Target());
    PaintThemedDropDownButton(p, this, button.ToQRect(),
                              ThemedDropDownButton(isEnabled(), FItems->Count() > 0, ButtonPressed, ButtonHot));
    DrawCanvas = nullptr;
    return;
  }
  // The drop-down button, classic look: it has no hot form.
  ButtonHot = false;
  canvas.Brush.Style = bsSolid;
  canvas.Brush.Color = clBtnFace;
  canvas.FillRect(button);
  if (ButtonPressed && !inactive)
    canvas.DrawEdge(button, BDR_SUNKENOUTER, BF_RECT | BF_FLAT);
  else
    canvas.DrawEdge(button, EDGE_RAISED, BF_RECT);
  // The arrow width is odd (forced by |1) and at least 3, its height half of it rounded up. A
  // button 19 wide gives 19/2-1 = 8, then 9, and a height of 5.
  const int32_t aw = std::max(button.Width() / 2 - 1, 3) | 1, ah = (aw + 1) / 2;
  TRect arrow = Bounds((button.Left + button.Right - aw) / 2, (button.Top + button.Bottom - ah) / 2, aw, ah);
  if (ButtonPressed && !inactive) OffsetRect(arrow, 1, 1);
  canvas.Pen.Color = inactive ? clBtnShadow : clBtnText;
  DrawArrowGlyph(canvas, arrow, 3);
  DrawCanvas = nullptr;
}

// The image is filled with Color before painting, and paintEvent copies it whole over the widget,
// which is marked opaque.
QImage TFastComboBox::PaintToImage() {
  QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  img.fill(ToQColor(Color));
  TCanvas canvas(&img);
  PaintTo(canvas);
  return img;
}

void TFastComboBox::paintEvent(QPaintEvent*) {
  const QImage img = PaintToImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

// Runs the deferred work posted by ChangeDeferred and CloseUpDeferred.
bool TFastComboBox::event(QEvent* e) {
  if (e->type() == TMessageEvent::EventType()) {
    auto* m = static_cast<TMessageEvent*>(e);
    if (m->Msg == CM_CLOSEUP) {
      CloseUp();
      return true;
    }
    if (m->Msg == CM_CHANGE) {
      Change();
      return true;
    }
  }
  return QWidget::event(e);
}

// Any button takes focus. A left press anywhere inside toggles the popup, and ButtonPressed only
// shows the button's pressed look when the press is on it.
void TFastComboBox::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (e->button() != Qt::LeftButton) return;
  const QPoint p = e->position().toPoint();
  if (!rect().contains(p)) {
    ButtonPressed = false;
    update();
    return;
  }
  const TRect b = ButtonRect({0, 0, width(), height()});
  ButtonPressed = InRect(b, {p.x(), p.y()});
  if (DroppedDown())
    CloseUp();
  else
    DropDown();
  update();
}

void TFastComboBox::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click toggles the list like any press.
  mousePressEvent(e);
}

// While the left button is held, the pressed look follows whether the cursor is over the button.
void TFastComboBox::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  const TRect b = ButtonRect({0, 0, width(), height()});
  // The themed button shows the cursor over it.
  const bool wasOver = FMouseInside && InRect(b, FMousePos);
  FMouseInside = true;
  FMousePos = {p.x(), p.y()};
  if (ThemesActive() && isEnabled() && wasOver != InRect(b, FMousePos)) update();
  if ((e->buttons() & Qt::LeftButton) == 0) return;
  const bool on = InRect(b, FMousePos);
  if (on != ButtonPressed) {
    ButtonPressed = on;
    update();
  }
}

// Pairs with DropDown: a popup opened by a held press gets its mouse grab here.
void TFastComboBox::mouseReleaseEvent(QMouseEvent* e) {
  if (FListBox != nullptr) FListBox->grabMouse();
  if (e->button() == Qt::LeftButton) {
    ButtonPressed = false;
    update();
    if (OnClick && rect().contains(e->position().toPoint())) OnClick(nullptr);
  }
}

// One wheel notch of 120 moves one item, up the wheel to an earlier item. Deltas below 120
// truncate to no step. Outside the box the wheel goes to the open list.
void TFastComboBox::wheelEvent(QWheelEvent* e) {
  if (rect().contains(e->position().toPoint())) {
    StepIndex(-e->angleDelta().y() / 120);
    e->accept();
  } else if (FListBox != nullptr && FListBox->DoMouseWheel(e->angleDelta().y())) {
    e->accept();
  } else {
    e->ignore();
  }
}

// Space and F4 toggle the popup. Down opens it only with Ctrl and no other modifier, and otherwise
// steps. Left acts like Up.
void TFastComboBox::KeyDown(int key, Qt::KeyboardModifiers modifiers) {
  switch (key) {
    case Qt::Key_Space:
    case Qt::Key_F4:
      if (DroppedDown())
        CloseUpDeferred();
      else
        DropDown();
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: CloseUpDeferred(); break;
    case Qt::Key_End: SetItemIndex(FItems->Count() - 1); break;
    case Qt::Key_Home: SetItemIndex(0); break;
    case Qt::Key_Left:
    case Qt::Key_Up: StepIndex(-1); break;
    case Qt::Key_Right: StepIndex(1); break;
    case Qt::Key_Down:
      if ((modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier)) ==
              Qt::ControlModifier &&
          !DroppedDown())
        DropDown();
      else
        StepIndex(1);
      break;
    default: break;
  }
}

// Keys less than 1250 ms apart extend the search text. The first item with the longest case-folded
// common prefix wins, and a full match stops the loop. With "beta" and "bell", typing "be" picks
// beta, and "bx" also picks beta, by its length-1 prefix.
void TFastComboBox::KeyPress(char16_t c) {
  const auto now = static_cast<int64_t>(GetTickCount64());
  if (now - FSearchTime < 1250)
    FSearchText += c;
  else
    FSearchText = String(1, c);
  FSearchTime = now;
  int32_t best = -1, bestLength = 0;
  for (int32_t i = 0; i < FItems->Count(); ++i) {
    const String& item = FItems->Get(i);
    size_t n = 0;
    while (n < item.size() && n < FSearchText.size() && FoldChar(item[n]) == FoldChar(FSearchText[n])) ++n;
    if (static_cast<int32_t>(n) > bestLength) {
      best = i;
      bestLength = static_cast<int32_t>(n);
    }
    if (n == FSearchText.size()) break;
  }
  if (bestLength > 0) SetItemIndex(best);
}

// Every key goes to KeyDown. Printable single-character text without Ctrl or Alt also goes to the
// search, and the event is always accepted.
void TFastComboBox::keyPressEvent(QKeyEvent* e) {
  KeyDown(e->key(), e->modifiers());
  const QString t = e->text();
  if (t.size() == 1 && t[0].isPrint() && (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) == 0)
    KeyPress(t[0].unicode());
  e->accept();
}

void TFastComboBox::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  FMouseInside = true;
  FMousePos = {static_cast<int32_t>(e->position().x()), static_cast<int32_t>(e->position().y())};
}

void TFastComboBox::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  FMouseInside = false;
  if (ButtonHot && ThemesActive()) update();
}

void TFastComboBox::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  update();
}

// Losing focus closes the popup, deferred like the other closes.
void TFastComboBox::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  update();
  CloseUpDeferred();
}

void TFastComboBox::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) update();
}

}  // namespace olvarn
