// The XPath dialect over small inline documents.
#include <gtest/gtest.h>

#include <thread>

#include "core/code_page.h"
#include "core/str_utils.h"
#include "model/xpath.h"

namespace olvarn {
namespace {

// Every expected string in the tables depends on this text: two a elements of two b each, a p:x
// element with a p:k attribute bound to urn:p, an empty n with v, w and s, a trailing comment, and
// xml:lang on the root for lang().
const char16_t kDoc[] =
    u"<r xmlns:p='urn:p' xml:lang='en-GB'>"
    u"<a id='1'><b>1</b><b>2</b></a>"
    u"<a><b>3</b><b id='x'>4</b></a>"
    u"<p:x p:k='v'>px</p:x>"
    u"<n v='5' w='5' s='abc'/>"
    u"<!--c--></r>";

// Renders a result as the tables write it: a node as name(text), a node array as a bracketed list,
// and other values with a type tag (d: double, i: integer, l: int64, b: boolean, s: string).
String Describe(const Variant& v) {
  // CRLF inside a node's text becomes a comma, so a(1,2) is an a whose text is 1 CRLF 2, as the
  // string(a) row shows.
  auto node = [](TXMLDOMNode* n) { return n->NodeName() + u"(" + FastReplace(u"\r\n", u",", n->Text()) + u")"; };
  // A single node is tried first and printed without brackets, which is how 'a/b[@id][1]' comes
  // out as b(4).
  if (TXMLDOMNode* n = VariantToNode(v)) return node(n);
  if (v.IsArray()) {
    String s;
    for (const auto& item : v.ArrayItems()) {
      if (!s.empty()) s += u' ';
      // Array items that are not nodes are quoted, giving ['urn:p'] for namespace::*.
      if (TXMLDOMNode* n = VariantToNode(item)) s += node(n);
      else s += u"'" + item.AsString() + u"'";
    }
    return u"[" + s + u"]";
  }
  switch (v.VType()) {
    case varEmpty: return u"empty";
    case varDouble: return u"d:" + v.AsString();
    case varInteger: return u"i:" + v.AsString();
    case varInt64: return u"l:" + v.AsString();
    case varBoolean: return v.AsBoolean() ? u"b:true" : u"b:false";
    case varUString: return u"s:" + v.AsString();
    // Any other type prints '?' and its type name, so an unexpected result type fails the
    // comparison visibly.
    default: return u"?" + VarTypeAsText(v.VType());
  }
}

struct XPathCase {
  const char16_t* expression;
  const char16_t* result;
};

TEST(XPath, ExpressionsOverASmallDocument) {
  // The rows pin down the dialect: results come in the order met, with repeats ('a | a', the
  // ancestor rows); '..' from the root is empty; round(2.5) is 2 and round(3.5) is 4; and
  // boolean() around the attributes turns the And row true.
  const XPathCase cases[] = {
      {u"a/b", u"[b(1) b(2) b(3) b(4)]"},
      {u"a | a", u"[a(1,2) a(3,4) a(1,2) a(3,4)]"},
      {u"//b", u"[b(1) b(2) b(3) b(4)]"},
      {u"a/b[2]", u"[b(2) b(4)]"},
      {u"a/b[@id][1]", u"b(4)"},
      {u"a[last()]", u"a(3,4)"},
      {u"a[position() = 1]/b", u"[b(1) b(2)]"},
      {u"child::a", u"[a(1,2) a(3,4)]"},
      {u"a/child::b", u"[b(1) b(2) b(3) b(4)]"},
      {u"descendant::b[1]", u"b(1)"},
      {u"a/following-sibling::*", u"[a(3,4) p:x(px) n() p:x(px) n()]"},
      {u"n/preceding-sibling::a", u"[a(3,4) a(1,2)]"},
      {u"a/b/ancestor::*", u"[a(1,2) r(1,2,3,4,px) a(1,2) r(1,2,3,4,px) a(3,4) r(1,2,3,4,px) a(3,4) r(1,2,3,4,px)]"},
      {u"a/..", u"[r(1,2,3,4,px) r(1,2,3,4,px)]"},
      {u"..", u"empty"},
      {u"comment()", u"!--c--"},
      {u"p:x", u"p:x(px)"},
      {u"p:x/@p:k", u"p:k(v)"},
      {u"@xml:lang", u"xml:lang(en-GB)"},
      {u"namespace::*", u"['urn:p']"},
      {u"namespace::p", u"s:urn:p"},
      {u"1 + 2", u"d:3"},
      {u"n/@s + 1", u"s:NaN"},
      {u"-n/@v", u"d:-5"},
      {u"7 mod 2", u"i:1"},
      {u"-7 mod 2", u"d:-1"},
      {u"(0 - 7) mod 2", u"i:-1"},
      {u"7 mod -1", u"Invalid operator"},
      {u"7 mod 0", u"s:NaN"},
      {u"1 div 0", u"s:NaN"},
      {u"6 div 4", u"d:1.5"},
      {u"(0 - 9223372036854775808) mod (0 - 1)", u"s:NaN"},
      {u"5 mod (0 - 1)", u"i:0"},
      {u"1e300 mod 7", u"s:NaN"},
      {u"n/@v = n/@w", u"b:true"},
      {u"n/@v < 6", u"b:true"},
      {u"n/@s < 6", u"b:false"},
      {u"a/b = 3", u"b:true"},
      {u"a/b != 3", u"b:true"},
      {u"n/@v And n/@w", u"b:false"},
      {u"boolean(n/@v) And boolean(n/@w)", u"b:true"},
      {u"1 = 1 Or 1 = 2 And 1 = 2", u"b:false"},
      {u"$v", u"s:"},
      {u"count(a)", u"i:2"},
      {u"count(zz)", u"i:0"},
      {u"name(a)", u"s:a"},
      {u"name(zz)", u"s:"},
      {u"name()", u"s:r"},
      {u"local-name(p:x)", u"s:x"},
      {u"namespace-uri(p:x)", u"s:urn:p"},
      {u"root(a)", u"(1,2,3,4,px)"},
      {u"string(a)", u"s:1\r\n2"},
      {u"substring('12345', 2, 3)", u"s:234"},
      {u"substring('12345', 0)", u"s:12345"},
      {u"substring('12345', 9)", u"s:"},
      {u"substring('12345', 1.5)", u"s:#VAL!"},
      {u"substring-after('a/b/c', '/')", u"s:c"},
      {u"substring-before('a/b/c', '/')", u"s:a"},
      {u"normalize-space('  a   b  ')", u"s:a b"},
      {u"translate('ab', 'ab', 'ba')", u"s:aa"},
      {u"translate('abc', 'b', '')", u"s:ac"},
      {u"concat('a', 1, n/@s)", u"s:a1abc"},
      {u"contains('abc', '')", u"b:false"},
      {u"contains('abc', 'bc')", u"b:true"},
      {u"starts-with('abc', 'ab')", u"b:true"},
      {u"ends-with('abc', 'C')", u"b:false"},
      {u"string-length('abc')", u"i:3"},
      {u"string-to-codepoints('AB')", u"s:65,66"},
      {u"codepoints-to-string(65, 66)", u"s:AB"},
      {u"codepoint-equal(97, 65)", u"i:0"},
      {u"floor(2)", u"i:2"},
      {u"floor(-2.5)", u"i:-3"},
      {u"ceiling(2.1)", u"i:3"},
      {u"round(2.5)", u"l:2"},
      {u"round(3.5)", u"l:4"},
      {u"round(1e300)", u"s:NaN"},
      {u"floor(1e300)", u"s:NaN"},
      {u"abs(-2)", u"d:2"},
      {u"number('x')", u"s:NaN"},
      {u"number(n/@v)", u"d:5"},
      {u"sum(a/b)", u"d:10"},
      {u"not(false())", u"b:true"},
      {u"boolean('')", u"b:false"},
      {u"lang('en')", u"b:true"},
      {u"lang('EN-gb')", u"b:true"},
      {u"lang('fr')", u"b:false"},
  };
  TXMLDOMDocument doc;
  doc.LoadXML(kDoc);
  // Each row is evaluated with the root element r as context; the results 'Invalid operator' and
  // '!--c--' select a different check from Describe.
  for (const auto& c : cases) {
    // Labels any failure with the expression it came from.
    SCOPED_TRACE(U8(c.expression));
    String expected = c.result;
    if (expected == u"Invalid operator") {
      // '7 mod -1' is refused with ESyntaxError rather than giving a value.
      EXPECT_THROW(EvaluateXPath(doc.DocumentElement(), c.expression), ESyntaxError);
      continue;
    }
    Variant v = EvaluateXPath(doc.DocumentElement(), c.expression);
    if (expected == u"Invalid operator") {
      EXPECT_THROW(EvaluateXPath(doc.DocumentElement(), c.expression), ESyntaxError);
      continue;
    }
    // The comment row needs only a single node of comment type.
    if (expected == u"!--c--") {
      ASSERT_NE(VariantToNode(v), nullptr);
      EXPECT_EQ(VariantToNode(v)->NodeType(), COMMENT_NODE);
      continue;
    }
    // Compared as UTF-8 so gtest prints both sides readably.
    EXPECT_EQ(U8(Describe(v)), U8(expected));
  }
}

// xml:lang='en' on r answers for its child x: asking with the same tag is true and asking with a
// longer one ('en-GB') is false, while the main table shows case is ignored ('EN-gb').
TEST(XPath, LangNeedsTheWholeTagWhenAskedWithOne) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<r xml:lang='en'><x/></r>");
  EXPECT_EQ(Describe(EvaluateXPath(doc.DocumentElement()->Child(0), u"lang('en-GB')")), u"b:false");
  EXPECT_EQ(Describe(EvaluateXPath(doc.DocumentElement()->Child(0), u"lang('en')")), u"b:true");
}

// With the inner a as context, '//x' and '/x' find only the x inside it, not the outer x: both
// start at the context, and 'a//x' is empty because a has no a child.
TEST(XPath, DescendantsStartAtTheContext) {
  TXMLDOMDocument doc;
  doc.LoadXML(u"<x><a><x>in</x></a></x>");
  auto* a = doc.DocumentElement()->Child(0);
  EXPECT_EQ(Describe(EvaluateXPath(a, u"//x")), u"x(in)");
  EXPECT_EQ(Describe(EvaluateXPath(a, u"/x")), u"x(in)");
  EXPECT_EQ(Describe(EvaluateXPath(a, u"a//x")), u"empty");
}

struct XPathErrorCase {
  const char16_t* expression;
  const char* message;
};

// Messages are compared exactly, so rewording an exception breaks the matching row; the last rows
// show which step rejects a string where nodes are needed.
TEST(XPath, ErrorsReachTheCaller) {
  const XPathErrorCase cases[] = {
      {u"count('x')", "Variant (UnicodeString) is not a dom node list"},
      {u"sum(1)", "Variant (Double) is not a dom node list"},
      {u".x", "Nom invalide: .x"},
      {u"bogus::a", "Unknown axis :bogus"},
      {u"concat('a')", "Not enough parameters"},
      {u"'a' | a", "ConcatNodesArray bad variant type v1"},
      {u"a | 'a'", "ConcatNodesArray bad variant type v2"},
      {u"'a'/b", "Variant (UnicodeString) is not a dom node list"},
      {u"'a'/child::b", "parent expression is not a dom node list"},
      {u"//.", "Unsupported Child type :TFEXPSelf"},
  };
  TXMLDOMDocument doc;
  doc.LoadXML(kDoc);
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.expression));
    try {
      Variant v = EvaluateXPath(doc.DocumentElement(), c.expression);
      // Reaching this line means no exception was raised, which fails the row and shows what came
      // back.
      ADD_FAILURE() << "no error, got " << U8(Describe(v));
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message()), c.message);
    }
  }
}

// ToFormulaText must give each form back unchanged, with brackets kept only where priority needs
// them.
TEST(XPath, TextForms) {
  const XPathCase cases[] = {
      {u"a/b[1]", u"a/b[1]"},       {u"@id", u"@id"},           {u"count(a)", u"count(a)"},
      {u"last()", u"last()"},       {u"text()", u"text()"},     {u"a/*", u"a/*"},
      {u"$v", u"$v"},               {u"./..", u"./.."},         {u"a[@x][2]", u"a[@x][2]"},
      {u"1 + 2 * 3", u"1 + 2 * 3"}, {u"(1 + 2) * 3", u"(1 + 2) * 3"},
  };
  TXPathFormulaParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.expression));
    EXPECT_EQ(U8(parser.Parse(c.expression)->ToFormulaText()), U8(c.result));
  }
}

// XPathValue gives the text of the first node found, and an empty string when nothing matches or
// the node is null; XPathValues appends to the vector, keeping what it held.
TEST(XPath, VariablesAndTheDocumentEntryPoints) {
  TXMLDOMDocument doc;
  doc.LoadXML(kDoc);
  EXPECT_EQ(doc.XPathValue(u"/"), doc.DocumentElement()->Text());
  EXPECT_EQ(doc.DocumentElement()->XPathValue(u"a/b"), u"1");
  EXPECT_EQ(doc.DocumentElement()->XPathValue(u"zz"), u"");
  EXPECT_EQ(doc.DocumentElement()->XPathValue(u"count(a)"), u"2");
  EXPECT_EQ(TXMLDOMNode::XPathValue(nullptr, u"a"), u"");
  std::vector<String> values{u"kept"};
  doc.DocumentElement()->XPathValues(u"a/b", values);
  EXPECT_EQ(values, (std::vector<String>{u"kept", u"1", u"2", u"3", u"4"}));
  doc.DocumentElement()->XPathValues(u"namespace::*", values);
  EXPECT_EQ(values.back(), u"urn:p");

  // Evaluating a parsed tree directly, not through EvaluateXPath, needs a context pushed by hand
  // and popped after.
  TXPathFormulaParser parser;
  parser.Variables.Add(u"v=hello");
  auto tree = parser.Parse(u"$v");
  auto* root = static_cast<TXPathFormulaExpr*>(tree.get());
  root->PushContext(doc.DocumentElement(), 1, 1);
  EXPECT_EQ(tree->Eval().AsString(), u"hello");
  root->PopContext();
  EXPECT_EQ(root->ContextDepth(), 0);
}

// Two threads evaluating at once go through the one XPath lock in turn.
TEST(XPathThreads, TwoThreadsEvaluateAtOnce) {
  // Each thread builds its own document and checks two expressions 200 times; ok is written by one
  // thread only and is read after join.
  auto work = [](bool& ok) {
    TXMLDOMDocument doc;
    doc.LoadXML(kDoc);
    ok = true;
    for (int i = 0; i < 200; ++i) {
      if (doc.DocumentElement()->XPathValue(u"count(a/b)") != u"4") ok = false;
      if (doc.DocumentElement()->XPathValue(u"a[2]/b[1]") != u"3") ok = false;
    }
  };
  bool ok1 = false, ok2 = false;
  // std::thread copies its arguments, so std::ref is needed to bind the bool& parameter to each
  // flag.
  std::thread t1(work, std::ref(ok1));
  std::thread t2(work, std::ref(ok2));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
}  // namespace olvarn
