// The Firebird driver as a part of the programs that link it whole: its
// middleware names are registered at start and removed at the end.
#include "core/linked_parts.h"
#include "data/firebird/sdb_fdb_query.h"

namespace olvarn {
namespace {

const TLinkedPart gFirebirdDriver({u"Firebird driver", lprDriver,
                                   static_cast<void (*)()>(&RegisterFirebirdMiddlewares),
                                   &UnregisterFirebirdMiddlewares});

}  // namespace
}  // namespace olvarn
