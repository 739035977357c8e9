// Two engine processes (haengine_doubles with the real synchronisation):
// what block-level synchronisation does beyond changed blocks. A volume root
// ("Type" 2) travels as the clusters its bitmap marks in use; a verification
// ("IsSync" false) touches nothing and reports every difference. The master
// reaches its replica through a relay that counts the bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "platform/host_root.h"
#include "platform/named_streams.h"
#include "report_text.h"
#include "utl/sparse_file.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_block_items);

using namespace engine_test;
using ha_test::wait_for;
namespace fs = std::filesystem;

namespace {

// Every file below dir: relative name -> MD5, size and mode.
std::map<std::string, std::string> tree_digest(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
    if (e.is_regular_file()) what += " " + digest_of(e.path().string());
    out[fs::relative(e.path(), dir).string()] = what;
  }
  return out;
}

// The items of the reports the master filed for notification (its notification
// log: "report scenario S host H: P of kind K for host R (N)"): file name (last
// component) -> event.
// The items of the reports an engine filed, read from the copies its save
// policy made; *reports stays 0 until every filed report is saved.
std::multimap<std::string, std::string> report_items(const std::string& root, const std::string& trace, int* reports) {
  std::multimap<std::string, std::string> out;
  *reports = 0;
  const std::vector<ha_test::filed_report_s> filed = ha_test::filed_reports(root, trace);
  for (const ha_test::filed_report_s& f : filed)
    if (f.saved.empty()) return out;
  for (const ha_test::filed_report_s& f : filed) {
    ++*reports;
    const std::string text = read_text(f.saved);
    for (const ha_test::report_item_s& i : ha_test::report_items(text))
      out.emplace(fs::path(i.path).filename().string(), i.event);
  }
  return out;
}

// The data file of a named stream of file on the host whose root is host
// (made with create); empty when there is none.
std::string stream_file(const std::string& host, const std::string& file, const std::string& stream,
                        bool create = false) {
  const std::string back = plat::host_root();
  plat::set_host_root(host);
  std::string path;
  if (!plat::named_stream_path(file, stream, create, &path)) path.clear();
  plat::set_host_root(back);
  return path;
}

// The (offset, length) data ranges of a file, as SEEK_DATA and SEEK_HOLE see them.
std::vector<std::pair<off_t, off_t>> data_ranges(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    out.emplace_back(data, hole - data);
    at = hole;
  }
  ::close(fd);
  return out;
}

// A file marked sparse of the given size with data only at the given runs.
void write_sparse(const std::string& path, off_t size, const std::vector<std::pair<off_t, std::string>>& runs) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : runs) ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_TRUE(sparse_file_c::set_sparse(fd));
  ::close(fd);
}

// The copy gets the master's modification time.
void same_time(const std::string& from, const std::string& to) {
  struct stat st{};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

class e2e_block_items : public block_engines {
 protected:
  // Scenario 12: C:/data at h1 replicated to C:/copy at h2 with detailed reports.
  void write_scenario_file() override { scenario("C:/data", "C:/copy"); }
  // Scenario 12: master_root at h1 replicated to replica_root at h2 through the relay.
  void scenario(const std::string& master_root, const std::string& replica_root) {
    using ha_test::local_node;
    engine_tree_c::write_scenario(
        m, master_port, local_node(1, master_port, master_root, report_props, local_node(2, proxy->port(), replica_root)));
  }
};

}  // namespace

// Drive E: of each host is a raw volume image; the master's bitmap marks a
// few runs of clusters in use. Only those travel, and the replica's image
// equals the master's there and keeps its own bytes everywhere else.
TEST_F(e2e_block_items, AVolumeRootSendsOnlyTheClustersInUse) {
  constexpr size_t clusters = 2048, cluster = 4096;  // 8 MiB
  for (const std::string& host : {m, r}) {
    write_text(host + "/volumes.cfg", "C: = drives/C\nE: = drives/E\n");
    fs::create_directories(host + "/rawvol");
    write_text(host + "/rawvol/E.img.geometry", "bytes_per_sector = 512\ncluster_size = 4096\nfile_system = NTFS\n");
  }
  const std::string image = random_bytes(clusters * cluster, 71);
  const std::string old = random_bytes(clusters * cluster, 72);
  write_text(m + "/rawvol/E.img", image);
  write_text(r + "/rawvol/E.img", old);
  // In use: clusters 0-15, 100, 500-755 and the last one (least significant bit first).
  std::vector<bool> used(clusters, false);
  for (size_t c = 0; c < 16; ++c) used[c] = true;
  used[100] = true;
  for (size_t c = 500; c < 756; ++c) used[c] = true;
  used[clusters - 1] = true;
  std::string bitmap(clusters / 8, '\0');
  size_t in_use = 0;
  for (size_t c = 0; c < clusters; ++c)
    if (used[c]) {
      bitmap[c / 8] = static_cast<char>(bitmap[c / 8] | (1 << (c % 8)));
      ++in_use;
    }
  write_text(m + "/rawvol/E.img.bitmap", bitmap);
  scenario("E:/", "E:/");

  run(true);
  if (HasFatalFailure()) return;
  const uint64_t sent = synchronize(1, "2", true);
  const std::string copy_image = read_text(r + "/rawvol/E.img");
  ASSERT_EQ(copy_image.size(), image.size());
  size_t wrong = 0;
  for (size_t c = 0; c < clusters; ++c) {
    const std::string& want = used[c] ? image : old;
    wrong += copy_image.compare(c * cluster, cluster, want, c * cluster, cluster) != 0;
  }
  EXPECT_EQ(wrong, 0u) << trace(m) << "\n----- replica\n" << trace(r);
  // The clusters in use, the snapshot, the job and the frames around them.
  EXPECT_GE(sent, in_use * cluster);
  EXPECT_LT(sent, in_use * cluster + 65536);
  EXPECT_NE(trace(m).find("book a volume sync for dir <0,E:/"), std::string::npos) << trace(m);
  // Nothing but the image was written on the replica's drive.
  EXPECT_FALSE(fs::exists(r + "/drives/E/$$zk-volume"));
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A verification at block level: the replica holds differing copies (blocks
// changed in a large file, a shorter copy, a file only on each side, other
// attributes); nothing on the replica changes, and the master's report names
// every difference.
TEST_F(e2e_block_items, AVerificationChangesNothingAndReportsEveryDifference) {
  const uint64_t big = 16ull << 20;
  const std::string content = random_bytes(big, 81);
  write_at(data + "/big.bin", content);
  std::string changed = content;
  for (uint64_t b : {5u, 700u}) {
    const std::string fresh = random_bytes(block, 90 + b);
    changed.replace(b * block, block, fresh);
  }
  write_at(copy + "/big.bin", changed);
  age(copy + "/big.bin");
  const std::string grow = random_bytes(big, 82);
  write_at(data + "/grow.bin", grow);
  write_at(copy + "/grow.bin", grow.substr(0, big - 4 * block));
  age(copy + "/grow.bin");
  write_at(data + "/same.bin", "the same on both hosts");
  write_at(copy + "/same.bin", "the same on both hosts");
  write_at(data + "/new.txt", "only on the master");
  write_at(copy + "/replica_only.txt", "only on the replica");
  write_at(data + "/small.txt", "small and changed");
  write_at(copy + "/small.txt", "small and older");
  age(copy + "/small.txt");
  {
    // Equal content and times, the master's copy read-only.
    write_at(data + "/ro.txt", "read only on the master");
    write_at(copy + "/ro.txt", "read only on the master");
    struct stat st{};
    ASSERT_EQ(::stat((data + "/ro.txt").c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/ro.txt").c_str(), times, 0), 0);
    struct timespec same_times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/same.bin").c_str(), same_times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (data + "/same.bin").c_str(), same_times, 0), 0);
    ASSERT_EQ(::chmod((data + "/ro.txt").c_str(), 0444), 0);
  }
  const auto before = tree_digest(copy);

  run();
  if (HasFatalFailure()) return;
  const uint64_t sent = synchronize(1, "1", false);
  int reports = 0;
  std::multimap<std::string, std::string> items;
  ASSERT_TRUE(wait_for(
      [&] {
        items = report_items(m, trace(m), &reports);
        return reports > 0;
      }))
      << trace(m);
  EXPECT_EQ(reports, 1);
  const std::multimap<std::string, std::string> want = {{"big.bin", "File modified"},
                                                        {"grow.bin", "File modified"},
                                                        {"new.txt", "File created"},
                                                        {"replica_only.txt", "File removed"},
                                                        {"small.txt", "File modified"},
                                                        {"ro.txt", "Attributes changed"}};
  std::multimap<std::string, std::string> files;
  for (const auto& [name, event] : items)
    if (name.find('.') != std::string::npos) files.emplace(name, event);
  EXPECT_EQ(files, want) << trace(m) << "\n----- replica\n" << trace(r);
  // No data travelled and nothing moved on the replica.
  EXPECT_LT(sent, 4 * block);
  EXPECT_EQ(tree_digest(copy), before);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// More than a hundred items in one root: the replica's requests leave in two
// request files (the first closed by its chunk trailer after 100 items, the
// second by the final trailer), the master takes both and the root finishes
// with every file on the replica.
TEST_F(e2e_block_items, MoreThanAHundredRequestsTravelInTwoFilesAndTheRootFinishes) {
  for (int i = 0; i < 150; ++i) write_at(data + "/n" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  run();
  if (HasFatalFailure()) return;
  synchronize(1, "1", true);
  const std::string t = trace(m);
  EXPECT_EQ(count_of(t, "BlockSynch: Root Dir #0, request is proc."), 1u) << t;
  EXPECT_EQ(count_of(t, "BlockSynch: Root Dir #0, last request is proc."), 1u) << t;
  size_t files = 0;
  for (auto& e : fs::directory_iterator(copy)) files += e.is_regular_file();
  EXPECT_EQ(files, 150u);
  EXPECT_EQ(read_text(copy + "/n149.txt"), "file 149");
  EXPECT_EQ(ha_test::error_notices(t), std::vector<std::string>{}) << t;
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// Named streams at block level. Each lands in the replica's stream store,
// never as a plain file named "file:s:$DATA": a large stream that differs
// in one block from the replica's (beside a file equal in time and size;
// only that block travels),
// the stream of a file whose blocks are compared, a stream and a
// directory's stream and one of the root directory only on the master; a
// stream only on the replica goes.
TEST_F(e2e_block_items, NamedStreamsReachTheReplicasStreamStore) {
  // Above the size sent whole: the replica compares big.bin by blocks.
  const std::string big = random_bytes(11ull << 20, 91);
  write_at(data + "/big.bin", big);
  write_at(copy + "/big.bin", big);
  age(copy + "/big.bin");
  write_at(data + "/plain.txt", "equal in time and size");
  write_at(copy + "/plain.txt", "equal in time and size");
  same_time(data + "/plain.txt", copy + "/plain.txt");
  fs::create_directories(data + "/sdir");
  fs::create_directories(copy + "/sdir");
  const std::string large = random_bytes(12ull << 20, 92);
  std::string large_changed = large;
  large_changed.replace(300 * block, block, random_bytes(block, 93));
  const std::string small = random_bytes(100000, 94);
  std::string small_changed = small;
  small_changed.replace(2 * block, block, random_bytes(block, 95));
  struct stream_s {
    std::string file, stream, master, replica;  // empty: none on that host
  };
  const std::vector<stream_s> streams = {
      {"/plain.txt", "large", large, large_changed},
      {"/big.bin", "s1", small, small_changed},
      {"/plain.txt", "only", "only on the master", ""},
      {"/sdir", "ds", "a directory's stream", ""},
      {"", "rs", "a stream of the root directory", ""},
      {"/plain.txt", "gone", "", "only on the replica"},
  };
  for (const auto& s : streams) {
    if (!s.master.empty()) write_text(stream_file(m, data + s.file, s.stream, true), s.master);
    if (!s.replica.empty()) {
      const std::string path = stream_file(r, copy + s.file, s.stream, true);
      write_text(path, s.replica);
      age(path);
    }
  }

  run();
  if (HasFatalFailure()) return;
  const uint64_t sent = synchronize(1);
  EXPECT_EQ(digest_of(copy + "/big.bin"), digest_of(data + "/big.bin"));
  EXPECT_EQ(digest_of(copy + "/plain.txt"), digest_of(data + "/plain.txt"));
  // The large stream's one block, read once, and the small streams whole.
  EXPECT_NE(trace(m).find("plain.txt:large:$DATA: size 0 AllDirtyDataLen 16384"), std::string::npos) << trace(m);
  EXPECT_LT(sent, 1u << 20);
  for (const auto& s : streams) {
    const std::string path = stream_file(r, copy + s.file, s.stream);
    if (s.master.empty()) {
      EXPECT_EQ(path, "") << s.file << ":" << s.stream;
      continue;
    }
    ASSERT_NE(path, "") << s.file << ":" << s.stream << "\n" << trace(m) << "\n----- replica\n" << trace(r);
    EXPECT_EQ(digest_of(path), digest_of(stream_file(m, data + s.file, s.stream))) << s.file << ":" << s.stream;
  }
  for (auto& e : fs::recursive_directory_iterator(copy))
    EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos) << e.path();
  EXPECT_NE(trace(r).find("ADS file C:/copy/big.bin:s1:$DATA has been copied by default"), std::string::npos)
      << trace(r);
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(ha_test::error_notices(trace(r)), std::vector<std::string>{}) << trace(r);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A sparse file (data at 0-1 MiB and 6-8 MiB of 12 MiB) against an older
// copy that differs in a block of each data range and holds data in a
// block of the master's hole: the two blocks travel, read once, and the
// replica ends equal with the master's holes.
TEST_F(e2e_block_items, ASparseFileSendsItsDifferingBlocksAndTheReplicaKeepsItsHoles) {
  constexpr off_t mib = 1 << 20, size = 12 * mib + 1000;
  const std::string first = random_bytes(mib, 101), second = random_bytes(2 * mib, 102);
  std::string first_old = first, second_old = second;
  first_old.replace(5 * block, block, random_bytes(block, 103));
  second_old.replace(100 * block, block, random_bytes(block, 104));
  write_sparse(data + "/sparse.bin", size, {{0, first}, {6 * mib, second}});
  write_sparse(copy + "/sparse.bin", size, {{0, first_old}, {3 * mib, random_bytes(block, 105)}, {6 * mib, second_old}});
  if (HasFatalFailure()) return;
  const auto want = data_ranges(data + "/sparse.bin");
  ASSERT_EQ(want.size(), 2u) << "the test's file system keeps no holes";
  age(copy + "/sparse.bin");

  run();
  if (HasFatalFailure()) return;
  const uint64_t sent = synchronize(1);
  EXPECT_EQ(digest_of(copy + "/sparse.bin"), digest_of(data + "/sparse.bin"));
  EXPECT_EQ(data_ranges(copy + "/sparse.bin"), want);
  EXPECT_NE(trace(m).find("sparse.bin: size 0 AllDirtyDataLen 32768"), std::string::npos) << trace(m);
  EXPECT_GE(sent, 2 * block);
  EXPECT_LT(sent, 2 * block + 32768);
  EXPECT_EQ(ha_test::error_notices(trace(m)), std::vector<std::string>{}) << trace(m);
  EXPECT_EQ(ha_test::error_notices(trace(r)), std::vector<std::string>{}) << trace(r);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
