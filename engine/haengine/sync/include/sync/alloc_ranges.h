// The allocated ranges of a sparse file or of a whole volume as a
// binary-difference content map, so that only what holds data travels.
// A volume's map leaves out the clusters of the files a full-system
// scenario excludes.
//
//   alloc_ranges_c ranges(&host);
//   bd_content_map_c map(scenario, host_index, path, true, true);
//   ranges._set_sparse_allocated_blocks(path, &map);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utl/notify_sink.h"

class bd_content_map_c;
class bd_sequential_content_map_c;
struct file_prop_data_s;

// What the ranges need of the scenario: the notifier and the full-system
// skip lists. The skip lists are not built yet: nothing is skipped.
class alloc_ranges_host_i {
 public:
  virtual ~alloc_ranges_host_i() = default;
  // Where its messages go: the scenario's context.
  virtual notify_sink_i& notifications() = 0;
  // Files of root directory root to leave out of a volume's map.
  virtual std::vector<std::string> get_skipped_files(uint64_t /*root*/, const std::string& /*volume*/) { return {}; }
  virtual bool is_in_skip_exception_list(const std::string& /*path*/) { return false; }
};

class alloc_ranges_c {
 public:
  explicit alloc_ranges_c(alloc_ranges_host_i* host) : _host(host) {}
  // Data and holes of the file with piece length 65536 and its size as the
  // new length; always true (a file that cannot be opened leaves the map empty).
  bool _set_sparse_allocated_blocks(const char* path, bd_content_map_c* map);
  // The volume's clusters in use, less those of the excluded files.
  bool _set_volume_allocated_blocks(const char* volume_path, bd_sequential_content_map_c* map, uint64_t root,
                                    const char* volume_name);
  bool _get_alloc_blk(const char* path, bd_content_map_c* map, uint64_t piece);
  // Per file: false stops the descent (a link), true goes on.
  bool _add_file_alloc_ranges(const std::string& host_path, bool is_dir, bool is_link, uint64_t size,
                              bd_content_map_c* map, uint64_t piece);

 private:
  alloc_ranges_host_i* _host;
};
