/*
 * Runs each event delivery inside a guard: an EAbort is swallowed and the delivery reports false,
 * and any other exception goes to HandleApplicationException instead of leaving notify.
 */
#include "ui/crash_report.h"

#include "core/app_services.h"
#include "core/exceptions.h"

namespace olvarn {

bool TCrashHandlingApplication::Guarded(const std::function<bool()>& deliver) {
  try {
    return deliver();
  } catch (const EAbort&) {
    return false;
  } catch (const Exception& e) {
    HandleApplicationException(e);
  } catch (...) {
    HandleApplicationException(std::current_exception());
  }
  return false;
}

bool TCrashHandlingApplication::notify(QObject* receiver, QEvent* event) {
  return Guarded([&] { return QApplication::notify(receiver, event); });
}

}  // namespace olvarn
