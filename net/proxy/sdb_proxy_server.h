// The server side of the SDB proxy: one server-side connection per link that
// sent an SDB request, owning a local connexion, a pool of idle queries and
// the queries in progress, whose results are streamed a chunk at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/date_time.h"
#include "core/object.h"
#include "core/streams.h"
#include "core/types.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "net/proxy/sdb_proxy_link.h"

namespace olvarn {

// Who may open what. Read from section "P2P" of the settings on first use
// ("SDBProxyAllowedPeers": comma text of public-key hashes; "Forwarding":
// Boolean text, off unless set); hosts and tests may set them.
struct TSDBProxyServerOptions {
  // Peers (public-key hashes, or P2PLegacyKeyIdentity of the key an older
  // peer proved) that may open aliases and read the alias list. No one else
  // may, whatever credentials it brings; empty: no one.
  std::vector<String> AllowedPeers;
  // Whether a client may send a complete parameter list instead of an alias name.
  bool Forwarding = false;
  // The maintenance file; empty: the program's path followed by "criticalstop.txt".
  String MaintenanceFile;
  // The protocol version the server speaks ("SDBProxyVersion"): "v3.00", or
  // "v3.10" (serializable transactions, rolling back to and releasing
  // savepoints), or "v2.20" (without the read-only transaction, the crypt
  // and the query-log requests). Clients up to that version are accepted.
  String ProtocolVersion = u"v3.00";
};
// The query log of what the server runs, installed by a program that keeps
// one. Called only for connections whose alias names a query-log database
// ("QueryLogDB"), never for statements that bypass the log.
struct TSDBProxyQueryLog {
  // Prepares the entries of a statement before it runs; the returned call
  // posts them once it succeeded (a failed statement logs nothing).
  std::function<std::function<void()>(const String& queryLogDB, const String& sql, const TSDBP2PParamList& params)>
      PrepareExecSQL;
  // "StartTransaction", "Commit" or "RollBack" of a server connection.
  std::function<void(const String& queryLogDB, const String& event)> LogTransaction;
};
void SetSDBProxyQueryLog(TSDBProxyQueryLog log);

void SetSDBProxyServerOptions(const TSDBProxyServerOptions& options);
TSDBProxyServerOptions SDBProxyServerOptions();

class TSDBP2PServerSideConn;

class TServerSideQueryContainer {
 public:
  explicit TServerSideQueryContainer(TSDBP2PServerSideConn* owner);
  bool DoQueryFetch();

  bool FFieldDataSent = false;
  bool FIdleEventRegistered = false;
  TSDBP2PServerSideConn* FOwner;
  int64_t FQueryID = 0;
  int64_t FQueryIterator = 0;
  RawByteString FQueryName;
  TSDBQuery* FQuery = nullptr;
  TMemoryStream FMemStream;
  TDateTime FCreateTimeStamp = 0;
  String FSQL;
  TSDBP2PParamList FParams;
  bool FBypassQueryLog = false;
  int64_t FMaxRowCount = 0;
  int64_t FRowsSent = 0;
  intptr_t FMaxBlobSize = 0;
  TSDBFieldRefs FFields;
};

class TSDBP2PServerSideConn : public TObject {
  OLVARN_CLASS(TSDBP2PServerSideConn)
 public:
  TSDBP2PServerSideConn(ISDBProxyLink& link, const TPOSDBRequest& request);
  ~TSDBP2PServerSideConn() override;

  // Runs the request by its name (one Do... operation per request).
  void Dispatch(TPOSDBRequest& request);
  // Sends the "Exception" reply, or drops it when the link is gone.
  void RaiseException(const String& text, int64_t queryID);
  TPOSDBReply SpawnReply(const RawByteString& name, RawByteString data, bool fast = true) const;
  bool Send(TPOSDBReply reply);
  void ReleaseQuery(TServerSideQueryContainer* container);
  ISDBProxyLink* Link() const { return FP2PConnection; }

  int32_t FClientVersion = 0;
  int32_t FServerVersion = 0;  // of the protocol this server speaks
  uint8_t FSDBFieldFormat = 0;
  int64_t FConnexionID = 0;
  TSDBProxyCompression FP2PCompression = p2pcFast;
  std::unique_ptr<TSDBConnexion> FConnexion;
  bool FInTransaction = false;
  // A statement of the open transaction failed: its commit is refused.
  bool FTransactionFailed = false;
  int32_t FCurrentTransactionIterator = 0;
  uint32_t FTotalServedQueries = 0, FTotalAutoTx = 0, FTotalTransactions = 0;
  // The alias's query-log database; empty: nothing is logged.
  String FQueryLogDB;
  // The link's byte counters, kept when it ends.
  int64_t FPostTotalSent = 0, FPostTotalReceived = 0;

  // The requests, each on the link's thread ("StartTrans", "StartTransRO"
  // and "StartTransSE" start a transaction; "CryptEncrypt" and
  // "CryptDecrypt" go to DoCrypt).
  void DoOpenDB(TPOSDBRequest& request);
  void DoOpenQuery(TPOSDBRequest& request);
  void DoExecSQL(TPOSDBRequest& request);
  void DoCloseQuery(TPOSDBRequest& request);
  void StartTransaction(TPOSDBRequest& request);
  void Commit(TPOSDBRequest& request);
  void RollBack(TPOSDBRequest& request);
  void DoSavePoint(TPOSDBRequest& request);
  void DoRollBackToSavePoint(TPOSDBRequest& request);
  void DoReleaseSavePoint(TPOSDBRequest& request);
  void DoDBEngine(TPOSDBRequest& request);
  void DoDBLocationString(TPOSDBRequest& request);
  void DoCrypt(TPOSDBRequest& request);
  void DoTableNames(TPOSDBRequest& request);
  void DoIndexDefs(TPOSDBRequest& request);
  void DoFieldDefs(TPOSDBRequest& request);
  void DoForeignKeyDefs(TPOSDBRequest& request);
  void DoReferencedByTables(TPOSDBRequest& request);
  void DoPrimaryKeyDef(TPOSDBRequest& request);
  void DoCheckConstraintsDefs(TPOSDBRequest& request);
  void DoTriggersDefs(TPOSDBRequest& request);
  void DoSequenceNames(TPOSDBRequest& request);
  void DoSequenceProps(TPOSDBRequest& request);
  void DoSequenceGenerate(TPOSDBRequest& request);
  void DoSequenceSet(TPOSDBRequest& request);
  void DoQueryLogCheckpoint(TPOSDBRequest& request);
  void DoQueryLogDB(TPOSDBRequest& request);

 private:
  void CheckConnexion();
  void EndTransaction(TPOSDBRequest& request, bool commit);
  void EndSavePoint(TPOSDBRequest& request, bool release);
  void ReplyTableCall(TPOSDBRequest& request, String (TSDBConnexion::*call)(const String&));
  TServerSideQueryContainer* AllocateQuery(TPOSDBRequest& request);
  TSDBQuery* AcquireLockedQuery();
  void ReleaseLockedQuery(TSDBQuery* query);
  void LogTransaction(const String& event);
  [[noreturn]] void RaiseForContainer(TServerSideQueryContainer& c, const Exception& e);
  void Reply(const TPOSDBRequest& request, const RawByteString& data);

  ISDBProxyLink* FP2PConnection;
  std::vector<std::unique_ptr<TSDBQuery>> FAvailableQueries;
  std::vector<TServerSideQueryContainer*> FActiveQueries;
  std::mutex FActiveQueriesLock;
};

// Process-wide totals of the server-side connections that have ended.
struct TSDBProxyServerTotals {
  int64_t Connections = 0, Queries = 0, AutoTx = 0, Transactions = 0, BytesSent = 0, BytesReceived = 0;
};
TSDBProxyServerTotals SDBProxyServerTotals();
// Server-side connections alive now.
int32_t SDBProxyServerConnectionCount();

// The slowest recent queries of the server, slowest first.
struct TSDBP2PTopQuery {
  String RemoteHost, Middleware, SQLText;
  double DurationSeconds = 0;
  TDateTime TimeStamp = 0;
};
class TSDBP2PTopQueries {
 public:
  static constexpr size_t kMaxEntries = 20;
  // Records a finished query after dropping entries of more than 3 days: it
  // goes after every entry at least as slow; a full list drops its fastest,
  // and a query slower than none of a full list is not kept.
  void Suggest(const String& remoteHost, const String& middleware, double seconds, const String& sql,
               TDateTime now = Now());
  void Tidy(TDateTime now = Now());
  std::vector<TSDBP2PTopQuery> Entries() const;
  void Clear();

 private:
  mutable std::mutex FLock;
  std::vector<TSDBP2PTopQuery> FList;
};
TSDBP2PTopQueries& SDBProxyTopQueries();

}  // namespace olvarn
