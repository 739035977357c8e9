#include "sync/side_applier.h"

#include <algorithm>
#include <unordered_set>

#include "sync/sync_steps.h"

namespace {

// Each directory above name ("a/b/c": "a/b", "a"; a name beneath the root has none).
template <typename F>
void for_each_dir_above(const std::string& name, F&& f) {
  for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
    f(name.substr(0, slash));
  }
}

std::vector<std::unique_ptr<sync_job_driver_i>> one_driver(std::unique_ptr<sync_job_driver_i> driver) {
  std::vector<std::unique_ptr<sync_job_driver_i>> drivers;
  drivers.push_back(std::move(driver));
  return drivers;
}

}  // namespace

side_applier_c::side_applier_c(std::vector<std::unique_ptr<sync_job_driver_i>> drivers, sync_steps_c* steps,
                               size_t capacity)
    : _drivers(std::move(drivers)), _steps(steps), _capacity(std::max(capacity, _drivers.size())) {
  _threads.reserve(_drivers.size());
  for (const std::unique_ptr<sync_job_driver_i>& d : _drivers) {
    sync_job_driver_i* driver = d.get();
    _threads.emplace_back([this, driver] { _run(driver); });
  }
}

side_applier_c::side_applier_c(std::unique_ptr<sync_job_driver_i> driver, sync_steps_c* steps)
    : side_applier_c(one_driver(std::move(driver)), steps, 1) {}

side_applier_c::~side_applier_c() {
  {
    std::lock_guard<std::mutex> hold(_lock);
    _stop = true;
  }
  _changed.notify_all();
  for (std::thread& t : _threads) t.join();
}

bool side_applier_c::names_of(const sync_job_c& job, std::vector<std::string>* names) {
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

bool side_applier_c::conflicts(const std::vector<std::string>& names) const {
  // The directories above the names, made once, outside the lock the threads take.
  std::unordered_set<std::string> above;
  for (const std::string& n : names) for_each_dir_above(n, [&](std::string d) { above.insert(std::move(d)); });
  std::lock_guard<std::mutex> hold(_lock);
  if (_hand.empty()) return false;
  for (const std::string& n : names)
    if (_names.count(n) || _dirs.count(n)) return true;
  for (const std::string& d : above)
    if (_names.count(d)) return true;
  return false;
}

void side_applier_c::_count(const hand_s& h, int by) {
  auto count = [by](std::unordered_map<std::string, unsigned>& in, const std::string& key) {
    if (by > 0) {
      ++in[key];
    } else if (auto it = in.find(key); it != in.end() && --it->second == 0) {
      in.erase(it);
    }
  };
  for (const std::string& n : h.held->names) count(_names, n);
  for (const std::string& d : h.dirs) count(_dirs, d);
}

bool side_applier_c::idle() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _hand.empty();
}

bool side_applier_c::full() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _hand.size() >= _capacity;
}

std::unique_ptr<side_applier_c::held_s> side_applier_c::give(std::unique_ptr<held_s> held) {
  if (!held || !held->job) return held;
  hand_s h;
  std::unordered_set<std::string> dirs;
  for (const std::string& n : held->names)
    for_each_dir_above(n, [&](std::string d) { dirs.insert(std::move(d)); });
  h.dirs.assign(std::make_move_iterator(dirs.begin()), std::make_move_iterator(dirs.end()));
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_hand.size() >= _capacity) return held;
    h.held = std::move(held);
    _count(h, 1);
    _hand.push_back(std::move(h));
  }
  _changed.notify_all();
  return nullptr;
}

std::unique_ptr<side_applier_c::held_s> side_applier_c::collect(bool wait) {
  std::unique_lock<std::mutex> hold(_lock);
  for (;;) {
    if (_hand.empty()) return nullptr;
    const auto done = std::find_if(_hand.begin(), _hand.end(), [](const hand_s& h) { return h.done; });
    if (done != _hand.end()) {
      _count(*done, -1);
      std::unique_ptr<held_s> held = std::move(done->held);
      _hand.erase(done);
      return held;
    }
    if (!wait) return nullptr;
    _changed.wait(hold);
  }
}

void side_applier_c::_run(sync_job_driver_i* driver) {
  std::unique_lock<std::mutex> hold(_lock);
  for (;;) {
    // A job given is applied, also when a stop comes with it: its collector waits for it.
    auto next = _hand.end();
    _changed.wait(hold, [&] {
      next = std::find_if(_hand.begin(), _hand.end(), [](const hand_s& h) { return !h.started; });
      return _stop || next != _hand.end();
    });
    if (next == _hand.end()) return;
    next->started = true;
    held_s* held = next->held.get();
    hold.unlock();
    if (_steps) _steps->begin(sync_steps_c::jobs);
    const bool applied = sync_job_executor_c(driver).execute_job(*held->job);
    if (_steps) _steps->end(sync_steps_c::jobs);
    hold.lock();
    // Entries move in the deque as others leave: the job is found again by its own.
    for (hand_s& h : _hand)
      if (h.held.get() == held) {
        h.held->applied = applied;
        h.done = true;
      }
    _changed.notify_all();
  }
}
