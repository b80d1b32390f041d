// Ostrel: one window that replaces the document-reference index in the main database of a Tavor installation.
#include "migration/updater_form.h"
#include "tools/ostrel/ostrel_updater.h"

int main(int argc, char** argv) { return olvarn::RunUpdaterProgram(argc, argv, olvarn::OstrelUpdaterConstants()); }
