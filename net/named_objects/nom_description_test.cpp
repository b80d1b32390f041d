/*
 * Checks the name and description pair from end to end. The tests cover change flags, both filer
 * forms, the self-naming object and its version check, surrogate-safe truncation, and the database
 * columns with their length limits. Written and ReadBack round-trip an object through a binary
 * writer and reader over memory. The database test swaps in dialog hooks that answer the
 * truncation question.
 */
#include "net/named_objects/nom_description.h"

#include <gtest/gtest.h>

#include "core/app_services.h"
#include "core/binary_filer.h"
#include "core/streams.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"

namespace olvarn {
namespace {

RawByteString Written(const TVirtualConstructedObject& o) {
  TMemoryStream s;
  {
    TBinaryWriter w(&s, 0);
    o.WriteToFiler(w);
  }
  return s.DataString();
}

template <class T>
std::unique_ptr<T> ReadBack(const RawByteString& bytes) {
  TReadOnlyStream s(bytes);
  TBinaryReader r(&s, 0);
  auto o = std::make_unique<T>();
  o->ReadFromFiler(r);
  return o;
}

TEST(NomDescription, ChangesAndFilerForms) {
  TBaseNomDescription d;
  // Setting the empty value that is already stored sets no flag.
  d.SetNom(u"");
  EXPECT_EQ(d.Changes(), 0);
  d.SetNom(u"A");
  EXPECT_EQ(d.Changes(), ndcNom);
  d.SetDescription(u"B");
  EXPECT_EQ(d.Changes(), ndcNom | ndcDescription);

  TBaseNomDescription empty;
  const RawByteString e = Written(empty);
  EXPECT_EQ(e.back(), '\x08');  // the single Boolean NotEmpty = false after the base part
  auto back = ReadBack<TBaseNomDescription>(e);
  EXPECT_TRUE(back->Nom().empty() && back->Description().empty());
  auto full = ReadBack<TBaseNomDescription>(Written(d));
  EXPECT_EQ(full->Nom(), u"A");
  EXPECT_EQ(full->Description(), u"B");
  EXPECT_EQ(full->Changes(), 0);

  // copy starts with the same name as d but a different description, and its flags are cleared.
  TBaseNomDescription copy;
  copy.SetNomDescr(u"A", u"x");
  copy.SetChanges(0);
  copy.Assign(&d);
  EXPECT_EQ(copy.Changes(), ndcDescription);  // only what really changed
}

class TSample : public TPolymorphicNamedObject {
  OLVARN_CLASS(TSample)
};
OLVARN_IMPLEMENT_CLASS(TSample, TPolymorphicNamedObject)

TEST(NomDescription, PolymorphicObjectNamesItselfAndReadsVersions) {
  TSample s;
  // Name triggers the lazy setup, which takes the class name, and the description falls back to
  // FriendlyName.
  EXPECT_EQ(s.Name(), u"TSample");
  EXPECT_EQ(s.NomDescr().Description(), u"TSample");
  EXPECT_EQ(s.NomDescr().Changes(), 0);
  EXPECT_EQ(s.CompareName(u"tsample"), 0);
  EXPECT_EQ(s.GetAsHTML(nullptr), u"TSample<br>TSample");
  auto back = ReadBack<TSample>(Written(s));
  EXPECT_EQ(back->Name(), u"TSample");
  RawByteString bad = Written(s);
  // Replacing the byte after the found marker gives a version other than 0 or -1, which
  // ReadFromFiler rejects.
  const size_t at = bad.find("\x02\xFF");  // the version -1
  ASSERT_NE(at, RawByteString::npos);
  bad[at + 1] = '\x01';
  EXPECT_THROW(ReadBack<TSample>(bad), Exception);
}

TEST(NomDescription, TruncationKeepsSurrogatePairs) {
  EXPECT_EQ(TruncateText(u"abc", 2), u"ab");
  // The emoji takes two UTF-16 units, so a length of 2 would split it and one unit is dropped.
  EXPECT_EQ(TruncateText(u"a\U0001F600b", 2), u"a");
  EXPECT_EQ(TruncateText(u"a\U0001F600b", 3), u"a\U0001F600");
}

TEST(NomDescription, RowColumnsAndLengthLimits) {
  testsupport::TFirebirdEngine engine("named.fdb");
  auto cx = engine.NewConnexion();
  cx->Open();
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  // NOM is fixed-width, so its values come back padded with blanks, while the variable DESCRIPTION
  // keeps blanks as they were written.
  q.SetSQLText(u"recreate table ND (NOM char(70), DESCRIPTION varchar(300))");
  q.ExecSQL();
  q.SetSQLText(u"insert into ND (NOM, DESCRIPTION) values (:NOM, :DESCRIPTION)");
  bool answer = true;
  int asked = 0;
  TDialogHooks hooks;
  // Counts each truncation question and answers with the current value of answer.
  hooks.QuestionDlg = [&](const String&, bool, int32_t) {
    ++asked;
    return answer;
  };
  SetDialogHooks(hooks);
  TNomDescription d;
  // Exactly 60 characters is within the limit, so no question is asked; this is the only row
  // inserted.
  d.SetNomDescr(String(60, u'n'), u"kept  ");
  d.WriteToParams(q);
  EXPECT_EQ(asked, 0);
  q.ExecSQL();
  d.SetNom(String(61, u'm'));
  d.WriteToParams(q);  // asked, yes: cut to 60
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(d.Nom(), String(60, u'm'));
  answer = false;
  d.SetNom(String(61, u'x'));
  // A refusal raises and leaves the name at 61 characters.
  EXPECT_THROW(d.WriteToParams(q), EAssertionFailed);
  EXPECT_EQ(d.Nom().size(), 61u);
  // Restores the default dialogs before the row is read back.
  SetDialogHooks({});
  q.SetSQLText(u"select NOM, DESCRIPTION from ND");
  q.Open();
  TNomDescription r;
  r.ReadFromDataSet(q);
  EXPECT_EQ(r.Nom(), String(60, u'n'));  // trailing blanks of the column removed
  EXPECT_EQ(r.Description(), u"kept  ");
  EXPECT_EQ(r.Changes(), 0);
  q.Close();
  q.UnLock();
}

}  // namespace
}  // namespace olvarn
