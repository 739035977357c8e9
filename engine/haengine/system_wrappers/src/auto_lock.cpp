#include "system_wrappers/auto_lock.h"

namespace win32 {

auto_lock::auto_lock(sync_obj* obj) {
  if (!obj) {
    _own = std::make_unique<critical_section>();
    obj = _own.get();
  }
  _obj = obj;
  _obj->lock();
}

auto_lock::~auto_lock() { _obj->unlock(); }

}  // namespace win32
