// An abstract sink for tree-shaped output: a node has a name, an optional
// text value, attributes and child nodes. The typed forms convert their value
// to text and end in the four text operations, which implementations provide.
#pragma once

#include <cstdint>

#include "core/color.h"
#include "core/id64.h"
#include "core/object.h"
#include "core/types.h"

namespace olvarn {

class TXStringList;

class THierarchicalWriter : public TObject {
  OLVARN_CLASS(THierarchicalWriter)
 public:
  THierarchicalWriter() = default;
  THierarchicalWriter(const THierarchicalWriter&) = delete;
  THierarchicalWriter& operator=(const THierarchicalWriter&) = delete;

  // The new child belongs to this node.
  virtual THierarchicalWriter* AddChild(StringView nodeName, StringView value) = 0;
  virtual THierarchicalWriter* InsertChild(int position, StringView nodeName, StringView value) = 0;
  virtual void SetAttribute(StringView name, StringView value) = 0;
  virtual void SetValue(StringView value) = 0;

  virtual THierarchicalWriter* AddChild(StringView nodeName) { return AddChild(nodeName, StringView()); }
  virtual THierarchicalWriter* AddChild(StringView nodeName, int64_t value);
  virtual THierarchicalWriter* AddChild(StringView nodeName, TID64 value);
  THierarchicalWriter* AddChild(StringView nodeName, const char16_t* value) {
    return AddChild(nodeName, StringView(value));
  }
  THierarchicalWriter* AddChild(StringView nodeName, const String& value) {
    return AddChild(nodeName, StringView(value));
  }
  THierarchicalWriter* AddChild(StringView nodeName, int32_t value) {
    return AddChild(nodeName, static_cast<int64_t>(value));
  }
  virtual THierarchicalWriter* AddChildFloat(StringView nodeName, double value);
  virtual THierarchicalWriter* AddChildDateTime(StringView nodeName, double value);
  virtual THierarchicalWriter* AddChildDate(StringView nodeName, double value);
  // A child named nodeName with one child named itemName per string; the
  // parent child is made even for an empty list.
  virtual THierarchicalWriter* AddChildStrings(StringView nodeName, const TXStringList& strings,
                                               StringView itemName);

  void SetAttribute(StringView name, const char16_t* value) { SetAttribute(name, StringView(value)); }
  void SetAttribute(StringView name, const String& value) { SetAttribute(name, StringView(value)); }
  virtual void SetAttribute(StringView name, int32_t value);
  virtual void SetAttribute(StringView name, int64_t value);
  virtual void SetAttribute(StringView name, TID64 value);
  // "True" or "False".
  virtual void SetAttribute(StringView name, bool value);
  virtual void SetAttribute(StringView name, double value);
  virtual void SetAttributeIfTrue(StringView name, bool value);
  virtual void SetAttributeIfFalse(StringView name, bool value);
  // "#" and at least six upper-case hexadecimal digits of the stored value.
  virtual void SetColorAttribute(StringView name, TColor color);
  void SetColorAttribute(TColor color) { SetColorAttribute(u"Color", color); }
  virtual bool GetVisible() const { return true; }
};

}  // namespace olvarn
