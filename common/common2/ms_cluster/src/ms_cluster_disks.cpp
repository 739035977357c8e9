#include <strings.h>

#include <string>
#include <vector>

#include "cluster_walk.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/system_text.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

namespace {
const char* const kDiskTypes[] = {"Physical Disk", "IBM ServeRAID Logical Disk", "Volume Manager Disk Group"};
constexpr const char* kDmVolumes = "\\Device\\HarddiskDmVolumes\\";
}  // namespace

bool ms_cluster_utl_c::_is_disk_resource(const std::string& type) {
  for (const char* t : kDiskTypes)
    if (::strcasecmp(type.c_str(), t) == 0) return true;
  return false;
}

bool ms_cluster_utl_c::partition_roots(std::string_view list, std::vector<std::string>* roots) {
  const auto* p = reinterpret_cast<const uint8_t*>(list.data());
  size_t at = 0;
  while (list.size() - at >= 8) {
    const uint32_t syntax = le_n::get32(p + at), len = le_n::get32(p + at + 4);
    at += 8;
    if (syntax == clus::CLUSPROP_SYNTAX_ENDMARK) break;
    const size_t padded = size_t{len} + (4 - len % 4) % 4;
    if (list.size() - at < padded) return false;
    if (syntax == clus::CLUSPROP_SYNTAX_PARTITION_INFO && len >= 4 + 2 * 260) {
      // The device name: the first of 260 characters after the flags.
      std::u16string name;
      for (size_t i = 0; i < 260; ++i) {
        const char16_t ch = static_cast<char16_t>(le_n::get16(p + at + 4 + 2 * i));
        if (!ch) break;
        name.push_back(ch);
      }
      const std::string device = plat::utf16_to_utf8(name);
      if (device.size() >= 2 && device[1] == ':') roots->push_back(device.substr(0, 2) + "/");
    }
    at += padded;
  }
  return true;
}

bool ms_cluster_utl_c::_get_physical_disk_list(clus::HRESOURCE r, std::vector<std::string>* roots) {
  ZKTR_ENTRY("ms_cluster_utl_c::_get_physical_disk_list");
  std::string list;
  if (!control_bytes(resource_control(r), clus::CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, &list) || list.empty()) {
    const uint32_t err = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Failed to get resource disk value list, %d bytes required", static_cast<int>(list.size()));
    ZKTR_PRINT(TR_ERROR, "Failure caused by: %s", system_text(err).c_str());
    return false;
  }
  return partition_roots(list, roots);
}

bool ms_cluster_utl_c::device_in_group(const std::string& device, const std::string& prefix) {
  std::string p = prefix;
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  // An empty prefix names no group: it holds no device.
  return !p.empty() && device.size() > p.size() && ::strncasecmp(device.c_str(), p.c_str(), p.size()) == 0 &&
         (device[p.size()] == '\\' || device[p.size()] == '/');
}

bool ms_cluster_utl_c::_get_volume_manager_disk_list(clus::HRESOURCE r, std::vector<std::string>* roots) {
  ZKTR_ENTRY("ms_cluster_utl_c::_get_volume_manager_disk_list");
  std::vector<std::string> drives;
  if (!plat::get_logical_drive_strings(&drives)) {
    ZKTR_PRINT(TR_ERROR, "Volume manager disk information parsing error");
    return false;
  }
  std::string prefix = kDmVolumes, group;
  if (sz_property(resource_control(r), clus::CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, u"DiskGroupName", &group))
    prefix += group;
  bool added = false;
  for (const auto& root : drives) {
    if (root.empty()) break;
    std::string device;
    if (!plat::query_dos_device(root.substr(0, 1) + ":", &device)) break;
    if (device_in_group(device, prefix)) {
      roots->push_back(root.substr(0, 1) + ":/");
      added = true;
    }
  }
  return added;
}

bool ms_cluster_utl_c::get_disk_list(clus::HRESOURCE r, std::vector<std::string>* roots) {
  std::string type;
  if (!r || !resource_type(r, &type)) return true;
  if (type == "Physical Disk" || type == "IBM ServeRAID Logical Disk")
    _get_physical_disk_list(r, roots);
  else if (type == "Volume Manager Disk Group")
    _get_volume_manager_disk_list(r, roots);
  return true;
}

bool ms_cluster_utl_c::get_disk_list(const char* resource, std::vector<std::string>* roots) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_disk_list");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Failed to connect to the cluster");
    return false;
  }
  resource_t r(fits(resource) ? clus::OpenClusterResource(c.h, wide(resource).c_str()) : nullptr);
  if (!r) {
    _on_cluster_error(std::string("Failed to open resource ") + (resource ? resource : ""));
    return false;
  }
  return get_disk_list(r.h, roots);
}

bool ms_cluster_utl_c::is_disk_available(char letter) {
  const std::string root = std::string(1, letter) + ":\\";
  for (int i = 0; i < 40; ++i) {
    uint32_t spc = 0, bps = 0;
    uint64_t free = 0, total = 0;
    const uint32_t type = plat::get_drive_type(root);
    if (type != plat::DRIVE_UNKNOWN && type != plat::DRIVE_NO_ROOT_DIR &&
        plat::get_disk_free_space(root, &spc, &bps, &free, &total) && bps != 0)
      return true;
    plat::sleep_for_ms(100);
  }
  return false;
}
