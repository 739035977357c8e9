/*
 * Turns a platform type code into a new platform object: a range check, then a lookup in the
 * installed environment's maker table, each failure traced and answered with null.
 */
#include "virtual_platform/virtual_platform_factory.h"

#include "tlog/zktr.h"

virtual_platform_env_s& virtual_platform_env() { return installed_ct<virtual_platform_env_s>::get(); }

virtualization::virtual_platform_impl_c* CreateVirtualPlatform(int32_t type, const virtual_platform_conn_s& conn) {
  ZKTR_ENTRY("CreateVirtualPlatform");
  // Numbers past the last platform name none, whatever the table holds.
  if (type < virtualization::platform_hyperv || type >= virtualization::platform_none) {
    ZKTR_PRINT(TR_ERROR, "invalid platform type %u, will return NULL\n", static_cast<unsigned>(type));
    return nullptr;
  }
  // Loaded once, so the null test and the lookup see the same table.
  const virtual_platform_makers_c* makers = virtual_platform_env().makers.load();
  const virtual_platform_makers_c::maker_t maker = makers ? makers->find(type) : nullptr;
  if (!maker) {
    ZKTR_PRINT(TR_ERROR, "Virtual platform type %d is not available on this host.\n", int(type));
    return nullptr;
  }
  // A null from the maker itself is passed on untraced.
  return maker(conn);
}
