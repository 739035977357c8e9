// The files fanotify's events name, packed as a read returns them.
#include "vazed/fan_events.h"

#include <gtest/gtest.h>
#include <sys/fanotify.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds fanotify reads by hand and checks what read_fan_events makes of them: a key for a file
// changed by a process other than own, and whether events were lost. The packed event and the
// expected key must carry the same file system id and handle type to match.
constexpr pid_t own = 7;

// An event of pid naming the file whose handle is handle, on file system "FSIDFSID".
std::string event(pid_t pid, const std::string& handle, uint64_t mask = FAN_MODIFY) {
  std::string info(4, '\0');
  info += "FSIDFSID";
  const uint32_t bytes = static_cast<uint32_t>(handle.size());
  const int32_t type = 1;
  info.append(reinterpret_cast<const char*>(&bytes), 4).append(reinterpret_cast<const char*>(&type), 4) += handle;
  info[0] = FAN_EVENT_INFO_TYPE_FID;
  const uint16_t info_len = static_cast<uint16_t>(info.size());
  // The length counts the whole record, so it is written after the handle is appended: 4 + 8 + 4 +
  // 4 + 8 = 28 for an 8-byte handle.
  std::memcpy(&info[2], &info_len, 2);
  fanotify_event_metadata m{};
  m.event_len = static_cast<uint32_t>(sizeof m + info.size());
  m.vers = FANOTIFY_METADATA_VERSION;
  m.metadata_len = sizeof m;
  m.mask = mask;
  m.fd = FAN_NOFD;
  m.pid = pid;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m) + info;
}

// Unlike the event, the key leaves out the handle's length.
std::string key(const std::string& handle) {
  const int32_t type = 1;
  return "FSIDFSID" + std::string(reinterpret_cast<const char*>(&type), 4) + handle;
}

TEST(fan_events, each_file_another_process_changed_is_named_and_a_lost_event_said) {
  struct case_s {
    const char* what;
    std::string bytes;
    std::vector<std::string> keys;
    bool overflow;
  };
  const std::string a(8, 'a'), b(8, 'b');
  // In the last case the replaced byte, at 24 + 12, is the low byte of the handle length on a
  // little-endian machine: it claims 64 bytes where 8 follow.
  const case_s cases[] = {
      {"one change", event(100, a), {key(a)}, false},
      // 52 bytes each: the second starts out of alignment.
      {"two packed", event(100, a) + event(101, b), {key(a), key(b)}, false},
      {"the daemon's own change", event(own, a), {}, false},
      {"lost events", event(-1, "", FAN_Q_OVERFLOW).substr(0, sizeof(fanotify_event_metadata)), {}, true},
      {"an event cut short", event(100, a).substr(0, 40), {}, false},
      {"a handle longer than its record", event(100, a).replace(sizeof(fanotify_event_metadata) + 12, 1, 1, '\x40'),
       {}, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    if (c.overflow) {
      fanotify_event_metadata m{};
      std::memcpy(&m, bytes.data(), sizeof m);
      // With an empty handle the event claims 24 + 20 = 44 bytes, but the case kept only the 24 of
      // metadata.
      m.event_len = m.metadata_len;
      bytes.assign(reinterpret_cast<const char*>(&m), sizeof m);
    }
    const vazed::fan_events_s e = vazed::read_fan_events(bytes.data(), bytes.size(), own);
    EXPECT_EQ(e.keys, c.keys);
    EXPECT_EQ(e.overflow, c.overflow);
  }
}

}  // namespace
