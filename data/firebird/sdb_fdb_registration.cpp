/*
 * Registers the driver's two middleware names, each pairing its own connection class with the one
 * query class, and removes them by name.
 */
#include "data/firebird/sdb_fdb_registration.h"

#include "data/firebird/sdb_fdb_query.h"
#include "data/sdb_middleware.h"

namespace olvarn {

void RegisterFirebirdMiddlewares(TFDBMiddlewareRegistration registerMiddleware) {
  registerMiddleware(u"IBX", &TSDBIBXConnexion::StaticClass(), &TSDBFDBQuery::StaticClass());
  registerMiddleware(u"FDB", &TSDBFDBConnection::StaticClass(), &TSDBFDBQuery::StaticClass());
}

void RegisterFirebirdMiddlewares() {
  // The captureless lambda converts to the plain function pointer that the other overload takes.
  RegisterFirebirdMiddlewares([](const String& name, TClass connectionClass, TClass queryClass) {
    RegisterMiddleware(name, connectionClass, queryClass);
  });
}

void UnregisterFirebirdMiddlewares() {
  UnregisterMiddleware(u"FDB");
  UnregisterMiddleware(u"IBX");
}

}  // namespace olvarn
