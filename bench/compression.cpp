// The tagged compression layer against the libraries it wraps, on the same
// buffers: a text (the GPL-3 licence), a binary (/bin/ls) and random bytes.
// Each method is measured through CompressString / DeCompressString ("tagged")
// and through the library called directly with the same settings ("lib");
// RW1 and SynLZ, which have no library of their own, are set against zlib's
// raw deflate at level 1, the fast codec a user would otherwise pick. At the
// end a table gives tagged/lib ratios of time and of compressed size.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <ucl/ucl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/compression.h"

using olvarn::RawByteString;

namespace {

RawByteString ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return RawByteString((std::istreambuf_iterator<char>(f)), {});
}

const RawByteString& Corpus(int which) {
  static const RawByteString text = ReadFile("/usr/share/common-licenses/GPL-3");
  static const RawByteString binary = ReadFile("/bin/ls");
  static const RawByteString random = [] {
    std::mt19937 rng(1);
    RawByteString s(128 * 1024, '\0');
    for (char& c : s) c = char(rng());
    return s;
  }();
  return which == 0 ? text : which == 1 ? binary : random;
}

const char* CorpusName(int which) { return which == 0 ? "text" : which == 1 ? "binary" : "random"; }

// ---- the libraries, called directly ------------------------------------------------

RawByteString ZDeflate(const RawByteString& in, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  RawByteString out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

RawByteString ZInflate(const RawByteString& in, size_t size) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  RawByteString out(size, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  return out;
}

RawByteString UCLPack(const RawByteString& in, int level) {
  RawByteString out(in.size() + in.size() / 8 + 256, '\0');
  ucl_uint n = ucl_uint(out.size());
  ucl_nrv2e_99_compress(reinterpret_cast<const ucl_bytep>(in.data()), ucl_uint(in.size()),
                        reinterpret_cast<ucl_bytep>(out.data()), &n, nullptr, level, nullptr, nullptr);
  out.resize(n);
  return out;
}

RawByteString UCLUnpack(const RawByteString& in, size_t size) {
  RawByteString out(size, '\0');
  ucl_uint n = ucl_uint(size);
  ucl_nrv2e_decompress_safe_8(reinterpret_cast<const ucl_bytep>(in.data()), ucl_uint(in.size()),
                              reinterpret_cast<ucl_bytep>(out.data()), &n, nullptr);
  return out;
}

// The settings of the LZMA methods: level 9, lc 3, lp 0, pb 2, BT4, 64 fast
// bytes, 256 cycles, a dictionary no larger than needed, end marker.
lzma_options_lzma LZMAOptions(size_t size) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9);
  uint32_t dict = 4096;
  while (dict < 0x1000000 && dict < size) dict <<= 1;
  opt.dict_size = dict;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  opt.mode = LZMA_MODE_NORMAL;
  opt.nice_len = 64;
  opt.mf = LZMA_MF_BT4;
  opt.depth = 256;
  return opt;
}

RawByteString LZMAPack(const RawByteString& in) {
  lzma_options_lzma opt = LZMAOptions(in.size());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  RawByteString out(in.size() + in.size() / 16 + 4096, '\0');
  size_t pos = 0;
  lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                         reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

RawByteString LZMAUnpack(const RawByteString& in, size_t size) {
  lzma_options_lzma opt = LZMAOptions(size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  RawByteString out(size, '\0');
  size_t inPos = 0, outPos = 0;
  lzma_raw_buffer_decode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()), &inPos, in.size(),
                         reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size());
  return out;
}

struct Method {
  const char* name;
  int format;
  const char* lib;  // what the method is set against
  RawByteString (*pack)(const RawByteString&);
  RawByteString (*unpack)(const RawByteString&, size_t);
};

const Method kMethods[] = {
    {"RW1", olvarn::cfRW1, "zlib-1", [](const RawByteString& s) { return ZDeflate(s, 1); }, ZInflate},
    {"UCL3", olvarn::cfUCL3, "ucl-3", [](const RawByteString& s) { return UCLPack(s, 3); }, UCLUnpack},
    {"UCL9", olvarn::cfUCL9, "ucl-9", [](const RawByteString& s) { return UCLPack(s, 9); }, UCLUnpack},
    {"SLZ", olvarn::cfSynLZ, "zlib-1", [](const RawByteString& s) { return ZDeflate(s, 1); }, ZInflate},
    {"DEF9", olvarn::cfDeflate9, "zlib-9", [](const RawByteString& s) { return ZDeflate(s, 9); }, ZInflate},
    {"DEF1", olvarn::cfDeflate1, "zlib-1", [](const RawByteString& s) { return ZDeflate(s, 1); }, ZInflate},
    {"LZM", olvarn::cfLZMA, "lzma", LZMAPack, LZMAUnpack},
    {"LZe", olvarn::cfLZMAexe, "lzma", LZMAPack, LZMAUnpack},
};

void CompressTagged(benchmark::State& state, const Method* m, int corpus) {
  const RawByteString& in = Corpus(corpus);
  size_t size = 0;
  for (auto _ : state) {
    RawByteString out = olvarn::CompressString(in, 0, m->format);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["size"] = double(size);
}

void CompressLib(benchmark::State& state, const Method* m, int corpus) {
  const RawByteString& in = Corpus(corpus);
  size_t size = 0;
  for (auto _ : state) {
    RawByteString out = m->pack(in);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["size"] = double(size);
}

void DecompressTagged(benchmark::State& state, const Method* m, int corpus) {
  const RawByteString& in = Corpus(corpus);
  const RawByteString packed = olvarn::CompressString(in, 0, m->format);
  for (auto _ : state) {
    RawByteString out = olvarn::DeCompressString(packed, 0);
    if (out.size() != in.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["size"] = double(packed.size());
}

void DecompressLib(benchmark::State& state, const Method* m, int corpus) {
  const RawByteString& in = Corpus(corpus);
  const RawByteString packed = m->pack(in);
  for (auto _ : state) {
    RawByteString out = m->unpack(packed, in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["size"] = double(packed.size());
}

// Prints, after the usual console output, the tagged/lib ratio of CPU time
// per iteration (steadier than wall time on a busy machine) and of
// compressed size for every pair of runs. Run with repetitions, e.g.
// --benchmark_repetitions=10 --benchmark_min_time=0.05.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the minimum replaces the single runs: on
    // a shared machine it is the figure least disturbed by other work.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool min = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if (r.run_type != Run::RT_Iteration && !min) continue;
      auto it = r.counters.find("size");
      FRuns[r.run_name.str()] = {r.GetAdjustedCPUTime(), it == r.counters.end() ? 0.0 : double(it->second)};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %12s %12s\n", "tagged / lib", "time ratio", "size ratio");
    for (const auto& [name, tagged] : FRuns) {
      const auto at = name.find("/tagged");
      if (at == std::string::npos) continue;
      auto lib = FRuns.find(name.substr(0, at) + "/lib");
      if (lib == FRuns.end() || lib->second.time <= 0 || lib->second.size <= 0) continue;
      std::printf("%-34s %12.3f %12.3f\n", name.substr(0, at).c_str(), tagged.time / lib->second.time,
                  tagged.size / lib->second.size);
    }
  }

 private:
  struct Figures {
    double time, size;
  };
  std::map<std::string, Figures> FRuns;
};

}  // namespace

int main(int argc, char** argv) {
  ucl_init();
  for (const Method& m : kMethods) {
    for (int c = 0; c < 3; ++c) {
      const std::string base = std::string(m.name) + "/" + CorpusName(c) + "/";
      for (auto* b : {benchmark::RegisterBenchmark(("Compress/" + base + "tagged").c_str(), CompressTagged, &m, c),
                      benchmark::RegisterBenchmark(("Compress/" + base + "lib").c_str(), CompressLib, &m, c),
                      benchmark::RegisterBenchmark(("Decompress/" + base + "tagged").c_str(), DecompressTagged, &m, c),
                      benchmark::RegisterBenchmark(("Decompress/" + base + "lib").c_str(), DecompressLib, &m, c)})
        b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
