/*
 * Counts what replication events did to each root directory and remembers how much was written to
 * files not yet closed. The first write to a file adds an entry to _open_files and counts one
 * update; later writes add bytes, renames move the entry and close drops it. The updates and
 * written_bytes take stats_lock() and find entries by the name form _key builds.
 */
#include "journal_exec/journal_stats.h"

#include <vector>

#include "journal/journal_event.h"
#include "journal/journal_event_types.h"
#include "mtk/sync.h"
#include "tlog/zktr.h"

// Puts names into one form so that separators do not split a file's entry: under root 2, \dir\a
// and dir/a both give 2|dir/a.
std::string journal_stats_c::_key(uint16_t root_index, const char* name) {
  std::string key = std::to_string(root_index) + "|";
  if (!name) return key;
  if (*name == '/' || *name == '\\') ++name;
  for (; *name; ++name) key.push_back(*name == '\\' ? '/' : *name);
  return key;
}

// Must pass before _dirs is indexed; the caller holds stats_lock().
bool journal_stats_c::_valid_root(journal_event_c* e) {
  ZKTR_ENTRY("journal_stats_c::_valid_root");
  if (e->root_index != journal_event_c::full_path_root && e->root_index < _dirs.size()) return true;
  ZKTR_PRINT(TR_ERROR, "Invalid root index. Following event details\n");
  e->print();
  return false;
}

void journal_stats_c::update_on_success(journal_event_c* e, uint64_t time) {
  ZKTR_ENTRY("journal_stats_c::update_on_success");
  if (!e) return;
  mtk_lock_c hold(&stats_lock());
  if (!_valid_root(e)) return;
  root_dir_stats_s& d = _dirs[e->root_index];
  const int64_t now = static_cast<int64_t>(time);
  const int64_t journal_time = static_cast<int64_t>(e->journal_timestamp);
  switch (e->type) {
    case jtype::create:
      if (e->is_dir()) {
        ++d.creations;
        d.last_time = now;
      }
      _last_event_time = journal_time;
      break;
    case jtype::write: {
      if (e->data_length == 0) break;
      d.bytes += e->data_length;
      d.last_time = now;
      const std::string key = _key(e->root_index, e->get_name());
      auto it = _open_files.find(key);
      if (it != _open_files.end()) {
        it->second += e->data_length;
      } else {
        // The entry holds bytes plus 1: a first write of 100 stores 101, 50 more make 151, and the
        // reader takes the 1 off.
        _open_files.emplace(key, uint64_t{e->data_length} + 1);
        ++d.updated;
      }
      _last_event_time = journal_time;
      break;
    }
    case jtype::close:
      // With the entry gone, a later write to the file counts as a new update.
      _open_files.erase(_key(e->root_index, e->get_name()));
      break;
    case jtype::remove:
      ++d.removals;
      d.last_time = now;
      _last_event_time = journal_time;
      break;
    case jtype::rename: {
      ++d.renames;
      d.last_time = now;
      const std::string from = _key(e->root_index, e->get_name());
      const std::string to = _key(e->get_second_root_index(), e->get_second_name());
      if (e->is_dir()) {
        // Every written file below the directory moves with it.
        std::vector<std::pair<std::string, uint64_t>> moved;
        // Moved entries are set aside and put back after the loop, so the walk meets old keys
        // alone. Renaming a to b under root 1 turns 1|a/x into 1|b/x, while 1|ab/x stays because a
        // slash must follow the prefix.
        for (auto it = _open_files.begin(); it != _open_files.end();) {
          if (it->first.size() > from.size() && it->first.compare(0, from.size(), from) == 0 &&
              it->first[from.size()] == '/') {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = _open_files.erase(it);
          } else {
            ++it;
          }
        }
        for (auto& m : moved) _open_files[m.first] = m.second;
      } else if (auto it = _open_files.find(from); it != _open_files.end()) {
        const uint64_t v = it->second;
        _open_files.erase(it);
        _open_files[to] = v;
      }
      _last_event_time = journal_time;
      break;
    }
    case jtype::change_security:
      d.last_time = now;
      _last_event_time = journal_time;
      break;
    case jtype::whole_file_create:
      ++d.creations;
      if (auto* w = dynamic_cast<whole_file_create_c*>(e)) d.bytes += w->file_size;
      d.last_time = now;
      _last_event_time = journal_time;
      break;
    case jtype::whole_file_update:
      if (e->data_length == 0) break;
      ++d.updated;
      d.bytes += e->data_length;
      d.last_time = now;
      _last_event_time = journal_time;
      break;
    case jtype::hard_link:
      ++d.creations;
      d.last_time = now;
      _last_event_time = journal_time;
      break;
    default:
      break;
  }
}

// A failed event adds to errors alone and leaves the directory's last time as it was.
void journal_stats_c::update_on_failure(journal_event_c* e) {
  ZKTR_ENTRY("journal_stats_c::update_on_failure");
  if (!e) return;
  mtk_lock_c hold(&stats_lock());
  if (_valid_root(e)) ++_dirs[e->root_index].errors;
}

// Returns false when the file has no entry in _open_files; otherwise value, which may be null,
// gets the bytes plus 1.
bool journal_stats_c::written_bytes(uint16_t root_index, const char* name, uint64_t* value) {
  mtk_lock_c hold(&stats_lock());
  const auto it = _open_files.find(_key(root_index, name));
  if (it == _open_files.end()) return false;
  if (value) *value = it->second;
  return true;
}
