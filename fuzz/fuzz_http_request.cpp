// The HTTP request parser and the request wrapper's parameter lists on
// untrusted bytes: the parse must never read outside the input, every list
// built from a parsed request must come out without a crash, and a head the
// parser accepts must frame its body one way only.
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <string>

#include "core/exceptions.h"
#include "core/x_string_list.h"
#include "net/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\r\n\r\n");
  olvarn::THTTPRequest r;
  r.Parse(input);
  if (r.FHeadFault == olvarn::hhfNone && r.FFields) {
    // No transfer coding, and every length header holds the one length.
    if (r.FFields->IndexOfName("transfer-encoding") >= 0) __builtin_trap();
    for (int i = 0; i < r.FFields->Count(); ++i) {
      std::string name = r.FFields->GetName(i);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (name != "content-length") continue;
      const std::string v = r.FFields->GetValueFromIndex(i) + ",";
      size_t start = 0;
      for (size_t comma; (comma = v.find(',', start)) != std::string::npos; start = comma + 1) {
        std::string item = v.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(item) != r.FContentLength)
          __builtin_trap();
      }
    }
  }
  if (split != std::string::npos) r.FContentData = input.substr(split + 4);
  r.FContentLength = static_cast<int32_t>(r.FContentData.size());
  try {
    olvarn::THTTPRequestHelper h(r);
    h.Params();
    h.FileName();
    h.UserAgent();
    olvarn::TXStringList names;
    h.CollectReadableProperties(names);
    for (int i = 0; i < names.Count(); ++i) h.GetPropertyAsVariant(names[i]);
    r.DecodedURL();
    r.Host();
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
