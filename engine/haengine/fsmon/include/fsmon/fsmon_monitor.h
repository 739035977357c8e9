// The skeleton of the process-wide file-system monitor: the volume groups
// and captured scenarios it owns, the rebuild after reconnecting to the
// driver, and its small per-scenario operations. Journal hand-off and the
// scenario start come with the monitor itself.
//
//   fsmon_monitor_c m;
//   m.recollect([](const root_dir_c&) { return 0u; },
//               [](uint32_t id, std::vector<std::unique_ptr<root_dir_c>>&& roots) { return restart(id, roots); });
//
// Lock order: the monitor's lock, then the manager's. find_group expects the
// monitor's lock held by its caller (the event thread holds it while a
// scenario asks).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fsmon/fs_manager.h"
#include "fsmon/fs_revival.h"
#include "fsmon/fsmon_partners.h"
#include "mtk/rwlock.h"

class fsmon_group_c;
class fsmon_jour_map_c;
class fsmon_scenario_c;
class root_dir_c;

class fsmon_monitor_c : public fs_manager_c, public fsmon_owner_i {
 public:
  using root_dir_id_fn = std::function<uint32_t(const root_dir_c&)>;
  // Takes the root directories; false stops the rebuild.
  using restart_fn = std::function<bool(uint32_t scenario_id, std::vector<std::unique_ptr<root_dir_c>>&& roots)>;

  fsmon_monitor_c();
  ~fsmon_monitor_c() override;

  // ---- groups and scenarios (owned)
  void add_group(std::unique_ptr<fsmon_group_c> group);
  fsmon_group_c* find_group(uint16_t group_id) override;
  void add_scenario(std::unique_ptr<fsmon_scenario_c> scenario);
  size_t group_count();
  fsmon_jour_map_c* get_next_journal(uint32_t scenario_id);
  void add_autovss_volume(uint16_t volume_id, uint32_t scenario_id) override;
  std::vector<std::pair<uint16_t, uint32_t>> autovss_volumes();
  // Forgets the scenario's shadow-copy volumes; the driver's registry value of
  // a volume no other scenario uses goes with it.
  void remove_autovss_volume(uint32_t scenario_id);

  // ---- rebuild and small operations
  bool recollect(const root_dir_id_fn& root_dir_id, const restart_fn& restart);
  bool rotate_scenario_journal(uint32_t scenario_id);
  bool change_extra_parameter_state(bool on, uint32_t scenario_id);
  bool begin_vss_event_wait();
  void end_vss_event_wait();
  void add_vss_waiter(uint32_t scenario_id);
  std::vector<uint32_t> vss_waiters();

 protected:
  // The driver side of the operations above.
  virtual bool _recollect_driver() { return fs_manager_c::recollect(); }
  virtual bool _load_saved_scenarios(fs_revival_c::rv_data_s* out) { return out->load_from_reg(); }
  virtual void _start_all_threads() { create_all_threads(); }
  virtual bool _set_driver_extra_parameter(bool on) { return set_extra_parameter(on ? 1 : 0); }
  virtual bool _rotate_group(uint16_t group_id) { return rotate_now(group_id, nullptr); }

 protected:
  // The caller holds the lock.
  fsmon_scenario_c* _find_scenario(uint32_t scenario_id);

  // Guards the groups and the scenarios (re-entrant for its writer).
  single_writer_multi_reader_c _lock;
  std::vector<std::unique_ptr<fsmon_group_c>> _groups;
  std::vector<std::unique_ptr<fsmon_scenario_c>> _scenarios;

  std::mutex _vss_lock;
  bool _vss_wait = false;
  std::vector<uint32_t> _vss_waiters;
  // What each waiter asked for: the one bookmark that comes back is given to
  // each of them under each text it asked for (a scheduled cycle's "consistency
  // bookmark" asked while the same scenario's user bookmark is on its way).
  std::map<uint32_t, std::vector<std::string>> _vss_texts;

 private:
  std::mutex _extra_lock;
  std::set<uint32_t> _extra_users;

  std::mutex _autovss_lock;
  std::vector<std::pair<uint16_t, uint32_t>> _autovss;
};
