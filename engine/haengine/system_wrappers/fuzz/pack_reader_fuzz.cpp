// Pack files come from other hosts and restored disks: any bytes must unpack
// only bare-named files inside the folder, never more bytes than the pack holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "remove_tree.h"
#include "system_wrappers/pack_file.h"

// Writes the input as a pack, unpacks it into an emptied folder and aborts if a listed path leaves
// that folder or the files found there add up to more than the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/packfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  const std::string out = root + "/drives/C/out";
  // The scratch root lives as long as the process, so files left by an earlier input would
  // otherwise be counted for this one.
  if (!ha_test::remove_tree(out)) std::abort();
  plat::make_dirs(out);
  // The temporary stream closes at the end of this statement, so the pack is complete before the
  // reader opens it.
  std::ofstream(root + "/drives/C/in.pak", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  win32::file_system::pack_reader reader(u"C:\\in.pak");
  reader.unpack(u"C:\\out");
  uint64_t written = 0;
  for (const auto& path : reader.files) {
    static constexpr std::u16string_view folder = u"C:\\out\\";
    // C:\out\a passes; C:\out\a\b aborts on the separator after the prefix.
    if (path.compare(0, folder.size(), folder) != 0 ||
        path.find_first_of(u"\\/:", folder.size()) != std::u16string::npos)
      std::abort();
    std::string host = out + "/";
    for (char16_t c : path.substr(folder.size())) host.push_back(c < 0x80 ? char(c) : '?');
    struct stat st {};
    if (::stat(host.c_str(), &st) == 0) written += uint64_t(st.st_size);
  }
  if (written > size) std::abort();
  return 0;
}
