// Gathering the host HA information on this host: network, system and
// cluster facts, the application record of the server type, the join state,
// the DNS and ping checks, the engine's account and rights, the volumes and
// the monitored services.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/moss_discovery.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_info.h"
#include "application_services/log_in_info.h"
#include "application_services/p2v_util.h"
#include "authentication/ad_util.h"
#include "authentication/sid.h"
#include "ms_cluster/ms_cluster.h"
#include "netjoin/netjoin.h"
#include "network_services/service_mng.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_system_info.h"
#include "utl/stream.h"
#include "utl/xml_document.h"
#include "utl/xml_tree.h"

namespace {

// The largest Exchange helper result file read.
constexpr off_t ha_exchange_result_limit = 16 * 1024 * 1024;

const char* ha_true_false(bool v) { return v ? "True" : "False"; }

bool ha_same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string ha_short_name(const std::string& fqdn) { return fqdn.substr(0, fqdn.find('.')); }

// The names of a '|'-separated list, empty pieces skipped.
std::vector<std::string> ha_split_services(const std::string& list) {
  std::vector<std::string> out;
  for (size_t from = 0; from <= list.size();) {
    size_t bar = list.find('|', from);
    if (bar == std::string::npos) bar = list.size();
    if (bar > from) out.push_back(list.substr(from, bar - from));
    from = bar + 1;
  }
  return out;
}

// Windows 2000 and later, as the OS codes number them.
bool ha_joins_domains(int32_t os_code) { return (os_code >= 3 && os_code <= 16) || (os_code >= 1000 && os_code <= 1099); }

// The helper's result file as a path relative to the host root; empty when
// it does not lie beneath it.
std::string ha_beneath_root(const std::string& path) {
  const std::string root = plat::host_root() + "/";
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return "";
  return path.substr(root.size());
}

// Removes the file rel beneath the host root without following a link.
void ha_remove_beneath_root(const std::string& rel) {
  ZKTR_ENTRY("ha_remove_beneath_root");
  if (rel.empty()) return;
  plat::unique_fd root(::open(plat::host_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!(root.get() >= 0)) return;
  const size_t slash = rel.rfind('/');
  plat::unique_fd dir(slash == std::string::npos
                            ? ::dup(root.get())
                            : plat::fs().open_beneath(root.get(), rel.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (!(dir.get() >= 0)) return;
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    ZKTR_PRINT(TR_WARNING, "Unable to delete the Exchange helper's result file %s (%d)\n", rel.c_str(), errno);
}

// The result file's text: a regular file beneath the host root, reached
// without a link, of bounded size.
bool ha_read_beneath_root(const std::string& rel, std::string* text) {
  if (rel.empty()) return false;
  plat::unique_fd root(::open(plat::host_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!(root.get() >= 0)) return false;
  plat::unique_fd fd(plat::fs().open_beneath(root.get(), rel.c_str(), O_RDONLY | O_NOFOLLOW, 0));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > ha_exchange_result_limit)
    return false;
  text->resize(static_cast<size_t>(st.st_size));
  return plat::read_all_at(plat::fs(), fd.get(), text->data(), text->size(), 0);
}

}  // namespace

bool exchange_helper_result(const std::string& file, xml_tree_c& document) {
  const std::string rel = ha_beneath_root(file);
  std::string text;
  const bool loaded = ha_read_beneath_root(rel, &text) && document.load_from_str(text.c_str(), xml_declared(text.c_str()), true);
  ha_remove_beneath_root(rel);
  return loaded;
}

bool ha_info_c::init(ha_info_params_s& params) {
  ZKTR_ENTRY("ha_info_c::init");
  _reset();
  server_type = params.server_type;
  get_info_flags = params.get_info_flags;

  if (get_info_flags & 1) {
    const int kinds = params.get_dns_settings ? 15 : 7;
    auto or_none = [](const std::string& t) { return t.empty() ? nullptr : t.c_str(); };
    if (!_init(or_none(params.host_ip), kinds, or_none(params.verify_script), or_none(params.verify_script_args),
               or_none(params.vm_fqdn)))
      return false;
  }
  print(nullptr);
  ZKTR_PRINT(TR_DEBUG, "\n");
  system_info.init();
  if (!sys_info_n::is_winpe()) system_info.init_vm_info();
  system_info.init_os_serv();
  ZKTR_PRINT(TR_DEBUG, "\n");

  if (_cluster && _cluster->is_cluster()) cluster_info.init();

  bool exchange_failed = false;
  if (server_type == 1)
    _gather_exchange(params, &exchange_failed);
  else
    _gather_application(params);
  if (exchange_failed) return false;

  if (ha_joins_domains(system_info.os_ver_code())) _gather_join_state();
  _try_update_dns_record(params);
  _ping_check(params);
  _gather_account();
  _gather_volumes();
  _gather_customized_services(params.customized_services);
  initialised = true;
  return true;
}

std::string ha_info_c::_sql_peer(const ha_info_params_s& params) const {
  return ha_same_name(params.master_fqdn, fqdn()) ? params.replica_fqdn : params.master_fqdn;
}

void ha_info_c::_trace_sql_status() {
  ZKTR_ENTRY("ha_info_c::_trace_sql_status");
  ZKTR_PRINT(TR_DEBUG, "%s", sql_record.status_text().c_str());
}

void ha_info_c::_gather_application(ha_info_params_s& params) {
  ZKTR_ENTRY("ha_info_c::_gather_application");
  db_conf_c* conf = &params.db_conf;
  const std::string peer = _sql_peer(params);
  switch (server_type) {
    case 0:
    case 12:
      break;
    case 2:
      oracle_record.init(conf, _record_services);
      break;
    case 4:
      sql_record.init(peer.c_str(), conf, params.host_ip.c_str(), _cluster, _record_services);
      _trace_sql_status();
      break;
    case 5:
      iis_record.init(conf);
      ZKTR_PRINT(TR_DEBUG, "%s", iis_record.status_text().c_str());
      break;
    case 6:
      cs_record.init();
      break;
    case 7:
      hyperv_record.init(conf);
      ZKTR_PRINT(TR_DEBUG, "%s", hyperv_record.status_text().c_str());
      break;
    case 8:
      if (!sps_record.init(conf)) break;
      ZKTR_PRINT(TR_DEBUG, "%s", sps_record.status_text().c_str());
      if (sps_record.db_role) {
        // The farm's databases in the form of a SQL Server tree, for this call only.
        xml_tree_c sql_form;
        db_conf_c sql_tree;
        if (moss_discovery_c::build_sql_instance_tree(conf->tree().root(), sql_form) &&
            sql_tree.load_from_item(sql_form.root())) {
          sql_record.init(peer.c_str(), &sql_tree, params.host_ip.c_str(), _cluster, _record_services);
          _trace_sql_status();
        }
      }
      if (sps_record.wfe_role) {
        iis_record.init(nullptr);
        ZKTR_PRINT(TR_DEBUG, "%s", iis_record.status_text().c_str());
      }
      break;
    case 9:
      vtc_record.init(conf, _record_services);
      ZKTR_PRINT(TR_DEBUG, "%s", vtc_record.status_text().c_str());
      if (vtc_record.db_distributed) break;
      if (vtc_record.db_type == 2) {
        oracle_record.init(conf, _record_services);
      } else if (vtc_record.db_type == 1) {
        db_conf_c tree;
        if (vtc_ha_info_c::create_sql_db_tree(conf, &tree))
          sql_record.init(peer.c_str(), &tree, params.host_ip.c_str(), _cluster, _record_services);
        _trace_sql_status();
      }
      break;
    case 10:
      crm_record.init();
      ZKTR_PRINT(TR_DEBUG, "%s", crm_record.status_text().c_str());
      ssrs_record.init(conf);
      ZKTR_PRINT(TR_DEBUG, "%s", ssrs_record.status_text().c_str());
      sql_record.init(peer.c_str(), conf, params.host_ip.c_str(), _cluster, _record_services);
      _trace_sql_status();
      break;
    case 11:
      _gather_full_system(params);
      break;
    default:
      ZKTR_PRINT(TR_WARNING, "Unable to process apllication type %d\n", static_cast<int>(server_type));
      break;
  }
}

// ----- Exchange

bool ha_info_c::_exchange_from_helper(const std::string& server, const std::string& peer, bool exclude_pf) {
  ZKTR_ENTRY("ha_info_c::_exchange_from_helper");
  std::string file, error;
  const bool asked = _exchange && _exchange->init_info(server, peer, exclude_pf, &file, &error);
  // The file is read and removed only beneath the host root, whatever the answer.
  const std::string rel = ha_beneath_root(file);
  if (!file.empty() && rel.empty())
    ZKTR_PRINT(TR_ERROR, "The Exchange helper's result file %s is not below the host root\n", file.c_str());
  bool loaded = false;
  if (asked) {
    std::string text;
    xml_tree_c document;
    if (ha_read_beneath_root(rel, &text) && document.load_from_str(text.c_str(), xml_declared(text.c_str()), true)) {
      exchange_record.read_from_xml(document.root());
      loaded = true;
    } else {
      ZKTR_PRINT(TR_ERROR, "Unable to read the Exchange helper's result file %s\n", file.c_str());
    }
  } else {
    ZKTR_PRINT(TR_ERROR, "The Exchange helper gave no information on %s: %s\n", server.c_str(),
               _exchange ? error.c_str() : "no Exchange support on this host");
  }
  ha_remove_beneath_root(rel);
  return loaded;
}

void ha_info_c::_gather_exchange(ha_info_params_s& params, bool* directory_failed) {
  ZKTR_ENTRY("ha_info_c::_gather_exchange");
  std::string own;
  if (get_info_flags & 1) {
    own = fqdn();
  } else {
    utl_stream_c name;
    if (get_fully_qualified_name(params.host_ip.c_str(), name)) own = name.c_str();
  }
  const uint32_t version = _exchange ? _exchange->version_class() : exchange_support_i::version_unreadable;
  const bool master = ha_same_name(params.master_fqdn, own);
  const std::string master_short = ha_short_name(params.master_fqdn), replica_short = ha_short_name(params.replica_fqdn);
  std::string error;
  if (version < 2) {
    const std::string& server = master ? master_short : replica_short;
    const bool read = _exchange && _exchange->read_directory(exchange_record, server, params.exclude_pf, &error);
    if (!read && master) {
      ZKTR_PRINT(TR_ERROR, "Unable to read the Exchange information of %s: %s\n", server.c_str(), error.c_str());
      *directory_failed = true;
      return;
    }
    ex2k_ha_host_s host;
    host.exchange = _exchange;
    host.cluster = _cluster;
    exchange_record.init_ex((master ? params.replica_fqdn : params.master_fqdn).c_str(), host);
    exchange_record.adopt_records();
    if (read) exchange_record.init_migration();
  } else if (master) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (_exchange_from_helper(master_short, params.replica_fqdn, params.exclude_pf)) break;
      if (_exchange) _exchange->restart_helper_service();
    }
  } else {
    _exchange_from_helper(replica_short, params.master_fqdn, params.exclude_pf);
  }
  const std::string printed = exchange_record.status_text();
  exchange_record.set_redirect_dns_param(static_cast<int>(version));
  zktr.print_long_string(TR_DEBUG, __LINE__, printed.c_str(), printed.size());
}

// ----- full system

void ha_info_c::_gather_full_system(const ha_info_params_s& params) {
  ZKTR_ENTRY("ha_info_c::_gather_full_system");
  const bool source = params.check_for_restore ? params.host_index != 1 : params.host_index == 1;
  p2v_platform_info_s platform;
  if (!source) {
    if (!params.virtual_server.empty()) platform.server = params.virtual_server;
    platform.platform_type = params.platform;
    if (params.platform == 4) {
      platform.server = params.cloud_instance;
      platform.user_name = params.cloud_account;
      platform.password = params.cloud_region;
    } else if (params.platform != 0) {
      const std::string host = plat::utf16_to_utf8(params.virtual_server);
      const std::string port = std::to_string(params.virtual_server_port);
      std::string user, password;
      log_in_info_c store;
      store.load();
      if (store.find_entry_with_port(host.c_str(), port.c_str(), user, password)) {
        platform.user_name = plat::utf8_to_utf16(user);
        platform.password = plat::utf8_to_utf16(password);
      }
      std::fill(password.begin(), password.end(), '\0');
    }
    if (!params.platform_host_id.empty()) platform.compute_resource = params.platform_host_id;
    platform.data_center = params.datacenter_id;
    platform.port = params.virtual_server_port;
    platform.use_ssl = params.virtual_server_use_ssl;
    platform.host_system = params.host_system_id;
    platform.resource_pool = params.resource_id;
    platform.storage = params.storage_id;
    platform.storage_name = params.storage_name;
    platform.preferred_vm_name = params.preferred_name;
    platform.appliance = params.virtual_appliance;
  }
  p2v_record.init(params.p2v_sc_id, params.host_index, params.check_for_restore, params.bmr_restore,
                  params.bmr_reverse_replication, platform, source, plat::utf16_to_utf8(params.recovery_instance_id));
  std::fill(platform.password.begin(), platform.password.end(), u'\0');
}

// ----- membership, account, volumes, services

void ha_info_c::_gather_join_state() {
  ZKTR_ENTRY("ha_info_c::_gather_join_state");
  std::u16string name;
  uint32_t status = 0;
  const uint32_t rc = plat::netjoin::NetGetJoinInformation(nullptr, &name, &status);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to determine join status. Error 0x%x.\n", rc);
    return;
  }
  switch (status) {
    case 0:
      join_status = 0;
      ZKTR_PRINT(TR_DEBUG, "Join Status : Unknown.\n");
      break;
    case 1:
      join_status = 1;
      ZKTR_PRINT(TR_DEBUG, "Join Status : Unjoined.\n");
      break;
    case 2:
      join_status = 2;
      join_string = plat::utf16_to_utf8(name);
      ZKTR_PRINT(TR_DEBUG, "Join Status : Joined to %s Workgroup.\n", join_string.c_str());
      break;
    case 3:
      join_status = 3;
      join_string = plat::utf16_to_utf8(name);
      ZKTR_PRINT(TR_DEBUG, "Join Status : Joined to %s Domain.\n", join_string.c_str());
      break;
    default:
      break;
  }
}

void ha_info_c::_gather_account() {
  ZKTR_ENTRY("ha_info_c::_gather_account");
  utl_stream_c account, domain;
  if (!get_current_user_account(account, domain)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get current user\n");
    return;
  }
  user_name = domain.length() ? std::string(domain.c_str()) + "\\" + account.c_str() : std::string(account.c_str());
  if (user_name.size() > user_name_limit) user_name.resize(user_name_limit);
  is_local_account = ad_util_c::is_iam_local_system();
  ZKTR_PRINT(TR_DEBUG, "Is Local Account : %s.\n", ha_true_false(is_local_account));
  if (is_local_account) {
    is_local_admin = true;
    is_domain_admin = is_enterprise_admin = is_domain_admins_member = false;
  } else {
    is_local_admin = ad_util_c::is_current_user_local_administrator();
    ZKTR_PRINT(TR_DEBUG, "Is Local administrator : %s.\n", ha_true_false(is_local_admin));
    cfg_value_c* off = cfg_find_value("DisableUserCheckInAD", nullptr);
    if (off && off->as_bool()) {
      ZKTR_PRINT(TR_DEBUG, "User check in AD was disabled\n");
      is_domain_admin = is_enterprise_admin = is_domain_admins_member = false;
    } else if (!ad_util_c::is_ldap_server_available()) {
      is_domain_admin = is_enterprise_admin = is_domain_admins_member = false;
    } else {
      bool member = true;
      is_domain_admin = ad_util_c::is_current_user_domain_administrator(&member) && member;
      ZKTR_PRINT(TR_DEBUG, "Is Domain administrator : %s.\n", ha_true_false(is_domain_admin));
      member = true;
      utl_stream_c root;
      is_enterprise_admin = ad_util_c::is_current_user_member_of_enterprise_adminis(&member, root) && member;
      root_domain_name = root.c_str();
      ZKTR_PRINT(TR_DEBUG, "Root Domain : %s.\n", root_domain_name.c_str());
      ZKTR_PRINT(TR_DEBUG, "Is Enterprise admins group member : %s.\n", ha_true_false(is_enterprise_admin));
      member = true;
      is_domain_admins_member = ad_util_c::is_current_user_member_of_domain_adminis(&member) && member;
      ZKTR_PRINT(TR_DEBUG, "Is Domain admins group member : %s.\n", ha_true_false(is_domain_admins_member));
    }
    utl_stream_c local_domain;
    if (get_computer_name(plat::ComputerNameDnsDomain, local_domain)) local_domain_name = local_domain.c_str();
    ZKTR_PRINT(TR_DEBUG, "Local Domain : %s.\n", local_domain_name.c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "User Name %s\n", user_name.c_str());
}

void ha_info_c::_gather_volumes() {
  ZKTR_ENTRY("ha_info_c::_gather_volumes");
  file_system_info_n::init_drives(false);
  utl_stream_c drive;
  for (bool more = file_system_info_n::first_drive(drive); more;
       more = file_system_info_n::next_drive(std::string(drive.c_str()).c_str(), drive)) {
    const uint32_t type = plat::get_drive_type(drive.c_str());
    if (type == plat::DRIVE_UNKNOWN) continue;
    volumes.emplace_back(drive.c_str(), static_cast<int32_t>(type));
  }
}

void ha_info_c::_gather_customized_services(const std::string& list) {
  ZKTR_ENTRY("ha_info_c::_gather_customized_services");
  service_mng_c services;
  for (const std::string& name : ha_split_services(list)) {
    uint32_t state = service_state_unknown;
    bool problem = false;
    utl_stream_c reason;
    // What an earlier call left must not decide this service's state.
    plat::set_last_error(0);
    services.is_auto_start(name.c_str(), &problem, reason, &state);
    if (problem) {
      const uint32_t error = plat::last_error();
      if (error == plat::ERROR_ACCESS_DENIED)
        state = service_access_denied;
      else if (error == plat::ERROR_SERVICE_DOES_NOT_EXIST)
        state = service_missing;
    }
    customized_services.emplace_back(name, state);
  }
}
