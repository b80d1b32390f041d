// The parts of the owner-drawn controls painted with visual themes: through
// the running Qt style, at the control's own geometry and in the state of
// each part. Without themes (SetUseVisualStyles(false)) the controls paint
// their classic form instead.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QStyle>
#include <QStyleOptionSlider>
#include <cstdint>
#include <functional>

class QPainter;
class QWidget;

namespace olvarn {

struct TScrollBarGeometry;

// The states of a part, in the order of the theme's state offsets (0 to 3).
enum TThemedPartState : uint8_t { tpsNormal, tpsHot, tpsPressed, tpsDisabled };

// Whether the controls paint with visual themes: the window layer's switch.
bool ThemesActive();

// Disabled before pressed before hot.
TThemedPartState ThemedPartState(bool enabled, bool pressed, bool hot);

// The theme elements the parts paint as, in families of four states: the
// state's offset (TThemedPartState) from the family's Normal element. The
// running style paints each through the style's own part and state.
//
// The combo-box class: the drop-down button.
enum TThemedComboBox : uint8_t {
  tcDropDownButtonNormal, tcDropDownButtonHot, tcDropDownButtonPressed, tcDropDownButtonDisabled
};
// The scroll-bar class. Both tracks of a bar are its lower track. The gripper
// is the one the style draws on its thumb (tsThumbBtn...), in the thumb's state
// (Fusion draws none).
enum TThemedScrollBar : uint8_t {
  tsArrowBtnUpNormal, tsArrowBtnUpHot, tsArrowBtnUpPressed, tsArrowBtnUpDisabled,
  tsArrowBtnDownNormal, tsArrowBtnDownHot, tsArrowBtnDownPressed, tsArrowBtnDownDisabled,
  tsArrowBtnLeftNormal, tsArrowBtnLeftHot, tsArrowBtnLeftPressed, tsArrowBtnLeftDisabled,
  tsArrowBtnRightNormal, tsArrowBtnRightHot, tsArrowBtnRightPressed, tsArrowBtnRightDisabled,
  tsThumbBtnHorzNormal, tsThumbBtnHorzHot, tsThumbBtnHorzPressed, tsThumbBtnHorzDisabled,
  tsThumbBtnVertNormal, tsThumbBtnVertHot, tsThumbBtnVertPressed, tsThumbBtnVertDisabled,
  tsLowerTrackHorzNormal, tsLowerTrackHorzHot, tsLowerTrackHorzPressed, tsLowerTrackHorzDisabled,
  tsLowerTrackVertNormal, tsLowerTrackVertHot, tsLowerTrackVertPressed, tsLowerTrackVertDisabled,
  tsGripperHorzNormal, tsGripperHorzHot, tsGripperHorzPressed, tsGripperHorzDisabled,
  tsGripperVertNormal, tsGripperVertHot, tsGripperVertPressed, tsGripperVertDisabled,
};

// The element of the family (its Normal element) in the state, and back.
constexpr TThemedComboBox ThemedElement(TThemedComboBox family, TThemedPartState state) {
  return static_cast<TThemedComboBox>(static_cast<int>(family) + static_cast<int>(state));
}
constexpr TThemedScrollBar ThemedElement(TThemedScrollBar family, TThemedPartState state) {
  return static_cast<TThemedScrollBar>(static_cast<int>(family) + static_cast<int>(state));
}
constexpr TThemedPartState ThemedStateOf(TThemedComboBox element) { return static_cast<TThemedPartState>(element % 4); }
constexpr TThemedPartState ThemedStateOf(TThemedScrollBar element) { return static_cast<TThemedPartState>(element % 4); }

// The combo box's drop-down button: disabled when the control is disabled or
// has no items, else pressed, else hot, else normal.
TThemedComboBox ThemedDropDownButton(bool enabled, bool hasItems, bool pressed, bool hot);

// The elements of a scroll bar's parts in order along it: first arrow, track
// before the thumb, thumb, track after it, last arrow (the scroll bar's part
// codes 1, 3, 4, 5, 2).
struct TThemedScrollBarParts {
  TThemedScrollBar FirstArrow = tsArrowBtnUpNormal, TrackBefore = tsLowerTrackVertNormal,
                   Thumb = tsThumbBtnVertNormal, TrackAfter = tsLowerTrackVertNormal,
                   LastArrow = tsArrowBtnDownNormal;
};
// The parts of a bar, each in its state (disabled before pressed before hot;
// pressedPart and hotPart are part codes).
TThemedScrollBarParts ThemedScrollBarParts(bool vertical, bool enabled, uint8_t pressedPart, uint8_t hotPart);

// The option under which the style's scroll bar, laid out by the style with
// the bar's thickness as its arrow size, has exactly the bar's parts: the
// range and page are the bar's pixels. Its rectangle starts at (0, 0).
QStyleOptionSlider ThemedScrollBarOption(const QWidget* control, const QRect& bar, bool vertical,
                                         const TScrollBarGeometry& g);
// The style the scroll bars paint through: the running style with the bar's
// thickness as its scroll-bar extent.
QStyle* ThemedScrollBarStyle(const QWidget* control, int thickness);

// Paints the bar (client rectangle bar) part by part, each as its element.
void PaintThemedScrollBar(QPainter& p, const QWidget* control, const QRect& bar, bool vertical,
                          const TScrollBarGeometry& g, const TThemedScrollBarParts& parts);

// The last pictures a part painted, each with what it depends on: a key (its
// state, size, palette, style) and the pixels it was painted over. A paint
// of the same key over the same pixels copies the picture instead of asking
// the style again, which gives the same pixels: the part paints only inside
// its rectangle. Two pictures are kept, as an area paints over the content
// and then over the content with itself on top.
class TThemedPictureCache {
 public:
  void Paint(QImage& target, const QRect& r, const QByteArray& key, const std::function<void(QPainter&)>& paint);

 private:
  struct TEntry {
    QByteArray Key;
    QImage Under, Picture;
  };
  TEntry FEntries[2];
};

// The drop-down button of a combo box: the style's button panel with its
// down arrow, in the element's state.
void PaintThemedDropDownButton(QPainter& p, const QWidget* control, const QRect& r, TThemedComboBox element);

}  // namespace olvarn
