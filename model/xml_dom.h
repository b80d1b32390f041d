// The program's own XML document model, its tolerant parser and its writer,
// with the escaping and name-sanitising helpers both sides use.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/charsets.h"
#include "core/hierarchical_writer.h"
#include "core/object.h"
#include "core/types.h"
#include "model/formula.h"

namespace olvarn {

OLVARN_DECLARE_EXCEPTION(EXMLDOMError, Exception)

class TXMLDOMNode;
class TXMLDOMDocument;
class TXMLDOMElement;
class TXMLDOMDocumentType;

constexpr uint8_t poPreserveSpace = 1;
using TXMLParseOptions = uint8_t;

// Elements nested deeper than this end the parse with a parse error.
constexpr int kMaxXMLNesting = 1000;

// The text being parsed and the position in it (0-based here).
struct TXMLCursor {
  const char16_t* Text = nullptr;
  int32_t Len = 0;
  int32_t Pos = 0;
  bool Eof() const { return Pos >= Len; }
  char16_t At(int32_t i) const { return i >= 0 && i < Len ? Text[i] : u'\0'; }
  char16_t Cur() const { return At(Pos); }
  bool Matches(StringView s) const;
  int32_t Find(StringView s, int32_t from) const;  // -1 when absent
  int32_t FindChar(char16_t c, int32_t from) const;
  void SkipSpace();
  String Slice(int32_t from, int32_t to) const { return String(Text + from, Text + to); }
};

class TXMLDOMNodeList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TXMLDOMNode* Item(int i) const { return i >= 0 && i < Count() ? FItems[static_cast<size_t>(i)] : nullptr; }
  TXMLDOMNode* operator[](int i) const { return Item(i); }
  int IndexOf(const TXMLDOMNode* node) const;
  void Add(TXMLDOMNode* node) { FItems.push_back(node); }
  void Insert(int i, TXMLDOMNode* node) { FItems.insert(FItems.begin() + i, node); }
  void Delete(int i) { FItems.erase(FItems.begin() + i); }
  std::vector<TXMLDOMNode*>& Items() { return FItems; }
  const std::vector<TXMLDOMNode*>& Items() const { return FItems; }

 private:
  std::vector<TXMLDOMNode*> FItems;
};
using TXMLDOMNamedNodeMap = TXMLDOMNodeList;
using TXMLDOMNodeAction = std::function<void(TXMLDOMNode*)>;

enum : int {
  ELEMENT_NODE = 1, ATTRIBUTE_NODE, TEXT_NODE, CDATA_SECTION_NODE, ENTITY_REFERENCE_NODE, ENTITY_NODE,
  PROCESSING_INSTRUCTION_NODE, COMMENT_NODE, DOCUMENT_NODE, DOCUMENT_TYPE_NODE, DOCUMENT_FRAGMENT_NODE,
  NOTATION_NODE
};

class TXMLDOMNode : public TObject {
  OLVARN_CLASS(TXMLDOMNode)
 public:
  TXMLDOMNode() = default;
  TXMLDOMNode(const TXMLDOMNode&) = delete;
  TXMLDOMNode& operator=(const TXMLDOMNode&) = delete;
  ~TXMLDOMNode() override;

  const String& NodeName() const { return FNodeName; }
  void SetNodeName(StringView name) { FNodeName = String(name); }
  TXMLDOMNode* ParentNode() const { return FParent; }
  TXMLDOMDocument* OwnerDocument() const { return FOwner; }

  virtual void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) = 0;
  virtual void WriteXML(String& out) = 0;
  virtual void WriteText(String& out) { (void)out; }
  virtual void SetNodeValue(StringView value) { (void)value; }
  virtual String GetNodeValue() const { return String(); }
  virtual TXMLDOMNode* InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild);
  virtual TXMLDOMNode* InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild);
  virtual TXMLDOMNode* ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild);
  virtual TXMLDOMNode* RemoveChild(TXMLDOMNode* child);
  virtual TXMLDOMNode* AppendChild(TXMLDOMNode* newChild);
  virtual bool HasChildNodes() { return FChildNodes && FChildNodes->Count() > 0; }
  // A new node of the same class; the caller owns it.
  virtual TXMLDOMNode* CloneNode(bool deep);
  virtual void WriteToHierarchicalWriter(THierarchicalWriter* writer) { (void)writer; }
  virtual int NodeType() const = 0;
  virtual TXMLDOMNodeList* ChildNodes() { return nullptr; }
  virtual TXMLDOMNamedNodeMap* Attributes();
  virtual void Process(const TXMLDOMNodeAction& action);

  String NodeValue() const { return GetNodeValue(); }
  String Text();
  String XML();
  TXMLDOMNode* LastChild();
  TXMLDOMNode* NextSibling() const;
  TXMLDOMNode* PreviousSibling() const;
  TXMLDOMNode* NextNodeInTree() const;
  TXMLDOMNode* PreviousNodeInTree() const;
  int ChildCount() const { return FChildNodes ? FChildNodes->Count() : 0; }
  TXMLDOMNode* Child(int i) const { return FChildNodes ? FChildNodes->Item(i) : nullptr; }
  // The attribute list without creating it (nullptr when there is none).
  TXMLDOMNamedNodeMap* AttributeList() const { return FAttributes.get(); }

  String Prefix() const;
  String LocalName() const;
  // prefix=URI pairs from the outermost element down to this node.
  std::vector<std::pair<String, String>> CreateNameSpaceList() const;
  String DefaultNameSpace() const;
  String NameSpaceURI() const;
  String Lang() const;

  // XPath on this node (the engine and its lock are in model/xpath).
  // A null node gives the empty text (and adds nothing).
  static String XPathValue(TXMLDOMNode* node, StringView expression);
  static void XPathValues(TXMLDOMNode* node, StringView expression, std::vector<String>& destination);
  String XPathValue(StringView expression) { return XPathValue(this, expression); }
  void XPathValues(StringView expression, std::vector<String>& destination) {
    XPathValues(this, expression, destination);
  }

  void ParseError(const String& message);

  // The fields are open to the parser and the writer of this unit.
  TXMLDOMNodeList& ChildList();  // created on first use
  void CheckInsertable(TXMLDOMNode* newChild);
  void Adopt(TXMLDOMNode* child);
  void WriteIndent(String& out);
  void CloneBase(TXMLDOMNode* clone) const;

  TXMLDOMDocument* FOwner = nullptr;
  TXMLDOMNode* FParent = nullptr;
  String FNodeName;
  std::unique_ptr<TXMLDOMNodeList> FChildNodes;
  std::unique_ptr<TXMLDOMNamedNodeMap> FAttributes;
};

class TXMLDOMAttribute : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMAttribute)
 public:
  String FValue;
  const String& Name() const { return FNodeName; }
  const String& Value() const { return FValue; }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  void SetNodeValue(StringView value) override { FValue = String(value); }
  String GetNodeValue() const override { return FValue; }
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return ATTRIBUTE_NODE; }
};

class TXMLDOMCharacterData : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMCharacterData)
 public:
  String FValue;
  void SetNodeValue(StringView value) override { FValue = String(value); }
  String GetNodeValue() const override { return FValue; }
  TXMLDOMNode* CloneNode(bool deep) override;
  virtual String GetData() { return GetNodeValue(); }
  virtual void SetData(StringView value) { SetNodeValue(value); }
  String Data() { return GetData(); }
};

class TXMLDOMText : public TXMLDOMCharacterData {
  OLVARN_CLASS(TXMLDOMText)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override { out += FValue; }
  void WriteText(String& out) override;
  void WriteToHierarchicalWriter(THierarchicalWriter* writer) override { writer->SetValue(FValue); }
  int NodeType() const override { return TEXT_NODE; }
  String GetData() override;
};

class TXMLDOMComment : public TXMLDOMCharacterData {
  OLVARN_CLASS(TXMLDOMComment)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  int NodeType() const override { return COMMENT_NODE; }
};

class TXMLDOMCDATASection : public TXMLDOMCharacterData {
  OLVARN_CLASS(TXMLDOMCDATASection)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  void WriteToHierarchicalWriter(THierarchicalWriter* writer) override;
  int NodeType() const override { return CDATA_SECTION_NODE; }
};

class TXMLDOMElement : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMElement)
 public:
  bool FDoNotCloseOnExport = false;
  const String& TagName() const { return FNodeName; }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  void WriteToHierarchicalWriter(THierarchicalWriter* writer) override;
  int NodeType() const override { return ELEMENT_NODE; }
  TXMLDOMNodeList* ChildNodes() override { return &ChildList(); }
  TXMLDOMNamedNodeMap* Attributes() override;

  // Tolerate a null element, as the callers of these lookups do.
  static TXMLDOMElement* GetChild(TXMLDOMElement* element, StringView name);
  TXMLDOMElement* GetChild(StringView name) { return GetChild(this, name); }
  static String GetAttribute(const TXMLDOMElement* element, StringView name);
  String GetAttribute(StringView name) const { return GetAttribute(this, name); }
  bool GetAttributeAsBoolean(StringView name) const;
  static TXMLDOMElement* FirstChildElement(TXMLDOMElement* element);
  TXMLDOMElement* LastChildElement();
  TXMLDOMElement* NextElement() const;
  TXMLDOMElement* PreviousElement() const;

 private:
  void ParseElement(TXMLCursor& c, TXMLParseOptions options, int depth);
  friend class TXMLDOMDocument;
};

class TXMLDOMEntityNotation : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMEntityNotation)
 public:
  String FPublicID, FSystemID;
  char16_t FSysChar = 0, FpubChar = 0;
  const String& PublicId() const { return FPublicID; }
  const String& SystemId() const { return FSystemID; }
};

class TXMLDOMNotation : public TXMLDOMEntityNotation {
  OLVARN_CLASS(TXMLDOMNotation)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return NOTATION_NODE; }
};

class TXMLDOMEntity : public TXMLDOMEntityNotation {
  OLVARN_CLASS(TXMLDOMEntity)
 public:
  String FValue, FNotationName;
  char16_t FValChar = 0;
  bool FPE = false;
  const String& NotationName() const { return FNotationName; }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void SetNodeValue(StringView value) override { FValue = String(value); }
  String GetNodeValue() const override { return FValue; }
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return ENTITY_NODE; }
};

class TXMLDOMEntityReference : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMEntityReference)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override { out += u'&' + FNodeName + u';'; }
  int NodeType() const override { return ENTITY_REFERENCE_NODE; }
};

class TXMLDOMProcessingInstruction : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMProcessingInstruction)
 public:
  String FValue, FTarget;
  const String& Target() const { return FTarget; }
  const String& Data() const { return FValue; }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void SetNodeValue(StringView value) override { FValue = String(value); }
  String GetNodeValue() const override { return FValue; }
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return PROCESSING_INSTRUCTION_NODE; }
};

class TXMLDOMDocumentDecl : public TXMLDOMProcessingInstruction {
  OLVARN_CLASS(TXMLDOMDocumentDecl)
 public:
  String FVersionNum, FEncoding, FStandalone;
  char16_t FVnChar = 0, FEnChar = 0, FSdChar = 0;
  const String& VersionNum() const { return FVersionNum; }
  const String& Encoding() const { return FEncoding; }
  const String& Standalone() const { return FStandalone; }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
};

class TXMLDOMDocumentType : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMDocumentType)
 public:
  ~TXMLDOMDocumentType() override;
  // The internal subset in order: a text, or an owned node.
  struct Entry {
    String Text;
    TXMLDOMNode* Node = nullptr;
  };
  std::vector<Entry> FDTDContent;
  String FAdditionnalDecl;
  TXMLDOMNamedNodeMap& Entities();
  TXMLDOMNamedNodeMap& Notations();
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return DOCUMENT_TYPE_NODE; }

 private:
  std::unique_ptr<TXMLDOMNamedNodeMap> FEntities, FNotations;
};

class TXMLDOMDocumentFragment : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMDocumentFragment)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return DOCUMENT_FRAGMENT_NODE; }
  TXMLDOMNodeList* ChildNodes() override { return &ChildList(); }
};

class TXMLDOMDocument : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMDocument)
 public:
  TXMLDOMDocument();
  ~TXMLDOMDocument() override;

  bool Indent = false;
  bool DontRaiseParseError = false;
  TXMLParseOptions DefaultParseOptions = 0;
  // Lower-case names of elements that may stay unclosed.
  std::vector<String> UnClosedTags;
  std::vector<String> ParseErrors;
  TStringEncoding LoadedEncoding;
  bool HasLoadedEncoding = false;

  TXMLDOMElement* DocumentElement() const { return FDocumentElement; }
  TXMLDOMElement* Root() const { return FDocumentElement; }
  TXMLDOMDocumentType* DocType() const { return FDocType; }
  String ParseErrorsText() const;

  void LoadXML(StringView text);
  void LoadXML(std::string_view bytes);
  void LoadXML(const char* bytes) { LoadXML(std::string_view(bytes)); }
  void LoadXML(const char16_t* text) { LoadXML(StringView(text)); }
  RawByteString AsXMLDocumentUTF8();

  TXMLDOMElement* CreateElement(StringView tagName);
  TXMLDOMText* CreateTextNode(StringView data);
  TXMLDOMCDATASection* CreateCDATASection(StringView data);
  TXMLDOMAttribute* CreateAttribute(StringView name);
  bool HasDocumentDecl();
  TXMLDOMDocumentDecl* DocumentDecl();
  void Clear();

  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  TXMLDOMNode* InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) override;
  TXMLDOMNode* InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) override;
  TXMLDOMNode* ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) override;
  TXMLDOMNode* RemoveChild(TXMLDOMNode* child) override;
  TXMLDOMNode* AppendChild(TXMLDOMNode* newChild) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return DOCUMENT_NODE; }
  TXMLDOMNodeList* ChildNodes() override { return &ChildList(); }
  void Process(const TXMLDOMNodeAction& action) override;

 private:
  friend class TXMLDOMElement;
  void BeforeInsert(TXMLDOMNode* node);
  void Forget(TXMLDOMNode* node);
  TXMLDOMElement* FDocumentElement = nullptr;
  TXMLDOMDocumentType* FDocType = nullptr;
  std::vector<TXMLDOMElement*> FReParentList;
};

// The first attribute of exactly that name; nullptr for a null map or no match.
TXMLDOMNode* GetNamedItem(TXMLDOMNamedNodeMap* map, StringView name);
// Replaces (and frees) another attribute of the same name, else appends.
TXMLDOMNode* SetNamedItem(TXMLDOMNamedNodeMap* map, TXMLDOMNode* attribute);

// Escaping and names.
String XMLEscape(StringView text);
String XMLUnescape(StringView text);
String SanitizeXMLName(StringView name);
String SanitizeXMLAttributeName(StringView name);
void WriteExpandedText(TXMLDOMDocument* document, String& out, StringView text);

// A hierarchical writer that builds elements under a DOM element.
class TXMLDOMHierarchicalWriter : public THierarchicalWriter {
  OLVARN_CLASS(TXMLDOMHierarchicalWriter)
 public:
  TXMLDOMHierarchicalWriter() = default;
  explicit TXMLDOMHierarchicalWriter(TXMLDOMElement* root) : FDOMNode(root) {}
  using THierarchicalWriter::AddChild;
  using THierarchicalWriter::SetAttribute;
  THierarchicalWriter* AddChild(StringView nodeName, StringView value) override;
  THierarchicalWriter* InsertChild(int position, StringView nodeName, StringView value) override;
  void SetAttribute(StringView name, StringView value) override;
  void SetValue(StringView value) override;
  TXMLDOMElement* DOMNode() const { return FDOMNode; }

 private:
  TXMLDOMElement* NewChild(StringView nodeName, StringView value);
  TXMLDOMElement* FDOMNode = nullptr;
  std::vector<std::unique_ptr<TXMLDOMHierarchicalWriter>> FChildren;
};

}  // namespace olvarn
