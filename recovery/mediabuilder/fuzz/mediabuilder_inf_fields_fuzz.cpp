// Any bytes as an INF file, listed by the builder's two section lists: every
// list is at most 260 characters and a missing section leaves the text as it
// was.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "mediabuilder/inf_fields.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("mediabuilder_inf_fields_fuzz");
    plat::make_dirs(r + "/drives/C");
    return r;
  }();
  std::ofstream(root + "/drives/C/f.inf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  for (const char16_t* section : {u"Version", u"SourceDisksFiles", u"Reg", u"Manufacturer"}) {
    for (uint32_t field = 0; field < 3; ++field) {
      std::u16string out = u"kept";
      mediabuilder::GetInfSectionFieldList(u"C:\\f.inf", section, &out, field);
      if (out.size() > 260) std::abort();
    }
    std::u16string out;
    mediabuilder::GetInfKeyValueList(u"C:\\f.inf", section, u"AddService", &out);
    if (out.size() > 260) std::abort();
  }
  std::u16string out = u"kept";
  if (mediabuilder::GetInfSectionFieldList(u"C:\\f.inf", u"No Such Section", &out, 0) == 0 && out != u"kept")
    std::abort();
  return 0;
}
