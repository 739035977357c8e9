#include "system_wrappers/volume_names.h"

#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "system_wrappers/utf8.h"

namespace win32 {

std::map<std::u16string, std::u16string> volume_device_name_map() {
  static constexpr const char prefix[] = "\\Device\\HarddiskVolume";
  std::map<std::u16string, std::u16string> out;
  // Drive roots come first in the table: a volume's first path is its letter.
  for (const auto& name : plat::volume_table_names()) {
    const bool drive = name.size() == 3 && name[1] == ':';
    std::string device;
    if (!plat::query_dos_device(drive ? name.substr(0, 2) : name, &device) ||
        device.compare(0, sizeof prefix - 1, prefix) != 0)
      continue;
    std::string path = name;
    if (!drive) {
      const auto paths = plat::volume_mount_paths(name);
      if (paths.empty()) continue;
      path = paths.front();
    }
    out.emplace(utf8_to_wstring(device), utf8_to_wstring(path));
  }
  return out;
}

}  // namespace win32
