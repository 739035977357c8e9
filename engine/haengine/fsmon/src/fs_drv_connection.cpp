#include "fsmon/fs_drv_connection.h"

#include <cstring>

#include "fsmon/fs_revival.h"
#include "fsmon/fs_serial_data.h"
#include "platform/engine_version.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/path.h"

namespace {

namespace capture = plat::capture;

void start(fs_serial_data_c& m, uint32_t cls, uint32_t code) {
  m.put_u32(cls);
  m.put_u32(code);
}

bool send(fs_drv_connection* c, const char* name, const fs_serial_data_c& m, void* reply = nullptr,
          uint32_t reply_size = 0, uint32_t* returned = nullptr) {
  if (m.is_bad()) return false;
  return c->send_request(name, m.get_data(), static_cast<uint32_t>(m.get_size()), reply, reply_size, returned) >= 0;
}

// The volume GUID path of a mount point ("C:\", "C:\data\"): the volume whose
// directory the mount point's directory is.
bool volume_name_for_mount_point(const std::string& mount_point, std::string* guid) {
  std::string host;
  if (!plat::map_engine_path(mount_point, &host, false)) return false;
  *guid = plat::volume_mounted_at(host);
  return !guid->empty();
}

}  // namespace

std::string fs_system_text(plat::HRESULT hr) {
  if (plat::hresult_facility(hr) != plat::FACILITY_WIN32) return {};
  const uint32_t code = plat::hresult_code(hr);
  return plat::win_error_has_text(code) ? plat::win_error_text(code) : std::string();
}

void fs_trace_filter_failure(const char* what, plat::HRESULT hr) {
  ZKTR_ENTRY("fs_trace_filter_failure");
  const std::string text = fs_system_text(hr);
  if (!text.empty())
    ZKTR_PRINT(TR_ERROR, "%s %s %x.\n", what, text.c_str(), unsigned(hr));
  else
    ZKTR_PRINT(TR_ERROR, "%s %x.\n", what, unsigned(hr));
  const std::string why = plat::filter_failure_text();
  if (!why.empty()) ZKTR_PRINT(TR_ERROR, "%s\n", why.c_str());
}

fs_drv_connection::fs_drv_connection(const char16_t* port_name) {
  if (port_name) set_port_name(port_name);
}

fs_drv_connection::~fs_drv_connection() { disconnect(); }

bool fs_drv_connection::set_port_name(const char16_t* name) {
  if (!name) return false;
  const std::u16string n(name);
  if (n.size() > max_port_name) return false;
  mtk_lock_c g(&_lock);
  _name = n;
  _named = true;
  return true;
}

bool fs_drv_connection::connect() {
  ZKTR_ENTRY("fs_drv_connection::connect");
  mtk_lock_c g(&_lock);
  if (!_named) {
    ZKTR_PRINT(TR_ERROR, "Port name yet not set.\n");
    return false;
  }
  if (_port) {
    ZKTR_PRINT(TR_LOG, "Port already exist.\n");
    return true;
  }
  const plat::HRESULT hr = plat::FilterConnectCommunicationPort(_name.c_str(), 0, nullptr, 0, nullptr, &_port);
  if (hr >= 0) {
    // A daemon that names another build reads this build's requests its own
    // way: refused at the connection, never asked anything more. A driver
    // that answers the query with nothing names no build: taken as it is.
    std::string daemon;
    const plat::HRESULT asked = plat::capture_daemon_version(_port, &daemon, version_wait_ms);
    if (asked >= 0 && (daemon.empty() || daemon == plat::builtin_engine_version)) {
      ZKTR_PRINT(TR_LOG, "FilterConnectCommunicationPort succeed.\n");
      return true;
    }
    if (asked >= 0)
      ZKTR_PRINT(TR_ERROR, "The capture daemon is of build %s, this engine of build %s: not connected.\n",
                 daemon.c_str(), plat::builtin_engine_version);
    else
      fs_trace_filter_failure("The capture daemon did not tell its build, result:", asked);
    plat::FilterClosePort(_port);
    _port = nullptr;
    return false;
  }
  fs_trace_filter_failure("FilterConnectCommunicationPort failed, result:", hr);
  _port = nullptr;
  return false;
}

bool fs_drv_connection::is_connected() const {
  mtk_lock_c g(&_lock);
  return _port != nullptr;
}

plat::HRESULT fs_drv_connection::send_request(const char* request_name, const void* request, uint32_t length,
                                              void* reply, uint32_t reply_size, uint32_t* returned) {
  ZKTR_ENTRY("fs_drv_connection::send_request");
  mtk_lock_c g(&_lock);
  if (!_port) {
    ZKTR_PRINT(TR_ERROR, "Unable to send request: port is not set.\n");
    if (returned) *returned = 0;
    return plat::hresult_from_win32(plat::ERROR_INVALID_HANDLE);
  }
  uint32_t got = 0;
  const int wait_ms = _answer_wait_ms.load();
  const plat::HRESULT hr = plat::FilterSendMessageWithin(_port, request, length, reply, reply_size, &got, wait_ms);
  if (returned) *returned = got;
  if (hr == plat::hresult_from_win32(plat::ERROR_TIMEOUT)) {
    // The daemon held the request past the bound: what it did is unknown, and
    // its answer must not meet the next request. A port of its own again.
    ZKTR_PRINT(TR_ERROR, "The driver did not answer %s within %d ms; the port is connected again.\n", request_name,
               wait_ms);
    plat::FilterClosePort(_port);
    _port = nullptr;
    if (plat::FilterConnectCommunicationPort(_name.c_str(), 0, nullptr, 0, nullptr, &_port) < 0) _port = nullptr;
  }
  if (hr != 0) {
    const std::string text = fs_system_text(hr);
    if (!text.empty())
      ZKTR_PRINT(TR_ERROR, "FilterSendMessage %s failed, result: %s %x.\n", request_name, text.c_str(),
                 unsigned(hr));
    else
      ZKTR_PRINT(TR_ERROR, "FilterSendMessage %s failed, result: %x.\n", request_name, unsigned(hr));
  }
  return hr;
}

bool fs_drv_connection::disconnect() {
  mtk_lock_c g(&_lock);
  if (!_port) return false;
  const bool ok = plat::FilterClosePort(_port) >= 0;
  _port = nullptr;
  return ok;
}

bool to_kernel_path(const char* directory, std::string* out) {
  if (!directory || !*directory || !out) return false;
  std::string result;
  if (path_n::is_unc_path(directory)) {
    result = directory;
  } else {
    const std::u16string wide = plat::utf8_to_utf16(directory);
    if (wide.empty() || wide.size() > 4096) return false;
    std::string path = plat::utf16_to_utf8(wide);
    std::string scan = path;
    for (char& ch : scan)
      if (ch == '/') ch = '\\';
    bool found = false;
    for (size_t n = scan.size(); n-- > 0;) {
      if (scan[n] != '\\') continue;
      if (n == 1) return false;
      std::string guid;
      if (volume_name_for_mount_point(scan.substr(0, n + 1), &guid) && guid.size() >= 49) {
        result = guid.substr(0, 49) + path.substr(n + 1);
        found = true;
        break;
      }
      if (n == 0) break;
    }
    if (!found) return false;
  }
  if (result.size() < 2) return false;
  result[1] = '?';
  *out = std::move(result);
  return true;
}

plat::HRESULT kernel_set_cfg_parameter(fs_drv_connection* c, uint32_t parameter_id, uint8_t flag, uint32_t value) {
  if (!c || !c->is_connected()) return plat::hresult_from_win32(plat::ERROR_INVALID_HANDLE);
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_set_parameter);
  m.put_u32(parameter_id);
  m.put_u8(flag);
  m.put_u32(value);
  return c->send_request("VAZE_MNG_OP_T", m.get_data(), static_cast<uint32_t>(m.get_size()), nullptr, 0);
}

bool kernel_change_scen_state(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id, uint32_t state_kind,
                              bool on) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_change_state);
  m.put_u32(state_kind);
  m.put_u16(group_id);
  m.put_u16(0);
  m.put_u32(scenario_id);
  m.put_u8(on ? 1 : 0);
  return send(c, "VAZE_CHG_ST_OP_T", m);
}

bool kernel_stop_scenario(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id) {
  return kernel_change_scen_state(c, group_id, scenario_id, vaze_state_stop, true);
}

bool kernel_create_group(fs_drv_connection* c, uint16_t group_id, const char* directory, uint64_t value,
                         uint32_t flags, uint32_t mode) {
  ZKTR_ENTRY("kernel_create_group");
  if (!c || !c->is_connected()) return false;
  if (fs_revival_c::recollecting() && fs_revival_c::has_group(group_id)) {
    ZKTR_PRINT(TR_LOG, "kernel_create_group is already exist, skip this round, %u, %s, 0x%x.\n", group_id,
               directory ? directory : "", flags);
    return true;
  }
  std::string kernel;
  if (!to_kernel_path(directory, &kernel)) return false;
  if (mode == 2) flags |= capture::group_flag_mode2;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_create_group);
  m.put_u16(group_id);
  m.put_text(kernel);
  m.put_u64(value);
  m.put_u32(flags);
  if (m.is_bad()) return false;
  const bool persistent = (flags & capture::group_flag_persistent) != 0;
  if (persistent && !fs_revival_c::store_group(group_id, m.get_data(), m.get_size())) return false;
  const bool ok = send(c, "VAZE_CR_GR_OP", m);
  if (!ok && persistent) fs_revival_c::remove_group(group_id);
  return ok;
}

bool kernel_delete_group(fs_drv_connection* c, uint16_t group_id) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_delete_group);
  m.put_u16(group_id);
  if (!send(c, "VAZE_DEL_GR_OP", m)) return false;
  if (fs_revival_c::has_group(group_id)) return fs_revival_c::remove_group(group_id);
  return true;
}

bool kernel_add_root_dirs(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id, uint32_t count,
                          fs_root_dirs_on_volume_c* volumes) {
  ZKTR_ENTRY("kernel_add_root_dirs");
  if (!volumes || !c || !c->is_connected()) return false;
  if (fs_revival_c::recollecting() && fs_revival_c::find_scenario(scenario_id)) {
    ZKTR_PRINT(TR_LOG, "kernel_add_root_dirs is already exist, skip this round, obs %u, scenario %u.\n", group_id,
               scenario_id);
    return true;
  }
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_add_root_dirs);
  m.put_u16(group_id);
  m.put_u32(count);
  for (uint32_t i = 0; i < count; ++i)
    if (!volumes[i].write(m)) return false;
  if (m.is_bad()) return false;
  const bool persistent = fs_revival_c::has_group(group_id);
  // A refused widening puts the record back as it was: the driver still
  // holds the root directories it accepted before.
  std::vector<unsigned char> before;
  const bool had = persistent && fs_revival_c::read_dirs(group_id, scenario_id, &before) && !before.empty();
  if (persistent && !fs_revival_c::save_dirs(group_id, scenario_id, count, volumes)) return false;
  const bool ok = send(c, "VAZE_ADD_RD_OP", m);
  if (!ok && persistent &&
      !(had ? fs_revival_c::write_dirs(group_id, scenario_id, before)
            : fs_revival_c::delete_dirs(group_id, scenario_id, nullptr)))
    ZKTR_PRINT(TR_ERROR, "Delete dirs failed for adding root dirs,the obs id is %u,the sce id is %u", group_id,
               scenario_id);
  return ok;
}

bool kernel_remove_root_dirs(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id,
                             const std::vector<const fs_root_dir_info_c*>& list) {
  ZKTR_ENTRY("kernel_remove_root_dirs");
  if (list.empty() || !c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_remove_root_dirs);
  m.put_u16(group_id);
  m.put_u32(static_cast<uint32_t>(list.size()));
  for (const auto* e : list) {
    if (!e) return false;
    m.put_u32(e->removal_kind());
    if (e->removal_kind() & capture::removal_whole_root)
      e->write(m);
    else
      m.put_u16(e->id());
  }
  const bool ok = send(c, "VAZE_RM_RD_OP", m);
  if (fs_revival_c::has_group(group_id) && !fs_revival_c::delete_dirs(group_id, scenario_id, &list)) {
    ZKTR_PRINT(TR_ERROR, "Delete dirs failed for removing root dirs, the obs id is %u,the sce id is %u", group_id,
               scenario_id);
    return false;
  }
  return ok;
}

bool kernel_delete_volume(fs_drv_connection* c, uint16_t group_id, uint16_t volume_id) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_remove_volume);
  m.put_u16(group_id);
  m.put_u16(volume_id);
  return send(c, "VAZE_RM_VOL_OP", m);
}

bool kernel_process_opened_files(fs_drv_connection* c, uint32_t scenario_id, void* reply, uint32_t reply_size,
                                 uint32_t* returned) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_opened_files);
  m.put_u32(scenario_id);
  m.put_u16(0);
  return send(c, "VAZE_INJ_OP_OP", m, reply, reply_size, returned);
}

bool kernel_rotate_journal(fs_drv_connection* c, uint16_t group_id, void* reply, uint32_t reply_size,
                           uint32_t* returned) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_rotate_journal);
  m.put_u16(group_id);
  return send(c, "VAZE_RT_JRN_OP", m, reply, reply_size, returned);
}

bool kernel_get_file_handle(fs_drv_connection* c, uint16_t group_id, uint16_t volume_id, const char* path,
                            uint64_t* handle) {
  if (!c || !c->is_connected() || !path || !*path) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_get_file_handle);
  m.put_u16(group_id);
  m.put_u16(volume_id);
  m.put_text(path);
  uint64_t value = 0;
  uint32_t got = 0;
  if (!send(c, "VAZE_GET_FH_OP", m, &value, sizeof(value), &got) || got != sizeof(value)) return false;
  if (handle) *handle = value;
  return true;
}

bool kernel_delete_file_handle(fs_drv_connection* c, uint64_t handle, uint32_t value) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_delete_file_handle);
  m.put_u64(handle);
  m.put_u32(value);
  return send(c, "VAZE_DEL_FH_OP", m);
}

bool kernel_write_user_event(fs_drv_connection* c, uint16_t group_id, const char* text, uint32_t scenario_id,
                             uint32_t event_type, void* reply, uint32_t reply_size, uint32_t* returned) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_write_event);
  m.put_u16(group_id);
  m.put_u32(capture::record_user);
  if (text && *text)
    m.put_text(text);
  else
    m.put_u16(0);
  m.put_u32(scenario_id);
  m.put_u32(event_type);
  return send(c, "VAZE_WR_EVNT_OP", m, reply, reply_size, returned);
}

bool kernel_write_application_event(fs_drv_connection* c, uint16_t group_id, const char* first, const char* second,
                                    uint32_t scenario_id, uint32_t event_type, uint64_t value, void* reply,
                                    uint32_t reply_size, uint32_t* returned) {
  if (!c || !c->is_connected() || !first || !*first || !second || !*second) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_write_event);
  m.put_u16(group_id);
  m.put_u32(capture::record_application);
  m.put_text(first);
  m.put_text(second);
  m.put_u32(scenario_id);
  m.put_u32(event_type);
  m.put_u64(value);
  return send(c, "VAZE_WR_EVNT_OP", m, reply, reply_size, returned);
}

bool kernel_add_synchronization(fs_drv_connection* c, const std::vector<fs_sync_entry_s>& entries, void* reply,
                                uint32_t reply_size) {
  if (!c || !c->is_connected() || !reply) return false;
  if (entries.empty()) return true;
  auto* out = static_cast<unsigned char*>(reply);
  uint32_t left = reply_size;
  size_t i = 0;
  while (i < entries.size()) {
    const fs_sync_entry_s& first = entries[i];
    fs_serial_data_c m;
    start(m, capture::class_operation, capture::op_add_sync);
    m.put_u16(first.group_id);
    m.put_u16(first.volume_id);
    m.put_u16(first.root_dir_id);
    const size_t count_at = m.get_position();
    m.put_u32(0);
    uint32_t count = 0;
    for (; i < entries.size() && (count == 0 || entries[i].root_dir_id == entries[i - 1].root_dir_id); ++i, ++count)
      m.put_text(entries[i].path);
    m.patch_u32(count_at, count);
    // An index for each path, in order: a short answer would give the next
    // request's indexes to this one's paths.
    const uint64_t need = uint64_t(count) * 4;
    if (need > left) return false;
    uint32_t got = 0;
    if (!send(c, "VAZE_ADD_SYN_OP", m, out, static_cast<uint32_t>(need), &got) || got != need) return false;
    out += need;
    left -= static_cast<uint32_t>(need);
  }
  return true;
}

bool kernel_drop_sync_tables(fs_drv_connection* c, uint16_t group_id, uint32_t scenario_id) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_drop_sync);
  m.put_u16(group_id);
  m.put_u32(scenario_id);
  return send(c, "VAZE_DROP_SYN_OP", m);
}

bool kernel_move_sync_offset(fs_drv_connection* c, uint16_t group_id, uint16_t volume_id, uint16_t root_dir_id,
                             uint32_t entry_index, uint64_t offset) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_set_sync_offset);
  m.put_u16(group_id);
  m.put_u16(volume_id);
  m.put_u16(root_dir_id);
  m.put_u32(entry_index);
  m.put_u64(offset);
  return send(c, "VAZE_SET_SEN_OF_OP", m);
}

bool kernel_change_journal_directory(fs_drv_connection* c, uint16_t group_id, const char* directory) {
  if (!c || !c->is_connected()) return false;
  std::string kernel;
  if (!to_kernel_path(directory, &kernel)) return false;
  fs_serial_data_c m;
  start(m, capture::class_operation, capture::op_change_journal_dir);
  m.put_u16(group_id);
  m.put_text(kernel);
  return send(c, "VAZE_CHG_JRN_DIR_OP", m);
}

bool kernel_get_general_event(fs_drv_connection* c, void* reply, uint32_t* returned) {
  if (!c || !c->is_connected() || !reply) return false;
  fs_serial_data_c m;
  m.put_u32(capture::class_general);
  return send(c, "VAZE_GENERAL_EVENT_MSG", m, reply, vaze_event_buffer_size, returned);
}

bool kernel_get_notification_event(fs_drv_connection* c, void* reply, uint32_t* returned) {
  if (!c || !c->is_connected() || !reply) return false;
  fs_serial_data_c m;
  start(m, capture::class_notification, capture::notify_fetch);
  return send(c, "VAZE_NOTIFICATION_EVENT_OP", m, reply, vaze_event_buffer_size, returned);
}

bool kernel_approve_event(fs_drv_connection* c, uint64_t event_id) {
  if (!c || !c->is_connected()) return false;
  fs_serial_data_c m;
  start(m, capture::class_notification, capture::notify_approve);
  m.put_u64(event_id);
  return send(c, "VAZE_APPROVAL_EVENT_OP", m);
}
