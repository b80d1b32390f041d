// Loading, saving and path evaluation on an 8 MiB document: the model's own
// DOM beside pugixml and libxml2, the libraries a user would otherwise call.
//  - Load: ours and pugixml in pairs (bench/bench_pair.h): ours_ms / peer_ms,
//    ours_cpu_ms / peer_cpu_ms and their ratios, medians of OLVARN_BENCH_PAIRS
//    pairs (5 by default), each run a load of the bytes and the freeing of the
//    document. Memory: ours_peak_MB / peer_peak_MB and peak_ratio, the highest
//    heap in use above what was in use before one load (counted by this
//    program's malloc, which forwards to the C library's), and ours_kept_MB /
//    peer_kept_MB, the heap a loaded document keeps.
//  - Load_Libxml2, Load_Olvarn_DecodedText (the parse of text already in
//    UTF-16): on their own.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <malloc.h>

#include <atomic>
#include <pugixml.hpp>
#include <string>

#include "bench/bench_pair.h"
#include "core/code_page.h"
#include "model/xml_dom.h"
#include "model/xpath.h"

// The heap in use, counted while a measure runs: every allocation of the
// program (ours, the peers', the C++ library's) goes through these.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {
std::atomic<bool> gCounting{false};
std::atomic<int64_t> gInUse{0}, gPeak{0};

void Count(void* p, bool allocated) {
  if (!p || !gCounting.load(std::memory_order_relaxed)) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  if (!allocated) {
    gInUse.fetch_sub(n, std::memory_order_relaxed);
    return;
  }
  const int64_t now = gInUse.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Count(p, true);
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  Count(p, true);
  return p;
}
void* realloc(void* p, size_t size) {
  Count(p, false);
  void* q = __libc_realloc(p, size);
  Count(q ? q : (size ? p : nullptr), true);
  return q;
}
void* memalign(size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  Count(p, true);
  return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  Count(p, false);
  __libc_free(p);
}
}

namespace {

using olvarn::bench::Pair;

const std::string& Document() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>\n";
    int i = 0;
    while (s.size() < 8 * 1024 * 1024) {
      s += "  <item id=\"" + std::to_string(i) + "\" kind=\"k" + std::to_string(i % 7) + "\">\n";
      s += "    <name>Item number " + std::to_string(i) + "</name>\n";
      s += "    <price>" + std::to_string(i % 1000) + ".50</price>\n";
      s += "    <note>Some text &amp; a reference, with more words to read.</note>\n";
      s += "  </item>\n";
      ++i;
    }
    s += "</r>\n";
    return s;
  }();
  return doc;
}

struct HeapUse {
  double PeakMB = 0;  // the highest heap in use above the start, during the run
  double KeptMB = 0;  // what the run left in use (measured before `release`)
};

// Runs `load` (which returns what keeps the document), then frees it, counting the heap.
template <class Load>
HeapUse MeasureHeap(Load load) {
  gInUse = 0;
  gPeak = 0;
  gCounting = true;
  auto kept = load();
  const int64_t inUse = gInUse.load();
  kept.reset();
  gCounting = false;
  return HeapUse{static_cast<double>(gPeak.load()) / (1024.0 * 1024.0), static_cast<double>(inUse) / (1024.0 * 1024.0)};
}

std::unique_ptr<olvarn::TXMLDOMDocument> LoadOurs() {
  auto doc = std::make_unique<olvarn::TXMLDOMDocument>();
  doc->LoadXML(std::string_view(Document()));
  return doc;
}

std::unique_ptr<pugi::xml_document> LoadPugixml() {
  auto doc = std::make_unique<pugi::xml_document>();
  doc->load_buffer(Document().data(), Document().size());
  return doc;
}

void BM_Load(benchmark::State& state) {
  Pair pair;
  for (auto _ : state)
    pair.Run(
        state, [] { benchmark::DoNotOptimize(LoadOurs()->DocumentElement()); },
        [] { benchmark::DoNotOptimize(LoadPugixml()->first_child()); });
  pair.Report(state);
  const HeapUse ours = MeasureHeap(LoadOurs), peer = MeasureHeap(LoadPugixml);
  state.counters["ours_peak_MB"] = ours.PeakMB;
  state.counters["peer_peak_MB"] = peer.PeakMB;
  state.counters["peak_ratio"] = ours.PeakMB / peer.PeakMB;
  state.counters["ours_kept_MB"] = ours.KeptMB;
  state.counters["peer_kept_MB"] = peer.KeptMB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

// The parse alone, on text already decoded to UTF-16.
void BM_Load_Olvarn_DecodedText(benchmark::State& state) {
  static const olvarn::String text = olvarn::Utf8ToUtf16(Document());
  for (auto _ : state) {
    olvarn::TXMLDOMDocument doc;
    doc.LoadXML(olvarn::StringView(text));
    benchmark::DoNotOptimize(doc.DocumentElement());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

void BM_Load_Libxml2(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(Document().data(), static_cast<int>(Document().size()), "bench.xml", nullptr, 0);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  struct Libxml2Doc {
    xmlDocPtr Doc;
    void reset() { xmlFreeDoc(Doc); }
  };
  const HeapUse heap = MeasureHeap([] {
    return Libxml2Doc{xmlReadMemory(Document().data(), static_cast<int>(Document().size()), "bench.xml", nullptr, 0)};
  });
  state.counters["peak_MB"] = heap.PeakMB;
  state.counters["kept_MB"] = heap.KeptMB;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

void BM_Save_Olvarn(benchmark::State& state) {
  olvarn::TXMLDOMDocument doc;
  doc.LoadXML(std::string_view(Document()));
  for (auto _ : state) {
    olvarn::RawByteString out = doc.AsXMLDocumentUTF8();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void BM_Save_Pugixml(benchmark::State& state) {
  pugi::xml_document doc;
  doc.load_buffer(Document().data(), Document().size());
  for (auto _ : state) {
    StringWriter w;
    doc.save(w, "", pugi::format_raw);
    benchmark::DoNotOptimize(w.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

void BM_Save_Libxml2(benchmark::State& state) {
  xmlDocPtr doc = xmlReadMemory(Document().data(), static_cast<int>(Document().size()), "bench.xml", nullptr, 0);
  for (auto _ : state) {
    xmlChar* out = nullptr;
    int len = 0;
    xmlDocDumpMemory(doc, &out, &len);
    benchmark::DoNotOptimize(out);
    xmlFree(out);
  }
  xmlFreeDoc(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

// Expressions both dialects read alike: ours from the document element,
// the others from the document (an absolute path).
struct PathCase {
  const char16_t* ours;
  const char* absolute;
};
const PathCase kPaths[] = {
    {u"count(item)", "count(/r/item)"},
    {u"item[@id = '5000']/name", "/r/item[@id = '5000']/name"},
    {u"item[100]/price", "/r/item[100]/price"},
    {u"sum(item/price)", "sum(/r/item/price)"},
};

void BM_XPath_Olvarn(benchmark::State& state) {
  static olvarn::TXMLDOMDocument* doc = [] {
    auto* d = new olvarn::TXMLDOMDocument();
    d->LoadXML(std::string_view(Document()));
    return d;
  }();
  const PathCase& p = kPaths[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(doc->DocumentElement()->XPathValue(p.ours));
  state.SetLabel(p.absolute);
}

void BM_XPath_Pugixml(benchmark::State& state) {
  static pugi::xml_document* doc = [] {
    auto* d = new pugi::xml_document();
    d->load_buffer(Document().data(), Document().size());
    return d;
  }();
  const PathCase& p = kPaths[state.range(0)];
  for (auto _ : state) {
    pugi::xpath_query q(p.absolute);
    benchmark::DoNotOptimize(q.evaluate_string(*doc));
  }
  state.SetLabel(p.absolute);
}

void BM_XPath_Libxml2(benchmark::State& state) {
  static xmlDocPtr doc = xmlReadMemory(Document().data(), static_cast<int>(Document().size()), "bench.xml", nullptr, 0);
  const PathCase& p = kPaths[state.range(0)];
  for (auto _ : state) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(p.absolute), ctx);
    xmlChar* s = xmlXPathCastToString(r);
    benchmark::DoNotOptimize(s);
    xmlFree(s);
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
  }
  state.SetLabel(p.absolute);
}

BENCHMARK(BM_Load)->UseManualTime()->Iterations(olvarn::bench::PairCount())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Olvarn_DecodedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Olvarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPath_Olvarn)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XPath_Pugixml)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XPath_Libxml2)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
