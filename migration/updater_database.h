// What the updater window asks of the alias registry and the database tools:
// the alias information it shows, the library's default engine and the next
// identifier of a table.
#pragma once

#include "core/id64.h"
#include "core/types.h"
#include "data/std_sdb.h"

namespace olvarn {
class TXStringList;
}

namespace olvarn {

// "SDBAliases.ini file: <path>" and one line for the aliases "Tavor" and
// "TavorArchive" each, every line ended by CR LF. The line of an alias not
// found names the alias files the search did not trust, and why
// (WithIgnoredSDBAliasesFiles).
String UpdaterAliasInfoText();
// The library's default engine, set before any identifier is drawn.
void SetUpdaterDefaultEngine(TDBEngine engine);
// The next identifier of the table on the alias.
TID64 UpdaterNextTableID(const String& aliasName, const String& tableName);

// What the windows show as an alias's server: for the "pgSQL" middleware its
// host, port (5432 when none is given, as the driver takes it) and database
// as "host:port/database", as Firebird's Server_Name shows a server and a
// path; for every other middleware, and a "pgSQL" alias that names neither
// host nor database, the parameter Server_Name.
String AliasServerText(const String& middleware, const TXStringList& params);

// One line of the alias information (the shape for one alias).
//   found false: "<label> - alias not found"
String AliasInfoLine(const String& label, const String& archiveMSSQLLabel, bool found, const String& middleware,
                     const String& serverName, const String& dataSource, const String& initialCatalog);

}  // namespace olvarn
