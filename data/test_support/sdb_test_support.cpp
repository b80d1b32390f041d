/*
 * Implements the header's test support: a working folder for each process, removed at the end by a
 * gtest global environment or by an exit handler, and the fake "FACADETEST" driver. The fake
 * connection, query and parameter classes all read and update one process-wide TFakeDriverState.
 * Its counters make the next N opens, executions, commits, rollbacks or metadata calls raise, and
 * its Executed list records each statement with its parameter values. That state outlives every
 * fake object, so it carries over from test to test until Reset is called.
 */
#include "data/test_support/sdb_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/code_page.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/sdb_middleware.h"
#include "platform/paths.h"

namespace olvarn::testsupport {

OLVARN_IMPLEMENT_CLASS(TFakeConnection, TCustomSDBConnection)
OLVARN_IMPLEMENT_CLASS(TFakeParam, TSDBParam)
OLVARN_IMPLEMENT_CLASS(TFakeField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TFakeQuery, TCustomSDBQuery)

namespace {

// Guards gFolder; an empty gFolder means the folder has not been created yet.
std::mutex gFolderLock;
std::string gFolder;

// Removes the process's folder when its tests end.
class TProcessFolderEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> guard(gFolderLock);
    if (gFolder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
  }
};
// Registration runs during static initialisation, before the tests start; gtest owns the
// environment and calls its TearDown after the last test.
const auto* const kFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TProcessFolderEnvironment);

}  // namespace

// A process that ends without the tests' tear-down (the child of a death
// test) removes its folder too.
void RemoveFolderAtExit() {
  std::error_code ec;
  // remove_all with an error_code does not throw, so a failed removal at exit is ignored.
  if (!gFolder.empty()) std::filesystem::remove_all(gFolder, ec);
}

std::string ProcessFolder() {
  std::lock_guard<std::mutex> guard(gFolderLock);
  if (gFolder.empty()) {
    // The process id keeps parallel test processes apart: pid 4242 gives
    // "<temp>/olvarn-test-4242/".
    gFolder = platform::PrivateTempFolder() + "olvarn-test-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(gFolder);
    // Inside the empty check, so the exit handler is registered once per process.
    std::atexit(RemoveFolderAtExit);
  }
  return gFolder;
}

std::string ProcessSubFolder(const std::string& name) {
  std::string folder = ProcessFolder() + name + "/";
  std::filesystem::create_directories(folder);
  return folder;
}

// ---- fake driver -------------------------------------------------------------------------

void TFakeDriverState::Reset() {
  Opened = 0;
  Freed = 0;
  RolledBack = 0;
  Executed.clear();
  // Each counter counts down: a value of 2 makes the next two calls raise and later calls succeed.
  LoseLinkOnExec = FailExec = FailCommit = FailRollBack = LoseLinkOnCommit = LoseLinkOnMetadata = FailOpen = 0;
  Rows = 3;
  ConnectedAfterOpen = true;
}

TFakeDriverState& FakeDriver() {
  // A function-local static gives one state per process, built on first use.
  static TFakeDriverState state;
  return state;
}

std::mutex& FakeDriverLock() {
  static std::mutex lock;
  return lock;
}

void RegisterFakeDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMiddleware(u"FACADETEST", &TFakeConnection::StaticClass(), &TFakeQuery::StaticClass());
  });
}

// Freed counts destroyed connections, while Opened counts only successful opens.
TFakeConnection::~TFakeConnection() { ++FakeDriver().Freed; }

void TFakeConnection::DoOpen() {
  if (FakeDriver().FailOpen > 0) {
    --FakeDriver().FailOpen;
    // An engine message that repeats what it was given, password included.
    TXStringList items;
    // Params holds the comma text from SetParams; GetValue picks its PASSWORD item for the
    // message.
    items.SetCommaText(Params);
    throw ESDBException(u"login refused for PASSWORD=" + items.GetValue(u"PASSWORD"));
  }
  ++FakeDriver().Opened;
  // With ConnectedAfterOpen false, the open succeeds but Connected() stays false, so ExecSQL
  // raises "not connected".
  FConnected = FakeDriver().ConnectedAfterOpen;
}

void TFakeConnection::Commit() {
  TFakeDriverState& d = FakeDriver();
  // A lost link is checked first, so it wins when both commit counters are set, and it also ends
  // the transaction.
  if (d.LoseLinkOnCommit > 0) {
    --d.LoseLinkOnCommit;
    FInTx = false;
    throw stdsdb::ESDBLostConnexion(u"connection shutdown");
  }
  if (d.FailCommit > 0) {
    --d.FailCommit;
    throw Exception(u"commit refused");
  }
  FInTx = false;
}

void TFakeConnection::RollBack() {
  TFakeDriverState& d = FakeDriver();
  if (d.FailRollBack > 0) {
    --d.FailRollBack;
    throw Exception(u"rollback refused");
  }
  FInTx = false;
  // Counts only rollbacks that succeed.
  ++d.RolledBack;
}

String TFakeConnection::TableNames(bool) {
  if (FakeDriver().LoseLinkOnMetadata > 0) {
    --FakeDriver().LoseLinkOnMetadata;
    FInTx = false;
    throw stdsdb::ESDBLostConnexion(u"connection shutdown");
  }
  return u"T1";
}

std::unique_ptr<std::vector<int64_t>> TFakeConnection::SequenceGenerate(const String& name, int32_t) {
  // One counter per sequence name, shared by all connections: the first call for "S" yields {1},
  // the next {2}. The count argument is ignored, so exactly one value is returned.
  static std::map<String, int64_t> values;
  std::lock_guard<std::mutex> guard(FakeDriverLock());
  return std::make_unique<std::vector<int64_t>>(1, ++values[name]);
}

// Each setter stores its value as text, which GetStrDebugValue hands to ExecSQL's record.
void TFakeParam::SetAsInteger(int32_t v) { Value = IntToStr(v); }
void TFakeParam::SetAsInt64(int64_t v) { Value = IntToStr(v); }
void TFakeParam::SetAsFloat(double v) { Value = FloatToStr(v); }
void TFakeParam::SetAsDateTime(TDateTime v) { Value = FloatToStr(v); }
void TFakeParam::SetAsBlob(const RawByteString& v) { Value = U16(v); }
void TFakeParam::SetAsCurrency(Currency v) { Value = IntToStr(v.Value); }

RawByteString TFakeField::AsBlobData() { return U8(Value); }

// Open always restarts at row0 with a single new field; FField points into the field list that the
// query owns.
void TFakeQuery::Open(int32_t&) {
  FRow = 0;
  FActive = true;
  ClearFields();
  auto f = std::make_unique<TFakeField>();
  FField = f.get();
  AddField(std::move(f));
  FField->Value = u"row0";
}

void TFakeQuery::Next() { FField->Value = u"row" + IntToStr(++FRow); }
// With Rows = 3 a caller reads row0, row1 and row2; with Rows = 0 Eof is true right after Open.
bool TFakeQuery::Eof() { return FRow >= FakeDriver().Rows; }

void TFakeQuery::ExecSQL(int32_t&) {
  Check(FCx != nullptr, u"no connection");
  // Like a real driver, the statement goes through its connection.
  if (!FCx->Connected()) throw Exception(u"not connected");
  TFakeDriverState& d = FakeDriver();
  if (d.LoseLinkOnExec > 0) {
    --d.LoseLinkOnExec;
    throw stdsdb::ESDBLostConnexion(u"network error");
  }
  if (d.FailExec > 0) {
    --d.FailExec;
    throw Exception(u"statement refused");
  }
  String values;
  // Each value is followed by ';', so one parameter id = 5 records "sql|5;".
  for (int32_t i = 0; i < ParamCount(); ++i) values += ParamByIndex(i)->GetStrDebugValue() + u";";
  // The lock guards only the Executed list; the counters above are changed without it.
  std::lock_guard<std::mutex> guard(FakeDriverLock());
  d.Executed.push_back(FSQL + u"|" + values);
}

void TFakeQuery::DescribeParams() {
  // SetSQL clears the parameters first, so a statement containing ":id" ends up with exactly one
  // parameter.
  if (FSQL.find(u":id") != String::npos) AddParam(std::make_unique<TFakeParam>(u"id"));
}

std::unique_ptr<TSDBConnexion> TFakeEngine::NewConnexion(const String& params) {
  RegisterFakeDriver();
  auto c = std::make_unique<TSDBConnexion>();
  c->Name = u"cx";
  c->SetMiddleware(u"FACADETEST");
  // Empty params fall back to DATABASE=x.
  c->Params().SetCommaText(params.empty() ? String(u"DATABASE=x") : params);
  return c;
}

}  // namespace olvarn::testsupport
