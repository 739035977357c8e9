#include <cstdlib>

#include "authentication/object_security.h"
#include "authentication/sd_sys.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

using namespace sec_sys_n;

bool registry_security_c::get_key_security_descriptor(plat::hkey_t key) {
  ZKTR_ENTRY("registry_security_c::get_key_security_descriptor");
  uint32_t size = 0;
  if (plat::reg_get_key_security(key, DACL_SECURITY_INFORMATION, nullptr, &size) != plat::ERROR_INSUFFICIENT_BUFFER)
    return false;
  void* sd = std::calloc(1, size);
  if (!sd) return false;
  if (plat::reg_get_key_security(key, DACL_SECURITY_INFORMATION, sd, &size) != 0) {
    std::free(sd);
    return false;
  }
  if (!_sd.set_values(sd, DACL_SECURITY_INFORMATION)) _sd.clear();
  std::free(sd);
  return true;
}

bool registry_security_c::set_key_security_descriptor(plat::hkey_t key) {
  ZKTR_ENTRY("registry_security_c::set_key_security_descriptor");
  _sd.information &= ~SACL_SECURITY_INFORMATION;
  SECURITY_DESCRIPTOR absolute{};
  bool ok = _sd.set_values(&absolute, false, false);
  if (ok) {
    uint32_t length = 0;
    void* relative = security_descriptor_c::_get_relative_SD(&absolute, &length);
    ok = relative && plat::reg_set_key_security(key, _sd.information, relative, length) == 0;
    std::free(relative);
  }
  security_descriptor_c::free_absolute(&absolute);
  return ok;
}
