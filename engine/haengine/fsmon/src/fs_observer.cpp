#include "fsmon/fs_observer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "fsmon/fs_revival.h"
#include "fsmon/fsmon_env.h"
#include "fsmon/fs_volume.h"
#include "platform/byte_order.h"
#include "platform/capture_protocol.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"

namespace {

namespace capture = plat::capture;

}  // namespace

uint16_t fs_next_group_id() { return fsmon_env().group_ids.next(); }

void fs_raise_group_id(uint16_t at_least) { fsmon_env().group_ids.raise(at_least); }

fs_observer_c::fs_observer_c() : _id(fs_next_group_id()) {}

fs_observer_c::~fs_observer_c() {
  {
    std::lock_guard<std::mutex> g(_volumes_lock);
    _volumes.clear();
  }
  _connection.disconnect();
}

void fs_observer_c::_sleep(uint32_t ms) { plat::sleep_ms(ms); }

bool fs_observer_c::set_directory(const char* path) {
  if (!path || !*path || std::strlen(path) > max_directory) return false;
  single_writer_lock_c w(_state_lock);
  _directory = path;
  return true;
}

std::string fs_observer_c::get_directory() const {
  multi_reader_lock_c r(_state_lock);
  return _directory;
}

bool fs_observer_c::set_flags(uint32_t flags) {
  single_writer_lock_c w(_state_lock);
  if (_started) return false;
  _flags = flags;
  return true;
}

uint32_t fs_observer_c::get_flags() const {
  multi_reader_lock_c r(_state_lock);
  return _flags;
}

bool fs_observer_c::is_started() const {
  multi_reader_lock_c r(_state_lock);
  return _started;
}

uint32_t fs_observer_c::get_mode() const {
  multi_reader_lock_c r(_state_lock);
  return _mode;
}

void fs_observer_c::add_volume(const fs_volume_info_s* volume) {
  std::lock_guard<std::mutex> g(_volumes_lock);
  _volumes.push_back(std::make_unique<fs_root_dirs_on_volume_c>(volume));
}

void fs_observer_c::list_volumes(std::vector<std::string>* out) const {
  if (!out) return;
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (const auto& v : _volumes) out->push_back(v->guid_path());
}

fs_root_dirs_on_volume_c* fs_observer_c::find_volume(uint16_t volume_id) const {
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (const auto& v : _volumes)
    if (v->volume_id() == volume_id) return v.get();
  return nullptr;
}

bool fs_observer_c::has_root_dirs() const {
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (const auto& v : _volumes)
    if (v->has_root_dirs()) return true;
  return false;
}

uint16_t fs_observer_c::find_root_dir_id(uint16_t volume_id, uint32_t scenario_id, const char* path) const {
  if (!path) return 0;
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (const auto& v : _volumes) {
    if (v->volume_id() != volume_id) continue;
    uint16_t id = 0;
    v->visit([&](const fs_root_dir_info_c& d) {
      if (!id && d.scenario_id() == scenario_id && std::strstr(path, d.pattern().c_str())) id = d.id();
    });
    return id;
  }
  return 0;
}

bool fs_observer_c::list_root_dirs(uint16_t volume_id, std::vector<std::string>* out) const {
  if (!out) return false;
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (const auto& v : _volumes)
    if (v->volume_id() == volume_id) {
      v->visit([&](const fs_root_dir_info_c& d) { out->push_back(d.pattern()); });
      return true;
    }
  return false;
}

bool fs_observer_c::start(uint32_t mode) {
  ZKTR_ENTRY("fs_observer_c::start");
  single_writer_lock_c w(_state_lock);
  if (_started) return true;
  if (_directory.empty()) {
    ZKTR_PRINT(TR_ERROR, "Directory is not set.\n");
    return false;
  }
  if (!_connection.is_connected() && !_connection.connect()) {
    ZKTR_PRINT(TR_ERROR, "Driver is not connected.\n");
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Create group id=%d, flag=0x%.8x.\n", int(_id), get_flags());
  if (!kernel_create_group(&_connection, _id, _directory.c_str(), 0, _flags, mode)) {
    ZKTR_PRINT(TR_ERROR, "Create group operation failed.\n");
    return false;
  }
  _mode = mode;
  _started = true;
  return true;
}

bool fs_observer_c::add_root_dirs(const std::vector<fs_scenario_root_s>& roots, uint32_t scenario_id,
                                  uint32_t options) {
  ZKTR_ENTRY("fs_observer_c::add_root_dirs");
  if (!is_started() || roots.empty()) return false;
  size_t count = 1;
  for (size_t i = 1; i < roots.size(); ++i)
    if (roots[i].volume_id != roots[i - 1].volume_id) ++count;
  // The request is built in entries of its own; the group's lists change only once the driver took it.
  std::unique_ptr<fs_root_dirs_on_volume_c[]> temp(new fs_root_dirs_on_volume_c[count]);
  size_t at = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (!roots[i].root) return false;
    if (i == 0 || roots[i].volume_id != roots[i - 1].volume_id) {
      fs_root_dirs_on_volume_c* own = find_volume(roots[i].volume_id);
      if (!own) return false;
      if (i) ++at;
      temp[at].set_volume(own->volume());
    }
    if (!temp[at].add_root_dir(*roots[i].root, scenario_id, options, roots[i].pattern)) return false;
  }
  if (!kernel_add_root_dirs(&_connection, _id, scenario_id, static_cast<uint32_t>(count), temp.get())) return false;
  const bool merge = (get_flags() & capture::group_flag_merge_roots) != 0;
  for (size_t i = 0; i < count; ++i)
    if (fs_root_dirs_on_volume_c* own = find_volume(temp[i].volume_id())) own->merge(temp[i], merge);
  return true;
}

bool fs_observer_c::stop_scenario(uint32_t scenario_id) {
  ZKTR_ENTRY("fs_observer_c::stop_scenario");
  if (!is_started()) return false;
  if (!kernel_stop_scenario(&_connection, _id, scenario_id)) return false;
  if ((get_flags() & capture::group_flag_persistent) && !fs_revival_c::delete_dirs(_id, scenario_id, nullptr))
    return false;
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (auto& v : _volumes) v->remove_scenario(scenario_id);
  return true;
}

bool fs_observer_c::remove_volume(const char* path, uint16_t volume_id) {
  ZKTR_ENTRY("fs_observer_c::remove_volume");
  std::string guid;
  if (path && !get_volume_names(path, nullptr, &guid)) {
    ZKTR_PRINT(TR_ERROR, "remove_volume, failed to get GUID name of volume %s\n", path);
    return false;
  }
  // The entry leaves the list while the driver is asked, and comes back when it refuses.
  std::unique_ptr<fs_root_dirs_on_volume_c> entry;
  size_t at = 0;
  {
    std::lock_guard<std::mutex> g(_volumes_lock);
    for (auto it = _volumes.begin(); it != _volumes.end(); ++it)
      if (path ? strcasecmp((*it)->guid_path().c_str(), guid.c_str()) == 0 : (*it)->volume_id() == volume_id) {
        if ((*it)->has_root_dirs()) return true;
        at = static_cast<size_t>(it - _volumes.begin());
        entry = std::move(*it);
        _volumes.erase(it);
        break;
      }
  }
  if (!entry) return false;
  if (is_started() && !kernel_delete_volume(&_connection, _id, entry->volume_id())) {
    std::lock_guard<std::mutex> g(_volumes_lock);
    _volumes.insert(_volumes.begin() + static_cast<long>(std::min(at, _volumes.size())), std::move(entry));
    return false;
  }
  return true;
}

bool fs_observer_c::stop() {
  ZKTR_ENTRY("fs_observer_c::stop");
  if (has_root_dirs()) return false;
  single_writer_lock_c w(_state_lock);
  if (!_started) return true;
  const bool ok = kernel_delete_group(&_connection, _id);
  _connection.disconnect();
  _started = false;
  return ok;
}

bool fs_observer_c::restore_group() {
  ZKTR_ENTRY("fs_observer_c::restore_group");
  single_writer_lock_c w(_state_lock);
  _started = false;
  _connection.disconnect();
  if (_directory.empty() || !_connection.connect()) return false;
  // A group an earlier attempt made goes first; the daemon answers "not found" otherwise.
  kernel_delete_group(&_connection, _id);
  if (!kernel_create_group(&_connection, _id, _directory.c_str(), 0, _flags, _mode ? _mode : 1)) return false;
  _started = true;
  std::lock_guard<std::mutex> g(_volumes_lock);
  for (auto& v : _volumes) {
    if (!v->has_root_dirs()) continue;
    uint32_t scenario_id = 0;
    v->visit([&](const fs_root_dir_info_c& d) {
      if (!scenario_id) scenario_id = d.scenario_id();
    });
    if (!kernel_add_root_dirs(&_connection, _id, scenario_id, 1, v.get())) return false;
  }
  return true;
}

void fs_observer_c::forget_group() {
  single_writer_lock_c w(_state_lock);
  _connection.disconnect();
  _started = false;
}

bool fs_observer_c::rotate_journal(uint64_t* value) {
  ZKTR_ENTRY("fs_observer_c::rotate_journal");
  single_writer_lock_c w(_rotation_lock);
  unsigned char reply[capture::rotate_reply_size] = {};
  if (value) _sleep(rotate_pause_ms);
  uint32_t got = 0;
  const bool ok = kernel_rotate_journal(&_connection, _id, value ? reply : nullptr, value ? sizeof(reply) : 0,
                                        value ? &got : nullptr);
  if (value) {
    _sleep(rotate_pause_ms);
    if (ok) *value = be_n::get64(reply + capture::rotate_reply_stamp_at);
  }
  return ok;
}

bool fs_observer_c::recollect(const char* value_name, const void* bytes, size_t length) {
  ZKTR_ENTRY("fs_observer_c::recollect");
  single_writer_lock_c w(_state_lock);
  fs_revival_c::rv_group_s g;
  if (!value_name || !fs_revival_c::rv_group_s::read(bytes, length, &g)) return false;
  if (std::string(value_name) != "@" + std::to_string(g.group_id)) return false;
  uint16_t id = fs_next_group_id();
  if (fs_revival_c::in_use()) {
    id = g.group_id;
    fs_raise_group_id(id);
  }
  _id = id;
  // The driver's form "\??\..." becomes the GUID path "\\?\..." again.
  g.directory[1] = '\\';
  _directory = g.directory;
  _flags = g.flags;
  if (!(_flags & capture::group_flag_persistent)) return false;
  if (!_connection.is_connected() && !_connection.connect()) return false;
  _started = true;
  _mode = 1;
  return true;
}
