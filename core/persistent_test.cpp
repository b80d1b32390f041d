/*
 * Exercises the persistence layer through test item classes: assigning and cloning through the
 * binary form, reading both stored versions, naming and rotating the backup on save, saves that
 * fail, file headers with and without compression, the clipboard round trip, the class cache and
 * the re-entrant lock. Each file test works in a fresh temporary folder from TempDir and removes
 * it at the end. The clipboard test swaps in an in-memory clipboard and puts the previous one back
 * when it is done.
 */
#include "core/persistent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clipboard.h"
#include "core/code_page.h"
#include "core/file_utils.h"
#include "core/object_list.h"
#include "core/test_support/persistent.h"
#include "core/streams.h"
#include "platform/file_toolkit_test_support.h"

namespace olvarn {

using testing_support::FromHex;
using testing_support::TPersistTestItem;
using testing_support::TPersistTestOther;
using testing_support::ToHex;

// The messages and class names checked below rely on these plain registered names rather than the
// namespaced C++ names.
OLVARN_IMPLEMENT_CLASS_NAMED(testing_support::TPersistTestItem, TClipBoardAble, "TPersistTestItem")
OLVARN_IMPLEMENT_CLASS_NAMED(testing_support::TPersistTestOther, TClipBoardAble, "TPersistTestOther")

namespace {

// A file class with its own header, stored compressed.
class TPersistHeaderItem : public TPersistTestItem {
  OLVARN_CLASS(TPersistHeaderItem)
 public:
  bool Compress = false;
  bool UseCompressionForFiles() const override { return Compress; }
  RawByteString FileFormatIDHeader() const override { return "HDR1"; }
};

class TPersistUnregistered : public TClipBoardAble {
  OLVARN_CLASS(TPersistUnregistered)
};

// Each call makes a new empty folder named after the process id and a call counter, and clears
// anything left there by an earlier run with the same id. The trailing slash lets callers append
// file names directly.
String TempDir() {
  static int n = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("olvarn_persist_" + std::to_string(getpid()) + "_" + std::to_string(++n));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return Utf8ToUtf16(dir.string() + "/");
}

}  // namespace

OLVARN_IMPLEMENT_CLASS(TPersistHeaderItem, TPersistTestItem)
const TClassInfo& TPersistUnregistered::StaticClass() {
  static const TClassInfo info{u"TPersistUnregistered", &TClipBoardAble::StaticClass(),
                               detail::FactoryOf<TPersistUnregistered>(), nullptr};
  return info;
}

TEST(PersistentTest, AssignCopiesThroughTheBinaryFormAndRejectsNilAndOtherClasses) {
  TPersistTestItem a(u"abc", 42), b;
  b.Assign(&a);
  EXPECT_EQ(b.Name, u"abc");
  EXPECT_EQ(b.Amount, 42);
  // Self-assignment must keep the values it already holds.
  b.Assign(&b);
  EXPECT_EQ(b.Name, u"abc");

  try {
    b.Assign(nullptr);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"TPersistTestItem.Assign: got a nil!");
  }
  TPersistTestOther other;
  try {
    b.Assign(&other);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"TPersistTestItem.Assign: got wrong class type : TPersistTestOther!");
  }
  // Neither refused assignment changed b.
  EXPECT_EQ(b.Name, u"abc");

  // The copy comes from the source's own class record, so its class is the source's class and not
  // only T.
  auto clone = CreateClone<TPersistTestItem>(&a);
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->ClassName(), u"TPersistTestItem");
  EXPECT_EQ(clone->Amount, 42);
  EXPECT_EQ(CreateClone<TPersistTestItem>(nullptr), nullptr);
}

TEST(PersistentTest, BothStoredVersionsReadBackAndAnUnknownOneIsRefused) {
  TPersistTestItem v0(u"old", 7);
  // A version-0 record leaves the amount out, and reading one back gives -1 for it, as checked
  // below.
  v0.WriteAsVersion = 0;
  TPersistTestItem v1(u"new", 7);
  EXPECT_EQ(ToHex(v0.SaveToString()), "02 00 06 03 6F 6C 64");
  EXPECT_EQ(ToHex(v1.SaveToString()), "02 01 06 03 6E 65 77 02 07");

  TPersistTestItem r;
  r.LoadFromString(v0.SaveToString());
  EXPECT_EQ(r.Name, u"old");
  EXPECT_EQ(r.Amount, -1);
  r.LoadFromString(v1.SaveToString());
  EXPECT_EQ(r.Amount, 7);
  r.LoadFromString("");  // nothing to read: unchanged
  EXPECT_EQ(r.Name, u"new");

  try {
    // A record of version 2 is unknown to the reader, so it must raise with the class name and
    // that version in the message.
    r.LoadFromString(FromHex("02 02 06 00"));
    FAIL();
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"TPersistTestItem.ReadFromFiler : unknown archive version 2");
  }
  EXPECT_THROW(r.LoadFromString(FromHex("02 01 06 05 61")), EReadError);  // truncated
}

TEST(PersistentTest, BackupNames) {
  struct {
    const char16_t* name;
    const char16_t* backup;
  } cases[] = {
      {u"/d/data.bin", u"/d/data.bak"},     {u"/d/ab", u"/d/ab.bak"},
      {u"ab", u"ab.bak"},                   {u"/d/archive.tar.gz", u"/d/archive.tar.gz.bak"},
      {u"/d/old.bak", u"/d/old.bak.bak"},   {u"/d.x/abc", u"/d.x/abc.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupFileName(c.name), c.backup) << U8(c.name);
}

TEST(PersistentTest, SaveKeepsThePreviousVersionAsBackupAndIgnoresStaleTempFiles) {
  String dir = TempDir();
  String file = dir + u"data.bin";
  TPersistTestItem item(u"first", 1);
  item.SaveToFile(file);
  // The first save has no previous version, so no backup appears.
  EXPECT_FALSE(FileExists(dir + u"data.bak"));
  EXPECT_EQ(ReadRawFile(file), item.SaveToString());

  // A temporary file left by an interrupted save is neither used nor harmed.
  WriteRawFile(file + u".$0", "stale");
  TPersistTestItem second(u"second", 2);
  second.SaveToFile(file);
  // The second save moves the first content into data.bak, and the stale temporary file keeps its
  // bytes.
  EXPECT_EQ(ReadRawFile(dir + u"data.bak"), item.SaveToString());
  EXPECT_EQ(ReadRawFile(file + u".$0"), "stale");

  TPersistTestItem loaded;
  loaded.LoadFromFile(file);
  EXPECT_EQ(loaded.Name, u"second");

  // Saving a file whose own name ends in ".bak" keeps its previous version.
  String bak = dir + u"data.bak";
  second.SaveToFile(bak);
  EXPECT_EQ(ReadRawFile(bak), second.SaveToString());
  EXPECT_EQ(ReadRawFile(bak + u".bak"), item.SaveToString());

  // Nothing else was left in the folder.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(U8(dir))) (void)e, ++files;
  EXPECT_EQ(files, 4);  // data.bin, data.bak, data.bin.$0, data.bak.bak
  std::filesystem::remove_all(U8(dir));
}

TEST(PersistentTest, FailedSaveKeepsTheTargetAndTheOlderBackup) {
  String dir = TempDir();
  String file = dir + u"data.bin";
  TPersistTestItem v1(u"first", 1), v2(u"second", 2), v3(u"third", 3);
  v1.SaveToFile(file);
  v2.SaveToFile(file);
  ASSERT_EQ(ReadRawFile(dir + u"data.bak"), v1.SaveToString());
  // Both fault settings must make the save raise. Afterwards the target still holds v2, the backup
  // still holds v1 and the folder holds only those two files.
  for (size_t room : {size_t(0), size_t(3)}) {
    platform::testing::TScopedWriteFault full("data.b", room);
    try {
      v3.SaveToFile(file);
      FAIL() << "the save did not fail";
    } catch (const EFilerException& e) {
      EXPECT_EQ(e.Message(), u"Unable to save to file \"" + file + u"\"");
    }
  }
  EXPECT_EQ(ReadRawFile(file), v2.SaveToString());
  EXPECT_EQ(ReadRawFile(dir + u"data.bak"), v1.SaveToString());
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(U8(dir))) (void)e, ++files;
  EXPECT_EQ(files, 2);  // no temporary file left behind
  // Once there is room again the save rotates as usual.
  v3.SaveToFile(file);
  EXPECT_EQ(ReadRawFile(file), v3.SaveToString());
  EXPECT_EQ(ReadRawFile(dir + u"data.bak"), v2.SaveToString());
  std::filesystem::remove_all(U8(dir));
}

TEST(PersistentTest, SaveThatCannotReplaceTheTargetRaisesAndKeepsIt) {
  String dir = TempDir();
  String target = dir + u"busy";
  // A directory with content at the target path cannot be replaced by a file.
  std::filesystem::create_directories(U8(target + u"/inside"));
  TPersistTestItem item(u"x", 1);
  try {
    item.SaveToFile(target);
    FAIL();
  } catch (const EFilerException& e) {
    EXPECT_EQ(e.Message(), u"Unable to save to file \"" + target + u"\"");
  }
  EXPECT_TRUE(std::filesystem::is_directory(U8(target + u"/inside")));
  std::filesystem::remove_all(U8(dir));
}

TEST(PersistentTest, FileHeaderIsWrittenTwiceUncompressedAndChecked) {
  String dir = TempDir();
  TPersistHeaderItem item;
  item.Name = u"h";
  item.SaveToFile(dir + u"plain.obj");
  // The uncompressed file holds the header twice, followed by exactly the bytes SaveToString
  // gives.
  EXPECT_EQ(ReadRawFile(dir + u"plain.obj"), "HDR1HDR1" + item.SaveToString());

  item.Compress = true;
  item.Name = String(200, u'z');
  item.SaveToFile(dir + u"packed.obj");
  RawByteString packed = ReadRawFile(dir + u"packed.obj");
  // In a compressed file only the first header copy stays in clear; the four bytes after it differ
  // from the header.
  EXPECT_EQ(packed.substr(0, 4), "HDR1");
  EXPECT_NE(packed.substr(4, 4), "HDR1");
  TPersistHeaderItem back;
  // The loading object is given the same Compress setting as the one that saved the file.
  back.Compress = true;
  back.LoadFromFile(dir + u"packed.obj");
  EXPECT_EQ(back.Name, item.Name);

  // The same body under a different header must be refused with the header message.
  WriteRawFile(dir + u"wrong.obj", "HDR2HDR2" + item.SaveToString());
  try {
    back.LoadFromFile(dir + u"wrong.obj");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid File IDHeader");
  }
  back.LoadFromFile(dir + u"missing.obj");  // no file: unchanged, no error
  EXPECT_EQ(back.Name, item.Name);
  std::filesystem::remove_all(U8(dir));
}

TEST(PersistentTest, ClipboardCarriesTheObjectUnderItsClassFormat) {
  // The in-memory clipboard replaces the process one for this test; the one it replaces is put
  // back at the end.
  auto previous = SetObjectClipboard(std::make_unique<TMemoryObjectClipboard>());
  auto& clip = static_cast<TMemoryObjectClipboard&>(ObjectClipboard());

  TObjectList list;
  list.Add(new TPersistTestItem(u"on clip", 5));
  list.CopyToClipBoard();
  // Copying also puts the format name, "CF_" plus the class name, on the clipboard as text.
  EXPECT_EQ(clip.GetText(), u"CF_TObjectList");
  EXPECT_TRUE(TClipBoardAble::HeldByClipBoard(&TObjectList::StaticClass()));
  // When asked with the base class, the lookup reports the descendant class whose data is on the
  // clipboard.
  EXPECT_EQ(TClipBoardAble::ClipBoardHeldClass(&TClipBoardAble::StaticClass()), &TObjectList::StaticClass());

  auto pasted = TClipBoardAble::CreateFromClipBoard();
  ASSERT_TRUE(pasted);
  auto* pastedList = dynamic_cast<TObjectList*>(pasted.get());
  ASSERT_TRUE(pastedList);
  ASSERT_EQ(pastedList->Count(), 1);
  EXPECT_EQ(static_cast<TPersistTestItem*>((*pastedList)[0])->Name, u"on clip");
  pastedList->Clean();

  // A busy clipboard pastes nothing and raises nothing; another class's data
  // is not taken.
  TPersistTestItem item(u"keep", 1);
  // While the clipboard is busy, pasting returns quietly, but copying raises EClipboardException.
  clip.SetBusy(true);
  item.PasteFromClipBoard();
  EXPECT_THROW(item.CopyToClipBoard(), EClipboardException);
  clip.SetBusy(false);
  // The clipboard still holds TObjectList data under another format, so this paste takes nothing.
  item.PasteFromClipBoard();
  EXPECT_EQ(item.Name, u"keep");

  list.Clean();
  SetObjectClipboard(std::move(previous));
}

TEST(PersistentTest, ClassCacheFindsLateRegistrationsAndRaisesOnlyWhenAsked) {
  // Before registration the name is unknown: the lookup gives null, or raises EClassNotFound when
  // asked to.
  EXPECT_EQ(FindClassCached(u"TPersistUnregistered", false), nullptr);
  EXPECT_THROW(FindClassCached(u"TPersistUnregistered", true), EClassNotFound);
  RegisterClass(&TPersistUnregistered::StaticClass());
  EXPECT_EQ(FindClassCached(u"TPersistUnregistered", true), &TPersistUnregistered::StaticClass());
  EXPECT_EQ(FindClassCachedUTF8("TPersistUnregistered", false), &TPersistUnregistered::StaticClass());
  // Unregistering leaves the registry as other tests expect. A built-in class is still found, and
  // an empty name gives null without raising.
  UnRegisterClass(&TPersistUnregistered::StaticClass());
  EXPECT_EQ(FindClassCached(u"TObjectList", true), &TObjectList::StaticClass());
  EXPECT_EQ(FindClassCached(u"", false), nullptr);
}

// The lock is a recursive mutex, so the thread that holds it can take it again; each acquisition
// needs its own UnLock.
TEST(PersistentTest, LockableObjectIsReentrant) {
  TLockableObject o;
  o.Lock();
  EXPECT_TRUE(o.TryLock());
  o.UnLock();
  o.UnLock();
}

}  // namespace olvarn
