// The PostgreSQL driver (TSDBPostgreSQLConnection / TSDBPostgreSQLQuery) side
// by side with the plain libpq calls a caller would otherwise write, and with
// libpqxx, on the same server in one run:
//  - Fetch/<mode>: fetching 1,000,000 rows (integer, text, timestamp, numeric,
//    a nullable integer) in each fetch mode (0 transaction cursor, 1 cursor,
//    2 array, 3 single row; cursor modes inside a transaction), every value
//    read as the caller's type (text decoded to UTF-16 as the driver hands it
//    over), through the driver and through plain libpq with the same strategy
//    and binary results;
//  - Insert: inserting 100,000 rows with parameters in one transaction with
//    the alias's default settings (every statement guarded by the automatic
//    savepoint), the text parameter NULL on every other row, through the
//    driver and through a plain libpq loop over one prepared statement.
// The driver and its peer run in pairs (bench/bench_pair.h): ours_ms /
// peer_ms, ours_cpu_ms / peer_cpu_ms and their ratios, medians of
// OLVARN_BENCH_PAIRS pairs (5 by default). Fetch also reports first_row_ms
// and peak_MB (resident set high-water mark above what was resident before
// the run).
// libpqxx runs on its own (PqxxFetch: one text result; PqxxInsert: every
// text set).
// The server comes from OLVARN_PG_ENV (or the OLVARN_PG_* variables), as the
// tests find it: `scripts/pg-test-server start build/release/pg`, then
// OLVARN_PG_ENV=build/release/pg/env build/release/bench/bench_pg_driver.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "bench/bench_pair.h"
#include "core/code_page.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/postgresql/sdb_pg_connection.h"
#include "data/postgresql/sdb_pg_query.h"

namespace {

using namespace olvarn;
using olvarn::bench::Pair;
using Clock = std::chrono::steady_clock;

constexpr int kFetchRows = 1000000;
constexpr int kInsertRows = 100000;

std::map<std::string, std::string> ServerVars() {
  std::map<std::string, std::string> vars;
  for (const char* name : {"OLVARN_PG_HOST", "OLVARN_PG_PORT", "OLVARN_PG_USER", "OLVARN_PG_PASSWORD_FILE"})
    if (const char* v = std::getenv(name)) vars[name] = v;
  if (!vars.count("OLVARN_PG_PORT")) {
    const char* env = std::getenv("OLVARN_PG_ENV");
    std::ifstream f(env ? env : "");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("export ", 0) == 0) line = line.substr(7);
      size_t eq = line.find('=');
      if (eq != std::string::npos) vars.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  std::ifstream pw(vars["OLVARN_PG_PASSWORD_FILE"]);
  std::string password;
  std::getline(pw, password);
  vars["password"] = password;
  return vars;
}

std::string Quoted(const std::string& v) {
  std::string s = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') s += '\\';
    s += c;
  }
  return s + "'";
}

struct Bench {
  std::map<std::string, std::string> Vars = ServerVars();
  std::string Database = "olvarn_bench_" + std::to_string(::getpid());

  std::string ConnInfo(const std::string& db) {
    return "host=" + Vars["OLVARN_PG_HOST"] + " port=" + Vars["OLVARN_PG_PORT"] + " user=" + Vars["OLVARN_PG_USER"] +
           " password=" + Quoted(Vars["password"]) + " dbname=" + db;
  }
  String Params(const char16_t* fetchMode) {
    TXStringList l;
    l.Add(u"SERVER=" + U16(Vars["OLVARN_PG_HOST"]));
    l.Add(u"PORT=" + U16(Vars["OLVARN_PG_PORT"]));
    l.Add(u"DATABASE=" + U16(Database));
    l.Add(u"USER_NAME=" + U16(Vars["OLVARN_PG_USER"]));
    l.Add(u"PASSWORD=" + U16(Vars["password"]));
    l.Add(String(u"FETCH_MODE=") + fetchMode);
    return l.CommaText();
  }
  static void Run(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, PQerrorMessage(c));
      std::exit(1);
    }
    PQclear(r);
  }

  Bench() {
    if (!Vars.count("OLVARN_PG_PORT")) {
      std::fprintf(stderr, "no server: scripts/pg-test-server start, then OLVARN_PG_ENV=<folder>/env\n");
      std::exit(1);
    }
    PGconn* admin = PQconnectdb(ConnInfo("postgres").c_str());
    if (PQstatus(admin) != CONNECTION_OK) {
      std::fprintf(stderr, "%s\n", PQerrorMessage(admin));
      std::exit(1);
    }
    Run(admin, ("CREATE DATABASE " + Database).c_str());
    PQfinish(admin);
    PGconn* c = PQconnectdb(ConnInfo(Database).c_str());
    Run(c, "create table r (id integer not null, name text, ts timestamp, amount numeric(12,2), opt integer)");
    Run(c, "create table w (id integer not null, name text, ts timestamp)");
    Run(c, ("insert into r select g, 'name number ' || g, timestamp '2020-01-01' + g * interval '1 second', "
            "g / 100.0, case when g % 3 = 0 then null else g end from generate_series(1, " +
            std::to_string(kFetchRows) + ") g")
               .c_str());
    Run(c, "analyze r");
    PQfinish(c);
  }
  ~Bench() {
    PGconn* admin = PQconnectdb(ConnInfo("postgres").c_str());
    Run(admin, ("DROP DATABASE IF EXISTS " + Database + " WITH (FORCE)").c_str());
    PQfinish(admin);
  }
};

Bench& B() {
  static Bench b;
  return b;
}

// Resident set: now and the high-water mark since the last reset.
long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct MemoryProbe {
  long Base = 0;
  double PeakMB = 0;
  void Start() {
    ResetPeak();
    Base = StatusKB("VmRSS:");
  }
  void Stop() { PeakMB = std::max(PeakMB, (StatusKB("VmHWM:") - Base) / 1024.0); }
};

const char16_t* const kModes[] = {u"TRANSACTION CURSOR", u"CURSOR", u"ARRAY", u"SINGLE ROW"};


// The rows through the driver, in one fetch mode (cursor modes inside a transaction).
struct DriverFetch {
  int Mode;
  TSDBPostgreSQLConnection CN;
  TSDBPostgreSQLQuery Q;
  String Name;
  double FirstRowMs = 0;
  explicit DriverFetch(int mode) : Mode(mode) {
    CN.SetParams(B().Params(kModes[mode]));
    CN.Open();
    Q.SetConnexion(&CN);
    Q.SetSQLText(u"select id, name, ts, amount, opt from r");
  }
  int Run() {
    if (Mode <= 1) CN.StartTransaction(tmNormal);
    int32_t autoTx = 0;
    int64_t sum = 0, nulls = 0;
    double dates = 0, amounts = 0;
    size_t chars = 0;
    int rows = 0;
    auto t0 = Clock::now();
    Q.Open(autoTx);
    FirstRowMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    TSDBField* id = Q.FieldByIndex(0);
    TSDBField* nm = Q.FieldByIndex(1);
    TSDBField* ts = Q.FieldByIndex(2);
    TSDBField* am = Q.FieldByIndex(3);
    TSDBField* opt = Q.FieldByIndex(4);
    for (; !Q.Eof(); Q.Next()) {
      sum += id->AsInteger();
      nm->AsStringVar(Name);
      chars += Name.size();
      dates += ts->AsDateTime();
      amounts += am->AsFloat();
      if (opt->IsNull())
        ++nulls;
      else
        sum += opt->AsInteger();
      ++rows;
    }
    Q.Close();
    if (Mode <= 1) CN.Commit();
    benchmark::DoNotOptimize(sum + nulls);
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(dates + amounts);
    return rows;
  }
};

uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// A numeric in binary form as a double, the short way a caller would write it.
double Numeric(const char* v) {
  int nd = static_cast<int16_t>(Be32(v) >> 16);
  int weight = static_cast<int16_t>(Be32(v) & 0xFFFF);
  int sign = static_cast<int16_t>(Be32(v + 4) >> 16);
  double d = 0;
  for (int i = 0; i < nd; ++i) d = d * 10000 + (static_cast<uint8_t>(v[8 + 2 * i]) << 8 | static_cast<uint8_t>(v[9 + 2 * i]));
  int e = weight - nd + 1;
  static const double kPow[] = {1, 1e4, 1e8, 1e12, 1e16};
  d = e >= 0 ? d * kPow[e] : d / kPow[-e];
  return sign ? -d : d;
}

struct PlainSums {
  int64_t sum = 0, nulls = 0;
  double dates = 0, amounts = 0;
  size_t chars = 0;
  int rows = 0;
  String name;
  void Row(const PGresult* r, int i) {
    sum += static_cast<int32_t>(Be32(PQgetvalue(r, i, 0)));
    name = UTF8ToString(std::string_view(PQgetvalue(r, i, 1), PQgetlength(r, i, 1)));
    chars += name.size();
    dates += (static_cast<double>(static_cast<int64_t>(Be64(PQgetvalue(r, i, 2)))) + 3155846400000000.0) / 86400e6;
    amounts += Numeric(PQgetvalue(r, i, 3));
    if (PQgetisnull(r, i, 4))
      ++nulls;
    else
      sum += static_cast<int32_t>(Be32(PQgetvalue(r, i, 4)));
    ++rows;
  }
};

// The same rows with plain libpq calls (binary results), the same strategy.
struct PlainFetch {
  int Mode;
  PGconn* C = PQconnectdb(B().ConnInfo(B().Database).c_str());
  double FirstRowMs = 0;
  explicit PlainFetch(int mode) : Mode(mode) {}
  ~PlainFetch() { PQfinish(C); }
  int Run() {
    const char* sql = "select id, name, ts, amount, opt from r";
    PlainSums s;
    auto t0 = Clock::now();
    bool first = true;
    auto mark = [&] {
      if (!first) return;
      first = false;
      FirstRowMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    if (Mode <= 1) {
      Bench::Run(C, "begin");
      PGresult* d = PQexecParams(C, (std::string("declare c no scroll cursor for ") + sql).c_str(), 0, nullptr,
                                 nullptr, nullptr, nullptr, 1);
      PQclear(d);
      // Each batch is freed after the next one arrived, as the driver does:
      // freeing first lets the allocator shrink and regrow the heap on every
      // round trip, which costs more than the whole decoding.
      PGresult* former = nullptr;
      for (;;) {
        PGresult* r = PQexecParams(C, "fetch 1000 in c", 0, nullptr, nullptr, nullptr, nullptr, 1);
        if (former) PQclear(former);
        former = r;
        mark();
        int n = PQntuples(r);
        for (int i = 0; i < n; ++i) s.Row(r, i);
        if (n < 1000) break;
      }
      PQclear(former);
      Bench::Run(C, "close c");
      Bench::Run(C, "commit");
    } else if (Mode == 2) {
      PGresult* r = PQexecParams(C, sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
      mark();
      int n = PQntuples(r);
      for (int i = 0; i < n; ++i) s.Row(r, i);
      PQclear(r);
    } else {
      PQsendQueryParams(C, sql, 0, nullptr, nullptr, nullptr, nullptr, 1);
      PQsetSingleRowMode(C);
      while (PGresult* r = PQgetResult(C)) {
        mark();
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) s.Row(r, 0);
        PQclear(r);
      }
    }
    benchmark::DoNotOptimize(s.sum + s.nulls);
    benchmark::DoNotOptimize(s.chars);
    benchmark::DoNotOptimize(s.dates + s.amounts);
    return s.rows;
  }
};

void Fetch(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  DriverFetch ours(mode);
  PlainFetch peer(mode);
  MemoryProbe mem;
  Pair pair;
  for (auto _ : state) {
    pair.Run(
        state,
        [&] {
          mem.Start();
          if (ours.Run() != kFetchRows) state.SkipWithError("row count");
          mem.Stop();
        },
        [&] {
          if (peer.Run() != kFetchRows) state.SkipWithError("row count");
        });
  }
  pair.Report(state);
  state.counters["first_row_ms"] = ours.FirstRowMs / static_cast<double>(state.iterations());
  state.counters["peer_first_row_ms"] = peer.FirstRowMs / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = mem.PeakMB;
  state.SetItemsProcessed(state.iterations() * kFetchRows);
}

// libpqxx reads one complete result in text form.
void PqxxFetch(benchmark::State& state) {
  pqxx::connection c(B().ConnInfo(B().Database));
  MemoryProbe mem;
  double firstRow = 0;
  String name;
  for (auto _ : state) {
    mem.Start();
    auto t0 = Clock::now();
    pqxx::work tx(c);
    pqxx::result r = tx.exec("select id, name, ts, amount, opt from r");
    firstRow += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int64_t sum = 0, nulls = 0;
    double amounts = 0;
    size_t chars = 0, dates = 0;
    int rows = 0;
    for (const auto& row : r) {
      sum += row[0].as<int>();
      name = UTF8ToString(std::string_view(row[1].c_str(), row[1].size()));
      chars += name.size();
      dates += row[2].size();  // the text; libpqxx has no timestamp conversion of its own
      amounts += row[3].as<double>();
      if (row[4].is_null())
        ++nulls;
      else
        sum += row[4].as<int>();
      ++rows;
    }
    tx.commit();
    mem.Stop();
    if (rows != kFetchRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum + nulls);
    benchmark::DoNotOptimize(chars + dates);
    benchmark::DoNotOptimize(amounts);
  }
  state.counters["first_row_ms"] = firstRow / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = mem.PeakMB;
  state.SetItemsProcessed(state.iterations() * kFetchRows);
}

// 100,000 rows, the text NULL on every other row, with the alias's default
// settings: every statement inside the transaction is guarded by the
// automatic savepoint.
void DriverInsertRows(TSDBPostgreSQLConnection& cn) {
  cn.ExecCommand("truncate w");
  TSDBPostgreSQLQuery q;
  q.SetConnexion(&cn);
  cn.StartTransaction(tmNormal);
  q.SetSQLText(u"insert into w values (:id, :name, :ts)");
  TSDBParam* id = q.ParamByIndex(0);
  TSDBParam* nm = q.ParamByIndex(1);
  TSDBParam* ts = q.ParamByIndex(2);
  for (int i = 0; i < kInsertRows; ++i) {
    id->SetAsInteger(i);
    if (i % 2)
      nm->SetNull();
    else
      nm->SetAsString(u"name number " + IntToStr(i));
    ts->SetAsDateTime(43831.0 + i / 86400.0);
    int32_t autoTx = 0;
    q.ExecSQL(autoTx);
  }
  cn.Commit();
}

// The same rows through one prepared statement, one round trip a row.
void PlainInsertRows(PGconn* c, benchmark::State& state) {
  const Oid types[3] = {23, 1043, 1114};
  const int formats[3] = {1, 1, 1};
  Bench::Run(c, "truncate w");
  Bench::Run(c, "begin");
  PQclear(PQprepare(c, "ins", "insert into w values ($1, $2, $3)", 3, types));
  for (int i = 0; i < kInsertRows; ++i) {
    uint32_t id = __builtin_bswap32(static_cast<uint32_t>(i));
    std::string name;
    if (i % 2 == 0) name = Utf16ToUtf8(u"name number " + IntToStr(i));
    int64_t us = std::llround((43831.0 + i / 86400.0) * 8640000000.0) * 10 - 3155846400000000LL;
    uint64_t ts = __builtin_bswap64(static_cast<uint64_t>(us));
    const char* values[3] = {reinterpret_cast<const char*>(&id), i % 2 ? nullptr : name.c_str(),
                             reinterpret_cast<const char*>(&ts)};
    const int lengths[3] = {4, static_cast<int>(name.size()), 8};
    PGresult* r = PQexecPrepared(c, "ins", 3, values, lengths, formats, 1);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQerrorMessage(c));
    PQclear(r);
  }
  Bench::Run(c, "commit");
  Bench::Run(c, "deallocate ins");
}

void Insert(benchmark::State& state) {
  TSDBPostgreSQLConnection cn;
  cn.SetParams(B().Params(u"ARRAY"));
  cn.Open();
  PGconn* c = PQconnectdb(B().ConnInfo(B().Database).c_str());
  Pair pair;
  for (auto _ : state) pair.Run(state, [&] { DriverInsertRows(cn); }, [&] { PlainInsertRows(c, state); });
  PQfinish(c);
  pair.Report(state);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void PqxxInsert(benchmark::State& state) {
  pqxx::connection c(B().ConnInfo(B().Database));
  c.prepare("ins", "insert into w values ($1, $2, $3::timestamp)");
  for (auto _ : state) {
    {
      pqxx::nontransaction t(c);
      t.exec("truncate w");
    }
    pqxx::work tx(c);
    for (int i = 0; i < kInsertRows; ++i) {
      std::string name = Utf16ToUtf8(u"name number " + IntToStr(i));
      char ts[32];
      std::snprintf(ts, sizeof ts, "2020-01-01 %02d:%02d:%02d", i / 3600 % 24, i / 60 % 60, i % 60);
      tx.exec_prepared("ins", i, name, ts);
    }
    tx.commit();
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}


BENCHMARK(Fetch)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(olvarn::bench::PairCount());
BENCHMARK(Insert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(olvarn::bench::PairCount());
BENCHMARK(PqxxFetch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PqxxInsert)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
