// Drives the multi-module migration window in a test as its user would: the
// answer to the backup question, the text typed in the confirmation box, the
// password typed when one is asked, the Start button; collects the boxes
// shown and saves screenshots under $OLVARN_SCREENSHOTS.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "migration/migration_main.h"
#include "migration/migration_run.h"

namespace olvarn::migration_test {

// The answers of one run.
struct TMigrationWindowScript {
  bool Backup = true;
  // Typed in the confirmation box; nothing: the box is cancelled.
  std::optional<String> Confirmation = String(u"oui");
  // Typed in the password box when it is shown; nothing: cancelled.
  std::optional<String> Password = std::nullopt;
  // Screenshot prefix ("sulvey_success"): <prefix>_welcome.png and <prefix>_done.png.
  std::string Screenshots = {};
};

// What the run left.
struct TMigrationWindowResult {
  TMigrationOutcome Outcome = moNotStarted;
  String FinalStatus;
  std::vector<String> LogLines;
  String LogFile;
  std::vector<String> Errors, Informations, Questions;
  // The title and prompt of the confirmation box, and whether a password was asked.
  String ConfirmationTitle, ConfirmationPrompt;
  bool PasswordAsked = false;
  // Whether the run raised (the window's unhandled-exception road).
  bool Raised = false;
  std::vector<std::string> ScreenshotFiles;
};

class TMigrationWindowDriver {
 public:
  // The application and the dialog hooks; the window is made by Show.
  TMigrationWindowDriver();
  ~TMigrationWindowDriver();
  TMigrationWindowDriver(const TMigrationWindowDriver&) = delete;
  TMigrationWindowDriver& operator=(const TMigrationWindowDriver&) = delete;

  void Show(TMigrationVariant variant);
  // Start with the script's answers, to the end of the run.
  TMigrationWindowResult Run(const TMigrationWindowScript& script);
  // Saves the window as <folder>/<name>.png; the path, or empty without OLVARN_SCREENSHOTS.
  std::string Screenshot(const std::string& name) const;
  // Runs the call on the window's thread and waits for it: a case that
  // hooks the run's callbacks (called on the run's thread) looks at the
  // window or closes it there, after what the run reported before.
  void OnWindowThread(const std::function<void()>& call) const;
  // Any thread, during a run: the call runs on the window's thread, behind
  // what the run posted before; the caller does not wait.
  void PostToWindow(std::function<void()> call) const;
  static String Text(const QWidget* labelOrButton);

  std::unique_ptr<TMigrationMain> Form;

 private:
  void AnswerModalBox();
  const TMigrationWindowScript* FScript = nullptr;
  TMigrationWindowResult* FResult = nullptr;
};

// A whole run of the variant's window with the script's answers.
TMigrationWindowResult RunMigrationWindow(TMigrationVariant variant, const TMigrationWindowScript& script);

// Lines (log lines, boxes) one per line, for a failure message.
String JoinedLines(const std::vector<String>& lines);
// Whether a line of the migration log (time stamp, " - ", text) has this text.
bool HasLogLine(const std::vector<String>& lines, const String& text);

}  // namespace olvarn::migration_test
