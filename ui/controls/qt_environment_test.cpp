// Process-wide settings of the controls' test executable.

// Fontconfig keeps its configuration in allocations it never frees; Qt loads
// it for every text measured. Those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libfreetype.so\n";
}
