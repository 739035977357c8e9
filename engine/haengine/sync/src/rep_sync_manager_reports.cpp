// The synchronisation driver's reports (one per host of a run) and its before and after
// scripts.
#include "sync/rep_sync_manager.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/volumes.h"
#include "scenario_conf/scenario_conf.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/file_manipulation.h"

namespace {

// The kinds a finished report is filed as.
constexpr int32_t report_kind_sync = 2;
constexpr int32_t report_kind_verification = 3;

}  // namespace

void rep_sync_manager_c::_init_report(uint64_t host, uint32_t type, bool synchronise, bool digests) {
  ZKTR_ENTRY("rep_sync_manager_c::_init_report");
  std::vector<uint64_t> hosts;
  if (host == 0)
    hosts = _scenario->kids();
  else
    hosts.push_back(host);
  for (uint64_t h : hosts)
    if (!_create_add_report(h, type, synchronise, digests))
      ZKTR_PRINT(TR_ERROR, "Failed to create synchronization report for scenario %u / %u\n", _scenario_id,
                 static_cast<unsigned>(h));
}

bool rep_sync_manager_c::_create_add_report(uint64_t host, uint32_t type, bool synchronise, bool digests) {
  if (synchronise && !_scenario->facts().report_on) return true;
  // The report is written through the host's file calls.
  std::string dir = _scenario->spool_dir(), host_dir;
  if (plat::map_engine_path(dir, &host_dir, false)) dir = host_dir;
  auto report = std::make_unique<sync_report_c>(_scenario->report_conf(host), dir, _scenario->stats_timestamp());
  if (report->init(type, synchronise, digests)) {
    std::lock_guard<std::mutex> hold(_reports_lock);
    _reports.push_back({host, synchronise, std::move(report)});
    return true;
  }
  const std::string word = _word(type == 0 ? "IG00142" : "IG00143");
  if (synchronise)
    _scenario->notifications().notify("ER00155", {word});
  else
    _scenario->notifications().notify("ER00156", {word, _scenario->host_name(host)});
  return false;
}

bool rep_sync_manager_c::has_report(uint64_t host) {
  std::lock_guard<std::mutex> hold(_reports_lock);
  return std::any_of(_reports.begin(), _reports.end(), [&](const report_s& r) { return r.host == host; });
}

void rep_sync_manager_c::report_on_job_event(uint64_t host, uint64_t root, uint32_t type, const char* name,
                                             int64_t time, int64_t size, bool is_dir, bool to_create,
                                             bool remove_hlink) {
  sync_report_c* report = _report_of(host);
  // A report leaves the list only on the executor that also feeds it.
  if (report) report->add_event(type, root, name, time, size, is_dir, to_create, remove_hlink);
}

void rep_sync_manager_c::report_on_job_event(uint64_t host, uint64_t root, const sync_job_event_c& event) {
  sync_report_c* report = _report_of(host);
  if (report) report->add_event(host, event, root);
}

sync_report_c* rep_sync_manager_c::_report_of(uint64_t host) {
  std::lock_guard<std::mutex> hold(_reports_lock);
  for (report_s& r : _reports)
    if (r.host == host) return r.report.get();
  return nullptr;
}

void rep_sync_manager_c::_close_report(uint64_t host) {
  ZKTR_ENTRY("rep_sync_manager_c::_close_report");
  report_s taken;
  {
    std::lock_guard<std::mutex> hold(_reports_lock);
    auto it = std::find_if(_reports.begin(), _reports.end(), [&](const report_s& r) { return r.host == host; });
    if (it == _reports.end()) return;
    taken = std::move(*it);
    _reports.erase(it);
  }
  const std::string path = taken.report->get_report_path();
  const bool closed = taken.report->close();
  if (closed && !path.empty()) {
    ZKTR_PRINT(TR_DEBUG, "synchronization report <%s> for scenario %u / %u sent to notifications\n", path.c_str(),
               _scenario_id, static_cast<unsigned>(host));
    _scenario->handle_report(path, taken.is_sync ? report_kind_sync : report_kind_verification, host,
                             taken.is_sync ? std::string() : _scenario->host_name(host));
  } else if (!closed && !path.empty()) {
    file_manipulation_n::remove_path(path.c_str());
    ZKTR_PRINT(TR_ERROR, "Failed to close synchronization report for scenario %u / %u\n", _scenario_id,
               static_cast<unsigned>(host));
  }
}

void rep_sync_manager_c::_remove_report(uint64_t host) {
  ZKTR_ENTRY("rep_sync_manager_c::_remove_report");
  std::vector<report_s> taken;
  {
    std::lock_guard<std::mutex> hold(_reports_lock);
    for (auto it = _reports.begin(); it != _reports.end();) {
      if (host == 0 || it->host == host) {
        taken.push_back(std::move(*it));
        it = _reports.erase(it);
        if (host != 0) break;
      } else {
        ++it;
      }
    }
  }
  for (report_s& r : taken) {
    ZKTR_PRINT(TR_DEBUG, "remove report for scenario %u / %u\n", _scenario_id, static_cast<unsigned>(r.host));
    const std::string path = r.report->get_report_path();
    r.report.reset();
    if (!path.empty()) file_manipulation_n::remove_path(path.c_str());
  }
}

// ===== scripts

rep_sync_manager_c::script_executer_c::script_executer_c(rep_sync_manager_c* driver, bool before)
    : _driver(driver) {
  const sync_scenario_i::script_s s = driver->scenario().script(before);
  _enabled = s.enabled;
  if (_enabled) {
    _path = s.path;
    _args = s.args;
  }
}

bool rep_sync_manager_c::script_executer_c::launch_script(bool wait) {
  ZKTR_ENTRY("rep_sync_manager_c::script_executer_c::launch_script");
  if (!_enabled) return true;
  sync_scenario_i& scenario = _driver->scenario();
  scenario.notifications().notify("IR00158", {_path});
  exec_c::quoted_args_c args(_path.c_str());
  if (!_args.empty()) args.add_space_separated_arguments(_args.c_str());
  exec_c run(_path.c_str());
  bool started = false;
  sync_scenario_i::credential_s who;
  if (_driver->host_index() != scenario_conf_c::master_index && _driver->settings().enable_auth && scenario.user_credential(who)) {
    // The credential goes to the process runner only.
    started = run.execute_script(who.domain.c_str(), who.user.c_str(), who.password.c_str(), &args, false);
    who.password.assign(who.password.size(), '\0');
  } else {
    started = run.execute_script(&args, false, false, false, true);
  }
  if (!started) {
    scenario.notifications().notify("ER00159", {_path});
    return false;
  }
  if (!wait) return true;
  const uint32_t timeout = _driver->settings().script_timeout;
  uint32_t code = 0;
  if (!run.wait(static_cast<int>(timeout), &code, nullptr)) {
    scenario.notifications().notify("ER00160", {_path, std::to_string(timeout)});
    if (!run.terminate_now()) {
      ZKTR_PRINT(TR_ERROR, "Unable to terminate script %s execution", _path.c_str());
    } else {
      scenario.notifications().notify("ER00161", {_path, std::to_string(timeout)});
    }
    return false;
  }
  if (code != 0) {
    scenario.notifications().notify("ER00162", {_path, std::to_string(code)});
    return true;
  }
  scenario.notifications().notify("IR00163", {_path});
  return true;
}
