// Any bytes as "Unattended.BMR" on a removable drive: the file is found and
// read, and the network fields stay at their defaults unless DHCP is 0.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "recoverywizard/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_unattended_fuzz");
  plat::set_host_root(root);
  plat::make_dirs(root + "/drives/E");
  std::ofstream(root + "/volumes.cfg") << "E: = drives/E\n";
  std::ofstream(root + "/volume_facts.cfg") << "E: type=removable media=yes\n";
  std::ofstream(root + "/drives/E/Unattended.BMR", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  {
    wizard::CDRContextImp ctx(nullptr, nullptr);
    wizard::UnattendedSettings* s = ctx.GetUnattendedSettings();
    if (!s) std::abort();
    if (s->DHCP != 0 && (!s->IPAddress.empty() || !s->Mask.empty() || !s->ConnectionName.empty())) std::abort();
    if (s->LogOutputDir.size() > 1023 || s->Language.size() > 1023) std::abort();
    (void)s->take_password();
    if (s->has_password()) std::abort();
  }
  plat::set_host_root("");
  return 0;
}
