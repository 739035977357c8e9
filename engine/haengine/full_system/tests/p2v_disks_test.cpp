// Disk and system queries, and dynamic disks described as basic disks:
// layouts checked at the byte offsets of the Windows drive layout.
#include <gtest/gtest.h>

#include <string>

#include "full_system/p2v_common_def.h"
#include "trace_capture_scope.h"

namespace {

// Checks disk queries and the conversion of dynamic disks to basic ones on records held in memory.
// volume() and disk() build the records and machine() joins them with a name pattern. The
// conversion then lays out new disks, and its result is read in two ways: through the record's
// fields and, with at() and entry(), through the raw bytes of the layout. Both views must agree,
// since each offset and size is stored twice.
constexpr int64_t gib = int64_t(1) << 30;
constexpr int64_t mib = int64_t(1) << 20;

// Reads up to eight bytes, lowest first: 00 7E 00 00 gives 0x7E00, or 32256. Bytes past the end
// count as zero, so a layout that is too short can look like an empty field; tests check the size
// first. The cast to uint8_t keeps bytes of 0x80 and more from spreading sign bits.
uint64_t at(const std::string& b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && off + i < b.size(); ++i) v |= uint64_t(uint8_t(b[off + i])) << (8 * i);
  return v;
}
// The layout has a 48-byte head and 144 bytes for each partition, so entry 1 is at 192 and four
// entries end at 624. Inside an entry the start is at 8, the length at 16, and the MBR or GPT part
// begins at 32.
size_t entry(size_t i) { return 48 + 144 * i; }

p2v::vvolume_info volume(const std::u16string& vds, int64_t size, bool system = false, bool boot = false) {
  p2v::vvolume_info v;
  v.vds_guid = vds;
  v.guid = vds;
  v.volume_size = size;
  v.is_system = system;
  v.is_boot = boot;
  // Protected unless a test clears it; the offset is left alone, so tests that look up by offset
  // set it themselves.
  v.is_protected = true;
  return v;
}

// vds_style is 1 for MBR and 2 for GPT, and the part type follows from it as 0 or 1. The geometry
// gives a track of 63 * 512 = 32256 bytes, which is where the first MBR partition is expected.
p2v::vdisk_info disk(int32_t no, bool dynamic, int32_t vds_style, std::vector<p2v::vvolume_info> volumes) {
  p2v::vdisk_info d;
  d.disk_no = no;
  d.is_dynamic = dynamic;
  d.partition_style = vds_style;
  d.disk_part_type = vds_style == 2 ? 1 : 0;
  d.bytes_per_sector = 512;
  d.sectors_per_track = 63;
  d.tracks_per_cylinder = 255;
  d.volume_info = std::move(volumes);
  return d;
}

TEST(P2vDisks, ExtentsFindTheirVolume) {
  p2v::vdisk_info d = disk(0, false, 1, {volume(u"{A}", gib), volume(u"{B}", gib)});
  d.volume_info[1].offset = 0;
  d.extent_info.resize(2);
  // The id alone leads to the second volume, as this extent is given no offset here.
  d.extent_info[0].volume_id = u"{B}";
  d.extent_info[1].offset = 0;  // an extent at 0 matches no volume by offset
  ASSERT_NE(d.get_volume_info(0), nullptr);
  EXPECT_EQ(d.get_volume_info(0)->vds_guid, u"{B}");
  trace_capture_c trace;
  EXPECT_EQ(d.get_volume_info(1), nullptr);
  // Index 2 is one past the last extent: it gives null and a trace, and the copying form below
  // answers false.
  EXPECT_EQ(d.get_volume_info(2), nullptr);
  EXPECT_TRUE(trace.holds("Can't find the volume specified by entent index 2: no extent."));
  p2v::vvolume_info copy;
  EXPECT_FALSE(d.get_volume_info_copy(2, copy));
}

TEST(P2vDisks, ProtectedSizeCountsASpannedVolumeOnce) {
  std::vector<p2v::vdisk_info> disks = {disk(0, true, 1, {volume(u"{S}", 5 * gib)}),
                                        disk(1, true, 1, {volume(u"{S}", 5 * gib), volume(u"{T}", gib)})};
  disks[1].volume_info.push_back(volume(u"{U}", gib));
  disks[1].volume_info.back().is_protected = false;
  // {S} is on both disks but is one volume of 5 GiB, so the sum is 5 + 1; {U} is left out as
  // unprotected.
  EXPECT_EQ(p2v::get_protected_volumes_size(disks), 6 * gib);
  p2v::dynamic_volume_map map;
  ASSERT_TRUE(p2v::collect_dynamic_volumes(disks, map, true));
  EXPECT_EQ(map.size(), 2u);
  // Fills the map that already has {S} and {T}. They are not added again, and without the
  // protected filter {U} comes in as the third.
  EXPECT_TRUE(p2v::collect_dynamic_volumes(disks, map, false));
  EXPECT_EQ(map.size(), 3u);
}

TEST(P2vDisks, OnlyLaidOutIdenticalBasicDisksPair) {
  p2v::vdisk_info a = disk(0, false, 1, {});
  a.partition = std::string(48 + 144, '\0');
  // The partition count in the head, in step with the one entry there is room for.
  a.partition[4] = 1;
  p2v::vdisk_info empty = disk(1, false, 1, {});
  p2v::vdisk_info other = a;
  other.partition[48 + 8] = 9;  // another start
  std::set<std::pair<size_t, size_t>> pairs;
  EXPECT_TRUE(p2v::match_basic_disks({a, empty}, {other, empty, a}, pairs));
  // The pair holds an index into each list: a is first on the left and third on the right. The
  // changed start rules out other, and the two disks without a layout do not pair though they are
  // equal.
  EXPECT_EQ(pairs, (std::set<std::pair<size_t, size_t>>{{0, 2}}));
  EXPECT_FALSE(p2v::match_basic_disks({empty}, {empty}, pairs));
  // A head that counts more entries than the layout holds is equal to nothing.
  p2v::vdisk_info lying = a;
  // The head now claims 100 entries where one fits. Comparing by that count would read past the
  // string, so equality is refused even with itself.
  lying.partition[4] = 100;
  EXPECT_FALSE(lying == lying);
}

TEST(P2vDisks, BootCodeShorterThanItsPlaceIsRefusedBeforeAnyWrite) {
  p2v::vdisk_info d = disk(90, false, 1, {});
  d.mbr = std::string(512, '\0');
  // Boot code takes the first 440 bytes of the sector, so 439 is one short. In the second case the
  // code is long enough but the saved sector is cut to 100 bytes.
  EXPECT_FALSE(d.add_mbc_and_activate_sys_part(std::string(439, 'B'), volume(u"{A}", gib)));
  d.mbr.resize(100);
  EXPECT_FALSE(d.add_mbc_and_activate_sys_part(std::string(440, 'B'), volume(u"{A}", gib)));
}

TEST(P2vDisks, UefiAndOffsetPartitionsAreFound) {
  p2v::vdisk_info d = disk(0, false, 2, {volume(u"{E}", 100 * mib)});
  d.volume_info[0].offset = mib;
  d.volume_info[0].name = u"\\\\?\\Volume{E}\\";
  d.partition_info.resize(2);
  d.partition_info[0].gpt_partition_type = u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";
  // The type of an EFI system partition, and it is the second entry, so the search cannot just
  // take the first.
  d.partition_info[1].gpt_partition_type = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";
  d.partition_info[1].gpt_partition_id = u"{P}";
  d.partition_info[1].partition_offset = mib;
  std::u16string id, name;
  int64_t offset = 0;
  // The id and offset come from the partition and the name from the volume at the same offset, 1
  // MiB. The volume's own GUID is not the partition's id.
  ASSERT_TRUE(d.get_uefi_partition_info(id, offset, name));
  EXPECT_EQ(id, u"{P}");
  EXPECT_EQ(offset, mib);
  EXPECT_EQ(name, u"\\\\?\\Volume{E}\\");
  EXPECT_TRUE(d.get_partition_info(id, mib));
  // The id is right here, so the wrong offset alone makes the lookup fail.
  EXPECT_FALSE(d.get_partition_info(id, 7));
}

p2v::p2v_disks_info machine(std::vector<p2v::vdisk_info> disks) {
  p2v::p2v_disks_info info;
  info._vdisk_map[0] = u"X%02d.vhd";
  info._vsys_info.disks = std::move(disks);
  return info;
}

TEST(P2vDisks, OneMbrVolumeGetsADiskOfItsSizeAndTheFormatsOffsets) {
  p2v::p2v_disks_info target;
  ASSERT_TRUE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(
      machine({disk(0, true, 1, {volume(u"{V}", 10 * gib)})}), target));
  ASSERT_EQ(target._vsys_info.disks.size(), 1u);
  const p2v::vdisk_info& d = target._vsys_info.disks[0];
  // The 4 MiB on top leave room for the partition, which starts at 32256 and is 4096 bytes longer
  // than its volume.
  EXPECT_EQ(d.disk_size, 10 * gib + 4 * mib);
  EXPECT_EQ(d.new_disk_size, d.disk_size);
  // An MBR layout is 48 + 4 * 144 bytes whether its entries are used or not, so entry 1 is there
  // with a start of zero.
  ASSERT_EQ(d.partition.size(), 624u);
  EXPECT_EQ(at(d.partition, 4, 4), 4u);
  EXPECT_EQ(at(d.partition, 8, 4), 1u);  // disk 0, volume index 1
  EXPECT_EQ(at(d.partition, entry(0) + 8, 8), 32256u);
  EXPECT_EQ(at(d.partition, entry(0) + 16, 8), uint64_t(10 * gib + 4096));
  EXPECT_EQ(at(d.partition, entry(0) + 32, 1), 7u);
  EXPECT_EQ(at(d.partition, entry(0) + 33, 1), 0u);  // not the system volume
  // Hidden sectors are the start in sectors: 32256 / 512 = 63.
  EXPECT_EQ(at(d.partition, entry(0) + 36, 4), 63u);
  EXPECT_EQ(at(d.partition, entry(1) + 8, 8), 0u);
  ASSERT_EQ(d.volume_info.size(), 1u);
  EXPECT_EQ(d.volume_info[0].offset, 32256);
  EXPECT_EQ(target._vdisk_map.at(0), u"X00.vhd");
  EXPECT_EQ(target._vm_record.vhd_files, std::vector<std::u16string>{u"X00.vhd"});
  ASSERT_TRUE(target._master_disks_info);
  // The source is kept inside the result, still marked dynamic, so the master's own layout is not
  // lost.
  EXPECT_TRUE(target._master_disks_info->_vsys_info.disks[0].is_dynamic);
}

TEST(P2vDisks, SystemAndBootOfOneDynamicDiskShareANewDisk) {
  const std::u16string boot_guid = u"{11223344-5566-7788-99AA-BBCCDDEEFF00}";
  for (int32_t style : {1, 2}) {
    // The volumes stand as data, boot, system to show that the result's order is not taken from
    // the source.
    SCOPED_TRACE(style);
    p2v::p2v_disks_info target;
    ASSERT_TRUE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(
        machine({disk(0, true, style,
                      {volume(u"{D}", gib), volume(boot_guid, 20 * gib, false, true),
                       volume(u"{S}", 100 * mib, true)}),
                 disk(1, false, 1, {volume(u"{B}", gib)})}),
        target));
    ASSERT_EQ(target._vsys_info.disks.size(), 3u);
    // System comes first and boot second on one new disk. The data volume gets the next disk, and
    // the basic disk follows, renumbered from 1 to 2.
    const p2v::vdisk_info& sb = target._vsys_info.disks[0];
    ASSERT_EQ(sb.volume_info.size(), 2u);
    EXPECT_TRUE(sb.volume_info[0].is_system);
    EXPECT_TRUE(sb.volume_info[1].is_boot);
    EXPECT_EQ(sb.protected_volume_num, 2);
    if (style == 1) {
      EXPECT_EQ(at(sb.partition, entry(0) + 33, 1), 1u);
      // The second partition starts where the first ends, at its start plus 100 MiB plus the added
      // 4096 bytes: 104893952, or sector 204871.
      EXPECT_EQ(sb.volume_info[1].offset, 32256 + 100 * mib + 4096);
      EXPECT_EQ(at(sb.partition, entry(1) + 36, 4), uint64_t(sb.volume_info[1].offset / 512));
    } else {
      // Three entries, 48 + 3 * 144: the system volume at 1 MiB and a 128 MiB partition in entry
      // 1, between it and the boot volume. The first usable byte is at sector 34.
      ASSERT_EQ(sb.partition.size(), 480u);
      EXPECT_EQ(at(sb.partition, entry(0) + 8, 8), uint64_t(mib));
      EXPECT_EQ(at(sb.partition, entry(1) + 16, 8), uint64_t(128 * mib));
      EXPECT_EQ(at(sb.partition, 24, 8), 512u * 34);
      EXPECT_EQ(at(sb.partition, 40, 4), 128u);
      // Taken from the first field of the boot volume's GUID, and the same number is given to the
      // volume on the new disk.
      EXPECT_EQ(sb.signature, u"11223344");
      EXPECT_EQ(uint32_t(sb.volume_info[0].disk_signature), 0x11223344u);
    }
    EXPECT_EQ(target._vsys_info.disks[1].volume_info[0].vds_guid, u"{D}");
    EXPECT_EQ(target._vsys_info.disks[2].volume_info[0].vds_guid, u"{B}");
    EXPECT_EQ(target._vsys_info.disks[2].disk_no, 2);
    EXPECT_EQ(target._vm_record.vhd_files, (std::vector<std::u16string>{u"X00.vhd", u"X01.vhd", u"X02.vhd"}));
  }
}

TEST(P2vDisks, GptDataVolumeSitsAfterTheReservedPartitionAndKeepsARecoveryType) {
  const std::u16string re_id = u"{0A0B0C0D-0102-0304-0506-070809101112}";
  p2v::vdisk_info source = disk(0, true, 2, {volume(re_id, 500 * mib), volume(u"{D}", gib)});
  source.volume_info[0].offset = 4 * mib;
  // The source's own layout names the recovery partition at 4 MiB.
  source.partition = std::string(entry(1), '\0');
  // In layout bytes 1 means GPT, whereas the record's partition_style uses 2 for it.
  source.partition[0] = 1;
  source.partition[4] = 1;
  const unsigned char re_type[16] = {0xA4, 0xBB, 0x94, 0xDE, 0xD1, 0x06, 0x40, 0x4D,
                                     0xA1, 0x6A, 0xBF, 0xD5, 0x01, 0x79, 0xD6, 0xAC};
  const unsigned char part[16] = {0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01, 0x04, 0x03,
                                  0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11, 0x12};
  // In a GPT entry the type is at 32 and the partition's own id at 48.
  for (int i = 0; i < 16; ++i) {
    source.partition[entry(0) + 32 + i] = char(re_type[i]);
    source.partition[entry(0) + 48 + i] = char(part[i]);
  }
  // Third byte of the start field: 0x40 shifted by 16 bits is 4194304, the same offset as the
  // volume's.
  source.partition[entry(0) + 8 + 2] = 0x40;  // start 4 MiB
  p2v::p2v_disks_info target;
  ASSERT_TRUE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(machine({source}), target));
  ASSERT_EQ(target._vsys_info.disks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const p2v::vdisk_info& d = target._vsys_info.disks[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(d.partition.size(), 336u);
    // 1 MiB before the reserved partition plus its 128 MiB: 129 * 1048576 = 135266304.
    EXPECT_EQ(d.volume_info[0].offset, 135266304);
    EXPECT_EQ(at(d.partition, entry(1) + 8, 8), 135266304u);
    EXPECT_EQ(at(d.partition, entry(0) + 16, 8), uint64_t(128 * mib));
    const bool recovery = i == 0;
    // The recovery type must be carried over from the source's layout; the other volume has no
    // entry there and gets the basic data type.
    EXPECT_EQ(at(d.partition, entry(1) + 32, 4), recovery ? 0xDE94BBA4u : 0xEBD0A0A2u);
    EXPECT_EQ(at(d.partition, entry(1) + 72, 2), uint64_t('B'));  // "Basic data partition"
  }
}

TEST(P2vDisks, ABasicDiskZeroWithoutSystemMovesAfterTheConvertedOnes) {
  p2v::p2v_disks_info target;
  ASSERT_TRUE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(
      machine({disk(0, false, 1, {volume(u"{B}", gib)}), disk(1, true, 1, {volume(u"{S}", gib)}),
               disk(2, true, 1, {volume(u"{S}", gib)})}),
      target));
  // {S} lies on disks 1 and 2 but gives one new disk. The basic disk held number 0 and has no
  // system volume, so it yields that place.
  ASSERT_EQ(target._vsys_info.disks.size(), 2u);  // the spanned volume once, then the basic disk
  EXPECT_EQ(target._vsys_info.disks[0].volume_info[0].vds_guid, u"{S}");
  EXPECT_EQ(target._vsys_info.disks[1].volume_info[0].vds_guid, u"{B}");
}

TEST(P2vDisks, ConversionRefusesWhatItCannotLayOutOrName) {
  p2v::vdisk_info flat = disk(0, true, 1, {volume(u"{V}", gib)});
  // Without sectors per track there is no track length to place the first partition by.
  flat.sectors_per_track = 0;
  p2v::p2v_disks_info target;
  EXPECT_FALSE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(machine({flat}), target));
  // The pattern is a stored text: only its one "%02d" is filled.
  p2v::p2v_disks_info source = machine({disk(0, true, 1, {volume(u"{V}", gib)})});
  // With no "%02d" in it, there is nowhere to put a disk number and new disks could not be told
  // apart.
  source._vdisk_map[0] = u"%s%n.vhd";
  EXPECT_FALSE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(source, target));
  // The "%s" comes through as plain text, so the name must not be used as a printf format.
  source._vdisk_map[0] = u"%s%02d.vhd";
  ASSERT_TRUE(p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(source, target));
  EXPECT_EQ(target._vdisk_map.at(0), u"%s00.vhd");
}

}  // namespace
