// The exported trace functions: initialise tracing, reload or change the
// configuration, move the log, query the state of tracing, name threads and
// write lines from code that has no trace entry.
//
// Text results: the caller passes a buffer (may be null) and its size. The
// needed size (length + 1) is always stored in size; the text is copied only
// when the buffer is large enough, otherwise a given buffer gets "".
#pragma once
#include <cstddef>

void zktr_init(const char* config_path, const char* log_directory);
bool zktr_reparse_file(char* buffer, size_t& size, const char* path);
bool zktr_parse_buffer(char* buffer, size_t& size, const char* text);
void zktr_config_content(char* buffer, size_t& size);
void zktr_get_log_filename(char* buffer, size_t& size);
void zktr_add_PID_to_log_fn(char* buffer, size_t& size, bool on);
bool zktr_set_log_directory(char* buffer, size_t& size, const char* directory,
                            const char* base_name, bool no_scan);
void zktr_print_threads(char* buffer, size_t& size);
void zktr_print_stack(char* buffer, size_t& size, unsigned long thread_id);
void zktr_print_log_rank(char* buffer, size_t& size, const char* function, const char* file);
bool zktr_is_console_application();
void zktr_set_print_to_debug_vew(bool on);
void zktr_remove_trace(unsigned long thread_id);
void zktr_reset_thread_trace_name(const char* name);
void zktr_set_callback(void (*callback)(const char* text, unsigned long level));
// Puts tracing back as the process started: the default configuration, the
// log file closed, its directory forgotten (the next one is found again
// under the host root then in force), no callback. For a process that runs
// independent jobs one after another, such as a test program.
void zktr_reset();

// Exported under their plain names. Texts are UTF-16.
extern "C" {
void mix_trace_init(const char16_t* config_path, const char16_t* log_directory);
void mix_trace(int level, int line, const char16_t* function, const char16_t* file,
               const char16_t* text);
void mix_trace_long_str(int level, int line, const char16_t* function, const char16_t* file,
                        const char16_t* text);
void zktr_change_pid(int process_id);
void zktr_set_verbose(int on);
}
