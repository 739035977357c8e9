// The cluster stand-in's notification ports over the events its database keeps.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "cluster_state_access.h"
#include "platform/clock.h"
#include "platform/cluster.h"
#include "platform/win_error.h"

namespace plat::clus {

// Shared by the caller's handle and the threads waiting in GetClusterNotify. lock guards the
// fields that change; waiters counts the threads inside that function, and closing with waiters
// above 0 leaves the freeing to the last of them.
struct notify_port_s {
  std::mutex lock;
  std::condition_variable woken;
  uint32_t filter = 0;
  uintptr_t key = 0;
  uint64_t cursor = 0;  // the last change handed out or skipped
  bool closed = false;
  int waiters = 0;
};

HCHANGE CreateClusterNotifyPort(HCHANGE existing, HCLUSTER c, uint32_t filter, uintptr_t key) {
  if (existing || !c) return fail_null<notify_port_s>(ERROR_INVALID_PARAMETER);
  uint64_t now = 0;
  const uint32_t e = with_state("CreateClusterNotifyPort", "", false, [&](cluster_s& s) {
    // The cursor starts at the newest change, so the port reports what happens after its creation
    // and no older events.
    now = s.changes;
    return ERROR_SUCCESS;
  });
  if (e) return fail_null<notify_port_s>(e);
  auto* p = new notify_port_s;
  p->filter = filter;
  p->key = key;
  p->cursor = now;
  return p;
}

namespace {

// The port's next event of its filter after its cursor: 1 found, 0 none yet,
// -1 the port fell behind what the database keeps.
int next_event(notify_port_s* p, notify_event_s* out, uint32_t* error) {
  uint64_t cursor = 0;
  uint32_t filter = 0;
  {
    std::lock_guard<std::mutex> l(p->lock);
    // Copied out so that the port is not locked while the state file is read; closing it meanwhile
    // does not have to wait.
    cursor = p->cursor;
    filter = p->filter;
  }
  int found = 0;
  *error = with_state("GetClusterNotify", "", false, [&](cluster_s& s) {
    // Event numbers run without gaps. With the cursor at 5 and the oldest kept event 7, event 6
    // has been dropped and the port cannot tell what it missed.
    if (s.changes > cursor && (s.events.empty() || s.events.front().seq > cursor + 1)) {
      found = -1;
      return ERROR_SUCCESS;
    }
    for (const auto& e : s.events) {
      if (e.seq <= cursor) continue;
      if (!(e.filter & filter)) {
        cursor = e.seq;
        continue;
      }
      *out = e;
      found = 1;
      break;
    }
    if (!found) cursor = s.changes;
    return ERROR_SUCCESS;
  });
  if (!*error && found == 0) {
    std::lock_guard<std::mutex> l(p->lock);
    // Moves past events the filter does not want, so they are not scanned again and do not make
    // the port fall behind. max, because another waiter may have moved the cursor further
    // meanwhile.
    p->cursor = std::max(p->cursor, cursor);
  }
  return found;
}

// The last waiter of a closed port frees it.
void leave_port(notify_port_s* p, std::unique_lock<std::mutex>& l) {
  const bool last = --p->waiters == 0 && p->closed;
  // The mutex is part of the port, so it is unlocked before the delete.
  l.unlock();
  if (last) delete p;
}

}  // namespace

uint32_t GetClusterNotify(HCHANGE p, uintptr_t* key, uint32_t* filter_type, char16_t* name, uint32_t* chars,
                          uint32_t timeout_ms) {
  if (!p || !chars) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> l(p->lock);
  if (p->closed) return ERROR_INVALID_HANDLE;
  ++p->waiters;
  // The sum is 64 bits wide, so the largest timeout does not wrap; a timeout of 0 still looks
  // once.
  const int64_t deadline = clock().mono_ms() + timeout_ms;
  for (;;) {
    l.unlock();
    notify_event_s e;
    uint32_t error = 0;
    const int found = next_event(p, &e, &error);
    l.lock();
    if (p->closed || found < 0) {
      leave_port(p, l);
      return ERROR_INVALID_HANDLE;
    }
    if (error) {
      leave_port(p, l);
      return error;
    }
    if (found > 0) {
      const uint32_t copied = copy_name(e.name, name, chars);
      if (copied == ERROR_SUCCESS) {
        // Moved only once the name fitted: after ERROR_MORE_DATA the caller can ask for the same
        // event with more room.
        p->cursor = e.seq;
        if (key) *key = p->key;
        if (filter_type) *filter_type = e.filter;
      }
      leave_port(p, l);
      return copied;
    }
    const int64_t now = clock().mono_ms();
    if (now >= deadline) {
      leave_port(p, l);
      return ERROR_WAIT_TIMEOUT;
    }
    // The database is a file other processes change: looked at again soon, or at once when closed.
    clock().wait_until(p->woken, l, std::min<int64_t>(deadline, now + 20));
  }
}

bool CloseClusterNotifyPort(HCHANGE p) {
  if (!p) return false;
  std::unique_lock<std::mutex> l(p->lock);
  if (p->closed) return false;
  p->closed = true;
  if (p->waiters) {
    // Wakes the waiters, which find closed set and return ERROR_INVALID_HANDLE.
    p->woken.notify_all();
    return true;
  }
  l.unlock();
  delete p;
  return true;
}

bool post_notification(uint32_t filter, const std::string& name) {
  if (!name_ok(name)) return false;
  return with_state("post_notification", "", true, [&](cluster_s& c) {
           keep_event(c, filter, name);
           return ERROR_SUCCESS;
         }) == ERROR_SUCCESS;
}


}  // namespace plat::clus
