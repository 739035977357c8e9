#include "sync/dir_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "authentication/object_security.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/last_error.h"
#include "platform/named_streams.h"
#include "platform/reparse.h"
#include "platform/signal_stack.h"
#include "platform/usable_cpus.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/xattr_at.h"
#include "snapshot_reads.h"
#include "snapshot_workers.h"
#include "sync/changed_files.h"
#include "sync/file_list_sort.h"
#include "sync/file_md5_lanes.h"
#include "sync/in_place_mark.h"
#include "sync/walk_cache.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/exchange.h"
#include "utl/file.h"
#include "utl/file_prop_access.h"
#include "utl/long_proc.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/system_owned_paths.h"
#include "utl/utl_n.h"
#include "walk_entries.h"

namespace {

// Whether a name looked up in a directory finds only the entry spelled so: in
// one that folds case (vfat, ntfs, an ext4 or tmpfs directory with casefold)
// "A.txt" finds "a.txt", and the walk would record the name as asked.
// The file system's kind is asked once a device: ext4's statfs sums counters
// of every processor, several times a directory's status.
class spelling_check_c {
 public:
  bool finds_only_as_spelled(int dir_fd) {
    constexpr int casefold_flag = 0x40000000;  // FS_CASEFOLD_FL
    struct stat st{};
    if (plat::fs().fstat(dir_fd, &st) != 0) return false;
    if (!_known || uint64_t(st.st_dev) != _dev) {
      struct statfs sfs{};
      if (::fstatfs(dir_fd, &sfs) != 0) return false;
      _known = true;
      _dev = uint64_t(st.st_dev);
      _supported = walk_cache_c::supported_fs(int64_t(sfs.f_type));
    }
    int flags = 0;
    return _supported && ::ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & casefold_flag);
  }

 private:
  bool _known = false;
  uint64_t _dev = 0;
  bool _supported = false;
};

}  // namespace

// ---------------------------------------------------------------- basics

dir_snapshot_c::dir_snapshot_c(uint32_t scenario_id, uint64_t host_index, const std::atomic<bool>* stop,
                               uint64_t root_index)
    : _scenario_id(scenario_id), _host_index(host_index), _stop(stop), _root_index(root_index) {}

dir_snapshot_c::~dir_snapshot_c() { clear_all(); }

void dir_snapshot_c::clear_all() {
  _file.reset();
  _other = nullptr;
  _path.clear();
  _content_flag = _acl_flag = 0;
  _files = _bytes = 0;
}

void dir_snapshot_c::_new_file_event(int, repl_file_c*, repl_file_c*) {}
void dir_snapshot_c::_new_dir_event(int, repl_file_c*, repl_file_c*) {}
void dir_snapshot_c::_on_master_dir(repl_file_c*) {}
void dir_snapshot_c::_on_completed_diff() {}
bool dir_snapshot_c::_check_hlink_synced(uint64_t, repl_file_c*, bool) { return true; }
bool dir_snapshot_c::_update_hlink_synced(uint64_t, repl_file_c*, bool) { return true; }
bool dir_snapshot_c::notification_on_new_files_required() { return false; }
void dir_snapshot_c::on_new_found_dir(const char*, bool) {}
void dir_snapshot_c::on_new_found_file(const char*, size_t, repl_file_c*) {}
void dir_snapshot_c::on_dir_files_written(uint64_t, uint64_t) {}

void dir_snapshot_c::_set_error(const std::string& text) {
  ZKTR_ENTRY("dir_snapshot_c::_set_error");
  if (_error.empty()) {
    _error = text;
  } else {
    ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
  }
}

bool dir_snapshot_c::_open_outp_file(int mode) {
  ZKTR_ENTRY("dir_snapshot_c::_open_outp_file");
  _file.reset();
  if (_path.empty()) {
    _set_error("Unable to deal with dir. snapshot, output file is undefined");
    return false;
  }
  static const char* const what[] = {"r-existing", "rw-new", "rw-existing"};
  auto f = std::make_unique<snap_file_c>();
  int err = ENOENT;
  if (snap_read_n::host_of(_path, &_host_file)) {
    if (f->open(_host_file, snap_file_c::open_mode_t(mode))) {
      if (mode == 0 && _feed) f->set_feed(_feed, [this] { return stopped(); });
      _file = std::move(f);
      return true;
    }
    err = errno;
  }
  _set_error("Unable to open output snapshot file " + _path + " for " + what[mode] + ", err=" + snap_read_n::errno_text(err));
  return false;
}

void dir_snapshot_c::_load_header() {
  _content_flag = _file->extract_uchar();
  _acl_flag = _file->extract_uchar();
  _files = _file->extract_uint();
  _bytes = _file->extract_uint64();
  if (_file->is_bad()) _content_flag = _acl_flag = 0, _files = _bytes = 0;
}

bool dir_snapshot_c::read_header_only() {
  if (!_open_outp_file(0)) return false;
  _file->rewind();
  _error.clear();
  _load_header();
  const bool ok = !_file->is_bad();
  if (!ok && _error.empty()) _error = "Unable to load header data from file " + _path + " " + snap_read_n::system_error_text();
  _file.reset();
  return ok;
}

uint64_t dir_snapshot_c::_retrieve_repl_item(repl_file_c* rec, std::string* dir_path) {
  const uint64_t start = _file->get_position();
  // Buffers kept from record to record: one name and one path a record.
  std::string& name = _record_name;
  bool none = false;
  // A file that ends without its end marker was cut short.
  if (!_file->read_text(snap_n::max_name, &name, &none)) _unreadable("Damaged snapshot file " + _path);
  if (name == "\xFF") return 0;
  if (name == ".") name.clear();
  if (rec->_read(*_file) < 0) _unreadable("Damaged record in snapshot file " + _path);
  if (rec->is_dir() && !(rec->mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file))) {
    if (!snap_n::is_safe_record_path(name)) {
      if (_error.empty()) _error = "Unsafe record name in snapshot file " + _path;
      throw false;
    }
    rec->name.truncate(0);
    rec->name << name.c_str();
    *dir_path = name;
    _checked_dir = name;
  } else {
    // A file record is one component (a stream name may follow it); in the
    // directory this reader checked last, the name alone is looked at.
    if (!snap_n::is_safe_file_record(*dir_path, name, *dir_path == _checked_dir, &_record_path)) {
      if (_error.empty()) _error = "Unsafe record name in snapshot file " + _path;
      throw false;
    }
    rec->set_name(name.c_str(), dir_path->c_str());
  }
  return _file->get_position() - start;
}

uint64_t dir_snapshot_c::_skip_dir_content(repl_file_c* rec, std::string* dir_path) {
  const std::string inside = *dir_path;
  std::string path = *dir_path;
  for (;;) {
    const uint64_t n = _retrieve_repl_item(rec, &path);
    if (n == 0) return 0;
    if (!rec->is_dir()) continue;
    const std::string_view p(rec->name.c_str());
    const bool within = inside.empty() ||
                        (p.size() > inside.size() && utl_n::utf8_prefix_strnicmp(inside.c_str(), rec->name.c_str()) == 0 &&
                         (p[inside.size()] == '/' || p[inside.size()] == '\\'));
    if (!within) {
      *dir_path = path;
      return n;
    }
  }
}

// ---------------------------------------------------------------- build

struct dir_snapshot_c::walk_s {
  std::string root;       // as given
  std::string host_root;  // its host path
  int content_mode = 0, acl_mode = 0, stream_mode = 0;
  uint64_t limit = default_in_memory_limit;
  // The directory's file records in memory; objects are reused.
  std::vector<std::unique_ptr<repl_file_c>> pool;
  std::vector<repl_file_c*> order;
  size_t used = 0;
  bool ascending = true;
  std::unique_ptr<file_list_sort_c> external;
  std::unique_ptr<entry_loader_c> loader = std::make_unique<entry_loader_c>();
  std::vector<walk_n::name_key_s> keys;  // the sort's, kept from directory to directory
  walk_n::dir_listing_c listing;
  std::string full;  // a record's path, for its hooks
  repl_file_c scratch;
  std::string host_dir;
  std::string root_engine;  // the root without a trailing separator
  bool exchange = false;
  std::string exchange_base;  // the configured root (else the root) of the log files

  repl_file_c* take() {
    if (used == pool.size()) pool.push_back(std::make_unique<repl_file_c>());
    return pool[used++].get();
  }
};

bool dir_snapshot_c::_close_written() {
  // Not synced: a snapshot lives in the spool only for the synchronisation
  // that made it (the spool is emptied when a scenario runs), and one cut
  // short by a crash is walked again; its readers find it in the page cache.
  if (_file->close(false)) return true;
  _set_error("Unable to write snapshot file " + _path + ", err=" + snap_read_n::system_error_text());
  return false;
}

// A walk or a digest pass ends by throwing: true when it was stopped, false on an
// error already described (or not).
void dir_snapshot_c::_report_failure(bool stopped, const char* step, const char* unexpected) {
  ZKTR_ENTRY("dir_snapshot_c::_report_failure");
  if (stopped) {
    _error += "Synchronisation process has been stopped";
    ZKTR_PRINT(TR_DEBUG, "%s\n", _error.c_str());
  } else if (!_error.empty()) {
    ZKTR_PRINT(TR_ERROR, "%s, %s\n", step, _error.c_str());
  } else {
    _error += unexpected + (_path.empty() ? std::string("Undefined") : _path);
    ZKTR_PRINT(TR_DEBUG, "%s\n", _error.c_str());
  }
}

bool dir_snapshot_c::build(const char* root, int content_mode, int acl_mode, int stream_mode, bool exchange,
                           const char* configured_root, bool volume_entry_only, uint32_t scenario_type) {
  ZKTR_ENTRY("dir_snapshot_c::build");
  feed_end_s feed_end{*this};
  if (!_open_outp_file(1)) return false;
  snap_read_n::stopwatch_s watch;
  _error.clear();
  _scenario_type = scenario_type;
  const std::string root_path = root ? root : "";
  std::string host;
  struct stat st{};
  if (!root || !snap_read_n::host_of(root_path, &host) ||
      plat::fs().fstatat(AT_FDCWD, (_host_root_override.empty() ? host : _host_root_override).c_str(), &st, 0) != 0) {
    _error = "Unable to build snapshot for " + (root ? root_path : std::string("Unnown")) + " doesn't exist";
    _file.reset();
    return false;
  }
  bool ok = true;
  try {
    _content_flag = (content_mode == 1 || content_mode == 2) ? 1 : 0;
    _acl_flag = (acl_mode == 1 || acl_mode == 2) ? 1 : 0;
    _files = _bytes = 0;
    write_snapshot_header(*_file, _content_flag, _acl_flag, 0, 0);
    _publish_records(true);
    // Content digests wanted during the walk: the walk hands each file to
    // the digest threads as it finds it and writes the record without its
    // digest; a pass over the written records then takes them in order.
    // Digesting directory by directory left the threads idle at the end of
    // each one, and digesting after the walk left them idle during it.
    const bool digests_after = content_mode == 2 && !volume_entry_only;
    std::unique_ptr<digests_ahead_c> ahead;
    if (digests_after) ahead = std::make_unique<digests_ahead_c>(this);
    _walk_digests = ahead.get();
    struct forget_s {
      digests_ahead_c*& p;
      ~forget_s() { p = nullptr; }
    } forget{_walk_digests};
    if (volume_entry_only) {
      _use_volume_entry(root_path);
    } else {
      _use_single_pass(root_path, digests_after ? 1 : content_mode, acl_mode, stream_mode, configured_root, exchange);
    }
    write_end_marker(*_file);
    write_snapshot_header(*_file, _content_flag, _acl_flag, _files, _bytes, true);
    ok = _close_written();
    if (ahead) ahead->close();
    if (ok && ahead) {
      std::string host_root = _host_root_override;
      if (host_root.empty()) snap_read_n::host_of(root_path, &host_root);
      if (!_open_outp_file(2)) throw false;
      _add_md5(snap_read_n::strip_trailing_separator(host_root), true, false, ahead.get());
      ok = _close_written();
    }
  } catch (bool stop) {
    ok = false;
    _report_failure(stop, "Build", "Unexpected error during DirSnapShot build: ");
  }
  feed_end.written = ok;
  _file.reset();
  int h, m, s, ms;
  watch.split(&h, &m, &s, &ms);
  const char cl = content_mode == 1 ? 'F' : content_mode == 2 ? 'f' : '-';
  const char al = acl_mode == 1 ? 'A' : acl_mode == 2 ? 'a' : '-';
  ZKTR_PRINT(TR_DEBUG, "\nDir. Snapshot Build[%s][%c%c] time=%2d:%2d:%2d.%3d for %s %s, #files=%d, #bytes=%lld\n",
             volume_entry_only ? "volume entry only" : "-", cl, al, h, m, s, ms,
             configured_root ? configured_root : "", root ? root : "UnknownDir", int(_files), (long long)_bytes);
  return ok;
}

bool dir_snapshot_c::_included(const std::string& rel, bool is_dir) const {
  if (!_root_dir) return true;
  bool in = _root_dir->is_path_included(rel.c_str(), is_dir, false);
  if (is_dir && _root_dir->is_auto_created()) {
    // Application roots made by the engine: SQL Server keeps every directory,
    // Hyper-V also those its directory-path filter names.
    if (_scenario_type == 4) in = true;
    const root_dir_c::filter_c* names = _root_dir->get_filter(root_dir_c::filter_c::dir_path);
    if (_scenario_type == 7 && names &&
        names->filt_match(rel.c_str(), _root_dir->is_case_sensitive(), true, false))
      in = true;
    if (in && !_never_replicated.empty()) {
      const std::string full = snap_read_n::normalized(_walk_root + "/" + rel);
      for (const std::string& special : _never_replicated)
        if (utl_n::utf8_stricmp(full.c_str(), special.c_str()) == 0) return false;
    }
  }
  return in;
}

void dir_snapshot_c::_load_special_paths(const std::string& root) {
  _walk_root = snap_read_n::strip_trailing_separator(root);
  _never_replicated.clear();
  const std::string volume = snap_read_n::volume_root_of(root);
  if (volume.empty()) return;
  _never_replicated.push_back(snap_read_n::normalized(volume + "$Extend/$RmMetadata"));
  string_list_c files, dirs;
  file_system_info_n::get_special_paths(root.c_str(), files, dirs);
  for (const char* d = dirs.first_string(); d; d = dirs.next_string()) _never_replicated.push_back(snap_read_n::normalized(d));
}

void dir_snapshot_c::_use_volume_entry(const std::string& root) {
  on_new_found_dir(root.c_str(), true);
  repl_file_c rec;
  rec.mode.set_zkmode(file_mode_c::s_volume);
  rec.name << snap_n::volume_entry_name;
  const std::string full = root + (!root.empty() && root.back() == '/' ? "" : "/") + snap_n::volume_entry_name;
  on_new_found_file(full.c_str(), root.size(), &rec);
  rec.write_record(*_file, false, 0, 0);
  on_dir_files_written(1, _root_index);
}

void dir_snapshot_c::_use_single_pass(const std::string& root, int content_mode, int acl_mode, int stream_mode,
                                      const char* configured_root, bool exchange) {
  ZKTR_ENTRY("dir_snapshot_c::_use_single_pass");
  walk_s w;
  w.root = root;
  w.content_mode = content_mode;
  w.acl_mode = acl_mode;
  w.stream_mode = stream_mode;
  w.exchange = exchange;
  w.exchange_base = snap_read_n::strip_trailing_separator(configured_root && *configured_root ? configured_root : root);
  _load_special_paths(root);
  if (cfg_value_c* v = cfg_find_value("DirSnapshotFileInMemery", nullptr)) w.limit = v->as_uint64();
  if (!w.limit) w.limit = default_in_memory_limit;
  if (_host_root_override.empty())
    snap_read_n::host_of(root, &w.host_root);
  else
    w.host_root = _host_root_override;
  w.host_root = snap_read_n::strip_trailing_separator(w.host_root);
  const std::string root_engine = snap_read_n::strip_trailing_separator(root);
  w.root_engine = root_engine;
  const bool streams = stream_mode == 3;
  if (streams && sys_info_n::os_ver() <= 6) {
    ZKTR_PRINT(TR_ERROR, "We will not support the later windows version under windows 2003 to list NTFS ADS.");
  }
  const bool list_streams = streams && sys_info_n::os_ver() > 6;
  // The host's stream store, looked for once a walk (it was once a directory,
  // a path resolved from the host root each time): a store made while the
  // walk runs holds streams of changes the walk is not the one to report.
  const bool file_streams = list_streams && plat::named_streams_stored();

  struct frame_s {
    named_repl_dir_c* dir;
    int fd;
    std::string rel;
  };
  int root_fd = plat::fs().open(w.host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  struct stat rst{};
  if (root_fd < 0 || plat::fs().fstat(root_fd, &rst) != 0) {
    _set_error("Unable to find content of root directory " + root + ", err=" + snap_read_n::errno_text(errno));
    if (root_fd >= 0) ::close(root_fd);
    return;
  }
  std::unique_ptr<walk_cache_c> cache = _open_walk_cache(root_fd, rst, w.host_root);
  auto root_dir = std::make_unique<named_repl_dir_c>();
  {
    file_prop_data_s p;
    const std::string parent = w.host_root.substr(0, w.host_root.find_last_of('/') + 1);
    if (path_n::is_volume_guid_path(root.c_str(), false) && !plat::volume_dir(root).empty()) {
      // The bare root of a volume: a directory, taken as such without reading it.
      p.mode.set_zkmode(0xB7801);
      p.loaded = true;
    } else {
      p.mode.set_hostmode(zk_attr_directory);
      p.mtime = int64_t(rst.st_mtim.tv_sec);
      p.mtime_ns = uint32_t(rst.st_mtim.tv_nsec);
      p.file_id = rst.st_ino;
      p.volume_serial = rst.st_dev;
      p.loaded = true;
      uint32_t raw = 0;
      if (::getxattr(w.host_root.c_str(), snap_read_n::attr_xattr, &raw, sizeof raw) == ssize_t(sizeof raw)) {
        raw &= ~uint32_t(zk_attr_directory | zk_attr_normal | zk_attr_reparse_point | zk_attr_readonly);
        p.mode.set_hostmode(zk_attr_directory | raw);
      }
    }
    root_dir->set_from_properties(p, nullptr);
    (void)parent;
  }
  std::vector<frame_s> stack;
  stack.push_back({root_dir.get(), root_fd, ""});
  spelling_check_c spelling;
  notification_on_new_files_required();
  bool first = true;

  auto release = [&] {
    for (auto& f : stack)
      if (f.fd >= 0) ::close(f.fd);
    stack.clear();
  };

  try {
    while (!stack.empty()) {
      frame_s& cur = stack.back();
      named_repl_dir_c* dir = cur.dir;
      if (stopped()) throw true;
      const std::string P = cur.rel.empty() ? root_engine : root_engine + "/" + cur.rel;
      w.host_dir = cur.rel.empty() ? w.host_root : w.host_root + "/" + plat::host_name(cur.rel);
      on_new_found_dir(P.c_str(), first);
      first = false;
      if (cache) {
        struct stat dst{};
        cache->enter(cur.rel, cur.fd >= 0 && plat::fs().fstat(cur.fd, &dst) == 0 ? uint64_t(dst.st_dev) : ~uint64_t(0));
      }
      dir->name.truncate(0);
      dir->name << (cur.rel.empty() ? "." : cur.rel.c_str());
      w.used = 0;
      w.ascending = true;
      w.order.clear();
      w.external.reset();
      bool listing = false;
      const bool dir_link = !cur.rel.empty() && dir->mode.is_reparse() &&
                            (dir->reparse_kind == file_prop_data_s::reparse_symlink ||
                             dir->reparse_kind == file_prop_data_s::reparse_junction);
      if (dir_link) {
        ZKTR_PRINT(TR_NOTE,
                   dir->reparse_kind == file_prop_data_s::reparse_symlink
                       ? "Directory %s, is symbolic link, skip contents\n"
                       : "Directory %s, is junction point, skip contents\n",
                   P.c_str());
        dir->flags |= snap_n::rf_not_listed;
        // Only a link whose target is not synchronised through it leaves something out.
        if (_host_index == 1 && !link_text_inside_root(dir->link_target.c_str(), cur.rel)) {
          std::string base = configured_root && *configured_root ? configured_root : root;
          if (!_skipped_links.empty()) _skipped_links += ",";
          _skipped_links += "\"" + base + (base.empty() || base.back() == '/' || base.back() == '\\' ? "" : "/") +
                            cur.rel + "\"";
        }
      } else {
        // Listed from the directory's own descriptor (opened by the walk, at
        // its start): a stream of its own cost a dup, a flag check, a status
        // and a close a directory.
        listing = cur.fd >= 0;
        if (!listing) {
          const int err = errno;
          const std::string text = "Unable to find content of directory " + P + ", err=" + snap_read_n::errno_text(err);
          if (_error.empty()) _error = text;
          ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
          dir->flags |= snap_n::rf_not_listed;
        } else {
          dir->flags &= ~snap_n::rf_not_listed;
        }
      }
      if (acl_mode == 2) {
        const std::string saved = dir->name.c_str();
        dir->name.truncate(0);
        _calculate_file_md5(dir, false, true, w.host_dir);
        dir->name << saved.c_str();
      }
      dir->write_record(*_file, _keep_sparse, 0, acl_mode, _mtime_fractions);

      uint64_t records = 0;
      auto add_record = [&](const file_prop_data_s& p) {
        ++records;
        if (w.external) {
          w.external->append_record(p);
          return;
        }
        repl_file_c* r = w.take();
        r->set_from_properties(p, root.c_str());
        if (!w.order.empty() && repl_file_c::compare_names(*w.order.back(), *r) > 0) w.ascending = false;
        w.order.push_back(r);
        if (w.order.size() > w.limit) {
          ZKTR_PRINT(TR_NOTE, "directory snapshot for directory %s moved from memory sort\n", P.c_str());
          w.external = std::make_unique<file_list_sort_c>(_host_file);
          // The in-memory records carry their three-mark link text; the page
          // keeps the raw target, so take the properties again from the record.
          for (repl_file_c* q : w.order) {
            file_prop_data_s raw;
            raw.copy_filename(*q);
            raw.file_link = q->file_link;
            raw.link_target.truncate(0);
            raw.link_target << q->link_target.c_str();
            raw.reparse_kind = file_prop_data_s::reparse_none;
            raw.user_word = 1;  // link text already made
            w.external->append_record(raw);
          }
          w.order.clear();
          w.used = 0;
        }
      };
      auto add_streams = [&](const std::string& host_owner, const std::string& owner_name, bool of_file) {
        std::vector<plat::named_stream_s> list;
        if (!plat::list_named_streams(host_owner, &list)) return;
        for (const auto& s : list) {
          if (stopped()) break;
          const std::string sname = ":" + s.name + ":$DATA";
          ZKTR_PRINT(TR_NOTE, "Find ADS %s.", sname.c_str());
          const std::string owner_rel = cur.rel.empty() ? owner_name : (owner_name.empty() ? cur.rel : cur.rel + "/" + owner_name);
          if (!_included(owner_rel + sname, false)) continue;
          std::string data;
          struct stat sst{};
          if (!plat::named_stream_path(host_owner, s.name, false, &data) ||
              plat::fs().fstatat(AT_FDCWD, data.c_str(), &sst, 0) != 0) {
            ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%s\n", (host_owner + sname).c_str(),
                       snap_read_n::system_error_text().c_str());
            continue;
          }
          file_prop_data_s sp;
          sp.mode.set_hostmode(zk_attr_normal);
          sp.mode.set_zkmode(sp.mode.mode() | (of_file ? snap_n::mode_stream_of_file : snap_n::mode_stream_of_dir));
          sp.size = uint64_t(sst.st_size);
          sp.mtime = int64_t(sst.st_mtim.tv_sec);
          sp.mtime_ns = uint32_t(sst.st_mtim.tv_nsec);
          if (_in_place_marks && in_place_mark_n::is_marked(data.c_str())) sp.mtime = in_place_mark_n::walk_mtime;
          sp.loaded = true;
          sp.name << (owner_name + sname).c_str();
          add_record(sp);
        }
      };

      if (listing) {
        const int dfd = cur.fd;
        entry_loader_c& loader = *w.loader;
        walk_n::dir_listing_c& names = w.listing;
        // A directory only on the way to named entries: those are looked up by
        // name, not found by listing it whole (a restart's walk of a hundred
        // names listed a hundred directories of a large tree). A name whose
        // host form is not its own, or a directory that folds case, is
        // listed as before.
        std::vector<std::string> named;
        const bool look_up = _only && _only->entries_of(cur.rel, &named) &&
                             std::none_of(named.begin(), named.end(),
                                          [](const std::string& e) {
                                            return e.find_first_of(":\\") != std::string::npos ||
                                                   plat::needs_host_name(e);
                                          }) &&
                             spelling.finds_only_as_spelled(dfd);
        size_t next_named = 0;
        if (!look_up) names.start(dfd);
        for (bool listed = true; listed;) {
          size_t count = 0;
          while (count < entry_loader_c::batch) {
            const char* n = look_up ? (next_named < named.size() ? named[next_named++].c_str() : nullptr) : names.next();
            if (!n) {
              listed = false;
              break;
            }
            if (_only && !look_up &&
                !_only->wants(cur.rel.empty() ? plat::engine_name(n) : cur.rel + "/" + plat::engine_name(n)))
              continue;
            loader.names[count++].assign(n);
          }
          // A directory the cache holds costs a status a name: two threads' wake-ups
          // and their contention on the directory's descriptor cost more than they
          // save there (large batches are still shared).
          const bool share_small = _share_small_dirs && !(cache && cache->earlier_entries() >= count / 2);
          loader.load(this, dfd, w.host_dir, cur.rel, root, _in_place_marks, cache.get(), count, share_small);
          if (cache)
            for (size_t i = 0; i < count; ++i)
              if (loader.loaded[i] && loader.seen[i].keep)
                cache->keep(loader.seen[i].st, loader.seen[i].facts, loader.seen[i].found);
          for (size_t i = 0; i < count; ++i) {
            if (!loader.loaded[i]) continue;
            const char* n = loader.names[i].c_str();
            const std::string& host_entry = loader.paths[i];
            const file_prop_data_s& props = *loader.props[i];
            if (props.mode.is_dir() && utl_n::is_disk_run_mode() && snap_read_n::is_mount_point(host_entry)) {
              ZKTR_PRINT(TR_DEBUG, "For MSFC 2008, Skip mount point %s for scenario %u\n", n, _scenario_id);
              continue;
            }
            if (!loader.included[i]) continue;
            if (props.mode.is_dir()) {
              auto sub = std::make_unique<named_repl_dir_c>();
              sub->set_from_properties(props, root.c_str());
              dir->subdirs.push_back(std::move(sub));
              continue;
            }
            ++_files;
            _bytes += props.size;
            add_record(props);
            if (file_streams && !(props.mode.mode() & (file_mode_c::s_link | snap_n::mode_special_bits)))
              add_streams(host_entry, props.name.c_str(), true);
          }
          if (stopped()) throw true;
        }
        // The store's look of the directory's listing serves its own streams too.
        if (file_streams) add_streams(w.host_dir, "", false);
        std::sort(dir->subdirs.begin(), dir->subdirs.end(),
                  [](const auto& a, const auto& b) { return repl_file_c::compare_names(*a, *b) < 0; });
      }
      uint64_t written = 0;
      _write_file_records(w, P, &written);
      on_dir_files_written(written, _root_index);
      _publish_records(false);

      // Next directory: the first subdirectory still to walk, else climb.
      for (;;) {
        frame_s& top = stack.back();
        named_repl_dir_c* d = top.dir;
        if (d->next_subdir < d->subdirs.size()) {
          named_repl_dir_c* sub = d->subdirs[d->next_subdir++].get();
          const std::string nm = sub->name.c_str();
          int fd = -1;
          const bool link = sub->mode.is_reparse() && (sub->reparse_kind == file_prop_data_s::reparse_symlink ||
                                                       sub->reparse_kind == file_prop_data_s::reparse_junction);
          // Never through a link: below the root only real directories open.
          if (!link && top.fd >= 0)
            fd = plat::fs().openat(top.fd, plat::host_name(nm).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                                   0);
          stack.push_back({sub, fd, top.rel.empty() ? nm : top.rel + "/" + nm});
          break;
        }
        if (top.fd >= 0) ::close(top.fd);
        stack.pop_back();
        if (stack.empty()) break;
        // The finished subtree is released as the walk climbs.
        named_repl_dir_c* parent = stack.back().dir;
        parent->subdirs[parent->next_subdir - 1].reset();
      }
    }
  } catch (...) {
    release();
    throw;
  }
  if (cache) {
    const bool replaced = cache->finish();
    _walk_cache_found = cache->found();
    _walk_cache_read = cache->missed();
    ZKTR_PRINT(TR_NOTE, "The walk of %s took %llu entries' attributes from its cache and read %llu (%s)\n",
               root.c_str(), (unsigned long long)_walk_cache_found, (unsigned long long)_walk_cache_read,
               replaced ? "kept for the next walk" : "not kept");
  }
}

std::unique_ptr<walk_cache_c> dir_snapshot_c::_open_walk_cache(int root_fd, const struct stat& root_st,
                                                                const std::string& host_root) {
  _walk_cache_found = _walk_cache_read = 0;
  // A walk of some names neither takes nor writes the file: its directories'
  // sections are found only by reading through the sections before them (the
  // file follows the whole walk's order), which costs a walk of a hundred
  // names in a large tree more than the two attribute reads a name it saves.
  // The earlier walk's file stays for the next whole walk.
  struct statfs sfs{};
  if (_walk_cache.empty() || _only || ::fstatfs(root_fd, &sfs) != 0 ||
      !walk_cache_c::supported_fs(int64_t(sfs.f_type)))
    return nullptr;
  // Taken before any entry's status: an entry changed after it is read again next time.
  const int64_t start_ns = plat::clock().wall_ms() * 1'000'000;
  auto cache = std::make_unique<walk_cache_c>(_walk_cache, host_root, _in_place_marks, start_ns);
  cache->open(root_st);
  return cache;
}

void dir_snapshot_c::_write_file_records(walk_s& w, const std::string& dir_path, uint64_t* written) {
  ZKTR_ENTRY("dir_snapshot_c::_write_file_records");
  // Each record's full path in one buffer: a string made for each was an allocation a record.
  std::string& full = w.full;
  auto handle = [&](repl_file_c* r) {
    full.assign(dir_path);
    if (r->name.char_at(0) != ':') full += '/';
    full.append(r->name.c_str(), r->name.length());
    const bool exchange_log = _is_exchange_log(r->name.c_str());
    if (exchange_log && w.exchange) {
      const std::string rel = dir_path.size() > w.root_engine.size() ? dir_path.substr(w.root_engine.size()) : "";
      _save_exchange_prop(w.exchange_base + rel, r->name.c_str());
    }
    // Content digests are taken after the walk (build); descriptors' here.
    if (!exchange_log && w.acl_mode == 2) {
      if (stopped()) throw true;
      _calculate_file_md5(r, false, true, w.host_dir);
    }
    if (_walk_digests && !exchange_log && !_is_dir_record(*r)) _walk_digests->add(_digest_source(*r, w.host_dir));
    on_new_found_file(full.c_str(), w.root.size(), r);
    r->write_record(*_file, _keep_sparse, w.content_mode, w.acl_mode, _mtime_fractions);
    ++*written;
  };
  if (!w.external) {
    if (!w.ascending) walk_n::sort_by_name(w.order, w.keys);
    for (repl_file_c* r : w.order) handle(r);
    return;
  }
  if (!w.external->sort_all_records()) {
    ZKTR_PRINT(TR_ERROR, "Unable to sort the listing of %s\n", dir_path.c_str());
    return;
  }
  file_prop_data_s p;
  repl_file_c& r = w.scratch;
  for (bool ok = w.external->get_first_record(&p); ok; ok = w.external->get_next_record(&p)) {
    const bool made = p.user_word == 1;
    r.set_from_properties(p, made ? nullptr : w.root.c_str());
    if (made) {
      r.link_target.truncate(0);
      r.link_target << p.link_target.c_str();
    }
    handle(&r);
  }
  w.external.reset();
}

// ---------------------------------------------------------------- print

bool dir_snapshot_c::print(bool debug, const char* root, bool master, bool file_level) {
  ZKTR_ENTRY("dir_snapshot_c::print");
  if (!_open_outp_file(0)) return false;
  const unsigned level = debug ? TR_DEBUG : TR_USER3;
  // Nothing to print at a level the trace leaves out: the records are not read.
  if (!ZKTR_IS_SET(level)) {
    _file.reset();
    return true;
  }
  ZKTR_PRINT(level, "%s%s snapshot for directory %s\n", file_level ? "FileSynch: " : "BlockSynch: ",
             master ? "Master" : "Replica", root ? root : "Undefined");
  bool ok = true;
  try {
    _file->rewind();
    _load_header();
    repl_file_c rec;
    std::string dir;
    while (_retrieve_repl_item(&rec, &dir)) {
      if (stopped()) throw true;
      utl_stream_c mode_text;
      file_mode_c::get_as_string(mode_text, rec.mode.mode());
      std::string line;
      const bool is_dir = rec.is_dir() && !(rec.mode.mode() & (snap_n::mode_stream_of_dir | snap_n::mode_stream_of_file));
      if (is_dir) {
        line = rec.name.is_not_empty() ? std::string("Directory ") + rec.name.c_str() : "Directory . ";
      } else {
        line = std::string("File ") + rec.name.c_str() + " of size " + std::to_string(rec.size) + " fl_md5 " +
               std::to_string(rec.content_digest);
      }
      line += " acl_md5 " + std::to_string(rec.acl_digest) + " mod " + mode_text.c_str() + " (" +
              std::to_string(int32_t(rec.mode.mode())) + ") mtime " + std::to_string(rec.mtime);
      ZKTR_PRINT(level, "%s\n", line.c_str());
    }
  } catch (bool stop) {
    ok = false;
    if (stop) {
      ZKTR_PRINT(TR_DEBUG, "Synchronisation process has been stopped\n");
    } else if (!_error.empty()) {
      ZKTR_PRINT(TR_ERROR, "Print, %s\n", _error.c_str());
    } else {
      ZKTR_PRINT(TR_DEBUG, "Failed read data from SnapShot file %s\n", _path.c_str());
    }
  }
  _file.reset();
  return ok;
}
