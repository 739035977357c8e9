#include "ha_core/live_receivers.h"

#include "platform/clock.h"
#include "tlog/zktr.h"
#include "transport/z_receiver.h"

void live_receivers_c::enlist(z_receiver_c* receiver) {
  std::lock_guard<std::mutex> l(_lock);
  _live.insert(receiver);
}

void live_receivers_c::forget(z_receiver_c* receiver) {
  std::lock_guard<std::mutex> l(_lock);
  _live.erase(receiver);
  _gone.notify_all();
}

size_t live_receivers_c::size() {
  std::lock_guard<std::mutex> l(_lock);
  return _live.size();
}

size_t live_receivers_c::_connected() {
  size_t n = 0;
  for (z_receiver_c* r : _live)
    if (r->duplex() && r->duplex()->is_connected()) ++n;
  return n;
}

size_t live_receivers_c::end_all(uint32_t limit_ms) {
  ZKTR_ENTRY("live_receivers_c::end_all");
  std::unique_lock<std::mutex> l(_lock);
  // A receiver being deleted waits in forget() for this lock, so each one
  // listed is whole; closing only marks its connection, which never waits.
  for (z_receiver_c* r : _live)
    if (r->duplex() && r->duplex()->is_connected()) r->duplex()->close_soon();
  const int64_t deadline = plat::clock().mono_ms() + limit_ms;
  plat::wait_until(_gone, l, deadline, [&] { return _connected() == 0; });
  const size_t left = _connected();
  if (left) ZKTR_PRINT(TR_WARNING, "%zu HA connections did not end within %u ms\n", left, limit_ms);
  return left;
}
