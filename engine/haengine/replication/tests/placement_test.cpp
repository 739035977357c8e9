#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "fs_probe.h"
#include "parent_link.h"
#include "platform/fault_fs.h"
#include "platform/named_streams.h"
#include "replication/rep_placement.h"
#include "sync/bd_content_map.h"
#include "sync/in_place_mark.h"
#include "sync/sync_file_reader.h"
#include "stats/sync_stats.h"
#include "stats/sync_stats_holder.h"
#include "router_fixture.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/program_dirs.h"
#include "utl/path.h"

using namespace router_test;

namespace {

// Opens a map's source as the kid sender does.
class reader_host_c : public bd_map_host_i, public notify_sink_i {
 public:
  notify_sink_i* notifications() override { return this; }
  void notify(const char*, const std::vector<std::string>&) override {}
  sync_file_reader_c* new_sync_file_reader(uint32_t scenario_id, uint64_t host_index) override {
    return new sync_file_reader_c(scenario_id, host_index);
  }
};

constexpr off_t mib = 1 << 20;

// size bytes with 4 KiB of data at each offset of blocks, holes elsewhere.
void write_holed(const std::string& path, off_t size, const std::vector<off_t>& blocks, char fill) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const std::string block(4096, fill);
  for (off_t at : blocks) ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), ssize_t(block.size()));
  ::close(fd);
}

// The data ranges of a file as SEEK_DATA / SEEK_HOLE walk them.
std::vector<std::pair<off_t, off_t>> data_ranges(const std::string& path) {
  std::vector<std::pair<off_t, off_t>> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    out.emplace_back(data, hole);
    at = hole;
  }
  ::close(fd);
  return out;
}

// Host 2 of 1 -> {2 -> {4, 5}, 3} with root directory 0 at "C:/r2", its
// parent connected over loopback.
class placement_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    cfg = std::make_unique<cfg_file_c>();
    cfg->add_value("CommandTimeout", 10);
    zknet_ack_processor_c::forget_settings();
    const std::string kids = node(4, "") + node(5, "");
    start(scenario(node(1, node(2, kids, false, root_dir("C:/r2")) + node(3, ""))));
    router->stats.set_state(scenario_stats_c::st_running, false);
    router->config_dir = host("cfg");
    plat::make_dirs(router->config_dir);
    plat::make_dirs(host("r2"));
    link = std::make_unique<parent_link_c>(router->receiver(), 12, 2);
    ASSERT_TRUE(link->connected);
  }
  void TearDown() override {
    link.reset();
    router.reset();
    cfg.reset();
    router_fixture::TearDown();
  }
  int32_t send(z_file_c& file) {
    z_data_c reply;
    return link->parent.send_file_sync(file, &reply);
  }
  z_file_c sync_file(const std::string& source, const std::string& rel) {
    z_file_c f(zft_sync_file, host(source).c_str(), 'R', 2);
    f.data()->add_generic_value("Directory", 0u);
    f.data()->add_generic_value("RelPath", rel.c_str());
    f.data()->add_generic_value("FileSize", static_cast<long long>(content(source).size()));
    return f;
  }
  // The files the transport wrote into its receive directory for scenario 12.
  size_t received_by_transport() {
    char tmp[path_n::max_path];
    utl_n::get_tmp_dir(tmp);
    size_t n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp, ec))
      if (e.is_regular_file() && e.path().parent_path().filename() == "12" &&
          e.path().parent_path().parent_path().filename().string().rfind("recv_", 0) == 0)
        ++n;
    return n;
  }

  std::unique_ptr<cfg_file_c> cfg;
  std::unique_ptr<parent_link_c> link;
};

}  // namespace

TEST_F(placement_fixture, AJournalToForwardStaysCompressedOneForThisHostIsNot) {
  std::string text(20000, 'j');
  put("journal.src", text);
  const std::string spool = router->spool_dir();
  {
    z_file_c down(zft_journal, host("journal.src").c_str(), 'A', 0);  // for the kids as well
    down.set_compr(z_file_c::compr_while_sending);
    down.data()->add_generic_value("ID", 41u);
    ASSERT_EQ(send(down), zknet_ok);
  }
  {
    z_file_c here(zft_journal, host("journal.src").c_str(), 'R', 2);  // this host only
    here.set_compr(z_file_c::compr_while_sending);
    here.data()->add_generic_value("ID", 42u);
    ASSERT_EQ(send(here), zknet_ok);
  }
  std::string kept, plain;
  for (auto& e : std::filesystem::directory_iterator(spool)) {
    const std::string name = e.path().filename();
    if (name.rfind("1_41.", 0) == 0) kept = name;
    if (name.rfind("1_42.", 0) == 0) plain = name;
  }
  EXPECT_EQ(kept.substr(kept.size() - 5), ".zkgz");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.find(".zkgz"), std::string::npos);
  std::ifstream in(spool + "/" + plain, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
}

TEST_F(placement_fixture, AReplicaKeepsItsFirstConfigurationAsPrior) {
  const std::string target = router->config_dir + "/12_2.vkf";
  std::ofstream(target) << "<first/>";
  for (const char* text : {"<second/>", "<third/>"}) {
    put("scenario.vkf", text);
    z_file_c config(zft_config, host("scenario.vkf").c_str(), 'P', 0);
    config.data()->add_generic_value("ScenarioID", 12u);
    config.data()->add_generic_value("HostIndex", 2ull);
    ASSERT_EQ(send(config), zknet_ok);
  }
  std::ifstream prior(target + ".prior"), now(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(prior)), std::istreambuf_iterator<char>()), "<first/>");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()), "<third/>");
}

// A parent sends its scenario file at each connection: bytes the replica has
// already are not written again (no write, no name changed, no ".prior" for
// the next run to read), others take the name whole, the old file kept as
// ".prior"; a write that fails refuses the file and leaves the old one.
TEST_F(placement_fixture, AReceivedScenarioFileIsWrittenOnlyWhenItDiffers) {
  const std::string target = router->config_dir + "/12_2.vkf";
  const std::string same(3000, 's');
  // Past what a received scenario file may hold in memory.
  const std::string huge((size_t(64) << 20) + 1, 'h');
  struct {
    const char* name;
    const char* before;  // null: no file
    std::string sent;
    bool compressed;
    bool writes_fail;  // every write and name change in the folder fails
    bool accepted;
    std::string after;
    const char* prior;  // null: none
  } cases[] = {
      {"unchanged", "<a/>", "<a/>", false, true, true, "<a/>", nullptr},
      {"unchanged, compressed on the wire", same.c_str(), same, true, true, true, same, nullptr},
      {"changed", "<a/>", "<b/>", false, false, true, "<b/>", "<a/>"},
      {"the old one's start", "<a/>", "<a/>more", false, false, true, "<a/>more", "<a/>"},
      {"shorter", "<a/>more", "<a/>", false, false, true, "<a/>", "<a/>more"},
      {"none before", nullptr, "<b/>", false, false, true, "<b/>", nullptr},
      {"changed, its write fails", "<a/>", "<b/>", false, true, false, "<a/>", nullptr},
      {"larger than a scenario file is", "<a/>", huge, false, false, false, "<a/>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    std::filesystem::remove(target + ".prior");
    if (c.before) std::ofstream(target) << c.before;
    struct stat was {};
    const bool had = ::stat(target.c_str(), &was) == 0;
    put("scenario.vkf", c.sent);
    z_file_c config(zft_config, host("scenario.vkf").c_str(), 'P', 0);
    if (c.compressed) config.set_compr(z_file_c::compr_while_sending);
    config.data()->add_generic_value("ScenarioID", 12u);
    config.data()->add_generic_value("HostIndex", 2ull);
    plat::fault_fs_c faults;
    if (c.writes_fail)
      for (plat::fs_step_e step : {plat::fs_step_e::write, plat::fs_step_e::change, plat::fs_step_e::rename})
        faults.add({step, router->config_dir + "/*", EIO, 1, 0});
    int32_t rc;
    {
      plat::fs_scope_c installed(faults);
      rc = send(config);
    }
    EXPECT_EQ(rc == zknet_ok, c.accepted);
    std::ifstream now(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()), c.after);
    if (c.prior) {
      std::ifstream prior(target + ".prior");
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(prior)), std::istreambuf_iterator<char>()), c.prior);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target + ".prior"));
    }
    struct stat is {};
    ASSERT_EQ(::stat(target.c_str(), &is), 0);
    if (had && c.after == c.before) EXPECT_EQ(is.st_ino, was.st_ino);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(router->config_dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"12_2.vkf"};
    if (c.prior) expected.push_back("12_2.vkf.prior");
    EXPECT_EQ(names, expected);
  }
}

// An unchanged scenario file is synced at its first receive (an earlier
// process may have written it and ended before its sync), not again at each
// connection once this process synced it, and again once anything replaced
// or rewrote it.
TEST_F(placement_fixture, AnUnchangedScenarioFileIsSyncedAgainOnlyWhenItWasTouched) {
  const std::string target = router->config_dir + "/12_2.vkf";
  const std::string sync_step = "sync " + target;
  std::ofstream(target) << "<a/>";
  struct {
    const char* name;
    std::function<void()> before;  // what happens to the file first
    const char* sent;
    bool synced;  // the file at its name
  } cases[] = {
      {"first receive", [] {}, "<a/>", true},
      {"the same again", [] {}, "<a/>", false},
      {"and again", [] {}, "<a/>", false},
      {"replaced by a copy of the same bytes",
       [&] {
         std::ofstream(target + ".new") << "<a/>";
         std::filesystem::rename(target + ".new", target);
       },
       "<a/>", true},
      {"the copy again", [] {}, "<a/>", false},
      {"rewritten in place", [&] { std::ofstream(target, std::ios::trunc) << "<a/><b/>"; }, "<a/><b/>", true},
      {"the rewritten one again", [] {}, "<a/><b/>", false},
      // Written whole (synced under a temporary name), then found as written.
      {"changed bytes received", [] {}, "<c/>", false},
      {"the written one again", [] {}, "<c/>", false},
      {"gone, then received again", [&] { std::filesystem::remove(target); }, "<c/>", false},
      {"the new one again", [] {}, "<c/>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    put("scenario.vkf", c.sent);
    z_file_c config(zft_config, host("scenario.vkf").c_str(), 'P', 0);
    config.data()->add_generic_value("ScenarioID", 12u);
    config.data()->add_generic_value("HostIndex", 2ull);
    fs_probe_c probe;
    {
      plat::fs_scope_c installed(probe);
      ASSERT_EQ(send(config), zknet_ok);
    }
    const std::vector<std::string> steps = probe.durable();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), sync_step), c.synced ? 1 : 0);
    std::ifstream now(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()), c.sent);
    std::filesystem::remove(target + ".prior");
  }
}

TEST_F(placement_fixture, ASynchronisationFileLandsBelowItsRoot) {
  put("data.src", "payload");
  z_file_c f = sync_file("data.src", "sub/dir/data.txt");
  ASSERT_EQ(send(f), zknet_ok);
  EXPECT_EQ(content("r2/sub/dir/data.txt"), "payload");
  EXPECT_EQ(received_by_transport(), 0u);
}

// A whole named stream lands in the host's stream store as its owner's
// stream (of a file, a directory, the root itself); no file named
// "owner:s:$DATA" is made beside its owner.
TEST_F(placement_fixture, AStreamLandsInItsOwnersStreamStore) {
  put("r2/f.txt", "owner");
  plat::make_dirs(host("r2/dir"));
  struct {
    const char* rel;
    const char* owner;
    const char* stream;
    bool dir;
  } cases[] = {
      {"f.txt:s1:$DATA", "r2/f.txt", "s1", false},
      {"dir:ds:$DATA", "r2/dir", "ds", true},
      {":rs:$DATA", "r2", "rs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string source = std::string(c.stream) + ".src";
    put(source, std::string("stream bytes of ") + c.rel);
    z_file_c f = sync_file(source, c.rel);
    f.data()->add_generic_value("stream_file", true);
    f.data()->add_generic_value("stream_dir_vs_file", c.dir);
    ASSERT_EQ(send(f), zknet_ok);
    std::string data;
    ASSERT_TRUE(plat::named_stream_path(host(c.owner), c.stream, false, &data));
    std::ifstream in(data, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              std::string("stream bytes of ") + c.rel);
  }
  for (auto& e : std::filesystem::recursive_directory_iterator(host("r2")))
    EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos) << e.path();
  EXPECT_EQ(received_by_transport(), 0u);
}

// The replica flushes a root once before it reports it synchronised: a
// synchronisation file is acknowledged without a flush of its own, a journal
// still only after its data and directory are on disk.
TEST_F(placement_fixture, SynchronisationFilesAndJobsAreNotFlushedOnTheirOwnAJournalIs) {
  fs_probe_c probe;
  plat::fs_scope_c scope(probe);
  put("data.src", "payload");
  z_file_c f = sync_file("data.src", "flush/later.txt");
  ASSERT_EQ(send(f), zknet_ok);
  EXPECT_EQ(content("r2/flush/later.txt"), "payload");
  EXPECT_EQ(probe.durable().size(), 0u);
  z_file_c journal(zft_journal, host("data.src").c_str(), 'R', 2);
  journal.data()->add_generic_value("ID", 43u);
  ASSERT_EQ(send(journal), zknet_ok);
  EXPECT_EQ(probe.durable().size(), 2u);
  // A job and its aggregated data for this host go as synchronisation data;
  // a job passed on to the kids below is flushed before it is acknowledged.
  for (const int32_t kind : {int32_t(zft_sync_job), int32_t(zft_sync_job_data)}) {
    probe.forget();
    z_file_c here(kind, host("data.src").c_str(), 'R', 2);
    here.data()->add_generic_value("ID", 44u);
    ASSERT_EQ(send(here), zknet_ok);
    EXPECT_EQ(probe.durable().size(), 0u) << kind;
    z_file_c down(kind, host("data.src").c_str(), 'A', 0);
    down.data()->add_generic_value("ID", 45u);
    ASSERT_EQ(send(down), zknet_ok);
    EXPECT_EQ(probe.durable().size(), 2u) << kind;
  }
}

TEST_F(placement_fixture, AReceivedSynchronisationFileCountsInTheSynchronisationStatistics) {
  auto* sync = new sync_stats_c(conf.get(), 2, sync_stats_c::form_e::holder);
  router->stats.set_sync_stats(sync);
  synch_stats_holder_c untouched(conf.get(), 2), expected(conf.get(), 2);
  expected.add_received(0, 7, true);
  ASSERT_TRUE(*sync->holder() == untouched);
  put("data.src", "payload");
  z_file_c f = sync_file("data.src", "counted.txt");
  ASSERT_EQ(send(f), zknet_ok);
  EXPECT_TRUE(*sync->holder() == expected);
}

TEST_F(placement_fixture, UnsafeNamesAreRefusedAndNothingIsWrittenOutsideTheRoot) {
  put("data.src", "payload");
  plat::make_dirs(host("outside"));
  ASSERT_EQ(::symlink(host("outside").c_str(), host("r2/link").c_str()), 0);
  const char* names[] = {"../escaped.txt", "sub/../../escaped.txt", "/abs.txt", "C:/x.txt", "link/escaped.txt",
                         "a//b.txt", "link"};
  size_t refused = 0;
  for (const char* rel : names) {
    SCOPED_TRACE(rel);
    z_file_c f = sync_file("data.src", rel);
    send(f);
    ++refused;
    EXPECT_EQ(received_by_transport(), refused);  // the transport's own directory took it
  }
  EXPECT_FALSE(exists(host("escaped.txt")));
  EXPECT_FALSE(exists(host("outside/escaped.txt")));
  EXPECT_TRUE(std::filesystem::is_empty(host("outside")));
}

TEST_F(placement_fixture, ASynchronisationFileAfterACriticalErrorGoesToTheReceiveDirectory) {
  router->_on_error(zknet_device_not_ready);  // stops the scenario
  ASSERT_TRUE(router->is_stop_requested());
  put("data.src", "payload");
  z_file_c f = sync_file("data.src", "late.txt");
  EXPECT_EQ(send(f), zknet_ok);
  EXPECT_FALSE(exists(host("r2/late.txt")));
  EXPECT_EQ(received_by_transport(), 1u);
}

TEST_F(placement_fixture, RemovingTheOldFileNeverReachesOutsideTheRoot) {
  put("data.src", "new");
  put("outside.txt", "keep");
  ASSERT_EQ(::symlink(host("outside.txt").c_str(), host("r2/victim").c_str()), 0);
  z_file_c f = sync_file("data.src", "victim");
  f.data()->add_generic_value("is_remove_file_on_replica", true);
  send(f);
  EXPECT_EQ(content("outside.txt"), "keep");
  put("r2/old.txt", "old");
  z_file_c g = sync_file("data.src", "old.txt");
  g.data()->add_generic_value("is_remove_file_on_replica", true);
  ASSERT_EQ(send(g), zknet_ok);
  EXPECT_EQ(content("r2/old.txt"), "new");
}

TEST_F(placement_fixture, AnAnnouncedSizeTheRootCannotHoldIsRefusedBeforeAnythingIsMade) {
  put("data.src", "payload");
  uint64_t room = 0;
  ASSERT_TRUE(placement_n::free_bytes(host("r2"), &room));
  const long long sizes[] = {-1, static_cast<long long>(room + (1ull << 30)), 1ll << 62};
  for (long long size : sizes) {
    SCOPED_TRACE(size);
    z_file_c f(zft_sync_file, host("data.src").c_str(), 'R', 2);
    f.data()->add_generic_value("Directory", 0u);
    f.data()->add_generic_value("RelPath", "big.txt");
    f.data()->add_generic_value("FileSize", size);
    EXPECT_EQ(send(f), zknet_prepare_receive_failed);
    EXPECT_FALSE(exists(host("r2/big.txt")));
  }
  EXPECT_EQ(received_by_transport(), 0u);
}

// A sparse file travels as a binary difference: its data ranges and holes.
// The replica's copy gets the holes punched (also over an older, dense copy)
// and equals the master's by content.
TEST_F(placement_fixture, ASparseFileArrivesWithItsHoles) {
  const off_t size = 4 * mib;
  write_holed(host("sparse.src"), size, {0, 2 * mib}, 's');
  ASSERT_LT(data_ranges(host("sparse.src")).size(), 3u) << "the test's file system keeps no holes";
  put("r2/sparse.bin", std::string(size + mib, 'x'));  // an older copy, dense and longer

  reader_host_c reader;
  bd_content_map_c map(12, 1, "C:/sparse.src", true, true);
  map.host = &reader;
  map.add_entries(0, 4096, 65536, false);
  map.add_entries(4096, 2 * mib - 4096, 65536, true);
  map.add_entries(2 * mib, 4096, 65536, false);
  map.add_entries(2 * mib + 4096, size - 2 * mib - 4096, 65536, true);
  map.new_length = size;
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  z_file_c f(zft_sync_file, &map, 'R', 2);
  f.data()->add_generic_value("Directory", 0u);
  f.data()->add_generic_value("RelPath", "sparse.bin");
  f.data()->add_generic_value("BinDiff", true);
  f.data()->add_generic_value("FileSize", static_cast<long long>(size));
  f.data()->add_generic_value("LastMapPart", true);
  ASSERT_EQ(send(f), zknet_ok);
  map.source_reader()->close();

  EXPECT_EQ(content("r2/sparse.bin"), content("sparse.src"));
  EXPECT_EQ(data_ranges(host("r2/sparse.bin")), data_ranges(host("sparse.src")));
  EXPECT_EQ(received_by_transport(), 0u);
  // Written in place: marked until its synchronisation event completes it.
  EXPECT_TRUE(in_place_mark_n::is_marked(host("r2/sparse.bin").c_str()));
}

// A stream's differing ranges land in place in its owner's stream store; a
// stream whose owner is a link out of the root is refused and nothing is
// written there.
TEST_F(placement_fixture, AStreamsDifferingRangesLandInItsDataFile) {
  put("r2/f.txt", "owner");
  std::string data;
  ASSERT_TRUE(plat::named_stream_path(host("r2/f.txt"), "s1", true, &data));
  std::ofstream(data, std::ios::binary) << std::string(65536, 'a');
  put("s1.src", std::string(65536, 'b'));
  put("outside.txt", "outside");
  ASSERT_EQ(::symlink(host("outside.txt").c_str(), host("r2/link").c_str()), 0);
  reader_host_c reader;
  for (const char* rel : {"f.txt:s1:$DATA", "link:s1:$DATA"}) {
    SCOPED_TRACE(rel);
    bd_content_map_c map(12, 1, "C:/s1.src", false, true);
    map.host = &reader;
    map.add_entries(16384, 16384, 16384, false);
    map.new_length = 65536;
    ASSERT_TRUE(map.open_cm_source_file_for_read());
    z_file_c f(zft_sync_file, &map, 'R', 2);
    f.data()->add_generic_value("Directory", 0u);
    f.data()->add_generic_value("RelPath", rel);
    f.data()->add_generic_value("BinDiff", true);
    f.data()->add_generic_value("FileSize", 65536ll);
    f.data()->add_generic_value("LastMapPart", true);
    f.data()->add_generic_value("stream_file", true);
    f.data()->add_generic_value("stream_dir_vs_file", false);
    const bool inside = rel[0] == 'f';
    if (inside) {
      EXPECT_EQ(send(f), zknet_ok);
    } else {
      send(f);
    }
    map.source_reader()->close();
  }
  std::ifstream in(data, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            std::string(16384, 'a') + std::string(16384, 'b') + std::string(32768, 'a'));
  std::string outside;
  EXPECT_FALSE(plat::named_stream_path(host("outside.txt"), "s1", false, &outside));
  EXPECT_EQ(content("outside.txt"), "outside");
  for (auto& e : std::filesystem::recursive_directory_iterator(host("r2")))
    EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos) << e.path();
}

// Ranges or lengths the announced size does not hold are refused; nothing is
// written past the announced size.
TEST_F(placement_fixture, AContentMapBeyondItsAnnouncedSizeIsRefused) {
  write_holed(host("big.src"), 4 * mib, {0, 3 * mib}, 'b');
  struct case_s {
    const char* name;
    int64_t new_length;
    long long announced;
    int64_t data_at;
  } cases[] = {
      {"length differs from the announced size", 4 * mib, mib, 0},
      {"range past the new length", mib, mib, 3 * mib},
  };
  reader_host_c reader;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    bd_content_map_c map(12, 1, "C:/big.src", true, true);
    map.host = &reader;
    map.add_entries(0, 4096, 65536, false);
    if (c.data_at) map.add_entries(c.data_at, 4096, 65536, false);
    map.new_length = c.new_length;
    ASSERT_TRUE(map.open_cm_source_file_for_read());
    z_file_c f(zft_sync_file, &map, 'R', 2);
    f.data()->add_generic_value("Directory", 0u);
    f.data()->add_generic_value("RelPath", "big.bin");
    f.data()->add_generic_value("BinDiff", true);
    f.data()->add_generic_value("FileSize", c.announced);
    EXPECT_NE(send(f), zknet_ok);
    map.source_reader()->close();
    struct stat st{};
    if (::stat(host("r2/big.bin").c_str(), &st) == 0) {
      EXPECT_LE(st.st_size, c.announced);
    }
  }
}

// Host 2 whose root directory 0 is the whole volume E:, kept as the raw
// image of the host's volume table.
class volume_placement_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\n";
    cfg = std::make_unique<cfg_file_c>();
    cfg->add_value("CommandTimeout", 10);
    zknet_ack_processor_c::forget_settings();
    start(scenario(node(1, node(2, "", false, root_dir("E:/")))));
    router->stats.set_state(scenario_stats_c::st_running, false);
    router->config_dir = host("cfg");
    plat::make_dirs(router->config_dir);
    plat::make_dirs(_root + "/rawvol");
    link = std::make_unique<parent_link_c>(router->receiver(), 12, 2);
    ASSERT_TRUE(link->connected);
  }
  void TearDown() override {
    link.reset();
    router.reset();
    cfg.reset();
    router_fixture::TearDown();
  }
  // The clusters of source at the given ranges, as a volume's binary difference.
  int32_t send_volume(const std::string& source, const std::vector<std::pair<int64_t, int64_t>>& ranges,
                      int64_t length) {
    reader_host_c reader;
    bd_content_map_c map(12, 1, source.c_str(), false, true);
    map.host = &reader;
    for (const auto& [at, n] : ranges) map.add_entries(at, n, 512, false);
    map.new_length = length;
    EXPECT_TRUE(map.open_cm_source_file_for_read());
    z_file_c f(zft_sync_file, &map, 'R', 2);
    f.data()->add_generic_value("Directory", 0u);
    f.data()->add_generic_value("RelPath", "$$zk-volume");
    f.data()->add_generic_value("BinDiff", true);
    f.data()->add_generic_value("FileSize", static_cast<long long>(length));
    f.data()->add_generic_value("LastMapPart", true);
    z_data_c reply;
    const int32_t code = link->parent.send_file_sync(f, &reply);
    if (map.source_reader()) map.source_reader()->close();
    return code;
  }

  std::unique_ptr<cfg_file_c> cfg;
  std::unique_ptr<parent_link_c> link;
};

// A volume's clusters land in the volume itself (its image), at their
// offsets; nothing is made on the drive's directory. Without the volume on
// this host the file is refused.
TEST_F(volume_placement_fixture, AVolumesClustersLandInTheVolume) {
  constexpr int64_t size = 64 * 1024;
  std::string source(size, '\0');
  for (int64_t i = 0; i < size; ++i) source[i] = static_cast<char>(i * 13 + 1);
  std::ofstream(host("vol.src"), std::ios::binary) << source;
  const std::string drive_e = _root + "/drives/E/$$zk-volume", image_path = _root + "/rawvol/E.img";
  EXPECT_NE(send_volume("C:/vol.src", {{4096, 8192}}, size), zknet_ok);
  EXPECT_FALSE(exists(drive_e));

  std::ofstream(image_path, std::ios::binary) << std::string(size, '\0');
  ASSERT_EQ(send_volume("C:/vol.src", {{4096, 8192}, {40960, 512}}, size), zknet_ok);
  std::ifstream in(image_path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), static_cast<size_t>(size));
  std::string want(size, '\0');
  want.replace(4096, 8192, source, 4096, 8192);
  want.replace(40960, 512, source, 40960, 512);
  EXPECT_TRUE(image == want);
  EXPECT_FALSE(exists(drive_e));
}

TEST(RelPathCheck, OnlyPlainRelativeNamesPass) {
  struct case_s {
    std::string rel;
    bool stream;
    bool ok;
  };
  const case_s cases[] = {
      {"a/b.txt", false, true},
      {"a", false, true},
      {"", false, false},
      {"..", false, false},
      {"a/../b", false, false},
      {"./a", false, false},
      {"a//b", false, false},
      {"a/", false, false},
      {"/a", false, false},
      {"C:/a", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a:s", false, false},
      {"ab:s", true, true},
      {"a:s", true, false},  // reads as a drive
      {"d/a:s:$DATA", true, true},
      {"d:s/a", true, false},
      {":root_stream", true, true},
      {":root_stream", false, false},
      {":root_stream:$DATA", true, true},
      {":root_stream:x", true, false},
      {"::$DATA", true, false},
      {":", true, false},
      {std::string(4095, 'a'), false, true},
      {std::string(4096, 'a'), false, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(placement_n::is_safe_rel_path(c.rel, c.stream), c.ok);
  }
}

// A file this preparation made itself is handed on open; one that was there
// only when the caller takes existing files too and the file is plain (else
// it is left to the writer's own open).
TEST(PrepareBeneath, OnlyAFileItMadeIsHandedOnOpen) {
  char tmpl[] = "/tmp/prepare_beneath_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  auto write_file = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  auto read_file = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct case_s {
    const char* rel;
    const char* before;  // content already there; null: none
    bool remove_first;
    bool take_existing;
    const char* attributes;  // the file's kept attribute word, null: none
    bool handed;
    bool existing;  // handed as a file that was there
    int looks;      // the name looked at before it is made
    bool walked;    // made, or its directories opened, a component at a time
  };
  const char hidden[4] = {0x02, 0, 0, 0};
  const case_s cases[] = {
      {"new.bin", nullptr, false, false, nullptr, true, false, 0, true},
      {"sub/dir/new.bin", nullptr, false, true, nullptr, true, false, 0, true},
      {"kept.bin", "old", false, false, nullptr, false, false, 1, true},
      {"replaced.bin", "old", true, true, nullptr, true, false, 1, true},
      {"absent_removed_first.bin", nullptr, true, false, nullptr, true, false, 0, true},
      {"sub/absent_removed_first.bin", nullptr, true, true, nullptr, true, false, 0, false},
      {"sub/dir/new2.bin", nullptr, false, false, nullptr, true, false, 0, false},
      {"sub/dir/new.bin", "old", false, false, nullptr, false, false, 1, true},
      {"over.bin", "old", false, true, nullptr, true, true, 1, true},
      {"hidden.bin", "old", false, true, hidden, false, false, 1, true},
  };
  // Counts the looks at a name (fstatat) and the steps of one directory at a
  // time (openat) the preparation makes.
  struct looks_fs_c : plat::fault_fs_c {
    int looks = 0, steps = 0;
    int fstatat(int dirfd, const char* rel, struct ::stat* out, int flags) override {
      ++looks;
      return plat::fault_fs_c::fstatat(dirfd, rel, out, flags);
    }
    int openat(int dirfd, const char* rel, int flags, unsigned mode) override {
      ++steps;
      return plat::fault_fs_c::openat(dirfd, rel, flags, mode);
    }
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = root + "/" + c.rel;
    if (c.before) write_file(path, c.before);
    if (c.attributes) {
      ASSERT_EQ(::setxattr(path.c_str(), "user.zk.attributes", c.attributes, 4, 0), 0);
    }
    std::string why;
    int created = -2;
    bool existing = true;
    looks_fs_c seam;
    {
      plat::fs_scope_c installed(seam);
      ASSERT_TRUE(placement_n::prepare_beneath(root, c.rel, c.remove_first, true, &why, &created,
                                               c.take_existing ? &existing : nullptr))
          << why;
    }
    EXPECT_EQ(seam.looks, c.looks);
    EXPECT_EQ(seam.steps > 0, c.walked);
    EXPECT_EQ(created >= 0, c.handed);
    if (c.take_existing) {
      EXPECT_EQ(existing, c.existing);
    }
    if (created >= 0) {
      EXPECT_EQ(::write(created, "new", 3), 3);
      ::close(created);
      EXPECT_EQ(read_file(path), "new");
    } else {
      EXPECT_EQ(read_file(path), c.before ? c.before : "");
    }
  }
  // A link or a directory in its place, or a link for one of its
  // directories (also one that stays beneath the root), is refused, nothing handed.
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/link.bin").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/dir.bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (root + "/near").c_str()), 0);
  for (const char* rel : {"link.bin", "dir.bin", "linked/made.bin", "near/made.bin"}) {
    for (const bool remove_first : {false, true}) {
      SCOPED_TRACE(std::string(rel) + (remove_first ? " removed first" : ""));
      std::string why;
      int created = -2;
      EXPECT_FALSE(placement_n::prepare_beneath(root, rel, remove_first, true, &why, &created));
      EXPECT_EQ(created, -1);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/sub/made.bin"));
  // A FIFO at the name holds no writer: refused where it stays, replaced by a
  // file where the old one goes first.
  ASSERT_EQ(::mkfifo((root + "/fifo.bin").c_str(), 0644), 0);
  for (const bool hand : {false, true}) {
    std::string why;
    int created = -2;
    EXPECT_FALSE(placement_n::prepare_beneath(root, "fifo.bin", false, true, &why, hand ? &created : nullptr));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  }
  {
    std::string why;
    int created = -2;
    ASSERT_TRUE(placement_n::prepare_beneath(root, "fifo.bin", true, true, &why, &created)) << why;
    EXPECT_GE(created, 0);
    if (created >= 0) ::close(created);
  }
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/fifo.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::lstat((root + "/link.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::filesystem::remove_all(root);
}
