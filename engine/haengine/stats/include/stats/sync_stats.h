// The synchronisation statistics of one scenario on one host: state, type
// and flags of the current run, and its progress records in one of two
// forms: the holder (sync_stats_holder.h, "UseNewSynchStatistics" true, the
// default) or the sub-state form (sync_stats_data_c below). Written as the
// scenario statistics' child "SyncSt".
//
//   sync_stats_c stats(&conf, host_index);
//   stats.set_state(sync_stats_c::st_sync_with_kids);
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stats/stats_clock.h"
#include "stats/sync_stats_holder.h"
#include "transport/base_stats.h"

class scenario_conf_c;
class xml_item_c;

// The sub-state form: per host and root directory fifteen sub-states of a
// block synchronisation and one set of overall counters.
class sync_stats_data_c {
 public:
  enum sub_state_e : int32_t {
    ss_prep_dir = 0,
    ss_calc_sign,
    ss_wait_sir,
    ss_comp_sir,
    ss_send_req_to_master,
    ss_wait_req_from_master,
    ss_send_files_to_replica,
    ss_wait_files_from_master,
    ss_prep_file,
    ss_proc_file,
    ss_proc_files_from_master,
    ss_wait_finish_from_replica,
    ss_wait_last_job_from_master,
    ss_completed,
    ss_completed_and_consist,
    ss_count,  // 15: no sub-state, or all of them
  };
  static const char* sub_state_name(int32_t index);

  struct sub_state_data_s {
    // Declared so that clang sees the type constructible inside this class's
    // own definition (std::optional below asks before the class is complete).
    sub_state_data_s() noexcept {}
    int32_t index = 0;
    std::string file_name;  // "FileName"
    int64_t init_time = 0;  // "InitTime"
    int64_t curr_time = 0;  // "CurrTime"
    int64_t init_byte = 0;  // "InitByte"
    int64_t curr_byte = 0;  // "CurrByte"
    uint64_t init_file = 0;  // "InitFile"
    uint64_t curr_file = 0;  // "CurrFile"
    bool operator==(const sub_state_data_s&) const = default;
    bool to_xml(xml_item_c* item) const;
    bool from_xml(xml_item_c* item);
  };
  struct overall_data_s {
    int64_t init_time = 0;  // "InitTime"
    int64_t curr_time = 0;  // "CurrTime": last skip
    int64_t init_byte = 0;  // "InitByte": total
    int64_t curr_byte = 0;  // "CurrByte": skipped
    int64_t sync_byte = 0;  // "SyncByte"
    int64_t sent_byte = 0;  // "SentByte"
    uint64_t init_file = 0;  // "InitFile"
    uint64_t curr_file = 0;  // "CurrFile"
    uint64_t sync_file = 0;  // "SyncFile"
    bool operator==(const overall_data_s&) const = default;
    int64_t time_left() const;
    bool to_xml(xml_item_c* item) const;
    bool from_xml(xml_item_c* item);
  };
  struct rd_sub_state_data_s {
    std::array<std::optional<sub_state_data_s>, ss_count> slots;
    overall_data_s overall;
    bool operator==(const rd_sub_state_data_s&) const = default;
  };
  struct host_sub_state_data_c : std::vector<rd_sub_state_data_s> {
    uint64_t host_index = 0;
    bool from_xml(xml_item_c* item);
  };

  sync_stats_data_c() = default;
  sync_stats_data_c(scenario_conf_c* conf, uint64_t host_index);
  sync_stats_data_c(const sync_stats_data_c&) = delete;
  // The other is taken under its lock, then this one's: never both at once.
  sync_stats_data_c& operator=(const sync_stats_data_c& other);
  // The parent records only, as the management side compares them.
  bool operator==(const sync_stats_data_c& other) const;

  void clean();
  void init(std::optional<uint64_t> parent, const std::vector<uint64_t>& kids, size_t root_dirs);
  void init_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes);
  void update_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes, bool skipped);
  void update_sent_overall_data(uint64_t host, uint32_t root, int64_t bytes);
  std::optional<overall_data_s> get_overall_data(uint64_t host, uint32_t root);
  bool is_sub_state_on(uint64_t host, uint32_t root, int32_t sub_state);
  std::optional<sub_state_data_s> sub_state_data(uint64_t host, uint32_t root, int32_t sub_state);
  void set_sub_state(uint64_t host, uint32_t root, int32_t sub_state);
  // "PrepFileSS" with its file name.
  void set_sub_state(uint64_t host, uint32_t root, int64_t bytes, const char* file_name);
  // clear 15 clears every sub-state; otherwise prevent (unless 15) being on stops the change.
  void change_sub_state(uint64_t host, uint32_t root, int32_t new_state, int32_t clear, int32_t prevent,
                        int64_t bytes, uint64_t files);
  void unset_sub_state(uint64_t host, uint32_t root);
  void update_sub_state(uint64_t host, uint32_t root, int32_t sub_state, int64_t bytes, uint64_t files);
  // The overall "SyncFile" and "SyncByte" of root over the parent and every replica.
  void synced_totals(uint32_t root, uint64_t& files, int64_t& bytes);

  // "SynchData".
  bool to_xml(xml_item_c* item);
  bool from_xml(xml_item_c* item);

 private:
  // Caller holds the lock.
  rd_sub_state_data_s* _get_root_dir_table(uint64_t host, uint32_t root);
  void _enter(rd_sub_state_data_s& rd, int32_t sub_state, int64_t bytes, uint64_t files);

  mutable mtk_crit_section_c _cs;
  std::unique_ptr<host_sub_state_data_c> _papa;
  std::vector<host_sub_state_data_c> _kids;
};

class sync_stats_c : public base_stats_c {
 public:
  enum state_e : int32_t {
    st_no_sync = 0,
    st_sync_start = 1,
    st_sync_with_parent = 2,
    st_sync_with_parent_finished = 3,
    st_sync_with_kids = 4,
    st_sync_finished = 5,
    st_stopped = 6,
  };
  enum class form_e { holder, sub_states };
  // The kinds of synchronisation, in the order of the configuration's "SynchronizationType".
  static constexpr int32_t sync_type_file = 0;
  static constexpr int32_t sync_type_block = 1;
  static constexpr int32_t sync_type_volume = 2;
  static constexpr int32_t no_sync_type = 3;

  // "UseNewSynchStatistics" of the engine configuration, read once per process.
  static form_e configured_form();
  // The state's text; "" for 6 and any value outside 0 to 5.
  static const char* state_text(int32_t state);

  // Empty progress records of the configured form (statistics read from XML).
  sync_stats_c();
  explicit sync_stats_c(form_e form);
  // Records built for this host from the configuration.
  sync_stats_c(scenario_conf_c* conf, uint64_t host_index);
  sync_stats_c(scenario_conf_c* conf, uint64_t host_index, form_e form);
  ~sync_stats_c() override;

  int32_t get_state();
  void set_state(int32_t state);
  int32_t get_current_sync_type();
  void set_current_sync_type(int32_t type);
  bool get_current_sync_md5_flag();
  void set_current_md5_flag(bool flag);
  bool is_sync();
  void set_sync_vs_verif(bool sync);
  bool is_sync_master();
  void set_is_sync_master(bool flag);
  bool is_sync_and_replicated();
  // Also stamps the time, either way.
  void set_is_sync_and_replicated(bool flag);
  int64_t get_is_sync_and_replicated_time();
  bool is_active();

  // The forms; each may be absent. from_xml, copy and drop_forms may replace
  // them: a caller keeps what it was given alive while it uses it.
  std::shared_ptr<synch_stats_holder_c> holder();
  std::shared_ptr<sync_stats_data_c> sub_states();
  void drop_forms();

  // ----- updates of whichever form exists
  void update_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes, bool skipped,
                           const char* path);
  void add_sent_file(uint64_t host, uint32_t root, const char* path, int64_t size, bool failed);
  void add_finished_files(uint64_t host, uint32_t root, uint64_t count, bool failed);
  void add_received_file(uint32_t root, int64_t bytes);
  void add_sent_bytes(uint64_t host, uint32_t root, const char* path, int64_t bytes, std::optional<int64_t> second);
  void file_acknowledged(uint64_t host, uint32_t root, const char* path, int64_t bytes, bool finished);
  void add_received(uint32_t root, int64_t bytes, bool count_file);
  void finish_root_dir(uint64_t host, uint32_t root);
  // On a replica: the root directory of its parent's synchronisation was received whole.
  void finish_received_root(uint32_t root);
  void reset_content_clean(const char* path, int64_t root);
  void synced_totals(uint32_t root, uint64_t& files, int64_t& bytes);

  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  bool copy(base_stats_c* other) override;
  bool is_equal(base_stats_c* other, bool flag) override;

 private:
  // What copy and is_equal take from a form, under its lock.
  struct fields_s {
    int32_t state, type;
    bool md5, sync, master;
    std::shared_ptr<synch_stats_holder_c> holder;
    std::shared_ptr<sync_stats_data_c> data;
  };
  fields_s _fields();

  int32_t _state = st_no_sync;
  int32_t _type = no_sync_type;
  bool _md5 = false;
  bool _sync = true;
  bool _sync_master = false;
  bool _sync_replicated = true;
  int64_t _sync_replicated_time = 0;
  // Taken under the lock and used after it is released (the form's own lock
  // guards it), so a form replaced meanwhile stays valid for that caller.
  std::shared_ptr<sync_stats_data_c> _data;
  std::shared_ptr<synch_stats_holder_c> _holder;
};
