// The SQL Server statement rewriting on any text: it must end, never read
// out of bounds, and raise only its own concatenation error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/code_page.h"
#include "data/mssql/mssql_rewrite.h"
#include "data/odbc/sdb_ado.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace olvarn;
  if (size == 0 || size > 4096) return 0;
  const bool plus = data[0] & 1;
  const String sql = U16(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    String out = MSSQLRewrite(sql, plus);
    std::vector<String> names;
    TSDBADOQuery::ConvertMarkers(out, names);
  } catch (const EMSSQLConcatException&) {
  }
  // The case pass only adds characters (N prefixes) and keeps every other one.
  const String cased = MSSQLCaseAndLiterals(sql);
  if (cased.size() < sql.size()) std::abort();
  return 0;
}
