// An abstract drawing surface and its implementation on a TCanvas.
//
// TVirtualCanvas holds the drawing operations as virtual members (most of
// them raise EAbstractError in the base) and a set of non-virtual calls that
// move their coordinates by Origin when UseOrigin is set, widen Bounds by what
// they touch, and then call the virtual operation. TDrawCanvas draws on a
// TCanvas (over a QImage) that it does not own.
//
// Colours: pen, brush and pixel colours are 32-bit ARGB pixel values
// (ui/color.h); the font colour and the gradient colours are TColor values.
// Float coordinates are rounded to the nearest integer, halves to even.
//
// Graphics are bitmaps: a pf32bit bitmap is a picture with its own straight
// alpha (what a truecolour PNG with alpha decodes to); any other pixel format
// is an opaque picture.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ui/bitmap_scanline.h"
#include "ui/color.h"
#include "ui/graphics.h"

namespace olvarn {

enum TPenMode {
  pmBlack, pmWhite, pmNop, pmNot, pmCopy, pmNotCopy, pmMergePenNot, pmMaskPenNot,
  pmMergeNotPen, pmMaskNotPen, pmMerge, pmNotMerge, pmMask, pmNotMask, pmXor, pmNotXor
};

// Gradient curves: 0 linear, 1 eased (slow at both ends), 2 square-root.
// The ratio of line d out of lines 0..N, with step = 1 / N.
double GradientRatio(uint8_t kind, int32_t d, double step);

// Nearest integer, halves to even.
int32_t RoundHalfEven(float v);

// TColor (0x00BBGGRR) from an ARGB pixel value: red and blue swapped, alpha dropped.
TColor PixelToColor(TPixelARGB argb);

class TVirtualCanvas {
 public:
  TVirtualCanvas();
  // Never raises: link groups still open are logged (Close reports them).
  virtual ~TVirtualCanvas();
  TVirtualCanvas(const TVirtualCanvas&) = delete;
  TVirtualCanvas& operator=(const TVirtualCanvas&) = delete;

  // Raises "Unbalanced BeginLinkGroup(s)" when link groups are still open;
  // the owner calls it when drawing is done.
  void Close();

  // ---- drawing operations ----
  virtual void SetPixel(TFloatPoint p, TPixelARGB color);
  virtual void HorzLine(int32_t x1, int32_t y, int32_t x2);
  virtual void VertLine(int32_t x, int32_t y1, int32_t y2);
  // The ellipse bounded by p1 and p2, counter-clockwise from the ray through
  // p3 to the ray through p4.
  virtual void Arc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4);
  virtual void Pie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4);
  // Blends width × height pixels of bits (clipped to its size) at (x, y);
  // nothing for null bits.
  virtual void DrawPixels(int32_t x, int32_t y, TBMPPW32Bits* bits, int32_t width, int32_t height,
                          const TRect* clip);
  // The source part of the bitmap into dest, pixels of color taking the brush colour.
  virtual void BrushCopy(const TRect& dest, const TBitmap& bitmap, const TRect& source, TColor color);
  virtual void CopyRect(const TRect& dest, const TCanvas& canvas, const TRect& source);
  virtual void Draw(int32_t x, int32_t y, const TBitmap& graphic);
  // The source part of the graphic at dest (of the same size as source).
  virtual void DrawGraphicPart(const TRect& dest, const TBitmap& graphic, const TRect& source);
  virtual int32_t DrawText(StringView text, TRect& rect, uint32_t format);
  virtual void Ellipse(TFloatPoint p1, TFloatPoint p2);
  virtual void FillRect(const TRect& rect);
  virtual void Line(TFloatPoint p1, TFloatPoint p2);
  virtual void Polygon(const std::vector<TPoint>& points);
  virtual void PolygonF(const std::vector<TFloatPoint>& points);
  // Empty hook for surfaces that mark parts of a drawing.
  virtual void Mark(int32_t tag);
  virtual void Polyline(const std::vector<TPoint>& points);
  virtual void PolylineF(const std::vector<TFloatPoint>& points);
  virtual void Rectangle(TFloatPoint p1, TFloatPoint p2);
  virtual void RoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint corner);
  virtual void InvertRect(const TRect& rect);
  virtual void StretchDraw(const TRect& rect, const TBitmap& graphic);
  // The graphic fitted into rect, restricted to ClipRect.
  virtual void DrawGraphic(const TRect& rect, const TBitmap& graphic);
  virtual void TextOut(int32_t x, int32_t y, StringView text);
  virtual void TextRect(const TRect& rect, int32_t x, int32_t y, StringView text);
  // Two-colour gradient over the polygon, by rows when vertical, by columns
  // otherwise; rows outside ClipRect are not drawn.
  virtual void FillPolygonGradient(const std::vector<TFloatPoint>& points, TColor colorFrom, TColor colorTo,
                                   bool vertical, uint8_t kind, bool outline);
  virtual void FillRectGradient(const TRect& rect, TColor colorFrom, TColor colorTo, bool vertical,
                                uint8_t kind, bool outline);
  virtual void GetClipRect(TRect& rect) const;
  virtual bool HasSurface() const { return true; }
  virtual void BeginLinkGroup(int32_t tag);
  // Raises "Unbalanced EndLinkGroup" below zero.
  virtual void EndLinkGroup();
  // Empty hook.
  virtual void Idle() {}
  virtual void SetPenColor(TPixelARGB color);
  virtual void SetPenWidth(float width);
  virtual void SetPenStyle(TPenStyle style);
  virtual TPenStyle GetPenStyle() const;
  virtual void SetPenMode(TPenMode) {}
  virtual void SetBrushColor(TPixelARGB color);
  virtual void SetBrushStyle(TBrushStyle style);
  virtual void SetFontName(StringView name);
  // The toolkit's font height: negative values are pixel sizes of the glyphs.
  virtual void SetFontHeight(float height);
  virtual void SetFontColor(TColor color);
  virtual void SetFontStyle(TFontStyles style);
  // Degrees counter-clockwise.
  virtual void SetFontAngle(float degrees);
  virtual TSize TextExtent(StringView text) const;
  virtual int32_t TextHeight(StringView text) const;
  virtual int32_t TextWidth(StringView text) const;
  virtual int32_t PixelsPerInch() const;

  // ---- calls with origin and bounds ----
  void IncludeRect(const TRect& r) { IncludeRectLTRB(r.Left, r.Top, r.Right, r.Bottom); }
  void IncludeRectLTRB(int32_t left, int32_t top, int32_t right, int32_t bottom);
  void IncludePoint(int32_t x, int32_t y);
  // rect moved by Origin, whatever UseOrigin says.
  void MovedRect(const TRect& rect, TRect& result) const;
  // bitmap must be pf32bit (EAssertionFailed otherwise).
  void DrawBitmap(int32_t x, int32_t y, TBitmap& bitmap, const TRect* clip);
  // DrawBitmap with ClipRect; the bitmap's own size is drawn.
  void DrawBitmapClipped(int32_t x, int32_t y, TBitmap& bitmap, int32_t width, int32_t height);
  void DrawAt(int32_t x, int32_t y, const TBitmap& graphic);
  void DrawPart(const TRect& dest, const TBitmap& graphic, const TRect& source);
  void FillRectAt(const TRect& rect);
  void PolygonAt(const std::vector<TPoint>& points);
  void StretchDrawAt(const TRect& rect, const TBitmap& graphic);
  void SetBrushTColor(TColor color) { SetBrushColor(ColorToPixel(color)); }

  // MinX = a, MinY = a + 1, MaxX = b, MaxY = b + 1.
  void ResetBounds(int32_t a, int32_t b);

  // Left, Top, Right, Bottom read as MinX, MinY, MaxX, MaxY.
  TRect Bounds;
  // The visible rectangle, set by the owner; empty after construction.
  TRect ClipRect;
  TPoint Origin;
  bool UseOrigin = false;

  int32_t LinkGroupDepth() const { return FLinkGroupDepth; }

 private:
  TPoint Moved(int32_t x, int32_t y) const;
  int32_t FLinkGroupDepth = 0;
};

// On a TCanvas; Canvas is not owned and may be left null (HasSurface false).
class TDrawCanvas : public TVirtualCanvas {
 public:
  TDrawCanvas() = default;
  explicit TDrawCanvas(TCanvas* canvas) : Canvas(canvas) {}

  TCanvas* Canvas = nullptr;

  void SetPixel(TFloatPoint p, TPixelARGB color) override;
  void HorzLine(int32_t x1, int32_t y, int32_t x2) override;
  void VertLine(int32_t x, int32_t y1, int32_t y2) override;
  void Arc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) override;
  void Pie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) override;
  void DrawPixels(int32_t x, int32_t y, TBMPPW32Bits* bits, int32_t width, int32_t height,
                  const TRect* clip) override;
  void BrushCopy(const TRect& dest, const TBitmap& bitmap, const TRect& source, TColor color) override;
  void CopyRect(const TRect& dest, const TCanvas& canvas, const TRect& source) override;
  void Draw(int32_t x, int32_t y, const TBitmap& graphic) override;
  int32_t DrawText(StringView text, TRect& rect, uint32_t format) override;
  void Ellipse(TFloatPoint p1, TFloatPoint p2) override;
  void FillRect(const TRect& rect) override;
  void Line(TFloatPoint p1, TFloatPoint p2) override;
  void Polygon(const std::vector<TPoint>& points) override;
  void Polyline(const std::vector<TPoint>& points) override;
  void Rectangle(TFloatPoint p1, TFloatPoint p2) override;
  void RoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint corner) override;
  void InvertRect(const TRect& rect) override;
  void StretchDraw(const TRect& rect, const TBitmap& graphic) override;
  void TextOut(int32_t x, int32_t y, StringView text) override;
  void TextRect(const TRect& rect, int32_t x, int32_t y, StringView text) override;
  // The whole target image.
  void GetClipRect(TRect& rect) const override;
  bool HasSurface() const override { return Canvas != nullptr; }
  void SetPenColor(TPixelARGB color) override;
  void SetPenWidth(float width) override;
  void SetPenStyle(TPenStyle style) override;
  TPenStyle GetPenStyle() const override;
  void SetPenMode(TPenMode mode) override;
  void SetBrushColor(TPixelARGB color) override;
  void SetBrushStyle(TBrushStyle style) override;
  void SetFontName(StringView name) override;
  void SetFontHeight(float height) override;
  void SetFontColor(TColor color) override;
  void SetFontStyle(TFontStyles style) override;
  void SetFontAngle(float degrees) override;
  TSize TextExtent(StringView text) const override;
  int32_t TextHeight(StringView text) const override;
  int32_t TextWidth(StringView text) const override;
  int32_t PixelsPerInch() const override;

  TPenMode PenMode() const { return FPenMode; }
  float FontAngle() const { return FFontAngle; }

 private:
  TCanvas& Target() const;
  // Pen, brush and pen mode of the canvas on a painter of its target.
  void Paint(bool usePen, bool useBrush, const std::function<void(QPainter&)>& draw);
  void ArcOrPie(bool pie, TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4);
  TPenMode FPenMode = pmCopy;
  float FFontAngle = 0;
};

// Copies a picture with straight alpha (a truecolour PNG with alpha as
// decoded) into a pf32bit bitmap pixel by pixel; any other picture, or a
// bitmap of another format, is drawn on the bitmap at (0, 0). Both must have
// the same size (EAssertionFailed otherwise).
void PNGToBitmap32(const QImage& png, TBitmap& bitmap);

}  // namespace olvarn
