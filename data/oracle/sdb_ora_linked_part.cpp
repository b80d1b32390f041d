// The Oracle driver as a part of the programs that link it whole: its
// middleware name "ORA" is registered at start and removed at the end.
#include "core/linked_parts.h"
#include "data/oracle/sdb_ora_connection.h"

namespace olvarn {
namespace {

const TLinkedPart gOracleDriver({u"Oracle driver", lprDriver, &RegisterOracleMiddleware, &UnregisterOracleMiddleware});

}  // namespace
}  // namespace olvarn
