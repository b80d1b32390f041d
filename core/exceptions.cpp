#include "core/exceptions.h"

#include <cstdlib>
#include <cstring>

#include "core/code_page.h"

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
