#include "journal_svc/rep_journal_executor.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "journal_exec/journal_stats.h"
#include "journal_svc/jour_trigger_file.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "replication/rep_router.h"
#include "platform/win_error.h"
#include "replication/rep_spool.h"
#include "replication/scenario_context.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "transport/zlib_zk.h"
#include "utl/config.h"
#include "utl/file_handle.h"
#include "utl/file_manipulation.h"
#include "utl/long_proc.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr const char* seq_key = "journal_sequence_id";
constexpr const char* reset_key = "reset_journal_sequence_id";
// The parent's numbering as the router moved it on receipt: the plain keys
// then carry this host's own numbering towards its kids.
constexpr const char* parent_seq_key = "parent_journal_sequence_id";
constexpr const char* parent_reset_key = "parent_reset_journal_sequence_id";
constexpr const char* compressed_suffix = ".zkgz";
// Names tried beside a taken uncompressed name before giving up.
constexpr int unique_name_attempts = 100;

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Kid senders read and change the same message on their threads.
bool value_u64(z_spool_file_c* f, const char* key, uint64_t* out) {
  unsigned long long v = 0;
  std::lock_guard<std::mutex> hold(f->message_lock());
  if (!f->message().data() || !f->message().data()->get_generic_value(key, v)) return false;
  *out = v;
  return true;
}

bool value_bool(z_spool_file_c* f, const char* key, bool* out) {
  bool v = false;
  std::lock_guard<std::mutex> hold(f->message_lock());
  if (!f->message().data() || !f->message().data()->get_generic_value(key, v)) return false;
  *out = v;
  return true;
}

void set_u64(z_spool_file_c* f, const char* key, uint64_t value) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  if (f->message().data()) f->message().data()->add_generic_value(key, static_cast<unsigned long long>(value));
}

bool is_bookmark(z_spool_file_c* f) { return f->kind() == zft_jour_bookmark; }
bool is_rewind_list(z_spool_file_c* f) { return f->kind() == zft_rewind_by_list; }

// The key of the parent's number: moved on receipt, or the plain one for a
// file handed in directly.
const char* numbering_key(z_spool_file_c* f, const char* parent_key, const char* plain_key) {
  std::lock_guard<std::mutex> hold(f->message_lock());
  unsigned long long v = 0;
  return f->message().data() && f->message().data()->get_generic_value(parent_key, v) ? parent_key : plain_key;
}

}  // namespace

// The decompression's stop test, with the executor's seam before it.
class journal_unzip_progress_c : public stoppable_long_proc_c {
 public:
  journal_unzip_progress_c(rep_journal_executor_c* executor, mtk_event_c* stop)
      : stoppable_long_proc_c(stop), _executor(executor) {}
  bool is_stopped() override {
    _executor->_on_decompression_chunk();
    return stoppable_long_proc_c::is_stopped();
  }

 private:
  rep_journal_executor_c* _executor;
};

namespace {
std::mutex pool_lock;
std::atomic<thread_pool_c*> process_pool{nullptr};
}  // namespace

thread_pool_c* rep_journal_executor_c::journal_executor_pool() {
  // Lives until the process ends; the first executor makes it.
  auto& pool = process_pool;
  if (thread_pool_c* p = pool.load()) return p;
  std::lock_guard<std::mutex> hold(pool_lock);
  if (!pool.load()) {
    cfg_value_c* v = cfg_find_value("NumberJournalExecutorThreads", nullptr);
    const uint64_t threads = v && v->as_uint() ? v->as_uint() : 10;
    auto* p = new thread_pool_c("JournalExecutor", threads);
    p->run();
    pool.store(p);
  }
  return pool.load();
}

bool rep_journal_executor_c::release_journal_executor_pool() {
  std::lock_guard<std::mutex> hold(pool_lock);
  thread_pool_c* p = process_pool.load();
  if (!p) return true;
  if (p->curr_num_executors() != 0) return false;
  process_pool.store(nullptr);
  delete p;
  return true;
}

bool rep_journal_executor_c::owner_i::is_critical_error(uint32_t code) {
  return rep_router_c::check_if_critical_errors_stop_sc(code);
}

rep_journal_executor_c::rep_journal_executor_c(scenario_context_i* scenario, std::unique_ptr<owner_i> owner,
                                               scenario_conf_c* conf, uint64_t host_index, journal_stats_c* stats,
                                               journal_observer_c* extra_observer, thread_pool_c* pool)
    : _scenario(scenario),
      _owner(std::move(owner)),
      _host_index(host_index),
      _manager(conf, host_index, stats),
      _pool(pool) {
  ZKTR_ENTRY("rep_journal_executor_c::rep_journal_executor_c");
  _manager.set_notify_all(&rep_journal_executor_c::_notify_thunk, this);
  if (conf) {
    vkf_value_c id, timeout;
    conf->get_scenario_data(scenario_row::scenario_id, id);
    if (!id.lookup_failed()) _scenario_id = id.as_uint();
    if (conf->host_flag(host_row::delay, host_index)) {
      conf->get_host_data(host_row::delay_time_out, host_index, timeout);
      if (!timeout.lookup_failed()) _delay = timeout.as_uint() * 60;
    }
  }
  if (cfg_value_c* v = cfg_find_value("JournalGapTimeout", nullptr); v && v->as_uint())
    _gap_timeout_s = static_cast<int64_t>(std::min<uint64_t>(v->as_uint(), 365ull * 24 * 3600));
  if (!_pool) _pool = journal_executor_pool();
  _task_name = "JourExec: " + std::to_string(_scenario_id) + " / " + std::to_string(_host_index);
  if (extra_observer) _manager.executor()->add_observer(extra_observer);
  // Trigger files the journals create below the replica's roots run their
  // scripts here too; kept until the executor goes, as the journal executor
  // holds it.
  if (conf) {
    _trigger_file = std::make_unique<jour_trigger_file_c>(
        conf, host_index, [this](uint32_t, uint64_t, const char* id, const std::vector<std::string>& params) {
          _notify(id, params);
        });
    _manager.executor()->add_observer(_trigger_file.get());
  }
  const int32_t sync = _owner ? _owner->sync_type() : 3;
  ZKTR_PRINT(TR_DEBUG, "Sync type is %d\n", static_cast<int>(sync));
  if (sync >= 0 && sync <= 2) {
    // A synchronisation is pending: journals wait for its end.
    _suspended.store(true);
    _manager.suspend_execution();
  } else {
    _put_on_pool();
  }
}

rep_journal_executor_c::~rep_journal_executor_c() {
  clear(false, true);
  _take_off_pool();
}

void rep_journal_executor_c::_notify_thunk(void* context, uint32_t, uint64_t, const char* id,
                                           const std::vector<std::string>& params) {
  auto* self = static_cast<rep_journal_executor_c*>(context);
  self->_notify(id, params);
}

void rep_journal_executor_c::_notify(const char* id, const std::vector<std::string>& params) {
  if (_scenario) _scenario->notify(id, params);
}

void rep_journal_executor_c::_out_of_step(const std::string& file, const std::string& reason) {
  if (_scenario) _scenario->out_of_step(_scenario->host_index(), file, reason);
}

void rep_journal_executor_c::_take_off_pool() {
  if (_pool) _pool->remove_task_executor(this);
}

void rep_journal_executor_c::_put_on_pool() {
  if (_pool && !_pool->is_executor_inserted(this)) _pool->insert_task_executor(this);
  wake_up_dispatcher();
}

// ===== receiving

void rep_journal_executor_c::_enqueue(z_spool_file_c* file) {
  set_u64(file, numbering_key(file, parent_seq_key, seq_key), 0);
  _queue.push_back(file);
}

void rep_journal_executor_c::_move_ready_journals() {
  while (!_waiting.empty() && _waiting.front().id == _next) {
    _enqueue(_waiting.front().file);
    ++_next;
    _waiting.erase(_waiting.begin());
  }
}

void rep_journal_executor_c::_time_gap(uint64_t next_before) {
  if (_waiting.empty())
    _gap_since = -1;
  else if (_gap_since < 0 || _next != next_before)
    _gap_since = static_cast<int64_t>(plat::wall_now());
}

std::string rep_journal_executor_c::_give_up_gap() {
  ZKTR_ENTRY("rep_journal_executor_c::_give_up_gap");
  if (_waiting.empty()) return {};
  const uint64_t missing = _next;
  _next = _waiting.front().id;
  ZKTR_PRINT(TR_ERROR,
             "Make the current journal seq to be the value %llu of the earliest journal sequence in recv "
             "journal list\n",
             static_cast<unsigned long long>(_next));
  // The journals skipped are lost to this replica: it needs a synchronisation.
  std::string gap = "journals " + std::to_string(missing) + " to " + std::to_string(_next - 1);
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    _move_ready_journals();
  }
  _time_gap(missing);
  return gap;
}

int64_t rep_journal_executor_c::_gap_left_s() {
  if (_gap_since < 0) return INT64_MAX;
  int64_t now = static_cast<int64_t>(plat::wall_now());
  // A clock set back times the gap from then.
  if (now < _gap_since) _gap_since = now;
  return std::max<int64_t>(0, _gap_since + _gap_timeout_s - now);
}

void rep_journal_executor_c::add_new_journal(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_journal_executor_c::add_new_journal");
  if (!file) return;
  uint64_t id = 0;
  if (value_u64(file, numbering_key(file, parent_seq_key, seq_key), &id) && id != 0) {
    bool reset = false;
    // Journals still waiting below a new start would wait for good: they go,
    // and the replica is out of step (told once the lock below is released).
    struct behind_s {
      rep_journal_executor_c* self;
      std::vector<waiting_s> files;
      std::string gap;  // the numbers given up
      ~behind_s() {
        if (!gap.empty()) self->_out_of_step(gap, "they did not arrive from the parent");
        if (files.empty()) return;
        self->_out_of_step(files.front().file->name(), "the parent's journal numbering started again after it");
        for (waiting_s& w : files) w.file->release();
      }
    } behind{this, {}, {}};
    std::unique_lock<std::mutex> waiting(_waiting_lock);
    const uint64_t next_before = _next;
    if (value_bool(file, numbering_key(file, parent_reset_key, reset_key), &reset) && reset) {
      _next = id;
      while (!_waiting.empty() && _waiting.front().id < _next) {
        behind.files.push_back(_waiting.front());
        _waiting.erase(_waiting.begin());
      }
    }
    if (id < _next) {
      // Resent: still queued under the same name, or applied already.
      z_spool_file_c* queued = nullptr;
      {
        std::lock_guard<std::mutex> q(_queue_lock);
        for (z_spool_file_c* f : _queue)
          if (strcasecmp(f->name().c_str(), file->name().c_str()) == 0) queued = f;
        if (queued) {
          // The very same file stays with the queued entry; another copy of it goes.
          if (queued->name() == file->name())
            file->release_do_not_delete_file();
          else
            file->release();
          return;
        }
      }
      ZKTR_PRINT(TR_DEBUG, "The resent journal %s will be released because it has already been applied\n",
                 file->name().c_str());
      file->release();
      return;
    }
    if (id > _next) {
      const waiting_s entry{file, id};
      auto at = std::upper_bound(_waiting.begin(), _waiting.end(), id,
                                 [](uint64_t v, const waiting_s& w) { return v < w.id; });
      _waiting.insert(at, entry);
      _time_gap(next_before);
      // The pool's next poll times the gap.
      if (_waiting.size() < max_waiting) return;
      ZKTR_PRINT(TR_ERROR, "recv journal list has exceeded %d journal files, which are not applied\n",
                 static_cast<int>(max_waiting));
      ZKTR_PRINT(TR_ERROR, "because the journal seq %llu we're waiting for has not arrived yet.\n",
                 static_cast<unsigned long long>(_next));
      behind.gap = _give_up_gap();
    } else {
      {
        std::lock_guard<std::mutex> q(_queue_lock);
        _enqueue(file);
        ++_next;
        _move_ready_journals();
      }
      _time_gap(next_before);
    }
    waiting.unlock();
    if (!_suspended.load()) wake_up_dispatcher();
    return;
  }
  const std::string name = base_name(file->name());
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    if (name == _last_unsequenced) {
      ZKTR_PRINT(TR_DEBUG, "The resent journal %s will be released, but not to delete it.\n", file->name().c_str());
      file->release_do_not_delete_file();
      return;
    }
    _last_unsequenced = name;
    _queue.push_back(file);
  }
  if (!_suspended.load()) wake_up_dispatcher();
}

void rep_journal_executor_c::on_new_hlink_info(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_journal_executor_c::on_new_hlink_info");
  if (!file) return;
  // Called under the router's reader lock: the file is only taken here and
  // read on the pool's thread, so that a Run or Stop waits for no disk.
  uint64_t root = 0;
  if (!value_u64(file, "Directory", &root)) {
    ZKTR_PRINT(TR_ERROR, "Directory hard link info file from master, missing parameter %s\n", "Directory");
    file->release();
    return;
  }
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    _hlink_infos.push_back({file, root});
  }
  if (!_suspended.load()) wake_up_dispatcher();
}

void rep_journal_executor_c::_read_hlink_infos() {
  std::vector<hlink_info_s> infos;
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    infos.swap(_hlink_infos);
  }
  for (const hlink_info_s& info : infos) {
    if (!_stop_event.signaled()) _manager.process_new_hlink_info(info.file->name().c_str(), info.root);
    info.file->release();
  }
}

void rep_journal_executor_c::add_rewind_list(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_journal_executor_c::add_rewind_list");
  if (!file) return;
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    _queue.push_back(file);
  }
  if (!_suspended.load()) wake_up_dispatcher();
}

void rep_journal_executor_c::add_and_manage_observer(journal_observer_c* observer) {
  if (!observer) return;
  {
    std::lock_guard<std::mutex> hold(_observers_lock);
    _observers.emplace_back(observer);
  }
  _manager.executor()->add_observer(observer);
}

// ===== the pool's side

bool rep_journal_executor_c::_is_due(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_journal_executor_c::_is_due");
  // Only journals carry the master's time: a rewind waits for no delay.
  if (_delay == 0 || !_delay_in_force.load() || is_rewind_list(file)) return true;
  uint64_t stamp = 0;
  if (!value_u64(file, "Timestamp", &stamp)) {
    ZKTR_PRINT(TR_ERROR, "No timestamp for journal %s\n", file->name().c_str());
    return true;
  }
  const int64_t now = static_cast<int64_t>(plat::wall_now());
  // Stamp plus delay at most now, without overflow: a stamp near 2^64 waits.
  if (now < 0) return false;
  if (static_cast<uint64_t>(now) < _delay) return false;
  return stamp <= static_cast<uint64_t>(now) - _delay;
}

bool rep_journal_executor_c::has_waiting_journals() {
  std::lock_guard<std::mutex> q(_queue_lock);
  return !_queue.empty() || !_hlink_infos.empty();
}

bool rep_journal_executor_c::await_no_waiting_journals(int64_t limit_ms) {
  std::unique_lock<std::mutex> q(_queue_lock);
  return plat::wait_until(_queue_changed, q, plat::clock().mono_ms() + limit_ms,
                          [&] { return _queue.empty() && _hlink_infos.empty(); });
}

void rep_journal_executor_c::_tell_queue_changed() {
  // Through the lock: a waiter between its look and its wait holds it.
  { std::lock_guard<std::mutex> q(_queue_lock); }
  _queue_changed.notify_all();
}

bool rep_journal_executor_c::has_waiting_tasks(uint32_t* wait_ms) {
  // Off the pool while suspended; a late poll finds nothing either.
  if (_suspended.load()) return false;
  std::lock_guard<std::mutex> w(_waiting_lock);
  const int64_t gap_left = _gap_left_s();
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    if (!_hlink_infos.empty()) return true;
    // Leading bookmarks are always due: they switch the delay.
    if (!_queue.empty() && (is_bookmark(_queue.front()) || _is_due(_queue.front()))) return true;
  }
  if (gap_left == INT64_MAX) return false;
  // A gap falls due by itself: the pool comes back for it (at least every second).
  if (wait_ms) *wait_ms = static_cast<uint32_t>(std::min<int64_t>(gap_left * 1000, 1000));
  return true;
}

void rep_journal_executor_c::_give_up_overdue_gap() {
  std::string gap;
  {
    std::lock_guard<std::mutex> w(_waiting_lock);
    if (_waiting.empty() || _gap_left_s() > 0) return;
    ZKTR_ENTRY("rep_journal_executor_c::_give_up_overdue_gap");
    ZKTR_PRINT(TR_ERROR, "the journal seq %llu we're waiting for has not arrived for %lld s; %zu journal files wait\n",
               static_cast<unsigned long long>(_next), static_cast<long long>(_gap_timeout_s), _waiting.size());
    gap = _give_up_gap();
  }
  // Told without the waiting lock: the scenario may ask the executor back.
  if (!gap.empty()) _out_of_step(gap, "they did not arrive from the parent in time");
}

void rep_journal_executor_c::_handle_leading_bookmarks(std::unique_lock<std::mutex>& queue_hold) {
  ZKTR_ENTRY("rep_journal_executor_c::_handle_leading_bookmarks");
  while (!_queue.empty() && is_bookmark(_queue.front())) {
    z_spool_file_c* b = _queue.front();
    _queue.erase(_queue.begin());
    bool start = false;
    if (!value_bool(b, "Start_vs_finish", &start) && _delay != 0)
      ZKTR_PRINT(TR_ERROR, "Missing data %s for bookmark journal %s. Delay is %s ignored. \n", "Start_vs_finish",
                 b->name().c_str(), _delay_in_force.load() ? "not " : "");
    // The scenario object takes its own locks: not under the queue lock.
    queue_hold.unlock();
    if (_owner) _owner->on_journal_bookmark(start);
    _delay_in_force.store(!start);
    ZKTR_PRINT(TR_DEBUG, "journal bookmark start_vs_finish(%d), %s will be released.", start ? 1 : 0,
               b->name().c_str());
    b->release();
    queue_hold.lock();
  }
}

void rep_journal_executor_c::execute_task() {
  ZKTR_ENTRY("rep_journal_executor_c::execute_task");
  // Whatever the run took off the queue, a waiter for its end looks again.
  struct tell_s {
    rep_journal_executor_c* self;
    ~tell_s() { self->_tell_queue_changed(); }
  } tell{this};
  z_spool_file_c* file = nullptr;
  _give_up_overdue_gap();
  {
    std::lock_guard<std::mutex> run(_executor_lock);
    _read_hlink_infos();
  }
  {
    std::unique_lock<std::mutex> q(_queue_lock);
    _handle_leading_bookmarks(q);
    if (_queue.empty() || !_is_due(_queue.front())) return;
    file = _queue.front();
    _queue.erase(_queue.begin());
  }
  std::lock_guard<std::mutex> run(_executor_lock);
  _apply(file);
}

bool rep_journal_executor_c::_decompress(z_spool_file_c* file, std::string* created) {
  ZKTR_ENTRY("rep_journal_executor_c::_decompress");
  const std::string& packed = file->name();
  std::string target = packed;
  if (target.size() > 5 && strcasecmp(target.c_str() + target.size() - 5, compressed_suffix) == 0) {
    target.resize(target.size() - 5);
  } else {
    ZKTR_PRINT(TR_ERROR, "Unexpected compressed journal name %s\n", packed.c_str());
    target += ".uncomp";
  }
  // A file of our own, new in the spool directory: the derived name may be
  // another spool file, which must be neither overwritten nor deleted.
  std::string name = target;
  for (int n = 1;; ++n) {
    const zk_handle_t fd = zk_create_file(name.c_str(), zk_generic_write, zk_create_new, nullptr, false, 0);
    if (fd != zk_invalid_handle) {
      ::close(fd);
      break;
    }
    if (plat::last_error() != plat::ERROR_FILE_EXISTS || n > unique_name_attempts) {
      ZKTR_PRINT(TR_ERROR, "Unable to create uncompressed journal %s\n", name.c_str());
      return false;
    }
    name = target + "." + std::to_string(n);
  }
  *created = name;
  journal_unzip_progress_c progress(this, &_stop_event);
  zlib_zk_c unzip(&progress);
  utl_stream_c destination(name.c_str(), name.size());
  const bool ok = unzip.uncompress(packed.c_str(), &destination) && !_stop_event.signaled();
  if (!ok) {
    // A partial file is never applied nor left behind.
    file_manipulation_n::remove_path(name.c_str());
    created->clear();
  }
  return ok;
}

void rep_journal_executor_c::_apply(z_spool_file_c* file) {
  ZKTR_ENTRY("rep_journal_executor_c::_apply");
  const bool notification = _notification_mode.load() != 0;
  const std::string name = file->name();
  if (is_rewind_list(file)) {
    _rewind_by_list(name.c_str());
    file->release();
    return;
  }
  if (file->is_compressed()) {
    std::string plain;
    if (!_decompress(file, &plain)) {
      if (!_stop_event.signaled()) {
        _notify("ER00017", {name});
        _out_of_step(name, "the journal cannot be decompressed");
      }
      file->release();
      return;
    }
    const bool ok = _execute_journal(plain.c_str(), notification);
    if (!file_manipulation_n::remove_path(plain.c_str()))
      ZKTR_PRINT(TR_ERROR, "Error deleting uncompressed journal: %s\n", plain.c_str());
    if (_judge_run(name, ok)) file->set_in_tree();
    file->release();
    return;
  }
  const bool ok = _execute_journal(name.c_str(), notification);
  // One that failed, whole or in part, stays unmarked: a replica synchronised from here still gets it.
  if (_judge_run(name, ok)) file->set_in_tree();
  file->release();
}

bool rep_journal_executor_c::_rewind_by_list(const char* path) {
  // The undo journal manager tells how its rewind ended; without one nothing is rewound.
  if (!_manager.undo_manager()) {
    _notify("SR00489", {});
    return false;
  }
  return rewind_by_filter(path);
}

bool rep_journal_executor_c::_not_applied(std::string* path, std::string* reason) {
  const base_journal_manager_c::not_applied_s* first = _manager.first_not_applied();
  if (!first) return false;
  *path = first->path;
  *reason = first->reason;
  return true;
}

bool rep_journal_executor_c::_execute_journal(const char* path, bool notification_mode) {
  return _manager.execute_journal(path, notification_mode);
}

bool rep_journal_executor_c::_judge_run(const std::string& journal, bool ok) {
  ZKTR_ENTRY("rep_journal_executor_c::_judge_run");
  std::string path, reason;
  const bool dropped = _not_applied(&path, &reason);
  if (path.empty()) path = journal;
  if (ok) {
    // Events that failed in a journal that went on are changes this replica lacks.
    if (dropped) _out_of_step(path, reason);
    return !dropped;
  }
  const uint32_t code = _last_error();
  utl_stream_c text;
  text.add_system_error_text(true, static_cast<int>(code));
  if (reason.empty()) reason = text.c_str() ? text.c_str() : "";
  if (code == plat::ERROR_INVALID_DRIVE) {
    _notify("CR01487", {});
  } else if (_owner && _owner->is_critical_error(code)) {
    ZKTR_PRINT(TR_ERROR, "Scenario %u will be stopped because [%s]\n", _scenario_id, text.c_str());
    _notify("CR01489", {text.c_str()});
  } else {
    // Out of step, not stopped: a full disk mends once room is made, and any
    // other error by the synchronisation the replica asks for. A full disk
    // holds the journals back meanwhile (the manager applies nothing more).
    _out_of_step(path, reason);
    if (code == plat::ERROR_DISK_FULL) _suspend_from_run();
    return false;
  }
  z_command_c stop(z_cmd::stop, 'P', 0);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_by_error));
  stop.data()->add_generic_value("SelfCmd", true);
  if (_scenario) _scenario->send_command(stop);
  _suspend_from_run();
  return false;
}

void rep_journal_executor_c::_suspend_from_run() {
  // From the pool's own run: leave the pool without waiting for ourselves.
  _suspended.store(true);
  leave_pool();
  _manager.suspend_execution();
}

// ===== control

void rep_journal_executor_c::_clear_absolute_journals() {
  ZKTR_ENTRY("rep_journal_executor_c::_clear_absolute_journals");
  if (!_suspended.load()) {
    ZKTR_PRINT(TR_ERROR, "Called when journal executer not in suspend!!!\n");
    return;
  }
  std::lock_guard<std::mutex> q(_queue_lock);
  auto is_start = [&](z_spool_file_c* f) {
    bool start = false;
    if (!value_bool(f, "Start_vs_finish", &start)) {
      ZKTR_PRINT(TR_ERROR, "Missing data %s for bookmark journal %s. ASSUMING start journal bookmark.\n",
                 "Start_vs_finish", f->name().c_str());
      start = true;
    }
    return start;
  };
  // A master that captures nothing sends no start bookmark: then the last
  // finish bookmark is this synchronisation's own end, which may arrive before
  // this host ends its side of it, and stays, or the tree's end is never told.
  size_t keep_from = _queue.size();
  for (size_t i = 0; i < _queue.size(); ++i)
    if (is_bookmark(_queue[i]) && is_start(_queue[i])) {
      keep_from = i;
      break;
    }
  if (keep_from == _queue.size())
    for (size_t i = _queue.size(); i-- > 0;)
      if (is_bookmark(_queue[i])) {
        keep_from = i;
        break;
      }
  // A rewind asked for is no journal of the synchronised span: it stays, in its turn.
  std::vector<z_spool_file_c*> kept;
  for (size_t i = 0; i < keep_from; ++i) {
    z_spool_file_c* f = _queue[i];
    if (is_rewind_list(f)) {
      kept.push_back(f);
      continue;
    }
    if (is_bookmark(f))
      ZKTR_PRINT(TR_ERROR,
                 "Synchronization end, starting journal execution. Expecting start journal bookmark, but found "
                 "finish journal bookmark %s\n",
                 f->name().c_str());
    else
      ZKTR_PRINT(TR_DEBUG, "Synchronization, removing journal %s, the journal is before start bookmark journal.\n",
                 f->name().c_str());
    if (!is_bookmark(f)) f->set_in_tree();
    f->release();
  }
  _queue.erase(_queue.begin(), _queue.begin() + static_cast<std::ptrdiff_t>(keep_from));
  _queue.insert(_queue.begin(), kept.begin(), kept.end());
  if (!_queue.empty())
    ZKTR_PRINT(TR_DEBUG, "journal bookmark %s has been found, so break clear absolute journals.",
               _queue.front()->name().c_str());
}

size_t rep_journal_executor_c::apply_received() {
  ZKTR_ENTRY("rep_journal_executor_c::apply_received");
  struct tell_s {
    rep_journal_executor_c* self;
    ~tell_s() { self->_tell_queue_changed(); }
  } tell{this};
  // Off the pool first: a run under way ends with its journal applied whole.
  _take_off_pool();
  if (_suspended.load()) {
    // Held back on purpose (a synchronisation pending, a full disk): the clear tells of them.
    ZKTR_PRINT(TR_WARNING, "Journal execution of scenario %u is suspended: received journals are not applied\n",
               _scenario_id);
    return 0;
  }
  {
    std::lock_guard<std::mutex> run(_executor_lock);
    _read_hlink_infos();
  }
  size_t applied = 0;
  // A journal that fails so that the executor suspends (a full disk, a critical error) ends it.
  while (!_suspended.load()) {
    z_spool_file_c* file = nullptr;
    {
      std::unique_lock<std::mutex> q(_queue_lock);
      _handle_leading_bookmarks(q);
      // A replica delay still holds its journals back.
      if (_queue.empty() || !_is_due(_queue.front())) break;
      file = _queue.front();
      _queue.erase(_queue.begin());
    }
    std::lock_guard<std::mutex> run(_executor_lock);
    _apply(file);
    ++applied;
  }
  size_t left = 0, waiting = 0;
  {
    std::lock_guard<std::mutex> w(_waiting_lock);
    waiting = _waiting.size();
    std::lock_guard<std::mutex> q(_queue_lock);
    left = _queue.size();
  }
  ZKTR_PRINT(left || waiting ? TR_WARNING : TR_DEBUG,
             "Scenario %u applied %zu received journals before its stop; %zu not due and %zu behind a gap are not\n",
             _scenario_id, applied, left, waiting);
  return applied;
}

void rep_journal_executor_c::clear(bool keep_running, bool keep_files) {
  ZKTR_ENTRY("rep_journal_executor_c::clear");
  _stop_event.set();
  if (!keep_running) {
    _manager.stop();
    _manager.stop_rewind(true);
  }
  // Waits for the task running: it breaks off at its next event.
  _take_off_pool();
  // A rewind asked for after the stop (to the last consistent point) runs.
  if (!keep_running) _manager.stop_rewind(false);
  std::vector<z_spool_file_c*> dropped;
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    dropped.swap(_queue);
    for (const hlink_info_s& info : _hlink_infos) dropped.push_back(info.file);
    _hlink_infos.clear();
    _last_unsequenced.clear();
  }
  _queue_changed.notify_all();
  // Cleared for a synchronisation of this host, which brings their changes.
  for (z_spool_file_c* f : dropped) {
    if (is_bookmark(f)) ZKTR_PRINT(TR_DEBUG, "journal executor clear journal bookmark %s.", f->name().c_str());
    else if (keep_running) f->set_in_tree();
    f->release();
  }
  _manager.clear(!keep_files);
  _stop_event.reset();
  if (keep_running) {
    if (!_suspended.load()) _put_on_pool();
  } else {
    std::lock_guard<std::mutex> hold(_observers_lock);
    _observers.clear();
  }
  _delay_in_force.store(true);
  std::vector<waiting_s> waiting;
  {
    std::lock_guard<std::mutex> w(_waiting_lock);
    waiting.swap(_waiting);
    _next = 1;
    _gap_since = -1;
  }
  for (waiting_s& w : waiting) {
    if (keep_running) w.file->set_in_tree();
    w.file->release();
  }
}

void rep_journal_executor_c::clear_txf() { _manager.clear_transactions(); }

void rep_journal_executor_c::drop_superseded() {
  if (_suspended.load()) _clear_absolute_journals();
}

void rep_journal_executor_c::get_journals_list(std::vector<std::string>& journals, bool clear_absolute) {
  if (clear_absolute) _clear_absolute_journals();
  std::lock_guard<std::mutex> q(_queue_lock);
  for (z_spool_file_c* f : _queue) journals.push_back(f->name());
}

void rep_journal_executor_c::turn_notification_mode(int32_t mode) {
  std::lock_guard<std::mutex> q(_queue_lock);
  _notification_mode.store(mode);
}

void rep_journal_executor_c::suspend_execution_and_save_state() {
  ZKTR_ENTRY("rep_journal_executor_c::suspend_execution_and_save_state");
  _take_off_pool();
  std::lock_guard<std::mutex> run(_executor_lock);
  _suspended.store(true);
  _manager.suspend_execution();
}

void rep_journal_executor_c::resume_execution(bool clear_absolute) {
  ZKTR_ENTRY("rep_journal_executor_c::resume_execution");
  if (clear_absolute && _suspended.load()) _clear_absolute_journals();
  {
    // A run that is suspending the executor after a failed journal ends first.
    std::lock_guard<std::mutex> run(_executor_lock);
    _suspended.store(false);
    // A full disk stopped the manager; journals after a synchronisation apply again.
    _manager.clear_stop();
    _manager.resume_execution();
  }
  _put_on_pool();
}

bool rep_journal_executor_c::save_state(xml_item_c* parent) {
  ZKTR_ENTRY("rep_journal_executor_c::save_state");
  if (!parent || !_suspended.load()) return false;
  {
    std::lock_guard<std::mutex> q(_queue_lock);
    if (!_queue.empty()) {
      auto* list = new xml_item_c("JournalQueue");
      xml_tree_attach(list, parent);
      for (z_spool_file_c* f : _queue) {
        auto* j = new xml_item_c("Journal");
        j->set_attribute("JournalName", f->name().c_str());
        xml_tree_attach(j, list);
      }
    }
  }
  auto* exec = new xml_item_c("JournalExec");
  xml_tree_attach(exec, parent);
  if (!_manager.save_state(exec)) {
    xml_tree_remove(exec);
    return false;
  }
  return true;
}

bool rep_journal_executor_c::restore_state(xml_item_c* parent, rep_spool_c* spool) {
  return restore_state(parent, [spool](const char* name) -> z_spool_file_c* {
    return spool ? dynamic_cast<z_spool_file_c*>(spool->find_file_by_name(name)) : nullptr;
  });
}

bool rep_journal_executor_c::restore_state(xml_item_c* parent,
                                           const std::function<z_spool_file_c*(const char*)>& find) {
  ZKTR_ENTRY("rep_journal_executor_c::restore_state");
  if (!parent) return false;
  for (xml_item_c* i = parent->first_child_item(); i; i = i->next_sibling_item())
    if (i->name_equals("JournalExec")) {
      if (!_manager.restore_state(i)) return false;
      break;
    }
  xml_item_c* list = xml_tree_find(parent, "JournalQueue", true);
  if (!list) return true;
  // Told once the queue lock is released: the scenario may ask the queue.
  std::vector<std::pair<const char*, std::vector<std::string>>> notes;
  struct tell_s {
    rep_journal_executor_c* self;
    std::vector<std::pair<const char*, std::vector<std::string>>>& notes;
    ~tell_s() {
      for (const auto& [id, params] : notes) self->_notify(id, params);
    }
  } tell{this, notes};
  std::lock_guard<std::mutex> q(_queue_lock);
  for (xml_item_c* i = list->first_child_item(); i; i = i->next_sibling_item()) {
    if (!i->name_equals("Journal")) {
      notes.push_back({"ER00020", {i->name() ? i->name() : ""}});
      continue;
    }
    const char* name = i->attribute_text("JournalName");
    if (!name) {
      notes.push_back({"ER00021", {}});
      continue;
    }
    z_spool_file_c* f = find ? find(name) : nullptr;
    if (!f) {
      notes.push_back({"ER00022", {name}});
      return false;
    }
    // A name listed twice would have its one holder released twice.
    if (std::find(_queue.begin(), _queue.end(), f) != _queue.end()) {
      ZKTR_PRINT(TR_ERROR, "Journal %s is listed twice in the saved queue\n", name);
      continue;
    }
    if (!f->take_restored_holder()) {
      ZKTR_PRINT(TR_ERROR, "Journal %s is listed more often than it has holders\n", name);
      continue;
    }
    _queue.push_back(f);
  }
  return true;
}

// ===== rewind and undo

void rep_journal_executor_c::get_rewind_points(uint32_t rewind_cmd, z_command_c& request, z_command_c* answer) {
  ZKTR_ENTRY("rep_journal_executor_c::get_rewind_points");
  z_data_c* values = request.data();
  bool consistency_only = false;
  long long start_from = -1, count = -1;
  if (values) {
    values->get_generic_value("show_consistency_point_only", consistency_only);
    values->get_generic_value("start_from", start_from);
    values->get_generic_value("request_count", count);
  }
  ZKTR_PRINT(TR_DEBUG, "Rewind points: command %u, consistency only %d, from %lld, count %lld\n", rewind_cmd,
             consistency_only ? 1 : 0, start_from, count);
  if (!values || !answer || !answer->data()) return;
  rewind_list_request_s record;
  record.consistency_points_only = consistency_only;
  record.start_from = start_from;
  record.request_count = count;
  record.request = values->_get_generic_node();
  _manager.make_undo_events_list(rewind_cmd, record, answer->data()->_get_generic_node());
}

bool rep_journal_executor_c::rewind(const uint64_t* event_id) { return _manager.execute_untill(event_id); }

bool rep_journal_executor_c::rewind_to_last_consistent_point() { return _manager.rewind_to_last_consistent_point(); }

bool rep_journal_executor_c::rewind_by_filter(const char* list_path) { return _manager.execute_by_list(list_path); }

bool rep_journal_executor_c::get_rewind_process_status(xml_item_c* status) {
  return _manager.get_rewind_process_status(status);
}

void rep_journal_executor_c::start_collecting_undo_log() { _manager.set_collect_undo_log(true); }

void rep_journal_executor_c::stop_collecting_undo_log() { _manager.set_collect_undo_log(false); }

bool rep_journal_executor_c::update_spool_dir(scenario_conf_c* conf) {
  std::lock_guard<std::mutex> run(_executor_lock);
  return _manager.update_spool_dir(conf);
}

void rep_journal_executor_c::get_next_jtime_to_execute(int64_t* time) {
  ZKTR_ENTRY("rep_journal_executor_c::get_next_jtime_to_execute");
  if (!time) return;
  std::lock_guard<std::mutex> q(_queue_lock);
  if (_queue.empty()) return;
  uint64_t stamp = 0;
  if (!value_u64(_queue.front(), "Timestamp", &stamp)) {
    ZKTR_PRINT(TR_ERROR, "No timestamp for journal %s\n", _queue.front()->name().c_str());
    *time = -1;
    return;
  }
  *time = static_cast<int64_t>(stamp);
}

void rep_journal_executor_c::add_hlink_file_item(hlink_file_c* item) { _manager.add_hlink_file_item(item); }

uint64_t rep_journal_executor_c::next_sequence() {
  std::lock_guard<std::mutex> w(_waiting_lock);
  return _next;
}

size_t rep_journal_executor_c::waiting_count() {
  std::lock_guard<std::mutex> w(_waiting_lock);
  return _waiting.size();
}

size_t rep_journal_executor_c::queue_count() {
  std::lock_guard<std::mutex> q(_queue_lock);
  return _queue.size();
}

bool rep_journal_executor_c::delay_in_force() { return _delay_in_force.load(); }
