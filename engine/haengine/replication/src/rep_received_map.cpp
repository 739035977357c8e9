/*
 * Takes in a content map sent by a peer and prepares the local file for the ranges that follow.
 * Unserializing checks the new length and marks the file for in-place writes; the map then hands
 * out entries that call back into it as their prefixes are read, to check bounds and to punch
 * holes. Map and entries share the new length and the flag telling whether entries carry a kind,
 * so the length must be known before a prefix is read.
 */
#include "replication/rep_received_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fs.h"
#include "replication/rep_placement.h"
#include "sync/in_place_mark.h"
#include "tlog/zktr.h"
#include "utl/serial_data.h"

namespace {

// An entry read from the peer's stream: checked against the map's new length
// and, for a hole, punched at once (the writer then has nothing to write).
class received_entry_c : public bd_content_map_entry_c {
 public:
  received_entry_c(received_content_map_c* map, bool kinds, bool hole)
      : bd_content_map_entry_c(hole ? kind_hole : kind_data), _map(map), _kinds(kinds) {}

  bool restore_self(base_serial_data_c* data) override {
    return _kinds ? bd_content_map_entry_c::restore_self(data) : content_map_entry_c::restore_self(data);
  }
  // A stream with kinds has one more byte per prefix, 13 instead of 12; without them no entry
  // counts as a hole.
  uint64_t get_prefix_size() override { return _kinds ? 13 : 12; }
  uint64_t get_max_prefix_size() override { return 13; }
  bool is_zero_range() override { return _kinds && kind == kind_hole; }

  bool read_prefix(const char* buffer, uint64_t size) override {
    ZKTR_ENTRY("received_entry_c::read_prefix");
    if (!content_map_entry_c::read_prefix(buffer, size)) return false;
    if (!_map->holds(offset, length)) {
      ZKTR_PRINT(TR_ERROR, "Range at %lld of %llu bytes lies outside the received file's length\n",
                 static_cast<long long>(offset), static_cast<unsigned long long>(length));
      return false;
    }
    if (!is_zero_range()) return true;
    if (!_map->punch(offset, length)) return false;
    // Cleared only after the punch, which needs the real length.
    length = 0;  // nothing of it travels
    return true;
  }

 private:
  received_content_map_c* _map;
  bool _kinds;
};

}  // namespace

received_content_map_c::received_content_map_c(std::string host_file, int64_t announced_size)
    : bd_content_map_c(0, 0, nullptr, false, true), _host_file(std::move(host_file)), _announced(announced_size) {}

bool received_content_map_c::unserialize(base_serial_data_c* data, bool with_name) {
  ZKTR_ENTRY("received_content_map_c::unserialize");
  if (!bd_content_map_c::unserialize(data, with_name)) return false;
  // A negative announced size skips the comparison. The cast makes a negative new length a huge
  // number for the limit check.
  if ((_announced >= 0 && new_length != _announced) || static_cast<uint64_t>(new_length) > placement_n::max_file_size) {
    ZKTR_PRINT(TR_ERROR, "Content map of %s refused: new length %lld, announced %lld\n", _host_file.c_str(),
               static_cast<long long>(new_length), static_cast<long long>(_announced));
    return false;
  }
  // The ranges land in place: the file is marked before the first of them.
  const int fd = plat::fs().open(_host_file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  const bool marked = fd >= 0 && in_place_mark_n::set(fd);
  if (!marked)
    ZKTR_PRINT(TR_ERROR, "Content map of %s refused: the file cannot be marked for in-place writes, errno %d\n",
               _host_file.c_str(), errno);
  // Closed after the message above, so that close cannot change the errno it prints.
  if (fd >= 0) ::close(fd);
  return marked;
}

content_map_entry_c* received_content_map_c::get_empty_entry(bool zero_range) {
  return new received_entry_c(this, _kinds, zero_range);
}

bool received_content_map_c::holds(int64_t offset, uint64_t length) const {
  // Subtracting after the offset check avoids the overflow that offset + length could cause. With
  // a new length of 100, offset 90 takes 10 bytes but not 11, and offset 100 takes only an empty
  // range.
  return offset >= 0 && offset <= new_length && length <= static_cast<uint64_t>(new_length - offset);
}

bool received_content_map_c::punch(int64_t offset, uint64_t length) {
  ZKTR_ENTRY("received_content_map_c::punch");
  if (length == 0) return true;
  const int fd = plat::fs().open(_host_file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open %s to make a hole: errno %d\n", _host_file.c_str(), errno);
    return false;
  }
  plat::fs_c& fs = plat::fs();
  bool ok = fs.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(length)) == 0;
  // Only a missing hole operation leads to writing zeros; other errors fail the punch.
  if (!ok && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    // A file system without holes gets the zeros themselves.
    static const char zeros[65536] = {};
    ok = true;
    for (uint64_t done = 0; ok && done < length;) {
      // A 150000-byte hole is written as 65536, 65536 and 18928 bytes.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, length - done));
      ok = plat::write_all_at(fs, fd, zeros, n, offset + static_cast<off_t>(done));
      done += n;
    }
  }
  if (!ok) ZKTR_PRINT(TR_ERROR, "Unable to make a hole at %lld in %s: errno %d\n", static_cast<long long>(offset),
                      _host_file.c_str(), errno);
  ::close(fd);
  return ok;
}
