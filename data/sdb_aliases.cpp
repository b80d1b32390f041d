#include "data/sdb_aliases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/crypted_ini_file.h"
#include "core/date_time.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "data/sdb_middleware.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// The registry's state is never destroyed: the registry itself is freed by
// FreeSDBAliases, RefreshSDBAliases, or the data layer's end-of-process
// clean-up, never by a static destructor that may run after the lists its
// connexions still reach.
struct TAliasRegistry {
  std::recursive_mutex Lock;
  std::unique_ptr<TSDBAliases> Aliases;
  uint64_t CreatedTick = 0;
};
TAliasRegistry& Registry() {
  static TAliasRegistry& r = *new TAliasRegistry;
  return r;
}

// At the end of the process the aliases' connexions are closed (their work
// rolled back, automatic work committed) while the drivers can still do it.
// A registry another thread holds is left alone rather than waited for.
void FreeSDBAliasesAtExit() {
  std::unique_lock<std::recursive_mutex> guard(Registry().Lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  std::unique_ptr<TSDBAliases> aliases = std::move(Registry().Aliases);
  aliases.reset();
}

const char16_t* const AliasFileName = u"SDBAliases.ini";

String WithSlash(String folder) {
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder;
}

// The first file found receives the typed password: it must be the user's own
// (or the system's) and not writable by anybody else.
bool TrustedCandidate(const String& path) {
  struct stat st {};
  if (::stat(U8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    SDBLogMessage(u"SDBAliases.ini skipped, writable by other users: " + path);
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    SDBLogMessage(u"SDBAliases.ini skipped, owned by another user: " + path);
    return false;
  }
  return true;
}

}  // namespace

// ---- alias --------------------------------------------------------------------------

void TSDBAlias::ToParams(TXStringList& list) {
  TXStringListUpdate update(list);
  list.SetCommaText(Params->CommaText());
  list.SetValue(u"USER_NAME", UserName);
  list.SetValue(u"PASSWORD", FPassWord);
}

void TSDBAlias::SetupConnection(TSDBConnexion& connexion) {
  connexion.SetMiddleware(MiddleWare);
  ToParams(connexion.Params());
  if (Connection && Connection.get() != &connexion) {
    TXStringList& p = connexion.Params();
    if (p.GetValue(u"USER_NAME").empty()) p.SetValue(u"USER_NAME", Connection->Params().GetValue(u"USER_NAME"));
    if (p.GetValue(u"PASSWORD").empty()) p.SetValue(u"PASSWORD", Connection->Params().GetValue(u"PASSWORD"));
  }
}

void TSDBAlias::SpawnConnection() {
  Check(!Connection, u"TSDBAlias.SpawnConnection: already spawned");
  Connection = TSDBConnexion::CreateForAlias();
  Connection->Name = Name;
  SetupConnection(*Connection);
}

// ---- aliases ------------------------------------------------------------------------

void TSDBAliases::Clean() {
  while (!List.empty()) List.pop_back();
}

TSDBAlias& TSDBAliases::Add() {
  List.push_back(std::make_unique<TSDBAlias>(this));
  return *List.back();
}

TSDBAlias* TSDBAliases::AliasByName(const String& name) {
  for (auto& a : List)
    if (UpperCase(a->Name) == UpperCase(name)) return a.get();
  return nullptr;
}

void TSDBAliases::UnregisterConnection(TSDBConnexion* connexion) {
  for (auto& a : List)
    if (a->Connection.get() == connexion) {
      (void)a->Connection.release();
      return;
    }
}

void TSDBAliases::LoadFromFile(const String& fileName) {
  LoadedFrom = fileName;
  Clean();
  TCryptedIniFile ini(fileName);
  TStringDynArray sections;
  ini.ReadSections(sections);
  std::stable_sort(sections.begin(), sections.end(),
                   [](const String& a, const String& b) { return CompareText(a, b) < 0; });
  for (const String& section : sections) {
    if (SameText(section, u"OPTIONS")) continue;
    TSDBAlias& alias = Add();
    alias.Name = section;
    TStringDynArray lines;
    ini.ReadSectionValues(section, lines);
    alias.Params->BeginUpdate();
    for (const String& line : lines) alias.Params->Add(line);
    alias.Params->EndUpdate();
    auto value = [&](const char16_t* key) {
      for (int i = 0; i < alias.Params->Count(); ++i)
        if (SameText(alias.Params->GetName(i), key)) return alias.Params->ValueFromIndex(i);
      return String();
    };
    alias.MiddleWare = value(u"MIDDLEWARE");
    alias.UserName = value(u"USER_NAME");
    alias.SetPassWord(value(u"PASSWORD"));
    alias.DBEngine = value(u"DBENGINE");
  }
}

String TSDBAliases::AliasesDetailsAsCommaText() {
  TXStringList items;
  for (auto& a : List) {
    TXStringList scratch;
    a->ToParams(scratch);
    if (!scratch.GetValue(u"PASSWORD").empty()) scratch.SetValue(u"PASSWORD", SDBPasswordMask);
    items.Add(a->Name + u"=" + MaskPasswordsInParams(scratch.CommaText()));
  }
  return items.CommaText();
}

// ---- file and registry ----------------------------------------------------------------

String FindSDBAliasesFile(const String& fileName) {
  String start;
  if (!fileName.empty()) {
    start = ParentFolder(fileName);
  } else {
    start = ReadSettingsString(u"SDBAliases", u"Path", u"");
    if (!start.empty())
      start = WithSlash(start);
    else
      start = WithSlash(U16(platform::ProgramFolder()));
  }
  std::vector<String> candidates;
  candidates.push_back(start + AliasFileName);
  if (String parent = ParentFolder(start); !parent.empty()) candidates.push_back(parent + AliasFileName);
  if (String local = GetLocalAppDataFolder(); !local.empty())
    candidates.push_back(WithSlash(local) + u"Olvarn/" + AliasFileName);
  if (String common = GetCommonAppDataFolder(); !common.empty())
    candidates.push_back(WithSlash(common) + u"Olvarn/" + AliasFileName);
  candidates.push_back(WithSlash(U16(platform::MachineConfigFolder())) + AliasFileName);
  for (String folder = start; !folder.empty(); folder = ParentFolder(folder))
    candidates.push_back(folder + AliasFileName);
  for (const String& c : candidates)
    if (FileExists(c) && TrustedCandidate(c)) return c;
  return {};
}

void LoadSDBAliases(const String& fileName) {
  TSDBAliasesLock aliases;
  String file = fileName.empty() ? FindSDBAliasesFile() : fileName;
  if (!file.empty()) aliases->LoadFromFile(file);
}

TSDBAliases& LockSDBAliases() {
  std::unique_lock<std::recursive_mutex> lock(Registry().Lock);
  if (!Registry().Aliases) {
    SetSDBExitCleanup(&FreeSDBAliasesAtExit);
    Registry().Aliases = std::make_unique<TSDBAliases>();
    Registry().CreatedTick = GetTickCount64();
    String file = FindSDBAliasesFile();
    if (!file.empty()) Registry().Aliases->LoadFromFile(file);
  }
  (void)lock.release();  // held until UnlockSDBAliases
  return *Registry().Aliases;
}

void UnlockSDBAliases() { Registry().Lock.unlock(); }

String SDBAliasesLoadedFrom() { return TSDBAliasesLock()->LoadedFrom; }

void FreeSDBAliases() {
  std::lock_guard<std::recursive_mutex> guard(Registry().Lock);
  Registry().Aliases.reset();
}

void RefreshSDBAliases() {
  {
    std::lock_guard<std::recursive_mutex> guard(Registry().Lock);
    if (!Registry().Aliases || GetTickCount64() - Registry().CreatedTick < 100) return;
    Registry().Aliases.reset();
  }
  TConnectionFamiliesLock families;
  families->CloseLongInactiveConnexions();
}

TSDBConnexion* SDBAliasConnexion(const String& aliasName) {
  TSDBAliasesLock aliases;
  TSDBAlias* a = aliases->AliasByName(aliasName);
  if (!a) return nullptr;
  if (!a->Connection) a->SpawnConnection();
  return a->Connection.get();
}

}  // namespace olvarn
