/*
 * Draws hints in a frameless tooltip window that does not take focus, and routes the application's
 * tooltips and popup-menu activity through a single event filter. The hint text is translated,
 * except for a trailing parenthesis, then measured with a TCanvas on a throwaway 1×1 image,
 * painted into a back buffer and copied in the paint event. The filter, installed once on the
 * application, creates a shared hint window when the first tooltip appears. It hides that window
 * on leave, mouse press or key press, and sends popup enter, exit and hover messages to the active
 * window.
 */
#include "ui/hint_window97.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include "ui/bit_btn97.h"
#include "ui/multi_lang_hook.h"

namespace olvarn {

// ------------------------------------------------------------------ hint window

THintWindow97::THintWindow97(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  Font.Color = clInfoText;
}

String THintWindow97::HintText(const String& hint) {
  // Example: "Save file (Ctrl+S)" translates "Save file" and appends " (Ctrl+S)" unchanged;
  // "Save(Ctrl+S)" also gets a blank inserted before "(". A "(" at index 0 sends the whole hint to
  // translation.
  if (!hint.empty() && hint.back() == u')') {
    const size_t open = hint.rfind(u'(');
    if (open != String::npos && open >= 1) {
      // Before the blank in front of "(", when there is one.
      const size_t end = hint[open - 1] == u' ' ? open - 1 : open;
      return uimultilang::TranslateIfMultiLang(hint.substr(0, end), true) + u' ' + hint.substr(open);
    }
  }
  return uimultilang::TranslateIfMultiLang(hint, true);
}

TRect THintWindow97::CalcHintRect(int32_t maxWidth, const String& hint) const {
  // The probe image only gives the canvas a paint target; with DT_CALCRECT nothing is drawn.
  QImage probe(1, 1, QImage::Format_ARGB32);
  TCanvas c(&probe);
  c.Font = Font;
  TRect r{0, 0, maxWidth, 0};
  c.DrawText(hint, r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  // Padding around the measured text, which PaintToImage draws starting at (2, 2).
  r.Right += 6;
  r.Bottom += 2;
  return r;
}

void THintWindow97::ActivateHint(const QPoint& globalPos, const String& hint) {
  FText = HintText(hint);
  const QScreen* s = QGuiApplication::screenAt(globalPos);
  // Wraps at half the available width of the screen under the point, or at 400 pixels when no
  // screen is found there.
  const int32_t maxWidth = s ? s->availableGeometry().width() / 2 : 400;
  const TRect r = CalcHintRect(maxWidth, FText);
  setGeometry(globalPos.x(), globalPos.y(), r.Width(), r.Height());
  show();
  update();
}

QImage THintWindow97::PaintToImage() {
  // At least 1×1, so the image is valid before the window has a size.
  QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  TCanvas c(&img);
  c.Brush.Color = clInfoBk;
  c.FillRect({0, 0, img.width(), img.height()});
  c.Font = Font;
  // A clear brush keeps DrawText from painting over the info background.
  c.Brush.Style = bsClear;
  TRect r{2, 2, img.width(), img.height()};
  c.DrawText(FText, r, DT_WORDBREAK | DT_NOPREFIX);
  return img;
}

void THintWindow97::paintEvent(QPaintEvent*) {
  const QImage img = PaintToImage();
  QPainter p(this);
  p.drawImage(0, 0, img);
}

// ------------------------------------------------------------------ scroll box

TScrollBox97::TScrollBox97(QWidget* parent) : QScrollArea(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The content widget keeps its own size, and scroll bars appear when it exceeds the viewport.
  setWidgetResizable(false);
}

// ------------------------------------------------------------------ filters

namespace {

// Shows tooltips through THintWindow97 and reports popup menus to the
// active window.
class TControlSetFilter : public QObject {
 public:
  explicit TControlSetFilter(QObject* parent) : QObject(parent) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    switch (e->type()) {
      case QEvent::ToolTip: {
        auto* w = qobject_cast<QWidget*>(watched);
        // Returning false leaves widgets without tooltip text to Qt's default handling; returning
        // true below suppresses Qt's own tooltip.
        if (!w || w->toolTip().isEmpty()) return false;
        auto* he = static_cast<QHelpEvent*>(e);
        if (!FHint) FHint = new THintWindow97();
        FHint->ActivateHint(he->globalPos() + QPoint(0, 20), FromQString(w->toolTip()));
        return true;
      }
      case QEvent::Leave:
      case QEvent::MouseButtonPress:
      case QEvent::KeyPress:
        // Returning false lets these events still reach their targets.
        if (FHint && FHint->isVisible() && watched != FHint) FHint->hide();
        return false;
      case QEvent::Show:
        if (auto* m = qobject_cast<QMenu*>(watched)) {
          // A menu gets its Show event each time it opens, so the property makes sure the hovered
          // connection is added only once per menu.
          if (!m->property("olvarnWatched").toBool()) {
            m->setProperty("olvarnWatched", true);
            QObject::connect(m, &QMenu::hovered, m, [](QAction* a) {
              SendMessage(QApplication::activeWindow(), WM_MENUSELECT, reinterpret_cast<intptr_t>(a), 0);
            });
          }
          SendMessage(QApplication::activeWindow(), WM_POPUPMENU_ENTER);
        }
        return false;
      case QEvent::Hide:
        if (qobject_cast<QMenu*>(watched)) SendMessage(QApplication::activeWindow(), WM_POPUPMENU_EXIT);
        return false;
      default:
        return false;
    }
  }

 private:
  // Becomes null if the hint window is destroyed, and the next tooltip then creates a new one.
  QPointer<THintWindow97> FHint;
};

}  // namespace

void InitializeControlSet() {
  static bool done = false;
  // Without an application the call returns before setting done, so a later call can still install
  // the filter.
  if (done || !qApp) return;
  done = true;
  DisabledTextColor();
  qApp->installEventFilter(new TControlSetFilter(qApp));
}

}  // namespace olvarn
