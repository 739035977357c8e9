// A replica machine's disk file attached to this host (a VHD made by
// qemu-img, exported as a host disk), its volumes mounted under new folders
// of the program directory, and the file detached again; every wait on the
// test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_guest.h"
#include "mtk/mix.h"
#include "sleep_recorder.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds_ops.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

using namespace hv_test;

class hyperv_guest_disks_test : public hyperv_fixture {
 protected:
  void SetUp() override {
    hyperv_fixture::SetUp();
    plat::make_dirs(host("Engine"));
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/ws_rep.exe"));
    plat::make_dirs(host("VMs"));
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    release_vds_service();
    mix_n::forget_exe_dir();
    hyperv_fixture::TearDown();
  }
  // A VHD of 16 MiB with an MBR table of that many data partitions.
  void make_vhd(const std::string& name, int partitions) {
    const std::string raw = _root + "/raw.img";
    std::string table = "label: dos\nlabel-id: 0x0a0b0c0d\n";
    for (int i = 0; i < partitions; ++i) table += "start=" + std::to_string(2048 + i * 8192) + ", size=8192, type=7\n";
    hv_test::make_vhd_file(raw, host("VMs/" + name), 16, table);
  }
  static utl_stream_c path(const char* p) {
    utl_stream_c s;
    s << p;
    return s;
  }
  static size_t host_disks() {
    auto disks = get_fixed_disks();
    const size_t n = disks.size();
    release_all(disks);
    return n;
  }
  std::vector<uint32_t> _slept;
  sleep_recorder_c _sleeps{[this](uint32_t ms) { _slept.push_back(ms); }};
};

TEST_F(hyperv_guest_disks_test, two_volumes_mounted_in_two_folders_and_gone_again) {
  make_vhd("g.vhd", 2);
  cfg_file_c cfg;
  cfg.add_value("DiskAttachWaitTime", "5");
  std::vector<std::u16string> points{u"kept"};
  {
    trace_capture_c trace;
    ASSERT_TRUE(hyperv_mng_n::mount_disk(path("C:\\VMs\\g.vhd"), points)) << trace.text();
  }
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], u"kept");
  const std::string exe = mix_n::get_exe_dir();
  std::set<std::u16string> folders;
  for (size_t i = 1; i < points.size(); ++i) {
    const std::string p = n(points[i]);
    SCOPED_TRACE(p);
    ASSERT_EQ(p.rfind(exe + "/ScenarioID/{", 0), 0u);
    EXPECT_EQ(p.size(), exe.size() + 12 + 38 + 1);
    EXPECT_EQ(p.back(), '/');
    EXPECT_TRUE(win32::file_system::is_directory(points[i]));
    std::u16string access = points[i];
    std::replace(access.begin(), access.end(), u'/', u'\\');
    IVdsDisk* d = get_mounted_disk(access);
    EXPECT_NE(d, nullptr);
    if (d) d->Release();
    folders.insert(points[i]);
  }
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_EQ(host_disks(), 1u);

  const std::vector<std::u16string> mine(points.begin() + 1, points.end());
  ASSERT_TRUE(hyperv_mng_n::unmount_disk(path("C:\\VMs\\g.vhd"), mine));
  EXPECT_EQ(host_disks(), 0u);
  for (const std::u16string& p : mine) EXPECT_FALSE(win32::file_system::path_exists(p)) << n(p);
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

// A program started from a host directory (as the engine runs from its host
// root) that a drive holds: the mount folders lie on that drive.
TEST_F(hyperv_guest_disks_test, a_program_directory_on_the_host_mounts_on_its_drive) {
  make_vhd("g.vhd", 1);
  ASSERT_TRUE(mix_n::reset_exe_dir(utf8_to_wstring(host("Engine/ws_rep.exe")).c_str()));
  cfg_file_c cfg;
  cfg.add_value("DiskAttachWaitTime", "5");
  std::vector<std::u16string> points;
  {
    trace_capture_c trace;
    ASSERT_TRUE(hyperv_mng_n::mount_disk(path("C:\\VMs\\g.vhd"), points)) << trace.text();
  }
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(n(points[0]).rfind("C:/Engine/ScenarioID/{", 0), 0u) << n(points[0]);
  EXPECT_TRUE(win32::file_system::is_directory(points[0]));
  EXPECT_TRUE(hyperv_mng_n::unmount_disk(path("C:\\VMs\\g.vhd"), points));
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

TEST_F(hyperv_guest_disks_test, the_waits_and_their_ends) {
  make_vhd("g.vhd", 1);
  struct row {
    const char* what;
    const char* wait;
    bool attached_before;
    const char* traced;
    size_t rounds;  // one-second sleeps after the attach
  } rows[] = {
      {"attached already: not again, no new disk shows", "3", true, "Can't locate the new created disk after 3 seconds",
       3},
      {"no round at all", "0", false, "Can't locate the new created disk after 0 seconds", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    cfg_file_c cfg;
    cfg.add_value("DiskAttachWaitTime", r.wait);
    virtual_hard_disk vhd(u"C:\\VMs\\g.vhd", win32::wmi::connect_local(hyperv::namespace_of(int32_t(win32::get_os_version()))));
    if (r.attached_before) ASSERT_TRUE(vhd.attach());
    forget_calls(false);
    forget_calls(true);
    _slept.clear();
    std::vector<std::u16string> points;
    trace_capture_c trace;
    EXPECT_FALSE(hyperv_mng_n::mount_disk(path("C:\\VMs\\g.vhd"), points));
    EXPECT_NE(trace.text().find(r.traced), std::string::npos) << trace.text();
    EXPECT_TRUE(points.empty());
    const std::string attach_calls = calls(false) + calls(true);
    EXPECT_EQ(attach_calls.find("Path=C:\\VMs\\g.vhd A") != std::string::npos ||
                  attach_calls.find("Mount Path=") != std::string::npos,
              !r.attached_before)
        << attach_calls;
    EXPECT_EQ(_slept.size(), r.rounds + (r.attached_before ? 0 : 1)) << trace.text();
    EXPECT_TRUE(vhd.is_mounted());
    _slept.clear();
    // Detached; with no round the disk's going is not waited for.
    EXPECT_EQ(hyperv_mng_n::unmount_disk(path("C:\\VMs\\g.vhd")), std::string(r.wait) != "0");
    EXPECT_FALSE(vhd.is_mounted());
  }
  // Nothing to detach.
  EXPECT_FALSE(hyperv_mng_n::unmount_disk(path("C:\\VMs\\g.vhd")));
}

}  // namespace
