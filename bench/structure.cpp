// The structure model with a definition of 500 tables: loading it from the
// XML form and from the binary form, and the child-text lookups of the XML
// reader, three ways: the direct child lookup the reader uses, an XPath
// expression compiled for every lookup (XPathValue), and an expression
// compiled once and evaluated for every element. pugixml loading the same
// text is the reference a user would otherwise take.
#include <benchmark/benchmark.h>

#include <pugixml.hpp>
#include <string>

#include "core/binary_filer.h"
#include "core/format.h"
#include "core/streams.h"
#include "model/structure_model.h"
#include "model/xml_dom.h"
#include "model/xpath.h"

namespace {

using namespace olvarn;

// Builds a model of 3 domains and 500 tables. Each table has 12 fields, 2 indexes and a sample of
// 3 columns by 4 rows, which makes 6000 fields in all.
std::unique_ptr<TDBGen> LargeModel() {
  auto m = std::make_unique<TDBGen>();
  m->name = u"LARGE";
  for (const char16_t* d : {u"DOM_ID", u"DOM_NAME", u"DOM_DATE"}) {
    auto domain = std::make_unique<TDBDomain>(m.get());
    domain->name = d;
    domain->DataType = u"VARCHAR(50)";
    m->Domains.push_back(std::move(domain));
  }
  for (int t = 0; t < 500; ++t) {
    auto table = std::make_unique<TDBTable>(m.get());
    table->name = u"TABLE_" + IntToStr(t);
    table->description = u"Table number " + IntToStr(t) + u" of the large model";
    for (int f = 0; f < 12; ++f) {
      auto field = std::make_unique<TDBField>(m.get());
      field->name = u"FIELD_" + IntToStr(f);
      // Field 0 takes DOM_ID and the others DOM_NAME; no field uses DOM_DATE.
      field->domain = f == 0 ? u"DOM_ID" : u"DOM_NAME";
      field->CtPrimaryKey = f == 0;
      field->CtNotNull = f < 3;
      field->description = u"Field " + IntToStr(f);
      // Field 1 of every table but the first refers to the table before it, a chain of 499
      // references.
      if (f == 1 && t > 0) field->CtForeignKey = u"TABLE_" + IntToStr(t - 1);
      table->Fields.push_back(std::move(field));
    }
    for (int i = 0; i < 2; ++i) {
      auto index = std::make_unique<TDBIndex>(table.get(), m.get());
      // For example, table 7 gets IDX_7_0 on FIELD_2 and IDX_7_1 on FIELD_3.
      index->name = u"IDX_" + IntToStr(t) + u"_" + IntToStr(i);
      index->Fields.Add(u"FIELD_" + IntToStr(i + 2));
      table->Indexes.push_back(std::move(index));
    }
    table->Samples = std::make_unique<TDBSample>(table.get(), m.get());
    for (int c = 0; c < 3; ++c) {
      TXStringList& values = table->Samples->AddColumn(u"FIELD_" + IntToStr(c));
      // Value r·10 + c: row 3 of column 2 holds "32".
      for (int r = 0; r < 4; ++r) values.Add(IntToStr(r * 10 + c));
    }
    m->Tables.push_back(std::move(table));
  }
  return m;
}

// Built on first use and kept, so the build stays outside the timed loops and every benchmark
// reads the same text.
const RawByteString& XMLForm() {
  static const RawByteString xml = LargeModel()->SaveToString();
  return xml;
}

const RawByteString& BinaryForm() {
  // The binary form, written by TBinaryWriter (second argument 0) into a memory stream.
  static const RawByteString bytes = [] {
    TMemoryStream s;
    TBinaryWriter w(&s, 0);
    LargeModel()->WriteToFiler(w);
    return s.DataString();
  }();
  return bytes;
}

void BM_Structure_LoadXML(benchmark::State& state) {
  for (auto _ : state) {
    TDBGen m;
    // A new model in each iteration, so every load starts from an empty model.
    m.LoadFromString(XMLForm());
    benchmark::DoNotOptimize(m.Tables.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(XMLForm().size()));
}
BENCHMARK(BM_Structure_LoadXML)->Unit(benchmark::kMillisecond);

void BM_Structure_LoadBinary(benchmark::State& state) {
  for (auto _ : state) {
    TDBGen m;
    m.LoadFromString(BinaryForm());
    benchmark::DoNotOptimize(m.Tables.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BinaryForm().size()));
}
BENCHMARK(BM_Structure_LoadBinary)->Unit(benchmark::kMillisecond);

// The parse alone, ours and pugixml's, on the same definition text.
void BM_Structure_ParseXML_Olvarn(benchmark::State& state) {
  for (auto _ : state) {
    TXMLDOMDocument doc;
    // The parse alone, without building the model.
    doc.LoadXML(std::string_view(XMLForm()));
    benchmark::DoNotOptimize(doc.DocumentElement());
  }
}
BENCHMARK(BM_Structure_ParseXML_Olvarn)->Unit(benchmark::kMillisecond);

void BM_Structure_ParseXML_Pugixml(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document doc;
    // load_buffer parses a copy of the text, so the shared form is left as it was.
    doc.load_buffer(XMLForm().data(), XMLForm().size());
    benchmark::DoNotOptimize(doc.first_child());
  }
}
BENCHMARK(BM_Structure_ParseXML_Pugixml)->Unit(benchmark::kMillisecond);

// The Field elements of the loaded definition: 6000 of them.
struct Fields {
  // Kept alive for the lifetime of `elements`, which point into it.
  TXMLDOMDocument doc;
  std::vector<TXMLDOMElement*> elements;
  Fields() {
    doc.LoadXML(std::string_view(XMLForm()));
    // std::function lets the lambda call itself to descend.
    std::function<void(TXMLDOMNode*)> walk = [&](TXMLDOMNode* n) {
      for (int i = 0; i < n->ChildCount(); ++i) {
        auto* e = dynamic_cast<TXMLDOMElement*>(n->Child(i));
        if (!e) continue;
        // Only Field elements with a Domain child are kept. The walk still descends into every
        // element, kept or not.
        if (e->NodeName() == u"Field" && e->GetChild(u"Domain")) elements.push_back(e);
        walk(e);
      }
    };
    walk(doc.DocumentElement());
  }
};
Fields& FieldElements() {
  static Fields f;
  return f;
}

// Two lookups per element, which is why the counts below use elements × 2.
constexpr const char16_t* kChildren[] = {u"Description", u"Domain"};

void BM_Structure_ChildText_Direct(benchmark::State& state) {
  for (auto _ : state)
    for (TXMLDOMElement* e : FieldElements().elements)
      for (const char16_t* c : kChildren) {
        TXMLDOMElement* child = e->GetChild(c);
        // A missing child counts as an empty text.
        benchmark::DoNotOptimize(child ? child->Text() : String());
      }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(FieldElements().elements.size() * 2));
}
BENCHMARK(BM_Structure_ChildText_Direct)->Unit(benchmark::kMillisecond);

void BM_Structure_ChildText_XPathEveryTime(benchmark::State& state) {
  for (auto _ : state)
    for (TXMLDOMElement* e : FieldElements().elements)
      for (const char16_t* c : kChildren) benchmark::DoNotOptimize(e->XPathValue(c));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(FieldElements().elements.size() * 2));
}
BENCHMARK(BM_Structure_ChildText_XPathEveryTime)->Unit(benchmark::kMillisecond);

void BM_Structure_ChildText_XPathCompiledOnce(benchmark::State& state) {
  // Each expression is parsed once, before the timed loop.
  TXPathFormulaParser parser;
  std::vector<std::unique_ptr<TFormulaExpr>> compiled;
  for (const char16_t* c : kChildren) compiled.push_back(parser.Parse(c));
  for (auto _ : state)
    for (TXMLDOMElement* e : FieldElements().elements)
      for (auto& tree : compiled) {
        // The cast relies on the parser's root being a TXPathFormulaExpr.
        auto* root = static_cast<TXPathFormulaExpr*>(tree.get());
        // Each push is paired with the PopContext after Evaluate, so the expression is back at its
        // earlier context for the next element.
        root->PushContext(e, 1, 1);
        Variant v;
        root->Evaluate(v);
        root->PopContext();
        // A node-set result gives its first node; otherwise the value itself is taken as a node.
        TXMLDOMNode* n = v.IsArray() && v.ArrayLength() > 0 ? VariantToNode(v[0]) : VariantToNode(v);
        benchmark::DoNotOptimize(n ? n->Text() : String());
      }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(FieldElements().elements.size() * 2));
}
BENCHMARK(BM_Structure_ChildText_XPathCompiledOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
