#include "core/exceptions.h"

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "core/code_page.h"

namespace olvarn {

// ---- the raise address ----------------------------------------------------
//
// Every executable that links the core is linked with --wrap=__cxa_throw
// (core/CMakeLists.txt): each throw expression of our code (and of the static
// libraries linked beside it) calls __wrap___cxa_throw below, which notes the
// address of its call in the thrown object when that object is one of ours,
// then throws as the C++ runtime always does. Exceptions thrown inside shared
// libraries (the C++ library's own, Qt's) do not pass here and carry none.

class TRaiseSite {
 public:
  static void Record(void* object, const std::type_info* type, const void* site) noexcept {
    if (!object || !type) return;
    // The test a handler `catch (Exception&)` makes, with the pointer
    // adjusted to the Exception part of the thrown object.
    void* adjusted = object;
    if (!typeid(Exception).__do_catch(type, &adjusted, 1)) return;
    Exception* e = static_cast<Exception*>(adjusted);
    if (!e->FExceptAddr) e->FExceptAddr = site;
  }
};

}  // namespace olvarn

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*));

[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  // The return address lies just after the call; one byte back is inside the
  // call instruction, so the address belongs to the raising function even
  // when that call is its last instruction.
  olvarn::TRaiseSite::Record(object, type, static_cast<const char*>(__builtin_return_address(0)) - 1);
  __real___cxa_throw(object, type, destructor);
}
}

namespace olvarn {

const ExceptionClassInfo& Exception::StaticClass() {
  static const ExceptionClassInfo info{u"Exception", nullptr, nullptr,
                                       [](const String& m) -> Exception* { return new Exception(m); }};
  return info;
}

const char* Exception::what() const noexcept {
  try {
    if (FWhat.empty() && !FMessage.empty()) FWhat = Utf16ToUtf8(FMessage);
  } catch (...) {
  }
  return FWhat.c_str();
}

String SysErrorMessage(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  return Utf8ToUtf16(s ? s : "");
}

void RaiseLastOSError(int err, const String& context) {
  String msg = u"System Error.  Code: " + ToString16(std::to_string(err)) + u".\r\n" + SysErrorMessage(err);
  if (!context.empty()) msg = context + u"\r\n" + msg;
  throw EOSError(msg);
}

void Check(bool condition, const String& message) {
  if (!condition) throw EAssertionFailed(message);
}

void RaiseError(ExceptClass cls, const String& message) {
  // A class without an exception factory (an object class) raises the root class.
  if (!cls || !cls->Create) throw Exception(message);
  std::unique_ptr<Exception> e(cls->Create(message));
  e->Throw();
  // Throw() always throws; the compiler cannot see that through the virtual call.
  std::abort();
}

std::unique_ptr<Exception> CaptureException(std::exception_ptr p) {
  if (!p) return nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const Exception& e) {
    return std::unique_ptr<Exception>(e.Clone());
  } catch (const std::exception& e) {
    return std::make_unique<Exception>(Utf8ToUtf16(e.what()));
  } catch (...) {
    return std::make_unique<Exception>(u"Unknown exception");
  }
}

}  // namespace olvarn
