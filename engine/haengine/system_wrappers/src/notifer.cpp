#include "system_wrappers/notifer.h"

#include <unistd.h>

#include <atomic>

#include "named_event/named_event.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"

struct notifer::event_s {
  plat::named_event_c ev;
  std::string name;
  bool own = false;  // made here: its state file goes with the last holder
  ~event_s() {
    ev.close();
    if (own) {
      const std::string file = plat::named_event_c::state_file(name);
      if (!file.empty()) ::unlink(file.c_str());
    }
  }
};

notifer::notifer() {
  ZKTR_ENTRY("notifer::notifer");
  static std::atomic<uint64_t> next{0};
  auto e = std::make_shared<event_s>();
  e->name = "notifer." + std::to_string(::getpid()) + "." + std::to_string(++next);
  e->own = true;
  // A name left by an earlier process of the same number starts cleared.
  if (!e->ev.open(e->name) || !e->ev.reset()) {
    ZKTR_PRINT(TR_ERROR, "CreateEvent failed!");
    e->own = false;
    return;
  }
  _event = std::move(e);
}

notifer::notifer(const std::string& name) {
  ZKTR_ENTRY("notifer::notifer");
  const std::string file = plat::named_event_c::state_file(name);
  _existed = !file.empty() && ::access(file.c_str(), F_OK) == 0;
  auto e = std::make_shared<event_s>();
  e->name = name;
  if (!e->ev.open(name)) {
    ZKTR_PRINT(TR_ERROR, "CreateEvent failed!");
    return;
  }
  _event = std::move(e);
}

bool notifer::valid() const { return _event != nullptr; }
bool notifer::set() { return _event && _event->ev.set(); }
bool notifer::reset() { return _event && _event->ev.reset(); }
bool notifer::is_set() const { return _event && _event->ev.is_set(); }

bool notifer::wait(uint32_t timeout_ms) const {
  return _event && _event->ev.wait(timeout_ms) == plat::WAIT_OBJECT_0;
}

std::string notifer::get_copy_for_another_process() const { return _event ? _event->name : std::string(); }
