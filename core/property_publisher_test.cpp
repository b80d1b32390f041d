/*
 * Registers a six-property table for a test owner from a static initializer and checks, through a
 * publisher, which names are listed, how dotted names are read and written, and how the mode bits
 * gate both directions. Title and Raw have both accessors, Count has both integer accessors, Big
 * has only a setter, and Lines and Res have only object getters. This mix decides which names each
 * list contains.
 */
#include "core/property_publisher.h"

#include <gtest/gtest.h>

#include "core/resource_list.h"
#include "core/x_string_list.h"

namespace olvarn {

namespace {
class TPublishTestOwner : public TPersistent {
  OLVARN_CLASS(TPublishTestOwner)
 public:
  String Title = u"t";
  RawByteString Raw = "\xE9";
  int64_t Count = 3;
  int64_t Big = 0;
  TXStringList Lines;
  TStringRessourceList Res;
};
}  // namespace

OLVARN_IMPLEMENT_CLASS(TPublishTestOwner, TPersistent)

namespace {
// The initializer runs before the tests; using kPublished in the first test keeps that dependency
// visible.
const bool kPublished = [] {
  auto self = [](TObject* o) { return static_cast<TPublishTestOwner*>(o); };
  std::vector<TPublishedProperty> props(6);
  props[0].Name = u"Title";
  props[0].Kind = pkString;
  props[0].GetText = [=](TObject* o) { return self(o)->Title; };
  props[0].SetText = [=](TObject* o, const String& v) { self(o)->Title = v; };
  props[1].Name = u"Raw";
  props[1].Kind = pkAnsiString;
  props[1].GetBytes = [=](TObject* o) { return self(o)->Raw; };
  props[1].SetBytes = [=](TObject* o, const RawByteString& v) { self(o)->Raw = v; };
  props[2].Name = u"Count";
  props[2].Kind = pkInteger;
  props[2].GetInt = [=](TObject* o) { return self(o)->Count; };
  props[2].SetInt = [=](TObject* o, int64_t v) { self(o)->Count = v; };
  props[3].Name = u"Big";
  props[3].Kind = pkInt64;
  props[3].SetInt = [=](TObject* o, int64_t v) { self(o)->Big = v; };
  props[4].Name = u"Lines";
  props[4].Kind = pkClass;
  props[4].GetObject = [=](TObject* o) -> TObject* { return &self(o)->Lines; };
  props[5].Name = u"Res";
  props[5].Kind = pkClass;
  props[5].GetObject = [=](TObject* o) -> TObject* { return &self(o)->Res; };
  RegisterPublishedProperties(&TPublishTestOwner::StaticClass(), std::move(props));
  return true;
}();
}  // namespace

TEST(PropertyPublisherTest, ReadsAndWritesByDottedName) {
  ASSERT_TRUE(kPublished);
  TPublishTestOwner owner;
  owner.Lines.Add(u"a=1");
  owner.Lines.Add(u"b=2");
  owner.Res.AddNamedRessource(u"logo", "\x89PNG");
  TVYXPropertiesPublisher pub(&owner, ppmReadWrite);

  TXStringList readable;
  pub.CollectReadableProperties(readable);
  // Count and Big are missing because integer kinds are never listed. Res.logo yields both its
  // entry name and its ".data" form.
  EXPECT_EQ(readable.CommaText(), u"Title,Raw,Lines,Lines.a,Lines.b,Res,Res.logo,Res.logo.data");
  TXStringList writable;
  pub.CollectWriteableProperties(writable);
  // Lines and Res have no setter, and integer kinds are skipped, so only the two text-like
  // properties remain.
  EXPECT_EQ(writable.CommaText(), u"Title,Raw");

  EXPECT_EQ(pub.GetPropertyAsVariant(u"title").AsString(), u"t");
  // Byte 0xE9 reads back as the character U+00E9.
  EXPECT_EQ(pub.GetPropertyAsVariant(u"Raw").AsString(), u"\u00e9");
  EXPECT_EQ(pub.GetPropertyAsVariant(u"Lines.b").AsString(), u"2");
  EXPECT_EQ(pub.GetPropertyAsVariant(u"Lines").AsString(), u"a=1,b=2");
  EXPECT_EQ(pub.GetPropertyAsVariant(u"Res.logo.data").AsString(), u"\u0089PNG");
  EXPECT_TRUE(pub.GetPropertyAsVariant(u"Count").IsEmpty());  // integers are not read
  EXPECT_TRUE(pub.GetPropertyAsVariant(u"Nope.x").IsEmpty());
  // A text property with a sub-name gives an empty result.
  EXPECT_TRUE(pub.GetPropertyAsVariant(u"Title.x").IsEmpty());

  // The string "42" is converted by the Variant into the 32-bit value 42.
  EXPECT_TRUE(pub.SetPropertyAsVariant(u"Count", Variant(u"42")));
  EXPECT_EQ(owner.Count, 42);
  EXPECT_TRUE(pub.SetPropertyAsVariant(u"Big", Variant(int64_t(1) << 40)));
  EXPECT_EQ(owner.Big, int64_t(1) << 40);
  EXPECT_TRUE(pub.SetPropertyAsVariant(u"Raw", Variant(u"\u00ff\u0141")));
  // Trace: U+00FF gives 0xFF, and U+0141 masked to its low byte gives 0x41.
  EXPECT_EQ(owner.Raw, "\xFF\x41");  // low bytes, no code-page conversion
  EXPECT_TRUE(pub.SetPropertyAsVariant(u"Lines.c", Variant(u"3")));
  EXPECT_EQ(owner.Lines.GetValue(u"c"), u"3");
  EXPECT_TRUE(pub.SetPropertyAsVariant(u"Res.logo.data", Variant(u"\u00e9")));
  EXPECT_EQ(owner.Res.DataFromName(u"logo"), "\xE9");
  // The whole-list form replaces the resource list, so "logo" is gone and two entries remain.
  EXPECT_TRUE(pub.SetPropertyAsVariant(u"Res", Variant(u"x=\u00e9,y=2")));
  EXPECT_EQ(owner.Res.Count(), 2);
  EXPECT_EQ(owner.Res.DataFromName(u"x"), "\xC3\xA9");
  EXPECT_EQ(pub.GetPropertyAsVariant(u"Res").AsString(), u"x=\u00e9,y=2");
  EXPECT_FALSE(pub.SetPropertyAsVariant(u"Nope", Variant(1)));
  // Text properties take no sub-name, so the write is refused.
  EXPECT_FALSE(pub.SetPropertyAsVariant(u"Title.sub", Variant(1)));
  // A failed conversion raises instead of returning false.
  EXPECT_THROW(pub.SetPropertyAsVariant(u"Count", Variant(u"abc")), EVariantTypeCastError);
}

TEST(PropertyPublisherTest, ModesGateReadingAndWriting) {
  TPublishTestOwner owner;
  TVYXPropertiesPublisher writeOnly(&owner, 1u << ppmWrite);
  TXStringList names;
  // Without the read bit, nothing is added to the list.
  writeOnly.CollectReadableProperties(names);
  EXPECT_EQ(names.Count(), 0);
  writeOnly.CollectWriteableProperties(names);
  EXPECT_EQ(names.CommaText(), u"Title,Raw");
  try {
    writeOnly.GetPropertyAsVariant(u"Title");
    FAIL();
  } catch (const EVYXPropertiesNotReadableException& e) {
    EXPECT_EQ(e.Message(), u"Property \"Title\" is not readable.");
  }
  TVYXPropertiesPublisher readOnly(&owner, 1u << ppmRead);
  // Without the write bit, the write is refused and Title keeps its default value.
  EXPECT_FALSE(readOnly.SetPropertyAsVariant(u"Title", Variant(u"x")));
  EXPECT_EQ(owner.Title, u"t");
}

}  // namespace olvarn
