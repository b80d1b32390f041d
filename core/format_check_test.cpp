/*
 * Checks that TFormatStringParser collects each distinct placeholder text with the 1-based
 * positions of its '%', skips "%%", and stops at the first malformed placeholder. It also checks
 * that CheckFormatPlaceholders accepts a translation or names the kind of mismatch, for both
 * option values.
 */
#include "core/format_check.h"

#include <gtest/gtest.h>

#include "core/code_page.h"
#include "core/exceptions.h"

namespace olvarn {
namespace {

TEST(FormatCheck, ParserCollectsPlaceholders) {
  TFormatStringParser p;
  // "%s de " takes positions 1 to 6, so the second "%s" is at 7 and "%0:d" follows "(" at 11.
  // "100%%" yields no item, which leaves five distinct names.
  p.Parse(u"%s de %s (%0:d, %-5.2f, %.3e) 100%% %x");
  EXPECT_FALSE(p.ParseError());
  EXPECT_EQ(p.FormatString(), u"%s de %s (%0:d, %-5.2f, %.3e) 100%% %x");
  ASSERT_EQ(p.Count(), 5);
  EXPECT_EQ(p.Items(0).Name, u"%s");
  EXPECT_EQ(p.Items(0).Offsets, (TFormatStringOffsets{1, 7}));
  EXPECT_EQ(p.Items(1).Name, u"%0:d");
  EXPECT_EQ(p.Items(1).Offsets, (TFormatStringOffsets{11}));
  EXPECT_EQ(p.Items(2).Name, u"%-5.2f");
  EXPECT_EQ(p.Items(3).Name, u"%.3e");
  EXPECT_EQ(p.Items(4).Name, u"%x");
  EXPECT_EQ(p.IndexOf(u"%X"), 4);  // names without case
  EXPECT_EQ(p.IndexOf(u"%d"), -1);
  try {
    p.Items(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), u"Index de liste hors limites (5)");
  }

  // An escaped "%%" with no other placeholder gives an empty list and no error.
  p.Parse(u"100%% s\u00FBr");
  EXPECT_EQ(p.Count(), 0);
  EXPECT_FALSE(p.ParseError());
  p.Parse(u"%5.2f");
  ASSERT_EQ(p.Count(), 1);
  EXPECT_EQ(p.Items(0).Name, u"%5.2f");
  p.Parse(u"%1:-3d");
  EXPECT_EQ(p.Items(0).Name, u"%1:-3d");

  // Errors stop the parse; placeholders after them are not collected.
  for (StringView bad : {u"%*d", u"%s %", u"%d %5", u"%S", u"%1:%", u"%5.f", u"%0::d", u"%s 50% off %d"}) {
    // Each text hits a malformed placeholder or ends inside one, including "%*d", which the parser
    // rejects even though Format accepts it.
    p.Parse(bad);
    EXPECT_TRUE(p.ParseError()) << U8(bad);
  }
  // The parse stops at "%*d", so only "%s" is collected and the final "%d" is lost.
  p.Parse(u"%s %*d %d");
  EXPECT_EQ(p.Count(), 1);
}

TEST(FormatCheck, Placeholders) {
  // options 1 is cfpAllowUnindexed. With it, "%s : %d" against "%d : %s" is a mismatch because
  // unindexed placeholders are numbered by position. Without it, even identical "%s" texts are
  // refused as unqualified. A format with no placeholders accepts a translation that has some.
  struct Case {
    StringView format, translation;
    int options;
    StringView want;
  } cases[] = {
      {u"Fichier %s introuvable", u"File %s not found", 1, u""},
      {u"%s de %s", u"of %s %s", 1, u""},
      {u"%s : %d", u"%d : %s", 1, u"Hotspots mismatched"},
      {u"%0:s : %1:d", u"%1:d : %0:s", 0, u""},
      {u"Aucun", u"None %s %d", 0, u""},
      {u"%s", u"no placeholder", 1, u"Hotspot count mismatch"},
      {u"%s", u"%s", 0, u"Hotspots order not qualified"},
      {u"%d", u"%s", 1, u"Hotspots mismatched"},
      {u"%0:s %0:s", u"%0:s", 0, u""},  // occurrences do not count, names do
      {u"%1:s %0:s", u"%0:s %1:d", 0, u"Hotspots mismatched"},
      // A translation that cannot be parsed never reaches Format.
      {u"%s", u"%s %", 1, u"Hotspots mismatched"},
      {u"Termin\u00E9", u"Done at 50% ", 1, u"Hotspots mismatched"},
      {u"%s %*d", u"%s %*d", 1, u"Hotspots mismatched"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckFormatPlaceholders(c.format, c.translation, c.options), c.want) << U8(c.format) << " | "
                                                                                   << U8(c.translation);
}

}  // namespace
}  // namespace olvarn
