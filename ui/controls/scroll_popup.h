// The popup menus the interactive controls share, created once per process:
// the scroll-bar menu, the column menu and the column-width menu, and the
// image list of standard icons chosen by name that gives menus their icons.
#pragma once

#include <QMenu>
#include <memory>
#include <vector>

#include "core/types.h"
#include "ui/graphics.h"

namespace olvarn {

class TICCScrollBar;

// Images that are the standard icons named in StandardImages, in that order.
// A name the icon set does not have gives an empty image, so indexes stay
// aligned with the names.
class TSIImageList {
 public:
  const TStringDynArray& StandardImages() const { return FNames; }
  void SetStandardImages(const TStringDynArray& names);
  int32_t Count() const { return static_cast<int32_t>(FImages.size()); }
  const TBitmap& Image(int32_t index) const { return FImages.at(static_cast<size_t>(index)); }

 private:
  void Rebuild();
  TStringDynArray FNames;
  std::vector<TBitmap> FImages;
};

class TScrollPopupModule {
 public:
  // The captions follow the interface language: English when the primary
  // language (low byte) is 9, French otherwise.
  explicit TScrollPopupModule(int32_t langID);
  ~TScrollPopupModule();

  QMenu* PMScrollBar;
  QAction* MIScrollHere;
  QAction* MIScrollTop;
  QAction* MIScrollBottom;
  QAction* MIScrollPrevious;
  QAction* MIScrollNext;
  QMenu* PMColumn;
  QMenu* PMColumnSize;
  QAction* MIColumnAutoWidth;
  QAction* MIColumnMinWidth;
  QAction* MIColumnCustomWidth;
  TSIImageList SIImageList;

  // The position the bar stored when its menu opened.
  int32_t Tag = 0;
  // The bar whose menu is shown; cleared when that bar goes away.
  TICCScrollBar* Target = nullptr;

  void MIScrollHereClick();
  void MIScrollTopClick();
  void MIScrollBottomClick();
  void MIScrollPreviousClick();
  void MIScrollNextClick();
};

// The one module of the process, created on first use (a Qt application must
// exist) and freed when the application ends.
TScrollPopupModule& ScrollPopupModule();
// The module when it exists, else nullptr (for areas going away).
TScrollPopupModule* ScrollPopupModuleIfCreated();

}  // namespace olvarn
