// The VMware entries of the maker table: an ESX host and a vCenter Server
// are the same platform object, the endpoint telling which it is.
#include "vmware/esx_impl.h"

virtualization::virtual_platform_impl_c* make_esx_platform(const virtual_platform_conn_s& conn) {
  return new esx_platform_impl_c(conn.server, conn.user, conn.password, static_cast<int32_t>(conn.port), conn.ssl);
}

void add_vmware_platform(virtual_platform_makers_c& makers) {
  makers.add(virtualization::platform_esx, make_esx_platform);
  makers.add(virtualization::platform_vcenter, make_esx_platform);
}
