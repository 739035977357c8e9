// The holder form of the synchronisation details: per replica of this host
// one progress record per root directory, per root directory one record of
// what was received from the parent. Every update takes the holder's lock.
//
//   synch_stats_holder_c holder(&conf, host_index);
//   holder.add_found_file(0, "C:/data/big.iso", size);
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mtk/sync.h"
#include "stats/sync_records.h"

class scenario_conf_c;
class utl_stream_c;
class xml_item_c;

class synch_stats_holder_c {
 public:
  using synch_root_dir_stat_data_s = ::synch_root_dir_stat_data_s;
  using synch_root_dir_short_stat_data_s = ::synch_root_dir_short_stat_data_s;

  // What this host received from its parent, per root directory.
  struct synch_papa_stat_data_c : std::vector<synch_root_dir_short_stat_data_s> {
    uint64_t host_index = 0;
    bool from_xml(xml_item_c* item);
  };
  // One replica's progress, per root directory.
  struct synch_kid_stat_data_c : std::vector<synch_root_dir_stat_data_s> {
    uint64_t host_index = 0;
    bool from_xml(xml_item_c* item);
  };

  synch_stats_holder_c() = default;
  synch_stats_holder_c(scenario_conf_c* conf, uint64_t host_index);
  synch_stats_holder_c(const synch_stats_holder_c&) = delete;
  // The other is taken under its lock, then this holder's: never both at once.
  synch_stats_holder_c& operator=(const synch_stats_holder_c& other);
  bool operator==(const synch_stats_holder_c& other) const;

  void clean();

  // ----- one replica's root directory; nothing without a record
  void file_compared(uint64_t host, uint32_t root, const char* path);
  void add_compared_bytes(uint64_t host, uint32_t root, const char* path, int64_t bytes, bool equal);
  void file_failed(uint64_t host, uint32_t root, const char* path, int64_t size);
  void file_to_send(uint64_t host, uint32_t root, const char* path);
  void switch_to_whole_file(uint64_t host, uint32_t root, const char* path, int64_t size, int64_t to_send_before);
  void file_identical(uint64_t host, uint32_t root, const char* path, int64_t size);
  void file_saved(uint64_t host, uint32_t root, const char* path, bool not_finished);
  void update_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes, bool equal, const char* path);
  void file_sent(uint64_t host, uint32_t root, const char* path, int64_t size, bool failed);
  void add_finished_files(uint64_t host, uint32_t root, uint64_t count, bool failed);
  void file_acknowledged(uint64_t host, uint32_t root, const char* path, int64_t bytes, bool finished);
  void add_sent_bytes(uint64_t host, uint32_t root, const char* path, int64_t bytes, std::optional<int64_t> second);
  void finish_root_dir(uint64_t host, uint32_t root, bool keep_file_states);
  // A copy of the record (the caller reads it without the lock); none without one.
  std::optional<synch_root_dir_stat_data_s> get_overall_data(uint64_t host, uint32_t root);

  // ----- one root-directory index
  void add_found_file(uint32_t root, const char* path, int64_t size);
  void add_found_files(uint32_t root, uint64_t files, int64_t bytes);
  void add_received(uint32_t root, int64_t bytes, bool count_file);
  void add_received_file(uint32_t root, int64_t bytes) { add_received(root, bytes, true); }
  // The parent record's root directory was received whole: its state reads "Finished".
  void finish_received_root(uint32_t root);
  // root -1: every root directory.
  void reset_content_clean(int64_t root);
  void reset_content_clean(const char* path, int64_t root);
  // "synch_file" and "synch_byte" of every replica's record at root, added to the sums.
  void synced_totals(uint32_t root, uint64_t& files, int64_t& bytes);

  // Each replica record's "synch_byte" and "synch_file" less the previous
  // holder's at the same replica and root directory, 0 where they shrank
  // (the statistics cache's growth since its last file).
  void subtract_synced(const synch_stats_holder_c& previous);

  bool has_parent();
  size_t replica_count();

  // "SynchData".
  bool to_xml(xml_item_c* item);
  bool from_xml(xml_item_c* item);
  void dump(utl_stream_c& stream);

  mtk_crit_section_c& lock() const { return _cs; }

 private:
  // Caller holds the lock.
  synch_root_dir_stat_data_s* _get_root_dir_stat_data(uint64_t host, uint32_t root);
  template <class F>
  void _update(uint64_t host, uint32_t root, F&& f);

  mutable mtk_crit_section_c _cs;
  std::unique_ptr<synch_papa_stat_data_c> _papa;
  std::vector<synch_kid_stat_data_c> _kids;
  // A replica's job executor counts its events under its own host, which has no record here.
  uint64_t _own_host = 0;
};
