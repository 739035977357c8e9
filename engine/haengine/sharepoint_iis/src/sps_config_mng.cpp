#include "sharepoint_iis/sps_config_mng.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "mtk/mix.h"
#include "platform/wall_clock.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "transport/zlib_zk.h"

namespace fs = std::filesystem;

namespace {

// Made with its parents, private to the engine's account: the packages hold
// the farm's sealed secrets and the hosts' group members.
bool sps_cfg_private_dir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

bool sps_cfg_dir(const char* tail, std::string* path, const char* error) {
  ZKTR_ENTRY("sps_config_mng_c::sps_cfg_dir");
  const char* exe = mix_n::get_exe_dir();
  path->assign(exe ? exe : "");
  path->append(tail);
  if (exe && sps_cfg_private_dir(*path)) return true;
  ZKTR_PRINT(TR_ERROR, "%s", error);
  return false;
}

}  // namespace

sps_config_mng_c::sps_config_mng_c(uint32_t scenario_id, bool backup_mode, uint32_t parts_mask)
    : _scenario_id(scenario_id),
      _backup_mode(backup_mode),
      _parts_mask(parts_mask),
      _iis(create_iis_configuration_mng()) {}

sps_config_mng_c::~sps_config_mng_c() { _remove_work_files(); }

void sps_config_mng_c::_remove_work_files() {
  if (!_initialized) return;
  std::error_code ec;
  fs::remove_all(_work_dir, ec);
  if (_succeeded && !_backup_mode) fs::remove(_package_path, ec);
}

bool sps_config_mng_c::get_backup_path(std::string* path) {
  return sps_cfg_dir("/SpsConfig", path, "Unable to create the SPS CONFIG default backup dir.\n");
}

bool sps_config_mng_c::get_restore_path(std::string* path) {
  return sps_cfg_dir("/SpsConfig/RestoreDir", path, "Unable to create the SPS CONFIG default restore dir.\n");
}

bool sps_config_mng_c::parse_package_name(uint32_t scenario_id, const char* name, uint64_t* stamp) {
  if (!name) return false;
  const std::string prefix = std::to_string(scenario_id) + "_";
  const size_t length = strlen(name);
  static constexpr size_t suffix = 5;  // ".zkgz"
  if (length <= prefix.size() + suffix || strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
      strcmp(name + length - suffix, ".zkgz") != 0)
    return false;
  uint64_t value = 0;
  for (const char* p = name + prefix.size(); p < name + length - suffix; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = uint64_t(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *stamp = value;
  return true;
}

bool sps_config_mng_c::initialize_last_timestamp(uint32_t scenario_id, const std::string& dir, uint64_t* stamp) {
  ZKTR_ENTRY("sps_config_mng_c::initialize_last_timestamp");
  *stamp = 0;
  const std::string prefix = std::to_string(scenario_id) + "_";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;
  uint64_t newest = 0;
  std::string newest_path;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The listing's pattern: "<scenario>_*.zkgz"; other scenarios' files stay.
    if (name.size() < prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 5, 5, ".zkgz") != 0)
      continue;
    uint64_t s = 0;
    if (!parse_package_name(scenario_id, name.c_str(), &s)) s = 0;
    std::error_code rm;
    if (s > newest) {
      if (newest) fs::remove(newest_path, rm);
      newest = s;
      newest_path = it->path().string();
    } else {
      ZKTR_PRINT(TR_DEBUG, "SPS CONFIG package [%s] is not the newest: removed\n", name.c_str());
      fs::remove(it->path(), rm);
    }
    if (ec) break;
  }
  *stamp = newest;
  return true;
}

bool sps_config_mng_c::add_alternate_access_mappings(const std::string& server, const std::string& replica) {
  ZKTR_ENTRY("sps_config_mng_c::add_alternate_access_mappings");
  sps_config_c config;
  if (!config.initialize()) {
    ZKTR_PRINT(TR_ERROR, "SPS CONFIG SharePoint not installed.\n");
    return false;
  }
  if (!sps_config_c::add_replica_url(server, replica)) {
    ZKTR_PRINT(TR_ERROR, "SPS CONFIG Failed to add AAMs of SP sites.\n");
    return false;
  }
  return true;
}

bool sps_config_mng_c::initialize() {
  ZKTR_ENTRY("sps_config_mng_c::initialize");
  _ready = false;
  std::string dir;
  if (!(_backup_mode ? get_backup_path(&dir) : get_restore_path(&dir))) return false;
  ZKTR_PRINT(TR_DEBUG, "SPS CONFIG Work directory: [%s].\n", dir.c_str());
  if (_backup_mode) {
    _time_stamp = uint64_t(plat::wall_time_s());
  } else {
    initialize_last_timestamp(_scenario_id, dir, &_time_stamp);
    if (_time_stamp == 0) {
      ZKTR_PRINT(TR_WARNING, "No SPS CONFIG file found for restoration of scenario [%u].\n", _scenario_id);
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "SPS CONFIG time stamp = %llu \n", static_cast<unsigned long long>(_time_stamp));
  _base_name = std::to_string(_scenario_id) + "_" + std::to_string(_time_stamp);
  _work_dir = dir + "/" + _base_name;
  _package_path = _work_dir + ".zkgz";
  if (!sps_cfg_private_dir(_work_dir)) {
    ZKTR_PRINT(TR_ERROR, "SPS CONFIG path [%s] doesn't exist and can't be created.\n", _work_dir.c_str());
    return false;
  }
  // From here the work folder is ours to remove.
  _initialized = true;
  // The IIS manager is asked for whatever the mask: no SharePoint without IIS.
  if (!_iis || !_iis->initialize(_base_name.c_str(), _work_dir.c_str())) {
    ZKTR_PRINT(TR_ERROR, "SPS CONFIG initialize failed on iis_configuration_mng_c::initialize().\n");
    _initialized = false;
    std::error_code ec;
    fs::remove_all(_work_dir, ec);
    return false;
  }
  if (!_services.initialize(_base_name.c_str(), _work_dir.c_str())) {
    ZKTR_PRINT(TR_ERROR, "SPS CONFIG initialize failed on sps_services_mng_c::initialize().\n");
    return false;
  }
  _ready = _registry.initialize(_work_dir.c_str()) && _groups.initialize(_work_dir.c_str());
  return _ready;
}

bool sps_config_mng_c::backup_config(std::vector<std::string>&) {
  _succeeded = false;
  if (!_ready) return false;
  if ((_parts_mask & part_iis) && (!_iis || !_iis->backup_config())) return false;
  if ((_parts_mask & part_services) && !_services.backup_config()) return false;
  if ((_parts_mask & part_search_registry) && !_registry.backup_config()) return false;
  if ((_parts_mask & part_group_members) && !_groups.backup_config()) return false;
  _succeeded = true;
  return true;
}

bool sps_config_mng_c::compress(std::string* path) {
  ZKTR_ENTRY("sps_config_mng_c::compress");
  if (!_ready) return false;
  if (path->empty()) *path = _package_path;
  zlib_zk_c zk;
  if (!zk.compress_dir(_work_dir.c_str(), path->c_str())) return false;
  ::chmod(path->c_str(), 0600);
  return true;
}

bool sps_config_mng_c::set_restore_info(const char* text) {
  _services.config_restore_info(text);
  return true;
}

bool sps_config_mng_c::restore_config(std::vector<std::string>& errors) {
  ZKTR_ENTRY("sps_config_mng_c::restore_config");
  _succeeded = false;
  if (!_ready) return false;
  zlib_zk_c zk;
  if (!zk.uncompress_dir(_package_path.c_str(), _work_dir.c_str())) {
    ZKTR_PRINT(TR_ERROR, "SPS CONFIG Failed to uncompress [%s] to [%s].\n", _package_path.c_str(), _work_dir.c_str());
    return false;
  }
  if ((_parts_mask & part_iis) && (!_iis || !_iis->restore_config())) return false;
  if ((_parts_mask & part_search_registry) && !_registry.restore_config()) return false;
  if ((_parts_mask & part_services) && !_services.restore_config(&errors))
    ZKTR_PRINT(TR_WARNING,
               "Though there is failure during the restoration of SharePoint services, registry restore is still "
               "necessary.\n");
  if ((_parts_mask & part_group_members) && !_groups.restore_config()) return false;
  _succeeded = true;
  return true;
}
