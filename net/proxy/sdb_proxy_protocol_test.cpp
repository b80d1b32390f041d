// Byte-exact forms of the proxy's packets, query argument and row stream.
#include "net/proxy/sdb_proxy_protocol.h"

#include <gtest/gtest.h>


namespace olvarn {
namespace {

// Each byte becomes two uppercase hex digits, and the pairs are joined by single spaces, so the
// expected values read as byte dumps. For example "Q1" gives "51 31", and empty input gives an
// empty string.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A request record is written as version 0 while QueryName is empty and as version 1 once it is
// set. The second expected form differs from the first only in its version byte, in the name field
// it adds ahead of Request, and in the one-byte Data.
TEST(SDBProxyProtocol, RequestRecordWithAndWithoutQueryName) {
  TPOSDBRequest r;
  r.ConnexionID = 0x1234;
  r.QueryID = 0;
  r.QueryIter = 7;
  r.Request = "DBEngine";
  // version 0, ConnexionID int16, QueryID int8, QueryIter int8, Request, Data
  EXPECT_EQ(Hex(EncodeRecord(r)), "02 00 03 34 12 02 00 02 07 06 08 44 42 45 6E 67 69 6E 65 06 00");
  // A non-empty name switches WriteRecord to version 1, which carries the name.
  r.QueryName = "Q1";
  r.Data = "x";
  EXPECT_EQ(Hex(EncodeRecord(r)),
            "02 01 03 34 12 02 00 02 07 06 02 51 31 06 08 44 42 45 6E 67 69 6E 65 06 01 78");
  // The round trip checks that reading gives back every field set above, QueryIter included.
  TPOSDBRequest back = DecodeRequest(EncodeRecord(r));
  EXPECT_EQ(back.QueryName, "Q1");
  EXPECT_EQ(back.Request, "DBEngine");
  EXPECT_EQ(back.Data, "x");
  EXPECT_EQ(back.QueryIter, 7);
  // A version-0 record reads with an empty name; a version above 1 is refused.
  EXPECT_EQ(DecodeRequest(EncodeRecord(TPOSDBRequest{1, 2, 3, "", "A", "B"})).QueryName, "");
  // This hand-built record has version 2 and otherwise well-formed fields, so only the version
  // check can reject it.
  EXPECT_THROW(DecodeRequest(std::string("\x02\x02", 2) + "\x02\x00\x02\x00\x02\x00\x06\x00\x06\x00"),
               ESDBP2PException);
}

// Replies know only version 0, so the encoder always writes it and the decoder refuses anything
// higher.
TEST(SDBProxyProtocol, ReplyRecordOnlyVersion0) {
  TPOSDBReply r;
  r.ConnexionID = -1;
  // 0x100000000 is 2^32. It needs more than 32 bits, so the round trip below shows that 64-bit IDs
  // survive.
  r.QueryID = 0x100000000LL;
  r.Reply = "OpenDB";
  r.Data = "v3.00";
  EXPECT_EQ(Hex(EncodeRecord(r)),
            "02 00 02 FF 13 00 00 00 00 01 00 00 00 02 00 06 06 4F 70 65 6E 44 42 06 05 76 33 2E 30 30");
  TPOSDBReply back = DecodeReply(EncodeRecord(r));
  EXPECT_EQ(back.QueryID, 0x100000000LL);
  EXPECT_EQ(back.Data, "v3.00");
  // The second byte announces version 1, which a reply reader refuses before it reads any field.
  EXPECT_THROW(DecodeReply("\x02\x01"), ESDBP2PException);
}

// Every case writes the same SQL "S", the same two parameters and MaxBlobSize 4. Only the row
// limit and the log bypass change, and they select archive version 0, 1 or 2 and whether a
// MaxRowCount field follows.
TEST(SDBProxyProtocol, QueryArgumentVersionsAndParameters) {
  TSDBP2PParam a(u"A"), b(u"b");
  a.SetAsInteger(5);
  b.SetNull();
  std::vector<TSDBP2PParam*> params{&a, &b};
  struct Case {
    int64_t maxRows;
    bool bypass;
    const char* hex;
  } cases[] = {
      // version, SQL, Count, A (v0, Name, FieldType 2, int8 5), b (v0, Name, 0, null), MaxBlobSize [, MaxRowCount]
      {0, false, "02 00 06 01 53 02 02 02 00 06 01 41 02 02 02 05 02 00 06 01 62 02 00 00 02 04"},
      {10, false, "02 01 06 01 53 02 02 02 00 06 01 41 02 02 02 05 02 00 06 01 62 02 00 00 02 04 02 0A"},
      {0, true, "02 02 06 01 53 02 02 02 00 06 01 41 02 02 02 05 02 00 06 01 62 02 00 00 02 04 02 00"},
  };
  // Each case is also read back, so writer and reader must agree on every version.
  for (const Case& c : cases) {
    const RawByteString bytes = WriteQueryPayload(u"S", params, 4, c.maxRows, c.bypass);
    EXPECT_EQ(Hex(bytes), c.hex);
    TSDBP2PQueryPayload back = ReadQueryPayload(bytes);
    EXPECT_EQ(back.SQL, u"S");
    ASSERT_EQ(back.Params.size(), 2u);
    EXPECT_EQ(back.Params[0]->DirectName(), u"A");
    EXPECT_EQ(back.Params[0]->DirectDataType(), SDBftInteger);
    EXPECT_EQ(back.Params[0]->DirectValue().AsInteger(), 5);
    EXPECT_TRUE(back.Params[1]->DirectValue().IsNull());
    EXPECT_EQ(back.MaxBlobSize, 4);
    EXPECT_EQ(back.MaxRowCount, c.maxRows);
    EXPECT_EQ(back.BypassQueryLog, c.bypass);
  }
  // A version above 2 must raise ESDBP2PException with exactly this message text.
  try {
    ReadQueryPayload("\x02\x03");
    FAIL();
  } catch (const ESDBP2PException& e) {
    EXPECT_EQ(e.Message(), u"TSDBP2PQuery: invalid archive version");
  }
  // A count beyond the input is refused before anything is allocated.
  EXPECT_THROW(ReadQueryPayload(std::string("\x02\x00\x06\x00\x04\xFF\xFF\xFF\x7F", 9)), ESDBP2PException);
}

// A Blob parameter whose Variant holds text, not bytes, is sent as a data string of that text
// converted to the ANSI code page.
TEST(SDBProxyProtocol, BlobParameterNotHeldAsBytesGoesAsAnsiDataString) {
  TSDBP2PParam p(u"B");
  // The value is a String, not a RawByteString, which forces the text-to-ANSI path of
  // WriteToFiler.
  p.SetDirect(SDBftBlob, Variant(String(u"\u00E9t\u00E9")));
  std::vector<TSDBP2PParam*> params{&p};
  const RawByteString bytes = WriteQueryPayload(u"", params, 0, 0, false);
  // ... Name "B", FieldType 5, then a data string of the ANSI bytes E9 74 E9
  EXPECT_NE(Hex(bytes).find("06 01 42 02 05 06 03 E9 74 E9"), std::string::npos) << Hex(bytes);
}

// A field of a result with a value set by the test.
class TTestField : public TSDBField {
 public:
  // A stand-alone field whose accessors all read the one Variant given here, so a row can be
  // written without a database.
  TTestField(String name, TSDBFieldType type, Variant value) : FName(std::move(name)), FType(type), FValue(std::move(value)) {}
  TSDBFieldType DataType() override { return FType; }
  String FieldName() override { return FName; }
  bool IsNull() override { return FValue.IsNull(); }
  String AsString() override { return FValue.AsString(); }
  int32_t AsInteger() override { return FValue.AsInteger(); }
  int64_t AsInt64() override { return FValue.AsInt64(); }
  double AsFloat() override { return FValue.AsDouble(); }
  RawByteString AsBlobData() override { return FValue.AsRawByteString(); }

 private:
  String FName;
  TSDBFieldType FType;
  Variant FValue;
};

// The row format depends on TSDBFieldFormat. The Unicode form marks an empty string with a tag
// byte, while the ANSI form writes a zero length. A positive maxBlobSize cuts a blob to that many
// bytes.
TEST(SDBProxyProtocol, RowStreamNullEmptyAndCutBlob) {
  TTestField id(u"ID", SDBftInteger, Variant(int32_t(1)));
  TTestField nul(u"N", SDBftString, Variant::Null());
  TTestField empty(u"E", SDBftString, Variant(String()));
  TTestField blob(u"B", SDBftBlob, Variant(RawByteString("0123456789")));
  TSDBFieldRefs fields{&id, &nul, &empty, &blob};
  // The ordinals show the kinds: Integer 2, String 1, Blob 5. A result without fields gives the
  // single "no_data=2" entry.
  EXPECT_EQ(BuildFieldHeader(fields), "ID=2,N=1,E=1,B=5");
  EXPECT_EQ(BuildFieldHeader({}), "no_data=2");

  TMemoryStream unicode;
  // With a limit of 4, the ten-byte blob goes out as its first four bytes "0123".
  WriteRow(unicode, fields, sdbffUnicode, 4);
  WriteEndMarker(unicode);
  // row 00; ID 00 + int32 1; NULL 01; empty string tag 00; blob 00, length 4, "0123"; end FF FF FF FF
  EXPECT_EQ(Hex(unicode.DataString()), "00 00 01 00 00 00 01 00 00 04 00 00 00 30 31 32 33 FF FF FF FF");

  TMemoryStream ansi;
  // A maxBlobSize of 0 applies no cut, so all ten blob bytes are written.
  WriteRow(ansi, fields, sdbffANSI, 0);
  // format 0: NULL still 01; empty string is 00 and a zero length; the whole blob
  EXPECT_EQ(Hex(ansi.DataString()),
            "00 00 01 00 00 00 01 00 00 00 00 00 00 0A 00 00 00 30 31 32 33 34 35 36 37 38 39");
}

// ProxyVersionNumber returns M * 256 + mm, so "v2.19" gives 2*256+19 = 531 and "v1.04" gives 260.
// "-2" is false because only the exact text "-1" counts as a number, and "false" is false because
// 'f' is not among the accepted first letters.
TEST(SDBProxyProtocol, Helpers) {
  EXPECT_EQ(SanitizeIdentifier(u"PC-12.lan"), u"PC_12_lan");
  EXPECT_EQ(SanitizeIdentifier(u"9box"), u"_9box");
  EXPECT_EQ(ProxyVersionNumber("v3.00"), 768);
  EXPECT_EQ(ProxyVersionNumber("v2.19"), 531);
  EXPECT_EQ(ProxyVersionNumber("v1.04"), 260);
  for (const char* yes : {"Y", "oui", "1", "True", "-1", "d"}) EXPECT_TRUE(ProxyBooleanText(yes)) << yes;
  for (const char* no : {"N", "", "0", "false", "-2"}) EXPECT_FALSE(ProxyBooleanText(no)) << no;
  // Consecutive calls return consecutive numbers.
  const int32_t a = NextQueryIteration();
  EXPECT_EQ(NextQueryIteration(), a + 1);
}

}  // namespace
}  // namespace olvarn
