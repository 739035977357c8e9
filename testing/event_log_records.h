// The records of one of the host's event logs (beneath the current host root),
// oldest first, as a test compares them.
//
//   for (const auto& e : ha_test::read_event_log()) ... e.id, e.type, e.source, e.text
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eventlog.h"

namespace ha_test {

struct event_record_s {
  uint32_t id = 0;
  uint16_t type = 0;
  uint16_t category = 0;
  std::string source;
  std::string text;  // the first string, "" without one
};

// UTF-16 text of ASCII characters, as the logs' sources and tests' texts are.
inline std::string narrow16(const char16_t* s) {
  std::string r;
  while (*s) r += char(*s++);
  return r;
}

inline std::vector<event_record_s> read_event_log(const char16_t* log = u"Application") {
  std::vector<event_record_s> out;
  plat::hevlog_t h = nullptr;
  if (plat::evlog_open(log, &h) != 0) return out;
  std::vector<char> buf(1 << 20);
  uint32_t got = 0, need = 0;
  while (plat::evlog_read(h, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0, buf.data(),
                          uint32_t(buf.size()), &got, &need) == 0) {
    for (uint32_t off = 0; off < got;) {
      plat::eventlog_record_s r;
      const char* at = buf.data() + off;
      std::memcpy(&r, at, sizeof r);
      // The source's name follows the record's head.
      out.push_back({r.event_id, r.event_type, r.event_category,
                     narrow16(reinterpret_cast<const char16_t*>(at + sizeof r)),
                     r.num_strings ? narrow16(reinterpret_cast<const char16_t*>(at + r.string_offset)) : ""});
      off += r.length;
    }
  }
  plat::evlog_close(h);
  return out;
}

}  // namespace ha_test
