// The query log's writer ("DataBase Logger") side by side with the plain
// sqlite3 calls a caller would otherwise write, in one run, on files of the
// run's own folder (below $TMPDIR, else the current folder):
//  - QueryLogWriter: kRows row requests posted from one thread as fast as it
//    can and written by the writer thread, end to end (first post to the last
//    commit). The writer commits every 3000 requests and runs a FULL
//    checkpoint of the journal on every 101st commit; a commit hook stamps
//    every commit, so max_batch_ms (the longest commit-to-commit interval,
//    which holds the checkpoint) stands beside median_batch_ms.
//  - PlainSQLite: the same rows inserted through one prepared statement in
//    transactions of 3000, with the same journal settings and the same FULL
//    checkpoint every 101st commit; the batch intervals are timed the same way.
//  - TextInsert: 100,000 rows of a time stamp, an id and an SQL text (the
//    query log's FALLBACK rows) inserted in one transaction through
//    TSQLiteBase::ExecSQL (one cached statement, the values as Variants),
//    paired (bench/bench_pair.h) with the plain sqlite3 loop over one
//    prepared statement that binds the caller's text as UTF-8.
// Counter items_per_second: rows (requests) per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_pair.h"
#include "core/code_page.h"
#include "core/format.h"
#include "data/sqlite/query_log.h"
#include "data/sqlite/sqlite_base.h"

namespace {

using namespace olvarn;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 606000;  // 202 batches: two FULL checkpoints
constexpr int kBatch = 3000;

std::string RunFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : ".") + "/bench-querylog-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

void ReportBatches(benchmark::State& state, std::vector<Clock::time_point> stamps, Clock::time_point start) {
  std::vector<double> gaps;
  Clock::time_point last = start;
  for (const auto& t : stamps) {
    gaps.push_back(std::chrono::duration<double, std::milli>(t - last).count());
    last = t;
  }
  if (gaps.empty()) return;
  std::sort(gaps.begin(), gaps.end());
  state.counters["max_batch_ms"] = gaps.back();
  state.counters["median_batch_ms"] = gaps[gaps.size() / 2];
  state.counters["commits"] = static_cast<double>(gaps.size());
}

std::vector<Clock::time_point> gStamps;
int StampCommit(void*) {
  gStamps.push_back(Clock::now());  // on the writer thread only
  return 0;
}

void QueryLogWriter(benchmark::State& state) {
  const std::string folder = RunFolder();
  int run = 0;
  for (auto _ : state) {
    gStamps.clear();
    gStamps.reserve(kRows / kBatch + 8);
    const RawByteString file = folder + "/writer" + std::to_string(run++) + ".db";
    TDataBaseLoggerThread writer(file, false);
    sqlite3_commit_hook(writer.Logger().DB(), &StampCommit, nullptr);
    const auto start = Clock::now();
    for (int i = 0; i < kRows; ++i)
      TDataBaseLogRequest::Post(std::make_unique<TDataBaseLogQuery>(u"MAIN", 1, u"ORDERS", opInsert, i), writer);
    writer.WaitFor();
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (writer.Failed()) state.SkipWithError("the writer failed");
    ReportBatches(state, gStamps, start);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  std::filesystem::remove_all(folder);
}

void PlainSQLite(benchmark::State& state) {
  const std::string folder = RunFolder();
  int run = 0;
  for (auto _ : state) {
    const std::string file = folder + "/plain" + std::to_string(run++) + ".db";
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db,
                 "create table QUERIES ( T_S FLOAT, DB_ID INTEGER, TBL_ID INTEGER, TRANS_ID INTEGER,OP INTEGER, OP_ID "
                 "INT64 ); create index QUERIES_TRANSACTION on QUERIES (TRANS_ID)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into QUERIES (T_S, DB_ID, TBL_ID, TRANS_ID, OP, OP_ID) values (?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    std::vector<Clock::time_point> stamps;
    const auto start = Clock::now();
    int commits = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_double(insert, 1, 46000.5);
      sqlite3_bind_int(insert, 2, 1);
      sqlite3_bind_int(insert, 3, 2);
      sqlite3_bind_int64(insert, 4, 1);
      sqlite3_bind_int(insert, 5, 0);
      sqlite3_bind_int64(insert, 6, i);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(insert);
      if ((i + 1) % kBatch == 0) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (++commits % 101 == 0) sqlite3_exec(db, "PRAGMA wal_checkpoint(FULL)", nullptr, nullptr, nullptr);
        stamps.push_back(Clock::now());
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    sqlite3_finalize(insert);
    sqlite3_close(db);
    ReportBatches(state, stamps, start);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  std::filesystem::remove_all(folder);
}

constexpr int kTextRows = 100000;
const char kFallbackTable[] = "create table FALLBACK ( T_S FLOAT, DB_ID INTEGER, QUERY_SQL TEXT )";

// The statement text of row i, as the caller holds it.
String FallbackSQL(int i) { return u"update ORDERS set STATE = 2 where REF like 'A%' and ID > " + IntToStr(i); }

void TextInsert(benchmark::State& state) {
  const std::string folder = RunFolder();
  TSQLiteBase ours;
  ours.Open(folder + "/ours.db");
  ours.Exec(U16(kFallbackTable));
  sqlite3* peer = nullptr;
  sqlite3_open_v2((folder + "/peer.db").c_str(), &peer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(peer, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;", nullptr,
               nullptr, nullptr);
  sqlite3_exec(peer, kFallbackTable, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(peer, "insert into FALLBACK (T_S, DB_ID, QUERY_SQL) values (?, ?, ?)", -1, &insert, nullptr);
  const String sql = u"insert into FALLBACK (T_S, DB_ID, QUERY_SQL) values (?, ?, ?)";
  olvarn::bench::Pair pair;
  for (auto _ : state) {
    pair.Run(
        state,
        [&] {
          ours.BeginTransaction();
          for (int i = 0; i < kTextRows; ++i) {
            const Variant values[3] = {Variant(46000.5 + i), Variant(int64_t{1}), Variant(FallbackSQL(i))};
            ours.ExecSQL(sql, values, 3);
          }
          ours.Commit();
        },
        [&] {
          std::string text;
          sqlite3_exec(peer, "BEGIN", nullptr, nullptr, nullptr);
          for (int i = 0; i < kTextRows; ++i) {
            const String value = FallbackSQL(i);
            text = Utf16ToUtf8(value);
            sqlite3_bind_double(insert, 1, 46000.5 + i);
            sqlite3_bind_int64(insert, 2, 1);
            sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
            sqlite3_reset(insert);
            sqlite3_clear_bindings(insert);
          }
          sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
        });
  }
  pair.Report(state);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kTextRows);
  sqlite3_finalize(insert);
  sqlite3_close(peer);
  ours.Close();
  std::filesystem::remove_all(folder);
}

BENCHMARK(TextInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(olvarn::bench::PairCount());
BENCHMARK(QueryLogWriter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PlainSQLite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
