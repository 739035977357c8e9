/*
 * Writes the XML report of one synchronization or verification. init opens the report, the
 * add_event overloads feed it, and close adds the summary and syncs the file to disk. Each event
 * raises a counter, while its own line is printed only in a detailed report. One mutex guards the
 * writer, path and counters, since events may arrive while another thread closes the report;
 * events outside init and close are dropped.
 */
#include "sync/sync_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "reports/xml_report.h"
#include "sync/sync_job.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

namespace {

// The same test as a sync event's file name: path, then '/', '\' or the end.
bool cut_prefix(std::string* name, const std::string& root) {
  size_t n = root.size();
  if (n && (root[n - 1] == '/' || root[n - 1] == '\\')) --n;
  if (n == 0 || name->size() < n) return false;
  if (utl_n::utf8_prefix_strnicmp(root.substr(0, n).c_str(), name->c_str()) != 0) return false;
  // Rejects a name that merely starts with the same letters: root "/data/" cuts "/data/a/b" to
  // "a/b" but leaves "/database/x" alone. A name equal to the root becomes empty.
  if (name->size() > n && (*name)[n] != '/' && (*name)[n] != '\\') return false;
  size_t cut = n;
  while (cut < name->size() && ((*name)[cut] == '/' || (*name)[cut] == '\\')) ++cut;
  *name = name->substr(cut);
  return true;
}

}  // namespace

sync_report_c::sync_report_c(conf_s conf, std::string report_dir, int64_t timestamp)
    : _conf(std::move(conf)), _dir(std::move(report_dir)), _timestamp(timestamp) {
  // Read from _conf, because the conf parameter has already been moved from.
  _facts.scenario_id = _conf.scenario_id;
  _facts.scenario_name = _conf.scenario_name;
  _facts.product = _conf.product;
  _facts.application = _conf.application;
  for (const auto& [index, name] : _conf.host_names) _facts.hosts[index].name = name;
  report_conf_s::host_s& host = _facts.hosts[_conf.host_index];
  host.parent = _conf.parent_index;
  host.root_dirs = _conf.root_paths;
}

// A report still open gets its summary and is closed here; the result is lost, so a caller that
// needs it calls close itself.
sync_report_c::~sync_report_c() { close(); }

// Maps by event type alone, so a removal gives 0 even for a directory. _count_and_print picks its
// own numbers because it also has the event's flags.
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
  // One report at a time: a second init without a close is refused and leaves the open report
  // untouched.
  if (_writer) {
    ZKTR_PRINT(TR_ERROR, "assert(_sync_report_writer) sc id: %u.\n", _conf.scenario_id);
    return false;
  }
  _verification = !synchronise;
  // A verification is detailed whatever the configuration says; the setting counts only for a real
  // synchronization.
  _detailed = synchronise ? _conf.synch_report_detailed : true;
  ZKTR_PRINT(TR_TRACE, "journal report sc id: %u is detailed report? %d.\n", _conf.scenario_id, int(_detailed));
  _kind = synchronise ? 2 : 3;
  _owner = std::make_unique<report_base_c>(&_facts, _conf.host_index, _dir, _timestamp, int32_t(_kind));
  _path = _owner->next_report_path();
  _owner->report_path = _path;
  _counters = counters_s();
  _writer = std::make_unique<sync_xml_report_c>(_owner.get(), int32_t(_kind));
  _writer->sync_type = sync_type;
  _writer->compare_all_files = compare_all;
  if (!_writer->initialize(_path.c_str())) {
    ZKTR_PRINT(TR_ERROR, "sync report file cannot be created %s.\n", _path.c_str());
    // With the path and writer gone, later events are ignored and close returns false, so a failed
    // init needs no special handling by those who add events.
    _path.clear();
    _writer.reset();
    ZKTR_PRINT(TR_TRACE, "sync report _reinitialize() failed, sc id: %u.\n", _conf.scenario_id);
    return false;
  }
  _writer->print_header();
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
      // A removal or file update whose class does not match its type is dropped whole, uncounted.
      // An attribute event that fails its cast further down only loses its time and is still
      // counted.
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
      // A binary difference reports the changed bytes, not the file's size: 4096 dirty bytes in a
      // file of 1000000 count as 4096. A length of -1 means it is not known, and the full size is
      // used.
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

// Runs with _lock already held by either add_event; taking the mutex again here would deadlock.
void sync_report_c::_count_and_print(uint32_t type, uint64_t root, const std::string& name, int64_t time,
                                     int64_t size, bool is_dir, bool to_create, bool remove_hlink) {
  if (!_writer || _path.empty()) return;
  uint32_t action = xml_report_c::no_item;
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
      // A negative size adds nothing, so it cannot lower the total.
      _counters.bytes_changed += size > 0 ? size : 0;
      // The order matters: a file that both replaces a hard link and is newly created is reported
      // as 13, not 4.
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
    // Other event types leave neither a count nor a line.
    default: return;
  }
  // Counting is done by now, so the summary is complete even when no details are printed.
  if (_detailed) _print_detail(action, root, name, _detailed ? time : 0, size);
}

void sync_report_c::_print_detail(uint32_t action, uint64_t root, std::string name, int64_t time, int64_t size) {
  if (action == xml_report_c::no_item || !_writer) return;
  // Only a verification shortens names to be relative to the parent's root. A root without an
  // entry in the list, or a name outside that root, is printed in full.
  if (_verification && root < _conf.parent_root_paths.size()) cut_prefix(&name, _conf.parent_root_paths[root]);
  _writer->print_detail(action, root, name.c_str(), time, size, nullptr);
}

// True only if the report was closed properly and no sync of it failed. A second call finds no
// writer and returns false.
bool sync_report_c::close() {
  ZKTR_ENTRY("sync_report_c::close");
  std::lock_guard<std::mutex> hold(_lock);
  if (!_writer) return false;
  if (_path.empty()) {
    _writer.reset();
    return false;
  }
  _writer->print_summary(_counters);
  bool whole = _writer->_close_report();
  _writer.reset();
  // On disk before the notifier hands the report on.
  const int fd = whole ? plat::fs().open(_path.c_str(), O_RDONLY | O_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    if (plat::fs().sync(fd, false) != 0) {
      ZKTR_PRINT(TR_ERROR, "report %s cannot be made durable, errno %d\n", _path.c_str(), errno);
      whole = false;
    }
    ::close(fd);
  }
  _path.clear();
  return whole;
}

// Ask before close, which clears the path; without an open report the answer is empty.
std::string sync_report_c::get_report_path() {
  std::lock_guard<std::mutex> hold(_lock);
  return _writer ? _path : std::string();
}
