/*
 * Writes and reads the three polygon classes through the virtual filer. Each class writes its
 * base's data, then a version 0 block with its own content: a node writes two singles, while
 * polygons and lists write their owned children as named object lists. Two local templates carry
 * the object-list part. A read-only view adapts an owning vector to the list writer. The reader
 * clears the vector, fills it from the filer and sets each child's Owner back-pointer before the
 * child reads itself. AddNode builds a polygon in memory and sets the same back-pointer.
 */
#include "ui/polygon_rasterizer.h"

#include "core/binary_filer.h"
#include "core/object_list.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TPolypointNode, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TPolypoint, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TPolypointList, TClipBoardAble)

namespace {

// A read-only view of an owning vector, for the object-list writer.
template <class T>
class TVectorView final : public IReadOnlyObjectList {
 public:
  // Holds a reference, not a copy, so the view must not outlive the vector; WriteNamedList uses it
  // only within one call.
  explicit TVectorView(const std::vector<std::unique_ptr<T>>& items) : FItems(items) {}
  // The index must lie in 0..Count()-1; it is not checked here.
  TObject* GetItem(int index) const override { return FItems[static_cast<size_t>(index)].get(); }
  int Count() const override { return static_cast<int>(FItems.size()); }

 private:
  const std::vector<std::unique_ptr<T>>& FItems;
};

// The list under an object of that name, as an object list's own object form.
template <class T>
void WriteNamedList(TVirtualWriter& w, StringView name, const std::vector<std::unique_ptr<T>>& items) {
  w.WriteObjectBegin(name, &TObjectList::StaticClass());
  WriteObjectListToFiler(w, TVectorView<T>(items));
  w.WriteObjectEnd();
}

// Reads it back; `adopt` sets each new item's owner before the item reads
// itself. An item of another class is refused.
template <class T, class Adopt>
void ReadNamedList(TVirtualReader& r, StringView name, std::vector<std::unique_ptr<T>>& items, Adopt adopt) {
  // Earlier items are dropped first, so reading replaces rather than appends, and a raise mid-list
  // leaves only the items read so far.
  items.clear();
  r.ReadObjectBegin(name);
  ReadObjectListFromFiler(
      r,
      [&](TVirtualConstructedObject* item) {
        // Items not of class T pass here untouched and are refused by the next callback.
        if (auto* t = dynamic_cast<T*>(item)) adopt(*t);
      },
      [&](TObject* item) {
        // Takes ownership at once, so the item is freed if the class check below raises.
        std::unique_ptr<TObject> owned(item);
        // A null entry in the stream is kept as a null slot, so the other items keep their
        // positions.
        if (!owned) {
          items.push_back(nullptr);
          return;
        }
        auto* t = dynamic_cast<T*>(owned.get());
        if (!t)
          RaiseError(&EInvalidCast::StaticClass(),
                     owned->ClassName() + u" is no " + T::StaticClass().ClassName());
        // Released only after the check passed; the vector's unique_ptr owns it from here on.
        owned.release();
        items.emplace_back(t);
      });
  r.ReadObjectEnd();
}

}  // namespace

void TPolypointNode::WriteToFiler(TVirtualWriter& w) const {
  TClipBoardAble::WriteToFiler(w);
  // The reader refuses any version other than 0, so a changed layout needs a new number and a
  // matching branch in ReadFromFiler.
  w.WriteVersion(0);
  w.WriteObjectBegin(u"Position");
  w.WriteSingle(u"X", X);
  w.WriteSingle(u"Y", Y);
  w.WriteObjectEnd();
  w.WriteVersionEnd();
}

void TPolypointNode::ReadFromFiler(TVirtualReader& r) {
  TClipBoardAble::ReadFromFiler(r);
  const int64_t version = r.ReadVersion();
  // The test expects the message to name the class, ReadFromFiler and the version read.
  if (version != 0) RaiseFilerException(version);
  r.ReadObjectBegin(u"Position");
  // The order must match WriteToFiler: X before Y inside Position.
  X = r.ReadSingle(u"X");
  Y = r.ReadSingle(u"Y");
  r.ReadObjectEnd();
  r.ReadVersionEnd();
}

TPolypointNode* TPolypoint::AddNode(float x, float y) {
  Nodes.push_back(std::make_unique<TPolypointNode>(x, y));
  // Set here so that a node built in memory has the same back-pointer as one read from a filer.
  Nodes.back()->Owner = this;
  return Nodes.back().get();
}

void TPolypoint::WriteToFiler(TVirtualWriter& w) const {
  TClipBoardAble::WriteToFiler(w);
  w.WriteVersion(0);
  WriteNamedList(w, u"Nodes", Nodes);
  w.WriteVersionEnd();
}

void TPolypoint::ReadFromFiler(TVirtualReader& r) {
  TClipBoardAble::ReadFromFiler(r);
  const int64_t version = r.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  // The callback sets each node's owner before that node reads its own data.
  ReadNamedList(r, u"Nodes", Nodes, [this](TPolypointNode& n) { n.Owner = this; });
  r.ReadVersionEnd();
}

void TPolypointList::WriteToFiler(TVirtualWriter& w) const {
  TClipBoardAble::WriteToFiler(w);
  w.WriteVersion(0);
  WriteNamedList(w, u"Polys", Polys);
  w.WriteVersionEnd();
}

void TPolypointList::ReadFromFiler(TVirtualReader& r) {
  TClipBoardAble::ReadFromFiler(r);
  const int64_t version = r.ReadVersion();
  if (version != 0) RaiseFilerException(version);
  // As with nodes, each polygon points back to this list before it reads.
  ReadNamedList(r, u"Polys", Polys, [this](TPolypoint& p) { p.Owner = this; });
  r.ReadVersionEnd();
}

}  // namespace olvarn
