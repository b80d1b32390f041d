// The drag and drop of controls: a control drags itself, every control the
// cursor passes that takes drops is asked whether it accepts (entering,
// moving, leaving), the one under the cursor at the release gets the drop
// when it accepted, and the source learns the target at the end.
//
// It runs on Qt's drag and drop: a QDrag whose data is the mark of the drag
// (our own MIME type holding this process and the drag's number). A control
// takes part only in a drag this process started, and reads the source from
// the drag under way here, never from the data. On platforms that have no
// drag of their own (offscreen, minimal) the same Qt drag events are
// delivered by an in-process loop over the mouse events instead.
#pragma once

#include <QByteArray>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/graphics.h"

class QMimeData;

namespace olvarn {

// In the platform's declaration order.
enum TDragState : uint8_t { dsDragEnter, dsDragLeave, dsDragMove };

// The source of a drag is the control that drags itself; points are in the
// client coordinates of the receiving control (of the target for OnEndDrag).
using TStartDragEvent = std::function<void(QObject* sender)>;
using TDragOverEvent =
    std::function<void(QObject* sender, QObject* source, int32_t x, int32_t y, TDragState state, bool& accept)>;
using TDragDropEvent = std::function<void(QObject* sender, QObject* source, int32_t x, int32_t y)>;
// target is nullptr when the drag ended without a drop.
using TEndDragEvent = std::function<void(QObject* sender, QObject* target, int32_t x, int32_t y)>;

constexpr char ControlDragMimeType[] = "application/x-olvarn-control-drag";

// The drag under way in this process; there is at most one.
class TControlDrag {
 public:
  explicit TControlDrag(QWidget* source);
  ~TControlDrag();
  TControlDrag(const TControlDrag&) = delete;
  TControlDrag& operator=(const TControlDrag&) = delete;

  static TControlDrag* Current();
  // The current drag when the data is its mark, else nullptr.
  static TControlDrag* Of(const QMimeData* data);

  QPointer<QWidget> Source;
  // The control that took the drop, and where (its client coordinates).
  QPointer<QWidget> Target;
  QPoint DropPoint;

  // Runs the drag to its end from the global point the cursor is at:
  // QDrag::exec where the platform drags, the in-process loop elsewhere.
  // The cursor shows dragCursor over a control that accepts, crNoDrop
  // elsewhere, in the in-process loop (the platform draws its own).
  Qt::DropAction Exec(const QPoint& start, TCursor dragCursor);
  // Inside Exec.
  bool Running() const { return FRunning; }

 private:
  QByteArray FMark;
  bool FRunning = false;
};

// Whether the platform runs drags itself (false on offscreen and minimal).
bool PlatformHasDrag();

}  // namespace olvarn
