// The Hyper-V host seen as the appliance the replica's disks are attached
// to: its disk operations mount and dismount image files on the host, and
// its machine operations answer their fixed failure.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv.h"
#include "virtual_platform/unified_virtual.h"

namespace virtualization::unified_virtual {

class hyperv_appliance_impl_c : public virtual_machine_impl_c {
 public:
  // A mount is tried this many times, this far apart, until the image shows.
  static constexpr int32_t mount_tries = 10;
  static constexpr int64_t mount_pause_ms = 1000;

  hyperv_appliance_impl_c(hyperv_server connection, hyperv_host* host, int32_t os_code)
      : _connection(std::move(connection)), _host(host), _os_code(os_code) {}
  std::u16string get_id() override { return u"HyperV-Appliance"; }
  int32_t get_free_disk_num() override { return 65535; }
  // Every image mounted on the host, sorted.
  void disk_images(std::vector<std::u16string>& out) override;
  // Mounted already: true, nothing done.
  bool attach_disk(virtual_object_impl_c* disk, bool boot) override;
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) override;
  // Dismounted once, not retried.
  bool detach_disk(virtual_object_impl_c* disk) override;
  bool detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) override;
  bool is_running() override { return true; }
  bool is_alive(bool* abnormal) override {
    if (abnormal) *abnormal = false;
    return true;
  }

 private:
  bool _attach_disk(const std::u16string& file);
  hyperv_server _connection;
  hyperv_host* _host;
  int32_t _os_code;
};

}  // namespace virtualization::unified_virtual
