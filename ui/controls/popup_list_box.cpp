/*
 * Keeps a window of FVisibleCount rows, starting at FTopIndex, over the owner's string list. Each
 * paint builds one row area per shown item, default or owner-drawn, plus a vertical scroll bar
 * while there are more items than rows. Hovering a row selects it through SetItemIndex. A press on
 * a row marks ItemPressed, and the release that follows fires OnSelect. A press outside the list
 * fires OnCancel. TPopupListBoxForm is the bare top-level window that holds the list and draws its
 * frame.
 */
#include "ui/controls/popup_list_box.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "ui/multi_lang_hook.h"

namespace olvarn {

TPopupListBox::TPopupListBox(QWidget* parent) : TInteractiveCustomControl(parent) {
  FocusOnClick = false;
  setFocusPolicy(Qt::NoFocus);
}

TPopupListBox::~TPopupListBox() { FreeScrollBar(); }

int32_t TPopupListBox::RowsShown() const {
  // The items left from FTopIndex, capped at FVisibleCount and floored at zero: 5 items with top 3
  // and 8 rows give min(8, 2) = 2, and a top past the end gives 0.
  return std::max(0, std::min(FVisibleCount, Count() - FTopIndex));
}

void TPopupListBox::SetItemIndex(int32_t index) {
  index = std::clamp(index, -1, Count() - 1);
  if (index == FItemIndex) return;
  FItemIndex = index;
  if (index >= 0) {
    // Scrolls just enough to show the new item: top 10 with 8 rows and index 20 moves the top to
    // 13, so rows 13 to 20 show and 20 is last.
    if (index < FTopIndex)
      FTopIndex = index;
    else if (index > FTopIndex + FVisibleCount - 1)
      FTopIndex = index - FVisibleCount + 1;
  }
  InvalidateContent();
  DoChange();
}

void TPopupListBox::SetTopIndex(int32_t index) {
  if (index == FTopIndex) return;
  FTopIndex = index;
  InvalidateContent();
}

void TPopupListBox::Resize() {
  // Height follows the row count, then the top is pulled back so the last page is full when it can
  // be, and never below 0: 5 items with 8 rows give 5 - 8 = -3, then 0.
  resize(width(), FVisibleCount * FItemHeight);
  if (FTopIndex > Count() - FVisibleCount) FTopIndex = Count() - FVisibleCount;
  if (FTopIndex < 0) FTopIndex = 0;
  InvalidateContent();
}

void TPopupListBox::SetItemHeight(int32_t h) {
  if (h == FItemHeight) return;
  FItemHeight = h;
  Resize();
}

void TPopupListBox::SetVisibleCount(int32_t n) {
  if (n == FVisibleCount) return;
  FVisibleCount = n;
  Resize();
}

void TPopupListBox::SetMultiLang(bool multiLang, TDictionaryType type) {
  FMultiLang = multiLang;
  FMultiLangType = type;
  InvalidateContent();
}

void TPopupListBox::FreeScrollBar() {
  // FScrollBar is cleared before the capture is cancelled and the bar deleted, so anything reached
  // through FScrollBar meanwhile finds no bar.
  if (FScrollBar == nullptr) return;
  TICCScrollBar* bar = FScrollBar;
  FScrollBar = nullptr;
  if (bar->Captured) {
    bar->Persistent = true;  // back into the list, then out of it
    bar->CancelCapture();
  }
  RemoveArea(bar);
  delete bar;
}

void TPopupListBox::DoSelect() {
  if (OnSelect) OnSelect(nullptr);
}
void TPopupListBox::DoCancel() {
  if (OnCancel) OnCancel(nullptr);
}
void TPopupListBox::DoChange() {
  if (OnChange) OnChange(nullptr);
}

void TPopupListBox::PaintContent(TCanvas&, TBMPWRRenderer*) {
  TRect r{0, 0, width(), height()};
  // The bar is created once, then only placed and ranged again on each paint; moving it sets the
  // top index through its OnChange.
  if (FVisibleCount < Count()) {
    if (FScrollBar == nullptr) {
      FScrollBar = AddVertScrollBar(r);
      FScrollBar->Persistent = true;
      FScrollBar->Min = 0;
      FScrollBar->OnChange = [this](TObject*) { SetTopIndex(FScrollBar->Position); };
    }
    PlaceVert(*FScrollBar, r);
    // Range 0 to Count with a page of FVisibleCount: 50 items, 8 rows and top 10 put the thumb at
    // 10 of 50.
    FScrollBar->Max = Count();
    FScrollBar->Position = FTopIndex;
    FScrollBar->PageSize = FVisibleCount;
    r.Right = FScrollBar->Left;
  } else {
    FreeScrollBar();
  }
  r.Bottom = r.Top + FItemHeight;
  const int32_t rows = RowsShown();
  for (int32_t k = 0; k < rows; ++k) {
    const int32_t index = FTopIndex + k;
    TICCItemAreaBase* row = OnDrawItem ? static_cast<TICCItemAreaBase*>(new TICCItemAreaCustom(this, r))
                                       : static_cast<TICCItemAreaBase*>(new TICCItemAreaDefault(this, r));
    AddArea(row);
    // Kind carries the item index, which the row uses to select itself on hover and to choose its
    // highlight.
    row->Kind = index;
    row->Text = Items->Get(index);
    row->Data = Items->GetObject(index);
    OffsetRect(r, 0, FItemHeight);
  }
  // The rows were added after the bar, so the bar is brought back in front of them.
  if (FScrollBar != nullptr) BringToFront(FScrollBar);
}

bool TPopupListBox::DoMouseWheel(int32_t delta) {
  if (FScrollBar == nullptr) return false;
  // Scrolls delta / 20 lines: a notch of 120 moves 6, and a delta under 20 moves none. Without a
  // bar the wheel is left to others.
  if (delta < 0)
    FScrollBar->ScrollForward(-delta / 20);
  else
    FScrollBar->ScrollBack(delta / 20);
  return true;
}

void TPopupListBox::mousePressEvent(QMouseEvent* e) {
  TInteractiveCustomControl::mousePressEvent(e);
  if (!rect().contains(e->position().toPoint())) DoCancel();
}

void TPopupListBox::mouseReleaseEvent(QMouseEvent* e) {
  TInteractiveCustomControl::mouseReleaseEvent(e);
  // A release that follows a press on a row commits the hovered item through OnSelect.
  if (ItemPressed)
    DoSelect();
  else if (isVisible())
    grabMouse();  // the next press anywhere comes here
}

// ------------------------------------------------------------------ rows

void TICCItemAreaBase::LeftDown(int32_t x, int32_t y) {
  TICCSquareArea::LeftDown(x, y);
  List->ItemPressed = true;
}

void TICCItemAreaBase::MouseMove(int32_t x, int32_t y) {
  TICCSquareArea::MouseMove(x, y);
  List->SetItemIndex(Kind);
}

void TICCItemAreaBase::Paint(TCanvas& canvas, TBMPWRRenderer*) {
  canvas.Brush.Style = bsSolid;
  if (Kind == List->ItemIndex()) {
    canvas.Brush.Color = clHighlight;
    canvas.Font.Color = clHighlightText;
  } else {
    canvas.Brush.Color = clWindow;
    canvas.Font.Color = clWindowText;
  }
}

void TICCItemAreaDefault::Paint(TCanvas& canvas, TBMPWRRenderer* renderer) {
  TICCItemAreaBase::Paint(canvas, renderer);
  TRect r = BoundsRect();
  canvas.FillRect(r);
  r.Left += 2;
  uint32_t format = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;
  if (List->Alignment == taRightJustify) format |= DT_RIGHT;
  if (List->Alignment == taCenter) format |= DT_CENTER;
  canvas.Brush.Style = bsClear;
  canvas.DrawText(uimultilang::TranslateIfMultiLang(Text, List->MultiLang(), List->FMultiLangType), r, format);
  canvas.Brush.Style = bsSolid;
}

void TICCItemAreaCustom::Paint(TCanvas& canvas, TBMPWRRenderer* renderer) {
  TICCItemAreaBase::Paint(canvas, renderer);
  // DrawCanvas points at the canvas only while OnDrawItem runs and is nullptr at all other times.
  List->DrawCanvas = &canvas;
  if (List->OnDrawItem) List->OnDrawItem(List, Kind, Kind == List->ItemIndex(), BoundsRect());
  List->DrawCanvas = nullptr;
}

// ------------------------------------------------------------------ the window

TPopupListBoxForm::TPopupListBoxForm()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::NoDropShadowWindowHint) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFocusPolicy(Qt::NoFocus);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ToQColor(clWindow));
  setPalette(pal);
}

void TPopupListBoxForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ToQColor(clWindow));
  p.setPen(ToQColor(FrameColor));
  // The outline is drawn one pixel in from the right and bottom, so the one-pixel line lands on
  // the last column and row.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace olvarn
