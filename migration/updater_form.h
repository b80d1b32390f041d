// The window of the single-module updaters: it shows which alias file and
// servers it will use, and on Start checks the version marker of the main
// database, refuses a module that is already declared, runs the module's
// check, apply and verify steps inside transactions on both databases and
// declares the module in the DBModules row of sys_values. Everything runs on
// the main thread inside the Start handler.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QWidget>

#include "core/types.h"
#include "data/sdb_query.h"
#include "migration/migration_module.h"

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;

namespace olvarn {

class TForm1;

// What tells one single-module updater from another.
struct TUpdaterConstants {
  // Caption of the window until it is shown ("Dessary").
  String FormCaption;
  // Key of the module in the DBModules row ("DB_Dessary"); the window title
  // is this key followed by " update utility".
  String ModuleKey;
  // Stands for ¤VER¤ in the introduction ("1.31 or v1.32").
  String VersionText;
  // The two accepted versions of the default version check.
  String Version1;
  String Version2;
  // Creates the module; its class name shows in the progress label.
  std::function<std::unique_ptr<TMigrationModule>()> CreateModule;
  // Replaces the two-version check when set (programs that accept one version).
  std::function<void(TForm1& form)> CheckDBCompat;
};

// Where the installation keeps the default database password: the setting the
// Firebird driver also falls back on.
inline constexpr char16_t kDefaultPasswordSection[] = u"FDB";
inline constexpr char16_t kDefaultPasswordKey[] = u"DefaultPassword";

class TForm1 : public QWidget {
 public:
  explicit TForm1(TUpdaterConstants constants, QWidget* parent = nullptr);
  ~TForm1() override;

  // Event handlers.
  void FormShow();
  void ACPerformMigrationExecute();
  void ACExitExecute();

  // The run and its steps.
  void PerformMigration();
  void MigrationProgress(const String& status, float percent);
  void CheckDBCompat();
  bool CheckDBModuleNotDeclared();
  void WriteDBModuleDeclaration();

  // The password input box: a masked line, caption "Password", prompt
  // "Enter Password"; empty when cancelled.
  String InputPassword();

  const TUpdaterConstants& Constants() const { return FConstants; }
  String WindowTitleText() const { return FConstants.ModuleKey + u" update utility"; }

  QLabel* Label1 = nullptr;
  QLabel* LbAliasInfo = nullptr;
  QLabel* LAProgress = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QPushButton* BUStart = nullptr;
  QPushButton* BUExit = nullptr;
  QAction* ACPerformMigration = nullptr;
  QAction* ACExit = nullptr;
  TSDBQuery QUGetDBCompat;
  TSDBQuery QUTavor;
  TSDBQuery QUArchive;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowProgress(const String& text);
  void BindButton(QPushButton* button, QAction* action);

  TUpdaterConstants FConstants;
  bool FShown = false;
};

}  // namespace olvarn
