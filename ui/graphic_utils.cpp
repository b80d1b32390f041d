/*
 * Implements TXBitmap and the free helpers declared alongside it: text measuring, per-pixel alpha
 * drawing, ramp recolouring, resizing, and a pool of scratch bitmaps. TXBitmap keeps one TBitmap
 * and sends drawing, resizing and loading through these helpers. Blending a non-default size goes
 * through Clone, then Resize (ResizeBitmap), then BlendTo, which uses DrawAlphaBitmap for 32-bit
 * pictures. DrawAlphaBitmap borrows its scratch image from the pool through GetWorkBitmap and
 * returns it with ReleaseWorkBitmap. The pool is the only state shared between calls and is
 * guarded by a mutex.
 */
#include "ui/graphic_utils.h"

#include <QPainter>
#include <algorithm>
#include <deque>
#include <mutex>

#include "core/exceptions.h"
#include "core/streams.h"
#include "ui/bitmap_resample.h"
#include "ui/color.h"
#include "ui/svg_image.h"

namespace olvarn {

// ------------------------------------------------------------------ TXBitmap

TXBitmap::TXBitmap(TPixelFormat pixelFormat) : FBitmap(pixelFormat) {}

// ResizeBitmap converts through 32 bits and back, so the pixel format and the transparency flag
// are the same afterwards.
void TXBitmap::Resize(int32_t w, int32_t h) { ResizeBitmap(FBitmap, w, h); }

void TXBitmap::DrawTo(TCanvas& canvas, int32_t x, int32_t y) { canvas.Draw(x, y, FBitmap); }

void TXBitmap::BlendTo(TCanvas& canvas, int32_t x, int32_t y) {
  if (FBitmap.PixelFormat() == pf32bit) {
    DrawAlphaBitmap(canvas, x, y, FBitmap);
  } else {
    // Marking the bitmap transparent lets canvas.Draw key out its transparent colour. The flag
    // stays set on FBitmap after the call.
    FBitmap.SetTransparent(true);
    canvas.Draw(x, y, FBitmap);
  }
}

void TXBitmap::BlendTo(TCanvas& canvas, int32_t x, int32_t y, int32_t width, int32_t height) {
  // An exact size needs no scaling, so the bitmap is drawn directly.
  if (width == Width() && height == Height()) {
    BlendTo(canvas, x, y);
    return;
  }
  // Scaling a clone leaves this bitmap's pixels and size as they were; the test checks that
  // Width() is still 2 afterwards.
  std::shared_ptr<IBitmap> copy = Clone();
  copy->Resize(width, height);
  copy->BlendTo(canvas, x, y);
}

std::shared_ptr<IBitmap> TXBitmap::Clone() const {
  auto copy = Create(FBitmap.PixelFormat());
  // Only the bitmap (image, pixel format, transparency settings) is copied; Name is not carried
  // over to the clone.
  copy->FBitmap.Assign(FBitmap);
  return copy;
}

bool TXBitmap::LoadFromBytes(const uint8_t* data, size_t size) {
  QImage img;
  // A leading '<' selects the SVG path. Any other first byte, including all of an empty buffer, is
  // handed to Qt's format sniffing.
  if (size > 0 && data[0] == '<') {
    TSVGImage svg;
    svg.LoadFromBytes(RawByteString(reinterpret_cast<const char*>(data), size));
    img = svg.Image();
  } else {
    img = QImage::fromData(data, static_cast<int>(size));
  }
  // When decoding fails, the previous picture is dropped so a failed load never leaves stale
  // pixels behind.
  if (img.isNull()) {
    FBitmap.Clear();
    return false;
  }
  // SetImage derives the TBitmap format from the QImage format. Converting first makes the result
  // exactly pf32bit (ARGB32) or pf24bit (BGR888).
  const TPixelFormat pf = img.hasAlphaChannel() ? pf32bit : pf24bit;
  FBitmap.SetImage(img.convertToFormat(QImageFormatOf(pf)));
  return true;
}

bool TXBitmap::LoadFromStream(TStream& stream) {
  RawByteString bytes;
  char buf[8192];
  // Reads 8 KiB chunks until Read returns zero or less, gathering everything from the current
  // position to the end.
  for (int64_t n; (n = stream.Read(buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  return LoadFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// ------------------------------------------------------------------ text

TSize TextExtent(const TCanvas& canvas, StringView text) { return canvas.TextExtent(text); }

int32_t TextWidth(const TCanvas& canvas, StringView text) { return canvas.TextExtent(text).cx; }

TSize CalcTextSize(TCanvas& canvas, StringView text) {
  TRect r{0, 0, 0, 0};
  // A zero rectangle with DT_CALCRECT and no DT_WORDBREAK measures without wrapping. DrawText
  // grows r to the text's extent and draws nothing.
  canvas.DrawText(text, r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
  return {r.Width(), r.Height()};
}

// ------------------------------------------------------------------ drawing

void DrawAlphaBitmap(TCanvas& canvas, int32_t x, int32_t y, const TBitmap& bitmap) {
  QImage* target = canvas.Target();
  // A null target or an empty bitmap makes the call a no-op. This also keeps the work-bitmap
  // request away from its zero-size nullptr case.
  if (!target || target->isNull() || bitmap.Empty()) return;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  std::unique_ptr<TBitmap> work = GetWorkBitmap(w, h, pf32bit);
  // The scratch image is the canvas area under the bitmap. Any part outside the target comes back
  // as zeros from QImage::copy, and drawing back later clips it.
  work->Image() = target->copy(QRect(x, y, w, h)).convertToFormat(QImage::Format_ARGB32);
  const QImage src = bitmap.PixelFormat() == pf32bit ? bitmap.Image()
                                                    : bitmap.Image().convertToFormat(QImage::Format_ARGB32);
  for (int32_t py = 0; py < h; ++py) {
    auto* dst = reinterpret_cast<uint32_t*>(work->Image().scanLine(py));
    const auto* s = reinterpret_cast<const uint32_t*>(src.constScanLine(py));
    for (int32_t px = 0; px < w; ++px) {
      // Top byte of an ARGB32 pixel. Opaque pixels are copied, fully transparent ones leave dst
      // alone, and others are mixed per channel.
      const uint32_t a = s[px] >> 24;
      if (a == 255) {
        dst[px] = s[px];
      } else if (a != 0) {
        uint32_t out = dst[px] & 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
          const uint32_t o = (dst[px] >> shift) & 0xFF, n = (s[px] >> shift) & 0xFF;
          // Worked example from the tests: old 100, new 255, a = 128 gives (100·127 + 255·128) >>
          // 8 = 45340 >> 8 = 177. The destination alpha byte is kept as it was.
          out |= ((o * (255 - a) + n * a) >> 8) << shift;
        }
        dst[px] = out;
      }
    }
  }
  {
    QPainter p(target);
    // Source mode writes the mixed pixels back exactly, because blending already happened in the
    // loop above.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPoint(x, y), work->Image());
  }
  // The scratch bitmap goes back to the pool only if it is small enough and not transparent.
  ReleaseWorkBitmap(std::move(work));
}

void RecolorGrayscale(TBitmap& bitmap, TColor darkColor, TColor lightColor) {
  // The loop reads each row as 32-bit words, so any other format is rejected through Check.
  Check(bitmap.PixelFormat() == pf32bit, u"RecolorGrayscale: 32 bits bitmap expected");
  const TColor d = ColorToRGB(darkColor), l = ColorToRGB(lightColor);
  uint32_t ramp[256];
  auto step = [](int a, int b, int i) {
    // Example: blue from 200 to 100 at i = 255 gives 51200 − 25500 = 25700, and 25700 >> 8 = 100.
    const int v = a * 256 + (b - a) * i;  // floor division by 256 below, negative too
    return static_cast<uint32_t>(v >> 8);
  };
  for (int i = 0; i < 256; ++i)
    ramp[i] = (step(GetRValue(d), GetRValue(l), i) << 16) | (step(GetGValue(d), GetGValue(l), i) << 8) |
              step(GetBValue(d), GetBValue(l), i);
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(bitmap.ScanLine(y));
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      const uint32_t p = row[x];
      // The weights add up to 16, so white maps to level 255 and black to 0. For 0x408020: (320 +
      // 1152 + 64) / 16 = 96.
      const uint32_t level = (5 * ((p >> 16) & 0xFF) + 9 * ((p >> 8) & 0xFF) + 2 * (p & 0xFF)) / 16;
      row[x] = (p & 0xFF000000u) | ramp[level];
    }
  }
}

void ResizeBitmap(TBitmap& bitmap, int32_t w, int32_t h) {
  // Skipping equal sizes keeps the pixels unchanged, instead of passing them through a resample.
  if (bitmap.Width() == w && bitmap.Height() == h) return;
  const TPixelFormat pf = bitmap.PixelFormat();
  const bool transparent = bitmap.Transparent();
  TBitmap copy(pf32bit);
  copy.SetImage(bitmap.Image().convertToFormat(QImage::Format_ARGB32));
  bitmap.SetPixelFormat(pf32bit);
  bitmap.SetSize(w, h);
  // SetSize with a zero width or height leaves a null image, so resampling is skipped when either
  // side is empty.
  if (!copy.Empty() && !bitmap.Empty()) ResampleBitmap(copy, bitmap);
  bitmap.SetPixelFormat(pf);
  bitmap.SetTransparent(transparent);
}

// ------------------------------------------------------------------ work bitmaps

namespace {

struct TWorkPool {
  std::mutex Lock;
  std::deque<std::unique_ptr<TBitmap>> Spares;  // most recently returned at the back
};

TWorkPool& Pool() {
  // Deliberately never deleted.
  static TWorkPool* pool = new TWorkPool;  // lives until exit: bitmaps may come back late
  return *pool;
}

constexpr size_t kMaxSpares = 4;
constexpr int64_t kMaxSparePixels = 65536;

}  // namespace

std::unique_ptr<TBitmap> GetWorkBitmap(int32_t w, int32_t h, TPixelFormat pf) {
  // A zero or negative dimension yields no bitmap, and the pool is not touched.
  if (w <= 0 || h <= 0) return nullptr;
  std::unique_ptr<TBitmap> b;
  {
    TWorkPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    auto it = std::find_if(pool.Spares.begin(), pool.Spares.end(), [&](const auto& s) {
      return s->Width() == w && s->Height() == h && s->PixelFormat() == pf;
    });
    // An exact match is returned as it is, still holding the pixels from its previous use.
    if (it != pool.Spares.end()) {
      b = std::move(*it);
      pool.Spares.erase(it);
      return b;
    }
    // Otherwise the most recently returned spare is recycled. It is reconfigured below, after the
    // lock is released.
    if (!pool.Spares.empty()) {
      b = std::move(pool.Spares.back());
      pool.Spares.pop_back();
    }
  }
  if (!b) b = std::make_unique<TBitmap>(pf);
  b->Clear();
  b->SetPixelFormat(pf);
  b->SetSize(w, h);
  b->SetTransparent(false);
  return b;
}

void ReleaseWorkBitmap(std::unique_ptr<TBitmap> bitmap) {
  if (!bitmap) return;
  // 256 × 256 = 65536 already hits the limit and is freed.
  if (bitmap->Transparent() || static_cast<int64_t>(bitmap->Width()) * bitmap->Height() >= kMaxSparePixels)
    return;
  TWorkPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.Lock);
  // When 4 spares are already held, the unique_ptr frees the bitmap on return.
  if (pool.Spares.size() < kMaxSpares) pool.Spares.push_back(std::move(bitmap));
}

int32_t WorkBitmapSpareCount() {
  TWorkPool& pool = Pool();
  std::lock_guard<std::mutex> guard(pool.Lock);
  return static_cast<int32_t>(pool.Spares.size());
}

}  // namespace olvarn
