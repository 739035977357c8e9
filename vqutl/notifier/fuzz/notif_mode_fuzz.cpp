// Sequences of notification events with names the executor may hand over from
// a peer's journals: any bytes give operations, answers and lookups; the walk
// over all events and the name index must give the same names.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "notifier/notif_mode.h"
#include "platform/clock.h"

namespace {

// A sleep moves the time on at once.
class fuzz_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return _now; }
  int64_t mono_ms() override { return _now; }
  void sleep_until(int64_t deadline_ms) override {
    if (deadline_ms > _now) _now = deadline_ms;
  }

 private:
  std::atomic<int64_t> _now{0};
};

struct reader_s {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // Short names over few pieces, so that operations meet each other.
  std::string name() {
    static const char* const pieces[] = {"C:/r/", "/", "\\", "a", "A", "b", ":", "d/",
                                         "\xC3\xA9", "\xC3\x89", "\xFF", "x.txt", "C:/r/d/", "B", "s", ""};
    std::string s;
    const int parts = byte() % 6;
    for (int i = 0; i < parts; ++i) s += pieces[byte() % 16];
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_clock_c clock;
  plat::clock_scope_c installed(clock);
  notif_mode_registry_c r;
  reader_s in{data, size};
  const uint8_t head = in.byte();
  r.start_sync(1, 1, {"C:/r", "C:/r/d"}, (head & 1) != 0);
  for (int op = 0; op < 64 && in.n; ++op) {
    const uint8_t kind = in.byte();
    if (kind % 5 == 4) {
      r.add_hlink_to_list(1, 1, in.name().c_str(), {1, uint64_t(in.byte() % 3)});
      continue;
    }
    notif_event_record_s e;
    e.handle = in.byte() % 8;
    e.action = kind % 5 == 3 ? in.byte() % 4 : 0;
    static const uint8_t types[] = {5, 6, 26, 7};
    e.type = types[in.byte() % 4];
    e.is_dir = in.byte() & 1;
    e.path = in.name();
    e.second_path = in.name();
    r.add_new_notification_event(1, 1, e);
    if (e.action == 0 && kind % 5 < 3) {
      e.action = kind % 5 == 2 ? 2 : 1;
      r.add_new_notification_event(1, 1, e);
    }
  }
  for (int i = 0; i < 8; ++i) {
    const std::string asked = in.name();
    const std::string walk = r.find_new_name_by(1, 1, asked.c_str(), false).name();
    const std::string index = r.find_new_name_by(1, 1, asked.c_str(), true).name();
    if (walk != index) std::abort();
  }
  return 0;
}
