/*
 * Paints scroll bars and combo-box drop-down buttons through the running Qt style, turning each
 * part's theme element into a style sub-control plus state flags. ThemedScrollBarParts picks each
 * part's element from the pressed and hot part codes. PaintThemedScrollBar then takes a proxy
 * style whose scroll-bar extent is the bar's thickness, builds a slider option whose range is
 * counted in pixels so the style lays out exactly the bar's own geometry, and draws each part
 * clipped to itself. The proxy is one shared static instance, rebuilt when the running style's
 * name changes. TThemedPictureCache keeps the last two painted pictures so an identical paint
 * becomes a row copy.
 */
#include "ui/controls/themed_parts.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <algorithm>
#include <cstring>

#include "ui/bit_btn97.h"
#include "ui/controls/interactive_control.h"

namespace olvarn {

namespace {

// The running style with the scroll-bar metrics of our bars: arrows as long
// as the bar is thick, no minimum thumb (ours has its own), never transient.
class TScrollBarMetricsStyle : public QProxyStyle {
 public:
  // Key holds the wrapped style's name so ThemedScrollBarStyle can tell when the running style has
  // changed.
  explicit TScrollBarMetricsStyle(const QString& key) : QProxyStyle(key), Key(key) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    // Extent is set on each call by ThemedScrollBarStyle, so the style's arrows are exactly
    // g.Thickness long.
    if (metric == PM_ScrollBarExtent) return Extent;
    // A minimum of 1 stops the style from lengthening a thumb beyond the geometry's ThumbEnd -
    // ThumbStart.
    if (metric == PM_ScrollBarSliderMin) return 1;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_ScrollBar_Transient) return 0;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
  QString Key;
  // Only a default; ThemedScrollBarStyle overwrites it before every use.
  int Extent = 17;
};

// Without a control, the application's style is used.
QStyle* RunningStyle(const QWidget* control) {
  return control != nullptr ? control->style() : QApplication::style();
}

// sbpThumb and any unknown code fall to the slider.
QStyle::SubControl MainSubControl(int part) {
  switch (part) {
    case sbpFirstArrow: return QStyle::SC_ScrollBarSubLine;
    case sbpLastArrow: return QStyle::SC_ScrollBarAddLine;
    case sbpTrackBefore: return QStyle::SC_ScrollBarSubPage;
    case sbpTrackAfter: return QStyle::SC_ScrollBarAddPage;
    default: return QStyle::SC_ScrollBarSlider;
  }
}

// Clears the bits it owns first, so flags copied by initFrom, such as focus, don't mix with the
// part's state; State_Enabled is removed only for tpsDisabled.
void ApplyState(QStyleOption& o, TThemedPartState state) {
  o.state &= ~(QStyle::State_Sunken | QStyle::State_MouseOver | QStyle::State_On | QStyle::State_HasFocus |
               QStyle::State_Raised);
  switch (state) {
    case tpsDisabled:
      o.state &= ~QStyle::State_Enabled;
      // The palette group is switched as well, so the style takes its colours from the Disabled
      // group.
      o.palette.setCurrentColorGroup(QPalette::Disabled);
      break;
    case tpsPressed: o.state |= QStyle::State_Sunken; break;
    case tpsHot: o.state |= QStyle::State_MouseOver | QStyle::State_Raised; break;
    case tpsNormal: o.state |= QStyle::State_Raised; break;
  }
}

}  // namespace

bool ThemesActive() { return UseVisualStyles(); }

TThemedPartState ThemedPartState(bool enabled, bool pressed, bool hot) {
  // Disabled wins over pressed, which wins over hot: (false, true, true) gives tpsDisabled.
  if (!enabled) return tpsDisabled;
  if (pressed) return tpsPressed;
  return hot ? tpsHot : tpsNormal;
}

TThemedComboBox ThemedDropDownButton(bool enabled, bool hasItems, bool pressed, bool hot) {
  // A combo box with no items shows its button as disabled even when the control is enabled.
  return ThemedElement(tcDropDownButtonNormal, ThemedPartState(enabled && hasItems, pressed, hot));
}

TThemedScrollBarParts ThemedScrollBarParts(bool vertical, bool enabled, uint8_t pressedPart, uint8_t hotPart) {
  // Each part compares its own code with both pressedPart and hotPart, so one part can be pressed
  // while another is hot.
  auto element = [&](TThemedScrollBar family, uint8_t part) {
    return ThemedElement(family, ThemedPartState(enabled, pressedPart == part, hotPart == part));
  };
  // Both tracks take the lower-track family.
  const TThemedScrollBar track = vertical ? tsLowerTrackVertNormal : tsLowerTrackHorzNormal;
  return {element(vertical ? tsArrowBtnUpNormal : tsArrowBtnLeftNormal, sbpFirstArrow),
          element(track, sbpTrackBefore), element(vertical ? tsThumbBtnVertNormal : tsThumbBtnHorzNormal, sbpThumb),
          element(track, sbpTrackAfter), element(vertical ? tsArrowBtnDownNormal : tsArrowBtnRightNormal, sbpLastArrow)};
}

QStyle* ThemedScrollBarStyle(const QWidget* control, int thickness) {
  // One instance for the whole process; the QPointer goes null if the application deletes it as
  // its child.
  static QPointer<TScrollBarMetricsStyle> style;
  const QString key = RunningStyle(control)->name();
  // Rebuilt on a new style name, because the proxy wraps the style created from that key.
  if (!style || style->Key != key) {
    delete style.data();
    style = new TScrollBarMetricsStyle(key);
    // Goes with the application, as the styles do.
    style->setParent(qApp);
  }
  // Set on every call, so the shared instance carries the thickness of the latest caller; zero or
  // negative thickness becomes 1.
  style->Extent = std::max(thickness, 1);
  return style;
}

QStyleOptionSlider ThemedScrollBarOption(const QWidget* control, const QRect& bar, bool vertical,
                                         const TScrollBarGeometry& g) {
  QStyleOptionSlider o;
  // Palette and state come from the control when there is one; otherwise the option keeps its
  // defaults.
  if (control != nullptr) o.initFrom(control);
  // Forced left-to-right, because the geometry counts from the left edge and a mirrored layout
  // would not match it.
  o.direction = Qt::LeftToRight;
  o.rect = QRect(0, 0, bar.width(), bar.height());
  o.orientation = vertical ? Qt::Vertical : Qt::Horizontal;
  if (vertical)
    o.state &= ~QStyle::State_Horizontal;
  else
    o.state |= QStyle::State_Horizontal;
  // In pixels: a page of the thumb's length over a range of the free track,
  // so that the style's thumb is ours to the pixel.
  const int track = g.Length - 2 * g.Thickness;
  const int thumb = g.ThumbEnd - g.ThumbStart;
  o.minimum = 0;
  // Clamped to 0 when the thumb fills the whole track, so the range never inverts.
  o.maximum = std::max(track - thumb, 0);
  // At least 1, so a zero-length thumb still has a valid page.
  o.pageStep = std::max(thumb, 1);
  o.singleStep = 1;
  o.sliderPosition = o.sliderValue = std::clamp(g.ThumbStart - g.Thickness, 0, o.maximum);
  o.upsideDown = false;
  o.subControls = QStyle::SC_All;
  // No part is active here; PaintThemedScrollBar marks the hot or pressed one.
  o.activeSubControls = QStyle::SC_None;
  return o;
}

void PaintThemedScrollBar(QPainter& p, const QWidget* control, const QRect& bar, bool vertical,
                          const TScrollBarGeometry& g, const TThemedScrollBarParts& parts) {
  // An empty bar returns before it touches the shared style.
  if (bar.width() <= 0 || bar.height() <= 0) return;
  QStyle* style = ThemedScrollBarStyle(control, g.Thickness);
  const QStyleOptionSlider base = ThemedScrollBarOption(control, bar, vertical, g);
  // A bar-local rectangle from..to along the bar, spanning its full thickness across.
  auto along = [&](int from, int to) {
    return vertical ? QRect(0, from, bar.width(), to - from) : QRect(from, 0, to - from, bar.height());
  };
  struct TPart {
    int Code;
    QRect Rect;
    TThemedScrollBar Element;
  };
  // Tracks first: the style's groove may fill the whole bar, clipped here to
  // each track; then the thumb and the arrows over them.
  const TPart order[] = {
      {sbpTrackBefore, along(g.Thickness, g.ThumbStart), parts.TrackBefore},
      {sbpTrackAfter, along(g.ThumbEnd, g.Length - g.Thickness), parts.TrackAfter},
      {sbpThumb, along(g.ThumbStart, g.ThumbEnd), parts.Thumb},
      {sbpFirstArrow, along(0, g.Thickness), parts.FirstArrow},
      {sbpLastArrow, along(g.Length - g.Thickness, g.Length), parts.LastArrow},
  };
  p.save();
  // After the translation, the option's rectangle at (0, 0) lands on the bar.
  p.translate(bar.topLeft());
  for (const TPart& part : order) {
    // Skips parts with no area, such as an empty track when the thumb touches an arrow.
    if (part.Rect.intersected(base.rect).isEmpty()) continue;
    const bool track = part.Code == sbpTrackBefore || part.Code == sbpTrackAfter;
    // The thumb's and the arrows' edges may reach a pixel over their
    // neighbours, as in the style's own bars.
    const QRect clip = track ? part.Rect.intersected(base.rect) : base.rect;
    QStyleOptionSlider o = base;
    const QStyle::SubControl main = MainSubControl(part.Code);
    o.subControls = main;
    // The groove is requested too for styles that paint the track as groove rather than page
    // areas; the clip keeps it inside this track.
    if (track) o.subControls |= QStyle::SC_ScrollBarGroove;
    const TThemedPartState state = ThemedStateOf(part.Element);
    ApplyState(o, state);
    // Only a hot or pressed part is made active, so the style highlights only that part.
    if (state == tpsHot || state == tpsPressed) o.activeSubControls = main;
    p.save();
    p.setClipRect(clip);
    // Each part is drawn on its own, with only its own sub-controls enabled.
    style->drawComplexControl(QStyle::CC_ScrollBar, &o, &p, control);
    p.restore();
  }
  p.restore();
}

namespace {

// Compares r's rows in image with the first rows of rows at 4 bytes per pixel; Paint ensures a
// 32-bit image, r inside it and rows of r's size.
bool SameRows(const QImage& image, const QRect& r, const QImage& rows) {
  const size_t bytes = static_cast<size_t>(r.width()) * 4;
  for (int y = 0; y < r.height(); ++y)
    if (std::memcmp(image.constScanLine(r.top() + y) + static_cast<ptrdiff_t>(r.left()) * 4, rows.constScanLine(y),
                    bytes) != 0)
      return false;
  return true;
}

}  // namespace

void TThemedPictureCache::Paint(QImage& target, const QRect& r, const QByteArray& key,
                                const std::function<void(QPainter&)>& paint) {
  const QRect inside = r.intersected(target.rect());
  // Falls back to a direct paint unless the target is 32-bit and r lies wholly inside it, since
  // the row copies assume both.
  if (target.depth() != 32 || inside != r || r.isEmpty()) {
    QPainter p(&target);
    paint(p);
    return;
  }
  for (TEntry& e : FEntries) {
    // A hit needs the same key, the same size and the same pixels underneath, so the painted
    // result would be identical.
    if (e.Key != key || e.Under.size() != r.size() || !SameRows(target, r, e.Under)) continue;
    const size_t bytes = static_cast<size_t>(r.width()) * 4;
    for (int y = 0; y < r.height(); ++y)
      std::memcpy(target.scanLine(r.top() + y) + static_cast<ptrdiff_t>(r.left()) * 4, e.Picture.constScanLine(y),
                  bytes);
    // A hit leaves the entries' order unchanged, so eviction follows insertion order, not use.
    return;
  }
  TEntry fresh;
  fresh.Key = key;
  // Under is taken before painting and Picture after it.
  fresh.Under = target.copy(r);
  {
    QPainter p(&target);
    paint(p);
  }
  fresh.Picture = target.copy(r);
  // The newest entry goes to slot 0, and the old slot 1 is dropped.
  FEntries[1] = std::move(FEntries[0]);
  FEntries[0] = std::move(fresh);
}

void PaintThemedDropDownButton(QPainter& p, const QWidget* control, const QRect& r, TThemedComboBox element) {
  if (r.width() <= 0 || r.height() <= 0) return;
  const TThemedPartState state = ThemedStateOf(element);
  QStyle* style = RunningStyle(control);
  QStyleOptionButton o;
  if (control != nullptr) o.initFrom(control);
  o.rect = r;
  o.features = QStyleOptionButton::None;
  ApplyState(o, state);
  p.save();
  // The clip keeps the panel and arrow inside r.
  p.setClipRect(r);
  style->drawPrimitive(QStyle::PE_PanelButtonCommand, &o, &p, control);
  QStyleOption arrow = o;
  // The arrow is a square half the shorter side, at least 5 px: a 20x16 button gives side 8 at
  // offsets (6, 4).
  const int side = std::max(std::min(r.width(), r.height()) / 2, 5);
  arrow.rect = QRect(r.left() + (r.width() - side) / 2, r.top() + (r.height() - side) / 2, side, side);
  // A pressed arrow shifts by one pixel to follow the sunken panel.
  if (state == tpsPressed) arrow.rect.translate(1, 1);
  style->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, &p, control);
  p.restore();
}

}  // namespace olvarn
