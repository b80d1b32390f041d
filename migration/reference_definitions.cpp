/*
 * Serves read-only lookups into one reference archive shared by all threads. The first lookup
 * loads it under a mutex, from the program resource when present, otherwise from an empty archive
 * built in memory; SetReferenceArchive replaces it. Every listing or read goes through WithFolder,
 * which resolves the folder and runs the work while still holding the lock, so entry data is
 * copied out before other threads get the archive. The named wrappers only fix a folder and a
 * prefix or name.
 */
#include "migration/reference_definitions.h"

#include <mutex>

#include "core/format.h"
#include "core/resources.h"
#include "core/streams.h"

namespace olvarn {

namespace {

// An archive with no entry at all (a program built without the resource).
std::unique_ptr<TSFSObject> EmptyArchive() {
  // The writer writes into a memory stream and is closed in its own scope; its bytes are then read
  // back as a finished archive that has a root and no folder.
  RawByteString bytes;
  {
    TMemoryStream stream;
    auto writer = TSFSObject::CreateNew(&stream);
    writer->Close();
    bytes = stream.DataString();
  }
  return TSFSObject::CreateFromString(bytes);
}

struct TRefArchive {
  std::mutex Lock;
  std::unique_ptr<TSFSObject> Archive;
  // Kept apart from Archive so that a null archive installed by SetReferenceArchive makes the next
  // lookup load the resource again.
  bool Loaded = false;
};

TRefArchive& Refs() {
  // A function-local static is initialised once, on first call, even when several threads call it
  // together.
  static TRefArchive refs;
  return refs;
}

// Runs `use` on the archive's folder under the lock (the archive is shared by
// every thread of the program).
template <class F>
void WithFolder(const String& folder, F&& use) {
  TRefArchive& refs = Refs();
  std::lock_guard guard(refs.Lock);
  if (!refs.Loaded) {
    refs.Archive = FindResource("REFS_DBD", "DATA") ? TSFSObject::CreateFromResource("REFS_DBD", "DATA")
                                                    : EmptyArchive();
    refs.Loaded = true;
  }
  TSFSDirectory* dir = refs.Archive->Root()->DirectoryByName(folder);
  if (dir == nullptr) throw ESFSException(refs.Archive->ClassName() + u".SetActivePath : invalid path");
  // `use` runs with the lock held, so it must not call WithFolder again: the mutex is not
  // recursive.
  use(*dir);
}

bool BeginsText(const String& name, StringView prefix) {
  // The length check makes names shorter than the prefix fail; an empty prefix matches every name.
  return name.size() >= prefix.size() && SameText(StringView(name).substr(0, prefix.size()), prefix);
}

}  // namespace

void SetReferenceArchive(std::unique_ptr<TSFSObject> archive) {
  TRefArchive& refs = Refs();
  std::lock_guard guard(refs.Lock);
  refs.Loaded = archive != nullptr;
  refs.Archive = std::move(archive);
}

void ListRefEntries(const String& folder, const String& selector, TXStringList& list) {
  WithFolder(folder, [&](TSFSDirectory& dir) {
    const bool negate = !selector.empty() && selector[0] == u'!';
    const String pattern = negate ? Trim(StringView(selector).substr(1)) : selector;
    // A plain empty selector adds nothing, and so does "!" alone: its empty pattern matches every
    // name, which the negation then excludes.
    if (!negate && pattern.empty()) return;
    for (int i = 0; i < dir.FileCount(); ++i) {
      const String& name = dir.GetFiles(i)->Name();
      // The != acts as exclusive or: with "!Tavor", "Tavor-x" is skipped and "Other" is added.
      if (BeginsText(name, pattern) != negate) list.Add(name);
    }
  });
}

void MainDBDNames(TXStringList& list) { ListRefEntries(u"DBD", kMainRefPrefix, list); }
void ArchiveDBDNames(TXStringList& list) { ListRefEntries(u"DBD", kArchiveRefPrefix, list); }
void MainFirebirdScriptNames(TXStringList& list) { ListRefEntries(u"FIBSQL", kMainRefPrefix, list); }
void ArchiveFirebirdScriptNames(TXStringList& list) { ListRefEntries(u"FIBSQL", kArchiveRefPrefix, list); }
void MainOracleScriptNames(TXStringList& list) { ListRefEntries(u"ORASQL", kMainRefPrefix, list); }
void ArchiveOracleScriptNames(TXStringList& list) { ListRefEntries(u"ORASQL", kArchiveRefPrefix, list); }
// "!Tavor" leaves out both the main and the archive entries, since both prefixes begin with Tavor.
void OtherOracleScriptNames(TXStringList& list) { ListRefEntries(u"ORASQL", u"!Tavor", list); }
void MainMSSQLScriptNames(TXStringList& list) { ListRefEntries(u"MSSQLSQL", kMainRefPrefix, list); }
void ArchiveMSSQLScriptNames(TXStringList& list) { ListRefEntries(u"MSSQLSQL", kArchiveRefPrefix, list); }
void OtherMSSQLScriptNames(TXStringList& list) { ListRefEntries(u"MSSQLSQL", u"!Tavor", list); }

RawByteString GetRefEntry(const String& folder, const String& name) {
  RawByteString data;
  WithFolder(folder, [&](TSFSDirectory& dir) {
    for (int i = 0; i < dir.FileCount(); ++i) {
      TSFSFile* file = dir.GetFiles(i);
      // The size check before SameText rejects names of another length at once; the first match in
      // stored order wins.
      if (file->Name().size() == name.size() && SameText(file->Name(), name)) {
        data = file->Data();
        return;
      }
    }
  });
  return data;
}

RawByteString GetDBDText(const String& name) { return GetRefEntry(u"DBD", name); }
RawByteString GetFirebirdScript(const String& name) { return GetRefEntry(u"FIBSQL", name); }
RawByteString GetOracleScript(const String& name) { return GetRefEntry(u"ORASQL", name); }
RawByteString GetMSSQLScript(const String& name) { return GetRefEntry(u"MSSQLSQL", name); }

}  // namespace olvarn
