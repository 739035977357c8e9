// The "Statistics cache" thread: every 5 minutes, within the first ten
// minutes of a UTC hour, it writes for each active scenario the growth of its
// statistics since the previous write into
// "<StatCachePath>/StatCache/<id>_<host index>/<unique number>.stat".
// The scenario's parent connection later sends those files and deletes them.
//
//   replicators_repository_c::start_stat_cache(value);  // after a Run
//   replicators_repository_c::release_stat_cache();     // with the repository
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mtk/sync.h"
#include "service/replicators_repository.h"

class mtk_thread_c;
class replicator_c;

class replicators_repository_c::cache_stat_c {
 public:
  static constexpr uint32_t pass_interval_ms = 300000;
  // How long a stop waits for a pass that is writing files.
  static constexpr uint32_t stop_wait_ms = 60;

  explicit cache_stat_c(uint32_t interval_ms = pass_interval_ms);
  virtual ~cache_stat_c();
  cache_stat_c(const cache_stat_c&) = delete;
  cache_stat_c& operator=(const cache_stat_c&) = delete;

  // Creates the thread when it does not exist yet.
  void start(int64_t value);
  // Sets the stop event. A thread between passes is waited for; one inside a
  // pass for stop_wait_ms only: it finishes the pass on state it shares with
  // this object, so the object may be freed at once.
  void stop();
  bool started();

  // One pass over the scenarios; the number of files written.
  static size_t pass();
  // Writes one cache file for the scenario; true when it was written.
  static bool save_statstics_to_file(replicator_c* scenario);

  // The key "StatCachePath", else the program's directory, + "/StatCache/<id>_<host index>".
  static std::string cache_dir(uint32_t scenario_id, uint64_t host_index);
  // Due: minute 0 to 9 of a UTC hour and more than 600 s since the last write.
  static bool is_due(int64_t now, int64_t last_cache_time);

 private:
  struct run_s;
  static void _thread_entry(void* run);
  // The thread body: a pass after every interval until the stop event is set.
  static void _cache_stats(run_s& run);
  static size_t _pass(run_s* run);
  std::shared_ptr<run_s> _run;
  mtk_thread_c* _thread = nullptr;
  std::mutex _thread_lock;
};
