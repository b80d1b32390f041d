/*
 * Implements formula expression trees and the parser that builds them from text. Nodes link to a
 * parent and to a cached root; setters and ReplaceChild delete the child they displace and adopt
 * the new one. Optimize folds constant subtrees by having the parent swap a node for an immediate,
 * which deletes the old node. TFormulaParser::Parse runs Prepare once, scans the text into a flat
 * token list by character class and recursion on brackets, then Reduce binds operators by priority
 * into one tree. The returned root keeps a raw pointer to its parser, which ToFormula and
 * GetFormatSettings use for operator names and format settings, so the parser must outlive the
 * root while those are called.
 */
#include "model/formula.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"

namespace olvarn {

// Each entry pairs a node class with its base; TFormulaExpr derives from the unary operator, so
// the root holds its one subtree as an ordinary operand.
OLVARN_IMPLEMENT_CLASS(TFEExpression, TObject)
OLVARN_IMPLEMENT_CLASS(TFEImmediate, TFEExpression)
OLVARN_IMPLEMENT_CLASS(TFEImmediateVar, TFEImmediate)
OLVARN_IMPLEMENT_CLASS(TFEImmediateNum, TFEImmediate)
OLVARN_IMPLEMENT_CLASS(TFEImmediateBool, TFEImmediate)
OLVARN_IMPLEMENT_CLASS(TFEImmediateString, TFEImmediate)
OLVARN_IMPLEMENT_CLASS(TFEImmediateDateTime, TFEImmediate)
OLVARN_IMPLEMENT_CLASS(TFEOperator, TFEExpression)
OLVARN_IMPLEMENT_CLASS(TFEImmediateOperator, TFEOperator)
OLVARN_IMPLEMENT_CLASS(TFEUnaryOperator, TFEOperator)
OLVARN_IMPLEMENT_CLASS(TFEBinaryOperator, TFEOperator)
OLVARN_IMPLEMENT_CLASS(TFEFunction, TFEExpression)
OLVARN_IMPLEMENT_CLASS(TFormulaExpr, TFEUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEBracketOperator, TFEFunction)
OLVARN_IMPLEMENT_CLASS(TFEComparisonOperator, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEBooleanOperator, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TFEBoolOr, TFEBooleanOperator)
OLVARN_IMPLEMENT_CLASS(TFEBoolAnd, TFEBooleanOperator)
OLVARN_IMPLEMENT_CLASS(TFormulaParserRegistrationHelper, TObject)
OLVARN_IMPLEMENT_CLASS(TFormulaParser, TObject)

namespace {
// Thrown by node kinds that have no children to replace, and by ParseExpression paths through the
// assertion checks.
[[noreturn]] void Unsupported() { throw EAssertionFailed(u"Unsupported"); }
[[noreturn]] void SyntaxError(const String& message) { throw ESyntaxError(message); }
// The message carries only the offset as text, with no description.
[[noreturn]] void SyntaxErrorAt(int pos) { throw ESyntaxError(IntToStr(pos)); }
// ASCII only; ToFormula uses it to decide whether a word-named prefix operator needs a space
// before its operand.
bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
}  // namespace

// Arrays are checked before the type switch, so any array is eetArray whatever its items hold.
// Types not listed, such as currency, map to eetVariant.
TFEExpressionEvaluateType VariantEvaluateType(const Variant& v) {
  if (v.IsArray()) return eetArray;
  switch (v.VType()) {
    case varInteger:
    case varSingle:
    case varDouble:
    case varInt64:
      return eetNumeric;
    case varDate:
      return eetDateTime;
    case varBoolean:
      return eetBoolean;
    case varUString:
      return eetString;
    default:
      return eetVariant;
  }
}

// Up to 15 significant digits in general format with the invariant format settings, so formula
// text does not follow the user's settings.
String FloatToFormulaText(double value) { return FloatToStrF(value, TFloatFormat::ffGeneral, 15, 0, InvariantFormatSettings()); }

namespace {
// Wraps in double quotes and doubles each embedded quote, e.g. a"b becomes "a""b", which
// ReadString reads back as one quote.
String QuoteFormula(StringView s) {
  String out = u"\"";
  for (char16_t c : s) {
    out += c;
    if (c == u'"') out += c;
  }
  out += u'"';
  return out;
}
}  // namespace

// Arrays render recursively as List(...), e.g. an array of 1 and x gives List(1, "x"). Empty and
// null give an empty string, dates and currency their float value, text is quoted, and all other
// types use AsString.
String VariantToFormula(const Variant& v) {
  if (v.IsArray()) {
    String out = u"List(";
    const auto& items = v.ArrayItems();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += u", ";
      out += VariantToFormula(items[i]);
    }
    return out + u")";
  }
  switch (v.VType()) {
    case varEmpty:
    case varNull:
      return String();
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
      return FloatToFormulaText(v.AsDouble());
    case varOleStr:
    case varString:
    case varUString:
      return QuoteFormula(v.AsString());
    default:
      return v.AsString();
  }
}

// ------------------------------------------------------------------ TFEExpression

void TFEExpression::Visit(const std::function<void(TFEExpression*)>& callback) { callback(this); }

// Wraps the result of Eval in a shared boxed variant.
std::shared_ptr<IVariant> TFEExpression::EvaluateBoxed() { return std::make_shared<TBoxedVariant>(Eval()); }

// A value convertible to a float is returned; a value recognised as error text is rethrown as
// EEvalError; any other text, such as abc, yields 0.
double TFEExpression::EvaluateAsFloat() {
  Variant v = Eval();
  double d = 0;
  if (VariantTryToFloat(v, d)) return d;
  if (VariantIsErrorText(v)) throw EEvalError(v.AsString());
  return 0;
}

String TFEExpression::EvaluateAsString() { return VariantToDisplayString(Eval()); }

// ORs the flags of all children recursively; a node without children contributes 0 and null child
// slots are skipped.
uint32_t TFEExpression::FeatureFlags() {
  std::vector<TFEExpression*> children;
  Children(children);
  uint32_t flags = 0;
  for (auto* c : children)
    if (c) flags |= c->FeatureFlags();
  return flags;
}

// Leaf nodes hold no children, so any attempt to replace one is an error.
void TFEExpression::ReplaceChild(TFEExpression*, TFEExpression*) { Unsupported(); }

// Walks up the parent chain; the root class overrides this to ask its parser. A detached node
// whose top is not a TFormulaExpr gets nullptr from Root and falls through to the global settings;
// the r != this test keeps a root without an override from calling itself.
const TFormatSettings& TFEExpression::GetFormatSettings() {
  if (Parent) return Parent->GetFormatSettings();
  if (auto* r = Root(); r && r != this) return r->GetFormatSettings();
  return FormatSettings();
}

// The root is cached after the first lookup; Adopt clears the cache of the adopted node so it is
// recomputed under its new parent.
TFormulaExpr* TFEExpression::Root() {
  if (FRoot) return FRoot;
  if (Parent) FRoot = Parent->Root();
  else FRoot = dynamic_cast<TFormulaExpr*>(this);
  return FRoot;
}

// Null children are accepted and ignored, so setters may clear a slot.
void TFEExpression::Adopt(TFEExpression* child) {
  if (!child) return;
  child->Parent = this;
  child->FRoot = nullptr;
}

// Requires a parent, since the swap goes through the parent's ReplaceChild. The immediate kind
// comes from this node's own evaluate type, falling back to the value's type when that is
// eetVariant; e.g. a numeric node folded to 7 becomes TFEImmediateNum(7). This node is deleted by
// the swap, so callers must not touch it after the call returns.
TFEExpression* TFEExpression::ReplaceWithImmediate(const Variant& value) {
  Check(Parent != nullptr, u"ReplaceWithImmediate without parent");
  TFEExpressionEvaluateType kind = EvaluateType();
  if (kind == eetVariant) kind = VariantEvaluateType(value);
  TFEExpression* node;
  switch (kind) {
    case eetNumeric: node = new TFEImmediateNum(value.AsDouble()); break;
    case eetString: node = new TFEImmediateString(value.AsString()); break;
    case eetDateTime: node = new TFEImmediateDateTime(value.AsDouble()); break;
    case eetBoolean: node = new TFEImmediateBool(value.AsBoolean()); break;
    default: node = new TFEImmediateVar(value); break;
  }
  // Parent is copied to a local before the swap because the member is gone once this node is
  // freed.
  node->Parent = Parent;
  TFEExpression* parent = Parent;
  parent->ReplaceChild(this, node);  // frees this node
  return node;
}

// Numeric text converts; error text is rethrown as EEvalError; other text yields 0, mirroring the
// base EvaluateAsFloat.
double TFEImmediateString::EvaluateAsFloat() {
  double d = 0;
  if (TryStrToExtended(Value, d)) return d;
  if (VariantIsErrorText(Variant(Value))) throw EEvalError(Value);
  return 0;
}

void TFEImmediateString::ToFormula(String& out) { out += QuoteFormula(Value); }

// Splits the date-time into whole days and a fraction: 45000.5 shows date and time, 45000 shows
// only the date, and 0.25 shows only the time, because a zero day part means a pure time.
String TFEImmediateDateTime::EvaluateAsString() {
  const double day = std::trunc(Value);
  const double time = Value - day;
  const auto& fs = GetFormatSettings();
  if (day != 0) {
    if (time != 0) return FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", Value, fs);
    return FormatDateTime(u"yyyy-mm-dd", Value, fs);
  }
  return FormatDateTime(u"hh:nn:ss.zzz", Value, fs);
}

// ------------------------------------------------------------------ operators

void TFEUnaryOperator::SetOperand(TFEExpression* operand) {
  // Assigning the current operand again is a no-op; without this check the node would be deleted
  // and then stored. Any previous operand is deleted, so the node owns what it is given.
  if (FOperand == operand) return;
  delete FOperand;
  FOperand = operand;
  Adopt(operand);
}

// Pre-order: this node first, then its operand.
void TFEUnaryOperator::Visit(const std::function<void(TFEExpression*)>& callback) {
  callback(this);
  if (FOperand) FOperand->Visit(callback);
}

// The name comes from the parser's prefix table when the root has a parser, else the class name. A
// binary operand is wrapped, e.g. a minus on a + b gives -(a + b); a name starting with a letter
// or underscore is followed by a space, as in not x.
void TFEUnaryOperator::ToFormula(String& out) {
  String name = Root() && Root()->Parser ? Root()->Parser->OperatorName(this) : ClassName();
  if (!FOperand) {
    out += name;
    return;
  }
  out += name;
  if (dynamic_cast<TFEBinaryOperator*>(FOperand)) {
    out += u'(';
    FOperand->ToFormula(out);
    out += u')';
  } else {
    if (!name.empty() && (IsAsciiLetter(name[0]) || name[0] == u'_')) out += u' ';
    FOperand->ToFormula(out);
  }
}

// Children are folded first so the operand can already be an immediate. Folding needs a parent for
// the swap, so a parentless node only optimizes below itself. After ReplaceWithImmediate this
// object is deleted, hence the immediate return.
bool TFEUnaryOperator::Optimize() {
  if (FOperand) FOperand->Optimize();
  if (Foldable() && Parent && dynamic_cast<TFEImmediate*>(FOperand)) {
    ReplaceWithImmediate(Eval());
    return true;
  }
  return false;
}

// Only the current operand can be replaced; the old one is deleted after the pointer is swapped.
void TFEUnaryOperator::ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) {
  Check(oldChild != nullptr && oldChild == FOperand, u"Unsupported");
  FOperand = newChild;
  delete oldChild;
  Adopt(newChild);
}

// Same ownership rule as SetOperand: the displaced left operand is deleted.
void TFEBinaryOperator::SetLeft(TFEExpression* node) {
  if (FLeft == node) return;
  delete FLeft;
  FLeft = node;
  Adopt(node);
}
// The displaced right operand is deleted; passing the current right node does nothing.
void TFEBinaryOperator::SetRight(TFEExpression* node) {
  if (FRight == node) return;
  delete FRight;
  FRight = node;
  Adopt(node);
}
// Hands ownership of the left operand to the caller without deleting it; the cached root is left
// as it was.
TFEExpression* TFEBinaryOperator::DetachLeft() {
  auto* n = FLeft;
  FLeft = nullptr;
  if (n) n->Parent = nullptr;
  return n;
}
// Detaching before a node is moved elsewhere keeps ReplaceChild or a setter from deleting it.
TFEExpression* TFEBinaryOperator::DetachRight() {
  auto* n = FRight;
  FRight = nullptr;
  if (n) n->Parent = nullptr;
  return n;
}

// Pre-order: this node, then the left subtree, then the right subtree.
void TFEBinaryOperator::Visit(const std::function<void(TFEExpression*)>& callback) {
  callback(this);
  if (FLeft) FLeft->Visit(callback);
  if (FRight) FRight->Visit(callback);
}

// Counts every node below this one, excluding itself; for a + b * c the plus counts 1 for a and 1
// + 2 for the product, giving 4.
int TFEBinaryOperator::DescendantCount() const {
  int n = 0;
  if (FLeft) n += 1 + FLeft->DescendantCount();
  if (FRight) n += 1 + FRight->DescendantCount();
  return n;
}

// Only binary operands can need brackets. A lower-priority operand always does; at equal priority
// the right side always does, so a - (b - c) keeps its grouping, and the left side does only when
// its evaluate type differs from this operator's.
bool TFEBinaryOperator::NeedsBrackets(TFEExpression* operand, bool isRight) {
  auto* b = dynamic_cast<TFEBinaryOperator*>(operand);
  if (!b) return false;
  if (b->Priority < Priority) return true;
  if (b->Priority == Priority) {
    if (isRight) return true;
    return b->EvaluateType() != EvaluateType();
  }
  return false;
}

// Each side is rendered with brackets where NeedsBrackets asks for them; SpacedOperator decides
// whether the name is surrounded by spaces.
void TFEBinaryOperator::ToFormula(String& out) {
  String name = Root() && Root()->Parser ? Root()->Parser->OperatorName(this) : ClassName();
  auto side = [&](TFEExpression* n, bool right) {
    if (!n) return;
    if (NeedsBrackets(n, right)) {
      out += u'(';
      n->ToFormula(out);
      out += u')';
    } else {
      n->ToFormula(out);
    }
  };
  side(FLeft, false);
  if (SpacedOperator()) out += u' ';
  out += name;
  if (SpacedOperator()) out += u' ';
  side(FRight, true);
}

// Both sides are folded first; the whole operator folds only when both are immediates, it is
// Foldable and it has a parent.
bool TFEBinaryOperator::Optimize() {
  if (FLeft) FLeft->Optimize();
  if (FRight) FRight->Optimize();
  if (Foldable() && Parent && dynamic_cast<TFEImmediate*>(FLeft) && dynamic_cast<TFEImmediate*>(FRight)) {
    ReplaceWithImmediate(Eval());
    return true;
  }
  return false;
}

// The old child must be one of the two operands; it is deleted after its slot takes the new node.
void TFEBinaryOperator::ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) {
  Check(oldChild != nullptr && (oldChild == FLeft || oldChild == FRight), u"Unsupported");
  if (oldChild == FLeft) FLeft = newChild;
  else FRight = newChild;
  delete oldChild;
  Adopt(newChild);
}

// Arguments are deleted in reverse order of their positions.
TFEFunction::~TFEFunction() {
  for (auto it = FArguments.rbegin(); it != FArguments.rend(); ++it) delete *it;
}

// Throws EListError for any index outside 0 to ArgumentCount() - 1.
TFEExpression* TFEFunction::Argument(int index) const {
  if (index < 0 || index >= ArgumentCount()) throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return FArguments[static_cast<size_t>(index)];
}

// Argument is called only for its bounds check, so an invalid index throws before anything is
// deleted.
void TFEFunction::SetArgument(int index, TFEExpression* node) {
  Argument(index);
  auto& slot = FArguments[static_cast<size_t>(index)];
  if (slot == node) return;
  delete slot;
  slot = node;
  Adopt(node);
}

// Appends without checks, so a null argument may be stored; Visit and ToFormula skip null slots.
void TFEFunction::AddArgument(TFEExpression* node) {
  FArguments.push_back(node);
  Adopt(node);
}

// Constant means every argument is present, reports IsConstant and has a scalar type; variant and
// array arguments disqualify the call.
bool TFEFunction::ArgumentsAreConstant() {
  for (auto* a : FArguments) {
    if (!a || !a->IsConstant()) return false;
    auto t = a->EvaluateType();
    if (t != eetNumeric && t != eetString && t != eetDateTime && t != eetBoolean) return false;
  }
  return true;
}

void TFEFunction::Visit(const std::function<void(TFEExpression*)>& callback) {
  callback(this);
  for (auto* a : FArguments)
    if (a) a->Visit(callback);
}

// A null argument slot still counts as one descendant.
int TFEFunction::DescendantCount() const {
  int n = 0;
  for (auto* a : FArguments) n += 1 + (a ? a->DescendantCount() : 0);
  return n;
}

// Writes the arguments comma-separated inside parentheses; a null slot leaves an empty gap between
// commas.
void TFEFunction::ArgumentsToText(String& out) {
  out += u'(';
  for (size_t i = 0; i < FArguments.size(); ++i) {
    if (i) out += u", ";
    if (FArguments[i]) FArguments[i]->ToFormula(out);
  }
  out += u')';
}

// Uses the name registered with the parser (in its documented spelling), else the class name.
void TFEFunction::ToFormula(String& out) {
  out += Root() && Root()->Parser ? Root()->Parser->OperatorName(this) : ClassName();
  ArgumentsToText(out);
}

// Does nothing unless the function has feSimplify. Optimizing an argument may swap it through
// ReplaceChild, so the slot is read again instead of reusing a. With zero arguments allConstant
// stays true, so a foldable no-argument call with a parent is folded too; once folded, this node
// is deleted.
bool TFEFunction::CheckArguments() {
  if (!(Flags & feSimplify)) return false;
  bool allConstant = true;
  for (size_t i = 0; i < FArguments.size(); ++i) {
    TFEExpression* a = FArguments[i];
    if (!a) {
      allConstant = false;
      continue;
    }
    if (!dynamic_cast<TFEImmediate*>(a)) a->Optimize();  // may replace FArguments[i]
    if (!dynamic_cast<TFEImmediate*>(FArguments[i])) allConstant = false;
  }
  if (allConstant && Foldable() && Parent) {
    ReplaceWithImmediate(Eval());
    return true;
  }
  return false;
}

// Replaces the first slot holding oldChild and deletes it; a pointer not among the arguments is an
// error.
void TFEFunction::ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) {
  auto it = oldChild ? std::find(FArguments.begin(), FArguments.end(), oldChild) : FArguments.end();
  Check(it != FArguments.end(), u"Unsupported");
  *it = newChild;
  delete oldChild;
  Adopt(newChild);
}

// The operand is the expression that the bracket's arguments apply to; the previous operand is
// deleted.
void TFEBracketOperator::SetOperand(TFEExpression* node) {
  if (FOperand == node) return;
  delete FOperand;
  FOperand = node;
  Adopt(node);
}

// Arguments are visited before the operand, although ToFormula writes the operand first.
void TFEBracketOperator::Visit(const std::function<void(TFEExpression*)>& callback) {
  callback(this);
  for (auto* a : FArguments)
    if (a) a->Visit(callback);
  if (FOperand) FOperand->Visit(callback);
}

int TFEBracketOperator::DescendantCount() const {
  return TFEFunction::DescendantCount() + (FOperand ? 1 + FOperand->DescendantCount() : 0);
}

// Renders the operand followed by its arguments in square brackets, e.g. x[1, 2].
void TFEBracketOperator::ToFormula(String& out) {
  if (FOperand) FOperand->ToFormula(out);
  out += u'[';
  for (size_t i = 0; i < FArguments.size(); ++i) {
    if (i) out += u", ";
    if (FArguments[i]) FArguments[i]->ToFormula(out);
  }
  out += u']';
}

// Optimizes the operand, then CheckArguments may fold the whole bracket, which deletes this node.
bool TFEBracketOperator::Optimize() {
  if (FOperand) FOperand->Optimize();
  return CheckArguments();
}

// The operand is matched first; anything else must be one of the arguments.
void TFEBracketOperator::ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) {
  if (oldChild && oldChild == FOperand) {
    FOperand = newChild;
    delete oldChild;
    Adopt(newChild);
    return;
  }
  TFEFunction::ReplaceChild(oldChild, newChild);
}

// ------------------------------------------------------------------ root

void TFormulaExpr::Evaluate(Variant& result) {
  // A root with no operand evaluates to Null. Evaluation errors become values: EEvalError yields
  // its message, and variant or conversion errors yield #VAL!; other exceptions propagate.
  if (!FOperand) {
    result = Variant::Null();
    return;
  }
  try {
    FOperand->Evaluate(result);
  } catch (const EEvalError& e) {
    result = Variant(e.Message());
  } catch (const EVariantError&) {
    result = Variant(u"#VAL!");
  } catch (const EConvertError&) {
    result = Variant(u"#VAL!");
  }
}

// Errors yield -1; unlike Evaluate, only EEvalError and EVariantTypeCastError are caught here.
double TFormulaExpr::EvaluateAsFloat() {
  if (!FOperand) return 0;
  try {
    return FOperand->EvaluateAsFloat();
  } catch (const EEvalError&) {
    return -1;
  } catch (const EVariantTypeCastError&) {
    return -1;
  }
}

// EEvalError yields its message as the text and a type-cast error yields #VAL!.
String TFormulaExpr::EvaluateAsString() {
  if (!FOperand) return String();
  try {
    return FOperand->EvaluateAsString();
  } catch (const EEvalError& e) {
    return e.Message();
  } catch (const EVariantTypeCastError&) {
    return u"#VAL!";
  }
}

// The root has no parent, so it can never be replaced; it only optimizes its operand, which may
// swap itself through this root's ReplaceChild, and always reports false.
bool TFormulaExpr::Optimize() {
  if (FOperand) FOperand->Optimize();
  return false;
}

// The root takes its settings from the parser that built it, else from the global settings.
const TFormatSettings& TFormulaExpr::GetFormatSettings() {
  if (Parser) return Parser->GetFormatSettings();
  return FormatSettings();
}

// Constant only when both sides are present, constant and numeric, string or boolean; date-time
// sides are not counted as constant here, unlike ArgumentsAreConstant.
bool TFEComparisonOperator::IsConstant() {
  auto ok = [](TFEExpression* n) {
    if (!n || !n->IsConstant()) return false;
    auto t = n->EvaluateType();
    return t == eetNumeric || t == eetString || t == eetBoolean;
  };
  return ok(FLeft) && ok(FRight);
}

namespace {
// A missing node or a value that does not convert to boolean counts as false.
bool BoolOf(TFEExpression* n) { return n ? VariantToBooleanDef(n->Eval(), false) : false; }
}  // namespace

// Short-circuits: the right side is not evaluated when the left is true.
void TFEBoolOr::Evaluate(Variant& result) {
  if (BoolOf(FLeft)) {
    result = Variant(true);
    return;
  }
  result = Variant(BoolOf(FRight));
}

// Short-circuits: the right side is not evaluated when the left is false.
void TFEBoolAnd::Evaluate(Variant& result) {
  if (!BoolOf(FLeft)) {
    result = Variant(false);
    return;
  }
  result = Variant(BoolOf(FRight));
}

namespace {
// Replaces `node` in its parent by `keep` (a child of node, detached first).
void ReplaceByChild(TFEExpression* node, TFEExpression* keep) {
  // The kept child must already be detached, otherwise deleting node through ReplaceChild would
  // delete it as well.
  TFEExpression* parent = node->Parent;
  parent->ReplaceChild(node, keep);  // frees node, adopts keep
}
}  // namespace

// A full fold is tried first. Otherwise one immediate side decides: a true side makes the whole or
// true, a false side leaves the other side, e.g. false or x becomes x. Both paths go through the
// parent and delete this node, so a parentless or is left alone.
bool TFEBoolOr::Optimize() {
  if (TFEBinaryOperator::Optimize()) return true;
  if (!Parent) return false;
  if (dynamic_cast<TFEImmediate*>(FLeft)) {
    if (BoolOf(FLeft)) {
      ReplaceWithImmediate(Variant(true));
    } else {
      ReplaceByChild(this, DetachRight());
    }
    return true;
  }
  if (dynamic_cast<TFEImmediate*>(FRight)) {
    if (BoolOf(FRight)) {
      ReplaceWithImmediate(Variant(true));
    } else {
      ReplaceByChild(this, DetachLeft());
    }
    return true;
  }
  return false;
}

// Mirrors the or case: a false side makes the whole and false, a true side leaves the other side,
// e.g. true and x becomes x.
bool TFEBoolAnd::Optimize() {
  if (TFEBinaryOperator::Optimize()) return true;
  if (!Parent) return false;
  if (dynamic_cast<TFEImmediate*>(FLeft)) {
    if (!BoolOf(FLeft)) {
      ReplaceWithImmediate(Variant(false));
    } else {
      ReplaceByChild(this, DetachRight());
    }
    return true;
  }
  if (dynamic_cast<TFEImmediate*>(FRight)) {
    if (!BoolOf(FRight)) {
      ReplaceWithImmediate(Variant(false));
    } else {
      ReplaceByChild(this, DetachLeft());
    }
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ documentation, registry

int TFormularFunctionDocs::IndexOfFunction(StringView name) const {
  // Case-insensitive linear search returning the first match, or -1 when none matches.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (LowerCase(FItems[i]->Name) == LowerCase(name)) return static_cast<int>(i);
  return -1;
}

namespace {
using KeyMap = std::map<String, std::vector<TClass>>;
// A lazily created map from class name to key to the list of registered classes; the pointer is
// returned by reference so FreeClassRegistry can reset it.
std::map<String, KeyMap>*& Registry() {
  static std::map<String, KeyMap>* registry = nullptr;
  return registry;
}
}  // namespace

// Creates the registry on first use; duplicates are kept and classes are appended in registration
// order.
void RegisterClassForName(StringView className, StringView key, TClass cls) {
  auto*& r = Registry();
  if (!r) r = new std::map<String, KeyMap>();
  (*r)[String(className)][String(key)].push_back(cls);
}

// Looks up the exact class name only, not its base classes, and returns a copy of the list; an
// unknown class or key, or a null class, gives an empty list.
std::vector<TClass> FindRegisteredClasses(TClass forClass, StringView key) {
  auto* r = Registry();
  if (!r || !forClass) return {};
  auto it = r->find(forClass->ClassName());
  if (it == r->end()) return {};
  auto k = it->second.find(String(key));
  if (k == it->second.end()) return {};
  return k->second;
}

// After freeing, the next registration creates a fresh registry.
void FreeClassRegistry() {
  delete Registry();
  Registry() = nullptr;
}

// ------------------------------------------------------------------ parser

TCharSet MakeCharSet(const char* members) {
  TCharSet set;
  for (const char* p = members; *p; ++p) {
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (p[1] == '-' && p[2] && alnum(p[0]) && alnum(p[2])) {
      for (int c = static_cast<unsigned char>(p[0]); c <= static_cast<unsigned char>(p[2]); ++c) set.set(static_cast<size_t>(c));
      p += 2;
    } else {
      set.set(static_cast<unsigned char>(*p));
    }
  }
  return set;
}

// Identifiers start with a letter, underscore or $, and may contain digits and dots, so a.b reads
// as one identifier. The operator body set adds # , and ; to the start set, so longer registered
// operators may contain them.
TFormulaParser::TFormulaParser() {
  FIdentifierStart = MakeCharSet("$A-Z_a-z");
  FIdentifierBody = MakeCharSet("$.0-9A-Z_a-z");
  FOperatorStart = MakeCharSet("!%&*+-/:<=>?@^|");
  FOperatorBody = MakeCharSet("!#%&*+,-/:;<=>?@^|");
}

// Keys are lower-cased, so operators match case-insensitively; a duplicate throws
// EStringListError. The longest key across all operator tables bounds how far ReadOperator looks
// ahead.
void TFormulaParser::AddToTable(Table& table, StringView token, TClass cls) {
  String key = LowerCase(token);
  if (table.count(key)) throw EStringListError(u"La liste de cha\u00EEnes n'autorise pas les doublons");
  table[key] = cls;
  FMaxOperatorLength = std::max(FMaxOperatorLength, key.size());
}

// The three operator tables are kept apart so FindOperator can pick a prefix or immediate reading
// only where an operand is expected.
void TFormulaParser::RegisterUnaryOperator(StringView token, TClass cls) { AddToTable(FPrefix, token, cls); }
void TFormulaParser::RegisterBinaryOperator(StringView token, TClass cls) { AddToTable(FBinary, token, cls); }
void TFormulaParser::RegisterImmediateOperator(StringView token, TClass cls) { AddToTable(FImmediate, token, cls); }

// Registers a function with a variant result and no argument documentation; the display name
// defaults to the name.
void TFormulaParser::RegisterFunction(StringView name, TClass cls, StringView displayName) {
  RegisterFunction(name, cls, eetVariant, {}, {}, {}, displayName);
}

// Unlike operators, re-registering a function replaces both its class and its documentation entry
// instead of throwing. The documentation keeps the name in its given spelling, which OperatorName
// uses when writing formulas back.
void TFormulaParser::RegisterFunction(StringView name, TClass cls, TFEExpressionEvaluateType resultType,
                                      std::vector<String> argumentNames, TFEExpressionEvaluateTypes argumentTypes,
                                      StringView description, StringView displayName) {
  String key = LowerCase(name);
  if (FFunctions.erase(key)) {
    int i = FDocs.IndexOfFunction(name);
    if (i >= 0) FDocs.Delete(i);
  }
  FFunctions[key] = cls;
  auto doc = std::make_shared<TFormularFunctionDoc>();
  doc->Name = String(name);
  doc->Description = String(description);
  doc->DisplayName = displayName.empty() ? String(name) : String(displayName);
  doc->ResultType = resultType;
  doc->ArgumentNames = std::move(argumentNames);
  doc->ArgumentTypes = std::move(argumentTypes);
  FDocs.Add(std::move(doc));
}

// Names are lower-cased before CreateVariable; the base class returns null there, so a bare name
// must resolve to a function unless a subclass supplies variables.
TFEExpression* TFormulaParser::CreateIdentifier(std::vector<TFEExpression*>& tokens, const String& name, char16_t next) {
  return CreateVariable(tokens, LowerCase(name), next);
}

TFEExpression* TFormulaParser::CreateVariable(std::vector<TFEExpression*>&, const String&, char16_t) { return nullptr; }

TFormulaExpr* TFormulaParser::CreateRoot() { return new TFormulaExpr(); }

namespace {
// Returns the first key, in lower-case map order, whose class matches exactly; an empty string
// when none does.
String FindByClass(const std::map<String, TClass>& table, TClass cls) {
  for (const auto& [k, v] : table)
    if (v == cls) return k;
  return String();
}
// Throws when the class is null or does not produce an expression node, deleting any object that
// was made.
TFEExpression* NewNode(TClass cls) {
  TObject* o = cls ? cls->NewInstance() : nullptr;
  auto* n = dynamic_cast<TFEExpression*>(o);
  if (!n) {
    delete o;
    throw EAssertionFailed(u"Not an expression class");
  }
  return n;
}
}  // namespace

// Finds the token registered for the node's exact class; for functions the lower-case key is
// mapped back to the documented name, so a function registered as Sum is written as Sum.
// Unregistered classes get a placeholder built from the class name.
String TFormulaParser::OperatorName(TFEExpression* node) {
  if (dynamic_cast<TFEUnaryOperator*>(node)) {
    String s = FindByClass(FPrefix, node->ClassType());
    return s.empty() ? u"UnknownUnary" + node->ClassName() : s;
  }
  if (dynamic_cast<TFEBinaryOperator*>(node)) {
    String s = FindByClass(FBinary, node->ClassType());
    if (s.empty()) return u"UnknownBinary_" + node->ClassName();
    return s;
  }
  if (dynamic_cast<TFEFunction*>(node)) {
    String s = FindByClass(FFunctions, node->ClassType());
    if (s.empty()) return u"UnknownFunction_" + node->ClassName();
    int i = FDocs.IndexOfFunction(s);
    return i >= 0 ? FDocs[i].Name : s;
  }
  return u"Unknown";
}

// Where an operand is expected, prefix and then immediate operators win over binary ones, so a
// token in both tables, such as a minus, reads as prefix there and as binary after a value.
TClass TFormulaParser::FindOperator(StringView token, bool unaryAllowed) {
  String key = LowerCase(token);
  if (unaryAllowed) {
    if (auto it = FPrefix.find(key); it != FPrefix.end()) return it->second;
    if (auto it = FImmediate.find(key); it != FImmediate.end()) return it->second;
  }
  if (auto it = FBinary.find(key); it != FBinary.end()) return it->second;
  return nullptr;
}

// Returns a new node of the registered class, or null when the name is not a function.
TFEExpression* TFormulaParser::CreateFunction(StringView name) {
  auto it = FFunctions.find(LowerCase(name));
  return it == FFunctions.end() ? nullptr : NewNode(it->second);
}

// Classes: 0 invalid, 1 space, 2 identifier start, 3 operator start, 4 number, 5 quote, 6 to 9
// round and square brackets, 10 and 11 braces, 12 comma, 13 semicolon. ASCII goes through the
// table built by Prepare; above it, character 0xB6 counts as space and Unicode letters as
// identifier starts.
uint8_t TFormulaParser::CharClass(char16_t c) const {
  if (c < 128) return FClassTable[c];
  if (c == 0xB6) return 1;
  return u_isalpha(c) ? 2 : 0;
}

// Runs once per parser: first the registration helpers listed for RegistrationClass() under
// RegisterOperators, then the class table. The identifier and operator start sets are applied last
// and take precedence over the earlier entries; the dot stays a number character because it is not
// an identifier start.
void TFormulaParser::Prepare() {
  if (FPrepared) return;
  for (TClass cls : FindRegisteredClasses(RegistrationClass(), u"RegisterOperators")) {
    Check(cls && cls->InheritsFrom(&TFormulaParserRegistrationHelper::StaticClass()),
          u"Registered class is not a registration helper");
    std::unique_ptr<TObject> helper(cls->NewInstance());
    Check(helper != nullptr, u"Registration helper cannot be created");
    static_cast<TFormulaParserRegistrationHelper*>(helper.get())->Register(this);
  }
  std::fill(std::begin(FClassTable), std::end(FClassTable), uint8_t(0));
  FClassTable[u' '] = FClassTable[9] = FClassTable[10] = FClassTable[13] = 1;
  for (char16_t c = u'0'; c <= u'9'; ++c) FClassTable[c] = 4;
  FClassTable[u'.'] = 4;
  FClassTable[u'"'] = FClassTable[u'\''] = 5;
  FClassTable[u'('] = 6;
  FClassTable[u')'] = 7;
  FClassTable[u'['] = 8;
  FClassTable[u']'] = 9;
  FClassTable[u'{'] = 10;
  FClassTable[u'}'] = 11;
  FClassTable[u','] = 12;
  FClassTable[u';'] = 13;
  for (size_t c = 0; c < 128; ++c) {
    if (FIdentifierStart.test(c)) FClassTable[c] = 2;
    else if (FOperatorStart.test(c)) FClassTable[c] = 3;
  }
  FPrepared = true;
}

// Positions are 1-based. Reads while the character is an ASCII identifier-body character or any
// Unicode letter or digit; from ab.c+1 at 1 it returns ab.c and leaves pos at 5.
String TFormulaParser::ReadIdentifier(const String& text, int& pos) {
  const int start = pos;
  const int len = static_cast<int>(text.size());
  while (pos <= len) {
    char16_t c = text[static_cast<size_t>(pos - 1)];
    if (c <= 127 ? FIdentifierBody.test(c) : (u_isalnum(c) != 0)) ++pos;
    else break;
  }
  return text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(pos - start));
}

// Longest match: the text grows one body character at a time up to the longest registered
// operator, remembering the longest registered prefix. With < and <= registered, <=5 yields <= and
// pos advances by 2; returns null without moving pos when nothing matches.
TFEExpression* TFormulaParser::ReadOperator(const String& text, int& pos, bool unaryAllowed) {
  const int len = static_cast<int>(text.size());
  int p = pos;
  int best = 0;
  TClass cls = nullptr;
  while (p <= len && static_cast<size_t>(p - pos) < FMaxOperatorLength) {
    char16_t c = text[static_cast<size_t>(p - 1)];
    if (c > 255 || !FOperatorBody.test(c)) break;
    ++p;
    if (TClass found = FindOperator(StringView(text).substr(static_cast<size_t>(pos - 1), static_cast<size_t>(p - pos)), unaryAllowed)) {
      best = p - pos;
      cls = found;
    }
  }
  if (!cls) return nullptr;
  pos += best;
  return NewNode(cls);
}

// Returns the next non-space character without moving pos, or NUL at the end of the text.
char16_t TFormulaParser::PeekNonSpace(const String& text, int pos) {
  const int len = static_cast<int>(text.size());
  while (pos <= len && CharClass(text[static_cast<size_t>(pos - 1)]) == 1) ++pos;
  return pos <= len ? text[static_cast<size_t>(pos - 1)] : u'\0';
}

// Accepts digits, an optional fraction and an optional exponent with sign; .5 is read as 0.5. The
// whole scanned text must convert and be finite, so 1e, a lone dot and 1e999 are rejected with
// EParserError.
TFEExpression* TFormulaParser::ReadNumber(const String& text, int& pos) {
  const int len = static_cast<int>(text.size());
  const int start = pos;
  auto at = [&](int i) -> char16_t { return i <= len ? text[static_cast<size_t>(i - 1)] : u'\0'; };
  auto digits = [&] {
    while (at(pos) >= u'0' && at(pos) <= u'9') ++pos;
  };
  digits();
  if (at(pos) == u'.') {
    ++pos;
    digits();
  }
  if (at(pos) == u'E' || at(pos) == u'e') {
    ++pos;
    if (at(pos) == u'+' || at(pos) == u'-') ++pos;
    digits();
  }
  String s = text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(pos - start));
  std::string a = U8(s);
  char* end = nullptr;
  double v = a.empty() ? 0 : std::strtod(a.c_str(), &end);
  bool ok = !a.empty() && end == a.c_str() + a.size() && a != ".";
  // strtod reads "1e" as 1 and stops before the "e"; the whole text must convert.
  if (!ok || !std::isfinite(v))
    throw EParserError(Format(u"Invalid number at offset %d: \"%s\"", {start, s}));
  return new TFEImmediateNum(v);
}

// Either quote kind may open a string; inside, a doubled opening quote stands for one, as in
// 'it''s' giving it's, and the other quote kind is literal. An unterminated string runs to the end
// of the text without an error.
TFEExpression* TFormulaParser::ReadString(const String& text, int& pos) {
  const int len = static_cast<int>(text.size());
  const char16_t quote = text[static_cast<size_t>(pos - 1)];
  Check(quote == u'"' || quote == u'\'', u"Assertion failure");
  ++pos;
  String value;
  while (pos <= len) {
    char16_t c = text[static_cast<size_t>(pos - 1)];
    if (c == quote) {
      if (pos + 1 <= len && text[static_cast<size_t>(pos)] == quote) {
        value += quote;
        pos += 2;
        continue;
      }
      ++pos;
      return new TFEImmediateString(std::move(value));
    }
    value += c;
    ++pos;
  }
  return new TFEImmediateString(std::move(value));
}

// Counts tokens across the whole Parse call and throws once kMaxFormulaTokens is exceeded.
void TFormulaParser::CountToken(int pos) {
  if (++FTokenCount > kMaxFormulaTokens)
    throw ESyntaxError(Format(u"Expression too complex at offset %d", {pos}));
}

namespace {
// Owns the nodes collected for one expression level; if parsing throws, every node still in the
// list is deleted, and Reduce leaves it empty on success.
struct TokenList {
  std::vector<TFEExpression*> items;
  ~TokenList() {
    for (auto* n : items) delete n;
  }
  TFEExpression* Extract(int i) {
    auto* n = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return n;
  }
};
// Bounds the recursion depth of nested expressions and argument lists. On overflow the count is
// restored before throwing, because a destructor does not run when the constructor throws.
struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d, int pos) : depth(d) {
    if (++depth > kMaxFormulaNesting) {
      --depth;
      throw ESyntaxError(Format(u"Nesting too deep at offset %d", {pos}));
    }
  }
  ~DepthGuard() { --depth; }
};
}  // namespace

// Scans one expression level into a flat token list and stops at ), ], a comma, a semicolon or the
// end, leaving pos on the terminator so the caller can check and consume it. expectOperand tells
// ReadOperator whether a prefix reading is allowed. The list is then reduced to a single tree, or
// null when the level was empty.
TFEExpression* TFormulaParser::ParseExpression(const String& text, int& pos) {
  DepthGuard guard(FDepth, pos);
  TokenList tokens;
  auto& list = tokens.items;
  bool expectOperand = true;
  const int len = static_cast<int>(text.size());
  auto at = [&](int i) -> char16_t { return i >= 1 && i <= len ? text[static_cast<size_t>(i - 1)] : u'\0'; };
  auto add = [&](TFEExpression* n) {
    list.push_back(nullptr);
    list.back() = n;
  };
  bool done = false;
  while (!done && pos <= len) {
    while (pos <= len && CharClass(at(pos)) == 1) ++pos;
    if (pos > len) break;
    const int start = pos;
    switch (CharClass(at(pos))) {
      // Word operators such as a registered and are tried first. Otherwise a following ( makes a
      // function call; without one a variable wins over a bare function call, and the function is
      // tried only when fpoNoBareFunctionCall is unset, so a name like pi can become a call
      // without arguments.
      case 2: {
        CountToken(pos);
        String name = ReadIdentifier(text, pos);
        if (TClass op = FindOperator(name, true)) {
          auto* n = NewNode(op);
          n->SetSourceRange(start, pos);
          add(n);
          expectOperand = false;
          break;
        }
        char16_t next = PeekNonSpace(text, pos);
        // Holds the function candidate so it is freed when a variable wins or parsing throws.
        std::unique_ptr<TFEExpression> candidate;
        TFEExpression* ident = nullptr;
        if (next == u'(') {
          candidate.reset(CreateFunction(name));
        } else {
          if (!(FOptions & fpoNoBareFunctionCall)) candidate.reset(CreateFunction(name));
          ident = CreateIdentifier(list, name, next);
        }
        TFEExpression* node;
        if (ident) {
          candidate.reset();
          node = ident;
        } else if (candidate) {
          node = candidate.release();
        } else {
          SyntaxError(Format(u"unexpected \"%0:s\" at offset %1:d", {name, pos}));
        }
        add(node);
        // The node is added to the list before its arguments are parsed, so the list owns it if
        // ParseArguments throws.
        if (auto* f = dynamic_cast<TFEFunction*>(node)) ParseArguments(f, text, pos);
        node->SetSourceRange(start, pos);
        expectOperand = false;
        break;
      }
      // Two slashes start a line comment running to CR or LF unless fpoNoLineComment is set;
      // otherwise operator characters are read as an operator.
      case 3: {
        if (!(FOptions & fpoNoLineComment) && at(pos) == u'/' && at(pos + 1) == u'/') {
          while (pos <= len && at(pos) != u'\r' && at(pos) != u'\n') ++pos;
          break;
        }
        CountToken(pos);
        TFEExpression* n = ReadOperator(text, pos, expectOperand);
        if (!n) SyntaxError(Format(u"unexpected \"%0:s\" at offset %1:d", {String(1, at(pos)), pos}));
        n->SetSourceRange(start, pos);
        add(n);
        // An immediate operator stands as a value, so an operator must follow it; after any other
        // operator an operand is expected.
        expectOperand = dynamic_cast<TFEImmediateOperator*>(n) == nullptr;
        break;
      }
      case 4:
        CountToken(pos);
        add(ReadNumber(text, pos));
        list.back()->SetSourceRange(start, pos);
        expectOperand = false;
        break;
      case 5:
        CountToken(pos);
        add(ReadString(text, pos));
        list.back()->SetSourceRange(start, pos);
        expectOperand = false;
        break;
      // The inner level pops the ( when it meets ), leaving pos on it; an empty pair () or a
      // missing ) is a syntax error. The recorded range excludes the parentheses.
      case 6: {
        FBrackets.push_back(u'(');
        ++pos;
        const int subStart = pos;
        std::unique_ptr<TFEExpression> sub(ParseExpression(text, pos));
        if (!sub || at(pos) != u')') SyntaxErrorAt(pos);
        sub->SetSourceRange(subStart, pos);
        ++pos;
        add(sub.release());
        expectOperand = false;
        break;
      }
      // A ) ends this level without being consumed; it must match the innermost open bracket, so a
      // stray ) at top level is an error.
      case 7: {
        char16_t open = 0;
        if (!FBrackets.empty()) {
          open = FBrackets.back();
          FBrackets.pop_back();
        }
        if (open != u'(') SyntaxErrorAt(pos);
        done = true;
        break;
      }
      // A [ after a value wraps the last token in a new bracket operator. When the last token is
      // already a completed bracket operator, its argument list is extended instead, so x[1][2]
      // parses the same as x[1, 2].
      case 8: {
        if (!FBracketOperatorClass || list.empty()) SyntaxErrorAt(pos);
        TFEBracketOperator* bracket = dynamic_cast<TFEBracketOperator*>(list.back());
        if (bracket && bracket->AwaitingOperands()) bracket = nullptr;
        if (!bracket) {
          // An operator still waiting for its operands cannot be filtered.
          if (list.back()->AwaitingOperands()) SyntaxErrorAt(pos);
          CountToken(pos);
          auto* b = dynamic_cast<TFEBracketOperator*>(NewNode(FBracketOperatorClass));
          if (!b) throw EAssertionFailed(u"Bracket operator class is no bracket operator");
          b->SetSourceRange(pos, pos);
          b->SetOperand(list.back());
          list.back() = b;
          bracket = b;
        }
        ParseArguments(bracket, text, pos);
        expectOperand = false;
        break;
      }
      // A ] ends an argument inside square brackets and must match the innermost open bracket.
      case 9: {
        char16_t open = 0;
        if (!FBrackets.empty()) {
          open = FBrackets.back();
          FBrackets.pop_back();
        }
        if (open != u'[') SyntaxError(Format(u"Unbalanced bracket at %d", {pos}));
        done = true;
        break;
      }
      // Brace comments nest, so {a{b}c} is skipped whole; an unclosed brace is an error.
      case 10: {
        int depth = 0;
        do {
          if (at(pos) == u'{') ++depth;
          else if (at(pos) == u'}') --depth;
          ++pos;
        } while (depth > 0 && pos <= len);
        if (depth > 0) SyntaxError(Format(u"Unbalanced comment at %d", {pos}));
        break;
      }
      // Argument separators end the level unconsumed; ParseArguments handles them, and at top
      // level Parse reports them as unexpected.
      case 12:
      case 13:
        done = true;
        break;
      // Invalid characters and a } outside a comment are syntax errors.
      default:
        SyntaxErrorAt(pos);
    }
  }
  return Reduce(list);
}

// A token that is already a value needs nothing. Otherwise the run of waiting prefix operators is
// bound from the right: for tokens - - x at i 0, x goes into the second minus, then that goes into
// the first, leaving one token at i. A waiting binary operator inside the run, or no value after
// it, is an error.
void TFormulaParser::BindUnaryOperand(std::vector<TFEExpression*>& tokens, int i) {
  const int n = static_cast<int>(tokens.size());
  if (i < 0 || i >= n) SyntaxError(u"Missing unary operand");
  if (!tokens[static_cast<size_t>(i)]->AwaitingOperands()) return;
  // A chain of prefix operators binds from the right.
  int k = i;
  while (k < n && tokens[static_cast<size_t>(k)]->AwaitingOperands()) {
    if (!dynamic_cast<TFEUnaryOperator*>(tokens[static_cast<size_t>(k)])) SyntaxError(u"Invalid operator");
    ++k;
  }
  if (k >= n) SyntaxError(u"Missing unary operand");
  for (int m = k - 1; m >= i; --m) {
    auto* op = static_cast<TFEUnaryOperator*>(tokens[static_cast<size_t>(m)]);
    TFEExpression* operand = tokens[static_cast<size_t>(m + 1)];
    tokens.erase(tokens.begin() + m + 1);
    op->SetOperand(operand);
    op->SetAwaitingOperands(false);
  }
}

// Repeatedly picks the waiting operator with the highest priority; ties keep the first, so a - b -
// c becomes (a - b) - c. Non-operators that wait count as priority 0. A lone token still missing
// an operand is an error.
TFEExpression* TFormulaParser::Reduce(std::vector<TFEExpression*>& list) {
  if (list.empty()) return nullptr;
  if (list.size() == 1) {
    TFEExpression* t = list[0];
    if (t->AwaitingOperands()) {
      auto* u = dynamic_cast<TFEUnaryOperator*>(t);
      auto* b = dynamic_cast<TFEBinaryOperator*>(t);
      if ((u && !u->Operand()) || (b && (!b->Left() || !b->Right()))) SyntaxError(u"Missing operand");
    }
  }
  while (list.size() > 1) {
    int best = -1;
    for (size_t j = 0; j < list.size(); ++j) {
      if (!list[j]->AwaitingOperands()) continue;
      auto* op = dynamic_cast<TFEOperator*>(list[j]);
      int prio = op ? op->Priority : 0;
      if (best < 0) best = static_cast<int>(j);
      else {
        auto* bop = dynamic_cast<TFEOperator*>(list[static_cast<size_t>(best)]);
        if (prio > (bop ? bop->Priority : 0)) best = static_cast<int>(j);
      }
    }
    if (best < 0) SyntaxError(u"Missing operator");
    // A binary operator completes any prefix chain after it, then takes its neighbours; taking the
    // right first keeps the left index valid.
    TFEExpression* t = list[static_cast<size_t>(best)];
    if (dynamic_cast<TFEUnaryOperator*>(t)) {
      BindUnaryOperand(list, best);
    } else if (auto* b = dynamic_cast<TFEBinaryOperator*>(t)) {
      BindUnaryOperand(list, best - 1);
      BindUnaryOperand(list, best + 1);
      TFEExpression* right = list[static_cast<size_t>(best + 1)];
      list.erase(list.begin() + best + 1);
      b->SetRight(right);
      TFEExpression* left = list[static_cast<size_t>(best - 1)];
      list.erase(list.begin() + best - 1);
      b->SetLeft(left);
      b->SetAwaitingOperands(false);
      // When the right operand is a bracket whose priority is below this operator's, the tree is
      // rotated so the bracket applies to the whole operation: a + x[1] becomes (a + x)[1].
      // Detaching before each set keeps the setters from deleting the nodes being moved.
      auto* bracket = dynamic_cast<TFEBracketOperator*>(right);
      if (bracket && bracket->BracketPriority < b->Priority) {
        const int at = best - 1;
        TFEExpression* inner = bracket->DetachOperand();
        b->DetachRight();
        b->SetRight(inner);
        bracket->SetOperand(b);
        list[static_cast<size_t>(at)] = bracket;
      }
    } else {
      SyntaxError(u"Parser error");
    }
  }
  // Exactly one token must remain, and it becomes the result.
  TFEExpression* result = list.back();
  list.pop_back();
  Check(list.empty(), u"Assertion failure");
  return result;
}

// Parses an argument list only when the next non-space character is the opener, ( for functions
// and [ for brackets; otherwise the call has no arguments. Empty arguments are dropped, so f() has
// none and f(1,,2) has two. Arity is checked last, and MaxArgs 65535 means no upper limit.
void TFormulaParser::ParseArguments(TFEFunction* node, const String& text, int& pos) {
  const int len = static_cast<int>(text.size());
  auto at = [&](int i) -> char16_t { return i >= 1 && i <= len ? text[static_cast<size_t>(i - 1)] : u'\0'; };
  while (pos <= len && CharClass(at(pos)) == 1) ++pos;
  const bool isBracket = dynamic_cast<TFEBracketOperator*>(node) != nullptr;
  const char16_t open = isBracket ? u'[' : u'(';
  const char16_t close = isBracket ? u']' : u')';
  if (at(pos) == open) {
    DepthGuard guard(FDepth, pos);
    FBrackets.push_back(open);
    ++pos;
    while (pos <= len) {
      TFEExpression* arg = ParseExpression(text, pos);
      if (arg) node->AddArgument(arg);
      char16_t c = at(pos);
      // Reaching the end before the closer is an error reported at the last character.
      if (pos > len) SyntaxErrorAt(len);  // the list's last character
      if (c == close) {
        ++pos;
        break;
      }
      // Comma and semicolon both separate arguments.
      if (c == u',' || c == u';') {
        ++pos;
        while (pos <= len && CharClass(at(pos)) == 1) ++pos;
        continue;
      }
      SyntaxErrorAt(pos);
    }
  }
  if (node->ArgumentCount() < node->MinArgs) SyntaxError(u"Not enough parameters");
  if (node->MaxArgs != 65535 && node->ArgumentCount() > node->MaxArgs) SyntaxError(u"Too many parameters");
}

// Resets the per-call state, so a parser runs one parse at a time. Text left after the top-level
// expression, such as the ) in 1) or the comma in 1,2, is an error. The bracket stack is cleared
// on every exit, including exceptions, and the new root points back to this parser.
std::unique_ptr<TFormulaExpr> TFormulaParser::Parse(StringView textView) {
  Prepare();
  FBrackets.clear();
  FDepth = 0;
  FTokenCount = 0;
  const String text(textView);
  int pos = 1;
  std::unique_ptr<TFEExpression> node;
  {
    TScopeExit clearBrackets([this] { FBrackets.clear(); });
    node.reset(ParseExpression(text, pos));
    if (pos <= static_cast<int>(text.size()))
      SyntaxError(Format(u"Unexpected character \"%s\" at offset %d", {String(1, text[static_cast<size_t>(pos - 1)]), pos}));
  }
  std::unique_ptr<TFormulaExpr> root(CreateRoot());
  root->Parser = this;
  root->SetOperand(node.release());
  return root;
}

}  // namespace olvarn
