#include "platform/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {

signal_stack_c::signal_stack_c() {
  const size_t wanted = size();
  // One at least as large may be there already (a sanitizer's): kept.
  stack_t had{};
  if (::sigaltstack(nullptr, &had) == 0 && !(had.ss_flags & SS_DISABLE) && had.ss_size >= wanted) return;
  void* p = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t s{};
  s.ss_sp = p;
  s.ss_size = wanted;
  if (::sigaltstack(&s, nullptr) != 0) {
    ::munmap(p, wanted);
    return;
  }
  _base = p;
  _size = wanted;
  if (!(had.ss_flags & SS_DISABLE) && had.ss_sp) {
    _previous = had.ss_sp;
    _previous_size = had.ss_size;
  }
}

void signal_stack_c::release() {
  if (!_base) return;
  stack_t now{};
  if (::sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_ONSTACK)) return;
  stack_t back{};
  back.ss_sp = _previous;
  back.ss_size = _previous_size;
  back.ss_flags = _previous ? 0 : SS_DISABLE;
  ::sigaltstack(&back, nullptr);
  ::munmap(_base, _size);
  _base = nullptr;
}

size_t signal_stack_c::size() {
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  const size_t wanted = 64 * 1024;
  return minimum > 0 && static_cast<size_t>(minimum) * 4 > wanted ? static_cast<size_t>(minimum) * 4 : wanted;
}

}  // namespace plat
