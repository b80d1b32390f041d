// Helpers of the SQLite tests: a file in a folder of the test's own and a
// second, plain connection to look at what the code under test wrote.
#pragma once

#include <sqlite3.h>

#include <string>

#include "core/test_support/temp_folder.h"

namespace olvarn::sqlitetest {

inline std::string NewDatabaseFile(const std::string& name = "log.db") {
  return testing_support::MakeTestFolder("sqlite") + "/" + name;
}

// A plain sqlite3 connection.
class TPlainDB {
 public:
  explicit TPlainDB(const std::string& file) { sqlite3_open(file.c_str(), &FDB); }
  ~TPlainDB() { sqlite3_close(FDB); }
  TPlainDB(const TPlainDB&) = delete;
  TPlainDB& operator=(const TPlainDB&) = delete;
  int Exec(const std::string& sql) { return sqlite3_exec(FDB, sql.c_str(), nullptr, nullptr, nullptr); }
  // The first column of the first row as text ("" without a row, "NULL" for NULL).
  std::string Value(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(FDB, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return "ERROR: " + std::string(sqlite3_errmsg(FDB));
    std::string r;
    if (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      r = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(s);
    return r;
  }
  long long Int(const std::string& sql) { return std::stoll("0" + Value(sql)); }
  sqlite3* DB() const { return FDB; }

 private:
  sqlite3* FDB = nullptr;
};

}  // namespace olvarn::sqlitetest
