// The run of a single-module updater, without a window: it sets the login of
// the main and archive connexions, opens both, checks the version marker,
// refuses a module that is already declared, runs the module's check, apply
// and verify steps inside transactions on both databases, declares the module
// in the DBModules row of sys_values and closes both connexions on every way
// out. Whatever is not committed when a step fails is rolled back.
//
// The run may execute on any one thread (the window runs it off its own):
// every connexion and query it uses is opened, used and closed there. Its
// status and progress go to the callbacks on that thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/exceptions.h"
#include "core/types.h"
#include "data/sdb_query.h"
#include "migration/migration_module.h"

namespace olvarn {

class TUpdaterRun;

// What tells one single-module updater from another.
struct TUpdaterConstants {
  // Caption of the window until it is shown ("Dessary").
  String FormCaption;
  // Key of the module in the DBModules row ("DB_Dessary"); the window title
  // is this key followed by " update utility".
  String ModuleKey;
  // Stands for ¤VER¤ in the introduction ("1.31 or v1.32").
  String VersionText;
  // Stands for ¤MODULE¤ in the introduction; the module key when empty.
  String IntroName;
  // The accepted versions of the default version check; a program that
  // accepts one version leaves Version2 empty.
  String Version1;
  String Version2;
  // Creates the module; its class name shows in the progress label.
  std::function<std::unique_ptr<TMigrationModule>()> CreateModule;
  // Replaces the two-version check when set (programs that accept one version).
  std::function<void(TUpdaterRun& run)> CheckDBCompat;
};

// Where the installation keeps the default database password: the setting the
// Firebird driver also falls back on.
inline constexpr char16_t kDefaultPasswordSection[] = u"FDB";
inline constexpr char16_t kDefaultPasswordKey[] = u"DefaultPassword";

// The answer of a module's check when its structure is already there.
inline constexpr char16_t kModuleAlreadyApplied[] = u"Module already applied";

// Raised by a run that was asked to stop; silent for the crash handling.
OLVARN_DECLARE_EXCEPTION(EUpdateCancelled, EAbort)

class TUpdaterRun {
 public:
  explicit TUpdaterRun(TUpdaterConstants constants);
  ~TUpdaterRun();
  TUpdaterRun(const TUpdaterRun&) = delete;
  TUpdaterRun& operator=(const TUpdaterRun&) = delete;

  // The progress label's texts.
  std::function<void(const String& status)> OnStatus;
  // The module's progress (session name, percent).
  TMigrationProgressEvent OnProgress;
  // Called after every commit of the run, the module's own ones included
  // (tests interrupt the run there, as a killed process would stop).
  std::function<void()> OnCommitted;
  // Called on the run's thread before each statement of the run (the
  // module's included) and each report, before the stop is looked at (a
  // window waits there while its stop question is open).
  std::function<void()> BeforeStatement;

  // The whole run with the chosen password; raises on any failure, after the
  // rollback and the close of both connexions.
  void Execute(const String& password, const String& defaultPassword);

  // Asks a running Execute to stop at its next statement (whoever issues it
  // on the run's thread), status or progress report, or before its next
  // commit: it then raises EUpdateCancelled after rolling back what is not
  // committed. Not honoured once the declaration is committed: the update is
  // complete.
  void RequestCancel() { FCancel = true; }
  bool CancelRequested() const { return FCancel; }

  // The three database steps of the run.
  void CheckDBCompat();
  // The version marker: the NOM of the DB_COMPAT row; several rows (a
  // database in an unclear state) give their names joined by ", " in name
  // order, none the empty text.
  String ReadDBCompat();
  bool CheckDBModuleNotDeclared();
  void WriteDBModuleDeclaration();

  const TUpdaterConstants& Constants() const { return FConstants; }

  TSDBQuery QUGetDBCompat;
  TSDBQuery QUTavor;
  TSDBQuery QUArchive;

 private:
  void ExecuteSteps(const String& password, const String& defaultPassword);
  void Status(const String& text);
  void CheckCancelled() const;
  void Committed();
  void ApplyDeclareAndCommit(TSDBConnexion& mainDB, TSDBConnexion& archiveDB);

  TUpdaterConstants FConstants;
  std::atomic<bool> FCancel{false};
  // The declaration is committed: nothing is left to stop.
  bool FDeclared = false;
};

// Password and user of one connexion before it is opened: the password is set
// unless it is the default one and the alias has its own; USER_NAME is
// "sysdba" where the alias names none.
void SetUpdaterLogin(TSDBConnexion& cx, const String& password, const String& defaultPassword);

}  // namespace olvarn
