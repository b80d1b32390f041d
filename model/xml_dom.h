// The program's own XML document model, its tolerant parser and its writer,
// with the escaping and name-sanitising helpers both sides use.
//
// Storage: every node lives in an arena (model/xml_arena.h), normally the one
// of the document that made it, with its texts, its lists and its interned
// name; freeing a node runs its destructor and leaves the memory to the arena.
// A node keeps its arena alive while it is held outside a tree of that arena,
// so a node removed from a document, or moved into another one, outlives the
// document it came from; it then has no owner document any more.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "core/charsets.h"
#include "core/hierarchical_writer.h"
#include "core/object.h"
#include "core/types.h"
#include "model/formula.h"
#include "model/xml_arena.h"

namespace olvarn {

OLVARN_DECLARE_EXCEPTION(EXMLDOMError, Exception)

class TXMLDOMNode;
class TXMLDOMDocument;
class TXMLDOMElement;
class TXMLDOMDocumentType;
class TXMLDOMNamedNodeMap;

constexpr uint8_t poPreserveSpace = 1;
using TXMLParseOptions = uint8_t;

// Elements nested deeper than this end the parse with a parse error.
constexpr int kMaxXMLNesting = 1000;

// The text being parsed and the position in it (0-based here).
struct TXMLCursor {
  const char16_t* Text = nullptr;
  size_t Len = 0;
  size_t Pos = 0;
};

// The children of a node, or the attributes of an element. The items live in
// the arena of the node that holds the list; the node changes the list.
class TXMLDOMNodeList {
 public:
  int Count() const { return static_cast<int>(FCount); }
  TXMLDOMNode* Item(int i) const { return i >= 0 && static_cast<uint32_t>(i) < FCount ? FItems[i] : nullptr; }
  TXMLDOMNode* operator[](int i) const { return Item(i); }
  int IndexOf(const TXMLDOMNode* node) const;
  std::span<TXMLDOMNode* const> Items() const { return {FItems, FCount}; }

 private:
  friend class TXMLDOMNode;
  friend class TXMLDOMElement;
  friend class TXMLDOMDocumentType;
  friend class TXMLDOMDocument;
  friend TXMLDOMNode* SetNamedItem(TXMLDOMNamedNodeMap* map, TXMLDOMNode* attribute);
  template <class, bool>
  friend class TXMLReader;
  void Insert(TXMLArena* arena, uint32_t i, TXMLDOMNode* node);
  void Delete(uint32_t i);
  void Set(uint32_t i, TXMLDOMNode* node);
  // Takes `count` items, appended to those already there (the parser's end of a list).
  void Append(TXMLArena* arena, TXMLDOMNode* const* items, size_t count);
  void Renumber(uint32_t from);
  void Forget() { FItems = nullptr, FCount = FCapacity = 0; }

  TXMLDOMNode** FItems = nullptr;
  uint32_t FCount = 0;
  uint32_t FCapacity = 0;
};

// The attributes of an element (or the entities and notations of a document
// type), with the node that holds them.
class TXMLDOMNamedNodeMap : public TXMLDOMNodeList {
 public:
  explicit TXMLDOMNamedNodeMap(TXMLDOMNode* holder) : FHolder(holder) {}
  TXMLDOMNode* Holder() const { return FHolder; }

 private:
  TXMLDOMNode* FHolder;
};
using TXMLDOMNodeAction = std::function<void(TXMLDOMNode*)>;

enum : int {
  ELEMENT_NODE = 1, ATTRIBUTE_NODE, TEXT_NODE, CDATA_SECTION_NODE, ENTITY_REFERENCE_NODE, ENTITY_NODE,
  PROCESSING_INSTRUCTION_NODE, COMMENT_NODE, DOCUMENT_NODE, DOCUMENT_TYPE_NODE, DOCUMENT_FRAGMENT_NODE,
  NOTATION_NODE
};

class TXMLDOMNode : public TObject {
  OLVARN_CLASS(TXMLDOMNode)
 public:
  TXMLDOMNode();
  TXMLDOMNode(const TXMLDOMNode&) = delete;
  TXMLDOMNode& operator=(const TXMLDOMNode&) = delete;
  ~TXMLDOMNode() override;

  // `new T()` (and the class factory): in the arena of a clone under way,
  // else on the heap with an arena of the node's own for its texts.
  static void* operator new(size_t size);
  // A node in that arena, under that parent (not yet in the parent's list).
  static void* operator new(size_t size, TXMLArena* arena, TXMLDOMNode* parent);
  static void operator delete(void* p, TXMLArena* arena, TXMLDOMNode* parent) noexcept;
  static void operator delete(void* p, size_t size) noexcept;
  // Runs the destructor, then gives the memory back where it came from and
  // drops the references the node held.
  static void operator delete(TXMLDOMNode* node, std::destroying_delete_t);

  const String& NodeName() const { return *FName; }
  void SetNodeName(StringView name);
  TXMLDOMNode* ParentNode() const { return FParent; }
  // Null for a node made on its own, and once the owner document is freed.
  TXMLDOMDocument* OwnerDocument() const;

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
  virtual bool HasChildNodes() { return ChildCount() > 0; }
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
  int ChildCount() const;
  TXMLDOMNode* Child(int i) const;
  // The attribute list of an element that has attributes, else nullptr.
  TXMLDOMNamedNodeMap* AttributeList() const;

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
  // The children (an empty list for the node kinds that have none).
  TXMLDOMNodeList& ChildList();
  const TXMLDOMNodeList& ChildList() const { return const_cast<TXMLDOMNode*>(this)->ChildList(); }
  void CheckInsertable(TXMLDOMNode* newChild);
  void Adopt(TXMLDOMNode* child);
  void WriteIndent(String& out);
  void CloneBase(TXMLDOMNode* clone) const;
  // The arena of the node's texts and lists (a node made on its own gets one).
  TXMLArena* Arena();
  // A copy of the text in the node's arena (shared when it is there already).
  TXMLText StoreText(StringView text);
  TXMLText CopyText(const TXMLDOMNode* from, const TXMLText& text);
  // Sets the parent (and with it the owner) keeping the arena references right.
  void Relink(TXMLDOMNode* parent, TXMLArena* owner);

  enum : uint32_t {
    kHeapMemory = 1,         // allocated by operator new on the heap, not in an arena
    kDoNotCloseOnExport = 2, // an element written without its end tag
    kElementNode = 4,        // a TXMLDOMElement (it has attributes)
    kParentNode = 8,         // a TXMLDOMParentNode (it has children)
    kDeleted = 16            // destroyed by delete, which drops its references after
  };

  TXMLArena* FOwnerArena = nullptr;  // the arena of the owner document
  TXMLDOMNode* FParent = nullptr;
  const String* FName;
  TXMLArena* FArena = nullptr;
  uint32_t FIndex = 0;  // the position in the parent's list
  uint32_t FFlags = 0;
};

// What the node kinds that have children (element, document, fragment) have
// in common: the list, which the others do without.
class TXMLDOMParentNode : public TXMLDOMNode {
 public:
  TXMLDOMParentNode() { FFlags |= kParentNode; }
  ~TXMLDOMParentNode() override;
  TXMLDOMNodeList FChildNodes;
};

inline TXMLDOMNodeList& TXMLDOMNode::ChildList() {
  static TXMLDOMNodeList none;
  return FFlags & kParentNode ? static_cast<TXMLDOMParentNode*>(this)->FChildNodes : none;
}
inline int TXMLDOMNode::ChildCount() const {
  return FFlags & kParentNode ? static_cast<const TXMLDOMParentNode*>(this)->FChildNodes.Count() : 0;
}
inline TXMLDOMNode* TXMLDOMNode::Child(int i) const {
  return FFlags & kParentNode ? static_cast<const TXMLDOMParentNode*>(this)->FChildNodes.Item(i) : nullptr;
}

class TXMLDOMAttribute : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMAttribute)
 public:
  TXMLText FValue;
  const String& Name() const { return NodeName(); }
  String Value() const { return String(FValue.View()); }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  void SetNodeValue(StringView value) override { FValue = StoreText(value); }
  String GetNodeValue() const override { return String(FValue.View()); }
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return ATTRIBUTE_NODE; }
};

class TXMLDOMCharacterData : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMCharacterData)
 public:
  TXMLText FValue;
  void SetNodeValue(StringView value) override { FValue = StoreText(value); }
  String GetNodeValue() const override { return String(FValue.View()); }
  TXMLDOMNode* CloneNode(bool deep) override;
  virtual String GetData() { return GetNodeValue(); }
  virtual void SetData(StringView value) { SetNodeValue(value); }
  String Data() { return GetData(); }
};

class TXMLDOMText : public TXMLDOMCharacterData {
  OLVARN_CLASS(TXMLDOMText)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override { out += FValue.View(); }
  void WriteText(String& out) override;
  void WriteToHierarchicalWriter(THierarchicalWriter* writer) override { writer->SetValue(FValue.View()); }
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

class TXMLDOMElement : public TXMLDOMParentNode {
  OLVARN_CLASS(TXMLDOMElement)
 public:
  TXMLDOMElement() : FAttributes(this) { FFlags |= kElementNode; }
  ~TXMLDOMElement() override;
  TXMLDOMNamedNodeMap FAttributes;
  bool DoNotCloseOnExport() const { return FFlags & kDoNotCloseOnExport; }
  void SetDoNotCloseOnExport(bool v) { FFlags = v ? FFlags | kDoNotCloseOnExport : FFlags & ~kDoNotCloseOnExport; }
  const String& TagName() const { return NodeName(); }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  void WriteToHierarchicalWriter(THierarchicalWriter* writer) override;
  int NodeType() const override { return ELEMENT_NODE; }
  TXMLDOMNodeList* ChildNodes() override { return &ChildList(); }
  TXMLDOMNamedNodeMap* Attributes() override { return &FAttributes; }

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
  // Appends the attribute (made by the owner document) as the element's own.
  void AddAttribute(TXMLDOMNode* attribute);
};

class TXMLDOMEntityNotation : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMEntityNotation)
 public:
  TXMLText FPublicID, FSystemID;
  char16_t FSysChar = 0, FpubChar = 0;
  String PublicId() const { return String(FPublicID.View()); }
  String SystemId() const { return String(FSystemID.View()); }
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
  TXMLText FValue, FNotationName;
  char16_t FValChar = 0;
  bool FPE = false;
  String NotationName() const { return String(FNotationName.View()); }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void SetNodeValue(StringView value) override { FValue = StoreText(value); }
  String GetNodeValue() const override { return String(FValue.View()); }
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return ENTITY_NODE; }
};

class TXMLDOMEntityReference : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMEntityReference)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override { out += u'&' + NodeName() + u';'; }
  int NodeType() const override { return ENTITY_REFERENCE_NODE; }
};

class TXMLDOMProcessingInstruction : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMProcessingInstruction)
 public:
  TXMLText FValue, FTarget;
  String Target() const { return String(FTarget.View()); }
  String Data() const { return String(FValue.View()); }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void SetNodeValue(StringView value) override { FValue = StoreText(value); }
  String GetNodeValue() const override { return String(FValue.View()); }
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return PROCESSING_INSTRUCTION_NODE; }
};

class TXMLDOMDocumentDecl : public TXMLDOMProcessingInstruction {
  OLVARN_CLASS(TXMLDOMDocumentDecl)
 public:
  TXMLText FVersionNum, FEncoding, FStandalone;
  char16_t FVnChar = 0, FEnChar = 0, FSdChar = 0;
  String VersionNum() const { return String(FVersionNum.View()); }
  String Encoding() const { return String(FEncoding.View()); }
  String Standalone() const { return String(FStandalone.View()); }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
};

class TXMLDOMDocumentType : public TXMLDOMNode {
  OLVARN_CLASS(TXMLDOMDocumentType)
 public:
  TXMLDOMDocumentType();
  ~TXMLDOMDocumentType() override;
  // The internal subset in order: a text, or an owned node.
  struct Entry {
    String Text;
    TXMLDOMNode* Node = nullptr;
  };
  std::vector<Entry> FDTDContent;
  String FAdditionnalDecl;
  TXMLDOMNamedNodeMap& Entities() { return FEntities; }
  TXMLDOMNamedNodeMap& Notations() { return FNotations; }
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return DOCUMENT_TYPE_NODE; }

 private:
  // Entries of the content, listed again by name (they stay owned by the content).
  TXMLDOMNamedNodeMap FEntities, FNotations;
};

class TXMLDOMDocumentFragment : public TXMLDOMParentNode {
  OLVARN_CLASS(TXMLDOMDocumentFragment)
 public:
  void ParseXML(TXMLCursor& cursor, TXMLParseOptions options) override;
  void WriteXML(String& out) override;
  void WriteText(String& out) override;
  TXMLDOMNode* CloneNode(bool deep) override;
  int NodeType() const override { return DOCUMENT_FRAGMENT_NODE; }
  TXMLDOMNodeList* ChildNodes() override { return &ChildList(); }
};

class TXMLDOMDocument : public TXMLDOMParentNode {
  OLVARN_CLASS(TXMLDOMDocument)
 public:
  TXMLDOMDocument();
  ~TXMLDOMDocument() override;
  // A document is an object of its own (on the stack or the heap), outside
  // the arena it keeps for its nodes.
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) noexcept { ::operator delete(p); }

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
  template <class, bool>
  friend class TXMLReader;
  void BeforeInsert(TXMLDOMNode* node);
  void Forget(TXMLDOMNode* node);
  void FreeTree();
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
