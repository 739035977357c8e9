/*
 * Keeps which scenarios this engine knows on which host, and passes their notifications on to
 * registered forwarders from a thread of its own. forward() only puts a notification in a bounded
 * queue; _forwarding() takes it out and calls the forwarders that match both scenario and host.
 * Two locks divide the work: _lock guards the entries and forwarders, _waiting_lock the queue and
 * the end flag. They are not held together, so a slow forwarder does not block those who file
 * notifications.
 */
#include "service/notification_registry.h"

#include <cstdlib>
#include <string>

#include "platform/signal_stack.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"

namespace {

// Rows of the index tables this unit reads.

}  // namespace

bool notification_registry_c::add_scenario(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("notification_registry_c::add_scenario");
  // Read before the registry lock: the configuration takes its own.
  vkf_value_c id;
  conf.get_scenario_data(scenario_row::scenario_id, id);
  const std::string text = id.lookup_failed() ? std::string() : std::string(id.as_text());
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull would accept leading blanks and a minus sign, so the first character must be a digit.
  // "12x" fails because end stops at the x, and "0" fails as a zero id. A number too big for
  // strtoull comes back as its maximum and fails the 32-bit limit.
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end || value == 0 || value > 0xFFFFFFFFull) {
    ZKTR_PRINT(TR_ERROR, "Wrong scenario id %s in add_scenario\n", text.c_str());
    return false;
  }
  vkf_value_c status;
  conf.get_host_data(host_row::event_notification_status, host_index, status);
  entry_s e;
  e.scenario_id = static_cast<uint32_t>(value);
  e.host_index = host_index;
  // A status that cannot be looked up counts as switched off.
  e.event_notification = !status.lookup_failed() && status.as_bool();
  std::lock_guard<std::mutex> l(_lock);
  for (entry_s& existing : _entries) {
    // Scenario id and host index together are the key: the same scenario may be listed once for
    // each host. A second add for the same pair overwrites the settings and still returns true.
    if (existing.scenario_id != e.scenario_id || existing.host_index != host_index) continue;
    ZKTR_PRINT(TR_DEBUG, "Scenario with id %u already exists, changing settings\n", e.scenario_id);
    existing = e;
    return true;
  }
  _entries.push_back(e);
  ZKTR_PRINT(TR_DEBUG, "New scenario with id %u added successfully; host index %llu\n", e.scenario_id,
             static_cast<unsigned long long>(host_index));
  return true;
}

bool notification_registry_c::remove_scenario(uint32_t scenario_id, uint64_t host_index) {
  std::lock_guard<std::mutex> l(_lock);
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->scenario_id != scenario_id || it->host_index != host_index) continue;
    _entries.erase(it);
    return true;
  }
  return false;
}

void notification_registry_c::set_forwarder(uint32_t scenario_id, uint64_t host_index, forward_f forward) {
  std::lock_guard<std::mutex> l(_lock);
  // The old forwarder of the pair goes first, so at most one remains. An empty function therefore
  // just unregisters. As a running forwarder holds _lock, this call waits for it, and the removed
  // one is not called after the return.
  std::erase_if(_forwarders, [&](const forwarder_s& f) { return f.scenario_id == scenario_id && f.host_index == host_index; });
  if (forward) _forwarders.push_back({scenario_id, host_index, std::move(forward)});
}

void notification_registry_c::forward(uint32_t scenario_id, uint64_t filed_by, const notification_s& n) {
  ZKTR_ENTRY("notification_registry_c::forward");
  // Only the queue's own lock here: the registry's is held while a forwarder runs.
  {
    std::lock_guard<std::mutex> l(_waiting_lock);
    if (_ending) return;
    if (_waiting.size() >= max_waiting) {
      ZKTR_PRINT(TR_WARNING, "Notification %s of scenario %u is not passed on: %zu wait already\n", n.id.c_str(),
                 scenario_id, _waiting.size());
      return;
    }
    _waiting.push_back({scenario_id, filed_by, n});
    // The thread starts with the first notification. The check runs under _waiting_lock, so two
    // callers at once cannot both start it.
    if (!_thread.joinable()) _thread = std::thread([this] { _forwarding(); });
  }
  _waiting_cv.notify_one();
}

void notification_registry_c::_forwarding() {
  plat::signal_stack_c signal_stack;
  for (;;) {
    waiting_s w;
    {
      std::unique_lock<std::mutex> l(_waiting_lock);
      // The predicate is tested before sleeping too, so a notification queued before this thread
      // got here is not missed.
      _waiting_cv.wait(l, [&] { return _ending || !_waiting.empty(); });
      // The end flag is looked at before the queue: what still waits at shutdown is dropped, not
      // delivered.
      if (_ending) return;
      w = std::move(_waiting.front());
      _waiting.pop_front();
    }
    // The forwarder queues on its scenario's thread; the object cannot go meanwhile.
    std::lock_guard<std::mutex> l(_lock);
    for (const forwarder_s& f : _forwarders)
      if (f.scenario_id == w.scenario_id && f.host_index == w.filed_by) f.forward(w.n);
  }
}

// Once _ending is set under the lock, forward() returns early and can start no thread, so _thread
// can be examined and joined here without holding the lock.
notification_registry_c::~notification_registry_c() {
  {
    std::lock_guard<std::mutex> l(_waiting_lock);
    _ending = true;
  }
  _waiting_cv.notify_all();
  if (_thread.joinable()) _thread.join();
}

// Returns a copy, so the result stays valid when the entry is changed or removed later.
std::optional<notification_registry_c::entry_s> notification_registry_c::find(uint32_t scenario_id,
                                                                               uint64_t host_index) const {
  std::lock_guard<std::mutex> l(_lock);
  for (const entry_s& e : _entries)
    if (e.scenario_id == scenario_id && e.host_index == host_index) return e;
  return std::nullopt;
}
