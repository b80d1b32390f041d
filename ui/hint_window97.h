// The rest of the control set: the hint window (translated hints, shortcut
// kept apart), the popup-menu watcher that tells the active window when a
// popup menu opens and closes, and the scroll box.
#pragma once

#include <QScrollArea>
#include <QWidget>

#include "ui/graphics.h"

namespace olvarn {

// Messages the active window receives around a popup menu.
constexpr uint32_t WM_MENUSELECT = 0x011F;
constexpr uint32_t WM_POPUPMENU_ENTER = 2301;
constexpr uint32_t WM_POPUPMENU_EXIT = 2302;

class THintWindow97 : public QWidget {
  Q_OBJECT

 public:
  explicit THintWindow97(QWidget* parent = nullptr);

  // The hint as shown: translated; a hint ending in ")" whose last "(" is at
  // the second position or later keeps the part from "(" on unchanged behind
  // the translation of the part before the blank in front of it.
  static String HintText(const String& hint);
  // The text measured with word wrapping in maxWidth, plus 6 wide and 2 high.
  TRect CalcHintRect(int32_t maxWidth, const String& hint) const;
  // Shows the hint with its top left at the global position.
  void ActivateHint(const QPoint& globalPos, const String& hint);
  const String& Text() const { return FText; }
  TFont Font;
  QImage PaintToImage();

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  String FText;
};

// The scroll box of the library: scrolls automatically to what it holds.
class TScrollBox97 : public QScrollArea {
  Q_OBJECT

 public:
  explicit TScrollBox97(QWidget* parent = nullptr);
};

// Makes THintWindow97 the application's hint window and installs the popup
// menu watcher. Needs the QApplication; a second call does nothing.
void InitializeControlSet();

}  // namespace olvarn
