// Where one synchronisation's time went on this host: for each step the first
// moment it began and the last moment it ended (monotonic milliseconds, the
// clock of mono_clock_n), traced in one line when the synchronisation ends.
// Steps overlap (jobs are applied while the comparison still runs), so the
// line gives spans, not a sum. Both engines of one machine share the clock,
// which lets a benchmark lay the two lines side by side.
//
//   manager.steps().begin(sync_steps_c::walk);   // any thread
//   manager.steps().end(sync_steps_c::walk);
//   manager.steps().trace(scenario, host);       // "Synchronization steps ..."
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

class sync_steps_c {
 public:
  enum step_t : unsigned {
    walk,           // the walk of the root directories (a replica's digests included)
    digests,        // the sending side's digest pass after its walk
    peer_snapshot,  // a replica's snapshot arriving at its parent
    comparison,     // the two snapshots compared, jobs made
    received,       // job and job data files arriving at a replica
    jobs,           // jobs applied on a replica
    flush,          // a replica's roots made durable
    step_count
  };

  // A new synchronisation: every step forgotten, the start is now.
  void restart();
  // The first begin and the last end of a step count.
  void begin(step_t step);
  void end(step_t step);
  // "start=T walk=B-E ..." for the steps seen (absolute milliseconds).
  std::string text() const;
  // One line at level note, in a function of its own so that a trace
  // configuration can ask for it alone ("Function sync_steps_c::trace +note").
  void trace(uint32_t scenario_id, uint64_t host_index) const;

  static const char* name(step_t step);

 private:
  mutable std::mutex _lock;
  int64_t _start = 0;
  int64_t _begin[step_count] = {};
  int64_t _end[step_count] = {};
};
