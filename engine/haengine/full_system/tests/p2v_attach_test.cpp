// Virtual disks attached to this host with real bytes: the simulated
// server's raw image becomes this host root's next disk, is found again by
// how it was attached, shows its volume, and goes at detach.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "storage/disk_attach.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/vds_ops.h"
#include "utl/notify_sink.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "vplat_world.h"

namespace {

// Publishes the single steps of attaching and detaching. A test mounts a datastore path, gets the
// host's disk back in an output argument, then asks and detaches through the appliance handle that
// _get_appliance returns.
class attach_probe_c : public p2v_controller {
 public:
  using p2v_controller::_update_exist_disk_signature;
  attach_probe_c(const char* dir, p2v_platform_info_s* settings) : p2v_controller("1", 7, dir, settings, false) {}
  using p2v_controller::_get_appliance;
  using p2v_controller::_get_disk_volumes;
  using p2v_controller::_locate_mounted_disk;
  using p2v_controller::_uni_is_vdisk_attached;
  using p2v_controller::_uni_mount_vdisk;
  using p2v_controller::_uni_umount_multi_vdisks;
  using p2v_controller::_uni_umount_vdisk;
  using p2v_controller::vm_handle;
};

// Keeps what was posted, in order. A plain post becomes its id, followed by a blank and the first
// parameter if there is one; a message_c becomes its id alone. A search for a bare id therefore
// matches only an entry without a parameter.
struct said_s : notifier_i {
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>& p) override {
    said.push_back(std::string(id) + (p.empty() ? "" : " " + p[0]));
  }
  void post(int64_t, uint64_t, const message_c& m) override { said.push_back(m.id()); }
  std::vector<std::string> said;
};

class p2v_attach : public disk_image_fixture {
 protected:
  // The order matters: the simulated server is built on the root the base fixture made, and the
  // settings come from that server. The directory fs/7 is the one the controllers get as C:/fs/7/,
  // and [ds1] is the datastore that datastore_disk writes to.
  void SetUp() override {
    disk_image_fixture::SetUp();
    _world.emplace(_root);
    _esx = _world->esx_root;
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
  }
  void TearDown() override {
    // Taken down from the top: the images are detached while the server's files still exist, then
    // the disk service goes, then the server, and the root last.
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  // A raw disk of the server's datastore, laid out by sfdisk.
  std::string datastore_disk(const std::string& name, const std::string& label_id, uint64_t bytes) {
    const std::string file = _esx + "/vplat/datastores/ds1/vm/" + name;
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    // The file gets its full size without its bytes being written, so a 40 MiB disk costs next to
    // nothing and reads as zeros outside the table.
    EXPECT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    ::close(fd);
    int rc = 0;
    // An MBR signature is stored low byte first and the controller writes it as its bytes in
    // order, so label-id 0x0a0b0c0d is asked for as "0d0c0b0a". The partition has no size given
    // and takes the rest of the disk.
    const std::string out = run("printf 'label: dos\\nlabel-id: " + label_id +
                                    "\\nstart=2048, type=c\\n' | sfdisk --no-reread --no-tell-kernel -q " + file,
                                &rc);
    EXPECT_EQ(rc, 0) << out;
    return file;
  }
  static std::string bytes_of(const std::string& file, uint64_t at, size_t count) {
    std::string b(count, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return {};
    // A short read gives a shorter text and a failed one an empty text, so a comparison with the
    // expected bytes fails instead of passing on the zeros filled in above.
    b.resize(size_t(std::max<ssize_t>(::pread(fd, b.data(), count, off_t(at)), 0)));
    ::close(fd);
    return b;
  }
  std::unique_ptr<attach_probe_c> controller() {
    // All controllers of a test share the fixture's settings and posts, which therefore have to
    // outlive them.
    auto c = std::make_unique<attach_probe_c>("C:/fs/7/", &_settings);
    c->set_notifier(_posts);
    return c;
  }
  std::string journal() const { return _world->journal(); }

  // Optional because it needs the root, which exists only once the base fixture's SetUp has run.
  std::optional<vplat_world_c> _world;
  std::string _esx;
  p2v_platform_info_s _settings;
  said_s _posts;
};

TEST_F(p2v_attach, ADiskAttachedByItsSignatureIsTheHostsAndGoesAtDetach) {
  const std::string file = datastore_disk("d0.vmdk", "0x0a0b0c0d", 40 * mib);
  auto c = controller();
  ASSERT_TRUE(c->is_initialized());
  vds_disk_c found;
  std::string traced;
  bool mounted = false;
  {
    trace_capture_c trace;
    mounted = c->_uni_mount_vdisk(u"[ds1]/vm/d0.vmdk", u"0d0c0b0a", 40 * mib, 1, false, found);
    traced = trace.text();
  }
  ASSERT_TRUE(mounted) << traced;
  const int64_t n = found.get_disk_number();
  ASSERT_GE(n, 0);
  win32::disk disk(n, 1);
  ASSERT_FALSE(disk.open_failed());
  EXPECT_EQ(disk.get_disk_signature(), u"0d0c0b0a");
  std::vector<vds_volume_c> volumes;
  EXPECT_TRUE(attach_probe_c::_get_disk_volumes(uint64_t(n), 1, volumes, 0));
  EXPECT_EQ(volumes.size(), 1u);
  // The disk has one partition and so one volume. Asking for two fails, with a last argument of 0
  // as in the call that succeeded.
  EXPECT_FALSE(attach_probe_c::_get_disk_volumes(uint64_t(n), 2, volumes, 0));
  // Bytes written to the host's disk are the platform's file's.
  std::string mark = "written through the host";
  // Filled up to 512 bytes because a disk is written in whole sectors. At 20 MiB the mark lies
  // inside the partition and far from its table.
  mark.resize(512, '.');
  ASSERT_TRUE(disk.write(20 * mib, mark.data(), uint32_t(mark.size())));
  EXPECT_EQ(bytes_of(file, 20 * mib, mark.size()), mark);

  attach_probe_c::vm_handle appliance = c->_get_appliance();
  EXPECT_TRUE(c->_uni_is_vdisk_attached(appliance, u"[ds1]/vm/d0.vmdk"));
  EXPECT_FALSE(c->_uni_is_vdisk_attached(appliance, u"[ds1]/vm/other.vmdk"));
  ASSERT_TRUE(c->_uni_umount_vdisk(appliance, u"[ds1]/vm/d0.vmdk"));
  EXPECT_TRUE(plat::storage::attached_images().empty());
  // Detaching removes the host's disk, while the datastore's file has to stay: it is the replica's
  // data.
  EXPECT_FALSE(exists(storage() + "/disk" + std::to_string(n) + ".img"));
  EXPECT_TRUE(exists(file));
}

TEST_F(p2v_attach, AFailedAttachSaysSoWithThePath) {
  datastore_disk("d1.vmdk", "0x01020304", 40 * mib);
  // Makes the simulated server refuse each attach. Nothing may stay attached to the host
  // afterwards, and both messages have to have been posted.
  std::ofstream(_esx + "/vplat/faults.cfg") << "attach_disk * 5 no room on the controller\n";
  auto c = controller();
  vds_disk_c found;
  EXPECT_FALSE(c->_uni_mount_vdisk(u"[ds1]/vm/d1.vmdk", u"04030201", 40 * mib, 1, false, found));
  EXPECT_NE(std::find(_posts.said.begin(), _posts.said.end(), "ER06007"), _posts.said.end());
  EXPECT_NE(std::find(_posts.said.begin(), _posts.said.end(), "ER02100"), _posts.said.end());
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

TEST_F(p2v_attach, NoDiskIsDetachedWhenOneOfTheListIsMissing) {
  datastore_disk("a.vmdk", "0x11111111", 40 * mib);
  datastore_disk("b.vmdk", "0x22222222", 40 * mib);
  auto c = controller();
  vds_disk_c a, b;
  ASSERT_TRUE(c->_uni_mount_vdisk(u"[ds1]/vm/a.vmdk", u"11111111", 40 * mib, 1, false, a));
  ASSERT_TRUE(c->_uni_mount_vdisk(u"[ds1]/vm/b.vmdk", u"22222222", 40 * mib, 1, false, b));
  attach_probe_c::vm_handle appliance = c->_get_appliance();
  // a.vmdk stands before the empty path, so detaching one after another would have removed it by
  // the time the gap was met. The journal without any detach shows that the whole list is checked
  // first. The same two disks then go when the list has no gap.
  EXPECT_FALSE(c->_uni_umount_multi_vdisks(appliance, {u"[ds1]/vm/a.vmdk", u"", u"[ds1]/vm/b.vmdk"}));
  EXPECT_EQ(journal().find("detach_disk"), std::string::npos);
  EXPECT_EQ(plat::storage::attached_images().size(), 2u);
  EXPECT_TRUE(c->_uni_umount_multi_vdisks(appliance, {u"[ds1]/vm/a.vmdk", u"[ds1]/vm/b.vmdk"}));
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

TEST_F(p2v_attach, TheNewDiskIsLocatedByItsMode) {
  // Disk 0: signed 0x0a0b0c0d, 32 MiB. Disk 1: blank, 32 MiB.
  make_image(0, 32 * mib);
  sfdisk(0, "label: dos\\nlabel-id: 0x0a0b0c0d\\nstart=2048, type=c\\n");
  make_image(1, 32 * mib);
  auto c = controller();
  // Mode 0 looks among the disks without a table, the others among all.
  std::vector<IVdsDisk*> all = get_fixed_disks(), blank = get_unallocated_fixed_disks();
  std::vector<IVdsDisk*> none;
  // In mode 1 the signature decides and the size does not: the 32 MiB disk is found though 64 MiB
  // were asked for. In mode 0 the size is a lower limit, so 32 MiB fits and one byte more does
  // not. In mode 2 the disk is the first that is not in the list taken before.
  struct {
    const char* what;
    int32_t mode;
    std::u16string signature;
    uint64_t size;
    bool with_before;
    int64_t found;  // -1: none
  } cases[] = {
      {"signature, though smaller than asked", 1, u"0d0c0b0a", 64 * mib, false, 0},
      {"blank, big enough", 0, u"00000000", 32 * mib, false, 1},
      {"blank, one byte short", 0, u"00000000", 32 * mib + 1, false, -1},
      {"outside: the first disk not there before", 2, u"", 0, false, 0},
      {"outside: every disk was there", 2, u"", 0, true, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    vds_disk_c out;
    const std::vector<IVdsDisk*>& after = k.mode == 0 ? blank : all;
    const bool found = c->_locate_mounted_disk(k.signature, k.size, k.mode, after, k.with_before ? after : none,
                                               false, out);
    EXPECT_EQ(found, k.found >= 0);
    if (found) EXPECT_EQ(out.get_disk_number(), k.found);
  }
  release_all(all);
  release_all(blank);
}

}  // namespace

#include "utl/config.h"

namespace {

TEST_F(p2v_attach, WithoutWaitPassesASignatureAttachStillLooksOnceForTheNewDisk) {
  // The attached disk carries another signature than asked: only the one
  // look for the disk that is new finds it.
  datastore_disk("d2.vmdk", "0x05060708", 40 * mib);
  // With a wait of 0 there is no time for looking again, so the disk has to be found without a
  // single pause.
  std::ofstream(_root + "/haengine.cfg") << "[Engine]\nDiskAttachWaitTime = 0\n";
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  auto c = controller();
  vds_disk_c found;
  std::vector<uint32_t> pauses;
  {
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    ASSERT_TRUE(c->_uni_mount_vdisk(u"[ds1]/vm/d2.vmdk", u"99999999", 40 * mib, 1, false, found));
  }
  EXPECT_TRUE(pauses.empty());
  win32::disk disk(found.get_disk_number(), 0);
  // The disk keeps the signature of its file, 0x05060708 in byte order, and not the 99999999 it
  // was asked for by.
  EXPECT_EQ(disk.get_disk_signature(), u"08070605");
}

TEST_F(p2v_attach, ACollidingSignatureOnTheHostIsChangedButABlankDiskNever) {
  make_image(0, 32 * mib);
  sfdisk(0, "label: dos\\nlabel-id: 0x0c0c0c0c\\nstart=2048, type=c\\n");
  make_image(1, 32 * mib);
  auto c = controller();
  // The blank disk reads as signature 00000000 and so equals the one given here. It still has to
  // stay blank, and the call succeeds.
  ASSERT_TRUE(c->_update_exist_disk_signature(u"00000000", {0, 1}));
  EXPECT_EQ(win32::disk(1, 0).get_disk_signature(), u"00000000");
  // 0x0c0c0c0c reads the same in either byte order. Disk 0 has it and must get another one, again
  // of 8 hex digits.
  ASSERT_TRUE(c->_update_exist_disk_signature(u"0c0c0c0c", {0, 1}));
  const std::u16string now = win32::disk(0, 0).get_disk_signature();
  EXPECT_NE(now, u"0c0c0c0c");
  EXPECT_EQ(now.size(), 8u);
}

TEST_F(p2v_attach, TwoControllersAttachingAtOnceDoNotInterleave) {
  datastore_disk("x.vmdk", "0x0a0a0a0a", 40 * mib);
  datastore_disk("y.vmdk", "0x0b0b0b0b", 40 * mib);
  auto one = controller();
  auto two = controller();
  bool a = false, b = false;
  vds_disk_c da, db;
  // Each thread writes its own result and its own disk, and both are read only after the join. The
  // checks come after it as well, so that no failed one can leave the test with the thread still
  // running.
  std::thread other([&] { b = two->_uni_mount_vdisk(u"[ds1]/vm/y.vmdk", u"0b0b0b0b", 40 * mib, 1, false, db); });
  a = one->_uni_mount_vdisk(u"[ds1]/vm/x.vmdk", u"0a0a0a0a", 40 * mib, 1, false, da);
  other.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  // Different numbers show that neither controller took the other's new disk for its own.
  EXPECT_NE(da.get_disk_number(), db.get_disk_number());
  // Each attach is one line of the server's, never split by the other's.
  const std::string j = journal();
  // The search includes the line's end, so a line broken up by the other attach would not match.
  EXPECT_NE(j.find("attach_disk app-1 [ds1]/vm/x.vmdk\n"), std::string::npos) << j;
  EXPECT_NE(j.find("attach_disk app-1 [ds1]/vm/y.vmdk\n"), std::string::npos) << j;
}

}  // namespace
