#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "platform/fs.h"

namespace {

// A path opened from the test's directory: by openat2 and by the walk that
// stands in for it where the kernel lacks it, the same table for both.
struct open_case_s {
  const char* path;  // "@" at its start: the directory's full path
  int flags;
  bool beneath;
  int error;  // 0: opens
};

const open_case_s open_cases[] = {
    {"sub/in", O_RDONLY, true, 0},
    {"sub//in", O_RDONLY, true, 0},
    {"./sub/./in", O_RDONLY, true, 0},
    {"sub/../sub/in", O_RDONLY, true, 0},
    {"sub/", O_RDONLY | O_DIRECTORY, true, 0},
    {".", O_RDONLY | O_DIRECTORY, true, 0},
    {"sub", O_PATH | O_DIRECTORY, true, 0},
    {"made", O_WRONLY | O_CREAT, true, 0},
    {"../outside", O_RDONLY, true, EXDEV},
    {"sub/../../outside", O_RDONLY, true, EXDEV},
    {"..", O_PATH, true, EXDEV},
    {"/etc/passwd", O_RDONLY, true, EXDEV},
    {"@/sub/in", O_RDONLY, true, EXDEV},
    {"", O_RDONLY, true, ENOENT},
    {"link", O_RDONLY, true, ELOOP},
    {"link", O_PATH, true, ELOOP},
    {"link", O_WRONLY | O_CREAT, true, ELOOP},
    {"dangling", O_WRONLY | O_CREAT, true, ELOOP},
    {"dirlink/in", O_RDONLY, true, ELOOP},
    {"dirlink/", O_RDONLY, true, ELOOP},
    {"dirlink", O_PATH | O_DIRECTORY, true, ELOOP},
    {"dirlink", O_RDONLY | O_DIRECTORY, true, ELOOP},
    {"top", O_PATH | O_DIRECTORY, true, ENOTDIR},
    {"top", O_RDONLY | O_DIRECTORY, true, ENOTDIR},
    {"sub/missing", O_RDONLY, true, ENOENT},
    {"missing/in", O_RDONLY, true, ENOENT},
    {"missing/../sub/in", O_RDONLY, true, ENOENT},
    {"top/in", O_RDONLY, true, ENOTDIR},
    {"top/../sub/in", O_RDONLY, true, ENOTDIR},
    {"sub/in/", O_RDONLY, true, ENOTDIR},
    {"sub/new/", O_WRONLY | O_CREAT, true, EISDIR},
    {"sub/", O_WRONLY | O_CREAT, true, EISDIR},
    {"sub/in", O_WRONLY | O_CREAT | O_EXCL, true, EEXIST},
    // Without beneath: a full path and a way up are fine, a link is not.
    {"@/sub/in", O_RDONLY, false, 0},
    {"../outside", O_RDONLY, false, 0},
    {"@/link", O_RDONLY, false, ELOOP},
    {"@/dirlink/in", O_RDONLY, false, ELOOP},
    {"@/sub/../dirlink/in", O_RDONLY, false, ELOOP},
};

class open_without_links_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _dir = _root + "/root";
    std::filesystem::create_directories(_dir + "/sub");
    std::ofstream(_root + "/outside") << "secret";
    std::ofstream(_dir + "/sub/in") << "in";
    std::ofstream(_dir + "/top") << "top";
    ASSERT_EQ(::symlink((_root + "/outside").c_str(), (_dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (_dir + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (_dir + "/dangling").c_str()), 0);
    _fd = ::open(_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(_fd, 0);
  }
  void TearDown() override {
    ::close(_fd);
    host_root_fixture::TearDown();
  }
  std::string path_of(const open_case_s& c) const { return c.path[0] == '@' ? _dir + (c.path + 1) : c.path; }
  // 0 when the open answers as the case says, else what it answered (+1000: opened).
  template <class Open>
  int mismatch(const open_case_s& c, Open&& open) const {
    const int fd = open(_fd, path_of(c).c_str(), c.flags, 0644, c.beneath);
    const int got = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return got == c.error ? 0 : fd >= 0 ? 1000 : got == 0 ? -1 : got;
  }
  std::string _dir;
  int _fd = -1;
};

TEST_F(open_without_links_test, TheWalkAnswersAsOpenat2ForEveryPath) {
  for (const open_case_s& c : open_cases) {
    SCOPED_TRACE(std::string(c.path) + (c.beneath ? " beneath" : "") + " flags " + std::to_string(c.flags));
    EXPECT_EQ(mismatch(c, plat::open_without_links), 0) << "openat2";
    EXPECT_EQ(mismatch(c, plat::open_without_links_by_walk), 0) << "walk";
  }
  // What both opened is the file beneath, never the one outside.
  const int fd = plat::open_without_links_by_walk(_fd, "sub/../sub/in", O_RDONLY, 0, true);
  ASSERT_GE(fd, 0);
  char text[8] = {};
  EXPECT_EQ(::read(fd, text, sizeof text), 2);
  EXPECT_STREQ(text, "in");
  ::close(fd);
}

// A kernel without openat2: the seam's opens take the walk. The child answers
// ENOSYS to every openat2 (a seccomp filter binds only it) and reports the first
// case that answered otherwise than the table (its index + 1).
TEST_F(open_without_links_test, AKernelWithoutOpenat2GetsTheWalksAnswers) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
      ::_exit(200);
    int index = 0;
    for (const open_case_s& c : open_cases) {
      ++index;
      if (!c.beneath) continue;
      const int fd = plat::real_fs().open_beneath(_fd, path_of(c).c_str(), c.flags, 0644);
      const int got = fd >= 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
      if (got != c.error) ::_exit(index);
    }
    // The filter is in place: openat2 itself answers ENOSYS.
    ::_exit(::syscall(SYS_openat2, _fd, "sub/in", nullptr, 0) < 0 && errno == ENOSYS ? 0 : 201);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int failed = WEXITSTATUS(status);
  EXPECT_EQ(failed, 0) << (failed > 0 && failed <= static_cast<int>(std::size(open_cases)) ? open_cases[failed - 1].path : "");
}

}  // namespace
