/*
 * Sends a scenario's synchronisation jobs, with their files and content maps, from this host to
 * one peer. Spool files enter through add_file and content maps through add_sync_map;
 * has_waiting_tasks then tells whether a map, a job taken ahead or a job file awaiting its
 * acknowledgement leaves work to do. The map queue, the waiter's lists and the temporary map lists
 * each have a lock of their own, apart from the one for the file queue. Clearing the sender also
 * removes the maps its jobs left in the spool, while forget_files only lets go of undelivered
 * files.
 */
#include "replication/kid_sync_file_sender.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "authentication/object_security.h"
#include "kid_sync_sender_tasks.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/fs.h"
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
#include "stats/sync_stats.h"
#include "sync/bd_content_map.h"
#include "sync/block_snapshot.h"
#include "sync/file_allocation.h"
#include "sync/sync_file_reader.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "transport/base_stats.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_stats.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

// An error of 0 counts as gone too, so a caller that has no error code to show gets the same
// answer as for a missing file.
bool source_gone(uint32_t error) {
  return error == 0 || error == plat::ERROR_FILE_NOT_FOUND || error == plat::ERROR_PATH_NOT_FOUND;
}

// The entry owns its map. Code that hands the map on must null the pointer first, as
// _send_queued_map does when it moves a map to the failed list.
sync_map_send_info_s::~sync_map_send_info_s() { delete map; }

// ----- the sender

kid_sync_file_sender_c* rep_router_c::_new_kid_sync_file_sender(rep_kid_connection_c* kid) {
  if (!kid) return nullptr;
  return new kid_sync_file_sender_c(kid->duplex(), _sync_send_stats(), kid->peer_index(), _conf, spool_dir(),
                                    kid->host_name(), _scenario_id, _host_index);
}

uint32_t kid_sync_file_sender_c::send_attempts() {
  // Kept by the configuration and shared by every sender.
  static cfg_setting_ct<uint32_t> attempts([] {
    // Without the setting a file gets 3 tries: _transfer_pass goes on while the raised count is
    // below this number, so the third failure gives the file up.
    cfg_value_c* v = cfg_find_value("NumberSyncFileSendAttemp", nullptr);
    return v ? v->as_uint() : 3u;
  });
  return attempts.get();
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
  // The duplex holds only a raw pointer to the progress object, which the destructor has to take
  // back.
  if (_duplex && _duplex->duplex()) _duplex->duplex()->traffic_data().progress = _progress.get();
  // With no statistics passed in, the sender makes its own on top of the router. _sync_stats can
  // still be null when there is no router, hence the checks before its uses.
  if (!_sync_stats) {
    if (rep_router_c* r = router()) {
      _own_stats = std::make_unique<router_stats_c>(r);
      _sync_stats = _own_stats.get();
    }
  }
  _sync_with_replacement = scenario_context_i::conf_flag(conf, scenario_row::sync_with_replacement);
  _build_acl = scenario_context_i::conf_flag(conf, scenario_row::build_acl);
  _replace_acl = scenario_context_i::conf_flag(conf, scenario_row::replace_acl);
  // Compression is a flag of this host, unlike the three scenario-wide flags above, and stays off
  // without a configuration.
  _compress = conf && conf->host_flag(host_row::compress, own_index);
}

kid_sync_file_sender_c::~kid_sync_file_sender_c() {
  // Runs while the preprocessor, reader and waiter still exist, because clearing calls into all
  // three.
  kid_sync_file_sender_c::file_sender_clear();
  // Detached only if it is still this sender's object; another sender may have put its own
  // progress on the same duplex.
  if (_duplex && _duplex->duplex() && _duplex->duplex()->traffic_data().progress == _progress.get())
    _duplex->duplex()->traffic_data().progress = nullptr;
  // The helpers hold a pointer to this sender, so they go before its remaining members do.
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

bool kid_sync_file_sender_c::counts_as_synchronised(const char* name) {
  // An empty name is turned away first, which also makes reading name[1] below valid: at worst it
  // is the terminator.
  if (!name || !name[0]) return false;
  // A volume's files travel under their volume's GUID path.
  if (name[0] == '/' || name[1] == ':' || (name[0] == '\\' && name[1] == '\\')) return true;
  return std::strcmp(name, "SyncJobData") == 0;
}

bool kid_sync_file_sender_c::kid_at_least_14() const {
  // The major version sits above bit 26, so 14 << 26 = 939524096 is the lowest version 14 value
  // and a plain comparison is enough.
  constexpr uint32_t v14 = 14u << 26;
  return _duplex && _duplex->peer_version() >= v14;
}

bool kid_sync_file_sender_c::parallel() {
  if (_parallel_state != 0) return _parallel_state > 0;
  // The state is 0 while undecided, then 1 or -1 for good. Storing -1 first lets each early return
  // below leave a settled "no".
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
  // A job file with usr_flg 1 goes straight to the queue even in parallel mode, as do the other
  // kinds of file.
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
    // An unacknowledged job file counts as work even with an empty queue, because execute_task has
    // to await it or send it again. The backoff sets how long the dispatcher may wait.
    if (_sent_job.file) {
      if (wait_ms) *wait_ms = _backoff.get_time_till_next_reconnect();
      return true;
    }
  }
  return file_sender_c::has_waiting_tasks(wait_ms);
}

// Takes ownership of the map. A memory map whose source is already queued joins that entry, so the
// two leave as one transfer.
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
          // Sizes add up: an entry of 4096 bytes joined by a map of 8192 becomes 12288. The entry
          // keeps the directory, recipient and kind of its first map.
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
  // Called after the lock is released, so the woken dispatcher does not run into _map_lock held
  // here.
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

// Maps that could not be sent wait here until _transfer_pass merges them into the map of the same
// file.
size_t kid_sync_file_sender_c::failed_maps() {
  mtk_lock_c l(&_waiter->lock);
  return _waiter->failed.size();
}

void kid_sync_file_sender_c::note_temporary_maps(const std::string& job_path, const std::vector<std::string>& maps) {
  // Keyed by the job's spool path, which must equal the name _delete_job looks up. A second call
  // for the same job adds to its list.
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
      // Swapped out under the lock, so that the files are unlinked without holding it.
      maps.swap(it->second);
      _temp_maps.erase(it);
    }
  }
  for (const std::string& m : maps) remove_temporary_map(m.c_str());
  _progress_dir = -1;
  // Needs the job's events, and the transfers cleared next point at maps those events own, so the
  // job itself goes last.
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
    // Both removals test the name themselves and their patterns exclude each other, so at most one
    // of them acts.
    remove_temporary_map(saved.c_str());
    // The map the synchroniser saved for the event goes with its job, or
    // every synchronisation would leave its maps in the spool.
    remove_saved_event_map(saved);
  }
}

// With release set, the job's maps and its spool file are given up too; without it only the
// pointers and the job in memory go.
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
    // Only the names are taken under the lock; reading the job files from disk happens after it is
    // released.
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
    // What is left here belongs to jobs that never became current, so _delete_job did not reach
    // their lists.
    mtk_lock_c l(&_temp_lock);
    maps.swap(_temp_maps);
  }
  for (auto& [job, list] : maps)
    for (const std::string& m : list) remove_temporary_map(m.c_str());
  {
    mtk_lock_c l(&_map_lock);
    // Destroying the entries deletes the maps they own.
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
  // The pointers are dropped without a release, so files not yet delivered are not given up by
  // this sender.
  _sent_job = sent_job_s();
  _current = nullptr;
  _queue.clear();
}

void kid_sync_file_sender_c::_pause(uint32_t ms) { plat::sleep_for_ms(ms); }

bool kid_sync_file_sender_c::_abort_pending() { return _duplex && _duplex->is_file_sending_abort(); }

bool kid_sync_file_sender_c::_reachable() {
  rep_router_c* r = router();
  // Needs the link up and the kid not marked disconnected by the router. _ack_pass counts failures
  // only while this holds, so a lost link does not use up a file's attempts.
  return _duplex && _duplex->is_connected() && !(r && r->is_kid_disconnected(_peer_index));
}

uint64_t kid_sync_file_sender_c::_job_dir() {
  if (_current_job) return _current_job->root_dir();
  // A map sent outside a job has no job to ask; _send_pending_maps sets this directory before each
  // one.
  return _temp_job_dir;
}

std::string kid_sync_file_sender_c::join_path(const std::string& root, const std::string& path) {
  // A path starting with a colon names a stream of the root itself and takes no slash: /data and
  // :s give /data:s. The next line keeps / and etc from becoming //etc.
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
  // The snapshot's path wins when there is one; if the lookup fails, the configured root is used.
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
    // The pointer is cleared under the lock and the file released after it, so the release does
    // not run with _lock held.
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
  // The prefix has 7 characters and the suffix 6, so more than 13 demands something between them:
  // m_sync_.dummy is refused, m_sync_1.dummy accepted.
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
  // The last slash must fall exactly where the spool path ends. With spool /spool/s1 (9
  // characters), /spool/s1/m has it at 9 and passes; /spool/s1/sub/m has it at 13 and fails.
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos || host.compare(0, slash, spool) != 0 || slash != spool.size()) return false;
  *host_path = host;
  return true;
}

void kid_sync_file_sender_c::remove_temporary_map(const char* path) {
  ZKTR_ENTRY("kid_sync_file_sender_c::remove_temporary_map");
  std::string host;
  if (!path || !is_temporary_map(path) || !_in_spool(path, &host)) return;
  // A map already gone is no error: _delete_job can meet the same name in the noted list and again
  // in the job's events.
  if (plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0) != 0 && errno != ENOENT)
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
    // At least one digit and then a dot are required, so bl_sync_.map is refused.
    if (at == n || at >= base.size() || base[at] != '.') return false;
    const std::string ext = base.substr(at + 1);
    // The extension is all that follows the first dot. bl_sync_12.map passes, file_sync_12.map
    // does not, and file_sync_12.sparse_map does; bl_sync_12.map.tmp fails.
    return ext == "sparse_map" || (prefix[0] == 'b' && (ext == "map" || ext == "volume_map"));
  }
  return false;
}

void kid_sync_file_sender_c::remove_saved_event_map(const std::string& path) {
  ZKTR_ENTRY("kid_sync_file_sender_c::remove_saved_event_map");
  std::string host;
  // Both the name and the place must fit before anything is unlinked, since the path comes from a
  // job file.
  if (!is_saved_event_map(path) || !_in_spool(path, &host)) return;
  if (plat::fs().unlinkat(AT_FDCWD, host.c_str(), 0) != 0 && errno != ENOENT)
    ZKTR_PRINT(TR_WARNING, "Unable to remove map %s (%d)\n", path.c_str(), errno);
}
