// A machine's differencing disks pointed at their root images through the
// snapshots' Parent chain, and image paths moved between hosts' roots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"

namespace {

using namespace hv_test;

constexpr const char* rp_vm = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
// This tail follows the owner's id in the machine's disk and in each snapshot's disk, so they all
// stand for one device and differ only in the owner part.
constexpr const char* rp_device = "83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\0\\0\\D";
// Index order is chain order: entry i has entry i - 1 as its Parent, and the last one used is the
// most current.
const char* const rp_snaps[] = {"1c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5", "2c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5",
                                "3c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"};

std::string rp_setting_id(const char* guid) { return std::string("Microsoft:") + guid; }
// The InstanceID becomes Microsoft:, the owner's GUID, a backslash and the device tail;
// current_image builds the same text to find the disk again, so the two must change together.
std::string rp_disk(const char* owner, const std::string& image) {
  return instance("Msvm_StorageAllocationSettingData",
                  {text("InstanceID", rp_setting_id(owner) + "\\" + rp_device), number("ResourceType", "uint16", 31),
                   text("ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk"), array("HostResource", image)});
}

class hyperv_vm_reg_paths_test : public hyperv_fixture {
 protected:
  // The machine's disk, and its three snapshots (the last most current, each
  // the Parent of the next) with the device's images; parent_of_first makes
  // the chain go round.
  void world(const std::string& current, const std::vector<std::string>& snapshot_images,
             const char* parent_of_first = nullptr) const {
    std::string body = machine(rp_vm, "Replica") + rp_disk(rp_vm, current);
    for (size_t i = 0; i < snapshot_images.size(); ++i) {
      // Entry 0 has no Parent unless parent_of_first is given. With rp_snaps[2] there and three
      // images, the parents run 2, 1, 0 and back to 2, so a walk that stops only at a missing
      // Parent would not end.
      const char* parent = i ? rp_snaps[i - 1] : parent_of_first;
      body += instance("Msvm_VirtualSystemSettingData",
                       {text("InstanceID", rp_setting_id(rp_snaps[i])),
                        parent ? text("Parent", rel("Msvm_VirtualSystemSettingData", "InstanceID", rp_setting_id(parent)))
                               : std::string()}) +
              rp_disk(rp_snaps[i], snapshot_images[i]);
    }
    // Without snapshots there is no most current one to name, and size() - 1 would wrap round to a
    // huge index.
    if (!snapshot_images.empty())
      body += instance("Msvm_MostCurrentSnapshotInBranch",
                       {ref("Antecedent", rel("Msvm_ComputerSystem", "Name", rp_vm)),
                        ref("Dependent", rel("Msvm_VirtualSystemSettingData", "InstanceID",
                                             rp_setting_id(rp_snaps[snapshot_images.size() - 1])))});
    instances(true, body);
  }
  // Looks the machine's disk up on a connection of its own. A missing disk, an unreadable property
  // and an empty array all give "(none)", which equals no expected path, so a lost disk shows as a
  // failed comparison.
  static std::string current_image() {
    hyperv_server c = connect(true);
    const win32::wmi::obj_handle d = win32::wmi::get_object(
        c, w(rel("Msvm_StorageAllocationSettingData", "InstanceID", rp_setting_id(rp_vm) + "\\" + rp_device)));
    win32::wmi::VARIANT v;
    if (d.empty() || !d.get(u"HostResource", v)) return "(none)";
    const std::vector<_bstr_t> images = win32::wmi::bstr_1D_safe_array::get_values(v);
    return images.empty() ? "(none)" : n(images.front().str());
  }
};

}  // namespace

// An image that already ends in .vhdx or .vhd, in any case, must stay even when a snapshot holds
// another one. For disk_C.avhdx the chain leads from disk_B.avhdx over disk_A.avhdx to the first
// snapshot's disk.vhdx, which becomes the machine's image. In the failing rows the expected image
// equals the starting one: a search without a result must leave the disk untouched.
TEST_F(hyperv_vm_reg_paths_test, differencing_disks_pointed_at_their_root) {
  const struct {
    const char* label;
    std::string current;
    std::vector<std::string> snapshots;
    bool circular;
    bool ok;
    std::string after;
  } cases[] = {
      {"a root image already", "D:\\VMS\\R\\Disk.VhDx", {"D:\\VMS\\R\\a.avhdx"}, false, true, "D:\\VMS\\R\\Disk.VhDx"},
      {"an old format root", "D:\\VMS\\R\\disk.VHD", {}, false, true, "D:\\VMS\\R\\disk.VHD"},
      {"the root three levels back",
       "D:\\VMS\\R\\disk_C.avhdx",
       {"D:\\VMS\\R\\disk.vhdx", "D:\\VMS\\R\\disk_A.avhdx", "D:\\VMS\\R\\disk_B.avhdx"},
       false,
       true,
       "D:\\VMS\\R\\disk.vhdx"},
      {"the first snapshot still differs",
       "D:\\VMS\\R\\disk_C.avhdx",
       {"D:\\VMS\\R\\disk_0.avhdx", "D:\\VMS\\R\\disk_A.avhdx", "D:\\VMS\\R\\disk_B.avhdx"},
       false,
       false,
       "D:\\VMS\\R\\disk_C.avhdx"},
      {"a chain that goes round",
       "D:\\VMS\\R\\disk_C.avhdx",
       {"D:\\VMS\\R\\disk_0.avhdx", "D:\\VMS\\R\\disk_A.avhdx", "D:\\VMS\\R\\disk_B.avhdx"},
       true,
       false,
       "D:\\VMS\\R\\disk_C.avhdx"},
      {"no snapshot to search", "D:\\VMS\\R\\disk_C.avhdx", {}, false, false, "D:\\VMS\\R\\disk_C.avhdx"},
      {"a file without a dot", "D:\\VMS\\R\\disk", {"D:\\VMS\\R\\disk.vhdx"}, false, false, "D:\\VMS\\R\\disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    world(c.current, c.snapshots, c.circular ? rp_snaps[2] : nullptr);
    hyperv_vm_reg_util reg(connect(true));
    // Built on the helper's own server, so the machine passed in and the helper work against the
    // same repository.
    hyperv_host host(reg.server, 11);
    const std::u16string id = w(rp_vm);
    virtual_machine vm(id.c_str(), &host);
    // With an empty machine the rows that expect false could pass for the wrong reason, so the
    // test stops here.
    ASSERT_FALSE(vm.empty());
    EXPECT_EQ(reg._change_storage_to_root_disk(vm, win32::wmi::obj_handle()), c.ok);
    EXPECT_EQ(current_image(), c.after);
  }
  // A machine without disks has nothing to point.
  instances(true, machine(rp_vm, "Replica"));
  hyperv_vm_reg_util reg(connect(true));
  hyperv_host host(reg.server, 11);
  const std::u16string id = w(rp_vm);
  virtual_machine vm(id.c_str(), &host);
  EXPECT_TRUE(reg._change_storage_to_root_disk(vm, win32::wmi::obj_handle()));
}

TEST(hyperv_vm_reg_paths, image_paths_moved_between_roots) {
  const struct {
    const char* image;
    const char* from;
    const char* to;
    int result;
    const char* moved;
  } cases[] = {
      {"D:\\DATA\\VM\\DISK.VHDX", "D:\\DATA", "E:\\REPLICA", 1, "E:\\REPLICA\\VM\\DISK.VHDX"},
      {"d:/data/vm/disk.vhdx", "D:\\Data\\", "e:\\replica", 1, "E:\\REPLICA\\VM\\DISK.VHDX"},
      // The root matches at a component boundary only.
      {"D:\\DATA2\\X.VHDX", "D:\\DATA", "E:\\REPLICA", 0, ""},
      {"X:\\COPY\\D:\\DATA\\X.VHDX", "D:\\DATA", "E:\\REPLICA", 0, ""},
      {"D:\\DATA", "D:\\DATA", "E:\\REPLICA", 0, ""},
      // Roots that differ in case or a trailing separator only.
      {"D:\\DATA\\X.VHDX", "D:\\DATA", "d:\\data\\", 0, ""},
      {"D:\\DATA\\..\\WINDOWS\\X.VHDX", "D:\\DATA", "E:\\REPLICA", -1, ""},
      {"D:\\DATA\\VM\\\\X.VHDX", "D:\\DATA", "E:\\REPLICA", -1, ""},
      {"D:\\DATA\\.\\X.VHDX", "D:\\DATA", "E:\\REPLICA", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    std::u16string out;
    EXPECT_EQ(hyperv_vm_reg_util::map_image_path(w(c.image), w(c.from), w(c.to), out), c.result);
    if (c.result == 1) EXPECT_EQ(n(out), c.moved);
  }
  std::u16string out;
  // The root matches, so 0 would be wrong: the 8 + 4096 characters are refused for their length.
  EXPECT_EQ(hyperv_vm_reg_util::map_image_path(u"D:\\DATA\\" + std::u16string(4096, u'A'), u"D:\\DATA", u"E:\\R", out),
            -1);
}

TEST_F(hyperv_vm_reg_paths_test, nested_roots_move_by_the_inner_first) {
  const std::string inner = rp_setting_id(rp_vm) + "\\A", outer = rp_setting_id(rp_vm) + "\\B";
  // Takes the whole InstanceID, unlike rp_disk, because both disks here belong to one machine.
  auto disk = [](const std::string& id, const char* image) {
    return instance("Msvm_StorageAllocationSettingData",
                    {text("InstanceID", id), number("ResourceType", "uint16", 31),
                     text("ResourceSubType", "Microsoft:Hyper-V:Virtual Hard Disk"), array("HostResource", image)});
  };
  instances(true, instance("Msvm_PlannedComputerSystem", {text("Name", rp_vm), text("ElementName", "Planned")}) +
                      disk(inner, "D:\\DATA\\VM\\A.VHDX") + disk(outer, "D:\\data\\b.vhdx"));
  hyperv_vm_reg_util reg(connect(true));
  // The outer root stands first on purpose. A.VHDX lies below both, and taking the pairs in list
  // order would send it to E:\REPLICA\VM\A.VHDX instead of F:\VM\A.VHDX.
  reg.root_pairs = {{"D:\\DATA", "E:\\REPLICA"}, {"D:\\DATA\\VM", "F:\\VM"}};
  std::vector<storage_image_s> images;
  // The images are collected before the fix, which takes this list as its input; both disks must
  // be in it for the checks below to mean anything.
  ASSERT_TRUE(reg._get_storage_image_path(w(rp_vm), images));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(reg._fix_vhd_path(reg._get_planned_system(w(rp_vm)), images));
  // The list is used up by the fix: nothing may remain once both disks are moved.
  EXPECT_TRUE(images.empty());
  hyperv_server c = connect(true);
  auto image_of = [&](const std::string& id) {
    win32::wmi::VARIANT v;
    const win32::wmi::obj_handle d =
        win32::wmi::get_object(c, w(rel("Msvm_StorageAllocationSettingData", "InstanceID", id)));
    if (d.empty() || !d.get(u"HostResource", v)) return std::string("(none)");
    const std::vector<_bstr_t> all = win32::wmi::bstr_1D_safe_array::get_values(v);
    return all.empty() ? std::string("(none)") : n(all.front().str());
  };
  EXPECT_EQ(image_of(inner), "F:\\VM\\A.VHDX");
  // The stored D:\data\b.vhdx matches D:\DATA without regard to case and lies outside the inner
  // root, so the outer pair applies.
  EXPECT_EQ(image_of(outer), "E:\\REPLICA\\B.VHDX");
  // No pairs: nothing looked for.
  hyperv_vm_reg_util none(connect(true));
  EXPECT_TRUE(none._adjust_storage_vhd_path(u"no-such-planned-system"));
  // With a pair set the planned system is really needed, so the unknown name that passed above
  // must now fail.
  reg.root_pairs = {{"D:\\X", "E:\\X"}};
  EXPECT_FALSE(reg._adjust_storage_vhd_path(u"no-such-planned-system"));
}
