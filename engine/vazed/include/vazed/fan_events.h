// The events a fanotify descriptor reports files by (FAN_REPORT_FID): what a
// read of it returned, split into the files the events name, as keys (the
// file system's id, then the file's handle: its type and bytes, as
// name_to_handle_at gives them), and whether the queue overflowed. Events
// are packed at their lengths, unaligned; a malformed one ends the reading.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vazed {

struct fan_events_s {
  std::vector<std::string> keys;  // of events made by another process than own
  bool overflow = false;          // events were lost
};

fan_events_s read_fan_events(const char* buf, size_t len, pid_t own);

}  // namespace vazed
