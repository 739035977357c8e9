// Any bytes as a cabinet file: listing stays within the bounds, and each
// entry with a plain name extracts into the folder and nowhere else, no
// larger than the cabinet says.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cabinet.h"
#include "platform/host_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/cabinet_fuzz_XXXXXX";
    if (!::mkdtemp(t.data())) std::abort();
    plat::make_dirs(t + "/out");
    return t;
  }();
  const std::string cab = root + "/in.cab", out = root + "/out";
  std::ofstream(cab, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::vector<plat::cab_entry_s> entries;
  std::string why;
  if (plat::cab_list(cab, &entries, &why)) {
    if (entries.size() > plat::cab_max_entries) std::abort();
    size_t tried = 0;
    for (const auto& e : entries) {
      if (!plat::cab_plain_name(e.name) || ++tried > 8) continue;
      if (plat::cab_extract(cab, e.name, out, "x", &why)) {
        struct stat st {};
        if (::lstat((out + "/x").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > e.size)
          std::abort();
        ::unlink((out + "/x").c_str());
      }
    }
  }
  // Nothing but what was asked for is left in the folder.
  DIR* d = ::opendir(out.c_str());
  if (!d) std::abort();
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") std::abort();
  ::closedir(d);
  return 0;
}
