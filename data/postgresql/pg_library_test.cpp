// Where the client library is loaded from: the folders beside the program
// and the bundle extracted into a private folder, checked by digest.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/sfs_archive.h"
#include "core/streams.h"
#include "data/postgresql/pg_library.h"
#include "data/std_sdb.h"
#include "platform/paths.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps parallel test runs apart, and removing the folder first clears
// whatever an earlier run left behind.
std::string Folder(const std::string& name) {
  std::string f = platform::PrivateTempFolder() + "pg-library-" + std::to_string(::getpid()) + "-" + name + "/";
  fs::remove_all(f);
  fs::create_directories(f);
  return f;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An archive with the library, a companion file in a sub-folder, and their digests.
RawByteString Bundle(const RawByteString& lib, const RawByteString& other) {
  TMemoryStream stream;
  {
    // The inner scope ends sfs after Close, so the stream holds the finished archive before
    // DataString reads it.
    auto sfs = TSFSObject::CreateNew(&stream, 0);
    // Files created at the root appear inside the archive as "\libpq.so.5", the name
    // ExtractLibPQBundle looks up.
    sfs->Root()->CreateFile(LibPQFileName)->SetData(lib);
    sfs->Root()->CreateFile(String(LibPQFileName) + u".sha3")->SetData(SHA3_256(lib));
    TSFSDirectory* sub = sfs->Root()->CreateDirectory(u"share");
    sub->CreateFile(u"ssl.conf")->SetData(other);
    sub->CreateFile(u"ssl.conf.sha3")->SetData(SHA3_256(other));
    sfs->Close();
  }
  return stream.DataString();
}

TEST(PGLibrary, DigestFolderNameUsesTheLowSixBits) {
  // Traced: 0x00→'a', 0x01→'b', 0x3F→63→'_', 0x40→0→'a', 0xFF→63→'_', 0x1A→26→'0', 0x24→36→'A',
  // 0x3E→62→'-', 0x7F→'_', 0x80→'a'; the "zzzz" past the tenth byte is ignored.
  EXPECT_EQ(DigestFolderName(std::string("\x00\x01\x3F\x40\xFF\x1A\x24\x3E\x7F\x80zzzz", 14)), u"ab_a_0A-_a");
  EXPECT_EQ(DigestFolderName(SHA3_256("x")).size(), 10u);
}

TEST(PGLibrary, AFolderBesideTheProgramWinsEvenWithoutTheLibrary) {
  std::string root = Folder("beside");
  fs::create_directories(root + "bin/libpq");
  platform::SetProgramFolderOverride(root + "bin/");
  // The path is cached, so every change to the folders needs a reset before the next lookup.
  ResetLibPQDLLPath();
  EXPECT_EQ(LibPQDLLPath(), U16(root + "bin/libpq/libpq.so.5"));
  fs::remove_all(root + "bin/libpq");
  // With bin/libpq gone, the folder beside the program's folder is the next choice.
  fs::create_directories(root + "libpq");
  ResetLibPQDLLPath();
  EXPECT_EQ(LibPQDLLPath(), U16(root + "libpq/libpq.so.5"));
  fs::remove_all(root + "libpq");
  ResetLibPQDLLPath();
  // No folder and no bundle in this program: the system's library.
  EXPECT_EQ(LibPQDLLPath(), u"libpq.so.5");
  // Restores the real program folder and an empty cache for the tests that follow.
  platform::SetProgramFolderOverride("");
  ResetLibPQDLLPath();
  fs::remove_all(root);
}

TEST(PGLibrary, BundleExtractsOnceAndRepairsChangedFiles) {
  std::string cache = Folder("cache");
  const RawByteString lib = "not really a library", other = "ssl settings";
  auto sfs = TSFSObject::CreateFromString(Bundle(lib, other));
  String path = ExtractLibPQBundle(*sfs, U16(cache));
  // The expected folder repeats the extractor's rule of naming the folder after the library's
  // digest.
  std::string folder = cache + U8(DigestFolderName(SHA3_256(lib))) + "/";
  EXPECT_EQ(path, U16(folder + "libpq.so.5"));
  EXPECT_EQ(ReadFile(folder + "libpq.so.5"), lib);
  EXPECT_EQ(ReadFile(folder + "share/ssl.conf"), other);
  // Companions are never extracted.
  EXPECT_FALSE(fs::exists(folder + "libpq.so.5.sha3"));
  EXPECT_FALSE(fs::exists(folder + "share/ssl.conf.sha3"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the permission bits are compared, against the 0700 that ForceFolder was given.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second run leaves matching files alone and rewrites the changed or missing ones.
  auto inode = [](const std::string& p) {
    struct stat s {};
    ::stat(p.c_str(), &s);
    return s.st_ino;
  };
  // An unchanged inode shows that the matching library was skipped, not rewritten.
  auto libInode = inode(folder + "libpq.so.5");
  { std::ofstream(folder + "share/ssl.conf", std::ios::binary) << "tampered"; }
  EXPECT_EQ(ExtractLibPQBundle(*sfs, U16(cache)), path);
  EXPECT_EQ(inode(folder + "libpq.so.5"), libInode);
  EXPECT_EQ(ReadFile(folder + "share/ssl.conf"), other);
  // A missing file has no digest to compare and is written again.
  fs::remove(folder + "libpq.so.5");
  EXPECT_EQ(ExtractLibPQBundle(*sfs, U16(cache)), path);
  EXPECT_EQ(ReadFile(folder + "libpq.so.5"), lib);
  fs::remove_all(cache);
}

TEST(PGLibrary, MalformedBundlesAreRefused) {
  std::string cache = Folder("malformed");
  // A companion of the wrong length.
  TMemoryStream stream;
  {
    auto w = TSFSObject::CreateNew(&stream, 0);
    w->Root()->CreateFile(LibPQFileName)->SetData("lib");
    w->Root()->CreateFile(String(LibPQFileName) + u".sha3")->SetData("short");
    w->Close();
  }
  auto bad = TSFSObject::CreateFromString(stream.DataString());
  // "short" is 5 bytes, so CompanionDigest throws on the library's own companion before anything
  // is extracted.
  EXPECT_THROW(ExtractLibPQBundle(*bad, U16(cache)), EAssertionFailed);
  // A file without its companion.
  TMemoryStream stream2;
  {
    auto w = TSFSObject::CreateNew(&stream2, 0);
    w->Root()->CreateFile(LibPQFileName)->SetData("lib");
    w->Root()->CreateFile(String(LibPQFileName) + u".sha3")->SetData(SHA3_256("lib"));
    w->Root()->CreateFile(u"extra")->SetData("x");
    w->Close();
  }
  auto noCompanion = TSFSObject::CreateFromString(stream2.DataString());
  std::string target = cache + U8(DigestFolderName(SHA3_256("lib"))) + "/";
  // "extra" must already exist in the target folder: CallBack looks up a companion only for an
  // existing file, so this is what makes the missing companion raise ESDBException.
  fs::create_directories(target);
  { std::ofstream(target + "extra") << "old"; }
  EXPECT_THROW(ExtractLibPQBundle(*noCompanion, U16(cache)), stdsdb::ESDBException);
  // A library that does not match its digest is never handed to the loader.
  TMemoryStream stream3;
  {
    auto w = TSFSObject::CreateNew(&stream3, 0);
    w->Root()->CreateFile(LibPQFileName)->SetData("lib");
    // The companion holds the digest of other content, so the library is extracted into a folder
    // named from that digest and only the final check refuses it.
    w->Root()->CreateFile(String(LibPQFileName) + u".sha3")->SetData(SHA3_256("other"));
    w->Close();
  }
  auto mismatch = TSFSObject::CreateFromString(stream3.DataString());
  EXPECT_THROW(ExtractLibPQBundle(*mismatch, U16(cache)), stdsdb::ESDBException);
  fs::remove_all(cache);
}

}  // namespace
}  // namespace olvarn
