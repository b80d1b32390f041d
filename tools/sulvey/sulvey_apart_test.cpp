// Sulvey in its window on the installation written apart from the code
// (fixture/apart/): the whole run checked module by module (the approval
// hashes and every stored list against values computed from the
// installation alone), then a second start; the duplicate units that stop
// the check pass; the stored list of unknown compression that ends the run
// on the exception road with nothing of it lost.
#include <gtest/gtest.h>


#include "migration/test_support/migration_window_driver.h"
#include "tools/sulvey/fixture/apart/sulvey_apart.h"
#include "tools/sulvey/sulvey_modules.h"

namespace olvarn {
namespace {

using namespace migration_test;
using namespace sulvey_test;
using V = std::vector<String>;

const char16_t kMarker[] = u"select NOM from SYS_VALUES where NOM like '%DB_COMPAT%'";
// The unit of 64 CJK characters, the length of its column.
const String kUnit64 = [] {
  String s;
  for (int i = 0; i < 32; ++i) s += u"\u5358\u4F4D";
  return s;
}();
const char16_t kNow[] = u"select cast(current_timestamp as varchar(24)) from RDB$DATABASE";

TEST(SulveyApart, MigratesTheInstallationModuleByModule) {
  TLogCapture log;
  TSulveyApartInstallation site("sulvey-apart");
  const String before = Column(site.MainPath, kNow)[0];
  const TMigrationWindowResult r = RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "sulvey_apart"});
  const String after = Column(site.MainPath, kNow)[0];
  ASSERT_EQ(r.Outcome, moSucceeded) << U8(r.FinalStatus) << "\n" << U8(JoinedLines(r.LogLines));
  EXPECT_EQ(U8(r.FinalStatus), "Migration R\u00E9ussie.");
  EXPECT_TRUE(r.Errors.empty()) << U8(JoinedLines(r.Errors));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.30"});
  ExpectRows(site.MainPath, site.ArchivePath, SulveyApartModules(u"4294967298"));
  EXPECT_EQ(ApartStoredLists(site.MainPath), ApartStoredListsExpected());

  // What this installation holds besides: the rows the modules leave alone.
  ExpectRows(site.MainPath, site.ArchivePath,
             {{"SYS_VALUES", false,
               u"select " + JoinedColumns({u"ID", u"NOM", u"octet_length(DATA)"}) + u" from SYS_VALUES order by ID",
               {u"1:DB_COMPATv1.30:<null>", u"2:DBModules:<null>", u"4294967296:R\u00E9glage \u20AC \u8A2D\u5B9A:4"}},
              {"1 i4Owners: containers", false,
               u"select " + JoinedColumns({u"ID", u"OWNER"}) + u" from CONTAINER order by ID",
               {u"1:<null>", u"4294967296:<null>"}},
              {"2 UniqueUnits: units", false,
               u"select " + JoinedColumns({u"ID", u"ABBREV"}) + u" from UNITS order by ID",
               {u"1:kg", u"2:KG", u"3:m\u00B3", u"4:\u00B5m", u"5:\u20AC/kg", u"6:" + kUnit64, u"7:<null>", u"8:<null>",
                u"9:", u"4294967297:St\u00FCck"}},
              {"4 LotsStatusInProgress: other states", false,
               u"select " + JoinedColumns({u"ID", u"NOM", u"DATA_CLASS", u"TRANSITION"}) +
                   u" from STATES where ID in (47, 48) order by ID",
               {u"47:Cr\u00E9\u00E9:4294967397:48 55 56", u"48:Pr\u00E9vu:4294967397:47 49 55 56"}},
              {"9 DataViewsSources: work orders", false,
               u"select " + JoinedColumns({u"DATE_DEMARRAGE"}) + u" from ORDRE_FAB order by 1",
               {u"2016-01-01 08:00:00.0000", u"<null>"}},
              {"10 SignatureHash: the archive's only generator", true,
               u"select trim(RDB$GENERATOR_NAME) from RDB$GENERATORS where coalesce(RDB$SYSTEM_FLAG, 0) = 0",
               {u"GEN_BLOCKCHAIN_ID"}},
              {"9 DataViewsSources: the time of the run", false,
               u"select count(*) from ORDRE_FAB where TIME_STAMP between '" + before + u"' and '" + after + u"'",
               {u"2"}}});
  EXPECT_EQ(Blobs(site.MainPath, u"select DATA from SYS_VALUES where ID = 4294967296"),
            std::vector<RawByteString>{RawByteString("\0\xFF\xC3\x28", 4)});
  // The probe of DataViewsSources fails, as it must, and is logged.
  EXPECT_TRUE(log.Contains(u"ExecSQL Failed: SELECT TIME_STAMP FROM ORDRE_FAB"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Checking applyability for TMMDataViewsIndexes... Module already applied"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Verifying TMMDataViewsIndexes... Done."));

  const TMigrationWindowResult again =
      RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "sulvey_apart_again"});
  EXPECT_EQ(again.Outcome, moVersionRefused);
  EXPECT_TRUE(HasLogLine(again.LogLines, u"Incorrect DB version, expected DB_COMPATv1.29, found DB_COMPATv1.30"));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.30"});
}

// 'kg' three times and 'm³' twice: the check pass stops at TMMUniqueUnits,
// each duplicate is listed once, and nothing is changed.
TEST(SulveyApart, DuplicateUnitsStopTheCheckPass) {
  TLogCapture log;
  TSulveyApartInstallation site("sulvey-apart-units", "sulvey_units_dup.sql");
  const TMigrationWindowResult r = RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "sulvey_apart_units"});
  EXPECT_EQ(r.Outcome, moCheckFailed);
  EXPECT_EQ(U8(r.FinalStatus), "Migration abandonn\u00E9e.");
  ASSERT_EQ(r.Errors.size(), 2u) << U8(JoinedLines(r.Errors));
  EXPECT_EQ(r.Errors[0], u"Echec lors de l'examen pour TMMUniqueUnits:\r\n\r\nUnicity check for field ABBREV in table "
                        u"UNITS failed.");
  EXPECT_TRUE(r.Errors[1].starts_with(u"Un probl\u00E8me a \u00E9t\u00E9 d\u00E9tect\u00E9 lors de l'examen"));
  EXPECT_TRUE(log.Contains(u"Unicity check for field ABBREV in table UNITS failed ; List of duplicates : \r\nkg\r\n"
                           u"m\u00B3\r\n"));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"DB_COMPATv1.29"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from UNITS"), V{u"13"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$RELATION_FIELDS where RDB$FIELD_NAME = 'OWNER'"),
            V{u"0"});
}

// The light value of 10500 has an unknown tag: the batch of 10001 to 20000
// is rolled back and the run ends on the exception road. The modules before
// stay committed, and so does the first batch; every stored list is still
// there, converted or in its old form, and the row of the unknown tag keeps
// its bytes.
TEST(SulveyApart, UnknownCompressionEndsTheRunAndLosesNothing) {
  TLogCapture log;
  TSulveyApartInstallation site("sulvey-apart-tag", "sulvey_xlist_unknown_tag.sql");
  const TMigrationWindowResult r = RunMigrationWindow(SulveyMigrationVariant(), {.Screenshots = "sulvey_apart_tag"});
  EXPECT_EQ(r.Outcome, moException);
  EXPECT_TRUE(r.Raised);
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Performing TMMXListsBlobs... Exception:"));
  EXPECT_TRUE(HasLogLine(r.LogLines, u"Exception, DeCompressString : unknown compression."));
  EXPECT_TRUE(log.Contains(u"DeCompressString : unknown compression."));
  EXPECT_EQ(Column(site.MainPath, kMarker), V{u"Migra_DB_COMPATv1.29"});
  // i4Owners and UniqueUnits are committed; LotsStatusInProgress never ran.
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CONTAINER' "
                                  u"and RDB$FIELD_NAME = 'OWNER'"),
            V{u"1"});
  EXPECT_EQ(Column(site.MainPath, u"select count(*) from STATES where ID = 57"), V{u"0"});
  EXPECT_EQ(Column(site.MainPath, CatalogColumns(u"XLIST_DATA")),
            (V{u"ID:DKEY:1:", u"LIGHT_DATA_BLOB:DOBJECT:0:", u"HEAVY_DATA:DOBJECT:0:", u"LIGHT_DATA:37/4000:0:"}));
  // The rows of the rolled-back batch and after it are read in their old form.
  std::vector<std::string> expected;
  for (std::string line : ApartStoredListsExpected()) {
    if (std::stoll(line) > 10000) {
      const size_t at = line.find(':') + 1;
      line.replace(at, line.find(':', line.find(':', at) + 1) - at, "OLD");
    }
    if (line.starts_with("25000:")) expected.push_back("10500:OLD:cannot be decoded");
    expected.push_back(line);
  }
  EXPECT_EQ(ApartStoredLists(site.MainPath), expected);
  EXPECT_EQ(Blobs(site.MainPath, u"select LIGHT_DATA_BLOB from XLIST_DATA where ID = 10500"),
            std::vector<RawByteString>{"ZWFlaIHRoaXMgaXMgbm90IGEgdGFnZ2VkIGNvbXByZXNzZWQgc3RyaW5n"});
}

}  // namespace
}  // namespace olvarn
