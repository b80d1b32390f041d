/*
 * Gives every tree browser its shared behaviour, built only from cursor moves (GoFirst, GoToNode,
 * the parent, sibling and child moves) and reads of the current node. The walking queries and bulk
 * state changes bracket their walk with PushCurrentNode and PopCurrentNode, so the caller finds
 * the cursor where it left it. The saved-position stack FStack, with count FStackCount, is the
 * state they share, and each push must be matched by exactly one pop. Sorting sets FSortColumn,
 * which every cell comparison reads, then picks a comparison with CompareMethodOf. It merge-sorts
 * one level of siblings and moves them into that order through SwapNodes.
 */
#include "ui/controls/tree_browser.h"

#include "core/date_parse.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "ui/controls/sort_compare.h"

namespace olvarn {

// Sub-item index 0 is the view's column 1. An index outside the list, or no list at all, gives an
// empty text instead of failing, so a column beyond a node's sub-items reads as empty.
void TAbstractTreeBrowser::GetSubItemText(int32_t index, String& text) {
  const TXStringList* items = GetSubItems();
  if (items != nullptr && index >= 0 && index < items->Count())
    text = items->Get(index);
  else
    text.clear();
}

int32_t TAbstractTreeBrowser::GetSubItemImageIndex(int32_t) { return -1; }

// Column 0 is the caption and column k is sub-item k-1, read at the given node. The push and pop
// around the read leave the cursor on its earlier node, so comparisons may run in the middle of a
// walk.
void TAbstractTreeBrowser::GetNodeCellText(TTreeNode node, int32_t column, String& text) {
  PushCurrentNode();
  GoToNode(node);
  if (column == 0)
    GetCaption(text);
  else
    GetSubItemText(column - 1, text);
  PopCurrentNode();
}

// The sort column's text with its markup removed, for the HTML sort kinds.
String TAbstractTreeBrowser::PlainCellText(TTreeNode node) {
  String text;
  GetNodeCellText(node, FSortColumn, text);
  return HTMLToPlainText(text);
}

namespace {
String CellText(TAbstractTreeBrowser& b, TTreeNode node, int32_t column) {
  String text;
  b.GetNodeCellText(node, column, text);
  return text;
}

// Evaluates f with the cursor on node and returns f's value, then restores the cursor; f reads the
// current node and must leave the cursor there.
template <typename F>
auto AtNode(TAbstractTreeBrowser& b, TTreeNode node, F&& f) {
  b.PushCurrentNode();
  b.GoToNode(node);
  auto v = f();
  b.PopCurrentNode();
  return v;
}
}  // namespace

int TAbstractTreeBrowser::CompareNodesText(TTreeNode a, TTreeNode b) {
  return CompareTextSign(CellText(*this, a, FSortColumn), CellText(*this, b, FSortColumn));
}

// A text that is no integer counts as 0. ThreeWay answers -1, 0 or 1 rather than a difference, so
// 2147483647 against -2147483648 still answers 1.
int TAbstractTreeBrowser::CompareNodesNumeric(TTreeNode a, TTreeNode b) {
  return ThreeWay(StrToInt64Def(CellText(*this, a, FSortColumn), 0), StrToInt64Def(CellText(*this, b, FSortColumn), 0));
}

// Unparsable dates count as 0 and compare equal to each other.
int TAbstractTreeBrowser::CompareNodesDateTime(TTreeNode a, TTreeNode b) {
  return ThreeWay(ParseDateTimeDef(CellText(*this, a, FSortColumn), 0),
                  ParseDateTimeDef(CellText(*this, b, FSortColumn), 0));
}

int TAbstractTreeBrowser::CompareNodesSmartText(TTreeNode a, TTreeNode b) {
  return SmartCompareText(CellText(*this, a, FSortColumn), CellText(*this, b, FSortColumn));
}

int TAbstractTreeBrowser::CompareNodesTag(TTreeNode a, TTreeNode b) {
  // Each tag is read at its own node and narrowed to 32 bits before the three-way comparison.
  const auto ta = static_cast<int32_t>(AtNode(*this, a, [this] { return GetTag(); }));
  const auto tb = static_cast<int32_t>(AtNode(*this, b, [this] { return GetTag(); }));
  return ThreeWay(ta, tb);
}

int TAbstractTreeBrowser::CompareNodesData(TTreeNode a, TTreeNode b) {
  return ThreeWay(AtNode(*this, a, [this] { return GetData(); }), AtNode(*this, b, [this] { return GetData(); }));
}

// Every pair compares equal, so the stable merge sort keeps the siblings' order unless a derived
// browser overrides this.
int TAbstractTreeBrowser::CompareNodesCustom(TTreeNode, TTreeNode) { return 0; }

int TAbstractTreeBrowser::CompareNodesImageIndex(TTreeNode a, TTreeNode b) {
  const int32_t column = FSortColumn;
  // The column is copied into the lambda so both nodes are read from the same column: 0 reads the
  // node's own image, k reads sub-item image k-1.
  auto image = [this, column] { return column == 0 ? GetImageIndex() : GetSubItemImageIndex(column - 1); };
  return ThreeWay(AtNode(*this, a, image), AtNode(*this, b, image));
}

int TAbstractTreeBrowser::CompareNodesHTMLText(TTreeNode a, TTreeNode b) {
  return CompareTextSign(PlainCellText(a), PlainCellText(b));
}

int TAbstractTreeBrowser::CompareNodesHTMLNumeric(TTreeNode a, TTreeNode b) {
  return ThreeWay(StrToInt64Def(PlainCellText(a), 0), StrToInt64Def(PlainCellText(b), 0));
}

int TAbstractTreeBrowser::CompareNodesHTMLSmartText(TTreeNode a, TTreeNode b) {
  return SmartCompareText(PlainCellText(a), PlainCellText(b));
}

int TAbstractTreeBrowser::CompareNodesSeparatedText(TTreeNode a, TTreeNode b) {
  return CompareSeparatedText(CellText(*this, a, FSortColumn), CellText(*this, b, FSortColumn));
}

// iskNoSort and any value outside the enumeration fall to nullptr, which Sort treats as nothing to
// do.
TAbstractTreeBrowser::TCompareMethod TAbstractTreeBrowser::CompareMethodOf(TITVSortKind kind) {
  switch (kind) {
    case iskText: return &TAbstractTreeBrowser::CompareNodesText;
    case iskNumeric: return &TAbstractTreeBrowser::CompareNodesNumeric;
    case iskDateTime: return &TAbstractTreeBrowser::CompareNodesDateTime;
    case iskSmartText: return &TAbstractTreeBrowser::CompareNodesSmartText;
    case iskTag: return &TAbstractTreeBrowser::CompareNodesTag;
    case iskData: return &TAbstractTreeBrowser::CompareNodesData;
    case iskCustom: return &TAbstractTreeBrowser::CompareNodesCustom;
    case iskImageIndex: return &TAbstractTreeBrowser::CompareNodesImageIndex;
    case iskHTMLText: return &TAbstractTreeBrowser::CompareNodesHTMLText;
    case iskHTMLNumeric: return &TAbstractTreeBrowser::CompareNodesHTMLNumeric;
    case iskHTMLSmartText: return &TAbstractTreeBrowser::CompareNodesHTMLSmartText;
    case iskSeparatedText: return &TAbstractTreeBrowser::CompareNodesSeparatedText;
    default: return nullptr;
  }
}

// Grows only when full, by a quarter plus 8 slots: 0 becomes 8, then 8+2+8 = 18, then 18+4+8 = 30.
// The vector is never shrunk.
void TAbstractTreeBrowser::PushCurrentNode() {
  if (FStackCount >= static_cast<int32_t>(FStack.size()))
    FStack.resize(static_cast<size_t>(FStackCount + FStackCount / 4 + 8));
  FStack[static_cast<size_t>(FStackCount++)] = CurrentNode();
}

void TAbstractTreeBrowser::PopCurrentNode() {
  // A pop without a matching push raises an assertion carrying the derived ClassName. Otherwise
  // the cursor returns to the last saved node.
  Check(FStackCount > 0, u"Unbalanced " + ClassName() + u".PopCurrentNode");
  GoToNode(FStack[static_cast<size_t>(--FStackCount)]);
}

// Answers the change of level: +1 into an expanded node's first child, 0 to a sibling, minus the
// number of parents climbed before a sibling was found. The cursor ends on nullptr after the last
// row.
int32_t TAbstractTreeBrowser::GoNextVisible() {
  int32_t result;
  do {
    if (IsExpanded() && HasChildren()) {
      GoFirstChild();
      result = 1;
    } else {
      result = 0;
      while (!HasNextSibling() && HasParent()) {
        GoParent();
        --result;
      }
      GoNextSibling();
    }
  } while (CurrentNode() != nullptr && IsHidden());
  return result;
}

// A node the browser no longer holds cannot become current through GoToNode, so reading it back
// tells whether it still exists; nullptr reads back as nullptr and counts as valid.
bool TAbstractTreeBrowser::IsValidNode(TTreeNode node) {
  PushCurrentNode();
  GoToNode(node);
  const bool valid = CurrentNode() == node;
  PopCurrentNode();
  return valid;
}

int32_t TAbstractTreeBrowser::GetLevel() {
  PushCurrentNode();
  int32_t level = 0;
  while (HasParent()) {
    GoParent();
    ++level;
  }
  PopCurrentNode();
  return level;
}

void TAbstractTreeBrowser::ExpandAllWith(bool expanded) {
  // With no current node, or a childless one, nothing changes; recursion only enters nodes with
  // children, so leaves keep their expanded state.
  if (CurrentNode() == nullptr || !HasChildren()) return;
  PushCurrentNode();
  SetExpanded(expanded);
  GoFirstChild();
  while (CurrentNode() != nullptr) {
    if (HasChildren()) ExpandAllWith(expanded);
    if (!HasNextSibling()) break;
    GoNextSibling();
  }
  PopCurrentNode();
}

void TAbstractTreeBrowser::ExpandAll() { ExpandAllWith(true); }
void TAbstractTreeBrowser::CollapseAll() { ExpandAllWith(false); }

void TAbstractTreeBrowser::DeselectAll() {
  // ForEachNode also visits collapsed branches and hidden nodes, so every node changes.
  ForEachNode([](TAbstractTreeBrowser& b, intptr_t) { b.SetSelected(false); }, 0);
}
void TAbstractTreeBrowser::SelectAll() {
  ForEachNode([](TAbstractTreeBrowser& b, intptr_t) { b.SetSelected(true); }, 0);
}

void TAbstractTreeBrowser::SelectNodes(const TTreeNodeList& nodes) {
  PushCurrentNode();
  for (TTreeNode n : nodes) {
    GoToNode(n);
    SetSelected(true);
  }
  PopCurrentNode();
}

void TAbstractTreeBrowser::SelectNodeList(const TTreeNodeList& nodes) { SelectNodes(nodes); }

void TAbstractTreeBrowser::ClearCut() {
  ForEachNode([](TAbstractTreeBrowser& b, intptr_t) { b.SetCut(false); }, 0);
}
void TAbstractTreeBrowser::CutSelected() {
  // Each node's cut mark becomes a copy of its selection, which also clears it on unselected
  // nodes.
  ForEachNode([](TAbstractTreeBrowser& b, intptr_t) { b.SetCut(b.IsSelected()); }, 0);
}

void TAbstractTreeBrowser::ForEachNode(const TNodeProc& proc, intptr_t value) {
  PushCurrentNode();
  GoFirst();
  while (CurrentNode() != nullptr) {
    proc(*this, value);
    // Descends before moving on, whatever the expansion, which gives pre-order.
    if (HasChildren()) {
      GoFirstChild();
    } else if (HasNextSibling()) {
      GoNextSibling();
    } else {
      // Climbs until an ancestor has a next sibling. A top-level node without one ends the walk by
      // making nullptr current.
      while (true) {
        if (!HasParent()) {
          GoToNode(nullptr);
          break;
        }
        GoParent();
        if (HasNextSibling()) {
          GoNextSibling();
          break;
        }
      }
    }
  }
  PopCurrentNode();
}

// The cursor chooses the mode. On a node, it adds that node and, if the node is expanded, its
// visible subtree in order. With no current node, it walks the top level. A hidden node drops its
// whole subtree.
void TAbstractTreeBrowser::CollectVisibleNodes(TTreeNodeList& nodes) {
  if (CurrentNode() != nullptr) {
    if (IsHidden()) return;
    nodes.push_back(CurrentNode());
    if (IsExpanded() && HasChildren()) {
      PushCurrentNode();
      GoFirstChild();
      while (CurrentNode() != nullptr) {
        CollectVisibleNodes(nodes);
        if (!HasNextSibling()) break;
        GoNextSibling();
      }
      PopCurrentNode();
    }
    return;
  }
  PushCurrentNode();
  GoFirst();
  while (CurrentNode() != nullptr) {
    if (!IsHidden()) {
      // A top-level node with children goes through the node mode, which adds it and checks its
      // expansion.
      if (HasChildren())
        CollectVisibleNodes(nodes);
      else
        nodes.push_back(CurrentNode());
    }
    if (!HasNextSibling()) break;
    GoNextSibling();
  }
  PopCurrentNode();
}

void TAbstractTreeBrowser::GetVisibleNodes(TTreeNodeList& nodes) {
  PushCurrentNode();
  GoToNode(nullptr);
  CollectVisibleNodes(nodes);
  PopCurrentNode();
}

// Sorts the children of the current node, or the top level when there is none, then reorders them
// by swaps; the cursor ends on the starting node.
void TAbstractTreeBrowser::SortLevel(TITVSortKind kind, uint32_t flags) {
  // The siblings: the children of the current node, or the top level.
  const TTreeNode parent = CurrentNode();
  auto goFirstSibling = [&] {
    if (parent != nullptr)
      GoFirstChild();
    else
      GoFirst();
  };
  TTreeNodeList siblings;
  // A current node without children gives no siblings, and GoFirstChild is not called on it.
  if (parent == nullptr || HasChildren()) {
    goFirstSibling();
    while (CurrentNode() != nullptr) {
      siblings.push_back(CurrentNode());
      if (!HasNextSibling()) break;
      GoNextSibling();
    }
  }
  // Inner levels are sorted first. Each recursive call ends on its own node, and the reorder below
  // returns to parent first, so it does not depend on where the cursor was left.
  if ((flags & sfAllLevels) != 0) {
    for (TTreeNode n : siblings) {
      GoToNode(n);
      if (HasChildren()) SortLevel(kind, flags);
    }
  }
  if (siblings.size() > 1) {
    TCompareMethod compare = CompareMethodOf(kind);
    TTreeNodeList sorted = siblings;
    // MergeSort is stable, so equal keys keep their current order in both directions.
    MergeSort(sorted, [this, compare](TTreeNode a, TTreeNode b) { return (this->*compare)(a, b); },
              (flags & sfDescending) != 0);
    GoToNode(parent);
    goFirstSibling();
    // The cursor follows a node, not a position. It moves to the node after position i before the
    // swap. If that node is sorted[i] itself, the swap would carry it to position i, so the cursor
    // steps back onto p, which the swap puts at i+1. Each position gets at most one swap.
    for (size_t i = 0; i < sorted.size(); ++i) {
      const TTreeNode p = CurrentNode();
      if (p == nullptr) break;
      const bool hasNext = HasNextSibling();
      if (hasNext) GoNextSibling();
      if (p != sorted[i]) {
        if (hasNext && CurrentNode() == sorted[i]) GoPrevSibling();
        SwapNodes(p, sorted[i]);
        if (!hasNext) GoToNode(p);
      }
    }
  }
  GoToNode(parent);
}

void TAbstractTreeBrowser::Sort(int32_t column, TITVSortKind kind, uint32_t flags) {
  // A browser that cannot sort, iskNoSort, or a kind without a comparison leaves the tree
  // unchanged.
  if (!CanSort() || kind == iskNoSort || CompareMethodOf(kind) == nullptr) return;
  PushCurrentNode();
  // Set before sorting because every comparison reads it; it keeps this value afterwards.
  FSortColumn = column;
  SortLevel(kind, flags);
  PopCurrentNode();
}

void TAbstractTreeBrowser::SwapNodes(TTreeNode, TTreeNode) {
  // Sort reaches this when a browser answers CanSort true but keeps this default.
  Check(false, ClassName() + u".SwapNodes not implemented");
}

void TAbstractTreeBrowser::ExpandNode() {
  // A childless node is never marked expanded.
  if (CurrentNode() != nullptr && HasChildren()) SetExpanded(true);
}

void TAbstractTreeBrowser::CollapseNode() {
  if (CurrentNode() != nullptr && IsExpanded()) SetExpanded(false);
}

}  // namespace olvarn
