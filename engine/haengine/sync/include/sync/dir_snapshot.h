// The snapshot of one root directory on one host: written by walking the
// root (or as a single volume entry), digests filled in by a second pass,
// printed to the trace and compared with a replica's snapshot. Subclasses
// receive the walk's findings and the comparison's differences through the
// virtual operations, whose order is fixed.
//
//   dir_snapshot_c snap(scenario, host_index, &stop_flag, root_index);
//   snap.set_path("/var/ha/snap/0.snap");
//   if (!snap.build("C:/data", 1, 1, 3, false, nullptr, false, 13)) log(snap.error_text());
//   snap.add_md5("C:/data", true, true);
//
// The stop flag is any flag another thread sets (a long operation's stop
// event feeds it); one object is used by one thread at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/snapshot_file.h"

class changed_subset_c;
class file_list_sort_c;
class long_proc_c;
class root_dir_c;
class snapshot_feed_c;
class walk_cache_c;
struct stat;

class dir_snapshot_c {
 public:
  // Difference codes of the comparison.
  enum : int {
    diff_master_only = 0,
    diff_content = 1,
    diff_attributes = 2,
    diff_acl = 3,
    diff_replica_only = 4,
    diff_link = 5,
    diff_none = 6,
    diff_hlink_replica_synced = 8,
    diff_hlink_master_synced = 9,
    diff_hlink_master_only = 10,
    diff_case = 11,
    diff_special = 12,
  };
  // Attribute mask bits of diff.
  enum : uint32_t { mask_no_compressed = 0x01, mask_dir_readonly = 0x20, mask_no_archive = 0x40 };
  static constexpr uint64_t default_in_memory_limit = 100000;
  // Whether two records' modes differ as a comparison with `mask` counts them: the
  // full modes of records of one origin, the type, read and write bits otherwise.
  static bool modes_differ(const repl_file_c* a, const repl_file_c* b, uint32_t mask);

  dir_snapshot_c(uint32_t scenario_id, uint64_t host_index, const std::atomic<bool>* stop, uint64_t root_index);
  virtual ~dir_snapshot_c();
  dir_snapshot_c(const dir_snapshot_c&) = delete;
  dir_snapshot_c& operator=(const dir_snapshot_c&) = delete;

  virtual void _compare_file_attributes(repl_file_c* master, repl_file_c* replica, uint32_t mask);
  virtual void _new_file_event(int code, repl_file_c* replica, repl_file_c* master);
  virtual void _new_dir_event(int code, repl_file_c* first, repl_file_c* second);
  // Each of the master's directory records once, after its differences,
  // whatever the comparison found (equal ones too).
  virtual void _on_master_dir(repl_file_c* master);
  virtual void _on_completed_diff();
  virtual bool _check_hlink_synced(uint64_t root_index, repl_file_c* record, bool master);
  virtual bool _update_hlink_synced(uint64_t root_index, repl_file_c* record, bool master);
  virtual bool notification_on_new_files_required();
  virtual void on_new_found_dir(const char* path, bool first);
  virtual void on_new_found_file(const char* full_path, size_t root_length, repl_file_c* record);
  virtual void on_dir_files_written(uint64_t records, uint64_t root_index);

  void clear_all();
  bool build(const char* root, int content_mode, int acl_mode, int stream_mode, bool exchange,
             const char* configured_root, bool volume_entry_only, uint32_t scenario_type);
  bool add_md5(const char* root, bool content, bool acl);
  bool print(bool debug, const char* root, bool master, bool file_level);
  bool diff(const char* replica_path, uint32_t mask, const char* master_label, const char* replica_label);
  bool read_header_only();

  // The snapshot file (an engine or host path).
  void set_path(const std::string& path) { _path = path; }
  const std::string& path() const { return _path; }
  uint64_t file_count() const { return _files; }
  uint64_t byte_count() const { return _bytes; }
  uint8_t content_flag() const { return _content_flag; }
  uint8_t acl_flag() const { return _acl_flag; }
  const std::string& error_text() const { return _error; }
  bool skipped_links(std::string* out) const {
    *out = _skipped_links;
    return !_skipped_links.empty();
  }
  void set_keep_sparse(bool on) { _keep_sparse = on; }
  // Records carry their time's fraction (for a reader that knows it; off: the
  // plain record layout).
  void set_mtime_fractions(bool on) { _mtime_fractions = on; }
  // A replica's walk: a file marked as written in place (sync/in_place_mark.h)
  // gets a time no master file has, so that it is compared by content.
  void set_in_place_marks(bool on) { _in_place_marks = on; }
  // Directories of a few dozen entries have their entries looked up on more
  // than one thread too (off: only those of a few hundred or more).
  void set_share_small_dirs(bool on) { _share_small_dirs = on; }
  // The host file where the walk keeps what it read of each entry besides its
  // status, for the next walk of the root (sync/walk_cache.h); empty: none.
  void set_walk_cache(const std::string& host_path) { _walk_cache = host_path; }
  // The last walk's entries whose attributes came from the cache, and read.
  uint64_t walk_cache_found() const { return _walk_cache_found; }
  uint64_t walk_cache_read() const { return _walk_cache_read; }
  void set_scenario_type(uint32_t type) { _scenario_type = type; }
  void set_descriptor_with_names(bool on) { _descriptor_with_names = on; }
  // Walks only the entries the subset wants (null: all). Not owned.
  void set_only(const changed_subset_c* only) { _only = only; }
  // The root directory's filters; without one everything is included.
  void set_root_dir(const root_dir_c* root) { _root_dir = root; }
  // The host directory the walk reads in place of the root's own, such as the
  // directory beneath the capture daemon's mount while capture is frozen; the
  // records still name the root. Empty: the root's own.
  void set_host_root(const std::string& dir) { _host_root_override = dir; }
  // Where an Exchange scenario's walk keeps the properties of its log files.
  void set_exchange_prop_dir(const std::string& dir) { _exchange_prop_dir = dir; }
  // The long operation the build and the digest pass run in: told each file
  // and its size before its content digest, and asked whether to stop (also
  // inside a large file's digest). Not owned.
  void set_progress(long_proc_c* progress) { _progress = progress; }
  // The build publishes its records to the feed as it writes them and ends
  // it (by_owner: the owner ends a build that succeeded, once it has what
  // it keeps with the snapshot); a comparison reads its own snapshot through
  // the feed, as far as the walk has written it. No digest pass with a feed.
  void set_feed(std::shared_ptr<snapshot_feed_c> feed, bool by_owner = false);
  // The size of the file the last build wrote (0 when it failed).
  uint64_t written_size() const { return _written_size; }
  bool stopped() const;
  uint64_t subclass_counter = 0;

  // The order of two records' paths as the comparison walks them.
  static int _compare_path(const repl_file_c* a, const repl_file_c* b);

 protected:
  bool _open_outp_file(int mode);
  void _set_error(const std::string& text);
  bool _close_written();
  // At a record boundary of the build: the records so far go to the feed
  // when enough of them wait (now: whatever waits).
  void _publish_records(bool now);
  // A record that does not read: a walk that ended without writing it, the
  // comparison stopped while it waited, or a file cut short (text).
  [[noreturn]] void _unreadable(const std::string& text);
  // Ends the build's feed as the build returns: complete when the file was
  // written (unless the owner ends it), else failed or stopped.
  struct feed_end_s {
    dir_snapshot_c& snap;
    bool written = false;
    ~feed_end_s();
  };
  void _report_failure(bool stopped, const char* step, const char* unexpected);
  void _load_header();
  // Next record into rec, dir_path the current directory; 0 at the end.
  // Throws false on a damaged record.
  uint64_t _retrieve_repl_item(repl_file_c* rec, std::string* dir_path);
  uint64_t _skip_dir_content(repl_file_c* rec, std::string* dir_path);
  bool _calculate_file_md5(repl_file_c* rec, bool content, bool acl, const std::string& base);
  // An Exchange scenario's log file: no digest, its properties saved apart.
  bool _is_exchange_log(const char* name) const;
  // Content digests computed on other threads ahead of the records that take them.
  class digests_ahead_c;
  // The host file whose content digest rec needs, or empty: the record is
  // left to _calculate_file_md5 (links, special files, no data path).
  static std::string _digest_source(const repl_file_c& rec, const std::string& base);
  // _calculate_file_md5 of rec with its content digest, the i-th, from ahead.
  void _take_content_digest(digests_ahead_c& ahead, size_t i, repl_file_c* rec, bool acl, const std::string& base);
  // The properties of an Exchange log file, written for its name into the
  // Exchange properties directory; a file that does not open is passed over.
  bool _save_exchange_prop(const std::string& base_dir, const char* name);

  std::unique_ptr<snap_file_c> _file;
  std::string _host_file;
  dir_snapshot_c* _other = nullptr;

 private:
  struct walk_s;
  // A directory's entries looked up on a few threads, batch by batch.
  class entry_loader_c;
  void _use_single_pass(const std::string& root, int content_mode, int acl_mode, int stream_mode,
                        const char* configured_root, bool exchange);
  void _use_volume_entry(const std::string& root);
  std::unique_ptr<walk_cache_c> _open_walk_cache(int root_fd, const struct stat& root_st, const std::string& host_root);
  void _write_file_records(walk_s& w, const std::string& dir_path, uint64_t* written);
  bool _included(const std::string& rel, bool is_dir) const;
  // System paths of the root's volume that are never replicated.
  void _load_special_paths(const std::string& root);
  bool _diff(uint32_t mask);
  void _compare_dirs_attributes(repl_file_c* m, repl_file_c* r, uint32_t mask);
  void _compare_file_name_case(repl_file_c* m, repl_file_c* r);
  void _compare_dirs_name_case(repl_file_c* m, repl_file_c* r);
  int _check_hardlink(repl_file_c* m, repl_file_c* r);
  void _handle_hardlink(repl_file_c* m, repl_file_c* r, uint32_t mask);
  int _link_code(repl_file_c* m, repl_file_c* r);
  bool _acl_differs(repl_file_c* m, repl_file_c* r);
  // The digest fields of the written records, the files read beneath
  // host_root; prepared: the content digests a walk handed out, in order.
  void _add_md5(const std::string& host_root, bool content, bool acl, digests_ahead_c* prepared = nullptr);
  // A directory's own record (not one of its streams).
  static bool _is_dir_record(const repl_file_c& rec);

  uint32_t _scenario_id;
  uint64_t _host_index;
  const std::atomic<bool>* _stop;
  uint64_t _root_index;
  std::string _path;
  uint8_t _content_flag = 0, _acl_flag = 0;
  uint64_t _files = 0, _bytes = 0;
  std::string _error;
  uint32_t _scenario_type = 13;
  std::string _skipped_links;
  bool _keep_sparse = true;
  bool _mtime_fractions = false;
  bool _in_place_marks = false;
  bool _share_small_dirs = false;
  bool _descriptor_with_names = false;
  std::string _walk_cache;
  uint64_t _walk_cache_found = 0, _walk_cache_read = 0;
  const root_dir_c* _root_dir = nullptr;
  const changed_subset_c* _only = nullptr;
  std::string _exchange_prop_dir;
  long_proc_c* _progress = nullptr;
  std::string _walk_root;
  std::string _host_root_override;
  // The digest threads of the build under way that wants content digests.
  digests_ahead_c* _walk_digests = nullptr;
  std::vector<std::string> _never_replicated;
  std::shared_ptr<snapshot_feed_c> _feed;
  bool _feed_by_owner = false;
  uint64_t _published = 0;
  std::chrono::steady_clock::time_point _published_at{};
  uint64_t _written_size = 0;
  // Scratch of _retrieve_repl_item.
  std::string _record_name, _record_path;
  // The last directory record's path this reader found safe ("" the root).
  std::string _checked_dir;
};
