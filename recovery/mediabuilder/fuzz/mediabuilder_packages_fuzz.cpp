// Any bytes as the "WinADKPackage" entries (one a line, numbered from 0) with
// the "Applied" list as the last line: names and fields are bounded, 99 is
// never a dependency, and the cycle test ends on every list, its road
// starting at the applied entry and coming back to one it passed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mediabuilder/packages.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = plat::utf8_to_utf16(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::u16string> lines;
  for (size_t at = 0; at <= text.size() && lines.size() < 100;) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const std::u16string applied = lines.back();
  lines.pop_back();
  std::vector<mediabuilder::PackageEntry> list;
  for (size_t i = 0; i < lines.size() && i < size_t(mediabuilder::package_keys); ++i) {
    mediabuilder::PackageEntry e;
    if (!mediabuilder::parse_package_entry(lines[i], int(i), &e)) continue;
    if (e.strFile.size() > mediabuilder::package_field_max || e.strRest.size() > mediabuilder::package_field_max ||
        e.strName.size() > e.strFile.size())
      std::abort();
    for (int d : e.vDepends)
      if (d == mediabuilder::no_package) std::abort();
    list.push_back(std::move(e));
  }
  for (int n : mediabuilder::parse_package_numbers(applied)) {
    if (n == mediabuilder::no_package) std::abort();
    std::vector<int> road;
    if (!mediabuilder::package_cycle(list, n, &road)) continue;
    // The road comes back to an entry it passed.
    if (road.size() < 2 || road.front() != n ||
        std::find(road.begin(), road.end() - 1, road.back()) == road.end() - 1)
      std::abort();
  }
  return 0;
}
