// The library's push button: draws itself (themed or classic background,
// caption translated, glyph from its own bitmap or from the standard icon set,
// greyed when disabled, scaled to the monitor) into a back buffer.
#pragma once

#include <QPushButton>
#include <functional>

#include "ui/graphic_utils.h"
#include "ui/graphics.h"
#include "ui/multi_lang_hook.h"

namespace olvarn {

enum TButtonGlyphAnchor { bgaCaption, bgaLeft };
enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

// Whether controls draw with the platform style (QStyle) or the classic frames.
void SetUseVisualStyles(bool on);
bool UseVisualStyles();

class TBitBtn97 : public QPushButton {
  Q_OBJECT

 public:
  explicit TBitBtn97(QWidget* parent = nullptr);
  ~TBitBtn97() override;

  const String& Caption() const { return FCaption; }
  void SetCaption(const String& caption);
  const String& GlyphStandard() const { return FGlyphStandard; }
  // A non-empty name empties the glyph.
  void SetGlyphStandard(const String& name);
  TButtonGlyphAnchor GlyphAnchor() const { return FGlyphAnchor; }
  void SetGlyphAnchor(TButtonGlyphAnchor a) { FGlyphAnchor = a; update(); }
  bool MultiLang() const { return FMultiLang; }
  void SetMultiLang(bool v) { FMultiLang = v; update(); }
  uimultilang::TDictionaryType MultiLangType() const { return FMultiLangType; }
  void SetMultiLangType(uimultilang::TDictionaryType t) { FMultiLangType = t; update(); }
  bool ShowCaption() const { return FShowCaption; }
  void SetShowCaption(bool v) { FShowCaption = v; update(); }
  // The glyph strip: NumGlyphs images side by side, the first one drawn.
  TBitmap& Glyph() { return FGlyph; }
  void SetGlyph(const TBitmap& glyph);
  int32_t NumGlyphs() const { return FNumGlyphs; }
  void SetNumGlyphs(int32_t n) { FNumGlyphs = n < 1 ? 1 : n; update(); }
  TButtonLayout Layout() const { return FLayout; }
  void SetLayout(TButtonLayout l) { FLayout = l; update(); }
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool v) { FWordWrap = v; update(); }
  TFont Font;
  // The font stored with a form only when it differs from the parent's.
  bool ParentFont = true;
  bool Hovered() const { return FHover; }

  // Pixels per inch the button draws for: the monitor's unless set (0 = monitor).
  int32_t CurrentPPI() const;
  void SetPixelsPerInch(int32_t ppi) { FPPIOverride = ppi; update(); }

  // The whole button drawn into an image of its size.
  QImage PaintToImage();
  // The glyph as drawn (first image, greyed when disabled, scaled), empty when none.
  std::unique_ptr<TBitmap> PreparedGlyph();
  // Caption as shown.
  String DisplayCaption() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void DrawButton(QImage& img);

  String FCaption;
  String FGlyphStandard;
  TButtonGlyphAnchor FGlyphAnchor = bgaCaption;
  bool FMultiLang = true;
  uimultilang::TDictionaryType FMultiLangType = uimultilang::dtApplication;
  bool FShowCaption = true;
  TBitmap FGlyph;
  int32_t FNumGlyphs = 1;
  TButtonLayout FLayout = blGlyphLeft;
  bool FWordWrap = false;
  bool FHover = false;
  int32_t FPPIOverride = 0;
};

// The process-wide disabled-text colour: button face blended half-way towards
// button text.
TColor DisabledTextColor();

}  // namespace olvarn
