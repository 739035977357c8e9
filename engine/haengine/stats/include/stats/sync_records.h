// The progress records of the holder form of the synchronisation statistics:
// per replica and root directory what is to be handled, compared, sent,
// failed and finished, with a record per large file; per root directory what
// this host received from its parent. The holder (sync_stats_holder.h) takes
// its lock around every operation; the records do no locking.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stats/stats_clock.h"

class utl_stream_c;
class xml_item_c;

// File states, the texts of "State".
enum synch_file_state_e : int32_t {
  fs_initial = 0,
  fs_compared = 1,
  fs_to_send = 2,
  fs_compare_and_send = 3,
  fs_finished = 4,
  fs_none = 5,  // names no state; never written
};

namespace sync_records_n {
// 5 when nothing matches or name is null.
int32_t file_state_by_name(const char* name);
// "" for 5 and any value outside 0 to 4.
const char* file_state_name(int32_t state);
// "0", "%ds", "%dm %ds", "%dh %dm %ds", "%ddays %dh %dm %ds".
std::string format_duration(int64_t seconds);
// "BDMaxFileSizeToSendWholly" of the engine configuration, default 52428800;
// read once per process.
int64_t large_file_threshold();
}  // namespace sync_records_n

struct synch_file_stat_data_s {
  bool changed = true;
  bool failed = false;   // "FailedFile"
  bool in_xml = true;    // among the largest files, written to XML
  int32_t state = fs_initial;
  std::string file_name;  // relative to the root directory
  int64_t init_time = 0;
  int64_t past_time = 0;
  int64_t total_byte = 0;
  int64_t saved_byte = 0;
  int64_t to_send_byte = 0;  // "ToSebdByte"
  int64_t synch_byte = 0;

  synch_file_stat_data_s() = default;
  synch_file_stat_data_s(const std::string& name, int64_t size, int64_t now)
      : file_name(name), init_time(now), total_byte(size) {}

  void touch(int64_t now) {
    changed = true;
    past_time = now - init_time;
  }
  int64_t time_left() const;
  bool to_xml(xml_item_c* item);
  bool from_xml(xml_item_c* item);
  void dump(utl_stream_c& stream) const;
};

struct synch_root_dir_stat_data_s {
  static constexpr int64_t in_xml_limit = 10;
  int64_t threshold = 0;  // files at least this big get a file record
  bool changed = true;
  int32_t state = fs_initial;
  std::string file_name;  // the root directory's path
  int64_t init_time = 0;
  int64_t past_time = 0;
  int64_t total_byte = 0;
  int64_t saved_byte = 0;
  int64_t synch_byte = 0;
  int64_t to_send_byte = 0;  // "ToSebdByte"
  int64_t failed_byte = 0;
  int64_t orig_synch_byte = 0;
  uint64_t total_num_files = 0;
  uint64_t saved_num_files = 0;
  uint64_t synch_file = 0;
  uint64_t mapped_num_files = 0;
  uint64_t failed_file = 0;
  uint64_t completed_num_files = 0;
  // Ascending by name, byte by byte.
  std::vector<synch_file_stat_data_s> files;

  explicit synch_root_dir_stat_data_s(const std::string& path = std::string());

  void reset();
  void add_found_file(const char* path, int64_t size);
  // Files below the threshold, counted together (no record of their own).
  void add_found_files(uint64_t files, int64_t bytes);
  void file_compared(const char* path);
  void add_compared_bytes(const char* path, int64_t bytes, bool equal);
  void file_to_send(const char* path);
  void switch_to_whole_file(const char* path, int64_t size, int64_t to_send_before);
  void file_identical(const char* path, int64_t size);
  void file_saved(const char* path, bool not_finished);
  void file_failed(const char* path, int64_t size);
  void update_overall_data(uint64_t files, int64_t bytes, bool equal, const char* path);
  void add_finished_files(uint64_t count, bool failed);
  void file_acknowledged(const char* path, int64_t bytes, bool finished);
  void file_sent(const char* path, int64_t size, bool failed);
  void add_sent_bytes(const char* path, int64_t bytes, std::optional<int64_t> second);
  void finish(bool keep_file_states);
  void volume_confirom_receive(const char* volume, bool failed);

  // False (traced) when path cannot be made relative to the root directory.
  bool get_relative_path(const char* path, std::string& out) const;
  synch_file_stat_data_s* find_file(const std::string& relative);
  void insert_sorted(synch_file_stat_data_s&& record);

  int64_t time_left() const;
  // The attributes after the caller's "ID", then the marked "FileData" children.
  bool to_xml(xml_item_c* item);
  bool from_xml(xml_item_c* item);
  void dump(utl_stream_c& stream) const;

 private:
  int64_t _now() const { return stats_n::now(); }
  void _touch() {
    changed = true;
    past_time = _now() - init_time;
  }
  void _check() {
    if (completed_num_files == total_num_files) state = fs_finished;
  }
  synch_file_stat_data_s* _file(const char* path);
};

struct synch_root_dir_short_stat_data_s {
  bool changed = true;
  int32_t state = fs_initial;
  std::string file_name;
  int64_t synch_byte = 0;
  uint64_t synch_file = 0;

  explicit synch_root_dir_short_stat_data_s(const std::string& path = std::string()) : file_name(path) {}
  void reset() {
    changed = true;
    state = fs_initial;
    synch_byte = 0;
    synch_file = 0;
  }
  bool get_relative_path(const char* path, std::string& out) const;
  bool to_xml(xml_item_c* item);
  bool from_xml(xml_item_c* item);
  void dump(utl_stream_c& stream) const;
};
