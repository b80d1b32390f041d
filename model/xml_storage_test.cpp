// What the storage of a document must keep: the text read as bytes (UTF-8,
// Latin-1) and as UTF-16 gives one tree; names and texts of one node stay its
// own when others change; nodes moved to another document, or held after
// their document is freed, stay whole.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/code_page.h"
#include "model/xml_dom.h"

namespace olvarn {
namespace {

// The bytes in a buffer of exactly their size, so that reading past them is caught.
struct ExactBytes {
  explicit ExactBytes(std::string_view s) : Data(new char[s.size()]), Size(s.size()) { std::copy(s.begin(), s.end(), Data.get()); }
  std::string_view View() const { return {Data.get(), Size}; }
  std::unique_ptr<char[]> Data;
  size_t Size;
};

struct Parsed {
  String Xml, Text, Errors;
};

Parsed LoadBytes(std::string_view bytes, bool lenient) {
  ExactBytes exact(bytes);
  TXMLDOMDocument doc;
  doc.DontRaiseParseError = lenient;
  doc.LoadXML(exact.View());
  return {doc.XML(), doc.Text(), doc.ParseErrorsText()};
}

Parsed LoadText(StringView text, bool lenient) {
  TXMLDOMDocument doc;
  doc.DontRaiseParseError = lenient;
  doc.LoadXML(text);
  return {doc.XML(), doc.Text(), doc.ParseErrorsText()};
}

TEST(XMLStorage, BytesParseAsTheirDecodedText) {
  // Each document read as UTF-8 bytes gives the tree its UTF-16 text gives.
  const char* documents[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><r a=\"\xC3\xA9t\xC3\xA9\">caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</r>",
      "\xEF\xBB\xBF<r><\xC3\xA9l\xC3\xA9ment x='\xE2\x82\xAC'>y</\xC3\xA9l\xC3\xA9ment></r>",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><r><![CDATA[<\xC3\xA9>&amp;]]><!--\xC3\xA0 voir--><?pi \xC3\xA7" "a?></r>",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>&lt;\xC3\xA9&gt; &#233; &#x20AC;</r>",
      // Texts and values longer than one run of sixteen bytes, with characters
      // of every length at every place.
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><r v=\"0123456789abcdef\xC3\xA9" "0123456789abcdef\">"
      "0123456789abcde\xC3\xA9\xE2\x82\xAC" "0123456789abc\xF0\x9F\x98\x80xyz0123456789abcdef0123</r>",
      // An element left open at the very end of the bytes (lenient below).
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><\xC3\xA9><\xC3\xA8></\xC3\xA9>",
      // Attribute names cut by the end of the text: the parser steps back one
      // character (one UTF-16 unit, half of a character beyond U+FFFF).
      "\xEF\xBB\xBF<r \xC3\xA9",
      "\xEF\xBB\xBF<r ab\xE2\x82\xAC",
      "\xEF\xBB\xBF<r \xF0\x9F\x98\x80",
      "\xEF\xBB\xBF<r a=\"1\" b\xF0\x9F\x98\x80",
  };
  for (const char* bytes : documents) {
    SCOPED_TRACE(bytes);
    const std::string_view view(bytes);
    const std::string_view body = view.starts_with("\xEF\xBB\xBF") ? view.substr(3) : view;
    const Parsed fromBytes = LoadBytes(view, true), fromText = LoadText(U16(body), true);
    EXPECT_EQ(U8(fromBytes.Xml), U8(fromText.Xml));
    EXPECT_EQ(U8(fromBytes.Text), U8(fromText.Text));
    EXPECT_EQ(U8(fromBytes.Errors), U8(fromText.Errors));
  }
  const Parsed sample = LoadBytes(documents[0], false);
  EXPECT_EQ(sample.Text, u"caf\u00E9 \u20AC \U0001F600");
  EXPECT_EQ(LoadBytes(documents[3], false).Text, u"<\u00E9> \u00E9 \u20AC");
  EXPECT_EQ(LoadBytes(documents[6], true).Errors, u"Element \"\u00E8\" not closed\r\n");
}

TEST(XMLStorage, OtherBytesAreDecodedAsBefore) {
  // Without declaration nor byte-order mark the bytes are Latin-1; UTF-8 that
  // is not well formed reads with U+FFFD in place of its faults.
  const std::pair<std::string_view, const char16_t*> cases[] = {
      {"<r a='\xE9'>caf\xE9 \xA4</r>", u"<r a=\"\u00E9\">caf\u00E9 \u00A4</r>"},
      {"<r>\xC3\xA9</r>", u"<r>\u00C3\u00A9</r>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><r>a\xFF" "b\xC3</r>", u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r>a\uFFFDb\uFFFD</r>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><r>\xED\xA0\x80</r>", u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r>\uFFFD\uFFFD\uFFFD</r>"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>", u"<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n<r>\u20AC</r>"},
  };
  for (const auto& [bytes, xml] : cases) {
    SCOPED_TRACE(std::string(bytes));
    EXPECT_EQ(U8(LoadBytes(bytes, false).Xml), U8(xml));
  }
}

TEST(XMLStorage, SharedNamesAndTextsStayEachNodesOwn) {
  TXMLDOMDocument doc;
  doc.LoadXML(std::string_view("<r><a id='1' k='x'>t</a><a id='2' k='x'>t</a></r>"));
  auto* first = static_cast<TXMLDOMElement*>(doc.DocumentElement()->Child(0));
  auto* second = static_cast<TXMLDOMElement*>(doc.DocumentElement()->Child(1));
  ASSERT_EQ(first->AttributeList()->Item(0)->NodeName(), second->AttributeList()->Item(0)->NodeName());
  first->AttributeList()->Item(0)->SetNodeName(u"key");
  first->SetNodeName(u"b");
  first->AttributeList()->Item(1)->SetNodeValue(u"a longer value than before");
  first->Child(0)->SetNodeValue(u"");
  EXPECT_EQ(doc.XML(), u"<r><b key=\"1\" k=\"a longer value than before\"></b><a id=\"2\" k=\"x\">t</a></r>");
  // A clone in the same document shares nothing that its source changes.
  std::unique_ptr<TXMLDOMNode> clone(second->CloneNode(true));
  second->Child(0)->SetNodeValue(u"changed");
  second->AttributeList()->Item(1)->SetNodeValue(u"y");
  EXPECT_EQ(clone->XML(), u"<a id=\"2\" k=\"x\">t</a>");
}

TEST(XMLStorage, DocumentChangedAfterTheLoad) {
  TXMLDOMDocument doc;
  doc.LoadXML(std::string_view("<r><a/><b>x</b><c/></r>"));
  TXMLDOMElement* r = doc.DocumentElement();
  // Lists read from the text grow when nodes are added, at any place.
  r->InsertBefore(doc.CreateElement(u"first"), r->Child(0));
  for (int i = 0; i < 40; ++i) r->AppendChild(doc.CreateTextNode(u"."));
  r->InsertAfter(doc.CreateCDATASection(u"]]>"), r->Child(1));
  EXPECT_EQ(r->ChildCount(), 45);
  for (int i = 0; i < r->ChildCount(); ++i) {
    EXPECT_EQ(r->Child(i)->ParentNode(), r);
    EXPECT_EQ(r->Child(i)->NextSibling(), r->Child(i + 1));
    EXPECT_EQ(r->Child(i)->PreviousSibling(), r->Child(i - 1));
  }
  while (r->ChildCount() > 5) delete r->RemoveChild(r->LastChild());
  auto* b = static_cast<TXMLDOMElement*>(r->Child(3));
  SetNamedItem(b->Attributes(), doc.CreateAttribute(u"n"));
  auto* replacing = doc.CreateAttribute(u"n");
  replacing->SetNodeValue(u"v");
  SetNamedItem(b->Attributes(), replacing);
  EXPECT_EQ(replacing->ParentNode(), b);
  EXPECT_EQ(doc.XML(), u"<r><first/><a/><![CDATA[]]]]><![CDATA[>]]><b n=\"v\">x</b><c/></r>");
  TXMLDOMDocument back;
  back.LoadXML(doc.XML());
  EXPECT_EQ(back.XML(), doc.XML());
}

TEST(XMLStorage, NodesMoveBetweenDocuments) {
  auto target = std::make_unique<TXMLDOMDocument>();
  target->LoadXML(u"<t/>");
  {
    TXMLDOMDocument source;
    source.LoadXML(std::string_view("\xEF\xBB\xBF<s><m k='v'>caf\xC3\xA9<n/></m></s>"));
    TXMLDOMNode* m = source.DocumentElement()->Child(0);
    target->DocumentElement()->AppendChild(m);
    EXPECT_EQ(source.XML(), u"<s/>");
    EXPECT_EQ(m->OwnerDocument(), target.get());
    EXPECT_EQ(m->Child(1)->OwnerDocument(), target.get());
    // And a node of the target into the source, which goes first.
    source.DocumentElement()->AppendChild(target->CreateElement(u"back"));
    EXPECT_EQ(source.XML(), u"<s><back/></s>");
  }
  EXPECT_EQ(target->XML(), u"<t><m k=\"v\">caf\u00E9<n/></m></t>");
  EXPECT_EQ(target->DocumentElement()->Text(), u"caf\u00E9");
  TXMLDOMDocument other;
  other.LoadXML(u"<o/>");
  other.DocumentElement()->AppendChild(target->DocumentElement()->Child(0));
  target.reset();
  EXPECT_EQ(other.XML(), u"<o><m k=\"v\">caf\u00E9<n/></m></o>");
}

TEST(XMLStorage, NodeHeldAfterItsDocumentIsFreed) {
  std::unique_ptr<TXMLDOMNode> removed, made;
  {
    TXMLDOMDocument doc;
    doc.Indent = true;
    doc.LoadXML(std::string_view("<r><a k='&amp;'>x &lt; y<b/></a></r>"));
    removed.reset(doc.DocumentElement()->RemoveChild(doc.DocumentElement()->Child(0)));
    made.reset(doc.CreateElement(u"made"));
    EXPECT_EQ(removed->OwnerDocument(), &doc);
  }
  // The node has no owner any more, and keeps all it had.
  EXPECT_EQ(removed->OwnerDocument(), nullptr);
  EXPECT_EQ(removed->NodeName(), u"a");
  EXPECT_EQ(removed->XML(), u"<a k=\"&amp;\">x &lt; y<b/></a>");
  EXPECT_EQ(removed->Text(), u"x < y");
  EXPECT_EQ(static_cast<TXMLDOMElement*>(removed.get())->GetAttribute(u"k"), u"&amp;");
  EXPECT_THROW(removed->ParseError(u"late"), EParserError);
  made->AppendChild(removed->Child(1));
  EXPECT_EQ(made->XML(), u"<made><b/></made>");
  TXMLDOMDocument other;
  other.AppendChild(removed.release());
  EXPECT_EQ(other.XML(), u"<a k=\"&amp;\">x &lt; y</a>");
}

TEST(XMLStorage, ReloadKeepsNodesHeldFromTheLastLoad) {
  TXMLDOMDocument doc;
  doc.LoadXML(std::string_view("<r><kept>one</kept></r>"));
  std::unique_ptr<TXMLDOMNode> kept(doc.DocumentElement()->RemoveChild(doc.DocumentElement()->Child(0)));
  doc.LoadXML(std::string_view("<r2><other>two</other></r2>"));
  doc.LoadXML(u"<r3/>");
  EXPECT_EQ(kept->XML(), u"<kept>one</kept>");
  EXPECT_EQ(doc.XML(), u"<r3/>");
  std::unique_ptr<TXMLDOMDocument> clone(static_cast<TXMLDOMDocument*>(doc.CloneNode(true)));
  doc.LoadXML(u"<r4/>");
  EXPECT_EQ(clone->XML(), u"<r3/>");
}

TEST(XMLStorage, NodesMadeOnTheirOwn) {
  // Nodes made without a document (the class factory's way) keep their own texts.
  std::unique_ptr<TXMLDOMElement> e(new TXMLDOMElement());
  e->SetNodeName(u"e");
  TXMLCursor c{u"<e a='1'>t<f/></e>", 18, 0};
  e->ParseXML(c, 0);
  EXPECT_EQ(e->XML(), u"<e a=\"1\">t<f/></e>");
  std::unique_ptr<TObject> made(FindClass(u"TXMLDOMText")->NewInstance());
  auto* text = static_cast<TXMLDOMText*>(made.get());
  text->SetNodeValue(u"v");
  e->AppendChild(static_cast<TXMLDOMNode*>(made.release()));
  EXPECT_EQ(e->Text(), u"t\r\nv");
  TXMLDOMDocument doc;
  doc.AppendChild(e.release());
  EXPECT_EQ(doc.XML(), u"<e a=\"1\">t<f/>v</e>");
  TXMLCursor bad{u"<x y/>", 6, 0};
  TXMLDOMElement alone;
  EXPECT_THROW(alone.ParseXML(bad, 0), EParserError);
}

TEST(XMLStorageThreads, TwoDocumentsSharingAnArena) {
  // A node moved from one document to another still keeps its texts where it
  // was read; the two documents, each on its own thread, allocate there side by side.
  TXMLDOMDocument first, second;
  first.LoadXML(std::string_view("<a><moved>m</moved><stays/></a>"));
  second.LoadXML(std::string_view("<b/>"));
  TXMLDOMNode* moved = second.DocumentElement()->AppendChild(first.DocumentElement()->Child(0));
  constexpr int kRounds = 2000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      moved->AppendChild(second.CreateTextNode(u"t"));
      moved->SetNodeName(i % 2 ? u"odd" : u"even");
    }
  });
  TXMLDOMNode* stays = first.DocumentElement()->Child(0);
  for (int i = 0; i < kRounds; ++i) {
    stays->AppendChild(first.CreateElement(u"x"));
    stays->SetNodeName(i % 2 ? u"one" : u"two");
  }
  other.join();
  EXPECT_EQ(moved->ChildCount(), kRounds + 1);
  EXPECT_EQ(moved->NodeName(), u"odd");
  EXPECT_EQ(stays->ChildCount(), kRounds);
  EXPECT_EQ(stays->NodeName(), u"one");
  EXPECT_EQ(moved->Child(kRounds)->XML(), u"t");
}

}  // namespace
}  // namespace olvarn
