// File streams: loading a file of persistent objects against saving it and
// against reading its bytes with stdio, and small reads through TFileStream
// against the same reads through fread.
//
// In-memory streams side by side with what a caller would otherwise use:
// building a large byte text from many small pieces in the block stream
// against std::string appends and std::ostringstream, and the binary filer
// against hand-written little-endian appends into a std::string.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/persistent.h"
#include "core/streams.h"

namespace olvarn {
namespace {

// range(0): total bytes; range(1): piece size.
void BM_Build_BlockStringStream(benchmark::State& state) {
  // Each piece is appended whole while fewer than `total` bytes are done, so the last one can
  // overshoot. For 1 MiB in 100-byte pieces the loop runs 10486 times and writes 1048600 bytes, 24
  // more than the 1048576 counted below.
  const size_t total = static_cast<size_t>(state.range(0));
  // The piece is built once, outside the timed loop, so only the appends are measured.
  const RawByteString piece(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    // A new stream in each iteration, so every run includes growing the stream from empty.
    TBlockStringStream s;
    for (size_t done = 0; done < total; done += piece.size()) s.WriteRawBytes(piece);
    // Asking for the size keeps the writes from being discarded as unused.
    benchmark::DoNotOptimize(s.Size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The same append loop into a std::string, which grows by its own reallocation.
void BM_Build_StdString(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const RawByteString piece(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    std::string s;
    for (size_t done = 0; done < total; done += piece.size()) s.append(piece);
    benchmark::DoNotOptimize(s.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The same pieces written through std::ostringstream; `tellp` gives the position after the last
// write.
void BM_Build_OStringStream(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0));
  const RawByteString piece(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    std::ostringstream s;
    for (size_t done = 0; done < total; done += piece.size()) s.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    benchmark::DoNotOptimize(s.tellp());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The same bytes read back in small pieces.
void BM_Read_ReadOnlyStream(benchmark::State& state) {
  // `buf` below holds 256 bytes, so the piece size (range(1)) must not exceed 256; the registered
  // sizes are 8 and 100.
  const RawByteString data(static_cast<size_t>(state.range(0)), 'y');
  const size_t piece = static_cast<size_t>(state.range(1));
  char buf[256];
  for (auto _ : state) {
    // The stream is built in each iteration from the data pointer and an int32 length, so the data
    // must fit in int32. The read loop runs until Read returns 0, and ClobberMemory makes each
    // copy into `buf` count as used.
    TReadOnlyStream s(data.data(), static_cast<int32_t>(data.size()));
    while (s.Read(buf, static_cast<int64_t>(piece)) > 0) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Read_IStringStream(benchmark::State& state) {
  const RawByteString data(static_cast<size_t>(state.range(0)), 'y');
  const size_t piece = static_cast<size_t>(state.range(1));
  char buf[256];
  for (auto _ : state) {
    // `gcount` gives the bytes actually read. For 1 MiB in 100-byte pieces the last read gives 76,
    // which still passes, and the next gives 0 and ends the loop.
    std::istringstream s(data);
    while (s.read(buf, static_cast<std::streamsize>(piece)).gcount() > 0) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Four argument pairs: totals of 1 MiB and 64 MiB, each with pieces of 8 and 100 bytes.
#define STREAM_ARGS ->Args({1 << 20, 8})->Args({1 << 20, 100})->Args({64 << 20, 8})->Args({64 << 20, 100})
BENCHMARK(BM_Build_BlockStringStream) STREAM_ARGS;
BENCHMARK(BM_Build_StdString) STREAM_ARGS;
BENCHMARK(BM_Build_OStringStream) STREAM_ARGS;
// The read benchmarks take only the 1 MiB sizes.
BENCHMARK(BM_Read_ReadOnlyStream)->Args({1 << 20, 8})->Args({1 << 20, 100});
BENCHMARK(BM_Read_IStringStream)->Args({1 << 20, 8})->Args({1 << 20, 100});

// 10000 records of an integer, a short text and a double.
constexpr int kRecords = 10000;

// Writes 10000 tagged records with empty names into a block stream, then reads them back through a
// reader over a copy of the bytes. Writer and reader are both given 16384 as their second
// argument.
void BM_Filer_WriteRead(benchmark::State& state) {
  for (auto _ : state) {
    TBlockStringStream out;
    {
      // The writer lives only in this block, so it is destroyed, and whatever it does at its end
      // is done, before ToDataString reads the stream.
      TBinaryWriter w(&out, 16384);
      for (int i = 0; i < kRecords; ++i) {
        w.WriteInteger(u"", i * 37);
        w.WriteString(u"", u"record name");
        w.WriteFloat(u"", i * 0.5);
      }
    }
    const RawByteString bytes = out.ToDataString();
    TReadOnlyStream in(bytes);
    TBinaryReader r(&in, 16384);
    int64_t sum = 0;
    // Reads must come in the order they were written: integer, string, float.
    for (int i = 0; i < kRecords; ++i) {
      sum += r.ReadInteger(u"");
      sum += static_cast<int64_t>(r.ReadString(u"").size());
      // The cast truncates the float: for i = 3, 1.5 adds 1.
      sum += static_cast<int64_t>(r.ReadFloat(u""));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The same record with fixed-width fields, no tags and no checks.
void BM_Filer_HandWritten(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < kRecords; ++i) {
      // Each record is 8 bytes of integer, 4 bytes of length, 2 bytes per text unit and 8 bytes of
      // double. "record name" has 11 units, so a record takes 42 bytes and 10000 records take
      // 420000 bytes.
      const int64_t n = i * 37;
      const double d = i * 0.5;
      const std::u16string text = u"record name";
      const uint32_t len = static_cast<uint32_t>(text.size());
      // Copies the in-memory representation, so the bytes follow the host's byte order.
      out.append(reinterpret_cast<const char*>(&n), 8);
      out.append(reinterpret_cast<const char*>(&len), 4);
      out.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
      out.append(reinterpret_cast<const char*>(&d), 8);
    }
    size_t p = 0;
    int64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) {
      int64_t n;
      uint32_t len;
      double d;
      // Fields sit at fixed offsets from the record start: 0, 8, 12 and 12 + 2·len.
      std::memcpy(&n, out.data() + p, 8);
      std::memcpy(&len, out.data() + p + 8, 4);
      std::u16string text(len, u'\0');
      std::memcpy(text.data(), out.data() + p + 12, len * 2);
      std::memcpy(&d, out.data() + p + 12 + len * 2, 8);
      // Moves to the next record: 20 fixed bytes plus the text.
      p += 20 + len * 2;
      sum += n + static_cast<int64_t>(text.size()) + static_cast<int64_t>(d);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_Filer_WriteRead);
BENCHMARK(BM_Filer_HandWritten);


// ---- file streams ---------------------------------------------------------

// 50 000 records of a text, an integer and a float, stored as one list.
class TBenchRecords : public TLoadSaveAble {
  OLVARN_CLASS(TBenchRecords)
 public:
  struct Record {
    String name;
    int64_t amount;
    double ratio;
  };
  // Writes version 0, then one list of name, amount and ratio triples. No count is written; the
  // reader finds the end through EndOfList.
  void WriteToFiler(TVirtualWriter& w) const override {
    w.WriteVersion(0);
    w.WriteListBegin(u"Records");
    for (const Record& r : Records) {
      w.WriteString(u"Name", r.name);
      w.WriteInteger(u"Amount", r.amount);
      w.WriteFloat(u"Ratio", r.ratio);
    }
    w.WriteListEnd();
  }
  // Reads in exactly the order WriteToFiler wrote. Records is cleared first, so loading into the
  // same object again replaces its contents instead of appending.
  void ReadFromFiler(TVirtualReader& r) override {
    r.ReadVersion();
    Records.clear();
    r.ReadListBegin(u"Records");
    while (!r.EndOfList()) {
      Record rec;
      rec.name = r.ReadString(u"Name");
      rec.amount = r.ReadInteger(u"Amount");
      rec.ratio = r.ReadFloat(u"Ratio");
      Records.push_back(std::move(rec));
    }
    r.ReadListEnd();
  }
  // The records saved and loaded as one list.
  std::vector<Record> Records;
};
OLVARN_IMPLEMENT_CLASS(TBenchRecords, TLoadSaveAble)

struct ObjectFile {
  // The directory name carries the process id, so runs in parallel do not share the file.
  std::string dir, path;
  TBenchRecords records;
  ObjectFile() {
    dir = (std::filesystem::temp_directory_path() / ("olvarn-bench-streams-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    path = dir + "/records.bin";
    // The amount is computed in long long: for i = 49999 it is 49999149997, beyond the int32
    // range.
    for (int i = 0; i < 50000; ++i)
      records.Records.push_back({u"customer " + Utf8ToUtf16(std::to_string(i)), i * 1000003LL, i * 0.25});
    // Saved once when first used, so the load, fread and small-read benchmarks have a file to
    // read.
    records.SaveToFile(U16(path));
  }
  // Removing the directory also removes out.bin from the write benchmarks.
  ~ObjectFile() { std::filesystem::remove_all(dir); }
  // Asks the file system on each call; repeated saves of the same records write the same file.
  int64_t Size() const { return static_cast<int64_t>(std::filesystem::file_size(path)); }
};

// Built on first use, before any timed loop starts, and shared by every file benchmark.
ObjectFile& TheObjectFile() {
  static ObjectFile f;
  return f;
}

void BM_ObjectFile_Save(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  // Overwrites the same file in each iteration.
  for (auto _ : state) f.records.SaveToFile(U16(f.path));
  state.SetBytesProcessed(state.iterations() * f.Size());
}

void BM_ObjectFile_Load(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  // One object reused across iterations; ReadFromFiler clears it, so the size check sees one
  // load's records.
  TBenchRecords back;
  for (auto _ : state) {
    back.LoadFromFile(U16(f.path));
    if (back.Records.size() != f.records.Records.size()) state.SkipWithError("load lost records");
  }
  state.SetBytesProcessed(state.iterations() * f.Size());
}

// The same bytes read whole with stdio.
void BM_ObjectFile_Fread(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  // Sized once to the whole file, so each iteration reads it in a single fread.
  std::vector<char> buf(static_cast<size_t>(f.Size()));
  for (auto _ : state) {
    // Opening and closing are inside the timed loop and count in the time.
    FILE* file = std::fopen(f.path.c_str(), "rb");
    const size_t n = std::fread(buf.data(), 1, buf.size(), file);
    std::fclose(file);
    if (n != buf.size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * f.Size());
}

// range(0): piece size; the whole file read in such pieces, with a one-byte
// look-ahead (read, then seek back) before each piece as the readers do.
void BM_FileSmallReads_TFileStream(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  const int64_t piece = state.range(0);
  // `buf` holds 64 bytes, so the piece size must not exceed 64; the registered sizes are 4 and 32.
  char buf[64];
  for (auto _ : state) {
    TFileStream s(U16(f.path), fmOpenRead);
    for (;;) {
      // A one-byte probe, then a seek one byte back, then the piece. The loop stops at the probe's
      // failure or at the first short piece, so a trailing partial piece ends it.
      if (s.Read(buf, 1) != 1) break;
      s.Seek(-1, soCurrent);
      if (s.Read(buf, piece) < piece) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * f.Size());
}

void BM_FileSmallReads_Fread(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  const size_t piece = static_cast<size_t>(state.range(0));
  char buf[64];
  for (auto _ : state) {
    FILE* file = std::fopen(f.path.c_str(), "rb");
    for (;;) {
      // getc and ungetc do the same look-ahead through stdio's buffer.
      const int c = std::getc(file);
      if (c == EOF) break;
      std::ungetc(c, file);
      if (std::fread(buf, 1, piece, file) < piece) break;
    }
    std::fclose(file);
  }
  state.SetBytesProcessed(state.iterations() * f.Size());
}

// Small writes to a new file.
void BM_FileSmallWrites_TFileStream(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  const int64_t piece = state.range(0);
  const std::string out = f.dir + "/out.bin";
  // 64 zero bytes, so the write piece must not exceed 64.
  const char buf[64] = {};
  for (auto _ : state) {
    // `fmCreate` starts a new file in each iteration, and the stream is destroyed at the end of
    // it.
    TFileStream s(U16(out), fmCreate);
    // 4 << 20 is 4194304 bytes; in 8-byte pieces that is 524288 writes.
    for (int64_t done = 0; done < (4 << 20); done += piece) s.WriteBuffer(buf, piece);
    // The flush is inside the timed loop, so pushing out the last buffered bytes is timed too.
    s.Flush();
  }
  state.SetBytesProcessed(state.iterations() * (4 << 20));
}

void BM_FileSmallWrites_Fwrite(benchmark::State& state) {
  ObjectFile& f = TheObjectFile();
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::string out = f.dir + "/out.bin";
  const char buf[64] = {};
  for (auto _ : state) {
    FILE* file = std::fopen(out.c_str(), "wb");
    // The same 524288 writes of 8 bytes through stdio, closed in each iteration.
    for (size_t done = 0; done < (4 << 20); done += piece) std::fwrite(buf, 1, piece, file);
    std::fclose(file);
  }
  state.SetBytesProcessed(state.iterations() * (4 << 20));
}

BENCHMARK(BM_ObjectFile_Save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectFile_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectFile_Fread)->Unit(benchmark::kMillisecond);
// Reads take pieces of 4 and 32 bytes; the writes below take 8.
BENCHMARK(BM_FileSmallReads_TFileStream)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSmallReads_Fread)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSmallWrites_TFileStream)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileSmallWrites_Fwrite)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvarn

BENCHMARK_MAIN();
