/*
 * Backs the window layer's clipboard with Qt's application clipboard unless a replacement has been
 * installed. Clipboard() returns the replacement when one is set, otherwise a function-local Qt
 * instance. SetClipboard() moves the new one in and returns the previous one; passing nullptr
 * brings back the Qt instance.
 */
#include "ui/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "ui/graphics.h"

namespace olvarn {

namespace {

// Both methods accept a null QGuiApplication::clipboard(): setting then does nothing and getting
// returns an empty String.
class TQtClipboard final : public IClipboard {
 public:
  void SetText(const String& text) override {
    if (QClipboard* c = QGuiApplication::clipboard()) c->setText(ToQString(text));
  }
  String GetText() const override {
    QClipboard* c = QGuiApplication::clipboard();
    return c ? FromQString(c->text()) : String();
  }
};

std::unique_ptr<IClipboard>& Replacement() {
  static std::unique_ptr<IClipboard> r;
  return r;
}

}  // namespace

IClipboard& Clipboard() {
  static TQtClipboard system;
  return Replacement() ? *Replacement() : static_cast<IClipboard&>(system);
}

std::unique_ptr<IClipboard> SetClipboard(std::unique_ptr<IClipboard> clipboard) {
  std::unique_ptr<IClipboard> old = std::move(Replacement());
  Replacement() = std::move(clipboard);
  return old;
}

}  // namespace olvarn
