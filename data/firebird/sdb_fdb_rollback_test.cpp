// A transaction whose rollback fails (a full disk, a client that cannot reach
// the engine) is neither forgotten nor left with its locks: the driver keeps it,
// tries again when the connection is released or freed, and ends the
// attachment by the client library's abort; a later use of the same alias in
// the same process works, or fails at once naming the transaction.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "core/code_page.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/fdb_database.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "data/test_support/fdb_sandbox.h"

namespace olvarn {
namespace {

// The client's rollback as it fails when the engine cannot write: the engine
// keeps the transaction (the real entry point is not called).
ISC_STATUS RollbackOnFullDisk(ISC_STATUS* status, isc_tr_handle*) {
  static const char* const operation = "write";
  static const char* const file = "rollback.fdb";
  const ISC_STATUS vector[] = {isc_arg_gds,    isc_io_error, isc_arg_string, reinterpret_cast<ISC_STATUS>(operation),
                               isc_arg_string, reinterpret_cast<ISC_STATUS>(file), isc_arg_gds, isc_io_write_err,
                               isc_arg_unix,   ENOSPC,       isc_arg_end};
  std::copy(std::begin(vector), std::end(vector), status);
  return status[1];
}

// A detach the engine keeps refusing (the embedded engine refuses only the
// first one while a transaction is open).
ISC_STATUS DetachRefused(ISC_STATUS* status, isc_db_handle*) {
  const ISC_STATUS vector[] = {isc_arg_gds, isc_open_trans, isc_arg_number, 1, isc_arg_end};
  std::copy(std::begin(vector), std::end(vector), status);
  return status[1];
}

// An abort the client cannot carry out.
ISC_STATUS AbortRefused(ISC_STATUS* status, isc_db_handle*, ISC_USHORT) {
  const ISC_STATUS vector[] = {isc_arg_gds, isc_wish_list, isc_arg_end};
  std::copy(std::begin(vector), std::end(vector), status);
  return status[1];
}

// Puts one entry point of the bound client in place of another for a scope.
template <class T>
class TEntrySwap {
 public:
  TEntrySwap(T& entry, T replacement) : FEntry(entry), FSaved(entry) { FEntry = replacement; }
  ~TEntrySwap() { Restore(); }
  void Restore() { FEntry = FSaved; }

 private:
  T& FEntry;
  T FSaved;
};

void ExecOn(TSDBConnexion& cx, const String& sql) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  q.SetSQLText(sql);
  q.ExecSQL();
  q.UnLock();
}

const char16_t* const kUpdate = u"update CONTAINER set TIME_STAMP = current_timestamp where ID = 1";
// The same alias each time; a lock wait ends after 10 s, so a transaction
// left behind shows as an error, not as a hang.
const char16_t* const kParams = u"LOCK_TIMEOUT=10";

testsupport::TFirebirdEngine& Engine() {
  static testsupport::TFirebirdEngine engine("rollback.fdb");
  static bool created = [] {
    auto cx = engine.NewConnexion(kParams);
    cx->Open();
    ExecOn(*cx, u"create table CONTAINER (ID integer, TIME_STAMP timestamp)");
    ExecOn(*cx, u"insert into CONTAINER (ID, TIME_STAMP) values (1, current_timestamp)");
    cx->Close();
    return true;
  }();
  (void)created;
  return engine;
}

// Opens the alias, updates the row the failed transaction had locked and
// commits, on a thread of its own: a wait on that lock fails the test instead
// of blocking it. Returns the error text, empty on success.
String LaterUse() {
  auto later = std::async(std::launch::async, [] {
    try {
      auto cx = Engine().NewConnexion(kParams);
      cx->Open();
      cx->StartTransaction();
      ExecOn(*cx, kUpdate);
      cx->Commit();
      cx->Close();
      return String();
    } catch (const Exception& e) {
      return e.Message().empty() ? String(u"?") : e.Message();
    }
  });
  if (later.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the later use of the alias did not end within 60 s";
    return u"timeout";
  }
  return later.get();
}

// The transaction holds the row's lock when its rollback fails, at the
// caller's Rollback and again at the release.
void FailRollbackWithTheRowLocked() {
  auto cx = Engine().NewConnexion(kParams);
  cx->Open();
  cx->StartTransaction();
  ExecOn(*cx, kUpdate);
  TEntrySwap rollback(FDBEntryPointsForTests().isc_rollback_transaction, &RollbackOnFullDisk);
  try {
    cx->Rollback();
    ADD_FAILURE() << "the rollback did not fail";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"No space left on device"), String::npos) << e.what();
  }
  // The driver keeps what the engine still holds.
  EXPECT_TRUE(cx->InTransaction());
  cx->Close();
}

TEST(FDBRollbackFailure, AttachmentIsEndedAndTheAliasWorksAgain) {
  Engine();
  FailRollbackWithTheRowLocked();
  EXPECT_EQ(AbandonedFirebirdAttachments(), 0);
  EXPECT_EQ(LaterUse(), u"");
}

TEST(FDBRollbackFailure, AttachmentThatCannotBeEndedFailsTheAliasAtOnce) {
  Engine();
  {
    TEntrySwap abort(FDBEntryPointsForTests().fb_cancel_operation, &AbortRefused);
    TEntrySwap detach(FDBEntryPointsForTests().isc_detach_database, &DetachRefused);
    TEntrySwap rollback(FDBEntryPointsForTests().isc_rollback_transaction, &RollbackOnFullDisk);
    FailRollbackWithTheRowLocked();
    ASSERT_EQ(AbandonedFirebirdAttachments(), 1);
    // While the engine holds it: an error naming the transaction, at once.
    const auto start = std::chrono::steady_clock::now();
    const String error = LaterUse();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_NE(error.find(u"whose rollback failed"), String::npos) << Utf16ToUtf8(error);
    EXPECT_NE(error.find(u"rollback.fdb"), String::npos) << Utf16ToUtf8(error);
  }
  // Once the client can roll back, the next attachment ends it first.
  EXPECT_EQ(LaterUse(), u"");
  EXPECT_EQ(AbandonedFirebirdAttachments(), 0);
}

}  // namespace
}  // namespace olvarn
