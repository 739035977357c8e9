/*
 * Remembers which hosts missed a change and keeps asking the owner to synchronise them until they
 * have caught up. mark opens an entry, has_waiting_tasks and execute_task send the requests with a
 * growing delay, and sync_replicated removes the entry once a synchronisation covered the latest
 * drop. Drops are numbered by a running sequence, which tells those before a synchronisation
 * started from those during it. The owner is called with _lock released, since it may call back
 * in.
 */
#include "replication/out_of_step.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"

out_of_step_c::out_of_step_c(owner_i& owner) : _owner(owner), _interval_s(default_interval_s) {
  // A missing setting or a zero keeps the default interval.
  if (cfg_value_c* v = cfg_find_value("OutOfStepResyncInterval", nullptr); v && v->as_uint()) _interval_s = v->as_uint();
}

out_of_step_c::~out_of_step_c() = default;

// The delay doubles with each request up to max_backoff. With an interval of 60 s, the first
// request gives 60 s, the second 120 s and the third 240 s if the cap allows. Limiting the
// exponent to 6 keeps the shift in range however many requests there were.
int64_t out_of_step_c::_backoff_ms(const entry_s& e) const {
  if (e.requests == 0) return 0;
  const uint32_t factor = 1u << std::min<uint32_t>(e.requests - 1, 6);
  return int64_t(_interval_s) * 1000 * std::min(factor, max_backoff);
}

// Needs _lock held by the caller. The pointer is good only until _entries changes.
out_of_step_c::entry_s* out_of_step_c::_find(uint64_t host) {
  for (entry_s& e : _entries)
    if (e.host == host) return &e;
  return nullptr;
}

bool out_of_step_c::mark(uint64_t host, const std::string& file, const std::string& reason, bool asked) {
  ZKTR_ENTRY("out_of_step_c::mark");
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(_lock);
    entry_s* e = _find(host);
    if (!e) {
      _entries.push_back({});
      e = &_entries.back();
      e->host = host;
      e->file = file;
      e->reason = reason;
      // Asks at once; later drops of the same spell ask with the interval.
      e->due_ms = plat::clock().mono_ms();
      first = true;
    }
    // Done for repeated drops too, so that a synchronisation already running no longer counts as
    // covering the host. File and reason stay those of the first drop.
    e->marked = ++_sequence;
    // The caller has already sent a request, so it counts towards the back-off and the details
    // need not be sent again.
    if (asked) {
      ++e->requests;
      e->told = true;
      e->due_ms = plat::clock().mono_ms() + _backoff_ms(*e);
    }
  }
  ZKTR_PRINT(TR_ERROR, "Host %llu is out of step: %s not applied (%s)\n", static_cast<unsigned long long>(host),
             file.c_str(), reason.c_str());
  _owner.wake(*this);
  return first;
}

bool out_of_step_c::is_out_of_step(uint64_t host) {
  std::lock_guard<std::mutex> hold(_lock);
  return _find(host) != nullptr;
}

bool out_of_step_c::any() {
  std::lock_guard<std::mutex> hold(_lock);
  return !_entries.empty();
}

// Host 0 means all hosts except own.
void out_of_step_c::sync_started(uint64_t host, uint64_t own) {
  std::lock_guard<std::mutex> hold(_lock);
  for (entry_s& e : _entries)
    if (host == 0 ? e.host != own : e.host == host) {
      // Covers the drops seen so far. If the sequence stands at 5, a drop during the run gets 6
      // and is not covered.
      e.covered = _sequence;
      e.stopped = false;
    }
}

// Covered hosts are left waiting for sync_replicated after a finished run. Others are due after
// their back-off, which is at once if nothing was requested yet; after a stopped run they wait at
// least one interval.
void out_of_step_c::sync_ended(bool finished) {
  bool due = false;
  {
    std::lock_guard<std::mutex> hold(_lock);
    const int64_t now = plat::clock().mono_ms();
    for (entry_s& e : _entries) {
      e.stopped = !finished;
      // The closing bookmark comes with the next journal, perhaps long after.
      if (finished && _covered(e)) continue;
      // A stopped synchronisation was perhaps the user's wish: ask again later.
      e.due_ms = now + std::max<int64_t>(_backoff_ms(e), finished ? 0 : int64_t(_interval_s) * 1000);
      due = true;
    }
  }
  if (due) _owner.wake(*this);
}

// True means the host is in step, which includes a host that was never marked.
bool out_of_step_c::sync_replicated(uint64_t host) {
  ZKTR_ENTRY("out_of_step_c::sync_replicated");
  {
    std::lock_guard<std::mutex> hold(_lock);
    entry_s* e = _find(host);
    if (!e) return true;
    if (_covered(*e)) {
      ZKTR_PRINT(TR_LOG, "Host %llu is in step again\n", static_cast<unsigned long long>(host));
      _entries.erase(_entries.begin() + (e - _entries.data()));
      return true;
    }
    // Dropped again while that synchronisation ran: one more.
    ZKTR_PRINT(TR_LOG, "Host %llu is still out of step after its synchronisation\n",
               static_cast<unsigned long long>(host));
    // Forgets the finished synchronisation, so the host is no longer waiting on it and can be
    // asked for again.
    e->covered = 0;
    e->due_ms = plat::clock().mono_ms() + _backoff_ms(*e);
  }
  _owner.wake(*this);
  return false;
}

void out_of_step_c::connected(uint64_t host) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    entry_s* e = _find(host);
    // A new link cuts the back-off short, but not for a host whose synchronisation is still
    // awaited.
    if (!e || _waits(*e)) return;
    e->due_ms = plat::clock().mono_ms();
  }
  _owner.wake(*this);
}

std::vector<out_of_step_c::request_s> out_of_step_c::_take_due(int64_t now, int64_t* next_due) {
  std::vector<request_s> out;
  *next_due = std::numeric_limits<int64_t>::max();
  for (entry_s& e : _entries) {
    if (_waits(e)) continue;
    if (e.due_ms > now) {
      *next_due = std::min(*next_due, e.due_ms);
      continue;
    }
    request_s r;
    r.host = e.host;
    // The file and reason go along only until a request carrying them has been accepted.
    if (!e.told) {
      r.file = e.file;
      r.reason = e.reason;
    }
    out.push_back(std::move(r));
    // Counted before the delay is worked out, so even the first request is followed by a full
    // interval.
    ++e.requests;
    e.due_ms = now + _backoff_ms(e);
  }
  return out;
}

// True means there is something to do now or later. wait_ms is written only if the next request
// lies ahead, and holds at most 60000: one due in 90000 ms is looked at again after 60000.
bool out_of_step_c::has_waiting_tasks(uint32_t* wait_ms) {
  {
    std::lock_guard<std::mutex> hold(_lock);
    if (_entries.empty()) return false;
  }
  // A running synchronisation is judged when it ends.
  if (_owner.sync_active()) return false;
  const int64_t now = plat::clock().mono_ms();
  std::lock_guard<std::mutex> hold(_lock);
  int64_t next = std::numeric_limits<int64_t>::max();
  for (const entry_s& e : _entries)
    if (!_waits(e)) next = std::min(next, e.due_ms);
  if (next == std::numeric_limits<int64_t>::max()) return false;
  if (wait_ms && next > now) *wait_ms = static_cast<uint32_t>(std::min<int64_t>(next - now, 60000));
  return true;
}

void out_of_step_c::execute_task() {
  ZKTR_ENTRY("out_of_step_c::execute_task");
  if (_owner.sync_active()) return;
  std::vector<request_s> due;
  {
    std::lock_guard<std::mutex> hold(_lock);
    int64_t next = 0;
    due = _take_due(plat::clock().mono_ms(), &next);
  }
  for (const request_s& r : due) {
    ZKTR_PRINT(TR_LOG, "Asking for a synchronisation of host %llu, which is out of step\n",
               static_cast<unsigned long long>(r.host));
    const bool asked = _owner.request_resync(r);
    std::lock_guard<std::mutex> hold(_lock);
    // The lock was free during the request, so the entry may be gone by now and must be looked up
    // again.
    entry_s* e = _find(r.host);
    if (!e) continue;
    if (!asked) {
      // Not asked (no link): no back-off for it, the link is looked at again after the interval.
      if (e->requests) --e->requests;
      e->due_ms = plat::clock().mono_ms() + int64_t(_interval_s) * 1000;
    } else if (!r.file.empty()) {
      // Set only after acceptance, so a request that could not be sent repeats the details next
      // time.
      e->told = true;
    }
  }
}
