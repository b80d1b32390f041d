// Wendle: the window that migrates the databases of a Tavor installation from
// schema 1.28 to 1.29.
#include "migration/migration_main.h"
#include "tools/wendle/wendle_modules.h"

int main(int argc, char** argv) { return olvarn::RunMigrationProgram(argc, argv, olvarn::WendleMigrationVariant()); }
