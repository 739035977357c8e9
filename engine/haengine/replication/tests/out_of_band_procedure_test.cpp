// Out-of-band synchronisation over the VSS stand-in: the frozen copy and its
// mounts, each "OOBSyncFinished" type on the master, the end after the
// reports, the replica's mode, and the copies let go on every road.
#include "replication/out_of_band_procedure.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/volumes.h"
#include "reports/report_base.h"
#include "reports/xml_report.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "scenario_context_double.h"
#include "vss_stand_in_fixture.h"

namespace {

// What a test keeps of a sent command. The values are stored as text because the command is only
// passed by reference for the length of the call.
struct oob_sent_s {
  int32_t type;
  int32_t route;
  uint64_t recipient;
  std::string values;  // the value tree's text
};

// The scenario's context and the procedure's delegate in one.
class oob_host_d : public scenario_context_d, public oob_delegate_i {
 public:
  // Scenario 7 on host 1. The 7 comes back as the last component of the mount root, as in
  // C:/OfflineSyncMountPoint/7, so the paths in the tests depend on it.
  oob_host_d() : scenario_context_d(7, 1) { spool = "C:/spool"; }
  uint64_t host_index() const override { return index; }
  std::string scenario_name() override { return "S"; }
  // Joins the id and its parameters with spaces, so has_note can match the id alone or the id with
  // its first parameters.
  void notify(const char* id, const std::vector<std::string>& params) override {
    std::string line = id;
    for (const std::string& p : params) line += " " + p;
    notes.push_back(line);
  }
  void send_command(z_command_c& command) override {
    utl_stream_c text;
    command.data()->save_to_stream(text, false);
    sent.push_back({command.get_type(), command.route(), command.recipient_id(), text.c_str()});
  }
  bool stop_requested() override { return stopping; }
  bool has_capture() override { return capture; }
  bool add_consistency_bookmark() override {
    ++bookmarks;
    return true;
  }
  std::vector<fsmon_root_dir_s> root_dirs() override { return roots; }
  // Checks before it reads, so asking for an unknown root gives an empty path and adds no entry to
  // the map.
  std::string root_display_path(uint64_t root) override { return display.count(root) ? display[root] : ""; }
  bool is_ha() override { return ha; }
  // The host expected as recipient when the end of the procedure starts the high-availability
  // check.
  uint64_t failover_replica() override { return 2; }
  bool is_bmr_restore() override { return bmr; }
  void set_router_out_of_band(bool on) override { router_oob = on; }
  void set_thread_provider_out_of_band(bool on) override { thread_oob = on; }
  void save_scenario_list() override { ++list_saved; }
  void set_sync_out_of_band(bool on) override { sync_oob = on; }
  void mark_sync_as_verification() override { ++verification_marks; }
  dir_snapshot_provider_i* dir_snapshot_provider() override { return provider; }
  // Keeps a bare pointer and does not own it, so the procedure has to take its provider back
  // before it is destroyed.
  void set_dir_snapshot_provider(dir_snapshot_provider_i* p) override { provider = p; }
  // As the snapshot builder: its run starts, saves each root's snapshot and ends.
  void start_local_snapshot(bool digests, bool acl, bool streams, bool parent, uint64_t kid) override {
    // Recorded ahead of the early return, so the arguments are known even if no build runs. The
    // last value tells whether the kid was 0.
    build_args = {digests, acl, streams, parent, kid == 0};
    // Without a build function nothing touches the provider, which is how a test plays a builder
    // that never starts.
    if (!provider || !build) return;
    // Cleared first, so only this build can set it. The build then runs inside the call, and the
    // procedure finds it finished as soon as the call returns.
    provider->finished = false;
    build(*provider);
  }
  void update_bmr_scenario_spool() override { ++bmr_spools; }

  // Matches the beginning of a note, so a bare id is found whatever parameters follow it.
  bool has_note(const std::string& prefix) const {
    for (const std::string& n : notes)
      if (n.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  std::vector<int32_t> sent_types() const {
    std::vector<int32_t> out;
    for (const oob_sent_s& s : sent) out.push_back(s.type);
    return out;
  }

  uint64_t index = 1;
  bool capture = true, stopping = false, ha = false, bmr = false;
  // The router and synchronisation flags start on so that a test can see them switched off. The
  // thread flag starts off because a replica's begin has to switch it on.
  bool router_oob = true, thread_oob = false, sync_oob = true;
  int bookmarks = 0, list_saved = 0, verification_marks = 0, bmr_spools = 0;
  std::vector<fsmon_root_dir_s> roots;
  std::map<uint64_t, std::string> display;
  std::vector<std::string> notes;
  std::vector<oob_sent_s> sent;
  dir_snapshot_provider_i* provider = nullptr;
  std::function<void(dir_snapshot_provider_i&)> build;
  std::vector<bool> build_args;
};

// Gives the tests two roots on two volumes, /data on C: and /logs on D:, so a begin has to take
// and mount two copies.
class oob_fixture : public vss_stand_in_fixture {
 protected:
  void SetUp() override {
    // The base goes first because the directories below are made under its _root.
    vss_stand_in_fixture::SetUp();
    plat::make_dirs(_root + "/drives/D/logs");
    plat::make_dirs(host("spool"));
    plat::make_dirs(host("data"));
    put("data/a.txt", "before");
    std::ofstream(_root + "/drives/D/logs/b.txt") << "log";
    h.roots = {{0, "/data", "C:/", ""}, {1, "/logs", "D:/", ""}};
    h.display = {{0, "C:/data"}, {1, "D:/logs"}};
  }
  // False both for a path that cannot be mapped to the host and for one where nothing exists.
  bool engine_exists(const std::string& engine_path) {
    std::string host_path;
    return plat::map_engine_path(engine_path, &host_path, false) && exists(host_path);
  }
  // Builds the "OOBSyncFinished" command that drives sync_end. The type chooses what happens: 260
  // builds directory snapshots, 261 asks for the end, and the others start a run.
  static z_command_c finished(int type, bool md5 = false) {
    z_command_c c(z_cmd::oob_sync_finished, 'P', 0);
    c.data()->add_generic_value("Type", type);
    c.data()->add_generic_value("MD5", md5);
    return c;
  }
  // A closed synchronisation report in the spool, with or without changes.
  std::string report(bool changed) {
    EXPECT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    report_conf_s conf;
    conf.scenario_id = 7;
    conf.scenario_name = "S";
    conf.hosts[1] = {"h1", 0, {"C:/data"}};
    conf.hosts[2] = {"h2", 1, {"C:/data"}};
    report_base_c owner(&conf, 2, host("spool"), 1772874300, report_base_c::kind_synchronization);
    // The writer opens the path held by its owner, so the path is set before the writer is made.
    owner.report_path = owner.next_report_path();
    sync_xml_report_c w(&owner, report_base_c::kind_synchronization);
    EXPECT_TRUE(w.initialize(owner.report_path.c_str()));
    w.print_header();
    sync_xml_report_c::counters_s counters;
    // One kept file is the whole difference between a report with changes and an identical one.
    if (changed) counters.files_kept = 1;
    w.print_summary(counters);
    // Closed before the path is handed out, because the procedure reads the finished file.
    w._close_report();
    return owner.report_path;
  }
  // Builds by copying a marker for each root the provider walks in the copy.
  void builder_saves() {
    // Stands in for the builder during start_local_snapshot. It notes where the provider sends it
    // for each root, with an empty string for a refusal, and leaves a small file under the name
    // the provider gives.
    h.build = [this](dir_snapshot_provider_i& p) {
      for (uint64_t root : {0u, 1u}) {
        std::string walk, saved;
        walk_paths[root] = p.get_vss_root_dir_path(root, &walk) ? walk : "";
        // The provider answers with an engine path. Only its last component is kept, such as
        // 1_0.dir_snap for root 0 of host 1, and placed in the host's spool directory.
        if (p.get_file_name(1, root, &saved)) std::ofstream(host("spool/" + saved.substr(saved.rfind('/') + 1)));
      }
      p.finished = true;
    };
  }

  // Belongs to the fixture and so outlives the procedures the tests make, whose destructors still
  // call into it.
  oob_host_d h;
  std::map<uint64_t, std::string> walk_paths;
};

TEST_F(oob_fixture, TheMastersBeginMountsEachVolumesCopyBelowTheMountRoot) {
  cfg_file_c cfg;
  // Only the volume of this setting shows in the mount root, as a capital D:. Tests that do not
  // set the key find the root on C:.
  cfg.add_value("SnapshotStorageVolume", "d:\\shadow");
  // Taken names get the running number, which counts across the volumes.
  plat::make_dirs(_root + "/drives/D/OfflineSyncMountPoint/7/C_Volume");
  plat::make_dirs(_root + "/drives/D/OfflineSyncMountPoint/7/D_Volume");
  plat::make_dirs(_root + "/drives/D/OfflineSyncMountPoint/7/D_Volume1");
  h.display[1] = "\\\\?\\..\\..\\logs";  // a display path that tries to climb out
  out_of_band_procedure_c oob(h, h);
  ASSERT_TRUE(quietly([&] { return oob.sync_begin(true); }));
  EXPECT_EQ(h.bookmarks, 1);
  // C_Volume is taken, so the C: copy is mounted on C_Volume1. The D: copy is checked only by its
  // form, since its name comes from a display path that must not lead out of the root.
  const std::vector<std::string> dirs = oob.mount_dirs();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(oob.mount_root(), "D:\\OfflineSyncMountPoint\\7");
  EXPECT_EQ(dirs[0], "D:\\OfflineSyncMountPoint\\7\\C_Volume1");
  EXPECT_EQ(dirs[1].rfind("D:\\OfflineSyncMountPoint\\7\\", 0), 0u) << dirs[1];
  EXPECT_EQ(dirs[1].find('\\', 27), std::string::npos) << "one component below the root: " << dirs[1];
  EXPECT_EQ(dirs[1].find(".."), std::string::npos) << dirs[1];

  // Changes the live file after the begin. Reading "before" through the copy then proves that the
  // path leads to the frozen state and not to the live volume.
  put("data/a.txt", "after");
  std::string data, logs;
  ASSERT_TRUE(oob.get_vss_root_dir_path(0, &data));
  ASSERT_TRUE(oob.get_vss_root_dir_path(1, &logs));
  std::string none;
  // A root the scenario does not have is refused.
  EXPECT_FALSE(oob.get_vss_root_dir_path(5, &none));
  // The walk path is the mount directory followed by the root's own path, written with forward
  // slashes although mount_dirs answers with backslashes.
  EXPECT_EQ(data, "D:/OfflineSyncMountPoint/7/C_Volume1/data");
  EXPECT_EQ(file_at(data + "/a.txt"), "before") << "the copy is frozen";
  EXPECT_EQ(file_at(logs + "/b.txt"), "log");
  EXPECT_TRUE(h.has_note("SR04003 C:/data D:/OfflineSyncMountPoint/7/C_Volume1/data")) << h.notes.front();
  EXPECT_EQ(copies(), 2u);
}

// The cases fail at different depths: before anything is taken, while the copies are taken, and
// once they exist but cannot be mounted. In each one the begin answers false, gives no walk path
// and leaves no copy once the procedure is gone.
TEST_F(oob_fixture, ABeginThatCannotFreezeOrMountFailsAndHoldsNothing) {
  const struct {
    const char* what;
    bool capture;
    const char* script;  // null: none
    const char* note;    // null: none
  } cases[] = {
      {"no change capture", false, nullptr, "ER00197"},
      {"copies that cannot be taken", true, "DoSnapshotSet 0x80042301 5\n", "ER00197"},
      {"a mount that fails", true, "ExposeSnapshot 0x80042301 5\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host is shared by the cases, so an earlier case's notes would otherwise satisfy this
    // one's checks.
    h.notes.clear();
    h.capture = c.capture;
    // Truncated each time, so a case gets only its own failing call, and one without a script gets
    // an empty file.
    std::ofstream(_root + "/vss/script.cfg", std::ios::trunc) << (c.script ? c.script : "");
    {
      // Lives in an inner block, because the copies are counted after its destruction.
      out_of_band_procedure_c oob(h, h);
      EXPECT_FALSE(quietly([&] { return oob.sync_begin(true); }));
      if (c.note) {
        EXPECT_TRUE(h.has_note(c.note));
      }
      EXPECT_FALSE(h.has_note("SR04003"));
      std::string path;
      EXPECT_FALSE(oob.get_vss_root_dir_path(0, &path));
    }
    EXPECT_EQ(copies(), 0u) << "the stopped scenario's procedure lets its copies go";
  }
}

// 262 asks for a block synchronisation, any other type for a verification of
// it; the master's own end broadcast and answers change nothing.
TEST_F(oob_fixture, EachDifferenceRunAsksThisHostsManagerToSynchroniseFromTheCopy) {
  out_of_band_procedure_c oob(h, h);
  ASSERT_TRUE(quietly([&] { return oob.sync_begin(true); }));
  // Types 262 and 1 both send Type 1 and differ only in IsSync. The MD5 choice passes through
  // unchanged.
  const struct {
    int type;
    bool md5;
    const char* values;  // null: nothing sent
  } cases[] = {
      {262, false, "Type=\"1\" MD5=\"False\" IsSync=\"True\""},
      {0, true, "Type=\"0\" MD5=\"True\" IsSync=\"False\""},
      {1, false, "Type=\"1\" MD5=\"False\" IsSync=\"False\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    h.sent.clear();
    z_command_c command = finished(c.type, c.md5);
    oob.sync_end(true, command);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0].type, z_cmd::synchronize);
    EXPECT_EQ(h.sent[0].route, 'P');
    EXPECT_NE(h.sent[0].values.find(c.values), std::string::npos) << h.sent[0].values;
    ASSERT_NE(h.provider, nullptr);
    // Walks the copy only: no directory snapshots have been built yet, so the flag for using saved
    // ones must be absent.
    EXPECT_EQ(h.provider->flags, dir_snapshot_provider_i::flag_walk_copy);
    std::string walk;
    EXPECT_TRUE(h.provider->get_vss_root_dir_path(0, &walk) && walk.find("OfflineSyncMountPoint") != std::string::npos);
  }
  h.sent.clear();
  z_command_c broadcast = finished(0);
  // This value marks the command as the announcement of the end. The master sends it to others and
  // must not start a run when it sees it itself.
  broadcast.data()->add_generic_value("out_of_band_sync", true);
  oob.sync_end(true, broadcast);
  z_command_c answer = finished(0);
  answer.set_answer(true);
  oob.sync_end(true, answer);
  EXPECT_TRUE(h.sent.empty());
}

TEST_F(oob_fixture, DirectorySnapshotsFromTheCopyLetItGoOnceAndLaterRunsUseThem) {
  // Installed before the 260 command, since the build runs during that call.
  builder_saves();
  out_of_band_procedure_c oob(h, h);
  ASSERT_TRUE(quietly([&] { return oob.sync_begin(true); }));
  z_command_c build = finished(260);
  quietly([&] {
    // The build reads the frozen copy, so the copy may go only after the build has finished. The
    // notes, the walk paths and the copy count below check both halves of that order.
    oob.sync_end(true, build);
    return true;
  });
  EXPECT_TRUE(h.has_note("SR04004"));
  EXPECT_EQ(h.verification_marks, 1);
  // No digests, but access lists, streams and the parent, for kid 0.
  EXPECT_EQ(h.build_args, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_NE(walk_paths[0].find("OfflineSyncMountPoint"), std::string::npos) << "walked inside the copy";
  EXPECT_TRUE(oob.dir_snapshots_built());
  EXPECT_FALSE(oob.holds_snapshots());
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(engine_exists("C:/OfflineSyncMountPoint/7")) << "the mount root goes with the copies";
  EXPECT_TRUE(exists(host("spool/1_0.dir_snap")));
  EXPECT_TRUE(exists(host("spool/1_1.dir_snap")));

  h.notes.clear();
  // The copies are already gone, so the call answers false without a note and without building
  // again.
  EXPECT_FALSE(oob.clear_vss_snapshots()) << "a second 260 does nothing";
  EXPECT_TRUE(h.notes.empty());

  z_command_c verify = finished(1);
  oob.sync_end(true, verify);
  ASSERT_NE(h.provider, nullptr);
  // Later runs get both flags: the copy itself is gone, and the saved snapshots stand in for it.
  EXPECT_EQ(h.provider->flags, dir_snapshot_provider_i::flag_walk_copy | dir_snapshot_provider_i::flag_use_saved);
}

// The copy is the only source for another attempt, so it must outlast a build that did not
// succeed.
TEST_F(oob_fixture, ABuildThatFailsOrNeverRunsKeepsTheCopy) {
  const struct {
    const char* what;
    std::function<void(dir_snapshot_provider_i&)> build;
  } cases[] = {
      {"a root that could not be built", [](dir_snapshot_provider_i& p) { p.failed = true, p.finished = true; }},
      {"a builder that never started", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier procedure's saved snapshots do not pass for this build's.
    std::ofstream(host("spool/1_0.dir_snap"));
    // Empty files under the very names a build would save, so finding the files is not enough to
    // count as success.
    std::ofstream(host("spool/1_1.dir_snap"));
    h.notes.clear();
    h.build = c.build;
    out_of_band_procedure_c oob(h, h);
    ASSERT_TRUE(quietly([&] { return oob.sync_begin(true); }));
    EXPECT_FALSE(quietly([&] { return oob.clear_vss_snapshots(); }));
    EXPECT_TRUE(h.has_note("ER03002"));
    EXPECT_FALSE(h.has_note("SR04004"));
    EXPECT_TRUE(oob.holds_snapshots());
    EXPECT_FALSE(oob.dir_snapshots_built());
  }
  // Each procedure ended with its pass of the loop, and its copies went with it.
  EXPECT_EQ(copies(), 0u);
}

TEST_F(oob_fixture, TheEndWaitsForAnIdenticalReport) {
  // Makes the end send a second command, which starts the check on the failover replica.
  h.ha = true;
  out_of_band_procedure_c oob(h, h);
  ASSERT_TRUE(quietly([&] { return oob.sync_begin(true); }));
  // The cases share one procedure, and the one that ends must come last because it lets the copies
  // go.
  const struct {
    const char* what;
    int reports;  // -1 none, 0 identical, 1 with changes, 2 unreadable
    bool ends;
  } cases[] = {
      {"no report since the run began", -1, false},
      {"a report with changes", 1, false},
      {"a report that cannot be read", 2, false},
      {"an identical report", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.notes.clear();
    h.sent.clear();
    // Each case begins a run of its own, so the end has to rest on what is reported after this
    // point.
    z_command_c run = finished(0);
    oob.sync_end(true, run);
    // The path names no file. A report that cannot be read must count as a difference, never as
    // identical.
    if (c.reports == 2) oob.oob_diff_report(host("spool/none.xml"));
    if (c.reports == 0 || c.reports == 1) oob.oob_diff_report(report(c.reports == 1));
    // Drops the synchronise command of the run itself, leaving only what the end sends.
    h.sent.clear();
    z_command_c end = finished(261);
    oob.sync_end(true, end);
    EXPECT_EQ(h.has_note("SR04001"), !c.ends);
    EXPECT_EQ(h.has_note("SR04002"), c.ends);
    EXPECT_EQ(oob.holds_snapshots(), !c.ends);
    EXPECT_EQ(h.router_oob, !c.ends);
    EXPECT_EQ(h.sync_oob, !c.ends);
    EXPECT_EQ(h.list_saved, c.ends ? 1 : 0);
    if (!c.ends) {
      EXPECT_TRUE(h.sent.empty());
      continue;
    }
    // The order matters to this check: first the announcement to the hosts, then the start of the
    // check, which goes to replica 2 alone.
    ASSERT_EQ(h.sent_types(), (std::vector<int32_t>{z_cmd::oob_sync_finished, z_cmd::start_is_alive}));
    EXPECT_EQ(h.sent[0].route, 'A');
    EXPECT_NE(h.sent[0].values.find("out_of_band_sync=\"True\""), std::string::npos) << h.sent[0].values;
    EXPECT_EQ(h.sent[1].route, 'R');
    EXPECT_EQ(h.sent[1].recipient, 2u);
    EXPECT_NE(h.sent[1].values.find("Auto=\"True\""), std::string::npos) << h.sent[1].values;
  }
  EXPECT_EQ(copies(), 0u);
}

TEST_F(oob_fixture, AReplicaHoldsBackJournalsUntilTheEndOrTheStop) {
  // Makes this host the replica, while the bare-metal flag adds the spool update expected from its
  // begin.
  h.index = 2;
  h.bmr = true;
  {
    out_of_band_procedure_c oob(h, h);
    EXPECT_TRUE(oob.sync_begin(false));
    EXPECT_TRUE(h.thread_oob);
    EXPECT_EQ(h.bmr_spools, 1);
    EXPECT_EQ(copies(), 0u) << "a replica freezes nothing";
    z_command_c end = finished(0);
    // The same mark that the master ignores is what tells a replica to end its out-of-band mode.
    end.data()->add_generic_value("out_of_band_sync", true);
    oob.sync_end(false, end);
    EXPECT_FALSE(h.thread_oob);
    EXPECT_FALSE(h.router_oob);
    EXPECT_FALSE(h.sync_oob);
  }
  // The first procedure switched this off, so it is set again to show that the stop clears it too.
  h.router_oob = true;
  out_of_band_procedure_c oob(h, h);
  EXPECT_TRUE(oob.sync_begin(false));
  oob.stop(false);
  EXPECT_FALSE(h.thread_oob);
  EXPECT_FALSE(h.router_oob);
}

TEST_F(oob_fixture, TheStoppedProcedureLetsItsCopiesAndProvidersGo) {
  // Made on the heap so that the test decides when the destructor runs and can look at the host
  // right after it.
  out_of_band_procedure_c* oob = new out_of_band_procedure_c(h, h);
  ASSERT_TRUE(quietly([&] { return oob->sync_begin(true); }));
  // A run hands the host a provider, which gives the destructor something to take back.
  z_command_c run = finished(0);
  oob->sync_end(true, run);
  ASSERT_NE(h.provider, nullptr);
  oob->stop(true);
  EXPECT_FALSE(h.router_oob);
  // The host holds a bare pointer to the provider, so the destructor must reset it as well as drop
  // the copies and the mount root.
  delete oob;
  EXPECT_EQ(h.provider, nullptr) << "the manager keeps no provider of a procedure gone";
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(engine_exists("C:/OfflineSyncMountPoint/7"));
}

}  // namespace
