// The content map a replica receives a binary difference into. The ranges
// land in the destination at their offsets; the holes of a sparse file are
// punched there, so the copy keeps its holes instead of zeros written over
// them. Every range the peer names must lie within the file's new length.
// The destination carries the in-place mark (sync/in_place_mark.h) from
// before the first range until its synchronisation event completes it.
#pragma once
#include <cstdint>
#include <string>

#include "sync/bd_content_map.h"

class received_content_map_c : public bd_content_map_c {
 public:
  // host_file: the destination on this host, already made beneath its root;
  // announced_size: the "FileSize" the peer gave (-1: none).
  received_content_map_c(std::string host_file, int64_t announced_size);

  // Refuses a new length other than the announced one; marks the destination.
  bool unserialize(base_serial_data_c* data, bool with_name) override;
  content_map_entry_c* get_empty_entry(bool zero_range) override;

  // Whether [offset, offset + length) lies within the new length.
  bool holds(int64_t offset, uint64_t length) const;
  // Deallocates the range in the destination (zeros where holes cannot be made).
  bool punch(int64_t offset, uint64_t length);

 private:
  std::string _host_file;
  int64_t _announced;
};
