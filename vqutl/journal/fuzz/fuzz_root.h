// The journal fuzz targets' host root, and writing an input to a file.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_host_root.h"
#include "platform/host_root.h"

// The target's host root, with its drive C.
inline const std::string& journal_fuzz_root(const char* tag) {
  static const std::string& root = [tag]() -> const std::string& {
    const std::string& r = fuzz_host_root(tag);
    plat::make_dirs(r + "/drives/C");
    return r;
  }();
  return root;
}

inline void journal_fuzz_put(const std::string& host_file, const uint8_t* data, size_t size) {
  std::ofstream out(host_file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}
