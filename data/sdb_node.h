// The SQL token tree through which drivers rewrite statements: words, single
// characters, quoted strings and bracketed groups, with the positions of a
// list of expected keywords.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/types.h"

namespace olvarn {

struct TSDBKeyword {
  String name;
  bool mandatory = false;
  // Position of the matching child of the root, -1 when not found.
  int32_t index = -1;
};

// Node kinds.
constexpr uint8_t sdbnkWord = 2;        // letters, digits, '.', ':', '_'
constexpr uint8_t sdbnkChar = 3;        // any other single character (control characters become a blank)
constexpr uint8_t sdbnkString = 4;      // a quoted text, doubled quotes joined
constexpr uint8_t sdbnkGroup = 5;       // the root, or a bracket with its content
constexpr uint8_t sdbnkTerminator = 6;  // ';' of the root, ')' or ']' of a group

class TSDBNode {
 public:
  // Parses the whole statement into a root group whose terminator is ';', and
  // matches the keywords in order against its words: an optional keyword that
  // does not match a word is skipped, a mandatory one stops the search for that word.
  TSDBNode(StringView sql, std::vector<TSDBKeyword> keywords);
  // A leaf.
  TSDBNode(uint8_t kind, String text) : Text(std::move(text)), Kind(kind) {}

  String Text;
  std::vector<std::shared_ptr<TSDBNode>> Children;  // groups only
  uint8_t Kind = 0;
  std::vector<TSDBKeyword> Keywords;
  int32_t TerminatorIndex = -1;
  // The last child before the terminator (the last child without one).
  int32_t LastIndex = -1;

  // Appends the node's text and the children from..to (to = -1: up to the
  // last; otherwise at most the last), each with its whole subtree.
  void WriteTo(String& out, int32_t from = 0, int32_t to = -1) const;
  String AsText() const {
    String s;
    WriteTo(s);
    return s;
  }

 private:
  void Parse(StringView sql, size_t& pos, char16_t terminator);
};

}  // namespace olvarn
