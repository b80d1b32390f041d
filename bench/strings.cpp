// String routines side by side with what a caller would otherwise use: the
// standard library's search and replace, fnmatch for masks, and OpenSSL's
// base64 codec.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <openssl/evp.h>

#include <string>

#include "core/base64.h"
#include "core/code_page.h"
#include "core/format.h"
#include "core/str_utils.h"

namespace {

using namespace olvarn;

// 2000 copies of a 63-unit sentence, then "needle" at the very end: 126006 units in all. Every
// search has to cross the whole text, and the text holds "nom" 4000 times.
String Haystack() {
  String t;
  for (int k = 0; k < 2000; ++k) t += u"select nom, valeur from sys_values where nom like 'DB_COMPAT%' ";
  return t + u"needle";
}

void BM_FastPos(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(FastPos(t, u"needle"));
  // Bytes are counted at 2 per unit: 252012 per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size() * 2));
}
BENCHMARK(BM_FastPos);

void BM_StdFind(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(t.find(u"needle"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size() * 2));
}
BENCHMARK(BM_StdFind);

// FastReplace takes the old text, the new text and the subject, in that order; StringReplace takes
// the subject first.
void BM_FastReplace(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(FastReplace(u"nom", u"name", t));
}
BENCHMARK(BM_FastReplace);

void BM_StringReplace(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(StringReplace(t, u"nom", u"name"));
}
BENCHMARK(BM_StringReplace);

void BM_StdReplaceLoop(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) {
    String r = t;
    // Stepping by 4, the length of "name", moves past the text just inserted, so it is not
    // searched again. Each of the 4000 replacements shifts the rest of the string.
    for (size_t p = 0; (p = r.find(u"nom", p)) != String::npos; p += 4) r.replace(p, 3, u"name");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StdReplaceLoop);

void BM_WildcardSuffix(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(StrMatchesWildcard(t, u"*needle"));
}
BENCHMARK(BM_WildcardSuffix);

void BM_FnmatchSuffix(benchmark::State& state) {
  const std::string t = U8(Haystack());
  // The same text in UTF-8 bytes; fnmatch returns 0 on a match.
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch("*needle", t.c_str(), 0));
}
BENCHMARK(BM_FnmatchSuffix);

std::string Payload() {
  std::string d(1 << 20, '\0');
  // Each byte comes from its index, multiplied and shifted, giving a fixed but varied 1 MiB.
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>(k * 2654435761u >> 13);
  return d;
}

void BM_MIMEEncode(benchmark::State& state) {
  const std::string d = Payload();
  // Encodes with CRLF line breaks.
  for (auto _ : state) benchmark::DoNotOptimize(MIMEEncode(d, TMIMELineBreak::CRLF));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_MIMEEncode);

void BM_OpenSSLEncodeBlock(benchmark::State& state) {
  const std::string d = Payload();
  for (auto _ : state) {
    // 4·ceil(n/3) characters plus 1 for the terminator EVP_EncodeBlock writes. For 1048576 bytes
    // that is 1398104 + 1; the resize keeps the returned length, without the terminator.
    std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size())));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_OpenSSLEncodeBlock);

void BM_MIMEDecode(benchmark::State& state) {
  // Built once outside the timed loop; throughput here counts the encoded size, not the payload.
  const std::string e = MIMEEncode(Payload());
  for (auto _ : state) benchmark::DoNotOptimize(MIMEDecode(e));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.size()));
}
BENCHMARK(BM_MIMEDecode);

void BM_OpenSSLDecodeBlock(benchmark::State& state) {
  const std::string e = MIMEEncode(Payload());
  for (auto _ : state) {
    // Room for 3 bytes per 4 characters, plus 3 spare bytes.
    std::string out(3 * (e.size() / 4) + 3, '\0');
    out.resize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size())));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.size()));
}
BENCHMARK(BM_OpenSSLDecodeBlock);

// The haystack is plain ASCII, so each unit turns into one UTF-8 byte.
void BM_StringToUTF8Ascii(benchmark::State& state) {
  const String t = Haystack();
  for (auto _ : state) benchmark::DoNotOptimize(StringToUTF8(t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size() * 2));
}
BENCHMARK(BM_StringToUTF8Ascii);

}  // namespace
BENCHMARK_MAIN();
