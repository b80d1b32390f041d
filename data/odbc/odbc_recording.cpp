#include "data/odbc/odbc_recording.h"

namespace olvarn::odbc {

// Only Exec records are kept, so a sequence Open, Exec "A", CommitTrans, Exec "B" gives {"A",
// "B"}.
std::vector<String> TAdoRecording::Statements() {
  std::lock_guard lock(Lock);
  std::vector<String> r;
  for (const auto& rec : Records)
    if (rec.What == u"Exec") r.push_back(rec.Sql);
  return r;
}

void TAdoRecording::Clear() {
  std::lock_guard lock(Lock);
  Records.clear();
  ConnectionStrings.clear();
}

namespace {

class TRecordingLink : public IAdoLink {
 public:
  explicit TRecordingLink(std::shared_ptr<TAdoRecording> r) : FRec(std::move(r)) {}
  void SetConnectionTimeout(int32_t s) override { Locked([&] { FRec->LastConnectionTimeout = s; }); }
  void SetCommandTimeout(int32_t s) override {
    FTimeout = s;
    Locked([&] { FRec->LastCommandTimeout = s; });
  }
  int32_t CommandTimeout() const override { return FTimeout; }
  void SetIsolationLevel(int32_t level) override { Locked([&] { FRec->LastIsolation = level; }); }
  void SetConnectionString(const String& text) override { FConnectionString = text; }
  const String& ConnectionString() const override { return FConnectionString; }
  void Open() override {
    // The Open record is written before OnOpen runs, so an open refused by that handler is still
    // recorded; the connection string and the open flag are only kept when it does not raise.
    Record(u"Open", {});
    if (FRec->OnOpen) FRec->OnOpen();
    Locked([&] { FRec->ConnectionStrings.push_back(FConnectionString); });
    FOpen = true;
  }
  void Close() override {
    // Only an open link records Close, so closing twice leaves a single Close entry.
    if (FOpen) Record(u"Close", {});
    FOpen = false;
  }
  bool IsOpen() const override { return FOpen; }
  int32_t BeginTrans() override {
    Record(u"BeginTrans", {});
    return 1;
  }
  void CommitTrans() override {
    Record(u"CommitTrans", {});
    if (FRec->OnCommit) FRec->OnCommit();
  }
  void RollbackTrans() override {
    Record(u"RollbackTrans", {});
    if (FRec->OnRollback) FRec->OnRollback();
  }
  std::unique_ptr<IAdoRowset> Execute(const String& sql, const std::vector<TAdoParameter>& params, bool wantRows,
                                      bool) override {
    // Statements on a link that was never opened (or was closed) fail before anything is recorded.
    if (!FOpen) throw EOdbcError(u"[08003] The ODBC connection is not open", "08003", 0);
    {
      std::lock_guard lock(FRec->Lock);
      FRec->Records.push_back({u"Exec", sql, params});
    }
    // The handler runs even when no rows are wanted, so its errors still reach the caller; its
    // rowset is then dropped.
    std::unique_ptr<IAdoRowset> rs = FRec->Answer ? FRec->Answer(sql, params) : nullptr;
    if (!wantRows) return nullptr;
    return rs;
  }
  std::unique_ptr<IAdoRowset> OpenSchema(TAdoSchema, const String& table) override {
    Record(u"Schema", table);
    if (FRec->OnSchema) FRec->OnSchema();
    // Whatever the schema or table, the answer is a TABLE_NAME column with no rows.
    return RowsOf(u"TABLE_NAME", {});
  }

 private:
  template <class F>
  void Locked(F&& f) {
    std::lock_guard lock(FRec->Lock);
    f();
  }
  void Record(const char16_t* what, const String& sql) {
    std::lock_guard lock(FRec->Lock);
    FRec->Records.push_back({what, sql, {}});
  }
  std::shared_ptr<TAdoRecording> FRec;
  String FConnectionString;
  // The value CommandTimeout() returns until SetCommandTimeout is called.
  int32_t FTimeout = 30;
  bool FOpen = false;
};

}  // namespace

std::unique_ptr<IAdoLink> NewRecordingLink(std::shared_ptr<TAdoRecording> recording) {
  return std::make_unique<TRecordingLink>(std::move(recording));
}

// The column reads as adBigInt as soon as any value is an integer, otherwise as adVarWChar; for
// example {Text("a"), Int(5)} gives one adBigInt column with two rows. An empty list gives a
// rowset that is at Eof from the start.
std::unique_ptr<IAdoRowset> RowsOf(const String& column, std::vector<TAdoValue> values) {
  std::vector<std::vector<TAdoValue>> rows;
  uint16_t type = adVarWChar;
  for (auto& v : values) {
    if (v.kind == TAdoValue::vkInt) type = adBigInt;
    rows.push_back({std::move(v)});
  }
  return std::make_unique<TAdoMemoryRowset>(std::vector<TAdoMemoryRowset::Column>{{column, type}}, std::move(rows));
}

}  // namespace olvarn::odbc
