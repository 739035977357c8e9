// Journal content maps: a journal described as entries, each a prefix of new
// bytes followed by a range of a source file (a raw journal, or for
// consolidated maps the live file of the entry). Sending the map through its
// packet maker yields the journal the entries describe.
//
//   journal_content_map_c map;
//   map.source_name() << "C:/raw/r1.jnl";
//   reader.add_to_map_journal_header(&map);
//   while (journal_event_c* e = reader.read_event_header(false)) e->add_to_map(&map, 1, "a/b", &obs, 0, nullptr);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"

class mtk_event_c;

class journal_content_map_entry_c : public content_map_entry_c {
 public:
  static constexpr uint64_t inline_size = 20;
  static constexpr uint64_t max_extension = 4096;

  journal_content_map_entry_c() = default;
  ~journal_content_map_entry_c() override;
  bool save_self(base_serial_data_c* data) override;
  bool restore_self(base_serial_data_c* data) override;
  bool write_prefix(char* buffer, uint64_t* length) override;
  bool read_prefix(const char* buffer, uint64_t length) override;
  uint64_t get_prefix_size() override;
  uint64_t get_max_prefix_size() override { return 4216; }
  bool is_prefix_size_fixed() override { return false; }
  bool is_zero_range() override { return false; }

  // Keeps a copy of the prefix; false when it exceeds 20 + 4096 bytes.
  bool _init(const void* prefix, uint64_t size);

  uint64_t inline_length = 0;
  unsigned char inline_prefix[inline_size] = {};
  bool has_extension = false;
  uint64_t extension_length = 0;
  unsigned char* extension = nullptr;
};

class journal_content_map_c : public content_map_c {
 public:
  content_map_entry_c* get_empty_entry(bool zero_range) override;
  // Journal maps travel without a map header.
  bool serialize_to_buffer(char* buffer, uint64_t* length) override;
  bool unserialize_from_buffer(const char* buffer, uint64_t* length) override;
  uint64_t get_header_size() override { return 0; }
  // A plain journal map: the kinds built on it (a capture map with its raw
  // file's share) are read as one. A map with no saved file gives its reader
  // copies of its entries.
  content_map_c* new_reader() const override;

  // Appends an entry; false (nothing added) for a prefix too long to keep.
  bool add_map_entry(const void* prefix, uint64_t prefix_size, int64_t source_offset, uint64_t range_length);
  // No entry, or only the journal header.
  bool is_empty() const { return _count <= 1; }

 protected:
  // A copy of map (names only) as its reader, with copies of its entries when
  // it has no saved file; null when it cannot be made.
  template <class M>
  static content_map_c* _reader_of(const M& map);
};

class journal_consolidate_content_map_entry_c : public journal_content_map_entry_c {
 public:
  bool save_self(base_serial_data_c* data) override;
  bool restore_self(base_serial_data_c* data) override;
  virtual bool is_kind_write() { return kind == 2; }
  virtual bool is_kind_security() { return kind == 8; }
  virtual const char* get_path() { return path.c_str(); }

  uint8_t kind = 0;
  std::string path;
};

class journal_consolidate_content_map_c : public journal_content_map_c {
 public:
  ~journal_consolidate_content_map_c() override;
  bool serialize(base_serial_data_c* data, bool with_name) override;
  bool unserialize(base_serial_data_c* data, bool with_name) override;
  content_map_entry_c* get_empty_entry(bool zero_range) override;
  base_packets_maker_c* create_packets_maker(content_map_c* map, uint64_t packet_size, bool map_reads_source) override;
  journal_consolidate_content_map_c() = default;
  // Names, roots and, without a saved file, copies of the entries; never the
  // done event (the reader's end signals nothing).
  journal_consolidate_content_map_c(const journal_consolidate_content_map_c& other);
  // Its entries read live files, each sender's packet maker its own.
  content_map_c* new_reader() const override;
  // Each entry reads its file by path (in the cycle's copy): there is no source
  // journal to open.
  bool is_source_open() override { return true; }
  // Null for an unknown index.
  virtual const char* get_root_dir(uint16_t index);

  bool add_consolidate_entry(const void* prefix, uint64_t prefix_size, int64_t source_offset, uint64_t range_length,
                             uint8_t kind, const char* path);
  void set_root_dirs(const std::vector<std::string>& dirs);
  const std::vector<std::string>& root_dirs() const { return _roots; }
  // Signalled when the map is destroyed or taken over; not owned.
  mtk_event_c* done_event = nullptr;

 private:
  std::vector<std::string> _roots;
};

// Sends a consolidated map: Write entries read their range from the live
// file, Change Security entries carry the file's descriptor as their data.
class consolidate_cont_map_packets_maker_c : public cont_map_packets_maker_c {
 public:
  consolidate_cont_map_packets_maker_c(journal_consolidate_content_map_c* map, uint64_t packet_size);
  bool is_source_open() override { return true; }
  bool _copy_current_entry(content_map_entry_c* entry, char* buffer, uint64_t* room, bool* last) override;

 private:
  journal_consolidate_content_map_c* _cmap;
  std::string _open_path;
};
