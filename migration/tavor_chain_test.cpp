// The document hash against digests computed independently (Python's
// hashlib.sha3_256 and base64 over the same bytes).
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "data/sdb_aliases.h"
#include "data/sdb_tools.h"
#include "migration/migration_test_support.h"
#include "migration/tavor_chain.h"

namespace olvarn {
namespace {

using namespace migration_test;

TEST(TavorChain, ApprovalHashText) {
  TSHA3Digest zero{};
  // Base64 of 32 zero bytes is 43 'A' once the final '=' is dropped. With all 0xFF bytes, the last
  // two bytes' 16 one-bits end in 111100, which is '8'.
  EXPECT_EQ(U8(ApprovalHashText(zero)), std::string(43, 'A'));
  TSHA3Digest ones;
  ones.fill(0xFF);
  EXPECT_EQ(U8(ApprovalHashText(ones)), "//////////////////////////////////////////8");
}

class TavorChainDB : public ::testing::Test {
 protected:
  // Doc 5 has approvals h1 then h2 plus a 'REV' row that must be ignored. Doc 9 has the same two
  // hashes inserted in reverse order.
  void SetUp() override {
    Install = std::make_unique<TTavorInstallation>("chain");
    ExecOn(Install->MainPath, {u"create table DOC_VALIDATION (ID DKEY, DOC_ID DKEY, ROLE_QUAL VARCHAR(3), "
                               u"HASH VARCHAR(64))"});
    ExecOn(Install->MainPath, {u"insert into DOC_VALIDATION values (1, 5, 'APP', 'h1')",
                               u"insert into DOC_VALIDATION values (2, 5, 'APP', 'h2')",
                               u"insert into DOC_VALIDATION values (3, 5, 'REV', 'not fed')",
                               u"insert into DOC_VALIDATION values (4, 9, 'APP', 'h2')",
                               u"insert into DOC_VALIDATION values (5, 9, 'APP', 'h1')"});
    // The approvals are read on the alias's own connexion: the run's modules
    // work on it too.
    FreeSDBAliases();
    Main = SDBAliasConnexion(u"Tavor");
    ASSERT_NE(Main, nullptr);
    Main->Open();
    Main->StartTransaction(tmNormal);
  }
  // Uncommitted work of the case is rolled back before the connexion closes. The cached queries
  // are freed before the aliases.
  void TearDown() override {
    if (Main) {
      if (Main->InTransaction()) Main->Rollback();
      Main->Close();
    }
    FreeCachedQueries();
    FreeSDBAliases();
    Install.reset();
  }
  // Hashes the first row of the select on the alias's own connexion and returns its 43-character
  // text.
  String DocumentHash(const String& select) {
    TSDBQuery q;
    q.SetConnexion(Main);
    q.Lock();
    q.Open(select);
    TSHA3Digest digest;
    DocumentApprovalHash(q, digest);
    q.Close();
    q.UnLock();
    return ApprovalHashText(digest);
  }
  // Builds a one-row select with a bigint id, a varchar rud, major 2 and minor 3.
  static String Row(int id, const char16_t* rud) {
    return u"select cast(" + IntToStr(id) + u" as bigint) id, cast('" + rud +
           u"' as varchar(20)) rud, 2 major, 3 minor from rdb$database";
  }

  std::unique_ptr<TTavorInstallation> Install;
  TSDBConnexion* Main = nullptr;
};

TEST_F(TavorChainDB, DocumentApprovalHash) {
  struct Case {
    const char* what;
    String select;
    const char* expected;
  } cases[] = {
      {"no approvals", Row(7, u"Doc-é1"), "mxRI8nSZ2T+yQD2URIdvZ4JYuR6IGAAaJoWTDbGPhAM"},
      {"approvals h1, h2 (the review is not fed)", Row(5, u"Doc-é1"), "VFrgjNm45Ox9/mot+uGYT2GNYNPJ/KEc+Ci/GD8Sfd4"},
      {"approvals h2, h1", Row(9, u"Doc-é1"), "G4WbXC3o2Q3/uUel5EV6vc7Uzr5KaZ/Opq0YQoSsPjg"},
      {"empty rud", u"select cast(6 as bigint) id, '' rud, 1 major, 0 minor from rdb$database",
       "BlMxhLdqfU8wdkdPEQ07u4cUQHUtMycE3Q9iHoepAH0"},
  };
  // Doc 7 has no DOC_VALIDATION rows, so only the row's fields are fed. Docs 5 and 9 differ only
  // in approval order, which changes the digest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(U8(DocumentHash(c.select)), c.expected);
  }
  // A failing approval query raises, and its cached query goes back to the pool.
  FreeCachedQueries();
  {
    TSDBQuery q;
    q.SetConnexion(Main);
    q.Lock();
    // Without the table, the approval select inside DocumentApprovalHash fails.
    q.SetSQLText(u"drop table DOC_VALIDATION");
    q.ExecSQL();
    q.UnLock();
  }
  // The drop is committed and a new transaction is started before the call, so the select runs
  // against the dropped table.
  Main->Commit();
  Main->StartTransaction(tmNormal);
  EXPECT_THROW(DocumentHash(Row(5, u"x")), Exception);
  // The cached query that raised is still counted, back in the pool.
  EXPECT_EQ(CachedQueryCount(), 1);
}

TEST_F(TavorChainDB, RecordSHA3) {
  TSDBQuery q;
  q.SetConnexion(Main);
  q.Lock();
  // One column per branch of RecordSHA3: bigint, varchar, NULL, double, timestamp and blob.
  q.Open(u"select cast(7 as bigint), cast('ab' as varchar(5)), cast(null as varchar(5)), cast(1.5 as double "
         u"precision), cast('1970-01-02 00:00:00' as timestamp), cast('xyz' as blob sub_type 0) from rdb$database");
  TSHA3Digest digest;
  RecordSHA3(q, digest);
  EXPECT_EQ(U8(ApprovalHashText(digest)), "ElcR0wZH6n8rWn1B0tALfmZfEJs+Pv8IoIC6ZYAYHmI");
  q.Close();
  q.UnLock();
}

}  // namespace
}  // namespace olvarn
