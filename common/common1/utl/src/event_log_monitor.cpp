#include "utl/event_log_monitor.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "mtk/ptr_list.h"
#include "mtk/sync.h"
#include "mtk/thread.h"
#include "platform/eventlog.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/event_log.h"

namespace {

constexpr int kMaxArgs = 128;
constexpr uint32_t kFormatChars = 1024;
constexpr int64_t kRecheckMs = 20000;

char* dup_text(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  char* r = new char[n];
  std::memcpy(r, s, n);
  return r;
}

// A terminated UTF-16 text inside [p, end), or null when it runs past end.
const char16_t* text_in(const uint8_t* p, const uint8_t* end, size_t* units) {
  const uint8_t* q = p;
  while (q + 1 < end) {
    if (q[0] == 0 && q[1] == 0) {
      *units = size_t(q - p) / 2;
      return reinterpret_cast<const char16_t*>(p);
    }
    q += 2;
  }
  return nullptr;
}

}  // namespace

eventlog_monitor_c::eventlog_monitor_c() : _sources(new ptr_list_c(true)) {}

eventlog_monitor_c::~eventlog_monitor_c() {
  stop_monitoring();
  _clear_all();
  delete _sources;
}

void eventlog_monitor_c::_clear_all() {
  delete[] _buffer;
  _buffer = nullptr;
  _capacity = 0;
  mtk_lock_c lock(_sources->cs());
  _clear_source_list();
}

void eventlog_monitor_c::_clear_source_list() {
  for (const void* p = _sources->first(); p; p = _sources->next()) {
    auto* s = static_cast<eventlog_source_c*>(const_cast<void*>(p));
    s->free_libraries();
    delete s;
  }
  _sources->clear();
}

uint64_t eventlog_monitor_c::num_sources() {
  mtk_lock_c lock(_sources->cs());
  return _sources->num();
}

const char* eventlog_monitor_c::source_at(uint64_t index) {
  mtk_lock_c lock(_sources->cs());
  uint64_t i = 0;
  for (const void* p = _sources->first(); p; p = _sources->next(), ++i)
    if (i == index) return static_cast<const eventlog_source_c*>(p)->source_name_utf8();
  return nullptr;
}

// Walks the sorted list; stops at the source, or early at the first one
// that sorts after the name (ran_off false, that element current).
eventlog_source_c* eventlog_monitor_c::_find_source(const char* name, bool* ran_off) {
  ZKTR_ENTRY("eventlog_monitor_c::_find_source");
  if (ran_off) *ran_off = false;
  for (const void* p = _sources->first(); p; p = _sources->next()) {
    auto* s = static_cast<eventlog_source_c*>(const_cast<void*>(p));
    int c = strcasecmp(s->source_name_utf8(), name ? name : "");
    if (c == 0) {
      ZKTR_PRINT(TR_DEBUG, "Found event log source %s\n", name);
      return s;
    }
    if (c > 0) return nullptr;
  }
  if (ran_off) *ran_off = true;
  ZKTR_PRINT(TR_ERROR, "Not found event log source %s\n", name ? name : "");
  return nullptr;
}

eventlog_source_c* eventlog_monitor_c::_add_source_to_list(const char* name) {
  ZKTR_ENTRY("eventlog_monitor_c::_add_source_to_list");
  if (!name || !*name) return nullptr;
  bool ran_off = false;
  if (eventlog_source_c* s = _find_source(name, &ran_off)) return s;
  const void* stop_at = ran_off ? nullptr : _sources->current();
  auto* s = new eventlog_source_c;
  if (!s->get_info_from_registry(name, _log_type)) {
    delete s;
    return nullptr;
  }
  if (stop_at) {
    _sources->find_data(stop_at);
    _sources->insert_before_current(s);
  } else {
    _sources->append(s);
  }
  ZKTR_PRINT(TR_DEBUG, "Added event log source %s\n", name);
  return s;
}

bool eventlog_monitor_c::add_monitor_filter(const char* source_name) {
  ZKTR_ENTRY("eventlog_monitor_c::add_monitor_filter");
  ZKTR_PRINT(TR_DEBUG, "Got source %s in add_monitor_filter\n", source_name ? source_name : "");
  mtk_lock_c lock(_sources->cs());
  eventlog_source_c* s = _add_source_to_list(source_name);
  if (!s) return false;
  ZKTR_PRINT(TR_DEBUG, "Setting filter %d to source %s\n", 7, source_name);
  s->set_event_type_filter(7);
  return true;
}

void eventlog_monitor_c::remove_monitor_filter(const char* source_name) {
  ZKTR_ENTRY("eventlog_monitor_c::remove_monitor_filter");
  mtk_lock_c lock(_sources->cs());
  if (eventlog_source_c* s = _find_source(source_name, nullptr)) {
    _sources->find_data(s);
    _sources->remove_current(s);
    s->free_libraries();
    delete s;
  }
}

void eventlog_monitor_c::free_libraries() {
  mtk_lock_c lock(_sources->cs());
  for (const void* p = _sources->first(); p; p = _sources->next())
    static_cast<eventlog_source_c*>(const_cast<void*>(p))->free_libraries();
}

void eventlog_monitor_c::_on_new_event(const eventlog_record_info_s* info) {
  ZKTR_ENTRY("eventlog_monitor_c::_on_new_event");
  if (info && info->source && info->message) ZKTR_PRINT(TR_DEBUG, "Event from %s::%s", info->source, info->message);
}

// ---- start and stop -------------------------------------------------------------

bool eventlog_monitor_c::start_monitoring() {
  ZKTR_ENTRY("eventlog_monitor_c::start_monitoring");
  stop_monitoring();
  _stop = false;
  const char* log = eventlog_source_c::source_type_name(_log_type);
  if (!log || !_open_and_adjuste_evlog()) return false;
  _event = new mtk_event_c;
  std::string name = std::string(log) + "EventLogMonitor";
  _thread = new mtk_thread_c(_monitor_thread_entry, this, name.c_str(), 0);
  return _listen_to_evlog();
}

bool eventlog_monitor_c::stop_monitoring() {
  ZKTR_ENTRY("eventlog_monitor_c::stop_monitoring");
  _stop = true;
  if (_thread) {
    _switch_event();
    _thread->wait(uint32_t(mtk_event_c::Infinite));
    delete _thread;
    _thread = nullptr;
  }
  if (_log) {
    if (uint32_t e = plat::evlog_close(_log)) ZKTR_PRINT(TR_DEBUG, "Failed to CloseEventLog (%d).", int(e));
    _log = nullptr;
  }
  delete _event;
  _event = nullptr;
  return true;
}

bool eventlog_monitor_c::_open_and_adjuste_evlog() {
  ZKTR_ENTRY("eventlog_monitor_c::_open_and_adjuste_evlog");
  const char* log = eventlog_source_c::source_type_name(_log_type);
  if (_log) {
    if (uint32_t e = plat::evlog_close(_log))
      ZKTR_PRINT(TR_ERROR, "Unable to close %s event logfile (%d).", log, int(e));
    _log = nullptr;
  }
  char16_t* name = registry_key_c::_make_unicode(log);
  uint32_t e = plat::evlog_open(name, &_log);
  delete[] name;
  if (e) {
    _log = nullptr;
    ZKTR_PRINT(TR_ERROR, "Unable to open the %s event logfile (%d).", log, int(e));
    return false;
  }
  return _adjuste_evlog_read_position();
}

bool eventlog_monitor_c::_adjuste_evlog_read_position() {
  if (_reattach) return true;  // a re-attached log is read from its start
  return _read_eventlog(false, nullptr, nullptr) && _read_eventlog(true, nullptr, nullptr);
}

void eventlog_monitor_c::_signal(void* event) { static_cast<mtk_event_c*>(event)->set(); }

bool eventlog_monitor_c::_listen_to_evlog() {
  ZKTR_ENTRY("eventlog_monitor_c::_listen_to_evlog");
  if (!_event || !_log) return false;
  uint32_t e = plat::evlog_notify_change(_log, _signal, _event);
  if (e == 0) return true;
  _switch_event();
  ZKTR_PRINT(TR_ERROR, "Unable to receive notification when an event is written to the %s event logfile. (%d).",
             eventlog_source_c::source_type_name(_log_type), int(e));
  return false;
}

bool eventlog_monitor_c::_switch_event() {
  ZKTR_ENTRY("eventlog_monitor_c::_switch_event");
  if (!_event) return true;
  if (!_event->set()) {
    ZKTR_PRINT(TR_DEBUG, "EventLogMonitor: Failed to %s event (%d).", "Set", int(plat::last_error()));
    return false;
  }
  return true;
}

// ---- the monitor thread -----------------------------------------------------------

void eventlog_monitor_c::_monitor_thread_entry(void* arg) {
  auto* self = static_cast<eventlog_monitor_c*>(arg);
  ZKTR_ENTRY("eventlog_monitor_c::_monitor_thread_entry");
  int64_t wait = mtk_event_c::Infinite;
  while (true) {
    // The notification works as a pulse: taken and reset by the wait.
    mtk_event_err_t r = self->_event->wait(wait, true);
    if (r == 1)
      wait = kRecheckMs;
    else if (r == 0 && wait == kRecheckMs)
      wait = mtk_event_c::Infinite;
    else
      break;
    if (self->_stop) break;
    self->_process_new_records();
    if (self->_stop) break;
    if (!self->_reattach) continue;
    if (!self->_open_and_adjuste_evlog()) {
      ZKTR_PRINT(TR_ERROR, "Unable to re-open handle to event-log");
      break;
    }
    if (!self->_listen_to_evlog()) {
      ZKTR_PRINT(TR_ERROR, "Unable to listen to incoming events on the event-log");
      break;
    }
    self->_reattach = false;
    wait = kRecheckMs;
    // Records written before the notification was in place are read now.
    self->_event->set();
  }
  self->free_libraries();
}

bool eventlog_monitor_c::_read_eventlog(bool forwards, uint32_t* bytes_read, bool* end_reached) {
  ZKTR_ENTRY("eventlog_monitor_c::_read_eventlog");
  const char* log = eventlog_source_c::source_type_name(_log_type);
  uint32_t flags = plat::EVENTLOG_SEQUENTIAL_READ | (forwards ? plat::EVENTLOG_FORWARDS_READ : plat::EVENTLOG_BACKWARDS_READ);
  uint32_t got = 0, need = 0;
  uint32_t e = plat::evlog_read(_log, flags, 0, _buffer, 0, &got, &need);
  if (e == 0) return false;
  if (e == plat::ERROR_INSUFFICIENT_BUFFER) {
    if (need > _capacity) {
      delete[] _buffer;
      _buffer = new uint8_t[need];
      _capacity = need;
    }
    e = plat::evlog_read(_log, flags, 0, _buffer, _capacity, &got, &need);
    if (bytes_read) *bytes_read = got;
    if (e == 0) {
      ZKTR_PRINT(TR_DEBUG, "Event log was read successfully\n");
      return true;
    }
  }
  if (e == plat::ERROR_EVENTLOG_FILE_CHANGED) {
    ZKTR_PRINT(TR_DEBUG, "The %s event logfile has changed between read operations.\nRe-attaching ...\n", log);
    _reattach = true;
    return false;
  }
  if (e == plat::ERROR_HANDLE_EOF) {
    if (end_reached) *end_reached = true;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to read from %s event logfile %u\n", log, unsigned(e));
  return false;
}

void eventlog_monitor_c::_process_new_records() {
  ZKTR_ENTRY("eventlog_monitor_c::_process_new_records");
  ZKTR_PRINT(TR_DEBUG, "Going to process new records\n");
  while (true) {
    uint32_t got = 0;
    bool end = false;
    if (!_read_eventlog(true, &got, &end)) break;
    if (end || _stop) break;
    _process_buffer(got);
  }
}

uint32_t eventlog_monitor_c::_process_buffer(uint32_t bytes_read) {
  ZKTR_ENTRY("eventlog_monitor_c::_process_buffer");
  ZKTR_PRINT(TR_DEBUG, "Start processing buffer\n");
  _offset = 0;
  uint32_t count = 0;
  while (bytes_read && _offset + sizeof(plat::eventlog_record_s) <= bytes_read) {
    plat::eventlog_record_s rec;
    std::memcpy(&rec, _buffer + _offset, sizeof rec);
    if (rec.length < sizeof rec || _offset + rec.length > bytes_read) break;  // a damaged record ends the batch
    eventlog_record_info_s info;
    bool ok = _extract_record_source(&info);
    ok = _if_need_to_notify_on_event(&info) && ok;
    ok = _extract_record_info(&info) && ok;
    if (ok) {
      ZKTR_PRINT(TR_DEBUG, "On new event for source %s\n", info.source);
      _on_new_event(&info);
    }
    _free_info(&info);
    _offset += rec.length;
    ++count;
  }
  if (count != 1) ZKTR_PRINT(TR_DEBUG, "read %u records\n", count);
  return count;
}

void eventlog_monitor_c::_free_info(eventlog_record_info_s* info) {
  delete[] info->source;
  delete[] info->message;
  delete[] info->category;
  info->source = info->message = info->category = nullptr;
}

bool eventlog_monitor_c::_extract_record_source(eventlog_record_info_s* info) {
  ZKTR_ENTRY("eventlog_monitor_c::_extract_record_source");
  ZKTR_PRINT(TR_DEBUG, "Extracting record source\n");
  const uint8_t* rec = _buffer + _offset;
  plat::eventlog_record_s head;
  std::memcpy(&head, rec, sizeof head);
  size_t units = 0;
  const char16_t* name = text_in(rec + sizeof head, rec + head.length, &units);
  if (!name) return false;
  std::u16string copy(name, units);
  info->source = registry_key_c::_make_utf8(copy.c_str());
  info->event_type = head.event_type == plat::EVENTLOG_ERROR_TYPE     ? 1
                     : head.event_type == plat::EVENTLOG_WARNING_TYPE ? 2
                                                                      : 4;
  ZKTR_PRINT(TR_DEBUG, "Extracted record source %s\n", info->source ? info->source : "");
  return info->source != nullptr;
}

bool eventlog_monitor_c::_if_need_to_notify_on_event(const eventlog_record_info_s* info) {
  if (!info->source) return false;
  mtk_lock_c lock(_sources->cs());
  eventlog_source_c* s = _find_source(info->source, nullptr);
  return s && (s->event_type_filter() & info->event_type) != 0;
}

bool eventlog_monitor_c::_extract_record_info(eventlog_record_info_s* info) {
  ZKTR_ENTRY("eventlog_monitor_c::_extract_record_info");
  ZKTR_PRINT(TR_DEBUG, "Extracting record info\n");
  mtk_lock_c lock(_sources->cs());
  const uint8_t* rec = _buffer + _offset;
  plat::eventlog_record_s head;
  std::memcpy(&head, rec, sizeof head);
  eventlog_source_c* s = info->source ? _find_source(info->source, nullptr) : nullptr;
  info->event_code = uint16_t(head.event_id & 0xFFFF);
  info->time_generated = head.time_generated;
  char16_t out[kFormatChars];
  uint32_t written = 0;
  if (head.event_category != 0 && s) {
    if (eventlog_source_c::hmodule_t lib = s->load_category_dll()) {
      bool ok = plat::msglib_format(lib, head.event_category, nullptr, 0, out, kFormatChars, &written) == 0;
      char* name = ok ? registry_key_c::_make_utf8(out) : nullptr;
      info->category = name ? name : dup_text("UNKNOWN");
    }
  }
  eventlog_source_c::hmodule_t lib = s ? s->load_event_dll() : nullptr;
  if (!lib) {
    std::string m = "Unable to find or load " + std::string(info->source ? info->source : "") + " message DLL.";
    info->message = dup_text(m.c_str());
    return false;
  }
  const char16_t* args[kMaxArgs] = {};
  std::u16string copies[kMaxArgs];
  if (head.string_offset != head.data_offset) {
    if (head.num_strings > kMaxArgs)
      ZKTR_PRINT(TR_ERROR, "EventLog record message arguments are %d, but only %d will take in count!\n",
                 int(head.num_strings), kMaxArgs);
    const uint8_t* p = rec + head.string_offset;
    const uint8_t* end = rec + head.length;
    int n = head.num_strings < kMaxArgs ? head.num_strings : kMaxArgs;
    for (int i = 0; i < n && head.string_offset < head.length; ++i) {
      size_t units = 0;
      const char16_t* t = text_in(p, end, &units);
      if (!t) break;  // strings running past the record are not read
      copies[i].assign(t, units);
      args[i] = copies[i].c_str();
      p += (units + 1) * 2;
    }
  }
  bool ok = plat::msglib_format(lib, head.event_id, args, kMaxArgs, out, kFormatChars, &written) == 0;
  std::u16string text = ok ? std::u16string(out, written) : std::u16string();
  for (size_t i = 0; (i = text.find(u"\r\n", i)) != std::u16string::npos;) text.replace(i, 2, u"  ");
  char* message = ok ? registry_key_c::_make_utf8(text.c_str()) : nullptr;
  info->message = message ? message : dup_text("UNKNOWN");
  ZKTR_PRINT(TR_DEBUG, "Extracted record info for source %s,\nMessage: %s\n", info->source, info->message);
  return true;
}
