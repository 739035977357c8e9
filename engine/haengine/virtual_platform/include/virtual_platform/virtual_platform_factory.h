// Making the platform object of a type: a table of makers by platform type
// code, which the program fills at start with the platform libraries it
// links (tests with their own), installed for the run. The table stands below
// every platform library, so that the controller and the platforms need not
// know each other.
//
//   virtual_platform_makers_c makers;
//   makers.add(virtualization::platform_esx, make_esx_platform);
//   virtual_platform_env_s env;
//   env.makers = &makers;
//   virtual_platform_env_scope_c installed(env);
//   uni_virtual_platform_c platform(CreateVirtualPlatform(1, conn));
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "utl/installed.h"
#include "virtual_platform/unified_virtual.h"

// What a platform is connected with (the controller builds it from the
// scenario's settings).
struct virtual_platform_conn_s {
  std::u16string server, user, password;
  uint32_t port = 0;
  bool ssl = false;
  std::u16string instance_type, subnet_id, dns_redirect_ip;
  std::u16string data_folder;  // the working directory's "vpdata\"
  std::u16string scenario_key;
  std::u16string ebs_volume_type;
  uint32_t ebs_iops_ratio = 30;
  bool ebs_encryption = false;
  std::u16string adapter_type, security_group, private_address;
};

class virtual_platform_makers_c {
 public:
  // A new platform object connected as conn says (its get_error_code tells
  // how that went); null when none can be made.
  using maker_t = virtualization::virtual_platform_impl_c* (*)(const virtual_platform_conn_s& conn);
  // A second maker for a type replaces the first.
  void add(int32_t type, maker_t maker) { _makers[type] = maker; }
  maker_t find(int32_t type) const {
    const auto it = _makers.find(type);
    return it == _makers.end() ? nullptr : it->second;
  }

 private:
  std::map<int32_t, maker_t> _makers;
};

struct virtual_platform_env_s {
  // Null: no platform library on this host.
  std::atomic<const virtual_platform_makers_c*> makers{nullptr};
};

// The installed environment's part, else the process's own empty one.
virtual_platform_env_s& virtual_platform_env();
using virtual_platform_env_scope_c = installed_scope_ct<virtual_platform_env_s>;

// The platform of that type code (0 Hyper-V, 1 ESX, 2 vCenter, 3 Xen, 4
// EC2); null, traced, for a type this host has no maker for.
virtualization::virtual_platform_impl_c* CreateVirtualPlatform(int32_t type, const virtual_platform_conn_s& conn);
