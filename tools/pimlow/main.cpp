// Pimlow: one window that adds the work-order start-date index to the main database of a Tavor installation.
#include "migration/updater_form.h"
#include "tools/pimlow/pimlow_updater.h"

int main(int argc, char** argv) { return olvarn::RunUpdaterProgram(argc, argv, olvarn::PimlowUpdaterConstants()); }
