// A thin base over the SQLite library for local files that one owner uses from
// one thread: write-ahead journal, normal synchronisation, temporary data in
// memory, one cached prepared statement, and every failure code raised as
// ESQLite with SQLite's own message.
#pragma once

#include <cstdint>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "core/variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace olvarn {

class ESQLite : public Exception {
  OLVARN_EXCEPTION_BODY(ESQLite, Exception)
 public:
  // SQLite's last error message of the connection, or "Unknown SQLite Error"
  // without a connection.
  static ESQLite Create(sqlite3* db);
};

// Options of TSQLiteBase::Open (a set of flags).
using TSQLiteOpenOptions = uint8_t;
constexpr TSQLiteOpenOptions sooReadOnly = 1;

class TSQLiteBase {
 public:
  TSQLiteBase() = default;
  // Closes the database when it is open.
  virtual ~TSQLiteBase();
  TSQLiteBase(const TSQLiteBase&) = delete;
  TSQLiteBase& operator=(const TSQLiteBase&) = delete;

  // Opens the file (UTF-8 name). Read-only is asked for an existing file only:
  // a missing file is created read-write. Unless read-only, the journal is
  // WAL with synchronous NORMAL; temporary data always stays in memory.
  virtual void Open(const RawByteString& fileName, TSQLiteOpenOptions options = 0);
  // Finalises the cached statement and closes the connection.
  virtual void Close();

  sqlite3_stmt* Prepare(const String& sql);
  // Runs sql (prepared once while the same text is repeated) with the values
  // bound in order (count -1: no parameters), steps once, and returns the
  // first column of the first row when it is an integer, else 0. The
  // statement is reset and its bindings cleared afterwards, also on failure.
  int64_t ExecSQL(const String& sql, const Variant* values = nullptr, int32_t count = -1);
  // ExecSQL without parameters, the low 32 bits of its result.
  int32_t Exec(const String& sql);
  void BeginTransaction();
  void Commit();

  // A non-zero code raises ESQLite with the connection's message.
  void Check(int resultCode);
  [[noreturn]] void RaiseLastError();

  sqlite3* DB() const { return FDB; }
  bool Active() const { return FDB != nullptr; }

 protected:
  // Binds the values in order, steps once and answers as ExecSQL does; the
  // statement is reset and its bindings cleared on every road out.
  int64_t StepStatement(sqlite3_stmt* statement, const Variant* values, int32_t count);
  // Raises "BindParams unsupported VType (%d)" for a value it cannot bind.
  void BindParams(sqlite3_stmt* statement, const Variant* values, int32_t count);
  static void Finalize(sqlite3_stmt*& statement);

  sqlite3* FDB = nullptr;
  sqlite3_stmt* FLastStatement = nullptr;
  String FLastSQL;

 private:
  // The UTF-8 form of the text values bound for the current step, by position.
  std::vector<RawByteString> FBoundText;
};

}  // namespace olvarn
