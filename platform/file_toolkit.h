// The one set of low-level file writers every layer uses: the write-all loop,
// the whole-record append, the atomic replace and the creation of new private
// files. Paths are UTF-8; failures are reported as errno values (0 for
// success), so each layer raises its own error class.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace olvarn::platform {

// The single system write call of the toolkit. Tests replace it to simulate a
// full disk or a short write; nullptr restores ::write.
using TWriteFunction = ssize_t (*)(int fd, const void* data, size_t size);
void SetWriteFunction(TWriteFunction write);

// Writes all bytes, retrying after EINTR and short writes, at most 32 MiB per
// system call. false with errno set on failure (ENOSPC when a write stored
// nothing without saying why).
bool WriteAll(int fd, const void* data, size_t size);

// Appends one record to a file opened with O_APPEND: the record lands whole or
// not at all. When a write fails part-way, the file is cut back to where the
// record began (unless another writer appended after it meanwhile). With
// `exclusive` the caller holds the only lock on the file and a short write is
// completed; without it a short write is not continued (another writer's
// bytes could land in the middle) but cut back and reported as ENOSPC.
// false with errno set when the record was not written.
bool AppendRecord(int fd, const void* data, size_t size, bool exclusive);

// Mode value for AtomicReplace: keep the replaced file's permission bits (and
// owner, when we may), or 0666 less the umask for a new file.
constexpr int kKeepFileMode = -1;

// Creates or replaces the file in one step, staged then committed (below).
// Returns 0 or the errno of the failing step; on failure the target is as it
// was and no temporary file is left.
int AtomicReplace(const std::string& path, const void* data, size_t size, int mode = kKeepFileMode);

// A replacement written in two steps, for callers that must do something
// between the new content being safe on disk and it taking the target's name
// (rotating a backup). Stage writes the bytes to a new file
// ".<name>.$<random>" in the target's folder (O_EXCL, O_NOFOLLOW, owner-only
// while written), sets its final mode, flushes and closes it. Commit renames
// it over the target (a symbolic link as target is replaced, never followed)
// and flushes the folder. A staged file that is not committed is removed by
// Discard or the destructor; no descriptor outlives a failed step.
class TStagedFile {
 public:
  TStagedFile() = default;
  TStagedFile(const TStagedFile&) = delete;
  TStagedFile& operator=(const TStagedFile&) = delete;
  ~TStagedFile();

  int Stage(const std::string& path, const void* data, size_t size, int mode = kKeepFileMode);
  int Commit();
  void Discard();
  // The temporary file's path while staged.
  const std::string& TempPath() const { return temp_; }

 private:
  std::string target_;
  std::string temp_;
};

// Creates a new file that did not exist (O_EXCL, O_NOFOLLOW, O_CLOEXEC) with
// the permission bits; returns the descriptor, or -1 with errno set.
int CreateNewFile(const std::string& path, unsigned mode = 0600, int access = O_WRONLY);

// Creates a new file holding the bytes, flushed to disk. On failure nothing is
// left under the name. Returns 0 or errno (EEXIST when the name is taken).
int WriteNewFile(const std::string& path, const void* data, size_t size, unsigned mode = 0600);

// Creates a new empty file prefix + 12 random characters + suffix in the
// per-user private folder (PrivateTempFolder(), 0700), mode 0600, O_EXCL and
// O_NOFOLLOW. Returns the open descriptor and sets path, or -1 with errno set.
// Raises std::runtime_error when the private folder cannot be made safe.
int CreatePrivateFile(const std::string& prefix, const std::string& suffix, std::string& path);

// Random characters from A-Z a-z 0-9 - _ (6 bits each) for file names.
// Raises std::runtime_error when the system's random source fails.
std::string RandomFileNamePart(size_t length);

}  // namespace olvarn::platform
