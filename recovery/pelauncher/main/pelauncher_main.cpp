// The first program of the recovery image: outside Windows PE (no MiniNT
// key) it ends with -1 at once; inside, it runs the start and ends with 0.
#include <string>

#include "pelauncher/worker.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "platform/utf.h"

int main(int argc, char** argv) {
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\MiniNT", plat::KEY_READ,
                         &key) != 0)
    return -1;
  plat::reg_close_key(key);
  plat::system_info_s info;
  plat::get_system_info(&info);
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  pelauncher::CDRWorker worker(u"X:\\windows\\system32", info.architecture);
  worker.StartDr(plat::utf8_to_utf16(line));
  worker.Close();
  return 0;
}
