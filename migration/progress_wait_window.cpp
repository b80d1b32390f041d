/*
 * Shows one borderless, always-on-top progress window for long migration tasks and keeps it behind
 * a static QPointer. ShowWait sets caption and label and places the window; StartProgress starts
 * the clock and a one-shot timer; each later SetProgress updates the gauge and time estimate only
 * when more than a quarter second has passed since the last update, pumps Qt and migration
 * messages, and reports whether the cancel button was clicked. ReleaseProgressWaitForm hides the
 * window and schedules its deletion, so the next ProgressWaitForm builds a new one.
 */
#include "migration/progress_wait_window.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "core/date_time.h"
#include "core/multi_lang.h"
#include "migration/migration_module.h"
#include "ui/bit_btn97.h"
#include "ui/label97.h"
#include "ui/graphics.h"

namespace olvarn {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// Qt events go first, so clicks such as the cancel button are handled before the migration's own
// messages.
void ProcessWaitMessages() {
  QCoreApplication::processEvents();
  ProcessMigrationMessages();
}

// QPointer becomes null when the widget is destroyed, so the stored form never dangles.
QPointer<TProgressWaitForm>& TheForm() {
  static QPointer<TProgressWaitForm> form;
  return form;
}

}  // namespace

String ProgressETRText(TDateTime elapsed, float percent) {
  if (percent <= 0) return u"ETR ???";
  // The remaining time scales the elapsed time by the share still to do: 25 percent after 10
  // minutes gives 10 / 25 * 75 = 30 minutes.
  const TDateTime remaining = elapsed / percent * (100 - percent);
  return u"ETR " + FormatDateTime(u"hh:nn:ss", remaining);
}

int32_t PlaceWaitCoordinate(int32_t screenSize, int32_t windowSize) {
  // A 1920-pixel screen and the 520-pixel window give (960 - 260) / 2 = 350; 1080 and 106 give
  // (540 - 53) / 2 = 243.
  return (screenSize / 2 - windowSize / 2) / 2;
}

void TProgressWaitClock::Start() {
  FStart = Now();
  FLastUpdate = 0;
}

TDateTime TProgressWaitClock::DueElapsed() {
  const TDateTime elapsed = Now() - FStart;
  // TDateTime counts days, so multiplying by 86400 compares seconds; right after Start this yields
  // -1 until a quarter second has passed.
  if ((elapsed - FLastUpdate) * kSecondsPerDay <= 0.25) return -1;
  FLastUpdate = elapsed;
  return elapsed;
}

TProgressWaitForm::TProgressWaitForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setWindowTitle(ToQString(u"En cours ..."));
  setFixedSize(520, 106);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(11);
  setFont(font);

  // One pixel of the black form shows around the white panel.
  FPABack = new QWidget(this);
  // 1 + 518 + 1 fills the 520 by 106 window, leaving the one-pixel black frame.
  FPABack->setGeometry(1, 1, 518, 104);
  FPABack->setAutoFillBackground(true);
  QPalette white = FPABack->palette();
  white.setColor(QPalette::Window, Qt::white);
  FPABack->setPalette(white);

  FImage1 = new QLabel(FPABack);
  FImage1->setGeometry(0, 0, 103, 104);
  FImage1->setAttribute(Qt::WA_TranslucentBackground);

  FLALibelle = new TLabel97(FPABack);
  FLALibelle->SetAutoSize(false);
  FLALibelle->setGeometry(118, 19, 290, 18);
  FLALibelle->SetEllipsis(true);
  TFont labelFont;
  labelFont.Name = u"Arial";
  labelFont.Size = 11;  // 15 pixels at 96 pixels per inch
  labelFont.Style = fsBold | fsItalic;
  FLALibelle->SetFont(labelFont);
  FLALibelle->SetCaption(u"En cours...");

  FLAetr = new QLabel(ToQString(u"ETR 00:00:00"), FPABack);
  FLAetr->setGeometry(118, 50, 100, 14);  // room for the whole estimate in the fonts found here
  QPalette shadow = FLAetr->palette();
  shadow.setColor(QPalette::WindowText, QColor(0xA0, 0xA0, 0xA0));
  FLAetr->setPalette(shadow);
  FLAetr->hide();

  FBUCancel = new TBitBtn97(FPABack);
  FBUCancel->setGeometry(415, 16, 87, 27);
  FBUCancel->SetCaption(u"Interrompre");
  connect(FBUCancel, &QPushButton::clicked, this, [this] { BUCancelClick(); });

  FGauge = new QProgressBar(FPABack);
  FGauge->setGeometry(118, 65, 384, 21);
  FGauge->setRange(0, 100);
  FGauge->setValue(0);
  FGauge->setTextVisible(false);

  // The cancel button is left out of the filter, so its clicks reach it instead of starting a
  // window drag.
  for (QWidget* w : {FPABack, static_cast<QWidget*>(FImage1), static_cast<QWidget*>(FLALibelle),
                     static_cast<QWidget*>(FLAetr), static_cast<QWidget*>(FGauge)})
    w->installEventFilter(this);

  // The timer stays off until StartProgress arms it, and it fires 100 ms later.
  FTimer.SetEnabled(false);
  FTimer.SetInterval(100);
  FTimer.OnTimer = [this](TObject*) { TimerTimer(); };
}

TProgressWaitForm::~TProgressWaitForm() = default;

void TProgressWaitForm::ShowWait(const String& caption, const String& label, bool cancelVisible) {
  SetWaitCaption(TranslateThreadText(caption));
  FLALibelle->SetUntranslatedText(label);
  SetCancelVisible(cancelVisible);
  FStopRequested = false;
  PlaceWindow();
  show();
}

void TProgressWaitForm::StartProgress() {
  FLAetr->show();
  FClock.Start();
  FStopRequested = false;
  FBUCancel->setEnabled(true);
  // Right after FClock.Start this usually changes nothing, since a quarter second has not passed
  // yet; it only resets nothing and reads the stop flag.
  SetProgress(0);
  ProcessWaitMessages();
  FTimer.SetEnabled(true);
}

bool TProgressWaitForm::SetProgress(float percent) {
  const TDateTime elapsed = FClock.DueElapsed();
  if (elapsed >= 0) {
    FLAetr->setText(ToQString(ProgressETRText(elapsed, percent)));
    // The gauge takes whole percents, rounded to the nearest: 42.6 shows as 43.
    FGauge->setValue(static_cast<int>(std::lround(percent)));
    ProcessWaitMessages();
  }
  // The stop flag is returned even when the display was not updated, so a request is seen on the
  // next call.
  return !FStopRequested;
}

void TProgressWaitForm::SetCancelVisible(bool visible) {
  FCancelVisible = visible;
  FBUCancel->setVisible(visible);
}

void TProgressWaitForm::SetWaitCaption(const String& text) { setWindowTitle(ToQString(text)); }

void TProgressWaitForm::SetWaitLabel(const String& text) {
  FLALibelle->SetUntranslatedText(text);
  // The label is repainted and messages are pumped at once, so a new label shows while a long step
  // is still running.
  FLALibelle->repaint();
  ProcessWaitMessages();
}

void TProgressWaitForm::BUCancelClick() {
  FStopRequested = true;
  // Disabling the button keeps a second click from counting; StartProgress enables it again.
  FBUCancel->setEnabled(false);
}

void TProgressWaitForm::TimerTimer() {
  // Disabling itself first makes the timer fire only once per StartProgress.
  FTimer.SetEnabled(false);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // Changing a window flag on a visible Qt widget hides it, so it is shown again here.
  show();
  if (QGuiApplication::platformName() != QStringLiteral("offscreen")) raise();  // no stacking there
  ProcessWaitMessages();
}

void TProgressWaitForm::PlaceWindow() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  move(PlaceWaitCoordinate(area.width(), width()), PlaceWaitCoordinate(area.height(), height()));
}

void TProgressWaitForm::PABackMouseDown() {
  // The borderless window moves with the mouse from any of its parts, as
  // from a caption bar.
  if (QWindow* w = windowHandle()) w->startSystemMove();
}

bool TProgressWaitForm::eventFilter(QObject* watched, QEvent* event) {
  // Only a left-button press is consumed, and it starts a system move; every other event goes
  // through.
  if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    PABackMouseDown();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

TProgressWaitForm* ProgressWaitForm() {
  QPointer<TProgressWaitForm>& form = TheForm();
  // Built on first use, with no parent, and left hidden until ShowWait.
  if (!form) form = new TProgressWaitForm();
  return form.data();
}

void ReleaseProgressWaitForm() {
  QPointer<TProgressWaitForm>& form = TheForm();
  if (!form) return;
  form->hide();
  form->Timer().SetEnabled(false);
  form->deleteLater();
  // The pointer is cleared at once, so ProgressWaitFormExists turns false before deleteLater
  // actually frees the widget.
  form = nullptr;
}

bool ProgressWaitFormExists() { return !TheForm().isNull(); }

}  // namespace olvarn
