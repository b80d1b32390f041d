// The one way the interactive tree view reaches its nodes: a cursor over
// some tree with a current node, moves, questions about the current node,
// state changes, and a stack of saved positions. A browser that overrides
// nothing answers the defaults below; a concrete browser overrides at least
// GoFirst, GoToNode and CurrentNode, and, to be sortable, CanSort and
// SwapNodes (or Sort).
//
// A node is an opaque pointer-sized value owned by the browser's data; no
// node is nullptr, which stands for "no current node" (the top level).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"

namespace olvarn {

class TXStringList;

using TTreeNode = const void*;
using TTreeNodeList = std::vector<TTreeNode>;

// Declaration order is the stored value.
enum TITVSortKind : uint8_t {
  iskNoSort,
  iskText,
  iskNumeric,
  iskDateTime,
  iskSmartText,
  iskTag,
  iskData,
  iskCustom,
  iskImageIndex,
  iskHTMLText,
  iskHTMLNumeric,
  iskHTMLSmartText,
  iskSeparatedText
};
enum TITVSortDirection : uint8_t { sdAscending, sdDescending };

// Sort flags.
constexpr uint32_t sfDescending = 1;
constexpr uint32_t sfAllLevels = 2;

class TAbstractTreeBrowser {
 public:
  using TNodeProc = std::function<void(TAbstractTreeBrowser& browser, intptr_t value)>;

  virtual ~TAbstractTreeBrowser() = default;

  virtual void GetSubItemText(int32_t index, String& text);
  virtual int32_t GetSubItemImageIndex(int32_t index);
  virtual void GetNodeCellText(TTreeNode node, int32_t column, String& text);
  virtual int CompareNodesText(TTreeNode a, TTreeNode b);
  virtual int CompareNodesNumeric(TTreeNode a, TTreeNode b);
  virtual int CompareNodesDateTime(TTreeNode a, TTreeNode b);
  virtual int CompareNodesSmartText(TTreeNode a, TTreeNode b);
  virtual int CompareNodesTag(TTreeNode a, TTreeNode b);
  virtual int CompareNodesData(TTreeNode a, TTreeNode b);
  virtual int CompareNodesCustom(TTreeNode a, TTreeNode b);
  virtual int CompareNodesImageIndex(TTreeNode a, TTreeNode b);
  virtual int CompareNodesHTMLText(TTreeNode a, TTreeNode b);
  virtual int CompareNodesHTMLNumeric(TTreeNode a, TTreeNode b);
  virtual int CompareNodesHTMLSmartText(TTreeNode a, TTreeNode b);
  virtual int CompareNodesSeparatedText(TTreeNode a, TTreeNode b);
  virtual void PushCurrentNode();
  virtual void PopCurrentNode();
  virtual void GoFirst() = 0;
  virtual void GoToNode(TTreeNode node) = 0;
  virtual bool HasParent() { return false; }
  virtual void GoParent() { GoToNode(nullptr); }
  virtual bool HasNextSibling() { return false; }
  virtual void GoNextSibling() { GoToNode(nullptr); }
  virtual bool HasPrevSibling() { return false; }
  virtual void GoPrevSibling() { GoToNode(nullptr); }
  virtual bool HasChildren() { return false; }
  virtual void GoFirstChild() { GoToNode(nullptr); }
  // One step of the walk over the rows a view shows: the change of level.
  virtual int32_t GoNextVisible();
  virtual bool IsValidNode(TTreeNode node);
  virtual TTreeNode CurrentNode() = 0;
  virtual int32_t GetLevel();
  virtual void GetCaption(String& text) { text.clear(); }
  virtual void GetHint(String& text) { text.clear(); }
  virtual intptr_t GetData() { return 0; }
  virtual int64_t GetTag() { return 0; }
  virtual const TXStringList* GetSubItems() { return nullptr; }
  virtual bool IsHidden() { return false; }
  virtual int32_t GetImageIndex() { return -1; }
  virtual int32_t GetOverlayIndex() { return -1; }
  virtual int32_t GetStateIndex() { return -1; }
  virtual bool IsExpanded() { return false; }
  virtual void SetExpanded(bool) {}
  virtual void ExpandAll();
  virtual void CollapseAll();
  virtual bool IsSelected() { return false; }
  virtual void SetSelected(bool) {}
  virtual int32_t GetSelectedCount() { return 0; }
  virtual void DeselectAll();
  virtual void SelectAll();
  virtual void SelectNodes(const TTreeNodeList& nodes);
  virtual void SelectNodeList(const TTreeNodeList& nodes);
  virtual bool IsCut() { return false; }
  virtual void SetCut(bool) {}
  virtual void ClearCut();
  virtual void CutSelected();
  virtual void SetCaption(const String&) {}
  virtual void SetSubItemText(int32_t, const String&) {}
  // Every node once, in pre-order, collapsed branches included.
  virtual void ForEachNode(const TNodeProc& proc, intptr_t value);
  virtual void CollectVisibleNodes(TTreeNodeList& nodes);
  virtual void GetVisibleNodes(TTreeNodeList& nodes);
  // A number that changes whenever the rows GetVisibleNodes answers may have
  // changed (nodes added, removed, moved, hidden, shown, expanded or
  // collapsed), so that a view may keep its rows between paints while it
  // stays the same. 0 (the default): the browser does not tell, and a view
  // collects the rows before every paint.
  virtual uint64_t VisibleNodesVersion() { return 0; }
  virtual bool CanSort() { return false; }
  virtual void Sort(int32_t column, TITVSortKind kind, uint32_t flags);
  // Raises EAssertionFailed "<class>.SwapNodes not implemented".
  virtual void SwapNodes(TTreeNode a, TTreeNode b);

  void ExpandNode();
  void CollapseNode();

  // The comparison of a sort kind; nullptr for iskNoSort.
  using TCompareMethod = int (TAbstractTreeBrowser::*)(TTreeNode, TTreeNode);
  static TCompareMethod CompareMethodOf(TITVSortKind kind);

  int32_t SortColumn() const { return FSortColumn; }
  int32_t StackCount() const { return FStackCount; }
  int32_t StackCapacity() const { return static_cast<int32_t>(FStack.size()); }

 protected:
  // The class name used in assertion messages.
  virtual String ClassName() const { return u"TAbstractTreeBrowser"; }
  int32_t FSortColumn = 0;

 private:
  void ExpandAllWith(bool expanded);
  void SortLevel(TITVSortKind kind, uint32_t flags);
  String PlainCellText(TTreeNode node);
  std::vector<TTreeNode> FStack;
  int32_t FStackCount = 0;
};

}  // namespace olvarn
