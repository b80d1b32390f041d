// The XPath formula parser on untrusted text: parse, write back, fold and
// evaluate over a small document. Parse errors are expected; crashes are not.
#include <cstddef>
#include <cstdint>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "model/xpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static olvarn::TXPathFormulaParser parser;
  static olvarn::TXMLDOMDocument* doc = [] {
    auto* d = new olvarn::TXMLDOMDocument();
    d->LoadXML(u"<r xmlns:p='urn:p' xml:lang='en'><a id='1'><b>1</b><b>2</b></a><p:x p:k='v'>t</p:x><!--c--></r>");
    return d;
  }();
  const olvarn::String text = olvarn::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    auto tree = parser.Parse(text);
    (void)tree->ToFormulaText();
    (void)tree->DescendantCount();
    auto* root = static_cast<olvarn::TXPathFormulaExpr*>(tree.get());
    root->PushContext(doc->DocumentElement(), 1, 1);
    (void)tree->EvaluateAsString();
    tree->Optimize();
    (void)tree->ToFormulaText();
    (void)tree->EvaluateAsFloat();
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
