// Writing a tree of 10 000 elements (two attributes and a text value each,
// one in ten values needing escapes) as indented, escaped XML text.
#include <benchmark/benchmark.h>
#include <libxml/xmlwriter.h>

#include <string>

#include "core/code_page.h"
#include "core/xml_hierarchical_writer.h"

namespace {

constexpr int kNodes = 10000;

// Every tenth value contains characters that must be escaped. For example, Value(10) is `a < b &
// "c" 10`, while Value(3) is `value 3`.
std::string Value(int i) { return i % 10 == 0 ? "a < b & \"c\" " + std::to_string(i) : "value " + std::to_string(i); }

void BM_OlvarnXMLWriter(benchmark::State& state) {
  using namespace olvarn;
  // The tree is built once before the loop, so only serialization is timed.
  auto root = TXMLHierarchicalWriter::CreateNamed(u"root");
  for (int i = 0; i < kNodes; ++i) {
    auto* n = root->AddChild(u"item", StringView(Utf8ToUtf16(Value(i))));
    n->SetAttribute(u"id", i);
    n->SetAttribute(u"name", u"node");
  }
  const auto options = XMLOptions({xmlgoXMLify, xmlgoBeautify});
  size_t bytes = 0;
  for (auto _ : state) {
    RawByteString doc = root->AsXMLDocumentUTF8(u"", options);
    bytes = doc.size();
    // Keeps the document from being optimized away.
    benchmark::DoNotOptimize(doc.data());
  }
  // Every iteration writes the same tree, so the last size stands for all of them.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OlvarnXMLWriter)->Unit(benchmark::kMillisecond);

void BM_LibXml2TextWriter(benchmark::State& state) {
  // Values are built ahead of time, as on the other side, so string construction stays out of the
  // loop.
  std::vector<std::string> values;
  for (int i = 0; i < kNodes; ++i) values.push_back(Value(i));
  size_t bytes = 0;
  for (auto _ : state) {
    xmlBufferPtr buf = xmlBufferCreate();
    xmlTextWriterPtr w = xmlNewTextWriterMemory(buf, 0);
    xmlTextWriterSetIndent(w, 1);
    // Indents with tabs, for output comparable to the beautified form.
    xmlTextWriterSetIndentString(w, BAD_CAST "\t");
    xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "root");
    for (int i = 0; i < kNodes; ++i) {
      xmlTextWriterStartElement(w, BAD_CAST "item");
      xmlTextWriterWriteAttribute(w, BAD_CAST "id", BAD_CAST std::to_string(i).c_str());
      xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST "node");
      xmlTextWriterWriteString(w, BAD_CAST values[static_cast<size_t>(i)].c_str());
      xmlTextWriterEndElement(w);
    }
    xmlTextWriterEndDocument(w);
    xmlFreeTextWriter(w);
    // The length is read only after the document is ended and the writer freed, so all of the
    // output is in buf.
    bytes = static_cast<size_t>(xmlBufferLength(buf));
    benchmark::DoNotOptimize(xmlBufferContent(buf));
    xmlBufferFree(buf);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibXml2TextWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
