// Multi-language texts. Every text the programs show is written in the
// reference language, French (1036, "fr-FR"), and translated at run time
// through dictionary files beside the program: one file per pair of
// languages and per kind of text. A dictionary records every text it is
// asked for and has not got (so that a translator can fill the file in) and
// saves itself when it changed. Each thread has its own language (0: the
// default) and may ask a translation server over HTTP instead of the files.
//
// Dictionary file (UTF-8, lines end with CR LF): the byte-order mark, a
// header line, then one sorted line per entry "normalized source=translation".
//   header 'u' + 4 upper-case hex digits of the target language, when the
//          reference is "fr-FR" (u0409), else
//          'U', space, reference name, space, target name (U en-US de-DE).
// Also read: '$' + hex id, and a bare hex id ("0409"), whose entry names are
// in the system code page and values in UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/types.h"
#include "core/variant.h"
#include "core/x_string_list.h"

namespace olvarn {

OLVARN_DECLARE_EXCEPTION(EMultiLang, Exception)

constexpr int32_t DefaultLangID = 1036;

enum TDictionaryType : uint8_t { dtApplication = 0, dtConfiguration = 1, dtImport = 2 };

// The translation setting of a control or text (low byte Active, high byte
// DicType when stored as 16 bits).
struct TMultiLangRecord {
  bool Active = false;
  TDictionaryType DicType = dtApplication;
};

// True: new dictionaries are created writable (they record missing texts).
bool DictionariesWritable();
void SetDictionariesWritable(bool value);

// ---- languages ---------------------------------------------------------------
// 0 means DefaultLangID; "???" when the id names no locale.
String LangIDToLocaleName(int32_t langID);
// -1 for a name that gives no language (or the custom-locale value 4096).
int32_t LocaleNameToLangID(StringView name);

int32_t GetThreadLangID();
void SetThreadLangID(int32_t langID);
// The calling thread's translation-server URL (up to 256 characters; longer
// text is cut); empty: no server.
String GetThreadTranslationServer();
void SetThreadTranslationServer(const String& url);
bool ThreadUsesTranslationServer();

// How the dictionaries reach a translation server: posts the text (plain
// text) to the address and returns the HTTP status with the answer's body.
// The downloads unit (core/downloads.h) installs its HTTP client here; the
// dictionaries themselves need no HTTP library. Without a client, a
// translation asked of a server is "0:No translation server client".
using TTranslationServerClient = std::function<int32_t(const String& url, const String& text, String& body)>;
void SetTranslationServerClient(TTranslationServerClient client);

// ---- dictionaries ------------------------------------------------------------
class ILanguageDictionary {
 public:
  virtual ~ILanguageDictionary() = default;
  virtual int32_t ReferenceLangID() const = 0;
  virtual String ReferenceLangIETF() const = 0;
  virtual int32_t LangID() const = 0;
  virtual String LangIETF() const = 0;
  virtual TDictionaryType DictionaryType() const = 0;
  virtual String ETag() const = 0;
  virtual bool Matches(int32_t referenceLangID, int32_t langID, TDictionaryType type) const = 0;
  virtual String Translate(const String& text) = 0;
  virtual bool Exists(const String& text) const = 0;
  virtual void MergeWith(const ILanguageDictionary& other) = 0;
};
using ILanguageDictionaryPtr = std::shared_ptr<ILanguageDictionary>;

class TLanguageDictionary : public ILanguageDictionary {
 public:
  // The file name follows the languages and type (EMultiLang "The file is not
  // a translation file." for another type); the file is not read.
  TLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType type);
  TLanguageDictionary(int32_t toLangID, TDictionaryType type) : TLanguageDictionary(DefaultLangID, toLangID, type) {}
  // The type from the ending ".land", ".cland" or ".iland" (any case).
  explicit TLanguageDictionary(const String& fileName);
  // Saves when changed; a failure is logged.
  ~TLanguageDictionary() override;

  // Reads the file when it exists; a missing file leaves the dictionary empty.
  void OpenFile();
  // Writes the file (created or replaced in one step) when it changed, or
  // always with force. On failure a copy goes to the user's private temporary
  // folder and EMultiLang is raised with both paths.
  void SaveFile(bool force);
  // name=value lines: replaces or adds entries; an empty value deletes one.
  void MergeFiles(const TXStringList& lines);

  int32_t ReferenceLangID() const override { return FReferenceLangID; }
  String ReferenceLangIETF() const override { return FReferenceLangIETF; }
  int32_t LangID() const override { return FLangID; }
  String LangIETF() const override { return FLangIETF; }
  void SetLangID(int32_t id);
  void SetLangIETF(const String& name);
  TDictionaryType DictionaryType() const override { return FDictionaryType; }
  String ETag() const override;
  bool Matches(int32_t referenceLangID, int32_t langID, TDictionaryType type) const override;
  String Translate(const String& text) override;
  bool Exists(const String& text) const override;
  void MergeWith(const ILanguageDictionary& other) override;

  const String& FileName() const { return FFileName; }
  bool Changed() const { return FChanged; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  int Count() const;
  // The entries, "name=value" each, in their sorted order.
  std::vector<String> Entries() const;

  // Dictionary keys and values never hold '=' or line breaks: CR LF (or a
  // lone CR before more text) becomes "^%", a space before '!' or '?' goes,
  // '=' becomes U+00AF. Specialize undoes it for display, with French
  // non-breaking spaces before '!', ':' and '?'.
  static String NormalizeToDictionary(StringView text);
  static String SpecializeFromDictionary(StringView text);

 private:
  void RenewETag();
  void ReadContent(const RawByteString& bytes);
  RawByteString WriteContent() const;

  bool FChanged = false;
  bool FReadOnly = false;
  String FReferenceLangIETF;
  int32_t FReferenceLangID = DefaultLangID;
  int32_t FLangID = 0;
  String FLangIETF;
  String FFileName;
  TXStringList FData;
  mutable std::mutex FListCS;
  TDictionaryType FDictionaryType = dtApplication;
  String FETag;
};

// The folder and name prefix of the dictionary files: the program's folder
// (or the user's private temporary folder when that is not writable) and the
// program's name without extension. Set on first use; tests may set it.
String DictionaryBasePath();
void SetDictionaryBasePath(const String& basePath);
// The file of a pair of languages and a type.
String DictionaryFileName(int32_t fromLangID, int32_t toLangID, TDictionaryType type);

// The process-wide dictionary of the pair, opened on first use.
ILanguageDictionaryPtr GetLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType type);
ILanguageDictionaryPtr GetLanguageDictionary(int32_t toLangID, TDictionaryType type);
// Releases every dictionary (each saves itself when it changed).
void ClearLanguageDictionaries();

// Debug mode (a ".multilangdebug" file beside the program): "[#text#]".
// Design-time mode (run inside the designer): bracketed and padded texts.
bool MultiLangDebugMode();
void SetMultiLangDebugMode(bool value);
bool MultiLangDesignMode();
void SetMultiLangDesignMode(bool value);

// ---- translation -------------------------------------------------------------
String TranslateTextFor(int32_t langID, const String& text, TDictionaryType type);
String TranslateThreadText(const String& text, TDictionaryType type = dtApplication);
String TranslateIfNeeded(const String& text, TMultiLangRecord rec);
// The ';'-separated text translated and split into the list, padded with
// "???" or cut to exactly count items.
void TranslateList(TXStringList& list, const String& text, int count);
// The format translated for the thread; a translation whose placeholders
// differ formats "TRNERR:" + the untranslated format instead.
String TranslateFormatEx(const String& format, const std::vector<Variant>& args, TDictionaryType type);
String TranslateFormat(const String& format, const std::vector<Variant>& args);
bool DictionaryHasText(const String& text, TDictionaryType type);
// French format settings, names and formats translated for the thread.
TFormatSettings GetReferenceFormatSettings();

// The live label controls of the user interface (opaque here).
void RegisterLabel(void* label);
void UnregisterLabel(void* label);
std::vector<void*> RegisteredLabels();

}  // namespace olvarn
