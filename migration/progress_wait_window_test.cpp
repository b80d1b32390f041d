/*
 * Checks the single progress wait window under a manual clock: how often the estimate and gauge
 * are redrawn, how a cancel click is held until the next StartProgress, and where the window is
 * placed. It also checks how the window is released and built again. Each case takes the window
 * from ProgressWaitForm, shows it with ShowWait, calls StartProgress, then feeds SetProgress while
 * moving the clock by hand. The fixture installs that clock and puts the previous one back after
 * releasing the window.
 */
#include "migration/progress_wait_window.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <cstdlib>

#include "core/date_time.h"
#include "core/main_thread_queue.h"
#include "ui/bit_btn97.h"
#include "ui/graphics.h"
#include "ui/label97.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

class ProgressWaitWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    FClock = std::make_shared<TManualClock>();
    FOldClock = SetClock(FClock);
  }
  void TearDown() override {
    // The window goes before the clock is swapped back; processEvents lets what the release queued
    // run while the manual clock is still installed.
    ReleaseProgressWaitForm();
    QCoreApplication::processEvents();
    SetClock(FOldClock);
  }
  static String Etr(TProgressWaitForm* f) { return FromQString(f->LAetr()->text()); }

  std::shared_ptr<TManualClock> FClock;
  std::shared_ptr<IClock> FOldClock;
};

TEST_F(ProgressWaitWindow, EstimateAndGaugeChangeAtMostFourTimesASecond) {
  TProgressWaitForm* f = ProgressWaitForm();
  f->ShowWait(u"Copie", u"Copie de la table ORDERS", true);
  f->StartProgress();
  // The 0 percent of StartProgress changed nothing.
  EXPECT_EQ(Etr(f), u"ETR 00:00:00");
  EXPECT_TRUE(f->LAetr()->isVisible());

  // 200 ms is under the quarter second between two redraws, so label and gauge keep their start
  // values although SetProgress still answers true.
  FClock->Advance(200);
  EXPECT_TRUE(f->SetProgress(40));  // too early: nothing shown
  EXPECT_EQ(Etr(f), u"ETR 00:00:00");
  EXPECT_EQ(f->Gauge()->value(), 0);

  FClock->Advance(100);  // 300 ms since the start
  EXPECT_TRUE(f->SetProgress(0));
  EXPECT_EQ(Etr(f), u"ETR ???");

  FClock->Advance(9700);  // 10 s, a quarter done: 30 s to go
  EXPECT_TRUE(f->SetProgress(25.4f));
  // The estimate matches elapsed × (100 − p) / p, truncated: 10 s × 74.6 / 25.4 ≈ 29.4 s shows as
  // 29; the gauge drops the fraction of 25.4.
  EXPECT_EQ(Etr(f), u"ETR 00:00:29");
  EXPECT_EQ(f->Gauge()->value(), 25);

  FClock->Advance(3590000);  // an hour, three quarters done
  EXPECT_TRUE(f->SetProgress(75));
  // 3600 s × 25 / 75 = 1200 s, shown as 00:20:00.
  EXPECT_EQ(Etr(f), u"ETR 00:20:00");
  EXPECT_EQ(f->Gauge()->value(), 75);
}

TEST_F(ProgressWaitWindow, InterruptHoldsUntilTheNextStart) {
  TProgressWaitForm* f = ProgressWaitForm();
  f->ShowWait(u"Copie", u"Copie", true);
  f->StartProgress();
  f->BUCancel()->click();
  EXPECT_FALSE(f->BUCancel()->isEnabled());  // no second click
  EXPECT_FALSE(f->SetProgress(10));  // too early for the display, still the answer
  FClock->Advance(1000);
  // A second later, past the redraw interval, the held cancel still makes the answer false.
  EXPECT_FALSE(f->SetProgress(20));
  // StartProgress clears the held cancel and enables the button again.
  f->StartProgress();
  EXPECT_TRUE(f->SetProgress(30));
  EXPECT_TRUE(f->BUCancel()->isEnabled());

  f->BUCancel()->click();
  // Shown without cancel, the window answers true despite the click before and hides its button.
  f->ShowWait(u"Copie", u"Copie", false);
  EXPECT_TRUE(f->SetProgress(30));
  EXPECT_FALSE(f->BUCancel()->isVisible());
}

TEST_F(ProgressWaitWindow, PlacementAndScreenshot) {
  // The expected values match (screen − window) / 4 in integer division: (1920 − 520) / 4 = 350,
  // and (1080 − 106) / 4 = 243.5 kept as 243.
  EXPECT_EQ(PlaceWaitCoordinate(1920, 520), 350);
  EXPECT_EQ(PlaceWaitCoordinate(1080, 106), 243);
  EXPECT_EQ(PlaceWaitCoordinate(300, 520), -55);  // truncated toward zero

  TProgressWaitForm* f = ProgressWaitForm();
  EXPECT_EQ(ProgressWaitForm(), f);  // one window per program
  f->ShowWait(u"En cours ...", u"Reprise des donn\u00E9es de ORDERS", true);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(f->pos(), QPoint(PlaceWaitCoordinate(screen.width(), 520), PlaceWaitCoordinate(screen.height(), 106)));
  EXPECT_EQ(f->size(), QSize(520, 106));
  EXPECT_EQ(f->LALibelle()->DisplayText(), u"Reprise des donn\u00E9es de ORDERS");
  EXPECT_TRUE(f->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(f->windowFlags() & Qt::FramelessWindowHint);

  f->StartProgress();
  EXPECT_TRUE(f->Timer().Enabled());
  // The timer brings the window forward once, then stops.
  EXPECT_TRUE(ProcessMessagesUntil(
      [&] {
        QCoreApplication::processEvents();
        return !f->Timer().Enabled();
      },
      30000));
  FClock->Advance(20000);
  f->SetProgress(40);
  EXPECT_TRUE(f->isVisible());

  // The picture is saved only when the variable names a non-empty folder, which is made first if
  // missing.
  if (const char* folder = std::getenv("OLVARN_SCREENSHOTS"); folder != nullptr && *folder != 0) {
    QDir().mkpath(QString::fromUtf8(folder));
    EXPECT_TRUE(f->grab().save(QString::fromUtf8(folder) + QStringLiteral("/progress_wait.png")));
  }

  ReleaseProgressWaitForm();
  EXPECT_FALSE(ProgressWaitFormExists());
  // After the release a new call builds a fresh window, hidden until ShowWait is called.
  TProgressWaitForm* second = ProgressWaitForm();
  EXPECT_TRUE(ProgressWaitFormExists());
  EXPECT_FALSE(second->isVisible());
}

}  // namespace
}  // namespace olvarn
