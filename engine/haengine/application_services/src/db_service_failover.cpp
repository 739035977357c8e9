// The application brought up on a replica that took over: its services, then
// what makes clients find it here (service principal names, aliases, sites,
// the database started, the virtual machine registered), one step per type.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "application_db/rs_mng.h"
#include "application_db/sqlmng.h"
#include "application_discovery/oracle_discovery.h"
#include "application_discovery/vtc_mng.h"
#include "application_services/db_service_mng.h"
#include "db_service_tree.h"
#include "application_services/hyperv_switchover.h"
#include "application_services/oracle_ha_info.h"
#include "authentication/net_names.h"
#include "authentication/ntdsapi.h"
#include "platform/clock.h"
#include "platform/volumes.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vm_network_mapping.h"
#include "sharepoint_iis/iis_mng.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

constexpr uint32_t svfo_dc_sync_ms = 120000;
constexpr int svfo_oradim_attempts = 10;
constexpr int64_t svfo_oradim_pause_ms = 20000;
constexpr uint32_t svfo_oradim_running = 15;
constexpr int64_t svfo_crm_retry_ms = 5000;

void svfo_message(ptr_string_list_c& messages, const std::string& text) {
  messages.append(text.c_str(), svm::as_data(svm::no_value));
}

std::string svfo_text(scenario_conf_c& scenario, uint32_t row) {
  vkf_value_c v;
  return scenario.get_scenario_data(row, v).text_or_empty();
}

db_conf_c* svfo_tree(scenario_conf_c& scenario) {
  return dynamic_cast<db_conf_c*>(scenario.get_generic_object(db_conf_c::object_id));
}

bool svfo_rename(scenario_conf_c& scenario) { return scenario.scenario_flag(scenario_row::switch_comp_name_status); }


// A host name that may become part of a service principal name: letters,
// digits, '-', '.' and '_', at most a DNS name's length.
bool svfo_spn_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool svfo_port_ok(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  for (unsigned char c : port)
    if (!std::isdigit(c)) return false;
  const unsigned long n = std::stoul(port);
  return n > 0 && n <= 65535;
}

// The Oracle home as a directory of the drive table: a drive path without
// "..", not a host path, mapped to an existing directory.
bool svfo_home_ok(const std::string& home, std::string* host) {
  if (home.size() < 3 || !std::isalpha(static_cast<unsigned char>(home[0])) || home[1] != ':') return false;
  if (home.find("..") != std::string::npos || home.find('\0') != std::string::npos) return false;
  if (!plat::map_engine_path(home, host, false)) return false;
  struct stat st{};
  return ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool db_service_mng_c::_failover_scenario_ok(scenario_conf_c& scenario, int32_t type, ptr_string_list_c& messages,
                                             const char* text) {
  if (scenario.product() == VKF_PRODUCT_HA && int32_t(scenario.application()) == type) return true;
  svfo_message(messages, text ? std::string(text) : message_c("SF00149").text());
  return false;
}

bool db_service_mng_c::_failover_start(ptr_string_list_c& list, scenario_conf_c& scenario,
                                       ptr_string_list_c& messages) {
  utl_stream_c ip, err;
  scenario.get_host_data_ip(1, ip);
  if (start_services(list, ip.c_str() ? ip.c_str() : "", err, false)) return true;
  if (err.c_str() && *err.c_str()) svfo_message(messages, err.c_str());
  return false;
}

bool db_service_mng_c::_failover_move_sql_spn(const char* instance, scenario_conf_c& scenario, string_list_c& dcs,
                                              ptr_string_list_c& messages, const char* success_format) {
  ZKTR_ENTRY("db_service_mng_c::_failover_move_sql_spn");
  utl_stream_c service, agent;
  sql_mng_c::sql_instance_service_names(instance, service, agent);
  // Under a domain account the names belong to that account.
  if (!service.c_str() || !*service.c_str() || !is_service_run_as_la(service.c_str())) return true;
  utl_stream_c port;
  if (!sql_mng_c::get_instance_port(instance, port) || !svfo_port_ok(port.c_str() ? port.c_str() : "")) {
    ZKTR_PRINT(TR_WARNING, "Unable to read the TCP port of %s.\n", instance);
    return true;
  }
  const std::string master = svfo_text(scenario, scenario_row::switchover_master_fq_name);
  const std::string replica = svfo_text(scenario, scenario_row::switchover_replica_fq_name);
  utl_stream_c err;
  if (!svfo_spn_name_ok(master) || !svfo_spn_name_ok(replica)) {
    svfo_message(messages, message_c("SF00086").text());
    return false;
  }
  if (!sql_mng_c::switch_sql_spn(master.c_str(), replica.c_str(), port.c_str(), &dcs, err, 0, true)) {
    svfo_message(messages, err.c_str() ? err.c_str() : "");
    return false;
  }
  ZKTR_PRINT(TR_NOTE, success_format, instance);
  return true;
}

void db_service_mng_c::_failover_sync_dcs(string_list_c& dcs) {
  const uint64_t n = dcs.num_strings();
  uint64_t i = 0;
  for (const char* dc = dcs.first_string(); dc && i < n; dc = dcs.next_string(), ++i)
    ntdsapi_c::async_sync_dc_context(svfo_dc_sync_ms, "defaultNamingContext", dc);
}

bool db_service_mng_c::start_db_after_failover(const char* instance, scenario_conf_c* scenario,
                                               ptr_string_list_c& list, ptr_string_list_c& messages, bool* reached,
                                               bool build_list, bool keep_going) {
  ZKTR_ENTRY("db_service_mng_c::start_db_after_failover");
  if (reached) *reached = false;
  if (!scenario) return false;
  db_conf_c* tree = svfo_tree(*scenario);
  if (reached) *reached = true;
  const int32_t type = int32_t(scenario->application());
  if (build_list && !list.first()) {
    ptr_string_list_c local;
    utl_stream_c err;
    if (!_fill_autorun_service_list(instance, type, tree, local, err)) {
      if (err.c_str() && *err.c_str()) svfo_message(messages, err.c_str());
      return false;
    }
    verify_service_list(instance, type, tree, local);
    if (!list.first())
      for (const void* d = local.first(); d; d = local.next()) list.append(local.get_current_name(), d);
  }
  if (type == app_crm) _order_crm_service_list(list);
  if (type > app_custom) {
    svfo_message(messages, std::string(message_c("SF00125").text()) + "[" + std::to_string(type) + "]");
    return false;
  }
  bool ok = true;
  switch (type) {
    case app_exchange: {
      bool renamed = false;
      ok = _start_ex2k_after_failover(list, *scenario, messages, reached, keep_going, &renamed);
      if (!ok && renamed) ZKTR_PRINT(TR_ERROR, "The Exchange databases were renamed before the start failed.\n");
      break;
    }
    case app_sharepoint:
      ok = _start_sharepoint_after_failover(list, *scenario, messages, keep_going);
      break;
    case app_oracle:
      ok = _start_oracle_after_failover(instance, *scenario, list, messages);
      break;
    case app_sql:
      ok = _start_mssql_after_failover(instance, *scenario, list, messages, keep_going);
      break;
    case app_iis:
      _start_iis_after_failover(*scenario, list, messages);
      break;
    case app_control_service:
      ok = _start_cs_after_failover(*scenario, list, messages);
      break;
    case app_hyperv:
      ok = _start_vm_after_failover(instance, *scenario, list, messages, keep_going);
      break;
    case app_vcenter:
      ok = _start_vcenter_after_failover(*scenario, list, messages, keep_going);
      break;
    case app_crm:
      ok = _start_crm_after_failover(*scenario, list, messages, keep_going);
      break;
    case app_custom:
      ok = _start_genericapp_after_failover(*scenario, list, messages, keep_going);
      break;
    default:
      break;
  }
  return ok;
}

bool db_service_mng_c::_start_iis_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list,
                                                 ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_start_iis_after_failover");
  if (!_failover_scenario_ok(scenario, app_iis, messages)) return false;
  if (!_failover_start(list, scenario, messages)) return false;
  utl_stream_c ip;
  scenario.get_host_data_ip(1, ip);
  return _start_stop_iis_sites(svfo_tree(scenario), ip.c_str() ? ip.c_str() : "", messages, true);
}

bool db_service_mng_c::_start_cs_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list,
                                                ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_start_cs_after_failover");
  if (!_failover_scenario_ok(scenario, app_control_service, messages, "Scenario parameters are not consistent."))
    return false;
  return _failover_start(list, scenario, messages);
}

bool db_service_mng_c::_start_genericapp_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list,
                                                        ptr_string_list_c& messages, bool) {
  ZKTR_ENTRY("db_service_mng_c::_start_genericapp_after_failover");
  if (!_failover_scenario_ok(scenario, app_custom, messages)) return false;
  return _failover_start(list, scenario, messages);
}

bool db_service_mng_c::_start_mssql_after_failover(const char* instance, scenario_conf_c& scenario,
                                                   ptr_string_list_c& list, ptr_string_list_c& messages,
                                                   bool keep_going) {
  ZKTR_ENTRY("db_service_mng_c::_start_mssql_after_failover");
  if (!_failover_scenario_ok(scenario, app_sql, messages)) return false;
  const bool started = _failover_start(list, scenario, messages);
  if (!started && !keep_going) return false;
  if (svfo_rename(scenario)) return started;
  const char* format = "Successfully updated MSSQL Serves properties for instance %s .\n";
  string_list_c dcs;
  if (instance && *instance) {
    if (_failover_move_sql_spn(instance, scenario, dcs, messages, format)) _failover_sync_dcs(dcs);
    return started;
  }
  utl_stream_c ip;
  scenario.get_host_data_ip(1, ip);
  ptr_string_list_c instances;
  if (!sql_mng_c::get_all_sql_instances(instances, ip.c_str() ? ip.c_str() : "", _cluster)) {
    ZKTR_PRINT(TR_ERROR, "Unable to detect MSSQL Server instances.\n");
    return started;
  }
  std::vector<std::string> names;
  for (const void* d = instances.first(); d; d = instances.next()) names.push_back(instances.get_current_name());
  for (const std::string& n : names) _failover_move_sql_spn(n.c_str(), scenario, dcs, messages, format);
  _failover_sync_dcs(dcs);
  return started;
}

bool db_service_mng_c::_run_oradim(const std::string& home, const std::string& sid, uint32_t wait_s) {
  ZKTR_ENTRY("db_service_mng_c::_run_oradim");
  const std::string program = home + "/BIN/Oradim.exe";
  const std::string shown = program + " -sid " + sid;
  for (int attempt = 1; attempt <= svfo_oradim_attempts; ++attempt) {
    if (attempt > 1) plat::sleep_for_ms(svfo_oradim_pause_ms);
    ZKTR_PRINT(TR_NOTE, "Executing script %s.\n", shown.c_str());
    exec_c run(program.c_str());
    exec_c::quoted_args_c args(program.c_str());
    args.add_argument("-startup", false);
    args.add_argument("-sid", false);
    args.add_argument(sid.c_str(), false);
    if (!run.execute_script(&args, true, true, false, true)) {
      ZKTR_PRINT(TR_ERROR, "Unable to execute script %s \n", shown.c_str());
      return false;
    }
    uint32_t code = 0;
    if (!run.wait(int(wait_s), &code, nullptr)) {
      ZKTR_PRINT(TR_ERROR, "Script %s did not finish execution in %d seconds\n", shown.c_str(), int(wait_s));
      ZKTR_PRINT(TR_ERROR, "Terminate script %s execution\n", shown.c_str());
      run.terminate_now();
      continue;
    }
    if (code == 0) {
      ZKTR_PRINT(TR_NOTE, "Script %s executed successfully.\n", shown.c_str());
      return true;
    }
    if (code == svfo_oradim_running) {
      ZKTR_PRINT(TR_NOTE, "Script %s executed; return code is DIM-%04d, which means ORACLE is already-running.\n",
                 shown.c_str(), int(code));
      return true;
    }
    ZKTR_PRINT(TR_ERROR, "Script %s executed; return code is %04d.\n", shown.c_str(), int(code));
    ptr_list_ct<utl_stream_c> out, err;
    if (run.get_output(&out, &err)) {
      for (utl_stream_c* l = out.first(); l; l = out.next(l)) ZKTR_PRINT(TR_ERROR, "Script Output:%s\n", l->c_str());
      for (utl_stream_c* l = err.first(); l; l = err.next(l)) ZKTR_PRINT(TR_ERROR, "Script Error:%s\n", l->c_str());
    }
  }
  return false;
}

bool db_service_mng_c::_find_oracle_instance(db_conf_c* tree, const char* sid, std::string& home) {
  home.clear();
  if (!sid) return false;
  for (const xml_item_c* n : db_service_selected_nodes(tree, "dbinstance")) {
    const char* name = n->attribute_text("name");
    if (!name || strcasecmp(name, sid) != 0) continue;
    const char* h = n->attribute_text("home_path");
    home = h ? h : "";
    return true;
  }
  return false;
}

bool db_service_mng_c::_oradim_args_ok(const std::string& sid, const std::string& home) {
  std::string host;
  return ora_discovery_n::is_valid_sid(sid) && svfo_home_ok(home, &host);
}

bool db_service_mng_c::_start_oracle_after_failover(const char* sid, scenario_conf_c& scenario,
                                                    ptr_string_list_c& list, ptr_string_list_c& messages) {
  ZKTR_ENTRY("db_service_mng_c::_start_oracle_after_failover");
  if (!_failover_scenario_ok(scenario, app_oracle, messages)) return false;
  if (!_failover_start(list, scenario, messages)) return false;
  db_conf_c* tree = svfo_tree(scenario);
  if (sys_info_n::is_64_os() || !tree || !sid || !*sid) return true;
  std::string home;
  if (!_find_oracle_instance(tree, sid, home)) {
    ZKTR_PRINT(TR_WARNING, "Unable to find instance name %s in instance list.\n", sid);
    return true;
  }
  if (home.empty()) return true;
  uint32_t version = 0, release = 0;
  if (!oracle_ha_n::get_ora_version(home, &version, &release) || version != 10) return true;
  if (!_oradim_args_ok(sid, home)) {
    ZKTR_PRINT(TR_ERROR, "Refusing to start Oracle: SID or home of %s is not usable.\n", sid);
    return false;
  }
  return _run_oradim(home, sid, cfg_get_uint("StartDBTimeout", 15) * 60);
}

bool db_service_mng_c::_start_vm_after_failover(const char* vm, scenario_conf_c& scenario, ptr_string_list_c& list,
                                                ptr_string_list_c& messages, bool keep_going) {
  ZKTR_ENTRY("db_service_mng_c::_start_vm_after_failover");
  if (!_failover_scenario_ok(scenario, app_hyperv, messages)) return false;
  const bool started = _failover_start(list, scenario, messages);
  if (!started && !keep_going) return false;
  if (svfo_rename(scenario) || !vm || !*vm) return started;
  utl_stream_c uuid;
  if (!scenario.get_hyper_v_vm_uuid(uuid) || !uuid.c_str() || !*uuid.c_str()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get Hyper-V VM GUID from scenario\n");
    return false;
  }
  // Whether the services came up; the switch-over keeps it on a good start
  // (a false one starts the machine without waiting for its guest).
  bool result = started;
  std::vector<std::string> notices;
  std::string adapters, error;
  bool done = false;
  if (_hyperv) {
    network_mapping_list_c mappings;
    if (scenario.get_hyper_v_vm_network_mapping_list(mappings, true, 1) && mappings.first())
      _hyperv->adapters_to_xml(mappings, adapters);
    done = _hyperv->do_switchover(uuid.c_str(), scenario, adapters, error, result, notices);
  }
  if (!done) {
    svfo_message(messages, message_c("ER00314").text());
    ZKTR_PRINT(TR_ERROR, "Unable to register Hyper-V VM %s\n", vm);
    return false;
  }
  vkf_value_c v;
  const int32_t id = int32_t(scenario.get_scenario_data(scenario_row::scenario_id, v).as_uint());
  for (const std::string& n : notices) _notify(id, 1, n.c_str(), {});
  return result;
}

bool db_service_mng_c::_start_vcenter_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list,
                                                     ptr_string_list_c& messages, bool keep_going) {
  ZKTR_ENTRY("db_service_mng_c::_start_vcenter_after_failover");
  if (!_failover_scenario_ok(scenario, app_vcenter, messages)) return false;
  const bool started = _failover_start(list, scenario, messages);
  if (!started && !keep_going) return false;
  if (svfo_rename(scenario)) return started;
  vtc_sys_info sys;
  vtc_mng_c::get_vCenter_sys_info(sys);
  vtc_db_settings db;
  std::string instance;
  if (vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::vcenter_key(sys)) && db.kind == 1 && !db.remote &&
      !db.server.empty())
    instance = db.instance.empty() ? db.server : db.server + "\\" + db.instance;
  if (instance.empty()) {
    ZKTR_PRINT(TR_WARNING, "Unable to detect vCenter's MSSQL Server instances.\n");
    return started;
  }
  string_list_c dcs;
  if (_failover_move_sql_spn(instance.c_str(), scenario, dcs, messages,
                             "Successfully updated vCenter's MSSQL Serves properties for instance %s .\n"))
    _failover_sync_dcs(dcs);
  return started;
}

bool db_service_mng_c::_start_crm_after_failover(scenario_conf_c& scenario, ptr_string_list_c& list,
                                                 ptr_string_list_c& messages, bool keep_going) {
  ZKTR_ENTRY("db_service_mng_c::_start_crm_after_failover");
  if (!_failover_scenario_ok(scenario, app_crm, messages)) return false;
  db_conf_c* tree = svfo_tree(scenario);
  const bool crm_alias = _start_stop_crm_db_alias(tree, messages, true);
  const bool rs_alias = _start_stop_rs_db_alias(tree, messages, true);
  utl_stream_c ip;
  scenario.get_host_data_ip(1, ip);
  const char* address = ip.c_str() ? ip.c_str() : "";
  bool started = true;
  {
    utl_stream_c err;
    if (!start_services(list, address, err, false)) {
      ZKTR_PRINT(TR_WARNING, "Failed to start CRM services: %s. Retry...\n", err.c_str() ? err.c_str() : "");
      plat::sleep_for_ms(svfo_crm_retry_ms);
      utl_stream_c again;
      if (!start_services(list, address, again, false)) {
        if (again.c_str() && *again.c_str()) svfo_message(messages, again.c_str());
        if (!keep_going) return false;
        started = false;
      }
    }
  }
  const bool sites = _start_stop_crm_sites(tree, messages, true);
  bool ok = crm_alias && rs_alias && started && sites;
  if (!svfo_rename(scenario)) {
    const std::string master = svfo_text(scenario, scenario_row::switchover_master_fq_name);
    const std::string replica = svfo_text(scenario, scenario_row::switchover_replica_fq_name);
    string_list_c dcs;
    utl_stream_c err;
    if (iis_mng_c::switch_iis_spn(master.c_str(), replica.c_str(), &dcs, err))
      ZKTR_PRINT(TR_NOTE, "Successfully updated CRM's IIS Server properties.\n");
    else
      svfo_message(messages, err.c_str() ? err.c_str() : "");
    for (const xml_item_c* n : db_service_selected_nodes(tree, "dbinstance")) {
      const char* name = n->attribute_text("name");
      if (name && *name)
        _failover_move_sql_spn(name, scenario, dcs, messages,
                               "Successfully updated CRM's MSSQL Serves properties for instance %s .\n");
    }
    _failover_sync_dcs(dcs);
  }
  if (!crm_mng_c::restore_db_tree_srs_key_files(tree)) {
    svfo_message(messages, message_c("SF00206").text());
    ok = false;
  }
  return ok;
}
