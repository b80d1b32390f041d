/*
 * Test driver for the updater window. The constructor installs a question hook that records each
 * question and answers it from the Answers queue. Run fills that queue and clicks Start. When the
 * default-password question gets a no, a timer tied to the form waits for the modal input box,
 * records what it shows and types TypedPassword. The destructor undoes the constructor's setup
 * after destroying the form, and Failures and Screenshot read the log and the window after a run.
 */
#include "migration/test_support/updater_window_driver.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "core/app_services.h"
#include "data/sdb_aliases.h"
#include "ui/test_support/qt_app.h"

namespace olvarn::migration_test {

// The tests compare Questions with these texts, and the hook decides whether to fill the password
// box by comparing against kDefaultPasswordQuestion, so both must match the form's texts character
// for character.
const char16_t kBackupQuestion[] =
    u"Assurez-vous d'avoir bien sauvegard\u00E9 vos bases,\r\nsi un probl\u00E8me survient, il faudra repartir d'une\r\n"
    u"version sauvegard\u00E9e avant de migrer \u00E0 nouveau.\r\n\r\nD\u00E9marrer maintenant?";
const char16_t kDefaultPasswordQuestion[] = u"Utiliser le mot de passe par d\u00E9faut?";

TUpdaterWindowDriver::TUpdaterWindowDriver(const TLogCapture& log) : Log(log) {
  EnsureQtApp();
  FreeSDBAliases();
  SetExceptionHandlingMode(4);
  TDialogHooks hooks;
  // The second and third arguments are ignored; the answer comes only from the queue.
  hooks.QuestionDlg = [this](const String& text, bool, int32_t) {
    Questions.push_back(text);
    // An empty queue answers no, so any question beyond the two Run queues (for instance the stop
    // question on a close) is refused.
    if (Answers.empty()) return false;
    const bool answer = Answers.front();
    Answers.pop_front();
    // The input box is modal: it is filled in from the event loop it runs.
    // The timers go with the form (a close during the question shows no box):
    // none outlives the case to fill in a later case's box.
    if (text == kDefaultPasswordQuestion && !answer)
      QTimer::singleShot(0, Form.get(), [this] { FillPasswordBox(); });
    // The answer is returned before the scheduled timer fires; the timer runs only inside the
    // input box's own event loop.
    return answer;
  };
  SetDialogHooks(hooks);
}

TUpdaterWindowDriver::~TUpdaterWindowDriver() {
  // The form goes first so the timers parented to it are gone before the hooks they serve are
  // cleared.
  Form.reset();
  FreeSDBAliases();
  SetDialogHooks({});
  SetExceptionHandlingMode(0);
}

void TUpdaterWindowDriver::Show(const TUpdaterConstants& constants) {
  Form = std::make_unique<TForm1>(constants);
  Form->show();
  QCoreApplication::processEvents();
}

void TUpdaterWindowDriver::Run(bool useDefaultPassword) {
  // The first answer is the backup question's yes; the second decides the password question, and
  // false makes the hook schedule FillPasswordBox.
  Answers = {true, useDefaultPassword};
  // The tests check the outcome right after Run, so they rely on this click returning only once
  // the triggered run has ended.
  QTest::mouseClick(Form->BUStart, Qt::LeftButton);
}

void TUpdaterWindowDriver::FillPasswordBox() {
  // The timer may fire before the box is the active modal widget; it then retries every 10 ms
  // until a QInputDialog is active.
  auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
  if (box == nullptr) {
    QTimer::singleShot(10, Form.get(), [this] { FillPasswordBox(); });
    return;
  }
  PasswordBoxTitle = box->windowTitle().toStdString();
  PasswordBoxPrompt = box->labelText().toStdString();
  auto* edit = box->findChild<QLineEdit*>();
  // Without a line edit the box counts as unmasked and nothing is typed.
  PasswordMasked = edit != nullptr && edit->echoMode() == QLineEdit::Password;
  if (edit != nullptr) QTest::keyClicks(edit, QString::fromStdString(TypedPassword));
  // Accepting makes the box's exec return Accepted, so InputPassword yields the typed text.
  box->accept();
}

std::vector<String> TUpdaterWindowDriver::Failures() const {
  std::vector<String> result;
  for (const String& l : Log.Log())
    if (l.starts_with(u"Update failed : ")) result.push_back(l);
  return result;
}

bool TUpdaterWindowDriver::Screenshot(const std::string& name) const {
  const char* folder = std::getenv("OLVARN_SCREENSHOTS");
  // Unset or empty variable: no file is written and false is returned.
  if (folder == nullptr || *folder == 0) return false;
  fs::create_directories(folder);
  return Form->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
}

String TUpdaterWindowDriver::Text(const QLabel* label) {
  return String(reinterpret_cast<const char16_t*>(label->text().utf16()));
}

}  // namespace olvarn::migration_test
