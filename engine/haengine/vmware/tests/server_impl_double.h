// The server implementations' base over a session, for its tests: the
// operations each kind of endpoint answers its own way play no part there;
// the appliance look-up and the disk deletion are the base's own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vmware/server_impl.h"

class server_impl_double_c : public esx_n::server_impl_c {
 public:
  explicit server_impl_double_c(vim_c* vim) { _vim = vim; }
  std::u16string create_vmdk(const std::u16string&, const std::u16string&, const std::u16string&,
                             const std::u16string&, uint64_t, bool) override {
    return {};
  }
  std::vector<esx_n::resource_pool_s> get_resource_pool(const std::u16string&, const std::u16string&) override {
    return {};
  }
  std::u16string get_host_name() override { return {}; }
  bool get_child_objects(const managed_object_s&, std::vector<managed_object_s>&) override { return false; }
};
