/*
 * Checks win32::disk against image files: the signature and boot code in sector 0, the CHS bytes
 * of the active partition, whole partition layouts, the online state and the drive's type and
 * geometry. A test writes raw bytes or lets sfdisk make a table, sets facts and faults through cfg
 * files, and opens the disk by number and mode, where 1 allows writing and 0 does not. Results are
 * then compared with the image itself, byte by byte or through sfdisk and sgdisk, because a return
 * value alone would not show a stray write. Pauses asked for by the code go to sleep_recorder_c,
 * which lets a test assert that there were none.
 */
#include "sleep_recorder.h"
#include "system_wrappers/disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "disk_image_fixture.h"
#include "storage/disk_device.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"

namespace {

using win32::disk;
using win32::DRIVE_LAYOUT_INFORMATION_EX;


class disk_test : public disk_image_fixture {
 protected:
  // Several tests look for messages of disk.cpp in the captured trace. A failed assertion here
  // keeps the test body from running at all.
  void SetUp() override {
    disk_image_fixture::SetUp();
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File disk.cpp +debug")) << buf;
  }
  // Sector 0 filled with a pattern, so that what a call leaves alone shows.
  std::vector<uint8_t> patterned_sector0(int n) {
    std::vector<uint8_t> s(512);
    // Neighbouring bytes differ, so a write that is shifted or too long shows up: byte 440 becomes
    // 440 * 7 + 3 = 3083, which is 0x0B modulo 256. The pattern also runs through the partition
    // table, so tests that care about active entries have to set the status bytes themselves.
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7 + 3);
    s[510] = 0x55;
    s[511] = 0xAA;
    put_bytes(n, 0, s);
    return s;
  }
  void put_host_facts(const std::string& text) { std::ofstream(_root + "/host_facts.cfg") << text; }
};

// Works on its own copy, which leaves the caller's sector usable as the base of further
// expectations. The part has to fit behind the offset, since std::copy does not grow the vector.
std::vector<uint8_t> with(std::vector<uint8_t> s, size_t at, const std::vector<uint8_t>& part) {
  std::copy(part.begin(), part.end(), s.begin() + at);
  return s;
}

TEST_F(disk_test, signature_text_is_the_bytes_in_disk_order) {
  make_image(0, mib);
  const auto s0 = with(patterned_sector0(0), 440, {0x5E, 0x1A, 0x07, 0xC3});
  put_bytes(0, 0, s0);
  disk d(0, 1);
  uint8_t raw[4] = {};
  EXPECT_EQ(d.get_disk_signature(raw), u"5e1a07c3");
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 4), (std::vector<uint8_t>{0x5E, 0x1A, 0x07, 0xC3}));
  // The text and the raw bytes keep the order on disk, while the number reads the same four bytes
  // as little-endian.
  EXPECT_EQ(d.get_signature_value(), 0xC3071A5Eu);
  EXPECT_TRUE(d.has_boot_signature());
  ASSERT_TRUE(d.set_disk_signature(u"a1B2c3d4"));
  // Comparing the whole sector shows that bytes 440 to 443 changed and the boot code, table and
  // end mark did not. Capital digits in the text are accepted.
  EXPECT_EQ(bytes(0, 0, 512), with(s0, 440, {0xA1, 0xB2, 0xC3, 0xD4}));
  ASSERT_TRUE(d.set_disk_signature(u"5e1a07c3"));
  EXPECT_EQ(bytes(0, 0, 512), s0);
  // Anything but eight hexadecimal digits writes nothing.
  for (const char16_t* bad : {u"", u"5e1a07c", u"5e1a07c3a", u"5e1a07cz", u" e1a07c3", u"0x1a07c3"}) {
    EXPECT_FALSE(d.set_disk_signature(bad)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    // The boot code has its full 440 bytes, so the bad text is the one reason to refuse. The text
    // therefore has to be checked before the boot code is written, or half of the change would
    // reach the disk.
    EXPECT_FALSE(d.set_boot_code_and_signature(std::vector<uint8_t>(440, 1), bad));
  }
  EXPECT_EQ(bytes(0, 0, 512), s0);
}

TEST_F(disk_test, boot_code_is_replaced_and_the_rest_of_sector0_stays) {
  make_image(0, mib);
  const auto s0 = patterned_sector0(0);
  disk d(0, 1);
  // One byte short of the 440 that boot code occupies is refused; the code is not padded.
  EXPECT_FALSE(d.set_boot_code(std::vector<uint8_t>(439, 0xEE)));
  EXPECT_FALSE(d.set_mbr(std::vector<uint8_t>(100, 0xEE)));
  EXPECT_EQ(bytes(0, 0, 512), s0);
  // Longer input is cut instead: the first 440 of these 600 bytes are written, so the signature
  // behind them survives.
  ASSERT_TRUE(d.set_boot_code(std::vector<uint8_t>(600, 0xEE)));
  EXPECT_EQ(bytes(0, 0, 512), with(s0, 0, std::vector<uint8_t>(440, 0xEE)));
  ASSERT_TRUE(d.set_boot_code_and_signature(std::vector<uint8_t>(440, 0xDD), u"01020304"));
  EXPECT_EQ(bytes(0, 0, 512), with(with(s0, 0, std::vector<uint8_t>(440, 0xDD)), 440, {1, 2, 3, 4}));
  EXPECT_EQ(d.get_disk_signature(), u"01020304");
  // A sector without 0x55 0xAA at its end.
  make_image(1, mib);
  EXPECT_FALSE(disk(1, 0).has_boot_signature());
}

TEST_F(disk_test, mode_0_refuses_every_write_and_leaves_the_image_as_it_was) {
  make_image(0, 16 * mib);
  sfdisk(0, "label: dos\\nstart=2048, size=4096, type=7, bootable\\n");
  put_cfg(0, "offline = yes\n");
  const auto before = file_text(image(0));
  disk d(0, 0);
  // The disk does open, so the refusals below come from the mode and not from a missing device.
  ASSERT_FALSE(d.open_failed());
  // Taken from the disk itself, so that set_layout gets a layout it has no other reason to refuse.
  const auto layout = d.get_layout_bytes();
  ASSERT_FALSE(layout.empty());
  sleep_recorder_c no_waits([](uint32_t) {});
  EXPECT_FALSE(d.set_disk_signature(u"01020304"));
  EXPECT_FALSE(d.set_mbr(std::vector<uint8_t>(512, 1)));
  EXPECT_FALSE(d.set_boot_code(std::vector<uint8_t>(440, 1)));
  EXPECT_FALSE(d.set_boot_code_and_signature(std::vector<uint8_t>(440, 1), u"01020304"));
  EXPECT_FALSE(d.set_layout(layout));
  EXPECT_FALSE(d.delete_layout());
  EXPECT_FALSE(d.write(0, std::vector<uint8_t>(512, 1).data(), 512));
  EXPECT_FALSE(d.online());
  // Comparing to a bool keeps gtest from printing two images of 16 MiB when they differ.
  EXPECT_EQ(file_text(image(0)) == before, true);
  EXPECT_EQ(cfg(0), "offline = yes\n");
}

TEST_F(disk_test, active_entry_chs_is_recomputed_from_its_sectors_and_the_geometry) {
  struct row {
    uint32_t heads, sectors;
    int slot;
    uint32_t first, count;
    std::vector<uint8_t> start, end;  // the packed bytes: head, sector | cylinder high bits, cylinder
  };
  // Cylinder 1023 begins at sector 255 * 63 * 1023 = 16434495, and this is one further. Beyond
  // that limit the expected bytes are the fixed 254, FF, FF, meaning head 254, sector 63, cylinder
  // 1023.
  const uint32_t beyond = 255u * 63 * 1023 + 1;
  // With 16 heads and 32 sectors a cylinder has 512 sectors: sector 2048 is cylinder 4, head 0,
  // sector 1, and the last sector, 2048 + 4096 - 1 = 6143, is cylinder 11, head 15, sector 32. In
  // the last row cylinder 300 needs more than eight bits: its low byte is 44 and its high bit goes
  // into the sector byte as 0x40.
  for (const row& r : {
           row{255, 63, 0, 63, 1028097, {1, 1, 0}, {254, 63, 63}},              // cylinders 0 and 63
           row{255, 63, 1, beyond, 100, {254, 0xFF, 0xFF}, {254, 0xFF, 0xFF}},  // starts beyond the limit
           row{255, 63, 3, 2048, beyond, {32, 33, 0}, {254, 0xFF, 0xFF}},       // ends beyond it
           row{16, 32, 2, 2048, 4096, {0, 1, 4}, {15, 32, 11}},
           row{255, 63, 0, 16065 * 300, 16065, {0, 1 | 0x40, 300 - 256}, {254, 63 | 0x40, 300 - 256}},
       }) {
    make_image(0, mib);
    put_cfg(0, "heads = " + std::to_string(r.heads) + "\nsectors_per_track = " + std::to_string(r.sectors) + "\n");
    auto s0 = patterned_sector0(0);
    // Clears what the pattern left in the status bytes, so that the chosen slot is the one active
    // entry.
    for (int i = 0; i < 4; ++i) s0[446 + 16 * i] = 0;
    uint8_t* e = s0.data() + 446 + 16 * r.slot;
    e[0] = 0x80;
    // Copies the numbers in host byte order, which matches the table's little-endian fields on a
    // little-endian host.
    std::memcpy(e + 8, &r.first, 4);
    std::memcpy(e + 12, &r.count, 4);
    put_bytes(0, 0, s0);
    disk d(0, 1);
    ASSERT_TRUE(d.update_active_partition_table_chs()) << r.first;
    // The start takes bytes 1 to 3 of the entry and the end bytes 5 to 7. The type byte between
    // them keeps its pattern value, as do the other three entries.
    auto want = with(with(s0, 446 + 16 * r.slot + 1, r.start), 446 + 16 * r.slot + 5, r.end);
    EXPECT_EQ(bytes(0, 0, 512), want) << r.heads << "/" << r.sectors << " first " << r.first;
  }
}

TEST_F(disk_test, chs_repair_without_an_active_entry_or_a_writable_disk) {
  make_image(0, mib);
  auto s0 = patterned_sector0(0);
  for (int i = 0; i < 4; ++i) s0[446 + 16 * i] = 0x00;
  put_bytes(0, 0, s0);
  {
    trace_capture_c trace;
    // Having nothing to repair counts as success, and the sector must not be rewritten for it.
    EXPECT_TRUE(disk(0, 1).update_active_partition_table_chs());
    EXPECT_TRUE(trace.holds("No active partition found."));
  }
  EXPECT_EQ(bytes(0, 0, 512), s0);
  // Now there is an entry to repair, so the failures below are due to how the disk was opened.
  // Disk 9 has no image; disk 0 is opened without write access.
  s0[446] = 0x80;
  put_bytes(0, 0, s0);
  struct row {
    int disk;
    uint32_t mode;
    const char* said;
  };
  for (const row& r : {row{9, 1, "Disk is not opened."}, row{0, 0, "Disk is not opened in write mode."}}) {
    trace_capture_c trace;
    EXPECT_FALSE(disk(r.disk, r.mode).update_active_partition_table_chs());
    EXPECT_TRUE(trace.holds(r.said)) << trace.text();
  }
  EXPECT_EQ(bytes(0, 0, 512), s0);
}

TEST_F(disk_test, pack_and_unpack_chs_are_inverse) {
  // Cylinders from 256 up use the two high bits of the sector byte: cylinder 767 with sector 33
  // packs to A1 and FF. Sectors count from 1 and fit in the six bits left to them, up to 63.
  for (uint32_t c : {0u, 1u, 255u, 256u, 511u, 767u, 1023u})
    for (uint32_t h : {0u, 1u, 254u})
      for (uint32_t s : {1u, 33u, 63u}) {
        uint8_t b[3];
        win32::pack_chs(h, s, c, b);
        uint32_t h2, s2, c2;
        win32::unpack_chs(b, &h2, &s2, &c2);
        EXPECT_EQ(std::vector<uint32_t>({h2, s2, c2}), std::vector<uint32_t>({h, s, c}));
      }
}

TEST_F(disk_test, mbr_and_gpt_layouts_made_by_sfdisk_read_back) {
  make_image(0, 16 * mib);
  // The last two partitions start inside the extended one, which covers sectors 6144 to 26623, so
  // reading them back means following the logical drives beyond the four entries of sector 0.
  sfdisk(0,
         "label: dos\\nlabel-id: 0x12345678\\n"
         "start=2048, size=4096, type=7, bootable\\nstart=6144, size=20480, type=5\\n"
         "start=8192, size=2048, type=83\\nstart=12288, size=2048, type=42\\n");
  make_image(1, 16 * mib);
  sfdisk(1, "label: dos\\nstart=2048, size=4096, type=7\\n");
  make_image(2, 16 * mib);
  sfdisk(2, "label: gpt\\nlabel-id: 01234567-89AB-CDEF-0123-456789ABCDEF\\n"
            "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=EFI\\n"
            "start=4096, size=4096, type=AF9B60A0-1431-4F62-BC68-3311714A69AD\\n");
  make_image(3, 16 * mib);
  sfdisk(3, "label: gpt\\nstart=2048, size=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n");
  make_image(4, 16 * mib);
  struct row {
    int disk;
    uint32_t style;
    std::vector<int64_t> starts;  // of the used entries, in sectors
    bool dynamic;
  };
  // Disks 0 and 2 are dynamic because of one partition each: type 42 in the MBR table, and the
  // type GUID beginning AF9B60A0 in the GPT. Disks 1 and 3 have the same table styles without such
  // a partition, and disk 4 has no table at all, which reads as raw and not as an error.
  for (const row& r : {row{0, win32::disk_style_mbr, {2048, 6144, 8192, 12288}, true},
                       row{1, win32::disk_style_mbr, {2048}, false},
                       row{2, win32::disk_style_gpt, {2048, 4096}, true}, row{3, win32::disk_style_gpt, {2048}, false},
                       row{4, win32::disk_style_raw, {}, false}}) {
    trace_capture_c trace;
    disk d(r.disk, 0);
    EXPECT_EQ(d.partition_style(), r.style) << r.disk;
    std::vector<int64_t> starts;
    // StartingOffset is in bytes, the rows in sectors of 512.
    for (const auto& p : d.get_partitions()) starts.push_back(p.StartingOffset / 512);
    EXPECT_EQ(starts, r.starts) << r.disk;
    EXPECT_EQ(d.is_dynamic(), r.dynamic) << r.disk;
    // Every table here needs more than 64 bytes: the buffer grew.
    if (r.style != win32::disk_style_raw) {
      EXPECT_TRUE(trace.holds("resize done")) << r.disk;
    }
  }
  disk mbr(0, 0);
  const auto parts = mbr.get_partitions();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].Mbr.BootIndicator, 1);
  EXPECT_EQ(std::u16string(win32::partition_type_name(parts[0])),
            u"Installable File System (NTFS partition or logical drive)");
  EXPECT_EQ(std::u16string(win32::partition_type_name(parts[1])), u"Extended partition");
  EXPECT_EQ(std::u16string(win32::partition_type_name(parts[3])), u"Dynamic volume");
  // sfdisk takes types as hexadecimal, so this is 0x83, a Linux type that has no name here.
  EXPECT_EQ(std::u16string(win32::partition_type_name(parts[2])), u"<Unknown>");
  EXPECT_EQ(reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(mbr.get_layout_bytes().data())->Mbr.Signature,
            0x12345678u);
  // The id comes back in braces, which the sfdisk script did not have.
  EXPECT_EQ(disk(2, 0).gpt_disk_id(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(disk(9, 0).gpt_disk_id(), u"");
  EXPECT_TRUE(disk(9, 0).get_layout_bytes().empty());
}

TEST_F(disk_test, a_layout_written_is_what_sfdisk_and_sgdisk_read) {
  make_image(0, 16 * mib);
  sfdisk(0, "label: dos\\nlabel-id: 0x0badcafe\\nstart=2048, size=4096, type=7, bootable\\n"
            "start=6144, size=20480, type=f\\nstart=8192, size=2048, type=83\\n");
  make_image(1, 16 * mib);
  sfdisk(1, "label: gpt\\nlabel-id: 01234567-89AB-CDEF-0123-456789ABCDEF\\n"
            "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n");
  // A layout write also touches sector 0, so this filling shows whether the boot code in front of
  // the table is kept.
  std::vector<uint8_t> boot(440, 0x90);
  put_bytes(0, 0, boot);
  std::vector<uint32_t> waits;
  sleep_recorder_c record([&](uint32_t ms) { waits.push_back(ms); });
  {
    disk d(0, 1);
    auto layout = d.get_layout_bytes();
    // Points into the vector, so the edits below change the very bytes that set_layout receives;
    // the vector must not be resized while the pointer is in use.
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
    // The count is of slots, not of partitions: four for sector 0 and four more for the table of
    // the logical drive, which puts that drive at index 4. get_partitions gives just the three
    // used ones.
    ASSERT_EQ(l->PartitionCount, 8u);
    l->PartitionEntry[0].PartitionLength = 2048 * 512;  // the first shrinks
    l->PartitionEntry[0].Mbr.PartitionType = 0x0c;
    l->PartitionEntry[4].Mbr.PartitionType = 0x07;  // the logical drive
    ASSERT_TRUE(d.set_layout(layout));
    EXPECT_EQ(d.get_partitions().size(), 3u);
  }
  // The new layout reads back at once: no pause.
  EXPECT_TRUE(waits.empty());
  // A separate program reads the image, so a layout that win32::disk alone could understand would
  // not pass. The padding in the expected texts is that of sfdisk's own output.
  const std::string dump = run("sfdisk -d " + image(0));
  EXPECT_NE(dump.find("label-id: 0x0badcafe"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        2048, size=        2048, type=c, bootable"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        6144, size=       20480, type=f"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        8192, size=        2048, type=7"), std::string::npos) << dump;
  EXPECT_EQ(bytes(0, 0, 440), boot);
  {
    disk d(1, 1);
    auto bytes = d.get_layout_bytes();
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(bytes.data());
    // Unlike the MBR layout above, a GPT one has no unused slots, so adding a partition takes a
    // larger buffer.
    ASSERT_EQ(l->PartitionCount, 1u);
    // One more partition, given as a pointer and a size the caller keeps.
    std::vector<uint8_t> grown(plat::storage::drive_layout_size(2));
    std::memcpy(grown.data(), bytes.data(), bytes.size());
    auto* g = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(grown.data());
    g->PartitionCount = 2;
    g->PartitionEntry[1] = g->PartitionEntry[0];
    g->PartitionEntry[1].StartingOffset = 8192 * 512;
    g->PartitionEntry[1].PartitionLength = 4096 * 512;
    // The copied entry still has the first partition's unique id; flipping one bit gives it an id
    // of its own, as GPT demands.
    g->PartitionEntry[1].Gpt.PartitionId.data1 ^= 1;
    g->PartitionEntry[1].Gpt.PartitionType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
    ASSERT_TRUE(d.set_layout(g, uint32_t(grown.size())));
    // Wiping the buffer after the call shows that the disk object does not go on reading the
    // caller's memory.
    grown.assign(grown.size(), 0);
    EXPECT_EQ(d.get_partitions().size(), 2u);
    EXPECT_EQ(d.gpt_disk_id(), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  }
  int rc = 0;
  const std::string verify = run("sgdisk --verify " + image(1), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  const std::string print = run("sgdisk --print " + image(1));
  EXPECT_NE(print.find("01234567-89AB-CDEF-0123-456789ABCDEF"), std::string::npos) << print;
  // The end is inclusive: 8192 + 4096 - 1 = 12287. 0700 is sgdisk's code for the type GUID set
  // above.
  EXPECT_NE(print.find("   2            8192           12287   2.0 MiB     0700"), std::string::npos) << print;
  EXPECT_TRUE(waits.empty());
}

TEST_F(disk_test, a_layout_counting_more_entries_than_it_holds_is_refused_unwritten) {
  make_image(0, 16 * mib);
  sfdisk(0, "label: dos\\nstart=2048, size=4096, type=7\\n");
  const std::string before = file_text(image(0));
  disk d(0, 1);
  std::vector<uint8_t> layout = d.get_layout_bytes();
  ASSERT_GE(layout.size(), plat::storage::drive_layout_size(4));
  // The buffer is real but its count is far beyond its length. Trusting the count would mean
  // reading past the end of the vector.
  reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data())->PartitionCount = 1000;
  std::vector<uint32_t> waits;
  sleep_recorder_c record([&](uint32_t ms) { waits.push_back(ms); });
  EXPECT_FALSE(d.set_layout(layout));
  // The same check for the pointer form, where the given size is the limit and 40 bytes are too
  // few, however long the memory behind the pointer is.
  EXPECT_FALSE(d.set_layout(reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data()), 40));
  // The refusal comes at once, without waiting for a layout to read back.
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(file_text(image(0)) == before);
}

TEST_F(disk_test, online_clears_the_offline_attribute_for_good) {
  make_image(0, mib);
  put_cfg(0, "offline = yes\n");
  {
    disk d(0, 1);
    EXPECT_FALSE(d.is_online());
    EXPECT_TRUE(d.online());
    EXPECT_TRUE(d.is_online());
  }
  // After the restart the state has to come from what was stored, so a flag kept just in the open
  // disk would be lost here.
  plat::storage::restart();
  EXPECT_EQ(plat::storage::disk_setting(0, "offline"), "no");
  EXPECT_TRUE(disk(0, 0).is_online());
  // Before Windows Server 2008 no control is sent (it would fail here).
  put_cfg(0, "offline = yes\n");
  put_faults("disk0.get_attributes = 21\ndisk0.set_attributes = 21\n");
  put_host_facts("version = 5.2.3790\n");
  trace_capture_c trace;
  disk d(0, 1);
  EXPECT_FALSE(d.is_online());
  EXPECT_FALSE(d.online());
  EXPECT_TRUE(trace.holds("This method is only supported under windows server 2008 or later."));
  // Both attribute controls are set to fail, so sending one would leave this message. Its absence
  // shows that the version is checked first.
  EXPECT_FALSE(trace.holds("Failed to invoke DeviceIoControl"));
  EXPECT_EQ(cfg(0), "offline = yes\n");
}

TEST_F(disk_test, a_disk_that_did_not_open_fails_every_call) {
  trace_capture_c trace;
  disk d(4, 1);
  EXPECT_TRUE(d.open_failed());
  EXPECT_TRUE(trace.holds("Can't open the disk 4, Error Code 2."));
  EXPECT_EQ(d.drive_type(), win32::disk_invalid);
  EXPECT_EQ(std::u16string(d.drive_type_name()), u"<Invalid>");
  EXPECT_FALSE(d.get_geometry());
  EXPECT_EQ(d.size(), 0u);
  // Differs from disk_style_raw, which is the answer for a disk that opens but has no partition
  // table. A caller can thus tell an empty disk from an unreachable one.
  EXPECT_EQ(d.partition_style(), win32::disk_style_other);
  EXPECT_TRUE(d.read_mbr().empty());
  EXPECT_EQ(d.get_disk_signature(), u"");
  EXPECT_FALSE(d.is_writable());
  EXPECT_FALSE(d.is_online());
  uint8_t b[512];
  EXPECT_FALSE(d.read(0, b, 512));
}

TEST_F(disk_test, drive_type_and_geometry_come_from_the_disk) {
  struct row {
    const char* cfg;
    win32::disk_drive_type_t type;
    const char16_t* name;
  };
  for (const row& r : {row{"", win32::disk_fixed, u"Hard Disk"}, row{"drive_type = cdrom\n", win32::disk_cdrom, u"CD-ROM/DVD"},
                       row{"drive_type = remote\n", win32::disk_remote, u"Network Mapping Disk"},
                       row{"drive_type = removable\n", win32::disk_removable, u"Removable Disk"},
                       row{"drive_type = ramdisk\n", win32::disk_ramdisk, u"RAM Disk"},
                       row{"drive_type = tape\n", win32::disk_unknown, u"<Unknown>"}}) {
    // The image and its settings are written anew for each row; with no setting the type is fixed.
    make_image(0, 64 * mib);
    put_cfg(0, r.cfg);
    disk d(0, 0);
    EXPECT_EQ(d.drive_type(), r.type) << r.cfg;
    EXPECT_EQ(std::u16string(d.drive_type_name()), r.name);
  }
  // The setting of the last row, tape, is still in force: size and geometry do not depend on the
  // drive type.
  disk d(0, 0);
  EXPECT_EQ(d.size(), 64 * mib);
  EXPECT_EQ(d.bytes_per_sector(), 512u);
  EXPECT_EQ(d.tracks_per_cylinder(), 255u);
  EXPECT_EQ(d.sectors_per_track(), 63u);
  // 64 MiB are 131072 sectors, and at 255 * 63 = 16065 per cylinder that makes 8 whole ones. The
  // rest is dropped here but counted by size().
  EXPECT_EQ(d.cylinders(), int64_t(64 * mib / (255 * 63 * 512)));
  // True although the disk was opened with mode 0: the answer is about the disk, not about what
  // this object may do.
  EXPECT_TRUE(d.is_writable());
}

}  // namespace
