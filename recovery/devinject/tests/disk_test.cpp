// Disks and volume identifiers over the storage stand-in's disk images (laid
// out by sfdisk, read back by sfdisk and sgdisk) and a restored system's
// SYSTEM hive (made by hivexregedit, loaded, read back by hivexget).
#include "devinject/disk.h"

#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "devinject/inject_driver.h"
#include "devinject/sys_utils.h"
#include "devinject_fixture.h"
#include "disk_image_fixture.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "regf_fixture.h"
#include "storage/vds.h"
#include "storage/volume_device.h"
#include "target_sys_fixture.h"

namespace devinject {
struct volume_test_access {
  static DWORD adjust_gpt(CVolume& v, DWORD disk, const GUID& o, const GUID& n) { return v.AdjustGPTPartId(disk, o, n); }
};
}  // namespace devinject

namespace disk_test {

using devinject::DWORD;
using devinject::GUID;
using strings = std::vector<std::u16string>;

using lines_s = devinject_test::log_lines_s;

GUID guid(const char* text) {
  GUID g;
  EXPECT_TRUE(devinject::parse_guid36(plat::utf8_to_utf16(text), &g)) << text;
  return g;
}

std::vector<uint8_t> mbr_id(uint32_t signature, uint64_t offset) {
  std::vector<uint8_t> b(12);
  std::memcpy(b.data(), &signature, 4);
  std::memcpy(b.data() + 4, &offset, 8);
  return b;
}

std::vector<uint8_t> gpt_id(const char* text) { return devinject::gpt_mounted_device(guid(text)); }

// An MBR disk 0 (signature 0x12345678; volumes at 1 and 4 MiB) and a GPT disk 1
// (one volume whose partition id is `dst_gpt`).
constexpr const char* disk_gpt_id = "6A1B2C3D-0000-4000-8000-00000000ABCD";
constexpr const char* dst_gpt = "0F0E0D0C-1111-4222-8333-444455556666";
constexpr const char16_t* dst_mbr_volume = u"\\\\?\\Volume{12345678-0000-0000-0000-000000400000}";
constexpr const char16_t* dst_gpt_volume = u"\\\\?\\Volume{0f0e0d0c-1111-4222-8333-444455556666}";

class devinject_disk : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    devinject_test::two_drives();
    make_image(0, 16 * mib);
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=4096,type=7\\nstart=8192,size=8192,type=7\\n");
    make_image(1, 16 * mib);
    sfdisk(1, std::string("label: gpt\\nlabel-id: ") + disk_gpt_id +
                  "\\nstart=2048,size=8192,type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7,uuid=" + dst_gpt + "\\n");
    hive_ = host("SYSTEM");
  }
  void TearDown() override {
    if (loaded_) devinject::UnloadRegistryHive(u"RESTORED");
    disk_image_fixture::TearDown();
  }
  // The restored system's hive with these MountedDevices values, loaded as HKLM\RESTORED.
  void restored_system(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& values) {
    ASSERT_TRUE(ha_test::write_empty_regf(hive_));
    std::string reg = "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n";
    for (const auto& [name, data] : values) {
      std::string escaped;
      for (char c : name) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      reg += "\"" + escaped + "\"=hex:" + ha_test::reg_hex(data) + "\n";
    }
    ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM", reg + "\n"));
    ASSERT_EQ(devinject::LoadRegistryHive(u"RESTORED", u"C:\\SYSTEM"), 0u);
    loaded_ = true;
  }
  // hivexget's text of a value after the hive is unloaded; "" when missing.
  std::string value_after(const std::string& name) {
    if (loaded_) {
      EXPECT_EQ(devinject::UnloadRegistryHive(u"RESTORED"), 0u);
      loaded_ = false;
    }
    std::string out;
    return ha_test::hivexget(hive_, "\\MountedDevices", name, &out) ? out : std::string();
  }
  // hivexget's text of bytes written as a binary value.
  std::string as_hivexget(const std::vector<uint8_t>& b) {
    const std::string probe = _root + "/probe";
    EXPECT_TRUE(ha_test::write_empty_regf(probe));
    EXPECT_TRUE(ha_test::hivex_merge(probe, "HKEY_LOCAL_MACHINE\\P", "[HKEY_LOCAL_MACHINE\\P]\n\"v\"=hex:" + ha_test::reg_hex(b) + "\n\n"));
    std::string out;
    EXPECT_TRUE(ha_test::hivexget(probe, "\\", "v", &out));
    return out;
  }
  bool logged(const std::u16string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::u16string::npos) return true;
    return false;
  }
  std::string sgdisk(const std::string& args) { return run("sgdisk " + args + " " + image(1)); }

  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  std::string hive_;
  bool loaded_ = false;
};

TEST_F(devinject_disk, opening_signatures_and_extents) {
  devinject::CDisk disk(&log_);
  devinject::_DISK_SIGANGURE_ id;
  EXPECT_EQ(disk.GetDiskSignature(id), 1u);
  EXPECT_FALSE(disk.OpenDisk(static_cast<const char16_t*>(nullptr), 0, 0));
  EXPECT_TRUE(logged(u"Parameter error"));
  ASSERT_TRUE(disk.OpenDisk(0u, plat::GENERIC_READ, 0));
  const int first = disk.handle();
  EXPECT_TRUE(disk.OpenDisk(1u, plat::GENERIC_READ, 0));
  EXPECT_EQ(disk.handle(), first);
  ASSERT_EQ(disk.GetDiskSignature(id), 0u);
  EXPECT_EQ(id.PartitionStyle, 0u);
  EXPECT_NE(run("sfdisk --dump " + image(0)).find("label-id: 0x12345678"), std::string::npos);
  EXPECT_EQ(id.Signature, 0x12345678u);
  devinject::DISK_GEOMETRY_EX geometry{};
  ASSERT_EQ(disk.GetGeometry(&geometry), 0u);
  EXPECT_EQ(geometry.DiskSize, int64_t(16 * mib));
  EXPECT_EQ(disk.GetGeometry(nullptr), 87u);

  devinject::CDisk gpt(&log_);
  ASSERT_EQ(gpt.GetDiskSignature(1u, id), 0u);
  EXPECT_EQ(id.PartitionStyle, 1u);
  EXPECT_NE(sgdisk("-p").find(std::string("Disk identifier (GUID): ") + disk_gpt_id), std::string::npos);
  EXPECT_TRUE(id.DiskId == guid(disk_gpt_id));
  devinject::CDisk none(&log_);
  EXPECT_EQ(none.GetDiskSignature(7u, id), 2u);
  EXPECT_TRUE(logged(u"Open disk 7 failed."));

  // A copy borrows the open disk and the logger: the source keeps both.
  {
    devinject::CDisk copy(&log_);
    copy = disk;
    EXPECT_EQ(copy.handle(), first);
  }
  ASSERT_EQ(disk.GetDiskSignature(id), 0u);
  EXPECT_EQ(id.Signature, 0x12345678u);

  devinject::CVolume volume(&log_);
  std::vector<devinject::DISK_EXTENT> bare, slashed;
  ASSERT_EQ(volume.GetAllVolumeDiskExtend(dst_mbr_volume, bare), 0u);
  ASSERT_EQ(volume.GetAllVolumeDiskExtend((std::u16string(dst_mbr_volume) + u"\\").c_str(), slashed), 0u);
  ASSERT_EQ(bare.size(), 1u);
  ASSERT_EQ(slashed.size(), 1u);
  EXPECT_EQ(bare[0].DiskNumber, 0u);
  EXPECT_EQ(bare[0].StartingOffset, int64_t(4 * mib));
  EXPECT_EQ(slashed[0].DiskNumber, bare[0].DiskNumber);
  EXPECT_EQ(slashed[0].StartingOffset, bare[0].StartingOffset);
  EXPECT_EQ(slashed[0].ExtentLength, int64_t(4 * mib));
  EXPECT_EQ(bare[0].ExtentLength, int64_t(4 * mib));
  EXPECT_EQ(volume.GetAllVolumeDiskExtend(u"", bare), 87u);
  devinject::_VOL_PATH2_ p;
  ASSERT_EQ(volume.GetVolPath2(dst_gpt_volume, p), 0u);
  const GUID disk_id = guid(disk_gpt_id);
  EXPECT_EQ(p.Signature, disk_id.Data1);
  EXPECT_EQ(p.Offset, 1 * mib);
}

// A list of the system's paths (each ended by a null, the list by an empty one).
strings path_list(const char16_t* p) {
  strings out;
  while (p && *p) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

TEST_F(devinject_disk, mount_paths_found_made_and_removed) {
  devinject::CVolume volume(&log_);
  char16_t* paths = nullptr;
  int created = -1;
  // A volume with a mount path: the system's list, nothing made.
  ASSERT_TRUE(plat::storage::set_volume_mount_point(u"G:\\", std::u16string(dst_mbr_volume) + u"\\"));
  const std::string table = file_text(_root + "/" + plat::mount_points_file_name);
  ASSERT_EQ(volume.GetVolumeMountPath(dst_mbr_volume, paths, created), 0u);
  EXPECT_EQ(path_list(paths), strings{u"G:\\"});
  EXPECT_EQ(created, 0);
  EXPECT_EQ(file_text(_root + "/" + plat::mount_points_file_name), table);
  delete[] paths;

  // None: a folder named by the GUID on the first NTFS drive (C:), removed with its point.
  ASSERT_EQ(volume.GetVolumeMountPath(dst_gpt_volume, paths, created), 0u);
  const std::u16string folder = u"C:\\{0f0e0d0c-1111-4222-8333-444455556666}\\";
  EXPECT_EQ(path_list(paths), strings{folder});
  EXPECT_EQ(created, 1);
  delete[] paths;
  EXPECT_EQ(plat::volume_mount_paths(devinject_test::u8(dst_gpt_volume)).size(), 1u);
  EXPECT_TRUE(devinject::IsFolder(folder));
  ASSERT_EQ(volume.DeleteMountPath(folder.c_str()), 0u);
  EXPECT_TRUE(plat::volume_mount_paths(devinject_test::u8(dst_gpt_volume)).empty());
  EXPECT_FALSE(devinject::IsFolder(folder));

  // No NTFS drive from C: to E:: the first free letter; deleting a bare root removes no folder.
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\nX: = drives/X\n";
  std::ofstream(_root + "/" + plat::volume_facts_file_name) << "C: fs=FAT32\nD: fs=FAT32\nE: fs=FAT32\n";
  ASSERT_EQ(volume.GetVolumeMountPath(dst_gpt_volume, paths, created), 0u);
  EXPECT_EQ(path_list(paths), strings{u"F:\\"});
  EXPECT_EQ(created, 1);
  delete[] paths;
  std::string kept;
  ASSERT_TRUE(plat::map_engine_path("F:\\kept.txt", &kept));
  std::ofstream(kept) << "data";
  ASSERT_EQ(volume.DeleteMountPath(u"F:\\"), 0u);
  EXPECT_TRUE(plat::volume_mount_paths(devinject_test::u8(dst_gpt_volume)).empty());
  EXPECT_TRUE(devinject_test::exists(kept));
  EXPECT_NE(volume.DeleteMountPath(u"F:\\"), 0u);
  EXPECT_TRUE(logged(u"DeleteVolumeMountPoint failed, path name:F:\\"));
}

// Every letter from C: to Y: taken and none NTFS: the call fails and the
// mount point at C:\ (another volume's) stays.
TEST_F(devinject_disk, no_place_for_a_mount_path_takes_none_away) {
  std::ofstream cfg(_root + "/volumes.cfg");
  std::ofstream facts(_root + "/" + plat::volume_facts_file_name);
  for (char c = 'D'; c <= 'Y'; ++c) {
    cfg << c << ": = drives/" << c << "\n";
    facts << c << ": type=remote\n";
  }
  facts << "C: fs=FAT32\n";
  cfg.close();
  facts.close();
  ASSERT_TRUE(plat::storage::set_volume_mount_point(u"C:\\", std::u16string(dst_mbr_volume) + u"\\"));
  devinject::CVolume volume(&log_);
  char16_t* paths = nullptr;
  int created = -1;
  EXPECT_EQ(volume.GetVolumeMountPath(dst_gpt_volume, paths, created), 1168u);
  EXPECT_EQ(paths, nullptr);
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(logged(u"There is no empty drive letter"));
  EXPECT_EQ(plat::volume_mount_paths(devinject_test::u8(dst_mbr_volume)), std::vector<std::string>{"C:\\"});
}

// One table: the source system's view of the volume, where it lies now, and
// the hive's values and the disk after the rewrite.
TEST_F(devinject_disk, mounted_devices_follow_the_volume_to_its_new_disk) {
  constexpr const char* src = "a1b2c3d4-0000-4000-8000-000000000001";
  const std::string src_volume = std::string("\\??\\Volume{") + src + "}";
  const std::vector<uint8_t> old_place = mbr_id(0xAAAAAAAA, 1 * mib), other_place = mbr_id(0xBBBBBBBB, 1 * mib);
  const std::vector<uint8_t> now_mbr = mbr_id(0x12345678, 4 * mib);
  const std::vector<uint8_t> odd(old_place.begin(), old_place.begin() + 8);
  struct row {
    const char* name;
    const char16_t* destination;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> before, after;  // empty data: no value
    const char16_t* message;
    bool gpt_changed;
  };
  const std::vector<row> rows = {
      {"MBR to MBR: the volume entry and the one letter of its old place",
       dst_mbr_volume,
       {{src_volume, old_place},
        {"\\DosDevices\\C:", other_place},
        {"\\DosDevices\\D:", old_place},
        {"\\DosDevices\\E:", odd},
        {"\\DosDevices\\F:", old_place}},
       {{src_volume, now_mbr},
        {"\\DosDevices\\C:", other_place},
        {"\\DosDevices\\D:", now_mbr},
        {"\\DosDevices\\E:", odd},
        {"\\DosDevices\\F:", old_place}},
       u"Volume path for \\DosDevices\\D: success.",
       false},
      {"GPT to MBR: the letter carrying the source GUID takes the 12 bytes",
       dst_mbr_volume,
       {{src_volume, gpt_id(src)}, {"\\DosDevices\\C:", gpt_id(dst_gpt)}, {"\\DosDevices\\G:", gpt_id(src)}},
       {{src_volume, now_mbr}, {"\\DosDevices\\C:", gpt_id(dst_gpt)}, {"\\DosDevices\\G:", now_mbr}},
       u"There is no volune",
       false},
      {"MBR to GPT: the volume entry goes, the letter takes the GPT form, the partition the source id",
       dst_gpt_volume,
       {{src_volume, old_place}, {"\\DosDevices\\C:", other_place}, {"\\DosDevices\\E:", old_place}},
       {{src_volume, {}}, {"\\DosDevices\\C:", other_place}, {"\\DosDevices\\E:", gpt_id(src)}},
       u"Update the drive letter \\DosDevices\\E: to GPT volume",
       true},
      {"no letter for the volume",
       dst_mbr_volume,
       {{src_volume, old_place}, {"\\DosDevices\\C:", other_place}},
       {{src_volume, now_mbr}, {"\\DosDevices\\C:", other_place}},
       u"There is no DOS name for the volume",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    restored_system(r.before);
    devinject::CVolume volume(&log_);
    const std::u16string source = u"\\\\?\\Volume{" + plat::utf8_to_utf16(src) + u"}";
    EXPECT_EQ(volume.AjustVolumeIdenitfer(source.c_str(), r.destination, u"RESTORED"), 0u);
    EXPECT_TRUE(logged(r.message));
    for (const auto& [name, data] : r.after)
      EXPECT_EQ(value_after(name), data.empty() ? std::string() : as_hivexget(data)) << name;
    const std::string verify = sgdisk("-v");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    const std::string info = sgdisk("-i 1");
    EXPECT_NE(info.find(r.gpt_changed ? "A1B2C3D4-0000-4000-8000-000000000001" : dst_gpt), std::string::npos)
        << info;
  }
}

// zlib's CRC-32 of a GPT header and of its entry array.
void expect_sound_copy(std::vector<uint8_t> header, const std::vector<uint8_t>& array) {
  uint32_t size = 0, crc = 0, array_crc = 0;
  std::memcpy(&size, header.data() + 12, 4);
  std::memcpy(&crc, header.data() + 16, 4);
  std::memcpy(&array_crc, header.data() + 88, 4);
  std::memset(header.data() + 16, 0, 4);
  EXPECT_EQ(::crc32(0, header.data(), size), crc);
  EXPECT_EQ(::crc32(0, array.data(), uInt(array.size())), array_crc);
}

TEST_F(devinject_disk, partition_ids_change_only_on_a_sound_gpt) {
  const GUID from = guid(dst_gpt), to = guid("A1B2C3D4-0000-4000-8000-000000000001");
  const uint64_t last = 16 * mib - 512;
  devinject::CVolume volume(&log_);
  ASSERT_EQ(devinject::volume_test_access::adjust_gpt(volume, 1, from, to), 0u);
  expect_sound_copy(bytes(1, 512, 512), bytes(1, 1024, 16384));
  expect_sound_copy(bytes(1, last, 512), bytes(1, last - 16384, 16384));
  EXPECT_NE(sgdisk("-i 1").find("A1B2C3D4-0000-4000-8000-000000000001"), std::string::npos);

  // A spoiled backup header: nothing is written.
  std::vector<uint8_t> spoiled = bytes(1, last, 512);
  spoiled[40] ^= 1;
  put_bytes(1, last, spoiled);
  const std::vector<uint8_t> before = bytes(1, 0, 16 * mib);
  EXPECT_EQ(devinject::volume_test_access::adjust_gpt(volume, 1, to, from), 13u);
  EXPECT_TRUE(bytes(1, 0, 16 * mib) == before);
  EXPECT_TRUE(logged(u"is not sound; nothing written"));
  spoiled[40] ^= 1;
  put_bytes(1, last, spoiled);

  // The backup's write fails: the failure is told with the disk, the primary is whole.
  put_faults("disk1.write_from." + std::to_string(8 * mib) + " = 1117\n");
  lines_.clear();
  EXPECT_EQ(devinject::volume_test_access::adjust_gpt(volume, 1, to, from), 1117u);
  EXPECT_TRUE(logged(u"Write backup GPT entrys back failed."));
  EXPECT_TRUE(logged(u"The backup GPT of disk \\\\.\\PhysicalDrive1 differs from its primary now."));
  expect_sound_copy(bytes(1, 512, 512), bytes(1, 1024, 16384));
  std::vector<uint8_t> entry = bytes(1, 1024, 512);
  EXPECT_EQ(std::memcmp(entry.data() + 16, &from, 16), 0);
}

}  // namespace disk_test

namespace disk_test {

namespace vds = plat::vds;

// An interface an out parameter handed over, given back when it goes.
template <class T>
struct held_s {
  T* p = nullptr;
  ~held_s() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

template <class T>
bool as(plat::com::IUnknown* o, const plat::com::IID& iid, held_s<T>* out) {
  void* q = nullptr;
  if (!o || plat::com::failed(o->QueryInterface(iid, &q))) return false;
  out->p = static_cast<T*>(q);
  return true;
}

// A primary partition of the basic disk with that MBR signature, made through
// the disk service as the wizard's disk preparation makes its partitions.
vds::HRESULT vds_partition(uint32_t signature, uint64_t offset, uint64_t size, uint8_t type) {
  held_s<vds::IVdsServiceLoader> loader;
  if (plat::com::failed(vds::create_vds_loader(&loader.p))) return plat::com::E_FAIL;
  held_s<vds::IVdsService> service;
  if (plat::com::failed(loader->LoadService(nullptr, &service.p)) || plat::com::failed(service->WaitForServiceReady()))
    return plat::com::E_FAIL;
  held_s<vds::IEnumVdsObject> providers;
  if (plat::com::failed(service->QueryProviders(vds::VDS_QUERY_SOFTWARE_PROVIDERS, &providers.p)))
    return plat::com::E_FAIL;
  for (;;) {
    held_s<plat::com::IUnknown> provider;
    uint32_t got = 0;
    if (providers->Next(1, &provider.p, &got) != plat::com::S_OK || got != 1) break;
    held_s<vds::IVdsSwProvider> sw;
    held_s<vds::IEnumVdsObject> packs;
    if (!as(provider.p, vds::IID_IVdsSwProvider, &sw) || plat::com::failed(sw->QueryPacks(&packs.p))) continue;
    for (;;) {
      held_s<plat::com::IUnknown> unknown_pack;
      if (packs->Next(1, &unknown_pack.p, &got) != plat::com::S_OK || got != 1) break;
      held_s<vds::IVdsPack> pack;
      held_s<vds::IEnumVdsObject> disks;
      if (!as(unknown_pack.p, vds::IID_IVdsPack, &pack) || plat::com::failed(pack->QueryDisks(&disks.p))) continue;
      for (;;) {
        held_s<plat::com::IUnknown> unknown_disk;
        if (disks->Next(1, &unknown_disk.p, &got) != plat::com::S_OK || got != 1) break;
        held_s<vds::IVdsDisk> disk;
        vds::VDS_DISK_PROP prop;
        if (!as(unknown_disk.p, vds::IID_IVdsDisk, &disk) || plat::com::failed(disk->GetProperties(&prop))) continue;
        for (char16_t* text : {prop.pwszDiskAddress, prop.pwszName, prop.pwszFriendlyName, prop.pwszAdaptorName,
                               prop.pwszDevicePath})
          plat::com::CoTaskMemFree(text);
        if (prop.PartitionStyle != vds::VDS_PST_MBR || prop.dwSignature != signature) continue;
        held_s<vds::IVdsCreatePartitionEx> create;
        if (!as(unknown_disk.p, vds::IID_IVdsCreatePartitionEx, &create)) return plat::com::E_FAIL;
        vds::CREATE_PARTITION_PARAMETERS params;
        params.style = vds::VDS_PST_MBR;
        params.MbrPartInfo.partitionType = type;
        held_s<vds::IVdsAsync> op;
        vds::HRESULT hr = create->CreatePartitionEx(offset, size, 0, &params, &op.p);
        if (plat::com::failed(hr)) return hr;
        vds::VDS_ASYNC_OUTPUT out;
        const vds::HRESULT waited = op->Wait(&hr, &out);
        return plat::com::failed(waited) ? waited : hr;
      }
    }
  }
  return plat::com::E_FAIL;
}

// The restored system on a disk image's NTFS partition (made by mkntfs),
// known by its volume GUID path only: the injection mounts the volume, loads
// its hives through the mount, and dismounts it at its release.
TEST_F(devinject_disk, the_injection_mounts_a_restored_volume_of_a_disk_image) {
  // A disk with an empty table; its partition at 4 MiB made through the disk service.
  make_image(2, 16 * mib);
  sfdisk(2, "label: dos\\nlabel-id: 0x20270103\\n");
  ASSERT_EQ(vds_partition(0x20270103u, 4 * mib, 4 * mib, 7), plat::com::S_OK);
  EXPECT_NE(run("sfdisk --dump " + image(2)).find("start=        8192, size=        8192, type=7"), std::string::npos)
      << run("sfdisk --dump " + image(2));
  const std::string part = host("part.img");
  {
    std::ofstream(part, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(part, 8192 * 512);
  }
  int rc = 0;
  const std::string out = run("mkntfs -F -Q -q -s 512 -p 8192 -H 0 -S 0 " + part + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  run("dd if=" + part + " of=" + image(2) + " bs=512 seek=8192 conv=notrunc status=none", &rc);
  ASSERT_EQ(rc, 0);
  const std::string sys32 = storage() + "/vol/{20270103-0000-0000-0000-000000400000}/Windows/System32/config/";
  plat::make_dirs(sys32);
  ASSERT_TRUE(ha_test::write_empty_regf(sys32 + "system"));
  ASSERT_TRUE(ha_test::hivex_merge(sys32 + "system", "HKEY_LOCAL_MACHINE\\SYSTEM",
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000001\n\n"));
  ASSERT_TRUE(ha_test::write_empty_regf(sys32 + "software"));
  ASSERT_TRUE(ha_test::hivex_merge(
      sys32 + "software", "HKEY_LOCAL_MACHINE\\SOFTWARE",
      ha_test::reg_with_parents("HKEY_LOCAL_MACHINE\\SOFTWARE",
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                                "\"CurrentVersion\"=\"6.1\"\n\n")));
  strings lines;
  auto* inject = new devinject::DRInjectDriver(new lines_s(&lines));
  const std::u16string volume = u"\\\\?\\Volume{20270103-0000-0000-0000-000000400000}";
  const DWORD init = inject->Init(volume + u"\\Windows\\System32");
  ASSERT_EQ(init, 0u);
  EXPECT_EQ(inject->target_info().major, 6u);
  EXPECT_EQ(inject->target_info().minor, 1u);
  EXPECT_EQ(plat::volume_mount_paths(devinject_test::u8(volume)).size(), 1u);
  inject->Release();
  EXPECT_TRUE(plat::volume_mount_paths(devinject_test::u8(volume)).empty());
}

}  // namespace disk_test
