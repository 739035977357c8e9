// The IIS configuration monitor of an IIS scenario. On the master a thread
// dumps the configuration of the sites the scenario protects, and of the
// application pools they use, into "meta.xml" in the scenario's meta folder
// (its installation-temporary root directory) whenever it changed. On a
// replica a journal observer sees that folder's files closed, copies
// "meta.xml" aside into "<folder>_last" and wakes the apply thread, which
// deletes what the master dropped, writes the master's configuration into the
// local metabase and stops the protected sites.
//
//   auto monitor = rep_iis_meta_mon_c::start_iis_meta_mon(scenario, delegate);   // both outlive it
//   if (auto* dump = dynamic_cast<rep_iis_meta_dump_c*>(monitor.get())) dump->dump_iis_meta(false);
//   rep_iis_meta_mon_c::stop_iis_meta_mon(monitor);
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"

class iis_meta_stat_c;
class journal_observer_c;
class mtk_thread_c;
class scenario_conf_c;
class scenario_context_i;
class xml_item_c;

// What a monitor needs beyond its scenario's context (the configuration and
// notifications, replication/scenario_context.h): the scenario object's
// journal executor and the engine's other scenarios.
class iis_meta_delegate_i {
 public:
  struct other_state_s {
    uint32_t scenario_id = 0;
    std::unique_ptr<iis_meta_stat_c> state;
  };
  virtual ~iis_meta_delegate_i() = default;
  // Hands the observer to the scenario's journal executor, which owns it
  // from here on (deleted here when there is no executor).
  virtual void add_iis_meta_observer(journal_observer_c* observer) = 0;
  // Copies of the last states of the IIS monitors of the other scenarios on
  // this host (another configuration, this host not their master); taken
  // without any monitor's lock held by the caller.
  virtual std::vector<other_state_s> other_meta_states() = 0;
};

class rep_iis_meta_mon_c : public std::enable_shared_from_this<rep_iis_meta_mon_c> {
 public:
  // The apply monitor on a replica or in a Recovery scenario, else the dump
  // monitor; initialised, its observer attached and its thread started.
  // Null when initialisation failed. For the context's host.
  static std::shared_ptr<rep_iis_meta_mon_c> start_iis_meta_mon(scenario_context_i& scenario,
                                                                iis_meta_delegate_i& delegate);
  // Frees and drops the monitor, when there is one.
  static void stop_iis_meta_mon(std::shared_ptr<rep_iis_meta_mon_c>& monitor);
  // Whether the scenario replicates its IIS configuration (an IIS scenario).
  static bool replicates_iis_configuration(scenario_conf_c* conf);

  virtual ~rep_iis_meta_mon_c();
  rep_iis_meta_mon_c(const rep_iis_meta_mon_c&) = delete;
  rep_iis_meta_mon_c& operator=(const rep_iis_meta_mon_c&) = delete;

  bool init();
  bool init_meta_file_folder();
  // Starts the thread "IIS_MONITOR [<scenario id>]" unless it runs.
  void run();
  // Stops and joins the thread and drops the last state; again: nothing.
  void free();

  // The local IIS's site and pool ids; false (traced) when it cannot be read.
  bool get_sites_and_apppools(std::vector<std::string>& sites, std::vector<std::string>& pools);
  void set_protection_info(const std::vector<std::string>& protected_sites,
                           const std::vector<std::string>& excluded_sites, bool include_new);
  // A copy of the last state; null before the first dump or apply.
  iis_meta_stat_c* get_meta_stat_copy();

  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }
  // The folder as the scenario names it, and as a host path.
  const std::string& folder() const { return _folder; }
  const std::string& host_folder() const { return _host_folder; }
  uint16_t root_dir_index() const { return _root_dir_index; }
  std::string meta_file() const { return _host_folder + "/meta.xml"; }
  std::string copy_file() const { return _host_folder + "_last/meta.xml"; }
  bool running() const { return _thread != nullptr; }

 protected:
  // Both null, or both set and outliving the monitor.
  rep_iis_meta_mon_c(scenario_context_i* scenario, iis_meta_delegate_i* delegate, uint64_t host_index);
  // A monitor over a folder that is a host path, outside any scenario.
  explicit rep_iis_meta_mon_c(const std::string& host_folder);
  virtual bool on_init() { return true; }
  virtual void on_free() {}
  virtual void _on_run() = 0;
  scenario_conf_c* _conf() const;

  scenario_context_i* const _scenario;
  iis_meta_delegate_i* const _delegate;
  const uint64_t _host_index;
  uint32_t _scenario_id = 0;
  std::string _folder, _host_folder;
  uint16_t _root_dir_index = 0xFFFF;
  std::vector<std::string> _protected, _excluded;
  bool _include_new = false;
  // Guards the last state and every dump or apply.
  mtk_crit_section_c _lock;
  std::unique_ptr<iis_meta_stat_c> _last;

 private:
  static void _thread_entry_function(void* self);
  mtk_thread_c* _thread = nullptr;
};

// The master's side.
class rep_iis_meta_dump_c : public rep_iis_meta_mon_c {
 public:
  static constexpr uint32_t default_interval_s = 30;

  rep_iis_meta_dump_c(scenario_context_i* scenario, iis_meta_delegate_i* delegate, uint64_t host_index);
  explicit rep_iis_meta_dump_c(const std::string& host_folder);
  ~rep_iis_meta_dump_c() override;

  // Fills state from the local IIS: the protected sites, the new ones when
  // the include-new flag is set (but excluded ones), and the pools they use.
  bool dump_iis_meta(iis_meta_stat_c& state);
  // With use_last and a last state: that state written again. Otherwise a
  // fresh dump, written only when its "ROOTNODE" differs from the last one.
  bool dump_iis_meta(bool use_last);
  uint32_t interval_s() const { return _interval_s; }

 protected:
  bool on_init() override;
  void on_free() override;
  void _on_run() override;

 private:
  bool _pass();

  uint32_t _interval_s = default_interval_s;
  mtk_event_c _wake, _stop;
};

// A conflict found before an apply: an object another scenario also
// replicates to this host.
struct iis_conflict_s {
  std::string id;
  uint32_t other_scenario = 0;
  bool pool = false;
};

// The replica's side.
class rep_iis_meta_app_c : public rep_iis_meta_mon_c {
 public:
  rep_iis_meta_app_c(scenario_context_i* scenario, iis_meta_delegate_i* delegate, uint64_t host_index);
  ~rep_iis_meta_app_c() override;

  // The meta file copied aside, without following a link and with the
  // reader's size bound.
  bool make_copy();
  // At once on the caller's thread, else by the apply thread.
  bool apply_iis_meta(bool at_once);
  bool do_apply_iis_meta();
  bool apply_needed() const { return _apply_needed; }
  // The observer for the scenario's journal executor, which owns it: a
  // "Close" in the meta folder's root directory copies and wakes the apply.
  // It may outlive the monitor: once the monitor is freed it does nothing.
  // Null unless the monitor is held by a shared pointer.
  journal_observer_c* new_file_observer();
  // What a copy of the new state conflicts with among the other states;
  // the conflicting records are unchecked in new_state.
  static std::vector<iis_conflict_s> find_conflicts(iis_meta_stat_c& new_state,
                                                    std::vector<iis_meta_delegate_i::other_state_s>& others);
  // The walk of a received metabase copy before its import: the nodes outside
  // the checked sites and pools are dropped (their number returned), and the
  // checked sites go in stopped.
  static size_t drop_unprotected(iis_meta_stat_c& state, xml_item_c* root);
  static void import_stopped(iis_meta_stat_c& state, xml_item_c* root);

 protected:
  bool on_init() override;
  void on_free() override;
  void _on_run() override;

 private:
  class file_observer_c;
  void _on_close(uint16_t root_index);
  bool _apply(std::vector<iis_meta_delegate_i::other_state_s>& others);

  // Guards the meta file's copy.
  mtk_crit_section_c _copy_lock;
  bool _apply_needed = true;
  mtk_event_c _wake, _stop;
  std::atomic<bool> _freed{false};
};
