// Drives an updater window in a test as its user would: the answers to the
// questions, the typed password, the Start button; collects the questions
// asked and the failures logged, and saves screenshots under
// $OLVARN_SCREENSHOTS.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "migration/migration_test_support.h"
#include "migration/updater_form.h"

namespace olvarn::migration_test {

// The backup question and the default-password question of every updater.
extern const char16_t kBackupQuestion[];
extern const char16_t kDefaultPasswordQuestion[];

class TUpdaterWindowDriver {
 public:
  // The application and the dialog hooks; the form is made by Show. `log`
  // is the case's capture of the error log.
  explicit TUpdaterWindowDriver(const TLogCapture& log);
  ~TUpdaterWindowDriver();
  TUpdaterWindowDriver(const TUpdaterWindowDriver&) = delete;
  TUpdaterWindowDriver& operator=(const TUpdaterWindowDriver&) = delete;

  void Show(const TUpdaterConstants& constants);
  // Start, yes to the backup question, then the default password or a typed one.
  void Run(bool useDefaultPassword = true);
  // The lines of the log that begin with "Update failed : ".
  std::vector<String> Failures() const;
  // Saves the window as <folder>/<name>.png; false without OLVARN_SCREENSHOTS.
  bool Screenshot(const std::string& name) const;
  static String Text(const QLabel* label);

  std::unique_ptr<TForm1> Form;
  const TLogCapture& Log;
  std::deque<bool> Answers;
  std::vector<String> Questions;
  std::string TypedPassword;
  // What the password box showed.
  std::string PasswordBoxTitle, PasswordBoxPrompt;
  bool PasswordMasked = false;

 private:
  void FillPasswordBox();
};

}  // namespace olvarn::migration_test
