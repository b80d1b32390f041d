// Polygons given as point lists, persistent objects of the object model.
//
// Stored form, each class after its base's data: a node writes version 0 and
// an object "Position" with the singles "X" and "Y"; a polygon version 0 and
// its nodes as the object list "Nodes"; a polygon list version 0 and its
// polygons as the object list "Polys".
#pragma once

#include <memory>
#include <vector>

#include "core/persistent.h"

namespace olvarn {

class TPolypoint;
class TPolypointList;

class TPolypointNode : public TClipBoardAble {
  OLVARN_CLASS(TPolypointNode)
 public:
  TPolypointNode() = default;
  TPolypointNode(float x, float y) : X(x), Y(y) {}
  float X = 0, Y = 0;
  TPolypoint* Owner = nullptr;  // the polygon holding the node

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
};

class TPolypoint : public TClipBoardAble {
  OLVARN_CLASS(TPolypoint)
 public:
  std::vector<std::unique_ptr<TPolypointNode>> Nodes;  // owning
  TPolypointList* Owner = nullptr;                     // the list holding the polygon

  TPolypointNode* AddNode(float x, float y);

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
};

class TPolypointList : public TClipBoardAble {
  OLVARN_CLASS(TPolypointList)
 public:
  std::vector<std::unique_ptr<TPolypoint>> Polys;  // owning

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;
};

}  // namespace olvarn
