// For tests of the tree browser and of the views built on it: a tree held in
// memory, browsed through TAbstractTreeBrowser, sortable by swaps.
//
//   TMemoryTreeBrowser b;
//   auto* a = b.Add(nullptr, u"a");          // a top-level node
//   auto* a1 = b.Add(a, u"a1", {u"x", u"y"}); // a child with two sub-items
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/x_string_list.h"
#include "ui/controls/tree_browser.h"

namespace olvarn {

// A cursor over an in-memory tree: every browsing call reads or moves FCurrent, and a null cursor
// makes queries answer false, empty, 0 or -1 rather than fail. Each node is owned by its parent's
// Children or by FRoots, so pointers from Add stay valid while the browser lives.
class TMemoryTreeBrowser : public TAbstractTreeBrowser {
 public:
  // SubItemImages is separate from SubItems, and its length may differ.
  struct Node {
    Node* Parent = nullptr;
    String Caption;
    std::unique_ptr<TXStringList> SubItems = std::make_unique<TXStringList>();
    std::vector<int32_t> SubItemImages;
    std::vector<std::unique_ptr<Node>> Children;
    int64_t Tag = 0;
    intptr_t Data = 0;
    int32_t ImageIndex = -1;
    bool Expanded = false, Selected = false, Cut = false, Hidden = false;
  };

  // Appends to the end of the sibling list, so Add order is display order until SwapNodes reorders
  // it.
  Node* Add(Node* parent, const String& caption, std::initializer_list<String> subItems = {}) {
    auto node = std::make_unique<Node>();
    node->Parent = parent;
    node->Caption = caption;
    for (const String& s : subItems) node->SubItems->Add(s);
    // Taken before the move, which leaves node empty.
    Node* raw = node.get();
    (parent != nullptr ? parent->Children : FRoots).push_back(std::move(node));
    return raw;
  }
  // Only valid for handles this browser produced, which are its own Node pointers.
  static const Node* AsNode(TTreeNode n) { return static_cast<const Node*>(n); }
  Node* Current() const { return FCurrent; }
  const std::vector<std::unique_ptr<Node>>& Roots() const { return FRoots; }
  // The captions of the siblings under parent (nullptr: the top level), in order.
  std::vector<String> Captions(const Node* parent) const {
    std::vector<String> out;
    for (const auto& c : SiblingsOf(parent)) out.push_back(c->Caption);
    return out;
  }
  // Counts every SwapNodes call, including calls whose nodes were not found, so tests can check
  // how many swaps a sort asked for.
  int32_t Swaps = 0;
  // Returned by CanSort; set it false to see sorting skipped.
  bool Sortable = true;

  // An empty tree leaves the cursor null.
  void GoFirst() override { FCurrent = FRoots.empty() ? nullptr : FRoots.front().get(); }
  void GoToNode(TTreeNode node) override { FCurrent = const_cast<Node*>(AsNode(node)); }
  TTreeNode CurrentNode() override { return FCurrent; }
  bool HasParent() override { return FCurrent != nullptr && FCurrent->Parent != nullptr; }
  // On a top-level node, the cursor becomes null.
  void GoParent() override { FCurrent = FCurrent != nullptr ? FCurrent->Parent : nullptr; }
  bool HasNextSibling() override { return Neighbour(+1) != nullptr; }
  void GoNextSibling() override { FCurrent = Neighbour(+1); }
  bool HasPrevSibling() override { return Neighbour(-1) != nullptr; }
  void GoPrevSibling() override { FCurrent = Neighbour(-1); }
  bool HasChildren() override { return FCurrent != nullptr && !FCurrent->Children.empty(); }
  // With no children the cursor becomes null, as the sibling moves do past either end.
  void GoFirstChild() override { FCurrent = HasChildren() ? FCurrent->Children.front().get() : nullptr; }
  void GetCaption(String& text) override { text = FCurrent != nullptr ? FCurrent->Caption : String(); }
  const TXStringList* GetSubItems() override { return FCurrent != nullptr ? FCurrent->SubItems.get() : nullptr; }
  int32_t GetSubItemImageIndex(int32_t index) override {
    // A null cursor or an index outside SubItemImages gives -1, the same no-image value that
    // GetImageIndex uses.
    if (FCurrent == nullptr || index < 0 || index >= static_cast<int32_t>(FCurrent->SubItemImages.size())) return -1;
    return FCurrent->SubItemImages[static_cast<size_t>(index)];
  }
  intptr_t GetData() override { return FCurrent != nullptr ? FCurrent->Data : 0; }
  int64_t GetTag() override { return FCurrent != nullptr ? FCurrent->Tag : 0; }
  int32_t GetImageIndex() override { return FCurrent != nullptr ? FCurrent->ImageIndex : -1; }
  bool IsHidden() override { return FCurrent != nullptr && FCurrent->Hidden; }
  bool IsExpanded() override { return FCurrent != nullptr && FCurrent->Expanded; }
  void SetExpanded(bool v) override {
    if (FCurrent != nullptr) FCurrent->Expanded = v;
  }
  bool IsSelected() override { return FCurrent != nullptr && FCurrent->Selected; }
  void SetSelected(bool v) override {
    if (FCurrent != nullptr) FCurrent->Selected = v;
  }
  int32_t GetSelectedCount() override {
    int32_t n = 0;
    // The callback asks the browser for IsSelected on each node ForEachNode visits; its data
    // argument is unused.
    ForEachNode([&n](TAbstractTreeBrowser& b, intptr_t) { n += b.IsSelected() ? 1 : 0; }, 0);
    return n;
  }
  bool IsCut() override { return FCurrent != nullptr && FCurrent->Cut; }
  void SetCut(bool v) override {
    if (FCurrent != nullptr) FCurrent->Cut = v;
  }
  void SetCaption(const String& text) override {
    if (FCurrent != nullptr) FCurrent->Caption = text;
  }
  void SetSubItemText(int32_t index, const String& text) override {
    // A negative index is ignored.
    if (FCurrent == nullptr || index < 0) return;
    while (FCurrent->SubItems->Count() <= index) FCurrent->SubItems->Add(String());
    FCurrent->SubItems->Put(index, text);
  }
  bool CanSort() override { return Sortable; }
  void SwapNodes(TTreeNode a, TTreeNode b) override {
    ++Swaps;
    const Node* na = AsNode(a);
    // Searched among a's siblings only; if b is not one of them, nothing moves, but Swaps has
    // already counted.
    auto& list = SiblingsOf(na->Parent);
    auto ia = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == a; });
    auto ib = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == b; });
    if (ia != list.end() && ib != list.end()) std::iter_swap(ia, ib);
  }

 protected:
  String ClassName() const override { return u"TMemoryTreeBrowser"; }

 private:
  std::vector<std::unique_ptr<Node>>& SiblingsOf(const Node* parent) {
    // The const_cast returns a mutable list from a const Node*; every node is owned by this
    // browser.
    return parent != nullptr ? const_cast<Node*>(parent)->Children : FRoots;
  }
  const std::vector<std::unique_ptr<Node>>& SiblingsOf(const Node* parent) const {
    return parent != nullptr ? parent->Children : FRoots;
  }
  // Finds the cursor among its siblings and steps from there; cursor at index 0 with step -1 gives
  // j = -1 and null.
  Node* Neighbour(int step) {
    if (FCurrent == nullptr) return nullptr;
    auto& list = SiblingsOf(FCurrent->Parent);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].get() == FCurrent) {
        const auto j = static_cast<ptrdiff_t>(i) + step;
        return j >= 0 && j < static_cast<ptrdiff_t>(list.size()) ? list[static_cast<size_t>(j)].get() : nullptr;
      }
    // Reached only when FCurrent is not in its parent's list.
    return nullptr;
  }

  std::vector<std::unique_ptr<Node>> FRoots;
  // Non-owning, and null until GoFirst or GoToNode.
  Node* FCurrent = nullptr;
};

}  // namespace olvarn
