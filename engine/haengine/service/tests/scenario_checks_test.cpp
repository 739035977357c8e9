// The checks a scenario makes of this host before it runs: root directories,
// the paths excluded for the time being, the scenario's account, the host's
// addresses and the spool path.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_file.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/local_addresses.h"
#include "platform/short_names.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "subsystem_doubles.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/program_dirs.h"
#include "utl/message_store.h"
#include "utl/root_dir.h"
#include "test_process.h"

namespace {

// Shared by the three accounts that account_checks_test creates. A case that expects a refused
// logon has to pass some other text, as the "wrong" cases do.
constexpr const char* password = "Secret-Pass-Word-77";

const auto data = ha_test::xml_data;
using ha_test::root_dir;

// A host with its root directory after the given CommonHostProps items.
std::string node(int index, const std::string& root, const std::string& props = "", const std::string& inner = "") {
  // Whatever props holds is placed ahead of the root directory, and inner carries the nodes below
  // this one. So node(1, a, "", node(2, b)) describes host 1 as the master with root a and,
  // beneath it, replica 2 with root b.
  return ha_test::repl_node(index, props + root_dir(root), inner);
}

// Builds the scenario text that scenario_object parses. The tests give the same id here and to the
// object, so that text and object stay a pair. The defaults describe a plain file server scenario;
// the full system tests override application and mode, and those that also need a product call
// scenario_file directly.
std::string scenario(uint32_t id, const std::string& name, const std::string& body, const std::string& hosts,
                     const std::string& application = "FileServer", const std::string& mode = "Regular") {
  return ha_test::scenario_file({.id = id, .name = name, .application = application, .mode = mode}, body, hosts);
}

// Fixture for driving single replicator_c checks by hand. SetUp loads the message texts, starts
// the notifier and points the global environments at this fixture's objects; scenario_object then
// supplies configured scenarios, and notes and text_of read back what a check reported. The
// globals outlive a test, so whatever SetUp points at a member of the fixture must be withdrawn in
// TearDown.
class scenario_checks_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The message texts come first because the expectations are built with message_text, which
    // needs them to turn an id and its parameters into the final wording.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    // Static because scenario_conf_env() keeps the configurator's pointer and TearDown does not
    // reset it. A builder local to SetUp would be gone before the test body parsed its first
    // scenario.
    static generic_conf_builder_c builder;
    ASSERT_NE(builder.configurator(), nullptr);
    scenario_conf_env().generic = builder.configurator();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    engine_env().repository = &repository;
    // Drive C: of the simulated host lies in this directory, which is why volume tables written by
    // the tests map C: to drives/C.
    plat::make_dirs(_root + "/drives/C");
  }
  void TearDown() override {
    // The scenario objects outlive the test; their configurations do not.
    for (replicator_c* r : scenarios) r->set_conf(nullptr);
    // The repository is a member and dies with the fixture, while engine_env() lives on. Without
    // this reset the next user of the environment would find a dangling pointer.
    engine_env().repository = nullptr;
    plat::clear_short_names();
    notifier_c::done();
    host_root_fixture::TearDown();
  }

  // A scenario object of the repository running the text's configuration.
  replicator_c* scenario_object(uint32_t id, uint64_t host, const std::string& text,
                                int32_t state = scenario_stats_c::st_running) {
    bool translated = false;
    // The vector owns the configuration and the scenario object gets a bare pointer. Later growth
    // of the vector moves the unique_ptrs but not what they point to, so pointers handed out
    // earlier stay valid until the fixture is destroyed.
    confs.emplace_back(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, false));
    EXPECT_NE(confs.back(), nullptr) << text;
    replicator_c* r = repository.create_replicator(id, host);
    // Nothing queued may run while the test drives the object.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(confs.back().get());
    // Skipped when the text did not parse, since there is nothing to dereference. The EXPECT above
    // has already failed the test by then but does not stop it.
    if (confs.back()) notifier_c::_inst().add_scenario(*confs.back(), host);
    // The second argument is the pending flag. With false the state counts as reached, whereas
    // OnlyActiveReplicasWithOverlappingRootsConflict passes true to show a scenario that is still
    // starting.
    r->stats.set_state(state, false);
    scenarios.push_back(r);
    return r;
  }

  // Returns copies of the filed notifications with this message id, in the order they are listed.
  // The tests on shared roots rely on that order.
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  // With exactly one such notification the result is its text; otherwise it is a marker such as
  // "<0 notes>" or "<2 notes>". A single comparison with the expected text thus checks the number
  // of messages as well as the wording, and a mismatch prints the count.
  static std::string text_of(const std::string& id) {
    auto n = notes(id);
    return n.size() == 1 ? n[0].text : "<" + std::to_string(n.size()) + " notes>";
  }

  void make_dir(const std::string& rel) { plat::make_dirs(host(rel)); }

  // Declaration order matters: members are destroyed from the last to the first, so confs goes
  // before the repository and its scenario objects. TearDown therefore detaches the configurations
  // while both still exist.
  replicators_repository_c repository;
  std::vector<std::unique_ptr<scenario_conf_c>> confs;
  std::vector<replicator_c*> scenarios;
};

TEST_F(scenario_checks_test, MasterRootDirectoryMustExistUnderItsLongName) {
  make_dir("data");
  make_dir("Long Name Dir");
  // Registers LONGNA~1 as the short name of an existing directory, so the same directory can be
  // reached by two spellings. The check is expected to accept the long one and refuse the alias
  // with its own message, CR00016, instead of calling the directory missing.
  ASSERT_TRUE(plat::set_short_name(host("Long Name Dir"), "LONGNA~1"));
  // The alias of a directory that is gone names nothing: it is only missing.
  ASSERT_TRUE(plat::set_short_name(host("Gone Long Dir"), "GONELO~1"));
  struct case_s {
    const char* path;
    bool passes;
    const char* raised;  // the one message raised, if any
  } cases[] = {
      {"C:/data", true, nullptr},
      {"C:/LONGNA~1", false, "CR00016"},
      {"C:/Long Name Dir", true, nullptr},
      {"C:/missing", false, "CR00015"},
      {"C:/GONELO~1", false, "CR00015"},
  };
  uint32_t id = 100;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.path);
    // Restarting the notifier empties the list between cases. Two cases in a row expect exactly
    // one CR00015, and the second would count the first one's message if it were still there. The
    // entries are registered again because they belong to the notifier that was just shut down.
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    ++id;
    // Both nodes get the path under test, but the object is created for host 1, so it is the
    // master's rule that applies: a missing root is an error and is not created.
    replicator_c* master = scenario_object(id, 1, scenario(id, "M", "", node(1, c.path, "", node(2, c.path))));
    EXPECT_EQ(master->_check_root_dirs(), c.passes);
    for (const char* message : {"CR00015", "CR00016"}) {
      // The null test has to come first, because building a std::string from a null pointer is
      // undefined. For cases without a message, expected is false for both ids and both counts
      // must be 0.
      const bool expected = c.raised && std::string(c.raised) == message;
      EXPECT_EQ(notes(message).size(), expected ? 1u : 0u) << message;
      if (expected) {
        EXPECT_EQ(notes(message)[0].text, ha_test::message_text(notes(message)[0].id, {c.path}));
      }
    }
    // A failed check leaves the state to its caller.
    EXPECT_EQ(master->stats.get_state(), scenario_stats_c::st_running);
  }
}

TEST_F(scenario_checks_test, ReplicaRootDirectoryIsMadeOrFailsWithTheSystemError) {
  // A regular file stands where the parent of C:/blocker/sub would have to be, so creating that
  // directory must fail whatever rights the test runs with.
  put("blocker", "a file where a directory should be");
  replicator_c* fresh =
      scenario_object(11, 2, scenario(11, "A", "", node(1, "C:/m", "", node(2, "C:/made/on/demand"))));
  // None of made, made/on and made/on/demand exists beforehand, so this also shows that a
  // replica's missing parents are created along with its root.
  EXPECT_TRUE(fresh->_check_root_dirs());
  EXPECT_TRUE(exists(host("made/on/demand")));

  replicator_c* blocked = scenario_object(12, 2, scenario(12, "B", "", node(1, "C:/m", "", node(2, "C:/blocker/sub"))));
  EXPECT_FALSE(blocked->_check_root_dirs());
  // CR00008 reports a directory that could not be created. CR00553 must stay absent, as it belongs
  // to a replica root on a volume whose own directory is missing, which the next test provokes.
  EXPECT_EQ(text_of("CR00008"), ha_test::message_text("CR00008", {"C:/blocker/sub"}));
  EXPECT_TRUE(notes("CR00553").empty());
}

// A root directory on a drive whose line of the volume table names a
// directory that is not there (a mistyped line) fails on either side, naming
// the line: nothing is made that would pass for the volume, on the master an
// empty root whose synchronisation would empty the replica.
TEST_F(scenario_checks_test, ARootOnAMistypedVolumeFailsOnEitherSideAndNothingIsMade) {
  plat::make_dirs(_root + "/vol/d");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a check reads it. D: leads to vol/d, which was just made, while E: leads to vol/dd,
  // which was not.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = " << _root << "/vol/d\nE: = " << _root << "/vol/dd\n";
  // This suffix is expected right after the path in the message parameter, so that E:/data is
  // reported as "E:/data (E: = <root>/vol/dd in <root>/volumes.cfg)" and the reader learns which
  // line to correct.
  const std::string line = " (E: = " + _root + "/vol/dd in " + _root + "/volumes.cfg)";
  struct case_s {
    uint64_t host;
    const char* path;
    bool passes;
    const char* raised;
  } cases[] = {
      {1, "D:/", true, nullptr},
      {1, "E:/", false, "CR00015"},
      {1, "E:/data", false, "CR00015"},
      {2, "D:/copy", true, nullptr},
      {2, "E:/copy", false, "CR00553"},
  };
  uint32_t id = 200;
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + " " + c.path);
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    ++id;
    replicator_c* r = scenario_object(id, c.host, scenario(id, "V", "", node(1, c.path, "", node(2, c.path))));
    EXPECT_EQ(r->_check_root_dirs(), c.passes);
    // No case raises CR00008. It is in the list to prove that a replica on the mistyped volume is
    // not reported as an ordinary failure to create a directory.
    for (const char* message : {"CR00015", "CR00553", "CR00008"}) {
      const bool expected = c.raised && std::string(c.raised) == message;
      const auto raised = notes(message);
      EXPECT_EQ(raised.size(), expected ? 1u : 0u) << message;
      // The emptiness test guards the index: the EXPECT on the count does not end the test, so a
      // message that failed to appear would otherwise be read past the end.
      if (expected && !raised.empty()) EXPECT_EQ(raised[0].text, ha_test::message_text(message, {c.path + line}));
    }
  }
  // Looked at after all five cases, so neither the master nor the replica check may have created
  // the mistyped directory. The next line is the counterpart: on the sound volume the replica's
  // root was made.
  EXPECT_FALSE(exists(_root + "/vol/dd"));
  EXPECT_TRUE(exists(_root + "/vol/d/copy"));
}

TEST_F(scenario_checks_test, InstallationTemporaryDirectoryBecomesTheEnginesTemporaryFolder) {
  char tmp[4096] = "";
  // The expected paths are built from the directory the engine itself reports, so the test does
  // not depend on where the machine keeps its temporary files.
  utl_n::get_tmp_dir(tmp);
  for (uint64_t h : {1u, 2u}) {
    SCOPED_TRACE(h);
    const uint32_t id = 40 + static_cast<uint32_t>(h);
    // Host 1 gets [INSTALL_TMP]/inst1 and host 2 gets [INSTALL_TMP]/inst2 from the inner node. The
    // test creates neither directory, yet the check has to pass on both sides, unlike a master
    // root given as a plain path, which fails when it is missing.
    replicator_c* r = scenario_object(
        id, h, scenario(id, "T", "", node(1, "[INSTALL_TMP]/inst" + std::to_string(h), "", node(2, "[INSTALL_TMP]/inst2"))));
    EXPECT_TRUE(r->_check_root_dirs());
    root_dir_c root;
    // Read back from the configuration after the check: the root must now show the real path, with
    // the placeholder gone, since later users of the root work with what is returned here.
    ASSERT_TRUE(r->conf()->copy_root_dir(0, h, root));
    const std::string expected = std::string(tmp) + "/inst" + std::to_string(h);
    EXPECT_EQ(std::string(root.path()), expected);
    EXPECT_TRUE(file_manipulation_n::if_exists(expected.c_str()));
  }
}

// Both scenarios name C:/fs/r, so their order is part of the test. The forward one runs first and
// must leave the directory absent; after the recovery check has made it, that could no longer be
// observed.
TEST_F(scenario_checks_test, FullSystemReplicaChecksTheVirtualMachineFoldersOutsideRecovery) {
  // A replica on no Hyper-V server keeps no storage folder here: its
  // machine's folder is all it needs, and its roots are not made.
  replicator_c* forward =
      scenario_object(45, 2, scenario(45, "F", "", node(1, "C:/m", "", node(2, "C:/fs/r")), "FullSystem"));
  EXPECT_TRUE(forward->_check_root_dirs());
  EXPECT_TRUE(notes("ER09901").empty());
  EXPECT_FALSE(exists(host("fs/r")));
  // In recovery the replica's root directories are those of any replica.
  replicator_c* recovery =
      scenario_object(46, 2, scenario(46, "R", "", node(1, "C:/m", "", node(2, "C:/fs/r")), "FullSystem", "Recovery"));
  EXPECT_TRUE(recovery->_check_root_dirs());
  EXPECT_TRUE(exists(host("fs/r")));
}

// Scenarios 21 and 22 run on different hosts but live in one repository, which is where a check
// can find the other. One check files two warnings, the asking scenario's own first and then the
// other's, and each names the opposite scenario. Sharing is only warned about: the checks pass and
// both stay running.
TEST_F(scenario_checks_test, ReplicasSharingARootDirectoryAreBothWarnedAndBothRun) {
  replicator_c* first =
      scenario_object(21, 2, scenario(21, "First", "", node(1, "C:/m1", "", node(2, "C:/shared"))));
  replicator_c* second =
      scenario_object(22, 3, scenario(22, "Second", "", node(1, "C:/m2", "", node(3, "C:/shared"))));
  // Either one's check finds the other.
  EXPECT_TRUE(first->_check_root_dirs());
  ASSERT_EQ(notes("WR02155").size(), 2u);
  // Drops the two warnings of the first check, so that the second one's can be counted from zero
  // and read by position.
  notifier_c::done();
  notifier_c::init(true, true, nullptr);
  ha_test::register_entries(21, {2});
  ha_test::register_entries(22, {3});

  EXPECT_TRUE(second->_check_root_dirs());
  auto warned = notes("WR02155");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].scenario_id, 22);
  EXPECT_EQ(warned[0].host_index, 3u);
  EXPECT_EQ(warned[0].text, ha_test::message_text(warned[0].id, {"C:/shared", "First"}));
  EXPECT_EQ(warned[1].scenario_id, 21);
  EXPECT_EQ(warned[1].host_index, 2u);
  EXPECT_EQ(warned[1].text, ha_test::message_text(warned[1].id, {"C:/shared", "Second"}));
  EXPECT_EQ(first->stats.get_state(), scenario_stats_c::st_running);
  EXPECT_EQ(second->stats.get_state(), scenario_stats_c::st_running);
}

// The asking replica has root C:/area throughout, and the cases vary the other scenario's side,
// state, configuration and root. Overlap goes by whole path components: C:/areal begins with the
// same letters but is a separate directory, whereas C:/ contains C:/area and C:/AREA/in lies
// inside it once case is ignored.
TEST_F(scenario_checks_test, OnlyActiveReplicasWithOverlappingRootsConflict) {
  struct other_s {
    uint32_t id;
    uint64_t host;
    const char* root;
    int32_t state;
    bool pending;
    bool has_conf;
    bool conflicts;
  } others[] = {
      {31, 2, "C:/area", scenario_stats_c::st_suspend, false, true, true},
      {32, 1, "C:/area", scenario_stats_c::st_running, false, true, false},  // a master
      {33, 2, "C:/area", scenario_stats_c::st_stop, false, true, false},
      {34, 2, "C:/area", scenario_stats_c::st_running, true, true, false},  // still starting
      {35, 2, "C:/area", scenario_stats_c::st_running, false, false, false},
      {36, 2, "C:/areal", scenario_stats_c::st_running, false, true, false},  // a sibling name, not inside
      {37, 2, "C:/", scenario_stats_c::st_running, false, true, true},        // contains it
      {38, 2, "C:/AREA/in", scenario_stats_c::st_running, false, true, true},  // lies inside, case aside
  };
  for (const other_s& o : others) {
    SCOPED_TRACE(o.id);
    // Objects of earlier cases stay in the repository. Stopping them leaves the pair created below
    // as the sole candidates; otherwise scenario 31, suspended on C:/area, would add its warnings
    // to the later cases.
    for (replicator_c* r : scenarios) r->stats.set_state(scenario_stats_c::st_stop, false);
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    // The root under test goes to the node of the host the other scenario runs on, and the
    // remaining node gets C:/x as a filler.
    const std::string tree = o.host == 1 ? node(1, o.root, "", node(2, "C:/x")) : node(1, "C:/x", "", node(2, o.root));
    replicator_c* other = scenario_object(o.id, o.host, scenario(o.id, "Other", "", tree));
    // scenario_object has left the object running and not pending; the case's own state and flag
    // replace that before the asking scenario looks.
    other->stats.set_state(o.state, o.pending);
    if (!o.has_conf) other->set_conf(nullptr);
    replicator_c* asking =
        scenario_object(o.id + 100, 2, scenario(o.id + 100, "Asking", "", node(1, "C:/x", "", node(2, "C:/area"))));
    trace_capture_c trace;
    EXPECT_TRUE(asking->_check_root_dirs());
    // Two, not one, because a conflict is reported to both scenarios.
    EXPECT_EQ(notes("WR02155").size(), o.conflicts ? 2u : 0u);
    if (!o.has_conf) {
      EXPECT_TRUE(trace.holds("has no config object during root directory checking")) << trace.text();
    }
    asking->stats.set_state(scenario_stats_c::st_stop, false);
  }
}

TEST_F(scenario_checks_test, SpoolInsideARootDirectoryIsExcludedForTheTimeBeing) {
  // The setting names the parent, C:/data, and the engine's spool lies in C:/data/spool. That is
  // why the first root contains the spool while the second is the spool directory itself.
  cfg_file_c cfg;
  cfg.add_value("SpoolDirectory", "C:/data");
  struct case_s {
    const char* root;
    bool spool_excluded;
  } cases[] = {
      {"C:/data", true},           // holds the spool directory C:/data/spool
      {"C:/data/spool", false},    // is the spool directory
  };
  uint32_t id = 50;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.root);
    // Adding 3 skips "C:/", since make_dir expects a path relative to the drive: "C:/data" becomes
    // "data".
    make_dir(std::string(c.root + 3));
    ++id;
    replicator_c* master =
        scenario_object(id, 1, scenario(id, "S", data("VossmereIntegrated", "True", "Bool"), node(1, c.root)));
    // The router is set up before the root check and cleared at the end of each case, so the next
    // master starts without the previous one's.
    ASSERT_TRUE(master->init_router());
    ASSERT_TRUE(master->_check_root_dirs());
    root_dir_c root;
    ASSERT_TRUE(master->conf()->copy_root_dir(0, 1, root));
    const std::string base = c.root;
    // The same file is asked about under both roots. Below C:/data it must be left out, or the
    // engine would replicate its own spool; when the root is C:/data/spool it must stay included,
    // since excluding it would empty the root.
    EXPECT_EQ(!root.is_path_included("C:/data/spool/1_1/x.5", false, true), c.spool_excluded);
    // The engine's own temporary files and those of the integrated product stay out.
    EXPECT_FALSE(root.is_path_included((base + "/.zktmp/f").c_str(), false, true));
    EXPECT_FALSE(root.is_path_included((base + "/d/VCM-bitmap").c_str(), true, true));
    // The control: an ordinary file in the same folder as the excluded one is still included, so
    // the temporary filter has not swallowed the whole root.
    EXPECT_TRUE(root.is_path_included((base + "/d/f.txt").c_str(), false, true));
    master->clear_router(false);
  }
}

TEST_F(scenario_checks_test, VolumesMountedBelowARootDirectoryAreLeftToTheirOwnRoots) {
  // The volume is mapped to the very directory that C:/mnt/data resolves to, so its files can be
  // reached through the drive and through the volume's own name. Without a division between the
  // two roots they would be handled twice.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                           "Volume{22222222-89ab-cdef-0123-456789abcdef} = drives/C/mnt/data\n";
  make_dir("mnt/data/keep");
  const std::string volume = "\\\\?\\Volume{22222222-89ab-cdef-0123-456789abcdef}";
  // The whole drive includes two folders of the mounted volume; the volume is a root of its own.
  const std::string drive_root =
      "<object label=\"RootDir\" id=\"3010\">" + data("Path", "C:/", "FullPath") + data("ID", "7", "Number") +
      "<object label=\"DirPath\" id=\"500\" status=\"True\">" + data("ExcludeFilter", "False", "Bool") +
      "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\">" + data("ListFilters", "C:\\mnt\\data\\keep", "String") +
      data("ListFilters", "C:\\mnt\\database", "String") + "</data></object></object>";
  const std::string volume_root = "<object label=\"RootDir\" id=\"3010\">" + data("Path", volume, "FullPath") +
                                  data("ID", "8", "Number") + "</object>";
  // The host's node is written out by hand because node() gives a host a single root directory,
  // and this case needs two on the same host.
  const std::string hosts = "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
                            data("Host", "h1", "String") + data("IP", "10.0.0.1", "IPAddr") + data("Index", "1", "Number") +
                            drive_root + volume_root + "</object></object>";
  replicator_c* master = scenario_object(300, 1, scenario(300, "BMR", data("IsBMRRestore", "True", "Bool"), hosts));
  ASSERT_EQ(master->conf()->master_root_dir_count(), 2u);
  // Called directly, without _check_root_dirs, so that the filters are examined with none of the
  // other root checks involved.
  master->_add_temporary_excludes(0);

  root_dir_c drive, mounted;
  ASSERT_TRUE(master->conf()->copy_root_dir(0, 1, drive));
  ASSERT_TRUE(master->conf()->copy_root_dir(1, 1, mounted));
  // The drive's root leaves the mounted folder to the volume's root.
  ASSERT_NE(drive.temp_filter(), nullptr);
  EXPECT_NE(drive.temp_filter()->find("mnt/data"), nullptr);
  // C:/mnt/database merely starts with the letters of the mount point C:/mnt/data. Comparing plain
  // prefixes would wrongly exclude it from the drive's root.
  EXPECT_EQ(drive.temp_filter()->find("mnt/database"), nullptr);
  // The mounted volume's root takes over what the drive's filter said of it.
  ASSERT_EQ(mounted.get_expr_count(root_dir_c::filter_c::dir_path), 1u);
  // The entry is rebased on the mount point: C:\mnt\data\keep minus C:/mnt/data leaves "keep". The
  // count of 1 shows that mnt/database was not handed over, and the filter must remain an
  // including one, or its meaning would be reversed.
  EXPECT_STREQ(mounted.get_expr(root_dir_c::filter_c::dir_path, 0), "keep");
  EXPECT_FALSE(mounted.get_filter(root_dir_c::filter_c::dir_path)->is_exclude());
}

TEST_F(scenario_checks_test, RunOfAMasterStopsOnAFailedCheck) {
  cfg_file_c settings;
  // Accounts are switched off so that the run gets as far as the check each case is about, instead
  // of stopping for lack of credentials.
  settings.add_value("EnableMasterAuth", "False");
  char config_dir[4096] = "";
  ASSERT_TRUE(replicators_repository_c::get_config_dir(config_dir, 0));
  make_dir("data");
  // The two cases fail at different points. The missing root is found by the run's own checks,
  // which end in a stop by error; the long spool path, 3 + 4093 = 4096 characters against a limit
  // of 4095, already makes the load of the scenario fail.
  struct case_s {
    const char* what;
    std::string text;
    const char* raised;
    std::vector<std::string> params;
    bool by_error;  // stopped by the run's stop, not by the refused load
  } cases[] = {
      {"missing root directory", scenario(401, "Gone", "", node(1, "C:/missing", "", node(2, "C:/copy"))), "CR00015",
       {"C:/missing"}, true},
      {"spool path too long",
       scenario(402, "Long", "",
                node(1, "C:/data", data("SpoolDirectory", "C:/" + std::string(4093, 's'), "FullPath"),
                     node(2, "C:/copy"))),
       "ER00636", {"4095"}, false},
  };
  // Raised before use, so the cases run as 401 and 402. These must match the ids written into
  // their texts above.
  uint32_t id = 400;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    subsystem_doubles_c doubles;
    // scenario_object is not used here because the Run is to load its configuration itself, from
    // the file written below.
    replicator_c* master = repository.create_replicator(id, 1);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, master->thread_provider());
    char path[4096] = "";
    // Asks the object for the path of its scenario file. Writing the text there makes the real
    // load find it when the Run arrives.
    ASSERT_TRUE(master->create_spool_file_name(0, id, 1, path, 0));
    std::ofstream(path) << c.text;
    // As the router leaves it when it admits the Run.
    master->stats.set_state(scenario_stats_c::st_running, true);
    z_command_c command(1, 'P', 1);
    // The caller owns the answer, hence the unique_ptr; the handler only fills it in.
    std::unique_ptr<z_command_c> answer(command.create_answer(rep_router_c::papa_of_master));
    master->_on_command_run(command, answer.get());
    // Starts as the opposite of what is expected, so an answer that leaves the value untouched
    // cannot pass for a refusal. The pending flag below is prepared in the same way.
    bool result = true;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    EXPECT_EQ(text_of(c.raised), ha_test::message_text(c.raised, c.params));
    bool pending = true;
    EXPECT_EQ(master->stats.get_state(&pending), scenario_stats_c::st_stop);
    EXPECT_FALSE(pending);
    if (c.by_error) {
      EXPECT_EQ(master->stats.get_stop_reason(), scenario_stats_c::sr_by_error);
    }
    // A Run that fails must also give back its operation lock; a registration left behind for this
    // scenario and host would show here as a nonzero value.
    EXPECT_EQ(scenario_op_lock_c::registered(id, 1), 0);
  }
}

// Adds three accounts to the simulated host: admin1 is an administrator, super1 belongs to the
// product's own group and plain1 to neither. The base SetUp runs first, since the accounts are
// made on the host it prepares.
class account_checks_test : public scenario_checks_test {
 protected:
  void SetUp() override {
    scenario_checks_test::SetUp();
    // Starts from a fresh process token, so that an identity taken on in an earlier test cannot
    // influence the permission checks.
    plat::reset_process_token();
    const std::u16string pw = plat::utf8_to_utf16(password);
    for (const char16_t* user : {u"admin1", u"super1", u"plain1"})
      ASSERT_EQ(plat::net_user_add(nullptr, user, pw.c_str(), plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Administrators", {u"admin1"}), 0u);
    ASSERT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
    ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"super1"}), 0u);
  }
  // Puts the empty credential entry, together with host_props, on the node of the given host, and
  // fills in user and password after the scenario is loaded. The id must be new for each call, and
  // the host must be 1 or 2, as those are the nodes the text contains.
  replicator_c* with_account(uint32_t id, uint64_t host, const char* user, const char* pass,
                             const std::string& host_props = "") {
    const std::string props = host_props + data("UserCredential", "", "Text");
    replicator_c* r = scenario_object(
        id, host, scenario(id, "Acc", "", node(1, "C:/m", host == 1 ? props : "", node(2, "C:/r", host == 2 ? props : ""))));
    EXPECT_TRUE(r->conf()->set_host_user_credential(host, user, pass));
    return r;
  }
};

TEST_F(account_checks_test, MasterAccountMustBeAdministratorOrSuperUser) {
  // A valid logon is not enough: plain1 has the right password but belongs to no privileged group.
  // That refusal, a wrong password and an unknown user are all reported with the same message,
  // ER09401.
  struct case_s {
    const char* user;
    const char* pass;
    bool passes;
  } cases[] = {
      {"admin1", password, true},
      {"super1", password, true},
      {"plain1", password, false},
      {"admin1", "wrong", false},
      {"nobody", password, false},
  };
  uint32_t id = 60;
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    replicator_c* master = with_account(++id, 1, c.user, c.pass);
    EXPECT_EQ(master->_check_master_account_permission(master->conf()), c.passes);
    EXPECT_EQ(notes("ER09401").size(), c.passes ? 0u : 1u);
  }
  // Switched off, no account is needed.
  cfg_file_c cfg;
  // Added after the cases, so those ran with the default. The account used next does not exist and
  // could not pass the check, which proves that it is not consulted.
  cfg.add_value("EnableMasterAuth", "False");
  replicator_c* open = with_account(++id, 1, "nobody", "x");
  EXPECT_TRUE(open->_check_master_account_permission(open->conf()));
}

TEST_F(account_checks_test, ReplicaAccountScriptsAndRootDirectoryAccess) {
  make_dir("r");
  const std::string script = "<object label=\"SyncScriptBefore\" id=\"300\" status=\"True\"/>";
  // The object expression is evaluated before the argument, as the language has required since
  // C++17, so confs.back() is the configuration with_account has just added and not the one before
  // it.
  EXPECT_TRUE(with_account(71, 2, "admin1", password, script)->_check_root_dir_permission(confs.back().get()));
  EXPECT_TRUE(notes("ER09404").empty());

  // The same script with an ordinary account: running scripts on the host calls for a privileged
  // account, and ER09404 says so.
  replicator_c* scripted = with_account(72, 2, "plain1", password, script);
  EXPECT_FALSE(scripted->_check_root_dir_permission(scripted->conf()));
  EXPECT_EQ(notes("ER09404").size(), 1u);

  // By default the root directories' permissions are not asked for.
  replicator_c* plain = with_account(73, 2, "plain1", password);
  EXPECT_TRUE(plain->_check_root_dir_permission(plain->conf()));
  EXPECT_TRUE(notes("ER09402").empty());

  // The logon is verified even when there are no scripts and the root permissions are not asked
  // for, so a wrong password still fails.
  replicator_c* wrong = with_account(74, 2, "plain1", "wrong");
  EXPECT_FALSE(wrong->_check_root_dir_permission(wrong->conf()));
  EXPECT_EQ(notes("ER09401").size(), 1u);

  cfg_file_c cfg;
  // The setting is worded negatively: False turns the root directory check on. The same account
  // that passed as scenario 73 is now refused, with the root named in the message.
  cfg.add_value("DisableRootdirPermAuth", "False");
  replicator_c* asked = with_account(75, 2, "plain1", password);
  EXPECT_FALSE(asked->_check_root_dir_permission(asked->conf()));
  EXPECT_EQ(text_of("ER09402"), ha_test::message_text("ER09402", {"C:/r"}));
}

TEST_F(scenario_checks_test, ScriptsCountOnlyOnTheHostsThatRunThem) {
  auto object = [](const char* label, const char* status) {
    return std::string("<object label=\"") + label + "\" id=\"300\" status=\"" + status + "\"/>";
  };
  // Scripts of the switch-over belong to the scenario and count by role: OnActive for the master,
  // OnStandBy for the replica, StopDB for both. A synchronisation script sits on a host's own node
  // and counts for that host, provided its status is True.
  struct case_s {
    std::string scenario_body;  // below the scenario
    std::string host_props;     // of replica 2
    bool master;
    bool replica;
  } cases[] = {
      {"", "", false, false},
      {"<object label=\"Switchover\" id=\"4500\">" + object("OnActive", "True") + "</object>", "", true, false},
      {"<object label=\"Switchover\" id=\"4500\">" + object("OnStandBy", "True") + "</object>", "", false, true},
      {"<object label=\"Switchover\" id=\"4500\">" + object("StopDB", "True") + "</object>", "", true, true},
      {"", object("SyncScriptAfter", "True"), false, true},
      {"", object("SyncScriptAfter", "False"), false, false},
  };
  uint32_t id = 80;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.scenario_body + c.host_props);
    ++id;
    replicator_c* r =
        scenario_object(id, 2, scenario(id, "S", c.scenario_body, node(1, "C:/m", "", node(2, "C:/r", c.host_props))));
    // One configuration answers for both hosts, so a single object created for replica 2 is enough
    // to ask about the master too.
    EXPECT_EQ(r->conf()->has_scripts_for_host(1), c.master);
    EXPECT_EQ(r->conf()->has_scripts_for_host(2), c.replica);
  }
}

TEST_F(scenario_checks_test, DottedDataAddressMustBeThisHosts) {
  std::ofstream(_root + "/" + plat::local_addresses_file_name) << "10.0.0.2\n192.168.5.5\n";
  struct case_s {
    const char* data_ip;
    bool passes;
  } cases[] = {
      {nullptr, true},
      {"", true},
      {"backup-link.example", true},  // a name is not an address to look for
      {"192.168.5.5", true},
      {"192.168.5.6", false},
  };
  uint32_t id = 90;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.data_ip ? c.data_ip : "none");
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    // A null case writes no Data_IP entry, while an empty string writes an entry without a value.
    // Both mean that no separate data address is wanted and must pass.
    const std::string props = c.data_ip ? data("Data_IP", c.data_ip, "IPAddr") : "";
    ++id;
    replicator_c* r = scenario_object(id, 2, scenario(id, "S", "", node(1, "C:/m", "", node(2, "C:/r", props))));
    EXPECT_EQ(r->_check_host_addresses(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(text_of("WR03100"), ha_test::message_text("WR03100", {"10.0.0.2", c.data_ip}));
    }
  }
  // The host's own IP must be there as well.
  replicator_c* r = scenario_object(99, 3, scenario(99, "S", "", node(1, "C:/m", "", node(3, "C:/r", data("Data_IP", "192.168.5.5", "IPAddr")))));
  // Data_IP is in the list here, so the refusal can come only from host 3's own address, which the
  // file does not contain.
  EXPECT_FALSE(r->_check_host_addresses());
}

TEST_F(scenario_checks_test, SpoolPathOfMoreThan4095CharactersIsRefused) {
  // 3 characters of "C:/" plus 4092 make exactly 4095, the longest path accepted; over has one
  // more, 4096.
  const std::string at_limit = "C:/" + std::string(4092, 's');
  const std::string over = at_limit + "s";
  struct case_s {
    std::string host_spool;
    std::string engine_spool;  // none when empty
    bool passes;
  } cases[] = {
      {"", "", true},
      {at_limit, "", true},
      {over, "", false},
      {over, "C:/short", true},  // the engine's setting wins
      {"C:/short", over, false},
  };
  uint32_t id = 200;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.host_spool.size());
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    // Declared inside the loop so that the setting disappears with its case. When engine_spool is
    // empty no setting is made, and the host's own spool path is the one measured.
    std::unique_ptr<cfg_file_c> cfg;
    if (!c.engine_spool.empty()) {
      cfg = std::make_unique<cfg_file_c>();
      cfg->add_value("SpoolDirectory", c.engine_spool.c_str());
    }
    const std::string props = c.host_spool.empty() ? "" : data("SpoolDirectory", c.host_spool, "FullPath");
    ++id;
    replicator_c* r = scenario_object(id, 2, scenario(id, "S", "", node(1, "C:/m", "", node(2, "C:/r", props))));
    // The length is judged on the path that takes effect: a too long host path passes when the
    // engine names C:/short, and a short host path fails when the engine's is too long.
    EXPECT_EQ(r->_check_spool_config(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(text_of("ER00636"), ha_test::message_text("ER00636", {"4095"}));
    } else {
      EXPECT_TRUE(notes("ER00636").empty());
    }
  }
}

}  // namespace

TEST_F(scenario_checks_test, AFullSystemStopConcealsOnlyWhereItsRoadLeads) {
  // Only the bare-metal recovery's stop reaches the restore controller.
  struct case_s {
    const char* application;
    const char* product;
    uint64_t host;
    int32_t reason;
    bool p2p;
    bool answer;
    const char* mode = "Regular";
    bool bmr = false;
  } cases[] = {
      {"FileServer", "Ha", 2, scenario_stats_c::sr_by_user, false, true},
      // A switch-over stop without a recorded switch-over host conceals nothing.
      {"FullSystem", "Ha", 2, scenario_stats_c::sr_for_switch, false, true},
      // A master outside recovery keeps its disks.
      {"FullSystem", "Dr", 1, scenario_stats_c::sr_by_user, false, true},
      // No machine folder on this host: nothing to conceal.
      {"FullSystem", "Dr", 2, scenario_stats_c::sr_by_user, false, true},
      // Outside a bare-metal recovery a P2P replica has nothing to make bootable.
      {"FullSystem", "Dr", 2, scenario_stats_c::sr_by_user, true, true},
      {"FullSystem", "Dr", 2, scenario_stats_c::sr_by_user, true, true, "Recovery", false},
      {"FullSystem", "Dr", 1, scenario_stats_c::sr_by_user, true, true},
      // A restored machine without a system to start fails its stop.
      {"FullSystem", "Dr", 2, scenario_stats_c::sr_by_user, true, false, "Recovery", true},
  };
  uint32_t id = 60;
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.application) + " " + c.product + " host " + std::to_string(c.host));
    ++id;
    ha_test::register_entries(id, {1, 2});
    const std::string body = (c.p2p ? ha_test::xml_data("IsP2P", "True", "Bool") : std::string()) +
                             (c.bmr ? ha_test::xml_data("IsBMRRestore", "True", "Bool") : std::string());
    replicator_c* r = scenario_object(
        id, c.host,
        ha_test::scenario_file(
            {.id = id, .name = "S", .application = c.application, .product = c.product, .mode = c.mode}, body,
                               node(1, "C:/m", "", node(2, "C:/fs/r"))));
    // Capturing starts before the call, so the reason for a failed stop can be found in the trace
    // as well as in the return value.
    trace_capture_c trace;
    EXPECT_EQ(r->_stop_p2v(c.reason, *confs.back()), c.answer);
    if (!c.answer) EXPECT_TRUE(trace.holds("Make destination machine to be bootable failed")) << trace.text();
  }
}

namespace {

// Calls _init_p2v directly for a scenario in Recovery mode. A replica that restores no machine has
// nothing to prepare and succeeds; with IsBMRRestore set, either side needs something this host
// lacks, and the trace text tells which step gave up.
TEST_F(scenario_checks_test, ABackwardFullSystemRunPreparesOnlyTheRestoredMachine) {
  struct case_s {
    const char* name;
    uint64_t host;
    bool bmr;
    bool answer;
    const char* trace;
  } cases[] = {
      {"a recovery replica that restores no machine", 2, false, true, nullptr},
      {"a restored machine without the package", 2, true, false, "Fail to unpack fullsys.pac file!"},
      // The sending side without the replica machine's platform.
      {"the sending side", 1, true, false, "construct DR controller failed in RW scenario running"},
  };
  uint32_t id = 80;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ha_test::register_entries(id, {1, 2});
    const std::string body = ha_test::xml_data("OriginalID", "7", "Number") +
                             (c.bmr ? ha_test::xml_data("IsBMRRestore", "True", "Bool") : std::string());
    replicator_c* r = scenario_object(
        id, c.host,
        ha_test::scenario_file({.id = id, .name = "S", .application = "FullSystem", .product = "Dr", .mode = "Recovery"},
                               body, node(1, "C:/m", "", node(2, "C:/fs/r"))));
    trace_capture_c trace;
    // The argument is true on the master's side, here the sender, and false on the replica. Return
    // value and trace are checked together, since both failing cases return the same false.
    EXPECT_EQ(r->_init_p2v(c.host == 1), c.answer);
    if (c.trace) EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
  }
}

}  // namespace
