#include "service/statistics_cache.h"

#include <memory>

#include "mtk/mix.h"
#include "mtk/thread.h"
#include "platform/atomic_file.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "replication/scenario_stats.h"
#include "service/replicator.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::mutex& cache_owner_lock() {
  static auto* m = new std::mutex;
  return *m;
}
replicators_repository_c::cache_stat_c* cache_instance = nullptr;

}  // namespace

replicators_repository_c::cache_stat_c* replicators_repository_c::cache_stat() {
  std::lock_guard<std::mutex> l(cache_owner_lock());
  if (!cache_instance) cache_instance = new cache_stat_c;
  return cache_instance;
}

void replicators_repository_c::start_stat_cache(int64_t value) {
  std::lock_guard<std::mutex> l(cache_owner_lock());
  if (!cache_instance) cache_instance = new cache_stat_c;
  cache_instance->start(value);
}

void replicators_repository_c::release_stat_cache() {
  std::lock_guard<std::mutex> l(cache_owner_lock());
  if (!cache_instance) return;
  // A pass still writing files is not waited for beyond the bound: it holds
  // its own share of what it uses.
  cache_instance->stop();
  delete cache_instance;
  cache_instance = nullptr;
}

// What the thread uses: it holds its own reference, so a pass still running
// when the owner is deleted ends on it alone.
struct replicators_repository_c::cache_stat_c::run_s {
  explicit run_s(uint32_t ms) : interval_ms(ms) {}
  const uint32_t interval_ms;
  mtk_event_c stop_event;
  std::mutex lock;
  bool stopping = false;
  bool in_pass = false;
};

replicators_repository_c::cache_stat_c::cache_stat_c(uint32_t interval_ms)
    : _run(std::make_shared<run_s>(interval_ms)) {}

replicators_repository_c::cache_stat_c::~cache_stat_c() {
  stop();
}

void replicators_repository_c::cache_stat_c::start(int64_t) {
  ZKTR_ENTRY("replicators_repository_c::cache_stat_c::start");
  std::lock_guard<std::mutex> l(_thread_lock);
  if (_thread) return;
  auto* held = new std::shared_ptr<run_s>(_run);
  _thread = new mtk_thread_c(_thread_entry, held, "Statistics cache", 0);
  // No thread id: the thread never ran and never took its reference.
  if (_thread->thread_id() == 0) delete held;
}

void replicators_repository_c::cache_stat_c::stop() {
  ZKTR_ENTRY("replicators_repository_c::cache_stat_c::stop");
  std::lock_guard<std::mutex> l(_thread_lock);
  bool busy = false;
  {
    std::lock_guard<std::mutex> r(_run->lock);
    _run->stopping = true;
    busy = _run->in_pass;
  }
  _run->stop_event.set();
  if (!_thread) return;
  // Between passes the thread only leaves its wait; no pass starts any more.
  if (!_thread->wait(busy ? stop_wait_ms : 4294967295u))
    ZKTR_PRINT(TR_WARNING, "The statistics cache thread is still writing; it ends on its own.");
  delete _thread;
  _thread = nullptr;
}

bool replicators_repository_c::cache_stat_c::started() {
  std::lock_guard<std::mutex> l(_thread_lock);
  return _thread != nullptr;
}

void replicators_repository_c::cache_stat_c::_thread_entry(void* run) {
  const std::unique_ptr<std::shared_ptr<run_s>> held(static_cast<std::shared_ptr<run_s>*>(run));
  const std::shared_ptr<run_s> own = *held;
  _cache_stats(*own);
}

void replicators_repository_c::cache_stat_c::_cache_stats(run_s& run) {
  ZKTR_ENTRY("replicators_repository_c::cache_stat_c::cache_stats");
  while (run.stop_event.wait(run.interval_ms) == mtk_event_timeout) {
    {
      std::lock_guard<std::mutex> l(run.lock);
      if (run.stopping) return;
      run.in_pass = true;
    }
    _pass(&run);
    std::lock_guard<std::mutex> l(run.lock);
    run.in_pass = false;
  }
}

bool replicators_repository_c::cache_stat_c::is_due(int64_t now, int64_t last_cache_time) {
  struct tm utc {};
  if (!mix_n::gmtime_r(&now, &utc)) return false;
  return utc.tm_min < 10 && now - last_cache_time > 600;
}

size_t replicators_repository_c::cache_stat_c::pass() { return _pass(nullptr); }

size_t replicators_repository_c::cache_stat_c::_pass(run_s* run) {
  struct walk_s {
    run_s* run;
    size_t written = 0;
  } walk{run};
  // find_if walks a held copy of the scenario table, outside its lock.
  replicators_repository_c repository;
  repository.find_if(
      [](replicator_c* r, void* data) {
        auto* w = static_cast<walk_s*>(data);
        // A stop ends the walk before the next scenario.
        if (w->run && w->run->stop_event.signaled()) return true;
        const int64_t now = plat::wall_time_s();
        const bool due = is_due(now, r->stats.get_cache_time());
        const int32_t state = r->stats.get_state();
        if (due && state <= scenario_stats_c::st_not_ready_to_reboot && state != scenario_stats_c::st_stop &&
            save_statstics_to_file(r))
          ++w->written;
        return false;
      },
      &walk);
  return walk.written;
}

std::string replicators_repository_c::cache_stat_c::cache_dir(uint32_t scenario_id, uint64_t host_index) {
  cfg_value_c* v = cfg_find_value("StatCachePath", nullptr);
  std::string root = v && v->current_string() ? v->current_string() : "";
  if (root.empty() && mix_n::get_exe_dir()) root = mix_n::get_exe_dir();
  return root + "/StatCache/" + std::to_string(scenario_id) + "_" + std::to_string(host_index);
}

bool replicators_repository_c::cache_stat_c::save_statstics_to_file(replicator_c* scenario) {
  ZKTR_ENTRY("replicators_repository_c::cache_stat_c::save_statstics_to_file");
  if (!scenario) return false;
  scenario_stats_c& live = scenario->stats;
  const std::string dir = cache_dir(scenario->scenario_id(), scenario->host_index());
  file_manipulation_n::create_directory(dir.c_str(), false, false);
  const std::string path = dir + "/" + std::to_string(utl_n::generate_unique_id64()) + ".stat";
  live.set_cache_time(plat::wall_time_s());

  std::unique_ptr<xml_item_c> current(new xml_item_c("Stats"));
  live.to_xml(current.get());
  scenario_stats_c growth(current.get());
  growth.subtract_cached(scenario->cached_stats);
  scenario->cached_stats.from_xml(current.get());

  auto* root = new xml_item_c("Stats");
  xml_tree_ct<xml_item_c> document(root);
  growth.to_xml(root);
  // Written outside the statistics' lock: every reader of the scenario's
  // state would wait for the disk. The parent connection takes every file of
  // the folder, so a file is there whole or not at all.
  utl_stream_c text;
  document.save_to_stream(text, true);
  std::string host_path;
  const bool written = plat::map_engine_path(path, &host_path) &&
                       plat::write_file_atomic(host_path, std::string(text.c_str(), text.length()), 0644);
  live.reset_accumulated();
  if (written)
    ZKTR_PRINT(TR_DEBUG,
               "Cache the statistics file successfully! the scenario id is %u,the index is %u,the signature is %llu",
               scenario->scenario_id(), static_cast<unsigned>(scenario->host_index()),
               static_cast<unsigned long long>(growth.get_conf_signature()));
  else
    ZKTR_PRINT(TR_ERROR, "Cache the statistics file failed! the scenario id is %u,the index is %u",
               scenario->scenario_id(), static_cast<unsigned>(scenario->host_index()));
  return written;
}
