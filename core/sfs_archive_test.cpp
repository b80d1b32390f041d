/*
 * Exercises the SFS archive classes end to end through gtest. Most tests build an archive in
 * memory with BuildArchive, reopen it with CreateFromString and compare what comes back with
 * SampleBytes of the same size. Malformed archives are derived from sound ones: SplitCatalogue
 * decompresses the catalogue that sits after the 32-byte ID string, PatchEntry or
 * RenameInCatalogue edits it, and JoinCatalogue recompresses it behind the unchanged head. The
 * SFSArchiveFiles fixture gives file-based tests a private folder that is removed afterwards. A
 * last test reads one archive from four threads at once.
 */
#include "core/sfs_archive.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/compression.h"
#include "core/resources.h"
#include "core/streams.h"
#include "core/test_support/temp_folder.h"

using namespace olvarn;
namespace fs = std::filesystem;

namespace {

// Compressible but not trivial: text lines with a counter.
RawByteString SampleBytes(size_t size) {
  // Appends numbered lines until the size is reached, then cuts to the exact size. Because the
  // counter wraps at 97, the content repeats and compresses well. A size of 0 skips the loop and
  // gives an empty string.
  RawByteString s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i % 97) + " of the sample text\r\n";
  s.resize(size);
  return s;
}

// Copies four bytes at the given position into an integer. The tests use it on byte 8, where the
// header keeps the catalogue offset.
uint32_t Le32(const RawByteString& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The ID string is set before fill runs. The archive object is destroyed at the end of the inner
// block, so the stream's bytes are read only once nothing else writes to it.
RawByteString BuildArchive(TSFSObjectOptions options, const std::function<void(TSFSObject&)>& fill,
                           const RawByteString& id = "") {
  TMemoryStream stream;
  {
    auto sfs = TSFSObject::CreateNew(&stream, options);
    sfs->SetIDString(id);
    fill(*sfs);
    // Close writes the catalogue after the file data. The header offset at byte 8 points to that
    // catalogue.
    sfs->Close();
  }
  return stream.DataString();
}

void AddFile(TSFSDirectory* dir, const String& name, TSFSCompressionStyle style, const RawByteString& data) {
  // SetData may be called only once per file in write mode (see ReadAndWriteModesAreKeptApart), so
  // each file gets all its data in this one call.
  dir->CreateFile(name, style)->SetData(data);
}

// The catalogue of an archive, decompressed, and the archive rebuilt around
// a changed catalogue: the hostile archives are made from sound ones.
struct TCatalogue {
  RawByteString head;  // tag, offset, file data and ID string
  RawByteString plain;
};

// The catalogue offset stored at byte 8 points to the 32-byte ID string, and the compressed
// catalogue starts 32 bytes later. Everything before that point is kept verbatim as head.
TCatalogue SplitCatalogue(const RawByteString& archive) {
  const uint32_t off = Le32(archive, 8);
  TReadOnlyStream src(archive);
  src.SetPosition(off + 32);
  TMemoryStream out;
  DeCompressStream(&src, &out);
  return {archive.substr(0, off + 32), out.DataString()};
}

// Only the catalogue changes size, and it is the last part of the archive. The offset at byte 8 in
// head therefore stays valid after recompression.
RawByteString JoinCatalogue(const TCatalogue& c) {
  TReadOnlyStream src(c.plain);
  TMemoryStream packed;
  CompressStream(&src, &packed);
  return c.head + packed.DataString();
}

// Replaces, in the catalogue, the four integers stored after the file name.
RawByteString PatchEntry(const RawByteString& archive, const std::string& name, int64_t offset, int64_t size,
                         int64_t actualSize, int64_t style) {
  // The first occurrence of the name in the plain catalogue is taken, so names must be unique
  // enough not to appear earlier.
  TCatalogue c = SplitCatalogue(archive);
  const size_t at = c.plain.find(name);
  EXPECT_NE(at, std::string::npos);
  size_t p = at + name.size();
  const size_t start = p;
  // Each integer is a tag byte followed by 1, 2, 4 or 8 bytes, chosen by the tag. For example, a
  // vaInt16 tag advances p by 3. Any tag other than the three small ones counts as 8 bytes.
  for (int i = 0; i < 4; ++i) {
    const uint8_t tag = static_cast<uint8_t>(c.plain[p]);
    p += 1 + (tag == vaInt8 ? 1 : tag == vaInt16 ? 2 : tag == vaInt32 ? 4 : 8);
  }
  TMemoryStream ints;
  TBinaryWriter w(&ints, 0);
  for (int64_t v : {offset, size, actualSize, style}) w.WriteInt64(u"", v);
  // The four new values may take more room than the old ones. Nothing after the catalogue depends
  // on its length, so the replacement can grow it.
  c.plain.replace(start, p - start, ints.DataString());
  return JoinCatalogue(c);
}

RawByteString RenameInCatalogue(const RawByteString& archive, const std::string& from, const std::string& to) {
  // Equal lengths keep the catalogue's length-prefixed strings consistent. A failed expectation is
  // only recorded, so the rename still goes ahead.
  EXPECT_EQ(from.size(), to.size());
  TCatalogue c = SplitCatalogue(archive);
  const size_t at = c.plain.find(from);
  EXPECT_NE(at, std::string::npos);
  c.plain.replace(at, from.size(), to);
  return JoinCatalogue(c);
}

struct StyleCase {
  TSFSCompressionStyle style;
  size_t size;
  // Differs from style when the writer picks a style itself. csAutomatic becomes csFastest for
  // 40000 bytes and csNoCompression for 10 bytes.
  TSFSCompressionStyle stored;  // the style the catalogue keeps
};

}  // namespace

// Every style is written once with the Unicode option (0) and once with sfsooNonUnicode.
// Odd-numbered files go into an accented subdirectory so that non-ASCII names and nested paths are
// read back in both versions.
TEST(SFSArchive, EveryStyleAndBothVersionsRoundTrip) {
  const StyleCase cases[] = {
      {csNoCompression, 5000, csNoCompression}, {csFastest, 70000, csFastest},
      {csAutomatic, 40000, csFastest},          {csAutomatic, 10, csNoCompression},
      {csCryptRC5, 70001, csCryptRC5},          {csUCL, 9000, csUCL},
      {csDeflate, 9000, csDeflate},             {csLZMA, 9000, csLZMA},
      {csLZMAexe, 9000, csLZMAexe},             {csLZMA, 1000, csLZMA},
      {csUCL, 0, csUCL},                        {csFastest, 0, csFastest},
  };
  for (TSFSObjectOptions options : {0u, static_cast<unsigned>(sfsooNonUnicode)}) {
    const RawByteString archive = BuildArchive(options, [&](TSFSObject& sfs) {
      sfs.SetCryptKey("archive key");
      TSFSDirectory* sub = sfs.Root()->CreateDirectory(u"données");
      for (size_t i = 0; i < std::size(cases); ++i)
        AddFile(i % 2 ? sub : sfs.Root(), u"fichier-é" + U16(std::to_string(i)), cases[i].style,
                SampleBytes(cases[i].size));
    });
    // The version string follows the option: 0 writes "SFSv1.01" and sfsooNonUnicode writes
    // "SFSv1.00". The reader reports back whichever version it found.
    EXPECT_EQ(archive.substr(0, 8), options ? "SFSv1.00" : "SFSv1.01");
    auto sfs = TSFSObject::CreateFromString(archive);
    sfs->SetCryptKey("archive key");
    EXPECT_EQ(sfs->SFSVersion(), archive.substr(0, 8));
    EXPECT_TRUE(sfs->HasCryptedFiles());
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(i);
      const String path = (i % 2 ? u"\\données\\" : u"\\") + (u"fichier-é" + U16(std::to_string(i)));
      TSFSFile* f = sfs->GetFile(path);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->CompressionStyle(), cases[i].stored);
      EXPECT_EQ(f->ActualSize(), static_cast<int64_t>(cases[i].size));
      EXPECT_EQ(f->Data(), SampleBytes(cases[i].size));
      // An empty file written with csUCL takes no bytes in the archive at all.
      if (cases[i].size == 0 && cases[i].style == csUCL) {
        EXPECT_EQ(f->Size(), 0);
      }
    }
  }
}

// Byte layout: an 8-byte version, the 4-byte catalogue offset, then file data from byte 12 in the
// order the files were added. Next comes the 32-byte ID string, and the compressed catalogue
// closes the archive.
TEST(SFSArchive, StoredLayout) {
  const RawByteString data = SampleBytes(1000);
  const RawByteString archive = BuildArchive(0, [&](TSFSObject& sfs) {
    AddFile(sfs.Root(), u"small.txt", csLZMA, data);
    AddFile(sfs.Root(), u"plain.bin", csNoCompression, "0123456789");
  }, RawByteString(40, 'I'));
  auto sfs = TSFSObject::CreateFromString(archive);
  TSFSFile* small = sfs->GetFile(u"small.txt");
  TSFSFile* plain = sfs->GetFile(u"plain.bin");
  // Small files of the tagged styles are stored deflated (or raw) whatever
  // the style asked for; the catalogue keeps the style.
  EXPECT_EQ(small->Offset(), 12);
  const RawByteString tag = archive.substr(12, 3);
  EXPECT_TRUE(tag == "DEF" || tag == "RAW") << tag;
  EXPECT_EQ(small->CompressionStyle(), csLZMA);
  // csNoCompression stores the ten bytes as they are, directly after the stored size of the first
  // file.
  EXPECT_EQ(plain->Offset(), 12 + small->Size());
  EXPECT_EQ(archive.substr(static_cast<size_t>(plain->Offset()), 10), "0123456789");
  // The catalogue follows the data; the ID string is cut to 32 bytes.
  const uint32_t catalogue = Le32(archive, 8);
  EXPECT_EQ(catalogue, plain->Offset() + 10);
  // The 40-byte ID string was cut to its first 32 bytes.
  EXPECT_EQ(archive.substr(catalogue, 32), RawByteString(32, 'I'));
  EXPECT_EQ(sfs->IDString(), RawByteString(32, 'I'));

  // An all-blank ID string reads as empty.
  auto blank = TSFSObject::CreateFromString(BuildArchive(0, [](TSFSObject&) {}));
  EXPECT_EQ(blank->IDString(), "");
  EXPECT_EQ(blank->Root()->Name(), u"\\");
}

// Lookups ignore case, including non-ASCII letters such as É against é. They accept both slash
// kinds and skip "." and empty segments. ".." climbs one level but never above the root, which
// yields nullptr.
TEST(SFSArchive, PathsAndActiveDirectory) {
  const RawByteString archive = BuildArchive(0, [](TSFSObject& sfs) {
    TSFSDirectory* sub = sfs.Root()->CreateDirectory(u"sub");
    AddFile(sub, u"file.txt", csNoCompression, "x");
    AddFile(sub->CreateDirectory(u"Été"), u"deep.txt", csNoCompression, "y");
    AddFile(sfs.Root(), u"top.txt", csNoCompression, "z");
  });
  auto sfs = TSFSObject::CreateFromString(archive);
  TSFSFile* f = sfs->GetFile(u"sub/file.txt");
  ASSERT_NE(f, nullptr);
  for (const char16_t* p : {u"\\sub\\file.txt", u"SUB\\FILE.TXT", u"sub\\.\\\\file.txt", u"sub/été/../file.txt"})
    EXPECT_EQ(sfs->GetFile(p), f) << Utf16ToUtf8(p);
  EXPECT_EQ(sfs->GetFile(u"..\\x"), nullptr);
  EXPECT_EQ(sfs->GetFile(u"..\\top.txt"), nullptr);
  EXPECT_EQ(sfs->GetFile(u"sub\\missing.txt"), nullptr);
  EXPECT_EQ(sfs->GetFile(u"nosuch\\file.txt"), nullptr);
  EXPECT_EQ(sfs->GetFile(u"sub\\ÉTÉ\\deep.txt")->Data(), "y");

  // The active path keeps the stored spelling of each name and starts with a backslash. The root's
  // active path is the empty string.
  sfs->SetActivePath(u"sub\\été");
  EXPECT_EQ(sfs->ActivePath(), u"\\sub\\Été");
  EXPECT_EQ(sfs->GetFile(u"deep.txt")->Data(), "y");
  EXPECT_EQ(sfs->GetFile(u"..\\file.txt"), f);
  EXPECT_EQ(sfs->GetFile(u"\\top.txt")->Data(), "z");
  EXPECT_THROW(sfs->SetActivePath(u"nosuch"), ESFSException);
  try {
    sfs->SetActivePath(u"..");
    FAIL();
  } catch (const ESFSException& e) {
    EXPECT_EQ(e.Message(), u"TSFSObject.SetActivePath : invalid path");
  }

  std::vector<String> all;
  // The files of a directory come before those of its subdirectories: the root's top.txt is listed
  // first.
  sfs->EnumerateFiles([&](const String& path) { all.push_back(path); });
  EXPECT_EQ(all, (std::vector<String>{u"\\top.txt", u"\\sub\\file.txt", u"\\sub\\Été\\deep.txt"}));

  auto other = TSFSObject::CreateFromString(archive);
  try {
    // A directory of another archive object is refused even when it has the same path.
    sfs->SetActiveDirectory(other->Root()->DirectoryByName(u"sub"));
    FAIL();
  } catch (const ESFSException& e) {
    EXPECT_EQ(e.Message(), u"TSFSObject.SetActiveDirectory : Bad param");
  }
  sfs->SetActiveDirectory(sfs->Root());
  EXPECT_EQ(sfs->ActivePath(), u"");
}

TEST(SFSArchive, ReadAndWriteModesAreKeptApart) {
  TMemoryStream stream;
  auto writer = TSFSObject::CreateNew(&stream, 0);
  TSFSFile* f = writer->Root()->CreateFile(u"a.txt");
  f->SetData("abc");
  // A second SetData on the same file raises, as does a name that differs only in case from an
  // existing one.
  EXPECT_THROW(f->SetData("again"), ESFSException);
  EXPECT_THROW(writer->Root()->CreateFile(u"A.TXT"), ESFSException);
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"a\\b"})
    EXPECT_THROW(writer->Root()->CreateDirectory(bad), ESFSException) << Utf16ToUtf8(bad);
  try {
    (void)f->Data();
    FAIL();
  } catch (const ESFSException& e) {
    EXPECT_EQ(e.Message(), u"TSFSFile.GetData : write only !");
  }
  writer->Close();
  writer.reset();

  // A reader opened on the same stream is read-only: SetData and CreateFile raise.
  auto reader = TSFSObject::Create(&stream);
  try {
    reader->GetFile(u"a.txt")->SetData("x");
    FAIL();
  } catch (const ESFSException& e) {
    EXPECT_EQ(e.Message(), u"TSFSFile.SetData : read only !");
  }
  EXPECT_THROW(reader->Root()->CreateFile(u"b.txt"), ESFSException);
}

// 100000 bytes read in blocks of 32768 make three full blocks and one of 1696 bytes. With the
// start and end reports that is six calls; the assertion only requires four. The last report
// carries the full count and the stored size.
TEST(SFSArchive, ProgressReportsStartBlocksAndEnd) {
  TMemoryStream stream;
  auto sfs = TSFSObject::CreateNew(&stream, 0);
  std::vector<std::array<int64_t, 3>> calls;
  TReadOnlyStream source(SampleBytes(100000));
  TSFSFile* f = sfs->Root()->CreateFile(u"big", csFastest);
  f->WriteFromStream(source, [&](const String& name, int64_t total, int64_t done, int64_t stored) {
    EXPECT_EQ(name, u"big");
    EXPECT_EQ(total, 100000);
    calls.push_back({done, stored, 0});
  });
  ASSERT_GE(calls.size(), 4u);  // start, 4 blocks of 32768 bytes, end
  EXPECT_EQ(calls.front()[0], 0);
  EXPECT_EQ(calls.back()[0], 100000);
  EXPECT_EQ(calls.back()[1], f->Size());
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i][0], calls[i - 1][0]);
}

// Five kinds of damage are covered: a bad version string, a bad catalogue offset, a truncated
// archive, catalogue entries that point outside the data or disagree with themselves, and names or
// classes the reader must not accept.
TEST(SFSArchive, HostileArchivesAreRefused) {
  const RawByteString sound = BuildArchive(0, [](TSFSObject& sfs) {
    AddFile(sfs.Root(), u"victim.bin", csNoCompression, SampleBytes(300));
    AddFile(sfs.Root(), u"packed.bin", csDeflate, SampleBytes(8000));
  });
  ASSERT_EQ(TSFSObject::CreateFromString(sound)->GetFile(u"victim.bin")->Data(), SampleBytes(300));

  // Only "SFSv1.00" and "SFSv1.01" are accepted, compared case-sensitively. A 3-byte input is too
  // short to hold a version and gets the same message.
  for (const RawByteString& bytes : {"SFSv1.02" + sound.substr(8), "SFSv2.00" + sound.substr(8),
                                      "sfsv1.01" + sound.substr(8), RawByteString("SFS")}) {
    try {
      TSFSObject::CreateFromString(bytes);
      FAIL() << bytes.substr(0, 8);
    } catch (const ESFSInvalidFormat& e) {
      EXPECT_EQ(e.Message(), u"Unsupported version");
    }
  }
  auto patchOffset = [&](uint32_t off) {
    RawByteString a = sound;
    std::memcpy(a.data() + 8, &off, 4);
    return a;
  };
  // The offset is tried at the end of the archive, inside the 12-byte header, and near the top of
  // the uint32 range.
  EXPECT_THROW(TSFSObject::CreateFromString(patchOffset(static_cast<uint32_t>(sound.size()))), ESFSInvalidFormat);
  EXPECT_THROW(TSFSObject::CreateFromString(patchOffset(4)), ESFSInvalidFormat);
  EXPECT_THROW(TSFSObject::CreateFromString(patchOffset(0xFFFFFFF0u)), ESFSInvalidFormat);
  // A truncated catalogue: the block stream's own checks refuse it.
  EXPECT_THROW(TSFSObject::CreateFromString(sound.substr(0, sound.size() - 5)), Exception);
  // Keeps the 32 ID bytes and only the first 8 bytes of the compressed catalogue.
  EXPECT_THROW(TSFSObject::CreateFromString(sound.substr(0, Le32(sound, 8) + 40)), Exception);

  // Each entry is valid except for one field. INT64_MAX - 4 makes offset plus size overflow a
  // signed 64-bit sum.
  const int64_t size = 300;
  struct Bad {
    const char* what;
    int64_t offset, size, actual, style;
  } bad[] = {
      {"offset past the data", 1 << 20, size, size, csNoCompression},
      {"size past the data", 12, 1 << 20, 1 << 20, csNoCompression},
      {"offset in the header", 4, size, size, csNoCompression},
      {"negative size", 12, -1, size, csNoCompression},
      {"negative offset", -8, size, size, csNoCompression},
      {"sizes disagree", 12, size, size + 1, csNoCompression},
      {"huge overflow", INT64_MAX - 4, size, size, csNoCompression},
  };
  for (const Bad& b : bad)
    EXPECT_THROW(TSFSObject::CreateFromString(PatchEntry(sound, "victim.bin", b.offset, b.size, b.actual, b.style)),
                 ESFSInvalidFormat)
        << b.what;

  // Entries whose content comes out short, or whose style is unknown, open
  // but fail on reading.
  auto sfs = TSFSObject::CreateFromString(sound);
  TSFSFile* packed = sfs->GetFile(u"packed.bin");
  const RawByteString shortEntry =
      PatchEntry(sound, "packed.bin", packed->Offset(), packed->Size(), packed->ActualSize() + 1, csDeflate);
  EXPECT_THROW((void)TSFSObject::CreateFromString(shortEntry)->GetFile(u"packed.bin")->Data(), ESFSInvalidFormat);
  const RawByteString unknown =
      PatchEntry(sound, "packed.bin", packed->Offset(), packed->Size(), packed->ActualSize(), 9);
  EXPECT_THROW((void)TSFSObject::CreateFromString(unknown)->GetFile(u"packed.bin")->Data(), ESFSException);
  const RawByteString automatic =
      PatchEntry(sound, "packed.bin", packed->Offset(), packed->Size(), packed->ActualSize(), csAutomatic);
  EXPECT_THROW((void)TSFSObject::CreateFromString(automatic)->GetFile(u"packed.bin")->Data(), ESFSException);

  // Names that would lead out of an extraction folder.
  EXPECT_THROW(TSFSObject::CreateFromString(RenameInCatalogue(sound, "victim.bin", "../../x.so")), ESFSInvalidFormat);
  EXPECT_THROW(TSFSObject::CreateFromString(RenameInCatalogue(sound, "victim.bin", "..\\..\\x.so")), ESFSInvalidFormat);
  // The class list may name any registered class: only directories and
  // files are taken.
  EXPECT_THROW(TSFSObject::CreateFromString(RenameInCatalogue(sound, "TSFSFile", "TSFSFail")), Exception);
}

TEST(SFSArchive, WrongCryptKeyFailsInsteadOfGivingGarbage) {
  const RawByteString archive = BuildArchive(0, [](TSFSObject& sfs) {
    sfs.SetCryptKey("right key");
    AddFile(sfs.Root(), u"secret", csCryptRC5, SampleBytes(5000));
  });
  auto sfs = TSFSObject::CreateFromString(archive);
  sfs->SetCryptKey("wrong key");
  // A wrong key raises on reading instead of returning wrongly decrypted bytes. Setting the right
  // key afterwards gives the data back from the same object.
  EXPECT_THROW((void)sfs->GetFile(u"secret")->Data(), Exception);
  sfs->SetCryptKey("right key");
  EXPECT_EQ(sfs->GetFile(u"secret")->Data(), SampleBytes(5000));
}

// Gives each test a new folder from MakeTestFolder and removes it with everything in it after the
// test.
class SFSArchiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTestFolder("olvarn-sfs");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Builds the UTF-16 path of a name inside the test folder, which is the form the archive API
  // takes.
  String W(const std::string& name) const { return U16(dir_ + "/" + name); }
  std::string dir_;
};

// A file archive is built elsewhere and replaces the named file only when the catalogue is
// written. Until then, the earlier content "previous" is still there to read.
TEST_F(SFSArchiveFiles, FileArchiveAppearsWholeAtClose) {
  const String name = W("a.sfs");
  {
    std::ofstream(dir_ + "/a.sfs") << "previous";
    auto sfs = TSFSObject::CreateNew(name, 0);
    AddFile(sfs->Root(), u"x.txt", csAutomatic, SampleBytes(50000));
    // Until the catalogue is written the previous file is untouched.
    std::ifstream in(dir_ + "/a.sfs");
    std::string before((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(before, "previous");
    // The destructor closes an archive that was not closed.
  }
  auto sfs = TSFSObject::Create(name);
  EXPECT_EQ(sfs->GetFile(u"x.txt")->Data(), SampleBytes(50000));
  sfs->GetFile(u"x.txt")->ReadToFile(W("out.txt"));
  std::ifstream in(dir_ + "/out.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), SampleBytes(50000));

  // The exception message is the missing file's path.
  try {
    TSFSObject::Create(W("missing.sfs"));
    FAIL();
  } catch (const ESFSFileDoesNotExist& e) {
    EXPECT_EQ(e.Message(), W("missing.sfs"));
  }
}

// A folder that does not exist makes Close raise. The destructor of a second archive with the same
// problem does not let an exception out.
TEST_F(SFSArchiveFiles, CloseRaisesWhereTheDestructorOnlyLogs) {
  auto sfs = TSFSObject::CreateNew(W("no/such/folder/a.sfs"), 0);
  AddFile(sfs->Root(), u"x", csNoCompression, "x");
  EXPECT_THROW(sfs->Close(), Exception);
  auto again = TSFSObject::CreateNew(W("no/such/folder/b.sfs"), 0);
  EXPECT_NO_THROW(again.reset());
}

// Four threads read the same eight files five times each, 160 reads in all. Each thread starts at
// a different file, (i + t) % 8, so that reads of LZMA and csFastest entries overlap. Every
// mismatch is counted, and the count must stay 0.
TEST(SFSArchive, ConcurrentReadersShareOneArchive) {
  const RawByteString archive = BuildArchive(0, [](TSFSObject& sfs) {
    for (int i = 0; i < 8; ++i)
      AddFile(sfs.Root(), U16("f" + std::to_string(i)), i % 2 ? csFastest : csLZMA, SampleBytes(20000 + i));
  });
  auto sfs = TSFSObject::CreateFromString(archive);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 8; ++i)
          if (sfs->GetFile(U16("f" + std::to_string((i + t) % 8)))->Data() != SampleBytes(20000 + (i + t) % 8)) ++bad;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}
