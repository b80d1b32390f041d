#include "core/scope_exit.h"

#include "core/error_log.h"

namespace olvarn {

// Swallows any error from logging itself, since a throw from this noexcept function would
// terminate the program.
void LogReleaseErrorDuringUnwinding() noexcept {
  try {
    LogException(std::current_exception(), u"release during unwinding");
  } catch (...) {
  }
}

}  // namespace olvarn
