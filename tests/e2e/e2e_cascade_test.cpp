// A cascade across real engine processes: a master (the program, with the
// capture daemon over its host), a replica that forwards to a replica of its
// own, and that last replica; each with its own host root and port. Changes
// under the master's root reach the last host exactly (contents, links, modes,
// owners, times), and both replicas apply every journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_cascade);

using namespace engine_test;

namespace {

constexpr uint32_t cascade_scenario = 12;

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class e2e_cascade : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    master.seed(_root + "/m");
    middle.seed(_root + "/r1");
    last.seed(_root + "/r2");
    std::filesystem::create_directories(master_data());
    for (engine_host_s* h : {&middle, &last}) std::filesystem::create_directories(h->drive() + "/copy");
    start_capture(master.root);
  }
  void TearDown() override {
    for (engine_host_s* h : {&master, &middle, &last})
      if (h->process.running()) h->process.kill();
    capture_engines::TearDown();
  }
  // master (1) -> middle (2) -> last (3); the last host keeps undo journals when asked.
  void write_scenario(bool last_keeps_undo = false) {
    using namespace ha_test;
    // Undo journals whatever the machine's free space.
    const std::string undo_props = xml_data("FreeSpaceThreshold", "0", "Number");
    const std::string rewind_on =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("DataRewind", "True", "Bool") + "</object>";
    const std::string hosts =
        local_node(1, master.port, "C:/data", "",
                   local_node(2, middle.port, "C:/copy", "",
                              local_node(3, last.port, "C:/copy", last_keeps_undo ? undo_props : "",
                                         last_keeps_undo ? rewind_on : "")));
    engine_tree_c::write_scenario(master.root, master.port, hosts);
  }
  void start_cascade(bool last_keeps_undo = false) {
    write_scenario(last_keeps_undo);
    auto ref = [](engine_host_s& h) { return ha_test::engine_ref_s{&h.process, h.root, h.port}; };
    run_engines(ref(master), {ref(last), ref(middle)}, {}, std::chrono::seconds(90), runs_12);
  }
  std::string master_data() const { return master.drive() + "/data"; }
  static std::string copy_of(const engine_host_s& h) { return h.drive() + "/copy"; }
  bool all_equal() const {
    return replica_equal(master_data(), copy_of(middle)) && replica_equal(master_data(), copy_of(last));
  }
  std::string traces() const {
    return "--- master\n" + master.trace() + "--- middle\n" + middle.trace() + "--- last\n" + last.trace();
  }
  std::string difference() const {
    return "middle:\n" + describe_differences(master_data(), copy_of(middle)) + "last:\n" +
           describe_differences(master_data(), copy_of(last)) + traces();
  }
  // Files a crash or an interrupted apply can leave on a replica: partial
  // files (".zktmp") and uncompressed copies of journals in the spool.
  static std::vector<std::string> leftovers(const engine_host_s& h) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const std::string& dir : {copy_of(h), h.drive() + "/spool"})
      for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.find(".zktmp") != std::string::npos ||
            (it->is_regular_file() && dir != copy_of(h) && path.find(".jnl") != std::string::npos))
          out.push_back(path);
      }
    return out;
  }
  // Journal maps waiting in the master's spool and journals waiting in the middle's.
  bool spools_empty() const { return spooled().empty(); }
  // The master's journal maps and the middle's journals still in their spools.
  std::string spooled() const {
    std::string out;
    for (const auto& m : spooled_journal_maps(master.drive() + "/spool")) out += "master: " + m + "\n";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(middle.drive() + "/spool", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (it->is_regular_file() && (ext == ".1" || ext == ".2" || ext == ".jnl"))
        out += "middle: " + it->path().string() + "\n";
    }
    return out;
  }

  engine_host_s master, middle, last;
};

}  // namespace

TEST_F(e2e_cascade, ChangesUnderTheMastersRootReachTheLastReplicaAndBothReplicasApplyEveryJournal) {
  ASSERT_NO_FATAL_FAILURE(start_cascade());
  const std::string data = master_data();
  std::filesystem::create_directories(data + "/sub");
  write_file(data + "/small.txt", "hello");
  write_file(data + "/sub/mid.bin", data_pattern(64 * 1024 + 3, 'a'));
  write_file(data + "/big.bin", data_pattern(5 * 1024 * 1024, 'b'));
  write_file(data + "/gone.txt", "to be removed");
  write_file(data + "/old_name.txt", "renamed");
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal(); })) << difference();

  std::filesystem::rename(data + "/old_name.txt", data + "/sub/new_name.txt");
  std::filesystem::resize_file(data + "/big.bin", 1024 * 1024 + 17);
  std::filesystem::remove(data + "/gone.txt");
  append(data + "/small.txt", " world");
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal(); })) << difference();
  EXPECT_FALSE(std::filesystem::exists(copy_of(last) + "/gone.txt"));
  EXPECT_TRUE(std::filesystem::exists(copy_of(last) + "/sub/new_name.txt"));
  // The middle forwards what it receives: both replicas apply the same journals,
  // and neither the master nor the middle keeps one.
  EXPECT_TRUE(ha_test::wait_for([&] { return spools_empty(); })) << spooled() << traces();
  EXPECT_TRUE(
      ha_test::wait_for([&] { return journals_applied(last) == journals_applied(middle); }))
      << journals_applied(middle) << " journals on the middle, " << journals_applied(last) << " on the last";
  EXPECT_GT(journals_applied(last), 0u);

  // What a walk of the trees sees beyond the contents reaches both replicas
  // too: a shorter rewrite, links of both kinds, mode, owner and an old time.
  struct change_s {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<change_s> changes{
      {"a shorter rewrite and a cut", [&] {
         write_file(data + "/sub/mid.bin", "short now");
         ASSERT_EQ(::truncate((data + "/big.bin").c_str(), 4096), 0);
       }},
      {"symbolic and hard links", [&] {
         ASSERT_EQ(::symlink("sub/new_name.txt", (data + "/rel_link").c_str()), 0);
         ASSERT_EQ(::symlink("no/such/thing", (data + "/dangling").c_str()), 0);
         ASSERT_EQ(::link((data + "/small.txt").c_str(), (data + "/sub/hard.txt").c_str()), 0);
       }},
      {"mode, owner and an old time", [&] {
         ASSERT_EQ(::chmod((data + "/small.txt").c_str(), 0640), 0);
         ASSERT_EQ(::chown((data + "/sub").c_str(), 2345, 3456), 0);
         const timespec t[2] = {{0, UTIME_OMIT}, {946684800, 987654321}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (data + "/big.bin").c_str(), t, 0), 0);
       }},
  };
  auto exactly_equal = [&] {
    return ha_test::tree_differences(data, copy_of(middle), {.time_unit_ns = 100}).empty() &&
           ha_test::tree_differences(data, copy_of(last), {.time_unit_ns = 100}).empty();
  };
  for (const change_s& c : changes) {
    ASSERT_NO_FATAL_FAILURE(c.make()) << c.what;
    EXPECT_TRUE(ha_test::wait_for(exactly_equal))
        << c.what << "\nmiddle: "
        << ::testing::PrintToString(ha_test::tree_differences(data, copy_of(middle), {.time_unit_ns = 100}))
        << "\nlast: "
        << ::testing::PrintToString(ha_test::tree_differences(data, copy_of(last), {.time_unit_ns = 100}));
  }
  EXPECT_EQ(middle.state(cascade_scenario), "Running");
  EXPECT_EQ(last.state(cascade_scenario), "Running");
  for (engine_host_s* h : {&master, &middle, &last}) EXPECT_EQ(h->process.stop(), 0) << h->process.output();
}

TEST_F(e2e_cascade, MiddleReplicaKilledWhileTheMasterStreamsComesBackAndAllThreeEndEqual) {
  ASSERT_NO_FATAL_FAILURE(start_cascade());
  const std::string data = master_data();
  write_file(data + "/before.bin", data_pattern(3 * 1024 * 1024, 'k'));
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal(); })) << difference();
  const auto before = content_digests(data);

  // Appends to several files; the middle dies in the middle of them and comes
  // back on the same root and port.
  constexpr int files = 4, rounds = 120;
  std::atomic<int> done{0};
  std::thread writer([&] {
    for (int r = 0; r < rounds; ++r) {
      for (int f = 0; f < files; ++f)
        append(data + "/stream" + std::to_string(f) + ".bin", data_pattern(4096 + r, static_cast<char>('a' + f + r)));
      if (r == rounds / 3) write_file(data + "/large.bin", data_pattern(16 * 1024 * 1024, 'L'));
      done = r + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool streaming = ha_test::wait_for([&] { return done.load() > rounds / 3; });
  middle.process.kill();
  writer.join();
  ASSERT_TRUE(streaming);
  ASSERT_TRUE(middle.process.restart()) << middle.process.failure();

  write_file(data + "/after.txt", "after the restart");
  append(data + "/stream0.bin", "tail");
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal(); }, std::chrono::seconds(240))) << difference();
  // The master reconnected and found its replica stopped: a resynchronisation,
  // which reaches the last host through the middle. (The loss itself is reported,
  // and its end with IR00070, only when the middle stayed away for the
  // notification time-out.)
  // (The last host's notification can come after the trees are equal.)
  EXPECT_TRUE(ha_test::wait_for([&] { return master.notifications().find("WR00401") != std::string::npos; }))
      << master.notifications();
  EXPECT_TRUE(ha_test::wait_for([&] { return last.notifications().find("SR00120") != std::string::npos; }))
      << last.notifications();
  // Nothing written before the kill is missing on the last host.
  const auto on_last = content_digests(copy_of(last));
  for (const auto& [name, digest] : before) EXPECT_EQ(on_last.count(name), 1u) << name;

  // Changes after the catch-up still reach the end of the chain.
  write_file(data + "/later.txt", "after the catch-up");
  append(data + "/stream1.bin", "later");
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal(); })) << difference();
  EXPECT_TRUE(ha_test::wait_for([&] { return spools_empty(); })) << spooled() << traces();
  EXPECT_EQ(middle.state(cascade_scenario), "Running");
  EXPECT_EQ(last.state(cascade_scenario), "Running");
  for (engine_host_s* h : {&master, &middle, &last}) EXPECT_EQ(h->process.stop(), 0) << h->process.output();
}

TEST_F(e2e_cascade, LastReplicaKilledWhileApplyingALargeJournalResumesAndItsRewindStillWorks) {
  ASSERT_NO_FATAL_FAILURE(start_cascade(true));
  const std::string data = master_data();
  write_file(data + "/keep.txt", "kept");
  write_file(data + "/stream.bin", data_pattern(256 * 1024, 's'));
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal(); })) << difference();

  // One large write is one journal; the last replica dies while it applies it.
  // Under load a whole journal can be applied between two looks: then the
  // replica is restarted, caught up, and another large write tried.
  constexpr size_t large = 96u << 20;
  bool in_the_middle = false;
  for (int attempt = 0; attempt < 3 && !in_the_middle; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(last.process.restart()) << last.process.failure();
      ASSERT_TRUE(ha_test::wait_for([&] { return all_equal() && spools_empty(); }, std::chrono::seconds(240)))
          << difference();
    }
    const std::string name = "/large" + std::to_string(attempt) + ".bin";
    write_file(data + name, data_pattern(large, char('L' + attempt)));
    const std::string applied = copy_of(last) + name;
    ASSERT_TRUE(ha_test::wait_for(
        [&] {
          std::error_code ec;
          const auto size = std::filesystem::file_size(applied, ec);
          if (ec || size == 0) return false;
          in_the_middle = size < large;
          return true;
        },
        std::chrono::seconds(120)))
        << traces();
    last.process.kill();
  }
  ASSERT_TRUE(in_the_middle) << "each journal was applied before the kill";
  // The middle holds the whole write before the last host comes back: its
  // resynchronisation then copies it whole, and no journal of it is left to
  // apply (and keep for undo) afterwards.
  ASSERT_TRUE(ha_test::wait_for([&] { return same_contents({data, copy_of(middle)}); },
                                std::chrono::seconds(120)))
      << difference();
  ASSERT_TRUE(last.process.restart()) << last.process.failure();
  // Its parent, itself a replica, found it stopped: a resynchronisation.
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal() && spools_empty(); }, std::chrono::seconds(240)))
      << difference();
  EXPECT_NE(middle.notifications().find("WR00401"), std::string::npos) << middle.notifications();
  EXPECT_TRUE(ha_test::wait_for([&] { return leftovers(last).empty(); }))
      << ::testing::PrintToString(leftovers(last));
  const auto caught_up = content_digests(data);

  // The next journals, kept for undo on the last host.
  write_file(data + "/next.txt", "next");
  append(data + "/stream.bin", "more");
  std::filesystem::remove(data + "/keep.txt");
  ASSERT_TRUE(ha_test::wait_for([&] { return all_equal() && spools_empty(); }))
      << difference();

  // A fresh start of the scenario on the last host dropped the undo journals of
  // before the kill (a resynchronisation rewrites what they would undo); the
  // journals since are undone, through the master and the middle, back to the
  // tree the resynchronisation left.
  child_s c =
      spawn(Z_SENDER_PATH, {"127.0.0.1", std::to_string(master.port), "Rewind", "prod=1", "cfg=12", "host=1", "to=3"},
            master.root + "/log");
  ASSERT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_NE(c.output().find("Result=\"True\""), std::string::npos) << c.output() << last.trace();
  EXPECT_EQ(content_digests(copy_of(last)), caught_up) << difference();
  EXPECT_NE(last.notifications().find("SR00488"), std::string::npos) << last.notifications();
  for (engine_host_s* h : {&master, &middle, &last}) EXPECT_EQ(h->process.stop(), 0) << h->process.output();
}
