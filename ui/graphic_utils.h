// The reference-counted bitmap that controls pass icons around in, and the
// graphic helpers around it: text measuring, alpha drawing, greyed glyphs,
// resizing, and a small pool of work bitmaps.
#pragma once

#include <memory>

#include "core/types.h"
#include "ui/graphics.h"

namespace olvarn {

class IBitmap;
class TStream;

class IGraphic {
 public:
  virtual ~IGraphic() = default;
  virtual TBitmap& Graphic() = 0;
  virtual String GetName() const = 0;
  virtual void SetName(const String& name) = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // A pf32bit picture whose alpha counts.
  virtual bool HasAlpha() const = 0;
};

class IBitmap {
 public:
  virtual ~IBitmap() = default;
  virtual TBitmap& Bitmap() = 0;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual TCanvas& Canvas() = 0;
  virtual TPixelFormat PixelFormat() const = 0;
  virtual void SetSize(int32_t w, int32_t h) = 0;
  virtual void Resize(int32_t w, int32_t h) = 0;
  virtual void DrawTo(TCanvas& canvas, int32_t x, int32_t y) = 0;
  virtual void BlendTo(TCanvas& canvas, int32_t x, int32_t y) = 0;
  virtual void BlendTo(TCanvas& canvas, int32_t x, int32_t y, int32_t width, int32_t height) = 0;
  virtual std::shared_ptr<IGraphic> AsGraphic() = 0;
  virtual std::shared_ptr<IBitmap> Clone() const = 0;
};

using IBitmapPtr = std::shared_ptr<IBitmap>;

// Owns one bitmap and a name; freed with the last reference to either interface.
class TXBitmap final : public IGraphic, public IBitmap, public std::enable_shared_from_this<TXBitmap> {
 public:
  explicit TXBitmap(TPixelFormat pixelFormat = pfDevice);
  static std::shared_ptr<TXBitmap> Create(TPixelFormat pixelFormat = pfDevice) {
    return std::make_shared<TXBitmap>(pixelFormat);
  }

  String Name;

  // IGraphic
  TBitmap& Graphic() override { return FBitmap; }
  String GetName() const override { return Name; }
  void SetName(const String& name) override { Name = name; }
  bool HasAlpha() const override { return FBitmap.PixelFormat() == pf32bit; }

  // IBitmap
  TBitmap& Bitmap() override { return FBitmap; }
  int32_t Width() const override { return FBitmap.Width(); }
  int32_t Height() const override { return FBitmap.Height(); }
  TCanvas& Canvas() override { return FBitmap.Canvas(); }
  TPixelFormat PixelFormat() const override { return FBitmap.PixelFormat(); }
  void SetSize(int32_t w, int32_t h) override { FBitmap.SetSize(w, h); }
  void Resize(int32_t w, int32_t h) override;
  void DrawTo(TCanvas& canvas, int32_t x, int32_t y) override;
  // A pf32bit picture through DrawAlphaBitmap; any other drawn transparent.
  void BlendTo(TCanvas& canvas, int32_t x, int32_t y) override;
  // Directly at its own size, else a clone resized to width × height.
  void BlendTo(TCanvas& canvas, int32_t x, int32_t y, int32_t width, int32_t height) override;
  std::shared_ptr<IGraphic> AsGraphic() override { return shared_from_this(); }
  std::shared_ptr<IBitmap> Clone() const override;

  bool Transparent() const { return FBitmap.Transparent(); }
  void SetTransparent(bool v) { FBitmap.SetTransparent(v); }
  void SetPixelFormat(TPixelFormat pf) { FBitmap.SetPixelFormat(pf); }
  // Any picture Qt reads (PNG, BMP, ...) or an SVG document. A picture with
  // alpha becomes pf32bit; one without becomes pf24bit. Returns false when
  // the bytes are no picture (the bitmap is then empty).
  bool LoadFromBytes(const uint8_t* data, size_t size);
  // The same from the stream's position to its end.
  bool LoadFromStream(TStream& stream);

 private:
  TBitmap FBitmap;
};

// Width and height of the text in the canvas's font.
TSize TextExtent(const TCanvas& canvas, StringView text);
int32_t TextWidth(const TCanvas& canvas, StringView text);
// Without word wrapping, tabs expanded, "&" shown literally; lines break only
// at line breaks.
TSize CalcTextSize(TCanvas& canvas, StringView text);

// Draws a pf32bit bitmap with its per-pixel alpha: alpha 255 replaces,
// 0 leaves, any other a gives (old × (255 − a) + new × a) / 256 per channel.
void DrawAlphaBitmap(TCanvas& canvas, int32_t x, int32_t y, const TBitmap& bitmap);
// pf32bit only (EAssertionFailed otherwise): each pixel's colour becomes step
// (5 × red + 9 × green + 2 × blue) / 16 of a 256-step ramp from dark to light;
// alpha stays.
void RecolorGrayscale(TBitmap& bitmap, TColor darkColor, TColor lightColor);
// Nothing at the current size; otherwise area-averaged in 32 bits and given
// back its pixel format and transparency.
void ResizeBitmap(TBitmap& bitmap, int32_t w, int32_t h);

// Work bitmaps: nullptr for a zero size. A spare of exactly that size and
// format is preferred, else the most recently returned spare, else a new one.
std::unique_ptr<TBitmap> GetWorkBitmap(int32_t w, int32_t h, TPixelFormat pf);
// Back to the pool when not transparent, under 65536 pixels and fewer than 4
// spares are held; freed otherwise.
void ReleaseWorkBitmap(std::unique_ptr<TBitmap> bitmap);
// Number of spares held (for tests and diagnostics).
int32_t WorkBitmapSpareCount();

}  // namespace olvarn
