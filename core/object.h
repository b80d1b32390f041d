// The root object with its class record, and the registry of classes by exact
// name through which stored objects are created again.
#pragma once

#include <functional>
#include <initializer_list>
#include <type_traits>

#include "core/class_info.h"
#include "core/types.h"

namespace olvarn {

// An event with its sender.
using TNotifyEvent = std::function<void(TObject* sender)>;

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  static const TClassInfo& StaticClass();
  virtual TClass ClassType() const { return &StaticClass(); }
  String ClassName() const { return ClassType()->Name; }
  bool InheritsFrom(TClass cls) const { return ClassType()->InheritsFrom(cls); }
  template <class T>
  bool Is() const { return InheritsFrom(&T::StaticClass()); }
};

namespace detail {
template <class T>
constexpr TObject* (*FactoryOf())() {
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
    return []() -> TObject* { return new T(); };
  else
    return nullptr;
}
struct TClassRegistrar {
  explicit TClassRegistrar(TClass cls);
};
}  // namespace detail

// In the class body: declares the class record of a class derived from TObject.
#define OLVARN_CLASS(Name)                                                    \
 public:                                                                      \
  static const ::olvarn::TClassInfo& StaticClass();                           \
  ::olvarn::TClass ClassType() const override { return &StaticClass(); }      \
                                                                              \
 private:

// In one .cpp: defines the record under the type's own name and registers it.
#define OLVARN_IMPLEMENT_CLASS(Type, Parent) OLVARN_IMPLEMENT_CLASS_NAMED(Type, Parent, #Type)

// The same, with the exact class name given apart (nested namespaces, templates).
#define OLVARN_IMPLEMENT_CLASS_NAMED(Type, Parent, NameLiteral)                                 \
  const ::olvarn::TClassInfo& Type::StaticClass() {                                              \
    static const ::olvarn::TClassInfo info{u"" NameLiteral, &Parent::StaticClass(),              \
                                           ::olvarn::detail::FactoryOf<Type>(), nullptr};        \
    return info;                                                                                 \
  }                                                                                              \
  static const ::olvarn::detail::TClassRegistrar OLVARN_CONCAT(olvarnRegistrar_, __COUNTER__){      \
      &Type::StaticClass()};

#define OLVARN_CONCAT_(a, b) a##b
#define OLVARN_CONCAT(a, b) OLVARN_CONCAT_(a, b)

// The class registry. Names are compared exactly (case-sensitive): stored data
// names its classes exactly as they were written. Registering a class twice
// changes nothing; registering another class under a name already taken
// raises EFilerError "A class named %s already exists" and keeps the first.
void RegisterClass(TClass cls);
void RegisterClasses(std::initializer_list<TClass> classes);
void UnRegisterClass(TClass cls);
// The registered class of that name, or nullptr.
TClass GetClass(StringView name);
// The registered class of that name; raises EClassNotFound "Class %s not found".
TClass FindClass(StringView name);

}  // namespace olvarn
