/*
 * Compresses byte strings into a three-character tag followed by a payload. The methods are stored
 * RAW, RW1, UCL NRV2E, SynLZ, raw deflate, LZMA, and LZMA over call-address-transformed data.
 * Compress keeps a method's result only when it saves more than kMinGain bytes and otherwise
 * stores the input. CompressString then XORs the result with a key that increases by one per byte,
 * and for cfBest keeps the shortest of all formats. Decompress undoes that XOR, dispatches on the
 * tag and enforces an optional output limit. It checks stated lengths before allocating, and caps
 * growable buffers at one byte past the limit. LZMA payloads can be cached on disk, keyed by the
 * SHA3-256 of the input, under a folder shared behind a mutex. The stream functions write RW1
 * blocks after a 32-bit little-endian total.
 */
#include "core/compression.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <ucl/ucl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/rw1_codec.h"
#include "core/scope_exit.h"
#include "core/streams.h"
#include "core/synlz.h"
#include "platform/file_toolkit.h"

namespace olvarn {

namespace {

// Every compressed string begins with a tag of this many characters.
constexpr size_t kTagSize = 3;
// Inputs below this are stored, and a method must save more than this.
constexpr size_t kMinGain = 16;

// Raises a plain Exception with the message and never returns. It is used both for corrupt input
// and for library failures.
[[noreturn]] void Fail(const char16_t* message) { RaiseError(&Exception::StaticClass(), message); }

// No limit: data this program wrote itself.
constexpr size_t kNoLimit = SIZE_MAX;

// Throws EDecompressionLimit, a type separate from the corrupt-data errors, with the limit in its
// message.
[[noreturn]] void FailLimit(size_t limit) {
  throw EDecompressionLimit(u"DeCompressString : output larger than " + ToString16(std::to_string(limit)) + u" bytes.");
}

// Takes a 64-bit length so that stated lengths read from a payload are compared before any
// narrowing to size_t.
void CheckLimit(uint64_t length, size_t limit) {
  if (length > limit) FailLimit(limit);
}

// The output buffer of a method that learns its length as it decodes: one
// byte more than the limit tells that the limit is passed.
size_t OutputCap(size_t limit) { return limit == kNoLimit ? limit : limit + 1; }

// Reads little-endian whatever the host order. It is used for the UCL length header and for E8
// call operands.
uint32_t TagGetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void TagPutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// XORs byte i with (scramble + i) mod 256. For example, key 0xFE XORs the bytes with FE, FF, 00,
// 01 and so on. Applying it twice restores the data, which Decompress relies on.
void Scramble(RawByteString& data, uint8_t scramble) {
  uint8_t k = scramble;
  for (char& c : data) c = char(uint8_t(c) ^ k++);
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- UCL ------------------------------------------------------------------------

// NRV2E cannot describe more than about 700 output bytes per input byte
// (its longest match of 2048 bytes costs at least 3 bytes of codes); a
// stated length beyond this bound is corrupt and is refused before the
// output buffer is allocated.
constexpr uint64_t kUCLMaxExpansion = 1024;

// Runs ucl_init once per process, even across threads. If it throws, std::call_once leaves the
// flag unset, so the next call retries the initialisation.
void InitUCL() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (ucl_init() != UCL_E_OK) Fail(u"UCL initialisation failed");
  });
}

// The payload is the input length as 4 little-endian bytes, then the NRV2E data. The buffer leaves
// room for incompressible input growing by an eighth plus 256; for a 1000-byte input that is 4 +
// 1000 + 125 + 256 = 1385 bytes. Inputs above 0x7FFFFFFF bytes are refused.
std::optional<RawByteString> UCLCompress(std::string_view in, int level) {
  InitUCL();
  if (in.size() > 0x7FFFFFFF) return std::nullopt;
  RawByteString out(4 + in.size() + in.size() / 8 + 256, '\0');
  ucl_uint outLen = ucl_uint(out.size() - 4);
  const int r = ucl_nrv2e_99_compress(Bytes(in), ucl_uint(in.size()), reinterpret_cast<uint8_t*>(out.data() + 4),
                                      &outLen, nullptr, level, nullptr, nullptr);
  if (r != UCL_E_OK) return std::nullopt;
  TagPutLE32(reinterpret_cast<uint8_t*>(out.data()), uint32_t(in.size()));
  out.resize(4 + outLen);
  return out;
}

RawByteString UCLDecompress(std::string_view payload, size_t limit) {
  // Fewer than 4 bytes cannot hold the length header.
  if (payload.size() < 4) Fail(u"UCL decompression failed");
  const uint32_t stated = TagGetLE32(Bytes(payload));
  std::string_view body = payload.substr(4);
  // A stated length of 0 means the body is the data itself, returned as it stands.
  if (stated == 0) {
    CheckLimit(body.size(), limit);
    return RawByteString(body);
  }
  // For example, a 10-byte body may state at most 10240 bytes of output.
  if (stated > 0x7FFFFFFFu || stated > body.size() * kUCLMaxExpansion) Fail(u"UCL decompression failed");
  CheckLimit(stated, limit);
  InitUCL();
  RawByteString out(stated, '\0');
  ucl_uint outLen = stated;
  // The safe decoder stays inside the stated output size, and the decoded length must then equal
  // that size exactly.
  const int r = ucl_nrv2e_decompress_safe_8(Bytes(body), ucl_uint(body.size()),
                                            reinterpret_cast<uint8_t*>(out.data()), &outLen, nullptr);
  if (r != UCL_E_OK || outLen != stated) Fail(u"UCL decompression failed");
  return out;
}

// ---- deflate ----------------------------------------------------------------------

std::optional<RawByteString> DeflateCompress(std::string_view in, int level) {
  // Window bits of −15 select raw deflate, with no zlib header or checksum.
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // The buffer starts at deflateBound and grows by half plus 4096 whenever zlib has filled it.
  RawByteString out(deflateBound(&zs, uLong(in.size())), '\0');
  const uint8_t* next = Bytes(in);
  size_t inLeft = in.size();
  int r = Z_OK;
  for (;;) {
    // zlib counts in 32 bits: at most 1 GiB in and out per call.
    if (zs.avail_in == 0 && inLeft > 0) {
      // The next chunk of at most 1 GiB is handed to zlib only after the previous chunk is fully
      // consumed.
      zs.avail_in = uInt(std::min<size_t>(inLeft, size_t(1) << 30));
      zs.next_in = const_cast<Bytef*>(next);
      next += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    if (size_t(zs.total_out) == out.size()) out.resize(out.size() + out.size() / 2 + 4096);
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + zs.total_out;
    zs.avail_out = uInt(std::min<size_t>(out.size() - zs.total_out, size_t(1) << 30));
    // Z_FINISH is passed once all input is handed over. Z_BUF_ERROR means no progress was possible
    // with the current buffers, so the loop grows the output and tries again. Any other result
    // ends the loop, and only Z_STREAM_END counts as success.
    r = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (r != Z_OK && r != Z_BUF_ERROR) break;
  }
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (r != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

RawByteString DeflateDecompress(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) Fail(u"Deflate decompression failed");
  TScopeExit end([&zs] { inflateEnd(&zs); });
  const size_t cap = OutputCap(limit);
  // The first buffer is 4 × the input, clamped to 4096..1 GiB and then to the cap. For example, a
  // 100-byte input with limit 5000 starts at 4096, then grows to min(8192, 5001) = 5001.
  RawByteString out(std::min(std::max<size_t>(4096, std::min<size_t>(in.size() * 4, size_t(1) << 30)), cap), '\0');
  const uint8_t* next = Bytes(in);
  size_t inLeft = in.size();
  int r = Z_OK;
  for (;;) {
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.avail_in = uInt(std::min<size_t>(inLeft, size_t(1) << 30));
      zs.next_in = const_cast<Bytef*>(next);
      next += zs.avail_in;
      inLeft -= zs.avail_in;
    }
    if (size_t(zs.total_out) == out.size()) {
      // A full buffer at the cap means at least limit + 1 bytes of output. Output of exactly the
      // limit never fills the cap, which is why the cap is one past the limit.
      if (out.size() >= cap) FailLimit(limit);
      out.resize(std::min(out.size() * 2, cap));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + zs.total_out;
    zs.avail_out = uInt(std::min<size_t>(out.size() - zs.total_out, size_t(1) << 30));
    r = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR: no input left before the final block, a truncated stream.
    if (r != Z_OK) break;
  }
  const size_t produced = zs.total_out;
  CheckLimit(produced, limit);
  // Compress never writes a DEF payload for empty input, so an empty result is treated as corrupt.
  if (r != Z_STREAM_END || produced == 0) Fail(u"Deflate decompression failed");
  out.resize(produced);
  return out;
}

// ---- LZMA ---------------------------------------------------------------------------

constexpr size_t kLZMAPropsSize = 5;  // lc/lp/pb byte, 32-bit LE dictionary size
// The upper bound of the encoder's dictionary.
constexpr uint32_t kLZMADictionary = 0x1000000;  // 16 MiB
// The decoder's dictionary never exceeds this, whatever the properties say;
// the archive's resources use 64 MiB.
constexpr uint32_t kLZMAMaxDecoderDictionary = 0x4000000;
// The header holds bytes 09 14, then the property size 5 as 16-bit little-endian, then the 5
// property bytes at offset 4.
constexpr size_t kLZMAHeader = 2 + 2 + kLZMAPropsSize;  // 09 14, 05 00, properties

// The lock guards only the folder string. File reads and writes happen outside it.
std::mutex gLZMACacheLock;
String gLZMACacheFolder;

// Starts from preset 9 and overrides most fields. The dictionary doubles from 4096 until it
// reaches the input size or 16 MiB; for example, a 10000-byte input gets 4096, then 8192, then
// 16384.
std::optional<RawByteString> LZMAEncode(std::string_view in) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9)) return std::nullopt;
  // A dictionary larger than the input finds nothing more; keeping it to the
  // input's size saves the match finder's set-up for short strings.
  uint32_t dict = 4096;
  while (dict < kLZMADictionary && dict < in.size()) dict <<= 1;
  opt.dict_size = dict;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  opt.mode = LZMA_MODE_NORMAL;
  opt.nice_len = 64;
  opt.mf = LZMA_MF_BT4;
  opt.depth = 256;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

  RawByteString out(kLZMAHeader, '\0');
  out[0] = 0x09;
  out[1] = 0x14;
  out[2] = kLZMAPropsSize;
  out[3] = 0;
  if (lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(out.data() + 4)) != LZMA_OK)
    return std::nullopt;

  // The raw LZMA1 encoder always ends its data with the end-of-payload
  // marker, so the decoder stops exactly at the end of the input.
  lzma_stream zs = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&zs, filters) != LZMA_OK) return std::nullopt;
  zs.next_in = Bytes(in);
  zs.avail_in = in.size();
  out.resize(kLZMAHeader + in.size() + in.size() / 16 + 4096);
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    // The output grows by half when full. total_out counts only the compressed bytes, which follow
    // the fixed header.
    if (zs.total_out + kLZMAHeader == out.size()) out.resize(out.size() + out.size() / 2);
    zs.next_out = reinterpret_cast<uint8_t*>(out.data()) + kLZMAHeader + zs.total_out;
    zs.avail_out = out.size() - kLZMAHeader - zs.total_out;
    r = lzma_code(&zs, LZMA_FINISH);
  }
  const size_t produced = zs.total_out;
  lzma_end(&zs);
  if (r != LZMA_STREAM_END) return std::nullopt;
  out.resize(kLZMAHeader + produced);
  return out;
}

RawByteString LZMADecode(std::string_view in, size_t limit) {
  if (in.size() < kLZMAHeader) Fail(u"LZMA decompression failed");
  const auto* p = Bytes(in);
  // The first word (09 14) is not checked: it was never read back.
  if ((p[2] | p[3] << 8) != kLZMAPropsSize) Fail(u"LZMA decompression failed");
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, p + 4, kLZMAPropsSize) != LZMA_OK)
    Fail(u"LZMA decompression failed");
  const size_t cap = OutputCap(limit);
  // Matches reach back into the output only: a dictionary larger than the
  // output allowed is never used, so it is not allocated either.
  auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
  // The dictionary is clamped to the allowed output, at least LZMA_DICT_SIZE_MIN and at most 64
  // MiB. For example, limit 1000 gives cap 1001 and a dictionary of 4096, even when the properties
  // state 64 MiB. Without a limit the ceiling is 64 MiB.
  const uint64_t dictCap = std::min<uint64_t>(kLZMAMaxDecoderDictionary, std::max<uint64_t>(cap, LZMA_DICT_SIZE_MIN));
  opt->dict_size = uint32_t(std::min<uint64_t>(std::max(opt->dict_size, uint32_t(LZMA_DICT_SIZE_MIN)), dictCap));
  lzma_stream zs = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&zs, filters);
  // The options block was allocated by lzma_properties_decode and is released once the decoder is
  // set up.
  free(opt);
  if (init != LZMA_OK) Fail(u"LZMA decompression failed");
  TScopeExit end([&zs] { lzma_end(&zs); });

  RawByteString out(
      std::min(std::max<size_t>(4096, std::min<size_t>((in.size() - kLZMAHeader) * 4, size_t(1) << 30)), cap), '\0');
  std::string_view body = in.substr(kLZMAHeader);
  size_t fed = 0;
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    // The payload is fed in chunks of 65536 bytes.
    if (zs.avail_in == 0 && fed < body.size()) {
      const size_t chunk = std::min<size_t>(65536, body.size() - fed);
      zs.next_in = Bytes(body) + fed;
      zs.avail_in = chunk;
      fed += chunk;
    }
    if (zs.total_out == out.size()) {
      if (out.size() >= cap) FailLimit(limit);
      out.resize(std::min(out.size() * 2, cap));
    }
    zs.next_out = reinterpret_cast<uint8_t*>(out.data()) + zs.total_out;
    zs.avail_out = out.size() - zs.total_out;
    // LZMA_FINISH is passed once the last chunk has been handed to the decoder.
    r = lzma_code(&zs, fed == body.size() ? LZMA_FINISH : LZMA_RUN);
  }
  const size_t produced = zs.total_out;
  // True when the decoder has taken every byte of the body.
  const bool consumed = zs.avail_in == 0 && fed == body.size();
  CheckLimit(produced, limit);
  // Data written without an end marker simply runs out of input: what was
  // decoded so far is the result, as it always was for such data.
  const bool ok = r == LZMA_STREAM_END || (consumed && (r == LZMA_BUF_ERROR || r == LZMA_DATA_ERROR));
  if (!ok || produced == 0) Fail(u"LZMA decompression failed");
  out.resize(produced);
  return out;
}

// Returns true only when reading ended at end of file. A read error returns false, possibly with
// part of the file already in data.
bool ReadWholeFile(const std::string& path, RawByteString& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data.clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
  ::close(fd);
  return n == 0;
}

// The cache file appears complete or not at all: a concurrent reader never
// takes a half-written file for a payload. A cache that cannot be written is
// only a lost shortcut.
void WriteCacheFile(const std::string& path, const RawByteString& data) {
  (void)platform::AtomicReplace(path, data.data(), data.size(), 0600);
}

// The cache file name is the folder string followed directly by the hex hash, so the folder must
// end with a path separator. A cached file is used whenever it is at least as long as the LZMA
// header. A freshly encoded payload is written to the cache only when a folder is set.
std::optional<RawByteString> LZMAPayload(std::string_view in) {
  String folder;
  {
    std::lock_guard<std::mutex> lock(gLZMACacheLock);
    folder = gLZMACacheFolder;
  }
  std::string cacheFile;
  if (!folder.empty()) {
    cacheFile = Utf16ToUtf8(folder) + SHA3_256Hex(in);
    RawByteString cached;
    if (ReadWholeFile(cacheFile, cached) && cached.size() >= kLZMAHeader) return cached;
  }
  auto payload = LZMAEncode(in);
  if (payload && !cacheFile.empty()) WriteCacheFile(cacheFile, *payload);
  return payload;
}

// ---- the methods ----------------------------------------------------------------------

RawByteString Raw(const RawByteString& data) { return "RAW" + data; }

// Input SynLZ must have shrunk before it is given the rest.
constexpr size_t kSynLZProbe = 65536;

// limit is the input size minus kMinGain. For RW1 the tagged output must be below it, for the
// other methods the untagged payload. For example, a 100-byte input has limit 84, and a 83-byte
// UCL payload is kept, giving 86 bytes.
RawByteString Compress(const RawByteString& data, int format) {
  if (data.empty()) return {};
  if (data.size() < kMinGain) return Raw(data);
  const size_t limit = data.size() - kMinGain;
  std::optional<RawByteString> payload;
  const char* tag = nullptr;
  switch (format) {
    case cfRW1: {
      RawByteString out = "RW1";
      rw1::Encode(data, out);
      return out.size() < limit ? out : Raw(data);
    }
    case cfUCL3:
    case cfUCL9:
      tag = "UCL";
      payload = UCLCompress(data, format == cfUCL3 ? 3 : 9);
      break;
    case cfSynLZ:
      // Inputs longer than SynLZ can handle are stored.
      if (data.size() > SynLZMaxLength) return Raw(data);
      // The encoder stops once it cannot come below the limit, and after the
      // first 64 KiB when they did not shrink at all.
      if (limit == 0) return Raw(data);
      payload = SynLZCompressBelow(data, limit - 1, kSynLZProbe);
      return payload ? "SLZ" + *payload : Raw(data);
    case cfDeflate9:
    case cfDeflate1:
      tag = "DEF";
      payload = DeflateCompress(data, format == cfDeflate9 ? 9 : 1);
      break;
    case cfLZMA:
      tag = "LZM";
      payload = LZMAPayload(data);
      break;
    case cfLZMAexe: {
      tag = "LZe";
      RawByteString transformed = data;
      CallAddressTransform(transformed, true);
      payload = LZMAPayload(transformed);
      break;
    }
    default:
      return Raw(data);
  }
  // An empty payload or one that does not save enough falls back to stored data.
  if (payload && !payload->empty() && payload->size() < limit) return tag + *payload;
  return Raw(data);
}

}  // namespace

// From offset 1024 on, each E8 byte has the 32-bit operand after it raised (encode) or lowered
// (decode) by its position i, and the scan then skips those 5 bytes. For example, E8 at 2000 with
// operand 100 and E8 at 3000 with operand −900 both become 2100. The E8 bytes themselves are never
// changed, so both directions find the same positions. Data of 1024 bytes or fewer, and an E8 in
// the last 5 bytes, are left alone.
void CallAddressTransform(RawByteString& data, bool encode) {
  const size_t n = data.size();
  if (n <= 1024) return;
  auto* p = reinterpret_cast<uint8_t*>(data.data());
  for (size_t i = 1024; i + 5 < n;) {
    if (p[i] == 0xE8) {
      const uint32_t v = TagGetLE32(p + i + 1);
      TagPutLE32(p + i + 1, encode ? v + uint32_t(i) : v - uint32_t(i));
      i += 5;
    } else {
      ++i;
    }
  }
}

// cfBest tries all nine formats, keeps the first result and replaces it only when a later one is
// strictly shorter, so ties keep the earlier format. Scrambling does not change sizes, so the
// comparison is unaffected by it.
RawByteString CompressString(const RawByteString& data, uint8_t scramble, int format) {
  Check(format >= 0 && format <= 9, u"Invalid compression format");
  if (format == cfBest) {
    RawByteString best;
    bool first = true;
    for (int f : {cfRAW, cfRW1, cfUCL3, cfUCL9, cfSynLZ, cfDeflate9, cfDeflate1, cfLZMA, cfLZMAexe}) {
      RawByteString candidate = CompressString(data, scramble, f);
      if (first || candidate.size() < best.size()) best = std::move(candidate);
      first = false;
    }
    return best;
  }
  RawByteString result = Compress(data, format);
  if (scramble) Scramble(result, scramble);
  return result;
}

namespace {

class StringSource : public rw1::Source {
 public:
  explicit StringSource(std::string_view data) : FData(data) {}
  void ReadBuffer(void* buffer, size_t count) override {
    // Reading past the end raises EReadError and does not move the position.
    if (count > FData.size() - FPos) RaiseError(&EReadError::StaticClass(), u"Stream read error");
    if (count) std::memcpy(buffer, FData.data() + FPos, count);
    FPos += count;
  }
  int64_t Remaining() const override { return int64_t(FData.size() - FPos); }

 private:
  std::string_view FData;
  size_t FPos = 0;
};

class StringSink : public rw1::Sink {
 public:
  explicit StringSink(size_t limit) : FLimit(limit) {}
  // The total announced by the decoder is checked against the limit before any memory is reserved.
  // Write below checks the running length.
  void Reserve(int64_t total) override {
    CheckLimit(uint64_t(total), FLimit);
    Data.reserve(Data.size() + size_t(total));
  }
  void Write(const void* data, size_t count) override {
    CheckLimit(uint64_t(Data.size()) + count, FLimit);
    Data.append(static_cast<const char*>(data), count);
  }
  RawByteString Data;

 private:
  size_t FLimit;
};

}  // namespace

namespace {

// A scrambled input is unscrambled on a copy, then decoded by recursing with key 0. knownLength,
// when not negative, cuts LZMA results down to that many bytes.
RawByteString Decompress(const RawByteString& data, uint8_t scramble, int64_t knownLength, size_t limit) {
  if (data.empty()) return {};
  if (scramble) {
    RawByteString copy = data;
    Scramble(copy, scramble);
    return Decompress(copy, 0, knownLength, limit);
  }
  auto trim = [knownLength](RawByteString& s) {
    if (knownLength >= 0 && s.size() > uint64_t(knownLength)) s.resize(size_t(knownLength));
  };
  if (data.size() < kTagSize) Fail(u"DeCompressString : invalid data.");
  const std::string_view tag(data.data(), kTagSize);
  const std::string_view payload = std::string_view(data).substr(kTagSize);
  if (tag == "RAW") {
    CheckLimit(payload.size(), limit);
    return RawByteString(payload);
  }
  if (tag == "SLZ") {
    // SynLZ output is checked against the limit in advance only when the payload states its
    // length.
    if (const auto stated = SynLZUncompressedLength(payload)) CheckLimit(*stated, limit);
    auto out = SynLZDecompress(payload);
    if (!out) Fail(u"SynLZ decompression failed");
    return std::move(*out);
  }
  if (tag == "RW1") {
    StringSource source(payload);
    StringSink sink(limit);
    rw1::Decode(source, sink);
    return std::move(sink.Data);
  }
  if (tag == "UCL") return UCLDecompress(payload, limit);
  if (tag == "DEF") return DeflateDecompress(payload, limit);
  if (tag == "LZM") {
    RawByteString out = LZMADecode(payload, limit);
    trim(out);
    return out;
  }
  if (tag == "LZe") {
    RawByteString out = LZMADecode(payload, limit);
    trim(out);
    CallAddressTransform(out, false);
    return out;
  }
  Fail(u"DeCompressString : unknown compression.");
}

}  // namespace

// Both of these entry points decode without an output limit. This one also ignores knownLength.
RawByteString DeCompressString(const RawByteString& data, uint8_t scramble) {
  return Decompress(data, scramble, -1, kNoLimit);
}

RawByteString DeCompressString(const RawByteString& data, uint8_t scramble, int64_t knownLength) {
  return Decompress(data, scramble, knownLength, kNoLimit);
}

// Refuses output longer than maxLength with EDecompressionLimit.
RawByteString DeCompressStringAtMost(const RawByteString& data, uint8_t scramble, size_t maxLength) {
  return Decompress(data, scramble, -1, maxLength);
}

namespace {

class StreamSource : public rw1::Source {
 public:
  explicit StreamSource(TStream& s) : FStream(s) {}
  void ReadBuffer(void* buffer, size_t count) override { FStream.ReadBuffer(buffer, int64_t(count)); }
  int64_t Remaining() const override {
    try {
      return FStream.Size() - FStream.Position();
    } catch (const Exception&) {
      // A stream that cannot report its size gives −1, meaning no bound.
      return -1;  // a stream that cannot tell: no bound
    }
  }

 private:
  TStream& FStream;
};

class StreamSink : public rw1::Sink {
 public:
  explicit StreamSink(TStream& s) : FStream(s) {}
  // Extends the destination to hold total more bytes from the current position, then writing
  // resumes at that same position.
  void Reserve(int64_t total) override {
    const int64_t pos = FStream.Position();
    if (FStream.Size() < pos + total) {
      FStream.SetSize(pos + total);
      FStream.SetPosition(pos);
    }
  }
  void Write(const void* data, size_t count) override { FStream.WriteBuffer(data, int64_t(count)); }

 private:
  TStream& FStream;
};

}  // namespace

// The source is read from its start whatever its position. Each block of up to 32 KiB is encoded
// and written separately; for example, 80000 bytes become blocks of 32768, 32768 and 14464.
// progress receives the source size, the bytes consumed and the current destination size after
// each block.
void CompressStream(TStream* source, TStream* dest, const TCompressProgress& progress, void* progressContext) {
  if (!source || !dest) Fail(u"CompressStream got nil TStream");
  const int64_t size = source->Size();
  // The total is read back as a signed 32-bit value: a larger source could
  // be written but never read again.
  if (size > 0x7FFFFFFF) RaiseError(&EStreamError::StaticClass(), u"CompressStream : source too large");
  source->Seek(0, soBeginning);
  RawByteString out;
  const uint32_t total = uint32_t(size);
  for (int i = 0; i < 4; ++i) out += char((total >> (8 * i)) & 0xFF);
  dest->WriteBuffer(out);
  uint8_t block[32768];
  int64_t consumed = 0;
  while (consumed < size) {
    const int64_t n = std::min<int64_t>(size - consumed, sizeof block);
    source->ReadBuffer(block, n);
    out.clear();
    rw1::AppendBlock(block, size_t(n), out);
    dest->WriteBuffer(out);
    consumed += n;
    if (progress) progress(progressContext, dest, size, consumed, dest->Size());
  }
}

// Decodes the RW1 blocks that CompressStream writes, straight from one stream to the other.
void DeCompressStream(TStream* source, TStream* dest) {
  if (!source || !dest) Fail(u"CompressStream got nil TStream");
  StreamSource in(*source);
  StreamSink out(*dest);
  rw1::Decode(in, out);
}

String LZMACacheFolder() {
  std::lock_guard<std::mutex> lock(gLZMACacheLock);
  return gLZMACacheFolder;
}

// Changes the folder for later LZMA compressions; an empty folder turns the cache off.
void SetLZMACacheFolder(const String& folder) {
  std::lock_guard<std::mutex> lock(gLZMACacheLock);
  gLZMACacheFolder = folder;
}

}  // namespace olvarn
