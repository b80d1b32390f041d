// Shared support of the data layer's tests: a folder of the test process's
// own, the fake driver registered as "FACADETEST", and the engine interface
// through which a facade test gets its connexions.
//
// Every test process (CTest runs each case in a process of its own, many at
// once) works in its own folder, so no two processes share files, databases
// or folders.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/types.h"
#include "data/sdb_connexion.h"
#include "data/std_sdb.h"

namespace olvarn::testsupport {

// "<private temporary folder>/olvarn-test-<pid>/", created on first use and
// removed when the process's tests end.
std::string ProcessFolder();
// A folder inside it (created), with a trailing '/'.
std::string ProcessSubFolder(const std::string& name);

// ---- engines ----------------------------------------------------------------------------

// What a facade test needs from a database engine. A test suite that runs on
// several engines is parameterised by one of these.
class ISDBTestEngine {
 public:
  virtual ~ISDBTestEngine() = default;
  // For test names and messages ("FACADETEST", "FDB", ...).
  virtual String Name() const = 0;
  // A connexion to a database of this process, not opened yet. `params`
  // (comma text) adds to or replaces the engine's own parameters.
  virtual std::unique_ptr<TSDBConnexion> NewConnexion(const String& params = {}) = 0;
};

// What the facade suite of every engine (facade_suite.h) needs beyond connexions.
class ISDBSuiteEngine : public ISDBTestEngine {
 public:
  // Why the engine cannot be used in this process (no test server), or empty.
  virtual std::string Unavailable() { return {}; }
  // Parameters that give a second connexion a family (and a session) of its own.
  virtual String SecondSessionParams() const = 0;
  // Ends every other session on this process's database from `admin`, and
  // returns once the server has ended them.
  virtual void KillOtherSessions(TSDBConnexion& admin) = 0;
  // Whether the engine checks passwords (an embedded engine does not).
  virtual bool ChecksPasswords() const = 0;
};

// ---- the fake driver "FACADETEST" --------------------------------------------------------

// What the fake driver does and saw, shared by all its objects.
struct TFakeDriverState {
  std::atomic<int> Opened{0};
  std::atomic<int> Freed{0};
  std::atomic<int> RolledBack{0};
  std::vector<String> Executed;  // "sql|param values"
  int LoseLinkOnExec = 0;        // next ExecSQL calls that raise a lost link
  int FailExec = 0;              // next ExecSQL calls that raise "statement refused"
  int FailCommit = 0;            // next Commit calls that raise (the transaction stays open)
  int FailRollBack = 0;          // next RollBack calls that raise (the transaction stays open)
  int LoseLinkOnCommit = 0;      // next Commit calls that raise a lost link (the transaction is gone)
  int LoseLinkOnMetadata = 0;    // next TableNames calls that raise a lost link
  int FailOpen = 0;              // next DoOpen calls that raise "login refused for PASSWORD=<value>"
  int Rows = 3;
  bool ConnectedAfterOpen = true;
  void Reset();
};
TFakeDriverState& FakeDriver();
std::mutex& FakeDriverLock();

// Registers "FACADETEST" (once per process).
void RegisterFakeDriver();

class TFakeConnection : public TCustomSDBConnection {
  OLVARN_CLASS(TFakeConnection)
 public:
  ~TFakeConnection() override;
  void DoOpen() override;
  // A closed link ends its transaction, as a server does.
  void DoClose() override {
    FConnected = false;
    FInTx = false;
  }
  bool Connected() override { return FConnected; }
  void StartTransaction(TSDBTransactionMode) override { FInTx = true; }
  void Commit() override;
  void RollBack() override;
  bool InTransaction() override { return FInTx; }
  void SetParams(const String& commaText) override { Params = commaText; }
  TDBEngine DBEngine() override { return dbFireBird; }
  String TableNames(bool) override;
  String IndexDefs(const String&) override { return {}; }
  String FieldDefs(const String&) override { return {}; }
  String SavePoint() override { return NewSavePointName(); }
  String DBLocationString() override { return u"test:db"; }
  std::unique_ptr<std::vector<int64_t>> SequenceGenerate(const String& name, int32_t) override;
  bool FConnected = false;
  bool FInTx = false;
  String Params;
};

class TFakeParam : public TSDBParam {
  OLVARN_CLASS(TFakeParam)
 public:
  explicit TFakeParam(String name = {}) : FName(std::move(name)) {}
  void SetAsString(const String& v) override { Value = v; }
  void SetAsInteger(int32_t v) override;
  void SetAsInt64(int64_t v) override;
  void SetAsFloat(double v) override;
  void SetAsDateTime(TDateTime v) override;
  void SetAsBlob(const RawByteString& v) override;
  void SetAsCurrency(Currency v) override;
  String ParamName() override { return FName; }
  void SetNull() override { Value = u"<NULL>"; }
  void SetType(TSDBFieldType t) override { Type = t; }
  String GetStrDebugValue() override { return Value; }
  String FName, Value;
  TSDBFieldType Type = SDBftUnknown;
};

class TFakeField : public TSDBField {
  OLVARN_CLASS(TFakeField)
 public:
  TSDBFieldType DataType() override { return SDBftString; }
  String FieldName() override { return u"V"; }
  bool IsNull() override { return false; }
  String AsString() override { return Value; }
  RawByteString AsBlobData() override;
  String Value;
};

// Rows "row0", "row1"... in one column V; ExecSQL records the statement with
// its parameter values. A statement naming ":id" has one parameter id.
class TFakeQuery : public TCustomSDBQuery {
  OLVARN_CLASS(TFakeQuery)
 public:
  void SetConnexion(TCustomSDBConnection* c) override { FCx = c; }
  TCustomSDBConnection* GetConnexion() override { return FCx; }
  void Open(int32_t&) override;
  void Close() override { FActive = false; }
  void Next() override;
  bool Eof() override;
  void ExecSQL(int32_t&) override;
  bool Active() override { return FActive; }
  void Prepare() override {}
  void UnPrepare() override {}
  bool Prepared() override { return false; }
  void SetSQL(const String& commaText) override {
    FSQL = commaText;
    ClearParams();
  }
  void DescribeParams() override;
  TCustomSDBConnection* FCx = nullptr;
  TFakeField* FField = nullptr;
  String FSQL;
  int FRow = 0;
  bool FActive = false;
};

// The fake driver as an engine: connexions named "cx" with DATABASE=x.
class TFakeEngine : public ISDBTestEngine {
 public:
  String Name() const override { return u"FACADETEST"; }
  std::unique_ptr<TSDBConnexion> NewConnexion(const String& params = {}) override;
};

}  // namespace olvarn::testsupport
