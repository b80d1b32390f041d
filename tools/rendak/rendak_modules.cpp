#include "tools/rendak/rendak_modules.h"

#include "tools/rendak/mm_add_fields.h"
#include "tools/rendak/mm_add_time_stamp_task.h"
#include "tools/rendak/mm_gamme_states.h"
#include "tools/rendak/mm_object_store.h"
#include "tools/rendak/mm_plage_parameters.h"
#include "tools/rendak/mm_process_index64.h"
#include "tools/rendak/mm_watcher_i4_compat.h"

namespace olvarn {

std::vector<std::unique_ptr<TMigrationModule>> CreateRendakModules() {
  std::vector<std::unique_ptr<TMigrationModule>> modules;
  modules.push_back(std::make_unique<TMMWatcherI4Compat>());
  modules.push_back(std::make_unique<TMMAddFields>());
  modules.push_back(std::make_unique<TMMAddTimeStampTask>());
  modules.push_back(std::make_unique<TMMGammeStates>());
  modules.push_back(std::make_unique<TMMObjectStore>());
  modules.push_back(std::make_unique<TMMPlageParameters>());
  modules.push_back(std::make_unique<TMMProcessIndex64>());
  return modules;
}

}  // namespace olvarn
