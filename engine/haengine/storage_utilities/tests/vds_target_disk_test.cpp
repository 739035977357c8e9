// A new disk of a copy prepared the full-system controller's way, from a raw
// offline image to a formatted partition with an access path that the file
// system's own checker accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/volumes.h"
#include "sleep_recorder.h"
#include "storage_utilities/vds_volume.h"
#include "vds_target_fixture.h"

namespace {

namespace vds = plat::vds;

class vds_target_disk_test : public vds_target_fixture {
 protected:
  // Kept across the cases, so it has to be cleared at the start of each round.
  std::vector<uint32_t> waits;
};

TEST_F(vds_target_disk_test, a_raw_offline_disk_ends_formatted_with_an_access_path) {
  // unit_size equals the sector size in both cases, hence the single sector per cluster expected
  // below. The sizes keep both above the FAT32 minimum: 40 MiB holds 81920 units of 512 bytes, 290
  // MiB 74240 units of 4096, before the tables are taken off.
  struct case_s {
    uint32_t bytes_per_sector;
    uint32_t style;
    uint64_t disk_size, partition_size;
    uint32_t unit_size;
  } cases[] = {
      {512, vds::VDS_PST_MBR, 48 * mib, 40 * mib, 512},
      // FAT32 of 4096-byte clusters needs 65525 of them.
      {4096, vds::VDS_PST_GPT, 300 * mib, 290 * mib, 4096},
  };
  const GUID basic_data = wstring_to_guid(u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes_per_sector);
    // Comes before the image is replaced, as both cases use disk 1.
    release_vds_service();
    make_image(1, c.disk_size);
    put_cfg(1, "bytes_per_sector = " + std::to_string(c.bytes_per_sector) + "\noffline = yes\nread_only_flag = yes\n");
    waits.clear();
    sleep_recorder_c record([this](uint32_t ms) { waits.push_back(ms); });

    vds_disk_c d;
    bring_up(1, c.style, &d);
    // An assertion that fails in bring_up() returns only from there, so the test has to stop
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    // A disk that is online and laid out at once is not waited for.
    EXPECT_TRUE(waits.empty());

    vds_extent_s free;
    ASSERT_TRUE(d.find_free_extent(free, c.partition_size));
    GUID id;
    ASSERT_TRUE(d.create_partition(free.extent.ullOffset, c.partition_size, id, 1, basic_data));
    // The volume is looked up by the id that create_partition() has just filled in.
    vds_volume_c v = vds_volume_c::get_vds_volume_from_vds_guid(guid_to_wstring(id));
    ASSERT_TRUE(v.is_valid());
    vds_format_params_s params;
    params.type = vds::VDS_FST_FAT32;
    params.label = u"SYSTEM";
    params.unit_size = c.unit_size;
    {
      plat::clock_scope_c real(plat::real_clock());
      ASSERT_TRUE(v.format_vol(params));
    }
    ASSERT_TRUE(v.add_access_path(u"E:\\"));
    EXPECT_TRUE(v.is_path_mounted(u"E:\\"));
    std::string mapped;
    // The drive letter has to work for ordinary engine paths too, not just in the volume's own
    // list.
    EXPECT_TRUE(plat::map_engine_path("E:/boot.ini", &mapped, false));
    mbr_volume_path_s path;
    ASSERT_TRUE(v.get_mbr_basic_volume_path(path, u""));
    // Ties the volume back to the extent that was chosen for it.
    EXPECT_EQ(uint64_t(path.offset), free.extent.ullOffset);

    // The partition's bytes, checked by the file system's own tools.
    std::vector<VDS_PARTITION_PROP> parts;
    ASSERT_TRUE(d.get_partitions(parts));
    ASSERT_EQ(parts.size(), 1u);
    const std::string part = storage() + "/part.img";
    int status = 0;
    // Here dd counts in sectors of the disk, so offset and size are divided by the sector size: 1
    // MiB is 2048 blocks of 512 bytes but 256 of 4096.
    const std::string dd = run("dd if=" + image(1) + " of=" + part + " bs=" + std::to_string(c.bytes_per_sector) +
                                   " skip=" + std::to_string(parts[0].ullOffset / c.bytes_per_sector) +
                                   " count=" + std::to_string(parts[0].ullSize / c.bytes_per_sector) + " conv=sparse",
                               &status);
    ASSERT_EQ(status, 0) << dd;
    const std::string fsck = run("fsck.fat -n " + part, &status);
    EXPECT_EQ(status, 0) << fsck;
    const std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + part + " ::", &status);
    EXPECT_NE(info.find("sector size: " + std::to_string(c.bytes_per_sector) + " bytes"), std::string::npos) << info;
    EXPECT_NE(info.find("cluster size: 1 sectors"), std::string::npos) << info;
    ::unlink(part.c_str());
    if (c.style == vds::VDS_PST_MBR) {
      EXPECT_EQ(parts[0].Mbr.partitionType, 0x0B);  // the FAT32 format's
      // The 1 passed to create_partition() asked for an active partition.
      EXPECT_EQ(parts[0].Mbr.bootIndicator, 1);
      EXPECT_EQ(uint32_t(path.signature), d.properties().prop.dwSignature);
    } else {
      // GPT keeps the type GUID that was passed in; its first field is enough to tell.
      EXPECT_EQ(parts[0].Gpt.partitionType.data1, basic_data.Data1);
    }
    ASSERT_TRUE(v.dele_all_access_path());
  }
}

}  // namespace
