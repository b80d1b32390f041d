/*
 * Tests for the multi-language dictionaries, each run in a fresh folder whose "X" prefix becomes
 * the dictionary base path. Put writes fixture files byte for byte and Read returns what a
 * dictionary saved. The tests check translations, saved bytes, the header forms, normalization,
 * the modes, language names, merging, failed saves, lists, format settings and the translation
 * server. Dictionaries, thread language, server, modes and the writable flag are process-wide or
 * per-thread, so TearDown resets each of them and no test leaks into the next.
 */
#include "core/multi_lang.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/code_page.h"
#include "core/file_utils.h"
#include "core/downloads.h"
#include "core/test_support/http_server.h"
#include "platform/paths.h"
#include "core/test_support/temp_folder.h"

using namespace olvarn;
using olvarn::testing::THttpAnswer;
using olvarn::testing::THttpRequest;
using olvarn::testing::TLoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

// The UTF-8 byte-order mark that starts each saved dictionary; the '$' and bare-id forms are read
// without it.
const std::string kBOM = "\xEF\xBB\xBF";

class MultiLang : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dictionary files then land in dir_ with names such as "X-0409.LAND".
    dir_ = testing_support::MakeTestFolder("olvarn-lang");
    SetDictionaryBasePath(U16(dir_ + "/X"));
    // Writable, so dictionaries opened here record missing texts and save them.
    SetDictionariesWritable(true);
  }
  void TearDown() override {
    // Releasing the dictionaries saves the changed ones into dir_, so this must run before the
    // folder is removed.
    ClearLanguageDictionaries();
    SetThreadLangID(0);
    SetThreadTranslationServer(u"");
    SetMultiLangDebugMode(false);
    SetMultiLangDesignMode(false);
    SetDictionariesWritable(true);
    fs::remove_all(dir_);
  }
  // Gives an empty string when the file does not exist.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // No mark or line ending is added, so headers, encodings and line ends are exactly what the test
  // wrote.
  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir_;
};

// 1033 is 0x0409, hence "X-0409.LAND". "!OK" loses its '!' and is neither translated nor recorded,
// and the empty text is not recorded either. "continuer ?" is stored under its normalized key
// "continuer?". Entries are saved sorted: "Bonjour" comes before "Voulez".
TEST_F(MultiLang, MissingTextsAreRecordedAndSavedByteExact) {
  SetThreadLangID(1033);
  EXPECT_EQ(TranslateThreadText(u"Bonjour"), u"Bonjour");
  EXPECT_EQ(TranslateThreadText(u"!OK"), u"OK");
  EXPECT_EQ(TranslateThreadText(u"Voulez-vous continuer ?"), u"Voulez-vous continuer ?");
  EXPECT_EQ(TranslateThreadText(u""), u"");
  // Releasing the dictionary is what writes the file.
  ClearLanguageDictionaries();
  EXPECT_EQ(Read("X-0409.LAND"),
            kBOM + "u0409\r\nBonjour=Bonjour\r\nVoulez-vous continuer?=Voulez-vous continuer?\r\n");

  // Read-only dictionaries never record nor save.
  SetDictionariesWritable(false);
  // 1031 is 0x0407; with writing off, its file must not appear.
  SetThreadLangID(1031);
  EXPECT_EQ(TranslateThreadText(u"Bonjour"), u"Bonjour");
  ClearLanguageDictionaries();
  EXPECT_FALSE(fs::exists(dir_ + "/X-0407.LAND"));
  // The default language and 0 translate nothing and open no file.
  SetThreadLangID(0);
  EXPECT_EQ(TranslateThreadText(u"Bonjour"), u"Bonjour");
}

// Covers each header form: 'u' with the BOM, 'U' with two names, '$' and a bare id with system
// code page names, and LF-only lines without a BOM. In the "b" case the header holds u0000, yet
// the expected id is the 0407 in the file name. In the "e" case the spaces after the bare id are
// accepted.
TEST_F(MultiLang, AllHeaderFormsAreRead) {
  struct Case {
    std::string file;
    std::string bytes;
    int32_t reference;
    int32_t lang;
    const char16_t* source;
    const char16_t* shown;
  } cases[] = {
      {"a-0409.LAND", kBOM + "u0409\r\nFichier=File\r\n", 1036, 1033, u"Fichier", u"File"},
      {"b-0407.CLAND", kBOM + "u0000\r\nFichier=Datei\r\n", 1036, 0x0407, u"Fichier", u"Datei"},
      {"c.ILAND", kBOM + "U en-US de-DE\r\nFile=Datei\r\n", 1033, 1031, u"File", u"Datei"},
      {"d.LAND", "$0409\r\nF\xE9vrier=February\r\n", 1036, 1033, u"Février", u"February"},
      {"e.LAND", "0410  \r\nF\xE9vrier=Febbraio \xC3\xA8\r\n", 1036, 0x0410, u"Février", u"Febbraio è"},
      {"f.LAND", "u0C0C\nOui=Oui\n", 1036, 0x0C0C, u"Oui", u"Oui"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Put(c.file, c.bytes);
    TLanguageDictionary d(U16(dir_ + "/" + c.file));
    d.OpenFile();
    EXPECT_EQ(d.ReferenceLangID(), c.reference);
    EXPECT_EQ(d.LangID(), c.lang);
    EXPECT_FALSE(d.Changed());
    EXPECT_TRUE(d.Exists(c.source));
    EXPECT_EQ(d.Translate(c.source), c.shown);
    // Keeps the destructor from writing the fixture back.
    d.SetReadOnly(true);
  }
  // The type comes from the ".ILAND" ending alone; the file is not read here.
  EXPECT_EQ(TLanguageDictionary(U16(dir_ + "/c.ILAND")).DictionaryType(), dtImport);

  // Saving writes the current form, whatever was read.
  Put("g.LAND", kBOM + "U en-US de-DE\r\nA=B\r\nC=D\r\n");
  {
    TLanguageDictionary d(U16(dir_ + "/g.LAND"));
    d.OpenFile();
    // Because the reference is en-US and not fr-FR, the rewrite keeps the 'U' header, so the saved
    // bytes equal the input.
    d.SaveFile(true);
  }
  EXPECT_EQ(Read("g.LAND"), kBOM + "U en-US de-DE\r\nA=B\r\nC=D\r\n");
  // A '$' file comes back in the current 'u' form with the BOM, and the code-page é becomes its
  // UTF-8 bytes.
  Put("h-0409.LAND", "$0409\r\nF\xE9vrier=February\r\n");
  {
    TLanguageDictionary d(U16(dir_ + "/h-0409.LAND"));
    d.OpenFile();
    d.SaveFile(true);
  }
  EXPECT_EQ(Read("h-0409.LAND"), kBOM + "u0409\r\nF\xC3\xA9vrier=February\r\n");
}

TEST_F(MultiLang, BadFilesAreRefused) {
  // After the BOM, "u040" is one digit short of a header, so the file is refused as "Invalid file
  // format".
  Put("short.LAND", kBOM + "u040");
  TLanguageDictionary d(U16(dir_ + "/short.LAND"));
  try {
    d.OpenFile();
    FAIL();
  } catch (const EMultiLang& e) {
    EXPECT_EQ(e.Message(), u"Invalid file format");
  }
  // An unknown header letter raises an assertion failure, not EMultiLang.
  Put("odd.LAND", "x0409\r\nA=B\r\n");
  TLanguageDictionary odd(U16(dir_ + "/odd.LAND"));
  EXPECT_THROW(odd.OpenFile(), EAssertionFailed);
  try {
    // The ".txt" ending is refused in the constructor, before any file is touched.
    TLanguageDictionary wrong(U16(dir_ + "/a.txt"));
    FAIL();
  } catch (const EMultiLang& e) {
    EXPECT_EQ(e.Message(), u"The file is not a translation file.");
  }
  // 7 is none of the three dictionary types.
  EXPECT_THROW(TLanguageDictionary(1033, static_cast<TDictionaryType>(7)), EMultiLang);
}

TEST_F(MultiLang, NormalizeAndSpecialize) {
  struct Case {
    const char16_t* text;
    const char16_t* key;
  } keys[] = {
      {u"Voulez-vous continuer ?", u"Voulez-vous continuer?"},
      {u"Attention !", u"Attention!"},
      {u"ligne 1\r\nligne 2", u"ligne 1^%ligne 2"},
      {u"a\rb\r", u"a^%b\r"},
      {u"a\nb", u"a^%b"},
      {u"x=y", u"x\u00AFy"},
  };
  // Shows that a lone CR followed by more text becomes "^%" while a trailing CR stays, and a lone
  // LF also becomes "^%".
  for (const Case& c : keys) EXPECT_EQ(TLanguageDictionary::NormalizeToDictionary(c.text), c.key);

  struct Shown {
    const char16_t* stored;
    const char16_t* shown;
  } shown[] = {
      {u"Continue?", u"Continue\u00A0?"},
      {u"Continue ?", u"Continue\u00A0?"},
      {u"Note: here", u"Note\u00A0: here"},
      {u"http://host", u"http://host"},
      {u"12:30", u"12:30"},
      {u"a^%b\u00AFc", u"a\r\nb=c"},
      {u"?", u"?"},
  };
  for (const Shown& s : shown) EXPECT_EQ(TLanguageDictionary::SpecializeFromDictionary(s.stored), s.shown);

  // The "Vide" entry has an empty value, and "Marque" has a value starting with '!', which is
  // dropped when shown.
  Put("X-0409.LAND", kBOM + "u0409\r\nVoulez-vous continuer?=Continue?\r\nDeux^%lignes=Two^%lines\r\nVide=\r\n"
                     "Marque=!Mark\r\n");
  SetThreadLangID(1033);
  EXPECT_EQ(TranslateThreadText(u"Voulez-vous continuer ?"), u"Continue\u00A0?");
  EXPECT_EQ(TranslateThreadText(u"Deux\r\nlignes"), u"Two\r\nlines");
  EXPECT_EQ(TranslateThreadText(u"Vide"), u"");
  EXPECT_EQ(TranslateThreadText(u"Marque"), u"Mark");
  EXPECT_TRUE(DictionaryHasText(u"Voulez-vous continuer ?", dtApplication));
  EXPECT_FALSE(DictionaryHasText(u"Absent", dtApplication));
}

TEST_F(MultiLang, ModesTagsAndFormats) {
  SetMultiLangDebugMode(true);
  // Debug mode brackets the text without any dictionary, since the thread language is still the
  // default.
  EXPECT_EQ(TranslateThreadText(u"Texte"), u"[#Texte#]");
  SetMultiLangDebugMode(false);
  SetMultiLangDesignMode(true);
  // Design mode adds two spaces inside the brackets. A '!' text is left as it is, '!' included.
  EXPECT_EQ(TranslateThreadText(u"Texte"), u"[Texte  ]");
  EXPECT_EQ(TranslateThreadText(u"!Texte"), u"!Texte");
  SetMultiLangDesignMode(false);

  // A tagged text is already in its language.
  SetThreadLangID(1033);
  // The "en-US!" tag matches the thread language, so the text is returned without a lookup.
  EXPECT_EQ(TranslateThreadText(u"en-US!Hello"), u"Hello");
  Put("X_en-US_fr-FR.LAND", kBOM + "U en-US fr-FR\r\nHello=Bonjour\r\n");
  SetThreadLangID(0);
  // For French, the tagged text is looked up in the en-US to fr-FR file, named with locale names.
  EXPECT_EQ(TranslateThreadText(u"en-US!Hello"), u"Bonjour");

  // The second entry's placeholders ("%s und %d") differ from the source's ("%s et %s").
  Put("X-0407.LAND", kBOM + "u0407\r\n%d fichiers=%d Dateien\r\n%s et %s=%s und %d\r\n");
  SetThreadLangID(1031);
  EXPECT_EQ(TranslateFormat(u"%d fichiers", {Variant(3)}), u"3 Dateien");
  // So the untranslated format is used behind "TRNERR:", giving "TRNERR:a et b".
  EXPECT_EQ(TranslateFormat(u"%s et %s", {Variant("a"), Variant("b")}), u"TRNERR:a et b");
  // The leading '!' skips translation and is removed before formatting.
  EXPECT_EQ(TranslateFormat(u"!%s brut", {Variant("x")}), u"x brut");
}

TEST_F(MultiLang, LanguageNames) {
  EXPECT_EQ(LocaleNameToLangID(u"en-GB"), 2057);
  // Locale names match in any case.
  EXPECT_EQ(LocaleNameToLangID(u"en-us"), 1033);
  EXPECT_EQ(LocaleNameToLangID(u"de-DE"), 1031);
  EXPECT_EQ(LocaleNameToLangID(u"fr-FR"), 1036);
  EXPECT_EQ(LocaleNameToLangID(u"zz-ZZ"), -1);
  EXPECT_EQ(LocaleNameToLangID(u""), -1);
  EXPECT_EQ(LangIDToLocaleName(0), u"fr-FR");
  EXPECT_EQ(LangIDToLocaleName(2057), u"en-GB");
  EXPECT_EQ(LangIDToLocaleName(1031), u"de-DE");
  // 0x7FFF0 names no locale.
  EXPECT_EQ(LangIDToLocaleName(0x7FFF0), u"???");
}

TEST_F(MultiLang, MergeFilesReplacesAddsAndDeletes) {
  // Never opened. Read-only is set at the end so the destructor writes nothing.
  TLanguageDictionary d(1033, dtApplication);
  TXStringList lines;
  for (const char16_t* l : {u"Un=One", u"Deux=Two", u"Trois=Three"}) lines.Add(l);
  const String tag = d.ETag();
  // Merging renews the ETag but does not mark the dictionary changed.
  d.MergeFiles(lines);
  EXPECT_NE(d.ETag(), tag);
  EXPECT_FALSE(d.Changed());
  lines.Clear();
  // "Un" is replaced, "Deux=" deletes the entry, and "Quatre ?" is added under its normalized key.
  // Entries() lists them sorted.
  for (const char16_t* l : {u"Un=Uno", u"Deux=", u"Quatre ?=Four?"}) lines.Add(l);
  d.MergeFiles(lines);
  EXPECT_EQ(d.Entries(), (std::vector<String>{u"Quatre?=Four?", u"Trois=Three", u"Un=Uno"}));
  d.SetReadOnly(true);
}

TEST_F(MultiLang, FailedSaveKeepsACopyInThePrivateFolder) {
  // The folder does not exist, so the save must fail.
  const String target = U16(dir_ + "/missing-folder/Y-0409.LAND");
  const std::string copy = platform::PrivateTempFolder() + "Y-0409.LAND";
  // Clears any copy left by an earlier run, so the check below reads this run's copy.
  fs::remove(copy);
  {
    TLanguageDictionary d(target);
    // Recording "Texte" marks the dictionary changed, so SaveFile(false) really writes.
    EXPECT_EQ(d.Translate(u"Texte"), u"Texte");
    try {
      d.SaveFile(false);
      FAIL();
    } catch (const EMultiLang& e) {
      EXPECT_NE(e.Message().find(u"Echec de l'enregistrement du fichier de traduction \"" + target + u"\""),
                String::npos);
      EXPECT_NE(e.Message().find(U16(copy)), String::npos);
    }
    // Stops the destructor from trying the failing save again.
    d.SetReadOnly(true);
  }
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kBOM + "u0000\r\nTexte=Texte\r\n");
  fs::remove(copy);
}

TEST_F(MultiLang, ListsAndReferenceFormatSettings) {
  TXStringList list;
  TranslateList(list, u"a;b;c", 5);
  EXPECT_EQ(list.Count(), 5);
  EXPECT_EQ(list[4], u"???");
  TranslateList(list, u"a;b;c", 2);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1], u"b");

  // The French day names form one ';'-separated entry starting with Monday, and the date format
  // has its own entry.
  Put("X-0409.LAND", kBOM + "u0409\r\nlundi;mardi;mercredi;jeudi;vendredi;samedi;dimanche="
                     "Monday;Tuesday;Wednesday;Thursday;Friday;Saturday;Sunday\r\ndd/mm/yyyy=mm/dd/yyyy\r\n");
  // With the default language, the French settings come back untranslated.
  TFormatSettings fr = GetReferenceFormatSettings();
  EXPECT_EQ(fr.ShortDayNames[0], u"dim.");
  EXPECT_EQ(fr.LongDayNames[1], u"lundi");
  EXPECT_EQ(fr.ShortMonthNames[6], u"juil");
  EXPECT_EQ(fr.ThousandSeparator, u' ');
  SetThreadLangID(1033);
  TFormatSettings en = GetReferenceFormatSettings();
  // The translated list is reordered so that index 0 is Sunday, as in the French names.
  EXPECT_EQ(en.LongDayNames[0], u"Sunday");
  EXPECT_EQ(en.LongDayNames[1], u"Monday");
  EXPECT_EQ(en.ShortDateFormat, u"mm/dd/yyyy");
}

TEST_F(MultiLang, TranslationServerAnswersAreCached) {
  // Answers "!Hello" to "Bonjour" (the '!' is removed from the result) and an error to anything
  // else.
  TLoopbackHttpServer server([](const THttpRequest& r) {
    if (r.body == "Bonjour") return THttpAnswer{TLoopbackHttpServer::Answer(200, "OK", "!Hello")};
    return THttpAnswer{TLoopbackHttpServer::Answer(500, "Error", "boom")};
  });
  SetThreadLangID(1033);
  SetThreadTranslationServer(U16(server.Url("/translate")));
  EXPECT_TRUE(ThreadUsesTranslationServer());
  EXPECT_EQ(TranslateThreadText(u"Bonjour"), u"Hello");
  // The repeat is served from the cache: only "Bonjour" and "Autre" reach the server, which makes
  // two requests.
  EXPECT_EQ(TranslateThreadText(u"Bonjour"), u"Hello");
  // A failed answer becomes the text "status:body".
  EXPECT_EQ(TranslateThreadText(u"Autre"), u"500:boom");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].method, "POST");
  EXPECT_EQ(server.Requests()[0].target, "/translate");
  EXPECT_EQ(server.Requests()[0].Header("Content-Type"), "text/plain");
  // Configuration texts never go to the server.
  EXPECT_EQ(TranslateThreadText(u"Bonjour", dtConfiguration), u"Bonjour");

  // An unreachable server becomes an answer text, never an exception.
  SetThreadTranslationServer(u"http://127.0.0.1:1/none");
  // A failed connection yields status 0 with an empty body.
  EXPECT_EQ(TranslateThreadText(u"Bonjour"), u"0:");
}

// The dictionaries reach the server only through the client the downloads
// unit installs; another client (or none) takes its place.
TEST_F(MultiLang, TranslationServerGoesThroughTheInstalledClient) {
  // Port 1 is never contacted, because the client installed below answers instead.
  SetThreadLangID(1033);
  SetThreadTranslationServer(u"http://127.0.0.1:1/client-test");
  std::vector<String> asked;
  SetTranslationServerClient([&](const String& url, const String& text, String& body) {
    asked.push_back(url + u"|" + text);
    body = u"!Good morning";
    return int32_t(200);
  });
  EXPECT_EQ(TranslateThreadText(u"Bonjour matin"), u"Good morning");
  EXPECT_EQ(asked, std::vector<String>{u"http://127.0.0.1:1/client-test|Bonjour matin"});
  SetTranslationServerClient(nullptr);
  // With no client, the text is the fixed message after status 0.
  EXPECT_EQ(TranslateThreadText(u"Sans client"), u"0:No translation server client");
  // Puts an HTTP client back so later tests can reach the server again.
  RegisterTranslationServerClient();
}

}  // namespace
