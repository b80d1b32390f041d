// The script and the record of the fake Oracle client library
// (fake_oci.cpp): the tests load the library through the driver's own
// binding, then reach this state through the library's FakeOCIState().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::fakeoci {

struct TColumn {
  std::string Name;
  uint16_t Type = 1;  // as the library describes it (1 VARCHAR2, 2 NUMBER, 12 DATE, 113 BLOB, ...)
  uint16_t Size = 0;
  int16_t Precision = 0;
  int8_t Scale = 0;
};
using TRow = std::vector<std::optional<std::string>>;

// What a statement whose upper-cased text holds Match gets: rows, or an error.
struct TAnswer {
  std::string Match;
  std::vector<TColumn> Columns;
  std::vector<TRow> Rows;
  int32_t ErrorCode = 0;  // raised at execution as "ORA-<5 digits>: <ErrorText>"
  std::string ErrorText;
  int Times = -1;  // answers left; -1: every time
};

struct TBindRecord {
  std::string Name;
  uint16_t Type = 0;
  bool Null = false;
  std::string Value;  // text, decimal numbers, "YYYY-MM-DD HH:MM:SS", raw bytes, "<locator>"
};

struct TExecution {
  std::string Sql;
  std::vector<TBindRecord> Binds;
};

struct TState {
  std::mutex Lock;
  std::vector<TAnswer> Answers;
  // "LOGON <user>", "LOGOFF", "EXEC <sql>", "COMMIT", "ROLLBACK", "LOBWRITE <bind>=<bytes>"
  std::vector<std::string> Log;
  std::vector<TExecution> Executions;
  int32_t LogonErrorCode = 0;
  std::string LogonErrorText;
  std::string Link;
  std::string User;
  std::string Password;
  uint32_t Credentials = 0;
  uint16_t Charset = 0;
  uint32_t LastFetchRows = 0;
  int32_t LobWriteErrorCode = 0;  // LOB writes fail with it
  int32_t RollbackErrorCode = 0;  // rollbacks fail with it
  int LiveHandles = 0;
  std::map<std::string, uint16_t> Charsets{{"AL32UTF8", 873}, {"WE8MSWIN1252", 178}};

  void Reset() {
    Answers.clear();
    Log.clear();
    Executions.clear();
    LogonErrorCode = 0;
    LogonErrorText.clear();
    Link.clear();
    User.clear();
    Password.clear();
    Credentials = 0;
    Charset = 0;
    LastFetchRows = 0;
    LobWriteErrorCode = 0;
    RollbackErrorCode = 0;
  }
};

}  // namespace olvarn::fakeoci

extern "C" olvarn::fakeoci::TState* FakeOCIState();
