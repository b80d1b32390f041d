// The root exception and the platform's exception classes, with their parents.
// Logs print exception class names, so every class carries its exact name.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "core/class_info.h"
#include "core/types.h"

namespace olvarn {

// Exception classes carry the same class record as objects (core/class_info.h):
// exact name, parent, and a way to create one from a message (RaiseError and
// friends take a class, not a type).
using ExceptionClassInfo = TClassInfo;
using ExceptClass = TClass;

class Exception : public std::exception {
 public:
  explicit Exception(String message = {}) : FMessage(std::move(message)) {}
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;
  ~Exception() override = default;

  const String& Message() const { return FMessage; }
  void SetMessage(String message) {
    FMessage = std::move(message);
    FWhat.clear();
  }
  const char* what() const noexcept override;

  static const ExceptionClassInfo& StaticClass();
  virtual ExceptClass ClassType() const { return &StaticClass(); }
  String ClassName() const { return ClassType()->Name; }
  bool InheritsFrom(ExceptClass cls) const { return ClassType()->InheritsFrom(cls); }

  // Throws a copy of this exception with its dynamic type.
  [[noreturn]] virtual void Throw() const { throw *this; }
  // A copy with the dynamic type, owned by the caller (re-raising on another thread).
  virtual Exception* Clone() const { return new Exception(*this); }

  // Where the exception was raised: the call that first threw it, in our own
  // code (the throw hook of core/exceptions.cpp records it when the exception
  // is thrown). Copies keep it, so a copy thrown again, cloned or re-raised
  // still names the first raise. Null until thrown.
  const void* ExceptAddr() const { return FExceptAddr; }

 private:
  friend class TRaiseSite;
  String FMessage;
  mutable std::string FWhat;
  const void* FExceptAddr = nullptr;
};

// Body of an exception class derived from Parent, constructors inherited.
#define OLVARN_EXCEPTION_BODY(Name, Parent)                                                \
 public:                                                                                   \
  using Parent::Parent;                                                                    \
  static const ::olvarn::ExceptionClassInfo& StaticClass() {                               \
    static const ::olvarn::ExceptionClassInfo info{                                        \
        u"" #Name, &Parent::StaticClass(), nullptr,                                        \
        [](const ::olvarn::String& m) -> ::olvarn::Exception* { return new Name(m); }};    \
    return info;                                                                           \
  }                                                                                        \
  ::olvarn::ExceptClass ClassType() const override { return &StaticClass(); }              \
  [[noreturn]] void Throw() const override { throw *this; }                                \
  ::olvarn::Exception* Clone() const override { return new Name(*this); }

#define OLVARN_DECLARE_EXCEPTION(Name, Parent) \
  class Name : public Parent {                 \
    OLVARN_EXCEPTION_BODY(Name, Parent)        \
  };

// The platform's classes that the library raises or catches.
OLVARN_DECLARE_EXCEPTION(EAbort, Exception)
OLVARN_DECLARE_EXCEPTION(EConvertError, Exception)
OLVARN_DECLARE_EXCEPTION(EAssertionFailed, Exception)
OLVARN_DECLARE_EXCEPTION(EAbstractError, Exception)
OLVARN_DECLARE_EXCEPTION(EInvalidOperation, Exception)
OLVARN_DECLARE_EXCEPTION(EInvalidPointer, Exception)
OLVARN_DECLARE_EXCEPTION(EInvalidCast, Exception)
OLVARN_DECLARE_EXCEPTION(EOutOfMemory, Exception)
OLVARN_DECLARE_EXCEPTION(EInOutError, Exception)
OLVARN_DECLARE_EXCEPTION(EOSError, Exception)
OLVARN_DECLARE_EXCEPTION(EEncodingError, Exception)
OLVARN_DECLARE_EXCEPTION(EArgumentException, Exception)
OLVARN_DECLARE_EXCEPTION(EArgumentOutOfRangeException, EArgumentException)
OLVARN_DECLARE_EXCEPTION(ENotSupportedException, Exception)
OLVARN_DECLARE_EXCEPTION(ENotImplemented, Exception)
OLVARN_DECLARE_EXCEPTION(EListError, Exception)
OLVARN_DECLARE_EXCEPTION(EStringListError, EListError)
OLVARN_DECLARE_EXCEPTION(EStreamError, Exception)
OLVARN_DECLARE_EXCEPTION(EFileStreamError, EStreamError)
OLVARN_DECLARE_EXCEPTION(EFCreateError, EFileStreamError)
OLVARN_DECLARE_EXCEPTION(EFOpenError, EFileStreamError)
OLVARN_DECLARE_EXCEPTION(EFilerError, EStreamError)
OLVARN_DECLARE_EXCEPTION(EReadError, EFilerError)
OLVARN_DECLARE_EXCEPTION(EWriteError, EFilerError)
OLVARN_DECLARE_EXCEPTION(EClassNotFound, EFilerError)
OLVARN_DECLARE_EXCEPTION(EVariantError, Exception)
OLVARN_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError)
OLVARN_DECLARE_EXCEPTION(EVariantOverflowError, EVariantError)
OLVARN_DECLARE_EXCEPTION(EVariantInvalidOpError, EVariantError)
OLVARN_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError)
OLVARN_DECLARE_EXCEPTION(EExternal, Exception)
OLVARN_DECLARE_EXCEPTION(EAccessViolation, EExternal)
OLVARN_DECLARE_EXCEPTION(EIntError, EExternal)
OLVARN_DECLARE_EXCEPTION(EDivByZero, EIntError)
OLVARN_DECLARE_EXCEPTION(ERangeError, EIntError)
OLVARN_DECLARE_EXCEPTION(EIntOverflow, EIntError)
OLVARN_DECLARE_EXCEPTION(EMathError, EExternal)
OLVARN_DECLARE_EXCEPTION(EInvalidOp, EMathError)
OLVARN_DECLARE_EXCEPTION(EZeroDivide, EMathError)
OLVARN_DECLARE_EXCEPTION(EOverflow, EMathError)
OLVARN_DECLARE_EXCEPTION(EUnderflow, EMathError)
OLVARN_DECLARE_EXCEPTION(EThread, Exception)
OLVARN_DECLARE_EXCEPTION(EComponentError, Exception)
OLVARN_DECLARE_EXCEPTION(EPropertyError, Exception)

// EOSError with the system's message for an errno value.
[[noreturn]] void RaiseLastOSError(int err, const String& context = {});
// The system's text for an errno value.
String SysErrorMessage(int err);

// A checked assertion: raises EAssertionFailed with the message when the
// condition does not hold. Never compiled out.
void Check(bool condition, const String& message);

// Creates an exception of the given class with the message and raises it.
[[noreturn]] void RaiseError(ExceptClass cls, const String& message);

// Gives the library's view of any exception caught as std::exception_ptr:
// the Exception itself, or a plain Exception wrapping a foreign one.
std::unique_ptr<Exception> CaptureException(std::exception_ptr p);

}  // namespace olvarn
