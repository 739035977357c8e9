// The shadow-copy stand-in's state files (the copies record, the writers, the
// scripted results, the storage associations) are edited by hand and by tests: any text must read as
// records or be left out line by line, and what is read must write back alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/vss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rec = plat::vss::parse_copies(text);
  const std::string once = plat::vss::format_copies(rec);
  if (plat::vss::format_copies(plat::vss::parse_copies(once)) != once) std::abort();
  for (const auto& w : plat::vss::parse_writers(text))
    for (const auto& c : w.components)
      if (c.name.empty() || c.type < 1 || c.type > 2) std::abort();
  plat::vss::parse_script(text);
  const std::string storage = plat::vss::format_storage(plat::vss::parse_storage(text));
  if (plat::vss::format_storage(plat::vss::parse_storage(storage)) != storage) std::abort();
  return 0;
}
