// The header band: a control painting a two-colour gradient (plain, or
// brushed with a streaked metal texture) or a tiled or stretched picture, an
// optional one-pixel border, a glyph and a caption. Drawn into a back buffer
// (PaintToImage) that the paint event copies.
#pragma once

#include <QWidget>
#include <array>
#include <memory>
#include <vector>

#include "ui/canvas.h"
#include "ui/graphics.h"
#include "ui/label97.h"
#include "ui/multi_lang_hook.h"

namespace olvarn {

enum TGradientOrientation { goLeftToRight, goRightToLeft, goTopToBottom, goBottomToTop };
enum TGradientStyle { gsWindowsSetup, gsNetscape, gsMorning, gsBlueBar, gsRedBar, gsNavyBar, gsSteelBar,
                      gsCustom, gsTavor };
enum TGradientBackgroundStyle { bsGradientOnly, bsTiledBackground, bsStretchedBackGround, bsBrushedGradient };
enum TGradientEllipsisStyle { gesNone, gesEndEllipsis, gesPathEllipsis };
enum TBorderStyle { bsNone, bsSingle };

// Turns the base ratios of the positions along a gradient into the ratios of
// one line across it.
class TFillGradientFX {
 public:
  virtual ~TFillGradientFX() = default;
  virtual void Transform(const std::vector<double>& base, std::vector<double>& result, int32_t line) const = 0;
};

// Brushed metal: every line shifts the ratios by a shaped sine wave, offset
// and scaled by a fixed table of noise, so lines differ as brushed streaks do.
// The tables are the same on every construction.
class TGradientBrushMetalFX final : public TFillGradientFX {
 public:
  TGradientBrushMetalFX(double periods, double strength);
  void Transform(const std::vector<double>& base, std::vector<double>& result, int32_t line) const override;

  static constexpr int32_t TableSize = 512;
  uint16_t Noise(int32_t i) const { return FNoise[static_cast<size_t>(i)]; }
  double Sine(int32_t i) const { return FSine[static_cast<size_t>(i)]; }

 private:
  std::array<uint16_t, TableSize> FNoise{};
  std::array<double, TableSize> FSine{};
  double FScale;
};

// The weighted mean of two ARGB pixels, weight round(ratio × 1024) of 1024 for c2.
TPixelARGB BlendPixels1024(TPixelARGB c1, TPixelARGB c2, double ratio);

// Plain fill of rect on the canvas, a line per row (vertical) or column, kind
// as GradientRatio. A rect one line long along the gradient draws nothing.
void FillGradientPlain(TVirtualCanvas& canvas, const TRect& rect, TColor c1, TColor c2, bool vertical,
                       uint8_t kind);
// Brushed fill through the effect, in a work bitmap drawn at the rect's
// top-left; the plain fill when there is no effect or the screen shows fewer
// than 15 bits per pixel.
void FillGradientBrushed(TVirtualCanvas& canvas, const TRect& rect, TColor c1, TColor c2, bool vertical,
                         uint8_t kind, const TFillGradientFX* effect, int32_t screenBitsPerPixel);

class TCustomGradient : public QWidget, public uimultilang::TLiveTextControl {
  Q_OBJECT

 public:
  explicit TCustomGradient(QWidget* parent = nullptr);
  ~TCustomGradient() override;

  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v) { FCaption = v; Changed(); }
  bool MultiLang() const { return FMultiLang; }
  void SetMultiLang(bool v) { FMultiLang = v; Changed(); }
  uimultilang::TDictionaryType MultiLangType() const { return FMultiLangType; }
  void SetMultiLangType(uimultilang::TDictionaryType t) { FMultiLangType = t; Changed(); }
  TGradientEllipsisStyle EllipsisStyle() const { return FEllipsisStyle; }
  void SetEllipsisStyle(TGradientEllipsisStyle v) {
    if (v != FEllipsisStyle) { FEllipsisStyle = v; Changed(); }
  }
  TColor ColorBegin() const { return FColorBegin; }
  void SetColorBegin(TColor v) { FColorBegin = v; Changed(); }
  TColor ColorEnd() const { return FColorEnd; }
  void SetColorEnd(TColor v) { FColorEnd = v; Changed(); }
  TGradientOrientation Orientation() const { return FOrientation; }
  void SetOrientation(TGradientOrientation v) { FOrientation = v; Changed(); }
  TBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TBorderStyle v) { FBorderStyle = v; Changed(); }
  TColor BorderColor() const { return FBorderColor; }
  void SetBorderColor(TColor v) { FBorderColor = v; Changed(); }
  TFont Font;
  void SetFont(const TFont& f) { Font = f; Changed(); }
  int32_t BorderMargin() const { return FBorderMargin; }
  // Negative values become 0.
  void SetBorderMargin(int32_t v) { FBorderMargin = v < 0 ? 0 : v; Changed(); }
  TTextLayout CaptionLayout() const { return FCaptionLayout; }
  void SetCaptionLayout(TTextLayout v) { FCaptionLayout = v; Changed(); }
  TAlignment CaptionAlignment() const { return FCaptionAlignment; }
  void SetCaptionAlignment(TAlignment v) { FCaptionAlignment = v; Changed(); }
  // Kept for forms that still set it: it changes nothing.
  void SetGradientStyle(TGradientStyle) {}
  // Painting goes through the back buffer either way; the flag is kept.
  bool DirectDraw() const { return FDirectDraw; }
  void SetDirectDraw(bool v) { FDirectDraw = v; }

  const String& GlyphStandard() const { return FGlyphStandard; }
  // A new name outside loading clears Glyph.
  void SetGlyphStandard(const String& name);
  // Null when no picture is assigned (an assigned picture may be empty).
  const TBitmap* Glyph() const { return FGlyph.get(); }
  // Outside loading clears GlyphStandard.
  void SetGlyph(const TBitmap& picture);
  void ClearGlyph();
  TTextLayout GlyphLayout() const { return FGlyphLayout; }
  void SetGlyphLayout(TTextLayout v) { FGlyphLayout = v; Changed(); }
  TAlignment GlyphAlignment() const { return FGlyphAlignment; }
  void SetGlyphAlignment(TAlignment v) { FGlyphAlignment = v; Changed(); }
  bool GlyphTransparent() const { return FGlyphTransparent; }
  void SetGlyphTransparent(bool v) { FGlyphTransparent = v; Changed(); }

  const TBitmap* Background() const { return FBackground.get(); }
  void SetBackground(const TBitmap& picture);
  void ClearBackground();
  TGradientBackgroundStyle BackgroundStyle() const { return FBackgroundStyle; }
  void SetBackgroundStyle(TGradientBackgroundStyle v) { FBackgroundStyle = v; Changed(); }
  const String& BackgroundStandard() const { return FBackgroundStandard; }
  // A new name clears Background.
  void SetBackgroundStandard(const String& name);

  // While a form is read: the glyph setters leave each other alone; Loaded
  // ends it (an empty Glyph is cleared, a Glyph with a picture clears GlyphStandard).
  void SetLoading() { FLoading = true; }
  void Loaded();
  bool Loading() const { return FLoading; }

  // Bits per pixel of the screen the brushed gradient checks; 0 (default)
  // asks the screen. Set for tests.
  void SetScreenBitsPerPixel(int32_t bits) { FScreenBits = bits; }
  int32_t ScreenBitsPerPixel() const;

  // The control as painted, at its current size.
  QImage PaintToImage();
  // The number of back buffers painted (repaints are counted, for tests).
  int32_t PaintCount() const { return FPaintCount; }

  void LanguageChanged() override { Changed(); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void Changed() { update(); }
  void Draw(QImage& img);

  String FCaption, FGlyphStandard, FBackgroundStandard;
  bool FMultiLang = true, FDirectDraw = false, FGlyphTransparent = false, FLoading = false;
  uimultilang::TDictionaryType FMultiLangType = uimultilang::dtApplication;
  TGradientEllipsisStyle FEllipsisStyle = gesNone;
  TColor FColorBegin = clBtnText, FColorEnd = clBtnFace, FBorderColor = clWindowFrame;
  TGradientOrientation FOrientation = goLeftToRight;
  TBorderStyle FBorderStyle = bsNone;
  int32_t FBorderMargin = 6;
  TTextLayout FCaptionLayout = tlCenter, FGlyphLayout = tlCenter;
  TAlignment FCaptionAlignment = taLeftJustify, FGlyphAlignment = taCenter;
  std::unique_ptr<TBitmap> FGlyph, FBackground;
  TGradientBackgroundStyle FBackgroundStyle = bsGradientOnly;
  int32_t FScreenBits = 0;
  int32_t FPaintCount = 0;
};

class TGradient : public TCustomGradient {
  Q_OBJECT
 public:
  explicit TGradient(QWidget* parent = nullptr) : TCustomGradient(parent) {}
};

}  // namespace olvarn
