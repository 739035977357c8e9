// The master's journal receiver of one scenario: a task of the process-wide
// "RepFsmon" pool that takes the scenario's finished journal maps from change
// capture one run at a time, spools each as a "JourMap" file with its "ID"
// and "Timestamp" and hands it to the scenario's router. In an assessment
// scenario nothing is sent: each journal is measured into the assessment
// report instead. In scheduled replication synchronisation names the
// journal after which capture stops; handling it stops capture for the
// scenario and takes the receiver off the pool.
//
//   fsmon_journal_receiver_c receiver(scenario, owner, marks);   // scenario 12, host 1
//   if (!receiver.run()) ...;                         // on the pool
//   ...
//   receiver.suspend();                               // off the pool
//
// The receiver reaches its scenario (configuration, spool, router,
// notifications) through the scenario's context, what its journals mark
// through the scenario object's small delegate (journal_marks_i), and change
// capture and reports through its owner, so this library sits below the
// runtime.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "utl/stream.h"
#include "utl/thread_pool.h"

class content_map_c;
class fsmon_c;
class scenario_conf_c;
class z_command_c;
class z_data_c;
class scenario_context_i;

// What the scenario object calls of its receiver.
class journal_receiver_i {
 public:
  virtual ~journal_receiver_i() = default;
  // False: the scenario cannot start capture.
  virtual bool run() = 0;
  virtual void start() {}
  virtual void suspend() {}
  // The previous stopping timestamp; 0 outside scheduled replication.
  virtual uint64_t set_schdl_sync_stopping_jouranl(uint64_t) { return 0; }
};

// Where capture missed changes: in any file, or only in the files named, per
// root index (each relative to its root).
struct capture_gap_s {
  bool any_file = true;
  std::map<uint32_t, std::vector<std::string>> files;
};

// Change capture as the receiver uses it (fsmon_c in the program).
class receiver_capture_i {
 public:
  virtual ~receiver_capture_i() = default;
  virtual bool should_scenario_be_stopped(uint32_t scenario_id) = 0;
  // The next finished journal map or null; the caller owns it.
  virtual content_map_c* get_next_journal(uint32_t scenario_id) = 0;
  virtual bool stop_scenario(uint32_t scenario_id, bool remove_collector_content) = 0;
  // True once after capture of the scenario missed changes (it was lost and
  // came back, or changes reached the volume and no journal); *gap says where.
  virtual bool take_capture_gap(uint32_t scenario_id, capture_gap_s* gap) { return false; }
  // ready is called whenever maps may have been queued (empty: no longer).
  virtual void set_journal_ready(uint32_t scenario_id, std::function<void()> ready) {}
};

// The assessment report of an Assessment scenario as the receiver drives it:
// each journal's size and compressed size, a summary on close
// ("<spool>/report_<id>.xml").
class assessment_report_i {
 public:
  virtual ~assessment_report_i() = default;
  virtual bool init() = 0;
  virtual void report_on_journal_event(uint64_t time, uint64_t bytes, uint64_t compressed_bytes, bool final) = 0;
  virtual bool close() = 0;
  virtual void get_report_path(utl_stream_c& path) = 0;
};

// What a captured journal tells the scenario object beyond its context.
class journal_marks_i {
 public:
  virtual ~journal_marks_i() = default;
  // A journal carried a bookmark: its name and the journal's timestamp.
  virtual void on_fsmon_bookmark(const char* name, uint64_t timestamp) = 0;
  // Capture missed changes: every replica is synchronised again, in the files
  // the gap names, or in every file.
  virtual void on_capture_gap(const capture_gap_s& gap) {}
};

// What the receiver needs of the engine beyond the scenario: change capture
// and the assessment report.
class journal_receiver_owner_i {
 public:
  virtual ~journal_receiver_owner_i() = default;
  // Null while the host has no change capture.
  virtual receiver_capture_i* capture() = 0;
  // The assessment report of this host; none by default.
  virtual assessment_report_i* new_assessment_report(scenario_conf_c& conf, uint64_t host_index,
                                                     const std::string& spool_dir, int64_t stats_timestamp) {
    return nullptr;
  }
  // Files a finished report with the notifier; reports come only from an
  // assessment report, so none is filed by default.
  virtual void handle_report(int64_t time, const char* path);
};

// Change capture of the program (fsmon_c) as the receiver uses it.
class fsmon_receiver_capture_c : public receiver_capture_i {
 public:
  explicit fsmon_receiver_capture_c(fsmon_c& monitor) : _monitor(monitor) {}
  bool should_scenario_be_stopped(uint32_t scenario_id) override;
  content_map_c* get_next_journal(uint32_t scenario_id) override;
  bool stop_scenario(uint32_t scenario_id, bool remove_collector_content) override;
  bool take_capture_gap(uint32_t scenario_id, capture_gap_s* gap) override;
  void set_journal_ready(uint32_t scenario_id, std::function<void()> ready) override;

 private:
  fsmon_c& _monitor;
};

class fsmon_journal_receiver_c : public thread_pool_task_executor_c, public journal_receiver_i {
 public:
  static constexpr const char* pool_name = "RepFsmon";
  static constexpr uint64_t default_pool_threads = 5;
  static constexpr int32_t config_mode_assessment = 4;

  fsmon_journal_receiver_c(scenario_context_i& scenario, journal_receiver_owner_i& owner, journal_marks_i& marks);
  ~fsmon_journal_receiver_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _task_name.c_str(); }

  bool run() override;
  void start() override;
  void suspend() override;
  uint64_t set_schdl_sync_stopping_jouranl(uint64_t timestamp) override;

  bool scheduled() const { return _scheduled; }
  bool has_assessment_report() const { return _report != nullptr; }
  // The next run on the monotonic clock (utl/mono_clock.h); 0: due now.
  int64_t next_exec_ms() const { return _next_exec_ms.load(); }

  // The process-wide pool; made on first use.
  static thread_pool_c* pool();
  // Stops the pool's threads (the program's exit, tests); a later receiver makes a new one.
  static void shut_down_pool();

  void _zero_next_exec() { _next_exec_ms.store(0); }
  void _set_next_exec_delay();
  bool _stop_fsmon_on_schdl_sync_stopping_jouranl(uint64_t timestamp, uint32_t number);

 private:
  void _handle_saved_map(content_map_c* map, uint64_t timestamp, uint32_t number, const char* spool_path);
  void _assess(content_map_c* map, uint64_t timestamp, const char* spool_path);
  void _journal_lost(const std::string& journal, const char* reason);

  uint32_t _scenario_id;
  uint64_t _host_index;
  utl_stream_c _task_name;
  std::atomic<int64_t> _next_exec_ms{0};
  scenario_context_i& _scenario;
  journal_receiver_owner_i& _owner;
  journal_marks_i& _marks;
  std::unique_ptr<mtk_crit_section_c> _schdl_lock;
  uint64_t _stopping_timestamp = 0;  // under _schdl_lock
  bool _scheduled = false;
  // An Assessment scenario without a report fails its run.
  bool _assessment = false;
  std::unique_ptr<assessment_report_i> _report;
  bool _compress_for_assessment = false;
};
