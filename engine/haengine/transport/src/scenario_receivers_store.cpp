/*
 * Keeps receivers findable by scenario and host, and counts who is using each one so that its
 * owner can wait before destroying it. Entries are plain pointers: the store does not own or free
 * a receiver. use_receiver looks one up and counts the use under a single lock, and the
 * receiver_use_c it returns gives the count back through release. let_go_of closes the cycle: it
 * unlists the receiver, then blocks until the count is gone.
 */
#include "transport/scenario_receivers_store.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tlog/zktr.h"

namespace scenario_receivers_store_n {
namespace {

struct receivers_entry_s {
  scen_data_s key;
  z_receiver_c* receiver = nullptr;
};

struct receivers_store_s {
  std::mutex lock;
  std::condition_variable released;
  std::vector<receivers_entry_s> entries;   // in the order added
  std::unordered_map<z_receiver_c*, int> uses;  // receivers held by a receiver_use_c
};

// Made on first use, never destroyed: receivers may be removed by objects
// that are themselves destroyed during program exit.
receivers_store_s& store() {
  static receivers_store_s* s = new receivers_store_s;
  return *s;
}

// Equal keys may be listed more than once; the earliest added wins. The caller holds the store's
// lock.
std::vector<receivers_entry_s>::iterator first_of(std::vector<receivers_entry_s>& entries, const scen_data_s& key) {
  return std::find_if(entries.begin(), entries.end(), [&](const receivers_entry_s& e) { return e.key == key; });
}

}  // namespace

// The count moves with the pointer: what this object held is given back first, and the emptied
// other has nothing left to release.
receiver_use_c& receiver_use_c::operator=(receiver_use_c&& other) noexcept {
  if (this != &other) {
    release();
    _receiver = other._receiver;
    other._receiver = nullptr;
  }
  return *this;
}

void receiver_use_c::release() {
  if (!_receiver) return;
  receivers_store_s& s = store();
  {
    std::lock_guard<std::mutex> l(s.lock);
    auto it = s.uses.find(_receiver);
    // Erasing at zero matters: let_go_of waits for the map entry to be absent, not for a zero
    // count.
    if (it != s.uses.end() && --it->second == 0) s.uses.erase(it);
  }
  _receiver = nullptr;
  s.released.notify_all();
}

bool receiver_use_c::owner_letting_go() const {
  if (!_receiver) return true;
  receivers_store_s& s = store();
  std::lock_guard<std::mutex> l(s.lock);
  return std::none_of(s.entries.begin(), s.entries.end(),
                      [&](const receivers_entry_s& e) { return e.receiver == _receiver; });
}

void add_receiver(z_receiver_c* receiver, uint32_t scenario_id, int64_t host_id) {
  ZKTR_ENTRY("scenario_receivers_store_n::add_receiver");
  receivers_store_s& s = store();
  std::lock_guard<std::mutex> l(s.lock);
  s.entries.push_back({scen_data_s{scenario_id, host_id}, receiver});
}

void remove_receiver(uint32_t scenario_id, int64_t host_id) {
  ZKTR_ENTRY("scenario_receivers_store_n::remove_receiver");
  receivers_store_s& s = store();
  std::lock_guard<std::mutex> l(s.lock);
  if (auto it = first_of(s.entries, scen_data_s{scenario_id, host_id}); it != s.entries.end()) s.entries.erase(it);
}

receiver_use_c use_receiver(uint32_t scenario_id, int64_t host_id) {
  ZKTR_ENTRY("scenario_receivers_store_n::use_receiver");
  receivers_store_s& s = store();
  std::lock_guard<std::mutex> l(s.lock);
  // any_scenario takes the oldest entry and ignores host_id.
  auto it = scenario_id == any_scenario ? s.entries.begin() : first_of(s.entries, scen_data_s{scenario_id, host_id});
  if (it == s.entries.end()) return receiver_use_c();
  ++s.uses[it->receiver];
  return receiver_use_c(it->receiver);
}

// A caller that itself still holds a use of this receiver would wait for ever.
void let_go_of(z_receiver_c* receiver) {
  ZKTR_ENTRY("scenario_receivers_store_n::let_go_of");
  if (!receiver) return;
  receivers_store_s& s = store();
  std::unique_lock<std::mutex> l(s.lock);
  // Unlisted first, under the lock, so no lookup can start a new use while the old ones drain.
  std::erase_if(s.entries, [&](const receivers_entry_s& e) { return e.receiver == receiver; });
  s.released.wait(l, [&] { return s.uses.find(receiver) == s.uses.end(); });
}

}  // namespace scenario_receivers_store_n
