/*
 * Holds process-wide pointers to engine units that other code registers and fetches, and works out
 * the configuration directory of a port. The pointers are atomic, so reading and replacing them
 * needs no lock, but nothing here owns or deletes the objects. Until one is set, its getter
 * returns null.
 */
#include "service/engine_units.h"

#include <atomic>

#include "mtk/mix.h"
#include "utl/config.h"

// Generates one static slot per class with its getter and setter. Setting a new instance only
// swaps the pointer; the old object is left to whoever made it.
#define ENGINE_UNIT_SLOT(cls)                                              \
  namespace {                                                              \
  std::atomic<cls*> cls##_slot{nullptr};                                   \
  }                                                                        \
  cls* cls::get_instance() { return cls##_slot.load(); }                   \
  void cls::set_instance(cls* instance) { cls##_slot.store(instance); }

ENGINE_UNIT_SLOT(rep_zkha_c)
ENGINE_UNIT_SLOT(cloud_account_mng_c)
ENGINE_UNIT_SLOT(vds_service_c)
ENGINE_UNIT_SLOT(ms_cluster_c)
ENGINE_UNIT_SLOT(net_info_printer_c)

namespace {
std::atomic<replicators_repository_c::factory_t> repository_factory{nullptr};
std::atomic<replicators_repository_c*> repository_current{nullptr};
}  // namespace

void replicators_repository_c::set_factory(factory_t factory) { repository_factory.store(factory); }
replicators_repository_c::factory_t replicators_repository_c::factory() { return repository_factory.load(); }
replicators_repository_c* replicators_repository_c::current() { return repository_current.load(); }
void replicators_repository_c::set_current(replicators_repository_c* r) { repository_current.store(r); }

// A non-empty ConfigDir wins over the executable's directory. Trailing separators are cut first:
// "/opt/ha/" and port 5000 give "/opt/ha/config_5000".
std::string replicators_repository_c::config_dir(uint16_t port) {
  std::string base;
  if (cfg_value_c* v = cfg_find_value("ConfigDir", nullptr); v && v->current_string() && *v->current_string())
    base = v->current_string();
  else if (const char* dir = mix_n::get_exe_dir())
    base = dir;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return base + "/config_" + std::to_string(port);
}
