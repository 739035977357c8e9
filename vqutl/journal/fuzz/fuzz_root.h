// A host root of its own for a fuzz target, and writing an input to a file.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"

inline const std::string& journal_fuzz_root(const char* tag) {
  static const std::string root = [tag] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + tag + ".XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/drives/C");
    return t;
  }();
  return root;
}

inline void journal_fuzz_put(const std::string& host_file, const uint8_t* data, size_t size) {
  std::ofstream out(host_file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
