/*
 * Serves standard icons from an archive, decoding each one on its first request. Decoded bitmaps
 * are kept in a process-wide deque, most recent first, capped at StandardIconCacheSize. One mutex
 * guards both the deque and the archive; the archive is created on first lookup unless
 * SetStandardIconArchive installed one. Decoding and scaling run outside the lock.
 * FinalizeStandardIcons empties everything, and the next lookup creates the embedded archive
 * again.
 */
#include "ui/standard_icons.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/code_page.h"
#include "core/format.h"
#include "core/resources.h"

namespace olvarn {

// Generated with the icons of ui/icons/ (olvarn_embed_resources, ui/CMakeLists.txt):
// referencing it keeps them linked in.
void LinkStandardIcons();

namespace {

constexpr std::string_view kIconResourceType = "ICON";

class TEmbeddedIconArchive final : public IStandardIconArchive {
 public:
  TEmbeddedIconArchive() { LinkStandardIcons(); }
  bool FileExists(StringView name) const override { return Find(name).has_value(); }
  bool GetFile(StringView name, RawByteString& data) const override {
    const auto bytes = Find(name);
    if (!bytes) return false;
    data.assign(bytes->data(), bytes->size());
    return true;
  }

 private:
  static std::optional<std::string_view> Find(StringView name) {
    return FindResource(Utf16ToUtf8(name), kIconResourceType);
  }
};

// Promotion to the front only past this index, so the icons in common use do
// not churn the list.
constexpr size_t kPromoteBeyond = 32;

struct TIconCache {
  std::mutex Lock;
  std::unique_ptr<IStandardIconArchive> Archive;
  bool ArchiveLoaded = false;
  std::deque<std::shared_ptr<TXBitmap>> Icons;  // front = most recent
};

TIconCache& Cache() {
  // Allocated once and never deleted, so the cache stays reachable during static destruction.
  // FinalizeStandardIcons releases its contents.
  static TIconCache* cache = new TIconCache;
  return *cache;
}

// Under the lock.
IStandardIconArchive* ArchiveLocked(TIconCache& c) {
  // The ArchiveLoaded flag, not a null check, decides whether to create one, so an archive
  // installed through SetStandardIconArchive is kept.
  if (!c.ArchiveLoaded) {
    c.Archive = CreateEmbeddedIconArchive();
    c.ArchiveLoaded = true;
  }
  return c.Archive.get();
}

}  // namespace

std::unique_ptr<IStandardIconArchive> CreateEmbeddedIconArchive() {
  return std::make_unique<TEmbeddedIconArchive>();
}

bool StandardIconExists(StringView name) {
  TIconCache& c = Cache();
  std::lock_guard<std::mutex> g(c.Lock);
  IStandardIconArchive* a = ArchiveLocked(c);
  return a && a->FileExists(name);
}

IBitmapPtr GetStandardIcon(StringView name, int32_t pixelsPerInch) {
  TIconCache& c = Cache();
  std::shared_ptr<TXBitmap> icon;
  RawByteString data;
  {
    std::lock_guard<std::mutex> g(c.Lock);
    for (size_t i = 0; i < c.Icons.size(); ++i) {
      // Lengths are compared first, so SameText only runs on names of equal length, matching the
      // archive's naming rule.
      if (c.Icons[i]->Name.size() == name.size() && SameText(c.Icons[i]->Name, name)) {
        icon = c.Icons[i];
        // Hits at indices 0 to 32 stay in place; a hit at 33 or later moves to the front. For
        // example, a hit at index 40 goes to index 0, and entries 0 to 39 each move back by one.
        if (i > kPromoteBeyond) {
          c.Icons.erase(c.Icons.begin() + static_cast<ptrdiff_t>(i));
          c.Icons.push_front(icon);
        }
        break;
      }
    }
    if (!icon) {
      IStandardIconArchive* a = ArchiveLocked(c);
      // A missing archive or entry returns nullptr and leaves the cache unchanged.
      if (!a || !a->GetFile(name, data)) return nullptr;
    }
  }
  if (!icon) {
    // Decoded outside the lock; two threads missing at once both decode, and
    // both copies are valid.
    icon = TXBitmap::Create(pfDevice);
    icon->Name = String(name);
    // On a decode failure nullptr is returned and nothing is cached, so the next request tries
    // again.
    if (!icon->LoadFromBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size())) return nullptr;
    // Only images that are not 32-bit get transparency switched on; 32-bit images are left as they
    // are.
    if (icon->PixelFormat() != pf32bit) icon->SetTransparent(true);
    std::lock_guard<std::mutex> g(c.Lock);
    c.Icons.push_front(icon);
    while (c.Icons.size() > static_cast<size_t>(StandardIconCacheSize)) c.Icons.pop_back();
  }
  if (pixelsPerInch != DesignPixelsPerInch) {
    // The cached bitmap is shared, so resizing works on a clone and the cache keeps the 96 ppi
    // original. Integer scaling truncates: a 32-pixel icon becomes 32 × 144 / 96 = 48 at 144 ppi,
    // or 40 at 120 ppi.
    IBitmapPtr copy = icon->Clone();
    copy->Resize(icon->Width() * pixelsPerInch / DesignPixelsPerInch,
                 icon->Height() * pixelsPerInch / DesignPixelsPerInch);
    if (auto g = copy->AsGraphic()) g->SetName(icon->Name);
    return copy;
  }
  return icon;
}

void SetStandardIconArchive(std::unique_ptr<IStandardIconArchive> archive) {
  TIconCache& c = Cache();
  std::lock_guard<std::mutex> g(c.Lock);
  c.Icons.clear();
  c.Archive = std::move(archive);
  // A null archive leaves ArchiveLoaded false, so the next lookup creates the embedded archive
  // again.
  c.ArchiveLoaded = c.Archive != nullptr;
}

TStringDynArray StandardIconCacheNames() {
  TIconCache& c = Cache();
  std::lock_guard<std::mutex> g(c.Lock);
  TStringDynArray names;
  for (const auto& i : c.Icons) names.push_back(i->Name);
  return names;
}

void FinalizeStandardIcons() {
  TIconCache& c = Cache();
  std::lock_guard<std::mutex> g(c.Lock);
  c.Icons.clear();
  c.Archive.reset();
  c.ArchiveLoaded = false;
}

}  // namespace olvarn
