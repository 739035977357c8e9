// The raw journals of the capture groups: one open journal per group in the
// group's directory, numbered on across restarts, rotated on request.
//
// Locks: _mu guards the map of groups only; each group's own mutex guards its
// open journal and counters for the append step (and the opening of a
// journal, whose number is synced first). A rotation swaps the open journal
// out under the group's mutex and queues it for the announcer thread, which
// closes and announces closed journals strictly in the order they were
// queued, outside any group's lock. A rotation on request waits for its own
// journal's announcement; a writer waits while max_unsynced journals wait for
// theirs. Locks are taken group mutex, then _sync_mu or _dur_mu, never the
// other way.
//
// Durability follows the applications, as on the disk below: a journal is
// announced as soon as it is closed (its records are in the page cache, which
// the engine reads), and made durable by the durer thread, which syncs every
// journal not yet durable, in the order they were opened (the open ones with
// what they hold so far), then their directories: at most
// journal_cut_s::durable_within after a record was written, and at once when
// make_durable asks (an application's fsync). Each pass first begins a new
// period of the activity log, so a file leaves that log only after a pass
// covered every record of it written in the period before.
//
// For a writer that syncs, a starter thread begins the disk's writes of its
// data below and of the journals' records as they are written, so that the
// writer's next sync waits for the last of them only, not for all at once.
//
// Journals also leave by size and age: a cutter thread rotates a group's
// journal once it holds journal_cut_s::bytes (a few times that while earlier
// journals still wait for their sync) or its first record is that old, so a
// stream flows while it is written; the engine's periodic rotation stays the
// upper bound. The cutter takes _cut_mu and a group's mutex one at a time,
// never both. Once a journal is half full it makes the group's next journal
// file ahead (a spare, empty): a new name in a directory looks the directory's blocks up,
// which wait while one of them is on its way to the disk (the durer's sync
// of the directory, a busy disk: tens of ms), and an application's write
// would wait for that under the group's mutex.
//
// Files are used again: an announced journal's file gets a second name in
// the directory's held/, and once the engine deleted the journal and no
// process has the file open, the cutter renames it into the next journal's
// file, which is written over the old bytes and cut to its records at its
// close. Deleting a 4 MiB journal frees its blocks (a synchronous discard on
// a disk mounted with discard) and the next one allocates them again.
// Nothing reads a journal before its announcement; what a killed daemon left
// is cleared by the capture's next start.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class journal_event_c;

namespace vazed {

class event_queue_c;

// When the cutter hands a journal on.
struct journal_cut_s {
  int64_t bytes = int64_t(4) << 20;      // 0: no cut by size
  std::chrono::milliseconds after{100};  // 0: no cut by age
  // Records are durable at most this long after they were written; 0: each
  // journal is synced as soon as it is announced, the open one only on request.
  std::chrono::milliseconds durable_within{300};
  // With an activity log, the volumes below are synced this often, which ends
  // its period: a file stays in the log about twice this long after its last
  // change. (Their data reaches the disk by the kernel's writeback meanwhile.)
  std::chrono::milliseconds activity_period{5000};
};

class activity_log_c;

class journal_store_c {
 public:
  // Closed journals waiting for their sync before a writer waits.
  static constexpr size_t max_unsynced = 4;

  // backing maps a host path to the path its files are reached by below a
  // mount (the daemon's own files are neither captured nor routed through it).
  // Stamps are the one clock's wall time.
  // activity, when given, learns of the syncs that end its periods.
  // sync_volumes syncs the file systems the captured files live on (true when it could).
  journal_store_c(event_queue_c& events, std::function<std::string(const std::string&)> backing,
                  journal_cut_s cut = {}, activity_log_c* activity = nullptr,
                  std::function<bool()> sync_volumes = {});
  ~journal_store_c();
  journal_store_c(const journal_store_c&) = delete;
  journal_store_c& operator=(const journal_store_c&) = delete;

  // The group journals into host_dir; its journal numbers go on from the
  // last one kept on disk.
  void add_group(uint16_t id, const std::string& host_dir);
  // Finishes the group's journal (as rotate does), then forgets the group.
  uint32_t remove_group(uint16_t id);
  // Drops every group, closing their journals unsynced (the daemon detaches);
  // journals closed before are synced and announced by the time it returns.
  void clear();

  // Every record appended before the call (of every group) and the entries
  // of the journals holding them are on the disk when it returns: true, or
  // false when a sync failed (the failed journal's changes are reported lost).
  bool make_durable() { return wait_durable(ask_durable()); }
  // The same in two steps, so that a caller syncs its own file meanwhile:
  // the ticket covers what was appended before ask_durable.
  uint64_t ask_durable();
  bool wait_durable(uint64_t ticket);
  activity_log_c* activity() const { return _activity; }
  // For a writer that syncs: begins, on the starter thread and without
  // waiting, the disk's writes of fd's dirty pages (a file below; the store
  // takes a duplicate) and of every record the journals not yet durable hold.
  // Only a head start: a sync still writes whatever is left.
  void start_writeback(int fd);

  // Closes the open journal and announces it (general_journal_done,
  // or general_journal_dir_changed with new_dir when new_host_dir is given,
  // which the group journals into from then on), after every journal closed
  // before it. An empty journal is deleted and nothing announced; a directory
  // change it would have carried waits for the next journal that holds a
  // record, written in the old directory. *stamp gets T: every stamp of the
  // closed journal is at most T, and the next journal's is above it. 0 or a
  // Windows error.
  uint32_t rotate(uint16_t id, uint64_t* stamp, const std::string& new_dir = {},
                  const std::string& new_host_dir = {});

  // How a record's time is set on appending.
  enum class stamp_e {
    now,           // the clock
    journal,       // the clock, but not below the open journal's stamp
    user_event,    // as journal, and the next journal's stamp is above it
    own,           // the record's own: an entry's modification time after the change
  };
  // Opens a journal for the group when it has none. False (with a driver
  // error) when it cannot; also false for an unknown group.
  bool ensure(uint16_t id);
  // Sets the record's time and event id and appends it, opening a journal
  // when none is open. 0, ERROR_NOT_FOUND for an unknown group, or
  // ERROR_IO_DEVICE (with a driver error).
  uint32_t append(uint16_t id, journal_event_c* e, stamp_e stamp);

 private:
  struct group_s;
  struct closed_s;
  struct file_s;
  std::shared_ptr<group_s> find(uint16_t id);
  bool ensure_locked(group_s& g);
  // Called and returns with g.mu held, dropped while the file is made.
  void make_spare(group_s& g, std::unique_lock<std::mutex>& lock);
  // The spare's path, taken from the group (empty when it has none ready).
  static std::string take_spare(group_s& g);
  // A closed journal's file gets its held name.
  void hold(const closed_s& c);
  enum class held_e { free, busy, drop };
  static held_e free_to_reuse(const std::string& held);
  // The durer's descriptor of a held journal the engine deleted, dropped.
  void let_go(const std::string& held);
  bool append_locked(group_s& g, journal_event_c* e);
  // by_cutter: a cut nobody asked a stamp for keeps the next journal's floor
  // (stamps are seconds; a floor a second on per cut would run ahead of the clock).
  uint32_t finish(group_s& g, std::unique_lock<std::mutex>& lock, uint64_t* stamp, const std::string& new_dir,
                  const std::string& new_host_dir, bool by_cutter = false);
  uint64_t now() const;
  // The size at which the open journal is cut now: journal_cut_s::bytes while
  // no closed journal waits for its sync, larger while some do.
  int64_t cut_size() const;
  void cut_loop();
  void kick_cutter();
  void announce_loop();
  void announce_batch(const std::vector<std::shared_ptr<closed_s>>& batch);
  void durable_loop();
  // One pass of the durer: true when every sync of it succeeded. ends_period:
  // the activity log's period ends with it, and the volumes are synced too.
  bool durable_pass(bool ends_period);
  static bool gone(const file_s& file);
  void start_loop();
  void wait_for_syncer_room();
  // Until the journal queued as ticket (and every one before) is announced.
  void wait_synced(uint64_t ticket);

  event_queue_c& _events;
  std::function<std::string(const std::string&)> _backing;
  std::mutex _mu;  // _groups
  std::map<uint16_t, std::shared_ptr<group_s>> _groups;
  const journal_cut_s _cut;
  std::mutex _cut_mu;  // _cut_kick, _cut_stop
  std::condition_variable _cut_cv;
  bool _cut_kick = false;
  bool _cut_stop = false;
  std::thread _cutter;
  std::mutex _sync_mu;  // everything below but the thread
  std::condition_variable _sync_work;  // a journal was queued, or stop
  std::condition_variable _sync_done;  // a batch was announced
  std::deque<std::shared_ptr<closed_s>> _closed;
  size_t _syncing = 0;  // taken off _closed, not done yet
  uint64_t _queued = 0;  // journals queued ever: the last one's ticket
  uint64_t _synced = 0;  // journals announced ever
  std::atomic<size_t> _unsynced{0};  // _closed.size() + _syncing
  bool _sync_stop = false;
  std::thread _syncer;
  activity_log_c* const _activity;
  const std::function<bool()> _sync_volumes;
  std::mutex _dur_mu;  // everything below but the thread
  std::condition_variable _dur_work;  // a pass was asked for, or stop
  std::condition_variable _dur_done_cv;  // a pass ended
  std::deque<std::shared_ptr<file_s>> _files;  // journals not known durable, in the order opened
  uint64_t _dur_asked = 0;  // passes asked for ever
  uint64_t _dur_done = 0;   // the highest request a finished pass served
  uint64_t _dur_failed = 0;  // the highest request a failed pass served
  bool _dur_stop = false;
  std::thread _durer;
  std::mutex _start_mu;  // everything below but the thread
  std::condition_variable _start_work;
  std::vector<int> _start_fds;  // duplicates, closed once started
  bool _start_journals = false;
  bool _start_stop = false;
  std::thread _starter;
};

}  // namespace vazed
