// The signature reservation file may be left torn by a crash or edited: any
// bytes must load, and the next reservation must land aligned at its end.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "platform/host_root.h"
#include "system_wrappers/disk_enum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/sigfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/drives/C");
    return t;
  }();
  const std::string path = root + "/drives/C/signatures.dat";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  win32::disk_signature signatures(u"C:\\signatures.dat", [] { return 0x01020304u; });
  std::set<std::u16string> loaded;
  if (!signatures.load_signatures(loaded)) std::abort();
  for (const auto& t : loaded)
    if (t.size() > 8) std::abort();
  if (!signatures.reserve_signature(u"0badcafe")) std::abort();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto length = in.tellg();
  if (length % 8 != 0) std::abort();
  in.seekg(length - std::streamoff(8));
  std::string tail(8, '\0');
  in.read(tail.data(), 8);
  if (tail != "0badcafe") std::abort();
  if (!signatures.is_reserved(u"0badcafe")) std::abort();
  return 0;
}
