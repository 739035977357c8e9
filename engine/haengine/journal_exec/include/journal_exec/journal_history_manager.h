// The history of the events a replica applied, for one scenario and host:
// "<spool>/journal_history/<ScenarioID>_<host index>". It answers the
// management side's "GetRewindList" sub-commands (0 summary, 1 query start,
// 2 a page of records, 3 the query's status) and is cut back when undo
// journals are dropped and after a rewind.
//
//   journal_history_manager_c h(conf, host_index);
//   h.append_history_record(event);             // before the event is applied
//   h.make_undo_events_list(0, request, gen);   // "rewind_point_summary"
//   h.rewind_history_records_up_until(id);
//
// One lock serialises every call: the journal executor's task appends and
// cuts while the command task hands over "GetRewindList". Queries, searches
// and summaries read through objects of their own, so appending goes on.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "history/history_query.h"
#include "history/history_stat.h"
#include "journal_exec/undo_journal_manager.h"

class history_querist_c;
class journal_history_repository_c;
class scenario_conf_c;

class journal_history_manager_c : public journal_history_i {
 public:
  static constexpr uint32_t page_size = 100;

  journal_history_manager_c(scenario_conf_c* conf, uint64_t host_index);
  ~journal_history_manager_c() override;
  journal_history_manager_c(const journal_history_manager_c&) = delete;
  journal_history_manager_c& operator=(const journal_history_manager_c&) = delete;

  bool append_history_record(journal_event_c* event) override;
  bool remove_history_records_up_until(uint64_t event_id) override;
  bool rewind_history_records_up_until(uint64_t event_id) override;
  bool get_eventtime_by_id(uint64_t event_id, int64_t* time) override;
  bool make_undo_events_list(uint32_t sub_command, const rewind_list_request_s& request, xml_item_c* answer) override;
  void unload() override;
  void reload() override;
  void close_files(bool remove_index) override;
  bool _terminate_querist();

  // "%s/journal_history/%u_%u" of the scenario and host.
  static std::string _obtain_history_dir_name(scenario_conf_c* conf, uint64_t host_index);
  const std::string& directory() const { return _directory; }
  journal_history_repository_c* repository() { return _repository.get(); }
  // The last summary: records, bookmarks, first and last time.
  history_summary_s summary() const { return _summary; }

 private:
  bool _terminate_querist_locked();
  bool _cut(uint64_t event_id, bool rewind);
  bool _start_new_querist(bool consistency_points_only);
  bool _get_history_summary_info();
  bool _make_history_summary_info(xml_item_c* answer);
  bool _init_query(xml_item_c* request, bool consistency_points_only);
  bool _get_history_records(uint64_t position, uint64_t count,
                            std::vector<std::unique_ptr<journal_history_event_c>>* out);
  bool _make_history_records(int64_t start_from, int64_t request_count, xml_item_c* answer);
  bool _get_query_status(xml_item_c* answer);

  std::mutex _lock;
  std::unique_ptr<journal_history_repository_c> _repository;
  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  std::string _directory;
  history_function_filter_c _filter;
  std::unique_ptr<history_querist_c> _querist;
  history_summary_s _summary;
};
