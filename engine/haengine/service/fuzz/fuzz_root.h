// A private host root for a fuzz target, removed at exit: settings files
// land below it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host_root.h"

class fuzz_root_c {
 public:
  fuzz_root_c() {
    // Beneath TMPDIR: the fuzz script gives each run a scratch place of its own.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ha_fuzz_root_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    path = made ? made : "";
    if (!path.empty()) plat::set_host_root(path);
  }
  ~fuzz_root_c() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline const std::string& fuzz_host_root() {
  static fuzz_root_c root;
  return root.path;
}
