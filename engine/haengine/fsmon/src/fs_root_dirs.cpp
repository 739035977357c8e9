#include "fsmon/fs_root_dirs.h"

#include <cstring>
#include <mutex>

#include "fsmon/fs_revival.h"
#include "fsmon/fsmon_env.h"
#include "fsmon/fs_serial_data.h"
#include "platform/capture_protocol.h"
#include "utl/path.h"

namespace {

namespace capture = plat::capture;

// The id of a new root directory: the next one, or the one the restart
// records keep for the scenario's root at that path.
uint16_t allocate_root_dir_id(const root_dir_c& root, uint32_t scenario_id) {
  uint16_t id = fs_next_root_dir_id();
  fs_revival_c::rv_dir_info_s stored;
  if (fs_revival_c::in_use() && root.path() && fs_revival_c::find_dir(scenario_id, root.path(), &stored) &&
      stored.id) {
    id = stored.id;
    fs_raise_root_dir_id(id);
  }
  return id;
}

// The root's path behind its drive ("C:/data" gives "/data").
std::string pattern_of(const root_dir_c& root) {
  const char* path = root.path();
  if (!path) return {};
  char drive[path_n::max_path] = {};
  size_t skip = 0;
  if (path_n::drive_name_from_path(path, drive) && std::strlen(drive) > 0) skip = std::strlen(drive) - 1;
  std::string p = std::strlen(path) > skip ? std::string(path + skip) : std::string();
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

void write_filter(fs_serial_data_c& out, const root_dir_c::filter_c* f, uint16_t type) {
  const uint32_t n = f ? static_cast<uint32_t>(f->count()) : 0;
  out.put_u32(n);
  if (!n) return;
  out.put_u16(type);
  out.put_u8(f->is_exclude() ? 1 : 0);
  for (uint32_t i = 0; i < n; ++i) out.put_text(f->at(i));
}

}  // namespace

uint16_t fs_next_root_dir_id() { return fsmon_env().root_dir_ids.next(); }

void fs_raise_root_dir_id(uint16_t at_least) { fsmon_env().root_dir_ids.raise(at_least); }

fs_root_dir_info_c::fs_root_dir_info_c(const root_dir_c& root, uint32_t scenario_id, uint32_t options,
                                       const char* pattern, uint16_t id)
    : _id(id ? id : allocate_root_dir_id(root, scenario_id)),
      _scenario_id(scenario_id),
      _driver_flags(((options & 1) ? capture::root_flag_option0 : 0u) | ((options & 2) ? capture::root_flag_option1 : 0u)),
      _options(options),
      _root(root) {
  const std::string given = pattern ? std::string(pattern) : pattern_of(root);
  if (given.empty() || given[0] != '/') _pattern = "/";
  _pattern += given;
}

void fs_root_dir_info_c::add_filters(const fs_root_dir_info_c& other) {
  for (int kind = 0; kind < 3; ++kind) {
    const auto* f = other._root.get_filter(kind);
    for (size_t i = 0; f && i < f->count(); ++i)
      if (!_root.has_expression(kind, f->at(i))) _root._add_expression(kind, f->at(i));
  }
}

void fs_root_dir_info_c::remove_filters(const root_dir_c& root) {
  for (int kind = 0; kind < 3; ++kind) {
    const auto* f = root.get_filter(kind);
    for (size_t i = 0; f && i < f->count(); ++i)
      if (_root.has_expression(kind, f->at(i))) _root._rem_expression(kind, f->at(i));
  }
}

void fs_root_dir_info_c::write(fs_serial_data_c& out) const {
  out.put_u16(_id);
  out.put_u32(_scenario_id);
  out.put_text(_pattern);
  out.put_u32(_driver_flags);
  out.put_u32(capture::root_filter_lists);
  for (uint16_t kind = 0; kind < 3; ++kind) write_filter(out, _root.get_filter(kind), kind);
  out.put_u32(0);  // no fourth list
}

fs_root_dirs_on_volume_c::fs_root_dirs_on_volume_c(const fs_root_dirs_on_volume_c& other) : _volume(other._volume) {
  std::lock_guard<std::mutex> g(other._lock);
  for (const auto& d : other._dirs) _dirs.push_back(std::make_unique<fs_root_dir_info_c>(*d));
}

bool fs_root_dirs_on_volume_c::set_volume(const fs_volume_info_s* volume) {
  std::lock_guard<std::mutex> g(_lock);
  if (!_dirs.empty()) return false;
  _volume = volume;
  return true;
}

const std::string& fs_root_dirs_on_volume_c::guid_path() const {
  static const std::string none;
  return _volume ? _volume->guid_path : none;
}

bool fs_root_dirs_on_volume_c::has_root_dirs() const {
  std::lock_guard<std::mutex> g(_lock);
  return !_dirs.empty();
}

size_t fs_root_dirs_on_volume_c::count() const {
  std::lock_guard<std::mutex> g(_lock);
  return _dirs.size();
}

uint16_t fs_root_dirs_on_volume_c::add_root_dir(const root_dir_c& root, uint32_t scenario_id, uint32_t options,
                                                const char* pattern, uint16_t id) {
  auto d = std::make_unique<fs_root_dir_info_c>(root, scenario_id, options, pattern, id);
  const uint16_t got = d->id();
  if (!got) return 0;
  std::lock_guard<std::mutex> g(_lock);
  _dirs.push_back(std::move(d));
  return got;
}

void fs_root_dirs_on_volume_c::add_entry(std::unique_ptr<fs_root_dir_info_c> entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> g(_lock);
  _dirs.push_back(std::move(entry));
}

void fs_root_dirs_on_volume_c::visit(const std::function<void(const fs_root_dir_info_c&)>& fn) const {
  std::lock_guard<std::mutex> g(_lock);
  for (const auto& d : _dirs) fn(*d);
}

void fs_root_dirs_on_volume_c::remove_scenario(uint32_t scenario_id) {
  std::lock_guard<std::mutex> g(_lock);
  std::erase_if(_dirs, [&](const auto& d) { return d->scenario_id() == scenario_id; });
}

void fs_root_dirs_on_volume_c::merge(fs_root_dirs_on_volume_c& other, bool merge_equal) {
  if (&other == this) return;
  std::scoped_lock g(_lock, other._lock);
  for (auto& d : other._dirs) {
    fs_root_dir_info_c* same = nullptr;
    if (merge_equal)
      for (auto& mine : _dirs)
        if (mine->id() == d->id() && mine->scenario_id() == d->scenario_id()) same = mine.get();
    if (same)
      same->add_filters(*d);
    else
      _dirs.push_back(std::move(d));
  }
  other._dirs.clear();
}

bool fs_root_dirs_on_volume_c::write(fs_serial_data_c& out) const {
  std::string path = guid_path();
  if (path.size() < 2) return false;
  path[1] = '?';
  out.put_u16(volume_id());
  out.put_text(path);
  std::lock_guard<std::mutex> g(_lock);
  out.put_u32(static_cast<uint32_t>(_dirs.size()));
  for (const auto& d : _dirs) d->write(out);
  return !out.is_bad();
}
