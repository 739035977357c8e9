// The raw journals of the capture groups: one open journal per group in the
// group's directory, numbered on across restarts, rotated on request.
//
// Locks: _mu guards the map of groups only; each group's own mutex guards its
// open journal and counters for the append step (and the opening of a
// journal, whose number is synced first). A rotation swaps the open journal
// out under the group's mutex and queues it for the syncer thread, which
// closes, syncs and announces closed journals strictly in the order they were
// queued, outside any group's lock; so the next journal can be cut while
// earlier ones sync. A rotation on request waits for its own journal; a
// writer waits while max_unsynced journals wait for their sync. Locks are
// taken group mutex, then _sync_mu, never the other way.
//
// Journals also leave by size and age: a cutter thread rotates a group's
// journal once it holds journal_cut_s::bytes (a few times that while earlier
// journals still wait for their sync) or its first record is that old, so a
// stream flows while it is written; the engine's periodic rotation stays the
// upper bound. The cutter takes _cut_mu and a group's mutex one at a time,
// never both.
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
};

class journal_store_c {
 public:
  // Closed journals waiting for their sync before a writer waits.
  static constexpr size_t max_unsynced = 4;

  // backing maps a host path to the path its files are reached by below a
  // mount (the daemon's own files are neither captured nor routed through it).
  // Stamps are the one clock's wall time.
  journal_store_c(event_queue_c& events, std::function<std::string(const std::string&)> backing,
                  journal_cut_s cut = {});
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

  // Closes the open journal, syncs it and announces it (general_journal_done,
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
  std::shared_ptr<group_s> find(uint16_t id);
  bool ensure_locked(group_s& g);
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
  void sync_loop();
  void sync_batch(const std::vector<std::shared_ptr<closed_s>>& batch);
  void wait_for_syncer_room();
  // Until the journal queued as ticket (and every one before) is done.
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
  std::condition_variable _sync_done;  // a batch was synced
  std::deque<std::shared_ptr<closed_s>> _closed;
  size_t _syncing = 0;  // taken off _closed, not done yet
  uint64_t _queued = 0;  // journals queued ever: the last one's ticket
  uint64_t _synced = 0;  // journals done ever
  std::atomic<size_t> _unsynced{0};  // _closed.size() + _syncing
  bool _sync_stop = false;
  std::thread _syncer;
};

}  // namespace vazed
