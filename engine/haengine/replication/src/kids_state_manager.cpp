/*
 * Keeps, for each downstream host, its replication state, a queue of event files still to be sent,
 * and a send timer, with one mutex guarding the whole list. add_events feeds the queues, and a
 * collect call moves them into a provider, where kids with equal queues share one group and are
 * served together. Once a group has been sent, finish_group decides per host whether the group's
 * files go back in front of those that arrived meanwhile. A kid that is being synchronised gets no
 * events until start_synchronising_kids gives it a starting position.
 */
#include "replication/kids_state_manager.h"

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"

// ----- the provider

kids_state_manager_c::kids_provider_c::kid_info_s* kids_state_manager_c::kids_provider_c::find_group(
    const events_queue_c& queue) {
  // Kids are grouped by what they still need: a group matches only when its contents compare equal
  // to the given queue.
  for (auto& g : _groups)
    if (*g == queue) return g.get();
  return nullptr;
}

kids_state_manager_c::kids_provider_c::kid_info_s* kids_state_manager_c::kids_provider_c::add_kid_to_group(
    uint64_t host, const events_queue_c& queue) {
  kid_info_s* group = find_group(queue);
  // Only the first kid of a group copies position and files. Later kids matched an equal queue, so
  // adding their host is enough.
  if (!group) {
    _groups.push_back(std::make_unique<kid_info_s>(queue.owner()));
    group = _groups.back().get();
    group->set_removed_events_num(queue.removed_events_num());
    group->add_files(queue);
  }
  group->add_host(host);
  return group;
}

// ----- the manager

kids_state_manager_c::kids_state_manager_c() = default;

// Emptying the queues hands files back to the owner, so the owner given to set_queue_owner must
// still be alive here.
kids_state_manager_c::~kids_state_manager_c() { clear(); }

// Takes no lock itself: callers already hold _lock, and the mutex is not recursive. Returns null
// for an unknown host.
kids_state_manager_c::kid_state_c* kids_state_manager_c::_find(uint64_t host) {
  for (auto& k : _kids)
    if (k.first == host) return k.second.get();
  return nullptr;
}

bool kids_state_manager_c::add_kid(uint64_t host) {
  uint32_t timeout_s = default_timeout_s;
  if (cfg_value_c* v = cfg_find_value("PeriodicReplicationKidSendTimeoutInterval", nullptr)) timeout_s = v->as_uint();
  std::lock_guard<std::mutex> g(_lock);
  // A second add of the same host changes nothing, so its queue, state and timer survive.
  if (_find(host)) return false;
  _kids.emplace_back(host, std::make_unique<kid_state_c>(_owner, timeout_s));
  return true;
}

// Reaches both the queues that exist now and, through _owner, those of kids added later.
void kids_state_manager_c::set_queue_owner(event_item_file_manipulator_c* owner) {
  std::lock_guard<std::mutex> g(_lock);
  _owner = owner;
  for (auto& k : _kids) k.second->queue.set_owner(owner);
}

// Host 0 addresses all kids and reports success even when there are none; another host must be
// known. The callback runs with _lock held, so it must not call back into a locking method of this
// class.
bool kids_state_manager_c::_for_host(uint64_t host, const std::function<void(kid_state_c&)>& f) {
  std::lock_guard<std::mutex> g(_lock);
  if (host == 0) {
    for (auto& k : _kids) f(*k.second);
    return true;
  }
  kid_state_c* k = _find(host);
  if (k) f(*k);
  return k != nullptr;
}

bool kids_state_manager_c::set_kid_state(uint64_t host, int32_t state) {
  return _for_host(host, [&](kid_state_c& k) {
    // A real change of state withdraws readiness, so a kid that has just become synchronised waits
    // for the next add_events before _collect takes it. Setting the same state again keeps the
    // flag.
    if (k.state != state) k.bookmark_after_sync = false;
    k.state = state;
  });
}

bool kids_state_manager_c::set_sent_event_number(uint64_t host, uint64_t number) {
  return _for_host(host, [&](kid_state_c& k) { k.sent_event_number = number; });
}

// Judges by state alone. A synchronised kid counts here even before its bookmark has come, so a
// true result does not promise that _collect will find a kid.
bool kids_state_manager_c::has_kids_to_serve(int32_t cycle_kind) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto& k : _kids) {
    const int32_t s = k.second->state;
    if (cycle_kind == cycle_periodic && (s == state_synchronised || s == state_replicating)) return true;
    if (cycle_kind == cycle_after_sync && s == state_synchronised) return true;
  }
  return false;
}

void kids_state_manager_c::_collect(kids_provider_c* provider, bool periodic) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto& k : _kids) {
    kid_state_c& kid = *k.second;
    // A kid synchronised after this cycle's bookmark would miss its closing
    // bookmark: the cycle it woke serves it.
    const bool ready = kid.state == state_synchronised && kid.bookmark_after_sync;
    // Ready synchronised kids are taken in both kinds of cycle, replicating ones only in the
    // periodic cycle.
    if (!ready && !(periodic && kid.state == state_replicating)) continue;
    // The queue must be added before it is cleared, because its contents choose the group. Two
    // kids with equal queues end up in one group with two hosts; a third with a different queue
    // gets a group of its own.
    provider->add_kid_to_group(k.first, kid.queue);
    // Its files travel with the group now.
    kid.queue.clear();
  }
}

void kids_state_manager_c::collect_after_sync_kids(kids_provider_c* provider) { _collect(provider, false); }

void kids_state_manager_c::collect_periodic_kids(kids_provider_c* provider) { _collect(provider, true); }

// Turns kids from state_in_sync to state_sync_collecting. Whatever their queue held is dropped,
// and collecting starts afresh at the given position.
void kids_state_manager_c::start_synchronising_kids(uint64_t position) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto& k : _kids) {
    kid_state_c& kid = *k.second;
    if (kid.state != state_in_sync) continue;
    kid.state = state_sync_collecting;
    kid.queue.clear();
    kid.queue.set_removed_events_num(position);
  }
}

void kids_state_manager_c::add_events(const events_queue_c& queue) {
  std::lock_guard<std::mutex> g(_lock);
  for (auto& k : _kids) {
    kid_state_c& kid = *k.second;
    // Such a kid has no starting position yet; start_synchronising_kids empties its queue anyway.
    if (kid.state == state_in_sync) continue;
    // The first files to arrive after the kid became synchronised make it ready for _collect.
    if (kid.state == state_synchronised) kid.bookmark_after_sync = true;
    kid.queue.add_files(queue);
    kid.queue.drop_consumed();
  }
}

// The mark has no effect until finish_group, which acts on it once and clears it.
bool kids_state_manager_c::mark_for_resend(uint64_t host) {
  std::lock_guard<std::mutex> g(_lock);
  kid_state_c* k = _find(host);
  if (!k) return false;
  k->resend = true;
  return true;
}

bool kids_state_manager_c::is_marked_for_resend(uint64_t host) {
  std::lock_guard<std::mutex> g(_lock);
  kid_state_c* k = _find(host);
  return k && k->resend;
}

// Restarts the count even when the timer is already running, and forgets an earlier timeout.
void kids_state_manager_c::start_timer(uint64_t host) {
  std::lock_guard<std::mutex> g(_lock);
  if (kid_state_c* k = _find(host)) {
    k->timer_start = plat::wall_now();
    k->timed_out = false;
    k->timer_running = true;
  }
}

// Clears the timeout but not the resend mark, so a resend already decided on still happens.
void kids_state_manager_c::stop_timer(uint64_t host) {
  std::lock_guard<std::mutex> g(_lock);
  if (kid_state_c* k = _find(host)) {
    k->timed_out = false;
    k->timer_running = false;
  }
}

// The first call only starts the timer. Later calls compare against the start, and once timed_out
// is set it stays until start_timer or stop_timer clears it.
void kids_state_manager_c::update_timer(uint64_t host) {
  std::lock_guard<std::mutex> g(_lock);
  kid_state_c* k = _find(host);
  if (!k) return;
  const int64_t now = plat::wall_now();
  if (!k->timer_running) {
    k->timer_start = now;
    k->timed_out = false;
    k->timer_running = true;
  } else if (!k->timed_out) {
    // The limit itself is still in time: started at 1000 with a timeout of 60, the kid is fine at
    // 1060 and times out at 1061.
    k->timed_out = k->timer_start + int64_t(k->timeout_s) < now;
  }
}

// Reads the verdict that update_timer reached and does not look at the clock. A timeout also marks
// the kid for resend; first becomes true only on the call that sets that mark, so it stays false
// if mark_for_resend came earlier.
bool kids_state_manager_c::check_kid_timeout(uint64_t host, bool* first) {
  ZKTR_ENTRY("kids_state_manager_c::check_kid_timeout");
  if (first) *first = false;
  std::lock_guard<std::mutex> g(_lock);
  kid_state_c* k = _find(host);
  if (!k) return false;
  if (k->timed_out) {
    ZKTR_PRINT(TR_LOG, "kid %u times out\n", static_cast<unsigned>(host));
    if (!k->resend) {
      k->resend = true;
      if (first) *first = true;
    }
  }
  return k->timed_out;
}

void kids_state_manager_c::finish_group(const std::vector<uint64_t>& hosts, const events_queue_c& group) {
  std::lock_guard<std::mutex> g(_lock);
  for (uint64_t host : hosts) {
    kid_state_c* k = _find(host);
    if (!k) continue;
    // Having received its first group, the kid now belongs to the periodic cycle.
    if (k->state == state_synchronised) k->state = state_replicating;
    // Files that reached the kid's queue while the group was sent stay behind
    // the group's: emptying the queue would lose them.
    events_queue_c later(k->queue);
    k->queue.clear();
    // With a resend due, the group's files go in first and the later ones behind them, which keeps
    // the event order. If sent_event_number is 40, the queue resumes from 40 and drop_consumed
    // then runs over the combined list. Without a resend only the later files remain.
    if (k->resend) {
      // Again from what it acknowledged.
      k->queue.add_files(group);
      k->queue.set_removed_events_num(k->sent_event_number);
      k->resend = false;
      k->queue.add_files(later);
      k->queue.drop_consumed();
    } else {
      // The group is done with, so the progress counted within it starts again at zero.
      k->sent_event_number = 0;
      k->queue.set_removed_events_num(later.removed_events_num());
      k->queue.add_files(later);
    }
  }
}

void kids_state_manager_c::clear() {
  std::lock_guard<std::mutex> g(_lock);
  // Each queue releases its files to the owner as it goes.
  _kids.clear();
}

// Copies everything under one lock, so the fields belong to the same moment. For an unknown host
// out is left untouched.
bool kids_state_manager_c::view(uint64_t host, kid_view_s* out) {
  std::lock_guard<std::mutex> g(_lock);
  kid_state_c* k = _find(host);
  if (!k) return false;
  out->state = k->state;
  out->files.assign(k->queue.files().begin(), k->queue.files().end());
  out->position = k->queue.removed_events_num();
  out->sent_event_number = k->sent_event_number;
  out->timeout_s = k->timeout_s;
  out->timed_out = k->timed_out;
  out->timer_running = k->timer_running;
  out->resend = k->resend;
  return true;
}

std::vector<uint64_t> kids_state_manager_c::hosts() {
  std::lock_guard<std::mutex> g(_lock);
  std::vector<uint64_t> out;
  for (auto& k : _kids) out.push_back(k.first);
  return out;
}
