/*
 * Checks through gtest how TXStringList and TRawByteStringList behave: the duplicate rule, sorted
 * placement, change notifications, names and values, text and delimited text, files, streams and
 * filer records. Small helpers turn a list into a vector of its strings, build expected vectors
 * from literals, and fill a list through Add so that each list's duplicate rule applies. MessageOf
 * runs a call and returns the message of the expected exception type, which lets index and list
 * errors be compared as text. Every case builds its own lists, and the file cases get a fresh
 * temporary folder from the fixture.
 */
#include "core/x_string_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/streams.h"
#include "platform/file_toolkit_test_support.h"

namespace olvarn {
namespace {

// These expected texts are the messages EStringListError carries for a refused duplicate and for
// Insert on a sorted list.
const String kDupMessage = u"La liste de cha\u00EEnes n'autorise pas les doublons";
const String kSortedMessage = u"Op\u00E9ration non autoris\u00E9e dans une liste ordonn\u00E9e";

std::vector<String> Items(const TXStringList& list) {
  std::vector<String> v;
  for (const auto& item : list) v.push_back(item.FString);
  return v;
}

std::vector<String> V(std::initializer_list<const char16_t*> items) {
  std::vector<String> v;
  for (auto s : items) v.emplace_back(s);
  return v;
}

// Fill goes through Add, so the target list's sorting and duplicate rule act on each item.
void Fill(TXStringList& list, std::initializer_list<const char16_t*> items) {
  for (auto s : items) list.Add(s);
}

// E is the exception type to catch; any other exception type passes through to the test framework.
// A call that does not raise gives the marker text, so that case fails the comparison instead of
// the test.
template <class E, class F>
String MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// The second Add of the same string returns index 1, which shows that the default dupAccept stores
// duplicates.
TEST(XStringList, DefaultsAreUnsortedCaseInsensitiveAcceptingDuplicates) {
  auto list = CreateXStringList();
  EXPECT_FALSE(list->Sorted());
  EXPECT_FALSE(list->CaseSensitive());
  EXPECT_EQ(list->Duplicates(), dupAccept);
  EXPECT_EQ(list->ClassName(), u"TXStringList");
  EXPECT_EQ(list->Add(u"a"), 0);
  EXPECT_EQ(list->Add(u"a"), 1);
  EXPECT_EQ(list->Count(), 2);
}

// The duplicate rule holds for unsorted lists as well as sorted ones, and
// equality follows the list's case sensitivity.
TEST(XStringList, DuplicateRuleSortedAndUnsorted) {
  // The list always starts with Z and b before B is added. Unsorted with dupIgnore, B equals b at
  // index 1, so it returns 1 and the count stays 2. Sorted, the list is b then Z, so the equal
  // item, or under dupAccept the new item, is at 0. Case-sensitive and unsorted, B is new and goes
  // to 2. Case-sensitive and sorted, B comes before Z and b, so dupError does not apply and it
  // goes to 0.
  struct Case {
    bool sorted;
    TDuplicates dup;
    bool caseSensitive;
    int expectedIndex;  // of the second Add; -1 when it raises
    int expectedCount;
  };
  const Case cases[] = {
      {false, dupIgnore, false, 1, 2},  {true, dupIgnore, false, 0, 2},
      {false, dupError, false, -1, 2},  {true, dupError, false, -1, 2},
      {false, dupAccept, false, 2, 3},  {true, dupAccept, false, 0, 3},
      {false, dupIgnore, true, 2, 3},   {true, dupError, true, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sorted=" << c.sorted << " dup=" << c.dup << " cs=" << c.caseSensitive);
    TXStringList list;
    list.SetSorted(c.sorted);
    list.SetDuplicates(c.dup);
    list.SetCaseSensitive(c.caseSensitive);
    list.Add(u"Z");
    list.Add(u"b");
    if (c.expectedIndex < 0) {
      EXPECT_EQ(MessageOf<EStringListError>([&] { list.Add(u"B"); }), kDupMessage);
    } else {
      EXPECT_EQ(list.Add(u"B"), c.expectedIndex);
    }
    EXPECT_EQ(list.Count(), c.expectedCount);
  }
}

// When the list becomes case-sensitive, ABC no longer matches abc, while an exact match is still
// found.
TEST(XStringList, CaseSensitivityOfIndexOf) {
  TXStringList list;
  Fill(list, {u"x", u"abc"});
  EXPECT_EQ(list.IndexOf(u"ABC"), 1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf(u"ABC"), -1);
  EXPECT_EQ(list.IndexOf(u"abc"), 1);

  // Unicode letters fold too, sorted or not.
  TXStringList accents;
  Fill(accents, {u"\u00E9t\u00E9", u"zz"});
  EXPECT_EQ(accents.IndexOf(u"\u00C9T\u00C9"), 0);
  accents.SetSorted(true);
  // Case-insensitive ordering puts the accented word after zz, and sorted IndexOf then finds it at
  // its new index.
  EXPECT_EQ(Items(accents), V({u"zz", u"\u00E9t\u00E9"}));
  EXPECT_EQ(accents.IndexOf(u"\u00C9T\u00C9"), 1);
}

// A list of b, a and B sorts to a, B, b because the new duplicate goes before the equal item. Find
// for b then reports the first equal item at 1. Find for c reports the insertion place 3, which is
// past the end.
TEST(XStringList, SortedFindPlacesDuplicatesFirst) {
  TXStringList list;
  list.SetSorted(true);
  list.AddID(u"b", MakeID64(1));
  list.AddID(u"a", MakeID64(2));
  list.AddID(u"B", MakeID64(3));  // a new duplicate goes before the equal items
  EXPECT_EQ(Items(list), V({u"a", u"B", u"b"}));
  int index = -1;
  EXPECT_TRUE(list.Find(u"b", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find(u"c", index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(list.IndexOfID(MakeID64(1)), 2);
}

// Put(0, d) replaces a, which then no longer fits before c, so it moves to index 1. Its tag 10
// moves with it.
TEST(XStringList, SortedPutMovesItemWithItsTag) {
  TXStringList list;
  list.SetSorted(true);
  list.AddID(u"a", MakeID64(10));
  list.AddID(u"c", MakeID64(20));
  list.Put(0, u"d");
  EXPECT_EQ(Items(list), V({u"c", u"d"}));
  EXPECT_EQ(list.GetID(1), MakeID64(10));
  list.Put(1, u"e");  // still in place
  EXPECT_EQ(Items(list), V({u"c", u"e"}));
  EXPECT_EQ(list.GetID(1), MakeID64(10));
  // Insert is refused on a sorted list whatever the index, and the count stays 2.
  EXPECT_EQ(MessageOf<EStringListError>([&] { list.Insert(0, u"b"); }), kSortedMessage);
  EXPECT_EQ(list.Count(), 2);
}

// Each refused Put leaves the strings, the tag at index 1 and the change counter as they were.
// This shows the check runs before anything is stored or notified.
TEST(XStringList, SortedPutRefusedUnderDupErrorLeavesListUnchanged) {
  TXStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  list.AddID(u"a", MakeID64(1));
  list.AddID(u"b", MakeID64(2));
  list.AddID(u"c", MakeID64(3));
  int changes = 0;
  list.OnChange = [&](TObject*) { ++changes; };
  for (const char16_t* s : {u"C", u"a", u"A"}) {
    EXPECT_EQ(MessageOf<EStringListError>([&] { list.Put(1, s); }), kDupMessage) << U8(s);
    EXPECT_EQ(Items(list), V({u"a", u"b", u"c"}));
    EXPECT_EQ(list.GetID(1), MakeID64(2));
  }
  EXPECT_EQ(changes, 0);
  // A string equal to the item itself only (changed case) is stored.
  list.Put(1, u"B");
  EXPECT_EQ(Items(list), V({u"a", u"B", u"c"}));
  // Moving to a free place still works.
  list.Put(0, u"d");
  EXPECT_EQ(Items(list), V({u"B", u"c", u"d"}));
  // The tag that belonged to a at index 0 follows the new string d to the end of the list.
  EXPECT_EQ(list.GetID(2), MakeID64(1));
}

// Replacing a with c meets the existing c under dupIgnore, so the replaced item disappears instead
// of a second c being stored.
TEST(XStringList, SortedPutUnderDupIgnoreIsAbsorbedByEqualItem) {
  TXStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupIgnore);
  Fill(list, {u"a", u"b", u"c"});
  list.Put(0, u"c");
  EXPECT_EQ(Items(list), V({u"b", u"c"}));
}

TEST(XStringList, UnsortedPutStoresInPlace) {
  TXStringList list;
  list.SetDuplicates(dupError);
  Fill(list, {u"b", u"a"});
  list.Put(0, u"a");  // no duplicate check when storing in place
  EXPECT_EQ(Items(list), V({u"a", u"a"}));
  // The string may be an item of the list itself.
  TXStringList sorted;
  sorted.SetSorted(true);
  Fill(sorted, {u"a", u"m", u"z"});
  // Get returns a reference into the list's own array, and the argument is read correctly even
  // though Put may move items.
  sorted.Put(0, sorted.Get(2));
  EXPECT_EQ(Items(sorted), V({u"m", u"z", u"z"}));
}

// Insert raises for index 2 but accepts 1 on a one-item list, because Count is a valid place to
// insert.
TEST(XStringList, IndexErrors) {
  TXStringList list;
  Fill(list, {u"a"});
  EXPECT_EQ(MessageOf<Exception>([&] { list.Get(1); }), u"Index out of bounds: 1");
  EXPECT_EQ(MessageOf<Exception>([&] { list.Put(-1, u"x"); }), u"Index out of bounds: -1");
  EXPECT_EQ(MessageOf<Exception>([&] { list.Delete(1); }), u"Index out of bounds: 1");
  EXPECT_EQ(MessageOf<Exception>([&] { list.GetName(5); }), u"Index out of bounds: 5");
  EXPECT_EQ(MessageOf<Exception>([&] { list.Exchange(0, 2); }), u"Index out of bounds: 2");
  EXPECT_EQ(MessageOf<Exception>([&] { list.Insert(2, u"x"); }), u"Index out of bounds: 2");
  list.Insert(1, u"b");  // Count appends
  EXPECT_EQ(Items(list), V({u"a", u"b"}));
}

TEST(XStringList, TextGetAndSet) {
  TXStringList list;
  EXPECT_EQ(list.Text(), u"");
  Fill(list, {u"a", u"b"});
  EXPECT_EQ(list.Text(), u"a\r\nb\r\n");

  // length is given explicitly because one text has an embedded NUL that a plain literal
  // constructor would cut short.
  struct Case {
    const char16_t* text;
    size_t length;
    std::vector<String> items;
  };
  // A trailing line break adds no empty item, while LF followed by CR counts as two breaks and
  // gives an empty item between them. An empty text clears the list.
  const Case cases[] = {
      {u"a\n\rb", 4, V({u"a", u"", u"b"})},
      {u"a\r\n", 3, V({u"a"})},
      {u"a\r\n\r\n", 5, V({u"a", u""})},
      {u"a\rb\nc", 5, V({u"a", u"b", u"c"})},
      {u"", 0, {}},
      {u"\r\n", 2, V({u""})},
      {u"a\0b\r\nc", 6, V({u"a"})},  // a NUL ends the text
  };
  for (const auto& c : cases) {
    list.SetText(StringView(c.text, c.length));
    EXPECT_EQ(Items(list), c.items) << U8(StringView(c.text, c.length));
  }
}

// The text holds a twice on a sorted dupError list, yet both are kept. This shows SetText adds
// without the rule, sorts once at the end and fires one OnChange with the list as sender.
TEST(XStringList, SetTextSkipsDuplicateRuleSortsOnceAndNotifiesOnce) {
  TXStringList list;
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  int changes = 0;
  list.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  list.SetText(u"c\r\na\r\nb\r\na\r\n");
  EXPECT_EQ(Items(list), V({u"a", u"a", u"b", u"c"}));
  EXPECT_EQ(changes, 1);
}

// The outer BeginUpdate holds back every event until the matching EndUpdate, so the nested pair
// fires nothing and the second EndUpdate fires exactly one. SetCount(5) then grows [b] by four
// empty items with one event. SetCount(1) drops them silently, and SetCount(-3) empties the list.
TEST(XStringList, ChangeNotifications) {
  TXStringList list;
  int changes = 0;
  list.OnChange = [&](TObject*) { ++changes; };
  list.Clear();  // nothing happens on an empty list
  EXPECT_EQ(changes, 0);
  list.Add(u"a");
  list.PutObject(0, nullptr);
  EXPECT_EQ(changes, 2);
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add(u"b");
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changes, 2);
  list.EndUpdate();
  EXPECT_EQ(changes, 3);
  list.SetCount(5);  // grows inside one update
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(list.Count(), 5);
  list.SetCount(1);  // shrinking fires nothing
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(Items(list), V({u"b"}));
  list.SetCount(-3);
  EXPECT_EQ(list.Count(), 0);
}

// A change handler may refuse a change by raising (a statement text that may
// not change while its query is open): the error reaches the caller.
TEST(XStringList, ChangeHandlerErrorsReachTheCaller) {
  // A handler that always raises still lets each change take effect before its error reaches the
  // caller. UpdateCount back at 0 shows the update opened by SetText and SetCommaText is closed
  // even though the change event failed.
  TXStringList list;
  list.OnChange = [](TObject*) { throw EInvalidOperation(u"refused"); };
  EXPECT_THROW(list.SetText(u"a\r\nb"), EInvalidOperation);
  EXPECT_THROW(list.SetCommaText(u"a,b"), EInvalidOperation);
  EXPECT_THROW(list.Add(u"c"), EInvalidOperation);
  EXPECT_EQ(list.UpdateCount(), 0);
  // The handler is removed first, so that reading the items afterwards happens with no handler
  // attached.
  list.OnChange = nullptr;
  EXPECT_EQ(Items(list), V({u"a", u"b", u"c"}));
}

// Whole-list setters may be given one of the list's own items.
TEST(XStringList, SettersAcceptTheirOwnItems) {
  TXStringList list;
  list.Add(u"x,y\r\nz");
  // Comma text splits only at the comma here, so the CR LF stays inside the second item.
  list.SetCommaText(list.Get(0));
  EXPECT_EQ(Items(list), V({u"x", u"y\r\nz"}));
  list.SetText(list.Get(1));
  EXPECT_EQ(Items(list), V({u"y", u"z"}));
  // Text and separator are both y, which gives one empty piece before the separator and the
  // always-added empty last piece.
  list.Split(list.Get(0), list.Get(0));
  EXPECT_EQ(Items(list), V({u"", u""}));
}

TEST(XStringList, NamesAndValues) {
  TXStringList list;
  Fill(list, {u"k=1", u"plain", u"kk=2", u"empty="});
  // Names match without regard to case, so K finds k=1. An item with no separator, such as plain,
  // has no name.
  EXPECT_EQ(list.GetValue(u"K"), u"1");
  EXPECT_EQ(list.GetValue(u"kk"), u"2");
  EXPECT_EQ(list.GetValue(u"missing"), u"");
  EXPECT_EQ(list.IndexOfName(u"empty"), 3);
  EXPECT_EQ(list.IndexOfName(u"plain"), -1);
  EXPECT_EQ(list.GetName(0), u"k");
  EXPECT_EQ(list.GetName(1), u"");
  EXPECT_EQ(list.ValueFromIndex(2), u"2");
  EXPECT_EQ(list.ValueFromIndex(1), u"");
  EXPECT_EQ(list.ValueFromIndex(-1), u"");

  // An existing name keeps its position while its text is rewritten with the name as passed, KK. A
  // new name is appended, and an empty value deletes the item.
  list.SetValue(u"KK", u"3");  // replaced in place
  EXPECT_EQ(list.Get(2), u"KK=3");
  list.SetValue(u"new", u"v");  // appended
  EXPECT_EQ(list.Get(4), u"new=v");
  list.SetValue(u"k", u"");  // deleted
  EXPECT_EQ(Items(list), V({u"plain", u"KK=3", u"empty=", u"new=v"}));
  list.SetValue(u"absent", u"");
  EXPECT_EQ(list.Count(), 4);
}

// With ':' as separator, only the first ':' splits name from value, so b has the value 2=x. An
// item with only '=', such as c=3, has no name.
TEST(XStringList, NamesWithOtherSeparatorAndSortedList) {
  TXStringList list;
  list.SetNameValueSeparator(u':');
  Fill(list, {u"b:2=x", u"a:1", u"c=3"});
  EXPECT_EQ(list.GetValue(u"B"), u"2=x");
  EXPECT_EQ(list.GetName(0), u"b");
  // The value from an index always splits at '='.
  EXPECT_EQ(list.ValueFromIndex(0), u"x");
  EXPECT_EQ(list.IndexOfName(u"c"), -1);

  list.SetSorted(true);
  EXPECT_EQ(Items(list), V({u"a:1", u"b:2=x", u"c=3"}));
  EXPECT_EQ(list.IndexOfName(u"B"), 1);
  EXPECT_EQ(list.IndexOfName(u"c"), -1);
  // On a sorted list the new item aa:0 is placed between a:1 and b:2=x instead of being appended.
  list.SetValue(u"aa", u"0");
  EXPECT_EQ(Items(list), V({u"a:1", u"aa:0", u"b:2=x", u"c=3"}));
  EXPECT_EQ(list.GetValue(u"aa"), u"0");
}

TEST(XStringList, DelimitedTextWritten) {
  struct Case {
    std::vector<String> items;
    const char16_t* expected;
  };
  // With default settings DelimitedText gives the same output as CommaText. One empty item is
  // written as a pair of quotes, while two empty items give just the separating comma. Spaces,
  // commas, tabs, line breaks and quotes force quoting, and quotes are doubled. Characters above
  // 255 and ';' do not force quoting.
  const Case cases[] = {
      {{}, u""},
      {V({u""}), u"\"\""},
      {V({u"", u""}), u","},
      {V({u"a b", u"c"}), u"\"a b\",c"},
      {V({u"say \"hi\""}), u"\"say \"\"hi\"\"\""},
      {V({u"a,b", u"t\tx", u"l\nm"}), u"\"a,b\",\"t\tx\",\"l\nm\""},
      {V({u"\u00E9t\u00E9\u2028"}), u"\u00E9t\u00E9\u2028"},  // above 255 never quotes
      {V({u"x;y"}), u"x;y"},
  };
  for (const auto& c : cases) {
    TXStringList list;
    for (const auto& s : c.items) list.Add(s);
    EXPECT_EQ(list.CommaText(), c.expected);
    EXPECT_EQ(list.DelimitedText(), c.expected);
  }
  // The list's own delimiter and quote; the strict option changes nothing here.
  TXStringList list;
  list.SetDelimiter(u';');
  list.SetQuoteChar(u'\'');
  list.SetStrictDelimiter(true);
  Fill(list, {u"x;y", u"a,b", u"it's", u"p q"});
  // Under ';' and a single-quote character, the ';' forces quoting but the comma does not. The
  // quote inside it's is doubled, and the space in p q is still quoted although the strict
  // delimiter is on.
  EXPECT_EQ(list.DelimitedText(), u"'x;y';a,b;'it''s';'p q'");
  // CommaText keeps to ',' and '"' whatever the list's own settings are.
  EXPECT_EQ(list.CommaText(), u"x;y,\"a,b\",it's,\"p q\"");
  // The delimiter forces quoting through its low byte.
  TXStringList wide;
  wide.SetDelimiter(u'\u013B');  // low byte 0x3B ';'
  Fill(wide, {u"x;y", u"z"});
  EXPECT_EQ(wide.DelimitedText(), u"\"x;y\"\u013Bz");
}

TEST(XStringList, DelimitedTextRead) {
  struct Case {
    const char16_t* text;
    bool strict;
    std::vector<String> items;
  };
  // Without the strict delimiter, spaces and tabs end a value and leading and trailing blanks are
  // dropped. A trailing comma gives a final empty item, and a text of only blanks gives none. With
  // the strict delimiter, only the delimiter ends a value, leading blanks are still skipped and
  // trailing ones are kept. A missing closing quote takes the rest of the text. Text directly
  // after a closing quote starts a new item.
  const Case cases[] = {
      {u"a, b,", false, V({u"a", u"b", u""})},
      {u"\"x\"\"y\",z", false, V({u"x\"y", u"z"})},
      {u"a b", false, V({u"a", u"b"})},
      {u"a b", true, V({u"a b"})},
      {u"", false, {}},
      {u"   ", false, {}},
      {u"\"\"", false, V({u""})},
      {u",", false, V({u"", u""})},
      {u"a,,b", false, V({u"a", u"", u"b"})},
      {u"\"open, end", false, V({u"open, end"})},  // no closing quote
      {u"  a  ,  b  ", false, V({u"a", u"b"})},
      {u"  a  ,  b  ", true, V({u"a  ", u"b  "})},
      {u"a\tb", false, V({u"a", u"b"})},
      {u"a\x01" u"b,c", false, V({u"a\x01" u"b", u"c"})},  // other controls stay
      {u"\"q\"tail,z", false, V({u"q", u"tail", u"z"})},
      {u"\"a b\", \"c,d\" ", false, V({u"a b", u"c,d"})},
  };
  for (const auto& c : cases) {
    TXStringList list;
    list.SetStrictDelimiter(c.strict);
    list.SetDelimitedText(c.text);
    EXPECT_EQ(Items(list), c.items) << U8(c.text) << " strict=" << c.strict;
  }
}

TEST(XStringList, DelimitedTextRoundTripAndRules) {
  TXStringList list;
  Fill(list, {u"a b", u"", u"\"q\"", u"x,y", u"tab\there", u"\u00E9"});
  TXStringList back;
  // Reading back the comma text gives the same items, so the quoting and the blank and empty items
  // survive the round trip.
  back.SetCommaText(list.CommaText());
  EXPECT_EQ(Items(back), Items(list));

  // Reading adds with the list's rule, in one notification.
  TXStringList sorted;
  sorted.SetSorted(true);
  sorted.SetDuplicates(dupIgnore);
  int changes = 0;
  sorted.OnChange = [&](TObject*) { ++changes; };
  // The second C is dropped as equal to c under dupIgnore, and the whole text produces one change
  // event.
  sorted.SetCommaText(u"c,a,C,b");
  EXPECT_EQ(Items(sorted), V({u"a", u"b", u"c"}));
  EXPECT_EQ(changes, 1);

  // Comma text ignores the list's strict option and delimiter.
  TXStringList strict;
  strict.SetStrictDelimiter(true);
  strict.SetDelimiter(u';');
  // The space splits a b because the strict option is ignored, and the settings themselves are not
  // altered.
  strict.SetCommaText(u"a b,c");
  EXPECT_EQ(Items(strict), V({u"a", u"b", u"c"}));
  EXPECT_TRUE(strict.StrictDelimiter());
  EXPECT_EQ(strict.Delimiter(), u';');
}

// Every item gets the same object, so IndexOfObject returns the first item, 0, and returns -1 for
// nullptr because no item has a null tag. StringsObjectOf finds ONE without regard to case.
TEST(XStringList, CreateFromCommaTextAndObjectOf) {
  TObject marker;
  auto list = CreateXStringListFromCommaText(u"one,\"two three\"", &marker);
  EXPECT_EQ(Items(*list), V({u"one", u"two three"}));
  EXPECT_EQ(list->GetObject(1), &marker);
  EXPECT_EQ(StringsObjectOf(*list, u"ONE"), &marker);
  EXPECT_EQ(StringsObjectOf(*list, u"four"), nullptr);
  EXPECT_EQ(list->IndexOfObject(&marker), 0);
  EXPECT_EQ(list->IndexOfObject(nullptr), -1);
}

TEST(XStringList, SortKeepsTagsAndMatchesOrdering) {
  // A fixed seed makes the 2000 random strings the same on every run. Each string is up to three
  // characters from mixed-case letters and accented letters, and each carries its original
  // position as its tag.
  std::mt19937 rng(7);
  TXStringList list;
  std::vector<String> expected;
  for (int i = 0; i < 2000; ++i) {
    String s;
    const int len = static_cast<int>(rng() % 4);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char16_t>(u"aAbBzZ\u00E9\u00C9"[rng() % 8]));
    list.AddID(s, MakeID64(i));
    expected.push_back(s);
  }
  int changes = 0;
  list.OnChange = [&](TObject*) { ++changes; };
  list.Sort();
  EXPECT_EQ(changes, 1);
  // After the sort, neighbours must be in non-decreasing case-insensitive order. Looking up the
  // original string through each item's tag proves that every string kept its own tag.
  for (int i = 1; i < list.Count(); ++i) ASSERT_LE(CompareText(list.Get(i - 1), list.Get(i)), 0) << i;
  for (int i = 0; i < list.Count(); ++i) ASSERT_EQ(list.Get(i), expected[list.GetID(i).ID]);

  // Sorting a list flagged sorted does nothing; switching case sensitivity re-sorts.
  TXStringList cs;
  cs.SetSorted(true);
  Fill(cs, {u"b", u"B", u"a", u"A"});
  // A case-sensitive comparison puts upper-case letters first, giving A B a b. Switching back
  // re-sorts, but only the order is checked, because equal pairs such as a and A may come in
  // either order.
  cs.SetCaseSensitive(true);
  EXPECT_EQ(Items(cs), V({u"A", u"B", u"a", u"b"}));
  cs.SetCaseSensitive(false);
  for (int i = 1; i < cs.Count(); ++i) EXPECT_LE(CompareText(cs.Get(i - 1), cs.Get(i)), 0);
}

TEST(XStringList, AddStringsAndAssign) {
  TXStringList source;
  source.AddID(u"b", MakeID64(2));
  source.AddID(u"a", MakeID64(1));
  source.AddID(u"B", MakeID64(3));

  TXStringList sorted;
  sorted.SetSorted(true);
  // dupAccept keeps both b and B, and the item a at the front still carries tag 1.
  sorted.AddStrings(source);  // dupAccept: appended, then sorted once
  ASSERT_EQ(sorted.Count(), 3);
  EXPECT_EQ(sorted.Get(0), u"a");
  EXPECT_EQ(sorted.GetID(0), MakeID64(1));

  TXStringList ignoring;
  ignoring.SetDuplicates(dupIgnore);
  // B is dropped as equal to b, and the order of source is kept because this list is unsorted.
  ignoring.AddStrings(source);
  EXPECT_EQ(Items(ignoring), V({u"b", u"a"}));

  TXStringList self;
  Fill(self, {u"x", u"y"});
  // Adding a list to itself copies only the two items present when the call starts, giving four
  // items.
  self.AddStrings(self);
  EXPECT_EQ(Items(self), V({u"x", u"y", u"x", u"y"}));

  TXStringList copy;
  copy.Add(u"old");
  // Assign replaces old and takes the sorted flag, the items and their tags from sorted.
  copy.Assign(&sorted);
  EXPECT_TRUE(copy.Sorted());
  ASSERT_EQ(copy.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CompareText(copy.Get(i), sorted.Get(i)), 0);  // b and B in any order
  EXPECT_EQ(copy.GetID(0), MakeID64(1));
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);
}

// RemoveEmpty deletes items 0 and 2 and keeps the tags of the rest, so the old fourth item with
// tag 4 is now at 1. TrimAll then strips the tab, CR, LF and spaces.
TEST(XStringList, InPlaceTransformsAndSplit) {
  TXStringList list;
  list.AddID(u"", MakeID64(1));
  list.AddID(u" a\t", MakeID64(2));
  list.AddID(u"", MakeID64(3));
  list.AddID(u"\r\nb ", MakeID64(4));
  list.RemoveEmpty();
  EXPECT_EQ(Items(list), V({u" a\t", u"\r\nb "}));
  EXPECT_EQ(list.GetID(1), MakeID64(4));
  list.TrimAll();
  EXPECT_EQ(Items(list), V({u"a", u"b"}));
  list.ApplyFunc([](const String& s) { return s + s; });
  EXPECT_EQ(Items(list), V({u"aa", u"bb"}));

  // Empty pieces between adjacent separators are kept, and the trailing separator adds an empty
  // last piece.
  list.Split(u"a::b::::c::", u"::");
  EXPECT_EQ(Items(list), V({u"a", u"b", u"", u"c", u""}));
  list.Split(u"a::b", u"");
  EXPECT_EQ(Items(list), V({u"a::b"}));
  // An empty text still gives one empty item, because the last piece is always added.
  list.Split(u"", u";");
  EXPECT_EQ(Items(list), V({u""}));
}

TEST(XStringList, CapacityGrowthAndMoveExchange) {
  TXStringList list;
  std::vector<int> capacities;
  // Only the distinct capacity values are recorded, giving the growth steps seen over thirty Adds.
  for (int i = 0; i < 30; ++i) {
    list.Add(u"x");
    if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{4, 9, 15, 22, 31}));
  // Shrinking the capacity below the count drops the items beyond it, so the count falls from 30
  // to 3.
  list.SetCapacity(3);
  EXPECT_EQ(list.Count(), 3);

  TXStringList m;
  m.AddID(u"a", MakeID64(1));
  m.AddID(u"b", MakeID64(2));
  m.AddID(u"c", MakeID64(3));
  // Move takes a out, leaving b and c, and inserts it at 2. Its tag 1 goes with it.
  m.Move(0, 2);
  EXPECT_EQ(Items(m), V({u"b", u"c", u"a"}));
  EXPECT_EQ(m.GetID(2), MakeID64(1));
  m.Exchange(0, 2);
  EXPECT_EQ(Items(m), V({u"a", u"c", u"b"}));
  // Remove matches C without regard to case and returns its former index 1. A missing string gives
  // -1.
  EXPECT_EQ(m.Remove(u"C"), 1);
  EXPECT_EQ(m.Remove(u"zz"), -1);
  EXPECT_EQ(Items(m), V({u"a", u"b"}));
}

// Each TCounted adds one to the caller's counter when it is destroyed. It holds a reference, so
// the counter must outlive every instance.
class TCounted : public TObject {
 public:
  explicit TCounted(int& deaths) : FDeaths(deaths) {}
  ~TCounted() override { ++FDeaths; }

 private:
  int& FDeaths;
};

TEST(XStringList, FreeObjectsFreesAndResetsTags) {
  int deaths = 0;
  TXStringList list;
  list.AddObject(u"a", new TCounted(deaths));
  list.Add(u"b");
  list.AddObject(u"c", new TCounted(deaths));
  // Only the two items with objects add to deaths. The null tag of b frees nothing.
  list.FreeObjects();
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(list.GetObject(0), nullptr);
  EXPECT_EQ(list.GetObject(2), nullptr);
}

class XStringListFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the buffer in place, so FFolder holds the created
    // folder's real name.
    char pattern[] = "/tmp/xstringlist_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FFolder = pattern;
  }
  // remove_all deletes the folder together with anything a case left in it.
  void TearDown() override { std::filesystem::remove_all(FFolder); }
  String Path(const char* name) const { return U16(FFolder + "/" + name); }
  // Reads the file in binary mode, so the exact bytes written, line ends and byte-order marks
  // included, can be compared.
  std::string Bytes(const String& path) const {
    std::ifstream f(U8(path), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string FFolder;
};

TEST_F(XStringListFiles, SaveToFileWritesEncodingsAndLoadsBack) {
  TXStringList list;
  Fill(list, {u"\u00E9", u"b"});
  struct Case {
    TTextEncoding encoding;
    std::string bytes;
  };
  // é has no ASCII form and is written as '?', which is why the ASCII case is not loaded back.
  // Every other encoding must load back to the same items through detection.
  const Case cases[] = {
      {TTextEncoding::ANSI, "\xE9\r\nb\r\n"},
      {TTextEncoding::UTF8, "\xEF\xBB\xBF\xC3\xA9\r\nb\r\n"},
      {TTextEncoding::UTF8NoBOM, "\xC3\xA9\r\nb\r\n"},
      {TTextEncoding::Unicode, std::string("\xFF\xFE\xE9\0\r\0\n\0b\0\r\0\n\0", 14)},
      {TTextEncoding::BigEndianUnicode, std::string("\xFE\xFF\0\xE9\0\r\0\n\0b\0\r\0\n", 14)},
      {TTextEncoding::ASCII, "?\r\nb\r\n"},
  };
  const String path = Path("list.txt");
  for (const auto& c : cases) {
    list.SaveToFile(path, c.encoding);
    EXPECT_EQ(Bytes(path), c.bytes) << static_cast<int>(c.encoding);
    if (c.encoding != TTextEncoding::ASCII) {
      TXStringList back;
      back.LoadFromFile(path);
      EXPECT_EQ(Items(back), Items(list)) << static_cast<int>(c.encoding);
    }
  }
  // An empty list saved without a byte-order mark gives an empty file.
  TXStringList empty;
  empty.SaveToFile(path, TTextEncoding::UTF8NoBOM);
  EXPECT_EQ(Bytes(path), "");
}

TEST_F(XStringListFiles, SaveToFileFailureRaisesSystemError) {
  TXStringList list;
  list.Add(u"x");
  // A path through a missing folder, and a path naming the folder itself, both fail with EOSError.
  EXPECT_THROW(list.SaveToFile(Path("missing/folder/list.txt"), TTextEncoding::UTF8), EOSError);
  EXPECT_THROW(list.SaveToFile(U16(FFolder), TTextEncoding::UTF8), EOSError);
}

TEST_F(XStringListFiles, SaveToFileReplacesTheFileInOneStep) {
  TXStringList list;
  Fill(list, {u"old", u"lines"});
  const String path = Path("list.txt");
  list.SaveToFile(path, TTextEncoding::UTF8NoBOM);
  // Permission bits other than the default are set, so it can be checked later that the
  // replacement keeps them.
  ASSERT_EQ(::chmod(U8(path).c_str(), 0640), 0);
  TXStringList longer;
  Fill(longer, {u"a much longer list", u"that does not fit on the disk"});
  {
    // While this fault object exists, the save of the longer list is expected to fail with
    // EOSError.
    platform::testing::TScopedWriteFault full("list.txt", 5);
    EXPECT_THROW(longer.SaveToFile(path, TTextEncoding::UTF8NoBOM), EOSError);
  }
  // The previous text is whole, and nothing else is left in the folder.
  EXPECT_EQ(Bytes(path), "old\r\nlines\r\n");
  // Exactly one entry in the folder shows that the failed save left no temporary file behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(FFolder)) (void)e, ++files;
  EXPECT_EQ(files, 1);
  longer.SaveToFile(path, TTextEncoding::UTF8NoBOM);
  EXPECT_EQ(Bytes(path), "a much longer list\r\nthat does not fit on the disk\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(U8(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the permission bits are kept
}

TEST(XStringList, StreamsRoundTrip) {
  TXStringList list;
  Fill(list, {u"\u20AC1", u"two"});
  TMemoryStream stream;
  // Writing junk first makes the save start at a non-zero position. Loading from that same
  // position proves that both calls use the stream's position and that the junk is not read.
  stream.WriteBuffer("junk");
  const int64_t start = stream.Position();
  list.SaveToStream(stream, TTextEncoding::Unicode);
  stream.SetPosition(start);
  TXStringList back;
  back.LoadFromStream(stream);
  EXPECT_EQ(Items(back), Items(list));
}

// ---------------------------------------------------------------------------

std::vector<RawByteString> RawItems(const TRawByteStringList& list) {
  std::vector<RawByteString> v;
  for (const auto& item : list) v.push_back(item.FString);
  return v;
}

TEST(RawByteStringList, ItemsNamesAndIndexErrors) {
  TRawByteStringList list;
  EXPECT_EQ(list.ClassName(), u"TRawByteStringList");
  // The names and values of byte strings match without regard to case, so NAME finds name=x. The
  // first of two equal names wins.
  EXPECT_EQ(list.Add("name=x"), 0);
  list.AddID("other", MakeID64(7));
  list.Add("n\xE9=\xE9t\xE9");
  list.Add("name=second");
  EXPECT_EQ(list.GetValue("NAME"), "x");
  EXPECT_EQ(list.IndexOfName("N\xC9"), 2);  // upper case in the system code page
  EXPECT_EQ(list.IndexOfName("nam"), -1);
  EXPECT_EQ(list.GetValue("missing"), "");
  EXPECT_EQ(list.GetName(0), "name");
  EXPECT_EQ(list.GetName(1), "");
  EXPECT_EQ(list.GetValueFromIndex(2), "\xE9t\xE9");
  EXPECT_EQ(list.GetID(1), MakeID64(7));
  EXPECT_EQ(MessageOf<Exception>([&] { list.Get(4); }), u"Index out of bounds: 4");
  // Move checks the new index as well, and 4 is outside 0..3 on a four-item list.
  EXPECT_EQ(MessageOf<Exception>([&] { list.Move(0, 4); }), u"Index out of bounds: 4");
  // Unlike TXStringList::ValueFromIndex, which returns '' for -1, the byte-string form raises for
  // a negative index.
  EXPECT_EQ(MessageOf<Exception>([&] { list.GetValueFromIndex(-1); }), u"Index out of bounds: -1");

  // name=x goes from the front to the end, and the rest shift down by one.
  list.Move(0, 3);
  EXPECT_EQ(RawItems(list), (std::vector<RawByteString>{"other", "n\xE9=\xE9t\xE9", "name=second", "name=x"}));
  // other, with tag 7, was at 0 after the move and is at 1 after the exchange.
  list.Exchange(0, 1);
  EXPECT_EQ(list.GetID(1), MakeID64(7));
  list.Delete(0);
  EXPECT_EQ(list.Count(), 3);
}

TEST(RawByteStringList, TextDelimitedAndTransforms) {
  TRawByteStringList list;
  list.SetDelimited(';', "");
  EXPECT_EQ(RawItems(list), (std::vector<RawByteString>{""}));
  // Adjacent delimiters give an empty item, and the trailing one adds an empty last item, so there
  // are four items.
  list.SetDelimited(';', "a;;b;");
  EXPECT_EQ(RawItems(list), (std::vector<RawByteString>{"a", "", "b", ""}));
  EXPECT_EQ(list.GetText(), "a\r\n\r\nb\r\n\r\n");

  list.SetText("x\n\ry\r\n");
  EXPECT_EQ(RawItems(list), (std::vector<RawByteString>{"x", "", "y"}));
  // TrimAll strips the spaces, the \x01 control and the tab at both ends of each item.
  list.SetText("  p\x01 \r\n\tq");
  list.TrimAll();
  EXPECT_EQ(RawItems(list), (std::vector<RawByteString>{"p", "q"}));
  list.ApplyFunc([](const RawByteString& s) { return s + "!"; });
  EXPECT_EQ(RawItems(list), (std::vector<RawByteString>{"p!", "q!"}));

  TRawByteStringList copy;
  copy.Add("gone");
  copy.Assign(list);
  // Assign has already replaced gone with p! and q!, and adding the list to itself doubles exactly
  // those two items.
  copy.AddStrings(copy);
  EXPECT_EQ(RawItems(copy), (std::vector<RawByteString>{"p!", "q!", "p!", "q!"}));
  copy.SetCount(1);
  // Growing after the shrink adds empty strings, not the items dropped before.
  copy.SetCount(3);
  EXPECT_EQ(RawItems(copy), (std::vector<RawByteString>{"p!", "", ""}));
  // A negative capacity empties the list.
  copy.SetCapacity(-1);
  EXPECT_EQ(copy.Count(), 0);
}

TEST(RawByteStringList, Streams) {
  TRawByteStringList list;
  TMemoryStream stream;
  // Saving an empty list writes no bytes, so the position stays at 0 and the second save starts at
  // the beginning.
  list.SaveToStream(stream);
  EXPECT_EQ(stream.Size(), 0);
  list.Add("a");
  list.Add("b");
  list.SaveToStream(stream);
  EXPECT_EQ(stream.DataString(), "a\r\nb\r\n");
  // Position 3 skips the first line a CR LF, so only b is read. LoadFromStream clears old before
  // setting the text.
  stream.SetPosition(3);
  TRawByteStringList back;
  back.Add("old");
  back.LoadFromStream(stream);
  EXPECT_EQ(RawItems(back), (std::vector<RawByteString>{"b"}));
}

TEST(RawByteStringList, FilerForms) {
  TRawByteStringList list;
  // The tag has bits above the low 32, and the packet form keeps only the low 32, so it reads back
  // as 5.
  list.AddID("ab", MakeID64(0x100000005));
  list.Add("");
  TMemoryStream stream;
  {
    // The braces end the writer's lifetime before the stream's bytes are compared.
    TBinaryWriter writer(&stream, 0);
    WriteRawByteStringList(writer, &list, true);
  }
  // StoreObjects, Count, then per item String and the tag's low 32 bits.
  EXPECT_EQ(stream.DataString(), std::string("\x09\x02\x02\x06\x02" "ab\x02\x05\x06\x00\x02\x00", 13));
  stream.SetPosition(0);
  TRawByteStringList back;
  // old is replaced, which shows that ReadRawByteStringList clears the target before reading.
  back.Add("old");
  {
    TBinaryReader reader(&stream, 0);
    ReadRawByteStringList(reader, back);
  }
  EXPECT_EQ(RawItems(back), (std::vector<RawByteString>{"ab", ""}));
  EXPECT_EQ(back.GetID(0), MakeID64(5));

  TMemoryStream none;
  {
    TBinaryWriter writer(&none, 0);
    WriteRawByteStringList(writer, nullptr, false);
  }
  EXPECT_EQ(none.DataString(), std::string("\x08\x02\x00", 3));

  // The older layout with 64-bit "Data" tags; a count beyond the data fails
  // with a read error.
  TMemoryStream older;
  {
    // Two records are written into one stream. The first is complete, with a 64-bit tag. The
    // second claims a billion items with no item data after it.
    TBinaryWriter writer(&older, 0);
    writer.WriteBoolean(u"StoreObjects", true);
    writer.WriteInteger(u"Count", 1);
    writer.WriteDataString(u"String", "x");
    writer.WriteInt64(u"Data", 0x123456789);
    writer.WriteBoolean(u"StoreObjects", false);
    writer.WriteInteger(u"Count", 1000000000);
  }
  older.SetPosition(0);
  TBinaryReader reader(&older, 0);
  // The 64-bit Data tag is read back whole, unlike the 32-bit Object tag of the packet form.
  back.ReadFromFiler(reader);
  EXPECT_EQ(RawItems(back), (std::vector<RawByteString>{"x"}));
  EXPECT_EQ(back.GetID(0), MakeID64(0x123456789));
  // The same reader continues at the second record, where the count runs past the end of the data.
  EXPECT_THROW(back.ReadFromFiler(reader), EReadError);
}

TEST(XStringList, FilerRoundTrip) {
  TXStringList list;
  list.AddID(u"\u00E9t\u00E9", MakeID64(42));
  list.Add(u"plain");
  TMemoryStream stream;
  {
    TBinaryWriter writer(&stream, 0);
    // storeObjects is true, so the tags are written along with the strings and are expected to
    // come back.
    list.WriteToFiler(writer, u"Items", true);
  }
  stream.SetPosition(0);
  TXStringList back;
  back.Add(u"old");
  TBinaryReader reader(&stream, 0);
  // The read replaces old, keeps the accented text, restores tag 42 and gives plain the null tag.
  back.ReadFromFiler(reader, u"Items");
  EXPECT_EQ(Items(back), Items(list));
  EXPECT_EQ(back.GetID(0), MakeID64(42));
  EXPECT_EQ(back.GetID(1), MakeID64(0));
}

}  // namespace
}  // namespace olvarn
