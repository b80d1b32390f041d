// The row copy between connexions and the table rebuild that rests on it.
//
// CopyQueryToTable copies every row of an open query into a table of
// another connexion (and can create that table in a simple, engine-neutral
// form). RebuildTableFromReference rebuilds a table from the reference
// structure without its auto-increment: rows into "tmp_<T>", the table
// dropped and created again, rows back, the incoming foreign keys restored.
//
// The rebuild is resumable: the statements that re-create the incoming
// foreign keys are kept in the table "tmp_<T>$FK" until they ran, and a run
// that finds "tmp_<T>" left by an interrupted one goes on from where that one
// stopped. No table is dropped before the rows it held were counted in its
// copy.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"
#include "core/x_string_list.h"
#include "data/sdb_connexion.h"
#include "data/sdb_query.h"
#include "model/structure_model.h"

namespace olvarn {

// caption, cancel (set it to stop the copy), percent 0..100.
using TQueryCopyProgressEvent = std::function<void(const String& caption, bool& cancel, float percent)>;

// Options of the copy (bits).
constexpr uint32_t cqcIDPrimaryKey = 1;     // a created "ID" column is the primary key (INTEGER when integer)
constexpr uint32_t cqcTolerant = 4;         // a value the parameter refuses is given converted
constexpr uint32_t cqcNoCreate = 8;         // the target table exists
constexpr uint32_t cqcCommitEvery1024 = 16; // commit every 1024 source rows (see CopyQueryToTable)

// The column type names of a created table, by source field type.
String QueryCopyTypeName(TSDBFieldType type);

// A source column that is not copied: the source is Microsoft SQL Server and
// the name begins with "UPPER_CI_AI_" (any case).
bool IsUpperCIAIColumn(TDBEngine sourceEngine, const String& fieldName);

// The table name as the engine stores it unquoted, between double quotes:
// upper case on Firebird, InterBase and Oracle, lower case on PostgreSQL, as
// written elsewhere. A quoted name then finds the table an unquoted
// statement created.
String QuotedTableName(TDBEngine engine, const String& tableName);

// Copies the rows of `source` (open) into `tableName` of `target`, emptied
// first, in one insert per row. With `filterIDs` (sorted) only rows whose
// "ID" is in it are copied; with `deleteIDs` they are written to a table
// "<tableName>$delete" (id BIGINT), created before the copy and dropped again
// when it fails. `copied` receives the number of source rows stepped over; a
// cancel from `progress` stops there and keeps what was copied.
// Binary columns are always copied. Text that the target's code page cannot
// hold (a Firebird database whose character set is not UTF8 takes text in the
// system code page) raises instead of arriving with characters lost.
// Under cqcCommitEvery1024 the target
// commits every 1024 rows only when the table was empty before: the emptying
// of a table that held rows is committed with the whole copy, never before.
// Raises on failure (after a rollback of the target's open transaction).
void CopyQueryToTable(TSDBQuery& source, TSDBConnexion& target, const String& tableName,
                      const std::vector<int64_t>* deleteIDs, const std::vector<int64_t>* filterIDs,
                      const TQueryCopyProgressEvent& progress, uint32_t options, const TXStringList& identityTables,
                      int32_t& copied, int32_t total, const String& caption);

// The fallback of a tolerant copy for a value the parameter refused: a
// binary column's bytes as text, a text column's text as bytes of the system
// code page. Text that code page cannot hold raises rather than being copied
// with characters lost. False for other types: there is nothing to convert.
bool AssignTolerantValue(TSDBField& field, TSDBParam& param);

// Rebuilds `tableName` from its entry in `model` without auto-increment.
// Raises before anything changed when the table is not in the model, or when
// the live table holds a column the entry lacks (read from the engine's
// catalogue; the message names them), and when a copy did not carry every row
// (before the table it came from is dropped).
void RebuildTableFromReference(TSDBConnexion& connection, const TDBGen* model, const String& tableName,
                               const TQueryCopyProgressEvent& progress);

}  // namespace olvarn
