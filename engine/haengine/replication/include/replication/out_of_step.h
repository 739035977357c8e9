// The hosts of a scenario that hold a change they did not apply: a journal,
// an event or a synchronisation file that was dropped on its way or could
// not be applied makes its host "out of step". This host itself (a replica)
// or one of its kids stays out of step until a synchronisation that began
// after the last drop has been replicated (its closing bookmark applied);
// until then the host never counts as synchronised and replicating.
//
// Each entry asks for that synchronisation itself: at once, on the next
// connection, and again while no synchronisation runs on this host and none
// that began after the drop is still on its way, after "OutOfStepResyncInterval"
// seconds (default 60), twice that after the next request, and so on up to 64
// intervals: a change that no synchronisation can mend costs one every hour
// or so, not one after the other.
//
//   out_of_step_c table(owner);              // owner: requests, the pool, the clock
//   table.mark(2, "C:/copy/a.txt", "Access is denied.");
//   table.sync_started(2);  ...  table.sync_replicated(2);   // true: in step again
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utl/thread_pool.h"

class out_of_step_c : public thread_pool_task_executor_c {
 public:
  static constexpr uint32_t default_interval_s = 60;
  static constexpr uint32_t max_backoff = 64;

  struct request_s {
    uint64_t host = 0;
    // What was dropped first and why; set on the first request after a drop only.
    std::string file, reason;
  };
  // What the table needs of its router.
  class owner_i {
   public:
    virtual ~owner_i() = default;
    // A synchronisation runs on this host (states 2 to 4).
    virtual bool sync_active() = 0;
    // Asks for a synchronisation of the host (never under the table's lock);
    // false when it cannot be asked now (no connection): asked again later.
    virtual bool request_resync(const request_s& request) = 0;
    // The table has work from now on: the owner puts it on its pool.
    virtual void wake(out_of_step_c& table) = 0;
  };

  explicit out_of_step_c(owner_i& owner);
  ~out_of_step_c() override;

  // A change for the host was not applied. True when the host was in step
  // until now (the caller notifies then). asked: the caller has just asked
  // for the synchronisation itself (what was dropped told), so the next
  // request waits for its back-off.
  bool mark(uint64_t host, const std::string& file, const std::string& reason, bool asked = false);
  bool is_out_of_step(uint64_t host);
  bool any();
  // A synchronisation of the host began (host 0: of every kid, that is of
  // every host but own).
  void sync_started(uint64_t host, uint64_t own);
  // This host's synchronisation ended: finished (state 5) or stopped (0, 1,
  // 6; a run that finishes passes through 6 too). After a finished one an
  // entry it covers waits for its closing bookmark (sync_replicated), which
  // may come long after; any other entry asks again after its back-off.
  void sync_ended(bool finished);
  // The synchronisation of the host has been replicated. True when the host
  // is in step now; otherwise it asks again after its back-off.
  bool sync_replicated(uint64_t host);
  // The host's connection is back: an entry not covered asks at once.
  void connected(uint64_t host);

  // ----- pool task
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return "Out of step"; }

  uint32_t interval_s() const { return _interval_s; }

 private:
  struct entry_s {
    uint64_t host = 0;
    std::string file, reason;
    uint64_t marked = 0;   // sequence number of the last drop
    uint64_t covered = 0;  // sequence number when a synchronisation began; 0: none
    bool stopped = false;  // the covering synchronisation stopped without finishing
    bool told = false;     // a request with what was dropped went out
    uint32_t requests = 0;
    int64_t due_ms = 0;
  };
  // Until the next request: the interval, doubled for each request made.
  int64_t _backoff_ms(const entry_s& e) const;
  entry_s* _find(uint64_t host);
  static bool _covered(const entry_s& e) { return e.covered != 0 && e.marked <= e.covered; }
  // Waits for its synchronisation's bookmark, asking nothing.
  static bool _waits(const entry_s& e) { return _covered(e) && !e.stopped; }
  // Under the lock: entries whose request is due now; the next due time.
  std::vector<request_s> _take_due(int64_t now, int64_t* next_due);

  owner_i& _owner;
  uint32_t _interval_s;
  std::mutex _lock;
  std::vector<entry_s> _entries;
  uint64_t _sequence = 0;
};
