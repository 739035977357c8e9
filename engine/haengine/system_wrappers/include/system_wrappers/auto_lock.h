// Holds a sync_obj locked for its lifetime; with none, a critical section of
// its own.
#pragma once
#include <memory>

#include "system_wrappers/sync_obj.h"

namespace win32 {

class auto_lock {
 public:
  explicit auto_lock(sync_obj* obj = nullptr);
  ~auto_lock();
  auto_lock(const auto_lock&) = delete;
  auto_lock& operator=(const auto_lock&) = delete;

 private:
  std::unique_ptr<critical_section> _own;
  sync_obj* _obj;
};

// The thread module's name for the same scoped lock.
using sync_lock = auto_lock;

}  // namespace win32
