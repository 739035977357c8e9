// The change-capture side of reading a map's source (see bd_map_host_i in
// bd_content_map.h).
#pragma once
#include <cstdint>

#include "utl/file.h"

// The file object through which synchronisation reads the master's files
// while change capture runs. A file renamed since the synchronisation's
// snapshot is opened under its present name (the scenario's notification
// mode keeps the renames): its content travels under the snapshot's name and
// the rename follows in a journal. An open that fails because the file is
// gone leaves last_error() at 0 or at a not-found error.
class sync_file_reader_c : public FILE_c {
 public:
  sync_file_reader_c(uint32_t scenario_id, uint64_t host_index) : scenario_id(scenario_id), host_index(host_index) {}
  bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0) override;
  const uint32_t scenario_id;
  const uint64_t host_index;
};
