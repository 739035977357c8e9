#include "platform/scm.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "platform/signal_stack.h"
#include "platform/utf.h"
#include "platform/win_error.h"

extern char** environ;

namespace plat::scm {
namespace {

std::string services_dir() { return host_path("services"); }
std::string record_path(const std::string& name) { return services_dir() + "/" + name + ".svc"; }
std::string status_path(const std::string& name) { return services_dir() + "/" + name + ".status"; }

// Service names become file names: letters, digits, '_', '-', '.' only.
// '$' as Windows names instances' services ("MSSQL$SALES"); systemd units
// cannot carry it (create_service refuses it there).
bool valid_name(const std::string& name) {
  // At most 256 bytes. A leading '.' is kept for the lock files in the same directory, so ".lock"
  // and ".dblock" cannot be service names.
  if (name.empty() || name.size() > 256 || name[0] == '.' || name[0] == '$') return false;
  for (char c : name)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '$')) return false;
  return true;
}

// A name with a path separator or a control character is no name at all (123);
// any other name the records cannot hold is no installed service (1060).
bool fail_bad_name(const std::string& name) {
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return fail_with_error(ERROR_INVALID_NAME);
  return fail_with_error(ERROR_SERVICE_DOES_NOT_EXIST);
}

bool is_pending(uint32_t state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
         state == SERVICE_PAUSE_PENDING;
}

// ---- the stand-in's record -------------------------------------------------------

using record_s = service_record_s;

// The start time of a running process; 0 when it does not exist or has ended
// (a zombie not reaped yet has ended too).
unsigned long long process_start_time(long pid) {
  char state = 0;
  uint64_t start = 0;
  if (!process_stat(pid, &state, &start) || state == 'Z' || state == 'X' || state == 'x') return 0;
  return start;
}

// A pid alone may have been given to a new process since; the start time tells the two apart. A
// recorded start time of 0 means the process had already ended when it was looked up, so it is not
// alive.
bool service_process_alive(const record_s& r) {
  return r.pid > 0 && r.pid_start != 0 && process_start_time(r.pid) == r.pid_start;
}

// A record whose process has gone is a stopped service, whoever reads it.
void settle_ended_process(record_s* r) {
  // pid 0 marks a service without a process, whose state is moved by scripts and controls, so it
  // stays as it is. The change is made in memory; it reaches the file when a caller stores the
  // record.
  if (r->pid == 0 || service_process_alive(*r)) return;
  r->status.current_state = SERVICE_STOPPED;
  r->status.check_point = 0;
  r->pending_left = 0;
  r->pid = 0;
  r->pid_start = 0;
  r->kill_at = 0;
}

// Not recursive: code that holds a records_lock_c must use the helpers that expect it held, such
// as load and start_locked, and not the public calls, which would lock it again.
std::mutex record_lock;

// The records' lock: the mutex between this process's threads, a lock file
// beside the records between processes (two engine tools changing one
// record). Held only over record files, never over a wait for a service.
class records_lock_c {
 public:
  records_lock_c() : _threads(record_lock), _file(open_lock()) {}
  // False with the last error set when the lock file could not be taken.
  bool held() const {
    if (_file->open()) return true;
    set_last_error(_error);
    return false;
  }

 private:
  std::unique_ptr<lock_file_c> open_lock() {
    const std::string path = services_dir() + "/.lock";  // no service name starts with '.'
    auto lock = std::make_unique<lock_file_c>(path, 0644);
    // On a fresh host root the directory is missing; only then is it made and the lock tried
    // again.
    if (!lock->open() && errno == ENOENT && make_dirs(services_dir())) lock = std::make_unique<lock_file_c>(path, 0644);
    if (!lock->open()) _error = win_error_from_errno(errno);
    return lock;
  }
  std::lock_guard<std::mutex> _threads;
  // Must stay above _file: members are initialised in this order, and open_lock, run for _file,
  // writes _error. Below it, the initialiser would put 0 over the error. Destruction runs the
  // other way, so the file lock goes before the mutex.
  uint32_t _error = 0;
  std::unique_ptr<lock_file_c> _file;
};

// The error "services/script" holds for this call of this service, counted
// down; 0 when none. Record lock held.
uint32_t scripted_error(const char* call, const std::string& name) {
  const std::string path = services_dir() + "/script";
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<call_script_s> lines = parse_call_script(text);
  for (call_script_s& l : lines) {
    // The first line with this call, this name and a count left wins. A count of 2 fails two
    // calls, going to 1 and then 0, and later calls skip the line.
    if (l.call != call || l.service != name || l.count == 0) continue;
    --l.count;
    write_file_atomic(path, format_call_script(lines), 0644);
    return l.error;
  }
  return 0;
}

// The scripted failure of a call: false with the error set.
bool scripted_ok(const char* call, const std::string& name) {
  const uint32_t e = scripted_error(call, name);
  return e == 0 || fail_with_error(e);
}

}  // namespace

// Splits at blanks and tabs outside quotes. A run of backslashes is special only before a quote:
// a\\\"b, with three of them, gives the single word a\"b, while C:\dir keeps its backslash. An
// empty pair of quotes gives an empty word, and an open quote runs to the end of the text.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') ++n, ++i;
      in_word = true;
      if (i < text.size() && text[i] == '"') {
        word.append(n / 2, '\\');
        if (n % 2) word.push_back('"'), ++i;  // the quote itself, taken
      } else {
        word.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      in_word = true;
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      word.push_back(c);
    }
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Writes one field per line, the key, a blank and the value, for parse_service_record to read
// back. Optional fields are left out when empty or at their default, and the parser then keeps the
// value a new service_record_s has, so the two functions must change together.
std::string format_service_record(const service_record_s& r) {
  std::ostringstream o;
  o << "name " << r.config.name << "\n"
    << "display " << r.config.display_name << "\n"
    << "command " << r.config.command_line << "\n"
    << "type " << r.config.service_type << "\n"
    << "start " << r.config.start_type << "\n"
    << "error " << r.config.error_control << "\n";
  // One line each: a line end would start another field.
  auto one_line = [](const std::string& t) { return t.substr(0, t.find_first_of("\r\n")); };
  if (!r.config.description.empty()) o << "desc " << one_line(r.config.description) << "\n";
  if (!r.config.account.empty()) o << "account " << one_line(r.config.account) << "\n";
  if (r.config.granted_access != SERVICE_ALL_ACCESS) {
    char mask[16];
    // Hex with its 0x prefix; the parser reads this field with base 0, so a decimal number written
    // by hand works too.
    std::snprintf(mask, sizeof mask, "0x%x", r.config.granted_access);
    o << "access " << mask << "\n";
  }
  for (const auto& d : r.config.dependencies) o << "depend " << d << "\n";
  if (r.scripted) o << "script " << r.script.pending_queries << " " << r.script.error << "\n";
  if (r.pending_left) o << "pending_left " << r.pending_left << "\n";
  if (r.pending.stop || r.pending.pause || r.pending.resume)
    o << "pending " << r.pending.stop << " " << r.pending.pause << " " << r.pending.resume << "\n";
  if (r.pending.wait_hint) o << "wait_hint " << r.pending.wait_hint << "\n";
  if (r.status.check_point) o << "checkpoint " << r.status.check_point << "\n";
  o
    << "state " << r.status.current_state << "\n"
    << "win32_exit " << r.status.win32_exit_code << "\n"
    << "specific_exit " << r.status.service_specific_exit_code << "\n";
  for (const auto& p : r.params) o << "param " << p << "\n";
  if (r.pid) o << "pid " << r.pid << " " << r.pid_start << "\n";
  if (r.config.run_process) o << "process 1\n";
  if (r.kill_at > 0) o << "kill_at " << r.kill_at << "\n";
  return o.str();
}

// Reads what format_service_record wrote, and records written by hand. Unknown keys are ignored, a
// missing field keeps its default, and param and depend lines may repeat, their order kept. A
// value that is no number reads as 0.
service_record_s parse_service_record(std::string_view text) {
  service_record_s out;
  service_record_s* r = &out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto num = [&] { return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)); };
    if (key == "name") r->config.name = value;
    else if (key == "display") r->config.display_name = value;
    else if (key == "command") r->config.command_line = value;
    else if (key == "type") r->config.service_type = num();
    else if (key == "start") r->config.start_type = num();
    else if (key == "error") r->config.error_control = num();
    else if (key == "desc") r->config.description = value;
    else if (key == "account") r->config.account = value;
    else if (key == "state") r->status.current_state = num();
    else if (key == "win32_exit") r->status.win32_exit_code = num();
    else if (key == "specific_exit") r->status.service_specific_exit_code = num();
    else if (key == "param") r->params.push_back(value);
    else if (key == "depend") {
      // A name that create_service would refuse is dropped here, since dependency names are later
      // turned into record paths.
      if (valid_name(value)) r->config.dependencies.push_back(value);
    }
    else if (key == "access") r->config.granted_access = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    else if (key == "pending_left") r->pending_left = num();
    else if (key == "wait_hint") r->pending.wait_hint = num();
    else if (key == "checkpoint") r->status.check_point = num();
    else if (key == "pending") {
      char* end = nullptr;
      // Each strtoul moves end past its number for the next one, so "2 0 1" gives stop 2, pause 0
      // and resume 1. Missing numbers read as 0.
      r->pending.stop = static_cast<uint32_t>(std::strtoul(value.c_str(), &end, 10));
      r->pending.pause = static_cast<uint32_t>(std::strtoul(end, &end, 10));
      r->pending.resume = static_cast<uint32_t>(std::strtoul(end, nullptr, 10));
    }
    else if (key == "script") {
      char* end = nullptr;
      r->scripted = true;
      r->script.pending_queries = static_cast<uint32_t>(std::strtoul(value.c_str(), &end, 10));
      r->script.error = static_cast<uint32_t>(std::strtoul(end, nullptr, 10));
    }
    else if (key == "process") r->config.run_process = value == "1";
    else if (key == "kill_at") {
      const long long at = std::strtoll(value.c_str(), nullptr, 10);
      r->kill_at = at > 0 ? at : 0;
    }
    else if (key == "pid") {
      char* end = nullptr;
      r->pid = std::strtol(value.c_str(), &end, 10);
      r->pid_start = std::strtoull(end, nullptr, 10);
    }
  }
  r->status.service_type = r->config.service_type;
  // A record with no state line, or with state 0, is a stopped service.
  if (r->status.current_state == 0) r->status.current_state = SERVICE_STOPPED;
  return out;
}

namespace {

std::string serialize(const record_s& r) { return format_service_record(r); }

// Reads a record and settles it, so callers see STOPPED for a service whose process is gone even
// while the file says otherwise. It fails when the record cannot be opened, which create_service
// uses as its test that a name is free.
bool load(const std::string& name, record_s* r) {
  std::ifstream in(record_path(name), std::ios::binary);
  if (!in) return fail_with_error(ERROR_SERVICE_DOES_NOT_EXIST);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *r = parse_service_record(text);
  settle_ended_process(r);
  return true;
}

// Writes the whole record again, so a caller must have loaded it under the same hold of the lock,
// or it would undo a change made in between.
bool store(const record_s& r) {
  if (!make_dirs(services_dir())) return set_last_error_from_errno(), false;
  return write_file_atomic(record_path(r.config.name), serialize(r), 0644);
}

// ---- systemd ---------------------------------------------------------------------

// Runs the program from an argument vector (no shell); true when it exits 0.
bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child starts with no signal blocked (the engine blocks its stop signals).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // Found through PATH. A failed start is reported as ERROR_FILE_NOT_FOUND whatever its cause; a
  // non-zero exit or a death by signal gives ERROR_SERVICE_SPECIFIC_ERROR.
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail_with_error(ERROR_FILE_NOT_FOUND);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return set_last_error_from_errno(), false;
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
  return fail_with_error(ERROR_SERVICE_SPECIFIC_ERROR);
}

bool systemctl(const char* verb, const std::string& name) {
  return run_program({"systemctl", verb, name + ".service"});
}

bool must_be_root() {
  if (::geteuid() == 0) return true;
  return fail_with_error(ERROR_ACCESS_DENIED);
}

}  // namespace

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET.
bool notify_systemd(const std::string& text) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || !*sock) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(sock);
  if (len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, sock, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The address length covers just the name's bytes. In an abstract name each further byte, zeros
  // too, would count as part of it and miss the socket.
  ssize_t n = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

namespace {

// ---- the dispatched service ----------------------------------------------------

struct dispatch_s {
  std::string name;
  backend_t backend = backend_standin;
  // Atomic because the service's thread may store it while the watcher's thread reads it for a
  // stop signal.
  std::atomic<handler_t> handler{nullptr};
};
// Set by start_service_ctrl_dispatcher for as long as service_main runs, one service at a time in
// a process. It is set before the watcher starts and deleted after the watcher has ended, so
// on_stop_signal does not meet a freed object.
dispatch_s* dispatched = nullptr;

// Runs on the watcher's thread, not in a signal handler, so the service's handler may lock and
// allocate. With no handler registered yet, nothing is called.
void on_stop_signal(int) {
  if (!dispatched) return;
  if (handler_t h = dispatched->handler.load()) h(SERVICE_CONTROL_STOP);
}

// ---- stop signals ----------------------------------------------------------------

struct watcher_s {
  std::thread thread;
  int signal_fd = -1;
  // An eventfd that end_stop_signal_watcher writes to, so that a poll without a time-out returns.
  int wake_fd = -1;
  void (*on_stop)(int) = nullptr;
};
std::mutex watcher_lock;
watcher_s* watcher = nullptr;

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The watcher's thread: the first stop signal calls on_stop, and a second one ends the process
// even if the service has not finished stopping. on_stop runs on this same thread, so a second
// signal is seen only after it returns.
void watch(watcher_s* w) {
  plat::signal_stack_c signal_stack;
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{w->signal_fd, POLLIN, 0}, {w->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal, so ending wins when both are ready.
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (::read(w->signal_fd, &info, sizeof info) != sizeof info) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (stopping) {
      // The second signal: end now, by that signal.
      ::signal(sig, SIG_DFL);
      // The signal is blocked in this thread too, so it has to be unblocked before raise can
      // deliver it. The _exit below covers the case that the process survives, with the code a
      // shell would show: 143 for SIGTERM, which is 15.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      ::_exit(128 + sig);
    }
    stopping = true;
    if (w->on_stop) w->on_stop(sig);
  }
}

}  // namespace

// Read anew on each call. The first word of services/backend decides; an unknown word, an empty
// file or none falls through to whether systemd runs this machine, which its /run/systemd/system
// directory shows.
backend_t backend() {
  std::ifstream in(host_path("services/backend"));
  std::string word;
  if (in >> word) {
    if (word == "systemd") return backend_systemd;
    if (word == "standin") return backend_standin;
  }
  struct stat st{};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) ? backend_systemd : backend_standin;
}

std::string systemd_unit_path(const std::string& name) { return "/etc/systemd/system/" + name + ".service"; }

namespace {

// systemd expands "%x" specifiers and "$NAME" variables in unit values.
std::string unit_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '$') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

// A quoted word of a unit line.
std::string unit_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : unit_escape(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// Expects a display name, command line and host root without line breaks; create_service checks
// that first. With Type=notify systemd takes the unit as started when READY=1 arrives, which
// set_service_status sends for SERVICE_RUNNING, so a program that does not report is not seen as
// started.
std::string systemd_unit_text(const service_config_s& c) {
  std::ostringstream o;
  o << "[Unit]\n"
    << "Description=" << unit_escape(c.display_name) << "\n"
    << "After=network-online.target\n"
    << "Wants=network-online.target\n\n"
    << "[Service]\n"
    << "Type=notify\n"
    << "NotifyAccess=all\n"
    << "ExecStart=" << unit_escape(c.command_line) << "\n";
  // systemd does not pass on the environment of the process that creates the service, so a host
  // root set here has to travel in the unit.
  if (const char* root = std::getenv(host_root_env); root && *root)
    o << "Environment=" << unit_quote(std::string(host_root_env) + "=" + root) << "\n";
  o << "KillMode=mixed\n"
    << "TimeoutStopSec=300\n"
    << "Restart=no\n\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return o.str();
}

bool create_service(const service_config_s& config) {
  if (!valid_name(config.name)) return fail_with_error(ERROR_INVALID_NAME);
  if (config.name.find('$') != std::string::npos && backend() == backend_systemd)
    return fail_with_error(ERROR_INVALID_NAME);
  // A line break would start a new line of the unit or of the record.
  const char* root = std::getenv(host_root_env);
  if (has_line_break(config.display_name) || has_line_break(config.command_line) ||
      (root && has_line_break(root)))
    return fail_with_error(ERROR_INVALID_PARAMETER);
  // A dependency the record could not read back would be lost, or start a field.
  for (const std::string& d : config.dependencies)
    if (!valid_name(d)) return fail_with_error(ERROR_INVALID_PARAMETER);
  if (backend() == backend_systemd) {
    if (!must_be_root()) return false;
    struct stat st{};
    if (::stat(systemd_unit_path(config.name).c_str(), &st) == 0) return fail_with_error(ERROR_SERVICE_EXISTS);
    if (!write_file_atomic(systemd_unit_path(config.name), systemd_unit_text(config), 0644)) return false;
    if (!run_program({"systemctl", "daemon-reload"})) return false;
    return config.start_type == SERVICE_AUTO_START ? systemctl("enable", config.name) : true;
  }
  records_lock_c l;
  if (!l.held() || !scripted_ok("create", config.name)) return false;
  record_s r;
  // A successful load means the name is taken. This test and the store below share one hold of the
  // lock, so two creators cannot both find the name free.
  if (load(config.name, &r)) return fail_with_error(ERROR_SERVICE_EXISTS);
  r = record_s{};
  r.config = config;
  r.status.current_state = SERVICE_STOPPED;
  return store(r);
}

namespace {

// "services/journal", when a test made it, gets a line per start and stop.
void journal(const char* verb, const std::string& name) {
  const std::string path = services_dir() + "/journal";
  // Only an existing journal is written to; append mode alone would create one.
  if (::access(path.c_str(), F_OK) != 0) return;
  std::ofstream(path, std::ios::app) << verb << " " << name << "\n";
}

// Runs a real process's command line; the program reports its own states.
// Another thread reaps it (process_c::close), so it never lingers as a zombie
// of this process. Record lock held: the child closes the lock file on exec.
bool start_process(record_s* r) {
  // The program gets its service name in service_env, which start_service_ctrl_dispatcher compares
  // with the name it is given. A program that has already ended gets pid_start 0 and is settled as
  // stopped at the next load.
  const std::vector<std::string> argv = split_command_line(r->config.command_line);
  if (argv.empty()) return fail_with_error(ERROR_PATH_NOT_FOUND);
  process_c child;
  process_options_s options;
  options.environment.push_back(std::string(service_env) + "=" + r->config.name);
  // The service belongs to this host root, which its own calls must find.
  options.environment.push_back(std::string(host_root_env) + "=" + host_root());
  options.default_signals = true;
  if (!child.start(argv, options)) return false;
  r->pid = child.pid();
  r->pid_start = process_start_time(r->pid);
  child.close();
  return true;
}

// Starts one stand-in service, the stopped services it needs first; `depth`
// bounds a chain that a hand-written record made circular. Record lock held.
bool start_locked(const std::string& name, const std::vector<std::string>& args, int depth) {
  record_s r;
  if (!load(name, &r)) return false;
  if (r.config.start_type == SERVICE_DISABLED) return fail_with_error(ERROR_SERVICE_DISABLED);
  if (r.status.current_state != SERVICE_STOPPED) return fail_with_error(ERROR_SERVICE_ALREADY_RUNNING);
  // A dependency in any state but STOPPED is taken as started, even one still pending.
  for (const std::string& d : r.config.dependencies) {
    record_s dep;
    // With a and b needing each other, neither is stored as started on the way down, so the
    // recursion goes on until depth 65 fails here and each level above it fails in turn.
    if (depth > 64 || !load(d, &dep)) return fail_with_error(ERROR_SERVICE_DEPENDENCY_DELETED);
    if (dep.status.current_state == SERVICE_STOPPED && !start_locked(d, {}, depth + 1))
      return fail_with_error(ERROR_SERVICE_DEPENDENCY_FAIL);
  }
  // Checked after the dependencies, so they stay started when the scripted error stops this
  // service.
  if (r.scripted && r.script.error) return fail_with_error(r.script.error);
  r.params = args;
  r.status.current_state = SERVICE_START_PENDING;
  r.status.win32_exit_code = r.status.service_specific_exit_code = 0;
  r.status.check_point = 0;
  if (r.scripted) {
    // With 2 pending queries the next two status queries answer START_PENDING and the third
    // RUNNING; with 0 the service is RUNNING at once. Without a script the state waits for the
    // program's own report.
    r.pending_left = r.script.pending_queries;
    if (r.pending_left == 0) r.status.current_state = SERVICE_RUNNING;
  }
  r.kill_at = 0;
  // The process starts before its record is stored, but the records' lock is still held: the
  // child's dispatcher has to wait for it and then finds its params, and its first status report
  // cannot be overwritten by the store below.
  if (r.config.run_process && !start_process(&r)) return false;
  if (!store(r)) return false;
  journal("start", name);
  return true;
}

// SIGKILL to a stopping process past its time-out, and its process group
// (the programs it started) while it still leads one; waits a little for it
// to end so the answer can say stopped.
void kill_overdue_process(const record_s& r) {
  if (!service_process_alive(r)) return;
  const pid_t pid = static_cast<pid_t>(r.pid);
  // Opened before the kill, so it goes on naming this process even if the pid is given away
  // afterwards. Without a pidfd the signals still go out but nothing waits.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A negative pid addresses a whole process group. The test makes sure that the group of that
  // number is the one this process leads.
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  if (pidfd < 0) return;
  if (service_process_alive(r)) plat::clock().wait_fd(pidfd, POLLIN, plat::clock().mono_ms() + 2000);
  ::close(pidfd);
}

// Every installed stand-in service in name order. Record lock held.
std::vector<record_s> load_all() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(services_dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() > 4 && file.compare(file.size() - 4, 4, ".svc") == 0 && valid_name(file.substr(0, file.size() - 4)))
        names.push_back(file.substr(0, file.size() - 4));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<record_s> all;
  for (const std::string& name : names) {
    record_s r;
    if (load(name, &r)) all.push_back(std::move(r));  // else removed meanwhile
  }
  return all;
}

// The services that need `name`, each after those that need it (post-order).
void dependents_of(const std::vector<record_s>& all, const std::string& name, std::vector<std::string>* seen,
                   std::vector<const record_s*>* out) {
  // seen is marked before the recursion, which ends cycles and keeps a service that needs the name
  // in two ways from being listed twice. If b needs a and c needs b, asking for a puts out c, then
  // b. out points into all, which must outlive it.
  for (const record_s& r : all) {
    const auto& deps = r.config.dependencies;
    if (std::find(deps.begin(), deps.end(), name) == deps.end()) continue;
    if (std::find(seen->begin(), seen->end(), r.config.name) != seen->end()) continue;
    seen->push_back(r.config.name);
    dependents_of(all, r.config.name, seen, out);
    out->push_back(&r);
  }
}

// The installed services that need `name`, in stopping order; seen gets their names.
std::vector<record_s> dependents_locked(const std::string& name, std::vector<std::string>* seen) {
  const std::vector<record_s> all = load_all();
  // Starting with the name itself keeps a circular record from listing the service as its own
  // dependent. Later names are appended, so it is still in front when it is erased.
  seen->assign(1, name);
  std::vector<const record_s*> needing;
  dependents_of(all, name, seen, &needing);
  seen->erase(seen->begin());
  std::vector<record_s> out;
  for (const record_s* r : needing) out.push_back(*r);
  return out;
}

}  // namespace

bool start_service(const std::string& name, const std::vector<std::string>& args) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) return must_be_root() && systemctl("start", name);
  // Each argument is one line of the record.
  for (const std::string& a : args)
    if (has_line_break(a)) return fail_with_error(ERROR_INVALID_PARAMETER);
  records_lock_c l;
  if (!l.held() || !scripted_ok("start", name)) return false;
  return start_locked(name, args, 0);
}

// Replaces the whole list; an empty one clears it. The new names need not be installed: a missing
// one shows as an error when the service is started.
bool change_service_dependencies(const std::string& name, const std::vector<std::string>& dependencies) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) return fail_with_error(ERROR_NOT_SUPPORTED);
  for (const std::string& d : dependencies)
    if (!valid_name(d)) return fail_with_error(ERROR_INVALID_PARAMETER);
  records_lock_c l;
  if (!l.held() || !scripted_ok("change", name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  std::vector<std::string> seen;
  // seen gets the direct and indirect dependents. If b needs a, letting a need b would close a
  // circle that start_locked could not resolve.
  dependents_locked(name, &seen);
  for (const std::string& d : dependencies)
    if (d == name || std::find(seen.begin(), seen.end(), d) != seen.end())
      return fail_with_error(ERROR_CIRCULAR_DEPENDENCY);
  r.config.dependencies = dependencies;
  return store(r);
}

// Lists direct and indirect dependents in the order in which to stop them. Loading the service
// itself just tests that it exists.
bool enum_dependent_services(const std::string& name, uint32_t state_mask,
                             std::vector<service_entry_info_s>* dependents) {
  dependents->clear();
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) return fail_with_error(ERROR_NOT_SUPPORTED);
  records_lock_c l;
  if (!l.held()) return false;
  record_s self;
  if (!load(name, &self)) return false;
  std::vector<std::string> seen;
  for (const record_s& r : dependents_locked(name, &seen)) {
    const bool active = r.status.current_state != SERVICE_STOPPED;
    if ((active && (state_mask & SERVICE_ACTIVE)) || (!active && (state_mask & SERVICE_INACTIVE)))
      dependents->push_back({r.config, r.status.current_state});
  }
  return true;
}

bool query_service_status(const std::string& name, service_status_s* status) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) {
    struct stat st{};
    if (::stat(systemd_unit_path(name).c_str(), &st) != 0) return fail_with_error(ERROR_SERVICE_DOES_NOT_EXIST);
    *status = service_status_s{};
    status->service_type = SERVICE_WIN32_OWN_PROCESS;
    status->current_state =
        run_program({"systemctl", "--quiet", "is-active", name + ".service"}) ? SERVICE_RUNNING : SERVICE_STOPPED;
    return true;
  }
  records_lock_c l;
  if (!l.held() || !scripted_ok("query", name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  // The kill time set by control_service is acted on here only. If the process still lives after
  // the kill, the record keeps STOP_PENDING and kill_at, and the next query tries again.
  if (r.kill_at > 0 && r.status.current_state == SERVICE_STOP_PENDING && plat::clock().mono_ms() >= r.kill_at) {
    kill_overdue_process(r);
    settle_ended_process(&r);
    if (!store(r)) return false;
  }
  // A scripted pending state counts its answers down, each with a higher
  // check point, then takes the state it was heading for.
  if (is_pending(r.status.current_state) && r.pending_left > 0) {
    ++r.status.check_point;
    r.status.wait_hint = r.pending.wait_hint;
    *status = r.status;
    // The answer was copied before this step, so the last pending answer still says pending. A
    // scripted stop with pending_left 1 answers STOP_PENDING at check point 1 and stores STOPPED
    // for the next query.
    if (--r.pending_left == 0) {
      const uint32_t s = r.status.current_state;
      r.status.current_state = s == SERVICE_STOP_PENDING ? SERVICE_STOPPED
                               : s == SERVICE_PAUSE_PENDING ? SERVICE_PAUSED
                                                            : SERVICE_RUNNING;
      r.status.check_point = 0;
      r.status.wait_hint = 0;
    }
    if (!store(r)) return false;
  } else {
    *status = r.status;
  }
  // A service process that died without reporting is stopped.
  if (r.pid && !service_process_alive(r)) status->current_state = SERVICE_STOPPED;
  return true;
}

// Turns generic rights into the service rights they stand for. Bits that are already specific pass
// through, and the generic bits are dropped, so that open_service compares service rights with
// service rights.
uint32_t map_service_access(uint32_t desired) {
  constexpr uint32_t read_control = 0x20000;
  uint32_t mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (desired & GENERIC_READ)
    mapped |= read_control | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (desired & GENERIC_WRITE) mapped |= read_control | SERVICE_CHANGE_CONFIG;
  if (desired & GENERIC_EXECUTE)
    mapped |= read_control | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (desired & GENERIC_ALL) mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

bool open_service(const std::string& name, uint32_t desired_access) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) {
    struct stat st{};
    return ::stat(systemd_unit_path(name).c_str(), &st) == 0 || fail_with_error(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  records_lock_c l;
  if (!l.held() || !scripted_ok("open", name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  // One missing bit is enough: a record that grants only SERVICE_QUERY_STATUS refuses
  // GENERIC_READ, which also asks for SERVICE_QUERY_CONFIG.
  if (map_service_access(desired_access) & ~r.config.granted_access) return fail_with_error(ERROR_ACCESS_DENIED);
  return true;
}

namespace {
// The stand-in's record of a service changed by edit and stored, under the
// records' lock; the systemd backend keeps no such record.
template <class Edit>
bool edit_record(const std::string& name, Edit edit) {
  // There is no scripted_ok on this path, so setting up a script neither meets nor uses up a
  // scripted failure. edit runs with the lock held and must not call anything that takes it.
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) return fail_with_error(ERROR_NOT_SUPPORTED);
  records_lock_c l;
  if (!l.held()) return false;
  record_s r;
  if (!load(name, &r)) return false;
  edit(r);
  return store(r);
}
}  // namespace

bool set_start_script(const std::string& name, const start_script_s& script) {
  return edit_record(name, [&](record_s& r) {
    // Even a script of zeros counts: it makes the service RUNNING at once when it is started.
    r.scripted = true;
    r.script = script;
  });
}

bool query_service_config(const std::string& name, service_config_s* config) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) return fail_with_error(ERROR_NOT_SUPPORTED);
  records_lock_c l;
  if (!l.held() || !scripted_ok("config", name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  *config = r.config;
  return true;
}

bool enum_services(std::vector<service_entry_info_s>* services, uint32_t type_mask) {
  services->clear();
  if (backend() == backend_systemd) return fail_with_error(ERROR_NOT_SUPPORTED);
  records_lock_c l;
  // The call is about no single service, so script lines name it "*", which valid_name refuses for
  // a real one.
  if (!l.held() || !scripted_ok("enum", "*")) return false;
  for (const record_s& r : load_all()) {
    if ((r.config.service_type & type_mask) == 0) continue;
    services->push_back({r.config, r.status.current_state});
  }
  return true;
}

// Begins a transition; where a process or a pending count is involved, the service's own reports
// or later queries complete it. The systemd branch has to return before the records' lock is
// taken, since it calls query_service_status, which has its own locking.
bool control_service(const std::string& name, uint32_t control, service_status_s* status, uint32_t kill_after_ms) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE && control != SERVICE_CONTROL_PAUSE &&
      control != SERVICE_CONTROL_CONTINUE)
    return fail_with_error(ERROR_INVALID_PARAMETER);
  if (backend() == backend_systemd) {
    if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) return fail_with_error(ERROR_NOT_SUPPORTED);
    if (control == SERVICE_CONTROL_STOP && !(must_be_root() && systemctl("stop", name))) return false;
    return query_service_status(name, status);
  }
  records_lock_c l;
  if (!l.held()) return false;
  // Interrogate shares the script word "query" with query_service_status, but it leaves a pending
  // count as it is.
  const char* call = control == SERVICE_CONTROL_STOP    ? "stop"
                     : control == SERVICE_CONTROL_PAUSE ? "pause"
                     : control == SERVICE_CONTROL_CONTINUE ? "continue"
                                                           : "query";
  if (!scripted_ok(call, name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  const uint32_t state = r.status.current_state;
  if (control == SERVICE_CONTROL_STOP) {
    if (state == SERVICE_STOPPED) return fail_with_error(ERROR_SERVICE_NOT_ACTIVE);
    // A scripted stop under way refuses another. A real process that is stopping has no
    // pending_left, so it gets a further SIGTERM; in a process that runs the watcher above, that
    // second signal ends it.
    if (state == SERVICE_STOP_PENDING && r.pending_left > 0) return fail_with_error(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    const std::vector<record_s> all = load_all();
    for (const record_s& o : all) {
      const auto& deps = o.config.dependencies;
      // Only direct dependents are looked at, and any state but STOPPED blocks the stop. The
      // caller stops them first, in the order enum_dependent_services gives.
      if (o.status.current_state != SERVICE_STOPPED && std::find(deps.begin(), deps.end(), name) != deps.end())
        return fail_with_error(ERROR_DEPENDENT_SERVICES_RUNNING);
    }
    r.status.check_point = 0;
    r.pending_left = 0;
    if (service_process_alive(r) && ::kill(static_cast<pid_t>(r.pid), SIGTERM) == 0) {
      // The service reports its own way down to STOPPED; one we started is
      // killed if it has not gone by the caller's time-out.
      r.status.current_state = SERVICE_STOP_PENDING;
      // Limited to services that start_process runs. With a time-out of 5000 and the clock at
      // 20000, a query from 25000 on kills the process.
      if (r.config.run_process) r.kill_at = plat::clock().mono_ms() + kill_after_ms;
    } else if (r.pending.stop > 0) {
      r.status.current_state = SERVICE_STOP_PENDING;
      r.pending_left = r.pending.stop;
    } else {
      r.status.current_state = SERVICE_STOPPED;
      r.pid = 0;
      r.pid_start = 0;
    }
    if (!store(r)) return false;
    journal("stop", name);
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    if (state == SERVICE_STOPPED) return fail_with_error(ERROR_SERVICE_NOT_ACTIVE);
    if (is_pending(state)) return fail_with_error(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    const bool pause = control == SERVICE_CONTROL_PAUSE;
    // Pausing a paused service, or continuing a running one, succeeds without a change or a
    // journal line.
    if (state == (pause ? SERVICE_RUNNING : SERVICE_PAUSED)) {
      const uint32_t count = pause ? r.pending.pause : r.pending.resume;
      r.status.check_point = 0;
      r.pending_left = count;
      // A pending.pause of 0 pauses at once; 3 gives PAUSE_PENDING for three queries, then PAUSED.
      r.status.current_state = count == 0          ? (pause ? SERVICE_PAUSED : SERVICE_RUNNING)
                               : pause ? SERVICE_PAUSE_PENDING
                                       : SERVICE_CONTINUE_PENDING;
      if (!store(r)) return false;
      journal(call, name);
    }
  }
  if (status) *status = r.status;
  return true;
}

bool change_service_config(const std::string& name, const config_change_s& c) {
  if (!valid_name(name)) return fail_bad_name(name);
  // SERVICE_NO_CHANGE is the highest 32-bit value, so it needs its own test ahead of the range.
  if (c.start_type != SERVICE_NO_CHANGE && c.start_type > SERVICE_DISABLED) return fail_with_error(ERROR_INVALID_PARAMETER);
  if ((c.command_line && has_line_break(*c.command_line)) || (c.account && has_line_break(*c.account)) ||
      (c.display_name && has_line_break(*c.display_name)) || (c.description && has_line_break(*c.description)))
    return fail_with_error(ERROR_INVALID_PARAMETER);
  if (backend() == backend_systemd) {
    if (c.command_line || c.account || c.password || c.dependencies || c.display_name || c.description)
      return fail_with_error(ERROR_NOT_SUPPORTED);
    if (c.start_type == SERVICE_NO_CHANGE) return true;
    // The values below automatic start are the boot and system starts, which are refused here.
    if (c.start_type < SERVICE_AUTO_START) return fail_with_error(ERROR_NOT_SUPPORTED);
    return must_be_root() && systemctl(c.start_type == SERVICE_AUTO_START ? "enable" : "disable", name);
  }
  if (c.dependencies) {
    for (const std::string& d : *c.dependencies)
      if (!valid_name(d)) return fail_with_error(ERROR_INVALID_PARAMETER);
  }
  records_lock_c l;
  if (!l.held() || !scripted_ok("change", name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  if (c.dependencies) {
    std::vector<std::string> seen;
    dependents_locked(name, &seen);
    for (const std::string& d : *c.dependencies)
      if (d == name || std::find(seen.begin(), seen.end(), d) != seen.end())
        return fail_with_error(ERROR_CIRCULAR_DEPENDENCY);
    r.config.dependencies = *c.dependencies;
  }
  // Boot and system starts are drivers' (Windows answers 87 for a program).
  if ((c.start_type == SERVICE_BOOT_START || c.start_type == SERVICE_SYSTEM_START) &&
      (r.config.service_type & SERVICE_DRIVER) == 0)
    return fail_with_error(ERROR_INVALID_PARAMETER);
  if (c.start_type != SERVICE_NO_CHANGE) r.config.start_type = c.start_type;
  if (c.command_line) r.config.command_line = *c.command_line;
  // The account only: the stand-in keeps no password.
  if (c.account) r.config.account = *c.account;
  if (c.display_name) r.config.display_name = *c.display_name;
  if (c.description) r.config.description = *c.description;
  return store(r);
}

namespace {

// The handle of lock_service_database. An fd of -1 is a handle with no lock file behind it, as the
// systemd backend gives.
struct db_lock_s {
  int fd = -1;
};

}  // namespace

void* lock_service_database() {
  if (backend() == backend_systemd) return new db_lock_s;
  {
    // The records' lock covers just the scripted failure and is let go before .dblock is tried.
    // Taking it also makes the services directory if it is missing, which the open below needs.
    records_lock_c l;
    if (!l.held() || !scripted_ok("lock", "*")) return nullptr;
  }
  // Non-blocking: a held lock is an answer (1055), not a wait.
  const std::string path = services_dir() + "/.dblock";
  // A program started meanwhile must not inherit the descriptor: its copy would keep the lock
  // after unlock_service_database closed this one. O_CLOEXEC sees to that.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  // flock belongs to the open file, so a second call in this same process is refused too, and the
  // kernel drops the lock if the process ends without unlocking.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) set_last_error(ERROR_SERVICE_DATABASE_LOCKED);
    else set_last_error(win_error_from_errno(e));
    return nullptr;
  }
  auto* lock = new db_lock_s;
  lock->fd = fd;
  return lock;
}

bool unlock_service_database(void* handle) {
  if (!handle) return fail_with_error(ERROR_INVALID_HANDLE);
  auto* lock = static_cast<db_lock_s*>(handle);
  // Closing the descriptor releases the lock. The handle is freed here, so it may be passed once
  // only.
  if (lock->fd >= 0) ::close(lock->fd);
  delete lock;
  return true;
}

bool set_pending_script(const std::string& name, const pending_script_s& script) {
  return edit_record(name, [&](record_s& r) { r.pending = script; });
}

bool delete_service(const std::string& name) {
  if (!valid_name(name)) return fail_bad_name(name);
  if (backend() == backend_systemd) {
    if (!must_be_root()) return false;
    const std::string unit = systemd_unit_path(name);
    struct stat st{};
    if (::stat(unit.c_str(), &st) != 0) return fail_with_error(ERROR_SERVICE_DOES_NOT_EXIST);
    // The result is not used: a unit that could not be disabled is still removed.
    systemctl("disable", name);
    if (::unlink(unit.c_str()) != 0) return set_last_error_from_errno(), false;
    return run_program({"systemctl", "daemon-reload"});
  }
  records_lock_c l;
  if (!l.held() || !scripted_ok("delete", name)) return false;
  record_s r;
  if (!load(name, &r)) return false;
  if (::unlink(record_path(name).c_str()) != 0) return set_last_error_from_errno(), false;
  ::unlink(status_path(name).c_str());
  return true;
}

// ---- running as a service ----------------------------------------------------

bool start_service_ctrl_dispatcher(const std::string& name, service_main_t service_main) {
  const backend_t b = backend();
  const char* env = std::getenv(b == backend_systemd ? "NOTIFY_SOCKET" : service_env);
  if (!env || !*env || (b == backend_standin && name != env) || dispatched || !valid_name(name))
    return fail_with_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  std::vector<std::string> args{name};
  if (b == backend_standin) {
    records_lock_c l;
    if (!l.held()) return false;
    record_s r;
    if (!load(name, &r)) return fail_with_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The params stored by start_service follow the name, which is argument 0 as on Windows.
    args.insert(args.end(), r.params.begin(), r.params.end());
  }
  dispatched = new dispatch_s;
  dispatched->name = name;
  dispatched->backend = b;
  // Comes before the service thread: it blocks the stop signals in this thread, and a new thread
  // inherits that mask. A thread with them open could take the signal away from the signalfd.
  if (!start_stop_signal_watcher(on_stop_signal)) {
    delete dispatched;
    dispatched = nullptr;
    return fail_with_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  std::vector<std::u16string> wide;
  for (const auto& a : args) wide.push_back(utf8_to_utf16(a));
  std::vector<char16_t*> argv;
  // Taken only after wide is complete: growing the vector can move its strings, and a short string
  // may keep its characters inside itself.
  for (auto& w : wide) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::thread service([&] {
    plat::signal_stack_c signal_stack;
    service_main(static_cast<uint32_t>(args.size()), argv.data());
  });
  service.join();
  // Joins the watcher before dispatched is deleted, since on_stop_signal reads it.
  end_stop_signal_watcher();
  delete dispatched;
  dispatched = nullptr;
  return true;
}

void* register_service_ctrl_handler(const std::string& name, handler_t handler) {
  if (!dispatched || dispatched->name != name) {
    set_last_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // A later registration replaces the handler. The handle returned is the dispatched service
  // itself, good until the dispatcher returns.
  dispatched->handler.store(handler);
  return dispatched;
}

bool set_service_status(void* handle, const service_status_s& s) {
  if (!handle || handle != dispatched) return fail_with_error(ERROR_INVALID_HANDLE);
  if (dispatched->backend == backend_systemd) {
    std::string text;
    switch (s.current_state) {
      case SERVICE_START_PENDING: text = "STATUS=Starting"; break;
      case SERVICE_RUNNING: text = "READY=1\nSTATUS=Running"; break;
      case SERVICE_STOP_PENDING: text = "STOPPING=1\nSTATUS=Stopping"; break;
      case SERVICE_STOPPED:
        text = "STATUS=Stopped\nEXIT_STATUS=" + std::to_string(s.win32_exit_code);
        break;
      default: text = "STATUS=State " + std::to_string(s.current_state);
    }
    return notify_systemd(text) || fail_with_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  records_lock_c l;
  if (!l.held()) return false;
  record_s r;
  if (!load(dispatched->name, &r)) return false;
  r.status.current_state = s.current_state;
  if (s.current_state == SERVICE_STOPPED) {
    // The process may still be cleaning up when it reports STOPPED. Clearing pid and kill_at keeps
    // a later query from killing it.
    r.pid = 0;
    r.pid_start = 0;
    r.kill_at = 0;
  } else {
    // The reporting process becomes the service's process, so one that start_process did not
    // launch is tracked too.
    r.pid = ::getpid();
    r.pid_start = process_start_time(r.pid);
  }
  r.status.win32_exit_code = s.win32_exit_code;
  r.status.service_specific_exit_code = s.service_specific_exit_code;
  if (!store(r)) return false;
  char line[160];
  std::snprintf(line, sizeof line, "type=0x%x state=%u controls=%u win32=%u specific=%u checkpoint=%u wait=%u\n",
                s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                s.service_specific_exit_code, s.check_point, s.wait_hint);
  std::ofstream out(status_path(dispatched->name), std::ios::app | std::ios::binary);
  out << line;
  out.flush();
  return static_cast<bool>(out) || fail_with_error(ERROR_WRITE_FAULT);
}

// ---- stop signals ----------------------------------------------------------------

void block_stop_signals() {
  // Covers the calling thread and the threads it makes later. Call it before other threads start:
  // SIGTERM or SIGINT reaching a thread that has them open ends the process by default.
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_stop_signal_watcher(void (*on_stop)(int)) {
  std::lock_guard<std::mutex> l(watcher_lock);
  if (watcher) return fail_with_error(ERROR_BUSY);
  // A signalfd receives only signals that are blocked; an open one would take its normal action
  // instead.
  block_stop_signals();
  sigset_t set = stop_set();
  auto* w = new watcher_s;
  w->on_stop = on_stop;
  w->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  w->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (w->signal_fd < 0 || w->wake_fd < 0) {
    set_last_error_from_errno();
    if (w->signal_fd >= 0) ::close(w->signal_fd);
    if (w->wake_fd >= 0) ::close(w->wake_fd);
    delete w;
    return false;
  }
  w->thread = std::thread(watch, w);
  watcher = w;
  return true;
}

// Does nothing when no watcher runs. It must not be called from on_stop, which runs on the very
// thread joined here. The stop signals stay blocked afterwards.
void end_stop_signal_watcher() {
  watcher_s* w;
  {
    std::lock_guard<std::mutex> l(watcher_lock);
    // The pointer is taken out under the lock and the join done outside it, so of two callers just
    // one gets the watcher to free.
    w = watcher;
    watcher = nullptr;
  }
  if (!w) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(w->wake_fd, &one, sizeof one);
  // Joined before the descriptors are closed: the thread polls them, and a closed number could be
  // reused for another file.
  if (w->thread.joinable()) w->thread.join();
  ::close(w->signal_fd);
  ::close(w->wake_fd);
  delete w;
}

}  // namespace plat::scm
