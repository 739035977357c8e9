// The journal map a scenario makes from one raw journal of the driver: the
// event records of the raw file that belong to the scenario. Every map made
// from one raw file shares a use counter; the last one destroyed deletes the
// counter and the raw file.
//
//   auto* counter = new mtk_ref_counter_c;               // at 0
//   fsmon_jour_map_c::take_share(counter);               // the reader's share
//   auto* map = new fsmon_jour_map_c(counter, reader.header().timestamp);
//   ...
//   delete map;                                          // the file stays
//   fsmon_jour_map_c::release_share(counter, path);      // the file and counter go
#pragma once
#include <cstdint>
#include <string>

#include "journal/journal_content_map.h"

class mtk_ref_counter_c;

class fsmon_jour_map_c : public journal_content_map_c {
 public:
  static constexpr uint32_t flag_vss_bookmark = 1;

  fsmon_jour_map_c(mtk_ref_counter_c* counter, uint64_t timestamp);
  ~fsmon_jour_map_c() override;
  fsmon_jour_map_c(const fsmon_jour_map_c&) = delete;
  fsmon_jour_map_c& operator=(const fsmon_jour_map_c&) = delete;

  void set_vss_bookmark() { _flags |= flag_vss_bookmark; }
  bool has_vss_bookmark() const { return (_flags & flag_vss_bookmark) != 0; }
  void set_bookmark_text(const char* text);
  const char* bookmark_text() const { return _text.c_str(); }
  uint64_t timestamp() const { return _timestamp; }

  // One share of a raw file's counter; the release that drops the last one
  // deletes the counter and the raw file ("Unable to remove journal %s\n"
  // when it cannot be deleted).
  static void take_share(mtk_ref_counter_c* counter);
  static void release_share(mtk_ref_counter_c* counter, const char* raw_path);

 private:
  mtk_ref_counter_c* _counter;
  uint64_t _timestamp;
  uint32_t _flags = 0;
  std::string _text;
};
