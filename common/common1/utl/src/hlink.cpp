#include "utl/hlink.h"

#include <cstring>
#include <string>

#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/fs_serial_data.h"
#include "utl/path.h"
#include "utl/utl_n.h"

// --- record ------------------------------------------------------------------------

hlink_file_c::hlink_file_c(const char* path, uint64_t group_id) : _group_id(group_id) {
  if (path) _path << path;
}

void hlink_file_c::write(base_serial_data_c& out) const {
  out.append_sized(_path.c_str(), _path.length() + 1);
  out.append_uint64(_group_id);
}

size_t hlink_file_c::read(base_serial_data_c& in) {
  const char* text = in.extract_string();
  if (!text || std::strcmp(text, "\xFF") == 0) return 0;
  const size_t length = std::strlen(text) + 1;
  _path << text;
  _group_id = in.extract_uint64();
  // A record cut short inside its group id is no record.
  if (in.is_bad()) return 0;
  return 4 + length + 8;
}

// --- info file ----------------------------------------------------------------------

hlink_info_c::hlink_info_c() { _name[0] = 0; }

hlink_info_c::~hlink_info_c() { clear_all(); }

void hlink_info_c::set_file_name(const char* name) {
  _name[0] = 0;
  if (name) {
    std::strncpy(_name, name, max_name);
    _name[max_name] = 0;
  }
}

void hlink_info_c::clear_all() {
  delete _file;
  _file = nullptr;
  _name[0] = 0;
  _open_failure_reported = false;
}

bool hlink_info_c::open_file(int mode) {
  ZKTR_ENTRY("hlink_info_c::open_file");
  if (!_name[0]) {
    ZKTR_PRINT(TR_ERROR, "%s\n", "Unable to deal with hardlink info file is undefined");
    return false;
  }
  delete _file;
  _file = new FILE_c();
  const char* how = mode == 0 ? "r" : mode == 1 ? "w" : "r+";
  if (_file->open(_name, how, nullptr, 0)) return true;
  utl_stream_c msg;
  msg << "Unable to open output hardlink file " << _name << " for "
      << (mode == 0 ? "reading" : mode == 1 ? "writing" : "reading and writing") << ", err=";
  msg.add_system_error_text(true, -1);
  ZKTR_PRINT(TR_ERROR, "%s\n", msg.c_str());
  delete _file;
  _file = nullptr;
  return false;
}

void hlink_info_c::add_hlink_to_file(const char* rel_path, uint64_t group_id) {
  ZKTR_ENTRY("hlink_info_c::add_hlink_to_file");
  hlink_file_c record(rel_path, group_id);
  if (_file && _file->is_open()) {
    file_serial_data_c out;
    out.set_file_obj(_file);
    record.write(out);
    return;
  }
  if (_open_failure_reported) return;
  _open_failure_reported = true;
  utl_stream_c err;
  err.add_system_error_text(true, -1);
  ZKTR_PRINT(TR_ERROR, "Unable to open file %s, error=%s, #open files=%d\n", _name, err.c_str(),
             basic_file_c::num_open_files());
}

// --- group map ----------------------------------------------------------------------

hlink_group_map_c::~hlink_group_map_c() {
  mtk_lock_c lock(&_cs);
  while (_entries.num()) {
    auto* e = static_cast<const hlink_map_entry_s*>(_entries.first());
    _entries.remove_current();
    delete e;
  }
}

uint64_t hlink_group_map_c::add_hlink_to_group_map(uint64_t volume_serial, uint64_t file_id) {
  mtk_lock_c lock(&_cs);
  const uint64_t id = _check_hlink_group_id(volume_serial, file_id);
  return id ? id : _add_hlink_group_id(volume_serial, file_id);
}

uint64_t hlink_group_map_c::_check_hlink_group_id(uint64_t volume_serial, uint64_t file_id) {
  const uint64_t n = _entries.num();
  for (uint64_t i = 0; i < n; ++i) {
    auto* e = static_cast<const hlink_map_entry_s*>(i == 0 ? _entries.first() : _entries.next());
    if (e && e->volume_serial == volume_serial && e->file_id == file_id) return e->group_id;
  }
  return 0;
}

uint64_t hlink_group_map_c::_add_hlink_group_id(uint64_t volume_serial, uint64_t file_id) {
  auto* e = new hlink_map_entry_s{volume_serial, file_id, _entries.num() + 1};
  _entries.append(e);
  return e->group_id;
}

// --- manager ------------------------------------------------------------------------

namespace {

// Empty (the root itself), ":stream" of the root, or components that are
// neither empty, "." nor "..", no backslash.
bool _is_relative_beneath(const std::string& rel) {
  if (rel.empty()) return true;
  if (rel.size() > hlink_info_c::max_name || rel.find('\\') != std::string::npos) return false;
  if (rel[0] == ':') return rel.size() > 1 && rel.find('/') == std::string::npos;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::string owner = comp.substr(0, comp.find(':'));
    if (owner.empty() || owner == "." || owner == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

hlink_manager_c::hlink_manager_c() : _table(new table_t()) {}

hlink_manager_c::~hlink_manager_c() {
  {
    mtk_lock_c lock(_table->cs());
    _table->remove_all();
  }
  delete _table;
}

void hlink_manager_c::process_new_hlink_info(const char* info_path, const char* root) {
  ZKTR_ENTRY("hlink_manager_c::process_new_hlink_info");
  if (!info_path || !root) return;
  mtk_lock_c lock(_table->cs());
  hlink_info_c info;
  info.set_file_name(info_path);
  if (!info.open_file(0)) return;
  file_serial_data_c in;
  in.set_file_obj(info.file());
  // Read up to the file's size: reading past its end would be traced as an
  // error, and only a record cut short is one.
  const int64_t size = info.file()->size();
  while (info.file()->tell() < size) {
    const int64_t start = info.file()->tell();
    auto* record = new hlink_file_c();
    if (!record->read(in)) {
      delete record;
      if (in.is_bad())
        ZKTR_PRINT(TR_ERROR, "Hard link information file %s is cut short inside the record at byte %lld of %lld\n",
                   info_path, static_cast<long long>(start), static_cast<long long>(size));
      break;
    }
    const std::string rel = record->path().c_str();
    // The file comes from the master: its names stay beneath the root.
    if (!_is_relative_beneath(rel)) {
      ZKTR_PRINT(TR_ERROR, "Hard link name refused: %s\n", rel.c_str());
      delete record;
      continue;
    }
    std::string full;
    if (rel.empty()) {
      full = root;
    } else if (rel[0] == ':') {
      full = std::string(root) + rel;
    } else if (*root) {
      char buf[path_n::max_path];
      path_n::combine_full_path(buf, "%s/%s", root, rel.c_str());
      full = buf;
    }
    if (full.size() > hlink_info_c::max_name) {
      ZKTR_PRINT(TR_ERROR, "Hard link path too long under %s, dropped\n", root);
      delete record;
      continue;
    }
    record->path() << char(1) << full.c_str();
    _table->insert(record->path().c_str(), record);
  }
  info.clear_all();
}

uint64_t hlink_manager_c::group_of(const char* path) {
  mtk_lock_c lock(_table->cs());
  return _get_hlink_group_id(path, _table);
}

bool hlink_manager_c::find_hlink_target_on_list(const char* path, utl_stream_c* target) {
  ZKTR_ENTRY("hlink_manager_c::find_hlink_target_on_list");
  mtk_lock_c lock(_table->cs());
  const uint64_t id = _get_hlink_group_id(path, _table);
  if (!id) return false;
  hlink_file_c* other = _find_hlink_target_on_list(id, path, _table, nullptr);
  if (!other) return false;
  if (target) *target << char(1) << other->path();
  return true;
}

void hlink_manager_c::add_hlink_to_list(const char* new_path, const char* existing_path) {
  ZKTR_ENTRY("hlink_manager_c::add_hlink_to_list");
  if (!new_path || !existing_path) return;
  mtk_lock_c lock(_table->cs());
  uint64_t id = _get_hlink_group_id(existing_path, _table);
  if (!id) {
    uint64_t highest = 0;
    for (hlink_file_c* r = _table->first(); r; r = _table->next())
      if (r->group_id() > highest) highest = r->group_id();
    id = highest + 1;
    auto* existing = new hlink_file_c(existing_path, id);
    _table->insert(existing->path().c_str(), existing);
  }
  auto* added = new hlink_file_c(new_path, id);
  _table->insert(added->path().c_str(), added);
}

void hlink_manager_c::add_hlink_to_list(hlink_file_c* record) {
  if (!record) return;
  mtk_lock_c lock(_table->cs());
  _table->insert(record->path().c_str(), record);
}

bool hlink_manager_c::remove_hlinks_on_list(const char* path, utl_stream_c* target) {
  ZKTR_ENTRY("hlink_manager_c::remove_hlinks_on_list");
  mtk_lock_c lock(_table->cs());
  const uint64_t id = _get_hlink_group_id(path, _table);
  if (!id) return false;
  _remove_hlink_from_list(path, _table);
  uint64_t counter = 0;
  hlink_file_c* first = _find_hlink_target_on_list(id, path, _table, &counter);
  if (!first) return false;
  if (target) *target << char(1) << first->path();
  // A single path is no hard-link group any more.
  if (counter == 1) _table->remove(first);
  return true;
}

void hlink_manager_c::rename_hlink_on_list(const char* old_path, const char* new_path) {
  ZKTR_ENTRY("hlink_manager_c::rename_hlink_on_list");
  if (!old_path || !new_path) return;
  mtk_lock_c lock(_table->cs());
  _remove_hlink_from_list(new_path, _table);
  hlink_file_c* record = _find_hlink_on_list(old_path, _table);
  if (!record) return;
  // The table keys its records by a copy of the path taken at insertion, so
  // a renamed record goes in again under its new path.
  const uint64_t id = record->group_id();
  _table->remove(record);
  auto* renamed = new hlink_file_c(new_path, id);
  _table->insert(renamed->path().c_str(), renamed);
}

hlink_file_c* hlink_manager_c::_find_hlink_on_list(const char* path, table_t* table) {
  if (!path || !table) return nullptr;
  return table->find(path);
}

uint64_t hlink_manager_c::_get_hlink_group_id(const char* path, table_t* table) {
  hlink_file_c* r = _find_hlink_on_list(path, table);
  return r ? r->group_id() : 0;
}

hlink_file_c* hlink_manager_c::_find_hlink_target_on_list(uint64_t group_id, const char* path, table_t* table,
                                                          uint64_t* counter) {
  if (!table) return nullptr;
  search_state_s state{path, counter, nullptr};
  hlink_file_c* stop = table->travel_by(group_id, _travel_hlink_target_by_id, &state);
  return counter ? state.first : stop;
}

bool hlink_manager_c::_travel_hlink_target_by_id(hlink_file_c* record, void* state) {
  ZKTR_ENTRY("hlink_manager_c::_travel_hlink_target_by_id");
  auto* s = static_cast<search_state_s*>(state);
  if (!s || !s->path) {
    ZKTR_PRINT(TR_ERROR, ".. avoided segfault in _travel_hlink_target_by_id\n");
    return false;
  }
  if (utl_n::utf8_stricmp(record->path().c_str(), s->path) == 0) return false;
  if (!s->counter) return true;
  if (++*s->counter == 1) s->first = record;
  return false;
}

void hlink_manager_c::_remove_hlink_from_list(const char* path, table_t* table) {
  if (hlink_file_c* r = _find_hlink_on_list(path, table)) table->remove(r);
}
