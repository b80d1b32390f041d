// The SDB proxy client's reading of a result from untrusted bytes: the field
// header up to the first zero byte, then rows (a byte 0 and every field's
// value) until the end marker, each value read with every conversion a
// caller may ask for. The first byte chooses the string format (bit 0) and
// whether the rest is first read as a whole reply record (bit 1). Nothing may
// read outside the input, convert out of range or allocate more than the
// input announces and holds.
#include <cstddef>
#include <cstdint>

#include "core/binary_filer.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/streams.h"
#include "net/proxy/sdb_p2p_proxy.h"
#include "net/proxy/sdb_proxy_protocol.h"

namespace {
const bool kQuiet = (olvarn::SuspendLogging(), true);

void ReadEveryConversion(olvarn::TSDBField& f) {
  auto attempt = [](auto&& read) {
    try {
      read();
    } catch (const olvarn::Exception&) {
    }
  };
  attempt([&] { f.AsString(); });
  attempt([&] { f.AsInteger(); });
  attempt([&] { f.AsInt64(); });
  attempt([&] { f.AsFloat(); });
  attempt([&] { f.AsDateTime(); });
  attempt([&] { f.AsCurrency(); });
  attempt([&] { f.AsBlobData(); });
  attempt([&] { f.IsNull(); });
}

void ReadResult(const olvarn::RawByteString& data, olvarn::TSDBFieldFormat format) {
  const size_t zero = data.find('\0');
  if (zero == olvarn::RawByteString::npos) return;
  auto fields = olvarn::ReadFieldHeader(std::string_view(data).substr(0, zero), format);
  olvarn::TReadOnlyStream rows(data.substr(zero + 1));
  try {
    while (rows.Position() < rows.Size()) {
      uint8_t marker = 0;
      rows.ReadBuffer(&marker, 1);
      if (marker == 0xFF) break;
      for (auto& f : fields) {
        f->ReadFromStream(rows);
        ReadEveryConversion(*f);
      }
    }
  } catch (const olvarn::Exception&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto format = (data[0] & 1) ? olvarn::sdbffUnicode : olvarn::sdbffANSI;
  olvarn::RawByteString input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    try {
      olvarn::TReadOnlyStream stream(input);
      olvarn::TBinaryReader reader(&stream, 4096);
      olvarn::TPOSDBReply reply;
      reply.ReadRecord(reader);
      input = reply.Data;
    } catch (const olvarn::Exception&) {
      return 0;
    }
  }
  ReadResult(input, format);
  return 0;
}
