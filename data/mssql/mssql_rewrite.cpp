/*
 * Rewrites a generic SQL statement into the T-SQL dialect. It first turns "||" concatenation into
 * concat(...) calls, or into "+" when plusMode is set, by parsing the text into a tree of TSQLNode
 * parts and writing it back. It then turns UPDATE ... RETURNING into an OUTPUT clause. Finally it
 * uppercases the text outside literals, brackets and comments, and gives string literals an N
 * prefix. MSSQLRewrite runs these steps in that order.
 */
#include "data/mssql/mssql_rewrite.h"

#include <memory>
#include <vector>

#include "core/format.h"
#include "data/sdb_node.h"

namespace olvarn {

namespace {

// One node of the concatenation tree: a leaf holds a token, an inner node its parts.
struct TSQLNode {
  String Text;
  std::vector<std::unique_ptr<TSQLNode>> Children;
  // Set on nodes built by Parse and on "(" groups, so an inner node whose parse found nothing
  // still never counts as a leaf token.
  bool Inner = false;
  // True only when a "||" is one of this node's direct children; WriteTo rewrites only such nodes.
  bool HasConcat = false;

  static std::unique_ptr<TSQLNode> Leaf(String text) {
    auto n = std::make_unique<TSQLNode>();
    n->Text = std::move(text);
    return n;
  }
  bool IsLeafText(StringView t) const { return Children.empty() && !Inner && Text == t; }
  bool IsLeaf() const { return Children.empty(); }

  void Flush(String& pending) {
    if (pending.empty()) return;
    Children.push_back(Leaf(std::move(pending)));
    pending.clear();
  }
  // Any run of one repeated separator collapses to its first character, and control characters
  // compare as blanks. So "a \t\n b" keeps only the first space, and "==" becomes "=".
  void Separator(String& pending, char16_t c) {
    Flush(pending);
    auto blank = [](char16_t x) { return x < 32 ? u' ' : x; };
    if (!Children.empty()) {
      const TSQLNode& last = *Children.back();
      if (last.IsLeaf() && !last.Inner && last.Text.size() == 1 && blank(last.Text[0]) == blank(c)) return;
    }
    Children.push_back(Leaf(String(1, c)));
  }

  // Parses from `pos` up to a ')' (left under the cursor) or the end.
  static std::unique_ptr<TSQLNode> Parse(const String& s, size_t& pos, int depth) {
    auto node = std::make_unique<TSQLNode>();
    node->Inner = true;
    // Each "(" and each "," adds a level, so a list of more than 2000 comma-separated items also
    // throws.
    if (depth > 2000) throw EMSSQLConcatException(u"Statement too deeply nested");
    String pending;
    const size_t n = s.size();
    while (pos < n) {
      char16_t c = s[pos];
      // A quote does not escape itself: in 'it''s' the second quote ends the chunk and the third
      // starts a new one. Both land in pending, so the literal stays one token. An unclosed quote
      // takes the rest of the text.
      if (c == u'"' || c == u'\'' || c == u'[') {
        char16_t close = c == u'[' ? u']' : c;
        size_t end = s.find(close, pos + 1);
        if (end == String::npos) end = n - 1;
        pending.append(s, pos, end - pos + 1);
        pos = end + 1;
      } else if (c == u'.' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
                 (c >= u'a' && c <= u'z')) {
        pending += c;
        ++pos;
      } else if (c == u'(') {
        node->Flush(pending);
        auto group = std::make_unique<TSQLNode>();
        group->Inner = true;
        group->Children.push_back(Leaf(u"("));
        ++pos;
        group->Children.push_back(Parse(s, pos, depth + 1));
        // At the end of the text with no ")", the group has no closing leaf and nothing is added.
        if (pos < n && s[pos] == u')') {
          group->Children.push_back(Leaf(u")"));
          ++pos;
        }
        node->Children.push_back(std::move(group));
      } else if (c == u')') {
        break;
      } else if (c == u',') {
        node->Separator(pending, c);
        ++pos;
        // Everything after a comma, up to ")" or the end, becomes one child. Each later comma
        // therefore nests one level deeper.
        node->Children.push_back(Parse(s, pos, depth + 1));
      } else if (c == u'-' && pos + 1 < n && s[pos + 1] == u'-') {
        // A line comment is dropped together with its newline, so the comment is gone from the
        // output.
        size_t end = s.find(u'\n', pos);
        pos = end == String::npos ? n : end + 1;
      } else if (c == u'|' && pos + 1 < n && s[pos + 1] == u'|') {
        node->Flush(pending);
        node->Children.push_back(Leaf(u"||"));
        node->HasConcat = true;
        pos += 2;
      } else {
        node->Separator(pending, c);
        ++pos;
      }
    }
    node->Flush(pending);
    return node;
  }

  // Writes the subtree back. In nodes holding "||", the operator becomes the joiner and each run
  // of operands is wrapped in the opener and closer.
  void WriteTo(String& out, bool plus) {
    if (Children.empty()) {
      out += Text;
      return;
    }
    if (!HasConcat) {
      for (auto& c : Children) c->WriteTo(out, plus);
      return;
    }
    // Blanks around the operator go.
    std::vector<TSQLNode*> c;
    for (size_t i = 0; i < Children.size(); ++i) {
      TSQLNode* k = Children[i].get();
      if (k->IsLeafText(u" ") && ((i + 1 < Children.size() && Children[i + 1]->IsLeafText(u"||")) ||
                                  (i > 0 && Children[i - 1]->IsLeafText(u"||"))))
        continue;
      c.push_back(k);
    }
    const size_t n = c.size();
    bool open = false;
    const String opener = plus ? u"" : u"concat(";
    const String closer = plus ? u"" : u")";
    const String joiner = plus ? u"+ " : u", ";
    // Trace of "a || b FROM": "a" sees "||" next, so "concat(" opens. "||" writes ", ". "b" is
    // followed by a blank leaf, which closes ")". The result is "concat(a, b) FROM".
    for (size_t j = 0; j + 1 < n; ++j) {
      if (c[j + 1]->IsLeafText(u"||")) {
        if (!open) {
          out += opener;
          open = true;
        }
        c[j]->WriteTo(out, plus);
      } else if (c[j]->IsLeafText(u"||")) {
        if (!open) throw EMSSQLConcatException(u"Unsupported \"||\" syntax");
        out += joiner;
      } else if (j + 2 < n && !c[j + 1]->Children.empty() && c[j + 2]->IsLeafText(u"||")) {
        if (open) {
          c[j]->WriteTo(out, plus);
        } else {
          if (c[j]->IsLeafText(u" ")) {
            c[j]->WriteTo(out, plus);
            out += opener;
          } else {
            out += opener;
            c[j]->WriteTo(out, plus);
          }
          open = true;
        }
      } else {
        c[j]->WriteTo(out, plus);
        // An operand followed by a leaf that is not "||" ends the run. An inner node next keeps
        // the run open.
        if (open && c[j + 1]->IsLeaf()) {
          out += closer;
          open = false;
        }
      }
    }
    if (n > 0) {
      // A trailing "||" with no operand before it in this node cannot be rewritten.
      if (c[n - 1]->IsLeafText(u"||") && !open) throw EMSSQLConcatException(u"Unsupported \"||\" syntax");
      c[n - 1]->WriteTo(out, plus);
    }
    if (open) out += closer;
  }
};

bool IsNameChar(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}

}  // namespace

// A ")" without a matching "(" stops the top-level Parse early. The text after it is appended
// unchanged, since WriteTo only writes what was parsed.
String MSSQLConcatToFunction(const String& sql, bool plusMode) {
  size_t pos = 0;
  auto root = TSQLNode::Parse(sql, pos, 0);
  // A ')' without its '(' ends the parse early; what follows stays as it is.
  String out;
  out.reserve(sql.size() + 16);
  root->WriteTo(out, plusMode);
  if (pos < sql.size()) out.append(sql, pos, String::npos);
  return out;
}

// Returns false and leaves out untouched unless the statement starts with UPDATE (after leading
// blanks and control characters) and contains RETURNING anywhere.
bool MSSQLFormatUpdateReturning(const String& sql, String& out) {
  size_t start = 0;
  while (start < sql.size() && sql[start] <= u' ') ++start;
  if (UpperCase(sql.substr(start, 6)) != u"UPDATE") return false;
  if (UpperCase(sql).find(u"RETURNING") == String::npos) return false;
  TSDBNode root(sql, {{u"UPDATE", true}, {u"WHERE", false}, {u"RETURNING", true}});
  const int32_t update = root.Keywords[0].index, where = root.Keywords[1].index, returning = root.Keywords[2].index;
  if (update < 0 || returning < 0) return false;
  auto& kids = root.Children;
  // Only the word list after the keyword changes. The first word after OUTPUT and after each comma
  // gets "inserted." unless it already starts with "inserted." or "deleted." (case-insensitive).
  kids[returning]->Text = u"OUTPUT";
  bool expectColumn = true;
  for (size_t i = static_cast<size_t>(returning) + 1; i < kids.size(); ++i) {
    TSDBNode& k = *kids[i];
    if (k.Kind == sdbnkWord && expectColumn) {
      String lower = LowerCase(k.Text);
      if (lower.rfind(u"inserted.", 0) != 0 && lower.rfind(u"deleted.", 0) != 0) k.Text = u"inserted." + k.Text;
      expectColumn = false;
    } else if (k.Kind == sdbnkChar && k.Text == u",") {
      expectColumn = true;
    }
  }
  // T-SQL expects OUTPUT ahead of WHERE. The OUTPUT block, plus a separating blank, is moved in
  // front of WHERE. Erasing positions after where leaves where valid for the insert.
  if (where >= 0 && where < returning) {
    const int32_t last = root.LastIndex >= returning ? root.LastIndex : static_cast<int32_t>(kids.size()) - 1;
    std::vector<std::shared_ptr<TSDBNode>> block(kids.begin() + returning, kids.begin() + last + 1);
    kids.erase(kids.begin() + returning, kids.begin() + last + 1);
    block.push_back(std::make_shared<TSDBNode>(sdbnkChar, u" "));
    kids.insert(kids.begin() + where, block.begin(), block.end());
  }
  out = root.AsText();
  return true;
}

// Works one character at a time in a small state machine. Only ASCII a-z in normal state is
// uppercased. Double-quoted text is not a state, so its contents are uppercased too.
String MSSQLCaseAndLiterals(const String& sql) {
  String out;
  out.reserve(sql.size() * 2);
  enum { normal, bracket, literal, lineComment, blockComment } state = normal;
  const size_t n = sql.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t c = sql[i];
    switch (state) {
      case normal:
        if (c == u'\'') {
          // Not after the quote that closed a literal (a doubled quote), nor
          // after an N prefix already there.
          const bool doubled = !out.empty() && out.back() == u'\'';
          const bool prefixed =
              !out.empty() && out.back() == u'N' && (out.size() < 2 || !IsNameChar(out[out.size() - 2]));
          // Lowercase n is already uppercased in out, so n'x' becomes N'x' and no second N is
          // added. A name ending in N, as in AN'x', still gets one.
          if (!doubled && !prefixed) out += u'N';
          out += c;
          state = literal;
        } else if (c == u'[') {
          out += c;
          state = bracket;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
          out += u"--";
          ++i;
          state = lineComment;
        } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
          out += u"/*";
          ++i;
          state = blockComment;
        } else {
          out += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        }
        break;
      case bracket:
        out += c;
        if (c == u']') state = normal;
        break;
      case literal:
        out += c;
        if (c == u'\'') state = normal;
        break;
      case lineComment:
        out += c;
        if (c == u'\n') state = normal;
        break;
      case blockComment:
        out += c;
        if (c == u'*' && i + 1 < n && sql[i + 1] == u'/') {
          out += u'/';
          ++i;
          state = normal;
        }
        break;
    }
  }
  return out;
}

// Only an exact leading "WITH RECURSIVE" is caught; leading blanks defeat it. The concat parse
// runs only when "||" appears, because it drops "--" comments and collapses separators.
// Uppercasing runs last, so it also covers the OUTPUT and inserted. text added before it.
String MSSQLRewrite(const String& sql, bool plusMode) {
  String s = sql;
  if (UpperCase(s.substr(0, 14)) == u"WITH RECURSIVE")
    s = StringReplace(s, u"with recursive", u"with", true, true);
  if (s.find(u"||") != String::npos) s = MSSQLConcatToFunction(s, plusMode);
  String returning;
  if (MSSQLFormatUpdateReturning(s, returning)) s = returning;
  return MSSQLCaseAndLiterals(s);
}

}  // namespace olvarn
