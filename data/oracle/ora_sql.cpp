/*
 * Builds the Oracle driver's texts that need no server: the connect descriptor from alias
 * parameters, the isolation command, error-number parsing, blank collapsing and the LOB rewrite of
 * INSERT and UPDATE statements. OraRewriteForLobs picks RewriteInsert or RewriteUpdate from the
 * first six characters. Both hide outermost parenthesis groups with MaskParenGroups, so a comma
 * inside NVL(:ID, 1) cannot split a list, rebuild the text, and restore the groups in order with
 * UnmaskParenGroups. The caller's isBlob and findParam callbacks decide which values change: a
 * BLOB column given a ":name" parameter gets EMPTY_BLOB() plus RETURNING ... INTO that parameter,
 * or NULL when the parameter is null.
 */
#include "data/oracle/ora_sql.h"

#include "core/exceptions.h"
#include "core/format.h"
#include "data/sdb_connexion.h"

namespace olvarn {

namespace {

// Every character of a masked group becomes this one, so text length and positions are kept;
// UnmaskParenGroups reads each run of it as one group.
constexpr char16_t kParenMask = u'\u00EE';

// A missing key and an empty value both come back empty, so callers test only for emptiness.
String Param(const TXStringList& params, const char16_t* name) {
  int i = params.IndexOfName(name);
  return i < 0 ? String() : params.ValueFromIndex(i);
}

// Always returns at least one item, untrimmed: "a,,b" gives "a", "", "b", and empty text gives one
// empty item.
std::vector<String> SplitCommas(StringView text) {
  std::vector<String> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(u',', start);
    items.emplace_back(text.substr(start, comma == StringView::npos ? StringView::npos : comma - start));
    if (comma == StringView::npos) break;
    start = comma + 1;
  }
  return items;
}

String Join(const std::vector<String>& items, StringView separator) {
  String s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += separator;
    s += items[i];
  }
  return s;
}

// ":" and a parameter name of the statement.
bool ParamReference(const String& value, const TOraFindParam& findParam, TOraRewriteParam& param) {
  // Needs at least ":" and one more character after trimming. The name passed to findParam keeps
  // its case. The result is true only when the parameter exists, but `param` is filled either way.
  String v = Trim(value);
  if (v.size() < 2 || v[0] != u':') return false;
  param = findParam(v.substr(1));
  return param.Exists;
}

bool IsIdentifier(StringView s) {
  if (s.empty() || s.size() > 128) return false;
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  if (!letter(s[0])) return false;
  for (char16_t c : s)
    if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'_' && c != u'$' && c != u'#') return false;
  return true;
}

// Expects "INSERT INTO <table> (<columns>) VALUES (<values>)". For "INSERT INTO T (ID, DOC) VALUES
// (:ID, :DOC)" the first '(' is at 14, the table is "T", the columns are "ID" and " DOC", and the
// values are ":ID" and " :DOC". Any shape it does not recognise returns the default result, with
// Rewrite false.
TOraRewrite RewriteInsert(const String& text, const TOraIsBlobColumn& isBlob, const TOraFindParam& findParam) {
  TOraRewrite r;
  size_t open = text.find(u'(');
  size_t values = text.find(u" VALUES");
  // No column list (the first bracket is the values' one): sent as given.
  if (text.compare(0, 12, u"INSERT INTO ") != 0 || open == String::npos || values == String::npos || open > values)
    return r;
  // Characters 11 to the first '(' hold " T ", which trims to "T".
  String table = Trim(StringView(text).substr(11, open - 11));
  // The column list is taken up to its first ')', so it cannot hold brackets of its own.
  size_t close = text.find(u')', open);
  if (close == String::npos) return r;
  std::vector<String> columns = SplitCommas(StringView(text).substr(open + 1, close - open - 1));
  size_t valuesOpen = text.find(u'(', close + 1);
  if (valuesOpen == String::npos) return r;
  std::vector<String> groups;
  // The masking starts after the values' own '(', so that list's closing ')' stays unmatched and
  // visible while nested calls such as NVL(:ID, 1) are hidden.
  String rest = MaskParenGroups(StringView(text).substr(valuesOpen + 1), groups);
  size_t valuesClose = rest.find(u')');
  if (valuesClose == String::npos) return r;
  // Anything after the values (or a list of another length) is not ours to rebuild.
  if (!Trim(StringView(rest).substr(valuesClose + 1)).empty()) return r;
  std::vector<String> vals = SplitCommas(StringView(rest).substr(0, valuesClose));
  if (vals.size() != columns.size()) return r;
  std::vector<String> built, lobColumns, lobValues;
  for (size_t k = 0; k < columns.size(); ++k) {
    TOraRewriteParam p;
    // A non-BLOB column, or a value that is not a known parameter, keeps its value verbatim,
    // leading blanks included.
    if (!isBlob(table, columns[k]) || !ParamReference(vals[k], findParam, p)) {
      built.push_back(vals[k]);
    } else if (p.IsNull) {
      built.push_back(u"NULL");
    } else {
      built.push_back(u"EMPTY_BLOB()");
      lobColumns.push_back(columns[k]);
      lobValues.push_back(vals[k]);
      // The name without its colon, trimmed: " :DOC" gives "DOC".
      r.ReturnedLobParams.push_back(Trim(vals[k]).substr(1));
    }
  }
  // Columns and values keep their own blanks. The example becomes "INSERT INTO T(ID, DOC)
  // VALUES(:ID,EMPTY_BLOB())", and the RETURNING part reads "RETURNING  DOC INTO  :DOC" with
  // doubled blanks.
  String s = u"INSERT INTO " + table + u"(" + Join(columns, u",") + u")" + u" VALUES(" + Join(built, u",") + u")";
  if (!lobColumns.empty()) s += u" RETURNING " + Join(lobColumns, u",") + u" INTO " + Join(lobValues, u",");
  r.Rewrite = true;
  r.Text = UnmaskParenGroups(s, groups);
  return r;
}

// Expects "UPDATE <table> SET a=v, ... [WHERE ...]". A statement that already has a RETURNING
// clause is left alone.
TOraRewrite RewriteUpdate(const String& text, const TOraIsBlobColumn& isBlob, const TOraFindParam& findParam) {
  TOraRewrite r;
  size_t set = text.find(u" SET ");
  if (set == String::npos || set < 6 || text.find(u" RETURNING ") != String::npos) return r;
  String table = Trim(StringView(text).substr(6, set - 6));
  String rest = text.substr(set + 5);
  size_t eq = rest.find(u'=');
  size_t paren = rest.find(u'(');
  // A '(' before the first '=' means a tuple assignment such as "SET (ID, DOC)=(SELECT ...)",
  // which is not rebuilt.
  if (paren != String::npos && (eq == String::npos || paren < eq)) return r;
  std::vector<String> groups;
  rest = MaskParenGroups(rest, groups);
  size_t where = rest.find(u" WHERE ");
  // The blank before WHERE stays with the assignments, and the tail starts with " WHERE ". For
  // "DOC=:DOC WHERE ID=:ID" the item is "DOC=:DOC " and the RETURNING part ends "INTO :DOC " with
  // a trailing blank.
  String assignments = where == String::npos ? rest : rest.substr(0, where + 1);
  String tail = where == String::npos ? String() : rest.substr(where);
  std::vector<String> items = SplitCommas(assignments);
  std::vector<String> lobNames, lobValues;
  bool marked = false;
  for (String& item : items) {
    size_t e = item.find(u'=');
    // An item without '=' is kept unchanged.
    if (e == String::npos) continue;
    String name = item.substr(0, e), value = item.substr(e + 1);
    TOraRewriteParam p;
    // The column name goes to isBlob untrimmed (" DOC" after a comma), so the callback must cope
    // with blanks.
    if (!ParamReference(value, findParam, p) || !isBlob(table, name)) continue;
    marked = true;
    if (p.IsNull) {
      item = name + u"=NULL";
    } else {
      item = name + u"=EMPTY_BLOB()";
      lobNames.push_back(name);
      lobValues.push_back(value);
      r.ReturnedLobParams.push_back(Trim(value).substr(1));
    }
  }
  // When no BLOB parameter is assigned, as in "UPDATE T SET ID=:ID WHERE ID=:ID", Rewrite stays
  // false.
  if (!marked) return r;
  String s = u"UPDATE " + table + u" SET " + Join(items, u",") + tail;
  if (!lobNames.empty()) s += u" RETURNING " + Join(lobNames, u",") + u" INTO " + Join(lobValues, u",");
  r.Rewrite = true;
  // Set even when every BLOB value became NULL and no RETURNING was added.
  r.RewrittenUpdate = true;
  r.Text = UnmaskParenGroups(s, groups);
  return r;
}

}  // namespace

// Only an exact match of the whole text counts, in either form.
bool IsOraEmptyStringMarker(StringView text) {
  return text == OraEmptyStringMarker || text == OraEmptyStringMarkerDegraded;
}

// A non-empty SERVER_NAME wins and every other key is ignored, even an invalid PROTOCOL. Otherwise
// the protocol is upper-cased, so "tcp" is accepted.
String OraConnectString(const TXStringList& params) {
  String server = Trim(Param(params, u"SERVER_NAME"));
  if (!server.empty()) return server;
  String protocol = UpperCase(Trim(Param(params, u"PROTOCOL")));
  if (protocol.empty())
    throw ESDBException(u"ORA: PROTOCOL parameter must be defined if SERVER_NAME parameter is not defined");
  String s = u"(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = " + protocol + u") ";
  if (protocol == u"TCP" || protocol == u"TCPS" || protocol == u"SDP") {
    String host = Trim(Param(params, u"HOST"));
    if (host.empty()) throw ESDBException(Format(u"ORA: HOST parameter must be defined for protocol %s", {protocol}));
    String port = Trim(Param(params, u"PORT"));
    // Default ports: 2484 for TCPS, 1521 for TCP and SDP.
    if (port.empty()) port = protocol == u"TCPS" ? u"2484" : u"1521";
    s += u"(HOST = " + host + u") (PORT = " + port + u") ";
  } else if (protocol == u"IPC") {
    String key = Trim(Param(params, u"KEY"));
    if (key.empty()) throw ESDBException(Format(u"ORA: KEY parameter must be defined for protocol %s", {protocol}));
    s += u"(KEY = " + key + u") ";
  } else if (protocol == u"NMP") {
    String srv = Trim(Param(params, u"SERVER"));
    if (srv.empty()) throw ESDBException(Format(u"ORA: SERVER parameter must be defined for protocol %s", {protocol}));
    String pipe = Trim(Param(params, u"PIPE"));
    if (pipe.empty()) pipe = u"ORAPIPE";
    s += u"(SERVER = " + srv + u") (PIPE = " + pipe + u") ";
  } else {
    throw ESDBException(u"ORA: Invalid PROTOCOL parameter");
  }
  s += u") ) (CONNECT_DATA = ";
  // SERVICE_NAME takes precedence over SID when both are given.
  String service = Trim(Param(params, u"SERVICE_NAME"));
  String sid = Trim(Param(params, u"SID"));
  if (!service.empty())
    s += u"(SERVICE_NAME = " + service + u") ";
  else if (!sid.empty())
    s += u"(SID = " + sid + u") ";
  else
    throw ESDBException(u"ORA: parameter SERVICE_NAME or SID must be defined");
  // Each CONNECT_DATA entry already ends in a blank, so the closing part produces two blanks
  // before the brackets.
  s += u" ) )";
  return s;
}

String OraIsolationCommand(const String& value) {
  // Trimmed and lower-cased before comparing, but inner blanks must match exactly, so " read
  // committed" is refused. The command uses the lower-cased form.
  String v = LowerCase(Trim(value));
  if (v.empty() || v == u"delayed") return {};
  if (v == u"serializable" || v == u"read committed") return u"set transaction isolation level " + v;
  throw Exception(Format(u"Invalid value for ISOLATION parameter \"%s\"", {value}));
}

// Needs "ORA-" followed by five digits at positions 4 to 8, and ignores what follows: "ORA-03113:
// ..." gives 3113. Any non-digit among them gives -1.
int32_t OraErrorNumber(StringView message) {
  if (message.substr(0, 4) != u"ORA-" || message.size() < 9) return -1;
  int32_t n = 0;
  for (size_t i = 4; i < 9; ++i) {
    if (message[i] < u'0' || message[i] > u'9') return -1;
    n = n * 10 + (message[i] - u'0');
  }
  return n;
}

bool IsOraLostConnexionNumber(int32_t number) {
  static constexpr int32_t kLost[] = {28, 54, 107, 1033, 1034, 1089, 3113, 3114, 3135, 12152, 12541, 12545, 12571,
                                      25408, 27101};
  for (int32_t n : kLost)
    if (n == number) return true;
  return false;
}

// Leading blanks are dropped because `s` is still empty, and a trailing run never produces a
// blank, since one is written only before the next kept character.
String CollapseBlanks(StringView text) {
  String s;
  bool inRun = false;
  for (char16_t c : text) {
    if (c == u' ' || c == u'\r' || c == u'\n') {
      inRun = true;
      continue;
    }
    if (inRun && !s.empty()) s += u' ';
    inRun = false;
    s += c;
  }
  return s;
}

// Depth counting finds the outermost groups. A ')' at depth 0 is left visible, and an unclosed '('
// is never recorded or masked. "F(A, (B)), G(C)" records "(A, (B))" and "(C)".
String MaskParenGroups(StringView text, std::vector<String>& groups) {
  String s(text);
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == u'(') {
      if (depth++ == 0) start = i;
    } else if (c == u')' && depth > 0) {
      if (--depth == 0) {
        groups.emplace_back(text.substr(start, i - start + 1));
        for (size_t k = start; k <= i; ++k) s[k] = kParenMask;
      }
    }
  }
  return s;
}

String UnmaskParenGroups(StringView text, const std::vector<String>& groups) {
  String s;
  size_t next = 0;
  for (size_t i = 0; i < text.size();) {
    // Once every group has been used, further mask characters are copied as they are.
    if (text[i] == kParenMask && next < groups.size()) {
      while (i < text.size() && text[i] == kParenMask) ++i;
      s += groups[next++];
    } else {
      s += text[i++];
    }
  }
  return s;
}

// Expects text that is upper-cased with blanks collapsed. An INSERT with no " VALUES", or one with
// its own RETURNING, returns Rewrite false. Any other statement returns Rewrite true with the
// normalised text unchanged.
TOraRewrite OraRewriteForLobs(const String& normalised, const TOraIsBlobColumn& isBlob, const TOraFindParam& findParam) {
  String head = normalised.substr(0, 6);
  if (head == u"INSERT") {
    if (normalised.find(u" VALUES") == String::npos || normalised.find(u" RETURNING ") != String::npos) return {};
    return RewriteInsert(normalised, isBlob, findParam);
  }
  if (head == u"UPDATE") return RewriteUpdate(normalised, isBlob, findParam);
  TOraRewrite r;
  r.Rewrite = true;
  r.Text = normalised;
  return r;
}

// Allows at most one dot: "a.b.c" fails because "b.c" is not an identifier, and ".A" fails on its
// empty first part.
bool IsOraObjectName(StringView name) {
  size_t dot = name.find(u'.');
  if (dot == StringView::npos) return IsIdentifier(name);
  return IsIdentifier(name.substr(0, dot)) && IsIdentifier(name.substr(dot + 1));
}

}  // namespace olvarn
