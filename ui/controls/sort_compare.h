// The text comparisons the tree view sorts by, and the stable merge sort they
// are used with. Every comparison answers -1, 0 or 1 (never a difference that
// could overflow). SmartCompareText is not transitive across kinds (a date, a
// number and a plain text may compare in a circle), so it is only ever given
// to MergeSort, never to std::sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.h"

namespace olvarn {

template <typename T>
int ThreeWay(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// CompareText folded to -1, 0, 1.
int CompareTextSign(StringView a, StringView b);
// The text with entities decoded and tags removed when it holds '&' or '<';
// any other text as it stands.
String HTMLToPlainText(StringView text);
// A text that begins with a digit and holds the date separator at least twice
// or the time separator, and converts with the format settings.
bool TextToDateTimeIfDate(StringView text, double& value);
// A number in the '.'-decimal form with optional exponent and blanks around.
bool TextToFloatStrict(StringView text, double& value);
// The parts of a version text after its leading "v"; false when it is none.
bool VersionParts(StringView text, std::vector<int64_t>& parts);
int SmartCompareText(StringView a, StringView b);
int CompareSeparatedText(StringView a, StringView b);

// Stable merge sort. Ascending takes the right-hand element first only when
// compare(left, right) > 0, descending only when it is < 0, so equal elements
// keep their order in both directions. compare need not be transitive.
template <typename T, typename Compare>
void MergeSort(std::vector<T>& items, Compare&& compare, bool descending = false) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(items);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        const int c = compare((*from)[i], (*from)[j]);
        const bool takeRight = descending ? c < 0 : c > 0;
        (*to)[k++] = takeRight ? (*from)[j++] : (*from)[i++];
      }
      while (i < mid) (*to)[k++] = (*from)[i++];
      while (j < hi) (*to)[k++] = (*from)[j++];
    }
    std::swap(from, to);
  }
  if (from != &items) items = *from;
}

}  // namespace olvarn
