// The full-system preparation of a forward run on the scenario object: the
// package, the root directories moved into the machine's working folder, the
// temporary excludes of the replicated machine's engine, and the monitored
// services of a full-system HA master.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "full_system/p2v_common_def.h"
#include "full_system/p2v_controller.h"
#include "haengine_notifier/notifier.h"
#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_file.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "sleep_recorder.h"
#include "stats/sync_stats.h"
#include "stats/sync_stats_holder.h"
#include "test_process.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/message_store.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/string_list.h"


namespace {

// Calls the full-system preparation methods of a replicator object directly and compares what they
// leave behind: the replica's root paths, temporary excludes, trace text, notes and service
// settings. A test first puts on the host root what the method will read, then builds a scenario
// from text with scenario_object, then makes the call. The helpers that read results look at the
// configuration loaded last, so they answer for the newest scenario. SetUp points process-wide
// settings at the fixture's own members and at a made-up engine path, and TearDown undoes this.
const auto data = ha_test::xml_data;
// The braces belong to the value: it completes a volume path and is also, as it stands, the folder
// name expected for that volume below the working folder.
constexpr const char* guid = "{0a1b2c3d-0000-4000-8000-00000000abcd}";

std::string volume_guid_path() { return std::string("\\\\?\\Volume") + guid + "\\"; }

class p2v_prepare_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    z_command_c::init(nullptr);
    // Static, so it is built by the first SetUp and lives until the program ends; the configurator
    // pointer stored in the shared environment stays valid from test to test.
    static generic_conf_builder_c builder;
    ASSERT_NE(builder.configurator(), nullptr);
    scenario_conf_env().generic = builder.configurator();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    engine_env().repository = &repository;
    // The real program path is kept before it is replaced below, since TearDown has to give it
    // back. A null folder or name counts as empty.
    const char* dir = mix_n::get_exe_dir();
    const char* name = mix_n::get_exe_name();
    _program = std::string(dir ? dir : "") + "/" + (name ? name : "");
    // The working folders hang off the folder of this path: scenario 62 gets C:/Engine/vm/62/. The
    // next line makes the host directory that stands for C:/Engine.
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    plat::make_dirs(_root + "/drives/C/Engine");
  }
  void TearDown() override {
    // The replicators hold plain pointers to configurations owned by confs. Members are destroyed
    // in reverse order, confs before repository, so the pointers are cleared while both still
    // exist.
    for (replicator_c* r : scenarios) r->set_conf(nullptr);
    engine_env().repository = nullptr;
    mix_n::reset_exe_dir(plat::utf8_to_utf16(_program).c_str());
    notifier_c::done();
    host_root_fixture::TearDown();
  }

  // Builds the object for one side of the pair: host 1 is the master, host 2 the replica.
  // Ownership is split: confs owns the configuration, the repository makes the replicator, and
  // scenarios only remembers it for TearDown.
  replicator_c* scenario_object(uint32_t id, uint64_t host, const std::string& text) {
    ha_test::register_entries(id, {1, 2});
    bool translated = false;
    confs.emplace_back(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, false));
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that has a
    // result. After a failed load the code goes on with a null configuration, which is why
    // add_scenario is guarded.
    EXPECT_NE(confs.back(), nullptr) << text;
    replicator_c* r = repository.create_replicator(id, host);
    // The object's thread provider leaves the replicator pool; the tests call its methods on their
    // own thread.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(confs.back().get());
    if (confs.back()) notifier_c::_inst().add_scenario(*confs.back(), host);
    scenarios.push_back(r);
    return r;
  }

  // A full-system pair: the master's roots, the replica's own.
  static std::string pair(uint32_t id, const std::vector<std::string>& master_roots,
                          const std::string& mode = "Regular", const std::string& body = "",
                          const std::string& product = "Dr") {
    // The two lists grow together, so master root i pairs with replica root i. Every replica root
    // starts as C:/replica, which lets a test tell a moved root from one left alone.
    std::string master, replica;
    for (const std::string& r : master_roots) {
      master += ha_test::root_dir(r);
      replica += ha_test::root_dir("C:/replica");
    }
    return ha_test::scenario_file(
        {.id = id, .name = "FS", .application = "FullSystem", .product = product, .mode = mode}, body,
        ha_test::repl_node(1, master, ha_test::repl_node(2, replica)));
  }

  // The disks information the replica keeps in the machine's folder: a
  // system volume C with its mount folders, a data volume named by its GUID.
  static void write_disks_info(uint32_t id, const std::string& install_dir,
                               const std::vector<std::u16string>& mount_points = {}) {
    p2v::p2v_disks_info info;
    info._vsys_info.install_dir = plat::utf8_to_utf16(install_dir);
    p2v::vdisk_info disk;
    p2v::vvolume_info c;
    // The letter alone, without a colon. A root such as C:/ is matched to this volume by it, while
    // E:/data matches nothing in this record.
    c.driver_letter = u'C';
    c.is_protected = true;
    c.name = u"\\\\?\\Volume{11111111-2222-4333-8444-555555555555}\\";
    c.guid = u"{11111111-2222-4333-8444-555555555555}";
    c.mount_points = mount_points;
    // As the host that exposed the replica's disks names them.
    c.new_name = u"\\\\?\\Volume{aaaaaaaa-2222-4333-8444-555555555555}\\";
    p2v::vvolume_info d;
    d.is_protected = true;
    d.name = plat::utf8_to_utf16(volume_guid_path());
    d.guid = plat::utf8_to_utf16(guid);
    // This volume has no letter and no new name, only a new GUID, whereas C has a new name and no
    // new GUID. A bare-metal restore thus meets both ways of naming an exposed volume.
    d.new_guid = u"{bbbbbbbb-2222-4333-8444-555555555555}";
    disk.volume_info = {c, d};
    info._vsys_info.disks.push_back(disk);
    // The folder as the engine names it; the next line makes the same folder on the host, below
    // drives/C. For id 62 that is drives/C/Engine/vm/62.
    const std::string folder = "C:/Engine\\vm\\" + std::to_string(id) + "\\";
    plat::make_dirs(_root_of() + "/drives/C/Engine/vm/" + std::to_string(id));
    ASSERT_TRUE(
        p2v_controller::save_disks_info(plat::utf8_to_utf16(std::to_string(id)), plat::utf8_to_utf16(folder), info));
  }
  // Static, unlike the fixture's _root, so that the static write_disks_info can use it.
  static std::string _root_of() { return plat::host_path(""); }

  // Reads the path of root i for host 2, the replica; a missing path comes back as an empty
  // string.
  std::string replica_root(size_t i) {
    const char* p = confs.back()->get_root_dir_path(i, 2);
    return p ? p : "";
  }
  // Gives an empty list both when the root cannot be copied and when it has no temporary filter.
  std::vector<std::string> temp_excludes(size_t i) {
    root_dir_c root;
    std::vector<std::string> out;
    if (!confs.back()->copy_root_dir(i, 2, root) || !root.temp_filter()) return out;
    const root_dir_c::filter_c& f = *root.temp_filter();
    for (size_t k = 0; k < f.count(); ++k) out.push_back(f.at(k));
    return out;
  }

  replicators_repository_c repository;
  std::vector<std::unique_ptr<scenario_conf_c>> confs;
  std::vector<replicator_c*> scenarios;
  std::string _program;
};

}  // namespace

TEST_F(p2v_prepare_test, AReplicaWithoutThePackageStopsItsPreparation) {
  replicator_c* r = scenario_object(61, 2, pair(61, {"C:/"}));
  trace_capture_c trace;
  EXPECT_FALSE(r->_p2v_prepare_rootdirectory(false));
  const std::string t = trace.text();
  const size_t missing = t.find("fullsys.pac does not exist");
  ASSERT_NE(missing, std::string::npos) << t;
  // The search starts where the first message was found, so this also checks the order: the
  // missing file is traced before the failed unpacking.
  EXPECT_NE(t.find("Fail to unpack fullsys.pac file!", missing), std::string::npos) << t;
  EXPECT_EQ(replica_root(0), "C:/replica");
}

TEST_F(p2v_prepare_test, RootsMoveIntoTheWorkingFolder) {
  write_disks_info(62, "D:\\Engine\\haengine");
  replicator_c* r = scenario_object(62, 2, pair(62, {"C:/", volume_guid_path()}));
  // Set before the adjustment, as the last check reads the moved roots out of these records. The
  // holder form is the one whose holder() is dumped below.
  r->stats.set_sync_stats(new sync_stats_c(confs.back().get(), 2, sync_stats_c::form_e::holder));
  // False is the receiving side; the test of the sending side passes true.
  ASSERT_TRUE(r->_p2v_adjust_root_dirs(false));
  const std::string wd = "C:/Engine/vm/62/";
  // A volume with a letter gets a folder named by the letter, one without gets its GUID:
  // C:/Engine/vm/62/C and C:/Engine/vm/62/{0a1b2c3d-...}.
  EXPECT_EQ(replica_root(0), wd + "C");
  EXPECT_EQ(replica_root(1), wd + guid);
  // The synchronisation's records of each root name its new place.
  utl_stream_c records;
  r->stats.get_sync_stats()->holder()->dump(records);
  // The guard matters because a std::string must not be built from a null pointer.
  const std::string shown = records.c_str() ? records.c_str() : "";
  // The blank after the root makes the match end with the path, so a longer path that merely
  // begins with it does not count. "Rood" is spelled as the records print it.
  for (const std::string& root : {wd + "C", wd + guid})
    EXPECT_NE(shown.find("Rood Directory " + root + " "), std::string::npos) << root << "\n" << shown;
}

// Beside the replica's own (its ".zktmp"): the volume's recorded mount
// folders, the machine's engine folders when they lie on the root, and the
// recycle bins; nothing else.
TEST_F(p2v_prepare_test, TheTemporaryExcludesFollowTheMachinesEngineAndMounts) {
  // Expected in every case, so the rows list only what comes on top of them.
  const std::vector<std::string> bins = {"$RECYCLE.BIN", "RECYCLED", "RECYCLER"};
  struct case_s {
    const char* install_dir;
    std::vector<std::u16string> mounts;
    std::vector<std::string> excluded;
  } cases[] = {
      // The engine's folder lies on no root.
      {"D:\\Engine", {}, {}},
      {"D:\\Engine", {u"C:\\mnt\\data\\"}, {"mnt/data"}},
      {"C:\\Program Files\\Engine",
       {},
       {"Program Files/Engine/log", "Program Files/Engine/snap_db", "Program Files/Engine/tmp/layout",
        "Program Files/Engine/tmp/spool", "Program Files/Engine/tmp/vaze"}},
      // A mount folder that climbs out of its volume is no exclude.
      {"D:\\Engine", {u"C:\\..\\..\\etc\\"}, {}},
  };
  uint32_t id = 70;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.install_dir);
    ++id;
    write_disks_info(id, c.install_dir, c.mounts);
    replicator_c* r = scenario_object(id, 2, pair(id, {"C:/"}));
    ASSERT_TRUE(r->_p2v_adjust_root_dirs(false));
    std::vector<std::string> excluded = temp_excludes(0), want = c.excluded;
    excluded.erase(std::remove(excluded.begin(), excluded.end(), ".zktmp"), excluded.end());
    want.insert(want.end(), bins.begin(), bins.end());
    // Sorting both sides takes the order out of the comparison, but a repeated exclude would still
    // fail it.
    std::sort(excluded.begin(), excluded.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(excluded, want);
  }
}

TEST_F(p2v_prepare_test, ARootWhoseVolumeIsNotRecordedFails) {
  write_disks_info(63, "D:\\Engine");
  replicator_c* r = scenario_object(63, 2, pair(63, {"E:/data"}));
  trace_capture_c trace;
  EXPECT_FALSE(r->_p2v_adjust_root_dirs(false));
  EXPECT_TRUE(trace.holds("Could not find E in system information.")) << trace.text();
  // A failed adjustment leaves the configured root as it was.
  EXPECT_EQ(replica_root(0), "C:/replica");
}

TEST_F(p2v_prepare_test, ARecoveryRunOffTheRestoreSideKeepsItsRoots) {
  // No disks information is written for this id, so the success below also shows that this path
  // does not need it.
  replicator_c* r = scenario_object(64, 2, pair(64, {"C:/"}, "Recovery"));
  EXPECT_TRUE(r->_p2v_adjust_root_dirs(false));
  EXPECT_EQ(replica_root(0), "C:/replica");
}

// The sending side of a backward run: a bare-metal restore reads each volume
// where this host exposed it (its new name, else its new GUID); any other
// recovery reads the working folder; a backward run after a switch-over
// keeps its roots. No temporary excludes on the sending side.
TEST_F(p2v_prepare_test, TheSendingSideReadsEachVolumeWhereThisHostExposedIt) {
  struct case_s {
    const char* mode;
    bool bmr;
    std::vector<std::string> roots;
  } cases[] = {
      {"Recovery", true, {"//?/Volume{aaaaaaaa-2222-4333-8444-555555555555}", "//?/Volume{bbbbbbbb-2222-4333-8444-555555555555}"}},
      {"Recovery", false, {"C:/Engine/vm/90/C", std::string("C:/Engine/vm/90/") + guid}},
      {"Backward", true, {"C:/replica", "C:/replica"}},
  };
  uint32_t id = 100;
  write_disks_info(90, "C:\\Engine");
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.bmr ? " bmr" : ""));
    ++id;
    // The disks information lies under id 90 while the scenarios are 101 to 103, so the record is
    // found through these ids. That is why the second case expects vm/90 and not vm/102.
    const std::string body = data("OriginalID", "90", "Number") + data("DescendantID", "90", "Number") +
                             (c.bmr ? data("IsBMRRestore", "True", "Bool") : std::string());
    replicator_c* r = scenario_object(id, 2, pair(id, {"C:/", volume_guid_path()}, c.mode, body));
    trace_capture_c trace;
    ASSERT_TRUE(r->_p2v_adjust_root_dirs(true)) << trace.text();
    for (size_t i = 0; i < c.roots.size(); ++i) {
      // Closing slashes are trimmed so that the comparison does not depend on them; the size test
      // keeps a lone "/" whole.
      std::string root = replica_root(i);
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      EXPECT_EQ(root, c.roots[i]) << i;
    }
    // The receiving side gets RECYCLER on its root, as the excludes test shows, so finding none
    // here tells the two sides apart.
    const std::vector<std::string> excluded = temp_excludes(0);
    EXPECT_EQ(std::count(excluded.begin(), excluded.end(), "RECYCLER"), 0);
  }
  // A volume the disks information does not hold stops the adjustment.
  replicator_c* r = scenario_object(110, 2, pair(110, {"E:/"}, "Recovery", data("OriginalID", "90", "Number")));
  trace_capture_c trace;
  EXPECT_FALSE(r->_p2v_adjust_root_dirs(true));
  EXPECT_TRUE(trace.holds("Could not find E in system information.")) << trace.text();
}

TEST_F(p2v_prepare_test, TheVolumeDriverIsTheLastPart) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"C:/Engine/vm/7/C/", u"C"}, {"C:/Engine/vm/7/{0a}", u"{0a}"}, {"", u""}, {"//", u""}, {"C", u"C"}};
  for (const auto& [path, want] : cases) {
    // Starts non-empty, so an empty result has to be written by the method and cannot be left
    // over.
    std::u16string out = u"x";
    replicator_c::get_volume_driver(path, out);
    EXPECT_EQ(out, want) << path;
  }
}

// A monitored service of a full-system HA master set to start on its own
// and started: (start type, calls refused) -> notes, start attempts (each
// followed by its pause), starts answered, result.
TEST_F(p2v_prepare_test, TheMastersMonitoredServicesRunAutomatically) {
  plat::make_dirs(_root + "/services");
  std::ofstream(_root + "/services/backend") << "standin\n";
  // A script line ends with how many calls are refused. For "second" one start is refused and the
  // next answered: two attempts, one start. For "never" nine refusals outlast the three attempts,
  // so the result is false with a note.
  struct case_s {
    const char* name;
    uint32_t start_type;
    bool running;
    std::string script;
    std::vector<std::string> notes;
    size_t attempts, started;
    bool answer;
  } cases[] = {
      {"manual", plat::scm::SERVICE_DEMAND_START, true, "", {"IR05010"}, 0, 0, true},
      {"unchangeable", plat::scm::SERVICE_DEMAND_START, true, "change:unchangeable 5 1\n", {"ER00355"}, 0, 0, false},
      {"second", plat::scm::SERVICE_AUTO_START, false, "start:second 1053 1\n", {}, 2, 1, true},
      {"never", plat::scm::SERVICE_AUTO_START, false, "start:never 1053 9\n", {"ER00303"}, 3, 0, false},
  };
  uint32_t id = 80;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_TRUE(
        plat::scm::create_service({c.name, std::string("Display ") + c.name, std::string("\"/opt/") + c.name + "\"",
                                   plat::scm::SERVICE_WIN32_OWN_PROCESS, c.start_type}));
    ASSERT_TRUE(plat::scm::set_start_script(c.name, {0, 0}));
    // Done before the script is written and the journal emptied, so the refusals do not touch this
    // start and it is not counted below.
    if (c.running) ASSERT_TRUE(plat::scm::start_service(c.name, {}));
    std::ofstream(_root + "/services/script", std::ios::trunc) << c.script;
    std::ofstream(_root + "/services/journal", std::ios::trunc);
    const std::string body = "<object label=\"Switchover\" id=\"4500\">" + data("Automatic", "False", "Bool") +
                             "<data label=\"ListMonitorServices\" val=\"5500\" type=\"MultiEntry\">" +
                             "<object label=\"MonitorService\" id=\"5500\">" + data("ServiceName", c.name, "String") +
                             data("IsCritical", "True", "Bool") + "</object></data></object>";
    replicator_c* r = scenario_object(id, 1, pair(id, {"C:/"}, "Regular", body, "Ha"));
    std::vector<uint32_t> pauses;
    bool answer = false;
    {
      // The recorder lives only for this call, so pauses holds nothing from the setup.
      sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
      answer = r->_manage_full_system_services();
    }
    EXPECT_EQ(answer, c.answer);
    std::vector<std::string> ids, texts;
    // The list may hold notes of the earlier cases too; each case has its own id to pick out its
    // notes.
    for (const auto& n : ha_test::listed())
      if (n.scenario_id == id) {
        ids.push_back(n.id);
        texts.push_back(n.text);
      }
    EXPECT_EQ(ids, c.notes);
    if (c.notes == std::vector<std::string>{"ER00303"})
      EXPECT_NE(texts[0].find(std::string("Display ") + c.name), std::string::npos) << texts[0];
    size_t starts = 0;
    std::ifstream journal(_root + "/services/journal");
    // Adds one for each line that is exactly "start <name>". A refused attempt leaves no such
    // line, hence the separate counts of attempts and starts.
    for (std::string l; std::getline(journal, l);) starts += l == std::string("start ") + c.name;
    EXPECT_EQ(starts, c.started);
    // A pause of 5000 ms follows every attempt, the last one included: three for "never", none for
    // a service already running.
    EXPECT_EQ(pauses, std::vector<uint32_t>(c.attempts, 5000));
    plat::scm::service_config_s config;
    ASSERT_TRUE(plat::scm::query_service_config(c.name, &config));
    // Only a manual service whose change was refused stays manual. "never" also answers false, but
    // it was automatic from the beginning.
    EXPECT_EQ(config.start_type, c.answer || c.start_type != plat::scm::SERVICE_DEMAND_START
                                     ? uint32_t(plat::scm::SERVICE_AUTO_START)
                                     : uint32_t(plat::scm::SERVICE_DEMAND_START));
  }
}

// The master of an HA run installs the full-system helper beside the engine,
// by its path and arguments (no shell between), and never fails the run.
TEST_F(p2v_prepare_test, TheMasterRunsTheHelpersInstallAndGoesOn) {
  const std::string bin = _root + "/engine";
  plat::make_dirs(bin);
  const std::string seen = _root + "/helper_args";
  {
    // The block closes the file before the helper is run; Linux does not execute a file that is
    // still open for writing.
    std::ofstream helper(bin + "/vq_p2v.exe");
    // Each argument is written with a bar after it, so "install|" proves exactly one argument, and
    // an extra or split one would show.
    helper << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << seen << "'\n";
  }
  ASSERT_EQ(::chmod((bin + "/vq_p2v.exe").c_str(), 0755), 0);
  // Moves the engine's folder to where the helper stands; TearDown restores the real path from
  // _program.
  ASSERT_TRUE(mix_n::reset_exe_dir(plat::utf8_to_utf16(bin + "/haengine").c_str()));
  replicator_c* r = scenario_object(90, 1, pair(90, {"C:/"}, "Regular", "", "Ha"));
  EXPECT_TRUE(r->_init_p2v_forward(true));
  // Had the helper not run, there would be no file, args would be empty and the comparison would
  // fail.
  std::ifstream in(seen);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "install|");
  // A file-server master is no business of the preparation.
  replicator_c* other = scenario_object(
      91, 1, ha_test::scenario_file({.id = 91, .name = "F"}, "", ha_test::repl_node(1, ha_test::root_dir("C:/d"))));
  ::unlink(seen.c_str());
  EXPECT_TRUE(other->_init_p2v(true));
  // The file was removed just before the call, so its absence shows that the helper was not run
  // again.
  EXPECT_FALSE(std::ifstream(seen).good());
}
