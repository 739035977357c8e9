// A query of every instance of one class named by the caller (the library's
// host-description units).
#pragma once
#include "system_wrappers/wmi.h"

namespace win32::wmi {

class named_query : public server_proxy {
 public:
  named_query(server_connection c, const char16_t* cls) : server_proxy(std::move(c)), _class(cls) {}
  _bstr_t class_name() const override { return _bstr_t(_class); }

 private:
  const char16_t* _class;  // the caller's constant
};

}  // namespace win32::wmi
