/*
 * Paints the header band into an image. Draw picks a tiled picture, a stretched picture, a plain
 * gradient or a brushed gradient, then adds the border, the glyph and the caption on top. Both
 * gradients mix their two colours with BlendPixels1024. The brushed fill gets the mix ratio of
 * each line from a TFillGradientFX, here TGradientBrushMetalFX, so its lines differ. PaintToImage
 * fills a back buffer with the button-face colour before Draw runs, so any area Draw leaves alone
 * shows that colour. The paint event copies that buffer to the widget.
 */
#include "ui/gradient.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "core/scope_exit.h"
#include "ui/graphic_utils.h"
#include "ui/standard_icons.h"

namespace olvarn {

// ------------------------------------------------------------------ effect

TGradientBrushMetalFX::TGradientBrushMetalFX(double periods, double strength) : FScale(strength / 256) {
  // The classic linear congruential generator from seed 0; the first 50 draws
  // are passed over. A 16-bit draw is the top half of the 32-bit state.
  uint32_t seed = 0;
  // (seed × 65536) >> 32 is seed >> 16, so only the slow-changing high bits feed the noise.
  auto draw = [&seed] {
    seed = seed * 134775813u + 1u;
    return static_cast<uint16_t>((static_cast<uint64_t>(seed) * 65536u) >> 32);
  };
  for (int i = 0; i < 50; ++i) draw();
  // The seed and the skipped draws are fixed, so every construction fills the same noise table and
  // brushed bands repaint identically.
  for (auto& v : FNoise) v = draw();
  for (int32_t i = 0; i < TableSize; ++i) {
    // Angle i·2π/512·periods: with periods 2, entry 64 is π/2 and entry 192 is 3π/2.
    const double s = std::sin(i * 2 * M_PI / TableSize * periods);
    // Signed square root: sin 0.25 becomes 0.5, which flattens the wave towards ±1 while keeping
    // its sign.
    FSine[static_cast<size_t>(i)] = s >= 0 ? std::sqrt(s) : -std::sqrt(-s);
  }
}

void TGradientBrushMetalFX::Transform(const std::vector<double>& base, std::vector<double>& result,
                                      int32_t line) const {
  // The double modulo wraps any line, negative ones too, into 0..511: line −1 gives ((−1 % 512) +
  // 512) % 512 = 511.
  const uint32_t b = FNoise[static_cast<size_t>(((line % TableSize) + TableSize) % TableSize)];
  // b is at most 65535, so b·b (4294836225) still fits in 32 bits. The mask keeps the amplitude a
  // in 0..255.
  const uint32_t a = ((b * b) >> 2) & 255u;
  result.resize(base.size());
  for (size_t j = 0; j < base.size(); ++j) {
    // The largest shift is 255 × strength / 256, about 0.2 for strength 0.2. The sine phase starts
    // at b, so each line's streak pattern is offset differently.
    const double v = base[j] + a * FScale * FSine[(b + j) % TableSize];
    // Clamping keeps the shifted ratio a valid blend weight.
    result[j] = std::clamp(v, 0.0, 1.0);
  }
}

// ------------------------------------------------------------------ fills

TPixelARGB BlendPixels1024(TPixelARGB c1, TPixelARGB c2, double ratio) {
  // The weight of c2 is in 1024ths, clamped so that out-of-range ratios give pure c1 or pure c2.
  const uint32_t w = static_cast<uint32_t>(std::clamp<long>(std::lround(ratio * 1024), 0, 1024));
  TPixelARGB out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t a = (c1 >> shift) & 0xFF, b = (c2 >> shift) & 0xFF;
    // Each of the four bytes, alpha included, is mixed separately. For ratio 0.5, w is 512, and
    // bytes 255 and 0 give (255·512) >> 10 = 127.
    out |= (((a * (1024 - w) + b * w) >> 10) & 0xFF) << shift;
  }
  return out;
}

void FillGradientPlain(TVirtualCanvas& canvas, const TRect& rect, TColor c1, TColor c2, bool vertical,
                       uint8_t kind) {
  canvas.SetBrushStyle(bsSolid);
  const TPixelARGB p1 = ColorToPixel(c1), p2 = ColorToPixel(c2);
  // n is the last index along the gradient. A length of 11 gives n = 10, step 0.1 and lines d =
  // 0..10.
  const int32_t n = (vertical ? rect.Height() : rect.Width()) - 1;
  if (n <= 0) return;
  const double step = 1.0 / n;
  TColor last = clNone;
  for (int32_t d = 0; d <= n; ++d) {
    const TColor c = PixelToColor(BlendPixels1024(p1, p2, GradientRatio(kind, d, step)));
    // The brush is set only on the first line and when the colour changes, so neighbouring lines
    // of the same colour reuse it.
    if (d == 0 || c != last) canvas.SetBrushTColor(c);
    last = c;
    if (vertical)
      canvas.FillRectAt({rect.Left, rect.Top + d, rect.Right, rect.Top + d + 1});
    else
      canvas.FillRectAt({rect.Left + d, rect.Top, rect.Left + d + 1, rect.Bottom});
  }
}

void FillGradientBrushed(TVirtualCanvas& canvas, const TRect& rect, TColor c1, TColor c2, bool vertical,
                         uint8_t kind, const TFillGradientFX* effect, int32_t screenBitsPerPixel) {
  // Screens with fewer than 15 bits per pixel, or a call without an effect, get the plain fill
  // with the same kind.
  if (!effect || screenBitsPerPixel < 15) {
    FillGradientPlain(canvas, rect, c1, c2, vertical, kind);
    return;
  }
  // Written with red and blue exchanged: the band has always shown its
  // colours this way, and the windows' look depends on it.
  auto swapped = [](TPixelARGB p) { return (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu); };
  const TPixelARGB p1 = swapped(ColorToPixel(c1)), p2 = swapped(ColorToPixel(c2));
  // Positions run along the gradient; lines run across it, and each line gets its own transformed
  // ratios.
  const int32_t positions = vertical ? rect.Height() : rect.Width();
  const int32_t lines = vertical ? rect.Width() : rect.Height();
  // One position has no second colour to run to (and no step): nothing is drawn.
  if (positions < 2 || lines < 1) return;
  std::unique_ptr<TBitmap> work = GetWorkBitmap(rect.Width(), rect.Height(), pf32bit);
  if (!work) return;
  // The work bitmap goes back through ReleaseWorkBitmap on every exit after this point.
  TScopeExit giveBack([&] { ReleaseWorkBitmap(std::move(work)); });
  // With 2 positions the step is 1, so the first position is pure c1 and the last is pure c2.
  const double step = 1.0 / (positions - 1);
  std::vector<double> base(static_cast<size_t>(positions)), ratios;
  // The base ratios are computed once; only the effect's shift differs between lines.
  for (int32_t j = 0; j < positions; ++j) base[static_cast<size_t>(j)] = GradientRatio(kind, j, step);
  for (int32_t i = 0; i < lines; ++i) {
    effect->Transform(base, ratios, i);
    for (int32_t j = 0; j < positions; ++j) {
      const TPixelARGB px = BlendPixels1024(p1, p2, ratios[static_cast<size_t>(j)]);
      // In a vertical band a line is a column (x = i) and a position is a row.
      const int32_t x = vertical ? i : j, y = vertical ? j : i;
      // The work bitmap is pf32bit, so each scan line can be addressed as an array of 32-bit
      // pixels.
      reinterpret_cast<TPixelARGB*>(work->ScanLine(y))[x] = px;
    }
  }
  canvas.DrawAt(rect.Left, rect.Top, *work);
}

// ------------------------------------------------------------------ control

TCustomGradient::TCustomGradient(QWidget* parent) : QWidget(parent) {
  Font.Name = u"Arial";
  Font.Size = 14;
  Font.Style = fsBold;
  Font.Color = clBtnFace;
  // Every paint covers the whole widget with the back buffer, so Qt need not clear it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  resize(100, 32);
  // Pairs with the unregister in the destructor, so language changes reach only live controls;
  // LanguageChanged then repaints.
  uimultilang::RegisterLiveControl(this);
}

TCustomGradient::~TCustomGradient() { uimultilang::UnregisterLiveControl(this); }

void TCustomGradient::SetGlyphStandard(const String& name) {
  // The same name returns early and does not repaint.
  if (name == FGlyphStandard) return;
  FGlyphStandard = name;
  // An empty name keeps the picture. During loading the picture also stays, and Loaded settles
  // which one wins.
  if (!name.empty() && !FLoading) FGlyph.reset();
  Changed();
}

void TCustomGradient::SetGlyph(const TBitmap& picture) {
  FGlyph = std::make_unique<TBitmap>(picture);
  if (!FLoading) FGlyphStandard.clear();
  Changed();
}

void TCustomGradient::ClearGlyph() {
  FGlyph.reset();
  if (!FLoading) FGlyphStandard.clear();
  Changed();
}

void TCustomGradient::SetBackground(const TBitmap& picture) {
  FBackground = std::make_unique<TBitmap>(picture);
  Changed();
}

void TCustomGradient::ClearBackground() {
  FBackground.reset();
  Changed();
}

void TCustomGradient::SetBackgroundStandard(const String& name) {
  if (name == FBackgroundStandard) return;
  FBackgroundStandard = name;
  FBackground.reset();
  Changed();
}

void TCustomGradient::Loaded() {
  FLoading = false;
  // Order matters: an empty picture read from a form is dropped first, so it cannot clear a
  // standard name that is still valid.
  if (FGlyph && FGlyph->Empty()) FGlyph.reset();
  if (FGlyph) FGlyphStandard.clear();
  Changed();
}

int32_t TCustomGradient::ScreenBitsPerPixel() const {
  // A positive override, set by tests, wins over the real screen depth. With no screen at all, 32
  // is assumed.
  if (FScreenBits > 0) return FScreenBits;
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  return s ? s->depth() : 32;
}

QImage TCustomGradient::PaintToImage() {
  // Width and height are at least 1, so a collapsed widget still yields a valid image.
  QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_BGR888);
  // The button-face fill is what shows where nothing is drawn, for example on a band one line long
  // or with a missing picture.
  img.fill(ToQColor(clBtnFace));
  Draw(img);
  ++FPaintCount;
  return img;
}

void TCustomGradient::paintEvent(QPaintEvent*) {
  const QImage img = PaintToImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

namespace {

// The picture a property shows: the assigned one, else the standard icon named.
const TBitmap* PictureOf(const std::unique_ptr<TBitmap>& picture, const String& standard, IBitmapPtr& holder) {
  // An empty assigned picture falls through to the standard icon.
  if (picture && !picture->Empty()) return picture.get();
  if (!standard.empty() && StandardIconExists(standard)) {
    // holder keeps the icon alive while the returned pointer is used, which is why Draw keeps its
    // holders until it ends.
    holder = GetStandardIcon(standard);
    if (holder) return &holder->Bitmap();
  }
  return nullptr;
}

constexpr uint32_t kPathEllipsis = 0x4000;

}  // namespace

void TCustomGradient::Draw(QImage& img) {
  TCanvas canvas(&img);
  canvas.Font = Font;
  TDrawCanvas draw(&canvas);
  draw.GetClipRect(draw.ClipRect);
  const int32_t w = img.width(), h = img.height();
  const TRect client{0, 0, w, h};

  IBitmapPtr glyphHolder, backgroundHolder;
  const TBitmap* glyph = PictureOf(FGlyph, FGlyphStandard, glyphHolder);
  const TBitmap* background = PictureOf(FBackground, FBackgroundStandard, backgroundHolder);

  switch (FBackgroundStyle) {
    case bsTiledBackground:
      if (background && background->Width() > 0 && background->Height() > 0) {
        // Tiles start at the origin; the partial tiles at the right and bottom edges are cut off
        // by the image's edge.
        const TBitmap tile(*background);
        for (int32_t y = 0; y < h; y += tile.Height())
          for (int32_t x = 0; x < w; x += tile.Width()) canvas.Draw(x, y, tile);
      }
      break;
    case bsStretchedBackGround:
      if (background) canvas.StretchDraw(client, *background);
      break;
    case bsGradientOnly:
    case bsBrushedGradient: {
      // A reversed orientation swaps the two colours instead of running the fill backwards.
      const bool reversed = FOrientation == goRightToLeft || FOrientation == goBottomToTop;
      const bool vertical = FOrientation == goTopToBottom || FOrientation == goBottomToTop;
      const TColor c1 = reversed ? FColorEnd : FColorBegin, c2 = reversed ? FColorBegin : FColorEnd;
      if (FBackgroundStyle == bsGradientOnly) {
        FillGradientPlain(draw, client, c1, c2, vertical, 0);
      } else {
        // The effect is rebuilt on each paint; its tables are deterministic, so repaints match.
        const TGradientBrushMetalFX effect(2, 0.2);
        FillGradientBrushed(draw, client, c1, c2, vertical, 1, &effect, ScreenBitsPerPixel());
      }
      break;
    }
  }

  if (FBorderStyle == bsSingle) {
    canvas.Brush.Color = FBorderColor;
    canvas.FrameRect(client);
  }

  TRect r = client;
  InflateRect(r, -FBorderMargin, -FBorderMargin);
  // Inset by the margin on all sides, then moved up one pixel at the top.
  r.Top -= 1;

  if (glyph && glyph->Width() > 0) {
    const int32_t gw = glyph->Width(), gh = glyph->Height();
    int32_t gx = 0, gy = 0;
    switch (FGlyphAlignment) {
      case taLeftJustify:
        gx = FBorderMargin;
        // The text rectangle starts past the glyph and a second margin. With margin 6 and a glyph
        // 10 wide, text starts at x = 22.
        r.Left += gw + FBorderMargin;
        break;
      case taRightJustify:
        gx = w - FBorderMargin - gw;
        r.Right -= gw + FBorderMargin;
        break;
      case taCenter:
        // A centred glyph does not narrow the text rectangle, so the caption may overlap it.
        gx = (w - gw) / 2;
        break;
    }
    switch (FGlyphLayout) {
      case tlTop: gy = FBorderMargin; break;
      // Vertical centring: height 41 and a glyph 10 tall give gy = 15.
      case tlCenter: gy = (h - gh) / 2; break;
      case tlBottom: gy = h - FBorderMargin - gh; break;
    }
    // A 32-bit glyph is drawn with its alpha. Any other glyph is converted to 24 bits and drawn
    // with the bitmap's transparency.
    if (FGlyphTransparent && glyph->PixelFormat() == pf32bit) {
      DrawAlphaBitmap(canvas, gx, gy, *glyph);
    } else if (FGlyphTransparent) {
      TBitmap copy(*glyph);
      copy.SetPixelFormat(pf24bit);
      copy.SetTransparent(true);
      canvas.Draw(gx, gy, copy);
    } else {
      canvas.Draw(gx, gy, *glyph);
    }
  }

  if (!FCaption.empty()) {
    String text = uimultilang::TranslateIfMultiLang(FCaption, FMultiLang, FMultiLangType);
    // A clear brush keeps the text from painting a background box over the band.
    canvas.Brush.Style = bsClear;
    uint32_t format = DT_NOPREFIX | DT_NOCLIP;
    if (FCaptionAlignment == taRightJustify) format |= DT_RIGHT;
    if (FCaptionAlignment == taCenter) format |= DT_CENTER;
    if (FCaptionLayout == tlCenter) format |= DT_VCENTER | DT_SINGLELINE;
    if (FCaptionLayout == tlBottom) format |= DT_BOTTOM;
    if (FEllipsisStyle == gesEndEllipsis) format |= DT_END_ELLIPSIS | DT_SINGLELINE;
    if (FEllipsisStyle == gesPathEllipsis) {
      // The middle of the text gives way, so the end of a path stays readable.
      format |= DT_SINGLELINE | kPathEllipsis;
      const QFontMetrics fm(canvas.Font.ToQFont());
      // The width is clamped at 0 for when the margins leave the text rectangle inverted.
      text = FromQString(fm.elidedText(ToQString(text), Qt::ElideMiddle, std::max(r.Width(), 0)));
    }
    draw.DrawText(text, r, format & ~kPathEllipsis);
  }
}

}  // namespace olvarn
