#include "transport/ack.h"

#include <algorithm>

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/serial_data.h"

namespace {

mtk_crit_section_c g_settings_cs;
uint32_t g_file_ack_timeout = 0;
uint32_t g_command_timeout = 0;

// Beyond this many seconds a time-out is as good as endless (and its
// milliseconds still fit in 64 bits).
constexpr int64_t max_timeout_s = int64_t(1) << 40;

}  // namespace

zknet_ack_c::~zknet_ack_c() { delete reply; }

zknet_ack_processor_c::zknet_ack_processor_c() : ptr_list_ct<zknet_ack_c>(true) {
  ZKTR_ENTRY("zknet_ack_processor_c::zknet_ack_processor_c");
  mtk_lock_c lock(&g_settings_cs);
  // An absent key takes its default; a bad or zero value stays 0 and is read
  // again by the next processor.
  if (!g_file_ack_timeout) g_file_ack_timeout = cfg_get_uint("FileAckTimeout", 300);
  if (!g_command_timeout) g_command_timeout = cfg_get_uint("CommandTimeout", 60);
}

zknet_ack_processor_c::~zknet_ack_processor_c() {
  ZKTR_ENTRY("zknet_ack_processor_c::~zknet_ack_processor_c");
  lock();
  while (zknet_ack_c* a = first()) {
    remove_current(a);
    delete a;
  }
  _by_id.clear();
  unlock();
}

uint32_t zknet_ack_processor_c::file_ack_timeout() { return mtk_locked_copy(&g_settings_cs, g_file_ack_timeout); }

uint32_t zknet_ack_processor_c::command_timeout() { return mtk_locked_copy(&g_settings_cs, g_command_timeout); }

void zknet_ack_processor_c::forget_settings() {
  mtk_lock_c lock(&g_settings_cs);
  g_file_ack_timeout = 0;
  g_command_timeout = 0;
}

int64_t zknet_ack_processor_c::_now_ms() const { return plat::clock().mono_ms(); }

zknet_ack_c* zknet_ack_processor_c::_find(uint32_t h_id) {
  const auto it = _by_id.find(h_id);
  return it == _by_id.end() ? nullptr : it->second.oldest;
}

void zknet_ack_processor_c::_unindex(const zknet_ack_c* ack) {
  const auto it = _by_id.find(ack->h_id);
  if (it == _by_id.end()) return;
  by_id_s& e = it->second;
  if (e.oldest != ack) {
    --e.later;
  } else if (!e.later) {
    _by_id.erase(it);
  } else {
    // The next entry of the same id is the oldest now.
    --e.later;
    e.oldest = nullptr;
    for (zknet_ack_c* a = first(); a && !e.oldest; a = next(a))
      if (a != ack && a->h_id == ack->h_id) e.oldest = a;
  }
}

void zknet_ack_processor_c::_delete(zknet_ack_c* ack) {
  _unindex(ack);
  remove_current(ack);
  delete ack;
}

void zknet_ack_processor_c::_add_ack(uint32_t h_id, bool kept_across_sockets) {
  ZKTR_ENTRY("zknet_ack_processor_c::_add_ack");
  zknet_ack_c* a = new zknet_ack_c(h_id, _now_ms());
  a->kept_across_sockets = kept_across_sockets;
  lock();
  append(a);
  const auto [it, added] = _by_id.try_emplace(h_id, by_id_s{a, 0});
  if (!added) ++it->second.later;  // the older entry stays the one found
  unlock();
}

void zknet_ack_processor_c::_remove_ack(uint32_t h_id) {
  ZKTR_ENTRY("zknet_ack_processor_c::_remove_ack");
  lock();
  if (zknet_ack_c* a = _find(h_id)) _delete(a);
  unlock();
}

void zknet_ack_processor_c::_adjust_ack_time(uint32_t h_id) {
  ZKTR_ENTRY("zknet_ack_processor_c::_adjust_ack_time");
  lock();
  zknet_ack_c* a = _find(h_id);
  if (a && !a->received) a->time_ms = _now_ms();
  unlock();
}

bool zknet_ack_processor_c::_check_recieved_ack(uint32_t h_id, int32_t result,
                                                const base_serial_data_c* reply) {
  ZKTR_ENTRY("zknet_ack_processor_c::_check_recieved_ack");
  lock();
  zknet_ack_c* a = _find(h_id);
  if (a) {
    a->received = true;
    a->result = result;
    if (reply) {
      delete a->reply;
      a->reply = new base_serial_data_c(reply->get_data(), reply->get_size());
    }
    unlock();
    _wake_waiters();
    return true;
  }
  unlock();
  ZKTR_PRINT(TR_DEBUG, "unexpected ack pack_id=%x, reply_len=%d, rec_error=%s\n", h_id,
             reply ? static_cast<int>(reply->get_size()) : -2, zknet_n::status_text(result));
  return reply == nullptr;
}

int32_t zknet_ack_processor_c::_check_file_ack(uint32_t h_id, int32_t& result) {
  ZKTR_ENTRY("zknet_ack_processor_c::_check_file_ack");
  lock();
  zknet_ack_c* a = _find(h_id);
  int32_t rc;
  if (!a) {
    rc = zknet_lost_ack;
  } else if (!a->received) {
    rc = 1;
  } else {
    result = a->result;
    _delete(a);
    rc = zknet_ok;
  }
  unlock();
  return rc;
}

int32_t zknet_ack_processor_c::_wait_for_ack(uint32_t h_id, int64_t timeout_s, int32_t& result,
                                             base_serial_data_c* reply) {
  ZKTR_ENTRY("zknet_ack_processor_c::_wait_for_ack");
  for (;;) {
    // Taken before the look: a change after it is a new generation.
    uint64_t seen;
    {
      std::lock_guard<std::mutex> l(_wait_lock);
      seen = _generation;
    }
    lock();
    zknet_ack_c* a = _find(h_id);
    if (!a) {
      unlock();
      return zknet_lost_ack;
    }
    if (a->received) {
      if (a->reply && reply) reply->copy_data(a->reply->get_data(), a->reply->get_size());
      result = a->result;
      _delete(a);
      unlock();
      return zknet_ok;
    }
    // The deadline is kept in milliseconds: counting whole seconds would let a
    // 1 s wait end a moment after it began. The entry's time is cut to the
    // millisecond, so the wait ends only once more than T has passed.
    int64_t passed_ms = _now_ms() - a->time_ms;
    int64_t timeout_ms = timeout_s > max_timeout_s ? max_timeout_s * 1000 : timeout_s * 1000;
    if (timeout_ms <= 0 || passed_ms > timeout_ms) {
      _delete(a);
      unlock();
      return zknet_timeout;
    }
    const int64_t deadline_ms = a->time_ms + timeout_ms + 1;
    unlock();
    // Every change wakes every waiter; past the deadline the loop looks at
    // the entry and the clock again.
    std::unique_lock<std::mutex> l(_wait_lock);
    plat::wait_until(_changed, l, deadline_ms, [&] { return _generation != seen; });
  }
}

void zknet_ack_processor_c::_wake_waiters() {
  {
    std::lock_guard<std::mutex> l(_wait_lock);
    ++_generation;
  }
  _changed.notify_all();
  std::lock_guard<std::mutex> l(_watch_lock);
  for (zknet_ack_watcher_i* w : _watchers) w->on_acks_changed();
}

void zknet_ack_processor_c::watch(zknet_ack_watcher_i* watcher) {
  if (!watcher) return;
  std::lock_guard<std::mutex> l(_watch_lock);
  if (std::find(_watchers.begin(), _watchers.end(), watcher) == _watchers.end()) _watchers.push_back(watcher);
}

void zknet_ack_processor_c::unwatch(zknet_ack_watcher_i* watcher) {
  std::lock_guard<std::mutex> l(_watch_lock);
  std::erase(_watchers, watcher);
}

void zknet_ack_processor_c::_set_ack_event() {
  ZKTR_ENTRY("zknet_ack_processor_c::_set_ack_event");
  lock();
  while (zknet_ack_c* a = first()) {
    remove_current(a);
    delete a;
  }
  _by_id.clear();
  unlock();
  _wake_waiters();
}

void zknet_ack_processor_c::_drop_socket_bound() {
  ZKTR_ENTRY("zknet_ack_processor_c::_drop_socket_bound");
  lock();
  for (zknet_ack_c* a = first(); a;) {
    if (a->kept_across_sockets) {
      a = next(a);
      continue;
    }
    _unindex(a);
    zknet_ack_c* after = remove_current(a);  // its follower
    delete a;
    a = after;
  }
  unlock();
  _wake_waiters();
}
