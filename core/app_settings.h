// The application settings file, the registry stand-in, names of user and
// machine, folders, the program's version text and opening documents.
//
// Settings file: beside the program as <program>.ini when that file exists,
// else <local application data>/Olvarn/<program>.ini. ReadSettingsString reads
// it again at most once per second of reading.
//
// Registry: `Software\...` keys live in ini files: HKEY_CURRENT_USER in
// $XDG_CONFIG_HOME/Olvarn/registry.ini, HKEY_LOCAL_MACHINE in
// /etc/Olvarn/registry.ini. A section is a key path (letter case ignored);
// a value is name=data, string data between double quotes with \\ \" \r \n
// escaped (unquoted data is read as it stands), "dword:" and "hex...:" data
// are values of other types.
#pragma once

#include <cstdint>
#include <functional>

#include "core/types.h"

namespace olvarn {

// ---- settings file ---------------------------------------------------------

// The settings file path, worked out on first call and kept.
String GetSettingsIniFileName();
// Works the path out and keeps it: <program folder>/<program name>.ini when it
// exists, else <local app data>/Olvarn/<program name>.ini (the folder is
// created; a file of that name lying directly in the local application-data
// folder is moved into it).
void LocateSettingsIni();
// Loads the settings file again (or none when it is missing) and sets the next
// reload to one second from now.
void ReloadSettingsIni();
// The value of the key in the section of the settings file, or the default
// when the file, the section or the key is missing. Any thread. A settings
// file that cannot be read raises here; the next read after a second retries.
String ReadSettingsString(const String& section, const String& key, const String& defaultValue);

// Test hooks: the millisecond clock the reload rule uses (nullptr restores
// GetTickCount64), and forgetting the kept path and settings object.
void SetSettingsClock(std::function<uint64_t()> clock);
void ResetSettingsState();

// ---- registry --------------------------------------------------------------

using HKEY = uint32_t;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

// The string stored under the value name of the key; the default when the key
// or value is missing, holds another type, or cannot be read. Never raises.
String RegReadString(HKEY root, const String& keyPath, const String& valueName,
                     const String& defaultValue);
// Stores the string; true when the value already holds it (nothing written)
// or was written, false when the store cannot be written. Never raises. A key
// path or value name the registry file cannot keep as it is spelt (blanks at
// either end or a line break; for a value name also a leading ';' or an '=')
// is refused: false, and the reason logged.
bool RegWriteString(HKEY root, const String& keyPath, const String& valueName,
                    const String& value);
// The registry file behind a root (tests and diagnostics).
String RegistryFileName(HKEY root);

// ---- system ----------------------------------------------------------------

bool IsWindows2000OrLater();    // always true here
bool IsWindowsVistaOrLater();   // always true here
bool IsWow64();                 // false: the program runs natively
bool IsWindows64Bit();          // true for a 64-bit build
// True when the program runs in a remote (SSH) session.
bool IsRemoteSession();

// ---- names and identifiers -------------------------------------------------

String GetWindowsUserName();
String GetWindowsComputerName();
// The domain of the account: the computer name for a local account, '' when
// the account is unknown.
String GetAccountDomainName(const String& accountName);
String GetUserDomainName();
// The client address of the remote session, '' when not remote.
String GetRemoteClientName();
// The machine identifier from /etc/machine-id as a GUID text
// ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case); kept once non-empty.
String GetMachineGuid();
// A new random GUID "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters.
String NewGUIDString();

// ---- folders (trailing '/') ------------------------------------------------

// Folder ids of GetSpecialFolder.
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
// The folder, created when missing; '' for an unknown id or on failure.
// CSIDL_APPDATA = $XDG_CONFIG_HOME, CSIDL_LOCAL_APPDATA = $XDG_DATA_HOME,
// CSIDL_COMMON_APPDATA = /var/lib, CSIDL_PERSONAL = the home folder.
String GetSpecialFolder(int csidl);
// $XDG_DATA_HOME (~/.local/share/); the maker's sub-folder is "Olvarn/" below.
String GetLocalAppDataFolder();
String GetCommonAppDataFolder();
String GetProgramFilesFolder();  // /usr/local/ unless the registry says otherwise

// ---- program version -------------------------------------------------------

struct TFileVersionNumbers {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Release = 0;
  int32_t Build = 0;
};
// The version resource of a file: the numbers of the "Olvarn" version note
// that our programs carry (cmake/olvarn.cmake), read from the file without
// running it. A file without one (not a program of ours, not an ELF file, a
// folder, a missing file) clears the numbers and answers false; a version
// note too short to hold the numbers answers false and leaves them as they
// were.
bool GetFileVersionNumbers(const String& fileName, TFileVersionNumbers& numbers);
// "?.?.???" without version numbers; else "%d.%d.%d.%d" (full) or "%d.%d".
String GetFileVersionText(const String& fileName, bool full);
// The file's full version text, or when it has none its last-write time as
// "yyyy.m.d.hhnn".
String FileVersionOrDate(const String& fileName);
// The running program's own file: the one that runs, even when its path was
// replaced (an update) or removed since the program started.
inline constexpr char16_t kRunningProgramFile[] = u"/proc/self/exe";
// FileVersionOrDate of the running program, fixed by the first call.
String GetApplicationVersion();

// ---- shell -----------------------------------------------------------------

// Desktop helpers (xdg-open, xdg-email, a program started for the user) are
// waited for: their exit status is the answer. One that has not answered
// after this many milliseconds is taken to have the file in hand (xdg-open
// without a desktop runs the viewer in the foreground until it is closed).
inline constexpr int32_t kShellHelperAnswerMs = 10000;

// How a helper is waited for: keeping the windows painted through the wait
// hook, or plainly (the crash road, where no window code should run).
enum class TShellWait { PumpWindows, Block };

// Opens a folder, a document or a URL with the desktop's handler (xdg-open with
// the text as its one argument, no shell). Nothing for an empty text. True when
// the handler answered success, or still runs after kShellHelperAnswerMs;
// false when it could not be started or failed.
bool ShellOpen(const String& documentOrUrl, TShellWait wait = TShellWait::PumpWindows);
// Runs a program (searched in PATH when the name holds no '/') with the given
// arguments, no shell, and waits for its answer as ShellOpen does.
bool ShellExecuteProgram(const String& program, const TStringDynArray& arguments,
                         TShellWait wait = TShellWait::PumpWindows);
// Called every 10 ms on the waiting thread while a helper is awaited with
// TShellWait::PumpWindows (the window layer installs one that repaints).
void SetShellWaitHook(std::function<void()> hook);
// Replaces the bound of the wait (tests); answers the previous one.
int32_t SetShellHelperAnswerMs(int32_t milliseconds);

}  // namespace olvarn
