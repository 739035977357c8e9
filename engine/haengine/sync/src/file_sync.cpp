#include "sync/file_sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stats/sync_stats.h"
#include "sync/bd_content_map.h"
#include "sync/diverged_files.h"
#include "sync/file_sync_host.h"
#include "sync/hard_link_sync.h"
#include "sync/root_flush.h"
#include "sync/side_applier.h"
#include "sync/snapshot_feed.h"
#include "sync/spent_files.h"
#include "sync/sync_job.h"
#include "sync/sync_job_driver.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/mono_clock.h"
#include "utl/utl_n.h"

namespace {

// The synchroniser's driver with a transfer block of its own, for a second thread.
class own_block_driver_c : public sync_job_driver_c {
 public:
  using sync_job_driver_c::sync_job_driver_c;
  memory_buffer_mng_i* buffer_provider() override { return &_block; }

 private:
  sync_manager_c::memory_buffer_mng_c _block;
};

// How long an aggregate job waits for its data file before it runs without.
constexpr int64_t job_data_wait_ms = 300000;
// Jobs applied in one turn of the pool at most.
constexpr int jobs_per_turn = 16;
// Threads beside the synchroniser's own that apply aggregate jobs, and the
// fewest files of a part when one job is shared among them: each file waits
// on the disk (its old blocks freed, the new written back at its close), so a
// job of small files takes as many threads as it has parts.
constexpr size_t side_threads = 3;
constexpr size_t least_part_files = 8;

const char* kind_name(int32_t kind) {
  const char* n = z_file_c::name_by_file_type(kind);
  return n ? n : "unknown";
}

void send_to(sync_manager_c* m, int32_t type, int32_t route, uint64_t recipient, const char* key, uint64_t value,
             bool with_type5 = false) {
  z_command_c command(type, route, recipient);
  command.set_id(utl_n::sequential_number());
  if (key) command.data()->add_generic_value(key, static_cast<unsigned long long>(value));
  if (with_type5) command.data()->add_generic_value("Type", 5);
  m->send_command(command);
}

std::string root_of(file_sync_host_i* host, uint64_t h, uint64_t root) {
  const std::vector<std::string> roots = host->root_dirs(h);
  return root < roots.size() ? roots[root] : std::string();
}

}  // namespace

// ============================================================ sending side

with_kid_file_synchronizator_c::with_kid_file_synchronizator_c(sync_manager_c* manager, file_sync_host_i* host,
                                                               bool synchronise, uint64_t kid,
                                                               int64_t look_again_ms)
    : _manager(manager),
      _host(host),
      _synchronise(synchronise),
      _kid(kid),
      _look_again_ms(look_again_ms),
      _hlinks(std::make_unique<hlink_sync_manager_c>(manager, host, true)) {
  _name = "With kid " + host->host_name(kid) + " file synchronization <scenario:host " +
          std::to_string(manager->scenario_id()) + ":" + std::to_string(manager->host_index()) + ">";
  _sparse = _sparse_supported();
  // Parallel sending packs data in the shared buffers.
  if (synchronise && manager->use_parallel_sync()) {
    const_size_buffer_man_c::instance().allocate_and_lock_buffers();
    _buffers_locked = true;
  }
  manager->watch_local_snapshots(this);
  host->pool().insert_task_executor(this);
}

with_kid_file_synchronizator_c::~with_kid_file_synchronizator_c() {
  _stop = true;
  _manager->unwatch_local_snapshots(this);
  _host->pool().remove_task_executor(this);
  _hlinks.reset();
  std::lock_guard<std::mutex> hold(_queue_lock);
  for (z_spool_file_c* f : _queue) _host->release_file(f, false);
  _queue.clear();
  if (_buffers_locked) const_size_buffer_man_c::instance().unlock_and_delete_buffers();
}

bool with_kid_file_synchronizator_c::_sparse_supported() {
  return sync_sparse_file_support() && _manager->is_kid_feature_supported(sync_feature_sparse, _kid);
}

uint32_t with_kid_file_synchronizator_c::finished_dirs() {
  std::lock_guard<std::mutex> hold(_finished_lock);
  return _finished;
}

void with_kid_file_synchronizator_c::_finish_dir() {
  std::lock_guard<std::mutex> hold(_finished_lock);
  ++_finished;
}

void with_kid_file_synchronizator_c::on_receive_file(z_spool_file_c* file) {
  ZKTR_ENTRY("with_kid_file_synchronizator_c::on_receive_file");
  const int32_t kind = _host->file_kind(file);
  if (kind == zft_dir_snapshot) {
    _manager->steps().end(sync_steps_c::peer_snapshot);
    size_t total;
    {
      std::lock_guard<std::mutex> hold(_queue_lock);
      _queue.push_back(file);
      total = _queue.size();
    }
    ZKTR_PRINT(TR_DEBUG, "Received snapshot file %s type %s (total:%d)\n", _host->file_path(file).c_str(),
               kind_name(kind), int(total));
  } else if (kind == zft_hardlink_info) {
    _hlinks->add_peer_hlink_file(file);
  } else {
    ZKTR_PRINT(TR_ERROR, "Received unexpected file %s type %s\n", _host->file_path(file).c_str(), kind_name(kind));
    _host->release_file(file, false);
    return;
  }
  _sparse = _sparse_supported();
  wake_up_dispatcher();
}

void with_kid_file_synchronizator_c::on_receive_command(z_command_c& command) {
  ZKTR_ENTRY("with_kid_file_synchronizator_c::on_receive_command");
  if (command.get_type() != z_cmd::snapshot_error) return;
  unsigned long long dir = 0;
  if (!command.data() || !command.data()->get_generic_value("Directory", dir)) {
    _host->notifications().notify("ER00091", {"SnapshotError", "Directory"});
    return;
  }
  // The replica sends no snapshot of that directory: it is done here too.
  ZKTR_PRINT(TR_WARNING, "replica <%u> failed to build directory <%u> snapshot, skip directory synchronization\n",
             unsigned(_kid), unsigned(dir));
  _finish_dir();
  wake_up_dispatcher();
}

bool with_kid_file_synchronizator_c::has_waiting_tasks(uint32_t* wait_ms) {
  if (_done) return false;
  bool empty;
  {
    std::lock_guard<std::mutex> hold(_queue_lock);
    empty = _queue.empty();
  }
  if (!empty) {
    // Our own snapshot may be the one just published.
    if (_manager->local_snapshots_published() != _snapshots_looked_at) return true;
    const sync_due_t due = _next_attempt;
    const int64_t now = mono_clock_n::now_ms();
    if (due && due > now) *wait_ms = static_cast<uint32_t>(due - now);
    return true;
  }
  if (_synchronise) return false;
  return finished_dirs() == _manager->master_root_dirs();
}

bool with_kid_file_synchronizator_c::_share_snapshot_send() {
  if (_shares_handled) return true;
  bool failed = false, wanted = false;
  z_spool_file_c* shares = _manager->get_shares_snapshot(&failed, &wanted);
  if (shares) {
    z_file_c file(zft_share_snapshot, _host->file_path(shares).c_str(), 'R', _kid);
    file.data()->add_generic_value("ScenarioID", _manager->scenario_id());
    _manager->send_file(file);
    _shares_handled = true;
    return true;
  }
  if (wanted && !failed) return false;
  _shares_handled = true;
  return true;
}

void with_kid_file_synchronizator_c::execute_task() {
  ZKTR_ENTRY("with_kid_file_synchronizator_c::execute_task");
  if (_done || _stop) return;
  const bool hlinks = _manager->is_kid_feature_supported(sync_feature_hlink_info, _kid);
  if (!_synchronise && finished_dirs() == _manager->master_root_dirs()) {
    _host->notifications().notify("SR00178", {});
    send_to(_manager, z_cmd::sync_finished, 'P', 0, "HostIndex", _kid);
    _done = true;
    leave_pool();
    return;
  }
  z_spool_file_c* kid_file = nullptr;
  z_spool_file_c* own_file = nullptr;
  std::shared_ptr<snapshot_feed_c> growing;
  uint64_t root = 0;
  // Before the look: a publication during it brings the next look at once.
  _snapshots_looked_at = _manager->local_snapshots_published();
  {
    std::unique_lock<std::mutex> hold(_queue_lock);
    if (_queue.empty()) return;
    for (auto it = _queue.begin(); it != _queue.end();) {
      z_spool_file_c* f = *it;
      if (!_host->file_value(f, "Directory", &root)) {
        _queue.erase(it);
        hold.unlock();
        _host->release_file(f, false);
        _finish_dir();
        ZKTR_PRINT(TR_ERROR, "Directory snapshot from replica #%u, missing parameter %s\n", unsigned(_kid),
                   "Directory");
        return;
      }
      if (root >= _manager->master_root_dirs()) {
        // No such root directory: the replica's number is not used for anything.
        _queue.erase(it);
        hold.unlock();
        _host->release_file(f, false);
        ZKTR_PRINT(TR_ERROR, "Directory snapshot from replica #%u for unknown directory %llu\n", unsigned(_kid),
                   static_cast<unsigned long long>(root));
        return;
      }
      if (_synchronise && !_share_snapshot_send()) {
        _next_attempt = mono_clock_n::now_ms() + 10;
        return;
      }
      bool failed = false;
      own_file = _manager->get_local_snapshot(static_cast<uint32_t>(root), &failed, false);
      if (own_file) {
        kid_file = f;
        _queue.erase(it);
        break;
      }
      if (failed) {
        _queue.erase(it);
        hold.unlock();
        _host->release_file(f, false);
        send_to(_manager, z_cmd::snapshot_error, 'R', _kid, "Directory", root, true);
        ZKTR_PRINT(TR_ERROR, "Cannot obtain directory snapshot %u, previous error in directory snapshot processing\n",
                   unsigned(root));
        _finish_dir();
        return;
      }
      // The walk still writes it: compared as far as it goes.
      growing = _manager->get_growing_local_snapshot(static_cast<uint32_t>(root));
      if (growing) {
        kid_file = f;
        _queue.erase(it);
        break;
      }
      ++it;
    }
    if (!kid_file) {
      _next_attempt = mono_clock_n::now_ms() + _look_again_ms;
      return;
    }
    _next_attempt = 0;
  }
  _compare(kid_file, own_file ? _host->file_path(own_file) : growing->path(), growing, root, hlinks);
}

void with_kid_file_synchronizator_c::_compare(z_spool_file_c* kid_file, const std::string& own_path,
                                              const std::shared_ptr<snapshot_feed_c>& growing, uint64_t root,
                                              bool hlinks) {
  ZKTR_ENTRY("with_kid_file_synchronizator_c::_compare");
  // A walk under way has not published its hard links yet: they go after the comparison.
  if (hlinks && !growing) _hlinks->send_local_hlink_info(_manager, root, false, _kid);
  _hlinks->process_peer_hlink_file(root);
  const std::string own_root = root_of(_host, _manager->host_index(), root);
  const std::string kid_root = root_of(_host, _kid, root);
  const std::string kid_path = _host->file_path(kid_file);
  bool ok = false;
  bool stopped = false;
  {
    file_sync_snapshot_c own(this, root, _sparse);
    own.set_path(own_path);
    cfg_value_c* limit = cfg_find_value("MaxDebugSnapshotFiles", nullptr);
    const int64_t max_debug = limit ? limit->as_int64() : 1000;
    // Both snapshots to the trace; a growing one once the comparison has read it whole.
    const auto print = [&] {
      own.read_header_only();
      const bool debug = max_debug >= 0 && uint64_t(max_debug) >= own.file_count();
      own.print(debug, own_root.c_str(), true, true);
      dir_snapshot_c theirs(_manager->scenario_id(), _kid, &_stop, root);
      theirs.set_path(kid_path);
      theirs.print(debug, kid_root.c_str(), false, true);
    };
    if (!growing) print();
    if (!_synchronise) _host->notifications().notify("IR00581", {kid_root});
    const file_sync_host_i::properties_s p = _host->properties();
    uint32_t mask = dir_snapshot_c::mask_dir_readonly;
    if (p.keep_archive) mask |= dir_snapshot_c::mask_no_archive;
    if (!p.replicate_compress) mask |= dir_snapshot_c::mask_no_compressed;
    // A resynchronisation from the changed-files record compares only its names,
    // whatever the replica's snapshot holds besides.
    const std::shared_ptr<const changed_subset_c> only = _manager->changed_only(uint32_t(root));
    own.set_only(only.get());
    _manager->steps().begin(sync_steps_c::comparison);
    own.set_feed(growing);
    ok = own.diff(kid_path.c_str(), mask, own_root.c_str(), kid_root.c_str());
    own.set_feed(nullptr);
    _manager->steps().end(sync_steps_c::comparison);
    if (growing && ok) {
      print();
      if (hlinks) _hlinks->send_local_hlink_info(_manager, root, false, _kid);
    }
    stopped = own.stopped() || _stop;
    if (!ok && !stopped) {
      // A snapshot that does not read to its end would leave the replica
      // waiting for the directory's last job: it is skipped on both sides.
      ZKTR_PRINT(TR_ERROR, "Compare of directory %u with replica #%u failed: %s\n", unsigned(root), unsigned(_kid),
                 own.error_text().c_str());
      if (!own.completed()) send_to(_manager, z_cmd::snapshot_error, 'R', _kid, "Directory", root, true);
    }
  }
  _host->release_file(kid_file, false);
  _finish_dir();
  if (!_synchronise) wake_up_dispatcher();
}

// ============================================================ receiving side

with_parent_file_synchronizator_c::with_parent_file_synchronizator_c(sync_manager_c* manager, file_sync_host_i* host,
                                                                     bool synchronise, int64_t look_again_ms)
    : _manager(manager),
      _host(host),
      _synchronise(synchronise),
      _look_again_ms(look_again_ms),
      _driver(std::make_unique<sync_job_driver_c>(manager, host)) {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::with_parent_file_synchronizator_c");
  _name = "With parent " + host->host_name(manager->parent_index()) + " file synchronization <scenario:host " +
          std::to_string(manager->scenario_id()) + ":" + std::to_string(manager->host_index()) + ">";
  if (host->has_config()) {
    _handled.assign(manager->master_root_dirs(), 0);
    _failed_roots.assign(_handled.size(), 0);
    _dir_times.resize(_handled.size());
    _finished_roots.assign(_handled.size(), 0);
  } else {
    ZKTR_PRINT(TR_ERROR, "VKF tree is missing\n");
  }
  if (synchronise && !_handled.empty()) {
    std::vector<std::string> roots;
    for (uint64_t dir = 0; dir < _handled.size(); ++dir) roots.push_back(root_of(host, manager->host_index(), dir));
    _writeback = std::make_unique<sync_flush_n::root_writeback_c>(host->pool(), std::move(roots));
    _spent = std::make_unique<spent_files_c>(host);
    if (const std::string folder = host->diverged_folder(); !folder.empty()) {
      _diverged = std::make_unique<diverged_files_c>(folder);
      _driver->keep_diverged_in(_diverged.get());
    }
    for (size_t i = 0; i < side_threads; ++i) {
      auto side_driver = std::make_unique<own_block_driver_c>(manager, host);
      if (_diverged) side_driver->keep_diverged_in(_diverged.get());
      _sides.push_back(std::make_unique<side_applier_c>(std::move(side_driver), &manager->steps(),
                                                        side_applier_c::default_depth,
                                                        [this] { wake_up_dispatcher(); }));
    }
  }
  manager->watch_local_snapshots(this);
  host->pool().insert_task_executor(this);
}

with_parent_file_synchronizator_c::~with_parent_file_synchronizator_c() {
  _manager->unwatch_local_snapshots(this);
  _host->pool().remove_task_executor(this);
  // The jobs still on the other threads end first; their files are spent with the others.
  _collect_side(true);
  _sides.clear();
  _tell_diverged();
  _writeback.reset();
  _spent.reset();
  {
    std::lock_guard<std::mutex> hold(_queue_lock);
    for (z_spool_file_c* f : _jobs) _host->release_file(f, false);
    for (z_spool_file_c* f : _job_data) _host->release_file(f, false);
    _jobs.clear();
    _job_data.clear();
  }
  std::lock_guard<std::mutex> hold(_shares_lock);
  if (_shares) _host->release_file(_shares, false);
  _shares = nullptr;
}

void with_parent_file_synchronizator_c::_tell_diverged() {
  if (!_diverged || _diverged->count() == 0 || _diverged_told.exchange(true)) return;
  _host->notifications().notify("WR00290", {std::to_string(_diverged->count()), _diverged->folder()});
}

uint32_t with_parent_file_synchronizator_c::finished_dirs() {
  std::lock_guard<std::mutex> hold(_finished_lock);
  return _finished;
}

void with_parent_file_synchronizator_c::_finish_dir(uint64_t root) {
  std::lock_guard<std::mutex> hold(_finished_lock);
  // Each of the master's roots ends once: a second end, or one of a root it
  // does not have, would end the synchronisation before a root got its jobs.
  if (root >= _finished_roots.size() || _finished_roots[root]) return;
  _finished_roots[root] = 1;
  ++_finished;
}

bool with_parent_file_synchronizator_c::_root_finished(uint64_t root) {
  std::lock_guard<std::mutex> hold(_finished_lock);
  return root < _finished_roots.size() && _finished_roots[root];
}

void with_parent_file_synchronizator_c::_not_synchronised(uint64_t root, const std::string& reason) {
  _manager->change_not_applied(root_of(_host, _manager->host_index(), root), reason);
}

bool with_parent_file_synchronizator_c::_all_finished() { return finished_dirs() >= _manager->master_root_dirs(); }

void with_parent_file_synchronizator_c::on_receive_file(z_spool_file_c* file) {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::on_receive_file");
  const int32_t kind = _host->file_kind(file);
  if (kind == zft_sync_job || kind == zft_sync_job_data) {
    _manager->steps().end(sync_steps_c::received);
    uint64_t id = 0;
    const bool job_with_id = kind == zft_sync_job && _host->file_value(file, "ID", &id);
    bool wake;
    {
      std::lock_guard<std::mutex> hold(_queue_lock);
      (kind == zft_sync_job ? _jobs : _job_data).push_back(file);
      // Its data, come before it, will be freed without more of the stream:
      // the receiver may wait for that memory instead of writing to disk.
      for (auto it = _job_data.rbegin(); job_with_id && it != _job_data.rend(); ++it) {
        uint64_t v = 0;
        if (!_host->file_value(*it, "ID", &v) || v != id) continue;
        if (std::shared_ptr<const job_bytes_c> bytes = _host->file_bytes(*it)) bytes->job_arrived();
        break;
      }
      if (kind == zft_sync_job_data) ++_data_arrivals;
      // No wake per file: a job queued behind another is taken by the turn
      // under way or at the look that turn's end brings; a data file wakes
      // only a job that waits for data (one arriving while a job looks is
      // seen by its count at the look after that turn).
      wake = kind == zft_sync_job ? _jobs.size() == 1 : _data_wait_since != 0;
    }
    if (wake) wake_up_dispatcher();
    return;
  }
  if (kind == zft_share_snapshot) {
    z_spool_file_c* old;
    {
      std::lock_guard<std::mutex> hold(_shares_lock);
      old = _shares;
      _shares = file;
    }
    if (old) _host->release_file(old, false);
    return;
  }
  // Never taken for the shares file: only a file of that kind is applied as one.
  ZKTR_PRINT(TR_ERROR, "Received unexpected file %s type %s\n", _host->file_path(file).c_str(), kind_name(kind));
  _host->release_file(file, false);
}

void with_parent_file_synchronizator_c::on_receive_command(z_command_c& command) {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::on_receive_command");
  if (command.get_type() != z_cmd::snapshot_error) return;
  unsigned long long dir = 0;
  if (!command.data() || !command.data()->get_generic_value("Directory", dir)) {
    _host->notifications().notify("ER00091", {"SnapshotError", "Directory"});
    return;
  }
  // The parent compared nothing for it: the root stays as it was.
  if (_synchronise && dir < _handled.size() && !_root_finished(dir)) {
    _not_synchronised(dir, "the parent could not compare it");
    ++_errors;
  }
  _finish_dir(dir);
  wake_up_dispatcher();
  ZKTR_PRINT(TR_WARNING,
             "parent <%u> failed to build directory <%u> snapshot, skip directory synchronization. host <%u>\n",
             unsigned(_manager->parent_index()), unsigned(dir), unsigned(_manager->host_index()));
}

bool with_parent_file_synchronizator_c::has_waiting_tasks(uint32_t* wait_ms) {
  *wait_ms = 0;
  if (_done) return false;
  if (_all_finished()) return true;
  if (std::any_of(_sides.begin(), _sides.end(), [](const std::unique_ptr<side_applier_c>& side) { return side->has_done(); }))
    return true;
  // A snapshot published since the last look goes up at once.
  const bool looking = _handled_count < _handled.size();
  if (looking && _manager->local_snapshots_published() != _snapshots_looked_at) return true;
  if (_synchronise) {
    std::lock_guard<std::mutex> hold(_queue_lock);
    if (!_jobs.empty()) {
      const int64_t now = mono_clock_n::now_ms();
      if (_data_wait_since && now < _next_look && _data_arrivals == _data_looked_at)
        *wait_ms = static_cast<uint32_t>(_next_look - now);
      return true;
    }
  }
  if (!looking) return !_synchronise;
  const sync_due_t due = _next_look;
  const int64_t now = mono_clock_n::now_ms();
  if (due && due > now) *wait_ms = static_cast<uint32_t>(due - now);
  return true;
}

void with_parent_file_synchronizator_c::_leave() {
  _done = true;
  _writeback.reset();
  leave_pool();
}

void with_parent_file_synchronizator_c::execute_task() {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::execute_task");
  if (_done) return;
  if (_all_finished()) {
    _collect_side(true);
    _tell_diverged();
    if (_spent) _spent->finish();
    // A synchronisation whose data are not all on disk is not reported complete.
    const bool durable = _manager->on_sync_to_be_finished() || !_synchronise;
    if (!durable) ++_errors;
    z_spool_file_c* shares;
    {
      std::lock_guard<std::mutex> hold(_shares_lock);
      shares = _shares;
      _shares = nullptr;
    }
    if (shares) {
      ZKTR_PRINT(TR_DEBUG, "Update shares host %u scenario %u\n", unsigned(_manager->host_index()),
                 _manager->scenario_id());
      std::string error;
      if (!_host->sync_shares(_host->file_path(shares), &error)) _host->notifications().notify("ER00377", {error});
      _host->release_file(shares, false);
    }
    if (!durable)
      for (uint64_t d = 0; d < _handled.size(); ++d)
        _not_synchronised(d, "what the synchronisation wrote is not all on disk");
    // A run cut short by a job it could not read is not complete either.
    if (durable && !_cut_short) _host->notifications().notify("SR00120", {});
    _manager->steps().trace(_manager->scenario_id(), _manager->host_index());
    send_to(_manager, z_cmd::sync_finished, 'R', _manager->parent_index(), "HostIndex", _manager->host_index());
    _manager->set_sync_state(sync_stats_c::st_sync_with_parent_finished);
    _manager->on_sync_finished();
    _leave();
    return;
  }
  // A job done on another thread is spent now, not at the next job's turn:
  // its data's memory goes back to the receiver, which may be waiting for it
  // to receive that next job.
  _collect_side(false);
  if (_handled_count < _handled.size()) {
    // Before the look: a publication during it brings the next look at once.
    _snapshots_looked_at = _manager->local_snapshots_published();
    _check_for_local_snapshots();
    _next_look = mono_clock_n::now_ms() + _look_again_ms;
    if (!_synchronise) return;
  } else if (!_synchronise) {
    _manager->on_sync_to_be_finished();
    ZKTR_PRINT(TR_DEBUG, "Verification finished from replica side %u\n", unsigned(_manager->host_index()));
    _manager->set_sync_state(sync_stats_c::st_sync_with_parent_finished);
    _manager->on_sync_finished();
    _leave();
    return;
  }
  // Several jobs a turn: each turn costs the pool's dispatcher and a worker a
  // wake-up. The turn ends at a job waiting for its data, at the end of the
  // last root, and at a snapshot published meanwhile, which goes up first.
  for (int taken = 0; taken < jobs_per_turn; ++taken) {
    z_spool_file_c* job = nullptr;
    {
      std::lock_guard<std::mutex> hold(_queue_lock);
      if (!_jobs.empty()) job = _jobs.front();
    }
    if (!job || !_execute_job(job) || _all_finished()) return;
    if (_handled_count < _handled.size() && _manager->local_snapshots_published() != _snapshots_looked_at) return;
  }
}

void with_parent_file_synchronizator_c::_check_for_local_snapshots() {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::_check_for_local_snapshots");
  const uint64_t parent = _manager->parent_index();
  const bool hlinks = _manager->is_kid_feature_supported(sync_feature_hlink_info, parent);
  for (size_t d = 0; d < _handled.size(); ++d) {
    if (_handled[d]) continue;
    bool failed = false;
    z_spool_file_c* snap = _manager->get_local_snapshot(static_cast<uint32_t>(d), &failed, true);
    if (!snap && !failed) continue;
    std::string path = "nil";
    if (snap) {
      if (hlinks) hlink_sync_manager_c(_manager, _host, false).send_local_hlink_info(_manager, d, true, parent);
      path = _host->file_path(snap);
      z_file_c file(zft_dir_snapshot, path.c_str(), 'R', parent);
      file.data()->add_generic_value("Directory", static_cast<unsigned long long>(d));
      _manager->send_file(file);
      _host->release_file(snap, true);
    } else {
      send_to(_manager, z_cmd::snapshot_error, 'R', parent, "Directory", d, true);
      if (_synchronise) _not_synchronised(d, "its snapshot could not be built here");
      ++_errors;
      // The parent compares nothing for it: no last job will come.
      _finish_dir(d);
    }
    _handled[d] = 1;
    ++_handled_count;
    ZKTR_PRINT(TR_DEBUG, "process local snapshot - dir(%d),error(%s),sn(%s)\n", int(d), failed ? "yes" : "no",
               path.c_str());
  }
}

z_spool_file_c* with_parent_file_synchronizator_c::_take_job_data(uint64_t id) {
  std::lock_guard<std::mutex> hold(_queue_lock);
  for (auto it = _job_data.begin(); it != _job_data.end(); ++it) {
    uint64_t v = 0;
    if (_host->file_value(*it, "ID", &v) && v == id) {
      z_spool_file_c* f = *it;
      _job_data.erase(it);
      return f;
    }
  }
  return nullptr;
}

bool with_parent_file_synchronizator_c::_execute_job(z_spool_file_c* job_file) {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::_execute_job");
  const std::string path = _host->file_path(job_file);
  auto held = std::make_unique<side_applier_c::held_s>();
  held->job = std::make_unique<sync_job_c>(uint64_t(-1), false);
  sync_job_c& job = *held->job;
  // A job for a root the master does not have is no job of this synchronisation.
  const bool parsed = job.from_xml(path.c_str());
  const bool read = parsed && job.root_dir() < _handled.size();
  z_spool_file_c* data = nullptr;
  if (read && job.aggregate) {
    const bool needs_data =
        std::any_of(job.events().begin(), job.events().end(),
                    [](const sync_job_event_c* e) { return e->get_type() == sync_job_event_c::update_file_t; });
    // The data file is the one sent for this job, whenever it arrives.
    uint64_t id = job.job_id();
    _host->file_value(job_file, "ID", &id);
    // Counted before the look: a data file that comes after it ends the wait.
    _data_looked_at = _data_arrivals.load();
    data = needs_data ? _take_job_data(id) : nullptr;
    const int64_t now = mono_clock_n::now_ms();
    if (needs_data && !data) {
      if (!_data_wait_since) _data_wait_since = now;
      if (now - _data_wait_since < job_data_wait_ms) {
        _next_look = now + 50;
        return false;
      }
      ZKTR_PRINT(TR_ERROR, "No data file for aggregate job %u\n", unsigned(id));
    }
    if (data) {
      job.aggregate_file = _host->file_path(data);
      job.aggregate_bytes = _host->file_bytes(data);
    }
  }
  _data_wait_since = 0;
  {
    std::lock_guard<std::mutex> hold(_queue_lock);
    _jobs.erase(std::find(_jobs.begin(), _jobs.end(), job_file));
  }
  bool applied = false;
  const bool known = job.root_dir() < _handled.size();
  // A job that may meet those on the other threads waits for them (any but an
  // aggregate job of whole files, one sharing a name); one that cannot goes
  // there when the first has room, or runs here beside them.
  const bool beside = read && !_sides.empty() && side_applier_c::names_of(job, &held->names);
  _collect_side(!beside || _side_conflicts(held->names));
  if (!read) {
    _host->notifications().notify("ER00117", {path});
    // A job read whole for a root the master does not have holds nothing this host lacks.
    if (!parsed || known)
      _manager->change_not_applied(known ? root_of(_host, _manager->host_index(), job.root_dir()) : path,
                                   "a synchronisation job could not be read");
  } else {
    bool kept = false;
    held->job_file = job_file;
    held->data_file = data;
    // A whole job goes to the first of the other threads, as many jobs a
    // synchronisation sends; its parts go to the others as well.
    if (beside && _sides.front()->has_room()) {
      std::vector<side_applier_c*> room;
      for (const std::unique_ptr<side_applier_c>& side : _sides)
        if (side->has_room()) room.push_back(side.get());
      // Kept before the job leaves this thread; the root's last job waits for it.
      _keep_dir_times(job);
      kept = true;
      held = _share_out(std::move(held), room);
      if (!held) return true;
    }
    // This thread's part: the job, or what is left of it once shared out.
    sync_job_c& here = *held->job;
    _manager->steps().begin(sync_steps_c::jobs);
    applied = sync_job_executor_c(_driver.get()).execute_job(here);
    _manager->steps().end(sync_steps_c::jobs);
    if (!kept) _keep_dir_times(job);
    if (held->job_file != job_file) {
      // Its files went with a part to another thread, spent when that one is collected.
      job_file = nullptr;
      data = nullptr;
    }
  }
  // A root that missed a change (a failed event, a job that could not be
  // read) is not reported synchronised at its last job.
  if (!applied && known) _failed_roots[job.root_dir()] = 1;
  _spend(data, job_file);
  if (job.last_job && known) {
    // Every entry beneath the root is in place: the directories take their
    // master's times now, entries made since their own jobs included.
    std::vector<sync_dir_time_s> times = std::move(_dir_times[job.root_dir()]);
    _dir_times[job.root_dir()].clear();
    if (!times.empty()) {
      _manager->steps().begin(sync_steps_c::jobs);
      sync_job_executor_c(_driver.get()).set_dir_times(job.root_dir(), times);
      _manager->steps().end(sync_steps_c::jobs);
    }
    // What the root received is on disk before the root is reported synchronised.
    const std::string root = root_of(_host, _manager->host_index(), job.root_dir());
    _manager->steps().begin(sync_steps_c::flush);
    const bool flushed = _manager->flush_finished_root(root);
    const int flush_error = errno;
    _manager->steps().end(sync_steps_c::flush);
    if (!flushed) {
      const std::string error = std::strerror(flush_error);
      _host->notifications().notify("ER00386", {root, error});
      _manager->change_not_applied(root, error);
    }
    if (flushed && !_failed_roots[job.root_dir()]) {
      // The replica's own statistics say so too, not "Initial".
      if (sync_stats_c* stats = _manager->stats()) stats->finish_received_root(static_cast<uint32_t>(job.root_dir()));
      _host->notifications().notify("IR00119", {root});
    } else
      ++_errors;
    _finish_dir(job.root_dir());
  }
  if (!parsed && !known) {
    // Whose root it was, and whether it was the root's last, is unknown: no
    // job to come may end a root, so the run ends here, every root still
    // open counted as missed.
    _cut_short = true;
    for (uint64_t d = 0; d < _handled.size(); ++d) {
      if (_root_finished(d)) continue;
      ++_errors;
      _finish_dir(d);
    }
  }
  return true;
}

bool with_parent_file_synchronizator_c::_side_conflicts(const std::vector<std::string_view>& names) const {
  return std::any_of(_sides.begin(), _sides.end(),
                     [&](const std::unique_ptr<side_applier_c>& side) { return side->conflicts(names); });
}

std::unique_ptr<side_applier_c::held_s> with_parent_file_synchronizator_c::_share_out(
    std::unique_ptr<side_applier_c::held_s> held, const std::vector<side_applier_c*>& room) {
  sync_job_c& job = *held->job;
  const std::vector<sync_job_event_c*>& events = job.events();
  const size_t files = events.size();
  const size_t parts = std::min(room.size() + 1, files / least_part_files);
  // Parts end where a directory's files end: threads that make files in one
  // directory wait on its lock instead of the disk (a job of one directory,
  // as an initial synchronisation sends them, goes whole).
  const auto dir_of = [](const std::string& name) {
    const size_t slash = name.rfind('/');
    return std::string_view(name).substr(0, slash == std::string::npos ? 0 : slash);
  };
  std::vector<size_t> starts;  // of the parts after the first
  for (size_t p = 1; p < parts; ++p) {
    size_t at = std::max(files * p / parts, (starts.empty() ? 0 : starts.back()) + least_part_files);
    while (at < files && dir_of(events[at]->file_name) == dir_of(events[at - 1]->file_name)) ++at;
    if (at + least_part_files > files) break;
    starts.push_back(at);
  }
  // Parts are applied apart only when no two names of the job meet and each
  // file's data could be placed on its own; else the job goes whole.
  if (starts.empty() || side_applier_c::names_meet(held->names) || !sync_job_executor_c::place_job_data(job))
    return room.front()->give(std::move(held));  // refused: applied here whole
  // The job keeps the first part and goes with its files to the first thread
  // with room; the last part stays here, the others go to the next threads.
  // Files found at their names are written over in place once their names are
  // kept: asked once for the whole job, not by each part.
  sync_job_executor_c::share_overwrite_keep(job);
  std::vector<std::unique_ptr<sync_job_c>> tail;  // the last part first
  for (size_t p = starts.size(); p-- > 0;) tail.push_back(job.split_off(starts[p]));
  auto here = std::make_unique<side_applier_c::held_s>();
  here->job = std::move(tail.front());
  side_applier_c::names_of(job, &held->names);
  held = room[0]->give(std::move(held));
  for (size_t p = 1; p < tail.size(); ++p) {
    auto part = std::make_unique<side_applier_c::held_s>();
    part->job = std::move(tail[tail.size() - p]);
    side_applier_c::names_of(*part->job, &part->names);
    part = room[p]->give(std::move(part));
    // Each thread had room and only this one gives to them: nothing comes back.
    if (part && !sync_job_executor_c(_driver.get()).execute_job(*part->job) && job.root_dir() < _failed_roots.size())
      _failed_roots[job.root_dir()] = 1;
  }
  if (held) {
    // Not taken after all: applied here before the last part, its files spent with it.
    if (!sync_job_executor_c(_driver.get()).execute_job(*held->job) && job.root_dir() < _failed_roots.size())
      _failed_roots[job.root_dir()] = 1;
    _spend(held->data_file, held->job_file);
  }
  return here;
}

void with_parent_file_synchronizator_c::_collect_side(bool wait) {
  for (const std::unique_ptr<side_applier_c>& side : _sides)
    for (const std::unique_ptr<side_applier_c::held_s>& done : side->collect_all(wait)) {
      const uint64_t root = done->job->root_dir();
      if (!done->applied && root < _failed_roots.size()) _failed_roots[root] = 1;
      _spend(done->data_file, done->job_file);
    }
}

void with_parent_file_synchronizator_c::_spend(z_spool_file_c* data, z_spool_file_c* job_file) {
  if (!data && !job_file) return;
  if (_spent) {
    _spent->add({data, job_file});
    return;
  }
  for (z_spool_file_c* spent : {data, job_file})
    if (spent) _host->release_file(spent, false);
}

void with_parent_file_synchronizator_c::_keep_dir_times(sync_job_c& job) {
  ZKTR_ENTRY("with_parent_file_synchronizator_c::_keep_dir_times");
  if (job.dir_times.empty() || job.root_dir() >= _dir_times.size()) return;
  std::vector<sync_dir_time_s>& kept = _dir_times[job.root_dir()];
  const size_t room = sync_max_dir_times_per_root - std::min(kept.size(), sync_max_dir_times_per_root);
  if (job.dir_times.size() > room) {
    ZKTR_PRINT(TR_WARNING, "More than %zu directory times for root %u: the times of %zu directories are not set\n",
               sync_max_dir_times_per_root, unsigned(job.root_dir()), job.dir_times.size() - room);
    job.dir_times.resize(room);
  }
  kept.insert(kept.end(), std::make_move_iterator(job.dir_times.begin()), std::make_move_iterator(job.dir_times.end()));
  job.dir_times.clear();
}

// ============================================================ the strategy

file_sync_c::file_sync_c(sync_manager_c* manager, file_sync_host_i* host) : base_sync_c(manager), _host(host) {}

file_sync_c::~file_sync_c() { stop_sync(); }

with_kid_file_synchronizator_c* file_sync_c::_find_kid_sync(uint64_t kid) {
  if (kid == 0) return nullptr;
  for (auto& k : _kids)
    if (k->kid() == kid) return k.get();
  return nullptr;
}

size_t file_sync_c::kid_count() {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  return _kids.size();
}

bool file_sync_c::start_sync_with_kid(bool synchronise, uint64_t kid) {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  if (_parent || _find_kid_sync(kid)) return false;
  if (kid) {
    _kids.push_back(
        std::make_unique<with_kid_file_synchronizator_c>(_manager, _host, synchronise, kid, _look_again_ms));
    return true;
  }
  for (uint64_t k : _host->kids())
    if (!_find_kid_sync(k))
      _kids.push_back(
          std::make_unique<with_kid_file_synchronizator_c>(_manager, _host, synchronise, k, _look_again_ms));
  return true;
}

bool file_sync_c::start_sync_with_parent(bool synchronise, bool) {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  if (_parent || !_kids.empty()) return false;
  _parent = std::make_unique<with_parent_file_synchronizator_c>(_manager, _host, synchronise, _look_again_ms);
  return true;
}

bool file_sync_c::is_sync_active() {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  if (_parent)
    return !_manager->stats() || _manager->stats()->get_state() != sync_stats_c::st_sync_with_parent_finished;
  return !_kids.empty();
}

bool file_sync_c::is_sync_with_kid_active(uint64_t kid) {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  return _find_kid_sync(kid) != nullptr;
}

bool file_sync_c::stop_sync() {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  if (_parent) {
    _parent.reset();
  } else {
    _kids.clear();
  }
  return true;
}

bool file_sync_c::stop_sync_with_kid(uint64_t kid) {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  for (auto it = _kids.begin(); it != _kids.end(); ++it)
    if ((*it)->kid() == kid) {
      _kids.erase(it);
      return true;
    }
  return false;
}

void file_sync_c::on_receive_file(z_spool_file_c* file) {
  std::lock_guard<std::recursive_mutex> hold(_cs);
  if (_parent) {
    if (_host->file_kind(file) == zft_hardlink_info)
      _host->release_file(file, false);
    else
      _parent->on_receive_file(file);
    return;
  }
  with_kid_file_synchronizator_c* k = _find_kid_sync(_host->file_sender(file));
  if (k)
    k->on_receive_file(file);
  else
    _host->release_file(file, false);
}

void file_sync_c::on_receive_command(z_command_c& command) {
  ZKTR_ENTRY("file_sync_c::on_receive_command");
  std::lock_guard<std::recursive_mutex> hold(_cs);
  if (command.get_type() != z_cmd::sync_finished) {
    if (_parent) {
      _parent->on_receive_command(command);
    } else if (with_kid_file_synchronizator_c* k = _find_kid_sync(command.from_id())) {
      k->on_receive_command(command);
    }
    return;
  }
  unsigned long long kid = 0;
  if (!command.data() || !command.data()->get_generic_value("HostIndex", kid)) {
    _host->notifications().notify("ER00091", {"SyncFinished", "HostIndex"});
    return;
  }
  for (auto it = _kids.begin(); it != _kids.end(); ++it) {
    if ((*it)->kid() != kid) continue;
    _manager->on_sync_with_kid_finished(kid, _kids.size() == 1);
    _kids.erase(it);
    if (_kids.empty()) send_to(_manager, z_cmd::all_sync_finished, 'P', 0, nullptr, 0);
    return;
  }
}
