/*
 * Pins the exact text the hierarchical writers produce, so any change to escaping, name formatting
 * or node order shows up as a string mismatch. Each test builds a tree through the writer
 * interface and compares AsXML or AsXMLDocumentUTF8 output character for character. The name and
 * escape functions are called directly with tables of inputs and expected results. The same tree
 * is written both with no options and with XMLify, to show where the two outputs differ.
 */
#include "core/xml_hierarchical_writer.h"

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/x_string_list.h"

namespace olvarn {

namespace {
constexpr TXMLGenerationOptions kPlain = 0;
const TXMLGenerationOptions kXMLify = XMLOptions({xmlgoXMLify});
const TXMLGenerationOptions kBeautify = XMLOptions({xmlgoBeautify});
}  // namespace

TEST(HierarchicalWriterTest, TypedFormsEndInText) {
  auto root = TXMLHierarchicalWriter::CreateNamed(u"r");
  root->AddChild(u"n", int64_t(-5));
  root->AddChild(u"id", MakeID64(9000000000LL));
  root->AddChildFloat(u"f", 2.5);
  TXStringList empty;
  root->AddChildStrings(u"none", empty, u"item");
  TXStringList two;
  two.Add(u"a");
  two.Add(u"b");
  root->AddChildStrings(u"list", two, u"item");
  root->SetAttributeIfTrue(u"t", false);
  root->SetAttributeIfFalse(u"f", true);
  root->SetAttributeIfTrue(u"yes", true);
  root->SetColorAttribute(u"c", 0x00123456);
  root->SetColorAttribute(255);  // pure red: low byte first
  root->SetColorAttribute(u"sys", static_cast<TColor>(0x80000005));  // the window colour
  root->SetAttribute(u"i", 7);
  // False flags leave no attribute: t is skipped because its value is false, and f because
  // SetAttributeIfFalse got true, while yes appears as "True". The colour call without a name uses
  // the attribute name Color. The empty list still gives an empty none element.
  EXPECT_EQ(root->AsXML(kPlain, 0),
            u"<r yes=\"True\" c=\"#123456\" Color=\"#0000FF\" sys=\"#FFFFFF\" i=\"7\"><n>-5</n>"
            u"<id>9000000000</id><f>2.5</f><none/><list><item>a</item><item>b</item></list></r>");
}

TEST(XMLWriterTest, OutputStrings) {
  auto root = TXMLHierarchicalWriter::CreateNamed(u"doc");
  auto* a = root->AddChild(u"empty");
  a->SetAttribute(u"q", u"say \"hi\" & <go>");
  root->AddChild(u"lt", u"a<b");
  root->AddChild(u"ref", u"x &amp; y &#65;");
  root->AddChild(u"bare", u"fish & chips");
  // AddChild returns the base interface, so the cast is needed to reach SetVisible. Hiding the
  // node after its child was added still drops both from the output.
  auto* hidden = static_cast<TStringsHierarchicalWriter*>(root->AddChild(u"hidden"));
  hidden->AddChild(u"deep", u"never");
  hidden->SetVisible(false);
  auto* cd = static_cast<TXMLHierarchicalWriter*>(root->AddChild(u"code"));
  cd->SetCDATA(u"if a]]>b\x01");

  // With no options, text holding "<" goes out as CDATA, ">" in an attribute value stays raw, and
  // existing references pass through. The CDATA text "a]]>b" is split across two sections so that
  // "]]>" never closes the first one early, and the control character is dropped.
  EXPECT_EQ(root->AsXML(kPlain, 0),
            u"<doc><empty q=\"say &quot;hi&quot; &amp; &lt;go>\"/>"
            u"<lt><![CDATA[a<b]]></lt>"
            u"<ref>x &amp; y &#65;</ref>"
            u"<bare>fish &amp; chips</bare>"
            u"<code><![CDATA[if a]]]]><![CDATA[>b]]></code></doc>");
  // XMLify escapes text instead of wrapping it in CDATA: "<" and ">" become entities, and the "&"
  // of "&amp;" is escaped again while the character reference "&#65;" is kept.
  EXPECT_EQ(root->AsXML(kXMLify, 0),
            u"<doc><empty q=\"say &quot;hi&quot; &amp; &lt;go&gt;\"/>"
            u"<lt>a&lt;b</lt>"
            u"<ref>x &amp;amp; y &#65;</ref>"
            u"<bare>fish &amp; chips</bare>"
            u"<code><![CDATA[if a]]]]><![CDATA[>b]]></code></doc>");

  auto tree = TXMLHierarchicalWriter::CreateNamed(u"t");
  tree->AddChild(u"a")->AddChild(u"b", u"1");
  EXPECT_EQ(tree->AsXML(kBeautify, 0), u"<t>\r\n\t<a>\r\n\t\t<b>1</b>\r\n\t</a>\r\n</t>");

  TXMLHierarchicalWriter nameless;
  nameless.AddChild(u"x");
  EXPECT_EQ(nameless.AsXMLDocumentUTF8(u"<!-- h -->", kPlain),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- h --><root><x/></root>");
}

TEST(XMLWriterTest, AttributesKeepTheirPlaceAndEmptyValuesRemoveThem) {
  auto n = TXMLHierarchicalWriter::CreateNamed(u"n");
  n->SetAttribute(u"a", u"1");
  n->SetAttribute(u"b", u"2");
  n->SetAttribute(u"a", u"3");
  n->SetAttribute(u"b", u"");
  n->SetAttribute(u"1st", u"x");
  // Setting a again keeps its first place, the empty value removes b, and 1st gains a leading
  // underscore because an XML name cannot start with a digit.
  EXPECT_EQ(n->AsXML(kPlain, 0), u"<n a=\"3\" _1st=\"x\"/>");
}

TEST(XMLWriterTest, NamesAndEscapes) {
  struct {
    const char16_t* in;
    const char16_t* out;
  } names[] = {
      {u"", u"NODE"},           {u"1a", u"_1a"},          {u"XmlThing", u"_XmlThing"},
      {u":a:b:c", u"Unknown_ns:a_b_c"}, {u"a b", u"a_b"}, {u"\u00e9t\u00e9", u"ete"},
      {u"ns:x:y", u"ns:x_y"},   {u"-x", u"_-x"},
  };
  for (const auto& c : names) EXPECT_EQ(XMLElementName(c.in), c.out) << U8(c.in);
  EXPECT_EQ(XMLAttributeName(u"xml:lang"), u"xml:lang");
  EXPECT_EQ(XMLAttributeName(u"xmlns:my ns"), u"xmlns:my_ns");
  EXPECT_EQ(XMLAttributeName(u"xmlfoo"), u"_xmlfoo");

  struct {
    const char16_t* in;
    bool br;
    const char16_t* out;
  } escapes[] = {
      {u"a\tb", false, u"ab"},
      {u"&#65;", false, u"&#65;"},
      {u"&#x41;", false, u"&#x41;"},
      {u"&#0;", false, u"&amp;#0;"},
      {u"&#A;", false, u"&amp;#A;"},
      {u"&", false, u"&amp;"},
      {u"it's \"x\"", false, u"it&#39;s &quot;x&quot;"},
      {u"a\r\nb", true, u"a<br/>\nb"},
      {u"a\nb", true, u"a<br/>b"},
      {u"\nb", true, u"\nb"},
  };
  // Tracing "a\r\nb" with lineBreaksAsBr: the CR after a becomes <br/>, and the LF that follows a
  // CR rather than copied text is kept, giving "a<br/>\nb".
  for (const auto& c : escapes) EXPECT_EQ(XMLEscapeText(c.in, c.br), c.out) << U8(c.in);

  EXPECT_EQ(XMLUnescapeText(u"&lt;a&GT; &#65;&#x42; &amp;amp; &bogus; &; &#0; &#x1F600;"),
            u"<a> AB &amp; &bogus; &; &#0; \U0001F600");
}

}  // namespace olvarn
