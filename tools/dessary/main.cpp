// Dessary: one window that applies the container-parameters module to the
// main and archive databases of a Tavor installation.
#include "core/app_services.h"
#include "data/firebird/sdb_fdb_registration.h"
#include "data/sdb_aliases.h"
#include "migration/dessary_updater.h"
#include "ui/crash_report.h"
#include "ui/std_message_dlg.h"

int main(int argc, char** argv) {
  using namespace olvarn;
  RegisterFirebirdMiddlewares();
  InitializeCrashTools();
  TCrashHandlingApplication app(argc, argv);
  RegisterStdDialogs();
  RegisterCrashReportWriter();
  int rc = 0;
  {
    TForm1 form(DessaryUpdaterConstants());
    form.show();
    rc = app.exec();
  }
  FreeSDBAliases();
  UnregisterFirebirdMiddlewares();
  FinalizeCrashTools();
  return rc;
}
