// The optional packages of the builder's configuration file: the entries of
// "WinADKPackage" ("cab;dependencies;rest") and the "Applied" list of
// "WinADKPackageApplied", numbers separated by ',' where 99 stands for none.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace mediabuilder {

struct PackageEntry {
  int nIndex = 0;
  std::u16string strFile;   // the cab file as written
  std::u16string strName;   // without its last '.' and what follows
  std::vector<int> vDepends;
  std::u16string strRest;
};

inline constexpr int package_keys = 99;       // "0" to "98"
inline constexpr int no_package = 99;
inline constexpr size_t package_field_max = 255;

// False for a text with fewer than two ';'. Fields are cut to 255 characters.
bool parse_package_entry(std::u16string_view text, int index, PackageEntry* out);
// Each part (at most seven characters) as a decimal integer, an empty or
// non-numeric one as 0; 99 left out.
std::vector<int> parse_package_numbers(std::u16string_view text);
// The first entry of that number, or null.
const PackageEntry* find_package(const std::vector<PackageEntry>& list, int index);
// True when adding entry `index` would reach an entry again on its own road
// of dependencies; *road gets the numbers of that road.
bool package_cycle(const std::vector<PackageEntry>& list, int index, std::vector<int>* road);

}  // namespace mediabuilder
