// Registration of the Firebird driver with the middleware registry: the one
// header of the driver that programs include. It brings in no header of the
// client library.
#pragma once

#include "core/object.h"
#include "core/types.h"

namespace olvarn {

// Registers "IBX" (TSDBIBXConnexion) then "FDB" (TSDBFDBConnection), both with
// TSDBFDBQuery, through the given registration routine.
using TFDBMiddlewareRegistration = void (*)(const String& name, TClass connectionClass, TClass queryClass);
void RegisterFirebirdMiddlewares(TFDBMiddlewareRegistration registerMiddleware);
// The same with RegisterMiddleware of the registry (a program calls it at
// start: a registrar inside a static library would be dropped by the linker);
// the end of the program unregisters "FDB" then "IBX".
void RegisterFirebirdMiddlewares();
void UnregisterFirebirdMiddlewares();

}  // namespace olvarn
