#include "journal/journal_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "journal/journal_content_map.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/program_dirs.h"

// ---- position bookkeeping

bool journal_reader_c::event_offset_c::move_forward(int64_t n) {
  overrun = current + n - upper;
  if (overrun > 0 || n < 0) return false;
  current += n;
  return true;
}

bool journal_reader_c::event_offset_c::move_backward(int64_t n) {
  overrun = lower + n - current;
  if (overrun > 0 || n < 0) return false;
  current -= n;
  return true;
}

bool journal_reader_c::event_offset_c::move_to(int64_t p) {
  overrun = current < p ? p - upper : lower - p;
  if (overrun > 0) return false;
  current = p;
  return true;
}

// ---- providers

namespace {
struct read_mode_s {
  bool fread = false;
  int64_t chunk = 65536;
  int64_t granularity = 65536;
};

read_mode_s read_mode() {
  static cfg_setting_ct<read_mode_s> mode([] {
    ZKTR_ENTRY("journal_reader_c::data_provider_c::read_mode");
    read_mode_s m;
    if (cfg_value_c* v = cfg_find_value("ReadJournalByFread", nullptr)) m.fread = v->as_bool();
    ZKTR_PRINT(TR_NOTE, "Journal read by %s\n", m.fread ? "fread" : "mmap");
    int64_t configured = 0;
    const bool has = [&] {
      cfg_value_c* v = cfg_find_value("JournalReadingChunkLength", nullptr);
      if (!v) return false;
      configured = v->as_int64();
      return true;
    }();
    if (m.fread) {
      m.granularity = 4096;
      // No lower bound is asked for, but a window must hold something.
      m.chunk = has ? std::max<int64_t>(configured, 4096) : 65536;
    } else {
      m.granularity = mmap_c::allocation_granularity();
      m.chunk = has ? std::max<int64_t>(configured, 65536) : 65536;
    }
    if (m.chunk % m.granularity) m.chunk += m.granularity - m.chunk % m.granularity;
    ZKTR_PRINT(TR_NOTE, m.fread ? "Using chunk of %d for journal reading\n" : "Using chunk of %d for journal mapping\n",
               static_cast<int>(m.chunk));
    return m;
  });
  return mode.get();
}
}  // namespace

bool journal_reader_c::data_provider_c::read_by_fread() { return read_mode().fread; }
int64_t journal_reader_c::data_provider_c::chunk_length() { return read_mode().chunk; }
int64_t journal_reader_c::data_provider_c::granularity() { return read_mode().granularity; }

journal_reader_c::data_provider_c::data_provider_c(bool forward, bool writable)
    : _forward(forward), _writable(writable) {
  read_mode();
}
journal_reader_c::data_provider_c::~data_provider_c() = default;
bool journal_reader_c::data_provider_c::_read_data(int64_t, int64_t) { return false; }
bool journal_reader_c::data_provider_c::init(const char*, int64_t) { return false; }
bool journal_reader_c::data_provider_c::write_data(const void*, int64_t, int64_t) { return false; }

journal_reader_c::data_provider_c* journal_reader_c::data_provider_c::create_data_provider(bool forward,
                                                                                          bool writable) {
  if (read_by_fread()) return new (std::nothrow) fread_data_provider_c(forward, writable);
  return new (std::nothrow) mmap_data_provider_c(forward, writable);
}

bool journal_reader_c::data_provider_c::_read_chunk(int64_t offset, int64_t n, bool greedy) {
  const int64_t g = granularity();
  const int64_t c = chunk_length();
  if (offset < 0 || n < 0 || offset >= _file_size) return false;
  const int64_t astart = offset / g * g;
  int64_t aend = offset + n;
  if (aend % g) aend += g - aend % g;
  int64_t length = greedy ? c : aend - astart;
  length = std::max(length, c);
  const int64_t start = _forward ? astart : std::max<int64_t>(0, aend - length);
  if (start + length > _file_size) length = _file_size - start;
  return _read_data(start, length);
}

bool journal_reader_c::data_provider_c::copy_data(void* destination, int64_t offset, int64_t n) {
  unsigned char* out = static_cast<unsigned char*>(destination);
  if (offset < 0 || n < 0 || offset > _file_size || n > _file_size - offset) return false;
  while (n > 0) {
    if (!_window_holds(offset, 1)) {
      // A window that holds at least the first byte; the rest follows.
      if (!_read_chunk(offset, 1, true) || !_window_holds(offset, 1)) return false;
    }
    const int64_t k = std::min(n, _window_length - (offset - _window_start));
    memcpy(out, _window + (offset - _window_start), static_cast<size_t>(k));
    out += k;
    offset += k;
    n -= k;
  }
  return true;
}

const unsigned char* journal_reader_c::data_provider_c::get_data(int64_t offset, int64_t n) {
  if (offset < 0 || n < 0 || offset > _file_size || n > _file_size - offset) return nullptr;
  if (!_window_holds(offset, n)) {
    if (!_read_chunk(offset, n, false) || !_window_holds(offset, n)) return nullptr;
  }
  return _window + (offset - _window_start);
}

journal_reader_c::mmap_data_provider_c::~mmap_data_provider_c() { _map.close_file(); }

bool journal_reader_c::mmap_data_provider_c::init(const char* name, int64_t file_size) {
  _file_size = file_size;
  return _writable ? _map.open_for_write(name, 0) : _map.open_for_read(name);
}

bool journal_reader_c::mmap_data_provider_c::_read_data(int64_t start, int64_t length) {
  if (start < 0 || length <= 0 || start + length > _file_size) return false;
  // A journal of up to whole_map_limit is mapped once, whatever the window: a
  // map and unmap per 64 KiB window was most of a replica's CPU when streaming.
  if (_file_size <= whole_map_limit) {
    start = 0;
    length = _file_size;
  }
  void* p = _writable ? _map.map_for_write(start, static_cast<uint64_t>(length))
                      : _map.map_for_read(start, static_cast<uint64_t>(length));
  if (!p) {
    _window = nullptr;
    return false;
  }
  _window = static_cast<unsigned char*>(p);
  _window_start = start;
  _window_length = length;
  return true;
}

bool journal_reader_c::mmap_data_provider_c::write_data(const void* source, int64_t offset, int64_t n) {
  if (!_writable || offset < 0 || n < 0 || offset + n > _file_size) return false;
  unsigned char* p = const_cast<unsigned char*>(get_data(offset, n));
  if (!p) return false;
  memcpy(p, source, static_cast<size_t>(n));
  return true;
}

journal_reader_c::fread_data_provider_c::~fread_data_provider_c() {
  delete[] _window;
  _window = nullptr;
  if (_file.is_open()) _file.close();
}

bool journal_reader_c::fread_data_provider_c::init(const char* name, int64_t file_size) {
  _file_size = file_size;
  if (!_file.open(name, _writable ? "r+" : "r")) return false;
  _file.setvbuf(_IOFBF, 1048576);
  return true;
}

bool journal_reader_c::fread_data_provider_c::_read_data(int64_t start, int64_t length) {
  ZKTR_ENTRY("fread_data_provider_c::_read_data");
  delete[] _window;
  _window = nullptr;
  _window_length = 0;
  if (start < 0 || length <= 0) return false;
  _window = new (std::nothrow) unsigned char[static_cast<size_t>(length)];
  if (!_window) {
    ZKTR_PRINT(TR_ERROR, "While reading journal new for %d bytes failed\n", static_cast<int>(length));
    return false;
  }
  if (!_file.seek(start)) return false;
  const int64_t got = _file.read(_window, static_cast<size_t>(length));
  if (got < 0) return false;
  _window_start = start;
  _window_length = got;
  return true;
}

bool journal_reader_c::fread_data_provider_c::write_data(const void* source, int64_t offset, int64_t n) {
  if (!_writable || offset < 0 || n < 0 || offset + n > _file_size) return false;
  if (!_file.seek(offset) || _file.write(source, static_cast<size_t>(n)) != n || !_file.flush()) return false;
  // Keep the window in step with the file.
  const int64_t from = std::max(offset, _window_start);
  const int64_t to = std::min(offset + n, _window_start + _window_length);
  if (_window && from < to) {
    memcpy(_window + (from - _window_start), static_cast<const unsigned char*>(source) + (from - offset),
           static_cast<size_t>(to - from));
  }
  return true;
}

// ---- the reader

journal_reader_c::journal_reader_c(const char* name) {
  ZKTR_ENTRY("journal_reader_c::journal_reader_c");
  if (!name || !*name) {
    ZKTR_PRINT(TR_ERROR, "Journal name isn't specified\n");
    _state = st_failed;
    return;
  }
  if (!file_manipulation_n::if_exists(name)) {
    _fail(message_c("ER00032") << name);
    return;
  }
  FILE_c file;
  if (!file.open(name, "r") || !_header.read(&file)) {
    _fail(message_c("ER00031") << name);
    return;
  }
  const int64_t size = file.size();
  if (size < 0) {
    _fail(message_c("ER00064") << name);
    return;
  }
  _name = name;
  _journal_size = size;
}

journal_reader_c::journal_reader_c(const char* name, const journal_header_s& header, int64_t size)
    : _name(name ? name : ""), _header(header), _journal_size(size), _own_file(false) {}

journal_reader_c::~journal_reader_c() { reset(); }

void journal_reader_c::_fail(const message_c& m) {
  _state = st_failed;
  _error = std::make_unique<message_c>(m);
}

bool journal_reader_c::is_empty() { return _journal_size == 0 || _journal_size == _header.header_size; }

int64_t journal_reader_c::_missing_bytes(int64_t n) { return _offset.current + n - _journal_size; }

bool journal_reader_c::_init_offset() {
  _offset.upper = _journal_size;
  _offset.lower = _header.header_size;
  return true;
}

bool journal_reader_c::_read_buffer(void* destination, int64_t n) {
  if (!_provider || !_provider->copy_data(destination, _offset.current, n)) {
    _fail(message_c("ER00029") << _name.c_str() << static_cast<long long>(n)
                               << static_cast<long long>(_offset.current));
    return false;
  }
  if (!_offset.move_forward(n)) {
    _fail(message_c("ER00039") << _name.c_str() << static_cast<long long>(_journal_size)
                               << static_cast<long long>(_offset.current));
    return false;
  }
  return true;
}

bool journal_reader_c::_read_buffer_at(int64_t offset, void* destination, int64_t n) {
  if (!_offset.move_to(offset)) {
    _fail(message_c("ER00039") << _name.c_str() << static_cast<long long>(_journal_size)
                               << static_cast<long long>(offset));
    return false;
  }
  return _read_buffer(destination, n);
}

const unsigned char* journal_reader_c::_get_data(int64_t n) {
  const unsigned char* p = _provider ? _provider->get_data(_offset.current, n) : nullptr;
  if (!p) {
    _fail(message_c("ER00029") << _name.c_str() << static_cast<long long>(n)
                               << static_cast<long long>(_offset.current));
    return nullptr;
  }
  _offset.move_forward(n);
  return p;
}

namespace {
// The reader's table slot of each type code; -1 for types without a class.
int slot_of(unsigned type) {
  static const int slots[27] = {0,  1,  2, 3, 6,  7,  8,  9,  10, 11, 12, 13, -1, -1,
                                -1, -1, 4, 5, -1, 14, 15, 16, 17, -1, 20, 21, 19};
  return type < 27 ? slots[type] : -1;
}
}  // namespace

void journal_reader_c::_init_events_instances() {
  for (unsigned t = 0; t < 27; ++t) {
    const int s = slot_of(t);
    if (s < 0) continue;
    if (_events[s]) {
      _events[s]->clear();
    } else {
      _events[s] = new_journal_event(t);
    }
  }
}

journal_event_c* journal_reader_c::_map_event_instance_by_type(unsigned type) {
  const int s = slot_of(type);
  return s < 0 ? nullptr : _events[s];
}

void journal_reader_c::_trace_summary(const char* title) {
  _tracer._jtrc(TR_DEBUG, __LINE__, "%s%s, timestamp %llu, size %lld, %s, %s, version %u.%u build %u\n", title,
                _name.c_str(), static_cast<unsigned long long>(_header.timestamp),
                static_cast<long long>(_journal_size), _header.is_windows() ? "Windows" : "Unix",
                (_header.flags & journal_header_s::flag_kernel) ? "Kernel" : "User", _header.major, _header.minor,
                _header.build);
}

journal_event_c* journal_reader_c::_read_event(const uint64_t* filter_id, bool trace, bool with_data) {
  ZKTR_ENTRY("journal_reader_c::_read_event");
  if (_current) {
    _current->clear();
    _current = nullptr;
  }
  if (_state == st_failed) {
    // Read again after a failure: the journal is copied away again.
    _put_away_problematic_journal();
    return nullptr;
  }
  if (_state == st_end) return nullptr;
  if (!_initialised) {
    _events_read = 0;
    _events_executed = 0;
    _init_events_instances();
    if (!_init_data_provider() || !_init_offset()) {
      ZKTR_PRINT(TR_ERROR, "Fail to initialize the Journal file %s", _name.c_str());
      if (_state == st_failed) _put_away_problematic_journal();
      return nullptr;
    }
    _initialised = true;
    if (is_empty()) {
      _state = st_end;
      _error.reset();
      return nullptr;
    }
    _tracer.enabled = trace;
    _trace_summary("Journal file ");
  }
  _tracer.enabled = trace;

  uint8_t type = 0;
  uint16_t header_size = 0;
  uint32_t data_length = 0;
  uint64_t id = 0;
  for (;;) {
    if (_state != st_reading) break;
    if (!_move_to_event_start()) continue;
    unsigned char b[8];
    if (!_read_buffer(b, 1)) break;
    type = b[0];
    if (!_read_buffer(b, 2)) break;
    header_size = be_n::get16(b);
    if (!_read_buffer(b, 4)) break;
    data_length = be_n::get32(b);
    if (!_read_buffer(b, 8)) break;
    id = be_n::get64(b);
    // Skipping by less than the fixed part would never move on.
    if (header_size < journal_event_c::fixed_header_size) break;
    if (journal_event_c::is_known_journal_event(type)) {
      if (!filter_id) break;
      if (*filter_id == id) {
        _tracer._jtrc(TR_DEBUG, __LINE__, "Reached event by filter id %llu.\n", static_cast<unsigned long long>(id));
        break;
      }
      _tracer._jtrc(TR_DEBUG, __LINE__, "Event %s at offset %lld with id %llu is filtered out. Skipping this event.\n",
                    journal_event_type_name(type), static_cast<long long>(_offset.event_start),
                    static_cast<unsigned long long>(id));
    } else if (type == journal_event_c::cancelled || type == journal_event_c::cancelled_write) {
      _tracer._jtrc(TR_NOTE, __LINE__, "Skipping executed event %s at offset %lld.\n", journal_event_type_name(type),
                    static_cast<long long>(_offset.event_start));
    } else {
      _tracer._jtrc(TR_ERROR, __LINE__, "Skipping %s event at offset %lld.\n", journal_event_type_name(type),
                    static_cast<long long>(_offset.event_start));
    }
    if (!_skip_event(static_cast<int64_t>(header_size) + data_length)) break;
  }

  if (_state == st_reading) {
    if (header_size < journal_event_c::fixed_header_size) {
      // A record that cannot hold its own fixed part: nothing after it can
      // be trusted, so the read fails instead of stopping silently.
      _tracer._jtrc(TR_ERROR, __LINE__, "Error reading event %s. Specific header size is %d\n.",
                    journal_event_type_name(type), header_size);
      _fail(message_c("ER00027") << _name.c_str() << static_cast<long long>(_journal_size)
                                 << journal_event_type_name(type) << static_cast<long long>(_offset.event_start) << 0
                                 << "header size");
    } else {
      const int64_t fields = header_size - journal_event_c::fixed_header_size;
      const int64_t missing = _missing_bytes(fields + data_length);
      if (missing > 0) {
        _fail(message_c("ER00023") << _name.c_str() << static_cast<long long>(_journal_size)
                                   << static_cast<long long>(_offset.current) << static_cast<long long>(missing));
      } else {
        journal_event_c* e = _map_event_instance_by_type(type);
        e->clear();
        e->tracer.enabled = trace;
        e->name_format = _header.name_format();
        e->type = type;
        e->header_size = header_size;
        e->data_length = data_length;
        e->event_id = id;
        e->offset = _offset.event_start;
        e->time = _header.timestamp;
        e->journal_timestamp = _header.timestamp;
        e->written_on_windows = _header.is_windows();
        e->data = nullptr;
        e->transaction_id = 0;
        std::vector<unsigned char> buffer(static_cast<size_t>(fields));
        size_t position = 0;
        if (_read_buffer(buffer.data(), fields)) {
          if (e->_read_event_from_buffer(buffer.data(), buffer.size(), &position)) {
            if (data_length != 0 && with_data) {
              e->data = _get_data(data_length);
            } else {
              _offset.move_forward(data_length);
            }
            if (_state == st_reading) {
              _current = e;
              if (trace) e->print();
            }
          } else {
            const bool own = e->error() != nullptr;
            message_c m(own ? "ER00066" : "ER00027");
            m << _name.c_str() << static_cast<long long>(_journal_size) << journal_event_type_name(type)
              << static_cast<long long>(_offset.event_start) << static_cast<long long>(position)
              << e->_failed_on_field_name();
            if (own) m << e->error()->text();
            _fail(m);
          }
        }
        if (!_current) e->clear();
      }
    }
  }

  if (_state == st_failed) {
    _put_away_problematic_journal();
    if (_current) _current->clear();
    _current = nullptr;
  } else if (_state == st_reading && _current) {
    ++_events_read;
    if (_current->type == 9) {
      _user_event_read = true;
      _last_user_event_was_vss = static_cast<usr_event_c*>(_current)->user_type == 4;
    }
  }
  if (!_current && trace) _trace_summary("Finished reading Journal file ");
  _tracer.enabled = true;
  return _current;
}

void journal_reader_c::mark_curr_event_as_executed() {
  ZKTR_ENTRY("journal_reader_c::mark_curr_event_as_executed");
  if (!_current || _offset.event_start == 0) return;
  const uint8_t code = _current->get_cancelled_type();
  if (!_provider || !_provider->write_data(&code, _offset.event_start, 1)) {
    ZKTR_PRINT(TR_ERROR, "Unable to change event type at offset %lld\n", static_cast<long long>(_offset.event_start));
    return;
  }
  ++_events_executed;
}

void journal_reader_c::reset() {
  _initialised = false;
  _state = st_reading;
  _error.reset();
  delete _provider;
  _provider = nullptr;
  _current = nullptr;
  for (journal_event_c*& e : _events) {
    delete e;
    e = nullptr;
  }
  _offset.reset();
  _reset();
}

bool journal_reader_c::all_events_executed() {
  _tracer._jtrc(TR_DEBUG, __LINE__, "Num of events read %d, and num of event executed %d.\n", _events_read,
                _events_executed);
  return _events_read == _events_executed && _events_read != 0;
}

bool journal_reader_c::add_to_map_journal_header(content_map_c* map) {
  if (_state == st_failed || !map) return false;
  return _header.add_to_map(map);
}

void journal_reader_c::_put_away_problematic_journal() {
  ZKTR_ENTRY("journal_reader_c::_put_away_problematic_journal");
  if (_name.empty() || !_own_file) return;
  char tmp[4096];
  utl_n::get_tmp_dir(tmp);
  const char* base = _name.c_str();
  for (const char* p = base; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  const std::string copy = std::string(tmp) + "/" + base;
  file_manipulation_n::create_directory(tmp, false, false);
  if (!file_manipulation_n::copy_file(_name.c_str(), copy.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Unable to put away problematic journal %s.\n", _name.c_str());
    return;
  }
  message_c saved("SR00060");
  saved << copy.c_str();
  if (_error) {
    *_error << saved.text();
  } else {
    _fail(saved);
  }
}

bool journal_reader_c::_make_provider(bool standard) {
  delete _provider;
  _provider = data_provider_c::create_data_provider(standard, !_read_only);
  if (!_provider || !_provider->init(_name.c_str(), _journal_size)) {
    delete _provider;
    _provider = nullptr;
    _fail(message_c("ER00033") << _name.c_str());
    return false;
  }
  return true;
}

// ---- standard reader

standard_journal_reader_c::~standard_journal_reader_c() { reset(); }

bool standard_journal_reader_c::_init_data_provider() { return _make_provider(true); }

bool standard_journal_reader_c::_init_offset() {
  return journal_reader_c::_init_offset() && _offset.move_to(_header.header_size);
}

bool standard_journal_reader_c::_skip_event(int64_t n) {
  if (!_offset.move_to(_offset.event_start + n)) {
    _fail(message_c("ER00034") << _name.c_str() << static_cast<long long>(_journal_size)
                               << static_cast<long long>(_offset.event_start) << static_cast<long long>(n));
    return false;
  }
  return true;
}

bool standard_journal_reader_c::_move_to_event_start() {
  if (_offset.current == _journal_size) {
    _state = st_end;
    _error.reset();
    return false;
  }
  if (_journal_size - _offset.current >= journal_event_c::fixed_header_size) {
    _offset.event_start = _offset.current;
    return true;
  }
  _fail(message_c("ER00023") << _name.c_str() << static_cast<long long>(_journal_size)
                             << static_cast<long long>(_offset.current)
                             << static_cast<long long>(_offset.current - _journal_size + 15));
  return false;
}

// ---- undo reader

undo_journal_reader_c::~undo_journal_reader_c() { reset(); }

bool undo_journal_reader_c::_init_data_provider() { return _make_provider(false); }

bool undo_journal_reader_c::_init_offset() {
  journal_reader_c::_init_offset();
  _offset.current = _journal_size;
  if (_offset.move_backward(trailer_size)) return true;
  // Bytes behind the header too few for a trailer: the journal was cut.
  if (_journal_size > _header.header_size)
    _fail(message_c("ER00043") << _name.c_str() << static_cast<long long>(_header.header_size));
  return false;
}

int64_t undo_journal_reader_c::_missing_bytes(int64_t n) {
  return _offset.current + n - (_offset.event_start + _last_record_length - trailer_size);
}

bool undo_journal_reader_c::_skip_event(int64_t n) {
  // Past its own trailer a skip could step back onto a later record and
  // walk in a circle.
  if (n > _last_record_length - trailer_size || !_offset.move_to(_offset.event_start + n)) {
    _fail(message_c("ER00034") << _name.c_str() << static_cast<long long>(_journal_size)
                               << static_cast<long long>(_offset.event_start) << static_cast<long long>(n));
    return false;
  }
  return true;
}

bool undo_journal_reader_c::_move_to_event_start() {
  if (_offset.event_start != 0 && _offset.event_start <= _header.header_size) {
    _state = st_end;
    return false;
  }
  if (_last_record_length != 0 && !_offset.move_backward(_last_record_length)) {
    _fail(message_c("ER00039") << _name.c_str() << static_cast<long long>(_offset.current - _last_record_length));
    return false;
  }
  const int64_t at = _offset.current;
  unsigned char t[trailer_size];
  if (!_provider || !_provider->copy_data(t, at, trailer_size) || !_offset.move_forward(trailer_size)) {
    _fail(message_c("ER00043") << _name.c_str() << static_cast<long long>(at));
    return false;
  }
  const uint32_t length = le_n::get32(t);
  const uint32_t magic = le_n::get32(t + 4);
  // A length shorter than a record with its trailer could step back onto
  // the same trailer for ever.
  if (memcmp(t + 4, "APOZ", 4) == 0 && length >= journal_event_c::fixed_header_size + trailer_size) {
    if (!_offset.move_backward(length)) {
      _fail(message_c("ER00039") << _name.c_str() << static_cast<long long>(_offset.current - length));
      return false;
    }
    _last_record_length = length;
    _offset.event_start = _offset.current;
    return true;
  }
  static const unsigned char zeros[trailer_size] = {};
  if (_journal_size == 512 && memcmp(t, zeros, trailer_size) == 0) {
    _state = st_end;
    return false;
  }
  _fail(message_c("ER00044") << _name.c_str() << static_cast<long long>(at) << static_cast<unsigned>(magic));
  return false;
}
