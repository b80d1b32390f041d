// Concrete hierarchical writers: a tree held in memory, and the same tree
// written as XML text or as a UTF-8 XML document.
//
// The XML written is always well-formed: names pass through XMLElementName /
// XMLAttributeName, attribute values are always escaped, text written as it
// stands keeps only well-formed references, CDATA sections never end early.
#pragma once

#include <memory>
#include <vector>

#include "core/hierarchical_writer.h"
#include "core/types.h"

namespace olvarn {

class TXStringList;

class TStringsHierarchicalWriter : public THierarchicalWriter {
  OLVARN_CLASS(TStringsHierarchicalWriter)
 public:
  TStringsHierarchicalWriter();
  ~TStringsHierarchicalWriter() override;
  // A node under a parent (the parent does not take it over), visible, unnamed.
  static std::unique_ptr<TStringsHierarchicalWriter> CreateParented(THierarchicalWriter* parent);
  // A root node of that name (formatted as the class formats node names).
  static std::unique_ptr<TStringsHierarchicalWriter> CreateNamed(StringView nodeName);

  using THierarchicalWriter::AddChild;
  using THierarchicalWriter::SetAttribute;
  THierarchicalWriter* AddChild(StringView nodeName, StringView value) override;
  THierarchicalWriter* InsertChild(int position, StringView nodeName, StringView value) override;
  // An existing name keeps its place, a new one is appended, an empty value
  // removes the attribute.
  void SetAttribute(StringView name, StringView value) override;
  void SetValue(StringView value) override { FNodeValue = String(value); }
  bool GetVisible() const override { return FVisible; }

  virtual String FormatNodeName(StringView name) const { return String(name); }
  virtual String FormatAttributeName(StringView name) const { return String(name); }

  THierarchicalWriter* ParentNode() const { return FParentNode; }
  const String& NodeName() const { return FNodeName; }
  void SetNodeName(StringView name) { FNodeName = FormatNodeName(name); }
  const String& NodeValue() const { return FNodeValue; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool value) { FVisible = value; }
  int ChildCount() const { return static_cast<int>(FChildNodes.size()); }
  TStringsHierarchicalWriter* Child(int index) const { return FChildNodes[static_cast<size_t>(index)].get(); }
  // The attributes as name=value lines; null before the first one.
  const TXStringList* Attributes() const { return FAttributes.get(); }

 protected:
  // A new node of this node's class.
  std::unique_ptr<TStringsHierarchicalWriter> NewNode() const;

  THierarchicalWriter* FParentNode = nullptr;
  String FNodeName;
  String FNodeValue;
  std::unique_ptr<TXStringList> FAttributes;
  std::vector<std::unique_ptr<TStringsHierarchicalWriter>> FChildNodes;
  bool FVisible = true;
};

enum TXMLGenerationOption { xmlgoXMLify, xmlgoBeautify };
using TXMLGenerationOptions = uint8_t;  // bit set of TXMLGenerationOption
constexpr TXMLGenerationOptions XMLOptions(std::initializer_list<TXMLGenerationOption> options) {
  TXMLGenerationOptions r = 0;
  for (auto o : options) r = static_cast<TXMLGenerationOptions>(r | (1u << o));
  return r;
}

class TXMLHierarchicalWriter : public TStringsHierarchicalWriter {
  OLVARN_CLASS(TXMLHierarchicalWriter)
 public:
  TXMLHierarchicalWriter() = default;
  static std::unique_ptr<TXMLHierarchicalWriter> CreateNamed(StringView nodeName);

  String FormatNodeName(StringView name) const override;
  String FormatAttributeName(StringView name) const override;
  // Text written as a CDATA section after the value.
  void SetCDATA(StringView text) { FCDATA = String(text); }
  const String& CDATA() const { return FCDATA; }

  String AsXML(TXMLGenerationOptions options, int beautifyDepth) const;
  // The XML declaration, CR LF, extraHeader in UTF-8, then the tree; a
  // nameless root is named "root" first.
  RawByteString AsXMLDocumentUTF8(StringView extraHeader, TXMLGenerationOptions options);

 private:
  void WriteXML(String& out, TXMLGenerationOptions options, int depth) const;
  String FCDATA;
};

// Control characters dropped, quotes, "<" and ">" escaped, "&" escaped unless
// it begins a well-formed character reference ("&#65;", "&#x41;"); with
// lineBreaksAsBr, CR and an LF after copied text become "<br/>".
String XMLEscapeText(StringView text, bool lineBreaksAsBr);
// Character references and the five named entities decoded; anything else
// kept as it stands.
String XMLUnescapeText(StringView text);
// A valid element name made of the name (accented Latin letters lose their
// accent, other characters become "_"; see the prefixes in the source).
String XMLElementName(StringView name);
String XMLAttributeName(StringView name);

}  // namespace olvarn
