// Applies received sync jobs to a replica's root directory: the events in
// list order, in passes; an event refused because access was denied or the
// object is in use (Windows errors 5 and 32) is tried again in the next pass
// until its attempts reach "NumUnsuccAttempts". Every name is resolved
// beneath the root without following a symbolic link.
//
//   sync_job_executor_c exec(driver);
//   if (!exec.execute_job(job)) ...;   // "ER00127" went out for each failed event
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "utl/notify_sink.h"

class sync_job_c;
struct sync_dir_time_s;
class sync_job_event_c;
class change_attr_sync_event_c;
class file_security_c;
class sync_target_c;
class memory_buffer_mng_i;

// What the executor needs of the scenario's synchronisation driver on this
// host (the scenario configuration, the notifier, the statistics, the report
// and the router stay behind it).
class sync_job_driver_i {
 public:
  struct settings_s {
    uint32_t attempt_limit = 100;      // host property NumUnsuccAttempts
    uint32_t pass_interval_ms = 600;   // host property UnsuccAttemptsTimeout
    bool replace_by_rename = false;    // scenario property SyncWithReplacement
    bool replicate_compression = false;  // scenario property ReplicateCompressAttr
  };
  virtual ~sync_job_driver_i() = default;
  virtual uint64_t host_index() const = 0;
  virtual settings_s executor_settings() = 0;
  // Scenario property KeepArchiveAttribute, read for every event.
  virtual bool keep_archive_attribute() { return false; }
  // This host's path of root directory n; false when it has none.
  virtual bool root_dir_path(uint64_t n, std::string* path) = 0;
  // The directory an event's name is relative to: the root, or the router's
  // staging directory below it when that holds the name.
  virtual std::string base_path_of(const std::string& root, const std::string& /*name*/) { return root; }
  virtual memory_buffer_mng_i* buffer_provider() = 0;
  // Where its messages go: the scenario's context.
  virtual notify_sink_i& notifications() = 0;
  // An event finally failed: this host lacks the change (path on this host, why).
  virtual void change_not_applied(const std::string& path, const std::string& reason) {
    (void)path;
    (void)reason;
  }
  // Synchronisation statistics of root directory n: one event of bytes.
  virtual void update_overall_data(uint64_t /*root*/, uint64_t /*events*/, uint64_t /*bytes*/) {}
  // This host's synchronisation report.
  virtual void report_on_job_event(uint64_t host_index, uint64_t root, const sync_job_event_c& event) = 0;
  // A full-system scenario of kind Recovery (5) or Backward (6).
  virtual bool is_full_system_restore() { return false; }
  virtual void set_reboot_required(bool) {}
  // The pause between passes; nothing shortens it.
  virtual void wait_between_passes(uint32_t ms);
  // An event or a directory's time is about to write name (relative to root
  // directory n) and the directories on the way to it; null: somewhere the
  // root's names do not reach (a staging directory), so all of it may change.
  virtual void writes(uint64_t /*root*/, const std::string* /*name*/) {}
  // An event is about to change what stands at its name beneath the root
  // (target): false, the last error set, and the event does not run.
  virtual bool before_change(const sync_target_c& /*target*/, const sync_job_event_c& /*event*/) { return true; }
  // Files found at these names (host names beneath the host directory
  // root_host) may be written over in place: true once the names are kept
  // where a crash before the flush finds them (sync_flush_n::keep_in_place);
  // false, and each is emptied before its write.
  virtual bool before_overwrites(const std::string& /*root_host*/, const std::vector<std::string>& /*names*/) {
    return false;
  }
  // A file found at its name beneath root directory n (its directory entry
  // untouched) was written through fd: true when the driver keeps fd, its
  // owner now, to make the file durable at the flush by it instead of a look
  // at the name; false, and the name goes to writes as any other.
  virtual bool written_through(uint64_t /*root*/, int /*fd*/) { return false; }
};

// The names of a job applied in parts on several threads that its parts may
// write over in place, kept once for all of them by the first part that finds
// a file at its name: one record append and sync a job instead of one a part,
// which would queue behind each other on the record. A part that comes while
// another asks waits for that answer (nobody's lock is held meanwhile).
class overwrite_keep_c {
 public:
  explicit overwrite_keep_c(std::vector<std::string> names) : _names(std::move(names)) {}
  // Asks the driver on the first call; every call answers what it answered.
  bool kept(sync_job_driver_i* driver, const std::string& root_host);

 private:
  const std::vector<std::string> _names;
  std::mutex _lock;
  std::condition_variable _answered;
  int _state = 0;  // 0 not asked, 2 being asked, 1 kept, -1 refused
};

class sync_job_executor_c {
 public:
  explicit sync_job_executor_c(sync_job_driver_i* driver);
  virtual ~sync_job_executor_c();
  sync_job_executor_c(const sync_job_executor_c&) = delete;
  sync_job_executor_c& operator=(const sync_job_executor_c&) = delete;

  // True when no event finally failed.
  bool execute_job(sync_job_c& job);
  // One pass; *finished counts the events finished in it.
  bool _execute_job(sync_job_c& job, uint64_t* finished);
  bool _execute_event(sync_job_c& job, sync_job_event_c& event, const std::string& root);
  bool _p2v_need_reboot(const std::string& path);
  // Tells the driver what the event writes (driver's writes).
  void _note_writes(uint64_t root_dir, const sync_job_event_c& event, bool beneath_root);
  // The master's directory times of root directory n, deepest directories
  // first; each that cannot be set is traced. The number set.
  size_t set_dir_times(uint64_t root_dir, std::vector<sync_dir_time_s>& times);

  uint32_t attempt_limit() const { return _settings.attempt_limit; }

  // Each file update of an aggregate job whose data are held in memory takes
  // the place where its data begin, as one pass would find it, so that parts
  // of the job can be applied apart; false, nothing placed, for a job with any
  // other event, a stream, or data that do not hold each file's run to its end.
  static bool place_job_data(sync_job_c& job);
  // Before a job is split into parts applied apart: the names any part may
  // write over in place are kept for all of them at once (job.overwrite_keep).
  static void share_overwrite_keep(sync_job_c& job);

 private:
  sync_job_driver_i* _driver;
  sync_job_driver_i::settings_s _settings;
  // By the event's place in the job: whether its compression was decided (once a job, not a pass).
  std::vector<bool> _compression_seen;
  std::vector<std::string> _link_roots;
  // The root target of the pass under way (events relative to the root use it).
  sync_target_c* _pass_root = nullptr;
  // The event under way gave its file's descriptor to the driver (written_through).
  bool _handed = false;
};

// The directory the names of one event are relative to, opened once and
// walked beneath: no component of a name may be a symbolic link, and ".."
// never appears (names are checked before).
class sync_target_c {
 public:
  // base: engine or host path of the directory; root: the root directory.
  sync_target_c(const std::string& base_path, const std::string& root_path);
  ~sync_target_c();
  sync_target_c(const sync_target_c&) = delete;
  sync_target_c& operator=(const sync_target_c&) = delete;

  bool is_open() const { return _fd >= 0; }
  const std::string& base_path() const { return _base; }
  const std::string& base_host() const { return _host; }
  // B followed by N for a stream of the root (":s"), else B/N.
  std::string path_of(const std::string& name) const;

  // The parent directory of name as an open descriptor, its last component
  // in *leaf; -1 with the last error set. With create the missing parents
  // are made, and with replace_files a file standing in their way goes.
  int open_parent(const std::string& name, bool create, bool replace_files, std::string* leaf) const;
  // lstat of the name beneath the base; false when it does not exist.
  bool stat_of(const std::string& name, struct stat* st) const;
  bool remove(const std::string& name) const;
  bool make_dir(const std::string& name, bool replace_files) const;
  bool rename(const std::string& from, const std::string& to) const;
  // name becomes a hard link of link beneath link_root.
  bool hard_link(const sync_target_c& link_root, const std::string& link, const std::string& name) const;
  // The link points at host_target; its reparse data names target_text.
  bool sym_link(const std::string& host_target, const std::string& target_text, const std::string& name,
                bool junction) const;
  bool create_empty_file(const std::string& name) const;
  // Removes a file (never a directory) at name; true when none is left.
  bool remove_file(const std::string& name) const;
  // Opened for writing with the share lock of a shared open, emptied; parents
  // made. -1 with the last error set (32 while someone holds it exclusively).
  // *created (when given) tells a file this call made: it has no attributes
  // yet, and no lock either (nobody else can have opened it).
  // A file found there is written over in place instead (its blocks kept) when
  // kept_size is given and the may_keep of overwrite_in_place answers true:
  // *kept_size is then its size, which the caller cuts to what it writes.
  // *found (when given): the file was there at its name, which this call left
  // as it was (nothing made or replaced on the way).
  int open_for_write(const std::string& name, bool* created = nullptr, int64_t* kept_size = nullptr,
                     bool* found = nullptr) const;
  void overwrite_in_place(std::function<bool()> may_keep) { _may_keep = std::move(may_keep); }
  // A file found at its name and written (open_for_write's found) is given up
  // with its share lock to keep, once written: true when keep took fd.
  void keep_written(std::function<bool(int)> keep) { _keep_written = std::move(keep); }
  bool hand_over(int fd) const;
  // The host file holding a named stream ("f:s", ":s" of the base), made
  // when missing; the owner must exist beneath the base.
  bool stream_data_path(const std::string& name, std::string* host) const;
  // Owner, last-write time and attributes; a link gets owner and time only.
  bool apply_attributes(const std::string& name, const change_attr_sync_event_c& event) const;
  // The same on a file this target opened (open_for_write), its time last;
  // created: open_for_write made it (no kept attribute word to read);
  // as_made: nothing changed its owner or mode since (the owner and mode of
  // the files made before it in the same kept parent hold for it too).
  bool apply_attributes_to(int fd, const change_attr_sync_event_c& event, bool created = false,
                           bool as_made = false) const;
  // The directory at name (the base itself for "") takes the time, to the
  // second when the fraction is unknown (a time within that second stays);
  // anything but a directory there is refused, a link never followed.
  // *changed (when given): the time was written, not found as it should be.
  bool set_dir_time(const std::string& name, int64_t mtime, uint32_t mtime_ns, bool* changed = nullptr) const;
  // The file (or stream) is complete: its in-place mark goes, its data on disk first.
  bool complete_in_place(const std::string& name) const;
  bool apply_security(const std::string& name, file_security_c& security) const;
  bool apply_security_to(int fd, file_security_c& security) const;
  // The Windows attributes the name has now.
  bool attributes_of(const std::string& name, uint32_t* attributes) const;
  // Moves a host file that lies beneath the root (".zktmp/...") onto name.
  bool rename_in_from(const sync_target_c& from_dir, const std::string& from, const std::string& name) const;

  // While on, open_for_write keeps the last parent directory it walked to
  // open for the next file beneath it (most files of a job share one).
  // forget_parent drops it: the caller does before anything that may move or
  // remove a directory.
  void keep_parent(bool on);
  void forget_parent() const;

 private:
  // The parent directory of the last file open_for_write opened, relative to the base.
  bool _keep_parent = false;
  mutable std::string _kept_parent;
  mutable int _kept_fd = -1;
  // Owner and mode of the first file open_for_write made in the kept parent,
  // as it was made: every later one there is made alike (the same directory,
  // process and file system) and is not looked at again.
  struct made_s {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
  };
  mutable made_s _made;
  // The file open_for_write last made in the kept parent, until its attributes.
  mutable int _made_fd = -1;
  std::function<bool()> _may_keep;
  std::function<bool(int)> _keep_written;
  std::string _base;
  std::string _host;
  int _fd = -1;
};
