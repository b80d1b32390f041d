// The class record shared by objects (core/object.h) and exceptions
// (core/exceptions.h): the exact class name (logs print it and stored data
// names classes with it), the parent class, and how to make an instance.
#pragma once

#include "core/types.h"

namespace olvarn {

class TObject;
class Exception;
struct TClassInfo;
using TClass = const TClassInfo*;

struct TClassInfo {
  const char16_t* Name;  // the exact class name
  TClass Parent;         // nullptr for the roots TObject and Exception
  // Objects: a new default instance; nullptr for abstract classes or ones
  // without a default constructor, and for exception classes.
  TObject* (*Factory)();
  // Exception classes: a new exception with the message; nullptr for objects.
  Exception* (*Create)(const String& message);

  String ClassName() const { return Name; }
  bool InheritsFrom(TClass other) const {
    for (TClass c = this; c; c = c->Parent)
      if (c == other) return true;
    return false;
  }
  // A new instance, or nullptr when the class cannot be created by name.
  TObject* NewInstance() const { return Factory ? Factory() : nullptr; }
};

}  // namespace olvarn
