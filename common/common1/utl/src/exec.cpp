/*
 * Builds a command line and starts a program or script with it, then waits for it, ends it or
 * hands over its output. quoted_args_c keeps two forms side by side: a quoted text for tracing and
 * an argument list that the process really gets. In exec_c, execute_script starts the process,
 * wait or terminate_now records how it ended, and get_output works only after a recorded, unforced
 * end. The finished and terminated flags and the exit code are shared under _cs, which is not held
 * while the process is waited for. execute_vbs_script_with_cscript does start, wait and output in
 * one call and leaves those flags alone.
 */
#include "utl/exec.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

// Whether only local administrators may have scripts run in their name.
bool only_admin_can_run_script() { return cfg_get_bool("OnlyAdminCanRunScript", true); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool exec_is_sep(char c) { return c == '/' || c == '\\'; }

bool exec_ends_with(const char* text, const char* suffix, bool case_sensitive) {
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  // Without this test, text + n - m would point before the start of a text shorter than the
  // suffix.
  if (n < m) return false;
  return case_sensitive ? std::strcmp(text + n - m, suffix) == 0 : strcasecmp(text + n - m, suffix) == 0;
}

// Splits space-separated arguments as a program's start-up code splits its
// command line: blanks separate, double quotes group and are dropped.
void split_arguments(const char* text, std::vector<std::string>* out) {
  std::string cur;
  bool in_arg = false, quoted = false;
  for (const char* p = text; *p; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      // A quote opens an argument even if nothing follows inside it, so a "b c" "" gives three
      // arguments: a, then b c, then an empty one.
      in_arg = true;
    } else if (is_blank(*p) && !quoted) {
      if (in_arg) out->push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      cur += *p;
      in_arg = true;
    }
  }
  // The last argument has no blank after it to push it. An unclosed quote ends here too, with the
  // rest of the text in one argument.
  if (in_arg) out->push_back(cur);
}

}  // namespace

// --- exec_c::quoted_args_c ----------------------------------------------------------------

exec_c::quoted_args_c::quoted_args_c(const char* program) {
  ZKTR_ENTRY("exec_c::quoted_args_c::quoted_args_c");
  _clear();
  // With no program _length stays 0, and the add methods take that as the sign to refuse. The
  // failure path below ends in the same state.
  if (!program) return;
  bool ok;
  if (_is_executable_file(program)) {
    ok = _add_special_quotation(program);
  } else {
    _set_cmd_path();
    // The list is still empty here, so add_argument puts "/c" and the program into the text but
    // not into the list. The text then reads like cmd.exe /c program.
    ok = _add_special_quotation(_cmd_path) && add_argument("/c", false) && add_argument(program, true);
  }
  if (!ok) {
    _clear();
    return;
  }
  // The program itself runs with the arguments; the command processor of the
  // command line has no part in it here.
  _argv.assign(1, program);
}

exec_c::quoted_args_c::~quoted_args_c() = default;

void exec_c::quoted_args_c::_clear() {
  std::memset(_args, 0, sizeof _args);
  std::memset(_cmd_path, 0, sizeof _cmd_path);
  _length = 0;
  _argv.clear();
}

bool exec_c::quoted_args_c::_is_executable_file(const char* text) {
  // The suffixes are compared with case, so "run.bat" counts as executable while "RUN.BAT" takes
  // the command processor route in the constructor.
  return text && (exec_ends_with(text, ".exe", true) || exec_ends_with(text, ".com", true) || exec_ends_with(text, ".bat", true));
}

bool exec_c::quoted_args_c::_is_batch_file(const char* text) { return text && exec_ends_with(text, ".bat", true); }

bool exec_c::quoted_args_c::_contain_space_char(const char* text) {
  for (const char* p = text; p && *p; ++p)
    if (is_blank(*p)) return true;
  return false;
}

bool exec_c::quoted_args_c::_set_cmd_path() {
  ZKTR_ENTRY("exec_c::quoted_args_c::_set_cmd_path");
  const std::string dir = plat::system_directory();
  if (dir.empty() || dir.size() > 4089) {
    std::strcpy(_cmd_path, "cmd.exe");
    return true;
  }
  std::string path = dir + "\\cmd.exe";
  std::memcpy(_cmd_path, path.c_str(), path.size() + 1);
  return true;
}

// Returns the end of the component that starts at text. The search begins one character in, so two
// separators in a row give a component of one separator and the caller's loop still advances. The
// text must not be empty.
const char* exec_c::quoted_args_c::_get_space_token(const char* text) {
  const char* p = text + 1;  // the component's own separator (or first character)
  while (*p && !exec_is_sep(*p)) ++p;
  return p;
}

bool exec_c::quoted_args_c::_add_args_separator() {
  // _length counts the terminator of the last element, so _length - 1 is where the terminator
  // stands and where the blank goes. Refusing at text_size - 1 also keeps the unsigned subtraction
  // text_size - 1 - _length in the later room checks from wrapping.
  if (_length == 0 || _length >= text_size - 1) return false;
  _args[_length - 1] = ' ';
  return true;
}

bool exec_c::quoted_args_c::_put_entire_argument_in_quotation(const char* text, bool convert_slashes) {
  const size_t n = std::strlen(text);
  const bool quote = _contain_space_char(text);
  // Room is needed for the text, two quotes if it holds a blank, and the terminator. For "a b"
  // that is 3 + 2 = 5 characters, and _length grows by 6.
  const size_t need = n + (quote ? 2 : 0);
  if (text_size - 1 - _length < need) return false;
  char* p = _args + _length;
  if (quote) *p++ = '"';
  for (size_t i = 0; i < n; ++i) *p++ = convert_slashes && text[i] == '/' ? '\\' : text[i];
  if (quote) *p++ = '"';
  *p = 0;
  _length += uint32_t(need + 1);
  return true;
}

bool exec_c::quoted_args_c::_add_special_quotation(const char* text) {
  ZKTR_ENTRY("exec_c::quoted_args_c::_add_special_quotation");
  // Batch files get quotes around single path components instead of the whole path: C:\My
  // Dir\run.bat becomes C:\"My Dir"\run.bat. Other programs are quoted as one piece.
  if (!_is_batch_file(text)) return _put_entire_argument_in_quotation(text, true);
  std::string element;
  const char* p = text;
  const char* first_sep = text;
  while (*first_sep && !exec_is_sep(*first_sep)) ++first_sep;
  // What stands before the first separator, such as a drive, is copied unquoted. Without a
  // separator p stays at the start and the loop handles the whole name as one component.
  if (*first_sep) {
    element.assign(text, first_sep);
    p = first_sep;
  }
  while (*p) {
    const char* end = _get_space_token(p);
    const std::string component(p, end);
    // The component's first character stays outside the quotes; it is normally the separator,
    // turned into a backslash if need be.
    element += *p == '/' ? '\\' : *p;
    if (_contain_space_char(component.c_str()))
      element += '"' + component.substr(1) + '"';
    else
      element += component.substr(1);
    p = end;
  }
  if (text_size - 1 - _length < element.size()) return false;
  std::memcpy(_args + _length, element.c_str(), element.size() + 1);
  _length += uint32_t(element.size() + 1);
  return true;
}

bool exec_c::quoted_args_c::add_argument(const char* text, bool convert_slashes) {
  ZKTR_ENTRY("exec_c::quoted_args_c::add_argument");
  if (!text || _length == 0) return false;
  if (!_add_args_separator()) return false;
  if (!_put_entire_argument_in_quotation(text, convert_slashes)) {
    _args[_length - 1] = 0;  // the previous element stays the last
    return false;
  }
  // The list gets the text as it came, without quotes or converted slashes, since its elements are
  // already separate and need no quoting.
  if (!_argv.empty()) _argv.emplace_back(text);
  return true;
}

bool exec_c::quoted_args_c::add_secret_argument(const char* text, const char* mask) {
  if (!text || !mask) return false;
  // The mask goes into the text, which execute_script may trace, and for a moment also into the
  // list. The next step replaces that last list element with the real value, so the process
  // receives it while the trace shows the mask.
  if (!add_argument(mask, false)) return false;
  if (!_argv.empty()) _argv.back() = text;
  return true;
}

bool exec_c::quoted_args_c::add_space_separated_arguments(const char* text) {
  ZKTR_ENTRY("exec_c::quoted_args_c::add_space_separated_arguments");
  if (_length == 0) return false;
  if (!text || !*text) return true;
  std::string reduced;
  // Runs of blanks shrink to one in the text form, inside quotes as well. The list is split from
  // the untouched input further down, so a quoted "b  c" keeps both its blanks for the process.
  for (const char* p = text; *p; ++p)
    if (*p != ' ' || reduced.empty() || reduced.back() != ' ') reduced += *p;
  if (!_add_args_separator()) return false;
  if (text_size - 1 - _length < reduced.size()) {
    // The separator has already overwritten the terminator; putting it back leaves the text as it
    // was before the call.
    _args[_length - 1] = 0;
    return false;
  }
  std::memcpy(_args + _length, reduced.c_str(), reduced.size() + 1);
  _length += uint32_t(reduced.size() + 1);
  split_arguments(text, &_argv);
  return true;
}

// --- exec_c ------------------------------------------------------------------------------------

exec_c::exec_c(const char* program) : _program(program ? program : "") {}

exec_c::~exec_c() {
  ZKTR_ENTRY("exec_c::~exec_c");
  _close_handles();
  _password << char(1);
}

void exec_c::_close_handles() {
  _process.close();
  _has_token = false;
  _token = plat::account_s{};
}

bool exec_c::is_script_host_file(const char* path) {
  if (!path) return false;
  for (const char* ext : {".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh"})
    if (exec_ends_with(path, ext, false)) return true;
  const char* name = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  // The later of the two separators starts the file name. In C:\tools/wscript.exe the backslash is
  // at 2 and the slash at 8, so the name compared is wscript.exe.
  if (!name || (slash && slash > name)) name = slash;
  name = name ? name + 1 : path;
  return strcasecmp(name, "cscript.exe") == 0 || strcasecmp(name, "wscript.exe") == 0;
}

bool exec_c::execute_script(quoted_args_c* args, bool wait, bool capture, bool new_console, bool check_existence) {
  ZKTR_ENTRY("exec_c::execute_script");
  if (_program.empty()) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  // One object can run several times: the earlier process and logon token are dropped first, then
  // the flags are reset so that wait and get_output do not answer from the earlier run.
  _close_handles();
  {
    mtk_lock_c lock(&_cs);
    _terminated = false;
    _finished = false;
    _exit_code = 0;
  }
  if (_trace_args)
    ZKTR_PRINT(TR_DEBUG, "Executing [%s %s]\n", args && args->uses_cmd() ? args->cmd_path() : _program.c_str(),
               args ? args->args() : "none");
  else
    ZKTR_PRINT(TR_DEBUG, "Executing [%s]\n", _program.c_str());
  if (check_existence) {
    std::string host;
    struct stat st{};
    bool exists = plat::map_engine_path(_program, &host);
    if (exists && ::stat(host.c_str(), &st) != 0) {
      // stat reports through errno, while the trace below and the callers read the platform's last
      // error.
      plat::set_last_error_from_errno();
      exists = false;
    }
    if (!exists) {
      ZKTR_PRINT(TR_ERROR, "Unable to access script \"%s\" %d\n", _program.c_str(), int(plat::last_error()));
      return false;
    }
  }
  // The wait argument does not make this call wait; together with capture it selects the start
  // with redirected output. The caller still has to call wait() before get_output.
  if (wait && capture) return _execute_script_with_rd_output(args);
  return _execute_script(args, new_console);
}

bool exec_c::execute_script(const char* domain, const char* user, const char* password, quoted_args_c* args,
                            bool wait) {
  ZKTR_ENTRY("exec_c::execute_script");
  _domain << char(1) << (domain ? domain : "");
  _user << char(1) << (user ? user : "");
  _password << char(1) << (password ? password : "");
  return execute_script(args, wait, false, true, true);
}

bool exec_c::_execute_script(quoted_args_c* args, bool /*new_console*/) {
  ZKTR_ENTRY("exec_c::_execute_script");
  return _create_process(args, false);
}

bool exec_c::_execute_script_with_rd_output(quoted_args_c* args) {
  ZKTR_ENTRY("exec_c::_execute_script_with_rd_output");
  if (_create_process(args, true)) return true;
  ZKTR_PRINT(TR_DEBUG, "Unable to execute [%s], error %d\n", _program.c_str(), int(plat::last_error()));
  return false;
}

bool exec_c::_create_process(quoted_args_c* args, bool capture) {
  ZKTR_ENTRY("exec_c::_create_process");
  if (is_script_host_file(_program.c_str())) {
    ZKTR_PRINT(TR_ERROR, "No script host on this system to run [%s]\n", _program.c_str());
    plat::set_last_error(plat::ERROR_NOT_SUPPORTED);
    return false;
  }
  // The program path names the file that runs; the list gives what follows
  // its first element.
  std::vector<std::string> argv{_program};
  // The first list element is the program as the arguments object knows it. It is skipped because
  // _program already fills that place, and a list of one element adds nothing.
  if (args && args->argv().size() > 1) argv.insert(argv.end(), args->argv().begin() + 1, args->argv().end());
  std::string host;
  if (!plat::map_engine_path(argv[0], &host)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert script name [%s] (%d)\n", _program.c_str(), int(plat::last_error()));
    return false;
  }
  argv[0] = host;
  plat::process_options_s options;
  options.capture = capture;
  options.pipe_size = _pipe_size;

  if (_user.is_not_empty()) {
    _has_token = false;
    const bool logged_on = plat::logon_account(_domain.c_str(), _user.c_str(), _password.c_str(), &_token);
    // The password has done its work.
    _password << char(1);
    if (!logged_on) {
      ZKTR_PRINT(TR_ERROR, "Unable to log on as [%s\\%s] (%d)\n", _domain.c_str(), _user.c_str(),
                 int(plat::last_error()));
      return false;
    }
    _has_token = true;
    // An administrator account passes on to the plain start at the end, without run_as. Another
    // account is refused while the setting holds, which is its default, and otherwise the process
    // is started as that account.
    if (!_token.administrator) {
      if (only_admin_can_run_script()) {
        ZKTR_PRINT(TR_ERROR, "Only administrators may run scripts; [%s] is not one\n", _user.c_str());
        plat::set_last_error(plat::ERROR_ACCESS_DENIED);
        return false;
      }
      // options holds a pointer to _token, so the token may be cleared only after start has
      // returned.
      options.run_as = &_token;
      const bool ok = _process.start(argv, options);
      ZKTR_PRINT(TR_DEBUG, "CreateProcessAsUser success ? %d", int(ok));
      _has_token = false;
      _token = plat::account_s{};
      return ok;
    }
  }
  return _process.start(argv, options);
}

bool exec_c::_wait(uint32_t ms) {
  ZKTR_ENTRY("exec_c::_wait");
  // Nothing was started, so there is nothing to wait for; the flags and exit code stay as
  // execute_script left them.
  if (!_process.started()) return true;
  const bool ended = _process.wait(ms);
  if (ended) ZKTR_PRINT(TR_USER3, "%s has finished\n", _program.c_str());
  uint32_t code = 0;
  if (!_process.exit_code(&code)) {
    // A wait that ran out still counts as success if an exit code can be had by now. An ended
    // process without a readable code is recorded with 0.
    if (!ended) return false;
    code = 0;
  }
  ZKTR_PRINT(TR_USER3, "Its exit status %d\n", int(code));
  mtk_lock_c lock(&_cs);
  _finished = true;
  _exit_code = code;
  return true;
}

uint32_t exec_c::wait_ms(int seconds) {
  if (seconds < 0) return plat::process_c::infinite;
  // Wider first: seconds * 1000 wraps past 4294967 s to a short wait.
  const uint64_t ms = uint64_t(seconds) * 1000u;
  // A long finite wait must not turn into the infinite value, so it is cut to one below it. 60
  // seconds give 60000; a negative number has already asked for the infinite wait.
  return ms < plat::process_c::infinite ? uint32_t(ms) : plat::process_c::infinite - 1;
}

bool exec_c::wait(int seconds, uint32_t* exit_code, bool* terminated) {
  ZKTR_ENTRY("exec_c::wait");
  bool done;
  {
    mtk_lock_c lock(&_cs);
    // The lock covers just this look at the flags. Holding it through _wait would keep
    // terminate_now on another thread from ending the process being waited for.
    done = _finished || _terminated;
  }
  if (!done) {
    // On a timeout the caller's exit_code and terminated are left untouched.
    if (!_wait(wait_ms(seconds))) return false;
  }
  mtk_lock_c lock(&_cs);
  if (exit_code) *exit_code = _exit_code;
  if (terminated) *terminated = _terminated;
  return true;
}

bool exec_c::terminate_now() {
  ZKTR_ENTRY("exec_c::terminate_now");
  {
    mtk_lock_c lock(&_cs);
    if (_finished || _terminated) return true;
  }
  // A wait of 0 catches a process that ended by itself, which is then recorded as finished and not
  // as terminated.
  if (!_process.started() || _wait(0)) return true;
  {
    mtk_lock_c lock(&_cs);
    // Set before the process is ended, so that get_output already refuses and a new wait() returns
    // at once.
    _terminated = true;
  }
  bool result = _process.terminate(terminated_exit_code);
  uint32_t code = still_active;
  if (result) {
    ZKTR_PRINT(TR_DEBUG, "%s was terminated\n", _program.c_str());
    // The end may show with a delay, so the exit code is asked for up to three times with waits of
    // 100 ms between.
    for (int i = 0; i < 3 && !_process.exit_code(&code); ++i) _process.wait(100);
  } else {
    ZKTR_PRINT(TR_DEBUG, "Unable to terminate %s\n", _program.c_str());
  }
  // An exit code settles the matter even if terminate failed, since the process is then gone
  // either way.
  if (_process.exit_code(&code)) {
    ZKTR_PRINT(TR_USER3, "%s has exit with %d\n", _program.c_str(), int(code));
    mtk_lock_c lock(&_cs);
    _finished = true;
    _exit_code = code;
    return true;
  }
  return result;
}

void exec_c::read_from_pipe(const std::string& text, ptr_list_ct<utl_stream_c>* list) {
  if (!list) return;
  // Text mode: CR LF reads as LF.
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) t += text[i];
  constexpr size_t line_buffer = 4096;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t end = pos;
    // A piece takes at most 4095 characters, line end included. A line of 5000 characters
    // therefore arrives as two entries, of 4095 and 905.
    while (end < t.size() && end - pos < line_buffer - 1) {
      if (t[end++] == '\n') break;
    }
    size_t n = end - pos;
    if (n && t[pos + n - 1] == '\n') --n;
    if (n && t[pos + n - 1] == '\r') --n;
    // Empty lines add no entry. This also covers a line of exactly 4095 characters, whose line
    // feed is left alone in the next piece.
    if (n) list->append(new utl_stream_c(t.c_str() + pos, n));
    pos = end;
  }
}

bool exec_c::get_output(ptr_list_ct<utl_stream_c>* out, ptr_list_ct<utl_stream_c>* err) {
  ZKTR_ENTRY("exec_c::get_output");
  {
    mtk_lock_c lock(&_cs);
    // The caller must have seen wait() succeed first; output of a process ended by terminate_now
    // is not given out.
    if (!_finished || _terminated) return false;
  }
  if (!_process.capturing()) return false;
  std::string o, e;
  if (!_process.take_output(&o, &e)) return false;
  read_from_pipe(o, out);
  read_from_pipe(e, err);
  return true;
}

bool exec_c::execute_vbs_script_with_cscript(const char* script, int seconds, uint32_t* exit_code,
                                             ptr_list_ct<utl_stream_c>* out, ptr_list_ct<utl_stream_c>* err,
                                             const std::vector<std::string>& args) {
  ZKTR_ENTRY("exec_c::execute_vbs_script_with_cscript");
  // The console script host lies beside the program (platform/cscript).
  const std::string host = plat::program_file_dir() + "/" + cscript_program;
  if (!script || !*script || ::access(host.c_str(), X_OK) != 0) {
    ZKTR_PRINT(TR_ERROR, "No script host on this system to run [%s]\n", script ? script : "");
    plat::set_last_error(plat::ERROR_NOT_SUPPORTED);
    return false;
  }
  _close_handles();
  plat::process_options_s options;
  options.capture = true;
  options.pipe_size = _pipe_size;
  // The script acts for this host: the host root goes along.
  std::vector<std::string> argv = {host, "//nologo", "//hostroot:" + plat::host_root(), script};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!_process.start(argv, options)) {
    ZKTR_PRINT(TR_ERROR, "Unable to start the script host for [%s] (%d)\n", script, int(plat::last_error()));
    return false;
  }
  if (!_process.wait(wait_ms(seconds))) {
    ZKTR_PRINT(TR_ERROR, "The script [%s] did not end within %d seconds\n", script, seconds);
    _process.terminate(terminated_exit_code);
    // After the forced end the process is waited for without limit, and its output is taken and
    // dropped. The caller gets false with exit_code and both lists unchanged.
    _process.wait(plat::process_c::infinite);
    std::string o, e;
    _process.take_output(&o, &e);
    return false;
  }
  uint32_t code = 0;
  _process.exit_code(&code);
  // A script that ends with a nonzero code still counts as a successful call, so callers have to
  // look at the code themselves.
  if (exit_code) *exit_code = code;
  std::string o, e;
  if (!_process.take_output(&o, &e)) return false;
  if (out) read_from_pipe(o, out);
  if (err) read_from_pipe(e, err);
  return true;
}
