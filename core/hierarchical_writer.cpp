#include "core/hierarchical_writer.h"

#include "core/date_time.h"
#include "core/format.h"
#include "core/x_string_list.h"

namespace olvarn {

const TClassInfo& THierarchicalWriter::StaticClass() {
  static const TClassInfo info{u"THierarchicalWriter", &TObject::StaticClass(), nullptr};
  return info;
}

TColor SystemColorValue(int index) {
  // The default scheme's colours by system colour index, stored red first.
  static const TColor kColors[31] = {
      0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
      0x000000, 0x000000, 0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0,
      0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
      0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xFF9933, 0xF0F0F0};
  return index >= 0 && index < 31 ? kColors[index] : 0;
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

THierarchicalWriter* THierarchicalWriter::AddChildStrings(StringView nodeName, const TXStringList& strings,
                                                          StringView itemName) {
  THierarchicalWriter* parent = AddChild(nodeName);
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
void THierarchicalWriter::SetAttributeIfTrue(StringView name, bool value) {
  if (value) SetAttribute(name, true);
}
void THierarchicalWriter::SetAttributeIfFalse(StringView name, bool value) {
  if (!value) SetAttribute(name, false);
}

void THierarchicalWriter::SetColorAttribute(StringView name, TColor color) {
  if (color < 0) color = SystemColorValue(color & 0xFF);
  SetAttribute(name, StringView(u"#" + IntToHex(color, 6)));
}

}  // namespace olvarn
