/*
 * Serves the server side of the SDB proxy. ExecuteSDBRequest answers requests without a connection
 * (ConnexionID 0) itself and routes all others to the TSDBP2PServerSideConn kept in the link's
 * TagObject; that object is created by the link's first such request and deleted by the link's
 * destroy notification. The connection dispatches requests by name through a table gated by
 * protocol version, and OpenDB must succeed before any handler that calls CheckConnexion can work.
 * Each query lives in a container listed in FActiveQueries, and its TSDBQuery returns to the
 * FAvailableQueries pool when the container is released. A result goes out in chunks: the first
 * with the open reply, the rest from the link's idle event until the end marker. Process-wide
 * options, query-log hooks, totals, the live count and the top-queries list are each kept behind
 * their own mutex or atomic.
 */
#include "net/proxy/sdb_proxy_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/app_settings.h"
#include "core/date_time.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/sdb_aliases.h"
#include "net/proxy/sdb_proxy_trace.h"
#include "platform/paths.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBP2PServerSideConn, TObject)

namespace {

// GOptionsLock guards both GOptions and GOptionsRead. The first reader fills the options from the
// settings unless SetSDBProxyServerOptions has already set them.
std::mutex GOptionsLock;
bool GOptionsRead = false;
TSDBProxyServerOptions GOptions;

// Each connection adds its counts to these totals when it is destroyed.
std::mutex GTotalsLock;
TSDBProxyServerTotals GTotals;
// GLiveServers is raised in the connection constructor and lowered only at the very end of the
// destructor.
std::atomic<int32_t> GLiveServers{0};
// GNextMaintenanceCheck is a tick count in milliseconds. Before that time OpenDB skips the
// maintenance-file check, and its start value 0 makes the first open check.
std::atomic<uint64_t> GNextMaintenanceCheck{0};

// A chunk keeps taking rows while the stream position is at most 0x3FFFF (262143 bytes), so one
// row may carry it past that size.
constexpr int64_t kChunkLimit = 0x3FFFF;
// After a chunk is sent, a buffer whose capacity has grown above 0x100000 (1 MiB) is cleared.
constexpr int64_t kStreamCap = 0x100000;

RawByteString ServerToU8(StringView s) { return StringToUTF8(s); }
String ServerFromU8(std::string_view b) { return UTF8ToString(b); }

// A peer without a key hash is never admitted. Hashes are compared without regard to case.
bool PeerAllowed(ISDBProxyLink& link) {
  const TSDBProxyServerOptions options = SDBProxyServerOptions();
  const String hash = link.PeerKeyHash();
  if (hash.empty()) return false;
  return std::any_of(options.AllowedPeers.begin(), options.AllowedPeers.end(),
                     [&](const String& h) { return SameText(h, hash); });
}

// Admission of a peer: only the peers of the allow list, whatever they bring.
// The refusal is logged with the peer's key, so that an administrator can
// add it to the list.
void CheckPeerAllowed(ISDBProxyLink& link) {
  if (PeerAllowed(link)) return;
  const String hash = link.PeerKeyHash();
  SDBLogMessage(hash.empty() ? Format(u"SDB proxy: peer \"%s\" refused, its key is unknown", {link.PeerMachineName()})
                             : Format(u"SDB proxy: peer \"%s\" refused, its key hash %s is not in SDBProxyAllowedPeers",
                                      {link.PeerMachineName(), hash}));
  throw ESDBP2PException(u"P2P peer not allowed");
}

// Whether the database behind these parameters checks a user name and a
// password: an embedded Firebird database (a local file name) and SQLite
// files open for whoever can read them, whatever credentials are given.
bool EngineChecksCredentials(const String& middleware, const TXStringList& params) {
  // Middleware starting with "SQLITE" returns false, and any middleware other than FDB or IBX
  // returns true. For FDB and IBX the SERVER_NAME decides. For example, "srv:/data/a.fdb" has its
  // colon at index 3 and goes to a server (true), while "c:\data\a.fdb" (colon at 1),
  // "/data/a.fdb" and an empty name are local (false).
  const String m = UpperCase(Trim(middleware));
  if (m.rfind(u"SQLITE", 0) == 0) return false;
  if (m != u"FDB" && m != u"IBX") return true;
  const String name = LowerCase(Trim(params.GetValue(u"SERVER_NAME")));
  for (const char16_t* remote : {u"inet://", u"inet4://", u"inet6://", u"wnet://"})
    if (name.rfind(remote, 0) == 0) return true;
  if (name.rfind(u"xnet://", 0) == 0) return false;
  // Requiring the colon past index 1 excludes a one-letter drive such as "c:".
  const size_t colon = name.find(u':');
  // "host:path" and "host/port:path" go to a server; a drive letter or an
  // absolute path is a local file.
  return colon != String::npos && colon > 1 && name[0] != u'/';
}

// Prints the GUID in braced uppercase form, 38 characters, which fits the 40-byte buffer with its
// terminator.
String GUIDToString(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return UTF8ToString(buf);
}

}  // namespace

// Setting the flag stops a later SDBProxyServerOptions call from overwriting these options with
// the settings.
void SetSDBProxyServerOptions(const TSDBProxyServerOptions& options) {
  std::lock_guard<std::mutex> g(GOptionsLock);
  GOptions = options;
  GOptionsRead = true;
}

TSDBProxyServerOptions SDBProxyServerOptions() {
  std::lock_guard<std::mutex> g(GOptionsLock);
  // The settings are read once per process. Empty entries of the peer list are dropped, Forwarding
  // defaults to "N", and a version that IsSDBProxyServerVersion rejects keeps the default
  // ProtocolVersion.
  if (!GOptionsRead) {
    GOptionsRead = true;
    TXStringList peers;
    peers.SetCommaText(ReadSettingsString(u"P2P", u"SDBProxyAllowedPeers", u""));
    for (int i = 0; i < peers.Count(); ++i)
      if (!Trim(peers[i]).empty()) GOptions.AllowedPeers.push_back(Trim(peers[i]));
    GOptions.Forwarding = TextToBooleanDef(ReadSettingsString(u"P2P", u"Forwarding", u"N"), false);
    const String version = Trim(ReadSettingsString(u"P2P", u"SDBProxyVersion", u""));
    if (IsSDBProxyServerVersion(version)) GOptions.ProtocolVersion = version;
  }
  // Callers get a copy, taken under the lock.
  return GOptions;
}

std::mutex GQueryLogLock;
TSDBProxyQueryLog GQueryLog;

void SetSDBProxyQueryLog(TSDBProxyQueryLog log) {
  std::lock_guard<std::mutex> g(GQueryLogLock);
  GQueryLog = std::move(log);
}

TSDBProxyQueryLog SDBProxyQueryLog() {
  std::lock_guard<std::mutex> g(GQueryLogLock);
  return GQueryLog;
}

// The copy is taken under the lock, so the counters in it belong together.
TSDBProxyServerTotals SDBProxyServerTotals() {
  std::lock_guard<std::mutex> g(GTotalsLock);
  return GTotals;
}
int32_t SDBProxyServerConnectionCount() { return GLiveServers; }

// TDateTime counts days, so 3.0 drops entries more than three days old.
void TSDBP2PTopQueries::Tidy(TDateTime now) {
  std::lock_guard<std::mutex> g(FLock);
  std::erase_if(FList, [now](const TSDBP2PTopQuery& q) { return now - q.TimeStamp > 3.0; });
}

// Keeps the list in descending order of duration, with at most kMaxEntries entries. The new entry
// goes before the first shorter one, or after entries of equal duration. When the list is full and
// no entry is shorter, the suggestion is dropped; otherwise the shortest entry is popped first.
// For example, with a limit of 3, [5,3,1] plus 2 becomes [5,3,2].
void TSDBP2PTopQueries::Suggest(const String& remoteHost, const String& middleware, double seconds,
                                const String& sql, TDateTime now) {
  Tidy(now);
  std::lock_guard<std::mutex> g(FLock);
  auto at = std::find_if(FList.begin(), FList.end(), [seconds](const TSDBP2PTopQuery& q) { return q.DurationSeconds < seconds; });
  if (at == FList.end() && FList.size() >= kMaxEntries) return;
  const size_t index = size_t(at - FList.begin());
  if (FList.size() >= kMaxEntries) FList.pop_back();
  FList.insert(FList.begin() + ptrdiff_t(index), TSDBP2PTopQuery{remoteHost, middleware, sql, seconds, now});
}

std::vector<TSDBP2PTopQuery> TSDBP2PTopQueries::Entries() const {
  std::lock_guard<std::mutex> g(FLock);
  return FList;
}

void TSDBP2PTopQueries::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  FList.clear();
}

// A function-local static, built on first use and shared by every connection.
TSDBP2PTopQueries& SDBProxyTopQueries() {
  static TSDBP2PTopQueries list;
  return list;
}

// ---- dispatch --------------------------------------------------------------------------

void ExecuteSDBRequest(ISDBProxyLink& link, TPOSDBRequest& request) {
  // A request without a name gets no reply.
  if (request.Request.empty()) return;
  try {
    // ConnexionID 0 marks requests outside any connection. ServerVersion is answered to any peer
    // and SDBAliases only to allowed peers; any other name is ignored without a reply.
    if (request.ConnexionID == 0) {
      TPOSDBReply reply;
      reply.Reply = request.Request;
      if (request.Request == "ServerVersion") {
        reply.Data = ServerToU8(SDBProxyServerOptions().ProtocolVersion);
      } else if (request.Request == "SDBAliases") {
        // The alias list tells what the server reaches: allowed peers only.
        CheckPeerAllowed(link);
        const TSDBAliasesLock aliases;
        reply.Data = ServerToU8(aliases->AliasesDetailsAsCommaText());
      } else {
        return;
      }
      link.SendReply(std::move(reply));
      return;
    }
    // The first request with a non-zero ConnexionID creates the connection, which fixes its ID
    // from that request. Every later request on the link reaches the same object.
    auto* conn = dynamic_cast<TSDBP2PServerSideConn*>(link.TagObject);
    if (!conn) conn = new TSDBP2PServerSideConn(link, request);  // owned by the link's destroy notification
    conn->Dispatch(request);
  } catch (const Exception& e) {
    // Class and message only: the crash report of the server stays on the server.
    const String text = e.ClassName() + u", " + e.Message() + u"\n";
    // With a connection, the error is traced and sent under the connection's ID. Without one, the
    // request's IDs are echoed, as long as the link is still alive.
    if (auto* conn = dynamic_cast<TSDBP2PServerSideConn*>(link.TagObject)) {
      conn->RaiseException(text, request.QueryID);
    } else if (link.Alive()) {
      TPOSDBReply reply;
      reply.ConnexionID = request.ConnexionID;
      reply.QueryID = request.QueryID;
      reply.Reply = "Exception";
      reply.Data = ServerToU8(text);
      link.SendReply(std::move(reply));
    }
  }
}

// ---- server-side connection ------------------------------------------------------------

TSDBP2PServerSideConn::TSDBP2PServerSideConn(ISDBProxyLink& link, const TPOSDBRequest& request)
    : FConnexionID(request.ConnexionID), FP2PConnection(&link) {
  // Registering as TagObject lets ExecuteSDBRequest find this object for later requests.
  link.TagObject = this;
  // The callback saves the byte counters while the link still exists and clears both
  // back-pointers, so the destructor neither touches the link nor removes this notification a
  // second time.
  link.DestroyNotification(this, [this] {
    FPostTotalSent = FP2PConnection->BytesSent();
    FPostTotalReceived = FP2PConnection->BytesReceived();
    FP2PConnection->TagObject = nullptr;
    FP2PConnection = nullptr;
    delete this;
  });
  ++GLiveServers;
}

// The link is still attached only when this object is deleted other than through the destroy
// notification. In that case the notification is removed so that it cannot delete the object
// again.
TSDBP2PServerSideConn::~TSDBP2PServerSideConn() {
  if (FP2PConnection) {
    FPostTotalSent = FP2PConnection->BytesSent();
    FPostTotalReceived = FP2PConnection->BytesReceived();
    FP2PConnection->RemoveDestroyNotification(this);
    FP2PConnection->TagObject = nullptr;
  }
  // Each pass shrinks the list, either in ReleaseQuery or in the handler, so the loop ends even
  // when releases fail.
  while (!FActiveQueries.empty()) {
    try {
      ReleaseQuery(FActiveQueries.back());
    } catch (const Exception& e) {
      SDBLogMessage(u"SDB proxy: releasing a query failed, " + e.Message());
      std::lock_guard<std::mutex> g(FActiveQueriesLock);
      if (!FActiveQueries.empty()) FActiveQueries.pop_back();
    }
  }
  TraceConnection(FConnexionID, {}, u"Close");
  {
    std::lock_guard<std::mutex> g(GTotalsLock);
    ++GTotals.Connections;
    GTotals.Queries += FTotalServedQueries;
    GTotals.AutoTx += FTotalAutoTx;
    GTotals.Transactions += FTotalTransactions;
    GTotals.BytesSent += FPostTotalSent;
    GTotals.BytesReceived += FPostTotalReceived;
  }
  // The pooled queries are freed before the connexion they were bound to with SetConnexion.
  FAvailableQueries.clear();
  if (FConnexion) {
    try {
      // A transaction still open is rolled back. A failure is only logged, because this runs in a
      // destructor.
      if (FConnexion->InTransaction()) FConnexion->Rollback();
    } catch (const Exception& e) {
      SDBLogMessage(u"SDB proxy: rollback at the end of a link failed, " + e.Message());
    }
  }
  if (FP2PConnection) FP2PConnection->Terminate();
  FConnexion.reset();
  // Counted out only once its connexion is closed: whoever waits for the count
  // to reach 0 (a program about to shut the database engine down) must not
  // find it there while the connexion is still detaching.
  --GLiveServers;
}

// With fast set the reply uses p2pcFast; otherwise it uses the compression chosen at OpenDB.
TPOSDBReply TSDBP2PServerSideConn::SpawnReply(const RawByteString& name, RawByteString data, bool fast) const {
  TPOSDBReply r;
  r.ConnexionID = FConnexionID;
  r.Reply = name;
  r.Data = std::move(data);
  r.Compression = fast ? p2pcFast : FP2PCompression;
  return r;
}

// Returns false once the link has gone.
bool TSDBP2PServerSideConn::Send(TPOSDBReply reply) {
  return FP2PConnection && FP2PConnection->SendReply(std::move(reply));
}

// The reply echoes the request's name, and its QueryID stays 0.
void TSDBP2PServerSideConn::Reply(const TPOSDBRequest& request, const RawByteString& data) {
  Send(SpawnReply(request.Request, data));
}

// The error is traced even when the link has gone. The QueryID lets the client match the error to
// its query.
void TSDBP2PServerSideConn::RaiseException(const String& text, int64_t queryID) {
  TraceConnection(FConnexionID, {}, text);
  if (!FP2PConnection) return;
  TPOSDBReply r = SpawnReply("Exception", ServerToU8(text), false);
  r.QueryID = queryID;
  Send(std::move(r));
}

void TSDBP2PServerSideConn::CheckConnexion() {
  if (!FConnexion) throw ESDBP2PException(u"SDB not connected.");
}

namespace {

using TRequestHandler = void (TSDBP2PServerSideConn::*)(TPOSDBRequest&);
// SinceVersion is compared with the server's version number (M * 256 + mm), not with the client's.
struct TRequestEntry {
  const char* Name;
  TRequestHandler Handler;
  // The oldest protocol of this server that serves the request.
  int32_t SinceVersion;
};

// What the server side serves, by request name. Requests that the protocol
// this server speaks does not know are ignored, as unknown ones are.
const TRequestEntry kRequests[] = {
    {"OpenDB", &TSDBP2PServerSideConn::DoOpenDB, 0},
    {"OpenQuery", &TSDBP2PServerSideConn::DoOpenQuery, 0},
    {"ExecSQL", &TSDBP2PServerSideConn::DoExecSQL, 0},
    {"CloseQuery", &TSDBP2PServerSideConn::DoCloseQuery, 0},
    {"StartTrans", &TSDBP2PServerSideConn::StartTransaction, 0},
    {"StartTransRO", &TSDBP2PServerSideConn::StartTransaction, kProxyVersion300},
    {"StartTransSE", &TSDBP2PServerSideConn::StartTransaction, kProxyVersion310},
    {"Commit", &TSDBP2PServerSideConn::Commit, 0},
    {"RollBack", &TSDBP2PServerSideConn::RollBack, 0},
    {"SavePoint", &TSDBP2PServerSideConn::DoSavePoint, 0},
    {"RollBackToSavePoint", &TSDBP2PServerSideConn::DoRollBackToSavePoint, kProxyVersion310},
    {"ReleaseSavePoint", &TSDBP2PServerSideConn::DoReleaseSavePoint, kProxyVersion310},
    {"DBEngine", &TSDBP2PServerSideConn::DoDBEngine, 0},
    {"DBLocationString", &TSDBP2PServerSideConn::DoDBLocationString, 0},
    {"CryptEncrypt", &TSDBP2PServerSideConn::DoCrypt, kProxyVersion300},
    {"CryptDecrypt", &TSDBP2PServerSideConn::DoCrypt, kProxyVersion300},
    {"TableNames", &TSDBP2PServerSideConn::DoTableNames, 0},
    {"IndexDefs", &TSDBP2PServerSideConn::DoIndexDefs, 0},
    {"FieldDefs", &TSDBP2PServerSideConn::DoFieldDefs, 0},
    {"ForeignKeyDefs", &TSDBP2PServerSideConn::DoForeignKeyDefs, 0},
    {"ReferencedByTables", &TSDBP2PServerSideConn::DoReferencedByTables, 0},
    {"PrimaryKeyDef", &TSDBP2PServerSideConn::DoPrimaryKeyDef, 0},
    {"CheckConstraintsDefs", &TSDBP2PServerSideConn::DoCheckConstraintsDefs, 0},
    {"TriggersDefs", &TSDBP2PServerSideConn::DoTriggersDefs, 0},
    {"SequenceNames", &TSDBP2PServerSideConn::DoSequenceNames, 0},
    {"SequenceProps", &TSDBP2PServerSideConn::DoSequenceProps, 0},
    {"SequenceGenerate", &TSDBP2PServerSideConn::DoSequenceGenerate, 0},
    {"SequenceSet", &TSDBP2PServerSideConn::DoSequenceSet, 0},
    {"QueryLogCheckpoint", &TSDBP2PServerSideConn::DoQueryLogCheckpoint, kProxyVersion300},
    {"QueryLogDB", &TSDBP2PServerSideConn::DoQueryLogDB, kProxyVersion300},
};

}  // namespace

// The server version is worked out once per connection. For example, "v3.00" gives 768, which
// serves the 0x300 entries but not the 0x30A (778, "v3.10") ones. A known request too new for that
// version returns just as an unknown one does.
void TSDBP2PServerSideConn::Dispatch(TPOSDBRequest& request) {
  if (FServerVersion == 0) FServerVersion = ProxyVersionNumber(ServerToU8(SDBProxyServerOptions().ProtocolVersion));
  for (const TRequestEntry& entry : kRequests)
    if (request.Request == entry.Name) {
      if (FServerVersion >= entry.SinceVersion) (this->*entry.Handler)(request);
      return;
    }
  // Unknown requests are ignored.
}

// The request name picks the mode: "StartTransRO" is read-only, "StartTransSE" serializable,
// anything else normal.
void TSDBP2PServerSideConn::StartTransaction(TPOSDBRequest& request) {
  CheckConnexion();
  const RawByteString& name = request.Request;
  FConnexion->StartTransaction(name == "StartTransRO" ? tmReadOnly : name == "StartTransSE" ? tmSerializable : tmNormal);
  // A new iteration number tags this transaction's trace lines until it ends.
  FCurrentTransactionIterator = NextTransactionIteration();
  FInTransaction = true;
  // Clearing the failed flag keeps a failure of an earlier transaction from blocking this one's
  // commit.
  FTransactionFailed = false;
  ++FTotalTransactions;
  TraceTransaction(FConnexionID, FCurrentTransactionIterator, u"StartTransaction");
  LogTransaction(u"StartTransaction");
  // Only the serializable start, asked by the newer clients, is answered.
  if (name == "StartTransSE") Reply(request, {});
}

void TSDBP2PServerSideConn::Commit(TPOSDBRequest& request) { EndTransaction(request, true); }
void TSDBP2PServerSideConn::RollBack(TPOSDBRequest& request) { EndTransaction(request, false); }

// FInTransaction is cleared first, so even if the commit throws, later ExecSQL acknowledgements
// are no longer delayed.
void TSDBP2PServerSideConn::EndTransaction(TPOSDBRequest& request, bool commit) {
  FInTransaction = false;
  CheckConnexion();
  const bool failed = FTransactionFailed;
  FTransactionFailed = false;
  if (commit && failed) {
    // A statement sent without waiting failed: committing the others would
    // store half of what the client asked for.
    TraceTransaction(FConnexionID, FCurrentTransactionIterator, u"RollBack");
    FCurrentTransactionIterator = 0;
    FConnexion->Rollback();
    LogTransaction(u"RollBack");
    // The exception travels up to ExecuteSDBRequest, which sends it to the client as an
    // "Exception" reply.
    throw ESDBP2PException(u"Commit refused: a statement of the transaction failed, the transaction was rolled back");
  }
  TraceTransaction(FConnexionID, FCurrentTransactionIterator, commit ? u"Commit" : u"RollBack");
  FCurrentTransactionIterator = 0;
  if (commit)
    FConnexion->Commit();
  else
    FConnexion->Rollback();
  LogTransaction(commit ? u"Commit" : u"RollBack");
  // Only clients from 0x104 (260, "v1.04") on get an acknowledgement, and only when the request
  // carries no data.
  if (FClientVersion >= 0x104 && request.Data.empty()) Reply(request, {});
}

void TSDBP2PServerSideConn::DoSavePoint(TPOSDBRequest& request) {
  CheckConnexion();
  TraceTransaction(FConnexionID, FCurrentTransactionIterator, u"SavePoint");
  // The reply carries the savepoint name that the connexion returned.
  Reply(request, ServerToU8(FConnexion->SavePoint()));
}

void TSDBP2PServerSideConn::DoRollBackToSavePoint(TPOSDBRequest& request) { EndSavePoint(request, false); }
void TSDBP2PServerSideConn::DoReleaseSavePoint(TPOSDBRequest& request) { EndSavePoint(request, true); }

// The request data is the savepoint's name. The held connection stays scoped to the check and the
// call, and the trace names the request ("RollBackToSavePoint" or "ReleaseSavePoint").
void TSDBP2PServerSideConn::EndSavePoint(TPOSDBRequest& request, bool release) {
  CheckConnexion();
  const String savePoint = ServerFromU8(request.Data);
  {
    const TSDBHeldConnection cx(*FConnexion, u"EndSavePoint");
    if (!cx->InTransaction()) throw ESDBException(u"Not in transaction");
    if (release)
      cx->ReleaseSavePoint(savePoint);
    else
      cx->RollbackToSavePoint(savePoint);
  }
  TraceTransaction(FConnexionID, FCurrentTransactionIterator, UTF8ToString(request.Request));
  Reply(request, {});
}

void TSDBP2PServerSideConn::DoDBEngine(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, ServerToU8(DBEngineShortName(FConnexion->DBEngine())));
}

void TSDBP2PServerSideConn::DoDBLocationString(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, ServerToU8(FConnexion->DBLocationString()));
}

// Both crypt requests share this handler, and the name picks the direction. The data passes as raw
// bytes, with no UTF-8 conversion.
void TSDBP2PServerSideConn::DoCrypt(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, FConnexion->Encrypt(request.Data, request.Request == "CryptEncrypt"));
}

// The data is read as boolean text, so "Y" or "1" gives true and an empty text false.
void TSDBP2PServerSideConn::DoTableNames(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, ServerToU8(FConnexion->TableNames(ProxyBooleanText(request.Data))));
}

void TSDBP2PServerSideConn::DoSequenceNames(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, ServerToU8(FConnexion->SequenceNames(ProxyBooleanText(request.Data))));
}

// The request data, read as UTF-8, is passed to the chosen connexion method, and its text comes
// back as UTF-8.
void TSDBP2PServerSideConn::ReplyTableCall(TPOSDBRequest& request, String (TSDBConnexion::*call)(const String&)) {
  CheckConnexion();
  Reply(request, ServerToU8((FConnexion.get()->*call)(ServerFromU8(request.Data))));
}

void TSDBP2PServerSideConn::DoIndexDefs(TPOSDBRequest& r) { ReplyTableCall(r, &TSDBConnexion::IndexDefs); }
void TSDBP2PServerSideConn::DoFieldDefs(TPOSDBRequest& r) { ReplyTableCall(r, &TSDBConnexion::FieldDefs); }
void TSDBP2PServerSideConn::DoForeignKeyDefs(TPOSDBRequest& r) { ReplyTableCall(r, &TSDBConnexion::ForeignKeyDefs); }
void TSDBP2PServerSideConn::DoReferencedByTables(TPOSDBRequest& r) {
  ReplyTableCall(r, &TSDBConnexion::ReferencedByTables);
}
void TSDBP2PServerSideConn::DoPrimaryKeyDef(TPOSDBRequest& r) { ReplyTableCall(r, &TSDBConnexion::PrimaryKeyDef); }
void TSDBP2PServerSideConn::DoCheckConstraintsDefs(TPOSDBRequest& r) {
  ReplyTableCall(r, &TSDBConnexion::CheckConstraintsDefs);
}
void TSDBP2PServerSideConn::DoTriggersDefs(TPOSDBRequest& r) { ReplyTableCall(r, &TSDBConnexion::TriggersDefs); }
void TSDBP2PServerSideConn::DoSequenceProps(TPOSDBRequest& r) { ReplyTableCall(r, &TSDBConnexion::SequenceProps); }

namespace {
// "name,number": the name before the first comma and the text after it.
std::pair<String, String> NameAndNumber(const RawByteString& data) {
  // For example, "SEQ,5" gives {"SEQ","5"}, and "SEQ" without a comma gives {"SEQ",""}.
  String text = ServerFromU8(data);
  const size_t comma = text.find(u',');
  if (comma == String::npos) return {std::move(text), String()};
  return {text.substr(0, comma), text.substr(comma + 1)};
}
}  // namespace

// A count that does not parse becomes 0. The values are joined with ';', so three values come out
// as, for example, "7;8;9". A null result gives an empty reply.
void TSDBP2PServerSideConn::DoSequenceGenerate(TPOSDBRequest& request) {
  CheckConnexion();
  const auto [sequence, number] = NameAndNumber(request.Data);
  auto values = FConnexion->SequenceGenerate(sequence, StrToIntDef(number, 0));
  RawByteString out;
  if (values)
    for (size_t i = 0; i < values->size(); ++i) {
      if (i) out += ';';
      out += std::to_string((*values)[i]);
    }
  Reply(request, out);
}

void TSDBP2PServerSideConn::DoSequenceSet(TPOSDBRequest& request) {
  CheckConnexion();
  const auto [sequence, number] = NameAndNumber(request.Data);
  // The value is parsed as 64 bits and becomes 0 when it is not a number.
  FConnexion->SequenceSet(sequence, StrToInt64Def(number, 0));
  Reply(request, {});
}

void TSDBP2PServerSideConn::DoQueryLogCheckpoint(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, ServerToU8(GUIDToString(FConnexion->QueryLogCheckpoint(ServerFromU8(request.Data)))));
}

// A QueryLogDB parameter of the opened connexion takes precedence over the connexion's own
// query-log database name.
void TSDBP2PServerSideConn::DoQueryLogDB(TPOSDBRequest& request) {
  CheckConnexion();
  Reply(request, ServerToU8(FQueryLogDB.empty() ? FConnexion->QueryLogDatabaseName() : FQueryLogDB));
}

void TSDBP2PServerSideConn::DoOpenDB(TPOSDBRequest& request) {
  const TSDBProxyServerOptions options = SDBProxyServerOptions();
  // 1. maintenance
  const uint64_t now = GetTickCount64();
  // The check runs at most once every 3000 ms per process. The next time advances only when no
  // file is found, so every open checks while maintenance is on.
  if (now >= GNextMaintenanceCheck) {
    const String file =
        options.MaintenanceFile.empty() ? UTF8ToString(platform::ProgramPath()) + u"criticalstop.txt" : options.MaintenanceFile;
    if (FileExists(file))
      throw ESDBP2PException(Format(u"Connexion impossible, maintenance en cours :\r\n%s", {ReadTextFile(file)}));
    GNextMaintenanceCheck = now + 3000;
  }
  // 2. one open per link
  Check(!FConnexion, u"OpenDB: the connexion is already open");
  // 4. version
  const std::string_view data = request.Data;
  // The first five characters are compared as text with the server version. With a server at
  // "v3.00", a client at "v3.10" is refused and one at "v2.20" is accepted. Data not starting with
  // 'v' is refused as well.
  const RawByteString serverVersion = ServerToU8(options.ProtocolVersion);
  if (data.substr(0, 5) > std::string_view(serverVersion) || data.empty() || data[0] != 'v')
    throw ESDBP2PException(u"Incompatible P2PProxy version.");
  FClientVersion = ProxyVersionNumber(data.substr(0, 5));
  // Clients from 512 ("v2.00") on receive rows in the Unicode field format.
  FSDBFieldFormat = FClientVersion >= 512 ? 1 : 0;
  // 5. parameters
  TXStringList params;
  // Everything after the five version characters is comma text of parameters.
  params.SetCommaText(ServerFromU8(data.size() > 5 ? data.substr(5) : std::string_view()));
  if (params.Count() == 0) throw ESDBP2PException(u"Empty params");

  // The alias registry is not refreshed here: a refresh frees the registry
  // and the families' idle connections while other threads of the process
  // (a client of this same process among them) may be opening them.
  auto connexion = std::make_unique<TSDBConnexion>();
  {
    const TSDBAliasesLock aliases;
    // 6. alias or parameter list
    const String first = params[0];
    // The first parameter is either an alias name or, when it holds '=', the start of a full
    // parameter list.
    TSDBAlias* alias = aliases->AliasByName(first);
    if (!alias && first.find(u'=') == String::npos)
      throw ESDBP2PException(Format(u"Unknown SDB alias name \"%s\"", {first}));
    // 7. compression
    const String wanted = LowerCase(params.GetValue(u"P2PCompression"));
    // An explicit "high", "none" or "legacy" wins. Otherwise SynLZ is used when asked for or for
    // clients above 531 ("v2.19"), and fast compression for the rest. For example, "v2.20" gives
    // 544, so SynLZ.
    if (wanted == u"high")
      FP2PCompression = p2pcHigh;
    else if (wanted == u"none")
      FP2PCompression = p2pcNone;
    else if (wanted == u"legacy")
      FP2PCompression = p2pcFast;
    else if (FClientVersion > 531 || wanted == u"synlz")
      FP2PCompression = p2pcSynLZ;
    else
      FP2PCompression = p2pcFast;
    // The option is removed so that it does not reach the database parameters.
    int idx = params.IndexOfName(u"P2PCompression");
    if (idx >= 0) params.Delete(idx);
    // 8. set-up, with the access rules of this server: the allow list
    // admits, and credentials brought by the peer only replace the alias's
    // where the database checks them.
    CheckPeerAllowed(*FP2PConnection);
    const String password = params.GetValue(u"PASSWORD");
    const String user = params.GetValue(u"USER_NAME");
    // The peer's credentials are applied first and then checked against the resulting middleware
    // and parameters. An SQLite alias given a USER_NAME is therefore refused.
    if (alias) {
      alias->SetupConnection(*connexion);
      if (!password.empty()) connexion->Params().SetValue(u"PASSWORD", password);
      if (!user.empty()) connexion->Params().SetValue(u"USER_NAME", user);
      if ((!password.empty() || !user.empty()) && !EngineChecksCredentials(connexion->Middleware(), connexion->Params()))
        throw ESDBP2PException(
            Format(u"Own credentials refused for alias \"%s\": its database checks no credentials", {first}));
    } else {
      // Without an alias the peer's own list, MIDDLEWARE included, sets up the connexion, and only
      // when Forwarding is on.
      if (!options.Forwarding) throw Exception(u"P2P Via Forwarding not allowed");
      connexion->SetMiddleware(params.GetValue(u"MIDDLEWARE"));
      connexion->SetParams(params);
    }
  }
  // 9. open; a failed open leaves nothing behind, so the peer may try again
  connexion->Open();
  // QueryLogDB is read before the move, while the local pointer still owns the connexion.
  FQueryLogDB = connexion->Params().GetValue(u"QueryLogDB");
  FConnexion = std::move(connexion);
  TraceConnection(FConnexionID, FP2PConnection ? FP2PConnection->PeerMachineName() : String(),
                  u"Open :" + FConnexion->Middleware() + u"  " +
                      MaskPasswordsInParams(Trim(FConnexion->Params().CommaText())));
  // The reply carries the server's own protocol version.
  Reply(request, serverVersion);
}

// ---- queries --------------------------------------------------------------------------

TServerSideQueryContainer::TServerSideQueryContainer(TSDBP2PServerSideConn* owner) : FOwner(owner) {
  // The stream is grown to 0x80000 bytes and then set back to size 0, so it starts empty.
  FMemStream.SetSize(0x80000);
  FMemStream.SetSize(0);
}

// The pool works last in, first out, and a new query is bound to the current connexion. The query
// comes back locked, and the caller holds the raw pointer until ReleaseLockedQuery.
TSDBQuery* TSDBP2PServerSideConn::AcquireLockedQuery() {
  std::unique_ptr<TSDBQuery> q;
  if (!FAvailableQueries.empty()) {
    q = std::move(FAvailableQueries.back());
    FAvailableQueries.pop_back();
  } else {
    q = std::make_unique<TSDBQuery>();
    q->SetConnexion(FConnexion.get());
  }
  q->Lock();
  return q.release();
}

// The query is unlocked and goes back into the pool.
void TSDBP2PServerSideConn::ReleaseLockedQuery(TSDBQuery* query) {
  std::unique_ptr<TSDBQuery> q(query);
  q->UnLock();
  FAvailableQueries.push_back(std::move(q));
}

// This method always throws. The parameters come from the query when it exists, otherwise from the
// container, each value cut to 64 characters. The SQL appears between "<<" and ">>".
void TSDBP2PServerSideConn::RaiseForContainer(TServerSideQueryContainer& c, const Exception& e) {
  String params;
  if (c.FQuery) {
    params = c.FQuery->ParamsDebugString();
  } else {
    for (const auto& p : c.FParams) params += p->DirectName() + u"=" + p->DirectValue().AsString().substr(0, 64) + u"\r\n";
  }
  const String name = c.FQueryName.empty() ? String() : ServerFromU8(c.FQueryName) + u": ";
  throw ESDBP2PRemoteException(
      Format(u"%s, %s\r\n%s<<%s>>\r\n%s", {e.ClassName(), e.Message(), name, c.FSQL, params}));
}

// The query is counted as served even if setting it up fails.
TServerSideQueryContainer* TSDBP2PServerSideConn::AllocateQuery(TPOSDBRequest& request) {
  CheckConnexion();
  auto c = std::make_unique<TServerSideQueryContainer>(this);
  ++FTotalServedQueries;
  c->FQueryID = request.QueryID;
  c->FQueryIterator = request.QueryIter;
  c->FQueryName = request.QueryName;
  c->FQuery = AcquireLockedQuery();
  try {
    c->FQuery->Name = SanitizeIdentifier(FP2PConnection ? FP2PConnection->PeerMachineName() : String());
    TSDBP2PQueryPayload payload = ReadQueryPayload(request.Data);
    // The argument bytes are dropped once they have been parsed.
    request.Data.clear();
    c->FSQL = payload.SQL;
    c->FParams = std::move(payload.Params);
    c->FBypassQueryLog = payload.BypassQueryLog;
    c->FMaxRowCount = payload.MaxRowCount;
    c->FMaxBlobSize = static_cast<intptr_t>(payload.MaxBlobSize);
    c->FQuery->MaxBlobSize = static_cast<int32_t>(payload.MaxBlobSize);
    c->FQuery->MaxRowCount = static_cast<int32_t>(payload.MaxRowCount);
    c->FQuery->BypassQueryLog = payload.BypassQueryLog;
    c->FQuery->SetSQLText(c->FSQL);
    for (const auto& p : c->FParams) {
      // Parameters that the SQL does not have are skipped. Blob values are cleared in the
      // container after being copied, so only the query keeps them.
      if (TSDBParam* dest = c->FQuery->FindParam(p->DirectName())) p->SetToParam(*dest);
      p->ClearBlobParam();
    }
  } catch (const Exception& e) {
    // The query may be in any state: it is not pooled again.
    std::unique_ptr<TSDBQuery> broken(c->FQuery);
    c->FQuery = nullptr;
    try {
      broken->UnLock();
    } catch (const Exception&) {
    }
    // The container has not yet entered FActiveQueries, so the unique_ptr frees it when this
    // throws.
    RaiseForContainer(*c, e);
  }
  // A container is listed only after its set-up succeeded.
  c->FIdleEventRegistered = false;
  c->FCreateTimeStamp = Now();
  std::lock_guard<std::mutex> g(FActiveQueriesLock);
  FActiveQueries.push_back(c.get());
  return c.release();
}

// Taking ownership means the container is freed however this method ends, including when Check
// throws for a container that is not listed.
void TSDBP2PServerSideConn::ReleaseQuery(TServerSideQueryContainer* container) {
  std::unique_ptr<TServerSideQueryContainer> c(container);
  {
    std::lock_guard<std::mutex> g(FActiveQueriesLock);
    auto it = std::find(FActiveQueries.begin(), FActiveQueries.end(), container);
    Check(it != FActiveQueries.end(), u"ReleaseQuery: unknown query container");
    FActiveQueries.erase(it);
  }
  // A duration in days times 86400 gives seconds. For example, 0.0001 day is 8.64 s.
  if (FP2PConnection && FConnexion)
    SDBProxyTopQueries().Suggest(FP2PConnection->PeerMachineName(), FConnexion->Middleware(),
                                 (Now() - c->FCreateTimeStamp) * 86400.0, c->FSQL);
  // The idle event is removed before the container it calls into is freed.
  if (c->FIdleEventRegistered && FP2PConnection) FP2PConnection->UnRegisterIdleEvent(container);
  c->FIdleEventRegistered = false;
  if (TSDBQuery* q = c->FQuery) {
    c->FQuery = nullptr;
    // A query that fails to close is freed here, its lock given up.
    TScopeExit freeBroken([q] {
      std::unique_ptr<TSDBQuery> broken(q);
      try {
        broken->UnLock();
      } catch (const Exception&) {
      }
    });
    // If Close throws, the scope exit frees the query instead of pooling it.
    if (q->Active()) q->Close();
    freeBroken.Dismiss();
    ReleaseLockedQuery(q);
  }
}

// The rise in the connexion's AutoTxCount across the open is added to the automatic-transaction
// total, never a negative amount.
void TSDBP2PServerSideConn::DoOpenQuery(TPOSDBRequest& request) {
  TServerSideQueryContainer* c = AllocateQuery(request);
  try {
    const int32_t before = FConnexion->AutoTxCount();
    c->FQuery->Open();
    FTotalAutoTx += static_cast<uint32_t>(std::max(0, FConnexion->AutoTxCount() - before));
  } catch (const Exception& e) {
    // RaiseForContainer always throws, and this scope exit then releases the container.
    const TScopeExit release([this, c] { ReleaseQuery(c); });
    RaiseForContainer(*c, e);
  }
  // The first chunk is sent straight after the open.
  c->DoQueryFetch();
}

// Returns false when there is no active query. The first call sends "OpenQuery" with the field
// header, a NUL byte and rows; later calls send "QueryData" with rows only.
bool TServerSideQueryContainer::DoQueryFetch() {
  if (!FQuery || !FQuery->Active()) return false;
  TSDBP2PServerSideConn* owner = FOwner;
  RawByteString header;
  RawByteString name = "QueryData";
  if (!FFieldDataSent) {
    FFields = QueryFields(*FQuery);
    header = BuildFieldHeader(FFields);
    FFieldDataSent = true;
    name = "OpenQuery";
  }
  const TSDBFieldFormat format = owner->FSDBFieldFormat ? sdbffUnicode : sdbffANSI;
  FMemStream.SetPosition(0);
  FMemStream.SetSize(0);
  bool finished = false;
  // Rows are added until the position passes 0x3FFFF, the row limit is reached or Eof. For
  // example, with MaxRowCount 10 the end marker follows the tenth row even if more rows exist.
  while (FMemStream.Position() <= kChunkLimit) {
    if (!FQuery->Eof() && (FMaxRowCount <= 0 || FRowsSent < FMaxRowCount)) {
      WriteRow(FMemStream, FFields, format, FMaxBlobSize);
      ++FRowsSent;
      FQuery->Next();
    } else {
      WriteEndMarker(FMemStream);
      // Closing here leaves ReleaseQuery nothing to close.
      FQuery->Close();
      finished = true;
      break;
    }
  }
  RawByteString data;
  const int64_t size = FMemStream.Position();
  if (!name.empty() && name == "OpenQuery") {
    data.reserve(header.size() + 1 + static_cast<size_t>(size));
    data = header;
    data.push_back('\0');
  }
  data.append(reinterpret_cast<const char*>(FMemStream.Memory()), static_cast<size_t>(size));
  // Clearing a buffer that has grown large keeps one big result from pinning its memory.
  if (FMemStream.Capacity() > kStreamCap) {
    FMemStream.Clear();
  }
  TPOSDBReply reply = owner->SpawnReply(name, std::move(data), false);
  reply.QueryID = FQueryID;
  reply.QueryIter = FQueryIterator;
  owner->Send(std::move(reply));
  // ReleaseQuery deletes this container, so nothing after it may touch a member.
  if (finished) {
    owner->ReleaseQuery(this);  // frees this container
  } else if (!FIdleEventRegistered && owner->Link()) {
    FIdleEventRegistered = true;
    owner->Link()->RegisterIdleEvent(this, [this] {
      try {
        return DoQueryFetch();
      } catch (const Exception& e) {
        // The owner and ID are copied because ReleaseQuery deletes this container.
        TSDBP2PServerSideConn* o = FOwner;
        const int64_t id = FQueryID;
        String text;
        try {
          o->ReleaseQuery(this);
        } catch (const Exception&) {
        }
        o->RaiseException(e.ClassName() + u", " + e.Message() + u"\n", id);
        return true;
      }
    });
  }
  return true;
}

// Nothing is logged without a QueryLogDB or without a LogTransaction hook.
void TSDBP2PServerSideConn::LogTransaction(const String& event) {
  if (FQueryLogDB.empty()) return;
  const TSDBProxyQueryLog log = SDBProxyQueryLog();
  if (log.LogTransaction) log.LogTransaction(FQueryLogDB, event);
}

void TSDBP2PServerSideConn::DoExecSQL(TPOSDBRequest& request) {
  TServerSideQueryContainer* c = AllocateQuery(request);
  try {
    // Prepared before the statement runs, posted only when it succeeded.
    std::function<void()> post;
    // A statement marked to bypass the query log is never prepared for it.
    if (!FQueryLogDB.empty() && !c->FBypassQueryLog) {
      const TSDBProxyQueryLog log = SDBProxyQueryLog();
      if (log.PrepareExecSQL) post = log.PrepareExecSQL(FQueryLogDB, c->FSQL, c->FParams);
    }
    const int32_t before = FConnexion->AutoTxCount();
    c->FQuery->ExecSQL();
    if (post) post();
    FTotalAutoTx += static_cast<uint32_t>(std::max(0, FConnexion->AutoTxCount() - before));
  } catch (const Exception& e) {
    // Inside a transaction, the failure makes the next Commit roll back instead.
    if (FInTransaction) FTransactionFailed = true;
    const TScopeExit release([this, c] { ReleaseQuery(c); });
    RaiseForContainer(*c, e);
  }
  // Line breaks in the SQL become spaces so that the trace entry stays on one line.
  if (SDBProxyTraceActive()) {
    String sql = c->FSQL;
    for (char16_t& ch : sql)
      if (ch == u'\r' || ch == u'\n') ch = u' ';
    TXStringList values;
    for (const auto& p : c->FParams) values.Add(p->DirectName() + u"=" + p->DirectValue().AsString());
    TraceQuery(FConnexionID, FCurrentTransactionIterator, request.QueryIter, values.CommaText(), u"Exec :" + sql);
  }
  TPOSDBReply reply = SpawnReply("ExecSQL", {}, false);
  reply.QueryID = c->FQueryID;
  reply.QueryIter = c->FQueryIterator;
  // Inside a transaction, the acknowledgement is queued without waking the connection thread.
  reply.DelayedSend = FInTransaction;
  // The container is released before the reply is sent.
  ReleaseQuery(c);
  Send(std::move(reply));
}

// An unknown QueryID is ignored. That includes a query that has already sent its end marker and
// released itself.
void TSDBP2PServerSideConn::DoCloseQuery(TPOSDBRequest& request) {
  TServerSideQueryContainer* found = nullptr;
  {
    std::lock_guard<std::mutex> g(FActiveQueriesLock);
    for (TServerSideQueryContainer* c : FActiveQueries)
      if (c->FQueryID == request.QueryID) {
        found = c;
        break;
      }
  }
  if (found) ReleaseQuery(found);
}

}  // namespace olvarn
