// How many pages of a file the kernel's page cache holds, as a new open of the
// path finds them (mincore over a shared map: asked without a read, which would
// bring the pages in). 0 for a file that cannot be opened or is empty.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

inline size_t kept_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  size_t kept = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t len = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> in((len + 4095) / 4096);
    if (map != MAP_FAILED && ::mincore(map, len, in.data()) == 0)
      for (const unsigned char page : in) kept += page & 1;
    if (map != MAP_FAILED) ::munmap(map, len);
  }
  ::close(fd);
  return kept;
}
