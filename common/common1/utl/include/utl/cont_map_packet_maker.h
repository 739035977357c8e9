// Sends and receives a content map: the sender cuts the map header, each
// entry's prefix and the entry's bytes of the source into packets; the
// receiver parses the same stream and writes each range at its offset.
//
// Transfer stream (big-endian): entry count u32, data size i64 (first packet
// only); then per entry its 12-byte prefix and `length` bytes of data. A packet
// never holds bytes of two entries and a prefix never spans two packets.
#pragma once
#include <cstdint>

#include "utl/packet_maker.h"

class content_map_c;
class content_map_entry_c;

class cont_map_packets_maker_c : public packets_maker_c {
 public:
  // The sender passes map_reads_source true (the map's owner opens the map's
  // source); the receiver false: the maker opens the map's source name "r+".
  cont_map_packets_maker_c(content_map_c* map, uint64_t packet_size, bool map_reads_source);

  ~cont_map_packets_maker_c() override;
  bool is_source_open() override;
  uint64_t get_source_size() override;
  bool is_cont_map_packets() override;
  void finish_write() override;
  bool reopen_source_for_write(const char* path) override;
  uint64_t get_buffer_length() override;
  bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) override;
  uint64_t skip_packets(uint64_t count) override;
  bool process_received_packet(const char* buffer, uint64_t length) override;
  virtual bool _copy_current_entry(content_map_entry_c* entry, char* buffer, uint64_t* room, bool* last);

 protected:
  const char* _map_name();
  // Writes `length` zero bytes at offset (zero ranges of maps that use them).
  bool _zero_range(int64_t offset, uint64_t length);

  uint64_t _prefix_length = 0;
  bool _first_packet = true;
  uint64_t _remaining = 0;
  bool _skipping = false;
  int64_t _skip_position = 0;
  uint64_t _bytes_in_buffer = 0;
  content_map_c* _map;
  content_map_entry_c* _received_entry = nullptr;
};

class cont_map_packets_maker_creator_c : public packets_maker_creator_c {
 public:
  cont_map_packets_maker_creator_c(content_map_c* map, bool map_reads_source, bool owns_map);
  ~cont_map_packets_maker_creator_c() override;
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override;
  void set_file_name(const char* path) override;

 private:
  content_map_c* _map;
  bool _map_reads_source;
  bool _owns_map;
};
