// A bare-metal restore across real engine processes: the replica host's
// engine keeps the full-system scenario's metadata, the restored machine's
// engine (inside Windows PE, two blank disks) is asked for a mapping of that
// layout and then lays its disks out; sfdisk reads the result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "executor/p2v_layout_xml.h"
#include "full_system/p2v_common_def.h"
#include "full_system/p2v_controller.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/sspi.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "run_program.h"
#include "test_kdc.h"
#include "ticket_logon.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

// The narrow and the UTF-16 constant spell one password. The local accounts take the UTF-16 form,
// the KDC principal and the ticket log-on the narrow one, so a change to either has to be made in
// both.
constexpr const char16_t* restore_pw16 = u"Restore-Pass-Word-47";
constexpr const char* restore_pw = "Restore-Pass-Word-47";

// A file that cannot be opened gives an empty string and no failure, so the engine's log can be
// added to an assertion message whether or not there is one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before an engine process is started to read it.
void spill(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What the program wrote, its errors after its output.
std::string output_of(const std::vector<std::string>& argv) {
  std::string out, err;
  ha_test::run_output(argv, &out, &err);
  return out + err;
}

// Both engines get their own root below _root and share the one KDC. The helpers prepare a root by
// pointing the platform layer at it with set_host_root and put _root back before they end.
class p2v_restore_e2e : public host_root_fixture {
 protected:
  // An engine on its own root with alice as a user of full rights.
  ha_test::process_c start(const std::string& name, uint16_t port, std::string& spn) {
    const std::string root = _root + "/" + name;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/services").c_str(), 0755);
    spill(root + "/services/backend", "standin\n");
    spill(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\n");
    spill(root + "/mess.txt", slurp(PROJECT_MESS_TXT));
    // The account and group calls below take no root argument, so the host root has to be switched
    // first. The key table path is also asked for before the switch back, because it takes no root
    // either.
    plat::set_host_root(root);
    plat::domain_config_s c;
    c.computer = name;
    c.dns_host = name + ".test";
    EXPECT_TRUE(plat::set_domain_config(c));
    EXPECT_EQ(plat::net_user_add(nullptr, u"alice", restore_pw16, plat::UF_NORMAL_ACCOUNT), 0u);
    EXPECT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
    EXPECT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), 0u);
    spn = plat::engine_spn(port);
    EXPECT_TRUE(kdc.add_service(spn, plat::engine_key_table_path()));
    plat::set_host_root(_root);
    ha_test::launch_s launch;
    launch.program = HAENGINE_PATH;
    launch.args = {"-p", std::to_string(port)};
    launch.root = root;
    // kdc.dir() is common to both engines, so the cache file carries the engine's name to keep
    // their Kerberos tickets apart.
    launch.env = {"KRB5CCNAME=FILE:" + kdc.dir() + "/" + name + ".ccache"};
    return ha_test::start_engine(launch);
  }
  // The scenario's metadata where the replica host's engine keeps it: a BIOS
  // machine with one MBR disk, its system volume (64 MiB) and a data volume.
  void replica_metadata(const std::string& root) {
    p2v::p2v_disks_info info;
    p2v::vdisk_info d;
    d.partition_style = 1;
    d.bytes_per_sector = 512;
    d.mbr.assign(512, char(0xAB));
    const char16_t* names[] = {u"\\\\?\\Volume{11111111-0000-0000-0000-000000000000}\\",
                               u"\\\\?\\Volume{22222222-0000-0000-0000-000000000000}\\"};
    const int64_t sizes[] = {64 << 20, 32 << 20};
    // The first volume starts at 1 MiB, which is sector 1048576 / 512 = 2048, the start the test
    // later looks for in sfdisk's output. The second follows directly at 1 + 64 = 65 MiB.
    int64_t at = 1 << 20;
    for (int i = 0; i < 2; ++i) {
      p2v::vvolume_info v;
      v.name = names[i];
      v.vds_guid = i ? u"{2}" : u"{1}";
      v.volume_size = sizes[i];
      v.is_protected = true;
      v.is_system = v.is_boot = i == 0;
      v.driver_letter = char16_t(u'C' + i);
      v.fs_type = 4;
      d.volume_info.push_back(v);
      p2v::disk_extent_info e;
      e.type = 2;
      // An extent finds its volume through this id, so it must equal the vds_guid of the volume
      // pushed just before.
      e.volume_id = v.vds_guid;
      e.offset = e.partition_offset = at;
      e.size = e.partition_size = sizes[i];
      e.mbr_partition_type = 7;
      d.extent_info.push_back(e);
      at += sizes[i];
    }
    info._vsys_info.disks.push_back(d);
    plat::set_host_root(root);
    std::string dir;
    const std::u16string folder = vm_folder(root);
    EXPECT_TRUE(plat::map_engine_path(plat::utf16_to_utf8(folder), &dir));
    plat::make_dirs(dir);
    // The result is kept and asserted only after the host root is back at _root, since a failing
    // ASSERT_TRUE leaves the function at once.
    const bool saved = p2v_controller::save_disks_info(u"7", folder, info);
    plat::set_host_root(_root);
    ASSERT_TRUE(saved);
  }
  // The engine's scenario folder: "<program folder>\vm\7\", the program's
  // folder being its host root.
  static std::u16string vm_folder(const std::string& root) {
    std::u16string f;
    // A root of "/tmp/r" gives "\tmp\r\vm\7\". The 7 is the scenario id, which save_disks_info and
    // the "ScenarioID" in ask repeat. Widening char by char holds for ASCII paths.
    for (char c : root + "/vm/7/") f += c == '/' ? u'\\' : char16_t(c);
    return f;
  }
  int log_on(z_sender_c& sender, const std::string& spn) {
    return ha_test::ticket_logon(sender, kdc, "alice", restore_pw, spn);
  }
  static bool connect(z_sender_c& sender, uint16_t port) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    return sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false) == zknet_ok;
  }
  // One command; its "Result" (-1: none) and the text of name.
  static int ask(z_sender_c& sender, int32_t type, std::initializer_list<std::pair<const char*, std::string>> values,
                 const char* name = nullptr, std::string* text = nullptr) {
    z_command_c request(type, 'R', 1);
    request.data()->add_generic_value("ScenarioID", "7");
    request.data()->add_generic_value("HostIndex", 2ull);
    for (const auto& [n, v] : values) request.data()->add_generic_value(n, v.c_str());
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(request, &answer), zknet_ok);
    if (name && text) {
      utl_stream_c t;
      *text = answer.data()->get_generic_value(name, t) && t.c_str() ? t.c_str() : "";
    }
    // Three outcomes are kept apart: 1 for true, 0 for false and -1 when the answer has no
    // "Result" value.
    bool r = false;
    return answer.data()->get_generic_value("Result", r) ? int(r) : -1;
  }
  test_kdc_c kdc;
};

}  // namespace

TEST_F(p2v_restore_e2e, TheReplicasLayoutIsMappedAndWrittenOnTheRestoredMachine) {
  ASSERT_TRUE(kdc.start("HA.TEST"));
  ASSERT_TRUE(kdc.add_user("alice", restore_pw));
  const uint16_t replica_port = ha_test::free_port(), restored_port = ha_test::free_port();
  std::string replica_spn, restored_spn;
  const std::string restored_root = _root + "/RESTORED";
  ::mkdir(restored_root.c_str(), 0755);
  ::mkdir((restored_root + "/storage").c_str(), 0755);
  for (int n = 0; n < 2; ++n) {
    std::ofstream img(restored_root + "/storage/disk" + std::to_string(n) + ".img");
    img.close();
    // The stream creates the empty file and truncate stretches it to 256 MiB. The layout needs 1 +
    // 64 + 32 = 97 MiB, so it fits on one disk.
    ASSERT_EQ(::truncate((restored_root + "/storage/disk" + std::to_string(n) + ".img").c_str(), 256 << 20), 0);
  }
  spill(restored_root + "/host_facts.cfg", "version = 6.2.9200\nwinpe_version = 4.0\nfirmware = bios\n");
  ::mkdir((_root + "/REPLICA").c_str(), 0755);
  replica_metadata(_root + "/REPLICA");
  // A fatal assertion inside replica_metadata returns from that helper alone, so the test has to
  // stop itself here.
  if (HasFatalFailure()) return;
  ha_test::process_c replica = start("REPLICA", replica_port, replica_spn);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  ha_test::process_c restored = start("RESTORED", restored_port, restored_spn);
  ASSERT_TRUE(restored.ready()) << restored.failure();

  z_sender_c to_replica(3, z_connect_data_c::prod_management, 0);
  ASSERT_TRUE(connect(to_replica, replica_port));
  ASSERT_EQ(log_on(to_replica, replica_spn), 3);
  std::string layout;
  ASSERT_EQ(ask(to_replica, 105, {{"is_appliance_machine", "True"}, {"p2v_snapshot_guid", ""}}, "Disk_layout_data",
                &layout),
            1)
      << slurp(_root + "/REPLICA/log/haengine.log");
  ASSERT_NE(layout.find("Volume{11111111"), std::string::npos) << layout;

  z_sender_c to_restored(4, z_connect_data_c::prod_management, 0);
  ASSERT_TRUE(connect(to_restored, restored_port));
  ASSERT_EQ(log_on(to_restored, restored_spn), 3);
  // Nothing readable: no answer item.
  for (const char* bad : {"", "not xml <"}) {
    // The "x" shows that ask really overwrote the text: an absent value is turned into an empty
    // string.
    std::string none = "x";
    EXPECT_EQ(ask(to_restored, 111, {{"Disk_layout_data", bad}}, "Disk_layout_data", &none), -1) << bad;
    EXPECT_TRUE(none.empty());
  }
  std::string mapping;
  ASSERT_EQ(ask(to_restored, 111, {{"Disk_layout_data", layout}}, "Disk_layout_data", &mapping), 1) << mapping;
  std::string result;
  ASSERT_EQ(ask(to_restored, 106, {{"disk_layout_mapping", mapping}}, "disk_layout_map_setting_result", &result), 1)
      << result;
  EXPECT_NE(result.find("Volume{22222222"), std::string::npos) << result;
  // sfdisk names the partitions of an image after the file plus a number, so "disk0.img2" proves
  // the second partition. The bootable flag belongs to the layout's system volume.
  const std::string table = output_of({"/usr/sbin/sfdisk", "--json", restored_root + "/storage/disk0.img"});
  EXPECT_NE(table.find("\"start\": 2048"), std::string::npos) << table;
  EXPECT_NE(table.find("\"bootable\": true"), std::string::npos) << table;
  EXPECT_NE(table.find("disk0.img2"), std::string::npos) << table;
}
