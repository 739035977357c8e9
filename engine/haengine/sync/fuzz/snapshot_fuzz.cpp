// A directory snapshot file as a peer sends it: read record by record, its
// digests rewritten in place over an empty root, printed, and compared both
// ways with a small well-formed snapshot. The input is split at its first
// "\n--\n": the first part is the snapshot, the second (when present) a
// second snapshot compared with the first.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"
#include "sync/dir_snapshot.h"

namespace {

class quiet_c : public dir_snapshot_c {
 public:
  quiet_c() : dir_snapshot_c(1, 0, nullptr, 0) {}
  uint64_t events = 0;
  void _new_file_event(int, repl_file_c*, repl_file_c*) override { ++events; }
  void _new_dir_event(int, repl_file_c*, repl_file_c*) override { ++events; }
};

void put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/snapfuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    plat::set_host_root(t);
    plat::make_dirs(t + "/empty_root");
    // A well-formed snapshot of one directory with a file.
    snap_file_c f;
    if (!f.open(t + "/known.snap", snap_file_c::open_new)) std::abort();
    write_snapshot_header(f, 1, 1, 1, 3);
    repl_file_c d;
    d.mode.set_hostmode(0x10);
    d.write_record(f, true, 0, 1);
    repl_file_c file;
    file.name << "a";
    file.size = 3;
    file.write_record(f, true, 1, 1);
    write_end_marker(f);
    f.close();
    return t;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find("\n--\n");
  const std::string first = input.substr(0, cut);
  put(root + "/in.snap", first);
  put(root + "/second.snap", cut == std::string::npos ? first : input.substr(cut + 4));

  quiet_c s;
  s.set_path(root + "/in.snap");
  s.read_header_only();
  s.print(false, "C:/none", true, true);
  s.diff((root + "/known.snap").c_str(), 0, "m", "r");
  s.diff((root + "/second.snap").c_str(), 0x61, "m", "r");
  quiet_c k;
  k.set_path(root + "/known.snap");
  k.diff((root + "/in.snap").c_str(), 0, "m", "r");
  // The digest pass rewrites fields in place over a root without the files.
  s.add_md5((root + "/empty_root").c_str(), true, true);
  return 0;
}
