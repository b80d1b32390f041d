// Rendak: the window that brings a Tavor installation from 1.30 to 1.31.
#include "migration/migration_main.h"
#include "tools/rendak/rendak_modules.h"

int main(int argc, char** argv) { return olvarn::RunMigrationProgram(argc, argv, olvarn::RendakMigrationVariant()); }
