/*
 * Turns each module class into a factory that makes a fresh instance, so every use of the variant
 * gets new modules. The list order is the run order.
 */
#include "tools/rendak/rendak_modules.h"

#include "tools/rendak/mm_add_fields.h"
#include "tools/rendak/mm_add_time_stamp_task.h"
#include "tools/rendak/mm_gamme_states.h"
#include "tools/rendak/mm_object_store.h"
#include "tools/rendak/mm_plage_parameters.h"
#include "tools/rendak/mm_process_index64.h"
#include "tools/rendak/mm_watcher_i4_compat.h"

namespace olvarn {

namespace {

template <class M>
TMigrationModuleFactory Factory() {
  // A captureless lambda; each call returns a new default-constructed module.
  return [] { return std::make_unique<M>(); };
}

}  // namespace

TMigrationVariant RendakMigrationVariant() {
  TMigrationVariant v = RendakVariant();
  v.Modules = {Factory<TMMWatcherI4Compat>(), Factory<TMMAddFields>(),     Factory<TMMAddTimeStampTask>(),
               Factory<TMMGammeStates>(),     Factory<TMMObjectStore>(),   Factory<TMMPlageParameters>(),
               Factory<TMMProcessIndex64>()};
  return v;
}

}  // namespace olvarn
