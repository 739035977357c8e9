// The second writer of the log tests:
//   devinject_log_writer HOST_ROOT lines MODULE LOG_FILE COUNT TAG LENGTH
//     writes COUNT lines "TAG:<i>:" and LENGTH letters through one CFileOutput;
//   devinject_log_writer HOST_ROOT folder MODULE
//     prints the log folder of the module.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devinject/dr_log.h"
#include "devinject/sys_utils.h"
#include "platform/host_root.h"
#include "platform/utf.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  plat::set_host_root(argv[1]);
  const std::string mode = argv[2];
  const std::u16string module = plat::utf8_to_utf16(argv[3]);
  if (mode == "folder") {
    std::u16string folder;
    const devinject::DWORD r = devinject::GetLogFolder(folder, module);
    std::printf("%u %s\n", r, plat::utf16_to_utf8(folder).c_str());
    return 0;
  }
  if (mode != "lines" || argc < 8) return 2;
  const std::u16string file = plat::utf8_to_utf16(argv[4]);
  const int count = std::atoi(argv[5]);
  const std::u16string tag = plat::utf8_to_utf16(argv[6]);
  const std::u16string body(static_cast<size_t>(std::atoi(argv[7])), u'x');
  devinject::CDRLog log(module.c_str(), file.c_str());
  for (int i = 0; i < count; ++i) log.Write(2, 0, u"%s:%d:%s", tag, i, body);
  std::printf("done\n");
  return 0;
}
