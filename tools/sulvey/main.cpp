// Sulvey: the window that migrates the databases of a Tavor installation from
// schema 1.29 to 1.30.
#include "migration/migration_main.h"
#include "tools/sulvey/sulvey_modules.h"

int main(int argc, char** argv) { return olvarn::RunMigrationProgram(argc, argv, olvarn::SulveyMigrationVariant()); }
