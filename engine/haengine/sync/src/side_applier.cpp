/*
 * Applies jobs on a thread of its own while the caller goes on with other work. _hand holds the
 * jobs in the order given: the first _applied of them are done, the next one is being applied, and
 * collecting takes from the front, so jobs come back in that order. Before giving a job, a caller
 * can ask whether its names can be listed, whether they meet each other, and whether they conflict
 * with jobs in hand. _lock guards the queue, the count and the stop flag, but isn't held while a
 * job is applied.
 */
#include "sync/side_applier.h"

#include <algorithm>
#include <string_view>

#include "sync/sync_steps.h"

namespace {

// The vector must be sorted bytewise, as sort_unique() leaves it, or the binary search misses
// names.
bool holds(const std::vector<std::string_view>& sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

void sort_unique(std::vector<std::string_view>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

// Each directory above name ("a/b/c": "a/b", "a"; a name beneath the root has
// none), as views into name.
template <typename F>
void for_each_dir_above(std::string_view name, F&& f) {
  for (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    f(name.substr(0, slash));
  }
}

// The directory part of name ("a/b/c": "a/b"; none beneath the root).
std::string_view dir_part(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

}  // namespace

side_applier_c::side_applier_c(std::unique_ptr<sync_job_driver_i> driver, sync_steps_c* steps, size_t depth,
                               std::function<void()> done)
    : _driver(std::move(driver)), _steps(steps), _depth(depth ? depth : 1), _done(std::move(done)) {
  // Started last, as _run() uses the other members at once.
  _thread = std::thread([this] { _run(); });
}

side_applier_c::~side_applier_c() {
  {
    std::lock_guard<std::mutex> hold(_lock);
    // Set under the lock, so the thread can't test the flag, miss the change and then sleep
    // through the notification. The join lasts until the jobs already given are applied.
    _stop = true;
  }
  _changed.notify_all();
  _thread.join();
}

// The views point into the job's events, so they are good only as long as the job lives. On false
// the vector may hold a part of the names and must not be used.
bool side_applier_c::names_of(const sync_job_c& job, std::vector<std::string_view>* names) {
  names->clear();
  if (!job.aggregate || job.last_job || job.events().empty()) return false;
  names->reserve(job.events().size());
  for (const sync_job_event_c* e : job.events()) {
    if (e->get_type() != sync_job_event_c::update_file_t || e->file_name.empty() ||
        e->file_name.find(':') != std::string::npos)
      return false;
    names->push_back(e->file_name);
  }
  return true;
}

// True when a name occurs twice or is a directory above another: "a/b" and "a/b/c" meet, "a/b" and
// "a/c" don't.
bool side_applier_c::names_meet(const std::vector<std::string_view>& names) {
  std::vector<std::string_view> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return true;
  bool met = false;
  for (const std::string_view& n : names)
    for_each_dir_above(n, [&](std::string_view d) { met = met || holds(sorted, d); });
  return met;
}

// Held "a/b/c" has the directories "a" and "a/b". A new "a/b" is found among these, and a new
// "a/b/c/d" has the held name above it, so both conflict; "a/x" doesn't. Jobs applied but not yet
// collected still count.
bool side_applier_c::conflicts(const std::vector<std::string_view>& names) const {
  std::lock_guard<std::mutex> hold(_lock);
  for (const entry_s& e : _hand) {
    // A job's names come a directory at a time: the directories above a name
    // are looked at once for its run of names.
    const std::string_view* last = nullptr;
    for (const std::string_view& n : names) {
      if (holds(e.names, n) || holds(e.dirs, n)) return true;
      if (last && dir_part(*last) == dir_part(n)) continue;
      last = &n;
      bool met = false;
      for_each_dir_above(n, [&](std::string_view d) { met = met || holds(e.names, d); });
      if (met) return true;
    }
  }
  return false;
}

bool side_applier_c::idle() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _hand.empty();
}

bool side_applier_c::has_room() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _hand.size() < _depth;
}

bool side_applier_c::has_done() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _applied > 0;
}

// Null means the job was taken; otherwise the caller gets its own job back, because it was empty
// or the queue is full. The views stay good after the move, as the pointer moves and not the job.
std::unique_ptr<side_applier_c::held_s> side_applier_c::give(std::unique_ptr<held_s> held) {
  if (!held || !held->job) return held;
  // The sets are built before the lock: conflicts() and the applier wait for no copying.
  entry_s entry;
  entry.names = held->names;
  sort_unique(&entry.names);
  const std::string_view* last = nullptr;
  for (const std::string_view& n : held->names) {
    if (last && dir_part(*last) == dir_part(n)) continue;
    last = &n;
    for_each_dir_above(n, [&](std::string_view d) { entry.dirs.push_back(d); });
  }
  sort_unique(&entry.dirs);
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_hand.size() >= _depth) return held;
    entry.held = std::move(held);
    _hand.push_back(std::move(entry));
  }
  _changed.notify_all();
  return nullptr;
}

std::unique_ptr<side_applier_c::held_s> side_applier_c::collect(bool wait) {
  std::unique_lock<std::mutex> hold(_lock);
  // Without this test a waiting caller with nothing in hand would sleep with no job to wake it.
  if (_hand.empty()) return nullptr;
  if (wait) _changed.wait(hold, [&] { return _applied > 0; });
  if (!_applied) return nullptr;
  std::unique_ptr<held_s> done = std::move(_hand.front().held);
  _hand.pop_front();
  --_applied;
  return done;
}

std::vector<std::unique_ptr<side_applier_c::held_s>> side_applier_c::collect_all(bool wait) {
  std::vector<std::unique_ptr<held_s>> done;
  std::unique_lock<std::mutex> hold(_lock);
  if (wait) _changed.wait(hold, [&] { return _applied == _hand.size(); });
  for (; _applied; --_applied) {
    done.push_back(std::move(_hand.front().held));
    _hand.pop_front();
  }
  return done;
}

void side_applier_c::_run() {
  std::unique_lock<std::mutex> hold(_lock);
  for (;;) {
    // Every job given is applied, also when a stop comes with it: its collector waits for it.
    _changed.wait(hold, [&] { return _stop || _applied < _hand.size(); });
    // Reached only by a stop, since the wait otherwise ends with a job to do.
    if (_applied == _hand.size()) return;
    // Entries behind it may come and go meanwhile; this one stays until it is marked done.
    sync_job_c* job = _hand[_applied].held->job.get();
    hold.unlock();
    if (_steps) _steps->begin(sync_steps_c::jobs);
    const bool applied = sync_job_executor_c(_driver.get()).execute_job(*job);
    if (_steps) _steps->end(sync_steps_c::jobs);
    hold.lock();
    // The index still names the same entry: collecting lowers _applied with each one popped. With
    // two done the job is at 2; after one is collected, both are 1.
    _hand[_applied].held->applied = applied;
    ++_applied;
    _changed.notify_all();
    if (_done) {
      // Called without the lock, so the callback may itself collect or give.
      hold.unlock();
      _done();
      hold.lock();
    }
  }
}
