#include "model/xml_dom.h"

#include <algorithm>

#include "core/code_page.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/xml_hierarchical_writer.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TXMLDOMNode, TObject)
OLVARN_IMPLEMENT_CLASS(TXMLDOMAttribute, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMCharacterData, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMText, TXMLDOMCharacterData)
OLVARN_IMPLEMENT_CLASS(TXMLDOMComment, TXMLDOMCharacterData)
OLVARN_IMPLEMENT_CLASS(TXMLDOMCDATASection, TXMLDOMCharacterData)
OLVARN_IMPLEMENT_CLASS(TXMLDOMElement, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMEntityNotation, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMNotation, TXMLDOMEntityNotation)
OLVARN_IMPLEMENT_CLASS(TXMLDOMEntity, TXMLDOMEntityNotation)
OLVARN_IMPLEMENT_CLASS(TXMLDOMEntityReference, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMProcessingInstruction, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocumentDecl, TXMLDOMProcessingInstruction)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocumentType, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocumentFragment, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocument, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMHierarchicalWriter, THierarchicalWriter)

namespace {
bool IsXmlSpace(char16_t c) { return c == 0 || c == 9 || c == 10 || c == 13 || c == 32; }
const char16_t kCRLF[] = u"\r\n";
}  // namespace

// ------------------------------------------------------------------ cursor

bool TXMLCursor::Matches(StringView s) const {
  if (Pos + static_cast<int32_t>(s.size()) > Len) return false;
  return std::equal(s.begin(), s.end(), Text + Pos);
}

int32_t TXMLCursor::Find(StringView s, int32_t from) const {
  StringView all(Text, static_cast<size_t>(Len));
  size_t i = all.find(s, static_cast<size_t>(std::max(from, 0)));
  return i == StringView::npos ? -1 : static_cast<int32_t>(i);
}

int32_t TXMLCursor::FindChar(char16_t c, int32_t from) const {
  for (int32_t i = std::max(from, 0); i < Len; ++i)
    if (Text[i] == c) return i;
  return -1;
}

void TXMLCursor::SkipSpace() {
  while (Pos < Len && IsXmlSpace(Text[Pos])) ++Pos;
}

int TXMLDOMNodeList::IndexOf(const TXMLDOMNode* node) const {
  auto it = std::find(FItems.begin(), FItems.end(), node);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

// ------------------------------------------------------------------ node

TXMLDOMNode::~TXMLDOMNode() {
  if (FChildNodes)
    for (auto* n : FChildNodes->Items()) delete n;
  if (FAttributes)
    for (auto* n : FAttributes->Items()) delete n;
}

TXMLDOMNodeList& TXMLDOMNode::ChildList() {
  if (!FChildNodes) FChildNodes = std::make_unique<TXMLDOMNodeList>();
  return *FChildNodes;
}

TXMLDOMNamedNodeMap* TXMLDOMNode::Attributes() {
  throw EXMLDOMError(u"incorrect call Attributes Unavailable on this node :" + ClassName());
}

namespace {
void SetOwnerDeep(TXMLDOMNode* node, TXMLDOMDocument* owner);
}

void TXMLDOMNode::CheckInsertable(TXMLDOMNode* newChild) {
  if (!newChild) throw EXMLDOMError(u"No node to insert");
  // Nodes without a child list accept no children.
  if (!ChildNodes()) throw EXMLDOMError(u"Children unavailable on this node :" + ClassName());
  if (dynamic_cast<TXMLDOMDocument*>(newChild) || dynamic_cast<TXMLDOMAttribute*>(newChild))
    throw EXMLDOMError(u"Node cannot be a child :" + newChild->ClassName());
  for (const TXMLDOMNode* a = this; a; a = a->FParent)
    if (a == newChild) throw EXMLDOMError(u"A node cannot be inserted into its own subtree");
  // A node moves: it leaves its previous parent first.
  if (newChild->FParent) newChild->FParent->RemoveChild(newChild);
}

void TXMLDOMNode::Adopt(TXMLDOMNode* child) {
  child->FParent = this;
  if (child->FOwner != FOwner) SetOwnerDeep(child, FOwner);
}

namespace {
void SetOwnerDeep(TXMLDOMNode* node, TXMLDOMDocument* owner) {
  std::vector<TXMLDOMNode*> stack{node};
  while (!stack.empty()) {
    TXMLDOMNode* n = stack.back();
    stack.pop_back();
    if (dynamic_cast<TXMLDOMDocument*>(n)) continue;
    n->FOwner = owner;
    for (int i = 0; i < n->ChildCount(); ++i) stack.push_back(n->Child(i));
    if (auto* attrs = n->AttributeList())
      for (auto* a : attrs->Items()) stack.push_back(a);
  }
}
}  // namespace

TXMLDOMNode* TXMLDOMNode::AppendChild(TXMLDOMNode* newChild) {
  CheckInsertable(newChild);
  ChildList().Add(newChild);
  Adopt(newChild);
  return newChild;
}

TXMLDOMNode* TXMLDOMNode::InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  int i = refChild ? ChildList().IndexOf(refChild) : -1;
  if (i < 0) ChildList().Add(newChild);
  else ChildList().Insert(i, newChild);
  Adopt(newChild);
  return newChild;
}

TXMLDOMNode* TXMLDOMNode::InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  int i = refChild ? ChildList().IndexOf(refChild) : -1;
  if (i < 0) ChildList().Add(newChild);
  else ChildList().Insert(i + 1, newChild);
  Adopt(newChild);
  return newChild;
}

TXMLDOMNode* TXMLDOMNode::ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) {
  if (!newChild) return RemoveChild(oldChild);
  if (newChild == oldChild) return oldChild && oldChild->FParent == this ? oldChild : nullptr;
  CheckInsertable(newChild);
  int i = oldChild ? ChildList().IndexOf(oldChild) : -1;
  if (i < 0) {
    ChildList().Add(newChild);
    Adopt(newChild);
    return nullptr;
  }
  ChildList().Items()[static_cast<size_t>(i)] = newChild;
  Adopt(newChild);
  oldChild->FParent = nullptr;
  return oldChild;
}

TXMLDOMNode* TXMLDOMNode::RemoveChild(TXMLDOMNode* child) {
  int i = child && FChildNodes ? FChildNodes->IndexOf(child) : -1;
  if (i < 0) return nullptr;
  FChildNodes->Delete(i);
  child->FParent = nullptr;
  return child;
}

void TXMLDOMNode::CloneBase(TXMLDOMNode* clone) const {
  clone->FOwner = FOwner;
  clone->FNodeName = FNodeName;
}

TXMLDOMNode* TXMLDOMNode::CloneNode(bool) {
  TObject* o = ClassType()->NewInstance();
  auto* n = dynamic_cast<TXMLDOMNode*>(o);
  if (!n) {
    delete o;
    throw EXMLDOMError(u"Cannot clone " + ClassName());
  }
  CloneBase(n);
  return n;
}

void TXMLDOMNode::Process(const TXMLDOMNodeAction& action) {
  action(this);
  for (int i = 0; i < ChildCount(); ++i) Child(i)->Process(action);
}

String TXMLDOMNode::Text() {
  String out;
  WriteText(out);
  return out;
}

String TXMLDOMNode::XML() {
  String out;
  WriteXML(out);
  return out;
}

TXMLDOMNode* TXMLDOMNode::LastChild() { return ChildCount() ? Child(ChildCount() - 1) : nullptr; }

TXMLDOMNode* TXMLDOMNode::NextSibling() const {
  if (!FParent || !FParent->FChildNodes) return nullptr;
  int i = FParent->FChildNodes->IndexOf(this);
  return i < 0 ? nullptr : FParent->FChildNodes->Item(i + 1);
}

TXMLDOMNode* TXMLDOMNode::PreviousSibling() const {
  if (!FParent || !FParent->FChildNodes) return nullptr;
  int i = FParent->FChildNodes->IndexOf(this);
  return i <= 0 ? nullptr : FParent->FChildNodes->Item(i - 1);
}

TXMLDOMNode* TXMLDOMNode::NextNodeInTree() const {
  for (const TXMLDOMNode* n = this; n; n = n->FParent)
    if (auto* s = n->NextSibling()) return s;
  return nullptr;
}

TXMLDOMNode* TXMLDOMNode::PreviousNodeInTree() const {
  for (const TXMLDOMNode* n = this; n; n = n->FParent)
    if (auto* s = n->PreviousSibling()) return s;
  return nullptr;
}

String TXMLDOMNode::Prefix() const {
  auto i = FNodeName.find(u':');
  return i == String::npos ? String() : FNodeName.substr(0, i);
}

String TXMLDOMNode::LocalName() const {
  auto i = FNodeName.find(u':');
  return i == String::npos ? FNodeName : FNodeName.substr(i + 1);
}

std::vector<std::pair<String, String>> TXMLDOMNode::CreateNameSpaceList() const {
  std::vector<const TXMLDOMNode*> chain;
  for (const TXMLDOMNode* n = this; n && !dynamic_cast<const TXMLDOMDocument*>(n); n = n->FParent) chain.push_back(n);
  std::vector<std::pair<String, String>> list;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!(*it)->FAttributes) continue;
    for (auto* a : (*it)->FAttributes->Items()) {
      if (!StrBeginsWith(a->NodeName(), u"xmlns:")) continue;
      String prefix = a->NodeName().substr(6);
      String value = a->GetNodeValue();
      auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == prefix; });
      if (found != list.end()) found->second = value;
      else list.emplace_back(prefix, value);
    }
  }
  return list;
}

String TXMLDOMNode::DefaultNameSpace() const {
  for (const TXMLDOMNode* n = this; n && !dynamic_cast<const TXMLDOMDocument*>(n); n = n->FParent) {
    if (!dynamic_cast<const TXMLDOMElement*>(n) || !n->FAttributes) continue;
    for (auto* a : n->FAttributes->Items())
      if (a->NodeName() == u"xmlns") return a->GetNodeValue();
  }
  return String();
}

String TXMLDOMNode::NameSpaceURI() const {
  String prefix = Prefix();
  if (prefix.empty()) return DefaultNameSpace();
  for (const auto& [p, uri] : CreateNameSpaceList())
    if (p == prefix) return uri;
  return String();
}

String TXMLDOMNode::Lang() const {
  for (const TXMLDOMNode* n = this; n; n = n->FParent) {
    if (dynamic_cast<const TXMLDOMElement*>(n) && n->FAttributes)
      for (auto* a : n->FAttributes->Items())
        if (a->NodeName() == u"xml:lang") return a->GetNodeValue();
  }
  return String();
}

void TXMLDOMNode::ParseError(const String& message) {
  if (!FOwner) throw EParserError(message);
  FOwner->ParseErrors.push_back(message);
}

void TXMLDOMNode::WriteIndent(String& out) {
  if (!FOwner || !FOwner->Indent) return;
  if (dynamic_cast<TXMLDOMText*>(PreviousSibling())) return;
  if (!out.empty()) out += kCRLF;
  for (TXMLDOMNode* a = FParent; a && !dynamic_cast<TXMLDOMDocument*>(a); a = a->FParent) out += u'\t';
}

// ------------------------------------------------------------------ escaping

namespace {
bool ParseCharRef(StringView name, uint32_t& code, bool caseInsensitiveX) {
  // name is the text between '&' and ';'.
  if (name.size() < 2 || name[0] != u'#') return false;
  size_t i = 1;
  int base = 10;
  if (name[1] == u'x' || (caseInsensitiveX && name[1] == u'X')) {
    base = 16;
    i = 2;
  }
  if (i >= name.size()) return false;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    char16_t c = name[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull | (v & 0xFFFFFFFFull);  // keeps "not zero" and the low bits
  }
  code = static_cast<uint32_t>(v & 0xFFFFFFFFull);
  return v != 0;
}

void AppendCode(String& out, uint32_t code) {
  if (code >= 0x10000 && code <= 0x10FFFF) {
    code -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code >> 10));
    out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  } else {
    out += static_cast<char16_t>(code & 0xFFFF);
  }
}

char16_t PredefinedEntity(StringView name, bool ignoreCase) {
  String n = ignoreCase ? LowerCase(name) : String(name);
  if (n == u"lt") return u'<';
  if (n == u"gt") return u'>';
  if (n == u"amp") return u'&';
  if (n == u"apos") return u'\'';
  if (n == u"quot") return u'"';
  return 0;
}
}  // namespace

String XMLEscape(StringView text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 32 && c != 10 && c != 13) continue;
    switch (c) {
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'&': {
        // A well-formed decimal character reference passes unchanged.
        size_t j = i + 1;
        bool ref = j < text.size() && text[j] == u'#';
        uint64_t v = 0;
        size_t k = j + 1;
        while (ref && k < text.size() && text[k] >= u'0' && text[k] <= u'9' && k - j < 9) {
          v = v * 10 + static_cast<uint64_t>(text[k] - u'0');
          ++k;
        }
        ref = ref && k > j + 1 && k < text.size() && text[k] == u';' && v >= 1 && v <= 0x10FFFF;
        if (ref) {
          out.append(text.substr(i, k - i + 1));
          i = k;
        } else {
          out += u"&amp;";
        }
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

String XMLUnescape(StringView text) {
  String out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    if (c == u'&') {
      size_t semi = text.find(u';', i + 1);
      if (semi != StringView::npos && semi > i + 1) {
        StringView name = text.substr(i + 1, semi - i - 1);
        uint32_t code = 0;
        if (ParseCharRef(name, code, false)) {
          out += static_cast<char16_t>(code & 0xFFFF);
          i = semi + 1;
          continue;
        }
        if (char16_t p = PredefinedEntity(name, true)) {
          out += p;
          i = semi + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

void WriteExpandedText(TXMLDOMDocument* document, String& out, StringView text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find(u'&', i);
    if (amp == StringView::npos) break;
    size_t semi = text.find(u';', amp + 1);
    if (semi == StringView::npos) break;
    out.append(text.substr(i, amp - i));
    StringView name = text.substr(amp + 1, semi - amp - 1);
    uint32_t code = 0;
    if (name.empty()) {
      out += u"&;";
    } else if (char16_t p = PredefinedEntity(name, false)) {
      out += p;
    } else if (ParseCharRef(name, code, false)) {
      AppendCode(out, code);
    } else {
      String value;
      if (document && document->DocType())
        for (auto* e : document->DocType()->Entities().Items())
          if (e->NodeName() == name) {
            value = e->GetNodeValue();
            break;
          }
      if (!value.empty()) out += value;
      else out += u"&;";
    }
    i = semi + 1;
  }
  out.append(text.substr(i));
}

String SanitizeXMLName(StringView name) {
  static const auto table = [] {
    std::array<char16_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = u'_';
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char16_t>(c);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char16_t>(c);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char16_t>(c);
    for (char c : {'-', '.', ':', '_'}) t[static_cast<unsigned char>(c)] = static_cast<char16_t>(c);
    auto range = [&](int from, int to, char16_t v) {
      for (int c = from; c <= to; ++c) t[c] = v;
    };
    range(0xC0, 0xC6, u'A'); t[0xC7] = u'C'; range(0xC8, 0xCB, u'E'); range(0xCC, 0xCF, u'I');
    t[0xD0] = u'D'; t[0xD1] = u'N'; range(0xD2, 0xD6, u'O'); t[0xD8] = u'0'; range(0xD9, 0xDC, u'U');
    t[0xDD] = u'Y'; t[0xDF] = u'B'; range(0xE0, 0xE6, u'a'); t[0xE7] = u'c'; range(0xE8, 0xEB, u'e');
    range(0xEC, 0xEF, u'i'); t[0xF0] = u'o'; t[0xF1] = u'n'; range(0xF2, 0xF6, u'o'); t[0xF8] = u'0';
    range(0xF9, 0xFC, u'u'); t[0xFD] = u'y'; t[0xFE] = u'b'; t[0xFF] = u'y';
    t[0x80] = u'E'; t[0x8A] = u'S'; t[0x8E] = u'Z'; t[0x9A] = u's'; t[0x9E] = u'z'; t[0x9F] = u'Y';
    return t;
  }();
  String r;
  r.reserve(name.size());
  for (char16_t c : name) r += table[c & 0xFF];
  if (r.empty()) return u"NODE";
  if (r[0] == u':') r = u"Unknown_ns" + r;
  else if (r[0] == u'-' || r[0] == u'.' || (r[0] >= u'0' && r[0] <= u'9')) r = u"_" + r;
  if (r.size() >= 3 && LowerCase(r.substr(0, 3)) == u"xml") r = u"_" + r;
  auto first = r.find(u':');
  if (first != String::npos)
    for (size_t i = first + 1; i < r.size(); ++i)
      if (r[i] == u':') r[i] = u'_';
  return r;
}

String SanitizeXMLAttributeName(StringView name) {
  if (name == u"xml:lang" || name == u"xml:space" || name == u"xmlns" || StrBeginsWith(name, u"xmlns:"))
    return String(name);
  return SanitizeXMLName(name);
}

// ------------------------------------------------------------------ attribute

void TXMLDOMAttribute::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  c.SkipSpace();
  const int32_t start = c.Pos;
  while (!c.Eof()) {
    char16_t ch = c.Cur();
    if (ch == u'=' || ch == u'/' || ch == u'>' || ch == u' ' || ch == u'\r' || ch == u'\n') break;
    ++c.Pos;
  }
  FNodeName = c.Slice(start, c.Pos);
  char16_t stop = c.Cur();
  if (!c.Eof()) ++c.Pos;
  if (stop == u' ' || stop == u'\r' || stop == u'\n') {
    c.SkipSpace();
    if (c.Cur() == u'=') ++c.Pos;
  }
  if (c.Pos > 0 && c.At(c.Pos - 1) == u'=' && !(stop != u'=' && c.Pos - 1 < start)) {
    c.SkipSpace();
    char16_t q = c.Cur();
    if (q == u'"' || q == u'\'') {
      int32_t end = c.FindChar(q, c.Pos + 1);
      if (end < 0) end = c.Len;
      FValue = c.Slice(c.Pos + 1, end);
      c.Pos = std::min(end + 1, c.Len);
    } else {
      ParseError(u"Attribute not enclosed in quotes");
      const int32_t vs = c.Pos;
      while (!c.Eof() && c.Cur() > 32 && c.Cur() != u'/' && c.Cur() != u'>') ++c.Pos;
      FValue = c.Slice(vs, c.Pos);
    }
  } else {
    ParseError(u"Attribute missing value assignment");
    if (c.Pos > start) --c.Pos;
  }
}

void TXMLDOMAttribute::WriteXML(String& out) {
  const bool hasDouble = FValue.find(u'"') != String::npos;
  const bool hasSingle = FValue.find(u'\'') != String::npos;
  out += FNodeName;
  out += u'=';
  if (hasDouble && hasSingle) {
    // Both quote kinds: the double quotes are written as references.
    out += u'"';
    for (char16_t ch : FValue) {
      if (ch == u'"') out += u"&quot;";
      else out += ch;
    }
    out += u'"';
    return;
  }
  const char16_t q = hasDouble ? u'\'' : u'"';
  out += q;
  out += FValue;
  out += q;
}

void TXMLDOMAttribute::WriteText(String& out) {
  if (!out.empty()) out += kCRLF;
  WriteExpandedText(FOwner, out, FValue);
}

TXMLDOMNode* TXMLDOMAttribute::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMAttribute*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = FValue;
  return n;
}

TXMLDOMNode* TXMLDOMCharacterData::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMCharacterData*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = FValue;
  return n;
}

// ------------------------------------------------------------------ character data

void TXMLDOMText::ParseXML(TXMLCursor& c, TXMLParseOptions options) {
  int32_t end = c.FindChar(u'<', c.Pos);
  if (end < 0) {
    FValue = c.Slice(c.Pos, c.Len);
    c.Pos = c.Len;
  } else {
    FValue = c.Slice(c.Pos, end);
    c.Pos = end;
  }
  if (!(options & poPreserveSpace)) {
    size_t n = FValue.size();
    while (n > 0 && IsXmlSpace(FValue[n - 1])) --n;
    FValue.resize(n);
  }
}

void TXMLDOMText::WriteText(String& out) {
  if (!out.empty()) out += kCRLF;
  WriteExpandedText(FOwner, out, FValue);
}

String TXMLDOMText::GetData() { return XMLUnescape(FValue); }

void TXMLDOMComment::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  const int32_t start = c.Pos + 4;
  int32_t end = c.Find(u"-->", start);
  if (end < 0) {
    FValue = c.Slice(std::min(start, c.Len), c.Len);
    c.Pos = c.Len;
  } else {
    FValue = c.Slice(start, end);
    c.Pos = end + 3;
  }
}

void TXMLDOMComment::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!--";
  out += FValue;
  out += u"-->";
}

void TXMLDOMCDATASection::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  const int32_t start = c.Pos + 9;
  int32_t end = c.Find(u"]]>", start);
  if (end < 0) {
    FValue = c.Slice(std::min(start, c.Len), c.Len);
    c.Pos = c.Len;
  } else {
    FValue = c.Slice(start, end);
    c.Pos = end + 3;
  }
}

void TXMLDOMCDATASection::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<![CDATA[";
  // "]]>" cannot stand inside a section: it is split over two sections,
  // which the parser joins again.
  size_t i = 0;
  for (;;) {
    size_t j = FValue.find(u"]]>", i);
    if (j == String::npos) break;
    out.append(FValue, i, j + 2 - i);
    out += u"]]><![CDATA[";
    i = j + 2;
  }
  out.append(FValue, i, String::npos);
  out += u"]]>";
}

void TXMLDOMCDATASection::WriteText(String& out) {
  if (!out.empty()) out += kCRLF;
  out += FValue;  // character data: no references inside a section
}

void TXMLDOMCDATASection::WriteToHierarchicalWriter(THierarchicalWriter* writer) {
  if (auto* x = dynamic_cast<TXMLHierarchicalWriter*>(writer)) x->SetCDATA(FValue);
}

// ------------------------------------------------------------------ element

TXMLDOMNamedNodeMap* TXMLDOMElement::Attributes() {
  if (!FAttributes) FAttributes = std::make_unique<TXMLDOMNamedNodeMap>();
  return FAttributes.get();
}

namespace {
TXMLDOMAttribute* FindAttribute(const TXMLDOMNamedNodeMap* map, StringView name) {
  if (!map) return nullptr;
  for (auto* a : map->Items())
    if (a->NodeName() == name) return static_cast<TXMLDOMAttribute*>(a);
  return nullptr;
}

// The element's attributes with the element as parent.
void AddAttribute(TXMLDOMElement* element, TXMLDOMNode* attribute) {
  element->Attributes()->Add(attribute);
}
}  // namespace

TXMLDOMNode* GetNamedItem(TXMLDOMNamedNodeMap* map, StringView name) { return FindAttribute(map, name); }

TXMLDOMNode* SetNamedItem(TXMLDOMNamedNodeMap* map, TXMLDOMNode* attribute) {
  if (!dynamic_cast<TXMLDOMAttribute*>(attribute)) throw EXMLDOMError(u"SetNamedItem arg must be an attribute node");
  auto& items = map->Items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i]->NodeName() == attribute->NodeName()) {
      if (items[i] == attribute) return attribute;
      delete items[i];
      items.erase(items.begin() + static_cast<long>(i));
      break;
    }
  }
  items.push_back(attribute);
  return attribute;
}

void TXMLDOMElement::ParseXML(TXMLCursor& c, TXMLParseOptions options) { ParseElement(c, options, 1); }

void TXMLDOMElement::ParseElement(TXMLCursor& c, TXMLParseOptions options, int depth) {
  int32_t lt = c.FindChar(u'<', c.Pos);
  c.Pos = lt < 0 ? c.Len : lt + 1;
  const int32_t nameStart = c.Pos;
  while (!c.Eof() && !IsXmlSpace(c.Cur()) && c.Cur() != u'/' && c.Cur() != u'>') ++c.Pos;
  if (c.Pos == nameStart) {
    ParseError(u"Element must be named");
    int32_t gt = c.FindChar(u'>', c.Pos);
    c.Pos = gt < 0 ? c.Len : gt;
    return;
  }
  FNodeName = c.Slice(nameStart, c.Pos);
  if (c.Cur() != u'/' && c.Cur() != u'>') {
    for (;;) {
      c.SkipSpace();
      if (c.Eof() || c.Cur() == u'/' || c.Cur() == u'>') break;
      auto* a = new TXMLDOMAttribute();
      a->FOwner = FOwner;
      a->FParent = this;
      AddAttribute(this, a);
      const int32_t before = c.Pos;
      a->ParseXML(c, options);
      if (c.Pos <= before) ++c.Pos;  // always make progress
      if (a->NodeName() == u"xml:space") {
        if (a->FValue == u"preserve") options |= poPreserveSpace;
        else options &= static_cast<TXMLParseOptions>(~poPreserveSpace);
      }
    }
  }
  if (c.Cur() == u'/') {
    ++c.Pos;
    if (c.Cur() != u'>') {
      ParseError(u"Unfinished element");
      int32_t gt = c.FindChar(u'>', c.Pos);
      c.Pos = gt < 0 ? c.Len : gt;
      return;
    }
    ++c.Pos;
    return;
  }
  if (c.Cur() != u'>') {
    ParseError(u"Unfinished element");
    return;
  }
  ++c.Pos;
  if (depth >= kMaxXMLNesting) {
    ParseError(Format(u"Elements nested deeper than %d levels", {kMaxXMLNesting}));
    c.Pos = c.Len;
    return;
  }
  while (!c.Eof()) {
    if (options & poPreserveSpace) {
      while (!c.Eof() && c.Cur() == 0) ++c.Pos;
    } else {
      c.SkipSpace();
    }
    if (c.Eof()) break;
    if (c.Cur() == u'<') {
      char16_t next = c.At(c.Pos + 1);
      if (c.Pos + 1 >= c.Len) {
        ParseError(Format(u"Element \"%s\" not closed", {FNodeName}));
        return;
      }
      if (next == u'/') {
        const int32_t ns = c.Pos + 2;
        const int32_t ne = ns + static_cast<int32_t>(FNodeName.size());
        bool same = ne <= c.Len && std::equal(FNodeName.begin(), FNodeName.end(), c.Text + ns);
        if (same) {
          char16_t after = c.At(ne);
          same = ne >= c.Len || IsXmlSpace(after) || after == u'>';
        }
        if (same) {
          int32_t gt = c.FindChar(u'>', ne);
          c.Pos = gt < 0 ? c.Len : gt + 1;
          return;
        }
        if (FParent && FOwner) FOwner->FReParentList.push_back(this);
        ParseError(Format(u"Element \"%s\" not closed", {FNodeName}));
        return;
      }
      TXMLDOMNode* child;
      if (next == u'!') {
        if (c.Matches(u"<!--")) child = new TXMLDOMComment();
        else if (c.Matches(u"<![CDATA[")) child = new TXMLDOMCDATASection();
        else child = new TXMLDOMElement();
      } else if (next == u'?') {
        child = new TXMLDOMProcessingInstruction();
      } else {
        child = new TXMLDOMElement();
      }
      // "]]><![CDATA[" continues the previous section (see the writer).
      if (auto* cdata = dynamic_cast<TXMLDOMCDATASection*>(child)) {
        auto* last = dynamic_cast<TXMLDOMCDATASection*>(LastChild());
        if (last && c.Pos >= 3 && c.At(c.Pos - 1) == u'>' && c.At(c.Pos - 2) == u']' && c.At(c.Pos - 3) == u']') {
          cdata->ParseXML(c, options);
          last->FValue += cdata->FValue;
          delete cdata;
          continue;
        }
      }
      ChildList().Add(child);
      child->FParent = this;
      child->FOwner = FOwner;
      const int32_t before = c.Pos;
      if (auto* e = dynamic_cast<TXMLDOMElement*>(child)) e->ParseElement(c, options, depth + 1);
      else child->ParseXML(c, options);
      if (c.Pos <= before) c.Pos = before + 1;
    } else {
      auto* t = new TXMLDOMText();
      ChildList().Add(t);
      t->FParent = this;
      t->FOwner = FOwner;
      t->ParseXML(c, options);
    }
  }
}

void TXMLDOMElement::WriteXML(String& out) {
  WriteIndent(out);
  out += u'<';
  out += FNodeName;
  if (FAttributes)
    for (auto* a : FAttributes->Items()) {
      out += u' ';
      a->WriteXML(out);
    }
  if (ChildCount() > 0) {
    out += u'>';
    for (auto* ch : FChildNodes->Items()) ch->WriteXML(out);
    if (!FDoNotCloseOnExport) {
      if (!dynamic_cast<TXMLDOMText*>(LastChild())) WriteIndent(out);
      out += u"</";
      out += FNodeName;
      out += u'>';
    }
  } else {
    out += u"/>";
  }
}

void TXMLDOMElement::WriteText(String& out) {
  for (int i = 0; i < ChildCount(); ++i) Child(i)->WriteText(out);
}

TXMLDOMNode* TXMLDOMElement::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMElement*>(TXMLDOMNode::CloneNode(deep));
  n->FDoNotCloseOnExport = FDoNotCloseOnExport;
  if (FAttributes)
    for (auto* a : FAttributes->Items()) {
      auto* ca = a->CloneNode(true);
      SetNamedItem(n->Attributes(), ca);
      ca->FParent = n;
    }
  if (deep)
    for (int i = 0; i < ChildCount(); ++i) n->AppendChild(Child(i)->CloneNode(true));
  return n;
}

void TXMLDOMElement::WriteToHierarchicalWriter(THierarchicalWriter* writer) {
  THierarchicalWriter* child = writer->AddChild(FNodeName, StringView());
  if (FAttributes)
    for (auto* a : FAttributes->Items()) child->SetAttribute(a->NodeName(), StringView(a->GetNodeValue()));
  for (int i = 0; i < ChildCount(); ++i) Child(i)->WriteToHierarchicalWriter(child);
}

TXMLDOMElement* TXMLDOMElement::GetChild(TXMLDOMElement* element, StringView name) {
  if (!element) return nullptr;
  auto slash = name.find(u'/');
  StringView first = slash == StringView::npos ? name : name.substr(0, slash);
  TXMLDOMElement* found = nullptr;
  for (int i = 0; i < element->ChildCount(); ++i) {
    TXMLDOMNode* c = element->Child(i);
    if (c->ClassType() == &TXMLDOMElement::StaticClass() && c->NodeName() == first) {
      found = static_cast<TXMLDOMElement*>(c);
      break;
    }
  }
  if (slash == StringView::npos || !found) return found;
  return GetChild(found, name.substr(slash + 1));
}

String TXMLDOMElement::GetAttribute(const TXMLDOMElement* element, StringView name) {
  if (!element) return String();
  auto* a = FindAttribute(element->FAttributes.get(), name);
  return a ? a->GetNodeValue() : String();
}

bool TXMLDOMElement::GetAttributeAsBoolean(StringView name) const { return TextToBooleanDef(GetAttribute(name), false); }

TXMLDOMElement* TXMLDOMElement::FirstChildElement(TXMLDOMElement* element) {
  if (!element) return nullptr;
  for (int i = 0; i < element->ChildCount(); ++i)
    if (auto* e = dynamic_cast<TXMLDOMElement*>(element->Child(i))) return e;
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::LastChildElement() {
  for (int i = ChildCount() - 1; i >= 0; --i)
    if (auto* e = dynamic_cast<TXMLDOMElement*>(Child(i))) return e;
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::NextElement() const {
  for (TXMLDOMNode* n = NextSibling(); n; n = n->NextSibling())
    if (auto* e = dynamic_cast<TXMLDOMElement*>(n)) return e;
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::PreviousElement() const {
  for (TXMLDOMNode* n = PreviousSibling(); n; n = n->PreviousSibling())
    if (auto* e = dynamic_cast<TXMLDOMElement*>(n)) return e;
  return nullptr;
}

// ------------------------------------------------------------------ processing instructions

void TXMLDOMProcessingInstruction::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  const int32_t start = c.Pos + 2;
  int32_t end = c.Find(u"?>", start);
  String text;
  if (end < 0) {
    text = c.Slice(std::min(start, c.Len), c.Len);
    c.Pos = c.Len;
  } else {
    text = c.Slice(start, end);
    c.Pos = end + 2;
  }
  size_t ws = 0;
  while (ws < text.size() && !IsXmlSpace(text[ws])) ++ws;
  if (ws < text.size()) {
    FTarget = text.substr(0, ws);
    size_t v = ws + 1;
    while (v < text.size() && IsXmlSpace(text[v])) ++v;
    FValue = text.substr(v);
  } else {
    FTarget.clear();
    FValue = text;
  }
  FNodeName = FTarget;
}

void TXMLDOMProcessingInstruction::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<?";
  out += FTarget;
  out += u' ';
  out += FValue;
  out += u"?>";
}

TXMLDOMNode* TXMLDOMProcessingInstruction::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMProcessingInstruction*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = FValue;
  n->FTarget = FTarget;
  return n;
}

namespace {
// keyword, optional blanks, "=", optional blanks, a quoted value.
bool ReadDeclValue(StringView text, size_t& i, StringView keyword, String& value, char16_t& quote) {
  if (text.substr(i, keyword.size()) != keyword) return false;
  size_t j = i + keyword.size();
  while (j < text.size() && IsXmlSpace(text[j])) ++j;
  if (j >= text.size() || text[j] != u'=') return false;
  ++j;
  while (j < text.size() && IsXmlSpace(text[j])) ++j;
  if (j >= text.size() || (text[j] != u'"' && text[j] != u'\'')) return false;
  quote = text[j];
  size_t end = text.find(quote, j + 1);
  if (end == StringView::npos) return false;
  value = String(text.substr(j + 1, end - j - 1));
  i = end + 1;
  while (i < text.size() && IsXmlSpace(text[i])) ++i;
  return true;
}
}  // namespace

void TXMLDOMDocumentDecl::ParseXML(TXMLCursor& c, TXMLParseOptions options) {
  TXMLDOMProcessingInstruction::ParseXML(c, options);
  String v = Trim(FValue);
  size_t i = 0;
  if (!ReadDeclValue(v, i, u"version", FVersionNum, FVnChar)) {
    ParseError(u"invalid document declaration");
    return;
  }
  if (i < v.size() && v.compare(i, 8, u"encoding") == 0 && !ReadDeclValue(v, i, u"encoding", FEncoding, FEnChar)) {
    ParseError(u"invalid document declaration");
    return;
  }
  if (i < v.size() && !ReadDeclValue(v, i, u"standalone", FStandalone, FSdChar)) {
    ParseError(u"invalid document declaration");
    return;
  }
  if (i < v.size()) ParseError(u"invalid document declaration");
}

void TXMLDOMDocumentDecl::WriteXML(String& out) {
  auto quoted = [&](const String& s, char16_t q) {
    if (!q) q = u'"';
    out += q;
    out += s;
    out += q;
  };
  out += u"<?";
  out += FTarget;
  out += u" version=";
  quoted(FVersionNum, FVnChar);
  if (!FEncoding.empty()) {
    out += u" encoding=";
    quoted(FEncoding, FEnChar);
  }
  if (!FStandalone.empty()) {
    out += u" standalone=";
    quoted(FStandalone, FSdChar);
  }
  out += u"?>";
  out += kCRLF;
}

TXMLDOMNode* TXMLDOMDocumentDecl::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMDocumentDecl*>(TXMLDOMProcessingInstruction::CloneNode(deep));
  n->FVersionNum = FVersionNum;
  n->FEncoding = FEncoding;
  n->FStandalone = FStandalone;
  n->FVnChar = FVnChar;
  n->FEnChar = FEnChar;
  n->FSdChar = FSdChar;
  return n;
}

// ------------------------------------------------------------------ document type

namespace {
bool ReadLiteral(TXMLDOMNode* node, TXMLCursor& c, String& value, char16_t& quote) {
  char16_t q = c.Cur();
  if (q != u'"' && q != u'\'') {
    node->ParseError(u"erreur de syntaxe");
    return false;
  }
  int32_t end = c.FindChar(q, c.Pos + 1);
  if (end < 0) end = c.Len;
  value = c.Slice(c.Pos + 1, end);
  quote = q;
  c.Pos = std::min(end + 1, c.Len);
  c.SkipSpace();
  return true;
}

String ReadDeclName(TXMLCursor& c) {
  c.SkipSpace();
  const int32_t s = c.Pos;
  while (!c.Eof() && !IsXmlSpace(c.Cur()) && c.Cur() != u'>') ++c.Pos;
  String name = c.Slice(s, c.Pos);
  c.SkipSpace();
  return name;
}

void SkipPastGt(TXMLCursor& c) {
  int32_t gt = c.FindChar(u'>', c.Pos);
  c.Pos = gt < 0 ? c.Len : gt + 1;
}
}  // namespace

TXMLDOMDocumentType::~TXMLDOMDocumentType() {
  for (auto& e : FDTDContent) delete e.Node;
}

TXMLDOMNamedNodeMap& TXMLDOMDocumentType::Entities() {
  if (!FEntities) FEntities = std::make_unique<TXMLDOMNamedNodeMap>();
  return *FEntities;
}

TXMLDOMNamedNodeMap& TXMLDOMDocumentType::Notations() {
  if (!FNotations) FNotations = std::make_unique<TXMLDOMNamedNodeMap>();
  return *FNotations;
}

void TXMLDOMEntity::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  c.Pos += 9;  // "<!ENTITY "
  c.SkipSpace();
  if (c.Cur() == u'%') {
    FPE = true;
    ++c.Pos;
  }
  FNodeName = ReadDeclName(c);
  auto readNData = [&] {
    if (c.Matches(u"NDATA ")) {
      if (FPE) ParseError(u"erreur de syntaxe !ENTITY NDATA must not be present in PE entity");
      c.Pos += 6;
      FNotationName = ReadDeclName(c);
    }
  };
  if (c.Matches(u"SYSTEM ")) {
    c.Pos += 7;
    c.SkipSpace();
    ReadLiteral(this, c, FSystemID, FSysChar);
    readNData();
  } else if (c.Matches(u"PUBLIC ")) {
    c.Pos += 7;
    c.SkipSpace();
    if (ReadLiteral(this, c, FPublicID, FpubChar)) ReadLiteral(this, c, FSystemID, FSysChar);
    readNData();
  } else {
    ReadLiteral(this, c, FValue, FValChar);
  }
  SkipPastGt(c);
}

void TXMLDOMEntity::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!ENTITY ";
  if (FPE) out += u"% ";
  out += FNodeName;
  out += u' ';
  auto q = [&](const String& s, char16_t ch) {
    if (!ch) ch = u'"';
    out += ch;
    out += s;
    out += ch;
  };
  if (!FValue.empty()) {
    q(FValue, FValChar);
    out += u'>';
    return;
  }
  if (!FPublicID.empty()) {
    out += u"PUBLIC ";
    q(FPublicID, FpubChar);
    out += u' ';
    q(FSystemID, FSysChar);
  } else {
    out += u"SYSTEM ";
    q(FSystemID, FSysChar);
  }
  if (!FNotationName.empty()) out += u" NDATA " + FNotationName;
  out += u'>';
}

TXMLDOMNode* TXMLDOMEntity::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMEntity*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = FValue;
  n->FPublicID = FPublicID;
  n->FSystemID = FSystemID;
  n->FNotationName = FNotationName;
  n->FValChar = FValChar;
  n->FSysChar = FSysChar;
  n->FpubChar = FpubChar;
  n->FPE = FPE;
  return n;
}

void TXMLDOMNotation::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  c.Pos += 11;  // "<!NOTATION "
  FNodeName = ReadDeclName(c);
  if (c.Matches(u"SYSTEM ")) {
    c.Pos += 7;
    c.SkipSpace();
    ReadLiteral(this, c, FSystemID, FSysChar);
  } else if (c.Matches(u"PUBLIC ")) {
    c.Pos += 7;
    c.SkipSpace();
    if (ReadLiteral(this, c, FPublicID, FpubChar) && c.Cur() != u'>' && !c.Eof()) ReadLiteral(this, c, FSystemID, FSysChar);
  } else {
    ParseError(u"erreur de syntaxe !NOTATION");
  }
  SkipPastGt(c);
}

void TXMLDOMNotation::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!NOTATION ";
  out += FNodeName;
  out += u' ';
  auto q = [&](const String& s, char16_t ch) {
    if (!ch) ch = u'"';
    out += ch;
    out += s;
    out += ch;
  };
  if (FPublicID.empty()) {
    out += u"SYSTEM ";
    q(FSystemID, FSysChar);
  } else {
    out += u"PUBLIC ";
    q(FPublicID, FpubChar);
    if (!FSystemID.empty()) {
      out += u' ';
      q(FSystemID, FSysChar);
    }
  }
  out += u'>';
}

TXMLDOMNode* TXMLDOMNotation::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMNotation*>(TXMLDOMNode::CloneNode(deep));
  n->FPublicID = FPublicID;
  n->FSystemID = FSystemID;
  n->FSysChar = FSysChar;
  n->FpubChar = FpubChar;
  return n;
}

void TXMLDOMEntityReference::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  int32_t semi = c.FindChar(u';', c.Pos);
  if (semi < 0) semi = c.Len;
  FNodeName = c.Slice(std::min(c.Pos + 1, c.Len), semi);
  c.Pos = std::min(semi + 1, c.Len);
}

void TXMLDOMDocumentType::ParseXML(TXMLCursor& c, TXMLParseOptions options) {
  const int32_t headStart = c.Pos + 9;  // after "<!DOCTYPE"
  int32_t gt = c.FindChar(u'>', headStart);
  int32_t bracket = c.FindChar(u'[', headStart);
  if (gt < 0) gt = c.Len;
  const bool subset = bracket >= 0 && bracket < gt;
  String head = Trim(c.Slice(std::min(headStart, c.Len), subset ? bracket : gt));
  size_t ws = 0;
  while (ws < head.size() && !IsXmlSpace(head[ws])) ++ws;
  FNodeName = head.substr(0, ws);
  FAdditionnalDecl = TrimLeft(StringView(head).substr(ws));
  if (!subset) {
    c.Pos = std::min(gt + 1, c.Len);
    return;
  }
  c.Pos = bracket + 1;
  for (;;) {
    c.SkipSpace();
    if (c.Eof()) return;
    if (c.Cur() == u']') {
      SkipPastGt(c);
      return;
    }
    if (c.Matches(u"<!ELEMENT ") || c.Matches(u"<!ATTLIST ")) {
      int32_t end = c.FindChar(u'>', c.Pos);
      if (end < 0) end = c.Len;
      FDTDContent.push_back({c.Slice(c.Pos + 1, end), nullptr});
      c.Pos = std::min(end + 1, c.Len);
      continue;
    }
    TXMLDOMNode* node = nullptr;
    if (c.Matches(u"<!ENTITY ")) node = new TXMLDOMEntity();
    else if (c.Matches(u"<!NOTATION ")) node = new TXMLDOMNotation();
    else if (c.Matches(u"<!--")) node = new TXMLDOMComment();
    else if (c.Matches(u"<?")) node = new TXMLDOMProcessingInstruction();
    if (!node) {
      ParseError(u"Erreur de syntaxe dans la dtd");
      const int32_t before = c.Pos;
      SkipPastGt(c);
      if (c.Pos <= before) c.Pos = before + 1;
      continue;
    }
    node->FOwner = FOwner;
    node->FParent = this;
    FDTDContent.push_back({String(), node});
    const int32_t before = c.Pos;
    node->ParseXML(c, options);
    if (c.Pos <= before) c.Pos = before + 1;
  }
}

void TXMLDOMDocumentType::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!DOCTYPE ";
  out += FNodeName;
  if (!FAdditionnalDecl.empty()) {
    out += u' ';
    out += FAdditionnalDecl;
  }
  if (FDTDContent.empty()) {
    out += u'>';
    return;
  }
  out += u" [";
  for (auto& e : FDTDContent) {
    if (e.Node) {
      e.Node->WriteXML(out);
    } else {
      WriteIndent(out);
      if (FOwner && FOwner->Indent) out += u"   ";
      out += u'<';
      out += e.Text;
      out += u'>';
    }
  }
  out += u"]>";
}

TXMLDOMNode* TXMLDOMDocumentType::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMDocumentType*>(TXMLDOMNode::CloneNode(deep));
  n->FAdditionnalDecl = FAdditionnalDecl;
  if (deep)
    for (auto& e : FDTDContent) {
      if (!e.Node) {
        n->FDTDContent.push_back({e.Text, nullptr});
        continue;
      }
      TXMLDOMNode* c = e.Node->CloneNode(true);
      c->FParent = n;
      n->FDTDContent.push_back({String(), c});
      if (dynamic_cast<TXMLDOMEntity*>(c)) n->Entities().Add(c);
      else if (dynamic_cast<TXMLDOMNotation*>(c)) n->Notations().Add(c);
    }
  return n;
}

// ------------------------------------------------------------------ fragment

void TXMLDOMDocumentFragment::ParseXML(TXMLCursor&, TXMLParseOptions) {
  throw EXMLDOMError(u"document Fragment must not be parsed");
}

void TXMLDOMDocumentFragment::WriteXML(String& out) {
  for (int i = 0; i < ChildCount(); ++i) Child(i)->WriteXML(out);
}

void TXMLDOMDocumentFragment::WriteText(String& out) {
  for (int i = 0; i < ChildCount(); ++i) Child(i)->WriteText(out);
}

TXMLDOMNode* TXMLDOMDocumentFragment::CloneNode(bool deep) {
  auto* n = TXMLDOMNode::CloneNode(deep);
  if (deep)
    for (int i = 0; i < ChildCount(); ++i) n->AppendChild(Child(i)->CloneNode(true));
  return n;
}

// ------------------------------------------------------------------ document

TXMLDOMDocument::TXMLDOMDocument() { FOwner = this; }

TXMLDOMDocument::~TXMLDOMDocument() = default;

String TXMLDOMDocument::ParseErrorsText() const {
  String s;
  for (const auto& e : ParseErrors) s += e + kCRLF;
  return s;
}

void TXMLDOMDocument::BeforeInsert(TXMLDOMNode* node) {
  if (auto* e = dynamic_cast<TXMLDOMElement*>(node)) {
    if (FDocumentElement && FDocumentElement != e) ParseError(u"Only one root element allowed per document");
    else FDocumentElement = e;
  } else if (auto* t = dynamic_cast<TXMLDOMDocumentType*>(node)) {
    if (FDocType && FDocType != t) ParseError(u"Only one doctype node allowed per document");
    else FDocType = t;
  }
}

void TXMLDOMDocument::Forget(TXMLDOMNode* node) {
  if (node && node == FDocumentElement) FDocumentElement = nullptr;
  if (node && node == FDocType) FDocType = nullptr;
}

TXMLDOMNode* TXMLDOMDocument::InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::InsertBefore(newChild, refChild);
}

TXMLDOMNode* TXMLDOMDocument::InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::InsertAfter(newChild, refChild);
}

TXMLDOMNode* TXMLDOMDocument::AppendChild(TXMLDOMNode* newChild) {
  CheckInsertable(newChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::AppendChild(newChild);
}

TXMLDOMNode* TXMLDOMDocument::ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) {
  if (!newChild) return RemoveChild(oldChild);
  if (newChild == oldChild) return TXMLDOMNode::ReplaceChild(newChild, oldChild);
  CheckInsertable(newChild);
  if (oldChild && oldChild->ParentNode() == this) Forget(oldChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::ReplaceChild(newChild, oldChild);
}

TXMLDOMNode* TXMLDOMDocument::RemoveChild(TXMLDOMNode* child) {
  if (child && child->ParentNode() == this) Forget(child);
  return TXMLDOMNode::RemoveChild(child);
}

TXMLDOMNode* TXMLDOMDocument::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMDocument*>(TXMLDOMNode::CloneNode(deep));
  n->FOwner = n;
  n->Indent = Indent;
  n->DontRaiseParseError = DontRaiseParseError;
  n->DefaultParseOptions = DefaultParseOptions;
  n->UnClosedTags = UnClosedTags;
  if (deep)
    for (int i = 0; i < ChildCount(); ++i) n->AppendChild(Child(i)->CloneNode(true));
  return n;
}

void TXMLDOMDocument::Process(const TXMLDOMNodeAction& action) {
  if (FDocumentElement) FDocumentElement->Process(action);
}

void TXMLDOMDocument::WriteXML(String& out) {
  for (int i = 0; i < ChildCount(); ++i) Child(i)->WriteXML(out);
}

void TXMLDOMDocument::WriteText(String& out) {
  for (int i = 0; i < ChildCount(); ++i) Child(i)->WriteText(out);
}

TXMLDOMElement* TXMLDOMDocument::CreateElement(StringView tagName) {
  auto* e = new TXMLDOMElement();
  e->FOwner = this;
  e->FNodeName = String(tagName);
  return e;
}

TXMLDOMText* TXMLDOMDocument::CreateTextNode(StringView data) {
  auto* t = new TXMLDOMText();
  t->FOwner = this;
  t->FValue = String(data);
  return t;
}

TXMLDOMCDATASection* TXMLDOMDocument::CreateCDATASection(StringView data) {
  auto* t = new TXMLDOMCDATASection();
  t->FOwner = this;
  t->FValue = String(data);
  return t;
}

TXMLDOMAttribute* TXMLDOMDocument::CreateAttribute(StringView name) {
  auto* a = new TXMLDOMAttribute();
  a->FOwner = this;
  a->FNodeName = String(name);
  return a;
}

bool TXMLDOMDocument::HasDocumentDecl() { return dynamic_cast<TXMLDOMDocumentDecl*>(Child(0)) != nullptr; }

TXMLDOMDocumentDecl* TXMLDOMDocument::DocumentDecl() {
  if (auto* d = dynamic_cast<TXMLDOMDocumentDecl*>(Child(0))) return d;
  auto* d = new TXMLDOMDocumentDecl();
  d->FOwner = this;
  TXMLDOMNode::InsertBefore(d, Child(0));
  return d;
}

void TXMLDOMDocument::Clear() {
  FDocumentElement = nullptr;
  FDocType = nullptr;
  if (FChildNodes) {
    for (auto* n : FChildNodes->Items()) delete n;
    FChildNodes->Items().clear();
  }
  ParseErrors.clear();
  FReParentList.clear();
}

void TXMLDOMDocument::ParseXML(TXMLCursor& c, TXMLParseOptions options) {
  ParseErrors.clear();
  FReParentList.clear();
  while (!c.Eof()) {
    c.SkipSpace();
    if (c.Eof()) break;
    const int32_t start = c.Pos;
    int32_t gt = c.FindChar(u'>', start);
    const int32_t markupEnd = gt < 0 ? c.Len : gt + 1;
    StringView markup(c.Text + start, static_cast<size_t>(markupEnd - start));
    c.Pos = markupEnd;
    auto starts = [&](StringView p) { return markup.substr(0, p.size()) == p; };
    TXMLDOMNode* node = nullptr;
    if (starts(u"<?xml ")) node = new TXMLDOMDocumentDecl();
    else if (starts(u"<?")) node = new TXMLDOMProcessingInstruction();
    else if (starts(u"<!--")) node = new TXMLDOMComment();
    else if (starts(u"<!DOCTYPE ")) node = new TXMLDOMDocumentType();
    else if (markup.empty() || markup[0] != u'<') {
      bool blank = std::all_of(markup.begin(), markup.end(), IsXmlSpace);
      if (!blank) ParseError(u"Malformed document");
      continue;
    } else if (starts(u"</")) {
      ParseError(u"Unexpected element end tag");
      continue;
    } else {
      node = new TXMLDOMElement();
    }
    c.Pos = start;
    AppendChild(node);
    const int32_t before = c.Pos;
    if (auto* e = dynamic_cast<TXMLDOMElement*>(node)) {
      // A second root element parses into itself, leaving the first one as it was.
      e->ParseElement(c, options, 1);
    } else if (auto* t = dynamic_cast<TXMLDOMDocumentType*>(node); t && FDocType) {
      FDocType->ParseXML(c, options);
    } else {
      node->ParseXML(c, options);
    }
    if (c.Pos <= before) c.Pos = before + 1;
  }
  if (ChildCount() > 0 && !FDocumentElement) ParseError(u"No root element");
  if (!DontRaiseParseError) {
    if (!ParseErrors.empty()) throw EParserError(ParseErrorsText());
    return;
  }
  for (auto it = FReParentList.rbegin(); it != FReParentList.rend(); ++it) {
    TXMLDOMElement* e = *it;
    if (!e->ParentNode()) continue;
    if (std::find(UnClosedTags.begin(), UnClosedTags.end(), LowerCase(e->NodeName())) != UnClosedTags.end()) {
      e->FDoNotCloseOnExport = true;
      continue;
    }
    std::vector<TXMLDOMNode*> moved;
    for (int i = 0; i < e->ChildCount(); ++i)
      if (dynamic_cast<TXMLDOMElement*>(e->Child(i))) moved.push_back(e->Child(i));
    TXMLDOMNode* after = e;
    TXMLDOMNode* parent = e->ParentNode();
    for (auto* m : moved) {
      e->RemoveChild(m);
      parent->InsertAfter(m, after);
      after = m;
    }
  }
  FReParentList.clear();
}

void TXMLDOMDocument::LoadXML(StringView text) {
  if (!HasLoadedEncoding) {
    LoadedEncoding = TStringEncoding();
    LoadedEncoding.BytesPerChar = 2;
    LoadedEncoding.Encoding = setUnicode;
    LoadedEncoding.Charset = u"utf-16";
    HasLoadedEncoding = true;
  }
  Clear();
  TXMLCursor c{text.data(), static_cast<int32_t>(text.size()), 0};
  ParseXML(c, DefaultParseOptions);
}

void TXMLDOMDocument::LoadXML(std::string_view bytes) {
  LoadedEncoding = DetectEncoding(bytes);
  HasLoadedEncoding = true;
  String text;
  // Declared UTF-8 that is valid UTF-8 is decoded directly; anything else
  // goes through the character-set module.
  const bool utf8 = LoadedEncoding.Encoding == setCharset && LowerCase(LoadedEncoding.Charset) == u"utf-8";
  if (!utf8 || !TryUtf8ToUtf16(bytes, text)) text = DecodeWithEncoding(bytes, LoadedEncoding, true);
  LoadXML(StringView(text));
}

RawByteString TXMLDOMDocument::AsXMLDocumentUTF8() {
  if (auto* d = dynamic_cast<TXMLDOMDocumentDecl*>(Child(0))) {
    d->FEncoding = u"utf-8";
    return Utf16ToUtf8(XML());
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + Utf16ToUtf8(XML());
}

// ------------------------------------------------------------------ hierarchical writer

TXMLDOMElement* TXMLDOMHierarchicalWriter::NewChild(StringView nodeName, StringView value) {
  Check(FDOMNode != nullptr, u"No element to write into");
  TXMLDOMDocument* doc = FDOMNode->OwnerDocument();
  TXMLDOMElement* e = doc ? doc->CreateElement(SanitizeXMLName(nodeName)) : new TXMLDOMElement();
  if (!doc) e->SetNodeName(SanitizeXMLName(nodeName));
  if (!value.empty()) {
    if (value.find(u'\r') != StringView::npos || value.find(u'\t') != StringView::npos) {
      auto* cdata = new TXMLDOMCDATASection();
      cdata->FValue = String(value);  // the writer splits any "]]>"
      e->AppendChild(cdata);
    } else {
      auto* t = new TXMLDOMText();
      t->FValue = XMLEscape(value);
      e->AppendChild(t);
    }
  }
  return e;
}

THierarchicalWriter* TXMLDOMHierarchicalWriter::AddChild(StringView nodeName, StringView value) {
  TXMLDOMElement* e = NewChild(nodeName, value);
  FDOMNode->AppendChild(e);
  FChildren.push_back(std::make_unique<TXMLDOMHierarchicalWriter>(e));
  return FChildren.back().get();
}

THierarchicalWriter* TXMLDOMHierarchicalWriter::InsertChild(int position, StringView nodeName, StringView value) {
  TXMLDOMElement* e = NewChild(nodeName, value);
  FDOMNode->InsertBefore(e, FDOMNode->Child(position));
  FChildren.push_back(std::make_unique<TXMLDOMHierarchicalWriter>(e));
  return FChildren.back().get();
}

void TXMLDOMHierarchicalWriter::SetAttribute(StringView name, StringView value) {
  Check(FDOMNode != nullptr, u"No element to write into");
  auto* a = new TXMLDOMAttribute();
  a->SetNodeName(SanitizeXMLAttributeName(name));
  a->FValue = XMLEscape(value);
  FDOMNode->Attributes()->Add(a);
  a->FParent = FDOMNode;
  a->FOwner = FDOMNode->OwnerDocument();
}

void TXMLDOMHierarchicalWriter::SetValue(StringView value) {
  if (FDOMNode) FDOMNode->SetNodeValue(value);
}

}  // namespace olvarn
