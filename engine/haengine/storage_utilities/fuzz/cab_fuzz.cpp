// Cabinets come from copied systems' driver caches: any file must be refused
// or listed and extracted, the data going only to the file the caller named.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "platform/utf.h"
#include "storage_utilities/cab_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/cabfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/out");
    return t;
  }();
  {
    std::ofstream out(dir + "/in.cab", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  win32::compress::cab_reader cab(plat::utf8_to_utf16(dir + "/in.cab"));
  std::u16string names;
  cab.list(names);
  cab.error_text();
  const size_t end = names.find(u'\n');
  const std::u16string first = end == std::u16string::npos ? u"x" : names.substr(0, end);
  cab.extract(first, plat::utf8_to_utf16(dir + "/out/"), u"out.bin");
  // Nothing but the named file may appear in the folder.
  DIR* d = ::opendir((dir + "/out").c_str());
  if (!d) std::abort();
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != "out.bin") {
      std::fprintf(stderr, "unexpected %s\n", n.c_str());
      std::abort();
    }
  }
  ::closedir(d);
  ::unlink((dir + "/out/out.bin").c_str());
  return 0;
}
