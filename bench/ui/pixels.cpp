// The raster layer against Qt: area-averaged icon scaling (ResampleBitmap vs
// QImage::scaled with smooth filtering) and blended rectangles (the pixel
// wrapper's BlendRect vs QPainter::fillRect with a translucent colour).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QPainter>

#include "ui/bitmap_resample.h"
#include "ui/bitmap_scanline.h"

namespace olvarn {
namespace {

// Builds an opaque 32-bit test image whose level comes from (x*7) xor (y*13) and is repeated into
// the low bytes by multiplying with 0x010101. For example, x=1, y=1 gives 7^13=10, so the pixel is
// 0xFF0A0A0A. Neighbouring pixels differ, so scaling has real averaging to do.
TBitmap Pattern(int w, int h) {
  TBitmap b(pf32bit);
  b.SetSize(w, h);
  auto px = CreatePixelWrapper(b);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px->SetPixel(x, y, 0xFF000000u | static_cast<uint32_t>((x * 7) ^ (y * 13)) * 0x010101u);
  return b;
}

// range(0) is the source side and range(1) the target side. The target is sized once outside the
// loop, so only the resample is timed. Items are source pixels, e.g. 256x256 gives 65,536 per
// iteration.
void BM_ResampleBitmap(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0)), to = static_cast<int>(state.range(1));
  TBitmap src = Pattern(from, from), dst(pf32bit);
  dst.SetSize(to, to);
  for (auto _ : state) {
    ResampleBitmap(src, dst);
    // Keeps the written pixels observable so the resample cannot be optimised away.
    benchmark::DoNotOptimize(dst.Image().constBits());
  }
  state.SetItemsProcessed(state.iterations() * from * from);
}
BENCHMARK(BM_ResampleBitmap)->Args({32, 48})->Args({256, 48})->Args({32, 24});

void BM_QImageScaledSmooth(benchmark::State& state) {
  const int from = static_cast<int>(state.range(0)), to = static_cast<int>(state.range(1));
  const QImage src = Pattern(from, from).Image();
  for (auto _ : state) {
    // Unlike the wrapper, which fills a preallocated target, scaled() allocates a new image each
    // iteration, and that cost is part of the measure.
    QImage out = src.scaled(to, to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    benchmark::DoNotOptimize(out.constBits());
  }
  state.SetItemsProcessed(state.iterations() * from * from);
}
BENCHMARK(BM_QImageScaledSmooth)->Args({32, 48})->Args({256, 48})->Args({32, 24});

void BM_WrapperBlendRect(benchmark::State& state) {
  TBitmap b = Pattern(256, 256);
  auto px = CreatePixelWrapper(b);
  for (auto _ : state) {
    // Blends repeatedly into the same bitmap, so the pixels drift across iterations rather than
    // restarting from the pattern.
    px->BlendRect({0, 0, 256, 256}, 200, 0x80336699u);
    benchmark::DoNotOptimize(b.Image().constBits());
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_WrapperBlendRect);

void BM_QPainterTranslucentFill(benchmark::State& state) {
  QImage img = Pattern(256, 256).Image();
  for (auto _ : state) {
    // The painter is opened and ended inside the loop, so begin and end are timed. end() finishes
    // the fill before the bits are read.
    QPainter p(&img);
    p.fillRect(QRect(0, 0, 256, 256), QColor(0x33, 0x66, 0x99, 100));
    p.end();
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}
BENCHMARK(BM_QPainterTranslucentFill);

}  // namespace
}  // namespace olvarn

int main(int argc, char** argv) {
  // Must be set before the application object is built, so Qt runs without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
