// Which files are being written while their records may not be on the disk
// yet, kept on the disk itself (as a block device keeps an activity log of
// the regions in flight): journals are synced when an application asks and
// at a bounded interval, never per write, and after an unclean stop of the
// host the files this log names are synchronised again instead.
//
// A file enters once per period, durably, before its first change of the
// period goes on; a period ends when the journal store's durer begins one of
// its passes (begin_pass), which returns once every change entered in the
// ended period has been made and journalled; the pass then makes those
// records durable and syncs the volumes the files live on. Two
// logs alternate (<dir>/activity.0 and .1): the current period's, and the one
// the running pass covers; a log is emptied when its period comes round
// again, if the pass that covered it succeeded.
//
// The clean-stop mark (<dir>/running, holding the boot's id) tells a stop of
// the host (another boot id) from one of the daemon alone, whose writes the
// page cache still holds: after the former the logs' files are left over for
// synchronisation, after the latter everything is synced at the start.
//
//   activity_log_c log(plat::host_path("vazed/activity"));
//   if (!log.open(&why)) ...
//   { auto e = log.enter(group, path); if (!e.ok()) return -EIO; ...change, record... }
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <condition_variable>
#include <set>
#include <string>
#include <utility>

namespace vazed {

// The files an activity log's text names, by group. A torn or foreign tail is left out.
std::map<uint16_t, std::set<std::string>> parse_activity(const std::string& text);
// One entry of the log's text.
std::string activity_line(uint16_t group, const std::string& path);

class activity_log_c {
 public:
  // boot_id: this boot's (empty: the kernel's).
  explicit activity_log_c(std::string dir, std::string boot_id = {});
  ~activity_log_c();
  activity_log_c(const activity_log_c&) = delete;
  activity_log_c& operator=(const activity_log_c&) = delete;

  // Reads what the run before left, sets the mark; false with the reason.
  bool open(std::string* why);
  // The run before ended with the host, unclean: left_over() names what it was writing.
  bool host_stopped_uncleanly() const { return _unclean_host; }
  // The files of group that run was writing (kept on disk until a clean stop).
  std::set<std::string> left_over(uint16_t group) const;
  // Those of every group: the engine numbers its groups afresh at each start.
  std::set<std::string> left_over_any() const;
  // Every record is durable and the daemon stops: the mark and the logs go.
  void close_clean();

  // Holds its period open until destroyed.
  class entry_c {
   public:
    entry_c() = default;
    entry_c(entry_c&& o) noexcept : _log(std::exchange(o._log, nullptr)), _period(o._period), _ok(o._ok) {}
    entry_c& operator=(entry_c&&) = delete;
    ~entry_c();
    // False when the entry could not be made durable: the change must not go on.
    bool ok() const { return _ok; }

   private:
    friend class activity_log_c;
    entry_c(activity_log_c* log, uint64_t period, bool ok) : _log(log), _period(period), _ok(ok) {}
    activity_log_c* _log = nullptr;
    uint64_t _period = 0;
    bool _ok = true;
  };
  // Before a change of path in group: its entry is on the disk when this returns.
  entry_c enter(uint16_t group, const std::string& path);

  // A pass begins: new entries go to the next period; returns once every
  // change entered in the period that ended has finished.
  void begin_pass();
  // The pass made every record before it durable (ok) or not.
  void end_pass(bool ok);
  // Files entered in the current period: without, a period's end has nothing to cover.
  bool has_entries();

 private:
  void leave(uint64_t period);
  std::string log_path(uint64_t period) const;

  const std::string _dir;
  std::string _boot_id;
  bool _unclean_host = false;
  std::map<uint16_t, std::set<std::string>> _left_over;
  int _fd[2] = {-1, -1};

  std::mutex _mu;  // everything below
  std::condition_variable _cv;  // an entry became durable, or a change of a period ended
  uint64_t _period = 0;
  int64_t _size[2] = {0, 0};
  bool _emptying = false;  // the next period's log is being emptied: no entry meanwhile
  bool _covered[2] = {true, true};  // the log's last period was made durable by its pass
  // The current period's entries: true once durable.
  std::map<std::pair<uint16_t, std::string>, bool> _entries;
  std::map<uint64_t, uint64_t> _changing;  // period -> changes entered and not finished
};

}  // namespace vazed
