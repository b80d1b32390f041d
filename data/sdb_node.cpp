/*
 * Tokenises a SQL text into a TSDBNode tree in one left-to-right pass whose position is shared
 * with nested calls. Each opening bracket starts a child group parsed up to its closing bracket,
 * and the root runs to ';'. As words are flushed into a node, they are matched in order against
 * its expected keywords, and each hit records its child index. WriteTo walks the tree back into
 * text.
 */
#include "data/sdb_node.h"

#include "core/format.h"

namespace olvarn {

namespace {
// The range '0'..':' covers the digits and the colon, so "t.id" and ":param" each stay one word.
bool IsWordChar(char16_t c) {
  return c == u'.' || (c >= u'0' && c <= u':') || (c >= u'A' && c <= u'Z') || c == u'_' ||
         (c >= u'a' && c <= u'z');
}
}  // namespace

TSDBNode::TSDBNode(StringView sql, std::vector<TSDBKeyword> keywords) : Kind(sdbnkGroup), Keywords(std::move(keywords)) {
  size_t pos = 0;
  Parse(sql, pos, u';');
}

void TSDBNode::Parse(StringView sql, size_t& pos, char16_t terminator) {
  for (auto& k : Keywords) k.index = -1;
  size_t searchPos = 0;
  Children.clear();
  String pending;
  uint8_t pendingKind = 0;

  auto flush = [&] {
    if (pending.empty()) return;
    const int32_t at = static_cast<int32_t>(Children.size());
    if (pendingKind == sdbnkWord) {
      // Matching resumes after the last hit. An optional keyword that does not match is passed
      // over, while a mandatory one ends the search for this word. Example: with SELECT mandatory
      // and FROM optional, a word FROM met while SELECT is unmatched records nothing.
      for (size_t k = searchPos; k < Keywords.size(); ++k) {
        if (SameText(Keywords[k].name, pending)) {
          Keywords[k].index = at;
          searchPos = k + 1;
          break;
        }
        if (Keywords[k].mandatory) break;
      }
    }
    Children.push_back(std::make_shared<TSDBNode>(pendingKind, std::move(pending)));
    pending.clear();
    pendingKind = 0;
  };

  while (pos < sql.size()) {
    const char16_t c = sql[pos];
    if (c == terminator) {
      flush();
      TerminatorIndex = static_cast<int32_t>(Children.size());
      Children.push_back(std::make_shared<TSDBNode>(sdbnkTerminator, String(1, c)));
      ++pos;
      break;
    }
    // A quote runs to the next quote of the same kind, or to the end when it is unclosed;
    // back-to-back quoted parts append to one pending token, so 'it''s' becomes a single string
    // node.
    if (c == u'"' || c == u'\'') {
      size_t end = sql.find(c, pos + 1);
      end = end == StringView::npos ? sql.size() : end + 1;
      pending.append(sql.substr(pos, end - pos));
      pendingKind = sdbnkString;
      pos = end;
    } else if (c == u'(' || c == u'[') {
      flush();
      auto group = std::make_shared<TSDBNode>(sdbnkGroup, String(1, c));
      ++pos;
      // The group consumes everything up to and including its closing bracket and advances pos for
      // this level.
      group->Parse(sql, pos, c == u'(' ? u')' : u']');
      Children.push_back(std::move(group));
    } else if (c == u'-' && pos + 1 < sql.size() && sql[pos + 1] == u'-') {
      size_t lf = sql.find(u'\n', pos);
      pos = lf == StringView::npos ? sql.size() : lf + 1;
    } else if (IsWordChar(c)) {
      pending += c;
      pendingKind = sdbnkWord;
      ++pos;
    } else {
      flush();
      Children.push_back(std::make_shared<TSDBNode>(sdbnkChar, String(1, c < 32 ? u' ' : c)));
      ++pos;
    }
  }
  flush();
  // Example: "a;" gives the children a and ';', TerminatorIndex 1 and LastIndex 0.
  LastIndex = TerminatorIndex >= 0 ? TerminatorIndex - 1 : static_cast<int32_t>(Children.size()) - 1;
}

void TSDBNode::WriteTo(String& out, int32_t from, int32_t to) const {
  out += Text;
  const int32_t last = static_cast<int32_t>(Children.size()) - 1;
  if (to < 0 || to > last) to = last;
  // Each child is written with its whole subtree; a from below 0 starts at 0, and a to past the
  // end stops at the last child.
  for (int32_t i = from < 0 ? 0 : from; i <= to; ++i) Children[static_cast<size_t>(i)]->WriteTo(out, 0, -1);
}

}  // namespace olvarn
