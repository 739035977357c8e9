#include "platform/process.h"

#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/last_error.h"
#include "platform/signal_stack.h"
#include "platform/win_error.h"

extern char** environ;

namespace plat {

// --- /proc --------------------------------------------------------------------------

bool process_stat(long pid, char* state, uint64_t* start_ticks) {
  if (pid <= 0) return false;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The name may hold spaces and parentheses, so the fields start after the last ')'.
  // A read racing the process's end fails (ESRCH): the process is gone.
  char text[1024];
  ssize_t n;
  do n = ::read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  if (!close || close[1] != ' ' || !close[2]) return false;
  const char* p = close + 2;
  *state = *p;
  // Field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  char* end = nullptr;
  *start_ticks = std::strtoull(p, &end, 10);
  return end != p;
}

// --- accounts --------------------------------------------------------------------------

namespace {

bool logon_failure() {
  set_last_error(ERROR_LOGON_FAILURE);
  return false;
}

bool local_domain(const char* domain) {
  if (!domain || !*domain || std::strcmp(domain, ".") == 0) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  if (strcasecmp(domain, host) == 0) return true;
  const char* dot = std::strchr(host, '.');
  return dot && std::strlen(domain) == size_t(dot - host) && strncasecmp(domain, host, size_t(dot - host)) == 0;
}

using crypt_r_t = char* (*)(const char*, const char*, struct crypt_data*);

crypt_r_t crypt_function() {
  static crypt_r_t fn = [] {
    void* lib = ::dlopen("libcrypt.so.1", RTLD_NOW);
    return lib ? reinterpret_cast<crypt_r_t>(::dlsym(lib, "crypt_r")) : nullptr;
  }();
  return fn;
}

bool same_text(const char* a, const char* b) {
  const size_t n = std::strlen(a), m = std::strlen(b);
  unsigned char diff = n == m ? 0 : 1;
  for (size_t i = 0; i < n && i < m; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool logon_account(const char* domain, const char* user, const char* password, account_s* out) {
  if (::geteuid() != 0) {
    set_last_error(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  if (!user || !*user || !password || !local_domain(domain)) return logon_failure();
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* pwp = nullptr;
  if (::getpwnam_r(user, &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) return logon_failure();
  std::string hash = pw.pw_passwd ? pw.pw_passwd : "";
  std::vector<char> sbuf(16384);
  struct spwd sp{};
  struct spwd* spp = nullptr;
  if (::getspnam_r(user, &sp, sbuf.data(), sbuf.size(), &spp) == 0 && spp && spp->sp_pwdp) hash = spp->sp_pwdp;
  // A locked account or one without a password cannot log on.
  if (hash.empty() || hash[0] == '!' || hash[0] == '*' || hash == "x") return logon_failure();
  const crypt_r_t crypt_r_fn = crypt_function();
  if (!crypt_r_fn) return logon_failure();
  auto data = std::make_unique<struct crypt_data>();
  const char* computed = crypt_r_fn(password, hash.c_str(), data.get());
  if (!computed || computed[0] == '*' || !same_text(computed, hash.c_str())) return logon_failure();

  account_s a;
  a.name = pw.pw_name;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  int n = 64;
  a.groups.resize(size_t(n));
  while (::getgrouplist(a.name.c_str(), a.gid, a.groups.data(), &n) < 0) a.groups.resize(size_t(n) + 16);
  a.groups.resize(size_t(n));
  a.administrator = a.uid == 0;
  for (const gid_t g : a.groups) {
    if (g == 0) a.administrator = true;
    std::vector<char> gbuf(16384);
    struct group gr{};
    struct group* grp = nullptr;
    if (::getgrgid_r(g, &gr, gbuf.data(), gbuf.size(), &grp) == 0 && grp && grp->gr_name) {
      const std::string name = grp->gr_name;
      if (name == "sudo" || name == "wheel" || name == "admin") a.administrator = true;
    }
  }
  if (out) *out = a;
  return true;
}

// --- processes -----------------------------------------------------------------------------

namespace {

constexpr uint64_t kDefaultOutputLimit = uint64_t{16} << 20;

}  // namespace

struct process_c::state_s {
  // One captured stream: its first part whole, then the latest bytes.
  struct capture_s {
    size_t head_room = 0, tail_room = 0;
    std::string head, tail;
    uint64_t left_out = 0;

    void bound(uint64_t limit) {
      if (!limit) limit = kDefaultOutputLimit;
      limit = std::min<uint64_t>(limit, SIZE_MAX / 4);
      head_room = size_t(limit / 2);
      tail_room = size_t(limit - limit / 2);
    }
    void trim(size_t keep) {
      if (tail.size() <= keep) return;
      left_out += tail.size() - keep;
      tail.erase(0, tail.size() - keep);
    }
    void add(const char* p, size_t n) {
      const size_t to_head = std::min(n, head_room - head.size());
      head.append(p, to_head);
      tail.append(p + to_head, n - to_head);
      trim(2 * tail_room);  // cut now and then, not at every read
    }
    std::string take() {
      trim(tail_room);
      std::string r = std::move(head);
      if (left_out) r += "\n[" + std::to_string(left_out) + " bytes of output left out]\n";
      r += tail;
      clear();
      return r;
    }
    void clear() {
      head.clear();
      head.shrink_to_fit();
      tail.clear();
      tail.shrink_to_fit();
      left_out = 0;
    }
  };

  std::mutex m;
  std::condition_variable cv;
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  int status = 0;
  bool killed = false;
  uint32_t kill_code = 0;
  bool capture = false;
  bool drained = false;
  bool taken = false;
  bool discard = false;  // nobody will take the output any more
  capture_s out, err;
  std::thread drainer;

  ~state_s() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Under m: collects the exit status when the process has ended.
  bool poll_exit() {
    if (reaped) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = r == pid ? st : 0;
    }
    return reaped;
  }
};

namespace {

// Reads both pipes until both are closed.
void drain(std::shared_ptr<process_c::state_s> s, int out_fd, int err_fd) {
  plat::signal_stack_c signal_stack;
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buf[65536];
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->discard) (i == 0 ? s->out : s->err).add(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  std::lock_guard<std::mutex> g(s->m);
  s->drained = true;
  s->cv.notify_all();
}

void close_pair(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) {
      ::close(p[i]);
      p[i] = -1;
    }
}

// Starts the child without copying this process: glibc's posix_spawn runs it
// on the parent's memory until its exec (CLONE_VM|CLONE_VFORK), which costs
// the same whatever the parent's size. The exec's error comes back as the
// result; 0 once the program runs.
int spawn_child(pid_t* pid, std::vector<char*>& av, std::vector<char*>& sh_av, char** env,
                const process_options_s& options, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions)) return e;
  if (int e = ::posix_spawnattr_init(&attr)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  int e = 0;
  if (options.capture) {
    e = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (!e) e = ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  }
  // Nothing but the standard streams reaches the program, whether or not
  // the descriptor was opened close-on-exec.
  if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  short flags = POSIX_SPAWN_SETPGROUP;
  if (!e) e = ::posix_spawnattr_setpgroup(&attr, 0);
  if (!e && options.default_signals) {
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = ::posix_spawnattr_setsigdefault(&attr, &pipe_only);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  if (!e) e = ::posix_spawnattr_setflags(&attr, flags);
  if (!e) {
    e = ::posix_spawn(pid, av[0], &actions, &attr, av.data(), env);
    // posix_spawn runs no shell for a file the kernel cannot execute.
    if (e == ENOEXEC) e = ::posix_spawn(pid, sh_av[0], &actions, &attr, sh_av.data(), env);
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return e;
}

// Another account's ids (setgroups, setgid, setuid) have no posix_spawn
// attribute (POSIX_SPAWN_RESETIDS only drops to the real ids), so that child
// is forked and sets them itself before its exec. Its exec's error comes back
// through a close-on-exec pipe; 0 once the program runs.
int fork_child(pid_t* pid, std::vector<char*>& av, std::vector<char*>& sh_av, char** env,
               const process_options_s& options, const std::vector<gid_t>& groups, int out_fd, int err_fd) {
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    int e = 0;
    if (options.default_signals) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
    }
    if (options.run_as) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(options.run_as->gid) != 0 ||
          ::setuid(options.run_as->uid) != 0)
        e = errno;
    }
    if (!e && options.capture && (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)) e = errno;
    if (!e) {
      ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execve(av[0], av.data(), env);
      e = errno;
      if (e == ENOEXEC) {
        ::execve(sh_av[0], sh_av.data(), env);
        e = errno;
      }
    }
    ssize_t ignored = ::write(status_pipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::close(status_pipe[1]);
  if (child < 0) {
    ::close(status_pipe[0]);
    return fork_errno;
  }
  ::setpgid(child, child);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == ssize_t(sizeof child_errno)) {
    ::waitpid(child, nullptr, 0);
    return child_errno ? child_errno : ECHILD;
  }
  *pid = child;
  return 0;
}

}  // namespace

process_c::process_c() = default;

process_c::~process_c() { close(); }

bool process_c::start(const std::vector<std::string>& argv, const process_options_s& options) {
  close();
  if (argv.empty() || argv[0].empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (options.run_as && ::geteuid() != 0) {
    set_last_error(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  // Everything the child needs is prepared before it starts.
  std::vector<char*> av, sh_av;
  static char sh[] = "/bin/sh";
  sh_av.push_back(sh);
  for (const auto& a : argv) {
    av.push_back(const_cast<char*>(a.c_str()));
    sh_av.push_back(const_cast<char*>(a.c_str()));
  }
  av.push_back(nullptr);
  sh_av.push_back(nullptr);
  const std::vector<gid_t> groups = options.run_as ? options.run_as->groups : std::vector<gid_t>();
  // The environment: the inherited one, each name given replaced.
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                        [&](const std::string& add) { return add.substr(0, add.find('=')) == name; });
      if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), options.environment.begin(), options.environment.end());
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** const child_env = envp.empty() ? environ : envp.data();

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (options.capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    set_last_error_from_errno();
    close_pair(out_pipe);
    close_pair(err_pipe);
    return false;
  }
  if (options.capture && options.pipe_size) {
    ::fcntl(out_pipe[1], F_SETPIPE_SZ, int(std::min<uint32_t>(options.pipe_size, INT_MAX)));
    ::fcntl(err_pipe[1], F_SETPIPE_SZ, int(std::min<uint32_t>(options.pipe_size, INT_MAX)));
  }

  pid_t pid = -1;
  int start_errno = 0;
  if (!options.run_as) {
    start_errno = spawn_child(&pid, av, sh_av, child_env, options, out_pipe[1], err_pipe[1]);
  } else {
    start_errno = fork_child(&pid, av, sh_av, child_env, options, groups, out_pipe[1], err_pipe[1]);
  }
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  out_pipe[1] = err_pipe[1] = -1;
  if (start_errno) {
    close_pair(out_pipe);
    close_pair(err_pipe);
    set_last_error(win_error_from_errno(start_errno));
    return false;
  }

  auto s = std::make_shared<state_s>();
  s->pid = pid;
  s->pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  s->capture = options.capture;
  s->out.bound(options.output_limit);
  s->err.bound(options.output_limit);
  if (options.capture) s->drainer = std::thread(drain, s, out_pipe[0], err_pipe[0]);
  _state = s;
  return true;
}

bool process_c::started() const { return bool(_state); }

pid_t process_c::pid() const { return _state ? _state->pid : -1; }

bool process_c::wait(uint32_t ms) {
  auto s = _state;
  if (!s) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s->m);
      if (s->poll_exit()) return true;
    }
    int slice;
    if (ms == infinite) {
      slice = 1000;
    } else {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      slice = int(std::min<int64_t>(left, 1000));
    }
    if (s->pidfd >= 0) {
      struct pollfd p = {s->pidfd, POLLIN, 0};
      ::poll(&p, 1, slice);
    } else {
      ::usleep(useconds_t(std::min(slice, 5)) * 1000);
    }
  }
}

bool process_c::exit_code(uint32_t* code) {
  auto s = _state;
  if (!s) return false;
  std::lock_guard<std::mutex> g(s->m);
  if (!s->poll_exit()) return false;
  uint32_t c;
  if (s->killed && WIFSIGNALED(s->status) && WTERMSIG(s->status) == SIGKILL)
    c = s->kill_code;
  else if (WIFEXITED(s->status))
    c = uint32_t(WEXITSTATUS(s->status));
  else if (WIFSIGNALED(s->status))
    c = 128u + uint32_t(WTERMSIG(s->status));
  else
    c = 0;
  if (code) *code = c;
  return true;
}

bool process_c::terminate(uint32_t code) {
  auto s = _state;
  if (!s) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> g(s->m);
  if (s->poll_exit()) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  // Not reaped yet, so the id still names this process and its group.
  s->killed = true;
  s->kill_code = code;
  ::kill(-s->pid, SIGKILL);
  ::kill(s->pid, SIGKILL);
  return true;
}

bool process_c::capturing() const {
  auto s = _state;
  if (!s) return false;
  std::lock_guard<std::mutex> g(s->m);
  return s->capture && !s->taken;
}

bool process_c::take_output(std::string* out, std::string* err) {
  auto s = _state;
  if (!s) return false;
  {
    std::unique_lock<std::mutex> g(s->m);
    if (!s->capture || s->taken) return false;
    s->cv.wait(g, [&] { return s->drained; });
    s->taken = true;
    std::string o = s->out.take(), e = s->err.take();
    if (out) *out = std::move(o);
    if (err) *err = std::move(e);
  }
  if (s->drainer.joinable()) s->drainer.join();
  return true;
}

void process_c::close() {
  auto s = std::move(_state);
  if (!s) return;
  if (s->drainer.joinable()) s->drainer.detach();
  std::lock_guard<std::mutex> g(s->m);
  s->discard = true;
  s->out.clear();
  s->err.clear();
  if (!s->poll_exit()) {
    // The process runs on; someone must collect it when it ends.
    std::thread([pid = s->pid] {
      plat::signal_stack_c signal_stack;
      ::waitpid(pid, nullptr, 0);
    }).detach();
  }
}

}  // namespace plat
