// The parameter blocks, the parameter-name scanner and the reply decoders,
// all without the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/code_page.h"

#include "core/format.h"
#include "data/firebird/fdb_client.h"
#include "data/firebird/fdb_database_info.h"
#include "data/firebird/fdb_params.h"
#include "data/firebird/fdb_sql.h"

namespace olvarn {
namespace {

// Each char goes through uint8_t so bytes of 0x80 and above compare as 128–255, matching the
// expected int lists, rather than as negative values.
std::vector<int> Bytes(const RawByteString& s) {
  std::vector<int> v;
  for (char c : s) v.push_back(static_cast<uint8_t>(c));
  return v;
}

// Returns the SQL code of an EFDBClientError, or -1 when nothing is thrown. Any other exception
// type propagates and fails the test.
int32_t ClientErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EFDBClientError& e) {
    return e.SQLCode();
  }
  return -1;
}

// Every expected block starts with 1, the version byte. Each text item is its constant, a length
// byte, then the bytes: USER_NAME=SYSDBA gives 28, 6 and the six letters.
TEST(FDBParamBlocks, DatabaseBlockItems) {
  struct Case {
    std::vector<String> lines;
    std::vector<int> expected;
  } cases[] = {
      {{u"USER_NAME=SYSDBA", u"PASSWORD=x", u"isc_dpb_lc_ctype=UTF8"},
       {1, 28, 6, 'S', 'Y', 'S', 'D', 'B', 'A', 29, 1, 'x', 48, 4, 'U', 'T', 'F', '8'}},
      {{u"sql_dialect=3"}, {1, 63, 1, 3}},
      {{u"sweep_interval=20000"}, {1, 22, 4, 32, 78, 0, 0}},
      {{u"num_buffers=90", u"sweep=1", u"activate_shadow=x"}, {1, 5, 1, 90, 10, 1, 2, 21, 1, 0}},
      {{u"no equals sign", u"=orphan value", u"user_name=a"}, {1, 28, 1, 'a'}},
      {{u"config=Providers = Engine12"},
       {1, 87, 20, 'P', 'r', 'o', 'v', 'i', 'd', 'e', 'r', 's', ' ', '=', ' ', 'E', 'n', 'g', 'i', 'n', 'e', '1', '2'}},
      // Texts beyond ASCII go in UTF-8, and the block ends by saying so
      // (isc_dpb_utf8_filename, no value).
      {{u"USER_NAME=J\u00E9r\u00F4me", u"PASSWORD=\u00E9\u20AC", u"isc_dpb_sql_role_name=R\u00D4LE"},
       {1, 28, 8, 'J', 0xC3, 0xA9, 'r', 0xC3, 0xB4, 'm', 'e', 29, 5, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 60, 5, 'R', 0xC3,
        0x94, 'L', 'E', 77, 0}},
  };
  // The first line of each case is streamed so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(Bytes(BuildDPB(c.lines)), c.expected) << U8(c.lines[0]);
}

TEST(FDBParamBlocks, DatabaseBlockRefusals) {
  // A non-numeric one-byte value fails in the number conversion, not with a client error code.
  EXPECT_THROW(BuildDPB({u"num_buffers=abc"}), EConvertError);
  // page_size is a known constant without an encoding branch, so it is reported as unsupported
  // rather than unknown.
  EXPECT_EQ(ClientErrorOf([] { BuildDPB({u"isc_dpb_page_size=4096"}); }), fdbeDPBConstantNotSupported);
  try {
    BuildDPB({u"Colour=blue"});
    FAIL();
  } catch (const EFDBClientError& e) {
    EXPECT_EQ(e.SQLCode(), fdbeDPBConstantUnknown);
    EXPECT_EQ(e.Message(), u"DPB Constant (Colour) is unknown");
  }
  // A value has a one-byte length: 255 bytes fit, 256 are refused instead of wrapping.
  EXPECT_EQ(BuildDPB({u"password=" + String(255, u'p')}).size(), 1u + 2u + 255u);
  // 256 ASCII characters become 256 UTF-8 bytes, one past the length byte's limit.
  EXPECT_EQ(ClientErrorOf([] { BuildDPB({u"password=" + String(256, u'p')}); }), fdbeParameterTooLong);
  // The config item goes through the same counted-value limit as the other texts.
  EXPECT_EQ(ClientErrorOf([] { BuildDPB({u"config=" + String(256, u'c')}); }), fdbeParameterTooLong);
}

TEST(FDBParamBlocks, TransactionBlock) {
  // An empty list gives no block at all, not a lone version byte.
  EXPECT_TRUE(BuildTPB(std::vector<String>{}).empty());
  // Version 3, item 21, length 2, then 30 as a low byte and a high byte.
  EXPECT_EQ(Bytes(BuildTPB({u"lock_timeout=30"})), (std::vector<int>{3, 21, 2, 30, 0}));
  EXPECT_EQ(Bytes(BuildTPB({u"lock_timeout=70000"})), (std::vector<int>{3, 21, 2, 255, 255}));
  // The prefix, letter case and an empty line in between do not matter; each flag adds one byte in
  // list order.
  EXPECT_EQ(Bytes(BuildTPB({u"isc_tpb_write", u"", u"READ_COMMITTED", u"rec_version", u"nowait"})),
            (std::vector<int>{3, 9, 15, 17, 7}));
  EXPECT_EQ(Bytes(BuildTPB({u"lock_write=T1"})), (std::vector<int>{3, 11, 2, 'T', '1'}));
  // autocommit resolves to a constant but has no branch, so the unsupported code is expected, not
  // the unknown one.
  EXPECT_EQ(ClientErrorOf([] { BuildTPB({u"autocommit"}); }), fdbeTPBConstantNotSupported);
  EXPECT_EQ(ClientErrorOf([] { BuildTPB({u"fast=1"}); }), fdbeTPBConstantUnknown);
  // The lock table name is counted like DPB texts, so 256 characters exceed the limit.
  EXPECT_EQ(ClientErrorOf([] { BuildTPB({u"lock_read=" + String(256, u't')}); }), fdbeParameterTooLong);
}

// Each case gives the SQL, the text with markers replaced by '?' plus the CRLF the scanner appends
// after every line, and the names in marker order, repeats included.
TEST(FDBParamNames, Scanner) {
  struct Case {
    String sql;
    String processed;
    std::vector<String> names;
  } cases[] = {
      {u"select * from t where a = :a or b = :a", u"select * from t where a = ? or b = ?\r\n", {u"a", u"a"}},
      {u"select 'a:b', \"c:d\" from t where x=:x", u"select 'a:b', \"c:d\" from t where x=?\r\n", {u"x"}},
      {u"select /* :no */ 1 from t where x = :y", u"select /* :no */ 1 from t where x = ?\r\n", {u"y"}},
      {u"select 'it''s :no' from t", u"select 'it''s :no' from t\r\n", {}},
      {u"update t set a=:\"MyName\" where b=:b_1", u"update t set a=? where b=?\r\n", {u"MyName", u"b_1"}},
      // A comment of two hyphens is ordinary text: its colon is a marker.
      {u"select 1 from t -- :c", u"select 1 from t -- ?\r\n", {u"c"}},
      {u"insert into t values (:a,:b)", u"insert into t values (?,?)\r\n", {u"a", u"b"}},
  };
  for (const Case& c : cases) {
    // With name generation off, a marker without a name would raise, so every case here names its
    // markers.
    TFDBProcessedSQL p = ProcessParamNames({c.sql}, false);
    EXPECT_EQ(p.Text, c.processed) << U8(c.sql);
    EXPECT_EQ(p.Names, c.names) << U8(c.sql);
  }
  // Under dialect 3 a quoted name keeps its case, an unquoted one is uppercased, and a doubled
  // quote inside collapses. Dialect 1 uppercases everything, quotes included.
  EXPECT_EQ(NormalizeIdentifier(3, u"\"MyName\""), u"MyName");
  EXPECT_EQ(NormalizeIdentifier(3, u"MyName"), u"MYNAME");
  EXPECT_EQ(NormalizeIdentifier(3, u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(NormalizeIdentifier(1, u"\"q\""), u"\"Q\"");
}

TEST(FDBParamNames, ScannerErrors) {
  auto message = [](const String& sql, bool generate) -> String {
    try {
      ProcessParamNames({sql}, generate);
    } catch (const EFDBClientError& e) {
      EXPECT_EQ(e.SQLCode(), fdbeSQLParseError);
      return e.Message();
    }
    return u"(none)";
  };
  // A bare '?' counts as a marker that lacks a name when generation is off.
  EXPECT_EQ(message(u"select * from t where a = ?", false), u"SQL Parse Error:\r\n\r\nParameter name expected");
  EXPECT_EQ(message(u"select 'abc from t", false), u"SQL Parse Error:\r\n\r\nEOF in string detected");
  EXPECT_EQ(message(u"select /* abc from t", false), u"SQL Parse Error:\r\n\r\nEOF in comment detected");
  // With generation on, unnamed markers are numbered from 0 within the call.
  TFDBProcessedSQL p = ProcessParamNames({u"select * from t where a = ? and b = ?"}, true);
  EXPECT_EQ(p.Names, (std::vector<String>{u"IBXParam0", u"IBXParam1"}));
}

TEST(FDBDatabaseInfoReplies, Decoding) {
  // Operation counts: data length 14 holds two whole entries, the rest is ignored.
  RawByteString counts = {char(isc_info_insert_count), 14, 0, 7, 0, 3, 0, 0, 0, char(130), 0, char(0x10), 0x27, 0, 0,
                          9, 9};
  // The expected values read each entry as a two-byte id and a four-byte count, low byte first:
  // 0x10, 0x27, 0, 0 gives 10000.
  EXPECT_EQ(TFDBDatabaseInfo::DecodeOperationCounts(counts), (std::vector<String>{u"7=3", u"130=10000"}));
  EXPECT_EQ(TFDBDatabaseInfo::DecodeDialect({char(isc_info_db_sql_dialect), 1, 0, 3, 1}), 3);
  // A reply holding only the end item is expected to give dialect 1.
  EXPECT_EQ(TFDBDatabaseInfo::DecodeDialect({char(isc_info_end), 0, 0}), 1);
  // Each user entry is the item, a two-byte length, then a length-counted name; the expected
  // result keeps their order.
  RawByteString users = {char(isc_info_user_names), 7, 0, 6, 'S', 'Y', 'S', 'D', 'B', 'A',
                         char(isc_info_user_names), 2, 0, 1, 'u', char(isc_info_end)};
  EXPECT_EQ(TFDBDatabaseInfo::DecodeUserNames(users), (std::vector<String>{u"SYSDBA", u"u"}));
}

// The binder over a symbol table that lacks some names of the real library.
struct FakeLibrary {
  void* Real;
  const char* Missing;
};

// Any name equal to Missing resolves to null; every other name is looked up in the real library.
void* FakeLookup(void* context, const char* name) {
  auto* lib = static_cast<FakeLibrary*>(context);
  if (std::strcmp(name, lib->Missing) == 0) return nullptr;
  return dlsym(lib->Real, name);
}

TEST(FDBClientBinding, OnlyCalledEntryPointsAreRequired) {
  // The test needs the client library installed; ASSERT_NE stops it here if loading fails.
  void* real = dlopen("libfbclient.so.2", RTLD_NOW);
  ASSERT_NE(real, nullptr);
  TFDBClientAPI api;
  FakeLibrary withoutUnused{real, "isc_add_user"};
  EXPECT_NO_THROW(BindFirebirdClient(api, FakeLookup, &withoutUnused));
  // A hidden entry point that binding does not require is left null instead of failing the bind.
  EXPECT_EQ(api.isc_add_user, nullptr);
  EXPECT_NE(api.isc_attach_database, nullptr);
  FakeLibrary withoutAttach{real, "isc_attach_database"};
  // A missing required entry point raises EOSError from the binder.
  EXPECT_THROW(BindFirebirdClient(api, FakeLookup, &withoutAttach), EOSError);
  EXPECT_EQ(api.isc_dsql_prepare, nullptr);  // nothing half-bound is left behind
  // The library handle is released only after both binds are done with it.
  dlclose(real);
}

TEST(FDBClientBinding, CandidatesAndClientErrors) {
  std::vector<std::string> c = FirebirdClientCandidates();
  // The expected order is the copy beside the program first, then the two shared-object names.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_NE(c[0].find('/'), std::string::npos);  // the copy beside the program is a full path
  EXPECT_EQ(c[1], "libfbclient.so.2");
  EXPECT_EQ(c[2], "libgds.so.0");
  try {
    RaiseClientError(fdbeFieldNotFound, {Variant(u"NAME")});
    FAIL();
  } catch (const EFDBError& e) {
    EXPECT_EQ(e.ClassName(), u"EFDBClientError");
    // The client error keeps its own code in SQLCode and leaves the server error code at 0.
    EXPECT_EQ(e.SQLCode(), 44);
    EXPECT_EQ(e.FDBErrorCode(), 0);
    EXPECT_EQ(e.Message(), u"Field \"NAME\" not found");
  }
}


// A scaled integer becomes the same double as reading its exact decimal text:
// negative values, the ends of each width, values past 53 bits and every
// scale a NUMERIC/DECIMAL column can have.
TEST(FDBScaledIntegers, ReadAsTheDoubleOfTheirDecimalText) {
  // Builds the exact decimal text strtod should read. The magnitude is negated in unsigned
  // arithmetic so INT64_MIN has a value. A positive scale appends zeros. A negative scale pads
  // with leading zeros so that a digit precedes the point: 5 at scale -3 becomes "0005", then
  // "0.005".
  auto decimalText = [](int64_t v, int scale) {
    std::string digits = std::to_string(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
    if (scale > 0) digits += std::string(static_cast<size_t>(scale), '0');
    if (scale < 0) {
      const size_t d = static_cast<size_t>(-scale);
      if (digits.size() <= d) digits.insert(0, d + 1 - digits.size(), '0');
      digits.insert(digits.size() - d, ".");
    }
    return (v < 0 ? "-" : "") + digits;
  };
  const int64_t values[] = {0,          1,          -1,         5,          -5,         15,
                            12345,      -12345,     99,         -99,        100,        INT16_MAX,
                            INT16_MIN,  INT32_MAX,  INT32_MIN,  999999999,  -999999999, 123456789012345,
                            (int64_t(1) << 53) - 1, int64_t(1) << 53, (int64_t(1) << 53) + 1, -(int64_t(1) << 53) - 1,
                            999999999999999999, -999999999999999999, INT64_MAX, INT64_MIN};
  // Scales run from -18 to 2, so both the division path and the text path of ScaledToDouble are
  // reached.
  for (int64_t v : values) {
    for (int scale = -18; scale <= 2; ++scale) {
      const std::string text = decimalText(v, scale);
      EXPECT_EQ(ScaledToDouble(v, scale), std::strtod(text.c_str(), nullptr)) << text;
    }
  }
  uint64_t x = 88172645463325252ULL;  // xorshift: many more values of every size
  for (int k = 0; k < 20000; ++k) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Shifting by x % 60 spreads magnitudes from full 64-bit values down to a few bits, and the
    // scale falls between 0 and -18.
    const int64_t v = static_cast<int64_t>(x) >> (x % 60);
    const int scale = -static_cast<int>(x % 19);
    const std::string text = decimalText(v, scale);
    // ASSERT stops at the first mismatch instead of reporting thousands of them.
    ASSERT_EQ(ScaledToDouble(v, scale), std::strtod(text.c_str(), nullptr)) << text;
  }
  // Both operands are small enough to be exact, so this goes through a single division.
  EXPECT_EQ(ScaledToDouble(12345, -2), 123.45);
  EXPECT_EQ(ScaledToDouble(-5, -1), -0.5);
}

}  // namespace
}  // namespace olvarn
