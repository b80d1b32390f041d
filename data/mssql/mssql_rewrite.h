// The rewriting of statements for SQL Server: string concatenation with ||,
// UPDATE ... RETURNING, "with recursive", and the case and literal pass
// (keywords upper-cased, string literals made Unicode). Purely textual.
#pragma once

#include "core/exceptions.h"
#include "core/types.h"

namespace olvarn {

// A statement whose || cannot be rewritten.
class EMSSQLConcatException : public Exception {
  OLVARN_EXCEPTION_BODY(EMSSQLConcatException, Exception)
};

// a || b -> concat(a, b); in plus mode (SQL Server 2008) a+ b. Comments
// (-- to the end of the line) and runs of one separator are dropped. Raises
// EMSSQLConcatException "Unsupported \"||\" syntax" for an || that follows
// no operand.
String MSSQLConcatToFunction(const String& sql, bool plusMode);
// UPDATE ... RETURNING a, b -> UPDATE ... OUTPUT inserted.a, inserted.b
// (moved before WHERE). False, and `out` untouched, when not of that shape.
bool MSSQLFormatUpdateReturning(const String& sql, String& out);
// ASCII letters upper-cased and every string literal given the N prefix;
// bracketed names, literals and comments (-- and /* */) copied as they are.
String MSSQLCaseAndLiterals(const String& sql);
// Every step in order: "with recursive", ||, RETURNING, case and literals.
String MSSQLRewrite(const String& sql, bool plusMode);

}  // namespace olvarn
