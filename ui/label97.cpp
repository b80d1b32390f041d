/*
 * A label widget that paints itself into an ARGB image and copies that to the screen. Property
 * setters call Changed, which resizes the widget when AutoSize is on and then schedules a repaint.
 * MeasureText and DrawLabel share TextFormat and MeasurableText, so measured and drawn text agree.
 * The label registers as a live control, so a language change reaches LanguageChanged and
 * re-measures it; an Active label with a URL acts as a link.
 */
#include "ui/label97.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "ui/bit_btn97.h"
#include "ui/graphic_utils.h"
#include "ui/standard_icons.h"

namespace olvarn {

TLabel97::TLabel97(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
  // Matched by the unregistering in the destructor, since the list keeps the raw pointer.
  uimultilang::RegisterLiveControl(this);
}

TLabel97::~TLabel97() { uimultilang::UnregisterLiveControl(this); }

std::function<bool(const String&)>& TLabel97::ShellOpenHandler() {
  // One handler for all labels: assigning through the returned reference changes how every label
  // opens URLs.
  static std::function<bool(const String&)> handler = [](const String& url) { return ShellOpen(url); };
  return handler;
}

void TLabel97::SetCaption(const String& caption) {
  FCaption = caption;
  Changed();
}

void TLabel97::SetUntranslatedText(const String& text) {
  FUntranslated = text;
  // DisplayText prefers a non-empty untranslated text, so the caption shows only while
  // FUntranslated is empty.
  FCaption.clear();
  Changed();
}

void TLabel97::SetActive(bool v) {
  FActive = v;
  SetWidgetCursor(this, v && !URL.empty() ? crHandPoint : crDefault);
  update();
}

int32_t TLabel97::CurrentPPI() const { return FPPIOverride > 0 ? FPPIOverride : WidgetPixelsPerInch(this); }

String TLabel97::DisplayText() const {
  if (!FUntranslated.empty()) return FUntranslated;
  return uimultilang::TranslateIfMultiLang(FCaption, FMultiLang, FMultiLangType);
}

uint32_t TLabel97::TextFormat() const {
  uint32_t f = DT_EXPANDTABS;
  if (FWordWrap) f |= DT_WORDBREAK;
  if (!FShowAccelChar) f |= DT_NOPREFIX;
  if (FAlignment == taCenter) f |= DT_CENTER;
  else if (FAlignment == taRightJustify) f |= DT_RIGHT;
  return f;
}

namespace {

// An empty text, or a lone "&" shown as an accelerator, is measured as one blank.
String MeasurableText(String text, bool showAccel) {
  if (text.empty() || (showAccel && text == u"&")) text += u' ';
  return text;
}

}  // namespace

TSize TLabel97::MeasureText(int32_t width) const {
  // The 1x1 probe only gives the canvas a surface; with DT_CALCRECT, DrawText sets r to the text
  // size instead of drawing.
  QImage probe(1, 1, QImage::Format_ARGB32);
  TCanvas c(&probe);
  c.Font = Font;
  c.Font.PixelsPerInch = CurrentPPI();
  TRect r{0, 0, width, 0};
  c.DrawText(MeasurableText(DisplayText(), FShowAccelChar), r, TextFormat() | DT_CALCRECT);
  return {r.Width(), r.Height()};
}

void TLabel97::AdjustBounds() {
  if (!FAutoSize || FLoading) return;
  const bool border = FBorderStyle != lbsNone;
  int32_t width = this->width();
  // The frame takes 3 pixels on each side and 2 at top and bottom, as in DrawLabel's text
  // rectangle.
  if (border) width -= 6;
  TSize s = MeasureText(width);
  if (border) {
    s.cx += 6;
    s.cy += 4;
  }
  if (FRounded) {
    // E.g. 40 x 16 text in a regular font becomes 48 x 17; a standard icon then adds the unpadded
    // text height, 16, for 64.
    s.cy += (Font.Style & fsBold) ? 3 : 1;
    s.cx += s.cy / 2;
    if (!FStdIcon.empty()) s.cx += MeasureText(width).cy;
  }
  int32_t left = x();
  if (FAlignment == taRightJustify) {
    s.cx += s.cy / 2;
    // Keeps the right edge fixed: at x 100 and width 80 the edge is 180, so a new width of 60
    // starts at 120.
    left = x() + this->width() - s.cx;
  }
  setGeometry(left, y(), s.cx, s.cy);
}

void TLabel97::Changed() {
  AdjustBounds();
  update();
}

void TLabel97::DrawLabel(QImage& img) {
  const int32_t w = img.width(), h = img.height();
  const int32_t ppi = CurrentPPI();
  const bool enabled = isEnabled();
  TCanvas c(&img);
  c.Font = Font;
  c.Font.PixelsPerInch = ppi;

  if (!FTransparent && !FRounded) {
    c.Brush.Color = Color;
    c.FillRect({0, 0, w, h});
  }

  TRect textRect{0, 0, w, h};
  int32_t iconX = -1;
  IBitmapPtr icon;
  if (FRounded) {
    // The pill: a disc at the left end, the right half of one at the right
    // end, and the band between their centres two pixels wider.
    c.AntiAliasing = true;
    // A disabled pill takes the shadow colour and keeps its font colour, since the rounded case is
    // left out below.
    c.Brush.Color = enabled ? Color : clBtnShadow;
    c.Brush.Style = bsSolid;
    c.Pen.Style = psClear;
    c.Ellipse({0, 0, h, h});
    c.Pie({w - h, 0, w, h}, -90 * 16, 180 * 16);
    c.AntiAliasing = false;
    // Drawn without antialiasing and one pixel past each centre to cover the soft edges; for h 20
    // and w 100 it spans 9 to 91.
    c.FillRect({h / 2 - 1, 0, w - h / 2 + 1, h});
    textRect = {h / 2, 0, w - h / 2, h};
    if (!FStdIcon.empty()) {
      icon = GetStandardIcon(FStdIcon, DesignPixelsPerInch);
      // Only 32-bit icons are blended; any other format leaves the label without an icon.
      if (icon && icon->PixelFormat() != pf32bit) icon.reset();
    }
  } else if (FBorderStyle != lbsNone) {
    textRect = {3, 2, w - 3, h - 2};
  }

  switch (FBorderStyle) {
    case lbsSingle: c.DrawEdge({0, 0, w, h}, BDR_RAISEDOUTER, BF_RECT | BF_MONO); break;
    case lbsSunken: c.DrawEdge({0, 0, w, h}, BDR_SUNKENOUTER, BF_RECT); break;
    case lbsRaised: c.DrawEdge({0, 0, w, h}, BDR_RAISEDINNER, BF_RECT); break;
    case lbsFlat: c.DrawEdge({0, 0, w, h}, EDGE_BUMP, BF_RECT | BF_FLAT); break;
    default: break;
  }

  if (!enabled && !FRounded)
    c.Font.Color = DisabledTextColor();
  else if (FActive && FHover) {
    c.Font.Color = HotColor;
    if (HotUnderline) c.Font.Style |= fsUnderline;
  }

  String text = MeasurableText(DisplayText(), FShowAccelChar);
  uint32_t format = TextFormat();
  if (FEllipsis) format |= DT_WORD_ELLIPSIS;
  TRect measured = {0, 0, textRect.Width(), 0};
  c.DrawText(text, measured, format | DT_CALCRECT);
  if (FLayout != tlTop) {
    const int32_t free = textRect.Height() - measured.Height();
    // E.g. a 30-pixel area with 16-pixel text moves it 7 down when centred and 14 at the bottom;
    // taller text makes free negative and moves it up.
    textRect.Top += FLayout == tlCenter ? free / 2 : free;
  }
  if (icon) {
    const int32_t iw = icon->Width();
    const int32_t iy = (h - icon->Height()) / 2 + 1;
    if (FAlignment == taRightJustify) {
      iconX = textRect.Right - measured.Width() - kIconGap - iw;
    } else if (FAlignment == taCenter) {
      const int32_t total = iw + kIconGap + measured.Width();
      // Icon, gap and text are centred as one group: w 100, icon 16, text 40 gives total 63, icon
      // at 18, text 41 to 81, so DT_CENTER is dropped.
      iconX = (w - total) / 2;
      textRect.Left = iconX + iw + kIconGap;
      textRect.Right = textRect.Left + measured.Width();
      format &= ~DT_CENTER;
    } else {
      iconX = h / 2;
      textRect.Left += iw + kIconGap;
    }
    icon->BlendTo(c, iconX, iy);
  }
  // Clipped by the label's bounds only, not by the text rectangle.
  c.Brush.Style = bsClear;
  c.DrawText(text, textRect, format | DT_NOCLIP);
}

QImage TLabel97::PaintToImage() {
  // At least one pixel each way, so a zero-sized label still yields a valid image.
  QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  DrawLabel(img);
  return img;
}

void TLabel97::paintEvent(QPaintEvent*) {
  const QImage img = PaintToImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

void TLabel97::enterEvent(QEnterEvent* e) {
  FHover = true;
  if (FActive) update();
  QWidget::enterEvent(e);
}

void TLabel97::leaveEvent(QEvent* e) {
  FHover = false;
  if (FActive) update();
  QWidget::leaveEvent(e);
}

void TLabel97::mouseReleaseEvent(QMouseEvent* e) {
  // A release outside the label is not a click, so dragging off cancels it.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
    if (OnClick) {
      OnClick();
    } else if (FActive && !URL.empty() && ShellOpenHandler()) {
      // A link the desktop could not take is named, so that the user can open it.
      const String url = URL;
      // The message is English for language 1033 and French for any other.
      if (!ShellOpenHandler()(url))
        ErrorDlg((uimultilang::UserInterfaceLanguage() == 1033
                      ? String(u"The link could not be opened (xdg-open).\r\nOpen it yourself: ")
                      : String(u"Le lien n'a pas pu \u00EAtre ouvert (xdg-open).\r\nOuvrez-le vous-m\u00EAme : ")) +
                 url);
    }
  }
  QWidget::mouseReleaseEvent(e);
}

void TLabel97::changeEvent(QEvent* e) {
  if (e->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(e);
}

}  // namespace olvarn
