// Registration of the Firebird driver with the middleware registry. A program
// calls RegisterFirebirdMiddlewares() at start and UnregisterFirebirdMiddlewares()
// at its end (a static registrar in a library would be dropped by the linker).
#include "data/firebird/sdb_fdb_query.h"
#include "data/sdb_middleware.h"

namespace olvarn {

void RegisterFirebirdMiddlewares() {
  RegisterFirebirdMiddlewares([](const String& name, TClass connectionClass, TClass queryClass) {
    RegisterMiddleware(name, connectionClass, queryClass);
  });
}

void UnregisterFirebirdMiddlewares() {
  UnregisterMiddleware(u"FDB");
  UnregisterMiddleware(u"IBX");
}

}  // namespace olvarn
