// The "ADO" driver as a part of the programs that link it whole: its
// middleware name is registered at start and removed at the end.
#include "core/linked_parts.h"
#include "data/odbc/sdb_ado.h"

namespace olvarn {
namespace {

const TLinkedPart gADODriver({u"ADO driver", lprDriver, &RegisterADOMiddleware, &UnregisterADOMiddleware});

}  // namespace
}  // namespace olvarn
