// The alias file SDBAliases.ini and the process-wide alias registry: one
// section per alias (middleware, user, password, driver parameters), turned
// into configured connexions.
#pragma once

#include <memory>
#include <vector>

#include "core/types.h"
#include "core/x_string_list.h"
#include "data/sdb_connexion.h"

namespace olvarn {

class TSDBAliases;

class TSDBAlias {
 public:
  explicit TSDBAlias(TSDBAliases* owner) : Owner(owner), Params(std::make_unique<TXStringList>()) {}
  TSDBAliases* Owner;
  String Name, MiddleWare, UserName, DBEngine;
  const String& PassWord() const { return FPassWord; }
  // Always held in clear: the value is decoded (DecodeSDBPassword).
  void SetPassWord(const String& value) { FPassWord = DecodeSDBPassword(value); }
  std::unique_ptr<TXStringList> Params;
  std::unique_ptr<TSDBConnexion> Connection;

  void SetupConnection(TSDBConnexion& connexion);
  void ToParams(TXStringList& list);
  void SpawnConnection();

 private:
  String FPassWord;
};

class TSDBAliases {
 public:
  TSDBAliases() = default;
  virtual ~TSDBAliases() { Clean(); }
  void Clean();
  void LoadFromFile(const String& fileName);
  TSDBAlias& Add();
  int32_t Count() const { return static_cast<int32_t>(List.size()); }
  virtual TSDBAlias* GetAlias(int32_t index) { return List.at(static_cast<size_t>(index)).get(); }
  // The first alias of that name (ASCII letters without regard to case), or nullptr.
  TSDBAlias* AliasByName(const String& name);
  void UnregisterConnection(TSDBConnexion* connexion);
  // name=<parameters> per alias, every non-empty PASSWORD shown as "######".
  String AliasesDetailsAsCommaText();

  std::vector<std::unique_ptr<TSDBAlias>> List;
  String LoadedFrom;
};

// The alias file to use, or '' (see docs/facade.md for the search order). A
// candidate writable by other users or owned by another user (root excepted)
// is skipped and logged.
String FindSDBAliasesFile(const String& fileName = {});
// The candidates that search skips before the file it uses (all it meets when
// it uses none), as they stand now, each as one sentence for the
// administrator: "<path> ignored: owned by user <name>, not by you or root;
// make it yours or root's", or "<path> ignored: other users can write it; let
// only its owner write it" (both reasons in one sentence when both hold).
std::vector<String> IgnoredSDBAliasesFiles(const String& fileName = {});
// The message followed by " - " and each sentence of IgnoredSDBAliasesFiles:
// what a missing alias says where the user meets it.
String WithIgnoredSDBAliasesFiles(const String& message);
void LoadSDBAliases(const String& fileName = {});
// Pair every LockSDBAliases with UnlockSDBAliases. The first lock loads the file.
TSDBAliases& LockSDBAliases();
void UnlockSDBAliases();
String SDBAliasesLoadedFrom();

// The registry held for a scope: LockSDBAliases when made (a failed first load
// raises without holding the lock), UnlockSDBAliases once when the scope ends,
// on every road out. The unlock never raises.
class TSDBAliasesLock {
 public:
  TSDBAliasesLock() : FAliases(LockSDBAliases()) {}
  ~TSDBAliasesLock() { UnlockSDBAliases(); }
  TSDBAliasesLock(const TSDBAliasesLock&) = delete;
  TSDBAliasesLock& operator=(const TSDBAliasesLock&) = delete;
  TSDBAliases& operator*() const { return FAliases; }
  TSDBAliases* operator->() const { return &FAliases; }

 private:
  TSDBAliases& FAliases;
};
void FreeSDBAliases();
// Frees a registry created at least 100 ms ago (under the alias lock) and
// closes the families' long-idle connections.
void RefreshSDBAliases();
// The connexion of the alias, spawned on first need; nullptr for an unknown alias.
TSDBConnexion* SDBAliasConnexion(const String& aliasName);

}  // namespace olvarn
