// This host described through the system wrappers, against disk images laid
// out by sfdisk: what the records say is what sfdisk reads from the images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/vds.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/cmd_line.h"
#include "utl/config.h"

namespace {

// Disk 0: MBR 0x12345678, C: at 1 MiB. Disk 1: GPT, D: (ReFS) at 2 MiB.
// Disk 2: a removable MBR disk, E: at 1 MiB.
class p2v_host_info : public disk_image_fixture {
 protected:
  const std::string gpt_part = "11111111-2222-3333-4444-555555555555";
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 64 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048, size=65536, type=7\\n");
    make_image(1, 64 * mib);
    sfdisk(1, "label: gpt\\nlabel-id: 0A0B0C0D-1111-2222-3333-444455556666\\nstart=4096, size=32768, "
              "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=" + gpt_part + "\\n");
    make_image(2, 32 * mib);
    sfdisk(2, "label: dos\\nlabel-id: 0x0BADF00D\\nstart=2048, size=16384, type=7\\n");
    put_cfg(2, "drive_type = removable\n");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\n";
    for (const char* d : {"C", "D", "E"}) plat::make_dirs(_root + "/drives/" + d);
    std::ofstream(_root + "/volume_facts.cfg")
        << "C: guid=Volume{12345678-0000-0000-0000-000000100000} fs=NTFS cluster=4096\n"
        << "D: guid=Volume{" << gpt_part << "} fs=ReFS cluster=4096\n"
        << "E: guid=Volume{0BADF00D-0000-0000-0000-000000100000} fs=NTFS type=removable media=yes\n";
  }
  void TearDown() override {
    release_vds_service();
    disk_image_fixture::TearDown();
  }
  std::string dump(int n) { return run("sfdisk --dump " + image(n)); }
};

TEST_F(p2v_host_info, DisksAndVolumesAreWhatTheImagesHold) {
  p2v_controller c("7", 1, nullptr, nullptr, true);
  p2v::vsystem_info system;
  {
    trace_capture_c trace;
    ASSERT_TRUE(c.get_host_system_info(system)) << trace.text();
  }
  EXPECT_TRUE(system.full_sync);
  EXPECT_EQ(system.engine_port, 25000);
  ASSERT_GE(system.disks.size(), 2u);
  const p2v::vdisk_info& mbr = system.disks[0];
  EXPECT_NE(dump(0).find("label-id: 0x12345678"), std::string::npos);
  // The signature text is the bytes at 440 in disk order.
  EXPECT_EQ(mbr.signature, u"78563412");
  EXPECT_EQ(mbr.disk_part_type, 0);
  EXPECT_EQ(mbr.disk_size, int64_t(64 * mib));
  EXPECT_EQ(mbr.mbr.size(), 512u);
  ASSERT_FALSE(mbr.partition_info.empty());
  EXPECT_EQ(mbr.partition_info[0].partition_offset, int64_t(2048 * 512));
  EXPECT_EQ(mbr.partition_info[0].partition_size, int64_t(65536) * 512);
  EXPECT_EQ(mbr.partition_info[0].mbr_partition_type, 7);
  ASSERT_EQ(mbr.volume_info.size(), 1u);
  EXPECT_EQ(mbr.volume_info[0].driver_letter, u'C');
  EXPECT_EQ(mbr.volume_info[0].offset, int64_t(mib));
  EXPECT_EQ(uint32_t(mbr.volume_info[0].disk_signature), 0x12345678u);

  const p2v::vdisk_info& gpt = system.disks[1];
  EXPECT_EQ(gpt.disk_part_type, 1);
  EXPECT_EQ(gpt.partition_style, 2);
  EXPECT_EQ(gpt.gpt_guid, u"{0A0B0C0D-1111-2222-3333-444455556666}");
  ASSERT_FALSE(gpt.partition_info.empty());
  EXPECT_EQ(gpt.partition_info[0].partition_offset, int64_t(4096 * 512));
  EXPECT_EQ(gpt.partition_info[0].gpt_partition_type, u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
}

// The engine's installation folder is recorded as a folder of a drive, the form the
// restored system's clean-up takes (its configuration folder there), or the program's own
// folder when no drive holds it.
TEST_F(p2v_host_info, TheInstallationFolderIsAFolderOfTheDriveThatHoldsTheProgram) {
  const std::filesystem::path program = plat::program_file_dir();
  struct {
    bool on_drive;
    std::u16string expected;
  } rows[] = {{false, plat::utf8_to_utf16(program.string())},
              {true, u"P:\\" + plat::utf8_to_utf16(program.filename().string())}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.on_drive);
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\n"
                                          << (r.on_drive ? "P: = " + program.parent_path().string() + "\n" : "");
    p2v_controller c("7", 1, nullptr, nullptr, true);
    p2v::vsystem_info system;
    {
      trace_capture_c trace;
      ASSERT_TRUE(c.get_host_system_info(system)) << trace.text();
    }
    EXPECT_EQ(plat::utf16_to_utf8(system.install_dir), plat::utf16_to_utf8(r.expected));
  }
}

// The record names the port the engine listens on: its configuration folder on the restored
// system is config_<that port>.
TEST_F(p2v_host_info, TheEnginesPortIsTheOneItListensOn) {
  struct {
    std::vector<std::string> args;
    const char* cfg;
    int32_t expected;
  } rows[] = {{{}, "Other = 1\n", 25000}, {{}, "Port = 26001\n", 26001},
              {{"-p", "26002"}, "Port = 26001\n", 26002}, {{"-p", "26003"}, "Other = 1\n", 26003}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cfg);
    std::vector<std::string> text{"haengine"};
    text.insert(text.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (std::string& t : text) argv.push_back(t.data());
    cmdl_init(argv.size(), argv.data());
    const std::string path = _root + "/port.cfg";
    std::ofstream(path) << r.cfg;
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
    p2v_controller c("7", 1, nullptr, nullptr, true);
    p2v::vsystem_info system;
    ASSERT_TRUE(c.get_host_system_info(system));
    EXPECT_EQ(system.engine_port, r.expected);
    cmdl_done();
  }
}

TEST_F(p2v_host_info, FixedVolumesListReFsAndSkipARemovableOne) {
  p2v_controller c("7", 1, nullptr, nullptr, true);
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_host_info.cpp +debug")) << buf;
  std::vector<p2v::volume_info> volumes;
  uint32_t non_simple = 9;
  std::string traced;
  {
    trace_capture_c trace;
    const bool listed = c.host_fixed_volume_info(volumes, non_simple);
    traced = trace.text();
    ASSERT_TRUE(listed);
  }
  EXPECT_EQ(non_simple, 0u);
  bool refs = false;
  for (const p2v::volume_info& v : volumes) {
    EXPECT_NE(v.drive_letter.substr(0, 1), u"E");
    if (v.fs_type == 9) refs = v.is_fs_supported;
  }
  EXPECT_TRUE(refs) << traced;
  EXPECT_NE(traced.find("is an unfixed type volume, skip it."), std::string::npos) << traced;
}

TEST_F(p2v_host_info, ASystemVolumeOutsideTheListIsProtectedUnlessKeptOut) {
  p2v_controller c("7", 1, nullptr, nullptr, true);
  p2v::vsystem_info by_source;
  ASSERT_TRUE(c.get_sys_info_by_source({0}, {}, false, by_source));
  ASSERT_EQ(by_source.disks.size(), 1u);
  for (const p2v::vvolume_info& v : by_source.disks[0].volume_info)
    if (v.is_system) {
      EXPECT_TRUE(v.is_protected);
      EXPECT_EQ(v.driver_letter, u'0');
    }
  ASSERT_TRUE(c.get_sys_info_by_source({0}, {by_source.disks[0].volume_info[0].name}, true, by_source));
  EXPECT_TRUE(by_source.disks[0].volume_info[0].is_protected);
  EXPECT_EQ(by_source.disks[0].volume_info[0].expected_volume_size, by_source.disks[0].volume_info[0].volume_size);
}

// What the master says of itself: remote desktop from the Terminal Server
// key, deduplication per volume from the deduplication namespace.
TEST_F(p2v_host_info, TheLocalFormReadsRemoteDesktopAndEachVolumesDeduplication) {
  std::ofstream(_root + "/services/backend") << "standin\n";
  ASSERT_TRUE(plat::scm::create_service({"ddpsvc", "Data Deduplication Service", "\"C:\\ddpsvc.exe\""}));
  plat::make_dirs(_root + "/cim/root/microsoft/windows/deduplication");
  std::ofstream(_root + "/cim/root/microsoft/windows/deduplication/instances.xml")
      << R"(<CIM><INSTANCE CLASSNAME="MSFT_DedupVolume"><PROPERTY NAME="VolumeId" TYPE="string">)"
      << R"(<VALUE>\\?\Volume{12345678-0000-0000-0000-000000100000}\</VALUE></PROPERTY></INSTANCE></CIM>)";
  // F: is listed but has nothing behind it: a volume that cannot be opened.
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "F: = drives/F\n";
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_host_info.cpp +debug")) << buf;
  const struct {
    const char* name;
    bool set;
    uint32_t deny;
    bool enabled;
  } rows[] = {{"no value", false, 0, true}, {"denied", true, 1, false}, {"allowed", true, 0, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Terminal Server",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    if (r.set) plat::reg_set_value(k, u"fDenyTSConnections", plat::REG_DWORD, &r.deny, sizeof r.deny);
    plat::reg_close_key(k);
    p2v_controller c("7", 1, nullptr, nullptr, true);
    p2v::host_ha_info_s info;
    std::string traced;
    {
      trace_capture_c trace;
      ASSERT_TRUE(c.uni_host_ha_info(true, info));
      traced = trace.text();
    }
    EXPECT_NE(traced.find("is inaccessible, skip it."), std::string::npos) << traced;
    for (const p2v::volume_info& v : info.volumes) EXPECT_NE(v.drive_letter.substr(0, 1), u"F");
    EXPECT_EQ(info.is_remote_desktop_enabled, r.enabled);
    EXPECT_TRUE(info.is_dedup_supported);
    int with_metadata = 0;
    for (const p2v::volume_info& v : info.volumes) {
      const bool c_drive = plat::utf16_to_utf8(v.guid).find("12345678-0000") != std::string::npos;
      EXPECT_EQ(v.has_dedup_metadata, c_drive) << plat::utf16_to_utf8(v.name);
      with_metadata += v.has_dedup_metadata;
    }
    EXPECT_EQ(with_metadata, 1);
  }
}

}  // namespace
