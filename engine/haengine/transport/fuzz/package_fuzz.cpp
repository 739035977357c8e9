// Compressed packages as they arrive from a peer or lie on disk: unpacked as a
// file package and as a directory package into a scratch folder. Nothing may
// be written anywhere but the package's own output and that folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/host_root.h"
#include "transport/zlib_zk.h"
#include "utl/stream.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/pkgfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    return t;
  }();
  const fs::path drive = fs::path(root) / "drives" / "C";
  const fs::path work = drive / "p";
  std::error_code ec;
  fs::remove_all(drive, ec);
  std::set<std::string> before;
  for (const auto& e : fs::directory_iterator(root, ec)) before.insert(e.path().filename().string());
  fs::create_directories(work / "out", ec);
  {
    std::ofstream out(work / "in.zkgz", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    zlib_zk_c zk;
    utl_stream_c dest;
    zk.uncompress("C:/p/in.zkgz", &dest);
  }
  {
    zlib_zk_c zk;
    zk.uncompress_dir("C:/p/in.zkgz", "C:/p/out");
  }
  // Only the package, its unpacked file and the scratch folder's contents;
  // whatever the platform keeps beside "drives" was there before.
  auto names = [&ec](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  };
  std::set<std::string> top = names(root);
  for (const auto& n : top)
    if (n != "drives" && !before.count(n)) std::abort();
  if (names(fs::path(root) / "drives") != std::set<std::string>{"C"}) std::abort();
  if (names(drive) != std::set<std::string>{"p"}) std::abort();
  for (const auto& n : names(work))
    if (n != "in.zkgz" && n != "in" && n != "out") std::abort();
  fs::remove_all(work, ec);
  return 0;
}
