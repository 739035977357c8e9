// The validity report of a scenario: the findings of the checks, in the order
// found, and their text for the trace and the management side.
#pragma once
#include <cstdint>

#include "utl/stream.h"
#include "utl/typed_list.h"

class vkf_validity_c {
 public:
  // Code of a record that carries a free text instead of a finding.
  static constexpr int32_t free_text_code = 36;

  struct ch_data_s {
    uint64_t host = 0;      // 0 the scenario, 1 the master, 2 and up a replica
    int64_t root_dir = -1;  // position of the root directory, -1 none
    int32_t code = 0;
    utl_stream_c path;
    utl_stream_c detail;
    utl_stream_c text;

    ch_data_s(uint64_t host, int64_t root_dir, const char* path, int32_t code);
    ch_data_s(const char* path, int32_t code);
    ch_data_s(uint64_t host, int64_t root_dir, const char* path, const char* free_text);
    ch_data_s(const ch_data_s& other) = default;
    ch_data_s& operator=(const ch_data_s&) = delete;

    // Appends the record's line (with its "\n"); returns the stream's text.
    const char* get_text(utl_stream_c& stream) const;
  };

  vkf_validity_c();
  virtual ~vkf_validity_c();
  vkf_validity_c(const vkf_validity_c&) = delete;
  vkf_validity_c& operator=(const vkf_validity_c&) = delete;

  void add(uint64_t host, int64_t root_dir, const char* path, int32_t code);
  void add_free_text(uint64_t host, int64_t root_dir, const char* path, const char* text);
  // Path "<object label>.<row label>" of a scenario or host property row;
  // an unknown row records its number instead.
  void add_scenario_row(uint32_t row, int32_t code, uint64_t host, int64_t root_dir);
  void add_host_row(uint32_t row, int32_t code, uint64_t host);
  // Replaces the last record's detail by a text that is not empty.
  void set_detail(const char* text);
  void clear();
  // Every record's line, each followed by "\n"; the stream's text.
  const char* get_text(utl_stream_c& stream) const;

  uint64_t count() const;
  // Null out of range.
  const ch_data_s* at(uint64_t index) const;

  // Appends the text of one code's message ("CV0" and 1348 + code).
  static const char* code_text(int32_t code, utl_stream_c& stream);

 private:
  void _append(ch_data_s* record);
  // Walking the list moves its cursor, also for readers.
  mutable ptr_list_ct<ch_data_s> _records;
};
