/*
 * Runs the snapshot calls against a temporary host root holding the drive map, the volume facts
 * and a vss directory, so their state can be checked and altered as plain files. A copy comes from
 * a fixed order of calls: create, InitializeForBackup, SetContext, StartSnapshotSet,
 * AddToSnapshotSet, DoSnapshotSet, then the status of the returned async object. The tests then
 * look at the result through the path mapper, through queries from the same or another object, or
 * directly under vss/copies. Failures are brought about with script.cfg, settings.cfg, an injected
 * disk fault, hand-made leftovers, or a forked child that is killed in the middle of its work.
 */
#include "platform/vss.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_fs.h"
#include "platform/host_root.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "remove_tree.h"
#include "wait_for.h"

namespace {

namespace vss = plat::vss;

// Copies taken in this context outlive their object, and GatherWriterMetadata answers
// VSS_E_BAD_STATE in it. Tests pass 0 instead where a copy must go with its object, and 0x20009
// where writers are gathered.
constexpr uint32_t no_writers_ctx = 0x20019;

// Gives each test its own host root, so copy numbers, records and scripts start afresh. A forked
// child inherits the root setting and therefore works on the same vss directory as its parent.
class VssStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X with the chosen name, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/vss_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _root = tmpl;
    plat::set_host_root(_root);
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before any later call reads it. The other one-line writes in these tests rely on the
    // same thing.
    std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\nD: = drives/D\nE: = drives/E\n";
    // The three letters cover three kinds of support: C: takes the software provider, D: takes no
    // provider of the system, and E: is accepted only when the caller leaves the provider open.
    std::ofstream(_root + "/volume_facts.cfg") << "C: vss=software\nD: vss=none\nE: vss=default\n";
    plat::make_dirs(_root + "/drives/C/dir");
    plat::make_dirs(_root + "/vss");
  }
  void TearDown() override {
    // The root setting is cleared before the tree is removed, so no later path is mapped into a
    // directory that is going away.
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_root));
  }
  // Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so a
  // comparison with expected text fails in that case too.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returns an object ready for StartSnapshotSet. It uses EXPECT because the fatal ASSERT macros
  // work only in functions returning void.
  std::unique_ptr<vss::backup_components_c> ready(uint32_t ctx = no_writers_ctx) {
    std::unique_ptr<vss::backup_components_c> c;
    EXPECT_EQ(vss::CreateVssBackupComponents(&c), vss::VSS_OK);
    EXPECT_EQ(c->InitializeForBackup(), vss::VSS_OK);
    EXPECT_EQ(c->SetContext(ctx), vss::VSS_OK);
    return c;
  }
  // One copy of C: in a set of its own; its properties.
  vss::snapshot_prop_s take(vss::backup_components_c& c) {
    vss::id_s set, snap;
    EXPECT_EQ(c.StartSnapshotSet(&set), vss::VSS_OK);
    EXPECT_EQ(c.AddToSnapshotSet("C:\\", vss::software_provider, &snap), vss::VSS_OK);
    std::unique_ptr<vss::async_c> async;
    // VSS_OK here means only that the commit was carried out or begun; whether the copy exists is
    // told by QueryStatus. The disk fault test gets VSS_OK from this call and an error as the
    // status.
    EXPECT_EQ(c.DoSnapshotSet(&async), vss::VSS_OK);
    vss::HRESULT status = 0;
    EXPECT_EQ(async->Wait(vss::INFINITE_WAIT), vss::VSS_OK);
    EXPECT_EQ(async->QueryStatus(&status), vss::VSS_OK);
    EXPECT_EQ(status, vss::VSS_S_ASYNC_FINISHED);
    vss::snapshot_prop_s p;
    EXPECT_EQ(c.GetSnapshotProperties(snap, &p), vss::VSS_OK);
    // Ties the copy to the set opened above, which matters to callers that later delete it by its
    // set id.
    EXPECT_EQ(p.set_id, set);
    return p;
  }
  std::string _root;
};

// Fills C: with a file, a symbolic link, a hard link and a raw image, takes a copy, then changes
// the sources. What is read through the device must still be the state at the commit.
TEST_F(VssStandIn, CopyHoldsTheTreeAsAtTheCommitAndItsDeviceMapsIntoIt) {
  const std::string c = _root + "/drives/C";
  std::ofstream(c + "/dir/a.txt") << "before";
  ASSERT_EQ(::symlink("dir/a.txt", (c + "/link").c_str()), 0);
  ASSERT_EQ(::link((c + "/dir/a.txt").c_str(), (c + "/hard").c_str()), 0);
  // The mode is set explicitly so that the check on the copy does not depend on the umask of the
  // test run.
  ASSERT_EQ(::chmod((c + "/dir/a.txt").c_str(), 0640), 0);
  plat::make_dirs(_root + "/rawvol");
  std::ofstream(_root + "/rawvol/C.img") << std::string(8192, 'x');

  auto comp = ready();
  const auto p = take(*comp);
  // Opening the file again truncates and rewrites the same inode. A copy made by merely linking to
  // the source would now read "after", so this tells a real copy from a shared one.
  std::ofstream(c + "/dir/a.txt") << "after";
  EXPECT_EQ(p.attributes, no_writers_ctx);
  EXPECT_EQ(p.volume, "C:\\");
  EXPECT_EQ(p.provider, vss::software_provider);
  // The device name ends in the copy's number, so the first copy of a root, number 1, is
  // HarddiskVolumeShadowCopy1. The same number names its directory under vss/copies.
  EXPECT_EQ(p.device, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(p.number));

  std::string host;
  ASSERT_TRUE(plat::map_engine_path(p.device + "\\dir\\a.txt", &host));
  EXPECT_EQ(read(host), "before");
  struct stat st{}, hard{};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(plat::map_engine_path(p.device + "\\hard", &host));
  ASSERT_EQ(::stat(host.c_str(), &hard), 0);
  // Equal inode numbers inside the copy show that the two names are still one file there, not two
  // files with the same content.
  EXPECT_EQ(hard.st_ino, st.st_ino);
  // readlink does not terminate its result. The zeroed buffer together with the size less one
  // keeps a terminator after the target for the string comparison.
  char target[64] = {};
  ASSERT_TRUE(plat::map_engine_path(p.device + "\\link", &host));
  ASSERT_GT(::readlink(host.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "dir/a.txt");
  // The image as at the commit, whatever the volume's image became.
  std::ofstream(_root + "/rawvol/C.img") << std::string(8192, 'y');
  EXPECT_EQ(read(_root + "/vss/copies/" + std::to_string(p.number) + "/volume.img"), std::string(8192, 'x'));
  // Reading the copy through its device changes nothing of it.
  auto digest = [&] {
    std::string all;
    for (const char* rel : {"\\dir\\a.txt", "\\hard"}) {
      std::string h;
      struct stat s{};
      EXPECT_TRUE(plat::map_engine_path(p.device + rel, &h));
      EXPECT_EQ(::lstat(h.c_str(), &s), 0);
      // Content, the nanosecond part of the modification time, mode and size go into the digest.
      // Access time is left out because reading may change it.
      all += read(h) + std::to_string(s.st_mtim.tv_nsec) + std::to_string(s.st_mode) + std::to_string(s.st_size);
    }
    return all;
  };
  const std::string before = digest();
  // The first digest has already read both files through the device, so a second equal one shows
  // that those reads left no trace in these values.
  EXPECT_EQ(digest(), before);
  // The engine's own form of the path, with '/', reaches the same file.
  std::string slashed = p.device + "/dir/a.txt", direct;
  // Every backslash is turned, including those of the leading device prefix, so the whole path has
  // to be recognised in this form and not just its tail.
  for (char& c : slashed)
    if (c == '\\') c = '/';
  EXPECT_TRUE(plat::map_engine_path(slashed, &host));
  EXPECT_TRUE(plat::map_engine_path(p.device + "\\dir\\a.txt", &direct));
  EXPECT_EQ(host, direct);
  // Climbing out of the copy and unknown copies are refused.
  EXPECT_FALSE(plat::map_engine_path(p.device + "\\..\\..\\x", &host));
  // Only one copy exists in this root, so 999 stands for a well-formed device name without a copy
  // behind it.
  EXPECT_FALSE(plat::map_engine_path("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy999\\x", &host));
}

// Deletes the only copy before taking another. With the record empty again, a number derived from
// the copies still present would repeat, so the counter has to be kept apart from them.
TEST_F(VssStandIn, NumbersGrowAndAreNeverReused) {
  auto comp = ready();
  const auto first = take(*comp);
  int32_t deleted = 0;
  vss::id_s nondeleted;
  // The set id is passed with the type VSS_OBJECT_SNAPSHOT_SET; the set holds one copy, so the
  // count comes back as 1.
  ASSERT_EQ(comp->DeleteSnapshots(first.set_id, vss::VSS_OBJECT_SNAPSHOT_SET, true, &deleted, &nondeleted), vss::VSS_OK);
  EXPECT_EQ(deleted, 1);
  EXPECT_FALSE(::access((_root + "/vss/copies/" + std::to_string(first.number)).c_str(), F_OK) == 0);
  // Deleting the set once more is an error and not a success with a count of 0.
  EXPECT_EQ(comp->DeleteSnapshots(first.set_id, vss::VSS_OBJECT_SNAPSHOT_SET, true, &deleted, &nondeleted),
            vss::VSS_E_OBJECT_NOT_FOUND);
  const auto second = take(*comp);
  EXPECT_GT(second.number, first.number);
}

TEST_F(VssStandIn, VolumeSupportIsAFactOfTheVolume) {
  auto comp = ready();
  // One question to IsVolumeSupported and its answer. A default-built id names no provider and
  // leaves the choice open, which is why E: is refused with the software provider but accepted
  // without one.
  struct row {
    const char* volume;
    vss::id_s provider;
    vss::HRESULT hr;
    bool supported;
  };
  const row rows[] = {
      {"C:\\", vss::software_provider, vss::VSS_OK, true}, {"C:", vss::id_s(), vss::VSS_OK, true},
      {"D:\\", vss::software_provider, vss::VSS_OK, false}, {"D:\\", vss::id_s(), vss::VSS_OK, false},
      {"E:\\", vss::software_provider, vss::VSS_OK, false}, {"E:\\", vss::id_s(), vss::VSS_OK, true},
      {"Q:\\", vss::id_s(), vss::VSS_E_OBJECT_NOT_FOUND, false},
  };
  for (const auto& r : rows) {
    // Starts as the opposite of the expected answer, so the call has to write it. For Q: it starts
    // as true and must become false although the call itself returns VSS_E_OBJECT_NOT_FOUND.
    bool supported = !r.supported;
    EXPECT_EQ(comp->IsVolumeSupported(r.provider, r.volume, &supported), r.hr) << r.volume;
    EXPECT_EQ(supported, r.supported) << r.volume << " " << r.provider.text();
  }
  // Without a fact, a volume that cannot clone is supported only when plain copies are allowed.
  std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\nD: = drives/D\nE: = drives/E\nF: = drives/F\n";
  bool supported = true;
  // F: was added to the drive map after the object was created, so an existing object has to see
  // the changed map.
  EXPECT_EQ(comp->IsVolumeSupported(vss::software_provider, "F:\\", &supported), vss::VSS_OK);
  EXPECT_FALSE(supported);
  // The setting is picked up by the same object without a new initialisation. The text also covers
  // a comment line, spaces around the equals sign and a capital letter in the value.
  std::ofstream(_root + "/vss/settings.cfg") << "# copies without clones\nplain_copy = Yes\n";
  EXPECT_EQ(comp->IsVolumeSupported(vss::software_provider, "F:\\", &supported), vss::VSS_OK);
  EXPECT_TRUE(supported);
  vss::id_s set, snap;
  ASSERT_EQ(comp->StartSnapshotSet(&set), vss::VSS_OK);
  // The three refusals leave the set usable: the last AddToSnapshotSet still succeeds in it. An
  // unsupported volume and an unknown one give different errors.
  EXPECT_EQ(comp->AddToSnapshotSet("D:\\", vss::id_s(), &snap), vss::VSS_E_VOLUME_NOT_SUPPORTED);
  EXPECT_EQ(comp->AddToSnapshotSet("Q:\\", vss::id_s(), &snap), vss::VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(comp->AddToSnapshotSet("E:\\", vss::software_provider, &snap), vss::VSS_E_VOLUME_NOT_SUPPORTED);
  EXPECT_EQ(comp->AddToSnapshotSet("E:\\", vss::id_s(), &snap), vss::VSS_OK);
}

TEST_F(VssStandIn, ScriptedResultsAnswerTheNextCallsThenTheRealOnes) {
  // A script line holds the call's name, the result to return and how often to return it. With a
  // count of 2, the first two StartSnapshotSet calls fail and the third does its real work.
  std::ofstream(_root + "/vss/script.cfg") << "StartSnapshotSet 0x80042306 2\n";
  std::ofstream(_root + "/vss/calls.log");
  auto comp = ready();
  vss::id_s set;
  EXPECT_EQ(comp->StartSnapshotSet(&set), vss::VSS_E_PROVIDER_VETO);
  // Counted down in the file: another object (or process) sees what is left.
  auto other = ready();
  // This call uses up the second scripted result although the first was spent by another object,
  // so the count cannot be kept inside an object.
  EXPECT_EQ(other->StartSnapshotSet(&set), vss::VSS_E_PROVIDER_VETO);
  EXPECT_EQ(comp->StartSnapshotSet(&set), vss::VSS_OK);
  // The context each object asked for is in the log.
  EXPECT_NE(read(_root + "/vss/calls.log").find("InitializeForBackup\nSetContext 0x20019\nStartSnapshotSet\n"),
            std::string::npos);
}

// Takes one lasting copy and one in context 0, destroys the second object, and asks a third object
// about both.
TEST_F(VssStandIn, BackupContextCopiesGoWithTheirObjectAndOthersStay) {
  auto kept = ready();
  const auto persistent = take(*kept);
  vss::snapshot_prop_s gone;
  {
    // The object lives only in this block. Its destruction at the closing brace is what has to
    // remove the copy; the properties saved in gone are all that is left to look it up by.
    auto comp = ready(0);
    gone = take(*comp);
  }
  auto comp = ready();
  vss::snapshot_prop_s p;
  EXPECT_EQ(comp->GetSnapshotProperties(gone.snapshot_id, &p), vss::VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(comp->GetSnapshotProperties(persistent.snapshot_id, &p), vss::VSS_OK);
  EXPECT_FALSE(::access((_root + "/vss/copies/" + std::to_string(gone.number)).c_str(), F_OK) == 0);
}

// A copy that goes with its object takes its exposed volume along: no drive
// letter is left leading into a copy that is gone.
TEST_F(VssStandIn, AnExposedBackupContextCopyGoesWithItsVolume) {
  // Declared outside the block because the volume name is needed after the object is gone, to show
  // that the name leads nowhere either.
  std::string volume;
  {
    auto comp = ready(0);
    const auto p = take(*comp);
    std::string name;
    ASSERT_EQ(comp->ExposeSnapshot(p.snapshot_id, "", vss::ATTR_EXPOSED_LOCALLY, "X:", &name), vss::VSS_OK);
    // Taken while the drive letter still works. Without this check the failures below could also
    // come from an exposure that never took place.
    ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("X:\\", &volume));
  }
  std::string host;
  EXPECT_FALSE(plat::map_engine_path("X:\\dir", &host));
  // An empty directory is the answer for a volume that is not known, so the volume's own name must
  // have been dropped along with its letter.
  EXPECT_EQ(plat::volume_dir(volume), "");
  EXPECT_TRUE(plat::volume_mount_paths(volume).empty());
}

// A copy is on disk before the record names it: a commit that cannot make its
// copy durable fails and leaves no copy.
TEST_F(VssStandIn, ACopyThatCannotReachTheDiskIsNoCopy) {
  std::ofstream(_root + "/drives/C/dir/a.txt") << "data";
  plat::fault_fs_c faults;
  // Makes the sync of the vss/copies directory fail with EIO. The failures() check below confirms
  // that the commit reached this step, since otherwise the test would prove nothing.
  faults.add({plat::fs_step_e::sync_dir, "*/vss/copies", EIO, 1, 0});
  auto comp = ready();
  vss::id_s set, snap;
  ASSERT_EQ(comp->StartSnapshotSet(&set), vss::VSS_OK);
  ASSERT_EQ(comp->AddToSnapshotSet("C:\\", vss::software_provider, &snap), vss::VSS_OK);
  std::unique_ptr<vss::async_c> async;
  vss::HRESULT status = 0;
  {
    // The fault is installed only for the commit and its status. It is removed at the end of the
    // block, so the lookups and the directory listing below run on the normal file system.
    plat::fs_scope_c installed(faults);
    ASSERT_EQ(comp->DoSnapshotSet(&async), vss::VSS_OK);
    ASSERT_EQ(async->QueryStatus(&status), vss::VSS_OK);
  }
  EXPECT_EQ(status, vss::VSS_E_UNEXPECTED_PROVIDER_ERROR);
  EXPECT_EQ(faults.failures(), 1u);
  vss::snapshot_prop_s p;
  EXPECT_EQ(comp->GetSnapshotProperties(snap, &p), vss::VSS_E_OBJECT_NOT_FOUND);
  // The record is already known to lack the copy; reading the directory shows that no finished or
  // partial copy is left on disk either.
  DIR* d = ::opendir((_root + "/vss/copies").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.emplace_back(e->d_name);
  ::closedir(d);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

// The copies of a backup-context object go with it even when its process is
// killed: the next use releases them; another live owner's copies stay.
TEST_F(VssStandIn, BackupContextCopiesOfAKilledOwnerGoAtTheNextUse) {
  // This object stays alive in the parent through the child's death, so the cleanup has to tell a
  // dead owner from a live one rather than drop every context 0 copy.
  auto live = ready(0);
  const auto kept = take(*live);
  // The child reports its copy's number through this pipe, because memory written after fork is
  // not shared with the parent.
  int ready_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready_pipe[0]);
    // The child ends by SIGKILL, so no destructor runs: neither this object nor the inherited live
    // one can release its copy on the way out.
    auto comp = ready(0);
    const auto p = take(*comp);
    std::string name;
    const bool exposed = comp->ExposeSnapshot(p.snapshot_id, "", vss::ATTR_EXPOSED_LOCALLY, "X:", &name) == 0;
    // Zero is sent when the exposure failed. The parent checks for it after the child is reaped,
    // since a failed expectation in the child would not reach the parent's test result.
    const uint64_t n = exposed ? p.number : 0;
    [[maybe_unused]] const ssize_t w = ::write(ready_pipe[1], &n, sizeof n);
    ::kill(::getpid(), SIGKILL);
  }
  ::close(ready_pipe[1]);
  uint64_t gone = 0;
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // and fail the assertion instead of blocking.
  ASSERT_EQ(::read(ready_pipe[0], &gone, sizeof gone), ssize_t(sizeof gone));
  ::close(ready_pipe[0]);
  int status = 0;
  // Waiting here makes sure the owner has ended before the next use looks for owners that are
  // gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_NE(gone, 0u);
  // The copy must still be on disk at this point, so its absence later is the work of the next use
  // and not of the kill itself.
  ASSERT_EQ(::access((_root + "/vss/copies/" + std::to_string(gone)).c_str(), F_OK), 0);

  auto comp = ready();
  std::unique_ptr<vss::enum_object_c> e;
  // This query, made through a new object, is the next use that releases the dead owner's copy.
  // The list it returns must already be free of it.
  ASSERT_EQ(comp->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e), vss::VSS_OK);
  std::vector<uint64_t> listed;
  vss::snapshot_prop_s p;
  uint32_t fetched = 0;
  while (e->Next(&p, &fetched) == vss::VSS_OK && fetched == 1) listed.push_back(p.number);
  // Comparing the whole list covers both sides: the killed owner's copy is missing and the live
  // owner's is still there.
  EXPECT_EQ(listed, std::vector<uint64_t>{kept.number});
  EXPECT_NE(::access((_root + "/vss/copies/" + std::to_string(gone)).c_str(), F_OK), 0);
  std::string host;
  EXPECT_FALSE(plat::map_engine_path("X:\\dir", &host));
  // The live owner's copy goes with its object.
  live.reset();
  ASSERT_EQ(comp->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e), vss::VSS_OK);
  // After live is reset the enumeration has nothing to return; VSS_S_FALSE is the normal end of
  // the list, not an error.
  EXPECT_EQ(e->Next(&p, &fetched), vss::VSS_S_FALSE);
}

TEST_F(VssStandIn, LeftoversOfAKilledCommitGoAtTheNextUse) {
  // Two kinds of leftover are made by hand: 7.part has the name of an unfinished copy, and 8 has a
  // finished name but no entry in the record. Both have to go.
  plat::make_dirs(_root + "/vss/copies/7.part/tree/x");
  plat::make_dirs(_root + "/vss/copies/8/tree");
  auto comp = ready();
  std::unique_ptr<vss::enum_object_c> e;
  ASSERT_EQ(comp->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e), vss::VSS_OK);
  vss::snapshot_prop_s p;
  // Set to 1 so that the 0 expected below must have been written by Next when it found nothing.
  uint32_t fetched = 1;
  EXPECT_EQ(e->Next(&p, &fetched), vss::VSS_S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_NE(::access((_root + "/vss/copies/7.part").c_str(), F_OK), 0);
  EXPECT_NE(::access((_root + "/vss/copies/8").c_str(), F_OK), 0);
}

// Exposes one copy as X:, mounts the same volume a second time in a folder of C:, and follows both
// until the copy is deleted.
TEST_F(VssStandIn, AnExposedCopyIsAReadOnlyVolumeAtItsMountPoints) {
  std::ofstream(_root + "/drives/C/dir/a.txt") << "before";
  auto comp = ready();
  const auto p = take(*comp);
  std::ofstream(_root + "/drives/C/dir/a.txt") << "after";
  std::string name;
  ASSERT_EQ(comp->ExposeSnapshot(p.snapshot_id, "", vss::ATTR_EXPOSED_LOCALLY, "X:", &name), vss::VSS_OK);
  EXPECT_EQ(name, "X:");
  // A copy that is already exposed cannot get a second letter this way, and the properties read
  // below still name X:. Further mount points are added with set_volume_mount_point instead.
  EXPECT_EQ(comp->ExposeSnapshot(p.snapshot_id, "", vss::ATTR_EXPOSED_LOCALLY, "Y:", &name),
            vss::VSS_E_OBJECT_ALREADY_EXISTS);
  vss::snapshot_prop_s q;
  ASSERT_EQ(comp->GetSnapshotProperties(p.snapshot_id, &q), vss::VSS_OK);
  EXPECT_TRUE(q.attributes & vss::ATTR_EXPOSED_LOCALLY);
  EXPECT_EQ(q.exposed_name, "X:");

  std::string host, volume, device, fs;
  ASSERT_TRUE(plat::map_engine_path("X:\\dir\\a.txt", &host));
  EXPECT_EQ(read(host), "before");
  ASSERT_TRUE(plat::get_volume_name_for_volume_mount_point("X:\\", &volume));
  uint32_t flags = 0;
  ASSERT_TRUE(plat::get_volume_information(volume, &fs, &flags));
  EXPECT_TRUE(flags & plat::FILE_READ_ONLY_VOLUME);
  ASSERT_TRUE(plat::query_dos_device(volume, &device));
  // The device is given without the \\?\GLOBALROOT prefix that the copy's own device property
  // carries. For number 1 it is \Device\HarddiskVolumeShadowCopy1.
  EXPECT_EQ(device, "\\Device\\HarddiskVolumeShadowCopy" + std::to_string(p.number));
  // A second mount point at an empty folder; paths below it resolve into the copy.
  plat::make_dirs(_root + "/drives/C/mnt");
  ASSERT_TRUE(plat::set_volume_mount_point("C:\\mnt\\", volume));
  // The folder was made as mnt and is asked for as MNT, so mount points must be found without
  // regard to case.
  ASSERT_TRUE(plat::map_engine_path("C:\\MNT\\dir\\a.txt", &host));
  EXPECT_EQ(read(host), "before");
  // Either outcome is accepted, a refusal or a path elsewhere; what must not happen is that the
  // climbing path ends up inside the vss directory.
  EXPECT_FALSE(plat::map_engine_path("C:\\mnt\\..\\..\\x", &host) && host.find("/vss/") != std::string::npos);
  // X: was mounted first yet is listed second, so callers cannot take the list as the order of
  // mounting.
  EXPECT_EQ(plat::volume_mount_paths(volume), (std::vector<std::string>{"C:\\mnt\\", "X:\\"}));
  bool listed = false;
  // The table holds bare names, so the prefix and the closing backslash are added before comparing
  // with the full volume name.
  for (const auto& n : plat::volume_table_names()) listed = listed || "\\\\?\\" + n + "\\" == volume;
  EXPECT_TRUE(listed);
  // Deleting the copy drops its volume and mount points.
  ASSERT_EQ(comp->DeleteSnapshots(p.snapshot_id, vss::VSS_OBJECT_SNAPSHOT, true, nullptr, nullptr), vss::VSS_OK);
  EXPECT_FALSE(plat::map_engine_path("X:\\dir\\a.txt", &host));
  ASSERT_TRUE(plat::map_engine_path("C:\\mnt\\dir", &host));
  // With the mount gone the folder is plain again and maps to its place on C:. No mnt/dir was
  // created there, so mapping succeeds for a path that does not exist.
  EXPECT_EQ(host, _root + "/drives/C/mnt/dir");
}

TEST_F(VssStandIn, WritersAreReadWithTheirComponentsAndBadLinesAreLeftOut) {
  const char* cls = "{11111111-2222-3333-4444-555555555555}";
  // Fields are separated by tabs. The text has a good writer, a good component belonging to it, a
  // component with an empty name and a writer whose class is not a GUID.
  std::ofstream(_root + "/vss/writers.cfg")
      << "writer\tname=Sql Writer\tclass=" << cls << "\tinstance={aaaaaaaa-2222-3333-4444-555555555555}\tstate=8"
      << "\tfailure=0x800423f4\n"
      << "component\tname=db1\tpath=Inst\\db1\ttype=1\tselectable=0\tdepends=" << cls << "|Inst|db2\n"
      << "component\tname=\n"
      << "writer\tname=bad\tclass=not-a-guid\tinstance={aaaaaaaa-2222-3333-4444-555555555555}\n";
  std::string why;
  // Bad lines do not stop the parser: the good entries are returned and the reasons for the others
  // are gathered in why.
  const auto writers = vss::parse_writers(read(_root + "/vss/writers.cfg"), &why);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers[0].name, "Sql Writer");
  EXPECT_EQ(writers[0].state, 8);
  // The value has its top bit set, so it is compared as an unsigned number.
  EXPECT_EQ(uint32_t(writers[0].failure), 0x800423f4u);
  ASSERT_EQ(writers[0].components.size(), 1u);
  EXPECT_FALSE(writers[0].components[0].selectable);
  ASSERT_EQ(writers[0].components[0].dependencies.size(), 1u);
  // A dependency is written as class, path and name with bars between them, so "Inst|db2" after
  // the class gives db2 as the component name.
  EXPECT_EQ(writers[0].components[0].dependencies[0].component_name, "db2");
  // Reported numbers count every line from 1, good ones included: the writer is 1, db1 is 2, the
  // empty component 3 and the bad writer 4.
  EXPECT_NE(why.find("line 3: bad component"), std::string::npos);
  EXPECT_NE(why.find("line 4: bad writer"), std::string::npos);

  auto none = ready();
  std::unique_ptr<vss::async_c> async;
  EXPECT_EQ(none->GatherWriterMetadata(&async), vss::VSS_E_BAD_STATE);  // a context without writers
  auto comp = ready(0x20009);
  ASSERT_EQ(comp->GatherWriterMetadata(&async), vss::VSS_OK);
  uint32_t count = 0;
  ASSERT_EQ(comp->GetWriterMetadataCount(&count), vss::VSS_OK);
  // Gathering reads the same file and also leaves the bad writer out, so the count is 1 and not 2.
  EXPECT_EQ(count, 1u);
}

TEST_F(VssStandIn, IdTextsAreBracedGuidsOnly) {
  vss::id_s id;
  // The refused texts are an empty one, one without braces, one with a digit missing from the last
  // group, one with a letter in place of a dash, and one with a digit that is not hexadecimal.
  for (const char* bad : {"", "b5946137-7b9f-4925-af80-51abd60b20d5", "{b5946137-7b9f-4925-af80-51abd60b20d}",
                          "{b5946137x7b9f-4925-af80-51abd60b20d5}", "{g5946137-7b9f-4925-af80-51abd60b20d5}"})
    EXPECT_FALSE(vss::id_s::parse(bad, &id)) << bad;
  ASSERT_TRUE(vss::id_s::parse("{b5946137-7b9f-4925-af80-51abd60b20d5}", &id));
  EXPECT_EQ(id, vss::software_provider);
  // Lower case is accepted on input, but text() writes upper case, so texts of the same id should
  // be compared as parsed ids.
  EXPECT_EQ(id.text(), "{B5946137-7B9F-4925-AF80-51ABD60B20D5}");
}

// Writes a record with one copy, adds a broken line and reads it back. The broken line must be
// reported without costing the good entry or the counter.
TEST_F(VssStandIn, CopiesRecordReadsWhatItWrites) {
  vss::copies_record_s rec;
  rec.next = 12;
  vss::snapshot_prop_s p;
  p.snapshot_id = vss::id_s::fresh();
  p.set_id = vss::id_s::fresh();
  p.provider = vss::software_provider;
  // The number lies below rec.next, as the counter holds the number for the copy to come: 11 is in
  // use and 12 is next.
  p.number = 11;
  p.snapshot_count = 1;
  p.volume = "C:\\";
  p.attributes = 0x120019;
  p.created = 133000000000000000;
  p.exposed_name = "X:";
  rec.copies.push_back(p);
  std::string why;
  const auto back = vss::parse_copies(vss::format_copies(rec) + "copy\tid=x\n", &why);
  EXPECT_EQ(back.next, 12u);
  ASSERT_EQ(back.copies.size(), 1u);
  EXPECT_EQ(back.copies[0].snapshot_id, p.snapshot_id);
  EXPECT_EQ(back.copies[0].attributes, p.attributes);
  EXPECT_EQ(back.copies[0].created, p.created);
  EXPECT_EQ(back.copies[0].exposed_name, "X:");
  // Comparing the formatted texts also covers the fields not checked one by one above, such as the
  // set id and the provider.
  EXPECT_EQ(vss::format_copies(back), vss::format_copies(rec));
  EXPECT_NE(why.find("bad copy"), std::string::npos);
}

TEST_F(VssStandIn, StorageAssociationsAreAddedListedResizedAndRemoved) {
  // This volume name is mapped to drives/C just like C:, so the two are one volume under two
  // names. Calls given either name have to find the same association.
  const std::string c_guid = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
  std::ofstream(_root + "/" + plat::volumes_file_name)
      << "C: = drives/C\nD: = drives/D\nE: = drives/E\nF: = drives/F\nVolume{0c0c0c0c-0000-0000-0000-00000000000c} = "
         "drives/C\n";
  std::ofstream(_root + "/volume_facts.cfg") << "C: vss=software\nD: vss=none\nE: vss=default\nF: vss=software\n";
  auto comp = ready();
  const auto copy = take(*comp);
  std::string exposed;
  // The exposed copy supplies X: as a read-only volume for one of the refusals below, and it keeps
  // the storage of C: in use until it is deleted.
  ASSERT_EQ(comp->ExposeSnapshot(copy.snapshot_id, "", vss::ATTR_EXPOSED_LOCALLY, "X:", &exposed), vss::VSS_OK);

  ASSERT_EQ(vss::AddDiffArea("C:\\", "F:\\", 314572800), vss::VSS_OK);
  struct row {
    const char* volume;
    const char* diff;
    vss::HRESULT hr;
  };
  // Each pair breaks one rule for adding storage. C: already has its storage on F:, so naming C:
  // in any form is refused as existing even when the storage volume differs.
  const row refused[] = {
      {"c:", "F:\\", vss::VSS_E_OBJECT_ALREADY_EXISTS},  // one volume under another name
      {c_guid.c_str(), "D:\\", vss::VSS_E_OBJECT_ALREADY_EXISTS},
      {"D:\\", "F:\\", vss::VSS_E_VOLUME_NOT_SUPPORTED},  // no provider
      {"E:\\", "F:\\", vss::VSS_E_VOLUME_NOT_SUPPORTED},  // only the default provider
      {"F:\\", "X:\\", vss::VSS_E_VOLUME_NOT_SUPPORTED},  // storage on a read-only copy
      {"Q:\\", "F:\\", vss::VSS_E_OBJECT_NOT_FOUND},
      {"F:\\", "Q:\\", vss::VSS_E_OBJECT_NOT_FOUND},
      {"C:\\dir", "F:\\", vss::VSS_E_INVALIDARG},
  };
  for (const auto& r : refused) EXPECT_EQ(vss::AddDiffArea(r.volume, r.diff, 0), r.hr) << r.volume << " " << r.diff;
  ASSERT_EQ(vss::AddDiffArea("F:", "F:", vss::unlimited_space), vss::VSS_OK);

  // The size changes only where the association is.
  EXPECT_EQ(vss::ChangeDiffAreaMaximumSize(c_guid, "f:\\", 1u << 30), vss::VSS_OK);
  // C: has an association, but its storage lies on F:, so the pair of C: with itself is not found.
  // Both volumes have to match.
  EXPECT_EQ(vss::ChangeDiffAreaMaximumSize("C:\\", "C:\\", 1), vss::VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(vss::ChangeDiffAreaMaximumSize("D:\\", "F:\\", 1), vss::VSS_E_OBJECT_NOT_FOUND);
  std::vector<vss::storage_association_s> list;
  ASSERT_EQ(vss::QueryDiffAreas(&list), vss::VSS_OK);
  // Only the two successful additions are listed, so none of the refused calls left an entry
  // behind.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].volume, "C:\\");
  EXPECT_EQ(list[0].diff_volume, "F:\\");
  EXPECT_EQ(list[0].max_space, uint64_t(1) << 30);
  EXPECT_EQ(list[1].volume, "F:\\");
  EXPECT_EQ(list[1].max_space, vss::unlimited_space);

  // The storage of a volume with copies holds their differences: it stays until they go.
  EXPECT_EQ(vss::DeleteDiffArea("C:\\"), vss::VSS_E_VOLUME_IN_USE);
  // The count and the id of an undeleted object are optional; null pointers are passed for both.
  ASSERT_EQ(comp->DeleteSnapshots(copy.snapshot_id, vss::VSS_OBJECT_SNAPSHOT, true, nullptr, nullptr), vss::VSS_OK);
  EXPECT_EQ(vss::DeleteDiffArea(c_guid), vss::VSS_OK);
  // The removal one line up used the other volume name, so the association must be gone under this
  // one as well.
  EXPECT_EQ(vss::DeleteDiffArea("C:\\"), vss::VSS_E_OBJECT_NOT_FOUND);
  ASSERT_EQ(vss::QueryDiffAreas(&list), vss::VSS_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].volume, "F:\\");

  // Every call can be failed by script, then answers for real again.
  std::ofstream(_root + "/vss/script.cfg") << "QueryDiffAreas 0x80042301 1\nAddDiffArea 0x80042306 1\n";
  EXPECT_EQ(vss::QueryDiffAreas(&list), vss::VSS_E_BAD_STATE);
  EXPECT_EQ(vss::AddDiffArea("C:\\", "C:\\", 0), vss::VSS_E_PROVIDER_VETO);
  // The same call now succeeds rather than reporting an existing association, which shows that the
  // scripted veto stored nothing.
  EXPECT_EQ(vss::AddDiffArea("C:\\", "C:\\", 0), vss::VSS_OK);
  EXPECT_EQ(vss::QueryDiffAreas(&list), vss::VSS_OK);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(VssStandIn, StorageFileReadsWhatItWritesAndLeavesBadLinesOut) {
  const std::vector<vss::storage_association_s> list = {
      {"C:\\", "D:\\", vss::unlimited_space, 4096, 1024},
      {"\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\", "C:\\", 314572800, 0, 0},
  };
  const std::string text = vss::format_storage(list);
  std::string why;
  const auto back = vss::parse_storage(text +
                                           "storage\tvolume=c:\\\tdiff=E:\\\n"        // C: twice
                                           "storage\tvolume=C:\\dir\tdiff=D:\\\n"     // not a volume root
                                           "storage\tvolume=E:\\\tdiff=D:\\\tmax=-1\n"  // not a size
                                           "diffarea\tvolume=E:\\\tdiff=D:\\\n"
                                           "storage\tvolume=e:\tdiff=d:\n",           // sizes left out
                                       &why);
  ASSERT_EQ(back.size(), 3u) << why;
  // Formatting the first two entries must give back the exact text, so no field was lost or
  // changed in reading.
  EXPECT_EQ(vss::format_storage({back[0], back[1]}), text);
  EXPECT_EQ(back[2].volume, "E:\\");
  // A missing max means no limit, not a limit of zero, while a missing used size is taken as 0.
  EXPECT_EQ(back[2].max_space, vss::unlimited_space);
  EXPECT_EQ(back[2].used_space, 0u);
  for (const char* reason : {"line 3: association twice", "line 4: bad association", "line 5: bad association",
                             "line 6: unknown line"})
    EXPECT_NE(why.find(reason), std::string::npos) << reason << "\n" << why;
}

// Registers a callback as a provider and commits a set that mixes its volume with one of the
// software provider, once with the callback agreeing and once with it vetoing.
TEST_F(VssStandIn, ARegisteredProviderIsCalledWhileItsSetIsCommitted) {
  const vss::id_s bookmarks{0x0b00c0de, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::vector<std::string> seen;
  vss::HRESULT answer = vss::VSS_OK;
  vss::register_provider(bookmarks, [&](const vss::id_s&, const std::vector<std::string>& volumes) {
    seen.insert(seen.end(), volumes.begin(), volumes.end());
    return answer;
  });
  for (const vss::HRESULT a : {vss::VSS_OK, vss::VSS_E_PROVIDER_VETO}) {
    answer = a;
    seen.clear();
    auto comp = ready();
    vss::id_s set, snap;
    ASSERT_EQ(comp->StartSnapshotSet(&set), vss::VSS_OK);
    // D: no provider of the system supports; the registered one takes it.
    ASSERT_EQ(comp->AddToSnapshotSet("D:\\", bookmarks, &snap), vss::VSS_OK);
    // This overwrites snap, so the lookup at the end of the loop asks about the copy of C:. A veto
    // by the other provider has to undo that copy too.
    ASSERT_EQ(comp->AddToSnapshotSet("C:\\", vss::software_provider, &snap), vss::VSS_OK);
    std::unique_ptr<vss::async_c> async;
    ASSERT_EQ(comp->DoSnapshotSet(&async), vss::VSS_OK);
    vss::HRESULT status = 0;
    ASSERT_EQ(async->QueryStatus(&status), vss::VSS_OK);
    // The callback's own error code is passed on as the status of the commit, while DoSnapshotSet
    // still returns VSS_OK.
    EXPECT_EQ(status, a == vss::VSS_OK ? vss::VSS_S_ASYNC_FINISHED : a);
    // The callback is given only the volumes added under its own id; C: is part of the same set
    // but is not passed to it.
    EXPECT_EQ(seen, (std::vector<std::string>{"D:\\"}));
    vss::snapshot_prop_s p;
    EXPECT_EQ(comp->GetSnapshotProperties(snap, &p), a == vss::VSS_OK ? vss::VSS_OK : vss::VSS_E_OBJECT_NOT_FOUND);
  }
  // The callback holds references to seen and answer, so it has to leave the registry before these
  // locals go away.
  vss::unregister_provider(bookmarks);
}

TEST_F(VssStandIn, AKilledCommitLeavesNoCopyAndItsLeftoversGoAtTheNextUse) {
  const std::string c = _root + "/drives/C";
  // Ten directories of ten files give the copy some content, and d0 among them serves as the sign
  // that copying has begun.
  for (int d = 0; d < 10; ++d) {
    plat::make_dirs(c + "/d" + std::to_string(d));
    for (int f = 0; f < 10; ++f) std::ofstream(c + "/d" + std::to_string(d) + "/f" + std::to_string(f)) << f;
  }
  // The commit stops after its copy until it is killed.
  std::ofstream(_root + "/vss/settings.cfg") << "commit_pause_ms = 120000\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child uses plain conditions and leaves with _exit, so it neither runs the fixture's
    // TearDown nor removes the root that the parent is still using.
    std::unique_ptr<vss::backup_components_c> comp;
    vss::id_s set, snap;
    std::unique_ptr<vss::async_c> async;
    if (vss::CreateVssBackupComponents(&comp) == 0 && comp->InitializeForBackup() == 0 &&
        comp->SetContext(no_writers_ctx) == 0 && comp->StartSnapshotSet(&set) == 0 &&
        comp->AddToSnapshotSet("C:\\", vss::software_provider, &snap) == 0)
      comp->DoSnapshotSet(&async);
    ::_exit(0);
  }
  // Killed while its copy is being made.
  auto copying = [&] {
    DIR* d = ::opendir((_root + "/vss/copies").c_str());
    bool found = false;
    // The copies directory may not exist yet while the child is starting; a failed opendir then
    // counts as nothing found and the wait goes on.
    while (dirent* e = d ? ::readdir(d) : nullptr)
      found = found || (std::string(e->d_name).find(".part") != std::string::npos &&
                        ::access((_root + "/vss/copies/" + e->d_name + "/tree/d0").c_str(), F_OK) == 0);
    if (d) ::closedir(d);
    return found;
  };
  const bool seen = ha_test::wait_for(copying);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked only after the child was killed and reaped, so a wait that ran out does not leave a
  // child sleeping in its pause.
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before the kill";

  // Empties the settings so that the take() at the end of the test does not stop in the same
  // pause.
  std::ofstream(_root + "/vss/settings.cfg", std::ios::trunc);
  // What a store of the record killed before its rename leaves.
  std::ofstream(_root + "/vss/copies.rec.Ab12Cd") << "next 7\n";
  auto comp = ready();
  std::unique_ptr<vss::enum_object_c> e;
  ASSERT_EQ(comp->Query(vss::id_s(), vss::VSS_OBJECT_NONE, vss::VSS_OBJECT_SNAPSHOT, &e), vss::VSS_OK);
  // The query alone has to clear the abandoned temporary record, in addition to the partial copy
  // checked further down.
  EXPECT_NE(::access((_root + "/vss/copies.rec.Ab12Cd").c_str(), F_OK), 0);
  vss::snapshot_prop_s p;
  uint32_t fetched = 0;
  EXPECT_EQ(e->Next(&p, &fetched), vss::VSS_S_FALSE);
  DIR* d = ::opendir((_root + "/vss/copies").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (dirent* x = ::readdir(d))
    if (std::string(x->d_name) != "." && std::string(x->d_name) != "..") left.push_back(x->d_name);
  ::closedir(d);
  EXPECT_TRUE(left.empty()) << left[0];
  // The killed commit's number is not given again.
  EXPECT_GT(take(*comp).number, 1u);
}

// A copy's properties and the paths into it are answered while another set is
// being committed, whose copy of whole volumes holds the stand-in's lock.
TEST_F(VssStandIn, ACopyIsReadWhileAnotherSetIsCommitted) {
  auto comp = ready();
  const auto p = take(*comp);
  std::ofstream(_root + "/vss/settings.cfg") << "commit_pause_ms = 120000\n";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<vss::backup_components_c> other;
    vss::id_s set, snap;
    std::unique_ptr<vss::async_c> async;
    if (vss::CreateVssBackupComponents(&other) == 0 && other->InitializeForBackup() == 0 &&
        other->SetContext(no_writers_ctx) == 0 && other->StartSnapshotSet(&set) == 0 &&
        other->AddToSnapshotSet("C:\\", vss::software_provider, &snap) == 0)
      other->DoSnapshotSet(&async);
    ::_exit(0);
  }
  // The second commit gets the number after p, so its partial copy is 2.part when p is 1. The dir
  // folder was made on C: in SetUp, and its appearance means the commit is under way.
  const std::string part = _root + "/vss/copies/" + std::to_string(p.number + 1) + ".part/tree/dir";
  const bool committing = ha_test::wait_for([&] { return ::access(part.c_str(), F_OK) == 0; });
  std::atomic<bool> done{false};
  std::string dir, rest;
  vss::snapshot_prop_s q;
  // Starts as a failure, so a reader that did not get as far as the call cannot pass for a
  // success.
  vss::HRESULT hr = -1;
  // The calls run on a thread of their own so that waiting for the lock shows up as a missed
  // deadline instead of hanging the test.
  std::thread reader([&] {
    dir = vss::copy_dir_of_device(p.device + "\\dir", &rest);
    hr = comp->GetSnapshotProperties(p.snapshot_id, &q);
    done = true;
  });
  // The limit of 30 seconds is well below the 120 second pause, so a reader that waits for the
  // commit to end cannot answer in time. If the commit was not seen, the wait is skipped.
  const bool answered = committing && ha_test::wait_for([&] { return done.load(); }, std::chrono::seconds(30));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Joined after the child is dead, when its lock can no longer hold the reader up, and before the
  // assertions, because leaving with a joinable thread would end the process.
  reader.join();
  ASSERT_TRUE(committing);
  EXPECT_TRUE(answered);
  // The device path is split into the host directory of the copy's tree and the remainder, which
  // keeps its leading backslash.
  EXPECT_EQ(dir, _root + "/vss/copies/" + std::to_string(p.number) + "/tree");
  EXPECT_EQ(rest, "\\dir");
  EXPECT_EQ(hr, vss::VSS_OK);
  EXPECT_EQ(q.snapshot_id, p.snapshot_id);
}

}  // namespace
