// File-system helpers on paths given as text (UTF-16, converted to UTF-8 for
// the system). Folders returned here end with '/'.
//
// Whole-file writes of settings, alias, dictionary and object files go through
// AtomicReplaceFile: readers and a crash in the middle only ever see the old
// file or the new one, never a partial one.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/exceptions.h"
#include "core/types.h"

namespace olvarn {

// Raised when a whole-file write fails.
OLVARN_DECLARE_EXCEPTION(EFileSave, Exception)

// ---- whole files -----------------------------------------------------------

// Mode value for AtomicReplaceFile: keep the replaced file's permission bits,
// or 0666 less the umask for a new file.
constexpr int kKeepFileMode = -1;  // platform::kKeepFileMode
// Permission bits of protected files (keys, protected settings): owner only.
constexpr int kPrivateFileMode = 0600;

// Creates or replaces the file in one step: the bytes go to a new temporary
// file in the same folder (O_EXCL, owner-only until its mode is set), are
// flushed to disk, and the temporary file is renamed over the target, then
// the folder is flushed. On any failure the temporary file is removed, the
// target is left as it was, and EFileSave is raised with
// "Couldn't SaveBufferToFile \"%s\".\r\n%d: %s". A symbolic link as target is
// replaced by a file, never followed.
void AtomicReplaceFile(const String& fileName, const void* buffer, size_t count,
                       int mode = kKeepFileMode);
void AtomicReplaceFile(const String& fileName, const RawByteString& bytes,
                       int mode = kKeepFileMode);

// SaveBufferToFile of the bytes.
void WriteRawFile(const String& fileName, const RawByteString& bytes);
// Creates or truncates the file and writes it in chunks of at most 32 MiB.
// Raises EFileSave "Couldn't SaveBufferToFile \"%s\".\r\n%d: %s" (name, errno,
// system text). A count of 0 creates an empty file.
void SaveBufferToFile(const String& fileName, const void* buffer, size_t count);
// ReadFilePart with no limit from offset 0.
RawByteString ReadRawFile(const String& fileName);
// At most maxCount bytes from the offset; '' for a file that cannot be opened
// or an offset at or past the end. Never raises.
RawByteString ReadFilePart(const String& fileName, int64_t maxCount, int64_t offset);
// Appends the bytes, creating the file when missing. Raises Exception
// "Couldn't AppendStringToFile \"%s\".\r\n%s" when the file cannot be opened.
void AppendStringToFile(const String& fileName, const RawByteString& bytes);
// The whole file decoded in the encoding its content shows (byte-order mark,
// else UTF-8 when valid, else the system code page); '' for a missing file.
String ReadTextFile(const String& fileName);
// The reading rule of ReadTextFile applied to bytes already read: the
// encoding named by a byte-order mark or the zero-byte patterns, else UTF-8
// when the bytes are valid UTF-8, else the system code page.
String DecodeTextFileBytes(const RawByteString& bytes);
// Moves the file; true on success.
bool RenameFile(const String& oldName, const String& newName);

// ---- information -----------------------------------------------------------

// Last-write time in local time; 0 when the entry does not exist.
TDateTime GetFileTimeStamp(const String& fileName);
// Size of the entry, -1 when it does not exist.
int32_t GetFileSizeByName(const String& fileName);
// True when a new file can be created in the folder (made and removed at once).
bool IsFolderWritable(const String& folder);
// Directory-exists test: false when the entry or its path does not exist,
// true for any other failure to examine it (it exists but is protected);
// otherwise whether it is a folder. With followLinks a symbolic link answers
// true only when its target is a folder that can be opened; without, a link
// answers false.
bool DirectoryExists(const String& name, bool followLinks = true);
bool FileExists(const String& fileName);

// ---- folders and names -----------------------------------------------------

// The per-user private temporary folder (0700, below $TMPDIR or /tmp), with a
// trailing '/'. Files of ours never go straight into the shared folder.
String GetTempFolder();
// GetTempFolder + prefix + 12 random characters + ".tmp", created empty at once
// (O_EXCL, O_NOFOLLOW, mode 0600). Raises EFileSave on failure.
String NewTempFileName(const String& prefix);
// The canonical form of an existing path (links and "." resolved), else the
// path unchanged; always with a trailing '/'.
String GetLongFolderName(const String& path);
// The path without its trailing delimiter, cut after its last '\' or '/'
// (kept); '' when there is none.
String ParentFolder(const String& path);
// The root of the system, "/".
String GetSystemRootFolder(bool forceWindowsFolder = false);
// Adds the full path (no trailing delimiter) of every sub-folder whose name
// does not begin with '.', each followed by its own sub-folders when
// recursing (depth first; links to folders are not entered).
void ListSubFolders(const String& folder, TStringDynArray& list, bool recurse);

// Called for each folder FindFiles enters; setting stop skips the folder and
// its sub-folders.
using TFindFilesCallback = std::function<void(const String& folder, bool& stop)>;
// Appends the full path of every file of the folder matching one of the masks
// ("*.txt; *.log": one pass per mask, later masks' results first) whose
// last-write time is strictly after `after` and strictly before `before`
// (0: no limit). Masks use '*' and '?' and ignore letter case.
void FindFiles(const String& folder, const String& masks, TStringDynArray& list,
               const TFindFilesCallback& callback = nullptr, TDateTime before = 0,
               TDateTime after = 0, bool recurse = false);
// Deletes the folder with every file and sub-folder below it; failures of
// single entries are ignored. Links are removed, never followed.
void DeleteFolderTree(const String& folder);

// SHA3-256 of the file's content. Raises Exception "HashFileSHA3File: not
// found", "HashFileSHA3File: access denied" or "Error %s while opening file".
using TSHA3Digest = std::array<uint8_t, 32>;
void HashFileSHA3File(const String& fileName, TSHA3Digest& digest);

// Files and folders removed when the program ends (last registered first).
void DeleteFileAtProgramEnd(const String& fileName);
void DeleteFolderAtProgramEnd(const String& folder);

// ---- text logs ---------------------------------------------------------------

// The text files people read (the error log, the migration log) are written in
// UTF-8, the code page of text files on this system. A log that already holds
// text in the system code page (Windows-1252, as older versions wrote it)
// keeps that code page for what is appended to it, so that one file never
// mixes two; a new file, or one of ASCII or UTF-8 text, gets UTF-8.
enum class TTextLogEncoding { Utf8, SystemCodePage };
// The encoding of what is appended to the open file, from its last 64 KiB:
// the system code page when they hold bytes that are not UTF-8, else UTF-8
// (also for an empty file or one that cannot be read).
TTextLogEncoding TextLogEncodingOf(int fd);
// The same on the bytes of a log's end (a cut character at their start is
// not counted).
TTextLogEncoding TextLogEncodingOfTail(std::string_view tail);
RawByteString EncodeTextLog(StringView text, TTextLogEncoding encoding);

}  // namespace olvarn
