// What the named events and mutexes share: the folder of their state files,
// the making and mapping of those files and the deadlines of their waits.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace plat::named_detail {

// Makes the folder below the host root and takes its openers' lock (the
// kernel drops it with its holder): openers take turns while one replaces a
// missing or outdated file, as two at once could end on different pages.
// The descriptor to close, or -1 with the last error set.
int lock_folder(const std::string& dir);
// The lock of folder (below the host root) taken for path, a name's state
// file (empty for a name that cannot be one), and the file opened when it
// exists (fd -1 when not): false, with the last error set, when the name or
// the lock fails.
bool lock_and_open(const std::string& path, const char* folder, int& lock_fd, int& fd);

// The page S (which starts with its magic word) of an open descriptor, or
// null when the file is not one of this form (cut short, or written by
// another build).
template <class S>
S* map_shared(int fd, uint32_t magic) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(sizeof(S))) return nullptr;
  void* p = ::mmap(nullptr, sizeof(S), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* s = static_cast<S*>(p);
  if (std::atomic_ref<uint32_t>(s->magic).load() == magic) return s;
  ::munmap(p, sizeof(S));
  return nullptr;
}

// An initialised page (fill(fd) writes it) goes in under a temporary name and
// is renamed over whatever stood there, so no opener ever maps a half-made one.
template <class F>
bool create_by_rename(const std::string& path, F fill) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fill(fd);
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// A new file made by create(path) in place of a missing or outdated one, and
// its page; fd (closed first when open) is then its descriptor, or -1. Null
// when either fails. Under the folder lock.
template <class S, class C>
S* recreate_and_map(const std::string& path, int& fd, uint32_t magic, C create) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (!create(path)) return nullptr;
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  return fd >= 0 ? map_shared<S>(fd, magic) : nullptr;
}

// CLOCK_MONOTONIC now plus ms.
timespec deadline_after(uint32_t ms);

}  // namespace plat::named_detail
