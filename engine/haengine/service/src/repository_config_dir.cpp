#include <string>

#include "mtk/mix.h"
#include "service/replicators_repository.h"
#include "utl/config.h"

std::string replicators_repository_c::config_dir(uint16_t port) {
  std::string base;
  if (cfg_value_c* v = cfg_find_value("ConfigDir", nullptr); v && v->current_string() && *v->current_string())
    base = v->current_string();
  else if (const char* dir = mix_n::get_exe_dir())
    base = dir;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  return base + "/config_" + std::to_string(port);
}
