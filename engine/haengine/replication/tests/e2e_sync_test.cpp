// Two engine processes: the user runs the master and asks for a file-level
// synchronisation ("Synchronize" "Type" 0); the replica's empty root ends
// equal to the master's tree, and a resynchronisation after changes on both
// sides makes it equal again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e_engines.h"
#include "utl/file_mode.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_sync);

using namespace e2e_engines;
using ha_test::wait_for;
namespace fs = std::filesystem;

namespace {

// What a tree entry must keep across the copy.
struct entry_s {
  char kind = 'f';  // 'f' file, 'd' directory
  std::string content;
  mode_t mode = 0;
  time_t mtime = 0;
  bool operator==(const entry_s&) const = default;
};

std::string describe(const std::map<std::string, entry_s>& tree) {
  std::string s;
  for (const auto& [path, e] : tree)
    s += path + " " + e.kind + " size=" + std::to_string(e.content.size()) + " mode=" + std::to_string(e.mode) +
         " mtime=" + std::to_string(e.mtime) + "\n";
  return s;
}

std::map<std::string, entry_s> tree_of(const std::string& root) {
  std::map<std::string, entry_s> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    entry_s e;
    e.kind = S_ISDIR(st.st_mode) ? 'd' : 'f';
    e.mode = st.st_mode & 07777;
    if (!S_ISDIR(st.st_mode)) {
      e.content = read_text(it->path().string());
      e.mtime = st.st_mtime;  // a directory's time moves with its entries
    }
    out[fs::relative(it->path(), root).string()] = e;
  }
  return out;
}

void write_at(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  write_text(path, text);
}

ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file of size bytes whose only data is a block at its end, marked sparse:
// it travels as its data ranges and holes.
void write_sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const std::string tail(4096, 's');
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - 4096), static_cast<ssize_t>(tail.size()));
  const uint32_t sparse = zk_attr_sparse_file;
  ASSERT_EQ(::fsetxattr(fd, "user.zk.attributes", &sparse, sizeof sparse, 0), 0);
  ::close(fd);
}

bool has_hole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st{};
  ::fstat(fd, &st);
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  ::close(fd);
  return hole >= 0 && hole < st.st_size;
}

// Where the file's first data lies (-1: unreadable).
off_t first_data(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const off_t at = ::lseek(fd, 0, SEEK_DATA);
  ::close(fd);
  return at;
}

class e2e_sync : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    master_port = ha_test::free_port();
    replica_port = ha_test::free_port();
    m = _root + "/m";
    r = _root + "/r";
    seed(m, master_port);
    seed(r, replica_port);
    write_scenario(m, master_port, replica_port);
    data = m + "/drives/C/data";
    copy = r + "/drives/C/copy";
  }
  // Runs the scenario and waits until the replica runs.
  void run() {
    replica = start(r, replica_port, {"HA_DOUBLES_REAL_SYNC=1"});
    ASSERT_TRUE(replica.ready()) << replica.failure();
    master = start(m, master_port, {"HA_DOUBLES_REAL_SYNC=1"});
    ASSERT_TRUE(master.ready()) << master.failure();
    const std::string answer = send(m, master_port, "Run");
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
    const std::string list = config_dir(r, replica_port) + "/cfg_list.xml";
    ASSERT_TRUE(wait_for([&] { return read_text(list).find("State=\"Running\"") != std::string::npos; },
                         std::chrono::seconds(60)))
        << read_text(list) << trace(r);
  }
  size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // One file-level synchronisation; waits for the master's n-th "SR00193".
  void synchronize(size_t n) {
    const std::string answer = send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
    ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
    ASSERT_TRUE(wait_for([&] { return count_of(trace(m), "SR00193") >= n; }, std::chrono::seconds(60)))
        << trace(m) << "\n----- replica\n" << trace(r);
  }
  void expect_equal_trees() {
    const auto want = tree_of(data), got = tree_of(copy);
    EXPECT_EQ(got, want) << "master:\n" << describe(want) << "replica:\n" << describe(got);
  }

  uint16_t master_port = 0, replica_port = 0;
  std::string m, r, data, copy;
};

}  // namespace

TEST_F(e2e_sync, AFileLevelSynchronisationCopiesTheTreeAndAResyncMendsIt) {
  // Files, an empty one, nested directories, a hard-link pair, a file with holes
  // and a read-only one.
  for (int i = 0; i < 20; ++i) write_at(data + "/f" + std::to_string(i) + ".txt", std::string(100 + i * 997, 'a' + i % 26));
  write_at(data + "/empty", "");
  write_at(data + "/a/b/c/deep.txt", "deep");
  write_at(data + "/a/b/side.txt", std::string(70000, 'x'));
  write_at(data + "/links/one", "linked");
  ASSERT_EQ(::link((data + "/links/one").c_str(), (data + "/links/two").c_str()), 0);
  write_sparse(data + "/sparse.bin", 8 << 20);
  ASSERT_TRUE(has_hole(data + "/sparse.bin")) << "the test's file system keeps no holes";
  write_at(data + "/readonly.txt", "read only");
  ASSERT_EQ(::chmod((data + "/readonly.txt").c_str(), 0444), 0);

  run();
  if (HasFatalFailure()) return;
  synchronize(1);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  EXPECT_TRUE(has_hole(copy + "/sparse.bin"));
  EXPECT_EQ(first_data(copy + "/sparse.bin"), first_data(data + "/sparse.bin"));
  EXPECT_NE(inode_of(copy + "/links/one"), 0u);
  EXPECT_EQ(inode_of(copy + "/links/one"), inode_of(copy + "/links/two"));

  // Changes on both sides, then a resynchronisation.
  write_at(data + "/f1.txt", "changed one");
  write_at(data + "/a/b/c/deep.txt", "deeper");
  ASSERT_EQ(::unlink((data + "/f2.txt").c_str()), 0);
  ASSERT_EQ(::unlink((data + "/a/b/side.txt").c_str()), 0);
  write_at(copy + "/replica_only.txt", "not on the master");
  write_at(copy + "/a/extra/more.txt", "nor this");
  synchronize(2);
  if (HasFatalFailure()) return;
  expect_equal_trees();
  EXPECT_EQ(trace(m).find("ER0"), std::string::npos);

  EXPECT_EQ(master.stop(), 0);
  EXPECT_EQ(replica.stop(), 0);
}
