// Rows dragged between two grids of one window with the mouse, through Qt's
// drag and drop (on the offscreen platform the in-process drag loop).
#include "ui/controls/control_drag.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QMimeData>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <vector>

#include "core/format.h"
#include "ui/controls/test_support/control_test_support.h"
#include "ui/controls/virtual_grid.h"

namespace olvarn {
namespace {

// Refuses the drag of every line whose caption starts with "g".
class TPickyGrid : public TIVirtualGrid {
 public:
  using TIVirtualGrid::TIVirtualGrid;
  void DoCanDragNode(TTreeNode node, bool& allow) override {
    ++Asked;
    const auto* line = static_cast<const TIVirtualGridLine*>(node);
    allow = !line->GetCellText(0).starts_with(u"g");
  }
  int Asked = 0;
};

const char* StateName(TDragState s) { return s == dsDragEnter ? "enter" : s == dsDragMove ? "move" : "leave"; }

class ControlDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    Window = std::make_unique<QWidget>();
    Window->resize(700, 200);
    Source = new TPickyGrid(Window.get());
    Source->setObjectName(QStringLiteral("source"));
    Source->setGeometry(10, 10, 320, 150);
    Target = new TIVirtualGrid(Window.get());
    Target->setObjectName(QStringLiteral("target"));
    Target->setGeometry(370, 10, 320, 150);
    for (TIVirtualGrid* g : {static_cast<TIVirtualGrid*>(Source), Target}) {
      g->Columns().AddColumn(u"Name", taLeftJustify, iskText);
      g->Columns().AddColumn(u"Size", taRightJustify, iskNumeric);
    }
    const char16_t* names[] = {u"alpha", u"beta", u"gamma"};
    Source->SetRowCount(3);
    for (int r = 0; r < 3; ++r) {
      Source->Lines()[r]->SetCellText(0, names[r]);
      Source->Lines()[r]->SetCellText(1, IntToStr(10 * (r + 1)));
    }
    Source->AutoDrag = true;
    Source->OnStartDrag = [this](QObject* sender) { Log.push_back("start " + Name(sender)); };
    Source->OnEndDrag = [this](QObject* sender, QObject* target, int32_t, int32_t) {
      Log.push_back("end " + Name(sender) + " " + Name(target));
    };
    // The source takes part as a target too, and declines.
    Source->SetOnDragOver([this](QObject* sender, QObject*, int32_t, int32_t, TDragState state, bool& accept) {
      Log.push_back("over " + Name(sender) + " " + StateName(state));
      accept = false;
    });
    Target->SetOnDragOver([this](QObject* sender, QObject* source, int32_t, int32_t, TDragState state, bool& accept) {
      Log.push_back("over " + Name(sender) + " " + StateName(state));
      accept = TargetAccepts && source == Source;
    });
    Target->OnDragDrop = [this](QObject* sender, QObject* source, int32_t x, int32_t y) {
      Log.push_back("drop " + Name(sender));
      DropAt = QPoint(x, y);
      TIVirtualGridLine* from = static_cast<TIVirtualGrid*>(source)->FocusedLine();
      if (from == nullptr) return;
      const int row = Target->RowCount();
      Target->SetRowCount(row + 1);
      for (int c = 0; c < 2; ++c) Target->Lines()[row]->SetCellText(c, from->GetCellText(c));
    };
    Window->show();
    Window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Window.get()));
  }
  void TearDown() override { Window.reset(); }

  static std::string Name(QObject* o) { return o == nullptr ? "none" : o->objectName().toStdString(); }
  // The log with repeated moves over one control counted once: how many
  // moves a platform's drag reports between two points is its own.
  std::vector<std::string> Sequence() const {
    std::vector<std::string> out;
    for (const std::string& e : Log)
      if (out.empty() || out.back() != e || !e.ends_with(" move")) out.push_back(e);
    return out;
  }
  // Presses a row of the source; the system cursor goes there first, where a
  // platform's drag begins.
  void PressSource(int row) {
    QCursor::setPos(Source->mapToGlobal(QPoint(60, RowY(row))));
    QTest::mousePress(Win(), Qt::LeftButton, Qt::NoModifier, At(Source, 60, RowY(row)));
  }
  QWindow* Win() { return Window->windowHandle(); }
  // A point of a grid in the window's coordinates.
  QPoint At(QWidget* grid, int x, int y) { return grid->mapTo(Window.get(), QPoint(x, y)); }
  static int RowY(int r) { return 18 + r * 18 + 9; }

  // Qt's drag runs an event loop of its own until the release: the steps of
  // the mouse inside it run once the drag is under way.
  void DuringDrag(std::function<void()> steps) {
    Steps = std::move(steps);
    QTimer::singleShot(0, Window.get(), [this] { RunStepsInDrag(); });
  }
  void RunStepsInDrag() {
    if (TControlDrag::Current() != nullptr && TControlDrag::Current()->Running())
      Steps();
    else if (++Attempts < 3000)
      QTimer::singleShot(10, Window.get(), [this] { RunStepsInDrag(); });
  }

  std::unique_ptr<QWidget> Window;
  TPickyGrid* Source = nullptr;
  TIVirtualGrid* Target = nullptr;
  bool TargetAccepts = true;
  std::vector<std::string> Log;
  QPoint DropAt;
  std::function<void()> Steps;
  int Attempts = 0;
};

TEST_F(ControlDrag, ARowDraggedOntoAnotherGridIsDroppedThereWithTheEventsInOrder) {
  PressSource(1);  // beta
  ASSERT_EQ(Source->FocusedLine(), Source->Lines()[1]);
  DuringDrag([this] {
    QTest::mouseMove(Win(), At(Source, 80, RowY(1) + 6));
    QTest::mouseMove(Win(), At(Target, 100, 40));
    QTest::mouseMove(Win(), At(Target, 110, 45));
    QTest::mouseRelease(Win(), Qt::LeftButton, Qt::NoModifier, At(Target, 110, 45));
  });
  // Three pixels down from the press starts the drag.
  QTest::mouseMove(Win(), At(Source, 60, RowY(1) + 3));
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Source->Dragging() && !Log.empty() && Log.back().starts_with("end"); },
                              30000));
  const std::vector<std::string> expected = {
      "start source",                           // at once, before any target is asked
      "over source enter", "over source move",  // where the drag begins, and on
      "over source leave", "over target enter", "over target move",  //
      "drop target", "end source target"};
  EXPECT_EQ(Sequence(), expected);
  ASSERT_EQ(Target->RowCount(), 1);
  EXPECT_EQ(Target->Lines()[0]->GetCellText(0), u"beta");
  EXPECT_EQ(Target->Lines()[0]->GetCellText(1), u"20");
  EXPECT_EQ(DropAt, QPoint(110, 45));
  EXPECT_EQ(Source->Asked, 1);
  EXPECT_EQ(TControlDrag::Current(), nullptr);
  // The release ended the press: no click, no edit, and the next press is a new one.
  EXPECT_EQ(Source->DownTime, TInteractiveCustomControl::NoPress);
  EXPECT_TRUE(SaveScreenshot(Window->grab().toImage(), "control_drag_dropped"));
}

TEST_F(ControlDrag, RefusedRowsDoNotDragAndADeclinedDropEndsWithoutTarget) {
  // gamma: DoCanDragNode refuses, nothing starts however far the mouse goes.
  PressSource(2);
  QTest::mouseMove(Win(), At(Source, 60, RowY(2) + 4));
  QTest::mouseMove(Win(), At(Target, 60, 40));
  QTest::mouseRelease(Win(), Qt::LeftButton, Qt::NoModifier, At(Target, 60, 40));
  EXPECT_GE(Source->Asked, 1);
  EXPECT_FALSE(Source->Dragging());
  EXPECT_TRUE(Log.empty());

  // alpha drags, but the target declines: the release drops nothing.
  TargetAccepts = false;
  PressSource(0);
  DuringDrag([this] {
    QTest::mouseMove(Win(), At(Target, 100, 40));
    QTest::mouseRelease(Win(), Qt::LeftButton, Qt::NoModifier, At(Target, 100, 40));
  });
  QTest::mouseMove(Win(), At(Source, 64, RowY(0)));
  ASSERT_TRUE(QTest::qWaitFor([this] { return !Source->Dragging() && !Log.empty() && Log.back().starts_with("end"); },
                              30000));
  const std::vector<std::string> expected = {"start source",      "over source enter", "over source move",
                                             "over source leave", "over target enter", "over target move",
                                             "over target leave", "end source none"};
  EXPECT_EQ(Sequence(), expected);
  EXPECT_EQ(Target->RowCount(), 0);
}

TEST_F(ControlDrag, OnlyTheDragUnderWayInThisProcessReachesTheHandlers) {
  // A drag from elsewhere carrying our type with another mark, and one of
  // another type: neither is taken, and no handler is asked.
  for (const QByteArray& mark : {QByteArray("1:1"), QByteArray()}) {
    QMimeData data;
    if (mark.isEmpty())
      data.setText(QStringLiteral("beta"));
    else
      data.setData(QLatin1String(ControlDragMimeType), mark);
    QDragEnterEvent enter(QPoint(20, 20), Qt::MoveAction | Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Target, &enter);
    EXPECT_FALSE(enter.isAccepted()) << mark.toStdString();
    QDropEvent drop(QPointF(20, 20), Qt::MoveAction, &data, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Target, &drop);
    EXPECT_FALSE(drop.isAccepted()) << mark.toStdString();
  }
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Target->RowCount(), 0);
  // A control without OnDragOver takes no drops at all.
  EXPECT_TRUE(Target->acceptDrops());
  Target->SetOnDragOver(nullptr);
  EXPECT_FALSE(Target->acceptDrops());
}

}  // namespace
}  // namespace olvarn
