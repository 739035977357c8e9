/*
 * Drives the disk device layer against image files that stand in for PhysicalDriveN: names are
 * parsed and listed, then opened, read, written and sent disk control codes. A test lays down an
 * image, and where needed a settings or faults file beside it, opens a descriptor by device name,
 * and checks the return value together with last_error(). What reached the disk is then read from
 * the image file itself or through sgdisk and sfdisk, so the device code is not its own witness.
 * Descriptors are held by a small guard that closes them at the end of the scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/disk_images.h"
#include "platform/last_error.h"
#include "platform/volume_facts.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"

namespace {

using namespace plat::storage;

class disk_device_test : public disk_image_fixture {
 protected:
  // The digit is made by adding n to '0', so n has to be 0 to 9; 10 would give ':' and a name that
  // is no disk. A refused open comes back as a negative number, with the reason in last_error().
  int open(int n, uint32_t access = GENERIC_READ | GENERIC_WRITE) {
    return create_file(u"\\\\?\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + n)), access);
  }
  // Declared right after an open, so that a failing ASSERT, which returns from the test at once,
  // still closes the descriptor. It owns fd: a copy would close the same number twice. It is also
  // built around failed opens, so close_handle() gets negative values here.
  struct closer {
    int fd;
    ~closer() { close_handle(fd); }
  };
};

TEST_F(disk_device_test, names_parse_with_an_overflow_check) {
  struct row {
    const char* name;
    bool ok;
    uint64_t n;
  };
  // 18446744073709551615 is UINT64_MAX and still parses; one more has to be refused rather than
  // wrap to 0, which would name another disk. The prefix matches in any letter case, the digits
  // must run to the end of the name, and a leading zero is refused, so "PhysicalDrive01" is not a
  // second name for disk 1.
  for (const row& r : {row{"PhysicalDrive0", true, 0}, row{"PHYSICALDRIVE12", true, 12},
                       row{"physicaldrive18446744073709551615", true, UINT64_MAX},
                       row{"PhysicalDrive18446744073709551616", false, 0}, row{"PhysicalDrive", false, 0},
                       row{"PhysicalDrive1x", false, 0}, row{"PhysicalDrive-1", false, 0},
                       row{"PhysicalDrive01", false, 0}, row{"PhysicalDisk1", false, 0}}) {
    uint64_t n = 0;
    EXPECT_EQ(plat::parse_physical_drive_name(std::string_view(r.name), &n), r.ok) << r.name;
    if (r.ok) {
      EXPECT_EQ(n, r.n) << r.name;
    }
  }
}

TEST_F(disk_device_test, disks_are_images_of_the_storage_folder_only) {
  make_image(0, 1 << 20);
  make_image(3, 1 << 20);
  plat::make_dirs(storage());
  // A link to a device is no disk, nor is a name of another form.
  ASSERT_EQ(::symlink("/dev/null", (storage() + "/disk5.img").c_str()), 0);
  // The numbers are those of the files, in rising order with the gap kept: 0 and 3, not 0 and 1.
  // The link disk5.img fits the name pattern and is still left out.
  EXPECT_EQ(plat::disk_image_numbers(), (std::vector<uint64_t>{0, 3}));
  struct row {
    std::u16string path;
    bool opens;
  };
  // "PhysicalDrive0\..\x" starts with the name of a disk that exists, so it shows that the whole
  // path is matched, not its beginning. "/dev/sda" shows that a host path does not get through to
  // the host's own device.
  for (const row& r : {row{u"\\\\?\\PhysicalDrive0", true}, row{u"\\\\.\\PHYSICALDRIVE3", true},
                       row{u"\\\\?\\PhysicalDrive1", false}, row{u"\\\\?\\PhysicalDrive5", false},
                       row{u"\\\\?\\PhysicalDrive0\\..\\x", false}, row{u"/dev/sda", false}}) {
    // Cleared first, so that an error left by the row before cannot satisfy the check below.
    plat::set_last_error(0);
    const int fd = create_file(r.path, GENERIC_READ);
    closer c{fd};
    EXPECT_EQ(fd >= 0, r.opens);
    if (!r.opens) {
      EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
    }
  }
  // The DOS device list names each disk.
  std::vector<char16_t> names(4096);
  const uint32_t n = plat::query_dos_device_names(names.data(), uint32_t(names.size()));
  std::vector<std::u16string> list;
  // The names lie one after another, each ended by a zero, and an empty name ends the list. The
  // step uses the name just added: "PhysicalDrive0" has 14 characters, so the next one starts 15
  // further on.
  for (uint32_t at = 0; at < n && names[at]; at += uint32_t(list.back().size()) + 1) list.emplace_back(names.data() + at);
  EXPECT_NE(std::find(list.begin(), list.end(), u"PhysicalDrive0"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), u"PhysicalDrive3"), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), u"PhysicalDrive5"), list.end());
}

TEST_F(disk_device_test, reads_and_writes_take_whole_sectors) {
  make_image(0, 1 << 20);
  // With 4096-byte sectors on disk 1, an offset or a count of 512 that suits disk 0 must fail
  // there.
  put_cfg(1, "bytes_per_sector = 4096\n");
  make_image(1, 1 << 20);
  std::vector<uint8_t> buf(8192, 0xAB);
  struct row {
    int disk;
    int64_t at;
    uint32_t count;
    uint32_t error;  // 0: succeeds
  };
  // Offset and count are each tried out of step with the sector size. The last row starts one
  // sector before the end, at 1048064, and asks for two, so it would end at 1049088, 512 bytes
  // past the disk.
  for (const row& r : {row{0, 0, 512, 0}, row{0, 512, 1024, 0}, row{0, 100, 512, plat::ERROR_INVALID_PARAMETER},
                       row{0, 0, 511, plat::ERROR_INVALID_PARAMETER}, row{1, 4096, 4096, 0},
                       row{1, 512, 4096, plat::ERROR_INVALID_PARAMETER}, row{1, 0, 512, plat::ERROR_INVALID_PARAMETER},
                       row{0, (1 << 20) - 512, 1024, plat::ERROR_INVALID_PARAMETER}}) {
    const int fd = open(r.disk);
    closer c{fd};
    ASSERT_GE(fd, 0);
    for (bool write : {false, true}) {
      // Set again before each call, because the read of the same row may have moved the position
      // that the write starts from.
      ASSERT_TRUE(set_file_pointer_ex(fd, r.at, nullptr, FILE_BEGIN));
      uint32_t done = 0;
      plat::set_last_error(0);
      // The error of a row is expected from both directions. The row crossing the end is the
      // exception: its write is checked for refusal, its read is passed over by the test below.
      const bool ok = write ? write_file(fd, buf.data(), r.count, &done) : read_file(fd, buf.data(), r.count, &done);
      // A read past the end is short, not refused.
      if (!write && r.at + r.count > (1 << 20) && r.at % 512 == 0 && r.count % 512 == 0) continue;
      EXPECT_EQ(ok, r.error == 0) << r.disk << " " << r.at << " " << r.count << " " << write;
      if (ok) EXPECT_EQ(done, r.count);
      else EXPECT_EQ(plat::last_error(), r.error);
    }
  }
}

TEST_F(disk_device_test, writes_are_refused_where_the_device_refuses_them) {
  make_image(0, 1 << 20);
  make_image(1, 1 << 20);
  put_cfg(1, "read_only = yes\n");
  const std::vector<uint8_t> sector(512, 1);
  struct row {
    int disk;
    uint32_t access;
    uint32_t error;
  };
  // Two different refusals: disk 0 is writable but its descriptor was opened for reading, which
  // gives ERROR_ACCESS_DENIED; disk 1 was asked for with write access and its read_only setting
  // gives ERROR_WRITE_PROTECT.
  for (const row& r : {row{0, GENERIC_READ, plat::ERROR_ACCESS_DENIED},
                       row{1, GENERIC_READ | GENERIC_WRITE, plat::ERROR_WRITE_PROTECT}}) {
    const int fd = open(r.disk, r.access);
    closer c{fd};
    uint32_t done = 0;
    EXPECT_FALSE(write_file(fd, sector.data(), 512, &done));
    EXPECT_EQ(plat::last_error(), r.error);
    // The refused sector was full of ones, so zeros here prove that the refusal came before a byte
    // reached the image.
    EXPECT_EQ(bytes(r.disk, 0, 512), std::vector<uint8_t>(512, 0));
  }
  const int fd = open(1, GENERIC_READ);
  closer c{fd};
  // The answer is the return value and the error, so no buffer is passed; a descriptor opened for
  // reading is enough to ask.
  EXPECT_FALSE(device_io_control(fd, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_WRITE_PROTECT);
}

TEST_F(disk_device_test, faults_file_fails_the_chosen_call_of_one_disk) {
  make_image(0, 1 << 20);
  make_image(1, 1 << 20);
  // A line names the disk, the call and the error number that call will report. 5 and 21 come back
  // below as ERROR_ACCESS_DENIED and ERROR_NOT_READY.
  put_faults("disk1.open = 5\ndisk0.read = 23\ndisk0.geometry = 21\n");
  EXPECT_LT(open(1), 0);
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  const int fd = open(0);
  closer c{fd};
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(512);
  uint32_t done = 0;
  EXPECT_FALSE(read_file(fd, buf.data(), 512, &done));
  EXPECT_EQ(plat::last_error(), 23u);
  DISK_GEOMETRY_EX g{};
  EXPECT_FALSE(device_io_control(fd, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g), nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_READY);
  // No line names disk0.write, so the write goes through on the very descriptor whose read and
  // geometry calls fail.
  EXPECT_TRUE(write_file(fd, buf.data(), 512, &done));
}

TEST_F(disk_device_test, geometry_and_drive_type_follow_the_settings) {
  make_image(0, 100 << 20);
  make_image(1, 64 << 20);
  put_cfg(1, "drive_type = removable\nmedia_type = 11\nbytes_per_sector = 4096\nheads = 16\nsectors_per_track = 32\n");
  struct row {
    int disk;
    uint32_t drive_type, media, heads, spt, bps;
    int64_t cylinders;
  };
  // Disk 0 has no settings and shows the defaults. Cylinders are rounded down: 104857600 / (255 *
  // 63 * 512) is 12.7 and gives 12, while disk 1 comes out even, 67108864 / 2097152 = 32.
  for (const row& r : {row{0, plat::DRIVE_FIXED, FixedMedia, 255, 63, 512, (100 << 20) / (255 * 63 * 512)},
                       row{1, plat::DRIVE_REMOVABLE, RemovableMedia, 16, 32, 4096, (64 << 20) / (16 * 32 * 4096)}}) {
    EXPECT_EQ(get_drive_type(u"\\\\?\\PhysicalDrive" + std::u16string(1, char16_t(u'0' + r.disk)) + u"\\"),
              r.drive_type);
    const int fd = open(r.disk, GENERIC_READ);
    closer c{fd};
    DISK_GEOMETRY_EX g{};
    uint32_t returned = 0;
    ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g), &returned));
    EXPECT_EQ(g.Geometry.MediaType, r.media);
    EXPECT_EQ(g.Geometry.TracksPerCylinder, r.heads);
    EXPECT_EQ(g.Geometry.SectorsPerTrack, r.spt);
    EXPECT_EQ(g.Geometry.BytesPerSector, r.bps);
    EXPECT_EQ(g.Geometry.Cylinders, r.cylinders);
    // The size is that of the image, not cylinders times cylinder size, which for disk 0 would
    // lose the last 6154240 bytes.
    EXPECT_EQ(uint64_t(g.DiskSize), r.disk ? uint64_t(64 << 20) : uint64_t(100 << 20));
  }
  // Asked by name without an open, so a disk with no image still gets an answer,
  // DRIVE_NO_ROOT_DIR.
  EXPECT_EQ(get_drive_type(u"\\\\?\\PhysicalDrive7\\"), plat::DRIVE_NO_ROOT_DIR);
}

TEST_F(disk_device_test, attributes_persist_or_last_until_restart) {
  make_image(0, 1 << 20);
  put_cfg(0, "# a disk taken offline\noffline = yes\n");
  const int fd = open(0);
  closer c{fd};
  auto offline = [&] {
    GET_DISK_ATTRIBUTES a{};
    EXPECT_TRUE(device_io_control(fd, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof(a), nullptr));
    return (a.Attributes & DISK_ATTRIBUTE_OFFLINE) != 0;
  };
  // The mask says which bits the call changes and Attributes gives their new values; clearing
  // offline therefore needs the bit set in the mask and clear in Attributes. Persist decides
  // whether the change outlives restart().
  auto set = [&](bool off, bool persist) {
    SET_DISK_ATTRIBUTES s{};
    s.Version = sizeof(s);
    s.Persist = persist;
    s.Attributes = off ? DISK_ATTRIBUTE_OFFLINE : 0;
    s.AttributesMask = DISK_ATTRIBUTE_OFFLINE;
    return device_io_control(fd, IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof(s), nullptr, 0, nullptr);
  };
  EXPECT_TRUE(offline());
  ASSERT_TRUE(set(false, false));
  EXPECT_FALSE(offline());
  // The change made without Persist is gone and the "offline = yes" of the settings file counts
  // again. The second change, made with Persist, has to survive the same step.
  restart();
  EXPECT_TRUE(offline());
  ASSERT_TRUE(set(false, true));
  restart();
  EXPECT_FALSE(offline());
  EXPECT_EQ(disk_setting(0, "offline"), "no");
  // Storing the setting edits the file in place of writing it afresh: the comment line put there
  // at the start is still present.
  EXPECT_NE(cfg(0).find("# a disk taken offline"), std::string::npos);
  // A read-only descriptor sets nothing.
  const int ro = open(0, GENERIC_READ);
  closer c2{ro};
  SET_DISK_ATTRIBUTES s{};
  s.Version = sizeof(s);
  s.AttributesMask = DISK_ATTRIBUTE_OFFLINE;
  s.Attributes = DISK_ATTRIBUTE_OFFLINE;
  EXPECT_FALSE(device_io_control(ro, IOCTL_DISK_SET_DISK_ATTRIBUTES, &s, sizeof(s), nullptr, 0, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
}

TEST_F(disk_device_test, tables_are_created_and_deleted_and_the_boot_code_stays) {
  make_image(0, 16 << 20);
  // Boot code ends at byte 440, where the four bytes of the MBR disk signature begin, so these
  // bytes can stay while the signature changes.
  const std::vector<uint8_t> boot(440, 0x90);
  put_bytes(0, 0, boot);
  const int fd = open(0);
  closer c{fd};
  CREATE_DISK gpt{};
  gpt.PartitionStyle = PARTITION_STYLE_GPT;
  gpt.Gpt.DiskId = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  gpt.Gpt.MaxPartitionCount = 128;
  ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_CREATE_DISK, &gpt, sizeof(gpt), nullptr, 0, nullptr));
  int rc = 0;
  const std::string verify = run("sgdisk --verify " + image(0), &rc);
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  EXPECT_NE(run("sgdisk --print " + image(0)).find("01234567-89AB-CDEF-0123-456789ABCDEF"), std::string::npos);
  EXPECT_EQ(bytes(0, 0, 440), boot);
  ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, nullptr));
  // With the layout deleted, sfdisk finds no table to describe and prints no "label:" line, yet
  // the boot code in the same sector is untouched.
  EXPECT_EQ(run("sfdisk -d " + image(0), &rc).find("label:"), std::string::npos);
  EXPECT_EQ(bytes(0, 0, 440), boot);
  CREATE_DISK mbr{};
  mbr.PartitionStyle = PARTITION_STYLE_MBR;
  mbr.Mbr.Signature = 0x0badcafe;
  ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_CREATE_DISK, &mbr, sizeof(mbr), nullptr, 0, nullptr));
  EXPECT_NE(run("sfdisk -d " + image(0)).find("label-id: 0x0badcafe"), std::string::npos);
  // The signature is stored with its low byte first: 0x0badcafe becomes fe ca ad 0b.
  EXPECT_EQ(bytes(0, 440, 4), (std::vector<uint8_t>{0xfe, 0xca, 0xad, 0x0b}));
  // A layout answers ERROR_INSUFFICIENT_BUFFER until the buffer holds it all.
  std::vector<uint8_t> layout(drive_layout_size(4) - 1);
  uint32_t returned = 0;
  // The buffer is one byte short of a layout with four entries. An MBR disk reports its four slots
  // even when, as here, no partition has been made.
  EXPECT_FALSE(device_io_control(fd, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(),
                                 uint32_t(layout.size()), &returned));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INSUFFICIENT_BUFFER);
  layout.resize(drive_layout_size(4));
  ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(),
                                uint32_t(layout.size()), &returned));
  EXPECT_EQ(returned, layout.size());
}

// A GPT disk is found by the signature in its protective MBR: a new table of the
// same disk (a partition's type changed) keeps it, as the boot code; an MBR table
// takes the one its layout gives.
TEST_F(disk_device_test, a_new_table_keeps_the_boot_code_and_a_gpt_disk_its_signature) {
  struct row {
    const char* label;
    uint32_t style;
    std::vector<uint8_t> signature;  // bytes 440..443 after the new table
  };
  // Read with the low byte first, the second value is 0xe25889a1, the number put into the MBR
  // layout below.
  const std::vector<uint8_t> kept{0xcf, 0xcf, 0x28, 0xc8}, given{0xa1, 0x89, 0x58, 0xe2};
  for (const row& r : {row{"gpt", PARTITION_STYLE_GPT, kept}, row{"dos", PARTITION_STYLE_MBR, given}}) {
    SCOPED_TRACE(r.label);
    make_image(0, 16 << 20);
    sfdisk(0, std::string("label: ") + r.label + "\\nstart=2048, size=4096\\n");
    std::vector<uint8_t> boot(440, 0x90);
    // Written after sfdisk, which writes to this first sector itself and could otherwise replace
    // the signature the test relies on.
    put_bytes(0, 0, boot);
    put_bytes(0, 440, kept);
    const int fd = open(0);
    closer c{fd};
    std::vector<uint8_t> layout(drive_layout_size(128));
    uint32_t returned = 0;
    ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(),
                                  uint32_t(layout.size()), &returned));
    // Points into the vector, so the edits below change the very bytes handed back to the device.
    // The vector must not be resized while this pointer is in use.
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
    ASSERT_EQ(l->PartitionStyle, r.style);
    if (r.style == PARTITION_STYLE_GPT) {
      // An EFI system partition turned into a basic data one.
      l->PartitionEntry[0].Gpt.PartitionType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
    } else {
      // The layout carries its own MBR signature, which replaces the one on the disk; the GPT
      // branch leaves the signature alone and expects the old one to stay.
      l->Mbr.Signature = 0xe25889a1;
      l->PartitionEntry[0].Mbr.PartitionType = 0x07;
    }
    // The input is as long as what was returned, not as the buffer, which had room for 128
    // entries.
    ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(), returned, nullptr, 0, nullptr));
    EXPECT_EQ(bytes(0, 0, 440), boot);
    EXPECT_EQ(bytes(0, 440, 4), r.signature);
    // The 55 aa mark must end the sector in both styles; without it neither an MBR nor the
    // protective MBR of a GPT disk is recognised.
    EXPECT_EQ(bytes(0, 510, 2), (std::vector<uint8_t>{0x55, 0xaa}));
  }
}

TEST_F(disk_device_test, a_layout_outside_the_disk_or_its_buffer_is_refused) {
  make_image(0, 16 << 20);
  sfdisk(0, "label: dos\\nstart=2048, size=4096, type=7\\n");
  const int fd = open(0);
  closer c{fd};
  std::vector<uint8_t> good(drive_layout_size(4));
  uint32_t returned = 0;
  ASSERT_TRUE(device_io_control(fd, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, good.data(), uint32_t(good.size()),
                                &returned));
  const std::string before = file_text(image(0));
  struct row {
    const char* what;
    int64_t start, length;  // of the first entry, in bytes
    uint32_t count;
    size_t size;  // of the input
  };
  const int64_t disk = 16 << 20;
  // Each row spoils one thing in a layout that is otherwise valid. The first starts at 1 MiB and
  // is 16 MiB long, so it ends 1 MiB past the disk. The count 0x10000000 is a test of overflow:
  // times any entry size divisible by 16 it is 0 in 32 bits, and would then seem to fit the
  // buffer.
  for (const row& r : {row{"ends beyond the disk", 2048 * 512, disk, 4, good.size()},
                       row{"starts beyond the disk", disk + 512, 512, 4, good.size()},
                       row{"not whole sectors", 2048 * 512 + 1, 4096 * 512, 4, good.size()},
                       row{"more entries than bytes", 2048 * 512, 4096 * 512, 5, good.size()},
                       row{"a count beyond any table", 2048 * 512, 4096 * 512, 0x10000000, good.size()},
                       row{"shorter than its head", 2048 * 512, 4096 * 512, 4, 40}}) {
    // A fresh copy for each row, so that one row's damage does not cause the next one's refusal.
    std::vector<uint8_t> in = good;
    auto* l = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(in.data());
    l->PartitionCount = r.count;
    l->PartitionEntry[0].StartingOffset = r.start;
    l->PartitionEntry[0].PartitionLength = r.length;
    EXPECT_FALSE(device_io_control(fd, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, in.data(), uint32_t(r.size), nullptr, 0,
                                   nullptr))
        << r.what;
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER) << r.what;
  }
  // A refusal must come before anything is written, so the whole image is compared. The comparison
  // sits inside EXPECT_TRUE, which keeps a mismatch from printing two 16 MiB strings.
  EXPECT_TRUE(file_text(image(0)) == before);
}

}  // namespace
