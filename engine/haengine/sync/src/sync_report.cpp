#include "sync/sync_report.h"

#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

std::string xml_escape(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The text of an action: message "IM0" followed by the action plus 3052.
std::string action_text(uint32_t action) {
  char id[16];
  std::snprintf(id, sizeof id, "IM0%u", action + 3052);
  utl_stream_c text;
  if (message_store_c::is_loaded() && message_store_c::_find_message(id, text)) return text.c_str();
  return id;
}

// The same test as a sync event's file name: path, then '/', '\' or the end.
bool cut_prefix(std::string* name, const std::string& root) {
  size_t n = root.size();
  if (n && (root[n - 1] == '/' || root[n - 1] == '\\')) --n;
  if (n == 0 || name->size() < n) return false;
  if (utl_n::utf8_prefix_strnicmp(root.substr(0, n).c_str(), name->c_str()) != 0) return false;
  if (name->size() > n && (*name)[n] != '/' && (*name)[n] != '\\') return false;
  size_t cut = n;
  while (cut < name->size() && ((*name)[cut] == '/' || (*name)[cut] == '\\')) ++cut;
  *name = name->substr(cut);
  return true;
}

}  // namespace

sync_report_c::sync_report_c(conf_s conf, std::string report_dir, int64_t timestamp)
    : _conf(std::move(conf)), _dir(std::move(report_dir)), _timestamp(timestamp) {}

sync_report_c::~sync_report_c() { close(); }

uint32_t sync_report_c::_from_event_2_report_action(uint32_t type) {
  switch (type) {
    case 0: return 5;
    case 1: return 0;
    case 2: return 2;
    case 3: return 7;
    case 4: return 3;
    case 7: return 6;
    case 9: return 12;
    case 11: return 14;
    default: return 15;
  }
}

bool sync_report_c::init(uint32_t sync_type, bool synchronise, bool compare_all) {
  ZKTR_ENTRY("sync_report_c::init");
  std::lock_guard<std::mutex> hold(_lock);
  if (_writer) {
    ZKTR_PRINT(TR_ERROR, "assert(_sync_report_writer) sc id: %u.\n", _conf.scenario_id);
    return false;
  }
  _verification = !synchronise;
  _detailed = synchronise ? _conf.synch_report_detailed : true;
  ZKTR_PRINT(TR_TRACE, "journal report sc id: %u is detailed report? %d.\n", _conf.scenario_id, int(_detailed));
  _kind = synchronise ? 2 : 3;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/report_%u.xml", _dir.c_str(), utl_n::sequential_number());
  _path = path;
  _counters = counters_s();
  _writer = std::fopen(_path.c_str(), "w");
  if (!_writer) {
    ZKTR_PRINT(TR_ERROR, "sync report file cannot be created %s.\n", _path.c_str());
    _path.clear();
    ZKTR_PRINT(TR_TRACE, "sync report _reinitialize() failed, sc id: %u.\n", _conf.scenario_id);
    return false;
  }
  std::fprintf(_writer,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<report kind=\"%s\" scenario=\"%u\" host=\"%" PRIu64 "\" time=\"%" PRId64 "\">\n"
               "<method type=\"%u\" ignore_same_time_size_files=\"%s\"/>\n",
               synchronise ? "synchronization" : "verification", _conf.scenario_id, _conf.host_index, _timestamp,
               sync_type, compare_all ? "false" : "true");
  return true;
}

void sync_report_c::add_event(uint64_t /*host_index*/, const sync_job_event_c& event, uint64_t root) {
  ZKTR_ENTRY("sync_report_c::add_event");
  const uint32_t type = event.get_type();
  int64_t time = 0;
  int64_t size = 0;
  bool is_dir = false, to_create = false, remove_hlink = false;
  switch (type) {
    case sync_job_event_c::remove_t: {
      auto* r = dynamic_cast<const remove_sync_event_c*>(&event);
      if (!r) {
        ZKTR_PRINT(TR_ERROR, "Failed to cast sync_job_event_c to remove_sync_event_c on event remove_t\n");
        return;
      }
      is_dir = r->is_dir;
      break;
    }
    case sync_job_event_c::update_file_t:
    case sync_job_event_c::bin_diff_t: {
      auto* u = dynamic_cast<const file_update_sync_event_c*>(&event);
      auto* d = dynamic_cast<const bin_diff_sync_event_c*>(&event);
      if (!u || (type == sync_job_event_c::bin_diff_t && !d)) {
        ZKTR_PRINT(TR_ERROR, type == sync_job_event_c::bin_diff_t
                                 ? "Failed to cast sync_job_event_c to bin_diff_sync_event_c on event update_file_t\n"
                                 : "Failed to cast sync_job_event_c to file_update_sync_event_c on event update_file_t\n");
        return;
      }
      size = d && d->all_dirty_data_len != -1 ? d->all_dirty_data_len : u->size;
      time = u->mtime;
      to_create = u->to_create;
      remove_hlink = u->remove_hlink;
      break;
    }
    case sync_job_event_c::create_dir_t:
    case sync_job_event_c::change_attr_t:
    case sync_job_event_c::change_acl_t:
      if (_detailed) {
        auto* a = dynamic_cast<const change_attr_sync_event_c*>(&event);
        if (a) {
          time = a->mtime;
        } else {
          ZKTR_PRINT(TR_ERROR, "Failed to cast sync_job_event_c to change_attr_sync_event_c\n");
        }
      }
      break;
    default: break;
  }
  std::lock_guard<std::mutex> hold(_lock);
  _count_and_print(type, root, event.file_name, time, size, is_dir, to_create, remove_hlink);
}

void sync_report_c::add_event(uint32_t type, uint64_t root, const char* name, int64_t time, int64_t size,
                              bool is_dir, bool to_create, bool remove_hlink) {
  std::lock_guard<std::mutex> hold(_lock);
  _count_and_print(type, root, name ? name : "", time, size, is_dir, to_create, remove_hlink);
}

void sync_report_c::_count_and_print(uint32_t type, uint64_t root, const std::string& name, int64_t time,
                                     int64_t size, bool is_dir, bool to_create, bool remove_hlink) {
  if (!_writer || _path.empty()) return;
  uint32_t action = 15;
  switch (type) {
    case 0:
      ++_counters.dirs_created;
      action = 5;
      break;
    case 1:
      ++_counters.files_removed;
      action = is_dir ? 1 : 0;
      break;
    case 2:
      ++_counters.attrs_modified;
      action = 2;
      break;
    case 3:
      ++_counters.security_changes;
      action = 7;
      break;
    case 4:
    case 5:
      ++_counters.files_modified;
      _counters.bytes_changed += size > 0 ? uint64_t(size) : 0;
      action = remove_hlink ? 13 : to_create ? 4 : 3;
      break;
    case 7:
      ++_counters.files_modified;
      action = 6;
      break;
    case 9:
      ++_counters.files_modified;
      action = 12;
      break;
    case 11:
      ++_counters.files_modified;
      action = 14;
      break;
    default: return;
  }
  if (_detailed) _print_detail(action, root, name, _detailed ? time : 0, size);
}

void sync_report_c::_print_detail(uint32_t action, uint64_t root, std::string name, int64_t time, int64_t size) {
  if (action == 15 || !_writer) return;
  if (_verification && root < _conf.parent_root_paths.size()) cut_prefix(&name, _conf.parent_root_paths[root]);
  std::string root_path = root < _conf.root_paths.size() ? _conf.root_paths[root] : std::string();
  while (root_path.size() > 1 && (root_path.back() == '/' || root_path.back() == '\\')) root_path.pop_back();
  const std::string path = name.empty() ? root_path : name.front() == ':' ? root_path + name : root_path + "/" + name;
  std::string line = "<item event=\"" + xml_escape(action_text(action)) + "\"";
  if (time != 0) line += " event_time=\"" + std::to_string(time) + "\"";
  if (action != 0 && action != 1 && size >= 0) line += " bytes=\"" + std::to_string(size) + "\"";
  line += " filepath=\"" + xml_escape(path) + "\"/>\n";
  std::fputs(line.c_str(), _writer);
}

bool sync_report_c::close() {
  std::lock_guard<std::mutex> hold(_lock);
  if (!_writer) return false;
  if (_path.empty()) {
    std::fclose(_writer);
    _writer = nullptr;
    return false;
  }
  const counters_s& c = _counters;
  const bool changed = c.bytes_changed || c.files_modified || c.attrs_modified || c.files_removed || c.files_kept ||
                       c.dirs_created || c.security_changes;
  std::fprintf(_writer,
               "<summary was_changed=\"%s\" files_removed=\"%u\" files_kept=\"%u\" files_modified=\"%u\" "
               "dirs_created=\"%u\" attrs_modified=\"%u\" security_changes=\"%u\" bytes_changed=\"%" PRIu64
               "\"/>\n</report>\n",
               changed ? "true" : "false", c.files_removed, c.files_kept, c.files_modified, c.dirs_created,
               c.attrs_modified, c.security_changes, c.bytes_changed);
  std::fflush(_writer);
  ::fsync(::fileno(_writer));
  std::fclose(_writer);
  _writer = nullptr;
  _path.clear();
  return true;
}

std::string sync_report_c::get_report_path() {
  std::lock_guard<std::mutex> hold(_lock);
  return _writer ? _path : std::string();
}
