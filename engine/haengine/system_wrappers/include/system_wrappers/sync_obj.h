// The wrapper library's lock pair: an abstract lock and its critical section
// (re-entrant, as a Windows critical section is).
#pragma once
#include <mutex>

namespace win32 {

class sync_obj {
 public:
  virtual ~sync_obj() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

class critical_section : public sync_obj {
 public:
  critical_section() = default;
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  void lock() override { _m.lock(); }
  void unlock() override { _m.unlock(); }

 private:
  std::recursive_mutex _m;
};

}  // namespace win32
