// The window layer's door to the multi-language texts of core/multi_lang.h:
// captions, hints and labels are translated through the core dictionaries for
// the interface language, which is the GUI thread's language of the core
// (SetThreadLangID); the live labels are the core's label list. A translator
// installed here (tests, tools) takes the place of the dictionaries.
#pragma once

#include <functional>

#include "core/multi_lang.h"
#include "core/types.h"

namespace olvarn::uimultilang {

using ::olvarn::TDictionaryType;
using ::olvarn::dtApplication;
using ::olvarn::dtConfiguration;
using ::olvarn::dtImport;

// (text, dictionary kind) -> translation for the interface language.
using TTranslator = std::function<String(StringView text, TDictionaryType kind)>;
// Replaces the dictionaries by the translator; nullptr: the dictionaries again.
void SetTranslator(TTranslator translator);

// The text itself when multiLang is false; empty for an empty text;
// otherwise TranslateThreadText of the core (a text with a leading "!" is
// shown without translation and loses the "!"; the debug mode gives
// "[#text#]"), or the installed translator.
String TranslateIfMultiLang(StringView text, bool multiLang, TDictionaryType kind = dtApplication);

// The user-interface language as a Windows language identifier (1033 English
// (United States), 1036 French, the default): the calling thread's language
// of the core, so call it on the GUI thread.
void SetUserInterfaceLanguage(int32_t languageId);
int32_t UserInterfaceLanguage();

// The labels alive, so that a change of language can show them again. They
// are kept in the core's label list (RegisterLabel), which holds only these.
class TLiveTextControl {
 public:
  virtual ~TLiveTextControl() = default;
  virtual void LanguageChanged() = 0;
};
void RegisterLiveControl(TLiveTextControl* c);
void UnregisterLiveControl(TLiveTextControl* c);
int32_t LiveControlCount();
// Tells every live control that the language changed (main thread).
void NotifyLanguageChanged();

}  // namespace olvarn::uimultilang
