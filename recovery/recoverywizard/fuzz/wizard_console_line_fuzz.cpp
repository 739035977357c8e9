// Any bytes as a console line beginning with "!": the command's boxes, and
// no disk range copied past the disk's end (a 64 KiB disk, a 16 KiB file).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/utf.h"
#include "recoverywizard/run_box.h"
#include "wizard_ui/message_box.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_host_root("wizard_console_line_fuzz");
  plat::set_host_root(root);
  plat::make_dirs(root + "/drives/X");
  plat::make_dirs(root + "/storage");
  std::ofstream(root + "/volumes.cfg") << "X: = drives/X\n";
  const std::string disk = root + "/storage/disk0.img";
  std::ofstream(disk, std::ios::binary | std::ios::trunc) << std::string(64 << 10, 'd');
  std::ofstream(root + "/drives/X/in.bin", std::ios::binary | std::ios::trunc) << std::string(16 << 10, 'f');
  const std::u16string line = u"!" + plat::utf8_to_utf16(std::string(reinterpret_cast<const char*>(data), size));
  {
    ui::scripted_message_box_c boxes;
    ui::message_box_scope_c scope(boxes);
    wizard::CDRRunDlg d;
    d.RunConsoleCommand(line);
    if (boxes.shown().size() > 1) std::abort();
  }
  struct stat st {};
  if (::stat(disk.c_str(), &st) != 0 || st.st_size != (64 << 10)) std::abort();
  plat::set_host_root("");
  return 0;
}
