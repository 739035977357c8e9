// A connection to the change-capture driver's port and the request messages
// sent over it: one binary message per request, built in an fs_serial_data_c.
//
//   fs_drv_connection c(vaze_port_name);
//   if (c.connect() && kernel_change_scen_state(&c, 2, 77, 4, true)) ...;
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fltlib/fltlib.h"
#include "mtk/sync.h"
#include "platform/capture_protocol.h"

#include "fsmon/fs_root_dirs.h"

class fs_drv_connection {
 public:
  static constexpr size_t max_port_name = 4095;

  explicit fs_drv_connection(const char16_t* port_name = nullptr);
  ~fs_drv_connection();
  fs_drv_connection(const fs_drv_connection&) = delete;
  fs_drv_connection& operator=(const fs_drv_connection&) = delete;

  bool set_port_name(const char16_t* name);
  bool connect();
  bool is_connected() const;
  // The HRESULT of the send; a missing handle gives 0x80070006 (ERROR_INVALID_HANDLE)
  // so that no caller counts an unsent request as sent. An answer that does
  // not come within the bound gives 0x800705B4 (ERROR_TIMEOUT), traced, and
  // the next request goes on a new connection.
  plat::HRESULT send_request(const char* request_name, const void* request, uint32_t length, void* reply,
                             uint32_t reply_size, uint32_t* returned = nullptr);
  bool disconnect();
  // The bound on each answer (tests shorten it).
  void set_answer_wait(int ms) { _answer_wait_ms = ms; }
  // The bound on the daemon's answer to the version check of a connect.
  static constexpr int version_wait_ms = 10000;

 private:
  mutable mtk_crit_section_c _lock;
  plat::filter_port_t _port GUARDED_BY(_lock) = nullptr;
  std::u16string _name GUARDED_BY(_lock);
  bool _named GUARDED_BY(_lock) = false;
  std::atomic<int> _answer_wait_ms{plat::filter_answer_wait_ms};
};

// The port every connection of the engine uses.
inline constexpr const char16_t* vaze_port_name = plat::capture::port_name;

// State kinds of a scenario in the driver.
enum vaze_state_e : uint32_t {
  vaze_state_suspend = plat::capture::state_suspend,
  vaze_state_freeze = plat::capture::state_freeze,
  vaze_state_notification = plat::capture::state_notification,
  vaze_state_stop = plat::capture::state_stop,
  vaze_state_skip_write_data = plat::capture::state_skip_write_data,
  vaze_state_deny_mount_point_rename = plat::capture::state_deny_mount_point_rename,
};

// One path announced for synchronisation.
struct fs_sync_entry_s {
  uint16_t group_id = 0;
  uint16_t volume_id = 0;
  uint16_t root_dir_id = 0;
  std::string path;  // '/' separators
};

// The system's text of a Win32-facility HRESULT, empty when there is none.
std::string fs_system_text(plat::HRESULT hr);
// Traces a failed filter call: "<what> <text> <hr>." (the text when there is
// one), then why the filter layer failed, when it says.
void fs_trace_filter_failure(const char* what, plat::HRESULT hr);

// A directory in the driver's form: "\??\Volume{...}\rest" (the rest keeps the
// input's separators) or a UNC path with its second character made '?'.
bool to_kernel_path(const char* directory, std::string* out);

// Returns the HRESULT; without a handle 0x80070006 and nothing sent.
plat::HRESULT kernel_set_cfg_parameter(fs_drv_connection* c, uint32_t parameter_id, uint8_t flag, uint32_t value);
bool kernel_change_scen_state(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id, uint32_t state_kind,
                              bool on);
bool kernel_stop_scenario(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id);
bool kernel_create_group(fs_drv_connection* c, uint16_t group_id, const char* directory, uint64_t value,
                         uint32_t flags, uint32_t mode);
bool kernel_delete_group(fs_drv_connection* c, uint16_t group_id);
bool kernel_add_root_dirs(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id, uint32_t count,
                          fs_root_dirs_on_volume_c* volumes);
// Entries of removal kind 1 carry a whole root-dir record, the others their id.
bool kernel_remove_root_dirs(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id,
                             const std::vector<const fs_root_dir_info_c*>& list);
bool kernel_delete_volume(fs_drv_connection* c, uint16_t group_id, uint16_t volume_id);
bool kernel_process_opened_files(fs_drv_connection* c, uint32_t scenario_id, void* reply, uint32_t reply_size,
                                 uint32_t* returned);
bool kernel_rotate_journal(fs_drv_connection* c, uint16_t group_id, void* reply, uint32_t reply_size,
                           uint32_t* returned);
bool kernel_get_file_handle(fs_drv_connection* c, uint16_t group_id, uint16_t volume_id, const char* path,
                            uint64_t* handle);
bool kernel_delete_file_handle(fs_drv_connection* c, uint64_t handle, uint32_t value);
bool kernel_write_user_event(fs_drv_connection* c, uint16_t group_id, const char* text, uint32_t scenario_id,
                             uint32_t event_type, void* reply, uint32_t reply_size, uint32_t* returned);
bool kernel_write_application_event(fs_drv_connection* c, uint16_t group_id, const char* first, const char* second,
                                    uint32_t scenario_id, uint32_t event_type, uint64_t value, void* reply,
                                    uint32_t reply_size, uint32_t* returned);
bool kernel_add_synchronization(fs_drv_connection* c, const std::vector<fs_sync_entry_s>& entries, void* reply,
                                uint32_t reply_size);
bool kernel_drop_sync_tables(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id);
bool kernel_move_sync_offset(fs_drv_connection* c, uint16_t group_id, uint16_t volume_id, uint16_t root_dir_id,
                             uint32_t entry_index, uint64_t offset);
bool kernel_change_journal_directory(fs_drv_connection* c, uint16_t group_id, const char* directory);
bool kernel_get_general_event(fs_drv_connection* c, void* reply, uint32_t* returned);
bool kernel_get_notification_event(fs_drv_connection* c, void* reply, uint32_t* returned);
bool kernel_approve_event(fs_drv_connection* c, uint64_t event_id);

// The reply buffer of both event fetches.
inline constexpr uint32_t vaze_event_buffer_size = plat::capture::event_buffer_size;
