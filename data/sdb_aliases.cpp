#include "data/sdb_aliases.h"

#include <pwd.h>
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
// (or the system's) and not writable by anybody else. Why the file at the path
// is not trusted, as a sentence for the administrator (what it is, what to
// do), or '' when it is; `regular` false for what is not a file at all.
String Distrust(const String& path, bool& regular) {
  struct stat st {};
  regular = ::stat(U8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) return {};
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool foreign = st.st_uid != ::geteuid() && st.st_uid != 0;
  if (!othersWrite && !foreign) return {};
  String owner;
  if (foreign) {
    const passwd* pw = ::getpwuid(st.st_uid);
    owner = pw != nullptr ? U16(pw->pw_name) : u"#" + IntToStr(static_cast<int64_t>(st.st_uid));
  }
  if (!othersWrite)
    return path + u" ignored: owned by user " + owner + u", not by you or root; make it yours or root's";
  if (!foreign) return path + u" ignored: other users can write it; let only its owner write it";
  return path + u" ignored: owned by user " + owner +
         u", not by you or root, and other users can write it; make it yours or root's, written by its owner only";
}

// The candidates of the search in its order (see FindSDBAliasesFile).
std::vector<String> Candidates(const String& fileName) {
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
  return candidates;
}

// The search: the first trusted file, or ''; the files it passes over as not
// trusted, each with why, go to `ignored`.
String SearchSDBAliasesFile(const String& fileName, std::vector<String>& ignored) {
  for (const String& c : Candidates(fileName)) {
    bool regular = false;
    String why = Distrust(c, regular);
    if (!regular) continue;
    if (why.empty()) return c;
    if (std::find(ignored.begin(), ignored.end(), why) == ignored.end()) ignored.push_back(std::move(why));
  }
  return {};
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
    {
      TXStringListUpdate update(*alias.Params);
      for (const String& line : lines) alias.Params->Add(line);
    }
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
  std::vector<String> ignored;
  String file = SearchSDBAliasesFile(fileName, ignored);
  for (const String& why : ignored) SDBLogMessage(u"SDBAliases.ini skipped, " + why);
  return file;
}

std::vector<String> IgnoredSDBAliasesFiles(const String& fileName) {
  std::vector<String> ignored;
  SearchSDBAliasesFile(fileName, ignored);
  return ignored;
}

String WithIgnoredSDBAliasesFiles(const String& message) {
  String text = message;
  for (const String& why : IgnoredSDBAliasesFiles()) text += u" - " + why;
  return text;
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
