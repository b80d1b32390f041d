// The modules that bring a Tavor installation from schema 1.28 to 1.29, in
// the order the migration runs them.
#pragma once

#include <vector>

#include "core/types.h"
#include "migration/migration_module.h"
#include "migration/migration_run.h"

namespace olvarn {

// The auto-increment triggers of the kernel tables, main and archive.
class TMMKernelAutoInc : public TMigrationModule {
  OLVARN_CLASS(TMMKernelAutoInc)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The auto-increment triggers of the stock tables.
class TMMStocksAutoInc : public TMigrationModule {
  OLVARN_CLASS(TMMStocksAutoInc)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The screen settings of the planned transports, the foreign keys and
// columns of ATTENDUS, the planned-transport state class and states, the
// EXPEDITIONS changes and its history table.
class TMMAttendusLogistiques : public TMigrationModule {
  OLVARN_CLASS(TMMAttendusLogistiques)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
  // Whether STATES holds the state, asked through the alias "Tavor".
  bool StateExists(int state);
  // The five sessions of ApplyModule, in order; each answers its failure.
  String UpdateScreenSettings();
  String UpdateAttendusForeignKeys();
  String UpdateStates();
  String UpdateExpeditions();
  String CreateExpeditionsHistory();
};

// The transitions of the state 48 "Prévu".
class TMMAttendusLogistiquesStatusUpdate : public TMigrationModule {
  OLVARN_CLASS(TMMAttendusLogistiquesStatusUpdate)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The names of the states 51, 52 and 54.
class TMMAttendusLogistiquesStatusNameUpdate : public TMigrationModule {
  OLVARN_CLASS(TMMAttendusLogistiquesStatusNameUpdate)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The auto-increment triggers of document applications and approvals.
class TMMDocApplicationValidation : public TMigrationModule {
  OLVARN_CLASS(TMMDocApplicationValidation)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The auto-increment trigger of document backups.
class TMMDocBackups : public TMigrationModule {
  OLVARN_CLASS(TMMDocBackups)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// Active forms (archive database): no more auto-increment, and every
// row's ID becomes its RECORD.
class TMMFormulairesActifs : public TMigrationModule {
  OLVARN_CLASS(TMMFormulairesActifs)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The table of the progress of planned-transport lines.
class TMMAttendusProgress : public TMigrationModule {
  OLVARN_CLASS(TMMAttendusProgress)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The join indexes of the three stored-list index tables; run every time.
class TMMXLIST_INDEX : public TMigrationModule {
  OLVARN_CLASS(TMMXLIST_INDEX)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The screen settings of the planned-transport view: compact JSON in UTF-8.
RawByteString PlannedTransportScreens();

// The ten modules in the order of the run.
std::vector<TMigrationModuleFactory> WendleModules();
// The program's run: WendleVariant() with these modules.
TMigrationVariant WendleMigrationVariant();

}  // namespace olvarn
