// The Firebird driver (TSDBFDBConnection / TSDBFDBQuery) side by side with the
// plain fbclient calls a caller would otherwise write and with SOCI's Firebird
// backend (the C++ library a caller would otherwise pick), on the same
// database file opened by the embedded engine in this process:
//  - fetching 1,000,000 rows (INTEGER, VARCHAR(50), TIMESTAMP, NUMERIC(15,2)
//    and a VARCHAR(20) that is NULL on every other row), every value read as
//    the caller's type: texts as UTF-16 (the plain loop decodes them from the
//    system code page as the driver does, /1, or only widens them, /0; SOCI's
//    text is decoded the same way), dates as TDateTime, NUMERIC as double;
//  - Insert and FacadeInsert: inserting 100,000 rows with three parameters in
//    one transaction through the driver query, and through the facade
//    (TSDBConnexion / TSDBQuery, as the tools run it), each paired with the
//    plain client loop (bench/bench_pair.h: medians of OLVARN_BENCH_PAIRS
//    pairs, wall and CPU, and their ratios);
//  - SOCI inserting the same rows.
// Run with ASAN_OPTIONS=detect_leaks=0 when built with sanitizers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

// Debian builds SOCI with its Boost integration, whose headers this program
// needs not: the integration only adds templates for Boost types.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include "bench/bench_pair.h"
#include "core/code_page.h"
#include "core/x_string_list.h"
#include "data/firebird/sdb_fdb_connection.h"
#include "data/firebird/sdb_fdb_query.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "platform/paths.h"

namespace {

using namespace olvarn;
using olvarn::bench::Pair;
namespace fs = std::filesystem;

constexpr int kFetchRows = 1000000;
constexpr int kInsertRows = 100000;

String Lines(const String& sql) {
  TXStringList l;
  l.SetText(sql);
  return l.CommaText();
}

struct BenchDatabase {
  std::string Folder, Path;
  std::unique_ptr<TSDBFDBConnection> CN;

  BenchDatabase() {
    Folder = platform::PrivateTempFolder() + "fdb-driver-bench-" + std::to_string(::getpid()) + "/";
    fs::create_directories(Folder + "lock");
    fs::create_directories(Folder + "tmp");
    ::setenv("FIREBIRD_LOCK", (Folder + "lock").c_str(), 1);
    ::setenv("FIREBIRD_TMP", (Folder + "tmp").c_str(), 1);
    CheckFirebirdClient();
    Path = Folder + "bench.fdb";
    std::string sql = "CREATE DATABASE '" + Path + "' USER 'SYSDBA' PAGE_SIZE 16384";
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    if (FDB().isc_dsql_execute_immediate(StatusVector(), &db, &tr, 0, sql.c_str(), 3, nullptr)) RaiseStatusError();
    FDB().isc_detach_database(StatusVector(), &db);
    CN = std::make_unique<TSDBFDBConnection>();
    CN->SetParams(u"SERVER_NAME=" + U16(Path) + u",USER_NAME=SYSDBA");
    CN->Open();
    Exec(u"create table R (ID integer not null, NAME varchar(50), TS timestamp, AMOUNT numeric(15,2), NOTE varchar(20))");
    Exec(u"create table W (ID integer not null, NAME varchar(50), TS timestamp)");
    // PSQL variables carry ':' inside DML, so the block bypasses the ":name" scanner.
    CN->StartTransaction(tmNormal);
    TFDBSQL fill(CN->DataBase());
    fill.ParamCheck = false;
    fill.SetSQLText(u"execute block as declare i integer = 0; begin while (i < " + IntToStrU(kFetchRows) +
                    u") do begin insert into R values (:i, 'name number ' || :i, dateadd(:i second to timestamp "
                    u"'2020-01-01 00:00:00'), :i * 1.25 - 50000.5, iif(mod(:i, 2) = 0, 'note ' || :i, null)); "
                    u"i = i + 1; end end");
    fill.ExecQuery();
    CN->Commit();
  }
  static String IntToStrU(int v) { return U16(std::to_string(v)); }
  void Exec(const String& sql) {
    TSDBFDBQuery q;
    q.SetConnexion(CN.get());
    q.SetSQL(Lines(sql));
    int32_t n = 0;
    q.ExecSQL(n);
  }
  ~BenchDatabase() {
    CN.reset();
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

// The transaction start entry of isc_start_multiple.
struct TEB {
  isc_db_handle* Database;
  int TPBLength;
  const char* TPB;
};

ISC_STATUS StartTransaction(ISC_STATUS* st, isc_tr_handle* tr, isc_db_handle* db) {
  TEB teb{db, 0, nullptr};
  return FDB().isc_start_multiple(st, tr, 1, &teb);
}

BenchDatabase& Database() {
  static BenchDatabase db;
  return db;
}

void BM_DriverFetch(benchmark::State& state) {
  BenchDatabase& b = Database();
  TSDBFDBQuery q;
  q.SetConnexion(b.CN.get());
  q.SetSQL(Lines(u"select ID, NAME, TS, AMOUNT, NOTE from R"));
  String name, note;
  for (auto _ : state) {
    int32_t autoTx = 0;
    int64_t sum = 0;
    double dates = 0, amounts = 0;
    size_t chars = 0;
    int rows = 0;
    q.Open(autoTx);
    TSDBField* id = q.FieldByIndex(0);
    TSDBField* nm = q.FieldByIndex(1);
    TSDBField* ts = q.FieldByIndex(2);
    TSDBField* am = q.FieldByIndex(3);
    TSDBField* nt = q.FieldByIndex(4);
    for (; !q.Eof(); q.Next()) {
      sum += id->AsInteger();
      nm->AsStringVar(name);
      chars += name.size();
      dates += ts->AsDateTime();
      amounts += am->AsFloat();
      if (!nt->IsNull()) {
        nt->AsStringVar(note);
        chars += note.size();
      }
      ++rows;
    }
    q.Close();
    if (rows != kFetchRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(dates);
    benchmark::DoNotOptimize(amounts);
  }
  state.SetItemsProcessed(state.iterations() * kFetchRows);
}

// Days since 1899-12-30 of a broken-down time, as a caller converts it.
double ToDateTime(const struct tm& tmv) {
  int y = tmv.tm_year + 1900, m = tmv.tm_mon + 1, d = tmv.tm_mday;
  // days from civil (proleptic Gregorian), then offset to 1899-12-30
  y -= m <= 2;
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  double days = era * 146097.0 + doe - 719468 + 25569;
  return days + (tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec) / 86400.0;
}

// Days since 1899-12-30 of a decoded timestamp, as a caller converts it.
double ToDateTime(const ISC_TIMESTAMP& t) {
  struct tm tmv;
  FDB().isc_decode_timestamp(const_cast<ISC_TIMESTAMP*>(&t), &tmv);
  return ToDateTime(tmv);
}

// One row of (ID, NAME, TS[, AMOUNT, NOTE]) as the plain calls exchange it,
// bound to a descriptor area of three or five columns.
struct PlainRow {
  std::vector<char> Area = std::vector<char>(XSQLDA_LENGTH(5));
  int32_t ID = 0;
  char Text[52 + 2] = {};
  ISC_TIMESTAMP TS{};
  int64_t Amount = 0;
  char Note[22 + 2] = {};
  short Ind[5] = {0, 0, 0, 0, 0};
  explicit PlainRow(int columns = 3) {
    DA()->version = SQLDA_VERSION1;
    DA()->sqln = static_cast<short>(columns);
  }
  XSQLDA* DA() { return reinterpret_cast<XSQLDA*>(Area.data()); }
  void Bind() {
    DA()->sqlvar[0].sqldata = reinterpret_cast<char*>(&ID);
    DA()->sqlvar[1].sqldata = Text;
    DA()->sqlvar[2].sqldata = reinterpret_cast<char*>(&TS);
    if (DA()->sqln > 3) {
      DA()->sqlvar[3].sqldata = reinterpret_cast<char*>(&Amount);
      DA()->sqlvar[4].sqldata = Note;
    }
    for (int i = 0; i < DA()->sqln; ++i) DA()->sqlvar[i].sqlind = &Ind[i];
  }
};

// A VARCHAR of the row as the caller's text.
void PlainText(const char* varying, bool decode, String& out) {
  uint16_t len = 0;
  std::memcpy(&len, varying, 2);
  // A NONE database holds text in the system code page; the caller decodes it.
  if (decode)
    out = AnsiToString(std::string_view(varying + 2, len));
  else
    out.assign(varying + 2, varying + 2 + len);  // plain widening (wrong for 0x80-0x9F)
}

void BM_PlainFetch(benchmark::State& state) {
  BenchDatabase& b = Database();
  isc_db_handle* db = &b.CN->DataBase()->Handle();
  ISC_STATUS_ARRAY st;
  const char* sql = "select ID, NAME, TS, AMOUNT, NOTE from R";
  PlainRow row(5);
  XSQLDA* out = row.DA();
  String name, note;
  for (auto _ : state) {
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    if (StartTransaction(st, &tr, db)) state.SkipWithError("start");
    FDB().isc_dsql_alloc_statement2(st, db, &stmt);
    if (FDB().isc_dsql_prepare(st, &tr, &stmt, 0, sql, 3, out)) state.SkipWithError("prepare");
    row.Bind();
    FDB().isc_dsql_execute(st, &tr, &stmt, 1, nullptr);
    int64_t sum = 0;
    double dates = 0, amounts = 0;
    size_t chars = 0;
    int rows = 0;
    const bool decode = state.range(0) != 0;
    while (FDB().isc_dsql_fetch(st, &stmt, 1, out) == 0) {
      sum += row.ID;
      PlainText(row.Text, decode, name);
      chars += name.size();
      dates += ToDateTime(row.TS);
      amounts += static_cast<double>(row.Amount) / 100.0;  // NUMERIC(15,2): scale -2
      if (row.Ind[4] >= 0) {
        PlainText(row.Note, decode, note);
        chars += note.size();
      }
      ++rows;
    }
    FDB().isc_dsql_free_statement(st, &stmt, DSQL_drop);
    FDB().isc_commit_transaction(st, &tr);
    if (rows != kFetchRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(dates);
    benchmark::DoNotOptimize(amounts);
  }
  state.SetItemsProcessed(state.iterations() * kFetchRows);
}


const String kInsertedName = u"inserted name ";

// The rows through the driver query, in one transaction (rolled back).
void DriverInsertRows(BenchDatabase& b) {
  TSDBFDBQuery q;
  q.SetConnexion(b.CN.get());
  q.SetSQL(Lines(u"insert into W (ID, NAME, TS) values (:id, :name, :ts)"));
  TSDBParam& id = q.ParamByName(u"id");
  TSDBParam& nm = q.ParamByName(u"name");
  TSDBParam& ts = q.ParamByName(u"ts");
  int32_t autoTx = 0;
  b.CN->StartTransaction(tmNormal);
  for (int i = 0; i < kInsertRows; ++i) {
    id.SetAsInteger(i);
    nm.SetAsString(kInsertedName + U16(std::to_string(i)));
    ts.SetAsDateTime(43831.0 + i / 86400.0);
    q.ExecSQL(autoTx);
  }
  b.CN->RollBack();
}

// The same rows through the facade on an attachment of its own to the file.
struct FacadeInserter {
  TSDBConnexion CX;
  explicit FacadeInserter(BenchDatabase& b) {
    try {
      RegisterFirebirdMiddlewares();
    } catch (const Exception&) {  // registered already
    }
    CX.SetMiddleware(u"FDB");
    CX.Params().Add(u"SERVER_NAME=" + U16(b.Path));
    CX.Params().Add(u"USER_NAME=SYSDBA");
    CX.Open();
  }
  void Run() {
    TSDBQuery q;
    q.SetConnexion(&CX);
    q.Lock();
    q.SetSQLText(u"insert into W (ID, NAME, TS) values (:id, :name, :ts)");
    TSDBParam& id = q.ParamByName(u"id");
    TSDBParam& nm = q.ParamByName(u"name");
    TSDBParam& ts = q.ParamByName(u"ts");
    CX.StartTransaction();
    for (int i = 0; i < kInsertRows; ++i) {
      id.SetAsInteger(i);
      nm.SetAsString(kInsertedName + U16(std::to_string(i)));
      ts.SetAsDateTime(43831.0 + i / 86400.0);
      q.ExecSQL();
    }
    CX.Rollback();
    q.UnLock();
  }
};

// The same rows with the plain client calls, one prepared statement.
void PlainInsertRows(BenchDatabase& b, benchmark::State& state) {
  isc_db_handle* db = &b.CN->DataBase()->Handle();
  ISC_STATUS_ARRAY st;
  const char* sql = "insert into W (ID, NAME, TS) values (?, ?, ?)";
  PlainRow row;
  XSQLDA* in = row.DA();
  isc_tr_handle tr = 0;
  isc_stmt_handle stmt = 0;
  if (StartTransaction(st, &tr, db)) state.SkipWithError("start");
  FDB().isc_dsql_alloc_statement2(st, db, &stmt);
  if (FDB().isc_dsql_prepare(st, &tr, &stmt, 0, sql, 3, nullptr)) state.SkipWithError("prepare");
  FDB().isc_dsql_describe_bind(st, &stmt, 1, in);
  row.Bind();
  for (int i = 0; i < kInsertRows; ++i) {
    row.ID = i;
    std::string s = StringToAnsi(kInsertedName + U16(std::to_string(i)));  // the caller's text, narrowed
    uint16_t len = static_cast<uint16_t>(s.size());
    std::memcpy(row.Text, &len, 2);
    std::memcpy(row.Text + 2, s.data(), len);
    in->sqlvar[1].sqllen = 50;
    double v = 43831.0 + i / 86400.0;
    time_t secs = static_cast<time_t>((v - 25569.0) * 86400.0 + 0.5);
    struct tm tmv;
    gmtime_r(&secs, &tmv);
    FDB().isc_encode_timestamp(&tmv, &row.TS);
    if (FDB().isc_dsql_execute(st, &tr, &stmt, 1, in)) {
      state.SkipWithError("execute");
      break;
    }
  }
  FDB().isc_dsql_free_statement(st, &stmt, DSQL_drop);
  FDB().isc_rollback_transaction(st, &tr);
}

void Insert(benchmark::State& state) {
  BenchDatabase& b = Database();
  Pair pair;
  for (auto _ : state) pair.Run(state, [&] { DriverInsertRows(b); }, [&] { PlainInsertRows(b, state); });
  pair.Report(state);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

void FacadeInsert(benchmark::State& state) {
  BenchDatabase& b = Database();
  FacadeInserter facade(b);
  Pair pair;
  for (auto _ : state) pair.Run(state, [&] { facade.Run(); }, [&] { PlainInsertRows(b, state); });
  pair.Report(state);
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

// SOCI's Firebird backend on its own attachment to the same file.
soci::session& SociSession() {
  static soci::session session(*soci::factory_firebird(), "service=" + Database().Path + " user=SYSDBA");
  return session;
}

void BM_SociFetch(benchmark::State& state) {
  soci::session& sql = SociSession();
  int id = 0;
  std::string nm, nt;
  std::tm ts{};
  double amount = 0;
  soci::indicator noteInd = soci::i_ok;
  String name, note;
  for (auto _ : state) {
    int64_t sum = 0;
    double dates = 0, amounts = 0;
    size_t chars = 0;
    int rows = 0;
    soci::transaction tr(sql);
    soci::statement st = (sql.prepare << "select ID, NAME, TS, AMOUNT, NOTE from R", soci::into(id),
                          soci::into(nm), soci::into(ts), soci::into(amount), soci::into(nt, noteInd));
    st.execute();
    while (st.fetch()) {
      sum += id;
      name = AnsiToString(nm);
      chars += name.size();
      dates += ToDateTime(ts);
      amounts += amount;
      if (noteInd == soci::i_ok) {
        note = AnsiToString(nt);
        chars += note.size();
      }
      ++rows;
    }
    tr.commit();
    if (rows != kFetchRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(dates);
    benchmark::DoNotOptimize(amounts);
  }
  state.SetItemsProcessed(state.iterations() * kFetchRows);
}

void BM_SociInsert(benchmark::State& state) {
  soci::session& sql = SociSession();
  int id = 0;
  std::string nm;
  std::tm ts{};
  const String base = u"inserted name ";
  for (auto _ : state) {
    soci::transaction tr(sql);
    soci::statement st = (sql.prepare << "insert into W (ID, NAME, TS) values (:id, :name, :ts)", soci::use(id),
                          soci::use(nm), soci::use(ts));
    for (int i = 0; i < kInsertRows; ++i) {
      id = i;
      nm = Utf16ToUtf8(base + U16(std::to_string(i)));  // the caller's text, narrowed
      double v = 43831.0 + i / 86400.0;
      time_t secs = static_cast<time_t>((v - 25569.0) * 86400.0 + 0.5);
      gmtime_r(&secs, &ts);
      st.execute(true);
    }
    tr.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}

BENCHMARK(BM_PlainFetch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DriverFetch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SociFetch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Insert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(olvarn::bench::PairCount());
BENCHMARK(FacadeInsert)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(olvarn::bench::PairCount());
BENCHMARK(BM_SociInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
