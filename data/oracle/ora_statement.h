// One SQL statement on a session: its text and parameter names, binds,
// execution (with the LOB values written after it and the commit outside a
// transaction), and a cursor read in batches of rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/exceptions.h"
#include "core/types.h"
#include "data/oracle/ora_session.h"
#include "data/std_sdb.h"

namespace olvarn {

// The placeholder names of a statement (":NAME" outside literals and
// comments; ":=" is not one), each once, in the order of first appearance,
// compared without regard to case.
std::vector<String> OraParamNames(StringView sql);

// The column kind of the data-access layer for a described column.
TSDBFieldType OraColumnKind(oci::ub2 type, int32_t precision, int32_t scale);

// Rows asked per round trip: 65536 divided by the record size (1024 when below
// 1), plus one; MaxRowCount when it is not 0 and smaller.
uint32_t OraRowsPerFetch(int64_t recordSize, uint32_t maxRowCount);

// The 7 bytes of an Oracle DATE and back (whole seconds). A value that is no
// date raises EConvertError.
void EncodeOraDate(TDateTime value, unsigned char bytes[7]);
TDateTime DecodeOraDate(const unsigned char bytes[7]);

struct TOraColumn {
  String Name;
  oci::ub2 Type = 0;  // as described
  oci::ub2 DataSize = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
  TSDBFieldType Kind = SDBftUnknown;
  // The define of the batch.
  oci::ub2 DefineType = 0;
  uint32_t Width = 0;
  std::vector<char> Buffer;
  std::vector<oci::sb2> Indicators;
  std::vector<oci::ub2> Lengths;
  std::vector<oci::ub2> ReturnCodes;
  std::vector<oci::handle> Lobs;
};

class TOraStatement {
 public:
  TOraStatement() = default;
  ~TOraStatement();
  TOraStatement(const TOraStatement&) = delete;
  TOraStatement& operator=(const TOraStatement&) = delete;

  // Binding to another session (or none) closes and unprepares first.
  void SetSession(TOraSession* session);
  TOraSession* Session() const { return FSession; }

  // The statement in session bytes; a new text closes and unprepares.
  void SetSQL(RawByteString sessionText);
  const RawByteString& SQL() const { return FSQL; }

  void Prepare();
  void UnPrepare();
  // False once the logon the statement was prepared on is gone.
  bool Prepared() const { return FStatement != nullptr && Live(); }

  // -- binds for the next Execute or Open, by placeholder name (without ':')
  void ClearBinds();
  void BindNull(const String& name, TSDBFieldType kind);
  void BindText(const String& name, RawByteString sessionBytes);
  void BindInt64(const String& name, int64_t value);
  void BindInt32(const String& name, int32_t value);
  void BindFloat(const String& name, double value);
  void BindDate(const String& name, TDateTime value);
  // Bytes for a BLOB: sent as long raw data, or, for a placeholder of a
  // RETURNING ... INTO clause, written into the returned locator after the
  // statement ran.
  void BindBlob(const String& name, RawByteString bytes, bool returnedLocator);

  // Runs a statement; outside a transaction the work is committed after the
  // LOB values were written, and rolled back when writing them fails.
  void Execute();

  // Runs a query and reads the first batch; the rows per batch come from
  // the record size of the columns (OraRowsPerFetch).
  void Open(uint32_t maxRowCount);
  void Close();
  bool Active() const { return FActive; }
  bool Eof() const { return FEof; }
  void Next();

  int32_t ColumnCount() const { return static_cast<int32_t>(FColumns.size()); }
  const TOraColumn& Column(int32_t index) const {
    if (index < 0 || index >= ColumnCount()) throw EAssertionFailed(u"Assertion failure");
    return *FColumns[index];
  }
  // The sum of the described sizes of the columns.
  int64_t RecordSize() const { return FRecordSize; }
  uint32_t RowsPerFetch() const { return FRowsPerFetch; }
  // The size limit handed to the LOB values read (0: none).
  intptr_t MaxLobSize = 0;

  // -- values of the current row
  bool IsNull(int32_t column) const;
  // The bytes of a text column (session text).
  std::string_view TextBytes(int32_t column) const;
  int64_t Int64Value(int32_t column) const;
  double FloatValue(int32_t column) const;
  TDateTime DateValue(int32_t column) const;
  // Size of a LOB, long or long raw value, and a range of its bytes.
  uint64_t LobLength(int32_t column) const;
  RawByteString LobRead(int32_t column, uint64_t offset, uint64_t count) const;

 private:
  struct TBind {
    String Name;
    oci::ub2 Type = 0;
    RawByteString Data;
    oci::sb2 Indicator = 0;
    oci::ub4 Length = 0;
    bool ReturnedLocator = false;
    oci::handle Lob = nullptr;
  };
  TBind& AddBind(const String& name);
  void BindAll();
  void FreeBindLobs();
  void Describe();
  void Define();
  void Fetch();
  void FreeColumns();
  // Forgets the handles of a logon that is gone (they died with it).
  void DropDeadHandles();
  const TOraColumn& Col(int32_t column) const;
  const oci::TClient& C() const { return FSession->Client(); }
  // The session is logged on with the logon the handles were made on.
  bool Live() const { return FSession && FSession->Connected() && FSession->Generation() == FGeneration; }

  TOraSession* FSession = nullptr;
  RawByteString FSQL;
  oci::handle FStatement = nullptr;
  uint32_t FGeneration = 0;
  std::vector<TBind> FBinds;
  std::vector<std::unique_ptr<TOraColumn>> FColumns;
  int64_t FRecordSize = 0;
  uint32_t FRowsPerFetch = 0;
  uint32_t FRowsInBatch = 0;
  uint32_t FRow = 0;
  bool FLastBatch = false;
  bool FActive = false;
  bool FEof = true;
};

}  // namespace olvarn
