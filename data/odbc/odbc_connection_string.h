// Connection strings of the alias files an existing installation holds. A
// Windows installation wrote OLE DB connection strings (Provider=SQLOLEDB;
// Data Source=...;Initial Catalog=...;User ID=...;Password=...); the drivers
// here speak ODBC. This unit reads either syntax and turns the keys of SQL
// Server's OLE DB providers into their ODBC counterparts, key by key, for the
// ODBC driver that stands in for the provider (FreeTDS, or Microsoft's ODBC
// driver when an alias names it). A key that has no counterpart is refused
// with an error naming it, never dropped, except the few listed below that
// change nothing a user relies on.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"
#include "data/std_sdb.h"

namespace olvarn::odbc {

// A connection string that cannot be used here: a key without an ODBC
// counterpart, a value that cannot be translated, a broken quote. The message
// names the key; it never holds the value of a password or of an unknown key.
class EConnectionStringError : public stdsdb::ESDBException {
  OLVARN_EXCEPTION_BODY(EConnectionStringError, ESDBException)  // the base's own name
};

struct TConnectionItem {
  String Key;  // as written, blanks around it removed
  String Value;
};
using TConnectionItems = std::vector<TConnectionItem>;

// The items of a connection string in the OLE DB or the ODBC syntax: items
// separated by ';', blanks around keys and unquoted values removed; a value in
// double or single quotes (the quote doubled inside) or in braces ('}' doubled
// inside); "==" in a key is one '='; empty items are skipped.
TConnectionItems ParseConnectionString(StringView text);

// The name, in odbcinst.ini, of the ODBC driver that stands for SQL Server's
// OLE DB providers here: FreeTDS (Debian tdsodbc).
extern const char16_t kSqlServerOdbcDriver[];
// SQLOLEDB, SQLNCLI, SQLNCLI10, SQLNCLI11, MSOLEDBSQL, MSOLEDBSQL19 (letter
// case ignored, a ".1" version suffix allowed).
bool IsSqlServerOleDbProvider(StringView provider);

struct TOdbcConnection {
  String ConnectionString;
  // Seconds to connect that the string asked for ("Connect Timeout"); -1: none.
  int32_t ConnectTimeout = -1;
};

// The ODBC connection for the named ODBC driver from the OLE DB items of a SQL
// Server provider (without the Provider item). Keys are compared without
// letter case; a key given twice takes its last value, as OLE DB does.
//   Data Source, Server            -> Server ("host", "host\instance" and
//                                     "host,port" as they stand: the driver
//                                     reads them)
//   Initial Catalog, Database      -> Database
//   User ID, UID / Password, PWD   -> UID / PWD
//   Application Name, App          -> APP
//   Workstation ID, WSID           -> WSID
//   Current Language, Language     -> Language
//   Application Intent             -> ApplicationIntent
//   Connect Timeout, Connection Timeout -> ConnectTimeout (seconds)
//   Integrated Security, Trusted_Connection: false or no is dropped; SSPI,
//                                     true or yes is refused (no Windows login)
//   Use Encryption for Data, Trust Server Certificate, Host Name In
//   Certificate, Server Certificate: FreeTDS's Encryption=request|require,
//                                     or the Microsoft driver's Encrypt,
//                                     TrustServerCertificate,
//                                     HostNameInCertificate, ServerCertificate
//   dropped as harmless: Persist Security Info (the link never hands the
//   string back), Auto Translate (texts travel as UTF-16), Packet Size, Use
//   Procedure for Prepare, Tag with column collation when possible, OLE DB
//   Services.
TOdbcConnection SqlServerOdbcConnection(const String& odbcDriver, const TConnectionItems& oleDbItems);

// The ODBC connection for OLE DB items that hold a Provider: SQL Server's
// providers as above with kSqlServerOdbcDriver; MSDASQL (OLE DB over ODBC)
// gives its ODBC items (Data Source -> DSN, Initial Catalog -> DATABASE, User
// ID -> UID, Password -> PWD, Extended Properties spliced in, the others as
// they stand); any other provider is refused.
TOdbcConnection OdbcConnectionFromOleDb(const TConnectionItems& items);

// An "ADO" alias's ConnectionString: without a Provider item it is ODBC and
// passes as it stands; with one it is translated (OdbcConnectionFromOleDb).
TOdbcConnection OdbcConnectionFromAdo(const String& connectionString);

}  // namespace olvarn::odbc
