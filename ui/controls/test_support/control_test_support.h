// For tests of the interactive controls: the Qt application, a manual core
// clock installed for the lifetime of a fixture, the themed / classic switch,
// pixel probes and screenshots.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/date_time.h"
#include "ui/bit_btn97.h"
#include "ui/graphics.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {

class TScopedManualClock {
 public:
  TScopedManualClock() : Clock(std::make_shared<TManualClock>()) { FPrevious = SetClock(Clock); }
  ~TScopedManualClock() { SetClock(FPrevious); }
  TScopedManualClock(const TScopedManualClock&) = delete;
  TScopedManualClock& operator=(const TScopedManualClock&) = delete;
  std::shared_ptr<TManualClock> Clock;

 private:
  std::shared_ptr<IClock> FPrevious;
};

// Visual themes on or off for the lifetime of the object.
class TScopedVisualStyles {
 public:
  explicit TScopedVisualStyles(bool on) : FPrevious(UseVisualStyles()) { SetUseVisualStyles(on); }
  ~TScopedVisualStyles() { SetUseVisualStyles(FPrevious); }
  TScopedVisualStyles(const TScopedVisualStyles&) = delete;
  TScopedVisualStyles& operator=(const TScopedVisualStyles&) = delete;

 private:
  bool FPrevious;
};

// The pixel as a TColor (0x00BBGGRR).
inline TColor PixelColor(const QImage& img, int x, int y) { return FromQColor(img.pixelColor(x, y)); }

// Saves the picture to $OLVARN_SCREENSHOTS/<name>.png when the folder is set.
inline bool SaveScreenshot(const QImage& img, const std::string& name) {
  const char* folder = std::getenv("OLVARN_SCREENSHOTS");
  if (folder == nullptr || *folder == 0) return true;
  return img.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

}  // namespace olvarn
