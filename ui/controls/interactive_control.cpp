/*
 * Draws a Qt widget from a back buffer and layers interactive rectangular areas over it, sending
 * mouse, hint, timer, focus and drag-and-drop events to them. Rebuild frees the non-persistent
 * areas, calls PaintContent into FBackBuffer and paints the remaining areas. Each paint then
 * copies the back buffer into a compose or capture buffer, paints the areas again on top and
 * returns an opaque RGB32 image. FAreas is searched from its end, so later areas lie on top, while
 * a captured area leaves the list and gets the mouse alone until EndCapture. Freed areas wait in
 * FFreed until a flush after each mouse handler or timer tick, so a handler can drop its own area
 * while it is still running.
 */
#include "ui/controls/interactive_control.h"

#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QMimeData>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QToolTip>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/hierarchical_writer.h"
#include "ui/graphic_utils.h"

namespace olvarn {

// ------------------------------------------------------------------ helpers

TPixelARGB ColorToARGB(TColor color) { return ColorToPixel(ColorToRGB(color)) | 0xFF000000u; }

// Takes the larger left and top and the smaller right and bottom without testing for overlap, so
// {0,0,10,10} and {20,0,30,10} give {20,0,10,10}, whose Right is less than its Left.
void IntersectRectLoose(const TRect& a, const TRect& b, TRect& r) {
  r = {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right), std::min(a.Bottom, b.Bottom)};
}

// Reads the application's current button state, not the state carried by an event.
bool IsLeftButtonDown() { return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0; }

// A positive amount blends toward white and a negative one toward black, with its magnitude passed
// to BlendColors as the weight.
TColor ChangeLightness(TColor color, double amount) {
  return amount >= 0 ? BlendColors(color, clWhite, amount) : BlendColors(color, clBlack, -amount);
}

// Directions 1 and 3 stack rows and 0 and 2 stack columns; 1 and 0 put the one-pixel tip first
// (top or left), and the others reverse the order. Any value other than 1 or 3 takes the column
// branch.
void DrawArrowGlyph(TCanvas& canvas, const TRect& r, uint8_t direction) {
  // Rows (or columns) of a triangle, one pixel narrower on each side per step.
  const int32_t w = r.Width(), h = r.Height();
  // An empty or inverted rectangle draws nothing.
  if (w <= 0 || h <= 0) return;
  // Pixels are set one by one in the pen colour; the brush is not used.
  const TColor c = canvas.Pen.Color;
  if (direction == 1 || direction == 3) {
    // The triangle is capped by half the width, rounded up, and by the height. For w=7, h=4 it
    // gives 4 rows of widths 1, 3, 5, 7 centred on column Left+3.
    const int32_t steps = std::min((w + 1) / 2, h);
    const int32_t top = r.Top + (h - steps) / 2;
    for (int32_t i = 0; i < steps; ++i) {
      const int32_t y = direction == 1 ? top + i : top + steps - 1 - i;
      const int32_t half = i;
      const int32_t mid = r.Left + (w - 1) / 2;
      // The extra pixel for even widths keeps the rows symmetric about the two middle columns. For
      // w=6 the rows are 2, 4 and 6 wide.
      for (int32_t x = std::max(r.Left, mid - half); x <= std::min(r.Right - 1, mid + half + ((w + 1) % 2)); ++x)
        canvas.SetPixel(x, y, c);
    }
  } else {
    // The same construction turned sideways, with h in place of w.
    const int32_t steps = std::min((h + 1) / 2, w);
    const int32_t left = r.Left + (w - steps) / 2;
    for (int32_t i = 0; i < steps; ++i) {
      const int32_t x = direction == 0 ? left + i : left + steps - 1 - i;
      const int32_t mid = r.Top + (h - 1) / 2;
      for (int32_t y = std::max(r.Top, mid - i); y <= std::min(r.Bottom - 1, mid + i + ((h + 1) % 2)); ++y)
        canvas.SetPixel(x, y, c);
    }
  }
}

// ------------------------------------------------------------------ TICCArea

TICCArea::TICCArea(TInteractiveCustomControl* control) : Control(control) {}
TICCArea::~TICCArea() = default;

// The base area draws nothing and describes nothing; subclasses provide both.
void TICCArea::Paint(TCanvas&, TBMPWRRenderer*) {}
void TICCArea::DescribeTo(THierarchicalWriter&) {}

// The hot state and cursor are undone before the capture ends, because EndCapture may queue this
// area for deletion.
void TICCArea::CancelCapture() {
  MouseLeave();
  EndCapture();
}

// A Cursor of 0 leaves the widget cursor alone. The hint goes through GetHint so that OnGetHint
// can replace the static text.
void TICCArea::MouseEnter() {
  Hot = true;
  if (Cursor != 0) SetWidgetCursor(Control, Cursor);
  String hint;
  GetHint(hint);
  Control->SetCurrentHint(hint);
}

void TICCArea::MouseLeave() {
  Hot = false;
  // The current hint is cleared only when the static Hint is non-empty.
  if (Cursor != 0) SetWidgetCursor(Control, crDefault);
  if (!Hint.empty()) Control->SetCurrentHint(String());
}

// The default handlers ignore the event; subclasses override the ones they need.
void TICCArea::MouseMove(int32_t, int32_t) {}
void TICCArea::LeftDown(int32_t, int32_t) {}
void TICCArea::MiddleDown(int32_t, int32_t) {}
void TICCArea::MiddleUp(int32_t, int32_t) {}
void TICCArea::LeftUp(int32_t, int32_t) {}
void TICCArea::RightDown(int32_t, int32_t, bool&) {}
void TICCArea::DblClick(bool&) {}

// Any other area's capture is cancelled first, so at most one area holds the capture. Its slot is
// set to null rather than erased, because mouse loops walk FAreas by index; PackAreas compacts the
// list later. The capture buffer matches the back buffer's size, and is at least 1x1 when nothing
// has been built yet.
void TICCArea::BeginCapture() {
  if (Captured) return;
  TInteractiveCustomControl* c = Control;
  if (c->FCapturedArea != nullptr && c->FCapturedArea != this) c->CancelCapture();
  Captured = true;
  c->FCapturedArea = this;
  for (TICCArea*& slot : c->FAreas)
    if (slot == this) slot = nullptr;
  c->GrabFor(this);
  c->FCaptureBuffer = GetWorkBitmap(std::max(c->FBackBuffer.Width(), 1), std::max(c->FBackBuffer.Height(), 1), pf32bit);
}

// After the capture ends, a persistent area goes back on the end of the list, which makes it
// topmost for hit tests. Any other area is queued for deletion, not deleted here, because its own
// handler may still be on the stack.
void TICCArea::EndCapture() {
  if (!Captured) return;
  TInteractiveCustomControl* c = Control;
  if (c->FCaptureBuffer) ReleaseWorkBitmap(std::move(c->FCaptureBuffer));
  Captured = false;
  if (c->FCapturedArea == this) c->FCapturedArea = nullptr;
  c->ReleaseGrab();
  if (Persistent)
    c->FAreas.push_back(this);
  else
    c->FreeAreaLater(this);
}

// The static Hint is set first and then passed to OnGetHint, which may change it.
void TICCArea::GetHint(String& text) {
  text = Hint;
  if (OnGetHint) OnGetHint(this, text);
}

// The callback is dropped so that the static text alone is used from now on.
void TICCArea::SetHint(const String& text) {
  Hint = text;
  OnGetHint = nullptr;
}

// CursorPos prefers the last position an event reported over the system cursor.
bool TICCArea::IsMouseOver() const {
  const TPoint p = Control->CursorPos();
  return Contains(p.X, p.Y);
}

// ------------------------------------------------------------------ TICCSquareArea

TICCSquareArea::TICCSquareArea(TInteractiveCustomControl* control, const TRect& r) : TICCArea(control) {
  SetBounds(r);
}

void TICCSquareArea::DescribeTo(THierarchicalWriter& writer) {
  // Each edge is written as a 64-bit child value.
  writer.AddChild(u"Left", int64_t{Left});
  writer.AddChild(u"Top", int64_t{Top});
  writer.AddChild(u"Right", int64_t{Right});
  writer.AddChild(u"Bottom", int64_t{Bottom});
}

// MouseDown has just stored the event position in FLastMouse, so CursorPos returns the press point
// here.
void TICCSquareArea::LeftDown(int32_t, int32_t) { DownPoint = Control->CursorPos(); }
void TICCSquareArea::MiddleDown(int32_t, int32_t) { DownPoint = Control->CursorPos(); }

// A drag starts only when OnDragStart is set, the control has focus, it is enabled and the left
// button is held.
void TICCSquareArea::MouseMove(int32_t, int32_t) {
  if (!OnDragStart || !Control->hasFocus() || !Control->isEnabled() || !IsLeftButtonDown()) return;
  // A DownPoint of {0,0} counts as no press, so a press at the exact origin never starts a drag.
  if (DownPoint == TPoint{0, 0}) return;
  const TPoint p = Control->CursorPos();
  // Both tests mean a move of 3 pixels or more: after a press at (10,10), (13,10) starts a drag
  // and (12,11) does not.
  if (std::abs(p.X - DownPoint.X) > 2 || std::abs(p.Y - DownPoint.Y) >= 3) OnDragStart(nullptr);
}

TPoint TICCSquareArea::ScreenTopLeft() const {
  const QPoint p = Control->mapToGlobal(QPoint(Left, Top));
  return {p.x(), p.y()};
}

// The bounds are swapped for the call and then restored, so any Paint that draws from its own
// bounds draws at r.
void TICCSquareArea::PaintAt(TCanvas& canvas, TBMPWRRenderer* renderer, const TRect& r) {
  const TRect saved = BoundsRect();
  SetBounds(r);
  Paint(canvas, renderer);
  SetBounds(saved);
}

// Negative sizes are clamped to 0. The control's surface is pointed at the bitmap so its pixel
// helpers draw there, and then the previous surface is reattached; AttachSurface rebuilds the
// renderer each time.
void TICCSquareArea::PaintTo(TBitmap& bitmap) {
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(std::max(Width(), 0), std::max(Height(), 0));
  TBitmap* previous = Control->Surface();
  Control->AttachSurface(&bitmap);
  PaintAt(bitmap.Canvas(), Control->Renderer(), {0, 0, Width(), Height()});
  Control->AttachSurface(previous);
}

// ------------------------------------------------------------------ TInteractiveCustomControl

TInteractiveCustomControl::TInteractiveCustomControl(QWidget* parent) : QWidget(parent) {
  // Every paint covers the whole widget with the composed image, so Qt does not need to clear the
  // background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Tracking delivers moves without a held button, which drives hover through MouseMoveAt.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  FTimer.setParent(this);
  // Each tick runs the callback and then deletes the areas freed during it.
  connect(&FTimer, &QTimer::timeout, this, [this] {
    if (FOnTimer) {
      auto proc = FOnTimer;  // the procedure may replace or stop the timer
      proc();
    }
    FlushFreedAreas();
  });
}

// The captured area is not in FAreas, since BeginCapture nulled its slot, so it is deleted on its
// own. Captured is cleared first.
TInteractiveCustomControl::~TInteractiveCustomControl() {
  StopTimer();
  AttachSurface(nullptr);
  if (FCapturedArea != nullptr) {
    FCapturedArea->Captured = false;
    delete FCapturedArea;
    FCapturedArea = nullptr;
  }
  for (TICCArea* a : FAreas) delete a;
  FAreas.clear();
  FlushFreedAreas();
  if (FCaptureBuffer) ReleaseWorkBitmap(std::move(FCaptureBuffer));
  ReleaseGrab();
}

// Only the first call before the next paint schedules an update; Rebuild clears the flag.
void TInteractiveCustomControl::InvalidateContent() {
  if (!FNeedsRebuild) {
    FNeedsRebuild = true;
    update();
  }
}

// The control owns every area it creates or is given. Appending puts the new area on top for hit
// tests and makes it paint last.
TICCSquareArea* TInteractiveCustomControl::AddArea(const TRect& r) {
  auto* a = new TICCSquareArea(this, r);
  FAreas.push_back(a);
  return a;
}

// The control takes ownership of an area the caller created.
TICCArea* TInteractiveCustomControl::AddArea(TICCArea* area) {
  FAreas.push_back(area);
  return area;
}

// Like the other factories, the area is freed at the next Rebuild unless its Persistent flag is
// set.
TICCResize* TInteractiveCustomControl::AddResizeArea(const TRect& r, TCursor cursor, TNotifyEvent onResizing) {
  auto* a = new TICCResize(this, r);
  a->Cursor = cursor;
  a->OnResizing = std::move(onResizing);
  FAreas.push_back(a);
  return a;
}

TICCText3DSortButton* TInteractiveCustomControl::AddSortButton(const TRect& r, const String& caption, bool clickable,
                                                               bool down) {
  auto* a = new TICCText3DSortButton(this, r);
  a->Caption = caption;
  a->Clickable = clickable;
  a->Down = down;
  FAreas.push_back(a);
  return a;
}

TICCPlusMinusButton* TInteractiveCustomControl::AddPlusMinusButton(const TRect& r, bool down, bool clickable) {
  auto* a = new TICCPlusMinusButton(this, r);
  a->Down = down;
  a->Clickable = clickable;
  FAreas.push_back(a);
  return a;
}

// The third constructor argument is true for the vertical bar and false for the horizontal one, as
// in AddHorzScrollBar.
TICCScrollBar* TInteractiveCustomControl::AddVertScrollBar(const TRect& r) {
  auto* a = new TICCScrollBar(this, r, true);
  FAreas.push_back(a);
  return a;
}

TICCScrollBar* TInteractiveCustomControl::AddHorzScrollBar(const TRect& r) {
  auto* a = new TICCScrollBar(this, r, false);
  FAreas.push_back(a);
  return a;
}

// The area is not deleted, and its slot becomes null so that index-based loops keep their
// positions. PackAreas removes the null later.
void TInteractiveCustomControl::RemoveArea(TICCArea* area) {
  for (TICCArea*& slot : FAreas)
    if (slot == area) slot = nullptr;
}

// Moving the bar to the end makes it the top hit target and the last area painted.
void TInteractiveCustomControl::BringToFront(TICCScrollBar* bar) {
  if (bar == nullptr) return;
  auto it = std::find(FAreas.begin(), FAreas.end(), bar);
  if (it == FAreas.end()) return;
  FAreas.erase(it);
  FAreas.push_back(bar);
}

// The scan runs from the end, so where areas overlap the last one added wins; null slots are
// skipped.
TICCArea* TInteractiveCustomControl::AreaAt(int32_t x, int32_t y) const {
  for (auto it = FAreas.rbegin(); it != FAreas.rend(); ++it)
    if (*it != nullptr && (*it)->Contains(x, y)) return *it;
  return nullptr;
}

TICCArea* TInteractiveCustomControl::AreaUnderCursor() const {
  const TPoint p = CursorPos();
  return AreaAt(p.X, p.Y);
}

TPoint TInteractiveCustomControl::CursorPos() const {
  // The last position an event reported: the system cursor lags behind
  // synthesised events and does not move at all on some platforms.
  if (FLastMouse.X != -1 || FLastMouse.Y != -1) return FLastMouse;
  const QPoint p = mapFromGlobal(QCursor::pos());
  return {p.x(), p.y()};
}

// The screen point is mapped into client coordinates and tested against the widget's rectangle.
bool TInteractiveCustomControl::ScreenPointInClient(const TPoint& p) const {
  return rect().contains(mapFromGlobal(QPoint(p.X, p.Y)));
}

void TInteractiveCustomControl::ClientScreenRect(const QWidget* control, TRect& r) {
  const QPoint tl = control->mapToGlobal(QPoint(0, 0));
  r = Bounds(tl.x(), tl.y(), control->width(), control->height());
}

// An empty callback stops the timer. Otherwise the callback is replaced and the QTimer restarts
// with interval in milliseconds.
void TInteractiveCustomControl::SetTimer(int32_t interval, std::function<void()> proc) {
  if (!proc) {
    StopTimer();
    return;
  }
  FOnTimer = std::move(proc);
  FTimer.start(interval);
}

void TInteractiveCustomControl::StopTimer() {
  // The timer is stopped only while a callback is set.
  if (FOnTimer) {
    FTimer.stop();
    FOnTimer = nullptr;
  }
}

// The renderer is built on FBits, so it is reset before the bits. A null bitmap just detaches,
// which leaves the pixel helpers drawing nothing.
void TInteractiveCustomControl::AttachSurface(TBitmap* bitmap) {
  FRenderer.reset();
  FBits.reset();
  FSurface = nullptr;
  if (bitmap == nullptr) return;
  // Check enforces a 32-bit pixel format before the bits wrapper is built.
  Check(bitmap->PixelFormat() == pf32bit, u"Echec de l'assertion (CInteractiveCustomControl)");
  FSurface = bitmap;
  FBits = std::make_unique<TBMPPW32Bits>(*bitmap);
  FRenderer = std::make_unique<TBMPWRRenderer>(*FBits);
}

// The default cursor is restored because the captured area may have set its own.
void TInteractiveCustomControl::CancelCapture() {
  if (FCapturedArea != nullptr) {
    FCapturedArea->CancelCapture();
    SetWidgetCursor(this, crDefault);
  }
}

// Non-persistent areas are deleted at once here. Rebuild calls this before PaintContent so that
// content can add fresh ones.
void TInteractiveCustomControl::FreeTransientAreas() {
  for (TICCArea*& a : FAreas) {
    if (a != nullptr && !a->Persistent) {
      delete a;
      a = nullptr;
    }
  }
  // A captured area is out of the list: it keeps the mouse across a
  // rebuild and is freed when its capture ends.
  PackAreas();
}

// The area leaves the hit list now and is queued only once, so a second call cannot lead to a
// double delete.
void TInteractiveCustomControl::FreeAreaLater(TICCArea* area) {
  RemoveArea(area);
  if (std::find(FFreed.begin(), FFreed.end(), area) == FFreed.end()) FFreed.push_back(area);
}

// The swap empties FFreed before the deletes run, so anything queued during them waits for the
// next flush.
void TInteractiveCustomControl::FlushFreedAreas() {
  std::vector<TICCArea*> freed;
  freed.swap(FFreed);
  for (TICCArea* a : freed) delete a;
}

// Erase-remove drops the null slots left by RemoveArea, BeginCapture and the deletes in Rebuild.
void TInteractiveCustomControl::PackAreas() {
  FAreas.erase(std::remove(FAreas.begin(), FAreas.end(), nullptr), FAreas.end());
}

// FGrabbing keeps one grab outstanding at most, paired with ReleaseGrab. A hidden control does not
// grab.
void TInteractiveCustomControl::GrabFor(TICCArea*) {
  if (!FGrabbing && isVisible()) {
    grabMouse();
    FGrabbing = true;
  }
}

void TInteractiveCustomControl::ReleaseGrab() {
  if (FGrabbing) {
    releaseMouse();
    FGrabbing = false;
  }
}

// The area is painted into a bitmap, darkened and shown in a parentless, frameless, non-activating
// tool window, which the caller owns. onTick, if given, runs every 10 ms.
QWidget* TInteractiveCustomControl::CreateDragImageForm(TICCSquareArea* area, std::function<void()> onTick) {
  TBitmap picture(pf32bit);
  area->PaintTo(picture);
  QImage img = picture.Image().convertToFormat(QImage::Format_RGB888);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y).toHsv();
      // Only the HSV value is scaled, and truncated: 255 becomes 229 and 200 becomes 180.
      c.setHsv(c.hsvHue(), c.hsvSaturation(), static_cast<int>(c.value() * 0.9));
      img.setPixelColor(x, y, c);
    }
  auto* form = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                        Qt::WindowDoesNotAcceptFocus);
  form->setAttribute(Qt::WA_ShowWithoutActivating);
  // 200/255 gives an opacity of about 0.78.
  form->setWindowOpacity(200.0 / 255.0);
  auto* layout = new QVBoxLayout(form);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(form);
  label->setObjectName(QStringLiteral("DragImage"));
  label->setPixmap(QPixmap::fromImage(img));
  layout->addWidget(label);
  form->setFixedSize(img.size());
  if (onTick) {
    // Parenting the timer to the form ends the ticks when the form is destroyed.
    auto* timer = new QTimer(form);
    QObject::connect(timer, &QTimer::timeout, form, std::move(onTick));
    timer->start(10);
  }
  return form;
}

// ------------------------------------------------------------------ drawing helpers

void TInteractiveCustomControl::DrawGradientV(TCanvas& canvas, const TRect& r, TColor topColor, TColor bottomColor) {
  // Only the canvas of the attached surface goes through the pixel helpers; any other canvas falls
  // back to GradientFillV.
  if (FSurface == nullptr || &canvas != &FSurface->Canvas()) {
    GradientFillV(canvas, r, topColor, bottomColor);
    return;
  }
  const int32_t n = r.Height();
  for (int32_t i = 0; i < n; ++i) {
    // Row i uses weight i/n, so for n=4 the weights are 0, 0.25, 0.5 and 0.75, and bottomColor is
    // only approached.
    const TColor c = BlendColors(topColor, bottomColor, double(i) / n);
    // A one-column rectangle sets a single pixel, with x checked against the surface width. Wider
    // ones use HLine up to Right-1.
    if (r.Width() == 1) {
      if (r.Left >= 0 && r.Left < FSurface->Width()) SetPixelColor(r.Left, r.Top + i, c);
    } else {
      HLine(r.Left, r.Top + i, c, r.Right - 1);
    }
  }
}

void TInteractiveCustomControl::FillRectPixels(const TRect& r, TColor color) {
  if (FBits) FBits->FillRect(r, ColorToARGB(color));
}

void TInteractiveCustomControl::GradientSpansV(const TRect& r, TColor topColor, uint8_t alpha, TColor bottomColor) {
  if (!FBits) return;
  const int32_t n = r.Height();
  for (int32_t y = r.Top; y < r.Bottom; ++y) {
    // The row colour is converted to ARGB, then its top byte is replaced by alpha, so alpha=128
    // gives 0x80RRGGBB.
    const TPixelARGB c = ColorToARGB(BlendColors(topColor, bottomColor, double(y - r.Top) / n));
    FBits->HLine(r.Left, r.Right - 1, y, 255, (c & 0x00FFFFFFu) | (uint32_t(alpha) << 24));
  }
}

// Points outside the bits are ignored.
void TInteractiveCustomControl::SetPixelColor(int32_t x, int32_t y, TColor color) {
  if (FBits && x >= 0 && y >= 0 && x < FBits->Width() && y < FBits->Height()) FBits->SetPixel(x, y, ColorToARGB(color));
}

void TInteractiveCustomControl::DottedFrame(const TRect& r) {
  if (FBits) FBits->DottedFrame(r);
}

// x2 is inclusive. The span is clipped to the bits, and a row out of range draws nothing: x1=-5
// and x2=500 on a 300-pixel-wide surface fill columns 0 to 299.
void TInteractiveCustomControl::HLine(int32_t x1, int32_t y, TColor color, int32_t x2) {
  if (!FBits || y < 0 || y >= FBits->Height()) return;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, FBits->Width() - 1);
  if (x1 <= x2) FBits->FillRect({x1, y, x2 + 1, y + 1}, ColorToARGB(color));
}

// x2 is exclusive. Bit (x mod 32) of mask selects a pixel, so the pattern follows absolute x and
// lines up between lines: 0x55555555 draws the even columns.
void TInteractiveCustomControl::DottedHLine(int32_t x1, int32_t y, uint32_t mask, TColor color, int32_t x2) {
  if (!FBits || y < 0 || y >= FBits->Height()) return;
  const TPixelARGB c = ColorToARGB(color);
  for (int32_t x = std::max(x1, 0); x < std::min(x2, FBits->Width()); ++x)
    if ((mask >> (x & 31)) & 1u) FBits->SetPixel(x, y, c);
}

void TInteractiveCustomControl::DottedVLine(int32_t x, int32_t y1, uint32_t mask, TColor color, int32_t y2) {
  if (!FBits || x < 0 || x >= FBits->Width()) return;
  // The ends may come in either order; y2 stays exclusive after the swap.
  if (y2 < y1) std::swap(y1, y2);
  const TPixelARGB c = ColorToARGB(color);
  for (int32_t y = std::max(y1, 0); y < std::min(y2, FBits->Height()); ++y)
    if ((mask >> (y & 31)) & 1u) FBits->SetPixel(x, y, c);
}

// Alignment 1 aligns right and 2 centres; anything else leaves the text on the left. The text is a
// single line, centred vertically, ellipsised at the end, with no prefix handling.
void TInteractiveCustomControl::DrawTextAligned(const TRect& r, StringView text, int alignment) {
  if (FSurface == nullptr) return;
  uint32_t format = DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;
  if (alignment == 1) format |= DT_RIGHT;
  if (alignment == 2) format |= DT_CENTER;
  TRect rr = r;
  FSurface->Canvas().DrawText(text, rr, format);
}

void TInteractiveCustomControl::Draw3DFace(TCanvas& canvas, const TRect& r, bool raised, bool down) {
  if (down)
    DrawGradientV(canvas, r, clBtnFace, clBtnHighlight);
  else
    DrawGradientV(canvas, r, clBtnHighlight, clBtnFace);
  // A face that is not raised gets a raised inner border; a raised one is sunken when down and
  // raised otherwise.
  const uint32_t edge = !raised ? BDR_RAISEDINNER : (down ? EDGE_SUNKEN : EDGE_RAISED);
  canvas.DrawEdge(r, edge, BF_RECT);
}

// The gradient is filled as one-pixel rows with a solid brush, and the caller's brush is restored
// afterwards.
void TInteractiveCustomControl::GradientFillV(TCanvas& canvas, const TRect& r, TColor color1, TColor color2) {
  const int32_t n = r.Height();
  const TBrush saved = canvas.Brush;
  canvas.Brush.Style = bsSolid;
  for (int32_t i = 0; i < n; ++i) {
    canvas.Brush.Color = BlendColors(color1, color2, double(i) / n);
    canvas.FillRect({r.Left, r.Top + i, r.Right, r.Top + i + 1});
  }
  canvas.Brush = saved;
}

// The same as GradientFillV, with one-pixel columns from left to right.
void TInteractiveCustomControl::GradientFillH(TCanvas& canvas, const TRect& r, TColor color1, TColor color2) {
  const int32_t n = r.Width();
  const TBrush saved = canvas.Brush;
  canvas.Brush.Style = bsSolid;
  for (int32_t i = 0; i < n; ++i) {
    canvas.Brush.Color = BlendColors(color1, color2, double(i) / n);
    canvas.FillRect({r.Left + i, r.Top, r.Left + i + 1, r.Bottom});
  }
  canvas.Brush = saved;
}

// ------------------------------------------------------------------ painting

void TInteractiveCustomControl::Rebuild() {
  // The flag is cleared first, so an InvalidateContent call during painting schedules another
  // rebuild.
  FNeedsRebuild = false;
  FreeTransientAreas();
  // The back buffer takes the widget's current size and font, and is attached so that PaintContent
  // and the helpers draw into it.
  FBackBuffer.SetSize(width(), height());
  FBackBuffer.Canvas().Font = Font;
  AttachSurface(&FBackBuffer);
  PaintContent(FBackBuffer.Canvas(), FRenderer.get());
  for (TICCArea*& a : FAreas) {
    auto* sq = dynamic_cast<TICCSquareArea*>(a);
    // Non-persistent square areas with inverted bounds are deleted. Right == Left, a zero width,
    // is kept.
    if (sq != nullptr && !sq->Persistent && (sq->Right < sq->Left || sq->Bottom < sq->Top)) {
      delete a;
      a = nullptr;
    }
  }
  PackAreas();
  // No null test is needed here because PackAreas has just run.
  for (TICCArea* a : FAreas) a->Paint(FBackBuffer.Canvas(), FRenderer.get());
  AttachSurface(nullptr);
}

QImage TInteractiveCustomControl::PaintToImage() {
  // An empty widget yields a null image, which paintEvent skips.
  if (width() <= 0 || height() <= 0) return QImage();
  if (FNeedsRebuild) Rebuild();
  // The capture buffer was sized when the capture began, so it follows the back buffer after a
  // resize.
  if (FCaptureBuffer && (FCaptureBuffer->Width() != FBackBuffer.Width() || FCaptureBuffer->Height() != FBackBuffer.Height())) {
    FCaptureBuffer->SetSize(FBackBuffer.Width(), FBackBuffer.Height());
  }
  // The composing buffers live as long as the control: buffers of a window's
  // size allocated afresh at each paint cost more than the painting itself.
  TBitmap* surface;
  // While an area holds the capture, composing happens in the capture buffer; otherwise in the
  // reused compose buffer.
  if (FCaptureBuffer) {
    FCaptureBuffer->Assign(FBackBuffer);
    surface = FCaptureBuffer.get();
  } else {
    if (!FComposeBuffer) FComposeBuffer = std::make_unique<TBitmap>(pf32bit);
    FComposeBuffer->SetSize(FBackBuffer.Width(), FBackBuffer.Height());
    const QImage& src = FBackBuffer.Image();
    QImage& dst = FComposeBuffer->Image();
    // A raw copy is made only when format, stride and size all match; otherwise Assign converts.
    if (src.format() == dst.format() && src.bytesPerLine() == dst.bytesPerLine() && src.size() == dst.size())
      std::memcpy(dst.bits(), src.constBits(), static_cast<size_t>(src.sizeInBytes()));
    else
      FComposeBuffer->Assign(FBackBuffer);
    surface = FComposeBuffer.get();
  }
  AttachSurface(surface);
  surface->Canvas().Font = Font;
  // Areas paint on a fresh copy of the back buffer at every paint, so hover and press states show
  // without a Rebuild. The captured area paints last, on top.
  for (TICCArea* a : FAreas)
    if (a != nullptr) a->Paint(surface->Canvas(), FRenderer.get());
  if (FCapturedArea != nullptr) FCapturedArea->Paint(surface->Canvas(), FRenderer.get());
  AttachSurface(nullptr);
  // As the RGB32 conversion does: the colour channels kept, alpha made opaque.
  const QImage& composed = surface->Image();
  // Other formats are left to Qt's RGB32 conversion.
  if (composed.format() != QImage::Format_ARGB32) return composed.convertToFormat(QImage::Format_RGB32);
  // FScreenImage is reallocated only when its size or format changes.
  if (FScreenImage.size() != composed.size() || FScreenImage.format() != QImage::Format_RGB32)
    FScreenImage = QImage(composed.size(), QImage::Format_RGB32);
  const int w = composed.width(), h = composed.height();
  for (int y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(composed.constScanLine(y));
    auto* out = reinterpret_cast<uint32_t*>(FScreenImage.scanLine(y));
    // Setting the top byte makes each pixel opaque and keeps its colour channels.
    for (int x = 0; x < w; ++x) out[x] = in[x] | 0xFF000000u;
  }
  return FScreenImage;
}

void TInteractiveCustomControl::paintEvent(QPaintEvent*) {
  const QImage img = PaintToImage();
  if (img.isNull()) return;
  QPainter p(this);
  // The whole image is drawn at the origin, whatever region the event asks for.
  p.drawImage(0, 0, img);
}

void TInteractiveCustomControl::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A resize calls for a rebuild at the new size on the next paint.
  InvalidateContent();
}

// ------------------------------------------------------------------ mouse

void TInteractiveCustomControl::MouseMoveAt(int32_t x, int32_t y) {
  // While captured, the captured area alone gets the moves, with the back buffer attached so that
  // it can draw into it.
  FLastMouse = {x, y};
  if (FCapturedArea != nullptr) {
    AttachSurface(&FBackBuffer);
    FCapturedArea->MouseMove(x, y);
    AttachSurface(nullptr);
    return;
  }
  // Indexes, not iterators: a handler may add areas.
  for (size_t i = 0; i < FAreas.size(); ++i) {
    TICCArea* a = FAreas[i];
    // First, every hot area the point has left gets MouseLeave.
    if (a != nullptr && a->Hot && !a->Contains(x, y)) a->MouseLeave();
  }
  for (size_t i = FAreas.size(); i-- > 0;) {
    // The bound is checked again because the list may have shrunk during a handler.
    TICCArea* a = i < FAreas.size() ? FAreas[i] : nullptr;
    if (a == nullptr || !a->Contains(x, y)) continue;
    if (!a->Hot) a->MouseEnter();
    a->MouseMove(x, y);
    // The areas under the point are then entered and moved from the top down, until one has
    // StopsPropagation set.
    if (a->StopsPropagation) break;
  }
}

void TInteractiveCustomControl::MouseDown(Qt::MouseButton button, int32_t x, int32_t y, bool doubleClick) {
  FLastMouse = {x, y};
  // A double click records its position only.
  if (doubleClick) return;
  if (FocusOnClick && focusPolicy() != Qt::NoFocus) setFocus(Qt::MouseFocusReason);
  if (button == Qt::LeftButton) {
    // Time and position are kept so that MouseUp can tell a click from a long click.
    DownTime = static_cast<int64_t>(GetTickCount64());
    DownX = x;
    DownY = y;
    if (FCapturedArea != nullptr) {
      FCapturedArea->LeftDown(x, y);
    } else {
      TICCArea* top = nullptr;
      for (size_t i = FAreas.size(); i-- > 0;) {
        TICCArea* a = i < FAreas.size() ? FAreas[i] : nullptr;
        if (a == nullptr || !a->Contains(x, y)) continue;
        // The topmost area hit goes to DoAreaMouseDown, even when lower areas also received
        // LeftDown.
        if (top == nullptr) top = a;
        a->LeftDown(x, y);
        if (a->StopsPropagation) break;
      }
      if (top != nullptr)
        DoAreaMouseDown(top);
      else
        DoBackgroundMouseDown();
    }
    // This compacts the slots nulled while the handlers ran, for example by BeginCapture.
    PackAreas();
  } else if (button == Qt::RightButton) {
    // Only the topmost area is asked. It or the hook may clear allowPopup, and otherwise PopupMenu
    // opens at the click point.
    bool allowPopup = true;
    if (TICCArea* a = AreaAt(x, y)) {
      a->RightDown(x, y, allowPopup);
      DoAreaContextPopup(a, allowPopup);
    } else {
      DoBackgroundContextPopup(allowPopup);
    }
    if (allowPopup && PopupMenu != nullptr) PopupMenu->popup(mapToGlobal(QPoint(x, y)));
  } else if (button == Qt::MiddleButton) {
    if (FCapturedArea != nullptr) {
      FCapturedArea->MiddleDown(x, y);
    } else {
      for (size_t i = FAreas.size(); i-- > 0;) {
        TICCArea* a = i < FAreas.size() ? FAreas[i] : nullptr;
        if (a == nullptr || !a->Contains(x, y)) continue;
        a->MiddleDown(x, y);
        if (a->StopsPropagation) break;
      }
    }
    PackAreas();
  }
}

void TInteractiveCustomControl::MouseUp(Qt::MouseButton button, int32_t x, int32_t y) {
  FLastMouse = {x, y};
  // Every release restores the cursor and stops the timer.
  SetWidgetCursor(this, crDefault);
  StopTimer();
  if (FDrag) {
    // The release that ends a drag is no click. Before the drag ran, it ends
    // the drag without a drop.
    DownTime = NoPress;
    // If the queued RunDrag has not started yet, the drag is dropped here and RunDrag will find
    // FDrag empty.
    if (!FDragRunning) {
      FDrag.reset();
      DoEndDrag(nullptr, 0, 0);
    }
    return;
  }
  if (button == Qt::LeftButton || button == Qt::MiddleButton) {
    const bool left = button == Qt::LeftButton;
    // FCapturedArea is read again below, so if this handler ended the capture, the release also
    // reaches the areas under the point.
    if (FCapturedArea != nullptr) {
      if (left)
        FCapturedArea->LeftUp(x, y);
      else
        FCapturedArea->MiddleUp(x, y);
    }
    TICCArea* clicked = nullptr;
    if (FCapturedArea == nullptr) {
      for (size_t i = FAreas.size(); i-- > 0;) {
        TICCArea* a = i < FAreas.size() ? FAreas[i] : nullptr;
        if (a == nullptr || !a->Contains(x, y)) continue;
        if (left)
          a->LeftUp(x, y);
        else
          a->MiddleUp(x, y);
        // The last area reached, the lowest one when none stops propagation, is the click target.
        clicked = a;
        if (a->StopsPropagation) break;
      }
      PackAreas();
    }
    // An area freed by its own release is no click target.
    if (clicked != nullptr && std::find(FFreed.begin(), FFreed.end(), clicked) != FFreed.end()) clicked = nullptr;
    // A click needs the release on the same pixel as the press. Under 250 ms it is a click: 100 ms
    // calls DoAreaClick and 400 ms calls DoAreaLongClick.
    if (left && clicked != nullptr && x == DownX && y == DownY) {
      const int64_t elapsed = static_cast<int64_t>(GetTickCount64()) - DownTime;
      if (elapsed < 250)
        DoAreaClick(clicked);
      else
        DoAreaLongClick(clicked);
    }
  }
  DownTime = NoPress;
}

// The area's DblClick may mark the event handled; otherwise DoAreaDblClick runs. A scroll bar
// keeps the control's OnDblClick from firing.
void TInteractiveCustomControl::DoDblClickArea(bool& allowDblClick) {
  TICCArea* a = AreaUnderCursor();
  if (a == nullptr) return;
  bool handled = false;
  a->DblClick(handled);
  if (!handled) DoAreaDblClick(a);
  if (dynamic_cast<TICCScrollBar*>(a) != nullptr) allowDblClick = false;
}

void TInteractiveCustomControl::DblClickAt() {
  bool allow = true;
  DoDblClickArea(allow);
  if (allow && OnDblClick) OnDblClick(nullptr);
}

void TInteractiveCustomControl::ControlMouseEnter() {
  MouseInside = true;
  DoControlMouseEnter();
}

void TInteractiveCustomControl::ControlMouseLeave() {
  MouseInside = false;
  // Every hot area gets MouseLeave, because no move event will follow once the mouse is outside.
  for (size_t i = 0; i < FAreas.size(); ++i)
    if (FAreas[i] != nullptr && FAreas[i]->Hot) FAreas[i]->MouseLeave();
  DoControlMouseLeave();
}

// Losing focus stops the timer and cancels any capture, which releases the mouse grab.
void TInteractiveCustomControl::KillFocus() {
  StopTimer();
  CancelCapture();
}

void TInteractiveCustomControl::HintFor(const TPoint& p, String& text, TPoint& at) {
  // CurrentHint, set by the hot area, takes precedence over ControlHint.
  text = CurrentHint.empty() ? ControlHint : CurrentHint;
  // The same text within a Manhattan distance of 30 keeps the old anchor: from (100,100),
  // (110,115) is 25 away and keeps it, while (120,115) is 35 away and moves it.
  if (text == LastHint && std::abs(p.X - LastHintX) + std::abs(p.Y - LastHintY) < 30) {
    at = {LastHintX, LastHintY};
  } else {
    at = p;
  }
  LastHint = text;
  LastHintX = at.X;
  LastHintY = at.Y;
}

void TInteractiveCustomControl::mousePressEvent(QMouseEvent* e) {
  MouseDown(e->button(), e->position().toPoint().x(), e->position().toPoint().y(), false);
  // Areas freed during the handler are deleted only after it returns, when none of their code is
  // on the stack.
  FlushFreedAreas();
}

void TInteractiveCustomControl::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click reaches no area; the double click does.
  MouseDown(e->button(), e->position().toPoint().x(), e->position().toPoint().y(), true);
  // Only a left double click reaches the areas.
  if (e->button() == Qt::LeftButton) DblClickAt();
  FlushFreedAreas();
}

void TInteractiveCustomControl::mouseMoveEvent(QMouseEvent* e) {
  MouseMoveAt(e->position().toPoint().x(), e->position().toPoint().y());
  FlushFreedAreas();
}

void TInteractiveCustomControl::mouseReleaseEvent(QMouseEvent* e) {
  MouseUp(e->button(), e->position().toPoint().x(), e->position().toPoint().y());
  FlushFreedAreas();
}

void TInteractiveCustomControl::wheelEvent(QWheelEvent* e) {
  // Only the vertical wheel delta is passed on. An unhandled wheel is ignored, which lets Qt pass
  // it to the parent.
  if (DoMouseWheel(e->angleDelta().y()))
    e->accept();
  else
    e->ignore();
}

void TInteractiveCustomControl::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  ControlMouseEnter();
}

void TInteractiveCustomControl::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  ControlMouseLeave();
  // Resetting FLastMouse makes CursorPos fall back to the system cursor.
  FLastMouse = {-1, -1};
}

void TInteractiveCustomControl::focusOutEvent(QFocusEvent* e) {
  KillFocus();
  FlushFreedAreas();
  QWidget::focusOutEvent(e);
}

void TInteractiveCustomControl::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // A change of font or enabled state calls for a rebuild, since both affect how the content is
  // painted.
  if (e->type() == QEvent::FontChange || e->type() == QEvent::EnabledChange) InvalidateContent();
}

// ------------------------------------------------------------------ drag and drop

void TInteractiveCustomControl::SetOnDragOver(TDragOverEvent e) {
  FOnDragOver = std::move(e);
  // Drops are accepted only while a drag-over handler is set.
  setAcceptDrops(static_cast<bool>(FOnDragOver));
}

void TInteractiveCustomControl::BeginDrag() {
  // Nothing happens while this control has a drag pending or any control drag is current.
  if (FDrag || TControlDrag::Current() != nullptr) return;
  FDrag = std::make_unique<TControlDrag>(this);
  DoStartDrag();
  // Qt's drag runs its own event loop: it starts once no handler of the
  // control is on the stack.
  QMetaObject::invokeMethod(this, [this] { RunDrag(); }, Qt::QueuedConnection);
}

void TInteractiveCustomControl::RunDrag() {
  // The guard stops the queued call from running a drag that MouseUp cancelled, or from running it
  // twice.
  if (!FDrag || FDragRunning) return;
  const TPoint p = CursorPos();
  // Exec runs a nested event loop that may delete the control; the QPointer shows this afterwards.
  const QPointer<TInteractiveCustomControl> self(this);
  FDragRunning = true;
  FDrag->Exec(mapToGlobal(QPoint(p.X, p.Y)), DragCursor);
  if (!self) return;
  FDragRunning = false;
  // Moving FDrag out destroys the drag when this method returns. Without a target, the drop point
  // is reported as (0,0).
  const std::unique_ptr<TControlDrag> drag = std::move(FDrag);
  DownTime = NoPress;
  QWidget* target = drag->Target;
  const QPoint at = target != nullptr ? drag->DropPoint : QPoint();
  DoEndDrag(target, at.x(), at.y());
}

void TInteractiveCustomControl::DoStartDrag() {
  if (OnStartDrag) OnStartDrag(this);
}

void TInteractiveCustomControl::DragOver(QObject* source, int32_t x, int32_t y, TDragState state, bool& accept) {
  // With a handler set, acceptance defaults to true and the handler may clear it; without one, the
  // drag is declined.
  accept = false;
  if (FOnDragOver) {
    accept = true;
    FOnDragOver(this, source, x, y, state, accept);
  }
}

void TInteractiveCustomControl::DragDrop(QObject* source, int32_t x, int32_t y) {
  if (OnDragDrop) OnDragDrop(this, source, x, y);
}

void TInteractiveCustomControl::DoEndDrag(QObject* target, int32_t x, int32_t y) {
  if (OnEndDrag) OnEndDrag(this, target, x, y);
}

bool TInteractiveCustomControl::DragEvent(QDropEvent* e, TDragState state) {
  // Only drags that carry a TControlDrag in their MIME data are handled.
  TControlDrag* drag = TControlDrag::Of(e->mimeData());
  if (drag == nullptr) return false;
  FDragInside = true;
  // The point is kept for dragLeaveEvent, whose event has no position.
  FDragOverPoint = e->position().toPoint();
  bool accept = false;
  DragOver(drag->Source, FDragOverPoint.x(), FDragOverPoint.y(), state, accept);
  return accept;
}

void TInteractiveCustomControl::dragEnterEvent(QDragEnterEvent* e) {
  if (TControlDrag::Of(e->mimeData()) == nullptr) {
    e->ignore();
    return;
  }
  const bool accept = DragEvent(e, dsDragEnter);
  // Taken either way, so that the moves keep coming while the control declines.
  e->setDropAction(accept ? Qt::MoveAction : Qt::IgnoreAction);
  e->accept();
}

void TInteractiveCustomControl::dragMoveEvent(QDragMoveEvent* e) {
  if (DragEvent(e, dsDragMove)) {
    e->setDropAction(Qt::MoveAction);
    e->accept();
  } else {
    e->ignore();
  }
}

void TInteractiveCustomControl::dragLeaveEvent(QDragLeaveEvent* e) {
  e->accept();
  // FDragInside prevents a leave being reported after a drop or without an enter.
  if (!FDragInside) return;
  FDragInside = false;
  TControlDrag* drag = TControlDrag::Current();
  if (drag == nullptr) return;
  bool accept = false;
  DragOver(drag->Source, FDragOverPoint.x(), FDragOverPoint.y(), dsDragLeave, accept);
}

void TInteractiveCustomControl::dropEvent(QDropEvent* e) {
  TControlDrag* drag = TControlDrag::Of(e->mimeData());
  FDragInside = false;
  if (drag == nullptr) {
    e->ignore();
    return;
  }
  const QPoint p = e->position().toPoint();
  // The target and point are stored on the drag object, where RunDrag on the source reads them
  // once Exec returns.
  drag->Target = this;
  drag->DropPoint = p;
  e->setDropAction(Qt::MoveAction);
  e->accept();
  DragDrop(drag->Source, p.x(), p.y());
}

bool TInteractiveCustomControl::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* he = static_cast<QHelpEvent*>(e);
    String text;
    TPoint at;
    HintFor({he->pos().x(), he->pos().y()}, text, at);
    if (text.empty()) {
      QToolTip::hideText();
    } else {
      // The tooltip appears 32 pixels right of and below the anchor and may stay up for 60
      // seconds; it hides when the mouse leaves the 1x1 rectangle at the event point.
      const QPoint global = mapToGlobal(QPoint(at.X, at.Y)) + QPoint(32, 32);
      QToolTip::showText(global, ToQString(text), this, QRect(he->pos(), QSize(1, 1)), 1000 * 60);
    }
    // The event is consumed so that QWidget does not show its own tooltip.
    return true;
  }
  if (e->type() == TMessageEvent::EventType()) {
    auto* m = static_cast<TMessageEvent*>(e);
    // This message carries an area pointer in WParam; the area is taken off the list and deleted
    // at once.
    if (m->Msg == WM_USER + 1) {
      auto* area = reinterpret_cast<TICCArea*>(m->WParam);
      RemoveArea(area);
      delete area;
      return true;
    }
  }
  return QWidget::event(e);
}

}  // namespace olvarn
