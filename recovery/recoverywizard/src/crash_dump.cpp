#include "recoverywizard/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "devinject/sys_utils.h"

namespace wizard {
namespace {

// Settled before any fault: the handler only reads it.
char g_path[4096];
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe text: literals and numbers only.
void put(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }
void put_number(int fd, unsigned long long v, int base) {
  char buf[32];
  int i = sizeof buf;
  do {
    const int d = int(v % unsigned(base));
    buf[--i] = char(d < 10 ? '0' + d : 'a' + d - 10);
    v /= unsigned(base);
  } while (v && i > 0);
  (void)!::write(fd, buf + i, sizeof buf - size_t(i));
}

void on_fault(int sig, siginfo_t* info, void*) {
  const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    put(fd, "recoverywizard crash dump\nsignal ");
    put_number(fd, unsigned(sig), 10);
    put(fd, "\naddress 0x");
    put_number(fd, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
    put(fd, "\nprocess ");
    put_number(fd, unsigned(::getpid()), 10);
    put(fd, "\nthread ");
    put_number(fd, unsigned(::syscall(SYS_gettid)), 10);
    put(fd, "\nstack\n");
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
      put(fd, "0x");
      put_number(fd, reinterpret_cast<uintptr_t>(frames[i]), 16);
      put(fd, "\n");
    }
    ::close(fd);
  }
  // The system's own handling follows: the default action, raised again.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool install_crash_dump(const std::u16string& windows_path) {
  std::string host;
  if (!devinject::host_path_of(windows_path, &host) || host.size() >= sizeof g_path) return false;
  std::memcpy(g_path, host.c_str(), host.size() + 1);
  // backtrace loads its unwinder on first use: not inside the handler.
  void* warm[1];
  ::backtrace(warm, 1);
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : fault_signals) ::sigaction(s, &sa, nullptr);
  return true;
}

}  // namespace wizard
