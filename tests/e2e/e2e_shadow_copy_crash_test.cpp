// A master engine killed (-9) while a synchronisation takes its shadow-copy set
// of three volumes (C:, D: and E: on a loop-mounted XFS image with reflinks)
// and saves the set's records, at chosen points: the stand-in's record of
// copies half written, synced, renamed; in the middle of each volume's copy;
// each record of the snapshot database written, synced, renamed. Started again
// on its root, the engine leaves a database whose every record parses and names
// a copy the host still has; a copy that got no record is still listed and can
// be deleted.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "platform/vss.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "test_process.h"
#include "wait_for.h"
#include "xfs_image.h"

// Engine processes and a loop mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_shadow_copy_crash);

using namespace engine_test;

namespace {

// Where the kill comes: a fault rule the engine follows (<host root>/faults),
// or the test's own kill while the stand-in pauses after a volume's copy.
struct kill_point_s {
  const char* what;
  const char* rule;      // empty: killed by the test
  int copies_done = -1;  // killed by the test: while making the copy after this many
};

const kill_point_s kill_points[] = {
    {"the copies' reservation half written", "crash_write 1 */vss/copies.rec*"},
    {"the copies' reservation synced", "crash 1 */vss/copies.rec*"},
    {"the copies' reservation renamed", "crash 2 */vss/copies.rec*"},
    {"while copying the first volume", "", 0},
    {"while copying the second volume", "", 1},
    {"while copying the third volume", "", 2},
    {"the commit of the copies half written", "crash_write 2 */vss/copies.rec*"},
    {"the commit of the copies synced", "crash 3 */vss/copies.rec*"},
    {"the commit of the copies renamed", "crash 4 */vss/copies.rec*"},
    {"the first record half written", "crash_write 1 */snap_db/*"},
    {"the first record synced", "crash 1 */snap_db/*"},
    {"the first record renamed", "crash 2 */snap_db/*"},
    {"the second record half written", "crash_write 2 */snap_db/*"},
    {"the second record synced", "crash 3 */snap_db/*"},
    {"the second record renamed", "crash 4 */snap_db/*"},
    {"the third record half written", "crash_write 3 */snap_db/*"},
    {"the third record synced", "crash 5 */snap_db/*"},
    {"the third record renamed", "crash 6 */snap_db/*"},
    {"the first copy deleted after the walk", "crash 6 */vss/copies.rec*"},
    {"the second copy deleted after the walk", "crash 8 */vss/copies.rec*"},
};

class e2e_shadow_copy_crash : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    std::filesystem::create_directories(m);
    const std::string image = _root + "/xfs.img";
    // Sparse; beyond the 1 GiB of free space a spool wants.
    std::string why;
    ASSERT_TRUE(ha_test::mount_new_xfs(image, m, 2ull << 30, &why)) << why;
    _mounted = true;
    seed(m, master_port);
    seed(r, replica_port);
    // Three volumes of the master, each a directory of the XFS image.
    write_text(m + "/volumes.cfg", "C: = drives/C\nD: = drives/D\nE: = drives/E\n");
    // The stand-in logs its calls where this file exists.
    write_at(m + "/vss/calls.log", "");
    for (const char* v : {"C", "D", "E"})
      for (int i = 0; i < 5; ++i)
        write_at(m + "/drives/" + v + "/data/f" + std::to_string(i), data_pattern(size_t(300 + i * 100), *v));
    std::filesystem::create_directories(r + "/drives/C/copy_d");
    std::filesystem::create_directories(r + "/drives/C/copy_e");
    engine_tree_c::write_scenario(
        m, master_port,
        ha_test::local_node(1, master_port, "C:/data", ha_test::root_dir("D:/data", "8") + ha_test::root_dir("E:/data", "9"),
                            ha_test::local_node(2, replica_port, "C:/copy",
                                                ha_test::root_dir("C:/copy_d", "8") + ha_test::root_dir("C:/copy_e", "9"))));
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    // The master's console is on the image.
    if (HasFailure()) std::fputs(console_faults().c_str(), stderr);
    if (_mounted) ::umount2(m.c_str(), MNT_DETACH);
    two_engines::TearDown();
  }

  // The stand-in's copies, as the master's host sees them.
  std::vector<plat::vss::snapshot_prop_s> copies() const {
    return plat::vss::parse_copies(read_text(m + "/vss/copies.rec")).copies;
  }
  bool has_copy(const std::string& id) const {
    for (const auto& c : copies())
      if (::strcasecmp(c.snapshot_id.text().c_str(), id.c_str()) == 0) return true;
    return false;
  }
  // The database's record files ("<id>.xml"; temporaries a kill left beside them are none).
  std::vector<std::string> record_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(m + "/snap_db", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".xml") out.push_back(it->path().filename().string());
    return out;
  }
  size_t finished_copies() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(m + "/vss/copies", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n += it->path().extension() != ".part";
    return n;
  }
  bool copy_in_progress() const {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(m + "/vss/copies", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".part") return true;
    return false;
  }
  // A master that runs its scenario again synchronises it first (with
  // digests): its end, and the copies that run took gone (all but those in kept).
  bool synchronised(const std::set<std::string>& kept = {}) const {
    if (count_of(trace(m), "SR00193") == 0) return false;
    for (const auto& c : copies())
      if (!kept.count(c.snapshot_id.text())) return false;
    return true;
  }
  // Why the database is not as it must be after any kill: a record file that
  // does not parse, is named after another id, or names a copy the host lacks.
  std::string database_faults() const {
    std::string out;
    for (const std::string& f : record_files()) {
      snapshot_info_s rec;
      const std::string text = read_text(m + "/snap_db/" + f);
      if (!rec.from_text(text.c_str()))
        out += f + " does not parse: " + text + "\n";
      else if (rec.snapshot_id + ".xml" != f)
        out += f + " holds the record of " + rec.snapshot_id + "\n";
      else if (!has_copy(rec.snapshot_id))
        out += f + " names a copy the host does not have\n";
    }
    return out;
  }
  std::string traces() const { return "--- master\n" + trace(m) + "--- replica\n" + trace(r); }

  bool _mounted = false;
};

}  // namespace

TEST_F(e2e_shadow_copy_crash, AMasterKilledWhileItTakesAndRecordsASetOfThreeVolumesLeavesNoHalfRecord) {
  const std::vector<std::string> env = {"HA_DOUBLES_REAL_SYNC=1", "HA_DOUBLES_FAULTS=1", "HA_DOUBLES_HOST_VSS=1"};
  ASSERT_NO_FATAL_FAILURE(run_pair(env, std::chrono::seconds(120)));
  // One whole run first: its set of three copies, their records, and both gone at its end.
  const std::string answer =
      send(m, master_port, "Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return synchronised() && record_files().empty(); }, std::chrono::seconds(120)))
      << traces();
  EXPECT_GE(count_of(read_text(m + "/vss/calls.log"), "DoSnapshotSet"), 1u);
  const std::string rules = m + "/faults";
  const std::string settings = m + "/vss/settings.cfg";
  size_t orphans_seen = 0;
  for (const kill_point_s& k : kill_points) {
    SCOPED_TRACE(k.what);
    const size_t made = count_of(read_text(m + "/vss/calls.log"), "DoSnapshotSet");
    if (*k.rule)
      write_text(rules, std::string(k.rule) + "\n");
    else
      write_text(settings, "commit_pause_ms = 1000\n");
    ha_test::process_c sender = ha_test::spawn(
        {.program = Z_SENDER_PATH,
         .args = {"127.0.0.1", std::to_string(master_port), "Synchronize", "prod=1", "cfg=12", "host=1", "Type=0",
                  "IsSync=True", "MD5=False"},
         .root = m + "/log"});
    if (*k.rule) {
      const int status = master.wait(std::chrono::seconds(120));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << traces();
    } else {
      // The stand-in pauses a second after each volume's copy: the kill lands there
      // (a look that comes too late on a loaded machine kills a little later in the same run).
      const size_t done = size_t(k.copies_done);
      ASSERT_TRUE(ha_test::wait_for(
          [&] { return finished_copies() > done || (finished_copies() == done && copy_in_progress()); },
          std::chrono::seconds(120)))
          << traces();
      master.kill();
    }
    sender.kill();
    EXPECT_GT(count_of(read_text(m + "/vss/calls.log"), "DoSnapshotSet"), made);
    std::filesystem::remove(rules);
    std::filesystem::remove(settings);
    // What the kill left: copies the database has no record of.
    std::set<std::string> unrecorded;
    for (const auto& c : copies()) unrecorded.insert(c.snapshot_id.text());
    for (const std::string& f : record_files()) {
      snapshot_info_s rec;
      if (rec.from_text(read_text(m + "/snap_db/" + f).c_str())) {
        for (auto it = unrecorded.begin(); it != unrecorded.end(); ++it)
          if (::strcasecmp(it->c_str(), rec.snapshot_id.c_str()) == 0) {
            unrecorded.erase(it);
            break;
          }
      }
    }
    orphans_seen += unrecorded.size();

    ASSERT_TRUE(master.restart()) << master.failure();
    // Its own run's copies and records come and go meanwhile: until they are gone.
    EXPECT_TRUE(ha_test::wait_for([&] { return synchronised(unrecorded) && database_faults().empty(); },
                                  std::chrono::seconds(120)))
        << database_faults() << read_text(m + "/vss/copies.rec") << traces();
    // The host's VSS still lists every copy that got no record, and each can be deleted.
    plat::set_host_root(m);
    {
      volume_snapshot_man_c host(new vss_snapshot_c);
      std::vector<shadow_copy_summary_s> all;
      ASSERT_TRUE(host.list_all_snapshots(&all));
      std::set<std::string> listed;
      for (const auto& c : all) {
        char id[256];
        ASSERT_TRUE(vss_requestor_c::GUID_to_string(c.snapshot_id, id));
        listed.insert(id);
      }
      for (const std::string& id : unrecorded) {
        bool found = false;
        for (const std::string& l : listed) found |= ::strcasecmp(l.c_str(), id.c_str()) == 0;
        EXPECT_TRUE(found) << id;
        EXPECT_TRUE(host.delete_snapshot(id.c_str())) << id << " " << host.implementation()->get_last_error();
      }
    }
    plat::set_host_root(_root);
    EXPECT_TRUE(copies().empty()) << read_text(m + "/vss/copies.rec");
    EXPECT_TRUE(record_files().empty());
  }
  // Some kills came after the copies were made and before their records.
  EXPECT_GT(orphans_seen, 0u);
}
