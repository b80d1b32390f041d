// The concrete areas: resize grip, flat / 3D / text / sort buttons, the
// plus-minus box and the scroll bar.
#include <QCursor>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/controls/interactive_control.h"
#include "ui/controls/scroll_popup.h"
#include "ui/controls/themed_parts.h"
#include "ui/multi_lang_hook.h"

namespace olvarn {

// ------------------------------------------------------------------ resize grip

void TICCResize::LeftDown(int32_t x, int32_t y) {
  TICCSquareArea::LeftDown(x, y);
  // A press while capture is already running does not restart the drag; the first start point is
  // kept.
  if (Captured) return;
  // Cleared so that a click without any move fires no OnResizeEnd.
  Moved = false;
  BeginCapture();
  StartX = CurX = x;
  StartY = CurY = y;
  if (OnResizeStart) OnResizeStart(nullptr);
}

void TICCResize::MouseMove(int32_t x, int32_t y) {
  // With no OnResizing handler, moves are ignored and Moved stays false.
  if (!Captured || !OnResizing) return;
  Moved = true;
  NewX = x;
  NewY = y;
  // Preset to true; the handler, called with a null sender, may clear Accept to reject NewX/NewY,
  // and CurX/CurY then keep the last accepted point.
  Accept = true;
  OnResizing(nullptr);
  if (Accept) {
    CurX = NewX;
    CurY = NewY;
  }
}

void TICCResize::LeftUp(int32_t, int32_t) {
  MouseLeave();
  Control->InvalidateContent();
  // OnResizeEnd fires only after at least one move reached OnResizing.
  if (Moved && OnResizeEnd) OnResizeEnd(nullptr);
  EndCapture();
}

void TICCResize::CancelCapture() {
  // A cancelled drag calls OnResizeCancel if set; otherwise it replays a move to the start point,
  // so OnResizing sees the original position once more.
  if (Moved) {
    if (OnResizeCancel)
      OnResizeCancel(nullptr);
    else
      MouseMove(StartX, StartY);
  }
  TICCSquareArea::CancelCapture();
}

// ------------------------------------------------------------------ flat button

void TICCFlatButton::MouseEnter() {
  TICCSquareArea::MouseEnter();
  // Repaints only when not down, since Paint draws a down button the same whether it is hot or
  // not.
  if (!Down) Control->update();
}

void TICCFlatButton::MouseLeave() {
  TICCSquareArea::MouseLeave();
  // A down state marked DownByMouse (set by LeftDown and by Press) is dropped when the cursor
  // leaves.
  if (DownByMouse) {
    Down = false;
    DownByMouse = false;
  }
  if (!Down) Control->update();
}

void TICCFlatButton::LeftDown(int32_t x, int32_t y) {
  TICCSquareArea::LeftDown(x, y);
  // A button that is not clickable ignores the press, and Paint draws nothing for it.
  if (!Clickable) return;
  DownByMouse = true;
  Down = true;
  // DownPoint is the control's cursor position mapped to screen coordinates, not the x and y
  // passed in.
  const QPoint p = Control->mapToGlobal(QPoint(Control->CursorPos().X, Control->CursorPos().Y));
  DownPoint = {p.x(), p.y()};
  Control->update();
}

void TICCFlatButton::LeftUp(int32_t, int32_t) {
  // Releasing only clears a mouse-made down state and repaints; no click is raised here.
  if (Down && DownByMouse) {
    Down = false;
    DownByMouse = false;
    Control->update();
  }
}

// Sets the same down state as a mouse press, but requests no repaint.
void TICCFlatButton::Press() {
  Down = true;
  DownByMouse = true;
  const QPoint p = Control->mapToGlobal(QPoint(Control->CursorPos().X, Control->CursorPos().Y));
  DownPoint = {p.x(), p.y()};
}

void TICCFlatButton::Paint(TCanvas& canvas, TBMPWRRenderer*) {
  if (!Clickable) return;
  // Down gets a sunken edge, and hot but not down a raised one; otherwise no edge.
  if (Down)
    canvas.DrawEdge(BoundsRect(), BDR_SUNKENINNER, BF_RECT);
  else if (Hot)
    canvas.DrawEdge(BoundsRect(), BDR_RAISEDINNER, BF_RECT);
}

// ------------------------------------------------------------------ 3D button

void TICC3DButton::GetColors(TColor& face, TColor& light) {
  // Starting colours that Paint then tints for the hot or highlighted state.
  face = clBtnFace;
  light = clBtnHighlight;
}

void TICC3DButton::Paint(TCanvas& canvas, TBMPWRRenderer* renderer) {
  TColor face, light;
  GetColors(face, light);
  // Hot on a clickable button tints light by 7% and face by 20% toward clHotLight; Highlighted
  // alone uses half those amounts.
  if (Clickable && Hot) {
    light = BlendColors(light, clHotLight, 0.07);
    face = BlendColors(face, clHotLight, 0.2);
  } else if (Highlighted) {
    light = BlendColors(light, clHotLight, 0.035);
    face = BlendColors(face, clHotLight, 0.1);
  }
  const TRect r = BoundsRect();
  if (Flat) {
    canvas.Brush.Style = bsSolid;
    // A flat button is one solid fill at the midpoint of light and face.
    canvas.Brush.Color = BlendColors(light, face, 0.5);
    canvas.FillRect(r);
  } else {
    // When Down equals LightTop the gradient runs from face at the top to light at the bottom;
    // otherwise from light to face. For example, with LightTop true an idle button is light on
    // top, and pressing it flips the gradient.
    const bool lightOnTop = Down == LightTop;
    const TColor top = lightOnTop ? face : light, bottom = lightOnTop ? light : face;
    if (renderer != nullptr) {
      renderer->FillMode = rfmVertical;
      renderer->ColorFrom = ColorToARGB(top);
      renderer->ColorTo = ColorToARGB(bottom);
      renderer->P1 = {float(r.Left), float(r.Top)};
      renderer->P2 = {float(r.Right), float(r.Bottom)};
      renderer->FillRect(r);
      // The renderer is put back to solid fills after the gradient.
      renderer->FillMode = rfmSolid;
    } else {
      TInteractiveCustomControl::GradientFillV(canvas, r, top, bottom);
    }
  }
  canvas.DrawEdge(r, Down ? BDR_SUNKENINNER : BDR_RAISEDINNER, BF_RECT);
  // For a clickable button the flat button's edge for the down or hot state is drawn on top of the
  // edge above.
  TICCFlatButton::Paint(canvas, renderer);
}

// ------------------------------------------------------------------ text buttons

void TICCText3DButton::GetGlyphSize(TPoint& size) { size = {0, 0}; }
// Alignment codes used by Paint: 0 puts the glyph at the left, 1 at the right, and any other value
// centres it.
uint8_t TICCText3DButton::GlyphAlignment() { return 0; }
void TICCText3DButton::PaintGlyph(TCanvas&, const TRect&) {}

void TICCText3DButton::Paint(TCanvas& canvas, TBMPWRRenderer* renderer) {
  TICC3DButton::Paint(canvas, renderer);
  // The canvas font is swapped only when the button has its own Font, and restored under the same
  // condition.
  const TFont saved = canvas.Font;
  if (Font != nullptr) canvas.Font = *Font;
  canvas.Brush.Style = bsClear;
  TRect text = BoundsRect();
  TPoint glyph;
  GetGlyphSize(glyph);
  if (glyph.X > 0) {
    TRect g;
    // The glyph is centred vertically: Top 0, Bottom 24 and a 20-pixel glyph give rows 2 to 22.
    g.Top = (Top + Bottom - glyph.Y) / 2;
    g.Bottom = g.Top + glyph.Y;
    switch (GlyphAlignment()) {
      case 0:
        g.Left = Left;
        // Left and right glyphs take their width off the text area; a centred glyph leaves the
        // text drawn over it.
        text.Left += glyph.X;
        break;
      case 1:
        g.Left = Right - glyph.X;
        text.Right -= glyph.X;
        break;
      default: g.Left = (Left + Right - glyph.X) / 2; break;
    }
    g.Right = g.Left + glyph.X;
    PaintGlyph(canvas, g);
  }
  // Text needs more than 2 pixels, because the 1-pixel inset on each side would leave nothing: a
  // width of 2 becomes 0.
  if (text.Width() > 2) {
    InflateRect(text, -1, -1);
    // The caption is translated through the multi-language hook when MultiLang is set, using
    // MultiLangType as the dictionary.
    const String caption =
        uimultilang::TranslateIfMultiLang(Caption, MultiLang, static_cast<TDictionaryType>(MultiLangType));
    canvas.DrawText(caption, text, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
  canvas.Brush.Style = bsSolid;
  if (Font != nullptr) canvas.Font = saved;
}

void TICCText3DSortButton::GetGlyphSize(TPoint& size) {
  if (!ShowSortArrow) {
    size = {0, 0};
    return;
  }
  // From a height of 24 up the glyph is 20 square; below that it is Height() - 4, so 16 gives 12,
  // and heights of 4 or less give no glyph because Paint requires a positive width.
  const int32_t s = Height() >= 24 ? 20 : Height() - 4;
  size = {s, s};
}

void TICCText3DSortButton::PaintGlyph(TCanvas& canvas, const TRect& r) {
  if (!ShowSortArrow) return;
  canvas.Pen.Color = clBtnShadow;
  // The arrow box spans the left three quarters of r and its middle quarter in height: r = {0, 0,
  // 20, 20} gives {0, 7, 15, 12}.
  DrawArrowGlyph(canvas, {r.Left, (5 * r.Top + 3 * r.Bottom) / 8, (r.Left + 3 * r.Right) / 4, (3 * r.Top + 5 * r.Bottom) / 8},
                 SortArrowDirection);
}

// ------------------------------------------------------------------ plus / minus box

void TICCPlusMinusButton::Paint(TCanvas& canvas, TBMPWRRenderer*) {
  const TRect r = BoundsRect();
  // Pressing reverses the gradient between clWindow and clBtnFace.
  if (Down)
    Control->DrawGradientV(canvas, r, clBtnFace, clWindow);
  else
    Control->DrawGradientV(canvas, r, clWindow, clBtnFace);
  canvas.Brush.Style = bsSolid;
  canvas.Brush.Color = clGradientInactiveCaption;
  canvas.FrameRect(r);
  // Each of the four corner pixels is redrawn as a one-pixel line in a 0.4 blend of the frame
  // colour and Color.
  const TColor corner = BlendColors(clGradientInactiveCaption, Color, 0.4);
  canvas.Pen.Color = corner;
  for (const TPoint p : {TPoint{r.Left, r.Top}, TPoint{r.Right - 1, r.Top}, TPoint{r.Left, r.Bottom - 1},
                         TPoint{r.Right - 1, r.Bottom - 1}}) {
    canvas.MoveTo(p.X, p.Y);
    canvas.LineTo(p.X + 1, p.Y);
  }
  canvas.Pen.Color = clWindowText;
  // The minus stroke is always drawn, inset 2 pixels; the vertical stroke is added only when
  // ShowPlus is set.
  const int32_t midY = (r.Top + r.Bottom) / 2, midX = (r.Left + r.Right) / 2;
  canvas.MoveTo(r.Left + 2, midY);
  canvas.LineTo(r.Right - 2, midY);
  if (ShowPlus) {
    canvas.MoveTo(midX, r.Top + 2);
    canvas.LineTo(midX, r.Bottom - 2);
  }
}

// ------------------------------------------------------------------ scroll bar

TICCScrollBar::TICCScrollBar(TInteractiveCustomControl* control, const TRect& r, bool vertical)
    : TICCSquareArea(control, r), Vertical(vertical) {
  StopsPropagation = true;
}

TICCScrollBar::~TICCScrollBar() {
  // The repeat timer of a pressed bar refers to it.
  if (PressedPart != sbpNone && Control->TimerActive()) Control->StopTimer();
  // A menu still open for this bar acts on nothing.
  if (TScrollPopupModule* m = ScrollPopupModuleIfCreated(); m != nullptr && m->Target == this) m->Target = nullptr;
}

void TICCScrollBar::SetPosition(int32_t p) {
  // Setting the same position again raises no OnChange.
  if (p == Position) return;
  Position = p;
  if (OnChange) OnChange(nullptr);
}

// SetPosition does not clamp, so the two scroll calls do: forward stops at Max - PageSize (Min 0,
// Max 100, PageSize 10, Position 85, n 10 gives 90) and back stops at Min.
void TICCScrollBar::ScrollForward(int32_t n) { SetPosition(std::min(Position + n, Max - PageSize)); }
void TICCScrollBar::ScrollBack(int32_t n) { SetPosition(std::max(Position - n, Min)); }
void TICCScrollBar::ScrollToMin() { SetPosition(Min); }
void TICCScrollBar::ScrollToMax() {
  // Only moves forward; a position already past Max - PageSize is left where it is.
  if (Position < Max - PageSize) SetPosition(Max - PageSize);
}

TScrollBarGeometry TICCScrollBar::Geometry() const {
  TScrollBarGeometry g;
  // Thickness is the bar's cross size and Length its size along the scrolling direction, whichever
  // way the bar is oriented.
  g.Thickness = Vertical ? Width() : Height();
  g.Length = Vertical ? Height() : Width();
  const int32_t t = g.Thickness, l = g.Length;
  // At least 1, so Max == Min does not divide by zero.
  const int32_t range = std::max(Max - Min, 1);
  // The thumb is never longer than the track, so the last arrow stays
  // reachable when the page is larger than the range.
  const int32_t thumb =
      std::max(std::min(static_cast<int32_t>(int64_t{l - 2 * t} * PageSize / range), l - 2 * t), t);
  // Continuing the example: free is 90, and Position 45 gives ThumbStart = 16 + 152 * 45 / 90 = 92
  // and ThumbEnd 108.
  const int32_t free = std::max(Max - Min - PageSize, 1);
  g.ThumbStart = t + static_cast<int32_t>(int64_t{l - 2 * t - thumb} * (Position - Min) / free);
  g.ThumbEnd = g.ThumbStart + thumb;
  return g;
}

uint8_t TICCScrollBar::PartAt(int32_t x, int32_t y) const {
  const TScrollBarGeometry g = Geometry();
  // The point is measured along the bar from its own start, and the parts are tested in order:
  // first arrow, track before the thumb, thumb, track after, last arrow.
  const int32_t p = Vertical ? y - Top : x - Left;
  if (p < 0 || p >= g.Length) return sbpNone;
  if (p < g.Thickness) return sbpFirstArrow;
  if (p < g.ThumbStart) return sbpTrackBefore;
  if (p < g.ThumbEnd) return sbpThumb;
  if (p < g.Length - g.Thickness) return sbpTrackAfter;
  return sbpLastArrow;
}

int32_t TICCScrollBar::PositionAt(int32_t x, int32_t y) const {
  const TScrollBarGeometry g = Geometry();
  const int32_t p = Vertical ? y - Top : x - Left;
  const int32_t track = g.Length - 2 * g.Thickness;
  // No track between the two arrows: every point stands for the start.
  if (track <= 0) return Min;
  // Centres a page on the point: with the example geometry, p = 100 gives 84 * 100 / 168 = 50,
  // minus half of PageSize 10, giving 45; the result is clamped to Min..Max.
  const double v = double(p - g.Thickness) * (Max - Min) / track + Min - PageSize / 2.0;
  return std::clamp(static_cast<int32_t>(std::nearbyint(v)), Min, std::max(Min, Max));
}

void TICCScrollBar::StepPressedPart() {
  // Arrows step by SmallChange and the tracks by PageSize; the thumb and no part do nothing.
  switch (PressedPart) {
    case sbpFirstArrow: ScrollBack(SmallChange); break;
    case sbpLastArrow: ScrollForward(SmallChange); break;
    case sbpTrackBefore: ScrollBack(PageSize); break;
    case sbpTrackAfter: ScrollForward(PageSize); break;
    default: break;
  }
}

void TICCScrollBar::LeftDown(int32_t x, int32_t y) {
  TICCSquareArea::LeftDown(x, y);
  DownX = x;
  DownY = y;
  PressedPart = PartAt(x, y);
  // Kept so a thumb drag can add the mouse delta to the position the drag started from.
  PositionAtDown = Position;
  Control->update();
  // The thumb captures the mouse and moves only in MouseMove; any other part steps once right
  // away.
  if (PressedPart == sbpThumb) {
    BeginCapture();
    return;
  }
  if (PressedPart == sbpNone) return;
  StepPressedPart();
  const uint8_t part = PressedPart;
  TInteractiveCustomControl* control = Control;
  // Auto-repeat: after 500 ms the first tick swaps in a 50 ms timer and steps. Each tick steps
  // only while the cursor is still over the pressed part (HotPart), and the 50 ms timer stops
  // itself once PressedPart no longer matches, which LeftUp causes by setting sbpNone.
  control->SetTimer(500, [this, part, control] {
    control->SetTimer(50, [this, part, control] {
      if (PressedPart != part) {
        control->StopTimer();
        return;
      }
      if (HotPart == part) {
        StepPressedPart();
        control->update();
      }
    });
    if (HotPart == part) {
      StepPressedPart();
      control->update();
    }
  });
}

void TICCScrollBar::MouseMove(int32_t x, int32_t y) {
  // Without capture, a move only tracks the hot part for highlighting, and repaints only when that
  // part changes.
  if (!Captured) {
    const uint8_t hot = PartAt(x, y);
    if (hot != HotPart) {
      HotPart = hot;
      Control->update();
    }
    return;
  }
  if (PressedPart != sbpThumb) return;
  const TScrollBarGeometry g = Geometry();
  // free is the track length minus the thumb length, at least 1. With the example, 168 - 16 = 152,
  // and a 76-pixel drag with Max - Min - PageSize = 90 moves the position by 76 * 90 / 152 = 45
  // from PositionAtDown.
  const int32_t free = std::max(g.Length + g.ThumbStart - 2 * g.Thickness - g.ThumbEnd, 1);
  const int32_t delta = Vertical ? y - DownY : x - DownX;
  int32_t p = static_cast<int32_t>(int64_t{delta} * (Max - Min - PageSize) / free) + PositionAtDown;
  p = std::max(p, Min);
  // Clamped to Min..Max - PageSize; Position is set directly and the control repainted before
  // OnChange fires.
  p = std::min(p, Max - PageSize);
  if (p != Position) {
    Position = p;
    Control->update();
    if (OnChange) OnChange(nullptr);
  }
}

void TICCScrollBar::LeftUp(int32_t, int32_t) {
  // Clearing PressedPart is what makes the repeat timer stop at its next tick.
  PressedPart = sbpNone;
  Control->update();
  if (Captured) {
    Control->InvalidateContent();
    EndCapture();
  }
}

void TICCScrollBar::MouseLeave() {
  TICCSquareArea::MouseLeave();
  if (HotPart != sbpNone) {
    HotPart = sbpNone;
    Control->update();
  }
}

void TICCScrollBar::RightDown(int32_t x, int32_t y, bool& allowPopup) {
  // A right press ends any capture. If another handler already refused the popup nothing more
  // happens; otherwise the flag is taken, and the scroll menu opens at the cursor with Tag set to
  // the position under it.
  EndCapture();
  if (!allowPopup) return;
  allowPopup = false;
  TScrollPopupModule& menu = ScrollPopupModule();
  menu.Target = this;
  menu.Tag = PositionAt(x, y);
  menu.PMScrollBar->popup(Control->mapToGlobal(QPoint(x, y)));
}

// Repeats the press at the last down point rather than at the double-click's own coordinates.
void TICCScrollBar::DblClick(bool&) { LeftDown(DownX, DownY); }

void TICCScrollBar::Paint(TCanvas& canvas, TBMPWRRenderer*) {
  const TScrollBarGeometry g = Geometry();
  // The themed path needs themes and a real target image; its picture is cached under a key built
  // from everything it depends on.
  if (ThemesActive() && canvas.Target() != nullptr && !canvas.Target()->isNull()) {
    const TThemedScrollBarParts parts = ThemedScrollBarParts(Vertical, Control->isEnabled(), PressedPart, HotPart);
    const QRect r = BoundsRect().ToQRect();
    // What the picture depends on besides the pixels under it.
    QByteArray key;
    // Every value is widened to int64_t and appended as raw bytes, then the style name is added,
    // so any change in size, geometry, part state, palette, window activity or style gives a
    // different key.
    const int64_t values[] = {r.width(), r.height(), Vertical, g.Thickness, g.ThumbStart, g.ThumbEnd, g.Length,
                              parts.FirstArrow, parts.TrackBefore, parts.Thumb, parts.TrackAfter, parts.LastArrow,
                              Control->palette().cacheKey(), Control->isActiveWindow(),
                              reinterpret_cast<intptr_t>(ThemedScrollBarStyle(Control, g.Thickness))};
    key.append(reinterpret_cast<const char*>(values), sizeof(values));
    key.append(Control->style()->name().toUtf8());
    if (!FThemedPictures) FThemedPictures = std::make_unique<TThemedPictureCache>();
    FThemedPictures->Paint(*canvas.Target(), r, key,
                           [&](QPainter& p) { PaintThemedScrollBar(p, Control, r, Vertical, g, parts); });
    return;
  }
  canvas.Pen.Style = psSolid;
  canvas.Brush.Style = bsSolid;
  // Maps offsets along the bar to a rectangle over the full cross size.
  auto partRect = [&](int32_t from, int32_t to) {
    return Vertical ? TRect{Left, Top + from, Right, Top + to} : TRect{Left + from, Top, Left + to, Bottom};
  };
  auto arrow = [&](const TRect& r, uint8_t part, uint8_t direction) {
    const bool pressed = PressedPart == part, hot = HotPart == part;
    Control->Draw3DFace(canvas, r, hot, pressed);
    // m 16 gives a 4-pixel arrow and a shift of 2; sizes that come out as 0 or less draw only the
    // face.
    const int32_t m = std::min(r.Width(), r.Height());
    const int32_t size = m / 2 - 4;
    if (size <= 0) return;
    int32_t shift = m / 4 - 2;
    if (m < 8 && (m & 4) != 0) shift += 1;
    TRect a = Bounds((r.Left + r.Right - size) / 2, (r.Top + r.Bottom - size) / 2, size, size);
    if (pressed) OffsetRect(a, 1, 1);
    // The direction codes come from the calls below: 0 and 2 for a horizontal bar, 1 and 3 for a
    // vertical one; the glyph moves half the shift toward its direction, after a 1-pixel press
    // offset.
    switch (direction) {
      case 0: OffsetRect(a, -shift / 2, 0); break;
      case 1: OffsetRect(a, 0, -shift / 2); break;
      case 2: OffsetRect(a, shift / 2, 0); break;
      default: OffsetRect(a, 0, shift / 2); break;
    }
    canvas.Pen.Color = hot ? clBtnText : clBtnShadow;
    DrawArrowGlyph(canvas, a, direction);
  };
  auto track = [&](const TRect& r, uint8_t part) {
    if (r.IsEmpty()) return;
    // A pressed track starts 0.1 darker; the gradient runs across the bar, horizontal for a
    // vertical bar.
    const TColor from = ChangeLightness(clBtnFace, PressedPart == part ? -0.1 : 0);
    if (Vertical)
      TInteractiveCustomControl::GradientFillH(canvas, r, from, clWindow);
    else
      TInteractiveCustomControl::GradientFillV(canvas, r, from, clWindow);
  };
  arrow(partRect(0, g.Thickness), sbpFirstArrow, Vertical ? 1 : 0);
  track(partRect(g.Thickness, g.ThumbStart), sbpTrackBefore);
  const TRect thumb = partRect(g.ThumbStart, g.ThumbEnd);
  const bool thumbPressed = PressedPart == sbpThumb, thumbHot = HotPart == sbpThumb;
  Control->Draw3DFace(canvas, thumb, thumbHot, thumbPressed);
  const int32_t thumbLength = g.ThumbEnd - g.ThumbStart;
  // Grip lines need a thumb of at least 20 pixels: length 28 gives (28 - 16) / 4 = 3 pairs
  // starting 8 pixels in, each pair a window-coloured line with a shadow or text line under it, 4
  // pixels apart, shifted by 1 while pressed.
  if (thumbLength >= 20) {
    const int32_t pairs = (thumbLength - 16) / 4;
    const int32_t first = g.ThumbStart + (thumbLength - pairs * 4) / 2 + (thumbPressed ? 1 : 0);
    for (int32_t i = 0; i < pairs; ++i) {
      const int32_t at = first + 4 * i;
      for (int32_t k = 0; k < 2; ++k) {
        canvas.Pen.Color = k == 0 ? clWindow : (thumbHot ? clBtnText : clBtnShadow);
        if (Vertical) {
          canvas.MoveTo(Left + 4, Top + at + k);
          canvas.LineTo(Right - 5, Top + at + k);
        } else {
          canvas.MoveTo(Left + at + k, Top + 4);
          canvas.LineTo(Left + at + k, Bottom - 5);
        }
      }
    }
  }
  track(partRect(g.ThumbEnd, g.Length - g.Thickness), sbpTrackAfter);
  arrow(partRect(g.Length - g.Thickness, g.Length), sbpLastArrow, Vertical ? 3 : 2);
}

void PlaceVert(TICCScrollBar& bar, const TRect& r) {
  // The bar is the right-hand ScrollBarSize strip of r, or all of r when r is narrower than that.
  bar.Left = std::max(r.Right - ScrollBarSize, r.Left);
  bar.Top = r.Top;
  bar.Right = r.Right;
  bar.Bottom = r.Bottom;
}

void PlaceHorz(TICCScrollBar& bar, const TRect& r) {
  bar.Top = std::max(r.Bottom - ScrollBarSize, r.Top);
  bar.Left = r.Left;
  bar.Right = r.Right;
  bar.Bottom = r.Bottom;
}

void PlaceBars(const TRect& r, TICCScrollBar* horz, TICCScrollBar* vert) {
  if (horz != nullptr) PlaceHorz(*horz, r);
  if (vert != nullptr) PlaceVert(*vert, r);
  // With both bars present, the vertical bar ends at the horizontal bar's top and the horizontal
  // bar at the vertical bar's left, so neither covers the corner square.
  if (horz != nullptr && vert != nullptr) {
    vert->Bottom = horz->Top;
    horz->Right = vert->Left;
  }
}

}  // namespace olvarn
