// The HTTP request parser and the request wrapper's parameter lists on
// untrusted bytes: the parse must never read outside the input, and every
// list built from a parsed request must come out without a crash.
#include <cstddef>
#include <cstdint>

#include "core/exceptions.h"
#include "net/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\r\n\r\n");
  olvarn::THTTPRequest r;
  r.Parse(input);
  if (split != std::string::npos) r.FContentData = input.substr(split + 4);
  r.FContentLength = static_cast<int32_t>(r.FContentData.size());
  try {
    olvarn::THTTPRequestHelper h(r);
    h.Params();
    h.FileName();
    h.UserAgent();
    r.DecodedURL();
    r.Host();
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
