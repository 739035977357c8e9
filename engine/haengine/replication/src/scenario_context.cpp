/*
 * Answers questions about a scenario from its configuration, for classes that supply conf(),
 * conf_lock() and host_index(). The list and name getters go through with_conf(), which holds the
 * configuration lock while the callback runs; the two flag helpers take a configuration pointer
 * and lock nothing themselves.
 */
#include "replication/scenario_context.h"

#include "mtk/sync.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"

bool scenario_context_i::with_conf(const std::function<void(scenario_conf_c&)>& f) {
  mtk_lock_c l(&conf_lock());
  scenario_conf_c* c = conf();
  // Without a configuration f is not called, and the getters return their empty list or string.
  if (!c) return false;
  f(*c);
  return true;
}

std::vector<uint64_t> scenario_context_i::kids() {
  std::vector<uint64_t> out;
  with_conf([&](scenario_conf_c& c) {
    for (uint64_t h = c.first_child_host_index(host_index()); h != 0; h = c.next_sibling_host_index(h))
      out.push_back(h);
  });
  return out;
}

std::vector<std::string> scenario_context_i::root_dirs(uint64_t host) {
  std::vector<std::string> out;
  with_conf([&](scenario_conf_c& c) {
    for (uint64_t i = 0; i < c.root_dir_count(host); ++i) {
      const char* p = c.get_root_dir_path(i, host);
      // A missing path is kept as an empty string, so that the later directories keep their index.
      out.push_back(p ? p : "");
    }
  });
  return out;
}

std::string scenario_context_i::host_name(uint64_t host) {
  // The host's row of its name.
  constexpr uint32_t name_row = 0;
  std::string name;
  with_conf([&](scenario_conf_c& c) { name = c.host_text(name_row, host); });
  return name;
}

std::string scenario_context_i::scenario_name() {
  std::string name;
  with_conf([&](scenario_conf_c& c) {
    if (const char* n = c.get_scenario_name()) name = n;
  });
  return name;
}

bool scenario_context_i::conf_flag(scenario_conf_c* conf, uint32_t row) { return conf && conf->scenario_flag(row); }

bool scenario_context_i::conf_host_flag(scenario_conf_c* conf, uint32_t row, uint64_t host) {
  return conf && conf->host_flag(row, host);
}
