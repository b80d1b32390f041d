/*
 * Keeps a process-wide, mutex-guarded map from a case-folded type-and-name key to registered byte
 * ranges. RegisterResource fills it, FindResource looks keys up, and CreateResourceStream wraps a
 * found range in a read-only stream or raises EResNotFound.
 */
#include "core/resources.h"

#include <map>
#include <mutex>
#include <string>

#include "core/code_page.h"
#include "core/format.h"

namespace olvarn {

namespace {

// Uppercases ASCII a to z only and puts a NUL between type and name, so type "TEXT" with name "x"
// gives "TEXT\0X" and cannot collide with type "TE" and name "XTX".
std::string Key(std::string_view name, std::string_view type) {
  std::string key;
  key.reserve(name.size() + type.size() + 1);
  for (char c : type) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  key += '\0';
  for (char c : name) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return key;
}

struct TResourceTable {
  std::mutex lock;
  std::map<std::string, std::string_view> items;
};

// Function-local so that registrations from other translation units' static
// initialisers always find it constructed.
TResourceTable& Table() {
  static TResourceTable table;
  return table;
}

}  // namespace

void RegisterResource(std::string_view name, std::string_view type, const void* data, size_t size) {
  TResourceTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.items[Key(name, type)] = std::string_view(static_cast<const char*>(data), size);
}

std::optional<std::string_view> FindResource(std::string_view name, std::string_view type) {
  TResourceTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.items.find(Key(name, type));
  if (it == t.items.end()) return std::nullopt;
  // Returns the view of the registered bytes, not a copy of them.
  return it->second;
}

std::unique_ptr<TStream> CreateResourceStream(std::string_view name, std::string_view type) {
  auto bytes = FindResource(name, type);
  if (!bytes)
    throw EResNotFound(Format(u"Resource %s not found", {Utf8ToUtf16(std::string(name))}));
  // The size is narrowed to int32_t for the stream.
  return std::make_unique<TReadOnlyStream>(bytes->data(), static_cast<int32_t>(bytes->size()));
}

}  // namespace olvarn
