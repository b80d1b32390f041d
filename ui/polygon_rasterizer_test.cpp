/*
 * Round-trips polygon objects through a binary filer in memory. Checks the values, the owner
 * back-pointers, that re-saving gives identical bytes, and that an unknown version is refused.
 * Save and Load wrap a memory stream around a binary writer or reader; Load rewinds before
 * reading.
 */
#include <gtest/gtest.h>

#include "core/binary_filer.h"
#include "core/streams.h"
#include "ui/polygon_rasterizer.h"

namespace olvarn {
namespace {

RawByteString Save(const TVirtualConstructedObject& item) {
  TMemoryStream s;
  TBinaryWriter w(&s, 4096);
  item.WriteToFiler(w);
  // Copies the stream's whole content into a byte string, so the result can be compared or edited.
  return RawByteString(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

void Load(TVirtualConstructedObject& item, const RawByteString& bytes) {
  TMemoryStream s;
  s.WriteBuffer(bytes);
  // Rewinds after writing; otherwise the reader would start at the end of the stream.
  s.SetPosition(0);
  TBinaryReader r(&s, 4096);
  item.ReadFromFiler(r);
}

TEST(Polygons, ListRoundTripsWithOwners) {
  TPolypointList list;
  auto tri = std::make_unique<TPolypoint>();
  tri->AddNode(0, 0);
  tri->AddNode(10.5f, 0);
  tri->AddNode(5, -7.25f);
  list.Polys.push_back(std::move(tri));
  // An empty polygon checks that a list with no nodes round-trips too.
  list.Polys.push_back(std::make_unique<TPolypoint>());
  const RawByteString bytes = Save(list);

  TPolypointList back;
  Load(back, bytes);
  ASSERT_EQ(back.Polys.size(), 2u);
  ASSERT_EQ(back.Polys[0]->Nodes.size(), 3u);
  EXPECT_TRUE(back.Polys[1]->Nodes.empty());
  for (const auto& p : back.Polys) {
    EXPECT_EQ(p->Owner, &back);
    for (const auto& n : p->Nodes) EXPECT_EQ(n->Owner, p.get());
  }
  EXPECT_EQ(back.Polys[0]->Nodes[1]->X, 10.5f);
  EXPECT_EQ(back.Polys[0]->Nodes[2]->Y, -7.25f);
  // Saving what was read must give the same bytes, so nothing in this data is lost on the way.
  EXPECT_EQ(Save(back), bytes);

  // Golden start: version 0, list version 0, list begin, "TPolypoint" by name.
  const RawByteString head("\x02\x00\x02\x00\x01\x06\x0ATPolypoint", 16);
  EXPECT_EQ(bytes.substr(0, head.size()), head);
}

TEST(Polygons, UnknownVersionIsRefused) {
  TPolypointNode node(1, 2);
  RawByteString bytes = Save(node);
  ASSERT_EQ(bytes.substr(0, 2), RawByteString("\x02\x00", 2));
  bytes[1] = 1;  // version 1
  TPolypointNode back;
  try {
    Load(back, bytes);
    // Reached only if Load returned without raising.
    FAIL() << "version 1 accepted";
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"TPolypointNode.ReadFromFiler : unknown archive version 1");
    EXPECT_EQ(e.ClassName(), u"EFilerException");
  }
}

}  // namespace
}  // namespace olvarn
