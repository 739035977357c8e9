// pelauncher.ini as a patch brings it: the commands read are the non-empty
// App1, App2, ... values, each within the command line's 1023 characters.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "pelauncher/worker.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pelauncher::CDRWorker* worker = [] {
    const std::string& root = fuzz_host_root("pelauncher_app_paths_fuzz");
    plat::make_dirs(root + "/drives/X/windows/system32/DR/Patch");
    std::ofstream(root + "/volumes.cfg") << "X: = drives/X\n";
    return new pelauncher::CDRWorker(u"X:\\windows\\system32", 9);
  }();
  worker->Close();  // no log of every input
  {
    std::ofstream out(plat::host_root() + "/drives/X/windows/system32/DR/Patch/pelauncher.ini",
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  std::vector<std::u16string> commands;
  worker->ReadAppPaths(u"X:\\windows\\system32\\DR\\Patch\\pelauncher.ini", commands);
  for (const auto& c : commands)
    if (c.empty() || c.size() > 1023) std::abort();
  return 0;
}
