// A fresh folder for one test, below $TMPDIR (which the test main points into
// the process's own folder), never in the shared /tmp.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace olvarn::testing_support {

// Creates "<$TMPDIR>/<prefix>-XXXXXX" (mode 0700) and returns its path.
inline std::string MakeTestFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a test folder below " + pattern);
  return pattern;
}

}  // namespace olvarn::testing_support
