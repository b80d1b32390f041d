// In-memory streams side by side with what a caller would otherwise use:
// building a large byte text from many small pieces in the block stream
// against std::string appends and std::ostringstream, and the binary filer
// against hand-written little-endian appends into a std::string.
#include <benchmark/benchmark.h>

#include <cstring>
#include <sstream>

#include "core/binary_filer.h"
#include "core/streams.h"

namespace olvarn {
namespace {

// range(0): total bytes; range(1): piece size.
void BM_Build_BlockStringStream(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const RawByteString piece(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    TBlockStringStream s;
    for (size_t done = 0; done < total; done += piece.size()) s.WriteRawBytes(piece);
    benchmark::DoNotOptimize(s.Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_Build_StdString(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const RawByteString piece(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    std::string s;
    for (size_t done = 0; done < total; done += piece.size()) s.append(piece);
    benchmark::DoNotOptimize(s.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_Build_OStringStream(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const RawByteString piece(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    std::ostringstream s;
    for (size_t done = 0; done < total; done += piece.size()) s.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    benchmark::DoNotOptimize(s.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The same bytes read back in small pieces.
void BM_Read_ReadOnlyStream(benchmark::State& state) {
  const RawByteString data(static_cast<size_t>(state.range(0)), 'y');
  const size_t piece = static_cast<size_t>(state.range(1));
  char buf[256];
  for (auto _ : state) {
    TReadOnlyStream s(data.data(), static_cast<int32_t>(data.size()));
    while (s.Read(buf, static_cast<int64_t>(piece)) > 0) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Read_IStringStream(benchmark::State& state) {
  const RawByteString data(static_cast<size_t>(state.range(0)), 'y');
  const size_t piece = static_cast<size_t>(state.range(1));
  char buf[256];
  for (auto _ : state) {
    std::istringstream s(data);
    while (s.read(buf, static_cast<std::streamsize>(piece)).gcount() > 0) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#define STREAM_ARGS ->Args({1 << 20, 8})->Args({1 << 20, 100})->Args({64 << 20, 8})->Args({64 << 20, 100})
BENCHMARK(BM_Build_BlockStringStream) STREAM_ARGS;
BENCHMARK(BM_Build_StdString) STREAM_ARGS;
BENCHMARK(BM_Build_OStringStream) STREAM_ARGS;
BENCHMARK(BM_Read_ReadOnlyStream)->Args({1 << 20, 8})->Args({1 << 20, 100});
BENCHMARK(BM_Read_IStringStream)->Args({1 << 20, 8})->Args({1 << 20, 100});

// 10000 records of an integer, a short text and a double.
constexpr int kRecords = 10000;

void BM_Filer_WriteRead(benchmark::State& state) {
  for (auto _ : state) {
    TBlockStringStream out;
    {
      TBinaryWriter w(&out, 16384);
      for (int i = 0; i < kRecords; ++i) {
        w.WriteInteger(u"", i * 37);
        w.WriteString(u"", u"record name");
        w.WriteFloat(u"", i * 0.5);
      }
    }
    const RawByteString bytes = out.ToDataString();
    TReadOnlyStream in(bytes);
    TBinaryReader r(&in, 16384);
    int64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) {
      sum += r.ReadInteger(u"");
      sum += static_cast<int64_t>(r.ReadString(u"").size());
      sum += static_cast<int64_t>(r.ReadFloat(u""));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The same record with fixed-width fields, no tags and no checks.
void BM_Filer_HandWritten(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < kRecords; ++i) {
      const int64_t n = i * 37;
      const double d = i * 0.5;
      const std::u16string text = u"record name";
      const uint32_t len = static_cast<uint32_t>(text.size());
      out.append(reinterpret_cast<const char*>(&n), 8);
      out.append(reinterpret_cast<const char*>(&len), 4);
      out.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
      out.append(reinterpret_cast<const char*>(&d), 8);
    }
    size_t p = 0;
    int64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) {
      int64_t n;
      uint32_t len;
      double d;
      std::memcpy(&n, out.data() + p, 8);
      std::memcpy(&len, out.data() + p + 8, 4);
      std::u16string text(len, u'\0');
      std::memcpy(text.data(), out.data() + p + 12, len * 2);
      std::memcpy(&d, out.data() + p + 12 + len * 2, 8);
      p += 20 + len * 2;
      sum += n + static_cast<int64_t>(text.size()) + static_cast<int64_t>(d);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_Filer_WriteRead);
BENCHMARK(BM_Filer_HandWritten);

}  // namespace
}  // namespace olvarn

BENCHMARK_MAIN();
