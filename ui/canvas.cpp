/*
 * Implements TVirtualCanvas, a drawing interface whose primitive methods throw EAbstractError
 * unless a subclass overrides them. On top of those primitives it builds origin-shifted drawing
 * that also widens Bounds, partial and scaled bitmap drawing through pooled work bitmaps, gradient
 * fills of polygons, and a balance count for link groups. TDrawCanvas implements the primitives on
 * a TCanvas, mostly by forwarding to it and otherwise by painting its QImage with a QPainter set
 * up by the canvas and the current pen mode. PNGToBitmap32 copies an image into a bitmap of the
 * same size, keeping straight alpha where both sides allow it.
 */
#include "ui/canvas.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "core/error_log.h"
#include "core/format.h"
#include "core/exceptions.h"
#include "ui/bitmap_resample.h"
#include "ui/graphic_utils.h"

namespace olvarn {

namespace {

// Every base primitive that a subclass leaves alone ends here.
[[noreturn]] void Abstract() { throw EAbstractError(u"Abstract Error"); }

// Under the default rounding mode std::nearbyint rounds halves to even: 2.5 gives 2 and 3.5 gives
// 4.
TPoint RoundPoint(TFloatPoint p) { return {RoundHalfEven(p.X), RoundHalfEven(p.Y)}; }

std::vector<TPoint> RoundPoints(const std::vector<TFloatPoint>& points) {
  std::vector<TPoint> r;
  r.reserve(points.size());
  for (const TFloatPoint& p : points) r.push_back(RoundPoint(p));
  return r;
}

// The overlap is written out even when empty; false means nothing is shared.
bool Intersect(const TRect& a, const TRect& b, TRect& out) {
  out = {std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
         std::min(a.Bottom, b.Bottom)};
  return !out.IsEmpty();
}

// Shared edges count as inside.
bool Inside(const TRect& inner, const TRect& outer) {
  return inner.Left >= outer.Left && inner.Top >= outer.Top && inner.Right <= outer.Right &&
         inner.Bottom <= outer.Bottom;
}

// The colour at a ratio of the blend of two TColor values, as a TColor.
TColor BlendAt(TColor from, TColor to, double ratio) { return BlendColors(from, to, ratio); }

// Starts each row's leftmost X high, so the first min() replaces it.
constexpr int32_t kNoLeft = 0x7F7F7F7F;

}  // namespace

// Kind 1 eases quadratically in and out, kind 2 follows square roots, and any other kind is
// linear. All three give 0, 0.5 and 1 at d × step = 0, 0.5 and 1. At 0.25, t = 0.5 gives 0.375 for
// kind 1 and about 0.146 for kind 2.
double GradientRatio(uint8_t kind, int32_t d, double step) {
  switch (kind) {
    case 1: {
      const double t = 1.0 - 2.0 * d * step;
      return t >= 0 ? 0.5 - t * t / 2 : 0.5 + t * t / 2;
    }
    case 2: {
      const double t = 1.0 - 2.0 * d * step;
      return t >= 0 ? 0.5 - std::sqrt(t) / 2 : 0.5 + std::sqrt(-t) / 2;
    }
    default:
      return d * step;
  }
}

int32_t RoundHalfEven(float v) { return static_cast<int32_t>(std::nearbyint(v)); }

// Swaps the red and blue bytes and drops alpha: ARGB 0xFF112233 becomes TColor 0x332211.
TColor PixelToColor(TPixelARGB argb) {
  return static_cast<TColor>(((argb & 0xFFu) << 16) | (argb & 0xFF00u) | ((argb >> 16) & 0xFFu));
}

// ------------------------------------------------------------------ TVirtualCanvas

TVirtualCanvas::TVirtualCanvas() { ResetBounds(0, 0); }

// Open groups are only logged here; Close is the place where they raise.
TVirtualCanvas::~TVirtualCanvas() {
  if (FLinkGroupDepth > 0) {
    try {
      LogMessage(u"Unbalanced BeginLinkGroup(s)", IntToStr(FLinkGroupDepth));
    } catch (...) {
      // A destructor never raises; the log is best effort here.
    }
  }
}

// Call this before destruction to get the imbalance as an exception rather than a log line.
void TVirtualCanvas::Close() {
  if (FLinkGroupDepth > 0) throw EInvalidOperation(u"Unbalanced BeginLinkGroup(s)");
}

// Bounds starts from these values and IncludeRectLTRB only ever widens it.
void TVirtualCanvas::ResetBounds(int32_t a, int32_t b) { Bounds = {a, a + 1, b, b + 1}; }

void TVirtualCanvas::SetPixel(TFloatPoint, TPixelARGB) { Abstract(); }
void TVirtualCanvas::HorzLine(int32_t, int32_t, int32_t) { Abstract(); }
void TVirtualCanvas::VertLine(int32_t, int32_t, int32_t) { Abstract(); }
void TVirtualCanvas::Arc(TFloatPoint, TFloatPoint, TFloatPoint, TFloatPoint) { Abstract(); }
void TVirtualCanvas::Pie(TFloatPoint, TFloatPoint, TFloatPoint, TFloatPoint) { Abstract(); }
void TVirtualCanvas::DrawPixels(int32_t, int32_t, TBMPPW32Bits*, int32_t, int32_t, const TRect*) { Abstract(); }
void TVirtualCanvas::BrushCopy(const TRect&, const TBitmap&, const TRect&, TColor) { Abstract(); }
void TVirtualCanvas::CopyRect(const TRect&, const TCanvas&, const TRect&) { Abstract(); }
void TVirtualCanvas::Draw(int32_t, int32_t, const TBitmap&) { Abstract(); }
int32_t TVirtualCanvas::DrawText(StringView, TRect&, uint32_t) { Abstract(); }
void TVirtualCanvas::Ellipse(TFloatPoint, TFloatPoint) { Abstract(); }
void TVirtualCanvas::FillRect(const TRect&) { Abstract(); }
void TVirtualCanvas::Line(TFloatPoint, TFloatPoint) { Abstract(); }
void TVirtualCanvas::Polygon(const std::vector<TPoint>&) { Abstract(); }
// Float points are rounded half-to-even before the integer polygon is drawn.
void TVirtualCanvas::PolygonF(const std::vector<TFloatPoint>& points) { Polygon(RoundPoints(points)); }
// A no-op rather than abstract, so subclasses need not implement it.
void TVirtualCanvas::Mark(int32_t) {}
void TVirtualCanvas::Polyline(const std::vector<TPoint>&) { Abstract(); }
void TVirtualCanvas::PolylineF(const std::vector<TFloatPoint>& points) { Polyline(RoundPoints(points)); }
void TVirtualCanvas::Rectangle(TFloatPoint, TFloatPoint) { Abstract(); }
void TVirtualCanvas::RoundRect(TFloatPoint, TFloatPoint, TFloatPoint) { Abstract(); }
void TVirtualCanvas::InvertRect(const TRect&) { Abstract(); }
void TVirtualCanvas::StretchDraw(const TRect&, const TBitmap&) { Abstract(); }
void TVirtualCanvas::TextOut(int32_t, int32_t, StringView) { Abstract(); }
void TVirtualCanvas::TextRect(const TRect&, int32_t, int32_t, StringView) { Abstract(); }
void TVirtualCanvas::SetPenColor(TPixelARGB) { Abstract(); }
void TVirtualCanvas::SetPenWidth(float) { Abstract(); }
void TVirtualCanvas::SetPenStyle(TPenStyle) { Abstract(); }
TPenStyle TVirtualCanvas::GetPenStyle() const { Abstract(); }
void TVirtualCanvas::SetBrushColor(TPixelARGB) { Abstract(); }
void TVirtualCanvas::SetBrushStyle(TBrushStyle) { Abstract(); }
void TVirtualCanvas::SetFontName(StringView) { Abstract(); }
void TVirtualCanvas::SetFontHeight(float) { Abstract(); }
void TVirtualCanvas::SetFontColor(TColor) { Abstract(); }
void TVirtualCanvas::SetFontStyle(TFontStyles) { Abstract(); }
void TVirtualCanvas::SetFontAngle(float) { Abstract(); }
TSize TVirtualCanvas::TextExtent(StringView) const { Abstract(); }
int32_t TVirtualCanvas::TextHeight(StringView) const { Abstract(); }
int32_t TVirtualCanvas::TextWidth(StringView) const { Abstract(); }
int32_t TVirtualCanvas::PixelsPerInch() const { Abstract(); }

// The default is all but unbounded; TDrawCanvas narrows it to its image.
void TVirtualCanvas::GetClipRect(TRect& rect) const {
  rect = {-1073741823, -1073741823, 1073741823, 1073741823};
}

// The group argument is ignored here; only the nesting depth is counted.
void TVirtualCanvas::BeginLinkGroup(int32_t) { ++FLinkGroupDepth; }

void TVirtualCanvas::EndLinkGroup() {
  // An EndLinkGroup without a matching BeginLinkGroup throws and leaves the depth at zero.
  if (FLinkGroupDepth <= 0) throw EInvalidOperation(u"Unbalanced EndLinkGroup");
  --FLinkGroupDepth;
}

TPoint TVirtualCanvas::Moved(int32_t x, int32_t y) const {
  if (UseOrigin) return {x + Origin.X, y + Origin.Y};
  return {x, y};
}

// Both corners pass through Moved, so Bounds is kept in origin-shifted coordinates and only grows.
void TVirtualCanvas::IncludeRectLTRB(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  const TPoint a = Moved(left, top), b = Moved(right, bottom);
  Bounds.Left = std::min(Bounds.Left, a.X);
  Bounds.Top = std::min(Bounds.Top, a.Y);
  Bounds.Right = std::max(Bounds.Right, b.X);
  Bounds.Bottom = std::max(Bounds.Bottom, b.Y);
}

void TVirtualCanvas::IncludePoint(int32_t x, int32_t y) { IncludeRectLTRB(x, y, x, y); }

void TVirtualCanvas::MovedRect(const TRect& rect, TRect& result) const {
  result = rect;
  OffsetRect(result, Origin.X, Origin.Y);
}

// Bounds takes the unshifted corner because IncludeRectLTRB shifts it itself; the pixels go to
// DrawPixels at the shifted point. The bitmap must be pf32bit for the wrapper.
void TVirtualCanvas::DrawBitmap(int32_t x, int32_t y, TBitmap& bitmap, const TRect* clip) {
  IncludeRectLTRB(x, y, x + bitmap.Width(), y + bitmap.Height());
  TBMPPW32Bits bits(bitmap);
  const TPoint p = Moved(x, y);
  DrawPixels(p.X, p.Y, &bits, bitmap.Width(), bitmap.Height(), clip);
}

// The width and height arguments are unused; the clip is a copy of the current ClipRect.
void TVirtualCanvas::DrawBitmapClipped(int32_t x, int32_t y, TBitmap& bitmap, int32_t, int32_t) {
  const TRect clip = ClipRect;
  DrawBitmap(x, y, bitmap, &clip);
}

void TVirtualCanvas::DrawAt(int32_t x, int32_t y, const TBitmap& graphic) {
  IncludeRectLTRB(x, y, x + graphic.Width(), y + graphic.Height());
  const TPoint p = Moved(x, y);
  Draw(p.X, p.Y, graphic);
}

// dest goes to Bounds unshifted, and DrawGraphicPart receives it shifted when UseOrigin is set.
void TVirtualCanvas::DrawPart(const TRect& dest, const TBitmap& graphic, const TRect& source) {
  IncludeRect(dest);
  TRect d = dest;
  if (UseOrigin) OffsetRect(d, Origin.X, Origin.Y);
  DrawGraphicPart(d, graphic, source);
}

void TVirtualCanvas::FillRectAt(const TRect& rect) {
  IncludeRect(rect);
  TRect r = rect;
  if (UseOrigin) OffsetRect(r, Origin.X, Origin.Y);
  FillRect(r);
}

// The points are copied only when the origin applies.
void TVirtualCanvas::PolygonAt(const std::vector<TPoint>& points) {
  for (const TPoint& p : points) IncludePoint(p.X, p.Y);
  if (!UseOrigin) {
    Polygon(points);
    return;
  }
  std::vector<TPoint> moved(points);
  for (TPoint& p : moved) p = Moved(p.X, p.Y);
  Polygon(moved);
}

void TVirtualCanvas::StretchDrawAt(const TRect& rect, const TBitmap& graphic) {
  IncludeRect(rect);
  TRect r = rect;
  if (UseOrigin) OffsetRect(r, Origin.X, Origin.Y);
  StretchDraw(r, graphic);
}

namespace {

// Returns the work bitmap to the pool on every way out.
struct TWorkBitmap {
  // A null bitmap from the pool makes callers give up. Copying is disabled because two copies
  // would release the same bitmap twice.
  std::unique_ptr<TBitmap> Bitmap;
  TWorkBitmap(int32_t w, int32_t h) : Bitmap(GetWorkBitmap(w, h, pf32bit)) {}
  ~TWorkBitmap() {
    if (Bitmap) ReleaseWorkBitmap(std::move(Bitmap));
  }
  TWorkBitmap(const TWorkBitmap&) = delete;
  TWorkBitmap& operator=(const TWorkBitmap&) = delete;
};

}  // namespace

// The work bitmap has the source part's size. For a 32-bit graphic, the whole image is converted
// to straight alpha and the part is copied pixel by pixel; pixels outside the graphic keep the
// fill. Any other graphic is drawn offset so the part's top-left lands at 0,0, and the fill colour
// is then keyed transparent for the stretch.
void TVirtualCanvas::DrawGraphicPart(const TRect& dest, const TBitmap& graphic, const TRect& source) {
  TWorkBitmap work(source.Width(), source.Height());
  if (!work.Bitmap) return;
  TBitmap& tmp = *work.Bitmap;
  TBMPPW32Bits wrapper(tmp);
  if (graphic.PixelFormat() == pf32bit) {
    wrapper.Fill(0xFFFF0000u);
    TBitmap whole(pf32bit);
    whole.SetSize(graphic.Width(), graphic.Height());
    PNGToBitmap32(graphic.Image(), whole);
    TBMPPW32Bits from(whole);
    for (int32_t y = 0; y < tmp.Height(); ++y) {
      const int32_t sy = y + source.Top;
      if (sy < 0 || sy >= from.Height()) continue;
      for (int32_t x = 0; x < tmp.Width(); ++x) {
        const int32_t sx = x + source.Left;
        if (sx >= 0 && sx < from.Width()) wrapper.SetPixel(x, y, from.GetPixel(sx, sy));
      }
    }
    // DrawBitmapClipped applies the origin and the clip itself, so dest is passed unshifted.
    DrawBitmapClipped(dest.Left, dest.Top, tmp, tmp.Width(), tmp.Height());
  } else {
    wrapper.Fill(0x00123456u);
    tmp.Canvas().Draw(-source.Left, -source.Top, graphic);
    // A marked colour stands for "not covered" once the copy is drawn transparent.
    TBitmap keyed(pf24bit);
    keyed.SetImage(tmp.Image().convertToFormat(QImage::Format_BGR888));
    keyed.SetTransparent(true);
    keyed.SetTransparentColor(5649426);
    StretchDrawAt(dest, keyed);
  }
}

// A graphic already at the rectangle's size is drawn directly; anything else is first scaled to
// it. Empty graphics and rectangles narrower or shorter than one pixel draw nothing.
void TVirtualCanvas::DrawGraphic(const TRect& rect, const TBitmap& graphic) {
  const int32_t w = rect.Width(), h = rect.Height();
  if (w < 1 || h < 1 || graphic.Empty()) return;
  auto drawSized = [&](const TBitmap& g) {
    TRect visible;
    if (Inside(rect, ClipRect)) {
      DrawAt(rect.Left, rect.Top, g);
    } else if (Intersect(rect, ClipRect, visible)) {
      TRect source = visible;
      OffsetRect(source, -rect.Left, -rect.Top);
      DrawPart(visible, g, source);
    }
  };
  if (graphic.Width() == w && graphic.Height() == h) {
    drawSized(graphic);
    return;
  }
  TWorkBitmap first(graphic.Width(), graphic.Height());
  if (!first.Bitmap) return;
  // A 32-bit graphic is converted to straight alpha, area-averaged with ResampleBitmap and drawn
  // alpha-blended within ClipRect. Other graphics are resized with ResizeBitmap and then go
  // through the same clip test as unscaled ones.
  if (graphic.PixelFormat() == pf32bit) {
    PNGToBitmap32(graphic.Image(), *first.Bitmap);
    TWorkBitmap second(w, h);
    if (!second.Bitmap) return;
    ResampleBitmap(*first.Bitmap, *second.Bitmap);
    const TRect clip = ClipRect;
    DrawBitmap(rect.Left, rect.Top, *second.Bitmap, &clip);
  } else {
    TBitmap& b = *first.Bitmap;
    b.Assign(graphic);
    b.Canvas().Draw(0, 0, graphic);
    ResizeBitmap(b, w, h);
    drawSized(b);
  }
}

// The rectangle's four corners become a polygon, with Right and Bottom as coordinates.
void TVirtualCanvas::FillRectGradient(const TRect& rect, TColor colorFrom, TColor colorTo, bool vertical,
                                      uint8_t kind, bool outline) {
  const float l = static_cast<float>(rect.Left), t = static_cast<float>(rect.Top);
  const float r = static_cast<float>(rect.Right), b = static_cast<float>(rect.Bottom);
  FillPolygonGradient({{l, t}, {r, t}, {r, b}, {l, b}}, colorFrom, colorTo, vertical, kind, outline);
}

void TVirtualCanvas::FillPolygonGradient(const std::vector<TFloatPoint>& floatPoints, TColor colorFrom,
                                         TColor colorTo, bool vertical, uint8_t kind, bool outline) {
  const std::vector<TPoint> points = RoundPoints(floatPoints);
  if (points.size() < 3) return;
  SetBrushStyle(bsSolid);
  // With one colour there is nothing to interpolate: a plain polygon is drawn, the pen follows
  // outline, and the previous pen style is put back.
  if (colorFrom == colorTo) {
    SetBrushTColor(colorFrom);
    const TPenStyle kept = GetPenStyle();
    SetPenStyle(outline ? psSolid : psClear);
    PolygonAt(points);
    SetPenStyle(kept);
    return;
  }

  int32_t minX = points[0].X, minY = points[0].Y, maxX = minX, maxY = minY;
  for (const TPoint& p : points) {
    minX = std::min(minX, p.X);
    minY = std::min(minY, p.Y);
    maxX = std::max(maxX, p.X);
    maxY = std::max(maxY, p.Y);
  }
  // Leftmost and rightmost X of every row of the bounding box.
  const size_t rows = static_cast<size_t>(maxY - minY) + 1;
  std::vector<int32_t> lefts(rows, kNoLeft), rights(rows, 0);
  auto widen = [&](int32_t j, int32_t left, int32_t right) {
    if (j < 0 || static_cast<size_t>(j) >= rows) return;
    lefts[static_cast<size_t>(j)] = std::min(lefts[static_cast<size_t>(j)], left);
    rights[static_cast<size_t>(j)] = std::max(rights[static_cast<size_t>(j)], right);
  };
  // Each edge, closing edge included, widens the extents of the rows it crosses. Horizontal edges
  // add their two ends, vertical edges add their X, and sloped edges add the crossing X rounded
  // together with X + 0.5 rounded, so a crossing at 2.3 widens the row to 2..3.
  for (size_t i = 0; i < points.size(); ++i) {
    TPoint a = points[i], b = points[(i + 1) % points.size()];
    a.Y -= minY;
    b.Y -= minY;
    if (a.Y > b.Y) std::swap(a, b);
    if (a.Y == b.Y) {
      widen(a.Y, std::min(a.X, b.X), std::max(a.X, b.X));
    } else if (a.X == b.X) {
      for (int32_t j = a.Y; j <= b.Y; ++j) widen(j, a.X, a.X);
    } else {
      const float slope = static_cast<float>(b.X - a.X) / static_cast<float>(b.Y - a.Y);
      for (int32_t j = a.Y; j <= b.Y; ++j) {
        const float x = static_cast<float>(j - a.Y) * slope + static_cast<float>(a.X);
        widen(j, RoundHalfEven(x), RoundHalfEven(x + 0.5f));
      }
    }
  }

  // Along the rows when vertical; across, one column at a time, otherwise.
  const int32_t n = vertical ? maxY - minY - 1 : maxX - minX - 1;
  if (n < 0) return;
  // With n = 0 a single row or column is drawn, and step 1 is never multiplied by anything but 0.
  const double step = n == 0 ? 1.0 : 1.0 / n;
  // Rows only increase in both loops, so once past ClipRect.Bottom the loop can stop.
  auto rowVisible = [&](int32_t y, bool& stop) {
    stop = y > ClipRect.Bottom;
    return !stop && y >= ClipRect.Top;
  };

  if (vertical) {
    // Left above Right marks the pending block as empty, so the first flush draws nothing.
    TRect pending{1, 0, -1, 0};
    TColor pendingColor = clNone;
    auto flush = [&] {
      if (pending.Left < pending.Right) {
        SetBrushTColor(pendingColor);
        FillRectAt(pending);
      }
    };
    for (int32_t i = 0; i <= n; ++i) {
      const int32_t y = minY + i;
      bool stop = false;
      if (!rowVisible(y, stop)) {
        if (stop) break;
        continue;
      }
      const TColor c = BlendAt(colorFrom, colorTo, GradientRatio(kind, i, step));
      const int32_t left = lefts[static_cast<size_t>(i)], right = rights[static_cast<size_t>(i)];
      // A row that continues the block directly below it with the same span and colour lengthens
      // the block instead of starting a new fill.
      if (left == pending.Left && right == pending.Right && c == pendingColor && pending.Bottom == y) {
        ++pending.Bottom;
        continue;
      }
      flush();
      pending = {left, y, right, y + 1};
      pendingColor = c;
    }
    flush();
  } else {
    // Each column: runs of consecutive visible rows whose span holds it.
    for (int32_t i = 0; i <= n; ++i) {
      const int32_t x = minX + i;
      const TColor c = BlendAt(colorFrom, colorTo, GradientRatio(kind, i, step));
      // The brush is set only if the column has at least one covered run.
      bool colourSet = false;
      int32_t runTop = 0;
      bool inRun = false;
      auto endRun = [&](int32_t bottom) {
        if (!inRun) return;
        if (!colourSet) {
          SetBrushTColor(c);
          colourSet = true;
        }
        FillRectAt({x, runTop, x + 1, bottom});
        inRun = false;
      };
      for (int32_t j = 0; j < maxY - minY; ++j) {
        const int32_t y = minY + j;
        bool stop = false;
        const bool visible = rowVisible(y, stop);
        if (stop) break;
        // Rights are exclusive here: a row with extents 2..5 covers columns 2, 3 and 4.
        const bool covered = visible && lefts[static_cast<size_t>(j)] <= x && x < rights[static_cast<size_t>(j)];
        if (covered && !inRun) {
          runTop = y;
          inRun = true;
        } else if (!covered) {
          endRun(y);
        }
      }
      // A run still open at the end is closed at maxY, or just past the clip's bottom if that
      // comes first.
      endRun(std::min(maxY, ClipRect.Bottom + 1));
    }
  }

  if (outline) {
    // A clear brush leaves only the pen to draw the outline over the fill.
    SetBrushStyle(bsClear);
    PolygonAt(points);
  }
}

// ------------------------------------------------------------------ TDrawCanvas

TCanvas& TDrawCanvas::Target() const {
  // Every TDrawCanvas operation that reaches the target throws when no canvas is attached.
  if (!Canvas) throw EInvalidOperation(u"TDrawCanvas: no canvas");
  return *Canvas;
}

void TDrawCanvas::Paint(bool usePen, bool useBrush, const std::function<void(QPainter&)>& draw) {
  TCanvas& c = Target();
  // Nothing is drawn when the canvas has no image or a null one.
  if (!c.Target() || c.Target()->isNull()) return;
  QPainter p(c.Target());
  c.SetupPainter(p);
  if (!usePen) p.setPen(Qt::NoPen);
  if (!useBrush) p.setBrush(Qt::NoBrush);
  // Modes without a case keep QPainter's default composition.
  switch (FPenMode) {
    case pmXor: p.setCompositionMode(QPainter::RasterOp_SourceXorDestination); break;
    case pmNotXor: p.setCompositionMode(QPainter::RasterOp_NotSourceXorDestination); break;
    case pmNot: p.setCompositionMode(QPainter::RasterOp_NotDestination); break;
    case pmNotCopy: p.setCompositionMode(QPainter::RasterOp_NotSource); break;
    case pmMerge: p.setCompositionMode(QPainter::RasterOp_SourceOrDestination); break;
    case pmMask: p.setCompositionMode(QPainter::RasterOp_SourceAndDestination); break;
    default: break;
  }
  draw(p);
}

void TDrawCanvas::SetPixel(TFloatPoint p, TPixelARGB color) {
  const TPoint q = RoundPoint(p);
  // The point is rounded and the colour loses its alpha on the way to TColor.
  Target().SetPixel(q.X, q.Y, PixelToColor(color));
}

void TDrawCanvas::HorzLine(int32_t x1, int32_t y, int32_t x2) {
  Target().MoveTo(x1, y);
  Target().LineTo(x2, y);
}

void TDrawCanvas::VertLine(int32_t x, int32_t y1, int32_t y2) {
  Target().MoveTo(x, y1);
  Target().LineTo(x, y2);
}

void TDrawCanvas::Line(TFloatPoint p1, TFloatPoint p2) {
  const TPoint a = RoundPoint(p1), b = RoundPoint(p2);
  Target().MoveTo(a.X, a.Y);
  Target().LineTo(b.X, b.Y);
}

// The box comes from two corners, and the start and end angles from the centre towards p3 and p4.
// Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. The span is
// pushed into (0, 360], so equal points draw a full circle. Example: start to the right (0°) and
// end above (90°) give a16 0 and s16 1440. Only a pie uses the brush.
void TDrawCanvas::ArcOrPie(bool pie, TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  const TPoint a = RoundPoint(p1), b = RoundPoint(p2), s = RoundPoint(p3), e = RoundPoint(p4);
  const QRectF box(std::min(a.X, b.X), std::min(a.Y, b.Y), std::abs(b.X - a.X), std::abs(b.Y - a.Y));
  if (box.isEmpty()) return;
  const QPointF c = box.center();
  // Screen Y grows downwards; angles are counter-clockwise as seen.
  const double start = std::atan2(c.y() - s.Y, s.X - c.x()) * 180 / M_PI;
  const double end = std::atan2(c.y() - e.Y, e.X - c.x()) * 180 / M_PI;
  double span = end - start;
  while (span <= 0) span += 360;
  const int a16 = static_cast<int>(std::lround(start * 16)), s16 = static_cast<int>(std::lround(span * 16));
  Paint(true, pie, [&](QPainter& p) {
    if (pie)
      p.drawPie(box, a16, s16);
    else
      p.drawArc(box, a16, s16);
  });
}

void TDrawCanvas::Arc(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  ArcOrPie(false, p1, p2, p3, p4);
}

void TDrawCanvas::Pie(TFloatPoint p1, TFloatPoint p2, TFloatPoint p3, TFloatPoint p4) {
  ArcOrPie(true, p1, p2, p3, p4);
}

// The clip argument is unused. The rows are copied into a new pf32bit bitmap of the clamped size
// and drawn with DrawAlphaBitmap.
void TDrawCanvas::DrawPixels(int32_t x, int32_t y, TBMPPW32Bits* bits, int32_t width, int32_t height,
                             const TRect*) {
  if (!bits) return;
  width = std::min(width, bits->Width());
  height = std::min(height, bits->Height());
  if (width <= 0 || height <= 0) return;
  TBitmap pixels(pf32bit);
  pixels.SetSize(width, height);
  for (int32_t row = 0; row < height; ++row)
    std::copy_n(bits->Row(row), static_cast<size_t>(width) * 4, pixels.ScanLine(row));
  DrawAlphaBitmap(Target(), x, y, pixels);
}

// Pixels of the source part that match color, alpha ignored, are replaced with the canvas brush
// colour. The part is then drawn scaled into dest.
void TDrawCanvas::BrushCopy(const TRect& dest, const TBitmap& bitmap, const TRect& source, TColor color) {
  if (bitmap.Empty() || dest.IsEmpty() || source.IsEmpty()) return;
  QImage part = bitmap.Image().copy(source.ToQRect()).convertToFormat(QImage::Format_ARGB32);
  const QRgb key = ToQColor(color).rgb() | 0xFF000000u;
  const QRgb brush = ToQColor(Target().Brush.Color).rgb() | 0xFF000000u;
  for (int y = 0; y < part.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(part.scanLine(y));
    for (int x = 0; x < part.width(); ++x)
      if ((row[x] | 0xFF000000u) == key) row[x] = brush;
  }
  Paint(false, false, [&](QPainter& p) { p.drawImage(dest.ToQRect(), part); });
}

// A source canvas without an image copies nothing.
void TDrawCanvas::CopyRect(const TRect& dest, const TCanvas& canvas, const TRect& source) {
  if (!canvas.Target()) return;
  Target().CopyRect(dest, *canvas.Target(), source);
}

void TDrawCanvas::Draw(int32_t x, int32_t y, const TBitmap& graphic) { Target().Draw(x, y, graphic); }

int32_t TDrawCanvas::DrawText(StringView text, TRect& rect, uint32_t format) {
  return Target().DrawText(text, rect, format);
}

void TDrawCanvas::Ellipse(TFloatPoint p1, TFloatPoint p2) {
  const TPoint a = RoundPoint(p1), b = RoundPoint(p2);
  Target().Ellipse({a.X, a.Y, b.X, b.Y});
}

void TDrawCanvas::FillRect(const TRect& rect) { Target().FillRect(rect); }

// An empty polygon draws nothing; a polyline needs at least two points.
void TDrawCanvas::Polygon(const std::vector<TPoint>& points) {
  if (points.empty()) return;
  QPolygon poly;
  for (const TPoint& p : points) poly << QPoint(p.X, p.Y);
  Paint(true, true, [&](QPainter& p) { p.drawPolygon(poly); });
}

void TDrawCanvas::Polyline(const std::vector<TPoint>& points) {
  if (points.size() < 2) return;
  QPolygon poly;
  for (const TPoint& p : points) poly << QPoint(p.X, p.Y);
  Paint(true, false, [&](QPainter& p) { p.drawPolyline(poly); });
}

void TDrawCanvas::Rectangle(TFloatPoint p1, TFloatPoint p2) {
  const TPoint a = RoundPoint(p1), b = RoundPoint(p2);
  Target().Rectangle({a.X, a.Y, b.X, b.Y});
}

void TDrawCanvas::RoundRect(TFloatPoint p1, TFloatPoint p2, TFloatPoint corner) {
  const TPoint a = RoundPoint(p1), b = RoundPoint(p2), r = RoundPoint(corner);
  // The corner point holds full diameters, halved below: a corner of (8, 6) gives radii 4 and 3. A
  // box whose width or height comes out negative is skipped.
  const QRect box(a.X, a.Y, b.X - a.X - 1, b.Y - a.Y - 1);
  if (box.width() < 0 || box.height() < 0) return;
  Paint(true, true, [&](QPainter& p) { p.drawRoundedRect(box, r.X / 2.0, r.Y / 2.0); });
}

// Only the RGB bits are inverted; alpha and the pixels outside the image are left alone.
void TDrawCanvas::InvertRect(const TRect& rect) {
  QImage* img = Target().Target();
  if (!img || img->isNull()) return;
  TRect r;
  if (!Intersect(rect, {0, 0, img->width(), img->height()}, r)) return;
  for (int32_t y = r.Top; y < r.Bottom; ++y)
    for (int32_t x = r.Left; x < r.Right; ++x) {
      const QRgb px = img->pixel(x, y);
      img->setPixel(x, y, (px & 0xFF000000u) | (~px & 0x00FFFFFFu));
    }
}

void TDrawCanvas::StretchDraw(const TRect& rect, const TBitmap& graphic) { Target().StretchDraw(rect, graphic); }

void TDrawCanvas::TextOut(int32_t x, int32_t y, StringView text) {
  // An angle of 0 goes through the canvas's own TextOut.
  if (FFontAngle == 0) {
    Target().TextOut(x, y, text);
    return;
  }
  const QString s = ToQString(text);
  const TColor fontColor = Target().Font.Color;
  Paint(false, false, [&](QPainter& p) {
    p.setPen(ToQColor(fontColor));
    p.translate(x, y);
    // The angle is counter-clockwise as seen, while QPainter rotates clockwise on a Y-down image,
    // hence the minus. The text is drawn at the ascent, so (x, y) marks its top rather than its
    // baseline.
    p.rotate(-FFontAngle);
    p.drawText(QPoint(0, p.fontMetrics().ascent()), s);
  });
}

void TDrawCanvas::TextRect(const TRect& rect, int32_t x, int32_t y, StringView text) {
  Target().TextRect(rect, x, y, text);
}

void TDrawCanvas::GetClipRect(TRect& rect) const {
  const QImage* img = Target().Target();
  // The clip is the image's bounds, or an empty rectangle when there is no image.
  rect = img ? TRect{0, 0, img->width(), img->height()} : TRect{};
}

void TDrawCanvas::SetPenColor(TPixelARGB color) {
  const TColor c = PixelToColor(color);
  if (Target().Pen.Color != c) Target().Pen.Color = c;
}

void TDrawCanvas::SetPenWidth(float width) {
  const int32_t w = RoundHalfEven(width);
  if (Target().Pen.Width != w) Target().Pen.Width = w;
}

void TDrawCanvas::SetPenStyle(TPenStyle style) {
  if (Target().Pen.Style != style) Target().Pen.Style = style;
}

TPenStyle TDrawCanvas::GetPenStyle() const { return Target().Pen.Style; }

void TDrawCanvas::SetPenMode(TPenMode mode) {
  if (FPenMode != mode) FPenMode = mode;
}

void TDrawCanvas::SetBrushColor(TPixelARGB color) {
  const TColor c = PixelToColor(color);
  if (Target().Brush.Color != c) Target().Brush.Color = c;
}

void TDrawCanvas::SetBrushStyle(TBrushStyle style) {
  if (Target().Brush.Style != style) Target().Brush.Style = style;
}

void TDrawCanvas::SetFontName(StringView name) {
  if (Target().Font.Name != name) Target().Font.Name = String(name);
}

// Converts a pixel height to points at the font's resolution, rounding to nearest. Example: −16 at
// 96 ppi gives (16 × 72 + 48) / 96 = 12. A height of 0, or one equal to the current height,
// changes nothing. The resolution is taken as at least 1 and the size is at least 1.
void TDrawCanvas::SetFontHeight(float height) {
  TFont& f = Target().Font;
  const int32_t h = RoundHalfEven(height);
  if (f.Height() == h || h == 0) return;
  // Negative: the glyphs' pixel size; positive: the cell height, taken alike here.
  const int32_t pixels = std::abs(h), ppi = std::max(f.PixelsPerInch, 1);
  f.Size = std::max(1, (pixels * 72 + ppi / 2) / ppi);
}

void TDrawCanvas::SetFontColor(TColor color) {
  if (Target().Font.Color != color) Target().Font.Color = color;
}

void TDrawCanvas::SetFontStyle(TFontStyles style) {
  if (Target().Font.Style != style) Target().Font.Style = style;
}

// Example: 12.34 degrees is kept as 12.3.
void TDrawCanvas::SetFontAngle(float degrees) {
  // Stored in tenths of a degree, as fonts keep their escapement.
  FFontAngle = static_cast<float>(std::lround(degrees * 10)) / 10.0f;
}

TSize TDrawCanvas::TextExtent(StringView text) const { return Target().TextExtent(text); }
int32_t TDrawCanvas::TextHeight(StringView text) const { return Target().TextHeight(text); }
int32_t TDrawCanvas::TextWidth(StringView text) const { return Target().TextWidth(text); }
// The resolution comes from the canvas font.
int32_t TDrawCanvas::PixelsPerInch() const { return Target().Font.PixelsPerInch; }

// ------------------------------------------------------------------ PNG to bitmap

void PNGToBitmap32(const QImage& png, TBitmap& bitmap) {
  // The image and the bitmap must have the same size.
  Check(png.width() == bitmap.Width() && png.height() == bitmap.Height(),
        u"Assertion failed (UGraphicFormatsUtils, line 472)");
  // A 32-bit bitmap receives straight, non-premultiplied ARGB rows, so alpha is kept per pixel.
  if (png.hasAlphaChannel() && bitmap.PixelFormat() == pf32bit) {
    const QImage straight = png.convertToFormat(QImage::Format_ARGB32);
    for (int32_t y = 0; y < bitmap.Height(); ++y)
      std::copy_n(straight.constScanLine(y), static_cast<size_t>(bitmap.Width()) * 4, bitmap.ScanLine(y));
    return;
  }
  // Otherwise the image is drawn over the bitmap's current pixels with QPainter's default
  // composition.
  QPainter p(&bitmap.Image());
  p.drawImage(0, 0, png);
}

}  // namespace olvarn
