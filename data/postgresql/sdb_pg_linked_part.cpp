// The PostgreSQL driver as a part of the programs that link it whole: its
// middleware name is registered at start and removed at the end.
#include "core/linked_parts.h"
#include "data/postgresql/sdb_pg_connection.h"

namespace olvarn {
namespace {

const TLinkedPart gPostgreSQLDriver({u"PostgreSQL driver", lprDriver, &RegisterPostgreSQLMiddleware,
                                     &UnregisterPostgreSQLMiddleware});

}  // namespace
}  // namespace olvarn
