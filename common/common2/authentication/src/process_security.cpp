#include <cstdlib>
#include <vector>

#include "authentication/access_token.h"
#include "authentication/object_security.h"
#include "authentication/sd_sys.h"
#include "authentication/security_n.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"

using namespace sec_sys_n;

bool process_security_c::get_process_security_descriptor(plat::process_handle_t process, uint32_t information) {
  return _get_process_sd_by_info(process, information);
}

bool process_security_c::_get_process_sd(plat::process_handle_t process, bool with_sacl) {
  return _get_process_sd_by_info(process, with_sacl ? 15u : 7u);
}

bool process_security_c::_get_process_sd_by_info(plat::process_handle_t process, uint32_t information) {
  ZKTR_ENTRY("process_security_c::_get_process_sd_by_info");
  _sd.clear();
  std::vector<uint8_t> sd;
  if (!plat::get_process_security(process, information, &sd)) {
    security_n::print_last_error("GetKernelObjectSecurity", 4);
    return false;
  }
  if (!_sd.set_values(sd.data(), information)) {
    _sd.clear();
    return false;
  }
  return true;
}

bool process_security_c::set_process_security_descriptor(plat::process_handle_t process) {
  ZKTR_ENTRY("process_security_c::set_process_security_descriptor");
  uint32_t length = 0;
  void* relative = _sd.get_relative(&length);
  if (!relative) return false;
  const bool ok = plat::set_process_security(process, _sd.information, relative, length);
  std::free(relative);
  if (ok)
    ZKTR_PRINT(TR_DEBUG, "Permissions was set on process\n");
  else
    security_n::print_last_error("SetKernelObjectSecurity", 4);
  return ok;
}

plat::process_handle_t process_security_c::open_process(uint32_t pid, uint32_t desired_access) {
  ZKTR_ENTRY("process_security_c::open_process");
  if (plat::process_handle_t h = plat::open_process(desired_access, false, pid)) return h;
  sid_c user;
  if (!user.set_values_by_current_user()) {
    security_n::print_last_error("User SID", 4);
    return nullptr;
  }
  user.print_sid(TR_LOG);
  plat::process_handle_t dac = plat::open_process(plat::WRITE_DAC | plat::READ_CONTROL, false, pid);
  if (!dac) {
    ZKTR_PRINT(TR_USER3, "OpenProcess with WRITE_DAC | READ_CONTROL failed\n");
    if (current_process_access_token_n::set_privilege(take_ownership_privilege, true) != privilege_enabled)
      return nullptr;
    plat::process_handle_t owner = plat::open_process(plat::WRITE_OWNER, false, pid);
    current_process_access_token_n::set_privilege(take_ownership_privilege, false);
    if (!owner) {
      ZKTR_PRINT(TR_USER3, "OpenProcess with WRITE_OWNER failed\n");
      return nullptr;
    }
    void* sid = user.create_SID(false, nullptr);
    if (!sid) {
      security_n::print_last_error("User SID : alloc_and_init_sys_sid", 4);
      plat::close_process_handle(owner);
      return nullptr;
    }
    const uint32_t e = plat::set_process_owner(owner, sid);
    FreeSid(sid);
    if (e) {
      plat::set_last_error(e);
      security_n::print_last_error("SetSecurityInfo :: Owner", 4);
      plat::close_process_handle(owner);
      return nullptr;
    }
    if (!plat::duplicate_process_handle(owner, plat::WRITE_DAC | plat::READ_CONTROL,
                                        plat::DUPLICATE_CLOSE_SOURCE, &dac)) {
      security_n::print_last_error("DuplicateHandle", 4);
      return nullptr;
    }
    if (!dac) {
      ZKTR_PRINT(TR_USER3, "OpenProcess with WRITE_DAC | READ_CONTROL failed\n");
      return nullptr;
    }
  }
  process_security_c security;
  const bool ok = security._get_process_sd_by_info(dac, DACL_SECURITY_INFORMATION) &&
                  security._sd.add_sid_to_dacl(&user, desired_access) && security.set_process_security_descriptor(dac);
  plat::close_process_handle(dac);
  return ok ? plat::open_process(desired_access, false, pid) : nullptr;
}
