/*
 * Checks that plat::write_all_at and plat::read_all_at finish a transfer over a file system that
 * gives short counts, interruptions or no more room. The tests put dribbling_fs_c between the code
 * under test and the real file system; it alters pread and pwrite and passes the other calls on.
 * Its interruption flags and remaining room belong to the object, so a new one is built for each
 * case. The outcome is judged by the file's content or the filled buffer, and by errno where a
 * case must fail.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/fs.h"

namespace {

// A disk that takes at most `most` bytes a call, is interrupted once, and
// is full after `room` bytes.
class dribbling_fs_c : public plat::fs_c {
 public:
  dribbling_fs_c(size_t most, size_t room) : _most(most), _room(room) {}
  int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) override {
    return plat::real_fs().open_beneath(dirfd, rel, flags, mode);
  }
  int open(const char* path, int flags, unsigned mode) override { return plat::real_fs().open(path, flags, mode); }
  // The first call fails with EINTR before a byte is read, so a caller that takes -1 as final
  // fails at once. Later calls pass the real result on, including 0 at the end of the file.
  ssize_t pread(int fd, void* buf, size_t n, off_t at) override {
    if (!_read_interrupted) {
      _read_interrupted = true;
      errno = EINTR;
      return -1;
    }
    return plat::real_fs().pread(fd, buf, std::min(n, _most), at);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) override {
    if (!_interrupted) {
      _interrupted = true;
      errno = EINTR;
      return -1;
    }
    // With most 4 and room 6, a request of 22 bytes takes 4 and leaves room for 2, the next takes
    // 2, and a third gets 0.
    n = std::min({n, _most, _room});
    // A full disk shows as a count of 0 with errno left alone, so the ENOSPC the test expects has
    // to come from the code under test.
    if (n == 0) return 0;
    const ssize_t done = plat::real_fs().pwrite(fd, buf, n, at);
    if (done > 0) _room -= static_cast<size_t>(done);
    return done;
  }
  ssize_t write(int fd, const void* buf, size_t n) override { return plat::real_fs().write(fd, buf, n); }
  int ftruncate(int fd, off_t length) override { return plat::real_fs().ftruncate(fd, length); }
  int fallocate(int fd, int mode, off_t at, off_t length) override {
    return plat::real_fs().fallocate(fd, mode, at, length);
  }
  int sync(int fd, bool data_only) override { return plat::real_fs().sync(fd, data_only); }
  int sync_dir(int dirfd) override { return plat::real_fs().sync_dir(dirfd); }
  int sync_fs(int fd) override { return plat::real_fs().sync_fs(fd); }
  int rename_durable(int from_dir, const char* from, int to_dir, const char* to) override {
    return plat::real_fs().rename_durable(from_dir, from, to_dir, to);
  }
  int statvfs(const char* path, struct ::statvfs* out) override { return plat::real_fs().statvfs(path, out); }
  bool list_dir(const char* path, std::vector<std::string>* names) override {
    return plat::real_fs().list_dir(path, names);
  }

 private:
  size_t _most, _room;
  bool _interrupted = false;
  bool _read_interrupted = false;
};

class write_all_test : public host_root_fixture {
 protected:
  static std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// A gathered write goes on after short and interrupted calls, piece by piece
// and within a piece, until every byte is at its place or the disk is full.
TEST_F(write_all_test, AGatheredWriteLandsWholeThroughShortCalls) {
  struct case_s {
    const char* what;
    size_t most, room;
    bool whole;
  } cases[] = {
      {"three bytes a call", 3, SIZE_MAX, true},
      {"a call takes more than a piece", 7, SIZE_MAX, true},
      {"the real gathered call", 0, SIZE_MAX, true},
      {"the disk fills in the second piece", 4, 6, false},
  };
  const std::string a = "head", c = "the data of the record";
  for (const case_s& t : cases) {
    SCOPED_TRACE(t.what);
    const std::string path = _root + "/f";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // These four bytes stand before offset 4, where the gathered write starts, and must survive
    // it.
    ASSERT_EQ(::pwrite(fd, "0123", 4, 0), 4);
    // The empty piece with a null base has to be stepped over, neither ending the write nor
    // passing for a full disk.
    const iovec pieces[3] = {
        {const_cast<char*>(a.data()), a.size()}, {nullptr, 0}, {const_cast<char*>(c.data()), c.size()}};
    dribbling_fs_c dribbling(t.most, t.room);
    // A cap of 0 picks the real file system, since the wrapper would answer each write with 0.
    plat::fs_c& f = t.most ? static_cast<plat::fs_c&>(dribbling) : plat::real_fs();
    errno = 0;
    EXPECT_EQ(plat::write_all_at(f, fd, pieces, 3, 4), t.whole);
    if (t.whole) {
      EXPECT_EQ(content_of(path), "0123" + a + c);
    } else {
      EXPECT_EQ(errno, ENOSPC);
      // With room 6 the file ends as "0123headth": the first piece whole and two bytes of the
      // last.
      EXPECT_EQ(content_of(path), "0123" + (a + c).substr(0, t.room));
    }
    EXPECT_EQ(pieces[2].iov_len, c.size());  // the caller's pieces stay as they were
    ::close(fd);
  }
}

// A read goes on after short and interrupted calls until it has every byte
// asked for; a file that ends first fails it.
TEST_F(write_all_test, AReadTakesEveryByteThroughShortCallsOrFailsAtTheEnd) {
  struct case_s {
    const char* what;
    off_t at;
    size_t size;
    bool whole;
  } cases[] = {
      {"the whole file", 0, 26, true},
      {"a middle span", 5, 13, true},
      {"nothing asked", 26, 0, true},
      {"past the end", 20, 7, false},
      {"from the end", 26, 1, false},
  };
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  const std::string path = _root + "/f";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
  for (const case_s& t : cases) {
    SCOPED_TRACE(t.what);
    // At three bytes a call the 13-byte span takes one interrupted read and then 3, 3, 3, 3 and 1.
    dribbling_fs_c dribbling(3, SIZE_MAX);
    std::string out(t.size, '.');
    errno = 0;
    EXPECT_EQ(plat::read_all_at(dribbling, fd, out.data(), out.size(), t.at), t.whole);
    if (t.whole)
      EXPECT_EQ(out, text.substr(size_t(t.at), t.size));
    else
      EXPECT_EQ(errno, ENODATA);
  }
  ::close(fd);
}

}  // namespace
