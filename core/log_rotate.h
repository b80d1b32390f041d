// An append-only text log with numbered backups (name.001, name.002, ...),
// kept open while the program runs and tested for size only every 2000 lines,
// and the cached time stamp in the Common Log Format style that its owners put
// in front of their lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/types.h"

namespace olvarn {

class TLogRotate {
 public:
  static constexpr int32_t LinesBetweenChecks = 2000;
  static constexpr size_t MaxJoinedLine = 1000;

  TLogRotate() = default;
  ~TLogRotate() { Close(); }
  TLogRotate(const TLogRotate&) = delete;
  TLogRotate& operator=(const TLogRotate&) = delete;

  // Set by the owner before Open.
  std::string FileName;
  int64_t SizeLimit = 10 * 1024 * 1024;
  int32_t BackupCount = 9;
  bool Active = true;

  // Opens (creating it, readable by its owner only) for appending; an empty
  // file first receives the UTF-8 byte-order mark. Raises EOSError.
  void Open();
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  int64_t Size();

  // Appends the bytes and CR LF. Ignored while inactive or closed.
  void WriteLine(std::string_view bytes);
  // Rotates when the file has reached the size limit; the countdown restarts.
  void CheckRotation();
  // Shifts the backups (the highest is deleted) and moves the log to ".001".
  void Rotate();

  // Write calls made so far (a line takes one or two).
  int64_t WriteCalls() const { return FWriteCalls; }

 private:
  void Put(const char* data, size_t size);
  int FHandle = -1;
  std::mutex FLock;
  std::atomic<int32_t> FCountdown{0};
  int64_t FWriteCalls = 0;
};

// "[14/Dec/2026:10:41:18 +0100]": local time and the zone's distance from UTC
// ("-0000" for UTC itself). Rebuilt when more than 500 ms have passed since
// it was last built; thread-safe.
String LogTimeStamp();
// The same as UTF-8 bytes.
std::string LogTimeStampBytes();
// For tests: the millisecond tick and the wall clock (seconds) behind the
// time stamp, and the UTC offset in seconds (local minus UTC); empty
// functions restore the defaults.
void SetLogTimeStampClocks(std::function<uint64_t()> ticks, std::function<int64_t()> unixSeconds,
                           std::function<int32_t()> utcOffsetSeconds = {});

}  // namespace olvarn
