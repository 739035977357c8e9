/*
 * Matches each change on a mount against the registered roots, holds it back while its volume or
 * scenario has to keep still, runs it and appends a record for each matching group and volume.
 * Groups hold volumes, volumes hold roots, and a root belongs to a scenario. _mu guards this
 * registry, the scenario states and the counts of changes in flight, and is released while the
 * operation and its journal writes run. Calls that take groups, volumes or roots away do so first
 * and then drain, so changes matched earlier can finish. The waits share _cv, so code that alters
 * a waited-on condition has to notify it.
 */
#include "vazed/capture_policy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "journal/journal_event.h"
#include "platform/host_names.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "utl/file_mode.h"
#include "vazed/event_queue.h"
#include "vazed/fuse_fs.h"
#include "vazed/activity_log.h"
#include "vazed/journal_store.h"

namespace vazed {
namespace {

// Is path the root's pattern or below it?
bool under(const std::string& path, const std::string& pattern) {
  // The test below would want a slash right after the pattern and so miss "/a".
  if (pattern == "/") return true;
  std::string pat = pattern;
  while (pat.size() > 1 && pat.back() == '/') pat.pop_back();
  // The byte after the prefix has to be a slash or the end: "/a/b/" covers "/a/b" and "/a/b/c" but
  // not "/a/bc".
  return path.size() >= pat.size() && path.compare(0, pat.size(), pat) == 0 &&
         (path.size() == pat.size() || path[pat.size()] == '/');
}

// The process (thread group) of a thread; 0 when it is gone.
uint32_t process_of(uint32_t tid) {
  // /proc answers for a thread's id too, and the Tgid line there gives the process, which is what
  // freezer_pid is compared with.
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 5, "Tgid:") == 0) return static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
  return 0;
}

}  // namespace

std::string host_of_kernel_path(const std::string& kernel) {
  // Only the kernel's \??\ (or \\?\) form of a drive or volume: any other text would
  // pass through as a host path, relative to wherever the daemon runs.
  if (kernel.size() < 4 || kernel[0] != '\\' || (kernel[1] != '?' && kernel[1] != '\\') || kernel[2] != '?' ||
      kernel[3] != '\\')
    return {};
  std::string p = kernel;
  p[1] = '\\';
  std::string host;
  if (!plat::map_engine_path(p, &host, true)) return {};
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

capture_policy_c::capture_policy_c(journal_store_c& store, event_queue_c& events, uint32_t approval_timeout_ms,
                                   uint32_t freeze_limit_ms)
    : _store(store), _events(events), _approval_timeout_ms(approval_timeout_ms), _freeze_limit_ms(freeze_limit_ms) {}

void capture_policy_c::start() {
  std::lock_guard<std::mutex> g(_mu);
  _stopping = false;
}

void capture_policy_c::stop() {
  std::lock_guard<std::mutex> g(_mu);
  // Held changes, renames awaiting approval and drains all test this flag, so on a stop the
  // waiting changes go on and are made, not refused.
  _stopping = true;
  _cv.notify_all();
}

// change tests this before anything else and then waits on a condition that is never true. Its
// callers stay blocked until the process ends, and stop does not release them.
void capture_policy_c::hold_changes_for_good() {
  std::lock_guard<std::mutex> g(_mu);
  _hold_for_good = true;
}

void capture_policy_c::clear() {
  std::unique_lock<std::mutex> lock(_mu);
  // With no groups a new change matches nothing, so the counts of changes in flight can only fall
  // until a group is created again.
  _groups.clear();
  _states.clear();
  _open_files.clear();
  _pending.clear();
  _cv.notify_all();
  // Stopping or not: each ends within its own operation and journal write.
  _cv.wait(lock, [&] { return _in_flight.empty(); });
}

// ---- the registry

uint32_t capture_policy_c::create_group(const request_s& q) {
  if (q.group_id == 0) return plat::ERROR_INVALID_PARAMETER;
  const std::string host = host_of_kernel_path(q.text);
  {
    std::lock_guard<std::mutex> g(_mu);
    if (_groups.count(q.group_id)) return plat::ERROR_ALREADY_EXISTS;
    if (host.empty()) return plat::ERROR_PATH_NOT_FOUND;
    // Without volumes yet it matches no change before the store knows it.
    _groups[q.group_id].flags = q.value32;
  }
  _store.add_group(q.group_id, host);
  return 0;
}

uint32_t capture_policy_c::delete_group(uint16_t group) {
  std::unique_lock<std::mutex> lock(_mu);
  // Taken out first, so new changes no longer match the group, while the node keeps its volumes,
  // roots and flags to be put back if the store fails to remove it.
  auto node = _groups.extract(group);
  if (node.empty()) return plat::ERROR_NOT_FOUND;
  // Changes held by a freeze of this group match afresh without it and go on.
  _cv.notify_all();
  drain(lock, [&](const key_t& k) { return k.first == group; });
  lock.unlock();
  // Its last journal is closed, synced and announced before the group goes.
  const uint32_t rc = _store.remove_group(group);
  lock.lock();
  if (rc) {
    _groups.insert(std::move(node));
    return rc;
  }
  // The states go only once the removal has succeeded, since a group that is put back still needs
  // its freezes and marks.
  std::erase_if(_states, [&](const auto& s) { return s.first.first == group; });
  _cv.notify_all();
  return 0;
}

uint32_t capture_policy_c::add_root_dirs(const request_s& q) {
  // Checked whole before anything changes.
  std::vector<std::string> dirs;
  for (const auto& v : q.volumes) dirs.push_back(host_of_kernel_path(v.guid_path));
  std::lock_guard<std::mutex> lock(_mu);
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  group_s& g = it->second;
  for (const auto& dir : dirs)
    if (dir.empty()) return plat::ERROR_PATH_NOT_FOUND;
  const bool merge = (g.flags & group_flag_merge_roots) != 0;
  for (size_t i = 0; i < q.volumes.size(); ++i) {
    const auto& v = q.volumes[i];
    auto vol = std::find_if(g.volumes.begin(), g.volumes.end(), [&](const volume_s& x) { return x.id == v.id; });
    if (vol == g.volumes.end()) {
      // A volume already known keeps its host directory, and the request only adds roots to it.
      g.volumes.push_back(volume_s{v.id, v.guid_path, dirs[i], {}});
      vol = std::prev(g.volumes.end());
    }
    for (const auto& r : v.roots) {
      const bool same = std::any_of(vol->roots.begin(), vol->roots.end(), [&](const root_s& x) {
        return x.id == r.id && x.scenario_id == r.scenario_id;
      });
      // With the merge flag, a root whose id and scenario are both present keeps its old pattern.
      // The same id under another scenario is added either way.
      if (!(merge && same)) vol->roots.push_back(root_s{r.id, r.scenario_id, r.pattern});
    }
  }
  return 0;
}

uint32_t capture_policy_c::remove_root_dirs(const request_s& q) {
  std::unique_lock<std::mutex> lock(_mu);
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  // Filter strings are not applied here; whole roots go. A root id is unique in its group.
  for (const auto& e : q.removals)
    if (!(e.kind & removal_whole_root))
      for (auto& v : it->second.volumes) std::erase_if(v.roots, [&](const root_s& r) { return r.id == e.id; });
  // Waits for the whole group: _in_flight is keyed by group and scenario and does not tell which
  // root a change matched.
  drain(lock, [&](const key_t& k) { return k.first == q.group_id; });
  return 0;
}

uint32_t capture_policy_c::remove_volume(uint16_t group, uint16_t volume) {
  std::unique_lock<std::mutex> lock(_mu);
  auto it = _groups.find(group);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  auto& vols = it->second.volumes;
  const size_t before = vols.size();
  std::erase_if(vols, [&](const volume_s& v) { return v.id == volume; });
  if (vols.size() == before) return plat::ERROR_NOT_FOUND;
  drain(lock, [&](const key_t& k) { return k.first == group; });
  return 0;
}

// Suspend and skip-written-data are marked in the journal between the writes
// around them: the scenario's changes wait while the mark is written.
uint32_t capture_policy_c::mark(uint16_t group, uint32_t scenario, bool suspend, bool on,
                                std::unique_lock<std::mutex>& lock) {
  const key_t key{group, scenario};
  // Raised before the drain: held reports the scenario as held from here on, so new changes of it
  // wait and those in flight can run out.
  ++_states[key].marking;
  drain(lock, [&](const key_t& k) { return k == key; });
  // Looked up again, because the drain gives up _mu and the state may have been erased meanwhile.
  scenario_state_s& st = _states[key];
  if (suspend)
    st.suspended = on;
  else
    st.skip_data = on;
  lock.unlock();
  change_state_event_c e;
  e.type = record_change_state;
  e.app_type = scenario;
  e.state = suspend ? marked_suspend : marked_skip_write_data;
  e.set_or_unset = on ? 1 : 0;
  // The mark is still counted during the append, so its record comes after the writes that were
  // drained and before those waiting, unless capture is stopping. When the append fails the new
  // state stays set and the caller gets an I/O error.
  const uint32_t rc = _store.append(group, &e, journal_store_c::stamp_e::now) ? plat::ERROR_IO_DEVICE : 0;
  lock.lock();
  auto it = _states.find(key);
  // The state may have been erased, or made anew with no mark counted; the test keeps the count
  // from passing below zero.
  if (it != _states.end() && it->second.marking) --it->second.marking;
  _cv.notify_all();
  return rc;
}

uint32_t capture_policy_c::change_state(uint64_t connection, uint32_t peer, const request_s& q) {
  std::unique_lock<std::mutex> lock(_mu);
  auto it = _groups.find(q.group_id);
  if (it == _groups.end()) return plat::ERROR_NOT_FOUND;
  const bool on = q.flag != 0;
  const key_t key{q.group_id, q.scenario_id};
  scenario_state_s& st = _states[key];
  switch (q.kind) {
    case state_suspend:
      return mark(q.group_id, q.scenario_id, true, on, lock);
    case state_freeze:
      // A freeze holds the scenario's writers: the log says when one began and ended.
      log_line(std::string("freeze ") + (on ? "on" : "off") + " for scenario " + std::to_string(q.scenario_id));
      st.frozen = on;
      // The connection lifts the freeze when it closes, the process id lets the freezer's own
      // changes through, and the start time below bounds how long the freeze lasts.
      st.freezer = connection;
      st.freezer_pid = peer;
      st.frozen_at = std::chrono::steady_clock::now();
      // The flag is set before the drain, so once a freeze returns no earlier change of the
      // scenario is still running, unless capture is stopping.
      if (on)
        drain(lock, [&](const key_t& k) { return k == key; });
      else
        _cv.notify_all();
      return 0;
    case state_notification:
      st.notify = on;
      st.notifier = connection;
      // Renames waiting for approval see that the mode has ended and go on.
      if (!on) _cv.notify_all();
      return 0;
    case state_stop:
      if (on) {
        // The roots go before the drain, so no new change matches the scenario, while those in
        // flight still write their records. Switching stop off changes nothing and succeeds.
        for (auto& v : it->second.volumes)
          std::erase_if(v.roots, [&](const root_s& r) { return r.scenario_id == q.scenario_id; });
        _states.erase(key);
        _cv.notify_all();
        drain(lock, [&](const key_t& k) { return k == key; });
      }
      return 0;
    case state_skip_write_data:
      return mark(q.group_id, q.scenario_id, false, on, lock);
    case state_deny_mount_point_rename:
      st.deny_mount_rename = on;
      return 0;
  }
  return plat::ERROR_INVALID_PARAMETER;
}

uint32_t capture_policy_c::approve(uint64_t notification) {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _pending.find(notification);
  if (it == _pending.end()) return plat::ERROR_NOT_FOUND;
  // The waiting rename reads the approval and erases the id itself, so an approval that comes
  // after the time limit finds nothing.
  it->second = true;
  _cv.notify_all();
  return 0;
}

bool capture_policy_c::has_group(uint16_t group) {
  std::lock_guard<std::mutex> g(_mu);
  return _groups.count(group) != 0;
}

bool capture_policy_c::volume_dir(uint16_t group, uint16_t volume, std::string* host_dir) {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _groups.find(group);
  if (it == _groups.end()) return false;
  for (const auto& v : it->second.volumes)
    if (v.id == volume) {
      *host_dir = v.host_dir;
      return true;
    }
  return false;
}

bool capture_policy_c::roots_of(uint16_t group, uint32_t scenario, std::set<std::pair<uint16_t, uint16_t>>* roots) {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _groups.find(group);
  if (it == _groups.end()) return false;
  for (const auto& v : it->second.volumes)
    for (const auto& r : v.roots)
      if (r.scenario_id == scenario) roots->insert({v.id, r.id});
  return true;
}

void capture_policy_c::opened_files(uint32_t scenario, std::vector<unsigned char>* out) {
  std::lock_guard<std::mutex> lock(_mu);
  for (const auto& [h, f] : _open_files) {
    bool held = false;
    for (const auto& [gid, g] : _groups)
      for (const auto& v : g.volumes)
        if (v.host_dir == f.mount->dir)
          for (const auto& r : v.roots)
            if (r.scenario_id == scenario && under(f.path, r.pattern)) held = true;
    if (!held) continue;
    // An entry is the path, a NUL and four bytes of process id in the host's byte order: "/a"
    // takes 2 + 1 + 4 = 7 bytes. A file is listed once, however many roots hold it.
    out->insert(out->end(), f.path.begin(), f.path.end());
    out->push_back(0);
    out->resize(out->size() + 4);
    std::memcpy(out->data() + out->size() - 4, &f.pid, 4);
  }
}

void capture_policy_c::connection_closed(uint64_t connection) {
  std::lock_guard<std::mutex> g(_mu);
  bool changed = false;
  // A requester that went never leaves a volume held.
  for (auto it = _volume_holds.begin(); it != _volume_holds.end();)
    if (it->second.connection == connection) {
      it = _volume_holds.erase(it);
      changed = true;
    } else {
      ++it;
    }
  // Only freezes and notification modes are tied to a connection. Suspend, skip and deny marks
  // outlive the one that set them.
  for (auto& [key, st] : _states) {
    if (st.frozen && st.freezer == connection) {
      st.frozen = false;
      changed = true;
    }
    // No one is left to approve what the mode asks for.
    if (st.notify && st.notifier == connection) {
      st.notify = false;
      changed = true;
    }
  }
  if (changed) _cv.notify_all();
}

// ---- capture

std::vector<capture_policy_c::match_s> capture_policy_c::matches(const mount_s* mount, const std::string& path,
                                                                 const std::string& path2) const {
  // A match stands for one group and volume, with the scenarios of the roots that hold either
  // path. A rename from inside a root to outside it, or the other way round, therefore still
  // matches.
  std::vector<match_s> out;
  for (const auto& [gid, g] : _groups)
    for (const auto& v : g.volumes) {
      if (v.host_dir != mount->dir) continue;
      match_s m{gid, v.id, {}};
      for (const auto& r : v.roots)
        if (under(path, r.pattern) || (!path2.empty() && under(path2, r.pattern))) m.scenarios.insert(r.scenario_id);
      if (!m.scenarios.empty()) out.push_back(std::move(m));
    }
  return out;
}

bool capture_policy_c::held(const std::vector<match_s>& ms, uint32_t tid, uint32_t* process,
                            std::chrono::steady_clock::time_point* until) const {
  // until receives the earliest moment at which one of the freezes lifts: with 5 s and 9 s left it
  // is the one in 5 s. It stays at zero when only a mark being written holds the change, as that
  // has no time limit.
  bool any = false;
  for (const auto& m : ms)
    for (uint32_t s : m.scenarios) {
      auto it = _states.find({m.group, s});
      if (it == _states.end()) continue;
      if (it->second.marking) any = true;
      if (!it->second.frozen) continue;
      // The freezer reads and writes its own files (its spool may lie below
      // the root) while it is frozen: holding those would hold the freezer.
      if (it->second.freezer_pid && tid) {
        if (!*process) *process = process_of(tid);
        // Passes over this freeze alone; a mark or another scenario's freeze can still hold the
        // caller.
        if (*process == it->second.freezer_pid) continue;
      }
      const auto lifts = it->second.frozen_at + std::chrono::milliseconds(_freeze_limit_ms);
      if (!any || *until == std::chrono::steady_clock::time_point{} || lifts < *until) *until = lifts;
      any = true;
    }
  return any;
}

const capture_policy_c::volume_hold_s* capture_policy_c::volume_held(const mount_s* mount) {
  auto it = _volume_holds.find(mount->dir);
  if (it == _volume_holds.end() || it->second.lifted) return nullptr;
  if (std::chrono::steady_clock::now() < it->second.lifts) return &it->second;
  // No timer ends a hold: a change that meets it past its limit marks it lifted. The entry stays
  // in the map so that release_volume can tell the owner the limit was reached.
  it->second.lifted = true;
  log_line("the hold of " + mount->dir + " reached its limit without a release; it is lifted");
  _cv.notify_all();
  return nullptr;
}

uint32_t capture_policy_c::hold_volume(uint64_t connection, const std::string& host_dir, uint32_t limit_ms) {
  std::unique_lock<std::mutex> lock(_mu);
  if (_stopping) return plat::ERROR_NOT_READY;
  auto it = _volume_holds.find(host_dir);
  if (it != _volume_holds.end() && !it->second.lifted && it->second.connection != connection)
    return plat::ERROR_BUSY;
  volume_hold_s h;
  h.connection = connection;
  // The limit runs from here and covers the wait below too: of 5000 ms, a change that takes 2000
  // ms to end leaves the caller 3000 ms.
  h.lifts = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // In the map before the wait, so new changes stop in wait_while_held and those in flight on this
  // directory can run out. The same connection asking again replaces its hold and starts a new
  // limit.
  _volume_holds[host_dir] = h;
  // The wait leaves _mu free: readers never take it, and the changes in flight end.
  const bool drained = _cv.wait_until(lock, h.lifts, [&] {
    auto at = _volume_holds.find(host_dir);
    return _stopping || at == _volume_holds.end() || at->second.connection != connection ||
           !_volume_in_flight.count(host_dir);
  });
  auto at = _volume_holds.find(host_dir);
  // While _mu was free the hold may have gone with its connection or passed to another one.
  if (at == _volume_holds.end() || at->second.connection != connection) return plat::ERROR_NOT_READY;
  if (!drained || _stopping) {
    // Withdrawn on failure, or changes would stay blocked for a caller that was told it has no
    // hold.
    _volume_holds.erase(at);
    _cv.notify_all();
    return drained ? plat::ERROR_NOT_READY : plat::ERROR_TIMEOUT;
  }
  return 0;
}

uint32_t capture_policy_c::release_volume(uint64_t connection, const std::string& host_dir) {
  std::lock_guard<std::mutex> g(_mu);
  auto it = _volume_holds.find(host_dir);
  if (it == _volume_holds.end() || it->second.connection != connection) return plat::ERROR_NOT_FOUND;
  // The clock is asked as well, since no change may have come by to mark the hold lifted. The
  // error tells the owner that files could have changed before the release.
  const bool lifted = it->second.lifted || std::chrono::steady_clock::now() >= it->second.lifts;
  _volume_holds.erase(it);
  _cv.notify_all();
  return lifted ? plat::ERROR_TIMEOUT : 0;
}

void capture_policy_c::wait_while_held(std::unique_lock<std::mutex>& lock, mount_s* mount, const change_s& c,
                                       uint32_t* process) {
  // A freeze holds changes until thawed, stopped, its connection goes or it lifts itself.
  while (!_stopping) {
    // Everything is tested afresh after each wake: _cv is shared, and roots, holds and freezes can
    // change while _mu is free.
    if (const volume_hold_s* h = volume_held(mount)) {
      // Copied first, as the hold h points to may be erased once the wait releases _mu.
      const auto lifts = h->lifts;
      _cv.wait_until(lock, lifts);
      continue;
    }
    std::chrono::steady_clock::time_point until{};
    if (!held(matches(mount, c.path, c.path2), c.pid, process, &until)) return;
    if (until == std::chrono::steady_clock::time_point{})
      _cv.wait(lock);  // a mark being written: a moment
    else if (_cv.wait_until(lock, until) == std::cv_status::timeout)
      lift_overdue_freezes();
  }
}

void capture_policy_c::lift_overdue_freezes() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [key, st] : _states) {
    // Goes through all scenarios, not just those of the change that timed out, so one call lifts
    // each freeze that is overdue.
    if (!st.frozen || now < st.frozen_at + std::chrono::milliseconds(_freeze_limit_ms)) continue;
    st.frozen = false;
    // The scenario hears of it: its snapshot may not match the journals from here on.
    log_line("the freeze of scenario " + std::to_string(key.second) + " held changes for " +
             std::to_string(_freeze_limit_ms) + " ms without a thaw; it is lifted");
    // The limit is sent in whole seconds, rounded down: 2500 ms goes out as "2".
    _events.push_general(plat::capture::general_message, key.first,
                         {"WR03008", std::to_string(key.second), std::to_string(_freeze_limit_ms / 1000)});
  }
  _cv.notify_all();
}

bool capture_policy_c::notified(const std::vector<match_s>& ms, uint32_t* scenario) const {
  auto notify = [&](uint16_t group, uint32_t s) {
    auto it = _states.find({group, s});
    return it != _states.end() && it->second.notify;
  };
  bool any = false;
  for (const auto& m : ms)
    for (uint32_t s : m.scenarios) any = any || notify(m.group, s);
  // The notification names the first group's last notified scenario.
  if (any)
    for (uint32_t s : ms.front().scenarios)
      if (notify(ms.front().group, s)) *scenario = s;
  return any;
}

bool capture_policy_c::in_flight(const std::function<bool(const key_t&)>& touches) const {
  for (const auto& [k, n] : _in_flight)
    if (touches(k)) return true;
  return false;
}

void capture_policy_c::drain(std::unique_lock<std::mutex>& lock, const std::function<bool(const key_t&)>& touches) {
  // Stopping ends the wait even with changes still in flight. _mu is given up meanwhile, so
  // iterators and references taken before the call have to be looked up again after it.
  _cv.wait(lock, [&] { return _stopping || !in_flight(touches); });
}

// Runs op, the change itself, and returns its result, or -EIO without running it when the activity
// log or the journal is not ready. The caller's data behind c has to stay valid until then, as the
// records are made from it after op.
int capture_policy_c::change(mount_s* mount, const change_s& c, const std::function<int()>& op) {
  std::unique_lock<std::mutex> lock(_mu);
  if (_hold_for_good) _cv.wait(lock, [] { return false; });
  uint32_t process = 0;  // of the calling thread: looked up once, and only when a freeze is met
  wait_while_held(lock, mount, c, &process);
  uint32_t scenario = 0;
  // A rename the notification mode was told of: told again once it is done
  // or failed, so that a reader of the old name waits no longer.
  std::vector<unsigned char> told;
  if (c.type == record_rename && !_stopping) {
    auto ms = matches(mount, c.path, c.path2);
    if (notified(ms, &scenario)) {
      const auto& m = ms.front();
      const uint64_t id = _next_notification++;
      // The id lies at 0, the type at 8, the state at 9, the group at 12 and the volume at 14,
      // followed by two path fields and the scenario. The buffer starts zeroed and a path is cut
      // to one byte less than its field, so a NUL always ends it.
      std::vector<unsigned char> ev(notification_size, 0);
      std::memcpy(ev.data(), &id, 8);
      ev[8] = record_rename;
      ev[9] = notification_waits;
      std::memcpy(ev.data() + 12, &m.group, 2);
      std::memcpy(ev.data() + 14, &m.volume_id, 2);
      const std::string from = plat::engine_name(c.path), to = plat::engine_name(c.path2);
      std::memcpy(ev.data() + notification_paths_at, from.data(), std::min(from.size(), notification_path_field - 1));
      std::memcpy(ev.data() + notification_paths_at + notification_path_field, to.data(),
                  std::min(to.size(), notification_path_field - 1));
      std::memcpy(ev.data() + notification_paths_at + 2 * notification_path_field, &scenario, 4);
      // Entered before the wait frees _mu, or an approval would find no such id.
      _pending[id] = false;
      // A copy for the second notice, which keeps the id and changes only the state byte.
      told = ev;
      _events.push_notification(std::move(ev));
      // Approved, or no longer asked for: the mode ended (its connection went).
      const bool approved = _cv.wait_for(lock, std::chrono::milliseconds(_approval_timeout_ms), [&] {
        uint32_t ignored = 0;
        return _stopping || _pending[id] || !notified(matches(mount, c.path, c.path2), &ignored);
      });
      _pending.erase(id);
      if (!approved)
        _events.driver_error(m.group, "rename of " + c.path + " to " + c.path2 + " was not approved within " +
                                          std::to_string(_approval_timeout_ms) + " ms; it goes on");
      // A freeze or a hold may have begun while the rename waited for its approval.
      wait_while_held(lock, mount, c, &process);
    }
  }
  // Matched again, as the roots may have changed during the waits. _mu is not given up from here
  // until the counts are raised, so a hold or freeze either finds this change in flight or has
  // already stopped it.
  const auto ms = matches(mount, c.path, c.path2);
  ++_volume_in_flight[mount->dir];
  std::vector<target_s> targets;
  for (const auto& m : ms) {
    // Bytes are left out only when every scenario holding the file skips them.
    bool skip = true;
    for (uint32_t s : m.scenarios) {
      auto it = _states.find({m.group, s});
      // A scenario without a state counts as one that wants the bytes.
      if (it == _states.end() || !it->second.skip_data) skip = false;
      ++_in_flight[{m.group, s}];
    }
    targets.push_back({m.group, m.volume_id, skip});
  }
  lock.unlock();
  // The journal is ready before the change, so no change is made that cannot
  // be recorded. No lock is held across the operation: the kernel already
  // keeps operations on one file or directory apart, so their records keep
  // their order.
  bool ready = true;
  // The names a power loss could leave changed without their records on the
  // disk are on it first, kept until the records are durable.
  std::vector<activity_log_c::entry_c> active;
  if (activity_log_c* log = _store.activity())
    for (const auto& t : targets)
      for (const std::string* name : {&c.path, &c.path2})
        if (!name->empty() && ready) {
          // The entries live until this function returns, so a begin_pass of the log that ends
          // their period waits until the records below have been appended.
          active.push_back(log->enter(t.group, *name));
          ready = active.back().ok();
        }
  for (const auto& t : targets)
    if (ready && !_store.ensure(t.group)) ready = false;
  const int rc = ready ? op() : -EIO;
  // A failed operation leaves no record, though its names stay in the activity log.
  if (rc >= 0)
    for (const auto& t : targets) record(t, c);
  lock.lock();
  uint32_t still = 0;
  // Matched anew, so that no second notice goes out when the notification mode ended while op ran.
  if (!told.empty() && notified(matches(mount, c.path, c.path2), &still)) {
    told[9] = rc >= 0 ? notification_done : notification_failed;
    _events.push_notification(std::move(told));
  }
  bool drained = false;
  // Erased at zero, because hold_volume tests whether the entry is there and not what it counts.
  if (auto it = _volume_in_flight.find(mount->dir); it != _volume_in_flight.end() && --it->second == 0) {
    _volume_in_flight.erase(it);
    drained = true;
  }
  for (const auto& m : ms)
    for (uint32_t s : m.scenarios) {
      auto it = _in_flight.find({m.group, s});
      if (it != _in_flight.end() && --it->second == 0) {
        _in_flight.erase(it);
        drained = true;
      }
    }
  if (drained) _cv.notify_all();
  return rc;
}

namespace {

// The entry's mode, owner and modification time as the change left it: the
// record's time is the entry's own then (a time before 1970 goes as none).
uint32_t stated_mode(const change_s& c) { return file_mode_c::of_posix(c.after.st_mode); }

void state_facts(const change_s& c, journal_event_c* e, unix_facts_s* f) {
  e->time = c.after.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(c.after.st_mtim.tv_sec) : 0;
  f->present = true;
  f->uid = c.after.st_uid;
  f->gid = c.after.st_gid;
  // Dropped together with the seconds, so a fraction never stands beside a missing time.
  f->nanoseconds = e->time ? static_cast<uint32_t>(c.after.st_mtim.tv_nsec) : 0;
}

}  // namespace

void capture_policy_c::record(const target_s& t, const change_s& c) {
  // The casts below rely on the object made here being of the class that belongs to c.type, so a
  // new case has to keep that pairing.
  std::unique_ptr<journal_event_c> e(new_journal_event(c.type));
  if (!e) return;
  e->type = c.type;
  e->root_index = t.volume_id;
  // The journal carries the engine's form of the host's names.
  e->set_name(plat::engine_name(c.path).c_str());
  // Records of the entry's state keep its own time; the others the clock's.
  auto stamp = journal_store_c::stamp_e::journal;
  switch (c.type) {
    case record_create: {
      auto* cr = static_cast<create_event_c*>(e.get());
      cr->mode = c.directory ? file_mode_c::s_dir : file_mode_c::s_file;
      // Without the entry's state only file or directory is recorded, under the journal's time.
      if (c.stated) {
        cr->mode = stated_mode(c);
        state_facts(c, cr, &cr->facts);
        stamp = journal_store_c::stamp_e::own;
      }
      break;
    }
    case record_close:
      if (c.stated) {
        state_facts(c, e.get(), &static_cast<close_event_c*>(e.get())->facts);
        stamp = journal_store_c::stamp_e::own;
      }
      break;
    case record_set_reparse: {
      auto* link = static_cast<set_reparse_point_c*>(e.get());
      link->tag = set_reparse_point_c::tag_symlink;
      link->target << c.target.c_str();
      if (c.stated) {
        state_facts(c, link, &link->facts);
        stamp = journal_store_c::stamp_e::own;
      }
      break;
    }
    case record_write: {
      auto* w = static_cast<write_event_c*>(e.get());
      w->write_offset = c.offset;
      w->written_size = c.size;
      // Skipping leaves out the bytes alone: the record still tells the offset and size of the
      // write.
      if (!t.skip_data) {
        w->data = static_cast<const unsigned char*>(c.data);
        w->data_length = c.size;
      }
      break;
    }
    case record_truncate:
      static_cast<truncate_event_c*>(e.get())->new_length = c.end;
      break;
    case record_remove:
      static_cast<remove_event_c*>(e.get())->directory = c.directory ? 1 : 0;
      break;
    case record_rename: {
      auto* r = static_cast<rename_event_c*>(e.get());
      r->directory = c.directory ? 1 : 0;
      r->set_second_name(plat::engine_name(c.path2).c_str(), t.volume_id);
      break;
    }
    case record_attributes: {
      auto* ca = static_cast<change_attributes_event_c*>(e.get());
      // This record consists of the entry's state, so without it none is written.
      if (!c.stated) return;
      ca->mode = stated_mode(c);
      state_facts(c, ca, &ca->facts);
      stamp = journal_store_c::stamp_e::own;
      break;
    }
    case record_security: {
      auto* s = static_cast<change_security_event_c*>(e.get());
      s->security_information = c.security_information;
      s->directory = c.directory ? 1 : 0;
      break;
    }
    case record_zero_data: {
      auto* z = static_cast<set_zero_data_event_c*>(e.get());
      z->zero_offset = c.offset;
      z->zero_end = c.end;
      break;
    }
    case record_hardlink:
      static_cast<hardlink_event_c*>(e.get())->set_second_name(plat::engine_name(c.path2).c_str(), t.volume_id);
      break;
    default:
      break;
  }
  _store.append(t.group, e.get(), stamp);
  // One operation can call for two records, the second appended after the first by a copy with its
  // type replaced. then is cleared in the copy, or the recursion would not end.
  if (c.then == record_close) {
    change_s close = c;
    close.type = record_close;
    close.then = 0;
    record(t, close);
  } else if (c.then == record_zero_data) {
    change_s zero = c;
    zero.type = record_zero_data;
    zero.then = 0;
    record(t, zero);
  }
}

void capture_policy_c::unrecorded(mount_s* mount, const std::string& opened_as) {
  std::vector<uint16_t> groups;
  {
    std::lock_guard<std::mutex> g(_mu);
    // The groups are gathered under _mu and told after its release. The name the file was opened
    // under decides which they are.
    for (const auto& m : matches(mount, opened_as, {})) groups.push_back(m.group);
  }
  for (const uint16_t group : groups)
    _events.changes_lost(group, "a change of " + opened_as +
                                    " after its removal reached its other links unrecorded");
}

void capture_policy_c::opened(uint64_t handle, mount_s* mount, const std::string& path, uint32_t pid) {
  std::lock_guard<std::mutex> g(_mu);
  // opened_files reads the directory through this pointer, so the mount has to outlive the entry,
  // which closed or clear removes.
  _open_files[handle] = {mount, path, pid};
}

uint64_t capture_policy_c::ask_durable() { return _store.ask_durable(); }
bool capture_policy_c::wait_durable(uint64_t ticket) { return _store.wait_durable(ticket); }
void capture_policy_c::start_writeback(int fd) { _store.start_writeback(fd); }

void capture_policy_c::closed(uint64_t handle) {
  std::lock_guard<std::mutex> g(_mu);
  _open_files.erase(handle);
}

}  // namespace vazed
