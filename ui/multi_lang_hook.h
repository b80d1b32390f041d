// The window layer's door to the multi-language texts: captions, hints and
// labels are translated through the translator the program installs (the
// dictionary of the core library, once it exists). Without one, texts are
// shown as they stand.
#pragma once

#include <functional>

#include "core/types.h"

namespace olvarn::uimultilang {

enum TDictionaryType { dtApplication, dtConfiguration, dtImport };

// (text, dictionary kind) -> translation for the calling thread's language.
using TTranslator = std::function<String(StringView text, TDictionaryType kind)>;
void SetTranslator(TTranslator translator);

// The text itself when multiLang is false; empty for an empty text; a text
// with a leading "!" is shown without translation and loses the "!";
// otherwise the translation in the dictionary of that kind.
String TranslateIfMultiLang(StringView text, bool multiLang, TDictionaryType kind = dtApplication);

// The user-interface language as a Windows language identifier (1033 English
// (United States), 1036 French, the default).
void SetUserInterfaceLanguage(int32_t languageId);
int32_t UserInterfaceLanguage();

// The labels alive, so that a change of language can show them again.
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
