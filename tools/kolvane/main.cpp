// Kolvane: one window that applies the spooler module to the archive database of a Tavor installation.
#include "migration/updater_form.h"
#include "tools/kolvane/kolvane_updater.h"

int main(int argc, char** argv) { return olvarn::RunUpdaterProgram(argc, argv, olvarn::KolvaneUpdaterConstants()); }
