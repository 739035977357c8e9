// Any bytes as "BMRClrDefine.ini": 36 colours, each the file's or its default.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "recoverywizard/theme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_colour_ini_fuzz");
  plat::set_host_root(root);
  plat::make_dirs(root + "/drives/X");
  // X: is mapped to the folder that receives the ini, so the path built from u"X:" can lead to the
  // input bytes.
  std::ofstream(root + "/volumes.cfg") << "X: = drives/X\n";
  std::ofstream(root + "/drives/X/BMRClrDefine.ini", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  const wizard::ui_theme_s t = wizard::InitUiTheme(wizard::colour_file_path(u"X:"));
  if (t.applied.size() != wizard::sys_colour_count) std::abort();
  // Entry i must carry the index of table row i, so the order stays fixed whatever the file holds.
  for (size_t i = 0; i < t.applied.size(); ++i)
    if (t.applied[i].first != wizard::sys_colour_table[i].index) std::abort();
  if (t.DialogBackColor != t.sys_colours[15]) std::abort();
  // The host root outlives the call, so it is cleared for the next run.
  plat::set_host_root("");
  return 0;
}
