#include "replica_tasks/rep_zkrw_man.h"

#include <cstdio>
#include <cstring>

#include "haengine_notifier/notifier.h"
#include "replica_tasks/zkrw_manager.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/utl_n.h"

rep_zkrw_man_c::mount_info_s::mount_info_s(int32_t subject_id, const char* directory) : id(subject_id) {
  std::snprintf(dir, sizeof(dir), "%s", directory ? directory : "");
}

rep_zkrw_man_c::rep_zkrw_man_c(scenario_conf_c* conf, uint64_t host_index) : _host_index(host_index) {
  // What an earlier task left mounted (busy then) is taken off before this one.
  zkrw_manager_c::instance().retry_stranded();
  if (!conf) return;
  vkf_value_c id;
  _scenario_id = conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
}

rep_zkrw_man_c::~rep_zkrw_man_c() {
  unmount_all();
  // Another task's subjects may keep the message thread running.
  zkrw_manager_c::instance().clear_error_callback(this);
  // Deleted again: a delete of a missing path is harmless.
  for (const std::string& dir : _dirs_to_remove) file_manipulation_n::remove_path(dir.c_str());
}

void rep_zkrw_man_c::_notify(const failures_t& failures) {
  for (const auto& [id, code] : failures)
    notifier_c::notify(_scenario_id, _host_index, id, {std::to_string(static_cast<int32_t>(code))});
}

bool rep_zkrw_man_c::mount(const char* source, const char* base) {
  ZKTR_ENTRY("rep_zkrw_man_c::mount");
  if (!source || !base) return false;
  failures_t failures;
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(_lock);
    auto old = _mounts.find(source);
    if (old != _mounts.end()) {
      // A directory whose overlay stays mounted is what the root still shows.
      if (_unmount(old->second->id, old->second->dir, failures)) file_manipulation_n::remove_path(old->second->dir);
      _mounts.erase(old);
    }
    const std::string dir = std::string(base) + "/ZKRW/" + std::to_string(utl_n::sequential_number());
    zkrw_manager_c& z = zkrw_manager_c::instance();
    z.set_error_callback(on_error, this);
    uint32_t id = 0;
    if (const uint32_t code = z.rw_subject_create(source, dir.c_str(), &id)) {
      failures.emplace_back("ER00137", code);
    } else if (const uint32_t started = z.rw_subject_start(id)) {
      failures.emplace_back("ER00138", started);
      if (const uint32_t destroyed = z.rw_subject_destroy(id)) failures.emplace_back("ER00136", destroyed);
    } else {
      _mounts[source] = std::make_unique<mount_info_s>(static_cast<int32_t>(id), dir.c_str());
      ok = true;
    }
  }
  _notify(failures);
  return ok;
}

bool rep_zkrw_man_c::_unmount(int32_t id, const char* dir, failures_t& failures) {
  ZKTR_ENTRY("rep_zkrw_man_c::_unmount");
  if (id == 0) return true;
  zkrw_manager_c& z = zkrw_manager_c::instance();
  // A subject that cannot go now (its overlay busy) is the control's to take
  // off later, not left mounted until the process ends.
  if (const uint32_t code = z.rw_subject_stop(static_cast<uint32_t>(id))) {
    failures.emplace_back("ER00135", code);
    z.keep_stranded(static_cast<uint32_t>(id), dir, false);
    return false;
  }
  if (const uint32_t code = z.rw_subject_destroy(static_cast<uint32_t>(id))) {
    failures.emplace_back("ER00136", code);
    z.keep_stranded(static_cast<uint32_t>(id), dir, true);
    return false;
  }
  return true;
}

bool rep_zkrw_man_c::unmount_all() {
  ZKTR_ENTRY("rep_zkrw_man_c::unmount_all");
  failures_t failures;
  {
    std::lock_guard<std::mutex> g(_lock);
    while (!_mounts.empty()) {
      auto it = _mounts.begin();
      if (_unmount(it->second->id, it->second->dir, failures)) {
        _dirs_to_remove.push_back(it->second->dir);
        file_manipulation_n::remove_path(it->second->dir);
      }
      // Otherwise still mounted: its directory is what the root shows, until
      // the control takes it off (retry_stranded).
      _mounts.erase(it);
    }
  }
  _notify(failures);
  return failures.empty();
}

void rep_zkrw_man_c::on_error(void* context, const message_c& message, uint32_t, uint32_t) {
  auto* self = static_cast<rep_zkrw_man_c*>(context);
  if (self) notifier_c::_inst().notify(static_cast<int32_t>(self->_scenario_id), self->_host_index, message);
}

std::string rep_zkrw_man_c::overlay_of(const std::string& source) {
  std::lock_guard<std::mutex> g(_lock);
  auto it = _mounts.find(source);
  return it == _mounts.end() ? std::string() : std::string(it->second->dir);
}

size_t rep_zkrw_man_c::mount_count() {
  std::lock_guard<std::mutex> g(_lock);
  return _mounts.size();
}
