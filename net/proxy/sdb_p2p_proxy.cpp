/*
 * Runs SQL on a remote database server by sending named requests over a peer-to-peer proxy link,
 * and turns the replies back into connection results, errors and query rows. Each connection
 * registers its address in a process-wide set, and that address travels as the ConnexionID of its
 * requests. ExecuteSDBReply uses it to route every reply to a live connection, which then does one
 * of three things: records a server error, hands the reply to the query whose address equals
 * QueryID, or stores it by request name for a waiting RequestReply. Waits poll condition variables
 * with short timeouts while checking the link and raising pending server errors. Queries buffer
 * row batches as raw bytes, and their field objects decode them one row at a time. A connector
 * must be installed with SetSDBProxyConnector, and SetParams must run, before DoOpen can open a
 * link.
 */
#include "net/proxy/sdb_p2p_proxy.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

#include "core/code_page.h"
#include "core/date_parse.h"
#include "core/date_time.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/sdb_connexion.h"
#include "data/sdb_middleware.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TSDBP2PConnection, TCustomSDBConnection)
OLVARN_IMPLEMENT_CLASS(TSDBP2PQuery, TCustomSDBQuery)
OLVARN_IMPLEMENT_CLASS(TSDBP2PField, TSDBField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PStringField, TSDBP2PField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PUnknownField, TSDBP2PStringField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PIntegerField, TSDBP2PField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PFloatField, TSDBP2PField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PDateTimeField, TSDBP2PFloatField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PBlobField, TSDBP2PField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PCurrencyField, TSDBP2PField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PInt64Field, TSDBP2PField)
OLVARN_IMPLEMENT_CLASS(TSDBP2PParam, TSDBParam)

namespace {

using Clock = std::chrono::steady_clock;

// GConnectorLock guards GConnector. GConnector builds links for DoOpen and stays empty until
// SetSDBProxyConnector installs one; DoOpen refuses to open without it.
std::mutex GConnectorLock;
TSDBProxyConnector GConnector;

// The live client connections: a reply is delivered only to one of these,
// under this lock, so a connection is never freed while a reply reaches it.
std::mutex GLiveLock;
// The set holds bare addresses. ExecuteSDBReply dereferences a reply's ConnexionID only after
// finding it here, so an address whose connection has been destroyed is ignored rather than used.
std::set<TSDBP2PConnection*> GLive;

// Text goes on the wire as UTF-8; only ANSI-format string fields are decoded differently.
RawByteString ToU8(StringView s) { return StringToUTF8(s); }
String FromU8(std::string_view b) { return UTF8ToString(b); }

// True only once strictly more than ms milliseconds have passed: with ms 3000, 3000 ms exactly is
// not yet elapsed.
bool ElapsedMs(Clock::time_point start, uint32_t ms) {
  return Clock::now() - start > std::chrono::milliseconds(ms);
}

}  // namespace

// Callers get a copy of the connector, so DoOpen calls it without holding GConnectorLock.
void SetSDBProxyConnector(TSDBProxyConnector connector) {
  std::lock_guard<std::mutex> g(GConnectorLock);
  GConnector = std::move(connector);
}
TSDBProxyConnector SDBProxyConnector() {
  std::lock_guard<std::mutex> g(GConnectorLock);
  return GConnector;
}

// Called for each reply a link receives. A reply is dropped when its connection is no longer in
// GLive, or when it arrived on a link other than the connection's current one, for example the old
// link after a reopen. Delivery runs under GLiveLock, so the destructor's erase and DoClose's
// release of the link wait for it.
void ExecuteSDBReply(ISDBProxyLink& link, TPOSDBReply& reply) {
  if (reply.ConnexionID == 0) return;  // process-wide requests: nothing waits for them here
  std::lock_guard<std::mutex> g(GLiveLock);
  // The reverse of the cast in NewRequest; the pointer is only used after the membership test
  // below.
  auto* conn = reinterpret_cast<TSDBP2PConnection*>(static_cast<intptr_t>(reply.ConnexionID));
  if (!GLive.count(conn) || !conn->IsOnLink(link)) return;
  conn->DeliverReply(reply);
}

// ---- connection ------------------------------------------------------------------------

TSDBP2PConnection::TSDBP2PConnection() {
  // Registration happens at construction, so replies can reach the connection from its first
  // request on.
  std::lock_guard<std::mutex> g(GLiveLock);
  GLive.insert(this);
}

// Teardown goes in this order: stop link callbacks, abort queries, take the link out under
// FConnectionCS, terminate it, leave GLive, then log any pending server errors. Failures while
// aborting or terminating are swallowed.
TSDBP2PConnection::~TSDBP2PConnection() {
  {
    // A link's call already on its way ends first; none comes after.
    std::lock_guard<std::mutex> g(FLinkCalls->Lock);
    // The destroy-notification lambda from DoOpen checks this flag under the same lock, so from
    // here on it never calls LinkDestroyed.
    FLinkCalls->Alive = false;
  }
  try {
    AbortAllQueries();
    std::shared_ptr<ISDBProxyLink> link;
    {
      std::lock_guard<std::mutex> g(FConnectionCS);
      // Moving the pointer out leaves FConnection empty for other threads, and Terminate then runs
      // without FConnectionCS held.
      link = std::move(FConnection);
    }
    if (link) {
      link->RemoveDestroyNotification(this);
      link->Terminate();
    }
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> g(GLiveLock);
    // After this erase, ExecuteSDBReply ignores any reply carrying this address.
    GLive.erase(this);
  }
  // A destructor never raises: what the server still had to say goes to the log.
  std::lock_guard<std::mutex> g(FPendingCS);
  for (const String& text : FPendingExceptions) SDBLogMessage(u"P2PProxy: remote error not raised: " + text);
}

// Returns 0 when there is no link. Close uses 0 to mean there is no link, and CheckConnection
// takes 0 to mean any link.
int64_t TSDBP2PConnection::LinkID() {
  std::lock_guard<std::mutex> g(FConnectionCS);
  return FConnection ? FConnection->LinkID() : 0;
}

// The connection's address becomes ConnexionID, the key ExecuteSDBReply uses. QueryID is left as
// constructed, so DeliverReply treats the reply as a connection-level one.
TPOSDBRequest TSDBP2PConnection::NewRequest(const char* name, const RawByteString& data) const {
  TPOSDBRequest r;
  r.ConnexionID = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
  r.Request = name;
  r.Data = data;
  return r;
}

// Returns false both when there is no link and when the link refuses the send; callers turn false
// into RaiseConnectionLost.
bool TSDBP2PConnection::SendRequest(TPOSDBRequest& request) {
  std::lock_guard<std::mutex> g(FConnectionCS);
  return FConnection && FConnection->SendRequest(request);
}

void TSDBP2PConnection::AddPendingException(const String& text) {
  {
    std::lock_guard<std::mutex> g(FPendingCS);
    FPendingExceptions.push_back(text);
  }
  // Wakes RequestReply's wait so it reaches RaisePendingExceptions without waiting out its 10 ms
  // slice.
  FSignal.notify_all();
}

// All pending texts are joined, each followed by CRLF, into one exception, and the list is
// cleared. For example, errors "A" and "B" raise "A\r\nB\r\n" once.
void TSDBP2PConnection::RaisePendingExceptions() {
  String message;
  {
    std::lock_guard<std::mutex> g(FPendingCS);
    if (FPendingExceptions.empty()) return;
    for (const String& t : FPendingExceptions) message += t + u"\r\n";
    FPendingExceptions.clear();
  }
  throw ESDBP2PRemoteException(message);
}

void TSDBP2PConnection::ClearPendingExceptions() {
  std::lock_guard<std::mutex> g(FPendingCS);
  FPendingExceptions.clear();
}

void TSDBP2PConnection::RaiseConnectionLost() {
  throw stdsdb::ESDBException::CreateWithInfos(u"P2P Connection Lost.", FP2PServer, FDBParams);
}

// A nonzero linkID also requires the current link to be the one recorded when a wait began. A wait
// that spans a close and reopen therefore fails, even though the new link is alive.
void TSDBP2PConnection::CheckConnection(int64_t linkID) {
  bool up;
  {
    std::lock_guard<std::mutex> g(FConnectionCS);
    up = FConnection && FConnection->Alive() && (linkID == 0 || FConnection->LinkID() == linkID);
  }
  if (!up) RaiseConnectionLost();
}

// Identity of the link object, not equality of its fields.
bool TSDBP2PConnection::IsOnLink(const ISDBProxyLink& link) {
  std::lock_guard<std::mutex> g(FConnectionCS);
  return FConnection.get() == &link;
}

bool TSDBP2PConnection::Connected() {
  RaisePendingExceptions();
  std::lock_guard<std::mutex> g(FConnectionCS);
  return FConnection && FConnection->Alive();
}

// This guard runs at the start of most server calls: first any server error received since the
// last call, then a lost link.
void TSDBP2PConnection::Prepare() {
  RaisePendingExceptions();
  CheckConnection(0);
}

// Sends one named request and blocks until a reply of that name arrives, a server error arrives,
// the link dies, or, when timed, FTimeOutMilliseconds pass. Stored replies are keyed by name only,
// so one slot per name is shared by every caller of that name on this connection.
RawByteString TSDBP2PConnection::RequestReply(const char* name, const RawByteString& data, bool timed) {
  TPOSDBRequest request = NewRequest(name, data);
  // Each round trip has its own number, carried back by the reply: a late
  // reply to an earlier request of the same name never answers this one.
  request.QueryIter = NextQueryIteration();
  {
    std::lock_guard<std::mutex> g(FRepliesCS);
    // Any reply left under this name by an earlier exchange is dropped before sending, so it
    // cannot be taken as this answer.
    FRequestReplies.erase(name);
  }
  if (!SendRequest(request)) RaiseConnectionLost();
  const auto start = Clock::now();
  for (;;) {
    RaisePendingExceptions();
    {
      std::unique_lock<std::mutex> lock(FRepliesCS);
      auto it = FRequestReplies.find(name);
      // A stored reply with Iter 0 is accepted regardless of this request's iteration.
      if (it != FRequestReplies.end() && (it->second.Iter == request.QueryIter || it->second.Iter == 0)) {
        RawByteString out = std::move(it->second.Data);
        FRequestReplies.erase(it);
        return out;
      }
      // wait_for releases FRepliesCS while waiting. The 10 ms cap makes the link check below run
      // even when no notification comes.
      FSignal.wait_for(lock, std::chrono::milliseconds(10));
    }
    bool alive;
    {
      std::lock_guard<std::mutex> g(FConnectionCS);
      alive = FConnection && FConnection->Alive();
    }
    if (!alive) {
      // A server error that arrived with the link's end is raised in preference to the bare
      // connection-lost error, so the caller sees the server's reason.
      RaisePendingExceptions();
      RaiseConnectionLost();
    }
    // Untimed calls wait for as long as the link stays alive and the server sends no error.
    if (timed && ElapsedMs(start, FTimeOutMilliseconds)) throw ESDBP2PException(u"Timed out");
  }
}

// Sorts an incoming reply. An "Exception" reply becomes a pending error. A reply with a QueryID
// goes to the matching registered query. "OpenDB" checks the peer key and records the server
// version. Anything else is stored by name for RequestReply.
void TSDBP2PConnection::DeliverReply(TPOSDBReply& reply) {
  if (reply.Reply == "Exception") {
    AddPendingException(FromU8(reply.Data));
    // The target query is woken as well, so its wait loop rechecks and raises the pending error.
    if (reply.QueryID) {
      std::lock_guard<std::recursive_mutex> g(FQueriesCS);
      // FQueriesCS is recursive, and it is held while calling into queries.
      for (TSDBP2PQuery* q : FQueries)
        if (static_cast<int64_t>(reinterpret_cast<intptr_t>(q)) == reply.QueryID) q->SignalData();
    }
    return;
  }
  if (reply.QueryID) {
    std::lock_guard<std::recursive_mutex> g(FQueriesCS);
    for (TSDBP2PQuery* q : FQueries)
      if (static_cast<int64_t>(reinterpret_cast<intptr_t>(q)) == reply.QueryID) {
        try {
          q->DeliverReply(reply);
        } catch (const Exception& e) {
          // A query rejecting a reply, through Check in TSDBP2PQuery::DeliverReply, does not
          // unwind into the link; the error is kept as pending text and raised on the caller's
          // next call.
          AddPendingException(e.ClassName() + u", " + e.Message());
        }
        return;
      }
    // A reply for a query that is no longer registered, for example one already closed, is
    // dropped.
    return;
  }
  if (reply.Reply == "OpenDB") {
    std::shared_ptr<ISDBProxyLink> link;
    {
      std::lock_guard<std::mutex> g(FConnectionCS);
      link = FConnection;
    }
    // An empty configured hash skips the check. Otherwise the peer's hash must match, ignoring
    // case, or the link is terminated and the error is left pending.
    if (link && !FP2PServerPubKeyHash.empty() && !SameText(FP2PServerPubKeyHash, link->PeerKeyHash())) {
      AddPendingException(u"ESDBP2PException, Mismatching server PubKeyHash");
      link->Terminate();
      return;
    }
    FServerVersion = FromU8(reply.Data);
    // The version is compared as text: "v1.05" sorts before "v2.00" and selects ANSI fields, while
    // "v2.10" selects Unicode.
    FFieldFormat = FServerVersion < u"v2.00" ? sdbffANSI : sdbffUnicode;
    return;
  }
  {
    std::lock_guard<std::mutex> g(FRepliesCS);
    // A newer reply of the same name overwrites an unclaimed older one.
    FRequestReplies[reply.Reply] = TStoredReply{reply.QueryIter, std::move(reply.Data)};
  }
  FSignal.notify_all();
}

// For example, 2.5 s gives 2500 ms, and the link's ping age is set to 3.0 s, 1.2 times the
// timeout. Setting the same value again changes nothing.
void TSDBP2PConnection::SetTimeOut(double seconds) {
  if (seconds == FTimeOutSecs) return;
  FTimeOutSecs = seconds;
  FTimeOutMilliseconds = static_cast<uint32_t>(std::llround(seconds * 1000));
  std::lock_guard<std::mutex> g(FConnectionCS);
  if (FConnection) FConnection->SetMaxPingAge(static_cast<float>(seconds * 1.2));
}

void TSDBP2PConnection::SetParams(const String& commaText) {
  RaisePendingExceptions();
  FParams = commaText;
  TXStringList p;
  // Values are looked up by name in comma text such as "P2PServer=host,DBParams=ALIAS".
  p.SetCommaText(commaText);
  // P2PServer: host[:port], port 3562 by default.
  String server = p.GetValue(u"P2PServer");
  // For example, "db1" becomes "db1:3562", while "db1:4000" is kept unchanged.
  if (!server.empty() && server.find(u':') == String::npos) server += u":3562";
  FP2PServer = server;
  FP2PServerPubKeyHash = p.GetValue(u"P2PServerPubKeyHash");
  FP2PStaticRoute = p.GetValue(u"P2PStaticRoute");
  // A route containing neither ':' nor '-' gets the fixed suffix appended; other routes are kept
  // as given.
  if (!FP2PStaticRoute.empty() && FP2PStaticRoute.find(u':') == String::npos &&
      FP2PStaticRoute.find(u'-') == String::npos)
    FP2PStaticRoute += u"-sep2pproxyservice";
  FP2PConnectionKey = ToU8(p.GetValue(u"P2PConnectionKey"));
  FP2PAsyncConnect = TextToBooleanDef(p.GetValue(u"AsyncConnect"), false);
  // Encryption is on unless the value is "none", in any case.
  FP2PEncrypted = !SameText(p.GetValue(u"P2PEncryption"), u"none");
  const String compression = p.GetValue(u"P2PCompression");
  // "High" and "None" are matched ignoring case; any other value, including an empty one, selects
  // p2pcFast.
  FP2PCompression = SameText(compression, u"High") ? p2pcHigh : SameText(compression, u"None") ? p2pcNone : p2pcFast;
  // An absent value gives true.
  FSQLVaccine = TextToBooleanDef(p.GetValue(u"Vaccine"), true);
  // The server parameters: an alias name (no comma) or a parameter list.
  const String db = p.GetValue(u"DBParams");
  TXStringList server_params;
  // A DBParams value without a comma is taken as plain text, such as an alias name; with a comma,
  // it is parsed as a parameter list.
  if (db.find(u',') == String::npos)
    server_params.SetText(db);
  else
    server_params.SetCommaText(db);
  // PASSWORD and USER_NAME given at the top level replace those inside DBParams, but only when
  // they are present there as names.
  for (const char16_t* key : {u"PASSWORD", u"USER_NAME"})
    if (p.IndexOfName(key) >= 0) server_params.SetValue(key, p.GetValue(key));
  // The compression setting is always forwarded to the server, even when it is empty.
  server_params.SetValue(u"P2PCompression", compression);
  // ServerVersion "d.dd" asks for that protocol version of the server.
  const String version = p.GetValue(u"ServerVersion");
  FOpenVersion = SDBProxyVersion;
  if (!version.empty()) {
    // Only the shape is checked: 4 characters with '.' second. "3.10" gives FOpenVersion "v3.10",
    // while "10.0" or "3.1" raise.
    const bool mask = version.size() == 4 && version[1] == u'.';
    if (!mask) throw stdsdb::ESDBException(u"Invalid ServerVersion in alias");
    FOpenVersion = "v" + ToU8(version);
    server_params.SetValue(u"ServerVersion", version);
    // Vaccine is forwarded only together with an explicit ServerVersion.
    server_params.SetValue(u"Vaccine", FSQLVaccine ? u"True" : u"False");
  }
  FDBParams = server_params.CommaText();
}

// The link is built by the installed connector, wired for destruction notices, and stored. OpenDB
// is then sent and, unless AsyncConnect is set, confirmed with a DBEngine round trip. Any failure
// on the way closes the link again.
void TSDBP2PConnection::DoOpen() {
  FRemoteDBEngineRetrieved = false;
  ClearPendingExceptions();
  {
    std::lock_guard<std::mutex> g(FConnectionCS);
    Check(!FConnection, u"TSDBP2PConnection.DoOpen: already connected");
  }
  // A copy is taken under GConnectorLock and called outside it.
  TSDBProxyConnector connector = SDBProxyConnector();
  Check(static_cast<bool>(connector), u"No peer-to-peer node in this process");
  TSDBProxyTarget target;
  target.Server = FP2PServer;
  target.StaticRoute = FP2PStaticRoute;
  target.ConnectionKey = FP2PConnectionKey;
  target.Encrypted = FP2PEncrypted;
  target.ServerPubKeyHash = FP2PServerPubKeyHash;
  std::shared_ptr<ISDBProxyLink> link = connector(target);
  if (!link) {
    if (!FP2PStaticRoute.empty()) throw ESDBP2PException(u"StaticRoute unavailable \"" + FP2PStaticRoute + u"\"");
    throw ESDBP2PException(u"Unable to connect \"" + FP2PServer + u"\"");
  }
  // Reaches only a connection still alive and still on that link.
  link->DestroyNotification(this, [this, calls = FLinkCalls, l = link.get()] {
    std::lock_guard<std::mutex> g(calls->Lock);
    if (calls->Alive && IsOnLink(*l)) LinkDestroyed();
  });
  link->SetMaxPingAge(static_cast<float>(FTimeOutSecs * 1.2));
  {
    std::lock_guard<std::mutex> g(FConnectionCS);
    FConnection = link;
  }
  // While FAborting is set, the DoClose in dropLink skips its pending-error raise and its final
  // DBEngine round trip, which would fail on a half-open link.
  FAborting = true;
  // Nothing stays behind a failed open: the link is gone, and what its server
  // still answered before it went (the last round trip's error) is dropped.
  TScopeExit dropLink([this] {
    DoClose();
    ClearPendingExceptions();
  });
  try {
    // The payload is the version text followed directly by the UTF-8 parameters, for example
    // "v3.10" + "MIDDLEWARE=ORA,SERVER_NAME=X".
    TPOSDBRequest open = NewRequest("OpenDB", FOpenVersion + ToU8(FDBParams));
    if (!SendRequest(open)) RaiseConnectionLost();
    // In synchronous mode, DBEngine waits for the server's answer, so a refused open raises here,
    // inside the try, rather than on a later call.
    if (!FP2PAsyncConnect) DBEngine();
  } catch (const stdsdb::ESDBLostConnexion& e) {
    // A link that refused its server says why.
    const String reason = link->RefusalReason();
    // A lost connection during open becomes a connection-failed error, carrying the link's refusal
    // reason when it gives one and the original message otherwise.
    throw stdsdb::ESDBConnexionFailed(u"Failed to open connection, " + (reason.empty() ? e.Message() : reason));
  }
  // On success, the scope exit is dismissed so the link stays, and FAborting returns to false for
  // later closes.
  dropLink.Dismiss();
  FAborting = false;
}

// A normal close first raises any pending server error and, on a live link, waits for a DBEngine
// reply. Queries are then aborted and the link is released and terminated. An aborting close skips
// the first part.
void TSDBP2PConnection::DoClose() {
  FRemoteDBEngineRetrieved = false;
  bool wasAborting = FAborting;
  FAborting = false;
  if (!wasAborting) {
    RaisePendingExceptions();
    bool up;
    {
      std::lock_guard<std::mutex> g(FConnectionCS);
      up = FConnection && FConnection->Alive();
    }
    if (up) {
      // The server has finished what was sent before once this answers.
      try {
        // Errors from the final round trip are rethrown as ESDBP2PException carrying the original
        // class name and message.
        RequestReply("DBEngine", {});
      } catch (const Exception& e) {
        throw ESDBP2PException(Format(u"During DBEngine, %s: %s", {e.ClassName(), e.Message()}));
      }
    }
  }
  AbortAllQueries();
  std::shared_ptr<ISDBProxyLink> link;
  {
    // Under the lock of the replies' delivery too: a reply of this link whose
    // delivery has begun ends before the link is let go, so what it leaves is
    // cleared with the rest, and none comes after.
    std::lock_guard<std::mutex> live(GLiveLock);
    // The locks are taken in the same order as in ExecuteSDBReply, which takes GLiveLock and then
    // FConnectionCS through IsOnLink; keeping that order avoids the two blocking each other.
    std::lock_guard<std::mutex> g(FConnectionCS);
    link = std::move(FConnection);
  }
  if (link) {
    link->RemoveDestroyNotification(this);
    link->Terminate();
  }
  // Dropping the link also ends the transaction as this side tracks it.
  FInTransaction = false;
}

void TSDBP2PConnection::CloseBrokenConnexion() {
  FInTransaction = false;
  // Pending errors are cleared before the base class runs.
  FAborting = true;  // no last round trip on a broken link
  ClearPendingExceptions();
  TCustomSDBConnection::CloseBrokenConnexion();
}

// Reached from the link's destroy notification. It aborts the queries, drops the link and wakes
// RequestReply, whose next link check then raises connection lost.
void TSDBP2PConnection::LinkDestroyed() {
  AbortAllQueries();
  std::lock_guard<std::mutex> g(FConnectionCS);
  FConnection.reset();
  FInTransaction = false;
  FSignal.notify_all();
}

// Each query is told to abort, which wakes its waits. The method then polls every 100 ms until all
// queries have unregistered, or returns after 3 s even if some remain registered.
void TSDBP2PConnection::AbortAllQueries() {
  {
    std::lock_guard<std::recursive_mutex> g(FQueriesCS);
    for (TSDBP2PQuery* q : FQueries) q->Abort();
  }
  const auto start = Clock::now();
  while (!ElapsedMs(start, 3000)) {
    {
      std::lock_guard<std::recursive_mutex> g(FQueriesCS);
      if (FQueries.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TSDBP2PConnection::RegisterQuery(TSDBP2PQuery* query) {
  std::lock_guard<std::recursive_mutex> g(FQueriesCS);
  // Registering twice keeps one entry, so a single UnregisterQuery removes the query.
  if (std::find(FQueries.begin(), FQueries.end(), query) == FQueries.end()) FQueries.push_back(query);
}

void TSDBP2PConnection::UnregisterQuery(TSDBP2PQuery* query) {
  std::lock_guard<std::recursive_mutex> g(FQueriesCS);
  FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), query), FQueries.end());
}

// A serializable transaction on a v3.10+ server in front of an Oracle engine is a waited round
// trip. Every other mode is sent without waiting, as "StartTransRO" for read-only and "StartTrans"
// otherwise. The count of queries in the transaction restarts at 0.
void TSDBP2PConnection::StartTransaction(TSDBTransactionMode mode) {
  Prepare();
  // Serializable is asked of an Oracle engine behind a server that knows the
  // request, and waited for; elsewhere it is a normal transaction.
  if (mode == tmSerializable && ProxyVersionNumber(ToU8(FServerVersion)) >= kProxyVersion310 &&
      DBEngine() == dbOracle) {
    RequestReply("StartTransSE", {});
  } else {
    TPOSDBRequest r = NewRequest(mode == tmReadOnly ? "StartTransRO" : "StartTrans", {});
    if (!SendRequest(r)) RaiseConnectionLost();
  }
  FInTransaction = true;
  FTransactionQueryCount = 0;
}

void TSDBP2PConnection::RollbackToSavePoint(const String& name) {
  Prepare();
  if (!FInTransaction) throw ESDBP2PException(u"Not in transaction");
  if (ProxyVersionNumber(ToU8(FServerVersion)) < kProxyVersion310)
    throw ESDBP2PException(Format(u"Server (%s) does not support RollbackToSavePoint", {FServerVersion}));
  // The count is raised only by Open and ExecSQL, so a savepoint rollback before any query in the
  // transaction is refused.
  Check(FTransactionQueryCount > 0, u"Not in transaction");
  RequestReply("RollBackToSavePoint", ToU8(name));
}

void TSDBP2PConnection::ReleaseSavePoint(const String& name) {
  Prepare();
  if (!FInTransaction) throw ESDBP2PException(u"Not in transaction");
  if (ProxyVersionNumber(ToU8(FServerVersion)) < kProxyVersion310)
    throw ESDBP2PException(Format(u"Server (%s) does not support ReleaseSavePoint", {FServerVersion}));
  RequestReply("ReleaseSavePoint", ToU8(name));
}

// Returns the savepoint name text from the server's reply.
String TSDBP2PConnection::SavePoint() {
  Prepare();
  return FromU8(RequestReply("SavePoint", {}));
}

// The transaction is marked ended before sending, so a failed send still leaves it ended here.
// With no query sent in the transaction, Commit goes out with "NoReply" and is not waited for;
// otherwise the caller waits for the server's reply.
void TSDBP2PConnection::Commit() {
  Prepare();
  if (!FInTransaction) throw ESDBP2PException(u"Commit while not in Transaction!");
  FInTransaction = false;
  if (FTransactionQueryCount == 0) {
    TPOSDBRequest r = NewRequest("Commit", "NoReply");
    if (!SendRequest(r)) RaiseConnectionLost();
    return;
  }
  RequestReply("Commit", {});
}

// If Prepare raises because of a pending error or a lost link, a "NoReply" rollback is still sent,
// its result ignored, and the original exception is rethrown.
void TSDBP2PConnection::RollBack() {
  try {
    Prepare();
  } catch (...) {
    // The rollback still goes out when the link is there.
    FInTransaction = false;
    TPOSDBRequest r = NewRequest("RollBack", "NoReply");
    SendRequest(r);
    throw;
  }
  FInTransaction = false;
  if (FTransactionQueryCount == 0) {
    TPOSDBRequest r = NewRequest("RollBack", "NoReply");
    if (!SendRequest(r)) RaiseConnectionLost();
    return;
  }
  RequestReply("RollBack", {});
}

// With queries pending, a DBEngine round trip waits until the server has answered everything sent
// before it.
void TSDBP2PConnection::ProcessPendingQueries() {
  if (!HasPendingQueries()) return;
  Prepare();
  RequestReply("DBEngine", {});
}

// The engine is cached after the first successful fetch; DoOpen and DoClose clear the cache flag.
TDBEngine TSDBP2PConnection::DBEngine() {
  if (FRemoteDBEngineRetrieved) return FRemoteDBEngine;
  Prepare();
  FRemoteDBEngine = DBEngineFromName(FromU8(RequestReply("DBEngine", {})));
  FRemoteDBEngineRetrieved = true;
  return FRemoteDBEngine;
}

String TSDBP2PConnection::DBLocationString() {
  Prepare();
  // Servers that announced a version sorting below "v1.05" get the base class's location string
  // instead of a request.
  if (!FServerVersion.empty() && FServerVersion < u"v1.05") return TCustomSDBConnection::DBLocationString();
  return FromU8(RequestReply("DBLocationString", {}));
}

RawByteString TSDBP2PConnection::Encrypt(const RawByteString& data, bool encrypt) {
  Prepare();
  return RequestReply(encrypt ? "CryptEncrypt" : "CryptDecrypt", data);
}

// Parses the reply as braced GUID text. For example, "{01234567-89AB-CDEF-0123-456789ABCDEF}"
// gives D1 0x01234567, D2 0x89AB, D3 0xCDEF and D4 bytes 01 23 45 67 89 AB CD EF. Unless all 11
// fields are read, g is returned without values from the text.
TGUID TSDBP2PConnection::QueryLogCheckpoint(const String& requester) {
  Prepare();
  const String text = FromU8(RequestReply("QueryLogCheckpoint", ToU8(requester)));
  TGUID g;
  unsigned d[11] = {};
  RawByteString a = ToU8(text);
  if (std::sscanf(a.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6],
                  &d[7], &d[8], &d[9], &d[10]) == 11) {
    g.D1 = d[0];
    g.D2 = static_cast<uint16_t>(d[1]);
    g.D3 = static_cast<uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(d[3 + i]);
  }
  return g;
}

String TSDBP2PConnection::TableNames(bool sys) {
  Prepare();
  // The data is "Y" to include system objects and "N" to exclude them.
  return FromU8(RequestReply("TableNames", sys ? "Y" : "N"));
}
String TSDBP2PConnection::SequenceNames(bool sys) {
  Prepare();
  return FromU8(RequestReply("SequenceNames", sys ? "Y" : "N"));
}
// Each generated method sends the table name as data under a request named after the method
// itself; for example, IndexDefs sends "IndexDefs".
#define OLVARN_P2P_TABLE_CALL(Name)                           \
  String TSDBP2PConnection::Name(const String& tableName) {   \
    Prepare();                                                \
    return FromU8(RequestReply(#Name, ToU8(tableName)));        \
  }
OLVARN_P2P_TABLE_CALL(IndexDefs)
OLVARN_P2P_TABLE_CALL(FieldDefs)
OLVARN_P2P_TABLE_CALL(ForeignKeyDefs)
OLVARN_P2P_TABLE_CALL(ReferencedByTables)
OLVARN_P2P_TABLE_CALL(PrimaryKeyDef)
OLVARN_P2P_TABLE_CALL(CheckConstraintsDefs)
OLVARN_P2P_TABLE_CALL(TriggersDefs)
OLVARN_P2P_TABLE_CALL(SequenceProps)
#undef OLVARN_P2P_TABLE_CALL

std::unique_ptr<std::vector<int64_t>> TSDBP2PConnection::SequenceGenerate(const String& sequenceName, int32_t nb) {
  Prepare();
  // The data is "name,count". The reply lists values separated by ';': "101;102;103;" gives {101,
  // 102, 103}, and empty pieces are skipped.
  const RawByteString reply = RequestReply("SequenceGenerate", ToU8(sequenceName) + "," + std::to_string(nb));
  auto out = std::make_unique<std::vector<int64_t>>();
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t end = reply.find(';', pos);
    if (end == RawByteString::npos) end = reply.size();
    if (end > pos) out->push_back(StrToInt64(FromU8(reply.substr(pos, end - pos))));
    pos = end + 1;
  }
  return out;
}

void TSDBP2PConnection::SequenceSet(const String& sequenceName, int64_t newValue) {
  Prepare();
  RequestReply("SequenceSet", ToU8(sequenceName) + "," + std::to_string(newValue));
}

// Rejects SQL containing any listed probe text outside quotes. Once the engine is known, only that
// engine's probes apply; before then, all of them do. Matching is literal and case-sensitive. SQL
// that is empty or starts with a space, or a disabled Vaccine setting, skips the check.
void TSDBP2PConnection::CheckSQLVaccine(const String& sql) {
  if (sql.empty() || sql[0] == u' ' || !FSQLVaccine) return;
  static const std::vector<std::pair<TDBEngine, std::vector<StringView>>> probes = {
      {dbFireBird, {u"$"}},
      {dbMSSQLServer, {u"SQUARE(", u"XACT_STATE("}},
      {dbOracle, {u"LENGTH(SYSDATE)", u"ROWNUM=ROWNUM"}},
      {dbPostgreSQL, {u"QUOTE_IDENT(NULL)", u"[RANDNUM]"}},
      {dbSQLite, {u"LAST_INSERT_ROWID()="}}};
  for (const auto& [engine, list] : probes) {
    if (FRemoteDBEngineRetrieved && engine != FRemoteDBEngine) continue;
    for (StringView probe : list) {
      char16_t quote = 0;
      for (size_t i = 0; i < sql.size(); ++i) {
        const char16_t c = sql[i];
        // Inside quotes, everything up to the same quote character is skipped, so in "SELECT
        // 'a$b'" the '$' is not examined.
        if (quote) {
          if (c == quote) quote = 0;
          continue;
        }
        if (c == u'\'' || c == u'"') {
          quote = c;
          continue;
        }
        if (sql.compare(i, probe.size(), probe) != 0) continue;
        // Engine names such as RDB$RELATIONS are not probes: a '$' inside an identifier is allowed.
        if (probe == u"$" && i > 0 && (std::iswalnum(sql[i - 1]) || sql[i - 1] == u'_')) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        throw ESDBP2PException(u"SQL Syntax Error");
      }
    }
  }
}

// The paragraphs are joined with "<p>" placed before each one except the first.
String TSDBP2PConnection::HTMLAliasDocumentation() const {
  const char16_t* parts[] = {
      u"Permet de se connecter via un service distant SDB P2P PROXY.",
      u"La connection n'est pas directe \u00E0 la base de donn\u00E9 dans ce cas, c'est le service \"SDB P2P PROXY\""
      u" distant qui r\u00E9alise la connection et relai les ordres SQL.<br>L'int\u00E9r\u00EAt de cette technique est "
      u"double, cela permet de centraliser sur le serveur les couches \"techniques\" (Drivers ODBC, client SGDBR, ...) "
      u"et cela permet \u00E9galement de compresser les flux de donn\u00E9es en temps r\u00E9\u00E9ls entre le service "
      u"SDB P2P PROXY et le client final afin de minimiser le traffic r\u00E9seau.",
      u"<b>P2PServer</b>: nom d'h\u00F4te ou adresse ip [:port] du serveur SDB P2P PROXY.",
      u"<b>DBParams</b>: nom de l'alias SDB Distant ou param\u00E8tres d'acc\u00E8s \u00E0 la base au format CommaText.",
      u"<b>P2PCompression</b>: niveau de compression (<i>Fast</i>/<i>High</i>/<i>None</i>), par d\u00E9faut <i>Fast</i> "
      u"est utilis\u00E9e, si le d\u00E9bit r\u00E9seau est tr\u00E8s faible et le serveur rapide, <i>High</i> peut "
      u"am\u00E9liorer les performances.",
      u"<b>P2PConnectionKey</b>: clef de connection P2P \u00E9ventuelle",
      u"<b>P2PServerPubKeyHash</b>: hash de clef publique du serveur, permet de restreindre un serveur.",
      u"<b>P2PEncryption</b>: cryptage des connexions(<i>None</i>/<i>ECC_AES</i>), par d\u00E9faut <i>ECC_AES</i> est "
      u"utilis\u00E9.",
      u"<b>AsyncConnect</b>: l'\u00E9tablissement des connections est asynchrone (False par d\u00E9faut)",
      u"<b>AsyncQueries</b>: les requ\u00EAtes sont ex\u00E9cut\u00E9es de mani\u00E8re asynchrone (False par d\u00E9faut)",
      u"<b>QueryLogDB</b>: nom de la base dans le QueryLog (actif uniquement si DBParams est un alias)",
      u"<b>Vaccine</b>: protection contre l'injection SQL (True par d\u00E9faut)",
      u"Exemples :<br>DBParams=TAVOR&nbsp;&nbsp;&nbsp;&nbsp;// acc\u00E8s via un alias distant<br>DBParams="
      u"\"MIDDLEWARE=ORA\",\"SERVER_NAME=TAVOR\"&nbsp;&nbsp;&nbsp;&nbsp;// param\u00E8tres fournis"};
  String out;
  for (const char16_t* p : parts) {
    if (!out.empty()) out += u"<p>";
    out += p;
  }
  return out;
}

// ---- fields ------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseOutOfRange(const String& value, const char16_t* range) {
  throw EConvertError(Format(u"Value %s out of the %s range", {value, String(range)}));
}

// Rounded half to even; a value outside the 64-bit range (or not a number) raises.
int64_t RoundedInt64(double v) {
  const double r = std::nearbyint(v);
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) RaiseOutOfRange(FloatToStr(v), u"64-bit");
  return static_cast<int64_t>(r);
}

// An amount in 1/10000 rounded to units, half to even, without a detour through a double.
int64_t CurrencyUnits(int64_t raw) {
  int64_t q = raw / 10000, r = raw % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

// Units become the 1/10000 raw form, so 7 becomes 70000; a product beyond 64 bits raises instead
// of wrapping.
Currency CurrencyOfUnits(int64_t units) {
  int64_t raw = 0;
  if (__builtin_mul_overflow(units, int64_t(10000), &raw)) RaiseOutOfRange(IntToStr(units), u"currency");
  return Currency::FromRaw(raw);
}

}  // namespace

// When an active-record check is installed, it runs before the null flag is read.
bool TSDBP2PField::CheckRecordIsNull() {
  if (CheckActiveRecord()) CheckActiveRecord()();
  return FNull;
}

bool TSDBP2PField::IsNull() { return CheckRecordIsNull(); }

// Every value of every row passes these checks: their texts are built only
// when they fail.
void TSDBP2PField::CheckValueMarker(uint8_t marker) {
  // A value byte of 0 announces a value; 1, meaning null, is handled in ReadFromStream before this
  // check.
  if (marker != 0) [[unlikely]]
    throw EAssertionFailed(u"TSDBP2PField: invalid value marker " + IntToStr(marker));
}

// The length is read as 4 raw bytes and must fit within the bytes left in the stream, so a corrupt
// length raises instead of reading past the end.
int32_t TSDBP2PField::ReadLength(TStream& stream) {
  int32_t n = 0;
  stream.ReadBuffer(&n, 4);
  if (n < 0 || n > stream.Size() - stream.Position()) [[unlikely]]
    throw EAssertionFailed(u"TSDBP2PField: invalid length");
  return n;
}

// ClearValue runs first, so a null row leaves nothing from the previous row behind.
void TSDBP2PField::ReadFromStream(TStream& stream) {
  uint8_t marker = 0;
  stream.ReadBuffer(&marker, 1);
  ClearValue();
  FNull = marker == 1;
  if (!FNull) ReadValue(stream, marker);
}

// Each base conversion on a null field gives the empty or zero value instead of calling the base
// class.
String TSDBP2PField::AsString() { return CheckRecordIsNull() ? String() : TSDBField::AsString(); }
int32_t TSDBP2PField::AsInteger() { return CheckRecordIsNull() ? 0 : TSDBField::AsInteger(); }
int64_t TSDBP2PField::AsInt64() { return CheckRecordIsNull() ? 0 : TSDBField::AsInt64(); }
double TSDBP2PField::AsFloat() { return CheckRecordIsNull() ? 0 : TSDBField::AsFloat(); }
TDateTime TSDBP2PField::AsDateTime() { return CheckRecordIsNull() ? 0 : TSDBField::AsDateTime(); }
Currency TSDBP2PField::AsCurrency() { return CheckRecordIsNull() ? Currency() : TSDBField::AsCurrency(); }

// Unrecognised kind codes, including -1 from ReadFieldHeader, fall back to a string field in the
// given format.
std::unique_ptr<TSDBP2PField> NewSDBP2PField(String name, int32_t kind, TSDBFieldFormat format) {
  switch (kind) {
    case SDBftUnknown: return std::make_unique<TSDBP2PUnknownField>(std::move(name));
    case SDBftInteger: return std::make_unique<TSDBP2PIntegerField>(std::move(name));
    case SDBftFloat: return std::make_unique<TSDBP2PFloatField>(std::move(name));
    case SDBftDateTime: return std::make_unique<TSDBP2PDateTimeField>(std::move(name));
    case SDBftBlob: return std::make_unique<TSDBP2PBlobField>(std::move(name));
    case SDBftCurrency: return std::make_unique<TSDBP2PCurrencyField>(std::move(name));
    case SDBftInt64: return std::make_unique<TSDBP2PInt64Field>(std::move(name));
    default: return std::make_unique<TSDBP2PStringField>(std::move(name), format);
  }
}

// The header is comma text of name=kind pairs. Only a one-character kind is converted to a digit
// value; a kind such as "12" gives -1 and therefore a string field.
std::vector<std::unique_ptr<TSDBP2PField>> ReadFieldHeader(std::string_view header, TSDBFieldFormat format) {
  std::vector<std::unique_ptr<TSDBP2PField>> fields;
  TXStringList items;
  items.SetCommaText(FromU8(header));
  for (int i = 0; i < items.Count(); ++i) {
    const String kind = items.ValueFromIndex(i);
    fields.push_back(NewSDBP2PField(items.GetName(i), kind.size() == 1 ? kind[0] - u'0' : -1, format));
  }
  return fields;
}

// ---- String, Unknown

void TSDBP2PStringField::ReadValue(TStream& stream, uint8_t marker) {
  if (FFormat == sdbffUnicode) {
    // The marker is the first byte of the Unicode coding.
    stream.Seek(-1, soCurrent);
    bool isNull = false;
    FValue = TSDBField::ReadUnicodeFromStream(stream, isNull);
    FNull = isNull;
    return;
  }
  CheckValueMarker(marker);
  // In ANSI format, the value is a length-prefixed run of bytes decoded with AnsiToString.
  RawByteString bytes(static_cast<size_t>(ReadLength(stream)), '\0');
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  FValue = AnsiToString(bytes);
}

String TSDBP2PStringField::AsString() { return CheckRecordIsNull() ? String() : FValue; }
// The text is parsed on each call, and any conversion error from the parser passes to the caller.
int32_t TSDBP2PStringField::AsInteger() { return CheckRecordIsNull() ? 0 : StrToInt(FValue); }
int64_t TSDBP2PStringField::AsInt64() { return CheckRecordIsNull() ? 0 : StrToInt64(FValue); }
double TSDBP2PStringField::AsFloat() { return CheckRecordIsNull() ? 0 : StrToFloat(FValue); }
TDateTime TSDBP2PStringField::AsDateTime() { return CheckRecordIsNull() ? 0 : ParseDateTime(FValue); }
Currency TSDBP2PStringField::AsCurrency() {
  return CheckRecordIsNull() ? Currency() : Currency::FromDouble(StrToFloat(FValue));
}

// ---- Integer

void TSDBP2PIntegerField::ReadValue(TStream& stream, uint8_t marker) {
  CheckValueMarker(marker);
  // The 4 value bytes are copied as they are into FValue.
  stream.ReadBuffer(&FValue, 4);
}

String TSDBP2PIntegerField::AsString() { return CheckRecordIsNull() ? String() : IntToStr(FValue); }
int32_t TSDBP2PIntegerField::AsInteger() { return CheckRecordIsNull() ? 0 : FValue; }
int64_t TSDBP2PIntegerField::AsInt64() { return CheckRecordIsNull() ? 0 : FValue; }
double TSDBP2PIntegerField::AsFloat() { return CheckRecordIsNull() ? 0 : FValue; }
TDateTime TSDBP2PIntegerField::AsDateTime() { return CheckRecordIsNull() ? 0 : FValue; }
// The integer counts whole currency units: 7 becomes raw 70000.
Currency TSDBP2PIntegerField::AsCurrency() { return CheckRecordIsNull() ? Currency() : CurrencyOfUnits(FValue); }

// ---- Float, DateTime

void TSDBP2PFloatField::ReadValue(TStream& stream, uint8_t marker) {
  CheckValueMarker(marker);
  stream.ReadBuffer(&FValue, 8);
}

String TSDBP2PFloatField::AsString() { return CheckRecordIsNull() ? String() : FloatToStr(FValue); }
int32_t TSDBP2PFloatField::AsInteger() {
  if (CheckRecordIsNull()) return 0;
  // For example, 2147483647.6 rounds to 2147483648 and raises, even though it is within the 64-bit
  // range.
  const int64_t v = RoundedInt64(FValue);
  if (v < INT32_MIN || v > INT32_MAX) RaiseOutOfRange(IntToStr(v), u"32-bit");
  return static_cast<int32_t>(v);
}
int64_t TSDBP2PFloatField::AsInt64() { return CheckRecordIsNull() ? 0 : RoundedInt64(FValue); }
double TSDBP2PFloatField::AsFloat() { return CheckRecordIsNull() ? 0 : FValue; }
TDateTime TSDBP2PFloatField::AsDateTime() { return CheckRecordIsNull() ? 0 : FValue; }
Currency TSDBP2PFloatField::AsCurrency() { return CheckRecordIsNull() ? Currency() : Currency::FromDouble(FValue); }

String TSDBP2PDateTimeField::AsString() { return CheckRecordIsNull() ? String() : DateTimeToStr(FValue); }
// A date-time value uses the base class's currency conversion instead of the float one.
Currency TSDBP2PDateTimeField::AsCurrency() { return TSDBP2PField::AsCurrency(); }

// ---- Blob

void TSDBP2PBlobField::ReadValue(TStream& stream, uint8_t marker) {
  CheckValueMarker(marker);
  FValue.resize(static_cast<size_t>(ReadLength(stream)));
  if (!FValue.empty()) stream.ReadBuffer(FValue.data(), static_cast<int64_t>(FValue.size()));
}

// This tests FNull directly, so the active-record check in CheckRecordIsNull does not run here.
RawByteString TSDBP2PBlobField::AsBlobData() { return FNull ? RawByteString() : FValue; }

// ---- Currency

void TSDBP2PCurrencyField::ReadValue(TStream& stream, uint8_t marker) {
  CheckValueMarker(marker);
  // The 8 bytes are a raw currency amount in 1/10000 units.
  stream.ReadBuffer(&FValue, 8);
}

String TSDBP2PCurrencyField::AsString() {
  return CheckRecordIsNull() ? String() : CurrToStr(Currency::FromRaw(FValue));
}
int32_t TSDBP2PCurrencyField::AsInteger() {
  if (CheckRecordIsNull()) return 0;
  const int64_t v = CurrencyUnits(FValue);
  if (v < INT32_MIN || v > INT32_MAX) RaiseOutOfRange(IntToStr(v), u"32-bit");
  return static_cast<int32_t>(v);
}
int64_t TSDBP2PCurrencyField::AsInt64() { return CheckRecordIsNull() ? 0 : CurrencyUnits(FValue); }
// For example, raw 12345 gives 1.2345.
double TSDBP2PCurrencyField::AsFloat() { return CheckRecordIsNull() ? 0 : static_cast<double>(FValue) / 10000.0; }
Currency TSDBP2PCurrencyField::AsCurrency() { return CheckRecordIsNull() ? Currency() : Currency::FromRaw(FValue); }

// ---- Int64

void TSDBP2PInt64Field::ReadValue(TStream& stream, uint8_t marker) {
  CheckValueMarker(marker);
  stream.ReadBuffer(&FValue, 8);
}

String TSDBP2PInt64Field::AsString() { return CheckRecordIsNull() ? String() : IntToStr(FValue); }
int32_t TSDBP2PInt64Field::AsInteger() {
  if (CheckRecordIsNull()) return 0;
  // This overflow raises an ESDBException, unlike the EConvertError of the float and currency
  // fields.
  if (FValue < INT32_MIN || FValue > INT32_MAX) throw stdsdb::ESDBException(u"Int64 field AsInteger overflow");
  return static_cast<int32_t>(FValue);
}
int64_t TSDBP2PInt64Field::AsInt64() { return CheckRecordIsNull() ? 0 : FValue; }
double TSDBP2PInt64Field::AsFloat() { return CheckRecordIsNull() ? 0 : static_cast<double>(FValue); }
TDateTime TSDBP2PInt64Field::AsDateTime() { return CheckRecordIsNull() ? 0 : static_cast<double>(FValue); }
Currency TSDBP2PInt64Field::AsCurrency() { return CheckRecordIsNull() ? Currency() : CurrencyOfUnits(FValue); }

// ---- query ------------------------------------------------------------------------------

TSDBP2PQuery::TSDBP2PQuery() = default;

TSDBP2PQuery::~TSDBP2PQuery() {
  if (FConnexion) FConnexion->UnregisterQuery(this);
}

void TSDBP2PQuery::SetConnexion(TCustomSDBConnection* connection) {
  // A null connection is allowed; a non-P2P one raises before anything changes.
  if (connection && !dynamic_cast<TSDBP2PConnection*>(connection)) throw EInvalidCast(u"Invalid class typecast");
  // Switching connections unregisters this query from the previous one, so that connection no
  // longer routes replies here.
  if (FConnexion && FConnexion != connection) FConnexion->UnregisterQuery(this);
  FConnexion = static_cast<TSDBP2PConnection*>(connection);
}

void TSDBP2PQuery::RaisePendingExceptions() {
  if (FConnexion) FConnexion->RaisePendingExceptions();
}

// The request carries the connection's address for routing and the query's own address as QueryID.
// The iteration lets DeliverReply drop replies meant for an earlier execution.
TPOSDBRequest TSDBP2PQuery::NewRequest(const char* name) {
  TPOSDBRequest r;
  r.ConnexionID = static_cast<int64_t>(reinterpret_cast<intptr_t>(FConnexion));
  r.QueryID = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
  r.QueryIter = FCurrentIterator;
  r.QueryName = StringToUTF8(Name);
  r.Request = name;
  return r;
}

// The lines are joined with CRLF, and the text is scanned for parameters. A ':' outside quotes and
// brackets starts a name that ends at whitespace, a parenthesis or an operator character. Names
// are deduplicated ignoring case: "A=:x AND B=:X" gives one parameter "x".
void TSDBP2PQuery::SetSQL(const String& commaText) {
  RaisePendingExceptions();
  TXStringList lines;
  lines.SetCommaText(commaText);
  FSQL.clear();
  for (int i = 0; i < lines.Count(); ++i) FSQL += lines[i] + u"\r\n";
  ClearParams();
  bool inQuotes = false, inBrackets = false;
  char16_t quote = 0;
  std::vector<String> names;
  size_t i = 0;
  while (i < FSQL.size()) {
    const char16_t c = FSQL[i];
    // Quote characters inside brackets are ignored, and brackets inside quotes are ignored, so
    // neither can hide or expose the other.
    if (!inBrackets && (c == u'\'' || c == u'"' || c == u'`')) {
      if (!inQuotes) {
        inQuotes = true;
        quote = c;
      } else if (c == quote) {
        inQuotes = false;
      }
      ++i;
      continue;
    }
    if (!inQuotes && (c == u'[' || c == u']')) {
      inBrackets = c == u'[';
      ++i;
      continue;
    }
    if (!inQuotes && !inBrackets && c == u':') {
      size_t start = i + 1;
      while (start < FSQL.size() && FSQL[start] == u':') ++start;  // "::name" gives the name once
      size_t end = start;
      while (end < FSQL.size() && std::u16string_view(u"\t\n\r ()*+,-/;=<>").find(FSQL[end]) == std::u16string_view::npos) ++end;
      if (end > start) {
        String name = FSQL.substr(start, end - start);
        bool known = false;
        for (const String& n : names) known = known || SameText(n, name);
        if (!known) {
          names.push_back(name);
          AddParam(std::make_unique<TSDBP2PParam>(name));
        }
      }
      i = end;
      continue;
    }
    ++i;
  }
}

RawByteString TSDBP2PQuery::BuildPayload() {
  std::vector<TSDBP2PParam*> params;
  // Every parameter was created by SetSQL as a TSDBP2PParam, which is what makes the cast hold.
  for (int32_t i = 0; i < ParamCount(); ++i) params.push_back(static_cast<TSDBP2PParam*>(ParamByIndex(i)));
  return WriteQueryPayload(FSQL, params, MaxBlobSize, MaxRowCount, BypassQueryLog);
}

// The flag is set under FDataCS before notifying. Waiters use it as their predicate, so a signal
// sent before they start waiting is not lost.
void TSDBP2PQuery::SignalData() {
  {
    std::lock_guard<std::mutex> g(FDataCS);
    FSignalled = true;
  }
  FDataEvent.notify_all();
}

// A registration not marked with Keep, because its scope ended by an exception, unregisters the
// query and, if it was built with true, closes it.
TSDBP2PQuery::TRegistration::~TRegistration() {
  if (FKept) return;
  if (FCloseOnFailure) FQuery.FStatus = pqsClosed;
  FQuery.FConnexion->UnregisterQuery(&FQuery);
}

// Open states become pqsOpenAborted and a running exec becomes pqsExecAborted; the waiter is woken
// either way.
void TSDBP2PQuery::Abort() {
  std::lock_guard<std::mutex> g(FDataCS);
  if (FStatus == pqsOpen || FStatus == pqsOpenReplied) FStatus = pqsOpenAborted;
  if (FStatus == pqsExec) FStatus = pqsExecAborted;
  FSignalled = true;
  FDataEvent.notify_all();
}

// Runs under FDataCS. A failed Check throws back into TSDBP2PConnection::DeliverReply, which turns
// the failure into a pending error.
void TSDBP2PQuery::DeliverReply(TPOSDBReply& reply) {
  std::lock_guard<std::mutex> g(FDataCS);
  if (reply.QueryIter != FCurrentIterator) return;  // a reply to an earlier execution
  if (reply.Reply == "OpenQuery") {
    Check(FStatus == pqsOpen, u"OpenData received in wrong state");
    // The OpenQuery data is the field header up to the first NUL byte, and any bytes after it are
    // the first row data: "A=1" NUL followed by rows.
    const size_t zero = reply.Data.find('\0');
    FDataOpen = reply.Data.substr(0, zero);
    FHasDataOpen = true;
    if (zero != RawByteString::npos) FDataRecords.append(reply.Data, zero + 1);
  } else if (reply.Reply == "QueryData") {
    Check(FStatus == pqsOpen || FStatus == pqsOpenReplied, u"RecordData received in wrong state");
    FDataRecords += reply.Data;
  } else if (reply.Reply == "ExecSQL") {
    FExecAcknowledged = true;
  } else {
    Check(false, FromU8(reply.Data));
  }
  FSignalled = true;
  FDataEvent.notify_all();
}

// Open sends the request and returns without waiting unless DebugSynchMode is set. The header is
// waited for later by WaitOpenReply, on first access through Eof or PrepareAccess.
void TSDBP2PQuery::Open(int32_t&) {
  Check(FStatus == pqsClosed, u"Attempt to open non-closed query");
  Check(FConnexion != nullptr, u"Query Connexion not set");
  RaisePendingExceptions();
  {
    std::lock_guard<std::mutex> g(FDataCS);
    FDataOpen.clear();
    FHasDataOpen = false;
    FDataRecords.clear();
    FDataStream.reset();
  }
  FConnexion->CheckConnection(0);
  FConnexion->CheckSQLVaccine(FSQL);
  {
    std::lock_guard<std::mutex> g(FDataCS);
    FStatus = pqsOpen;
    FSignalled = false;
    FCurrentIterator = NextQueryIteration();
  }
  FConnexion->RegisterQuery(this);
  {
    // If the send raises, the registration unregisters the query and sets it back to closed.
    TRegistration registration(*this, true);
    TPOSDBRequest r = NewRequest("OpenQuery");
    r.Data = BuildPayload();
    if (!FConnexion->SendRequest(r)) FConnexion->RaiseConnectionLost();
    if (DebugSynchMode) WaitOpenReply();
    registration.Keep();
  }
  // Counted so that Commit and RollBack know the server has work to answer for.
  ++FConnexion->FTransactionQueryCount;
}

// Polls every 100 ms for the OpenQuery header while checking the link, abort, server errors and
// the timeout. It then builds the fields from the header and reads the first row. A failure
// unregisters the query but leaves its status unchanged.
void TSDBP2PQuery::WaitOpenReply() {
  if (FStatus != pqsOpen) return;
  {
    TRegistration registration(*this, false);
    const auto start = Clock::now();
    RawByteString header;
    for (;;) {
      if (!FConnexion->Connected()) FConnexion->RaiseConnectionLost();
      {
        std::unique_lock<std::mutex> lock(FDataCS);
        if (FHasDataOpen) {
          header = std::move(FDataOpen);
          FHasDataOpen = false;
          break;
        }
        if (FStatus == pqsOpenAborted) {
          lock.unlock();
          FConnexion->RaiseConnectionLost();
        }
        FDataEvent.wait_for(lock, std::chrono::milliseconds(100), [&] { return FSignalled; });
        FSignalled = false;
      }
      FConnexion->RaisePendingExceptions();
      if (ElapsedMs(start, FConnexion->TimeOutMilliseconds())) throw ESDBP2PException(u"Data retrieval timed out.");
    }
    FStatus = pqsOpenReplied;
    ClearFields();
    for (auto& field : ReadFieldHeader(header, FConnexion->FieldFormat())) AddField(std::move(field));
    FDataAvailable = true;
    // The first row is read at once, so the fields hold row one before the caller checks Eof.
    ReadNextRow();
    registration.Keep();
  }
}

bool TSDBP2PQuery::TakeBatch() {
  std::lock_guard<std::mutex> g(FDataCS);
  if (FDataRecords.empty()) return false;
  // A batch starting with byte 0xFF marks the end of data and is not read as rows.
  if (static_cast<uint8_t>(FDataRecords[0]) == 0xFF) {
    FDataAvailable = false;
    FDataRecords.clear();
    return true;
  }
  // The stream takes the buffered bytes; batches that arrive later collect in FDataRecords while
  // this stream is read.
  FDataStream = std::make_unique<TReadOnlyStream>(std::move(FDataRecords));
  FDataRecords.clear();
  return true;
}

// Reads the next row into the fields. When no batch is buffered, it first waits for one, failing
// on abort, a server error, a change of link or the timeout. A row starts with a marker byte, and
// 0xFF ends the data.
void TSDBP2PQuery::ReadNextRow() {
  if (FStatus != pqsOpen && FStatus != pqsOpenReplied) throw ESDBP2PException(u"Query not opened");
  if (!FDataAvailable) return;
  if (!FDataStream) {
    // The link is recorded before waiting, so a reopen during the wait raises through
    // CheckConnection.
    const int64_t link = FConnexion->LinkID();
    const auto start = Clock::now();
    while (!TakeBatch()) {
      {
        std::unique_lock<std::mutex> lock(FDataCS);
        FDataEvent.wait_for(lock, std::chrono::milliseconds(100), [&] { return FSignalled; });
        FSignalled = false;
      }
      FConnexion->RaisePendingExceptions();
      if (FStatus == pqsOpenAborted) FConnexion->RaiseConnectionLost();
      FConnexion->CheckConnection(link);
      // A caller reading until EOF must not read the same row again: the wait ends with an error.
      if (ElapsedMs(start, FConnexion->TimeOutMilliseconds())) throw ESDBP2PException(u"Data retrieval timed out.");
    }
    if (!FDataAvailable) return;
  }
  uint8_t marker = 0;
  FDataStream->ReadBuffer(&marker, 1);
  if (marker == 0xFF) {
    FDataAvailable = false;
    FDataStream.reset();
    return;
  }
  for (const auto& f : Fields()) f->ReadFromStream(*FDataStream);
  // A fully read stream is dropped, so the next call waits for the next batch.
  if (FDataStream->Position() >= FDataStream->Size()) FDataStream.reset();
}

void TSDBP2PQuery::PrepareAccess() {
  if (FStatus == pqsOpen) WaitOpenReply();
  RaisePendingExceptions();
}

bool TSDBP2PQuery::Eof() {
  RaisePendingExceptions();
  if (FStatus == pqsOpen) WaitOpenReply();
  // Rows remain only after the header has arrived and before the 0xFF end marker has been read.
  return !(FStatus == pqsOpenReplied && FDataAvailable);
}

void TSDBP2PQuery::Next() {
  RaisePendingExceptions();
  if (FStatus == pqsOpenAborted) throw ESDBP2PException(u"Query aborted, connection lost");
  if (Eof()) throw ESDBP2PException(u"Query EOF reached");
  ReadNextRow();
}

bool TSDBP2PQuery::Active() {
  const TSDBP2PQueryStatus s = FStatus;
  RaisePendingExceptions();
  // An aborted query still counts as active, so the caller must Close it before opening it again.
  return s == pqsOpen || s == pqsOpenReplied || s == pqsOpenAborted;
}

// The server is asked to close only when rows may remain and a link exists; atEnd means the server
// has already sent its end marker. Local buffers and fields are cleared in every case.
void TSDBP2PQuery::Close() {
  if (FStatus == pqsClosed) throw ESDBP2PException(u"Query already closed.");
  const TSDBP2PQueryStatus was = FStatus;
  const bool atEnd = !FDataAvailable && was == pqsOpenReplied;
  FStatus = pqsClosed;
  if (FConnexion) FConnexion->UnregisterQuery(this);
  if ((was == pqsOpen || was == pqsOpenReplied) && !atEnd && FConnexion && FConnexion->LinkID() != 0) {
    TPOSDBRequest r = NewRequest("CloseQuery");
    FConnexion->SendRequest(r);
  }
  {
    std::lock_guard<std::mutex> g(FDataCS);
    FDataStream.reset();
    FDataOpen.clear();
    FHasDataOpen = false;
    FDataRecords.clear();
  }
  FDataAvailable = false;
  ClearFields();
  RaisePendingExceptions();
}

void TSDBP2PQuery::ExecSQL(int32_t&) {
  RaisePendingExceptions();
  Check(FConnexion != nullptr, u"Query Connexion not set");
  Check(FStatus == pqsClosed, u"Attempt not Exec a non-Closed query");
  FConnexion->CheckConnection(0);
  FConnexion->CheckSQLVaccine(FSQL);
  // This guard resets the status to closed and unregisters the query on every exit, whether by
  // return or by exception.
  struct TBackToClosed {
    TSDBP2PQuery* q;
    ~TBackToClosed() {
      q->FStatus = pqsClosed;
      q->FConnexion->UnregisterQuery(q);
    }
  } backToClosed{this};
  {
    std::lock_guard<std::mutex> g(FDataCS);
    FStatus = pqsExec;
    FExecAcknowledged = false;
    FSignalled = false;
    FCurrentIterator = NextQueryIteration();
  }
  // Inside a transaction, and outside DebugSynchMode, the exec is sent without waiting; errors
  // come back later as pending exceptions.
  if (!DebugSynchMode && FConnexion->InTransaction()) {
    TPOSDBRequest r = NewRequest("ExecSQL");
    r.Data = BuildPayload();
    if (!FConnexion->SendRequest(r)) FConnexion->RaiseConnectionLost();
    ++FConnexion->FTransactionQueryCount;
    return;
  }
  // Outside a transaction, the query registers so the ExecSQL acknowledgement reaches it, then
  // polls every 5 ms until the acknowledgement, a server error, a change of link or the timeout.
  FConnexion->RegisterQuery(this);
  const int64_t link = FConnexion->LinkID();
  TPOSDBRequest r = NewRequest("ExecSQL");
  r.Data = BuildPayload();
  if (!FConnexion->SendRequest(r)) FConnexion->RaiseConnectionLost();
  if (FConnexion->InTransaction()) ++FConnexion->FTransactionQueryCount;
  const auto start = Clock::now();
  for (;;) {
    FConnexion->RaisePendingExceptions();
    {
      std::unique_lock<std::mutex> lock(FDataCS);
      if (FExecAcknowledged) return;
      FDataEvent.wait_for(lock, std::chrono::milliseconds(5), [&] { return FSignalled; });
      FSignalled = false;
      // The continue returns to the top of the loop, which raises any pending error before
      // returning on the acknowledgement.
      if (FExecAcknowledged) continue;
    }
    FConnexion->RaisePendingExceptions();
    FConnexion->CheckConnection(link);
    if (ElapsedMs(start, FConnexion->TimeOutMilliseconds())) throw ESDBP2PException(u"Timed out");
  }
}

// ---- registration -------------------------------------------------------------------------

void RegisterP2PProxyMiddleware() {
  // The connection and query classes are registered together under the name "P2PProxy", which
  // UnregisterP2PProxyMiddleware removes.
  RegisterMiddleware(u"P2PProxy", &TSDBP2PConnection::StaticClass(), &TSDBP2PQuery::StaticClass());
}
void UnregisterP2PProxyMiddleware() { UnregisterMiddleware(u"P2PProxy"); }

}  // namespace olvarn
