// Dessary: one window that applies the container-parameters module to the
// main and archive databases of a Tavor installation.
#include "migration/updater_form.h"
#include "tools/dessary/dessary_updater.h"

int main(int argc, char** argv) { return olvarn::RunUpdaterProgram(argc, argv, olvarn::DessaryUpdaterConstants()); }
