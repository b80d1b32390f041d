// Numbers the requests the broker serves and, once a log writer attaches its
// queue, posts one record per request and per response without waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>

#include "core/types.h"
#include "net/tessaline.h"

namespace olvarn {

struct TWebLogRecord {
  int Kind = 0;  // 1 request, 2 response
  int64_t Sequence = 0;
  // request
  TDateTime Time = 0;
  String RemoteIP;
  bool Secure = false;
  uint8_t Verb = 0;
  String URL, Host, Referer, UserAgent;
  int32_t ContentLength = 0;
  RawByteString Content;
  uint32_t Thread = 0;
  // response
  int32_t ProcessingTime = 0;
  int32_t StatusCode = 0;
  String Text;
};

int64_t LogWebRequest(TDovrelWebRequest& request);
void LogWebResponse(const TWebResponse& response, int64_t sequence);
void LogWebException(const TWebResponse& response, const std::exception& e, const RawByteString& data,
                     int64_t sequence);

// The writer side: attaching starts the posting; Take hands over what was
// posted so far; detaching stops it.
void AttachWebServerLogWriter();
void DetachWebServerLogWriter();
std::deque<TWebLogRecord> TakeWebServerLogRecords();

}  // namespace olvarn
