// The texts of the Oracle driver that need no server: the connect descriptor
// of the alias parameters, the isolation statement, the error numbers of a
// lost link, the empty-string marker, and the statement rewrite that sends
// BLOB parameters through EMPTY_BLOB() and RETURNING ... INTO.
#pragma once

#include <functional>
#include <vector>

#include "core/types.h"
#include "core/x_string_list.h"

namespace olvarn {

// Oracle stores an empty text as NULL: an empty text travels as this marker.
inline constexpr const char16_t* OraEmptyStringMarker = u"\u00A4$%^\u00F7\u00B5!&\u00B2~";
// The marker as it comes back from a database whose character set lacks two of its characters.
inline constexpr const char16_t* OraEmptyStringMarkerDegraded = u"\u00BF$%^\u00BF\u00B5!&\u00B2~";
bool IsOraEmptyStringMarker(StringView text);

// The connect string of the alias parameters: SERVER_NAME trimmed when set,
// else the descriptor built from PROTOCOL, HOST, PORT, KEY, SERVER, PIPE,
// SERVICE_NAME and SID. Raises the facade's ESDBException for a missing or
// invalid key.
String OraConnectString(const TXStringList& params);

// The session command for an ISOLATION value: empty for "delayed" (or an
// empty value), "set transaction isolation level <value>" for "serializable"
// and "read committed" (trimmed, any case). Raises Exception
// "Invalid value for ISOLATION parameter \"%s\"" with the value as given.
String OraIsolationCommand(const String& value);

// The number of an "ORA-nnnnn" message (characters 5 to 9), else -1.
int32_t OraErrorNumber(StringView message);
// Whether the number says the link to the server is gone.
bool IsOraLostConnexionNumber(int32_t number);

// Each run of CR, LF and blanks becomes one blank (tabs stay); both ends trimmed.
String CollapseBlanks(StringView text);
// Hides every outermost parenthesis group behind characters U+00EE and
// appends its text to `groups`; UnmaskParenGroups puts them back in order.
String MaskParenGroups(StringView text, std::vector<String>& groups);
String UnmaskParenGroups(StringView text, const std::vector<String>& groups);

// The rewrite of a statement whose literals are masked, blanks collapsed and
// letters upper-cased.
struct TOraRewriteParam {
  bool Exists = false;
  bool IsNull = true;
};
struct TOraRewrite {
  // False: the statement is sent as the caller gave it.
  bool Rewrite = false;
  // The new text, parenthesis groups put back (literals still masked).
  String Text;
  // Parameters that receive a LOB locator (RETURNING ... INTO) and become BLOB ones.
  std::vector<String> ReturnedLobParams;
  // The statement is an UPDATE whose BLOB values were rewritten.
  bool RewrittenUpdate = false;
};
using TOraIsBlobColumn = std::function<bool(const String& table, const String& column)>;
using TOraFindParam = std::function<TOraRewriteParam(const String& name)>;
TOraRewrite OraRewriteForLobs(const String& normalised, const TOraIsBlobColumn& isBlob, const TOraFindParam& findParam);

// Whether a name is an Oracle identifier (a letter, then letters, digits,
// '_', '$' or '#'), or two of them joined by a dot.
bool IsOraObjectName(StringView name);

}  // namespace olvarn
