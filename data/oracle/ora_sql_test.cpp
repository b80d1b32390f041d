// The texts of the Oracle driver that need no server.
#include <gtest/gtest.h>

#include <cstring>

#include "core/code_page.h"
#include "core/date_time.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "data/oracle/ora_session.h"
#include "data/oracle/ora_sql.h"
#include "data/oracle/ora_statement.h"
#include "data/sdb_connexion.h"

namespace olvarn {
namespace {

// SetCommaText parses the cases. Quoting lets "SERVER_NAME= ORCL " keep its blanks, which
// OraConnectString then trims.
String Descriptor(const String& commaText) {
  TXStringList list;
  list.SetCommaText(commaText);
  return OraConnectString(list);
}

// The first case checks that SERVER_NAME overrides even an invalid PROTOCOL. The others cover
// default ports, an explicit port, SERVICE_NAME over SID, and the NMP default pipe.
TEST(OraConnectString, BuildsTheDescriptorFromTheKeys) {
  struct Case {
    const char16_t* Params;
    const char16_t* Expected;
  } cases[] = {
      {u"\"SERVER_NAME= ORCL \",PROTOCOL=bogus", u"ORCL"},
      {u"PROTOCOL=tcp,HOST=h,SERVICE_NAME=s",
       u"(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = TCP) (HOST = h) (PORT = 1521) ) ) (CONNECT_DATA = "
       u"(SERVICE_NAME = s)  ) )"},
      {u"PROTOCOL=tcps,HOST=h,SID=x",
       u"(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = TCPS) (HOST = h) (PORT = 2484) ) ) (CONNECT_DATA = "
       u"(SID = x)  ) )"},
      {u"PROTOCOL=TCP,HOST=h,PORT=1600,SERVICE_NAME=s,SID=x",
       u"(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = TCP) (HOST = h) (PORT = 1600) ) ) (CONNECT_DATA = "
       u"(SERVICE_NAME = s)  ) )"},
      {u"PROTOCOL=NMP,SERVER=srv,SID=x",
       u"(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = NMP) (SERVER = srv) (PIPE = ORAPIPE) ) ) "
       u"(CONNECT_DATA = (SID = x)  ) )"},
      {u"PROTOCOL=IPC,KEY=k,SID=x",
       u"(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = IPC) (KEY = k) ) ) (CONNECT_DATA = (SID = x)  ) )"},
  };
  for (const Case& c : cases) EXPECT_EQ(Descriptor(c.Params), c.Expected) << U8(c.Params);
}

// Each case lacks exactly the key whose check comes first, so its message is the one raised.
// "PROTOCOL=TCP,HOST=h" gets as far as the CONNECT_DATA check.
TEST(OraConnectString, RefusesMissingKeys) {
  struct Case {
    const char16_t* Params;
    const char16_t* Message;
  } cases[] = {
      {u"HOST=h", u"ORA: PROTOCOL parameter must be defined if SERVER_NAME parameter is not defined"},
      {u"PROTOCOL=SDP,SID=x", u"ORA: HOST parameter must be defined for protocol SDP"},
      {u"PROTOCOL=IPC,SID=x", u"ORA: KEY parameter must be defined for protocol IPC"},
      {u"PROTOCOL=NMP,SID=x", u"ORA: SERVER parameter must be defined for protocol NMP"},
      {u"PROTOCOL=UDP,SID=x", u"ORA: Invalid PROTOCOL parameter"},
      {u"PROTOCOL=TCP,HOST=h", u"ORA: parameter SERVICE_NAME or SID must be defined"},
  };
  for (const Case& c : cases) {
    try {
      Descriptor(c.Params);
      // Reached only when no exception was raised.
      ADD_FAILURE() << U8(c.Params);
    } catch (const ESDBException& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(OraIsolation, ParsesTheThreeLevels) {
  EXPECT_EQ(OraIsolationCommand(u""), u"");
  EXPECT_EQ(OraIsolationCommand(u"Delayed"), u"");
  EXPECT_EQ(OraIsolationCommand(u"  Read Committed "), u"set transaction isolation level read committed");
  EXPECT_EQ(OraIsolationCommand(u"SERIALIZABLE"), u"set transaction isolation level serializable");
  try {
    // The doubled inner blank survives trimming, so the value is refused, and the message quotes
    // it as given.
    OraIsolationCommand(u" read  committed");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Invalid value for ISOLATION parameter \" read  committed\"");
  }
}

TEST(OraErrors, NumbersOfALostLink) {
  EXPECT_EQ(OraErrorNumber(u"ORA-03113: end-of-file on communication channel"), 3113);
  // A non-digit inside the five digits gives -1, and so does any prefix other than "ORA-".
  EXPECT_EQ(OraErrorNumber(u"ORA-0x113: odd"), -1);
  EXPECT_EQ(OraErrorNumber(u"TNS-12541"), -1);
  for (int n : {28, 3113, 3114, 12541, 27101}) EXPECT_TRUE(IsOraLostConnexionNumber(n)) << n;
  for (int n : {942, 1, 22275}) EXPECT_FALSE(IsOraLostConnexionNumber(n)) << n;
}

TEST(OraEmptyString, MarkerInBothCodePages) {
  // The marker is ten code units long.
  EXPECT_EQ(String(OraEmptyStringMarker).size(), 10u);
  EXPECT_TRUE(IsOraEmptyStringMarker(OraEmptyStringMarker));
  EXPECT_TRUE(IsOraEmptyStringMarker(OraEmptyStringMarkerDegraded));
  EXPECT_FALSE(IsOraEmptyStringMarker(u""));
  // Both forms travel through the system code page without loss.
  for (const char16_t* m : {OraEmptyStringMarker, OraEmptyStringMarkerDegraded})
    EXPECT_EQ(AnsiToString(StringToAnsi(m)), m);
  // Checks the marker's single-byte form byte for byte.
  EXPECT_EQ(StringToAnsi(OraEmptyStringMarker), "\xA4$%^\xF7\xB5!&\xB2~");
}

// The cases expect a non-empty charset to decide alone, compared case-sensitively, and the
// NLS_LANG suffix to decide only when the charset is empty.
TEST(OraSessionText, Utf8ByCharsetOrNlsLang) {
  EXPECT_TRUE(OraSessionIsUtf8(u"AL32UTF8", u""));
  EXPECT_FALSE(OraSessionIsUtf8(u"al32utf8", u"AMERICAN_AMERICA.AL32UTF8"));  // case counts
  EXPECT_FALSE(OraSessionIsUtf8(u"WE8MSWIN1252", u"AMERICAN_AMERICA.AL32UTF8"));
  EXPECT_TRUE(OraSessionIsUtf8(u"", u"FRENCH_FRANCE.AL32UTF8"));
  EXPECT_FALSE(OraSessionIsUtf8(u"", u"FRENCH_FRANCE.WE8MSWIN1252"));
}

// NUMBER with scale 0 and precision 1 to 9 is integer; 10 to 19, or 38, is Int64; 20, scale 2, or
// precision 0 with scale -127 is float. Type 187 is unknown.
TEST(OraColumns, KindsOfTheDescribedTypes) {
  using namespace oci;
  struct Case {
    ub2 Type;
    int Precision, Scale;
    TSDBFieldType Kind;
  } cases[] = {
      {kTypeNumber, 9, 0, SDBftInteger},   {kTypeNumber, 10, 0, SDBftInt64}, {kTypeNumber, 19, 0, SDBftInt64},
      {kTypeNumber, 38, 0, SDBftInt64},    {kTypeNumber, 20, 0, SDBftFloat}, {kTypeNumber, 12, 2, SDBftFloat},
      {kTypeNumber, 0, -127, SDBftFloat},  {kTypeChar, 0, 0, SDBftString},   {kTypeRaw, 0, 0, SDBftString},
      {kTypeDate, 0, 0, SDBftDateTime},    {kTypeBlob, 0, 0, SDBftBlob},     {kTypeLong, 0, 0, SDBftBlob},
      {187, 0, 0, SDBftUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(OraColumnKind(c.Type, c.Precision, c.Scale), c.Kind) << c.Type << "/" << c.Precision;
}

// 65536/100 = 655, plus one gives 656. A cap of 10 wins. Record size 0 counts as 1024, giving 64+1
// = 65. A record of 100000 bytes still gives one row.
TEST(OraFetch, RowsPerRoundTrip) {
  EXPECT_EQ(OraRowsPerFetch(100, 0), 656u);
  EXPECT_EQ(OraRowsPerFetch(100, 10), 10u);
  EXPECT_EQ(OraRowsPerFetch(0, 0), 65u);
  EXPECT_EQ(OraRowsPerFetch(100000, 0), 1u);
}

TEST(OraDate, SevenBytesBothWays) {
  unsigned char b[7];
  // Adding half a second gives 23:59:59.100, which decodes as 23:59:59. The bytes are century
  // 20+100, year 24+100, month, day, and hour, minute and second each plus one.
  TDateTime v = EncodeDateTime(2024, 2, 29, 23, 59, 58, 600);  // rounds to the next second
  EncodeOraDate(v, b);
  const unsigned char expected[7] = {120, 124, 2, 29, 24, 60, 60};
  EXPECT_EQ(std::memcmp(b, expected, 7), 0);
  EXPECT_DOUBLE_EQ(DecodeOraDate(b), EncodeDateTime(2024, 2, 29, 23, 59, 59, 0));
  // February 30 is refused by the decoder.
  const unsigned char bad[7] = {120, 124, 2, 30, 1, 1, 1};
  EXPECT_THROW(DecodeOraDate(bad), EConvertError);
}

TEST(OraParams, NamesOutsideLiteralsAndComments) {
  // Names inside quotes and comments are skipped. ":Id" and ":id" count once, keeping the first
  // spelling, and ":=" is not a name because '=' is not a name character.
  auto names = OraParamNames(u"select ':X', \"a:b\" from t -- :C\n where a = :Id and b = :id /* :D */ and c=:N2 "
                             u"begin x := 1; end");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], u"Id");
  EXPECT_EQ(names[1], u"N2");
}

// ---- the LOB rewrite ----

struct RewriteCase {
  const char16_t* Sql;  // normalised: upper case, blanks collapsed
  bool DocNull;
  bool Rewrite;
  const char16_t* Text;
};

// The callbacks treat only column DOC of table T as a BLOB, know only parameters ID and DOC, and
// make DOC null when docNull is set; ID is never null.
TOraRewrite Rewrite(const String& sql, bool docNull) {
  return OraRewriteForLobs(
      sql, [](const String& table, const String& column) { return table == u"T" && Trim(column) == u"DOC"; },
      [docNull](const String& name) {
        TOraRewriteParam p;
        String n = UpperCase(name);
        p.Exists = n == u"ID" || n == u"DOC";
        p.IsNull = n == u"DOC" ? docNull : false;
        return p;
      });
}

TEST(OraLobRewrite, InsertAndUpdate) {
  const RewriteCase cases[] = {
      {u"INSERT INTO T (ID, DOC) VALUES (:ID, :DOC)", false, true,
       u"INSERT INTO T(ID, DOC) VALUES(:ID,EMPTY_BLOB()) RETURNING  DOC INTO  :DOC"},
      {u"INSERT INTO T (ID, DOC) VALUES (:ID, :DOC)", true, true, u"INSERT INTO T(ID, DOC) VALUES(:ID,NULL)"},
      {u"INSERT INTO T (ID, DOC) VALUES (NVL(:ID, 1), :DOC)", false, true,
       u"INSERT INTO T(ID, DOC) VALUES(NVL(:ID, 1),EMPTY_BLOB()) RETURNING  DOC INTO  :DOC"},
      // No column list, a list of another length, a RETURNING of its own: sent as given.
      {u"INSERT INTO T VALUES (:ID, :DOC)", false, false, u""},
      {u"INSERT INTO T (ID, DOC) VALUES (:ID)", false, false, u""},
      {u"INSERT INTO T (ID, DOC) VALUES (:ID, :DOC) RETURNING ID INTO :X", false, false, u""},
      {u"UPDATE T SET DOC=:DOC WHERE ID=:ID", false, true,
       u"UPDATE T SET DOC=EMPTY_BLOB() WHERE ID=:ID RETURNING DOC INTO :DOC "},
      {u"UPDATE T SET DOC=:DOC, ID=:ID", true, true, u"UPDATE T SET DOC=NULL, ID=:ID"},
      {u"UPDATE T SET ID=:ID WHERE ID=:ID", false, false, u""},
      {u"UPDATE T SET (ID, DOC)=(SELECT 1, :DOC FROM DUAL)", false, false, u""},
      {u"SELECT * FROM T WHERE ID=:ID", false, true, u"SELECT * FROM T WHERE ID=:ID"},
  };
  // The text is checked only where a rewrite is expected.
  for (const RewriteCase& c : cases) {
    TOraRewrite r = Rewrite(c.Sql, c.DocNull);
    EXPECT_EQ(r.Rewrite, c.Rewrite) << U8(c.Sql);
    if (c.Rewrite) {
      EXPECT_EQ(r.Text, c.Text) << U8(c.Sql);
    }
  }
  TOraRewrite r = Rewrite(u"INSERT INTO T (ID, DOC) VALUES (:ID, :DOC)", false);
  ASSERT_EQ(r.ReturnedLobParams.size(), 1u);
  EXPECT_EQ(r.ReturnedLobParams[0], u"DOC");
  // An INSERT rewrite never sets RewrittenUpdate, while an UPDATE sets it even when DOC only
  // became NULL.
  EXPECT_FALSE(r.RewrittenUpdate);
  EXPECT_TRUE(Rewrite(u"UPDATE T SET DOC=:DOC WHERE ID=:ID", true).RewrittenUpdate);
}

TEST(OraLobRewrite, BlanksAndParenGroups) {
  // Tabs survive; CR, LF and blank runs become one blank, and both ends are dropped.
  EXPECT_EQ(CollapseBlanks(u"  select\r\n  a,\tb \n\n from t  "), u"select a,\tb from t");
  std::vector<String> groups;
  String masked = MaskParenGroups(u"F(A, (B)), G(C)", groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], u"(A, (B))");
  // "F" is followed by eight mask characters at positions 1 to 8, so the first comma left is at 9.
  EXPECT_EQ(masked.find(u','), 9u);  // only the comma between the two calls is left
  EXPECT_EQ(UnmaskParenGroups(masked, groups), u"F(A, (B)), G(C)");
}

TEST(OraNames, IdentifiersOnly) {
  for (const char16_t* ok : {u"SEQ_A", u"scott.seq$1", u"A#"}) EXPECT_TRUE(IsOraObjectName(ok)) << U8(ok);
  // Covers the empty name, a leading digit, blanks, punctuation, a second dot and an empty first
  // part.
  for (const char16_t* bad : {u"", u"1A", u"A B", u"A;drop table t", u"a.b.c", u"x'--", u".A"})
    EXPECT_FALSE(IsOraObjectName(bad)) << U8(bad);
}

}  // namespace
}  // namespace olvarn
