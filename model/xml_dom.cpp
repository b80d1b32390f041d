/*
 * Builds and edits an XML document tree whose nodes live in reference-counted arenas, parses text
 * into it, and writes it back as XML or as plain text. Node allocation passes the arena, the
 * parent and a heap flag from the class operator new to the base constructor through a
 * thread-local record. Relink keeps each node's references on its own arena and on its owner's
 * arena correct as nodes move between parents and documents. One templated reader parses UTF-16
 * text, or UTF-8 or Latin-1 bytes without decoding them first, and stores each list's children
 * once. Clones are routed into the target document's arena through thread-local scopes.
 */
#include "model/xml_dom.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/code_page.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/xml_hierarchical_writer.h"

namespace olvarn {

// Each node class is registered with its base class. CloneNode creates its copies through
// ClassType()->NewInstance() and ClassName() names the class in error messages.
OLVARN_IMPLEMENT_CLASS(TXMLDOMNode, TObject)
OLVARN_IMPLEMENT_CLASS(TXMLDOMAttribute, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMCharacterData, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMText, TXMLDOMCharacterData)
OLVARN_IMPLEMENT_CLASS(TXMLDOMComment, TXMLDOMCharacterData)
OLVARN_IMPLEMENT_CLASS(TXMLDOMCDATASection, TXMLDOMCharacterData)
OLVARN_IMPLEMENT_CLASS(TXMLDOMElement, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMEntityNotation, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMNotation, TXMLDOMEntityNotation)
OLVARN_IMPLEMENT_CLASS(TXMLDOMEntity, TXMLDOMEntityNotation)
OLVARN_IMPLEMENT_CLASS(TXMLDOMEntityReference, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMProcessingInstruction, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocumentDecl, TXMLDOMProcessingInstruction)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocumentType, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocumentFragment, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMDocument, TXMLDOMNode)
OLVARN_IMPLEMENT_CLASS(TXMLDOMHierarchicalWriter, THierarchicalWriter)

namespace {
// NUL, TAB, LF, CR and blank.
constexpr bool IsXmlSpace(uint32_t c) { return c <= 32 && ((1ull << c) & 0x100002601ull); }

// The characters that end a name, by class: whitespace ends an element's
// name, but only blank, CR and LF an attribute's.
enum : uint8_t { kEndsElementName = 1, kEndsAttributeName = 2 };
// Built at compile time: a 128-entry table in which each ASCII code holds a bitmask of the name
// kinds it ends. For example '/' and '>' carry both bits, '\t' and '\0' only the element bit, and
// '=' only the attribute bit.
constexpr auto kNameEnds = [] {
  std::array<uint8_t, 128> t{};
  for (char c : {'\0', '\t', '\n', '\r', ' ', '/', '>'}) t[static_cast<unsigned char>(c)] |= kEndsElementName;
  for (char c : {'=', '/', '>', ' ', '\r', '\n'}) t[static_cast<unsigned char>(c)] |= kEndsAttributeName;
  return t;
}();
// Units of 128 and above never end a name. This covers UTF-8 lead and continuation bytes in byte
// mode, so a name containing non-ASCII characters is scanned whole.
constexpr bool EndsName(uint32_t c, uint8_t kind) { return c < 128 && (kNameEnds[c] & kind); }
// The separator written between text pieces, before indentation and after each parse error
// message.
const char16_t kCRLF[] = u"\r\n";

// What the constructor of the node being allocated takes over from operator new.
struct TNewNode {
  // The address operator new returned. The constructor takes over the record only when its `this`
  // equals this value, so a node built some other way ignores a record left over from an earlier
  // allocation.
  void* Node = nullptr;
  // The arena the memory came from. It is null for heap memory.
  TXMLArena* Arena = nullptr;
  // The parent given to the placement form. The new node adopts it and that parent's owner without
  // going through Relink.
  TXMLDOMNode* Parent = nullptr;
  // Set for plain heap allocations so that the destroying delete frees the memory. Arena memory is
  // not freed per node.
  bool Heap = false;
};
// Filled by operator new and cleared by the constructor that claims it, or by the matching
// operator delete when construction throws. Being thread_local keeps allocations on different
// threads from reading each other's record.
thread_local TNewNode tNewNode;
// Where `new T()` of a node class allocates while a node is cloned.
thread_local TXMLArena* tAllocArena = nullptr;
// The arena clones go to while a document is cloned (its own).
thread_local TXMLArena* tCloneArena = nullptr;

// Sets a thread-local arena slot for one scope and restores the previous value when the scope
// ends. Nested clones (a document clone whose children clone themselves) and exceptions therefore
// leave the slot as it was.
class TArenaScope {
 public:
  TArenaScope(TXMLArena*& slot, TXMLArena* arena) : FSlot(slot), FSaved(slot) { slot = arena; }
  ~TArenaScope() { FSlot = FSaved; }
  TArenaScope(const TArenaScope&) = delete;
  TArenaScope& operator=(const TArenaScope&) = delete;

 private:
  TXMLArena*& FSlot;
  TXMLArena* FSaved;
};

// A node holds a reference on its arena when nothing of that arena holds it:
// at the top of a detached tree, or under a parent of another arena. It holds
// one on its owner's arena, when that is another, at the top of a detached tree.
bool HoldsArena(const TXMLDOMNode* n) { return n->FArena && (!n->FParent || n->FParent->FArena != n->FArena); }
// Example: a detached element that lives in arena B but is owned by document arena A holds one
// reference on A and one on B. Once it is appended under a parent, it holds neither (if the parent
// is in B) or only B (if the parent is in another arena).
bool HoldsOwner(const TXMLDOMNode* n) { return n->FOwnerArena && !n->FParent && n->FOwnerArena != n->FArena; }

// (Class tests here and in the writer go by node type and flags: they run
// for every node.)
bool IsElement(const TXMLDOMNode* n) { return n && (n->FFlags & TXMLDOMNode::kElementNode); }
// Goes through the virtual NodeType rather than a flag, unlike IsElement.
bool IsDocument(const TXMLDOMNode* n) { return n && n->NodeType() == DOCUMENT_NODE; }
bool IsText(const TXMLDOMNode* n) { return n && n->NodeType() == TEXT_NODE; }

// When the owner differs from the node's own arena, the node's arena is marked shared. The
// reader's Store then copies through a String instead of decoding straight into reserved arena
// space.
void SetOwner(TXMLDOMNode* n, TXMLArena* owner) {
  n->FOwnerArena = owner;
  if (owner && n->FArena && n->FArena != owner) n->FArena->MarkShared();
}

// True when something below the node needs a new owner too. A document type counts even when
// empty, because its DTD entries are nodes that sit outside the child list.
bool HasSubtree(TXMLDOMNode* n) {
  return n->ChildCount() > 0 || n->AttributeList() || n->NodeType() == DOCUMENT_TYPE_NODE;
}

// Walks with an explicit stack, so very deep trees use no recursion. A document keeps its own
// arena as owner, so it and everything under it are skipped.
void SetOwnerDeep(TXMLDOMNode* node, TXMLArena* owner) {
  if (IsDocument(node)) return;
  if (!HasSubtree(node)) return SetOwner(node, owner);  // a node just made
  std::vector<TXMLDOMNode*> stack{node};
  while (!stack.empty()) {
    TXMLDOMNode* n = stack.back();
    stack.pop_back();
    SetOwner(n, owner);
    for (auto* c : n->ChildList().Items()) stack.push_back(c);
    if (auto* attrs = n->AttributeList())
      for (auto* a : attrs->Items()) stack.push_back(a);
    if (n->NodeType() == DOCUMENT_TYPE_NODE)
      for (auto& e : static_cast<TXMLDOMDocumentType*>(n)->FDTDContent)
        if (e.Node) stack.push_back(e.Node);
  }
}

// A node at the top of a tree of its own, in that arena, with that owner.
template <class T>
T* MakeNode(TXMLArena* arena, TXMLArena* owner) {
  // With a null parent the constructor takes one reference on the arena. The Relink then sets the
  // owner and takes a second reference only when the owner differs from the arena.
  T* n = new (arena, nullptr) T();
  if (owner) n->Relink(nullptr, owner);
  return n;
}

// Copies the stored characters as they are, with no escaping. The callers write values that are
// already in XML form.
void Append(String& out, const TXMLText& text) { out.append(text.Data, text.Len); }
}  // namespace

// ------------------------------------------------------------------ lists

int TXMLDOMNodeList::IndexOf(const TXMLDOMNode* node) const {
  // Fast path: the node's cached FIndex is trusted only when this list really holds the node
  // there. A stale or foreign index (the node's position in some other list) falls back to a
  // linear scan. Null or absent nodes give -1.
  if (!node) return -1;
  if (node->FIndex < FCount && FItems[node->FIndex] == node) return static_cast<int>(node->FIndex);
  for (uint32_t i = 0; i < FCount; ++i)
    if (FItems[i] == node) return static_cast<int>(i);
  return -1;
}

// Keeps each item's FIndex equal to its position from `from` onward. This costs linear time per
// insert or delete.
void TXMLDOMNodeList::Renumber(uint32_t from) {
  for (uint32_t i = from; i < FCount; ++i) FItems[i]->FIndex = i;
}

void TXMLDOMNodeList::Insert(TXMLArena* arena, uint32_t i, TXMLDOMNode* node) {
  // A count of UINT32_MAX would overflow the increment below, so the insert is refused before
  // anything changes.
  if (FCount == UINT32_MAX) throw EXMLDOMError(u"Too many nodes in one list");
  if (FCount == FCapacity) {
    // Growth doubles the capacity, with a floor of four: 0 goes to 4, 4 to 8, 8 to 16. Once the
    // capacity passes half of UINT32_MAX it jumps straight to UINT32_MAX so the product cannot
    // wrap.
    const uint32_t capacity = FCapacity < 4 ? 4 : FCapacity > UINT32_MAX / 2 ? UINT32_MAX : FCapacity * 2;
    auto** items = static_cast<TXMLDOMNode**>(arena->Allocate(capacity * sizeof(TXMLDOMNode*)));
    if (FCount) std::memcpy(items, FItems, FCount * sizeof(TXMLDOMNode*));
    FItems = items;  // the old items stay in the arena until it goes
    FCapacity = capacity;
  }
  // Shifts the tail up one slot to open position i. The caller must pass i no greater than FCount;
  // the callers pass either an index found by IndexOf or FCount.
  std::memmove(FItems + i + 1, FItems + i, (FCount - i) * sizeof(TXMLDOMNode*));
  FItems[i] = node;
  ++FCount;
  Renumber(i);
}

// Bulk append for the reader's per-list flush. Capacity grows to exactly the new total, with no
// doubling, because each parsed list is normally flushed only once. Example: an empty list given
// three nodes gets capacity three and indexes 0, 1 and 2.
void TXMLDOMNodeList::Append(TXMLArena* arena, TXMLDOMNode* const* items, size_t count) {
  if (count > UINT32_MAX - FCount) throw EXMLDOMError(u"Too many nodes in one list");
  const auto total = static_cast<uint32_t>(FCount + count);
  if (total > FCapacity) {
    auto** all = static_cast<TXMLDOMNode**>(arena->Allocate(total * sizeof(TXMLDOMNode*)));
    if (FCount) std::memcpy(all, FItems, FCount * sizeof(TXMLDOMNode*));
    FItems = all;
    FCapacity = total;
  }
  TXMLDOMNode** out = FItems + FCount;
  uint32_t index = FCount;
  for (size_t k = 0; k < count; ++k) {
    TXMLDOMNode* n = items[k];
    out[k] = n;
    n->FIndex = index++;
  }
  FCount = total;
}

// Requires i < FCount. The removed node keeps its stale FIndex, which IndexOf detects by checking
// the slot.
void TXMLDOMNodeList::Delete(uint32_t i) {
  std::memmove(FItems + i, FItems + i + 1, (FCount - i - 1) * sizeof(TXMLDOMNode*));
  --FCount;
  Renumber(i);
}

// Replaces in place, so no other index changes. The replaced node keeps its old FIndex.
void TXMLDOMNodeList::Set(uint32_t i, TXMLDOMNode* node) {
  FItems[i] = node;
  node->FIndex = i;
}

// ------------------------------------------------------------------ node storage

void* TXMLDOMNode::operator new(size_t size) {
  // While a clone is in progress, tAllocArena is set and a plain `new T()` of a node class lands
  // in that arena. Otherwise the node goes to the heap and is flagged as heap memory for its
  // constructor.
  if (TXMLArena* arena = tAllocArena) return operator new(size, arena, nullptr);
  void* p = ::operator new(size);
  tNewNode = TNewNode{p, nullptr, nullptr, true};
  return p;
}

// The memory comes from the arena and the record also carries the parent. The constructor then
// links the node without any later Relink.
void* TXMLDOMNode::operator new(size_t size, TXMLArena* arena, TXMLDOMNode* parent) {
  void* p = arena->Allocate(size);
  tNewNode = TNewNode{p, arena, parent, false};
  return p;
}

// Runs only when a constructor throws after the placement form. The memory stays in the arena
// until the arena goes; only the record is cleared so that no later constructor claims it.
void TXMLDOMNode::operator delete(void*, TXMLArena*, TXMLDOMNode*) noexcept { tNewNode = TNewNode(); }

// Runs when a constructor throws after a heap allocation, and from ordinary deletes that do not
// pick the destroying form. The record is cleared before the memory is freed.
void TXMLDOMNode::operator delete(void* p, size_t) noexcept {
  tNewNode = TNewNode();
  ::operator delete(p);
}

// Which references to drop is read before destruction, because HoldsOwner and HoldsArena read
// fields of the node. Setting kDeleted makes the base destructor skip its own releases, so each
// reference is dropped exactly once.
void TXMLDOMNode::operator delete(TXMLDOMNode* node, std::destroying_delete_t) {
  // The references go once the node is destroyed: it may live in the arena.
  TXMLArena* owner = HoldsOwner(node) ? node->FOwnerArena : nullptr;
  // The arena is released last, after the memory of a heap node is gone and after the owner,
  // because an arena node's memory belongs to that arena.
  TXMLArena* arena = HoldsArena(node) ? node->FArena : nullptr;
  const bool heap = node->FFlags & kHeapMemory;
  node->FFlags |= kDeleted;
  node->~TXMLDOMNode();
  if (heap) ::operator delete(node);
  if (owner) owner->Release();
  if (arena) arena->Release();
}

// Example: `new (arena, t) TXMLDOMEntity()` fills the record with t as parent. Here the entity
// gets FParent = t and t's owner, and it takes a reference on the arena only if that arena differs
// from t's.
TXMLDOMNode::TXMLDOMNode() : FName(TXMLArena::EmptyName()) {
  TNewNode& n = tNewNode;
  if (n.Node != this) return;  // a document, or a node outside any allocation of ours
  n.Node = nullptr;
  FArena = n.Arena;
  if (n.Heap) FFlags |= kHeapMemory;
  if (n.Parent) {
    FParent = n.Parent;
    FOwnerArena = n.Parent->FOwnerArena;
    // Matches the HoldsArena rule: a node under a parent of its own arena holds nothing, while one
    // under a parent of another arena keeps its arena alive.
    if (FArena && FArena != FParent->FArena) FArena->AddRef();
  } else if (FArena) {
    // A top-level node of an arena holds that arena, as HoldsArena expects. The owner reference is
    // added later by Relink, as in MakeNode.
    FArena->AddRef();
  }
}

TXMLDOMNode::~TXMLDOMNode() {
  // A node destroyed without delete (a variable) is outside the arena: it
  // drops its references itself.
  if (FFlags & kDeleted) return;
  // The same references the destroying delete would drop, taken here for a node that is ending
  // without delete.
  if (HoldsOwner(this)) FOwnerArena->Release();
  if (HoldsArena(this)) FArena->Release();
}

// Deletes every child through the destroying delete. Each child drops its own references and frees
// its memory only when it was heap-allocated.
TXMLDOMParentNode::~TXMLDOMParentNode() {
  for (auto* n : FChildNodes.Items()) delete n;
}

TXMLArena* TXMLDOMNode::Arena() {
  if (!FArena) {
    // A node made on its own on the heap: an arena of its own, that it holds.
    FArena = TXMLArena::Create();
    FArena->AddRef();
    // A heap node that already has an owner now has an arena different from that owner, so the
    // arena is marked shared, as SetOwner would do.
    if (FOwnerArena) FArena->MarkShared();
  }
  return FArena;
}

// Copies the text into this node's arena. The returned TXMLText stays valid as long as that arena
// does.
TXMLText TXMLDOMNode::StoreText(StringView text) { return Arena()->Store(text); }

TXMLText TXMLDOMNode::CopyText(const TXMLDOMNode* from, const TXMLText& text) {
  // When both nodes share one arena, the stored text already lives as long as the clone needs it
  // and is reused without copying. Otherwise it is stored again in this node's arena.
  return from->FArena && from->FArena == FArena ? text : StoreText(text.View());
}

// The old holdings are recorded before the parent changes, so comparing them with the new ones
// tells exactly which references to add and which to drop.
void TXMLDOMNode::Relink(TXMLDOMNode* parent, TXMLArena* owner) {
  const bool hadArena = HoldsArena(this), hadOwner = HoldsOwner(this);
  TXMLArena* oldOwner = FOwnerArena;
  FParent = parent;
  // The owner is pushed through the whole subtree only when it actually changes. Moving a node
  // within one document costs nothing more.
  if (owner != FOwnerArena) SetOwnerDeep(this, owner);
  const bool holdsArena = HoldsArena(this);
  if (holdsArena && !hadArena) FArena->AddRef();
  // References are added before the old ones are released. When the same owner is held before and
  // after, its count goes up then down and never reaches zero in between.
  if (HoldsOwner(this)) FOwnerArena->AddRef();
  if (hadOwner) oldOwner->Release();
  if (hadArena && !holdsArena) FArena->Release();
  // A node of another arena (or none) under one of this arena: its document
  // can no longer drop its tree without visiting it.
  if (parent && parent->FArena && parent->FArena != FArena) parent->FArena->MustWalk.store(true, std::memory_order_relaxed);
}

// Interned in the node's own arena, so equal names share one String and CloneBase can reuse the
// pointer within one arena.
void TXMLDOMNode::SetNodeName(StringView name) { FName = Arena()->Intern(name); }

// Found through the owner arena's Document back pointer. A node with no owner arena has no
// document.
TXMLDOMDocument* TXMLDOMNode::OwnerDocument() const { return FOwnerArena ? FOwnerArena->Document : nullptr; }

// Null both for non-elements and for elements with no attributes. Callers treat null as "nothing
// to look at".
TXMLDOMNamedNodeMap* TXMLDOMNode::AttributeList() const {
  if (!(FFlags & kElementNode)) return nullptr;
  auto* e = static_cast<const TXMLDOMElement*>(this);
  return e->FAttributes.Count() > 0 ? const_cast<TXMLDOMNamedNodeMap*>(&e->FAttributes) : nullptr;
}

TXMLDOMNamedNodeMap* TXMLDOMNode::Attributes() {
  // The base version refuses and names the class in the message.
  throw EXMLDOMError(u"incorrect call Attributes Unavailable on this node :" + ClassName());
}

// ------------------------------------------------------------------ tree editing

void TXMLDOMNode::CheckInsertable(TXMLDOMNode* newChild) {
  // Checks come first, then the cycle test, and the move out of the old parent comes last. Callers
  // compute insertion indexes only after this call, so a node moved within the same list is
  // counted at its new position.
  if (!newChild) throw EXMLDOMError(u"No node to insert");
  // Nodes without a child list accept no children.
  if (!ChildNodes()) throw EXMLDOMError(u"Children unavailable on this node :" + ClassName());
  if (IsDocument(newChild) || newChild->NodeType() == ATTRIBUTE_NODE)
    throw EXMLDOMError(u"Node cannot be a child :" + newChild->ClassName());
  // Walks up from this node. Finding newChild among the ancestors (or as this node itself) means
  // the insertion would make a cycle.
  for (const TXMLDOMNode* a = this; a; a = a->FParent)
    if (a == newChild) throw EXMLDOMError(u"A node cannot be inserted into its own subtree");
  // A node moves: it leaves its previous parent first.
  if (newChild->FParent) newChild->FParent->RemoveChild(newChild);
}

// The child gets this node as parent and this node's owner, which SetOwnerDeep pushes down its
// subtree when it differs.
void TXMLDOMNode::Adopt(TXMLDOMNode* child) { child->Relink(this, FOwnerArena); }

// The list's storage grows in this node's arena. Adopt runs after the insert, so the child's
// references are settled against its final parent.
TXMLDOMNode* TXMLDOMNode::AppendChild(TXMLDOMNode* newChild) {
  CheckInsertable(newChild);
  TXMLDOMNodeList& list = ChildList();
  list.Insert(Arena(), list.FCount, newChild);
  Adopt(newChild);
  return newChild;
}

// A null or unknown refChild appends at the end instead of failing.
TXMLDOMNode* TXMLDOMNode::InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  TXMLDOMNodeList& list = ChildList();
  const int i = list.IndexOf(refChild);
  list.Insert(Arena(), i < 0 ? list.FCount : static_cast<uint32_t>(i), newChild);
  Adopt(newChild);
  return newChild;
}

// Same as InsertBefore, but at one slot past refChild. An unknown refChild appends.
TXMLDOMNode* TXMLDOMNode::InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  TXMLDOMNodeList& list = ChildList();
  const int i = list.IndexOf(refChild);
  list.Insert(Arena(), i < 0 ? list.FCount : static_cast<uint32_t>(i + 1), newChild);
  Adopt(newChild);
  return newChild;
}

// A null newChild acts as a removal. Passing the same node returns it only when it really is a
// child here, and nothing changes.
TXMLDOMNode* TXMLDOMNode::ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) {
  if (!newChild) return RemoveChild(oldChild);
  if (newChild == oldChild) return oldChild && oldChild->FParent == this ? oldChild : nullptr;
  CheckInsertable(newChild);
  TXMLDOMNodeList& list = ChildList();
  const int i = list.IndexOf(oldChild);
  // When oldChild is not found, newChild is still added, at the end, and null tells the caller
  // that nothing was replaced.
  if (i < 0) {
    list.Insert(Arena(), list.FCount, newChild);
    Adopt(newChild);
    return nullptr;
  }
  // Set keeps the slot, so no sibling index moves.
  list.Set(static_cast<uint32_t>(i), newChild);
  Adopt(newChild);
  // The old child is detached but keeps its owner. Relink with no parent makes it hold its arena
  // (and a foreign owner), so it survives on its own and belongs to the caller.
  oldChild->Relink(nullptr, oldChild->FOwnerArena);
  return oldChild;
}

// Returns null when the node is not a child. The node is never deleted here; the caller owns the
// returned node.
TXMLDOMNode* TXMLDOMNode::RemoveChild(TXMLDOMNode* child) {
  TXMLDOMNodeList& list = ChildList();
  const int i = list.IndexOf(child);
  if (i < 0) return nullptr;
  list.Delete(static_cast<uint32_t>(i));
  child->Relink(nullptr, child->FOwnerArena);
  return child;
}

void TXMLDOMNode::CloneBase(TXMLDOMNode* clone) const {
  // The nodes of a document's clone belong to the new document at once.
  clone->Relink(clone->FParent, tCloneArena ? tCloneArena : FOwnerArena);
  // The interned name pointer is reused when the clone lives in the same arena. Otherwise it is
  // interned again, because an interned pointer is only valid while its own arena lives.
  clone->FName = clone->FArena && clone->FArena == FArena ? FName : clone->Arena()->Intern(*FName);
}

// The shallow base of every clone: a new instance of the same class with the name and owner.
// Subclasses copy their own fields and children after calling it.
TXMLDOMNode* TXMLDOMNode::CloneNode(bool) {
  // The clone goes to the same arena (a document's clone takes its children into its own).
  TObject* o;
  {
    // The scope makes the `new T()` inside NewInstance allocate in the clone's arena through the
    // class operator new, and ends before anything else runs.
    TArenaScope scope(tAllocArena, tCloneArena ? tCloneArena : Arena());
    o = ClassType()->NewInstance();
  }
  auto* n = dynamic_cast<TXMLDOMNode*>(o);
  // A class whose instance is not a node is deleted again and reported, so nothing leaks.
  if (!n) {
    delete o;
    throw EXMLDOMError(u"Cannot clone " + ClassName());
  }
  CloneBase(n);
  return n;
}

// Pre-order and depth-first through recursion. ChildCount is read again at each step, so children
// the action adds are visited too.
void TXMLDOMNode::Process(const TXMLDOMNodeAction& action) {
  action(this);
  for (int i = 0; i < ChildCount(); ++i) Child(i)->Process(action);
}

String TXMLDOMNode::Text() {
  String out;
  WriteText(out);
  return out;
}

String TXMLDOMNode::XML() {
  String out;
  WriteXML(out);
  return out;
}

// ------------------------------------------------------------------ navigation

TXMLDOMNode* TXMLDOMNode::LastChild() { return ChildCount() ? Child(ChildCount() - 1) : nullptr; }

// The cached index is trusted only after checking that the parent's slot holds this node. A
// detached node, or one whose index is stale, has no next sibling.
TXMLDOMNode* TXMLDOMNode::NextSibling() const {
  if (!FParent || FParent->Child(static_cast<int>(FIndex)) != this) return nullptr;
  return FParent->Child(static_cast<int>(FIndex) + 1);
}

TXMLDOMNode* TXMLDOMNode::PreviousSibling() const {
  // The first child has no previous sibling. FIndex 0 is checked before subtracting, so the index
  // cannot wrap.
  if (!FParent || FIndex == 0 || FParent->Child(static_cast<int>(FIndex)) != this) return nullptr;
  return FParent->Child(static_cast<int>(FIndex) - 1);
}

// Climbs to the nearest node (this one or an ancestor) that has a next sibling. It never descends,
// so the last child of an element yields the element's next sibling.
TXMLDOMNode* TXMLDOMNode::NextNodeInTree() const {
  for (const TXMLDOMNode* n = this; n; n = n->FParent)
    if (auto* s = n->NextSibling()) return s;
  return nullptr;
}

// Mirror of NextNodeInTree: the nearest previous sibling of this node or of an ancestor, without
// descending into it.
TXMLDOMNode* TXMLDOMNode::PreviousNodeInTree() const {
  for (const TXMLDOMNode* n = this; n; n = n->FParent)
    if (auto* s = n->PreviousSibling()) return s;
  return nullptr;
}

// Splits at the first ':' only: "a:b:c" has prefix "a" and, below, local name "b:c". A name
// without ':' has an empty prefix.
String TXMLDOMNode::Prefix() const {
  auto i = NodeName().find(u':');
  return i == String::npos ? String() : NodeName().substr(0, i);
}

String TXMLDOMNode::LocalName() const {
  auto i = NodeName().find(u':');
  return i == String::npos ? NodeName() : NodeName().substr(i + 1);
}

// The chain is walked from the outermost element down to this node, so a nearer "xmlns:p"
// declaration overwrites an outer one of the same prefix. The walk stops at the document.
std::vector<std::pair<String, String>> TXMLDOMNode::CreateNameSpaceList() const {
  std::vector<const TXMLDOMNode*> chain;
  for (const TXMLDOMNode* n = this; n && !IsDocument(n); n = n->FParent) chain.push_back(n);
  std::vector<std::pair<String, String>> list;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TXMLDOMNamedNodeMap* attrs = (*it)->AttributeList();
    if (!attrs) continue;
    for (auto* a : attrs->Items()) {
      if (!StrBeginsWith(a->NodeName(), u"xmlns:")) continue;
      String prefix = a->NodeName().substr(6);
      String value = a->GetNodeValue();
      auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == prefix; });
      if (found != list.end()) found->second = value;
      else list.emplace_back(prefix, value);
    }
  }
  return list;
}

// The nearest xmlns attribute wins, searching upward. Without one the result is empty.
String TXMLDOMNode::DefaultNameSpace() const {
  for (const TXMLDOMNode* n = this; n && !IsDocument(n); n = n->FParent) {
    const TXMLDOMNamedNodeMap* attrs = n->AttributeList();
    if (!attrs) continue;
    for (auto* a : attrs->Items())
      if (a->NodeName() == u"xmlns") return a->GetNodeValue();
  }
  return String();
}

String TXMLDOMNode::NameSpaceURI() const {
  String prefix = Prefix();
  // An unprefixed name takes the default namespace. A prefix without a declaration gives an empty
  // string.
  if (prefix.empty()) return DefaultNameSpace();
  for (const auto& [p, uri] : CreateNameSpaceList())
    if (p == prefix) return uri;
  return String();
}

String TXMLDOMNode::Lang() const {
  // The nearest xml:lang wins. This walk runs through the document too, but a document has no
  // attribute list, so nothing changes.
  for (const TXMLDOMNode* n = this; n; n = n->FParent)
    if (const TXMLDOMNamedNodeMap* attrs = n->AttributeList())
      for (auto* a : attrs->Items())
        if (a->NodeName() == u"xml:lang") return a->GetNodeValue();
  return String();
}

// A node outside any document throws at once. Inside a document, messages accumulate and
// Document() decides after the parse whether to throw.
void TXMLDOMNode::ParseError(const String& message) {
  TXMLDOMDocument* owner = OwnerDocument();
  if (!owner) throw EParserError(message);
  owner->ParseErrors.push_back(message);
}

// Only documents with Indent set are indented. Nothing is added after a text sibling, so text
// content never gains whitespace. The newline is skipped at the very start of the output. One tab
// is written per ancestor below the document: a grandchild of the root element gets two.
void TXMLDOMNode::WriteIndent(String& out) {
  TXMLDOMDocument* owner = OwnerDocument();
  if (!owner || !owner->Indent) return;
  if (IsText(PreviousSibling())) return;
  if (!out.empty()) out += kCRLF;
  for (TXMLDOMNode* a = FParent; a && !IsDocument(a); a = a->FParent) out += u'\t';
}

// ------------------------------------------------------------------ escaping

namespace {
// Reads "#" with decimal digits, or "#x" with hex digits ("#X" too when caseInsensitiveX is set).
// Example: "#x41" and "#65" both give 65. An empty digit run, any other character, or a zero value
// returns false.
bool ParseCharRef(StringView name, uint32_t& code, bool caseInsensitiveX) {
  // name is the text between '&' and ';'.
  if (name.size() < 2 || name[0] != u'#') return false;
  size_t i = 1;
  int base = 10;
  if (name[1] == u'x' || (caseInsensitiveX && name[1] == u'X')) {
    base = 16;
    i = 2;
  }
  if (i >= name.size()) return false;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    char16_t c = name[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull | (v & 0xFFFFFFFFull);  // keeps "not zero" and the low bits
  }
  code = static_cast<uint32_t>(v & 0xFFFFFFFFull);
  // Zero is refused. A value folded above 32 bits keeps bit 32, so "#4294967296" still returns
  // true, with code 0.
  return v != 0;
}

// Code points from U+10000 to U+10FFFF become surrogate pairs. Example: 0x1F600 becomes 0xF600
// after the subtraction, then 0xD83D and 0xDE00.
void AppendCode(String& out, uint32_t code) {
  if (code >= 0x10000 && code <= 0x10FFFF) {
    code -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (code >> 10));
    out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
  } else {
    out += static_cast<char16_t>(code & 0xFFFF);
  }
}

// Returns 0 for an unknown name, so the result works as a test. With ignoreCase set, "LT" and
// "Amp" match too.
char16_t PredefinedEntity(StringView name, bool ignoreCase) {
  String n = ignoreCase ? LowerCase(name) : String(name);
  if (n == u"lt") return u'<';
  if (n == u"gt") return u'>';
  if (n == u"amp") return u'&';
  if (n == u"apos") return u'\'';
  if (n == u"quot") return u'"';
  return 0;
}
}  // namespace

// Control characters below 32 are dropped, except LF and CR (so TAB goes too). Quotes, the
// apostrophe, '<' and '>' are replaced. A '&' is escaped unless it starts a decimal reference:
// "&#65;" passes unchanged, while "&#x41;" becomes "&amp;#x41;".
String XMLEscape(StringView text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 32 && c != 10 && c != 13) continue;
    switch (c) {
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'&': {
        // A well-formed decimal character reference passes unchanged.
        size_t j = i + 1;
        bool ref = j < text.size() && text[j] == u'#';
        uint64_t v = 0;
        size_t k = j + 1;
        // Reads at most eight digits (k - j runs up to eight), so "&#123456789;" is escaped rather
        // than kept.
        while (ref && k < text.size() && text[k] >= u'0' && text[k] <= u'9' && k - j < 9) {
          v = v * 10 + static_cast<uint64_t>(text[k] - u'0');
          ++k;
        }
        // A reference is kept only when it has at least one digit, ends in ';' and its value lies
        // from 1 to 0x10FFFF.
        ref = ref && k > j + 1 && k < text.size() && text[k] == u';' && v >= 1 && v <= 0x10FFFF;
        if (ref) {
          out.append(text.substr(i, k - i + 1));
          i = k;
        } else {
          out += u"&amp;";
        }
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

// The inverse of the escaping. Decimal and lowercase-"x" hex character references are decoded,
// predefined entities match in any letter case, and every other '&' is copied as it stands.
String XMLUnescape(StringView text) {
  String out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    if (c == u'&') {
      // The first ';' after the '&' is taken even when it lies far away. If the text between them
      // is no reference, only the '&' is copied and the scan resumes right after it.
      size_t semi = text.find(u';', i + 1);
      if (semi != StringView::npos && semi > i + 1) {
        StringView name = text.substr(i + 1, semi - i - 1);
        uint32_t code = 0;
        if (ParseCharRef(name, code, false)) {
          out += static_cast<char16_t>(code & 0xFFFF);
          i = semi + 1;
          continue;
        }
        if (char16_t p = PredefinedEntity(name, true)) {
          out += p;
          i = semi + 1;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Expands predefined entities (exact case), character references (supplementary ones as surrogate
// pairs) and entities declared in the owner's document type, looked up by node name. An empty
// name, or an entity that is unknown or has an empty value, becomes "&;". Once no '&' or no
// following ';' is left, the rest is copied unchanged.
void WriteExpandedText(TXMLDOMDocument* document, String& out, StringView text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find(u'&', i);
    if (amp == StringView::npos) break;
    size_t semi = text.find(u';', amp + 1);
    if (semi == StringView::npos) break;
    out.append(text.substr(i, amp - i));
    StringView name = text.substr(amp + 1, semi - amp - 1);
    uint32_t code = 0;
    if (name.empty()) {
      out += u"&;";
    } else if (char16_t p = PredefinedEntity(name, false)) {
      out += p;
    } else if (ParseCharRef(name, code, false)) {
      AppendCode(out, code);
    } else {
      String value;
      if (document && document->DocType())
        for (auto* e : document->DocType()->Entities().Items())
          if (e->NodeName() == name) {
            value = e->GetNodeValue();
            break;
          }
      if (!value.empty()) out += value;
      else out += u"&;";
    }
    i = semi + 1;
  }
  out.append(text.substr(i));
}

// Each unit is mapped by its low byte through a 256-entry table. ASCII letters, digits, '-', '.',
// ':' and '_' map to themselves, other ASCII becomes '_', and some high bytes map to ASCII
// letters. Units above 0xFF are mapped by their low byte alone.
String SanitizeXMLName(StringView name) {
  static const auto table = [] {
    std::array<char16_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = u'_';
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char16_t>(c);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char16_t>(c);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char16_t>(c);
    for (char c : {'-', '.', ':', '_'}) t[static_cast<unsigned char>(c)] = static_cast<char16_t>(c);
    auto range = [&](int from, int to, char16_t v) {
      for (int c = from; c <= to; ++c) t[c] = v;
    };
    range(0xC0, 0xC6, u'A'); t[0xC7] = u'C'; range(0xC8, 0xCB, u'E'); range(0xCC, 0xCF, u'I');
    t[0xD0] = u'D'; t[0xD1] = u'N'; range(0xD2, 0xD6, u'O'); t[0xD8] = u'0'; range(0xD9, 0xDC, u'U');
    t[0xDD] = u'Y'; t[0xDF] = u'B'; range(0xE0, 0xE6, u'a'); t[0xE7] = u'c'; range(0xE8, 0xEB, u'e');
    range(0xEC, 0xEF, u'i'); t[0xF0] = u'o'; t[0xF1] = u'n'; range(0xF2, 0xF6, u'o'); t[0xF8] = u'0';
    range(0xF9, 0xFC, u'u'); t[0xFD] = u'y'; t[0xFE] = u'b'; t[0xFF] = u'y';
    t[0x80] = u'E'; t[0x8A] = u'S'; t[0x8E] = u'Z'; t[0x9A] = u's'; t[0x9E] = u'z'; t[0x9F] = u'Y';
    return t;
  }();
  String r;
  r.reserve(name.size());
  for (char16_t c : name) r += table[c & 0xFF];
  // An empty name still produces a usable element name.
  if (r.empty()) return u"NODE";
  // A leading ':' gets a prefix, and a leading '-', '.' or digit gets '_', because a name cannot
  // start with them.
  if (r[0] == u':') r = u"Unknown_ns" + r;
  else if (r[0] == u'-' || r[0] == u'.' || (r[0] >= u'0' && r[0] <= u'9')) r = u"_" + r;
  // Names starting with "xml" in any letter case get a leading '_'.
  if (r.size() >= 3 && LowerCase(r.substr(0, 3)) == u"xml") r = u"_" + r;
  // Only the first ':' survives, as the prefix separator; every later one becomes '_'. Example:
  // "1a:b:c" becomes "_1a:b_c".
  auto first = r.find(u':');
  if (first != String::npos)
    for (size_t i = first + 1; i < r.size(); ++i)
      if (r[i] == u':') r[i] = u'_';
  return r;
}

String SanitizeXMLAttributeName(StringView name) {
  // The reserved xml:lang, xml:space, xmlns and xmlns:* names pass through untouched, since
  // sanitizing would prefix "xml" names with '_'.
  if (name == u"xml:lang" || name == u"xml:space" || name == u"xmlns" || StrBeginsWith(name, u"xmlns:"))
    return String(name);
  return SanitizeXMLName(name);
}


// ------------------------------------------------------------------ reader

namespace {
// The length of the run of ASCII bytes at s, sixteen bytes at a time.
size_t AsciiRun(const unsigned char* s, size_t n) {
  // Each sixteen-byte block is tested at once: movemask collects the top bit of every byte, and
  // the lowest set bit marks the first non-ASCII byte. Any tail shorter than sixteen is checked
  // byte by byte.
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
#endif
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Strict UTF-8, as the character-set module reads it: no overlong form, no
// surrogate, nothing past U+10FFFF.
bool IsStrictUtf8(std::string_view bytes) {
  // Lead bytes from 0x80 to 0xBF and from 0xF8 up are refused outright. For the others, the
  // sequence length, every continuation byte, the minimum value for that length (refusing overlong
  // forms), the upper limit and the surrogate range are all checked. Example: C0 80 decodes to 0,
  // below 0x80, so it is refused.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (;;) {
    i += AsciiRun(s + i, n - i);
    if (i >= n) return true;
    const unsigned b0 = s[i];
    size_t need;
    uint32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) need = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) need = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0) need = 4, cp = b0 & 0x07, min = 0x10000;
    else return false;
    if (need > n - i) return false;
    for (size_t k = 1; k < need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += need;
  }
}

// Decodes the n bytes of UTF-8 at s, already found strict; returns the code
// units written (never more than n). `avail` bytes may be read from s (at
// least n), and `out` has room for n + kDecodeSlack units: whole runs of
// sixteen bytes are read and written where they fit.
constexpr size_t kDecodeSlack = 16;
// The SSE path always writes sixteen widened units but counts only the leading ASCII run. Units
// past that run are overwritten by the scalar step or fall into the slack. Example: 20 ASCII bytes
// with avail 20 take one sixteen-byte block, then four scalar bytes, and return 20.
size_t DecodeStrictUtf8(const unsigned char* s, size_t n, size_t avail, char16_t* out) {
  size_t i = 0, o = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (avail - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 8), _mm_unpackhi_epi8(v, zero));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(v));
      const size_t run = mask ? static_cast<size_t>(__builtin_ctz(mask)) : 16;
      // When the ASCII run reaches n, only the n - i units that belong to the text are counted;
      // the rest of the store lands in the slack.
      if (run >= n - i) return o + (n - i);
      i += run;
      o += run;
      if (run == 16) continue;
    }
#endif
    const unsigned b0 = s[i];
    if (b0 < 0x80) {
      out[o++] = static_cast<char16_t>(b0);
      i += 1;
    } else if (b0 < 0xE0) {
      // The lead byte alone chooses the length, because IsStrictUtf8 already checked every
      // sequence. Below 0xE0 it can only be a two-byte form.
      out[o++] = static_cast<char16_t>(((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else if (b0 < 0xF0) {
      out[o++] = static_cast<char16_t>(((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 3;
    } else {
      // A four-byte character is above U+FFFF and becomes a surrogate pair. This is why the output
      // may hold fewer units than bytes but never more.
      uint32_t cp = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      cp -= 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      i += 4;
    }
  }
  return o;
}

// Latin-1: every byte is the code unit of the same value.
void WidenLatin1(const unsigned char* s, size_t n, size_t avail, char16_t* out) {
  // Latin-1 maps one byte to one unit, so input and output indexes stay equal.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // Whole blocks are widened only while sixteen bytes are readable. The last block may write up to
  // fifteen units past n, which the caller's slack absorbs.
  for (; i < n && avail - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
  }
#endif
  for (; i < n; ++i) out[i] = s[i];
}

// The first unit equal to c in [s, s + n), eight at a time; n when none.
size_t FindUnit(const char16_t* s, size_t n, char16_t c) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi16(static_cast<short>(c));
  // cmpeq_epi16 sets both bytes of a matching unit, so half the index of the lowest set bit is the
  // unit's index. Example: mask 0x0030 gives ctz 4, which is unit 2.
  for (; i + 8 <= n; i += 8)
    if (const int mask = _mm_movemask_epi8(
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), needle)))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
#endif
  while (i < n && s[i] != c) ++i;
  return i;
}

// Raised by the parser of bytes where the UTF-16 text would stop inside a
// character (see TXMLReader::StepBack).
struct TXMLSplitCharacter {};

// The nodes of the lists being parsed, each list on top of its parent's.
class TNodeStack {
 public:
  // A vector-backed stack that pushes through raw top and end pointers. Capacity is checked by one
  // compare, and Grow recomputes both pointers after the vector reallocates.
  size_t size() const { return static_cast<size_t>(FTop - FItems.data()); }
  TXMLDOMNode* const* data() const { return FItems.data(); }
  // Requires a non-empty stack.
  TXMLDOMNode* back() const { return FTop[-1]; }
  void push_back(TXMLDOMNode* n) {
    if (FTop == FEnd) Grow();
    *FTop++ = n;
  }
  // Must never grow: pointers past the current top are not valid items. The pointer returned by
  // data() stays valid until the next push that grows the stack.
  void resize(size_t n) { FTop = FItems.data() + n; }  // shrinks only

 private:
  void Grow() {
    const size_t n = size();
    // Starts at 64 slots, then doubles.
    FItems.resize(std::max<size_t>(64, FItems.size() * 2));
    FTop = FItems.data() + n;
    FEnd = FItems.data() + FItems.size();
  }
  std::vector<TXMLDOMNode*> FItems;
  TXMLDOMNode** FTop = nullptr;
  TXMLDOMNode** FEnd = nullptr;
};

// keyword, optional blanks, "=", optional blanks, a quoted value.
bool ReadDeclValue(StringView text, size_t& i, StringView keyword, String& value, char16_t& quote) {
  // On success, i moves past the closing quote and any blanks after it. On failure, i is
  // unchanged. Example: `version="1.0" encoding='x'` at 0 gives value "1.0" and quote '"', and
  // leaves i at the 'e'.
  if (text.substr(i, keyword.size()) != keyword) return false;
  size_t j = i + keyword.size();
  while (j < text.size() && IsXmlSpace(text[j])) ++j;
  if (j >= text.size() || text[j] != u'=') return false;
  ++j;
  while (j < text.size() && IsXmlSpace(text[j])) ++j;
  if (j >= text.size() || (text[j] != u'"' && text[j] != u'\'')) return false;
  quote = text[j];
  size_t end = text.find(quote, j + 1);
  if (end == StringView::npos) return false;
  value = String(text.substr(j + 1, end - j - 1));
  i = end + 1;
  while (i < text.size() && IsXmlSpace(text[i])) ++i;
  return true;
}
}  // namespace

// The parser, over the text as it was given: UTF-16 code units (Char =
// char16_t), or bytes (Char = char) of strict UTF-8 (Utf8) or Latin-1. Every
// character the syntax looks at is ASCII, which neither byte form uses inside
// another character, so the bytes parse exactly as their decoded text would;
// names and texts are decoded as they are stored. The nodes it makes go to
// the arena of the node they are parsed into, their lists are gathered on
// one stack and stored once per list.
template <class Char, bool Utf8>
class TXMLReader {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The reader does not copy the text; T must outlive it, and the name cache points into it.
  TXMLReader(const Char* text, size_t len, size_t pos) : T(text), Len(len), Pos(pos) {}

  const Char* T;
  size_t Len;
  size_t Pos;

  // Bytes are widened as unsigned, so values of 0x80 and up compare as large numbers rather than
  // negative ones.
  static uint32_t Unit(Char c) {
    if constexpr (sizeof(Char) == 1) return static_cast<unsigned char>(c);
    else return c;
  }
  // Reads past the end give 0, which IsXmlSpace counts as space and which ends an element name.
  // The end of the text therefore behaves like a terminator.
  uint32_t At(size_t i) const { return i < Len ? Unit(T[i]) : 0; }
  uint32_t Cur() const { return At(Pos); }
  bool Eof() const { return Pos >= Len; }
  // (The loops keep the position in a local: the text is read through a
  // character pointer, which the compiler must assume to alias the members.)
  void SkipSpace() {
    // Works on a local copy of the position, as the note above explains.
    size_t p = Pos;
    const size_t n = Len;
    while (p < n && IsXmlSpace(Unit(T[p]))) ++p;
    Pos = p;
  }
  // Past the characters of a name, up to one of the kind's ends.
  void SkipName(uint8_t kind) {
    size_t p = Pos;
    const size_t n = Len;
    while (p < n && !EndsName(Unit(T[p]), kind)) ++p;
    Pos = p;
  }
  // Uses memchr on bytes and FindUnit on UTF-16. Returns npos when there is no match or when
  // `from` is already at or past the end.
  size_t FindChar(char c, size_t from) const {
    if (from >= Len) return npos;
    if constexpr (sizeof(Char) == 1) {
      const void* p = std::memchr(T + from, c, Len - from);
      return p ? static_cast<size_t>(static_cast<const Char*>(p) - T) : npos;
    } else {
      const size_t i = from + FindUnit(T + from, Len - from, static_cast<char16_t>(c));
      return i < Len ? i : npos;
    }
  }
  // Compares units against an ASCII literal. A literal that would run past the end never matches.
  bool MatchesAt(size_t i, std::string_view lit) const {
    if (i > Len || lit.size() > Len - i) return false;
    for (size_t k = 0; k < lit.size(); ++k)
      if (Unit(T[i + k]) != static_cast<unsigned char>(lit[k])) return false;
    return true;
  }
  bool Matches(std::string_view lit) const { return MatchesAt(Pos, lit); }
  // Jumps from one occurrence of the literal's first character to the next and checks the whole
  // literal at each, so no position is skipped.
  size_t Find(std::string_view lit, size_t from) const {
    for (size_t i = FindChar(lit[0], from); i != npos; i = FindChar(lit[0], i + 1))
      if (MatchesAt(i, lit)) return i;
    return npos;
  }
  size_t AtOrEnd(size_t i) const { return i == npos ? Len : i; }
  // One character back or forward, as the UTF-16 text steps one code unit.
  // (A character beyond U+FFFF is two units there, which bytes cannot split:
  // the bytes are then read again as decoded text.)
  void StepBack() {
    // In UTF-8 mode, steps back over continuation bytes to the lead byte. A four-byte lead would
    // leave the UTF-16 position inside a surrogate pair, which the byte form cannot express, so
    // TXMLSplitCharacter sends LoadXML to its decoding path.
    --Pos;
    if constexpr (sizeof(Char) == 1 && Utf8) {
      while (Pos > 0 && (Unit(T[Pos]) & 0xC0) == 0x80) --Pos;
      if (Unit(T[Pos]) >= 0xF0) throw TXMLSplitCharacter();
    }
  }
  // Advances by one whole character of one, two or three bytes. A four-byte character is refused
  // for the same reason as in StepBack.
  void StepForward() {
    if constexpr (sizeof(Char) == 1 && Utf8) {
      const uint32_t lead = Unit(T[Pos]);
      if (lead >= 0xF0) throw TXMLSplitCharacter();
      Pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : 3;
    } else {
      ++Pos;
    }
  }

  String Slice(size_t from, size_t to) const {
    if constexpr (sizeof(Char) == 2) {
      return String(T + from, T + to);
    } else {
      // The decoders may write up to kDecodeSlack units past the decoded length, so the buffer is
      // sized for that and then cut to the units actually used.
      String s(to - from + kDecodeSlack, u'\0');
      s.resize(Decode(from, to, s.data()));
      return s;
    }
  }
  // Decodes from..to into out (room for the length + kDecodeSlack units).
  size_t Decode(size_t from, size_t to, char16_t* out) const {
    // In UTF-16 mode this is a plain copy. In the byte modes, Len - from tells the decoder how far
    // it may read ahead for whole blocks.
    const auto* s = reinterpret_cast<const unsigned char*>(T + from);
    if constexpr (sizeof(Char) == 2) {
      std::memcpy(out, T + from, (to - from) * sizeof(char16_t));
      return to - from;
    } else if constexpr (Utf8) {
      return DecodeStrictUtf8(s, to - from, Len - from, out);
    } else {
      WidenLatin1(s, to - from, Len - from, out);
      return to - from;
    }
  }
  TXMLText Store(TXMLArena* arena, size_t from, size_t to) const {
    // An empty range stores nothing and returns an empty text.
    if (to == from) return TXMLText();
    // A shared arena takes a finished String through its own Store.
    if (arena->Shared()) return arena->Store(Slice(from, to));
    // Otherwise the text is decoded straight into reserved arena space, and TakeChars keeps only
    // the units used, so no intermediate String is made.
    char16_t* p = arena->ReserveChars(to - from + kDecodeSlack);
    const size_t used = Decode(from, to, p);
    arena->TakeChars(p, used);
    return TXMLText{p, used};
  }

  // The interned name of the text from..to; the names met in this parse are
  // found again by their source text without decoding.
  const String* Name(TXMLArena* arena, size_t from, size_t to) {
    // The cache maps source text to interned names. Its entries point into this reader's text and
    // hold names of one arena, so the table restarts whenever the arena changes.
    const size_t len = to - from;
    if (len == 0) return TXMLArena::EmptyName();
    if (arena != FNameArena) {
      FNames.assign(64, NameSlot());
      FNameCount = 0;
      FNameArena = arena;
    }
    // Names of up to sixteen bytes are compared as two words.
    const Char* key = T + from;
    const size_t bytes = len * sizeof(Char);
    uint64_t w1 = 0, w2 = 0, h;
    // Names of up to sixteen bytes become two 64-bit words; those words are the key, and the hash
    // is computed from them.
    if (bytes <= 16) {
      const auto* b = reinterpret_cast<const unsigned char*>(key);
      // With at least sixteen bytes left in the text, one fixed-size read of both words is used
      // and then masked. Near the end of the text only the name's own bytes are copied, so nothing
      // is read past Len.
      if ((Len - from) * sizeof(Char) >= 16) {
        std::memcpy(&w1, b, 8);
        std::memcpy(&w2, b + 8, 8);
      } else {
        std::memcpy(&w1, b, std::min<size_t>(bytes, 8));
        if (bytes > 8) std::memcpy(&w2, b + 8, bytes - 8);
      }
      // Masking clears the bytes past the name. Example: a 5-byte name keeps the low 40 bits of
      // w1, and w2 is zero.
      if (bytes < 8) w1 &= (1ull << (8 * bytes)) - 1, w2 = 0;
      else if (bytes == 8) w2 = 0;
      else if (bytes < 16) w2 &= (1ull << (8 * (bytes - 8))) - 1;
      h = (w1 * 0x9E3779B97F4A7C15ull) ^ (w2 * 0xC2B2AE3D27D4EB4Full) ^ bytes;
    } else {
      // Longer names are hashed unit by unit and then always confirmed by comparing units.
      h = 1469598103934665603ull ^ bytes;
      for (size_t k = 0; k < len; ++k) h = (h ^ Unit(key[k])) * 1099511628211ull;
    }
    // Folds high bits into the low bits, because the slot index uses only the low bits.
    h ^= h >> 29;
    const size_t mask = FNames.size() - 1;
    // Linear probing over a power-of-two table (64, then doubled). The load stays at or below
    // half, so an empty slot always ends the search.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      NameSlot& s = FNames[i];
      if (!s.Name) {
        const String* interned = arena->Intern(Slice(from, to));
        s = NameSlot{key, len, h, w1, w2, interned};
        // Grows once more than half full. Example: the 33rd name in 64 slots makes 66 > 64, so the
        // table grows to 128.
        if (++FNameCount * 2 > FNames.size()) GrowNames();
        return interned;
      }
      // For names of up to sixteen bytes, equal length and equal masked words already mean equal
      // text. Longer names compare every unit.
      if (s.Hash == h && s.Len == len && s.W1 == w1 && s.W2 == w2 && (bytes <= 16 || SameUnits(s.Key, key, len)))
        return s.Name;
    }
  }
  static bool SameUnits(const Char* a, const Char* b, size_t n) {
    for (size_t k = 0; k < n; ++k)
      if (a[k] != b[k]) return false;
    return true;
  }

  void Document(TXMLDOMDocument* d, TXMLParseOptions options);
  void Element(TXMLDOMElement* e, TXMLParseOptions options, int depth);
  void Attribute(TXMLDOMAttribute* a);
  void Text(TXMLDOMText* t, TXMLParseOptions options);
  void Comment(TXMLDOMComment* x);
  // Nine skips the "<![CDATA[" opening.
  void CData(TXMLDOMCDATASection* x) { x->FValue = Delimited(x->Arena(), 9, "]]>"); }
  void ProcessingInstruction(TXMLDOMProcessingInstruction* p);
  void DocumentDecl(TXMLDOMDocumentDecl* d);
  void DocumentType(TXMLDOMDocumentType* t, TXMLParseOptions options);
  void Entity(TXMLDOMEntity* x);
  void Notation(TXMLDOMNotation* x);
  void EntityReference(TXMLDOMEntityReference* x);

 private:
  struct NameSlot {
    const Char* Key = nullptr;
    size_t Len = 0;
    uint64_t Hash = 0;
    uint64_t W1 = 0, W2 = 0;
    const String* Name = nullptr;
  };
  // Entries move to a table twice the size using their stored hashes, so no name is hashed again.
  void GrowNames() {
    std::vector<NameSlot> old(FNames.size() * 2);
    old.swap(FNames);
    const size_t mask = FNames.size() - 1;
    for (const NameSlot& s : old) {
      if (!s.Name) continue;
      size_t i = s.Hash & mask;
      while (FNames[i].Name) i = (i + 1) & mask;
      FNames[i] = s;
    }
  }

  // The text after an opening of `skip` characters up to the closing mark;
  // without the mark, the rest of the text. The cursor moves past the mark.
  TXMLText Delimited(TXMLArena* arena, size_t skip, std::string_view close) {
    // A skip longer than the remaining text is clamped to the end. Example: a comment skips the
    // four characters of "<!--", and its text runs up to "-->".
    const size_t start = std::min(Pos + skip, Len);
    const size_t end = Find(close, start);
    if (end == npos) {
      Pos = Len;
      return Store(arena, start, Len);
    }
    Pos = end + close.size();
    return Store(arena, start, end);
  }
  // Hands the nodes gathered since `base` to the list.
  void Flush(TXMLDOMNodeList& list, TXMLArena* arena, size_t base) {
    // Copies every node gathered since `base` into the list in one Append, then pops them. Nested
    // elements flush their own lists when they return, so only this list's nodes lie above `base`.
    if (FStack.size() > base) list.Append(arena, FStack.data() + base, FStack.size() - base);
    FStack.resize(base);
  }
  // A node under `parent`, in its arena, gathered for its list. (No node
  // kind made here has a destructor with work to do.)
  template <class T>
  T* NewChild(TXMLArena* arena, TXMLDOMNode* parent) {
    // The global placement new bypasses the class operator new, so the record is not set and the
    // constructor does nothing. The node is in its parent's arena, so under the HoldsArena rule it
    // takes no reference, and it is linked by hand. FIndex is set later by Flush.
    T* n = ::new (arena->Allocate(sizeof(T), alignof(T))) T();
    n->FArena = arena;
    n->FParent = parent;
    n->FOwnerArena = parent->FOwnerArena;
    FStack.push_back(n);
    return n;
  }
  void Content(TXMLDOMElement* e, TXMLArena* arena, const Char* name, size_t nameLen, TXMLParseOptions options,
               int depth, size_t base);
  bool ReadLiteral(TXMLDOMNode* node, TXMLText& value, char16_t& quote);
  String ReadDeclName();
  void SkipPastGt() {
    // Jumps past the next '>' or, when there is none, to the end.
    const size_t gt = FindChar('>', Pos);
    Pos = gt == npos ? Len : gt + 1;
  }

  TNodeStack FStack;
  std::vector<NameSlot> FNames;
  size_t FNameCount = 0;
  TXMLArena* FNameArena = nullptr;
};

// Reads one attribute: a name ended by '=', '/', '>', blank, CR or LF, then an '=', then a quoted
// value. The character that ended the name is consumed; if it was blank, CR or LF, blanks are
// skipped and an '=' is taken if it follows.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Attribute(TXMLDOMAttribute* a) {
  TXMLArena* arena = a->Arena();
  SkipSpace();
  const size_t start = Pos;
  SkipName(kEndsAttributeName);
  a->FName = Name(arena, start, Pos);
  const uint32_t stop = Cur();
  if (!Eof()) ++Pos;
  if (stop == ' ' || stop == '\r' || stop == '\n') {
    SkipSpace();
    if (Cur() == '=') ++Pos;
  }
  // An '=' must have just been consumed. The second test keeps an '=' lying before the attribute
  // from counting when nothing was consumed at the end of the text.
  if (Pos > 0 && At(Pos - 1) == '=' && !(stop != '=' && Pos - 1 < start)) {
    SkipSpace();
    const uint32_t q = Cur();
    if (q == '"' || q == '\'') {
      // A missing closing quote makes the value run to the end of the text.
      const size_t end = AtOrEnd(FindChar(static_cast<char>(q), Pos + 1));
      a->FValue = Store(arena, Pos + 1, end);
      Pos = std::min(end + 1, Len);
    } else {
      a->ParseError(u"Attribute not enclosed in quotes");
      // An unquoted value is kept after reporting the error, running up to whitespace, '/' or '>'.
      const size_t vs = Pos;
      while (Pos < Len && Unit(T[Pos]) > 32 && T[Pos] != '/' && T[Pos] != '>') ++Pos;
      a->FValue = Store(arena, vs, Pos);
    }
  } else {
    a->ParseError(u"Attribute missing value assignment");
    // Gives back the character the name stopped at. Example: in `<a b>`, the name "b" stops at
    // '>', which was consumed; stepping back leaves '>' for Element to end the tag.
    if (Pos > start) StepBack();
  }
}

// Text runs up to the next '<'. Leading whitespace was already skipped by Content; trailing
// whitespace is dropped unless whitespace is preserved. The cursor still moves to the '<', so the
// dropped whitespace is not read again.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Text(TXMLDOMText* t, TXMLParseOptions options) {
  const size_t stop = AtOrEnd(FindChar('<', Pos));
  size_t end = stop;
  if (!(options & poPreserveSpace))
    while (end > Pos && IsXmlSpace(Unit(T[end - 1]))) --end;
  t->FValue = Store(t->Arena(), Pos, end);
  Pos = stop;
}

template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Comment(TXMLDOMComment* x) {
  x->FValue = Delimited(x->Arena(), 4, "-->");
}

// Parses one element starting from the next '<'. The name runs up to whitespace, '/' or '>'; then
// come the attributes, then either "/>" or ">" followed by content up to the matching end tag.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Element(TXMLDOMElement* e, TXMLParseOptions options, int depth) {
  TXMLArena* arena = e->Arena();
  const size_t lt = FindChar('<', Pos);
  Pos = lt == npos ? Len : lt + 1;
  const size_t nameStart = Pos;
  SkipName(kEndsElementName);
  if (Pos == nameStart) {
    e->ParseError(u"Element must be named");
    Pos = AtOrEnd(FindChar('>', Pos));
    return;
  }
  e->FName = Name(arena, nameStart, Pos);
  // The name's position in the source is kept so that Content can match the end tag by raw units,
  // without decoding.
  const Char* name = T + nameStart;
  const size_t nameLen = Pos - nameStart;
  if (Cur() != '/' && Cur() != '>') {
    const size_t base = FStack.size();
    // The attributes are flushed even when an exception leaves the loop (TXMLSplitCharacter, or
    // ParseError throwing outside a document), so the shared stack never keeps stale entries.
    TScopeExit flush([&] { Flush(e->FAttributes, arena, base); });
    for (;;) {
      SkipSpace();
      if (Eof() || Cur() == '/' || Cur() == '>') break;
      auto* a = NewChild<TXMLDOMAttribute>(arena, e);
      const size_t before = Pos;
      Attribute(a);
      if (Pos <= before) StepForward();  // always make progress
      const String& an = a->NodeName();
      // options is a copy, so xml:space affects only this element and its content.
      if (an.size() == 9 && an == u"xml:space") {
        if (a->FValue.View() == u"preserve") options |= poPreserveSpace;
        else options &= static_cast<TXMLParseOptions>(~poPreserveSpace);
      }
    }
  }
  // "/>" ends an empty element. A '/' not followed by '>' is reported, and the cursor moves to the
  // next '>'.
  if (Cur() == '/') {
    ++Pos;
    if (Cur() != '>') {
      e->ParseError(u"Unfinished element");
      Pos = AtOrEnd(FindChar('>', Pos));
      return;
    }
    ++Pos;
    return;
  }
  // Here only the end of the text can remain, so the element is reported and left without content.
  if (Cur() != '>') {
    e->ParseError(u"Unfinished element");
    return;
  }
  ++Pos;
  // Past the nesting limit, the rest of the text is abandoned, so recursion depth stays bounded.
  if (depth >= kMaxXMLNesting) {
    e->ParseError(Format(u"Elements nested deeper than %d levels", {kMaxXMLNesting}));
    Pos = Len;
    return;
  }
  const size_t base = FStack.size();
  TScopeExit flush([&] { Flush(e->FChildNodes, arena, base); });
  Content(e, arena, name, nameLen, options, depth, base);
}

// Reads an element's children until its own end tag or the end of the text: text, comments, CDATA
// sections, processing instructions and nested elements, each gathered on the stack above `base`.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Content(TXMLDOMElement* e, TXMLArena* arena, const Char* name, size_t nameLen,
                                     TXMLParseOptions options, int depth, size_t base) {
  const bool preserve = options & poPreserveSpace;
  while (Pos < Len) {
    // With preserve on, whitespace becomes part of the text nodes and only NUL units are skipped.
    if (preserve) {
      while (Pos < Len && T[Pos] == 0) ++Pos;
    } else {
      SkipSpace();
    }
    if (Pos >= Len) break;
    if (T[Pos] != '<') {
      auto* t = NewChild<TXMLDOMText>(arena, e);
      Text(t, options);
      continue;
    }
    // A '<' as the last character cannot start anything, so the element is reported as unclosed.
    if (Pos + 1 >= Len) {
      e->ParseError(Format(u"Element \"%s\" not closed", {e->NodeName()}));
      return;
    }
    const uint32_t next = Unit(T[Pos + 1]);
    if (next == '/') {
      const size_t ns = Pos + 2;
      // An end tag is matched against this element's own name, unit by unit.
      bool same = nameLen <= Len - ns && SameUnits(name, T + ns, nameLen);
      if (same) {
        const uint32_t after = At(ns + nameLen);
        if (after == '>') {
          Pos = ns + nameLen + 1;
          return;
        }
        // After the name, only whitespace or the end of the text still counts as this tag. "</ab>"
        // does not close "a".
        same = ns + nameLen >= Len || IsXmlSpace(after);
      }
      if (same) {
        const size_t gt = FindChar('>', ns + nameLen);
        Pos = gt == npos ? Len : gt + 1;
        return;
      }
      // An end tag for some other element means this one was never closed. It is recorded for
      // re-parenting, and the cursor stays on that tag so the enclosing Content can match it.
      // Example: in `<p><br></p>`, br stops at "</p>" and p then closes.
      if (e->FParent)
        if (TXMLDOMDocument* owner = e->OwnerDocument()) owner->FReParentList.push_back(e);
      e->ParseError(Format(u"Element \"%s\" not closed", {e->NodeName()}));
      return;
    }
    const size_t before = Pos;
    if (next == '!' && Matches("<!--")) {
      auto* x = NewChild<TXMLDOMComment>(arena, e);
      Comment(x);
    } else if (next == '!' && Matches("<![CDATA[")) {
      // "]]><![CDATA[" continues the previous section (see the writer).
      TXMLDOMNode* last = FStack.size() > base ? FStack.back() : e->LastChild();
      // The previous node is the last one gathered for this list, or, when none has been gathered
      // yet, the element's existing last child.
      auto* previous = dynamic_cast<TXMLDOMCDATASection*>(last);
      // Sections are joined only when "]]>" immediately precedes this one, as the writer emits.
      // Example: "a]]>b" is written as "<![CDATA[a]]]]><![CDATA[>b]]>"; the first section reads
      // "a]]", and the second adds ">b".
      if (previous && Pos >= 3 && At(Pos - 1) == '>' && At(Pos - 2) == ']' && At(Pos - 3) == ']') {
        const TXMLText more = Delimited(arena, 9, "]]>");
        String joined(previous->FValue.View());
        joined += more.View();
        // The joined value is stored again, because the two parts are not contiguous in the arena.
        previous->FValue = previous->StoreText(joined);
        continue;
      }
      auto* x = NewChild<TXMLDOMCDATASection>(arena, e);
      CData(x);
    } else if (next == '?') {
      auto* x = NewChild<TXMLDOMProcessingInstruction>(arena, e);
      ProcessingInstruction(x);
    } else {
      auto* x = NewChild<TXMLDOMElement>(arena, e);
      Element(x, options, depth + 1);
    }
    // A step that consumed nothing still advances by one, so the loop always ends.
    if (Pos <= before) Pos = before + 1;
  }
}

// The text between "<?" and "?>" splits at its first whitespace into target and value, and blanks
// are skipped before the value. Example: "<?pi a b?>" gives target "pi" and value "a b". A missing
// "?>" makes the text run to the end.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::ProcessingInstruction(TXMLDOMProcessingInstruction* p) {
  const size_t start = std::min(Pos + 2, Len);
  const size_t end = Find("?>", start);
  const String text = Slice(start, AtOrEnd(end));
  Pos = end == npos ? Len : end + 2;
  size_t ws = 0;
  while (ws < text.size() && !IsXmlSpace(text[ws])) ++ws;
  StringView target, value(text);
  if (ws < text.size()) {
    target = StringView(text).substr(0, ws);
    size_t v = ws + 1;
    while (v < text.size() && IsXmlSpace(text[v])) ++v;
    value = StringView(text).substr(v);
  }
  p->FTarget = p->StoreText(target);
  p->FValue = p->StoreText(value);
  // The node's name is the target.
  p->SetNodeName(target);
}

// Reads the declaration's pseudo-attributes in a fixed order. version is required. encoding is
// read only when the text there starts with "encoding". Anything after that must be standalone,
// and any text left over is reported.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::DocumentDecl(TXMLDOMDocumentDecl* d) {
  ProcessingInstruction(d);
  const String v = Trim(d->FValue.View());
  size_t i = 0;
  String value;
  auto read = [&](StringView keyword, TXMLText& field, char16_t& quote) {
    if (!ReadDeclValue(v, i, keyword, value, quote)) return false;
    field = d->StoreText(value);
    return true;
  };
  if (!read(u"version", d->FVersionNum, d->FVnChar)) {
    d->ParseError(u"invalid document declaration");
    return;
  }
  if (i < v.size() && v.compare(i, 8, u"encoding") == 0 && !read(u"encoding", d->FEncoding, d->FEnChar)) {
    d->ParseError(u"invalid document declaration");
    return;
  }
  if (i < v.size() && !read(u"standalone", d->FStandalone, d->FSdChar)) {
    d->ParseError(u"invalid document declaration");
    return;
  }
  if (i < v.size()) d->ParseError(u"invalid document declaration");
}

// Reads one quoted literal and the blanks after it. A missing closing quote takes the rest of the
// text.
template <class Char, bool Utf8>
bool TXMLReader<Char, Utf8>::ReadLiteral(TXMLDOMNode* node, TXMLText& value, char16_t& quote) {
  const uint32_t q = Cur();
  if (q != '"' && q != '\'') {
    node->ParseError(u"erreur de syntaxe");
    return false;
  }
  const size_t end = AtOrEnd(FindChar(static_cast<char>(q), Pos + 1));
  value = Store(node->Arena(), Pos + 1, end);
  quote = static_cast<char16_t>(q);
  Pos = std::min(end + 1, Len);
  SkipSpace();
  return true;
}

// A declaration name runs up to whitespace or '>'. Blanks on both sides are skipped.
template <class Char, bool Utf8>
String TXMLReader<Char, Utf8>::ReadDeclName() {
  SkipSpace();
  const size_t s = Pos;
  while (Pos < Len && !IsXmlSpace(Unit(T[Pos])) && T[Pos] != '>') ++Pos;
  String name = Slice(s, Pos);
  SkipSpace();
  return name;
}

// Expects the cursor at "<!ENTITY ". A '%' after it marks a parameter entity. Then come either an
// external ID (SYSTEM or PUBLIC), optionally with NDATA, or a quoted internal value.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Entity(TXMLDOMEntity* x) {
  Pos += 9;  // "<!ENTITY "
  SkipSpace();
  if (Cur() == '%') {
    x->FPE = true;
    ++Pos;
  }
  x->SetNodeName(ReadDeclName());
  auto readNData = [&] {
    if (Matches("NDATA ")) {
      if (x->FPE) x->ParseError(u"erreur de syntaxe !ENTITY NDATA must not be present in PE entity");
      Pos += 6;
      x->FNotationName = x->StoreText(ReadDeclName());
    }
  };
  // The keyword must be followed by a blank, since the literal matched includes it.
  if (Matches("SYSTEM ")) {
    Pos += 7;
    SkipSpace();
    ReadLiteral(x, x->FSystemID, x->FSysChar);
    readNData();
  } else if (Matches("PUBLIC ")) {
    Pos += 7;
    SkipSpace();
    if (ReadLiteral(x, x->FPublicID, x->FpubChar)) ReadLiteral(x, x->FSystemID, x->FSysChar);
    readNData();
  } else {
    ReadLiteral(x, x->FValue, x->FValChar);
  }
  // Whatever is left before the next '>' is skipped.
  SkipPastGt();
}

// Expects "<!NOTATION ". A PUBLIC notation may stand without a system literal; the second literal
// is read only when the declaration continues.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Notation(TXMLDOMNotation* x) {
  Pos += 11;  // "<!NOTATION "
  x->SetNodeName(ReadDeclName());
  if (Matches("SYSTEM ")) {
    Pos += 7;
    SkipSpace();
    ReadLiteral(x, x->FSystemID, x->FSysChar);
  } else if (Matches("PUBLIC ")) {
    Pos += 7;
    SkipSpace();
    if (ReadLiteral(x, x->FPublicID, x->FpubChar) && Cur() != '>' && !Eof()) ReadLiteral(x, x->FSystemID, x->FSysChar);
  } else {
    x->ParseError(u"erreur de syntaxe !NOTATION");
  }
  SkipPastGt();
}

// Expects the cursor at '&'. The name runs to the next ';' or to the end, and the cursor moves
// past the ';'.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::EntityReference(TXMLDOMEntityReference* x) {
  const size_t semi = AtOrEnd(FindChar(';', Pos));
  const size_t start = std::min(Pos + 1, semi);
  x->SetNodeName(Slice(start, semi));
  Pos = std::min(semi + 1, Len);
}

// The head after "<!DOCTYPE" runs to '[' or '>', whichever comes first. Its first word is the
// name, and the rest is kept as text. An internal subset stores ELEMENT and ATTLIST declarations
// as raw text, and entities, notations, comments and processing instructions as nodes.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::DocumentType(TXMLDOMDocumentType* t, TXMLParseOptions) {
  const size_t headStart = Pos + 9;  // after "<!DOCTYPE"
  const size_t gt = AtOrEnd(FindChar('>', headStart));
  const size_t bracket = FindChar('[', headStart);
  const bool subset = bracket != npos && bracket < gt;
  const String head = Trim(Slice(std::min(headStart, Len), subset ? bracket : gt));
  size_t ws = 0;
  while (ws < head.size() && !IsXmlSpace(head[ws])) ++ws;
  t->SetNodeName(StringView(head).substr(0, ws));
  t->FAdditionnalDecl = TrimLeft(StringView(head).substr(ws));
  if (!subset) {
    Pos = std::min(gt + 1, Len);
    return;
  }
  TXMLArena* arena = t->Arena();
  Pos = bracket + 1;
  for (;;) {
    SkipSpace();
    if (Eof()) return;
    if (Cur() == ']') {
      SkipPastGt();
      return;
    }
    if (Matches("<!ELEMENT ") || Matches("<!ATTLIST ")) {
      const size_t end = AtOrEnd(FindChar('>', Pos));
      // Stored without the surrounding '<' and '>'; the writer adds them back.
      t->FDTDContent.push_back({Slice(Pos + 1, end), nullptr});
      Pos = std::min(end + 1, Len);
      continue;
    }
    const size_t before = Pos;
    // An entry of the content, owned by the document type.
    auto entry = [&](auto* node) {
      t->FDTDContent.push_back({String(), node});
      return node;
    };
    if (Matches("<!ENTITY ")) {
      // The placement form with t as parent links each entry under the document type. The entries
      // live in FDTDContent, not in a child list, and the document type deletes them itself.
      Entity(entry(new (arena, t) TXMLDOMEntity()));
    } else if (Matches("<!NOTATION ")) {
      Notation(entry(new (arena, t) TXMLDOMNotation()));
    } else if (Matches("<!--")) {
      Comment(entry(new (arena, t) TXMLDOMComment()));
    } else if (Matches("<?")) {
      ProcessingInstruction(entry(new (arena, t) TXMLDOMProcessingInstruction()));
    } else {
      t->ParseError(u"Erreur de syntaxe dans la dtd");
      SkipPastGt();
    }
    // An entry that consumed nothing still advances, so a stray character cannot stall the loop.
    if (Pos <= before) Pos = before + 1;
  }
}

// Parses a whole document. Each top-level piece is located by its next '>'. Non-markup text is an
// error unless it is blank, and stray end tags are reported and skipped. Errors either throw at
// the end or, when tolerated, lead to re-parenting of unclosed elements.
template <class Char, bool Utf8>
void TXMLReader<Char, Utf8>::Document(TXMLDOMDocument* d, TXMLParseOptions options) {
  d->ParseErrors.clear();
  d->FReParentList.clear();
  TXMLArena* arena = d->Arena();
  while (!Eof()) {
    SkipSpace();
    if (Eof()) break;
    const size_t start = Pos;
    const size_t gt = FindChar('>', start);
    const size_t markupEnd = gt == npos ? Len : gt + 1;
    Pos = markupEnd;
    if (Unit(T[start]) != '<') {
      bool blank = true;
      for (size_t k = start; k < markupEnd && blank; ++k) blank = IsXmlSpace(Unit(T[k]));
      if (!blank) d->ParseError(u"Malformed document");
      continue;
    }
    // A prefix matches only within the current piece, up to its '>'.
    auto starts = [&](std::string_view p) { return p.size() <= markupEnd - start && MatchesAt(start, p); };
    if (starts("</")) {
      d->ParseError(u"Unexpected element end tag");
      continue;
    }
    // Markup is parsed from its start, not from the '>' found above, because comments and elements
    // may contain '>'.
    Pos = start;
    const size_t before = Pos;
    if (starts("<?xml ")) {
      // Nodes made here are owned by the document's arena. AppendChild goes through the document's
      // override, which records the root element and the document type.
      auto* x = MakeNode<TXMLDOMDocumentDecl>(arena, arena);
      d->AppendChild(x);
      DocumentDecl(x);
    } else if (starts("<?")) {
      auto* x = MakeNode<TXMLDOMProcessingInstruction>(arena, arena);
      d->AppendChild(x);
      ProcessingInstruction(x);
    } else if (starts("<!--")) {
      auto* x = MakeNode<TXMLDOMComment>(arena, arena);
      d->AppendChild(x);
      Comment(x);
    } else if (starts("<!DOCTYPE ")) {
      d->AppendChild(MakeNode<TXMLDOMDocumentType>(arena, arena));
      // A second document type is recorded; the first one parses again.
      DocumentType(d->FDocType, options);
    } else {
      auto* x = MakeNode<TXMLDOMElement>(arena, arena);
      d->AppendChild(x);
      // A second root element parses into itself, leaving the first one as it was.
      Element(x, options, 1);
    }
    if (Pos <= before) Pos = before + 1;
  }
  // An empty text raises no "No root element" error.
  if (d->ChildCount() > 0 && !d->FDocumentElement) d->ParseError(u"No root element");
  // Unless errors are tolerated, all collected messages are thrown together and the tree is left
  // as parsed, without re-parenting.
  if (!d->DontRaiseParseError) {
    if (!d->ParseErrors.empty()) throw EParserError(d->ParseErrorsText());
    return;
  }
  // Unclosed elements are handled in reverse parse order. Those whose lowercase name is in
  // UnClosedTags stay as they are and are written without end tags. For the others, each child
  // element moves out to follow the element, in order, while text stays inside. Example: in
  // `<p><br>x<i/></p>`, i becomes br's next sibling.
  for (auto it = d->FReParentList.rbegin(); it != d->FReParentList.rend(); ++it) {
    TXMLDOMElement* e = *it;
    if (!e->ParentNode()) continue;
    if (std::find(d->UnClosedTags.begin(), d->UnClosedTags.end(), LowerCase(e->NodeName())) != d->UnClosedTags.end()) {
      e->SetDoNotCloseOnExport(true);
      continue;
    }
    std::vector<TXMLDOMNode*> moved;
    for (int i = 0; i < e->ChildCount(); ++i)
      if (IsElement(e->Child(i))) moved.push_back(e->Child(i));
    TXMLDOMNode* after = e;
    TXMLDOMNode* parent = e->ParentNode();
    for (auto* m : moved) {
      e->RemoveChild(m);
      parent->InsertAfter(m, after);
      after = m;
    }
  }
  d->FReParentList.clear();
}

namespace {
// A node's own parse on a UTF-16 cursor.
template <class F>
void ParseAt(TXMLCursor& c, F&& parse) {
  // A cursor position past the end is clamped, and the reader's final position is written back for
  // the caller.
  TXMLReader<char16_t, false> r(c.Text, c.Len, std::min(c.Pos, c.Len));
  parse(r);
  c.Pos = r.Pos;
}
}  // namespace

// Each node kind's ParseXML runs the matching reader step over a UTF-16 cursor.
void TXMLDOMAttribute::ParseXML(TXMLCursor& c, TXMLParseOptions) { ParseAt(c, [&](auto& r) { r.Attribute(this); }); }
void TXMLDOMText::ParseXML(TXMLCursor& c, TXMLParseOptions o) { ParseAt(c, [&](auto& r) { r.Text(this, o); }); }
void TXMLDOMComment::ParseXML(TXMLCursor& c, TXMLParseOptions) { ParseAt(c, [&](auto& r) { r.Comment(this); }); }
void TXMLDOMCDATASection::ParseXML(TXMLCursor& c, TXMLParseOptions) { ParseAt(c, [&](auto& r) { r.CData(this); }); }
// A standalone element parse starts at nesting depth 1, like a root element.
void TXMLDOMElement::ParseXML(TXMLCursor& c, TXMLParseOptions o) { ParseAt(c, [&](auto& r) { r.Element(this, o, 1); }); }
void TXMLDOMProcessingInstruction::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  ParseAt(c, [&](auto& r) { r.ProcessingInstruction(this); });
}
void TXMLDOMDocumentDecl::ParseXML(TXMLCursor& c, TXMLParseOptions) { ParseAt(c, [&](auto& r) { r.DocumentDecl(this); }); }
void TXMLDOMDocumentType::ParseXML(TXMLCursor& c, TXMLParseOptions o) {
  ParseAt(c, [&](auto& r) { r.DocumentType(this, o); });
}
void TXMLDOMEntity::ParseXML(TXMLCursor& c, TXMLParseOptions) { ParseAt(c, [&](auto& r) { r.Entity(this); }); }
void TXMLDOMNotation::ParseXML(TXMLCursor& c, TXMLParseOptions) { ParseAt(c, [&](auto& r) { r.Notation(this); }); }
void TXMLDOMEntityReference::ParseXML(TXMLCursor& c, TXMLParseOptions) {
  ParseAt(c, [&](auto& r) { r.EntityReference(this); });
}
void TXMLDOMDocument::ParseXML(TXMLCursor& c, TXMLParseOptions o) { ParseAt(c, [&](auto& r) { r.Document(this, o); }); }

// ------------------------------------------------------------------ attribute

void TXMLDOMAttribute::WriteXML(String& out) {
  // The value is written as stored. It is expected to be in XML form already, as SetAttribute
  // stores it. Double quotes are the default, single quotes are used when the value has only
  // double quotes, and when it has both, the double quotes become references. Example: `say "hi"`
  // is written `name='say "hi"'`.
  const StringView value = FValue.View();
  const bool hasDouble = value.find(u'"') != StringView::npos;
  const bool hasSingle = value.find(u'\'') != StringView::npos;
  out += NodeName();
  out += u'=';
  if (hasDouble && hasSingle) {
    // Both quote kinds: the double quotes are written as references.
    out += u'"';
    for (char16_t ch : value) {
      if (ch == u'"') out += u"&quot;";
      else out += ch;
    }
    out += u'"';
    return;
  }
  const char16_t q = hasDouble ? u'\'' : u'"';
  out += q;
  out += value;
  out += q;
}

void TXMLDOMAttribute::WriteText(String& out) {
  // Separates successive pieces of text with CRLF and expands references in the value.
  if (!out.empty()) out += kCRLF;
  WriteExpandedText(OwnerDocument(), out, FValue.View());
}

TXMLDOMNode* TXMLDOMAttribute::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMAttribute*>(TXMLDOMNode::CloneNode(deep));
  // Same arena: the stored value is shared. Otherwise it is copied.
  n->FValue = n->CopyText(this, FValue);
  return n;
}

TXMLDOMNode* TXMLDOMCharacterData::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMCharacterData*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = n->CopyText(this, FValue);
  return n;
}

// ------------------------------------------------------------------ character data

void TXMLDOMText::WriteText(String& out) {
  if (!out.empty()) out += kCRLF;
  WriteExpandedText(OwnerDocument(), out, FValue.View());
}

// The stored value stays escaped, as XMLEscape produced it, and is unescaped when read.
String TXMLDOMText::GetData() { return XMLUnescape(FValue.View()); }

void TXMLDOMComment::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!--";
  Append(out, FValue);
  out += u"-->";
}

void TXMLDOMCDATASection::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<![CDATA[";
  // "]]>" cannot stand inside a section: it is split over two sections,
  // which the parser joins again.
  const StringView value = FValue.View();
  size_t i = 0;
  for (;;) {
    size_t j = value.find(u"]]>", i);
    if (j == StringView::npos) break;
    // Each split keeps the "]]" in one section and starts the next section at '>'.
    out.append(value.substr(i, j + 2 - i));
    out += u"]]><![CDATA[";
    i = j + 2;
  }
  out.append(value.substr(i));
  out += u"]]>";
}

void TXMLDOMCDATASection::WriteText(String& out) {
  if (!out.empty()) out += kCRLF;
  // The section's characters are taken as they are.
  Append(out, FValue);  // character data: no references inside a section
}

void TXMLDOMCDATASection::WriteToHierarchicalWriter(THierarchicalWriter* writer) {
  // Only an XML hierarchical writer takes a CDATA value; other writers receive nothing from this
  // node.
  if (auto* x = dynamic_cast<TXMLHierarchicalWriter*>(writer)) x->SetCDATA(FValue.View());
}

// ------------------------------------------------------------------ element

TXMLDOMElement::~TXMLDOMElement() {
  // Deletes each attribute. The children are deleted by the parent-node destructor.
  for (auto* a : FAttributes.Items()) delete a;
}

void TXMLDOMElement::AddAttribute(TXMLDOMNode* attribute) {
  // Appends without checking for an existing attribute of the same name; SetNamedItem replaces
  // instead.
  FAttributes.Insert(Arena(), FAttributes.FCount, attribute);
  attribute->Relink(this, FOwnerArena);
}

TXMLDOMNode* GetNamedItem(TXMLDOMNamedNodeMap* map, StringView name) {
  // The first attribute with exactly this name, or null for a null map.
  if (!map) return nullptr;
  for (auto* a : map->Items())
    if (a->NodeName() == name) return a;
  return nullptr;
}

TXMLDOMNode* SetNamedItem(TXMLDOMNamedNodeMap* map, TXMLDOMNode* attribute) {
  // An attribute whose name is already present replaces the old one, which is deleted. Adding the
  // same object again returns it unchanged.
  if (!dynamic_cast<TXMLDOMAttribute*>(attribute)) throw EXMLDOMError(u"SetNamedItem arg must be an attribute node");
  for (uint32_t i = 0; i < map->FCount; ++i) {
    TXMLDOMNode* present = map->FItems[i];
    if (present->NodeName() == attribute->NodeName()) {
      if (present == attribute) return attribute;
      map->Delete(i);
      delete present;
      break;
    }
  }
  // The new attribute goes into the holder element's arena and takes that element's owner.
  TXMLDOMNode* holder = map->Holder();
  map->Insert(holder->Arena(), map->FCount, attribute);
  attribute->Relink(holder, holder->FOwnerArena);
  return attribute;
}

void TXMLDOMElement::WriteXML(String& out) {
  // With children, the end tag is indented unless the last child is text, and it is left out when
  // DoNotCloseOnExport is set. An element without children is written as "/>".
  WriteIndent(out);
  out += u'<';
  out += NodeName();
  for (auto* a : FAttributes.Items()) {
    out += u' ';
    a->WriteXML(out);
  }
  if (ChildCount() > 0) {
    out += u'>';
    for (auto* ch : FChildNodes.Items()) ch->WriteXML(out);
    if (!DoNotCloseOnExport()) {
      if (!IsText(LastChild())) WriteIndent(out);
      out += u"</";
      out += NodeName();
      out += u'>';
    }
  } else {
    out += u"/>";
  }
}

void TXMLDOMElement::WriteText(String& out) {
  // Concatenates the text of all descendants in document order, with CRLF between pieces.
  for (auto* ch : FChildNodes.Items()) ch->WriteText(out);
}

TXMLDOMNode* TXMLDOMElement::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMElement*>(TXMLDOMNode::CloneNode(deep));
  n->SetDoNotCloseOnExport(DoNotCloseOnExport());
  // Attributes are always copied; children only when the clone is deep.
  for (auto* a : FAttributes.Items()) SetNamedItem(&n->FAttributes, a->CloneNode(true));
  if (deep)
    for (auto* ch : FChildNodes.Items()) n->AppendChild(ch->CloneNode(true));
  return n;
}

void TXMLDOMElement::WriteToHierarchicalWriter(THierarchicalWriter* writer) {
  // The element becomes a child of the writer, its attributes become writer attributes, and its
  // children write themselves into that child.
  THierarchicalWriter* child = writer->AddChild(NodeName(), StringView());
  for (auto* a : FAttributes.Items()) child->SetAttribute(a->NodeName(), StringView(a->GetNodeValue()));
  for (auto* ch : FChildNodes.Items()) ch->WriteToHierarchicalWriter(child);
}

// Follows a path such as "a/b/c" through the first child element whose name matches each step. The
// exact class test leaves out subclasses of TXMLDOMElement.
TXMLDOMElement* TXMLDOMElement::GetChild(TXMLDOMElement* element, StringView name) {
  if (!element) return nullptr;
  auto slash = name.find(u'/');
  StringView first = slash == StringView::npos ? name : name.substr(0, slash);
  TXMLDOMElement* found = nullptr;
  for (auto* c : element->FChildNodes.Items()) {
    if (c->ClassType() == &TXMLDOMElement::StaticClass() && c->NodeName() == first) {
      found = static_cast<TXMLDOMElement*>(c);
      break;
    }
  }
  if (slash == StringView::npos || !found) return found;
  return GetChild(found, name.substr(slash + 1));
}

String TXMLDOMElement::GetAttribute(const TXMLDOMElement* element, StringView name) {
  // A null element or a missing attribute gives an empty string.
  if (!element) return String();
  for (auto* a : element->FAttributes.Items())
    if (a->NodeName() == name) return a->GetNodeValue();
  return String();
}

// A missing attribute, or text that is not a boolean, gives false.
bool TXMLDOMElement::GetAttributeAsBoolean(StringView name) const { return TextToBooleanDef(GetAttribute(name), false); }

TXMLDOMElement* TXMLDOMElement::FirstChildElement(TXMLDOMElement* element) {
  // The first child that has the element flag, or null.
  if (!element) return nullptr;
  for (auto* c : element->FChildNodes.Items())
    if (IsElement(c)) return static_cast<TXMLDOMElement*>(c);
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::LastChildElement() {
  for (int i = ChildCount() - 1; i >= 0; --i)
    if (IsElement(Child(i))) return static_cast<TXMLDOMElement*>(Child(i));
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::NextElement() const {
  for (TXMLDOMNode* n = NextSibling(); n; n = n->NextSibling())
    if (IsElement(n)) return static_cast<TXMLDOMElement*>(n);
  return nullptr;
}

TXMLDOMElement* TXMLDOMElement::PreviousElement() const {
  for (TXMLDOMNode* n = PreviousSibling(); n; n = n->PreviousSibling())
    if (IsElement(n)) return static_cast<TXMLDOMElement*>(n);
  return nullptr;
}

// ------------------------------------------------------------------ processing instructions

void TXMLDOMProcessingInstruction::WriteXML(String& out) {
  // A blank always separates the target from the value, even when the value is empty.
  WriteIndent(out);
  out += u"<?";
  Append(out, FTarget);
  out += u' ';
  Append(out, FValue);
  out += u"?>";
}

TXMLDOMNode* TXMLDOMProcessingInstruction::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMProcessingInstruction*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = n->CopyText(this, FValue);
  n->FTarget = n->CopyText(this, FTarget);
  return n;
}

namespace {
void WriteQuoted(String& out, const TXMLText& text, char16_t quote) {
  // A quote of 0 (a node not built by the parser) is written with double quotes.
  if (!quote) quote = u'"';
  out += quote;
  Append(out, text);
  out += quote;
}
}  // namespace

// The declaration is never indented and always ends with CRLF. version is always written; encoding
// and standalone only when set.
void TXMLDOMDocumentDecl::WriteXML(String& out) {
  out += u"<?";
  Append(out, FTarget);
  out += u" version=";
  WriteQuoted(out, FVersionNum, FVnChar);
  if (!FEncoding.Empty()) {
    out += u" encoding=";
    WriteQuoted(out, FEncoding, FEnChar);
  }
  if (!FStandalone.Empty()) {
    out += u" standalone=";
    WriteQuoted(out, FStandalone, FSdChar);
  }
  out += u"?>";
  out += kCRLF;
}

TXMLDOMNode* TXMLDOMDocumentDecl::CloneNode(bool deep) {
  // The base processing-instruction clone already copies the target and the value.
  auto* n = static_cast<TXMLDOMDocumentDecl*>(TXMLDOMProcessingInstruction::CloneNode(deep));
  n->FVersionNum = n->CopyText(this, FVersionNum);
  n->FEncoding = n->CopyText(this, FEncoding);
  n->FStandalone = n->CopyText(this, FStandalone);
  n->FVnChar = FVnChar;
  n->FEnChar = FEnChar;
  n->FSdChar = FSdChar;
  return n;
}

// ------------------------------------------------------------------ document type

TXMLDOMDocumentType::TXMLDOMDocumentType() : FEntities(this), FNotations(this) {
  // Its content is not arena storage: its document frees it node by node.
  if (FArena) FArena->MustWalk.store(true, std::memory_order_relaxed);
}

TXMLDOMDocumentType::~TXMLDOMDocumentType() {
  // Deletes the node entries; text entries own nothing.
  for (auto& e : FDTDContent) delete e.Node;
}

// An internal value takes precedence. Otherwise the external ID is written, PUBLIC when a public
// ID is set and SYSTEM otherwise, followed by NDATA when a notation name is set.
void TXMLDOMEntity::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!ENTITY ";
  if (FPE) out += u"% ";
  out += NodeName();
  out += u' ';
  if (!FValue.Empty()) {
    WriteQuoted(out, FValue, FValChar);
    out += u'>';
    return;
  }
  if (!FPublicID.Empty()) {
    out += u"PUBLIC ";
    WriteQuoted(out, FPublicID, FpubChar);
    out += u' ';
    WriteQuoted(out, FSystemID, FSysChar);
  } else {
    out += u"SYSTEM ";
    WriteQuoted(out, FSystemID, FSysChar);
  }
  if (!FNotationName.Empty()) {
    out += u" NDATA ";
    Append(out, FNotationName);
  }
  out += u'>';
}

TXMLDOMNode* TXMLDOMEntity::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMEntity*>(TXMLDOMNode::CloneNode(deep));
  n->FValue = n->CopyText(this, FValue);
  n->FPublicID = n->CopyText(this, FPublicID);
  n->FSystemID = n->CopyText(this, FSystemID);
  n->FNotationName = n->CopyText(this, FNotationName);
  n->FValChar = FValChar;
  n->FSysChar = FSysChar;
  n->FpubChar = FpubChar;
  n->FPE = FPE;
  return n;
}

// PUBLIC is written when a public ID is set, with the system literal only if one exists; otherwise
// SYSTEM.
void TXMLDOMNotation::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!NOTATION ";
  out += NodeName();
  out += u' ';
  if (FPublicID.Empty()) {
    out += u"SYSTEM ";
    WriteQuoted(out, FSystemID, FSysChar);
  } else {
    out += u"PUBLIC ";
    WriteQuoted(out, FPublicID, FpubChar);
    if (!FSystemID.Empty()) {
      out += u' ';
      WriteQuoted(out, FSystemID, FSysChar);
    }
  }
  out += u'>';
}

TXMLDOMNode* TXMLDOMNotation::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMNotation*>(TXMLDOMNode::CloneNode(deep));
  n->FPublicID = n->CopyText(this, FPublicID);
  n->FSystemID = n->CopyText(this, FSystemID);
  n->FSysChar = FSysChar;
  n->FpubChar = FpubChar;
  return n;
}

// An empty subset writes only the head. Raw-text entries get their '<' and '>' back, plus three
// blanks after the indent when indenting.
void TXMLDOMDocumentType::WriteXML(String& out) {
  WriteIndent(out);
  out += u"<!DOCTYPE ";
  out += NodeName();
  if (!FAdditionnalDecl.empty()) {
    out += u' ';
    out += FAdditionnalDecl;
  }
  if (FDTDContent.empty()) {
    out += u'>';
    return;
  }
  out += u" [";
  TXMLDOMDocument* owner = OwnerDocument();
  for (auto& e : FDTDContent) {
    if (e.Node) {
      e.Node->WriteXML(out);
    } else {
      WriteIndent(out);
      if (owner && owner->Indent) out += u"   ";
      out += u'<';
      out += e.Text;
      out += u'>';
    }
  }
  out += u"]>";
}

// Text entries are copied as they are. Node entries are cloned deeply, linked under the clone with
// its owner, and entities and notations are also listed in the clone's FEntities and FNotations.
TXMLDOMNode* TXMLDOMDocumentType::CloneNode(bool deep) {
  auto* n = static_cast<TXMLDOMDocumentType*>(TXMLDOMNode::CloneNode(deep));
  n->FAdditionnalDecl = FAdditionnalDecl;
  if (deep)
    for (auto& e : FDTDContent) {
      if (!e.Node) {
        n->FDTDContent.push_back({e.Text, nullptr});
        continue;
      }
      TXMLDOMNode* c = e.Node->CloneNode(true);
      n->FDTDContent.push_back({String(), c});
      c->Relink(n, n->FOwnerArena);
      if (dynamic_cast<TXMLDOMEntity*>(c)) n->FEntities.Insert(n->Arena(), n->FEntities.FCount, c);
      else if (dynamic_cast<TXMLDOMNotation*>(c)) n->FNotations.Insert(n->Arena(), n->FNotations.FCount, c);
    }
  return n;
}

// ------------------------------------------------------------------ fragment

void TXMLDOMDocumentFragment::ParseXML(TXMLCursor&, TXMLParseOptions) {
  // Parsing a fragment is refused.
  throw EXMLDOMError(u"document Fragment must not be parsed");
}

void TXMLDOMDocumentFragment::WriteXML(String& out) {
  for (auto* ch : FChildNodes.Items()) ch->WriteXML(out);
}

void TXMLDOMDocumentFragment::WriteText(String& out) {
  for (auto* ch : FChildNodes.Items()) ch->WriteText(out);
}

TXMLDOMNode* TXMLDOMDocumentFragment::CloneNode(bool deep) {
  // The base clone creates the fragment. Its children are copied only when the clone is deep.
  auto* n = TXMLDOMNode::CloneNode(deep);
  if (deep)
    for (auto* ch : FChildNodes.Items()) n->AppendChild(ch->CloneNode(true));
  return n;
}

// ------------------------------------------------------------------ document

TXMLDOMDocument::TXMLDOMDocument() {
  // A document holds its own arena and is its own owner. The arena's back pointer lets every node
  // that arena owns find the document.
  FArena = TXMLArena::Create();
  FArena->AddRef();
  FArena->Document = this;
  FOwnerArena = FArena;
}

TXMLDOMDocument::~TXMLDOMDocument() {
  // The tree goes first, while the arena its nodes live in is still alive.
  FreeTree();
  TXMLArena* arena = FArena;
  arena->Document = nullptr;
  FArena = FOwnerArena = nullptr;
  arena->Release();
}

// The document's references to its root, its document type and the pending re-parent list are
// dropped before the tree is freed.
void TXMLDOMDocument::FreeTree() {
  FDocumentElement = nullptr;
  FDocType = nullptr;
  FReParentList.clear();
  // A tree of this arena's nodes alone has nothing to free node by node: its
  // memory goes with the arena, and no node of it holds a reference.
  if (FArena->MustWalk.load(std::memory_order_relaxed))
    for (auto* n : FChildNodes.Items()) delete n;
  // The list is dropped without deleting items again; its memory belongs to the arena.
  FChildNodes.Forget();
}

String TXMLDOMDocument::ParseErrorsText() const {
  String s;
  // Each message is followed by CRLF, so the text ends with one.
  for (const auto& e : ParseErrors) s += e + kCRLF;
  return s;
}

// A second root element or document type is only recorded as a parse error (the document's
// ParseError never throws), and the insertion still goes ahead.
void TXMLDOMDocument::BeforeInsert(TXMLDOMNode* node) {
  if (auto* e = dynamic_cast<TXMLDOMElement*>(node)) {
    if (FDocumentElement && FDocumentElement != e) ParseError(u"Only one root element allowed per document");
    else FDocumentElement = e;
  } else if (auto* t = dynamic_cast<TXMLDOMDocumentType*>(node)) {
    if (FDocType && FDocType != t) ParseError(u"Only one doctype node allowed per document");
    else FDocType = t;
  }
}

void TXMLDOMDocument::Forget(TXMLDOMNode* node) {
  if (node && node == FDocumentElement) FDocumentElement = nullptr;
  if (node && node == FDocType) FDocType = nullptr;
}

TXMLDOMNode* TXMLDOMDocument::InsertBefore(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  // CheckInsertable runs before BeforeInsert, so a node moved within this document is removed (and
  // forgotten) first. The base method's second check finds no parent and changes nothing.
  CheckInsertable(newChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::InsertBefore(newChild, refChild);
}

TXMLDOMNode* TXMLDOMDocument::InsertAfter(TXMLDOMNode* newChild, TXMLDOMNode* refChild) {
  CheckInsertable(newChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::InsertAfter(newChild, refChild);
}

TXMLDOMNode* TXMLDOMDocument::AppendChild(TXMLDOMNode* newChild) {
  CheckInsertable(newChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::AppendChild(newChild);
}

TXMLDOMNode* TXMLDOMDocument::ReplaceChild(TXMLDOMNode* newChild, TXMLDOMNode* oldChild) {
  if (!newChild) return RemoveChild(oldChild);
  if (newChild == oldChild) return TXMLDOMNode::ReplaceChild(newChild, oldChild);
  CheckInsertable(newChild);
  // The old root or document type is forgotten first, so the new node can take its place without a
  // "only one" error.
  if (oldChild && oldChild->ParentNode() == this) Forget(oldChild);
  BeforeInsert(newChild);
  return TXMLDOMNode::ReplaceChild(newChild, oldChild);
}

TXMLDOMNode* TXMLDOMDocument::RemoveChild(TXMLDOMNode* child) {
  // The document's shortcut is cleared only when the node really is a child here.
  if (child && child->ParentNode() == this) Forget(child);
  return TXMLDOMNode::RemoveChild(child);
}

TXMLDOMNode* TXMLDOMDocument::CloneNode(bool deep) {
  // The clone is made its own owner. With a deep clone, the scope sends every descendant clone
  // into the new document's arena, owned by it.
  auto* n = static_cast<TXMLDOMDocument*>(TXMLDOMNode::CloneNode(deep));
  n->Relink(nullptr, n->FArena);  // its own owner
  n->Indent = Indent;
  n->DontRaiseParseError = DontRaiseParseError;
  n->DefaultParseOptions = DefaultParseOptions;
  n->UnClosedTags = UnClosedTags;
  if (deep) {
    TArenaScope scope(tCloneArena, n->FArena);
    for (auto* ch : FChildNodes.Items()) n->AppendChild(ch->CloneNode(true));
  }
  return n;
}

void TXMLDOMDocument::Process(const TXMLDOMNodeAction& action) {
  // Only the root element's subtree is visited; the declaration, comments and document type are
  // skipped.
  if (FDocumentElement) FDocumentElement->Process(action);
}

void TXMLDOMDocument::WriteXML(String& out) {
  for (auto* ch : FChildNodes.Items()) ch->WriteXML(out);
}

void TXMLDOMDocument::WriteText(String& out) {
  for (auto* ch : FChildNodes.Items()) ch->WriteText(out);
}

TXMLDOMElement* TXMLDOMDocument::CreateElement(StringView tagName) {
  // Made detached in the document's arena and owned by the document. It holds one reference on the
  // arena until it is attached.
  auto* e = MakeNode<TXMLDOMElement>(FArena, FArena);
  e->SetNodeName(tagName);
  return e;
}

TXMLDOMText* TXMLDOMDocument::CreateTextNode(StringView data) {
  auto* t = MakeNode<TXMLDOMText>(FArena, FArena);
  t->FValue = t->StoreText(data);
  return t;
}

TXMLDOMCDATASection* TXMLDOMDocument::CreateCDATASection(StringView data) {
  auto* t = MakeNode<TXMLDOMCDATASection>(FArena, FArena);
  t->FValue = t->StoreText(data);
  return t;
}

TXMLDOMAttribute* TXMLDOMDocument::CreateAttribute(StringView name) {
  auto* a = MakeNode<TXMLDOMAttribute>(FArena, FArena);
  a->SetNodeName(name);
  return a;
}

// Only the first child counts as the declaration.
bool TXMLDOMDocument::HasDocumentDecl() { return dynamic_cast<TXMLDOMDocumentDecl*>(Child(0)) != nullptr; }

// When there is no declaration, one is created and put first. The base InsertBefore skips the root
// and doctype bookkeeping, which a declaration does not need.
TXMLDOMDocumentDecl* TXMLDOMDocument::DocumentDecl() {
  if (auto* d = dynamic_cast<TXMLDOMDocumentDecl*>(Child(0))) return d;
  auto* d = MakeNode<TXMLDOMDocumentDecl>(FArena, FArena);
  TXMLDOMNode::InsertBefore(d, Child(0));
  return d;
}

void TXMLDOMDocument::Clear() {
  // The tree is freed and the errors are cleared. The arena's memory is reused only when nothing
  // else refers to it.
  FreeTree();
  ParseErrors.clear();
  // Nothing else refers to the arena: its memory is used again.
  if (FArena->Alone()) FArena->Reset();
}

void TXMLDOMDocument::LoadXML(StringView text) {
  // An encoding already recorded (by the byte overload, which falls back to this one) is kept.
  // Only a direct text load records UTF-16.
  if (!HasLoadedEncoding) {
    LoadedEncoding = TStringEncoding();
    LoadedEncoding.BytesPerChar = 2;
    LoadedEncoding.Encoding = setUnicode;
    LoadedEncoding.Charset = u"utf-16";
    HasLoadedEncoding = true;
  }
  Clear();
  TXMLReader<char16_t, false>(text.data(), text.size(), 0).Document(this, DefaultParseOptions);
}

void TXMLDOMDocument::LoadXML(std::string_view bytes) {
  // The BOM is skipped, and strict UTF-8 is parsed as bytes. TXMLSplitCharacter abandons that
  // parse and falls through to decoding the whole text, and Clear inside the UTF-16 load discards
  // the partial tree. Unknown encodings are parsed as Latin-1 bytes.
  LoadedEncoding = DetectEncoding(bytes);
  HasLoadedEncoding = true;
  // UTF-8 and the Latin-1 default are parsed as bytes, without decoding the
  // whole text first; UTF-8 that is not strict is decoded (its faults become
  // U+FFFD), and so is every other encoding.
  if (LoadedEncoding.Encoding == setUnicode && LoadedEncoding.BytesPerChar == 1) {
    const std::string_view body = bytes.substr(std::min(bytes.size(), LoadedEncoding.BOM.size()));
    if (IsStrictUtf8(body)) {
      Clear();
      try {
        TXMLReader<char, true>(body.data(), body.size(), 0).Document(this, DefaultParseOptions);
        return;
      } catch (const TXMLSplitCharacter&) {
      }
    }
  } else if (LoadedEncoding.Encoding == setUnknown) {
    Clear();
    TXMLReader<char, false>(bytes.data(), bytes.size(), 0).Document(this, DefaultParseOptions);
    return;
  }
  const String text = DecodeWithEncoding(bytes, LoadedEncoding, true);
  LoadXML(StringView(text));
}

RawByteString TXMLDOMDocument::AsXMLDocumentUTF8() {
  if (auto* d = dynamic_cast<TXMLDOMDocumentDecl*>(Child(0))) {
    // An existing declaration is rewritten to say utf-8 before the tree is written out. Otherwise
    // a declaration is put before the written text.
    d->FEncoding = d->StoreText(u"utf-8");
    return Utf16ToUtf8(XML());
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + Utf16ToUtf8(XML());
}

// ------------------------------------------------------------------ hierarchical writer

TXMLDOMElement* TXMLDOMHierarchicalWriter::NewChild(StringView nodeName, StringView value) {
  // Builds a detached element with a sanitized name and an optional value. A value containing CR
  // or TAB goes into a CDATA section unchanged; any other value is escaped into a text node.
  // Example: "a<b" becomes the text "a&lt;b".
  Check(FDOMNode != nullptr, u"No element to write into");
  // The new nodes go where the element is, with its owner.
  TXMLArena* arena = FDOMNode->Arena();
  auto* e = MakeNode<TXMLDOMElement>(arena, FDOMNode->FOwnerArena);
  e->SetNodeName(SanitizeXMLName(nodeName));
  if (!value.empty()) {
    TXMLDOMCharacterData* data;
    if (value.find(u'\r') != StringView::npos || value.find(u'\t') != StringView::npos) {
      data = MakeNode<TXMLDOMCDATASection>(arena, FDOMNode->FOwnerArena);
      data->FValue = data->StoreText(value);  // the writer splits any "]]>"
    } else {
      data = MakeNode<TXMLDOMText>(arena, FDOMNode->FOwnerArena);
      data->FValue = data->StoreText(XMLEscape(value));
    }
    e->AppendChild(data);
  }
  return e;
}

THierarchicalWriter* TXMLDOMHierarchicalWriter::AddChild(StringView nodeName, StringView value) {
  TXMLDOMElement* e = NewChild(nodeName, value);
  // Each child writer is kept in FChildren, so the returned pointer lives as long as this writer.
  FDOMNode->AppendChild(e);
  FChildren.push_back(std::make_unique<TXMLDOMHierarchicalWriter>(e));
  return FChildren.back().get();
}

THierarchicalWriter* TXMLDOMHierarchicalWriter::InsertChild(int position, StringView nodeName, StringView value) {
  TXMLDOMElement* e = NewChild(nodeName, value);
  // InsertBefore appends when the reference is not among the children.
  FDOMNode->InsertBefore(e, FDOMNode->Child(position));
  FChildren.push_back(std::make_unique<TXMLDOMHierarchicalWriter>(e));
  return FChildren.back().get();
}

void TXMLDOMHierarchicalWriter::SetAttribute(StringView name, StringView value) {
  Check(FDOMNode != nullptr, u"No element to write into");
  // The value is stored escaped, which the attribute writer expects. AddAttribute does not replace
  // an attribute of the same name.
  auto* a = MakeNode<TXMLDOMAttribute>(FDOMNode->Arena(), FDOMNode->FOwnerArena);
  a->SetNodeName(SanitizeXMLAttributeName(name));
  a->FValue = a->StoreText(XMLEscape(value));
  FDOMNode->AddAttribute(a);
}

void TXMLDOMHierarchicalWriter::SetValue(StringView value) {
  // With no node, the value is ignored.
  if (FDOMNode) FDOMNode->SetNodeValue(value);
}

}  // namespace olvarn
