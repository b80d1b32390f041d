// The window layer's drawing vocabulary on top of Qt 6: colours in the
// toolkit's 0x00BBGGRR form (negative values name system colours, resolved
// through the application palette), bitmaps with an explicit pixel format,
// and a canvas with pen, brush and font over QPainter on a QImage. Owner-drawn
// controls paint into a QImage back buffer through TCanvas and copy it to the
// screen in their paint event.
//
// Also here: scaling by pixels per inch (96 is the design size), cursors, and
// user messages posted to a window as queued Qt events.
#pragma once

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QRect>
#include <cstdint>
#include <memory>

#include "core/color.h"
#include "core/types.h"

class QPainter;
class QWidget;

namespace olvarn {

// ------------------------------------------------------------------ colours

// The current 0x00BBGGRR value of a system colour index: the application
// palette's colour for it while a Qt application exists, otherwise the
// classic default of that index.
TColor GetSysColor(uint8_t index);
// A system colour resolved; any other value unchanged (clNone and clDefault too).
TColor ColorToRGB(TColor color);
// Resolved and converted to Qt (clNone gives a transparent colour).
QColor ToQColor(TColor color);
TColor FromQColor(const QColor& c);

// ------------------------------------------------------------------ scaling

constexpr int32_t DesignPixelsPerInch = 96;
// v × ppi / 96 with integer division, as every layout of the library scales.
constexpr int32_t ScaleByPPI(int32_t v, int32_t ppi) { return v * ppi / DesignPixelsPerInch; }
// The logical pixels per inch of the primary screen (96 without a screen).
int32_t ScreenPixelsPerInch();
// The pixels per inch of the screen the widget is on.
int32_t WidgetPixelsPerInch(const QWidget* w);

// ------------------------------------------------------------------ rectangles

struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  QRect ToQRect() const { return QRect(Left, Top, Width(), Height()); }
  static TRect FromQRect(const QRect& r) { return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
  friend bool operator==(const TRect&, const TRect&) = default;
};
inline TRect Rect(int32_t l, int32_t t, int32_t r, int32_t b) { return {l, t, r, b}; }
inline TRect Bounds(int32_t l, int32_t t, int32_t w, int32_t h) { return {l, t, l + w, t + h}; }
inline void InflateRect(TRect& r, int32_t dx, int32_t dy) {
  r.Left -= dx; r.Top -= dy; r.Right += dx; r.Bottom += dy;
}
inline void OffsetRect(TRect& r, int32_t dx, int32_t dy) {
  r.Left += dx; r.Top += dy; r.Right += dx; r.Bottom += dy;
}

struct TPoint {
  int32_t X = 0, Y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};
struct TSize {
  int32_t cx = 0, cy = 0;
  friend bool operator==(const TSize&, const TSize&) = default;
};

// ------------------------------------------------------------------ bitmaps

// pf24bit rows are blue, green, red bytes; pf32bit rows are blue, green, red,
// alpha bytes (QImage::Format_BGR888 and Format_ARGB32, not premultiplied).
// pfDevice is the screen's format: 32 bits per pixel, alpha not used.
enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

QImage::Format QImageFormatOf(TPixelFormat pf);
TPixelFormat PixelFormatOfQImage(QImage::Format f);

class TCanvas;

class TBitmap {
 public:
  explicit TBitmap(TPixelFormat pf = pfDevice);
  TBitmap(const TBitmap& other);
  TBitmap& operator=(const TBitmap& other);
  ~TBitmap();

  int32_t Width() const { return FImage.width(); }
  int32_t Height() const { return FImage.height(); }
  bool Empty() const { return FImage.isNull() || Width() == 0 || Height() == 0; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Converts the pixels; converting to pf32bit from a format without alpha
  // gives opaque pixels.
  void SetPixelFormat(TPixelFormat pf);
  // Keeps the pixels of the common area; new pixels are black (alpha 0 in pf32bit).
  void SetSize(int32_t w, int32_t h);
  void Assign(const TBitmap& other);
  void Clear() { SetSize(0, 0); }

  bool Transparent() const { return FTransparent; }
  void SetTransparent(bool v) { FTransparent = v; }
  // The colour skipped when drawing a transparent bitmap: by default the
  // colour of the bottom-left pixel.
  TColor TransparentColor() const;
  void SetTransparentColor(TColor c) { FTransparentColor = c; }

  // Address of the first byte of row y (rows are top-down here; callers
  // compute the distance between rows from rows 0 and 1).
  uint8_t* ScanLine(int32_t y);
  const uint8_t* ScanLine(int32_t y) const;

  QImage& Image() { return FImage; }
  const QImage& Image() const { return FImage; }
  // Takes the picture; its format gives the pixel format.
  void SetImage(const QImage& img);
  TCanvas& Canvas();

 private:
  QImage FImage;
  TPixelFormat FPixelFormat;
  bool FTransparent = false;
  TColor FTransparentColor = clDefault;
  std::unique_ptr<TCanvas> FCanvas;
};

// ------------------------------------------------------------------ canvas

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
enum TBrushStyle { bsSolid, bsClear };
// Horizontal alignment of a text or a cell.
enum TAlignment : uint8_t { taLeftJustify, taRightJustify, taCenter };
enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = uint8_t;

struct TPen {
  TColor Color = clBlack;
  int32_t Width = 1;
  TPenStyle Style = psSolid;
};
struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};

// Name and size in points; the pixel height follows the pixels per inch of
// the font (96 by default). Default face: the system's sans-serif, with
// DejaVu Sans installed on Linux.
class TFont {
 public:
  String Name = u"DejaVu Sans";
  int32_t Size = 9;
  TFontStyles Style = 0;
  TColor Color = clWindowText;
  int32_t PixelsPerInch = DesignPixelsPerInch;

  int32_t Height() const;  // pixels, as the toolkit's negative font height
  QFont ToQFont() const;
  // Same name, size, style and colour.
  bool SameAs(const TFont& o) const {
    return Name == o.Name && Size == o.Size && Style == o.Style && Color == o.Color;
  }
};

// DrawText formats.
constexpr uint32_t DT_TOP = 0x0;
constexpr uint32_t DT_LEFT = 0x0;
constexpr uint32_t DT_CENTER = 0x1;
constexpr uint32_t DT_RIGHT = 0x2;
constexpr uint32_t DT_VCENTER = 0x4;
constexpr uint32_t DT_BOTTOM = 0x8;
constexpr uint32_t DT_WORDBREAK = 0x10;
constexpr uint32_t DT_SINGLELINE = 0x20;
constexpr uint32_t DT_EXPANDTABS = 0x40;
constexpr uint32_t DT_NOCLIP = 0x100;
constexpr uint32_t DT_CALCRECT = 0x400;
constexpr uint32_t DT_NOPREFIX = 0x800;
constexpr uint32_t DT_END_ELLIPSIS = 0x8000;
constexpr uint32_t DT_WORD_ELLIPSIS = 0x40000;

// DrawEdge edges and borders.
constexpr uint32_t BDR_RAISEDOUTER = 0x1;
constexpr uint32_t BDR_SUNKENOUTER = 0x2;
constexpr uint32_t BDR_RAISEDINNER = 0x4;
constexpr uint32_t BDR_SUNKENINNER = 0x8;
constexpr uint32_t EDGE_RAISED = BDR_RAISEDOUTER | BDR_RAISEDINNER;
constexpr uint32_t EDGE_SUNKEN = BDR_SUNKENOUTER | BDR_SUNKENINNER;
constexpr uint32_t EDGE_ETCHED = BDR_SUNKENOUTER | BDR_RAISEDINNER;
constexpr uint32_t EDGE_BUMP = BDR_RAISEDOUTER | BDR_SUNKENINNER;
constexpr uint32_t BF_LEFT = 0x1;
constexpr uint32_t BF_TOP = 0x2;
constexpr uint32_t BF_RIGHT = 0x4;
constexpr uint32_t BF_BOTTOM = 0x8;
constexpr uint32_t BF_RECT = 0xF;
constexpr uint32_t BF_FLAT = 0x4000;
constexpr uint32_t BF_MONO = 0x8000;

// Drawing on a QImage. Every operation opens its own QPainter, so the
// pixels may be read or written directly between two calls.
class TCanvas {
 public:
  explicit TCanvas(QImage* target) : FTarget(target) {}

  TPen Pen;
  TBrush Brush;
  TFont Font;
  // Anti-aliased fills and lines (off: pixel-exact like the classic toolkit).
  bool AntiAliasing = false;

  QImage* Target() const { return FTarget; }
  void FillRect(const TRect& r);                 // with the brush, no outline
  void FrameRect(const TRect& r);                // one-pixel frame in the brush colour
  void Rectangle(const TRect& r);                // pen outline, brush inside
  void Ellipse(const TRect& r);
  void Pie(const TRect& bounds, int32_t startDeg16, int32_t spanDeg16);
  void MoveTo(int32_t x, int32_t y) { FPenPos = {x, y}; }
  void LineTo(int32_t x, int32_t y);  // the end pixel is not drawn
  TColor Pixel(int32_t x, int32_t y) const;
  void SetPixel(int32_t x, int32_t y, TColor c);

  // Text at (x, y), top-left of the text cell; the background is filled with
  // the brush unless the brush is clear.
  void TextOut(int32_t x, int32_t y, StringView text);
  void TextRect(const TRect& r, int32_t x, int32_t y, StringView text);
  TSize TextExtent(StringView text) const;
  int32_t TextWidth(StringView text) const { return TextExtent(text).cx; }
  int32_t TextHeight(StringView text) const { return TextExtent(text).cy; }
  // The toolkit's DrawText: with DT_CALCRECT the rectangle's right and bottom
  // are set to the measured text and nothing is drawn; returns the height.
  // Without DT_NOPREFIX "&x" underlines x and "&&" is a literal "&".
  int32_t DrawText(StringView text, TRect& r, uint32_t format);
  void DrawEdge(TRect r, uint32_t edge, uint32_t flags);
  void DrawFocusRect(const TRect& r);
  // Copies the picture at (x, y); a transparent bitmap skips its transparent
  // colour, a pf32bit bitmap is drawn with its alpha.
  void Draw(int32_t x, int32_t y, const TBitmap& bmp);
  void StretchDraw(const TRect& r, const TBitmap& bmp);
  void CopyRect(const TRect& dest, const QImage& src, const TRect& source);
  // Gives a painter of the target the pen, brush, font and anti-aliasing of
  // this canvas (for drawing the canvas has no call of its own for).
  void SetupPainter(QPainter& p) const { Setup(p); }

 private:
  void Setup(QPainter& p) const;
  QImage* FTarget;
  TPoint FPenPos;
};

// ------------------------------------------------------------------ cursors

using TCursor = int16_t;
constexpr TCursor crDefault = 0;
constexpr TCursor crNone = -1;
constexpr TCursor crArrow = -2;
constexpr TCursor crCross = -3;
constexpr TCursor crIBeam = -4;
constexpr TCursor crSizeNESW = -6;
constexpr TCursor crSizeNS = -7;
constexpr TCursor crSizeNWSE = -8;
constexpr TCursor crSizeWE = -9;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crDrag = -12;
constexpr TCursor crNoDrop = -13;
constexpr TCursor crNo = -18;
constexpr TCursor crAppStart = -19;
constexpr TCursor crHandPoint = -21;
constexpr TCursor crSizeAll = -22;

Qt::CursorShape CursorShapeOf(TCursor c);
void SetWidgetCursor(QWidget* w, TCursor c);
// The screen's cursor: anything but crDefault overrides every window's
// cursor until crDefault is set again.
void SetScreenCursor(TCursor c);
TCursor ScreenCursor();

// ------------------------------------------------------------------ messages

constexpr uint32_t WM_USER = 0x0400;

// A user message posted to a window: delivered later, on the thread of the
// receiver, by the event loop, in posting order.
class TMessageEvent : public QEvent {
 public:
  TMessageEvent(uint32_t msg, intptr_t wParam, intptr_t lParam)
      : QEvent(EventType()), Msg(msg), WParam(wParam), LParam(lParam) {}
  static QEvent::Type EventType();
  uint32_t Msg;
  intptr_t WParam;
  intptr_t LParam;
};
// Queues the message for the receiver (which takes it in its event()).
void PostMessage(QObject* receiver, uint32_t msg, intptr_t wParam = 0, intptr_t lParam = 0);
// Delivers it at once, before returning.
bool SendMessage(QObject* receiver, uint32_t msg, intptr_t wParam = 0, intptr_t lParam = 0);

// Qt's text <-> ours.
QString ToQString(StringView s);
String FromQString(const QString& s);

}  // namespace olvarn
