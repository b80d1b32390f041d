// Pixel access over the rows of a pf24bit or pf32bit bitmap, with clipped,
// alpha-blended primitives. A wrapper does not own its bitmap; the row table
// and the size are taken when it is made, so later size changes of the bitmap
// are not seen (make a new wrapper).
//
// GetPixel, SetPixel and PixelAddress are unchecked: coordinates must lie in
// the bitmap. Every other primitive clips and does nothing outside.
#pragma once

#include <memory>
#include <vector>

#include "ui/color.h"
#include "ui/graphics.h"

namespace olvarn {

class TBMPPixelWrapper {
 public:
  virtual ~TBMPPixelWrapper() = default;

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  TPixelFormat PixelFormat() const { return FPixelFormat; }
  uint8_t* Row(int32_t y) const { return FRows[static_cast<size_t>(y)]; }

  // 24-bit pixels read with alpha 255.
  virtual TPixelARGB GetPixel(int32_t x, int32_t y) const = 0;
  virtual void SetPixel(int32_t x, int32_t y, TPixelARGB argb) = 0;
  virtual uint8_t* PixelAddress(int32_t x, int32_t y) const = 0;
  virtual void Fill(TPixelARGB argb) = 0;
  // Clipped, no blending.
  virtual void FillRect(TRect r, TPixelARGB argb) = 0;
  // Nothing outside the bitmap or for coverage 0.
  virtual void BlendPixelAt(int32_t x, int32_t y, uint8_t coverage, TPixelARGB argb);
  // Anti-aliased point at fractional coordinates over its four neighbours.
  virtual void PlotAA(float x, float y, uint8_t coverage, TPixelARGB argb);
  virtual void BlendAt(uint8_t* address, TPixelARGB argb, uint8_t coverage) = 0;
  // Coverage and colour interpolated from (cov1, argb1) at x1 to (cov2, argb2)
  // at x2; a one-pixel span takes the mean coverage and the half-way colour.
  virtual void GradientSpan(int32_t y, int32_t x1, int32_t x2, uint8_t cov1, uint8_t cov2,
                            TPixelARGB argb1, TPixelARGB argb2);
  // One coverage byte per pixel from (x, y) on; 0 skips the pixel.
  virtual void BlendRun(int32_t x, int32_t y, const uint8_t* coverages, int32_t count, TPixelARGB argb);
  virtual void HLine(int32_t x1, int32_t x2, int32_t y, uint8_t coverage, TPixelARGB argb);
  virtual void VLine(int32_t x, int32_t y1, int32_t y2, uint8_t coverage, TPixelARGB argb);
  // One horizontal line per row of r (right and bottom excluded).
  virtual void BlendRect(TRect r, uint8_t coverage, TPixelARGB argb);
  // Pixels of the frame of r at an even coordinate along the edge, xor 0x808080.
  virtual void DottedFrame(TRect r);
  // The pixels of src copied with their top-left at (dx, dy), clipped.
  virtual void CopyRect(TRect src, int32_t dx, int32_t dy);
  // The additive rule: alpha 0 nothing; alpha 255 replaces a pixel of alpha 0,
  // otherwise adds per channel (ceiling 255) and makes it opaque; any other
  // alpha adds colour × alpha / 256 per channel and adds the alphas (ceiling 255).
  virtual void AddColor(int32_t x, int32_t y, TPixelARGB argb);
  // Clipped.
  virtual void XorPixel(int32_t x, int32_t y, TPixelARGB value);

 protected:
  TBMPPixelWrapper(TBitmap& bmp, TPixelFormat expected, int32_t bytesPerPixel);
  bool Inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < FWidth && y < FHeight; }
  bool ClipSpan(int32_t& x1, int32_t& x2, int32_t y) const;

  std::vector<uint8_t*> FRows;
  TPixelFormat FPixelFormat;
  int32_t FWidth = 0, FHeight = 0, FBytesPerPixel;
};

class TBMPPW24Bits : public TBMPPixelWrapper {
 public:
  explicit TBMPPW24Bits(TBitmap& bmp);
  TPixelARGB GetPixel(int32_t x, int32_t y) const override;
  void SetPixel(int32_t x, int32_t y, TPixelARGB argb) override;
  uint8_t* PixelAddress(int32_t x, int32_t y) const override { return Row(y) + 3 * x; }
  void Fill(TPixelARGB argb) override;
  void FillRect(TRect r, TPixelARGB argb) override;
  void BlendAt(uint8_t* address, TPixelARGB argb, uint8_t coverage) override;
};

class TBMPPW32Bits : public TBMPPixelWrapper {
 public:
  explicit TBMPPW32Bits(TBitmap& bmp);
  TPixelARGB GetPixel(int32_t x, int32_t y) const override { return *Pixel(x, y); }
  void SetPixel(int32_t x, int32_t y, TPixelARGB argb) override { *Pixel(x, y) = argb; }
  uint8_t* PixelAddress(int32_t x, int32_t y) const override { return Row(y) + 4 * x; }
  void Fill(TPixelARGB argb) override;
  void FillRect(TRect r, TPixelARGB argb) override;
  void BlendAt(uint8_t* address, TPixelARGB argb, uint8_t coverage) override;
  void PlotAA(float x, float y, uint8_t coverage, TPixelARGB argb) override;
  void BlendRun(int32_t x, int32_t y, const uint8_t* coverages, int32_t count, TPixelARGB argb) override;
  void HLine(int32_t x1, int32_t x2, int32_t y, uint8_t coverage, TPixelARGB argb) override;
  void XorPixel(int32_t x, int32_t y, TPixelARGB value) override {
    if (Inside(x, y)) *Pixel(x, y) ^= value;
  }

 private:
  TPixelARGB* Pixel(int32_t x, int32_t y) const { return reinterpret_cast<TPixelARGB*>(Row(y)) + x; }
};

// A TBMPPW24Bits for a pf24bit bitmap, a TBMPPW32Bits for pf32bit, nullptr otherwise.
std::unique_ptr<TBMPPixelWrapper> CreatePixelWrapper(TBitmap& bmp);

}  // namespace olvarn
