// The modules that bring a Tavor installation from schema 1.29 to 1.30, in
// the order the migration runs them.
#pragma once

#include <vector>

#include "migration/migration_module.h"
#include "migration/migration_run.h"

namespace olvarn {

// OWNER column of the container tables.
class TMMi4Owners : public TMigrationModule {
  OLVARN_CLASS(TMMi4Owners)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// Unique unit abbreviations.
class TMMUniqueUnits : public TMigrationModule {
  OLVARN_CLASS(TMMUniqueUnits)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The light data of stored lists moves from a blob to a text column, every
// row recompressed, in committed batches of 10000 identifiers.
class TMMXListsBlobs : public TMigrationModule {
  OLVARN_CLASS(TMMXListsBlobs)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The lot state 57 "En cours" and its transitions.
class TMMLotsStatusInProgress : public TMigrationModule {
  OLVARN_CLASS(TMMLotsStatusInProgress)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
  bool StateExists(int state);
};

// Descending index of the archive's document accesses.
class TMMDocAccessIndex : public TMigrationModule {
  OLVARN_CLASS(TMMDocAccessIndex)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// Time-stamp indexes of lots and items.
class TMMDataViewsIndexes : public TMigrationModule {
  OLVARN_CLASS(TMMDataViewsIndexes)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The temporary table XXL_UPDATED in both databases.
class TMMXXLUpdated : public TMigrationModule {
  OLVARN_CLASS(TMMXXLUpdated)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// Authority and hash columns of approvals and documents, filled for the
// existing approvals and approved documents.
class TMMDocAuthority : public TMigrationModule {
  OLVARN_CLASS(TMMDocAuthority)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// A not-null TIME_STAMP column of manufacturing orders and its index.
class TMMDataViewsSources : public TMigrationModule {
  OLVARN_CLASS(TMMDataViewsSources)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// Hash columns of delegations, views and signatures, and the BLOCKCHAIN table.
class TMMSignatureHash : public TMigrationModule {
  OLVARN_CLASS(TMMSignatureHash)
 public:
  String CheckIfModuleCanBeApplied() override;
  String ApplyModule() override;
  String CheckIfModuleAppliedCorrectly() override;
};

// The ten modules in the order of the run.
std::vector<TMigrationModuleFactory> SulveyModules();
// The program's run: SulveyVariant() with these modules.
TMigrationVariant SulveyMigrationVariant();

}  // namespace olvarn
