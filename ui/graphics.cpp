/*
 * Implements the drawing toolkit on Qt: colour conversion, screen scaling, TBitmap as a QImage
 * tagged with a pixel format, fonts, TCanvas painting, cursors, and posted or sent messages.
 * TCanvas draws into a QImage pointer. Each drawing call opens its own QPainter, and most of them
 * configure it from Pen, Brush and Font through Setup. System colours come from the application
 * palette when a QGuiApplication exists, and from fixed values otherwise. The screen cursor
 * override is tracked in one atomic value, so repeated calls stack at most one override from this
 * code.
 */
#include "ui/graphics.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <atomic>

#include "core/exceptions.h"

namespace olvarn {

// ------------------------------------------------------------------ colours

namespace {

// Returns false for an index with no palette mapping, and the caller then falls back to fixed
// values. Every mapped index uses the Active group except 17.
bool PaletteRole(uint8_t index, QPalette::ColorGroup& group, QPalette::ColorRole& role) {
  group = QPalette::Active;
  switch (index) {
    case 0: role = QPalette::Mid; return true;               // scroll bar
    case 4: case 15: case 30: role = QPalette::Button; return true;   // menu, face, menu bar
    case 5: role = QPalette::Base; return true;              // window
    case 6: role = QPalette::Shadow; return true;            // window frame
    case 7: case 18: role = QPalette::ButtonText; return true;
    case 8: role = QPalette::Text; return true;              // window text
    case 13: case 29: case 2: role = QPalette::Highlight; return true;
    case 9: case 14: role = QPalette::HighlightedText; return true;
    case 16: role = QPalette::Dark; return true;             // button shadow
    case 17: group = QPalette::Disabled; role = QPalette::Text; return true;
    case 20: role = QPalette::Light; return true;            // button highlight
    case 21: role = QPalette::Shadow; return true;           // 3D dark shadow
    case 22: role = QPalette::Midlight; return true;         // 3D light
    case 23: role = QPalette::ToolTipText; return true;
    case 24: role = QPalette::ToolTipBase; return true;
    case 26: role = QPalette::Link; return true;
    default: return false;
  }
}

}  // namespace

TColor GetSysColor(uint8_t index) {
  // Only a GUI application has a palette. A plain QCoreApplication, or none at all, uses
  // SystemColorValue.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    if (PaletteRole(index, group, role))
      return FromQColor(QGuiApplication::palette().color(group, role));
  }
  return SystemColorValue(index);
}

// A system colour carries its index in the low byte, which selects the palette entry.
TColor ColorToRGB(TColor color) {
  if (IsSystemColor(color)) return GetSysColor(static_cast<uint8_t>(color & 0xFF));
  return color;
}

QColor ToQColor(TColor color) {
  // clNone becomes fully transparent black. Every other colour becomes opaque.
  if (color == clNone) return QColor(0, 0, 0, 0);
  TColor c = ColorToRGB(color);
  return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

// The alpha channel is dropped, since TColor holds only RGB.
TColor FromQColor(const QColor& c) {
  return RGB(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

// ------------------------------------------------------------------ scaling

int32_t ScreenPixelsPerInch() {
  // Without a GUI application there is no screen to ask, so the design resolution is used.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return DesignPixelsPerInch;
  QScreen* s = QGuiApplication::primaryScreen();
  // Rounded to nearest: 96.4 becomes 96 and 143.9 becomes 144.
  return s ? static_cast<int32_t>(s->logicalDotsPerInch() + 0.5) : DesignPixelsPerInch;
}

int32_t WidgetPixelsPerInch(const QWidget* w) {
  if (w && w->screen()) return static_cast<int32_t>(w->screen()->logicalDotsPerInch() + 0.5);
  return ScreenPixelsPerInch();
}

// ------------------------------------------------------------------ bitmaps

QImage::Format QImageFormatOf(TPixelFormat pf) {
  // Each pixel format maps to one QImage format. pfDevice and any format not listed use RGB32.
  switch (pf) {
    case pf1bit: return QImage::Format_Mono;
    case pf8bit: return QImage::Format_Grayscale8;
    case pf15bit: return QImage::Format_RGB555;
    case pf16bit: return QImage::Format_RGB16;
    case pf24bit: return QImage::Format_BGR888;
    case pf32bit: return QImage::Format_ARGB32;
    default: return QImage::Format_RGB32;
  }
}

// The inverse of QImageFormatOf. Formats not listed, such as premultiplied ARGB, count as pf32bit,
// so SetImage converts them to ARGB32. Indexed8 counts as pf8bit and becomes Grayscale8.
TPixelFormat PixelFormatOfQImage(QImage::Format f) {
  switch (f) {
    case QImage::Format_Mono: case QImage::Format_MonoLSB: return pf1bit;
    case QImage::Format_Grayscale8: case QImage::Format_Indexed8: return pf8bit;
    case QImage::Format_RGB555: return pf15bit;
    case QImage::Format_RGB16: return pf16bit;
    case QImage::Format_BGR888: case QImage::Format_RGB888: return pf24bit;
    case QImage::Format_RGB32: return pfDevice;
    default: return pf32bit;
  }
}

TBitmap::TBitmap(TPixelFormat pf) : FPixelFormat(pf) {}

// FCanvas is not copied. The copy builds its own canvas on first use, bound to its own FImage.
TBitmap::TBitmap(const TBitmap& other)
    : FImage(other.FImage), FPixelFormat(other.FPixelFormat), FTransparent(other.FTransparent),
      FTransparentColor(other.FTransparentColor) {}

TBitmap& TBitmap::operator=(const TBitmap& other) {
  if (this != &other) Assign(other);
  return *this;
}

TBitmap::~TBitmap() = default;

// The canvas keeps pointing at this FImage member, whose address never changes, so it draws the
// assigned pixels.
void TBitmap::Assign(const TBitmap& other) {
  FImage = other.FImage;
  FPixelFormat = other.FPixelFormat;
  FTransparent = other.FTransparent;
  FTransparentColor = other.FTransparentColor;
}

void TBitmap::SetPixelFormat(TPixelFormat pf) {
  if (pf == FPixelFormat) return;
  FPixelFormat = pf;
  // Existing pixels are converted. A null image only changes the tag, and SetSize uses that tag
  // later.
  if (!FImage.isNull()) FImage = FImage.convertToFormat(QImageFormatOf(pf));
}

void TBitmap::SetSize(int32_t w, int32_t h) {
  w = std::max(w, 0);
  h = std::max(h, 0);
  // Negative sizes were clamped to 0 above. A same-size request on a null image still goes on, so
  // that the image gets created.
  if (w == Width() && h == Height() && !FImage.isNull()) return;
  // A zero width or height is stored as a null image, which counts as Empty.
  if (w == 0 || h == 0) {
    FImage = QImage();
    return;
  }
  // New space is zero-filled, and the overlapping top-left part of the old image is copied row by
  // row.
  QImage img(w, h, QImageFormatOf(FPixelFormat));
  img.fill(0);
  if (!FImage.isNull()) {
    const int cw = std::min(w, Width()), ch = std::min(h, Height());
    const int bpl = std::min(img.bytesPerLine(), FImage.bytesPerLine());
    // Sub-byte formats copy one extra byte to cover the partial byte. For example, 5 mono pixels
    // give 0 + 1 = 1 byte, and 3 pf24bit pixels give 9 bytes.
    const int rowBytes = std::min<int>(bpl, cw * img.depth() / 8 + (img.depth() < 8 ? 1 : 0));
    for (int y = 0; y < ch; ++y) std::copy_n(FImage.constScanLine(y), rowBytes, img.scanLine(y));
  }
  FImage = std::move(img);
}

TColor TBitmap::TransparentColor() const {
  if (FTransparentColor != clDefault) return FTransparentColor;
  if (Empty()) return clNone;
  // Without an explicit colour, the bottom-left pixel is the key colour.
  return FromQColor(FImage.pixelColor(0, Height() - 1));
}

// Out-of-range rows raise through Check instead of returning a pointer.
uint8_t* TBitmap::ScanLine(int32_t y) {
  Check(y >= 0 && y < Height(), u"Scan line index out of range");
  return FImage.scanLine(y);
}

const uint8_t* TBitmap::ScanLine(int32_t y) const {
  Check(y >= 0 && y < Height(), u"Scan line index out of range");
  return FImage.constScanLine(y);
}

// The format tag follows the image, and the image is normalised to that tag's QImage format.
void TBitmap::SetImage(const QImage& img) {
  FPixelFormat = PixelFormatOfQImage(img.format());
  FImage = img.convertToFormat(QImageFormatOf(FPixelFormat));
}

// Created lazily and bound to &FImage, so it keeps working after Assign or SetImage replaces the
// pixels.
TCanvas& TBitmap::Canvas() {
  if (!FCanvas) FCanvas = std::make_unique<TCanvas>(&FImage);
  return *FCanvas;
}

// ------------------------------------------------------------------ fonts

int32_t TFont::Height() const { return -((Size * PixelsPerInch + 36) / 72); }

QFont TFont::ToQFont() const {
  QFont f(ToQString(Name));
  // Height() is negative pixels: (Size·ppi + 36) / 72. For example, 9 pt at 96 ppi gives 900 / 72
  // = 12, so the font gets 12 px; the minimum is 1.
  f.setPixelSize(std::max(1, -Height()));
  f.setBold(Style & fsBold);
  f.setItalic(Style & fsItalic);
  f.setUnderline(Style & fsUnderline);
  f.setStrikeOut(Style & fsStrikeOut);
  f.setStyleStrategy(QFont::PreferDefault);
  return f;
}

// ------------------------------------------------------------------ canvas

namespace {

Qt::PenStyle QtPenStyle(TPenStyle s) {
  switch (s) {
    case psDash: return Qt::DashLine;
    case psDot: return Qt::DotLine;
    case psDashDot: return Qt::DashDotLine;
    case psDashDotDot: return Qt::DashDotDotLine;
    case psClear: return Qt::NoPen;
    default: return Qt::SolidLine;
  }
}

// Converts DT_* flags into Qt alignment and text flags.
int QtTextFlags(uint32_t format) {
  int f = 0;
  if (format & DT_CENTER) f |= Qt::AlignHCenter;
  else if (format & DT_RIGHT) f |= Qt::AlignRight;
  else f |= Qt::AlignLeft;
  // Vertical alignment is honoured only for single-line text. Multi-line text is always aligned to
  // the top.
  if (format & DT_SINGLELINE) {
    f |= Qt::TextSingleLine;
    if (format & DT_VCENTER) f |= Qt::AlignVCenter;
    else if (format & DT_BOTTOM) f |= Qt::AlignBottom;
    else f |= Qt::AlignTop;
  } else {
    f |= Qt::AlignTop;
  }
  if (format & DT_WORDBREAK) f |= Qt::TextWordWrap;
  if (format & DT_EXPANDTABS) f |= Qt::TextExpandTabs;
  // Without DT_NOPREFIX, '&' marks a mnemonic and is not drawn.
  if (!(format & DT_NOPREFIX)) f |= Qt::TextShowMnemonic;
  if (format & DT_NOCLIP) f |= Qt::TextDontClip;
  return f;
}

// The text cut at a word (or at the end) so that it fits, with "..." behind.
QString Ellipsize(const QFontMetrics& fm, const QString& text, int width, bool atWord) {
  // Text that already fits is returned unchanged.
  if (fm.horizontalAdvance(text) <= width) return text;
  const QString dots = QStringLiteral("...");
  QString cut = text;
  // Each round removes one character, or with atWord jumps back to the last blank, and stops when
  // cut plus "..." fits. If nothing fits, the result is "..." alone.
  while (!cut.isEmpty()) {
    int n = cut.size() - 1;
    if (atWord) {
      // Example: "one two three" with n = 12 finds the blank at 7, so the next test is "one
      // two...". A blank at index 0 is not used as a cut point.
      const int blank = cut.lastIndexOf(QLatin1Char(' '), n - 1);
      n = blank > 0 ? blank : n;
    }
    cut.truncate(n);
    if (fm.horizontalAdvance(cut + dots) <= width) break;
  }
  return cut + dots;
}

}  // namespace

void TCanvas::Setup(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing, AntiAliasing);
  if (Pen.Style == psClear)
    p.setPen(Qt::NoPen);
  else {
    // Pen widths below 1 are drawn as 1. Square caps and miter joins give sharp corners.
    QPen pen(ToQColor(Pen.Color), std::max(Pen.Width, 1), QtPenStyle(Pen.Style));
    pen.setCapStyle(Qt::SquareCap);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
  }
  if (Brush.Style == bsClear)
    p.setBrush(Qt::NoBrush);
  else
    p.setBrush(ToQColor(Brush.Color));
  p.setFont(Font.ToQFont());
}

void TCanvas::FillRect(const TRect& r) {
  if (Brush.Style == bsClear || r.IsEmpty() || FTarget->isNull()) return;
  QPainter p(FTarget);
  // Source mode writes the brush colour and its alpha exactly, without blending into the pixels
  // underneath.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(r.ToQRect(), ToQColor(Brush.Color));
}

// One-pixel frame in the brush colour. Right and Bottom are exclusive, hence the −1.
void TCanvas::FrameRect(const TRect& r) {
  if (r.IsEmpty() || FTarget->isNull()) return;
  QPainter p(FTarget);
  const QColor c = ToQColor(Brush.Color);
  p.fillRect(QRect(r.Left, r.Top, r.Width(), 1), c);
  p.fillRect(QRect(r.Left, r.Bottom - 1, r.Width(), 1), c);
  p.fillRect(QRect(r.Left, r.Top, 1, r.Height()), c);
  p.fillRect(QRect(r.Right - 1, r.Top, 1, r.Height()), c);
}

void TCanvas::Rectangle(const TRect& r) {
  if (r.IsEmpty() || FTarget->isNull()) return;
  QPainter p(FTarget);
  Setup(p);
  // The outline lies inside the rectangle, as the toolkit draws it.
  const int w = Pen.Style == psClear ? 0 : std::max(Pen.Width, 1);
  if (Brush.Style != bsClear) p.fillRect(r.ToQRect(), ToQColor(Brush.Color));
  if (w > 0) {
    const QColor c = ToQColor(Pen.Color);
    p.fillRect(QRect(r.Left, r.Top, r.Width(), w), c);
    p.fillRect(QRect(r.Left, r.Bottom - w, r.Width(), w), c);
    p.fillRect(QRect(r.Left, r.Top, w, r.Height()), c);
    p.fillRect(QRect(r.Right - w, r.Top, w, r.Height()), c);
  }
}

void TCanvas::Ellipse(const TRect& r) {
  if (r.IsEmpty() || FTarget->isNull()) return;
  QPainter p(FTarget);
  Setup(p);
  p.drawEllipse(QRectF(r.Left, r.Top, r.Width(), r.Height()));
}

void TCanvas::Pie(const TRect& b, int32_t startDeg16, int32_t spanDeg16) {
  if (b.IsEmpty() || FTarget->isNull()) return;
  QPainter p(FTarget);
  Setup(p);
  p.drawPie(QRectF(b.Left, b.Top, b.Width(), b.Height()), startDeg16, spanDeg16);
}

void TCanvas::LineTo(int32_t x, int32_t y) {
  if (!FTarget->isNull() && Pen.Style != psClear) {
    QPainter p(FTarget);
    Setup(p);
    QPen pen = p.pen();
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    // Adding 0.5 moves antialiased lines onto pixel centres. Flat caps keep the line from running
    // past the end points.
    if (AntiAliasing)
      p.drawLine(QPointF(FPenPos.X + 0.5, FPenPos.Y + 0.5), QPointF(x + 0.5, y + 0.5));
    else
      p.drawLine(QPoint(FPenPos.X, FPenPos.Y), QPoint(x, y));
  }
  // The pen position moves even when nothing was drawn, as the next LineTo expects.
  FPenPos = {x, y};
}

// A coordinate outside the target gives clNone.
TColor TCanvas::Pixel(int32_t x, int32_t y) const {
  if (!FTarget->valid(x, y)) return clNone;
  return FromQColor(FTarget->pixelColor(x, y));
}

void TCanvas::SetPixel(int32_t x, int32_t y, TColor c) {
  if (!FTarget->valid(x, y)) return;
  QColor q = ToQColor(c);
  FTarget->setPixelColor(x, y, q);
}

void TCanvas::TextOut(int32_t x, int32_t y, StringView text) {
  if (FTarget->isNull()) return;
  QPainter p(FTarget);
  Setup(p);
  const QString s = ToQString(text);
  const QFontMetrics fm(p.font(), FTarget);
  // The background cell is the text's advance × the font's line height, filled only for a
  // non-clear brush.
  const QRect cell(x, y, fm.horizontalAdvance(s), fm.height());
  if (Brush.Style != bsClear) p.fillRect(cell, ToQColor(Brush.Color));
  p.setPen(ToQColor(Font.Color));
  // The baseline is set at y + ascent, so y is the top of the text.
  p.drawText(QPoint(x, y + fm.ascent()), s);
}

// Clips to r and fills all of r, then draws the text at (x, y) with its top at y.
void TCanvas::TextRect(const TRect& r, int32_t x, int32_t y, StringView text) {
  if (FTarget->isNull()) return;
  QPainter p(FTarget);
  Setup(p);
  p.setClipRect(r.ToQRect());
  const QFontMetrics fm(p.font(), FTarget);
  if (Brush.Style != bsClear) p.fillRect(r.ToQRect(), ToQColor(Brush.Color));
  p.setPen(ToQColor(Font.Color));
  p.drawText(QPoint(x, y + fm.ascent()), ToQString(text));
}

TSize TCanvas::TextExtent(StringView text) const {
  // Measured the way DrawText lays text out, so that both agree to the pixel.
  const QFontMetrics fm(Font.ToQFont(), FTarget->isNull() ? nullptr : FTarget);
  // Empty text still has the font's line height.
  if (text.empty()) return {0, fm.height()};
  const QRect b = fm.boundingRect(QRect(0, 0, 0x3FFFFFFF, 0x3FFFFFFF), Qt::TextSingleLine, ToQString(text));
  return {b.width(), fm.height()};
}

int32_t TCanvas::DrawText(StringView text, TRect& r, uint32_t format) {
  const QFont font = Font.ToQFont();
  const QFontMetrics fm(font, FTarget->isNull() ? nullptr : FTarget);
  QString s = ToQString(text);
  // With DT_END_ELLIPSIS or DT_WORD_ELLIPSIS the text is shortened to r's width before layout, so
  // measuring and drawing see the same string.
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));  // the system's line breaks are CR LF
  if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS))
    s = Ellipsize(fm, s, r.Width(), (format & DT_WORD_ELLIPSIS) != 0);
  const int flags = QtTextFlags(format);
  if (format & DT_CALCRECT) {
    // Without word breaking the width is effectively unlimited, so only explicit line breaks start
    // new lines.
    const int w = (format & DT_WORDBREAK) ? std::max(r.Width(), 1) : 0x3FFFFFFF;
    QRect b = s.isEmpty() ? QRect(0, 0, 0, fm.height())
                          : fm.boundingRect(QRect(0, 0, w, 0x3FFFFFFF), flags & ~Qt::AlignHCenter & ~Qt::AlignRight, s);
    // r keeps its Left and Top and is grown to the measured size. The height is returned, as when
    // drawing.
    r.Right = r.Left + b.width();
    r.Bottom = r.Top + b.height();
    return b.height();
  }
  // Drawing needs a target. Measuring above does not.
  if (FTarget->isNull()) return 0;
  QPainter p(FTarget);
  Setup(p);
  p.setPen(ToQColor(Font.Color));
  QRect bounding;
  p.drawText(r.ToQRect(), flags, s, &bounding);
  return bounding.height();
}

void TCanvas::DrawEdge(TRect r, uint32_t edge, uint32_t flags) {
  if (FTarget->isNull()) return;
  QPainter p(FTarget);
  // Draws the selected sides, then moves them inward by one pixel, so the inner pass lands inside
  // the outer one.
  auto lines = [&](TColor topLeft, TColor bottomRight) {
    const QColor tl = ToQColor(topLeft), br = ToQColor(bottomRight);
    if (flags & BF_LEFT) p.fillRect(QRect(r.Left, r.Top, 1, r.Height()), tl);
    if (flags & BF_TOP) p.fillRect(QRect(r.Left, r.Top, r.Width(), 1), tl);
    if (flags & BF_RIGHT) p.fillRect(QRect(r.Right - 1, r.Top, 1, r.Height()), br);
    if (flags & BF_BOTTOM) p.fillRect(QRect(r.Left, r.Bottom - 1, r.Width(), 1), br);
    if (flags & BF_LEFT) ++r.Left;
    if (flags & BF_TOP) ++r.Top;
    if (flags & BF_RIGHT) --r.Right;
    if (flags & BF_BOTTOM) --r.Bottom;
  };
  const uint32_t outer = edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER);
  const uint32_t inner = edge & (BDR_RAISEDINNER | BDR_SUNKENINNER);
  // Outer ring: mono uses the frame colour, flat uses the shadow colour, raised is light at
  // top-left and dark at bottom-right, and sunken uses shadow and highlight.
  if (outer) {
    if (flags & BF_MONO)
      lines(clWindowFrame, clWindowFrame);
    else if (flags & BF_FLAT)
      lines(clBtnShadow, clBtnShadow);
    else if (outer & BDR_RAISEDOUTER)
      lines(cl3DLight, cl3DDkShadow);
    else
      lines(clBtnShadow, clBtnHighlight);
  }
  // Inner ring: mono and flat use the button face colour, raised uses highlight over shadow, and
  // sunken is the reverse.
  if (inner) {
    if (flags & (BF_MONO | BF_FLAT))
      lines(clBtnFace, clBtnFace);
    else if (inner & BDR_RAISEDINNER)
      lines(clBtnHighlight, clBtnShadow);
    else
      lines(cl3DDkShadow, cl3DLight);
  }
}

void TCanvas::DrawFocusRect(const TRect& r) {
  if (FTarget->isNull() || r.IsEmpty()) return;
  // Every other pixel of the frame inverted, as the toolkit's focus frame.
  auto invert = [&](int x, int y) {
    if (!FTarget->valid(x, y)) return;
    QRgb v = FTarget->pixel(x, y);
    FTarget->setPixel(x, y, (v & 0xFF000000u) | (~v & 0x00FFFFFFu));
  };
  // Inverts RGB and keeps alpha, so drawing the same rectangle twice restores the pixels.
  for (int x = r.Left; x < r.Right; x += 2) {
    invert(x, r.Top);
    invert(x, r.Bottom - 1);
  }
  // Starts two pixels below the top so the corner pixels the rows already inverted are not
  // inverted a second time.
  for (int y = r.Top + 2; y < r.Bottom - 1; y += 2) {
    invert(r.Left, y);
    invert(r.Right - 1, y);
  }
}

namespace {

QImage DrawableImage(const TBitmap& bmp) {
  if (bmp.PixelFormat() == pf32bit) return bmp.Image();
  // 32-bit images carry their own alpha, and non-transparent ones are drawn as they are.
  if (!bmp.Transparent()) return bmp.Image();
  QImage img = bmp.Image().convertToFormat(QImage::Format_ARGB32);
  // Comparison ignores alpha: any pixel whose RGB equals the key colour becomes fully transparent
  // (0).
  const QRgb key = 0xFF000000u | ToQColor(bmp.TransparentColor()).rgb();
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x)
      if ((row[x] | 0xFF000000u) == key) row[x] = 0;
  }
  return img;
}

}  // namespace

void TCanvas::Draw(int32_t x, int32_t y, const TBitmap& bmp) {
  if (FTarget->isNull() || bmp.Empty()) return;
  QPainter p(FTarget);
  // Default SourceOver composition, so alpha, including a keyed-out colour, blends with the
  // target.
  p.drawImage(QPoint(x, y), DrawableImage(bmp));
}

// Scales the bitmap into r with smooth filtering.
void TCanvas::StretchDraw(const TRect& r, const TBitmap& bmp) {
  if (FTarget->isNull() || bmp.Empty() || r.IsEmpty()) return;
  QPainter p(FTarget);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(r.ToQRect(), DrawableImage(bmp));
}

// Source mode copies the source rectangle's pixels, alpha included, without blending.
void TCanvas::CopyRect(const TRect& dest, const QImage& src, const TRect& source) {
  if (FTarget->isNull() || src.isNull()) return;
  QPainter p(FTarget);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(dest.ToQRect(), src, source.ToQRect());
}

// ------------------------------------------------------------------ cursors

namespace {
// Last cursor set through SetScreenCursor. It is atomic so that any thread may read it.
std::atomic<TCursor> gScreenCursor{crDefault};
}

Qt::CursorShape CursorShapeOf(TCursor c) {
  switch (c) {
    case crNone: return Qt::BlankCursor;
    case crCross: return Qt::CrossCursor;
    case crIBeam: return Qt::IBeamCursor;
    case crSizeNESW: return Qt::SizeBDiagCursor;
    case crSizeNS: return Qt::SizeVerCursor;
    case crSizeNWSE: return Qt::SizeFDiagCursor;
    case crSizeWE: return Qt::SizeHorCursor;
    case crHourGlass: return Qt::WaitCursor;
    case crDrag: return Qt::DragMoveCursor;
    case crNoDrop: return Qt::ForbiddenCursor;
    case crNo: return Qt::ForbiddenCursor;
    case crAppStart: return Qt::BusyCursor;
    case crHandPoint: return Qt::PointingHandCursor;
    case crSizeAll: return Qt::SizeAllCursor;
    default: return Qt::ArrowCursor;
  }
}

void SetWidgetCursor(QWidget* w, TCursor c) {
  if (!w) return;
  if (c == crDefault)
    w->unsetCursor();
  else
    w->setCursor(CursorShapeOf(c));
}

// At most one override from this code sits on Qt's stack: the previous one is restored before the
// new one is pushed. crDefault means no override.
void SetScreenCursor(TCursor c) {
  const TCursor old = gScreenCursor.exchange(c);
  // Without a GUI application the value is only recorded.
  if (old == c || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (old != crDefault) QGuiApplication::restoreOverrideCursor();
  if (c != crDefault) QGuiApplication::setOverrideCursor(QCursor(CursorShapeOf(c)));
}

TCursor ScreenCursor() { return gScreenCursor.load(); }

// ------------------------------------------------------------------ messages

QEvent::Type TMessageEvent::EventType() {
  // Registered once, on first use; the static initialiser is thread-safe.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void PostMessage(QObject* receiver, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  if (!receiver) return;
  // Qt takes ownership of a posted event and deletes it after delivery.
  QCoreApplication::postEvent(receiver, new TMessageEvent(msg, wParam, lParam));
}

// Delivered synchronously. The result is what the receiver's event handler returned.
bool SendMessage(QObject* receiver, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  if (!receiver) return false;
  TMessageEvent e(msg, wParam, lParam);
  return QCoreApplication::sendEvent(receiver, &e);
}

// Both strings hold UTF-16 code units, so the data is copied unit for unit with no conversion.
QString ToQString(StringView s) {
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}

String FromQString(const QString& s) {
  return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
}

}  // namespace olvarn
