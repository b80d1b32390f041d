#include "data/sqlite/sqlite_base.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "core/code_page.h"
#include "core/format.h"

namespace olvarn {

ESQLite ESQLite::Create(sqlite3* db) {
  if (!db) return ESQLite(u"Unknown SQLite Error");
  // sqlite3_errmsg16 answers in UTF-16, which matches String without conversion; the null check
  // keeps a message even when SQLite has none.
  const auto* text = static_cast<const char16_t*>(sqlite3_errmsg16(db));
  return ESQLite(text ? String(text) : String(u"Unknown SQLite Error"));
}

TSQLiteBase::~TSQLiteBase() {
  // Close never raises: it only finalises and closes.
  TSQLiteBase::Close();
}

void TSQLiteBase::Open(const RawByteString& fileName, TSQLiteOpenOptions options) {
  bool readOnly = (options & sooReadOnly) != 0;
  struct stat st {};
  // SQLITE_OPEN_READONLY cannot create a file, so a missing file falls back to a read-write open
  // that creates it.
  if (readOnly && ::stat(fileName.c_str(), &st) != 0) readOnly = false;
  // Reopening first finalises the cached statement and closes the previous connection, so no
  // handle leaks.
  if (FDB) Close();
  const int rc = sqlite3_open_v2(fileName.c_str(), &FDB,
                                 readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    ESQLite e = ESQLite::Create(FDB);
    Close();  // a failed open still hands out a handle to free
    throw e;
  }
  // Switching to WAL writes to the file, which a read-only connection cannot do.
  if (!readOnly) {
    Exec(u"PRAGMA journal_mode = WAL");
    Exec(u"PRAGMA synchronous = NORMAL");
  }
  Exec(u"PRAGMA temp_store = MEMORY");
}

void TSQLiteBase::Finalize(sqlite3_stmt*& statement) {
  if (statement) sqlite3_finalize(statement);
  statement = nullptr;
}

void TSQLiteBase::Close() {
  Finalize(FLastStatement);
  FLastSQL.clear();
  if (FDB) sqlite3_close(FDB);
  FDB = nullptr;
}

sqlite3_stmt* TSQLiteBase::Prepare(const String& sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is given in bytes, not characters: a 10-character text passes 20.
  Check(sqlite3_prepare16_v2(FDB, sql.data(), static_cast<int>(sql.size() * sizeof(char16_t)), &statement,
                             nullptr));
  return statement;
}

void TSQLiteBase::BindParams(sqlite3_stmt* statement, const Variant* values, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const Variant& v = values[i];
    // SQLite numbers its parameters from 1, so values[0] binds to "?1".
    const int index = i + 1;
    switch (v.VType()) {
      case varSmallint:
      case varInteger:
      case varShortInt:
      case varByte:
      case varWord:
        Check(sqlite3_bind_int(statement, index, v.AsInteger()));
        break;
      case varLongWord:
      case varInt64:
      case varUInt64:
        Check(sqlite3_bind_int64(statement, index, v.AsInt64()));
        break;
      case varSingle:
      case varDouble:
      case varDate:
      case varCurrency:
        Check(sqlite3_bind_double(statement, index, v.AsDouble()));
        break;
      case varUString:
      case varOleStr: {
        // Encoded once into bytes of this object that outlive the step (the
        // statement is reset before they change): SQLite copies nothing and,
        // the file being UTF-8, converts nothing.
        if (FBoundText.size() < static_cast<size_t>(count)) FBoundText.resize(static_cast<size_t>(count));
        RawByteString& text = FBoundText[static_cast<size_t>(i)];
        Utf16ToUtf8Into(v.RawText(), text);
        Check(sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
        break;
      }
      case varString: {
        // The value itself outlives the step: the caller's array holds it.
        const RawByteString& bytes = v.RawBytes();
        Check(sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC));
        break;
      }
      default:
        throw ESQLite(Format(u"BindParams unsupported VType (%d)", {static_cast<int32_t>(v.VType())}));
    }
  }
}

int64_t TSQLiteBase::StepStatement(sqlite3_stmt* statement, const Variant* values, int32_t count) {
  // The destructor runs both on return and when BindParams, the step or RaiseLastError throws, so
  // the cached statement is never left mid-run or holding stale values.
  struct TResetter {
    sqlite3_stmt* s;
    ~TResetter() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } resetter{statement};
  if (count != -1) BindParams(statement, values, count);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) RaiseLastError();
  if (rc == SQLITE_ROW && sqlite3_column_count(statement) > 0 && sqlite3_column_type(statement, 0) == SQLITE_INTEGER)
    return sqlite3_column_int64(statement, 0);
  return 0;
}

int64_t TSQLiteBase::ExecSQL(const String& sql, const Variant* values, int32_t count) {
  // Compared as bytes: the character-wise comparison of UTF-16 texts costs
  // more than the rest of a short insert.
  const bool same = FLastStatement && sql.size() == FLastSQL.size() &&
                    std::memcmp(sql.data(), FLastSQL.data(), sql.size() * sizeof(char16_t)) == 0;
  if (!same) {
    // If Prepare throws below, FLastStatement stays null and FLastSQL empty, so the next call
    // prepares again instead of matching a dead statement.
    Finalize(FLastStatement);
    FLastSQL.clear();
    FLastStatement = Prepare(sql);
    FLastSQL = sql;
  }
  return StepStatement(FLastStatement, values, count);
}

int32_t TSQLiteBase::Exec(const String& sql) { return static_cast<int32_t>(ExecSQL(sql)); }

void TSQLiteBase::BeginTransaction() { ExecSQL(u"BEGIN TRANSACTION"); }
void TSQLiteBase::Commit() { ExecSQL(u"COMMIT"); }

// Only for calls whose success is SQLITE_OK; sqlite3_step's ROW and DONE codes are handled in
// StepStatement.
void TSQLiteBase::Check(int resultCode) {
  if (resultCode != SQLITE_OK) RaiseLastError();
}

void TSQLiteBase::RaiseLastError() { throw ESQLite::Create(FDB); }

}  // namespace olvarn
