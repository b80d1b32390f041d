/*
 * Translates user-interface texts through dictionary files of name=value lines, one per reference
 * language, target language and kind, kept in a process-wide list, or through an online
 * translation server when the calling thread names one, whose answers are cached for a few
 * seconds. Program-wide settings (the dictionary base path, debug and design modes) are decided on
 * first use and may then be overridden. A dictionary is loaded when first asked for, records each
 * unknown text as key=key while writable, and saves itself when its last reference goes, which
 * includes the list being emptied as the program ends. The file also maps language ids to locale
 * names through ICU, builds the reference format settings for the thread's language and keeps a
 * set of registered labels.
 */
#include "core/multi_lang.h"

#include <unicode/uloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/app_services.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/file_utils.h"
#include "core/format_check.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// Longer server addresses are cut to this many characters by SetThreadTranslationServer.
constexpr size_t kMaxServerAddress = 256;
// Stands for '=' inside dictionary texts, since the first '=' of a line separates name from value.
constexpr char16_t kMacron = u'\u00AF';
// Put before ! : and ? by SpecializeFromDictionary.
constexpr char16_t kNbsp = u'\u00A0';

// Read only when a dictionary is created: new ones open read-only while this is false, loaded ones
// keep their mode.
std::atomic<bool> gDictionariesWritable{true};
// 0 means the default language.
thread_local int32_t tThreadLangID = 0;
// Empty means the thread uses the dictionaries, not a server.
thread_local String tThreadServer;

// ---- program-dependent settings, decided on first use ----
struct TProgramSettings {
  std::mutex lock;
  // Set once by Decided; after that the setters overwrite single fields.
  bool decided = false;
  String basePath;
  bool debug = false;
  bool design = false;
};

// Never destroyed: dictionaries may still be saved while the program ends.
TProgramSettings& Program() {
  // Allocated once and never deleted.
  static TProgramSettings* settings = new TProgramSettings();
  return *settings;
}

// On first use: the base path is the program folder plus the program name without extension, or
// the private temporary folder plus the name when the program folder is not writable; debug mode
// is on when a "<name>.multilangdebug" file lies beside the program; design mode is on when the
// program path contains a fixed executable name, compared case-insensitively.
TProgramSettings& Decided() {
  TProgramSettings& p = Program();
  std::lock_guard<std::mutex> g(p.lock);
  if (!p.decided) {
    p.decided = true;
    const String folder = Utf8ToUtf16(platform::ProgramFolder());
    const String name = ProgramNameWithoutExt();
    if (p.basePath.empty()) {
      // Not the shared temporary folder: the user's private one.
      p.basePath = (IsFolderWritable(folder) ? folder : Utf8ToUtf16(platform::PrivateTempFolder())) + name;
    }
    p.debug = FileExists(folder + name + u".multilangdebug");
    std::string path = platform::ProgramPath();
    for (char& c : path) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    p.design = path.find("bds.exe") != std::string::npos;
  }
  return p;
}

// ---- entity tags ----
std::atomic<uint64_t> gETagCounter{0};

// Built once per process from four random_device values and mixed into each entity tag, so tags
// differ between processes.
const RawByteString& ProcessRandomText() {
  static const RawByteString text = [] {
    std::random_device rd;
    RawByteString s;
    for (int i = 0; i < 4; ++i) s += std::to_string(rd());
    return s;
  }();
  return text;
}

// ---- dictionary list ----
struct TDictionaryList {
  // Shared for lookups, exclusive for adding or emptying.
  std::shared_mutex lock;
  std::vector<std::shared_ptr<TLanguageDictionary>> items;
};

TDictionaryList& Dictionaries() {
  static TDictionaryList* list = new TDictionaryList();  // lives to the very end
  return *list;
}

// Saves the dictionaries when the program ends normally.
struct TFinalSave {
  // Runs during static destruction: emptying the list releases the dictionaries, and those held by
  // nothing else save themselves; any exception is swallowed there.
  ~TFinalSave() {
    try {
      ClearLanguageDictionaries();
    } catch (...) {
    }
  }
} gFinalSave;

// ---- translation-server cache ----
std::mutex gClientLock;
// Allocated once and never deleted; read and written under gClientLock.
TTranslationServerClient& InstalledClient() {
  static TTranslationServerClient* c = new TTranslationServerClient;
  return *c;
}
// A copy taken under the lock, so the server call itself runs without it.
TTranslationServerClient CurrentTranslationServerClient() {
  std::lock_guard<std::mutex> g(gClientLock);
  return InstalledClient();
}

struct TCachedAnswer {
  String text;
  uint64_t expires;  // GetTickCount64 milliseconds
};
std::mutex gCacheLock;
// Keyed by server, line feed and text, so answers from different servers stay apart.
std::map<String, TCachedAnswer> gCache;
// Every 512th online call also sweeps expired answers out of the cache.
std::atomic<uint32_t> gOnlineCalls{0};

// ---- labels ----
std::mutex gLabelLock;
// Opaque pointers only; inserting one twice keeps one entry.
std::set<void*> gLabels;

// ---- format settings cache ----
std::shared_mutex gFormatLock;
// The settings cached for one thread language, gFormatLang.
bool gFormatCached = false;
int32_t gFormatLang = 0;
TFormatSettings gFormatSettings;

// Values outside the three kinds raise EMultiLang.
String TypeExtension(TDictionaryType type) {
  switch (type) {
    case dtApplication:
      return u".LAND";
    case dtConfiguration:
      return u".CLAND";
    case dtImport:
      return u".ILAND";
  }
  throw EMultiLang(u"The file is not a translation file.");
}

bool EndsWithNoCase(StringView text, StringView suffix) {
  return text.size() >= suffix.size() && SameText(text.substr(text.size() - suffix.size()), suffix);
}

// The cache is looked up under its lock; on a miss the client runs outside the lock. Status 200
// caches the body, minus one leading '!', for 3 seconds; any other status gives "status:body",
// such as "404:x", and an exception gives "0:message", both kept 10 seconds so a failing server is
// not asked again for every text. Errors come back as text, never as exceptions.
String TranslateOnline(const String& text) {
  const String server = GetThreadTranslationServer();
  const String key = server + u'\n' + text;
  const uint64_t now = GetTickCount64();
  {
    std::lock_guard<std::mutex> g(gCacheLock);
    if (++gOnlineCalls % 512 == 0)
      for (auto it = gCache.begin(); it != gCache.end();) it = it->second.expires <= now ? gCache.erase(it) : ++it;
    auto it = gCache.find(key);
    if (it != gCache.end() && it->second.expires > now) return it->second.text;
  }
  String answer;
  int seconds = 10;
  try {
    const TTranslationServerClient client = CurrentTranslationServerClient();
    if (!client) throw EMultiLang(u"No translation server client");
    String body;
    const int32_t status = client(server, text, body);
    if (status == 200) {
      answer = !body.empty() && body[0] == u'!' ? body.substr(1) : body;
      seconds = 3;
    } else {
      answer = IntToStr(status) + u":" + body;
    }
  } catch (const Exception& e) {
    answer = u"0:" + e.Message();
  } catch (const std::exception& e) {
    answer = u"0:" + Utf8ToUtf16(e.what());
  }
  std::lock_guard<std::mutex> g(gCacheLock);
  gCache[key] = {answer, GetTickCount64() + uint64_t(seconds) * 1000};
  return answer;
}

// ASCII letters only.
bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool IsLetter(char16_t c) { return IsLower(c) || (c >= u'A' && c <= u'Z'); }

}  // namespace

bool DictionariesWritable() { return gDictionariesWritable; }
void SetDictionariesWritable(bool value) { gDictionariesWritable = value; }

// ---- languages ----------------------------------------------------------------

String LangIDToLocaleName(int32_t langID) {
  // 0 is read as the default language; three ids are answered without ICU.
  if (langID == 0) langID = DefaultLangID;
  switch (langID) {
    case 1033:
      return u"en-US";
    case 1036:
      return u"fr-FR";
    case 2057:
      return u"en-GB";
  }
  if (langID < 0) return u"???";
  char locale[85];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_getLocaleForLCID(static_cast<uint32_t>(langID), locale, sizeof locale, &status);
  if (U_FAILURE(status) || n <= 0) return u"???";
  char tag[85];
  status = U_ZERO_ERROR;
  const int32_t m = uloc_toLanguageTag(locale, tag, sizeof tag, true, &status);
  if (U_FAILURE(status) || m <= 0) return u"???";
  return Utf8ToUtf16(std::string_view(tag, static_cast<size_t>(m)));
}

// The two English names are recognized in either case without ICU; other names go through ICU.
int32_t LocaleNameToLangID(StringView name) {
  if (name == u"en-US" || name == u"en-us") return 1033;
  if (name == u"en-GB" || name == u"en-gb") return 2057;
  const std::string tag = Utf16ToUtf8(name);
  if (tag.empty()) return -1;
  char locale[157];
  UErrorCode status = U_ZERO_ERROR;
  int32_t parsed = 0;
  uloc_forLanguageTag(tag.c_str(), locale, sizeof locale, &parsed, &status);
  // The tag must be consumed whole; a partly parsed name gives -1.
  if (U_FAILURE(status) || parsed != static_cast<int32_t>(tag.size())) return -1;
  const uint32_t lcid = uloc_getLCID(locale);
  // Ids 0 and 4096 are refused with -1.
  if (lcid == 0 || lcid == 4096) return -1;
  return static_cast<int32_t>(lcid);
}

void SetTranslationServerClient(TTranslationServerClient client) {
  std::lock_guard<std::mutex> g(gClientLock);
  InstalledClient() = std::move(client);
}

int32_t GetThreadLangID() { return tThreadLangID; }
void SetThreadLangID(int32_t langID) { tThreadLangID = langID; }
String GetThreadTranslationServer() { return tThreadServer; }
// Stored for the calling thread only, cut to kMaxServerAddress characters.
void SetThreadTranslationServer(const String& url) { tThreadServer = url.substr(0, kMaxServerAddress); }
bool ThreadUsesTranslationServer() { return !tThreadServer.empty(); }

// ---- paths and modes ------------------------------------------------------------

String DictionaryBasePath() { return Decided().basePath; }

// Decided runs first, so the first-use decision cannot overwrite the path set here.
void SetDictionaryBasePath(const String& basePath) {
  Decided();
  TProgramSettings& p = Program();
  std::lock_guard<std::mutex> g(p.lock);
  p.basePath = basePath;
}

// A French reference gives base + "-" + four hex digits of the target id, so 1036 to 1033 for an
// application dictionary gives base + "-0409.LAND"; any other reference gives
// base_reference_target, such as base + "_en-GB_en-US.LAND" for 2057 to 1033.
String DictionaryFileName(int32_t fromLangID, int32_t toLangID, TDictionaryType type) {
  if (fromLangID == 0) fromLangID = DefaultLangID;
  if (toLangID == 0) toLangID = DefaultLangID;
  const String ext = TypeExtension(type);
  const String base = DictionaryBasePath();
  const String reference = LangIDToLocaleName(fromLangID);
  if (reference == u"fr-FR") return base + u"-" + IntToHex(toLangID, 4) + ext;
  return base + u"_" + reference + u"_" + LangIDToLocaleName(toLangID) + ext;
}

bool MultiLangDebugMode() { return Decided().debug; }
// Decided first, so the value set here is kept.
void SetMultiLangDebugMode(bool value) {
  Decided();
  std::lock_guard<std::mutex> g(Program().lock);
  Program().debug = value;
}
bool MultiLangDesignMode() { return Decided().design; }
// Decided first, so the value set here is kept.
void SetMultiLangDesignMode(bool value) {
  Decided();
  std::lock_guard<std::mutex> g(Program().lock);
  Program().design = value;
}

// ---- TLanguageDictionary ---------------------------------------------------------

TLanguageDictionary::TLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType type)
    : TLanguageDictionary(DictionaryFileName(fromLangID, toLangID, type)) {
  // The delegated constructor has already taken the kind from the file's extension; the ids are
  // applied here, with 0 read as the default, and the tag is renewed because the language has
  // changed.
  if (fromLangID == 0) fromLangID = DefaultLangID;
  FReferenceLangID = fromLangID;
  FReferenceLangIETF = LangIDToLocaleName(fromLangID);
  SetLangID(toLangID);
  FDictionaryType = type;
  RenewETag();
}

// Entries are kept sorted and case-sensitive; the reference defaults to French and the kind
// follows the extension, compared case-insensitively, any other extension raising EMultiLang.
TLanguageDictionary::TLanguageDictionary(const String& fileName) : FFileName(fileName) {
  FData.SetSorted(true);
  FData.SetCaseSensitive(true);
  FReferenceLangIETF = u"fr-FR";
  if (EndsWithNoCase(fileName, u".land"))
    FDictionaryType = dtApplication;
  else if (EndsWithNoCase(fileName, u".cland"))
    FDictionaryType = dtConfiguration;
  else if (EndsWithNoCase(fileName, u".iland"))
    FDictionaryType = dtImport;
  else
    throw EMultiLang(u"The file is not a translation file.");
  RenewETag();
}

// Saves only when changed and writable; a failure is logged and never leaves the destructor.
TLanguageDictionary::~TLanguageDictionary() {
  try {
    SaveFile(false);
  } catch (const std::exception& e) {
    LogException(e, u"TLanguageDictionary.Destroy");
  } catch (...) {
  }
}

void TLanguageDictionary::SetLangID(int32_t id) {
  // 0 is read as the default language.
  FLangID = id == 0 ? DefaultLangID : id;
  FLangIETF = LangIDToLocaleName(FLangID);
}

void TLanguageDictionary::SetLangIETF(const String& name) {
  FLangIETF = name;
  // An unknown name leaves the id at -1.
  FLangID = LocaleNameToLangID(name);
}

// A weak tag of 16 hex digits of SHA3-256 over the process text, reference, language, kind and a
// counter; the counter makes every call's tag new. OpenFile, Translate and MergeFiles call it with
// FListCS held.
void TLanguageDictionary::RenewETag() {
  const uint64_t n = ++gETagCounter;
  const RawByteString seed = ProcessRandomText() + '\n' + Utf16ToUtf8(FReferenceLangIETF) + '\n' +
                             std::to_string(FLangID) + '\n' + std::to_string(FDictionaryType) + '\n' +
                             std::to_string(n);
  FETag = u"W/\"" + Utf8ToUtf16(SHA3_256Hex(seed).substr(0, 16)) + u"\"";
}

String TLanguageDictionary::ETag() const {
  std::lock_guard<std::mutex> g(FListCS);
  return FETag;
}

// Compares the ids as stored; callers turn 0 into the default first.
bool TLanguageDictionary::Matches(int32_t referenceLangID, int32_t langID, TDictionaryType type) const {
  return FReferenceLangID == referenceLangID && FLangID == langID && FDictionaryType == type;
}

int TLanguageDictionary::Count() const {
  std::lock_guard<std::mutex> g(FListCS);
  return FData.Count();
}

// A copy taken under the lock, so callers read it without holding it.
std::vector<String> TLanguageDictionary::Entries() const {
  std::lock_guard<std::mutex> g(FListCS);
  std::vector<String> out;
  for (int i = 0; i < FData.Count(); ++i) out.push_back(FData[i]);
  return out;
}

// A missing file leaves the dictionary empty; the file is read outside the lock and parsed under
// it.
void TLanguageDictionary::OpenFile() {
  if (FileExists(FFileName)) {
    const RawByteString bytes = ReadRawFile(FFileName);
    std::lock_guard<std::mutex> g(FListCS);
    ReadContent(bytes);
  }
  std::lock_guard<std::mutex> g(FListCS);
  RenewETag();
}

void TLanguageDictionary::ReadContent(const RawByteString& bytes) {
  // An optional mark is skipped; at least six bytes must follow it.
  size_t p = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (bytes.size() < p + 6) throw EMultiLang(u"Invalid file format");
  std::vector<std::string_view> lines;
  std::string_view rest(bytes);
  rest.remove_prefix(p);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Lines end at LF; one trailing CR is dropped, so CR LF and LF files read alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  const std::string_view header = lines.empty() ? std::string_view() : lines[0];
  const char first = header.empty() ? '\0' : header[0];
  bool ansiNames = false;
  // Every header form but 'U' means a French reference.
  FReferenceLangID = DefaultLangID;
  FReferenceLangIETF = u"fr-FR";
  switch (first) {
    case 'u': {
      // "u" plus a hex id: the "$" prefix reads it as hexadecimal, so "u0409" gives 1033; an id
      // that is missing, unreadable or zero gives 0.
      int32_t id = StrToIntDef(u"$" + Trim(AnsiToString(header.substr(1))), 0);
      if (id == 0) {
        // The id is in the file's name ("Name-0409.LAND"); a '-' of the
        // folders above it must not count.
        const size_t slash = FFileName.find_last_of(u"/\\");
        const String name = slash == String::npos ? FFileName : FFileName.substr(slash + 1);
        const size_t dash = name.find(u'-');
        const size_t dot = dash == String::npos ? String::npos : name.find(u'.', dash + 1);
        // The hex between the first '-' of the bare name and the next '.', so "Prog-040C.LAND"
        // gives 1036.
        if (dot != String::npos) id = StrToIntDef(u"$" + name.substr(dash + 1, dot - dash - 1), 0);
      }
      SetLangID(id);
      break;
    }
    case 'U': {
      // "U reference target": the text after "U " is split at its last space.
      const String names = AnsiToString(header.size() > 2 ? header.substr(2) : std::string_view());
      const size_t sp = names.rfind(u' ');
      const String reference = sp == String::npos ? names : names.substr(0, sp);
      const String target = sp == String::npos ? String() : names.substr(sp + 1);
      FReferenceLangIETF = reference;
      FReferenceLangID = LocaleNameToLangID(reference);
      SetLangIETF(target);
      break;
    }
    // Old headers, '$' and then the hex id: names are read as ANSI, values still as UTF-8.
    case '$':
      SetLangID(StrToIntDef(u"$" + Trim(AnsiToString(header.substr(1))), 0));
      ansiNames = true;
      break;
    case '0':
      // Here the whole header, leading '0' included, is the hex id, so "0409" gives 1033.
      SetLangID(StrToIntDef(u"$" + Trim(AnsiToString(header)), 0));
      ansiNames = true;
      break;
    default:
      throw EAssertionFailed(u"Invalid translation file header");
  }
  FData.Clear();
  FData.BeginUpdate();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    if (ansiNames) {
      const size_t eq = line.find('=');
      const std::string_view name = line.substr(0, eq);
      const String value = eq == std::string_view::npos ? String() : Utf8ToUtf16(line.substr(eq + 1));
      FData.Add(AnsiToString(name) + (eq == std::string_view::npos ? String() : u"=" + value));
    } else {
      FData.Add(Utf8ToUtf16(line));
    }
  }
  FData.EndUpdate();
  // A fresh load matches its file, so nothing needs saving.
  FChanged = false;
}

RawByteString TLanguageDictionary::WriteContent() const {
  RawByteString out = "\xEF\xBB\xBF";
  // The ANSI header forms are never written, so a file read from one is saved in the "u" or "U"
  // form.
  if (FReferenceLangIETF == u"fr-FR")
    out += "u" + Utf16ToUtf8(IntToHex(FLangID, 4));
  else
    out += "U " + StringToAnsi(FReferenceLangIETF) + " " + StringToAnsi(FLangIETF);
  out += "\r\n";
  for (int i = 0; i < FData.Count(); ++i) {
    out += Utf16ToUtf8(FData[i]);
    out += "\r\n";
  }
  return out;
}

// The content is taken under the lock and written outside it. When the write fails, a copy goes to
// the private temporary folder and EMultiLang is raised naming both paths; FChanged then stays
// set, so the destructor tries once more.
void TLanguageDictionary::SaveFile(bool force) {
  RawByteString content;
  {
    std::lock_guard<std::mutex> g(FListCS);
    if ((!FChanged || FReadOnly) && !force) return;
    content = WriteContent();
  }
  try {
    AtomicReplaceFile(FFileName, content);
  } catch (const Exception&) {
    // A copy where this user can always write (and nobody else can), so that
    // the texts collected are not lost.
    const size_t slash = FFileName.find_last_of(u"/\\");
    const String copy = Utf8ToUtf16(platform::PrivateTempFolder()) +
                        (slash == String::npos ? FFileName : FFileName.substr(slash + 1));
    try {
      AtomicReplaceFile(copy, content, kPrivateFileMode);
    } catch (const Exception& e) {
      LogException(e, u"TLanguageDictionary.SaveFile");
    }
    throw EMultiLang(Format(
        u"Echec de l'enregistrement du fichier de traduction \"%0:s\"\r\nEnregistrement d'une copie à "
        u"l'emplacement \"%1:s\"\r\nVous devez disposer de droits d'accès en écriture sur ce fichier.\r\n"
        u"Contactez votre administrateur réseau pour la résolution de ce problème.",
        {FFileName, copy}));
  }
  std::lock_guard<std::mutex> g(FListCS);
  FChanged = false;
}

// Turns a text into its dictionary form: CR LF, LF and a CR not at the end each become "^%", a CR
// at the very end stays, a space before ! or ? is dropped and '=' becomes the macron. "Save
// ?\r\nA=B" becomes "Save?^%A¯B".
String TLanguageDictionary::NormalizeToDictionary(StringView text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r') {
      if (i + 1 < text.size() && text[i + 1] == u'\n') {
        out += u"^%";
        ++i;
      } else if (i + 1 < text.size()) {
        out += u"^%";
      } else {
        out += c;
      }
    } else if (c == u'\n') {
      // A lone line feed would split the entry's line in the file.
      out += u"^%";
    } else if (c == u' ' && i + 1 < text.size() && (text[i + 1] == u'!' || text[i + 1] == u'?')) {
    } else if (c == u'=') {
      out += kMacron;
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes the "^%" and macron forms, then spaces punctuation in the French style: a plain space
// before ! : or ? becomes a non-breaking one, and such a sign that ends a word after a printable
// non-digit gets one put before it. "Save?" becomes "Save" + NBSP + "?", while "10:30" stays as it
// is.
String TLanguageDictionary::SpecializeFromDictionary(StringView text) {
  String s;
  s.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'^' && i + 1 < text.size() && text[i + 1] == u'%') {
      s += u"\r\n";
      ++i;
    } else if (text[i] == kMacron) {
      s += u'=';
    } else {
      s += text[i];
    }
  }
  String out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if ((c == u'!' || c == u':' || c == u'?') && !out.empty()) {
      const char16_t prev = out.back();
      if (prev == u' ') {
        out.back() = kNbsp;
      } else {
        const bool endsWord = i + 1 == s.size() || s[i + 1] <= 32;
        if (endsWord && prev > 32 && !(prev >= u'0' && prev <= u'9') && prev != kNbsp) out += kNbsp;
      }
    }
    out += c;
  }
  return out;
}

// Looks up the normalized key, then the raw text. An unknown text is added as key=key while
// writable and returned unchanged; an empty value gives an empty string, and one leading '!' of a
// value is dropped before the value is specialized.
String TLanguageDictionary::Translate(const String& text) {
  const String key = NormalizeToDictionary(text);
  String value;
  {
    std::lock_guard<std::mutex> g(FListCS);
    int index = FData.IndexOfName(key);
    if (index < 0) index = FData.IndexOfName(text);
    if (index < 0) {
      if (!FReadOnly) {
        FData.Add(key + u"=" + key);
        FChanged = true;
        RenewETag();
      }
      return text;
    }
    value = FData.ValueFromIndex(index);
  }
  if (value.empty()) return String();
  if (value[0] == u'!') value.erase(0, 1);
  return SpecializeFromDictionary(value);
}

// Only the normalized key is looked up, and nothing is added.
bool TLanguageDictionary::Exists(const String& text) const {
  const String key = NormalizeToDictionary(text);
  std::lock_guard<std::mutex> g(FListCS);
  return FData.IndexOfName(key) >= 0;
}

// Each line is name=value, both normalized; an empty value deletes the entry of that name, any
// other value replaces it or is added.
void TLanguageDictionary::MergeFiles(const TXStringList& lines) {
  std::lock_guard<std::mutex> g(FListCS);
  for (int i = 0; i < lines.Count(); ++i) {
    const String& line = lines[i];
    const size_t eq = line.find(u'=');
    const String name = NormalizeToDictionary(StringView(line).substr(0, eq));
    const String value = eq == String::npos ? String() : NormalizeToDictionary(StringView(line).substr(eq + 1));
    const int index = FData.IndexOfName(name);
    if (index >= 0) {
      if (value.empty())
        FData.Delete(index);
      else
        FData.Put(index, name + u"=" + value);
    } else if (!value.empty()) {
      FData.Add(name + u"=" + value);
    }
  }
  RenewETag();
}

// Only another TLanguageDictionary takes part; a dictionary merged with itself is left as is.
// Entries copies the other's lines under its lock before this one's lock is taken.
void TLanguageDictionary::MergeWith(const ILanguageDictionary& other) {
  auto* dictionary = dynamic_cast<const TLanguageDictionary*>(&other);
  if (!dictionary || dictionary == this) return;
  TXStringList lines;
  for (const String& entry : dictionary->Entries()) lines.Add(entry);
  MergeFiles(lines);
}

// ---- the dictionary list -----------------------------------------------------------

ILanguageDictionaryPtr GetLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType type) {
  // Looked up under the shared lock; on a miss a new dictionary is opened and given its mode
  // outside the lock, then added under the exclusive lock.
  if (fromLangID == 0) fromLangID = DefaultLangID;
  if (toLangID == 0) toLangID = DefaultLangID;
  TDictionaryList& list = Dictionaries();
  {
    std::shared_lock<std::shared_mutex> g(list.lock);
    for (const auto& d : list.items)
      if (d->Matches(fromLangID, toLangID, type)) return d;
  }
  auto d = std::make_shared<TLanguageDictionary>(fromLangID, toLangID, type);
  d->OpenFile();
  d->SetReadOnly(!DictionariesWritable());
  std::unique_lock<std::shared_mutex> g(list.lock);
  list.items.push_back(d);
  return d;
}

ILanguageDictionaryPtr GetLanguageDictionary(int32_t toLangID, TDictionaryType type) {
  return GetLanguageDictionary(DefaultLangID, toLangID, type);
}

// The list is emptied under the lock; the dictionaries are released when released leaves scope.
void ClearLanguageDictionaries() {
  std::vector<std::shared_ptr<TLanguageDictionary>> released;
  {
    TDictionaryList& list = Dictionaries();
    std::unique_lock<std::shared_mutex> g(list.lock);
    released.swap(list.items);
  }
  // Released outside the lock: each saves itself when it changed.
}

// ---- translation ----------------------------------------------------------------

String TranslateTextFor(int32_t langID, const String& text, TDictionaryType type) {
  // In this order: empty text, debug mode ("[#text#]"), design mode, a leading '!' meaning no
  // translation, the online server for application texts, a locale prefix, then the dictionary
  // from the default language. In design mode "Open" becomes "[Open  ]", half its length in
  // spaces, and a '!' text is left whole.
  if (text.empty()) return String();
  if (MultiLangDebugMode()) return u"[#" + text + u"#]";
  if (MultiLangDesignMode()) {
    if (text[0] == u'!') return text;
    return u"[" + text + String(text.size() / 2, u' ') + u"]";
  }
  if (text[0] == u'!') return text.substr(1);
  if (type == dtApplication && ThreadUsesTranslationServer()) return TranslateOnline(text);
  const int32_t target = langID == 0 ? DefaultLangID : langID;
  // A prefix like "en-GB!" names the source language: "en-GB!Colour" gives "Colour" when the
  // target is 2057, otherwise that dictionary's translation.
  if (text.size() > 6 && IsLower(text[0]) && IsLower(text[1]) && text[2] == u'-' && IsLetter(text[3]) &&
      IsLetter(text[4]) && text[5] == u'!') {
    const int32_t tagged = LocaleNameToLangID(StringView(text).substr(0, 5));
    const String body = text.substr(6);
    if (tagged == target) return body;
    return GetLanguageDictionary(tagged, target, type)->Translate(body);
  }
  if (langID != 0 && langID != DefaultLangID) return GetLanguageDictionary(DefaultLangID, langID, type)->Translate(text);
  return text;
}

String TranslateThreadText(const String& text, TDictionaryType type) {
  if (text.empty()) return String();
  return TranslateTextFor(GetThreadLangID(), text, type);
}

String TranslateIfNeeded(const String& text, TMultiLangRecord rec) {
  return rec.Active ? TranslateThreadText(text, rec.DicType) : text;
}

// The thread's language, with 0 read as the default.
bool DictionaryHasText(const String& text, TDictionaryType type) {
  return GetLanguageDictionary(GetThreadLangID(), type)->Exists(text);
}

void TranslateList(TXStringList& list, const String& text, int count) {
  const String translation = TranslateThreadText(text);
  list.Split(translation, u";");
  if (GetThreadLangID() != 0 && translation == text && !DictionaryHasText(text, dtApplication)) {
    TXStringList pieces;
    pieces.Split(text, u";");
    list.Clear();
    for (int i = 0; i < pieces.Count(); ++i) list.Add(TranslateThreadText(pieces[i]));
  }
  while (list.Count() < count) list.Add(u"???");
  while (list.Count() > count && list.Count() > 0) list.Delete(list.Count() - 1);
}

String TranslateFormatEx(const String& format, const std::vector<Variant>& args, TDictionaryType type) {
  // A leading '!' skips translation and is not formatted.
  if (!format.empty() && format[0] == u'!') return Format(StringView(format).substr(1), args);
  String used = TranslateThreadText(format, type);
  // A translation whose placeholders differ from the format's is replaced by "TRNERR:" plus the
  // format.
  if (used != format && !CheckFormatPlaceholders(format, used, cfpAllowUnindexed).empty())
    used = u"TRNERR:" + format;
  return Format(used, args);
}

String TranslateFormat(const String& format, const std::vector<Variant>& args) {
  return TranslateFormatEx(format, args, dtApplication);
}

// Cached per thread language; a thread using the server always rebuilds. Separators, currency and
// decimals are fixed; names and date formats are French texts translated for the thread.
TFormatSettings GetReferenceFormatSettings() {
  const int32_t lang = GetThreadLangID();
  {
    std::shared_lock<std::shared_mutex> g(gFormatLock);
    if (gFormatCached && gFormatLang == lang && !ThreadUsesTranslationServer()) return gFormatSettings;
  }
  // Rebuilt under the exclusive lock and stored for the next caller.
  std::unique_lock<std::shared_mutex> g(gFormatLock);
  TFormatSettings fs = FormatSettings();
  fs.DateSeparator = u'/';
  fs.TimeSeparator = u':';
  fs.ListSeparator = u';';
  fs.CurrencyFormat = 0;
  fs.CurrencyString = u"\u20AC";
  fs.CurrencyDecimals = 2;
  fs.ThousandSeparator = u' ';
  fs.DecimalSeparator = u'.';
  TXStringList names;
  TranslateList(names, u"janv.;févr.;mars;avr.;mai;juin;juil;août;sept.;oct.;nov.;déc.", 12);
  for (int i = 0; i < 12; ++i) fs.ShortMonthNames[i] = names[i];
  TranslateList(names, u"janvier;février;mars;avril;mai;juin;juillet;août;septembre;octobre;novembre;décembre", 12);
  for (int i = 0; i < 12; ++i) fs.LongMonthNames[i] = names[i];
  // Listed from Monday; the settings count from Sunday.
  TranslateList(names, u"lun.;mar.;mer.;jeu.;ven.;sam.;dim.", 7);
  // The list starts on Monday, so its seventh item, "dim.", goes to index 0.
  fs.ShortDayNames[0] = names[6];
  for (int i = 0; i < 6; ++i) fs.ShortDayNames[i + 1] = names[i];
  TranslateList(names, u"lundi;mardi;mercredi;jeudi;vendredi;samedi;dimanche", 7);
  fs.LongDayNames[0] = names[6];
  for (int i = 0; i < 6; ++i) fs.LongDayNames[i + 1] = names[i];
  fs.ShortDateFormat = TranslateThreadText(u"dd/mm/yyyy");
  fs.LongDateFormat = TranslateThreadText(u"dddd dd mmmm yyyy");
  fs.ShortTimeFormat = TranslateThreadText(u"HH:nn");
  fs.LongTimeFormat = TranslateThreadText(u"HH:nn:ss");
  fs.TimeAMString = TranslateThreadText(u"AM");
  fs.TimePMString = TranslateThreadText(u"PM");
  gFormatSettings = fs;
  gFormatLang = lang;
  gFormatCached = true;
  return fs;
}

void RegisterLabel(void* label) {
  std::lock_guard<std::mutex> g(gLabelLock);
  gLabels.insert(label);
}

void UnregisterLabel(void* label) {
  std::lock_guard<std::mutex> g(gLabelLock);
  gLabels.erase(label);
}

// A copy taken under the lock, in pointer order.
std::vector<void*> RegisteredLabels() {
  std::lock_guard<std::mutex> g(gLabelLock);
  return {gLabels.begin(), gLabels.end()};
}

}  // namespace olvarn
