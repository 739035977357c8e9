// Helpers shared by the executor's files.
#pragma once
#include <strings.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "journal/journal_event.h"
#include "platform/filetime.h"
#include "platform/last_error.h"
#include "platform/wall_clock.h"
#include "utl/file_mode.h"

class replica_place_c;

namespace executor_internal_n {

inline uint64_t now_s() { return static_cast<uint64_t>(plat::wall_time_s()); }
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
// path lies inside dir: longer, the same start without regard to case, then a separator.
inline bool lies_inside(const std::string& path, std::string dir) {
  if (!dir.empty() && is_sep(dir.back())) dir.pop_back();
  const size_t n = dir.size();
  return path.size() > n && strncasecmp(path.c_str(), dir.c_str(), n) == 0 && is_sep(path[n]);
}
// The same, with case: on this host "Dir" and "dir" are two directories.
inline bool lies_beneath(const std::string& path, std::string dir) {
  if (!dir.empty() && is_sep(dir.back())) dir.pop_back();
  const size_t n = dir.size();
  return path.size() > n && path.compare(0, n, dir) == 0 && is_sep(path[n]);
}
// The entry's current portable mode; 0 when it cannot be read.
uint32_t disk_mode(const replica_place_c& place);
// A notice of the executor or a manager to its receiver; an error trace
// without one.
using notify_fn = void (*)(void* context, uint32_t scenario_id, uint64_t host_index, const char* message_id,
                           const std::vector<std::string>& params);
void notify(notify_fn fn, void* context, uint32_t scenario_id, uint64_t host_index, const char* id,
            const std::vector<std::string>& params);

// An event's time as the file operators take it, a Windows file time (100 ns
// since 1601). Journal records carry seconds since 1970, with the master's
// nanoseconds beside them in the facts; undo records keep a file's own file
// time. A file time of any date after 1601-01-01 01:00 is larger than the
// seconds of any date before 3001, so the two are told apart by size. 0 is
// no time, unless the facts state it (a file of 1970-01-01 00:00:00).
inline constexpr uint64_t max_journal_seconds = 32535244798ull;
using plat::filetime_of_1970;
inline uint64_t file_time_of(uint64_t time, const unix_facts_s* facts = nullptr) {
  const bool stated = facts && facts->present;
  if (time == 0 && !stated) return 0;
  if (time > max_journal_seconds) return time;
  return plat::filetime_of_seconds(static_cast<int64_t>(time)) + (stated ? facts->nanoseconds / 100 : 0);
}
// What the facts of a Linux master's record add to the mode: its permission
// bits are exact.
inline uint32_t mode_of(uint32_t mode, const unix_facts_s& facts) {
  return facts.present && mode ? mode | file_mode_c::s_exact_permissions : mode;
}
inline int32_t user_of(const unix_facts_s& facts) { return facts.present ? static_cast<int32_t>(facts.uid) : -1; }
inline int32_t group_of(const unix_facts_s& facts) { return facts.present ? static_cast<int32_t>(facts.gid) : -1; }
// A time of the file system (since 1970) as a Windows file time.
using plat::filetime_of;
// The last error from an errno value, which it returns.
inline uint32_t set_errno_error(int err) {
  const uint32_t code = plat::win_error_from_errno(err);
  plat::set_last_error(code);
  return code;
}

}  // namespace executor_internal_n
