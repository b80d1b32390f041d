/*
 * Out-of-line helpers for the container templates: the two EListError raisers and the
 * case-insensitive name comparison.
 */
#include "core/collections.h"

#include "core/format.h"

namespace olvarn {

void RaiseListIndexError(int index) { throw EListError(Format(u"Index de liste hors limites (%d)", {index})); }

void RaiseUnbalancedOperation(const String& operation) {
  throw EListError(Format(u"Unbalanced operation: %s", {operation}));
}

int CompareNames(StringView a, StringView b) { return CompareText(a, b); }

}  // namespace olvarn
