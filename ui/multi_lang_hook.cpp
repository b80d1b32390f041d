#include "ui/multi_lang_hook.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace olvarn::uimultilang {

namespace {

struct TState {
  std::mutex Lock;
  TTranslator Translator;
  std::vector<TLiveTextControl*> Live;
};

TState& State() {
  static TState* s = new TState;
  return *s;
}

std::atomic<int32_t> gLanguage{1036};

}  // namespace

void SetTranslator(TTranslator translator) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().Translator = std::move(translator);
}

String TranslateIfMultiLang(StringView text, bool multiLang, TDictionaryType kind) {
  if (!multiLang || text.empty()) return String(text);
  if (text.front() == u'!') return String(text.substr(1));
  TTranslator t;
  {
    std::lock_guard<std::mutex> g(State().Lock);
    t = State().Translator;
  }
  return t ? t(text, kind) : String(text);
}

void SetUserInterfaceLanguage(int32_t languageId) { gLanguage = languageId; }
int32_t UserInterfaceLanguage() { return gLanguage; }

void RegisterLiveControl(TLiveTextControl* c) {
  std::lock_guard<std::mutex> g(State().Lock);
  State().Live.push_back(c);
}

void UnregisterLiveControl(TLiveTextControl* c) {
  std::lock_guard<std::mutex> g(State().Lock);
  std::erase(State().Live, c);
}

int32_t LiveControlCount() {
  std::lock_guard<std::mutex> g(State().Lock);
  return static_cast<int32_t>(State().Live.size());
}

void NotifyLanguageChanged() {
  std::vector<TLiveTextControl*> live;
  {
    std::lock_guard<std::mutex> g(State().Lock);
    live = State().Live;
  }
  for (TLiveTextControl* c : live) c->LanguageChanged();
}

}  // namespace olvarn::uimultilang
