// The replica's disks exposed on this host (attached to the appliance of the
// simulated ESX server, their volumes mounted beneath the working directory)
// and concealed again; the replica machine's snapshots as copies of its disk
// files, their bytes read back through the host's disks.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <utility>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "posted_ids.h"
#include "sleep_recorder.h"
#include "storage/disk_attach.h"
#include "sync/reparse_points.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"
#include "utl/file_manipulation.h"
#include "vplat_world.h"

namespace {

class expose_probe_c : public p2v_controller {
 public:
  expose_probe_c(const char* dir, p2v_platform_info_s* settings) : p2v_controller("1", 7, dir, settings, false) {
    _volume_retries = 0;
  }
  using p2v_controller::_conceal_virtual_disks;
  using p2v_controller::_create_snapshot;
  using p2v_controller::_expose_virtual_disks;
  using p2v_controller::_revert_to_snapshot_safely;
  using p2v_controller::_settings;
  using p2v_controller::_uni_attach_disks;
  using p2v_controller::_uni_detach_disks;
  using p2v_controller::_uni_make_vm_ready;
  using p2v_controller::snapshot_handle;
  using p2v_controller::vm_handle;
};

constexpr uint64_t one_mb = uint64_t(1) << 20;

// The replica machine "vm-1" with disks d0 (and d1) of one FAT volume each on
// the server's datastore.
class p2v_expose : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    _world.emplace(_root);
    plat::make_dirs(host("fs/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
    _settings.preferred_vm_name = u"replica";
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    _world->server().save_vm(vm);
    std::ofstream(_world->esx_root + "/vplat/disks") << "[ds1]/vm/d0.vmdk\n[ds1]/vm/d1.vmdk\n";
    disk_file("d0.vmdk", "0x0a0b0c0d");
    disk_file("d1.vmdk", "0x01020304");
  }
  void TearDown() override {
    plat::storage::detach_all_images();
    release_vds_service();
    _world.reset();
    disk_image_fixture::TearDown();
  }
  std::string file_of(const std::string& name) const { return _world->esx_root + "/vplat/datastores/ds1/vm/" + name; }
  void disk_file(const std::string& name, const std::string& label) {
    const std::string file = file_of(name);
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(16 * one_mb)), 0);
    ::close(fd);
    int rc = 0;
    std::string out = run("printf 'label: dos\\nlabel-id: " + label +
                              "\\nstart=2048, type=6\\n' | sfdisk --no-reread --no-tell-kernel -q " + file,
                          &rc);
    ASSERT_EQ(rc, 0) << out;
    out = run("mkfs.fat --offset=2048 " + file + " 14336", &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  // The record of a disk whose signature reads as text in disk order.
  static p2v::vdisk_info record(const char16_t* signature, char16_t letter) {
    p2v::vdisk_info d;
    d.new_signature = signature;
    d.new_disk_size = int64_t(16 * one_mb);
    p2v::vvolume_info v;
    v.is_protected = true;
    v.driver_letter = letter;
    v.new_offset = int64_t(one_mb);
    v.fs_type = 2;
    d.volume_info = {v};
    return d;
  }
  std::unique_ptr<expose_probe_c> controller(size_t disks = 1) {
    auto c = std::make_unique<expose_probe_c>("C:/fs/7/", &_settings);
    c->set_notifier(_posts);
    p2v::p2v_disks_info& info = c->disks_info();
    info._vm_record.instance_id = u"vm-1";
    info._vsys_info.disks = {record(u"0d0c0b0a", u'E')};
    info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
    if (disks == 2) {
      info._vsys_info.disks.push_back(record(u"04030201", u'F'));
      info._vm_record.vhd_files.push_back(u"[ds1]/vm/d1.vmdk");
    }
    return c;
  }
  static testing::AssertionResult exposes(expose_probe_c& c, const std::u16string& id) {
    std::string traced;
    bool done = false;
    {
      trace_capture_c trace;
      done = c._expose_virtual_disks(id, false, false, false);
      traced = trace.text();
    }
    return done ? testing::AssertionSuccess() : testing::AssertionFailure() << traced;
  }
  static testing::AssertionResult conceals(expose_probe_c& c, const std::u16string& id) {
    std::string traced;
    bool done = false;
    {
      trace_capture_c trace;
      done = c._conceal_virtual_disks(id, true);
      traced = trace.text();
    }
    return done ? testing::AssertionSuccess() : testing::AssertionFailure() << traced;
  }
  static bool mounted_at(const std::string& folder) {
    std::string name;
    return file_manipulation_n::get_volume_name_from_mount_point(folder.c_str(), &name);
  }
  size_t count(const std::string& call) const {
    const std::string j = _world->journal();
    size_t n = 0;
    for (size_t at = j.find(call); at != std::string::npos; at = j.find(call, at + 1)) ++n;
    return n;
  }
  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  posted_s _posts;
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

TEST_F(p2v_expose, ExposedDisksAreMountedMarkedAndSavedAndConcealedGoAgain) {
  auto c = controller();
  ASSERT_TRUE(c->is_initialized());
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  EXPECT_EQ(count("attach_disk app-1 [ds1]/vm/d0.vmdk"), 1u);
  EXPECT_TRUE(mounted_at("C:/fs/7/E/"));
  // Attached already, no check, no format: no attach call, mounted, marked
  // and saved; the zero GUID names the current machine.
  _world->clear_journal();
  c->disks_info()._vm_record.mounted = false;
  ASSERT_TRUE(exposes(*c, u"{00000000-0000-0000-0000-000000000000}"));
  EXPECT_EQ(count("attach_disk"), 0u) << _world->journal();
  EXPECT_TRUE(mounted_at("C:/fs/7/E/"));
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  EXPECT_TRUE(saved._vm_record.mounted);

  ASSERT_TRUE(conceals(*c, u"vm-1"));
  EXPECT_EQ(count("detach_disk app-1 [ds1]/vm/d0.vmdk"), 1u);
  EXPECT_TRUE(plat::storage::attached_images().empty());
  EXPECT_FALSE(mounted_at("C:/fs/7/E/"));
  EXPECT_FALSE(c->disks_info()._vm_record.mounted);
  // Nothing attached: no detach call, the mark cleared all the same.
  for (int32_t platform : {virtualization::platform_esx, virtualization::platform_hyperv}) {
    SCOPED_TRACE(platform);
    c->_settings.platform_type = platform;
    c->disks_info()._vm_record.mounted = true;
    _world->clear_journal();
    ASSERT_TRUE(conceals(*c, u"vm-1"));
    EXPECT_EQ(count("detach_disk"), 0u);
    EXPECT_FALSE(c->disks_info()._vm_record.mounted);
  }
  // On EC2 a disk the platform does not list is still passed to the detach.
  c->_settings.platform_type = virtualization::platform_ec2;
  _world->clear_journal();
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  EXPECT_EQ(count("detach_disk app-1 [ds1]/vm/d0.vmdk"), 1u);
}

TEST_F(p2v_expose, FilesAndRecordsThatDoNotPairAttachNothing) {
  auto c = controller();
  c->disks_info()._vm_record.vhd_files.push_back(u"[ds1]/vm/d1.vmdk");
  EXPECT_FALSE(c->_expose_virtual_disks(u"vm-1", false, false, false));
  EXPECT_EQ(count("attach_disk"), 0u);
  EXPECT_TRUE(plat::storage::attached_images().empty());
}

// Each file was recorded at the other's index: the located signature names
// the right record, the files swap and the index is exposed again.
TEST_F(p2v_expose, CrossedSignaturesSwapTheFiles) {
  auto c = controller(2);
  std::swap(c->disks_info()._vm_record.vhd_files[0], c->disks_info()._vm_record.vhd_files[1]);
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  EXPECT_EQ(c->disks_info()._vm_record.vhd_files,
            (std::vector<std::u16string>{u"[ds1]/vm/d0.vmdk", u"[ds1]/vm/d1.vmdk"}));
  EXPECT_TRUE(mounted_at("C:/fs/7/E/"));
  EXPECT_TRUE(mounted_at("C:/fs/7/F/"));
}

// Bytes of the exposed volume, through the host's disk that carries it.
class p2v_snapshots : public p2v_expose {
 protected:
  static constexpr uint64_t at = one_mb + 12 * one_mb;  // inside the volume, past its file system's tables
  std::string read_mark() {
    win32::disk d(win32::find_disk_by_signature(u"0d0c0b0a"), 0);
    std::vector<uint8_t> b(512);
    if (d.open_failed() || !d.read(at, b.data(), 512)) return {};
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
  }
  void write_mark(const std::string& text) {
    win32::disk d(win32::find_disk_by_signature(u"0d0c0b0a"), 1);
    std::vector<uint8_t> b(512, 0);
    std::copy(text.begin(), text.end(), b.begin());
    ASSERT_FALSE(d.open_failed());
    ASSERT_TRUE(d.write(at, b.data(), 512));
  }
  // A restore point of the machine as the disks are now.
  std::u16string restore_point(expose_probe_c& c) {
    expose_probe_c::vm_handle vm = c._uni_make_vm_ready(u"replica", 4);
    EXPECT_TRUE(vm.is_valid());
    EXPECT_TRUE(c._uni_attach_disks(vm));
    expose_probe_c::snapshot_handle s;
    EXPECT_TRUE(c._create_snapshot(vm, s, u"restore point 1"));
    p2v::snapshot_s r;
    r.instance_id = s.get_id();
    r.name = u"restore point 1";
    r._vdisks = c.disks_info()._vsys_info.disks;
    s.disk_images(r.vhd_files);
    c.disks_info()._sn_records.push_back(r);
    EXPECT_TRUE(c._uni_detach_disks(vm));
    return r.instance_id;
  }
};

TEST_F(p2v_snapshots, ARevertBringsTheOldBytesBackAndKeepsOneLastState) {
  auto c = controller();
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  write_mark("before the restore point");
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  const std::u16string point = restore_point(*c);
  ASSERT_FALSE(point.empty());
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  write_mark("written after it");
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  // The machine is unregistered before the revert, and after it.
  plat::vplat::vm_s vm = *_world->server().vm("vm-1");
  vm.registered = false;
  _world->server().save_vm(vm);

  ASSERT_TRUE(exposes(*c, point));
  EXPECT_EQ(read_mark(), "before the restore point");
  const std::u16string last = c->disks_info()._last_snapshot_id;
  EXPECT_FALSE(last.empty());
  EXPECT_EQ(c->disks_info()._last_reverted_id, point);
  EXPECT_EQ(count("create_snapshot vm-1 Bookmark for last state of the scenario"), 1u);
  EXPECT_FALSE(_world->server().vm("vm-1")->registered);

  // Back to the last state: no second last-state snapshot, the newer bytes back.
  ASSERT_TRUE(conceals(*c, point));
  bool reverted = false;
  ASSERT_TRUE(c->_revert_to_snapshot_safely(last, reverted));
  EXPECT_TRUE(reverted);
  EXPECT_EQ(count("create_snapshot vm-1 Bookmark for last state of the scenario"), 1u);
  ASSERT_TRUE(exposes(*c, last));
  EXPECT_EQ(read_mark(), "written after it");
  // The current machine, "" and the zero GUID: nothing to revert.
  for (const char16_t* id : {u"vm-1", u"", u"{00000000-0000-0000-0000-000000000000}"}) {
    ASSERT_TRUE(c->_revert_to_snapshot_safely(id, reverted));
    EXPECT_FALSE(reverted);
  }
}

// Exposed again with the last state asked for: the disks go back to it and
// its snapshot goes.
TEST_F(p2v_snapshots, ReturningToTheLastStateRemovesItsSnapshot) {
  auto c = controller();
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  write_mark("before the restore point");
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  const std::u16string point = restore_point(*c);
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  write_mark("written after it");
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  ASSERT_TRUE(exposes(*c, point));
  ASSERT_TRUE(conceals(*c, point));
  const std::u16string last = c->disks_info()._last_snapshot_id;
  ASSERT_FALSE(last.empty());
  std::string traced;
  bool exposed = false;
  {
    trace_capture_c trace;
    exposed = c->_expose_virtual_disks(u"vm-1", true, false, false);
    traced = trace.text();
  }
  ASSERT_TRUE(exposed) << traced;
  EXPECT_EQ(read_mark(), "written after it");
  EXPECT_TRUE(c->disks_info()._last_snapshot_id.empty());
  EXPECT_TRUE(c->disks_info()._last_reverted_id.empty());
  EXPECT_EQ(count("destroy_snapshot vm-1 " + plat::utf16_to_utf8(last) + " flag"), 1u) << _world->journal();
  EXPECT_EQ(_world->server().snapshots("vm-1").size(), 1u);  // the restore point stays
}

// Assured recovery's snapshot: exposing with the last state asked for
// discards what happened on the disks since, and the snapshot goes.
TEST_F(p2v_snapshots, TheAssuredRecoverySnapshotDiscardsTheChangesSinceIt) {
  auto c = controller();
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  write_mark("before the test");
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  const std::u16string ar = restore_point(*c);
  c->disks_info()._sn_records.clear();
  c->disks_info()._ar_snapshot_id = ar;
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  write_mark("written by the test");
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  std::string traced;
  bool exposed = false;
  {
    trace_capture_c trace;
    exposed = c->_expose_virtual_disks(u"vm-1", true, false, false);
    traced = trace.text();
  }
  ASSERT_TRUE(exposed) << traced;
  EXPECT_EQ(read_mark(), "before the test");
  EXPECT_TRUE(c->disks_info()._ar_snapshot_id.empty());
  EXPECT_TRUE(c->disks_info()._last_snapshot_id.empty());
  EXPECT_EQ(count("destroy_snapshot vm-1 " + plat::utf16_to_utf8(ar) + "\n"), 1u) << _world->journal();
  EXPECT_TRUE(_world->server().snapshots("vm-1").empty());
}

// A revert the platform refuses leaves the record of what the disks hold.
TEST_F(p2v_snapshots, ARefusedRevertLeavesTheRecordsAsTheyWere) {
  auto c = controller();
  const std::u16string point = restore_point(*c);
  std::ofstream(_world->esx_root + "/vplat/faults.cfg") << "revert_to_snapshot * 5 the datastore is busy\n";
  bool reverted = true;
  EXPECT_FALSE(c->_revert_to_snapshot_safely(point, reverted));
  EXPECT_FALSE(reverted);
  EXPECT_TRUE(c->disks_info()._last_reverted_id.empty());
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  EXPECT_TRUE(saved._last_reverted_id.empty());
}

// A writer in a process of its own, a file of the exposed volume open: its
// line "open" once the first block is on the volume, "closed" once the file
// is closed after the line it is sent.
class writer_c {
 public:
  writer_c(const std::string& root, const std::string& file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{VOLUME_WRITER_PATH, root, file};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    _to = in[1];
    _from = out[0];
  }
  ~writer_c() {
    if (_to >= 0) ::close(_to);
    if (_from >= 0) ::close(_from);
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  writer_c(const writer_c&) = delete;
  writer_c& operator=(const writer_c&) = delete;
  // The next line it prints; "" when it ended first.
  std::string line() {
    std::string l;
    char c;
    pollfd p{_from, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(_from, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  void release() { (void)!::write(_to, "\n", 1); }
  int exit_code() {
    int status = 0;
    const pid_t pid = std::exchange(_pid, -1);
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t _pid = -1;
  int _to = -1, _from = -1;
};

// While a writer has a file of the exposed volume open the conceal leaves the
// disk attached and mounted; once the writer closed it the disk goes, its
// file system whole.
TEST_F(p2v_expose, AConcealNeverTakesADiskWhileAFileOfItsVolumeIsOpen) {
  auto c = controller();
  ASSERT_TRUE(exposes(*c, u"vm-1"));
  writer_c writer(_root, "C:/fs/7/E/data.bin");
  ASSERT_EQ(writer.line(), "open");
  {
    trace_capture_c trace;
    EXPECT_FALSE(c->_conceal_virtual_disks(u"vm-1", true));
    EXPECT_TRUE(trace.holds("is in use: its disk [ds1]/vm/d0.vmdk stays attached.")) << trace.text();
  }
  EXPECT_EQ(count("detach_disk"), 0u);
  EXPECT_EQ(plat::storage::attached_images().size(), 1u);
  EXPECT_TRUE(mounted_at("C:/fs/7/E/"));
  EXPECT_TRUE(c->disks_info()._vm_record.mounted);
  writer.release();
  ASSERT_EQ(writer.line(), "closed");
  EXPECT_EQ(writer.exit_code(), 0);
  ASSERT_TRUE(conceals(*c, u"vm-1"));
  EXPECT_TRUE(plat::storage::attached_images().empty());
  // The volume's bytes (from 1 MiB, its 14 MiB file system) as fsck.fat reads a file.
  const std::string part = _root + "/d0.part";
  int rc = 0;
  const std::string out = run("dd if=" + file_of("d0.vmdk") + " of=" + part +
                                  " bs=512 skip=2048 count=28672 status=none && fsck.fat -n " + part,
                              &rc);
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace

#include "full_system/p2v_dr_controller.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

class dr_probe_c : public p2v_dr_controller {
 public:
  explicit dr_probe_c(p2v_platform_info_s* settings) : p2v_dr_controller("1", 7, "C:/fs/7/", settings) {
    _volume_retries = 0;
  }
};

// Restore points made by the controller the scenario's bookmarks use, the
// replica's disks on this host before and after each.
class p2v_restore_points : public p2v_expose {
 protected:
  std::unique_ptr<dr_probe_c> dr() {
    auto c = std::make_unique<dr_probe_c>(&_settings);
    c->set_notifier(_posts);
    p2v::p2v_disks_info& info = c->disks_info();
    info._vm_record.instance_id = u"vm-1";
    info._vsys_info.disks = {record(u"0d0c0b0a", u'E')};
    info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
    return c;
  }
  std::vector<std::string> on_platform() const {
    std::vector<std::string> ids;
    for (const auto& s : _world->server().snapshots("vm-1")) ids.push_back(s.id);
    return ids;
  }
  static std::vector<std::string> recorded(dr_probe_c& c) {
    std::vector<std::string> ids;
    for (const p2v::snapshot_s& s : c.disks_info()._sn_records) ids.push_back(plat::utf16_to_utf8(s.instance_id));
    return ids;
  }
};

// Three of three: the oldest goes on the platform and from the records, the
// new one comes last; the disks are back on this host, the records saved.
TEST_F(p2v_restore_points, TheOldestGoesFirstWhenTheMaximumIsReached) {
  auto c = dr();
  ASSERT_TRUE(c->enable_fs_access(nullptr));
  for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(c->uni_create_restore_point(3, name)) << name;
  const std::vector<std::string> before = recorded(*c);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(on_platform(), before);
  EXPECT_EQ(count("destroy_snapshot"), 0u);

  ASSERT_TRUE(c->uni_create_restore_point(3, "four"));
  const std::vector<std::string> after = recorded(*c);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[1]);
  EXPECT_EQ(after[1], before[2]);
  EXPECT_EQ(c->disks_info()._sn_records.back().name, u"four");
  EXPECT_EQ(on_platform(), after);
  EXPECT_EQ(count("destroy_snapshot vm-1 " + before[0]), 1u) << _world->journal();
  EXPECT_TRUE(mounted_at("C:/fs/7/E/"));
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  ASSERT_EQ(saved._sn_records.size(), 3u);
  EXPECT_EQ(plat::utf16_to_utf8(saved._sn_records.back().instance_id), after[2]);
  EXPECT_EQ(saved._sn_records.back().creation_time.size(), std::string("2027/01/03 12:00:00").size());
}

// A record whose snapshot is gone from the platform is dropped without a
// platform call, and the loop goes on with the next oldest.
TEST_F(p2v_restore_points, AVanishedOldestIsDroppedWithoutAPlatformCall) {
  auto c = dr();
  ASSERT_TRUE(c->enable_fs_access(nullptr));
  ASSERT_TRUE(c->uni_create_restore_point(2, "kept"));
  p2v::snapshot_s gone;
  gone.instance_id = u"snap-gone";
  gone.name = u"deleted by hand";
  c->disks_info()._sn_records.insert(c->disks_info()._sn_records.begin(), gone);
  const std::string kept = recorded(*c)[1];
  _world->clear_journal();
  ASSERT_TRUE(c->uni_create_restore_point(2, "new"));
  EXPECT_EQ(count("destroy_snapshot"), 0u) << _world->journal();
  const std::vector<std::string> after = recorded(*c);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], kept);
  EXPECT_EQ(on_platform(), after);
}

// A deletion the platform refuses keeps the record of the snapshot that still
// exists, takes no new one and gives the disks back to this host.
TEST_F(p2v_restore_points, ARefusedDeletionKeepsTheRecord) {
  auto c = dr();
  ASSERT_TRUE(c->enable_fs_access(nullptr));
  ASSERT_TRUE(c->uni_create_restore_point(1, "only"));
  const std::vector<std::string> before = recorded(*c);
  std::ofstream(_world->esx_root + "/vplat/faults.cfg") << "destroy_snapshot * 5 the datastore is busy\n";
  EXPECT_FALSE(c->uni_create_restore_point(1, "refused"));
  EXPECT_EQ(recorded(*c), before);
  EXPECT_EQ(on_platform(), before);
  EXPECT_EQ(count("create_snapshot vm-1 refused"), 0u);
  EXPECT_TRUE(mounted_at("C:/fs/7/E/"));
  p2v::p2v_disks_info saved;
  ASSERT_TRUE(p2v_controller::load_disks_info(u"1", u"C:/fs/7/", saved));
  ASSERT_EQ(saved._sn_records.size(), 1u);
  EXPECT_EQ(plat::utf16_to_utf8(saved._sn_records[0].instance_id), before[0]);
}

// The listing as the management side reads it back: names, times and ids,
// texts the XML writer escapes arriving whole.
TEST(p2v_restore_point_list, TheListingReadsBackWithNamesTimesAndIds) {
  std::vector<p2v::snapshot_s> list(2);
  list[0].name = u"before <patch> & \"reboot\"";
  list[0].creation_time = u"2027/01/02 10:11:12";
  list[0].instance_id = u"snap-1";
  list[1].name = u"Current state";
  list[1].creation_time = u"2027/01/03 08:00:00";
  list[1].instance_id = u"vm-1";
  xml_tree_c out(p2v_dr_controller::write_restore_point_list(list, nullptr));
  utl_stream_c text;
  out.save_to_stream(text, true);
  xml_tree_c in;
  ASSERT_TRUE(in.load_from_str(text.c_str())) << text.c_str();
  xml_item_c* root = in.root();
  ASSERT_TRUE(root && root->name_equals("app_snapshot_list"));
  EXPECT_STREQ(root->attribute_text("type"), "virtual_machine_snapshot_list");
  size_t i = 0;
  for (xml_item_c* e = root->first_child_item(); e; e = e->next_sibling_item(), ++i) {
    ASSERT_LT(i, list.size());
    EXPECT_TRUE(e->name_equals("entry"));
    EXPECT_EQ(e->attribute_text("name"), plat::utf16_to_utf8(list[i].name));
    EXPECT_EQ(e->attribute_text("timestamp"), plat::utf16_to_utf8(list[i].creation_time));
    EXPECT_EQ(e->attribute_text("guid"), plat::utf16_to_utf8(list[i].instance_id));
  }
  EXPECT_EQ(i, list.size());
}

}  // namespace
