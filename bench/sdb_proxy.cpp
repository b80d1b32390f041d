// 1,000,000 rows (INTEGER, VARCHAR(50), TIMESTAMP) read through the SDB proxy
// ("P2PProxy" connexion -> in-process link, or two peer-to-peer nodes on
// loopback with their AES link -> proxy server -> Firebird driver) side by
// side with the same query on the Firebird driver directly, through the same
// facade calls. Compare with pairs interleaved:
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true Counters: rows per second (items, wall clock) and the
// growth of the process's peak resident memory during the run.
// Run with ASAN_OPTIONS=detect_leaks=0 when built with sanitizers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/code_page.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/fdb_sql.h"
#include "data/firebird/sdb_fdb_connection.h"
#include "data/firebird/sdb_fdb_query.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_aliases.h"
#include "data/sdb_query.h"
#include "net/p2p/p2p_ecc.h"
#include "net/p2p/p2p_test_support.h"
#include "net/proxy/sdb_p2p_proxy.h"
#include "net/proxy/sdb_proxy_node.h"
#include "net/proxy/sdb_proxy_server.h"
#include "net/proxy/test_support/sdb_proxy_pipe.h"
#include "platform/paths.h"

namespace {

using namespace olvarn;
namespace fs = std::filesystem;

constexpr int kRows = 1000000;

double PeakRssMB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct BenchSetup {
  std::string Folder, Path;
  // The client's node first: the proxy client takes the process's first node.
  p2ptest::TTestNode Client{u"bench-client"}, Server{u"bench-server"};

  BenchSetup() {
    Folder = platform::PrivateTempFolder() + "sdb-proxy-bench-" + std::to_string(::getpid()) + "/";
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
    {
      TSDBFDBConnection cn;
      cn.SetParams(u"SERVER_NAME=" + U16(Path) + u",USER_NAME=SYSDBA");
      cn.Open();
      TSDBFDBQuery create;
      create.SetConnexion(&cn);
      TXStringList l;
      l.SetText(u"create table R (ID integer not null, NAME varchar(50), TS timestamp)");
      create.SetSQL(l.CommaText());
      int32_t n = 0;
      create.ExecSQL(n);
      cn.StartTransaction(tmNormal);
      TFDBSQL fill(cn.DataBase());
      fill.ParamCheck = false;
      fill.SetSQLText(u"execute block as declare i integer = 0; begin while (i < " + U16(std::to_string(kRows)) +
                      u") do begin insert into R values (:i, 'name number ' || :i, dateadd(:i second to timestamp "
                      u"'2020-01-01 00:00:00')); i = i + 1; end end");
      fill.ExecQuery();
      cn.Commit();
    }
    RegisterFirebirdMiddlewares();
    RegisterP2PProxyMiddleware();
    std::ofstream(Folder + "SDBAliases.ini")
        << "[DIRECT]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=" << Path << "\r\nUSER_NAME=SYSDBA\r\n"
        << "[PROXY]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=127.0.0.1\r\nDBParams=DIRECT\r\n"
        << "[NODES]\r\nMIDDLEWARE=P2PProxy\r\nP2PServer=" << StringToUTF8(Server.Address())
        << "\r\nDBParams=DIRECT\r\nP2PServerPubKeyHash=" << StringToUTF8(MachineECCPubKeyHash()) << "\r\n";
    LoadSDBAliases(U16(Folder + "SDBAliases.ini"));
    TSDBProxyServerOptions options;
    options.AllowedPeers = {u"BENCH", MachineECCPubKeyHash()};
    SetSDBProxyServerOptions(options);
    // The in-process link for the server "127.0.0.1:3562", the client's node otherwise.
    ServeSDBProxyRequestsOnNode();
    UseSDBProxyClientOverNode();
    TSDBProxyConnector nodes = SDBProxyConnector();
    SetSDBProxyConnector([nodes](const TSDBProxyTarget& target) -> std::shared_ptr<ISDBProxyLink> {
      if (target.Server != u"127.0.0.1:3562") return nodes(target);
      return testsupport::TSDBProxyPipeEnd::Create({u"bench", u"BENCH"}, {u"server", u"SERVER"}).first;
    });
  }
  ~BenchSetup() {
    FreeSDBAliases();
    // The server side ends on its link's thread: wait for it before the engine goes.
    for (int i = 0; i < 3000 && SDBProxyServerConnectionCount() > 0; ++i) ::usleep(10000);
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

BenchSetup& Setup() {
  static BenchSetup s;
  return s;
}

void ReadAll(benchmark::State& state, const char16_t* alias) {
  Setup();
  TSDBConnexion* cx = SDBAliasConnexion(alias);
  if (!cx->Opened()) cx->Open();
  const double before = PeakRssMB();
  String name;
  for (auto _ : state) {
    TSDBQuery q;
    q.SetConnexion(cx);
    q.LockOpen(u"select ID, NAME, TS from R");
    TSDBField* id = q.FieldByIndex(0);
    TSDBField* nm = q.FieldByIndex(1);
    TSDBField* ts = q.FieldByIndex(2);
    int64_t sum = 0;
    double dates = 0;
    int rows = 0;
    for (; !q.Eof(); q.Next()) {
      sum += id->AsInteger();
      nm->AsStringVar(name);
      dates += ts->AsDateTime();
      ++rows;
    }
    q.CloseUnLock();
    if (rows != kRows) state.SkipWithError("row count");
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(dates);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["peak_rss_growth_mb"] = PeakRssMB() - before;
}

void BM_DirectDriver(benchmark::State& state) { ReadAll(state, u"DIRECT"); }
void BM_ThroughProxy(benchmark::State& state) { ReadAll(state, u"PROXY"); }
void BM_ThroughNodes(benchmark::State& state) { ReadAll(state, u"NODES"); }

// Wall-clock time: through the proxy most of the work runs on the link's threads.
BENCHMARK(BM_DirectDriver)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ThroughProxy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ThroughNodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
