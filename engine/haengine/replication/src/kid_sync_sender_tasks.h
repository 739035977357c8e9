// The sender's helpers: the waiter of map acknowledgements and the job reader on
// the thread pool, the progress of the transfers in flight, how maps open their
// sources and the statistics a router names no other for.
#pragma once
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
// files of an aggregated job) is done while its socket is busy. One job
// ahead, besides the one sent ahead: its read has the time of a whole job's
// send. Two held the master's peak 0.8 to 1 MiB higher (10,000 files) in the
// same time.
class kid_sync_file_sender_c::job_reader_c : public thread_pool_task_executor_c {
 public:
  static constexpr size_t depth = 1;  // jobs read or being read at once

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
    if (!_sender->_sync_stats || !counts_as_synchronised(name)) return;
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
