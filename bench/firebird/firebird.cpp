// Reading blobs through the client layer (bytes, SHA3-256 streamed) side by side
// with the plain fbclient loop a caller would otherwise write. The database is
// a file in a private temporary folder, opened by the embedded engine.
// Run with ASAN_OPTIONS=detect_leaks=0 when built with sanitizers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "data/firebird/fdb_database.h"
#include "data/firebird/fdb_sql.h"
#include "platform/paths.h"

namespace {

using namespace olvarn;
namespace fs = std::filesystem;

// Size of the one blob row, 8 MiB; every benchmark reports iterations times this as bytes
// processed, and the two loops that get the bytes back skip with an error when the length differs.
constexpr size_t kBlobSize = 8 * 1024 * 1024;

// Builds one database per process and holds its folder, connection and transaction; the
// constructor ends with a transaction already started, and the benchmarks' queries run in it.
struct BenchDatabase {
  std::string Folder;
  std::unique_ptr<TFDBDatabase> DB;
  std::unique_ptr<TFDBTransaction> TR;

  BenchDatabase() {
    // The process id in the folder name keeps concurrent runs from sharing the database file and
    // the lock folder.
    Folder = platform::PrivateTempFolder() + "fdb-bench-" + std::to_string(::getpid()) + "/";
    // The lock and tmp folders exist before the environment points the engine at them, so its lock
    // and temporary files stay inside Folder and go away with it in the destructor.
    fs::create_directories(Folder + "lock");
    fs::create_directories(Folder + "tmp");
    ::setenv("FIREBIRD_LOCK", (Folder + "lock").c_str(), 1);
    ::setenv("FIREBIRD_TMP", (Folder + "tmp").c_str(), 1);
    CheckFirebirdClient();
    std::string path = Folder + "bench.fdb";
    // CREATE DATABASE goes through execute_immediate with zero handles, since no database is
    // attached yet; 3 is the SQL dialect, and a nonzero status raises.
    std::string sql = "CREATE DATABASE '" + path + "' USER 'SYSDBA'";
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    if (FDB().isc_dsql_execute_immediate(StatusVector(), &db, &tr, 0, sql.c_str(), 3, nullptr)) RaiseStatusError();
    // Drops the attachment that the statement created, so the client layer opens the file on its
    // own below.
    FDB().isc_detach_database(StatusVector(), &db);
    DB = std::make_unique<TFDBDatabase>();
    DB->SetDatabaseName(U16(path));
    DB->Params().Add(u"user_name=SYSDBA");
    TR = std::make_unique<TFDBTransaction>();
    TR->SetDefaultDatabase(DB.get());
    DB->Open();
    TR->StartTransaction();
    TFDBSQL ddl(DB.get());
    ddl.SetSQLText(u"create table b (data blob sub_type 0)");
    ddl.ExecQuery();
    // The table is committed before the insert, which then runs in a new transaction.
    TR->Commit();
    TR->StartTransaction();
    RawByteString bytes(kBlobSize, '\0');
    // A pattern that is not constant: i times 7 cut to a byte, e.g. i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    TFDBSQL ins(DB.get());
    ins.SetSQLText(u"insert into b values (:data)");
    ins.ParamByName(u"data").SetAsBlob(bytes);
    ins.ExecQuery();
    TR->Commit();
    // Left open for the benchmarks; the destructor resets TR before DB.
    TR->StartTransaction();
  }
  ~BenchDatabase() {
    // The transaction goes before the database it uses; removal takes an error_code so a failure
    // cannot throw from the destructor.
    TR.reset();
    DB.reset();
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

// A function-local static, built on the first benchmark's call and shared by all of them, so the 8
// MiB insert happens once.
BenchDatabase& Database() {
  static BenchDatabase db;
  return db;
}

// Each iteration runs the select again, reads the whole blob into a byte string, and closes the
// query so the next ExecQuery starts fresh.
void BM_ClientLayerAsBlob(benchmark::State& state) {
  BenchDatabase& b = Database();
  TFDBSQL q(b.DB.get());
  q.SetSQLText(u"select data from b");
  for (auto _ : state) {
    q.ExecQuery();
    RawByteString bytes = q.Fields(0).AsBlob();
    if (bytes.size() != kBlobSize) state.SkipWithError("short blob");
    benchmark::DoNotOptimize(bytes.data());
    q.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

// Only the digest comes back here, so there is no length check.
void BM_ClientLayerAsBlobSHA3(benchmark::State& state) {
  BenchDatabase& b = Database();
  TFDBSQL q(b.DB.get());
  q.SetSQLText(u"select data from b");
  for (auto _ : state) {
    q.ExecQuery();
    RawByteString digest = q.Fields(0).AsBlobSHA3();
    benchmark::DoNotOptimize(digest.data());
    q.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

// What a caller writes by hand: fetch the id, open the blob, read segments
// into a growing buffer, then hash the whole buffer.
void BM_PlainFbclientReadThenSHA3(benchmark::State& state) {
  BenchDatabase& b = Database();
  TFDBSQL q(b.DB.get());
  q.SetSQLText(u"select data from b");
  // One segment buffer, reused in every iteration; its size is cast to unsigned short for
  // isc_get_segment.
  std::vector<char> segment(FDBBlobSegmentSize);
  for (auto _ : state) {
    q.ExecQuery();
    ISC_QUAD id = q.Fields(0).AsQuad();
    ISC_STATUS_ARRAY st;
    isc_blob_handle h = 0;

    // Opens the blob with the client layer's own database and transaction handles, so the read
    // sees the transaction the select ran in.
    FDB().isc_open_blob2(st, &b.DB->Handle(), &b.TR->Handle(), &h, &id, 0, nullptr);
    std::string all;
    for (;;) {
      unsigned short got = 0;
      ISC_STATUS r = FDB().isc_get_segment(st, &h, &got, static_cast<unsigned short>(segment.size()), segment.data());
      // A status of 0 (a whole segment) or isc_segment (part of a longer one) both leave got bytes
      // in the buffer; any other status ends the read.
      if (r && r != isc_segment) break;
      all.append(segment.data(), got);
    }
    FDB().isc_close_blob(st, &h);
    if (all.size() != kBlobSize) state.SkipWithError("short blob");
    // Hashes only once the whole buffer is read, so reading and hashing never overlap.
    RawByteString digest = SHA3_256(all);
    benchmark::DoNotOptimize(digest.data());
    q.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

// The digest alone, for reading the two rows above.
void BM_SHA3OfBufferAlone(benchmark::State& state) {
  // A constant buffer, so the time is for the hash alone.
  RawByteString bytes(kBlobSize, 'x');
  for (auto _ : state) {
    RawByteString digest = SHA3_256(bytes);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

BENCHMARK(BM_SHA3OfBufferAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientLayerAsBlob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientLayerAsBlobSHA3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFbclientReadThenSHA3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
