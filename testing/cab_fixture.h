// Cabinets for tests, made by gcab (argv, no shell) from files of one folder,
// stored under their plain names; MSZIP when compressed.
#pragma once
#include <string>
#include <vector>

#include "platform/process.h"

namespace ha_test {

inline bool make_cab(const std::string& cab, const std::string& dir, const std::vector<std::string>& names,
                     bool compressed = true) {
  std::vector<std::string> argv{"/usr/bin/gcab", "-c", "-n"};
  if (compressed) argv.push_back("-z");
  argv.push_back(cab);
  for (const std::string& n : names) argv.push_back(dir + "/" + n);
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  uint32_t code = 1;
  return p.start(argv, o) && p.wait(plat::process_c::infinite) && p.exit_code(&code) && code == 0;
}

}  // namespace ha_test
