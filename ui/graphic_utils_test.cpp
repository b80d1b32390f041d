/*
 * Google Test cases for standard icon lookup and caching, grey recolouring, alpha drawing,
 * resizing, the work-bitmap pool, TXBitmap blending and loading, and SVG stream handling.
 * TCountingArchive supplies generated SVG icons and counts each name's reads, so the tests can see
 * when the icon cache decodes an icon again. Tests that decode or render call EnsureQtApp first.
 * The StandardIcons fixture resets the icon archive after each test so the embedded set is used
 * again.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <atomic>
#include <map>

#include "core/exceptions.h"
#include "core/code_page.h"
#include "core/streams.h"
#include "ui/bitmap_scanline.h"
#include "ui/graphic_utils.h"
#include "ui/test_support/qt_app.h"
#include "ui/standard_icons.h"
#include "ui/svg_image.h"

namespace olvarn {
namespace {

// The SVG text starts with '<', so TXBitmap::LoadFromBytes takes the SVG path for it.
RawByteString SquareSvg(int size, const char* colour = "#ff0000") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(size) + "\" height=\"" +
         std::to_string(size) + "\"><rect width=\"100%\" height=\"100%\" fill=\"" + colour + "\"/></svg>";
}

// An archive of n generated icons "icon0".."icon<n-1>" that counts its reads.
class TCountingArchive : public IStandardIconArchive {
 public:
  // The read counts go into a map owned by the caller, which must outlive the archive.
  explicit TCountingArchive(int n, std::map<String, int>* reads) : FCount(n), FReads(reads) {}
  bool FileExists(StringView name) const override { return Index(name) >= 0; }
  // Each successful read increments that name's counter, so a second decode of the same icon shows
  // up as 2.
  bool GetFile(StringView name, RawByteString& data) const override {
    if (Index(name) < 0) return false;
    ++(*FReads)[String(name)];
    data = SquareSvg(16);
    return true;
  }

 private:
  // Linear search over "icon0".."icon<n-1>"; -1 means unknown.
  int Index(StringView name) const {
    for (int i = 0; i < FCount; ++i)
      if (name == u"icon" + ToString16(std::to_string(i))) return i;
    return -1;
  }
  int FCount;
  std::map<String, int>* FReads;
};

String IconName(int i) { return u"icon" + ToString16(std::to_string(i)); }

class StandardIcons : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
  // Passing nullptr restores the embedded icon set for later tests.
  void TearDown() override { SetStandardIconArchive(nullptr); }
};

TEST_F(StandardIcons, EmbeddedSetHoldsTheDialogIcons) {
  SetStandardIconArchive(nullptr);
  for (const char16_t* name : {u"png_information_blue_32", u"png_error_red_32", u"png_question_green_32",
                               u"png_SaveQuestion", u"png_ExitQuestion"}) {
    ASSERT_TRUE(StandardIconExists(name)) << U8(name);
    IBitmapPtr icon = GetStandardIcon(name);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->Width(), 32);
    EXPECT_EQ(icon->Height(), 32);
    EXPECT_EQ(icon->PixelFormat(), pf32bit);
    // Transparent corners, opaque centre.
    EXPECT_EQ(icon->Bitmap().Image().pixel(0, 0) >> 24, 0u);
    // The 32×32 icons must have an alpha channel here: the corner is fully transparent and the
    // centre fully opaque.
    EXPECT_EQ(icon->Bitmap().Image().pixel(16, 16) >> 24, 255u);
  }
  EXPECT_TRUE(StandardIconExists(u"PNG_ERROR_RED_32"));  // names ignore case
  EXPECT_FALSE(StandardIconExists(u"png_error_red"));
  EXPECT_EQ(GetStandardIcon(u"no such icon"), nullptr);
}

TEST_F(StandardIcons, SharedAtDesignSizeClonedOtherwise) {
  SetStandardIconArchive(nullptr);
  IBitmapPtr a = GetStandardIcon(u"png_error_red_32", 96);
  IBitmapPtr b = GetStandardIcon(u"png_error_red_32", 96);
  EXPECT_EQ(a.get(), b.get());
  // 32 × 120 / 96 = 40, so a non-design resolution produces a scaled, unshared copy each time.
  IBitmapPtr c = GetStandardIcon(u"png_error_red_32", 120);
  IBitmapPtr d = GetStandardIcon(u"png_error_red_32", 120);
  EXPECT_NE(c.get(), d.get());
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(c->Width(), 40);
  EXPECT_EQ(c->Height(), 40);
  EXPECT_EQ(a->Width(), 32);  // the cached icon keeps its size
}

TEST_F(StandardIcons, CacheKeepsTheMostRecentAndPromotesOnlyDeepHits) {
  std::map<String, int> reads;
  SetStandardIconArchive(std::make_unique<TCountingArchive>(70, &reads));
  IBitmapPtr first = GetStandardIcon(IconName(0));
  // After 64 distinct icons the name list holds 63 entries, most recent first, so icon0 was
  // evicted.
  for (int i = 1; i < 64; ++i) GetStandardIcon(IconName(i));
  TStringDynArray names = StandardIconCacheNames();
  ASSERT_EQ(names.size(), 63u);
  EXPECT_EQ(names.front(), IconName(63));
  EXPECT_EQ(names.back(), IconName(1));
  // The evicted icon is decoded again; the old reference stays valid.
  IBitmapPtr again = GetStandardIcon(IconName(0));
  EXPECT_EQ(reads[IconName(0)], 2);
  EXPECT_NE(again.get(), first.get());
  EXPECT_EQ(first->Width(), 16);
  // Now icon0 at the front, icon63 at 1, ..., icon31 at index 33, icon32 at 32.
  names = StandardIconCacheNames();
  ASSERT_EQ(names[32], IconName(32));
  // A hit at index 32 leaves the order unchanged. The hit at 33 below moves to the front, and no
  // new read happens.
  GetStandardIcon(IconName(32));  // index 32: stays
  EXPECT_EQ(StandardIconCacheNames()[32], IconName(32));
  GetStandardIcon(IconName(31));  // index 33: moves to the front
  EXPECT_EQ(StandardIconCacheNames()[0], IconName(31));
  EXPECT_EQ(reads[IconName(31)], 1);
}

TEST(GraphicUtils, RecolorGrayscaleMapsLevelsOntoTheRamp) {
  TBitmap b(pf32bit);
  b.SetSize(3, 1);
  auto w = CreatePixelWrapper(b);
  w->SetPixel(0, 0, 0xFF000000u);  // level 0: dark
  w->SetPixel(1, 0, 0x80FFFFFFu);  // level 255, alpha kept
  // Three pixels cover level 0, level 255 with half alpha, and a mid level of 96, so both ramp
  // ends and the alpha preservation are checked.
  w->SetPixel(2, 0, 0xFF408020u);  // (5*64 + 9*128 + 2*32) / 16 = 96
  RecolorGrayscale(b, RGB(0, 100, 200), RGB(255, 200, 100));
  EXPECT_EQ(w->GetPixel(0, 0), 0xFF0064C8u);
  // step 255: dark + (light - dark) * 255 / 256, rounded down (blue falls: floor)
  EXPECT_EQ(w->GetPixel(1, 0), 0x80FEC764u);
  // step 96: r 255*96/256 = 95, g 100 + 37 = 137, b 200 - 37.5 -> 162
  EXPECT_EQ(w->GetPixel(2, 0), 0xFF5F89A2u);
  TBitmap b24(pf24bit);
  b24.SetSize(1, 1);
  // A 24-bit bitmap has to be rejected with EAssertionFailed, not reinterpreted.
  EXPECT_THROW(RecolorGrayscale(b24, clBlack, clWhite), EAssertionFailed);
}

TEST(GraphicUtils, DrawAlphaBitmapFormula) {
  QImage target(3, 1, QImage::Format_RGB32);
  target.fill(QColor(100, 100, 100));
  TCanvas canvas(&target);
  TBitmap icon(pf32bit);
  icon.SetSize(3, 1);
  auto w = CreatePixelWrapper(icon);
  w->SetPixel(0, 0, 0xFFFF0000u);
  w->SetPixel(1, 0, 0x00FF0000u);
  // Alpha 0x80 = 128 exercises the mixing branch. Pixel 0 is opaque and replaces; pixel 1 has
  // alpha 0 and leaves the grey 100.
  w->SetPixel(2, 0, 0x80FF0000u);
  DrawAlphaBitmap(canvas, 0, 0, icon);
  EXPECT_EQ(target.pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(target.pixel(1, 0) & 0xFFFFFF, 0x646464u);
  // red (100*127 + 255*128) / 256 = 177; others 100*127/256 = 49
  EXPECT_EQ(target.pixel(2, 0) & 0xFFFFFF, 0xB13131u);
  // Partly outside: clipped, nothing raises.
  DrawAlphaBitmap(canvas, 2, 0, icon);
  // Drawn at x = 2, only the icon's opaque first pixel falls on the 3-pixel target.
  EXPECT_EQ(target.pixel(2, 0) & 0xFFFFFF, 0xFF0000u);
}

TEST(GraphicUtils, ResizeKeepsFormatAndSkipsSameSize) {
  TBitmap b(pf24bit);
  b.SetSize(4, 4);
  CreatePixelWrapper(b)->Fill(0xFF336699u);
  const QImage before = b.Image();
  // An unchanged size must keep the QImage identical, format included.
  ResizeBitmap(b, 4, 4);
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_EQ(b.Image(), before);
  b.SetTransparent(true);
  // 4×4 to 2×6 scales the two axes differently, while format and transparency have to survive the
  // 32-bit round trip.
  ResizeBitmap(b, 2, 6);
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_TRUE(b.Transparent());
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.Height(), 6);
  // Area averaging ends each span a shade short: within one step of the colour.
  const TPixelARGB p = CreatePixelWrapper(b)->GetPixel(1, 3);
  for (int shift : {0, 8, 16}) {
    const int got = (p >> shift) & 0xFF, want = (0x336699 >> shift) & 0xFF;
    EXPECT_LE(want - got, 1) << shift;
    EXPECT_GE(want - got, 0) << shift;
  }
}

TEST(GraphicUtils, WorkBitmapPool) {
  while (WorkBitmapSpareCount() > 0) GetWorkBitmap(1, 1, pf32bit).reset();
  // Empties the pool first: each 1×1 request takes a spare and reset frees it, so the count drops
  // by one per round.
  EXPECT_EQ(GetWorkBitmap(0, 5, pf32bit), nullptr);
  auto a = GetWorkBitmap(10, 10, pf32bit);
  TBitmap* raw = a.get();
  ReleaseWorkBitmap(std::move(a));
  EXPECT_EQ(WorkBitmapSpareCount(), 1);
  auto b = GetWorkBitmap(10, 10, pf32bit);
  EXPECT_EQ(b.get(), raw);  // the exact spare comes back
  ReleaseWorkBitmap(std::move(b));
  // A mismatching spare is reused, emptied and set to the request.
  auto c = GetWorkBitmap(5, 7, pf24bit);
  // The same pointer returns, reconfigured as 5×7 pf24bit.
  EXPECT_EQ(c.get(), raw);
  EXPECT_EQ(c->PixelFormat(), pf24bit);
  EXPECT_EQ(c->Width(), 5);
  EXPECT_EQ(c->Height(), 7);
  ReleaseWorkBitmap(std::move(c));
  // Big or transparent bitmaps, and a fifth spare, are freed.
  auto big = GetWorkBitmap(256, 256, pf32bit);
  // The 256×256 request recycles the one spare left. Releasing it frees it because of its size,
  // which is why the count drops to 0.
  ReleaseWorkBitmap(std::move(big));
  EXPECT_EQ(WorkBitmapSpareCount(), 0);
  auto t = GetWorkBitmap(8, 8, pf32bit);
  t->SetTransparent(true);
  ReleaseWorkBitmap(std::move(t));
  EXPECT_EQ(WorkBitmapSpareCount(), 0);
  std::vector<std::unique_ptr<TBitmap>> five;
  // All five are new bitmaps. On release the first four fill the pool and the fifth is freed.
  for (int i = 0; i < 5; ++i) five.push_back(GetWorkBitmap(8, 8, pf32bit));
  for (auto& f : five) ReleaseWorkBitmap(std::move(f));
  EXPECT_EQ(WorkBitmapSpareCount(), 4);
}

TEST(GraphicUtils, XBitmapBlendToDrawsAtRequestedSize) {
  EnsureQtApp();
  auto x = TXBitmap::Create(pf32bit);
  x->SetSize(2, 2);
  CreatePixelWrapper(x->Bitmap())->Fill(0xFF00FF00u);
  QImage target(6, 6, QImage::Format_RGB32);
  target.fill(Qt::black);
  TCanvas canvas(&target);
  // The 2×2 green image is scaled to 4×4 at (1,1), covering pixels 1..4. Pixels 0 and 5 stay
  // black.
  x->BlendTo(canvas, 1, 1, 4, 4);
  EXPECT_EQ(target.pixel(0, 0) & 0xFFFFFF, 0u);
  EXPECT_EQ(target.pixel(1, 1) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(target.pixel(4, 4) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(target.pixel(5, 5) & 0xFFFFFF, 0u);
  EXPECT_EQ(x->Width(), 2);  // the original is untouched
  auto clone = x->Clone();
  // Writing to the clone must not reach the original's pixels.
  clone->Bitmap().Image().setPixel(0, 0, 0xFF0000FFu);
  EXPECT_EQ(x->Bitmap().Image().pixel(0, 0), 0xFF00FF00u);
}

TEST(GraphicUtils, XBitmapLoadsPicturesOfAnyFormat) {
  EnsureQtApp();
  // A PNG without alpha comes in as 24 bits, an SVG as 32 bits; other bytes fail.
  QImage rgb(3, 2, QImage::Format_RGB32);
  rgb.fill(QColor(10, 20, 30));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  rgb.save(&buf, "PNG");
  TMemoryStream s;
  s.WriteBuffer(std::string_view(png.constData(), static_cast<size_t>(png.size())));
  s.SetPosition(0);
  auto x = TXBitmap::Create();
  // A PNG saved from an RGB32 image has no alpha channel, so it loads as pf24bit.
  ASSERT_TRUE(x->LoadFromStream(s));
  EXPECT_EQ(x->PixelFormat(), pf24bit);
  // QColor(10, 20, 30) is 0x0A141E, read back as opaque.
  EXPECT_EQ(CreatePixelWrapper(x->Bitmap())->GetPixel(2, 1), 0xFF0A141Eu);
  const RawByteString svg = SquareSvg(5);
  ASSERT_TRUE(x->LoadFromBytes(reinterpret_cast<const uint8_t*>(svg.data()), svg.size()));
  EXPECT_EQ(x->PixelFormat(), pf32bit);
  EXPECT_EQ(x->Width(), 5);
  const char junk[] = "not a picture";
  // 'n' is not '<', so Qt sniffing fails. The load returns false and clears the earlier SVG
  // picture.
  EXPECT_FALSE(x->LoadFromBytes(reinterpret_cast<const uint8_t*>(junk), sizeof junk));
  EXPECT_TRUE(x->Bitmap().Empty());
}

TEST(SVGImage, StreamDetectionLoadAndSave) {
  EnsureQtApp();
  const RawByteString svg = SquareSvg(12, "#0000ff");
  TMemoryStream in;
  in.WriteBuffer("xx" + svg);
  in.SetPosition(0);
  // Detection looks at the bytes at the current position: the "xx" prefix makes it fail. The
  // position is left where it was in both cases.
  EXPECT_FALSE(TSVGImage::CanLoadFromStream(in));
  EXPECT_EQ(in.Position(), 0);
  in.SetPosition(2);
  EXPECT_TRUE(TSVGImage::CanLoadFromStream(in));
  EXPECT_EQ(in.Position(), 2);
  TSVGImage img;
  img.LoadFromStream(in);
  EXPECT_EQ(img.Width(), 12);
  EXPECT_EQ(img.Height(), 12);
  EXPECT_EQ(img.Image().pixel(5, 5), 0xFF0000FFu);
  TMemoryStream out;
  img.SaveToStream(out);
  // Saving writes back exactly as many bytes as were loaded.
  EXPECT_EQ(out.Size(), static_cast<int64_t>(svg.size()));

  // An empty rest loads as an empty picture that saves nothing.
  TMemoryStream empty;
  TSVGImage none;
  none.LoadFromStream(empty);
  EXPECT_TRUE(none.Empty());
  TMemoryStream out2;
  none.SaveToStream(out2);
  EXPECT_EQ(out2.Size(), 0);

  // The ".svg" extension is registered with this description.
  const TPictureFormat* f = FindPictureFormat(u".svg");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Description, u"SVG Image");
}

}  // namespace
}  // namespace olvarn
