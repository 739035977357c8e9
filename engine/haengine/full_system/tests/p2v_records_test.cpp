// The records' byte form against bytes laid out by hand from the format's
// tables (not by the writer), for each version the engine reads.
#include <gtest/gtest.h>

#include <string>

#include "full_system/p2v_common_def.h"
#include "trace_capture_scope.h"

namespace {

// A hand layout: little-endian fields appended in the order the format lists.
struct bytes_s {
  // Calls append to b and return the object, so a chained call reads as a record's field list.
  // Nothing is aligned or padded: the order of the calls alone fixes where each field lies.
  std::string b;
  bytes_s& i16(int v) { return le(uint64_t(v), 2); }
  bytes_s& i32(int64_t v) { return le(uint64_t(v), 4); }
  bytes_s& i64(int64_t v) { return le(uint64_t(v), 8); }
  // A bool fills a four-byte word, here laid down as 0D F0 0D F0. False has a pattern of its own
  // and is not zero.
  bytes_s& t() { return i32(0xF00DF00Du); }
  bytes_s& f() { return i32(0xBAD0BAD0u); }
  // The length counts bytes, not characters: u"Data" gives 08 00 00 00 and then 44 00 61 00 74 00
  // 61 00. There is no terminator, and an empty text is four zero bytes.
  bytes_s& text(const std::u16string& s) {
    i32(int64_t(s.size() * 2));
    for (char16_t c : s) le(c, 2);
    return *this;
  }
  bytes_s& raw(const std::string& s) {
    b += s;
    return *this;
  }
  // Shifting the unsigned value keeps the two's complement form of negative fields: i16(-2)
  // appends FE FF and i32(-1) four FF bytes.
  bytes_s& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
    return *this;
  }
};

// One volume "D" of each version's layout.
std::string hand_volume(uint32_t version) {
  // The fields before the first version test stand in each layout. The guarded blocks follow in
  // rising order of version, and a block moved before a lower one would shift the bytes the reader
  // expects.
  bytes_s v;
  v.i16('D').t().f().text(u"Data").i16(7).i32(4096).t();
  if (version >= 16000) {
    v.i64(1 << 30).text(u"\\\\?\\Volume{1}\\").text(u"{1}").text(u"\\Device\\HarddiskVolume2");
    v.i32(1).text(u"D:\\mnt\\").i32(0).f().t();
    v.i32(2).i32(1).i32(-1);  // disk_indexes 1 and the all-ones index
  }
  if (version >= 16001) v.text(u"{N1}");
  if (version >= 16005) {
    // The 1048576 here and the 512 that ends this block come back as offset and
    // allocation_unit_size in the version test.
    v.i32(0).text(u"\\\\?\\Volume{9}\\").text(u"\\Device\\X").i32(0x1234).i64(1048576).i32(0x5678).i64(2097152);
    v.f().text(u"{V1}").i64(1).i64(2).i64(3).i64(4).i32(5).i32(6).i32(7).i32(8).f().i32(9).i64(10).i64(11).i32(512);
  }
  // The explicit length is needed: built from the bare literal, the string would end at its first
  // zero byte, four bytes long, and disagree with the count of 12 before it.
  if (version >= 16501) v.i32(12).raw(std::string("\x78\x56\x34\x12\0\0\x10\0\0\0\0\0", 12));
  return v.b;
}

std::string hand_disk(uint32_t version) {
  bytes_s d;
  // The volumes lie inside the disk, ahead of its own versioned fields. A volume read one byte too
  // short or too long therefore spoils the disk size and all that follows.
  d.i32(1).text(u"4c3b2a19").i32(1).raw(hand_volume(version));
  if (version >= 16000) d.i64(int64_t(10) << 30).i64(1305).i32(255).i32(63).i32(512).i32(0).i32(0);
  if (version >= 16001) d.text(u"new-sig").t().i32(1);
  if (version >= 16005) {
    d.i64(int64_t(11) << 30).f().i32(1);
    for (int i = 0; i < 7; ++i) d.text(u"p");
    // Only the fifth of these eight integers is not zero, so a reader that is one field off does
    // not find the 2 that is expected as partition_style.
    for (int i = 0; i < 8; ++i) d.i32(i == 4 ? 2 : 0);
    d.i32(0).i32(0);
  }
  return d.b;
}

std::string hand_system(uint32_t version) {
  bytes_s s;
  s.t().text(u"C:\\").text(u"C:\\Windows").i32(8).i32(3).f().i32(1).raw(hand_disk(version));
  if (version >= 16000) s.i32(25000);
  if (version >= 16005) s.text(u"h1").t();
  if (version >= 16006) s.i16(-2);
  if (version >= 16120) s.i32(1);
  return s.b;
}

std::string hand_snapshot(uint32_t version, const std::u16string& id) {
  bytes_s s;
  s.text(u"point").text(id).text(u"20270103").f().i32(1).text(u"D:\\vm\\a.avhd");
  if (version >= 16005) s.i32(0);
  // False is laid down on purpose: a record older than 16500 must come back with vm_registered
  // true, so the test can tell a value that was read from a default.
  if (version >= 16500) s.f();
  if (version >= 16504) s.i32(0);
  return s.b;
}

std::string hand_head(uint32_t version) {
  bytes_s h;
  h.i32(version).i32(1).i32(0).text(u"D:\\vm\\X%02d.vhd").raw(hand_system(version));
  if (version >= 16000) h.i32(1).text(u"C:\\data");
  // The snapshot layout is used again for the machine's own record and for each restore point,
  // whose count of 1 stands between them. From 16121 it appears a third time, for the last machine
  // record.
  h.raw(hand_snapshot(version, u"vm")).i32(1).raw(hand_snapshot(version, u"sn1"));
  if (version >= 16002) h.i32(2).i32(3);
  if (version >= 16120) h.i32(0);
  if (version >= 16121) h.text(u"last").text(u"sn1").raw(hand_snapshot(version, u"last")).text(u"ar");
  return h.b;
}

p2v::p2v_disks_info read_head(const std::string& bytes, bool* ok = nullptr) {
  p2v::p2v_disks_info info;
  size_t pos = 0;
  // The record is returned even when the read fails, so a caller that expects a failure has to
  // pass ok. The final position is not handed back.
  const bool read = info.deserialize(bytes, pos);
  if (ok) *ok = read;
  return info;
}

std::string written(const util::persistent::serializable& r) {
  std::string out;
  r.serialize(out, nullptr);
  return out;
}

TEST(P2vRecords, NewRecordsWriteTheFormatsFirstBytes) {
  const std::string v = written(p2v::vvolume_info{});
  ASSERT_GE(v.size(), 6u);
  // The first two bytes are the drive letter, a space (0x0020) in a new record. The next four are
  // the false word for is_boot, 0xBAD0BAD0 with its low byte first.
  EXPECT_EQ(v.substr(0, 6), std::string("\x20\x00\xD0\xBA\xD0\xBA", 6));
  const std::string h = written(p2v::p2v_disks_info{});
  EXPECT_EQ(h.substr(0, 4), std::string("\x78\x40\x00\x00", 4));
  // Without a chained record the file ends with _ar_snapshot_id (an empty text).
  EXPECT_EQ(h.substr(h.size() - 4), std::string(4, '\0'));
  p2v::p2v_disks_info chained;
  chained._master_disks_info = std::make_unique<p2v::p2v_disks_info>();
  const std::string c = written(chained);
  // The chained file is the outer record, an eight-byte marker and the inner record. The outer
  // bytes are the same with or without a chain, so only what follows the last text tells a reader
  // that one is there.
  ASSERT_EQ(c.size(), 2 * h.size() + 8);
  EXPECT_EQ(c.substr(0, h.size()), h);
  for (size_t i = h.size(); i < h.size() + 8; ++i) EXPECT_NE(c[i], '\0') << i;
  EXPECT_EQ(c.substr(h.size() + 8), h);
}

TEST(P2vRecords, EachVersionReadsItsFieldsAndTheDefaultsOfTheRest) {
  // The versions lie on both sides of the thresholds at which fields appear, so each conditional
  // expectation below is met once with the field present and once with its default.
  for (uint32_t version : {16000u, 16001u, 16005u, 16120u, 16121u, 16504u}) {
    SCOPED_TRACE(version);
    bool ok = false;
    const std::string bytes = hand_head(version);
    p2v::p2v_disks_info info = read_head(bytes, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(info.version(), version);
    EXPECT_EQ(info._vdisk_map.at(0), u"D:\\vm\\X%02d.vhd");
    EXPECT_EQ(info._root_directories_in_sceanrio, std::vector<std::u16string>{u"C:\\data"});
    EXPECT_EQ(info._vm_record.instance_id, u"vm");
    ASSERT_EQ(info._sn_records.size(), 1u);
    EXPECT_EQ(info._sn_records[0].vhd_files, std::vector<std::u16string>{u"D:\\vm\\a.avhd"});
    EXPECT_EQ(info._sn_records[0].vm_registered, version < 16500);  // written false from 16500
    EXPECT_EQ(info._sync_type, version >= 16002 ? 2 : 4);
    EXPECT_EQ(info._sync_status, version >= 16002 ? 3 : 4);
    EXPECT_EQ(info._last_snapshot_id, version >= 16121 ? u"last" : u"");
    EXPECT_EQ(info._ar_snapshot_id, version >= 16121 ? u"ar" : u"");
    EXPECT_EQ(info._last_vm_record.instance_id, version >= 16121 ? u"last" : u"");
    EXPECT_FALSE(info._master_disks_info);
    const p2v::vsystem_info& s = info._vsys_info;
    EXPECT_TRUE(s.full_sync);
    EXPECT_EQ(s.os, 8);
    EXPECT_FALSE(s.is_x86);
    EXPECT_EQ(s.engine_port, 25000);
    EXPECT_EQ(s.host_name, version >= 16005 ? u"h1" : u"");
    EXPECT_EQ(s.vm_starting_reason, version >= 16006 ? -2 : 0);
    EXPECT_EQ(s.os_boot_type, version >= 16120 ? 1 : 0);
    ASSERT_EQ(s.disks.size(), 1u);
    const p2v::vdisk_info& d = s.disks[0];
    EXPECT_EQ(d.disk_size, int64_t(10) << 30);
    EXPECT_EQ(d.is_dynamic, version >= 16001);
    // Version 16000 has no type field, so the default 3 applies and the style derived from it is
    // 0. At 16001 the type read is 1, which gives the style 2.
    EXPECT_EQ(d.disk_part_type, version >= 16001 ? 1 : 3);
    // Below 16005 the VDS style is derived: 0 -> 1, 1 -> 2, else 0.
    EXPECT_EQ(d.partition_style, version >= 16005 ? 2 : version >= 16001 ? 2 : 0);
    EXPECT_EQ(d.same_as_master, version < 16005);  // written false from 16005
    ASSERT_EQ(d.volume_info.size(), 1u);
    const p2v::vvolume_info& v = d.volume_info[0];
    EXPECT_EQ(v.driver_letter, u'D');
    EXPECT_EQ(v.label, u"Data");
    EXPECT_EQ(v.cluster_size, 4096);
    // An index takes four bytes in the file but eight in memory. The word FF FF FF FF must widen
    // to 64 one-bits, not to 4294967295.
    EXPECT_EQ(v.disk_indexes, (std::vector<uint64_t>{1, ~uint64_t(0)}));
    EXPECT_EQ(v.new_guid, version >= 16001 ? u"{N1}" : u"");
    EXPECT_EQ(v.is_accessible, version < 16005);  // written false from 16005
    EXPECT_EQ(v.is_fs_valid, version < 16005);
    // Below 16005 the file has no such field, and the value expected equals the cluster size of
    // 4096.
    EXPECT_EQ(v.allocation_unit_size, version >= 16005 ? 512 : 4096);
    EXPECT_EQ(v.offset, version >= 16005 ? 1048576 : 0);
    EXPECT_EQ(v.mounted_device_data.size(), version >= 16501 ? 12u : 0u);

    // Written again (the current layout, version 16504) and read back: the same.
    const std::string again = written(info);
    // The writer puts its own version in the head, whatever version was read: 16504 is 0x4078,
    // hence 78 40 00 00.
    EXPECT_EQ(again.substr(0, 4), std::string("\x78\x40\x00\x00", 4));
    // The current layout is written byte for byte as laid out by hand.
    if (version == 16504) EXPECT_EQ(again, bytes);
    p2v::p2v_disks_info back = read_head(again, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(written(back), again);
    // For old input these two values were not in the first file. They must be written as ordinary
    // fields now and come back unchanged, not be derived a second time.
    EXPECT_EQ(back._vsys_info.disks[0].volume_info[0].allocation_unit_size, v.allocation_unit_size);
    EXPECT_EQ(back._vsys_info.disks[0].partition_style, d.partition_style);
  }
}

TEST(P2vRecords, ANewerVersionIsRefusedWithTheEnginesTrace) {
  std::string bytes = hand_head(16504);
  // Only the low byte changes, from 0x78 to 0x79, so the rest is still a valid 16504 record and
  // the version alone causes the refusal.
  bytes[0] = char(0x79);  // 16505
  trace_capture_c trace;
  p2v::p2v_disks_info info;
  // A value no other line here sets: it shows that the refused read left the record alone.
  info._sync_type = 9;
  size_t pos = 0;
  EXPECT_FALSE(info.deserialize(bytes, pos));
  EXPECT_TRUE(trace.holds("The Engine could not support current meta data file version(16505), Supported version(16504)."));
  EXPECT_EQ(info._sync_type, 9);
  EXPECT_EQ(pos, 0u);
}

TEST(P2vRecords, PrimitivesReadAsTheFormatSays) {
  struct {
    const char* what;
    std::string bytes;
    bool is_boot;
    std::u16string label;
    // The fixed fields add up to 2 + 4 + 4 + 4 + 2 + 4 + 4 = 24 bytes. A length of 3 adds three
    // bytes, 27 in all, though only one character is kept: the odd byte is consumed and dropped.
    size_t consumed;
  } cases[] = {
      {"true word", bytes_s{}.i16(' ').t().f().i32(0).i16(0).i32(0).f().b, true, u"", 24},
      {"a bool of 1 is false", bytes_s{}.i16(' ').i32(1).f().i32(0).i16(0).i32(0).f().b, false, u"", 24},
      {"length 1 is empty and reads no text", bytes_s{}.i16(' ').f().f().i32(1).i16(0).i32(0).f().b, false, u"", 24},
      {"odd length keeps whole units", bytes_s{}.i16(' ').f().f().i32(3).raw(std::string("A\0B", 3)).i16(0).i32(0).f().b, false,
       u"A", 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p2v::vvolume_info v;
    // The version is set on the volume because its bytes carry none. With the default, the reader
    // would go on to the fields of 16000 and run out of bytes.
    v.serial_version = 15000;  // fields 1 to 7 only
    size_t pos = 0;
    ASSERT_TRUE(v.deserialize(c.bytes, pos));
    EXPECT_EQ(pos, c.consumed);
    EXPECT_EQ(v.is_boot, c.is_boot);
    EXPECT_EQ(v.label, c.label);
  }
}

TEST(P2vRecords, HostileBytesFailTheWholeRecordAndLeaveItAsItWas) {
  const std::string good = hand_head(16504);
  // Every cut of a valid record fails (a cut at the end only loses the chain, which is absent).
  for (size_t cut = 0; cut + 1 < good.size(); ++cut) {
    bool ok = true;
    read_head(good.substr(0, cut), &ok);
    EXPECT_FALSE(ok) << cut;
  }
  // The counts and lengths must be checked against the bytes that are left before they are used:
  // 0x7fffffff entries or a text of 1 << 30 bytes must fail, not be allocated. Only one level of
  // chain is accepted.
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"negative map count", bytes_s{}.i32(16504).i32(-1).b},
      {"huge map count", bytes_s{}.i32(16504).i32(0x7fffffff).b},
      {"negative text length", bytes_s{}.i32(16504).i32(1).i32(0).i32(-2).b},
      {"text longer than the file", bytes_s{}.i32(16504).i32(1).i32(0).i32(1 << 30).b},
      {"trailing bytes that are no chain marker", good + "abc"},
      {"a chain inside the chain",
       good + std::string(8, 'C') + good + std::string(8, 'C') + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    p2v::p2v_disks_info info;
    // Set beforehand to prove that a read failing late, even after the whole outer record was
    // parsed, writes nothing into the target.
    info._ar_snapshot_id = u"kept";
    size_t pos = 0;
    EXPECT_FALSE(info.deserialize(c.bytes, pos));
    EXPECT_EQ(info._ar_snapshot_id, u"kept");
    EXPECT_EQ(pos, 0u);
  }
  // One chained record is read and owned.
  bool ok = false;
  // Eight 'C' bytes serve as the marker, so the reader accepts a marker other than the one the
  // writer puts down.
  p2v::p2v_disks_info one = read_head(good + std::string(8, 'C') + good, &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(one._master_disks_info);
  EXPECT_EQ(one._master_disks_info->_vm_record.instance_id, u"vm");
  // A zero marker is no chain.
  read_head(good + std::string(8, '\0'), &ok);
  EXPECT_TRUE(ok);
}

TEST(P2vRecords, CopiesAreDeepChainIncluded) {
  p2v::p2v_disks_info a;
  a._master_disks_info = std::make_unique<p2v::p2v_disks_info>();
  a._master_disks_info->_sync_type = 1;
  a._sn_records.resize(2);
  p2v::p2v_disks_info b(a);
  ASSERT_TRUE(b._master_disks_info);
  // Equal pointers would mean two owners of one chained record, which both would delete.
  EXPECT_NE(b._master_disks_info.get(), a._master_disks_info.get());
  EXPECT_EQ(b._master_disks_info->_sync_type, 1);
  EXPECT_EQ(b._sn_records.size(), 2u);
  p2v::p2v_disks_info c;
  c = b;
  // Assigning a record to itself must not release the chain before it is copied. The comparison of
  // written bytes below would show the loss, as the chain would be gone from c.
  c = c;
  EXPECT_EQ(written(c), written(a));
}

TEST(P2vRecords, VolumeMapAndNetworkFilesRoundTrip) {
  p2v::volume_map_info map;
  map.source_volumes[u"\\\\?\\Volume{2}\\"].driver_letter = u'E';
  map.needs_format[u"x"] = true;
  // 1 << 40 does not fit in 32 bits, so an offset cut to four bytes on the way out or in would
  // come back as 0.
  map.partition_locations[u"y"] = {3, int64_t(1) << 40};
  map.disks_initialized = true;
  const std::string bytes = written(map);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x78\x40\x00\x00", 4));
  p2v::volume_map_info back;
  size_t pos = 0;
  ASSERT_TRUE(back.deserialize(bytes, pos));
  EXPECT_EQ(pos, bytes.size());
  EXPECT_EQ(back.source_volumes.at(u"\\\\?\\Volume{2}\\").driver_letter, u'E');
  EXPECT_TRUE(back.needs_format.at(u"x"));
  EXPECT_EQ(back.partition_locations.at(u"y"), (std::pair<int32_t, int64_t>{3, int64_t(1) << 40}));
  EXPECT_TRUE(back.disks_initialized);

  p2v::p2v_config_info config;
  config.platform_type = 5;
  // Unlike the volume map, this record starts with its first field and has no version in front.
  // Without adapters it is six bytes long.
  EXPECT_EQ(written(config), std::string("\x05\x00\x00\x00\x00\x00", 6));
  p2v::adapter_info a;
  a.adapter_id = u"net";
  a.ip_addresses = {u"10.0.0.2"};
  a.same_ip_as_master = true;
  config.adapters.adapters = {a};
  const std::string one = written(config);
  p2v::p2v_config_info read;
  pos = 0;
  ASSERT_TRUE(read.deserialize(one, pos));
  ASSERT_EQ(read.adapters.adapters.size(), 1u);
  EXPECT_EQ(read.adapters.adapters[0], a);
}

}  // namespace

namespace {

TEST(P2vRecords, ExtentsAndPartitionsReadBackWhatWasWritten) {
  p2v::vdisk_info d;
  d.extent_info.resize(1);
  p2v::disk_extent_info& e = d.extent_info[0];
  e.volume_id = u"{V}";
  e.offset = 1 << 20;
  e.valid_parition = true;
  e.partition_number = 2;
  e.mbr_boot_indicator = true;
  e.gpt_partition_guid = u"{P}";
  e.gpt_name = u"Basic data partition";
  d.partition_info.resize(1);
  p2v::disk_partition_info& p = d.partition_info[0];
  p.partition_style = 1;
  // Five GiB needs more than 32 bits, and the negative attributes below check that the sign
  // survives.
  p.partition_size = int64_t(5) << 30;
  p.gpt_partition_type = u"{T}";
  p.gpt_partition_id = u"{I}";
  p.gpt_attributes = -2;
  p.gpt_partition_name = u"data";
  std::string bytes;
  d.serialize(bytes);
  p2v::vdisk_info back;
  size_t pos = 0;
  ASSERT_TRUE(back.deserialize(bytes, pos));
  EXPECT_EQ(pos, bytes.size());
  ASSERT_EQ(back.extent_info.size(), 1u);
  ASSERT_EQ(back.partition_info.size(), 1u);
  const p2v::disk_extent_info& be = back.extent_info[0];
  EXPECT_EQ(be.volume_id, u"{V}");
  EXPECT_EQ(be.offset, 1 << 20);
  EXPECT_TRUE(be.valid_parition && be.mbr_boot_indicator);
  EXPECT_EQ(be.partition_number, 2);
  EXPECT_EQ(be.gpt_partition_guid, u"{P}");
  EXPECT_EQ(be.gpt_name, u"Basic data partition");
  const p2v::disk_partition_info& bp = back.partition_info[0];
  EXPECT_EQ(bp.partition_style, 1);
  EXPECT_EQ(bp.partition_size, int64_t(5) << 30);
  EXPECT_EQ(bp.gpt_partition_type, u"{T}");
  EXPECT_EQ(bp.gpt_partition_id, u"{I}");
  EXPECT_EQ(bp.gpt_attributes, -2);
  EXPECT_EQ(bp.gpt_partition_name, u"data");
  std::string again;
  back.serialize(again);
  // Writing the copy again also covers the fields that have no expectation of their own: a value
  // lost in reading changes these bytes.
  EXPECT_EQ(again, bytes);
}

}  // namespace
