// String lists side by side with what a caller would otherwise write with the
// standard library: a std::vector<std::u16string> with std::sort,
// std::lower_bound and hand-written line splitting and joining.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/format.h"
#include "core/x_string_list.h"

namespace olvarn {
namespace {

// Gives the same list for the same seed; each word has 4 to 15 letters, e.g. rng() % 12 == 0 gives
// 4. Each pair of benchmarks uses one seed, so both sides get the same input.
std::vector<String> Words(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<String> v;
  v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    String s;
    const int len = 4 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char16_t>((rng() % 2 ? u'a' : u'A') + rng() % 26));
    v.push_back(std::move(s));
  }
  return v;
}

// Each word is followed by CRLF, the last one too, so the text ends in CRLF.
String Lines(const std::vector<String>& words) {
  String t;
  for (const auto& w : words) t += w + u"\r\n";
  return t;
}

// Orders by CompareText; the std side sorts, searches and tests duplicates with it.
bool CaseLess(const String& a, const String& b) { return CompareText(a, b) < 0; }

void BM_SetText_XStringList(benchmark::State& state) {
  const String text = Lines(Words(static_cast<int>(state.range(0)), 1));
  for (auto _ : state) {
    TXStringList list;
    list.SetText(text);
    benchmark::DoNotOptimize(list.Count());
  }
  // Times 2 because each char16_t is two bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

void BM_SetText_StdVector(benchmark::State& state) {
  const String text = Lines(Words(static_cast<int>(state.range(0)), 1));
  for (auto _ : state) {
    std::vector<String> v;
    size_t p = 0;
    while (p < text.size()) {
      // Ends a line at CR or LF, then skips one optional CR and one optional LF, so CRLF, a lone
      // CR and a lone LF each end one line; the final CRLF adds no empty line, because p then
      // equals size.
      const size_t e = text.find_first_of(u"\r\n", p);
      const size_t end = e == String::npos ? text.size() : e;
      v.emplace_back(text, p, end - p);
      p = end;
      if (p < text.size() && text[p] == u'\r') ++p;
      if (p < text.size() && text[p] == u'\n') ++p;
    }
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

void BM_GetText_XStringList(benchmark::State& state) {
  TXStringList list;
  for (const auto& w : Words(static_cast<int>(state.range(0)), 2)) list.Add(w);
  // The list is filled once outside the loop, so only building the text is timed.
  for (auto _ : state) benchmark::DoNotOptimize(list.Text());
}

void BM_GetText_StdVector(benchmark::State& state) {
  const auto v = Words(static_cast<int>(state.range(0)), 2);
  for (auto _ : state) {
    String t;
    for (const auto& w : v) {
      t += w;
      t += u"\r\n";
    }
    benchmark::DoNotOptimize(t);
  }
}

void BM_Sort_XStringList(benchmark::State& state) {
  const auto words = Words(static_cast<int>(state.range(0)), 3);
  TXStringList source;
  for (const auto& w : words) source.Add(w);
  for (auto _ : state) {
    // The copy is made with timing paused; a fresh copy each iteration keeps the sort from getting
    // input that is already sorted.
    state.PauseTiming();
    TXStringList list;
    list.AddStrings(source);
    state.ResumeTiming();
    list.Sort();
    benchmark::DoNotOptimize(list.Count());
  }
}

void BM_Sort_StdSort(benchmark::State& state) {
  const auto words = Words(static_cast<int>(state.range(0)), 3);
  for (auto _ : state) {
    state.PauseTiming();
    auto v = words;
    state.ResumeTiming();
    std::sort(v.begin(), v.end(), CaseLess);
    benchmark::DoNotOptimize(v.data());
  }
}

void BM_SortedAdd_XStringList(benchmark::State& state) {
  const auto words = Words(static_cast<int>(state.range(0)), 4);
  for (auto _ : state) {
    TXStringList list;
    // Each Add keeps the list in order and drops duplicates; the std side does the same with
    // lower_bound and an insert only when the found item differs by CompareText.
    list.SetSorted(true);
    list.SetDuplicates(dupIgnore);
    for (const auto& w : words) list.Add(w);
    benchmark::DoNotOptimize(list.Count());
  }
}

void BM_SortedAdd_StdLowerBound(benchmark::State& state) {
  const auto words = Words(static_cast<int>(state.range(0)), 4);
  for (auto _ : state) {
    std::vector<String> v;
    for (const auto& w : words) {
      auto it = std::lower_bound(v.begin(), v.end(), w, CaseLess);
      if (it == v.end() || CompareText(*it, w) != 0) v.insert(it, w);
    }
    benchmark::DoNotOptimize(v.size());
  }
}

void BM_IndexOfName_XStringList(benchmark::State& state) {
  TXStringList list;
  const int n = static_cast<int>(state.range(0));
  // The entries are Param0 to Param(n-1); the search is for the last one in capitals, e.g.
  // PARAM9999 for n = 10000, so the match is case-insensitive and found only at the end.
  for (int i = 0; i < n; ++i) list.Add(u"Param" + IntToStr(i) + u"=value");
  const String name = u"PARAM" + IntToStr(n - 1);
  for (auto _ : state) benchmark::DoNotOptimize(list.IndexOfName(name));
}

void BM_IndexOfName_StdFindIf(benchmark::State& state) {
  std::vector<String> v;
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) v.push_back(u"Param" + IntToStr(i) + u"=value");
  const String name = u"PARAM" + IntToStr(n - 1);
  for (auto _ : state) {
    // Compares the part before '=' with SameText; an entry without '=' never matches.
    auto it = std::find_if(v.begin(), v.end(), [&](const String& s) {
      const size_t p = s.find(u'=');
      return p != String::npos && SameText(StringView(s).substr(0, p), name);
    });
    benchmark::DoNotOptimize(it);
  }
}

BENCHMARK(BM_SetText_XStringList)->Arg(100000);
BENCHMARK(BM_SetText_StdVector)->Arg(100000);
BENCHMARK(BM_GetText_XStringList)->Arg(100000);
BENCHMARK(BM_GetText_StdVector)->Arg(100000);
BENCHMARK(BM_Sort_XStringList)->Arg(100000);
BENCHMARK(BM_Sort_StdSort)->Arg(100000);
BENCHMARK(BM_SortedAdd_XStringList)->Arg(20000);
BENCHMARK(BM_SortedAdd_StdLowerBound)->Arg(20000);
BENCHMARK(BM_IndexOfName_XStringList)->Arg(10000);
BENCHMARK(BM_IndexOfName_StdFindIf)->Arg(10000);

}  // namespace
}  // namespace olvarn

BENCHMARK_MAIN();
