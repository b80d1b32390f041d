/*
 * Converts between UTF-16 text and bytes. UTF-8 and the system code page are handled by hand, and
 * every other code page goes through iconv with UTF-16LE bytes on the text side. One sequence
 * decoder, DecodeUtf8At, serves both the strict readers (TryUtf8ToUtf16, IsValidUtf8) and the
 * lenient Utf8ToUtf16. The system code page uses one 32-entry table for bytes 0x80..0x9F in both
 * directions. CodePageToString and StringToCodePage try their hand-written cases first, then look
 * up an iconv name and raise EEncodingError when there is none.
 */
#include "core/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "core/exceptions.h"

namespace olvarn {

namespace {

// 0x80..0x9F of Windows-1252; unassigned bytes keep their own value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes 1 to 4 bytes by code point size; for U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9
// & 0x3F) = 0xA9.
void AppendUtf8(RawByteString& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(String& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Splits the 20 bits left into two surrogates; for U+1F600: 0xF600 >> 10 = 0x3D gives 0xD83D,
    // and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one UTF-8 sequence at bytes[i]; returns its length, 0 when invalid.
size_t DecodeUtf8At(std::string_view bytes, size_t i, uint32_t& cp) {
  // Needs i < bytes.size(); both callers check it before calling.
  const auto b0 = static_cast<uint8_t>(bytes[i]);
  size_t need;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    need = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid rather than read past the end.
  if (i + need > bytes.size()) return 0;
  for (size_t k = 1; k < need; ++k) {
    const auto b = static_cast<uint8_t>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates; C0 80 decodes to 0, below the
  // minimum 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return need;
}

template <bool Strict>
bool DecodeUtf8(std::string_view bytes, String& out) {
  out.clear();
  // Each byte yields at most one UTF-16 unit (four bytes give two), so this reserve is never too
  // small.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t n = DecodeUtf8At(bytes, i, cp);
    if (n == 0) {
      if (Strict) return false;
      // One U+FFFD per bad lead byte, advancing a single byte; E2 82 at the end thus gives two
      // U+FFFD, one for the truncated lead and one for the lone continuation byte.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += n;
  }
  return true;
}

class IconvHandle {
 public:
  IconvHandle(const std::string& to, const std::string& from) : h_(iconv_open(to.c_str(), from.c_str())) {}
  ~IconvHandle() {
    if (ok()) iconv_close(h_);
  }
  // iconv_open reports failure with (iconv_t)-1, so only a real handle is closed.
  bool ok() const { return h_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return h_; }

 private:
  iconv_t h_;
};

// Runs iconv over the whole input; characters that cannot be converted are
// replaced by `replacement` (already in the target encoding) and skipped.
std::string RunIconv(const std::string& to, const std::string& from, std::string_view in,
                     size_t unitSize, std::string_view replacement) {
  IconvHandle cd(to, from);
  if (!cd.ok()) {
    throw EEncodingError(u"No mapping for the code page " + U16(from) + u" -> " + U16(to));
  }
  std::string out;
  // A first guess at the output size; E2BIG below grows it as needed.
  out.resize(in.size() * 4 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outp = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    size_t r = iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
    // Any result other than -1 means all the input was converted.
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // Offsets are kept because the resize may move the buffer, which would leave outp pointing
      // into freed memory.
      const size_t used = static_cast<size_t>(outp - out.data());
      out.resize(out.size() * 2);
      outp = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL (truncated sequence): replace one unit and go on.
    const size_t skip = std::min(unitSize, inLeft);
    // Skips unitSize input bytes, or fewer at the end, for each character that cannot be
    // converted.
    inp += skip;
    inLeft -= skip;
    // Makes room for the replacement before copying it in by hand.
    if (outLeft < replacement.size() + 8) {
      const size_t used = static_cast<size_t>(outp - out.data());
      out.resize(out.size() * 2 + replacement.size());
      outp = out.data() + used;
      outLeft = out.size() - used;
    }
    std::copy(replacement.begin(), replacement.end(), outp);
    outp += replacement.size();
    outLeft -= replacement.size();
    // Resets the converter's shift state after the skip, so the next bytes are read from the
    // initial state.
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Flush the shift state of stateful encodings (ISO-2022-JP and the like).
  for (;;) {
    // Called with no input, this writes any closing shift sequence, growing the buffer on E2BIG
    // like the main loop.
    size_t r = iconv(cd.get(), nullptr, nullptr, &outp, &outLeft);
    if (r != static_cast<size_t>(-1) || errno != E2BIG) break;
    const size_t used = static_cast<size_t>(outp - out.data());
    out.resize(out.size() * 2);
    outp = out.data() + used;
    outLeft = out.size() - used;
  }
  out.resize(static_cast<size_t>(outp - out.data()));
  return out;
}

}  // namespace

RawByteString Utf16ToUtf8(StringView text) {
  RawByteString out;
  Utf16ToUtf8Into(text, out);
  return out;
}

void Utf16ToUtf8Into(StringView text, RawByteString& out) {
  // The ASCII part straight into place, the rest character by character.
  size_t i = 0;
  // Sized for the whole text, filled with the ASCII prefix in place, then cut back to that prefix
  // before the slower loop appends the rest.
  out.resize(text.size());
  for (; i < text.size() && text[i] < 0x80; ++i) out[i] = static_cast<char>(text[i]);
  out.resize(i);
  for (; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Combines a high and a low surrogate; D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A low surrogate alone, or a high one not followed by a low one, becomes U+FFFD.
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
}

String Utf8ToUtf16(std::string_view bytes) {
  String out;
  // The lenient decoder always returns true, so the result is not checked.
  DecodeUtf8<false>(bytes, out);
  return out;
}

bool TryUtf8ToUtf16(std::string_view bytes, String& text) {
  // Decodes into a local so that text keeps its value on failure.
  String out;
  if (!DecodeUtf8<true>(bytes, out)) return false;
  text = std::move(out);
  return true;
}

// Decodes straight into text, which is cleared first; on failure it holds what was decoded before
// the bad sequence.
bool TryUtf8ToUtf16Into(std::string_view bytes, String& text) { return DecodeUtf8<true>(bytes, text); }

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    // Every byte goes through DecodeUtf8At here, ASCII included, since that handles it too.
    const size_t n = DecodeUtf8At(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char16_t AnsiCharToWide(uint8_t b) {
  // Only 0x80..0x9F differ from their own code point; every other byte maps to the code point of
  // the same value.
  if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80];
  return b;
}

String AnsiToString(std::string_view bytes) {
  String out;
  AnsiToStringInto(bytes, out);
  return out;
}

void AnsiToStringInto(std::string_view bytes, String& text) {
  // One byte gives one unit, so the sizes match and each slot is written in place.
  text.resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) text[i] = AnsiCharToWide(static_cast<uint8_t>(bytes[i]));
}

RawByteString StringToAnsi(StringView text) {
  RawByteString out;
  StringToAnsiInto(text, out);
  return out;
}

void StringToAnsiInto(StringView text, RawByteString& out) {
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Characters that equal their own byte pass straight through.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out[i] = static_cast<char>(c);
      continue;
    }
    char r = '?';
    // A character found at index k of the table becomes byte 0x80 + k; one not found, such as
    // U+0100, stays '?'.
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == c) {
        r = static_cast<char>(0x80 + k);
        break;
      }
    }
    out[i] = r;
  }
}

// An empty name tells CodePageToString and StringToCodePage to raise EEncodingError.
std::string IconvNameOfCodePage(uint32_t codePage) {
  switch (codePage) {
    case CP_ACP: case 1252: return "WINDOWS-1252";
    case CP_UTF8: return "UTF-8";
    case CP_UTF16: return "UTF-16LE";
    case CP_UTF16BE: return "UTF-16BE";
    case 12000: return "UTF-32LE";
    case 12001: return "UTF-32BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 28592: return "ISO-8859-2";
    case 28593: return "ISO-8859-3";
    case 28594: return "ISO-8859-4";
    case 28595: return "ISO-8859-5";
    case 28596: return "ISO-8859-6";
    case 28597: return "ISO-8859-7";
    case 28598: return "ISO-8859-8";
    case 28599: return "ISO-8859-9";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 20932: return "EUC-JP";
    case 51932: return "EUC-JP";
    case 51936: return "EUC-CN";
    case 51949: return "EUC-KR";
    case 50220: case 50221: case 50222: return "ISO-2022-JP";
    case 50225: return "ISO-2022-KR";
    case 52936: return "HZ";
    case 54936: return "GB18030";
    case 65000: return "UTF-7";
    case 437: return "CP437";
    case 850: return "CP850";
    case 852: return "CP852";
    case 866: return "CP866";
    case 874: return "CP874";
    case 10000: return "MACINTOSH";
    default:
      // The other Windows code pages of the 1250..1258 range have iconv names built from the
      // number.
      if (codePage >= 1250 && codePage <= 1258) return "WINDOWS-" + std::to_string(codePage);
      return {};
  }
}

String CodePageToString(std::string_view bytes, uint32_t codePage) {
  switch (codePage) {
    // The system code page and UTF-8 need no iconv.
    case CP_ACP: case CP_SYSTEM: return AnsiToString(bytes);
    case CP_UTF8: return Utf8ToUtf16(bytes);
    case CP_UTF16: {
      // Pairs of bytes, low byte first; an odd last byte is dropped, and 0x41 0x00 gives u'A'.
      String out(bytes.size() / 2, u'\0');
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
      return out;
    }
    default: break;
  }
  const std::string name = IconvNameOfCodePage(codePage);
  if (name.empty()) throw EEncodingError(u"Unknown code page " + ToString16(std::to_string(codePage)));
  // Converts to UTF-16LE, skipping one input byte per bad sequence and writing the two given
  // replacement bytes, then builds the text with the CP_UTF16 case above.
  const std::string utf16 = RunIconv("UTF-16LE", name, bytes, 1, std::string_view("\xFD\xFF", 2));
  return CodePageToString(utf16, CP_UTF16);
}

RawByteString StringToCodePage(StringView text, uint32_t codePage) {
  switch (codePage) {
    case CP_ACP: case CP_SYSTEM: return StringToAnsi(text);
    case CP_UTF8: return Utf16ToUtf8(text);
    case CP_UTF16: {
      RawByteString out(text.size() * 2, '\0');
      for (size_t i = 0; i < text.size(); ++i) {
        out[2 * i] = static_cast<char>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(text[i] >> 8);
      }
      return out;
    }
    default: break;
  }
  const std::string name = IconvNameOfCodePage(codePage);
  if (name.empty()) throw EEncodingError(u"Unknown code page " + ToString16(std::to_string(codePage)));
  // Turns the text into UTF-16LE bytes first; iconv then skips 2 bytes, one UTF-16 unit, per
  // character it cannot convert and writes '?' instead.
  return RunIconv(name, "UTF-16LE", StringToCodePage(text, CP_UTF16), 2, "?");
}

}  // namespace olvarn
