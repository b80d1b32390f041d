// The owner-drawn control that the list, tree and grid controls derive from.
// A derived control paints its content into a 32-bit back buffer and, while
// painting, registers interactive areas: rectangles that receive the mouse,
// show hints and cursors, paint themselves over the content and may capture
// the mouse (buttons, resize grips, scroll bars). Hover and press feedback
// repaint only the areas over a copy of the cached content; the content is
// rebuilt only after InvalidateContent.
//
// Qt mapping: enter/leave events are the mouse-enter/leave messages, focus
// out cancels timers and captures, a double-click event is the ignored second
// press followed by DblClick, capture is grabMouse, and times come from the
// core clock (GetTickCount64), which tests replace with a manual one. A
// control drags itself on Qt's drag and drop (control_drag.h).
#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "core/object.h"
#include "core/types.h"
#include "ui/bitmap_scanline.h"
#include "ui/controls/bitmap_renderer.h"
#include "ui/controls/control_drag.h"
#include "ui/graphics.h"

class QMenu;

namespace olvarn {

class THierarchicalWriter;
class TInteractiveCustomControl;
class TICCScrollBar;
class TThemedPictureCache;

// ------------------------------------------------------------------ areas

class TICCArea {
 public:
  explicit TICCArea(TInteractiveCustomControl* control);
  virtual ~TICCArea();
  TICCArea(const TICCArea&) = delete;
  TICCArea& operator=(const TICCArea&) = delete;

  TInteractiveCustomControl* Control;
  bool Persistent = false;
  bool Hot = false;
  bool Captured = false;
  bool StopsPropagation = false;
  TCursor Cursor = 0;
  int32_t Kind = 0;
  void* Data = nullptr;
  String Hint;
  String Text;
  std::function<void(TICCArea* sender, String& hint)> OnGetHint;

  virtual bool Contains(int32_t x, int32_t y) const = 0;
  virtual void Paint(TCanvas& canvas, TBMPWRRenderer* renderer);

  virtual void DescribeTo(THierarchicalWriter& writer);
  virtual void CancelCapture();
  virtual void MouseEnter();
  virtual void MouseLeave();
  virtual void MouseMove(int32_t x, int32_t y);
  virtual void LeftDown(int32_t x, int32_t y);
  virtual void MiddleDown(int32_t x, int32_t y);
  virtual void MiddleUp(int32_t x, int32_t y);
  virtual void LeftUp(int32_t x, int32_t y);
  virtual void RightDown(int32_t x, int32_t y, bool& allowPopup);
  virtual void DblClick(bool& handled);

  // Takes the mouse: the area leaves the areas list for the time of the
  // capture. EndCapture gives it back (Persistent) or frees it once the
  // current event is over.
  void BeginCapture();
  void EndCapture();
  void GetHint(String& text);
  void SetHint(const String& text);
  bool IsMouseOver() const;
};

class TICCSquareArea : public TICCArea {
 public:
  TICCSquareArea(TInteractiveCustomControl* control, const TRect& r);

  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  TNotifyEvent OnDragStart;
  TPoint DownPoint;

  bool Contains(int32_t x, int32_t y) const override {
    return x >= Left && x <= Right && y >= Top && y <= Bottom;
  }
  void DescribeTo(THierarchicalWriter& writer) override;
  void LeftDown(int32_t x, int32_t y) override;
  void MiddleDown(int32_t x, int32_t y) override;
  void MouseMove(int32_t x, int32_t y) override;

  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  TRect BoundsRect() const { return {Left, Top, Right, Bottom}; }
  void SetBounds(const TRect& r) { Left = r.Left; Top = r.Top; Right = r.Right; Bottom = r.Bottom; }
  TPoint ScreenTopLeft() const;
  void PaintAt(TCanvas& canvas, TBMPWRRenderer* renderer, const TRect& r);
  // Sizes the bitmap to the area (pf32bit) and paints the area into it.
  void PaintTo(TBitmap& bitmap);
};

// ------------------------------------------------------------------ concrete areas

class TICCResize : public TICCSquareArea {
 public:
  using TICCSquareArea::TICCSquareArea;
  int32_t StartX = 0, StartY = 0, CurX = 0, CurY = 0, NewX = 0, NewY = 0;
  TNotifyEvent OnResizing, OnResizeStart, OnResizeCancel, OnResizeEnd;
  bool Accept = false;
  bool Moved = false;

  void LeftDown(int32_t x, int32_t y) override;
  void MouseMove(int32_t x, int32_t y) override;
  void LeftUp(int32_t x, int32_t y) override;
  void CancelCapture() override;
};

class TICCFlatButton : public TICCSquareArea {
 public:
  using TICCSquareArea::TICCSquareArea;
  bool Down = false;
  bool Clickable = false;
  bool DownByMouse = false;

  void MouseEnter() override;
  void MouseLeave() override;
  void LeftDown(int32_t x, int32_t y) override;
  void LeftUp(int32_t x, int32_t y) override;
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
  // Pressed by the program: DownPoint takes the screen cursor position.
  void Press();
};

class TICC3DButton : public TICCFlatButton {
 public:
  using TICCFlatButton::TICCFlatButton;
  bool LightTop = false;
  bool Flat = false;
  bool Highlighted = false;
  virtual void GetColors(TColor& face, TColor& light);
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
};

class TICCText3DButton : public TICC3DButton {
 public:
  using TICC3DButton::TICC3DButton;
  const TFont* Font = nullptr;  // not owned; nullptr: the control's font
  String Caption;
  bool MultiLang = false;
  uint8_t MultiLangType = 0;
  virtual void GetGlyphSize(TPoint& size);
  // 0 left, 1 right, 2 centre.
  virtual uint8_t GlyphAlignment();
  virtual void PaintGlyph(TCanvas& canvas, const TRect& r);
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
};

class TICCText3DSortButton : public TICCText3DButton {
 public:
  using TICCText3DButton::TICCText3DButton;
  bool ShowSortArrow = false;
  // Arrow direction: 0 left, 1 up (ascending), 2 right, 3 down (descending).
  uint8_t SortArrowDirection = 1;
  void GetGlyphSize(TPoint& size) override;
  uint8_t GlyphAlignment() override { return 1; }
  void PaintGlyph(TCanvas& canvas, const TRect& r) override;
};

class TICCPlusMinusButton : public TICCFlatButton {
 public:
  TICCPlusMinusButton(TInteractiveCustomControl* control, const TRect& r) : TICCFlatButton(control, r) {}
  bool ShowPlus = false;
  TColor Color = clWindow;
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
};

// Scroll-bar parts.
enum TScrollBarPart : uint8_t { sbpNone = 0, sbpFirstArrow, sbpLastArrow, sbpTrackBefore, sbpThumb, sbpTrackAfter };

struct TScrollBarGeometry {
  int32_t Thickness = 0, ThumbStart = 0, Length = 0, ThumbEnd = 0;
  friend bool operator==(const TScrollBarGeometry&, const TScrollBarGeometry&) = default;
};

class TICCScrollBar : public TICCSquareArea {
 public:
  TICCScrollBar(TInteractiveCustomControl* control, const TRect& r, bool vertical);
  ~TICCScrollBar() override;

  uint8_t PressedPart = sbpNone, HotPart = sbpNone;
  TNotifyEvent OnChange;
  int32_t DownX = 0, DownY = 0;
  int32_t Min = 0, Max = 100, Position = 0, PageSize = 10, PositionAtDown = 0, SmallChange = 1;
  bool Vertical;

  void ScrollForward(int32_t n);
  void ScrollBack(int32_t n);
  void ScrollToMin();
  void ScrollToMax();
  TScrollBarGeometry Geometry() const;
  uint8_t PartAt(int32_t x, int32_t y) const;
  // The position a point of the bar stands for (the scroll menu's "here").
  int32_t PositionAt(int32_t x, int32_t y) const;

  void LeftDown(int32_t x, int32_t y) override;
  void MouseMove(int32_t x, int32_t y) override;
  void LeftUp(int32_t x, int32_t y) override;
  void MouseLeave() override;
  void RightDown(int32_t x, int32_t y, bool& allowPopup) override;
  void DblClick(bool& handled) override;
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;

 private:
  void SetPosition(int32_t p);
  void StepPressedPart();
  // The bar's last themed pictures.
  std::unique_ptr<TThemedPictureCache> FThemedPictures;
};

// Width of a vertical and height of a horizontal scroll bar.
constexpr int32_t ScrollBarSize = 17;
void PlaceVert(TICCScrollBar& bar, const TRect& r);
void PlaceHorz(TICCScrollBar& bar, const TRect& r);
void PlaceBars(const TRect& r, TICCScrollBar* horz, TICCScrollBar* vert);

// ------------------------------------------------------------------ the control

class TInteractiveCustomControl : public QWidget {
  Q_OBJECT

 public:
  explicit TInteractiveCustomControl(QWidget* parent = nullptr);
  ~TInteractiveCustomControl() override;

  bool FocusOnClick = true;
  bool MouseInside = false;
  // Milliseconds of the core clock at the last left press; NoPress when none is pending.
  static constexpr int64_t NoPress = INT64_MAX / 2;
  int64_t DownTime = NoPress;
  int32_t DownX = 0, DownY = 0;
  String CurrentHint;
  String LastHint;
  int32_t LastHintX = 0, LastHintY = 0;
  TFont Font;
  // The control's own context menu (not owned), or nullptr.
  QMenu* PopupMenu = nullptr;
  // The control's hint, shown where no area has one.
  String ControlHint;
  TNotifyEvent OnDblClick;

  // Nil slots stand for removed areas until the list is packed.
  const std::vector<TICCArea*>& Areas() const { return FAreas; }
  TICCArea* CapturedArea() const { return FCapturedArea; }
  bool NeedsRebuild() const { return FNeedsRebuild; }
  TBitmap& BackBuffer() { return FBackBuffer; }

  void InvalidateContent();
  TICCSquareArea* AddArea(const TRect& r);
  TICCArea* AddArea(TICCArea* area);
  TICCResize* AddResizeArea(const TRect& r, TCursor cursor, TNotifyEvent onResizing);
  TICCText3DSortButton* AddSortButton(const TRect& r, const String& caption, bool clickable, bool down);
  TICCPlusMinusButton* AddPlusMinusButton(const TRect& r, bool down, bool clickable);
  TICCScrollBar* AddVertScrollBar(const TRect& r);
  TICCScrollBar* AddHorzScrollBar(const TRect& r);
  void RemoveArea(TICCArea* area);
  void BringToFront(TICCScrollBar* bar);
  TICCArea* AreaAt(int32_t x, int32_t y) const;
  TICCArea* AreaUnderCursor() const;
  TPoint CursorPos() const;
  bool ScreenPointInClient(const TPoint& p) const;
  static void ClientScreenRect(const QWidget* control, TRect& r);
  void SetTimer(int32_t interval, std::function<void()> proc);
  void StopTimer();
  bool TimerActive() const { return static_cast<bool>(FOnTimer); }
  void AttachSurface(TBitmap* bitmap);
  void CancelCapture();
  void FreeTransientAreas();
  void SetCurrentHint(const String& text) { CurrentHint = text; }
  // A frameless, stay-on-top window without owner, alpha-blended at 200,
  // showing the area as painted, darkened (brightness × 0.9); onTick runs
  // every 10 ms while it lives. The caller shows, moves and frees it.
  QWidget* CreateDragImageForm(TICCSquareArea* area, std::function<void()> onTick);
  // Frees the area once the current event is handled.
  void FreeAreaLater(TICCArea* area);

  // The attached surface (nullptr when none).
  TBitmap* Surface() const { return FSurface; }
  TCanvas* SurfaceCanvas() const { return FSurface ? &FSurface->Canvas() : nullptr; }
  TBMPPW32Bits* SurfaceBits() const { return FBits.get(); }
  TBMPWRRenderer* Renderer() const { return FRenderer.get(); }

  // Drawing helpers on the attached surface.
  void DrawGradientV(TCanvas& canvas, const TRect& r, TColor topColor, TColor bottomColor);
  void FillRectPixels(const TRect& r, TColor color);
  void GradientSpansV(const TRect& r, TColor topColor, uint8_t alpha, TColor bottomColor);
  void SetPixelColor(int32_t x, int32_t y, TColor color);
  void DottedFrame(const TRect& r);
  void HLine(int32_t x1, int32_t y, TColor color, int32_t x2);
  void DottedHLine(int32_t x1, int32_t y, uint32_t mask, TColor color, int32_t x2);
  void DottedVLine(int32_t x, int32_t y1, uint32_t mask, TColor color, int32_t y2);
  void DrawTextAligned(const TRect& r, StringView text, int alignment);
  void Draw3DFace(TCanvas& canvas, const TRect& r, bool raised, bool down);
  static void GradientFillV(TCanvas& canvas, const TRect& r, TColor color1, TColor color2);
  static void GradientFillH(TCanvas& canvas, const TRect& r, TColor color1, TColor color2);

  // What the screen shows: the cached content with the areas on top (a
  // paint without a pending rebuild only composes).
  QImage PaintToImage();
  // The hint for the cursor at p (client coordinates): its text and the
  // point it shows at; updates LastHint.
  void HintFor(const TPoint& p, String& text, TPoint& at);

  // The message handlers, callable directly.
  void MouseDown(Qt::MouseButton button, int32_t x, int32_t y, bool doubleClick);
  void MouseMoveAt(int32_t x, int32_t y);
  void MouseUp(Qt::MouseButton button, int32_t x, int32_t y);
  void DblClickAt();
  void ControlMouseEnter();
  void ControlMouseLeave();
  void KillFocus();

  // Derived-control hooks.
  virtual void DoControlMouseEnter() {}
  virtual void DoControlMouseLeave() {}
  virtual void DoDblClickArea(bool& allowDblClick);
  virtual void PaintContent(TCanvas& canvas, TBMPWRRenderer* renderer) { (void)canvas; (void)renderer; }
  virtual void DoAreaMouseDown(TICCArea* area) { (void)area; }
  virtual void DoAreaClick(TICCArea* area) { (void)area; }
  virtual void DoAreaLongClick(TICCArea* area) { (void)area; }
  virtual void DoBackgroundMouseDown() {}
  virtual void DoAreaContextPopup(TICCArea* area, bool& allowPopup) { (void)area; (void)allowPopup; }
  virtual void DoBackgroundContextPopup(bool& allowPopup) { (void)allowPopup; }
  virtual void DoAreaDblClick(TICCArea* area) { (void)area; }
  // Wheel: true when handled.
  virtual bool DoMouseWheel(int32_t delta) { (void)delta; return false; }

  // ---- dragging the control (control_drag.h)
  TCursor DragCursor = crDrag;
  TStartDragEvent OnStartDrag;
  TDragDropEvent OnDragDrop;
  TEndDragEvent OnEndDrag;
  const TDragOverEvent& OnDragOver() const { return FOnDragOver; }
  // The control takes part as a target while it has the handler.
  void SetOnDragOver(TDragOverEvent e);
  // Starts a drag of the control: DoStartDrag at once, the drag itself as
  // soon as the current event is handled (a release before that ends it
  // without a drop). Nothing while a drag of this process is under way.
  void BeginDrag();
  // From BeginDrag to DoEndDrag.
  bool Dragging() const { return FDrag != nullptr; }
  virtual void DoStartDrag();
  // accept starts False; with OnDragOver it is True and the handler decides.
  virtual void DragOver(QObject* source, int32_t x, int32_t y, TDragState state, bool& accept);
  virtual void DragDrop(QObject* source, int32_t x, int32_t y);
  virtual void DoEndDrag(QObject* target, int32_t x, int32_t y);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void changeEvent(QEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  friend class TICCArea;
  void PackAreas();
  void Rebuild();
  void FlushFreedAreas();
  void GrabFor(TICCArea* area);
  void ReleaseGrab();
  void RunDrag();
  // The drag's answer for the data of a drag event over this control.
  bool DragEvent(QDropEvent* e, TDragState state);

  std::vector<TICCArea*> FAreas;
  TICCArea* FCapturedArea = nullptr;
  std::vector<TICCArea*> FFreed;
  TBitmap FBackBuffer{pf32bit};
  bool FNeedsRebuild = true;
  std::unique_ptr<TBitmap> FCaptureBuffer;
  // Kept between paints: the content with the areas over it, and what is shown.
  std::unique_ptr<TBitmap> FComposeBuffer;
  QImage FScreenImage;
  TBitmap* FSurface = nullptr;
  std::unique_ptr<TBMPPW32Bits> FBits;
  std::unique_ptr<TBMPWRRenderer> FRenderer;
  QTimer FTimer;
  std::function<void()> FOnTimer;
  TPoint FLastMouse{-1, -1};
  bool FGrabbing = false;
  TDragOverEvent FOnDragOver;
  // The drag this control started, from BeginDrag to its end.
  std::unique_ptr<TControlDrag> FDrag;
  bool FDragRunning = false;
  // As a target: a drag of this process is over the control, last at this point.
  bool FDragInside = false;
  QPoint FDragOverPoint;
};

// Helpers of the unit.
TPixelARGB ColorToARGB(TColor color);
void IntersectRectLoose(const TRect& a, const TRect& b, TRect& r);
bool IsLeftButtonDown();
// A colour made lighter (amount > 0) or darker (amount < 0) by that fraction.
TColor ChangeLightness(TColor color, double amount);
// A filled arrow of the pen colour inside r: 0 left, 1 up, 2 right, 3 down.
void DrawArrowGlyph(TCanvas& canvas, const TRect& r, uint8_t direction);

}  // namespace olvarn
