/*
 * Numbers each served request and, while a log writer is attached, queues one record per request
 * and one per response or exception for the writer to collect. The number returned by
 * LogWebRequest ties a response record to its request, and numbering goes on even while no writer
 * is attached. Records go into a deque under one lock. Detaching drops whatever was not yet taken.
 */
#include "net/web_server_log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/exceptions.h"

namespace olvarn {

namespace {

std::atomic<int64_t> gSequence{0};
std::mutex gQueueLock;
bool gAttached = false;
std::deque<TWebLogRecord> gQueue;

std::mutex gTimeLock;
uint64_t gTimeTick = 0;
TDateTime gTime = 0;

// Reads the clock at most once per tick of GetTickCount64, so requests within one tick share a
// time stamp. The zero check forces the first read.
TDateTime CachedUTC() {
  std::lock_guard lock(gTimeLock);
  const uint64_t tick = GetTickCount64();
  if (tick != gTimeTick || gTime == 0) {
    gTimeTick = tick;
    gTime = NowUTC();
  }
  return gTime;
}

void Post(TWebLogRecord&& r) {
  std::lock_guard lock(gQueueLock);
  // The flag is checked again under the lock, because the writer may detach after Attached()
  // returned true; a record posted then is dropped.
  if (gAttached) gQueue.push_back(std::move(r));
}

bool Attached() {
  std::lock_guard lock(gQueueLock);
  return gAttached;
}

}  // namespace

int64_t LogWebRequest(TDovrelWebRequest& request) {
  // Numbers start at 1: the counter's old value plus one.
  const int64_t n = gSequence.fetch_add(1) + 1;
  if (!Attached()) return n;
  TWebLogRecord r;
  r.Kind = 1;
  r.Sequence = n;
  r.Thread = static_cast<uint32_t>(syscall(SYS_gettid));
  r.Time = CachedUTC();
  r.RemoteIP = request.RemoteIP();
  r.Secure = request.Secure();
  r.Verb = static_cast<uint8_t>(request.MethodVerb());
  r.URL = request.RawURL();
  r.Host = request.Header(u"Host");
  r.Referer = request.Header(u"Referer");
  r.UserAgent = request.Header(u"User-Agent");
  r.ContentLength = request.ContentLength();
  // The body is copied only when there is one.
  if (r.ContentLength > 0) r.Content = request.ContentData();
  Post(std::move(r));
  return n;
}

void LogWebResponse(const TWebResponse& response, int64_t sequence) {
  if (!Attached()) return;
  TWebLogRecord r;
  r.Kind = 2;
  r.Sequence = sequence;
  r.ProcessingTime = response.ProcessingTime;
  r.StatusCode = response.StatusCode;
  r.ContentLength = static_cast<int32_t>(response.ContentData.size());
  if (response.LogAsException) r.Text = Utf8ToUtf16(response.ContentData);
  Post(std::move(r));
}

void LogWebException(const TWebResponse& response, const std::exception& e, const RawByteString& data,
                     int64_t sequence) {
  if (!Attached()) return;
  TWebLogRecord r;
  r.Kind = 2;
  r.Sequence = sequence;
  r.ProcessingTime = response.ProcessingTime;
  r.StatusCode = response.StatusCode;
  r.ContentLength = static_cast<int32_t>(response.ContentData.size());
  // Exceptions of the program's own class carry their class name; any other exception is labelled
  // Exception and carries its what() text.
  if (const auto* oe = dynamic_cast<const Exception*>(&e))
    r.Text = oe->ClassName() + u": " + oe->Message();
  else
    r.Text = u"Exception: " + Utf8ToUtf16(e.what());
  r.Content = data;
  Post(std::move(r));
}

void AttachWebServerLogWriter() {
  std::lock_guard lock(gQueueLock);
  gAttached = true;
}

void DetachWebServerLogWriter() {
  std::lock_guard lock(gQueueLock);
  gAttached = false;
  gQueue.clear();
}

std::deque<TWebLogRecord> TakeWebServerLogRecords() {
  std::lock_guard lock(gQueueLock);
  std::deque<TWebLogRecord> r;
  // Swapping hands over every queued record in one step and leaves the queue empty.
  r.swap(gQueue);
  return r;
}

}  // namespace olvarn
