/*
 * Evaluates XPath expressions over the XML document model through a general formula parser.
 * TXPathFormulaParser registers each operator, function and node test as an expression class, and
 * every class's Evaluate fills a Variant. A node set travels as a Variant holding a TXMLNodeRef
 * for one node or an array of them, and as an empty Variant for none. Path steps, axes and
 * predicates push a context of node, position and size on the tree's TXPathFormulaExpr root for
 * each node they visit and pop it afterwards, so position() and last() read the innermost one.
 * EvaluateXPath and its text wrappers run every expression through one shared parser under a
 * mutex.
 */
#include "model/xpath.h"

#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/str_utils.h"

namespace olvarn {

// Each class is registered with its base class, and the Register calls in the parser constructor
// take these class records.
OLVARN_IMPLEMENT_CLASS(TXPathFormulaExpr, TFormulaExpr)
OLVARN_IMPLEMENT_CLASS(TXPathFormulaParser, TFormulaParser)
OLVARN_IMPLEMENT_CLASS(TFEXPathFunction, TFEFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPTagName, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNode, TFEXPTagName)
OLVARN_IMPLEMENT_CLASS(TFEXPText, TFEXPNode)
OLVARN_IMPLEMENT_CLASS(TFEXPComment, TFEXPNode)
OLVARN_IMPLEMENT_CLASS(TFEXPProcessingInstr, TFEXPNode)
OLVARN_IMPLEMENT_CLASS(TFEXPAll, TFEImmediateOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPSelf, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPParent, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeSetUnaryOperator, TFEUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPAttribute, TFEXPNodeSetUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPDescendantOrSelf, TFEXPNodeSetUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPRoot, TFEXPNodeSetUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPGlobalVar, TFEXPNodeSetUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPNegation, TFEUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPPathDelimiter, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPAxis, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPathAbbrevDescendantOrSelfBinary, TFEXPAxis)
OLVARN_IMPLEMENT_CLASS(TFEXPNameSpaceSeparator, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPOpNodeSetConcat, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPMathOperator, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPMathOpAddition, TFEXPMathOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPMathOpSubtraction, TFEXPMathOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPMathOpMultiplication, TFEXPMathOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPMathOpDivision, TFEXPMathOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPMathOpModulo, TFEXPMathOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOperator, TFEComparisonOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOpEqual, TFEXPCompOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOpNotEqual, TFEXPCompOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOpInferiorOrEqual, TFEXPCompOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOpInferior, TFEXPCompOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOpSuperiorOrEqual, TFEXPCompOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPCompOpSuperior, TFEXPCompOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPFilter, TFEBracketOperator)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncLast, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncPosition, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncCount, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncName, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncLocalName, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncNameSpaceURI, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNodeFuncRoot, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncString, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncCodepointsToString, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncStringToCodepoints, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncCodepointEqual, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncConcat, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncSubString, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncSubStringBefore, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncSubStringAfter, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncContains, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncStartsWith, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncEndsWith, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncStringLength, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncNormalizeSpace, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPStringFuncTranslate, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPBoolFuncBoolean, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPBoolFuncNot, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPBoolFuncTrue, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPBoolFuncFalse, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPBoolFuncLang, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNumberFuncNumber, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNumberFuncSum, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNumberFuncFloor, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNumberFuncCeiling, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNumberFuncRound, TFEXPathFunction)
OLVARN_IMPLEMENT_CLASS(TFEXPNumberFuncAbs, TFEXPathFunction)

namespace {
// Marked noreturn so that helpers such as NodeTestMatches and AxisIndex may end with this call and
// no return value.
[[noreturn]] void XPathError(const String& message) { throw EXPathException(message); }
// Non-numeric arithmetic results are this text rather than a double NaN, so callers that test the
// result get the string "NaN".
const char16_t kNaN[] = u"NaN";
// Compares the exact class, so a subclass of TXMLDOMElement is not counted here.
// IsElementOrAttribute below uses dynamic_cast and does accept subclasses.
bool IsElementNode(const TXMLDOMNode* n) { return n && n->ClassType() == &TXMLDOMElement::StaticClass(); }
bool IsElementOrAttribute(const TXMLDOMNode* n) {
  return dynamic_cast<const TXMLDOMElement*>(n) || dynamic_cast<const TXMLDOMAttribute*>(n);
}
// An empty Variant and a zero-length array both count as an empty node set.
bool IsEmptyValue(const Variant& v) { return v.IsEmpty() || (v.IsArray() && v.ArrayLength() == 0); }

// Appends the node's descendants in document order, each child followed by its subtree, without
// the node itself. For <r><a><x/></a><b/></r> from r the result is a, x, b.
void AddDescendants(TXMLDOMNode* node, TXMLNodeVector& out) {
  for (int i = 0; i < node->ChildCount(); ++i) {
    TXMLDOMNode* c = node->Child(i);
    out.push_back(c);
    AddDescendants(c, out);
  }
}
// Appends the exact reverse of AddDescendants. For the same tree from r it gives b, x, a, as the
// preceding axis needs.
void AddDescendantsReversed(TXMLDOMNode* node, TXMLNodeVector& out) {
  for (int i = node->ChildCount() - 1; i >= 0; --i) {
    TXMLDOMNode* c = node->Child(i);
    AddDescendantsReversed(c, out);
    out.push_back(c);
  }
}

// Pushes a context and pops it on every way out.
struct ContextScope {
  // The root whose context stack this scope pushed. The destructor pops it even when an XPathError
  // unwinds through.
  TXPathFormulaExpr* root;
  ContextScope(TXPathFormulaExpr* r, TXMLDOMNode* n, int pos, int size) : root(r) { root->PushContext(n, pos, size); }
  ~ContextScope() { root->PopContext(); }
};

// The XPath state lives on the root of the expression tree. A tree that was not built by
// TXPathFormulaParser::CreateRoot has no such root and raises an error here.
TXPathFormulaExpr* XRootOf(TFEExpression* node) {
  auto* r = dynamic_cast<TXPathFormulaExpr*>(node->Root());
  if (!r) XPathError(u"XPath expression without its root");
  return r;
}
// The innermost context pushed on the root, which is null when no context holds a node.
TXMLDOMNode* ContextOf(TFEExpression* node) { return XRootOf(node)->ContextNode(); }

// withDate decides whether varDate counts as numeric. The boolean, number and comparison
// conversions pass true. Predicates pass false, so a date is never read as a position.
bool IsNumericType(const Variant& v, bool withDate) {
  switch (v.VType()) {
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64:
    case varByte:
    case varWord:
    case varLongWord:
    case varSingle:
    case varDouble:
    case varCurrency:
      return true;
    case varDate:
      return withDate;
    default:
      return false;
  }
}
}  // namespace

// ------------------------------------------------------------------ values

Variant NodeToVariant(TXMLDOMNode* node) { return Variant(std::shared_ptr<IInterface>(std::make_shared<TXMLNodeRef>(node))); }

// Zero nodes give an empty Variant, one gives a single node Variant, and more give an array. A
// one-node set therefore looks like a single node, and readers must check VariantToNode before
// IsNodeArray.
Variant NodeListToVariant(const TXMLNodeVector& list) {
  if (list.empty()) return Variant();
  if (list.size() == 1) return NodeToVariant(list[0]);
  std::vector<Variant> items;
  items.reserve(list.size());
  for (auto* n : list) items.push_back(NodeToVariant(n));
  return Variant::Array(std::move(items));
}

// Only an interface Variant (varUnknown) that holds a TXMLNodeRef yields a node. Any other value
// gives null.
TXMLDOMNode* VariantToNode(const Variant& v) {
  if (v.VType() != varUnknown) return nullptr;
  auto* ref = dynamic_cast<TXMLNodeRef*>(v.AsInterface().get());
  return ref ? ref->Node : nullptr;
}

namespace {
// True when every item is a node, so an empty array also counts as a node array.
bool IsNodeArray(const Variant& v) {
  if (!v.IsArray()) return false;
  for (const auto& item : v.ArrayItems())
    if (!VariantToNode(item)) return false;
  return true;
}
}  // namespace

bool IsNodeSetValue(const Variant& v) { return VariantToNode(v) != nullptr || IsNodeArray(v); }

// Appends to the list and does not clear it. An empty Variant adds nothing. Any value that is not
// a node set throws, naming its Variant type.
void VariantToNodeList(const Variant& v, TXMLNodeVector& list) {
  if (v.IsEmpty()) return;
  if (auto* n = VariantToNode(v)) {
    list.push_back(n);
    return;
  }
  if (IsNodeArray(v)) {
    for (const auto& item : v.ArrayItems()) list.push_back(VariantToNode(item));
    return;
  }
  XPathError(Format(u"Variant (%s) is not a dom node list", {VarTypeAsText(v.VType())}));
}

// Returns the first item of an array only when that item is a node.
TXMLDOMNode* FirstNodeOf(const Variant& v) {
  if (auto* n = VariantToNode(v)) return n;
  if (v.IsArray() && v.ArrayLength() > 0) return VariantToNode(v[0]);
  return nullptr;
}

// The checks run in this order: empty is false, then numbers are true unless zero, a node is true,
// booleans keep their value, text is true when not empty (the text "NaN" included), and arrays are
// true when not empty.
bool XPathBoolean(const Variant& v) {
  if (v.IsEmpty()) return false;
  if (IsNumericType(v, true)) return v.AsDouble() != 0;
  if (VariantToNode(v)) return true;
  if (v.VType() == varBoolean) return v.AsBoolean();
  if (v.IsText()) return !v.AsString().empty();
  if (v.IsArray()) return v.ArrayLength() > 0;
  return false;
}

// Returns false when no number can be read, and callers turn that into kNaN. Text and a node's
// Text are parsed with TryStrToExtended. For an array only its first item is used, and only when
// that item is a node.
bool XPathNumber(const Variant& v, double& number) {
  if (IsNumericType(v, true)) {
    number = v.AsDouble();
    return true;
  }
  if (v.VType() == varBoolean) {
    number = v.AsBoolean() ? 1 : 0;
    return true;
  }
  if (v.IsText()) return TryStrToExtended(v.AsString(), number);
  if (TXMLDOMNode* n = VariantToNode(v)) return TryStrToExtended(n->Text(), number);
  if (v.IsArray() && v.ArrayLength() > 0) {
    if (TXMLDOMNode* n = VariantToNode(v[0])) return TryStrToExtended(n->Text(), number);
  }
  return false;
}

// A node gives its Text. An array gives its first item, as Text when that item is a node. Other
// interfaces give an empty string. Every other value goes through Variant's own AsString.
String XPathString(const Variant& v) {
  if (v.IsEmpty()) return String();
  if (TXMLDOMNode* n = VariantToNode(v)) return n->Text();
  if (v.IsText()) return v.AsString();
  if (v.IsArray()) {
    if (v.ArrayLength() == 0) return String();
    if (TXMLDOMNode* n = VariantToNode(v[0])) return n->Text();
    return v[0].AsString();
  }
  if (v.VType() == varUnknown) return String();
  return v.AsString();
}

namespace {
// Like XPathNumber but without the node cases, because the comparison operators have already
// replaced nodes by their texts.
bool ComparableNumber(const Variant& v, double& number) {
  if (IsNumericType(v, true)) {
    number = v.AsDouble();
    return true;
  }
  if (v.VType() == varBoolean) {
    number = v.AsBoolean() ? 1 : 0;
    return true;
  }
  if (v.IsText()) return TryStrToExtended(v.AsString(), number);
  return false;
}
}  // namespace

// Two empty sides give an empty array, not an empty Variant. When one side is empty the other is
// returned as it is, so a single node stays a single node. Arrays are flattened, and duplicates
// and order are kept as given, left before right. The check of v1 runs before the check of v2, and
// an empty v2 is never checked.
Variant ConcatNodesArray(const Variant& v1, const Variant& v2) {
  const bool e1 = IsEmptyValue(v1), e2 = IsEmptyValue(v2);
  if (e1 && e2) return Variant::Array({});
  if (e1) return v2;
  if (!IsNodeSetValue(v1)) XPathError(u"ConcatNodesArray bad variant type v1");
  if (e2) return v1;
  if (!IsNodeSetValue(v2)) XPathError(u"ConcatNodesArray bad variant type v2");
  std::vector<Variant> items;
  auto add = [&](const Variant& v) {
    if (v.IsArray()) items.insert(items.end(), v.ArrayItems().begin(), v.ArrayItems().end());
    else items.push_back(v);
  };
  add(v1);
  add(v2);
  return Variant::Array(std::move(items));
}

namespace {
// ConcatNodesArray applied value after value, without copying the list so
// far at every step.
class TNodeAccumulator {
 public:
  // Until a second non-empty value arrives, FValue holds the result just as ConcatNodesArray would
  // return it. Adding node A, then an empty value, then node B keeps A, skips the empty value,
  // then starts the list [A, B]. Empty values only turn an empty FValue into an empty array, which
  // the next non-empty Add replaces.
  void Add(const Variant& v2) {
    if (!FIsList) {
      if (IsEmptyValue(FValue)) {
        FValue = IsEmptyValue(v2) ? Variant::Array({}) : v2;
        return;
      }
      if (!IsNodeSetValue(FValue)) XPathError(u"ConcatNodesArray bad variant type v1");
      if (IsEmptyValue(v2)) return;
      if (!IsNodeSetValue(v2)) XPathError(u"ConcatNodesArray bad variant type v2");
      FIsList = true;
      Append(FValue);
      FValue = Variant();
      Append(v2);
      return;
    }
    if (IsEmptyValue(v2)) return;
    if (!IsNodeSetValue(v2)) XPathError(u"ConcatNodesArray bad variant type v2");
    Append(v2);
  }
  // Moves FList out, so this is called once, after the last Add.
  Variant Result() { return FIsList ? Variant::Array(std::move(FList)) : FValue; }

 private:
  void Append(const Variant& v) {
    if (v.IsArray()) FList.insert(FList.end(), v.ArrayItems().begin(), v.ArrayItems().end());
    else FList.push_back(v);
  }
  // The result while at most one non-empty value has been added.
  Variant FValue;
  // Set once two non-empty values have been added. From then on the result lives in FList.
  bool FIsList = false;
  // The flattened items of every non-empty value added, in order.
  std::vector<Variant> FList;
};
}  // namespace

// ------------------------------------------------------------------ parser

TXPathFormulaParser::TXPathFormulaParser() {
  // An identifier may start with a dot, so "." and ".." are read as names. The body allows '-' and
  // digits, so "local-name" and "string-to-codepoints" are single identifiers. ':' is left out, so
  // "p:x" is read as two names around the ':' operator.
  FIdentifierStart = MakeCharSet(".A-Z_a-z");
  FIdentifierBody = MakeCharSet("-.0-9A-Z_a-z");
  FOperatorStart = MakeCharSet("!$*+-/:<=>@|");
  // The operator body uses the same set as the start, so "//", "!=", "<=" and "::" are read as
  // single tokens.
  FOperatorBody = FOperatorStart;
  FOptions = fpoNoBareFunctionCall | fpoNoLineComment;
  // Brackets after an operand build a TFEXPFilter whose arguments are the predicates, so a[1][b]
  // is one filter with two predicates.
  FBracketOperatorClass = &TFEXPFilter::StaticClass();
  RegisterFunction(u".", &TFEXPSelf::StaticClass());
  RegisterFunction(u"..", &TFEXPParent::StaticClass());
  // "@", "//", "/", "-" and "$" are also unary so that they can start an expression, as in "@x",
  // "//a", "/a" and "$v". "/", "//" and "-" are registered again as binary operators below.
  RegisterUnaryOperator(u"@", &TFEXPAttribute::StaticClass());
  RegisterUnaryOperator(u"//", &TFEXPDescendantOrSelf::StaticClass());
  RegisterUnaryOperator(u"/", &TFEXPRoot::StaticClass());
  RegisterUnaryOperator(u"-", &TFEXPNegation::StaticClass());
  RegisterUnaryOperator(u"$", &TFEXPGlobalVar::StaticClass());
  // "*" standing alone is a value that selects all element children. Between two operands the
  // binary registration below makes it multiplication.
  RegisterImmediateOperator(u"*", &TFEXPAll::StaticClass());
  RegisterBinaryOperator(u"And", &TFEBoolAnd::StaticClass());
  RegisterBinaryOperator(u"Or", &TFEBoolOr::StaticClass());
  RegisterBinaryOperator(u"=", &TFEXPCompOpEqual::StaticClass());
  RegisterBinaryOperator(u"!=", &TFEXPCompOpNotEqual::StaticClass());
  RegisterBinaryOperator(u"<=", &TFEXPCompOpInferiorOrEqual::StaticClass());
  RegisterBinaryOperator(u"<", &TFEXPCompOpInferior::StaticClass());
  RegisterBinaryOperator(u">=", &TFEXPCompOpSuperiorOrEqual::StaticClass());
  RegisterBinaryOperator(u">", &TFEXPCompOpSuperior::StaticClass());
  RegisterBinaryOperator(u"+", &TFEXPMathOpAddition::StaticClass());
  RegisterBinaryOperator(u"-", &TFEXPMathOpSubtraction::StaticClass());
  RegisterBinaryOperator(u"*", &TFEXPMathOpMultiplication::StaticClass());
  // Division and modulo are words because "/" is the path delimiter.
  RegisterBinaryOperator(u"div", &TFEXPMathOpDivision::StaticClass());
  RegisterBinaryOperator(u"mod", &TFEXPMathOpModulo::StaticClass());
  RegisterBinaryOperator(u"|", &TFEXPOpNodeSetConcat::StaticClass());
  RegisterBinaryOperator(u"/", &TFEXPPathDelimiter::StaticClass());
  // A single colon joins a prefix and a local name, and "::" joins an axis name and its node test.
  RegisterBinaryOperator(u":", &TFEXPNameSpaceSeparator::StaticClass());
  RegisterBinaryOperator(u"::", &TFEXPAxis::StaticClass());
  RegisterBinaryOperator(u"//", &TFEXPathAbbrevDescendantOrSelfBinary::StaticClass());
  // The node-type tests node(), text(), comment() and processing-instruction().
  RegisterFunction(u"node", &TFEXPNode::StaticClass());
  RegisterFunction(u"text", &TFEXPText::StaticClass());
  RegisterFunction(u"comment", &TFEXPComment::StaticClass());
  RegisterFunction(u"processing-instruction", &TFEXPProcessingInstr::StaticClass());
  // The functions that take arguments, keyed by their XPath names.
  const std::pair<const char16_t*, TClass> functions[] = {
      {u"last", &TFEXPNodeFuncLast::StaticClass()},
      {u"position", &TFEXPNodeFuncPosition::StaticClass()},
      {u"count", &TFEXPNodeFuncCount::StaticClass()},
      {u"name", &TFEXPNodeFuncName::StaticClass()},
      {u"local-name", &TFEXPNodeFuncLocalName::StaticClass()},
      {u"namespace-uri", &TFEXPNodeFuncNameSpaceURI::StaticClass()},
      {u"root", &TFEXPNodeFuncRoot::StaticClass()},
      {u"string", &TFEXPStringFuncString::StaticClass()},
      {u"codepoints-to-string", &TFEXPStringFuncCodepointsToString::StaticClass()},
      {u"string-to-codepoints", &TFEXPStringFuncStringToCodepoints::StaticClass()},
      {u"codepoint-equal", &TFEXPStringFuncCodepointEqual::StaticClass()},
      {u"concat", &TFEXPStringFuncConcat::StaticClass()},
      {u"substring", &TFEXPStringFuncSubString::StaticClass()},
      {u"substring-before", &TFEXPStringFuncSubStringBefore::StaticClass()},
      {u"substring-after", &TFEXPStringFuncSubStringAfter::StaticClass()},
      {u"contains", &TFEXPStringFuncContains::StaticClass()},
      {u"starts-with", &TFEXPStringFuncStartsWith::StaticClass()},
      {u"ends-with", &TFEXPStringFuncEndsWith::StaticClass()},
      {u"string-length", &TFEXPStringFuncStringLength::StaticClass()},
      {u"normalize-space", &TFEXPStringFuncNormalizeSpace::StaticClass()},
      {u"translate", &TFEXPStringFuncTranslate::StaticClass()},
      {u"boolean", &TFEXPBoolFuncBoolean::StaticClass()},
      {u"not", &TFEXPBoolFuncNot::StaticClass()},
      {u"true", &TFEXPBoolFuncTrue::StaticClass()},
      {u"false", &TFEXPBoolFuncFalse::StaticClass()},
      {u"lang", &TFEXPBoolFuncLang::StaticClass()},
      {u"number", &TFEXPNumberFuncNumber::StaticClass()},
      {u"sum", &TFEXPNumberFuncSum::StaticClass()},
      {u"floor", &TFEXPNumberFuncFloor::StaticClass()},
      {u"ceiling", &TFEXPNumberFuncCeiling::StaticClass()},
      {u"round", &TFEXPNumberFuncRound::StaticClass()},
      {u"abs", &TFEXPNumberFuncAbs::StaticClass()},
  };
  for (const auto& [name, cls] : functions) RegisterFunction(name, cls);
}

// Each parsed tree gets an XPath root that points at this parser's Variables, so "$name" reads
// them while the tree is evaluated.
TFormulaExpr* TXPathFormulaParser::CreateRoot() {
  auto* r = new TXPathFormulaExpr();
  r->Variables = &Variables;
  return r;
}

// Returns null for a name followed by '(', so no identifier node is built for it here. "." and
// ".." become self and parent. Any other name that starts with a dot is an error. Everything else
// becomes a tag name with an empty prefix.
TFEExpression* TXPathFormulaParser::CreateIdentifier(std::vector<TFEExpression*>&, const String& name, char16_t next) {
  if (next == u'(') return nullptr;
  if (name == u".") return new TFEXPSelf();
  if (name == u"..") return new TFEXPParent();
  if (!name.empty() && name[0] == u'.') XPathError(Format(u"Nom invalide: %s", {name}));
  auto* t = new TFEXPTagName();
  t->SetName(String(), name);
  return t;
}

// ------------------------------------------------------------------ tests and steps

TXPathFormulaExpr* TFEXPathFunction::XRoot() { return XRootOf(this); }
TXMLDOMNode* TFEXPathFunction::ContextNode() { return ContextOf(this); }

// Only exact elements and attributes match. The comparison is between the node's full NodeName and
// FullName, so "p:x" matches only a node written with that same prefix.
bool TFEXPTagName::Matches(TXMLDOMNode* node) {
  if (!node) return false;
  TClass c = node->ClassType();
  if (c != &TXMLDOMElement::StaticClass() && c != &TXMLDOMAttribute::StaticClass()) return false;
  return node->NodeName() == FullName;
}

// Selects the matching children of the context node in document order. Attributes are not
// children, so only elements are found here.
void TFEXPTagName::Evaluate(Variant& result) {
  TXMLNodeVector list;
  if (TXMLDOMNode* ctx = ContextNode())
    for (int i = 0; i < ctx->ChildCount(); ++i)
      if (Matches(ctx->Child(i))) list.push_back(ctx->Child(i));
  result = NodeListToVariant(list);
}

// Text and CDATA nodes both pass the text() test.
bool TFEXPText::Matches(TXMLDOMNode* node) { return dynamic_cast<TXMLDOMText*>(node) || dynamic_cast<TXMLDOMCDATASection*>(node); }
bool TFEXPComment::Matches(TXMLDOMNode* node) { return dynamic_cast<TXMLDOMComment*>(node) != nullptr; }
bool TFEXPProcessingInstr::Matches(TXMLDOMNode* node) { return dynamic_cast<TXMLDOMProcessingInstruction*>(node) != nullptr; }

// "*" as a step keeps the children of the context node whose class is exactly element.
void TFEXPAll::Evaluate(Variant& result) {
  TXMLNodeVector list;
  if (TXMLDOMNode* ctx = ContextOf(this))
    for (int i = 0; i < ctx->ChildCount(); ++i)
      if (IsElementNode(ctx->Child(i))) list.push_back(ctx->Child(i));
  result = NodeListToVariant(list);
}

void TFEXPSelf::Evaluate(Variant& result) {
  TXMLDOMNode* ctx = ContextNode();
  result = ctx ? NodeToVariant(ctx) : Variant();
}

// Yields the parent only when it is an element, so the root element, whose parent is the document,
// has no parent here.
void TFEXPParent::Evaluate(Variant& result) {
  TXMLDOMNode* ctx = ContextNode();
  TXMLDOMNode* p = ctx ? ctx->ParentNode() : nullptr;
  result = dynamic_cast<TXMLDOMElement*>(p) ? NodeToVariant(p) : Variant();
}

namespace {
// The test of a node-test position for one node.
bool NodeTestMatches(TFEExpression* test, TXMLDOMNode* node) {
  // Tests one node. "*" accepts elements and attributes. A namespace test is resolved on first use
  // and then tests its right side. A filter runs its predicates with the node as position 1 of 1.
  if (dynamic_cast<TFEXPAll*>(test)) return IsElementOrAttribute(node);
  if (auto* t = dynamic_cast<TFEXPTagName*>(test)) return t->Matches(node);
  if (auto* ns = dynamic_cast<TFEXPNameSpaceSeparator*>(test)) {
    ns->Resolve();
    return NodeTestMatches(ns->Right(), node);
  }
  if (auto* f = dynamic_cast<TFEXPFilter*>(test)) return f->MatchesNode(node);
  XPathError(u"Unsupported ChildB type :" + (test ? test->ClassName() : String(u"nil")));
}

// Keeps the nodes that pass, in their original order.
void KeepMatching(TXMLNodeVector& list, const std::function<bool(TXMLDOMNode*)>& keep) {
  TXMLNodeVector out;
  out.reserve(list.size());
  for (auto* n : list)
    if (keep(n)) out.push_back(n);
  list.swap(out);
}

// The filtering of list axes and of the binary "//".
void FilterByNodeTest(TFEExpression* test, TXMLNodeVector& list) {
  // Does the work of NodeTestMatches over a whole list, so a filter's predicates see each node's
  // position within this list.
  if (dynamic_cast<TFEXPAll*>(test)) {
    KeepMatching(list, IsElementOrAttribute);
  } else if (auto* t = dynamic_cast<TFEXPTagName*>(test)) {
    KeepMatching(list, [t](TXMLDOMNode* n) { return t->Matches(n); });
  } else if (auto* ns = dynamic_cast<TFEXPNameSpaceSeparator*>(test)) {
    ns->Resolve();
    FilterByNodeTest(ns->Right(), list);
  } else if (auto* f = dynamic_cast<TFEXPFilter*>(test)) {
    f->ApplyFilter(list);
  } else {
    XPathError(u"Unsupported ChildB type :" + (test ? test->ClassName() : String(u"nil")));
  }
}
}  // namespace

// Used by the unary "/", "//" and by the classes that derive from TFEXPNodeSetUnaryOperator. With
// a namespace test only a filter or a tag name on the right is applied, and any other right side
// leaves the list as it was.
void TFEXPNodeSetUnaryOperator::FilterByOperand(TXMLNodeVector& list) {
  TFEExpression* op = FOperand;
  if (dynamic_cast<TFEXPAll*>(op)) {
    KeepMatching(list, IsElementOrAttribute);
  } else if (auto* t = dynamic_cast<TFEXPTagName*>(op)) {
    KeepMatching(list, [t](TXMLDOMNode* n) { return t->Matches(n); });
  } else if (auto* ns = dynamic_cast<TFEXPNameSpaceSeparator*>(op)) {
    ns->Resolve();
    if (auto* f = dynamic_cast<TFEXPFilter*>(ns->Right())) f->ApplyFilter(list);
    else if (auto* rt = dynamic_cast<TFEXPTagName*>(ns->Right()))
      KeepMatching(list, [rt](TXMLDOMNode* n) { return rt->Matches(n); });
  } else if (auto* f = dynamic_cast<TFEXPFilter*>(op)) {
    f->ApplyFilter(list);
  } else {
    XPathError(u"Unsupported Child type :" + (op ? op->ClassName() : String(u"nil")));
  }
}

// Starts from all the children of the owner document, which may include the declaration and
// comments as well as the root element, and keeps those the operand accepts. A context with no
// owner document gives an empty set.
void TFEXPRoot::Evaluate(Variant& result) {
  TXMLNodeVector list;
  TXMLDOMNode* ctx = ContextOf(this);
  if (TXMLDOMDocument* doc = ctx ? ctx->OwnerDocument() : nullptr)
    for (int i = 0; i < doc->ChildCount(); ++i) list.push_back(doc->Child(i));
  FilterByOperand(list);
  result = NodeListToVariant(list);
}

// The context node, then its descendants in document order, filtered by the operand.
void TFEXPDescendantOrSelf::Evaluate(Variant& result) {
  TXMLNodeVector list;
  if (TXMLDOMNode* ctx = ContextOf(this)) {
    list.push_back(ctx);
    AddDescendants(ctx, list);
  }
  FilterByOperand(list);
  result = NodeListToVariant(list);
}

// Collects the attributes of the context node in list order, then narrows them by the operand.
void TFEXPAttribute::Evaluate(Variant& result) {
  TXMLNodeVector list;
  TXMLDOMNode* ctx = ContextOf(this);
  if (ctx && ctx->AttributeList())
    for (auto* a : ctx->AttributeList()->Items()) list.push_back(a);
  TFEExpression* op = FOperand;
  if (auto* t = dynamic_cast<TFEXPTagName*>(op)) {
    KeepMatching(list, [t](TXMLDOMNode* n) { return t->Matches(n); });
  } else if (auto* ns = dynamic_cast<TFEXPNameSpaceSeparator*>(op)) {
    ns->Resolve();
    // After Resolve the left tag holds the prefix and the local name together, so attribute names
    // are compared with that combined name.
    auto* left = static_cast<TFEXPTagName*>(ns->Left());
    KeepMatching(list, [left](TXMLDOMNode* n) { return n->NodeName() == left->FullName; });
    if (auto* f = dynamic_cast<TFEXPFilter*>(ns->Right())) f->ApplyFilter(list);
  } else if (auto* f = dynamic_cast<TFEXPFilter*>(op)) {
    // "@a[...]" keeps the attributes named a before the predicates run.
    if (TFEXPTagName* name = f->NameOperand())
      KeepMatching(list, [name](TXMLDOMNode* n) { return name->Matches(n); });
    f->ApplyFilter(list);
  } else if (dynamic_cast<TFEXPAll*>(op)) {
  } else {
    XPathError(Format(u"unknown child %s", {op ? op->ClassName() : String(u"nil")}));
  }
  result = NodeListToVariant(list);
}

// The variable name is the operand's formula text. The value is always returned as text, and it is
// an empty string when the root has no Variables.
void TFEXPGlobalVar::Evaluate(Variant& result) {
  TXPathFormulaExpr* root = XRootOf(this);
  String name = FOperand ? FOperand->ToFormulaText() : String();
  result = Variant(root->Variables ? root->Variables->GetValue(name) : String());
}

namespace {
// Goes through XPathString, so a node contributes its Text and an array contributes its first
// item.
bool ToArithmetic(TFEExpression* node, double& value) {
  if (!node) return false;
  return TryTextToDouble(XPathString(node->Eval()), value);
}
}  // namespace

void TFEXPNegation::Evaluate(Variant& result) {
  double v = 0;
  result = ToArithmetic(FOperand, v) ? Variant(-v) : Variant(kNaN);
}

void TFEXPMathOperator::Evaluate(Variant& result) {
  double a = 0, b = 0;
  // A "-" with no left operand is read as negation of the right operand.
  if (!FLeft && dynamic_cast<TFEXPMathOpSubtraction*>(this)) {
    result = ToArithmetic(FRight, b) ? Variant(-b) : Variant(kNaN);
    return;
  }
  const bool okA = ToArithmetic(FLeft, a);
  const bool okB = ToArithmetic(FRight, b);
  // If either side is not a number the result is the text "NaN". Otherwise the subclass's Compute
  // decides.
  result = okA && okB ? Compute(a, b) : Variant(kNaN);
}

Variant TFEXPMathOpDivision::Compute(double a, double b) {
  // Division by zero gives the text "NaN", not an infinity.
  if (b == 0) return Variant(kNaN);
  return Variant(a / b);
}

namespace {
// Rounded half to even into a 64-bit integer; false outside the range.
bool RoundToInt64(double d, int64_t& out) {
  // The result is rounded half to even under the default rounding mode, so 2.5 gives 2 and 3.5
  // gives 4. The range check accepts -2^63 and rejects 2^63. Both bounds are exact doubles, so the
  // cast below stays in range.
  if (!std::isfinite(d)) return false;
  double r = std::nearbyint(d);  // the default rounding mode: half to even
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(r);
  return true;
}
// Values that fit in 32 bits become an int32 Variant. Larger values stay int64.
Variant IntegerVariant(int64_t v) {
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
    return Variant(static_cast<int32_t>(v));
  return Variant(v);
}
}  // namespace

// Both operands are rounded half to even first, so 7.5 mod 2 is 8 % 2, which is 0. A zero divisor
// gives "NaN". The sign follows the dividend, as C++ % does: -7 mod 3 is -1.
Variant TFEXPMathOpModulo::Compute(double a, double b) {
  int64_t x = 0, y = 0;
  if (!RoundToInt64(a, x) || !RoundToInt64(b, y) || y == 0) return Variant(kNaN);
  // Returns 0 directly for a divisor of -1, because INT64_MIN % -1 overflows in C++.
  if (y == -1) return Variant(int32_t(0));
  return IntegerVariant(x % y);
}

// ------------------------------------------------------------------ paths

void TFEXPPathDelimiter::Evaluate(Variant& result) {
  // Reads the left side as a node list, which throws if it is not one. For each node it pushes
  // that node as context, at position i+1 of n, and evaluates the right side. The results are
  // joined in left-side order, and duplicates are kept.
  TXPathFormulaExpr* root = XRootOf(this);
  TXMLNodeVector left;
  VariantToNodeList(FLeft ? FLeft->Eval() : Variant(), left);
  TNodeAccumulator r;
  const int n = static_cast<int>(left.size());
  for (int i = 0; i < n; ++i) {
    ContextScope scope(root, left[static_cast<size_t>(i)], i + 1, n);
    r.Add(FRight ? FRight->Eval() : Variant());
  }
  result = r.Result();
}

// For each left node, takes the node itself and its descendants and filters them by the right-hand
// node test. The right side is matched as a test, not evaluated as an expression.
void TFEXPathAbbrevDescendantOrSelfBinary::Evaluate(Variant& result) {
  TXPathFormulaExpr* root = XRootOf(this);
  TXMLNodeVector left;
  VariantToNodeList(FLeft ? FLeft->Eval() : Variant(), left);
  TNodeAccumulator r;
  const int n = static_cast<int>(left.size());
  for (int i = 0; i < n; ++i) {
    ContextScope scope(root, left[static_cast<size_t>(i)], i + 1, n);
    TXMLNodeVector list{left[static_cast<size_t>(i)]};
    AddDescendants(left[static_cast<size_t>(i)], list);
    FilterByNodeTest(FRight, list);
    r.Add(NodeListToVariant(list));
  }
  result = r.Result();
}

namespace {
// The position of each name is the case number used in EvaluateAxis, so this order and those cases
// must change together.
const char16_t* const kAxes[] = {u"self",      u"child",     u"parent",            u"descendant",
                                 u"descendant-or-self", u"ancestor", u"ancestor-or-self", u"following-sibling",
                                 u"preceding-sibling",  u"following", u"preceding",       u"attribute",
                                 u"namespace"};
int AxisIndex(const String& name) {
  // 13 is the number of names in kAxes.
  for (int i = 0; i < 13; ++i)
    if (name == kAxes[i]) return i;
  XPathError(u"Unknown axis :" + name);
}
}  // namespace

Variant TFEXPAxis::EvaluateAxis(const String& axis, TXMLDOMNode* ctx) {
  // The axis name is checked before the context, so an unknown axis raises an error even when
  // there is no context node.
  const int index = AxisIndex(axis);
  if (!ctx) return Variant();
  TXMLNodeVector list;
  switch (index) {
    case 0:
      // The self axis applies the node test to the context node alone.
      return NodeTestMatches(FRight, ctx) ? NodeToVariant(ctx) : Variant();
    case 2: {
      TXMLDOMNode* p = ctx->ParentNode();
      // The parent axis yields nothing when the parent is the document.
      return dynamic_cast<TXMLDOMElement*>(p) && NodeTestMatches(FRight, p) ? NodeToVariant(p) : Variant();
    }
    case 1:
      for (int i = 0; i < ctx->ChildCount(); ++i) list.push_back(ctx->Child(i));
      break;
    case 3:
      AddDescendants(ctx, list);
      break;
    case 4:
      list.push_back(ctx);
      AddDescendants(ctx, list);
      break;
    case 5:
    // Parents are collected nearest first while they are elements, so the walk stops below the
    // document. ancestor-or-self puts the context node first.
    case 6:
      if (index == 6) list.push_back(ctx);
      for (TXMLDOMNode* p = ctx->ParentNode(); dynamic_cast<TXMLDOMElement*>(p); p = p->ParentNode()) list.push_back(p);
      break;
    case 7:
      for (TXMLDOMNode* s = ctx->NextSibling(); s; s = s->NextSibling()) list.push_back(s);
      break;
    case 8:
      for (TXMLDOMNode* s = ctx->PreviousSibling(); s; s = s->PreviousSibling()) list.push_back(s);
      break;
    // Takes each node that NextNodeInTree yields, each followed by its own descendants.
    case 9:
      for (TXMLDOMNode* n = ctx->NextNodeInTree(); n; n = n->NextNodeInTree()) {
        list.push_back(n);
        AddDescendants(n, list);
      }
      break;
    case 10:
      // Mirrors the following axis: each earlier node comes after its reversed descendants.
      for (TXMLDOMNode* n = ctx->PreviousNodeInTree(); n; n = n->PreviousNodeInTree()) {
        AddDescendantsReversed(n, list);
        list.push_back(n);
      }
      break;
    case 11:
      if (ctx->AttributeList())
        for (auto* a : ctx->AttributeList()->Items()) list.push_back(a);
      break;
    // Returns text, not nodes. A named prefix gives its URI, or an empty string when it is not
    // declared. "*" gives an array of every URI in the list that CreateNameSpaceList built.
    case 12: {
      auto ns = ctx->CreateNameSpaceList();
      String test = FRight ? FRight->ToFormulaText() : String();
      if (test != u"*") {
        for (const auto& [prefix, uri] : ns)
          if (prefix == test) return Variant(uri);
        return Variant(String());
      }
      std::vector<Variant> uris;
      for (const auto& [prefix, uri] : ns) uris.emplace_back(uri);
      return Variant::Array(std::move(uris));
    }
  }
  // The list axes end here and are filtered by the node test.
  FilterByNodeTest(FRight, list);
  return NodeListToVariant(list);
}

void TFEXPAxis::Evaluate(Variant& result) {
  TXPathFormulaExpr* root = XRootOf(this);
  if (auto* path = dynamic_cast<TFEXPPathDelimiter*>(FLeft)) {
    // 'a/child::b' groups as '(a/child)::b'.
    String axis = path->Right() ? path->Right()->ToFormulaText() : String();
    Variant ctxValue = path->Left() ? path->Left()->Eval() : Variant();
    TNodeAccumulator r;
    if (TXMLDOMNode* n = VariantToNode(ctxValue)) {
      ContextScope scope(root, n, 1, 1);
      // A single node is visited as position 1 of 1. The results of all context nodes are joined
      // by TNodeAccumulator.
      r.Add(EvaluateAxis(axis, n));
    } else if (IsNodeArray(ctxValue)) {
      const int count = ctxValue.ArrayLength();
      for (int i = 0; i < count; ++i) {
        TXMLDOMNode* node = VariantToNode(ctxValue[i]);
        ContextScope scope(root, node, i + 1, count);
        r.Add(EvaluateAxis(axis, node));
      }
    } else {
      XPathError(u"parent expression is not a dom node list");
    }
    result = r.Result();
    return;
  }
  // Without a path on the left, the left side is the axis name and the context node comes from the
  // root.
  String axis = FLeft ? FLeft->ToFormulaText() : String();
  result = EvaluateAxis(axis, root->ContextNode());
}

// Runs once, on first use. The left side must be exactly a TFEXPTagName, otherwise it throws
// EInvalidCast. The right side may be a tag or a filter that has a tag name. "p:x" is read as the
// tags p and x. When p has no prefix, both tags are set to prefix p with local name x.
void TFEXPNameSpaceSeparator::Resolve() {
  if (Resolved) return;
  auto* left = dynamic_cast<TFEXPTagName*>(FLeft);
  if (!left || left->ClassType() != &TFEXPTagName::StaticClass()) throw EInvalidCast(u"Invalid class typecast");
  TFEXPTagName* right = dynamic_cast<TFEXPTagName*>(FRight);
  if (!right) {
    if (auto* f = dynamic_cast<TFEXPFilter*>(FRight)) right = f->NameOperand();
    if (!right) XPathError(Format(u"bad childB type : %s", {FRight ? FRight->ClassName() : String(u"nil")}));
  }
  if (left->Prefix.empty()) {
    String prefix = left->LocalName;
    left->SetName(prefix, right->LocalName);
    right->SetName(prefix, right->LocalName);
  }
  Resolved = true;
}

void TFEXPNameSpaceSeparator::Evaluate(Variant& result) {
  Resolve();
  result = FRight ? FRight->Eval() : Variant();
}

void TFEXPOpNodeSetConcat::Evaluate(Variant& result) {
  // The right side is evaluated before the left. The result still lists the left nodes first, then
  // the right, with duplicates kept.
  Variant right = FRight ? FRight->Eval() : Variant();
  Variant left = FLeft ? FLeft->Eval() : Variant();
  result = ConcatNodesArray(left, right);
}

// ------------------------------------------------------------------ comparisons

void TFEXPCompOperator::Evaluate(Variant& result) {
  // A node set is compared through each node's Text. Two sets are true if any pair compares true,
  // and those pairs are compared as text only. A set against a value is true if any node's text
  // compares true, and numbers are allowed there. Two plain values are compared once.
  Variant l = FLeft ? FLeft->Eval() : Variant();
  Variant r = FRight ? FRight->Eval() : Variant();
  const bool ln = IsNodeSetValue(l), rn = IsNodeSetValue(r);
  TXMLNodeVector lnodes, rnodes;
  if (ln) VariantToNodeList(l, lnodes);
  if (rn) VariantToNodeList(r, rnodes);
  bool answer = false;
  if (ln && rn) {
    for (auto* a : lnodes) {
      Variant ta(a->Text());
      for (auto* b : rnodes)
        if (Compare(ta, Variant(b->Text()), false)) {
          answer = true;
          break;
        }
      if (answer) break;
    }
  } else if (ln) {
    for (auto* a : lnodes)
      if (Compare(Variant(a->Text()), r, true)) {
        answer = true;
        break;
      }
  } else if (rn) {
    for (auto* b : rnodes)
      if (Compare(l, Variant(b->Text()), true)) {
        answer = true;
        break;
      }
  } else {
    answer = Compare(l, r, true);
  }
  result = Variant(answer);
}

namespace {
// Interface and array values go through XPathString, and all others through AsString.
String ValueText(const Variant& v) {
  if (v.VType() == varUnknown) return XPathString(v);
  if (v.IsArray()) return XPathString(v);
  return v.AsString();
}
// In numeric mode both sides must convert and neither may be NaN. Otherwise ok is false and every
// ordered comparison is false, so "abc" < 1 is false. In text mode the texts are compared with
// CompareStr.
int Order(const Variant& a, const Variant& b, bool numeric, bool& ok) {
  ok = true;
  if (numeric) {
    double x = 0, y = 0;
    if (!ComparableNumber(a, x) || !ComparableNumber(b, y) || std::isnan(x) || std::isnan(y)) {
      ok = false;
      return 0;
    }
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return CompareStr(ValueText(a), ValueText(b));
}
}  // namespace

// = and != always compare texts, even when both sides are numbers.
bool TFEXPCompOpEqual::Compare(const Variant& l, const Variant& r, bool) { return ValueText(l) == ValueText(r); }
bool TFEXPCompOpNotEqual::Compare(const Variant& l, const Variant& r, bool) { return ValueText(l) != ValueText(r); }
bool TFEXPCompOpInferiorOrEqual::Compare(const Variant& l, const Variant& r, bool numeric) {
  bool ok;
  int c = Order(l, r, numeric, ok);
  return ok && c <= 0;
}
bool TFEXPCompOpInferior::Compare(const Variant& l, const Variant& r, bool numeric) {
  bool ok;
  int c = Order(l, r, numeric, ok);
  return ok && c < 0;
}
bool TFEXPCompOpSuperiorOrEqual::Compare(const Variant& l, const Variant& r, bool numeric) {
  bool ok;
  int c = Order(l, r, numeric, ok);
  return ok && c >= 0;
}
bool TFEXPCompOpSuperior::Compare(const Variant& l, const Variant& r, bool numeric) {
  bool ok;
  int c = Order(l, r, numeric, ok);
  return ok && c > 0;
}

// ------------------------------------------------------------------ predicates

TFEXPTagName* TFEXPFilter::NameOperand() { return dynamic_cast<TFEXPTagName*>(FOperand); }

// Appends the children of the context node that the operand accepts: a tag or "*". A namespace
// test is resolved first and, when its right side is a filter, the work is handed to that filter.
// Any other operand adds nothing.
void TFEXPFilter::SelectCandidates(TXMLNodeVector& list) {
  TXMLDOMNode* ctx = ContextOf(this);
  if (!ctx) return;
  TFEExpression* op = FOperand;
  if (auto* ns = dynamic_cast<TFEXPNameSpaceSeparator*>(op)) {
    ns->Resolve();
    op = ns->Right();
    if (auto* f = dynamic_cast<TFEXPFilter*>(op)) {
      f->SelectCandidates(list);
      return;
    }
  }
  if (auto* t = dynamic_cast<TFEXPTagName*>(op)) {
    for (int i = 0; i < ctx->ChildCount(); ++i)
      if (t->Matches(ctx->Child(i))) list.push_back(ctx->Child(i));
  } else if (dynamic_cast<TFEXPAll*>(op)) {
    for (int i = 0; i < ctx->ChildCount(); ++i)
      if (IsElementNode(ctx->Child(i))) list.push_back(ctx->Child(i));
  }
}

namespace {
// A number is true only when it equals the position, so [2] keeps the second node. Text that
// parses as an integer is also read as a position. A node is always true. A boolean keeps its
// value. An array is true when it is not empty.
bool PredicateHolds(const Variant& v, int position) {
  if (IsNumericType(v, false)) return v.AsDouble() == position;
  if (v.IsText()) {
    int32_t i = 0;
    return TryStrToInt(v.AsString(), i) && i == position;
  }
  if (VariantToNode(v)) return true;
  if (v.VType() == varBoolean) return v.AsBoolean();
  if (v.IsArray()) return v.ArrayLength() > 0;
  return false;
}

// Only a tag, "*" or a namespace test may come before a predicate. Any other operand raises an
// error.
bool OperandTest(TFEExpression* op, TXMLDOMNode* node) {
  if (dynamic_cast<TFEXPAll*>(op)) return IsElementOrAttribute(node);
  if (auto* t = dynamic_cast<TFEXPTagName*>(op)) return t->Matches(node);
  if (auto* ns = dynamic_cast<TFEXPNameSpaceSeparator*>(op)) {
    ns->Resolve();
    return NodeTestMatches(ns->Right(), node);
  }
  XPathError(u"Operated not Supported :" + (op ? op->ClassName() : String(u"nil")));
}
}  // namespace

void TFEXPFilter::ApplyFilter(TXMLNodeVector& list) {
  TXPathFormulaExpr* root = XRootOf(this);
  TFEExpression* op = FOperand;
  // The operand test runs first, keeping order. Each predicate then runs in turn over the nodes
  // that survived, renumbered from 1. So in a[b][1], [1] picks the first a that has a b.
  KeepMatching(list, [op](TXMLDOMNode* n) { return OperandTest(op, n); });
  for (auto* predicate : FArguments) {
    if (!predicate) continue;
    TXMLNodeVector kept;
    const int size = static_cast<int>(list.size());
    for (int j = 0; j < size; ++j) {
      ContextScope scope(root, list[static_cast<size_t>(j)], j + 1, size);
      if (PredicateHolds(predicate->Eval(), j + 1)) kept.push_back(list[static_cast<size_t>(j)]);
    }
    list.swap(kept);
  }
}

// A single node is tested as position 1 of 1, so [1] holds and [2] fails.
bool TFEXPFilter::MatchesNode(TXMLDOMNode* node) {
  if (!OperandTest(FOperand, node)) return false;
  TXPathFormulaExpr* root = XRootOf(this);
  for (auto* predicate : FArguments) {
    if (!predicate) continue;
    ContextScope scope(root, node, 1, 1);
    if (!PredicateHolds(predicate->Eval(), 1)) return false;
  }
  return true;
}

// Selects candidates among the context node's children. ApplyFilter then applies the operand test
// again and runs the predicates.
void TFEXPFilter::Evaluate(Variant& result) {
  TXMLNodeVector list;
  SelectCandidates(list);
  ApplyFilter(list);
  result = NodeListToVariant(list);
}

// Writes the operand, then each predicate in brackets, as in a[1][b].
void TFEXPFilter::ToFormula(String& out) {
  if (FOperand) FOperand->ToFormula(out);
  for (auto* a : FArguments) {
    out += u'[';
    if (a) a->ToFormula(out);
    out += u']';
  }
}

// ------------------------------------------------------------------ functions

namespace {
// With an argument, takes its first node, which is null when the argument is not a node set.
// Without one, takes the context node.
TXMLDOMNode* NodeArgOrContext(TFEXPathFunction* f) {
  return f->ArgumentCount() > 0 ? FirstNodeOf(f->Arg(0)) : f->ContextNode();
}
String TextArg(TFEXPathFunction* f, int i) { return XPathString(f->Arg(i)); }
int32_t IntArg(TFEXPathFunction* f, int i) { return StrToInt(TextArg(f, i)); }
// Applies the function only to a number that could be read and is not NaN. Anything else gives the
// text "NaN".
Variant NumberOrNaN(TFEXPathFunction* f, const std::function<Variant(double)>& apply) {
  double d = 0;
  if (!XPathNumber(f->Arg(0), d) || std::isnan(d)) return Variant(kNaN);
  return apply(d);
}
}  // namespace

// Reads the size and the position of the innermost pushed context.
void TFEXPNodeFuncLast::Evaluate(Variant& r) { r = Variant(int32_t(XRoot()->ContextSize())); }
void TFEXPNodeFuncPosition::Evaluate(Variant& r) { r = Variant(int32_t(XRoot()->ContextPosition())); }
// An empty argument gives 0. A value that is not a node set throws.
void TFEXPNodeFuncCount::Evaluate(Variant& r) {
  TXMLNodeVector list;
  VariantToNodeList(Arg(0), list);
  r = Variant(static_cast<int32_t>(list.size()));
}
void TFEXPNodeFuncName::Evaluate(Variant& r) {
  TXMLDOMNode* n = NodeArgOrContext(this);
  r = Variant(n ? n->NodeName() : String());
}
void TFEXPNodeFuncLocalName::Evaluate(Variant& r) {
  TXMLDOMNode* n = NodeArgOrContext(this);
  r = Variant(n ? n->LocalName() : String());
}
void TFEXPNodeFuncNameSpaceURI::Evaluate(Variant& r) {
  TXMLDOMNode* n = NodeArgOrContext(this);
  r = Variant(n ? n->NameSpaceURI() : String());
}
// Climbs to the topmost parent. For an attached node that is its document, and for a detached
// subtree it is the top of that subtree.
void TFEXPNodeFuncRoot::Evaluate(Variant& r) {
  TXMLDOMNode* n = NodeArgOrContext(this);
  if (!n) {
    r = Variant();
    return;
  }
  while (n->ParentNode()) n = n->ParentNode();
  r = NodeToVariant(n);
}
void TFEXPStringFuncString::Evaluate(Variant& r) { r = Variant(TextArg(this, 0)); }
void TFEXPStringFuncCodepointsToString::Evaluate(Variant& r) {
  String s;
  // Each argument is read as an integer and masked to 16 bits, so 65601 (0x10041) gives 'A'
  // (0x41).
  for (int i = 0; i < ArgumentCount(); ++i) s += static_cast<char16_t>(IntArg(this, i) & 0xFFFF);
  r = Variant(s);
}
// Returns comma-separated text of UTF-16 units, not a sequence. "Ab" gives "65,98", and a
// character beyond U+FFFF gives its two surrogate values.
void TFEXPStringFuncStringToCodepoints::Evaluate(Variant& r) {
  String s = TextArg(this, 0), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += u',';
    out += IntToStr(s[i]);
  }
  r = Variant(out);
}
// Returns the difference of the two units after uppercasing ASCII lowercase letters: ('a','A')
// gives 0 and ('a','b') gives -1.
void TFEXPStringFuncCodepointEqual::Evaluate(Variant& r) {
  char16_t a = static_cast<char16_t>(IntArg(this, 0) & 0xFFFF);
  char16_t b = static_cast<char16_t>(IntArg(this, 1) & 0xFFFF);
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  r = Variant(int32_t(up(a)) - int32_t(up(b)));
}
void TFEXPStringFuncConcat::Evaluate(Variant& r) {
  String s;
  for (int i = 0; i < ArgumentCount(); ++i) s += TextArg(this, i);
  r = Variant(s);
}
// A start below 1 is raised to 1. With no count the count defaults to 2147483647, then it is
// capped at the string length and substr stops at the end. substring("hello",2,3) takes
// substr(1,3), which is "ell".
void TFEXPStringFuncSubString::Evaluate(Variant& r) {
  String s = TextArg(this, 0);
  int64_t start = IntArg(this, 1);
  int64_t count = ArgumentCount() > 2 ? IntArg(this, 2) : 2147483647;
  if (start < 1) start = 1;
  if (count < 1 || start > static_cast<int64_t>(s.size())) {
    r = Variant(String());
    return;
  }
  r = Variant(s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(s.size())))));
}
void TFEXPStringFuncSubStringBefore::Evaluate(Variant& r) {
  String s = TextArg(this, 0), t = TextArg(this, 1);
  // FastPos returns a 1-based position, and a result above 0 means found. For "a-b-c" and "-" it
  // returns 2, which gives "a".
  int p = FastPos(s, t);
  r = Variant(p > 0 ? s.substr(0, static_cast<size_t>(p - 1)) : String());
}
void TFEXPStringFuncSubStringAfter::Evaluate(Variant& r) {
  String s = TextArg(this, 0), t = TextArg(this, 1);
  // Uses the last occurrence: "a-b-c" and "-" give "c". An empty needle gives an empty string.
  int p = t.empty() ? 0 : LastPos(s, t);
  r = Variant(p > 0 ? s.substr(static_cast<size_t>(p - 1) + t.size()) : String());
}
void TFEXPStringFuncContains::Evaluate(Variant& r) { r = Variant(FastPos(TextArg(this, 0), TextArg(this, 1)) > 0); }
void TFEXPStringFuncStartsWith::Evaluate(Variant& r) { r = Variant(StrBeginsWith(TextArg(this, 0), TextArg(this, 1))); }
void TFEXPStringFuncEndsWith::Evaluate(Variant& r) { r = Variant(StrEndsWith(TextArg(this, 0), TextArg(this, 1))); }
// Without an argument, measures the context node's Text. The length counts UTF-16 units.
void TFEXPStringFuncStringLength::Evaluate(Variant& r) {
  String s;
  if (ArgumentCount() > 0) s = TextArg(this, 0);
  else if (TXMLDOMNode* n = ContextNode()) s = n->Text();
  r = Variant(static_cast<int32_t>(s.size()));
}
// Trims the ends. Each inner run of whitespace is cut to its first character, which is kept as it
// is, so "a\t\n b" gives "a\tb".
void TFEXPStringFuncNormalizeSpace::Evaluate(Variant& r) {
  String s;
  if (ArgumentCount() > 0) s = Trim(TextArg(this, 0));
  else if (TXMLDOMNode* n = ContextNode()) s = n->Text();
  auto ws = [](char16_t c) { return c == 9 || c == 10 || c == 13 || c == 32; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  String out;
  bool inRun = false;
  for (size_t i = b; i < e; ++i) {
    if (ws(s[i])) {
      if (!inRun) out += s[i];
      inRun = true;
    } else {
      out += s[i];
      inRun = false;
    }
  }
  r = Variant(out);
}
// Makes one pass for each character of from. Each pass replaces that character by the one at its
// first index in from, or deletes it when to is shorter. Later passes see the text the earlier
// passes wrote. translate("abc","ac","X") gives "Xbc" and then "Xb".
void TFEXPStringFuncTranslate::Evaluate(Variant& r) {
  String s = TextArg(this, 0), from = TextArg(this, 1), to = TextArg(this, 2);
  for (char16_t c : from) {
    size_t i = from.find(c);
    String next;
    for (char16_t x : s) {
      if (x != c) next += x;
      else if (i < to.size()) next += to[i];
    }
    s.swap(next);
  }
  r = Variant(s);
}
void TFEXPBoolFuncBoolean::Evaluate(Variant& r) { r = Variant(XPathBoolean(Arg(0))); }
void TFEXPBoolFuncNot::Evaluate(Variant& r) { r = Variant(!XPathBoolean(Arg(0))); }
void TFEXPBoolFuncTrue::Evaluate(Variant& r) { r = Variant(true); }
void TFEXPBoolFuncFalse::Evaluate(Variant& r) { r = Variant(false); }
// An argument with a dash must equal the whole language, ignoring case. Without a dash it is
// compared with the part before the first dash, so for "en-GB" both lang("en") and lang("EN-gb")
// are true.
void TFEXPBoolFuncLang::Evaluate(Variant& r) {
  String l = TextArg(this, 0);
  TXMLDOMNode* n = ContextNode();
  String lang = n ? n->Lang() : String();
  if (l.find(u'-') != String::npos) {
    r = Variant(LowerCase(lang) == LowerCase(l));
    return;
  }
  auto dash = lang.find(u'-');
  String head = dash == String::npos ? lang : lang.substr(0, dash);
  r = Variant(LowerCase(head) == LowerCase(l));
}
void TFEXPNumberFuncNumber::Evaluate(Variant& r) {
  double d = 0;
  r = XPathNumber(Arg(0), d) ? Variant(d) : Variant(kNaN);
}
// Adds each node's Text, and text that cannot be parsed counts as 0.
void TFEXPNumberFuncSum::Evaluate(Variant& r) {
  TXMLNodeVector list;
  VariantToNodeList(Arg(0), list);
  double s = 0;
  for (auto* n : list) s += StrToExtendedDef(n->Text(), 0);
  r = Variant(s);
}
// Floor and ceiling give an int32 Variant when the value fits, an int64 Variant when it does not,
// and "NaN" outside the int64 range.
void TFEXPNumberFuncFloor::Evaluate(Variant& r) {
  r = NumberOrNaN(this, [](double d) {
    int64_t v = 0;
    return RoundToInt64(std::floor(d), v) ? IntegerVariant(v) : Variant(kNaN);
  });
}
void TFEXPNumberFuncCeiling::Evaluate(Variant& r) {
  r = NumberOrNaN(this, [](double d) {
    int64_t v = 0;
    return RoundToInt64(std::ceil(d), v) ? IntegerVariant(v) : Variant(kNaN);
  });
}
// Rounds half to even, so 2.5 gives 2, and the result always stays an int64 Variant.
void TFEXPNumberFuncRound::Evaluate(Variant& r) {
  r = NumberOrNaN(this, [](double d) {
    int64_t v = 0;
    return RoundToInt64(d, v) ? Variant(v) : Variant(kNaN);
  });
}
void TFEXPNumberFuncAbs::Evaluate(Variant& r) {
  r = NumberOrNaN(this, [](double d) { return Variant(std::fabs(d)); });
}

// ------------------------------------------------------------------ the document model's entry points

namespace {
// A single lock serializes every evaluation, because all of them share one parser.
std::mutex& XPathLock() {
  static std::mutex lock;
  return lock;
}
TXPathFormulaParser& SharedParser() {
  static TXPathFormulaParser parser;
  return parser;
}
}  // namespace

Variant EvaluateXPath(TXMLDOMNode* node, StringView expression) {
  std::lock_guard<std::mutex> guard(XPathLock());
  String text = expression == u"/" ? String(u"/*") : String(expression);
  std::unique_ptr<TFormulaExpr> tree = SharedParser().Parse(text);
  auto* root = static_cast<TXPathFormulaExpr*>(tree.get());
  root->PushContext(node, 1, 1);
  Variant v;
  root->Evaluate(v);
  return v;
}

// A null node gives an empty string. A node gives its Text. An array gives its first item. Any
// other value is converted with AsString.
String TXMLDOMNode::XPathValue(TXMLDOMNode* node, StringView expression) {
  if (!node) return String();
  Variant v = EvaluateXPath(node, expression);
  if (TXMLDOMNode* n = VariantToNode(v)) return n->Text();
  if (v.IsArray()) {
    if (v.ArrayLength() == 0) return String();
    if (TXMLDOMNode* n = VariantToNode(v[0])) return n->Text();
    return v[0].AsString();
  }
  return v.AsString();
}

// Appends to destination without clearing it. Each array item is added as a node's Text or as its
// own text.
void TXMLDOMNode::XPathValues(TXMLDOMNode* node, StringView expression, std::vector<String>& destination) {
  if (!node) return;
  Variant v = EvaluateXPath(node, expression);
  if (TXMLDOMNode* n = VariantToNode(v)) {
    destination.push_back(n->Text());
  } else if (v.IsArray()) {
    for (const auto& item : v.ArrayItems()) {
      if (TXMLDOMNode* n = VariantToNode(item)) destination.push_back(n->Text());
      else destination.push_back(item.AsString());
    }
  } else {
    destination.push_back(v.AsString());
  }
}

}  // namespace olvarn
