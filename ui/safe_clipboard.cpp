/*
 * Wraps each clipboard operation on the current ObjectClipboard() in a retry loop. Each attempt
 * opens the clipboard through TOpenClipboard and throws EClipboardException when that fails, so a
 * clipboard briefly held elsewhere is tried again. Otherwise the attempt does its work. After the
 * last failed attempt nothing is reported: the clipboard is left as it was, and GetAsData returns
 * an empty result.
 */
#include "ui/safe_clipboard.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "core/clipboard.h"

namespace olvarn {

namespace {

// Runs the attempt until it succeeds or kAttempts attempts have failed; an
// attempt fails by raising. Failures are swallowed.
template <class F>
void Retry(F attempt) {
  // The generator is per thread and seeded once, so threads get different delays without sharing
  // any state.
  thread_local std::minstd_rand random{std::random_device{}()};
  for (int i = 1; i <= SafeClipboard::kAttempts; ++i) {
    try {
      attempt();
      return;
    } catch (...) {
      if (i == SafeClipboard::kAttempts) return;
    }
    // random() % 10 adds 0 to 9 ms. No wait follows a success or the last failure, because both
    // return above.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 10));
  }
}

}  // namespace

void SafeClipboard::SetAsText(const String& txt) {
  Retry([&] {
    IObjectClipboard& c = ObjectClipboard();
    TOpenClipboard open(c);
    if (!open.Opened()) throw EClipboardException(u"Cannot open clipboard");
    c.SetText(txt);
  });
}

RawByteString SafeClipboard::GetAsData(uint32_t clipBoardFormat) {
  IObjectClipboard& c = ObjectClipboard();
  const std::vector<uint32_t> offered = c.Formats();
  if (std::find(offered.begin(), offered.end(), clipBoardFormat) == offered.end()) return {};
  RawByteString result;
  Retry([&] {
    TOpenClipboard open(c);
    if (!open.Opened()) throw EClipboardException(u"Cannot open clipboard");
    RawByteString data;
    // A format that vanished between the check and the read gives empty data, not another attempt,
    // since only a throw causes a retry.
    result = c.GetData(clipBoardFormat, data) ? std::move(data) : RawByteString();
  });
  return result;
}

void SafeClipboard::SetDataAndText(const String& text, const RawByteString& data, uint32_t dataFormat,
                                   const RawByteString& data2, uint32_t dataFormat2) {
  Retry([&] {
    IObjectClipboard& c = ObjectClipboard();
    TOpenClipboard open(c);
    if (!open.Opened()) throw EClipboardException(u"Cannot open clipboard");
    // What the clipboard held goes, with or without a new text.
    if (text.empty())
      c.Clear();
    else
      c.SetText(text);
    // Format 0 marks an unused slot, so either data part can be left out.
    if (dataFormat != 0) c.SetData(dataFormat, data);
    if (dataFormat2 != 0) c.SetData(dataFormat2, data2);
  });
}

}  // namespace olvarn
