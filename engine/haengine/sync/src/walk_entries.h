// A directory's entries as the walk reads them: its names listed from the
// directory's descriptor, what the walk's cache has of each, and the order of
// the records it writes.
//
//   walk_n::dir_listing_c names;
//   names.start(dir_fd);
//   while (const char* n = names.next()) { ... }   // "." and ".." left out
//   walk_n::sort_by_name(records, keys);            // repl_file_c::compare_names's order
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sync/walk_cache.h"

class repl_file_c;

namespace walk_n {

// The names of a directory read from its descriptor, a buffer at a time; a
// stream of its own (fdopendir) cost a dup, a flag check, a status and a close
// a directory. next() is null at the end, or after a failed read, which ends
// the listing as readdir did.
class dir_listing_c {
 public:
  void start(int fd);
  const char* next();

 private:
  static constexpr size_t buffer_size = 64 * 1024;
  std::unique_ptr<char[]> _buf{new char[buffer_size]};
  int _fd = -1;
  size_t _at = 0, _have = 0;
  bool _ended = false;
};

// What a walk's cache has of one entry, or what was read of it for the next walk.
struct cache_seen_s {
  struct stat st;
  walk_cache_c::facts_s facts;
  bool keep = false;   // a definite answer, for the next walk
  bool found = false;  // from the earlier walk
};

// A record and what its name's order needs, found once: the sort of a
// directory's records scanned both names of each pair for bytes beyond ASCII.
struct name_key_s {
  repl_file_c* record;
  std::string_view name;
  bool plain;  // ASCII, and ordered as snap_n::compare_names_total orders it
  // A plain name's first eight bytes folded: most pairs of a directory differ there.
  uint64_t prefix;
};

// The records in repl_file_c::compare_names's order; keys is the sort's
// buffer, kept by the caller from directory to directory.
void sort_by_name(std::vector<repl_file_c*>& records, std::vector<name_key_s>& keys);

}  // namespace walk_n
