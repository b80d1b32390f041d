// The threaded HTTP/1.0 server: a listener thread accepts connections on one
// port, filters them by address and reads what arrives on all of them in one
// poll loop, without a thread per connection: the first bytes (left in the
// socket) until a registered protocol's signature matches or the bytes are
// HTTP, then the request head and body. A connection thread takes the
// connection once its request is whole (or a protocol takes it over, or a
// time-out or limit ends it with a reply), answers it and, on a kept-alive
// connection, serves the requests that follow.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/content_data.h"
#include "core/types.h"
#include "net/http_utils.h"
#include "net/socket_tcp.h"
#include "net/tessaline.h"

namespace olvarn {

class THTTPServer;
class THTTPServerThread;
struct THTTPArrival;
class THTTPConnectionThread;
class TStream;

using THTTPStringRequestEvent = std::function<void(THTTPServer& sender, const THTTPRequest& request,
                                                   int32_t& errorLevel, RawByteString& content,
                                                   String& contentType, bool& handled)>;
using THTTPStreamRequestEvent = std::function<void(THTTPServer& sender, const THTTPRequest& request,
                                                   int32_t& errorLevel, std::unique_ptr<TStream>& content,
                                                   String& contentType, bool& handled)>;
using THTTPStringRequestEvent2 = std::function<void(THTTPServer& sender, const THTTPRequest& request,
                                                    int32_t& errorLevel, RawByteString& content, String& contentType,
                                                    String& additionnalHeader, int32_t& expire, bool& handled)>;
using THTTPStreamRequestEvent2 = std::function<void(
    THTTPServer& sender, const THTTPRequest& request, int32_t& errorLevel, std::unique_ptr<TStream>& content,
    String& contentType, String& additionnalHeader, int32_t& expire, bool& handled)>;
using THTTPCheckRedirectEvent =
    std::function<void(THTTPServer& sender, const THTTPRequest& request, RawByteString& redirect)>;
using THTTPExceptionEvent = std::function<void(THTTPServer& sender, const std::exception& e)>;
using THTTPDebugLogEvent = std::function<void(THTTPServer& sender, const String& msg)>;

// A thread's scheduling priority, relative to the process's. Here it is the
// thread's nice value: the process's (its main thread's) moved by +19, +10,
// +5, 0, -5, -10, -20 and kept within -20..19. Lowering the nice value
// (raising the priority) needs a privilege most users lack.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

struct THTTPLiveRequestData {
  THTTPConnectionThread* Thread = nullptr;
  uint8_t State = 0;  // 0 Receiving Header, 1 Retrieving Data, 2 Computing Response, 3 Sending Response
  String RemoteIP;
  RawByteString URL;
  int32_t ExpectedSize = 0, ReceivedSize = 0, ResponseSize = 0;
  uint64_t StartTime = 0;
};

// A response hook: the first routine says whether it wants the content of a
// handler (by MIME type), the second may change it.
struct TResponseHook {
  std::function<void(const TResponseHook&, TTessaline& handler, const RawByteString& mimeType, bool& wants)> Wants;
  std::function<void(const TResponseHook&, TTessaline& handler, TContentData& content)> Apply;
};

// A protocol sharing the HTTP port: it takes over connections whose first
// bytes begin with its signature.
class THTTPServerProtocol {
 public:
  THTTPServerProtocol() = default;
  virtual ~THTTPServerProtocol();
  THTTPServer* Server() const { return FServer; }
  void SetServer(THTTPServer* value);
  virtual bool MatchesSignature(const RawByteString& data) const;
  // Runs on the connection thread under the server's protocol lock: the
  // protocol takes the socket (SurrenderHandle) and serves it on its own.
  virtual void TakeOverConnection(const RawByteString& data, THTTPConnectionThread& connection,
                                  const String& remoteAddress) = 0;

 protected:
  virtual void RegisterWithServer();
  virtual void UnregisterFromServer();
  RawByteString FSignature;

 private:
  friend class THTTPServer;
  THTTPServer* FServer = nullptr;
};

class THTTPServer : public TDovrelServerBase {
 public:
  THTTPServer();
  ~THTTPServer() override;
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;

  // Starts listening when Active; a server reports Active from creation but
  // listens only once Loaded ran (or Active went false and true again).
  void Loaded();

  bool Active() const { return FActive; }
  void SetActive(bool value);
  int32_t Port() const { return FPort; }
  void SetPort(int32_t value);
  String ServerName() const;
  void SetServerName(const String& value);
  String BindIP() const;
  void SetBindIP(const String& value);
  bool MultiThreaded() const { return FMultiThreaded; }
  void SetMultiThreaded(bool value);
  int32_t ThreadPoolSize() const { return FThreadPoolSize; }
  void SetThreadPoolSize(int32_t value);

  // Plain settings, read at dispatch (the priorities when a thread starts).
  TThreadPriority ServerPriority = tpNormal;
  TThreadPriority ConnThreadPriority = tpNormal;
  int32_t MaxConn = 1000;
  // Most live connections from one client address; 0 or less: no limit.
  int32_t MaxConnPerIP = 64;
  int32_t BackLogSize = 50;
  // ReceiveTimeOut bounds each wait for more bytes; HeadTimeOut the whole
  // request head, from the connection's arrival (or the first byte of a
  // kept-alive connection's next request) to its empty line.
  int32_t ReceiveTimeOut = 2000;
  int32_t HeadTimeOut = 10000;
  // BodyTimeOut bounds a request's body from the end of its head; it grows by
  // one second for every BodyMinRate bytes received, so that a large body on
  // a slow line still arrives. 0 or less: no deadline.
  int32_t BodyTimeOut = 30000;
  int32_t BodyMinRate = 500;
  // A request whose head or body is not whole SlowRequestTime after it began
  // (the connection's arrival, or the first byte of a kept-alive
  // connection's next request) is a slow client's: at most MaxSlowConn of
  // them are served at once, across every address; one more is closed
  // without a reply. 0 or less: no cap.
  int32_t SlowRequestTime = 2000;
  int32_t MaxSlowConn = 100;
  int32_t SendTimeOut = 10000;
  bool AllowKeepAlive = false;
  String AllowCORS;
  // Limits: a header above MaxHeaderSize is answered 431, a Content-Length
  // above MaxContentLength 413; a keep-alive connection waits at most
  // KeepAliveTimeOut for its next request.
  int32_t MaxHeaderSize = 65536;
  int32_t MaxContentLength = 64 * 1024 * 1024;
  int32_t KeepAliveTimeOut = 15000;
  std::vector<String> IPFilter;
  std::vector<String> NoCompressionUserAgents;
  bool HTTPCompression = false;
  int32_t DefaultExpiration = 0;

  THTTPStringRequestEvent OnHTTPStringRequestEvent;
  THTTPStringRequestEvent2 OnHTTPStringRequestEvent2;
  THTTPStreamRequestEvent OnHTTPStreamRequestEvent;
  THTTPStreamRequestEvent2 OnHTTPStreamRequestEvent2;
  THTTPCheckRedirectEvent OnHTTPCheckRedirectEvent;
  THTTPExceptionEvent OnException;
  THTTPDebugLogEvent OnHTTPDebugLogEvent;

  void AddResponseHook(TResponseHook hook);

  int32_t NbConnections() override;
  // The live-request page, for an authenticated administrator only.
  TContentData RequestStatusPage(const TAdminServicePage& asp, const THTTPRequest& request);
  virtual bool DoRequestEvents(const THTTPRequest& request, int32_t& status, std::unique_ptr<TStream>& stream,
                               RawByteString& contentType, RawByteString& additionalHeader, int32_t& expire);

  void AddProtocol(THTTPServerProtocol* protocol);
  void RemoveProtocol(THTTPServerProtocol* protocol);
  bool OfferToProtocols(const RawByteString& data, THTTPConnectionThread& connection, const String& remoteAddress);
  // Whether a registered protocol's signature matches (a protocol is there).
  bool ProtocolMatches(const RawByteString& data);
  bool HasProtocols();
  bool IsIPAllowed(const RawByteString& address);
  // The port the listener is bound to (the chosen one when Port is 0).
  int32_t ActualPort() const { return FActualPort; }
  void UpdateLiveRequest(const THTTPLiveRequestData& data);
  void RemoveLiveRequest(THTTPConnectionThread* connection);
  std::vector<THTTPLiveRequestData> LiveRequests();
  void RunResponseHooks(TTessaline& handler, TContentData& content);
  void DebugLog(const String& text);

  // Set while the server is being destroyed: connection threads waiting for
  // the main thread give up instead.
  bool Stopping() const { return FStopping; }

  // Gives the calling thread the priority; a refused raise is logged once
  // per server and the thread runs on at its current priority.
  void ApplyThreadPriority(TThreadPriority priority, const String& threadName);

 protected:
  virtual void StartListening();
  virtual void StopListening();

 private:
  friend class THTTPServerThread;
  friend class THTTPConnectionThread;
  void FreePool();
  THTTPConnectionThread* TakeConnectionThread();
  void ReapFinished();

  std::atomic<bool> FActive{true};
  std::atomic<bool> FListening{false};
  bool FLoaded = false;
  std::atomic<int32_t> FPort{80};
  RawByteString FServerNameUTF8;
  in_addr_t FBindIP = INADDR_ANY;
  bool FMultiThreaded = false;
  int32_t FThreadPoolSize = 0;
  std::atomic<int32_t> FActualPort{0};
  std::atomic<int32_t> FSlowConnections{0};
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FPriorityRefusalLogged{false};

  std::unique_ptr<THTTPServerThread> FListener;
  std::recursive_mutex FProtocolLock;
  std::vector<THTTPServerProtocol*> FProtocols;
  std::mutex FPoolLock;
  std::vector<THTTPConnectionThread*> FPool;
  std::mutex FThreadsLock;  // all connection threads, transient list, finished list
  std::condition_variable FThreadsChanged;
  std::list<std::unique_ptr<THTTPConnectionThread>> FAllThreads;
  std::vector<THTTPConnectionThread*> FTransient;
  std::vector<THTTPConnectionThread*> FFinished;
  std::mutex FLiveLock;
  std::list<THTTPLiveRequestData> FLive;
  std::mutex FHookLock;
  std::vector<TResponseHook> FResponseHooks;
};

// Serves one dispatched connection after another.
class THTTPConnectionThread {
 public:
  THTTPConnectionThread(THTTPServer* server, bool transient);
  ~THTTPConnectionThread();

  TSocketTCP* Socket() const { return FSocket.get(); }
  THTTPServer* Server() const { return FServer; }
  std::thread::id ThreadID() const { return FThread.get_id(); }
  bool Terminated() const { return FTerminated; }

 private:
  friend class THTTPServer;
  friend class THTTPServerThread;

  void Start();
  void Terminate();
  void Dispatch(THTTPServerThread* listener, std::unique_ptr<TSocketTCP> socket, const String& remoteAddress,
                THTTPArrival arrival);
  void Execute();
  void HandleConnection();
  // headDeadline: the tick count by which the head must be complete; 0 starts
  // the head time-out when the first byte of the request arrives.
  void ReceiveHeader(RawByteString& buffer, int32_t budget, uint64_t headDeadline);
  uint64_t HeadDeadlineFromNow() const;
  // Refuses reply header values that hold CR, LF or NUL (EHTTPInvalidHeader).
  void CheckReplyHeader();
  void ReceiveBody(RawByteString& buffer);
  // False when the request has become a slow client's and every slot of
  // the slow ones is taken (logged): the connection is then closed.
  bool MayGoOnReceiving();
  // The request is whole, or the connection ends: its slot of a slow client
  // is free again.
  void LeaveSlow() noexcept;
  void KeepAliveLoop(RawByteString& buffer);
  // Gives the kept-alive connection back to the listener, which reads its
  // next request; false when the listener is gone (or going).
  bool HandBack(RawByteString& buffer);
  // Whether the kept-alive connection's next request is whole in the buffer
  // (after a short wait and what arrived without waiting).
  bool NextRequestIsWhole(RawByteString& buffer);
  void Respond();
  void RouteRequest();
  void SendReply();
  RawByteString BuildReplyHeader(const RawByteString& encoding, int64_t bodySize);
  bool ShouldCompress();
  void SendError(int32_t status);
  void ResetConnectionFields();

  THTTPServer* FServer;
  std::atomic<bool> FServerLinked{true};
  RawByteString FServerName;
  THTTPServerThread* FListener = nullptr;
  bool FTransient;
  std::unique_ptr<TSocketTCP> FSocket;
  int32_t FReceiveTimeOut = -1, FSendTimeOut = -1;
  THTTPRequest FRequest;
  String FRemoteAddress;
  int32_t FExpire = -1;
  TDateTime FLastModified = 0;
  bool FCompress = false;
  int32_t FDefaultExpire = -1;
  bool FHandled = false;
  bool FKeepAlive = false;
  int32_t FStatus = -1;
  std::unique_ptr<TStream> FReply;
  RawByteString FContentType;
  String FCORS;
  RawByteString FAdditionalHeader;
  std::vector<char> FReceiveBuffer;
  THTTPLiveRequestData FLiveData;
  bool FTaken = false;
  // a limit was hit while reading the header: the status to answer
  int32_t FRefuseStatus = 0;
  // When the current request began (0: the next one has not), whether it
  // holds a slot of a slow client, and whether it was closed for want of one.
  uint64_t FRequestStart = 0;
  bool FSlow = false;
  bool FDropped = false;
  // Set by the listener: "100 Continue" went out, the body did not come (in
  // time: late).
  bool FContinueSent = false, FBodyCut = false, FBodyLate = false;
  // What the listener read and found before the hand-over.
  std::unique_ptr<THTTPArrival> FArrival;

  std::mutex FWakeLock;
  std::condition_variable FWake;
  bool FWoken = false;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

// What the listener hands to a connection thread with the socket.
struct THTTPArrival {
  enum TKind {
    akPeek,         // the first bytes are still in the socket: offered to the protocols
    akRequest,      // the head, and the body it states, are in Buffer (or a limit was hit)
    akHeadTimedOut, // the head did not come in time (Late: the head time-out)
    akBodyCut,      // the body did not come in time (Late: the body deadline)
  };
  TKind Kind = akPeek;
  bool Late = false;
  bool ContinueSent = false;
  bool KeptAlive = false;  // the next request of a kept-alive connection
  uint64_t HeadDeadline = UINT64_MAX;  // for akPeek
  int64_t PeekBudget = -1;             // for akPeek: -1 the receive time-out, 0 none left
  RawByteString Buffer;
};

// The listener.
class THTTPServerThread {
 public:
  explicit THTTPServerThread(THTTPServer* server);
  ~THTTPServerThread();
  // Creates, binds and listens; raises on failure, so the actual port is
  // known when it returns.
  void Open();
  void Start();
  void Terminate();
  void WaitFor();
  // Wakes the listener (a connection ended).
  void Pulse();
  // Connections served by connection threads.
  int32_t LiveCount();
  void RemoveLive(THTTPConnectionThread* t);
  // Live connections from this client address, served or still arriving.
  int32_t LiveCountFrom(in_addr_t address);
  // A kept-alive connection between requests, from its connection thread
  // (under the pool lock): its next request is read here.
  void TakeBack(int socket, const sockaddr_in& addr, const String& address, RawByteString buffer);

 private:
  // A connection the listener reads until its request is whole.
  struct TArriving {
    int Socket = -1;
    sockaddr_in Addr{};
    String Address;
    uint64_t Start = 0, HeadDeadline = UINT64_MAX, LastByte = 0, NextPeek = 0, BodyStart = 0;
    enum { apPeek, apHead, apBody, apReady } Phase = apPeek;
    int32_t LastPeek = 0;
    size_t Scanned = 0, HeadEnd = 0;
    int64_t ContentLength = 0;
    bool Slow = false, Readable = false, KeptAlive = false;
    THTTPArrival Arrival;
  };
  void Execute();
  void Cleanup();
  void Accept(sockaddr_in addr, int s);
  // Accepts what waits in the listen queue; false when the listener stopped
  // on a fatal error.
  bool AcceptWaiting(int32_t arrivingCap, uint64_t& backOffUntil);
  // Reads what arrived, checks the time-outs; false when the connection went.
  bool Advance(TArriving& a, bool readable, uint64_t now);
  void ReadHead(TArriving& a, uint64_t now);
  void CloseArriving(TArriving& a);
  void TakeReturned();
  // The request's first byte came: its head time-out and slow clock start.
  void StartRequest(TArriving& a, uint64_t now);
  // The cap of slow requests: false when it closed the connection.
  bool MayGoOn(TArriving& a, uint64_t now);
  void HandOver(TArriving& a);
  uint64_t NextEvent(const TArriving& a) const;
  THTTPServer* FServer;
  int FSocket = -1;
  int FEvent = -1;
  sockaddr_in FBindAddr{};
  struct TLiveConnection {
    THTTPConnectionThread* Thread;
    in_addr_t Address;
  };
  std::mutex FLiveLock;
  std::vector<TLiveConnection> FLive;
  std::list<TArriving> FArriving;  // the listener thread's own
  struct TReturned {
    int Socket;
    sockaddr_in Addr;
    String Address;
    RawByteString Buffer;
  };
  std::mutex FReturnLock;
  std::vector<TReturned> FReturned;
  std::vector<char> FReadBuffer;
  bool FWithProtocols = false;  // a protocol is registered (read once a pass)
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
  friend class THTTPConnectionThread;
  friend class THTTPServer;
};

// The reason phrase of a status ("Not Found" for 404); "Unknown" for others.
const char* HTTPReasonPhrase(int32_t status);

}  // namespace olvarn
