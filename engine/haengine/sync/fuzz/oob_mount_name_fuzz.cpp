// The display paths a frozen copy's mount directory is named from (a root
// directory's path as the scenario gives it, or a volume name): whatever they
// hold, the directory is one component below the mount root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/oob_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string display(reinterpret_cast<const char*>(data), size);
  const std::string name = oob_n::mount_name(display);
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name.find("..") != std::string::npos)
    std::abort();
  for (unsigned char c : name)
    if (c < 0x20) std::abort();
  uint32_t running = 1;
  const std::string root = "D:\\OfflineSyncMountPoint\\7";
  const std::string dir = oob_n::mount_dir(root, display, running, [](const std::string&) { return false; });
  if (dir.compare(0, root.size() + 1, root + "\\") != 0 || dir.find('\\', root.size() + 1) != std::string::npos)
    std::abort();
  return 0;
}
