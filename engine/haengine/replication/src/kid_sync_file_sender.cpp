#include "replication/kid_sync_file_sender.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "authentication/object_security.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "replication/rep_router.h"
#include "replication/rep_spool.h"
#include "replication/sync_job_preprocessor.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sync/bd_content_map.h"
#include "sync/block_snapshot.h"
#include "sync/file_allocation.h"
#include "sync/sync_file_reader.h"
#include "sync/sync_job.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/base_stats.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

const std::string volume_suffix = "$$zk-volume";

bool is_volume_entry(const std::string& path) {
  return path.size() >= volume_suffix.size() &&
         path.compare(path.size() - volume_suffix.size(), volume_suffix.size(), volume_suffix) == 0;
}

std::string error_text(int32_t code) {
  utl_stream_c text;
  get_transfer_error_text(code, text);
  return text.c_str() ? text.c_str() : "";
}

}  // namespace

bool source_gone(uint32_t error) {
  return error == 0 || error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND;
}

namespace {

// Acknowledgement codes that end a transfer at once.
bool is_permanent_ack_error(int32_t code) {
  return code == zknet_not_enough_disk_space || code == zknet_bad_app_params || code == zknet_bad_file_format ||
         code == zknet_file_to_send_missing || code == zknet_file_to_send_cannot_open;
}

}  // namespace

sync_map_send_info_s::~sync_map_send_info_s() { delete map; }

// ----- the waiter: acknowledgements of map transfers

class kid_sync_file_sender_c::sync_file_waiter_c : public thread_pool_task_executor_c {
 public:
  explicit sync_file_waiter_c(kid_sync_file_sender_c* sender) : _sender(sender) {}
  ~sync_file_waiter_c() override { clear(); }
  bool has_waiting_tasks(uint32_t*) override {
    mtk_lock_c l(&lock);
    return !awaited.empty() || !delivered.empty();
  }
  const char* get_task_name() override { return "kid_sync_file_sender_c::sync_file_waiter_c"; }
  void execute_task() override {
    ZKTR_ENTRY("kid_sync_file_sender_c::sync_file_waiter_c::execute_task");
    release_delivered();
    {
      mtk_lock_c l(&lock);
      if (awaited.empty()) return;
      current = std::move(awaited.front());
      awaited.pop_front();
    }
    int32_t status = 0;
    rep_duplex_c* duplex = _sender->_duplex;
    const int32_t rc = duplex ? duplex->wait_file_ack(current->ack, status) : zknet_unexpected_error;
    if (rc != 0 || status != 0) {
      ZKTR_PRINT(TR_WARNING, "Map of %s not acknowledged (%d, %d)\n", current->path.c_str(), rc, status);
      mtk_lock_c l(&lock);
      failed.push_back(current->map);
      current->map = nullptr;
    } else if (_sender->_sync_stats) {
      _sender->_sync_stats->file_sent(_sender->_peer_index, current->directory, current->map_name, current->size);
    }
    {
      mtk_lock_c l(&lock);
      current.reset();
    }
    _settled_now();
  }
  // A map sent: awaited, the waiter woken for it.
  void await(std::unique_ptr<sync_map_send_info_s> entry) {
    {
      mtk_lock_c l(&lock);
      awaited.push_back(std::move(entry));
    }
    wake_up_dispatcher();
  }
  // Until no map of that file is awaited, or limit_ms have passed (the
  // caller looks at the link again).
  void await_settled(const std::string& name, int64_t limit_ms) {
    std::unique_lock<std::mutex> g(_settle_m);
    plat::wait_until(_settled, g, plat::clock().mono_ms() + limit_ms, [&] { return !in_flight(name); });
  }
  // Whether a map of that file is being awaited.
  bool in_flight(const std::string& name) {
    mtk_lock_c l(&lock);
    if (current && current->map_name == name) return true;
    for (auto& e : awaited)
      if (e->map_name == name) return true;
    return false;
  }
  // The failed maps of that file, taken out.
  std::vector<content_map_c*> take_failed(const std::string& name) {
    std::vector<content_map_c*> out;
    mtk_lock_c l(&lock);
    for (auto it = failed.begin(); it != failed.end();) {
      if ((*it)->source_name().c_str() && name == (*it)->source_name().c_str()) {
        out.push_back(*it);
        it = failed.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  void clear() {
    release_delivered();
    {
      mtk_lock_c l(&lock);
      awaited.clear();
      for (auto* m : failed) delete m;
      failed.clear();
    }
    _settled_now();
  }
  // An acknowledged job file, released here: removing it waits on the disk
  // (a discard), which the sending thread would otherwise wait for.
  void release_later(z_spool_file_c* file) {
    bool first;
    {
      mtk_lock_c l(&lock);
      first = delivered.empty();
      delivered.push_back(file);
    }
    // Files already waiting had the waiter woken; it takes them all at once.
    if (first) wake_up_dispatcher();
  }
  void release_delivered() {
    std::vector<z_spool_file_c*> files;
    {
      mtk_lock_c l(&lock);
      files.swap(delivered);
    }
    for (z_spool_file_c* f : files) f->release();
  }

  mtk_crit_section_c lock;
  std::deque<std::unique_ptr<sync_map_send_info_s>> awaited;
  std::unique_ptr<sync_map_send_info_s> current;
  std::vector<content_map_c*> failed;
  std::vector<z_spool_file_c*> delivered;

 private:
  // Taken before lock, never under it.
  void _settled_now() {
    std::lock_guard<std::mutex> g(_settle_m);
    _settled.notify_all();
  }

  kid_sync_file_sender_c* _sender;
  std::mutex _settle_m;
  std::condition_variable _settled;  // a map acknowledged, failed or dropped
};

// ----- the job reader: the next job read while the one before is sent

struct kid_sync_file_sender_c::read_job_s {
  z_spool_file_c* file = nullptr;  // identity only: the reader holds no holder
  std::string path;
  std::unique_ptr<sync_job_c> job;
  std::vector<std::unique_ptr<sync_file_send_info_s>> files;
  std::unique_ptr<prepared_job_data_s> data;  // an aggregated job's
  bool written = false;
};

// The next jobs the sender offered, read one at a time: what the sender would
// otherwise do between two sends (parse the job, open and read the small
// files of an aggregated job) is done while its socket is busy. Two jobs
// ahead, so that reading a job has the time of a whole job's send: an
// aggregated job takes about as long to read as to send.
class kid_sync_file_sender_c::job_reader_c : public thread_pool_task_executor_c {
 public:
  static constexpr size_t depth = 2;  // jobs read or being read at once

  struct offer_s {
    z_spool_file_c* file;
    std::string path;
  };

  explicit job_reader_c(kid_sync_file_sender_c* sender) : _sender(sender) {}
  bool has_waiting_tasks(uint32_t*) override {
    std::lock_guard<std::mutex> l(_m);
    return _can_read();
  }
  const char* get_task_name() override { return "kid_sync_file_sender_c::job_reader_c"; }
  void execute_task() override {
    ZKTR_ENTRY("kid_sync_file_sender_c::job_reader_c::execute_task");
    offer_s job;
    {
      std::lock_guard<std::mutex> l(_m);
      if (!_can_read()) return;
      job = std::move(_wanted.front());
      _wanted.erase(_wanted.begin());
      _busy = job.file;
      _busy_path = job.path;
    }
    std::unique_ptr<read_job_s> read = _sender->_read_job(job.path);
    if (read) {
      read->file = job.file;
      read->path = job.path;
    }
    {
      std::lock_guard<std::mutex> l(_m);
      _busy = nullptr;
      _busy_path.clear();
      if (read) _ready.push_back(std::move(read));
    }
    _cv.notify_all();
    if (has_waiting_tasks(nullptr)) wake_up_dispatcher();
  }
  // The jobs the sender takes next, in their order, offered once it took the
  // one before; what was read of any other job is dropped.
  void want(std::vector<offer_s> next) {
    std::vector<std::unique_ptr<read_job_s>> stale;
    bool wake = false;
    {
      std::lock_guard<std::mutex> l(_m);
      auto offered = [&](z_spool_file_c* file, const std::string& path) {
        return std::any_of(next.begin(), next.end(), [&](const offer_s& o) { return o.file == file && o.path == path; });
      };
      for (auto it = _ready.begin(); it != _ready.end();) {
        if (offered((*it)->file, (*it)->path)) {
          ++it;
        } else {
          stale.push_back(std::move(*it));
          it = _ready.erase(it);
        }
      }
      std::erase_if(next, [&](const offer_s& o) {
        if (_busy == o.file && _busy_path == o.path) return true;
        return std::any_of(_ready.begin(), _ready.end(),
                           [&](const std::unique_ptr<read_job_s>& r) { return r->file == o.file && r->path == o.path; });
      });
      _wanted = std::move(next);
      // Woken only for a read it can start: a read in progress, or two jobs
      // read and not taken, wakes it again once it ends or one is taken.
      wake = _can_read();
    }
    if (wake) wake_up_dispatcher();
  }
  // What was read of the job (awaited while it is being read); null when it
  // was not read, and then it is not read any more.
  std::unique_ptr<read_job_s> take(z_spool_file_c* file, const std::string& path) {
    std::unique_ptr<read_job_s> out;
    bool wake = false;
    {
      std::unique_lock<std::mutex> l(_m);
      std::erase_if(_wanted, [&](const offer_s& o) { return o.file == file && o.path == path; });
      _cv.wait(l, [&] { return !(_busy == file && _busy_path == path); });
      for (auto it = _ready.begin(); it != _ready.end(); ++it) {
        if ((*it)->file == file && (*it)->path == path) {
          out = std::move(*it);
          _ready.erase(it);
          break;
        }
      }
      // Room for the next read, if one waits.
      wake = _can_read();
    }
    if (wake) wake_up_dispatcher();
    return out;
  }
  // Drops everything, after a read in progress (it may write its job file).
  void clear() {
    std::vector<std::unique_ptr<read_job_s>> stale;
    {
      std::unique_lock<std::mutex> l(_m);
      _wanted.clear();
      _cv.wait(l, [&] { return _busy == nullptr; });
      stale = std::move(_ready);
      _ready.clear();
    }
  }

 private:
  // Under _m.
  bool _can_read() const { return !_wanted.empty() && !_busy && _ready.size() < depth; }

  kid_sync_file_sender_c* _sender;
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<offer_s> _wanted;  // in the order the sender takes them
  z_spool_file_c* _busy = nullptr;
  std::string _busy_path;
  std::vector<std::unique_ptr<read_job_s>> _ready;
};

// ----- progress of the transfers in flight

class kid_sync_file_sender_c::sync_send_file_progress_c : public send_file_progress_c {
 public:
  explicit sync_send_file_progress_c(kid_sync_file_sender_c* sender) : _sender(sender) {}
  void on_packet_sent(const char* name, uint64_t, uint64_t source_bytes) override {
    if (!name || !_sender->_sync_stats) return;
    const bool full = name[0] == '/' || (name[0] && name[1] == ':');
    if (!full && strcmp(name, "SyncJobData") != 0) return;
    // The transport's thread: only the published directory is read.
    const int64_t dir = _sender->_progress_dir.load();
    if (dir < 0) return;
    _sender->_sync_stats->progress(_sender->_peer_index, uint64_t(dir), name, source_bytes);
  }

 private:
  kid_sync_file_sender_c* _sender;
};

// ----- how maps open their sources: through the synchronisation reader

class kid_sync_file_sender_c::map_host_c : public bd_map_host_i {
 public:
  explicit map_host_c(kid_sync_file_sender_c* sender) : _sender(sender) {}
  notify_sink_i* notifications() override {
    rep_duplex_c* duplex = _sender->_duplex;
    return duplex && duplex->owner() ? duplex->owner()->router() : nullptr;
  }
  sync_file_reader_c* new_sync_file_reader(uint32_t scenario_id, uint64_t host_index) override {
    return new sync_file_reader_c(scenario_id, host_index);
  }

 private:
  kid_sync_file_sender_c* _sender;
};

// ----- the scenario's synchronisation statistics, when the router names no other

class kid_sync_file_sender_c::router_stats_c : public sync_send_stats_i {
 public:
  explicit router_stats_c(rep_router_c* router) : _router(router) {}
  void file_sent(uint64_t kid, uint64_t dir, const std::string& name, uint64_t size) override {
    if (sync_stats_c* s = _sync()) s->file_acknowledged(kid, uint32_t(dir), name.c_str(), int64_t(size), true);
  }
  void file_failed(uint64_t kid, uint64_t dir, const std::string& name, uint64_t size) override {
    if (sync_stats_c* s = _sync()) s->add_sent_file(kid, uint32_t(dir), name.c_str(), int64_t(size), true);
  }
  void job_files(uint64_t kid, uint64_t dir, uint64_t count, bool sent) override {
    if (sync_stats_c* s = _sync()) s->add_finished_files(kid, uint32_t(dir), count, !sent);
  }
  void last_job_sent(uint64_t kid, uint64_t dir) override {
    if (sync_stats_c* s = _sync()) s->finish_root_dir(kid, uint32_t(dir));
  }
  void progress(uint64_t kid, uint64_t dir, const std::string& name, uint64_t bytes) override {
    if (sync_stats_c* s = _sync()) s->add_sent_bytes(kid, uint32_t(dir), name.c_str(), int64_t(bytes), std::nullopt);
  }

 private:
  sync_stats_c* _sync() { return _router->stats.get_sync_stats(); }
  rep_router_c* _router;
};

// ----- the sender

kid_sync_file_sender_c* rep_router_c::_new_kid_sync_file_sender(rep_kid_connection_c* kid) {
  if (!kid) return nullptr;
  return new kid_sync_file_sender_c(kid->duplex(), _sync_send_stats(), kid->peer_index(), _conf, spool_dir(),
                                    kid->host_name(), _scenario_id, _host_index);
}

uint32_t kid_sync_file_sender_c::send_attempts() {
  // Read once per process and shared by every sender.
  static const uint32_t attempts = [] {
    cfg_value_c* v = cfg_find_value("NumberSyncFileSendAttemp", nullptr);
    return v ? v->as_uint() : 3u;
  }();
  return attempts;
}

kid_sync_file_sender_c::kid_sync_file_sender_c(rep_duplex_c* duplex, sync_send_stats_i* stats, uint64_t kid_index,
                                               scenario_conf_c* conf, const std::string& spool_dir,
                                               const std::string& kid_name, uint32_t scenario_id, uint64_t own_index)
    : file_sender_c(duplex, kid_name, scenario_id, own_index, kid_index),
      _conf(conf),
      _sync_stats(stats),
      _spool_dir(spool_dir),
      _send_attempts(send_attempts()) {
  _waiter = std::make_unique<sync_file_waiter_c>(this);
  _reader = std::make_unique<job_reader_c>(this);
  _preprocessor = std::make_unique<sync_job_preprocessor_c>(this);
  _progress = std::make_unique<sync_send_file_progress_c>(this);
  _map_host = std::make_unique<map_host_c>(this);
  if (_duplex && _duplex->duplex()) _duplex->duplex()->traffic_data().progress = _progress.get();
  if (!_sync_stats) {
    if (rep_router_c* r = router()) {
      _own_stats = std::make_unique<router_stats_c>(r);
      _sync_stats = _own_stats.get();
    }
  }
  _sync_with_replacement = scenario_context_i::conf_flag(conf, scenario_row::sync_with_replacement);
  _build_acl = scenario_context_i::conf_flag(conf, scenario_row::build_acl);
  _replace_acl = scenario_context_i::conf_flag(conf, scenario_row::replace_acl);
  _compress = conf && conf->host_flag(host_row::compress, own_index);
}

kid_sync_file_sender_c::~kid_sync_file_sender_c() {
  kid_sync_file_sender_c::file_sender_clear();
  if (_duplex && _duplex->duplex() && _duplex->duplex()->traffic_data().progress == _progress.get())
    _duplex->duplex()->traffic_data().progress = nullptr;
  _preprocessor.reset();
  _progress.reset();
  _reader.reset();
  _waiter.reset();
}

rep_router_c* kid_sync_file_sender_c::router() {
  return _duplex && _duplex->owner() ? _duplex->owner()->router() : nullptr;
}

thread_pool_task_executor_c* kid_sync_file_sender_c::waiter() { return _waiter.get(); }

thread_pool_task_executor_c* kid_sync_file_sender_c::job_reader() { return _reader.get(); }

bd_map_host_i* kid_sync_file_sender_c::map_host() { return _map_host.get(); }

send_file_progress_c* kid_sync_file_sender_c::progress() { return _progress.get(); }

bool kid_sync_file_sender_c::kid_at_least_14() const {
  constexpr uint32_t v14 = 14u << 26;
  return _duplex && _duplex->peer_version() >= v14;
}

bool kid_sync_file_sender_c::parallel() {
  if (_parallel_state != 0) return _parallel_state > 0;
  _parallel_state = -1;
  if (!rep_router_c::use_parallel_sync() || !_conf) return false;
  const uint64_t roots = _conf->root_dir_count(_own_index);
  if (roots < 2) return false;
  if (rep_router_c::parallel_sync_all_root_dirs()) {
    _parallel_state = 1;
    return true;
  }
  std::string previous;
  for (uint64_t i = 0; i < roots; ++i) {
    const char* p = _conf->get_root_dir_path(i, _own_index);
    const std::string volume = std::string(p ? p : "").substr(0, 3);
    if (i > 0 && strcasecmp(volume.c_str(), previous.c_str()) != 0) {
      _parallel_state = 1;
      return true;
    }
    previous = volume;
  }
  return false;
}

void kid_sync_file_sender_c::add_file(z_spool_file_c* file) {
  if (!file) return;
  if (file->kind() == zft_sync_job && file->message().usr_flg() != 1 && parallel()) {
    _preprocessor->add_task_job(file);
    return;
  }
  file_sender_c::add_file(file);
}

bool kid_sync_file_sender_c::has_waiting_tasks(uint32_t* wait_ms) {
  {
    mtk_lock_c l(&_map_lock);
    if (!_map_queue.empty()) return true;
  }
  {
    mtk_lock_c l(&_lock);
    if (_ahead) return true;
    if (_sent_job.file) {
      if (wait_ms) *wait_ms = _backoff.get_time_till_next_reconnect();
      return true;
    }
  }
  return file_sender_c::has_waiting_tasks(wait_ms);
}

void kid_sync_file_sender_c::add_sync_map(content_map_c* map, uint32_t directory, uint64_t recipient, int32_t kind) {
  if (!map) return;
  {
    mtk_lock_c l(&_map_lock);
    const std::string name = map->source_name().c_str() ? map->source_name().c_str() : "";
    bool chained = false;
    if (auto* memory = dynamic_cast<bd_memory_cmap_c*>(map)) {
      for (auto& e : _map_queue) {
        auto* held = dynamic_cast<bd_memory_cmap_c*>(e->map);
        if (held && e->map_name == name) {
          e->size += map->get_target_size();
          held->chain_map(memory);
          chained = true;
          break;
        }
      }
    }
    if (!chained) {
      auto e = std::make_unique<sync_map_send_info_s>();
      e->map = map;
      e->map_name = name;
      e->path = name;
      e->size = map->get_target_size();
      e->directory = directory;
      e->recipient = recipient;
      e->kind = kind;
      _map_queue.push_back(std::move(e));
    }
  }
  wake_up_dispatcher();
}

size_t kid_sync_file_sender_c::map_queue_size() {
  mtk_lock_c l(&_map_lock);
  return _map_queue.size();
}

size_t kid_sync_file_sender_c::awaited_maps() {
  mtk_lock_c l(&_waiter->lock);
  return _waiter->awaited.size();
}

size_t kid_sync_file_sender_c::failed_maps() {
  mtk_lock_c l(&_waiter->lock);
  return _waiter->failed.size();
}

void kid_sync_file_sender_c::note_temporary_maps(const std::string& job_path, const std::vector<std::string>& maps) {
  mtk_lock_c l(&_temp_lock);
  auto& held = _temp_maps[job_path];
  held.insert(held.end(), maps.begin(), maps.end());
}

void kid_sync_file_sender_c::_delete_job() {
  // The temporary maps the preparation left in the spool go with their job.
  std::vector<std::string> maps;
  if (_current_job && _current) {
    mtk_lock_c l(&_temp_lock);
    auto it = _temp_maps.find(_current->name());
    if (it != _temp_maps.end()) {
      maps.swap(it->second);
      _temp_maps.erase(it);
    }
  }
  for (const std::string& m : maps) remove_temporary_map(m.c_str());
  _progress_dir = -1;
  if (_current_job) _remove_saved_maps(*_current_job);
  _job_files.clear();
  _data = job_data_s();
  _current_job.reset();
}

void kid_sync_file_sender_c::_remove_saved_maps(sync_job_c& job) {
  for (sync_job_event_c* e : job.events()) {
    auto* b = dynamic_cast<bin_diff_sync_event_c*>(e);
    if (!b || !b->content_map()) continue;
    const char* name = b->content_map()->map_file_name().c_str();
    const std::string saved = name ? name : "";
    remove_temporary_map(saved.c_str());
    // The map the synchroniser saved for the event goes with its job, or
    // every synchronisation would leave its maps in the spool.
    remove_saved_event_map(saved);
  }
}

void kid_sync_file_sender_c::_clear_ahead(bool release) {
  z_spool_file_c* file;
  {
    mtk_lock_c l(&_lock);
    file = _ahead;
    _ahead = nullptr;
  }
  _ahead_files.clear();  // before the job: they point at its maps
  if (_ahead_job && release) _remove_saved_maps(*_ahead_job);
  _ahead_job.reset();
  _ahead_data = job_data_s();
  _ahead_path.clear();
  if (file && release) file->release();
}

void kid_sync_file_sender_c::file_sender_clear() {
  if (_preprocessor) _preprocessor->clear_tasks();
  if (_reader) _reader->clear();
  _delete_job();
  _clear_ahead(true);
  if (_sent_job.file) _sent_job.file->release();
  _sent_job = sent_job_s();
  // Jobs still queued go too, with the maps they name.
  std::vector<std::string> jobs;
  {
    mtk_lock_c l(&_lock);
    for (auto* f : _queue)
      if (f->kind() == zft_sync_job) jobs.push_back(f->name());
  }
  for (const std::string& path : jobs) {
    sync_job_c job(uint64_t(-1), false);
    if (job.from_xml(path.c_str())) _remove_saved_maps(job);
  }
  file_sender_c::file_sender_clear();
  std::map<std::string, std::vector<std::string>> maps;
  {
    mtk_lock_c l(&_temp_lock);
    maps.swap(_temp_maps);
  }
  for (auto& [job, list] : maps)
    for (const std::string& m : list) remove_temporary_map(m.c_str());
  {
    mtk_lock_c l(&_map_lock);
    _map_queue.clear();
  }
  if (_waiter) _waiter->clear();
}

void kid_sync_file_sender_c::forget_files() {
  if (_preprocessor) _preprocessor->forget_files();
  if (_reader) _reader->clear();
  // Acknowledged: gone from the spool as they would have been at once.
  if (_waiter) _waiter->release_delivered();
  _clear_ahead(false);
  mtk_lock_c l(&_lock);
  _sent_job = sent_job_s();
  _current = nullptr;
  _queue.clear();
}

void kid_sync_file_sender_c::_pause(uint32_t ms) { plat::sleep_for_ms(ms); }

bool kid_sync_file_sender_c::_abort_pending() { return _duplex && _duplex->is_file_sending_abort(); }

bool kid_sync_file_sender_c::_reachable() {
  rep_router_c* r = router();
  return _duplex && _duplex->is_connected() && !(r && r->is_kid_disconnected(_peer_index));
}

uint64_t kid_sync_file_sender_c::_job_dir() {
  if (_current_job) return _current_job->root_dir();
  return _temp_job_dir;
}

std::string kid_sync_file_sender_c::join_path(const std::string& root, const std::string& path) {
  if (!path.empty() && path[0] == ':') return root + path;
  if (root == "/") return "/" + path;
  return root + "/" + path;
}

bool kid_sync_file_sender_c::stream_data_path(const std::string& root, const std::string& path,
                                              std::string* host_data, bool* owner_is_dir) {
  // The owner is found beneath the root, never through a link on the way.
  return block_stream_n::data_path(root, path, host_data, owner_is_dir);
}

std::string kid_sync_file_sender_c::root_path(uint64_t dir) {
  rep_router_c* r = router();
  // The master's thread provider never goes out of band: its router's flag says it.
  std::string snap;
  if (r && r->is_master() && r->stats.out_of_band() && r->_get_vss_root_dir_path(uint32_t(dir), &snap)) return snap;
  if (!_conf) return "";
  const char* p = _conf->get_root_dir_path(dir, _own_index);
  return p ? p : "";
}

void kid_sync_file_sender_c::_stop_scenario() {
  rep_router_c* r = router();
  if (!r) return;
  z_command_c stop(z_cmd::stop, 'A', 0);
  stop.data()->add_generic_value("Reason", "ByError");
  r->send_command(stop);
}

void kid_sync_file_sender_c::_drop_current(bool delete_file) {
  z_spool_file_c* file;
  {
    mtk_lock_c l(&_lock);
    file = _current;
    _current = nullptr;
  }
  if (!file) return;
  if (delete_file)
    file->release();
  else
    file->release_do_not_delete_file();
}

bool kid_sync_file_sender_c::is_temporary_map(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.compare(0, 7, "m_sync_") == 0 && base.size() > 13 &&
         base.compare(base.size() - 6, 6, ".dummy") == 0;
}

bool kid_sync_file_sender_c::_in_spool(const std::string& path, std::string* host_path) const {
  if (_spool_dir.empty() || path.empty()) return false;
  // Only a file directly in this scenario's spool: a job names its maps, and
  // a damaged job must not make this host remove anything else.
  std::string spool, host;
  if (!plat::map_engine_path(_spool_dir, &spool, false) || !plat::map_engine_path(path, &host, false)) return false;
  while (spool.size() > 1 && spool.back() == '/') spool.pop_back();
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos || host.compare(0, slash, spool) != 0 || slash != spool.size()) return false;
  *host_path = host;
  return true;
}

void kid_sync_file_sender_c::remove_temporary_map(const char* path) {
  ZKTR_ENTRY("kid_sync_file_sender_c::remove_temporary_map");
  std::string host;
  if (!path || !is_temporary_map(path) || !_in_spool(path, &host)) return;
  if (::unlink(host.c_str()) != 0 && errno != ENOENT)
    ZKTR_PRINT(TR_WARNING, "Unable to remove temporary map %s (%d)\n", path, errno);
}

bool kid_sync_file_sender_c::is_saved_event_map(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const char* prefix : {"bl_sync_", "file_sync_"}) {
    const size_t n = strlen(prefix);
    if (base.compare(0, n, prefix) != 0) continue;
    size_t at = n;
    while (at < base.size() && base[at] >= '0' && base[at] <= '9') ++at;
    if (at == n || at >= base.size() || base[at] != '.') return false;
    const std::string ext = base.substr(at + 1);
    return ext == "sparse_map" || (prefix[0] == 'b' && (ext == "map" || ext == "volume_map"));
  }
  return false;
}

void kid_sync_file_sender_c::remove_saved_event_map(const std::string& path) {
  ZKTR_ENTRY("kid_sync_file_sender_c::remove_saved_event_map");
  std::string host;
  if (!is_saved_event_map(path) || !_in_spool(path, &host)) return;
  if (::unlink(host.c_str()) != 0 && errno != ENOENT)
    ZKTR_PRINT(TR_WARNING, "Unable to remove map %s (%d)\n", path.c_str(), errno);
}

// ----- one step

void kid_sync_file_sender_c::execute_task() {
  ZKTR_ENTRY("kid_sync_file_sender_c::execute_task");
  if (_duplex) _duplex->update_bandwidth_limit();
  _send_pending_maps();
  {
    // The job taken ahead is next, before anything queued after it.
    mtk_lock_c l(&_lock);
    if (!_current && _ahead) {
      _current = _ahead;
      _ahead = nullptr;
    }
  }
  bool stop = true;
  bool idle;
  {
    mtk_lock_c l(&_lock);
    idle = !_current && _queue.empty() && _sent_job.file;
  }
  if (idle) {
    // Awaited (or sent again) only while the kid is there; else the
    // reconnection's pace sets the next try.
    if (_reachable())
      _await_sent_job(stop);
    else
      _get_next_current_file();
    return;
  }
  if (!_get_next_current_file()) return;
  z_spool_file_c* file = _current;
  // Only a job file follows a job file in flight without waiting for it.
  if (file->kind() != zft_sync_job && !_await_sent_job(stop)) return;
  switch (file->kind()) {
    case zft_dir_snapshot:
    case zft_share_snapshot:
    case zft_hardlink_info: {
      const bool sent = _send_file(file->message(), stop, false, nullptr);
      if (sent || !stop) {
        ZKTR_PRINT(TR_LOG, "send file %s type %s, can_resend: %s\n", file->name().c_str(),
                   z_file_c::name_by_file_type(file->kind()), stop ? "true" : "false");
        _drop_current(false);
      }
      break;
    }
    case zft_sync_job:
      if (_send_job(stop) || !stop) _drop_current(true);
      break;
    case zft_sync_bin_diff:
    case zft_sync_file:
    case zft_p2v_metadata: {
      // Sent synchronously and released, so that nothing stays current for
      // good and the spool entry goes with its last holder.
      const bool sent = _send_file(file->message(), stop, false, nullptr);
      if (sent || !stop) _drop_current(true);
      break;
    }
    default:
      ZKTR_PRINT(TR_WARNING, "File %s of kind %s is not a synchronisation file; dropped\n", file->name().c_str(),
                 z_file_c::name_by_file_type(file->kind()));
      _drop_current(true);
  }
}

void kid_sync_file_sender_c::_send_pending_maps() {
  if (_current_job) return;
  for (;;) {
    std::unique_ptr<sync_map_send_info_s> entry;
    {
      mtk_lock_c l(&_map_lock);
      if (_map_queue.empty()) return;
      entry = std::move(_map_queue.front());
      _map_queue.pop_front();
    }
    _temp_job = true;
    _temp_job_dir = entry->directory;
    _progress_dir = int64_t(entry->directory);
    const bool go_on = _send_queued_map(std::move(entry));
    _temp_job = false;
    _progress_dir = -1;
    if (!go_on) return;  // the link is down: the next step
  }
}

bool kid_sync_file_sender_c::_send_queued_map(std::unique_ptr<sync_map_send_info_s> entry) {
  bool stop = true;
  const bool sent = _send_cmap(stop, *entry);
  if (sent) {
    _waiter->await(std::move(entry));
    return true;
  }
  // A memory map's blocks exist nowhere else: the file's own map takes its
  // ranges over and reads them from the file.
  mtk_lock_c l(&_waiter->lock);
  _waiter->failed.push_back(entry->map);
  entry->map = nullptr;
  return !stop;
}

void kid_sync_file_sender_c::_send_queued_maps_of(const std::string& name) {
  for (;;) {
    std::unique_ptr<sync_map_send_info_s> entry;
    {
      mtk_lock_c l(&_map_lock);
      auto it = std::find_if(_map_queue.begin(), _map_queue.end(), [&](auto& e) { return e->map_name == name; });
      if (it == _map_queue.end()) return;
      entry = std::move(*it);
      _map_queue.erase(it);
    }
    if (!_send_queued_map(std::move(entry))) return;
  }
}

bool kid_sync_file_sender_c::_init_current_job() {
  ZKTR_ENTRY("kid_sync_file_sender_c::_init_current_job");
  if (_current_job) return true;
  const std::string path = _current->name();
  _data = job_data_s();
  if (_ahead_job && _ahead_path == path) {
    // Read and partly sent while the job before it finished.
    _current_job = std::move(_ahead_job);
    _job_files = std::move(_ahead_files);
    _data = std::move(_ahead_data);
    _ahead_files.clear();
    _ahead_data = job_data_s();
    _ahead_path.clear();
    _progress_dir = int64_t(_current_job->root_dir());
    _offer_next_job();
    return true;
  }
  _ahead_files.clear();
  _ahead_data = job_data_s();
  _ahead_job.reset();
  _job_files.clear();
  std::unique_ptr<read_job_s> read = _reader->take(_current, path);
  _offer_next_job();
  if (read) {
    _current_job = std::move(read->job);
    _job_files = std::move(read->files);
    _data.prepared = std::move(read->data);
    _data.written = read->written;
    _progress_dir = int64_t(_current_job->root_dir());
    return true;
  }
  auto job = std::make_unique<sync_job_c>(uint64_t(-1), false);
  if (!job->from_xml(path.c_str())) {
    _notify("ER00117", {path});
    return false;
  }
  _current_job = std::move(job);
  _progress_dir = int64_t(_current_job->root_dir());
  _build_job_files();
  return true;
}

namespace {

// The transfers of a job that is not aggregated: its file updates and binary
// differences (a prepared job's maps read from the spool).
void build_job_files(sync_job_c& job, std::vector<std::unique_ptr<sync_file_send_info_s>>& files) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_build_job_files");
  if (job.aggregate) return;
  for (sync_job_event_c* e : job.events()) {
    if (e->get_type() == sync_job_event_c::update_file_t) {
      auto* u = dynamic_cast<file_update_sync_event_c*>(e);
      if (!u) {
        ZKTR_PRINT(TR_WARNING, "Job %u: Mismatching type of file update sync event #%u\n",
                   unsigned(job.job_id()), unsigned(e->event_number));
        continue;
      }
      auto t = std::make_unique<sync_file_send_info_s>();
      t->path = u->file_name;
      t->event_number = u->event_number;
      t->size = uint64_t(std::max<int64_t>(u->size, 0));
      t->timestamp = u->mtime;
      t->remove_on_replica = u->to_create;
      files.push_back(std::move(t));
    } else if (e->get_type() == sync_job_event_c::bin_diff_t) {
      auto* b = dynamic_cast<bin_diff_sync_event_c*>(e);
      if (!b) {
        ZKTR_PRINT(TR_WARNING, "Job %u: Mismatching type of bin diff sync event #%u\n",
                   unsigned(job.job_id()), unsigned(e->event_number));
        continue;
      }
      // A prepared job names its map file in the spool.
      bd_content_map_c* map = b->content_map();
      if (map && !map->source_name().is_not_empty() && map->map_file_name().is_not_empty()) {
        const std::string saved = map->map_file_name().c_str();  // the read renames the map
        if (!map->read_from_disk(saved.c_str()))
          ZKTR_PRINT(TR_WARNING, "Unable to read the map %s of event #%u\n", saved.c_str(), unsigned(e->event_number));
      }
      if (!b->content_map()) {
        ZKTR_PRINT(TR_WARNING, "No content map in bin diff event #%u\n", unsigned(e->event_number));
        continue;
      }
      auto t = std::make_unique<sync_file_send_info_s>();
      t->path = b->file_name;
      t->map = b->content_map();
      t->map_name = b->content_map()->source_name().c_str() ? b->content_map()->source_name().c_str() : "";
      t->event_number = b->event_number;
      t->size = uint64_t(std::max<int64_t>(b->size, 0));
      files.push_back(std::move(t));
    }
  }
}

}  // namespace

void kid_sync_file_sender_c::_build_job_files() { build_job_files(*_current_job, _job_files); }

void kid_sync_file_sender_c::_offer_next_job() {
  std::vector<job_reader_c::offer_s> next;
  {
    // The jobs at the head of the queue: what comes after another kind of
    // file waits until that one is sent.
    mtk_lock_c l(&_lock);
    for (z_spool_file_c* file : _queue) {
      if (file->kind() != zft_sync_job || next.size() == job_reader_c::depth) break;
      next.push_back({file, file->name()});
    }
  }
  if (!next.empty()) _reader->want(std::move(next));
}

std::unique_ptr<kid_sync_file_sender_c::read_job_s> kid_sync_file_sender_c::_read_job(const std::string& path) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_read_job");
  auto read = std::make_unique<read_job_s>();
  read->job = std::make_unique<sync_job_c>(uint64_t(-1), false);
  sync_job_c& job = *read->job;
  if (!job.from_xml(path.c_str())) return nullptr;
  // Every event with its update flags (0 for the others): what serialising
  // may cut out or mark.
  std::vector<std::pair<sync_job_event_c*, int32_t>> before;
  for (sync_job_event_c* e : job.events()) {
    if (e->get_type() == sync_job_event_c::bin_diff_t) return nullptr;
    auto* u = dynamic_cast<file_update_sync_event_c*>(e);
    before.emplace_back(e, u ? u->sync_flags : 0);
  }
  bool changed = false;
  if (job.aggregate) {
    read->data = std::make_unique<prepared_job_data_s>();
    // One allocation for the whole stream: each file's data, a length per
    // chunk and the end marks.
    const uint64_t chunk = sync_job_max_size_for_aggregation();
    uint64_t expected = 0;
    for (sync_job_event_c* e : job.events())
      if (auto* u = dynamic_cast<file_update_sync_event_c*>(e); u && u->size > 0)
        expected += uint64_t(u->size) + 8 * (uint64_t(u->size) / chunk + 3);
    job_data_bytes_t& bytes = read->data->bytes;
    bytes = take_job_bytes();
    aggregated_sync_file_c data(this, &job, &read->data->failed);
    if (!data.open(path.c_str(), "r")) return nullptr;
    _prefetch_job_files(job, data);
    // Each file is read straight into the stream's own bytes: a read buffer
    // beside them made every pool thread's heap keep another megabyte after
    // the job left, and a memory file between them cost two copies a file.
    const size_t want = size_t(std::min<uint64_t>(expected + 64, 64u << 20));
    // The last file is read behind room for a whole chunk.
    const size_t room = want + 8 + size_t(chunk);
    if (bytes.capacity() < room) {
      // Mapped in whole steps: the next jobs, a little larger or smaller,
      // take these bytes again instead of a mapping of their own each.
      constexpr size_t step = 128 << 10;
      job_data_bytes_t more;
      more.reserve((room + step - 1) / step * step);
      bytes.swap(more);
    }
    bytes.resize(want);
    data.serialise_whole(bytes);
    read->data->files = data.files_serialised();
    data.close();
    // Serialising may cut events out or mark them; such a job is written
    // back by the sender once its data is delivered, as before.
    changed = !read->data->failed.empty() || job.events().size() != before.size();
    for (size_t i = 0; !changed && i < before.size(); ++i) {
      sync_job_event_c* e = job.events()[i];
      auto* u = e == before[i].first ? dynamic_cast<file_update_sync_event_c*>(e) : nullptr;
      changed = e != before[i].first || (u && u->sync_flags != before[i].second);
    }
  } else {
    build_job_files(job, read->files);
  }
  // Unchanged by reading: the file holds what writing the job again would
  // give (the synchroniser wrote it with the same writer, and a job reads
  // back to the same bytes), so it is sent as it is.
  read->written = !changed;
  return read;
}

job_data_bytes_t kid_sync_file_sender_c::take_job_bytes() {
  job_data_bytes_t bytes;
  mtk_lock_c l(&_kept_lock);
  if (!_kept_bytes.empty()) {
    bytes = std::move(_kept_bytes.back());
    _kept_bytes.pop_back();
  }
  return bytes;
}

void kid_sync_file_sender_c::keep_job_bytes(job_data_bytes_t bytes) {
  if (bytes.capacity() == 0 || bytes.capacity() > kept_bytes_max) return;
  bytes.clear();
  mtk_lock_c l(&_kept_lock);
  if (_kept_bytes.size() < kept_jobs_max) _kept_bytes.push_back(std::move(bytes));
  // else unmapped on return, outside the lock
}

size_t kid_sync_file_sender_c::kept_job_bytes() {
  mtk_lock_c l(&_kept_lock);
  return _kept_bytes.size();
}

// The next queued job's files (or its aggregated data) go out while the
// current job's acknowledgements are on their way: the link stays busy instead
// of idling a round trip per job. Its job file still follows the current
// one's, and only once its own files are acknowledged.
void kid_sync_file_sender_c::_send_ahead() {
  ZKTR_ENTRY("kid_sync_file_sender_c::_send_ahead");
  if (_sending_ahead || _ahead_job) return;
  z_spool_file_c* next = nullptr;
  {
    mtk_lock_c l(&_lock);
    if (_ahead || _queue.empty() || _queue.front()->kind() != zft_sync_job) return;
    next = _queue.front();
    _queue.pop_front();
    _ahead = next;
  }
  const std::string path = next->name();
  std::unique_ptr<read_job_s> read = _reader->take(next, path);
  _offer_next_job();
  std::unique_ptr<sync_job_c> job;
  if (read) {
    job = std::move(read->job);
  } else {
    job = std::make_unique<sync_job_c>(uint64_t(-1), false);
    if (!job->from_xml(path.c_str())) return;  // reported when it is current
  }
  auto current_job = std::move(_current_job);
  auto current_files = std::move(_job_files);
  job_data_s current_data = std::move(_data);
  const int64_t current_dir = _progress_dir.load();
  _current_job = std::move(job);
  _job_files.clear();
  _data = job_data_s();
  if (read) {
    _job_files = std::move(read->files);
    _data.prepared = std::move(read->data);
    _data.written = read->written;
  } else {
    _build_job_files();
  }
  _sending = next;
  _sending_ahead = true;
  _progress_dir = int64_t(_current_job->root_dir());
  bool stop = true;
  if (_current_job->aggregate)
    _send_aggregated(stop);  // a failure is handled when the job is current
  else if (!_job_files.empty())
    _transfer_pass(stop);
  _sending_ahead = false;
  _sending = nullptr;
  _ahead_job = std::move(_current_job);
  _ahead_files = std::move(_job_files);
  _ahead_data = std::move(_data);
  _ahead_path = path;
  _current_job = std::move(current_job);
  _job_files = std::move(current_files);
  _data = std::move(current_data);
  _progress_dir = current_dir;
}

z_file_c& kid_sync_file_sender_c::_job_message() { return (_sending ? _sending : _current)->message(); }

bool kid_sync_file_sender_c::_send_job(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_send_job");
  if (!_init_current_job()) {
    stop = false;
    return false;
  }
  if (!_transfer_pass(stop)) return false;
  const bool aggregate = _current_job->aggregate;
  // An aggregated job's data leaves first; only a delivered data file lets its
  // job file follow.
  const bool data_out = !aggregate || _data.sent || _send_aggregated(stop);
  if (!data_out && stop) return false;  // sent again at the next step
  bool result = false;
  if (data_out) {
    _send_ahead();
    if (!_ack_pass()) return false;
    if (!aggregate || _data.acknowledged || _await_aggregated(stop))
      result = _send_job_file(stop);
    else if (stop)
      return false;
  }
  if (_current_job && (result || !stop)) _delete_job();
  return result;
}

bool kid_sync_file_sender_c::_transfer_pass(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_transfer_pass");
  for (auto& tp : _job_files) {
    sync_file_send_info_s& t = *tp;
    for (;;) {
      if (_abort_pending()) return false;
      if (!_duplex || !_duplex->is_connected()) _pause(50);
      if (t.done) break;
      if (t.sent_ahead) {
        // Its acknowledgement is awaited by the pass after this one.
        t.sent_ahead = false;
        break;
      }
      if (t.map && !t.map_prepared) {
        const bool has_name = t.map->source_name().is_not_empty();
        if (has_name || t.map->get_first_entry()) {
          _send_queued_maps_of(t.map_name);
          if (_waiter->in_flight(t.map_name)) {
            // Woken by its acknowledgement; the link is looked at again
            // after a second without one.
            _waiter->await_settled(t.map_name, 1000);
            continue;
          }
          std::vector<content_map_c*> failed = _waiter->take_failed(t.map_name);
          if (!failed.empty()) {
            if (auto* bd = dynamic_cast<bd_content_map_c*>(t.map))
              bd->merge_maps(failed, true);
            else
              for (auto* m : failed) delete m;
          }
          t.map_prepared = true;
        } else {
          _notify("ER00157", {t.map_name});
          t.done = true;
          if (is_volume_entry(t.path) && !_abort_pending()) {
            _stop_scenario();
            return false;
          }
          break;
        }
      }
      bool transfer_stop = true;
      const bool sent = _send_sync_file(transfer_stop, t);
      if (sent) {
        t.sent_ahead = _sending_ahead;
        break;
      }
      if (!transfer_stop) {
        if (is_volume_entry(t.path) && !_abort_pending()) {
          ++t.attempts;
          ZKTR_PRINT(TR_WARNING, "Cannot send synchronization file of volume %s [event #%u], retrying...(%u)\n",
                     t.path.c_str(), unsigned(t.event_number), unsigned(t.attempts));
          if (t.attempts < volume_attempts) {
            _pause(1000);
            continue;
          }
          _stop_scenario();
          t.done = true;
          return false;
        }
        t.done = true;
        break;
      }
      // Not delivered, worth another try.
      if (!_reachable() || _abort_pending()) return false;  // resumed at the next step
      if (is_volume_entry(t.path)) continue;
      if (++t.attempts < _send_attempts) continue;
      t.done = true;
      ZKTR_PRINT(TR_WARNING, "Cannot send synchronization file %s [event #%u] after %u attempts\n", t.path.c_str(),
                 unsigned(t.event_number), unsigned(t.attempts));
      if (_sync_stats)
        _sync_stats->file_failed(_peer_index, _job_dir(), t.map ? t.map_name : t.path, t.size);
      _peer_out_of_step(t.path, "it could not be sent after " + std::to_string(t.attempts) + " attempts");
      break;
    }
  }
  (void)stop;
  return true;
}

void kid_sync_file_sender_c::_on_dropped(z_file_c& file, int32_t code) {
  utl_stream_c rel;
  const bool named = file.data() && file.data()->get_generic_value("RelPath", rel) && rel.c_str();
  _peer_out_of_step(named ? rel.c_str() : file.file_name() ? file.file_name() : "", _transfer_text(code));
}

bool kid_sync_file_sender_c::_ack_pass() {
  ZKTR_ENTRY("kid_sync_file_sender_c::_ack_pass");
  bool all = true;
  for (auto it = _job_files.begin(); it != _job_files.end();) {
    sync_file_send_info_s& t = **it;
    if (t.done) {
      ++it;
      continue;
    }
    int32_t status = 0;
    const int32_t rc = _duplex ? _duplex->wait_file_ack(t.ack, status) : int32_t(zknet_unexpected_error);
    if (rc == 0 && status == 0) {
      if (_sync_stats) _sync_stats->file_sent(_peer_index, _job_dir(), t.map ? t.map_name : t.path, t.size);
      it = _job_files.erase(it);
      continue;
    }
    const int32_t code = rc != 0 ? rc : status;
    if (_reachable() && !_abort_pending()) {
      if (is_permanent_ack_error(code)) {
        t.done = true;
      } else if (++t.attempts >= _send_attempts) {
        t.done = true;
        ZKTR_PRINT(TR_WARNING, "Cannot2 send synchronization file %s [event #%u] after %u attempts\n",
                   t.path.c_str(), unsigned(t.event_number), unsigned(t.attempts));
        if (_sync_stats) _sync_stats->file_failed(_peer_index, _job_dir(), t.map ? t.map_name : t.path, t.size);
      }
      if (t.done) {
        _notify("ER00105", {t.path, _peer_name, error_text(code)});
        _peer_out_of_step(t.path, _transfer_text(code));
      }
    }
    all = false;
    ++it;
  }
  return all;
}

bool kid_sync_file_sender_c::_send_aggregated(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_send_aggregated");
  if (_data.sent) return true;
  // A copy cut short by an earlier attempt is serialised anew with this one.
  std::erase_if(_job_files, [](const auto& t) { return t->short_sent; });
  std::vector<std::unique_ptr<sync_file_send_info_s>> failed;
  aggregated_sync_file_c data(this, _current_job.get(), &failed);
  char name[4096] = "";
  rep_router_c* r = router();
  if (r) r->create_spool_file_name(zft_sync_job_data, _current_job->job_id(), _own_index, name, 0);
  if (!data.open(name, "r")) {
    stop = false;
    return false;
  }
  if (std::unique_ptr<prepared_job_data_s> prepared = std::move(_data.prepared)) {
    failed = std::move(prepared->failed);
    data.preload(std::move(prepared->bytes), prepared->files);
  } else {
    _data.written = false;  // serialising may change the job
  }
  z_file_c& job = _job_message();
  z_file_c message(zft_sync_job_data, &data, job.route(), job.recipient_id());
  message.data()->add_generic_value("ID", static_cast<unsigned long long>(_current_job->job_id()));
  unsigned long long session = 0;
  if (job.data() && job.data()->get_generic_value("SessionID", session))
    message.data()->add_generic_value("SessionID", session);
  else
    ZKTR_PRINT(TR_WARNING, "Missing %s parameter while sending job data\n", "SessionID");
  _data.name = name;
  const bool sent = _send_file(message, stop, true, &_data.ack);
  data.close();
  // What could not be serialised is cancelled with the job; nothing of it
  // awaits an acknowledgement.
  for (auto& f : failed) {
    f->done = true;
    _job_files.push_back(std::move(f));
  }
  if (sent && stop) {
    _data.sent = true;
    _data.files = data.files_serialised();
    return true;
  }
  if (sent) return false;  // refused for good: the job goes
  if (stop && _reachable() && !_abort_pending()) _count_data_attempt(stop);
  return false;
}

bool kid_sync_file_sender_c::_await_aggregated(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_await_aggregated");
  int32_t status = 0;
  const int32_t rc = _duplex ? _duplex->wait_file_ack(_data.ack, status) : int32_t(zknet_unexpected_error);
  if (rc == 0 && status == 0) {
    _data.acknowledged = true;
    if (_sync_stats) _sync_stats->job_files(_peer_index, _current_job->root_dir(), _data.files, true);
    return true;
  }
  // Not delivered: streamed again at the next step, or given up.
  _data.sent = false;
  const int32_t code = rc != 0 ? rc : status;
  if (!_reachable() || _abort_pending()) return false;
  if (is_permanent_ack_error(code)) {
    _notify("ER00105", {_data.name, _peer_name, error_text(code)});
    _peer_out_of_step(_data.name, _transfer_text(code));
    stop = false;
    return false;
  }
  _count_data_attempt(stop);
  return false;
}

void kid_sync_file_sender_c::_count_data_attempt(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_count_data_attempt");
  if (++_data.attempts < int32_t(_send_attempts)) return;
  stop = false;
  ZKTR_PRINT(TR_WARNING, "Cannot send synchronization file %s after %u attempts\n", _data.name.c_str(),
             unsigned(_data.attempts));
  _peer_out_of_step(_data.name, "it could not be sent after " + std::to_string(_data.attempts) + " attempts");
  uint64_t updates = 0;
  for (sync_job_event_c* e : _current_job->events()) updates += e->get_type() == sync_job_event_c::update_file_t;
  if (_sync_stats) _sync_stats->job_files(_peer_index, _current_job->root_dir(), updates, false);
}

bool kid_sync_file_sender_c::_await_sent_job(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_await_sent_job");
  if (!_sent_job.file) return true;
  z_spool_file_c* file = _sent_job.file;
  bool delivered = false;
  if (!_sent_job.resend) {
    int32_t status = 0;
    const int32_t rc = _duplex ? _duplex->wait_file_ack(_sent_job.ack, status) : int32_t(zknet_unexpected_error);
    delivered = rc == 0 && status == 0;
    _sent_job.resend = !delivered;
  }
  if (!delivered) {
    // Sent again before anything else, as a job file sent and awaited at once.
    bool retry = true;
    delivered = _send_file(file->message(), retry, false, nullptr);
    if (!delivered && retry) {
      stop = true;
      return false;  // held: the next step tries again
    }
  }
  if (delivered && _sent_job.last && _sync_stats) _sync_stats->last_job_sent(_peer_index, _sent_job.dir);
  _sent_job = sent_job_s();
  _waiter->release_later(file);
  return true;
}

bool kid_sync_file_sender_c::_send_job_file(bool& stop) {
  ZKTR_ENTRY("kid_sync_file_sender_c::_send_job_file");
  if (!_await_sent_job(stop)) return false;
  bool processed = false;
  for (auto& tp : _job_files) {
    processed = true;
    sync_file_send_info_s& t = *tp;
    if (_current_job->aggregate) {
      // A short copy already on the replica is removed; a file that never
      // left gets its place kept.
      if (t.short_sent)
        _current_job->add_event(new remove_sync_event_c(t.path.c_str(), false));
      else
        _current_job->add_event(new file_cancel_sync_event_c(t.path.c_str(), true));
      continue;
    }
    for (sync_job_event_c* e : _current_job->events()) {
      if (e->event_number != t.event_number) continue;
      auto* u = dynamic_cast<file_update_sync_event_c*>(e);
      if (u && e->get_type() == sync_job_event_c::update_file_t && t.remove_on_replica &&
          t.attempts < _send_attempts) {
        _current_job->replace_event(e, new file_cancel_sync_event_c(t.path.c_str(), true));
      } else {
        const char* type = sync_job_event_c::type_name(e->get_type());
        ZKTR_PRINT(TR_LOG, "Cancelled event(removed from job) type %s #%u file %s\n", type ? type : "",
                   unsigned(e->event_number), e->file_name.c_str());
        _current_job->remove_event(e);
      }
      break;
    }
  }
  _job_files.clear();
  if (processed && _current_job->events().empty() && !_current_job->last_job) return true;
  const std::string path = _current->name();
  if ((processed || !_data.written) && !_current_job->to_xml(path.c_str(), nullptr)) {
    _notify("ER00116", {std::to_string(_current_job->job_id()), path});
    _delete_job();
    stop = false;
    return false;
  }
  uint32_t ack = 0;
  if (!_send_file(_current->message(), stop, true, &ack)) return false;
  if (!stop || ack == 0) {
    // Refused for good: nothing to await, the job goes as before.
    if (_current_job->last_job && _sync_stats) _sync_stats->last_job_sent(_peer_index, _current_job->root_dir());
    return true;
  }
  // Held until acknowledged; the job is done here.
  mtk_lock_c l(&_lock);
  _sent_job.file = _current;
  _sent_job.ack = ack;
  _sent_job.last = _current_job->last_job;
  _sent_job.dir = _current_job->root_dir();
  _current = nullptr;
  return true;
}
