// The base of every statistics object of the engine: a critical section that
// guards the derived counters, and the operations every kind offers.
#pragma once
#include <cstdint>

#include "mtk/sync.h"

class xml_item_c;

class base_stats_c {
 public:
  base_stats_c() = default;
  virtual ~base_stats_c();
  base_stats_c(const base_stats_c&) = delete;
  base_stats_c& operator=(const base_stats_c&) = delete;

  virtual void get_runtime_info() {}
  // Writes the statistics as a child of parent.
  virtual bool to_xml(xml_item_c* parent) = 0;
  // Reads them from the matching child of item.
  virtual bool from_xml(xml_item_c* item) = 0;
  virtual bool copy(base_stats_c* other) = 0;
  virtual bool is_equal(base_stats_c* other, bool ignore_command_bytes) = 0;

 protected:
  mtk_crit_section_c _cs;
};

// Told by a connection after each file packet it sends.
class send_file_progress_c {
 public:
  virtual ~send_file_progress_c() = default;
  // name: the file being sent; packet_bytes: what went out; source_bytes:
  // what the packet consumed of the file.
  virtual void on_packet_sent(const char* name, uint64_t packet_bytes, uint64_t source_bytes) = 0;
};
