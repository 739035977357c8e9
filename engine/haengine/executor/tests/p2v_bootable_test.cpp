// The bootability test's commands of a full-system replica machine, run by
// the basic executor against the simulated ESX server: its state and restore
// points asked, and the machine stopped, never while another operation holds
// the scenario and host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_services/log_in_info.h"
#include "builtin_scenario_support.h"
#include "generic_conf_fixture.h"
#include "scenario_file.h"
#include "trace_capture_scope.h"
#include "utl/program_dirs.h"
#include "application_services/p2v_util.h"
#include "platform/volumes.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controller.h"
#include "full_system/p2v_dr_controller.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "haengine_notifier/notif_message.h"
#include "ha_core/scenario_ops.h"
#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "listening.h"
#include "replication/rep_router.h"
#include "service/engine_env.h"
#include "replication/scenario_stats.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "vplat_world.h"

namespace {

// Fixture for the tests below. A test first saves the disks record of scenario 7 and puts the
// machine "vm-1" on the simulated server, then builds a command with request() and passes it to
// run(). What came back stays in the answer member, where result() and text() read it. The record
// and the machine are tied only by the instance id "vm-1", so both helpers must keep using the
// same one.
class p2v_bootable : public host_root_fixture {
 protected:
  // The base goes first because the simulated server is built on _root. A failed ASSERT here ends
  // the set-up and gtest skips the test body, but TearDown still runs, so it must cope with a
  // _world that was not built yet.
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    z_command_c::init(nullptr);
    _world.emplace(_root);
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    // The folder scenario_file() saves the disks record into; it has to be there before the first
    // save.
    plat::make_dirs(host("Engine/vm/7"));
    // The log-in is stored for this server together with port 443, the same pair request() names.
    // A command with another port finds no log-in.
    ASSERT_TRUE(log_in_info_c::save_password("esx1.test", "443", "root", "secret"));
  }
  // Undone in the reverse order: the answer and the simulated server go while the host root they
  // were made under is still there.
  void TearDown() override {
    answer.reset();
    _world.reset();
    mix_n::forget_exe_dir();
    host_root_fixture::TearDown();
  }
  // A command for scenario 7 on host 2, the pair the scenario_op_lock_c checks use. Several tests
  // add a name that is already set here, such as "platform_port" or "ScenarioID", and count on the
  // value added last being the one read.
  static z_command_c request(int32_t type) {
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    c.data()->add_generic_value("ScenarioID", "7");
    c.data()->add_generic_value("HostIndex", 2ull);
    c.data()->add_generic_value("virtual_platform", "Esx");
    c.data()->add_generic_value("virtual_server", "esx1.test");
    c.data()->add_generic_value("storage", "[ds1]");
    c.data()->add_generic_value("platform_port", 443u);
    return c;
  }
  // Takes the command by value, so the caller's copy can be used again. The pointer starts null
  // and the old answer is dropped first, so a refused command leaves answer empty instead of
  // showing the previous one. Whatever the executor hands back is owned by the fixture from here
  // on.
  bool run(z_command_c c) {
    answer.reset();
    z_command_c* a = nullptr;
    const bool result = rep_comm_exec_n::execute(c, &a);
    answer.reset(a);
    return result;
  }
  // Empty both when there is no answer and when the answer carries no "Result".
  // EXPECT_FALSE(result()) therefore means that no value was given; a "Result" of 0 would not
  // satisfy it.
  std::optional<int32_t> result() {
    int32_t r = 0;
    if (!answer || !answer->data()->get_generic_value("Result", r)) return std::nullopt;
    return r;
  }
  // Keeps an empty text apart from a missing one: a value that is present but empty gives "", an
  // absent value or answer gives nullopt. The tests check for both.
  std::optional<std::string> text(const char* name) {
    utl_stream_c t;
    if (!answer || !answer->data()->get_generic_value(name, t)) return std::nullopt;
    return std::string(t.c_str() ? t.c_str() : "");
  }
  // Saves a record with one restore point. The status decides how the list describes the last
  // synchronization: 3 is reported as last_sync_done="true", 4 as "false". In the derived fixture
  // the name hides ha_test::scenario_file, which is why that one is called with its namespace.
  void scenario_file(uint32_t sync_status) {
    p2v::p2v_disks_info info;
    info._vm_record.instance_id = u"vm-1";
    info._sync_status = sync_status;
    p2v::snapshot_s s;
    s.instance_id = u"snap-1";
    s.name = u"before the patch";
    s.creation_time = u"2026/12/01 10:00:00";
    info._sn_records.push_back(s);
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\Engine\\vm\\7\\", info));
  }
  // Saves the machine under the same uuid again, so a test can call it a second time to put the
  // machine back in the power state it wants.
  void replica_machine(bool powered_on) {
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    vm.powered_on = powered_on;
    _world->server().save_vm(vm);
  }
  // Optional because it can only be built in SetUp, once the base has settled _root.
  std::optional<vplat_world_c> _world;
  std::unique_ptr<z_command_c> answer;
};

TEST_F(p2v_bootable, TheQueryTellsARunningMachineOrListsTheRestorePoints) {
  scenario_file(4);
  replica_machine(true);
  EXPECT_TRUE(run(request(z_cmd::assure_vm_bootable_query_status)));
  EXPECT_EQ(result(), 2);
  EXPECT_EQ(text("Message"), "");
  EXPECT_FALSE(text("IdLst"));

  // The same machine, now powered off. The answer changes shape as well as number: Result 2 came
  // with an empty "Message" and no list, Result 1 comes with "IdLst" and no "Message" at all.
  replica_machine(false);
  EXPECT_TRUE(run(request(z_cmd::assure_vm_bootable_query_status)));
  EXPECT_EQ(result(), 1);
  EXPECT_FALSE(text("Message"));
  const std::string list = text("IdLst").value_or("");
  EXPECT_NE(list.find("<snapshot_list last_sync_done=\"false\""), std::string::npos) << list;
  EXPECT_NE(list.find("name=\"before the patch\" create_time=\"2026/12/01 10:00:00\" guid=\"snap-1\""),
            std::string::npos)
      << list;

  scenario_file(3);
  EXPECT_TRUE(run(request(z_cmd::assure_vm_bootable_query_status)));
  EXPECT_NE(text("IdLst").value_or("").find("last_sync_done=\"true\""), std::string::npos);

  // No log-in for the server: nothing can be read.
  z_command_c other = request(z_cmd::assure_vm_bootable_query_status);
  // Only the port differs from the stored log-in, 8443 against 443. The command fails but is still
  // answered, with Result 32, unlike a refusal, which leaves no answer.
  other.data()->add_generic_value("platform_port", 8443u);
  EXPECT_FALSE(run(other));
  EXPECT_EQ(result(), 32);
}

TEST_F(p2v_bootable, TheStopUnregistersARunningMachineAndFindsAStoppedOne) {
  scenario_file(3);
  replica_machine(true);
  EXPECT_TRUE(run(request(z_cmd::assure_vm_bootable_stop)));
  // 128 tells that a running machine was stopped; the second half of the test gets 256 for a
  // machine that was already off.
  EXPECT_EQ(result(), 128);
  EXPECT_FALSE(text("Message"));
  // The stop does more than cut the power: the machine is also taken out of the server's
  // registration.
  EXPECT_FALSE(_world->server().vm("vm-1")->registered);
  EXPECT_FALSE(_world->server().vm("vm-1")->powered_on);

  replica_machine(false);
  EXPECT_TRUE(run(request(z_cmd::assure_vm_bootable_stop)));
  EXPECT_EQ(result(), 256);
  EXPECT_EQ(text("Message"), "");
  // The registration went with the call.
  EXPECT_EQ(scenario_op_lock_c::registered(7, 2), 0);
}

TEST_F(p2v_bootable, AStopIsRefusedWhileAnotherOperationHoldsTheScenario) {
  scenario_file(3);
  replica_machine(true);
  // Three kinds of holder: a type with a text of its own, one without, and the start of this same
  // test. The refusal must not depend on which it is.
  for (int32_t holder : {1, 50, int32_t(z_cmd::assure_vm_bootable_start)}) {
    {
      // The inner block limits the holder's life. Its registration goes when the block ends, so
      // the next round can register its own type for the same scenario and host.
      scenario_op_lock_c run_of_scenario(7, 2, holder, true);
      EXPECT_FALSE(run(request(z_cmd::assure_vm_bootable_stop))) << holder;
      EXPECT_FALSE(result()) << holder;
      // The holder's registration stays.
      EXPECT_EQ(scenario_op_lock_c::registered(7, 2), holder);
    }
    // A refusal comes before the server is touched, so the machine is still running.
    EXPECT_TRUE(_world->server().vm("vm-1")->powered_on) << holder;
  }
  // The same command succeeds once no holder is left, which shows that the registration alone
  // caused the refusals above.
  EXPECT_TRUE(run(request(z_cmd::assure_vm_bootable_stop)));
  EXPECT_EQ(result(), 128);
}

// NotifyApplianceOperation: the platform named by its number, the machine's
// registration dropped and its disk files kept.
TEST_F(p2v_bootable, AnApplianceNoticeDropsTheRegistrationAndKeepsTheDisks) {
  scenario_file(3);
  replica_machine(false);
  // The file is put there beforehand so that the last check can tell a dropped registration from a
  // deleted machine.
  ASSERT_TRUE(_world->server().add_disk_file("[ds1]/vm/d0.vmdk", 1 << 20));
  z_command_c c = request(z_cmd::notify_appliance_operation);
  // Added over the "Esx" text that request() has set under the same name.
  c.data()->add_generic_value("virtual_platform", 1u);
  EXPECT_TRUE(run(c));
  // This answer carries "Result" as a bool, so it is read directly and not through result(), which
  // asks for an int32_t.
  bool result = false;
  ASSERT_TRUE(answer->data()->get_generic_value("Result", result));
  EXPECT_TRUE(result);
  EXPECT_FALSE(_world->server().vm("vm-1")->registered);
  EXPECT_TRUE(_world->server().has_disk_file("[ds1]/vm/d0.vmdk"));
  // A scenario that is no number builds no controller: nothing answered.
  z_command_c hostile = request(z_cmd::notify_appliance_operation);
  hostile.data()->add_generic_value("ScenarioID", "../7");
  EXPECT_FALSE(run(hostile));
}

// StartP2VFailover: an empty "IpString" keeps the stored control services; a
// scenario without its replicator here takes no failover.
TEST_F(p2v_bootable, AFailoverRequestKeepsTheStoredControlServicesWhenItNamesNone) {
  const std::string path = p2v_util_c::cs_config_path();
  std::string host_path;
  // Turns the engine's path into one under the test's host root. The folders are then made by
  // hand, since an ofstream does not create them.
  ASSERT_TRUE(plat::map_engine_path(path, &host_path));
  plat::make_dirs(std::filesystem::path(host_path).parent_path().string());
  // The content is only a marker to compare at the end. The temporary stream is closed at the end
  // of this statement, so the text is on disk before the command runs.
  std::ofstream(host_path) << "kept";
  z_command_c c(z_cmd::start_p2v_failover, 'R', 0);
  c.set_from_id(5);
  c.set_id(77);
  c.data()->add_generic_value("ScenarioID", 7u);
  c.data()->add_generic_value("HostIndex", 2ull);
  c.data()->add_generic_value("IpString", "");
  // No replicator was created for scenario 7 on host 2, so the failover fails; it is still
  // answered, with a false "Result".
  EXPECT_FALSE(run(c));
  // Starts as true, so the false expected below can only have come from the answer.
  bool result = true;
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->data()->get_generic_value("Result", result));
  EXPECT_FALSE(result);
  std::ifstream in(host_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// GetSysSnapList of system-state files: only the scenario's own, with the
// time their names carry; a folder that is not there lists nothing.
TEST_F(p2v_bootable, SystemStateSnapshotsAreListedWithTheTimesOfTheirNames) {
  // Begins like a file of scenario 7 and has the right ending, but it is a folder and its digits
  // are no date. It must not show up in the list.
  plat::make_dirs(host("spool/7_999999999999.x.11"));
  // Of these only the first may be listed. "71_" belongs to scenario 71 although it begins with a
  // 7, ".12" has another ending, and "8_" is another scenario.
  for (const char* f : {"7_140305101112.abc.11", "71_140305101112.abc.11", "7_140305101112.abc.12", "8_1.a.11"})
    std::ofstream(host(std::string("spool/") + f)) << "x";
  // Runs one listing and leaves its answer in the fixture, where the checks after it pick the list
  // out of the tree.
  const auto list = [&](const char* folder, unsigned long type) {
    z_command_c c = request(z_cmd::get_sys_snap_list);
    c.data()->add_generic_value("ScenarioID", 7u);
    c.data()->add_generic_value("app_snapshot_type", type);
    c.data()->add_generic_value("SpoolDir", folder);
    return run(c);
  };
  ASSERT_TRUE(list("C:\\spool", 0));
  xml_item_c* item = xml_tree_find_child("sys_snap_list", answer->data()->_get_generic_node());
  ASSERT_NE(item, nullptr);
  std::vector<std::string> entries;
  for (xml_item_c* e = item->first_child_item(); e; e = e->next_sibling_item())
    entries.push_back(std::string(e->attribute_text("name")) + " " + e->attribute_text("timestamp"));
  // The digits after the underscore are read in pairs as year, month, day, hour, minute and
  // second: 140305101112 becomes 2014/03/05 10:11:12. Comparing the whole vector also proves that
  // none of the other entries got in.
  EXPECT_EQ(entries, std::vector<std::string>{"7_140305101112.abc.11 2014/03/05 10:11:12"});
  EXPECT_FALSE(result());

  ASSERT_TRUE(list("C:\\no_such_folder", 0));
  item = xml_tree_find_child("sys_snap_list", answer->data()->_get_generic_node());
  ASSERT_NE(item, nullptr);
  // The list element is there but has no children, so a missing folder is a success with nothing
  // in it, not a failure.
  EXPECT_EQ(item->first_child_item(), nullptr);
  // The folder is the one that worked above; the snapshot type 5 alone makes the command fail.
  EXPECT_FALSE(list("C:\\spool", 5));
}

// CleanupCLoudResouces while another clean-up holds the scenario and host is
// refused without an answer; once it is gone the next is accepted.
TEST_F(p2v_bootable, ACleanUpIsRefusedWhileAnotherRunsAndAcceptedAfterIt) {
  scenario_file(3);
  replica_machine(false);
  {
    // Holds the pair with the type of the clean-up itself, so a second clean-up is kept out by one
    // of its own kind.
    scenario_op_lock_c first(7, 2, z_cmd::cleanup_cloud_resources, true);
    EXPECT_FALSE(run(request(z_cmd::cleanup_cloud_resources)));
    EXPECT_FALSE(result());
    EXPECT_EQ(scenario_op_lock_c::registered(7, 2), int32_t(z_cmd::cleanup_cloud_resources));
  }
  // Neither the return value nor the value of "Result" is checked, only that a "Result" was given
  // and that the registration is gone afterwards.
  run(request(z_cmd::cleanup_cloud_resources));
  bool done = false;
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->data()->get_generic_value("Result", done));
  EXPECT_EQ(scenario_op_lock_c::registered(7, 2), 0);
}

// A tool run from its argv, its input from a file (may be empty); its status.
int run_tool(const std::vector<std::string>& argv, const std::string& input = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which outlive the spawn. The cast only meets the
  // signature of posix_spawn, which does not change the texts.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// GetDrives and GetFileList of a restore point: the replica's disk (one NTFS
// volume, E:) is taken back to the restore point and exposed here, and its
// volume and folders are listed as they were then.
TEST_F(p2v_bootable, ARestorePointsDrivesAndFoldersAreListedFromItsDisk) {
  // The disk has 16 MiB, or 32768 sectors of 512 bytes. The first 2048 sectors (1 MiB) lie before
  // the partition, which leaves it 30720 sectors, or 15 MiB.
  constexpr uint64_t mib = 1 << 20, bytes = 16 * mib, sectors = bytes / 512 - 2048;
  const std::string disk = _world->esx_root + "/vplat/datastores/ds1/vm/d0.vmdk", part = _root + "/d0.part";
  plat::make_dirs(std::filesystem::path(disk).parent_path().string());
  // Lists the file at the simulated server under its datastore name, the name the disks record
  // below uses for it.
  std::ofstream(_world->esx_root + "/vplat/disks") << "[ds1]/vm/d0.vmdk\n";
  {
    // One NTFS partition from 1 MiB, the disk's signature 0x0a0b0c0d.
    std::ofstream(part).close();
    // Grows the empty file to the size of the partition; the added part reads as zeros.
    std::filesystem::resize_file(part, sectors * 512);
    // The volume is formatted as a plain file, hence -F. A file cannot tell its sector size, start
    // sector or geometry, so these are given; the start, 2048, must agree with the partition entry
    // written below.
    ASSERT_EQ(run_tool({"/usr/sbin/mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "2048", "-H", "255", "-S", "63",
                        part}),
              0);
    std::ifstream in(part, std::ios::binary);
    std::string volume((std::istreambuf_iterator<char>(in)), {});
    std::string mbr(512, '\0');
    // The values are copied in the byte order of the host, and the partition table is
    // little-endian, so this counts on a little-endian host. The signature 0x0a0b0c0d then lies on
    // the disk as the bytes 0d 0c 0b 0a.
    const uint32_t signature = 0x0a0b0c0d, first = 2048, count = uint32_t(sectors);
    std::memcpy(mbr.data() + 440, &signature, 4);
    // The first partition entry begins at 446: its type is at offset 4 (0x07, used for NTFS), its
    // first sector at 8 and its sector count at 12. The bytes 55 AA at 510 mark the sector as a
    // valid boot record.
    mbr[446 + 4] = 0x07;
    std::memcpy(mbr.data() + 446 + 8, &first, 4);
    std::memcpy(mbr.data() + 446 + 12, &count, 4);
    mbr[510] = char(0x55);
    mbr[511] = char(0xAA);
    std::ofstream out(disk, std::ios::binary | std::ios::trunc);
    // The boot sector and its padding make up exactly 1 MiB, so the volume starts at sector 2048
    // as the entry says, and the whole file has the 16 MiB the record gives as the disk's size.
    out << mbr << std::string(mib - 512, '\0') << volume;
  }
  std::filesystem::remove(part);
  replica_machine(false);
  p2v::p2v_disks_info info;
  info._vm_record.instance_id = u"vm-1";
  info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
  p2v::vdisk_info d;
  // The signature in the order of its bytes on the disk, not as the number 0x0a0b0c0d.
  d.new_signature = u"0d0c0b0a";
  d.new_disk_size = int64_t(bytes);
  p2v::vvolume_info v;
  v.is_protected = true;
  v.driver_letter = u'E';
  // Must equal the start of the partition: 2048 sectors of 512 bytes are 1048576.
  v.new_offset = int64_t(mib);
  v.fs_type = 4;
  d.volume_info = {v};
  info._vsys_info.disks = {d};
  info._sync_status = 3;
  ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\Engine\\vm\\7\\", info));
  std::string guid;
  {
    // What the volume held at the restore point, then a file written after it.
    p2v_platform_info_s settings = vplat_world_c::esx();
    // The same storage the commands name, so the controller here and the commands work on the same
    // disk.
    settings.storage = u"[ds1]";
    ::p2v_dr_controller c("7", 2, "C:\\Engine\\vm\\7\\", &settings);
    ASSERT_TRUE(c.is_initialized());
    // Exposes the replica's volume under the scenario's folder by its drive letter, which is where
    // the files are written next.
    ASSERT_TRUE(c.enable_fs_access(nullptr));
    std::string volume;
    ASSERT_TRUE(plat::map_engine_path("C:/Engine/vm/7/E", &volume, false));
    plat::make_dirs(volume + "/docs");
    std::ofstream(volume + "/before.txt") << "kept";
    ASSERT_TRUE(c.uni_create_restore_point(12, "before the patch"));
    // The restore point just made is the last in the controller's records; its id is what the
    // commands below ask for.
    guid = plat::utf16_to_utf8(c.disks_info()._sn_records.back().instance_id);
    // The path is asked for again and the one from before the restore point is not reused. The
    // file written here must stay out of the lists below.
    ASSERT_TRUE(plat::map_engine_path("C:/Engine/vm/7/E", &volume, false));
    std::ofstream(volume + "/after.txt") << "new";
  }
  // Runs one listing and returns "name type" entries, sorted so that the order in the answer does
  // not matter. A failed command gives the single entry "failed", which keeps it apart from an
  // empty folder, and a missing list element reads as no entries.
  const auto listed = [&](int32_t type, const char* directory) {
    z_command_c c = request(type);
    c.data()->add_generic_value("p2v_snapshot_guid", guid.c_str());
    c.data()->add_generic_value("Reason", 6u);
    if (directory) c.data()->add_generic_value("Directory", directory);
    std::vector<std::string> names;
    if (!run(c)) return std::vector<std::string>{"failed"};
    xml_item_c* list = xml_tree_find_child("file_list", answer->data()->_get_generic_node());
    for (xml_item_c* e = list ? list->first_child_item() : nullptr; e; e = e->next_sibling_item())
      names.push_back(std::string(e->attribute_text("name")) + " " + e->attribute_text("type"));
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(listed(z_cmd::get_drives, nullptr), std::vector<std::string>{"E:/ drive"});
  // "after.txt" is absent although the disk held it last: the list shows the volume as it was at
  // the restore point.
  EXPECT_EQ(listed(z_cmd::get_file_list, "E:\\"), (std::vector<std::string>{"before.txt file", "docs dir"}));
  EXPECT_EQ(listed(z_cmd::get_file_list, "E:\\docs"), std::vector<std::string>{});
  // A path that climbs above the root of the drive fails as a whole; it is not cut back to the
  // root and listed.
  EXPECT_EQ(listed(z_cmd::get_file_list, "E:\\..\\..\\"), std::vector<std::string>{"failed"});
  // Lets go of the disk images and then of the service while the host root still exists; TearDown
  // takes that away afterwards.
  plat::storage::detach_all_images();
  release_vds_service();
}

// AssureVMBootableStart: the scenario's configuration as the management
// side sent it ("<tmp>/misc/<id>.vkf", used once), the machine named for
// the test; without the configuration nothing is registered or answered.
class p2v_bootable_start : public p2v_bootable {
 protected:
  void SetUp() override {
    p2v_bootable::SetUp();
    ASSERT_NE(generic_conf_test::shared_generic_conf(), nullptr);
    // A process-wide pointer to tables that reading a configuration uses. TearDown sets it back to
    // null, so it does not carry over to tests that do not want it.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  void TearDown() override {
    scenario_conf_env().index_tables = nullptr;
    p2v_bootable::TearDown();
  }
  // failover: the replica is the scenario's failover host; descendant: the
  // scenario's "DescendantID" (0: none).
  static std::string scenario_text(const std::string& vm_name, bool failover = false, uint32_t descendant = 0) {
    using builtin_scenario::data;
    // The platform, server, port and storage the machine is reached by, which a start takes from
    // here because its command does not carry them. "FailoverHost" is left out when not wanted,
    // not written as false.
    const std::string specific = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 (failover ? data("FailoverHost", "True", "Bool") : std::string()) +
                                 data("VirtualPlatformType", "Esx", "VirtualPlatformType") +
                                 data("VirtualPlatform", "esx1.test", "String") +
                                 data("VirtualPlatformPort", "443", "Number") + data("storage_id", "[ds1]", "String") +
                                 data("CPUInfo", "2", "String") + data("MemoryInfo", "1024", "String") +
                                 data("VirtualMachineName", vm_name, "String") + "</object>";
    ha_test::scenario_header_s h;
    h.id = 7;
    h.application = "FullSystem";
    const std::string body = descendant ? data("DescendantID", std::to_string(descendant), "Number") : "";
    // Host 2 is nested in host 1, so 1 is the master and 2 the replica. The properties hang on
    // host 2, the "HostIndex" the commands name.
    return ha_test::scenario_file(h, body, ha_test::repl_node(1, "", ha_test::repl_node(2, "", specific)));
  }
  std::string sent_file() const {
    char tmp[4096] = "";
    utl_n::get_tmp_dir(tmp);
    return std::string(tmp) + "/misc/7.vkf";
  }
  // Has to be called again before each command that needs a configuration, because loading a sent
  // file removes it.
  void send_scenario(const std::string& vm_name, bool failover = false, uint32_t descendant = 0) {
    plat::make_dirs(std::filesystem::path(sent_file()).parent_path().string());
    std::ofstream(sent_file()) << scenario_text(vm_name, failover, descendant);
  }
  // Unlike request() it names only the scenario and the host.
  static z_command_c start() {
    z_command_c c(z_cmd::assure_vm_bootable_start, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    c.data()->add_generic_value("ScenarioID", 7u);
    c.data()->add_generic_value("HostIndex", 2ull);
    return c;
  }
};

TEST_F(p2v_bootable_start, TheMachineIsNamedForTheTestFromTheHostOrTheMaster) {
  // The name is the machine's own name, "_custom_" and the number of the host it came from.
  // "web01" is set on host 2 and gives "web01_custom_2"; with an empty name there, the master's is
  // taken with the master's number, "h1_custom_1".
  for (const auto& [name, expected] : {std::pair<std::string, std::string>{"web01", "web01_custom_2"},
                                       std::pair<std::string, std::string>{"", "h1_custom_1"}}) {
    send_scenario(name);
    // Set up before the load so that a failure can print what was traced during it.
    trace_capture_c trace;
    std::unique_ptr<scenario_conf_c> conf = rep_comm_exec_n::_load_scenario_conf_by_id(7);
    ASSERT_NE(conf, nullptr) << trace.text() << sent_file();
    EXPECT_EQ(rep_comm_exec_n::bootable_vm_name(*conf, 2), expected);
    // The load has used the sent file up.
    EXPECT_FALSE(std::filesystem::exists(sent_file()));
  }
}

TEST_F(p2v_bootable_start, AStartRunsTheReplicaMachineRoadOrIsRefused) {
  scenario_file(3);
  // No configuration: nothing registered, nothing answered.
  EXPECT_FALSE(run(start()));
  EXPECT_FALSE(result());
  EXPECT_EQ(scenario_op_lock_c::registered(7, 2), 0);

  // Another start holds the scenario and host: refused, its registration kept.
  send_scenario("web01");
  {
    scenario_op_lock_c first(7, 2, z_cmd::assure_vm_bootable_start, true);
    EXPECT_FALSE(run(start()));
    EXPECT_FALSE(result());
    EXPECT_EQ(scenario_op_lock_c::registered(7, 2), int32_t(z_cmd::assure_vm_bootable_start));
  }
  // The machine made ready under the test's name; the replica here has no
  // system to fix up, so the start fails with 512.
  send_scenario("web01");
  // Emptied so that the name found below can only come from this start.
  _world->clear_journal();
  // The command counts as carried out although the start itself failed; the failure is told by
  // Result 512 and not by the return value.
  EXPECT_TRUE(run(start()));
  EXPECT_EQ(result(), 512);
  EXPECT_EQ(text("Message"), "");
  EXPECT_NE(_world->journal().find("web01_custom_2"), std::string::npos) << _world->journal();
  EXPECT_EQ(scenario_op_lock_c::registered(7, 2), 0);
}

// Without a sent file the engine's stored configuration of the scenario is
// taken (the first whose name begins with its number) and kept.
TEST_F(p2v_bootable_start, TheStoredConfigurationStandsInForAMissingSentOne) {
  // The folder of stored configurations depends on the engine's port, so it is worked out from the
  // same setting, with 25000 when the setting is absent.
  cfg_value_c* port = cfg_find_value("Port", nullptr);
  std::string dir;
  ASSERT_TRUE(plat::map_engine_path(replicators_repository_c::config_dir(port ? port->as_ushort() : 25000), &dir));
  plat::make_dirs(dir);
  // Two near misses: scenario 71, whose name also begins with a 7, and a folder whose name would
  // fit. With only these there, nothing may be loaded.
  std::ofstream(dir + "/71_2.vkf") << scenario_text("other");
  plat::make_dirs(dir + "/7_0.vkf");
  EXPECT_EQ(rep_comm_exec_n::_load_scenario_conf_by_id(7), nullptr);
  std::ofstream(dir + "/7_2.vkf") << scenario_text("stored");
  std::unique_ptr<scenario_conf_c> conf = rep_comm_exec_n::_load_scenario_conf_by_id(7);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(rep_comm_exec_n::bootable_vm_name(*conf, 2), "stored_custom_2");
  // A stored configuration stays after loading, where a sent one is removed.
  EXPECT_TRUE(std::filesystem::exists(dir + "/7_2.vkf"));
  // A sent file comes first.
  send_scenario("sent");
  conf = rep_comm_exec_n::_load_scenario_conf_by_id(7);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(rep_comm_exec_n::bootable_vm_name(*conf, 2), "sent_custom_2");
  EXPECT_FALSE(std::filesystem::exists(sent_file()));
}

// The connection of the scenario's descendant (its master object here, as
// the management side that runs it reached it), which keeps what it hears.
class descendant_peer_c : public z_sender_c {
 public:
  descendant_peer_c() : z_sender_c(rep_router_c::papa_of_master, z_connect_data_c::prod_replication, 0) {}
  // Called by the connection while the test reads from its own thread, hence the lock. Only the
  // ids of notifications are kept; other commands are accepted and forgotten, and no answer object
  // is returned.
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    notif_message_c m;
    if (!command.is_answer() && command.get_type() == z_cmd::notification && m.from_z(*command.data())) {
      std::lock_guard<std::mutex> l(_lock);
      _heard.push_back(m.id());
    }
    return true;
  }
  // Swaps the list out, so a call returns what arrived since the one before and the cases do not
  // see each other's messages.
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> l(_lock);
    std::vector<std::string> out;
    out.swap(_heard);
    return out;
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _heard;
};

// Scenario connections reach the repository's objects, as at the engine's
// port; the control service's connections a recording receiver each.
class scenario_listener_c : public z_connection_manager_c {
 public:
  explicit scenario_listener_c(replicators_repository_c& repository) : _repository(repository) {
    // Started in the body and not in the initializer list, so the members declared after
    // _accepting exist before the thread can use them. The callback hands the port that was opened
    // to _listening.
    _accepting = std::thread([this, told = _listening.callback()] { receiver_manager()->start_accept(0, told); });
  }
  // The order matters: accepting is stopped and its thread joined, then handshakes under way are
  // waited for, because one of them may still add a recorder. Only then are the recorders
  // destroyed.
  ~scenario_listener_c() override {
    receiver_manager()->_interrupt();
    _accepting.join();
    receiver_manager()->wait_for_handshakes();
    std::lock_guard<std::mutex> l(_lock);
    _services.clear();
  }
  // Scenario connections go to the repository's receiver for their configuration and host, and
  // control-service connections get a new recorder; other kinds are turned down with null. The
  // recorder stays owned by _services, so the pointer returned is valid until the destructor
  // clears the list.
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool*) override {
    if (cd.prod == z_connect_data_c::prod_replication) return _repository.get_receiver(cd.cfg_id, cd.host_id);
    if (cd.prod != z_connect_data_c::prod_mng_comm) return nullptr;
    std::lock_guard<std::mutex> l(_lock);
    _services.push_back(std::make_unique<recorder_c>(*this));
    return _services.back().get();
  }
  uint16_t port() { return _listening.port(); }
  // What the control service heard since the last call.
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> l(_lock);
    std::vector<std::string> out;
    out.swap(_heard);
    return out;
  }
  // The control-service document naming this listener.
  std::string cs_document() {
    // The IP is the loopback address written as one decimal number.
    return "<?xml version=\"1.0\"?><zk_control_services><cs_ip_list><cs_ip IP=\"2130706433\" Port=\"" +
           std::to_string(port()) + "\" object_type=\"True\"/></cs_ip_list></zk_control_services>";
  }

 private:
  class recorder_c : public z_receiver_c {
   public:
    explicit recorder_c(scenario_listener_c& owner)
        : z_receiver_c(1, z_connect_data_c::prod_management, 0, false), _owner(owner) {
      set_logon_gate(false);
    }
    // Shut down here, while the override and the _owner reference still exist; by the time the
    // base destructor ran, this part of the object would be gone.
    ~recorder_c() override { shutdown(); }
    bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
      *answer = command.create_answer(command.from_id());
      notif_message_c m;
      if (command.get_type() == z_cmd::notification && m.from_z(*command.data())) {
        std::lock_guard<std::mutex> l(_owner._lock);
        // Id and text joined by one space. An id has seven characters, which is why the tests
        // compare the first eight, such as "IR06022 ".
        _owner._heard.push_back(m.id() + " " + m.message());
      }
      return true;
    }

   private:
    scenario_listener_c& _owner;
  };
  replicators_repository_c& _repository;
  ha_test::listening_c _listening;
  std::thread _accepting;
  std::mutex _lock;
  std::vector<std::unique_ptr<recorder_c>> _services;
  std::vector<std::string> _heard;
};

// The messages of a start, stop or clean-up on the failover replica of a
// Regular scenario go first over its descendant's connection; on any other
// host, without the descendant here, or without the configuration, over the
// control services named (none answers here) while the machine is stopped all
// the same.
TEST_F(p2v_bootable_start, MessagesTakeTheDescendantsConnectionOnTheFailoverReplica) {
  scenario_file(3);
  replicators_repository_c repository;
  // The engine's repository is replaced for this test, so commands and incoming connections use
  // the same local one. The old pointer must be put back before the local repository goes.
  replicators_repository_c* before = engine_env().repository.exchange(&repository);
  {
    scenario_listener_c listener(repository);
    const uint16_t port = listener.port();
    ASSERT_NE(port, 0);
    // Declared after the listener, so it is destroyed before it.
    descendant_peer_c peer;
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    // Configuration 8 on host 1 is the descendant the cases name. The connection reaches the
    // repository through the listener, and the check after it proves that the replicator is there.
    cd.cfg_id = 8;
    cd.host_id = 1;
    ASSERT_EQ(peer.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
    ASSERT_NE(repository.get_replicator(8, 1), nullptr);
    // A control service where nobody listens.
    const std::string nobody = "<?xml version=\"1.0\"?><zk_control_services><cs_ip_list><cs_ip IP=\"2130706433\" Port=\"1\" "
                               "object_type=\"True\"/></cs_ip_list></zk_control_services>";
    struct case_s {
      int32_t type;
      bool sent, failover;
      uint32_t descendant;
      // The first and the last message heard on the connection ("": none).
      std::string first, last;
    };
    // The first case meets all conditions and is heard from its first to its last message. The
    // next three each take one away: the failover host, a descendant that is present (9 is not),
    // and the configuration. The last two repeat the full set for a start and a clean-up.
    const std::vector<case_s> cases = {
        {z_cmd::assure_vm_bootable_stop, true, true, 8, "IR06032", "IR06033"},
        {z_cmd::assure_vm_bootable_stop, true, false, 8, "", ""},
        {z_cmd::assure_vm_bootable_stop, true, true, 9, "", ""},
        {z_cmd::assure_vm_bootable_stop, false, true, 8, "", ""},
        // The replica here has no system to fix up: the start fails.
        {z_cmd::assure_vm_bootable_start, true, true, 8, "IR06034", "ER09302"},
        {z_cmd::cleanup_cloud_resources, true, true, 8, "IR06037", "IR06038"},
    };
    for (const case_s& c : cases) {
      const std::string what = std::to_string(c.type) + (c.sent ? " sent" : " none") +
                               (c.failover ? " failover " : " other ") + std::to_string(c.descendant);
      replica_machine(true);
      // The case without a configuration counts on the command before it having used up the file
      // sent then.
      if (c.sent) send_scenario("web01", c.failover, c.descendant);
      z_command_c command = c.type == z_cmd::assure_vm_bootable_start ? start() : request(c.type);
      command.data()->add_generic_value("IpString", nobody.c_str());
      run(command);
      // Each message was answered by the peer before the handler went on.
      const std::vector<std::string> heard = peer.heard();
      // Only the first and the last message are compared; those in between are free to change.
      EXPECT_EQ(heard.empty() ? "" : heard.front(), c.first) << what;
      EXPECT_EQ(heard.empty() ? "" : heard.back(), c.last) << what;
      // Holds for the silent cases too: where the messages go has no influence on the stop.
      if (c.type == z_cmd::assure_vm_bootable_stop) EXPECT_EQ(result(), 128) << what;
      EXPECT_EQ(scenario_op_lock_c::registered(7, 2), 0) << what;
    }
    peer.duplex()->disconnect();
  }
  // The pointer is put back first, so the engine no longer refers to the local repository when
  // that is released.
  engine_env().repository.store(before);
  repository.release();
}

// The refusals as the control service hears them: without the configuration
// the start tells "ER09303" before any registration; another operation's
// registration gives "WM04500" with both operations' texts (none for a type
// without a text); the scenario running here gives "WM04505". Nothing is
// answered; a stop without the configuration still finds the machine stopped.
TEST_F(p2v_bootable_start, TheControlServiceHearsWhyAStartOrStopIsRefused) {
  scenario_file(3);
  replica_machine(false);
  replicators_repository_c repository;
  replicators_repository_c* before = engine_env().repository.exchange(&repository);
  {
    scenario_listener_c listener(repository);
    ASSERT_NE(listener.port(), 0);
    const std::string cs = listener.cs_document();
    const std::string start_text = message_c("CMD0102").text(), stop_text = message_c("CMD0103").text();
    const std::string run_text = message_c("CMD0001").text();
    // For commands that must be refused: checks that they fail without a "Result" and returns what
    // the control service heard, which empties the list for the next call.
    const auto ask = [&](z_command_c command, bool sent) {
      if (sent) send_scenario("web01");
      command.data()->add_generic_value("IpString", cs.c_str());
      EXPECT_FALSE(run(command));
      EXPECT_FALSE(result());
      return listener.heard();
    };
    // Looks for a whole line anywhere in the list, since other messages may come with it.
    const auto has = [](const std::vector<std::string>& heard, const std::string& line) {
      return std::find(heard.begin(), heard.end(), line) != heard.end();
    };
    std::vector<std::string> heard;
    {
      scenario_op_lock_c other(7, 2, z_cmd::assure_vm_bootable_start, true);
      // Both reasons for a refusal apply here, a missing configuration and a registered start.
      // Hearing "ER09303" and not "WM04500" shows that the configuration is looked for first.
      heard = ask(start(), false);
      ASSERT_EQ(heard.size(), 2u) << testing::PrintToString(heard);
      EXPECT_EQ(heard[0].substr(0, 8), "IR06022 ");
      EXPECT_EQ(heard[1], std::string("ER09303 ") + message_c("ER09303").text());
      heard = ask(start(), true);
      // The operation asked for and the one in the way are both starts, so the same text stands in
      // both places.
      EXPECT_TRUE(has(heard, std::string("WM04500 ") +
                                 (message_c("WM04500") << start_text.c_str() << start_text.c_str()).text()))
          << testing::PrintToString(heard);
      EXPECT_EQ(scenario_op_lock_c::registered(7, 2), int32_t(z_cmd::assure_vm_bootable_start));
    }
    {
      scenario_op_lock_c run_of_scenario(7, 2, 1, true);
      heard = ask(request(z_cmd::assure_vm_bootable_stop), true);
      // The refused operation is named first, the holder second.
      EXPECT_TRUE(has(heard, std::string("WM04500 ") +
                                 (message_c("WM04500") << stop_text.c_str() << run_text.c_str()).text()))
          << testing::PrintToString(heard);
    }
    {
      scenario_op_lock_c untitled(7, 2, 50, true);
      heard = ask(request(z_cmd::assure_vm_bootable_stop), true);
      // Type 50 has no text to name the holder by, so only the opening message is heard; the stop
      // is refused all the same.
      ASSERT_EQ(heard.size(), 1u) << testing::PrintToString(heard);
      EXPECT_EQ(heard[0].substr(0, 8), "IR06023 ");
    }
    replicator_c* here = repository.create_replicator(7, 2);
    // Taken out of the executor pool, so the object is only there to be found; its running state
    // is then set by hand.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, here->thread_provider());
    here->stats.set_state(scenario_stats_c::st_running, false);
    heard = ask(request(z_cmd::assure_vm_bootable_stop), true);
    EXPECT_TRUE(has(heard, std::string("WM04505 ") + message_c("WM04505").text())) << testing::PrintToString(heard);
    // This refusal comes from the running scenario and not from a holder, and it leaves no
    // registration behind.
    EXPECT_EQ(scenario_op_lock_c::registered(7, 2), 0);
    // Back to stopped, or the last stop would be refused for the same reason.
    here->stats.set_state(scenario_stats_c::st_stop, false);
    // No configuration: the stop goes on and finds the machine stopped.
    z_command_c stop = request(z_cmd::assure_vm_bootable_stop);
    stop.data()->add_generic_value("IpString", cs.c_str());
    EXPECT_TRUE(run(stop));
    EXPECT_EQ(result(), 256);
    heard = listener.heard();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().substr(0, 8), "IR06033 ") << testing::PrintToString(heard);
  }
  engine_env().repository.store(before);
  repository.release();
}

}  // namespace
