/*
 * Builds a tree of named nodes with values, attributes and ordered children, and writes the XML
 * subclass of that tree as text or as a UTF-8 document. Children are created through NewNode, so
 * every child has its parent's dynamic class and passes its name through that class's
 * FormatNodeName. Attributes are stored as "name=value" lines that WriteXML splits at the first
 * "=". The helper routines escape or unescape text, build CDATA sections, and turn arbitrary
 * strings into usable element and attribute names.
 */
#include "core/xml_hierarchical_writer.h"

#include <array>

#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/x_string_list.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TStringsHierarchicalWriter, THierarchicalWriter)
OLVARN_IMPLEMENT_CLASS(TXMLHierarchicalWriter, TStringsHierarchicalWriter)

// ---- TStringsHierarchicalWriter ----------------------------------------------------

TStringsHierarchicalWriter::TStringsHierarchicalWriter() = default;
TStringsHierarchicalWriter::~TStringsHierarchicalWriter() = default;

// Only the parent pointer is set; the node is not added to the parent's child list, and the caller
// owns it.
std::unique_ptr<TStringsHierarchicalWriter> TStringsHierarchicalWriter::CreateParented(
    THierarchicalWriter* parent) {
  auto node = std::make_unique<TStringsHierarchicalWriter>();
  node->FParentNode = parent;
  return node;
}

std::unique_ptr<TStringsHierarchicalWriter> TStringsHierarchicalWriter::CreateNamed(StringView nodeName) {
  auto node = std::make_unique<TStringsHierarchicalWriter>();
  node->SetNodeName(nodeName);
  return node;
}

// The child is an instance of this object's own class, so a TXMLHierarchicalWriter makes XML
// children. If the class does not derive from TStringsHierarchicalWriter, it throws and the
// unique_ptr deletes the instance. After a successful cast, ownership moves from obj to the
// returned pointer, so there is never a moment with two owners.
std::unique_ptr<TStringsHierarchicalWriter> TStringsHierarchicalWriter::NewNode() const {
  std::unique_ptr<TObject> obj(ClassType()->NewInstance());
  auto* node = dynamic_cast<TStringsHierarchicalWriter*>(obj.get());
  if (!node) throw EInvalidOperation(ClassName() + u" cannot create its child nodes");
  obj.release();
  return std::unique_ptr<TStringsHierarchicalWriter>(node);
}

THierarchicalWriter* TStringsHierarchicalWriter::AddChild(StringView nodeName, StringView value) {
  return InsertChild(ChildCount(), nodeName, value);
}

// Any position outside 0..ChildCount() appends the child. The vector owns the child, and the
// returned raw pointer stays valid only while the child remains in FChildNodes.
THierarchicalWriter* TStringsHierarchicalWriter::InsertChild(int position, StringView nodeName, StringView value) {
  if (position < 0 || position > ChildCount()) position = ChildCount();
  auto node = NewNode();
  node->FParentNode = this;
  node->FNodeName = node->FormatNodeName(nodeName);
  node->FNodeValue = String(value);
  THierarchicalWriter* result = node.get();
  FChildNodes.insert(FChildNodes.begin() + position, std::move(node));
  return result;
}

void TStringsHierarchicalWriter::SetAttribute(StringView name, StringView value) {
  // The attribute list is created on first use, so a node without attributes keeps FAttributes
  // null, and WriteXML checks for that.
  if (!FAttributes) FAttributes = std::make_unique<TXStringList>();
  FAttributes->SetValue(FormatAttributeName(name), String(value));
}

// ---- XML text routines ----------------------------------------------------------------

namespace {

// Accepts the code points of the XML 1.0 Char production. It is applied only to the value of a
// numeric character reference.
bool IsXMLChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// C0 control characters other than tab, line feed and carriage return.
bool IsDroppedControl(char16_t c) { return c < 32 && c != 9 && c != 10 && c != 13; }

// Returns 0 to 15, or -1 for a non-hex character. Decimal callers reject a result of 10 or more.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The length of a well-formed character reference ("&#65;", "&#x41;") at i,
// or 0.
size_t CharRefLength(StringView t, size_t i) {
  // At least four characters from i are needed, which is the shortest form "&#N;". Only a
  // lowercase "x" selects hex. For example, "&#x41;" gives j=3, code 0x41, ";" at j=5, and length
  // 6.
  if (i + 3 >= t.size() || t[i] != u'&' || t[i + 1] != u'#') return 0;
  size_t j = i + 2;
  int base = 10;
  if (t[j] == u'x') {
    base = 16;
    ++j;
  }
  uint32_t code = 0;
  size_t digits = 0;
  for (; j < t.size(); ++j, ++digits) {
    int d = HexDigit(t[j]);
    if (d < 0 || d >= base) break;
    code = code * base + static_cast<uint32_t>(d);
    // Stopping as soon as the code passes 0x10FFFF also prevents the uint32_t from overflowing on
    // long digit runs.
    if (code > 0x10FFFF) return 0;
  }
  if (digits == 0 || j >= t.size() || t[j] != u';' || !IsXMLChar(code)) return 0;
  return j - i + 1;
}

// The same, also accepting the five named entities of XML.
size_t ReferenceLength(StringView t, size_t i) {
  if (size_t n = CharRefLength(t, i)) return n;
  // Named entities are matched case-sensitively here, while XMLUnescapeText lowercases them.
  for (StringView e : {StringView(u"&lt;"), StringView(u"&gt;"), StringView(u"&amp;"), StringView(u"&apos;"),
                       StringView(u"&quot;")})
    if (t.substr(i, e.size()) == e) return e.size();
  return 0;
}

// Text to be written as it stands, made well-formed: a bare "&" is escaped,
// references are kept, characters XML cannot hold are dropped; in attribute
// values also "<" and the double quote.
void AppendWellFormed(String& out, StringView t, bool attribute) {
  for (size_t i = 0; i < t.size(); ++i) {
    char16_t c = t[i];
    // Besides the dropped controls, the noncharacters U+FFFE and U+FFFF are removed.
    if (IsDroppedControl(c) || c == 0xFFFE || c == 0xFFFF) continue;
    if (c == u'&') {
      if (size_t n = ReferenceLength(t, i)) {
        out.append(t.substr(i, n));
        // The loop's own increment steps past the last character of the reference.
        i += n - 1;
      } else {
        out += u"&amp;";
      }
    } else if (attribute && c == u'<') {
      out += u"&lt;";
    } else if (attribute && c == u'"') {
      out += u"&quot;";
    } else {
      out += c;
    }
  }
}

void AppendCDATA(String& out, StringView t) {
  out += u"<![CDATA[";
  for (size_t i = 0; i < t.size(); ++i) {
    char16_t c = t[i];
    if (IsDroppedControl(c)) continue;
    // For example, "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", which a parser reads back as
    // "a]]>b".
    if (c == u']' && t.substr(i, 3) == u"]]>") {
      // Closes the section and opens another, so the text stays whole.
      out += u"]]]]><![CDATA[>";
      i += 2;
      continue;
    }
    out += c;
  }
  out += u"]]>";
}

// Each entry is the name character used for a code unit with that low byte. Unset entries become
// "_". ASCII letters, digits and "-.:_" map to themselves, and the listed high codes get the fixed
// letters assigned below.
std::array<char16_t, 256> MakeNameTable() {
  std::array<char16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = u'_';
  for (char16_t c : StringView(u"-.:_")) t[c] = c;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char16_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char16_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char16_t>(c);
  auto range = [&](int from, int to, char16_t v) {
    for (int i = from; i <= to; ++i) t[i] = v;
  };
  range(192, 198, u'A');
  t[199] = u'C';
  range(200, 203, u'E');
  range(204, 207, u'I');
  t[208] = u'D';
  t[209] = u'N';
  range(210, 214, u'O');
  range(217, 220, u'U');
  t[221] = u'Y';
  range(224, 230, u'a');
  t[231] = u'c';
  range(232, 235, u'e');
  range(236, 239, u'i');
  t[240] = u'o';
  t[241] = u'n';
  range(242, 246, u'o');
  range(249, 252, u'u');
  t[253] = t[255] = u'y';
  t[128] = u'E';
  t[138] = u'S';
  t[142] = u'Z';
  t[154] = u's';
  t[158] = u'z';
  t[159] = u'Y';
  t[216] = t[248] = u'0';
  t[223] = u'B';
  t[254] = u'b';
  return t;
}

const std::array<char16_t, 256>& NameTable() {
  // Built once, on first use; the initialization of a function-local static is thread-safe in
  // C++11.
  static const std::array<char16_t, 256> table = MakeNameTable();
  return table;
}

}  // namespace

namespace {
// Ordinary characters are not appended one by one; they accumulate as a run from "run" to i, and
// each special character flushes that run first. Only numeric references survive: "&lt;" becomes
// "&amp;lt;". A tab and other controls are dropped, and so are U+FFFE and U+FFFF, because no
// branch writes them.
void AppendEscaped(String& out, StringView t, bool lineBreaksAsBr) {
  bool prevCopied = false;
  size_t run = 0;  // start of the pending run of characters copied unchanged
  auto flush = [&](size_t i) {
    if (i > run) out.append(t.substr(run, i - run));
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char16_t c = t[i];
    bool special = c < 32 || c == u'"' || c == u'\'' || c == u'<' || c == u'>' || c == u'&' || c == 0xFFFE ||
                   c == 0xFFFF;
    if (!special) {
      prevCopied = true;
      continue;
    }
    flush(i);
    run = i + 1;
    if (c < 32 && c != 10 && c != 13) {
      // dropped, the tab included
    } else if (c == u'\r') {
      if (lineBreaksAsBr) out += u"<br/>";
      else out += c;
    } else if (c == u'\n') {
      // A line feed becomes "<br/>" only if the previous character was copied unchanged. So with
      // lineBreaksAsBr, "a\r\nb" gives "a<br/>\nb", and "a\nb" gives "a<br/>b".
      if (lineBreaksAsBr && prevCopied) out += u"<br/>";
      else out += c;
    } else if (c == u'"') {
      out += u"&quot;";
    } else if (c == u'\'') {
      out += u"&#39;";
    } else if (c == u'<') {
      out += u"&lt;";
    } else if (c == u'>') {
      out += u"&gt;";
    } else if (c == u'&') {
      if (size_t n = CharRefLength(t, i)) {
        out.append(t.substr(i, n));
        i += n - 1;
        // Moves the start of the run past the copied reference so that the final flush does not
        // copy it again.
        run = i + 1;
      } else {
        out += u"&amp;";
      }
    }
    prevCopied = false;
  }
  flush(t.size());
}
}  // namespace

String XMLEscapeText(StringView t, bool lineBreaksAsBr) {
  String out;
  out.reserve(t.size() + 16);
  AppendEscaped(out, t, lineBreaksAsBr);
  return out;
}

String XMLUnescapeText(StringView t) {
  String out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != u'&') {
      out += t[i++];
      continue;
    }
    // The nearest ";" decides the reference even across ordinary text. In "a & b; c", the
    // candidate " b" fails, and the "&" is copied literally.
    size_t semi = t.find(u';', i + 1);
    if (semi == StringView::npos || semi == i + 1) {
      out += t[i++];
      continue;
    }
    StringView ref = t.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref[0] == u'#' && ref.size() > 1) {
      int base = 10;
      size_t j = 1;
      if (ref[1] == u'x') {
        base = 16;
        j = 2;
      }
      uint32_t code = 0;
      // "&#;" is excluded earlier because semi equals i + 1, and "&#x;" is rejected here because
      // no digits follow. A code of 0 is refused, so "&#0;" stays as written.
      bool ok = j < ref.size();
      for (; ok && j < ref.size(); ++j) {
        int d = HexDigit(ref[j]);
        if (d < 0 || d >= base) ok = false;
        else if ((code = code * base + static_cast<uint32_t>(d)) > 0x10FFFF) ok = false;
      }
      if (ok && code > 0) {
        // Supplementary code points become a surrogate pair. For example, 0x1F600 minus 0x10000 is
        // 0xF600, which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
        if (code > 0xFFFF) {
          code -= 0x10000;
          out += static_cast<char16_t>(0xD800 + (code >> 10));
          out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
          out += static_cast<char16_t>(code);
        }
        done = true;
      }
    } else {
      String name = String(ref);
      // Only ASCII letters are lowered, so "&LT;" and "&Amp;" are decoded too.
      for (auto& c : name)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      static const std::pair<StringView, char16_t> kNamed[] = {
          {u"lt", u'<'}, {u"gt", u'>'}, {u"amp", u'&'}, {u"apos", u'\''}, {u"quot", u'"'}};
      for (const auto& [n, c] : kNamed)
        if (name == n) {
          out += c;
          done = true;
          break;
        }
    }
    if (done) {
      i = semi + 1;
    } else {
      out += t[i++];
    }
  }
  return out;
}

String XMLElementName(StringView name) {
  const auto& table = NameTable();
  String r;
  r.reserve(name.size() + 2);
  // A code unit above 255 is looked up by its low byte only.
  for (char16_t c : name) r += table[c & 0xFF];
  if (r.empty()) return u"NODE";
  // For example, ":a:b" becomes "Unknown_ns:a:b", and the colon loop below then makes it
  // "Unknown_ns:a_b". "1st item" becomes "_1st_item".
  if (r[0] == u':') r = u"Unknown_ns" + r;
  else if (r[0] == u'-' || r[0] == u'.' || (r[0] >= u'0' && r[0] <= u'9')) r = u"_" + r;
  // Names starting with "xml" in any case are prefixed: "XmlData" becomes "_XmlData".
  if (r.size() >= 3 && (r[0] | 0x20) == u'x' && (r[1] | 0x20) == u'm' && (r[2] | 0x20) == u'l') r = u"_" + r;
  size_t first = r.find(u':');
  if (first != String::npos)
    for (size_t i = first + 1; i < r.size(); ++i)
      if (r[i] == u':') r[i] = u'_';
  return r;
}

String XMLAttributeName(StringView name) {
  // Reserved attribute names are returned unchanged, without passing through the table.
  if (name == u"xml:lang" || name == u"xml:space" || name == u"xmlns") return String(name);
  if (name.substr(0, 6) == u"xmlns:" && name.size() > 6) {
    // The prefix stays; what follows must still be a name.
    String rest = XMLElementName(name.substr(6));
    for (auto& c : rest)
      if (c == u':') c = u'_';
    return u"xmlns:" + rest;
  }
  return XMLElementName(name);
}

// ---- TXMLHierarchicalWriter -----------------------------------------------------------

std::unique_ptr<TXMLHierarchicalWriter> TXMLHierarchicalWriter::CreateNamed(StringView nodeName) {
  auto node = std::make_unique<TXMLHierarchicalWriter>();
  node->SetNodeName(nodeName);
  return node;
}

String TXMLHierarchicalWriter::FormatNodeName(StringView name) const { return XMLElementName(name); }
String TXMLHierarchicalWriter::FormatAttributeName(StringView name) const { return XMLAttributeName(name); }

namespace {
// About the length of the text of a tree, so that it is built in one buffer.
size_t EstimatedLength(const TStringsHierarchicalWriter& n, size_t depth) {
  // Counts each name twice, for the start and end tags, plus eight characters of markup and
  // 2*depth tab characters. Each attribute line "name=value" gets four more characters for the
  // space and the quotes. Invisible children are counted too.
  size_t len = 2 * n.NodeName().size() + n.NodeValue().size() + 8 + 2 * depth;
  if (n.Attributes())
    for (const auto& a : *n.Attributes()) len += a.FString.size() + 4;
  for (int i = 0; i < n.ChildCount(); ++i) len += EstimatedLength(*n.Child(i), depth + 1);
  return len;
}
}  // namespace

String TXMLHierarchicalWriter::AsXML(TXMLGenerationOptions options, int beautifyDepth) const {
  String out;
  out.reserve(EstimatedLength(*this, 0) + FCDATA.size() + 64);
  WriteXML(out, options, beautifyDepth);
  return out;
}

void TXMLHierarchicalWriter::WriteXML(String& out, TXMLGenerationOptions options, int d) const {
  // options is a bit set indexed by the xmlgo enumerators.
  const bool xmlify = options & (1u << xmlgoXMLify);
  const bool beautify = options & (1u << xmlgoBeautify);
  // Invisible children are skipped, and children that are not XML writers produce no output.
  auto writeChild = [&](const TStringsHierarchicalWriter* child, int depth) {
    if (!child->GetVisible()) return;
    if (auto* x = dynamic_cast<const TXMLHierarchicalWriter*>(child)) x->WriteXML(out, options, depth);
  };
  // A negative depth writes no tabs, so a negative d disables all indentation and line breaks.
  auto tabs = [&](int n) { out.append(static_cast<size_t>(n > 0 ? n : 0), u'\t'); };
  auto cdata = [&](StringView t) {
    if (beautify && d >= 0) {
      out += u"\r\n";
      tabs(d + 1);
    }
    AppendCDATA(out, t);
    if (beautify && d >= 0) out += u"\r\n";
    // With no children after it, the closing tag follows on a new line indented to this node's
    // depth.
    if (beautify && FChildNodes.empty()) tabs(d);
  };

  // A node without a name writes no tag of its own. Its children are written at the same depth, as
  // siblings.
  if (FNodeName.empty()) {
    for (const auto& child : FChildNodes) writeChild(child.get(), d);
    return;
  }
  // Names were made valid when they were set (FormatNodeName).
  const String& name = FNodeName;
  if (beautify && d > 0) tabs(d);
  out += u'<';
  out += name;
  if (FAttributes) {
    for (const auto& item : *FAttributes) {
      // Attribute names were made valid by FormatAttributeName.
      StringView line = item.FString;
      size_t eq = line.find(u'=');
      StringView attrName = line.substr(0, eq);
      StringView value = eq == StringView::npos ? StringView() : line.substr(eq + 1);
      out += u' ';
      out += attrName;
      out += u"=\"";
      if (xmlify) AppendEscaped(out, value, false);
      else AppendWellFormed(out, value, true);
      out += u'"';
    }
  }
  if (!FChildNodes.empty() || !FNodeValue.empty() || !FCDATA.empty()) {
    out += u'>';
    if (xmlify) {
      AppendEscaped(out, FNodeValue, false);
    } else if (FNodeValue.find_first_of(u"\r\t<>") == String::npos) {
      AppendWellFormed(out, FNodeValue, false);
    } else {
      cdata(XMLUnescapeText(FNodeValue));
    }
    if (!FCDATA.empty()) cdata(FCDATA);
    if (!FChildNodes.empty()) {
      if (beautify) {
        size_t first = 0;
        // When the node has text, the first child follows the text directly at depth 0, without
        // indentation; only the remaining children go on indented lines.
        if (!FNodeValue.empty()) {
          writeChild(FChildNodes[0].get(), 0);
          first = 1;
        }
        out += u"\r\n";
        for (size_t i = first; i < FChildNodes.size(); ++i) writeChild(FChildNodes[i].get(), d + 1);
        tabs(d);
      } else {
        for (const auto& child : FChildNodes) writeChild(child.get(), 0);
      }
    }
    out += u"</";
    out += name;
    out += u'>';
  } else {
    out += u"/>";
  }
  // The top node, at d 0, gets no trailing line break, so the document ends at its closing tag.
  if (beautify && d > 0) out += u"\r\n";
}

RawByteString TXMLHierarchicalWriter::AsXMLDocumentUTF8(StringView extraHeader, TXMLGenerationOptions options) {
  // An unnamed root would write only its children, possibly several top-level elements, so it is
  // named "root" here. The rename is permanent.
  if (FNodeName.empty()) FNodeName = FormatNodeName(u"root");
  RawByteString r = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  // extraHeader is placed between the XML declaration and the root element. It is converted to
  // UTF-8, but it is not escaped or checked.
  r += Utf16ToUtf8(extraHeader);
  r += Utf16ToUtf8(AsXML(options, 0));
  return r;
}

}  // namespace olvarn
