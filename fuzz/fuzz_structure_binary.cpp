// The structure model's binary reader on untrusted bytes: whatever the input,
// it either reads a model or raises, and a model it read survives being
// written, checked and turned into a script.
#include <cstddef>
#include <cstdint>

#include "core/app_services.h"
#include "core/binary_filer.h"
#include "core/exceptions.h"
#include "core/streams.h"
#include "model/structure_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Error boxes (an unknown version, a sample column without a field) go nowhere.
  static const bool quiet = [] {
    olvarn::TDialogHooks hooks;
    hooks.ErrorDlg = [](const olvarn::String&) {};
    hooks.InformationDlg = [](const olvarn::String&) {};
    olvarn::SetDialogHooks(hooks);
    return true;
  }();
  (void)quiet;
  olvarn::TDBGen model;
  olvarn::TReadOnlyStream stream(data, static_cast<int32_t>(size));
  olvarn::TBinaryReader reader(&stream, 0);
  try {
    model.ReadFromFiler(reader);
  } catch (const olvarn::Exception&) {
    return 0;
  }
  (void)model.SaveToJSON();
  (void)model.SaveToString();
  try {
    (void)model.GenBody(olvarn::dbPostgreSQL, false);
  } catch (const olvarn::Exception&) {
    // Sample values that are no integers, value lists shorter than the first.
  }
  return 0;
}
