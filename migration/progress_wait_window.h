// The progress wait window: a small borderless window that stays on top while
// a long task runs (a picture, the task's label, a progress bar, the time
// remaining and an optional "Interrompre" button). The program keeps at most
// one (ProgressWaitForm). The task reports its percentage through
// SetProgress and reads back whether the user asked to stop.
//
// The timing rules (at most four display updates a second, the estimate of the
// time remaining) are the Qt-free TProgressWaitClock; the clock is the core's
// (core/date_time.h), so tests drive it with a manual clock.
#pragma once

#include <QWidget>
#include <memory>

#include "core/timer97.h"
#include "core/types.h"

class QLabel;
class QProgressBar;

namespace olvarn {

class TLabel97;
class TBitBtn97;

// "ETR hh:mm:ss" of the time remaining when `percent` of the work took
// `elapsed` (days), "ETR ???" when nothing is done yet.
String ProgressETRText(TDateTime elapsed, float percent);
// Where the window goes: between the top-left corner and the centre of the
// screen. Each division truncates toward zero.
int32_t PlaceWaitCoordinate(int32_t screenSize, int32_t windowSize);

// When a progress report changes the display.
class TProgressWaitClock {
 public:
  // Takes the current time as the start; the last update is the start.
  void Start();
  // Time since the start (days) when more than a quarter of a second passed
  // since the last display update (which then becomes now); -1 otherwise.
  TDateTime DueElapsed();

 private:
  TDateTime FStart = 0;
  TDateTime FLastUpdate = 0;  // elapsed time of the last display update
};

class TProgressWaitForm : public QWidget {
  Q_OBJECT

 public:
  explicit TProgressWaitForm(QWidget* parent = nullptr);
  ~TProgressWaitForm() override;

  // Caption translated, label shown as it stands; clears the stop request,
  // places the window and shows it.
  void ShowWait(const String& caption, const String& label, bool cancelVisible);
  // Shows the estimate, starts the clock, clears the stop request, enables the
  // cancel button, reports 0 percent and arms the timer that brings the window
  // forward once.
  void StartProgress();
  // True while the user has not asked to stop.
  bool SetProgress(float percent);
  void SetCancelVisible(bool visible);
  void SetWaitCaption(const String& text);
  void SetWaitLabel(const String& text);

  bool StopRequested() const { return FStopRequested; }
  // The controls, for the program's tests.
  TLabel97* LALibelle() const { return FLALibelle; }
  QLabel* LAetr() const { return FLAetr; }
  TBitBtn97* BUCancel() const { return FBUCancel; }
  QProgressBar* Gauge() const { return FGauge; }
  TTimer97& Timer() { return FTimer; }

  void BUCancelClick();
  void TimerTimer();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PlaceWindow();
  void PABackMouseDown();

  QWidget* FPABack;
  QLabel* FImage1;
  TLabel97* FLALibelle;
  QLabel* FLAetr;
  TBitBtn97* FBUCancel;
  QProgressBar* FGauge;
  TTimer97 FTimer;
  TProgressWaitClock FClock;
  bool FStopRequested = false;
  bool FCancelVisible = true;
};

// The program's window, created (hidden) on the first call.
TProgressWaitForm* ProgressWaitForm();
// Releases the window when there is one (freed once pending events are
// handled); the next ProgressWaitForm makes a new one.
void ReleaseProgressWaitForm();
// Whether the program holds a window now (for tests).
bool ProgressWaitFormExists();

}  // namespace olvarn
