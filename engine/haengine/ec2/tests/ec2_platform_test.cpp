// The EC2 platform, its machines and their snapshots through the unified
// interface over the simulated endpoint: what each slot sends, what it leaves
// in the endpoint's model and in the snapshot-volume mapping file, and the
// replica's road from creation to removal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ec2/cloud_account.h"
#include "ec2/ec2_platform_impl.h"
#include "ec2/ec2_repository.h"
#include "ec2/ec2_snapshot_volume.h"
#include "ec2_fixture.h"
#include "ec2_manager_fixture.h"
#include "platform/clock.h"
#include "platform/fault_fs.h"
#include "platform/utf.h"
#include "trace_capture_scope.h"
#include "transport/ssl_utility.h"
#include "utl/message_store.h"

namespace ec2_platform_test {

using namespace virtualization;
using namespace virtualization::unified_virtual;
using object_c = uni_virtual_platform_c::object_c;

// Each pause moves the clock and the endpoint's with it.
class platform_clock_c : public plat::test_clock_c {
 public:
  explicit platform_clock_c(const ha_test::ec2_fixture_c& ec2)
      : plat::test_clock_c(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()),
        _ec2(ec2) {}
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms <= 0) return;
    advance(ms);
    _ec2.clock(std::to_string(wall_ms() / 1000));
  }

 private:
  const ha_test::ec2_fixture_c& _ec2;
};

// The mapping file's replacements.
class platform_mapping_saves_c : public plat::fault_fs_c {
 public:
  int saves = 0;

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    if (step == plat::fs_step_e::rename && path.find(ec2_snapshot_volume_info_mng_c::file_name) != std::string::npos)
      ++saves;
  }
};

std::string model() {
  return "<model>"
         "<new_snapshot state=\"completed\"/>"
         "<instance id=\"i-own\" state=\"running\" zone=\"us-east-1a\" devices=\"/dev/sda1=vol-root\"/>"
         "<volume id=\"vol-root\" size=\"30\" state=\"in-use\" instance=\"i-own\" device=\"/dev/sda1\"/>"
         "<instance id=\"i-rep\" state=\"stopped\" zone=\"us-east-1a\" devices=\"/dev/sda1=vol-a;xvdf=vol-b\"/>"
         "<volume id=\"vol-a\" size=\"8\" state=\"in-use\" instance=\"i-rep\" device=\"/dev/sda1\"/>"
         "<volume id=\"vol-b\" size=\"8\" state=\"in-use\" instance=\"i-rep\" device=\"xvdf\"/>"
         "<instance id=\"i-run\" state=\"running\" zone=\"us-east-1a\"/>"
         "<volume id=\"vol-c\" size=\"8\" state=\"available\"/><volume id=\"vol-d\" size=\"8\" state=\"available\"/>"
         "<volume id=\"vol-e\" size=\"8\" state=\"available\"/><volume id=\"vol-m\" size=\"8\" state=\"available\"/>"
         "<volume id=\"vol-9\" size=\"8\" state=\"available\"/>"
         "<snapshot id=\"snap-1\" state=\"completed\" size=\"8\"/>"
         "<snapshot id=\"snap-2\" state=\"completed\" size=\"8\"/>"
         "<snapshot id=\"snap-m\" state=\"completed\" size=\"8\"/><snapshot id=\"snap-p\" state=\"pending\"/>"
         "<subnet id=\"subnet-c\" cidr=\"10.0.3.0/24\" zone=\"us-east-1a\"/>"
         "<subnet id=\"subnet-a\" cidr=\"10.0.1.0/24\" zone=\"us-east-1a\"/>"
         "<subnet id=\"subnet-b\" cidr=\"10.0.2.0/24\" zone=\"us-east-1b\"/>"
         "</model>\n";
}

// The debug lines while it lives.
class debug_trace_c : public trace_capture_c {
 public:
  debug_trace_c() {
    char buf[256];
    size_t size = sizeof buf;
    EXPECT_TRUE(zktr_parse_buffer(buf, size, "DefaultDebugLevel +debug +error")) << buf;
  }
  ~debug_trace_c() {
    text();
    zktr_reset();
  }
};

class Ec2Platform : public ::testing::Test {
 protected:
  static ha_test::ec2_fixture_c::options_s options() {
    ha_test::ec2_fixture_c::options_s o;
    o.model = model();
    return o;
  }
  void SetUp() override {
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    ASSERT_NE(_ec2.port, 0);
    ssl_utility_c::uninitialize_ssl();
    ha_test::load_ec2_manager(&_accounts, "platform_test.xml", "127.0.0.1:" + std::to_string(_ec2.port), "us-east-1",
                              "<recovery_instance_image><ebs_ami ami_id=\"ami-2012\" region=\"us-east-1\" "
                              "platform=\"windows 2012\" arch=\"x86_64\"/></recovery_instance_image>");
    std::filesystem::create_directories(_folder);
    add_ec2_platform(_makers);
    _vp_env.makers = &_makers;
    _platform = uni_virtual_platform_c(CreateVirtualPlatform(platform_ec2, conn(true)));
    ASSERT_TRUE(_platform.get());
  }
  virtual_platform_conn_s conn(bool with_folder, bool encryption = false) {
    virtual_platform_conn_s c;
    c.server = u"i-own";
    c.user = u"Acct";
    c.password = u"us-east-1";
    c.scenario_key = u"1234";
    c.ebs_encryption = encryption;
    if (with_folder) c.data_folder = plat::utf8_to_utf16(_folder);
    return c;
  }
  // The requests since the last look, one line each (the action and its
  // parameters).
  std::vector<std::string> fresh() {
    const std::string log = _ec2.requests();
    std::vector<std::string> out;
    for (size_t at = std::min(_seen, log.size()); at < log.size();) {
      const size_t end = std::min(log.find('\n', at), log.size());
      out.push_back(log.substr(at, end - at));
      at = end + 1;
    }
    _seen = log.size();
    return out;
  }
  // The actions (and the one parameter named) among the fresh requests.
  std::vector<std::string> fresh(const std::vector<std::string>& actions, const std::string& param = "VolumeId") {
    std::vector<std::string> out;
    for (const std::string& line : fresh()) {
      const std::string action = line.substr(0, line.find(' '));
      if (std::find(actions.begin(), actions.end(), action) == actions.end()) continue;
      const size_t at = line.find(" " + param + "=");
      out.push_back(at == std::string::npos ? action
                                            : action + " " + line.substr(at + 1, line.find(' ', at + 1) - at - 1));
    }
    return out;
  }
  std::vector<ec2_snapshot_volume_record> records() {
    ec2_snapshot_volume_info_mng_c m(_folder);
    return m.load_snapshot_volume_info().records;
  }
  void set_records(std::vector<ec2_snapshot_volume_record> r) {
    ec2_snapshot_volume_info_mng_c m(_folder);
    m.records() = std::move(r);
    ASSERT_TRUE(m.save_snapshot_volume_info());
  }
  std::u16string devices_of(const std::string& instance) {
    const std::string m = _ec2.model();
    const size_t at = m.find("<instance ", m.rfind('<', m.find(" id=\"" + instance + "\"")));
    const std::string entry = m.substr(at, m.find('>', at) - at);
    const size_t d = entry.find("devices=\"");
    return d == std::string::npos ? u"" : plat::utf8_to_utf16(entry.substr(d + 9, entry.find('"', d + 9) - d - 9));
  }
  bool in_model(const std::string& id) { return _ec2.model().find("id=\"" + id + "\"") != std::string::npos; }

  ha_test::ec2_fixture_c _ec2{options()};
  platform_clock_c _clock{_ec2};
  plat::clock_scope_c _installed{_clock};
  cloud_account_mng_c _accounts;
  ec2_instance_attachment_mng_c _book;
  ec2_platform_env_s _env{&_accounts, &_book};
  ec2_platform_env_scope_c _env_scope{_env};
  virtual_platform_makers_c _makers;
  virtual_platform_env_s _vp_env;
  virtual_platform_env_scope_c _vp_scope{_vp_env};
  std::string _folder = _ec2.root + "/vpdata/";
  uni_virtual_platform_c _platform;
  size_t _seen = 0;
};


TEST(Ec2DiskNames, SnapshotListsAndVolumes) {
  struct case_s {
    std::u16string name;
    bool snapshot;
    std::vector<std::u16string> ids;
  } cases[] = {
      {u"snap-1", true, {u"snap-1"}},
      {u"my-snap-1", true, {u"my-snap-1"}},
      {u"SNAP-1", false, {u"SNAP-1"}},
      {u"vol-1", false, {u"vol-1"}},
      {u"snap-1,snap-2", true, {u"snap-1", u"snap-2"}},
      {u",snap-1,,snap-2,", true, {u"snap-1", u"snap-2"}},
      {u"", false, {}},
      {u",", false, {}},
  };
  for (const case_s& c : cases) {
    EXPECT_EQ(ec2_is_snapshot_name(c.name), c.snapshot) << plat::utf16_to_utf8(c.name);
    EXPECT_EQ(ec2_split_snapshot_ids(c.name), c.ids) << plat::utf16_to_utf8(c.name);
  }
}

TEST_F(Ec2Platform, InstanceDisks) {
  set_records({{u"", u"snap-m", u"vol-m"}});
  uni_virtual_machine_c vm(_platform.get()->get_vm(u"i-rep"));
  const std::vector<ec2_snapshot_volume_record> start = records();
  struct case_s {
    const char* name;
    const char16_t* disk;
    const char* script;
    bool ok;
    std::vector<std::string> sent;  // CreateVolume and AttachVolume with their ids
    bool recorded;                  // a record (disk, new volume) appended
  } cases[] = {
      {"a volume id: only the attach", u"vol-c", "", true, {"AttachVolume VolumeId=vol-c"}, false},
      {"a mapped snapshot: its volume", u"snap-m", "", true, {"AttachVolume VolumeId=vol-m"}, false},
      {"an unmapped snapshot: made, recorded, attached",
       u"snap-1",
       "",
       true,
       {"CreateVolume SnapshotId=snap-1", "AttachVolume VolumeId=vol-new1"},
       true},
      {"capitals: a volume id", u"SNAP-1", "", false, {}, false},
      {"the attach refused: the record kept",
       u"snap-2",
       "AttachVolume error -1 IncorrectState\n",
       false,
       {"CreateVolume SnapshotId=snap-2", "AttachVolume VolumeId=vol-new2", "AttachVolume VolumeId=vol-new2",
        "AttachVolume VolumeId=vol-new2"},
       true},
  };
  size_t expected_records = start.size();
  for (const case_s& c : cases) {
    _ec2.script(c.script);
    fresh();
    EXPECT_EQ(vm.attach_disk(_platform.get_disk(c.disk), false), c.ok) << c.name;
    std::vector<std::string> sent;
    for (const std::string& s : fresh({"CreateVolume", "AttachVolume"}, "VolumeId")) sent.push_back(s);
    // CreateVolume names its snapshot.
    for (std::string& s : sent)
      if (s.rfind("CreateVolume", 0) == 0) s = "CreateVolume SnapshotId=" + plat::utf16_to_utf8(c.disk);
    EXPECT_EQ(sent, c.sent) << c.name;
    if (c.recorded) ++expected_records;
    const auto now = records();
    ASSERT_EQ(now.size(), expected_records) << c.name;
    if (c.recorded) EXPECT_EQ(now.back().snapshot_id, c.disk) << c.name;
  }
  _ec2.script("");
  EXPECT_EQ(vm.get_last_error().rfind(u"The EBS volume vol-new2 cannot be attached to the instance i-rep: ", 0), 0u)
      << plat::utf16_to_utf8(vm.get_last_error());
  // Attached once the refusals end: the volume made before is used again.
  fresh();
  EXPECT_TRUE(vm.attach_disk(_platform.get_disk(u"snap-2"), false));
  EXPECT_EQ(fresh({"CreateVolume", "AttachVolume"}), (std::vector<std::string>{"AttachVolume VolumeId=vol-new2"}));
  // A success keeps the last failure's text.
  EXPECT_EQ(vm.get_last_error().rfind(u"The EBS volume vol-new2 cannot be attached", 0), 0u);

  // Detaching: an unmapped snapshot asks nothing; nothing is ever deleted.
  EXPECT_TRUE(vm.detach_disk(_platform.get_disk(u"snap-zz")));
  EXPECT_TRUE(fresh().empty());
  EXPECT_FALSE(vm.detach_multi_disks({_platform.get_disk(u"vol-c"), _platform.get_disk(u"vol-zz"),
                                      _platform.get_disk(u"vol-m")}));
  const std::vector<std::string> detached = fresh({"DetachVolume", "DeleteVolume"});
  ASSERT_FALSE(detached.empty());
  EXPECT_EQ(detached.front(), "DetachVolume VolumeId=vol-c");
  for (size_t i = 1; i < detached.size(); ++i) EXPECT_EQ(detached[i], "DetachVolume VolumeId=vol-zz");
  EXPECT_TRUE(in_model("vol-c"));
  EXPECT_EQ(vm.get_last_error().rfind(u"The EBS volume vol-zz cannot be detached from the instance i-rep: ", 0), 0u)
      << plat::utf16_to_utf8(vm.get_last_error());
  EXPECT_TRUE(vm.detach_disk(_platform.get_disk(u"snap-m")));
  EXPECT_EQ(fresh({"DetachVolume", "DeleteVolume"}), (std::vector<std::string>{"DetachVolume VolumeId=vol-m"}));
  EXPECT_EQ(records().size(), expected_records);

  // In the map's key order, whatever the order it was filled in.
  std::map<std::u16string, bool> disks;
  disks[u"vol-e"] = false;
  disks[u"vol-d"] = false;
  EXPECT_TRUE(vm.attach_multi_disks(disks));
  EXPECT_EQ(fresh({"AttachVolume"}),
            (std::vector<std::string>{"AttachVolume VolumeId=vol-d", "AttachVolume VolumeId=vol-e"}));
  EXPECT_TRUE(vm.attach_multi_disks({}));
}

TEST_F(Ec2Platform, InstancePowerAndOtherSlots) {
  uni_virtual_machine_c vm(_platform.get()->get_vm(u"i-run"));
  fresh();
  EXPECT_TRUE(vm.power_off(true, false));
  const std::vector<std::string> stop = fresh({"StopInstances"}, "Force");
  EXPECT_EQ(stop, (std::vector<std::string>{"StopInstances"}));
  // Not waited for: still stopping.
  EXPECT_NE(_ec2.model().find("id=\"i-run\" state=\"stopping\""), std::string::npos) << _ec2.model();
  virtual_machine_impl_c* impl = vm.get();
  EXPECT_EQ(impl->get_cpu_core(), 1);
  EXPECT_EQ(impl->get_memory_size(), 1024);
  EXPECT_TRUE(impl->config_vm({u"", 4, 8192, 0}));
  EXPECT_TRUE(impl->get_properties().empty());
  EXPECT_FALSE(impl->rename_snapshot(nullptr, u"x"));
  // Each failure replaces the text.
  uni_virtual_machine_c gone(_platform.get()->get_vm(u"i-gone"));
  EXPECT_FALSE(gone.power_on());
  EXPECT_EQ(gone.get_last_error().rfind(u"The EC2 instance i-gone cannot be started: ", 0), 0u);
  EXPECT_FALSE(gone.power_off(false, false));
  EXPECT_EQ(gone.get_last_error().rfind(u"The EC2 instance i-gone cannot be stopped: ", 0), 0u);
  EXPECT_TRUE(gone.get()->config_vm({}));
  EXPECT_EQ(gone.get_last_error().rfind(u"The EC2 instance i-gone cannot be stopped: ", 0), 0u);
}

TEST_F(Ec2Platform, DummyMachine) {
  set_records({{u"", u"snap-m", u"vol-m"}});
  uni_virtual_machine_c dummy = _platform.create_vm([] {
    vm_create_params_s p;
    p.purpose = 0;
    return p;
  }());
  ASSERT_TRUE(dummy.is_valid());
  EXPECT_EQ(dummy.get_id(), u"_dummy_ec2_vm_{24030855-EA2F-45ba-8818-0C2BDF5A8873}");
  fresh();
  EXPECT_TRUE(dummy.is_stopped());
  EXPECT_TRUE(dummy.power_on());
  EXPECT_TRUE(dummy.is_running());
  EXPECT_FALSE(dummy.is_stopped());
  EXPECT_TRUE(dummy.power_off(false, true));
  EXPECT_FALSE(dummy.is_running());
  EXPECT_TRUE(dummy.is_stopped());
  for (const char16_t* d : {u"vol-c", u"snap-m", u"vol-c"})
    EXPECT_TRUE(dummy.attach_disk(_platform.get_disk(d), false));
  EXPECT_TRUE(fresh().empty());  // no instance request
  std::vector<std::u16string> disks;
  dummy.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"vol-c", u"vol-m", u"vol-c"}));
  EXPECT_TRUE(dummy.detach_disk(_platform.get_disk(u"vol-c")));
  EXPECT_TRUE(dummy.detach_disk(_platform.get_disk(u"snap-m")));
  EXPECT_TRUE(dummy.detach_disk(_platform.get_disk(u"vol-zz")));
  dummy.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"vol-c"}));
  EXPECT_TRUE(dummy.get()->rename_snapshot(nullptr, u"x"));
  {
    debug_trace_c trace;
    EXPECT_FALSE(dummy.revert_to_snapshot(dummy.get_snapshot(u"snap-1"), false));
    EXPECT_TRUE(trace.holds("Should not get here!"));
  }
  // A dummy obtained again starts empty.
  uni_virtual_machine_c again(_platform.get()->get_vm(u"_DUMMY_EC2_VM_{24030855-ea2f-45BA-8818-0c2bdf5a8873}"));
  again.disk_images(disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_FALSE(again.is_running());
}

TEST_F(Ec2Platform, Snapshots) {
  uni_virtual_machine_c vm(_platform.get()->get_vm(u"i-rep"));
  fresh();
  platform_mapping_saves_c saves;
  plat::fs_scope_c seam(saves);
  snapshot_settings_s bookmark{u"Bookmark for last state of the scenario", u"", false, false, true};
  uni_vm_snapshot_c s = vm.create_snapshot(bookmark);
  ASSERT_TRUE(s.get());
  const std::vector<std::string> sent = fresh({"CreateSnapshot"}, "VolumeId");
  EXPECT_EQ(sent, (std::vector<std::string>{"CreateSnapshot VolumeId=vol-a", "CreateSnapshot VolumeId=vol-b"}));
  EXPECT_EQ(s.get_id(), u"snap-new1,snap-new2");
  EXPECT_NE(_ec2.model().find("description=\"Bookmark for last state of the scenario\" id=\"snap-new1\""),
            std::string::npos)
      << _ec2.model();
  EXPECT_EQ(records(), (std::vector<ec2_snapshot_volume_record>{{u"", u"snap-new1", u"vol-a"},
                                                                {u"", u"snap-new2", u"vol-b"}}));
  EXPECT_EQ(saves.saves, 2);
  // Recorded: the snapshot's disks are the source volumes.
  std::vector<std::u16string> disks;
  s.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"vol-a", u"vol-b"}));

  // No volumes: an empty name, nothing asked.
  uni_virtual_machine_c empty(_platform.get()->get_vm(u"_dummy_ec2_vm_{24030855-EA2F-45ba-8818-0C2BDF5A8873}"));
  uni_vm_snapshot_c none = empty.create_snapshot({u"restore point", u""});
  ASSERT_TRUE(none.get());
  EXPECT_EQ(none.get()->get_id(), u"");
  EXPECT_TRUE(fresh().empty());

  // The second volume refused: the first snapshot deleted, no object.
  ASSERT_TRUE(empty.attach_disk(_platform.get_disk(u"vol-c"), false));
  ASSERT_TRUE(empty.attach_disk(_platform.get_disk(u"vol-zz"), false));
  EXPECT_FALSE(empty.create_snapshot({u"restore point", u""}).get());
  EXPECT_EQ(fresh({"CreateSnapshot", "DeleteSnapshot"}, "VolumeId"),
            (std::vector<std::string>{"CreateSnapshot VolumeId=vol-c", "CreateSnapshot VolumeId=vol-zz",
                                      "DeleteSnapshot"}));
  EXPECT_FALSE(in_model("snap-new3"));
  EXPECT_EQ(empty.get_last_error().rfind(u"No EBS snapshot was taken of the volume vol-zz: ", 0), 0u)
      << plat::utf16_to_utf8(empty.get_last_error());

  // A snapshot's disks: the mapped ones in place.
  set_records({{u"", u"snap-2", u"vol-9"}});
  vm.get_snapshot(u"snap-1,snap-2").disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"snap-1", u"vol-9"}));
  EXPECT_TRUE(fresh().empty());

  // The creation time: 14 digits and the fixed tail; at UTC, now.
  const std::string t = plat::utf16_to_utf8(s.get()->get_creation_time());
  ASSERT_EQ(t.size(), 25u) << t;
  EXPECT_EQ(t.substr(14), ".123456-123");
  EXPECT_EQ(t.find_first_not_of("0123456789"), 14u) << t;
  const time_t now = static_cast<time_t>(_clock.wall_ms() / 1000);
  struct tm local {};
  localtime_r(&now, &local);
  if (local.tm_gmtoff == 0) {
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &local);
    EXPECT_EQ(t.substr(0, 14), expected);
  }
  // Destroyed with its volumes kept.
  EXPECT_TRUE(vm.destroy_snapshot(s, true));
  EXPECT_FALSE(in_model("snap-new1"));
  EXPECT_TRUE(in_model("vol-a"));
}

TEST_F(Ec2Platform, Revert) {
  uni_virtual_machine_c vm(_platform.get()->get_vm(u"i-rep"));
  set_records({{u"", u"snap-2", u"vol-9"}, {u"", u"snap-m", u"vol-gone"}});
  fresh();
  // Not an EBS snapshot, or one still pending: nothing done.
  EXPECT_TRUE(vm.revert_to_snapshot(vm.get_snapshot(u"{5E2A...}-restore-point"), false));
  EXPECT_TRUE(fresh().empty());
  EXPECT_TRUE(vm.revert_to_snapshot(vm.get_snapshot(u"snap-1,snap-p"), false));
  EXPECT_TRUE(fresh({"DetachVolume", "AttachVolume", "CreateVolume", "DeleteVolume"}).empty());
  EXPECT_EQ(devices_of("i-rep"), u"/dev/sda1=vol-a;xvdf=vol-b");

  // A failing attach: the replica back as it was.
  EXPECT_FALSE(vm.revert_to_snapshot(vm.get_snapshot(u"snap-1,snap-m"), false));
  const std::u16string failed = vm.get_last_error();
  EXPECT_EQ(failed.rfind(u"The EBS volume vol-gone cannot be attached to the instance i-rep: ", 0), 0u)
      << plat::utf16_to_utf8(failed);
  EXPECT_EQ(devices_of("i-rep"), u"/dev/sda1=vol-a;xvdf=vol-b");
  std::vector<std::u16string> disks;
  vm.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"vol-a", u"vol-b"}));
  EXPECT_FALSE(in_model("vol-new1"));
  EXPECT_EQ(records(), (std::vector<ec2_snapshot_volume_record>{{u"", u"snap-2", u"vol-9"},
                                                                {u"", u"snap-m", u"vol-gone"}}));
  set_records({{u"", u"snap-2", u"vol-9"}});
  fresh();

  // Swapped: detached in order, made or mapped, attached in order, the old removed.
  ASSERT_TRUE(vm.revert_to_snapshot(vm.get_snapshot(u"snap-1,snap-2"), false));
  const std::vector<std::string> steps = fresh({"DetachVolume", "CreateVolume", "AttachVolume", "DeleteVolume"});
  EXPECT_EQ(steps, (std::vector<std::string>{"DetachVolume VolumeId=vol-a", "DetachVolume VolumeId=vol-b",
                                             "CreateVolume", "AttachVolume VolumeId=vol-new1",
                                             "AttachVolume VolumeId=vol-9", "DeleteVolume VolumeId=vol-a",
                                             "DeleteVolume VolumeId=vol-b"}));
  vm.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"vol-new1", u"vol-9"}));
  EXPECT_FALSE(in_model("vol-a"));
  EXPECT_EQ(records(), (std::vector<ec2_snapshot_volume_record>{{u"", u"snap-2", u"vol-9"},
                                                                {u"", u"snap-1", u"vol-new1"}}));
  // Kept: the replaced volumes stay, detached.
  ASSERT_TRUE(vm.revert_to_snapshot(vm.get_snapshot(u"snap-m"), true));
  vm.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"vol-new2"}));
  EXPECT_TRUE(in_model("vol-new1"));
  EXPECT_TRUE(in_model("vol-9"));
  EXPECT_TRUE(fresh({"DeleteVolume"}).empty());
}

TEST_F(Ec2Platform, PlatformSlots) {
  EXPECT_EQ(_platform.get_platform_type(), platform_ec2);
  EXPECT_EQ(_platform.get_version(), "0.0.0");
  EXPECT_EQ(_platform.get_id(), u"N/A");
  fresh();
  {
    debug_trace_c trace;
    uni_virtual_machine_c d(_platform.get()->get_vm(u"_dummy_ec2_vm_{24030855-ea2f-45ba-8818-0c2bdf5a8873}"));
    EXPECT_TRUE(dynamic_cast<ec2_vm_for_snapshot_impl_c*>(d.get()));
    EXPECT_TRUE(trace.holds("ec2_platform_impl_c::get_vm:ec2 dummy vm used")) << trace.text();
  }
  EXPECT_TRUE(_platform.is_vm_registered(u"_dummy_ec2_vm_{24030855-EA2F-45ba-8818-0C2BDF5A8873}"));
  p2v_object_impl_c dummy(u"_dummy_ec2_vm_{24030855-EA2F-45ba-8818-0C2BDF5A8873}", object_vm, u"");
  EXPECT_FALSE(_platform.is_existed(dummy));
  std::u16string state = u"kept";
  for (const std::u16string& none : {std::u16string(), std::u16string(ec2_platform_impl_c::zero_guid)}) {
    EXPECT_FALSE(_platform.is_vm_registered(none));
    EXPECT_FALSE(_platform.get()->check_vm_state(none, state, false));
    p2v_object_impl_c vm(none, object_vm, u"");
    EXPECT_FALSE(_platform.is_existed(vm));
  }
  EXPECT_TRUE(fresh().empty());
  EXPECT_TRUE(_platform.get()->check_vm_state(u"i-run", state, false));
  EXPECT_EQ(state, u"running");
  EXPECT_TRUE(_platform.is_vm_registered(u"i-rep"));
  p2v_object_impl_c disk(u"vol-c", object_disk, u"");
  EXPECT_TRUE(_platform.is_existed(disk));
  EXPECT_EQ(_platform.get_appliance_by_ip(u"10.9.9.9").get_id(), u"i-own");
  uni_virtual_machine_c registered = _platform.register_vm(u"i-rep", {});
  EXPECT_EQ(registered.get_id(), u"i-rep");
  EXPECT_TRUE(_platform.unregister_vm(registered));
  EXPECT_FALSE(_platform.register_vm(u"i-gone", {}).is_valid());
  EXPECT_FALSE(_platform.is_file_existed(u"", u"", true));
  std::u16string why;
  EXPECT_FALSE(_platform.validate_snapshot_on_vm(u"snap-p", u"", why));
  EXPECT_NE(why.find(u"snap-p"), std::u16string::npos);

  // Sizes in MiB to GiB; the system disk never encrypted.
  _platform = uni_virtual_platform_c(CreateVirtualPlatform(platform_ec2, conn(true, true)));
  struct size_s {
    uint64_t mb;
    bool system;
    std::string size;
    bool encrypted;
  } sizes[] = {{0, false, "Size=1", true},
               {1024, false, "Size=1", true},
               {1025, false, "Size=2", true},
               {16777216, false, "Size=16384", true},
               {2048, true, "Size=2", false}};
  fresh();
  for (const size_s& c : sizes) {
    vdisk_create_params_s p;
    p.size_mb = c.mb;
    p.system_disk = c.system;
    object_c d = _platform.create_disk(p);
    ASSERT_TRUE(d.get()) << c.mb;
    const std::vector<std::string> lines = fresh();
    std::string create;
    for (const std::string& l : lines)
      if (l.rfind("CreateVolume ", 0) == 0) create = l;
    EXPECT_NE(create.find(" " + c.size + " "), std::string::npos) << create;
    EXPECT_EQ(create.find("Encrypted=true") != std::string::npos, c.encrypted) << create;
    EXPECT_TRUE(_platform.destroy_disk(d, p));
  }

  // Removal by the prefix: a snapshot never raises the volume's message.
  struct destroy_s {
    const char16_t* disk;
    std::string action;
  } destroys[] = {{u"snap-1", "DeleteSnapshot"}, {u"vol-c", "DeleteVolume"}, {u"SNAP-2", "DeleteVolume"}};
  for (const destroy_s& c : destroys) {
    fresh();
    EXPECT_TRUE(_platform.destroy_disk(_platform.get_disk(c.disk), {})) << plat::utf16_to_utf8(c.disk);
    EXPECT_EQ(fresh({"DeleteSnapshot", "DeleteVolume"}, "none"), std::vector<std::string>{c.action});
  }
  EXPECT_TRUE(_platform.get_last_error().empty());
  EXPECT_FALSE(_platform.destroy_disk(_platform.get_disk(u"vol-root"), {}));
  EXPECT_EQ(_platform.get_last_error().rfind(u"The EBS volume vol-root cannot be removed: ", 0), 0u)
      << plat::utf16_to_utf8(_platform.get_last_error());

  // The same disk: by ids without a folder, through the records with one.
  set_records({{u"", u"snap-s", u"vol-v"}});
  struct same_s {
    const char16_t *a, *b;
    bool with_folder, same;
  } same[] = {{u"snap-s", u"vol-v", false, false}, {u"vol-v", u"vol-v", false, true},
              {u"snap-s", u"vol-v", true, true},   {u"vol-v", u"snap-s", true, true},
              {u"snap-s", u"snap-s", true, true},  {u"snap-s", u"vol-w", true, false}};
  for (const same_s& c : same) {
    uni_virtual_platform_c p(CreateVirtualPlatform(platform_ec2, conn(c.with_folder)));
    EXPECT_EQ(p.is_same_disk(p.get_disk(c.a), p.get_disk(c.b)), c.same)
        << plat::utf16_to_utf8(c.a) << " " << plat::utf16_to_utf8(c.b) << " " << c.with_folder;
  }

  // Subnets in id order, their blocks beside them.
  const std::vector<object_c> networks = _platform.get_virtual_networks(u"");
  ASSERT_EQ(networks.size(), 3u);
  const std::pair<std::u16string, std::u16string> expected[] = {
      {u"subnet-a", u"10.0.1.0/24"}, {u"subnet-b", u"10.0.2.0/24"}, {u"subnet-c", u"10.0.3.0/24"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(networks[i].get()->get_id(), expected[i].first);
    EXPECT_EQ(networks[i].get()->get_name(), expected[i].second);
    EXPECT_EQ(networks[i].get()->get_object_type(), object_network);
  }
  EXPECT_FALSE(_platform.save_driver_info({}));
}

TEST_F(Ec2Platform, ObjectsOutlivingThePlatform) {
  uni_virtual_machine_c vm(_platform.get()->get_vm(u"i-rep"));
  uni_vm_snapshot_c s = vm.get_snapshot(u"snap-1");
  _platform = uni_virtual_platform_c();
  debug_trace_c trace;
  EXPECT_FALSE(vm.power_on());
  std::vector<std::u16string> disks{u"x"};
  vm.disk_images(disks);
  EXPECT_TRUE(disks.empty());
  s.disk_images(disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_TRUE(trace.holds("after its platform was released"));
  // Without the accounts and the book no platform is made.
  ec2_platform_env_s none;
  ec2_platform_env_scope_c bare(none);
  EXPECT_EQ(CreateVirtualPlatform(platform_ec2, conn(true)), nullptr);
}

// The replica's whole road through the handles alone.
TEST_F(Ec2Platform, ReplicaRoad) {
  debug_trace_c trace;
  vm_create_params_s params;
  params.os_type = 8;
  params.purpose = 4;
  // Launched, then stopped as a new replica is.
  _ec2.script("DescribeInstances ticks i-new1 pending running running stopping stopped\n");
  uni_virtual_machine_c vm = _platform.create_vm(params);
  ASSERT_TRUE(vm.is_valid()) << plat::utf16_to_utf8(_platform.get_last_error());
  const std::string id = plat::utf16_to_utf8(vm.get_id());
  EXPECT_TRUE(vm.is_stopped());
  vdisk_create_params_s system, data;
  system.size_mb = 40 * 1024;
  system.system_disk = true;
  data.size_mb = 8 * 1024;
  object_c d1 = _platform.create_disk(system), d2 = _platform.create_disk(data);
  ASSERT_TRUE(d1.get() && d2.get());
  EXPECT_TRUE(vm.attach_disk(d1, false));
  EXPECT_TRUE(vm.attach_disk(d2, false));
  std::vector<std::u16string> disks;
  vm.disk_images(disks);
  EXPECT_EQ(disks, (std::vector<std::u16string>{d1.get()->get_id(), d2.get()->get_id()}));
  _ec2.script("DescribeInstances ticks i-new1 pending running\n");
  EXPECT_TRUE(vm.power_on());
  EXPECT_TRUE(vm.is_running());
  uni_vm_snapshot_c s = vm.create_snapshot({u"restore point", u""});
  ASSERT_TRUE(s.is_valid()) << plat::utf16_to_utf8(vm.get_last_error());
  _ec2.script("DescribeInstances ticks i-new1 stopping stopped\n");
  EXPECT_TRUE(vm.power_off(false, true));
  EXPECT_TRUE(vm.is_stopped());
  ASSERT_TRUE(vm.revert_to_snapshot(s, false)) << plat::utf16_to_utf8(vm.get_last_error());
  vm.disk_images(disks);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_FALSE(in_model(plat::utf16_to_utf8(d1.get()->get_id())));
  EXPECT_FALSE(in_model(plat::utf16_to_utf8(d2.get()->get_id())));
  std::vector<std::u16string> of_snapshot;
  s.disk_images(of_snapshot);
  EXPECT_EQ(of_snapshot, disks);
  // Removed: the instance, then the snapshots with the volumes made from them.
  EXPECT_TRUE(vm.destroy());
  EXPECT_TRUE(vm.destroy_snapshot(s, false));
  const std::string m = _ec2.model();
  const size_t at = m.rfind('<', m.find(" id=\"" + id + "\""));
  EXPECT_NE(m.substr(at, m.find('>', at) - at).find("state=\"terminated\""), std::string::npos) << m;
  EXPECT_EQ(m.find("snap-new"), std::string::npos) << m;
  EXPECT_EQ(m.find("vol-new"), std::string::npos) << m;
  EXPECT_TRUE(records().empty());
  // No key of the account in a trace line or a message.
  for (const char* secret : {ha_test::ec2_secret_key, ha_test::ec2_access_key}) {
    EXPECT_FALSE(trace.holds(secret));
    EXPECT_EQ(plat::utf16_to_utf8(vm.get_last_error() + _platform.get_last_error()).find(secret), std::string::npos);
  }
  EXPECT_TRUE(trace.holds("create_snapshot ")) << "the debug lines were read";
}

}  // namespace ec2_platform_test
