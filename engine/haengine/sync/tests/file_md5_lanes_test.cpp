// Files digested side by side in lanes get the digest md5_hash64_fd gives,
// at every size around the ends of a block, a lane's piece and a chunk, with
// more files than lanes; a file that cannot be read ends alone, and a stop
// ends every file taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remove_tree.h"
#include "sync/file_md5_lanes.h"
#include "utl/digest.h"

namespace {

struct result_s {
  bool ok = false;
  uint64_t digest = 0;
  int error = 0;
  // Counts the reports for one file, so a file reported twice shows as 2 instead of overwriting
  // itself unseen.
  int calls = 0;
};

class file_md5_lanes_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_md5_lanes_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { ASSERT_TRUE(ha_test::remove_tree(dir)); }
  std::string put(const std::string& name, size_t size) {
    std::string data(size, '\0');
    // The size is mixed into each byte, so files of different sizes do not share a beginning, and
    // i >> 9 changes the pattern every 512 bytes, so blocks taken in the wrong order alter the
    // digest.
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 131) ^ (i >> 9) ^ size);
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // Runs the lanes over paths; the source hands a file out only when asked
  // to wait on every third call, so lanes also run short of files.
  std::map<size_t, result_s> digest(const std::vector<std::string>& paths, std::function<bool()> stopped = [] {
    return false;
  }) {
    std::map<size_t, result_s> out;
    size_t next = 0, calls = 0;
    // The callbacks below change local state without a lock: they rely on run() calling them one
    // at a time and not after it has returned.
    file_md5_lanes_c lanes(std::move(stopped));
    lanes.run(
        [&](bool wait, file_md5_lanes_c::item_s* item) {
          // A refusal while wait is false means "not now", one while it is true means there are no
          // more files. Only calls that do not wait are counted: the first two hand out a file,
          // the third is refused, and a waiting call is refused only at the end of the list.
          if (next >= paths.size() || (!wait && ++calls % 3 == 0)) return false;
          item->index = next;
          item->path = paths[next++];
          return true;
        },
        [&](size_t i, bool ok, uint64_t d, int error) {
          result_s& r = out[i];
          r.ok = ok, r.digest = d, r.error = error, ++r.calls;
        });
    // How many files the source handed out, which after a stop is fewer than it was given.
    taken = next;
    return out;
  }
  // The digest read one file at a time.
  static uint64_t one_at_a_time(const std::string& path) {
    std::unique_ptr<char[]> buffer(new char[md5_file_chunk]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    bool ok = false;
    const uint64_t digest = md5_hash64_fd(fd, buffer.get(), &ok);
    EXPECT_TRUE(ok) << path;
    ::close(fd);
    return digest;
  }
  std::string dir;
  size_t taken = 0;
};

TEST_F(file_md5_lanes_test, SameDigestsAsOneFileAtATime) {
  // MD5 adds at least one byte of padding and an 8-byte length, so 55 bytes still fit one 64-byte
  // block (55 + 9 = 64) while 56 need a second; 119 and 120 are the same edge one block later. The
  // other sizes straddle the ends of a piece and of a chunk.
  const size_t piece = file_md5_lanes_c::piece, chunk = md5_file_chunk;
  std::vector<std::string> paths;
  for (const size_t size : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65),
                            size_t(119), size_t(120), size_t(128), piece - 1, piece, piece + 1, chunk - 1, chunk,
                            chunk + 1, 2 * chunk + 77, size_t(5000)})
    paths.push_back(put("f" + std::to_string(paths.size()), size));
  const auto got = digest(paths);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_TRUE(got.at(i).ok);
    EXPECT_EQ(got.at(i).digest, one_at_a_time(paths[i]));
    EXPECT_EQ(got.at(i).calls, 1);
  }
}

TEST_F(file_md5_lanes_test, AFileThatCannotBeReadEndsAlone) {
  const std::string good = put("good", 70000), fifo = dir + "/fifo", link = dir + "/link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  struct case_s {
    std::string path;
    bool ok;
    int error;
  };
  // Errors are expected per file: a directory and a fifo are refused as not regular, and a link is
  // not followed although its target is readable. The fifo has no writer, so a plain blocking open
  // would hang the test. An item without a path succeeds with digest 0. The good file stands first
  // and last, to show that failures between leave the other lanes alone.
  const std::vector<case_s> cases = {
      {good, true, 0},           {dir + "/missing", false, ENOENT},
      {dir, false, EINVAL},      {fifo, false, EINVAL},
      {link, false, ELOOP},      {"", true, 0},
      {good, true, 0},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  const auto got = digest(paths);
  const uint64_t expected = one_at_a_time(good);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(got.at(i).ok, cases[i].ok);
    EXPECT_EQ(got.at(i).error, cases[i].error);
    EXPECT_EQ(got.at(i).digest, cases[i].ok && !cases[i].path.empty() ? expected : 0u);
  }
}

TEST_F(file_md5_lanes_test, AStopEndsEveryFileTaken) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(put("f" + std::to_string(i), 2 * md5_file_chunk));
  // The stop holds from the 31st question on, in the midst of the work: twelve files of two chunks
  // each must need more questions than that, or all would be taken and the next check would fail.
  int asked = 0;
  const auto got = digest(paths, [&] { return ++asked > 30; });
  EXPECT_LT(taken, paths.size());
  // Every file handed out is reported even though its digest was given up, and no report comes for
  // one never taken.
  ASSERT_EQ(got.size(), taken);
  for (const auto& [i, r] : got) {
    EXPECT_FALSE(r.ok) << i;
    EXPECT_EQ(r.calls, 1) << i;
    // A stopped file has ok false with error 0, which tells it apart from a file that could not be
    // read.
    EXPECT_EQ(r.error, 0) << i;
  }
}

}  // namespace
