// A list of same-sized images drawn by index, for controls that show an icon
// per row or cell. A view keeps a guarded pointer to it, so a list that goes
// away leaves the view without images instead of with a dangling pointer.
#pragma once

#include <QObject>
#include <vector>

#include "ui/graphics.h"

namespace olvarn {

class TImageList : public QObject {
  Q_OBJECT

 public:
  explicit TImageList(int32_t width = 16, int32_t height = 16, QObject* parent = nullptr);

  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  int32_t Count() const { return static_cast<int32_t>(FImages.size()); }
  // Scaled to the list's size when it differs; answers the new index.
  int32_t Add(const TBitmap& image);
  // Draws image index at (x, y); greyed: the window colour where the image
  // has a visible pixel, on the inactive-caption colour. An index out of
  // range draws nothing.
  void Draw(TCanvas& canvas, int32_t x, int32_t y, int32_t index, bool greyed = false) const;

 private:
  int32_t FWidth, FHeight;
  std::vector<QImage> FImages;
};

}  // namespace olvarn
