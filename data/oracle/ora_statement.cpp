/*
 * Runs one SQL statement on a TOraSession through the OCI client. The statement is prepared once,
 * its named binds are applied before each run, and then Execute runs it or Open starts a cursor.
 * Open describes the columns, sizes per-column arrays for a batch of rows, and fetches batches
 * that Next walks through, while the value getters read the current row. When Live() is false,
 * DropDeadHandles only forgets the handles and locators without any client call; otherwise they
 * are released through the session. Prepare records the session's Generation. Getters work only
 * while a cursor is active and not at its end, and Close frees every column locator.
 */
#include "data/oracle/ora_statement.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/date_time.h"
#include "core/format.h"
#include "core/scope_exit.h"

namespace olvarn {

using namespace oci;

namespace {

bool IsNameChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'$' || c == u'#';
}

// Text define buffers hold 64 to 32767 bytes, LONG and LONG RAW columns get 65535 bytes per row,
// and 1406 is the truncation return code that Fetch refuses.
constexpr uint32_t kTextWidthMin = 64;
constexpr uint32_t kTextWidthMax = 32767;
constexpr uint32_t kLongWidth = 65535;
constexpr ub2 kTruncated = 1406;

}  // namespace

std::vector<String> OraParamNames(StringView sql) {
  std::vector<String> names;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char16_t c = sql[i];
    if (c == u'\'' || c == u'"') {
      size_t end = sql.find(c, i + 1);
      i = end == StringView::npos ? n : end + 1;
    } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
      size_t end = sql.find(u'\n', i);
      i = end == StringView::npos ? n : end + 1;
    } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
      size_t end = sql.find(u"*/", i + 2);
      i = end == StringView::npos ? n : end + 2;
    } else if (c == u':' && i + 1 < n && IsNameChar(sql[i + 1])) {
      size_t start = ++i;
      while (i < n && IsNameChar(sql[i])) ++i;
      String name(sql.substr(start, i - start));
      String upper = UpperCase(name);
      bool seen = std::any_of(names.begin(), names.end(), [&](const String& s) { return UpperCase(s) == upper; });
      if (!seen) names.push_back(name);
    } else {
      ++i;
    }
  }
  return names;
}

// NUMBER with scale 0 maps to Integer for precision 1 to 9, and to Int64 for 10 to 19 or 38. Every
// other NUMBER or FLOAT is Float, for example precision 0 with scale -127.
TSDBFieldType OraColumnKind(ub2 type, int32_t precision, int32_t scale) {
  switch (type) {
    case kTypeChar:
    case kTypeFixedChar:
    case kTypeRowid:
    case kTypeRowidDescriptor:
    case kTypeRaw:
      return SDBftString;
    case kTypeNumber:
    case kTypeFloat:
      if (type == kTypeNumber && scale == 0 && precision >= 1 && precision <= 9) return SDBftInteger;
      if (type == kTypeNumber && scale == 0 && ((precision >= 10 && precision <= 19) || precision == 38))
        return SDBftInt64;
      return SDBftFloat;
    case kTypeDate:
      return SDBftDateTime;
    case kTypeLong:
    case kTypeLongRaw:
    case kTypeBlob:
    case kTypeClob:
      return SDBftBlob;
    default:
      return SDBftUnknown;
  }
}

// One row per 64 KiB of record size plus one, so the result is at least 1 unless maxRowCount is
// smaller. A record size below 1 counts as 1024. A non-zero maxRowCount caps the result, for
// example 100 bytes gives 656 rows, or 10 with a cap of 10.
uint32_t OraRowsPerFetch(int64_t recordSize, uint32_t maxRowCount) {
  if (recordSize < 1) recordSize = 1024;
  uint32_t rows = static_cast<uint32_t>(65536 / recordSize) + 1;
  if (maxRowCount != 0 && maxRowCount < rows) rows = maxRowCount;
  return rows;
}

void EncodeOraDate(TDateTime value, unsigned char bytes[7]) {
  int y, mo, d, h, mi, s, ms;
  // Whole seconds: the nearest one.
  DecodeDateTime(value + 0.5 / 86400.0 * (value >= 0 ? 1 : -1), y, mo, d, h, mi, s, ms);
  if (y < 1 || y > 9999) throw EConvertError(Format(u"Invalid date for Oracle: %g", {value}));
  // 2024 is stored as 120 and 124; hour, minute and second are each stored plus one.
  bytes[0] = static_cast<unsigned char>(y / 100 + 100);
  bytes[1] = static_cast<unsigned char>(y % 100 + 100);
  bytes[2] = static_cast<unsigned char>(mo);
  bytes[3] = static_cast<unsigned char>(d);
  bytes[4] = static_cast<unsigned char>(h + 1);
  bytes[5] = static_cast<unsigned char>(mi + 1);
  bytes[6] = static_cast<unsigned char>(s + 1);
}

TDateTime DecodeOraDate(const unsigned char bytes[7]) {
  int year = (bytes[0] - 100) * 100 + (bytes[1] - 100);
  TDateTime date, time;
  if (!TryEncodeDate(year, bytes[2], bytes[3], date) || !TryEncodeTime(bytes[4] - 1, bytes[5] - 1, bytes[6] - 1, 0, time))
    throw EConvertError(u"Invalid Oracle date value");
  // For dates before day 0 the time is subtracted, so the fraction counts away from zero, as in
  // EncodeOraDate.
  return date >= 0 ? date + time : date - time;
}

// ---- statement ----

TOraStatement::~TOraStatement() {
  // SetSession(nullptr) closes and releases the statement; any exception is swallowed so the
  // destructor does not throw.
  try {
    SetSession(nullptr);
  } catch (...) {
  }
}

// A live statement is closed and released through the old session before the switch; a dead one
// only has its handles forgotten.
void TOraStatement::SetSession(TOraSession* session) {
  if (Live()) {
    Close();
    UnPrepare();
  } else {
    DropDeadHandles();
  }
  FSession = session;
}

// When the statement is not live, FStatement stays set and the next Prepare drops it before
// preparing the new text.
void TOraStatement::SetSQL(RawByteString sessionText) {
  if (Live()) {
    Close();
    UnPrepare();
  }
  FSQL = std::move(sessionText);
}

// Binds keep their names and data but lose their locators, so BindAll allocates fresh ones on the
// new link.
void TOraStatement::DropDeadHandles() {
  FColumns.clear();
  FRecordSize = 0;
  FActive = false;
  FEof = true;
  FStatement = nullptr;
  for (TBind& b : FBinds) b.Lob = nullptr;
}

// Returns at once while a valid handle exists. The session must be connected, and FSQL is passed
// as session-encoded bytes.
void TOraStatement::Prepare() {
  if (FStatement && !Live()) DropDeadHandles();
  if (FStatement) return;
  if (!FSession) throw EOraError(0, u"Session is not connected");
  FSession->CheckConnected();
  handle stmt = nullptr;
  FSession->Check(C().StmtPrepare2(FSession->Service(), &stmt, FSession->Error(),
                                   reinterpret_cast<const text*>(FSQL.data()), static_cast<ub4>(FSQL.size()), nullptr,
                                   0, kNativeSyntax, kDefault));
  FStatement = stmt;
  FGeneration = FSession->Generation();
}

void TOraStatement::UnPrepare() {
  if (!FStatement) return;
  if (!Live()) {
    DropDeadHandles();
    return;
  }
  // Closing first frees column locators and cancels any cursor; the bind locators go before the
  // handle is released.
  Close();
  FreeBindLobs();
  handle stmt = FStatement;
  FStatement = nullptr;
  if (Live()) C().StmtRelease(stmt, FSession->Error(), nullptr, 0, kDefault);
}

// ---- binds ----

void TOraStatement::FreeBindLobs() {
  for (TBind& b : FBinds)
    if (b.Lob) {
      if (Live()) C().DescriptorFree(b.Lob, kDescriptorLob);
      b.Lob = nullptr;
    }
}

void TOraStatement::ClearBinds() {
  FreeBindLobs();
  FBinds.clear();
}

// Names match without case. Rebinding resets the slot and frees its locator, so an earlier type,
// indicator or locator flag does not carry over, and the slot keeps its place in the order. The
// returned reference points into FBinds and is used at once.
TOraStatement::TBind& TOraStatement::AddBind(const String& name) {
  for (TBind& b : FBinds)
    if (UpperCase(b.Name) == UpperCase(name)) {
      if (b.Lob && Live()) C().DescriptorFree(b.Lob, kDescriptorLob);
      b = TBind{};
      b.Name = name;
      return b;
    }
  FBinds.push_back(TBind{});
  FBinds.back().Name = name;
  return FBinds.back();
}

// Indicator -1 marks NULL. With no data, BindAll passes a null pointer of size 0. A BLOB null is
// bound as LONG RAW.
void TOraStatement::BindNull(const String& name, TSDBFieldType kind) {
  TBind& b = AddBind(name);
  switch (kind) {
    case SDBftInteger:
    case SDBftInt64:
      b.Type = kTypeInteger;
      break;
    case SDBftFloat:
    case SDBftCurrency:
      b.Type = kTypeFloat;
      break;
    case SDBftDateTime:
      b.Type = kTypeDate;
      break;
    case SDBftBlob:
      b.Type = kTypeLongRaw;
      break;
    default:
      b.Type = kTypeChar;
  }
  b.Indicator = -1;
}

// The bytes must already be in the session encoding.
void TOraStatement::BindText(const String& name, RawByteString sessionBytes) {
  TBind& b = AddBind(name);
  b.Type = kTypeChar;
  b.Data = std::move(sessionBytes);
}

void TOraStatement::BindInt64(const String& name, int64_t value) {
  TBind& b = AddBind(name);
  b.Type = kTypeInteger;
  // Eight bytes as an integer; BindInt32 binds four, and the size passed in BindAll tells the
  // client the width.
  b.Data.assign(reinterpret_cast<const char*>(&value), sizeof value);
}

void TOraStatement::BindInt32(const String& name, int32_t value) {
  TBind& b = AddBind(name);
  b.Type = kTypeInteger;
  b.Data.assign(reinterpret_cast<const char*>(&value), sizeof value);
}

void TOraStatement::BindFloat(const String& name, double value) {
  TBind& b = AddBind(name);
  b.Type = kTypeFloat;
  b.Data.assign(reinterpret_cast<const char*>(&value), sizeof value);
}

void TOraStatement::BindDate(const String& name, TDateTime value) {
  unsigned char bytes[7];
  // Encoding comes before AddBind, so an out-of-range date throws and leaves any earlier bind of
  // that name untouched.
  EncodeOraDate(value, bytes);
  TBind& b = AddBind(name);
  b.Type = kTypeDate;
  b.Data.assign(reinterpret_cast<const char*>(bytes), 7);
}

void TOraStatement::BindBlob(const String& name, RawByteString bytes, bool returnedLocator) {
  TBind& b = AddBind(name);
  // With returnedLocator, the parameter receives the LOB locator of RETURNING ... INTO and the
  // bytes are written through it after execution; without it, the bytes travel inline as LONG RAW.
  b.Type = returnedLocator ? kTypeBlob : kTypeLongRaw;
  b.Data = std::move(bytes);
  b.ReturnedLocator = returnedLocator;
}

// Every bind is re-applied before each execution. Data buffers, indicators and lengths are passed
// by address, so FBinds must not change between BindAll and the execute that follows.
void TOraStatement::BindAll() {
  const TClient& c = C();
  for (TBind& b : FBinds) {
    RawByteString placeholder = ":" + FSession->ToSessionText(b.Name);
    handle bind = nullptr;
    void* value;
    sb8 size;
    if (b.ReturnedLocator) {
      // A locator is allocated once per bind and reused on later runs until it is freed.
      if (!b.Lob) FSession->Check(c.DescriptorAlloc(FSession->Env(), &b.Lob, kDescriptorLob, 0, nullptr));
      value = &b.Lob;
      size = sizeof(handle);
      b.Length = sizeof(handle);
    } else {
      value = b.Data.empty() ? nullptr : b.Data.data();
      size = static_cast<sb8>(b.Data.size());
      b.Length = static_cast<ub4>(b.Data.size());
    }
    FSession->Check(c.BindByName2(FStatement, &bind, FSession->Error(), reinterpret_cast<const text*>(placeholder.data()),
                                  static_cast<sb4>(placeholder.size()), value, size, b.Type, &b.Indicator, &b.Length,
                                  nullptr, 0, nullptr, kDefault));
  }
}

// ---- execution ----

void TOraStatement::Execute() {
  Prepare();
  const TClient& c = C();
  ub2 type = 0;
  // The statement type decides the iteration count: a SELECT runs with 0 and fetches nothing,
  // anything else runs once.
  FSession->Check(c.AttrGet(FStatement, kHandleStatement, &type, nullptr, kAttrStatementType, FSession->Error()));
  BindAll();
  FSession->Check(c.StmtExecute(FSession->Service(), FStatement, FSession->Error(), type == kStatementSelect ? 0 : 1, 0,
                                nullptr, nullptr, kDefault));
  try {
    for (TBind& b : FBinds) {
      // NULL or empty data leaves the row with the EMPTY_BLOB() it received.
      if (!b.ReturnedLocator || b.Indicator == -1 || b.Data.empty()) continue;
      ub8 amount = b.Data.size();
      FSession->Check(c.LobWrite2(FSession->Service(), FSession->Error(), b.Lob, &amount, nullptr, 1, b.Data.data(),
                                  b.Data.size(), kOnePiece, nullptr, nullptr, 0, kCharsetFormImplicit));
    }
    // Outside a transaction, each Execute commits after the LOB writes.
    if (!FSession->InTransaction()) FSession->Check(c.TransCommit(FSession->Service(), FSession->Error(), kDefault));
  } catch (...) {
    // Outside a transaction the statement's own work goes: no row is left
    // without the value it was to receive.
    if (!FSession->InTransaction() && FSession->Connected())
      c.TransRollback(FSession->Service(), FSession->Error(), kDefault);
    // The original error is re-raised after the rollback.
    throw;
  }
}

void TOraStatement::Open(uint32_t maxRowCount) {
  Prepare();
  // Close drops any earlier cursor and columns, so Describe starts from an empty FColumns.
  Close();
  const TClient& c = C();
  BindAll();
  FSession->Check(
      c.StmtExecute(FSession->Service(), FStatement, FSession->Error(), 0, 0, nullptr, nullptr, kDefault));
  // FActive is set before the guard so that a failing Describe, Define or Fetch goes through
  // Close, which cancels the cursor and frees column locators.
  FActive = true;
  TScopeExit closeOnFailure([this] { Close(); });
  Describe();
  // Describe supplies FRecordSize, and Define needs the row count, so the order is Describe, rows
  // per fetch, then Define.
  FRowsPerFetch = OraRowsPerFetch(FRecordSize, maxRowCount);
  Define();
  FLastBatch = false;
  Fetch();
  closeOnFailure.Dismiss();
}

void TOraStatement::Describe() {
  const TClient& c = C();
  ub4 count = 0;
  FSession->Check(c.AttrGet(FStatement, kHandleStatement, &count, nullptr, kAttrParamCount, FSession->Error()));
  FRecordSize = 0;
  // Select-list positions are 1-based.
  for (ub4 i = 1; i <= count; ++i) {
    void* param = nullptr;
    FSession->Check(c.ParamGet(FStatement, kHandleStatement, FSession->Error(), &param, i));
    auto col = std::make_unique<TOraColumn>();
    text* name = nullptr;
    ub4 nameLength = 0;
    sb2 precision = 0;
    sb1 scale = 0;
    {
      // The name lives in the descriptor: it is read before the descriptor goes.
      TScopeExit freeParam([&] { c.DescriptorFree(param, kDescriptorParam); });
      FSession->Check(c.AttrGet(param, kDescriptorParam, &col->Type, nullptr, kAttrDataType, FSession->Error()));
      FSession->Check(c.AttrGet(param, kDescriptorParam, &col->DataSize, nullptr, kAttrDataSize, FSession->Error()));
      FSession->Check(c.AttrGet(param, kDescriptorParam, &precision, nullptr, kAttrPrecision, FSession->Error()));
      FSession->Check(c.AttrGet(param, kDescriptorParam, &scale, nullptr, kAttrScale, FSession->Error()));
      FSession->Check(c.AttrGet(param, kDescriptorParam, &name, &nameLength, kAttrName, FSession->Error()));
      // With no name returned, its length is ignored and the name is empty.
      col->Name =
          FSession->FromSessionText(std::string_view(reinterpret_cast<const char*>(name), name ? nameLength : 0));
    }
    col->Precision = precision;
    col->Scale = scale;
    col->Kind = OraColumnKind(col->Type, col->Precision, col->Scale);
    FRecordSize += col->DataSize;
    FColumns.push_back(std::move(col));
  }
}

// Widths per row are 8 bytes for both integer kinds and floats, 7 for dates, one handle for BLOB
// and CLOB locators, and 65535 for LONG. Text gets DataSize*4 clamped to 64..32767, so DataSize 10
// gives 64 and DataSize 100 gives 400.
void TOraStatement::Define() {
  const TClient& c = C();
  const uint32_t rows = FRowsPerFetch;
  for (size_t i = 0; i < FColumns.size(); ++i) {
    TOraColumn& col = *FColumns[i];
    switch (col.Kind) {
      case SDBftInteger:
      case SDBftInt64:
        col.DefineType = kTypeInteger;
        col.Width = 8;
        break;
      case SDBftFloat:
        col.DefineType = kTypeFloat;
        col.Width = 8;
        break;
      case SDBftDateTime:
        col.DefineType = kTypeDate;
        col.Width = 7;
        break;
      case SDBftBlob:
        if (col.Type == kTypeBlob || col.Type == kTypeClob) {
          col.DefineType = col.Type;
          col.Width = sizeof(handle);
        } else {
          col.DefineType = col.Type;  // long or long raw into a buffer
          col.Width = kLongWidth;
        }
        break;
      default:
        col.DefineType = kTypeChar;
        col.Width = std::clamp<uint32_t>(static_cast<uint32_t>(col.DataSize) * 4, kTextWidthMin, kTextWidthMax);
    }
    col.Indicators.assign(rows, 0);
    col.Lengths.assign(rows, 0);
    col.ReturnCodes.assign(rows, 0);
    void* value;
    // Each row slot gets its own locator, freed by FreeColumns.
    if (col.DefineType == kTypeBlob || col.DefineType == kTypeClob) {
      col.Lobs.assign(rows, nullptr);
      for (handle& lob : col.Lobs)
        FSession->Check(c.DescriptorAlloc(FSession->Env(), &lob, kDescriptorLob, 0, nullptr));
      value = col.Lobs.data();
    } else {
      // Row r of the column starts at offset r*Width, which is how the getters find it.
      col.Buffer.assign(static_cast<size_t>(rows) * col.Width, 0);
      value = col.Buffer.data();
    }
    handle define = nullptr;
    FSession->Check(c.DefineByPos(FStatement, &define, FSession->Error(), static_cast<ub4>(i + 1), value,
                                  static_cast<sb4>(col.Width), col.DefineType, col.Indicators.data(),
                                  col.Lengths.data(), col.ReturnCodes.data(), kDefault));
  }
}

void TOraStatement::Fetch() {
  const TClient& c = C();
  FRow = 0;
  FRowsInBatch = 0;
  // kNoData is not an error here; every other failing status is raised.
  sword status = c.StmtFetch2(FStatement, FSession->Error(), FRowsPerFetch, kFetchNext, 0, kDefault);
  if (status != kSuccess && status != kSuccessWithInfo && status != kNoData) FSession->RaiseError(status);
  ub4 fetched = 0;
  FSession->Check(c.AttrGet(FStatement, kHandleStatement, &fetched, nullptr, kAttrRowsFetched, FSession->Error()));
  FRowsInBatch = fetched;
  // A batch shorter than requested is the last, so Next reports the end without another round
  // trip.
  if (status == kNoData || fetched < FRowsPerFetch) FLastBatch = true;
  // A value cut to fit its buffer is refused rather than read short.
  for (const auto& col : FColumns)
    for (uint32_t r = 0; r < FRowsInBatch; ++r)
      if (col->ReturnCodes[r] == kTruncated)
        throw EOraError(kTruncated, u"ORA-01406: fetched column value was truncated (" + col->Name + u")");
  // An empty batch means the cursor is at its end.
  FEof = FRowsInBatch == 0;
}

void TOraStatement::Next() {
  if (!FActive || FEof) return;
  // Stays within the batch while rows remain; Fetch resets FRow to 0 for a new batch.
  if (++FRow < FRowsInBatch) return;
  if (FLastBatch) {
    FEof = true;
    return;
  }
  Fetch();
}

void TOraStatement::FreeColumns() {
  for (auto& col : FColumns)
    for (handle lob : col->Lobs)
      if (lob && Live()) C().DescriptorFree(lob, kDescriptorLob);
  FColumns.clear();
  FRecordSize = 0;
}

void TOraStatement::Close() {
  // Fetching zero rows ends the open cursor. Close also works with nothing open, then only
  // resetting state.
  if (FActive && FStatement && Live())
    C().StmtFetch2(FStatement, FSession->Error(), 0, kFetchNext, 0, kDefault);  // cancels the cursor
  FreeColumns();
  FActive = false;
  FEof = true;
  FRowsInBatch = FRow = 0;
}

// ---- values ----

const TOraColumn& TOraStatement::Col(int32_t column) const {
  // Columns are 0-based. Any read while inactive or at the end throws.
  if (!FActive || FEof || column < 0 || column >= ColumnCount()) throw EAssertionFailed(u"Assertion failure");
  return *FColumns[column];
}

bool TOraStatement::IsNull(int32_t column) const { return Col(column).Indicators[FRow] == -1; }

std::string_view TOraStatement::TextBytes(int32_t column) const {
  const TOraColumn& col = Col(column);
  // The view points into the column buffer and holds only until the next Fetch or Close.
  if (col.Indicators[FRow] == -1 || col.Buffer.empty()) return {};
  return std::string_view(col.Buffer.data() + static_cast<size_t>(FRow) * col.Width, col.Lengths[FRow]);
}

int64_t TOraStatement::Int64Value(int32_t column) const {
  const TOraColumn& col = Col(column);
  if (col.Indicators[FRow] == -1) return 0;
  int64_t v;
  // Reads eight bytes because Define gives both integer kinds width 8; memcpy avoids alignment
  // requirements on the buffer.
  std::memcpy(&v, col.Buffer.data() + static_cast<size_t>(FRow) * col.Width, sizeof v);
  return v;
}

double TOraStatement::FloatValue(int32_t column) const {
  const TOraColumn& col = Col(column);
  if (col.Indicators[FRow] == -1) return 0;
  double v;
  std::memcpy(&v, col.Buffer.data() + static_cast<size_t>(FRow) * col.Width, sizeof v);
  return v;
}

TDateTime TOraStatement::DateValue(int32_t column) const {
  const TOraColumn& col = Col(column);
  if (col.Indicators[FRow] == -1) return 0;
  return DecodeOraDate(reinterpret_cast<const unsigned char*>(col.Buffer.data()) + static_cast<size_t>(FRow) * col.Width);
}

uint64_t TOraStatement::LobLength(int32_t column) const {
  const TOraColumn& col = Col(column);
  if (col.Indicators[FRow] == -1) return 0;
  // LONG columns have no locators, so their length is the fetched byte count; locator columns ask
  // the server.
  if (col.Lobs.empty()) return col.Lengths[FRow];
  ub8 length = 0;
  FSession->Check(C().LobGetLength2(FSession->Service(), FSession->Error(), col.Lobs[FRow], &length));
  return length;
}

RawByteString TOraStatement::LobRead(int32_t column, uint64_t offset, uint64_t count) const {
  const TOraColumn& col = Col(column);
  // Offset is 0-based here; the client's is 1-based, hence offset + 1 below.
  if (col.Indicators[FRow] == -1 || count == 0) return {};
  if (col.Lobs.empty()) {
    std::string_view all(col.Buffer.data() + static_cast<size_t>(FRow) * col.Width, col.Lengths[FRow]);
    // For buffered LONG data, an offset at or past the end gives empty bytes.
    return offset >= all.size() ? RawByteString() : RawByteString(all.substr(offset, count));
  }
  RawByteString buffer(count, '\0');
  ub8 amount = count;
  sword status = C().LobRead2(FSession->Service(), FSession->Error(), col.Lobs[FRow], &amount, nullptr, offset + 1,
                              buffer.data(), count, kOnePiece, nullptr, nullptr, 0, kCharsetFormImplicit);
  if (status != kNoData) FSession->Check(status);
  // kNoData gives empty bytes; otherwise the buffer is cut to the amount actually read.
  buffer.resize(status == kNoData ? 0 : std::min<uint64_t>(amount, count));
  return buffer;
}

}  // namespace olvarn
