// Named events shared by the processes of one host: a setter in one process
// wakes the waiters of every process that opened the same name. A manual-reset
// event stays set until reset; an auto-reset one is reset by the one wait that
// it releases. The creator chooses the kind, later openers get that kind.
// The state lives in "<host root>/named_events/<name>" (one word of a shared
// mapping that the kernel waits on), so two hosts with different roots share
// nothing, and a process that dies at any moment, waiting or setting, leaves
// the event usable by the others. A file of another form (an older build's)
// is replaced on opening.
//
//   plat::named_event_c ev;
//   if (!ev.open("Global\\VazeGeneralEventInQueue")) fail();
//   if (ev.wait(1000) == plat::WAIT_OBJECT_0) ...;   // set stays set until reset()
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win_wait.h"

namespace plat {

enum class event_reset_e : uint32_t { manual = 0, automatic = 1 };

class named_event_c {
 public:
  named_event_c() = default;
  ~named_event_c();
  named_event_c(const named_event_c&) = delete;
  named_event_c& operator=(const named_event_c&) = delete;

  // Opens the event, creating it (not set) when no process has yet. The
  // "Global\" and "Local\" prefixes name the same per-host event. False with
  // the last error set on a bad name or a file failure.
  bool open(std::string_view name, event_reset_e kind = event_reset_e::manual);
  // Opens the event only while another handle of it is open (in any
  // process); else false with ERROR_FILE_NOT_FOUND, as an event whose
  // handles were all closed is gone.
  bool open_existing(std::string_view name);
  void close();
  bool is_open() const { return _shared != nullptr; }
  event_reset_e kind() const;

  bool set();
  bool reset();
  bool is_set() const;
  // WAIT_OBJECT_0 once set, WAIT_TIMEOUT after timeout_ms (INFINITE_WAIT: none).
  // An auto-reset event is consumed by the wait that returns WAIT_OBJECT_0.
  uint32_t wait(uint32_t timeout_ms) const;
  // The same on the installed clock (platform/clock.h): a test clock's
  // waits end when it is moved past them, and count among its waiters.
  // There a set() from another process is seen at the next move of the
  // clock; on the real clock this is wait().
  uint32_t wait_on_clock(uint32_t timeout_ms) const;

  // The file that holds a name's state; empty for a name that cannot be one.
  static std::string state_file(std::string_view name);

  struct shared_s;

 private:
  bool open_as(std::string_view name, event_reset_e kind, bool existing_only);

  shared_s* _shared = nullptr;
  int _holder_fd = -1;  // a shared lock on the state file: this handle keeps the event alive
};

}  // namespace plat
