// eventlog_monitor_c: watches one event log (the Application log unless a
// derived class sets another log type) for new records of chosen sources.
// A thread named "<log>EventLogMonitor" waits for the log's change
// notification, reads the records written since, renders each one of a
// watched source through that source's message libraries and hands it to
// the virtual hook _on_new_event. Records present at the start are skipped;
// after the log is cleared the monitor opens it again and reads the new log
// from its first record.
#pragma once
#include <atomic>
#include <cstdint>

class eventlog_source_c;
class mtk_event_c;
class mtk_thread_c;
class ptr_list_c;
namespace plat {
struct evlog_s;
}

// One record as the hook sees it; the texts belong to the monitor.
struct eventlog_record_info_s {
  char* source = nullptr;
  char* message = nullptr;
  char* category = nullptr;  // null: no category, or no category library
  uint16_t event_code = 0;   // low 16 bits of the event identifier
  uint32_t event_type = 4;   // 1 error, 2 warning, 4 anything else
  uint32_t time_generated = 0;
};

class eventlog_monitor_c {
 public:
  eventlog_monitor_c();
  ~eventlog_monitor_c();
  eventlog_monitor_c(const eventlog_monitor_c&) = delete;
  eventlog_monitor_c& operator=(const eventlog_monitor_c&) = delete;

  // Watches the source for error, warning and information records; false
  // when the source has no registration.
  bool add_monitor_filter(const char* source_name);
  void remove_monitor_filter(const char* source_name);
  bool start_monitoring();
  // Returns once the thread has ended.
  bool stop_monitoring();
  void free_libraries();

  // Number of watched sources, and the name of the one at index (UTF-8).
  uint64_t num_sources();
  const char* source_at(uint64_t index);

 protected:
  virtual void _on_new_event(const eventlog_record_info_s* info);

  int _log_type = 1;

 private:
  static void _monitor_thread_entry(void* self);
  static void _signal(void* event);
  eventlog_source_c* _find_source(const char* name, bool* ran_off);
  eventlog_source_c* _add_source_to_list(const char* name);
  void _clear_source_list();
  void _clear_all();
  bool _open_and_adjuste_evlog();
  bool _adjuste_evlog_read_position();
  bool _listen_to_evlog();
  bool _switch_event();
  bool _read_eventlog(bool forwards, uint32_t* bytes_read, bool* end_reached);
  void _process_new_records();
  uint32_t _process_buffer(uint32_t bytes_read);
  bool _extract_record_source(eventlog_record_info_s* info);
  bool _if_need_to_notify_on_event(const eventlog_record_info_s* info);
  bool _extract_record_info(eventlog_record_info_s* info);
  static void _free_info(eventlog_record_info_s* info);

  plat::evlog_s* _log = nullptr;
  mtk_event_c* _event = nullptr;
  mtk_thread_c* _thread = nullptr;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _reattach{false};
  uint8_t* _buffer = nullptr;
  uint32_t _capacity = 0;
  uint32_t _offset = 0;
  ptr_list_c* _sources;
};
