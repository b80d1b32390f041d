/*
 * Implements the process's in-memory clipboard and the single slot holding whichever clipboard is
 * in use. The in-memory clipboard keeps registered names in a map, data as an ordered list of
 * format and bytes pairs, and the text in a field of its own. ObjectClipboard creates the
 * in-memory one on first use, and SetObjectClipboard swaps in another, both under one mutex.
 */
#include "core/clipboard.h"

#include <mutex>

namespace olvarn {

// Text is held under this number so that Formats() shows it first.
constexpr uint32_t kTextFormat = 13;  // the Unicode text format's number
// Registered names get numbers counting up from this one.
constexpr uint32_t kFirstNamedFormat = 0xC000;

uint32_t TMemoryObjectClipboard::RegisterFormat(const String& name) {
  auto it = FNames.find(name);
  if (it != FNames.end()) return it->second;
  // Names are never removed, so the map's size is the next free number: the first name gets
  // kFirstNamedFormat, the second kFirstNamedFormat + 1.
  uint32_t n = kFirstNamedFormat + static_cast<uint32_t>(FNames.size());
  FNames.emplace(name, n);
  return n;
}

String TMemoryObjectClipboard::FormatName(uint32_t format) const {
  for (const auto& [name, n] : FNames)
    if (n == format) return name;
  return {};
}

void TMemoryObjectClipboard::Clear() {
  FData.clear();
  FText.clear();
}

void TMemoryObjectClipboard::SetText(const String& text) {
  FData.clear();
  FText = text;
  ++FWrites;
  // The text itself is kept in FText; this empty entry only makes Formats() list the text format,
  // and first, since the data list was just emptied.
  FData.emplace_back(kTextFormat, RawByteString());
}

void TMemoryObjectClipboard::SetData(uint32_t format, const RawByteString& data) {
  for (auto& [f, d] : FData)
    if (f == format) {
      // Replacing in place keeps the format at the position where it was first put.
      d = data;
      return;
    }
  FData.emplace_back(format, data);
}

bool TMemoryObjectClipboard::GetData(uint32_t format, RawByteString& data) const {
  for (const auto& [f, d] : FData)
    if (f == format) {
      data = d;
      return true;
    }
  return false;
}

std::vector<uint32_t> TMemoryObjectClipboard::Formats() const {
  std::vector<uint32_t> r;
  r.reserve(FData.size());
  for (const auto& fd : FData) r.push_back(fd.first);
  return r;
}

namespace {
std::mutex gClipboardLock;
std::unique_ptr<IObjectClipboard>& Installed() {
  static std::unique_ptr<IObjectClipboard> installed;
  return installed;
}
}  // namespace

IObjectClipboard& ObjectClipboard() {
  std::lock_guard guard(gClipboardLock);
  auto& c = Installed();
  // The lock makes concurrent first calls create only one clipboard.
  if (!c) c = std::make_unique<TMemoryObjectClipboard>();
  return *c;
}

std::unique_ptr<IObjectClipboard> SetObjectClipboard(std::unique_ptr<IObjectClipboard> clipboard) {
  std::lock_guard guard(gClipboardLock);
  auto previous = std::move(Installed());
  // Installing nullptr leaves the slot empty, so the next ObjectClipboard() call creates a fresh
  // in-memory clipboard.
  Installed() = std::move(clipboard);
  return previous;
}

}  // namespace olvarn
