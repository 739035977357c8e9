// The state of one scenario on one host: state, previous state, pending flag,
// stop reason, session, timestamp, and the statistics objects of the run.
// Every public operation takes the object's own (re-entrant) lock.
//
//   scenario_stats_c stats(12, 1);
//   stats.set_state(scenario_stats_c::st_running, true);
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "stats/cdp_stats.h"
#include "stats/ha_stats.h"
#include "stats/journal_stats.h"
#include "stats/sync_stats.h"

class xml_item_c;
class zknet_stats_c;

class spool_stats_c : public base_stats_c {
 public:
  // One file of amount bytes enters or leaves the spool.
  int64_t increase_size(int64_t amount);
  int64_t decrease_size(int64_t amount);
  int64_t get_size();
  // The files the spool holds ("Files"; -1 when read from a peer that does not say).
  int64_t get_files();
  int64_t max_size();
  int64_t average_size();
  void set_free_disk_space(uint64_t bytes);
  // -1 while unknown.
  int64_t get_free_disk_space();
  // The figures of the next interval start from the current size.
  void restart_average();
  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  void _average();
  int64_t _sum = 0, _size = 0, _free = -1, _max = 0, _average_size = 0, _changes = 0, _files = 0;
};

class scenario_conf_c;
class sys_info_data_xml_wrapper;
class utl_stream_c;

// A scenario's states and stop reasons, one row each in number order (the
// numbers are stored and sent; a row's position is its number): the
// identifier (st_<identifier>, sr_<identifier>) and the name the records carry.
// Both lists end with five reserved numbers and Unknown.
#define SCENARIO_RESERVED_ROWS(X) \
  X(reserved1, "Reserved1") \
  X(reserved2, "Reserved2") \
  X(reserved3, "Reserved3") \
  X(reserved4, "Reserved4") \
  X(reserved5, "Reserved5") \
  X(unknown, "Unknown")
#define SCENARIO_STATES(X) \
  X(running, "Running") \
  X(stop, "Stop") \
  X(suspend, "Suspend") \
  X(ar, "AR") \
  X(suspend_on_reboot, "SuspendOnReboot") \
  X(not_ready_to_reboot, "NotReadyToReboot") \
  X(replica_stop, "Replica_stop") \
  SCENARIO_RESERVED_ROWS(X)
#define SCENARIO_STOP_REASONS(X) \
  X(by_user, "ByUser") \
  X(by_error, "ByError") \
  X(for_switch, "ForSwitch") \
  X(cluster_disk_down, "ClusterDiskDown") \
  X(auto_stop, "AutoStop") \
  X(by_cs, "ByCS") \
  SCENARIO_RESERVED_ROWS(X)

class scenario_stats_c : public base_stats_c {
 public:
  enum state_e : int32_t {
#define SCENARIO_STATE_ENUMERATOR(id, name) st_##id,
    SCENARIO_STATES(SCENARIO_STATE_ENUMERATOR)
#undef SCENARIO_STATE_ENUMERATOR
  };
  enum stop_reason_e : int32_t {
#define SCENARIO_STOP_REASON_ENUMERATOR(id, name) sr_##id,
    SCENARIO_STOP_REASONS(SCENARIO_STOP_REASON_ENUMERATOR)
#undef SCENARIO_STOP_REASON_ENUMERATOR
  };
  static constexpr uint32_t no_conf_mode = 8;

  scenario_stats_c(uint32_t scenario_id, uint64_t host_index);
  ~scenario_stats_c() override;
  scenario_stats_c(const scenario_stats_c&) = delete;
  scenario_stats_c& operator=(const scenario_stats_c&) = delete;

  // Prepares the statistics for a run on this host: version, mode and
  // signature, the parent link's and each direct replica's network
  // statistics, spool and synchronisation statistics, the master's name and
  // the host description. journal: owned from now on.
  void init(scenario_conf_c* conf, base_journal_stats_c* journal, const char* version = nullptr);

  // previous = state; state = new; not Stop resets the stop reason.
  void set_state(int32_t state, bool pending);
  // NotReadyToReboot.
  void set_state();
  int32_t get_state(bool* pending = nullptr);
  // The scenario list's "task_on_restart": the pending HA work is done again after a restart.
  void set_task_on_restart(bool flag) { _task_on_restart = flag; }
  int32_t get_state(bool& automatic, bool* pending);
  // Whether the last suspension was automatic ("AutoMan").
  void set_automatic(bool automatic);
  int32_t get_scen_state() { return get_state(); }
  int32_t get_prev_state();
  // This host's preparation of the scenario for a reboot ended (its
  // ReplicatorReboot handled, whatever the outcome); how many have so far.
  void reboot_prepared();
  uint64_t reboots_prepared();
  // How many times the state was set (set, copied or read) or a reboot's
  // preparation ended so far; a waiter reads it before it looks, then waits
  // until it moves on or the one clock's monotonic deadline_ms passes.
  uint64_t changes();
  void wait_change(uint64_t seen, int64_t deadline_ms);
  int32_t get_stop_reason();
  void set_stop_reason(int32_t reason);
  int64_t get_timestamp();
  void set_timestamp(int64_t stamp);
  uint32_t get_session_id();
  void set_session_id(uint32_t id);
  uint32_t get_curr_conf_mode();
  uint64_t change_count();
  std::string started_by();
  void set_started_by(const std::string& text);
  std::string master_host_name();
  std::string version();
  bool out_of_band();
  void set_out_of_band(bool flag);

  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }

  // The run's objects; owned from now on (null clears).
  void set_sync_stats(sync_stats_c* stats);
  void set_journal_stats(journal_stats_i* stats);
  journal_stats_i* journal_stats();
  // The statistics the synchronisation, the data path and the journal report
  // into; null when absent (the journal's also when of another kind, a test's
  // double). init, clear and from_xml may replace them.
  sync_stats_c* get_sync_stats();
  base_journal_stats_c* get_journal_stats();
  void set_ha_stats(ha_stats_c* stats);
  ha_stats_c* get_ha_stats();
  // Builds the HA statistics when both ids are non-zero and there are none.
  void init_ha_stats(uint32_t first_id, uint32_t second_id);
  // Present for a CDP scenario and for one with assured recovery; owned here.
  cdp_stats_c* get_cdp_stats();
  ar_stats_c* get_ar_stats();
  spool_stats_c* spool_stats();
  // The link to the parent host; null before init.
  zknet_stats_c* parent_zknet_stats();
  // The network statistics of a replica this host has (listed by init or a
  // received record); null for any other host. Owned here.
  zknet_stats_c* kid_zknet_stats(uint64_t kid);
  // The per-replica walk in list order; null at the end.
  zknet_stats_c* first_kid_zknet_stats(uint64_t& kid);
  zknet_stats_c* next_kid_zknet_stats(uint64_t previous, uint64_t& kid);

  // Forgets the run's data; state, stop reason and HA statistics stay.
  void clear();

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;
  void get_runtime_info(utl_stream_c& stream) override;
  // "Scen Data: state=... stop=... pending|released ..."
  std::string runtime_info();

  static const char* state_name(int32_t state);
  static int32_t state_by_name(const char* name);
  static const char* stop_reason_name(int32_t reason);
  static int32_t stop_reason_by_name(const char* name);
  // The display text of a state from the message file; out is emptied first.
  static void get_scenario_state(int32_t state, bool first_flag, bool second_flag, utl_stream_c& out);

  mtk_crit_section_c& lock() { return _cs; }

  // ----- statistics cache
  // Scenario id and host index from "ScId" and "Ind", then the rest; a record
  // that does not read leaves cleared statistics.
  explicit scenario_stats_c(xml_item_c* item);
  uint64_t get_conf_signature();
  // When a cache file was last written ("LastTm", seconds since 1970; 0 never).
  int64_t get_cache_time();
  void set_cache_time(int64_t seconds);
  // Turns this full copy of the live statistics into their growth since the
  // previous snapshot (counters that shrank give 0).
  void subtract_cached(scenario_stats_c& previous);
  // Writes "<cache root>/StatCache/swtime/<id>/<now>.swt" with the
  // switch-over's duration in whole seconds.
  static bool create_sce_switchover_time_file(uint32_t scenario_id, uint32_t milliseconds);
  // Restarts the figures measured over one interval: the replicas' send
  // speeds and byte counts, the spool's maximum and average.
  void reset_accumulated();

 private:
  void _clear_all();
  void _clear_run();
  bool _read(xml_item_c* item);
  bool _children_to_xml(xml_item_c* item);
  bool _children_from_xml(xml_item_c* item);
  bool _copy(base_stats_c* other);
  // After a change, outside _cs: wakes its waiters.
  void _changed();
  struct kid_s;
  int32_t _state = st_stop;
  int32_t _prev_state = st_stop;
  bool _task_on_restart = false;
  bool _pending = false;
  bool _auto = true;
  int32_t _stop_reason = sr_unknown;
  uint32_t _scenario_id;
  uint64_t _host_index;
  uint64_t _signature = 0;
  int64_t _timestamp = 0;
  int16_t _timezone = 0x7FFF;
  int64_t _writer_clock = 0;
  uint32_t _session_id = 0;
  bool _out_of_band = false;
  uint32_t _mode = no_conf_mode;
  uint64_t _change_count = 0;
  std::string _version;
  std::string _started_by;
  std::string _master_host_name;
  spool_stats_c* _spool = nullptr;
  sync_stats_c* _sync = nullptr;
  journal_stats_i* _journal = nullptr;
  ha_stats_c* _ha = nullptr;
  cdp_stats_c* _cdp = nullptr;
  ar_stats_c* _ar = nullptr;
  zknet_stats_c* _rcv = nullptr;
  kid_s* _kids = nullptr;
  sys_info_data_xml_wrapper* _sys_info = nullptr;
  int64_t _cache_time = 0;
  uint32_t _cache_flag = 12;
  std::mutex _changes_lock;
  std::condition_variable _change;
  uint64_t _changes = 0;
  uint64_t _reboots_prepared = 0;
};
