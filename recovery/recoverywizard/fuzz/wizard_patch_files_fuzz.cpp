// Any bytes as a patch folder's "Patch.BMR" and as the staged
// "AppliedPatch.BMR": the recorded names read up to the first gap, and every
// patch folder is empty or one folder directly below the description's.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/profile.h"
#include "recoverywizard/patches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_patch_files_fuzz");
  plat::set_host_root(root);
  plat::make_dirs(root + "/drives/C/Windows/system32/DR/Patch");
  plat::make_dirs(root + "/drives/C/p");
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\n";
  // Both files get the same bytes, so one input exercises both readers.
  for (const char* f : {"/drives/C/p/Patch.BMR", "/drives/C/Windows/system32/DR/Patch/AppliedPatch.BMR"})
    std::ofstream(root + f, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  std::vector<std::u16string> applied;
  wizard::ReadAppliedPatches(applied);
  // A recorded name must have 1 to 259 characters.
  for (const auto& a : applied)
    if (a.empty() || a.size() >= 260) std::abort();
  for (uint16_t arch : {uint16_t(0), uint16_t(9)}) {
    char16_t names[1024] = {};
    // A null key asks for the names of all keys in the section, each ended by a NUL, instead of
    // one value.
    const uint32_t n = plat::get_private_profile_string(wizard::patch_section(arch), nullptr, u"", names, 1024,
                                                        u"C:\\p\\Patch.BMR");
    // Each step skips a name and its NUL: for "a" and "bc" the offsets are 0, 2 and then 5, where
    // the list ends.
    for (uint32_t at = 0; at < n && names[at] != 0;) {
      const std::u16string name(names + at);
      at += uint32_t(name.size()) + 1;
      const std::u16string folder = wizard::GetPatchFolder(u"C:\\p\\Patch.BMR", name, arch);
      if (folder.empty()) continue;
      const std::u16string rest = folder.substr(0, 5) == u"C:\\p\\" ? folder.substr(5) : u"\\";
      if (rest.empty() || rest == u"." || rest == u".." || rest.find_first_of(u"\\/:") != std::u16string::npos)
        std::abort();
    }
  }
  plat::set_host_root("");
  return 0;
}
