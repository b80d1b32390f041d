// The system's XPath dialect compiled onto the formula engine: the parser
// configuration, the root that carries the evaluation context, the node
// classes of paths, axes, predicates and operators, and the function library.
// Rules of the dialect: nodes are collected in the order met (no document
// order, no duplicate removal); "And"/"Or" convert node values to false.
#pragma once

#include <mutex>

#include "core/x_string_list.h"
#include "model/formula.h"
#include "model/xml_dom.h"

namespace olvarn {

// Declares EXPathException with the engine's Exception as its base, so a catch of Exception, as in
// the error tests, also takes the dialect's own errors, such as the node-list message of
// VariantToNodeList.
OLVARN_DECLARE_EXCEPTION(EXPathException, Exception)

using TXMLNodeVector = std::vector<TXMLDOMNode*>;

// A node held in a variant: a reference that does not own the node.
struct TXMLNodeRef : IInterface {
  // Only the pointer is stored: the node's document has to outlive every variant that carries this
  // reference.
  explicit TXMLNodeRef(TXMLDOMNode* node) : Node(node) {}
  TXMLDOMNode* Node;
};

Variant NodeToVariant(TXMLDOMNode* node);
Variant NodeListToVariant(const TXMLNodeVector& list);
// The node of a single node value, or nullptr.
TXMLDOMNode* VariantToNode(const Variant& v);
bool IsNodeSetValue(const Variant& v);
// Appends the nodes of an empty value, a node or a node array; raises
// EXPathException "Variant (%s) is not a dom node list" for anything else.
void VariantToNodeList(const Variant& v, TXMLNodeVector& list);
TXMLDOMNode* FirstNodeOf(const Variant& v);
bool XPathBoolean(const Variant& v);
bool XPathNumber(const Variant& v, double& number);
String XPathString(const Variant& v);
// Joins two node values, left side first. The tests expect duplicates kept ('a | a' lists both a
// elements twice) and a non-node side raising 'ConcatNodesArray bad variant type v1' or 'v2'.
Variant ConcatNodesArray(const Variant& v1, const Variant& v2);

// Root of each compiled XPath tree (CreateRoot makes one, and callers downcast to it). Besides the
// formula, it holds the evaluation context as three parallel stacks, whose top is the current
// node, position and size.
class TXPathFormulaExpr : public TFormulaExpr {
  OLVARN_CLASS(TXPathFormulaExpr)
 public:
  // Non-owning and nullptr unless someone sets it, so readers must allow for null.
  TXStringList* Variables = nullptr;
  // Pushes to all three stacks together so they stay the same length; every push needs one
  // PopContext, as the test with $v does around Eval.
  void PushContext(TXMLDOMNode* node, int position, int size) {
    FNodes.push_back(node);
    FPositions.push_back(position);
    FSizes.push_back(size);
  }
  // An empty stack makes this a no-op, so an unbalanced pop cannot underflow the vectors.
  void PopContext() {
    if (FNodes.empty()) return;
    FNodes.pop_back();
    FPositions.pop_back();
    FSizes.pop_back();
  }
  // With nothing pushed these read nullptr, 0 and 0; otherwise they read the top entry, the last
  // PushContext not yet popped.
  TXMLDOMNode* ContextNode() const { return FNodes.empty() ? nullptr : FNodes.back(); }
  int ContextPosition() const { return FPositions.empty() ? 0 : FPositions.back(); }
  int ContextSize() const { return FSizes.empty() ? 0 : FSizes.back(); }
  int ContextDepth() const { return static_cast<int>(FNodes.size()); }

 private:
  // Index i of each vector belongs to the same context; only PushContext and PopContext change
  // them.
  TXMLNodeVector FNodes;
  std::vector<int> FPositions, FSizes;
};

// Parser for the dialect: CreateRoot supplies the TXPathFormulaExpr root, and CreateIdentifier
// builds the node for a name met in the text, next being the character that follows the name.
class TXPathFormulaParser : public TFormulaParser {
  OLVARN_CLASS(TXPathFormulaParser)
 public:
  TXPathFormulaParser();
  // name=value lines read by "$name".
  TXStringList Variables;
  TFormulaExpr* CreateRoot() override;
  TFEExpression* CreateIdentifier(std::vector<TFEExpression*>& tokens, const String& name, char16_t next) override;
};

// Evaluates an expression with node as context under the XPath lock.
Variant EvaluateXPath(TXMLDOMNode* node, StringView expression);

// ------------------------------------------------------------------ node classes

class TFEXPathFunction : public TFEFunction {
  // Base of the function-like nodes; XRoot and ContextNode let them reach the root's context
  // stack.
  OLVARN_CLASS(TFEXPathFunction)
 public:
  TXPathFormulaExpr* XRoot();
  TXMLDOMNode* ContextNode();
  // A missing argument evaluates to an empty Variant instead of failing, so optional parameters
  // such as name()'s can be read without checking the count.
  Variant Arg(int i) { return Argument(i) ? Argument(i)->Eval() : Variant(); }
};

// Name test: Matches decides which nodes a step keeps, and subclasses narrow or widen it;
// ToFormula writes the name back as it was read.
class TFEXPTagName : public TFEXPathFunction {
  OLVARN_CLASS(TFEXPTagName)
 public:
  // MaxArgs 0: a name never takes an argument list.
  TFEXPTagName() { MaxArgs = 0; }
  String Prefix, LocalName, FullName;
  // Sets the three fields together so FullName, which ToFormula prints, never lags the parts:
  // ('p', 'x') gives 'p:x', and ('', 'a') gives 'a'.
  void SetName(const String& prefix, const String& local) {
    Prefix = prefix;
    LocalName = local;
    FullName = prefix.empty() ? local : prefix + u":" + local;
  }
  virtual bool Matches(TXMLDOMNode* node);
  void Evaluate(Variant& result) override;
  void ToFormula(String& out) override { out += FullName; }
};

class TFEXPNode : public TFEXPTagName {
  OLVARN_CLASS(TFEXPNode)
 public:
  // node() matches any non-null node; text(), comment() and processing-instruction() derive from
  // it and override Matches.
  bool Matches(TXMLDOMNode* node) override { return node != nullptr; }
  void ToFormula(String& out) override { out += u"node()"; }
};
class TFEXPText : public TFEXPNode {
  OLVARN_CLASS(TFEXPText)
 public:
  bool Matches(TXMLDOMNode* node) override;
  void ToFormula(String& out) override { out += u"text()"; }
};
class TFEXPComment : public TFEXPNode {
  OLVARN_CLASS(TFEXPComment)
 public:
  bool Matches(TXMLDOMNode* node) override;
  void ToFormula(String& out) override { out += u"comment()"; }
};
class TFEXPProcessingInstr : public TFEXPNode {
  OLVARN_CLASS(TFEXPProcessingInstr)
 public:
  bool Matches(TXMLDOMNode* node) override;
  void ToFormula(String& out) override { out += u"processing-instruction()"; }
};

class TFEXPAll : public TFEImmediateOperator {
  OLVARN_CLASS(TFEXPAll)
 public:
  void Evaluate(Variant& result) override;
  void ToFormula(String& out) override { out += u"*"; }
};

class TFEXPSelf : public TFEXPathFunction {
  OLVARN_CLASS(TFEXPSelf)
 public:
  // '.' and '..' take no arguments; their text forms round-trip, as in './..'.
  TFEXPSelf() { MaxArgs = 0; }
  void Evaluate(Variant& result) override;
  void ToFormula(String& out) override { out += u"."; }
};
class TFEXPParent : public TFEXPathFunction {
  OLVARN_CLASS(TFEXPParent)
 public:
  TFEXPParent() { MaxArgs = 0; }
  void Evaluate(Variant& result) override;
  void ToFormula(String& out) override { out += u".."; }
};

class TFEXPNodeSetUnaryOperator : public TFEUnaryOperator {
  OLVARN_CLASS(TFEXPNodeSetUnaryOperator)
 public:
  // Priority 99 equals that of the path delimiter and the axes, and is above '|' (98) and the
  // arithmetic operators' 1 and 2, so these prefix operators take their operand before any
  // arithmetic does.
  TFEXPNodeSetUnaryOperator() { Priority = 99; }
  void FilterByOperand(TXMLNodeVector& list);
};
class TFEXPAttribute : public TFEXPNodeSetUnaryOperator {
  OLVARN_CLASS(TFEXPAttribute)
 public:
  void Evaluate(Variant& result) override;
};
class TFEXPDescendantOrSelf : public TFEXPNodeSetUnaryOperator {
  OLVARN_CLASS(TFEXPDescendantOrSelf)
 public:
  void Evaluate(Variant& result) override;
};
class TFEXPRoot : public TFEXPNodeSetUnaryOperator {
  OLVARN_CLASS(TFEXPRoot)
 public:
  void Evaluate(Variant& result) override;
};
class TFEXPGlobalVar : public TFEXPNodeSetUnaryOperator {
  OLVARN_CLASS(TFEXPGlobalVar)
 public:
  void Evaluate(Variant& result) override;
};
// Keeps the engine's default priority, below the path operators', so '-n/@v' negates the whole
// path value and gives -5.
class TFEXPNegation : public TFEUnaryOperator {
  OLVARN_CLASS(TFEXPNegation)
 public:
  void Evaluate(Variant& result) override;
};

class TFEXPPathDelimiter : public TFEBinaryOperator {
  OLVARN_CLASS(TFEXPPathDelimiter)
 public:
  TFEXPPathDelimiter() { Priority = 99; }
  // No spaces around '/', so ToFormula gives 'a/b[1]' back exactly, while '+' keeps its spaces, as
  // in '1 + 2 * 3'.
  bool SpacedOperator() override { return false; }
  void Evaluate(Variant& result) override;
};
class TFEXPAxis : public TFEBinaryOperator {
  OLVARN_CLASS(TFEXPAxis)
 public:
  TFEXPAxis() { Priority = 99; }
  void Evaluate(Variant& result) override;

 protected:
  // Evaluates one named axis from one context node; an unknown name is refused, as 'bogus::a'
  // shows with 'Unknown axis :bogus'.
  Variant EvaluateAxis(const String& axis, TXMLDOMNode* context);
};
class TFEXPathAbbrevDescendantOrSelfBinary : public TFEXPAxis {
  OLVARN_CLASS(TFEXPathAbbrevDescendantOrSelfBinary)
 public:
  void Evaluate(Variant& result) override;
};
class TFEXPFilter;
class TFEXPNameSpaceSeparator : public TFEBinaryOperator {
  OLVARN_CLASS(TFEXPNameSpaceSeparator)
 public:
  // Priority 100, the highest here, so 'p', ':' and 'x' group into one name before any path or
  // axis operator (99) can claim either side; Resolved starts false.
  TFEXPNameSpaceSeparator() { Priority = 100; }
  bool Resolved = false;
  void Resolve();
  void Evaluate(Variant& result) override;
};
class TFEXPOpNodeSetConcat : public TFEBinaryOperator {
  OLVARN_CLASS(TFEXPOpNodeSetConcat)
 public:
  // 98, just under the path operators, so 'a/b | c/d' joins two whole paths.
  TFEXPOpNodeSetConcat() { Priority = 98; }
  void Evaluate(Variant& result) override;
};

class TFEXPMathOperator : public TFEBinaryOperator {
  OLVARN_CLASS(TFEXPMathOperator)
 public:
  // Shared by the five operators below, which supply only Compute on two doubles.
  void Evaluate(Variant& result) override;

 protected:
  virtual Variant Compute(double a, double b) = 0;
};
class TFEXPMathOpAddition : public TFEXPMathOperator {
  OLVARN_CLASS(TFEXPMathOpAddition)
 protected:
  Variant Compute(double a, double b) override { return Variant(a + b); }
};
class TFEXPMathOpSubtraction : public TFEXPMathOperator {
  OLVARN_CLASS(TFEXPMathOpSubtraction)
 protected:
  Variant Compute(double a, double b) override { return Variant(a - b); }
};
class TFEXPMathOpMultiplication : public TFEXPMathOperator {
  OLVARN_CLASS(TFEXPMathOpMultiplication)
 public:
  // Multiplication and division share priority 1, above addition and subtraction, so '1 + 2 * 3'
  // groups as 1 + (2 * 3) and prints back without brackets.
  TFEXPMathOpMultiplication() { Priority = 1; }

 protected:
  Variant Compute(double a, double b) override { return Variant(a * b); }
};
class TFEXPMathOpDivision : public TFEXPMathOperator {
  OLVARN_CLASS(TFEXPMathOpDivision)
 public:
  TFEXPMathOpDivision() { Priority = 1; }

 protected:
  // The tests expect NaN for a zero divisor ('1 div 0') and 1.5 for '6 div 4'.
  Variant Compute(double a, double b) override;
};
class TFEXPMathOpModulo : public TFEXPMathOperator {
  OLVARN_CLASS(TFEXPMathOpModulo)
 public:
  // Priority 2, one above multiplication and division.
  TFEXPMathOpModulo() { Priority = 2; }

 protected:
  // The tests fix its results: '7 mod 2' gives integer 1, '(0 - 7) mod 2' gives integer -1, and '7
  // mod 0' and '1e300 mod 7' give NaN.
  Variant Compute(double a, double b) override;
};

class TFEXPCompOperator : public TFEComparisonOperator {
  OLVARN_CLASS(TFEXPCompOperator)
 public:
  // SetFoldable(false) keeps a comparison from being computed ahead of evaluation; its operands
  // are paths whose values change with the context.
  TFEXPCompOperator() { SetFoldable(false); }
  void Evaluate(Variant& result) override;
  // numeric asks for a comparison as numbers. With a node-set side, the tests expect true if any
  // node fits, so 'a/b = 3' and 'a/b != 3' are both true.
  virtual bool Compare(const Variant& left, const Variant& right, bool numeric) = 0;
};
// Each comparison supplies only Compare; Evaluate in TFEXPCompOperator is shared by all six.
#define OLVARN_XP_COMPARISON(Name)                                            \
  class Name : public TFEXPCompOperator {                                     \
    OLVARN_CLASS(Name)                                                        \
   public:                                                                    \
    bool Compare(const Variant& left, const Variant& right, bool numeric) override; \
  };
OLVARN_XP_COMPARISON(TFEXPCompOpEqual)
OLVARN_XP_COMPARISON(TFEXPCompOpNotEqual)
OLVARN_XP_COMPARISON(TFEXPCompOpInferiorOrEqual)
OLVARN_XP_COMPARISON(TFEXPCompOpInferior)
OLVARN_XP_COMPARISON(TFEXPCompOpSuperiorOrEqual)
OLVARN_XP_COMPARISON(TFEXPCompOpSuperior)
#undef OLVARN_XP_COMPARISON

class TFEXPFilter : public TFEBracketOperator {
  OLVARN_CLASS(TFEXPFilter)
 public:
  // A predicate in brackets. The tests show it counts nodes per parent step, so 'a/b[2]' gives the
  // second b of each a, and chained predicates apply in order, so 'a/b[@id][1]' keeps b(4) only.
  void Evaluate(Variant& result) override;
  void ToFormula(String& out) override;
  void SelectCandidates(TXMLNodeVector& list);
  void ApplyFilter(TXMLNodeVector& list);
  bool MatchesNode(TXMLDOMNode* node);
  // The name node the filter stands on, or nullptr.
  TFEXPTagName* NameOperand();
};

// ------------------------------------------------------------------ functions

#define OLVARN_XP_FUNCTION(Name, Min, Max)           \
  class Name : public TFEXPathFunction {             \
    OLVARN_CLASS(Name)                               \
   public:                                           \
    Name() {                                         \
      MinArgs = Min;                                 \
      MaxArgs = Max;                                 \
    }                                                \
    void Evaluate(Variant& result) override;         \
  };
// MinArgs and MaxArgs are the arity the parser enforces: concat takes 2 to 1024, so "concat('a')"
// fails with 'Not enough parameters'. name(), local-name() and the like take 0 or 1 and read the
// context node when called empty, as 'name()' giving 'r' shows.
OLVARN_XP_FUNCTION(TFEXPNodeFuncLast, 0, 0)
OLVARN_XP_FUNCTION(TFEXPNodeFuncPosition, 0, 0)
OLVARN_XP_FUNCTION(TFEXPNodeFuncCount, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNodeFuncName, 0, 1)
OLVARN_XP_FUNCTION(TFEXPNodeFuncLocalName, 0, 1)
OLVARN_XP_FUNCTION(TFEXPNodeFuncNameSpaceURI, 0, 1)
OLVARN_XP_FUNCTION(TFEXPNodeFuncRoot, 0, 1)
OLVARN_XP_FUNCTION(TFEXPStringFuncString, 1, 1)
OLVARN_XP_FUNCTION(TFEXPStringFuncCodepointsToString, 1, 65535)
OLVARN_XP_FUNCTION(TFEXPStringFuncStringToCodepoints, 1, 1)
OLVARN_XP_FUNCTION(TFEXPStringFuncCodepointEqual, 2, 2)
OLVARN_XP_FUNCTION(TFEXPStringFuncConcat, 2, 1024)
OLVARN_XP_FUNCTION(TFEXPStringFuncSubString, 2, 3)
OLVARN_XP_FUNCTION(TFEXPStringFuncSubStringBefore, 2, 2)
OLVARN_XP_FUNCTION(TFEXPStringFuncSubStringAfter, 2, 2)
OLVARN_XP_FUNCTION(TFEXPStringFuncContains, 2, 2)
OLVARN_XP_FUNCTION(TFEXPStringFuncStartsWith, 2, 2)
OLVARN_XP_FUNCTION(TFEXPStringFuncEndsWith, 2, 2)
OLVARN_XP_FUNCTION(TFEXPStringFuncStringLength, 0, 1)
OLVARN_XP_FUNCTION(TFEXPStringFuncNormalizeSpace, 0, 1)
OLVARN_XP_FUNCTION(TFEXPStringFuncTranslate, 3, 3)
OLVARN_XP_FUNCTION(TFEXPBoolFuncBoolean, 1, 1)
OLVARN_XP_FUNCTION(TFEXPBoolFuncNot, 1, 1)
OLVARN_XP_FUNCTION(TFEXPBoolFuncTrue, 0, 0)
OLVARN_XP_FUNCTION(TFEXPBoolFuncFalse, 0, 0)
OLVARN_XP_FUNCTION(TFEXPBoolFuncLang, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNumberFuncNumber, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNumberFuncSum, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNumberFuncFloor, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNumberFuncCeiling, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNumberFuncRound, 1, 1)
OLVARN_XP_FUNCTION(TFEXPNumberFuncAbs, 1, 1)
#undef OLVARN_XP_FUNCTION

}  // namespace olvarn
