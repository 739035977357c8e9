// The search applications' registry keys of a SharePoint configuration
// package, through the system's registry tool.
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "network_services/service_mng.h"
#include "platform/host_facts.h"
#include "platform/scm.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/stream.h"

namespace {

constexpr const char* sps_reg_files[4] = {"osearch_app.reg", "spsearch_app.reg", "osearch_components.reg",
                                          "spsearch_components.reg"};

std::string sps_reg_path(const utl_stream_c& folder, uint32_t index) {
  return std::string(folder.c_str() ? folder.c_str() : "") + "/" + sps_reg_files[index];
}

bool sps_reg_run(const std::vector<std::string>& args) {
  const std::string tool = plat::system_directory() + "\\reg.exe";
  exec_c run(tool.c_str());
  exec_c::quoted_args_c line(tool.c_str());
  for (const std::string& a : args)
    if (!line.add_argument(a.c_str(), false)) return false;
  sps_config_c runner;
  return runner._execute_and_wait(run, line, 1800, nullptr);
}

// Stopped or unknown services stay as they are.
bool sps_reg_restart(const char* name) {
  ZKTR_ENTRY("sps_registry_mng_c::_restart_sps_service");
  if (!name || !*name) return true;
  service_mng_c scm;
  utl_stream_c err;
  int state = 0;
  if (!scm.get_service_state(name, &state, err)) return true;
  if (state != int(plat::scm::SERVICE_RUNNING) && state != int(plat::scm::SERVICE_START_PENDING)) return true;
  if (!scm.restart_service(name, err, 1800000, 50)) {
    ZKTR_PRINT(TR_ERROR, "Failed to restart SharePoint service '%s'. Reason: %s.\n", name, err.c_str() ? err.c_str() : "");
    return false;
  }
  return true;
}

}  // namespace

bool sps_registry_mng_c::search_registry_key(uint32_t index, int32_t version, std::string* key) {
  const char* v = version == 1 ? "12.0" : "14.0";
  switch (index) {
    case 0: *key = std::string("SOFTWARE\\Microsoft\\Office Server\\") + v + "\\Search\\Applications"; return true;
    case 1:
      *key = std::string("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\") + v + "\\Search\\Applications";
      return true;
    case 2: *key = "SOFTWARE\\Microsoft\\Office Server\\14.0\\Search\\Components"; return true;
    case 3: *key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0\\Search\\Components"; return true;
    default: return false;
  }
}

const char* sps_registry_mng_c::search_registry_file(uint32_t index) { return index < 4 ? sps_reg_files[index] : nullptr; }

bool sps_registry_mng_c::keys_beneath(const std::string& text, const std::string& key) {
  const std::string root = "[HKEY_LOCAL_MACHINE\\" + key;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A header anywhere else, or one that deletes ("[-..."), is refused.
    if (line.empty() || line[0] != '[') continue;
    if (line.back() != ']' || line.size() < root.size() + 1 || strncasecmp(line.c_str(), root.c_str(), root.size()) != 0)
      return false;
    const std::string rest = line.substr(root.size(), line.size() - root.size() - 1);
    if (!rest.empty() && rest[0] != '\\') return false;
    if (rest.find("\\\\") != std::string::npos || (!rest.empty() && rest.back() == '\\')) return false;
    if (line.find('\0') != std::string::npos) return false;
  }
  return true;
}

bool sps_registry_mng_c::backup_config() {
  ZKTR_ENTRY("sps_registry_mng_c::_backup_sps_search_registry");
  const int32_t version = get_sharepoint_version();
  for (uint32_t index = 0; index < 4; ++index) {
    if (index >= 2 && version == 1) break;
    std::string key;
    search_registry_key(index, version, &key);
    const std::string file = sps_reg_path(working_folder, index);
    if (!sps_reg_run({"EXPORT", "HKLM\\" + key, file}))
      ZKTR_PRINT(TR_ERROR, "Unable to export Search applications key [%s] to file [%s].\n", key.c_str(), file.c_str());
  }
  return true;
}

bool sps_registry_mng_c::restore_config() {
  ZKTR_ENTRY("sps_registry_mng_c::_restore_sps_search_registry");
  const int32_t version = get_sharepoint_version();
  for (uint32_t index = 0; index < 4; ++index) {
    if (index >= 2 && version == 1) break;
    std::string key;
    search_registry_key(index, version, &key);
    const std::string file = sps_reg_path(working_folder, index);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
      ZKTR_PRINT(TR_ERROR, "Search applications key file [%s] doesn't exist.\n", file.c_str());
      continue;
    }
    // The file came from the other host: it may only write beneath its own key.
    const auto size = std::filesystem::file_size(file, ec);
    std::string text;
    if (!ec && size <= max_file_bytes) {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (ec || size > max_file_bytes || !keys_beneath(text, key)) {
      ZKTR_PRINT(TR_ERROR, "Search applications key file [%s] reaches beyond [%s]: not imported.\n", file.c_str(),
                 key.c_str());
      continue;
    }
    if (!sps_reg_run({"IMPORT", file}))
      ZKTR_PRINT(TR_ERROR, "Unable to import Search applications key file to [%s].\n", key.c_str());
  }
  for (const char* service : {version == 1 ? "SPSearch" : "SPSearchV4", version == 1 ? "OSearch" : "OSearchV4"})
    if (!sps_reg_restart(service))
      ZKTR_PRINT(TR_ERROR, "Failed to restart SharePoint search service '%s'.\n", service);
  return true;
}
