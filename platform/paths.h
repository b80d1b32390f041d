// Where the program and the user's files live.
#pragma once

#include <string>

namespace olvarn::platform {

// Full path of the running program (from /proc/self/exe).
std::string ProgramPath();
// Folder of the running program, with a trailing '/'.
std::string ProgramFolder();
// Overrides the program folder (tests run programs "from" a temporary folder).
// An empty value restores the real one.
void SetProgramFolderOverride(const std::string& folder);

// $TMPDIR or /tmp, with a trailing '/'.
std::string TempFolder();
// A folder only this user can enter, below the shared temporary folder:
// <tmp>/Olvarn-<uid>/, created 0700 and checked to be ours and not a link.
// Raises EOSError when it cannot be made safe.
std::string PrivateTempFolder();

// Per-user folders of the maker, created 0700 on first use, trailing '/'.
std::string UserConfigFolder();  // $XDG_CONFIG_HOME/Olvarn (~/.config/Olvarn)
std::string UserDataFolder();    // $XDG_DATA_HOME/Olvarn (~/.local/share/Olvarn)
std::string UserCacheFolder();   // $XDG_CACHE_HOME/Olvarn (~/.cache/Olvarn)
// The machine-wide configuration folder (/etc/Olvarn/, or $OLVARN_ETC for tests).
std::string MachineConfigFolder();

// Creates the folder and its parents; the last one with the given mode.
// Returns false when it cannot be created.
bool ForceFolder(const std::string& folder, unsigned mode = 0755);

// The current user's home folder.
std::string HomeFolder();
std::string UserName();
std::string ComputerName();

}  // namespace olvarn::platform
