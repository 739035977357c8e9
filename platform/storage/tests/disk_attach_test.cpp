// Images attached as the host's disks through qemu-storage-daemon's FUSE
// export: the disk's bytes are the image's contents, read by qemu-io (a
// reader we did not write), and every export ends with its detach.
#include "storage/disk_attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "orphaned_attachments.h"
#include "platform/disk_images.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"

namespace {

namespace ps = plat::storage;

std::string run(const std::vector<std::string>& argv) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  uint32_t code = 1;
  EXPECT_TRUE(p.start(argv, o));
  EXPECT_TRUE(p.wait(60'000));
  p.take_output(&out, &err);
  EXPECT_TRUE(p.exit_code(&code) && code == 0) << argv[1] << ": " << err;
  return out;
}

bool mounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + path + " ") != std::string::npos) return true;
  return false;
}

class disk_attach_test : public host_root_fixture {
 protected:
  void SetUp() override {
    ha_test::clear_orphaned_attachments();
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/images");
  }
  void TearDown() override {
    ps::detach_all_images();
    host_root_fixture::TearDown();
  }
  std::string image(const std::string& name, const char* fmt, const char* size) {
    const std::string path = _root + "/images/" + name;
    run({"/usr/bin/qemu-img", "create", "-q", "-f", fmt, path, size});
    return path;
  }
  std::string disk_file(uint64_t n) const { return _root + "/storage/disk" + std::to_string(n) + ".img"; }
};

}  // namespace

TEST_F(disk_attach_test, formats_by_extension) {
  const struct {
    const char* path;
    bool known;
    ps::image_format_e format;
  } cases[] = {
      {"/a/b.vhd", true, ps::image_format_e::vhd},   {"/a/B.VHDX", true, ps::image_format_e::vhdx},
      {"/a/c.vmdk", true, ps::image_format_e::vmdk}, {"/a/c.img", false, ps::image_format_e::vhd},
      {"/a/vhd", false, ps::image_format_e::vhd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ps::image_format_e f = ps::image_format_e::vhd;
    EXPECT_EQ(ps::image_format_of(c.path, &f), c.known);
    if (c.known) EXPECT_EQ(f, c.format);
  }
}

TEST_F(disk_attach_test, an_image_is_a_disk_until_detached) {
  const std::string vhdx = image("a,b.vhdx", "vhdx", "8M");
  const std::string vhd = image("c.vhd", "vpc", "4M");
  uint64_t first = 99, second = 99;
  ASSERT_TRUE(ps::attach_image(vhdx, ps::image_format_e::vhdx, false, &first));
  ASSERT_TRUE(ps::attach_image(vhd, ps::image_format_e::vhd, true, &second));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(plat::disk_image_numbers(), (std::vector<uint64_t>{0, 1}));
  struct stat st{};
  ASSERT_EQ(::stat(disk_file(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);

  // A sector written through the disk device lands in the image.
  const int fd = ps::create_file(u"\\\\?\\PhysicalDrive0", plat::GENERIC_READ | plat::GENERIC_WRITE);
  ASSERT_GE(fd, 0);
  std::string sector(512, 'k');
  uint32_t done = 0;
  EXPECT_TRUE(ps::write_file(fd, sector.data(), 512, &done));
  ps::close_handle(fd);
  // The read-only one refuses writes.
  const int ro = ::open(disk_file(1).c_str(), O_WRONLY);
  EXPECT_TRUE(ro < 0 || ::write(ro, sector.data(), 512) < 0);
  if (ro >= 0) ::close(ro);

  const auto listed = ps::attached_images();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].image, vhdx);
  EXPECT_EQ(listed[1].format, ps::image_format_e::vhd);
  EXPECT_TRUE(listed[1].read_only);

  // Attached already: the image's lock belongs to its export.
  uint64_t again = 0;
  EXPECT_FALSE(ps::attach_image(vhdx, ps::image_format_e::vhdx, false, &again));
  EXPECT_EQ(plat::last_error(), plat::ERROR_SHARING_VIOLATION);

  ASSERT_TRUE(ps::detach_image(0));
  EXPECT_FALSE(mounted(disk_file(0)));
  EXPECT_NE(::stat(disk_file(0).c_str(), &st), 0);
  EXPECT_EQ(ps::attached_images().size(), 1u);
  EXPECT_FALSE(ps::detach_image(0));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  const std::string dump = run({"/usr/bin/qemu-io", "-f", "vhdx", "-r", "-c", "read -P 0x6b 0 512", vhdx});
  EXPECT_NE(dump.find("read 512/512 bytes"), std::string::npos) << dump;

  // The lowest free number again, and the end of the test stops what is left.
  uint64_t third = 99;
  ASSERT_TRUE(ps::attach_image(vhdx, ps::image_format_e::vhdx, false, &third));
  EXPECT_EQ(third, 0u);
  EXPECT_EQ(ps::detach_all_images(), 2u);
  EXPECT_FALSE(mounted(disk_file(0)));
  EXPECT_FALSE(mounted(disk_file(1)));
  EXPECT_TRUE(ps::attached_images().empty());
}

TEST_F(disk_attach_test, what_is_not_an_image_file) {
  const std::string vhd = image("d.vhd", "vpc", "1M");
  ASSERT_EQ(::symlink(vhd.c_str(), (_root + "/images/link.vhd").c_str()), 0);
  plat::make_dirs(_root + "/images/dir.vhd");
  const struct {
    std::string path;
    uint32_t error;
  } cases[] = {
      {_root + "/images/missing.vhd", plat::ERROR_FILE_NOT_FOUND},
      {_root + "/images/link.vhd", plat::ERROR_FILE_NOT_FOUND},
      {_root + "/images/dir.vhd", plat::ERROR_FILE_NOT_FOUND},
      {"images/d.vhd", plat::ERROR_FILE_NOT_FOUND},
      {"", plat::ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint64_t disk = 0;
    EXPECT_FALSE(ps::attach_image(c.path, ps::image_format_e::vhd, false, &disk));
    EXPECT_EQ(plat::last_error(), c.error);
  }
  // Contents of another format: the export does not start and leaves nothing behind.
  uint64_t disk = 0;
  EXPECT_FALSE(ps::attach_image(vhd, ps::image_format_e::vhdx, false, &disk));
  EXPECT_EQ(plat::last_error(), plat::ERROR_GEN_FAILURE);
  EXPECT_TRUE(plat::disk_image_numbers().empty());
  EXPECT_TRUE(ps::attached_images().empty());
}

// An NTFS partition of an attached VHDX mounted for real (ntfs-3g over the
// partition's bytes, exported without a loop device): what is written in its
// folder is in the image, read back by ntfscat and checked by ntfsfix after
// the detach, which takes both mounts away first.
TEST_F(disk_attach_test, an_ntfs_volume_of_an_attached_image_is_mounted_until_detached) {
  constexpr uint64_t at = 1 << 20, length = 8 << 20;
  const std::string vhdx = image("n.vhdx", "vhdx", "16M");
  const std::string part = _root + "/images/part.ntfs";
  std::ofstream(part).close();
  ASSERT_EQ(::truncate(part.c_str(), off_t(length)), 0);
  run({"/usr/sbin/mkntfs", "-F", "-f", "-q", "-c", "4096", part});
  uint64_t disk = 99;
  ASSERT_TRUE(ps::attach_image(vhdx, ps::image_format_e::vhdx, false, &disk));
  {
    std::ifstream in(part, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::fstream out(disk_file(disk), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(at));
    ASSERT_TRUE(out.write(bytes.data(), std::streamsize(bytes.size())));
  }
  const std::string folder = _root + "/storage/vol/{A}", other = _root + "/other";
  ASSERT_TRUE(ps::mount_volume(disk, at, length, folder)) << plat::last_error();
  EXPECT_TRUE(mounted(folder));
  plat::make_dirs(folder + "/docs");
  std::ofstream(folder + "/docs/a.txt") << "through the file system\n";
  // Asked again (a restarted engine): the same mount; elsewhere: refused.
  EXPECT_TRUE(ps::mount_volume(disk, at, length, folder));
  EXPECT_FALSE(ps::mount_volume(disk, at, length, other));
  EXPECT_EQ(plat::last_error(), plat::ERROR_ALREADY_EXISTS);
  ASSERT_EQ(ps::mounted_volumes().size(), 1u);
  EXPECT_EQ(ps::mounted_volumes()[0].folder, folder);
  EXPECT_FALSE(ps::mount_volume(disk + 1, at, length, other));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);

  // The file system's daemon killed: asked again, the dead mount is taken
  // away and the volume mounted anew with what was written before.
  std::string fs_pid;
  {
    std::ifstream state(_root + "/storage/attached/disk" + std::to_string(disk) + "@" + std::to_string(at) + ".mnt");
    for (std::string line; std::getline(state, line);)
      if (line.rfind("fs_pid = ", 0) == 0) fs_pid = line.substr(9);
  }
  ASSERT_FALSE(fs_pid.empty());
  ::sync();
  const int pfd = int(::syscall(SYS_pidfd_open, pid_t(std::stol(fs_pid)), 0));
  ASSERT_GE(pfd, 0);
  ASSERT_EQ(::kill(pid_t(std::stol(fs_pid)), SIGKILL), 0);
  pollfd ended{pfd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 30'000), 1);
  ::close(pfd);
  ASSERT_TRUE(ps::mount_volume(disk, at, length, folder)) << plat::last_error();
  std::ofstream(folder + "/after.txt") << "again\n";

  ASSERT_TRUE(ps::detach_image(disk));
  EXPECT_FALSE(mounted(folder));
  EXPECT_FALSE(mounted(disk_file(disk)));
  EXPECT_TRUE(ps::mounted_volumes().empty());
  EXPECT_FALSE(ps::unmount_volume(disk, at));
  // The partition's bytes out of the image, read by tools we did not write.
  const std::string raw = _root + "/images/n.raw", back = _root + "/images/back.ntfs";
  run({"/usr/bin/qemu-img", "convert", "-f", "vhdx", "-O", "raw", vhdx, raw});
  run({"/bin/dd", "if=" + raw, "of=" + back, "bs=1M", "skip=1", "count=8", "status=none"});
  run({"/usr/bin/ntfsfix", "-n", back});
  EXPECT_EQ(run({"/usr/bin/ntfscat", back, "docs/a.txt"}), "through the file system\n");
  EXPECT_EQ(run({"/usr/bin/ntfscat", back, "after.txt"}), "again\n");
}

// A partition of one of the host's own disk files, attached by no one: its
// bytes exported alone are the file that holds them (what the volume's device
// reads and writes) until the export ends.
TEST_F(disk_attach_test, a_partition_of_a_host_disk_is_exported_as_its_bytes) {
  constexpr uint64_t at = 1 << 20, length = 1 << 20;
  const std::string own = _root + "/storage/disk0.img";
  plat::make_dirs(_root + "/storage");
  {
    std::ofstream out(own, std::ios::binary);
    out << std::string(at, '\0') << std::string(length, 'p') << std::string(at, '\0');
  }
  EXPECT_EQ(ps::volume_bytes_file(0, at), "");
  ASSERT_TRUE(ps::export_volume(0, at, length)) << plat::last_error();
  EXPECT_TRUE(ps::export_volume(0, at, length));  // asked again: the same export
  const std::string bytes = ps::volume_bytes_file(0, at);
  ASSERT_FALSE(bytes.empty());
  {
    std::ifstream in(bytes, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::string(length, 'p'));
    std::fstream out(bytes, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(out.write("NTFS", 4));
  }
  EXPECT_FALSE(ps::export_volume(1, at, length));  // no such disk
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(ps::unmount_volume(0, at));
  EXPECT_EQ(ps::volume_bytes_file(0, at), "");
  EXPECT_FALSE(mounted(bytes));
  std::ifstream in(own, std::ios::binary);
  in.seekg(std::streamoff(at));
  char head[5] = {};
  in.read(head, 4);
  EXPECT_STREQ(head, "NTFS");
}

// What a killed test left: an image attached and its volume mounted below a
// host root named after a process that is gone. The next test's clean-up
// takes both away; a root of a live process (this one's) is left alone.
TEST_F(disk_attach_test, what_a_killed_test_left_attached_is_cleaned_by_the_next) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string pid;
  for (unsigned long n = static_cast<unsigned long>(child); n; n /= 36)
    pid.insert(pid.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
  std::string dead = _root + "/hrtest_" + pid + "_XXXXXX";
  ASSERT_NE(::mkdtemp(dead.data()), nullptr);
  const std::string own = plat::host_root(), vhdx = image("k.vhdx", "vhdx", "16M");
  uint64_t mine = 99;
  ASSERT_TRUE(ps::attach_image(vhdx, ps::image_format_e::vhdx, false, &mine));
  const std::string part = _root + "/images/k.ntfs";
  std::ofstream(part).close();
  ASSERT_EQ(::truncate(part.c_str(), off_t(8 << 20)), 0);
  run({"/usr/sbin/mkntfs", "-F", "-f", "-q", part});
  const std::string left = image("left.vhdx", "vhdx", "16M");
  plat::set_host_root(dead + "/r");
  uint64_t disk = 99;
  const bool attached = ps::attach_image(left, ps::image_format_e::vhdx, false, &disk);
  const std::string folder = dead + "/r/storage/vol/{B}";
  if (attached) {
    std::ifstream in(part, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::fstream(dead + "/r/storage/disk0.img", std::ios::binary | std::ios::in | std::ios::out) << bytes;
  }
  const bool up = attached && ps::mount_volume(disk, 0, 8 << 20, folder);
  plat::set_host_root(own);
  EXPECT_TRUE(up);
  EXPECT_TRUE(mounted(folder));
  EXPECT_EQ(ha_test::clear_orphaned_attachments(_root), 1u);
  EXPECT_FALSE(mounted(folder));
  EXPECT_FALSE(mounted(dead + "/r/storage/disk0.img"));
  // This test's own image stays.
  EXPECT_TRUE(mounted(disk_file(mine)));
  plat::set_host_root(dead + "/r");
  EXPECT_TRUE(ps::attached_images().empty());
  plat::set_host_root(own);
  std::filesystem::remove_all(dead);
}
