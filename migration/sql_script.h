// The SQL script component: runs a text of several SQL statements through one
// query. Block comments are removed, lines are joined into statements up to a
// terminator that the script itself can change ("set term ^ ;"), and each
// statement is sent alone and committed. While it goes it can collect a
// "drop" statement for every object the script creates.
//
// Quotes count: a "/*" or a terminator inside a string literal belongs to the
// literal. A statement marked with a leading "?" may fail: its failure is
// logged and the script goes on.
#pragma once

#include <memory>

#include "core/object.h"
#include "core/types.h"
#include "core/x_string_list.h"
#include "data/sdb_query.h"

namespace olvarn {

class TSDBSQLScript : public TObject {
  OLVARN_CLASS(TSDBSQLScript)
 public:
  explicit TSDBSQLScript(TObject* owner = nullptr);
  ~TSDBSQLScript() override;
  TSDBSQLScript(const TSDBSQLScript&) = delete;
  TSDBSQLScript& operator=(const TSDBSQLScript&) = delete;

  TObject* Owner() const { return FOwner; }

  // The query that executes the statements; its connexion receives the commits.
  TSDBQuery* Query() const { return FQuery; }
  void SetQuery(TSDBQuery* query) { FQuery = query; }
  // The script text, one line per item. Assigning nothing, or the
  // component's own list, empties it.
  TXStringList& Script() { return *FScript; }
  void SetScript(const TXStringList* lines);
  bool GenerateDropListForAllCreates = true;

  // "drop <kind> <name>" of every object created so far, in order of first
  // appearance, without duplicates; earlier runs keep their entries.
  TXStringList& DropList() { return *FDropList; }
  // The statement being processed (without its terminator and "?" mark).
  const String& CurrentSQL() const { return FCurrentSQL; }

  // A component that goes away: the query is forgotten when it is that one.
  void Notification(TObject* component);

  // Locks the query and runs the script, unlocking on every road out.
  void ExecuteScript(const String& caption, bool showProgress);
  // Splits and, unless checkOnly, runs the script. A failing statement
  // without "?" shows its SQL in the error dialog and raises again; the
  // statements before it stay committed, those after it are not run.
  void ProcessScript(bool checkOnly, const String& caption, bool showProgress);

 private:
  void HandleStatement(const String& text, bool checkOnly);
  void AddDropStatement(const String& text);

  TObject* FOwner;
  TSDBQuery* FQuery = nullptr;
  std::unique_ptr<TXStringList> FScript;
  std::unique_ptr<TXStringList> FDropList;
  String FCurrentSQL;
  String FTerminator;
};

// The text without its block comments ("/*" to the next "*/"); a comment
// sign inside a string literal ('...') is text. An unclosed comment leaves
// the rest unchanged.
String RemoveSQLBlockComments(StringView text);
// The 1-based position of the first `terminator` outside string literals at
// or after `start`, 0 when there is none.
int FindSQLTerminator(StringView text, StringView terminator);

}  // namespace olvarn
