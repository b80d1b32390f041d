// The database engines, shared by the data layer (the engine a connection
// reports) and the structure model (the engine a creation script is made for).
// The ordinals are stored and compared.
#pragma once

#include <cstdint>

namespace olvarn {

enum TDBEngine : uint8_t { dbFireBird, dbMSAccess, dbGeneric, dbOracle, dbMSSQLServer, dbSQLite, dbPostgreSQL };

}  // namespace olvarn
