/*
 * Builds a host root whose volume table names two raw-volume images, and checks that the storage
 * layer presents each one as a volume on a disk of its own. SetUp lays down disk image 0,
 * volumes.cfg and the files under rawvol; the tests then reach the same bytes by GUID path, drive
 * letter, device name and PhysicalDrive name and compare the answers with the image files. The
 * model's state lives in files under _root, so a test changes it by adding, linking or removing
 * files between calls. Handles here are plain numbers that each test closes by hand.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/last_error.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_device.h"

namespace {

namespace st = plat::storage;

// Disk 0 is an image with a table; E: has a raw-volume image of 64 KiB with
// 4096-byte sectors, and a table volume of its own a raw-volume image of 32 KiB.
class raw_volume_disk_test : public disk_image_fixture {
 protected:
  // The table and the image's file name spell this id in lower case, while table_volume_path
  // spells it in upper case, so finding the volume by its path depends on matching the two
  // spellings.
  static constexpr const char* table_volume = "Volume{0a0b0c0d-0000-4000-8000-00000000000e}";
  static constexpr const char16_t* table_volume_path = u"\\\\?\\Volume{0A0B0C0D-0000-4000-8000-00000000000E}";
  void SetUp() override {
    disk_image_fixture::SetUp();
    make_image(0, 16 * mib);
    // The partition starts at sector 2048, which is 2048 * 512 = 0x100000 bytes. The label id and
    // that offset come back in the volume name the tests expect,
    // Volume{12345678-...-000000100000}.
    sfdisk(0, "label: dos\\nlabel-id: 0x12345678\\nstart=2048,size=4096,type=7\\n");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nE: = drives/E\n" << table_volume << " = vols/t\n";
    plat::make_dirs(_root + "/rawvol");
    _e.resize(64 * 1024);
    // The i * 7 term repeats every 256 bytes, so i / 4096 is added to make each of the 16 sectors
    // differ: byte 0 is 0, byte 4096 is 28673 mod 256 = 1. A read from the wrong sector therefore
    // shows up in a comparison.
    for (size_t i = 0; i < _e.size(); ++i) _e[i] = char(i * 7 + i / 4096);
    put_file("E.img", _e);
    // The other image gets no geometry file, and the first test expects 512-byte sectors for it.
    put_file("E.img.geometry", "bytes_per_sector = 4096\n");
    put_file("volume{0a0b0c0d-0000-4000-8000-00000000000e}.img", std::string(32 * 1024, 'v'));
  }
  void put_file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so the file is closed and its bytes written out by the end of the
    // statement. An existing file of that name is replaced.
    std::ofstream(_root + "/rawvol/" + name, std::ios::binary) << bytes;
  }
  static std::string e_guid() {
    std::string g;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(plat::get_volume_name_for_volume_mount_point("E:\\", &g));
    return g;
  }
  // The bytes a volume name opens to, from its start.
  static std::string read_volume(std::u16string_view name, uint32_t count) {
    // Unbuffered, so count has to be a multiple of the volume's sector size: 4096 for E:. A failed
    // open returns its error as text, which then appears in the caller's failed comparison.
    const int fd = st::open_volume(name, st::GENERIC_READ, st::FILE_FLAG_NO_BUFFERING);
    if (fd < 0) return "open failed " + std::to_string(plat::last_error());
    std::string b(count, '\0');
    uint32_t got = 0;
    const bool ok = st::read_file(fd, b.data(), count, &got);
    st::close_handle(fd);
    // A short read yields just the bytes that arrived, a failed one an empty string.
    b.resize(ok ? got : 0);
    return b;
  }
  std::string _e;
};

TEST_F(raw_volume_disk_test, each_raw_image_is_a_volume_of_its_own_disk_with_its_names_and_one_extent) {
  const std::string e = e_guid();
  // Four characters of prefix, seven of "Volume{", 36 of id, then the closing brace and the
  // backslash: 49.
  ASSERT_EQ(e.size(), 49u);
  // The model writes its ids in upper case.
  const auto upper_id = [](std::string s) {
    // Starts at the brace so that "Volume" keeps its case. Without a brace, find gives npos and
    // the loop does not run. The cast keeps toupper from getting a negative value.
    for (size_t i = s.find('{'); i < s.size(); ++i) s[i] = char(std::toupper(static_cast<unsigned char>(s[i])));
    return s;
  };
  EXPECT_EQ(st::model_volume_guid_names(),
            (std::vector<std::string>{"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\", upper_id(e),
                                      upper_id(std::string("\\\\?\\") + table_volume + "\\")}))
      << "disk images first, then the raw images in name order";

  struct row {
    std::u16string name;
    uint64_t disk;
    uint64_t length;
    uint32_t sector;
  };
  // Drops the trailing backslash: the name with it stands for the root folder, the name without it
  // for the volume itself.
  const std::u16string e16(e.begin(), e.end() - 1);
  // Three names for E: and one for the table volume. Disk image 0 takes number 0, so the raw
  // images get 1 and 2, and the differing lengths and sector sizes show which image answered.
  for (const row& r : {row{e16, 1, _e.size(), 4096}, row{u"\\\\.\\E:", 1, _e.size(), 4096}, row{u"E:", 1, _e.size(), 4096},
                       row{table_volume_path, 2, 32 * 1024, 512}}) {
    SCOPED_TRACE(std::string(r.name.begin(), r.name.end()));
    st::model_volume_name_s m;
    ASSERT_TRUE(st::find_model_volume(r.name, &m));
    EXPECT_EQ(m.disk, r.disk) << "numbered past the disk images";
    EXPECT_EQ(m.offset, 0u);
    EXPECT_EQ(m.length, r.length);
    EXPECT_EQ(m.bytes_per_sector, r.sector);
    // The device name opens the same volume.
    st::model_volume_name_s by_device;
    // m.device holds the path below GLOBALROOT, so the prefix has to be put in front before it can
    // be looked up.
    const std::u16string device = u"\\\\?\\GLOBALROOT" + std::u16string(m.device.begin(), m.device.end());
    ASSERT_TRUE(st::find_model_volume(device, &by_device));
    EXPECT_EQ(by_device.guid_name, m.guid_name);

    const int fd = st::open_volume(r.name, st::GENERIC_READ, 0);
    ASSERT_GE(fd, 0);
    st::VOLUME_DISK_EXTENTS x{};
    uint32_t got = 0;
    ASSERT_TRUE(st::device_io_control(fd, st::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &x, sizeof x, &got));
    EXPECT_EQ(x.NumberOfDiskExtents, 1u);
    // The extent must tell the same disk, offset and length as the lookup above, since callers may
    // go from a volume to its disk by either way.
    EXPECT_EQ(x.Extents[0].DiskNumber, r.disk);
    EXPECT_EQ(x.Extents[0].StartingOffset, 0);
    EXPECT_EQ(x.Extents[0].ExtentLength, int64_t(r.length));
    st::GET_LENGTH_INFORMATION len{};
    ASSERT_TRUE(st::device_io_control(fd, st::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &got));
    EXPECT_EQ(len.Length, int64_t(r.length));
    st::close_handle(fd);
  }
  // The disk numbers are kept in a file under the image names in lower case. That record is what
  // lets an image that goes away and returns find its old number again.
  EXPECT_EQ(file_text(storage() + "/raw_disks.cfg"), "e.img = 1\nvolume{0a0b0c0d-0000-4000-8000-00000000000e}.img = 2\n");
}

TEST_F(raw_volume_disk_test, the_guid_path_and_the_drive_letter_read_the_bytes_of_the_old_raw_path) {
  const std::string image = plat::raw_volume_image("\\\\.\\E:");
  // Pins the path of the image first, so the later comparisons through file_text(image) look at
  // the same file that SetUp filled.
  ASSERT_EQ(image, _root + "/rawvol/E.img");
  const std::string e = e_guid();
  const std::u16string guid_path(e.begin(), e.end() - 1);
  EXPECT_EQ(read_volume(guid_path, uint32_t(_e.size())), _e);
  EXPECT_EQ(read_volume(u"\\\\.\\E:", uint32_t(_e.size())), _e);
  EXPECT_EQ(read_volume(u"\\\\?\\E:", 8192), _e.substr(0, 8192));
  // Unbuffered transfers are whole sectors of the image's geometry.
  const int fd = st::open_volume(u"\\\\.\\E:", st::GENERIC_READ | st::GENERIC_WRITE, st::FILE_FLAG_NO_BUFFERING);
  ASSERT_GE(fd, 0);
  // 512 bytes would be a whole sector on most disks, but is an eighth of one on this image, so the
  // read must be refused.
  std::string b(512, '\0');
  uint32_t got = 0;
  EXPECT_FALSE(st::read_file(fd, b.data(), 512, &got));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  // A write lands in the image itself, where the old raw path reads it.
  const std::string sector(4096, 'W');
  // 8192 is the start of the third 4096-byte sector, so both the offset and the count meet the
  // unbuffered rule.
  ASSERT_TRUE(st::set_file_pointer_ex(fd, 8192, nullptr, st::FILE_BEGIN));
  ASSERT_TRUE(st::write_file(fd, sector.data(), 4096, &got));
  st::close_handle(fd);
  EXPECT_EQ(file_text(image).substr(8192, 4096), sector);
  // An unchanged size shows that the write went in place and neither cut nor lengthened the image.
  EXPECT_EQ(file_text(image).size(), _e.size());
}

TEST_F(raw_volume_disk_test, its_disk_answers_one_whole_image_partition_and_refuses_a_new_table) {
  // Disk 1 is the raw image of E:, the first number past disk image 0. Write access is asked for
  // so that the refusals below cannot come from a read-only handle.
  const int fd = st::create_file(u"\\\\?\\PhysicalDrive1", st::GENERIC_READ | st::GENERIC_WRITE);
  ASSERT_GE(fd, 0);
  // Room for 128 entries, so the layout call does not fail for want of space.
  std::vector<uint8_t> buf(st::drive_layout_size(128));
  uint32_t got = 0;
  ASSERT_TRUE(
      st::device_io_control(fd, st::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), uint32_t(buf.size()), &got));
  const auto* layout = reinterpret_cast<const st::DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  EXPECT_EQ(layout->PartitionStyle, st::PARTITION_STYLE_MBR);
  ASSERT_GE(layout->PartitionCount, 1u);
  EXPECT_EQ(layout->PartitionEntry[0].StartingOffset, 0);
  EXPECT_EQ(layout->PartitionEntry[0].PartitionLength, int64_t(_e.size()));
  EXPECT_EQ(layout->PartitionEntry[0].PartitionNumber, 1u);
  // The count may include unused entries, as MBR layouts do, so more than one is accepted as long
  // as the rest are empty.
  for (uint32_t i = 1; i < layout->PartitionCount; ++i) EXPECT_EQ(layout->PartitionEntry[i].PartitionLength, 0);
  st::DISK_GEOMETRY_EX g{};
  ASSERT_TRUE(st::device_io_control(fd, st::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g, &got));
  EXPECT_EQ(g.DiskSize, int64_t(_e.size()));
  EXPECT_EQ(g.Geometry.BytesPerSector, 4096u);

  // The input is the layout the disk has just reported, so even writing back its own answer must
  // be refused. The file comparison after the loop shows that the refusal came before any byte
  // changed.
  for (uint32_t code : {st::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, st::IOCTL_DISK_CREATE_DISK, st::IOCTL_DISK_DELETE_DRIVE_LAYOUT}) {
    EXPECT_FALSE(st::device_io_control(fd, code, buf.data(), uint32_t(buf.size()), nullptr, 0, &got)) << code;
    EXPECT_EQ(plat::last_error(), plat::ERROR_NOT_SUPPORTED) << code;
  }
  st::close_handle(fd);
  EXPECT_EQ(file_text(_root + "/rawvol/E.img"), _e) << "no table written into the image";
}

TEST_F(raw_volume_disk_test, only_images_the_table_holds_under_their_own_name_are_volumes) {
  // A drive the table lacks, a lower-case drive name, a malformed volume name,
  // a folder and a link are no volumes.
  put_file("F.img", "x");
  put_file("e2.img", "x");
  // Well formed, but its id ends in 0f where the table's ends in 0e.
  put_file("volume{0a0b0c0d-0000-4000-8000-00000000000f}.img", "x");
  put_file("volume{nonsense}.img", "x");
  plat::make_dirs(_root + "/rawvol/G.img");
  // H: is put into the table so that the link is the one thing left that can keep H.img from being
  // a volume.
  std::ofstream(_root + "/volumes.cfg", std::ios::app) << "H: = drives/H\n";
  ASSERT_EQ(::symlink((_root + "/rawvol/E.img").c_str(), (_root + "/rawvol/H.img").c_str()), 0);
  // The partition of disk 0, E: and the table volume, the same three as without the extra files.
  EXPECT_EQ(st::model_volume_guid_names().size(), 3u);
  st::model_volume_name_s m;
  EXPECT_FALSE(st::find_model_volume(u"\\\\.\\H:", &m));
  EXPECT_FALSE(st::find_model_volume(u"\\\\.\\F:", &m));

  // Without the images only the disk image's volume is left; a disk image of
  // a raw disk's number moves the raw disk past it.
  for (const char* f : {"E.img", "volume{0a0b0c0d-0000-4000-8000-00000000000e}.img"})
    ASSERT_EQ(::unlink((_root + "/rawvol/" + f).c_str()), 0);
  EXPECT_EQ(st::model_volume_guid_names(),
            (std::vector<std::string>{"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\"}));
  EXPECT_FALSE(st::find_model_volume(u"\\\\.\\E:", &m));
  put_file("E.img", _e);
  ASSERT_TRUE(st::find_model_volume(u"\\\\.\\E:", &m));
  EXPECT_EQ(m.disk, 1u) << "the number given at first sight is kept";
  // Takes number 1 away from the raw disk. Number 2 is still recorded for the removed volume
  // image, so the next free one is 3.
  make_image(1, 16 * mib);
  ASSERT_TRUE(st::find_model_volume(u"\\\\.\\E:", &m));
  EXPECT_EQ(m.disk, 3u) << "past disk 1 and the number the volume image had";
  EXPECT_EQ(m.length, _e.size());
}


TEST_F(raw_volume_disk_test, its_lock_is_the_lock_the_engines_volume_files_take_on_the_image) {
  const int fd = st::open_volume(u"\\\\.\\E:", st::GENERIC_READ | st::GENERIC_WRITE, 0);
  ASSERT_GE(fd, 0);
  // A second open of the image has an open file description of its own. flock locks belong to the
  // description, so the two handles conflict even within one process.
  const int file = ::open((_root + "/rawvol/E.img").c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  uint32_t got = 0;
  // LOCK_NB makes a conflict fail at once; without it the attempt at the lock further down would
  // block the test.
  ASSERT_EQ(::flock(file, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(st::device_io_control(fd, st::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
  ASSERT_EQ(::flock(file, LOCK_UN), 0);
  ASSERT_TRUE(st::device_io_control(fd, st::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &got));
  EXPECT_NE(::flock(file, LOCK_EX | LOCK_NB), 0) << "the volume's holder keeps the image's writers out";
  ASSERT_TRUE(st::device_io_control(fd, st::FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &got));
  EXPECT_EQ(::flock(file, LOCK_EX | LOCK_NB), 0);
  ::close(file);
  st::close_handle(fd);
}


TEST_F(raw_volume_disk_test, a_drive_bound_to_a_partitions_volume_keeps_it_and_a_host_root_through_a_link_reads_the_image) {
  // E: bound to the partition of disk 0: its raw-volume image is no volume of the model.
  std::ofstream(_root + "/volume_facts.cfg") << "E: guid=Volume{12345678-0000-0000-0000-000000100000}\n";
  st::model_volume_name_s m;
  ASSERT_TRUE(st::find_model_volume(u"\\\\.\\E:", &m));
  // The binding wins over the image: E: is now the partition at 0x100000 of disk 0, and the list
  // shrinks from three names to two.
  EXPECT_EQ(m.disk, 0u);
  EXPECT_EQ(m.offset, 1 * mib);
  EXPECT_EQ(st::model_volume_guid_names().size(), 2u);
  ::unlink((_root + "/volume_facts.cfg").c_str());

  // The same host root named through a link: the handle's file is still the image.
  const std::string link = _root + ".link";
  ASSERT_EQ(::symlink(_root.c_str(), link.c_str()), 0);
  plat::set_host_root(link);
  EXPECT_EQ(read_volume(u"\\\\.\\E:", 4096), _e.substr(0, 4096));
  // Put back before the link is removed, or the host root would name a path that no longer exists.
  // The check above is an EXPECT, so this line is reached even when it fails.
  plat::set_host_root(_root);
  ::unlink(link.c_str());
}

}  // namespace
