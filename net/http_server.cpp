/*
 * Serves HTTP/1.0 with keep-alive on one IPv4 listening socket. A listener thread
 * (THTTPServerThread) accepts connections and reads each request's head and body without blocking
 * and without holding a worker, then hands the whole request to a pooled or transient
 * THTTPConnectionThread. That thread routes it to a TTessaline class or the server's request
 * events, replies, and then serves a request already waiting or hands the socket back to the
 * listener; registered protocols may take a connection over by its first bytes. THTTPServer owns
 * every thread: pool and listener links change under FPoolLock, and finished threads queue in
 * FFinished until ReapFinished joins them.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/code_page.h"
#include "core/crash_report.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/main_thread_queue.h"
#include "core/net_services.h"
#include "core/scope_exit.h"
#include "core/str_utils.h"
#include "core/streams.h"
#include "core/string_iterator.h"
#include "core/worker_pool.h"
#include "net/ip_restriction.h"
#include "net/web_server_log.h"

namespace olvarn {

namespace {

// How long a kept-alive connection's thread waits for the next request before
// the listener takes the connection back.
constexpr uint32_t kKeepAliveGraceMs = 20;

String IntText(int64_t v) { return ToString16(std::to_string(v)); }

// ASCII case-insensitive equality. The bytes go through unsigned char because tolower on a
// negative char is undefined. Different lengths never match, so 'keep-alive ' with a trailing
// space is not 'keep-alive'.
bool SameTextA(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Client bytes as they may go into the log: at most 256 of them, control and
// non-ASCII bytes written as \xNN.
String EscapeForLog(std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Example: 300 bytes log the first 256, followed by '... (300 bytes)'.
  const size_t n = std::min<size_t>(bytes.size(), 256);
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so a logged \x0A can only mean the byte 0x0A, never four
    // characters the client sent.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  if (bytes.size() > n) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return ToString16(out);
}

RawByteString GzipBytes(const RawByteString& data) {
  z_stream z{};
  // windowBits 31 is 15 plus 16, which asks zlib for a gzip wrapper rather than a zlib one. One
  // deflate call with Z_FINISH is enough because the output is sized from deflateBound with 32
  // bytes to spare.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Exception(u"gzip initialisation failed");
  RawByteString out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  // deflate does not write through next_in; the cast only meets zlib's non-const field.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd frees the stream, and rc is checked after it, so the
  // stream is released on the failing path too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Exception(u"gzip compression failed");
  return out;
}

// Reads from the current position to the end. A remainder of zero or less gives an empty string,
// and a short Read shrinks the result to what came.
RawByteString ReadAll(TStream& s) {
  RawByteString r;
  const int64_t size = s.Size() - s.Position();
  if (size > 0) {
    r.resize(static_cast<size_t>(size));
    r.resize(static_cast<size_t>(s.Read(r.data(), size)));
  }
  return r;
}

// Rethrowing recovers the type: the engine's Exception gives its class name and message, and a
// standard exception gives its what().
String ExceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const Exception& e) {
    return e.ClassName() + u": " + e.Message();
  } catch (const std::exception& e) {
    return u"Exception: " + Utf8ToUtf16(e.what());
  } catch (...) {
    return u"unknown exception";
  }
}

}  // namespace

// Phrase for the status line and error bodies; an unlisted status still gets 'Unknown', so the
// line is never left without one.
const char* HTTPReasonPhrase(int32_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// ---- THTTPServerProtocol ---------------------------------------------------

THTTPServerProtocol::~THTTPServerProtocol() { UnregisterFromServer(); }

// Setting the same server again does nothing. Otherwise the protocol leaves its old server before
// joining the new one, since AddProtocol refuses a protocol already on the list.
void THTTPServerProtocol::SetServer(THTTPServer* value) {
  if (value == FServer) return;
  UnregisterFromServer();
  FServer = value;
  RegisterWithServer();
}

void THTTPServerProtocol::RegisterWithServer() {
  if (FServer) FServer->AddProtocol(this);
}

void THTTPServerProtocol::UnregisterFromServer() {
  if (FServer) FServer->RemoveProtocol(this);
}

// An empty signature matches any data; otherwise the data must start with it: signature 'AB'
// matches 'ABC' but not 'A', which is too short.
bool THTTPServerProtocol::MatchesSignature(const RawByteString& data) const {
  return FSignature.empty() || (data.size() >= FSignature.size() && data.compare(0, FSignature.size(), FSignature) == 0);
}

// ---- THTTPServer -----------------------------------------------------------

THTTPServer::THTTPServer() = default;

THTTPServer::~THTTPServer() {
  // Order matters: FStopping lets a request waiting for the main thread give up, the listener goes
  // before the threads it feeds, the pool is emptied, and then every remaining thread is
  // terminated until ReapFinished has joined them all.
  FStopping = true;
  SetActive(false);
  FreePool();
  {
    std::unique_lock lock(FThreadsLock);
    for (auto* t : FTransient) t->Terminate();
  }
  for (;;) {
    ReapFinished();
    std::unique_lock lock(FThreadsLock);
    if (FAllThreads.empty()) break;
    // Terminate is repeated each round, which is harmless, and the wait is timed so that a
    // notification sent before the wait began cannot leave it blocked.
    for (auto& t : FAllThreads) t->Terminate();
    FThreadsChanged.wait_for(lock, std::chrono::milliseconds(50));
  }
  std::lock_guard lock(FProtocolLock);
  while (!FProtocols.empty()) {
    THTTPServerProtocol* p = FProtocols.back();
    FProtocols.pop_back();
    // Clearing FServer lets a protocol destroyed later skip unregistering from this server.
    p->FServer = nullptr;
  }
}

// An Active set before loading was only stored. It is cleared before StartListening, which sets it
// again on success, so a failing start leaves the server inactive.
void THTTPServer::Loaded() {
  FLoaded = true;
  if (FActive) {
    FActive = false;
    StartListening();
  }
}

void THTTPServer::SetActive(bool value) {
  if (!FLoaded) {  // not loaded yet: only stored, Loaded starts listening
    FActive = value;
    return;
  }
  if (value == FActive) return;
  if (value)
    StartListening();
  else
    StopListening();
}

// Ports 0 to 65535; with 0 the system picks one, which Open reads back into FActualPort. A change
// while listening restarts the listener on the new port.
void THTTPServer::SetPort(int32_t value) {
  if (value < 0 || value > 65535) throw EArgumentOutOfRangeException(u"Invalid port " + IntText(value));
  if (FListening) {
    StopListening();
    FPort = value;
    StartListening();
  } else {
    FPort = value;
  }
}

String THTTPServer::ServerName() const { return Utf8ToUtf16(FServerNameUTF8); }
void THTTPServer::SetServerName(const String& value) { FServerNameUTF8 = Utf16ToUtf8(value); }

String THTTPServer::BindIP() const { return IPv4ToStr(FBindIP); }

void THTTPServer::SetBindIP(const String& value) {
  in_addr a{};
  // An empty value binds to all interfaces. Only dotted IPv4 text is accepted, and a bad value
  // raises before the listener is touched.
  const std::string text = value.empty() ? "0.0.0.0" : Utf16ToUtf8(value);
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw EArgumentException(u"Invalid bind address " + value);
  if (FListening) {
    StopListening();
    FBindIP = a.s_addr;
    StartListening();
  } else {
    FBindIP = a.s_addr;
  }
}

// Takes effect through a restart, as the port and the address do.
void THTTPServer::SetMultiThreaded(bool value) {
  if (FListening) {
    StopListening();
    FMultiThreaded = value;
    StartListening();
  } else {
    FMultiThreaded = value;
  }
}

// Rebuilds the pool: listening stops, the old pooled threads are terminated and waited for, then
// value new threads start and listening resumes if it was on. Zero or less leaves no pooled
// threads, so every connection gets a transient one.
void THTTPServer::SetThreadPoolSize(int32_t value) {
  if (value == FThreadPoolSize) return;
  const bool wasActive = FActive;
  SetActive(false);
  FreePool();
  {
    std::lock_guard lock(FPoolLock);
    // Written under FPoolLock because a connection thread reads it there to decide whether to
    // rejoin the pool.
    FThreadPoolSize = value;
  }
  for (int32_t i = 0; i < value; ++i) {
    auto t = std::make_unique<THTTPConnectionThread>(this, false);
    THTTPConnectionThread* raw = t.get();
    {
      std::lock_guard lock(FThreadsLock);
      // Each thread is owned by FAllThreads before it enters the pool or starts, so ReapFinished
      // can always find it.
      FAllThreads.push_back(std::move(t));
    }
    {
      std::lock_guard lock(FPoolLock);
      FPool.push_back(raw);
    }
    raw->Start();
  }
  if (wasActive) SetActive(true);
}

void THTTPServer::StartListening() {
  if (FListening) StopListening();
  if (FListener) {  // the listener ended on its own (fatal accept error)
    FListener->Terminate();
    FListener->WaitFor();
    FListener.reset();
  }
  auto listener = std::make_unique<THTTPServerThread>(this);
  // Open binds and listens before the thread starts and before FListener is replaced, so a bind
  // error reaches the caller with no listener running.
  listener->Open();
  FListener = std::move(listener);
  FListener->Start();
  FListening = true;
  FActive = true;
}

void THTTPServer::StopListening() {
  if (FListener) {
    FListener->Terminate();
    FListener->WaitFor();
    FListener.reset();
  }
  {
    std::lock_guard lock(FLiveLock);
    // Connections still being served are unlinked: they finish without routing (Respond then
    // answers 404) and without handing their socket back.
    for (auto& l : FLive)
      if (l.Thread) l.Thread->FServerLinked = false;
  }
  FListening = false;
  FActive = false;
}

// Swaps the pool out under FPoolLock so no listener can take a thread from it, terminates each
// thread, then waits until each has left FAllThreads, reaping finished threads meanwhile.
void THTTPServer::FreePool() {
  std::vector<THTTPConnectionThread*> pool;
  {
    std::lock_guard lock(FPoolLock);
    pool.swap(FPool);
    for (auto* t : pool) {
      // The listener link goes first, so a terminated thread does not report back to a listener.
      t->FListener = nullptr;
      t->Terminate();
    }
  }
  for (auto* t : pool) {
    for (;;) {
      ReapFinished();
      std::unique_lock lock(FThreadsLock);
      bool alive = false;
      for (auto& a : FAllThreads) alive = alive || a.get() == t;
      if (!alive) break;
      FThreadsChanged.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

// Joins outside FThreadsLock: a finishing thread takes that lock in its last step, so joining
// while holding it could wait forever. Removing a thread from FAllThreads destroys it, which is
// done only after the join.
void THTTPServer::ReapFinished() {
  std::vector<THTTPConnectionThread*> finished;
  {
    std::lock_guard lock(FThreadsLock);
    finished.swap(FFinished);
  }
  if (finished.empty()) return;
  for (auto* t : finished)
    if (t->FThread.joinable()) t->FThread.join();
  std::lock_guard lock(FThreadsLock);
  for (auto* t : finished) FAllThreads.remove_if([t](const auto& p) { return p.get() == t; });
  FThreadsChanged.notify_all();
}

// Prefers a pooled thread. With the pool empty it starts a transient one, which is owned by
// FAllThreads like the rest and listed in FTransient for the destructor.
THTTPConnectionThread* THTTPServer::TakeConnectionThread() {
  // Called under the pool lock.
  if (!FPool.empty()) {
    THTTPConnectionThread* t = FPool.back();
    FPool.pop_back();
    return t;
  }
  auto t = std::make_unique<THTTPConnectionThread>(this, true);
  THTTPConnectionThread* raw = t.get();
  {
    std::lock_guard lock(FThreadsLock);
    FAllThreads.push_back(std::move(t));
    FTransient.push_back(raw);
  }
  raw->Start();
  return raw;
}

// Counts connections handed to connection threads; requests the listener is still reading are not
// included.
int32_t THTTPServer::NbConnections() {
  if (!FListening || !FListener) return 0;
  return FListener->LiveCount();
}

void THTTPServer::AddResponseHook(TResponseHook hook) {
  std::lock_guard lock(FHookLock);
  FResponseHooks.push_back(std::move(hook));
}

// A protocol can be registered once; a second AddProtocol raises EAssertionFailed.
void THTTPServer::AddProtocol(THTTPServerProtocol* protocol) {
  std::lock_guard lock(FProtocolLock);
  for (auto* p : FProtocols)
    if (p == protocol) throw EAssertionFailed(u"Protocol already registered");
  FProtocols.push_back(protocol);
}

// Removing a protocol that is not listed only clears its FServer.
void THTTPServer::RemoveProtocol(THTTPServerProtocol* protocol) {
  std::lock_guard lock(FProtocolLock);
  std::erase(FProtocols, protocol);
  protocol->FServer = nullptr;
}

// The first matching protocol, in registration order, takes the connection. It is called on the
// connection thread with FProtocolLock held, so no protocol can be added or removed while one
// takes a socket over.
bool THTTPServer::OfferToProtocols(const RawByteString& data, THTTPConnectionThread& connection,
                                   const String& remoteAddress) {
  std::lock_guard lock(FProtocolLock);
  for (auto* p : FProtocols)
    if (p->MatchesSignature(data)) {
      p->TakeOverConnection(data, connection, remoteAddress);
      return true;
    }
  return false;
}

// A match test only, for the listener, which cannot take a connection over itself.
bool THTTPServer::ProtocolMatches(const RawByteString& data) {
  std::lock_guard lock(FProtocolLock);
  for (auto* p : FProtocols)
    if (p->MatchesSignature(data)) return true;
  return false;
}

bool THTTPServer::HasProtocols() {
  std::lock_guard lock(FProtocolLock);
  return !FProtocols.empty();
}

bool THTTPServer::IsIPAllowed(const RawByteString& address) {
  if (IPFilter.empty()) return true;
  const String a = Utf8ToUtf16(address);
  bool allowed = true;
  for (const String& entry : IPFilter) {
    if (entry.size() < 2) continue;
    const String mask = entry.substr(2);
    if (entry[0] == u'E' && StrMatchesWildcard(a, mask)) allowed = false;
    if (entry[0] == u'I' && StrMatchesWildcard(a, mask)) allowed = true;
  }
  return allowed;
}

// One entry per thread. An existing entry gets the progress fields but keeps its RemoteIP and
// StartTime, so the running time on the status page counts from the connection's first state. A
// new entry goes first, putting the newest connections at the top.
void THTTPServer::UpdateLiveRequest(const THTTPLiveRequestData& data) {
  std::lock_guard lock(FLiveLock);
  for (auto& l : FLive)
    if (l.Thread == data.Thread) {
      l.State = data.State;
      l.URL = data.URL;
      l.ExpectedSize = data.ExpectedSize;
      l.ReceivedSize = data.ReceivedSize;
      l.ResponseSize = data.ResponseSize;
      return;
    }
  FLive.push_front(data);
}

void THTTPServer::RemoveLiveRequest(THTTPConnectionThread* connection) {
  std::lock_guard lock(FLiveLock);
  FLive.remove_if([connection](const THTTPLiveRequestData& l) { return l.Thread == connection; });
}

// Returns a copy, so the page can be built without holding FLiveLock.
std::vector<THTTPLiveRequestData> THTTPServer::LiveRequests() {
  std::lock_guard lock(FLiveLock);
  return {FLive.begin(), FLive.end()};
}

TContentData THTTPServer::RequestStatusPage(const TAdminServicePage&, const THTTPRequest& request) {
  TContentData c;
  // A request that is not an admin one gets the plain text 'Forbidden' instead of the page.
  if (!IsAdminRequest(request)) {
    c.MimeType = "text/plain";
    c.Data = "Forbidden";
    return c;
  }
  // Masking the state with 3 keeps the index inside these four names.
  static const char* states[] = {"Receiving Header", "Retrieving Data", "Computing Response", "Sending Response"};
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name ends with a zero even when
  // gethostname truncates it.
  gethostname(host, sizeof host - 1);
  const char* user = getenv("USER");
  String body = u"<h2>Live Request Status Info</h2><p>Report server time is " +
                FormatDateTime(u"hh:nn:ss, dd mmm yyyy", Now()) + u".<br>Running on \"" + Utf8ToUtf16(host) +
                u"\", as \"" + Utf8ToUtf16(user ? user : "") + u"\".<br>";
  body += u"<table border=0 width=100% bgColor=Silver cellpadding=4><tr>";
  for (const char16_t* h : {u"Thread", u"Status", u"Remote IP", u"Query URL", u"Running Time (ms)", u"Expected Size",
                            u"Received Size", u"Response Size"})
    body += String(u"<th bgColor=#D0D0D0>") + h;
  const uint64_t now = GetTickCount64();
  for (const auto& l : LiveRequests()) {
    char id[16];
    // The thread column is the low 32 bits of the thread object's address, written as 8 hex
    // digits.
    snprintf(id, sizeof id, "%.8X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(l.Thread) & 0xFFFFFFFFu));
    const String cell = u"<td bgColor=#E0E0E0>";
    body += u"<tr><td bgColor=#D0D0D0>" + ToString16(id) + cell + ToString16(states[l.State & 3]) + cell +
            l.RemoteIP + cell + TextToHTML(Utf8ToUtf16(l.URL), false) + cell +
            IntText(static_cast<int64_t>(now - l.StartTime)) + cell + IntText(l.ExpectedSize) + cell +
            IntText(l.ReceivedSize) + cell + IntText(l.ResponseSize);
  }
  body += u"</table>";
  ContentDataFromHTML(c, MakeHTMLPage(body, u"Status page"));
  return c;
}

// Events run in a fixed order, string events first, and the first one to set handled supplies the
// reply. The plain string event still runs after a handled one, but its content is used only if
// nothing earlier handled the request; the stream events run only while nothing has. Expire and
// the extra header lines reach only the '2' events, and nothing is handled while the server is not
// listening.
bool THTTPServer::DoRequestEvents(const THTTPRequest& request, int32_t& status, std::unique_ptr<TStream>& stream,
                                  RawByteString& contentType, RawByteString& additionalHeader, int32_t& expire) {
  if (!FListening) return false;
  bool handled = false;
  String ct = Utf8ToUtf16(contentType);
  String extra = Utf8ToUtf16(additionalHeader);
  if (OnHTTPStringRequestEvent2) {
    RawByteString content;
    OnHTTPStringRequestEvent2(*this, request, status, content, ct, extra, expire, handled);
    if (handled) stream = TReadOnlyStream::Create(std::move(content));
  }
  if (OnHTTPStringRequestEvent) {
    RawByteString content;
    bool h = handled;
    OnHTTPStringRequestEvent(*this, request, status, content, ct, h);
    if (h && !handled) stream = TReadOnlyStream::Create(std::move(content));
    handled = h;
  }
  if (!handled && OnHTTPStreamRequestEvent2)
    OnHTTPStreamRequestEvent2(*this, request, status, stream, ct, extra, expire, handled);
  if (!handled && OnHTTPStreamRequestEvent) OnHTTPStreamRequestEvent(*this, request, status, stream, ct, handled);
  contentType = Utf16ToUtf8(ct);
  additionalHeader = Utf16ToUtf8(extra);
  return handled;
}

// Hooks are chosen by Wants under FHookLock, then applied on copies outside it, so a slow Apply,
// or one that adds a hook, does not hold or retake the lock.
void THTTPServer::RunResponseHooks(TTessaline& handler, TContentData& content) {
  std::vector<TResponseHook> wanted;
  {
    std::lock_guard lock(FHookLock);
    for (const auto& h : FResponseHooks) {
      bool wants = false;
      if (h.Wants) h.Wants(h, handler, content.MimeType, wants);
      if (wants) wanted.push_back(h);
    }
  }
  for (const auto& h : wanted)
    if (h.Apply) h.Apply(h, handler, content);
}

void THTTPServer::DebugLog(const String& text) {
  if (OnHTTPDebugLogEvent) OnHTTPDebugLogEvent(*this, text);
}

void THTTPServer::ApplyThreadPriority(TThreadPriority priority, const String& threadName) {
  // Index 0 gives an offset of +19 and index 6 gives -20; the offset is added to the process's
  // nice value and clamped to -20..19. With the process at 0, index 5 asks for nice -10, which
  // usually needs privilege; a refusal is logged once per server, and the thread keeps its nice
  // value.
  static const int offsets[] = {19, 10, 5, 0, -5, -10, -20};
  const int offset = offsets[std::clamp(static_cast<int>(priority), 0, 6)];
  // Linux keeps a nice value per thread: the thread id names this one alone,
  // the process id the main thread, whose value is the process's.
  const auto tid = static_cast<id_t>(::gettid());
  // errno is cleared first because -1 is a valid nice value, so only errno tells a failed
  // getpriority.
  errno = 0;
  const int process = getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const int current = errno == 0 ? getpriority(PRIO_PROCESS, tid) : -1;
  if (errno != 0) return;
  const int wanted = std::clamp(process + offset, -20, 19);
  if (wanted == current || setpriority(PRIO_PROCESS, tid, wanted) == 0) return;
  const int err = errno;
  if (!FPriorityRefusalLogged.exchange(true))
    LogMsg(u"HTTP server: priority of thread " + threadName + u" not raised to nice " + IntText(wanted) +
           u", error #" + IntText(err) + u" (" + Utf8ToUtf16(strerror(err)) + u"); it runs on at nice " +
           IntText(current));
}

// ---- THTTPServerThread -----------------------------------------------------

THTTPServerThread::THTTPServerThread(THTTPServer* server) : FServer(server) {}

// The thread is stopped and joined before its descriptors close, so it never polls a closed one.
THTTPServerThread::~THTTPServerThread() {
  Terminate();
  WaitFor();
  if (FSocket >= 0) ::close(FSocket);
  if (FEvent >= 0) ::close(FEvent);
}

void THTTPServerThread::Open() {
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw EAssertionFailed(u"Failed to create a socket, Error #" + IntText(errno));
  FEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int one = 1;
  // SO_REUSEADDR lets a restart bind the port again while old connections linger in TIME_WAIT.
  setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(FServer->FPort.load()));
  a.sin_addr.s_addr = FServer->FBindIP;
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(FSocket);
    FSocket = -1;
    throw EAssertionFailed(u"Failed to bind a socket, Error #" + IntText(err) + u" " + FServer->BindIP() + u":" +
                           IntText(FServer->FPort.load()));
  }
  socklen_t len = sizeof FBindAddr;
  // Reads the bound address back; with port 0 this is where the system's choice becomes
  // FActualPort.
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&FBindAddr), &len);
  FServer->FActualPort = ntohs(FBindAddr.sin_port);
  if (::listen(FSocket, FServer->BackLogSize) != 0) {
    const int err = errno;
    ::close(FSocket);
    FSocket = -1;
    throw EAssertionFailed(u"Failed to listen on a socket, Error #" + IntText(err));
  }
  // Non-blocking, so the accept loop in AcceptWaiting stops at EAGAIN instead of blocking the
  // listener.
  fcntl(FSocket, F_SETFL, fcntl(FSocket, F_GETFL, 0) | O_NONBLOCK);
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The thread uses this object, so its owner must call Terminate and WaitFor before destroying it,
// as the destructor does.
void THTTPServerThread::Start() { FThread = std::thread([this] { Execute(); }); }

void THTTPServerThread::Terminate() {
  FTerminated = true;
  Pulse();
}

void THTTPServerThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

// Adds 1 to the eventfd counter, making it readable so that poll returns; several pulses before
// the listener reads collapse into one wake.
void THTTPServerThread::Pulse() {
  if (FEvent >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FEvent, &one, sizeof one);
  }
}

int32_t THTTPServerThread::LiveCount() {
  std::lock_guard lock(FLiveLock);
  return static_cast<int32_t>(FLive.size());
}

int32_t THTTPServerThread::LiveCountFrom(in_addr_t address) {
  // The arriving list is the listener thread's, the only caller.
  auto n = std::count_if(FArriving.begin(), FArriving.end(),
                         [address](const TArriving& a) { return a.Addr.sin_addr.s_addr == address; });
  std::lock_guard lock(FLiveLock);
  n += std::count_if(FLive.begin(), FLive.end(), [address](const TLiveConnection& l) { return l.Address == address; });
  return static_cast<int32_t>(n);
}

void THTTPServerThread::RemoveLive(THTTPConnectionThread* t) {
  std::lock_guard lock(FLiveLock);
  std::erase_if(FLive, [t](const TLiveConnection& l) { return l.Thread == t; });
}

// Each pass joins finished threads, takes back kept-alive sockets and hands over whole requests.
// It then polls the wake event, the listen socket and the sockets still arriving, with a time-out
// of no more than 100 ms or the nearest deadline, and advances each arriving entry. Leaving the
// loop through termination or an exception ends in Cleanup; AcceptWaiting's own stop has already
// run it.
void THTTPServerThread::Execute() {
  // With port 0 the thread is named after the port the system chose.
  const int32_t port = FServer->FPort.load() ? FServer->FPort.load() : FServer->FActualPort.load();
  SetCurrentThreadName(u"THTTPServer:" + IntText(port));
  FServer->ApplyThreadPriority(FServer->ServerPriority, u"THTTPServer:" + IntText(port));
  FReadBuffer.resize(16384);
  uint64_t backOffUntil = 0;
  std::vector<pollfd> fds;
  try {
    while (!FTerminated) {
      FServer->ReapFinished();
      TakeReturned();
      const int32_t maxConn = FServer->MaxConn;
      // Whole requests go to connection threads, oldest first, while MaxConn allows.
      for (auto it = FArriving.begin(); it != FArriving.end();) {
        // A MaxConn of 0 or less means no limit. At the limit, whole requests wait here, and a
        // connection thread returning to the pool pulses the listener so they can go.
        if (it->Phase != TArriving::apReady || (maxConn > 0 && LiveCount() >= maxConn)) {
          ++it;
          continue;
        }
        HandOver(*it);
        it = FArriving.erase(it);
      }
      uint64_t now = GetTickCount64();
      // Requests still arriving hold no thread; MaxConn + MaxSlowConn of them
      // at most, the others wait in the listen queue.
      const int32_t arrivingCap = maxConn > 0 ? maxConn + std::max(FServer->MaxSlowConn, 0) : 0;
      const bool accepting =
          now >= backOffUntil && (arrivingCap <= 0 || static_cast<int32_t>(FArriving.size()) < arrivingCap);
      fds.clear();
      fds.push_back({FEvent, POLLIN, 0});
      // An fd of -1 makes poll skip the entry, so while not accepting, the listen socket is left
      // alone and new connections wait in its queue.
      fds.push_back({accepting ? FSocket : -1, POLLIN, 0});
      uint64_t wake = now + 100;
      for (auto& a : FArriving) {
        if (a.Phase == TArriving::apReady) continue;
        wake = std::min(wake, NextEvent(a));
        // A peeking entry waits for NextPeek without being polled: its bytes stay in the socket,
        // so polling it would return at once on every pass.
        if (a.Phase == TArriving::apPeek && now < a.NextPeek) continue;
        fds.push_back({a.Socket, POLLIN, 0});
      }
      const int timeout = wake > now ? static_cast<int>(wake - now) : 0;
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (FTerminated) break;
      // Reading the eventfd resets its counter; otherwise it would stay readable and poll would
      // never wait.
      if (rc > 0 && fds[0].revents) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(FEvent, &v, sizeof v);
      }
      if (rc > 0) {
        size_t i = 2;
        now = GetTickCount64();
        for (auto& a : FArriving) {
          if (a.Phase == TArriving::apReady || (a.Phase == TArriving::apPeek && now < a.NextPeek)) continue;
          // NextPeek may have passed during the poll: that entry was not polled.
          if (i < fds.size() && fds[i].fd == a.Socket) {
            a.Readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            ++i;
          }
        }
      }
      // false means the listener stopped itself after a fatal accept error and has already cleaned
      // up.
      if (accepting && rc > 0 && (fds[1].revents & POLLIN) && !AcceptWaiting(arrivingCap, backOffUntil)) return;
      now = GetTickCount64();
      FWithProtocols = FServer->HasProtocols();  // once a pass: the lock is held while one takes a socket over
      for (auto it = FArriving.begin(); it != FArriving.end();) {
        const bool readable = it->Readable;
        it->Readable = false;
        // Advance returns false only when it has closed the entry, which is then dropped.
        if (it->Phase == TArriving::apReady || Advance(*it, readable, now)) {
          ++it;
          continue;
        }
        it = FArriving.erase(it);
        // Clients whose connections were closed come back at once, many at a
        // time: the listen queue is kept from overflowing (a connection
        // refused there waits a second or more before it is tried again).
        if (!AcceptWaiting(arrivingCap, backOffUntil)) return;
      }
    }
  } catch (const Exception& e) {
    LogMsg(u"Unhandled exception in HTTPServerThread: " + e.ClassName() + u"\r\n" + e.Message());
  } catch (const std::exception& e) {
    LogMsg(u"Unhandled exception in HTTPServerThread: " + Utf8ToUtf16(e.what()));
  }
  Cleanup();
}

// Accepts until the queue is empty or the arriving cap is reached. Aborted or interrupted accepts
// are retried. A lack of descriptors or memory backs off 100 ms, without which the still-readable
// listen socket would make poll spin. Any other error stops the listener and marks the server
// inactive, so StartListening can replace it.
bool THTTPServerThread::AcceptWaiting(int32_t arrivingCap, uint64_t& backOffUntil) {
  if (GetTickCount64() < backOffUntil) return true;
  for (;;) {
    if (arrivingCap > 0 && static_cast<int32_t>(FArriving.size()) >= arrivingCap) return true;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int s = ::accept4(FSocket, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      Accept(addr, s);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return true;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPERM) {
      // Out of descriptors or memory for now: let connections end first.
      FServer->DebugLog(u"accept failed, error #" + IntText(err) + u", retrying");
      backOffUntil = GetTickCount64() + 100;
      return true;
    }
    LogMsg(u"HTTP listener stopped: accept failed, error #" + IntText(err) + u" (" + Utf8ToUtf16(strerror(err)) +
           u")");
    FServer->FActive = false;
    FServer->FListening = false;
    Cleanup();
    return false;
  }
}

// A connection refused by the IP filter or by the per-address limit is closed before it holds any
// state.
void THTTPServerThread::Accept(sockaddr_in addr, int s) {
  const String address = IPv4ToStr(addr.sin_addr.s_addr);
  if (!FServer->IsIPAllowed(Utf16ToUtf8(address))) {
    FServer->DebugLog(u"Rejected remote IP: " + address + u")");
    ::close(s);
    return;
  }
  // One address cannot hold every connection (slow clients).
  const int32_t perIP = FServer->MaxConnPerIP;
  // Counts both arriving and handed-over connections: with MaxConnPerIP 4 and three arriving plus
  // one being served from the same address, the next one is closed.
  if (perIP > 0 && LiveCountFrom(addr.sin_addr.s_addr) >= perIP) {
    FServer->DebugLog(u"Too many connexions from " + address + u" -> close");
    ::close(s);
    return;
  }
  TArriving a;
  a.Socket = s;
  a.Addr = addr;
  a.Address = address;
  a.Start = a.LastByte = GetTickCount64();
  const int32_t headTimeOut = FServer->HeadTimeOut;
  if (headTimeOut > 0) a.HeadDeadline = a.Start + static_cast<uint64_t>(headTimeOut);
  FArriving.push_back(std::move(a));
}

// Called by a connection thread under FPoolLock. The socket joins FReturned under FReturnLock, and
// the pulse makes the listener pick it up on its next pass.
void THTTPServerThread::TakeBack(int socket, const sockaddr_in& addr, const String& address, RawByteString buffer) {
  {
    std::lock_guard lock(FReturnLock);
    FReturned.push_back({socket, addr, address, std::move(buffer)});
  }
  Pulse();
}

// Returned sockets wait for their next request in apHead. Start is not set here; NextEvent and
// Advance treat Start == 0 on a kept-alive entry as the idle wait under KeepAliveTimeOut. Bytes
// already buffered start the request's clocks at once, and ReadHead may find a whole head in them.
void THTTPServerThread::TakeReturned() {
  std::vector<TReturned> returned;
  {
    std::lock_guard lock(FReturnLock);
    returned.swap(FReturned);
  }
  const uint64_t now = GetTickCount64();
  for (auto& r : returned) {
    TArriving a;
    a.Socket = r.Socket;
    a.Addr = r.Addr;
    a.Address = std::move(r.Address);
    a.KeptAlive = a.Arrival.KeptAlive = true;
    a.Phase = TArriving::apHead;
    a.Arrival.Kind = THTTPArrival::akRequest;
    a.Arrival.Buffer = std::move(r.Buffer);
    a.LastByte = now;
    // The next request begins with its first byte.
    if (!a.Arrival.Buffer.empty()) StartRequest(a, now);
    ReadHead(a, now);
    FArriving.push_back(std::move(a));
  }
}

void THTTPServerThread::StartRequest(TArriving& a, uint64_t now) {
  a.Start = now;
  const int32_t headTimeOut = FServer->HeadTimeOut;
  // A HeadTimeOut of 0 or less gives UINT64_MAX, which means no head deadline.
  a.HeadDeadline = headTimeOut > 0 ? now + static_cast<uint64_t>(headTimeOut) : UINT64_MAX;
}

// Earliest time the entry needs looking at without new data. Idle kept-alive entries have only
// KeepAliveTimeOut. Others take the least of the receive time-out since the last byte, the head
// deadline, the next peek, the body deadline and, until marked slow, the moment they become slow.
// The body deadline grows with the bytes: BodyTimeOut 10000, BodyMinRate 1000 and 5000 body bytes
// give BodyStart + 15000 ms.
uint64_t THTTPServerThread::NextEvent(const TArriving& a) const {
  if (a.KeptAlive && a.Start == 0) return a.LastByte + static_cast<uint64_t>(std::max(FServer->KeepAliveTimeOut, 0));
  const int32_t rto = FServer->ReceiveTimeOut;
  uint64_t t = a.LastByte + static_cast<uint64_t>(std::max(rto, 0));
  if (a.Phase != TArriving::apBody) t = std::min(t, a.HeadDeadline);
  if (a.Phase == TArriving::apPeek && a.NextPeek) t = std::min(t, a.NextPeek);
  if (a.Phase == TArriving::apBody && FServer->BodyTimeOut > 0)
    t = std::min(t, a.BodyStart + static_cast<uint64_t>(FServer->BodyTimeOut) +
                        (a.Arrival.Buffer.size() - a.HeadEnd) * 1000 / static_cast<uint64_t>(std::max(FServer->BodyMinRate, 1)));
  if (!a.Slow && FServer->MaxSlowConn > 0)
    t = std::min(t, a.Start + static_cast<uint64_t>(std::max(FServer->SlowRequestTime, 0)));
  return t;
}

// Releases the slow count and the socket once; resetting Slow and Socket makes a second call
// harmless.
void THTTPServerThread::CloseArriving(TArriving& a) {
  if (a.Slow) --FServer->FSlowConnections;
  a.Slow = false;
  if (a.Socket >= 0) ::close(a.Socket);
  a.Socket = -1;
}

// FPoolLock is held from taking the thread through Dispatch, so Cleanup, which takes the same
// lock, cannot unlink the thread in between. The live entry is added before Dispatch so LiveCount
// includes it. The socket moves into the TSocketTCP, leaving -1 here so that erasing the entry
// does not close it. The slow count is released because the connection thread keeps its own.
void THTTPServerThread::HandOver(TArriving& a) {
  if (a.Slow) --FServer->FSlowConnections;
  a.Slow = false;
  std::lock_guard pool(FServer->FPoolLock);
  THTTPConnectionThread* t = FServer->TakeConnectionThread();
  {
    std::lock_guard lock(FLiveLock);
    FLive.push_back({t, a.Addr.sin_addr.s_addr});
  }
  const int s = a.Socket;
  a.Socket = -1;
  t->Dispatch(this, std::make_unique<TSocketTCP>(FServer, a.Addr, s), a.Address, std::move(a.Arrival));
}

// Finds the end of the head without rescanning: the next search starts 3 bytes before the old end,
// so a CRLF CRLF split across reads is still found; for a 100-byte buffer, the next search starts
// at 97. Parsing here only decides whether the request is whole; the connection thread parses it
// again.
void THTTPServerThread::ReadHead(TArriving& a, uint64_t now) {
  const RawByteString& buffer = a.Arrival.Buffer;
  const size_t maxHeader = static_cast<size_t>(std::max(FServer->MaxHeaderSize, 1024));
  if (a.Phase == TArriving::apHead) {
    // The search for the empty line goes on where it stopped.
    const size_t end = buffer.find("\r\n\r\n", a.Scanned);
    a.Scanned = buffer.size() > 3 ? buffer.size() - 3 : 0;
    if (end == RawByteString::npos) {
      // Too large: the connection thread answers 431.
      if (buffer.size() > maxHeader) a.Phase = TArriving::apReady;
      return;
    }
    a.HeadEnd = end + 4;
    THTTPRequest r;
    r.Parse(std::string_view(buffer).substr(0, end + 4));
    // A head that is refused, or has no body, is whole: the connection thread
    // answers it.
    if (end + 4 > maxHeader || r.FMethod.empty() || r.FHeadFault != hhfNone ||
        r.FContentLength > FServer->MaxContentLength) {
      a.Phase = TArriving::apReady;
      return;
    }
    // The 100 Continue goes out now so the client sends its body to the listener. It is sent
    // without blocking, MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and ContinueSent
    // stops the connection thread from sending it again.
    if ((r.FMethod == u"PUT" || r.FMethod == u"POST") && SameTextA(r.FExpect, "100-continue")) {
      static const char cont[] = "HTTP/1.0 100 Continue\r\n\r\n";
      [[maybe_unused]] ssize_t n = ::send(a.Socket, cont, sizeof cont - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      a.Arrival.ContinueSent = true;
    }
    if (r.FContentLength < 1) {
      a.Phase = TArriving::apReady;
      return;
    }
    a.ContentLength = r.FContentLength;
    a.Phase = TArriving::apBody;
    a.BodyStart = a.LastByte = now;
  }
  // Bytes beyond the body, such as a pipelined next request, stay in the buffer and travel with
  // the arrival.
  if (a.Phase == TArriving::apBody && static_cast<int64_t>(buffer.size() - a.HeadEnd) >= a.ContentLength)
    a.Phase = TArriving::apReady;
}

// Returns true to keep the entry, ready or still arriving, and false once it has been closed.
bool THTTPServerThread::Advance(TArriving& a, bool readable, uint64_t now) {
  // A connection accepted during this pass is younger than the pass's clock.
  now = std::max({now, a.LastByte, a.Start});
  const uint64_t rto = static_cast<uint64_t>(std::max(FServer->ReceiveTimeOut, 0));
  const bool withProtocols = FWithProtocols;
  // MSG_PEEK leaves the bytes in the socket for a protocol that takes it over. New bytes are
  // judged: a protocol signature, or more than 50 bytes with no early space, go to the connection
  // thread as akPeek. A first space at index 3 or later looks like a method ('GET /' has it at 3)
  // and switches to reading the head; otherwise the entry looks again in 5 ms.
  if (a.Phase == TArriving::apPeek && (readable || (a.NextPeek && now >= a.NextPeek))) {
    // The first bytes stay in the socket for a protocol that takes it over.
    char peek[512];
    const ssize_t n = ::recv(a.Socket, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    a.NextPeek = 0;
    // Zero bytes is the client's orderly close.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      CloseArriving(a);
      return false;
    }
    if (n > 0 && n != a.LastPeek) {
      a.LastPeek = static_cast<int32_t>(n);
      a.LastByte = now;
      const RawByteString data(peek, static_cast<size_t>(n));
      const size_t blank = data.find(' ');
      if (withProtocols && FServer->ProtocolMatches(data)) {
        a.Arrival.Kind = THTTPArrival::akPeek;
        a.Arrival.HeadDeadline = a.HeadDeadline;
        a.Phase = TArriving::apReady;
        return true;
      }
      if (blank != RawByteString::npos && blank >= 3) {
        a.Phase = TArriving::apHead;
        a.Arrival.Kind = THTTPArrival::akRequest;
        // readable is set so the same pass reads the head instead of waiting for the next poll.
        readable = true;
      } else if (n > 50) {
        // Unknown bytes: the connection thread drops the connection.
        a.Arrival.Kind = THTTPArrival::akPeek;
        a.Arrival.HeadDeadline = a.HeadDeadline;
        a.Phase = TArriving::apReady;
        return true;
      } else {
        a.NextPeek = now + 5;
      }
    } else if (n > 0) {
      a.NextPeek = now + 5;  // nothing new yet
    }
  }
  bool closed = false;
  if (a.Phase != TArriving::apPeek && readable) {
    // At most four 16 KiB reads per pass, so one fast sender cannot hold up the other connections;
    // a read shorter than the buffer means the socket is empty for now.
    for (int chunk = 0; chunk < 4; ++chunk) {
      const ssize_t n = ::recv(a.Socket, FReadBuffer.data(), FReadBuffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        a.Arrival.Buffer.append(FReadBuffer.data(), static_cast<size_t>(n));
        a.LastByte = now;
        if (static_cast<size_t>(n) < FReadBuffer.size()) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      break;
    }
    // The first byte of a kept-alive connection's next request starts its clocks.
    if (a.KeptAlive && a.Start == 0 && !a.Arrival.Buffer.empty()) StartRequest(a, now);
    ReadHead(a, now);
  }
  if (a.Phase == TArriving::apReady) return true;
  if (a.KeptAlive && a.Start == 0) {
    // Waiting for the next request: KeepAliveTimeOut, then closed without a word.
    if (!closed && now - a.LastByte < static_cast<uint64_t>(std::max(FServer->KeepAliveTimeOut, 0))) return true;
    CloseArriving(a);
    return false;
  }
  const bool late = now >= a.HeadDeadline;
  if (a.Phase == TArriving::apPeek) {
    if (!late && now - a.LastByte < rto) return MayGoOn(a, now);
    if (late) FServer->DebugLog(u"Request head not received in time -> close (requester:" + a.Address + u")");
    if (!withProtocols) {
      CloseArriving(a);
      return false;
    }
    // The first bytes go to the protocols, which may take the connection.
    a.Arrival.Kind = THTTPArrival::akPeek;
    a.Arrival.HeadDeadline = a.HeadDeadline;
    // PeekBudget 0 makes the connection thread skip peeking and offer the bytes to the protocols
    // one last time at once.
    a.Arrival.PeekBudget = 0;
    a.Phase = TArriving::apReady;
    return true;
  }
  if (a.Phase == TArriving::apHead) {
    if (!closed && !late && now - a.LastByte < rto) return MayGoOn(a, now);
    if (late && !closed)
      FServer->DebugLog(u"Request head not received in time -> close (requester:" + a.Address + u")");
    // A kept-alive connection's next request is not offered to the protocols.
    if (!withProtocols || a.Arrival.Buffer.empty() || a.KeptAlive) {
      CloseArriving(a);
      return false;
    }
    // A partial head from a new connection is marked so the connection thread skips reading it and
    // offers the bytes to the protocols.
    a.Arrival.Kind = THTTPArrival::akHeadTimedOut;
    a.Phase = TArriving::apReady;
    return true;
  }
  // The body: its deadline grows with the bytes received.
  const int32_t bodyTimeOut = FServer->BodyTimeOut;
  const auto minRate = static_cast<uint64_t>(std::max(FServer->BodyMinRate, 1));
  // Example: with BodyTimeOut 5000 and BodyMinRate 100, a body that has 200 bytes is late 7000 ms
  // after BodyStart.
  const bool bodyLate = bodyTimeOut > 0 && now - a.BodyStart >= static_cast<uint64_t>(bodyTimeOut) +
                                                                   (a.Arrival.Buffer.size() - a.HeadEnd) * 1000 / minRate;
  if (!closed && !bodyLate && now - a.LastByte < rto) return MayGoOn(a, now);
  if (closed) {
    // The client went before its body was whole: no one reads a reply.
    CloseArriving(a);
    return false;
  }
  // What arrived is answered as a body of the wrong length.
  a.Arrival.Kind = THTTPArrival::akBodyCut;
  // Late tells the connection thread to log a body time-out; Respond then answers 400, since the
  // received length does not match Content-Length.
  a.Arrival.Late = bodyLate;
  a.Phase = TArriving::apReady;
  return true;
}

// A request older than SlowRequestTime counts as slow. At most MaxSlowConn requests are slow at
// once across the listener and all connection threads, through the shared FSlowConnections. The
// counter is raised first and lowered again when over the cap, so two threads racing for the last
// place cannot both get it: at cap 2 with 2 counted, fetch_add returns 2 and the connection is
// closed.
bool THTTPServerThread::MayGoOn(TArriving& a, uint64_t now) {
  if (a.Slow) return true;
  const int32_t cap = FServer->MaxSlowConn;
  if (cap <= 0 || now - a.Start < static_cast<uint64_t>(std::max(FServer->SlowRequestTime, 0))) return true;
  if (FServer->FSlowConnections.fetch_add(1) >= cap) {
    --FServer->FSlowConnections;
    FServer->DebugLog(u"Too many slow connexions -> close (requester:" + a.Address + u")");
    CloseArriving(a);
    return false;
  }
  a.Slow = true;
  return true;
}

// Closes what the listener still holds. Under FPoolLock it also unlinks and terminates the
// connection threads it handed work to, so none calls TakeBack or RemoveLive on a listener about
// to be destroyed.
void THTTPServerThread::Cleanup() {
  for (auto& a : FArriving) CloseArriving(a);
  FArriving.clear();
  std::lock_guard pool(FServer->FPoolLock);
  {
    // No thread hands a connection back once the pool lock is released: the
    // listener links are cleared below.
    std::lock_guard lock(FReturnLock);
    for (auto& r : FReturned) ::close(r.Socket);
    FReturned.clear();
  }
  std::lock_guard lock(FLiveLock);
  for (const auto& l : FLive) {
    l.Thread->FListener = nullptr;
    l.Thread->Terminate();
  }
  FLive.clear();
}

// ---- THTTPConnectionThread -------------------------------------------------

THTTPConnectionThread::THTTPConnectionThread(THTTPServer* server, bool transient)
    : FServer(server), FServerName(server->FServerNameUTF8), FTransient(transient) {
  FRequest.Clear();
}

THTTPConnectionThread::~THTTPConnectionThread() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

void THTTPConnectionThread::Start() { FThread = std::thread([this] { Execute(); }); }

// The flag is set and notified under FWakeLock, so the wake cannot fall between Execute's check of
// its predicate and its wait.
void THTTPConnectionThread::Terminate() {
  std::lock_guard lock(FWakeLock);
  FTerminated = true;
  FWake.notify_all();
}

// Called by the listener under FPoolLock. Server settings are copied per connection, so a change
// applies from the next connection on; FServerLinked is set again because StopListening may have
// cleared it during an earlier connection.
void THTTPConnectionThread::Dispatch(THTTPServerThread* listener, std::unique_ptr<TSocketTCP> socket,
                                     const String& remoteAddress, THTTPArrival arrival) {
  std::lock_guard lock(FWakeLock);
  FArrival = std::make_unique<THTTPArrival>(std::move(arrival));
  FListener = listener;
  FSocket = std::move(socket);
  FReceiveTimeOut = FServer->ReceiveTimeOut;
  FSendTimeOut = FServer->SendTimeOut;
  FRemoteAddress = remoteAddress;
  FDefaultExpire = FServer->DefaultExpiration;
  FCompress = FServer->HTTPCompression;
  FServerLinked = true;
  FWoken = true;
  FWake.notify_all();
}

// Runs after each connection so a pooled thread starts the next one with nothing left over; an
// expiry of -1 means no Expires header.
void THTTPConnectionThread::ResetConnectionFields() {
  FReceiveTimeOut = FSendTimeOut = -1;
  FExpire = FDefaultExpire = -1;
  FRequest.Clear();
  FRemoteAddress.clear();
  FContentType.clear();
  FAdditionalHeader.clear();
  FCompress = FHandled = false;
  FStatus = -1;
  FReply.reset();
  FRefuseStatus = 0;
  FKeepAlive = false;
  FRequestStart = 0;
  FDropped = false;
  FContinueSent = FBodyCut = FBodyLate = false;
  FArrival.reset();
}

// Waits to be woken, serves the connection if one was dispatched, then ends or goes back to the
// pool. A connection taken by a protocol, or a termination, ends the thread; otherwise it rejoins
// the pool unless the pool already has FThreadPoolSize threads. The last steps unlink it from the
// listener and queue it in FFinished for ReapFinished to join.
void THTTPConnectionThread::Execute() {
  SetCurrentThreadName(u"THTTPConnection:" + IntText(FServer->FPort.load()));
  FServer->ApplyThreadPriority(FServer->ConnThreadPriority, u"THTTPConnection:" + IntText(FServer->FPort.load()));
  FReceiveBuffer.resize(16384);
  try {
    for (;;) {
      {
        std::unique_lock lock(FWakeLock);
        FWake.wait(lock, [&] { return FWoken || FTerminated; });
        FWoken = false;
      }
      // A wake from Terminate comes without a socket.
      if (FSocket) {
        FLiveData = THTTPLiveRequestData();
        FLiveData.Thread = this;
        FRequest.RemoteAddr = FRemoteAddress;
        FTaken = false;
        {
          // The connection's live entry and socket go when it has been served.
          const TScopeExit served([this] {
            FServer->RemoveLiveRequest(this);
            FSocket.reset();
          });
          HandleConnection();
        }
        ResetConnectionFields();
      }
      if (FTaken || FTerminated) break;
      bool leave = false;
      {
        std::lock_guard pool(FServer->FPoolLock);
        THTTPServerThread* listener = FListener;
        FListener = nullptr;
        if (listener) listener->RemoveLive(this);
        // Pool full, because of extra transient threads or a pool shrunk since: this thread ends
        // instead.
        if (static_cast<int32_t>(FServer->FPool.size()) >= FServer->FThreadPoolSize)
          leave = true;
        else
          FServer->FPool.push_back(this);
        // A listener waiting at MaxConn dispatches again.
        if (listener) listener->Pulse();
      }
      if (leave) break;
    }
  } catch (...) {
    // The crash report goes with it, as for a crash of the program.
    const std::exception_ptr e = std::current_exception();
    // Logged with the crash report; the thread then still goes through the exit steps below.
    const TExceptionCrashReporter what(e);
    LogMsg(u"Unhandled exception in HTTPConnectionThread: " + what.Chain()[0].ClassName + u"\r\n" +
               what.Chain()[0].Message + u"\r\n",
           Utf8ToUtf16(GetCrashReportJSON(e)));
  }
  // Also removes the thread from the pool, for a thread terminated while pooled.
  FServer->RemoveLiveRequest(this);
  {
    std::lock_guard pool(FServer->FPoolLock);
    if (FListener) {
      FListener->RemoveLive(this);
      FListener->Pulse();
    }
    FListener = nullptr;
    std::erase(FServer->FPool, this);
  }
  std::lock_guard lock(FServer->FThreadsLock);
  if (FTransient) std::erase(FServer->FTransient, this);
  // Queued last, under FThreadsLock; from here on, ReapFinished may join and destroy this object.
  FServer->FFinished.push_back(this);
  FServer->FThreadsChanged.notify_all();
}

uint64_t THTTPConnectionThread::HeadDeadlineFromNow() const {
  const int32_t t = FServer->HeadTimeOut;
  return t > 0 ? GetTickCount64() + static_cast<uint64_t>(t) : UINT64_MAX;
}

// FRequestStart 0 marks the wait for a kept-alive connection's next request, which never counts as
// slow. Past the cap, the connection is marked dropped and the callers stop without replying.
bool THTTPConnectionThread::MayGoOnReceiving() {
  if (FSlow || FRequestStart == 0) return true;
  const int32_t cap = FServer->MaxSlowConn;
  if (cap <= 0 || GetTickCount64() - FRequestStart < static_cast<uint64_t>(std::max(FServer->SlowRequestTime, 0)))
    return true;
  if (FServer->FSlowConnections.fetch_add(1) >= cap) {
    --FServer->FSlowConnections;
    FServer->DebugLog(u"Too many slow connexions -> close (requester:" + FRemoteAddress + u")");
    FDropped = true;
    return false;
  }
  FSlow = true;
  return true;
}

// noexcept because it runs from a scope exit.
void THTTPConnectionThread::LeaveSlow() noexcept {
  if (!FSlow) return;
  FSlow = false;
  --FServer->FSlowConnections;
}

void THTTPConnectionThread::HandleConnection() {
  // What the listener read: the head and body of the request, or the first
  // bytes still in the socket for the protocols.
  THTTPArrival arrival = FArrival ? std::move(*FArrival) : THTTPArrival();
  FArrival.reset();
  const bool peeking = arrival.Kind == THTTPArrival::akPeek;
  // A PeekBudget of 0 from the listener skips the loop and goes straight to the last offer to the
  // protocols.
  int64_t budget = peeking && arrival.PeekBudget >= 0 ? arrival.PeekBudget : FReceiveTimeOut;
  int32_t last = 0, spin = 0;
  char peek[512];
  // The head time-out runs from the connection's arrival, peek phase included.
  const uint64_t headDeadline = peeking ? arrival.HeadDeadline : HeadDeadlineFromNow();
  FRequestStart = GetTickCount64();
  const TScopeExit leaveSlow([this] { LeaveSlow(); });
  bool late = false;
  // Peeks until the bytes are claimed or look like HTTP, or until time or budget runs out. Empty
  // peeks first yield, then wait spin/4 ms, up to 25 ms: at spin 8 the wait is 2 ms.
  while (peeking && !FTerminated && budget > 0 && !(late = GetTickCount64() >= headDeadline)) {
    if (!MayGoOnReceiving()) return;
    int err = 0;
    const int32_t n = FSocket->Peek(peek, sizeof peek, err);
    if (n == 0) {
      if (!TSocketTCP::IsWouldBlock(err)) break;
      const uint64_t t0 = GetTickCount64();
      if (spin > 3)
        FSocket->Wait(static_cast<uint32_t>(spin / 4));
      else
        sched_yield();
      budget -= static_cast<int64_t>(GetTickCount64() - t0);
      spin = std::min(spin + 1, 100);
    } else if (n == last) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      budget -= 5;
    } else {
      budget = FReceiveTimeOut;
      last = n;
      const RawByteString data(peek, static_cast<size_t>(n));
      if (FServer->OfferToProtocols(data, *this, FRemoteAddress)) {
        FTaken = true;
        return;
      }
      const size_t blank = data.find(' ');
      if (blank != RawByteString::npos && blank >= 3) break;
      // More than 50 bytes with no method-like start: the connection is given up, ending this
      // thread as a taken one does.
      if (n > 50) {
        FTaken = true;
        return;
      }
    }
  }
  // Unlinked by StopListening: handled as a termination.
  if (!FServerLinked) FTerminated = true;
  if (FTerminated) return;
  if (late) FServer->DebugLog(u"Request head not received in time -> close (requester:" + FRemoteAddress + u")");
  // Peek time ran out: the protocols get one last offer with whatever is there, and the thread
  // ends either way.
  if (peeking && (budget <= 0 || late)) {
    int err = 0;
    const int32_t n = FSocket->Peek(peek, sizeof peek, err);
    FServer->OfferToProtocols(RawByteString(peek, static_cast<size_t>(std::max(n, 0))), *this, FRemoteAddress);
    FTaken = true;
    return;
  }
  FLiveData.State = 0;
  FLiveData.RemoteIP = FRemoteAddress;
  FLiveData.StartTime = GetTickCount64();
  FServer->UpdateLiveRequest(FLiveData);
  RawByteString buffer = std::move(arrival.Buffer);
  if (arrival.Kind == THTTPArrival::akHeadTimedOut)
    FRequest.Clear();  // its bytes go to the protocols
  else
    ReceiveHeader(buffer, FReceiveTimeOut, headDeadline);
  FContinueSent = arrival.ContinueSent;
  FBodyCut = arrival.Kind == THTTPArrival::akBodyCut;
  FBodyLate = arrival.Late;
  if (FDropped) return;
  if (FRefuseStatus) {
    SendError(FRefuseStatus);
    return;
  }
  // Only the first request of a new connection can be taken over; an unparsed head from a
  // kept-alive connection just ends it below.
  if (FRequest.FMethod.empty() && !FTerminated && FServerLinked && !arrival.KeptAlive &&
      FServer->OfferToProtocols(buffer, *this, FRemoteAddress)) {
    FTaken = true;
    return;
  }
  FCORS = FServer->AllowCORS;
  // Keep-alive needs the server's permission and the client's request in Connection or
  // Proxy-Connection.
  FKeepAlive = FServer->AllowKeepAlive &&
               (SameTextA(FRequest.FConnection, "keep-alive") || SameTextA(FRequest.FProxyConnection, "keep-alive"));
  if (arrival.KeptAlive) {
    // The next request of a kept-alive connection: without one it ends.
    if (FRequest.FMethod.empty()) return;
    FKeepAlive = true;
  }
  if (FKeepAlive) {
    KeepAliveLoop(buffer);
  } else {
    ReceiveBody(buffer);
    LeaveSlow();
    Respond();
  }
}

// Reads until the blank line that ends the head. budgetMs is spent in 100 ms steps while nothing
// arrives and is refilled with FReceiveTimeOut by any byte, so a 1000 ms budget gives up after
// eleven empty waits. headDeadline 0 means the request has not begun; its first byte sets the
// deadline and FRequestStart. On any failure the request is cleared, which callers read as no
// request.
void THTTPConnectionThread::ReceiveHeader(RawByteString& buffer, int32_t budgetMs, uint64_t headDeadline) {
  int64_t budget = budgetMs;
  const size_t maxHeader = static_cast<size_t>(std::max(FServer->MaxHeaderSize, 1024));
  // Where the search for the empty line goes on: bytes looked at once are not
  // looked at again, however the head arrives.
  size_t scanned = 0;
  for (;;) {
    if (headDeadline == 0 && !buffer.empty()) {
      headDeadline = HeadDeadlineFromNow();
      FRequestStart = GetTickCount64();
    }
    const size_t end = buffer.find("\r\n\r\n", scanned);
    scanned = buffer.size() > 3 ? buffer.size() - 3 : 0;
    if (end != RawByteString::npos) {
      // A head that is too large is refused with 431 and not parsed.
      if (end + 4 > maxHeader) {
        FRequest.Clear();
        FRefuseStatus = 431;
        return;
      }
      FRequest.Parse(std::string_view(buffer).substr(0, end + 4));
      FRequest.RemoteAddr = FRemoteAddress;
      if (FRequest.FMethod.empty())
        LogMsg(u"ReceiveHTTPHeader invalid http header :" + EscapeForLog(std::string_view(buffer).substr(0, end + 4)));
      // Only the head leaves the buffer; body bytes read with it stay for ReceiveBody.
      buffer.erase(0, end + 4);
      if (!FRequest.FMethod.empty()) {
        // A head whose body length is in doubt is refused, and the connection
        // closed with it: what follows could be read as a request of its own.
        switch (FRequest.FHeadFault) {
          case hhfMalformed: FRefuseStatus = 400; break;
          case hhfTransferEncoding: FRefuseStatus = 501; break;
          case hhfContentTooLarge: FRefuseStatus = 413; break;
          case hhfNone:
            if (FRequest.FContentLength > FServer->MaxContentLength) FRefuseStatus = 413;
            break;
        }
      }
      FLiveData.State = 1;
      FLiveData.URL = FRequest.FRawURL;
      FLiveData.ExpectedSize = FRequest.FContentLength;
      FServer->UpdateLiveRequest(FLiveData);
      return;
    }
    if (buffer.size() > maxHeader) {
      FRequest.Clear();
      FRefuseStatus = 431;
      return;
    }
    int err = 0;
    const int32_t n = FSocket->Recv(FReceiveBuffer.data(), static_cast<int32_t>(FReceiveBuffer.size()), err);
    if (n > 0) {
      buffer.append(FReceiveBuffer.data(), static_cast<size_t>(n));
      budget = FReceiveTimeOut;
    } else if (TSocketTCP::IsWouldBlock(err)) {
      if (!MayGoOnReceiving()) {
        FRequest.Clear();
        return;
      }
      const uint64_t now = GetTickCount64();
      // Waits at most 100 ms and never past the head deadline: 30 ms before the deadline, the wait
      // is 30 ms.
      const uint64_t wait = headDeadline == 0 ? 100 : headDeadline > now ? std::min<uint64_t>(headDeadline - now, 100) : 0;
      FSocket->Wait(static_cast<uint32_t>(wait));
      budget -= 100;
    } else {
      // Resets and aborts by the client are usual and are not logged.
      if (err != 0 && err != ECONNABORTED && err != ECONNRESET)
        LogMsg(u"ReceiveHTTPHeader sock error :" + IntText(err));
      FRequest.Clear();
      return;
    }
    if (headDeadline != 0 && GetTickCount64() >= headDeadline) {
      FServer->DebugLog(u"Request head not received in time -> close (requester:" + FRemoteAddress + u")");
      FRequest.Clear();
      return;
    }
    if (budget < 0 || FTerminated) {
      FRequest.Clear();
      return;
    }
  }
}

// Sends 100 Continue unless the listener already did; the flag is cleared so the next request on
// the connection decides again. Bytes past the body stay in buffer for the next request.
void THTTPConnectionThread::ReceiveBody(RawByteString& buffer) {
  if (!FContinueSent && (FRequest.FMethod == u"PUT" || FRequest.FMethod == u"POST") &&
      SameTextA(FRequest.FExpect, "100-continue")) {
    static const char cont[] = "HTTP/1.0 100 Continue\r\n\r\n";
    FSocket->WriteToSocket(TReadOnlyStream::Create(RawByteString(cont, sizeof cont - 1)), FSendTimeOut);
  }
  FContinueSent = false;
  if (FRequest.FContentLength < 1) return;
  if (FBodyCut) {
    // The listener gave up on the body: what arrived is kept for the reply.
    FBodyCut = false;
    if (FBodyLate) FServer->DebugLog(u"Request body not received in time (requester:" + FRemoteAddress + u")");
    FRequest.FContentData = buffer;
    buffer.clear();
    return;
  }
  const auto want = static_cast<size_t>(FRequest.FContentLength);
  int64_t budget = FReceiveTimeOut;
  // The whole body has a deadline, which grows with the bytes received.
  const uint64_t bodyStart = GetTickCount64();
  const int32_t bodyTimeOut = FServer->BodyTimeOut;
  const auto minRate = static_cast<uint64_t>(std::max(FServer->BodyMinRate, 1));
  while (budget >= 0 && !FTerminated) {
    if (buffer.size() >= want) {
      FRequest.FContentData = buffer.substr(0, want);
      buffer.erase(0, want);
      return;
    }
    // The same growing deadline as the listener's, counted from this thread's start: BodyTimeOut
    // 5000 and BodyMinRate 1000 allow 6000 ms once 1000 bytes are in.
    if (bodyTimeOut > 0 &&
        GetTickCount64() - bodyStart >= static_cast<uint64_t>(bodyTimeOut) + buffer.size() * 1000 / minRate) {
      FServer->DebugLog(u"Request body not received in time (requester:" + FRemoteAddress + u")");
      break;
    }
    int err = 0;
    const int32_t n = FSocket->Recv(FReceiveBuffer.data(), static_cast<int32_t>(FReceiveBuffer.size()), err);
    if (n > 0) {
      buffer.append(FReceiveBuffer.data(), static_cast<size_t>(n));
      budget = FReceiveTimeOut;
      FLiveData.ReceivedSize = static_cast<int32_t>(std::min(want, buffer.size()));
      FServer->UpdateLiveRequest(FLiveData);
    } else if (TSocketTCP::IsWouldBlock(err)) {
      if (!MayGoOnReceiving()) return;
      const uint64_t t0 = GetTickCount64();
      FSocket->Wait(25);
      // Charges at least 1 ms per wait, so the budget runs out even if the clock does not move.
      budget -= static_cast<int64_t>(std::max<uint64_t>(GetTickCount64() - t0, 1));
    } else {
      break;
    }
  }
  // What arrived is kept for the length error reply.
  FRequest.FContentData = buffer;
  buffer.clear();
}

// Serves requests on one connection. After each reply, a next request that is already whole is
// served here; otherwise the socket goes back to the listener, freeing this thread, and only if
// that is refused does the thread wait for the next head itself, under KeepAliveTimeOut. The
// socket closes when the loop ends.
void THTTPConnectionThread::KeepAliveLoop(RawByteString& buffer) {
  // TCP_NODELAY sends each small reply at once instead of holding it for more data.
  FSocket->SetTCPNoDelay(true);
  FKeepAlive = true;
  do {
    ReceiveBody(buffer);
    LeaveSlow();
    Respond();
    if (!FKeepAlive || FDropped) break;
    FReply.reset();
    FRequestStart = 0;  // the next request begins with its first byte
    if (!NextRequestIsWhole(buffer) && HandBack(buffer)) return;
    // headDeadline 0: the head time-out starts with the next request's first byte.
    ReceiveHeader(buffer, FServer->KeepAliveTimeOut, 0);
    if (FDropped) break;
    if (FRefuseStatus) {
      SendError(FRefuseStatus);
      break;
    }
  } while (!FTerminated && !FRequest.FMethod.empty());
  FSocket->Close(0);
}

bool THTTPConnectionThread::NextRequestIsWhole(RawByteString& buffer) {
  // A client that goes on at once (or sent its requests in a row) is served
  // on: a short wait, then only what is there.
  if (buffer.empty()) FSocket->Wait(kKeepAliveGraceMs);
  for (;;) {
    int err = 0;
    const int32_t n = FSocket->Recv(FReceiveBuffer.data(), static_cast<int32_t>(FReceiveBuffer.size()), err);
    if (n <= 0) break;
    buffer.append(FReceiveBuffer.data(), static_cast<size_t>(n));
  }
  const size_t end = buffer.find("\r\n\r\n");
  // A head that is not yet complete, or larger than the header limit, is not served here.
  if (end == RawByteString::npos || end + 4 > static_cast<size_t>(std::max(FServer->MaxHeaderSize, 1024))) return false;
  THTTPRequest next;
  next.Parse(std::string_view(buffer).substr(0, end + 4));
  // An Expect header sends the request on too: such a client waits for 100 Continue before sending
  // its body, so the body cannot be here yet, and the listener sends that reply.
  return next.FHeadFault == hhfNone && next.FExpect.empty() &&
         static_cast<int64_t>(buffer.size() - end - 4) >= std::max<int64_t>(next.FContentLength, 0);
}

// Runs under FPoolLock, under which Cleanup unlinks listeners, so the listener cannot go away
// between the check and TakeBack. SurrenderHandle keeps the TSocketTCP from closing the
// descriptor, which the listener now owns. A false result leaves the caller to wait for the
// request itself.
bool THTTPConnectionThread::HandBack(RawByteString& buffer) {
  if (FTerminated || !FServerLinked || !FSocket) return false;
  std::lock_guard pool(FServer->FPoolLock);
  if (!FListener || FListener->FTerminated) return false;
  FListener->TakeBack(FSocket->Handle(), FSocket->BindAddr(), FRemoteAddress, std::move(buffer));
  FSocket->SurrenderHandle();
  buffer.clear();
  return true;
}

// Answers status with a plain-text body and no keep-alive. It then half-closes and reads what the
// client still sends, for up to 1 s or 1 MiB, so closing with unread data does not reset the
// connection before the client reads the answer.
void THTTPConnectionThread::SendError(int32_t status) {
  FKeepAlive = false;
  FStatus = status;
  FContentType = "text/plain";
  FExpire = -1;
  FAdditionalHeader.clear();
  const RawByteString body = std::to_string(status) + " " + HTTPReasonPhrase(status);
  FReply = TReadOnlyStream::Create(body);
  if (FRequest.FMethod.empty()) FRequest.FMethod = u"GET";  // the reply carries its body
  SendReply();
  // Let the client read the answer before the close: stop sending, then drain
  // what it still sends for a moment.
  FSocket->ShutDownSend();
  const uint64_t until = GetTickCount64() + 1000;
  size_t drained = 0;
  while (GetTickCount64() < until && drained < 1024 * 1024) {
    int err = 0;
    const int32_t n = FSocket->Recv(FReceiveBuffer.data(), static_cast<int32_t>(FReceiveBuffer.size()), err);
    if (n > 0) {
      drained += static_cast<size_t>(n);
    } else if (TSocketTCP::IsWouldBlock(err)) {
      FSocket->Wait(50);
    } else {
      break;
    }
  }
}

// No request, or a dropped one, gets no reply. OPTIONS is answered here with an Allow list and no
// body, and a body of the announced length is routed. Any other length gets 400 quoting both
// lengths and the bytes received, and closes the connection.
void THTTPConnectionThread::Respond() {
  if (FRequest.FMethod.empty() || FDropped) return;
  FLiveData.State = 2;
  FLiveData.ReceivedSize = FLiveData.ExpectedSize;
  FServer->UpdateLiveRequest(FLiveData);
  if (FRequest.FMethod == u"OPTIONS") {
    FReply.reset();
    FStatus = 200;
    FContentType.clear();
    FAdditionalHeader = "Allow: HEAD, OPTIONS, GET, POST\r\n";
    SendReply();
    return;
  }
  if (static_cast<int64_t>(FRequest.FContentData.size()) == FRequest.FContentLength) {
    FReply.reset();
    FExpire = FDefaultExpire;
    FStatus = 200;
    FContentType = "text/plain";
    FAdditionalHeader.clear();
    FHandled = false;
    bool failed = false;
    // An unlinked connection is not routed; the 404 below answers it.
    if (FServerLinked) {
      try {
        if (FServer->FMultiThreaded) {
          RouteRequest();
        } else {
          // Not multi-threaded: RouteRequest runs on the main thread while this one waits. The
          // shared state outlives whichever side finishes last. The wait may be cancelled only
          // before the task starts, since a running task uses this thread's fields, and the 50 ms
          // waits let it notice a stopping server or a termination.
          struct TState {
            std::mutex Lock;
            std::condition_variable Done;
            bool Running = false, Finished = false, Cancelled = false;
            std::exception_ptr Error;
          };
          auto state = std::make_shared<TState>();
          PostToMainThread([this, state] {
            {
              std::lock_guard lock(state->Lock);
              if (state->Cancelled) return;
              state->Running = true;
            }
            try {
              RouteRequest();
            } catch (...) {
              state->Error = std::current_exception();
            }
            std::lock_guard lock(state->Lock);
            state->Finished = true;
            state->Done.notify_all();
          });
          std::unique_lock lock(state->Lock);
          while (!state->Finished) {
            if (!state->Running && (FServer->Stopping() || FTerminated || !FServerLinked)) {
              state->Cancelled = true;
              throw EAbort(u"The server is stopping");
            }
            state->Done.wait_for(lock, std::chrono::milliseconds(50));
          }
          // The task's exception is raised here, so one catch serves both modes.
          if (state->Error) std::rethrow_exception(state->Error);
        }
        // Checks the header texts the handler set; if this raises, the request also gets the 500
        // reply.
        CheckReplyHeader();
      } catch (...) {
        // The client gets a generic answer; the details go to the error log.
        const std::exception_ptr e = std::current_exception();
        LogMsg(u"HTTP request failed: " + ExceptionText(e),
               FRequest.FMethod + u" " + EscapeForLog(FRequest.FRawURL) + u" from " + FRemoteAddress);
        failed = true;
        FHandled = false;
        FStatus = 500;
        FReply = TReadOnlyStream::Create(RawByteString("Internal Server Error"));
        FContentType = "text/plain";
        FExpire = -1;
        FAdditionalHeader.clear();
        // OnException receives only standard exceptions; any other kind is swallowed here.
        if (FServer->OnException) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            FServer->OnException(*FServer, ex);
          } catch (...) {
          }
        }
      }
    }
    // Nothing handled the request: 404 naming the raw URL.
    if (!FHandled && !failed) {
      FStatus = 404;
      FReply = TReadOnlyStream::Create("Not found : " + FRequest.FRawURL);
      FContentType = "text/plain";
    }
  } else {
    FStatus = 400;
    FReply = TReadOnlyStream::Create("Incorrect content data length expected " +
                                     std::to_string(FRequest.FContentLength) + " received " +
                                     std::to_string(FRequest.FContentData.size()) + "\r\n" + FRequest.FContentData);
    FContentType = "text/plain";
    FKeepAlive = false;
  }
  FLiveData.State = 3;
  FLiveData.ResponseSize = FReply ? static_cast<int32_t>(FReply->Size()) : 0;
  FServer->UpdateLiveRequest(FLiveData);
  if (!FTerminated) SendReply();
}

// Tried in order. First comes a redirect text from OnHTTPCheckRedirectEvent, sent as HTML with
// expiry 0 (no-cache headers) and the status left as it was. Then a TTessaline class registered
// for the URL's path, with the query removed, and last the server's request events.
void THTTPConnectionThread::RouteRequest() {
  FLastModified = 0;
  if (FServer->OnHTTPCheckRedirectEvent) {
    RawByteString redirect;
    FServer->OnHTTPCheckRedirectEvent(*FServer, FRequest, redirect);
    if (!redirect.empty()) {
      FReply = TReadOnlyStream::Create(std::move(redirect));
      FExpire = 0;
      FHandled = true;
      FContentType = "text/html";
      return;
    }
  }
  const TTessalineClass* cls = nullptr;
  if (FServer->RegisteredTessalineClassCount() > 0) {
    const String url = FRequest.DecodedURL();
    cls = FServer->GetTessalineClassForURLFile(url.substr(0, url.find(u'?')));
  }
  if (!cls) {
    FExpire = FDefaultExpire;
    FHandled = FServer->DoRequestEvents(FRequest, FStatus, FReply, FContentType, FAdditionalHeader, FExpire);
    return;
  }
  std::unique_ptr<TTessaline> handler = cls->Create();
  handler->OwnerThread = this;
  handler->ServerObject = FServer;
  handler->SetHttpData(FRequest);
  handler->HttpPort = FServer->ActualPort();
  handler->Expiration = FDefaultExpire;
  handler->AllowCORS = FCORS;
  {
    // A handler that fails leaves no reply behind.
    TScopeExit dropReply([this] {
      FReply.reset();
      FHandled = false;
    });
    TContentData content;
    // With the web server log on, the request, the response and the processing time are logged,
    // and a failing handler is logged before its exception goes on to Respond.
    if (FServer->UseWebServerLog) {
      TTessalineWebEnvironment env(handler.get(), {}, FRequest);
      const int64_t seq = LogWebRequest(env.WebRequest());
      const uint64_t t0 = GetTickCount64();
      try {
        content = handler->Execute(FStatus);
        env.WebResponse().ContentType = content.MimeType;
        env.WebResponse().ContentData = content.Data;
        env.WebResponse().StatusCode = FStatus;
        env.WebResponse().ProcessingTime = static_cast<int32_t>(GetTickCount64() - t0);
        env.WebResponse().LogAsException = handler->LogAsException();
      } catch (const std::exception& e) {
        env.WebResponse().ProcessingTime = static_cast<int32_t>(GetTickCount64() - t0);
        LogWebException(env.WebResponse(), e, {}, seq);
        throw;
      }
      LogWebResponse(env.WebResponse(), seq);
    } else {
      content = handler->Execute(FStatus);
    }
    // The content's own MIME type wins over the handler's default.
    FContentType = content.MimeType.empty() ? handler->ContentType() : content.MimeType;
    FAdditionalHeader = handler->HasCookiesOrHeaderLines() ? handler->ComposeReplyHeader() : RawByteString();
    FExpire = handler->Expiration;
    FCORS = handler->AllowCORS;
    if (handler->LastModified > 0) FLastModified = handler->LastModified;
    // Hooks may change the content before it becomes the reply.
    FServer->RunResponseHooks(*handler, content);
    FReply = TReadOnlyStream::Create(std::move(content.Data));
    if (handler->RequestHTTPCompression) FCompress = true;
    FHandled = true;
    // Only a handler that finished keeps its reply.
    dropReply.Dismiss();
  }
}

void THTTPConnectionThread::CheckReplyHeader() {
  CheckReplyHeaderText("Content-Type", FContentType);
  CheckReplyHeaderText("Access-Control-Allow-Origin", Utf16ToUtf8(FCORS));
  if (!FAdditionalHeader.empty()) FAdditionalHeader = CheckedReplyHeaderLines(FAdditionalHeader);
}

// Gzip needs the server or the handler to ask for it, 'gzip' anywhere in Accept-Encoding, a
// content type not listed as already compressed, and a user agent that contains none of
// NoCompressionUserAgents.
bool THTTPConnectionThread::ShouldCompress() {
  if (!FCompress || FRequest.FAcceptEncoding.find("gzip") == RawByteString::npos) return false;
  for (const char* ct : {"image/jpeg", "image/gif", "image/png", "application/x-compressed"})
    if (FContentType == ct) return false;
  for (const String& ua : FServer->NoCompressionUserAgents)
    if (!ua.empty() && FRequest.FUserAgent.find(Utf16ToUtf8(ua)) != RawByteString::npos) return false;
  return true;
}

// Always HTTP/1.0, and a 304 carries no content headers. bodySize -1 means no body, and a
// kept-alive reply then says 'Content-Length: 0' so the client knows where it ends. Expiry headers
// go only on a status below 300 or from 500 up: 0 gives the three no-cache lines, a value below -1
// gives 'Expires: 0', and a positive value gives a date that many seconds ahead plus max-age, so
// 3600 adds 3600/86400 of a day.
RawByteString THTTPConnectionThread::BuildReplyHeader(const RawByteString& encoding, int64_t bodySize) {
  RawByteString h = "HTTP/1.0 " + std::to_string(FStatus) + " " + HTTPReasonPhrase(FStatus) + "\r\n";
  if (!FServerName.empty()) h += "Server: " + FServerName + "\r\n";
  h += "Date: " + Utf16ToUtf8(FormatHTTPDate(NowUTC())) + "\r\n";
  if (FStatus != 304) {
    h += "Content-Type: " + FContentType + "\r\n";
    if (!encoding.empty()) h += "Content-Encoding: " + encoding + "\r\n";
    // Without a body a kept-alive connection still says where the reply ends.
    if (bodySize >= 0)
      h += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    else if (FKeepAlive)
      h += "Content-Length: 0\r\n";
  }
  if (!FRequest.FRawOrigin.empty() && !FCORS.empty())
    h += "Access-Control-Allow-Origin: " + Utf16ToUtf8(FCORS) + "\r\n";
  if (FExpire != -1 && (FStatus < 300 || FStatus >= 500)) {
    if (FExpire == 0)
      h += "Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache, no-store\r\n";
    else if (FExpire < 0)
      h += "Expires: 0\r\n";
    else
      h += "Expires: " + Utf16ToUtf8(FormatHTTPDate(NowUTC() + FExpire / 86400.0)) +
           "\r\nCache-Control: max-age=" + std::to_string(FExpire) + "\r\n";
    if (FLastModified > 0) h += "Last-Modified: " + DateTimeToHTTPDate(FLastModified) + "\r\n";
  }
  // With a Via header, the keep-alive answer goes in Proxy-Connection.
  if (!FKeepAlive)
    h += "Connection: close\r\n";
  else if (!FRequest.FVia.empty())
    h += "Proxy-Connection: keep-alive\r\n";
  else
    h += "Connection: keep-alive\r\n";
  h += FAdditionalHeader;
  h += "\r\n";
  return h;
}

// Without a reply only the header is sent, with expiry 0. Bodies over 200 bytes are gzipped when
// allowed. A POST always closes the connection after its reply, and HEAD or 304 omit the body
// while Content-Length keeps its size.
void THTTPConnectionThread::SendReply() {
  if (!FReply) {
    FExpire = 0;
    FSocket->WriteToSocket(TReadOnlyStream::Create(BuildReplyHeader({}, -1)), FSendTimeOut);
    return;
  }
  RawByteString body = ReadAll(*FReply);
  FReply.reset();
  RawByteString encoding;
  if (body.size() > 200 && ShouldCompress()) {
    body = GzipBytes(body);
    encoding = "gzip";
  }
  if (FKeepAlive && SameTextA(Utf16ToUtf8(FRequest.FMethod), "POST")) FKeepAlive = false;
  RawByteString out = BuildReplyHeader(encoding, static_cast<int64_t>(body.size()));
  if (FStatus != 304 && !SameTextA(Utf16ToUtf8(FRequest.FMethod), "HEAD")) out += body;
  FSocket->WriteToSocket(TReadOnlyStream::Create(std::move(out)), FSendTimeOut);
}

}  // namespace olvarn
