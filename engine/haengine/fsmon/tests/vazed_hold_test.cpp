// A shadow copy of a volume the capture daemon has mounted: the daemon holds
// the volume's changes while the copy is made, so the copy shows each change
// wholly or not at all; a hold beyond its limit fails the commit.
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/vss.h"
#include "text_files.h"
#include "vazed_fixture.h"
#include "wait_for.h"

namespace {

namespace vss = plat::vss;

constexpr size_t page = 4096;  // one write of the kernel to the daemon

class vazed_hold_test : public vazed_fixture {
 protected:
  void SetUp() override {
    vazed_fixture::SetUp();
    std::ofstream(_root + "/volume_facts.cfg") << "C: vss=software\n";
    plat::make_dirs(_root + "/vss");
    load();
  }
  void settings(const std::string& lines) { std::ofstream(_root + "/vss/settings.cfg") << lines; }
  // A set of C: committed; the commit's status.
  vss::HRESULT commit(vss::id_s* snap) {
    std::unique_ptr<vss::backup_components_c> c;
    vss::id_s set;
    if (vss::CreateVssBackupComponents(&c) != 0 || c->InitializeForBackup() != 0 || c->SetContext(0x20019) != 0 ||
        c->StartSnapshotSet(&set) != 0 || c->AddToSnapshotSet("C:\\", vss::software_provider, snap) != 0)
      return vss::VSS_E_BAD_STATE;
    std::unique_ptr<vss::async_c> async;
    if (c->DoSnapshotSet(&async) != vss::VSS_OK || !async) return vss::VSS_E_BAD_STATE;
    vss::HRESULT status = 0;
    async->Wait(vss::INFINITE_WAIT);
    async->QueryStatus(&status);
    return status;
  }
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  static std::string read(const std::string& path) { return ha_test::read_text(path); }
};

// Threads keep rewriting, renaming and creating and removing files through
// the mount while the copy is taken: each file of the copy is one whole
// version, the renamed file is there under one name, and every thread goes on
// once the copy is made.
TEST_F(vazed_hold_test, changes_through_the_mount_are_wholly_in_the_copy_or_not_at_all) {
  write_file("data/w", std::string(page, 'a'));
  write_file("data/r0", "moving");
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, renames{0}, removes{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const int fd = ::open(file("data/w").c_str(), O_WRONLY | O_CLOEXEC);
    for (int k = 1; fd >= 0 && !stop; ++k, ++writes)
      if (::pwrite(fd, std::string(page, char('a' + k % 26)).data(), page, 0) != ssize_t(page)) break;
    if (fd >= 0) ::close(fd);
  });
  threads.emplace_back([&] {
    for (int k = 0; !stop; ++k, ++renames)
      if (::rename(file("data/r" + std::to_string(k)).c_str(), file("data/r" + std::to_string(k + 1)).c_str()))
        break;
  });
  threads.emplace_back([&] {
    for (int k = 0; !stop; ++k, ++removes) {
      const std::string x = file("other/x" + std::to_string(k));
      const int fd = ::open(x.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::close(fd) || ::unlink(x.c_str())) break;
    }
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return writes > 10 && renames > 10 && removes > 10; }));
  vss::id_s snap;
  const vss::HRESULT status = commit(&snap);
  const int after_writes = writes, after_renames = renames, after_removes = removes;
  EXPECT_TRUE(ha_test::wait_for(
      [&] { return writes > after_writes + 10 && renames > after_renames + 10 && removes > after_removes + 10; }));
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(status, vss::VSS_S_ASYNC_FINISHED) << log_text();

  const auto copies = names(_root + "/vss/copies");
  ASSERT_EQ(copies.size(), 1u);
  const std::string tree = _root + "/vss/copies/" + copies[0] + "/tree";
  const std::string w = read(tree + "/data/w");
  ASSERT_EQ(w.size(), page);
  EXPECT_EQ(w, std::string(page, w[0]));
  size_t moved = 0;
  for (const auto& n : names(tree + "/data")) moved += n[0] == 'r';
  EXPECT_EQ(moved, 1u);
  EXPECT_LE(names(tree + "/other").size(), 1u);
}

// A copy that outlasts the hold's limit lets changes in while it is made:
// the commit fails and leaves no copy; the change held goes on at the limit.
TEST_F(vazed_hold_test, a_hold_beyond_its_limit_fails_the_commit_and_leaves_no_copy) {
  settings("hold_limit_ms = 200\ncommit_pause_ms = 600\n");
  write_file("data/f", "before");
  std::atomic<bool> copying{false};
  std::thread writer([&] {
    ASSERT_TRUE(ha_test::wait_for([&] { return copying.load() && !names(_root + "/vss/copies").empty(); }));
    write_file("data/f", "after!");
  });
  copying = true;
  vss::id_s snap;
  EXPECT_EQ(commit(&snap), vss::VSS_E_HOLD_WRITES_TIMEOUT);
  writer.join();
  EXPECT_EQ(read(file("data/f")), "after!");
  EXPECT_TRUE(names(_root + "/vss/copies").empty());
  std::unique_ptr<vss::backup_components_c> c;
  ASSERT_EQ(vss::CreateVssBackupComponents(&c), vss::VSS_OK);
  vss::snapshot_prop_s p;
  EXPECT_EQ(c->GetSnapshotProperties(snap, &p), vss::VSS_E_OBJECT_NOT_FOUND);
}

// A requester killed while it holds the volume never leaves it frozen: the
// change it held goes on when its connection goes.
TEST_F(vazed_hold_test, the_hold_of_a_killed_requester_ends_with_it) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t requester = ::fork();
  ASSERT_GE(requester, 0);
  if (requester == 0) {
    plat::filter_port_t port = nullptr;
    const std::string volume = "\\??\\C:\\";
    std::string m(4 + 4 + 1 + 2 + volume.size() + 4, '\0');
    const uint32_t cls = plat::capture::class_operation, code = plat::capture::op_hold_volume, limit = 600000;
    const uint16_t size = static_cast<uint16_t>(volume.size());
    std::memcpy(m.data(), &cls, 4);
    std::memcpy(m.data() + 4, &code, 4);
    m[8] = 1;
    std::memcpy(m.data() + 9, &size, 2);
    std::memcpy(m.data() + 11, volume.data(), volume.size());
    std::memcpy(m.data() + 11 + volume.size(), &limit, 4);
    unsigned char reply[8];
    uint32_t got = 0;
    const bool held =
        plat::FilterConnectCommunicationPort(plat::capture::port_name, 0, nullptr, 0, nullptr, &port) == 0 &&
        plat::FilterSendMessage(port, m.data(), uint32_t(m.size()), reply, sizeof reply, &got) == 0;
    const char c = held ? 1 : 0;
    [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 1);
  const pid_t writer = write_in_child("data/f", "after");
  EXPECT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(writer); }));
  ::kill(requester, SIGKILL);
  ::waitpid(requester, nullptr, 0);
  EXPECT_EQ(child_result(writer), 0);
  EXPECT_EQ(read(file("data/f")), "after");
}

}  // namespace
