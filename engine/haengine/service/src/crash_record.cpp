/*
 * Writes a short text dump when a fatal signal arrives, then lets the signal end the process.
 * install stores the path prefix and warms the unwinder before it registers the handler, because
 * the handler relies on both. The handler formats into fixed buffers on its own stack, since the
 * heap may be damaged by then.
 */
#include "service/crash_record.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unwind.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crash_record_n {
namespace {

// The prefix and, in its last byte, the dump kind (1: full memory); written
// once before other threads exist.
char dump_path[4097];
alignas(16) char alt_stack[64 * 1024];
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Signal-safe text helpers: no allocation, no locale, no stdio.
size_t append(char* out, size_t at, size_t size, const char* text) {
  while (*text && at + 1 < size) out[at++] = *text++;
  // Text that does not fit is cut and still terminated, so size must be at least 1.
  out[at < size ? at : size - 1] = 0;
  return at;
}

// Digits come out lowest first and are reversed at the end: value 7, base 10, min_digits 2
// collects "7", "0" and appends "07".
size_t append_number(char* out, size_t at, size_t size, unsigned long value, unsigned base, int min_digits) {
  char digits[32];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value && n < 32);
  while (n < min_digits && n < 32) digits[n++] = '0';
  char text[33];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
  return append(out, at, size, text);
}

void write_all(int fd, const char* text, size_t length) {
  while (length) {
    ssize_t n = ::write(fd, text, length);
    // An error ends the writing, so the dump may be cut short, but the handler never loops on a
    // bad descriptor.
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// The frames by the unwinder the program links (glibc's backtrace() would load
// libgcc_s at every start for its first call).
struct frames_s {
  void** frames;
  int size;
  int count;
};

_Unwind_Reason_Code add_frame(_Unwind_Context* context, void* arg) {
  frames_s* f = static_cast<frames_s*>(arg);
  // Any result other than _URC_NO_REASON ends the walk, which keeps it within the caller's array.
  if (f->count >= f->size) return _URC_END_OF_STACK;
  const _Unwind_Ptr ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  f->frames[f->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

int take_backtrace(void** frames, int size) {
  frames_s f{frames, size, 0};
  _Unwind_Backtrace(add_frame, &f);
  return f.count;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  char name[4200];
  // The first free number from 00 to 99 is taken; when all exist, chosen stays 0 and dump 00 is
  // overwritten.
  int chosen = 0;
  for (int i = 0; i < 100; ++i) {
    file_name(dump_path, i, name, sizeof name);
    if (::access(name, F_OK) != 0) {
      chosen = i;
      break;
    }
  }
  file_name(dump_path, chosen, name, sizeof name);
  // O_NOFOLLOW makes the open fail on a symbolic link; the dump is then skipped and the signal
  // still raised.
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    char text[256];
    size_t at = append(text, 0, sizeof text, "Signal ");
    at = append_number(text, at, sizeof text, static_cast<unsigned long>(sig), 10, 1);
    at = append(text, at, sizeof text, " (");
    at = append(text, at, sizeof text, signal_name(sig));
    at = append(text, at, sizeof text, ")\nAddress 0x");
    at = append_number(text, at, sizeof text, reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 16,
                       1);
    at = append(text, at, sizeof text, "\nProcess ");
    at = append_number(text, at, sizeof text, static_cast<unsigned long>(::getpid()), 10, 1);
    at = append(text, at, sizeof text, "\nBacktrace:\n");
    write_all(fd, text, at);
    void* frames[64];
    const int count = take_backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
  }
  // The signal is blocked while its handler runs, so the raise below stays pending and takes
  // effect when the handler returns.
  errno = saved_errno;
  // The handler was reset on entry: the signal now takes its normal course.
  ::raise(sig);
}

}  // namespace

// Prefix "a/b" and number 7 give "a/b07.dmp".
void file_name(const char* prefix, int number, char* out, unsigned long size) {
  size_t at = append(out, 0, size, prefix);
  at = append_number(out, at, size, static_cast<unsigned long>(number), 10, 2);
  append(out, at, size, ".dmp");
}

bool install(const char* text) {
  // 4095 characters and their terminator fill bytes 0 to 4095, leaving byte 4096 for the dump
  // kind.
  if (!text || !*text || std::strlen(text) > 4095) return false;
  std::memset(dump_path, 0, sizeof dump_path);
  std::memcpy(dump_path, text, std::strlen(text));
  dump_path[4096] = 1;
  // The unwinder finds the program's frame tables on its first use: now, not in the handler.
  void* warm[2];
  take_backtrace(warm, 2);
  stack_t stack{};
  // With its own stack the handler can run even after a stack overflow; sigaltstack sets this for
  // the calling thread alone.
  stack.ss_sp = alt_stack;
  stack.ss_size = sizeof alt_stack;
  if (::sigaltstack(&stack, nullptr) != 0) return false;
  struct sigaction action{};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : fatal_signals)
    if (::sigaction(sig, &action, nullptr) != 0) return false;
  return true;
}

// Empty until install has stored a prefix.
const char* prefix() { return dump_path; }

}  // namespace crash_record_n
