// Any bytes as "MBLDFileList.ini": what reads is a family and name, a family
// code of 0 or 1 and a CD label an ISO tool may take as an argument.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mediabuilder/install_info.h"
#include "mediabuilder/sp_logger.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/MBLDFileList." + std::to_string(::getpid()) + ".ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  mediabuilder::SPLogger::Instance().SetLevel(0);
  mediabuilder::ProductInfo info;
  const uint32_t rc = mediabuilder::CInstallInfo().AnalyzeCfgIniFile(plat::utf8_to_utf16(file), &info);
  ::unlink(file.c_str());
  if (rc != 0 && rc != 2) std::abort();
  if (rc == 0) {
    if (info.Product != 0 && info.Product != 1) std::abort();
    if (!mediabuilder::cd_label_allowed(info.strCDLabel)) std::abort();
    if (info.strProductFamily.find(u' ') == std::u16string::npos) std::abort();
  }
  return 0;
}
