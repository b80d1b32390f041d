// The tagged compression layer against the libraries it wraps, on the same
// buffers: a text (the GPL-3 licence), a binary (/bin/ls) and random bytes.
// Each method is measured through CompressString / DeCompressString ("tagged")
// and through the library called directly with the same settings ("lib");
// RW1 and SynLZ, which have no library of their own, are set against zlib's
// raw deflate at level 1, the fast codec a user would otherwise pick. At the
// end a table gives tagged/lib ratios of time and of compressed size.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lzma.h>
#include <ucl/ucl.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/compression.h"
#include "core/synlz.h"
#include "core/test_support/synlz_reference.h"

using olvarn::RawByteString;

namespace {

// Opens the file in binary mode and reads it to the end through stream iterators, so bytes come
// back unchanged; a file that cannot be opened yields an empty string.
RawByteString ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return RawByteString((std::istreambuf_iterator<char>(f)), {});
}

// Each input is built on its first use and then kept for the rest of the run, so reading files and
// generating bytes stay out of the timed loops; any value other than 0 or 1 selects the random
// input.
const RawByteString& Corpus(int which) {
  static const RawByteString text = ReadFile("/usr/share/common-licenses/GPL-3");
  static const RawByteString binary = ReadFile("/bin/ls");
  // The generator is seeded with a fixed value, so every run measures the same 131072 bytes; each
  // byte keeps the low 8 bits of one 32-bit draw.
  static const RawByteString random = [] {
    std::mt19937 rng(1);
    RawByteString s(128 * 1024, '\0');
    for (char& c : s) c = char(rng());
    return s;
  }();
  return which == 0 ? text : which == 1 ? binary : random;
}

const char* CorpusName(int which) { return which == 0 ? "text" : which == 1 ? "binary" : "random"; }

// 1 MiB inputs for the fast codecs: the licence texts one after the other
// (repeated), the start of /bin/bash, random bytes.
const RawByteString& Mebi(int which) {
  // 1 << 20 = 1048576 bytes, the size every input of this function is cut to.
  constexpr size_t kSize = 1 << 20;
  static const RawByteString text = [] {
    RawByteString all;
    for (const char* name : {"GPL-3", "GPL-2", "LGPL-2.1", "LGPL-3", "Apache-2.0", "GFDL-1.3", "Artistic", "MPL-2.0",
                             "CC0-1.0", "GPL-1", "LGPL-2", "GFDL-1.2", "BSD"})
      all += ReadFile((std::string("/usr/share/common-licenses/") + name).c_str());
    // The joined licences are appended whole until the total reaches kSize, and the excess from
    // the last copy is then cut off by the resize.
    RawByteString s;
    while (s.size() < kSize) s += all;
    s.resize(kSize);
    return s;
  }();
  // The file doubles until it reaches at least kSize; for example, 300 KiB becomes 600 KiB, then
  // 1200 KiB, and is cut to 1024 KiB.
  static const RawByteString binary = [] {
    RawByteString s = ReadFile("/bin/bash");
    while (s.size() < kSize) s += s;
    s.resize(kSize);
    return s;
  }();
  static const RawByteString random = [] {
    // Seed 2, unlike the 128 KiB random input's seed 1, so the two random inputs differ.
    std::mt19937 rng(2);
    RawByteString s(kSize, '\0');
    for (char& c : s) c = char(rng());
    return s;
  }();
  return which == 0 ? text : which == 1 ? binary : random;
}

// The fast codecs side by side: our SynLZ, the byte-at-a-time reference
// SynLZ (what the codec was before it was tuned), LZ4's default and zstd at
// level 1. Decoders are given the original size, as the tagged layer knows it.
struct FastCodec {
  // The name is used as the benchmark name's first part in main.
  const char* name;
  RawByteString (*pack)(const RawByteString&);
  // Decoders write into out, which the caller sizes to the original length; the LZ4 and zstd
  // wrappers use that size as their capacity and as the length they expect back.
  bool (*unpack)(const RawByteString&, RawByteString&);
};

const FastCodec kFast[] = {
    {"synlz", [](const RawByteString& s) { return olvarn::SynLZCompress(s); },
     [](const RawByteString& in, RawByteString& out) {
       // An empty result is treated as a decoding failure; otherwise it is moved into out,
       // replacing the preset buffer.
       auto r = olvarn::SynLZDecompress(in);
       if (!r) return false;
       out = std::move(*r);
       return true;
     }},
    {"synlz-reference", [](const RawByteString& s) { return olvarn::testing_support::ReferenceSynLZCompress(s); },
     [](const RawByteString& in, RawByteString& out) {
       auto r = olvarn::testing_support::ReferenceSynLZDecompress(in);
       if (!r) return false;
       out = std::move(*r);
       return true;
     }},
    {"lz4",
     [](const RawByteString& s) {
       // The buffer starts at LZ4's worst-case bound, so one call always has room, and is then
       // trimmed to the bytes actually written.
       RawByteString out(size_t(LZ4_compressBound(int(s.size()))), '\0');
       out.resize(size_t(LZ4_compress_default(s.data(), out.data(), int(s.size()), int(out.size()))));
       return out;
     },
     [](const RawByteString& in, RawByteString& out) {
       // Success requires the decoder to produce exactly out.size() bytes, which means the
       // original length.
       return LZ4_decompress_safe(in.data(), out.data(), int(in.size()), int(out.size())) == int(out.size());
     }},
    {"zstd-1",
     [](const RawByteString& s) {
       RawByteString out(ZSTD_compressBound(s.size()), '\0');
       out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1));
       return out;
     },
     [](const RawByteString& in, RawByteString& out) {
       return ZSTD_decompress(out.data(), out.size(), in.data(), in.size()) == out.size();
     }},
};

// The reported size comes from the last iteration's output; every iteration compresses the same
// input, so it stands for all of them.
void FastCompress(benchmark::State& state, const FastCodec* c, int corpus) {
  const RawByteString& in = Mebi(corpus);
  size_t size = 0;
  for (auto _ : state) {
    RawByteString out = c->pack(in);
    size = out.size();
    // Keeps the compiler from dropping the compression whose result is otherwise unused.
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in uncompressed bytes, so compression and decompression rates use the
  // same base.
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["size"] = double(size);
}

void FastDecompress(benchmark::State& state, const FastCodec* c, int corpus) {
  const RawByteString& in = Mebi(corpus);
  // The input is packed once before the loop, so only decoding is timed.
  const RawByteString packed = c->pack(in);
  // The output buffer is allocated once at the original size and reused by every iteration; the
  // comparison after the loop checks the last decode.
  RawByteString out(in.size(), '\0');
  for (auto _ : state) {
    if (!c->unpack(packed, out)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != in) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["size"] = double(packed.size());
}

// The tagged SynLZ method on incompressible input: the probe sends it to RAW
// without a full pass.
void FastTaggedRandom(benchmark::State& state) {
  const RawByteString& in = Mebi(2);
  for (auto _ : state) {
    RawByteString out = olvarn::CompressString(in, 0, olvarn::cfSynLZ);
    // The first three bytes of the result hold the method tag; any tag other than RAW marks the
    // run as failed.
    if (out.compare(0, 3, "RAW") != 0) state.SkipWithError("not stored");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

// ---- the libraries, called directly ------------------------------------------------

RawByteString ZDeflate(const RawByteString& in, int level) {
  z_stream zs{};
  // Negative window bits (-15) select raw deflate with a 32 KiB window and no zlib header or
  // checksum; memory level 8 is zlib's default.
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized to deflateBound, which lets the single deflate call with Z_FINISH complete
  // in one pass.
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
  // The raw setting must match ZDeflate's -15, since the stream has no header that would tell
  // inflate what format it is.
  inflateInit2(&zs, -15);
  // The caller supplies the original length, and inflate fills a buffer of exactly that size in
  // one Z_FINISH call.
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
  // The capacity is the input plus an eighth plus 256; for 131072 bytes that is 131072 + 16384 +
  // 256 = 147712.
  RawByteString out(in.size() + in.size() / 8 + 256, '\0');
  // n carries the capacity into the call and the compressed length out of it.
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
  // The dictionary starts at 4 KiB and doubles while below both 16 MiB and the input size; for
  // 35000 bytes it goes 4096, 8192, 16384, 32768, 65536, and for 131072 bytes it stops at exactly
  // 131072.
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
  // A raw LZMA1 chain writes no header, so the decoder must rebuild the same options itself.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  RawByteString out(in.size() + in.size() / 16 + 4096, '\0');
  size_t pos = 0;
  // pos starts at 0 and is moved forward to the number of bytes written, which the resize then
  // keeps.
  lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                         reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

RawByteString LZMAUnpack(const RawByteString& in, size_t size) {
  // The options are derived again from the original size, which gives the same dictionary the
  // encoder chose.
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
  // The format constant passed to CompressString for the tagged side.
  int format;
  const char* lib;  // what the method is set against
  // The direct library calls; unpack receives the original length, as the tagged layer knows it.
  RawByteString (*pack)(const RawByteString&);
  RawByteString (*unpack)(const RawByteString&, size_t);
};

// Both LZMA formats are set against the same LZMA settings, and three formats share the zlib
// level-1 codec.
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

// Built like CompressLib, so the two timings differ only in the call being measured.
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
  // The input is packed once with the tagged layer; the loop then times only DeCompressString.
  const RawByteString packed = olvarn::CompressString(in, 0, m->format);
  for (auto _ : state) {
    RawByteString out = olvarn::DeCompressString(packed, 0);
    // Only the length of the result is compared with the input, not its bytes.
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
  // Entries are keyed by run name, and a later entry under the same name overwrites an earlier
  // one; the size counter counts as 0 when a run has none.
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the minimum replaces the single runs: on
    // a shared machine it is the figure least disturbed by other work.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool min = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if (r.run_type != Run::RT_Iteration && !min) continue;
      auto it = r.counters.find("size");
      // GetAdjustedCPUTime gives CPU time per iteration in the run's time unit; both sides of a
      // pair use the same unit, so their ratio has no unit.
      FRuns[r.run_name.str()] = {r.GetAdjustedCPUTime(), it == r.counters.end() ? 0.0 : double(it->second)};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %12s %12s\n", "tagged / lib", "time ratio", "size ratio");
    // The map is sorted by name, so table rows come out alphabetically, and each "tagged" entry
    // meets its "lib" entry by name.
    for (const auto& [name, tagged] : FRuns) {
      // For example, "Compress/RW1/text/tagged" pairs with "Compress/RW1/text/lib"; the Fast
      // benchmarks contain no "/tagged" and are left out of the table.
      const auto at = name.find("/tagged");
      if (at == std::string::npos) continue;
      auto lib = FRuns.find(name.substr(0, at) + "/lib");
      // Rows whose lib time or size is zero are skipped, which keeps the divisions below from
      // dividing by zero.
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
  // ucl_init must run before any UCL compression or decompression call.
  ucl_init();
  // Each of the eight methods gets three inputs and four benchmarks, 96 in all; the fast codecs
  // add 24 more, and the tagged random probe one.
  for (const Method& m : kMethods) {
    for (int c = 0; c < 3; ++c) {
      // For example, "RW1/text/"; the tagged and lib names differ only in their last part, which
      // the reporter relies on to pair them.
      const std::string base = std::string(m.name) + "/" + CorpusName(c) + "/";
      // The pointer refers to an element of the static kMethods array, so it stays valid for the
      // whole run.
      for (auto* b : {benchmark::RegisterBenchmark(("Compress/" + base + "tagged").c_str(), CompressTagged, &m, c),
                      benchmark::RegisterBenchmark(("Compress/" + base + "lib").c_str(), CompressLib, &m, c),
                      benchmark::RegisterBenchmark(("Decompress/" + base + "tagged").c_str(), DecompressTagged, &m, c),
                      benchmark::RegisterBenchmark(("Decompress/" + base + "lib").c_str(), DecompressLib, &m, c)})
        b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
  }
  for (const FastCodec& c : kFast) {
    for (int k = 0; k < 3; ++k) {
      // For example, "synlz/text-1MiB", with no "/tagged" or "/lib" part.
      const std::string base = std::string(c.name) + "/" + CorpusName(k) + "-1MiB";
      for (auto* b : {benchmark::RegisterBenchmark(("Fast/Compress/" + base).c_str(), FastCompress, &c, k),
                      benchmark::RegisterBenchmark(("Fast/Decompress/" + base).c_str(), FastDecompress, &c, k)})
        b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    }
  }
  benchmark::RegisterBenchmark("Fast/TaggedSLZ/random-1MiB", FastTaggedRandom);
  // Flags are parsed only after all benchmarks are registered, so a filter given on the command
  // line can select among them.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // RatioReporter takes the place of the console reporter, so the usual output is printed first
  // and the ratio table follows in Finalize.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
