/*
 * Stores images converted to ARGB32 and scaled to the list's fixed size, and draws one of them by
 * index onto a canvas's target image, either as it is or as a two-colour greyed silhouette.
 */
#include "ui/controls/image_list.h"

#include <QPainter>

namespace olvarn {

// Both sizes are clamped to at least 1, so a width of 0 or -3 gives a one-pixel column and scaling
// always has a valid target.
TImageList::TImageList(int32_t width, int32_t height, QObject* parent)
    : QObject(parent), FWidth(std::max(width, 1)), FHeight(std::max(height, 1)) {}

int32_t TImageList::Add(const TBitmap& image) {
  QImage img = image.Image().convertToFormat(QImage::Format_ARGB32);
  if (img.width() != FWidth || img.height() != FHeight)
    img = img.scaled(FWidth, FHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  FImages.push_back(std::move(img));
  // The new image is the last one, so its index is Count() - 1.
  return Count() - 1;
}

void TImageList::Draw(TCanvas& canvas, int32_t x, int32_t y, int32_t index, bool greyed) const {
  if (index < 0 || index >= Count() || canvas.Target() == nullptr || canvas.Target()->isNull()) return;
  const QImage& src = FImages[static_cast<size_t>(index)];
  QPainter p(canvas.Target());
  if (!greyed) {
    p.drawImage(QPoint(x, y), src);
    return;
  }
  QImage grey(src.size(), QImage::Format_ARGB32);
  const QColor window = ToQColor(clWindow), back = ToQColor(clInactiveCaption);
  for (int yy = 0; yy < src.height(); ++yy)
    for (int xx = 0; xx < src.width(); ++xx)
      grey.setPixelColor(xx, yy, qAlpha(src.pixel(xx, yy)) >= 128 ? window : back);
  p.drawImage(QPoint(x, y), grey);
}

}  // namespace olvarn
