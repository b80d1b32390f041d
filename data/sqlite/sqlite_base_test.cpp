#include "data/sqlite/sqlite_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/code_page.h"
#include "data/sqlite/sqlite_test_util.h"

namespace olvarn {
namespace {

using sqlitetest::NewDatabaseFile;
using sqlitetest::TPlainDB;

TEST(SQLiteBase, ExecSQLReturnsTheFirstIntegerColumnOrZero) {
  const std::string file = NewDatabaseFile();
  TSQLiteBase db;
  db.Open(file);
  EXPECT_EQ(db.ExecSQL(u"PRAGMA user_version"), 0);
  db.Exec(u"PRAGMA user_version = 42");
  EXPECT_EQ(db.ExecSQL(u"PRAGMA user_version"), 42);
  db.Exec(u"create table T (A INTEGER, B TEXT)");
  const Variant values[] = {Variant(int64_t{1} << 40), Variant(u"\u00E9t\u00E9")};
  EXPECT_EQ(db.ExecSQL(u"insert into T (A, B) values (?, ?)", values, 2), 0);
  // The same text again reuses the statement, which holds no value of the last run.
  const Variant second[] = {Variant(int32_t{7}), Variant(RawByteString("\x01\x02", 2))};
  db.ExecSQL(u"insert into T (A, B) values (?, ?)", second, 2);
  EXPECT_EQ(db.ExecSQL(u"select max(A) from T"), int64_t{1} << 40);
  EXPECT_EQ(db.ExecSQL(u"select A from T where A < 0"), 0);    // no row
  EXPECT_EQ(db.ExecSQL(u"select B from T where A = 7"), 0);    // not an integer
  EXPECT_EQ(db.ExecSQL(u"select count(*) from T where B = '\u00E9t\u00E9'"), 1);
  // Several texts of one statement keep their own bytes until it has run;
  // they are stored as text, a lone surrogate as U+FFFD.
  db.Exec(u"create table U (A TEXT, B TEXT)");
  const Variant texts[] = {Variant(u"x\U0001F600y"), Variant(String{u'a', char16_t{0xD800}, u'b'})};
  db.ExecSQL(u"insert into U (A, B) values (?, ?)", texts, 2);
  EXPECT_EQ(db.ExecSQL(u"select count(*) from U where A = 'x\U0001F600y' and B = 'a\uFFFDb' and typeof(A) = 'text'"),
            1);
  db.Close();
  EXPECT_FALSE(db.Active());
}

TEST(SQLiteBase, ReadOnlyOnAMissingFileCreatesItWithTheWriteAheadJournal) {
  const std::string file = NewDatabaseFile();
  TSQLiteBase db;
  db.Open(file, sooReadOnly);
  db.Exec(u"create table T (A INTEGER)");  // writable
  db.Exec(u"insert into T values (1)");
  TPlainDB other(file);
  EXPECT_EQ(other.Value("PRAGMA journal_mode"), "wal");
  struct stat st {};
  EXPECT_EQ(::stat((file + "-wal").c_str(), &st), 0);
  db.Close();
  // An existing file opened read-only refuses writes.
  db.Open(file, sooReadOnly);
  EXPECT_EQ(db.ExecSQL(u"select count(*) from T"), 1);
  EXPECT_THROW(db.Exec(u"insert into T values (2)"), ESQLite);
}

TEST(SQLiteBase, FailuresRaiseSQLitesOwnMessage) {
  TSQLiteBase db;
  db.Open(NewDatabaseFile());
  try {
    db.Exec(u"selec 1");
    FAIL() << "no exception";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message(), u"near \"selec\": syntax error");
  }
  db.Exec(u"create table T (A INTEGER UNIQUE)");
  db.Exec(u"insert into T values (1)");
  try {
    db.Exec(u"insert into T values (1)");
    FAIL() << "no exception";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message(), u"UNIQUE constraint failed: T.A");
  }
  // The statement was reset: the connection is usable and the next run works.
  EXPECT_EQ(db.ExecSQL(u"select count(*) from T"), 1);
  const Variant unsupported[] = {Variant::Null()};
  try {
    db.ExecSQL(u"insert into T values (?)", unsupported, 1);
    FAIL() << "no exception";
  } catch (const ESQLite& e) {
    EXPECT_EQ(e.Message(), u"BindParams unsupported VType (1)");
  }
  EXPECT_EQ(db.ExecSQL(u"select count(*) from T"), 1);
  EXPECT_EQ(ESQLite::Create(nullptr).Message(), u"Unknown SQLite Error");
  // A folder that does not exist cannot hold the file.
  TSQLiteBase missing;
  EXPECT_THROW(missing.Open(NewDatabaseFile("no/such/folder.db")), ESQLite);
  EXPECT_FALSE(missing.Active());
}

}  // namespace
}  // namespace olvarn
