// Running external programs and scripts: optionally in another account,
// optionally with standard output and standard error captured line by line,
// with a time limit and termination.
//
//   exec_c run("C:/scripts/after_sync.bat");
//   exec_c::quoted_args_c args("C:/scripts/after_sync.bat");
//   args.add_argument("C:/data/scenario 1", true);
//   if (run.execute_script(&args, true, true, false, true) && !run.wait(60, &code, nullptr))
//     run.terminate_now();
//
// The program receives its arguments as a vector, each element as it was
// added: nothing in them is interpreted by a shell. The Windows command line
// is built as well (args()), for the trace and for programs that read it.
// Program paths are engine paths; drive paths map through the host's drive
// table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "platform/process.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

class exec_c {
 public:
  // The exit code a terminated program reports (STATUS_CONTROL_C_EXIT).
  static constexpr uint32_t terminated_exit_code = 0xC000013Au;
  static constexpr uint32_t still_active = 259;

  class quoted_args_c {
   public:
    static constexpr uint32_t text_size = 4096;

    // Null gives an empty list. A program not ending in ".exe", ".com" or
    // ".bat" (with case) runs through the command processor.
    explicit quoted_args_c(const char* program);
    virtual ~quoted_args_c();
    quoted_args_c(const quoted_args_c&) = delete;
    quoted_args_c& operator=(const quoted_args_c&) = delete;

    // Quoted whole when it holds a blank; '/' becomes '\' when asked.
    bool add_argument(const char* text, bool convert_slashes);
    // The program receives text; the command line (the trace's) shows mask
    // in its place.
    bool add_secret_argument(const char* text, const char* mask);
    // Unquoted and with slashes unchanged; runs of blanks become one.
    bool add_space_separated_arguments(const char* text);

    // Bytes used, the last element's terminator included; 0 for an empty list.
    uint32_t length() const { return _length; }
    // The command line: the elements separated by single blanks.
    const char* args() const { return _args; }
    // The command processor, or "" when the program runs directly.
    const char* cmd_path() const { return _cmd_path; }
    bool uses_cmd() const { return _cmd_path[0] != 0; }
    // What the program receives: the program first, then each argument as added.
    const std::vector<std::string>& argv() const { return _argv; }

    static bool _is_executable_file(const char* text);
    static bool _is_batch_file(const char* text);
    static bool _contain_space_char(const char* text);

   private:
    bool _set_cmd_path();
    bool _add_special_quotation(const char* text);
    bool _add_args_separator();
    bool _put_entire_argument_in_quotation(const char* text, bool convert_slashes);
    // The end of the component starting at text (at a separator or the end).
    static const char* _get_space_token(const char* text);
    void _clear();

    uint32_t _length = 0;
    char _args[text_size];
    char _cmd_path[text_size];
    std::vector<std::string> _argv;
  };

  explicit exec_c(const char* program);
  virtual ~exec_c();
  exec_c(const exec_c&) = delete;
  exec_c& operator=(const exec_c&) = delete;

  void set_pipe_size(uint32_t bytes) { _pipe_size = bytes; }
  void set_trace_args(bool on) { _trace_args = on; }
  const char* program() const { return _program.c_str(); }

  // Null arguments run the program alone. Output is captured only with both
  // wait and capture; the console flag has no meaning on this host.
  bool execute_script(quoted_args_c* args, bool wait, bool capture, bool new_console, bool check_existence);
  // In the account of user (needs root); administrators' programs run in the
  // engine's own account, others' only when scripts are not reserved to
  // administrators.
  bool execute_script(const char* domain, const char* user, const char* password, quoted_args_c* args,
                      bool wait);
  // seconds -1 waits without limit. False while the program still runs.
  bool wait(int seconds, uint32_t* exit_code, bool* terminated);
  // A limit in seconds as the milliseconds a wait takes: negative is no limit,
  // one past what a wait counts (about 49 days) the longest finite wait.
  static uint32_t wait_ms(int seconds);
  bool terminate_now();
  // The captured lines once the program has finished (and was not terminated).
  bool get_output(ptr_list_ct<utl_stream_c>* out, ptr_list_ct<utl_stream_c>* err);
  // Splits captured text into lines as a 4096-byte text-mode line reader
  // does: no line ends, no empty lines, longer lines in pieces.
  static void read_from_pipe(const std::string& text, ptr_list_ct<utl_stream_c>* list);
  // Runs a script through the console script host beside the program
  // ("cscript", platform/cscript) for at most `seconds`, its output lines
  // collected. False when the host is missing (ERROR_NOT_SUPPORTED), failed
  // to start, or did not end in time (then terminated). The script's arguments
  // follow its path, each one word.
  static constexpr const char* cscript_program = "cscript";
  bool execute_vbs_script_with_cscript(const char* script, int seconds, uint32_t* exit_code,
                                       ptr_list_ct<utl_stream_c>* out, ptr_list_ct<utl_stream_c>* err,
                                       const std::vector<std::string>& args = {});

  // True for files of the Windows script host (".vbs", ".js", ".wsf" ...).
  static bool is_script_host_file(const char* path);

 private:
  bool _execute_script(quoted_args_c* args, bool new_console);
  bool _execute_script_with_rd_output(quoted_args_c* args);
  bool _create_process(quoted_args_c* args, bool capture);
  bool _wait(uint32_t ms);
  void _close_handles();

  bool _terminated = false;
  bool _finished = false;
  uint32_t _exit_code = 0;
  std::string _program;
  bool _trace_args = true;
  mtk_crit_section_c _cs;
  utl_stream_c _user;
  utl_stream_c _domain;
  utl_stream_c _password;
  plat::process_c _process;
  bool _has_token = false;
  plat::account_s _token;
  uint32_t _pipe_size = 0;
};
