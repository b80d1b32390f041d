/*
 * Implements the typed forms of THierarchicalWriter. Each form turns its value into text with
 * IntToStr, FloatToStr, the date converters or IntToHex, then calls the abstract text AddChild or
 * SetAttribute. A derived writer that provides the text operations therefore gets every typed
 * form.
 */
#include "core/hierarchical_writer.h"

#include "core/date_time.h"
#include "core/format.h"
#include "core/x_string_list.h"

namespace olvarn {

// No factory is given, so the class record cannot create instances.
const TClassInfo& THierarchicalWriter::StaticClass() {
  static const TClassInfo info{u"THierarchicalWriter", &TObject::StaticClass(), nullptr, nullptr};
  return info;
}

THierarchicalWriter* THierarchicalWriter::AddChild(StringView nodeName, int64_t value) {
  return AddChild(nodeName, StringView(IntToStr(value)));
}

THierarchicalWriter* THierarchicalWriter::AddChild(StringView nodeName, TID64 value) {
  return AddChild(nodeName, StringView(value.ToString()));
}

THierarchicalWriter* THierarchicalWriter::AddChildFloat(StringView nodeName, double value) {
  return AddChild(nodeName, StringView(FloatToStr(value)));
}

THierarchicalWriter* THierarchicalWriter::AddChildDateTime(StringView nodeName, double value) {
  return AddChild(nodeName, StringView(DateTimeToStr(value)));
}

THierarchicalWriter* THierarchicalWriter::AddChildDate(StringView nodeName, double value) {
  return AddChild(nodeName, StringView(DateToStr(value)));
}

// The parent child is added before the loop, so it exists even for an empty list. The returned
// node is that parent, not the last item.
THierarchicalWriter* THierarchicalWriter::AddChildStrings(StringView nodeName, const TXStringList& strings,
                                                          StringView itemName) {
  THierarchicalWriter* parent = AddChild(nodeName);
  // Only each item's FString is written; any object attached to the item is ignored.
  for (const auto& item : strings) parent->AddChild(itemName, StringView(item.FString));
  return parent;
}

void THierarchicalWriter::SetAttribute(StringView name, int32_t value) {
  SetAttribute(name, StringView(IntToStr(value)));
}
void THierarchicalWriter::SetAttribute(StringView name, int64_t value) {
  SetAttribute(name, StringView(IntToStr(value)));
}
void THierarchicalWriter::SetAttribute(StringView name, TID64 value) {
  SetAttribute(name, StringView(value.ToString()));
}
void THierarchicalWriter::SetAttribute(StringView name, bool value) {
  SetAttribute(name, value ? StringView(u"True") : StringView(u"False"));
}
void THierarchicalWriter::SetAttribute(StringView name, double value) {
  SetAttribute(name, StringView(FloatToStr(value)));
}
// Nothing is written when the value is false.
void THierarchicalWriter::SetAttributeIfTrue(StringView name, bool value) {
  if (value) SetAttribute(name, true);
}
// Nothing is written when the value is true.
void THierarchicalWriter::SetAttributeIfFalse(StringView name, bool value) {
  if (!value) SetAttribute(name, false);
}

// A negative color is replaced by the value SystemColorValue gives for its low byte. IntToHex pads
// to six digits, so 255 becomes "#0000FF".
void THierarchicalWriter::SetColorAttribute(StringView name, TColor color) {
  if (color < 0) color = SystemColorValue(color & 0xFF);
  SetAttribute(name, StringView(u"#" + IntToHex(color, 6)));
}

}  // namespace olvarn
