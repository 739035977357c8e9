/*
 * Owns the groups and scenarios, finds them by id, and keeps the small lists that several
 * scenarios share. The reader/writer lock _lock covers the two ownership lists, while the autovss
 * list, the users of the extra driver parameter and the VSS wait state have a mutex each. A
 * scenario is owned here but also listed by pointer in its group, so it has to leave the group
 * before it is destroyed. recollect drops the groups, reads the saved scenarios and restarts them
 * through the caller's callback.
 */
#include "fsmon/fsmon_monitor.h"

#include <string>

#include "fsmon/fsmon_group.h"
#include "fsmon/fsmon_jour_map.h"
#include "fsmon/fsmon_scenario.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/root_dir.h"

fsmon_monitor_c::fsmon_monitor_c() = default;

fsmon_monitor_c::~fsmon_monitor_c() {
  // The scenarios leave their groups before either goes.
  single_writer_lock_c w(_lock);
  for (auto& g : _groups)
    for (auto& s : _scenarios) g->remove_scenario(s.get());
  _scenarios.clear();
  _groups.clear();
}

void fsmon_monitor_c::add_group(std::unique_ptr<fsmon_group_c> group) {
  if (!group) return;
  single_writer_lock_c w(_lock);
  _groups.push_back(std::move(group));
}

// Takes no lock itself, as add_scenario calls it with the writer lock already held.
fsmon_group_c* fsmon_monitor_c::find_group(uint16_t group_id) {
  for (auto& g : _groups)
    if (g->group_id() == group_id) return g.get();
  return nullptr;
}

void fsmon_monitor_c::add_scenario(std::unique_ptr<fsmon_scenario_c> scenario) {
  if (!scenario) return;
  single_writer_lock_c w(_lock);
  // The group must have been added first. A scenario whose group is not found is still owned and
  // found by id, but no group hands it journal events.
  if (fsmon_group_c* g = find_group(scenario->group_id())) g->add_scenario(scenario.get());
  _scenarios.push_back(std::move(scenario));
}

size_t fsmon_monitor_c::group_count() {
  multi_reader_lock_c r(_lock);
  return _groups.size();
}

fsmon_scenario_c* fsmon_monitor_c::_find_scenario(uint32_t scenario_id) {
  for (auto& s : _scenarios)
    if (s->scenario_id() == scenario_id) return s.get();
  return nullptr;
}

// The caller owns the map it gets, and destroying the map gives back its share of the raw journal.
// The reader lock is enough, because the scenario's queue has a mutex of its own.
fsmon_jour_map_c* fsmon_monitor_c::get_next_journal(uint32_t scenario_id) {
  multi_reader_lock_c r(_lock);
  fsmon_scenario_c* s = _find_scenario(scenario_id);
  return s ? s->get_next_journal() : nullptr;
}

void fsmon_monitor_c::add_autovss_volume(uint16_t volume_id, uint32_t scenario_id) {
  std::lock_guard<std::mutex> g(_autovss_lock);
  // A volume and scenario pair is kept once, so remove_autovss_volume meets a volume at most once
  // for a scenario.
  for (const auto& p : _autovss)
    if (p.first == volume_id && p.second == scenario_id) return;
  _autovss.emplace_back(volume_id, scenario_id);
}

std::vector<std::pair<uint16_t, uint32_t>> fsmon_monitor_c::autovss_volumes() {
  std::lock_guard<std::mutex> g(_autovss_lock);
  return _autovss;
}

void fsmon_monitor_c::remove_autovss_volume(uint32_t scenario_id) {
  ZKTR_ENTRY("fsmon_monitor_c::remove_autovss_volume");
  // Volumes that no scenario uses after the removal. With the pairs (5,1), (5,2) and (6,1),
  // removing scenario 1 leaves (5,2), so only volume 6 lands here.
  std::vector<uint16_t> unused;
  {
    std::lock_guard<std::mutex> g(_autovss_lock);
    for (auto it = _autovss.begin(); it != _autovss.end();) {
      if (it->second != scenario_id) {
        ++it;
        continue;
      }
      const uint16_t volume = it->first;
      it = _autovss.erase(it);
      bool used = false;
      for (const auto& p : _autovss) used = used || p.first == volume;
      if (!used) unused.push_back(volume);
    }
  }
  if (unused.empty()) return;
  // The registry is written outside the list's lock: a scenario adding the
  // volume meanwhile has already read the value it needs.
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\services\\vaze\\Parameters\\autovss",
                         plat::KEY_ALL_ACCESS, &key) != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open the autovss key of the driver\n");
    return;
  }
  for (uint16_t volume : unused) {
    const std::u16string name = plat::utf8_to_utf16("@" + std::to_string(volume));
    // The value name is "@6" for volume 6, the form in which fsmon_scenario_c reads it. Result 2
    // is passed over like 0, and a failed delete does not stop the others.
    if (const uint32_t e = plat::reg_delete_value(key, name.c_str()); e != 0 && e != 2)
      ZKTR_PRINT(TR_ERROR, "Unable to delete the autovss value of volume %u, %u\n", unsigned(volume), unsigned(e));
  }
  plat::reg_close_key(key);
}

bool fsmon_monitor_c::recollect(const root_dir_id_fn& root_dir_id, const restart_fn& restart) {
  ZKTR_ENTRY("fsmon_monitor_c::recollect");
  {
    // The lock is let go before the driver and the restart callback run, so that they can use
    // add_group and add_scenario, which take it for writing.
    single_writer_lock_c w(_lock);
    // The scenarios stay; none may keep pointing into a group that goes.
    for (auto& g : _groups)
      for (auto& s : _scenarios) g->remove_scenario(s.get());
    _groups.clear();
  }
  if (!_recollect_driver()) return false;
  fs_revival_c::rv_data_s saved;
  bool ok = _load_saved_scenarios(&saved);
  if (!ok) ZKTR_PRINT(TR_ERROR, "fsmon-recollection, the saved scenarios cannot be read.\n");
  const std::string hashes(65, '#'), dashes(65, '-');
  for (size_t i = 0; ok && i < saved.scenarios.size(); ++i) {
    const fs_revival_c::rv_scenario_s& sc = saved.scenarios[i];
    ZKTR_PRINT(TR_DEBUG, "%s\n", hashes.c_str());
    ZKTR_PRINT(TR_DEBUG, "fsmon-recollection, scenario %u.\n", unsigned(sc.scenario_id));
    std::vector<std::unique_ptr<root_dir_c>> roots;
    // Volumes are walked from the last to the first, which sets the order of the roots handed to
    // restart.
    for (auto v = sc.volumes.rbegin(); v != sc.volumes.rend(); ++v) {
      ZKTR_PRINT(TR_DEBUG, "fsmon-recollection, volume (%u)%s.\n", unsigned(v->volume_id), v->guid_path.c_str());
      std::string volume = v->guid_path;
      // The closing '\' goes, so that a pattern starting with a separator does not give two.
      if (!volume.empty() && volume.back() == '\\') volume.pop_back();
      for (const fs_revival_c::rv_dir_info_s& d : v->dirs) {
        std::string path = volume + d.pattern;
        if (path.size() >= path_n::max_path) path.resize(path_n::max_path - 1);
        for (char& c : path)
          if (c == '/') c = '\\';
        ZKTR_PRINT(TR_DEBUG, "fsmon-recollection, fsdid %u, dir %s, scid %u, flag 0x%x.\n", unsigned(d.id),
                   path.c_str(), unsigned(d.scenario_id), unsigned(d.driver_flags));
        auto root = std::make_unique<root_dir_c>(path.c_str(), false);
        for (const fs_revival_c::rv_filter_s& f : d.filters) {
          // Only filter types 0 to 2 are restored, and a filter without strings does not set the
          // exclude state either.
          if (f.strings.empty() || f.type > 2) continue;
          root->set_filter_exclude(int(f.type), f.exclude);
          for (const std::string& s : f.strings) {
            ZKTR_PRINT(TR_DEBUG, "fsmon-recollection, fttype %d, ex-in %s, string %s.\n", int(f.type),
                       f.exclude ? "ex" : "in", s.c_str());
            root->_add_expression(int(f.type), s.c_str());
          }
        }
        if (root_dir_id) root->set_id(root_dir_id(*root));
        roots.push_back(std::move(root));
      }
    }
    // The roots pass to the callback. The first scenario that cannot be restarted ends the loop,
    // and then _start_all_threads is not called.
    if (!restart || !restart(sc.scenario_id, std::move(roots))) {
      ZKTR_PRINT(TR_ERROR, "fsmon-recollection, scenario %u cannot be restarted.\n", unsigned(sc.scenario_id));
      ok = false;
      break;
    }
    ZKTR_PRINT(TR_DEBUG, "fsmon-recollection, scenario %u was running successfully.\n", unsigned(sc.scenario_id));
    ZKTR_PRINT(TR_DEBUG, "%s\n", dashes.c_str());
  }
  if (ok) _start_all_threads();
  fs_revival_c::set_recollecting(false);
  return ok;
}

bool fsmon_monitor_c::rotate_scenario_journal(uint32_t scenario_id) {
  uint16_t group = 0;
  {
    multi_reader_lock_c r(_lock);
    fsmon_scenario_c* s = _find_scenario(scenario_id);
    if (!s) return false;
    // Only the group id is carried out of the lock, so the rotation runs without holding it.
    group = s->group_id();
  }
  return _rotate_group(group);
}

bool fsmon_monitor_c::change_extra_parameter_state(bool on, uint32_t scenario_id) {
  // The switch follows the set in order, so the set's lock covers the request.
  std::lock_guard<std::mutex> g(_extra_lock);
  if (on) {
    // Switching on sends the request each time, switching off only once the set is empty. With
    // users 1 and 2, switching off for 1 returns true at once, and switching off for 2 reaches the
    // driver.
    _extra_users.insert(scenario_id);
    return _set_driver_extra_parameter(true);
  }
  _extra_users.erase(scenario_id);
  if (!_extra_users.empty()) return true;
  return _set_driver_extra_parameter(false);
}

bool fsmon_monitor_c::begin_vss_event_wait() {
  std::lock_guard<std::mutex> g(_vss_lock);
  // One wait at a time: a second caller gets false until end_vss_event_wait runs.
  if (_vss_wait) return false;
  _vss_wait = true;
  return true;
}

void fsmon_monitor_c::end_vss_event_wait() {
  std::lock_guard<std::mutex> g(_vss_lock);
  // The flag and both lists are reset under one lock, so the next wait starts empty.
  _vss_wait = false;
  _vss_waiters.clear();
  _vss_texts.clear();
}

void fsmon_monitor_c::add_vss_waiter(uint32_t scenario_id) {
  std::lock_guard<std::mutex> g(_vss_lock);
  _vss_waiters.push_back(scenario_id);
}

std::vector<uint32_t> fsmon_monitor_c::vss_waiters() {
  std::lock_guard<std::mutex> g(_vss_lock);
  return _vss_waiters;
}
