/*
 * Routes texts to an installed translator or to the core dictionaries, and keeps live controls in
 * the core's label list so they can be told of a language change.
 */
#include "ui/multi_lang_hook.h"

#include <mutex>
#include <vector>

namespace olvarn::uimultilang {

namespace {

std::mutex gLock;
TTranslator& Translator() {
  // Allocated once and never freed, so it stays valid during static destruction.
  static TTranslator* t = new TTranslator;
  return *t;
}

}  // namespace

void SetTranslator(TTranslator translator) {
  std::lock_guard<std::mutex> g(gLock);
  Translator() = std::move(translator);
}

String TranslateIfMultiLang(StringView text, bool multiLang, TDictionaryType kind) {
  if (!multiLang || text.empty()) return String(text);
  TTranslator t;
  {
    std::lock_guard<std::mutex> g(gLock);
    // Copied under the lock and called outside it, so SetTranslator may run meanwhile.
    t = Translator();
  }
  if (!t) return TranslateThreadText(String(text), kind);
  if (text.front() == u'!') return String(text.substr(1));
  return t(text, kind);
}

void SetUserInterfaceLanguage(int32_t languageId) { SetThreadLangID(languageId); }

int32_t UserInterfaceLanguage() {
  const int32_t id = GetThreadLangID();
  // Zero means no language was set for the thread.
  return id == 0 ? DefaultLangID : id;
}

void RegisterLiveControl(TLiveTextControl* c) { RegisterLabel(static_cast<void*>(c)); }
void UnregisterLiveControl(TLiveTextControl* c) { UnregisterLabel(static_cast<void*>(c)); }
int32_t LiveControlCount() { return static_cast<int32_t>(RegisteredLabels().size()); }

void NotifyLanguageChanged() {
  for (void* label : RegisteredLabels()) static_cast<TLiveTextControl*>(label)->LanguageChanged();
}

}  // namespace olvarn::uimultilang
