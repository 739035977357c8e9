// Where a restore puts the protected partitions on the local disks: a table
// of source layouts and local disk sizes against the plan of each local disk
// (its entries in order, their types and sizes), the result and the message
// left for the management side.
#include <gtest/gtest.h>

#include <map>

#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "utl/message.h"

namespace {

constexpr uint64_t mib = 1 << 20;
constexpr uint64_t gib = 1024 * mib;

class mapping_probe_c : public p2v_bmr_restore_controller {
 public:
  explicit mapping_probe_c(std::map<int64_t, uint64_t> disks)
      : p2v_bmr_restore_controller("1", "restore 1", "1", nullptr), _disks(std::move(disks)) {}

 protected:
  bool _local_disk_size(int64_t n, uint64_t& size) override {
    auto it = _disks.find(n);
    if (it == _disks.end()) return false;
    size = it->second;
    return true;
  }
  std::vector<int64_t> _physical_disks() override {
    std::vector<int64_t> out;
    for (const auto& [n, s] : _disks) out.push_back(n);
    return out;
  }
  std::map<int64_t, uint64_t> _disks;
};

struct vol_s {
  uint64_t size = 100 * mib;
  bool is_protected = true, is_system = false, is_boot = false;
  const char16_t* guid = u"";
  int32_t mbr_type = 7;
  const char16_t* gpt_type = u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}";
};

// A source disk of style 1 (MBR) or 2 (GPT), one extent a volume, laid out
// one after another from 1 MiB.
p2v::vdisk_info disk_of(int32_t style, const std::vector<vol_s>& vols, int32_t bytes_per_sector = 512) {
  p2v::vdisk_info d;
  d.partition_style = style;
  d.bytes_per_sector = bytes_per_sector;
  int64_t at = int64_t(mib);
  for (const vol_s& v : vols) {
    p2v::disk_extent_info e;
    e.type = 3;
    e.offset = e.partition_offset = at;
    e.size = e.partition_size = int64_t(v.size);
    e.volume_id = v.guid;
    e.mbr_partition_type = v.mbr_type;
    e.gpt_partition_type = v.gpt_type;
    d.extent_info.push_back(e);
    p2v::vvolume_info vi;
    vi.vds_guid = v.guid;
    vi.volume_size = int64_t(v.size);
    vi.is_protected = v.is_protected;
    vi.is_system = v.is_system;
    vi.is_boot = v.is_boot;
    d.volume_info.push_back(vi);
    at += int64_t(v.size);
  }
  return d;
}

constexpr const char16_t* msr = u"{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}";
constexpr const char16_t* esp = u"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}";

// One planned entry: source disk, extent, type (size checked where given).
struct entry_s {
  int64_t disk, extent;
  int32_t type;
  uint64_t size = 0;
};

struct case_s {
  const char* name;
  std::vector<p2v::vdisk_info> source;
  int32_t boot_type;  // 1 UEFI
  std::map<int64_t, uint64_t> local;
  bool result;
  const char* message;  // the last error text's id, "" for none
  std::map<int64_t, std::vector<entry_s>> plan;
  std::map<int64_t, std::vector<int64_t>> unmapped = {};
};

using namespace bmr;
const uint64_t n100 = 100 * mib + 8 * 512;  // a 100 MiB volume with its reserve

std::vector<case_s> cases() {
  const vol_s sysboot{100 * mib, true, true, true, u"{0A}"};
  return {
      {"a disk without protected volumes takes no local disk",
       {disk_of(1, {{100 * mib, false, false, false, u"{00}"}}), disk_of(1, {sysboot})},
       0,
       {{0, gib}},
       true,
       "",
       {{0, {{1, 0, pt_primary, n100}, {0, 0, pt_free, gib - n100 - 2 * mib}}}}},
      {"surplus source disks go through the pool in volume order",
       {disk_of(1, {sysboot}), disk_of(1, {{100 * mib, true, false, false, u"{0C}"}}),
        disk_of(1, {{100 * mib, true, false, false, u"{0B}"}})},
       0,
       {{0, gib}},
       true,
       "",
       {{0, {{0, 0, pt_primary}, {2, 0, pt_primary}, {1, 0, pt_primary}, {0, 0, pt_free}}}}},
      {"a volume both system and boot is placed once",
       {disk_of(1, {sysboot})},
       0,
       {{0, gib}, {1, gib}},
       true,
       "",
       {{0, {{0, 0, pt_primary}, {0, 0, pt_free}}}, {1, {{0, 0, pt_free, gib - 2 * mib}}}}},
      {"five partitions on MBR: three primaries, the extended entry, two logical, free",
       {disk_of(1, {sysboot, {100 * mib, true, false, false, u"{1}"}, {100 * mib, true, false, false, u"{2}"},
                    {100 * mib, true, false, false, u"{3}"}, {100 * mib, true, false, false, u"{4}"}})},
       0,
       {{0, gib}},
       true,
       "",
       {{0,
         {{0, 0, pt_primary, n100},
          {0, 1, pt_primary, n100},
          {0, 2, pt_primary, n100},
          {0, 0, pt_extended, 2 * n100 + gib - 5 * n100 - 2 * mib},
          {0, 3, pt_logical, n100},
          {0, 4, pt_logical, n100},
          {0, 0, pt_free, gib - 5 * n100 - 2 * mib}}}}},
      {"a GPT source's reserved partition on MBR is reserved and not counted",
       {disk_of(1, {sysboot}),
        disk_of(2, {{16 * mib, false, false, false, u"{1}", 0, msr},
                    {100 * mib, true, false, false, u"{2}"},
                    {100 * mib, true, false, false, u"{3}"},
                    {100 * mib, true, false, false, u"{4}"}})},
       0,
       {{0, gib}},
       true,
       "",
       {{0,
         {{0, 0, pt_primary},
          {1, 0, pt_reserved, 16 * mib + 8 * 512},
          {1, 1, pt_primary},
          {1, 2, pt_primary},
          {0, 0, pt_extended},
          {1, 3, pt_logical},
          {0, 0, pt_free}}}}},
      {"a first entry from a GPT source makes the disk GPT",
       {disk_of(2, {{100 * mib, true, true, false, u"{1}", 0, esp}, {16 * mib, false, false, false, u"{2}", 0, msr},
                    {100 * mib, true, false, true, u"{3}"}}),
        disk_of(1, {{100 * mib, true, false, false, u"{4}"}})},
       1,
       {{0, gib}},
       true,
       "",
       {{0,
         {{0, 0, pt_efi, 100 * mib + 8192 * 512},
          {0, 1, pt_reserved},
          {0, 2, pt_gpt},
          {1, 0, pt_gpt},
          {0, 0, pt_free, gib - (100 * mib + 8192 * 512) - 16 * mib - 8 * 512 - 2 * n100 - 33 * mib}}}}},
      {"a BIOS source's system partition mapped second moves to the front",
       {disk_of(1, {{100 * mib, true, false, true, u"{1}"}, {50 * mib, true, true, false, u"{2}"}})},
       0,
       {{0, gib}},
       true,
       "",
       {{0, {{0, 1, pt_primary}, {0, 0, pt_primary}, {0, 0, pt_free}}}}},
      {"a UEFI source's system partition stays where it was mapped",
       {disk_of(1, {{100 * mib, true, false, true, u"{1}"}, {50 * mib, true, true, false, u"{2}"}})},
       1,
       {{0, gib}},
       true,
       "",
       {{0, {{0, 0, pt_primary}, {0, 1, pt_primary}, {0, 0, pt_free}}}}},
      {"short of space: the critical volumes first (ER09101), the rest unmapped",
       {disk_of(1, {{400 * mib, true, false, false, u"{1}"}, {100 * mib, true, true, true, u"{2}"}})},
       0,
       {{0, 300 * mib}},
       true,
       "ER09101",
       {{0, {{0, 1, pt_primary}, {0, 0, pt_free, 300 * mib - n100 - 2 * mib}}}},
       {{0, {0}}}},
      {"short of space even for the system volume: nothing mapped",
       {disk_of(1, {{400 * mib, true, true, true, u"{1}"}})},
       0,
       {{0, 300 * mib}},
       false,
       "ER09101",
       {}},
      {"no boot volume: WR03101, the plan still made",
       {disk_of(1, {{100 * mib, true, true, false, u"{1}"}})},
       0,
       {{0, gib}},
       false,
       "WR03101",
       {{0, {{0, 0, pt_primary}, {0, 0, pt_free}}}}},
      {"an MBR extended entry of type 0x85 is not placed",
       {disk_of(1, {sysboot, {200 * mib, true, false, false, u"{1}", 0x85}})},
       0,
       {{0, gib}},
       true,
       "",
       {{0, {{0, 0, pt_primary}, {0, 0, pt_free, gib - n100 - 2 * mib}}}}},
  };
}

std::string text_of(const char* id) { return message_c(id).text(); }

TEST(p2v_bmr_mapping, TheTableOfLayouts) {
  for (const case_s& c : cases()) {
    SCOPED_TRACE(c.name);
    mapping_probe_c probe(c.local);
    p2v::vsystem_info source, local;
    source.disks = c.source;
    source.os_boot_type = c.boot_type;
    EXPECT_EQ(probe.map_disks_layout(source, local), c.result);
    EXPECT_EQ(plat::utf16_to_utf8(probe.last_error_text()), *c.message ? text_of(c.message) : "");
    if (!c.plan.empty()) {
      ASSERT_EQ(probe._layout_mapping.size(), c.plan.size());
    }
    for (const auto& [n, want] : c.plan) {
      SCOPED_TRACE("local disk " + std::to_string(n));
      const dest_disk_layout_s& got = probe._layout_mapping[n];
      ASSERT_EQ(got.partitions.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(got.partitions[i].disk_no, want[i].disk);
        EXPECT_EQ(got.partitions[i].extent_index, want[i].extent);
        EXPECT_EQ(got.partitions[i].partition_type, want[i].type);
        EXPECT_EQ(got.partitions[i].reserved, -1);
        if (want[i].size) EXPECT_EQ(got.partitions[i].partition_size, want[i].size);
      }
    }
    EXPECT_EQ(probe._unmapped_partitions, c.unmapped);
  }
}

TEST(p2v_bmr_mapping, TheStyleAndTheCriticalPlaces) {
  // GPT first entry: the disk is GPT and gets the 33 MiB reserve; the
  // critical places are the source's.
  mapping_probe_c probe({{0, gib}, {1, gib}});
  p2v::vsystem_info source, local;
  source.disks = {disk_of(2, {{100 * mib, true, true, false, u"{1}", 0, esp}, {100 * mib, true, false, true, u"{2}"}})};
  source.os_boot_type = 1;
  ASSERT_TRUE(probe.map_disks_layout(source, local));
  const dest_disk_layout_s& d0 = probe._layout_mapping[0];
  EXPECT_FALSE(d0.is_mbr);
  EXPECT_TRUE(d0.has_system_volume);
  EXPECT_TRUE(d0.has_boot_volume);
  EXPECT_EQ(d0.system_extent_index, 0);
  EXPECT_EQ(d0.boot_extent_index, 1);
  // A local disk without a mapped partition: MBR with one free entry.
  const dest_disk_layout_s& d1 = probe._layout_mapping[1];
  EXPECT_TRUE(d1.is_mbr);
  ASSERT_EQ(d1.partitions.size(), 1u);
  EXPECT_EQ(d1.partitions[0].partition_type, pt_free);
}

TEST(p2v_bmr_mapping, TheReserveOfAnExtent) {
  struct row_s {
    int32_t style, bps;
    bool system;
    uint64_t reserve;
  };
  const row_s rows[] = {
      {1, 512, false, 4096},         {1, 512, true, 4096},          {2, 512, false, 4096},
      {2, 512, true, 4194304},       {2, 4096, true, 33554432},     {1, 4096, true, 32768},
      // A sector of 1 MiB: the 32-bit product of 8192 sectors wraps to 0.
      {2, 1 << 20, true, 8192ull << 20},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::to_string(r.style) + "/" + std::to_string(r.bps));
    const p2v::vdisk_info d = disk_of(r.style, {{100 * mib, true, r.system, false, u"{1}"}}, r.bps);
    EXPECT_EQ(needed_size(d, 0), 100 * mib + r.reserve);
    if (r.reserve < (1ull << 32)) EXPECT_EQ(reserve_32(uint32_t(r.bps), r.style == 2 && r.system), r.reserve);
  }
  EXPECT_EQ(reserve_32(1 << 20, true), 0u);
  // An extent without a volume takes its own size.
  p2v::vdisk_info d = disk_of(1, {{100 * mib, true, false, false, u"{1}"}});
  d.volume_info.clear();
  d.extent_info[0].volume_id.clear();
  EXPECT_EQ(needed_size(d, 0), 100 * mib);
}

TEST(p2v_bmr_mapping, TheNamesOfExtents) {
  struct row_s {
    int32_t style, type, mbr_type;
    int64_t size;
    const char* name;
  };
  const row_s rows[] = {
      {1, 1, 0, 8388607, "reserved"}, {1, 1, 0, 8388608, "free"},   {2, 4, 0, 100, "efi"},
      {1, 5, 0, 100, "reserved"},     {1, 7, 0, 100, "reserved"},   {1, 32767, 0, 100, "unknown"},
      {1, 0, 0, 100, "unknown"},      {0, 0, 0, 100, "free"},       {2, 0, 0, 100, "unknown"},
      {1, 3, 0x0F, 100, "extended"},  {1, 3, 7, 100, "primary"},    {2, 3, 0, 100, "gpt"},
      {0, 3, 0, 100, "unknown"},      {1, 3, 0x05, 100, "extended"}, {1, 3, 0x85, 100, "extended"},
      {1, 3, 0x0C, 100, "primary"},   {1, 3, 0x0B, 100, "primary"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    p2v::vdisk_info d = disk_of(r.style, {{uint64_t(r.size), true, false, false, u"{1}", r.mbr_type}});
    d.extent_info[0].type = r.type;
    bool efi = false;
    EXPECT_STREQ(p2v_bmr_restore_controller::extent_type_name(d, 0, efi), r.name);
    EXPECT_EQ(efi, r.type == 4);
  }
  // A partition inside an extended one is logical.
  p2v::vdisk_info d = disk_of(1, {{300 * mib, true, false, false, u"{1}", 0x05}, {1 * mib, true, false, false, u"{2}"}});
  d.extent_info[1].offset = d.extent_info[0].offset + int64_t(mib);
  bool efi = false;
  EXPECT_STREQ(p2v_bmr_restore_controller::extent_type_name(d, 1, efi), "logical");
  EXPECT_EQ(partition_type_code("FREE"), pt_free);
  EXPECT_EQ(partition_type_code("Extended"), pt_extended);
  EXPECT_EQ(partition_type_code("whatever"), pt_unknown);
}

TEST(p2v_bmr_mapping, ExactMatchingPairsIdenticalDisks) {
  mapping_probe_c probe({});
  p2v::vsystem_info source, local;
  p2v::vdisk_info a = disk_of(1, {{100 * mib, true, true, true, u"{1}"}, {100 * mib, false, false, false, u"{2}"}});
  a.disk_size = int64_t(gib);
  a.mbr.assign(512, 'm');
  a.partition.assign(48, '\0');  // an MBR layout without entries
  p2v::vdisk_info other = a;
  other.disk_size = int64_t(2 * gib);
  source.disks = {a};
  local.disks = {other, a};
  ASSERT_TRUE(probe.map_disks_layout_without_init(source, local));
  ASSERT_EQ(probe._exact_mapping.size(), 1u);
  const auto& m = probe._exact_mapping[1];
  ASSERT_EQ(m.size(), 1u);  // the unprotected volume is not matched
  EXPECT_EQ(m.begin()->local_extent, 0);
  EXPECT_EQ(m.begin()->source_extent, 0);
  mapping_probe_c none({});
  local.disks = {other};
  EXPECT_FALSE(none.map_disks_layout_without_init(source, local));
}

}  // namespace
