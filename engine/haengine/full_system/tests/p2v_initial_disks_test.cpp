// A new machine's own initial disks on the simulated server: taken from the
// machine, attached to this host (their images become this host's disks),
// their volumes mounted under "DMPS", shown to the platform's special disk
// update (the server's journal) and destroyed; and the registration mark of
// the newest Hyper-V hosts.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/host_root.h"
#include "posted_ids.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "system_wrappers/vds.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vplat_world.h"

namespace {

constexpr uint64_t init_mb = uint64_t(1) << 20;

class init_probe_c : public p2v_controller {
 public:
  explicit init_probe_c(p2v_platform_info_s* settings) : p2v_controller("1", 7, "C:/fs/7/", settings, false) {}
  using p2v_controller::_power_off_vm;
  using p2v_controller::_uni_is_vm_registered;
  using p2v_controller::_uni_mark_vm_reg_state;
  using p2v_controller::_uni_post_vm_create;
  using p2v_controller::no_vm_id;
  using p2v_controller::vm_handle;
};

class p2v_initial_disks : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    plat::make_dirs(_world->esx_root + "/vplat/datastores/ds1/new");
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File p2v_initial_disks.cpp +debug")) << buf;
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  // An initial disk with a FAT volume in each partition of the sfdisk script.
  std::string initial_disk(const std::string& name, const std::vector<std::pair<int, int>>& partitions) {
    const std::string path = "[ds1]/new/" + name + ".vmdk";
    EXPECT_TRUE(_world->server().add_disk_file(path, 16 * init_mb));
    std::string file;
    EXPECT_TRUE(_world->server().disk_host_path(path, &file));
    std::string script = "label: dos\\n";
    for (const auto& [start, size] : partitions)
      script += "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=6\\n";
    int rc = 0;
    std::string out = run("printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q " + file, &rc);
    EXPECT_EQ(rc, 0) << out;
    for (const auto& [start, size] : partitions) {
      out = run("mkfs.fat --offset=" + std::to_string(start) + " " + file + " " + std::to_string(size / 2), &rc);
      EXPECT_EQ(rc, 0) << out;
    }
    return path;
  }
  // The new machine "vm-9" holding the disks.
  std::unique_ptr<init_probe_c> controller(const std::vector<std::string>& disks, int32_t os = 7) {
    plat::vplat::vm_s vm;
    vm.uuid = "vm-9";
    vm.name = "new";
    vm.disks = disks;
    _world->server().save_vm(vm);
    auto c = std::make_unique<init_probe_c>(&_settings);
    c->set_notifier(_posts);
    c->disks_info()._vm_record.instance_id = u"vm-9";
    c->disks_info()._vsys_info.os = os;
    return c;
  }
  std::string journal() const { return _world->journal(); }
  size_t count(const std::string& what) const {
    const std::string j = journal();
    size_t n = 0;
    for (size_t at = j.find(what); at != std::string::npos; at = j.find(what, at + 1)) ++n;
    return n;
  }
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  posted_s _posts;
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_initial_disks, AnUnknownMachineFailsAndOneWithoutDisksHasNothingToDo) {
  const std::string disk = initial_disk("init0", {{2048, 8192}});
  for (const std::u16string& id : {std::u16string(init_probe_c::no_vm_id), std::u16string(u"vm-404")}) {
    auto c = controller({disk});
    c->disks_info()._vm_record.instance_id = id;
    trace_capture_c trace;
    EXPECT_FALSE(c->_uni_post_vm_create());
    EXPECT_TRUE(trace.holds("Can't find vm")) << trace.text();
    EXPECT_EQ(count("detach_disk"), 0u) << journal();
  }
  EXPECT_TRUE(controller({})->_uni_post_vm_create());
  EXPECT_EQ(count("attach_disk"), 0u) << journal();
}

TEST_F(p2v_initial_disks, ThreeVolumesWhereTwoWereExpectedAreMountedShownAndTheDiskDestroyed) {
  const std::string disk = initial_disk("init0", {{2048, 4096}, {6144, 4096}, {10240, 4096}});
  auto c = controller({disk});
  trace_capture_c trace;
  ASSERT_TRUE(c->_uni_post_vm_create());
  const std::string traced = trace.text();
  const std::string base = "C:\\fs\\7\\DMPS\\";
  EXPECT_NE(journal().find("save_driver_info init=" + base + "VM_INIT\\ os=7 x86 " + base + "inidisks0\\0\\ " + base +
                           "inidisks0\\1\\ " + base + "inidisks0\\2\\"),
            std::string::npos)
      << journal();
  // Lent to this host, then destroyed.
  EXPECT_NE(journal().find("attach_disk app-1 " + disk), std::string::npos) << journal();
  EXPECT_NE(journal().find("detach_disk app-1 " + disk), std::string::npos) << journal();
  EXPECT_NE(journal().find("destroy_disk " + disk), std::string::npos) << journal();
  EXPECT_TRUE(plat::storage::attached_images().empty());
  EXPECT_FALSE(std::filesystem::exists(host("fs/7/DMPS/inidisks0/0"))) << traced;
  EXPECT_TRUE(std::filesystem::is_directory(host("fs/7/DMPS/VM_INIT")));
  EXPECT_FALSE(_world->server().has_disk_file(disk));

  // The platform's update refusing fails the whole step.
  const std::string again = initial_disk("init1", {{2048, 8192}});
  std::ofstream(_world->esx_root + "/vplat/faults.cfg") << "save_driver_info * 1\n";
  _posts.said.clear();
  EXPECT_FALSE(controller({again}, 5)->_uni_post_vm_create());
  EXPECT_EQ(_posts.said.back(), "ER06014");
}

TEST_F(p2v_initial_disks, NothingMountedIsNoUpdateAndTheTearDownStopsAtADiskWithoutAFirstFolder) {
  // The first disk has a table without partitions, so no folder 0: the second
  // is never given back.
  const std::string empty = initial_disk("init0", {});
  const std::string full = initial_disk("init1", {{2048, 8192}});
  auto c = controller({empty, full}, 2);
  trace_capture_c trace;
  ASSERT_TRUE(c->_uni_post_vm_create()) << trace.text();
  EXPECT_NE(journal().find("save_driver_info"), std::string::npos);
  EXPECT_EQ(count("destroy_disk"), 0u) << journal();
  EXPECT_EQ(plat::storage::attached_images().size(), 2u);

  plat::storage::detach_all_images();
  release_vds_service();
  _world->clear_journal();
  const std::string lone = initial_disk("init2", {});
  ASSERT_TRUE(controller({lone}, 2)->_uni_post_vm_create());
  EXPECT_EQ(count("save_driver_info"), 0u) << journal();
}

class p2v_registration_mark : public p2v_initial_disks {
 protected:
  void SetUp() override {
    p2v_initial_disks::SetUp();
    // Hyper-V is this host: its server is the host root's.
    plat::make_dirs(_root + "/vplat");
    std::filesystem::copy_file(_world->esx_root + "/vplat/server.cfg", _root + "/vplat/server.cfg");
    plat::vplat::server_c local(_root);
    plat::vplat::vm_s vm;
    vm.uuid = "vm-3";
    vm.name = "rep";
    vm.powered_on = true;
    local.save_vm(vm);
  }
  std::unique_ptr<init_probe_c> hyperv(const char* facts) {
    std::ofstream(_root + "/host_facts.cfg") << facts;
    _hyperv = vplat_world_c::esx();
    _hyperv.platform_type = 0;
    auto c = std::make_unique<init_probe_c>(&_hyperv);
    c->set_notifier(_posts);
    c->disks_info()._vm_record.instance_id = u"vm-3";
    return c;
  }
  p2v_platform_info_s _hyperv;
};

TEST_F(p2v_registration_mark, TheMarkCountsOnlyOnTheNewestHyperVHosts) {
  auto c = hyperv("version = 6.3\nproduct_type = server\n");  // 2012 R2
  c->disks_info()._vm_record.vm_registered = false;
  EXPECT_FALSE(c->_uni_is_vm_registered(u"vm-3", true));
  EXPECT_TRUE(c->_uni_is_vm_registered(u"vm-3", false));

  // Windows 8.1: the mark plays no part and setting it saves nothing.
  c = hyperv("version = 6.3\nproduct_type = workstation\n");
  c->disks_info()._vm_record.vm_registered = false;
  EXPECT_TRUE(c->_uni_is_vm_registered(u"vm-3", true));
  EXPECT_TRUE(c->_uni_mark_vm_reg_state(init_probe_c::vm_handle(), false));
  EXPECT_FALSE(std::filesystem::exists(host("fs/7/1.dat")));
}

TEST_F(p2v_registration_mark, MarkingARunningMachineRegisteredPowersItOffFirst) {
  auto c = hyperv("version = 6.3\nproduct_type = server\n");
  c->disks_info()._vm_record.vm_registered = false;
  const init_probe_c::vm_handle vm = c->platform().get_vm(u"vm-3");
  ASSERT_TRUE(vm.is_valid());
  std::ofstream(_root + "/vplat/faults.cfg") << "power_off vm-3 1 1\n";
  EXPECT_FALSE(c->_uni_mark_vm_reg_state(vm, true));
  EXPECT_FALSE(c->disks_info()._vm_record.vm_registered);
  EXPECT_TRUE(c->_uni_mark_vm_reg_state(vm, true));
  EXPECT_TRUE(c->disks_info()._vm_record.vm_registered);
  EXPECT_FALSE(plat::vplat::server_c(_root).vm("vm-3")->powered_on);
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  EXPECT_TRUE(saved._vm_record.vm_registered);
}

}  // namespace
