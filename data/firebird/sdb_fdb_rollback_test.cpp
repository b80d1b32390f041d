// A transaction whose rollback fails (a full disk, a client that cannot reach
// the engine) is neither forgotten nor left with its locks: the driver keeps it,
// tries again when the connection is released or freed, and ends the
// attachment by the client library's abort; a later use of the same alias in
// the same process works, or fails at once naming the transaction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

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

using testsupport::ExecOn;

const char16_t* const kUpdate = u"update CONTAINER set TIME_STAMP = current_timestamp";
// The same alias each time; a lock wait ends after 10 s, so a transaction
// left behind shows as an error, not as a hang.
const char16_t* const kParams = u"LOCK_TIMEOUT=10";

testsupport::TFirebirdEngine& Engine() {
  static testsupport::TFirebirdEngine engine("rollback.fdb");
  static bool created = [] {
    auto cx = engine.NewConnexion(kParams);
    cx->Open();
    ExecOn(*cx, u"create table CONTAINER (TIME_STAMP timestamp)");
    ExecOn(*cx, u"insert into CONTAINER (TIME_STAMP) values (current_timestamp)");
    cx->Close();
    return true;
  }();
  (void)created;
  return engine;
}

// Opens the alias, updates the row the failed transaction had locked and
// commits, on a thread of its own: a wait on that lock fails the test instead
// of blocking it. Returns the error text, empty on success.
String LaterUse(testsupport::TFirebirdEngine& engine = Engine()) {
  auto later = std::async(std::launch::async, [&engine] {
    try {
      auto cx = engine.NewConnexion(kParams);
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

// A small tmpfs of the test's own, unmounted (lazily, should the engine still
// hold a file) when the test ends.
class TSmallFileSystem {
 public:
  explicit TSmallFileSystem(std::string folder) : FFolder(std::move(folder)) {
    std::filesystem::create_directories(FFolder);
    FMounted = ::mount("tmpfs", FFolder.c_str(), "tmpfs", 0, "size=4m") == 0;
    if (!FMounted) FError = std::strerror(errno);
  }
  ~TSmallFileSystem() {
    if (FMounted) ::umount2(FFolder.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }
  // Writes a file until the file system has no block left.
  void Fill() {
    const int fd = ::open((FFolder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> zeros(65536);
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::write(fd, zeros.data(), zeros.size());
      if (n <= 0) {
        EXPECT_EQ(errno, ENOSPC);
        break;
      }
    }
    ::close(fd);
  }
  void Free() { std::filesystem::remove(FFolder + "/filler"); }

 private:
  std::string FFolder, FError;
  bool FMounted = false;
};

// The road measured on a full disk, with the engine's own failure: the
// statement fails naming the file and the device's error; the caller's
// rollback and the release end the transaction; once the space is back the
// same alias updates the same row at once.
TEST(FDBRollbackFailure, FullDiskStatementThenTheAliasWorksAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TSmallFileSystem disk(testsupport::FirebirdSandboxFolder() + "full");
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs could be mounted: " << disk.Error();
  testsupport::TFirebirdEngine engine("full/container.fdb");
  {
    auto cx = engine.NewConnexion(kParams);
    cx->Open();
    ExecOn(*cx, u"create table CONTAINER (TIME_STAMP timestamp)");
    ExecOn(*cx, u"insert into CONTAINER (TIME_STAMP) values (current_timestamp)");
    disk.Fill();
    cx->StartTransaction();
    ExecOn(*cx, kUpdate);
    try {
      // More rows than the free pages of the file hold: the file must grow.
      ExecOn(*cx, u"insert into CONTAINER (TIME_STAMP) select current_timestamp "
                  u"from rdb$relations a, rdb$relations b, rdb$relations c");
      cx->Commit();
      ADD_FAILURE() << "nothing failed on the full disk";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(u"No space left on device"), String::npos) << e.what();
      EXPECT_NE(e.Message().find(u"container.fdb"), String::npos) << e.what();
    }
    if (cx->InTransaction()) {
      try {
        cx->Rollback();
      } catch (const Exception&) {
        // Kept by the driver and ended at the release.
      }
    }
    cx->Close();
  }
  EXPECT_EQ(AbandonedFirebirdAttachments(), 0);
  disk.Free();
  EXPECT_EQ(LaterUse(engine), u"");
}

}  // namespace
}  // namespace olvarn
