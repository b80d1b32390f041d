/*
 * Tests the generic database driver layer through small in-memory subclasses: a connection whose
 * open and close can be made to fail, fields that each hold one value, a parameter that records
 * its last setter call as tagged text, and a query that describes two parameters on demand. The
 * cases cover engine name lookup, the binary value stream for each field type and how its reader
 * rejects bad bytes, blob truncation and digests, the base accessors' errors, and parameter
 * setters. They also cover the connection lifecycle, password masking in log text and exception
 * messages, field and parameter lookup, string literal masking and the SQL token tree. The log
 * test routes entries into a global vector through a registered hook.
 */
#include "data/std_sdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/net_services.h"
#include "data/sdb_node.h"

using namespace olvarn;
using stdsdb::ESDBConnexionFailed;
using stdsdb::ESDBException;
using stdsdb::ESDBLostConnexion;

namespace {

// ---- a small test driver ---------------------------------------------------------

class TTestConnection : public TCustomSDBConnection {
  // The driver's only state is the three flags. Every override not tied to them is a no-op or
  // returns an empty default, so the lifecycle test sees the base-class behaviour. The
  // using-declarations expose protected base members to the tests.
  OLVARN_CLASS(TTestConnection)
 public:
  bool failOpen = false, failClose = false, open = false;
  void DoOpen() override {
    // Raised before `open` is set, so a failed open leaves the connection reporting not connected.
    if (failOpen) throw ESDBConnexionFailed(u"cannot reach server, PASSWORD=hunter2");
    open = true;
  }
  void DoClose() override {
    open = false;
    // `open` is cleared before the throw, so a failing close still leaves the connection closed.
    // The broken-connexion test expects this message to reach the log with its value masked.
    if (failClose) throw ESDBLostConnexion(u"socket gone; pwd=s3cret");
  }
  bool Connected() override { return open; }
  void StartTransaction(TSDBTransactionMode) override {}
  void Commit() override {}
  void RollBack() override {}
  bool InTransaction() override { return false; }
  void SetParams(const String&) override {}
  TDBEngine DBEngine() override { return dbGeneric; }
  String TableNames(bool) override { return {}; }
  String IndexDefs(const String&) override { return {}; }
  String FieldDefs(const String&) override { return {}; }
  using TCustomSDBConnection::LogConnexionLost;
  using TCustomSDBConnection::NewSavePointName;
};
OLVARN_IMPLEMENT_CLASS(TTestConnection, TCustomSDBConnection)

// A field that holds one value of its type; the accessors it does not
// override keep the base behaviour.
class TTestField : public TSDBField {
  OLVARN_CLASS(TTestField)
 public:
  // Name and type are fixed at construction; the public value members are set by each test before
  // reading.
  TTestField(String name, TSDBFieldType type) : FName(std::move(name)), FType(type) {}
  bool null = false;
  String s;
  int64_t i = 0;
  double d = 0;
  Currency c;
  RawByteString blob;
  TSDBFieldType DataType() override { return FType; }
  String FieldName() override { return FName; }
  bool IsNull() override { return null; }
  String AsString() override {
    // Integer fields fall through to the base AsString instead of returning `s`; every other type
    // returns `s` as stored.
    if (FType == SDBftInteger) return TSDBField::AsString();
    return s;
  }
  int32_t AsInteger() override { return static_cast<int32_t>(i); }
  int64_t AsInt64() override { return i; }
  double AsFloat() override { return d; }
  // Float and date-time fields share the `d` slot, so one assignment serves either type.
  TDateTime AsDateTime() override { return d; }
  Currency AsCurrency() override { return c; }
  RawByteString AsBlobData() override { return blob; }

 private:
  String FName;
  TSDBFieldType FType;
};
OLVARN_IMPLEMENT_CLASS_NAMED(TTestField, TSDBField, "TTestField")

// A field that supplies nothing but its type: every accessor is the base one.
class TBareField : public TSDBField {
  // With only type, name and nullness supplied, every value accessor reaches the base class, which
  // raises "Cannot access TBareField as <kind>".
  OLVARN_CLASS(TBareField)
 public:
  TSDBFieldType DataType() override { return SDBftBlob; }
  String FieldName() override { return u"bare"; }
  bool IsNull() override { return false; }
};
OLVARN_IMPLEMENT_CLASS(TBareField, TSDBField)

// A parameter that records what it was set to.
class TTestParam : public TSDBParam {
  OLVARN_CLASS(TTestParam)
 public:
  explicit TTestParam(String name = u"p") : FName(std::move(name)) {}
  String last;
  // Each setter writes a distinct letter tag, so a test can tell which setter ran: for example
  // `I:7` from SetAsInteger and `L:7` from SetAsInt64.
  void SetAsString(const String& v) override { last = u"S:" + v; }
  void SetAsInteger(int32_t v) override { last = u"I:" + IntToStr(v); }
  void SetAsInt64(int64_t v) override { last = u"L:" + IntToStr(v); }
  void SetAsFloat(double v) override { last = u"F:" + FloatToStr(v); }
  void SetAsDateTime(TDateTime v) override { last = u"D:" + FloatToStr(v); }
  // The blob bytes are widened to text, so the bytes "bin" show as `B:bin`.
  void SetAsBlob(const RawByteString& v) override { last = u"B:" + U16(v); }
  void SetAsCurrency(Currency v) override { last = u"C:" + CurrToStr(v); }
  String ParamName() override { return FName; }
  void SetNull() override { last = u"NULL"; }
  void SetType(TSDBFieldType) override {}

 private:
  String FName;
};
OLVARN_IMPLEMENT_CLASS(TTestParam, TSDBParam)

class TTestQuery : public TCustomSDBQuery {
  // The counters let tests see how often the base class calls DescribeParams and PrepareAccess.
  OLVARN_CLASS(TTestQuery)
 public:
  int describeCalls = 0;
  bool failDescribe = false;
  int prepareAccessCalls = 0;
  void SetConnexion(TCustomSDBConnection* c) override { FConn = c; }
  TCustomSDBConnection* GetConnexion() override { return FConn; }
  void Open(int32_t&) override {}
  void Close() override {}
  void Next() override {}
  bool Eof() override { return true; }
  void ExecSQL(int32_t&) override {}
  bool Active() override { return false; }
  void Prepare() override {}
  void UnPrepare() override {}
  bool Prepared() override { return false; }
  void SetSQL(const String&) override {}
  // The lookup test expects the base class to call this on each field lookup, so at least twice
  // for two lookups.
  void PrepareAccess() override { ++prepareAccessCalls; }
  // The literal-masking test shows an empty `''` literal coming back through this marker as
  // `'<empty>'`.
  String EmptyStringLiteral() override { return u"<empty>"; }
  void DescribeParams() override {
    ++describeCalls;
    // The throw comes before any AddParam, so a failed description adds no parameter and leaves
    // the base class without a list.
    if (failDescribe) throw ESDBException(u"describe failed");
    AddParam(std::make_unique<TTestParam>(u"ID"));
    AddParam(std::make_unique<TTestParam>(u"Name"));
  }
  // Ownership moves to the query; the raw pointer lets the test set values and stays valid until
  // the query clears its fields.
  TTestField* Add(const String& name, TSDBFieldType type) {
    auto f = std::make_unique<TTestField>(name, type);
    TTestField* raw = f.get();
    AddField(std::move(f));
    return raw;
  }
  using TCustomSDBQuery::ClearFields;
  using TCustomSDBQuery::ClearParams;
  using TCustomSDBQuery::HasParamList;

 private:
  // A plain pointer: the query does not own its connection.
  TCustomSDBConnection* FConn = nullptr;
};
OLVARN_IMPLEMENT_CLASS(TTestQuery, TCustomSDBQuery)

std::string Bytes(TMemoryStream& m) { return m.DataString(); }

// Two uppercase digits per byte, high nibble first; for example, byte 0xF8 gives "F8".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Each call writes into a fresh stream, so the hex holds exactly one value in the given format,
// with `max` as the blob size limit.
std::string StreamOf(TSDBField& f, TSDBFieldFormat fmt = sdbffUnicode, intptr_t max = 0) {
  TMemoryStream m;
  f.WriteToStream(m, fmt, max);
  return Hex(Bytes(m));
}

// Global because the log hook is a plain function pointer; the log test clears it before use.
std::vector<String> gLogged;
void CaptureLog(const String& kind, const String& summary, const String& details,
                const std::vector<RawByteString>&) {
  // Each entry is `kind|summary`, with `|details` appended only when details are present.
  gLogged.push_back(kind + u"|" + summary + (details.empty() ? u"" : u"|" + details));
}

}  // namespace

// Names match case-insensitively on the short codes only; the full word "Oracle" and an empty name
// both fall back to the generic engine.
TEST(SDBDriver, EngineNames) {
  struct Case {
    const char16_t* name;
    TDBEngine engine;
  } cases[] = {{u"FDB", dbFireBird},    {u"msa", dbMSAccess}, {u"GEN", dbGeneric},     {u"ora", dbOracle},
               {u"mssql", dbMSSQLServer}, {u"SQLITE", dbSQLite}, {u"PGSQL", dbPostgreSQL}, {u"Oracle", dbGeneric},
               {u"", dbGeneric}};
  // The name is printed with a failure so the failing case can be seen.
  for (const auto& c : cases) EXPECT_EQ(DBEngineFromName(c.name), c.engine) << U8(c.name);
  // Short names have fixed casing, whatever casing the lookup accepted.
  EXPECT_EQ(DBEngineShortName(dbPostgreSQL), u"pgSQL");
  EXPECT_EQ(DBEngineShortName(dbMSSQLServer), u"MSSQL");
}

// Every value starts with a null marker byte: 00 is followed by the value, and a null is the
// single byte 01. Numbers are little-endian, so 0x01020304 is written 00 04 03 02 01.
TEST(SDBDriver, FieldValueStreamGoldenBytes) {
  TTestQuery q;
  auto* n = q.Add(u"n", SDBftInteger);
  n->i = 0x01020304;
  EXPECT_EQ(StreamOf(*n), "0004030201");
  n->null = true;
  EXPECT_EQ(StreamOf(*n), "01");

  auto* l = q.Add(u"l", SDBftInt64);
  l->i = -2;
  // An int64 of -2 is two's complement, FE followed by seven FF bytes.
  EXPECT_EQ(StreamOf(*l), "00FEFFFFFFFFFFFFFF");
  auto* f = q.Add(u"f", SDBftFloat);
  f->d = 1.5;
  // 1.5 as an IEEE double is 0x3FF8000000000000, written low byte first after the 00 marker.
  EXPECT_EQ(StreamOf(*f), "00000000000000F83F");
  auto* dt = q.Add(u"dt", SDBftDateTime);
  dt->d = 2.0;
  EXPECT_EQ(StreamOf(*dt), "000000000000000040");
  auto* cur = q.Add(u"c", SDBftCurrency);
  cur->c = Currency::FromRaw(12345);  // 1.2345
  // Raw 12345 is 0x3039, written as 39 30 and padded to eight bytes.
  EXPECT_EQ(StreamOf(*cur), "003930000000000000");

  // Strings: the ANSI form, and the Unicode coding with its markers.
  auto* s = q.Add(u"s", SDBftString);
  s->s = u"\u00E9t\u00E9";
  // The ANSI form is marker 00, a four-byte little-endian length (3), then one byte per character,
  // so é is the single byte E9.
  EXPECT_EQ(StreamOf(*s, sdbffANSI), "0003000000E974E9");
  // In the Unicode coding, an empty text is just 00 and a single character is 02 plus its UTF-16
  // unit. Longer all-ASCII texts use 03 with a one-byte length and one byte each; others use 04
  // with UTF-16. From 255 characters, 05 and 06 carry a four-byte length instead: 254 'a' gives
  // 03FE, 255 'a' gives 05FF000000.
  struct Case {
    String text;
    std::string headHex;  // marker and length
    size_t payload;       // bytes after the head
  } cases[] = {
      {u"", "00", 0},
      {u"x", "027800", 0},
      {u"\u20AC", "02AC20", 0},
      {String(254, u'a'), "03FE", 254},
      {String(255, u'a'), "05FF000000", 255},
      {u"\u00E9t", "0402", 4},
      {String(254, u'\u00E9'), "04FE", 508},
      {String(255, u'\u00E9'), "06FF000000", 510},
  };
  for (const auto& c : cases) {
    s->s = c.text;
    const std::string hex = StreamOf(*s);
    EXPECT_EQ(hex.substr(0, c.headHex.size()), c.headHex) << c.text.size();
    EXPECT_EQ(hex.size(), c.headHex.size() + 2 * c.payload) << c.text.size();
    TMemoryStream m;
    s->WriteToStream(m, sdbffUnicode, 0);
    m.SetPosition(0);
    bool isNull = true;
    // The reader must give back the exact text written and clear `isNull`, which the test set to
    // true.
    EXPECT_EQ(TSDBField::ReadUnicodeFromStream(m, isNull), c.text);
    EXPECT_FALSE(isNull);
  }
  s->null = true;
  EXPECT_EQ(StreamOf(*s), "01");
  // An unknown type is written in the ANSI form whatever the format.
  auto* u = q.Add(u"u", SDBftUnknown);
  u->s = u"ab";
  // An unknown type takes the ANSI layout even when Unicode is asked for: 00, length 2 as four
  // bytes, then 61 62.
  EXPECT_EQ(StreamOf(*u, sdbffUnicode), "00020000006162");
}

// Bytes of a peer that do not hold a value: what is raised, class and message.
TEST(SDBDriver, UnicodeCodingReaderRejectsBadInput) {
  // Every truncation, at any point, is reported as this stream read error. Only an unknown marker
  // or a negative length raises an assertion instead.
  const String kShort = u"EReadError: Stream read error";
  struct Case {
    std::string bytes;
    String raised;  // empty: read, giving an empty text
    bool isNull;
  } cases[] = {
      {std::string("\x01", 1), u"", true},
      {std::string("\x00", 1), u"", false},
      {std::string(), kShort, false},                                      // no marker
      {std::string("\x07", 1), u"EAssertionFailed: ReadUnicodeFromStream: unknown marker 7", false},
      {std::string("\xFF", 1), u"EAssertionFailed: ReadUnicodeFromStream: unknown marker 255", false},
      {std::string("\x02\x41", 2), kShort, false},                         // one character, cut
      {std::string("\x03", 1), kShort, false},                             // no length
      {std::string("\x05\x01\x00", 3), kShort, false},                     // length cut
      {std::string("\x03\x05" "ab", 4), kShort, false},                     // shorter than its length
      {std::string("\x04\x02" "abc", 5), kShort, false},                    // UTF-16 cut in a character
      {std::string("\x06\xFF\xFF\xFF\x7F", 5), kShort, false},             // huge length from a peer
      {std::string("\x05\xFE\xFF\xFF\xFF", 5), u"EAssertionFailed: ReadUnicodeFromStream: negative length", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    TMemoryStream m;
    m.WriteBuffer(c.bytes);
    m.SetPosition(0);
    // Starting false proves that the 01 case is what sets `isNull`.
    bool isNull = false;
    if (c.raised.empty()) {
      EXPECT_EQ(TSDBField::ReadUnicodeFromStream(m, isNull), u"");
      EXPECT_EQ(isNull, c.isNull);
      continue;
    }
    try {
      TSDBField::ReadUnicodeFromStream(m, isNull);
      ADD_FAILURE() << "read";
    } catch (const Exception& e) {
      // The expected text is the exception's class name and message joined, so both must match.
      EXPECT_EQ(e.ClassName() + u": " + e.Message(), c.raised);
    }
  }
}

// Max 0 writes the whole blob, and a positive max cuts it to that many bytes (3 gives "hel"). A
// max above the size changes nothing, -1 writes a zero length, and the two special constants
// replace the content with its digest.
TEST(SDBDriver, BlobsAndTheirDigests) {
  TTestQuery q;
  auto* b = q.Add(u"b", SDBftBlob);
  b->blob = "hello";
  const uint32_t crc = CRC32OfString("hello");
  // The CRC goes most significant byte first, unlike the little-endian length in front of it.
  char be[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
  const std::string crcHex = Hex(std::string(be, 4));
  const std::string shaHex = Hex(SHA3_256("hello"));
  struct Case {
    intptr_t max;
    std::string hex;
  } cases[] = {
      {0, "0005000000" + Hex("hello")},
      {3, "0003000000" + Hex("hel")},
      {9, "0005000000" + Hex("hello")},
      {-1, "0000000000"},
      {SDBMaxBlobSizeCRC32, "0004000000" + crcHex},
      {SDBMaxBlobSizeSHA3, "0020000000" + shaHex},
  };
  for (const auto& c : cases) EXPECT_EQ(StreamOf(*b, sdbffUnicode, c.max), c.hex) << c.max;
  // The two special sizes are pinned to exact values, so changing either breaks this test.
  EXPECT_EQ(SDBMaxBlobSizeCRC32, -17972948);
  EXPECT_EQ(SDBMaxBlobSizeSHA3, -18000733);

  // AsBlob follows the owning query's MaxBlobSize.
  EXPECT_EQ(b->AsBlob(), "hello");
  q.MaxBlobSize = SDBMaxBlobSizeCRC32;
  EXPECT_EQ(Hex(b->AsBlob()), crcHex);
  q.MaxBlobSize = SDBMaxBlobSizeSHA3;
  EXPECT_EQ(Hex(b->AsBlob()), shaHex);
  q.MaxBlobSize = 0;
  // With MaxBlobSize back at 0, the Base64 text encodes the raw five bytes.
  EXPECT_EQ(b->AsBase64Blob(), u"aGVsbG8=");
}

TEST(SDBDriver, BaseAccessorsAndDerivedValues) {
  TBareField bare;
  struct Case {
    std::function<void()> call;
    const char16_t* kind;
  } cases[] = {
      {[&] { bare.AsString(); }, u"String"},     {[&] { bare.AsInteger(); }, u"Integer"},
      {[&] { bare.AsFloat(); }, u"Float"},       {[&] { bare.AsDateTime(); }, u"DateTime"},
      {[&] { bare.AsBlobData(); }, u"Blob"},     {[&] { bare.AsCurrency(); }, u"Currency"},
      {[&] { bare.AsInt64(); }, u"Int64"},       {[&] { bare.AsDate(); }, u"DateTime"},
      {[&] { bare.AsBlob(); }, u"Blob"},
  };
  // AsDate reports kind "DateTime" and AsBlob reports "Blob", so these derived accessors go
  // through AsDateTime and AsBlobData, and their error names those accessors.
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << U8(c.kind);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), String(u"Cannot access TBareField as ") + c.kind);
    }
  }
  TMemoryStream m;
  // Reading from an empty stream raises, since not even the marker byte is there.
  EXPECT_THROW(bare.ReadFromStream(m), Exception);

  TTestField dt(u"d", SDBftDateTime);
  dt.d = EncodeDateTime(2026, 12, 14, 10, 41, 18, 0);
  // AsDate keeps only the whole-day part of the stored value; AsTime keeps the fraction, compared
  // within a tolerance.
  EXPECT_EQ(dt.AsDate(), EncodeDate(2026, 12, 14));
  EXPECT_NEAR(dt.AsTime(), EncodeTime(10, 41, 18, 0), 1e-9);
  // The conversion to seconds since the epoch treats the stored date-time as UTC, with no local
  // offset.
  EXPECT_EQ(dt.AsUnixTime(), 1797244878);  // the value read as UTC
  String v;
  TTestField s(u"s", SDBftString);
  s.s = u"abc";
  // AsStringVar gives the same text as AsString through an out parameter.
  s.AsStringVar(v);
  EXPECT_EQ(v, u"abc");
}

TEST(SDBDriver, ParameterSetters) {
  TTestParam p(u"Amount");
  // A zero date-time is sent as NULL rather than as a value.
  p.SetDateTime(0);
  EXPECT_EQ(p.last, u"NULL");
  p.SetDateTime(2.75);
  EXPECT_EQ(p.last, u"D:2.75");
  // SetAsDate keeps the integer part (2.75 gives 2) and SetAsTime keeps the fraction (0.75).
  p.SetAsDate(2.75);
  EXPECT_EQ(p.last, u"D:2");
  p.SetAsTime(2.75);
  EXPECT_EQ(p.last, u"D:0.75");
  // An ID64 goes through the Int64 setter, as the `L:` tag shows.
  p.SetAsID64(MakeID64(99));
  EXPECT_EQ(p.last, u"L:99");
  p.Clear();
  EXPECT_EQ(p.last, u"NULL");
  // Name comparison ignores case but needs the whole name, so "amounts" does not match.
  EXPECT_TRUE(p.SameParamName(u"AMOUNT"));
  EXPECT_TRUE(p.SameParamName(u"amount"));
  EXPECT_FALSE(p.SameParamName(u"amounts"));
  EXPECT_EQ(p.GetStrDebugValue(), u"GetStrDebugValue not suppported by TTestParam");

  // SetAsField picks the setter from the field's DataType, and a null field goes to SetNull
  // whatever its type. Currency raw 15000 is 1.5, the same four-decimal scale as 12345 giving
  // 1.2345 above. An unknown type raises an assertion.
  struct Case {
    TSDBFieldType type;
    bool null;
    const char16_t* want;
  } cases[] = {
      {SDBftString, false, u"S:txt"}, {SDBftInteger, false, u"I:7"}, {SDBftFloat, false, u"F:0.5"},
      {SDBftDateTime, false, u"D:0.5"}, {SDBftCurrency, false, u"C:1.5"}, {SDBftInt64, false, u"L:7"},
      {SDBftBlob, false, u"B:bin"}, {SDBftInteger, true, u"NULL"},
  };
  for (const auto& c : cases) {
    TTestField f(u"f", c.type);
    f.null = c.null;
    f.s = u"txt";
    f.i = 7;
    f.d = 0.5;
    f.c = Currency::FromRaw(15000);
    f.blob = "bin";
    p.SetAsField(f);
    EXPECT_EQ(p.last, c.want) << int(c.type);
  }
  TTestField unknown(u"u", SDBftUnknown);
  EXPECT_THROW(p.SetAsField(unknown), EAssertionFailed);
}

TEST(SDBDriver, ConnectionLifecycleAndDefaults) {
  TTestConnection c;
  // The ID is 0 while closed, positive once open, and higher on every later open; a failed open
  // leaves it at 0.
  EXPECT_EQ(c.ConnectionID(), 0);
  c.Open();
  const int32_t first = c.ConnectionID();
  EXPECT_GT(first, 0);
  c.Close();
  EXPECT_EQ(c.ConnectionID(), 0);
  c.Open();
  EXPECT_GT(c.ConnectionID(), first);  // a fresh number for every open
  c.Close();
  c.failOpen = true;
  EXPECT_THROW(c.Open(), ESDBConnexionFailed);
  EXPECT_EQ(c.ConnectionID(), 0);

  // Save point names come from a per-connection counter starting at 1.
  EXPECT_EQ(c.NewSavePointName(), u"SDBSP_1");
  EXPECT_EQ(c.NewSavePointName(), u"SDBSP_2");
  // Each optional feature the driver lacks raises a message naming the connection's class, or a
  // fixed text for SequenceSet.
  struct Case {
    std::function<void()> call;
    const char16_t* message;
  } cases[] = {
      {[&] { c.SavePoint(); }, u"SavePoint not supported by TTestConnection"},
      {[&] { c.RollbackToSavePoint(u"x"); }, u"Rollback to SavePoint not supported by TTestConnection"},
      {[&] { c.ReleaseSavePoint(u"x"); }, u"Release SavePoint not supported by TTestConnection"},
      {[&] { c.QueryLogCheckpoint(u"me"); }, u"QueryLog checkpointing not supported for TTestConnection"},
      {[&] { c.SequenceSet(u"s", 1); }, u"SequenceSet unsupported"},
  };
  for (const auto& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << U8(k.message);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), k.message);
    }
  }
  EXPECT_EQ(c.SequenceGenerate(u"s", 3), nullptr);
  EXPECT_EQ(c.ForeignKeyDefs(u"t"), u"???");
  EXPECT_EQ(c.DBLocationString(), u"???");
  EXPECT_EQ(c.ViewNames(false), u"");
  EXPECT_EQ(c.HTMLAliasDocumentation(), u"Middleware non document\u00E9.");

  // NotPoolableMarks is a static count shared by all connections, so the test compares against the
  // value read before marking.
  const int64_t marks = TCustomSDBConnection::NotPoolableMarks();
  c.MarkNotPoolable();
  EXPECT_TRUE(c.NotPoolable());
  EXPECT_EQ(TCustomSDBConnection::NotPoolableMarks(), marks + 1);
  // The use count goes up and down by one per call: two increments and one decrement leave 1.
  c.IncUse();
  c.IncUse();
  c.DecUse();
  EXPECT_EQ(c.UsedCount(), 1);

  // Without the networking layer, Encrypt fails clearly instead of passing data through.
  SetP2PCryptDataHook(nullptr);
  EXPECT_THROW(c.Encrypt("data", true), EP2PCryptUnavailable);
}

TEST(SDBDriver, BrokenConnexionLogsMaskedAndRaisesAgain) {
  // The log is finalized before the capture list is cleared and again before it is read, so the
  // two expected entries are all it holds.
  FinalizeErrorLog();
  gLogged.clear();
  RegisterLogRequestProcedure(CaptureLog);
  TTestConnection c;
  c.Open();
  c.failClose = true;
  // The close failure is logged with its text masked and raised again, and the connection is
  // marked not poolable.
  EXPECT_THROW(c.CloseBrokenConnexion(), ESDBLostConnexion);
  EXPECT_TRUE(c.NotPoolable());
  c.LogConnexionLost(ESDBLostConnexion(u"read failed, Password = 'a b;c'"));
  FinalizeErrorLog();
  ASSERT_EQ(gLogged.size(), 2u);
  // Only the value after `pwd=` becomes six hashes; the quoted value in the second entry is masked
  // whole, quotes included.
  EXPECT_EQ(gLogged[0],
            u"MSG|TTestConnection.RecreateBrokenConnexion Close, ESDBLostConnexion: socket gone; pwd=######");
  EXPECT_EQ(gLogged[1], u"MSG|TTestConnection.NotifyConnexionLost ESDBLostConnexion: read failed, Password = ######");
}

TEST(SDBDriver, ExceptionConstructorsMaskPasswords) {
  // The message joins the text, a P2PServer line and a DBParams line with CRLF, masking each
  // password value in the parameters; the result reports the class name ESDBLostConnexion.
  const ESDBLostConnexion e = ESDBException::CreateWithInfos(
      u"link lost", u"srv01",
      u"USER_NAME=sysdba,PASSWORD=masterkey,\"ConnectionString=Provider=SQLOLEDB;User ID=sa;Pwd=t0p;Data "
      u"Source=db\",pwd=x");
  EXPECT_EQ(e.ClassName(), u"ESDBLostConnexion");
  EXPECT_TRUE(e.InheritsFrom(&ESDBException::StaticClass()));
  EXPECT_EQ(e.Message(),
            u"link lost\r\nP2PServer=srv01\r\nDBParams=USER_NAME=sysdba,PASSWORD=######,\"ConnectionString="
            u"Provider=SQLOLEDB;User ID=sa;Pwd=######;Data Source=db\",pwd=######");
  const String message = e.Message();
  EXPECT_EQ(message.find(u"masterkey"), String::npos);
  EXPECT_EQ(message.find(u"t0p"), String::npos);

  TTestConnection c;
  // The `%s` in the format is replaced by the connection's class name.
  EXPECT_EQ(ESDBException::CreateForConnectionClass(u"Not supported by %s", c).Message(),
            u"Not supported by TTestConnection");
  const ESDBConnexionFailed f = ESDBConnexionFailed::CreateOnException(EConvertError(u"bad"));
  // The wrapped exception's class name is put in front of its message.
  EXPECT_EQ(f.Message(), u"EConvertError: bad");

  // The keys PASSWORD and PWD match in any case, but only as whole keys, with blanks allowed
  // before `=`. A value ends at `;`, a line break or a closing quote, or, in comma lists, at the
  // next item holding `=`, so "a,b" is one value. Values quoted with doubled quotes or in braces
  // are masked whole. A key without `=` or with an empty value is kept.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"PASSWORD=abc", u"PASSWORD=######"},
      {u"x password=\"q\"\"q\" y", u"x password=###### y"},
      {u"USER_PASSWORD_HINT=abc", u"USER_PASSWORD_HINT=abc"},
      {u"pwd =a;b", u"pwd =######;b"},
      {u"PASSWORD\r\nnext", u"PASSWORD\r\nnext"},
      {u"Password=\r\nnext", u"Password=\r\nnext"},
      {u"a=1;PWD=z\r\nPassword=y", u"a=1;PWD=######\r\nPassword=######"},
      {u"USER=x,PASSWORD=a,b,HOST=h", u"USER=x,PASSWORD=######,HOST=h"},
      {u"DBParams=\"PASSWORD=a,b\",X=1", u"DBParams=\"PASSWORD=######\",X=1"},
      {u"Driver=x;PWD={a;b};UID=u", u"Driver=x;PWD=######;UID=u"},
      // SQL gives the password as a literal after the word.
      {u"create user bob password 'x''y' grant admin role", u"create user bob password ###### grant admin role"},
      {u"ALTER USER u PASSWORD\r\n  'n3w'", u"ALTER USER u PASSWORD\r\n  ######"},
      {u"alter user u set password \"s\";", u"alter user u set password ######;"},
      {u"alter user u password'z'", u"alter user u password######"},
      {u"password is wrong for 'bob'", u"password is wrong for 'bob'"},
      {u"SQL: CREATE USER a PASSWORD 'open", u"SQL: CREATE USER a PASSWORD ######"},
  };
  for (const auto& k : cases) EXPECT_EQ(MaskPasswordsInText(k.in), k.out) << U8(k.in);
}

// An insert with a column list: the value at the position of a column whose
// name holds PASSWORD, PASSWD or PWD is masked, in every row of values.
TEST(SDBDriver, MaskCoversPasswordColumnsOfInserts) {
  // Password columns are found by a substring match in quoted, bracketed or plain names. The value
  // in that column's position is masked in every row: a literal, number or expression up to the
  // next top-level comma. Comments are skipped when counting, and parameter markers stay as they
  // are. Texts without a column list, inserts fed by a select, or a word merely ending in "insert"
  // are left untouched.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"insert into USERS (LOGIN, PWD) values ('a', 'Hunter5Secret')",
       u"insert into USERS (LOGIN, PWD) values ('a', ######)"},
      {u"INSERT INTO users (login, user_password, mail) VALUES ('a', 'x', 'm@h')",
       u"INSERT INTO users (login, user_password, mail) VALUES ('a', ######, 'm@h')"},
      {u"Insert Into \"Users\" (\"Login\", \"PassWd\") Values ('a', 'x')",
       u"Insert Into \"Users\" (\"Login\", \"PassWd\") Values ('a', ######)"},
      {u"insert into [dbo].[USERS] ([LOGIN], [DB PWD]) values (N'a', N'x')",
       u"insert into [dbo].[USERS] ([LOGIN], [DB PWD]) values (N'a', ######)"},
      {u"insert into t (name, pwd) values ('a', 'x'), ('b', 'y'),('c','z')",
       u"insert into t (name, pwd) values ('a', ######), ('b', ######),('c',######)"},
      {u"insert into t (pwd, note) values ('it''s, (secret)', 'o''k')",
       u"insert into t (pwd, note) values (######, 'o''k')"},
      {u"insert /* users */ into t -- the logins\r\n (a /* x */, pwd)\r\n values\r\n ('a', -- pwd next\r\n 'x')",
       u"insert /* users */ into t -- the logins\r\n (a /* x */, pwd)\r\n values\r\n ('a', -- pwd next\r\n ######)"},
      {u"insert into t (id, pin_pwd, f) values (1, 12345, upper('x'))",
       u"insert into t (id, pin_pwd, f) values (1, ######, upper('x'))"},
      {u"insert into t (id, pwd, n) values (1, lower('Secret') || chr(65), cast(7 as int))",
       u"insert into t (id, pwd, n) values (1, ######, cast(7 as int))"},
      {u"insert into t (pwd, n) values (E'it\\'s, \\\\ x', 2)", u"insert into t (pwd, n) values (######, 2)"},
      {u"insert into t (id, pwd, p) values (:id, :pwd, ?)", u"insert into t (id, pwd, p) values (:id, :pwd, ?)"},
      // Nothing to mask: no password column, no column list, not an insert.
      {u"insert into t (login, mail) values ('a', 'x')", u"insert into t (login, mail) values ('a', 'x')"},
      {u"insert into users values ('a', 'Hunter5Secret')", u"insert into users values ('a', 'Hunter5Secret')"},
      {u"insert into t (pwd) select p from u where q = 'x'", u"insert into t (pwd) select p from u where q = 'x'"},
      {u"reinsert into t (pwd) values ('x')", u"reinsert into t (pwd) values ('x')"},
      // In an error line, and cut off before its end.
      {u"ExecSQL Failed: insert into t (a, pwd) values ('b', 'x')\r\nconstraint violated",
       u"ExecSQL Failed: insert into t (a, pwd) values ('b', ######)\r\nconstraint violated"},
      {u"SQL: insert into t (a, pwd) values ('b', 'open", u"SQL: insert into t (a, pwd) values ('b', ######"},
      // With the keyword forms in the same text.
      {u"insert into t (pwd) values ('x'); alter user u password 'y'",
       u"insert into t (pwd) values (######); alter user u password ######"},
  };
  for (const auto& k : cases) EXPECT_EQ(MaskPasswordsInText(k.in), k.out) << U8(k.in);
}

TEST(SDBDriver, QueryFieldsAndParams) {
  TTestQuery q;
  q.Add(u"ID", SDBftInteger)->i = 1;
  q.Add(u"Name", SDBftString)->s = u"first";
  q.Add(u"NAME", SDBftString)->s = u"second";
  int checks = 0;
  q.SetCheckActiveRecord([&] { ++checks; });
  // Lookup ignores case and gives the first of two fields whose names differ only in case.
  EXPECT_EQ(q.FieldByName(u"name").AsString(), u"first");  // first of equal names
  EXPECT_EQ(q.FindField(u"missing"), nullptr);
  // Each lookup calls PrepareAccess, so the two lookups above count at least twice.
  EXPECT_GE(q.prepareAccessCalls, 2);
  try {
    q.FieldByName(u"missing");
    ADD_FAILURE();
  } catch (const ESDBException& e) {
    EXPECT_EQ(e.Message(), u"Unknown field \"missing\".");
  }
  // A field added after a lookup is still found, so adding a field rebuilds the name index.
  auto* late = q.Add(u"Late", SDBftInteger);  // the name index is built again
  EXPECT_EQ(q.FindField(u"LATE"), late);
  EXPECT_EQ(late->Owner(), &q);
  // Each field reaches the query's active-record check through its owner, so both calls land in
  // the same counter.
  late->CheckActiveRecord()();
  q.FieldByIndex(0)->CheckActiveRecord()();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(q.FieldCount(), 4);
  // Index 4 is one past the four fields and raises a list error rather than returning null.
  EXPECT_THROW(q.FieldByIndex(4), EListError);
  q.ClearFields();
  EXPECT_EQ(q.FindField(u"ID"), nullptr);

  // The parameter list starts empty; once dropped it is described again on access.
  EXPECT_EQ(q.ParamCount(), 0);
  EXPECT_EQ(q.describeCalls, 0);
  q.ClearParams();
  EXPECT_EQ(q.ParamCount(), 2);
  EXPECT_EQ(q.describeCalls, 1);
  EXPECT_EQ(q.ParamByName(u"name").ParamName(), u"Name");
  EXPECT_EQ(q.FindParam(u"nope"), nullptr);
  try {
    q.ParamByName(u"nope");
    ADD_FAILURE();
  } catch (const ESDBException& e) {
    EXPECT_EQ(e.Message(), u"Unknown parameter \"nope\".");
  }
  // The failed lookup did not describe the parameters again; only a dropped list does.
  EXPECT_EQ(q.describeCalls, 1);
  // A failing description leaves no list behind, so the next access tries again.
  q.ClearParams();
  q.failDescribe = true;
  EXPECT_THROW(q.ParamCount(), ESDBException);
  EXPECT_FALSE(q.HasParamList());
  q.failDescribe = false;
  EXPECT_EQ(q.ParamCount(), 2);
  // Three calls: the first description, the failed one, and the retry after the failure.
  EXPECT_EQ(q.describeCalls, 3);
}

// Each quoted literal (single, double or backtick quotes), quotes included, becomes as many char
// 127 as it is long, so every position in the SQL stays where it was. The originals are collected
// in order, and an unterminated literal runs to the end. Unmasking puts them back, turning an
// empty `''` into the query's EmptyStringLiteral.
TEST(SDBDriver, StringLiteralMasking) {
  TTestQuery q;
  const String m(1, char16_t(127));
  struct Case {
    String sql;
    String masked;
    std::vector<String> literals;
    String unmasked;
  } cases[] = {
      {u"SELECT 'a''b', x FROM t", u"SELECT " + String(6, 127) + u", x FROM t", {u"'a''b'"},
       u"SELECT 'a''b', x FROM t"},
      {u"VALUES ('x')", u"VALUES (" + String(3, 127) + u")", {u"'x'"}, u"VALUES ('x')"},
      {u"WHERE a='' AND b=\"q\"", u"WHERE a=" + String(2, 127) + u" AND b=" + String(3, 127), {u"''", u"\"q\""},
       u"WHERE a='<empty>' AND b=\"q\""},
      {u"x = `name", u"x = " + String(5, 127), {u"`name"}, u"x = `name"},
      {u"no literal", u"no literal", {}, u"no literal"},
  };
  for (const auto& c : cases) {
    String sql = c.sql;
    std::vector<String> literals;
    TCustomSDBQuery::MaskStringLiterals(sql, literals);
    EXPECT_EQ(sql, c.masked) << U8(c.sql);
    EXPECT_EQ(literals, c.literals) << U8(c.sql);
    EXPECT_EQ(q.UnmaskStringLiterals(sql, literals), c.unmasked) << U8(c.sql);
  }
}

// Children are tokens, blanks included. Each keyword gets the index of its child, or -1 when
// absent. The `;` child is recorded as the terminator, with LastIndex one before it, and AsText
// writes the children back with the comment dropped.
TEST(SDBDriver, TokenTreeFindsKeywordsAndKeepsText) {
  const String sql = u"UPDATE t SET a=1, b='x''y' -- note\nWHERE id=(2+[c]);";
  TSDBNode root(sql, {{u"UPDATE", true}, {u"WHERE", false}, {u"RETURNING", true}});
  EXPECT_EQ(root.Kind, sdbnkGroup);
  ASSERT_EQ(root.Keywords.size(), 3u);
  ASSERT_GE(root.Keywords[0].index, 0);
  EXPECT_EQ(root.Children[root.Keywords[0].index]->Text, u"UPDATE");
  ASSERT_GE(root.Keywords[1].index, 0);
  EXPECT_EQ(root.Children[root.Keywords[1].index]->Text, u"WHERE");
  EXPECT_EQ(root.Keywords[2].index, -1);
  ASSERT_GE(root.TerminatorIndex, 0);
  EXPECT_EQ(root.Children[root.TerminatorIndex]->Kind, sdbnkTerminator);
  EXPECT_EQ(root.Children[root.TerminatorIndex]->Text, u";");
  EXPECT_EQ(root.LastIndex, root.TerminatorIndex - 1);
  // The comment is gone; everything else is written back as it stood.
  EXPECT_EQ(root.AsText(), u"UPDATE t SET a=1, b='x''y' WHERE id=(2+[c]);");
  // The string with its doubled quote is one token; the bracket is a group ending with its terminator.
  bool sawString = false, sawGroup = false;
  // The quoted text with its doubled quote is one string token, and the bracket forms a nested
  // group whose own terminator is the closing bracket.
  for (auto& ch : root.Children) {
    if (ch->Kind == sdbnkString) {
      EXPECT_EQ(ch->Text, u"'x''y'");
      sawString = true;
    }
    if (ch->Kind == sdbnkGroup) {
      EXPECT_EQ(ch->Text, u"(");
      EXPECT_EQ(ch->Children[ch->TerminatorIndex]->Text, u")");
      EXPECT_EQ(ch->AsText(), u"(2+[c])");
      sawGroup = true;
    }
  }
  EXPECT_TRUE(sawString && sawGroup);
  // Partial writes: from..to, and `to` past the end stops at the last child.
  String head;
  // The range is inclusive: children 0 to 2 are "UPDATE", a blank and "t".
  root.WriteTo(head, 0, 2);
  EXPECT_EQ(head, u"UPDATE t");
  String tail;
  root.WriteTo(tail, root.TerminatorIndex, 999);
  EXPECT_EQ(tail, u";");
  // Control characters become blanks; a text without terminator ends at its last child.
  TSDBNode tabs(u"a\tb", {});
  EXPECT_EQ(tabs.AsText(), u"a b");
  EXPECT_EQ(tabs.TerminatorIndex, -1);
  EXPECT_EQ(tabs.LastIndex, 2);
}
