// The formula parser with a small operator set of the tests' own.
#include <gtest/gtest.h>

#include "core/code_page.h"
#include "model/formula.h"

namespace olvarn {
namespace {

// Reads an operand as a number, so a missing operand counts as 0 instead of being dereferenced;
// every numeric operator below builds its result on it.
double Num(TFEExpression* n) { return n ? n->EvaluateAsFloat() : 0; }

// Adds the numeric values of both sides; it sets no foldable flag, unlike TSub.
class TAdd : public TFEBinaryOperator {
  OLVARN_CLASS(TAdd)
 public:
  void Evaluate(Variant& r) override { r = Variant(Num(FLeft) + Num(FRight)); }
  TFEExpressionEvaluateType EvaluateType() override { return eetNumeric; }
};
class TSub : public TFEBinaryOperator {
  OLVARN_CLASS(TSub)
 public:
  // Marked foldable, so Optimize may replace a subtraction of two constants with its result, as
  // the folding test expects for "(3 - 1) - a" becoming "2 - a".
  TSub() { SetFoldable(true); }
  void Evaluate(Variant& r) override { r = Variant(Num(FLeft) - Num(FRight)); }
  TFEExpressionEvaluateType EvaluateType() override { return eetNumeric; }
};
class TMul : public TFEBinaryOperator {
  OLVARN_CLASS(TMul)
 public:
  // The only operator here given priority 1; the value cases show it binding tighter than
  // addition, "2 * -3 + 1" giving 2 * (-3) + 1 = -5 and not 2 * (-3 + 1) = -4.
  TMul() { Priority = 1; }
  void Evaluate(Variant& r) override { r = Variant(Num(FLeft) * Num(FRight)); }
  TFEExpressionEvaluateType EvaluateType() override { return eetNumeric; }
};
class TNeg : public TFEUnaryOperator {
  OLVARN_CLASS(TNeg)
 public:
  // Negates its single operand; the text cases expect "-a * b" to negate the whole product, shown
  // as "-(a * b)", while "a * -b" negates only b.
  void Evaluate(Variant& r) override { r = Variant(-Num(FOperand)); }
};
class TEq : public TFEComparisonOperator {
  OLVARN_CLASS(TEq)
 public:
  // Compares the two sides by their string forms, so "1 = 1" yields true and "1 = 2" false; the
  // folding test expects Optimize to turn it into an immediate boolean.
  void Evaluate(Variant& r) override { r = Variant(FLeft->Eval().AsString() == FRight->Eval().AsString()); }
};
class TFunc : public TFEFunction {
  OLVARN_CLASS(TFunc)
 public:
  // Accepts up to three arguments; "f(1, 2, 3, 4)" is expected to fail with "Too many parameters".
  TFunc() { MaxArgs = 3; }
  // Its value is the argument count, so "f(1, 2, 3)" evaluates to 3; in the text cases the empty
  // slot in "f(1,,2)" leaves two arguments.
  void Evaluate(Variant& r) override { r = Variant(ArgumentCount()); }
};
class TIdx : public TFEBracketOperator {
  OLVARN_CLASS(TIdx)
 public:
  // Also returns its argument count: the text cases show chained brackets "a[1][2]" printed as one
  // "a[1, 2]", and "a[1][2][3]" is expected to evaluate to 3.
  void Evaluate(Variant& r) override { r = Variant(ArgumentCount()); }
};
// Counts its evaluations, to show what folding skips.
int gSideEffects = 0;
class TSide : public TFEFunction {
  OLVARN_CLASS(TSide)
 public:
  // Counts each call in gSideEffects; the folding test expects 0 after Optimize, so folding "or"
  // and "and" must not call it.
  void Evaluate(Variant& r) override {
    ++gSideEffects;
    r = Variant(true);
  }
};
class TVar : public TFEExpression {
  OLVARN_CLASS(TVar)
 public:
  String Name;
  // Every variable evaluates to 1.0 and prints back its name as given.
  void Evaluate(Variant& r) override { r = Variant(1.0); }
  void ToFormula(String& out) override { out += Name; }
};
OLVARN_IMPLEMENT_CLASS(TAdd, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TSub, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TMul, TFEBinaryOperator)
OLVARN_IMPLEMENT_CLASS(TNeg, TFEUnaryOperator)
OLVARN_IMPLEMENT_CLASS(TEq, TFEComparisonOperator)
OLVARN_IMPLEMENT_CLASS(TFunc, TFEFunction)
OLVARN_IMPLEMENT_CLASS(TIdx, TFEBracketOperator)
OLVARN_IMPLEMENT_CLASS(TSide, TFEFunction)
OLVARN_IMPLEMENT_CLASS(TVar, TFEExpression)

class TTestParser : public TFormulaParser {
  OLVARN_CLASS(TTestParser)
 public:
  TTestParser() {
    // "-" is registered both as binary and as unary operator; the text cases use both forms, such
    // as "1 - 2" and "a * -b".
    RegisterBinaryOperator(u"+", &TAdd::StaticClass());
    RegisterBinaryOperator(u"-", &TSub::StaticClass());
    RegisterBinaryOperator(u"*", &TMul::StaticClass());
    RegisterUnaryOperator(u"-", &TNeg::StaticClass());
    RegisterBinaryOperator(u"=", &TEq::StaticClass());
    RegisterBinaryOperator(u"and", &TFEBoolAnd::StaticClass());
    RegisterBinaryOperator(u"or", &TFEBoolOr::StaticClass());
    // Registered as "F"; the text case "f(1,,2)" prints back as "F(1, 2)", so the lookup ignores
    // letter case and the output uses the registered spelling.
    RegisterFunction(u"F", &TFunc::StaticClass());
    RegisterFunction(u"side", &TSide::StaticClass());
    FBracketOperatorClass = &TIdx::StaticClass();
  }
  // Builds one TVar per name the parser hands over; the trailing character argument is ignored.
  TFEExpression* CreateVariable(std::vector<TFEExpression*>&, const String& name, char16_t) override {
    auto* v = new TVar();
    v->Name = name;
    return v;
  }
};
OLVARN_IMPLEMENT_CLASS(TTestParser, TFormulaParser)

struct TextCase {
  const char16_t* input;
  const char16_t* formula;
};

TEST(FormulaParser, TextFormsShowTheGrouping) {
  // Each case parses the input and compares ToFormulaText with the expected form: "(a - b) - c"
  // loses its parentheses while "a - (b - c)" keeps them, nested braces form one comment, "//"
  // runs to the line end, a doubled quote inside a single-quoted string stands for one quote, an
  // unclosed string is accepted, and numbers print normalised, "1.5e2" as 150.
  const TextCase cases[] = {
      {u"1 - 2 - 3", u"1 - 2 - 3"},
      {u"1 - (2 - 3)", u"1 - (2 - 3)"},
      {u"(a - b) - c", u"a - b - c"},
      {u"a - (b - c)", u"a - (b - c)"},
      {u"-a * b", u"-(a * b)"},
      {u"a * -b", u"a * -b"},
      {u"- - x", u"--x"},
      {u"{ a { b } c } 1", u"1"},
      {u"1 // rest\r\n+ 2", u"1 + 2"},
      {u"f(1,,2)", u"F(1, 2)"},
      {u"f(1,", u"F(1)"},
      {u"'it''s'", u"\"it's\""},
      {u"'open", u"\"open\""},
      {u"\"a\"\"b\"", u"\"a\"\"b\""},
      {u".5 + 5.", u"0.5 + 5"},
      {u"1.5e2", u"150"},
      {u"a[1][2]", u"a[1, 2]"},
      {u"a and b or c", u"a and b or c"},
      {u"x = 1 and y = 2", u"x = 1 and y = 2"},
  };
  // One parser is reused for every case.
  TTestParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.input));
    auto root = parser.Parse(c.input);
    EXPECT_EQ(U8(root->ToFormulaText()), U8(c.formula));
  }
}

TEST(FormulaParser, GroupingGivesTheValues) {
  const std::pair<const char16_t*, double> cases[] = {
      {u"1 - 2 - 3", -4}, {u"-2 * 3", -6}, {u"2 * -3 + 1", -5}, {u"f(1, 2, 3)", 3}, {u"a[1][2][3]", 3}};
  TTestParser parser;
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(U8(text));
    EXPECT_EQ(parser.Parse(text)->EvaluateAsFloat(), value);
  }
}

struct ErrorCase {
  const char16_t* input;
  const char* message;
};

TEST(FormulaParser, ErrorsNameThePosition) {
  // Each message is compared whole; several cases expect nothing but a number as the entire
  // message, such as "3" for "(1" and "2" for "1)".
  const ErrorCase cases[] = {
      {u"a and -b", "Invalid operator"},
      {u"{ a", "Unbalanced comment at 4"},
      {u"f(1", "3"},
      {u"(1", "3"},
      {u"()", "2"},
      {u"1)", "2"},
      {u"1,", "Unexpected character \",\" at offset 2"},
      {u"1 2", "Missing operator"},
      {u"1 +", "Missing unary operand"},
      {u"-", "Missing operand"},
      {u"g(1)", "unexpected \"g\" at offset 2"},
      {u"1 ~ 2", "3"},
      {u"1 ]", "Unbalanced bracket at 3"},
      {u"[1]", "1"},
      {u"f(1, 2, 3, 4)", "Too many parameters"},
      {u"1e", "Invalid number at offset 1: \"1e\""},
      {u"1 # 2", "3"},
  };
  TTestParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.input));
    try {
      parser.Parse(c.input);
      // Reached only when Parse returns normally, which no case here may do.
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message()), c.message);
    }
  }
  // The parser stays usable after errors.
  EXPECT_EQ(parser.Parse(u"1 + 1")->EvaluateAsFloat(), 2);
}

TEST(FormulaParser, DeepNestingIsAParseError) {
  TTestParser parser;
  // 5000 nested parentheses, a chain of 20000 unary minus signs and 5000 unclosed calls each add
  // one level per repeat; each is expected to end in ESyntaxError.
  String deep(5000, u'(');
  deep += u"1";
  deep += String(5000, u')');
  EXPECT_THROW(parser.Parse(deep), ESyntaxError);
  String chain;
  for (int i = 0; i < 20000; ++i) chain += u"-";
  chain += u"1";
  EXPECT_THROW(parser.Parse(chain), ESyntaxError);
  String nested;
  for (int i = 0; i < 5000; ++i) nested += u"f(";
  EXPECT_THROW(parser.Parse(nested), ESyntaxError);
}

TEST(FormulaParser, EmptyRootAndErrorValues) {
  TTestParser parser;
  // The empty text, blanks only and a text holding only a comment each give a root whose value is
  // null, read as 0 and as an empty string.
  for (const char16_t* text : {u"", u"  ", u"{ only a comment }"}) {
    auto root = parser.Parse(text);
    EXPECT_TRUE(root->Eval().IsNull());
    EXPECT_EQ(root->EvaluateAsFloat(), 0);
    EXPECT_EQ(root->EvaluateAsString(), u"");
  }
  // An error text met where a number is needed becomes the root's value.
  auto root = parser.Parse(u"'#DIV!' + 1");
  EXPECT_EQ(root->Eval().AsString(), u"#DIV!");
  // The same root read as a number is expected to give -1.
  EXPECT_EQ(root->EvaluateAsFloat(), -1);
}

TEST(FormulaParser, FoldingReplacesConstantsInPlace) {
  TTestParser parser;
  // Operand() is the top expression below the root; after folding its left side must be a
  // TFEImmediateNum, not a subtraction node.
  auto root = parser.Parse(u"(3 - 1) - a");
  root->Optimize();
  EXPECT_EQ(root->ToFormulaText(), u"2 - a");
  EXPECT_NE(dynamic_cast<TFEImmediateNum*>(static_cast<TFEBinaryOperator*>(root->Operand())->Left()), nullptr);

  auto cmp = parser.Parse(u"1 = 1");
  cmp->Optimize();
  auto* b = dynamic_cast<TFEImmediateBool*>(cmp->Operand());
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->Value);

  gSideEffects = 0;
  // "or" with a true constant on the left folds to an immediate boolean and drops the call without
  // running it.
  auto orTrue = parser.Parse(u"(1 = 1) or side()");
  orTrue->Optimize();
  ASSERT_NE(dynamic_cast<TFEImmediateBool*>(orTrue->Operand()), nullptr);
  EXPECT_EQ(gSideEffects, 0);

  // With a false left side, "or" drops the constant and keeps the call; "and" with a true right
  // side keeps only the call too; gSideEffects stays 0 throughout.
  auto orFalse = parser.Parse(u"(1 = 2) or side()");
  orFalse->Optimize();
  EXPECT_EQ(orFalse->ToFormulaText(), u"side()");
  auto andTrue = parser.Parse(u"side() and (2 = 2)");
  andTrue->Optimize();
  EXPECT_EQ(andTrue->ToFormulaText(), u"side()");
  EXPECT_EQ(gSideEffects, 0);
}

TEST(FormulaExpression, ConstantTexts) {
  const TextCase cases[] = {
      {nullptr, nullptr},
  };
  (void)cases;
  // Embedded double quotes are doubled in the text form.
  EXPECT_EQ(TFEImmediateString(u"a\"b").ToFormulaText(), u"\"a\"\"b\"");
  EXPECT_EQ(TFEImmediateNum(1.25).ToFormulaText(), u"1.25");
  EXPECT_EQ(TFEImmediateBool(true).ToFormulaText(), u"true");
  // A whole number prints as a date only, a fraction below one as a time only with milliseconds,
  // and both parts together as date and time.
  EXPECT_EQ(TFEImmediateDateTime(45000).ToFormulaText(), u"2023-03-15");
  EXPECT_EQ(TFEImmediateDateTime(0.5).ToFormulaText(), u"12:00:00.000");
  EXPECT_EQ(TFEImmediateDateTime(45000.25).ToFormulaText(), u"2023-03-15 06:00:00.000");
  // A variant array prints as a List call of its elements; an empty variant prints as an empty
  // text.
  EXPECT_EQ(VariantToFormula(VarArrayOf({Variant(1.5), Variant(u"x")})), u"List(1.5, \"x\")");
  EXPECT_EQ(VariantToFormula(Variant()), u"");
}

TEST(FormulaRegistry, HelpersAndDocumentation) {
  EXPECT_TRUE(FindRegisteredClasses(&TTestParser::StaticClass(), u"RegisterOperators").empty());
  TTestParser parser;
  // Registering "Twice" and then "TWICE" is expected to leave one documentation entry for the name
  // regardless of letter case, showing the later display text "second".
  parser.RegisterFunction(u"Twice", &TFunc::StaticClass(), u"first");
  parser.RegisterFunction(u"TWICE", &TFunc::StaticClass(), u"second");
  int n = 0;
  for (int i = 0; i < parser.FunctionDocs().Count(); ++i)
    if (LowerCase(parser.FunctionDocs()[i].Name) == u"twice") ++n;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(parser.FunctionDocs()[parser.FunctionDocs().IndexOfFunction(u"twice")].DisplayName, u"second");
  // Registering an operator text a second time throws EStringListError instead of replacing the
  // entry.
  EXPECT_THROW(parser.RegisterBinaryOperator(u"+", &TAdd::StaticClass()), EStringListError);
}

}  // namespace
}  // namespace olvarn
