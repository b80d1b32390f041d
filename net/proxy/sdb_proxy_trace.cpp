/*
 * Formats the SDB proxy trace lines and writes them to one process-wide log kept in an atomic
 * pointer. Each Trace function loads that pointer once, returns at once when no log is set or the
 * log is inactive, and otherwise builds its line from a kind letter, the log timestamp and UTF-8
 * fields. Every line then passes through Emit, which masks passwords before writing.
 */
#include "net/proxy/sdb_proxy_trace.h"

#include <atomic>

#include "core/str_utils.h"
#include "data/std_sdb.h"

namespace olvarn {

namespace {
std::atomic<TLogRotate*> GTraceLog{nullptr};

// The line is converted to String for masking and back to UTF-8 for the log.
void Emit(TLogRotate* log, std::string line) {
  // Free texts may carry connection parameters or statements: passwords never go in clear.
  log->WriteLine(StringToUTF8(MaskPasswordsInText(UTF8ToString(line))));
}
}  // namespace

void SetSDBProxyTraceLog(TLogRotate* log) { GTraceLog = log; }
TLogRotate* SDBProxyTraceLog() { return GTraceLog; }
bool SDBProxyTraceActive() {
  // Reading the pointer once into a local means the null check and the Active check look at the
  // same log, even if SetSDBProxyTraceLog swaps it meanwhile.
  TLogRotate* log = GTraceLog;
  return log && log->Active;
}

void TraceConnection(int64_t connectionID, const String& from, const String& text) {
  // The same single load as in SDBProxyTraceActive: the log checked here is the log written to.
  TLogRotate* log = GTraceLog;
  if (!log || !log->Active) return;
  Emit(log, "C ," + LogTimeStampBytes() + ", Connection: " + std::to_string(connectionID) +
                ", From: " + StringToUTF8(from) + ", " + StringToUTF8(text));
}

void TraceTransaction(int64_t connectionID, int32_t transaction, const String& text) {
  TLogRotate* log = GTraceLog;
  if (!log || !log->Active) return;
  Emit(log, "T ," + LogTimeStampBytes() + ", Connection: " + std::to_string(connectionID) +
                ", transaction: " + std::to_string(transaction) + ", " + StringToUTF8(text));
}

void TraceQuery(int64_t connectionID, int32_t transaction, int64_t query, const String& params, const String& sql) {
  TLogRotate* log = GTraceLog;
  if (!log || !log->Active) return;
  Emit(log, "Q ," + LogTimeStampBytes() + ", Connection: " + std::to_string(connectionID) +
                ", transaction: " + std::to_string(transaction) + ", Query: " + std::to_string(query) + ", \"" +
                StringToUTF8(sql) + "\", " + StringToUTF8(params));
}

}  // namespace olvarn
