// The full-system helper put into a replica guest that is off: a system and a
// data disk (VHDs made by qemu-img, attached as host disks), the system
// volume's SYSTEM hive built with hivexregedit, the full-system hooks a
// recording double.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "builtin_scenario_support.h"
#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_guest.h"
#include "mtk/mix.h"
#include "platform/volumes.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "remove_tree.h"
#include "scenario_conf/vkf_enums.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

using namespace builtin_scenario;
using namespace hyperv_mng_n;

struct hooks_double_c : p2v_hooks_i {
  struct hold_c : automount_hold_i {
    explicit hold_c(hooks_double_c& h) : _h(h) { ++_h.held; }
    ~hold_c() override { --_h.held; }
    bool disabled() const override { return true; }
    hooks_double_c& _h;
  };
  std::unique_ptr<automount_hold_i> hold_automount_off(const std::u16string& dir) override {
    ++holds;
    return std::make_unique<hold_c>(*this);
  }
  bool save_network_mapping(const std::u16string& path, const std::vector<guest_ip_settings_s>& s,
                            int16_t type) override {
    platform = type;
    std::string host;
    if (!plat::map_engine_path(wstring_to_utf8(path), &host)) return false;
    std::ofstream(host) << "adapters " << s.size();
    return true;
  }
  int holds = 0, held = 0, platform = -1;
};

std::string root_dir(const std::string& path, int id) {
  return "<object label=\"RootDir\" id=\"3010\">" + data("Path", path, "FullPath") +
         data("ID", std::to_string(id), "Number") + "</object>";
}
std::string roots(const std::string& dirs) {
  return "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" + dirs + "</data>";
}

class hyperv_guest_inject_test : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    plat::make_dirs(_root + "/cim/root/virtualization/v2");
    plat::make_dirs(_root + "/cim/root/virtualization");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\n";
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n";
    plat::reset_process_token();
    for (const char* d : {"/drives/C/Engine/vq_p2v", "/drives/D/VMs", "/drives/E/Replica/VMs"}) plat::make_dirs(_root + d);
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/ws_rep.exe"));
    for (const char* f : {"vq_p2v.exe", "mtk.dll", "tlog.dll", "txnshim.dll", "msvcp100.dll", "msvcr100.dll"}) {
      std::ofstream(_root + "/drives/C/Engine/" + f) << "64:" << f;
      std::ofstream(_root + "/drives/C/Engine/vq_p2v/" + f) << "32:" << f;
    }
    load(scenario("", node(1, roots(root_dir("D:\\VMs", 1)), node(2, roots(root_dir("E:\\Replica\\VMs", 1)),
                                                                 "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                                                     data("FailoverHost", "True", "Bool") +
                                                                     "</object>"))),
         2);
    conf->set_header(VKF_MODE_REGULAR, 0, 7, true);
    _env.hyperv_p2v_hooks = &_hooks;
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    release_vds_service();
    mix_n::forget_exe_dir();
    plat::reset_process_token();
    fixture_c::TearDown();
  }
  void make_vhd(const std::string& host_file, uint32_t label) {
    const std::string raw = _root + "/raw.img";
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", label);
    hv_test::make_vhd_file(raw, host_file, 8, "label: dos\nlabel-id: " + std::string(id) + "\nstart=2048, type=7\n");
  }
  // The host folder of the one volume of a disk file, mounted once to find it.
  std::string volume_dir_of(const char* disk) {
    utl_stream_c file;
    file << disk;
    std::vector<std::u16string> points;
    EXPECT_TRUE(mount_disk(file, points));
    std::string host;
    EXPECT_EQ(points.size(), 1u);
    if (points.size() == 1) EXPECT_TRUE(plat::map_engine_path(wstring_to_utf8(points[0]), &host));
    // The folder behind the mount point, which stays when it goes.
    char real[4096];
    std::string dir = ::realpath(host.c_str(), real) ? real : "";
    EXPECT_TRUE(unmount_disk(file, points));
    return dir;
  }
  // The machine's definition on the replica: a system disk below the
  // replica's root, a data disk below host 1's, one below no root.
  void put_definition() const {
    auto drive = [](const char* n, const char* path) {
      return std::string("<") + n + "><pathname type=\"string\">" + path + "</pathname><type>VHD</type></" + n + ">";
    };
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><configuration><_ide_><controller0>" +
                             drive("drive0", "E:\\Replica\\VMs\\sys.vhd") + drive("drive1", "D:\\VMs\\data.vhd") +
                             "</controller0><controller1>" + drive("drive0", "C:\\Engine\\evil.vhd") +
                             "</controller1></_ide_></configuration>";
    const std::u16string text = utf8_to_wstring(body);
    std::ofstream out(_root + "/drives/E/Replica/VMs/x.xml", std::ios::binary);
    out.write("\xff\xfe", 2);
    for (char16_t c : text) {
      const char b[2] = {char(c & 0xff), char(c >> 8)};
      out.write(b, 2);
    }
  }
  static std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  failover_vm_detail_s detail() const {
    failover_vm_detail_s d;
    d.definition_path = "E:\\Replica\\VMs\\x.xml";
    return d;
  }
  static vm_start_params_s changing() {
    vm_start_params_s p;
    p.ip_settings.resize(2);
    p.ip_settings[0].keep_master_settings = true;
    return p;
  }
  hooks_double_c _hooks;
  hyperv_p2v_env_s _env;
  hyperv_p2v_env_scope_c _scope{_env};
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(hyperv_guest_inject_test, nothing_to_change_or_no_controller) {
  vm_start_params_s keep;
  keep.ip_settings.resize(3);
  for (auto& s : keep.ip_settings) s.keep_master_settings = true;
  for (const vm_start_params_s& p : {keep, vm_start_params_s{}}) EXPECT_TRUE(inject_ip_tool_and_run(p, detail(), true, *conf));
  EXPECT_EQ(_hooks.holds, 0);
  // No startup disk: false before anything is mounted.
  EXPECT_FALSE(inject_ip_tool_and_run(changing(), detail(), true, *conf));
  EXPECT_EQ(_hooks.holds, 0);
  // Without the full-system controller: false, nothing attached.
  make_vhd(_root + "/drives/D/VMs/sys.vhd", 0x0a0b0c0d);
  put_definition();
  _env.hyperv_p2v_hooks = nullptr;
  trace_capture_c trace;
  EXPECT_FALSE(inject_ip_tool_and_run(changing(), detail(), true, *conf));
  EXPECT_NE(trace.text().find("not available on this host"), std::string::npos) << trace.text();
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

TEST_F(hyperv_guest_inject_test, only_the_system_volume_gets_the_helper) {
  make_vhd(_root + "/drives/D/VMs/sys.vhd", 0x0a0b0c0d);
  make_vhd(_root + "/drives/D/VMs/data.vhd", 0x01020304);
  make_vhd(_root + "/drives/C/Engine/evil.vhd", 0x05060708);
  put_definition();
  const std::string sys = volume_dir_of("D:\\VMs\\sys.vhd"), data = volume_dir_of("D:\\VMs\\data.vhd");
  ASSERT_FALSE(sys.empty());
  ASSERT_NE(sys, data);
  // A 32-bit guest, a stale settings file of the helper.
  plat::make_dirs(sys + "/windows/system32/config");
  const std::string hive = sys + "/windows/system32/config/system";
  ASSERT_TRUE(ha_test::write_empty_regf(hive, "SYSTEM"));
  const std::string top = "[HKEY_LOCAL_MACHINE\\SYSTEM";
  ASSERT_TRUE(ha_test::hivex_merge(
      hive, "HKEY_LOCAL_MACHINE\\SYSTEM",
      top + "\\Select]\n\"Current\"=dword:00000001\n\n" + top + "\\ControlSet001]\n\n" + top +
          "\\ControlSet001\\Control]\n\n" + top + "\\ControlSet001\\Control\\Session Manager]\n\n" + top +
          "\\ControlSet001\\Control\\Session Manager\\KnownDLLs]\n\"DllDirectory\"=hex(2):25,00,00,00\n\n" + top +
          "\\ControlSet001\\Services]\n\n"));
  const std::string tools = sys + "/Program Files/QV/Keldrane TDX/Engine/tools/";
  plat::make_dirs(tools);
  std::ofstream(tools + "vq_p2v.xml") << "stale";

  {
    trace_capture_c trace;
    EXPECT_TRUE(inject_ip_tool_and_run(changing(), detail(), true, *conf)) << trace.text();
    EXPECT_NE(trace.text().find("C:\\Engine\\evil.vhd is beneath no root"), std::string::npos) << trace.text();
  }
  std::string start;
  ha_test::hivexget(hive, "\\ControlSet001\\Services\\Keldrane Full System HA helper", "Start", &start);
  EXPECT_EQ(start, "2");
  for (const char* f : {"vq_p2v.exe", "mtk.dll", "tlog.dll", "txnshim.dll", "msvcp100.dll", "msvcr100.dll"})
    EXPECT_EQ(text_of(tools + f), std::string("32:") + f);
  EXPECT_EQ(text_of(tools + "hyperv_config_forward.dat"), "adapters 2");
  EXPECT_FALSE(exists(tools + "vq_p2v.xml"));
  EXPECT_FALSE(exists(data + "/Program Files"));
  EXPECT_EQ(_hooks.platform, 5);
  EXPECT_EQ(_hooks.holds, 1);
  EXPECT_EQ(_hooks.held, 0);
  EXPECT_TRUE(plat::storage::attached_images().empty());

  // A guest whose tools folder is a link out of its volume: nothing written
  // there, and the helper counts as not put on.
  const std::string outside = _root + "/outside";
  plat::make_dirs(outside);
  ASSERT_TRUE(ha_test::remove_tree(sys + "/Program Files"));
  ASSERT_EQ(::symlink(outside.c_str(), (sys + "/Program Files").c_str()), 0);
  EXPECT_FALSE(inject_ip_tool_and_run(changing(), detail(), false, *conf));
  EXPECT_TRUE(plat::storage::attached_images().empty());
  std::vector<std::string> names;
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
