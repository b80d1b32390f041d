/*
 * A push button that paints itself completely into an offscreen RGB32 image, which paintEvent then
 * copies onto the widget. DrawButton draws a background, either a style bevel or classic edges
 * according to a process-wide switch, then measures the caption and obtains a glyph from
 * PreparedGlyph. The glyph comes from an assigned bitmap or a named standard icon, is cut to its
 * first cell, and is greyed when disabled and scaled to the widget's density. The glyph and
 * caption are placed by anchor and layout, and a focus frame is added last. Setters, hover changes
 * and enable changes call update() so the next paint rebuilds the image.
 */
#include "ui/bit_btn97.h"

#include <QEnterEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <atomic>

#include "ui/color.h"
#include "ui/standard_icons.h"

namespace olvarn {

namespace {
// One process-wide switch, atomic so any thread may flip it; it starts on, which selects the style
// bevel in DrawButton.
std::atomic<bool> gVisualStyles{true};
}

void SetUseVisualStyles(bool on) { gVisualStyles = on; }
bool UseVisualStyles() { return gVisualStyles; }

TColor DisabledTextColor() {
  // Computed once, as at start of the program; the palette is set by then.
  static const TColor c = BlendColors(clBtnFace, clBtnText, 0.5);
  return c;
}

TBitBtn97::TBitBtn97(QWidget* parent) : QPushButton(parent) {
  // DrawButton fills every pixel, so Qt can skip erasing the background; WA_Hover is needed for
  // the enter and leave events that drive FHover.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_Hover);
}

TBitBtn97::~TBitBtn97() = default;

void TBitBtn97::SetCaption(const String& caption) {
  FCaption = caption;
  // FCaption keeps the untranslated text, while QPushButton gets the translated one.
  setText(ToQString(DisplayCaption()));
  update();
}

void TBitBtn97::SetGlyphStandard(const String& name) {
  FGlyphStandard = name;
  // PreparedGlyph reads the standard icon only when FGlyph is empty, so naming one clears the
  // bitmap; an empty name keeps the current bitmap.
  if (!name.empty()) FGlyph.Clear();
  update();
}

void TBitBtn97::SetGlyph(const TBitmap& glyph) {
  FGlyph.Assign(glyph);
  update();
}

// A positive override wins over the density measured for the widget.
int32_t TBitBtn97::CurrentPPI() const { return FPPIOverride > 0 ? FPPIOverride : WidgetPixelsPerInch(this); }

String TBitBtn97::DisplayCaption() const {
  return uimultilang::TranslateIfMultiLang(FCaption, FMultiLang, FMultiLangType);
}

// Returns null when the named icon is missing, when the source is empty, or when a cell would be
// zero pixels wide; callers then lay out the button without a glyph.
std::unique_ptr<TBitmap> TBitBtn97::PreparedGlyph() {
  const TBitmap* source = &FGlyph;
  int32_t numGlyphs = FNumGlyphs;
  IBitmapPtr standard;
  if (FGlyph.Empty() && !FGlyphStandard.empty()) {
    standard = GetStandardIcon(FGlyphStandard, DesignPixelsPerInch);
    if (!standard) return nullptr;
    source = &standard->Bitmap();
    // A standard icon twice as wide as it is high counts as two cells, so 32×16 gives two 16×16
    // glyphs.
    numGlyphs = source->Width() == 2 * source->Height() ? 2 : 1;
  }
  if (source->Empty()) return nullptr;
  // Only the first cell is used: a 64-pixel-wide bitmap with FNumGlyphs 4 gives a 16-pixel glyph.
  const int32_t gw = source->Width() / numGlyphs, gh = source->Height();
  if (gw <= 0) return nullptr;
  auto glyph = std::make_unique<TBitmap>(pf32bit);
  QImage first = source->Image().copy(0, 0, gw, gh).convertToFormat(QImage::Format_ARGB32);
  if (source->PixelFormat() != pf32bit && source->Transparent()) {
    // The transparent colour of a classic glyph becomes alpha 0.
    const QRgb key = 0xFF000000u | ToQColor(source->TransparentColor()).rgb();
    for (int y = 0; y < first.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(first.scanLine(y));
      for (int x = 0; x < first.width(); ++x)
        if (row[x] == key) row[x] = 0;
    }
  }
  glyph->SetImage(first);
  if (!isEnabled()) RecolorGrayscale(*glyph, clBtnShadow, clBtnFace);
  const int32_t ppi = CurrentPPI();
  // Truncating integer scaling: at twice the design density, a 16×16 cell becomes 32×32.
  if (ppi != DesignPixelsPerInch) ResizeBitmap(*glyph, gw * ppi / DesignPixelsPerInch, gh * ppi / DesignPixelsPerInch);
  return glyph;
}

void TBitBtn97::DrawButton(QImage& img) {
  const int32_t ppi = CurrentPPI();
  const int32_t w = img.width(), h = img.height();
  TCanvas c(&img);
  const bool pressed = isDown();
  const bool enabled = isEnabled();
  const TRect r{0, 0, w, h};

  // 1. Background.
  c.Brush.Color = clBtnFace;
  c.FillRect(r);
  if (UseVisualStyles()) {
    QStyleOptionButton opt;
    opt.initFrom(this);
    opt.rect = QRect(0, 0, w, h);
    // initFrom copies the widget's live state, so sunken, hover and focus are cleared first, and
    // only the first matching case in the chain below sets one of them.
    opt.state &= ~(QStyle::State_Sunken | QStyle::State_MouseOver | QStyle::State_HasFocus);
    if (!enabled)
      opt.state &= ~QStyle::State_Enabled;
    else if (pressed)
      opt.state |= QStyle::State_Sunken;
    else if (FHover)
      opt.state |= QStyle::State_MouseOver;
    else if (hasFocus())
      opt.features |= QStyleOptionButton::DefaultButton;
    opt.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
    QPainter p(&img);
    style()->drawControl(QStyle::CE_PushButtonBevel, &opt, &p, this);
  } else {
    // The second edge deepens the bottom and right sides of the classic frame.
    c.DrawEdge(r, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    c.DrawEdge(r, BDR_SUNKENOUTER, BF_BOTTOM | BF_RIGHT);
  }

  // 2. Content rectangle.
  TRect content = r;
  // The content area is inset two pixels on each side, scaled by density.
  InflateRect(content, -ScaleByPPI(2, ppi), -ScaleByPPI(2, ppi));

  // 3. Caption.
  String caption = FShowCaption ? DisplayCaption() : String();
  c.Font = Font;
  c.Font.PixelsPerInch = ppi;
  c.Font.Color = enabled ? Font.Color : clBtnShadow;
  c.Brush.Style = bsClear;
  TRect textRect{0, 0, content.Width(), 0};
  uint32_t textFormat = DT_CENTER | (FWordWrap ? DT_WORDBREAK : DT_SINGLELINE);
  // DT_CALCRECT only measures, within the content width, and fills textRect; with no caption, tw
  // and th stay 0.
  if (!caption.empty()) c.DrawText(caption, textRect, textFormat | DT_CALCRECT);
  const int32_t tw = caption.empty() ? 0 : textRect.Width(), th = caption.empty() ? 0 : textRect.Height();

  // 4. Glyph.
  std::unique_ptr<TBitmap> glyph = PreparedGlyph();
  const int32_t gw = glyph ? glyph->Width() : 0, gh = glyph ? glyph->Height() : 0;

  // 5. Placement.
  const int32_t spacing = caption.empty() ? 0 : ScaleByPPI(4, ppi);
  TPoint gp{0, 0}, tp{0, 0};
  const int32_t cx = content.Left, cy = content.Top, cw = content.Width(), ch = content.Height();
  if (!glyph) {
    tp = {cx + (cw - tw) / 2 - 1, cy + (ch - th) / 2};
  } else if (FGlyphAnchor == bgaLeft) {
    // Measured from the image edge rather than the content rectangle, and independent of FLayout:
    // a 16-pixel glyph sits at x 8 and the caption at x 32.
    gp = {gw / 2, cy + (ch - gh) / 2};
    tp = {2 * gw, cy + (ch - th) / 2};
  } else if (FLayout == blGlyphLeft || FLayout == blGlyphRight) {
    const int32_t total = gw + spacing + tw;
    // For example, with cw 100, gw 16, spacing 4 and tw 40, total is 60 and x0 is cx + 20.
    const int32_t x0 = cx + (cw - total) / 2;
    if (FLayout == blGlyphLeft) {
      gp.X = x0;
      tp.X = x0 + gw + spacing;
    } else {
      tp.X = x0;
      gp.X = x0 + tw + spacing;
    }
    gp.Y = cy + (ch - gh) / 2;
    tp.Y = cy + (ch - th) / 2;
  } else {
    // For top and bottom layouts, the same centring is done vertically, and each item is centred
    // horizontally on its own.
    const int32_t total = gh + spacing + th;
    const int32_t y0 = cy + (ch - total) / 2;
    if (FLayout == blGlyphTop) {
      gp.Y = y0;
      tp.Y = y0 + gh + spacing;
    } else {
      tp.Y = y0;
      gp.Y = y0 + th + spacing;
    }
    gp.X = cx + (cw - gw) / 2;
    tp.X = cx + (cw - tw) / 2;
  }

  // 6. Glyph one pixel low; caption centred in its measured rectangle.
  if (glyph) {
    if (glyph->PixelFormat() == pf32bit)
      DrawAlphaBitmap(c, gp.X, gp.Y + 1, *glyph);
    else {
      glyph->SetTransparent(true);
      c.Draw(gp.X, gp.Y + 1, *glyph);
    }
  }
  if (!caption.empty()) {
    TRect tr = Bounds(tp.X, tp.Y, tw, th);
    // The rectangle is exactly the measured size, so DT_NOCLIP keeps the last pixel row or column
    // from being cut.
    c.DrawText(caption, tr, textFormat | DT_NOCLIP);
  }

  // 7. Focus frame.
  if (hasFocus() && (focusPolicy() & Qt::TabFocus)) {
    TRect fr = content;
    InflateRect(fr, -3, -3);
    c.DrawFocusRect(fr);
  }
}

QImage TBitBtn97::PaintToImage() {
  // At least 1×1, so a widget of zero size still gets a valid image to draw into.
  QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  DrawButton(img);
  return img;
}

void TBitBtn97::paintEvent(QPaintEvent*) {
  const QImage img = PaintToImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

void TBitBtn97::enterEvent(QEnterEvent* e) {
  FHover = true;
  // Repaints only when enabled, since a disabled button drawn by DrawButton does not depend on
  // FHover.
  if (isEnabled()) update();
  QPushButton::enterEvent(e);
}

void TBitBtn97::leaveEvent(QEvent* e) {
  FHover = false;
  if (isEnabled()) update();
  QPushButton::leaveEvent(e);
}

void TBitBtn97::changeEvent(QEvent* e) {
  // The glyph's greying and the caption colour both depend on isEnabled, so the image must be
  // rebuilt.
  if (e->type() == QEvent::EnabledChange) update();
  QPushButton::changeEvent(e);
}

}  // namespace olvarn
