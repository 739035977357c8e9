// An alternate signal stack for the calling thread, from its construction to
// its release: a thread that exhausts its own stack can still take a fatal
// signal and leave its crash record. Every thread the engine starts holds one
// for its whole run (mtk threads do so themselves; a std::thread's body
// declares one first).
#pragma once
#include <cstddef>

namespace plat {

class signal_stack_c {
 public:
  signal_stack_c();
  ~signal_stack_c() { release(); }
  signal_stack_c(const signal_stack_c&) = delete;
  signal_stack_c& operator=(const signal_stack_c&) = delete;
  // The thread's previous alternate stack (or none) back and this one freed,
  // unless a handler still runs on it.
  void release();
  // The size a thread's alternate stack has at least (as the main thread's).
  static size_t size();

 private:
  void* _base = nullptr;
  size_t _size = 0;
  void* _previous = nullptr;  // null: the thread had none
  size_t _previous_size = 0;
};

}  // namespace plat
