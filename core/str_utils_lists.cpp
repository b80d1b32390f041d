// The string routines that work on string lists and streams.
#include "core/str_utils.h"
#include "core/streams.h"
#include "core/x_string_list.h"

namespace olvarn {

void SplitToStrings(StringView t, char16_t c, TXStringList& list) {
  list.Clear();
  if (t.empty()) return;
  size_t from = 0;
  for (;;) {
    const size_t p = t.find(c, from);
    if (p == StringView::npos) {
      list.Add(String(t.substr(from)));
      return;
    }
    list.Add(String(t.substr(from, p - from)));
    from = p + 1;
  }
}

void WriteRawLine(std::string_view b, TStream& stream) {
  stream.WriteBuffer(b);
  stream.WriteBuffer(std::string_view("\r\n", 2));
}

}  // namespace olvarn
