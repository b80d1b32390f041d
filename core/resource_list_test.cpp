/*
 * Checks the stored layouts of the string resource list in both versions, the refusal of counts
 * that are out of step or out of range, the alignment of MIME types in web lists, the name=value
 * text forms, and hashes that follow every edit even with duplicate names. The hex fixtures are
 * compared byte for byte, so any change to a writer's field order or version number fails
 * StoredVersionsAreExact.
 */
#include "core/resource_list.h"

#include <gtest/gtest.h>

#include "core/test_support/persistent.h"

namespace olvarn {

using testing_support::FromHex;
using testing_support::ToHex;

TEST(ResourceListTest, StoredVersionsAreExact) {
  TStringRessourceList list;
  list.AddNamedRessource(u"a", "x");
  const char* v1 = "02 00 01 06 01 61 00 02 00 06 05 52 45 53 25 64 02 01 02 01 06 01 78";
  // Saving always produces version 1, so this exact form pins the writer.
  EXPECT_EQ(ToHex(list.SaveToString()), v1);

  // The older form keeps the data in the byte-string list's own layout.
  const char* v0 = "02 00 01 06 01 61 00 02 00 06 05 52 45 53 25 64 02 00 08 02 01 06 01 79";
  TStringRessourceList back;
  back.LoadFromString(FromHex(v0));
  ASSERT_EQ(back.Count(), 1);
  // Lookup by "A" finds "a" because names are not case sensitive here.
  EXPECT_EQ(back.DataFromName(u"A"), "y");
  // Loading again into the same object replaces its contents rather than appending.
  back.LoadFromString(FromHex(v1));
  EXPECT_EQ(back.DataFromName(u"a"), "x");

  // An older form with stored object values: the values are never taken as
  // objects, and names read back carry no time stamp.
  back.LoadFromString(FromHex("02 00 01 06 01 61 02 05 00 02 00 06 00 02 00 09 02 01 06 01 79 13 "
                          "EF BE AD DE 00 00 00 00"));
  EXPECT_EQ(back.Data(0), "y");
  EXPECT_EQ(back.Objects(0), nullptr);
  // ReadFromFiler zeroes every name's tag, whatever was stored.
  EXPECT_EQ(back.NameList().GetID(0).ID, 0);

  try {
    back.LoadFromString(FromHex("02 00 01 00 02 00 06 00 02 02"));
    FAIL();
  } catch (const EFilerException& e) {
    // The message carries the class name and the rejected version.
    EXPECT_EQ(e.Message(), u"TStringRessourceList.ReadFromFiler : unknown archive version 2");
  }
  // Names and data out of step, or a count beyond the data, are refused.
  EXPECT_THROW(back.LoadFromString(FromHex("02 00 01 06 01 61 00 02 00 06 00 02 01 02 02 06 00 06 00")),
               EFilerException);
  // A count far above the single name is refused by the count check before any datum is read.
  EXPECT_THROW(back.LoadFromString(FromHex("02 00 01 06 01 61 00 02 00 06 00 02 01 04 FF FF FF 7F")),
               EFilerException);
  // A count within range, but with its data missing, fails in the reader itself with EReadError.
  EXPECT_THROW(back.LoadFromString(FromHex("02 00 01 06 01 61 00 02 00 06 00 02 01 02 01")), EReadError);

  TWebRessourceList web;
  web.AddNamedRessource(u"index.html", "<p/>");
  web.SetMimeType(0, u"text/html");
  web.AddNamedRessource(u"x", "");
  TWebRessourceList webBack;
  webBack.LoadFromString(web.SaveToString());
  EXPECT_EQ(webBack.MimeType(0), u"text/html");
  // Deleting entry 0 shifts the MIME list along with the names, so the second entry's empty type
  // is now at 0.
  webBack.Delete(0);
  EXPECT_EQ(webBack.MimeType(0), u"");
}

TEST(ResourceListTest, NameValueTexts) {
  TStringRessourceList list;
  list.AddNamedRessource(u"a", "1");
  list.AddNamedRessource(u"b", "2");
  EXPECT_EQ(list.NameValuesText(), u"a=1\r\nb=2\r\n");
  TStringRessourceList copy;
  copy.SetNameValuesText(list.NameValuesText());
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.DataFromName(u"b"), "2");
  copy.SetNameValuesText(u"\r\nno equals");
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Names(0), u"\r\nno equals");

  list.SetData(1, "say \"hi\"");
  EXPECT_EQ(list.NameValuesCommaText(), u"\"a=1\",\"b=say \"\"hi\"\"\"");
  copy.SetNameValuesCommaText(list.NameValuesCommaText());
  EXPECT_EQ(copy.DataFromName(u"b"), "say \"hi\"");
  copy.SetNameValuesCommaText(u"plain,k=v");
  // "plain" has no '=', so it gets an empty name.
  EXPECT_EQ(copy.Names(0), u"");
  EXPECT_EQ(copy.Data(0), "plain");

  list.SetValues(u"\u00e9", u"caf\u00e9");
  // SetValues stores UTF-8, so the accented letter takes two bytes.
  EXPECT_EQ(list.DataFromName(u"\u00e9"), "caf\xC3\xA9");
  EXPECT_EQ(list.Values(u"\u00e9"), u"caf\u00e9");
}

TEST(ResourceListTest, DuplicatesHashesAndEditsStayInStep) {
  TStringRessourceList list;
  list.AddNamedRessource(u"n", "first");
  list.AddNamedRessource(u"n", "second");
  list.AddNamedRessource(u"m", "third");
  EXPECT_EQ(list.Count(), 3);
  // With a repeated name, lookup returns the first entry.
  EXPECT_EQ(list.DataFromName(u"n"), "first");

  list.SetHashData(true);
  EXPECT_EQ(list.Hash(2), TStringRessourceList::HashOf("third"));
  EXPECT_EQ(TStringRessourceList::HashOf(""), 0x02CC5D05);  // xxHash32 of nothing, seed 0
  list.Delete(1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Hash(1), TStringRessourceList::HashOf("third"));
  list.Exchange(0, 1);
  EXPECT_EQ(list.Hash(0), TStringRessourceList::HashOf("third"));
  list.SetData(1, "changed");
  EXPECT_EQ(list.Hash(1), TStringRessourceList::HashOf("changed"));

  TStringRessourceList other;
  other.AddNamedRessource(u"M", "from other");
  other.AddNamedRessource(u"new", "added");
  // "M" updates the existing "m", while "new" is appended at index 2 and hashed because hashing is
  // still on.
  list.SetDatas(other);
  EXPECT_EQ(list.DataFromName(u"m"), "from other");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Hash(2), TStringRessourceList::HashOf("added"));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace olvarn
