/*
 * Builds the shared scroll-bar and column menus once per process and keeps the bar they act on.
 * Before its menu opens, a bar sets Target to itself and Tag to its position, and each scroll-bar
 * action then moves Target. TSIImageList turns a list of icon names into 32-bit bitmaps.
 */
#include "ui/controls/scroll_popup.h"

#include <QCoreApplication>

#include "core/multi_lang.h"
#include "ui/controls/interactive_control.h"
#include "ui/standard_icons.h"

namespace olvarn {

void TSIImageList::SetStandardImages(const TStringDynArray& names) {
  FNames = names;
  Rebuild();
}

void TSIImageList::Rebuild() {
  FImages.clear();
  for (const String& name : FNames) {
    TBitmap image(pf32bit);
    if (IBitmapPtr icon = GetStandardIcon(name)) {
      image.Assign(icon->Bitmap());
      // Converted after the copy, so every image, found or not, is 32-bit.
      image.SetPixelFormat(pf32bit);
    }
    FImages.push_back(std::move(image));
  }
}

TScrollPopupModule::TScrollPopupModule(int32_t langID) {
  const bool english = (langID & 0xFF) == 9;
  PMScrollBar = new QMenu();
  PMScrollBar->setObjectName(QStringLiteral("PMScrollBar"));
  MIScrollHere = PMScrollBar->addAction(english ? QStringLiteral("Scroll Here") : QStringLiteral("Défilement ici"));
  PMScrollBar->addSeparator();
  MIScrollTop = PMScrollBar->addAction(english ? QStringLiteral("Begin") : QStringLiteral("Debut"));
  MIScrollBottom = PMScrollBar->addAction(english ? QStringLiteral("End") : QStringLiteral("Fin"));
  PMScrollBar->addSeparator();
  MIScrollPrevious =
      PMScrollBar->addAction(english ? QStringLiteral("Previous Page") : QStringLiteral("Page précédente"));
  MIScrollNext = PMScrollBar->addAction(english ? QStringLiteral("Next Page") : QStringLiteral("Page suivante"));
  // Each action calls its handler on this module, which acts on whatever Target holds when the
  // action fires.
  QObject::connect(MIScrollHere, &QAction::triggered, [this] { MIScrollHereClick(); });
  QObject::connect(MIScrollTop, &QAction::triggered, [this] { MIScrollTopClick(); });
  QObject::connect(MIScrollBottom, &QAction::triggered, [this] { MIScrollBottomClick(); });
  QObject::connect(MIScrollPrevious, &QAction::triggered, [this] { MIScrollPreviousClick(); });
  QObject::connect(MIScrollNext, &QAction::triggered, [this] { MIScrollNextClick(); });

  PMColumn = new QMenu();
  PMColumn->setObjectName(QStringLiteral("PMColumn"));
  PMColumnSize = new QMenu();
  PMColumnSize->setObjectName(QStringLiteral("PMColumnSize"));
  MIColumnAutoWidth = PMColumnSize->addAction(QStringLiteral("Largeur Automatique"));
  MIColumnMinWidth = PMColumnSize->addAction(QStringLiteral("Largeur Minimale"));
  MIColumnCustomWidth = PMColumnSize->addAction(QStringLiteral("Largeur Personnalisée..."));
}

TScrollPopupModule::~TScrollPopupModule() {
  // The menus have no Qt parent, so the module deletes them itself.
  delete PMScrollBar;
  delete PMColumn;
  delete PMColumnSize;
}

void TScrollPopupModule::MIScrollHereClick() {
  if (Target == nullptr) return;
  Target->ScrollToMin();
  // Going to Min first turns the absolute Tag into a forward step: with Min 10 and Tag 40, the bar
  // scrolls forward 30 and lands on 40.
  Target->ScrollForward(Tag - Target->Min);
}
void TScrollPopupModule::MIScrollTopClick() {
  if (Target != nullptr) Target->ScrollToMin();
}
void TScrollPopupModule::MIScrollBottomClick() {
  if (Target != nullptr) Target->ScrollToMax();
}
void TScrollPopupModule::MIScrollPreviousClick() {
  if (Target != nullptr) Target->ScrollBack(Target->PageSize);
}
void TScrollPopupModule::MIScrollNextClick() {
  if (Target != nullptr) Target->ScrollForward(Target->PageSize);
}

namespace {
TScrollPopupModule* gModule = nullptr;
void FreeModule() {
  delete gModule;
  gModule = nullptr;
}
}  // namespace

TScrollPopupModule& ScrollPopupModule() {
  if (gModule == nullptr) {
    gModule = new TScrollPopupModule(GetThreadLangID());
    // FreeModule runs when the Qt application goes away and clears gModule. After that,
    // ScrollPopupModuleIfCreated answers nullptr, and a later call here builds a new module. The
    // language is read only at this point, so captions keep the language of first use.
    qAddPostRoutine(&FreeModule);
  }
  return *gModule;
}

TScrollPopupModule* ScrollPopupModuleIfCreated() { return gModule; }

}  // namespace olvarn
