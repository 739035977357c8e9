// The names a peer gives for a synchronisation file: the first byte holds the
// flags (bit 0 "stream_file", bit 1 "is_remove_file_on_replica"), the rest is
// "RelPath". A name the check lets through is prepared beneath a root, and
// whatever was made must lie beneath that root.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "replication/rep_placement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/placefuzz.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::filesystem::create_directories(t + "/outside");
    return t;
  }();
  if (size == 0) return 0;
  // Each input from an empty root (but for the link out of it): what earlier
  // inputs made would otherwise pile up, and hide what this one makes.
  const std::string root = base + "/root";
  std::filesystem::remove_all(root);
  std::filesystem::create_directory(root);
  std::filesystem::create_directory_symlink(base + "/outside", root + "/link");
  const bool stream = data[0] & 1;
  const bool remove_first = data[0] & 2;
  const std::string rel(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!placement_n::is_safe_rel_path(rel, stream)) return 0;
  if (rel.find("..") != std::string::npos && (rel == ".." || rel.find("/../") != std::string::npos ||
                                              rel.rfind("../", 0) == 0 ||
                                              (rel.size() >= 3 && rel.compare(rel.size() - 3, 3, "/..") == 0)))
    std::abort();
  if (stream) return 0;
  std::string why;
  placement_n::prepare_beneath(root, rel, remove_first, false, &why);
  if (!std::filesystem::is_empty(base + "/outside")) std::abort();
  return 0;
}
