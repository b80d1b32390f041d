// The trace of the SDB proxy server: one line per connection event ("C"),
// transaction event ("T") and executed statement ("Q"), written to a rotating
// log. Nothing is written unless a log is installed and active.
#pragma once

#include <cstdint>

#include "core/log_rotate.h"
#include "core/types.h"

namespace olvarn {

// The log the trace writes to (not owned), nullptr to switch the trace off.
// The owner opens it (the file is readable by its owner only).
void SetSDBProxyTraceLog(TLogRotate* log);
TLogRotate* SDBProxyTraceLog();
bool SDBProxyTraceActive();

// "C ,<stamp>, Connection: <id>, From: <from>, <text>"
void TraceConnection(int64_t connectionID, const String& from, const String& text);
// "T ,<stamp>, Connection: <id>, transaction: <n>, <text>"
void TraceTransaction(int64_t connectionID, int32_t transaction, const String& text);
// "Q ,<stamp>, Connection: <id>, transaction: <n>, Query: <q>, \"<sql>\", <params>"
void TraceQuery(int64_t connectionID, int32_t transaction, int64_t query, const String& params, const String& sql);

}  // namespace olvarn
