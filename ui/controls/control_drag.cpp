#include "ui/controls/control_drag.h"

#include <QApplication>
#include <QDrag>
#include <QDropEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <unistd.h>

namespace olvarn {

namespace {

TControlDrag* gCurrent = nullptr;
uint64_t gDragNumber = 0;

// The drag of a platform without one: while it runs, the mouse and Escape
// go to the drag, and the controls under the cursor get Qt's drag events in
// the order the platform drags deliver them: leave of the control left,
// enter of the control reached followed at once by a move, a move for every
// further mouse move, and at the release the drop when the last move was
// accepted (a leave otherwise).
class TInProcessDrag : public QObject {
 public:
  TInProcessDrag(QMimeData* data, Qt::DropActions actions, TCursor cursor)
      : FData(data), FActions(actions), FCursor(cursor) {}

  Qt::DropAction Run(const QPoint& start) {
    qApp->installEventFilter(this);
    Move(start, QGuiApplication::mouseButtons(), QGuiApplication::keyboardModifiers());
    if (!FDone) FLoop.exec();
    qApp->removeEventFilter(this);
    SetScreenCursor(crDefault);
    return FResult;
  }

  bool eventFilter(QObject* receiver, QEvent* e) override {
    // The rest of the event that ended the drag goes its usual way.
    if (FDone) return false;
    switch (e->type()) {
      case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        Move(m->globalPosition().toPoint(), m->buttons(), m->modifiers());
        return true;
      }
      case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() != Qt::LeftButton) return true;
        Drop(m->globalPosition().toPoint(), m->buttons(), m->modifiers());
        // Through the window the release reaches the control that was
        // pressed, which ends its press (no click); a release sent to a
        // control directly could reach one that was never pressed.
        return !receiver->isWindowType();
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::ShortcutOverride:
        return true;
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(e)->key() != Qt::Key_Escape) return false;
        Leave();
        Finish(Qt::IgnoreAction);
        return true;
      default:
        return false;
    }
  }

 private:
  static QWidget* DropTargetAt(const QPoint& global) {
    QWidget* w = QApplication::widgetAt(global);
    while (w != nullptr && !w->acceptDrops()) w = w->parentWidget();
    return w;
  }

  void Leave() {
    if (FTarget) {
      QDragLeaveEvent leave;
      QWidget* target = FTarget;
      FTarget = nullptr;
      QCoreApplication::sendEvent(target, &leave);
    }
    FAction = Qt::IgnoreAction;
  }

  void Move(const QPoint& global, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    if (FDone) return;
    if (!FData) {
      Leave();
      Finish(Qt::IgnoreAction);
      return;
    }
    QWidget* w = DropTargetAt(global);
    if (w != FTarget) {
      Leave();
      FTarget = w;
      if (FTarget) {
        QDragEnterEvent enter(FTarget->mapFromGlobal(global), FActions, FData, buttons, modifiers);
        QCoreApplication::sendEvent(FTarget, &enter);
        if (enter.isAccepted() && enter.dropAction() != Qt::IgnoreAction) FAction = enter.dropAction();
      }
    }
    bool accepted = false;
    if (FTarget) {
      QDragMoveEvent move(FTarget->mapFromGlobal(global), FActions, FData, buttons, modifiers);
      if (FAction != Qt::IgnoreAction) {
        move.setDropAction(FAction);
        move.accept();
      }
      QCoreApplication::sendEvent(FTarget, &move);
      accepted = move.isAccepted() && move.dropAction() != Qt::IgnoreAction;
      FAction = accepted ? move.dropAction() : Qt::IgnoreAction;
    }
    SetScreenCursor(accepted ? FCursor : crNoDrop);
  }

  void Drop(const QPoint& global, Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    if (FDone) return;
    if (!FData || !FTarget || FAction == Qt::IgnoreAction) {
      Leave();
      Finish(Qt::IgnoreAction);
      return;
    }
    QDropEvent drop(FTarget->mapFromGlobal(global), FActions, FData, buttons, modifiers);
    drop.setDropAction(FAction);
    QCoreApplication::sendEvent(FTarget, &drop);
    FTarget = nullptr;
    Finish(drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction);
  }

  void Finish(Qt::DropAction result) {
    FResult = result;
    FDone = true;
    FLoop.exit();
  }

  // Goes with the drag, which goes with its source.
  QPointer<QMimeData> FData;
  Qt::DropActions FActions;
  TCursor FCursor;
  QPointer<QWidget> FTarget;
  Qt::DropAction FAction = Qt::IgnoreAction;
  Qt::DropAction FResult = Qt::IgnoreAction;
  bool FDone = false;
  QEventLoop FLoop;
};

}  // namespace

bool PlatformHasDrag() {
  const QString name = QGuiApplication::platformName();
  return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

TControlDrag::TControlDrag(QWidget* source) : Source(source) {
  FMark = QByteArray::number(static_cast<qint64>(getpid())) + ':' + QByteArray::number(++gDragNumber);
  if (gCurrent == nullptr) gCurrent = this;
}

TControlDrag::~TControlDrag() {
  if (gCurrent == this) gCurrent = nullptr;
}

TControlDrag* TControlDrag::Current() { return gCurrent; }

TControlDrag* TControlDrag::Of(const QMimeData* data) {
  if (gCurrent == nullptr || data == nullptr || !data->hasFormat(QLatin1String(ControlDragMimeType))) return nullptr;
  return data->data(QLatin1String(ControlDragMimeType)) == gCurrent->FMark ? gCurrent : nullptr;
}

Qt::DropAction TControlDrag::Exec(const QPoint& start, TCursor dragCursor) {
  if (!Source || gCurrent != this) return Qt::IgnoreAction;
  auto* data = new QMimeData;
  data->setData(QLatin1String(ControlDragMimeType), FMark);
  QPointer<QDrag> drag = new QDrag(Source.data());
  drag->setMimeData(data);
  const QPointer<QWidget> source = Source;
  FRunning = true;
  Qt::DropAction result;
  if (PlatformHasDrag()) {
    // Qt frees the drag once it is over.
    result = drag->exec(Qt::MoveAction, Qt::MoveAction);
  } else {
    TInProcessDrag loop(drag->mimeData(), Qt::MoveAction, dragCursor);
    result = loop.Run(start);
    // The source may have gone with its children during the drag.
    if (drag) drag->deleteLater();
  }
  // This object goes with its source.
  if (source) FRunning = false;
  return result;
}

}  // namespace olvarn
