// DevicePostInstall.xml as the first-boot installer reads it: whatever pairs
// it makes name an INF exactly one plain folder beneath the post-install
// folder.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "firstbootfix/install_driver.h"
#include "fuzz_host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("firstbootfix_post_install_fuzz");
  static const std::string post = root + "/drives/C/Windows/temp/BMR/PostInstallDriver";
  static const bool made = [] {
    plat::make_dirs(post + "/nic");
    std::ofstream(post + "/nic/nic.inf") << "[Version]\n";
    std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
    return true;
  }();
  (void)made;
  std::ofstream(post + "/DevicePostInstall.xml", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
  std::vector<firstbootfix::DriverPair> pairs;
  firstbootfix::CInstallDriver::GetDriverPairs(&quiet, pairs);
  const std::u16string folder = u"C:\\Windows\\temp\\BMR\\PostInstallDriver\\";
  for (const auto& p : pairs) {
    if (p.InfPath.compare(0, folder.size(), folder) != 0) std::abort();
    const std::u16string rest = p.InfPath.substr(folder.size());
    const size_t sep = rest.find(u'\\');
    if (sep == std::u16string::npos || rest.find(u'\\', sep + 1) != std::u16string::npos) std::abort();
    if (rest.find(u"..") == 0 || rest.find(u"\\..") != std::u16string::npos || rest.find(u'/') != std::u16string::npos)
      std::abort();
  }
  return 0;
}
