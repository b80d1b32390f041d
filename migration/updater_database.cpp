/*
 * Backs the alias lines the updater window shows, and forwards the engine and identifier calls to
 * the database tools. A linked part frees the alias registry at the program's end, logging a
 * failure there instead of letting it escape. UpdaterAliasInfoText holds the registry lock while
 * it builds a header line and one line per alias, each from AliasServerText and AliasInfoLine.
 */
#include "migration/updater_database.h"

#include "core/format.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/linked_parts.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"
#include "data/sdb_aliases.h"
#include "data/sdb_tools.h"

namespace olvarn {

namespace {

// The updaters' alias registry goes at the program's end, its connexions
// closed while their drivers are still there.
void FreeAliasesAtEnd() {
  try {
    // Logged and not rethrown: at the program's end nothing is left to catch it.
    FreeSDBAliases();
  } catch (const Exception& e) {
    LogException(e, u"FreeSDBAliases");
  }
}
// A namespace-scope object, built during static initialization, carrying FreeAliasesAtEnd as its
// end-of-program call.
const TLinkedPart gAliasRegistry({u"alias registry", lprRegistry, nullptr, &FreeAliasesAtEnd});

}  // namespace

String AliasServerText(const String& middleware, const TXStringList& params) {
  // Either parameter alone is enough: SERVER=db1 with DATABASE and PORT empty gives "db1:5432/".
  const bool hostAndDatabase = !params.GetValue(u"SERVER").empty() || !params.GetValue(u"DATABASE").empty();
  // UpperCase makes the test case-insensitive: "pgSQL" and "PGSQL" both take the host form.
  if (UpperCase(middleware) != u"PGSQL" || !hostAndDatabase) return params.GetValue(u"Server_name");
  // An empty or non-numeric port gives 5432; " 5433 " is trimmed and gives 5433.
  const int32_t port = StrToIntDef(Trim(params.GetValue(u"PORT")), 5432);
  return params.GetValue(u"SERVER") + u":" + IntToStr(port) + u"/" + params.GetValue(u"DATABASE");
}

String AliasInfoLine(const String& label, const String& archiveMSSQLLabel, bool found, const String& middleware,
                     const String& serverName, const String& dataSource, const String& initialCatalog) {
  // For an alias not found the other arguments are ignored.
  if (!found) return label + u" - alias not found";
  // For instance "Tavor - MiddleWare=pgSQL - Server=db1:5432/stock".
  if (UpperCase(middleware) != u"MSSQL") return label + u" - MiddleWare=" + middleware + u" - Server=" + serverName;
  // With a data source the archive's line is labelled "Tavorarchive" (lower-case a).
  if (!dataSource.empty())
    return archiveMSSQLLabel + u" - MiddleWare=" + middleware + u" - Server=" + dataSource + u"." + initialCatalog;
  // MSSQL without a data source shows only the initial catalog as its server.
  return label + u" - MiddleWare=" + middleware + u" - Server=" + initialCatalog;
}

String UpdaterAliasInfoText() {
  String text;
  // The lock object lives to the end of the function, covering every AliasByName lookup and Params
  // read below.
  const TSDBAliasesLock aliases;
  text = u"SDBAliases.ini file: " + aliases->LoadedFrom + u"\r\n";
  struct {
    const char16_t* name;
    const char16_t* mssqlLabel;
  } const lines[] = {{u"Tavor", u"Tavor"}, {u"TavorArchive", u"Tavorarchive"}};
  for (const auto& l : lines) {
    TSDBAlias* a = aliases->AliasByName(l.name);
    if (a == nullptr) {
      // It may stand in an alias file the search would not trust: the line says which and why.
      text += WithIgnoredSDBAliasesFiles(AliasInfoLine(l.name, l.mssqlLabel, false, {}, {}, {}, {})) + u"\r\n";
      continue;
    }
    const TXStringList& p = *a->Params;
    text += AliasInfoLine(l.name, l.mssqlLabel, true, a->MiddleWare, AliasServerText(a->MiddleWare, p),
                          p.GetValue(u"Data Source"), p.GetValue(u"Initial Catalog")) +
            u"\r\n";
  }
  return text;
}

void SetUpdaterDefaultEngine(TDBEngine engine) { SetDefaultDBEngine(engine); }

TID64 UpdaterNextTableID(const String& aliasName, const String& tableName) {
  return NextTableID(aliasName, tableName);
}

}  // namespace olvarn
