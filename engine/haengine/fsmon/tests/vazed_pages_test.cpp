// Files read through the daemon's mount keep the kernel's pages between
// opens, and every change of the file, through the mount by any of its names
// or handles, or below it through a descriptor the daemon hands the engine
// (the road of the engine's own files), is read afresh: by a later open, and
// by a reader that holds the file open where the change was made to that file
// itself (not to another one put in its place, which such a reader never sees).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vazed_fixture.h"
#include "wait_for.h"
#include "page_cache.h"

namespace {

constexpr size_t file_size = 64 << 10;
const std::string old_bytes(file_size, 'a'), new_bytes(file_size, 'b');

std::string read_fd(int fd) {
  std::string got(file_size + 1, '\0');
  const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

}  // namespace

class vazed_pages_test : public vazed_fixture {
 protected:
  std::string read_through(const std::string& rel) {
    const int fd = ::open(file(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open failed: " + std::string(std::strerror(errno));
    const std::string got = read_fd(fd);
    ::close(fd);
    return got;
  }
  void write_with(const std::string& rel, int flags, const std::string& bytes) {
    const int fd = ::open(file(rel).c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
  }
};

TEST_F(vazed_pages_test, a_change_by_any_road_is_read_afresh_and_the_pages_kept_after_it) {
  load();
  watch(4, 9, "data", 10);
  // The directory as the engine reaches it below the mount.
  uint64_t below = 0;
  ASSERT_TRUE(kernel_get_file_handle(&conn, 4, 1, "/data", &below));
  const int below_fd = static_cast<int>(below);
  struct case_s {
    const char* what;
    bool in_place;  // the file itself changes: a reader holding it open reads the change too
    std::function<void()> change;
  };
  const case_s cases[] = {
      {"a write through a handle that only writes", true, [&] { write_with("data/f", O_WRONLY, new_bytes); }},
      {"a write through a handle that also reads", true, [&] { write_with("data/f", O_RDWR, new_bytes); }},
      {"an open that truncates, then its write", true,
       [&] { write_with("data/f", O_WRONLY | O_TRUNC, new_bytes); }},
      {"a cut by name, then a write", true,
       [&] {
         ASSERT_EQ(::truncate(file("data/f").c_str(), 0), 0);
         write_with("data/f", O_WRONLY, new_bytes);
       }},
      {"a write through another name of the file", true, [&] { write_with("data/g", O_WRONLY, new_bytes); }},
      {"a write through another name's handle that also reads", true,
       [&] { write_with("data/g", O_RDWR, new_bytes); }},
      {"a file put in its place by a rename", false,
       [&] {
         write_with("data/f.new", O_WRONLY | O_CREAT, new_bytes);
         ASSERT_EQ(::rename(file("data/f.new").c_str(), file("data/f").c_str()), 0);
       }},
      {"a write below the mount, its times set back", true,
       [&] {
         const int fd = ::openat(below_fd, "f", O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         struct stat st {};
         ASSERT_EQ(::fstat(fd, &st), 0);
         ASSERT_EQ(::pwrite(fd, new_bytes.data(), new_bytes.size(), 0), static_cast<ssize_t>(new_bytes.size()));
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
      {"a file put in its place below the mount", false,
       [&] {
         const int fd = ::openat(below_fd, "f.new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         ASSERT_EQ(::write(fd, new_bytes.data(), new_bytes.size()), static_cast<ssize_t>(new_bytes.size()));
         ::close(fd);
         ASSERT_EQ(::renameat(below_fd, "f.new", below_fd, "f"), 0);
       }},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file("data/g").c_str());
    write_file("data/f", old_bytes);
    ASSERT_EQ(::link(file("data/f").c_str(), file("data/g").c_str()), 0);
    // Both names read, so both nodes hold the old pages.
    ASSERT_EQ(read_through("data/f"), old_bytes);
    ASSERT_EQ(read_through("data/g"), old_bytes);
    ASSERT_EQ(kept_pages(file("data/f")), file_size / 4096) << "the next open dropped the pages read";
    const int reader = ::open(file("data/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(read_fd(reader), old_bytes);
    c.change();
    // A cached write through another name, or one below the mount, drops this
    // name's pages just after it; before any open of the name, which would.
    if (c.in_place) EXPECT_TRUE(ha_test::wait_for([&] { return read_fd(reader) == new_bytes; }));
    EXPECT_EQ(read_through("data/f"), new_bytes);
    ::close(reader);
    EXPECT_EQ(kept_pages(file("data/f")), file_size / 4096) << "the pages read after the change were dropped";
    EXPECT_EQ(read_through("data/f"), new_bytes);
  }
  ::close(below_fd);
}
