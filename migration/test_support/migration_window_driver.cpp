/*
 * Drives the migration window in tests. The constructor installs dialog hooks that record each box
 * into the result of the current run and answer the backup question from the script. Show builds
 * and shows the window. Run points FScript and FResult at the caller's script and a local result,
 * arms a 10 ms timer that keeps answering modal input boxes, clicks Start, then copies the outcome
 * and log from the window's run. Both pointers are cleared before Run returns, so hooks and timers
 * firing later record nothing.
 */
#include "migration/test_support/migration_window_driver.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/app_services.h"
#include "data/sdb_aliases.h"
#include "ui/test_support/qt_app.h"

namespace olvarn::migration_test {

TMigrationWindowDriver::TMigrationWindowDriver() {
  EnsureQtApp();
  FreeSDBAliases();
  SetExceptionHandlingMode(4);
  TDialogHooks hooks;
  // With no run in progress FScript is null and each question is answered no; during a run, the
  // answer is the script's Backup.
  hooks.QuestionDlg = [this](const String& text, bool, int32_t) {
    if (FResult != nullptr) FResult->Questions.push_back(text);
    return FScript != nullptr && FScript->Backup;
  };
  hooks.ErrorDlg = [this](const String& text) {
    if (FResult != nullptr) FResult->Errors.push_back(text);
  };
  hooks.InformationDlg = [this](const String& text) {
    if (FResult != nullptr) FResult->Informations.push_back(text);
  };
  SetDialogHooks(hooks);
}

// The window is destroyed while the hooks are still set; they record nothing then, since FResult
// is null outside Run.
TMigrationWindowDriver::~TMigrationWindowDriver() {
  Form.reset();
  FreeSDBAliases();
  SetDialogHooks({});
  SetExceptionHandlingMode(0);
}

void TMigrationWindowDriver::Show(TMigrationVariant variant) {
  Form = std::make_unique<TMigrationMain>(std::move(variant));
  Form->show();
  // Lets the window lay out and paint before Run grabs the welcome screenshot.
  QCoreApplication::processEvents();
}

void TMigrationWindowDriver::AnswerModalBox() {
  // Ends the polling chain once Run has cleared FResult or the window is gone.
  if (FResult == nullptr || !Form) return;
  auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
  if (box == nullptr) {
    // No input box is up yet, so the method checks again in 10 ms. Form.get() as context drops the
    // timer if the window is destroyed.
    QTimer::singleShot(10, Form.get(), [this] { AnswerModalBox(); });
    return;
  }
  auto* edit = box->findChild<QLineEdit*>();
  // A box whose edit hides its text is treated as the password box; any other box is the
  // confirmation box.
  const bool password = edit != nullptr && edit->echoMode() == QLineEdit::Password;
  std::optional<String> answer;
  if (password) {
    FResult->PasswordAsked = true;
    answer = FScript->Password;
  } else {
    FResult->ConfirmationTitle = Text(box);
    FResult->ConfirmationPrompt = String(reinterpret_cast<const char16_t*>(box->labelText().utf16()));
    answer = FScript->Confirmation;
  }
  // A script value of nullopt cancels the box.
  if (!answer) {
    box->reject();
  } else {
    if (edit != nullptr) {
      edit->clear();
      // Types the answer key by key, so the edit receives input as it would from a user.
      QTest::keyClicks(edit, QString::fromUtf16(answer->data(), static_cast<qsizetype>(answer->size())));
    }
    box->accept();
  }
  // A second box (the confirmation after the password) comes later.
  QTimer::singleShot(10, Form.get(), [this] { AnswerModalBox(); });
}

// Pointing FResult at a local makes each hook and timer tick write into this run's result.
TMigrationWindowResult TMigrationWindowDriver::Run(const TMigrationWindowScript& script) {
  TMigrationWindowResult result;
  FScript = &script;
  FResult = &result;
  if (!script.Screenshots.empty()) {
    const std::string shot = Screenshot(script.Screenshots + "_welcome");
    if (!shot.empty()) result.ScreenshotFiles.push_back(shot);
  }
  QTimer::singleShot(10, Form.get(), [this] { AnswerModalBox(); });
  // The window hands an exception of the run to the unhandled-exception
  // handling; in log-only mode the test reads the outcome instead.
  SetExceptionHandlingMode(4);
  // The boxes opened by the click are modal, so the timer armed above fires inside their event
  // loops and answers them.
  QTest::mouseClick(Form->BBStart, Qt::LeftButton);
  QCoreApplication::processEvents();
  result.Outcome = Form->Run().Outcome();
  // Only the exception outcome counts as raised.
  result.Raised = result.Outcome == moException;
  result.FinalStatus = Form->Run().FinalStatus();
  result.LogLines = Form->Run().LogLines();
  result.LogFile = Form->Run().LogFile();
  if (!script.Screenshots.empty()) {
    const std::string shot = Screenshot(script.Screenshots + "_done");
    if (!shot.empty()) result.ScreenshotFiles.push_back(shot);
  }
  FScript = nullptr;
  FResult = nullptr;
  return result;
}

std::string TMigrationWindowDriver::Screenshot(const std::string& name) const {
  const char* folder = std::getenv("OLVARN_SCREENSHOTS");
  // An unset or empty OLVARN_SCREENSHOTS gives an empty path and no file.
  if (folder == nullptr || *folder == 0) return {};
  std::filesystem::create_directories(folder);
  const std::string path = std::string(folder) + "/" + name + ".png";
  // With OLVARN_SCREENSHOTS=/tmp/s and name "x_done", the file is /tmp/s/x_done.png. A failed save
  // also gives an empty string.
  return Form->grab().save(QString::fromStdString(path)) ? path : std::string();
}

void TMigrationWindowDriver::OnWindowThread(const std::function<void()>& call) const {
  // Behind what the run posted before, through the window's own queue.
  Form->Runner().Ask(call);
}

// Unlike OnWindowThread, returns without waiting for the call.
void TMigrationWindowDriver::PostToWindow(std::function<void()> call) const { Form->Runner().Post(std::move(call)); }

String TMigrationWindowDriver::Text(const QWidget* widget) {
  QString text;
  if (const auto* label = qobject_cast<const QLabel*>(widget))
    text = label->text();
  else if (const auto* button = qobject_cast<const QPushButton*>(widget))
    text = button->text();
  else
    text = widget->windowTitle();
  // The length is passed explicitly, so the copy does not depend on a terminator.
  return String(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

String JoinedLines(const std::vector<String>& lines) {
  String all;
  for (const String& l : lines) all += l + u"\n";
  return all;
}

bool HasLogLine(const std::vector<String>& lines, const String& text) {
  // The suffix must include " - ": in the line "12:00:01 - Done", "Done" matches but "one" does
  // not.
  return std::any_of(lines.begin(), lines.end(), [&](const String& l) { return l.ends_with(u" - " + text); });
}

// The driver, and with it the window, is destroyed when this returns; only the result remains.
TMigrationWindowResult RunMigrationWindow(TMigrationVariant variant, const TMigrationWindowScript& script) {
  TMigrationWindowDriver driver;
  driver.Show(std::move(variant));
  return driver.Run(script);
}

}  // namespace olvarn::migration_test
