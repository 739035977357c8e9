// What the change capture keeps for the whole engine rather than for one
// scenario: the counters of its group and root-directory ids (the capture
// driver's groups and roots are the host's, so ids never repeat in one run) and
// whether the driver's restart records are in use and being brought back. It
// is the capture's part of the engine's environment (service/engine_env.h),
// which installs it; a test installs a fresh one, so its ids count from 1.
//
//   fsmon_env_s env;
//   fsmon_env_scope_c scope(env);   // installed until the scope ends
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "utl/installed.h"

// One kind of id (groups, root directories): raised past the ids the restart
// records bring back, so a new one never repeats them.
class fs_id_counter_c {
 public:
  uint16_t next() {
    std::lock_guard<std::mutex> g(_lock);
    return ++_last;
  }
  void raise(uint16_t at_least) {
    std::lock_guard<std::mutex> g(_lock);
    if (_last < at_least) _last = at_least;
  }

 private:
  std::mutex _lock;
  uint16_t _last = 0;
};

struct fsmon_env_s {
  fs_id_counter_c group_ids;
  fs_id_counter_c root_dir_ids;
  // The restart records (fs_revival.h).
  std::atomic<bool> revival_in_use{false};
  std::atomic<bool> recollecting{false};
};

// The installed environment's part, else the process's own one.
inline fsmon_env_s& fsmon_env() { return installed_ct<fsmon_env_s>::get(); }

// Installs env for its lifetime and then puts back what was installed.
// Installed before the threads that read it start, removed after they ended.
using fsmon_env_scope_c = installed_scope_ct<fsmon_env_s>;
