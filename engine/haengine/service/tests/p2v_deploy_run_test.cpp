// A full-system replica's preparation through the real controller on the
// simulated ESX server: the first run deploys the master's disk from its
// package and moves the root into the machine's folder; a second run with
// the same platform finds its disks again and deploys nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_services/log_in_info.h"
#include "disk_image_fixture.h"
#include "full_system/p2v_common_def.h"
#include "full_system/p2v_controller.h"
#include "haengine_notifier/notifier.h"
#include "mtk/mix.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_file.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/pack_file.h"
#include "system_wrappers/vds.h"
#include "test_process.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "replication/scenario_stats.h"
#include "vplat_platform.h"


namespace {

const auto data = ha_test::xml_data;
constexpr uint64_t disk_mb = uint64_t(1) << 20;
// The scenario's number is also the name of its machine's folder, C:/Engine/vm/95, and the
// recovery scenarios refer to it as their original.
constexpr uint32_t id = 95;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class p2v_deploy_run_test : public disk_image_fixture {
 protected:
  // The environments hold plain pointers to objects of this fixture, so whatever is installed here
  // is taken out again in TearDown. The server's files, the stored login and the disk image must
  // all exist before a test calls the replicator.
  void SetUp() override {
    disk_image_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    z_command_c::init(nullptr);
    // Static because the scenario environment keeps the pointer to its configurator after this
    // function, and this test, have ended.
    static generic_conf_builder_c builder;
    ASSERT_NE(builder.configurator(), nullptr);
    scenario_conf_env().generic = builder.configurator();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    engine_env().repository = &repository;
    const char* dir = mix_n::get_exe_dir();
    const char* name = mix_n::get_exe_name();
    // The real program path is noted before the engine is told that it runs from
    // C:/Engine/haengine, so that TearDown can put it back for later tests in the same process.
    _program = std::string(dir ? dir : "") + "/" + (name ? name : "");
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    // The simulated ESX server beside this host, its appliance answering
    // for the replica's address.
    ha_test::add_vplat_makers(_makers);
    _env.makers = &_makers;
    // Installing the environment comes after the makers are filled in and linked to it. TearDown
    // takes it out again by resetting the optional.
    _installed.emplace(_env);
    _esx = _root + "/esx1";
    plat::make_dirs(_esx + "/vplat/datastores/ds1/vm");
    // Maps the name esx1.test to a folder. The server's settings, its datastore ds1 and its
    // journal all live below that folder, so tests can read what was asked of the server and make
    // it refuse a request.
    std::ofstream(_root + "/remote_hosts.cfg") << "esx1.test " << _esx << "\n";
    std::ofstream(_root + "/local_addresses.cfg") << "10.0.0.2\n";
    std::ofstream(_esx + "/vplat/server.cfg")
        << "kind esx\nversion 6.5.0\nuser root " << plat::vplat::sha256_hex("secret") << "\nappliance app-1 10.0.0.2\n";
    plat::vplat::vm_s app;
    // The same identifier as the appliance line in server.cfg, and that line carries the address
    // this host has in local_addresses.cfg. The three have to agree for the server's machine to be
    // recognised as this host.
    app.uuid = "app-1";
    app.name = "appliance";
    plat::vplat::server_c(_esx).save_vm(app);
    // The platform properties in the scenario name the server and port but no user or password, so
    // the login has to be stored beforehand under the same host and port.
    ASSERT_TRUE(log_in_info_c::save_password("esx1.test", "443", "root", "secret"));
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\MountMgr",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    plat::reg_close_key(k);
    // The master's disk: one FAT partition, E:.
    make_image(0, 48 * disk_mb);
    // The partition starts at sector 2048 and has 40960 sectors of 512 bytes, which is 20 MB on
    // the 48 MB disk and leaves room for the 16 MB volume that the package declares.
    sfdisk(0, "label: dos\\nlabel-id: 0x11111111\\nstart=2048, size=40960, type=6\\n");
    plat::make_dirs(_root + "/drives/C/Engine/vm/" + std::to_string(id));
    plat::make_dirs(_root + "/drives/C/layout");
  }
  void TearDown() override {
    // The configurations are declared after the repository and therefore destroyed before it, so
    // the replicators must let go of them first. The images are detached before the base fixture
    // removes the files they lie on.
    for (replicator_c* r : scenarios) r->set_conf(nullptr);
    plat::storage::detach_all_images();
    release_vds_service();
    _installed.reset();
    engine_env().repository = nullptr;
    mix_n::reset_exe_dir(plat::utf8_to_utf16(_program).c_str());
    notifier_c::done();
    disk_image_fixture::TearDown();
  }

  // The package the master sent: its layout of disk 0, E: of file system
  // fs (2 FAT, 4 NTFS).
  void write_package(int16_t fs = 2) {
    p2v::vdisk_info d;
    // The layout and boot record come from the image that SetUp partitioned, so the package
    // describes a disk that really exists. The remaining values, such as sizes and file system,
    // are filled in by hand.
    win32::disk raw(0, 0);
    const std::vector<uint8_t> layout = raw.get_layout_bytes();
    const std::vector<uint8_t> mbr = raw.read_mbr();
    d.partition.assign(layout.begin(), layout.end());
    d.mbr.assign(mbr.begin(), mbr.end());
    d.disk_no = 0;
    d.partition_style = 1;
    d.disk_size = int64_t(48 * disk_mb);
    p2v::vvolume_info v;
    v.is_protected = true;
    v.expected_volume_size = int64_t(16 * disk_mb);
    v.is_fs_valid = true;
    v.fs_type = fs;
    // NTFS gets clusters of 4096 bytes, FAT clusters of one 512-byte sector. The allocation unit
    // is the same in both cases.
    v.cluster_size = v.allocation_unit_size = fs == 4 ? 4096 : 512;
    v.driver_letter = u'E';
    d.volume_info = {v};
    p2v::p2v_disks_info m;
    m._vdisk_map[0] = u"SRV-95DISK00.vhd";
    m._vsys_info.disks = {d};
    m._vsys_info.install_dir = u"C:\\Engine";
    // The description is first saved as a file of its own and then packed into fullsys.pac in the
    // machine's folder, where the preparation picks it up.
    ASSERT_TRUE(m.save_disks_info(u"C:/layout/layout.dat"));
    win32::file_system::pack_files({u"C:/layout/layout.dat"},
                                   plat::utf8_to_utf16("C:/Engine/vm/" + std::to_string(id) + "/fullsys.pac"));
  }

  // The storage has to be the datastore made in SetUp and the host the name listed in
  // remote_hosts.cfg. Scenario and recovery use the same properties, so both lead to the same
  // machine.
  static std::string platform() {
    return "<object label=\"SpecificReplicaProps\" id=\"150\">" +
           data("VirtualPlatformType", "Esx", "VirtualPlatformType") + data("VirtualPlatform", "esx1.test", "String") +
           data("VirtualPlatformPort", "443", "Number") + data("storage_id", "[ds1]", "String") +
           data("VirtualMachineName", "rep", "String") + "</object>";
  }
  replicator_c* scenario_object() {
    // Host 1 is the master with root E:/ and host 2, below it, the replica that carries the
    // platform. The scenario is loaded as host 2. Its root C:/replica is only a starting value,
    // which the preparation replaces.
    return load(id, 2,
                ha_test::scenario_file({.id = id, .name = "FS", .application = "FullSystem"}, "",
                                       ha_test::repl_node(1, ha_test::root_dir("E:/"),
                                                          ha_test::repl_node(2, ha_test::root_dir("C:/replica"),
                                                                             platform()))));
  }
  // The restore of this scenario's machine, on the host that keeps its
  // virtual disks (host 1 of the recovery scenario, its platform's node).
  replicator_c* recovery_object(uint32_t recovery, const std::string& snapshot) {
    // The recovery has a number of its own and points to scenario 95 through OriginalID. The
    // restore point is written only if one is named; without it the machine's own state is
    // restored.
    const std::string body = data("OriginalID", std::to_string(id), "Number") +
                             data("RecoveryNodeID", "1", "Number") + data("IsBMRRestore", "True", "Bool") +
                             (snapshot.empty() ? std::string() : data("RecoveryP2VSnapshot", snapshot, "String"));
    return load(recovery, 1,
                ha_test::scenario_file(
                    {.id = recovery, .name = "RS", .application = "FullSystem", .product = "Dr", .mode = "Recovery"},
                    body,
                    ha_test::repl_node(1, ha_test::root_dir("E:/") + platform(),
                                       ha_test::repl_node(2, ha_test::root_dir("E:/")))));
  }
  // Builds a replicator for one host of the scenario. Each call adds its configuration at the end
  // of confs, so confs.back() in a test means the scenario loaded last.
  replicator_c* load(uint32_t scenario, uint64_t host, const std::string& text) {
    ha_test::register_entries(scenario, {1, 2});
    bool translated = false;
    confs.emplace_back(scenario_conf_c::load_scenario_from_buffer(text.c_str(), &translated, false));
    EXPECT_NE(confs.back(), nullptr) << text;
    replicator_c* r = repository.create_replicator(scenario, host);
    // Taken out of the pool, the replicator is not run by the pool's threads, so the tests alone
    // decide when its methods are called.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(confs.back().get());
    if (confs.back()) notifier_c::_inst().add_scenario(*confs.back(), host);
    scenarios.push_back(r);
    return r;
  }

  // Keeps only the notes of scenario 95, so those of the recovery scenarios 96 and 97 are left
  // out. The list grows through the whole test, and a test that looks at one step has to skip the
  // earlier entries.
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& n : ha_test::listed())
      if (n.scenario_id == id) out.push_back(n.id);
    return out;
  }
  // The server's record of the calls it received. The tests count its lines to tell what was
  // really made, and a missing file reads as an empty string.
  std::string esx_journal() const {
    std::ifstream in(_esx + "/vplat/journal");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  replicators_repository_c repository;
  std::vector<std::unique_ptr<scenario_conf_c>> confs;
  std::vector<replicator_c*> scenarios;
  std::string _program, _esx;
  virtual_platform_makers_c _makers;
  virtual_platform_env_s _env;
  std::optional<virtual_platform_env_scope_c> _installed;
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

}  // namespace

TEST_F(p2v_deploy_run_test, TheFirstRunDeploysALaterOneFindsItsDisks) {
  write_package();
  replicator_c* r = scenario_object();
  {
    trace_capture_c trace;
    ASSERT_TRUE(r->_p2v_prepare_rootdirectory(false)) << trace.text();
  }
  std::vector<std::string> first = notes();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front(), "IR06000");
  EXPECT_EQ(first.back(), "IR06001");
  EXPECT_EQ(count_of(esx_journal(), "create_disk "), 1u) << esx_journal();
  // Index 0 is the first root and 2 the replica's host. The preparation has changed it from
  // C:/replica to C:/Engine/vm/95/E, a folder named after the master's drive letter.
  const char* root = confs.back()->get_root_dir_path(0, 2);
  EXPECT_STREQ(root, ("C:/Engine/vm/" + std::to_string(id) + "/E").c_str());
  // The same platform, the same disks: nothing made, no redeployment.
  std::ofstream(_esx + "/vplat/journal", std::ios::trunc);
  // The package is written anew before the second run. With the journal emptied just above, every
  // create_disk found afterwards belongs to this run.
  write_package();
  {
    trace_capture_c trace;
    ASSERT_TRUE(r->_p2v_prepare_rootdirectory(false)) << trace.text();
  }
  std::vector<std::string> second = notes();
  // Drops the notes of the first run, as the list holds both, so that front and back below are the
  // first and last note of the second run.
  second.erase(second.begin(), second.begin() + std::ptrdiff_t(first.size()));
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second.front(), "IR06000");
  EXPECT_EQ(second.back(), "IR06001");
  for (const char* redeployed : {"SR04502", "SR04505"})
    EXPECT_EQ(std::count(second.begin(), second.end(), redeployed), 0) << redeployed;
  EXPECT_EQ(count_of(esx_journal(), "create_disk "), 0u) << esx_journal();
}

// An out-of-band run mounts every volume, records a full synchronisation
// about to start and names where each master root goes.
TEST_F(p2v_deploy_run_test, AnOutOfBandRunSaysWhereEachRootGoes) {
  write_package();
  replicator_c* r = scenario_object();
  // Has to be set before the preparation, which is the step that reports the destinations.
  r->stats.set_out_of_band(true);
  {
    trace_capture_c trace;
    ASSERT_TRUE(r->_p2v_prepare_rootdirectory(false)) << trace.text();
  }
  std::vector<std::string> texts;
  for (const auto& n : ha_test::listed())
    if (n.scenario_id == id && n.id == "SR04005") texts.push_back(n.text);
  // The scenario has one master root, so exactly one such note is expected, leading from E:/ to
  // C:/Engine/vm/95/E/.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], ha_test::message_text("SR04005", {"E:/", "C:/Engine/vm/" + std::to_string(id) + "/E/"}));
  p2v::p2v_disks_info info;
  // Read back from the files in the machine's folder, so this checks what a later start of the
  // engine would find, not what the controller has in memory.
  ASSERT_TRUE(p2v_controller::load_disks_info(plat::utf8_to_utf16(std::to_string(id)),
                                              plat::utf8_to_utf16("C:/Engine/vm/" + std::to_string(id) + "/"), info));
  EXPECT_EQ(info._sync_type, 3);
  EXPECT_EQ(info._sync_status, 0);
}

// A bookmark on the running replica: replication suspended, the restore point
// taken on the server (its name from the bookmark), replication resumed; a
// snapshot the server refuses still ends in Running with "SR00104".
TEST_F(p2v_deploy_run_test, ABookmarkMakesARestorePointAndAlwaysResumes) {
  write_package();
  replicator_c* r = scenario_object();
  {
    trace_capture_c trace;
    ASSERT_TRUE(r->_p2v_prepare_rootdirectory(false)) << trace.text();
  }
  // Puts the replica into the running state that a bookmark interrupts. After each bookmark,
  // refused or not, the same state is expected again.
  r->stats.set_state(scenario_stats_c::st_running, false);
  auto user_event = [&](const std::string& message) {
    z_command_c c(z_cmd::replica_on_user_event, 'R', 2);
    c.data()->add_generic_value("Type", 0u);
    c.data()->add_generic_value("Message", message.c_str());
    r->_p2v_user_event(c);
  };
  // Gives the notes added after position from, without IR00345 and those starting with IR03, so
  // the expected lists show only the steps of the bookmark. The bound keeps the erase within the
  // list.
  auto since = [&](size_t from) {
    std::vector<std::string> n = notes();
    n.erase(n.begin(), n.begin() + std::ptrdiff_t(std::min(from, n.size())));
    n.erase(std::remove_if(n.begin(), n.end(),
                           [](const std::string& i) { return i.rfind("IR03", 0) == 0 || i == "IR00345"; }),
            n.end());
    return n;
  };
  std::ofstream(_esx + "/vplat/faults.cfg") << "create_snapshot * 5 1 the datastore is busy\n";
  size_t before = notes().size();
  user_event("refused");
  // The errors lie between SR00103 and SR00104, the same pair that frames the successful bookmark
  // below. A refusal therefore ends the restore point but not the resuming.
  EXPECT_EQ(since(before), (std::vector<std::string>{"SR00103", "ER02100", "ER06020", "ER00590", "SR00104"})) << esx_journal();
  EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_running);

  before = notes().size();
  user_event("<bookmark name=\"before the patch\"/>");
  EXPECT_EQ(since(before), (std::vector<std::string>{"SR00103", "IR00583", "SR00104"})) << esx_journal();
  EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_running);
  // The refused request is in the journal as well, so there are two calls but only one restore
  // point, as the saved record below confirms.
  EXPECT_EQ(count_of(esx_journal(), "create_snapshot "), 2u) << esx_journal();
  EXPECT_EQ(count_of(esx_journal(), "create_snapshot vm-2 before the patch"), 1u) << esx_journal();
  p2v::p2v_disks_info info;
  ASSERT_TRUE(p2v_controller::load_disks_info(plat::utf8_to_utf16(std::to_string(id)),
                                              plat::utf8_to_utf16("C:/Engine/vm/" + std::to_string(id) + "/"), info));
  ASSERT_EQ(info._sn_records.size(), 1u);
  EXPECT_EQ(info._sn_records[0].name, u"before the patch");
  // The replica's volume is back in its folder for replication.
  EXPECT_TRUE(std::filesystem::exists(_root + "/drives/C/Engine/vm/" + std::to_string(id) + "/E")) << esx_journal();

  // The engine's own marks make no restore point.
  before = notes().size();
  utl_stream_c mark;
  // The message is built by the engine's own helper for internal marks, not typed by a user, and
  // it must leave no note at all.
  user_event(make_internal_value("sync", 4, mark));
  EXPECT_TRUE(since(before).empty());
}

// The sending side of a restore, after the replica's scenario stopped and
// concealed its disks: a restore point that does not exist exposes nothing;
// the machine's own state is exposed again and the recovery's root reads the
// replica's volume where this host mounted it.
TEST_F(p2v_deploy_run_test, TheSendingSideOfARestoreExposesTheReplicasDisksAndReadsFromThem) {
  write_package(4);
  replicator_c* forward = scenario_object();
  {
    trace_capture_c trace;
    ASSERT_TRUE(forward->_p2v_prepare_rootdirectory(false)) << trace.text();
  }
  // Written through the replica's mount folder, into its NTFS volume.
  std::string written;
  // Turns the engine's path into the path of the file on this host, so that the test can write to
  // the mounted volume with an ordinary stream.
  ASSERT_TRUE(plat::map_engine_path("C:/Engine/vm/" + std::to_string(id) + "/E/restored.txt", &written, false));
  std::ofstream(written) << "the replica's copy\n";
  // The unnamed stream above is closed at the end of its statement, so the text is written out
  // before the disks are concealed here. confs.back() is still the replica's own configuration, as
  // no recovery has been loaded yet.
  ASSERT_TRUE(forward->_stop_p2v(scenario_stats_c::sr_by_user, *confs.back()));
  EXPECT_TRUE(plat::storage::attached_images().empty()) << esx_journal();
  {
    replicator_c* r = recovery_object(96, "no such point");
    trace_capture_c trace;
    // The restore point is missing, so the start has to fail before it changes anything: the root
    // stays E:/, the saved record keeps its disk and file, and the server gets no request to make
    // something.
    EXPECT_FALSE(r->_init_p2v(true));
    EXPECT_TRUE(trace.holds("mount snapshot no such point failed.")) << trace.text();
    EXPECT_STREQ(confs.back()->get_root_dir_path(0, 1), "E:/");
    // The replica's record of its disks is as it was.
    p2v::p2v_disks_info kept;
    ASSERT_TRUE(p2v_controller::load_disks_info(plat::utf8_to_utf16(std::to_string(id)),
                                                plat::utf8_to_utf16("C:/Engine/vm/" + std::to_string(id) + "/"), kept));
    EXPECT_EQ(kept._vsys_info.disks.size(), 1u);
    EXPECT_EQ(kept._vm_record.vhd_files.size(), 1u);
    // Nothing was made on the server for a point it does not hold.
    EXPECT_EQ(count_of(esx_journal(), "create_vm "), 0u) << esx_journal();
    // The journal is not emptied in this test, so the zero covers the replica's preparation and
    // stop as well as the failed attempt.
    EXPECT_EQ(count_of(esx_journal(), "create_snapshot "), 0u) << esx_journal();
  }
  // A new scenario number for the second attempt. With no restore point named, the state the
  // machine was left in is used.
  replicator_c* r = recovery_object(97, "");
  {
    trace_capture_c trace;
    ASSERT_TRUE(r->_init_p2v(true)) << trace.text();
  }
  const char* root = confs.back()->get_root_dir_path(0, 1);
  ASSERT_NE(root, nullptr);
  // The root is now a volume path in which four characters stand before the word Volume, as in the
  // Windows form for volumes without a drive letter.
  EXPECT_EQ(std::string(root).find("Volume{"), 4u) << root;
  std::string host;
  // The file written through the mount folder is read through the volume path. Finding the same
  // text shows that both lead to the same volume and that it outlasted the stop.
  ASSERT_TRUE(plat::map_engine_path(std::string(root) + "/restored.txt", &host, false)) << root;
  std::ifstream copy(host);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "the replica's copy\n") << root;
  // The restored machine's roots are the other side's.
  EXPECT_STREQ(confs.back()->get_root_dir_path(0, 2), "E:/");
}
