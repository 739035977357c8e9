// The volume table (volumes.cfg) is a file the host's administrator edits: any text
// must read as a table or be refused line by line, and no mapping may escape a drive.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/host_root.h"
#include "platform/volumes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/volfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  {
    std::ofstream out(root + "/" + plat::volumes_file_name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string host;
  // Look-ups only: creating drive directories could touch any path the input names.
  for (const char* p : {"C:/a/../b", "D:\\x", "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\y"})
    plat::map_engine_path(p, &host, false);
  // ".." never climbs above the drive's directory, whatever the table says.
  const std::string c_dir = plat::volume_dir("C:");
  if (plat::map_engine_path("C:/a/../../../etc", &host, false) && host.rfind(c_dir, 0) != 0) std::abort();
  for (const auto& n : plat::volume_table_names()) plat::volume_mount_paths(n);
  std::string engine;
  plat::host_to_engine_path(root + "/drives/C/x", &engine);
  return 0;
}
