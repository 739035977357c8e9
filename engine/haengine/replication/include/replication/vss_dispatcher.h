// When the cycles of a scheduled scenario run: a periodic schedule every
// "ReplicationInterval" minutes, and one-shot schedules that wake_up adds (a
// bookmark, the end of a kid's synchronisation), all on a runner of the
// dispatcher's own, "ScheduledReplicationTasksRunner", whose thread runs the
// owner's cycles one at a time.
//
//   VSS_dispatcher_c dispatcher(owner, interval_minutes, scenario_id);
//   dispatcher.wake_up(VSS_dispatcher_c::kind_periodic, true);  // a cycle now
//   // in the cycle, on the runner's thread:
//   int32_t kind = dispatcher.running_kind();
//   ...
//   dispatcher.reset_running_scheduler();
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class week_scheduler_runner_c;

class VSS_dispatcher_c {
 public:
  enum : int32_t { kind_after_sync = 0, kind_periodic = 1 };
  static constexpr uint32_t default_after_sync_delay_min = 1;

  class owner_i {
   public:
    virtual ~owner_i() = default;
    // One cycle, on the runner's thread.
    virtual void execute() = 0;
    // The dispatcher goes: a waiting cycle must end now.
    virtual void on_dispatcher_end() = 0;
  };

  struct scheduler_info_s {
    int32_t kind = kind_periodic;
    bool one_shot = false;
    int64_t at = 0;  // a one-shot's point, seconds since 1970 of the one clock
  };

  // Reads "VSSAfterSyncDelayInterval".
  VSS_dispatcher_c(owner_i& owner, int64_t interval_min, uint32_t scenario_id);
  ~VSS_dispatcher_c();
  VSS_dispatcher_c(const VSS_dispatcher_c&) = delete;
  VSS_dispatcher_c& operator=(const VSS_dispatcher_c&) = delete;

  // A one-shot cycle now (run_now) or after the after-sync delay; false when
  // it was skipped: without run_now while more than two schedules are kept
  // and another one-shot is still to run.
  bool wake_up(int32_t kind, bool run_now);
  // At the end of a cycle: the running one-shot fires no more, spent ones go,
  // and those whose point passed while it ran run now. True when no schedule
  // is running.
  bool reset_running_scheduler();
  // The periodic schedule again, every interval from 10 seconds before now.
  bool update_scheduler(int64_t interval_min);
  // The kind recorded for the running schedule; periodic when none is known.
  int32_t running_kind();

  size_t scheduler_count();
  uint64_t periodic_id() const { return _periodic_id; }
  uint32_t after_sync_delay_min() const { return _after_sync_delay_min; }
  week_scheduler_runner_c& runner() { return *_runner; }

 private:
  static void _on_replication_sched(void* self);
  // The local time of the week, seconds since Sunday 00:00.
  int64_t _week_now();

  owner_i& _owner;
  uint32_t _scenario_id;
  std::unique_ptr<week_scheduler_runner_c> _runner;
  uint64_t _periodic_id = 0;
  uint32_t _after_sync_delay_min = default_after_sync_delay_min;
  std::mutex _lock;  // guards _schedulers; taken before the runner's lock
  std::map<uint64_t, scheduler_info_s> _schedulers;
};
