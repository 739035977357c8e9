// What a connection sends and receives: the counters with their "ZknetStats"
// XML form, the connection's traffic data (current file, abort state,
// progress observer) and the bandwidth limit of its sends.
#pragma once
#include <cstdint>

#include "mtk/sync.h"
#include "transport/base_stats.h"
#include "transport/zknet_clock.h"
#include "utl/stream.h"

class zknet_stats_c : public base_stats_c {
 public:
  zknet_stats_c();
  zknet_stats_c(const zknet_stats_c& other);
  zknet_stats_c& operator=(const zknet_stats_c& other);
  ~zknet_stats_c() override;

  bool to_xml(xml_item_c* parent) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool ignore_command_bytes) override;

  void clean_traffic_data();
  // name null: "Unknown".
  void reset_current_file(const char* name, uint64_t size, uint64_t offset);
  void update_current_file(uint64_t bytes, uint64_t offset);
  void update_traffic_data(uint64_t bytes, bool is_command, bool sending);
  // Called under the lock.
  void update_traffic_speed(uint64_t bytes);

  void set_connected(bool on);
  uint64_t total_sent_bytes();
  // The maximum and average send speed start over (a new interval).
  void restart_speed_figures();

  bool connected = false;
  utl_stream_c nickname;
  int64_t start_time = 0;  // seconds since 1970
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t sent_length = 0;
  uint64_t sent_file_bytes = 0;
  uint64_t sent_command_bytes = 0;
  uint64_t recv_file_bytes = 0;
  uint64_t recv_command_bytes = 0;
  uint64_t sent_speed = 0;  // bytes per second
  uint64_t max_sent_speed = 0;
  uint64_t average_sent_speed = 0;
  uint64_t measured_bytes = 0;
  uint64_t window_bytes = 0;
  int64_t window_start = 0;       // milliseconds, 0 = none yet
  int64_t measurement_start = 0;  // milliseconds, 0 = not started

 private:
};

class zknet_traffic_data_c {
 public:
  zknet_traffic_data_c();
  ~zknet_traffic_data_c();
  zknet_traffic_data_c(const zknet_traffic_data_c&) = delete;
  zknet_traffic_data_c& operator=(const zknet_traffic_data_c&) = delete;

  // Given statistics are used and not owned; none goes back to owned ones.
  void set_statistics_handler(zknet_stats_c* stats);
  zknet_stats_c* statistics();
  bool owns_statistics();

  // The abort code when every send or the send of h_id is aborted, else 0.
  int32_t is_file_sending_aborted(int32_t h_id);
  // -1: abort every send (code 21) and wait until the current one stops;
  // 0: cancel an abort of every send; else abort the send of h_id.
  void set_abort_file_sending(int32_t h_id, int32_t code);
  void reset_current_file(const char* name, uint64_t size, uint64_t offset);
  void clean_traffic_data();

  const utl_stream_c& current_file() const { return _current_file; }
  mtk_event_c& idle_event() { return _idle; }

  send_file_progress_c* progress = nullptr;  // set by the replication code, not owned

 private:
  mtk_crit_section_c _cs;
  zknet_stats_c* _stats;
  bool _owned = true;
  int32_t _aborted_h_id = 0;
  int32_t _abort_code = 0;
  mtk_event_c _idle;
  utl_stream_c _current_file;
};

// Holds a connection's sends to a limit in KBits per second. Only the holder
// of the connection's send lock touches it.
struct zknet_bandwidth_limit_s {
  int64_t window_start = 0;   // milliseconds
  int64_t last_activity = 0;  // milliseconds
  uint64_t window_bytes = 0;
  uint64_t limit = 0;  // KBits per second, 0 = none
  static int64_t clock() { return zknet_clock_n::now_ms(); }
  int64_t get_current_time() const { return clock(); }
  void reset(uint64_t new_limit);
  void before_send_chunk();
  void after_send_chunk(uint64_t bytes);
};
