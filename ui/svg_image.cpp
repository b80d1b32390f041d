/*
 * Loads an SVG document into a bitmap by rendering it once at the document's default size, and
 * keeps the raw bytes so saving writes them back unchanged. A process-wide list, guarded by a
 * mutex, maps normalised file extensions to loader functions; the SVG loader is added to it during
 * static initialisation.
 */
#include "ui/svg_image.h"

#include <QByteArray>
#include <QPainter>
#include <QSvgRenderer>
#include <mutex>
#include <vector>

#include "core/format.h"
#include "core/streams.h"

namespace olvarn {

bool TSVGImage::CanLoadFromStream(TStream& stream) {
  const int64_t pos = stream.Position();
  char c = 0;
  const int64_t n = stream.Read(&c, 1);
  // The position is restored so a loader chosen after this check still reads from the first byte.
  stream.SetPosition(pos);
  return n == 1 && c == '<';
}

void TSVGImage::LoadFromStream(TStream& stream) {
  const int64_t pos = stream.Position();
  RawByteString bytes;
  char buf[8192];
  // Reads in 8 KiB chunks until Read returns 0 or less, so the whole rest of the stream is kept.
  for (int64_t n; (n = stream.Read(buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  stream.SetPosition(pos);
  LoadFromBytes(bytes);
}

void TSVGImage::LoadFromBytes(const RawByteString& svg) {
  // The bytes are kept even when they fail to render, so SaveToStream writes them back as given.
  FRawSVG = svg;
  if (svg.empty()) {
    SetSize(0, 0);
    return;
  }
  QSvgRenderer renderer(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
  const QSize size = renderer.isValid() ? renderer.defaultSize() : QSize();
  // An invalid document, or one with no default size, gives a 0 × 0 picture.
  if (size.isEmpty()) {
    SetSize(0, 0);
    return;
  }
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    renderer.render(&p);
  }
  SetImage(img.convertToFormat(QImage::Format_ARGB32));
}

void TSVGImage::SaveToStream(TStream& stream) const {
  if (!FRawSVG.empty()) stream.WriteBuffer(FRawSVG);
}

// ------------------------------------------------------------------ registry

namespace {

struct TRegistry {
  std::mutex Lock;
  std::vector<TPictureFormat> Formats;
};

TRegistry& Registry() {
  // Never deleted and built on first call, so it exists when kSvgRegistered's initialiser runs,
  // whatever the order of static initialisation.
  static TRegistry* r = new TRegistry;
  return *r;
}

String NormalExtension(StringView ext) {
  // ".svg", "svg" and "SVG" all become "SVG".
  if (!ext.empty() && ext.front() == u'.') ext.remove_prefix(1);
  return UpperCase(ext);
}

// The SVG class is in the registry from start to end of the program.
const bool kSvgRegistered = [] {
  RegisterPictureFormat({u"SVG", u"SVG Image", [](TStream& s) -> std::unique_ptr<TBitmap> {
                           auto img = std::make_unique<TSVGImage>();
                           img->LoadFromStream(s);
                           return img;
                         }});
  return true;
}();

}  // namespace

void RegisterPictureFormat(TPictureFormat format) {
  format.Extension = NormalExtension(format.Extension);
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  for (auto& f : r.Formats)
    if (f.Extension == format.Extension) {
      // Registering an extension again replaces the earlier entry in place.
      f = std::move(format);
      return;
    }
  r.Formats.push_back(std::move(format));
}

void UnregisterPictureFormat(StringView extension) {
  const String ext = NormalExtension(extension);
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  std::erase_if(r.Formats, [&](const TPictureFormat& f) { return f.Extension == ext; });
}

const TPictureFormat* FindPictureFormat(StringView extension) {
  const String ext = NormalExtension(extension);
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.Lock);
  for (const auto& f : r.Formats)
    if (f.Extension == ext) return &f;
  return nullptr;
}

}  // namespace olvarn
