// Any bytes as an INF opened through SetupAPI's calls: what opens has lines
// within the reader's bounds, every line's fields read back, and the
// destination directories resolve below the Windows folder or a drive, never
// through a climbing part.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/inf.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = [] () -> const std::string& {
    const std::string& r = fuzz_host_root("inf_setup_fuzz");
    plat::make_dirs(r + "/drives/C");
    return r;
  }();
  std::ofstream(root + "/drives/C/f.inf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  plat::HINF h = plat::SetupOpenInfFileW(u"C:\\f.inf", nullptr, plat::INF_STYLE_WIN4, nullptr);
  if (!h) return 0;
  plat::inf::text_s text;
  if (!plat::inf::parse_inf_text(std::string_view(reinterpret_cast<const char*>(data), size), &text)) std::abort();
  for (const auto& sec : text.sections) {
    const long n = plat::SetupGetLineCountW(h, sec.name.c_str());
    if (n < static_cast<long>(sec.lines.size()) || n > static_cast<long>(plat::inf::max_inf_lines)) std::abort();
    plat::INFCONTEXT c;
    for (bool ok = plat::SetupFindFirstLineW(h, sec.name.c_str(), nullptr, &c); ok; ok = plat::SetupFindNextLine(&c, &c)) {
      std::u16string f;
      const uint32_t count = plat::SetupGetFieldCount(&c);
      for (uint32_t i = 0; i <= count; ++i)
        if (!plat::SetupGetStringFieldW(&c, i, &f) || f.size() > plat::inf::max_inf_line_chars) std::abort();
      if (plat::SetupGetStringFieldW(&c, count + 1, &f)) std::abort();
      std::u16string dir;
      if (plat::SetupGetTargetPathW(h, nullptr, c.Line == 0 ? sec.name.c_str() : nullptr, &dir) &&
          dir.find(u"..") != std::u16string::npos)
        std::abort();
    }
  }
  plat::SetupCloseInfFile(h);
  return 0;
}
