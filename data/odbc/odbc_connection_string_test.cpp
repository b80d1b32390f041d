// OLE DB connection strings of a Windows installation's alias file: the
// syntax and the translation into ODBC (the drivers' side is in
// sdb_ado_test.cpp and data/mssql).
#include "data/odbc/odbc_connection_string.h"

#include <gtest/gtest.h>

#include "core/code_page.h"

namespace olvarn {
using namespace odbc;
namespace {

// Each case lists the items expected, in order. Worked traces: spaces around keys and values are
// trimmed; double and single quotes escape themselves by doubling, so 'it''s' reads it's; braces
// escape } by doubling, so {x;}}y} reads x;}y; in "a==b=c=d" the doubled = stands for one = of the
// key, the next single = ends it, and the value keeps its own = signs; a run of semicolons gives
// no empty items.
TEST(ConnectionStringSyntax, ItemsInEitherSyntax) {
  struct Case {
    const char16_t* text;
    std::vector<std::pair<const char16_t*, const char16_t*>> items;
  } cases[] = {
      {u" Data Source = db1 ; Initial Catalog=Sales;", {{u"Data Source", u"db1"}, {u"Initial Catalog", u"Sales"}}},
      {u"Password=\"a;b\"\"c\";User ID='it''s'", {{u"Password", u"a;b\"c"}, {u"User ID", u"it's"}}},
      {u"PWD={x;}}y} ; UID=u", {{u"PWD", u"x;}y"}, {u"UID", u"u"}}},
      {u"Extended Properties=\"DSN=d;UID=u\"", {{u"Extended Properties", u"DSN=d;UID=u"}}},
      {u"a==b=c=d", {{u"a=b", u"c=d"}}},
      {u"Password=;;;Mode=Read", {{u"Password", u""}, {u"Mode", u"Read"}}},
      {u"Password=it's", {{u"Password", u"it's"}}},  // a quote inside a value is a character
      {u"", {}},
  };
  for (const Case& c : cases) {
    // The trace names the input text in any failure, since every case runs inside one test.
    SCOPED_TRACE(U8(c.text));
    const TConnectionItems items = ParseConnectionString(c.text);
    // ASSERT leaves the whole test on a count mismatch, so the loop below never indexes past
    // either list; the later cases then go unchecked.
    ASSERT_EQ(items.size(), c.items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].Key, c.items[i].first);
      EXPECT_EQ(items[i].Value, c.items[i].second);
    }
  }
}

// Each case gives the OLE DB text, the ODBC string expected and the timeout expected apart from
// it, -1 meaning none was given. Traced from the cases: provider names match in any letter case
// and with a version suffix; output items keep the order of the input; a repeated key stays at its
// first place but takes its last value (Server=db2); Connect Timeout never reaches the string;
// MSDASQL gets no Driver item, its Data Source is dropped and its Extended Properties are spliced
// in at their place.
TEST(ConnectionStringTranslation, OleDbStringsOfSqlServerBecomeODBC) {
  struct Case {
    const char16_t* oleDb;
    const char16_t* odbc;
    int32_t connectTimeout;
  } cases[] = {
      // What the SQL Server alias builds on Windows, and the provider's synonyms.
      {u"Provider=SQLOLEDB;Password=pw;Persist Security Info=True;User ID=sa;Data Source=db1;Initial Catalog=Sales",
       u"Driver=FreeTDS;PWD=pw;UID=sa;Server=db1;Database=Sales", -1},
      {u"Provider=SQLNCLI11;Server=db1\\SQLEXPRESS;Database=Sales;UID=sa;PWD=pw",
       u"Driver=FreeTDS;Server=db1\\SQLEXPRESS;Database=Sales;UID=sa;PWD=pw", -1},
      {u"provider=msoledbsql19;data source=10.0.0.5,1433;initial catalog=S;user id=u;password=p",
       u"Driver=FreeTDS;Server=10.0.0.5,1433;Database=S;UID=u;PWD=p", -1},
      {u"Provider=SQLOLEDB.1;Data Source=db1;Connect Timeout=15;Application Name=Tavor;Workstation ID=PC7;"
       u"Current Language=French;Application Intent=ReadOnly",
       u"Driver=FreeTDS;Server=db1;APP=Tavor;WSID=PC7;Language=French;ApplicationIntent=ReadOnly", 15},
      // Quoted values in either syntax, re-quoted for ODBC; a key given twice takes its last value.
      {u"Provider=SQLNCLI;Data Source=db1;Data Source=db2;Password=\"a;b\";User ID='x}y'",
       u"Driver=FreeTDS;Server=db2;PWD={a;b};UID={x}}y}", -1},
      {u"Provider=SQLOLEDB;Password={ lead};Data Source=db1", u"Driver=FreeTDS;PWD={ lead};Server=db1", -1},
      // Keys known to be harmless are dropped; Windows login switched off is dropped too.
      {u"Provider=SQLOLEDB;Data Source=db1;Persist Security Info=False;Auto Translate=True;Packet Size=4096;"
       u"Use Procedure for Prepare=1;Tag with column collation when possible=False;OLE DB Services=-2;"
       u"Integrated Security=False;Trusted_Connection=no",
       u"Driver=FreeTDS;Server=db1", -1},
      // Encryption, for FreeTDS.
      {u"Provider=SQLOLEDB;Data Source=db1;Use Encryption for Data=True;Trust Server Certificate=True",
       u"Driver=FreeTDS;Server=db1;Encryption=require", -1},
      {u"Provider=SQLOLEDB;Data Source=db1;Use Encryption for Data=False;Trust Server Certificate=False",
       u"Driver=FreeTDS;Server=db1;Encryption=request", -1},
      // OLE DB over ODBC: its items are ODBC's.
      {u"Provider=MSDASQL.1;Persist Security Info=False;User ID=u;Password=p;Data Source=Sales;"
       u"Extended Properties=\"DSN=Sales;Port=5433\";Connect Timeout=9",
       u"UID=u;PWD=p;DSN=Sales;Port=5433", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.oleDb));
    const TOdbcConnection r = OdbcConnectionFromAdo(c.oleDb);
    EXPECT_EQ(r.ConnectionString, c.odbc);
    EXPECT_EQ(r.ConnectTimeout, c.connectTimeout);
  }
  // ODBC strings pass as they stand, even where the OLE DB syntax would see a broken quote.
  for (const char16_t* odbc : {u"Driver={PostgreSQL Unicode};Server=h;PWD='x", u"DSN=Sales", u"",
                               u"Driver=FreeTDS;PWD={a;Provider=b}"}) {
    // An empty text and a Provider= inside a braced ODBC value both pass unchanged, and a
    // pass-through never reports a timeout.
    SCOPED_TRACE(U8(odbc));
    EXPECT_EQ(OdbcConnectionFromAdo(odbc).ConnectionString, odbc);
    EXPECT_EQ(OdbcConnectionFromAdo(odbc).ConnectTimeout, -1);
  }
}

// Microsoft's own ODBC driver, which a SQL Server alias may name, takes its
// own names of the encryption keys.
TEST(ConnectionStringTranslation, EncryptionKeysForMicrosoftsDriver) {
  // Items go straight in, without parsing, with the driver named by the caller; the keys FreeTDS
  // refuses (Strict, Host Name In Certificate) map to this driver's own names, and values are
  // rewritten: Strict to strict, False to no.
  const TConnectionItems items{{u"Data Source", u"db1"},
                               {u"Use Encryption for Data", u"Strict"},
                               {u"Trust Server Certificate", u"False"},
                               {u"Host Name In Certificate", u"db1.example"},
                               {u"Server Certificate", u"/etc/ssl/db1.pem"}};
  EXPECT_EQ(SqlServerOdbcConnection(u"ODBC Driver 18 for SQL Server", items).ConnectionString,
            u"Driver=ODBC Driver 18 for SQL Server;Server=db1;Encrypt=strict;TrustServerCertificate=no;"
            u"HostNameInCertificate=db1.example;ServerCertificate=/etc/ssl/db1.pem");
  // Items already under the ODBC names are kept by name, and true is rewritten to yes.
  EXPECT_EQ(SqlServerOdbcConnection(u"ODBC Driver 17 for SQL Server",
                                    {{u"Encrypt", u"yes"}, {u"TrustServerCertificate", u"true"}})
                .ConnectionString,
            u"Driver=ODBC Driver 17 for SQL Server;Encrypt=yes;TrustServerCertificate=yes");
}

// Each case checks the whole message, that the word hidden from the password never appears in it,
// and that the exception derives from ESDBException, so a handler for that base class catches it
// too. A key is refused rather than dropped when it is misspelled (Pasword) or has no counterpart,
// and Integrated Security is refused even with a password beside it.
TEST(ConnectionStringTranslation, WhatCannotBeTranslatedIsRefusedByName) {
  struct Case {
    const char16_t* oleDb;
    const char16_t* message;
  } cases[] = {
      {u"Provider=SQLOLEDB;Data Source=db1;Integrated Security=SSPI;Password=hidden-pw",
       u"Connection string key \"Integrated Security\": Windows authentication cannot be used here; the alias "
       u"needs a user name and a password"},
      {u"Provider=SQLOLEDB;Data Source=db1;Trusted_Connection=Yes",
       u"Connection string key \"Trusted_Connection\": Windows authentication cannot be used here; the alias "
       u"needs a user name and a password"},
      {u"Provider=SQLOLEDB;Data Source=db1;Pasword=hidden-pw",
       u"Connection string key \"Pasword\" has no ODBC counterpart here"},
      {u"Provider=SQLOLEDB;Data Source=db1;MultipleActiveResultSets=True",
       u"Connection string key \"MultipleActiveResultSets\" has no ODBC counterpart here"},
      {u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\tavor\\base.mdb;Password=hidden-pw",
       u"Connection string key \"Provider\": the OLE DB provider \"Microsoft.Jet.OLEDB.4.0\" has no ODBC "
       u"counterpart here; give the alias an ODBC connection string (Driver=...;...)"},
      {u"Provider=SQLOLEDB;Connect Timeout=soon", u"Connection string key \"Connect Timeout\": \"soon\" is not a number of seconds"},
      {u"Provider=SQLOLEDB;Use Encryption for Data=Maybe",
       u"Connection string key \"Use Encryption for Data\": \"Maybe\" is not a value it takes"},
      // What FreeTDS cannot do from a connection string is not silently weakened.
      {u"Provider=SQLOLEDB;Use Encryption for Data=Strict",
       u"Connection string key \"Use Encryption for Data\": strict encryption cannot be had from FreeTDS here"},
      {u"Provider=SQLOLEDB;Trust Server Certificate=False;Use Encryption for Data=True",
       u"Connection string key \"Trust Server Certificate\": FreeTDS checks a server certificate only against "
       u"the \"ca file\" of freetds.conf, not from a connection string"},
      {u"Provider=SQLOLEDB;Host Name In Certificate=db1.example",
       u"Connection string key \"Host Name In Certificate\" has no FreeTDS counterpart here"},
      // Broken syntax: never the text of the item, which may be a password's.
      {u"Provider=SQLOLEDB;Password=\"hidden-pw", u"Connection string: the value of key \"Password\" has no closing quote"},
      {u"Provider=SQLOLEDB;Password='hidden' -pw", u"Connection string: the value of key \"Password\" goes on after its closing quote"},
      {u"Provider=SQLOLEDB;Password=a;hidden-pw", u"Connection string: item 3 is not a key=value pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.oleDb));
    try {
      OdbcConnectionFromAdo(c.oleDb);
      // Reached only when no exception came, which marks the case as failed.
      ADD_FAILURE() << "translated";
    } catch (const EConnectionStringError& e) {
      // The syntax messages name the key or count the item instead of quoting text: in
      // Provider=SQLOLEDB;Password=a;hidden-pw the items are Provider=SQLOLEDB, Password=a and
      // hidden-pw, so hidden-pw is item 3.
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.Message().find(u"hidden"), String::npos);
      EXPECT_TRUE(e.InheritsFrom(&stdsdb::ESDBException::StaticClass()));
    }
  }
}

}  // namespace
}  // namespace olvarn
