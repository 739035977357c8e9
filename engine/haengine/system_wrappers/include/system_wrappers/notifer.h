// A manual-reset event shared by copies (the last one closes it), over the
// platform's named events: another process reaches the same event through
// get_copy_for_another_process, which gives its name to open there.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace plat {
class named_event_c;
}

class notifer {
 public:
  // A fresh event of its own, not set.
  notifer();
  // Opens the event of that name (a copy made for this process by another);
  // already_existed tells whether it was there.
  explicit notifer(const std::string& name);
  notifer(const notifer&) = default;
  notifer& operator=(const notifer&) = default;
  ~notifer() = default;

  bool valid() const;
  bool set();
  bool reset();
  bool is_set() const;
  // True once set within timeout_ms.
  bool wait(uint32_t timeout_ms) const;
  bool already_existed() const { return _existed; }
  // The name another process opens the event by; empty when there is none.
  std::string get_copy_for_another_process() const;

 private:
  struct event_s;
  std::shared_ptr<event_s> _event;
  bool _existed = false;
};
