#include "fsmon/capture_sync_reader.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fsmon/fsmon.h"
#include "fsmon/fsmon_group.h"
#include "notifier/notif_mode.h"
#include "platform/clock.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/volume_query.h"
#include "utl/mmap.h"
#include "utl/path.h"

namespace {

constexpr uint32_t default_sector = 512;
constexpr uint32_t default_read_length = 65536;

int cfg_int(const char* name, int def) {
  cfg_value_c* v = cfg_find_value(name, nullptr);
  return v && v->current_string() ? v->as_int() : def;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

// ---- tmp_FILE_c

capture_sync_reader_c::tmp_FILE_c::tmp_FILE_c(zk_handle_t handle, bool owns) : _handle(handle), _owns(owns) {
  if (_owns && _handle != zk_invalid_handle) basic_file_c::_count_open_handle();
}

capture_sync_reader_c::tmp_FILE_c::~tmp_FILE_c() {
  if (_owns && _handle != zk_invalid_handle) basic_file_c::_close_handle(_handle);
}

// ---- injected_hd_reader_c

capture_sync_reader_c::injected_hd_reader_c::~injected_hd_reader_c() {
  std::free(_buffer);
  if (_handle != zk_invalid_handle) basic_file_c::_close_handle(_handle);
}

bool capture_sync_reader_c::injected_hd_reader_c::init(const char* path, zk_handle_t handle) {
  ZKTR_ENTRY("injected_hd_reader_c::init");
  _handle = handle;
  basic_file_c::_count_open_handle();
  _sector_size = file_manipulation_n::bytes_per_sector(path, nullptr);
  if (_sector_size == 0) {
    ZKTR_PRINT(TR_ERROR, "Zero bytes sector for file %s; use default size instead %d", path, int(default_sector));
    _sector_size = default_sector;
  }
  int wanted = cfg_int("IOReadLength", int(default_read_length));
  wanted = std::max(wanted, basic_file_c::chunk_length());
  uint64_t size = std::max<uint64_t>(uint64_t(std::max(wanted, 1)), _sector_size);
  size = (size + _sector_size - 1) / _sector_size * _sector_size;
  void* p = nullptr;
  if (size > UINT32_MAX || ::posix_memalign(&p, _sector_size, size) != 0) return false;
  _buffer = static_cast<unsigned char*>(p);
  _buffer_size = static_cast<uint32_t>(size);
  _at = _left = 0;
  _position = 0;
  return true;
}

int64_t capture_sync_reader_c::injected_hd_reader_c::_read_block(uint64_t position) {
  ZKTR_ENTRY("injected_hd_reader_c::_read_block");
  _at = _left = 0;
  _position = 0;
  const ssize_t n = ::pread(static_cast<int>(_handle), _buffer, _buffer_size, static_cast<off_t>(position));
  if (n < 0) {
    ZKTR_PRINT(TR_ERROR, "Error in ReadFile, error=%d\n", int(plat::win_error_from_errno(errno)));
    return -1;
  }
  _left = static_cast<uint32_t>(n);
  _position = position;
  return n;
}

int64_t capture_sync_reader_c::injected_hd_reader_c::read(void* destination, size_t length, uint64_t position) {
  auto* out = static_cast<unsigned char*>(destination);
  size_t done = 0;
  if (_left && position == _position) {
    const size_t n = std::min<size_t>(_left, length);
    std::memcpy(out, _buffer + _at, n);
    _at += static_cast<uint32_t>(n);
    _left -= static_cast<uint32_t>(n);
    _position += n;
    done = n;
    position += n;
  } else {
    _at = _left = 0;
    _position = 0;
  }
  while (done < length) {
    const uint64_t aligned = position / _sector_size * _sector_size;
    const uint32_t skip = static_cast<uint32_t>(position - aligned);
    const int64_t got = _read_block(aligned);
    if (got < 0) return -1;
    if (got <= skip) return done ? static_cast<int64_t>(done) : 0;
    const size_t n = std::min<size_t>(size_t(got) - skip, length - done);
    std::memcpy(out + done, _buffer + skip, n);
    done += n;
    position += n;
    _at = static_cast<uint32_t>(skip + n);
    _left = static_cast<uint32_t>(got) - _at;
    _position = position;
    if (static_cast<uint64_t>(got) < _buffer_size) break;
  }
  return static_cast<int64_t>(done);
}

// ---- the reader

capture_sync_reader_c::capture_sync_reader_c(fsmon_c* monitor, uint32_t scenario_id, uint64_t host_index)
    : sync_file_reader_c(scenario_id, host_index), _monitor(monitor) {}

capture_sync_reader_c::~capture_sync_reader_c() { close(); }

bool capture_sync_reader_c::is_ready_for_mmap() { return cfg_get_bool("UseMMapReadForSync", false); }


void capture_sync_reader_c::_finish_entry_of(const char* path) {
  if (!_monitor || !path) return;
  if (auto r = _monitor->sync_table().get_and_remove_entry(path)) _monitor->sync_table().finish_entry(std::move(r));
}

bool capture_sync_reader_c::open(const char* path, const char* mode, void*, uint32_t) {
  close();
  if (_open(path, mode)) return true;
  _finish_entry_of(path);
  return false;
}

bool capture_sync_reader_c::_open(const char* path, const char* mode) {
  ZKTR_ENTRY("capture_sync_reader_c::_open");
  if (!path) return false;
  _retry = true;
  _mode = mode ? mode : "r";
  const std::string given = path;
  if (ends_with(given, raw_volume_suffix)) {
    if (!FILE_c::open(path, "r")) {
      ZKTR_PRINT(TR_ERROR, "Unable to open volume %s, %d.\n", path, int(last_error()));
      return false;
    }
    _plain = true;
    _retry = false;
    _position = 0;
    return true;
  }
  int attempts = cfg_int("OpenFileAttemptsInSync", 0);
  if (attempts <= 0) attempts = 10;
  std::string name = notif_mode_n::find_new_name(scenario_id, host_index, path).name();
  if (name.empty()) {
    _retry = false;
    return false;
  }
  for (;;) {
    if (_plain_open(name.c_str())) {
      _plain = true;
      break;
    }
    if (!_monitor) return false;
    std::string driver_path = name;
    if (!fsmon_is_volume_guid_path(name.c_str())) _monitor->_find_mounted_file_path(scenario_id, name.c_str(), &driver_path);
    uint64_t handle = UINT64_MAX;
    if (_monitor->get_file_handle(driver_path.c_str(), &handle)) {
      const zk_handle_t h = static_cast<zk_handle_t>(handle);
      tmp_FILE_c probe(h, false);
      if (probe.size() > 0 && is_ready_for_mmap()) {
        _handle_file = std::make_unique<tmp_FILE_c>(h, true);
        _mapping = std::make_unique<mmap_c>();
        if (!_mapping->open_for_read(_handle_file.get())) {
          close();
          return false;
        }
      } else {
        _injected = std::make_unique<injected_hd_reader_c>();
        if (!_injected->init(name.c_str(), h)) {
          close();
          return false;
        }
      }
      break;
    }
    ZKTR_PRINT(TR_ERROR, "Unable to get duplicate handle for %s new name %s.\n", path, name.c_str());
    plat::sleep_for_ms(1000);
    name = notif_mode_n::find_new_name(scenario_id, host_index, path).name();
    if (name.empty()) _retry = false;
    if (!_retry || attempts-- <= 0) return false;
  }
  _retry = false;
  if (_monitor) _sync_entry = _monitor->sync_table().get_and_remove_entry(given);
  _position = 0;
  return true;
}

int64_t capture_sync_reader_c::_read_locked_range(void* destination, size_t length) {
  ZKTR_ENTRY("capture_sync_reader_c::_read_locked_range");
  mmap_c map;
  if (!map.open_for_read(this)) return -1;
  if (_position >= static_cast<uint64_t>(map.size())) return 0;
  const size_t n = std::min<uint64_t>(length, static_cast<uint64_t>(map.size()) - _position);
  const void* p = map.map_for_read(static_cast<int64_t>(_position), n);
  if (!p) return -1;
  std::memcpy(destination, p, n);
  _position += n;
  if (_plain) FILE_c::seek(static_cast<int64_t>(_position));
  return static_cast<int64_t>(n);
}

int64_t capture_sync_reader_c::read(void* destination, size_t length) {
  ZKTR_ENTRY("capture_sync_reader_c::read");
  if (_sync_entry && _monitor && _sync_entry->offset < _position + length &&
      !_monitor->sync_table().advance_entry_offset(*_sync_entry, _position + length))
    _monitor->sync_table().finish_entry(std::move(_sync_entry));
  int64_t n = -1;
  if (_mapping) {
    if (_sync_entry && static_cast<uint64_t>(_mapping->size()) < _position + length) {
      // The file grew while it is read: open it again for the new size.
      const std::string again = name();
      const uint64_t at = _position;
      if (!open(again.c_str(), _mode.c_str())) return -1;
      // Opened plainly now, the file itself must stand there too.
      if (!seek(static_cast<int64_t>(at))) return -1;
      if (!_mapping) return read(destination, length);
    }
    if (_position >= static_cast<uint64_t>(_mapping->size())) {
      n = 0;
    } else {
      const size_t count = std::min<uint64_t>(length, static_cast<uint64_t>(_mapping->size()) - _position);
      const void* p = _mapping->map_for_read(static_cast<int64_t>(_position), count);
      if (!p) return -1;
      std::memcpy(destination, p, count);
      _position += count;
      n = static_cast<int64_t>(count);
    }
  } else {
    if (_plain)
      n = _plain_read(destination, length);
    else if (_injected)
      n = _injected->read(destination, length, _position);
    if (n != -1) {
      _position += static_cast<uint64_t>(n);
    } else {
      if (last_error() != plat::ERROR_LOCK_VIOLATION) return -1;
      n = _read_locked_range(destination, length);
      if (n == -1) return -1;
    }
  }
  if (n > 0 && host_index == 1 && _monitor) _monitor->regulate_read(scenario_id, n);
  return n;
}

bool capture_sync_reader_c::seek(int64_t position) {
  if (position < 0) return false;
  if (_plain) {
    if (!FILE_c::seek(position)) return false;
  }
  _position = static_cast<uint64_t>(position);
  return true;
}

bool capture_sync_reader_c::is_open() { return _plain || _mapping || _injected; }

zk_handle_t capture_sync_reader_c::_get_file_handle() {
  if (_plain) return FILE_c::_get_file_handle();
  if (_injected) return _injected->handle();
  if (_handle_file) return _handle_file->_get_file_handle();
  return zk_invalid_handle;
}

bool capture_sync_reader_c::close() {
  _mapping.reset();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  if (_handle_file) {
    if (_monitor) _monitor->del_file_handle(static_cast<uint64_t>(_handle_file->_get_file_handle()), pid);
    _handle_file.reset();
  }
  if (_injected) {
    if (_monitor) _monitor->del_file_handle(static_cast<uint64_t>(_injected->handle()), pid);
    _injected.reset();
  }
  if (_sync_entry && _monitor) _monitor->sync_table().finish_entry(std::move(_sync_entry));
  _sync_entry.reset();
  _position = 0;
  _retry = false;
  const bool plain = _plain;
  _plain = false;
  return plain ? FILE_c::close() : true;
}

bool capture_sync_reader_c::copy_open(const char* path, const char* copy_path, bool* failed) {
  ZKTR_ENTRY("capture_sync_reader_c::copy_open");
  close();
  if (failed) *failed = false;
  FILE_c copy;
  if (!copy.open(copy_path, "w+")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s, err=%d\n", copy_path, int(copy.last_error()));
    if (failed) *failed = true;
    return false;
  }
  auto drop_copy = [&] {
    copy.close();
    file_manipulation_n::remove_path(copy_path);
  };
  if (!_monitor) {
    drop_copy();
    return false;
  }
  if (!_monitor->change_freeze_state(scenario_id, 0)) {
    ZKTR_PRINT(TR_ERROR, "Unable to freeze ZIVA\n");
    drop_copy();
    return false;
  }
  if (!_open(path, "r")) {
    _finish_entry_of(path);
    drop_copy();
    if (!_monitor->change_freeze_state(scenario_id, 1)) ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
    return false;
  }
  if (file_manipulation_n::copy_file(this, &copy, UINT64_MAX, nullptr)) {
    ZKTR_PRINT(32, "File \"%s\" is copied to \"%s\"\n", path, copy_path);
    close();
    copy.close();
    if (!_monitor->change_freeze_state(scenario_id, 2)) ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
    return _open(copy_path, "r");
  }
  ZKTR_PRINT(TR_ERROR, "Unable to copy file %s to %s, err=%d\n", path, copy_path, int(copy.last_error()));
  drop_copy();
  close();
  if (!_monitor->change_freeze_state(scenario_id, 1)) ZKTR_PRINT(TR_ERROR, "Unable to unfreeze ZIVA\n");
  if (failed) *failed = true;
  return false;
}
