// The service's partition changes on the images' bytes, read back by sfdisk
// and sgdisk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/volumes.h"
#include "sleep_recorder.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "system_wrappers/vds_ops.h"
#include "vds_fixture.h"

namespace {

namespace vds = plat::vds;
namespace com = plat::com;

// Helpers for driving the disk service through its interfaces. The tests prepare an image, change
// it through these objects, and then check the table or raw bytes of the image rather than
// trusting the returned codes alone.
class vds_changes_test : public vds_fixture {
 protected:
  // The recorder takes the sleeps made while looking for the disk and does nothing with them. The
  // caller owns the returned reference and puts it into a one_s.
  IVdsDisk* disk(int64_t n) {
    sleep_recorder_c no_waits([](uint32_t) {});
    return wait_for_vds_disk(n, 1);
  }
  template <class T>
  static T* as(IUnknown* o, const com::IID& iid) {
    // Null when the object lacks the interface. A successful query adds a reference, which the
    // caller has to release.
    void* p = nullptr;
    return com::succeeded(o->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
  }
  // Waits for the operation and releases it: its outcome, or Wait's own failure.
  static HRESULT outcome(IVdsAsync* op, vds::VDS_ASYNC_OUTPUT* out = nullptr) {
    // Starts as a failure, so an operation that never fills it in cannot pass for a success.
    HRESULT hr = com::E_FAIL;
    vds::VDS_ASYNC_OUTPUT o;
    const HRESULT w = op->Wait(&hr, &o);
    // The operation is gone after this, so callers must not touch op again; the output was copied
    // into o beforehand.
    op->Release();
    if (out) *out = o;
    // A failed Wait says nothing reliable about the operation's result, so its own code takes
    // precedence.
    return com::failed(w) ? w : hr;
  }
  HRESULT create(IVdsDisk* d, uint64_t offset, uint64_t size, uint32_t align, uint8_t mbr_type,
                 vds::VDS_ASYNC_OUTPUT* out = nullptr) {
    one_s<vds::IVdsCreatePartitionEx> c(as<vds::IVdsCreatePartitionEx>(d, vds::IID_IVdsCreatePartitionEx));
    vds::CREATE_PARTITION_PARAMETERS p;
    // The request has to name the partition style the disk has now, so it is read from the disk on
    // each call.
    vds_disk_prop_s prop;
    get_disk_prop(d, prop);
    p.style = prop.prop.PartitionStyle;
    // Both the MBR and the GPT type are filled in, and the style decides which one counts. That is
    // why GPT callers can pass 0 for mbr_type.
    p.MbrPartInfo.partitionType = mbr_type;
    p.GptPartInfo.partitionType = {0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
    IVdsAsync* op = nullptr;
    const HRESULT hr = c->CreatePartitionEx(offset, size, align, &p, &op);
    // A request refused at once starts no operation, so there is nothing to wait for or release.
    if (com::failed(hr)) return hr;
    return outcome(op, out);
  }
  // Keeps the free extents in the order the disk reports them, which the tests use to pick the
  // last one.
  std::vector<vds_disk_extent_s> free_extents(IVdsDisk* d) {
    std::vector<vds_disk_extent_s> all, out;
    get_disk_extents(d, all);
    for (const auto& e : all)
      if (e.extent.type == vds::VDS_DET_FREE) out.push_back(e);
    return out;
  }
};

TEST_F(vds_changes_test, partitions_are_created_aligned_listed_and_deleted_in_the_table) {
  mbr_disk(0, "");
  one_s<IVdsDisk> d(disk(0));
  ASSERT_NE(d.p, nullptr);
  // An empty MBR table: one free extent from 1 MiB to the end.
  auto free = free_extents(d);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].extent.ullOffset, mib);
  EXPECT_EQ(free[0].extent.ullSize, 63 * mib);

  // An offset off the alignment moves up to it; the size shrinks by as much.
  vds::VDS_ASYNC_OUTPUT out;
  // The offset moves up by 3584 bytes to 1 MiB + 4096, sector 2056. The size drops by the same
  // amount to 8385024 bytes, or 16377 sectors, so the end stays at 9 MiB.
  ASSERT_EQ(create(d, mib + 512, 8 * mib, 4096, 0x06, &out), com::S_OK);
  EXPECT_EQ(out.type, vds::VDS_ASYNCOUT_CREATEPARTITION);
  EXPECT_EQ(out.cp.ullOffset, mib + 4096);
  EXPECT_EQ(out.cp.volumeId.data1, 0x1234abcdu);  // {signature-...-offset}
  // An extended partition over the rest, a logical drive inside it 1 MiB after its start.
  ASSERT_EQ(create(d, 10 * mib, 54 * mib, 512, 0x0F), com::S_OK);
  free = free_extents(d);
  // The gap between 9 and 10 MiB is free too, so the space inside the container is the last extent
  // and not the first.
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(free.back().extent.ullOffset, 11 * mib);
  EXPECT_EQ(free.back().extent.ullSize, 53 * mib);
  // This lies inside the container, yet it is not refused as taken: a logical drive goes there.
  ASSERT_EQ(create(d, 11 * mib, 4 * mib, 512, 0x07), com::S_OK);
  const std::string json = table(0);
  EXPECT_NE(json.find("\"start\":2056,\"size\":16377,\"type\":\"6\""), std::string::npos) << json;
  // In sectors of 512 bytes, 10 MiB is 20480 and 54 MiB is 110592.
  EXPECT_NE(json.find("\"start\":20480,\"size\":110592,\"type\":\"f\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"start\":22528,\"size\":8192,\"type\":\"7\""), std::string::npos) << json;

  // Space already taken, a second container and an alignment of part of a sector are refused.
  EXPECT_EQ(create(d, mib, mib, 512, 0x06), com::E_INVALIDARG);
  // The space at 20 MiB is free, but a disk takes a single extended partition, and 0x05 is another
  // type for one.
  EXPECT_EQ(create(d, 20 * mib, mib, 512, 0x05), com::E_INVALIDARG);
  EXPECT_EQ(create(d, 20 * mib, mib, 100, 0x06), vds::VDS_E_BAD_ALIGNMENT);

  one_s<IVdsAdvancedDisk> adv(get_vds_advanced_disk(d));
  VDS_PARTITION_PROP* props = nullptr;
  int32_t count = 0;
  ASSERT_EQ(adv->QueryPartitions(&props, &count), com::S_OK);
  // The container is counted along with the primary partition and the logical drive.
  EXPECT_EQ(count, 3);
  // The returned array belongs to the caller.
  com::CoTaskMemFree(props);
  // A container with a logical drive goes only after it.
  EXPECT_EQ(adv->DeletePartition(10 * mib, true, true), vds::VDS_E_NOT_SUPPORTED);
  EXPECT_EQ(adv->DeletePartition(11 * mib, true, true), com::S_OK);
  EXPECT_EQ(adv->DeletePartition(10 * mib, true, true), com::S_OK);
  // A second deletion at the same offset reports a missing object and does not succeed silently.
  EXPECT_EQ(adv->DeletePartition(10 * mib, true, true), vds::VDS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(table(0).find("\"type\":\"f\""), std::string::npos);
}

TEST_F(vds_changes_test, a_4096_byte_sector_disk_refuses_an_alignment_of_512) {
  make_image(0, 64 * mib);
  put_cfg(0, "bytes_per_sector = 4096\n");
  put_vds("journal = yes\n");
  one_s<IVdsDisk> d(disk(0));
  ASSERT_NE(d.p, nullptr);
  // The image starts without a table, and a partition cannot be created before the disk has a
  // style.
  ASSERT_EQ(d->ConvertStyle(vds::VDS_PST_GPT), com::S_OK);
  // The alignment must be a multiple of the disk's own sector, so 512, which suits the other disks
  // here, is too small for 4096.
  EXPECT_EQ(create(d, mib, 8 * mib, 512, 0), vds::VDS_E_BAD_ALIGNMENT);
  vds::VDS_ASYNC_OUTPUT out;
  ASSERT_EQ(create(d, mib, 8 * mib, 4096, 0, &out), com::S_OK);
  // The table's first entry (sector 2 of 4096 bytes): the basic-data type,
  // sectors 256 to 2303, the partition GUID the job gave as the volume's id.
  EXPECT_EQ(bytes(0, 4096, 8), (std::vector<uint8_t>{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'}));
  // In a GPT entry the type GUID is at 0, the partition's own GUID at 16, and the first and last
  // sector at 32 and 40, so 48 bytes cover what is checked.
  const auto entry = bytes(0, 8192, 48);
  ASSERT_EQ(entry.size(), 48u);
  uint32_t type1 = 0, id1 = 0;
  uint64_t first = 0, last = 0;
  std::memcpy(&type1, entry.data(), 4);
  std::memcpy(&id1, entry.data() + 16, 4);
  std::memcpy(&first, entry.data() + 32, 8);
  std::memcpy(&last, entry.data() + 40, 8);
  EXPECT_EQ(type1, 0xebd0a0a2u);
  EXPECT_EQ(id1, out.cp.volumeId.data1);
  EXPECT_EQ(first, 256u);
  // The last sector is inclusive: 8 MiB is 2048 sectors of 4096 bytes, hence 256 + 2048 - 1 =
  // 2303.
  EXPECT_EQ(last, 256u + 2048 - 1);
  // The journal records the refused request as well as the accepted one, in the order they were
  // made.
  EXPECT_NE(journal().find("CreatePartitionEx disk0 1048576 8388608 512\nCreatePartitionEx disk0 1048576 8388608 4096"),
            std::string::npos)
      << journal();
  // Scripted: the alignment a test names is refused as well.
  put_vds("refuse_alignment = 4096\n");
  // The first partition ends at 9 MiB and 4096 has just been accepted, so this refusal comes from
  // the script alone.
  EXPECT_EQ(create(d, 10 * mib, 8 * mib, 4096, 0), vds::VDS_E_BAD_ALIGNMENT);
}

TEST_F(vds_changes_test, clean_and_convert_write_tables_and_a_raw_disk_has_no_partitions) {
  mbr_disk(0, "start=2048, size=8192, type=7\\n");
  // Marks the last MiB of the disk, to show later that a clean also wipes the end and not just the
  // table at the front.
  put_bytes(0, 63 * mib, std::vector<uint8_t>(4096, 0xAB));
  one_s<IVdsDisk> d(disk(0));
  one_s<IVdsAdvancedDisk> adv(get_vds_advanced_disk(d));
  // A disk holding a volume keeps its style.
  EXPECT_EQ(d->ConvertStyle(vds::VDS_PST_GPT), vds::VDS_E_NOT_SUPPORTED);

  // The fault hits the operation and not the call: Clean still returns S_OK, and the error arrives
  // through the wait.
  put_faults("vds.clean.result = 0x80042401\n");
  IVdsAsync* op = nullptr;
  ASSERT_EQ(adv->Clean(true, true, false, &op), com::S_OK);
  EXPECT_EQ(outcome(op), vds::VDS_E_INITIALIZED_FAILED);
  // A clean that failed must leave the table as it was.
  EXPECT_NE(table(0).find("\"type\":\"7\""), std::string::npos);
  // Cleared before the real clean, which would otherwise meet the same fault.
  put_faults("");
  held_s<IVdsVolume> vols(get_volumes(d, 1));
  ASSERT_EQ(vols.size(), 1u);
  one_s<IVdsVolumeMF> mf(get_volume_formatter(vols[0]));
  // Gives the volume a drive letter, so the clean has a mapping to remove.
  ASSERT_TRUE(add_mount_point(mf, u"F:\\"));
  ASSERT_EQ(adv->Clean(true, true, false, &op), com::S_OK);
  EXPECT_EQ(outcome(op), com::S_OK);
  EXPECT_EQ(bytes(0, 63 * mib, 4096), std::vector<uint8_t>(4096, 0));
  std::string mapped;
  // The letter went with the volume, so paths on it no longer resolve.
  EXPECT_FALSE(plat::map_engine_path("F:/a.txt", &mapped, false));
  EXPECT_EQ(bytes(0, 0, 512), std::vector<uint8_t>(512, 0));
  VDS_PARTITION_PROP* props = nullptr;
  int32_t count = 0;
  // A raw disk is an error here, unlike a disk with an empty table, which succeeds with a count of
  // 0 below. No array comes back, so there is nothing to free.
  EXPECT_EQ(adv->QueryPartitions(&props, &count), vds::VDS_E_DISK_NOT_INITIALIZED);
  EXPECT_EQ(props, nullptr);
  EXPECT_EQ(create(d, mib, mib, 512, 0x06), vds::VDS_E_DISK_NOT_INITIALIZED);

  // A raw disk becomes GPT, then MBR: each an empty table of its own.
  ASSERT_EQ(d->ConvertStyle(vds::VDS_PST_GPT), com::S_OK);
  EXPECT_NE(run("sgdisk --print " + image(0)).find("Partition table holds up to 128 entries"), std::string::npos);
  ASSERT_EQ(adv->QueryPartitions(&props, &count), com::S_OK);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(d->ConvertStyle(vds::VDS_PST_MBR), com::S_OK);
  const std::string json = table(0);
  EXPECT_NE(json.find("\"label\":\"dos\""), std::string::npos) << json;
  // sfdisk leaves the partitions member out altogether when the table is empty.
  EXPECT_EQ(json.find("\"partitions\""), std::string::npos) << json;
  EXPECT_EQ(d->ConvertStyle(7), com::E_INVALIDARG);
}

TEST_F(vds_changes_test, attributes_formats_plexes_and_volume_deletion_act_on_the_partition) {
  // The second partition starts out active, so activating the first has to clear the flag on
  // another entry.
  mbr_disk(0, "start=2048, size=81920, type=c\\nstart=83968, size=8192, type=7, bootable\\n");
  one_s<IVdsDisk> d(disk(0));
  one_s<IVdsAdvancedDisk> adv(get_vds_advanced_disk(d));
  vds::CHANGE_ATTRIBUTES_PARAMETERS a;
  a.style = vds::VDS_PST_MBR;
  a.MbrPartInfo.bootIndicator = 1;
  ASSERT_EQ(adv->ChangeAttributes(mib, &a), com::S_OK);
  // One active partition on a disk.
  VDS_PARTITION_PROP p;
  ASSERT_EQ(adv->GetPartitionProperties(mib, &p), com::S_OK);
  EXPECT_EQ(p.Mbr.bootIndicator, 1);
  ASSERT_EQ(adv->GetPartitionProperties(83968 * 512, &p), com::S_OK);
  EXPECT_EQ(p.Mbr.bootIndicator, 0);
  // The parameters must name the disk's own style; a GPT change on an MBR disk is refused.
  a.style = vds::VDS_PST_GPT;
  EXPECT_EQ(adv->ChangeAttributes(mib, &a), com::E_INVALIDARG);

  // A job may report itself running for a few polls; Wait still waits for its end.
  put_vds("job_polls = 2\n");
  IVdsAsync* op = nullptr;
  ASSERT_EQ(adv->FormatPartition(mib, vds::VDS_FST_FAT32, u"SYS", 4096, true, true, false, &op), com::S_OK);
  HRESULT hr = com::E_FAIL;
  uint32_t percent = 0;
  // While the job is still running, a status query succeeds and reports 0 percent.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(op->QueryStatus(&hr, &percent), com::S_OK);
    EXPECT_EQ(percent, 0u);
  }
  EXPECT_EQ(outcome(op), com::S_OK);
  int status = 0;
  // mtools reads the file system straight from the image, starting at byte 1048576 where the
  // partition begins. Finding the label proves that the format reached the right place.
  const std::string dir = run("MTOOLS_SKIP_CHECK=1 minfo -i " + image(0) + "@@" + std::to_string(mib) + " ::", &status);
  EXPECT_EQ(status, 0) << dir;
  EXPECT_NE(dir.find("SYS"), std::string::npos) << dir;
  // Both faults are set at once, with different codes. The one expected below is that of Wait,
  // which outcome puts before the operation's result.
  put_faults("vds.formatpartition.result = 0x80004005\nvds.wait = 0x80042401\n");
  ASSERT_EQ(adv->FormatPartition(mib, vds::VDS_FST_FAT32, u"", 0, true, true, false, &op), com::S_OK);
  EXPECT_EQ(outcome(op), vds::VDS_E_INITIALIZED_FAILED);
  put_faults("");

  held_s<IVdsVolume> vols(get_volumes(d, 1));
  ASSERT_EQ(vols.size(), 2u);
  one_s<IVdsVolumePlex> plex(as<IVdsVolumePlex>(vols[1], plat::vds::IID_IVdsVolumePlex));
  VDS_DISK_EXTENT* ext = nullptr;
  int32_t n = 0;
  ASSERT_EQ(plex->QueryExtents(&ext, &n), com::S_OK);
  // The partition is one contiguous piece: 8192 sectors from sector 83968, given here in bytes.
  ASSERT_EQ(n, 1);
  EXPECT_EQ(ext[0].ullOffset, 83968u * 512);
  EXPECT_EQ(ext[0].ullSize, 8192u * 512);
  com::CoTaskMemFree(ext);
  // A volume that goes takes its drive letter along.
  one_s<IVdsVolumeMF> mf(get_volume_formatter(vols[1]));
  ASSERT_TRUE(add_mount_point(mf, u"E:\\"));
  std::string mapped;
  ASSERT_TRUE(plat::map_engine_path("E:/a.txt", &mapped, false));
  // Mounting leaves a state file for the volume; the test confirms it exists first, so that its
  // absence after the deletion means something.
  ASSERT_EQ(mf->Mount(), com::S_OK);
  vds_volume_prop_s gone;
  ASSERT_TRUE(get_volume_prop(vols[1], gone));
  // The file is named after the volume's id, which has to be read before the volume is deleted.
  const std::string state = storage() + "/vol/" + u8(gone.id_text) + ".state";
  ASSERT_EQ(::access(state.c_str(), F_OK), 0);
  ASSERT_EQ(vols[1]->Delete(true), com::S_OK);
  EXPECT_FALSE(plat::map_engine_path("E:/a.txt", &mapped, false));
  // A partition made there later is a new volume, not the old one's state.
  EXPECT_NE(::access(state.c_str(), F_OK), 0);
  // The object outlives the volume it stood for, and a further deletion through it reports that
  // the volume is gone.
  EXPECT_EQ(vols[1]->Delete(true), vds::VDS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(table(0).find("\"type\":\"7\""), std::string::npos);
}

// A format gives the partition the type byte of its new file system, as
// Windows' does: a layout made with type 6 and then formatted NTFS reads 7.
TEST_F(vds_changes_test, a_format_sets_the_partitions_type_to_its_file_systems) {
  // Two partitions start with a type that differs from the usual one of their new file system in
  // one direction, the second in the other: 6 to 7, 7 to 6 and 6 to b.
  mbr_disk(0, "start=2048, size=16384, type=6\\nstart=18432, size=16384, type=7\\nstart=34816, size=81920, type=6\\n");
  // Boot code in the first sector, as a layout writes it before the formats.
  {
    // Opened for reading and writing together, because output alone would truncate the image and
    // lose the table.
    std::fstream f(image(0), std::ios::binary | std::ios::in | std::ios::out);
    f.write("\xEB\x63\x90\x10", 4);
  }
  one_s<IVdsDisk> d(disk(0));
  one_s<IVdsAdvancedDisk> adv(get_vds_advanced_disk(d));
  const struct {
    uint64_t sector;
    uint32_t file_system, unit;
    const char* row;
  } cases[] = {{2048, vds::VDS_FST_NTFS, 0, "\"start\":2048,\"size\":16384,\"type\":\"7\""},
               {18432, vds::VDS_FST_FAT, 512, "\"start\":18432,\"size\":16384,\"type\":\"6\""},
               {34816, vds::VDS_FST_FAT32, 0, "\"start\":34816,\"size\":81920,\"type\":\"b\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    IVdsAsync* op = nullptr;
    ASSERT_EQ(adv->FormatPartition(c.sector * 512, c.file_system, u"", c.unit, true, true, false, &op), com::S_OK);
    EXPECT_EQ(outcome(op), com::S_OK);
  }
  const std::string json = table(0);
  for (const auto& c : cases) EXPECT_NE(json.find(c.row), std::string::npos) << c.row << "\n" << json;
  char code[4] = {};
  // The type bytes sit in the same first sector as the boot code, so updating them must not
  // rewrite the bytes around them.
  std::ifstream(image(0), std::ios::binary).read(code, 4);
  EXPECT_EQ(std::string(code, 4), "\xEB\x63\x90\x10");
}

TEST_F(vds_changes_test, the_old_layout_control_writes_an_mbr_table) {
  make_image(0, 64 * mib);
  const int fd = plat::storage::create_file(u"\\\\?\\PhysicalDrive0",
                                            plat::storage::GENERIC_READ | plat::storage::GENERIC_WRITE);
  ASSERT_GE(fd, 0);
  // Zeroed, so the entries that are not filled in below count as empty.
  std::vector<uint8_t> buf(1024, 0);
  auto* l = reinterpret_cast<plat::storage::DRIVE_LAYOUT_INFORMATION*>(buf.data());
  // Eight slots are announced though one is used. At 32 bytes an entry after an 8-byte header they
  // need 264 of the 1024 bytes; the 40 tried later would need 1288.
  l->PartitionCount = 8;
  l->Signature = 0x00c0ffee;
  l->PartitionEntry[0].StartingOffset = int64_t(mib);
  l->PartitionEntry[0].PartitionLength = int64_t(mib);
  // The start again, counted in sectors: 1 MiB / 512 = 2048.
  l->PartitionEntry[0].HiddenSectors = 2048;
  l->PartitionEntry[0].PartitionType = 5;
  uint32_t got = 0;
  EXPECT_TRUE(plat::storage::device_io_control(fd, plat::storage::IOCTL_DISK_SET_DRIVE_LAYOUT, buf.data(), 1024,
                                               nullptr, 0, &got));
  // A count the buffer cannot hold is refused.
  l->PartitionCount = 40;
  EXPECT_FALSE(plat::storage::device_io_control(fd, plat::storage::IOCTL_DISK_SET_DRIVE_LAYOUT, buf.data(), 1024,
                                                nullptr, 0, &got));
  EXPECT_TRUE(plat::storage::device_io_control(fd, plat::storage::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr,
                                               0, &got));
  plat::storage::close_handle(fd);
  const std::string json = table(0);
  EXPECT_NE(json.find("\"id\":\"0x00c0ffee\""), std::string::npos) << json;
  // Exactly one partition appears: the seven empty slots produced none, and the refused call
  // changed nothing.
  EXPECT_NE(json.find("\"partitions\":[{\"node\":\"" + image(0) + "1\",\"start\":2048,\"size\":2048,\"type\":\"5\"}]"),
            std::string::npos)
      << json;
}

}  // namespace
