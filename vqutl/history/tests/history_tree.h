// Histories laid down whole: history files written in one piece (all records
// naming one message entry), their statistic records and bookmark windows
// through the statistics object, so tests reach full files and group
// boundaries without appending 100000 records one by one.
#pragma once
#include <cstdint>
#include <map>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "history/history_repository.h"
#include "history/history_stat.h"
#include "history_fixture.h"

class history_tree_fixture : public history_fixture {
 protected:
  // File s, record i: event id and time.
  static uint64_t id_of(uint32_t s, uint32_t i) { return uint64_t(s) * 1000000 + 2 * uint64_t(i) + 2; }
  static uint64_t time_of(uint32_t s, uint32_t i) { return 1000 + uint64_t(s) * 200000 + i; }
  static uint64_t key(uint32_t s, uint32_t i) { return history_key(s, i); }

  struct file_s {
    uint32_t records = 0;
    std::vector<uint32_t> bookmarks;  // indexes of user events (type 9)
  };

  // One record's 45 bytes.
  static std::string record_bytes(int type, uint32_t s, uint32_t i) {
    std::unique_ptr<journal_history_event_c> r(new_history_event(type));
    r->type = type;
    r->event_id = id_of(s, i);
    r->time = time_of(s, i);
    r->root_dir = static_cast<uint16_t>(i % 3);
    r->name_location = message_location_s{s, 0};
    history_serial_c out;
    r->serialize(out);
    return std::string(reinterpret_cast<const char*>(out.data()), history_serial_c::size);
  }

  // History files 0..n-1 and their statistics, the records of file s of type
  // 2 except its bookmarks.
  void lay(const std::vector<file_s>& files) {
    journal_history_statistic_c stats(dir);
    ASSERT_TRUE(stats._open(false));
    for (uint32_t s = 0; s < files.size(); ++s) {
      const file_s& f = files[s];
      // Made once for each shape: the tables lay the same history again and again.
      static std::map<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>, std::string> made;
      std::string& bytes = made[{s, f.records, f.bookmarks}];
      size_t b = 0;
      for (uint32_t i = 0; bytes.size() < size_t(f.records) * 45; ++i) {
        const bool mark = b < f.bookmarks.size() && f.bookmarks[b] == i;
        if (mark) ++b;
        bytes += record_bytes(mark ? 9 : 2, s, i);
      }
      put_file(std::to_string(s) + ".his", bytes);
      put_file(std::to_string(s) + ".pn", entry("dir/f" + std::to_string(s)));
      stats.init(s);
      stats.size = journal_history_statistic_c::record_bytes;
      stats.sequence = s;
      stats.record_count = f.records;
      stats.events = static_cast<uint32_t>(f.bookmarks.size());
      stats.bookmarks.indexes = f.bookmarks;
      stats.bookmarks.count = static_cast<uint32_t>(f.bookmarks.size());
      if (f.records) {
        stats.first_time = static_cast<int64_t>(time_of(s, 0));
        stats.last_time = static_cast<int64_t>(time_of(s, f.records - 1));
        stats.first_event_id = id_of(s, 0);
        stats.last_event_id = id_of(s, f.records - 1);
        stats.removed_index.first = 0;
        stats.removed_index.last = f.records - 1;
      }
      ASSERT_TRUE(stats._append());
    }
    ASSERT_TRUE(stats._close());
  }

  // The statistic record of a sequence as stored.
  std::unique_ptr<journal_history_statistic_c> stat_of(uint32_t s) {
    auto st = std::make_unique<journal_history_statistic_c>(dir);
    if (!st->_open(true) || !st->get_first()) return nullptr;
    for (uint32_t i = 0; i < s; ++i)
      if (!st->get_next()) return nullptr;
    st->_close();
    return st;
  }
  bool his(uint32_t s) const { return exists(file(std::to_string(s) + ".his")); }
  bool pn(uint32_t s) const { return exists(file(std::to_string(s) + ".pn")); }
  bool there(const std::string& name) const { return exists(file(name)); }
};
