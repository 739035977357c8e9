#include "utl/program_dirs.h"

#include <link.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mtk/sync.h"
#include "platform/dynlib.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/multi_lang.h"
#include "utl/registry.h"
#include "utl/stream.h"

namespace {

mtk_crit_section_c g_tmp_cs;
bool g_tmp_read = false;
utl_stream_c g_tmp_dir;

bool read_run_mode_value(uint32_t* value) {
  registry_key_c key(utl_n::run_mode_key, 3);
  return key.get_value("Run_Mode", value) == 0;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct module_search_s {
  std::string wanted[2];
  std::string found;
};

int visit_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<module_search_s*>(data);
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  const std::string name = base_name(info->dlpi_name);
  for (const auto& w : search->wanted) {
    if (!w.empty() && strcasecmp(name.c_str(), w.c_str()) == 0) {
      search->found = info->dlpi_name;
      return 1;
    }
  }
  return 0;
}

}  // namespace

namespace utl_n {

const char* get_env_value(const char* name, utl_stream_c& out) {
  ZKTR_ENTRY("utl_n::get_env_value");
  out << char(1);
  if (!name) return out.c_str();
  const char* value = std::getenv(name);
  if (value && *value) out << value;
  return out.c_str();
}

const char* get_configured_tmp_dir() {
  ZKTR_ENTRY("utl_n::get_configured_tmp_dir");
  {
    mtk_lock_c lock(&g_tmp_cs);
    if (!g_tmp_read) {
      g_tmp_read = true;
      get_env_value("ZKTMPDIR", g_tmp_dir);
    }
  }
  return g_tmp_dir.c_str();
}

void get_tmp_dir(char* buf) {
  ZKTR_ENTRY("utl_n::get_tmp_dir");
  if (!buf) return;
  constexpr size_t size = 4096;
  buf[0] = 0;
  const char* configured = get_configured_tmp_dir();
  std::string dir;
  if (*configured) {
    dir = configured;
  } else {
    // Beside the program: below the host root.
    const std::string root = plat::host_root();
    if (!root.empty()) {
      dir = root + "/tmp";
    } else {
      const std::string program = plat::program_file_dir() + "/" + plat::program_file_name();
      const auto cut = program.rfind('\\') != std::string::npos ? program.rfind('\\') : program.rfind('/');
      dir = cut == std::string::npos ? std::string("tmp") : program.substr(0, cut + 1) + "tmp";
    }
  }
  if (dir.size() >= size) dir.resize(size - 1);
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
}

void get_module_dir(const char16_t* module, utl_stream_c& out) {
  ZKTR_ENTRY("utl_n::get_module_dir");
  out << char(1);
  std::string path;
  if (!module) {
    path = plat::program_file_dir() + "/" + plat::program_file_name();
  } else {
    basis_multi_lang_c conv;
    const char* name = conv.wide_to_utf8(module);
    if (!name || !*name) return;
    module_search_s search;
    search.wanted[0] = base_name(name);
    search.wanted[1] = plat::shared_object_name(search.wanted[0].c_str());
    ::dl_iterate_phdr(visit_module, &search);
    path = search.found;
  }
  for (char& c : path)
    if (c == '\\') c = '/';
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  out << path.substr(0, slash).c_str();
}

bool is_disk_run_mode() {
  ZKTR_ENTRY("utl_n::is_disk_run_mode");
  static cfg_setting_ct<bool> disk([] {
    uint32_t value = 0;
    return read_run_mode_value(&value) && value == 1;
  });
  return disk.get();
}

}  // namespace utl_n
