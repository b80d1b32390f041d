/*
 * Builds a single-file archive into a memory stream, then reopens it from the stream's bytes.
 * TReferenceArchiveScope installs that archive as the reference archive and sets it back to null
 * on destruction.
 */
#include "migration/test_support/reference_fixture.h"

#include "core/streams.h"
#include "migration/reference_definitions.h"

namespace olvarn::migration_test {

std::unique_ptr<TSFSObject> MakeReferenceArchive(const std::vector<TRefFolder>& folders) {
  TMemoryStream stream;
  {
    auto writer = TSFSObject::CreateNew(&stream);
    for (const TRefFolder& folder : folders) {
      TSFSDirectory* dir = writer->Root()->CreateDirectory(folder.Name);
      for (const auto& [name, content] : folder.Entries) dir->CreateFile(name, csUCL)->SetData(RawByteString(content));
    }
    // The writer is closed and destroyed before the stream's bytes are read below.
    writer->Close();
  }
  return TSFSObject::CreateFromString(stream.DataString());
}

TReferenceArchiveScope::TReferenceArchiveScope(const std::vector<TRefFolder>& folders) {
  SetReferenceArchive(MakeReferenceArchive(folders));
}

TReferenceArchiveScope::~TReferenceArchiveScope() { SetReferenceArchive(nullptr); }

}  // namespace olvarn::migration_test
