/*
 * Ties together the configuration, the log file and one record per traced thread. A thread finds
 * its record through a thread-local slot, or by system id in the list when there is no slot, and
 * the thread rules switch the record on or off. Once the manager is built, log writes and
 * configuration changes hold _lock exclusively and queries share it. Where locks nest, the order
 * is _lock, the thread list, the thread rules. A configuration change re-selects the threads,
 * recopies the settings and raises the generation.
 */
#include "trace_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "mtk/sync.h"
#include "platform/thread_id.h"
#include "thread_registry.h"

std::atomic<trace_manager_c*> g_zktr_manager{nullptr};

bool tlog_other_threads_run() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return true;  // unknown: assume they do
  int threads = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++threads;
  ::closedir(d);
  return threads > 1;
}

void tlog_debugger_output(const char*, size_t) {}

namespace {

char* dup_text(const char* s) {
  char* d = ::strdup(s);
  if (!d) throw std::bad_alloc();
  return d;
}

bool thread_still_runs(uint32_t os_id) {
  struct stat st {};
  std::string path = "/proc/self/task/" + std::to_string(os_id);
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

trace_manager_c::trace_manager_c() : _config(new config_parser_c) {
  copy_settings();
  _tls_ok = ::pthread_key_create(&_tls, &_thread_exit) == 0;
  {
    thread_trace_s* t = _new_record();
    mtk_lock_c g(_threads.cs());
    _threads.append(t);
    if (_tls_ok) ::pthread_setspecific(_tls, t);
    _fill(t);
  }
  tr_stream_c start, dump;
  start << "TLOG Trace is initialised:" << "(tls_index=" << tls_index() << ")";
  _config->dump(dump);
  dump << "\n";
  _logger.write(start.c_str(), start.length(), dump.c_str(), dump.length());
  _echo(start, dump);
}

// Records still in the list are freed by the loop, because deleting the key runs no destructors
// and would leave them allocated.
trace_manager_c::~trace_manager_c() {
  delete _config;
  _config = nullptr;
  _logger.close();
  thread_detach();
  {
    mtk_lock_c g(_threads.cs());
    while (_threads.num() > 0) {
      auto* t = static_cast<thread_trace_s*>(const_cast<void*>(_threads.first()));
      _threads.remove_current(t);
      _free_record(t);
    }
  }
  if (_tls_ok) ::pthread_key_delete(_tls);
}

// Runs when a thread ends with a non-null slot. The record is looked up by address before it is
// touched, because remove_thread may have unlinked and freed it already.
void trace_manager_c::_thread_exit(void* record) {
  trace_manager_c* m = g_zktr_manager;
  if (!m || !record) return;
  auto* t = static_cast<thread_trace_s*>(record);
  {
    mtk_lock_c g(m->_threads.cs());
    if (m->_threads.find_data(t) != t) return;
    m->_threads.remove_current(t);
  }
  m->_free_record(t);
}

thread_trace_s* trace_manager_c::_new_record() {
  auto* t = new thread_trace_s;
  t->os_thread_id = plat::current_thread_id();
  return t;
}

void trace_manager_c::_free_record(thread_trace_s* t) {
  // Goes up to the capacity, not the count, because pop leaves the text blocks in place for reuse.
  for (uint16_t i = 0; i < t->stack_capacity; ++i) std::free(t->stack[i]);
  std::free(t->stack);
  std::free(t->thread_name);
  delete t;
}

// Without a slot the caller's record is found by its system id, which every
// thread has whether registered or not.
thread_trace_s* trace_manager_c::_find_own_record() {
  uint32_t me = plat::current_thread_id();
  mtk_lock_c g(_threads.cs());
  ptr_list_iterator_c it(&_threads);
  for (const void* p = it.first(); p; p = it.next()) {
    auto* t = static_cast<thread_trace_s*>(const_cast<void*>(p));
    if (t->os_thread_id == me) return t;
  }
  return nullptr;
}

// For an unregistered caller the ids stay as they are and a missing name becomes "Undefined"; an
// existing name is replaced only by a non-empty one.
void trace_manager_c::_fill(thread_trace_s* t) {
  uint32_t id = 0, appl = 0;
  const char* text = nullptr;
  if (tlog_registry_n::current_thread(&id, &text, &appl)) {
    t->thread_id = id;
    t->appl_id = appl;
    if (text && *text) {
      std::free(t->thread_name);
      t->thread_name = dup_text(text);
    }
  }
  if (!t->thread_name) t->thread_name = dup_text("Undefined");
}

thread_trace_s* trace_manager_c::current_thread_record() {
  thread_trace_s* t = _tls_ok ? static_cast<thread_trace_s*>(::pthread_getspecific(_tls))
                              : _find_own_record();
  if (!t) {
    t = _new_record();
    mtk_lock_c g(_threads.cs());
    if (_tls_ok) ::pthread_setspecific(_tls, t);
    _threads.append(t);
  }
  // While both ids are zero the registry is asked again on each call, so a thread that registers
  // late still gets its ids and name. The shared lock keeps _config in place during the selection.
  if (t->thread_id == 0 && t->appl_id == 0) {
    _fill(t);
    multi_reader_lock_c r(_lock);
    _select(t);
  }
  return t;
}

void trace_manager_c::thread_detach() {
  thread_trace_s* t = nullptr;
  // The slot is emptied before the record is freed, so _thread_exit is not handed a dangling
  // pointer when the thread ends.
  if (_tls_ok) {
    t = static_cast<thread_trace_s*>(::pthread_getspecific(_tls));
    ::pthread_setspecific(_tls, nullptr);
  } else {
    t = _find_own_record();
  }
  if (!t) return;
  {
    mtk_lock_c g(_threads.cs());
    if (_threads.find_data(t) != t) return;
    _threads.remove_current(t);
  }
  _free_record(t);
}

void trace_manager_c::remove_thread(uint32_t thread_id) {
  // Id 0 stands for every unregistered thread and names none of them.
  if (thread_id == 0) return;
  thread_trace_s* own = _tls_ok ? static_cast<thread_trace_s*>(::pthread_getspecific(_tls))
                                : nullptr;
  thread_trace_s* victim = nullptr;
  {
    mtk_lock_c g(_threads.cs());
    ptr_list_iterator_c it(&_threads);
    for (const void* p = it.first(); p; p = it.next()) {
      auto* t = static_cast<thread_trace_s*>(const_cast<void*>(p));
      if (t->thread_id != thread_id) continue;
      // A record still in use by a running thread would be left dangling.
      if (t != own && thread_still_runs(t->os_thread_id)) return;
      victim = t;
      break;
    }
    if (!victim) return;
    _threads.remove_current(victim);
  }
  if (victim == own && _tls_ok) ::pthread_setspecific(_tls, nullptr);
  _free_record(victim);
}

// ---------------------------------------------------------------------------

void trace_manager_c::_select(thread_trace_s* t) {
  // Only the first rule says whether the list includes or excludes. If it includes and a rule
  // names thread 7, thread 7 is on and unmatched threads are off; if it excludes, the reverse.
  // Without rules the thread is on.
  config_parser_c::log_rank_list_c& rules = _config->thread_rules();
  mtk_lock_c g(rules.cs());
  auto* first = static_cast<const config_parser_c::thread_rank_c*>(rules.first());
  if (!first) {
    t->on = true;
    return;
  }
  bool include = first->relative;
  const char* name = t->display_name();
  bool match = false;
  ptr_list_iterator_c it(&rules);
  for (const void* p = it.first(); p && !match; p = it.next()) {
    auto* r = static_cast<const config_parser_c::thread_rank_c*>(p);
    // Here plus is compared with the thread id and minus with the application id; 0 in a rule
    // matches nothing, so a thread with both ids zero can match by name only.
    match = (r->plus != 0 && r->plus == t->thread_id) || (r->minus != 0 && r->minus == t->appl_id) ||
            (r->name && name && config_parser_c::name_matches(r->name, name));
  }
  t->on = match ? include : !include;
}

void trace_manager_c::select_all() {
  mtk_lock_c g(_threads.cs());
  ptr_list_iterator_c it(&_threads);
  for (const void* p = it.first(); p; p = it.next())
    _select(static_cast<thread_trace_s*>(const_cast<void*>(p)));
}

// Must follow each change of _config: the atomic copies can be read without _lock, while the
// configuration itself may be replaced and deleted.
void trace_manager_c::copy_settings() {
  _verbose.store(_config->verbose_mask(), std::memory_order_relaxed);
  _debugger.store(_config->debugger_mask(), std::memory_order_relaxed);
  _print_file.store(_config->print_file(), std::memory_order_relaxed);
  _print_function.store(_config->print_function(), std::memory_order_relaxed);
  _print_line.store(_config->print_line(), std::memory_order_relaxed);
  _print_time.store(_config->print_time(), std::memory_order_relaxed);
  _keep_stack.store(_config->keep_stack(), std::memory_order_relaxed);
  _do_indentation.store(_config->do_indentation(), std::memory_order_relaxed);
}

unsigned trace_manager_c::refresh_site(const char* function, const char* file,
                                       unsigned* generation_word) {
  multi_reader_lock_c r(_lock);
  // The generation is raised under the exclusive lock, so under this shared one the number stored
  // and the mask returned belong to the same configuration.
  std::atomic_ref<unsigned>(*generation_word).store(generation(), std::memory_order_relaxed);
  return _config->site_mask(function, file);
}

unsigned trace_manager_c::user_rank_bit(const char* key) {
  multi_reader_lock_c r(_lock);
  return _config->user_rank_bit(key);
}

bool trace_manager_c::take_banner(uint32_t id) {
  // One atomic step tests and records the id: starting from 0, the ids 5, 5, 7 give true, false,
  // true.
  return _last_thread.exchange(id, std::memory_order_relaxed) != id;
}

// ---------------------------------------------------------------------------

void trace_manager_c::_outputs(unsigned level, const char* prefix, size_t plen, const char* text,
                               size_t tlen) {
  // The callers have released _lock by now, so slow output does not hold up other writers; lines
  // of different threads may come out in another order than in the log file.
  if (level & verbose_mask()) {
    if (plen) std::fwrite(prefix, 1, plen, stdout);
    std::fwrite(text, 1, tlen, stdout);
  }
  if (level & debugger_mask()) {
    if (plen) tlog_debugger_output(prefix, plen);
    tlog_debugger_output(text, tlen);
  }
}

void trace_manager_c::write_formatted(unsigned level, const tr_stream_c& prefix,
                                      const char* format, va_list args, bool add_line_end) {
  // vsnprintf stores at most 2047 characters and a NUL; the two further bytes are for a line end.
  // With n = 2047 and no "\n" at the end, "\r\n" goes to 2047 and 2048 and the NUL to 2049, the
  // last byte.
  char buf[2050];
  int n = std::vsnprintf(buf, 2048, format, args);
  // The line end counts as part of the format: as if it had been appended to it.
  const int end_chars = add_line_end ? 2 : 0;
  tr_stream_c too_long;
  const char* text = buf;
  size_t len = 0;
  // With add_line_end 2045 characters still pass, as 2045 + 2 = 2047, and 2046 are too many. The
  // error line that replaces the record quotes the format, not the formatted text.
  if (n >= 0 && n + end_chars > 2047) {
    std::string quoted(format, strnlen(format, 1948));
    if (add_line_end && quoted.size() < 1948) quoted.append("\r\n", std::min<size_t>(2, 1948 - quoted.size()));
    too_long.printf("\r\nError!, Formatted string (%s) is too long!!!\r\n", quoted.c_str());
    text = too_long.c_str();
    len = too_long.length();
  } else if (n >= 0 && add_line_end) {
    len = static_cast<size_t>(n);
    buf[len++] = '\r';
    buf[len++] = '\n';
    buf[len] = '\0';
  } else if (n > 0) {
    len = static_cast<size_t>(n);
    // A lone "\n" at the end becomes "\r\n", so "ab\n" grows from 3 to 4 characters; line ends
    // further inside stay as they are.
    if (buf[len - 1] == '\n' && (len == 1 || buf[len - 2] != '\r')) {
      buf[len - 1] = '\r';
      buf[len++] = '\n';
      buf[len] = '\0';
    } else if (buf[len - 1] != '\n') {
      // Every record ends its line: the next one starts with its own prefix.
      buf[len++] = '\r';
      buf[len++] = '\n';
      buf[len] = '\0';
    }
  } else {
    buf[0] = '\0';
  }
  {
    single_writer_lock_c w(_lock);
    _logger.write(prefix.c_str(), prefix.length(), text, len);
  }
  _outputs(level, prefix.c_str(), prefix.length(), text, len);
}

void trace_manager_c::write_raw(unsigned level, const tr_stream_c& prefix, const char* text,
                                size_t length) {
  {
    single_writer_lock_c w(_lock);
    _logger.write(prefix.c_str(), prefix.length(), text, length);
  }
  _outputs(level, prefix.c_str(), prefix.length(), text, length);
}

// ---------------------------------------------------------------------------

void trace_manager_c::push(thread_trace_s* t, const char* file, const char* function) {
  if (!t) return;
  // Counted before anything can fail, so depth rises even when no stack entry can be stored.
  ++t->depth;
  if (t->stack_count == t->stack_capacity) {
    // Keeps the 16-bit capacity from wrapping: in steps of 10 it can go from 65520 to 65530 and no
    // further.
    if (t->stack_capacity > 0xFFFF - 10) return;
    uint16_t cap = static_cast<uint16_t>(t->stack_capacity + 10);
    auto** grown = static_cast<char**>(std::calloc(cap, sizeof(char*)));
    if (!grown) return;
    if (t->stack) std::memcpy(grown, t->stack, t->stack_capacity * sizeof(char*));
    std::free(t->stack);
    t->stack = grown;
    t->stack_capacity = cap;
  }
  if (!file) file = "";
  if (!function) function = "";
  // A block starts with its own size as text and a blank, then "file:function" from offset 5. For
  // "a.cpp" and "run" need is 5 + 3 + 20 = 28, the head is "  28 " and 23 bytes remain for the
  // text. A block left by an earlier push is reused when its size suffices.
  size_t need = std::strlen(file) + std::strlen(function) + 20;
  char*& block = t->stack[t->stack_count];
  if (block && static_cast<size_t>(std::atoi(block)) < need) {
    std::free(block);
    block = nullptr;
  }
  if (!block) {
    block = static_cast<char*>(std::malloc(need));
    if (!block) return;
    std::snprintf(block, need, "%4d ", static_cast<int>(need));
  }
  std::snprintf(block + 5, std::atoi(block) - 5, "%s:%s", file, function);
  ++t->stack_count;
}

void trace_manager_c::pop(thread_trace_s* t) {
  if (!t) return;
  // Surplus pops stop at zero, and the text block stays in its slot for the next push at that
  // level.
  if (t->depth) --t->depth;
  if (t->stack_count) --t->stack_count;
}

// ---------------------------------------------------------------------------

void trace_manager_c::apply_logger_settings(const char* dir, const char* base, bool no_scan,
                                            logger_c::reopen_t rule, tr_stream_c* err) {
  _logger.apply_settings(_config->add_pid(), _config->log_file_size(), _config->files_to_keep(),
                         dir, base, no_scan, rule, err);
}

bool trace_manager_c::load_file(const char* path, tr_stream_c& err) {
  // The file is read into a fresh configuration before _lock is taken, so writers are not held up
  // and a file that cannot be opened changes nothing. One that opens is put in force even when
  // read_file returns false.
  auto* fresh = new config_parser_c;
  bool opened = false;
  bool ok = fresh->read_file(path, err, &opened);
  if (!opened) {
    delete fresh;
    return false;
  }
  tr_stream_c reload, dump;
  char stamp[64] = "";
  time_t now = ::time(nullptr);
  ::ctime_r(&now, stamp);
  reload << stamp;
  if (path)
    reload << " TLOG Trace config file \"" << path << "\" is tobe reparsed";
  else
    reload << " TLOG Default Trace config file exe_dir/exe_name.tlog is tobe reparsed";
  if (!_init_log_dir.empty())
    reload << ", Log directory is " << _init_log_dir.c_str() << ":\n";
  else
    reload << ":\n";
  reload << "(tls_index=" << tls_index() << ")";

  config_parser_c* old;
  {
    single_writer_lock_c w(_lock);
    old = _config;
    // The swap comes first because the calls below read _config. The file's own log directory
    // wins, then the initial one; null leaves the choice to the logger.
    _config = fresh;
    const char* dir = *fresh->log_directory() ? fresh->log_directory()
                      : _init_log_dir.empty() ? nullptr
                                              : _init_log_dir.c_str();
    apply_logger_settings(dir, nullptr, false, logger_c::reopen_always, &err);
    select_all();
    copy_settings();
    _generation.fetch_add(1, std::memory_order_acq_rel);
    _config->dump(dump);
    dump << "\n";
    _logger.write(reload.c_str(), reload.length(), dump.c_str(), dump.length());
  }
  _echo(reload, dump);
  // Queries use _config only under _lock, so after the exclusive section none of them still holds
  // the old one.
  delete old;
  return ok;
}

bool trace_manager_c::apply_text(const char* text, tr_stream_c& err) {
  single_writer_lock_c w(_lock);
  // Parses into the configuration in force, hence the exclusive lock around it all. The result
  // takes effect even if read_text returns false, and _init_log_dir is not consulted, unlike in
  // load_file.
  bool ok = _config->read_text(text, err);
  const char* dir = *_config->log_directory() ? _config->log_directory() : nullptr;
  apply_logger_settings(dir, nullptr, false, logger_c::reopen_if_changed, &err);
  select_all();
  copy_settings();
  _generation.fetch_add(1, std::memory_order_acq_rel);
  return ok;
}

void trace_manager_c::reset() {
  auto* fresh = new config_parser_c;
  config_parser_c* old;
  {
    single_writer_lock_c w(_lock);
    old = _config;
    _config = fresh;
    _logger.reset();
    _init_log_dir.clear();
    _last_thread.store(0, std::memory_order_relaxed);
    select_all();
    copy_settings();
    _callback.store(nullptr, std::memory_order_relaxed);
    _generation.fetch_add(1, std::memory_order_acq_rel);
  }
  delete old;
}

// ---------------------------------------------------------------------------

void trace_manager_c::_describe(tr_stream_c& out, const thread_trace_s* t, bool with_stack) {
  // A selected thread with id 7, application id 3 and depth 2 shows as "+ ID=7, name=main : 3,
  // depth=2"; "- " marks one switched off.
  out << (t->on ? "+ " : "- ") << "ID=" << t->thread_id << ", name=" << t->display_name() << " : "
      << t->appl_id << ", depth=" << static_cast<unsigned>(t->depth);
  if (!with_stack) return;
  if (t->stack_count == 0) {
    out << "; No Stack Data is found";
    return;
  }
  out << "; Stack Data:" << "\r\n";
  for (uint16_t j = 0; j < t->stack_count; ++j) {
    if (j) out << "\r\n";
    out << "\t#" << static_cast<unsigned>(j + 1) << " " << (t->stack[j] ? t->stack[j] + 5 : "");
  }
}

void trace_manager_c::_echo(const tr_stream_c& head, const tr_stream_c& dump) {
  // Any bit in a mask is enough here, whereas _outputs tests the level of the record.
  if (verbose_mask()) std::printf("%s%s", head.c_str(), dump.c_str());
  if (debugger_mask()) {
    tlog_debugger_output(head.c_str(), head.length());
    tlog_debugger_output(dump.c_str(), dump.length());
  }
}

void trace_manager_c::threads_text(tr_stream_c& out) { _threads_text(out, 0, false); }

void trace_manager_c::stack_text(tr_stream_c& out, uint32_t thread_id) { _threads_text(out, thread_id, true); }

void trace_manager_c::_threads_text(tr_stream_c& out, uint32_t thread_id, bool with_stack) {
  // Thread id 0 asks for all threads, so stack_text with 0 lists every stack. The shared lock
  // comes before the list lock, the same order as in load_file with select_all.
  multi_reader_lock_c r(_lock);
  mtk_lock_c g(_threads.cs());
  uint64_t n = _threads.num();
  if (n == 0) {
    out << "Error, No threads data is found!";
    return;
  }
  ptr_list_iterator_c it(&_threads);
  if (thread_id != 0) {
    for (const void* p = it.first(); p; p = it.next()) {
      auto* t = static_cast<const thread_trace_s*>(p);
      if (t->thread_id == thread_id) {
        _describe(out, t, with_stack);
        return;
      }
    }
    out << "Error, Appropriate thread (id=" << thread_id << ") is not found!";
    return;
  }
  if (n == 1 && !with_stack) {
    out << "Single thread is found: ";
    _describe(out, static_cast<const thread_trace_s*>(it.first()), false);
    return;
  }
  out << "Found " << static_cast<unsigned long long>(n) << " threads:" << "\r\n";
  unsigned i = 1;
  for (const void* p = it.first(); p; p = it.next(), ++i) {
    if (i > 1) out << "\r\n";
    out << "#" << i << " ";
    _describe(out, static_cast<const thread_trace_s*>(p), with_stack);
  }
}
