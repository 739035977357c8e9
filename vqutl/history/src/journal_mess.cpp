#include "history/journal_mess.h"

#include <cstring>
#include <vector>

#include "history_disk.h"
#include "platform/byte_order.h"
#include "tlog/zktr.h"

namespace {

constexpr uint64_t no_offset = ~uint64_t(0);
// The longest entry a writer makes: a text of max_text bytes and its NUL.
constexpr uint32_t max_entry = journal_mess_c::max_text + 1;

// The entry of a text; false for a text no reader takes back.
bool encode(const char* text, size_t length, std::vector<unsigned char>* entry) {
  if (length > journal_mess_c::max_text) return false;
  entry->resize(4 + length + 1);
  be_n::put32(entry->data(), static_cast<uint32_t>(length + 1));
  if (length) std::memcpy(entry->data() + 4, text, length);
  (*entry)[4 + length] = 0;
  return true;
}

// Appends the entry at the file's position; the offset or all ones.
uint64_t append_entry(FILE_c* file, const char* text, size_t length, bool path_form) {
  std::vector<unsigned char> entry;
  const int64_t position = file ? file->tell() : -1;
  if (!file || position < 0 || position > int64_t(UINT32_MAX) || !encode(text, length, &entry) ||
      file->write(entry.data(), entry.size()) != static_cast<int64_t>(entry.size())) {
    ZKTR_ENTRY("journal_mess_c::write");
    const int bytes = static_cast<int>(length + 5);
    const char* name = file ? file->name() : "";
    if (path_form)
      ZKTR_PRINT(TR_ERROR, "Failed to write %d bytes to path file %s. offset = %lld.\n", bytes, name,
                 static_cast<long long>(position));
    else
      ZKTR_PRINT(TR_ERROR, "Failed to write %d bytes to message file %s. offset=%lld.\n", bytes, name,
                 static_cast<long long>(position));
    return no_offset;
  }
  return static_cast<uint64_t>(position);
}

// Reads the entry at the file's position into text. A malformed entry gives
// the empty text and succeeds; a short read fails.
bool read_entry(FILE_c* file, utl_stream_c* text, bool trace) {
  text->truncate(0);
  const int64_t position = file->tell();
  unsigned char head[4];
  if (file->read(head, 4) != 4) {
    ZKTR_ENTRY("journal_mess_c::read");
    if (trace)
      ZKTR_PRINT(TR_ERROR, "Failed to read path length from path file %s. offset = %lld buf_len = %d\n", file->name(),
                 static_cast<long long>(position), 4);
    return false;
  }
  const uint32_t length = be_n::get32(head);
  if (length == 0 || length > max_entry) return true;
  std::vector<char> body(length);
  if (file->read(body.data(), length) != static_cast<int64_t>(length)) {
    ZKTR_ENTRY("journal_mess_c::read");
    if (trace)
      ZKTR_PRINT(TR_ERROR, "Failed to read path string from path file %s. offset = %lld buf_len = %d\n", file->name(),
                 static_cast<long long>(position + 4), static_cast<int>(length));
    return false;
  }
  if (body[length - 1] != 0 || std::memchr(body.data(), 0, length - 1) != nullptr) return true;
  *text << body.data();
  return true;
}

}  // namespace

// ---- one text

uint64_t journal_mess_c::write(FILE_c* file) { return append_entry(file, c_str(), length(), true); }

bool journal_mess_c::read(FILE_c* file) { return file && read_entry(file, this, true); }

// ---- one message file

journal_mess_file_c::journal_mess_file_c(uint32_t sequence, const char* directory)
    : _sequence(sequence), _directory(directory ? directory : "") {}

journal_mess_file_c::~journal_mess_file_c() { _close(); }

std::string journal_mess_file_c::path() { return history_disk_n::file_path(_directory, _sequence, ".pn"); }

bool journal_mess_file_c::_open(bool read_only, bool truncate) {
  ZKTR_ENTRY("journal_mess_file_c::_open");
  if (_opened && _read_only != read_only) _close();
  if (_opened && !truncate) return true;
  if (_opened) _close();
  const std::string p = path();
  if (_file.is_open()) {
    ZKTR_PRINT(TR_DEBUG, "Current %u path file has been opened.\n", _sequence);
    _opened = true;
    return true;
  }
  if (!history_disk_n::open(_file, _directory, p, read_only, truncate)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open %u history file has been opened.\n", _sequence);
    return false;
  }
  _opened = true;
  _read_only = read_only;
  return true;
}

bool journal_mess_file_c::_close() {
  if (_file.is_open()) _file.close();
  _opened = false;
  return true;
}

uint64_t journal_mess_file_c::create_message(const char* text) {
  if (!_opened || _read_only) return no_offset;
  return append_entry(&_file, text ? text : "", text ? std::strlen(text) : 0, false);
}

uint64_t journal_mess_file_c::create_message(journal_mess_c* message) {
  if (!_opened || _read_only || !message) return no_offset;
  return message->write(&_file);
}

bool journal_mess_file_c::load_message(uint64_t offset, journal_mess_c* message) {
  ZKTR_ENTRY("journal_mess_file_c::load_message");
  if (!_opened || !message) return false;
  if (!_file.seek(static_cast<int64_t>(offset))) {
    ZKTR_PRINT(TR_ERROR, "Failed to seek path file %s to offset %llu.\n", _file.name(),
               static_cast<unsigned long long>(offset));
    return false;
  }
  return message->read(&_file);
}

bool journal_mess_file_c::read_message(uint64_t offset, utl_stream_c* text) {
  if (!_opened || !text || !_file.seek(static_cast<int64_t>(offset))) return false;
  return read_entry(&_file, text, false);
}

bool journal_mess_file_c::suspend_appending() { return _close(); }

bool journal_mess_file_c::resume_appending() {
  ZKTR_ENTRY("journal_mess_file_c::resume_appending");
  return history_disk_n::resumed(zktr, _open(false), "Failed to open message file when resume appending.\n",
                                 [this] { return _recover_updating_status(); },
                                 "Failed to recover message updating status when resume appending.\n");
}

bool journal_mess_file_c::_recover_updating_status() {
  ZKTR_ENTRY("journal_mess_file_c::_recover_updating_status");
  const int64_t size = _file.is_open() ? _file.size() : -1;
  if (size < 0 || !_file.seek(size)) {
    ZKTR_PRINT(TR_ERROR, "Failed to recover updating status for message file object.\n");
    return false;
  }
  return true;
}

bool journal_mess_file_c::is_missing() { return !history_disk_n::exists(path()); }

bool journal_mess_file_c::remove() {
  _close();
  return history_disk_n::remove(path());
}

bool journal_mess_file_c::sync() { return _opened && !_read_only && _file.flush(); }

// ---- the manager

message_manager_c::message_manager_c(const char* directory) : _directory(directory ? directory : "") {}

message_manager_c::~message_manager_c() { clear(); }

void message_manager_c::clear() {
  _files.clear();
  _current = nullptr;
  _current_sequence = -1;
}

journal_mess_file_c* message_manager_c::_insert_new_mess_file(uint32_t sequence) {
  ZKTR_ENTRY("message_manager_c::_insert_new_mess_file");
  _delete_mess_file(sequence);
  _files.push_back(std::make_unique<journal_mess_file_c>(sequence, _directory.c_str()));
  return _files.back().get();
}

journal_mess_file_c* message_manager_c::_get_mess_file(uint32_t sequence) {
  for (auto& f : _files)
    if (f->sequence() == sequence) return f.get();
  return _insert_new_mess_file(sequence);
}

void message_manager_c::_delete_mess_file(uint32_t sequence) {
  history_disk_n::forget_file(_files, _current, sequence);
}

bool message_manager_c::_close() {
  for (auto& f : _files)
    if (f->opened()) f->_close();
  _current = nullptr;
  _current_sequence = -1;
  return true;
}

template <class T>
bool message_manager_c::_store(T what, message_location_s* location) {
  ZKTR_ENTRY("message_manager_c::store_name");
  const auto shown = static_cast<unsigned>(_current_sequence);
  if (!_current) {
    ZKTR_PRINT(TR_ERROR, "Current path file (sequence_no = %u) is empty.\n", shown);
    return false;
  }
  const uint64_t offset = _current->create_message(what);
  if (offset == no_offset) {
    ZKTR_PRINT(TR_ERROR, "Failed to create path name in current path file (sequence_no = %u).\n", shown);
    return false;
  }
  if (location) *location = message_location_s{_current->sequence(), static_cast<uint32_t>(offset)};
  return true;
}

bool message_manager_c::store_name(const char* text, message_location_s* location) { return _store(text, location); }

bool message_manager_c::store_message(journal_mess_c* message, message_location_s* location) {
  return _store(message, location);
}

bool message_manager_c::load_name(utl_stream_c* text, const message_location_s& location) {
  return _current && text && _current->read_message(location.offset, text);
}

bool message_manager_c::load_message(journal_mess_c* message, const message_location_s& location) {
  ZKTR_ENTRY("message_manager_c::load_message");
  const auto shown = static_cast<unsigned>(_current_sequence);
  if (!_current) {
    ZKTR_PRINT(TR_ERROR, "Current path file (sequence_no = %u) is empty.\n", shown);
    return false;
  }
  if (!_current->load_message(location.offset, message)) {
    ZKTR_PRINT(TR_ERROR, "Failed to load path name in current path file (sequence_no = %u).\n", shown);
    return false;
  }
  return true;
}

bool message_manager_c::create(uint32_t sequence) {
  ZKTR_ENTRY("message_manager_c::create");
  if (_current && _current_sequence == int64_t(sequence)) return true;
  journal_mess_file_c* f = _insert_new_mess_file(sequence);
  // A sequence being started owns its file: whatever an interrupted run left
  // there is emptied, never overwritten from its start.
  if (!f->_open(false, true)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open %u mess file.\n", sequence);
    _delete_mess_file(sequence);
    return false;
  }
  if (_current) _current->_close();
  _current = f;
  _current_sequence = sequence;
  return true;
}

bool message_manager_c::open(uint32_t sequence) {
  ZKTR_ENTRY("message_manager_c::open");
  if (_current && _current_sequence == int64_t(sequence)) return true;
  journal_mess_file_c* f = _get_mess_file(sequence);
  if (!f->_open(true)) return false;
  if (_current && _current != f) _current->_close();
  _current = f;
  _current_sequence = sequence;
  return true;
}

bool message_manager_c::suspend_appending() {
  if (_current) _current->suspend_appending();
  return _close();
}

bool message_manager_c::resume_appending(int64_t sequence) {
  ZKTR_ENTRY("message_manager_c::resume_appending");
  _close();
  if (sequence < 0 || sequence > int64_t(UINT32_MAX)) return true;
  const auto seq = static_cast<uint32_t>(sequence);
  journal_mess_file_c* f = _get_mess_file(seq);
  if (f->is_missing()) {
    // Names cannot be stored until another sequence is created.
    _delete_mess_file(seq);
    _current_sequence = sequence;
    return true;
  }
  if (!f->resume_appending()) return false;
  _current = f;
  _current_sequence = sequence;
  return true;
}

bool message_manager_c::remove_message_file(int64_t sequence) {
  ZKTR_ENTRY("message_manager_c::remove_message_file");
  if (sequence < 0 || sequence > int64_t(UINT32_MAX)) return true;
  const auto seq = static_cast<uint32_t>(sequence);
  journal_mess_file_c* f = _get_mess_file(seq);
  const bool was_current = f == _current;
  if (!f->remove()) return false;
  _delete_mess_file(seq);
  if (was_current) {
    _current = nullptr;
    _current_sequence = -1;
  }
  return true;
}

bool message_manager_c::sync() { return _current && _current->sync(); }
