// The database kind's operations (the application service manager does the
// work, failures become notifications) and the walks of a scenario's
// instances that call them.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/exchange_support.h"
#include "application_services/rep_db_services.h"
#include "haengine_notifier/notifier.h"
#include "platform/cluster.h"
#include "rep_db_services_internal.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace rep_db_mng_n {
namespace {

notifier_i* services_notifier = nullptr;
std::atomic<ms_cluster_c*> services_cluster{nullptr};
std::atomic<hyperv_switchover_i*> services_hyperv{nullptr};

// The manager as the records use it: this host's Exchange support (its
// version from the information store), failures to the records' notifier,
// the cluster road on a cluster node.
class ops_manager_c : public db_service_mng_c {
 public:
  ops_manager_c() : db_service_mng_c(&_host, &rep_services_notifier()) {
    set_cluster(services_cluster.load());
    set_hyperv_switchover(services_hyperv.load());
  }

 private:
  exchange_host_support_c _host;
};

const char* ops_app_name(uint32_t type) { return db_service_mng_c::app_type_name(int32_t(type)); }

db_conf_c* ops_tree_of(scenario_conf_c& conf) {
  return dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
}

int32_t ops_scenario_id(scenario_conf_c& conf) {
  vkf_value_c v;
  return int32_t(conf.get_scenario_data(scenario_row::scenario_id, v).as_uint());
}

// The records of the scenario's instances (the default instance without
// any); missing ones are made when make is set, else null.
std::vector<std::pair<std::string, rep_serv_c*>> ops_records(uint32_t type, db_conf_c* tree, bool make) {
  // A file server's record has no instance.
  const bool file_kind =
      type == uint32_t(db_service_mng_c::app_file_server) || type == uint32_t(db_service_mng_c::app_full_system);
  std::vector<std::string> instances = file_kind ? std::vector<std::string>() : scenario_instances(tree);
  if (instances.empty()) instances.emplace_back();
  std::vector<std::pair<std::string, rep_serv_c*>> out;
  for (const std::string& i : instances)
    out.emplace_back(i, make ? _find_or_add_services(type, i.c_str()) : _find_services(type, i.c_str()));
  return out;
}

}  // namespace

bool rep_services_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 256 || name[0] == '.' || name[0] == '$') return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '$')) return false;
  return true;
}

bool rep_services_is_app_type(uint32_t type) { return (type >= 1 && type <= 10) || type == 12; }

void set_services_notifier(notifier_i* notifier) { services_notifier = notifier; }

void set_services_cluster(ms_cluster_c* cluster) { services_cluster.store(cluster); }

void set_services_hyperv(hyperv_switchover_i* hyperv) { services_hyperv.store(hyperv); }

notifier_i& rep_services_notifier() { return services_notifier ? *services_notifier : process_notifier(); }

void rep_services_notify(int32_t scenario_id, uint64_t host_index, const char* id,
                         const std::vector<std::string>& params) {
  rep_services_notifier().post(scenario_id, host_index, id, params);
}

std::string rep_services_reason(const utl_stream_c& err) {
  const char* t = err.c_str();
  return t && *t ? std::string(t) : std::string(message_c("EG00346").text());
}

// ---- the database kind

bool rep_db_serv_c::initialize_services(db_conf_c* tree) {
  ZKTR_ENTRY("rep_db_serv_c::initialize_services");
  ops_manager_c m;
  ptr_string_list_c list;
  m.verify_service_list(_instance.c_str(), int32_t(_type), tree, list);
  std::vector<std::pair<std::string, uint64_t>> fresh;
  for (const void* d = list.first(); d; d = list.next())
    if (rep_services_name_ok(list.get_current_name()))
      fresh.emplace_back(list.get_current_name(), db_service_mng_c::value_of(d));
  set_services(fresh);
  return true;
}

bool rep_db_serv_c::switch_to_auto(int32_t, uint64_t, bool is_ha) {
  ZKTR_ENTRY("rep_db_serv_c::switch_to_auto");
  ops_manager_c m;
  ptr_string_list_c list;
  _copy_to(list);
  if (_type == uint32_t(db_service_mng_c::app_oracle) && !is_ha) {
    ptr_string_list_c app;
    utl_stream_c err;
    m._fill_autorun_service_list(nullptr, int32_t(_type), nullptr, app, err);
    if (app.num() != 0) {
      list.clear();
      for (const void* d = app.first(); d; d = app.next()) list.append(app.get_current_name(), d);
    }
  }
  utl_stream_c err;
  m.switch_to_auto(list, err);
  if (err.length()) ZKTR_PRINT(TR_WARNING, "Services of %s not all automatic again: %s\n", ops_app_name(_type), err.c_str());
  set_services({});
  return true;
}

bool rep_db_serv_c::switch_to_manual(int32_t scenario_id, uint64_t host_index, const char*, db_conf_c* tree,
                                     bool notify) {
  ZKTR_ENTRY("rep_db_serv_c::switch_to_manual");
  ops_manager_c m;
  ptr_string_list_c switched;
  utl_stream_c err;
  bool ok = m.switch_to_manual(_instance.c_str(), int32_t(_type), tree, switched, err);
  _take_from(switched);  // the first start type recorded stays
  if (!ok) rep_services_notify(scenario_id, host_index, "ER00356", {ops_app_name(_type), rep_services_reason(err)});
  if (!plat::is_cluster_node()) {
    ptr_string_list_c list;
    _copy_to(list);
    m.verify_service_list(_instance.c_str(), int32_t(_type), tree, list);
    _take_from(list);
    if (notify)
      for (const auto& [name, value] : services())
        if (value == db_service_mng_c::svc_manual) rep_services_notify(scenario_id, host_index, "SR00357", {name});
  }
  return ok;
}

bool rep_db_serv_c::start(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
                          bool use_app_list) {
  ZKTR_ENTRY("rep_db_serv_c::start");
  ops_manager_c m;
  utl_stream_c err;
  bool ok;
  if (!active() && use_app_list) {
    ok = m.start_services(_instance.c_str(), int32_t(_type), tree, address, err);
  } else {
    ptr_string_list_c list;
    _copy_to(list);
    ok = m.start_services(list, address, err, false);
  }
  if (!ok) rep_services_notify(scenario_id, host_index, "ER00359", {ops_app_name(_type), rep_services_reason(err)});
  return ok;
}

bool rep_db_serv_c::start_with_mount(db_conf_c* tree, int32_t scenario_id, uint64_t host_index, const char* address,
                                     bool mount_option) {
  ZKTR_ENTRY("rep_db_serv_c::start_with_mount");
  ops_manager_c m;
  ptr_string_list_c list, problems;
  _copy_to(list);
  const bool ok = m.start_srv_mount_dbs(int32_t(_type), tree, list, address, problems, mount_option);
  const bool hyperv = _type == uint32_t(db_service_mng_c::app_hyperv);
  for (const void* d = problems.first(); d; d = problems.next()) {
    const char* text = problems.get_current_name();
    if (hyperv)
      rep_services_notify(scenario_id, host_index, "ER00316", {text ? text : ""});
    else
      rep_services_notify(scenario_id, host_index, "ER00359", {ops_app_name(_type), text ? text : ""});
  }
  return ok;
}

bool rep_db_serv_c::start_after_failover(scenario_conf_c& conf, bool* attempted, bool rebuild, bool option) {
  ZKTR_ENTRY("rep_db_serv_c::start_after_failover");
  ops_manager_c m;
  ptr_string_list_c list, messages;
  _copy_to(list);
  bool reached = false;
  const bool ok = m.start_db_after_failover(_instance.c_str(), &conf, list, messages, &reached, rebuild, option);
  if (attempted) *attempted = reached;
  if (ok) {
    for (const void* d = messages.first(); d; d = messages.next())
      ZKTR_PRINT(TR_NOTE, "Information:%s\n", (message_c("IR03115") << messages.get_current_name()).text());
    if (messages.num()) ZKTR_PRINT(TR_WARNING, "%s\n", (message_c("WR00600") << ops_app_name(_type)).text());
    return true;
  }
  const int32_t id = ops_scenario_id(conf);
  for (const void* d = messages.first(); d; d = messages.next())
    rep_services_notify(id, 1, "ER00360", {ops_app_name(_type), std::string(": ") + messages.get_current_name()});
  if (!messages.num()) rep_services_notify(id, 1, "ER00360", {ops_app_name(_type), ""});
  return false;
}

bool rep_db_serv_c::stop(int32_t scenario_id, uint64_t host_index, const char* address, db_conf_c* tree,
                         bool use_app_list) {
  ZKTR_ENTRY("rep_db_serv_c::stop");
  ops_manager_c m;
  utl_stream_c err;
  bool ok;
  if (!active() && use_app_list) {
    ok = m.stop_services(_instance.c_str(), int32_t(_type), tree, address, err);
  } else {
    ptr_string_list_c list;
    _copy_to(list);
    ok = m.stop_services(int32_t(_type), tree, list, address, err);
  }
  if (!ok) {
    rep_services_notify(scenario_id, host_index, "ER00358", {ops_app_name(_type), rep_services_reason(err)});
    return false;
  }
  // The manager's warning when the IIS Admin service was not running.
  if (_type == uint32_t(db_service_mng_c::app_iis) && err.length() && std::strncmp(err.c_str(), "WR", 2) == 0)
    rep_services_notify(scenario_id, host_index, std::string(err.c_str()).substr(0, 7).c_str(), {});
  return true;
}

bool rep_db_serv_c::is_alive(db_conf_c* tree, const char* address, uint64_t host_index, utl_stream_c* reason,
                             bool option) {
  ZKTR_ENTRY("rep_db_serv_c::is_alive");
  if (!rep_services_is_app_type(_type)) return true;
  if (_type == uint32_t(db_service_mng_c::app_sharepoint) && host_index == 0) refresh_services(tree);
  ops_manager_c m;
  ptr_string_list_c list;
  _copy_to(list);
  utl_stream_c err;
  // A peer's check of a host whose services this record never switched:
  // the application's own list for the instance.
  const bool alive = host_index != 0 && list.num() == 0
                         ? m.is_alive(int32_t(_type), _instance.c_str(), tree, address, err)
                         : m.is_alive(int32_t(_type), list, _instance.c_str(), tree, address, err, option);
  if (reason) *reason << err.c_str();
  if (!alive)
    ZKTR_PRINT(TR_ERROR, "DB %s is down: %s\n", ops_app_name(_type), err.length() ? err.c_str() : "Reason unknown");
  return alive;
}

namespace {

// The manager's post step of the replica: each service it names notified.
template <class Step>
bool ops_post_record_step(uint32_t type, scenario_conf_c& conf, uint64_t host_index, const char* id, Step step) {
  ops_manager_c m;
  ptr_string_list_c names;
  if (step(m, names)) return true;
  const int32_t scenario_id = ops_scenario_id(conf);
  for (const void* d = names.first(); d; d = names.next()) {
    const char* name = names.get_current_name();
    rep_services_notify(scenario_id, host_index, id, {ops_app_name(type), name ? name : ""});
  }
  return false;
}

}  // namespace

bool rep_db_serv_c::post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("rep_db_serv_c::post_db_stop_on_repl");
  return ops_post_record_step(_type, conf, host_index, "ER00362", [&](db_service_mng_c& m, ptr_string_list_c& out) {
    return m.post_db_stop_on_repl(conf, host_index, out);
  });
}

bool rep_db_serv_c::post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("rep_db_serv_c::post_db_start_on_repl");
  const bool ok =
      ops_post_record_step(_type, conf, host_index, "ER00361", [&](db_service_mng_c& m, ptr_string_list_c& out) {
        return m.post_db_start_on_repl(conf, host_index, out);
      });
  if (ok && _type == uint32_t(db_service_mng_c::app_sharepoint)) {
    ZKTR_PRINT(TR_DEBUG, "Services need to be refreshed.\n");
    refresh_services(ops_tree_of(conf));
  }
  return ok;
}

bool rep_db_serv_c::refresh_services(db_conf_c* tree) {
  ZKTR_ENTRY("rep_db_serv_c::refresh_services");
  ops_manager_c m;
  ptr_string_list_c fresh;
  utl_stream_c err;
  m._fill_autorun_service_list(_instance.c_str(), int32_t(_type), tree, fresh, err);
  m.verify_service_list(_instance.c_str(), int32_t(_type), tree, fresh);
  std::vector<std::pair<std::string, uint64_t>> kept;
  for (const auto& [name, value] : services()) {
    if (fresh.find(name.c_str(), false)) {
      kept.emplace_back(name, value);
      continue;
    }
    bool failed = false;
    utl_stream_c why;
    if (m.is_service_active(name.c_str(), &failed, why) || failed) kept.emplace_back(name, value);
  }
  for (const void* d = fresh.first(); d; d = fresh.next()) {
    const char* name = fresh.get_current_name();
    bool have = false;
    for (const auto& k : kept) have = have || k.first == name;
    if (have || !rep_services_name_ok(name)) continue;
    kept.emplace_back(name, db_service_mng_c::value_of(d));
    bool failed = false;
    utl_stream_c why;
    if (m.is_auto_start(name, &failed, why)) {
      utl_stream_c set_err;
      if (!m.set_autostart(name, false, set_err))
        ZKTR_PRINT(TR_ERROR, "Unable to switch service %s startup type to Manual: %s\n", name, set_err.c_str());
    } else if (failed) {
      ZKTR_PRINT(TR_ERROR, "Failed to get service %s startup type: %s\n", name, why.c_str());
    }
  }
  set_services(kept);
  return true;
}

// ---- the walks

void switch_to_auto(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                    ptr_list_ct<service_entry_s>& custom, bool is_ha) {
  ZKTR_ENTRY("rep_db_mng_n::switch_to_auto");
  if (plat::is_cluster_node()) return;
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(scenario_id));
  ops_manager_c m;
  m.switch_to_auto(custom, true, int32_t(type), scenario_id, host_index);
  for (const auto& [instance, r] : ops_records(type, tree, false)) {
    if (!r) continue;
    std::lock_guard<std::mutex> op(r->operation_lock());
    r->switch_to_auto(scenario_id, host_index, is_ha);
  }
  m.switch_to_auto(custom, false, int32_t(type), scenario_id, host_index);
}

void switch_to_manual(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                      ptr_list_ct<service_entry_s>& custom, const char* address, bool notify) {
  ZKTR_ENTRY("rep_db_mng_n::switch_to_manual");
  if (!rep_services_is_app_type(type) || type == uint32_t(db_service_mng_c::app_iis) ||
      type == uint32_t(db_service_mng_c::app_hyperv))
    return;
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(scenario_id));
  ops_manager_c m;
  m.switch_to_manual(custom, true, int32_t(type), scenario_id, host_index);
  for (const auto& [instance, r] : ops_records(type, tree, true)) {
    std::lock_guard<std::mutex> op(r->operation_lock());
    r->switch_to_manual(scenario_id, host_index, address, tree, notify);
  }
  m.switch_to_manual(custom, false, int32_t(type), scenario_id, host_index);
}

namespace {

// The start walk of start_service and start_service_with_mount.
template <class Op>
bool ops_start_walk(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                    ptr_list_ct<service_entry_s>& custom, Op op) {
  ops_manager_c m;
  if (!m.start_services(custom, true, int32_t(type), scenario_id, host_index)) return false;
  bool ok = true;
  for (const auto& [instance, r] : ops_records(type, tree, false)) {
    if (!r) {
      ok = false;
      continue;
    }
    std::lock_guard<std::mutex> l(r->operation_lock());
    ok = op(*r) && ok;
  }
  if (ok) ok = m.start_services(custom, false, int32_t(type), scenario_id, host_index);
  return ok;
}

}  // namespace

bool start_service(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                   ptr_list_ct<service_entry_s>& custom, const char* address) {
  ZKTR_ENTRY("rep_db_mng_n::start_service");
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(scenario_id));
  bool ok = ops_start_walk(type, scenario_id, host_index, tree, custom, [&](rep_serv_c& r) {
    return r.start(scenario_id, host_index, address, tree, true);
  });
  if (type == uint32_t(db_service_mng_c::app_iis)) {
    ZKTR_PRINT(TR_DEBUG, "start all IIS sites.\n");
    ops_manager_c m;
    ptr_string_list_c messages;
    if (!m._start_stop_iis_sites(tree, address, messages, true)) ok = false;
  }
  return ok;
}

bool start_service_with_mount(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                              ptr_list_ct<service_entry_s>& custom, const char* address, bool mount_option) {
  ZKTR_ENTRY("rep_db_mng_n::start_service_with_mount");
  if (type == uint32_t(db_service_mng_c::app_full_system)) return true;
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(scenario_id));
  return ops_start_walk(type, scenario_id, host_index, tree, custom, [&](rep_serv_c& r) {
    return r.start_with_mount(tree, scenario_id, host_index, address, mount_option);
  });
}

bool start_db_after_failover(scenario_conf_c& conf, bool* attempted, bool rebuild, bool option) {
  ZKTR_ENTRY("rep_db_mng_n::start_db_after_failover");
  const uint32_t type = conf.application();
  const int32_t id = ops_scenario_id(conf);
  db_conf_c* tree = ops_tree_of(conf);
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(id));
  ops_manager_c m;
  ptr_list_ct<service_entry_s>& custom = conf._customized_services;
  if (!m.start_db_after_failover(custom, true, conf)) return false;
  bool ok = true;
  // A Hyper-V machine's record is made by nothing before: the run neither
  // switches its services nor checks it on the failover replica, so the
  // take-over makes it (it keeps nothing of the run).
  const bool make = type == uint32_t(db_service_mng_c::app_hyperv);
  for (const auto& [instance, r] : ops_records(type, tree, make)) {
    if (r) {
      std::lock_guard<std::mutex> l(r->operation_lock());
      ok = r->start_after_failover(conf, attempted, rebuild, option) && ok;
      continue;
    }
    if (type != uint32_t(db_service_mng_c::app_file_server)) {
      ok = !rep_services_is_app_type(type) && ok;
      continue;
    }
    if (!conf.scenario_flag(scenario_row::switchover_automatic)) continue;
    service_mng_c scm;
    utl_stream_c err;
    // Waited for without a limit: an absolute deadline no clock reaches.
    if (!scm.start_service("lanmanserver", err, service_mng_c::default_deadline - 1)) {
      ZKTR_PRINT(TR_ERROR, "Can't start the service %s, the reason is %s.\n", "lanmanserver", err.c_str());
      ok = false;
    }
  }
  if (ok) ok = m.start_db_after_failover(custom, false, conf);
  return ok;
}

bool stop_services(uint32_t type, int32_t scenario_id, uint64_t host_index, db_conf_c* tree,
                   ptr_list_ct<service_entry_s>& custom, const char* address, bool option) {
  ZKTR_ENTRY("rep_db_mng_n::stop_services");
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(scenario_id));
  ops_manager_c m;
  if (!m.stop_services(custom, false, int32_t(type), scenario_id, host_index)) return false;
  bool ok = true;
  for (const auto& [instance, found] : ops_records(type, tree, false)) {
    rep_serv_c* r = found;
    if (!r) {
      if (type >= 1 && type <= 12) continue;
      r = _find_or_add_services(type, instance.c_str());
    }
    std::lock_guard<std::mutex> l(r->operation_lock());
    ok = r->stop(scenario_id, host_index, address, tree, option) && ok;
  }
  if (ok) ok = m.stop_services(custom, true, int32_t(type), scenario_id, host_index);
  return ok;
}

bool is_alive(uint32_t type, db_conf_c* tree, ptr_list_ct<service_entry_s>& custom, const char* address,
              uint64_t host_index, utl_stream_c* reason, bool option) {
  ZKTR_ENTRY("rep_db_mng_n::is_alive");
  if (!rep_services_is_app_type(type)) return true;
  for (const auto& [instance, r] : ops_records(type, tree, true)) {
    std::lock_guard<std::mutex> l(r->operation_lock());
    if (!r->is_alive(tree, address, host_index, reason, option)) return false;
  }
  ops_manager_c m;
  return m.is_alive(custom, reason);
}

namespace {

template <class Op>
bool ops_post_step(scenario_conf_c& conf, Op op) {
  const uint32_t type = conf.application();
  std::lock_guard<std::mutex> walk(rep_services_scenario_lock(ops_scenario_id(conf)));
  bool ok = true;
  for (const auto& [instance, r] : ops_records(type, ops_tree_of(conf), false)) {
    if (!r) {
      ok = !rep_services_is_app_type(type) && ok;
      continue;
    }
    std::lock_guard<std::mutex> l(r->operation_lock());
    ok = op(*r) && ok;
  }
  return ok;
}

}  // namespace

bool post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index) {
  return ops_post_step(conf, [&](rep_serv_c& r) { return r.post_db_stop_on_repl(conf, host_index); });
}

bool post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index) {
  return ops_post_step(conf, [&](rep_serv_c& r) { return r.post_db_start_on_repl(conf, host_index); });
}

}  // namespace rep_db_mng_n
