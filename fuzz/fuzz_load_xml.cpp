// LoadXML on untrusted bytes, strict and lenient, then everything that walks
// the tree: writing, text, cloning and a path over the result.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/exceptions.h"
#include "model/xml_dom.h"
#include "model/xpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool lenient = data[0] & 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  olvarn::TXMLDOMDocument doc;
  doc.DontRaiseParseError = lenient;
  doc.Indent = (data[0] & 2) != 0;
  if (data[0] & 4) doc.UnClosedTags = {u"br", u"p"};
  try {
    doc.LoadXML(bytes);
  } catch (const olvarn::Exception&) {
  }
  (void)doc.XML();
  (void)doc.Text();
  (void)doc.AsXMLDocumentUTF8();
  std::unique_ptr<olvarn::TXMLDOMNode> clone(doc.CloneNode(true));
  (void)clone->XML();
  if (doc.DocumentElement()) {
    try {
      (void)doc.DocumentElement()->XPathValue(u"//*[@id][1]/following::node()");
    } catch (const olvarn::Exception&) {
    }
  }
  return 0;
}
