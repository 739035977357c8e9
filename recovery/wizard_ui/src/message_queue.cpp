/*
 * Delivers messages to window handlers on one thread, the one that built the queue, while other
 * threads may post or send to it. pump and run_modal take one message at a time under _m and call
 * its handler with the lock released, so a handler may itself post, send or destroy windows.
 * Senders on other threads sleep on _answered until their message is done; _cv wakes the window
 * thread's loop. After quit nothing more is taken and waiting senders are let go.
 */
#include "wizard_ui/message_queue.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"

namespace ui {

namespace {
// A handle holds the generation in its high half and the slot plus one in its low half: slot 0 at
// generation 2 is 0x200000001. So no handle is 0, and an old handle stops matching once its slot
// is reused.
uint32_t slot_of(window_t w) { return uint32_t(w & 0xFFFFFFFFu) - 1; }
uint32_t generation_of(window_t w) { return uint32_t(w >> 32); }
}  // namespace

message_queue_c::message_queue_c() : _owner(std::this_thread::get_id()) {}

message_queue_c::~message_queue_c() { quit(); }

bool message_queue_c::_live(window_t w) const {
  if (w == 0) return false;
  const uint32_t s = slot_of(w);
  return s < _slots.size() && _slots[s].live && _slots[s].generation == generation_of(w);
}

window_t message_queue_c::create_window(handler_t handler) {
  std::lock_guard<std::mutex> l(_m);
  uint32_t s;
  if (!_free.empty()) {
    s = _free.back();
    _free.pop_back();
  } else {
    s = uint32_t(_slots.size());
    _slots.emplace_back();
  }
  slot_s& slot = _slots[s];
  ++slot.generation;
  slot.live = true;
  slot.handler = std::move(handler);
  return (uint64_t(slot.generation) << 32) | (uint64_t(s) + 1);
}

void message_queue_c::destroy_window(window_t w) {
  handler_t gone;  // released outside the lock: it may own what its window shows
  {
    std::lock_guard<std::mutex> l(_m);
    if (!_live(w)) return;
    slot_s& slot = _slots[slot_of(w)];
    slot.live = false;
    gone = std::move(slot.handler);
    _free.push_back(slot_of(w));
    _timers.remove_if([&](const timer_s& t) { return t.window == w; });
    std::erase_if(_posted, [&](const message_s& m) { return m.window == w; });
    for (auto it = _sends.begin(); it != _sends.end();) {
      if ((*it)->m.window == w) {
        (*it)->done = true;
        it = _sends.erase(it);
      } else {
        ++it;
      }
    }
  }
  _answered.notify_all();
}

bool message_queue_c::is_window(window_t w) const {
  std::lock_guard<std::mutex> l(_m);
  return _live(w);
}

bool message_queue_c::post(window_t w, uint32_t msg, uint64_t wparam, int64_t lparam) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (_quit || !_live(w)) return false;
    _posted.push_back({w, msg, wparam, lparam});
  }
  _cv.notify_all();
  return true;
}

int64_t message_queue_c::send(window_t w, uint32_t msg, uint64_t wparam, int64_t lparam, bool* handled) {
  if (handled) *handled = false;
  // On the window thread the handler runs at once; waiting here for the loop would block the very
  // thread that has to answer.
  if (on_window_thread()) return _dispatch({w, msg, wparam, lparam}, handled);
  send_s s{{w, msg, wparam, lparam}};
  std::unique_lock<std::mutex> l(_m);
  if (_quit || !_live(w)) return 0;
  // The queue holds a pointer into this stack frame. That holds good because the wait ends only
  // when done is set, under the lock and as the last write to s.
  _sends.push_back(&s);
  _cv.notify_all();
  // Not on the clock: the answer comes from the window thread's loop, and
  // destroy_window and quit end the wait.
  _answered.wait(l, [&] { return s.done; });
  if (handled) *handled = s.handled;
  return s.answer;
}

bool message_queue_c::set_timer(window_t w, uint64_t id, int64_t period_ms) {
  // A period of 0 would leave the timer due for ever, and pump would never return.
  const int64_t period = std::max<int64_t>(period_ms, 1);
  {
    std::lock_guard<std::mutex> l(_m);
    if (!_live(w)) return false;
    _timers.remove_if([&](const timer_s& t) { return t.window == w && t.id == id; });
    _timers.push_back({w, id, period, plat::clock().mono_ms() + period, _timer_order++});
  }
  _cv.notify_all();
  return true;
}

bool message_queue_c::kill_timer(window_t w, uint64_t id) {
  std::lock_guard<std::mutex> l(_m);
  const size_t before = _timers.size();
  _timers.remove_if([&](const timer_s& t) { return t.window == w && t.id == id; });
  return _timers.size() != before;
}

// Needs _m held. Sends go first, then posts, then due timers; when nothing is ready, next_due
// tells how long the caller may sleep.
bool message_queue_c::_take(message_s* m, send_s** s, int64_t* next_due) {
  *s = nullptr;
  if (!_sends.empty()) {
    *s = _sends.front();
    _sends.pop_front();
    *m = (*s)->m;
    return true;
  }
  while (!_posted.empty()) {
    *m = _posted.front();
    _posted.pop_front();
    if (_live(m->window)) return true;
  }
  *next_due = std::numeric_limits<int64_t>::max();
  if (_timers.empty()) return false;
  auto first = std::min_element(_timers.begin(), _timers.end(), [](const timer_s& a, const timer_s& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  if (first->due > plat::clock().mono_ms()) {
    *next_due = first->due;
    return false;
  }
  *m = {first->window, WM_TIMER, first->id, 0};
  // Counting from the due time and not from now keeps the rhythm: a timer of 100 ms due at 100 and
  // first seen at 350 fires for 100, 200 and 300. The new order number puts it behind others due
  // at the same moment.
  first->due += first->period;
  first->order = _timer_order++;
  return true;
}

int64_t message_queue_c::_dispatch(const message_s& m, bool* handled) {
  handler_t h;
  {
    std::lock_guard<std::mutex> l(_m);
    if (!_live(m.window)) return 0;
    // The handler is copied so that it can destroy its own window while it runs.
    h = _slots[slot_of(m.window)].handler;
  }
  if (!h) return 0;
  if (handled) *handled = true;
  return h(m);
}

size_t message_queue_c::pump() {
  size_t n = 0;
  for (;;) {
    message_s m;
    send_s* s = nullptr;
    int64_t next = 0;
    {
      std::lock_guard<std::mutex> l(_m);
      if (_quit || !_take(&m, &s, &next)) return n;
    }
    bool handled = false;
    const int64_t answer = _dispatch(m, &handled);
    if (s) {
      {
        std::lock_guard<std::mutex> l(_m);
        s->handled = handled;
        s->answer = answer;
        s->done = true;
      }
      _answered.notify_all();
    }
    ++n;
  }
}

void message_queue_c::run_modal(const std::function<bool()>& done) {
  for (;;) {
    // Tested before each message, so the loop stops as soon as a handler makes it true and leaves
    // the rest queued.
    if (done()) return;
    message_s m;
    send_s* s = nullptr;
    {
      std::unique_lock<std::mutex> l(_m);
      int64_t next = 0;
      if (_quit) return;
      if (!_take(&m, &s, &next)) {
        // Without a timer the wait is bounded all the same; a post wakes it.
        plat::clock().wait_until(_cv, l, std::min(next, plat::clock().mono_ms() + 3'600'000));
        continue;
      }
    }
    bool handled = false;
    const int64_t answer = _dispatch(m, &handled);
    if (s) {
      {
        std::lock_guard<std::mutex> l(_m);
        s->handled = handled;
        s->answer = answer;
        s->done = true;
      }
      _answered.notify_all();
    }
  }
}

void message_queue_c::quit() {
  {
    std::lock_guard<std::mutex> l(_m);
    _quit = true;
    for (send_s* s : _sends) s->done = true;
    _sends.clear();
    _posted.clear();
  }
  _answered.notify_all();
  _cv.notify_all();
}

cursor_e message_queue_c::set_cursor(cursor_e c) {
  const cursor_e before = _cursor.exchange(c);
  // The hook may draw, so it runs on the window thread alone, and only for a real change.
  if (before != c && _cursor_hook && on_window_thread()) _cursor_hook(c);
  return before;
}

void message_queue_c::wake() {
  { std::lock_guard<std::mutex> l(_m); }
  _cv.notify_all();
}

}  // namespace ui
