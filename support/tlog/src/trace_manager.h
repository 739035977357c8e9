// The one process-wide trace manager: the active configuration, the log file
// writer, the reader-writer lock guarding both, the configuration generation
// that invalidates the call sites' caches, and one record per thread.
//
// Lock order: the manager's reader-writer lock, then the thread-list lock. A
// holder of the shared lock never asks for the exclusive one.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config_parser.h"
#include "logger.h"
#include "mtk/ptr_list.h"
#include "mtk/rwlock.h"
#include "tr_stream.h"

// The trace state of one thread.
struct thread_trace_s {
  // Set by a reload or reset under the manager's lock, read by the owner's trace without it.
  std::atomic<bool> on{true};
  uint16_t depth = 0;
  uint16_t stack_capacity = 0;
  uint16_t stack_count = 0;
  uint32_t thread_id = 0;    // as the thread registry reports it; 0 when not registered
  uint32_t appl_id = 0;
  char* thread_name = nullptr;  // own copy of the registry text, or "Undefined"
  // The caller's text, not copied; set by the owner, read by listings of every thread.
  std::atomic<const char*> trace_name{nullptr};
  char** stack = nullptr;
  uint32_t os_thread_id = 0;  // the system's id of the owning thread, registered or not
  // The owner's line prefix, built again in the same block for each line
  // (prefix_busy while in use: a trace from inside a line takes its own), and
  // the time text of the second last printed.
  tr_stream_c prefix;
  bool prefix_busy = false;
  int64_t time_second = -1;
  char time_text[48] = {};
  size_t time_length = 0;

  const char* display_name() const {
    const char* name = trace_name.load(std::memory_order_relaxed);
    return name ? name : thread_name;
  }
};

typedef void (*zktr_callback_t)(const char* text, unsigned long level);

class trace_manager_c {
 public:
  trace_manager_c();
  virtual ~trace_manager_c();
  trace_manager_c(const trace_manager_c&) = delete;
  trace_manager_c& operator=(const trace_manager_c&) = delete;

  single_writer_multi_reader_c& lock() { return _lock; }
  // Both only under the manager's lock.
  logger_c& logger() { return _logger; }
  config_parser_c& config() { return *_config; }

  uint32_t generation() const { return _generation.load(std::memory_order_acquire); }
  unsigned tls_index() const { return _tls_ok ? static_cast<unsigned>(_tls) : 0u; }

  // The calling thread's record, created and filled on first need.
  thread_trace_s* current_thread_record();
  // Unlinks and frees the calling thread's record.
  void thread_detach();
  // Removes the record of an ended thread (the caller's own record is
  // unlinked from its slot first).
  void remove_thread(uint32_t thread_id);

  // Stores the generation into the site word and returns the site's mask.
  unsigned refresh_site(const char* function, const char* file, unsigned* generation_word);
  unsigned user_rank_bit(const char* key);
  // True when id differs from the thread that built the last prefix; id is then stored.
  bool take_banner(uint32_t id);

  // The formatted line writer: formats into 2048 bytes, writes prefix and
  // text to the log file, then to standard output and the debugger by mask.
  // With add_line_end the text is ended by "\r\n" as if the format ended so.
  void write_formatted(unsigned level, const tr_stream_c& prefix, const char* format, va_list args,
                       bool add_line_end = false);
  void write_raw(unsigned level, const tr_stream_c& prefix, const char* text, size_t length);

  void push(thread_trace_s* t, const char* file, const char* function);
  void pop(thread_trace_s* t);

  bool load_file(const char* path, tr_stream_c& err);
  bool apply_text(const char* text, tr_stream_c& err);
  // The default configuration, no log file and no log directory, as at start.
  void reset();
  void set_init_log_directory(const char* dir) { _init_log_dir = dir ? dir : ""; }
  // Applies the configuration's logger settings (exclusive lock held).
  void apply_logger_settings(const char* dir, const char* base, bool no_scan,
                             logger_c::reopen_t rule, tr_stream_c* err);
  // Copies masks and flags from the configuration (exclusive lock held).
  void copy_settings();
  // Thread selection of every record (lock held).
  void select_all();

  void threads_text(tr_stream_c& out);
  void stack_text(tr_stream_c& out, uint32_t thread_id);

  unsigned verbose_mask() const { return _verbose.load(std::memory_order_relaxed); }
  unsigned debugger_mask() const { return _debugger.load(std::memory_order_relaxed); }
  bool print_file() const { return _print_file.load(std::memory_order_relaxed); }
  bool print_function() const { return _print_function.load(std::memory_order_relaxed); }
  bool print_line() const { return _print_line.load(std::memory_order_relaxed); }
  bool print_time() const { return _print_time.load(std::memory_order_relaxed); }
  bool keep_stack() const { return _keep_stack.load(std::memory_order_relaxed); }
  bool do_indentation() const { return _do_indentation.load(std::memory_order_relaxed); }

  zktr_callback_t callback() const { return _callback.load(std::memory_order_relaxed); }
  void set_callback(zktr_callback_t cb) { _callback.store(cb, std::memory_order_relaxed); }

 private:
  thread_trace_s* _new_record();
  void _fill(thread_trace_s* t);
  void _select(thread_trace_s* t);
  void _free_record(thread_trace_s* t);
  thread_trace_s* _find_own_record();
  void _describe(tr_stream_c& out, const thread_trace_s* t, bool with_stack);
  // A start or reload line and the settings, to the console and the debugger as their masks say.
  void _echo(const tr_stream_c& head, const tr_stream_c& dump);
  // Every thread (thread_id 0) or the one named, with or without its stack.
  void _threads_text(tr_stream_c& out, uint32_t thread_id, bool with_stack);
  void _outputs(unsigned level, const char* prefix, size_t plen, const char* text, size_t tlen);
  static void _thread_exit(void* record);

  single_writer_multi_reader_c _lock;
  logger_c _logger;
  config_parser_c* _config;
  std::atomic<uint32_t> _generation{0};
  // The thread of the last line: exchanged at each line, under no lock of its own.
  std::atomic<uint32_t> _last_thread{0};
  ptr_list_c _threads{true};
  pthread_key_t _tls{};
  bool _tls_ok = false;
  std::atomic<unsigned> _verbose{0xFFFFFFFFu};
  std::atomic<unsigned> _debugger{0xFFFFFFFFu};
  std::atomic<bool> _print_file{false};
  std::atomic<bool> _print_function{true};
  std::atomic<bool> _print_line{false};
  std::atomic<bool> _print_time{true};
  std::atomic<bool> _keep_stack{false};
  std::atomic<bool> _do_indentation{false};
  std::atomic<zktr_callback_t> _callback{nullptr};
  std::string _init_log_dir;
};

// The manager of the process: null before the library is attached and after
// it is detached. Atomic: threads read it while the process detaches.
extern std::atomic<trace_manager_c*> g_zktr_manager;

// Whether the process has threads besides the caller (which may still trace).
bool tlog_other_threads_run();

// The debugger output of the system; Linux has none, so the text is dropped.
void tlog_debugger_output(const char* text, size_t length);
