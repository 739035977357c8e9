/*
 * Implements an interactive command shell that takes its lines from the console, a batch file or a
 * single start argument. go() runs the loop, and process_line() parses a line, looks it up among
 * the built-ins and then the registered tests, and runs it. While most commands run, their output
 * is also copied to a capture file, and their outcome is stored in _last_result and _results;
 * "expect" and "summary" work on what earlier commands left there. The one parser is shared by
 * reading, dispatch and the cmd_ methods, so a nested process_line(), as "r" makes, replaces its
 * content.
 */
#include "relayconf/zkshell.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "relayconf/coverage.h"
#include "utl/cmd_line.h"
#include "utl/stream.h"

namespace {

struct builtin_s {
  const char* name;
  const char* description;
};

// The position in this table is the command's index, so its order must match builtin_index_t. An
// entry added to one needs its counterpart in the other and a case in run_builtin().
constexpr builtin_s builtins[shell_c::builtin_total] = {
    {"q", "quit "},
    {"l", "lists all commands or those matching [regular_expression]"},
    {"prog", "displays general description of this program"},
    {"info", "displays program name with cmdl arguments and config file if any\n\t -v <version>; -t <shell_beginning time>"},
    {"h", "displays history list or <number> sets length of history list"},
    {"r", "repeats last command or <number>'th command"},
    {"s", "sleeps <number>MS, useful while simulating dynamic processes by batch file"},
    {"b", "executes batch commands from <filename>"},
    {"outf", "adds output file <filename> or -d deletes or -s suspends or -r restores this file"},
    {"sof",
     "sets files/chunks size output format: either D or C or F or U, where \n\t\t\"D\" standard decimal number, "
     "default,     e.g., 1234567890\n\t\t\"C\" decimal number using comma delimiter, e.g., 1,234,567,890\n\t\t\"F\" "
     "float number + single measure unit,   e.g., 1.15G\n\t\t\"U\" decimal numbers + all measure units,  e.g., "
     "1G153M384K722B\n\t -c checks parsing <formatted integer number string>\n\t -d displays current setting"},
    {"expect",
     "matches last command result and output with specified values. \n\t\t-r expected result, i.e. true or "
     "false\n\t\t-o expected string from last command output"},
    {"summary", "print summary of test cases.\n\t\t <output file name>\n"},
    {"exe", "Run the extern command.\n\t\t \n"},
};

// b_quit has to stay 0: go() leaves its loop when process_line() returns 0.
enum builtin_index_t : uint32_t {
  b_quit, b_list, b_prog, b_info, b_history, b_repeat, b_sleep, b_batch, b_outf, b_sof, b_expect, b_summary, b_exe
};

// Opens a file to read without following a link planted in its place.
FILE* open_no_follow(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  // Checked on the open descriptor, so the file tested is the one that will be read. Directories,
  // pipes and devices are turned away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "r");
  // On success the stream owns the descriptor and fclose() releases it. After a failed fdopen it
  // is still ours to close.
  if (!f) ::close(fd);
  return f;
}

// One line without its end (and a trailing "^M"); false at the end.
bool read_line(FILE* in, std::string& line) {
  line.clear();
  // fgets fills at most 1022 characters at a time, so longer lines are pieced together. A line of
  // 2000 characters arrives as 1022, then 978 with the newline.
  char piece[1023];
  bool any = false;
  while (std::fgets(piece, sizeof piece, in)) {
    // Tells an empty line from the end of the file: a bare newline gives true with line empty. A
    // last line without a newline is returned as well.
    any = true;
    line += piece;
    if (!line.empty() && line.back() == '\n') break;
  }
  if (!any) return false;
  // The order matters: the newline hides the carriage return, so "q\r\n" loses first one and then
  // the other.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "^M") == 0) line.resize(line.size() - 2);
  return true;
}

// The first character that is no white space decides. Batch reading passes '#', while the console
// passes 0, which no line from read_line() contains, so '#' starts no comment there.
bool is_blank_or_comment(const std::string& line, char comment) {
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    return c == comment || c == 26 || c == '\r';
  }
  return true;
}

std::string decimal_with_commas(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes in where the number of digits left is a multiple of three. "1234567" gets one
    // with 6 left and one with 3 left, giving "1,234,567". The i > 0 test keeps "123" from
    // starting with a comma.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

const char* shell_builtin_name(uint32_t index) { return index < shell_c::builtin_total ? builtins[index].name : nullptr; }

const char* shell_builtin_description(uint32_t index) {
  return index < shell_c::builtin_total ? builtins[index].description : nullptr;
}

// ------------------------------------------------------------------ registry

std::vector<std::unique_ptr<tdx_test_c>>& test_registry() {
  // Built on first use, so registrars that run before main, in whatever file, find a live list.
  static std::vector<std::unique_ptr<tdx_test_c>> registry;
  return registry;
}

// Case does not matter here, unlike for built-ins, which _builtin_index() compares exactly.
bool is_registered_test(const char* name) {
  if (!name) return false;
  for (const auto& t : test_registry())
    if (strcasecmp(t->full_name(), name) == 0) return true;
  return false;
}

// Matches on group and command name, while is_registered_test() goes by full_name(). A test has to
// keep the two equal, or it is found but never run.
bool run_registered_test(const char* name, cmd_parser_c& parser, multi_ascii_write_c& out) {
  if (!name) return false;
  for (const auto& t : test_registry())
    if (strcasecmp((std::string(t->group_name()) + "." + t->command_name()).c_str(), name) == 0)
      return t->run(parser, out);
  return false;
}

void print_registered_test_help(const char* name, std::string& out_text) {
  out_text.clear();
  if (!name) return;
  for (const auto& t : test_registry()) {
    if (strcasecmp(t->full_name(), name) != 0) continue;
    out_text = std::string(name) + " " + t->help_text();
    // Help texts are written inside double quotes. The first quote is erased and the last
    // character dropped, so nat.apply shows as: nat.apply Apply the changes. A text without a
    // closing quote would lose its last letter.
    const size_t quote = out_text.find('"');
    if (quote != std::string::npos) out_text.erase(quote, 1);
    if (!out_text.empty()) out_text.pop_back();
    return;
  }
}

void list_registered_tests(multi_ascii_write_c& out) {
  for (const auto& t : test_registry()) out << t->group_name() << "." << t->command_name() << "\n";
}

// ------------------------------------------------------------------- shell_c

struct shell_c::batch_s {
  FILE* file = nullptr;
  std::string path;
  // Ties the open file to the object, so resetting _batch is all it takes to close it.
  ~batch_s() {
    if (file) std::fclose(file);
  }
};

shell_c::shell_c(const char* name, const char* start_arg) : _name(name ? name : "") {
  utl_stream_c path;
  if (cfg_file_c::default_path(nullptr, path)) _cfg.read_this(path.c_str(), nullptr, true);
  // Two clocks are kept: the monotonic one measures elapsed time and is not moved by clock
  // changes, the wall clock is for display.
  _start_mono = plat::clock().mono_ms();
  _start_wall = plat::clock().wall_ms();
  if (!_out.find_sink(multi_ascii_write_c::console_name)) {
    auto* console = new sr_ascii_write_c(multi_ascii_write_c::console_name, true);
    // If the sink is not taken, it still belongs to this code and has to be deleted here.
    if (!_out.add_sink(multi_ascii_write_c::console_name, console)) delete console;
  }
  if (start_arg && *start_arg) {
    struct stat st{};
    // An argument that names something on disk is opened as a batch file. Anything else is taken
    // as one command line, which go() runs before it ends.
    if (::stat(start_arg, &st) == 0) {
      open_batch_file(start_arg);
    } else {
      _one_shot = true;
      _one_shot_line = start_arg;
    }
  }
}

shell_c::~shell_c() {
  _batch.reset();
  ::unlink(capture_file);
}

std::string shell_c::_time_text(int64_t wall_ms) {
  const int64_t seconds = wall_ms / 1000;
  struct tm t{};
  char buffer[64] = "";
  if (mix_n::localtime_r(&seconds, &t)) std::strftime(buffer, sizeof buffer, "%d/%m %H:%M:%S", &t);
  return buffer;
}

std::string shell_c::prompt() const { return std::to_string(_counter) + " > "; }

bool shell_c::print_banner() {
  _out << "\n\tWelcome to " << _name.c_str() << " Shell\n";
  _out << '"' << builtin_name(b_list) << '"' << " - " << builtin_description(b_list) << "\n";
  _out << "\t flag -h is used uniformly for all commands to display \"help\"\n";
  return _check_name_uniqquness();
}

// Compares each name with those before it, so a pair is reported once. Duplicates matter because
// _builtin_index() stops at the first match and the later command could never be called.
bool shell_c::_check_name_uniqquness() {
  bool ok = true;
  for (uint32_t i = 0; i < _builtins; ++i) {
    const char* n = builtin_name(i);
    if (!n || !*n) {
      _out << "Shell Error: Found empty comand for i = " << i << "\n";
      ok = false;
      continue;
    }
    for (uint32_t j = 0; j < i; ++j) {
      const char* m = builtin_name(j);
      if (m && std::strcmp(m, n) == 0) {
        _out << "Shell Error: Found multiple command " << '"' << n << '"' << "\n";
        ok = false;
      }
    }
  }
  return ok;
}

void shell_c::go() {
  if (_builtins == 0) {
    _out << "Error! Not initialised Shell " << _name.c_str() << "\n";
    return;
  }
  print_banner();
  if (_batch) _out << "\tBegin reading batch file " << '"' << _batch->path.c_str() << '"' << "\n";
  if (!setup()) {
    _out << "Error! Setup fails!" << "\n";
    return;
  }
  // True when the next line read is the first of a batch. t is then set once and kept, so the
  // merge at the end covers reports from the whole batch.
  bool batch_pending = true;
  int64_t t = plat::clock().wall_ms();
  // _builtins is one past the last index and stands for "no built-in", so it cannot be taken for a
  // quit.
  uint32_t r = _builtins;
  bool quit = false;
  do {
    _out << prompt().c_str();
    if (!_batch) {
      if (_one_shot) {
        process_line(_one_shot_line.c_str());
        break;
      }
      // End of input leaves the loop with quit still false. teardown() runs all the same.
      if (!read_console_line()) break;
      t = plat::clock().wall_ms();
      // Null tells process_line() that the line already sits in the parser, where
      // read_console_line() put it. t is taken after the read, so reports written while the prompt
      // was waiting are left out.
      r = process_line(nullptr);
      merge_coverage_reports(t);
    } else {
      if (batch_pending) {
        t = plat::clock().wall_ms();
        batch_pending = false;
      }
      std::string line;
      if (_next_batch_line(line)) {
        r = process_line(line.c_str());
      } else {
        // The batch is closed first, then summed up and its reports merged from its start time.
        // The same pass goes on to wait for a console line.
        _close_batch();
        on_batch_end();
        merge_coverage_reports(t);
        batch_pending = true;
        if (!read_console_line()) break;
        r = process_line(nullptr);
      }
    }
    quit = r == 0;
  } while (!quit);
  // A quit from inside a batch does not reach the end-of-batch branch, so the reports collected so
  // far are merged here.
  if (quit) merge_coverage_reports(t);
  if (!teardown()) _out << "Error! teardown fails!" << "\n";
}

// Skips blank lines and leaves the first real one in the parser. It returns no text, so
// process_line(nullptr) has to follow before the parser is used for anything else.
bool shell_c::read_console_line() {
  std::string line;
  while (read_line(_input, line)) {
    if (is_blank_or_comment(line, 0)) continue;
    _parser.reader().set_text(line.c_str(), line.size());
    return true;
  }
  return false;
}

bool shell_c::open_batch_file(const char* path) {
  if (!path) return false;
  // The former batch, its results and the case numbering are dropped before the open is tried, so
  // a failed open clears them too.
  _batch.reset();
  _results.clear();
  _case_counter = 1;
  auto batch = std::make_unique<batch_s>();
  batch->path = path;
  batch->file = open_no_follow(path);
  if (!batch->file) {
    _out << "Unable to open Batch file " << path << "\n";
    return false;
  }
  // Set only once the file is open. _next_batch_line() relies on this and uses the file without a
  // test.
  _batch = std::move(batch);
  return true;
}

bool shell_c::_next_batch_line(std::string& line) {
  while (read_line(_batch->file, line))
    if (!is_blank_or_comment(line, '#')) return true;
  return false;
}

void shell_c::_close_batch() { _batch.reset(); }

void shell_c::on_batch_end() {
  if (_results.empty()) return;
  print_summary(_out);
  // go() now waits for console input without printing a prompt of its own, and the summary has
  // pushed the earlier one away. Without results nothing was printed, so that prompt still stands.
  _out << prompt().c_str();
}

void shell_c::add_history(const std::string& line) {
  cmd_time_s entry;
  // At the limit the oldest entry is taken out and its storage reused, so the length stays
  // constant.
  if (_history.size() >= _history_limit && !_history.empty()) {
    entry = std::move(_history.front());
    _history.pop_front();
  }
  entry.text = line;
  entry.wall_ms = plat::clock().wall_ms();
  // Numbers keep rising when old entries drop out, so each stays unique for "r <number>". prompt()
  // shows the number the next recorded command will get.
  entry.number = _counter++;
  _history.push_back(std::move(entry));
}

int shell_c::_builtin_index(const std::string& command) const {
  for (uint32_t i = 0; i < _builtins; ++i) {
    const char* n = builtin_name(i);
    if (n && command == n) return static_cast<int>(i);
  }
  return -1;
}

// Runs one line, either the given text or, for null, what the parser holds. Returns the built-in's
// index, or _builtins for a registered test, a bad line or an unknown command. A return of 0 makes
// go() end, which happens for "q" and when the coverage tool cannot be reached.
uint32_t shell_c::process_line(const char* given) {
  std::string line;
  if (given) {
    line = given;
    // Batch, one-shot and repeated lines were not typed at the prompt, so they are echoed, in the
    // form shown_line() allows.
    _out << shown_line(line).c_str() << "\n";
    _parser.reader().set_text(line.c_str(), line.size());
  } else {
    for (;;) {
      const char* text = _parser.reader().text();
      line = text ? text : "";
      const size_t start = line.find_first_not_of(" \t\r\n\f\v");
      line = start == std::string::npos ? std::string() : line.substr(start);
      // A line such as "!nat" lists the recorded commands that begin with "nat" and then asks for
      // a new line. A lone "!" is too short and goes on as an ordinary command.
      if (line.size() < 2 || line[0] != '!') break;
      const std::string prefix = line.substr(1);
      uint64_t found = 0;
      for (const cmd_time_s& e : _history) {
        if (e.text.compare(0, prefix.size(), prefix) != 0) continue;
        _out << e.number << " " << _time_text(e.wall_ms).c_str() << " " << shown_line(e.text).c_str() << "\n";
        ++found;
      }
      if (found)
        _out << "\tO.K. " << found << " command" << (found == 1 ? " has " : "s have ") << "been found, "
             << "type in \"r command's number\" to repeat this one\n";
      else
        _out << "No commands beginning on " << '"' << prefix.c_str()
             << "\" have been found, type in new one\n";
      if (!read_console_line()) return _builtins;
    }
    _parser.reader().set_text(line.c_str(), line.size());
  }
  std::string bad;
  if (!_parser.parse(bad)) {
    if (!bad.empty())
      _out << "Badly formatted string: " << bad.c_str() << "\n";
    else
      _out << "Badly formatted input line\n";
    return _builtins;
  }
  const std::string command = _parser.command();
  // The command and its index are kept in locals because "r" calls process_line() again, which
  // replaces what the parser holds.
  const int index = _builtin_index(command);
  // Unknown commands end here, before the history and the results are touched.
  if (index < 0 && !is_registered_test(command.c_str())) {
    _out << "No such command: " << command.c_str() << "\n";
    return _builtins;
  }
  // "r" must stay out of the history: cmd_repeat() runs the last entry, which would then be "r"
  // itself, without end. The nested call records the repeated line.
  if (index != static_cast<int>(b_repeat)) add_history(line);
  // With -h the help is printed in place of running the command, and no result is stored.
  if (_parser.has_flag('h')) {
    if (index >= 0) {
      _out << builtin_name(index) << " - " << builtin_description(index) << "\n";
    } else {
      std::string help;
      print_registered_test_help(command.c_str(), help);
      _out << help.c_str() << "\n";
    }
  } else {
    const bool coverage = is_coverage_line(line.c_str());
    coverage_run_c run;
    bool started = false;
    if (coverage) {
      started = run.start();
      // On a time-out the command is not run, and the 0 ends the shell just like a quit. The
      // destructor of run then stops a tool that was started.
      if (!run.wait(_out)) return 0;
    }
    // "expect" and "summary" look back at the previous command. Capturing them would disturb the
    // file and the _last_result that "expect" tests.
    const bool captured = index != static_cast<int>(b_expect) && index != static_cast<int>(b_summary);
    if (captured && _out.add_file_sink(capture_file)) _capture_owner = &_out;
    const bool result = index >= 0 ? run_builtin(static_cast<uint32_t>(index))
                                   : run_registered_test(command.c_str(), _parser, _out);
    if (captured) {
      _last_result = result;
      // The sink may be gone already: under "r" the nested process_line() uses the same capture
      // name and removes it when done.
      if (_out.find_sink(capture_file)) _out.remove_current_sink();
      _capture_owner = nullptr;
    }
    // Runs after the capture sink is removed, so the tool's messages do not end up in the text
    // that "expect" searches.
    if (coverage && started) run.end(_out);
    if (index == static_cast<int>(b_expect)) {
      // The check's outcome replaces that of the command before it. A command that returned false,
      // followed by "expect -r 0", becomes st_expected and counts as a success.
      if (!_results.empty()) _results.back().status = result ? st_expected : st_false;
      // An "expect" uses up a case number without storing a result of its own: a command, its
      // "expect" and the next command are cases 1, 2 and 3.
      ++_case_counter;
    } else if (index != static_cast<int>(b_summary)) {
      _results.push_back({shown_line(line), result ? st_true : st_false, _case_counter});
      ++_case_counter;
    }
  }
  _out << "\n";
  return index >= 0 ? static_cast<uint32_t>(index) : _builtins;
}

bool shell_c::run_builtin(uint32_t index) {
  switch (index) {
    case b_quit: return cmd_quit();
    case b_list: return cmd_list();
    case b_prog: return cmd_prog();
    case b_info: return cmd_info();
    case b_history: return cmd_history();
    case b_repeat: return cmd_repeat();
    case b_sleep: return cmd_sleep();
    case b_batch: return cmd_batch();
    case b_outf: return cmd_outf();
    case b_sof: return cmd_sof();
    case b_expect: return cmd_expect();
    case b_summary: return cmd_summary();
    case b_exe: return cmd_exe();
    default: return false;
  }
}

bool shell_c::cmd_list() {
  utl_stream_c pattern;
  const bool with_c = _parser.has_flag('c');
  char row[64];
  // With a pattern just the built-ins are searched, and finding none makes the command fail.
  // Registered tests appear in the plain list alone, without -c.
  if (_parser.get_string(pattern, 0, true)) {
    bool any = false;
    for (uint32_t i = 0; i < _builtins; ++i) {
      const char* n = builtin_name(i);
      if (!n || !mix_n::regcmp(pattern.c_str(), n, true)) continue;
      any = true;
      std::snprintf(row, sizeof row, " %-8s ", n);
      _out << row;
      if (with_c) _out << "- " << builtin_description(i);
      _out << "\n";
    }
    if (!any) _out << "Found no command matching reg. expression " << '"' << pattern.c_str() << '"' << "\n";
    return any;
  }
  for (uint32_t i = 0; i < _builtins; ++i) {
    if (with_c) {
      std::snprintf(row, sizeof row, " %-8s - ", builtin_name(i));
      _out << row << builtin_description(i) << "\n";
    } else {
      _out << builtin_name(i) << "\n";
    }
  }
  if (!with_c) list_registered_tests(_out);
  return true;
}

void shell_c::print_arguments() {
  _out << "Main: ";
  for (const cmd_val_c* v = _parser.first_value(0); v; v = _parser.next_value(0)) _out << v->text().c_str() << " ";
  _out << "\n";
  auto letter = [&](char c) {
    if (!_parser.has_flag(c)) return;
    _out << "F -" << c << ": ";
    for (const cmd_val_c* v = _parser.first_value(c); v; v = _parser.next_value(c)) _out << v->text().c_str() << " ";
    _out << "\n";
  };
  for (char c = 'a'; c <= 'z'; ++c) letter(c);
  for (char c = 'A'; c <= 'Z'; ++c) letter(c);
}

bool shell_c::cmd_repeat() {
  if (_parser.values_absent(0)) {
    if (_history.empty()) return false;
    // A copy is needed, since process_line() adds to the history and may drop the very entry being
    // repeated.
    const std::string text = _history.back().text;
    process_line(text.c_str());
    return true;
  }
  int32_t n = 0;
  if (!_parser.get_int(n, 0, true)) {
    _out << "Invalid command line, command # must be set\n";
    return false;
  }
  // The test for n > 0 is there because a negative number, cast to unsigned, turns into a huge
  // value. Returning right after the nested call also matters, as that call changes the list being
  // walked.
  for (const cmd_time_s& e : _history)
    if (e.number == static_cast<uint64_t>(static_cast<int64_t>(n)) && n > 0) {
      const std::string text = e.text;
      process_line(text.c_str());
      return true;
    }
  _out << "Can't repeat command #" << n << "\n";
  return false;
}

bool shell_c::cmd_prog() {
  const char* program = cmdl_argument(0);
  _out << "Program " << (program ? program : "") << "\n";
  return true;
}

bool shell_c::cmd_info() {
  for (uint64_t i = 0; i < cmdl_count(); ++i) {
    const char* a = cmdl_argument(i);
    _out << (a ? a : "") << " ";
  }
  _out << "\n";
  _cfg.write(_out, nullptr);
  if (_parser.has_flag('v'))
    _out << "\tZK Version = " << "16" << '.' << "5" << "\n" << "\tBuild Numb = " << "7" << "\n"
         << "\tIncr. Numb = " << 4795 << "\n";
  if (_parser.has_flag('t')) _out << "\tShell Time = " << _time_text(_start_wall).c_str() << "\n";
  return true;
}

bool shell_c::cmd_history() {
  if (_parser.values_absent(0)) {
    for (const cmd_time_s& e : _history)
      _out << e.number << " " << _time_text(e.wall_ms).c_str() << " " << shown_line(e.text).c_str() << "\n";
    return true;
  }
  uint64_t n = 0;
  // The cast rejects lengths above the signed 64-bit range, where typed negative numbers would
  // land if they wrap.
  if (!_parser.get_u64(n, 0, true) || n == 0 || static_cast<int64_t>(n) < 0) {
    _out << "Bad command line format, positive \"length of history list\" must be set\n";
    return false;
  }
  while (_history.size() > n) _history.pop_front();
  // The new limit holds for later additions. The list has just been cut down to it, oldest entries
  // first.
  _history_limit = n;
  return true;
}

bool shell_c::cmd_sleep() {
  uint32_t ms = 0;
  if (!_parser.get_uint(ms, 0, true)) {
    _out << "Bad command line format\n";
    return false;
  }
  plat::sleep_for_ms(ms);
  return true;
}

bool shell_c::cmd_batch() {
  // open_batch_file() would close the file that is being read and clear its results, so a batch
  // cannot start another.
  if (_batch) {
    _out << "Unable to process many batch files simultaneously\n";
    return false;
  }
  utl_stream_c path;
  if (!_parser.get_string(path, 0, true) || !path.length()) {
    _out << "Bad command line format\n";
    return false;
  }
  return open_batch_file(path.c_str());
}

bool shell_c::cmd_outf() {
  utl_stream_c name;
  if (!_parser.get_string(name, 0, true)) {
    _out << "Bad command line format\n";
    return false;
  }
  // For a sink that exists, one of -d, -r or -s has to say what to do. A new name is added and its
  // flags are not looked at.
  if (_out.find_sink(name.c_str())) {
    if (_parser.has_flag('d')) {
      _out.find_sink(name.c_str());
      _out.remove_current_sink();
      return true;
    }
    if (_parser.has_flag('r')) {
      _out.set_active(name.c_str(), true);
      return true;
    }
    if (_parser.has_flag('s')) {
      _out.set_active(name.c_str(), false);
      return true;
    }
    return false;
  }
  // Brings the console back after "outf -d" as a real console sink, not as a file of that name.
  if (name == multi_ascii_write_c::console_name) {
    auto* console = new sr_ascii_write_c(multi_ascii_write_c::console_name, true);
    if (!_out.add_sink(multi_ascii_write_c::console_name, console)) delete console;
    return true;
  }
  return _out.add_file_sink(name.c_str());
}

std::string shell_c::format_size(uint64_t value, int32_t format) const {
  if (format == fmt_current) format = _size_format;
  // Splits the value into groups of ten bits. The top group is not masked, so it takes everything
  // from bit 40 up.
  const uint64_t b = value & 1023, k = (value >> 10) & 1023, m = (value >> 20) & 1023, g = (value >> 30) & 1023,
                 t = value >> 40;
  switch (format) {
    case fmt_comma: return decimal_with_commas(std::to_string(value));
    case fmt_float: {
      const struct {
        uint64_t whole, lower;
        char letter;
      } groups[] = {{t, g, 'T'}, {g, m, 'G'}, {m, k, 'M'}, {k, b, 'K'}};
      for (const auto& gr : groups)
        if (gr.whole) {
          utl_stream_c s;
          // The first group that is not zero gives the unit, and the one below it the fraction.
          // For 1610612736, g is 1 and m is 512, so the number is 1 + 512 / 1024 = 1.5 with the
          // letter G.
          s << static_cast<double>(gr.whole) + static_cast<double>(gr.lower) / 1024.0 << gr.letter;
          return s.c_str();
        }
      return std::to_string(b) + " ";
    }
    case fmt_units: {
      if (value == 0) return "0";
      std::string s;
      // Runs from the largest unit down and leaves out empty groups, so 1049600 becomes "1m1k".
      const std::pair<uint64_t, char> groups[] = {{t, 't'}, {g, 'g'}, {m, 'm'}, {k, 'k'}};
      for (const auto& [n, letter] : groups)
        if (n) s += std::to_string(n) + letter;
      if (b || s.empty()) s += std::to_string(b);
      return s;
    }
    // Read as signed, so a negative number parsed by cmd_sof() comes out negative again.
    default: return std::to_string(static_cast<int64_t>(value));
  }
}

bool shell_c::cmd_sof() {
  bool error = false;
  // -c only shows a number in the four formats. The current setting changes just through a
  // positional letter or through no data at all.
  if (_parser.has_flag('c')) {
    utl_stream_c text;
    if (_parser.get_string(text, 'c', true)) {
      int64_t v = 0;
      if (mix_n::parse_formatted_integer_string(text.c_str(), v)) {
        const uint64_t u = static_cast<uint64_t>(v);
        _out << "decimal:\t" << format_size(u, fmt_decimal).c_str() << "\n";
        _out << "comma delm:\t" << format_size(u, fmt_comma).c_str() << "\n";
        _out << "float unit:\t" << format_size(u, fmt_float).c_str() << "\n";
        _out << "all units:\t" << format_size(u, fmt_units).c_str() << "\n";
        _out << "\n";
      } else {
        _out << "Error, input integer string is badly formatted\n";
        error = true;
      }
    } else {
      _out << "Error, input integer string is required with flag -c\n";
      error = true;
    }
  }
  if (_parser.has_flag('d')) {
    static const char* const names[] = {"D, standard decimal number", "C, decimal number using comma delimiter",
                                        "F, float number + single measure unit", "U, decimal numbers + all measure units"};
    // The mask keeps the index inside the four names, whose order has to follow the fmt_ values.
    _out << "File size/chunk output format is " << names[_size_format & 3] << "\n";
    return !error;
  }
  const cmd_val_c* first = _parser.first_value(0);
  if (first) {
    const bool alone = !_parser.next_value(0);
    char c = 0;
    // Exactly one positional value is accepted, and the letters are matched in upper case.
    if (alone && first->get_printable(c)) {
      switch (c) {
        case 'C': _size_format = fmt_comma; break;
        case 'D': _size_format = fmt_decimal; break;
        case 'F': _size_format = fmt_float; break;
        case 'U': _size_format = fmt_units; break;
        default:
          _out << "Error! Bad format of flag -b data\n";
          error = true;
      }
    } else {
      _out << "Error! Bad format of data\n";
      error = true;
    }
  } else if (!_parser.has_flag('c')) {
    // "sof" without a letter, -c or -d goes back to the decimal default.
    _size_format = fmt_decimal;
    _out << "No data is provided, standard decimal default is set\n";
  }
  return !error;
}

bool shell_c::cmd_expect() {
  // This file holds the output of the last captured command. The check fails if it cannot be
  // opened, even when just -r is asked for.
  FILE* captured = open_no_follow(capture_file);
  if (!captured) {
    _out << "cannot open file " << capture_file << "\n";
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(captured, std::fclose);
  const bool with_r = _parser.has_flag('r'), with_o = _parser.has_flag('o');
  // With both flags, both checks have to hold: -r is tested first, and a match for -o then
  // decides.
  if (with_r) {
    int32_t n = 0;
    if (!_parser.get_int(n, 'r', true)) {
      _out << "wrong command format. -r should follow a number.\n";
      return false;
    }
    if (n != (_last_result ? 1 : 0)) {
      _out << "unexpected result. Last result: " << (_last_result ? mix_n::True : mix_n::False)
           << " Expected result: " << n << "\n";
      return false;
    }
  }
  if (with_o) {
    utl_stream_c text;
    if (!_parser.get_string(text, 'o', true)) {
      _out << "wrong command format. -o should follow a string.\n";
      return false;
    }
    std::string line;
    // Looks for the text inside single lines with case respected, so text that spans a line break
    // is not found.
    while (read_line(captured, line))
      if (line.find(text.c_str()) != std::string::npos) return true;
    _out << "no match for string: " << text.c_str() << "\n";
    return false;
  }
  // Reached only without -o. The result check has passed if there was one, and "expect" without
  // flags fails.
  return with_r;
}

void shell_c::print_summary(multi_ascii_write_c& out) {
  if (_results.empty()) return;
  std::string failures;
  uint64_t failed = 0;
  for (const result_s& r : _results) {
    // st_expected counts as a success whatever the command itself returned.
    if (r.status == st_true || r.status == st_expected) continue;
    ++failed;
    const char* label = r.status == st_bad_flags    ? "Bad flags"
                        : r.status == st_bad_params ? "Bad params"
                        : r.status == st_false      ? "False"
                                                    : "True";
    failures += " b: " + std::to_string(r.case_number) + " > " + r.line + " -> " + label + ".\n";
  }
  if (!failed) out << " b: All OK\n";
  out << "Total cases: " << static_cast<unsigned long long>(_results.size())
      << ". Successful cases: " << static_cast<unsigned long long>(_results.size() - failed)
      << ". Failure cases: " << static_cast<unsigned long long>(failed) << ".\n\n";
  out << failures.c_str();
}

bool shell_c::cmd_summary() {
  utl_stream_c file;
  if (!_parser.get_string(file, 0, true)) {
    print_summary(_out);
    return true;
  }
  const int64_t elapsed = plat::clock().mono_ms() - _start_mono;
  // A writer of its own sends the summary to the named file and leaves the shell's sinks out of
  // it.
  multi_ascii_write_c report;
  report.add_file_sink(file.c_str());
  print_summary(report);
  char millis[8];
  // The padding keeps the decimal places right: 61045 ms prints as "61.045", where plain digits
  // would give "61.45".
  std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(elapsed % 1000));
  report << "Time cost: " << static_cast<long long>(elapsed / 1000) << "." << millis << "\n\n";
  return true;
}

bool shell_c::cmd_exe() {
  utl_stream_c command;
  if (!_parser.get_string(command, 0, true)) return true;
  // The administrator's own command at the console, run as the command
  // interpreter would run it.
  plat::process_c p;
  // Waits without a time limit. Neither a failed start nor the exit status changes the result,
  // which is true in each case.
  if (p.start({"/bin/sh", "-c", command.c_str()}, plat::process_options_s{})) p.wait(plat::process_c::infinite);
  return true;
}

// Returns false when both flags are set, or when none is and one is required, and then leaves
// out_flag untouched. With neither flag and none required it succeeds and sets out_flag to 0.
bool shell_c::check_either_flag(char& out_flag, bool required, char a, char b) {
  const bool has_a = _parser.has_flag(a), has_b = _parser.has_flag(b);
  if (has_a && has_b) {
    _out << "Flags " << a << " and " << b << " unable to be set both\n";
    return false;
  }
  if (has_a || has_b) {
    out_flag = has_a ? a : b;
    return true;
  }
  if (required) {
    _out << "Either flag " << a << " or " << b << " must be set\n";
    return false;
  }
  out_flag = 0;
  return true;
}

// The same contract for three flags. The letters have to differ, as one that is passed twice would
// be counted twice and rejected.
bool shell_c::check_single_flag(char& out_flag, bool required, char a, char b, char c) {
  const char flags[] = {a, b, c};
  int set = 0;
  char which = 0;
  for (char f : flags)
    if (_parser.has_flag(f)) {
      ++set;
      which = f;
    }
  // which holds the last flag found, so it means something only when the count is exactly one.
  if (set == 1) {
    out_flag = which;
    return true;
  }
  if (set > 1) {
    _out << "Only single flag " << a << ", " << b << " or " << c << (required ? " must" : " might") << " be set\n";
    return false;
  }
  if (required) {
    _out << "Either flag " << a << " or " << b << " or " << c << " must be set\n";
    return false;
  }
  out_flag = 0;
  return true;
}
