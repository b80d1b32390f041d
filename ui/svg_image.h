// A bitmap loaded from an SVG document, rendered at the document's own size
// through QtSvg; the document's bytes are kept and saved back unchanged.
#pragma once

#include <functional>
#include <memory>

#include "core/types.h"
#include "ui/graphics.h"

namespace olvarn {

class TStream;

class TSVGImage : public TBitmap {
 public:
  TSVGImage() : TBitmap(pf32bit) {}

  // True when the byte at the stream's position is "<"; the position is restored.
  static bool CanLoadFromStream(TStream& stream);
  // Reads everything from the position to the end, then renders it; an empty
  // rest gives an empty 0 × 0 picture. The stream is left at that position.
  void LoadFromStream(TStream& stream);
  void LoadFromBytes(const RawByteString& svg);
  // Writes the document's bytes unchanged; nothing when empty.
  void SaveToStream(TStream& stream) const;
  const RawByteString& RawSVG() const { return FRawSVG; }

 private:
  RawByteString FRawSVG;
};

// The picture registry: which bitmap class reads files of an extension.
struct TPictureFormat {
  String Extension;    // without the dot, upper case
  String Description;
  std::function<std::unique_ptr<TBitmap>(TStream&)> Load;
};
void RegisterPictureFormat(TPictureFormat format);
void UnregisterPictureFormat(StringView extension);
// The format registered for the extension (case-insensitive, dot optional), or nullptr.
const TPictureFormat* FindPictureFormat(StringView extension);

}  // namespace olvarn
