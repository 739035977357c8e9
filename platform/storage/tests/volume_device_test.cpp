/*
 * Checks how a partition of a disk image behaves as a volume: which names open it, how reads and
 * writes are bounded, how locks, mount state and scripted failures answer. SetUp makes two
 * partitions, and most tests work on the second, so an offset taken from the disk's start instead
 * of the volume's would show. Writes through a volume handle are compared with the raw bytes of
 * the image. Bindings, mount state and faults are files that tests add or remove while running,
 * and the calls that follow have to see the change.
 */
#include "storage/volume_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/fault_fs.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"

namespace {

namespace st = plat::storage;

// An MBR disk of two partitions (the first active): 2 MiB at 1 MiB, 4 MiB at 4
// MiB.
class volume_device_test : public disk_image_fixture {
 protected:
  // Must agree with the sfdisk line in SetUp: sector 2048 is 1 MiB, sector 8192 is 4 MiB, and 8192
  // sectors are 4 MiB. second_at is 0x400000, the last part of second_guid.
  static constexpr uint64_t first_at = 1 * mib, second_at = 4 * mib, second_len = 4 * mib;
  static constexpr const char16_t* second_guid = u"\\\\?\\Volume{12345678-0000-0000-0000-000000400000}";
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 16 * mib);
    sfdisk(0,
           "label: dos\\nlabel-id: "
           "0x12345678\\nstart=2048,size=4096,type=7,bootable\\nstart=8192,"
           "size=8192,type=7\\n");
  }
  // Gives the drive letter C: to the second partition. Without this file the letter opens nothing.
  void bind_c() {
    std::ofstream(_root + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000400000}\n";
  }
  // The destructor closes whatever fd holds, -1 of a failed open included. A test that closes
  // early has to set fd to -1 itself.
  struct handle {
    int fd;
    explicit handle(int f) : fd(f) {}
    ~handle() { st::close_handle(fd); }
  };
  static int open(std::u16string_view name, uint32_t flags = 0) {
    return st::open_volume(name, st::GENERIC_READ | st::GENERIC_WRITE, flags);
  }
  // For codes without input. The returned byte count is dropped, so callers judge by the result
  // and the buffer.
  bool control(int fd, uint32_t code, void* out = nullptr, uint32_t size = 0) {
    uint32_t got = 0;
    return st::device_io_control(fd, code, nullptr, 0, out, size, &got);
  }
};

TEST_F(volume_device_test, each_name_form_opens_the_partition_and_nothing_else_opens) {
  bind_c();
  // Different fills for the two partitions, so the first byte read tells which one a name opened.
  put_bytes(0, second_at, std::vector<uint8_t>(512, 0xA5));
  put_bytes(0, first_at, std::vector<uint8_t>(512, 0x11));
  // Volume numbers are given in on-disk order at first sight.
  for (const std::u16string& name :
       {std::u16string(second_guid), std::u16string(u"\\\\.\\Volume{12345678-0000-0000-0000-000000400000}"),
        std::u16string(u"\\\\?\\volume{12345678-0000-0000-0000-000000400000}"), std::u16string(u"\\\\.\\C:"),
        std::u16string(u"\\\\?\\c:"), std::u16string(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2")}) {
    const int fd = open(name);
    ASSERT_GE(fd, 0) << std::string(name.begin(), name.end());
    handle h(fd);
    EXPECT_TRUE(st::is_volume_handle(fd));
    std::vector<uint8_t> b(512);
    uint32_t got = 0;
    ASSERT_TRUE(st::read_file(fd, b.data(), 512, &got));
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(b[0], 0xA5);
  }
  // Near misses of the valid forms: an offset one byte off, volume numbers that are unknown,
  // absent, zero or too large for 32 bits, the wrong prefix before GLOBALROOT, and a trailing
  // backslash. The rest are host paths, a disk name and a path that climbs out of the drive; none
  // may reach a file of the host.
  for (const char16_t* name :
       {u"\\\\?\\Volume{12345678-0000-0000-0000-000000400001}", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9",
        u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume0",
        u"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume99999999999",
        u"\\\\?\\D:", u"\\\\?\\Volume{12345678-0000-0000-0000-000000400000}\\", u"/dev/sda", u"\\\\?\\", u"",
        u"\\\\?\\PhysicalDrive0", u"\\\\?\\C:\\..\\..\\dev\\sda"}) {
    // Reset on each pass, or the error of the previous name would satisfy the check.
    plat::set_last_error(0);
    EXPECT_EQ(open(name), -1) << std::string(name, name + std::char_traits<char16_t>::length(name));
    EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  }
  // Without its binding the drive is no volume of a disk.
  ::unlink((_root + "/volume_facts.cfg").c_str());
  EXPECT_EQ(open(u"\\\\.\\C:"), -1);
}

TEST_F(volume_device_test, transfers_stay_inside_the_volume_and_unbuffered_ones_are_whole_sectors) {
  handle h(open(second_guid, st::FILE_FLAG_NO_BUFFERING));
  ASSERT_GE(h.fd, 0);
  int64_t at = -1;
  ASSERT_TRUE(st::set_file_pointer_ex(h.fd, 1024, &at, st::FILE_BEGIN));
  EXPECT_EQ(at, 1024);
  std::vector<uint8_t> data(1024, 0x5C);
  uint32_t done = 0;
  ASSERT_TRUE(st::write_file(h.fd, data.data(), 1024, &done));
  EXPECT_EQ(done, 1024u);
  EXPECT_EQ(bytes(0, second_at + 1024, 1024), data);
  // The byte after the write is still zero, so no more than the 1024 bytes asked for were written.
  EXPECT_EQ(bytes(0, second_at + 2048, 1), std::vector<uint8_t>{0});
  // Moving by 0 from the current place reports the pointer: 1024 plus the 1024 bytes written.
  ASSERT_TRUE(st::set_file_pointer_ex(h.fd, 0, &at, st::FILE_CURRENT));
  EXPECT_EQ(at, 2048);

  struct row {
    int64_t at;
    uint32_t count;
    bool write;
    uint32_t error;  // 0: succeeds
  };
  std::vector<uint8_t> buf(8192);
  // An offset or a count that is no multiple of 512 is refused. A write of 1024 bytes that starts
  // 512 before the end is refused whole, not cut short, while one of 512 just fits. A read at the
  // end succeeds.
  for (const row& r :
       {row{100, 512, false, plat::ERROR_INVALID_PARAMETER}, row{512, 100, false, plat::ERROR_INVALID_PARAMETER},
        row{100, 512, true, plat::ERROR_INVALID_PARAMETER},
        row{int64_t(second_len) - 512, 1024, true, plat::ERROR_INVALID_PARAMETER},
        row{int64_t(second_len) - 512, 512, true, 0}, row{int64_t(second_len), 512, false, 0}}) {
    ASSERT_TRUE(st::set_file_pointer_ex(h.fd, r.at, nullptr, st::FILE_BEGIN));
    plat::set_last_error(0);
    const bool ok =
        r.write ? st::write_file(h.fd, buf.data(), r.count, &done) : st::read_file(h.fd, buf.data(), r.count, &done);
    EXPECT_EQ(ok, r.error == 0) << r.at << " " << r.count;
    if (!ok) {
      EXPECT_EQ(plat::last_error(), r.error) << r.at << " " << r.count;
    }
  }
  // A read at the end gets nothing; one across it stops there.
  ASSERT_TRUE(st::set_file_pointer_ex(h.fd, -512, nullptr, st::FILE_END));
  ASSERT_TRUE(st::read_file(h.fd, buf.data(), 4096, &done));
  EXPECT_EQ(done, 512u);
  EXPECT_FALSE(st::set_file_pointer_ex(h.fd, -1, nullptr, st::FILE_BEGIN));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NEGATIVE_SEEK);

  // Buffered, any size goes; read-only, nothing is written.
  handle buffered(open(second_guid));
  // 1030 is no sector boundary, but lies in the 0x5C bytes written at 1024 to 2047.
  ASSERT_TRUE(st::set_file_pointer_ex(buffered.fd, 1030, nullptr, st::FILE_BEGIN));
  ASSERT_TRUE(st::read_file(buffered.fd, buf.data(), 3, &done));
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(buf[0], 0x5C);
  handle ro(st::open_volume(second_guid, st::GENERIC_READ, 0));
  ASSERT_FALSE(st::write_file(ro.fd, buf.data(), 512, &done));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
}

// A write through a write-through handle is on the disk when it returns: one
// whose data cannot be synced fails; a buffered write asks no sync.
TEST_F(volume_device_test, a_write_through_write_is_on_the_disk_when_it_returns) {
  // Declared before the scope that installs it, so that it is destroyed after it.
  plat::fault_fs_c faults;
  faults.add({plat::fs_step_e::sync, "*/disk0.img", EIO, 1, 0});
  plat::fs_scope_c installed(faults);
  const std::vector<uint8_t> data(512, 0x77);
  uint32_t done = 0;
  {
    // The inner scope closes the handle before the failures are counted, so the close is covered
    // too: a sync at either point would have hit the fault.
    handle buffered(open(second_guid));
    ASSERT_TRUE(st::write_file(buffered.fd, data.data(), 512, &done));
  }
  EXPECT_EQ(faults.failures(), 0u);
  handle h(open(second_guid, st::FILE_FLAG_WRITE_THROUGH | st::FILE_FLAG_NO_BUFFERING));
  ASSERT_GE(h.fd, 0);
  plat::set_last_error(0);
  EXPECT_FALSE(st::write_file(h.fd, data.data(), 512, &done));
  // The EIO of the failed sync has to come back as the write's own error, although the data itself
  // could be written.
  EXPECT_EQ(plat::last_error(), plat::ERROR_IO_DEVICE);
  EXPECT_EQ(faults.failures(), 1u);
}

TEST_F(volume_device_test, one_lock_holder_per_volume_until_unlock_or_close) {
  // a and b are the same volume under two names, so the lock has to belong to the volume and not
  // to the name it was opened by.
  handle a(open(second_guid));
  handle b(open(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2"));
  handle other(open(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1"));
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  // Nobody holds the lock yet, and releasing it is an error rather than a quiet success.
  EXPECT_FALSE(control(a.fd, st::FSCTL_UNLOCK_VOLUME));
  EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_LOCKED);
  ASSERT_TRUE(control(a.fd, st::FSCTL_LOCK_VOLUME));
  EXPECT_FALSE(control(b.fd, st::FSCTL_LOCK_VOLUME));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(control(other.fd, st::FSCTL_LOCK_VOLUME)) << "another volume of the same disk";
  ASSERT_TRUE(control(a.fd, st::FSCTL_UNLOCK_VOLUME));
  ASSERT_TRUE(control(b.fd, st::FSCTL_LOCK_VOLUME));
  st::close_handle(b.fd);
  // Keeps the destructor from closing the number again, which by then might belong to another open
  // file.
  b.fd = -1;
  EXPECT_TRUE(control(a.fd, st::FSCTL_LOCK_VOLUME)) << "closing the holder releases the lock";
}

TEST_F(volume_device_test, mount_state_extents_length_and_scripted_failures) {
  handle h(open(second_guid));
  ASSERT_GE(h.fd, 0);
  EXPECT_FALSE(control(h.fd, st::FSCTL_IS_VOLUME_MOUNTED));
  plat::make_dirs(storage() + "/vol");
  // The state file is named after the id in the volume's name, braces included. The same handle
  // answers differently before and after it is written.
  std::ofstream(storage() + "/vol/{12345678-0000-0000-0000-000000400000}.state") << "mounted = yes\n";
  EXPECT_TRUE(control(h.fd, st::FSCTL_IS_VOLUME_MOUNTED));
  ASSERT_TRUE(control(h.fd, st::FSCTL_DISMOUNT_VOLUME));
  EXPECT_FALSE(control(h.fd, st::FSCTL_IS_VOLUME_MOUNTED));

  st::VOLUME_DISK_EXTENTS x{};
  // One byte short of the structure, which must be refused rather than filled in part.
  EXPECT_FALSE(control(h.fd, st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, &x, sizeof x - 1));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(control(h.fd, st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, &x, sizeof x));
  EXPECT_EQ(x.NumberOfDiskExtents, 1u);
  EXPECT_EQ(x.Extents[0].DiskNumber, 0u);
  EXPECT_EQ(x.Extents[0].StartingOffset, int64_t(second_at));
  EXPECT_EQ(x.Extents[0].ExtentLength, int64_t(second_len));
  st::GET_LENGTH_INFORMATION len{};
  ASSERT_TRUE(control(h.fd, st::IOCTL_DISK_GET_LENGTH_INFO, &len, sizeof len));
  EXPECT_EQ(len.Length, int64_t(second_len));
  EXPECT_FALSE(control(h.fd, 0x12345678));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_FUNCTION);

  // Keyed by volume number, with the value coming back as the last error. The lock and length
  // faults take effect on a handle that was opened before they were set.
  put_faults("volume2.lock = 19\nvolume2.length = 21\nvolume2.open = 32\n");
  EXPECT_FALSE(control(h.fd, st::FSCTL_LOCK_VOLUME));
  EXPECT_EQ(plat::last_error(), 19u);
  EXPECT_FALSE(control(h.fd, st::IOCTL_DISK_GET_LENGTH_INFO, &len, sizeof len));
  EXPECT_EQ(plat::last_error(), 21u);
  EXPECT_EQ(open(second_guid), -1);
  EXPECT_EQ(plat::last_error(), 32u);
  handle first(open(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1"));
  EXPECT_GE(first.fd, 0) << "the other volume is untouched";
}

}  // namespace
