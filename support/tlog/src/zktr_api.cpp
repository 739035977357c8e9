/*
 * Exposes the process-wide trace manager as plain functions. A static object creates the manager
 * at load and takes it down at exit, and entry points that use the manager test the pointer for
 * null first. Functions in tlog_text_n do the work and return a std::string; the zktr_ functions
 * that take a buffer copy that text out through put_text. The mix_ functions convert UTF-16
 * arguments and go on to zktr_init or to a short-lived zktr_entry_c. Code here that touches the
 * configuration or the logger directly holds the manager's lock: shared to read, exclusive to
 * change.
 */
#include "tlog/zktr_api.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "tlog_path.h"
#include "trace_manager.h"
#include "tr_stream.h"
#include "zktr_texts.h"

namespace {

const char* const no_manager_text = "dadevav module has not been properly set";

// On entry size is the capacity, on return the bytes needed with the final zero. A text that does
// not fit is not cut; the buffer becomes an empty string. For "abc" need is 4, so a size of 3
// gives an empty string and comes back as 4. A null buffer only asks for the size, but the
// operation that made the text has already run by then: asking first and fetching second reloads a
// configuration twice.
void put_text(char* buffer, size_t& size, const char* text) {
  size_t need = std::strlen(text) + 1;
  if (buffer) {
    if (size >= need)
      std::memcpy(buffer, text, need);
    else if (size > 0)
      buffer[0] = '\0';
  }
  size = need;
}

// Null becomes an empty string, so a caller for whom null and empty differ must test the pointer
// itself, as mix_trace_init does.
std::string to_utf8(const char16_t* s) {
  if (!s) return {};
  return plat::utf16_to_utf8(s);
}

// A full path on this system: one that starts at the root.
bool is_full_path(const char* d) { return d[0] == '/'; }

// The process attach and detach of the library.
struct tlog_library_s {
  tlog_library_s() {
    // An exception leaving a static object's constructor would end the program, so a failed
    // allocation leaves the pointer null and tracing off.
    try {
      g_zktr_manager = new trace_manager_c;
    } catch (const std::bad_alloc&) {
      g_zktr_manager = nullptr;
    }
  }
  // Threads that outlive main (pool workers live until the process ends) may
  // still trace while static objects are destroyed. With any such thread the
  // manager stays: only the log file is closed, and later lines reach no file.
  ~tlog_library_s() {
    trace_manager_c* m = g_zktr_manager;
    if (!m) return;
    if (tlog_other_threads_run()) {
      // The logger may be used only under the manager's lock, so holding it exclusively keeps the
      // close apart from a line being written.
      single_writer_lock_c w(m->lock());
      m->logger().close();
      return;
    }
    // Cleared before the delete, so that static objects destroyed later find null when they trace,
    // not a freed manager.
    g_zktr_manager = nullptr;
    delete m;
  }
} g_tlog_library;

// The call-site words shared by every mix_trace and mix_trace_long_str call.
unsigned g_mix_level = 14, g_mix_generation = 0;
// Long-string calls have their own pair: a refresh by one kind of call must not mark the other
// kind's mask as current.
unsigned g_mix_long_level = 14, g_mix_long_generation = 0;

}  // namespace

void zktr_init(const char* config_path, const char* log_directory) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  // The directory is kept only when it is given, not empty and accepted by create_directory.
  // Otherwise the stored one is cleared, so none survives from an earlier call.
  if (log_directory && *log_directory && tlog_path_n::create_directory(log_directory))
    m->set_init_log_directory(log_directory);
  else
    m->set_init_log_directory(nullptr);
  tr_stream_c err;
  m->load_file(config_path, err);
  if (!err.empty()) std::fprintf(stderr, "Error in trace initialisation:\n%s\n", err.c_str());
}

namespace tlog_text_n {

// What text (given the manager) answers, the last error kept; no_manager_text
// before the library is up.
template <class Text>
std::string manager_text(Text text) {
  // Loaded once, so the pointer tested is the one handed to text.
  trace_manager_c* m = g_zktr_manager;
  if (!m) return no_manager_text;
  plat::last_error_keeper_c keep;
  return text(m);
}

// Applies a configuration through load (the manager and an error stream); the
// outcome's text, done when no error was written.
template <class Load>
std::string apply_config(bool& ok, const char* done, Load load) {
  // Set first because the lambda does not run without a manager. ok is the load's own result while
  // the text depends on err, so a load that returns true but wrote a message gives ok true and
  // that message.
  ok = false;
  return manager_text([&](trace_manager_c* m) {
    tr_stream_c err;
    ok = load(m, err);
    return std::string(err.empty() ? done : err.c_str());
  });
}

std::string reparse_file(const char* path, bool& ok) {
  return apply_config(ok, "Parsing of config file has been succesfuly completed",
                      [path](trace_manager_c* m, tr_stream_c& err) { return m->load_file(path, err); });
}

std::string parse_buffer(const char* text, bool& ok) {
  return apply_config(ok, "Parsing of config buffer has been succesfuly completed",
                      [text](trace_manager_c* m, tr_stream_c& err) { return m->apply_text(text, err); });
}

std::string config_content() {
  return manager_text([](trace_manager_c* m) {
    tr_stream_c out;
    multi_reader_lock_c r(m->lock());
    m->config().dump(out);
    return std::string(out.c_str());
  });
}

std::string log_filename() {
  return manager_text([](trace_manager_c* m) {
    multi_reader_lock_c r(m->lock());
    // A reference into the logger, good only under the lock; the returned string is copied before
    // r releases it.
    const std::string& name = m->logger().current_file_name();
    return name.empty() ? "Current log file is not set" : name;
  });
}

std::string log_directory() {
  trace_manager_c* m = g_zktr_manager;
  // Unlike the functions built on manager_text, this one answers with a path even without a
  // manager.
  if (!m) return logger_c::default_directory();
  multi_reader_lock_c r(m->lock());
  const std::string& dir = m->logger().directory();
  return dir.empty() ? logger_c::default_directory() : dir;
}

std::string add_pid(bool on) {
  return manager_text([on](trace_manager_c* m) {
    tr_stream_c err;
    {
      single_writer_lock_c w(m->lock());
      m->config().set_add_pid(on);
      // An empty directory in the configuration is handed on as null, not as an empty path.
      const char* dir = *m->config().log_directory() ? m->config().log_directory() : nullptr;
      m->apply_logger_settings(dir, nullptr, false, logger_c::reopen_if_changed, &err);
    }
    return std::string(err.empty() ? "OK. Log PID has been processed successfully" : err.c_str());
  });
}

std::string set_log_directory(const char* directory, const char* base_name, bool no_scan,
                              bool& ok) {
  ok = false;
  trace_manager_c* m = g_zktr_manager;
  if (!m) return no_manager_text;
  plat::last_error_keeper_c keep;
  tr_stream_c err;
  if (!directory) return "Error! No LogDirName string has been provided";
  // Only the first character is looked at: "/var/tr" passes, "var/tr" and "./tr" are refused
  // before anything is created or changed.
  if (!is_full_path(directory)) {
    err << "Error! \"" << directory << "\" is not full path";
    return err.c_str();
  }
  std::string normal = tlog_path_n::normal_form(directory);
  // Done before the lock is taken, so threads that trace do not wait for the file system.
  if (!tlog_path_n::create_directory(normal)) {
    err << "Unable to create directory " << directory;
    return err.c_str();
  }
  {
    single_writer_lock_c w(m->lock());
    m->config().set_log_directory(normal.c_str());
    m->apply_logger_settings(normal.c_str(), base_name, no_scan, logger_c::reopen_if_changed, &err);
  }
  // From here the directory is stored in the configuration; a message from apply_logger_settings
  // reaches the caller through the text alone.
  ok = true;
  return err.empty() ? "OK. Log directory has been set successfully" : err.c_str();
}

std::string threads() {
  return manager_text([](trace_manager_c* m) {
    tr_stream_c out;
    m->threads_text(out);
    return std::string(out.c_str());
  });
}

std::string stack(uint32_t thread_id) {
  return manager_text([thread_id](trace_manager_c* m) {
    tr_stream_c out;
    m->stack_text(out, thread_id);
    return std::string(out.c_str());
  });
}

std::string log_rank(const char* function, const char* file) {
  return manager_text([function, file](trace_manager_c* m) {
    tr_stream_c out;
    multi_reader_lock_c r(m->lock());
    // Asks the configuration directly, under the shared lock, and leaves the call sites' cached
    // masks alone.
    m->config().write_names(out, m->config().site_mask(function, file), 0);
    return std::string(out.c_str());
  });
}

bool set_mask(bool verbose, bool on) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return false;
  plat::last_error_keeper_c keep;
  single_writer_lock_c w(m->lock());
  if (verbose)
    m->config().set_verbose_mask(on ? 0xFFFFFFFFu : 0u);
  else
    m->config().set_debugger_mask(on ? 0xFFFFFFFFu : 0u);
  // The masks are read without the lock from the manager's atomics, so the new value in the
  // configuration has no effect on those readers until it is copied there.
  m->copy_settings();
  return true;
}

}  // namespace tlog_text_n

bool zktr_reparse_file(char* buffer, size_t& size, const char* path) {
  bool ok = false;
  // The temporary string lives to the end of this statement, long enough for put_text to copy from
  // it; ok is filled in the same statement.
  put_text(buffer, size, tlog_text_n::reparse_file(path, ok).c_str());
  return ok;
}

bool zktr_parse_buffer(char* buffer, size_t& size, const char* text) {
  bool ok = false;
  put_text(buffer, size, tlog_text_n::parse_buffer(text, ok).c_str());
  return ok;
}

void zktr_config_content(char* buffer, size_t& size) {
  put_text(buffer, size, tlog_text_n::config_content().c_str());
}

void zktr_get_log_filename(char* buffer, size_t& size) {
  put_text(buffer, size, tlog_text_n::log_filename().c_str());
}

void zktr_add_PID_to_log_fn(char* buffer, size_t& size, bool on) {
  put_text(buffer, size, tlog_text_n::add_pid(on).c_str());
}

bool zktr_set_log_directory(char* buffer, size_t& size, const char* directory,
                            const char* base_name, bool no_scan) {
  bool ok = false;
  put_text(buffer, size, tlog_text_n::set_log_directory(directory, base_name, no_scan, ok).c_str());
  return ok;
}

void zktr_print_threads(char* buffer, size_t& size) {
  put_text(buffer, size, tlog_text_n::threads().c_str());
}

void zktr_print_stack(char* buffer, size_t& size, unsigned long thread_id) {
  // Records hold 32-bit ids, so only the low 32 bits count: 4294967301 asks for thread 5.
  put_text(buffer, size, tlog_text_n::stack(static_cast<uint32_t>(thread_id)).c_str());
}

void zktr_print_log_rank(char* buffer, size_t& size, const char* function, const char* file) {
  put_text(buffer, size, tlog_text_n::log_rank(function, file).c_str());
}

// Every program of this system on Linux is a console program.
bool zktr_is_console_application() { return true; }

void zktr_set_verbose(int on) { tlog_text_n::set_mask(true, on != 0); }

void zktr_set_print_to_debug_vew(bool on) { tlog_text_n::set_mask(false, on); }

void zktr_reset() {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  m->reset();
}

void zktr_change_pid(int process_id) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  single_writer_lock_c w(m->lock());
  m->logger().change_pid(static_cast<uint32_t>(process_id));
}

void zktr_remove_trace(unsigned long thread_id) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  m->remove_thread(static_cast<uint32_t>(thread_id));
}

void zktr_reset_thread_trace_name(const char* name) {
  trace_manager_c* m = g_zktr_manager;
  if (!m) return;
  plat::last_error_keeper_c keep;
  // Only the pointer is stored, and listings made by other threads read it, so the text must stay
  // valid until another name replaces it or the record is gone. Null brings back the registry name
  // in display_name.
  m->current_thread_record()->trace_name = name;
}

void zktr_set_callback(void (*callback)(const char* text, unsigned long level)) {
  if (trace_manager_c* m = g_zktr_manager) m->set_callback(callback);
}

void mix_trace_init(const char16_t* config_path, const char16_t* log_directory) {
  std::string path = to_utf8(config_path), dir = to_utf8(log_directory);
  // Null arguments stay null instead of turning into empty strings. Both strings live until
  // zktr_init returns.
  zktr_init(config_path ? path.c_str() : nullptr, log_directory ? dir.c_str() : nullptr);
}

void mix_trace(int level, int line, const char16_t* function, const char16_t* file,
               const char16_t* text) {
  if (!g_zktr_manager) return;
  std::string f = to_utf8(function), l = to_utf8(file), t = to_utf8(text);
  // The entry keeps pointers into f and l; being declared after them, it is destroyed first. With
  // print_enter false it writes no enter or leave line.
  zktr_entry_c entry(f.c_str(), l.c_str(), &g_mix_level, &g_mix_generation, line, false);
  // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
  entry.print_nl(static_cast<unsigned>(level), line, "%s", t.c_str());
}

void mix_trace_long_str(int level, int line, const char16_t* function, const char16_t* file,
                        const char16_t* text) {
  if (!g_zktr_manager) return;
  std::string f = to_utf8(function), l = to_utf8(file), t = to_utf8(text);
  zktr_entry_c entry(f.c_str(), l.c_str(), &g_mix_long_level, &g_mix_long_generation, line, false);
  // The text is passed unformatted, and its length counts UTF-8 bytes, not UTF-16 units: "é" is
  // one unit but 2 bytes.
  entry.print_long_string(static_cast<unsigned>(level), line, t.c_str(), t.size());
}
