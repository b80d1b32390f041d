// The formula engine: expression nodes, the operator-precedence parser whose
// operators and functions are registered by its users, the registry of
// registration helpers and the function documentation records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <bitset>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/object.h"
#include "core/types.h"
#include "core/variant.h"
#include "core/variant_tools.h"

namespace olvarn {

OLVARN_DECLARE_EXCEPTION(EEvalException, Exception)
OLVARN_DECLARE_EXCEPTION(EEvalError, EEvalException)
OLVARN_DECLARE_EXCEPTION(ESyntaxError, Exception)
OLVARN_DECLARE_EXCEPTION(EParserError, Exception)

enum TFEExpressionEvaluateType : uint8_t { eetVariant, eetNumeric, eetString, eetDateTime, eetBoolean, eetArray };
using TFEExpressionEvaluateTypes = std::vector<TFEExpressionEvaluateType>;

TFEExpressionEvaluateType VariantEvaluateType(const Variant& v);
// General format, 15 significant digits, '.' as decimal separator.
String FloatToFormulaText(double value);
String VariantToFormula(const Variant& v);

class TFormulaParser;
class TFormulaExpr;

// Bit flags kept together in TFEExpression::Flags. Each is a separate power of two, so they can be
// set and cleared independently. For example, a new node starts at feSimplify (4), and
// SetFoldable(true) turns that into 5.
constexpr uint8_t feFoldable = 1;
constexpr uint8_t feAwaitingOperands = 2;
constexpr uint8_t feSimplify = 4;

// Abstract tree node. Evaluate and ToFormula are pure virtual, so every concrete node supplies
// both; the other virtuals have fallbacks.
class TFEExpression : public TObject {
  OLVARN_CLASS(TFEExpression)
 public:
  TFEExpression() = default;
  // Copying is deleted because operator nodes delete their raw child pointers in their
  // destructors, so a copy would free the same children twice.
  TFEExpression(const TFEExpression&) = delete;
  TFEExpression& operator=(const TFEExpression&) = delete;
  ~TFEExpression() override = default;

  uint8_t Flags = feSimplify;
  // Non-owning back pointer. Ownership runs downward: each parent deletes its children, and the
  // Detach methods clear this field when handing a child out.
  TFEExpression* Parent = nullptr;
  // Position and Length give the node's source span and are normally filled by SetSourceRange.
  int32_t Position = 0;
  int32_t Length = 0;

  virtual void Visit(const std::function<void(TFEExpression*)>& callback);
  virtual int DescendantCount() const { return 0; }
  virtual TFEExpressionEvaluateType EvaluateType() { return eetVariant; }
  virtual void Evaluate(Variant& result) = 0;
  // Wraps Evaluate for callers that want a returned value instead of an out parameter.
  Variant Eval() {
    Variant v;
    Evaluate(v);
    return v;
  }
  virtual std::shared_ptr<IVariant> EvaluateBoxed();
  // The typed evaluation paths let immediates answer without building a Variant; for example,
  // TFEImmediateNum returns its double directly.
  virtual double EvaluateAsFloat();
  virtual String EvaluateAsString();
  virtual bool IsConstant() { return false; }
  virtual void ToFormula(String& out) = 0;
  // ToFormula appends to its argument, so this starts from an empty string to get only this
  // subtree's text.
  String ToFormulaText() {
    String s;
    ToFormula(s);
    return s;
  }
  // Folds constant subtrees. True when this node was replaced (and freed):
  // the caller must not touch it afterwards.
  virtual bool Optimize() { return false; }
  virtual bool Query1() { return false; }
  virtual bool Query2() { return false; }
  virtual uint32_t FeatureFlags();
  // Puts newChild in the place of oldChild, frees oldChild and adopts newChild.
  virtual void ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild);
  virtual const TFormatSettings& GetFormatSettings();
  // The children, in visiting order (missing ones included as nullptr).
  virtual void Children(std::vector<TFEExpression*>& out) { (void)out; }

  // FRoot caches the result of Root(); ClearRootCache nulls that cache so a stale root is not
  // reused after a node changes trees.
  TFormulaExpr* Root();
  void ClearRootCache() { FRoot = nullptr; }
  // Sets or clears only bit feFoldable and keeps the others; Flags 5 with false gives 4.
  void SetFoldable(bool flag) { Flags = flag ? (Flags | feFoldable) : (Flags & ~feFoldable); }
  bool Foldable() const { return Flags & feFoldable; }
  bool AwaitingOperands() const { return Flags & feAwaitingOperands; }
  void SetAwaitingOperands(bool flag) {
    Flags = flag ? (Flags | feAwaitingOperands) : (Flags & ~feAwaitingOperands);
  }
  // Stores the start and a length rather than the end: start 4, end 9 gives Position 4 and Length
  // 5.
  void SetSourceRange(int32_t start, int32_t end) {
    Position = start;
    Length = end - start;
  }
  // Replaces this node in its parent by a constant holding value; this node
  // is freed by the parent. Returns the new constant.
  TFEExpression* ReplaceWithImmediate(const Variant& value);
  void Adopt(TFEExpression* child);

 private:
  TFormulaExpr* FRoot = nullptr;
};

// Base of all literal nodes; IsConstant returns true here, so every immediate counts as a
// constant.
class TFEImmediate : public TFEExpression {
  OLVARN_CLASS(TFEImmediate)
 public:
  bool IsConstant() override { return true; }
};

// Literal holding an arbitrary Variant. Its reported type is derived from the held value through
// VariantEvaluateType, and its text comes from VariantToFormula.
class TFEImmediateVar : public TFEImmediate {
  OLVARN_CLASS(TFEImmediateVar)
 public:
  TFEImmediateVar() = default;
  explicit TFEImmediateVar(Variant v) : Value(std::move(v)) {}
  Variant Value;
  TFEExpressionEvaluateType EvaluateType() override { return VariantEvaluateType(Value); }
  void Evaluate(Variant& result) override { result = Value; }
  void ToFormula(String& out) override { out += VariantToFormula(Value); }
};

// Numeric literal. The string result uses FloatToStr while the formula text uses
// FloatToFormulaText, so the two outputs come from different conversions.
class TFEImmediateNum : public TFEImmediate {
  OLVARN_CLASS(TFEImmediateNum)
 public:
  TFEImmediateNum() = default;
  explicit TFEImmediateNum(double v) : Value(v) {}
  double Value = 0;
  TFEExpressionEvaluateType EvaluateType() override { return eetNumeric; }
  void Evaluate(Variant& result) override { result = Variant(Value); }
  double EvaluateAsFloat() override { return Value; }
  String EvaluateAsString() override { return FloatToStr(Value); }
  void ToFormula(String& out) override { out += FloatToFormulaText(Value); }
};

// Boolean literal. It evaluates as 1 or 0 when read as a float and writes the words true and false
// in formula text.
class TFEImmediateBool : public TFEImmediate {
  OLVARN_CLASS(TFEImmediateBool)
 public:
  TFEImmediateBool() = default;
  explicit TFEImmediateBool(bool v) : Value(v) {}
  bool Value = false;
  TFEExpressionEvaluateType EvaluateType() override { return eetBoolean; }
  void Evaluate(Variant& result) override { result = Variant(Value); }
  double EvaluateAsFloat() override { return Value ? 1 : 0; }
  void ToFormula(String& out) override { out += Value ? u"true" : u"false"; }
};

// String literal. EvaluateAsString returns the stored text unchanged.
class TFEImmediateString : public TFEImmediate {
  OLVARN_CLASS(TFEImmediateString)
 public:
  TFEImmediateString() = default;
  explicit TFEImmediateString(String v) : Value(std::move(v)) {}
  String Value;
  TFEExpressionEvaluateType EvaluateType() override { return eetString; }
  void Evaluate(Variant& result) override { result = Variant(Value); }
  double EvaluateAsFloat() override;
  String EvaluateAsString() override { return Value; }
  void ToFormula(String& out) override;
};

// Date-time literal stored as a double. Evaluate wraps it with Variant::FromDate so the result
// carries a date type rather than a plain number, and the formula text is identical to
// EvaluateAsString.
class TFEImmediateDateTime : public TFEImmediate {
  OLVARN_CLASS(TFEImmediateDateTime)
 public:
  TFEImmediateDateTime() = default;
  explicit TFEImmediateDateTime(double v) : Value(v) {}
  double Value = 0;
  TFEExpressionEvaluateType EvaluateType() override { return eetDateTime; }
  void Evaluate(Variant& result) override { result = Variant::FromDate(Value); }
  String EvaluateAsString() override;
  void ToFormula(String& out) override { out += EvaluateAsString(); }
};

class TFEOperator : public TFEExpression {
  OLVARN_CLASS(TFEOperator)
 public:
  // Operator priority. Values set in this header are -1 for comparisons, -2 for boolean operators
  // and 127 for BracketPriority.
  int8_t Priority = 0;
};

// An operator token that stands alone as an operand.
class TFEImmediateOperator : public TFEOperator {
  OLVARN_CLASS(TFEImmediateOperator)
};

// One-operand operator that owns its operand: the destructor deletes FOperand. It starts flagged
// as awaiting an operand.
class TFEUnaryOperator : public TFEOperator {
  OLVARN_CLASS(TFEUnaryOperator)
 public:
  TFEUnaryOperator() { SetAwaitingOperands(true); }
  ~TFEUnaryOperator() override { delete FOperand; }
  TFEExpression* Operand() const { return FOperand; }
  void SetOperand(TFEExpression* operand);
  // Gives up the operand without freeing it.
  TFEExpression* DetachOperand() {
    auto* o = FOperand;
    FOperand = nullptr;
    if (o) o->Parent = nullptr;
    return o;
  }
  void Visit(const std::function<void(TFEExpression*)>& callback) override;
  // Counts the operand plus everything below it; a unary over a unary over a literal gives 1 + (1
  // + 0) = 2, and a missing operand gives 0.
  int DescendantCount() const override { return FOperand ? 1 + FOperand->DescendantCount() : 0; }
  void ToFormula(String& out) override;
  bool Optimize() override;
  void ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) override;
  // Pushes FOperand even when it is null, matching the base contract that missing children appear
  // as nullptr.
  void Children(std::vector<TFEExpression*>& out) override { out.push_back(FOperand); }

 protected:
  TFEExpression* FOperand = nullptr;
};

// Two-operand operator that owns both sides; the destructor deletes FLeft and FRight, and it
// starts flagged as awaiting operands.
class TFEBinaryOperator : public TFEOperator {
  OLVARN_CLASS(TFEBinaryOperator)
 public:
  TFEBinaryOperator() { SetAwaitingOperands(true); }
  ~TFEBinaryOperator() override {
    delete FLeft;
    delete FRight;
  }
  TFEExpression* Left() const { return FLeft; }
  TFEExpression* Right() const { return FRight; }
  void SetLeft(TFEExpression* node);
  void SetRight(TFEExpression* node);
  TFEExpression* DetachLeft();
  TFEExpression* DetachRight();
  // Defaults to true; subclasses override it to change how the operator is written in formula
  // text.
  virtual bool SpacedOperator() { return true; }
  bool NeedsBrackets(TFEExpression* operand, bool isRight);
  void Visit(const std::function<void(TFEExpression*)>& callback) override;
  int DescendantCount() const override;
  void ToFormula(String& out) override;
  bool Optimize() override;
  void ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) override;
  void Children(std::vector<TFEExpression*>& out) override {
    out.push_back(FLeft);
    out.push_back(FRight);
  }

 protected:
  TFEExpression* FLeft = nullptr;
  TFEExpression* FRight = nullptr;
};

// Function call node with arguments stored in FArguments. MaxArgs defaults to 65535, the largest
// uint16_t, which leaves the count effectively unbounded, and MinArgs defaults to 0.
class TFEFunction : public TFEExpression {
  OLVARN_CLASS(TFEFunction)
 public:
  ~TFEFunction() override;
  uint16_t MaxArgs = 65535;
  uint16_t MinArgs = 0;
  int ArgumentCount() const { return static_cast<int>(FArguments.size()); }
  TFEExpression* Argument(int index) const;
  void SetArgument(int index, TFEExpression* node);
  void AddArgument(TFEExpression* node);
  virtual bool IsPure() { return false; }
  bool ArgumentsAreConstant();
  void Visit(const std::function<void(TFEExpression*)>& callback) override;
  int DescendantCount() const override;
  void ToFormula(String& out) override;
  // A call counts as constant only when the function reports itself pure and every argument is
  // constant. IsPure defaults to false, so a subclass must override it for folding to apply.
  bool IsConstant() override { return IsPure() && ArgumentsAreConstant(); }
  // Optimization for calls is whatever CheckArguments returns.
  bool Optimize() override { return CheckArguments(); }
  void ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) override;
  void Children(std::vector<TFEExpression*>& out) override {
    // Appends the arguments in order after whatever is already in out, so subclasses can add their
    // own children afterwards.
    out.insert(out.end(), FArguments.begin(), FArguments.end());
  }
  void ArgumentsToText(String& out);

 protected:
  bool CheckArguments();
  std::vector<TFEExpression*> FArguments;
};

// Root of a parsed tree; the whole expression hangs off the inherited FOperand. The base
// constructor sets AwaitingOperands first and this constructor then clears it, so a root never
// waits for an operand.
class TFormulaExpr : public TFEUnaryOperator {
  OLVARN_CLASS(TFormulaExpr)
 public:
  TFormulaExpr() { SetAwaitingOperands(false); }
  // Back pointer to the parser; it is not owned by the root.
  TFormulaParser* Parser = nullptr;
  TFEExpressionEvaluateType EvaluateType() override {
    return FOperand ? FOperand->EvaluateType() : eetVariant;
  }
  void Evaluate(Variant& result) override;
  double EvaluateAsFloat() override;
  String EvaluateAsString() override;
  // An empty root has no operand and therefore reports itself constant; ToFormula then writes
  // nothing.
  bool IsConstant() override { return !FOperand || FOperand->IsConstant(); }
  void ToFormula(String& out) override {
    if (FOperand) FOperand->ToFormula(out);
  }
  bool Optimize() override;
  const TFormatSettings& GetFormatSettings() override;
};

// Function node with one extra operand besides its arguments. This class deletes the extra operand
// in its destructor, and Children lists the arguments first and the operand last.
class TFEBracketOperator : public TFEFunction {
  OLVARN_CLASS(TFEBracketOperator)
 public:
  TFEBracketOperator() {
    MaxArgs = 65535;
    BracketPriority = 127;
  }
  ~TFEBracketOperator() override { delete FOperand; }
  // 127 is the largest int8_t value, so this ranks above any other priority an int8_t can hold.
  int8_t BracketPriority = 127;
  TFEExpression* Operand() const { return FOperand; }
  void SetOperand(TFEExpression* node);
  // Same hand-off rule as the unary DetachOperand: the caller takes ownership and Parent is
  // cleared.
  TFEExpression* DetachOperand() {
    auto* o = FOperand;
    FOperand = nullptr;
    if (o) o->Parent = nullptr;
    return o;
  }
  void Visit(const std::function<void(TFEExpression*)>& callback) override;
  int DescendantCount() const override;
  void ToFormula(String& out) override;
  bool Optimize() override;
  void ReplaceChild(TFEExpression* oldChild, TFEExpression* newChild) override;
  void Children(std::vector<TFEExpression*>& out) override {
    TFEFunction::Children(out);
    out.push_back(FOperand);
  }

 protected:
  TFEExpression* FOperand = nullptr;
};

// Comparisons get priority -1, are marked foldable and always report a boolean type.
class TFEComparisonOperator : public TFEBinaryOperator {
  OLVARN_CLASS(TFEComparisonOperator)
 public:
  TFEComparisonOperator() {
    Priority = -1;
    SetFoldable(true);
  }
  TFEExpressionEvaluateType EvaluateType() override { return eetBoolean; }
  bool IsConstant() override;
};

// Boolean operators get priority -2, one below comparisons, are marked foldable and report a
// boolean type.
class TFEBooleanOperator : public TFEBinaryOperator {
  OLVARN_CLASS(TFEBooleanOperator)
 public:
  TFEBooleanOperator() {
    Priority = -2;
    SetFoldable(true);
  }
  TFEExpressionEvaluateType EvaluateType() override { return eetBoolean; }
};

class TFEBoolOr : public TFEBooleanOperator {
  OLVARN_CLASS(TFEBoolOr)
 public:
  void Evaluate(Variant& result) override;
  bool Optimize() override;
};

class TFEBoolAnd : public TFEBooleanOperator {
  OLVARN_CLASS(TFEBoolAnd)
 public:
  void Evaluate(Variant& result) override;
  bool Optimize() override;
};

// ------------------------------------------------------------------ documentation and helpers

struct TFormularFunctionDoc {
  // Name is the registered function name; the second RegisterFunction overload takes a result
  // type, argument names, argument types, a description and a display name, matching these fields.
  String Name;
  String Description;
  String DisplayName;
  TFEExpressionEvaluateType ResultType = eetVariant;
  std::vector<String> ArgumentNames;
  TFEExpressionEvaluateTypes ArgumentTypes;
};

class TFormularFunctionDocs {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  // Uses at(), so an index outside 0..Count()-1 throws std::out_of_range; a negative i becomes a
  // huge size_t and throws the same way.
  const TFormularFunctionDoc& operator[](int i) const { return *FItems.at(static_cast<size_t>(i)); }
  // First record whose name equals the text without ASCII case; -1 when none.
  int IndexOfFunction(StringView name) const;
  void Add(std::shared_ptr<TFormularFunctionDoc> doc) { FItems.push_back(std::move(doc)); }
  // No bounds check is made here, so index must lie in 0..Count()-1.
  void Delete(int index) { FItems.erase(FItems.begin() + index); }

 private:
  std::vector<std::shared_ptr<TFormularFunctionDoc>> FItems;
};

// A class that registers further operators and functions into parsers of
// the class it is filed under (key "RegisterOperators").
class TFormulaParserRegistrationHelper : public TObject {
  OLVARN_CLASS(TFormulaParserRegistrationHelper)
 public:
  // Called with the target parser so the helper can call its Register methods.
  virtual void Register(TFormulaParser* parser) = 0;
};

// Files cls under a class name and a key, in registration order.
void RegisterClassForName(StringView className, StringView key, TClass cls);
// Returns the classes filed under forClass and key, in the order they were registered.
std::vector<TClass> FindRegisteredClasses(TClass forClass, StringView key);
void FreeClassRegistry();

// ------------------------------------------------------------------ the parser

using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(const char* members);  // "a-z" ranges allowed

// Option bits combined in FOptions; each is a separate power of two.
constexpr uint8_t fpoNoBareFunctionCall = 1;
constexpr uint8_t fpoNoLineComment = 2;

// Bounds that keep parsing and the recursive walks of the tree off the end of the stack.
constexpr int kMaxFormulaNesting = 200;
// Upper bound on tokens, paired with the nesting bound above.
constexpr int kMaxFormulaTokens = 4096;

class TFormulaParser : public TObject {
  OLVARN_CLASS(TFormulaParser)
 public:
  TFormulaParser();
  ~TFormulaParser() override = default;
  TFormulaParser(const TFormulaParser&) = delete;
  TFormulaParser& operator=(const TFormulaParser&) = delete;

  void RegisterUnaryOperator(StringView token, TClass cls);
  void RegisterBinaryOperator(StringView token, TClass cls);
  void RegisterImmediateOperator(StringView token, TClass cls);
  void RegisterFunction(StringView name, TClass cls, StringView displayName = {});
  void RegisterFunction(StringView name, TClass cls, TFEExpressionEvaluateType resultType,
                        std::vector<String> argumentNames, TFEExpressionEvaluateTypes argumentTypes,
                        StringView description, StringView displayName);
  // Both setters clear FPrepared, so anything built from the old character sets is marked stale.
  void SetIdentifierStartChars(const TCharSet& set) {
    FIdentifierStart = set;
    FPrepared = false;
  }
  void SetOperatorStartChars(const TCharSet& set) {
    FOperatorStart = set;
    FPrepared = false;
  }
  // Falls back to the global FormatSettings() when none is assigned. The assigned pointer is not
  // owned, so it must stay valid while set, or be reset with nullptr.
  const TFormatSettings& GetFormatSettings() const { return FAssignedSettings ? *FAssignedSettings : FormatSettings(); }
  void SetFormatSettings(const TFormatSettings* settings) { FAssignedSettings = settings; }
  const TFormularFunctionDocs& FunctionDocs() const { return FDocs; }

  virtual TClass RegistrationClass() { return ClassType(); }
  virtual TFEExpression* CreateIdentifier(std::vector<TFEExpression*>& tokens, const String& name, char16_t next);
  virtual TFEExpression* CreateVariable(std::vector<TFEExpression*>& tokens, const String& name, char16_t next);
  virtual TFormulaExpr* CreateRoot();

  // A new tree owned by the caller.
  std::unique_ptr<TFormulaExpr> Parse(StringView text);
  String OperatorName(TFEExpression* node);
  TClass FindOperator(StringView token, bool unaryAllowed);
  TFEExpression* CreateFunction(StringView name);
  uint8_t CharClass(char16_t c) const;

 protected:
  // Character sets for the first and later characters of identifiers and operators.
  TCharSet FIdentifierStart, FIdentifierBody, FOperatorStart, FOperatorBody;
  uint8_t FOptions = 0;
  // Null by default; when left null, no bracket operator class is set.
  TClass FBracketOperatorClass = nullptr;

 private:
  using Table = std::map<String, TClass>;
  void AddToTable(Table& table, StringView token, TClass cls);
  void Prepare();
  TFEExpression* ParseExpression(const String& text, int& pos);
  void ParseArguments(TFEFunction* node, const String& text, int& pos);
  String ReadIdentifier(const String& text, int& pos);
  TFEExpression* ReadOperator(const String& text, int& pos, bool unaryAllowed);
  char16_t PeekNonSpace(const String& text, int pos);
  TFEExpression* ReadNumber(const String& text, int& pos);
  TFEExpression* ReadString(const String& text, int& pos);
  TFEExpression* Reduce(std::vector<TFEExpression*>& tokens);
  void BindUnaryOperand(std::vector<TFEExpression*>& tokens, int i);
  void CountToken(int pos);

  // Token-to-class lookup tables, one each for prefix (unary), binary and immediate operators and
  // for functions, all filled through the Register methods.
  Table FPrefix, FBinary, FImmediate, FFunctions;
  TFormularFunctionDocs FDocs;
  std::vector<char16_t> FBrackets;
  bool FPrepared = false;
  // Zero-initialized, with 128 entries covering only character codes 0 to 127.
  uint8_t FClassTable[128] = {};
  // Length of the longest registered operator token.
  size_t FMaxOperatorLength = 0;
  const TFormatSettings* FAssignedSettings = nullptr;
  // Running counters for the current parse: nesting depth and tokens read so far.
  int FDepth = 0;
  int FTokenCount = 0;
};

}  // namespace olvarn
