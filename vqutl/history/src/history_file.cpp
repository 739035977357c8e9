#include "history/history_file.h"

#include "history_disk.h"
#include "tlog/zktr.h"

// ---- the cache

const unsigned char* journal_history_file_c::_records_cache_c::get_record_buffer(uint64_t index) {
  if (index >= _first && index - _first < _held) return _buffer.data() + (index - _first) * record_size;
  if (_buffer.empty()) _buffer.resize(buffer_records * record_size);
  _held = 0;
  if (index > uint64_t(INT64_MAX) / record_size || !_file->seek(static_cast<int64_t>(index * record_size))) return nullptr;
  const int64_t n = _file->read(_buffer.data(), _buffer.size());
  // Less than one whole record is a tail a crash cut: nothing to hand out.
  if (n < static_cast<int64_t>(record_size)) return nullptr;
  ++_refills;
  _first = index;
  _held = static_cast<uint64_t>(n) / record_size;
  return _buffer.data();
}

// ---- comparers and lists

int journal_history_file_c::history_timestamp_comparer_c::compare(const void* element) {
  const auto v = static_cast<int64_t>(*static_cast<const uint64_t*>(element));
  return v < _target ? 1 : v == _target ? 0 : -1;
}

int journal_history_file_c::history_event_id_comparer_c::compare(const void* element) {
  const uint64_t v = *static_cast<const uint64_t*>(element);
  return v < _target ? 1 : v == _target ? 0 : -1;
}

bool journal_history_file_c::history_file_value_list_c::count(uint64_t* n) {
  *n = _count;
  return true;
}

bool journal_history_file_c::history_file_value_list_c::item(uint64_t index, const void** element) {
  if (index >= _count) return false;
  const auto at = static_cast<uint32_t>(_first + index);
  if (!(_times ? _file->get_record_timestamp(at, &_slot) : _file->get_record_event_id(at, &_slot))) return false;
  *element = &_slot;
  return true;
}

// ---- the file

journal_history_file_c::journal_history_file_c(uint32_t sequence, const char* directory,
                                               base_message_manager_c* messages)
    : _sequence(sequence), _directory(directory ? directory : ""), _messages(messages) {}

journal_history_file_c::~journal_history_file_c() { _close(); }

std::string journal_history_file_c::path() { return history_disk_n::file_path(_directory, _sequence, ".his"); }

bool journal_history_file_c::_open(bool read_only) {
  ZKTR_ENTRY("journal_history_file_c::_open");
  if (_opened && _read_only != read_only) _close();
  if (_opened) return true;
  const std::string p = path();
  if (_file.is_open()) {
    ZKTR_PRINT(TR_DEBUG, "Current %u history file has been opened.\n", _sequence);
    _opened = true;
    return true;
  }
  // For writing this is a sequence being started: a file an interrupted run
  // left behind is emptied, so none of its records come back.
  if (!history_disk_n::open(_file, _directory, p, read_only, true)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open %u history file has been opened.\n", _sequence);
    return false;
  }
  if (read_only) {
    const int64_t size = _file.size();
    _count = size > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(size) / record_size) : 0;
    _cache = std::make_unique<_records_cache_c>(&_file);
  } else {
    _count = 0;
  }
  _opened = true;
  _read_only = read_only;
  return true;
}

bool journal_history_file_c::_close() {
  if (_file.is_open()) _file.close();
  _cache.reset();
  _opened = false;
  return true;
}

bool journal_history_file_c::suspend_appending() { return _close(); }

bool journal_history_file_c::resume_appending() {
  ZKTR_ENTRY("journal_history_file_c::resume_appending");
  _close();
  const bool opened = history_disk_n::open(_file, _directory, path(), false, false);
  if (opened) {
    _opened = true;
    _read_only = false;
  }
  return history_disk_n::resumed(zktr, opened, "Failed to open history file when resume appending.\n",
                                 [this] { return _recover_updating_status(); },
                                 "Failed to recover history updating status when resume appending.\n");
}

bool journal_history_file_c::_recover_updating_status() {
  ZKTR_ENTRY("journal_history_file_c::_recover_updating_status");
  const int64_t size = _file.is_open() ? _file.size() : -1;
  const uint64_t whole = size > 0 ? static_cast<uint64_t>(size) / record_size * record_size : 0;
  // A record cut by a crash goes, so the next one lands on its own place.
  const bool cut = size >= 0 && uint64_t(size) != whole && !_file.truncate(whole);
  if (size < 0 || cut || !_file.seek(static_cast<int64_t>(whole))) {
    ZKTR_PRINT(TR_ERROR, "Failed to recover updating status for history file object.\n");
    return false;
  }
  _count = static_cast<uint32_t>(whole / record_size);
  return true;
}

bool journal_history_file_c::cut_to(uint32_t count) {
  if (!_opened || _read_only || count > _count) return false;
  const uint64_t at = uint64_t(count) * record_size;
  if (!_file.truncate(at) || !_file.seek(static_cast<int64_t>(at))) return false;
  _count = count;
  return true;
}

bool journal_history_file_c::is_missing() { return !history_disk_n::exists(path()); }

bool journal_history_file_c::remove() {
  _close();
  return history_disk_n::remove(path());
}

bool journal_history_file_c::append(journal_history_event_c* record) {
  ZKTR_ENTRY("journal_history_file_c::append");
  if (!_opened || _read_only) {
    ZKTR_PRINT(TR_ERROR, "Current journal history file (sequence = %u) isn't opened.\n", _sequence);
    return false;
  }
  if (_count >= max_records) {
    ZKTR_PRINT(TR_ERROR, "Current journal history file (sequence = %u) is full.\n", _sequence);
    return false;
  }
  return _write(record);
}

bool journal_history_file_c::_write(journal_history_event_c* record) {
  ZKTR_ENTRY("journal_history_file_c::_write");
  if (!record || !record->write(&_file, _messages)) {
    ZKTR_PRINT(TR_ERROR, "Failed to write event.\n");
    // A record written in part is cut, so the count and the file agree.
    _file.truncate(uint64_t(_count) * record_size);
    _file.seek(static_cast<int64_t>(uint64_t(_count) * record_size));
    return false;
  }
  ++_count;
  return true;
}

bool journal_history_file_c::sync() {
  if (!_opened || _read_only) return false;
  // The names first: a record on disk never names an entry that is not.
  return (!_messages || _messages->sync()) && _file.flush();
}

bool journal_history_file_c::_common_attributes(uint32_t index, journal_history_event_c* plain) {
  const unsigned char* bytes = _cache ? _cache->get_record_buffer(index) : nullptr;
  if (!bytes || index >= _count || !plain->read(bytes, _messages)) {
    ZKTR_ENTRY("journal_history_file_c::_common_attributes");
    ZKTR_PRINT(TR_ERROR, "Failed to load index %d record's common attributes on history %u file.\n",
               static_cast<int>(index), _sequence);
    return false;
  }
  return true;
}

bool journal_history_file_c::get_record_timestamp(uint32_t index, uint64_t* time) {
  journal_history_event_c plain;
  if (!_common_attributes(index, &plain)) return false;
  *time = plain.time;
  return true;
}

bool journal_history_file_c::get_record_event_id(uint32_t index, uint64_t* event_id) {
  journal_history_event_c plain;
  if (!_common_attributes(index, &plain)) return false;
  *event_id = plain.event_id;
  return true;
}

bool journal_history_file_c::_binsearch(uint32_t first, uint32_t last, uint64_t target, bool larger, bool times,
                                        uint32_t* index, uint64_t* found) {
  ZKTR_ENTRY("journal_history_file_c::_binsearch");
  if (_count == 0 || _count > max_records) {
    ZKTR_PRINT(TR_ERROR, "Invalid record count [%u] value\n", _count);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG,
             times ? "Locate %s history event whose timestamp is %s than [%llu] on history %u file.\n"
                   : "Locate %s history event whose event is %s than [%llu] on history %u file.\n",
             larger ? "first" : "last", larger ? "larger" : "less", static_cast<unsigned long long>(target),
             _sequence);
  uint64_t position = history_none;
  bool located = false;
  if (first <= last && last < _count) {
    history_timestamp_comparer_c by_time(static_cast<int64_t>(target));
    history_event_id_comparer_c by_id(target);
    history_file_value_list_c list(this, first, last, times);
    bin_locate_range_c locator(times ? static_cast<bin_comparer_c*>(&by_time) : &by_id, &list);
    located = locator.search_index(larger, &position) && position != history_none;
  }
  if (!located) {
    ZKTR_PRINT(TR_ERROR, "Failed to search history event.\n");
    return false;
  }
  const auto at = static_cast<uint32_t>(first + position);
  uint64_t value = 0;
  if (!(times ? get_record_timestamp(at, &value) : get_record_event_id(at, &value))) {
    ZKTR_PRINT(TR_ERROR,
               times ? "Failed to find the timestamp for index %d record on history %u file.\n"
                     : "Failed to find the event_id for index %d record on history %u file.\n",
               static_cast<int>(at), _sequence);
    return false;
  }
  *index = at;
  if (found) *found = value;
  if (times) {
    ZKTR_PRINT(TR_DEBUG, "Locate history event index %d record on history %u file, timestamp = [%llu].\n",
               static_cast<int>(at), _sequence, static_cast<unsigned long long>(value));
  } else {
    ZKTR_PRINT(TR_DEBUG, "Locate history event index %d record on history %u file.\n", static_cast<int>(at),
               _sequence);
  }
  return true;
}

bool journal_history_file_c::binsearch_timestamp(uint32_t first, uint32_t last, uint64_t time, bool larger,
                                                 uint32_t* index, uint64_t* found) {
  return _binsearch(first, last, time, larger, true, index, found);
}

bool journal_history_file_c::binsearch_eventid(uint32_t first, uint32_t last, uint64_t event_id, bool larger,
                                               uint32_t* index, uint64_t* found) {
  return _binsearch(first, last, event_id, larger, false, index, found);
}

journal_history_event_c* journal_history_file_c::_create_history_event_by_type(int type) {
  ZKTR_ENTRY("journal_history_file_c::_create_history_event_by_type");
  journal_history_event_c* record = new_history_event(type);
  if (!record) {
    if (!journal_history_event_c::is_known_type(type)) ZKTR_PRINT(TR_ERROR, "Not support such history event type %d\n", type);
    ZKTR_PRINT(TR_ERROR, "Fail to create history event, type [%d]\n", type);
  }
  return record;
}

journal_history_event_c* journal_history_file_c::_get_history_event_from_buffer(const unsigned char* buffer) {
  ZKTR_ENTRY("journal_history_file_c::_get_history_event_from_buffer");
  if (!buffer) return nullptr;
  std::unique_ptr<journal_history_event_c> record(_create_history_event_by_type(buffer[0]));
  if (!record) {
    ZKTR_PRINT(TR_ERROR, "Fail to create history event, type [%d]\n", static_cast<int>(buffer[0]));
    return nullptr;
  }
  history_serial_c in(buffer);
  record->unserialize(in);
  if (!record->transfer_nameoffset_to_message(_messages)) {
    ZKTR_PRINT(TR_ERROR, "Failed to transfer nameoffset to message.\n");
    return nullptr;
  }
  return record.release();
}

journal_history_event_c* journal_history_file_c::_get_history_event(uint32_t index) {
  if (!_cache || index >= _count) return nullptr;
  return _get_history_event_from_buffer(_cache->get_record_buffer(index));
}

bool journal_history_file_c::readable(uint32_t index) {
  const unsigned char* bytes = _cache && index < _count ? _cache->get_record_buffer(index) : nullptr;
  if (!bytes) return false;
  std::unique_ptr<journal_history_event_c> record(new_history_event(bytes[0]));
  if (!record) record = std::make_unique<journal_history_event_c>();
  return record->read(bytes, _messages);
}

uint64_t journal_history_file_c::get_records(const uint64_t* keys, uint64_t n,
                                             std::vector<std::unique_ptr<journal_history_event_c>>* out) {
  uint64_t added = 0;
  for (uint64_t i = 0; keys && out && i < n; ++i) {
    if (journal_history_event_c* r = _get_history_event(static_cast<uint32_t>(keys[i]))) {
      out->emplace_back(r);
      ++added;
    }
  }
  return added;
}

bool journal_history_file_c::filter_records(uint32_t first, uint32_t last, const history_function_filter_c* filters,
                                            history_query_progress_s* progress, history_query_result_c* result) {
  ZKTR_ENTRY("journal_history_file_c::filter_records");
  if (!progress || !result) return false;
  uint64_t scanned = 0, accepted = 0;
  for (uint64_t index = first;; ++index) {
    if (progress->paused() || index > last) {
      result->publish();
      progress->update(scanned, accepted);
      return true;
    }
    const auto at = static_cast<uint32_t>(index);
    const unsigned char* bytes = _cache && at < _count ? _cache->get_record_buffer(at) : nullptr;
    // The record's own class, so that the second name of a rename reaches the
    // name filter; a type without one is offered as a plain record.
    std::unique_ptr<journal_history_event_c> record(bytes ? new_history_event(bytes[0]) : nullptr);
    if (bytes && !record) record = std::make_unique<journal_history_event_c>();
    if (!record || !record->read(bytes, _messages)) {
      ZKTR_PRINT(TR_ERROR, "Failed to read index %u record on history %u file.\n", at, _sequence);
      progress->update(scanned, accepted);
      return false;
    }
    if (!filters || filters->accept(record.get())) {
      result->append_key(history_key(_sequence, at));
      ++accepted;
    }
    ++scanned;
  }
}
