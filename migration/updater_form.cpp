#include "migration/updater_form.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/scope_exit.h"
#include "migration/updater_database.h"
#include "ui/program_scope.h"

namespace olvarn {

namespace {

QString Q(const String& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
String S(const QString& s) { return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

const char16_t kIntroText[] =
    u"This utility will perform the creation of additionnal DB Structures for \u00A4MODULE\u00A4. \r\n"
    u"If the database is not a v\u00A4VER\u00A4, this utility will report an error and do nothing more.";
const char16_t kBackupQuestion[] =
    u"Assurez-vous d'avoir bien sauvegard\u00E9 vos bases,\r\nsi un probl\u00E8me survient, il faudra repartir d'une\r\n"
    u"version sauvegard\u00E9e avant de migrer \u00E0 nouveau.\r\n\r\nD\u00E9marrer maintenant?";
const char16_t kStopQuestion[] =
    u"La mise \u00E0 jour est en cours.\r\nL'interrompre et fermer la fen\u00EAtre?\r\n\r\n"
    u"Ce qui n'est pas encore valid\u00E9 sera annul\u00E9; une nouvelle mise \u00E0 jour reprendra le reste.";

// Places of the controls (pixels at 96 dpi).
constexpr int kAliasTop = 84;
constexpr int kAliasLines = 3;
constexpr int kProgressTop = 157;

}  // namespace

TForm1::TForm1(TUpdaterConstants constants, QWidget* parent)
    : QWidget(parent), FConstants(std::move(constants)), FRunner(this) {
  setFixedSize(503, 207);
  setWindowTitle(Q(FConstants.FormCaption));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  setPalette(pal);
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(11);
  setFont(f);
  const int lineHeight = QFontMetrics(f).lineSpacing();

  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(8, 8, 379, 72);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette navy = Label1->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  Label1->setPalette(navy);
  Label1->setText(Q(kIntroText));

  // Three lines (the alias file, the main and the archive alias), all of
  // them above the progress label.
  LbAliasInfo = new QLabel(this);
  LbAliasInfo->setObjectName(QStringLiteral("LbAliasInfo"));
  LbAliasInfo->setGeometry(6, kAliasTop, 489, std::min(kAliasLines * lineHeight + 4, kProgressTop - 2 - kAliasTop));
  LbAliasInfo->setAlignment(Qt::AlignRight | Qt::AlignTop);
  LbAliasInfo->setTextFormat(Qt::PlainText);

  LAProgress = new QLabel(this);
  LAProgress->setObjectName(QStringLiteral("LAProgress"));
  LAProgress->setGeometry(9, kProgressTop, 300, 14);
  LAProgress->setTextFormat(Qt::PlainText);
  LAProgress->hide();

  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setGeometry(9, 172, 297, 16);
  ProgressBar->setRange(0, 100);
  ProgressBar->setTextVisible(false);
  ProgressBar->hide();

  ACPerformMigration = new QAction(QStringLiteral("&Start Migration !"), this);
  ACPerformMigration->setObjectName(QStringLiteral("ACPerformMigration"));
  ACExit = new QAction(QStringLiteral("&Exit"), this);
  ACExit->setObjectName(QStringLiteral("ACExit"));
  QObject::connect(ACPerformMigration, &QAction::triggered, this, [this] { ACPerformMigrationExecute(); });
  QObject::connect(ACExit, &QAction::triggered, this, [this] { ACExitExecute(); });

  QFont bold = font();
  bold.setBold(true);
  BUStart = new QPushButton(this);
  BUStart->setObjectName(QStringLiteral("BUStart"));
  BUStart->setGeometry(321, 167, 113, 25);
  BUStart->setFont(bold);
  BindButton(BUStart, ACPerformMigration);
  BUExit = new QPushButton(this);
  BUExit->setObjectName(QStringLiteral("BUExit"));
  BUExit->setGeometry(449, 167, 49, 25);
  BUExit->setFont(bold);
  BindButton(BUExit, ACExit);
}

TForm1::~TForm1() = default;

void TForm1::BindButton(QPushButton* button, QAction* action) {
  auto sync = [button, action] {
    button->setText(action->text());
    button->setEnabled(action->isEnabled());
  };
  sync();
  QObject::connect(action, &QAction::changed, button, sync);
  QObject::connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!FShown) {
    FShown = true;
    FormShow();
  }
}

void TForm1::Stop() {
  if (FRun != nullptr) FRun->RequestCancel();
  ShowProgress(u"Stopping...");
}

void TForm1::CloseQuestionsBeforeRun() {
  // Closed while a question before the run is open: the run does not start,
  // and the box goes with the window.
  FClosedBeforeRun = true;
  for (int i = 0; i < 8; ++i) {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr || box == this) break;
    box->close();
    if (box == QApplication::activeModalWidget()) box->hide();
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The run, once it goes, is confirmed: its questions came before.
  const auto ask = [] { return QuestionDlg(kStopQuestion, false, qkQuestion | qkDefaultNo); };
  if (FRunner.HoldClose(event, true, ask, [this] { Stop(); })) return;
  if (FAskingBeforeRun) CloseQuestionsBeforeRun();
  QWidget::closeEvent(event);
}

void TForm1::CloseWithoutAsking() {
  // During a run a stop answered yes; else the window closes, with the box
  // open over it, if any (a question before the run: nothing starts).
  FRunner.CloseWithoutAsking(true, [this] { Stop(); });
}

void TForm1::FormShow() {
  setWindowTitle(Q(WindowTitleText()));
  String intro = StringReplace(kIntroText, u"\u00A4VER\u00A4", FConstants.VersionText);
  intro = StringReplace(intro, u"\u00A4MODULE\u00A4",
                        FConstants.IntroName.empty() ? FConstants.ModuleKey : FConstants.IntroName);
  Label1->setText(Q(intro));
  FAliasInfo = UpdaterAliasInfoText();
  ShowAliasInfo();
  LbAliasInfo->show();
}

void TForm1::ShowAliasInfo() {
  // A long path loses its middle, not its start or its file name; the whole
  // text is the label's tool tip.
  const QFontMetrics metrics(LbAliasInfo->font());
  const QStringList lines = Q(FAliasInfo).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  QStringList shown;
  for (const QString& line : lines) shown << metrics.elidedText(line, Qt::ElideMiddle, LbAliasInfo->width() - 2);
  LbAliasInfo->setText(shown.join(QLatin1Char('\n')));
  LbAliasInfo->setToolTip(Q(FAliasInfo).trimmed().replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void TForm1::ShowProgress(const String& text) {
  LAProgress->setText(QFontMetrics(LAProgress->font()).elidedText(Q(text), Qt::ElideRight, LAProgress->width()));
  LAProgress->setToolTip(Q(text));
}

void TForm1::MigrationProgress(const String& status, float percent) {
  ShowProgress(status);
  // Halves go to the even neighbour (the default rounding mode).
  ProgressBar->setValue(static_cast<int>(std::nearbyint(percent)));
}

void TForm1::ACExitExecute() { close(); }

void TForm1::ACPerformMigrationExecute() {
  if (FRunner.Going() || FAskingBeforeRun) return;
  FClosedBeforeRun = false;
  bool backup = false;
  {
    FAskingBeforeRun = true;
    TScopeExit asked([this] { FAskingBeforeRun = false; });
    backup = QuestionDlg(kBackupQuestion, false, qkQuestion);
  }
  if (!backup || FClosedBeforeRun) return;
  ACPerformMigration->setEnabled(false);
  ACExit->setEnabled(false);
  std::exception_ptr failure;
  String failureText;
  bool ran = false;
  try {
    ran = PerformMigration();
  } catch (const Exception& e) {
    failure = std::current_exception();
    failureText = e.Message();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failureText = Utf8ToUtf16(e.what());
  }
  ACExit->setEnabled(true);
  if (!ran && !failure) {
    // Cancelled before any connexion: nothing happened, Start may be pressed again.
    LAProgress->hide();
    ProgressBar->hide();
    ACPerformMigration->setEnabled(true);
    return;
  }
  // One run per program start: Start stays disabled.
  FExitCode = failure ? 1 : 0;
  if (failure) {
    LAProgress->hide();
    ProgressBar->hide();
    LogMessage(u"Update failed : " + failureText);
    bool cancelled = false;
    try {
      std::rethrow_exception(failure);
    } catch (const EUpdateCancelled&) {
      cancelled = true;
    } catch (...) {
    }
    // A run stopped by the user is no crash.
    if (!cancelled) HandleApplicationException(failure);
  }
  FRunner.CloseIfAsked();
}

std::optional<String> TForm1::InputPassword() {
  QInputDialog box(this);
  box.setWindowTitle(QStringLiteral("Password"));
  box.setLabelText(QStringLiteral("Enter Password"));
  box.setInputMode(QInputDialog::TextInput);
  box.setTextEchoMode(QLineEdit::Password);
  box.setTextValue(QString());
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  return S(box.textValue());
}

bool TForm1::PerformMigration() {
  ProgressBar->setValue(0);
  ProgressBar->show();
  LAProgress->show();
  ShowProgress(u"Check Databases Version...");

  const String defaultPassword = ReadSettingsString(kDefaultPasswordSection, kDefaultPasswordKey, {});
  String password;
  {
    FAskingBeforeRun = true;
    TScopeExit asked([this] { FAskingBeforeRun = false; });
    const bool useDefault = QuestionDlg(u"Utiliser le mot de passe par d\u00E9faut?", false, qkQuestion);
    // Closed while asked (the question closed unanswered): no password box.
    if (FClosedBeforeRun) return false;
    if (useDefault) {
      password = defaultPassword;
    } else {
      std::optional<String> typed = InputPassword();
      if (!typed || FClosedBeforeRun) return false;
      password = *typed;
    }
  }
  // Closed while asked: the run does not start.
  if (FClosedBeforeRun) return false;

  // The run goes on its own thread; what it reports is posted to this one.
  TUpdaterRun run(FConstants);
  run.OnStatus = [this](const String& status) {
    FRunner.Post([this, status] {
      if (!FRunner.Stopping()) ShowProgress(status);
    });
  };
  run.OnProgress = [this](const String& status, float percent) {
    FRunner.Post([this, status, percent] {
      if (!FRunner.Stopping()) MigrationProgress(status, percent);
    });
  };
  // While the stop question is open the run waits before its next statement.
  run.BeforeStatement = [this] { FRunner.WaitWhileAsking(); };
  // No button holds the keys while the run goes: Space or Return press nothing.
  setFocus(Qt::OtherFocusReason);
  QApplication::setOverrideCursor(Qt::BusyCursor);
  FRun = &run;
  TScopeExit ended([this] {
    FRun = nullptr;
    QApplication::restoreOverrideCursor();
  });
  FRunner.StopAtExit = [this] { Stop(); };
  FRunner.Execute([&] { run.Execute(password, defaultPassword); });
  ProgressBar->hide();
  return true;
}

int RunUpdaterProgram(int argc, char** argv, TUpdaterConstants constants) {
  TProgramScope scope(argc, argv);
  TForm1 form(std::move(constants));
  // A termination signal is a close that asks nothing.
  scope.SetTerminationHandler([&form] { form.CloseWithoutAsking(); });
  // So is the window destroyed from outside.
  TWindowDestroyedWatch destroyed(&form, [&form] { form.CloseWithoutAsking(); });
  form.show();
  const int code = scope.Exec();
  return code != 0 ? code : form.ExitCode();
}

}  // namespace olvarn
