// A host root of its own for a fuzz target: made once per process beneath
// $TMPDIR under the target's name, removed when the process ends.
//
//   static const std::string& root = fuzz_host_root("volumes_fuzz");
#pragma once
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/host_root.h"

inline const std::string& fuzz_host_root(const char* name) {
  static const std::string root = [name] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    plat::set_host_root(dir);
    return dir;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return root;
}
