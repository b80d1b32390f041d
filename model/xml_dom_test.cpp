// The XML document model, its parser in strict and lenient mode, the writer
// and the text helpers.
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "model/xml_dom.h"

namespace olvarn {
namespace {

struct ParseCase {
  const char16_t* input;
  bool lenient;
  const char16_t* errors;  // the ParseErrors, each followed by CR LF
  const char16_t* xml;     // the tree written back (lenient or no error)
};

TEST(XMLParser, StrictAndLenientParses) {
  const ParseCase cases[] = {
      {u"<a><b>x</b></a>", false, u"", u"<a><b>x</b></a>"},
      {u"<a> x </a>", false, u"", u"<a>x</a>"},
      {u"<a xml:space=\"preserve\"> x </a>", false, u"", u"<a xml:space=\"preserve\"> x </a>"},
      {u"<a><b></a>", false, u"Element \"b\" not closed\r\n", nullptr},
      {u"<a><b></a>", true, u"Element \"b\" not closed\r\n", u"<a><b/></a>"},
      {u"<a><b><c/></a>", true, u"Element \"b\" not closed\r\n", u"<a><b/><c/></a>"},
      {u"<a x=1/>", true, u"Attribute not enclosed in quotes\r\n", u"<a x=\"1\"/>"},
      {u"<a x/>", true, u"Attribute missing value assignment\r\n", u"<a x=\"\"/>"},
      {u"<a x = 'v'/>", false, u"", u"<a x=\"v\"/>"},
      {u"<a/><b/>", true, u"Only one root element allowed per document\r\n", u"<a/><b/>"},
      {u"</a>", true, u"Unexpected element end tag\r\n", u""},
      {u"text", true, u"Malformed document\r\n", u""},
      {u"<!-- c -->", true, u"No root element\r\n", u"<!-- c -->"},
      {u"<a><!-- open", true, u"", u"<a><!-- open--></a>"},
      {u"<a><![CDATA[<x>&amp;]]></a>", false, u"", u"<a><![CDATA[<x>&amp;]]></a>"},
      {u"<a><?pi some data?></a>", false, u"", u"<a><?pi some data?></a>"},
      {u"<?xml version='1.0' encoding=\"utf-8\"?><a/>", false, u"",
       u"<?xml version='1.0' encoding=\"utf-8\"?>\r\n<a/>"},
      {u"<?xml versio='1.0'?><a/>", true, u"invalid document declaration\r\n", nullptr},
      {u"<a x=\"1\" y='2'>t</a>", false, u"", u"<a x=\"1\" y=\"2\">t</a>"},
      {u"<a/ >", true, u"Unfinished element\r\nMalformed document\r\n", u"<a/>"},
      {u"<!DOCTYPE r [<!ENTITY e \"v\"><!ELEMENT r ANY><!NOTATION n SYSTEM \"s\">]><r/>", false, u"",
       u"<!DOCTYPE r [<!ENTITY e \"v\"><!ELEMENT r ANY><!NOTATION n SYSTEM \"s\">]><r/>"},
      {u"<!DOCTYPE r [<!BAD x>]><r/>", true, u"Erreur de syntaxe dans la dtd\r\n", u"<!DOCTYPE r><r/>"},
      {u"<a><![CDATA[x]]]]><![CDATA[>y]]></a>", false, u"", u"<a><![CDATA[x]]]]><![CDATA[>y]]></a>"},
  };
  // Runs every case on a fresh document so that no error list or tree carries over from one case
  // to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.input));
    // A strict parse stops at its first error and throws it as EParserError. The test compares the
    // text of that exception. A lenient parse records each error instead, and the test reads them
    // back from ParseErrorsText.
    TXMLDOMDocument doc;
    // DontRaiseParseError set to true is the lenient mode: errors are recorded and the parse goes
    // on, repairing the tree where it can.
    doc.DontRaiseParseError = c.lenient;
    String errors;
    try {
      doc.LoadXML(c.input);
    } catch (const EParserError& e) {
      errors = e.Message();
      // An exception in lenient mode fails the case, because errors there must only be recorded.
      EXPECT_FALSE(c.lenient);
    }
    // In lenient mode the recorded errors replace the caught text. A strict parse with no error
    // leaves the text empty, which matches an expected u"".
    if (c.lenient) errors = doc.ParseErrorsText();
    EXPECT_EQ(U8(errors), U8(c.errors));
    // A null expected tree skips the comparison. The strict failures and the case with the bad
    // declaration use this.
    if (c.xml) {
      EXPECT_EQ(U8(doc.XML()), U8(c.xml));
    }
  }
}

// With "br" in UnClosedTags, a br start tag needs no end tag. The text after it becomes the br
// element's child, and the writer emits no end tag for it.
TEST(XMLParser, UnclosedTagsStayOpenInLenientMode) {
  TXMLDOMDocument doc;
  doc.DontRaiseParseError = true;
  doc.UnClosedTags = {u"br"};
  doc.LoadXML(u"<p>x<br>y</p>");
  EXPECT_EQ(doc.XML(), u"<p>x<br>y</p>");
  // GetChild finds the br, and its Text is "y". This shows that the content after an unclosed tag
  // is kept as that tag's child.
  auto* br = doc.DocumentElement()->GetChild(u"br");
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->Text(), u"y");

  TXMLDOMDocument other;
  other.DontRaiseParseError = true;
  other.LoadXML(u"<p><br><i/>y</p>");
  // The second document has no UnClosedTags list, so br is an ordinary element. The expected
  // output writes it with "y" inside it, an explicit end tag, and then the empty i.
  EXPECT_EQ(other.XML(), u"<p><br>y</br><i/></p>");
}

// 5000 nested start tags with no end tags go past the depth that the parser accepts. Strict mode
// throws, and lenient mode still records at least one error.
TEST(XMLParser, DeepNestingIsAParseError) {
  String deep;
  for (int i = 0; i < 5000; ++i) deep += u"<a>";
  TXMLDOMDocument doc;
  EXPECT_THROW(doc.LoadXML(deep), EParserError);
  doc.DontRaiseParseError = true;
  doc.LoadXML(deep);
  ASSERT_FALSE(doc.ParseErrors.empty());
}

TEST(XMLParser, BytesAreDecodedByTheirEncoding) {
  TXMLDOMDocument doc;
  // The declared encoding decides how the bytes are decoded: the single byte E9 read as iso-8859-1
  // is U+00E9.
  doc.LoadXML(std::string_view("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9</a>"));
  EXPECT_EQ(doc.DocumentElement()->Text(), u"\u00E9");
  // A UTF-8 byte-order mark selects UTF-8, so the two bytes C3 A9 give the same character.
  doc.LoadXML(std::string_view("\xEF\xBB\xBF<a>\xC3\xA9</a>"));
  EXPECT_EQ(doc.DocumentElement()->Text(), u"\u00E9");
}

// With Indent on, each child starts on its own CR LF line with one tab for each level of depth. A
// blank line follows the declaration. An element that holds only text, such as b, stays on one
// line.
TEST(XMLWriter, IndentedOutputIsByteExact) {
  TXMLDOMDocument doc;
  doc.Indent = true;
  doc.LoadXML(u"<?xml version=\"1.0\"?><r><a x='1'><b>t</b><c/></a><!--n--></r>");
  EXPECT_EQ(doc.XML(),
            u"<?xml version=\"1.0\"?>\r\n\r\n<r>\r\n\t<a x=\"1\">\r\n\t\t<b>t</b>\r\n\t\t<c/>\r\n\t</a>\r\n\t<!--n-->\r\n</r>");
  RawByteString utf8 = doc.AsXMLDocumentUTF8();
  // AsXMLDocumentUTF8 writes the declaration with encoding "utf-8". The 45 bytes compared are the
  // 38 of the declaration, then CR LF CR LF, then "<r>".
  EXPECT_EQ(utf8.substr(0, 45), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n\r\n<r>");

  // Without Indent no line break follows the declaration, and é is written as its two UTF-8 bytes.
  TXMLDOMDocument bare;
  bare.LoadXML(u"<r>\u00E9</r>");
  EXPECT_EQ(bare.AsXMLDocumentUTF8(), "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>\xC3\xA9</r>");
}

TEST(XMLWriter, AttributeQuotes) {
  // Double quotes are the default. A value that holds " but no ' is written in single quotes. A
  // value that holds both kinds stays in double quotes, with " written as &quot;.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"plain", u"a=\"plain\""},
      {u"say \"hi\"", u"a='say \"hi\"'"},
      {u"it's", u"a=\"it's\""},
      {u"both \" and '", u"a=\"both &quot; and '\""},
  };
  for (const auto& [value, xml] : cases) {
    TXMLDOMDocument doc;
    // CreateAttribute gives a node that no parent holds, so the unique_ptr frees it.
    std::unique_ptr<TXMLDOMAttribute> a(doc.CreateAttribute(u"a"));
    a->SetNodeValue(value);
    EXPECT_EQ(U8(a->XML()), U8(xml));
  }
  // Both kinds of quote read back as the value.
  TXMLDOMDocument doc;
  // AppendChild returns the node it appended, which gives the root element here.
  auto* root = static_cast<TXMLDOMElement*>(doc.AppendChild(doc.CreateElement(u"r")));
  auto* a = doc.CreateAttribute(u"a");
  a->SetNodeValue(u"both \" and '");
  SetNamedItem(root->Attributes(), a);
  TXMLDOMDocument back;
  back.LoadXML(doc.XML());
  // The &quot; written for the mixed value parses back to a literal quote.
  EXPECT_EQ(back.DocumentElement()->AttributeList()->Item(0)->Text(), u"both \" and '");
}

TEST(XMLHelpers, EscapeAndUnescape) {
  // XMLEscape drops the tab and keeps CR LF. It escapes the five special characters, writing ' as
  // &#39;. A decimal reference such as &#233; passes through. A hex, empty, non-digit, zero, too
  // large or unterminated reference has its & escaped.
  const std::pair<const char16_t*, const char16_t*> escapes[] = {
      {u"a\tb", u"ab"},
      {u"l1\r\nl2", u"l1\r\nl2"},
      {u"<\"'>&", u"&lt;&quot;&#39;&gt;&amp;"},
      {u"&#233;", u"&#233;"},
      {u"&#xE9;", u"&amp;#xE9;"},
      {u"&#;", u"&amp;#;"},
      {u"&#AB;", u"&amp;#AB;"},
      {u"&#0;", u"&amp;#0;"},
      {u"&#99999999;", u"&amp;#99999999;"},
      {u"&#12", u"&amp;#12"},
  };
  for (const auto& [in, out] : escapes) {
    SCOPED_TRACE(U8(in));
    EXPECT_EQ(U8(XMLEscape(in)), U8(out));
  }
  // XMLUnescape matches entity names in any case (&LT; gives <). It decodes decimal references and
  // hex references written with a lowercase x. It leaves &#X42;, unknown names and malformed
  // references as they are.
  const std::pair<const char16_t*, const char16_t*> unescapes[] = {
      {u"&LT;", u"<"},       {u"&amp;&quot;", u"&\""}, {u"&#65;&#x42;", u"AB"}, {u"&#X42;", u"&#X42;"},
      {u"&unknown;", u"&unknown;"}, {u"& ;x", u"& ;x"}, {u"&;", u"&;"},       {u"a&b", u"a&b"},
  };
  for (const auto& [in, out] : unescapes) {
    SCOPED_TRACE(U8(in));
    EXPECT_EQ(U8(XMLUnescape(in)), U8(out));
  }
}

TEST(XMLHelpers, TextExpandsReferences) {
  // Text() expands &lt; and character references, including one beyond U+FFFF. It leaves "&amp b"
  // with no semicolon as written. For &LT; and for the DTD entity &e; it gives "&;". The texts of
  // several children are joined with CR LF.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"<a>x&lt;y</a>", u"x<y"},
      {u"<a>&LT;</a>", u"&;"},
      {u"<a>&#233;&#x1F600;</a>", u"\u00E9\U0001F600"},
      {u"<a>a &amp b</a>", u"a &amp b"},
      {u"<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>", u"&;"},
      {u"<a><b>1</b><b>2</b></a>", u"1\r\n2"},
  };
  for (const auto& [in, text] : cases) {
    SCOPED_TRACE(U8(in));
    TXMLDOMDocument doc;
    doc.LoadXML(in);
    EXPECT_EQ(U8(doc.DocumentElement()->Text()), U8(text));
  }
  TXMLDOMDocument doc;
  doc.LoadXML(u"<a>&LT;</a>");
  // The text node's Data holds what the parser decoded, "<", which differs from the "&;" that
  // Text() gave above.
  EXPECT_EQ(static_cast<TXMLDOMText*>(doc.DocumentElement()->Child(0))->Data(), u"<");
}

TEST(XMLHelpers, SanitizeNames) {
  // SanitizeXMLName turns an empty name into NODE. It puts an underscore before a name that starts
  // with a digit, with '-' or with "xml" in any case. It prefixes a leading colon with Unknown_ns,
  // keeps only the first colon, strips accents and turns a space into an underscore.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"", u"NODE"},           {u"1abc", u"_1abc"},           {u"xmlData", u"_xmlData"},
      {u"XmL", u"_XmL"},        {u":x", u"Unknown_ns:x"},      {u"a:b:c", u"a:b_c"},
      {u"\u00E9t\u00E9", u"ete"}, {u"a b", u"a_b"},          {u"-x", u"_-x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(U8(in));
    EXPECT_EQ(U8(SanitizeXMLName(in)), U8(out));
  }
  // The attribute form lets names with the "xml:" and "xmlns:" prefixes through unchanged, but
  // still marks other names that start with "xml".
  EXPECT_EQ(SanitizeXMLAttributeName(u"xml:lang"), u"xml:lang");
  EXPECT_EQ(SanitizeXMLAttributeName(u"xmlns:p"), u"xmlns:p");
  EXPECT_EQ(SanitizeXMLAttributeName(u"xmlfoo"), u"_xmlfoo");
}

TEST(XMLDOM, NamesNamespacesAndLanguage) {
  TXMLDOMDocument doc;
  // The inner xmlns:p overrides the outer one for p:x. The unprefixed y takes the default
  // namespace. Lang on y's text child comes from the xml:lang of an ancestor.
  doc.LoadXML(u"<r xmlns='urn:d' xmlns:p='urn:p' xml:lang='en-GB'><p:x xmlns:p='urn:q'><y>t</y></p:x></r>");
  auto* x = TXMLDOMElement::FirstChildElement(doc.DocumentElement());
  EXPECT_EQ(x->Prefix(), u"p");
  EXPECT_EQ(x->LocalName(), u"x");
  EXPECT_EQ(x->NameSpaceURI(), u"urn:q");
  auto* y = x->GetChild(u"y");
  EXPECT_EQ(y->Prefix(), u"");
  EXPECT_EQ(y->LocalName(), u"y");
  EXPECT_EQ(y->NameSpaceURI(), u"urn:d");
  EXPECT_EQ(y->Child(0)->Lang(), u"en-GB");
  // GetChild takes a slash path of prefixed names. Any step that is not found makes the result
  // null, and the static form accepts a null start node.
  EXPECT_EQ(doc.DocumentElement()->GetChild(u"p:x/y"), y);
  EXPECT_EQ(doc.DocumentElement()->GetChild(u"p:x/z"), nullptr);
  EXPECT_EQ(TXMLDOMElement::GetChild(nullptr, u"a"), nullptr);
}

TEST(XMLDOM, GetChildPathTakesTheFirstMatch) {
  TXMLDOMDocument doc;
  // A GetChild path follows only the first match at each step. The first a has no b, so "a/b"
  // gives null although the second a has one.
  doc.LoadXML(u"<r><a/><a><b a='&amp;' ok='Yes'/></a></r>");
  EXPECT_EQ(doc.DocumentElement()->GetChild(u"a/b"), nullptr);
  auto* b = static_cast<TXMLDOMElement*>(doc.DocumentElement()->Child(1)->Child(0));
  // GetAttribute returns the stored value "&amp;" without decoding it. GetAttributeAsBoolean reads
  // "Yes" as true and a missing attribute as false.
  EXPECT_EQ(b->GetAttribute(u"a"), u"&amp;");
  EXPECT_TRUE(b->GetAttributeAsBoolean(u"ok"));
  EXPECT_FALSE(b->GetAttributeAsBoolean(u"none"));
}

TEST(XMLDOM, AppendMovesANodeAndRefusesCycles) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r><a><x/></a><b/></r>");
  auto* r = doc.DocumentElement();
  TXMLDOMNode* a = r->Child(0);
  TXMLDOMNode* b = r->Child(1);
  TXMLDOMNode* x = a->Child(0);
  // Appending a node that already has a parent moves it, and its old parent loses it.
  b->AppendChild(x);
  EXPECT_EQ(x->ParentNode(), b);
  EXPECT_EQ(a->ChildCount(), 0);
  EXPECT_EQ(doc.XML(), u"<r><a/><b><x/></b></r>");
  // Appending an ancestor of the node, or the node itself, throws EXMLDOMError and leaves the tree
  // as it was.
  EXPECT_THROW(x->AppendChild(r), EXMLDOMError);
  EXPECT_THROW(a->AppendChild(a), EXMLDOMError);
  EXPECT_EQ(doc.XML(), u"<r><a/><b><x/></b></r>");
  r->InsertBefore(b, a);
  EXPECT_EQ(doc.XML(), u"<r><b><x/></b><a/></r>");
  // RemoveChild returns the detached node, and the caller then owns it. For a node that is not a
  // child it returns null.
  EXPECT_EQ(r->RemoveChild(a), a);
  EXPECT_EQ(a->ParentNode(), nullptr);
  delete a;
  EXPECT_EQ(r->RemoveChild(r), nullptr);
}

// A second root appended by hand is still added. It is recorded in ParseErrors, and
// DocumentElement stays the first root.
TEST(XMLDOM, SecondRootIsRecordedAndStillAppended) {
  TXMLDOMDocument doc;
  auto* first = doc.CreateElement(u"a");
  doc.AppendChild(first);
  doc.AppendChild(doc.CreateElement(u"b"));
  EXPECT_EQ(doc.DocumentElement(), first);
  EXPECT_EQ(doc.ChildCount(), 2);
  ASSERT_EQ(doc.ParseErrors.size(), 1u);
  EXPECT_EQ(doc.ParseErrors[0], u"Only one root element allowed per document");
}

// A deep clone made from a document that is then destroyed keeps its own content. A cloned
// document is its own owner. Appending the clone to another document moves ownership of its
// descendants as well.
TEST(XMLDOM, DeepCloneOutlivesItsSource) {
  std::unique_ptr<TXMLDOMNode> clone;
  {
    TXMLDOMDocument doc;
    doc.LoadXML(u"<r a='1'><b>t</b><![CDATA[c]]></r>");
    clone.reset(doc.DocumentElement()->CloneNode(true));
    std::unique_ptr<TXMLDOMDocument> docClone(static_cast<TXMLDOMDocument*>(doc.CloneNode(true)));
    EXPECT_EQ(docClone->OwnerDocument(), docClone.get());
    EXPECT_EQ(docClone->XML(), doc.XML());
  }
  TXMLDOMDocument other;
  other.AppendChild(clone.release());
  EXPECT_EQ(other.XML(), u"<r a=\"1\"><b>t</b><![CDATA[c]]></r>");
  EXPECT_EQ(other.DocumentElement()->Child(0)->OwnerDocument(), &other);
}

// TXMLDOMHierarchicalWriter sanitizes names, so "1st" becomes _1st. A newline alone stays in
// escaped text. Text with a tab is written as CDATA, with "]]>" split across two sections. Empty
// text gives an empty element. InsertChild(0) puts the new child first.
TEST(XMLDOM, HierarchicalWriterBuildsElements) {
  TXMLDOMDocument doc;
  auto* root = static_cast<TXMLDOMElement*>(doc.AppendChild(doc.CreateElement(u"root")));
  TXMLDOMHierarchicalWriter w(root);
  w.AddChild(u"1st", u"a<b\nc");
  w.AddChild(u"tabbed", u"x\ty]]>z");
  auto* c = w.AddChild(u"c", StringView());
  c->SetAttribute(u"k", u"v\"");
  c->SetAttribute(u"k", u"w");
  w.InsertChild(0, u"first", u"");
  EXPECT_EQ(doc.XML(),
            u"<root><first/><_1st>a&lt;b\nc</_1st><tabbed><![CDATA[x\ty]]]]><![CDATA[>z]]></tabbed>"
            u"<c k=\"v&quot;\" k=\"w\"/></root>");
  TXMLDOMDocument back;
  back.LoadXML(doc.XML());
  // Parsing back joins the split CDATA sections into the original text, tab and "]]>" included.
  EXPECT_EQ(back.DocumentElement()->GetChild(u"tabbed")->Text(), u"x\ty]]>z");
}

}  // namespace
}  // namespace olvarn
