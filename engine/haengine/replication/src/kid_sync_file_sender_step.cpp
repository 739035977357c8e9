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

#include "kid_sync_sender_tasks.h"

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

// Acknowledgement codes that end a transfer at once.
bool is_permanent_ack_error(int32_t code) {
  return code == zknet_not_enough_disk_space || code == zknet_bad_app_params || code == zknet_bad_file_format ||
         code == zknet_file_to_send_missing || code == zknet_file_to_send_cannot_open;
}

}  // namespace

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

void kid_sync_file_sender_c::release_kept_job_bytes() {
  std::vector<job_data_bytes_t> kept;
  {
    mtk_lock_c l(&_kept_lock);
    kept.swap(_kept_bytes);
  }
  // unmapped here, outside the lock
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
          source_unreadable(t.map_name);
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
  const bool sync_end = delivered && _sent_job.last;
  if (sync_end && _sync_stats) _sync_stats->last_job_sent(_peer_index, _sent_job.dir);
  _sent_job = sent_job_s();
  if (sync_end) release_kept_job_bytes();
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
    if (_current_job->last_job) release_kept_job_bytes();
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
