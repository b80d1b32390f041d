// Reference archives of the tests: a single-file archive made in memory with
// the given folders and entries, in the given order.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sfs_archive.h"
#include "core/types.h"

namespace olvarn::migration_test {

struct TRefFolder {
  String Name;
  // Entry names and contents, stored in this order.
  std::vector<std::pair<String, std::string>> Entries;
};

std::unique_ptr<TSFSObject> MakeReferenceArchive(const std::vector<TRefFolder>& folders);

// Installs such an archive as the program's reference archive for the scope.
class TReferenceArchiveScope {
 public:
  explicit TReferenceArchiveScope(const std::vector<TRefFolder>& folders);
  ~TReferenceArchiveScope();
  TReferenceArchiveScope(const TReferenceArchiveScope&) = delete;
  TReferenceArchiveScope& operator=(const TReferenceArchiveScope&) = delete;
};

}  // namespace olvarn::migration_test
