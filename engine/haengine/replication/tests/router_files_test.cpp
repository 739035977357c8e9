#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "gate.h"
#include "immutable_file.h"
#include "mtk/mix.h"
#include "mtk/rwlock.h"
#include "platform/fault_fs.h"
#include "router_fixture.h"
#include "wait_for.h"
#include "utl/xml_tree.h"

using namespace router_test;

namespace {

std::string name_of(test_router_c& r, int32_t kind, uint32_t number = 0) {
  char buffer[4096] = "";
  if (!r.create_spool_file_name(kind, 12, 3, buffer, number)) return "!";
  return buffer;
}

}  // namespace

TEST_F(router_fixture, SpoolFileNames) {
  start();
  const std::string spool = router->spool_dir();
  ASSERT_FALSE(spool.empty());
  const struct {
    int32_t kind;
    uint32_t number;
    std::string expected;
  } cases[] = {
      {5, 7, spool + "/12_3_7.5"},
      // Journal maps are spooled one after another while earlier ones still wait.
      {2, 7, spool + "/12_3_7.2"},
      {2, 8, spool + "/12_3_8.2"},
      // So are a scheduled cycle's consolidated maps and its queue's event-items files.
      {16, 7, spool + "/12_3_7.14"},
      {16, 8, spool + "/12_3_8.14"},
      {17, 7, spool + "/12_3_7.15"},
      {17, 8, spool + "/12_3_8.15"},
      {1, 0, spool + "/12_3.1"},
      {0, 0, "/cfgdir/12_3.vkf"},
      {22, 0, "/cfgdir/12.vkf"},
      {24, 0, "/cfgdir/cloud_config.xml"},
      {19, 0, spool + "/reg/compress/12.zkgz"},
      {15, 0, spool + "/sps_config_12_3.zkgz"},
      {27, 0, spool + "/12_3.unknown extension"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(*router, c.kind, c.number), c.expected) << c.kind;

  // A name that would not fit is refused, not cut to another file's name.
  router->config_dir = "/" + std::string(4087, 'c');
  EXPECT_EQ(name_of(*router, 0), "!");
  EXPECT_EQ(name_of(*router, 22), router->config_dir + "/12.vkf");
  router->config_dir = "/cfgdir";

  // The virtual machine's folder of scenario 9 (a recovery's package, sent
  // under the id of the machine it restores), forward slashes only; under
  // this scenario's own id, its own folder.
  char buffer[4096] = "";
  ASSERT_TRUE(router->create_spool_file_name(23, 9, 3, buffer, 0));
  std::string exe = mix_n::get_exe_dir();
  while (!exe.empty() && exe.back() == '/') exe.pop_back();
  EXPECT_EQ(std::string(buffer), exe + "/vm/9/fullsys.pac");
  ASSERT_TRUE(router->create_spool_file_name(23, 12, 3, buffer, 0));
  EXPECT_EQ(std::string(buffer), exe + "/vm/12/fullsys.pac");

  // Without a spool every spool kind fails; the configuration kinds still work.
  router->clear_router(false);
  for (int32_t kind : {1, 5, 19, 26}) EXPECT_EQ(name_of(*router, kind), "!") << kind;
  EXPECT_EQ(name_of(*router, 0), "/cfgdir/12_3.vkf");
}

TEST_F(router_fixture, UncreatableSpoolFailsTheStart) {
  put("blocker", "a file where the spool base should be");
  cfg_file_c cfg;
  cfg.add_value("SpoolDirectory", "C:/blocker");
  auto* t = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(t->load_from_text(tree().c_str()));
  conf = std::make_unique<scenario_conf_c>(t);
  conf->_build_host_tree(nullptr);
  router = std::make_unique<test_router_c>(12, 2);
  router->set_conf(conf.get());
  EXPECT_FALSE(router->init_router());
  ASSERT_EQ(router->count_notes("CR00007"), 1u);
  EXPECT_EQ(router->notes.back().params, (std::vector<std::string>{"C:/blocker/spool/12_2"}));
  EXPECT_TRUE(router->spool_dir().empty());
}

class router_compress_test : public router_fixture {
 protected:
  // A journal file received from the given source.
  void receive(uint64_t source) {
    const std::string path = router->spool_dir() + "/in_" + std::to_string(source) + ".1";
    std::ofstream(path, std::ios::binary) << std::string(4000, 'j');
    z_file_c file(zft_journal, path.c_str(), 'A', 0);
    router->_on_receive_file(file, source);
    drain();
  }
  static uint32_t holders(z_spool_file_c* f) { return f->holders(); }
};

TEST_F(router_compress_test, JournalFromTheParentIsCompressedOnceForTwoKids) {
  start(tree(true));
  router->stats.set_state(scenario_stats_c::st_running, false);
  receive(1);
  auto four = router->kid(4)->files(), five = router->kid(5)->files();
  ASSERT_EQ(four.size(), 1u);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(four[0], five[0]);
  EXPECT_EQ(four[0]->message().compr(), z_file_c::compr_package);
  EXPECT_NE(four[0]->name().find(".zkgz"), std::string::npos);
  EXPECT_EQ(holders(four[0]), 2u);
  // The original kept only this host's holder when it was processed here.
  ASSERT_EQ(router->file_holders.size(), 1u);
  EXPECT_EQ(router->file_holders[0], 1u);
}

// A host between two others numbers the journals again for its own kids
// under the same keys: the parent's numbers move aside on receipt, so that
// neither this host's executor nor its kid senders take the other's.
TEST_F(router_compress_test, TheParentsJournalNumbersMoveAsideOnReceipt) {
  start(tree(false, true));
  router->stats.set_state(scenario_stats_c::st_running, false);
  const std::string path = router->spool_dir() + "/numbered.1";
  std::ofstream(path, std::ios::binary) << std::string(4000, 'j');
  z_file_c file(zft_journal, path.c_str(), 'A', 0);
  file.data()->add_generic_value("journal_sequence_id", 7ull);
  file.data()->add_generic_value("reset_journal_sequence_id", true);
  router->_on_receive_file(file, 1);
  drain();
  auto sent = router->kid(4)->files();
  ASSERT_EQ(sent.size(), 1u);
  z_data_c* data = sent[0]->message().data();
  ASSERT_NE(data, nullptr);
  unsigned long long own = 99, parent = 0;
  bool own_reset = true, parent_reset = false;
  EXPECT_TRUE(data->get_generic_value("journal_sequence_id", own));
  EXPECT_TRUE(data->get_generic_value("reset_journal_sequence_id", own_reset));
  EXPECT_TRUE(data->get_generic_value("parent_journal_sequence_id", parent));
  EXPECT_TRUE(data->get_generic_value("parent_reset_journal_sequence_id", parent_reset));
  EXPECT_EQ(own, 0u);  // left for this host's kid sender
  EXPECT_FALSE(own_reset);
  EXPECT_EQ(parent, 7u);
  EXPECT_TRUE(parent_reset);
}

// A message the transport hands over for good goes into its spool entry
// without a copy: the entry holds the same header, name and values (the
// parent's numbers moved aside) as a copied one would.
TEST_F(router_compress_test, AReceivedMessageTakenIntoItsEntryKeepsEveryValue) {
  start(tree(false, true));
  router->stats.set_state(scenario_stats_c::st_running, false);
  const std::string path = router->spool_dir() + "/taken.1";
  std::ofstream(path, std::ios::binary) << std::string(4000, 'j');
  z_file_c file(zft_journal, path.c_str(), 'A', 0);
  file.set_from_id(1);
  file.set_timeout(9);
  file.data()->add_generic_value("journal_sequence_id", 7ull);
  file.data()->add_generic_value("ID", 33u);
  router->_on_receive_file(file, 1, true);
  drain();
  auto sent = router->kid(4)->files();
  ASSERT_EQ(sent.size(), 1u);
  const z_file_c& m = sent[0]->message();
  EXPECT_EQ(m.type(), zft_journal);
  EXPECT_EQ(m.route(), 'A');
  EXPECT_EQ(m.from_id(), 1u);
  EXPECT_EQ(m.timeout(), 9u);
  ASSERT_NE(m.data(), nullptr);
  unsigned long long own = 99, parent = 0;
  unsigned int id = 0;
  EXPECT_TRUE(m.data()->get_generic_value("journal_sequence_id", own));
  EXPECT_TRUE(m.data()->get_generic_value("parent_journal_sequence_id", parent));
  EXPECT_TRUE(m.data()->get_generic_value("ID", id));
  EXPECT_EQ(own, 0u);
  EXPECT_EQ(parent, 7u);
  EXPECT_EQ(id, 33u);
  EXPECT_NE(sent[0]->name().find("taken.1"), std::string::npos);
}

TEST_F(router_compress_test, JournalFromAKidGoesCompressedToTheOtherOnly) {
  start(tree(true));
  router->stats.set_state(scenario_stats_c::st_running, false);
  receive(4);
  EXPECT_TRUE(router->kid(4)->files().empty());
  auto five = router->kid(5)->files();
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0]->message().compr(), z_file_c::compr_package);
  EXPECT_EQ(holders(five[0]), 1u);
  EXPECT_EQ(router->file_holders, (std::vector<uint32_t>{1}));
}

TEST_F(router_compress_test, OneKidGetsTheFileItselfCompressedInTransfer) {
  start(tree(true, true));
  router->stats.set_state(scenario_stats_c::st_running, false);
  receive(1);
  auto four = router->kid(4)->files();
  ASSERT_EQ(four.size(), 1u);
  EXPECT_EQ(four[0]->message().compr(), z_file_c::compr_while_sending);
  EXPECT_EQ(four[0]->name().find(".zkgz"), std::string::npos);
}

// A journal for two kids is compressed while its source holds the reading
// (a FIFO whose writer is the test): a Stop or a spool move takes the router's
// writer lock meanwhile without waiting for the compression.
TEST_F(router_compress_test, WriterLockTakersDoNotWaitForACompression) {
  const struct {
    const char* name;
    bool stop;
  } cases[] = {{"spool move", false}, {"stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(tree(true));
    router->stats.set_state(scenario_stats_c::st_running, false);
    const std::string path = router->spool_dir() + "/held.1";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    z_file_c file(zft_journal, path.c_str(), 'A', 0);
    router->_on_receive_file(file, 1);
    std::thread distributing([&] { drain(); });
    // A writer opens once the compression reads; the reading then waits for
    // the writer's end.
    int writer = -1;
    EXPECT_TRUE(ha_test::wait_for([&] { return (writer = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    std::atomic<bool> taken{false};
    std::thread taker([&] {
      if (c.stop)
        router->clear_router(false);
      else
        router->set_spool_directory(host("moved").c_str());
      taken = true;
    });
    const bool without_waiting = ha_test::wait_for([&] { return taken.load(); }, std::chrono::seconds(30));
    if (writer >= 0) close(writer);
    taker.join();
    distributing.join();
    EXPECT_TRUE(without_waiting);
    // A FIFO gives no compressed copy (nor did the Stop's end of it): the
    // kids are out of step, not silently without the journal.
    EXPECT_TRUE(router->is_out_of_step(4));
    EXPECT_TRUE(router->is_out_of_step(5));
    EXPECT_TRUE(router->kid(4) == nullptr || router->kid(4)->files().empty());
  }
}

// A Stop waits in the router's queue behind the file in hand. Once the Stop
// is taken, a journal compressed for several kids gives up at its next chunk
// (its kids go out of step): the spool's stop is set as the Stop is queued,
// so the Stop does not wait for the whole compression. A Stop that waits for
// the last journals (WaitCompleted) lets the compression finish.
TEST_F(router_compress_test, AStopTakenBreaksOffACompressionForSeveralKids) {
  for (bool wait_completed : {false, true}) {
    SCOPED_TRACE(wait_completed ? "WaitCompleted" : "plain Stop");
    start(tree(true));
    router->stats.set_state(scenario_stats_c::st_running, false);
    const std::string path = router->spool_dir() + "/large.1";
    {
      // Several chunks that do not pack.
      std::string data(1u << 20, '\0');
      uint32_t x = 12345;
      for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
      std::ofstream(path, std::ios::binary) << data;
    }
    z_file_c file(zft_journal, path.c_str(), 'A', 0);
    router->_on_receive_file(file, 1);
    z_command_c stop(z_cmd::stop, 'P', 0);
    if (wait_completed) stop.data()->add_generic_value("WaitCompleted", 1);
    router->send_command(stop);
    EXPECT_EQ(router->spool()->stop_event().signaled(), !wait_completed);
    drain();
    EXPECT_EQ(router->executed, std::vector<int32_t>{z_cmd::stop});
    const bool sent = !router->kid(4)->files().empty() && !router->kid(5)->files().empty();
    EXPECT_EQ(sent, wait_completed);
    EXPECT_EQ(router->is_out_of_step(4), !wait_completed);
    EXPECT_EQ(router->is_out_of_step(5), !wait_completed);
    router.reset();
  }
}

TEST_F(router_compress_test, FilesInStopOrWithoutHoldersAreNotTaken) {
  start(tree(true));
  receive(1);  // stopped
  EXPECT_TRUE(router->kid(4)->files().empty());
  router->stats.set_state(scenario_stats_c::st_running, false);
  z_file_c lost(zft_journal, "/nowhere", 'R', 77);
  router->_on_receive_file(lost, 1);
  EXPECT_EQ(router->count_notes("ER00011"), 1u);
  EXPECT_EQ(router->thread_provider()->queued_files(), 0u);
}

// A run's start empties the spool of the last run's files, in it and below
// it, and touches nothing a link in it leads to; its folders stay, emptied
// (the run makes the registry's again right after).
TEST_F(router_fixture, AStartEmptiesTheSpoolButNothingALinkInItLeadsTo) {
  start();
  const std::string dir = router->spool_dir();
  ASSERT_FALSE(dir.empty());
  router->clear_router(false);
  const std::string outside = dir + "_outside";
  std::filesystem::create_directories(outside + "/sub");
  std::ofstream(outside + "/kept") << "k";
  std::filesystem::create_directories(dir + "/reg/compress");
  std::ofstream(dir + "/reg/compress/1.zkgz") << "z";
  std::filesystem::create_directories(dir + "/deep/er");
  std::ofstream(dir + "/deep/er/f.1") << "f";
  std::ofstream(dir + "/in_1.1") << "j";
  std::filesystem::create_directory_symlink(outside, dir + "/to_dir");
  std::filesystem::create_symlink(outside + "/kept", dir + "/deep/to_file");
  ASSERT_TRUE(router->init_router());
  EXPECT_EQ(router->spool_dir(), dir);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) left.push_back(e.path().lexically_relative(dir));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"deep", "deep/er", "reg", "reg/compress"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(outside + "/kept"));
  EXPECT_TRUE(std::filesystem::is_directory(outside + "/sub"));
  std::filesystem::remove_all(outside);
}

TEST_F(router_fixture, SuspendedStateRoundTrip) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  router->suspend_file_processing();
  const std::string dir = router->spool_dir();
  for (const char* n : {"a.1", "b.1"}) std::ofstream(dir + "/" + n) << n;
  z_file_c a(zft_journal, (dir + "/a.1").c_str(), 'A', 0), b(zft_journal, (dir + "/b.1").c_str(), 'A', 0);
  router->_on_receive_file(a, 1);  // queued here, file processing off
  router->_on_receive_file(b, 1);
  EXPECT_EQ(router->thread_provider()->queued_files(), 2u);

  xml_tree_c saved;
  auto* root = new xml_item_c("SuspendedState");
  saved.add_child(root, nullptr, true);
  ASSERT_TRUE(router->state_to_xml(root));

  // A second router of the same scenario restores spool, queue and kids.
  auto second = std::make_unique<test_router_c>(12, 2);
  second->detach_from_pool();
  second->set_conf(conf.get());
  second->stats.set_state(scenario_stats_c::st_suspend, false);
  ASSERT_TRUE(second->init_router());
  second->suspend_file_processing();
  ASSERT_TRUE(second->state_from_xml(root));
  EXPECT_EQ(second->thread_provider()->queued_files(), 2u);

  // A replica element naming no kid fails the whole restore.
  auto third = std::make_unique<test_router_c>(12, 2);
  third->detach_from_pool();
  third->set_conf(conf.get());
  third->stats.set_state(scenario_stats_c::st_suspend, false);
  ASSERT_TRUE(third->init_router());
  auto* stray = new xml_item_c("Replica");
  stray->set_attribute("PeerIndex", 9ull);
  saved.add_child(stray, root, true);
  EXPECT_FALSE(third->state_from_xml(root));
  third.reset();
  second.reset();
}

// Each listing of a restored entry takes one of its holders: a damaged state
// that lists an entry more often than it has holders gives none twice (the
// surplus listing is refused), so no release reaches an entry already gone.
TEST_F(router_fixture, ASuspendedStateListingAFileMoreOftenThanItsHoldersGivesNoHolderTwice) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  router->suspend_file_processing();
  const std::string dir = router->spool_dir();
  const std::string name = dir + "/a.1";
  std::ofstream(name) << "a";
  z_file_c a(zft_journal, name.c_str(), 'P', 0);
  router->_on_receive_file(a, 1);  // one holder: this host's
  ASSERT_EQ(router->thread_provider()->queued_files(), 1u);
  const struct {
    const char* what;
    const char* also_in;  // the list given one more "File" of it
    uint64_t peer;
    size_t kid_files;
  } cases[] = {
      {"twice in the router's queue", "ReplicatorFiles", 0, 0},
      {"in the router's queue and a kid's", "Replica", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xml_tree_c saved;
    auto* root = new xml_item_c("SuspendedState");
    saved.add_child(root, nullptr, true);
    ASSERT_TRUE(router->state_to_xml(root));
    xml_item_c* list = nullptr;
    for (xml_item_c* i = root->first_child_item(); i; i = i->next_sibling_item()) {
      labeled_value_c* peer = i->find_attribute("PeerIndex");
      if (i->name_equals(c.also_in) && (!c.peer || (peer && peer->as_uint64() == c.peer))) list = i;
    }
    ASSERT_NE(list, nullptr);
    auto* extra = new xml_item_c("File");
    extra->set_attribute("Name", name.c_str());
    saved.add_child(extra, list, true);

    auto other = std::make_unique<test_router_c>(12, 2);
    other->detach_from_pool();
    other->set_conf(conf.get());
    other->stats.set_state(scenario_stats_c::st_suspend, false);
    ASSERT_TRUE(other->init_router());
    other->suspend_file_processing();
    other->state_from_xml(root);
    EXPECT_EQ(other->thread_provider()->queued_files(), 1u);
    EXPECT_EQ(other->kid(4)->files().size(), c.kid_files);
    // Its end releases what it restored, each holder once.
    other.reset();
  }
}

// The last release of a restored entry deletes its file: an entry naming a
// file outside the spool is refused, and nothing outside is touched.
TEST_F(router_fixture, SuspendedStateNamingAFileOutsideTheSpoolIsRefused) {
  start();
  const std::string dir = router->spool_dir();
  const std::string outside = _root + "/precious";
  std::ofstream(outside) << "keep";
  for (const std::string& name : {outside, dir + "/../precious", dir + "/./a.1", dir + "/", dir + "x/a.1"}) {
    xml_tree_c saved;
    auto* root = new xml_item_c("SuspendedState");
    saved.add_child(root, nullptr, true);
    auto* spool = new xml_item_c("Spool");
    saved.add_child(spool, root, true);
    auto* file = new xml_item_c("File");
    file->set_attribute("Name", name.c_str());
    file->set_attribute("Holders", 1ull);
    saved.add_child(file, spool, true);
    saved.add_child(new xml_item_c("ReplicatorFiles"), root, true);

    auto other = std::make_unique<test_router_c>(12, 2);
    other->detach_from_pool();
    other->set_conf(conf.get());
    ASSERT_TRUE(other->init_router());
    EXPECT_FALSE(other->state_from_xml(root)) << name;
    other.reset();
    EXPECT_TRUE(std::filesystem::exists(outside)) << name;
  }
}

// A journal reaches the router only once it is on disk; one whose file cannot
// be synchronised is refused (not acknowledged when the sender waits for the answer).
TEST_F(router_fixture, ReceivedJournalsAreDurableBeforeTheyGoOn) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  const std::string path = router->spool_dir() + "/durable.1";
  std::ofstream(path, std::ios::binary) << std::string(100, 'j');
  z_file_c kept(zft_journal, path.c_str(), 'P', 0);
  EXPECT_TRUE(router->papa()->_on_receive_z_file(kept));
  drain();
  ASSERT_EQ(router->files, std::vector<int32_t>{zft_journal});
  // The sync fails (the file is gone): refused, nothing routed.
  z_file_c lost(zft_journal, (router->spool_dir() + "/gone.1").c_str(), 'P', 0);
  EXPECT_FALSE(router->papa()->_on_receive_z_file(lost));
  drain();
  EXPECT_EQ(router->files, std::vector<int32_t>{zft_journal});
}

namespace {

// A slow spool disk: the first free-space query waits until the test lets it go.
class held_statvfs_fs_c : public plat::fault_fs_c {
 public:
  int statvfs(const char* path, struct ::statvfs* out) override {
    if (_queries++ == 0) gate.wait();
    return plat::fault_fs_c::statvfs(path, out);
  }
  ha_test::gate_c gate;

 private:
  std::atomic<int> _queries{0};
};

}  // namespace

// A journal received while the spool's disk is slow: its size and the disk's
// free space are read outside the router lock, so a Run or Stop (the lock's
// writer) and the readers behind it go on (the free-space query, a stat and
// the spool's report ran under the reader lock, and the writer waited for them).
TEST_F(router_compress_test, ASlowSpoolDiskHoldsUpNoRunOrStopOfTheRouter) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  const std::string path = router->spool_dir() + "/slow.1";
  // A MiB: the spool's check asks the disk again whatever it answered before.
  std::ofstream(path, std::ios::binary) << std::string(rep_spool_c::disk_query_bytes, 'j');
  held_statvfs_fs_c disk;
  plat::fs_scope_c installed(disk);
  std::thread receiving([&] {
    z_file_c file(zft_journal, path.c_str(), 'A', 0);
    router->_on_receive_file(file, 1);
  });
  const bool held = disk.gate.wait_held();
  auto writer = std::async(std::launch::async, [&] { single_writer_lock_c w(router->router_lock()); });
  const bool went_on = writer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  disk.gate.open();
  receiving.join();
  writer.wait();
  EXPECT_TRUE(held);
  EXPECT_TRUE(went_on);
  drain();
}

// A job or its data for a host without kids is handed on by the receiving
// thread itself when the replication queue is idle; anything that would put
// it out of order (a queued file or command, a turn under way), a pause or
// out-of-band running, kids to give it to, or another kind keeps the queue's
// way: nothing is handed on twice and the order of arrival is kept.
TEST_F(router_fixture, AReceivedJobGoesOnAtOnceOnlyWhenTheQueueIsIdle) {
  enum class before_e { nothing, journal_queued, command_queued, paused, out_of_band };
  const struct {
    const char* name;
    uint64_t host;
    int32_t kind;
    before_e before;
    bool at_once;
  } cases[] = {
      {"a job on a leaf", 4, zft_sync_job, before_e::nothing, true},
      {"job data on a leaf", 4, zft_sync_job_data, before_e::nothing, true},
      {"behind a queued journal", 4, zft_sync_job, before_e::journal_queued, false},
      {"behind a queued command", 4, zft_sync_job, before_e::command_queued, false},
      {"while paused", 4, zft_sync_job, before_e::paused, false},
      {"while out of band", 4, zft_sync_job_data, before_e::out_of_band, false},
      {"a journal on a leaf", 4, zft_journal, before_e::nothing, false},
      {"a job on a host with kids", 2, zft_sync_job, before_e::nothing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(tree(), c.host);
    router->stats.set_state(scenario_stats_c::st_running, false);
    const std::string dir = router->spool_dir();
    std::vector<int32_t> expected;
    if (c.before == before_e::journal_queued) {
      std::ofstream(dir + "/first.1") << "j";
      z_file_c first(zft_journal, (dir + "/first.1").c_str(), 'A', 0);
      router->_on_receive_file(first, 1);
      expected.push_back(zft_journal);
    }
    if (c.before == before_e::command_queued)
      router->thread_provider()->add_command(1, new z_command_c(z_cmd::none, 'P', 0));
    if (c.before == before_e::paused) router->suspend_file_processing();
    if (c.before == before_e::out_of_band) router->thread_provider()->set_out_of_band(true);
    std::ofstream(dir + "/job.5") << "job";
    z_file_c job(c.kind, (dir + "/job.5").c_str(), 'A', 0);
    router->_on_receive_file(job, 1);
    expected.push_back(c.kind);
    EXPECT_EQ(router->files.size(), c.at_once ? 1u : 0u);
    EXPECT_EQ(router->thread_provider()->queued_files(), c.at_once ? 0u : expected.size());
    if (c.before == before_e::paused) router->resume_file_processing(false);
    if (c.before == before_e::out_of_band) router->thread_provider()->set_out_of_band(false);
    drain();
    EXPECT_EQ(router->files, expected);
    EXPECT_EQ(router->thread_provider()->queued_files(), 0u);
    router.reset();
  }
}

// A job received while the queue's turn runs (here from within a command the
// turn executes) waits for the queue: it is handed on after the command, once.
TEST_F(router_fixture, AJobReceivedDuringATurnWaitsForTheQueue) {
  start(tree(), 4);
  router->stats.set_state(scenario_stats_c::st_running, false);
  const std::string path = router->spool_dir() + "/job.5";
  std::ofstream(path) << "job";
  size_t handed_during_turn = 99;
  router->on_command = [&](z_command_c&) {
    z_file_c job(zft_sync_job, path.c_str(), 'A', 0);
    router->_on_receive_file(job, 1);
    std::lock_guard<std::mutex> l(router->m);
    handed_during_turn = router->files.size();
  };
  router->thread_provider()->add_command(1, new z_command_c(z_cmd::none, 'P', 0));
  drain();
  EXPECT_EQ(handed_during_turn, 0u);
  EXPECT_EQ(router->files, std::vector<int32_t>{zft_sync_job});
  EXPECT_EQ(router->executed.size(), 1u);
}

// A journal still queued when the run is cleared is released after the
// router's lock: its last release removes it (here it cannot be removed and
// the spool reports ER00001, which waits on a slow notification), while a
// status query and a writer are answered.
TEST_F(router_fixture, AQueuedJournalsLastReleaseAtAClearHoldsNoRouterLock) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  router->thread_provider()->set_file_processing(false);
  const std::string path = router->spool_dir() + "/queued.1";
  std::ofstream(path, std::ios::binary) << std::string(4000, 'j');
  z_file_c journal(zft_journal, path.c_str(), 'P', 0);
  router->_on_receive_file(journal, 1);
  ASSERT_EQ(router->thread_provider()->queued_files(), 1u);
  ASSERT_TRUE(ha_test::set_immutable(path, true));
  ha_test::gate_c slow_notification;
  router->on_note = [&](const std::string& id) {
    if (id == "ER00001") slow_notification.wait();
  };
  std::thread clearing([&] { router->clear_router(false); });
  const bool held = slow_notification.wait_held(std::chrono::seconds(30));
  std::atomic<bool> answered{false};
  std::thread asking([&] {
    { single_writer_lock_c w(router->router_lock()); }
    router->is_kid_supended(3);
    answered = true;
  });
  EXPECT_TRUE(held) << "the queued journal was not released";
  EXPECT_TRUE(ha_test::wait_for([&] { return answered.load(); }, std::chrono::seconds(20)))
      << "the router's lock was held while the journal was released";
  slow_notification.open();
  clearing.join();
  asking.join();
  router->on_note = nullptr;
  EXPECT_TRUE(ha_test::set_immutable(path, false));
  EXPECT_EQ(router->count_notes("ER00001"), 1u);
  EXPECT_EQ(router->thread_provider()->queued_files(), 0u);
}
