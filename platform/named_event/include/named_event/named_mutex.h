// Named mutexes shared by the processes of one host, per host root like the
// named events: "<host root>/named_mutexes/<name>" holds a robust
// process-shared mutex. A thread that owns it may wait again (a count, as a
// Windows mutex); an owner that dies abandons it, and the next wait takes it
// and reports WAIT_ABANDONED.
//
//   plat::named_mutex_c m;
//   if (!m.open("Global\\SomeLock")) fail();
//   const uint32_t r = m.wait(300000);           // WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT
//   if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED) { ...; m.release(); }
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "named_event/named_event.h"

namespace plat {

class named_mutex_c {
 public:
  named_mutex_c() = default;
  ~named_mutex_c();
  named_mutex_c(const named_mutex_c&) = delete;
  named_mutex_c& operator=(const named_mutex_c&) = delete;

  // Opens the mutex, creating it (not owned) when no process has yet. False
  // with the last error set on a bad name or a file failure.
  bool open(std::string_view name);
  // Opens the mutex only while another handle of it is open (in any
  // process); else false with ERROR_FILE_NOT_FOUND. Owning it is no matter.
  bool open_existing(std::string_view name);
  // Releases what this handle owns, then closes it.
  void close();
  bool is_open() const { return _shared != nullptr; }

  uint32_t wait(uint32_t timeout_ms);
  // False with ERROR_NOT_OWNER when the calling thread does not own it.
  bool release();

  struct shared_s;

 private:
  bool open_as(std::string_view name, bool existing_only);

  shared_s* _shared = nullptr;
  int _holder_fd = -1;  // a shared lock on the file: this handle keeps the mutex alive
  std::thread::id _owner{};
  uint32_t _count = 0;
};

}  // namespace plat
