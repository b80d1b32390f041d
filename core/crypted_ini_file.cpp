/*
 * Keeps an ini file in memory as an ordered list of sections, each an ordered list of lines, and
 * moves it to and from disk whole. LoadFile reads the bytes and decodes either the "!CP" form
 * (base64, unprotect, inflate) or a plain text file. It then splits the text into lines and hands
 * them to SetStrings, which trims and parses them. UpdateFile goes the other way, through
 * GetStrings and one atomic replacement of the file. Section and key lookups ignore letter case
 * and stop at the first match, and TCustomIniFile's typed readers and writers reach the store only
 * through the virtual string methods.
 */
#include "core/crypted_ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>

#include "core/app_settings.h"
#include "core/base64.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/data_protection.h"
#include "core/exceptions.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "core/variant.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TCustomIniFile, TObject)
OLVARN_IMPLEMENT_CLASS(TCryptedIniFile, TCustomIniFile)

namespace {

// Any zlib failure raises instead of returning partial output.
RawByteString ZCompress(const RawByteString& in) {
  // compressBound is the largest size the compressed output can reach, so compress2 cannot run out
  // of room. Level 9 is zlib's strongest setting.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  RawByteString out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), 9) != Z_OK)
    throw Exception(u"zlib: compression failed");
  // compress2 wrote the real compressed length back into size, and the buffer is trimmed to it.
  out.resize(size);
  return out;
}

// Inflates one zlib stream in 16 KiB steps, appending each step's output, until inflate reports
// the stream's end. Bytes after the stream's end are ignored.
RawByteString ZInflate(const RawByteString& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw Exception(u"zlib: inflateInit failed");
  // zlib's next_in is not const; inflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  RawByteString out;
  char chunk[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw Exception(u"zlib: data error");
    }
    // sizeof chunk - avail_out is what this step wrote, from 0 to 16384 bytes.
    out.append(chunk, sizeof chunk - z.avail_out);
    // The input is used up, the output still has room and the end was not reached, so the stream
    // is cut short. Without this check, the next inflate call would fail with the generic data
    // error.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      throw Exception(u"zlib: unexpected end of data");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// A high surrogate followed by a low one is a pair and is stepped over as one unit; any other unit
// in D800 to DFFF is lone. Example: D83D DE00 gives false, while DE00 alone, or D83D as the last
// unit, gives true.
bool HasLoneSurrogate(const String& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// The bytes of the ini text: UTF-8 without byte-order mark, unless the text
// holds a code unit UTF-8 cannot carry (a lone surrogate, read from a UTF-16
// file); then UTF-16LE with its byte-order mark, so the file keeps what it read.
RawByteString EncodeIniText(const String& text) {
  if (!HasLoneSurrogate(text)) return Utf16ToUtf8(text);
  return "\xFF\xFE" + StringToCodePage(text, CP_UTF16);
}

// CR, LF and CR LF each end a line, and CR LF counts once. Example: "a\r\n\r\nb" gives "a", "" and
// "b". "a\n" gives only "a", and empty text gives no lines.
TStringDynArray SplitLines(const String& text) {
  TStringDynArray lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' || text[i] == u'\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The name part of a line: the text before the first '=', '' without one.
StringView LineName(const String& line) {
  const size_t eq = line.find(u'=');
  return eq == String::npos ? StringView() : StringView(line).substr(0, eq);
}

// Lines without "=" are passed over, so a bare line never matches. When a name repeats, the first
// match wins.
int IndexOfName(const std::vector<String>& lines, const String& name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(u'=') != String::npos && SameText(LineName(lines[i]), name))
      return static_cast<int>(i);
  }
  return -1;
}

RawByteString ReadWholeFileOrEmpty(const String& fileName) {
  const std::string path = U8(fileName);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path through something that is not a folder, reads as empty. An
    // existing empty file reads as empty too.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    RaiseLastOSError(errno, fileName);
  }
  RawByteString out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read broken by a signal is retried rather than raised.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, because close may change it.
      const int err = errno;
      ::close(fd);
      RaiseLastOSError(err, fileName);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// ---- TCustomIniFile --------------------------------------------------------

int32_t TCustomIniFile::ReadInteger(const String& section, const String& ident, int32_t defaultValue) {
  String text = ReadString(section, ident, u"");
  // Rewrites a "0x" prefix to "$", e.g. "0x1F" becomes "$1F", so the conversion reads it as
  // hexadecimal. A bare "0x" is shorter than 3 units and is left as it is.
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
    text = u"$" + text.substr(2);
  return StrToIntDef(text, defaultValue);
}

void TCustomIniFile::WriteInteger(const String& section, const String& ident, int32_t value) {
  WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const String& section, const String& ident, bool defaultValue) {
  // The default goes through as 1 or 0, so a missing value gives it back. Any integer other than 0
  // is true, e.g. "-1".
  return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const String& section, const String& ident, bool value) {
  WriteString(section, ident, value ? u"1" : u"0");
}

bool TCustomIniFile::SectionExists(const String& section) {
  TStringDynArray names;
  ReadSection(section, names);
  return !names.empty();
}

// Names come from ReadSection, where a line without "=" has the name "". So an empty ident matches
// such a line.
bool TCustomIniFile::ValueExists(const String& section, const String& ident) {
  TStringDynArray names;
  ReadSection(section, names);
  for (const String& n : names)
    if (SameText(n, ident)) return true;
  return false;
}

// ---- TCryptedIniFile -------------------------------------------------------

TCryptedIniFile::TCryptedIniFile(const String& fileName) : TCustomIniFile(fileName) { LoadFile(); }

TCryptedIniFile::~TCryptedIniFile() = default;

// Only the sections go; FCrypted and the file name stay.
void TCryptedIniFile::Clear() { FSections.clear(); }

// SetStrings does not merge repeated headers. A later section with the same name is reached only
// through ReadSections and GetStrings.
TCryptedIniFile::TSection* TCryptedIniFile::FindSection(const String& name) {
  for (auto& s : FSections)
    if (SameText(s->Name, name)) return s.get();
  return nullptr;
}

String TCryptedIniFile::ReadString(const String& section, const String& ident, const String& defaultValue) {
  TSection* s = FindSection(section);
  if (!s) return defaultValue;
  const int i = IndexOfName(s->Lines, ident);
  if (i < 0) return defaultValue;
  const String& line = s->Lines[static_cast<size_t>(i)];
  // The value is everything after the first "=", e.g. "a=b=c" gives "b=c".
  return line.substr(line.find(u'=') + 1);
}

void TCryptedIniFile::WriteString(const String& section, const String& ident, const String& value) {
  TSection* s = FindSection(section);
  if (!s) {
    FSections.push_back(std::make_unique<TSection>());
    s = FSections.back().get();
    s->Name = section;
  }
  const int i = IndexOfName(s->Lines, ident);
  // An empty value removes the key rather than storing "ident=".
  if (value.empty()) {
    if (i >= 0) s->Lines.erase(s->Lines.begin() + i);
  } else if (i >= 0) {
    // The whole line is rebuilt, so the stored name takes the caller's spelling and case.
    s->Lines[static_cast<size_t>(i)] = ident + u"=" + value;
  } else {
    // New keys and sections go at the end and are written last.
    s->Lines.push_back(ident + u"=" + value);
  }
}

void TCryptedIniFile::ReadSection(const String& section, TStringDynArray& list) {
  list.clear();
  if (TSection* s = FindSection(section))
    for (const String& line : s->Lines) list.emplace_back(LineName(line));
}

void TCryptedIniFile::ReadSections(TStringDynArray& list) {
  list.clear();
  for (const auto& s : FSections) list.push_back(s->Name);
}

void TCryptedIniFile::ReadSectionValues(const String& section, TStringDynArray& list) {
  list.clear();
  if (TSection* s = FindSection(section)) list = s->Lines;
}

void TCryptedIniFile::EraseSection(const String& section) {
  // Only the first matching section is erased; a repeated one stays.
  for (auto it = FSections.begin(); it != FSections.end(); ++it) {
    if (SameText((*it)->Name, section)) {
      FSections.erase(it);
      return;
    }
  }
}

void TCryptedIniFile::DeleteKey(const String& section, const String& ident) {
  TSection* s = FindSection(section);
  if (!s) return;
  const int i = IndexOfName(s->Lines, ident);
  // Only the first line with that name is removed.
  if (i >= 0) s->Lines.erase(s->Lines.begin() + i);
}

void TCryptedIniFile::GetStrings(TStringDynArray& list) const {
  list.clear();
  for (const auto& s : FSections) {
    // Every section, even an empty one, gets its header and a blank line after it. An empty store
    // gives no lines at all.
    list.push_back(u"[" + s->Name + u"]");
    list.insert(list.end(), s->Lines.begin(), s->Lines.end());
    list.emplace_back();
  }
}

void TCryptedIniFile::SetStrings(const TStringDynArray& lines) {
  Clear();
  TSection* current = nullptr;
  for (const String& raw : lines) {
    const String line = Trim(raw);
    // Blank lines and ";" comments are dropped, so they are not written back by UpdateFile.
    if (line.empty() || line[0] == u';') continue;
    // line is not empty here, so front and back are valid. "[]" makes a section named "".
    if (line.front() == u'[' && line.back() == u']' && line.size() >= 2) {
      FSections.push_back(std::make_unique<TSection>());
      current = FSections.back().get();
      // Brackets are stripped and the name trimmed, e.g. "[ Main ]" gives "Main".
      current->Name = Trim(StringView(line).substr(1, line.size() - 2));
      continue;
    }
    // Lines before the first header are dropped.
    if (!current) continue;
    const size_t eq = line.find(u'=');
    if (eq == String::npos)
      current->Lines.push_back(line);
    else
      current->Lines.push_back(Trim(StringView(line).substr(0, eq)) + u"=" + Trim(StringView(line).substr(eq + 1)));
  }
}

void TCryptedIniFile::LoadFile() {
  FLoadTimeStamp = DateTimeToUnix(NowUTC());
  const RawByteString bytes = ReadWholeFileOrEmpty(FileName());
  // Only the constructor calls LoadFile, so for an empty or missing file FCrypted keeps its false
  // default until SetCrypted changes it.
  if (bytes.empty()) {
    Clear();
    return;
  }
  String text;
  if (bytes.compare(0, 3, "!CP") == 0) {
    FCrypted = true;
    try {
      text = DecodeCryptedIniText(bytes);
    } catch (const Exception& e) {
      // CR LF in the inner message becomes a space, so the reason stays on one line.
      throw Exception(u"Unable to read crypted ini file \"" + FileName() + u"\" (" +
                      StringReplace(e.Message(), u"\r\n", u" ") + u")");
    }
  } else {
    FCrypted = false;
    text = DecodeTextFileBytes(bytes);  // the reading rule of every text file
  }
  SetStrings(SplitLines(text));
}

void TCryptedIniFile::UpdateFile() {
  TStringDynArray lines;
  GetStrings(lines);
  String text;
  // Every line, the blank separators included, ends with CR LF.
  for (const String& l : lines) text += l + u"\r\n";
  if (FCrypted) {
    // The protected form is never built from empty text.
    if (text.empty()) text = u"\r\n";
    // Built before the file is touched: a failed protection leaves the file as it was.
    const RawByteString bytes = EncodeCryptedIniText(text);
    AtomicReplaceFile(FileName(), bytes, kPrivateFileMode);
  } else {
    AtomicReplaceFile(FileName(), EncodeIniText(text), kKeepFileMode);
  }
}

RawByteString EncodeCryptedIniText(const String& text, const RawByteString& entropy) {
  RawByteString payload = EncodeIniText(text);
  // An empty payload is not compressed. DecodeCryptedIniText returns empty text for an empty
  // unprotected payload, which matches this.
  if (!payload.empty()) payload = ZCompress(payload);
  const RawByteString blob = ProtectData(payload, entropy);
  return "!CP " + Utf16ToUtf8(GetWindowsUserName()) + " on " + Utf16ToUtf8(GetWindowsComputerName()) +
         "\r\n" + MIMEEncode(blob, TMIMELineBreak::CRLF);
}

String DecodeCryptedIniText(const RawByteString& bytes, const RawByteString& entropy) {
  Check(bytes.compare(0, 3, "!CP") == 0, u"DecodeCryptedIniText: not a crypted ini text");
  // Without a CR LF the body is empty, and so is what MIMEDecode gets.
  const size_t eol = bytes.find("\r\n");
  const std::string_view body = eol == RawByteString::npos ? std::string_view()
                                                           : std::string_view(bytes).substr(eol + 2);
  const RawByteString plain = UnprotectData(MIMEDecode(body), entropy);
  if (plain.empty()) return {};
  const RawByteString inner = ZInflate(plain);
  // UTF-8, or UTF-16LE behind its byte-order mark (which no UTF-8 text begins with).
  if (inner.size() >= 2 && inner.compare(0, 2, "\xFF\xFE") == 0)
    return CodePageToString(std::string_view(inner).substr(2), CP_UTF16);
  return Utf8ToUtf16(inner);
}

}  // namespace olvarn
