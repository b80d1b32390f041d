/*
 * Checks lookup of resources embedded at build time and opening an embedded archive from one; the
 * tests register nothing themselves, so they rely on the build's fixtures.
 */
#include "core/resources.h"

#include <gtest/gtest.h>

#include "core/sfs_archive.h"

using namespace olvarn;

TEST(Resources, EmbeddedFilesAreFoundByNameAndType) {
  auto hello = FindResource("hello", "text");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, "Bonjour, ressource.\n");
  // The same name under another type is a different key.
  EXPECT_FALSE(FindResource("hello", "data"));
  EXPECT_FALSE(FindResource("missing", "TEXT"));
  try {
    CreateResourceStream("missing", "TEXT");
    FAIL();
  } catch (const EResNotFound& e) {
    EXPECT_EQ(e.Message(), u"Resource missing not found");
  }
}

// The embedded archive is a stored fixture: its bytes pin the "SFSv1.00"
// form (code-page names, UCL entries) against later changes of the writer.
TEST(Resources, ArchiveResourceOpensAsNonUnicodeUCLArchive) {
  auto sfs = TSFSObject::CreateFromResource("SFS_ICONS", "DATA");
  EXPECT_EQ(sfs->SFSVersion(), "SFSv1.00");
  EXPECT_EQ(sfs->IDString(), "SFS_ICONS");
  // Path lookup inside the archive includes non-ASCII folder names stored in a code page.
  TSFSFile* small = sfs->GetFile(u"\\TÉLÉ\\petit.txt");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->CompressionStyle(), csUCL);
  EXPECT_EQ(small->Data(), "petit fichier");
  TSFSFile* big = sfs->GetFile(u"grand.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->CompressionStyle(), csUCL);
  RawByteString expected;
  // Rebuilds the expected contents of the larger archive entry line by line.
  for (int i = 0; i < 300; ++i) expected += "icon pixel row " + std::to_string(i % 17) + "\n";
  EXPECT_EQ(big->Data(), expected);
  // A missing resource raises through the archive factory too.
  EXPECT_THROW(TSFSObject::CreateFromResource("NOPE", "DATA"), EResNotFound);
}
