// The loopback check of the local security authority, which refuses this
// host's own requests under another host's name after a switch-back.
#include <cstdint>

#include "platform/registry.h"
#include "sharepoint_iis/config_managers.h"
#include "tlog/zktr.h"

bool sps_registry_mng_c::disable_lsaloopback() {
  ZKTR_ENTRY("sps_registry_mng_c::disable_lsaloopback");
  plat::hkey_t key = nullptr;
  uint32_t rc = plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Lsa",
                                     plat::KEY_SET_VALUE, &key, nullptr);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open the Lsa key: %u\n", rc);
    return false;
  }
  const uint32_t one = 1;
  rc = plat::reg_set_value(key, u"DisableLoopbackCheck", plat::REG_DWORD, &one, sizeof one);
  plat::reg_close_key(key);
  if (rc != 0) ZKTR_PRINT(TR_ERROR, "Unable to set DisableLoopbackCheck: %u\n", rc);
  return rc == 0;
}
