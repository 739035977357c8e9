// Starting a kid: the group, scenario and cloud configurations, the
// full-system package and "Run". A configuration for an older engine is
// written beside the original with ".old": it holds credentials in a weaker
// form, so it is made 0600 inside a private directory, never traced, and
// removed on every path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mtk/mix.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "replication/kid_connector.h"
#include "replication/rep_router.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/file_system_info.h"
#include "utl/path.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"

namespace {

constexpr uint32_t platform_ec2 = 4;
constexpr uint32_t version_aes = (16u << 26) | (5u << 20) | (6u << 14);
constexpr uint32_t version_current = (16u << 26) | (5u << 20) | (7u << 14);

int compare_packed(uint32_t a, uint32_t b) {
  static constexpr int shifts[4] = {26, 20, 14, 0};
  static constexpr uint32_t masks[4] = {63, 63, 63, 16383};
  for (int i = 0; i < 4; ++i) {
    const uint32_t x = (a >> shifts[i]) & masks[i], y = (b >> shifts[i]) & masks[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The host path of an engine path ("C:/cfg/x"); a host path stays as it is.
bool host_path_of(const std::string& path, std::string& host) {
  if (plat::map_engine_path(path, &host, false)) return true;
  errno = ENOENT;
  return false;
}

// Writes what save produces at path with mode 0600: inside a directory only
// this user reaches, then moved into place.
template <class Save>

bool write_private(const std::string& path, Save save) {
  // The temporary folder beside the file: made and renamed through its host
  // path, written through its engine path as every scenario file is.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  std::string host_dir, host_target;
  if (!host_path_of(dir, host_dir) || !host_path_of(path, host_target)) return false;
  std::string tpl = host_dir + "/.kid_old_XXXXXX";
  std::vector<char> made(tpl.begin(), tpl.end());
  made.push_back('\0');
  if (!::mkdtemp(made.data())) return false;
  const std::string made_dir = made.data();
  const std::string leaf = made_dir.substr(made_dir.rfind('/') + 1);
  const std::string inner = made_dir + "/f";
  bool ok = save(dir + "/" + leaf + "/f") && plat::fs().fchmodat(AT_FDCWD, inner.c_str(), 0600, 0) == 0 &&
            plat::fs().renameat(AT_FDCWD, inner.c_str(), AT_FDCWD, host_target.c_str(), 0) == 0;
  const int saved = errno;
  plat::fs().unlinkat(AT_FDCWD, inner.c_str(), 0);
  plat::fs().unlinkat(AT_FDCWD, made_dir.c_str(), AT_REMOVEDIR);
  errno = saved;
  return ok;
}

// Whether the file at an engine path exists on this host (the stat is of its
// host path: an engine path read as a host path never exists).
bool exists_at(const std::string& path) {
  std::string host;
  struct stat st;
  return host_path_of(path, host) && plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, 0) == 0;
}

void remove_old(const std::string& path) {
  std::string host;
  if (!path.empty() && host_path_of(path, host)) plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0);
}

}  // namespace

int32_t kid_connector_c::_kid_level() {
  rep_router_c* router = _router();
  rep_duplex_c* d = _duplex();
  if (!router || !d || !d->has_network()) return 0;
  const uint32_t v = d->peer_version();
  if (compare_packed(v, version_current) >= 0) return 4;
  if (compare_packed(v, version_aes) >= 0) return 3;
  return 2;
}

int32_t kid_connector_c::_send_file_to_kid(int32_t kind, const std::string& path, z_data_c& values) {
  rep_duplex_c* d = _duplex();
  if (!d) return zknet_connection_closed;
  z_file_c file(kind, path.c_str(), 'P', 0);
  if (file.data()) file.data()->copy(values);
  return d->send_file_sync(file, nullptr);
}

bool kid_connector_c::_send_group_cfg() {
  ZKTR_ENTRY("kid_connector_c::_send_group_cfg");
  rep_router_c* router = _router();
  char path[path_n::max_path] = "";
  // A scenario of no group has no group file to send.
  if (_group_id == 0) {
    ZKTR_PRINT(TR_DEBUG, "Scenario of no group: no scenario-group config file for %s", _host_name.c_str());
    return true;
  }
  if (!router || !router->create_spool_file_name(zft_group_config, _group_id, 0, path, 0)) return true;
  z_data_c values;
  values.add_generic_value("scen_group_id", _group_id);
  if (_send_file_to_kid(zft_group_config, path, values) == zknet_ok)
    ZKTR_PRINT(TR_LOG, "Scenario-Group Config file %s sent to %s", path, _host_name.c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Unable to send scenario-group config file %s to %s", path, _host_name.c_str());
  return true;
}

bool kid_connector_c::_send_scenario_cfg() {
  ZKTR_ENTRY("kid_connector_c::_send_scenario_cfg");
  rep_router_c* router = _router();
  char buffer[path_n::max_path] = "";
  if (!router || !router->create_spool_file_name(zft_config, _scenario_id, router->host_index(), buffer, 0)) {
    ZKTR_PRINT(TR_ERROR, "Unable to name the config file of scenario %u", _scenario_id);
    return false;
  }
  std::string path = buffer;
  std::string old;
  const int32_t level = _kid_level();
  if (level != 4) {
    ZKTR_PRINT(TR_LOG, "The engine %s host index %d doesn't support AES,send the old scenario file.",
               _host_name.c_str(), static_cast<int>(_host_index));
    old = path + ".old";
    bool saved = false;
    if (_conf) {
      std::unique_ptr<scenario_conf_c> copy;
      {
        multi_reader_lock_c l(_conf->scenario_lock());
        copy = std::make_unique<scenario_conf_c>(*_conf);
      }
      convert_protected_values(level == 3 ? PROTECT_S_TO_F : PROTECT_S_TO_R, copy.get());
      saved = write_private(old, [&](const std::string& p) { return copy->save_signed(p.c_str()); });
    }
    if (!saved) {
      ZKTR_PRINT(TR_ERROR, "Can't save the scenario to old version file %s,the error is %d.", old.c_str(), errno);
      remove_old(old);
      return false;
    }
    path = old;
  }
  z_data_c values;
  values.add_generic_value("ScenarioID", _scenario_id);
  values.add_generic_value("HostIndex", static_cast<unsigned long long>(_host_index));
  const int32_t rc = _send_file_to_kid(zft_config, path, values);
  remove_old(old);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to send config file %s to %s", path.c_str(), _host_name.c_str());
    _disconnect();
    _set_state(cs_connect);
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Config file %s sent to %s", path.c_str(), _host_name.c_str());
  return true;
}

bool kid_connector_c::_send_cloud_cfg() {
  ZKTR_ENTRY("kid_connector_c::_send_cloud_cfg");
  rep_router_c* router = _router();
  if (!router || !_conf) return true;
  bool ec2 = false;
  for (uint64_t h = _conf->first_child_host_index(router->host_index()); h && !ec2;
       h = _conf->next_sibling_host_index(h)) {
    vkf_value_c v;
    _conf->get_host_data(host_row::virtual_platform_type, h, v);
    ec2 = !v.lookup_failed() && v.as_virtual_platform_type() == platform_ec2;
  }
  if (!ec2) return true;
  char buffer[path_n::max_path] = "";
  kid_cloud_accounts_i* accounts = _subsystems ? _subsystems->cloud_accounts() : nullptr;
  auto failed = [&](const std::string& path) {
    ZKTR_PRINT(TR_ERROR, "Unable to send cloud config file %s to %s", path.c_str(), _host_name.c_str());
    _disconnect();
    _set_state(cs_connect);
    return false;
  };
  if (!router->create_spool_file_name(zft_cloud_config, 0, 0, buffer, 0)) return failed("");
  std::string path = buffer;
  if (!exists_at(path)) {
    // Without the cloud-account manager there is no default to write.
    if (!accounts || !accounts->create_default_cloud_config_file(path)) return failed(path);
  }
  std::string old;
  if (_kid_level() < 3) {
    ZKTR_PRINT(TR_LOG, "The engine %s host index %d doesn't support AES,send the old cloud config file.",
               _host_name.c_str(), static_cast<int>(_host_index));
    old = path + ".old";
    const std::string dir = path.substr(0, path.rfind('/'));
    const bool saved = accounts && accounts->load_cloud_config(dir) &&
                       write_private(old, [&](const std::string& p) { return accounts->save_for_older_engine(p); });
    if (!saved) {
      remove_old(old);
      return failed(old);
    }
    path = old;
  }
  z_data_c values;
  values.add_generic_value("HostIndex", static_cast<unsigned long long>(_host_index));
  const int32_t rc = _send_file_to_kid(zft_cloud_config, path, values);
  remove_old(old);
  if (rc != zknet_ok) return failed(path);
  ZKTR_PRINT(TR_LOG, "Cloud config file %s sent to %s", path.c_str(), _host_name.c_str());
  return true;
}

bool kid_connector_c::_create_p2v_metadata() {
  ZKTR_ENTRY("kid_connector_c::_create_p2v_metadata");
  rep_router_c* router = _router();
  if (!router || !_conf) return false;
  const bool p2p = scenario_context_i::conf_flag(_conf, scenario_row::is_p2p);
  const bool recovery = _conf->config_mode() == VKF_MODE_RECOVERY;
  const bool master = router->host_index() == rep_router_c::master_index;
  std::string vm_folder = router->_vm_folder();
  std::replace(vm_folder.begin(), vm_folder.end(), '\\', '/');
  if (!vm_folder.empty() && vm_folder.back() != '/') vm_folder += '/';
  _p2v_metadata_path.clear();
  if (master && recovery && !p2p) {
    if (!scenario_context_i::conf_flag(_conf, scenario_row::is_bmr_restore)) return true;
    const std::string package = vm_folder + "fullsys.pac";
    if (!exists_at(package)) {
      ZKTR_PRINT(TR_ERROR, "p2v metadata %s does not exist", package.c_str());
      return false;
    }
    vkf_value_c v;
    _conf->get_scenario_data(scenario_row::original_id, v);
    const uint32_t original = v.lookup_failed() ? 0 : v.as_uint();
    std::unique_ptr<kid_p2v_controller_i> controller =
        _subsystems ? _subsystems->new_p2v_controller(original, router->host_index(), vm_folder) : nullptr;
    if (!controller) {
      ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (without load configuration)");
      return false;
    }
    if (!controller->repack_and_disk_info(package)) {
      ZKTR_PRINT(TR_ERROR, "Failed to repack the latest disks information.");
      return false;
    }
    _p2v_metadata_path = package;
    return true;
  }
  if (master) {
    std::vector<std::string> roots;
    const uint64_t count = _conf->master_root_dir_count();
    for (uint64_t i = 0; i < count; ++i) {
      root_dir_c root;
      if (!_conf->copy_root_dir(i, 1, root) || !root.path()) {
        ZKTR_PRINT(TR_ERROR, "Get root dir failed! (%d - %d)", static_cast<int>(i), static_cast<int>(count));
        return false;
      }
      std::string r = root.path();
      std::replace(r.begin(), r.end(), '/', '\\');
      roots.push_back(r);
    }
    std::string dir = std::string(mix_n::get_exe_dir() ? mix_n::get_exe_dir() : "") + "/tmp/layout/" +
                      std::to_string(_scenario_id);
    const std::string package = dir + "/fullsys.pac";
    std::unique_ptr<kid_p2v_controller_i> controller =
        _subsystems ? _subsystems->new_p2v_controller(_scenario_id, router->host_index(), vm_folder) : nullptr;
    if (!controller || !file_manipulation_n::create_directory(dir.c_str(), false, false) ||
        !controller->create_packed_disks(roots, package, std::to_string(_host_index))) {
      ZKTR_PRINT(TR_ERROR, "Create disk layout file failed!");
      return false;
    }
    _p2v_metadata_path = package;
    return true;
  }
  if (!recovery) _p2v_metadata_path = vm_folder + "fullsys.pac";
  return true;
}

bool kid_connector_c::_send_p2v_metadata() {
  ZKTR_ENTRY("kid_connector_c::_send_p2v_metadata");
  rep_router_c* router = _router();
  if (!router || !_conf) return false;
  const bool master = router->host_index() == rep_router_c::master_index;
  const bool recovery = _conf->config_mode() == VKF_MODE_RECOVERY;
  if (master && recovery && !scenario_context_i::conf_flag(_conf, scenario_row::is_p2p) &&
      !scenario_context_i::conf_flag(_conf, scenario_row::is_bmr_restore))
    return true;
  uint32_t id = _scenario_id;
  if (master && recovery) {
    vkf_value_c v;
    _conf->get_scenario_data(scenario_row::original_id, v);
    id = v.lookup_failed() ? 0 : v.as_uint();
  }
  z_data_c values;
  values.add_generic_value("ScenarioID", id);
  const int32_t rc = _send_file_to_kid(zft_p2v_metadata, _p2v_metadata_path, values);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to send p2v metadata file %s to %s, err=%s", _p2v_metadata_path.c_str(),
               _host_name.c_str(), zknet_n::status_text(rc));
    _disconnect();
    _set_state(cs_connect);
    return false;
  }
  ZKTR_PRINT(TR_LOG, "p2v metadata file %s sent to %s", _p2v_metadata_path.c_str(), _host_name.c_str());
  return true;
}

bool kid_connector_c::_run_replica() {
  ZKTR_ENTRY("kid_connector_c::_run_replica");
  rep_router_c* router = _router();
  if (!router) return false;
  if (_connection) _connection->abort_sync_files_sending(false);
  _send_group_cfg();
  if (!_send_scenario_cfg()) return false;
  if (_is_full_system() && (!_send_cloud_cfg() || !_send_p2v_metadata())) return false;

  kid_run_values_s run;
  if (!_subsystems || !_subsystems->run_values(run)) {
    run.started_by = router->stats.started_by();
    run.out_of_band = router->stats.out_of_band();
    vkf_value_c v;
    if (_conf) {
      _conf->get_host_data(host_row::host, router->host_index(), v);
      if (!v.lookup_failed() && v.as_text()) run.host = v.as_text();
    }
  }
  z_command_c command(z_cmd::run, 'P', 0);
  command.set_id(utl_n::sequential_number());
  z_data_c* data = command.data();
  data->add_generic_value("started_by", run.started_by.c_str());
  data->add_generic_value("ID", router->stats.get_session_id());
  data->add_generic_value("sync_type", static_cast<int>(run.sync_type));
  data->add_generic_value("StatCache", static_cast<long long>(run.stat_cache));
  if (_conf) {
    ptr_string_list_c types;
    bool complete = true;
    const uint64_t count = _conf->master_root_dir_count();
    for (uint64_t i = 0; i < count && complete; ++i) {
      root_dir_c root;
      if (!_conf->copy_root_dir(i, router->host_index(), root) || !root.path()) {
        ZKTR_PRINT(TR_ERROR, "root dir is incorrect for index:%d", static_cast<int>(router->host_index()));
        complete = false;
        break;
      }
      types.append(file_system_info_n::fs_name_of_path(root.path()), nullptr);
    }
    if (complete) data->add_generic_value("system_type_list", types);
  }
  data->add_generic_value("out_of_band_sync", run.out_of_band);
  data->add_generic_value("host", run.host.c_str());
  data->add_generic_value("unique_id", run.unique_id.c_str());
  utl_stream_c topology;
  base64_encode_block(run.disk_topology.data(), run.disk_topology.size(), topology);
  ZKTR_PRINT(TR_DEBUG, "send disk topology to %s, \n %s\n", _host_name.c_str(),
             topology.c_str() ? topology.c_str() : "");
  data->add_generic_value("disk_topology", topology.c_str() ? topology.c_str() : "");
  if (_conf && _conf->product() == VKF_PRODUCT_HA) {
    kid_ha_core_i* ha = _subsystems ? _subsystems->ha_core() : nullptr;
    data->add_generic_value("HATimestamp", ha ? ha->get_scenario_timestamp(_scenario_id) : 0u);
    data->add_generic_value("CheckNetRes", true);
  }
  _awaited_command_id = command.id();
  _set_state(cs_wait_run);
  if (_send_to_kid(command) == zknet_ok) {
    ZKTR_PRINT(TR_LOG, "Command Run sent to %s", _host_name.c_str());
    _next_attempt_time = _now() + z_command_c::timeout_by_type(z_cmd::run);
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to send command Run sent to %s", _host_name.c_str());
  _awaited_command_id = 0;
  _disconnect();
  _set_state(cs_connect);
  return false;
}
