// The scoped trace entry every function opens first, and the level bits.
//
//   void utl_stream_c::grow(size_t n) {
//     ZKTR_ENTRY("utl_stream_c::grow");
//     ZKTR_PRINT(TR_ERROR, "cannot grow by %zu\r\n", n);
//   }
//
// The two static words per call site cache which levels that site writes; they
// are recomputed only when the trace configuration changes.
#pragma once
#include <cstdarg>
#include <cstddef>

enum zktr_level_t : unsigned {
  TR_TRACE = 1,
  TR_FATAL = 2,
  TR_ERROR = 4,
  TR_WARNING = 8,
  TR_LOG = 16,
  TR_NOTE = 32,
  TR_VAR = 64,
  TR_DEBUG = 128,
  TR_DEVELOPMENT = 256,
  TR_QA = 512,
  TR_USER1 = 1024,
  TR_USER2 = 2048,
  TR_USER3 = 4096,
  TR_SNC = 8192,
};

struct thread_trace_s;
class trace_manager_c;
class tr_stream_c;

class zktr_entry_c {
 public:
  zktr_entry_c(const char* function, const char* file, unsigned* level_cache,
               unsigned* generation_cache, int line, bool print_enter);
  virtual ~zktr_entry_c();
  zktr_entry_c(const zktr_entry_c&) = default;
  zktr_entry_c& operator=(const zktr_entry_c&) = default;

  void print(unsigned level, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void print_nl(unsigned level, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void print_long_string(unsigned level, int line, const char* text, size_t length);
  void print_user_defined(const char* key, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void print_user_defined_nl(const char* key, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void print_user_defined_long_string(const char* key, const char* text, size_t length);
  bool is_set(unsigned level, int line = 0);
  bool is_set_user_defined(const char* key);

 private:
  void _check_init2();
  void _refresh_site();
  void _create_trace_buffer(bool add_line_end, unsigned level, const char* level_name, int line,
                            const char* format, va_list args);
  void _create_prefix(tr_stream_c& out, int line, const char* level_name);
  void _print_level(bool add_line_end, unsigned level, int line, const char* format,
                    va_list args);
  void _print_user(bool add_line_end, const char* key, const char* format, va_list args);
  // Whether this site and thread trace the level, or the user-defined key
  // (its bit, 0 when not); m is the live manager.
  bool _level_on(trace_manager_c* m, unsigned level);
  unsigned _user_bit(trace_manager_c* m, const char* key);

  unsigned* _level_cache;
  unsigned* _generation_cache;
  const char* _function;
  const char* _file;
  int _line;
  thread_trace_s* _thread = nullptr;
  bool _first_line_pending = true;
  bool _print_enter;
  bool _initialised = false;
  bool _pushed = false;  // this entry put a frame on the thread's stack
};

#define ZKTR_ENTRY(function_name)                                                   \
  static unsigned zktr_site_level_ = 14, zktr_site_generation_ = 0;                 \
  zktr_entry_c zktr(function_name, __FILE_NAME__, &zktr_site_level_, &zktr_site_generation_, \
                    __LINE__, true)

// Writes one formatted line through the function's entry.
#define ZKTR_PRINT(level, ...) zktr.print((level), __LINE__, __VA_ARGS__)
#define ZKTR_PRINT_NL(level, ...) zktr.print_nl((level), __LINE__, __VA_ARGS__)
#define ZKTR_IS_SET(level) zktr.is_set((level), __LINE__)
