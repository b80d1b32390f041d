// The ODBC layer and the "ADO" driver on it (through psqlODBC) side by side
// with plain libpq, fetching the same 1,000,000 rows (integer, text,
// timestamp, numeric, a nullable integer) from the PostgreSQL test server,
// every value read as the caller's type. Arguments: 0 the whole result at
// once (psqlODBC's default), 1 through a server cursor in batches of 1000
// (psqlODBC's UseDeclareFetch; libpq's declare and fetch). Counter peak_MB:
// resident high-water mark of the run above what was resident before it.
// The server: `scripts/pg-test-server start build/bench/pg`, then
// OLVARN_PG_ENV=build/bench/pg/env build/bench/bench/bench_odbc_driver.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "core/code_page.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/odbc/odbc_link.h"
#include "data/odbc/sdb_ado.h"

namespace {

using namespace olvarn;

// Rows made by generate_series 1 to kRows; Sums::Done checks the fetched count against it.
constexpr int kRows = 1000000;
const char* const kSelect = "select id, name, ts, amount, opt from r";

// Reads the file named by OLVARN_PG_ENV; each line loses a leading "export " and is split at its
// first '='. On a duplicate key the first value stays. With the variable unset the path is empty,
// the open fails and the map stays empty. The password is the first line of the file named by
// OLVARN_PG_PASSWORD_FILE; operator[] adds empty entries for keys that are missing.
std::map<std::string, std::string> ServerVars() {
  std::map<std::string, std::string> vars;
  const char* env = std::getenv("OLVARN_PG_ENV");
  std::ifstream f(env ? env : "");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  std::ifstream pw(vars["OLVARN_PG_PASSWORD_FILE"]);
  std::getline(pw, vars["password"]);
  return vars;
}

// Members are set in declaration order, so Vars is filled before Database and Driver, and all
// three are ready when the constructor runs.
struct Bench {
  std::map<std::string, std::string> Vars = ServerVars();
  // The pid keeps parallel runs apart; the destructor drops this database.
  std::string Database = "olvarn_bench_odbc_" + std::to_string(::getpid());
  std::string Driver = odbc::OdbcDriverPath("PostgreSQL Unicode", "psqlodbcw.so");

  // Puts the password in single quotes and escapes backslashes and quotes with a backslash, e.g.
  // it's becomes 'it\'s'; the closing quote comes from the literal before dbname.
  std::string ConnInfo(const std::string& db) {
    std::string pw = "'";
    for (char c : Vars["password"]) {
      if (c == '\\' || c == '\'') pw += '\\';
      pw += c;
    }
    return "host=" + Vars["OLVARN_PG_HOST"] + " port=" + Vars["OLVARN_PG_PORT"] + " user=" + Vars["OLVARN_PG_USER"] +
           " password=" + pw + "' dbname=" + db;
  }
  // A key=value list joined by CommaText; for the cursor case, UseDeclareFetch=1 and Fetch=1000
  // make psqlODBC read in batches of 1000.
  String Params(bool cursor) {
    TXStringList l;
    l.Add(u"USER_NAME=" + U16(Vars["OLVARN_PG_USER"]));
    l.Add(u"PASSWORD=" + U16(Vars["password"]));
    l.Add(u"Driver=" + U16(Driver));
    l.Add(u"Server=" + U16(Vars["OLVARN_PG_HOST"]));
    l.Add(u"Port=" + U16(Vars["OLVARN_PG_PORT"]));
    l.Add(u"Database=" + U16(Database));
    l.Add(u"CommandTimeout=0");
    if (cursor) {
      l.Add(u"UseDeclareFetch=1");
      l.Add(u"Fetch=1000");
    }
    return l.CommaText();
  }
  // Any status other than COMMAND_OK or TUPLES_OK prints the error and ends the process; it serves
  // setup, teardown and libpq's cursor statements.
  static void Run(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), PQerrorMessage(c));
      std::exit(1);
    }
    PQclear(r);
  }
  // Exits at once without the port variable or the driver path; CREATE DATABASE runs from a
  // connection to the postgres database.
  Bench() {
    if (!Vars.count("OLVARN_PG_PORT") || Driver.empty()) {
      std::fprintf(stderr, "needs the test server (OLVARN_PG_ENV) and odbc-postgresql\n");
      std::exit(1);
    }
    PGconn* admin = PQconnectdb(ConnInfo("postgres").c_str());
    Run(admin, "CREATE DATABASE " + Database);
    PQfinish(admin);
    PGconn* c = PQconnectdb(ConnInfo(Database).c_str());
    Run(c, "create table r (id integer not null, name text, ts timestamp, amount numeric(12,2), opt integer)");
    // Fills the table on the server in one statement, e.g. g = 3 gives a null opt and g = 4 gives
    // opt 4, so a third of the rows (333,333) have null opt.
    Run(c, "insert into r select g, 'name number ' || g, timestamp '2020-01-01' + g * interval '1 second', "
           "g / 100.0, case when g % 3 = 0 then null else g end from generate_series(1, " +
               std::to_string(kRows) + ") g");
    Run(c, "analyze r");
    PQfinish(c);
  }
  ~Bench() {
    PGconn* admin = PQconnectdb(ConnInfo("postgres").c_str());
    // WITH (FORCE) ends sessions still connected, so the drop goes through.
    Run(admin, "DROP DATABASE IF EXISTS " + Database + " WITH (FORCE)");
    PQfinish(admin);
  }
};

// Built on the first call and destroyed at exit, which drops the database.
Bench& B() {
  static Bench b;
  return b;
}

// Returns the number after the key on the matching /proc/self/status line, in kB; atol skips the
// spaces; 0 when no line matches.
long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}
// Writing 5 to clear_refs resets VmHWM to the current resident size, so Stop gives the peak above
// Base, e.g. 712000 kB minus 200000 kB is about 500 MB; PeakMB keeps the largest of all
// iterations.
struct MemoryProbe {
  long Base = 0;
  double PeakMB = 0;
  void Start() {
    std::ofstream("/proc/self/clear_refs") << "5";
    Base = StatusKB("VmRSS:");
  }
  void Stop() { PeakMB = std::max(PeakMB, (StatusKB("VmHWM:") - Base) / 1024.0); }
};

// Sums of every value read, so the reads cannot be optimized away; Done flags a wrong row count.
struct Sums {
  int64_t sum = 0, nulls = 0;
  double dates = 0, amounts = 0;
  size_t chars = 0;
  int rows = 0;
  void Done(benchmark::State& state) {
    if (rows != kRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum + nulls);
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(dates + amounts);
  }
};

// The driver classes, as the facade uses them.
void BM_ADODriverFetch(benchmark::State& state) {
  const bool cursor = state.range(0) == 1;
  TSDBADOConnection cn;
  cn.SetParams(B().Params(cursor));
  cn.Open();
  TSDBADOQuery q;
  q.SetConnexion(&cn);
  q.SetSQL(u"\"select id, name, ts, amount, opt from r\"");
  MemoryProbe mem;
  String name;
  for (auto _ : state) {
    mem.Start();
    // A PostgreSQL cursor without hold lives only in a transaction, so the cursor case wraps open
    // and close in one, as the libpq benchmark does with begin and commit.
    if (cursor) cn.StartTransaction(tmNormal);
    Sums s;
    int32_t autoTx = 0;
    q.Open(autoTx);
    // Field pointers are looked up once after Open and used for every row.
    TSDBField *id = q.FieldByIndex(0), *nm = q.FieldByIndex(1), *ts = q.FieldByIndex(2), *am = q.FieldByIndex(3),
              *opt = q.FieldByIndex(4);
    for (; !q.Eof(); q.Next()) {
      s.sum += id->AsInteger();
      // Writes into name, declared outside the loop and reused for every row.
      nm->AsStringVar(name);
      s.chars += name.size();
      s.dates += ts->AsDateTime();
      s.amounts += am->AsFloat();
      if (opt->IsNull())
        ++s.nulls;
      else
        s.sum += opt->AsInteger();
      ++s.rows;
    }
    q.Close();
    if (cursor) cn.Commit();
    mem.Stop();
    s.Done(state);
  }
  state.counters["peak_MB"] = mem.PeakMB;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The ODBC layer's rowset alone.
void BM_OdbcLinkFetch(benchmark::State& state) {
  const bool cursor = state.range(0) == 1;
  TSDBADOConnection cn;
  cn.SetParams(B().Params(cursor));
  cn.Open();
  odbc::IAdoLink& link = cn.DataBase();
  MemoryProbe mem;
  for (auto _ : state) {
    mem.Start();
    if (cursor) link.BeginTrans();
    Sums s;
    auto rs = link.Execute(U16(kSelect), {}, true, false);
    for (; !rs->Eof(); rs->MoveNext()) {
      s.sum += rs->Value(0).I;
      s.chars += rs->Value(1).S.size();
      s.dates += rs->Value(2).F;
      s.amounts += rs->Value(3).AsFloat();
      if (rs->Value(4).IsNull())
        ++s.nulls;
      else
        s.sum += rs->Value(4).I;
      ++s.rows;
    }
    // The recordset is released before the transaction commits.
    rs.reset();
    if (cursor) link.CommitTrans();
    mem.Stop();
    s.Done(state);
  }
  state.counters["peak_MB"] = mem.PeakMB;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Plain libpq in text form, the values parsed as a caller would.
void BM_PlainLibpqFetch(benchmark::State& state) {
  const bool cursor = state.range(0) == 1;
  // Connects once outside the timed loop, as the other two benchmarks do.
  PGconn* c = PQconnectdb(B().ConnInfo(B().Database).c_str());
  MemoryProbe mem;
  String name;
  auto row = [&](Sums& s, const PGresult* r, int i) {
    s.sum += std::atoi(PQgetvalue(r, i, 0));
    // Converts from UTF-8 to String, the type the other two paths give back.
    name = UTF8ToString(std::string_view(PQgetvalue(r, i, 1), PQgetlength(r, i, 1)));
    s.chars += name.size();
    int y, mo, d, h, mi, se;
    std::sscanf(PQgetvalue(r, i, 2), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
    // Not a real date, only proof that the text was parsed, e.g. 2020-01-01 00:00:05 adds 2022 +
    // 5/86400.
    s.dates += y + mo + d + (h * 3600 + mi * 60 + se) / 86400.0;
    s.amounts += std::strtod(PQgetvalue(r, i, 3), nullptr);
    if (PQgetisnull(r, i, 4))
      ++s.nulls;
    else
      s.sum += std::atoi(PQgetvalue(r, i, 4));
    ++s.rows;
  };
  for (auto _ : state) {
    mem.Start();
    Sums s;
    if (cursor) {
      Bench::Run(c, "begin");
      Bench::Run(c, std::string("declare c no scroll cursor for ") + kSelect);
      for (;;) {
        // Batches of 1000; a batch shorter than that ends the loop, so 1,000,000 rows take 1000
        // full fetches and one empty one.
        PGresult* r = PQexec(c, "fetch 1000 in c");
        int n = PQntuples(r);
        for (int i = 0; i < n; ++i) row(s, r, i);
        PQclear(r);
        if (n < 1000) break;
      }
      Bench::Run(c, "close c");
      Bench::Run(c, "commit");
    } else {
      // Without a cursor the whole result is held in client memory at once, which shows in
      // peak_MB.
      PGresult* r = PQexec(c, kSelect);
      int n = PQntuples(r);
      for (int i = 0; i < n; ++i) row(s, r, i);
      PQclear(r);
    }
    mem.Stop();
    s.Done(state);
  }
  PQfinish(c);
  state.counters["peak_MB"] = mem.PeakMB;
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Each iteration fetches a million rows, so the count is fixed at two.
BENCHMARK(BM_ADODriverFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OdbcLinkFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainLibpqFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
