// Checks of this host before a scenario runs on it: root directories that
// exist (master) or can be made (replica) and do not overlap another
// scenario's, the paths not to replicate for the time being, the scenario's
// account, the host's own addresses and the length of the spool path.
// Each check raises its own notifications and never changes the scenario
// state; the caller stops the scenario on false.
#include <cstring>
#include <string>
#include <vector>

#include "authentication/access_token.h"
#include "authentication/auth_server.h"
#include "authentication/logon_user.h"
#include "application_services/p2v_util.h"
#include "mtk/mix.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/host_root.h"
#include "platform/local_addresses.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "ms_cluster/ms_cluster.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/settings_mng.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/file_system_info.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {

constexpr size_t max_spool_path = 4095;
constexpr const char* install_tmp_mark = "[INSTALL_TMP]";

bool is_sep(char c) { return c == '/' || c == '\\'; }

// A root directory on a drive or volume whose line of the volume table names
// a directory that is not there (a mistyped line), as the user is told of it:
// the root with that line and the table's place; empty when its volume is there.
// Such a directory is never made: an empty one would pass for the volume.
std::string on_missing_volume(const std::string& root) {
  std::string volume, dir;
  if (!plat::missing_volume_dir(root, &volume, &dir)) return {};
  return root + " (" + volume + " = " + dir + " in " + plat::host_path(plat::volumes_file_name) + ")";
}

bool checks_scenario_bool(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return !v.lookup_failed() && !v.is_error() && v.as_bool();
}

// Whether the first n characters agree, letter case and the kind of separator aside.
bool checks_same_prefix(const char* a, const char* b, size_t n) {
  auto fold = [](char c) { return c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < n; ++i)
    if (!a[i] || !b[i] || fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Strictly below the directory: its path without a trailing separator is a
// case-insensitive prefix, followed there by a separator. Both are compared
// in their standard form, so "C:\\d\\x" lies inside "C:/d".
bool lies_inside(const char* dir, const std::string& path) {
  if (!dir || !*dir || path.empty()) return false;
  char d[path_n::max_path], p[path_n::max_path];
  path_n::standard_dir_path(dir, d, sizeof d, true);
  path_n::standard_dir_path(path.c_str(), p, sizeof p, true);
  return path_n::is_file_in_dir(d, p, false, false);
}

// "StatCachePath" (the program's directory by default) and "/StatCache".
std::string stat_cache_dir() {
  cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
  std::string dir = v && v->current_string() ? v->current_string() : "";
  if (dir.empty() && mix_n::get_exe_dir()) dir = mix_n::get_exe_dir();
  return dir + "/StatCache";
}

// One root directory of the asking scenario and, once found, the root
// directory of another scenario on this host that overlaps it.
struct root_dir_conflict_s {
  uint32_t scenario_id = 0;
  uint64_t host_index = 0;
  std::string name;
  std::string path;
  bool case_sensitive = false;
  // The conflicting scenario.
  uint32_t other_id = 0;
  uint64_t other_host = 0;
  std::string other_name;
  std::string other_path;
};

// The shorter path is the directory, the longer one the path tested; the
// longer one's root directory tells whether letter case counts.
bool root_dirs_overlap(const char* a, bool a_case_sensitive, const char* b, bool b_case_sensitive) {
  if (utl_n::is_disk_run_mode()) return path_n::pathcmp(a, b) == 0;
  const bool a_shorter = std::strlen(a) <= std::strlen(b);
  return path_n::is_file_in_dir(a_shorter ? a : b, a_shorter ? b : a, a_shorter ? b_case_sensitive : a_case_sensitive,
                                true);
}

// Runs under the repository's lock for each scenario object of this host.
bool root_dir_conflicts(replicator_c* other, void* data) {
  ZKTR_ENTRY("replicator_c::_check_rd_for_conflict");
  auto* q = static_cast<root_dir_conflict_s*>(data);
  if (other->scenario_id() == q->scenario_id || other->is_master()) return false;
  bool pending = false;
  const int32_t state = other->stats.get_state(&pending);
  if (state == scenario_stats_c::st_stop || state == scenario_stats_c::st_unknown ||
      (state == scenario_stats_c::st_running && pending))
    return false;
  mtk_lock_c l(&other->conf_lock());
  scenario_conf_c* conf = other->conf();
  if (!conf) {
    ZKTR_PRINT(TR_WARNING, "scenario %u (state %d) has no config object during root directory checking for scenario %u!\n",
               other->scenario_id(), state, q->scenario_id);
    return false;
  }
  const uint64_t count = conf->master_root_dir_count();
  for (uint64_t i = 0; i < count; ++i) {
    root_dir_c root;
    if (!conf->copy_root_dir(i, other->host_index(), root) || !root.path() || !*root.path()) continue;
    if (!root_dirs_overlap(q->path.c_str(), q->case_sensitive, root.path(), root.is_case_sensitive())) continue;
    q->other_id = other->scenario_id();
    q->other_host = other->host_index();
    const char* name = conf->get_scenario_name();
    q->other_name = name ? name : "";
    q->other_path = root.path();
    return true;
  }
  return false;
}

// The folders at which volumes are mounted strictly below the directory,
// relative to it, with backslashes.
std::vector<std::string> mount_points_below(const char* dir) {
  std::vector<std::string> out;
  std::string volume_root;
  if (!dir || !plat::get_volume_path_name(dir, &volume_root)) return out;
  std::vector<std::string> relative;
  if (!plat::find_volume_mount_points(volume_root, &relative)) return out;
  char standard_dir[path_n::max_path];
  path_n::standard_dir_path(dir, standard_dir, sizeof standard_dir, true);
  for (const std::string& r : relative) {
    std::string full = volume_root;
    if (!full.empty() && !is_sep(full.back())) full += '\\';
    full += r;
    if (!lies_inside(standard_dir, full)) continue;
    char standard[path_n::max_path];
    path_n::standard_dir_path(full.c_str(), standard, sizeof standard, true);
    std::string rest = standard + std::strlen(standard_dir);
    while (!rest.empty() && is_sep(rest.front())) rest.erase(0, 1);
    for (char& c : rest)
      if (c == '/') c = '\\';
    if (!rest.empty()) out.push_back(rest);
  }
  return out;
}

// A logged-on account for the scenario's checks; the password never leaves here.
class scenario_logon_c {
 public:
  scenario_logon_c(scenario_conf_c& conf, uint64_t host) {
    utl_stream_c domain, user, password;
    // A user "DOMAIN\name" is split there by the configuration.
    if (conf.get_user_credential(host, domain, user, password))
      _token = logon_user_n::logon(domain.length() ? domain.c_str() : nullptr, user.c_str(), password.c_str());
  }
  ~scenario_logon_c() { logon_user_n::logoff(_token); }
  scenario_logon_c(const scenario_logon_c&) = delete;
  scenario_logon_c& operator=(const scenario_logon_c&) = delete;
  plat::token_t token() const { return _token; }

 private:
  plat::token_t _token = nullptr;
};

// Where both permission checks start. False, with the check's result in
// *passed, when it ends there: switched off (also on a rescue system), no
// configuration, the user or password wrong, or the user an administrator.
bool begin_permission_check(replicator_c& r, scenario_conf_c* conf, uint64_t host, bool on, const char* side,
                            std::unique_ptr<scenario_logon_c>& logon, bool* passed) {
  ZKTR_ENTRY("begin_permission_check");
  *passed = true;
  if (!on || sys_info_n::is_winpe()) {
    ZKTR_PRINT(TR_DEBUG, "The %s doesn't enable the authentication\n", side);
    return false;
  }
  *passed = false;
  if (!conf) return false;
  logon = std::make_unique<scenario_logon_c>(*conf, host);
  if (!logon->token()) {
    r._notify("ER09401", {});
    ZKTR_PRINT(TR_ERROR, "The user or password is wrong");
    return false;
  }
  *passed = is_token_member_of_administrators(logon->token());
  return !*passed;
}

}  // namespace

// ===== root directories

bool replicator_c::_check_root_dirs() {
  ZKTR_ENTRY("replicator_c::_check_root_dirs");
  scenario_conf_c* conf = this->conf();
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "Scenario %u has no configuration to check its root directories\n", _scenario_id);
    return false;
  }
  const uint32_t application = conf->application();
  const bool recovery = conf->config_mode() == VKF_MODE_RECOVERY;
  if (application == VKF_APP_HYPER_V && !recovery) {
    utl_stream_c folder;
    conf->get_hyper_v_vm_master_config_folder(folder);
  }
  char tmp[path_n::max_path] = "";
  utl_n::get_tmp_dir(tmp);

  // The installation's temporary directory: its path is made real here.
  auto take_install_tmp_dir = [&](uint64_t index, root_dir_c& root, bool full_access) {
    std::string path = root.path();
    const size_t at = path.find(install_tmp_mark);
    if (at != std::string::npos) path.replace(at, std::strlen(install_tmp_mark), tmp);
    if (!file_manipulation_n::if_exists(path.c_str()) &&
        !file_manipulation_n::create_directory(path.c_str(), false, full_access)) {
      const uint32_t code = plat::last_error();
      if (is_master()) {
        _notify("CR00015", {path});
      } else if (code) {
        plat::set_last_error(code);
        _notify("CR00008", {path});
      } else {
        _notify("CR00553", {path});
      }
      return false;
    }
    root.set_path(path.c_str());
    conf->set_root_dir(index, _host_index, root);
    return true;
  };

  const uint64_t count = conf->master_root_dir_count();
  const bool master = is_master();
  if (!master && application == VKF_APP_FULL_SYSTEM && !recovery)
    return _check_vm_working_dir() && _check_vm_storage();

  for (uint64_t i = 0; i < count; ++i) {
    root_dir_c root;
    if (!conf->copy_root_dir(i, _host_index, root) || !root.path()) continue;
    if (root.is_install_tmp_dir()) {
      if (!take_install_tmp_dir(i, root, !master)) return false;
    } else if (const std::string shown = on_missing_volume(root.path()); !shown.empty()) {
      _notify(master ? "CR00015" : "CR00553", {shown});
      return false;
    } else if (master) {
      // A short name would let the filter miss changes made under the long
      // one, and it hides whether the directory itself is there.
      bool failed = false;
      if (path_n::is_short_name(root.path(), &failed)) {
        _notify("CR00016", {root.path()});
        return false;
      }
      if (failed) ZKTR_PRINT(TR_WARNING, "Unable to determine if path %s is a 8.3 name\n", root.path());
      if (!file_manipulation_n::if_exists(root.path())) {
        _notify("CR00015", {root.path()});
        return false;
      }
    } else {
      const std::string path = root.path();
      if (!file_manipulation_n::create_directory(path.c_str(), false, true)) {
        uint32_t code = plat::last_error();
        if (code == plat::ERROR_NOT_READY) {
          // A clustered disk that is just coming online.
          ms_cluster_c* cluster = engine_env().cluster.load();
          if (cluster && cluster->is_cluster()) {
            if (file_manipulation_n::create_directory(path.c_str(), false, true)) continue;
            code = plat::last_error();
          }
        }
        if (code) {
          plat::set_last_error(code);
          _notify("CR00008", {path});
        } else {
          _notify("CR00553", {path});
        }
        return false;
      }
      root_dir_conflict_s query;
      query.scenario_id = _scenario_id;
      query.host_index = _host_index;
      const char* name = conf->get_scenario_name();
      query.name = name ? name : "";
      query.path = path;
      query.case_sensitive = root.is_case_sensitive();
      // Not under this scenario's lock: the repository's lock comes first.
      replicators_repository_c* repository = engine_env().repository.load();
      if (repository && repository->find_if(&root_dir_conflicts, &query)) {
        // Both scenarios go on; whoever manages them is told of the overlap.
        _notify("WR02155", {query.path, query.other_name});
        notifier_c::notify(query.other_id, query.other_host, "WR02155", {query.other_path, query.name});
      }
    }
    _add_temporary_excludes(i);
  }
  return true;
}

void replicator_c::_add_temporary_excludes(uint64_t index) {
  ZKTR_ENTRY("replicator_c::_add_temporary_excludes");
  scenario_conf_c* conf = this->conf();
  if (!conf) return;
  root_dir_c root;
  if (!conf->copy_root_dir(index, _host_index, root)) return;
  const char* path = root.path();
  ptr_string_list_c paths;
  auto exclude_inside = [&](const std::string& p) {
    if (lies_inside(path, p)) paths.append(p.c_str(), nullptr);
  };
  exclude_inside(_spool_text);
  bool changed = false;
  if (is_master()) {
    exclude_inside(_vaze_text);
    exclude_inside(_layout_text);
    // Outside the root an exclude means nothing: only one inside it is added.
    exclude_inside(stat_cache_dir());
    // This host's volumes hold no Windows installation: no special temporary folders.
    const bool full_system = conf->application() == VKF_APP_FULL_SYSTEM && conf->config_mode() != VKF_MODE_RECOVERY;
    if (path && (full_system || checks_scenario_bool(*conf, scenario_row::is_bmr_restore))) {
      for (const std::string& mount_point : mount_points_below(path)) {
        std::string at = path;
        if (!at.empty() && !is_sep(at.back())) at += '\\';
        at += mount_point;
        paths.append(at.c_str(), nullptr);
        char volume[path_n::max_path] = "";
        if (file_system_info_n::get_volume_name_for_volume_mount_point((at + "\\").c_str(), volume, sizeof volume))
          _adjust_excludes_on_mount_points(root.get_filter(root_dir_c::filter_c::dir_path), mount_point.c_str(),
                                           volume);
      }
    }
  }
  if (path && *path) paths.append((std::string(path) + "/.zktmp").c_str(), nullptr);
  if (path && (checks_scenario_bool(*conf, scenario_row::keldrane_q5q_integrated) ||
               checks_scenario_bool(*conf, scenario_row::vossmere_integrated))) {
    paths.append((std::string(path) + "\\.qv_zk_prefix").c_str(), nullptr);
    changed |= root._add_expression(root_dir_c::filter_c::dir_regexpr, ".qv_zk_prefix");
    changed |= root._add_expression(root_dir_c::filter_c::dir_regexpr, "VCM-bitmap");
  }
  if (root._add_temp_exclude_filt(&paths) > 0) changed = true;
  if (changed) conf->set_root_dir(index, _host_index, root);
}

void replicator_c::_adjust_excludes_on_mount_points(const root_dir_c::filter_c* dir_path, const char* mount_point,
                                                    const char* volume_name) {
  ZKTR_ENTRY("replicator_c::_adjust_excludes_on_mount_points");
  if (!dir_path || !mount_point || !*mount_point || !volume_name || !*volume_name) return;
  scenario_conf_c* conf = this->conf();
  if (!conf) return;
  // The volume name ends with its separator, which root paths lack.
  const size_t volume_length = std::strlen(volume_name) - 1;
  size_t mount_length = std::strlen(mount_point);
  while (mount_length && is_sep(mount_point[mount_length - 1])) --mount_length;
  const uint64_t count = conf->master_root_dir_count();
  for (uint64_t i = 0; i < count; ++i) {
    root_dir_c root;
    if (!conf->copy_root_dir(i, _host_index, root) || !root.path()) continue;
    if (volume_length == 0 || !checks_same_prefix(root.path(), volume_name, volume_length)) continue;
    root.set_filter_exclude(root_dir_c::filter_c::dir_path, dir_path->is_exclude());
    bool added = false;
    for (size_t e = 0; e < dir_path->count(); ++e) {
      const char* expression = dir_path->at(e);
      if (!expression || std::strlen(expression) <= mount_length || !checks_same_prefix(expression, mount_point, mount_length))
        continue;
      const char* rest = expression + mount_length;
      if (!is_sep(*rest)) continue;
      ++rest;
      if (*rest && root._add_expression(root_dir_c::filter_c::dir_path, rest)) added = true;
    }
    if (added) conf->set_root_dir(i, _host_index, root);
  }
}

// ===== folders of a full-system replica

bool replicator_c::_check_vm_working_dir() {
  ZKTR_ENTRY("replicator_c::_check_vm_working_dir");
  const std::string folder = _vm_folder();
  if (folder.empty()) {
    ZKTR_PRINT(TR_ERROR, "Local virtual machine directory is empty.\n");
    return false;
  }
  if (!file_manipulation_n::create_directory(folder.c_str(), false, true)) {
    _notify("CR01491", {folder});
    return false;
  }
  return true;
}

bool replicator_c::_check_vm_storage() {
  ZKTR_ENTRY("replicator_c::_check_vm_storage");
  p2v_platform_info_s info;
  {
    mtk_lock_c l(&conf_lock());
    if (!conf()) return false;
    p2v_util_c::get_virtual_platform_info(*conf(), _host_index, info);
  }
  // Only a Hyper-V replica keeps its disks in a folder of this host.
  if (info.platform_type != 0) return true;
  const std::string folder = plat::utf16_to_utf8(info.storage);
  if (!file_manipulation_n::create_directory(folder.c_str(), false, true)) {
    _notify("CR01491", {folder});
    return false;
  }
  return true;
}

void replicator_c::_on_command_p2v_data(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_on_command_p2v_data");
  // Accepted: what the command carries is not used.
  ZKTR_PRINT(TR_DEBUG, "%s accepted for scenario %u\n", z_command_c::name_by_type(command.get_type()), _scenario_id);
}

// ===== accounts

bool replicator_c::_check_master_account_permission(scenario_conf_c* conf) {
  ZKTR_ENTRY("replicator_c::_check_master_account_permission");
  std::unique_ptr<scenario_logon_c> logon;
  bool result = false;
  if (!begin_permission_check(*this, conf, _host_index, cfg_get_bool("EnableMasterAuth", true), "master", logon,
                              &result))
    return result;
  authentication_server_c server;
  authentication_server_c::response_s record;
  if (server._check_perm_after_auth(logon->token(), &record) == perm_super_user) return true;
  _notify("ER09401", {});
  ZKTR_PRINT(TR_ERROR, "The user is not member of tdx users group.");
  return false;
}

bool replicator_c::_check_root_dir_permission(scenario_conf_c* conf) {
  ZKTR_ENTRY("replicator_c::_check_root_dir_permission");
  std::unique_ptr<scenario_logon_c> logon;
  bool result = false;
  if (!begin_permission_check(*this, conf, _host_index,
                              cfg_get_bool("EnableAuth", true) && !utl_n::is_disk_run_mode(), "replica", logon,
                              &result))
    return result;
  if (cfg_get_bool("OnlyAdminCanRunScript", true) && conf->has_scripts_for_host(_host_index)) {
    _notify("ER09404", {});
    return false;
  }
  if (cfg_get_bool("DisableRootdirPermAuth", true)) return true;
  const bool full_system = conf->application() == VKF_APP_FULL_SYSTEM && conf->config_mode() != VKF_MODE_RECOVERY &&
                           !checks_scenario_bool(*conf, scenario_row::is_p2p);
  bool passed = true;
  const uint64_t count = conf->master_root_dir_count();
  for (uint64_t i = 0; i < count; ++i) {
    root_dir_c root;
    if (!conf->copy_root_dir(i, _host_index, root) || !root.path()) continue;
    std::string path = root.path();
    bool last = false;
    if (full_system) {
      const std::string folder = _vm_folder();
      if (!folder.empty()) {
        // The replica's data lives in the virtual machine's folder.
        _check_vm_working_dir();
        path = folder;
        last = true;
      }
    }
    if (!user_has_full_access(logon->token(), path.c_str())) {
      _notify("ER09402", {path});
      ZKTR_PRINT(TR_ERROR, "The user has no permission to access the root directory %s", root.path());
      passed = false;
    }
    if (last) break;
  }
  return passed;
}

// ===== addresses and spool

bool replicator_c::_check_host_addresses() {
  ZKTR_ENTRY("replicator_c::_check_host_addresses");
  std::string ip, data_ip;
  return !_host_addresses(&ip, &data_ip) || _own_addresses(ip, data_ip);
}

bool replicator_c::_host_addresses(std::string* ip, std::string* data_ip) {
  scenario_conf_c* conf = this->conf();
  if (!conf) return false;
  *data_ip = conf->host_text(host_row::data_ip, _host_index);
  // A name, not an address, is resolved where it is used: nothing to check here.
  if (!utl_n::is_valid_ip_string(data_ip->c_str())) return false;
  *ip = conf->host_text(host_row::ip, _host_index);
  return true;
}

bool replicator_c::_own_addresses(const std::string& ip, const std::string& data_ip) {
  // Freshly collected: addresses come and go while the engine runs. The
  // interfaces', not the name's: a name may resolve to none of them.
  std::vector<uint32_t> own;
  const bool known = plat::get_interface_ip_addresses(&own);
  auto present = [&](const std::string& text) {
    const uint32_t address = utl_n::string_to_ip(text.c_str());
    if (!known || address == 0) return false;
    for (uint32_t a : own)
      if (a == address) return true;
    return false;
  };
  if (present(data_ip) && present(ip)) return true;
  _notify("WR03100", {ip, data_ip});
  return false;
}

bool replicator_c::_check_spool_config() {
  ZKTR_ENTRY("replicator_c::_check_spool_config");
  std::string spool;
  if (cfg_value_c* v = cfg_find_value("SpoolDirectory", nullptr); v && v->current_string()) {
    spool = v->current_string();
  } else if (scenario_conf_c* conf = this->conf()) {
    spool = conf->host_text(host_row::spool_directory, _host_index);
  }
  if (spool.size() <= max_spool_path) return true;
  ZKTR_PRINT(TR_ERROR, "Spool directory length exceeds %d bytes for scenario %u host index %d.\n",
             static_cast<int>(max_spool_path), _scenario_id, static_cast<int>(_host_index));
  _notify("ER00636", {std::to_string(max_spool_path)});
  return false;
}
