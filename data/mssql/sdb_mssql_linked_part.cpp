// The "MSSQL" driver as a part of the programs that link it whole: its
// middleware name is registered at start and removed at the end.
#include "core/linked_parts.h"
#include "data/mssql/sdb_mssql.h"

namespace olvarn {
namespace {

const TLinkedPart gMSSQLDriver({u"SQL Server driver", lprDriver, &RegisterMSSQLMiddleware,
                                &UnregisterMSSQLMiddleware});

}  // namespace
}  // namespace olvarn
