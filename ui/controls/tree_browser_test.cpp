/*
 * Tests the browser's shared behaviour on TMemoryTreeBrowser, whose nodes expose their states as
 * plain fields, and tests the sort comparisons it relies on. Each test builds its own tree, so no
 * test depends on another. TSampleTree is a fixed tree with an expanded, a hidden and a collapsed
 * branch. Cursor-walking operations are checked both for the nodes they reach and for leaving the
 * cursor and stack count as they were. Comparison tables are checked in both directions, and
 * sorting is checked against std::stable_sort on random input from fixed seeds, so any failure
 * repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/exceptions.h"
#include "core/format.h"
#include "ui/controls/sort_compare.h"
#include "ui/controls/test_support/memory_tree_browser.h"

namespace olvarn {
namespace {

using Node = TMemoryTreeBrowser::Node;

// a (expanded) > a1, a2 (hidden), a3 (expanded) > a31 ; b ; c (collapsed) > c1
struct TSampleTree {
  TMemoryTreeBrowser B;
  Node* a = B.Add(nullptr, u"a");
  Node* a1 = B.Add(a, u"a1");
  Node* a2 = B.Add(a, u"a2");
  Node* a3 = B.Add(a, u"a3");
  Node* a31 = B.Add(a3, u"a31");
  Node* b = B.Add(nullptr, u"b");
  Node* c = B.Add(nullptr, u"c");
  Node* c1 = B.Add(c, u"c1");
  // States are set once every node exists.
  TSampleTree() {
    a->Expanded = true;
    a2->Hidden = true;
    a3->Expanded = true;
  }
};

// An empty browser must answer nullptr at once, turn every walk into a no-op and leave no pushed
// positions.
TEST(TreeBrowser, EmptyTree) {
  TMemoryTreeBrowser b;
  b.GoFirst();
  EXPECT_EQ(b.CurrentNode(), nullptr);
  TTreeNodeList nodes;
  b.GetVisibleNodes(nodes);
  EXPECT_TRUE(nodes.empty());
  int calls = 0;
  b.ForEachNode([&](TAbstractTreeBrowser&, intptr_t) { ++calls; }, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(b.IsValidNode(nullptr));  // going to nil reads nil back
  b.Sort(0, iskText, sfAllLevels);      // nothing to sort, nothing raised
  EXPECT_EQ(b.StackCount(), 0);
}

TEST(TreeBrowser, WalksAndCollectsVisibleRows) {
  TSampleTree t;
  TTreeNodeList nodes;
  // The cursor is put on b so the test can see that GetVisibleNodes restores it.
  t.B.GoToNode(t.b);
  t.B.GetVisibleNodes(nodes);
  // a2 is hidden and c is collapsed, so neither a2 nor c1 is a row.
  EXPECT_EQ(nodes, (TTreeNodeList{t.a, t.a1, t.a3, t.a31, t.b, t.c}));
  EXPECT_EQ(t.B.CurrentNode(), t.b);  // the cursor is where it was

  // GoNextVisible answers the change of level and skips hidden rows.
  t.B.GoFirst();
  std::vector<std::pair<TTreeNode, int32_t>> walk;
  while (t.B.CurrentNode() != nullptr) {
    const int32_t step = t.B.GoNextVisible();
    walk.emplace_back(t.B.CurrentNode(), step);
  }
  // Trace: a is expanded, so +1 to a1. From a1 the step reaches hidden a2 and repeats, giving 0 at
  // a3. a3 is expanded, so +1 to a31. a31 and a3 have no next sibling, so it climbs twice and
  // gives -2 at b. Then 0 to c. c is collapsed and last, so 0 with nullptr.
  const std::vector<std::pair<TTreeNode, int32_t>> expected{
      {t.a1, 1}, {t.a3, 0}, {t.a31, 1}, {t.b, -2}, {t.c, 0}, {nullptr, 0}};
  EXPECT_EQ(walk, expected);

  std::vector<TTreeNode> all;
  t.B.ForEachNode([&](TAbstractTreeBrowser& b, intptr_t v) {
    EXPECT_EQ(v, 7);
    all.push_back(b.CurrentNode());
  }, 7);
  // Pre-order over all eight nodes, hidden a2 and collapsed c1 included.
  EXPECT_EQ(all, (std::vector<TTreeNode>{t.a, t.a1, t.a2, t.a3, t.a31, t.b, t.c, t.c1}));

  t.B.GoToNode(t.a31);
  EXPECT_EQ(t.B.GetLevel(), 2);
  EXPECT_EQ(t.B.CurrentNode(), t.a31);
  t.B.GoToNode(t.b);
  EXPECT_EQ(t.B.GetLevel(), 0);
  EXPECT_TRUE(t.B.IsValidNode(t.c1));
  EXPECT_EQ(t.B.CurrentNode(), t.b);
}

TEST(TreeBrowser, StateOperationsLeaveTheCursorWhereItWas) {
  TSampleTree t;
  t.B.GoToNode(t.a1);
  // An empty list selects nothing.
  t.B.SelectNodes({});
  EXPECT_EQ(t.B.GetSelectedCount(), 0);
  t.B.SelectNodes({t.b, t.c1});
  EXPECT_TRUE(t.c1->Selected && t.b->Selected);
  t.B.CutSelected();
  // Only the selected nodes b and c1 become cut; a was never selected.
  EXPECT_TRUE(t.c1->Cut && !t.a->Cut);
  t.B.ClearCut();
  EXPECT_FALSE(t.c1->Cut);
  t.B.SelectAll();
  // Eight, counting the hidden and the collapsed nodes.
  EXPECT_EQ(t.B.GetSelectedCount(), 8);
  t.B.DeselectAll();
  EXPECT_EQ(t.B.GetSelectedCount(), 0);
  EXPECT_EQ(t.B.CurrentNode(), t.a1);

  t.B.GoToNode(t.a);
  // Starting from a, only a and a3 change; b and c lie outside a's subtree.
  t.B.CollapseAll();
  EXPECT_FALSE(t.a->Expanded || t.a3->Expanded);
  t.B.ExpandAll();
  EXPECT_TRUE(t.a->Expanded && t.a3->Expanded);
  EXPECT_FALSE(t.a1->Expanded);  // no children: left alone
  t.B.GoToNode(t.c);
  t.B.ExpandNode();
  EXPECT_TRUE(t.c->Expanded);
  t.B.CollapseNode();
  EXPECT_FALSE(t.c->Expanded);
  // Every bracketed operation popped what it pushed.
  EXPECT_EQ(t.B.StackCount(), 0);
}

TEST(TreeBrowser, StackGrowsAndUnbalancedPopFails) {
  TSampleTree t;
  t.B.GoToNode(t.a3);
  const Node* order[] = {t.a, t.b, t.c1};
  // Ten thousand pushes make the stack grow many times under its quarter-plus-eight rule.
  for (int i = 0; i < 10000; ++i) {
    t.B.PushCurrentNode();
    t.B.GoToNode(order[i % 3]);
  }
  EXPECT_GE(t.B.StackCapacity(), 10000);
  for (int i = 0; i < 10000; ++i) t.B.PopCurrentNode();
  // Popping everything brings back the node that was current before the first push.
  EXPECT_EQ(t.B.CurrentNode(), t.a3);
  try {
    // One pop too many raises, with the class name from the derived browser's ClassName.
    t.B.PopCurrentNode();
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), u"Unbalanced TMemoryTreeBrowser.PopCurrentNode");
  }
}

TEST(TreeBrowser, SortableBrowserWithoutSwapFails) {
  // Keeps the memory browser sortable but sends SwapNodes back to the base version, which raises.
  class TNoSwap : public TMemoryTreeBrowser {
   public:
    void SwapNodes(TTreeNode a, TTreeNode b) override { TAbstractTreeBrowser::SwapNodes(a, b); }
  } b;
  b.Add(nullptr, u"z");
  b.Add(nullptr, u"y");
  try {
    // z before y is out of order, so Sort must call SwapNodes.
    b.Sort(0, iskText, 0);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    // TMemoryTreeBrowser appears because TNoSwap does not override ClassName.
    EXPECT_EQ(e.Message(), u"TMemoryTreeBrowser.SwapNodes not implemented");
  }
}

// ------------------------------------------------------------------ comparisons

TEST(SortCompare, SmartCompareTable) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  } const cases[] = {
      {u"10", u"9", 1},
      {u"1.5", u"1.25e1", -1},
      {u" 2 ", u"2.0", 0},                // numbers with blanks around
      {u"1,5", u"1,25", 1},               // no decimal comma: compared as texts
      {u"v2.0", u"v1.99", 1},
      {u"v1.10", u"v1.9", 1},
      {u"v1.2", u"v1.2.1", -1},
      {u"v1.2", u"v1.2", 0},
      {u"va", u"vb", -1},                  // not versions: texts
      {u"v1.x", u"v1.2", 1},               // "v1.x" is no version either
      {u"31/12/2023", u"01/01/2024", -1},  // dates by value, not text
      {u"10:30", u"9:15", 1},
      {u"31/12/2023", u"5", -1},           // a date and a number: texts
      {u"abc", u"ABD", -1},
      {u"", u"", 0},
      {u"99999999999", u"-99999999999", 1},
  };
  // Each pair is also checked reversed, so every expected result must change sign, and 0 must stay
  // 0.
  for (const Case& c : cases) {
    // The message narrows each UTF-16 unit to a char, which is enough to name the failing case.
    EXPECT_EQ(SmartCompareText(c.a, c.b), c.expected) << std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a));
    EXPECT_EQ(SmartCompareText(c.b, c.a), -c.expected);
  }
}

TEST(SortCompare, SeparatedTextAndHTMLTable) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int expected;
  } const cases[] = {
      {u"2.10.3", u"2.9.12", 1}, {u"a-b", u"A.B", 0}, {u"a", u"a.b", -1},
      {u"a.", u"a.b", -1},       {u"", u"", 0},       {u"été-1", u"été-2", -1},
      {u"x..y", u"x.y", -1},     // the empty token sorts first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareSeparatedText(c.a, c.b), c.expected);
    EXPECT_EQ(CompareSeparatedText(c.b, c.a), -c.expected);
  }
  // Named and numeric entities are decoded and tags are dropped, while an unknown entity and a
  // bare '<' stay as text.
  EXPECT_EQ(HTMLToPlainText(u"<b>Tom</b> &amp; Jerry &#233;&#x41; &bogus; 1 < 2"), u"Tom & Jerry éA &bogus; 1 < 2");
  EXPECT_EQ(HTMLToPlainText(u"plain"), u"plain");
}

TEST(SortCompare, BrowserComparisonsAreThreeWayWithoutOverflow) {
  TMemoryTreeBrowser b;
  // Captions sit at the 32-bit limits, and the sub-items hold an HTML number and a version, so
  // each column gives the comparisons different data.
  Node* x = b.Add(nullptr, u"2147483647", {u"<i>10</i>", u"v1.10"});
  Node* y = b.Add(nullptr, u"-2147483648", {u"<i>9</i>", u"v1.9"});
  x->Tag = 0x7FFFFFFF;
  y->Tag = int64_t{-0x7FFFFFFF} - 1;
  x->Data = INTPTR_MAX;
  y->Data = INTPTR_MIN;
  x->ImageIndex = 3;
  y->ImageIndex = 3;
  x->SubItemImages = {1, 5};
  y->SubItemImages = {1, 2};
  // An integer difference would overflow and answer the wrong sign.
  EXPECT_EQ(b.CompareNodesNumeric(x, y), 1);
  EXPECT_EQ(b.CompareNodesTag(x, y), 1);
  EXPECT_EQ(b.CompareNodesData(x, y), 1);
  // FSortColumn is still 0 here, so the node images compare: 3 against 3.
  EXPECT_EQ(b.CompareNodesImageIndex(x, y), 0);
  EXPECT_EQ(b.CompareNodesCustom(x, y), 0);
  b.Sort(1, iskHTMLNumeric, 0);  // column 1: plain texts 10 and 9
  EXPECT_EQ(b.SortColumn(), 1);
  // Plain 9 sorts before plain 10, so y moves in front of x.
  EXPECT_EQ(b.Captions(nullptr), (std::vector<String>{u"-2147483648", u"2147483647"}));
  // FSortColumn stays 1 after the sort, so these read the first sub-item.
  EXPECT_EQ(b.CompareNodesHTMLText(x, y), -1);  // "10" before "9" as text
  EXPECT_EQ(b.CompareNodesSmartText(x, y), -1);  // <i>10</i> against <i>9</i>: texts
  EXPECT_EQ(b.CompareNodesHTMLSmartText(x, y), 1);
  b.Sort(2, iskImageIndex, 0);
  EXPECT_EQ(b.CompareNodesImageIndex(x, y), 1);  // sub-item image 1: 5 against 2
  b.Sort(3, iskSeparatedText, sfDescending);     // column 3 does not exist: empty texts
  EXPECT_EQ(b.CompareNodesSeparatedText(x, y), 0);
}

TEST(TreeSort, EveryLevelAscendingAndDescendingKeepEqualsInOrder) {
  TMemoryTreeBrowser b;
  Node* p = b.Add(nullptr, u"p");
  b.Add(p, u"k2");
  b.Add(p, u"K1");
  b.Add(p, u"k10");
  Node* e1 = b.Add(nullptr, u"same");
  b.Add(nullptr, u"alpha");
  Node* e2 = b.Add(nullptr, u"SAME");
  b.Sort(0, iskSmartText, sfAllLevels);
  // These compare as case-blind texts: alpha < p < same = SAME, and the equal pair keeps its
  // insertion order, as do K1 < k10 < k2.
  EXPECT_EQ(b.Captions(nullptr), (std::vector<String>{u"alpha", u"p", u"same", u"SAME"}));
  EXPECT_EQ(b.Captions(p), (std::vector<String>{u"K1", u"k10", u"k2"}));
  b.Sort(0, iskSmartText, sfAllLevels | sfDescending);
  // Descending reverses the unequal keys, but the equal pair still keeps same before SAME.
  EXPECT_EQ(b.Captions(nullptr), (std::vector<String>{u"same", u"SAME", u"p", u"alpha"}));
  EXPECT_EQ(b.Captions(p), (std::vector<String>{u"k2", u"k10", u"K1"}));
  (void)e1;
  (void)e2;
  // Without the every-level flag only the current node's children are sorted.
  b.GoToNode(p);
  // The cursor is on p and the every-level flag is absent, so only p's children are sorted and the
  // top level keeps its descending order.
  b.Sort(0, iskText, 0);
  EXPECT_EQ(b.Captions(p), (std::vector<String>{u"K1", u"k10", u"k2"}));
  EXPECT_EQ(b.Captions(nullptr), (std::vector<String>{u"same", u"SAME", u"p", u"alpha"}));
  EXPECT_EQ(b.CurrentNode(), p);
  // A browser that cannot sort, or no sort kind, changes nothing.
  b.Sortable = false;
  b.GoToNode(nullptr);
  b.Sort(0, iskText, 0);
  b.Sortable = true;
  b.Sort(0, iskNoSort, 0);
  EXPECT_EQ(b.Captions(nullptr), (std::vector<String>{u"same", u"SAME", u"p", u"alpha"}));
}

TEST(TreeSort, SwapReorderEqualsTheStableSortOnRandomTrees) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 200; ++round) {
    TMemoryTreeBrowser b;
    const int n = static_cast<int>(rng() % 40);
    std::vector<std::pair<String, int>> expected;
    for (int i = 0; i < n; ++i) {
      // Few distinct keys, so equal keys are common and stability shows.
      const String key = u"k" + String(1, static_cast<char16_t>(u'a' + rng() % 5));
      Node* node = b.Add(nullptr, key);
      // The tag records the insertion index, so the check shows whether equal keys kept their
      // order.
      node->Tag = i;
      expected.emplace_back(key, i);
    }
    const bool descending = (rng() & 1) != 0;
    // The expected order is a stable sort with the same text comparison. Descending flips the
    // test, which still keeps equals in input order.
    std::stable_sort(expected.begin(), expected.end(), [&](const auto& l, const auto& r) {
      return descending ? CompareText(l.first, r.first) > 0 : CompareText(l.first, r.first) < 0;
    });
    b.Sort(0, iskText, descending ? sfDescending : 0);
    ASSERT_EQ(static_cast<int>(b.Roots().size()), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(b.Roots()[static_cast<size_t>(i)]->Caption, expected[static_cast<size_t>(i)].first) << round;
      ASSERT_EQ(b.Roots()[static_cast<size_t>(i)]->Tag, expected[static_cast<size_t>(i)].second) << round;
    }
    // The swap loop fixes each position at most once, so swaps never exceed the node count.
    EXPECT_LE(b.Swaps, n);  // at most one swap per position
  }
}

TEST(TreeSort, MergeSortIsStableAndSafeWithANonTransitiveComparison) {
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::pair<int, int>> v;
    // Keys from 0 to 6, with the index as second member so that stability shows in the comparison
    // of whole pairs.
    for (int i = 0; i < static_cast<int>(rng() % 100); ++i) v.emplace_back(static_cast<int>(rng() % 7), i);
    auto expected = v;
    std::stable_sort(expected.begin(), expected.end(), [](auto& l, auto& r) { return l.first < r.first; });
    // MergeSort takes a three-way comparison and must match std::stable_sort exactly.
    MergeSort(v, [](auto& l, auto& r) { return ThreeWay(l.first, r.first); });
    ASSERT_EQ(v, expected);
  }
  // Rock, paper, scissors with plain texts, dates and numbers: any order, every element kept.
  std::vector<String> texts{u"31/12/2023", u"5", u"01/01/2024", u"abc", u"10", u"v1.2", u"v1.10", u"4"};
  for (int i = 0; i < 50; ++i) {
    std::shuffle(texts.begin(), texts.end(), rng);
    auto sorted = texts;
    // Smart text compares some of these by value and others as text, so the comparison is not
    // transitive. Only the kept elements are checked, by sorting both copies the plain way.
    MergeSort(sorted, [](const String& a, const String& b) { return SmartCompareText(a, b); });
    auto x = sorted, y = texts;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    ASSERT_EQ(x, y);
  }
}

}  // namespace
}  // namespace olvarn
