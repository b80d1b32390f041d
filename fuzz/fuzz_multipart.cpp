// The form decoder on untrusted bodies: multipart (bodies that begin with
// "-"), URL-encoded pairs and quoted JSON values.
#include <cstddef>
#include <cstdint>

#include "core/exceptions.h"
#include "net/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const olvarn::RawByteString body(reinterpret_cast<const char*>(data), size);
  try {
    olvarn::TStringRessourceList list;
    olvarn::DecodeFormParams(body, list);
    olvarn::TStringRessourceList multipart;
    olvarn::DecodeMultipartForm(body, multipart);
  } catch (const olvarn::Exception&) {
  }
  return 0;
}
