// The differences of a file-level comparison as sync events: the directory's
// regular job, its aggregate job (small files packed into one data file), or
// in verification mode the report.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "authentication/object_security.h"
#include "notifier/notif_mode.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/volumes.h"
#include "stats/sync_records.h"
#include "stats/sync_stats.h"
#include "sync/alloc_ranges.h"
#include "sync/bd_content_map.h"
#include "sync/file_sync.h"
#include "sync/file_sync_host.h"
#include "sync/hard_link_sync.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/exchange.h"
#include "utl/utl_n.h"

namespace {

class ranges_host_c : public alloc_ranges_host_i {
 public:
  explicit ranges_host_c(file_sync_host_i* host) : _host(host) {}
  notify_sink_i& notifications() override { return _host->notifications(); }

 private:
  file_sync_host_i* _host;
};

std::string trimmed_root(std::string root) {
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root;
}

bool is_stream_of_file(const repl_file_c* r) { return (r->mode.mode() & snap_n::mode_stream_of_file) != 0; }
bool is_stream_of_dir(const repl_file_c* r) { return (r->mode.mode() & snap_n::mode_stream_of_dir) != 0; }

// The master record's owner, and the fraction of a second of its time.
template <class E>
E* with_master(E* e, const repl_file_c* m, uint32_t mtime_ns) {
  if (m) {
    e->uid = m->uid;
    e->gid = m->gid;
  }
  e->mtime_ns = mtime_ns;
  return e;
}

}  // namespace

using fss_c = with_kid_file_synchronizator_c::file_sync_snapshot_c;

fss_c::file_sync_snapshot_c(with_kid_file_synchronizator_c* owner, uint64_t root, bool sparse)
    : dir_snapshot_c(owner->manager()->scenario_id(), owner->manager()->host_index(), &owner->_stop, root),
      _owner(owner),
      _root(root),
      _sparse(sparse),
      _aggregate_below(sync_job_max_size_for_aggregation()),
      _large_file(sync_records_n::large_file_threshold()),
      _regular(root, false),
      _aggregate(root, true) {
  file_sync_host_i* host = owner->host();
  const file_sync_host_i::properties_s p = host->properties();
  _keep_files = host->keep_files_during_sync(owner->kid());
  _build_acl = p.build_acl;
  _replace_acl = p.replace_acl;
  _exchange_master = p.exchange && owner->manager()->host_index() == 1;
  _full_system = p.full_system;
  _dir_times = owner->synchronise() &&
               owner->manager()->is_kid_feature_supported(sync_feature_dir_times, owner->kid());
  const std::vector<std::string> own = host->root_dirs(owner->manager()->host_index());
  const std::vector<std::string> kid = host->root_dirs(owner->kid());
  _root_path = root < own.size() ? trimmed_root(own[root]) : std::string();
  _kid_root_path = root < kid.size() ? kid[root] : std::string();
  owner->manager()->set_job_volume_mark(_regular);
  owner->manager()->set_job_volume_mark(_aggregate);
}

fss_c::~file_sync_snapshot_c() {
  _flush_batches();
}

void fss_c::_new_file_event(int code, repl_file_c* replica, repl_file_c* master) {
  _add_new_job_event(code, replica, master, false);
}

void fss_c::_new_dir_event(int code, repl_file_c* first, repl_file_c* second) {
  // A directory on the replica only comes as the first record.
  if (code == diff_replica_only)
    _add_new_job_event(code, first, nullptr, true);
  else
    _add_new_job_event(code, second, first, true);
}

void fss_c::_on_master_dir(repl_file_c* m) {
  // A link or a directory whose contents were not listed keeps its time; a
  // name the replica would refuse would fail the whole job.
  if (!_dir_times || m->mode.is_link() || (m->flags & snap_n::rf_not_listed)) return;
  const std::string name = m->name.c_str();
  if (!sync_is_safe_relative_name(name) || name.find(':') != std::string::npos) return;
  // Directories left behind by the comparison are done: nothing beneath
  // them is compared after this one.
  while (!_quiet_dirs.empty() && !is_within(name, _quiet_dirs.back().name)) _quiet_dirs.pop_back();
  // The replica's has this very time and nothing was written into it yet: it
  // is sent only once something is (the root's always: its staging directory
  // comes and goes).
  if (!name.empty() && _same_dir_time && _same_dir_name == name) {
    _quiet_dirs.push_back({name, m->mtime, m->mtime_ns});
    return;
  }
  const uint32_t ns = m->fraction_known()
                          ? m->mtime_ns
                          : _mtime_fraction(name.empty() ? _root_path : _root_path + "/" + name, true, m->mtime);
  _send_dir_time({name, m->mtime, ns});
}

bool fss_c::is_within(std::string_view name, std::string_view dir) {
  if (dir.empty()) return true;
  return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 &&
         (name[dir.size()] == '/' || name[dir.size()] == '\\');
}

void fss_c::_send_dir_time(sync_dir_time_s time) {
  _regular.dir_times.push_back(std::move(time));
  if (_regular.is_full()) {
    _send_job(_regular);
    _regular.reset();
  }
}

void fss_c::_written_into(std::string_view name) {
  if (_quiet_dirs.empty()) return;
  // A stream's owner may be a directory: it counts as written into too.
  const size_t colon = name.find(':');
  const std::string_view base = name.substr(0, colon);
  const size_t sep = base.find_last_of("/\\");
  const std::string_view parent = sep == std::string_view::npos ? std::string_view() : base.substr(0, sep);
  for (size_t i = _quiet_dirs.size(); i-- > 0;) {
    const std::string& d = _quiet_dirs[i].name;
    if (d == parent || (colon != std::string_view::npos && d == base)) {
      sync_dir_time_s t = std::move(_quiet_dirs[i]);
      _quiet_dirs.erase(_quiet_dirs.begin() + std::ptrdiff_t(i));
      _send_dir_time(std::move(t));
    }
  }
}

bool fss_c::_check_hlink_synced(uint64_t root_index, repl_file_c* record, bool master) {
  return _owner->hlinks()->check_hlink_synced_list(root_index, record, master);
}

bool fss_c::_update_hlink_synced(uint64_t root_index, repl_file_c* record, bool master) {
  return _owner->hlinks()->update_hlink_synced_list(root_index, record, master);
}

void fss_c::_count(const char* path, uint64_t files, int64_t bytes, bool unchanged) {
  if (sync_stats_c* stats = _owner->manager()->stats())
    stats->update_overall_data(_owner->kid(), static_cast<uint32_t>(_root), files, bytes, unchanged, path);
}

void fss_c::_add(batch_s& batch, const char* path, int64_t size, int64_t bytes) {
  if (size >= _large_file) {
    _count(path, 1, bytes, batch.unchanged);
    return;
  }
  ++batch.files;
  batch.bytes += bytes;
  // Often enough for a progress display, seldom enough to cost nothing.
  if (batch.files >= 4096) _flush(batch);
}

void fss_c::_flush(batch_s& batch) {
  if (!batch.files) return;
  // No path: a count of several files touches no file's own record.
  _count(nullptr, batch.files, batch.bytes, batch.unchanged);
  batch.files = 0;
  batch.bytes = 0;
}

void fss_c::_flush_batches() {
  _flush(_equal);
  _flush(_to_send);
}

void fss_c::_send_job(sync_job_c& job) {
  _flush(_to_send);
  _owner->manager()->send_job(job, _owner->kid());
}

bool fss_c::_get_file_acl(const std::string& path, std::unique_ptr<file_security_c>* out) {
  ZKTR_ENTRY("file_sync_snapshot_c::_get_file_acl");
  std::string host_path;
  if (!plat::map_engine_path(path, &host_path, false)) host_path = path;
  auto sd = std::make_unique<file_security_c>();
  // Owner, group, DACL and SACL: the SACL only where the privilege allows it.
  if (!sd->get_file_security_descriptor(host_path.c_str(), false, 15)) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve ACL for file %s, error=%s\n", path.c_str(), "");
    _owner->host()->notifications().notify("ER00365", {path});
    return false;
  }
  *out = std::move(sd);
  return true;
}

bool fss_c::_set_acl_in_freeze(const std::string& path, std::unique_ptr<file_security_c>* out) {
  ZKTR_ENTRY("file_sync_snapshot_c::_set_acl_in_freeze");
  file_sync_host_i* host = _owner->host();
  if (!host->change_freeze_state(0)) {
    ZKTR_PRINT(TR_ERROR, "Unable to freeze ZIVA\n");
    return false;
  }
  const bool ok = _get_file_acl(path, out);
  if (!host->change_freeze_state(2)) ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
  return ok;
}

bool fss_c::_set_sparse_allocated_blocks(bd_content_map_c* map, const std::string& path) {
  ranges_host_c host(_owner->host());
  alloc_ranges_c(&host)._set_sparse_allocated_blocks(path.c_str(), map);
  return true;
}

// A record without its time's fraction carries whole seconds: the fraction
// is read again, and only while the whole seconds are still those the walk
// saw (a file changed since brings its new time with its change). The walk's
// entry is read where it is now, as its sender reads it: one renamed since
// keeps its time under its new name, and a journal then moves it on the
// replica (another entry that took its old name meanwhile is not it). A
// file's host path is its directory's and its name (a volume mounted inside a
// root is mounted at a directory).
uint32_t fss_c::_mtime_fraction(const std::string& walked, bool is_dir, int64_t mtime) {
  constexpr uint32_t unknown = change_attr_sync_event_c::mtime_ns_unknown;
  const std::string path =
      notif_mode_n::find_new_name(_owner->manager()->scenario_id(), _owner->manager()->host_index(), walked.c_str())
          .name();
  if (path.empty()) return unknown;  // removed since the walk
  std::string host;
  const size_t slash = path.rfind('/');
  const std::string_view leaf =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
  if (is_dir || leaf.empty() || leaf.find('\\') != std::string_view::npos) {
    if (!plat::map_engine_path(path, &host, false)) return unknown;
  } else {
    const std::string_view dir = std::string_view(path).substr(0, slash);
    if (dir != _fraction_dir) {
      _fraction_dir = dir;
      if (!plat::map_engine_path(_fraction_dir, &_fraction_dir_host, false)) _fraction_dir_host.clear();
    }
    if (_fraction_dir_host.empty()) return unknown;
    host = _fraction_dir_host + "/" + plat::host_name(leaf);
  }
  struct stat st{};
  if (plat::fs().fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || int64_t(st.st_mtim.tv_sec) != mtime)
    return unknown;
  return uint32_t(st.st_mtim.tv_nsec);
}

void fss_c::_place(sync_job_event_c* event, bool aggregate) {
  sync_manager_c* m = _owner->manager();
  if (!_owner->synchronise()) {
    m->report_on_job_event(_owner->kid(), _root, *event);
    delete event;
    return;
  }
  sync_job_c& job = aggregate ? _aggregate : _regular;
  job.add_event(event);
  if (job.is_full()) {
    _send_job(job);
    job.reset();
  }
}

bool fss_c::_add_new_job_event(int code, repl_file_c* r, repl_file_c* m, bool is_dir) {
  ZKTR_ENTRY("file_sync_snapshot_c::_add_new_job_event");
  repl_file_c* item = m ? m : r;
  if (!item) return false;
  // The record's name is read in place and the path built once: every
  // record of the comparison passes here, equal ones included.
  const std::string_view name(item->name.c_str(), item->name.length());
  // Kept from record to record: no allocation a record.
  std::string& path = _event_path;
  path = _root_path;
  if (!name.empty()) {
    if (name.front() != ':') path += '/';
    path += name;
  }
  const bool named_stream = name.find(':') != std::string_view::npos;

  // An updated file's streams travel with it.
  if (_inside_updated_file) {
    if (is_dir || !named_stream) {
      _inside_updated_file = false;
    } else if (code != diff_master_only && code != diff_content && code != diff_replica_only) {
      ZKTR_PRINT(TR_DEBUG, "ADS file %s has been copied by default (since the file is baout to be overwrite(update))\n",
                 path.c_str());
      code = diff_content;
    }
  }
  if (code == diff_content && !named_stream && !is_dir) _inside_updated_file = true;

  // The Exchange log in use is copied whenever it differs in any way.
  bool exchange_log = false;
  if (_exchange_master && !is_dir && !_inside_updated_file) {
    bool in_use = false;
    exchange_log = exchange_n::is_log_file(path.c_str(), &in_use, true);
    if (exchange_log && in_use && code != diff_master_only && code != diff_replica_only) {
      ZKTR_PRINT(TR_DEBUG, "exchange log file %s has been copied by default\n", path.c_str());
      code = diff_content;
    }
  }

  // Security digests differ: the descriptor itself travels.
  if ((code == diff_attributes || code == diff_none) && r && _other && _other->acl_flag()) {
    std::unique_ptr<file_security_c> sd;
    if ((exchange_log ? _set_acl_in_freeze(path, &sd) : _get_file_acl(path, &sd)) && sd->cal_md5() != r->acl_digest)
      code = diff_acl;
  }
  if (is_dir && m && !named_stream) {
    // Whether the directory _on_master_dir takes next has the replica's time
    // to the nanosecond (a record without the fraction never does) and no
    // difference at all (a name's case first, then its attributes).
    if (_same_dir_name != name) _same_dir_name = name, _same_dir_time = true;
    _same_dir_time = _same_dir_time && code == diff_none && r && m->mtime == r->mtime && m->fraction_known() &&
                     r->fraction_known() && m->mtime_ns == r->mtime_ns;
  }
  if (code != diff_none) _written_into(name);
  if (code == diff_none) {
    if (!is_dir) _add(_equal, path.c_str(), int64_t(item->size), int64_t(item->size));
    return true;
  }

  sync_manager_c* mgr = _owner->manager();
  const bool synchronise = _owner->synchronise();
  const bool hlinks = mgr->is_kid_feature_supported(sync_feature_hlink_info, _owner->kid());
  const bool aggregation = !_full_system && mgr->is_kid_feature_supported(sync_feature_aggregation, _owner->kid());
  const uint32_t mode = item->mode.mode();
  const int64_t mtime = item->mtime;
  // The master's walk keeps the fraction in its record: read again only when
  // the record has none (one status look by path less per file).
  const bool timed = m && !named_stream && code != diff_replica_only && code != diff_case;
  const uint32_t mtime_ns = !timed                ? change_attr_sync_event_c::mtime_ns_unknown
                            : m->fraction_known() ? m->mtime_ns
                                                  : _mtime_fraction(path, is_dir, mtime);
  const bool sparse_item = (mode & file_mode_c::s_sparse) != 0;

  sync_job_event_c* event = nullptr;
  bool whole_file = false;
  bool acl_wanted = false;
  int64_t data_bytes = -1;  // bytes to send; -1: counted as unchanged
  int64_t unchanged_bytes = 0;
  // The file's data travels whole, with its descriptor.
  auto whole_update = [&](bool to_create) {
    auto* e = with_master(new file_update_sync_event_c(path.c_str(), mtime, mode, to_create), m, mtime_ns);
    e->size = int64_t(item->size);
    whole_file = true;
    acl_wanted = true;
    data_bytes = int64_t(item->size);
    return e;
  };
  switch (code) {
    case diff_master_only:
    case diff_content:
      if (code == diff_master_only && is_dir) {
        event = with_master(new create_dir_sync_event_c(path.c_str(), mtime, mode), m, mtime_ns);
        acl_wanted = true;
        break;
      }
      acl_wanted = true;
      whole_file = true;
      if (sparse_item && _sparse) {
        auto* map = new bd_content_map_c(mgr->scenario_id(), mgr->host_index(), path.c_str(), true, true);
        int64_t allocated = int64_t(item->size);
        if (synchronise) {
          _set_sparse_allocated_blocks(map, path);
          map->new_length = int64_t(item->size);
          char file[4096];
          std::snprintf(file, sizeof file, "%s/file_sync_%u.sparse_map", mgr->spool_dir().c_str(),
                        utl_n::sequential_number());
          std::string host_file;
          if (!plat::map_engine_path(file, &host_file, true)) host_file = file;
          if (!map->save_on_disk(host_file.c_str()))
            ZKTR_PRINT(TR_ERROR, "Unable to save the sparse map of %s\n", path.c_str());
          allocated = 0;
          for (content_map_entry_c* e = map->get_first_entry(); e; e = map->get_next_entry())
            if (!e->is_zero_range()) allocated += int64_t(e->length);
          if (allocated > int64_t(item->size)) allocated = int64_t(item->size);
        }
        auto* e = with_master(new bin_diff_sync_event_c(path.c_str(), mtime, mode, map), m, mtime_ns);
        e->size = int64_t(item->size);
        e->to_create = code == diff_master_only;
        e->all_dirty_data_len = allocated;
        event = e;
        data_bytes = allocated;
        unchanged_bytes = int64_t(item->size) - allocated;
      } else {
        event = whole_update(code == diff_master_only);
      }
      break;
    case diff_attributes:
      event = with_master(new change_attr_sync_event_c(path.c_str(), mtime, mode), m, mtime_ns);
      break;
    case diff_acl:
      event = with_master(new acl_sync_event_c(path.c_str(), mtime, mode), m, mtime_ns);
      acl_wanted = true;
      break;
    case diff_replica_only:
      if (_keep_files) return true;
      event = new remove_sync_event_c(path.c_str(), is_dir);
      break;
    case diff_link: {
      auto* e = with_master(new sym_link_sync_event_c(path.c_str(), mtime, mode), m, mtime_ns);
      e->link = item->link_target.c_str();
      event = e;
      break;
    }
    case diff_hlink_replica_synced: {
      auto* e = whole_update(true);
      e->remove_hlink = true;
      event = e;
      break;
    }
    case diff_hlink_master_synced:
    case diff_hlink_master_only:
      if (hlinks && !item->hlink_partner.empty() && item->hlink_root_index != uint64_t(-1)) {
        auto* e = new update_hlink_sync_event_c(path.c_str(), code == diff_hlink_master_only);
        e->link = item->hlink_partner;
        e->link_root_index = item->hlink_root_index;
        event = e;
      } else {
        event = whole_update(code == diff_hlink_master_only);
      }
      break;
    case diff_case:
      if (r && m) {
        auto* e = new rename_sync_event_c(path.c_str(), is_dir);
        e->source_name = r->name.c_str();
        event = e;
      }
      break;
    case diff_special:
      event = with_master(new special_file_sync_event_c(path.c_str(), mtime, mode), m, mtime_ns);
      break;
    default:
      ZKTR_PRINT(TR_ERROR, "Unexpected snapshot event %u for %s %s\n", unsigned(code), is_dir ? "directory" : "file",
                 path.c_str());
      break;
  }
  if (!event) return false;
  // The replica writes a stream's data into the stream, not into a file.
  if (event->get_type() == sync_job_event_c::update_file_t && (is_stream_of_file(item) || is_stream_of_dir(item))) {
    auto* f = static_cast<file_update_sync_event_c*>(event);
    f->sync_flags |= file_update_sync_event_c::flag_stream;
    if (is_stream_of_dir(item)) f->sync_flags |= file_update_sync_event_c::flag_dir_stream;
  }

  // Statistics: data to send, or unchanged.
  if (data_bytes >= 0 && unchanged_bytes <= 0) {
    _add(_to_send, path.c_str(), int64_t(item->size), data_bytes);
  } else if (data_bytes >= 0) {
    _count(path.c_str(), 1, data_bytes, false);
    _count(path.c_str(), 0, unchanged_bytes, true);
  } else if (code == diff_attributes || code == diff_acl || code == diff_case || code == diff_hlink_master_synced ||
             code == diff_hlink_master_only) {
    _count(path.c_str(), 1, int64_t(item->size), true);
  } else if (code == diff_link || code == diff_special) {
    _count(path.c_str(), 1, 0, true);
  }

  // Which job: small whole files are packed; a file's streams follow it.
  bool aggregate = false;
  if (is_stream_of_dir(item) && !is_dir) {
    aggregate = aggregation;
  } else if (is_stream_of_file(item)) {
    aggregate = _last_aggregate;
  } else {
    if ((code == diff_master_only || code == diff_content) && !is_dir && whole_file) {
      const bool excluded = (m && (m->mode.mode() & file_mode_c::s_hlink)) || (r && r->mode.is_link());
      aggregate = !excluded && aggregation && !(sparse_item && _sparse) &&
                  item->size < _aggregate_below;
    }
    _last_aggregate = aggregate;
  }
  // Only whole files go into the aggregate job's data.
  if (aggregate && event->get_type() != sync_job_event_c::update_file_t) aggregate = false;

  if (synchronise && _build_acl && acl_wanted && !(aggregate && whole_file) && !is_stream_of_dir(item)) {
    std::unique_ptr<file_security_c> sd;
    if (exchange_log ? _set_acl_in_freeze(path, &sd) : _get_file_acl(path, &sd))
      static_cast<acl_sync_event_c*>(event)->set_acl(sd.get());
  }
  _place(event, aggregate);
  return true;
}

void fss_c::_on_completed_diff() {
  ZKTR_ENTRY("file_sync_snapshot_c::_on_completed_diff");
  _flush_batches();
  if (_owner->synchronise()) {
    _send_job(_regular);
    _aggregate.last_job = true;
    _send_job(_aggregate);
  } else {
    _owner->host()->notifications().notify("IR00557", {_kid_root_path});
  }
  _completed = true;
}
