/*
 * Checks the script literal writer case by case, including dates counted in milliseconds from the
 * 1970 epoch on both sides of it, then the boxed variant's bounds and item access, the two shared
 * empty boxes, the display text, and the tolerant float and boolean conversions.
 */
#include "core/variant_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/date_time.h"
#include "core/exceptions.h"

namespace olvarn {

TEST(VariantToolsTest, ToJSONLiterals) {
  // Each row pairs a value with the exact literal its box must write.
  struct {
    Variant value;
    const char16_t* json;
  } cases[] = {
      {Variant(u"a\nb\"c"), u"\"a\\nb\\\"c\""},
      {VarArrayOf({1, 2, Variant::Null()}), u"[1,2,null]"},
      {Variant::FromDate(0), u"(new Date(\"!\"))"},
      {Variant::FromDate(EncodeDateTime(1970, 1, 2, 0, 0, 0, 500)), u"(new Date(86400500))"},
      {Variant::FromDate(EncodeDateTime(2001, 9, 9, 1, 46, 40, 7)), u"(new Date(1000000000007))"},
      // Before 1970 the fraction of a second goes toward the past with the
      // seconds; whole seconds read as before.
      {Variant::FromDate(EncodeDateTime(1969, 12, 31, 23, 59, 59, 500)), u"(new Date(-500))"},
      {Variant::FromDate(EncodeDateTime(1969, 12, 31, 23, 59, 58, 250)), u"(new Date(-1750))"},
      {Variant::FromDate(EncodeDateTime(1969, 12, 31, 23, 59, 59, 0)), u"(new Date(-1000))"},
      {Variant::FromDate(EncodeDateTime(1969, 7, 20, 20, 17, 40, 0)), u"(new Date(-14182940000))"},
      {Variant::FromDate(EncodeDateTime(1900, 1, 1, 0, 0, 0, 1)), u"(new Date(-2208988799999))"},
      // Just after the epoch: no leading zeros (JavaScript would read them as octal).
      {Variant::FromDate(EncodeDateTime(1970, 1, 1, 0, 0, 0, 42)), u"(new Date(42))"},
      {Variant(), u"\"\""},
      {Variant(String()), u"\"\""},
      {Variant(true), u"true"},
      {Variant(int64_t(-5)), u"-5"},
      {Variant(uint64_t(0xFFFFFFFFFFFFFFFFull)), u"-1"},
      {Variant(2.5), u"2.5"},
      {Variant(std::nan("")), u"NaN"},
      {Variant(-std::numeric_limits<double>::infinity()), u"-Infinity"},
      {Variant(u"</a>&'\\\x01\u00a4"), u"\"<\\/a>\\&\\'\\\\\\u0001\\xA4\""},
      {Variant(String(u"ab\0cd", 5)), u"\"ab\""},
      {Variant(u"x/y"), u"\"x/y\""},
      {Variant(RawByteString("bytes")), u"\"bytes\""},
  };
  // ToJSON goes straight to VariantToJSON, so this exercises the free function too.
  for (const auto& c : cases) EXPECT_EQ(TBoxedVariant(c.value).ToJSON(), c.json);
  // The empty text box holds varUString; the other shared box holds varEmpty.
  EXPECT_EQ(EmptyTextBoxedVariant()->GetValue().VType(), varUString);
  EXPECT_TRUE(EmptyBoxedVariant()->GetValue().IsEmpty());

  TBoxedVariant box(VarArrayOf({1, u"x"}));
  // Two items give HighBound 1, the length minus one.
  EXPECT_EQ(box.HighBound(), 1);
  // Replaces the text item with an integer in the box's own value, which GetItem then reads back.
  box.SetItem(1, 7);
  EXPECT_EQ(box.GetItem(1).AsInteger(), 7);
  // Index 2 equals the length, one past the last item.
  EXPECT_THROW(box.GetItem(2), EVariantBadIndexError);
}

TEST(VariantToolsTest, DisplayTextAndTolerantConversions) {
  EXPECT_EQ(VariantToDisplayString(Variant(), u"def"), u"def");
  // Null ignores the default and gives empty text.
  EXPECT_EQ(VariantToDisplayString(Variant::Null(), u"def"), u"");
  // The inner quote is doubled inside the quoted item.
  EXPECT_EQ(VariantToDisplayString(VarArrayOf({1, u"x\"y"})), u"{ 1, \"x\"\"y\" }");
  EXPECT_EQ(VariantToDisplayString(Variant::Array({})), u"{ }");
  // nn in the format stands for minutes.
  EXPECT_EQ(VariantToDisplayString(Variant::FromDate(EncodeDateTime(2024, 2, 3, 14, 5, 6, 0))),
            u"2024-02-03 14:05:06");
  EXPECT_EQ(VariantToDisplayString(Variant(false)), u"false");
  EXPECT_EQ(VariantToDisplayString(Variant(1.5)), u"1.5");

  EXPECT_TRUE(VariantIsErrorText(Variant(u"#VAL!")));
  // #N/A has no bang after three characters, so it fails the pattern.
  EXPECT_FALSE(VariantIsErrorText(Variant(u"#N/A")));
  EXPECT_FALSE(VariantHasValue(Variant::Null()));
  // Zero still counts as a value; only Empty and Null do not.
  EXPECT_TRUE(VariantHasValue(Variant(0)));

  double d = 0;
  // A comma is accepted as the decimal separator by the text parser.
  EXPECT_TRUE(VariantTryToFloat(Variant(u"2,5"), d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(VariantTryToFloat(Variant(u"abc"), d));
  EXPECT_FALSE(VariantTryToFloat(Variant::Null(), d));
  EXPECT_TRUE(VariantToBooleanDef(Variant(3), false));
  // Empty text yields the default.
  EXPECT_TRUE(VariantToBooleanDef(Variant(u""), true));
  EXPECT_TRUE(VariantToBooleanDef(Variant(u"oui"), false));
  // Empty is neither number nor text, so the default comes back.
  EXPECT_FALSE(VariantToBooleanDef(Variant(), false));
}

}  // namespace olvarn
