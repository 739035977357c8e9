// The full-system controller driving an EC2 replica through the platform it
// gets for type 4 alone: the instance made ready, its two volumes created and
// attached, a snapshot taken and reverted to, everything removed at the end,
// over the simulated endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "ec2/cloud_account.h"
#include "ec2/ec2_attachment.h"
#include "ec2/ec2_platform_impl.h"
#include "ec2_fixture.h"
#include "ec2_manager_fixture.h"
#include "full_system/p2v_controller.h"
#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "transport/ssl_utility.h"
#include "utl/message_store.h"
#include "utl/notify_sink.h"

namespace ec2_controller_road_test {

// Takes p2v_controller step by step through a replica's life, with probe_c making the steps
// callable from the test and the endpoint's model and request log showing what each one did. Waits
// in the engine cost no real time: road_clock_c jumps to the deadline and tells the endpoint the
// new time, so both sides stay in step. The fixture starts the endpoint first, since the clock and
// the accounts need it, and the steps build on each other: the volumes need the instance, the
// snapshot needs the attached volumes.
class road_clock_c : public plat::test_clock_c {
 public:
  // Starts at the real time because the endpoint compares the time of a signed request with its
  // own.
  explicit road_clock_c(const ha_test::ec2_fixture_c& ec2)
      : plat::test_clock_c(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()),
        _ec2(ec2) {}
  // The deadline is on the monotonic clock: at 2000 with a deadline of 5000 the clock advances by
  // 3000 ms. The endpoint is told the wall time in whole seconds. A deadline already reached
  // changes nothing on either side.
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms <= 0) return;
    advance(ms);
    _ec2.clock(std::to_string(wall_ms() / 1000));
  }

 private:
  // Held by reference, so the endpoint has to outlive the clock; TearDown drops them in that
  // order.
  const ha_test::ec2_fixture_c& _ec2;
};

class probe_c : public p2v_controller {
 public:
  probe_c(const char* dir, p2v_platform_info_s* settings) : p2v_controller("1", 7, dir, settings, false) {}
  using p2v_controller::_create_snapshot;
  using p2v_controller::_delete_snapshot;
  using p2v_controller::_destroy_vm;
  using p2v_controller::_disks_info;
  using p2v_controller::_power_off_vm;
  using p2v_controller::_revert_snapshot;
  using p2v_controller::_uni_attach_disks;
  using p2v_controller::_uni_create_disk;
  using p2v_controller::_uni_make_vm_ready;
  using p2v_controller::purpose_switchover;
  using p2v_controller::snapshot_handle;
  using p2v_controller::vm_handle;
};

struct quiet_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override { ids.push_back(id); }
  void post(int64_t, uint64_t, const message_c& m) override { ids.push_back(m.id()); }
  std::vector<std::string> ids;
};

class Ec2ControllerRoad : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    ha_test::ec2_fixture_c::options_s o;
    // i-own stands for the machine the engine runs on: the settings below name it as the server.
    o.model =
        "<model><new_snapshot state=\"completed\"/>"
        "<instance id=\"i-own\" state=\"running\" zone=\"us-east-1a\" devices=\"/dev/sda1=vol-root\"/>"
        "<volume id=\"vol-root\" size=\"30\" state=\"in-use\" instance=\"i-own\" device=\"/dev/sda1\"/></model>\n";
    _ec2.emplace(o);
    ASSERT_NE(_ec2->port, 0);
    _clock.emplace(*_ec2);
    _clock_scope.emplace(*_clock);
    // Drops the TLS state an earlier test may have left, so that the next connection trusts this
    // endpoint's authority.
    ssl_utility_c::uninitialize_ssl();
    // Comes after the endpoint's start because its port goes into the accounts file.
    ha_test::load_ec2_manager(&_accounts, "road_test.xml", "127.0.0.1:" + std::to_string(_ec2->port), "us-east-1",
                              "<recovery_instance_image><ebs_ami ami_id=\"ami-2012\" region=\"us-east-1\" "
                              "platform=\"windows 2012\" arch=\"x86_64\"/></recovery_instance_image>");
    add_ec2_platform(_makers);
    _vp_env.makers = &_makers;
    plat::make_dirs(host("fs/7"));
    _settings.platform_type = virtualization::platform_ec2;
    // For this platform the general fields carry EC2 values: the server is an instance id and the
    // password is the region's name.
    _settings.server = u"i-own";
    _settings.user_name = u"Acct";
    _settings.password = u"us-east-1";
    _settings.preferred_vm_name = u"web01";
    _settings.volume_encryption = true;
  }
  void TearDown() override {
    // Undone in reverse: the installed clock is withdrawn before it is destroyed, and the clock
    // goes before the endpoint it refers to.
    _clock_scope.reset();
    _clock.reset();
    _ec2.reset();
    host_root_fixture::TearDown();
  }
  // The closing quote is part of the search, so vol-new1 does not match vol-new10.
  bool in_model(const std::string& id) const { return _ec2->model().find("id=\"" + id + "\"") != std::string::npos; }

  std::optional<ha_test::ec2_fixture_c> _ec2;
  std::optional<road_clock_c> _clock;
  std::optional<plat::clock_scope_c> _clock_scope;
  cloud_account_mng_c _accounts;
  ec2_instance_attachment_mng_c _book;
  // Points at the two members above, so the order of declaration matters: they are built before it
  // and destroyed after it, as with _makers and the environment below.
  ec2_platform_env_s _env{&_accounts, &_book};
  ec2_platform_env_scope_c _env_scope{_env};
  virtual_platform_makers_c _makers;
  virtual_platform_env_s _vp_env;
  virtual_platform_env_scope_c _vp_scope{_vp_env};
  p2v_platform_info_s _settings;
  quiet_s _quiet;
};

TEST_F(Ec2ControllerRoad, CreateAttachSnapshotRevertRemove) {
  // Launched, then stopped as a new replica is.
  _ec2->script("DescribeInstances ticks i-new1 pending running running stopping stopped\n");
  probe_c c("C:/fs/7/", &_settings);
  c.set_notifier(_quiet);
  ASSERT_TRUE(c.is_initialized());
  c._disks_info._vsys_info.os = 8;
  c._disks_info._vsys_info.is_x86 = false;
  c._disks_info._vsys_info.disks.resize(2);
  for (size_t i = 0; i < 2; ++i) {
    p2v::vdisk_info& d = c._disks_info._vsys_info.disks[i];
    d.disk_no = int32_t(i);
    d.volume_info.resize(1);
    d.volume_info[0].is_protected = true;
    d.volume_info[0].is_system = i == 0;
  }
  probe_c::vm_handle vm = c._uni_make_vm_ready(u"web01", probe_c::purpose_switchover);
  ASSERT_TRUE(vm.is_valid()) << _ec2->requests();
  EXPECT_EQ(vm.get_id(), u"i-new1");
  EXPECT_NE(_ec2->requests().find("CreateTags ResourceId.1=i-new1 Tag.1.Key=Name Tag.1.Value=web01"),
            std::string::npos);

  // The system disk unencrypted, the data disk as the scenario asks.
  ASSERT_TRUE(c._uni_create_disk(c._disks_info._vsys_info.disks[0], 0, u"", 40ull << 30));
  // One byte over 8 GiB: volumes are sized in whole GiB, so the request must round up to 9.
  ASSERT_TRUE(c._uni_create_disk(c._disks_info._vsys_info.disks[1], 1, u"", (8ull << 30) + 1));
  const std::vector<std::u16string> volumes = c._disks_info._vm_record.vhd_files;
  ASSERT_EQ(volumes, (std::vector<std::u16string>{u"vol-new1", u"vol-new2"}));
  const std::string log = _ec2->requests();
  // Searching from first + 1 steps past the first hit. Each request is then cut out up to its line
  // end, or the Encrypted of the second would be found when looking at the first.
  const size_t first = log.find("CreateVolume "), second = log.find("CreateVolume ", first + 1);
  EXPECT_EQ(log.substr(first, log.find('\n', first) - first).find("Encrypted"), std::string::npos) << log;
  EXPECT_NE(log.substr(second, log.find('\n', second) - second).find("Encrypted=true Size=9"), std::string::npos)
      << log;
  ASSERT_TRUE(c._uni_attach_disks(vm));
  std::vector<std::u16string> attached;
  vm.disk_images(attached);
  EXPECT_EQ(attached, volumes);

  probe_c::snapshot_handle snapshot;
  ASSERT_TRUE(c._create_snapshot(vm, snapshot, u"restore point"));
  // One snapshot per volume, in disk order, joined by a comma into a single id.
  EXPECT_EQ(snapshot.get_id(), u"snap-new1,snap-new2");
  ASSERT_TRUE(c._revert_snapshot(vm, snapshot, false));
  // The vector still holds the old ids; the comparison passes because disk_images replaces the
  // content and does not append. Reverting made new volumes from the snapshots, and the old two
  // are gone from the model.
  vm.disk_images(attached);
  EXPECT_EQ(attached, (std::vector<std::u16string>{u"vol-new3", u"vol-new4"}));
  EXPECT_FALSE(in_model("vol-new1"));
  EXPECT_FALSE(in_model("vol-new2"));

  EXPECT_TRUE(c._power_off_vm(vm, 0));
  ASSERT_TRUE(c._destroy_vm());
  bool keep = false;
  ASSERT_TRUE(c._delete_snapshot(vm, snapshot, keep));
  // The mapping file in the scenario's data folder behind the engine's path.
  EXPECT_FALSE(std::ifstream(host("fs/7/vpdata/snapshot_volume_mapping.dat")).fail());
  const std::string m = _ec2->model();
  EXPECT_EQ(m.find("snap-new"), std::string::npos) << m;
  EXPECT_EQ(m.find("vol-new"), std::string::npos) << m;
  // Steps back from the id to the "<" that opens its element, so that the state is read from this
  // instance's tag and not from that of i-own. A terminated instance stays listed in the model.
  const size_t at = m.rfind('<', m.find(" id=\"i-new1\""));
  EXPECT_NE(m.substr(at, m.find('>', at) - at).find("state=\"terminated\""), std::string::npos) << m;
}

}  // namespace ec2_controller_road_test
