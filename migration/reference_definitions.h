// The reference structures and creation scripts the multi-module migration
// programs carry: the program resource "REFS_DBD" (type "DATA"), a single-file
// archive with the folders DBD (structure definitions), FIBSQL, ORASQL and
// MSSQLSQL (creation scripts). Entries are read only; a program without the
// resource has an empty archive, whose folders do not exist.
#pragma once

#include <memory>

#include "core/sfs_archive.h"
#include "core/types.h"
#include "core/x_string_list.h"

namespace olvarn {

// Prefixes of the main and of the archive database's entries.
inline constexpr char16_t kMainRefPrefix[] = u"Tavor-";
inline constexpr char16_t kArchiveRefPrefix[] = u"TavorArchive-";

// Adds to `list` (not cleared) the names of the folder's entries, in stored
// order, that begin with `selector` (ASCII case ignored); a selector "!x"
// adds those that do not begin with the trimmed x; an empty selector adds
// nothing. A folder missing from the archive raises ESFSException.
void ListRefEntries(const String& folder, const String& selector, TXStringList& list);

void MainDBDNames(TXStringList& list);
void ArchiveDBDNames(TXStringList& list);
void MainFirebirdScriptNames(TXStringList& list);
void ArchiveFirebirdScriptNames(TXStringList& list);
void MainOracleScriptNames(TXStringList& list);
void ArchiveOracleScriptNames(TXStringList& list);
void OtherOracleScriptNames(TXStringList& list);
void MainMSSQLScriptNames(TXStringList& list);
void ArchiveMSSQLScriptNames(TXStringList& list);
void OtherMSSQLScriptNames(TXStringList& list);

// The content of the entry of that name (case ignored) in the folder; empty
// when there is none. A missing folder raises ESFSException.
RawByteString GetRefEntry(const String& folder, const String& name);
RawByteString GetDBDText(const String& name);
RawByteString GetFirebirdScript(const String& name);
RawByteString GetOracleScript(const String& name);
RawByteString GetMSSQLScript(const String& name);

// The archive the routines read: the program's "REFS_DBD" resource on first
// use. Tests install their own archive (nullptr: the resource again).
void SetReferenceArchive(std::unique_ptr<TSFSObject> archive);

}  // namespace olvarn
