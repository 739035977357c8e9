// The disks-information store of a scenario: its file, its snapshot records
// and volume look-ups, the network mapping file and the auto-mount switch.
#include <gtest/gtest.h>

#include "full_system/hyperv_p2v_hooks.h"
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "full_system/p2v_common_def.h"
#include "ha_core/vm_network_mapping.h"
#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "trace_capture_scope.h"
#include "utl/message.h"

namespace {

p2v::snapshot_s record(const std::u16string& id, const std::u16string& name = u"") {
  p2v::snapshot_s s;
  s.instance_id = id;
  s.name = name;
  return s;
}

p2v::vvolume_info volume(char16_t letter, const std::u16string& name, bool is_protected = true) {
  p2v::vvolume_info v;
  v.driver_letter = letter;
  v.name = name;
  v.guid = name;
  v.is_protected = is_protected;
  return v;
}

class p2v_store : public host_root_fixture {
 protected:
  std::string text(const std::string& host_path) const {
    std::ifstream in(host_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(p2v_store, SavedWholeAndLoadedBack) {
  p2v::p2v_disks_info info;
  info._sn_records = {record(u"a"), record(u"b")};
  info._master_disks_info = std::make_unique<p2v::p2v_disks_info>();
  plat::make_dirs(host("fs"));
  ASSERT_TRUE(info.save_disks_info(u"C:/fs/7.dat"));
  struct stat st {};
  ASSERT_EQ(::stat(host("fs/7.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p2v::p2v_disks_info back;
  ASSERT_TRUE(back.load_disks_info(u"C:/fs/7.dat"));
  EXPECT_EQ(back._sn_records.size(), 2u);
  EXPECT_TRUE(back._master_disks_info);
  trace_capture_c trace;
  EXPECT_FALSE(back.load_disks_info(u"C:/fs/none.dat"));
  EXPECT_TRUE(trace.holds("Fail to open output file C:/fs/none.dat to deserialize"));
}

TEST_F(p2v_store, SnapshotListNamesTheCurrentState) {
  p2v::p2v_disks_info info;
  info._vm_record = record(u"vm");
  std::vector<p2v::snapshot_s> list = info.get_snapshot_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].last_synced);
  EXPECT_FALSE(list[0].last_reverted);
  EXPECT_EQ(plat::utf16_to_utf8(list[0].name), message_c("IG03302").text());

  info._sn_records = {record(u"s1", u"Monday"), record(u"s2")};
  info._last_snapshot_id = u"last";
  info._last_vm_record = record(u"last");
  info._last_reverted_id = u"s1";
  list = info.get_snapshot_list();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2].instance_id, u"last");
  EXPECT_TRUE(list[2].last_synced);
  EXPECT_FALSE(list[3].last_synced);
  EXPECT_TRUE(list[3].last_reverted);
  message_c named("IG03303");
  named << "Monday";
  EXPECT_EQ(plat::utf16_to_utf8(list[3].name), named.text());
}

TEST_F(p2v_store, RecordLookUpsFollowTheirOrder) {
  p2v::p2v_disks_info info;
  info._vm_record = record(u"vm");
  info._sn_records = {record(u"s1"), record(u"s1", u"second")};
  info._last_vm_record = record(u"s1", u"last");
  std::u16string id = u"untouched";
  EXPECT_FALSE(info.get_current_snapshot_name(id));
  EXPECT_EQ(id, u"untouched");
  info.set_snapshot_mounted(u"s1", true);
  EXPECT_TRUE(info._sn_records[0].mounted);
  EXPECT_FALSE(info._sn_records[1].mounted);
  ASSERT_TRUE(info.get_current_snapshot_name(id));
  EXPECT_EQ(id, u"s1");

  p2v::snapshot_s found;
  ASSERT_TRUE(info.find_snapshot(u"s1", found, true));
  EXPECT_EQ(found.name, u"last");
  ASSERT_TRUE(info.find_snapshot(u"s1", found, false));
  EXPECT_EQ(found.name, u"");
  // The last state counts only while _last_snapshot_id is set.
  info._last_vm_record = record(u"only-last");
  EXPECT_FALSE(info.find_snapshot(u"only-last", found, false));
  info._last_snapshot_id = u"x";
  EXPECT_TRUE(info.find_snapshot(u"only-last", found, false));

  info._vsys_info.disks.resize(1);
  EXPECT_EQ(info.get_vdisks_info(u""), &info._vsys_info.disks);
  trace_capture_c trace;
  EXPECT_TRUE(info.get_vdisks(u"").empty());
  EXPECT_TRUE(trace.holds("cannot get virtual disk file list of specified GUID ."));
  EXPECT_EQ(info.get_vdisks_info(u"nothing"), nullptr);
}

TEST_F(p2v_store, ResetDeletesEachRestorePointsDifferencingDisksUpToAnotherKind) {
  for (const char* f : {"vm/a.avhd", "vm/b.avhd", "vm/c.vhd", "vm/d.avhd"}) {
    plat::make_dirs(host("vm"));
    put(f, "x");
  }
  p2v::p2v_disks_info info;
  info._vdisk_map = {{1, u"C:\\vm\\X01.vhd"}, {0, u"C:\\vm\\X00.vhd"}};
  info._sn_records = {record(u"s1"), record(u"s2")};
  info._sn_records[0].vhd_files = {u"C:/vm/a.avhd", u"C:\\vm\\b.avhd", u"C:\\vm\\c.vhd", u"C:\\vm\\d.avhd"};
  info._sn_records[1].vhd_files = {u"/etc/shadow.avhd"};  // no drive path: never a file of ours
  info.reset_snapshot_records();
  EXPECT_FALSE(exists(host("vm/a.avhd")));
  EXPECT_FALSE(exists(host("vm/b.avhd")));
  EXPECT_TRUE(exists(host("vm/c.vhd")));
  EXPECT_TRUE(exists(host("vm/d.avhd")));
  EXPECT_TRUE(info._sn_records.empty());
  EXPECT_EQ(info._last_vm_record.instance_id, u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(info._last_vm_record.vhd_files, (std::vector<std::u16string>{u"C:\\vm\\X00.vhd", u"C:\\vm\\X01.vhd"}));
  EXPECT_TRUE(info._last_vm_record.vm_registered);

  trace_capture_c trace;
  info.remove_oldest_snapshot();
  EXPECT_TRUE(trace.holds("The snapshot record should not be zero!"));
}

TEST_F(p2v_store, VolumeKeysByLetterRootOrGuidPath) {
  p2v::p2v_disks_info info;
  info._vsys_info.disks.resize(1);
  const std::u16string path = u"\\\\?\\Volume{6B29FC40-CA47-1067-B31D-00DD010662DA}\\";
  info._vsys_info.disks[0].volume_info = {volume(u'C', u"\\\\?\\Volume{AAAAAAAA-CA47-1067-B31D-00DD010662DA}\\"),
                                          volume(u'D', path), volume(u'E', u"e", false)};
  struct {
    std::u16string key;
    char16_t found;  // 0: none
  } cases[] = {{u"c:\\", u'C'}, {u"C", u'C'}, {u"d:", u'D'},
               {u"\\\\?\\volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\", u'D'}, {u"e", 0}, {u"z", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(c.key));
    p2v::vvolume_info out;
    EXPECT_EQ(info.find_volume_info(u"", c.key, out), c.found != 0);
    if (c.found) EXPECT_EQ(out.driver_letter, c.found);
  }
  // The system record's look-up takes a letter alone.
  p2v::vvolume_info out;
  EXPECT_TRUE(info._vsys_info.find_volume_info(u"c", out));
  EXPECT_FALSE(info._vsys_info.find_volume_info(u"c:", out));
  EXPECT_TRUE(info._vsys_info.find_volume_info(path, out));
  EXPECT_EQ(out.driver_letter, u'D');
}

TEST_F(p2v_store, NetworkMappingFileHoldsThePlatformAndTheAdapters) {
  plat::make_dirs(host("vm"));
  ASSERT_TRUE(p2v::save_network_mapping_to_file(u"C:/vm/p2v_config.dat", {}, 5));
  EXPECT_EQ(text(host("vm/p2v_config.dat")), std::string("\x05\x00\x00\x00\x00\x00", 6));
  vm_network_mapping_s m;
  m.network = "Replica LAN";
  m.mac_address = "00:15:5d:01:02:03";
  m.use_dhcp = true;
  m.ip_addresses = {"10.1.1.5"};
  ASSERT_TRUE(p2v::save_network_mapping_to_file(u"C:/vm/p2v_config.dat", {m}, 0));
  p2v::p2v_config_info read;
  size_t pos = 0;
  const std::string bytes = text(host("vm/p2v_config.dat"));
  ASSERT_TRUE(read.deserialize(bytes, pos));
  EXPECT_EQ(pos, bytes.size());
  ASSERT_EQ(read.adapters.adapters.size(), 1u);
  EXPECT_EQ(read.adapters.adapters[0].adapter_id, u"Replica LAN");
  EXPECT_EQ(read.adapters.adapters[0].mac_address, u"00:15:5d:01:02:03");
  EXPECT_TRUE(read.adapters.adapters[0].use_dhcp);
  EXPECT_EQ(read.adapters.adapters[0].ip_addresses, std::vector<std::u16string>{u"10.1.1.5"});
}

// The Hyper-V injection's hook writes the same file from its adapter records.
TEST_F(p2v_store, TheHyperVHookWritesTheMappingFile) {
  plat::make_dirs(host("vm"));
  hyperv_mng_n::guest_ip_settings_s s;
  s.keep_master_settings = true;
  s.network = "LAN";
  s.ip_addresses = {"10.1.1.6"};
  hyperv_p2v_hooks_c hooks;
  ASSERT_TRUE(hooks.save_network_mapping(u"C:/vm/hyperv_config_forward.dat", {s, {}}, 5));
  p2v::p2v_config_info read;
  size_t pos = 0;
  const std::string bytes = text(host("vm/hyperv_config_forward.dat"));
  ASSERT_TRUE(read.deserialize(bytes, pos));
  EXPECT_EQ(read.platform_type, 5);
  ASSERT_EQ(read.adapters.adapters.size(), 2u);
  EXPECT_TRUE(read.adapters.adapters[0].same_ip_as_master);
  EXPECT_FALSE(read.adapters.adapters[1].same_ip_as_master);
  EXPECT_EQ(read.adapters.adapters[0].ip_addresses, std::vector<std::u16string>{u"10.1.1.6"});
}

class p2v_automount : public p2v_store {
 protected:
  void SetUp() override {
    p2v_store::SetUp();
    ASSERT_TRUE(plat::map_engine_path(plat::system_directory() + "\\diskpart.exe", &_diskpart));
    plat::make_dirs(_diskpart.substr(0, _diskpart.rfind('/')));
    {
      std::ifstream double_tool(AUTOMOUNT_TOOL_DOUBLE_PATH, std::ios::binary);
      std::ofstream(_diskpart, std::ios::binary | std::ios::trunc) << double_tool.rdbuf();
    }
    ASSERT_EQ(::chmod(_diskpart.c_str(), 0755), 0);
  }
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::ifstream log(_diskpart + ".log");
    for (std::string l; std::getline(log, l);) lines.push_back(l);
    return lines;
  }
  void exit_with(int code) { std::ofstream(_diskpart + ".exit", std::ios::trunc) << code; }
  std::string _diskpart;
};

constexpr const char* disable_run = "/s|C:/work/NoAutoMount|automount disable\\r\\nautomount scrub";
constexpr const char* enable_run = "/s|C:/work/NoAutoMount|automount enable";

TEST_F(p2v_automount, TheSwitchIsUndoneOnEveryRoad) {
  const auto leave_early = [](bool do_throw) {
    p2v::automount_checker_c off(u"C:/work/");
    if (do_throw) throw std::runtime_error("attach failed");
  };
  EXPECT_THROW(leave_early(true), std::runtime_error);
  leave_early(false);
  EXPECT_EQ(runs(), (std::vector<std::string>{disable_run, enable_run, disable_run, enable_run}));
  EXPECT_FALSE(exists(host("work/NoAutoMount")));
}

TEST_F(p2v_automount, AFailedDiskpartKeepsItsScript) {
  exit_with(1);
  trace_capture_c trace;
  EXPECT_FALSE(p2v::disable_volume_auto_mount_on_win2k8(u"C:/work/", true));
  EXPECT_TRUE(trace.holds("Disable auto mount execute command failure. cmd diskpart /s \"C:/work/NoAutoMount\", error : 1"));
  EXPECT_TRUE(exists(host("work/NoAutoMount")));
}

TEST_F(p2v_automount, TwoHoldersNeverInterleave) {
  std::thread other([] { p2v::automount_checker_c off(u"C:/work/"); });
  { p2v::automount_checker_c off(u"C:/work/"); }
  other.join();
  EXPECT_EQ(runs(), (std::vector<std::string>{disable_run, enable_run, disable_run, enable_run}));
}

}  // namespace
