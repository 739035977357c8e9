// The file server's record: "lanmanserver" and its dependents stopped to
// release the shares, started again after "HASharesAccessTimeout" seconds by
// the record's "ServiceRestart" thread, or at once by a start.
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "application_services/db_service_mng.h"
#include "application_services/rep_db_services.h"
#include "platform/clock.h"
#include "platform/cluster.h"
#include "rep_db_services_internal.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/xml_item.h"

namespace rep_db_mng_n {
namespace {

// Set when the key is present and not "True".
bool fl_switch_dependents_to_manual() {
  cfg_value_c* v = cfg_find_value("SharesAvailabilityAfterRebootOnStandbyHost", nullptr);
  if (!v) return false;
  const char* text = v->current_string();
  return !(text && strcasecmp(text, "True") == 0);
}

bool fl_number(const char* text, int64_t* out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  const auto r = std::from_chars(text, end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

int64_t fl_now_s() { return plat::clock().wall_ms() / 1000; }

}  // namespace

rep_fl_serv_c::rep_fl_serv_c(uint32_t type, std::string) : rep_serv_c(type, std::string()),
                                                              _to_manual(fl_switch_dependents_to_manual()) {}

rep_fl_serv_c::~rep_fl_serv_c() { _clear_restart_thread(); }

int64_t rep_fl_serv_c::restart_time() {
  std::lock_guard<std::mutex> l(_data);
  return _time;
}

bool rep_fl_serv_c::restart_pending() {
  std::lock_guard<std::mutex> l(_restart_lock);
  return _running;
}

bool rep_fl_serv_c::stop(int32_t scenario_id, uint64_t host_index, const char*, db_conf_c*, bool) {
  ZKTR_ENTRY("rep_fl_serv_c::stop");
  _clear_restart_thread();
  {
    std::lock_guard<std::mutex> l(_data);
    _time = 0;
  }
  // Stopped by an earlier stop: they stay so, with no new restart.
  if (active()) return true;
  db_service_mng_c m(nullptr, &rep_services_notifier());
  ptr_string_list_c stopped;
  utl_stream_c err;
  if (!m.stop_svc_dep(stopped, _to_manual, err)) {
    rep_services_notify(scenario_id, host_index, "ER00354", {rep_services_reason(err)});
    return false;
  }
  _take_from(stopped);
  const int delay = std::max(0, cfg_get_int("HASharesAccessTimeout", 660));
  {
    std::lock_guard<std::mutex> l(_data);
    _time = fl_now_s() + delay;
    _conf_id = uint32_t(scenario_id);
    _host_index = host_index;
  }
  _schedule_service_restart(scenario_id);
  return true;
}

bool rep_fl_serv_c::start(int32_t scenario_id, uint64_t host_index, const char*, db_conf_c*, bool) {
  ZKTR_ENTRY("rep_fl_serv_c::start");
  _clear_restart_thread();
  _start(scenario_id, host_index);
  std::lock_guard<std::mutex> l(_data);
  _time = 0;
  _conf_id = 0;
  _host_index = 0;
  return true;
}

bool rep_fl_serv_c::start_after_failover(scenario_conf_c& conf, bool*, bool, bool) {
  vkf_value_c v;
  const int32_t id = int32_t(conf.get_scenario_data(scenario_row::scenario_id, v).as_uint());
  return start(id, 1, nullptr, nullptr, false);
}

void rep_fl_serv_c::start_on_autorun() {
  ZKTR_ENTRY("rep_fl_serv_c::start_on_autorun");
  // Not re-armed: the shares come back with the scenario's next start of its
  // services. Said aloud, so that services left stopped are not a surprise.
  if (restart_time() != 0 || active()) {
    std::string names;
    for (const auto& s : services()) names += (names.empty() ? "" : ", ") + s.first;
    ZKTR_PRINT(TR_WARNING, "A restart of the file server's services was pending when the engine stopped; "
                           "they stay stopped until the scenario starts its services: %s\n",
               names.c_str());
  }
}

bool rep_fl_serv_c::_start(int32_t, uint64_t) {
  ZKTR_ENTRY("rep_fl_serv_c::_start");
  if (!active()) return true;
  db_service_mng_c m(nullptr, &rep_services_notifier());
  ptr_string_list_c list;
  _copy_to(list);
  utl_stream_c err;
  m.start_svc_dep(list, err);
  if (err.length()) ZKTR_PRINT(TR_WARNING, "The file server's services restarted with errors: %s\n", err.c_str());
  set_services({});
  return true;
}

void rep_fl_serv_c::_schedule_service_restart(int32_t) {
  if (!active()) return;
  _clear_restart_thread();
  std::lock_guard<std::mutex> l(_restart_lock);
  _cancel = false;
  _running = true;
  _thread = std::make_unique<std::thread>([this] { _restart_th_func(); });
}

void rep_fl_serv_c::_clear_restart_thread() {
  std::unique_ptr<std::thread> ended;
  {
    std::unique_lock<std::mutex> l(_restart_lock);
    _cancel = true;
    _restart_changed.notify_all();
    _restart_changed.wait(l, [&] { return !_running; });
    ended = std::move(_thread);
  }
  if (ended && ended->joinable()) ended->join();
}

void rep_fl_serv_c::_restart_th_func() {
  pthread_setname_np(pthread_self(), "ServiceRestart");
  int64_t time = 0, host = 0;
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> l(_data);
    time = _time;
    id = int32_t(_conf_id);
    host = int64_t(_host_index);
  }
  int64_t wait_ms = (time - fl_now_s()) * 1000;
  if (wait_ms <= 0) wait_ms = 1;
  bool timed_out;
  {
    std::unique_lock<std::mutex> l(_restart_lock);
    timed_out = !plat::wait_until(_restart_changed, l, plat::clock().mono_ms() + wait_ms, [&] { return _cancel; });
  }
  if (timed_out) _start(id, uint64_t(host));
  {
    std::lock_guard<std::mutex> l(_data);
    _time = 0;
    _conf_id = 0;
    _host_index = 0;
  }
  if (timed_out && !plat::is_cluster_node())
    if (cfg_list_updater_c* u = get_cfg_list_updater()) u->update_cfg_list();
  std::lock_guard<std::mutex> l(_restart_lock);
  _running = false;
  _restart_changed.notify_all();
}

void rep_fl_serv_c::_write_attributes(xml_item_c* db) {
  std::lock_guard<std::mutex> l(_data);
  if (_time == 0) return;
  db->set_attribute("Time", static_cast<long long>(_time));
  db->set_attribute("ConfId", _conf_id);
  db->set_attribute("HostInd", static_cast<unsigned long long>(_host_index));
}

bool rep_fl_serv_c::_read_attributes(const xml_item_c* db) {
  ZKTR_ENTRY("rep_fl_serv_c::_read_attributes");
  int64_t time = 0, id = 0, host = 0;
  if (!db->attribute_text("Time")) return true;
  if (!fl_number(db->attribute_text("Time"), &time)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in file server restart service\n", "Time");
    return false;
  }
  if (!fl_number(db->attribute_text("ConfId"), &id) || id < 0 || id > int64_t(UINT32_MAX)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in file server restart service\n", "ConfId");
    return false;
  }
  if (!fl_number(db->attribute_text("HostInd"), &host) || host < 0) {
    ZKTR_PRINT(TR_ERROR, "No value %s in file server restart service\n", "HostInd");
    return false;
  }
  std::lock_guard<std::mutex> l(_data);
  _time = time;
  _conf_id = uint32_t(id);
  _host_index = uint64_t(host);
  return true;
}

}  // namespace rep_db_mng_n
