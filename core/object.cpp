/*
 * Keeps the single name-to-class map behind a mutex and defines the root class record. Every
 * lookup and change of the map takes the mutex, so classes may be registered from static
 * initializers in other files and looked up from any thread.
 */
#include "core/object.h"

#include <map>
#include <mutex>

#include "core/exceptions.h"

namespace olvarn {

namespace {
struct Registry {
  std::mutex lock;
  // std::less<> lets lookups take a StringView without building a String.
  std::map<String, TClass, std::less<>> classes;
};
// A function-local static is built on first use, so registrars running during the static
// initialization of other files never meet an unbuilt map.
Registry& TheRegistry() {
  static Registry r;
  return r;
}
}  // namespace

const TClassInfo& TObject::StaticClass() {
  static const TClassInfo info{u"TObject", nullptr, detail::FactoryOf<TObject>(), nullptr};
  return info;
}

detail::TClassRegistrar::TClassRegistrar(TClass cls) { RegisterClass(cls); }

void RegisterClass(TClass cls) {
  auto& r = TheRegistry();
  std::lock_guard g(r.lock);
  auto [it, added] = r.classes.try_emplace(cls->Name, cls);
  // Registering the same class again changes nothing; another class under a
  // name already taken would silently change what stored data creates.
  if (!added && it->second != cls) throw EFilerError(u"A class named " + String(cls->Name) + u" already exists");
}

void RegisterClasses(std::initializer_list<TClass> classes) {
  for (TClass c : classes) RegisterClass(c);
}

void UnRegisterClass(TClass cls) {
  auto& r = TheRegistry();
  std::lock_guard g(r.lock);
  auto it = r.classes.find(StringView(cls->Name));
  // Erases only while the name still maps to this very class, so unregistering a class that never
  // won the name leaves the holder in place.
  if (it != r.classes.end() && it->second == cls) r.classes.erase(it);
}

TClass GetClass(StringView name) {
  auto& r = TheRegistry();
  std::lock_guard g(r.lock);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

TClass FindClass(StringView name) {
  TClass c = GetClass(name);
  if (!c) throw EClassNotFound(u"Class " + String(name) + u" not found");
  return c;
}

}  // namespace olvarn
