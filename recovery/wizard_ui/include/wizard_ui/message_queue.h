// The message queue of one window thread: windows by handle, posted
// messages, messages sent from other threads and answered while the window
// thread runs a modal loop, and window timers on the clock of
// platform/clock.h (a test moves the test clock instead of waiting).
//
//   ui::message_queue_c q;                      // this thread is the window thread
//   ui::window_t w = q.create_window([&](const ui::message_s& m) { ...; return 0; });
//   std::thread worker([&] { q.send(w, 1124); });   // waits for the window thread's answer
//   q.run_modal([&] { return done; });
//
// A handle carries its slot's generation: a message to a destroyed window is
// dropped, never handed to a later window in the same slot.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ui {

using window_t = uint64_t;  // 0: no window

inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_USER = 0x0400;

// The mouse cursor of the window thread; the terminal shows the wait cursor
// as a busy mark in its status line.
enum class cursor_e { arrow, wait };

struct message_s {
  window_t window = 0;
  uint32_t msg = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

class message_queue_c {
 public:
  using handler_t = std::function<int64_t(const message_s&)>;

  // The constructing thread is the window thread.
  message_queue_c();
  ~message_queue_c();
  message_queue_c(const message_queue_c&) = delete;
  message_queue_c& operator=(const message_queue_c&) = delete;

  window_t create_window(handler_t handler);
  // Its posted messages and timers go; senders waiting on it get 0.
  void destroy_window(window_t w);
  bool is_window(window_t w) const;

  // False when the window is gone or the queue has quit.
  bool post(window_t w, uint32_t msg, uint64_t wparam = 0, int64_t lparam = 0);
  // On the window thread the handler runs at once; from another thread the
  // call waits until the window thread has answered in its loop, the window
  // is destroyed or the queue quits (0 for the last two). *handled, when
  // given, tells whether the window's handler ran.
  int64_t send(window_t w, uint32_t msg, uint64_t wparam = 0, int64_t lparam = 0, bool* handled = nullptr);

  // WM_TIMER with wparam = id every period_ms of the clock (at least 1);
  // setting an id again restarts it.
  bool set_timer(window_t w, uint64_t id, int64_t period_ms);
  bool kill_timer(window_t w, uint64_t id);

  // The window thread's loop: sent messages first, then posted ones in
  // order, then due timers (earliest first), until done() holds or quit().
  void run_modal(const std::function<bool()>& done);
  // Dispatches what is due now without waiting; how many.
  size_t pump();
  // Ends every loop for good and answers every waiting sender with 0.
  void quit();
  // Makes a waiting loop look at its condition again (another thread changed it).
  void wake();
  bool on_window_thread() const { return std::this_thread::get_id() == _owner; }

  // The cursor made current; the one before. A change made on the window
  // thread is told to the front end's hook at once (a handler that works
  // for long shows it before it returns).
  cursor_e set_cursor(cursor_e c);
  cursor_e cursor() const { return _cursor.load(); }
  // The front end's; an empty one removes it. The one before, for a dialog
  // opened inside another to give back.
  std::function<void(cursor_e)> on_cursor_change(std::function<void(cursor_e)> hook) {
    std::swap(_cursor_hook, hook);
    return hook;
  }

 private:
  struct slot_s {
    uint32_t generation = 0;
    bool live = false;
    handler_t handler;
  };
  struct send_s {
    message_s m;
    int64_t answer = 0;
    bool done = false;
    bool handled = false;
  };
  struct timer_s {
    window_t window;
    uint64_t id;
    int64_t period;
    int64_t due;
    uint64_t order;
  };
  bool _live(window_t w) const;
  // One item due now taken under the lock: true with it in *m (and *s for a send).
  bool _take(message_s* m, send_s** s, int64_t* next_due);
  int64_t _dispatch(const message_s& m, bool* handled = nullptr);

  const std::thread::id _owner;
  mutable std::mutex _m;
  std::condition_variable _cv;       // the window thread's: something to do
  std::condition_variable _answered;  // the senders'
  std::vector<slot_s> _slots;
  std::vector<uint32_t> _free;
  std::deque<message_s> _posted;
  std::deque<send_s*> _sends;
  std::list<timer_s> _timers;
  uint64_t _timer_order = 0;
  bool _quit = false;
  std::atomic<cursor_e> _cursor{cursor_e::arrow};
  std::function<void(cursor_e)> _cursor_hook;  // the window thread's only
};

}  // namespace ui
