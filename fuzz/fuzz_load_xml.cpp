// LoadXML on untrusted bytes, strict and lenient, then everything that walks
// the tree: writing, text, cloning and a path over the result. The bytes must
// give the tree (and the errors) that their decoded text gives: UTF-8 and
// Latin-1 are parsed without decoding the whole text first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/charsets.h"
#include "core/exceptions.h"
#include "model/xml_dom.h"
#include "model/xpath.h"

namespace {
struct Loaded {
  olvarn::String Errors;
  bool Failed = false;
};

template <class Input>
Loaded Load(olvarn::TXMLDOMDocument& doc, uint8_t flags, Input input) {
  doc.DontRaiseParseError = flags & 1;
  doc.Indent = (flags & 2) != 0;
  if (flags & 4) doc.UnClosedTags = {u"br", u"p"};
  Loaded r;
  try {
    doc.LoadXML(input);
  } catch (const olvarn::Exception& e) {
    r.Errors = e.Message();
    r.Failed = true;
  }
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  olvarn::TXMLDOMDocument doc;
  const Loaded fromBytes = Load(doc, flags, bytes);
  olvarn::String text;
  bool decoded = true;
  try {
    text = olvarn::DecodeWithEncoding(bytes, olvarn::DetectEncoding(bytes), true);
  } catch (const olvarn::Exception&) {
    decoded = false;
  }
  if (decoded) {
    olvarn::TXMLDOMDocument other;
    const Loaded fromText = Load(other, flags, olvarn::StringView(text));
    if (fromText.Failed != fromBytes.Failed || fromText.Errors != fromBytes.Errors ||
        other.ParseErrors != doc.ParseErrors || other.XML() != doc.XML())
      std::abort();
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
