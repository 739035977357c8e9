/*
 * Decides whether a call site's trace line is wanted and builds the line's prefix. The constructor
 * only stores its arguments; the first print or level test initialises the entry, which may put it
 * on the thread's stack and write an enter line. Each print then brings the site's cached mask up
 * to date, tests it and the thread's on flag, builds the prefix and hands prefix and text to the
 * manager. The destructor writes the matching leave line and takes the entry off the stack. The
 * cached words belong to the call site and are shared by its threads, so they are accessed
 * atomically.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "trace_manager.h"
#include "tr_stream.h"

namespace {

constexpr unsigned trace_bit = TR_TRACE;

// The words are plain unsigned variables at the call site, hence atomic_ref, which needs the const
// removed. Relaxed order is enough for a bare bit mask that guards no other data.
unsigned site_mask(const unsigned* word) {
  return std::atomic_ref<unsigned>(*const_cast<unsigned*>(word)).load(std::memory_order_relaxed);
}

// Null makes _create_prefix leave out both the name and its arrow, so debug and trace lines carry
// neither.
const char* print_level_name(unsigned level) {
  if (level == TR_DEBUG || level == TR_TRACE) return nullptr;
  return config_parser_c::level_name(level);
}

}  // namespace

// The strings are not copied; they and the two cache words must outlive the entry.
zktr_entry_c::zktr_entry_c(const char* function, const char* file, unsigned* level_cache,
                           unsigned* generation_cache, int line, bool print_enter)
    : _level_cache(level_cache), _generation_cache(generation_cache), _function(function),
      _file(file), _line(line), _print_enter(print_enter) {}

zktr_entry_c::~zktr_entry_c() {
  trace_manager_c* m = g_zktr_manager;
  if (!m || !_initialised) return;
  plat::last_error_keeper_c keep;
  // A leave line needs an earlier line that named the function, which is what a cleared
  // _first_line_pending records. It is printed before the pop, while the entry is still on the
  // thread's stack.
  if (_print_enter && !_first_line_pending && (site_mask(_level_cache) & trace_bit) && _thread &&
      _thread->on)
    print(TR_TRACE, -1, "<-leave%s", "\r\n");
  // Goes by what this entry did, not by keep_stack(), which a reload may have changed since the
  // push.
  if (_pushed) m->pop(_thread);
}

void zktr_entry_c::_refresh_site() {
  trace_manager_c* m = g_zktr_manager;
  std::atomic_ref<unsigned> generation(*_generation_cache);
  // Needs a manager, which callers have tested. With the site word at 3 and the manager at 3 the
  // mask stands; once the manager is at 4 the mask is fetched again.
  if (generation.load(std::memory_order_relaxed) >= m->generation()) return;
  unsigned mask = m->refresh_site(_function, _file, _generation_cache);
  std::atomic_ref<unsigned>(*_level_cache).store(mask, std::memory_order_relaxed);
}

void zktr_entry_c::_check_init2() {
  if (_initialised) return;
  // Set before any work: the enter line below goes through print, which calls this method again
  // and would otherwise recurse without end.
  _initialised = true;
  trace_manager_c* m = g_zktr_manager;
  // Drops a leading ".\", so ".\src\a.cpp" becomes "src\a.cpp". It comes first because the site
  // lookup and the stack both take _file.
  if (_file && _file[0] == '.' && _file[1] == '\\') _file += 2;
  _refresh_site();
  // The stack is kept whatever the mask says, so entries that print nothing still appear on it.
  if (m->keep_stack()) {
    _thread = m->current_thread_record();
    m->push(_thread, _file, _function);
    _pushed = true;
  }
  if (_print_enter && (site_mask(_level_cache) & trace_bit)) print(TR_TRACE, _line, "enter->%s", "\r\n");
}

void zktr_entry_c::_create_prefix(tr_stream_c& out, int line, const char* level_name) {
  trace_manager_c* m = g_zktr_manager;
  out.clear();
  uint32_t id = _thread ? _thread->thread_id : 0;
  // take_banner also stores the id, so it must run once per prefix. Lines from threads 7, 7 and 9
  // put a banner before the first 7 and before the 9.
  if (m->take_banner(id))
    out << "== Thread " << id << " (" << (_thread ? _thread->display_name() : "Undefined")
        << ") ==" << "\r\n";
  if (m->print_time()) {
    const time_t now = ::time(nullptr);
    // The local time is worked out at most once a second for each thread with a record;
    // time_second starts at -1, so the first line does not match.
    if (_thread && _thread->time_second == int64_t(now)) {
      out.append(_thread->time_text, _thread->time_length);
    } else {
      struct tm t {};
      ::localtime_r(&now, &t);
      char text[sizeof _thread->time_text];
      const int n = std::snprintf(text, sizeof text, "(%02d/%02d/%d %02d:%02d:%02d) ", t.tm_mday, t.tm_mon + 1,
                                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
      // snprintf returns the length it wanted, not what it wrote: 60 would be cut to 47, the
      // characters that fit before the final zero. A failure counts as an empty text.
      const size_t length = n < 0 ? 0 : std::min(size_t(n), sizeof text - 1);
      out.append(text, length);
      if (_thread) {
        std::memcpy(_thread->time_text, text, length);
        _thread->time_length = length;
        _thread->time_second = int64_t(now);
      }
    }
  }
  // User-defined lines pass 0 and the leave line passes -1, so neither shows a number.
  if (m->print_line() && line > 0) out << line << ":";
  if (level_name) out << level_name << (line >= 0 ? "->" : "<-");
  if (m->do_indentation() && _thread)
    for (unsigned i = 0; i < _thread->depth; ++i) out.append(" . ", 3);
  // With tracing on, an earlier line has already named the function, so later ones get three
  // spaces instead. With tracing off every line names it. The leave line, at -1, also goes on to
  // the names.
  if (!_first_line_pending && line >= 0 && (site_mask(_level_cache) & trace_bit)) {
    out.append("   ", 3);
    return;
  }
  _first_line_pending = false;
  if (m->print_file()) out << _file << ":";
  if (m->print_function()) out << _function << ":";
}

namespace {

// The thread's own prefix block, or a fresh one while that is in use (a trace
// made while a line is written, from the callback or an output).
class zktr_prefix_c {
 public:
  // A nested trace finds the flag set and uses _own; sharing the block would clear the outer
  // line's prefix while it is being written. The flag needs no atomic, as only the owning thread
  // uses it.
  explicit zktr_prefix_c(thread_trace_s* t) : _owner(t && !t->prefix_busy ? t : nullptr) {
    if (_owner) _owner->prefix_busy = true;
  }
  ~zktr_prefix_c() {
    // A nested object has no _owner and leaves the flag for the outer one to clear.
    if (_owner) _owner->prefix_busy = false;
  }
  zktr_prefix_c(const zktr_prefix_c&) = delete;
  zktr_prefix_c& operator=(const zktr_prefix_c&) = delete;
  tr_stream_c& stream() { return _owner ? _owner->prefix : _own; }

 private:
  thread_trace_s* _owner;
  tr_stream_c _own;
};

}  // namespace

void zktr_entry_c::_create_trace_buffer(bool add_line_end, unsigned level, const char* level_name,
                                        int line, const char* format, va_list args) {
  trace_manager_c* m = g_zktr_manager;
  zktr_prefix_c prefix(_thread);
  _create_prefix(prefix.stream(), line, level_name);
  va_list again;
  // write_formatted uses args up, so a second pass over the arguments needs its own copy.
  va_copy(again, args);
  m->write_formatted(level, prefix.stream(), format, args, add_line_end);
  zktr_callback_t cb = m->callback();
  if (cb && !zktr_is_console_application() && (level & (TR_FATAL | TR_ERROR | TR_WARNING))) {
    // The text up to its first "\r" (the added line end's, when it fits), else its first "\n".
    char text[1024];
    const int n = std::vsnprintf(text, sizeof(text), format, again);
    char* cut = std::strchr(text, '\r');
    if (!cut && add_line_end && n >= 0 && size_t(n) < sizeof(text) - 1) cut = text + n;
    if (!cut) cut = std::strchr(text, '\n');
    if (cut) *cut = '\0';
    cb(text, level);
  }
  va_end(again);
}

void zktr_entry_c::_print_level(bool add_line_end, unsigned level, int line, const char* format,
                                va_list args) {
  // The variadic entries come here first: nothing without a manager, and
  // the caller's last error survives the trace.
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  if (_level_on(m, level)) _create_trace_buffer(add_line_end, level, print_level_name(level), line, format, args);
}

// Repeats _refresh_site because _check_init2 does nothing after the first call, and a long-lived
// entry must still notice a reload. One shared bit is enough: level 6 passes a mask of 4. The
// thread's record is looked up only after the mask test, so a switched-off level does not create
// one.
bool zktr_entry_c::_level_on(trace_manager_c* m, unsigned level) {
  _check_init2();
  _refresh_site();
  if (!(level & site_mask(_level_cache))) return false;
  if (!_thread) _thread = m->current_thread_record();
  return _thread->on;
}

// Returns the key's bit, which then serves as the line's level, or 0 when the thread or the bit is
// off.
unsigned zktr_entry_c::_user_bit(trace_manager_c* m, const char* key) {
  _check_init2();
  _refresh_site();
  if (!_thread) _thread = m->current_thread_record();
  if (!_thread->on) return 0;
  const unsigned bit = m->user_rank_bit(key);
  return (bit & site_mask(_level_cache)) ? bit : 0;
}

void zktr_entry_c::print(unsigned level, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _print_level(false, level, line, format, args);
  va_end(args);
}

void zktr_entry_c::print_nl(unsigned level, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _print_level(true, level, line, format, args);
  va_end(args);
}

void zktr_entry_c::print_long_string(unsigned level, int line, const char* text, size_t length) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  // The null test comes first, so a call without text does not initialise the entry or write its
  // enter line.
  if (!text || !_level_on(m, level)) return;
  zktr_prefix_c prefix(_thread);
  _create_prefix(prefix.stream(), line, print_level_name(level));
  m->write_raw(level, prefix.stream(), text, length);
}

void zktr_entry_c::_print_user(bool add_line_end, const char* key, const char* format,
                               va_list args) {
  // The variadic entries come here first: nothing without a manager, and
  // the caller's last error survives the trace.
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  // The key takes the place of the level name and the line is 0, so a key "net" shows as "net->".
  if (const unsigned bit = _user_bit(m, key)) _create_trace_buffer(add_line_end, bit, key, 0, format, args);
}

void zktr_entry_c::print_user_defined(const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _print_user(false, key, format, args);
  va_end(args);
}

void zktr_entry_c::print_user_defined_nl(const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _print_user(true, key, format, args);
  va_end(args);
}

void zktr_entry_c::print_user_defined_long_string(const char* key, const char* text,
                                                  size_t length) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  const unsigned bit = text ? _user_bit(m, key) : 0;
  if (!bit) return;
  zktr_prefix_c prefix(_thread);
  _create_prefix(prefix.stream(), 0, key);
  m->write_raw(bit, prefix.stream(), text, length);
}

// Answers for the call site alone; the thread's on flag is not consulted. Like a print, the first
// call may push the entry and write the enter line.
bool zktr_entry_c::is_set(unsigned level, int) {
  if (!g_zktr_manager) return false;
  plat::last_error_keeper_c keep;
  _check_init2();
  _refresh_site();
  return (level & site_mask(_level_cache)) != 0;
}

bool zktr_entry_c::is_set_user_defined(const char* key) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return false;
  plat::last_error_keeper_c keep;
  _check_init2();
  _refresh_site();
  unsigned bit = m->user_rank_bit(key);
  return bit != 0 && (bit & site_mask(_level_cache)) != 0;
}
