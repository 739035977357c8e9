// The scenario spool: the files a scenario sends down the replica tree, each
// shared by a count of holders. Whoever is given a spool file holds one and
// releases it when done; the last release removes the entry and the file.
//
//   z_spool_file_c* f = spool.add_z_file_to_spool(message, 3);
//   f->release();  // one holder less
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mtk/mutex.h"
#include "mtk/sync.h"
#include "transport/z_file.h"

class content_map_c;
class job_bytes_c;
class rep_spool_c;
class scenario_conf_c;
class spool_stats_c;
class xml_item_c;
class z_data_c;

class spool_file_c {
 public:
  spool_file_c(rep_spool_c* spool, const char* path, uint32_t holders);
  virtual ~spool_file_c();
  spool_file_c(const spool_file_c&) = delete;
  spool_file_c& operator=(const spool_file_c&) = delete;

  // The file's path, which is also its name in the spool.
  const std::string& name() const { return _name; }
  // Bytes; -1 while not known.
  int64_t size() const { return _size; }
  void set_size(int64_t size) { _size = size; }
  virtual bool is_compressed() const { return false; }
  uint32_t holders();
  void add_holder();
  // One holder less; with the last the entry leaves the spool, the file the
  // disk, and the object is deleted.
  void release();
  // The same, but the file stays on disk.
  void release_do_not_delete_file();
  // A restored entry is listed once per holder by the queues of a saved
  // state: each listing takes one; false once none is left (a damaged state),
  // and the listing must then not be queued.
  bool take_restored_holder();

 protected:
  void _release(bool delete_file);
  // Whether the last release kept the file on disk (read in destructors).
  bool _file_kept() const { return _kept; }
  friend class rep_spool_c;
  rep_spool_c* _spool;
  std::string _name;
  mtk_crit_section_c _lock;
  uint32_t _holders;
  uint32_t _restored_holders = 0;  // taken by take_restored_holder
  int64_t _size = -1;
  std::list<spool_file_c*>::iterator _where;  // in the spool's list while there
  bool _listed = false;
  bool _kept = false;
};

// A spool file with its file message and, for map files, its content map (owned).
class z_spool_file_c : public spool_file_c {
 public:
  z_spool_file_c(rep_spool_c* spool, const z_file_c& message, uint32_t holders, content_map_c* map = nullptr);
  // The message's value tree taken, not copied.
  z_spool_file_c(rep_spool_c* spool, z_file_c&& message, uint32_t holders);
  ~z_spool_file_c() override;
  z_file_c& message() { return _message; }
  int32_t kind() const { return _message.type(); }
  content_map_c* map() const { return _map; }
  bool is_compressed() const override { return _message.compr() == z_file_c::compr_package; }
  // The senders of one file (one per kid, each on its own thread) read and
  // change its message under this lock; a send goes out from a copy taken
  // under it, never from the message itself.
  std::mutex& message_lock() { return _message_lock; }
  // A map of a kind that gives no sender a reader of its own is read by one
  // sender at a time, under this lock.
  std::mutex& shared_map_lock() { return _shared_map_lock; }
  // The master's changed-files record counted this many notes once the
  // journal's names were in it (0: none noted).
  uint64_t changed_note() const { return _changed_note.load(std::memory_order_acquire); }
  void set_changed_note(uint64_t note) { _changed_note.store(note, std::memory_order_release); }
  // This host's tree holds the journal's changes (applied here, or dropped
  // because a synchronisation of this host brings them): a replica
  // synchronised from this tree needs it no more.
  // A compressed copy shares its source's mark (set before it is handed on).
  bool in_tree() const { return _in_tree->load(std::memory_order_acquire); }
  void set_in_tree() { _in_tree->store(true, std::memory_order_release); }
  void share_in_tree(const z_spool_file_c& source) { _in_tree = source._in_tree; }
  // The file's bytes when its receiver kept them in memory (its file is then
  // empty); null: the file has them. Set once, before the entry is handed on.
  const std::shared_ptr<const job_bytes_c>& bytes() const { return _bytes; }
  void set_bytes(std::shared_ptr<const job_bytes_c> bytes) { _bytes = std::move(bytes); }

 private:
  std::shared_ptr<const job_bytes_c> _bytes;
  std::atomic<uint64_t> _changed_note{0};
  std::shared_ptr<std::atomic<bool>> _in_tree = std::make_shared<std::atomic<bool>>(false);
  std::mutex _message_lock;
  std::mutex _shared_map_lock;
  z_file_c _message;
  content_map_c* _map = nullptr;
};

class rep_spool_c {
 public:
  // Results of the limit check.
  enum check_e : int32_t {
    size_warning = 0,
    disk_share_warning = 1,
    size_exceeded = 2,
    free_space_low = 3,
    count_exceeded = 4,
    within_limits = 5,
  };

  rep_spool_c(scenario_conf_c* conf, uint64_t host_index, const char* directory, spool_stats_c* stats);
  // Forgets the entries; their files stay on disk for a later restore.
  virtual ~rep_spool_c();
  rep_spool_c(const rep_spool_c&) = delete;
  rep_spool_c& operator=(const rep_spool_c&) = delete;
  // Called after every check that finds a limit breached.
  virtual void _on_spool_exceeded() {}
  // A file was let go of (its last holder released it, or it was dropped);
  // files_left are still listed. Called outside the spool's lock.
  virtual void _on_forgotten(size_t files_left) { (void)files_left; }
  bool _compress_map(content_map_c* map, const std::string& name, const std::string& target);
  // Free bytes for this process and total bytes of the directory's volume.
  virtual bool _get_disk_free_space(const std::string& directory, uint64_t* free_bytes, uint64_t* total);

  std::string directory();
  void set_directory(const char* directory);
  // Set to make long compressions give up.
  mtk_event_c& stop_event() { return _stop; }

  spool_file_c* add_file_to_spool(const char* path);
  // size: the entry's bytes, -1 to read them from the file.
  z_spool_file_c* add_z_file_to_spool(const z_file_c& message, uint32_t holders, int64_t size = -1);
  z_spool_file_c* add_z_file_to_spool(int32_t kind, const char* path, z_data_c* values, uint32_t holders,
                                      int32_t compressed, int32_t route, uint64_t recipient);
  // Takes the map.
  z_spool_file_c* add_z_file_to_spool(int32_t kind, content_map_c* map, z_data_c* values, uint32_t holders);
  // For a caller under a lock of its own (the router's): the entry is only
  // listed, with the size measured before that lock (measure(); -1: unknown),
  // and the limit check, which reads the disk and reports, is left to
  // check_limits() once that lock is gone.
  z_spool_file_c* list_z_file(const z_file_c& message, uint32_t holders, int64_t size);
  z_spool_file_c* list_z_file(z_file_c&& message, uint32_t holders, int64_t size);
  z_spool_file_c* list_z_file(int32_t kind, content_map_c* map, z_data_c* values, uint32_t holders);
  static int64_t measure(const char* path);
  void check_limits() EXCLUDES(_lock) { _check_size_and_send_notify(); }
  // A compressed copy (".zkgz" added to the name) with the given holders,
  // added to the spool; null after notifying "ER00012" (a map entry) or
  // "ER00013" (the file), and null without a notification when stopped.
  z_spool_file_c* compress_z_file(z_spool_file_c* file, uint32_t holders);
  // The first entry of that name (case-sensitive); no holder is taken.
  spool_file_c* find_file_by_name(const char* name);
  size_t count();
  bool is_current_spool_size_permitted();
  // The process's "MaxNumFilesInSpool".
  static uint32_t max_files();
  // When a check reads the limits and the disk again (_recent_answer).
  static constexpr int64_t disk_query_bytes = int64_t(1) << 20;
  static constexpr uint32_t disk_query_checks = 16;
  static constexpr int64_t disk_query_ms = 1000;

  // "File" children with "Name", the message header "Z", "Size" and "Count".
  bool to_xml(xml_item_c* element);
  bool from_xml(xml_item_c* element);

  // How the spool reports; the router hands its own.
  using notify_t = void (*)(void* context, const char* id, const std::vector<std::string>& params);
  void set_notify(notify_t notify, void* context) {
    _notify = notify;
    _notify_context = context;
  }

 protected:
  friend class spool_file_c;
  void _add(spool_file_c* file);
  // Lists the entry and counts its size; false when the size is unknown.
  bool _list(spool_file_c* file) EXCLUDES(_lock);
  void _forget(spool_file_c* file, bool delete_file);
  void _report(const char* id, const std::vector<std::string>& params);
  // What the limits say of the spool now: configuration reads and the disk's
  // free space (free_space: -1 when the query failed). Without the lock.
  // fresh: the limits and the disk are read whatever a check read before.
  check_e _check_spool_size(int64_t& free_space, bool fresh = false) EXCLUDES(_lock);
  struct disk_answer_s {
    uint64_t threshold_mib = 0, free_threshold = 0;  // the host's settings
    bool known = false;                              // the disk answered
    bool kept = false;                               // for later checks
    uint64_t free = 0, total = 0;
    int64_t spool_size = 0;  // when it was asked
    int64_t at_ms = 0;
    uint32_t uses = 0;
  };
  // The limits and the disk's answer of the last check that read them, while
  // recent: a check (one a file listed, one a file forgotten) reads them again
  // after disk_query_bytes of the spool's own change, disk_query_checks checks
  // or disk_query_ms, and at once while the disk answered low or not at all.
  bool _recent_answer(int64_t spool_size, int64_t now, disk_answer_s* out) EXCLUDES(_disk_lock);
  // Latches the result and reports each change, outside the spool's lock: a
  // check reads the configuration and the disk, and a report goes out.
  void _check_size_and_send_notify() EXCLUDES(_lock);
  void _link(spool_file_c* file) REQUIRES(_lock);
  void _unlink(spool_file_c* file) REQUIRES(_lock);

  scenario_conf_c* _conf;
  uint64_t _host_index;
  spool_stats_c* _stats;
  mtk_crit_section_c _lock;  // guards the entries and the directory
  std::string _directory GUARDED_BY(_lock);
  std::list<spool_file_c*> _files GUARDED_BY(_lock);
  std::unordered_map<std::string, std::vector<spool_file_c*>> _by_name GUARDED_BY(_lock);
  mtk_event_c _stop;
  notify_t _notify = nullptr;
  void* _notify_context = nullptr;
  // Taken after _lock, never around a report or the disk.
  mtk_plain_mutex_c _latch_lock;
  // The latched conditions, by check result.
  bool _raised[5] GUARDED_BY(_latch_lock) = {false, false, false, false, false};

  // Never held around the disk query.
  mtk_plain_mutex_c _disk_lock;
  disk_answer_s _disk GUARDED_BY(_disk_lock);
};
