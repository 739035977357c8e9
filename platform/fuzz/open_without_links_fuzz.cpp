// A path from a peer opened without links: the walk that stands in for openat2
// where the kernel lacks it answers every path as openat2 does (the same file, or
// the same error). First byte: the flags (bit 0-1) and beneath (bit 2); the rest
// the path. Without beneath the path is a host path below the test's tree,
// without "..", opened O_PATH: no way to the host's devices or to /proc, whose
// entries differ between two opens.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace {

std::string& tree_path() {
  static std::string root;
  return root;
}

int tree_fd() {
  static const int fd = [] {
    char dir[] = "/tmp/open_without_links_fuzz_XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    const std::string root = std::string(dir) + "/root";
    tree_path() = root;
    static const std::string top = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(top, ignored);
    });
    if (::mkdir(root.c_str(), 0755) != 0 || ::mkdir((root + "/sub").c_str(), 0755) != 0 ||
        ::mkdir((root + "/sub/deep").c_str(), 0755) != 0)
      std::abort();
    for (const std::string& f : {std::string(dir) + "/outside", root + "/top", root + "/sub/in"}) {
      const int out = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (out < 0) std::abort();
      ::close(out);
    }
    if (::symlink("../outside", (root + "/link").c_str()) != 0 || ::symlink("sub", (root + "/dirlink").c_str()) != 0 ||
        ::symlink("/proc/self/root", (root + "/sub/magic").c_str()) != 0)
      std::abort();
    const int opened = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) std::abort();
    return opened;
  }();
  return fd;
}

// The file and error of one road's open.
struct answer_s {
  int error = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

template <class Open>
answer_s answer(Open&& open, const char* path, int flags, bool beneath) {
  answer_s a;
  const int fd = open(tree_fd(), path, flags, 0, beneath);
  if (fd < 0) {
    a.error = errno;
    return a;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  a.dev = st.st_dev;
  a.ino = st.st_ino;
  ::close(fd);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const bool beneath = (data[0] & 4) != 0;
  static constexpr int flag_sets[] = {O_RDONLY, O_RDONLY | O_DIRECTORY, O_PATH, O_PATH | O_DIRECTORY};
  int flags = flag_sets[data[0] & 3];
  if (!beneath) flags |= O_PATH;
  std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (path.find('\0') != std::string::npos) return 0;
  tree_fd();
  if (!beneath) {
    if (path.find("..") != std::string::npos) return 0;
    path = tree_path() + "/" + path;
  }
  const answer_s kernel = answer(plat::open_without_links, path.c_str(), flags, beneath);
  const answer_s walk = answer(plat::open_without_links_by_walk, path.c_str(), flags, beneath);
  // openat2 answers EAGAIN while renames anywhere on the host race a walk with "..":
  // retried a few times, it may still answer so on a busy host.
  if (kernel.error == EAGAIN) return 0;
  if (kernel.error != walk.error || kernel.dev != walk.dev || kernel.ino != walk.ino) std::abort();
  return 0;
}
