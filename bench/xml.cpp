// Loading, saving and path evaluation on a 10 MB document: the model's own
// DOM beside pugixml and libxml2, the libraries a user would otherwise call.
// Memory is the heap growth of one loaded document (malloc's own count).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <malloc.h>

#include <pugixml.hpp>
#include <string>

#include "core/code_page.h"
#include "model/xml_dom.h"
#include "model/xpath.h"

namespace {

const std::string& Document() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>\n";
    int i = 0;
    while (s.size() < 10 * 1024 * 1024) {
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

size_t HeapInUse() { return mallinfo2().uordblks; }

void SetSizeCounters(benchmark::State& state, size_t heap) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  state.counters["heap_x_doc"] = static_cast<double>(heap) / static_cast<double>(Document().size());
}

void BM_Load_Olvarn(benchmark::State& state) {
  size_t heap = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    olvarn::TXMLDOMDocument doc;
    doc.LoadXML(std::string_view(Document()));
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(doc.DocumentElement());
  }
  SetSizeCounters(state, heap);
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

void BM_Load_Pugixml(benchmark::State& state) {
  size_t heap = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    pugi::xml_document doc;
    doc.load_buffer(Document().data(), Document().size());
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(doc.first_child());
  }
  SetSizeCounters(state, heap);
}

void BM_Load_Libxml2(benchmark::State& state) {
  size_t heap = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    xmlDocPtr doc = xmlReadMemory(Document().data(), static_cast<int>(Document().size()), "bench.xml", nullptr, 0);
    heap = HeapInUse() - before;
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  SetSizeCounters(state, heap);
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

BENCHMARK(BM_Load_Olvarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Olvarn_DecodedText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Olvarn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XPath_Olvarn)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XPath_Pugixml)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XPath_Libxml2)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
