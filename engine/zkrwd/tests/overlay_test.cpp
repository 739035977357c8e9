// A replica root covered by the rewind overlay through the engine's mounts and
// the daemon on one host root: what the test writes lands in the overlay and
// is gone when it is uncovered, the root as it was before by content, type,
// mode and time; a connection that ends uncovers its roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host_root_fixture.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "platform/filter_port.h"
#include "platform/host_root.h"
#include "platform/tree_copy.h"
#include "platform/wintoken.h"
#include "replica_task_conf.h"
#include "replica_tasks/rep_zkrw_man.h"
#include "replica_tasks/zkrw_manager.h"
#include "utl/message_store.h"
#include "wait_for.h"
#include "zkrwd/daemon.h"

namespace {

namespace fs = std::filesystem;

// Each entry below a directory: type, mode, modification time and content
// (or link target).
std::map<std::string, std::string> tree_state(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_nlink << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " ";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      s << in.rdbuf();
    } else if (S_ISLNK(st.st_mode)) {
      s << fs::read_symlink(it->path()).string();
    }
    out[fs::relative(it->path(), dir).string()] = s.str();
  }
  return out;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class overlay_test : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    root = _root + "/drives/C/data";
    plat::make_dirs(root + "/sub");
    plat::make_dirs(_root + "/drives/C/spool");
    write_file(root + "/a.txt", "alpha");
    write_file(root + "/b.txt", "bravo bravo");
    write_file(root + "/sub/c.txt", "charlie");
    ::chmod((root + "/b.txt").c_str(), 0640);
    fs::create_symlink("a.txt", root + "/link");
    fs::create_hard_link(root + "/sub/c.txt", root + "/hard");
    plat::reset_process_token();
    notifier_c::init(true, false, nullptr);
    conf = std::make_unique<task_conf_c>();
    ASSERT_TRUE(notifier_c::_inst().add_scenario(*conf->get(), 2));
    std::string why;
    ASSERT_TRUE(daemon.start(&why)) << why;
  }
  void TearDown() override {
    daemon.stop();
    zkrw_manager_c& z = zkrw_manager_c::instance();
    for (uint32_t id : z.subject_ids()) z.rw_subject_destroy(id);
    for (const std::string& left : zkrwd::leftover_overlays()) ::umount2(left.c_str(), MNT_DETACH);
    notifier_c::done();
    conf.reset();
    host_root_fixture::TearDown();
  }
  // What a test application does to the covered root.
  void change_everything() {
    write_file(root + "/new.txt", "created");
    std::ofstream(root + "/a.txt", std::ios::app) << " appended";
    ASSERT_EQ(::truncate((root + "/b.txt").c_str(), 3), 0);
    fs::rename(root + "/sub/c.txt", root + "/sub/d.txt");
    fs::remove(root + "/link");
    fs::remove(root + "/hard");
    ::chmod((root + "/a.txt").c_str(), 0600);
    plat::make_dirs(root + "/tree/x/y");
    write_file(root + "/tree/x/y/z.bin", std::string(100000, 'z'));
  }
  std::vector<std::string> filed_ids() {
    std::vector<std::string> out;
    for (const auto& n : ha_test::listed()) out.push_back(n.id);
    return out;
  }
  std::string root;
  std::unique_ptr<task_conf_c> conf;
  zkrwd::daemon_c daemon;
};

// Each backend, chosen by the daemon's setting.
class backend_test : public overlay_test, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    overlay_test::SetUp();
    plat::make_dirs(_root + "/zkrwd");
    std::ofstream(_root + "/zkrwd/settings.cfg") << "backend = " << GetParam() << "\n";
    ASSERT_EQ(zkrwd::daemon_c::backend(), GetParam());
  }
  bool overlay() const { return std::string(GetParam()) == "overlay"; }
};
INSTANTIATE_TEST_SUITE_P(each, backend_test, ::testing::Values("overlay", "copy"));

TEST_P(backend_test, everything_written_under_a_covered_root_is_gone_when_uncovered) {
  const auto before = tree_state(root);
  rep_zkrw_man_c mounts(conf->get(), 2);
  ASSERT_TRUE(mounts.mount("C:\\data", "C:\\spool"));
  // Mounting again gives a new subject and directory over the same root.
  ASSERT_TRUE(mounts.mount("C:\\data", "C:\\spool"));
  EXPECT_EQ(mounts.mount_count(), 1u);
  EXPECT_EQ(daemon.subject_count(), 1u);
  const std::string dir = mounts.overlay_of("C:\\data");
  const std::string overlay_host = _root + "/drives/C/spool/ZKRW/" + dir.substr(dir.rfind('/') + 1);
  change_everything();
  {
    std::ifstream a(root + "/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "alpha appended") << "the changes show at the root";
  }
  EXPECT_TRUE(fs::exists(root + "/tree/x/y/z.bin"));
  EXPECT_FALSE(fs::exists(root + "/sub/c.txt"));
  if (overlay())
    EXPECT_TRUE(fs::exists(overlay_host + "/data/new.txt")) << "the writes land in the overlay";
  else
    EXPECT_TRUE(fs::exists(overlay_host + "/data/sub/c.txt")) << "the copy of the root";

  ASSERT_TRUE(mounts.unmount_all());
  EXPECT_EQ(daemon.subject_count(), 0u);
  EXPECT_EQ(tree_state(root), before);
  EXPECT_FALSE(fs::exists(overlay_host + "/data"));
  EXPECT_FALSE(fs::exists(overlay_host + "/cm"));
  EXPECT_TRUE(zkrwd::leftover_overlays().empty());
  for (const std::string& id : filed_ids()) EXPECT_NE(id.substr(0, 2), "ER") << id;
}

TEST_F(overlay_test, a_busy_overlay_is_not_reported_removed) {
  const auto before = tree_state(root);
  rep_zkrw_man_c mounts(conf->get(), 2);
  ASSERT_TRUE(mounts.mount("C:\\data", "C:\\spool"));
  const int held = ::open((root + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(mounts.unmount_all()) << "a stop reported done must leave the root as it was";
  const std::vector<std::string> ids = filed_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "ER00135"), ids.end());
  EXPECT_EQ(daemon.subject_count(), 1u) << "never detached lazily";
  ::close(held);
  // The subject the failed stop left with the control is stopped again.
  zkrw_manager_c& z = zkrw_manager_c::instance();
  for (uint32_t id : z.subject_ids()) {
    EXPECT_EQ(z.rw_subject_stop(id), 0u);
    EXPECT_EQ(z.rw_subject_destroy(id), 0u);
  }
  EXPECT_EQ(tree_state(root), before);
}

TEST_F(overlay_test, a_start_the_daemon_refuses_leaves_nothing) {
  fs::create_directory_symlink(root, _root + "/drives/C/linked");
  rep_zkrw_man_c mounts(conf->get(), 2);
  EXPECT_FALSE(mounts.mount("C:\\linked", "C:\\spool")) << "a source reached through a link";
  EXPECT_FALSE(mounts.mount("C:\\data", "C:\\data\\spool")) << "a spool inside the source";
  // A line break would cut the subject's record at a neighbour's name.
  plat::make_dirs(_root + "/drives/C/da\nta");
  EXPECT_FALSE(mounts.mount("C:\\da\nta", "C:\\spool")) << "a control character in a name";
  EXPECT_EQ(mounts.mount_count(), 0u);
  EXPECT_EQ(daemon.subject_count(), 0u);
  EXPECT_TRUE(zkrwd::leftover_overlays().empty());
  for (const std::string& id : filed_ids()) EXPECT_TRUE(id == "ER00138" || id == "ER00139") << id;
}

TEST_P(backend_test, an_engine_that_goes_away_leaves_its_roots_uncovered) {
  const auto before = tree_state(root);
  auto engine = std::make_unique<zkrw_manager_c>();
  engine->set_error_callback([](void*, const message_c&, uint32_t, uint32_t) {}, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(engine->rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\1", &id), 0u);
  ASSERT_EQ(engine->rw_subject_start(id), 0u);
  change_everything();
  // A process still holds a file in the overlay: the daemon waits for it.
  const int held = ::open((root + "/new.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  engine.reset();
  if (overlay()) {
    ASSERT_TRUE(ha_test::wait_for([&] { return daemon.queued_messages() > 0; }));
    EXPECT_EQ(daemon.subject_count(), 1u);
  }
  ::close(held);
  ASSERT_TRUE(ha_test::wait_for([&] { return daemon.subject_count() == 0; }));
  EXPECT_EQ(tree_state(root), before);
}

// One root is covered once: a second engine's cover would be undone by the
// first one's stop (the overlay on top unmounted, the copy put back).
TEST_P(backend_test, a_root_another_engine_covers_is_refused) {
  const auto before = tree_state(root);
  zkrw_manager_c first, second;
  for (zkrw_manager_c* e : {&first, &second})
    e->set_error_callback([](void*, const message_c&, uint32_t, uint32_t) {}, nullptr);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(first.rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\1", &a), 0u);
  ASSERT_EQ(first.rw_subject_start(a), 0u);
  ASSERT_EQ(second.rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\2", &b), 0u);
  EXPECT_NE(second.rw_subject_start(b), 0u);
  EXPECT_EQ(daemon.subject_count(), 1u);
  change_everything();
  EXPECT_EQ(first.rw_subject_stop(a), 0u);
  EXPECT_EQ(tree_state(root), before);
  EXPECT_TRUE(zkrwd::leftover_overlays().empty());
  // Uncovered, the root can be covered again.
  EXPECT_EQ(second.rw_subject_start(b), 0u);
  EXPECT_EQ(second.rw_subject_stop(b), 0u);
  for (auto [e, id] : {std::pair{&first, a}, std::pair{&second, b}}) EXPECT_EQ(e->rw_subject_destroy(id), 0u);
}

// Only a busy overlay is waited for when the engine goes away: a stop that
// fails for good is given up with its message, and the subject's record stays
// for a daemon that starts to finish.
TEST_F(overlay_test, a_root_that_cannot_be_restored_is_given_up_when_the_engine_goes_away) {
  plat::make_dirs(_root + "/zkrwd");
  std::ofstream(_root + "/zkrwd/settings.cfg") << "backend = copy\n";
  auto engine = std::make_unique<zkrw_manager_c>();
  engine->set_error_callback([](void*, const message_c&, uint32_t, uint32_t) {}, nullptr);
  uint32_t id = 0;
  ASSERT_EQ(engine->rw_subject_create("C:\\data", "C:\\spool\\ZKRW\\1", &id), 0u);
  ASSERT_EQ(engine->rw_subject_start(id), 0u);
  ASSERT_EQ(daemon.subject_count(), 1u);
  // The copy the restore needs goes.
  fs::remove_all(_root + "/drives/C/spool/ZKRW/1/data");
  engine.reset();
  ASSERT_TRUE(ha_test::wait_for([&] { return daemon.subject_count() == 0; }));
  EXPECT_GT(daemon.queued_messages(), 0u);
  EXPECT_FALSE(fs::is_empty(_root + "/zkrwd/subjects"));
}

// The copy backend restores the directory it copied, reached as it was
// opened at the start: a link put in place of the root leads nowhere.
TEST_F(overlay_test, a_link_put_in_place_of_a_copied_root_is_not_followed_by_its_restore) {
  plat::make_dirs(_root + "/zkrwd");
  std::ofstream(_root + "/zkrwd/settings.cfg") << "backend = copy\n";
  const auto before = tree_state(root);
  const std::string victim = _root + "/drives/C/victim", moved = _root + "/drives/C/moved";
  plat::make_dirs(victim);
  write_file(victim + "/own.txt", "not the scenario's");
  const auto victim_before = tree_state(victim);
  rep_zkrw_man_c mounts(conf->get(), 2);
  ASSERT_TRUE(mounts.mount("C:\\data", "C:\\spool"));
  change_everything();
  fs::rename(root, moved);
  fs::create_directory_symlink(victim, root);
  EXPECT_TRUE(mounts.unmount_all());
  EXPECT_EQ(tree_state(victim), victim_before);
  EXPECT_EQ(tree_state(moved), before);
}

// Another process may hold the folder of named events for a while: the
// daemon answers and keeps its messages meanwhile, its lock never waiting on
// that folder.
TEST_F(overlay_test, a_request_is_answered_while_the_named_events_folder_is_held) {
  const int held = ::open(plat::host_path("named_events/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int err = 0;
  const int port = plat::connect_seqpacket(plat::filter_port_socket(zkrw_wire::port_name), &err);
  ASSERT_GE(port, 0) << std::strerror(err);
  const uint32_t unknown_kind = 99;
  std::vector<unsigned char> answer;
  // A generous bound: the answer is due at once, the bound only ends a hang.
  EXPECT_TRUE(plat::seqpacket_exchange(port, &unknown_kind, sizeof unknown_kind, &answer, nullptr, &err, 60000))
      << std::strerror(err);
  EXPECT_EQ(answer.size(), 4u);
  ::flock(held, LOCK_UN);
  ::close(held);
  EXPECT_EQ(daemon.queued_messages(), 1u);
  ::close(port);
}

TEST_F(overlay_test, a_restarted_daemon_uncovers_a_root_left_covered) {
  daemon.stop();
  const std::string spool = _root + "/drives/C/spool/left";
  plat::make_dirs(spool + "/data");
  plat::make_dirs(spool + "/cm");
  const std::string options = "lowerdir=" + root + ",upperdir=" + spool + "/data,workdir=" + spool + "/cm";
  ASSERT_EQ(::mount("overlay", root.c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
  write_file(root + "/left.txt", "x");
  ASSERT_EQ(zkrwd::leftover_overlays().size(), 1u);
  zkrwd::daemon_c again;
  std::string why;
  ASSERT_TRUE(again.start(&why)) << why;
  EXPECT_TRUE(zkrwd::leftover_overlays().empty());
  EXPECT_FALSE(fs::exists(root + "/left.txt"));
  again.stop();
}

TEST_F(overlay_test, a_restore_a_crash_cut_short_is_finished_by_the_next_daemon) {
  daemon.stop();
  const auto before = tree_state(root);
  // What a daemon leaves when it dies restoring: its record and the copy.
  const std::string copy = _root + "/drives/C/spool/ZKRW/9/data";
  plat::make_dirs(copy);
  ASSERT_TRUE(plat::copy_tree(root, copy));
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  const int64_t since = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  change_everything();
  plat::make_dirs(_root + "/zkrwd/subjects");
  std::ofstream(_root + "/zkrwd/subjects/1-1") << "source=" << root << "\ncopy=" << copy << "\nsince=" << since << "\n";
  zkrwd::daemon_c again;
  std::string why;
  ASSERT_TRUE(again.start(&why)) << why;
  EXPECT_EQ(tree_state(root), before);
  EXPECT_FALSE(fs::exists(_root + "/zkrwd/subjects/1-1"));
  again.stop();
}

// A record names its root as written: a name that ends in a blank is not its
// neighbour without one.
TEST_F(overlay_test, a_left_restore_of_a_root_whose_name_ends_in_a_blank_restores_that_root) {
  daemon.stop();
  const std::string blank = root + " ", copy = _root + "/drives/C/spool/ZKRW/9/data";
  plat::make_dirs(copy);
  ASSERT_TRUE(plat::copy_tree(root, copy));
  ASSERT_TRUE(plat::copy_tree(root, blank));
  write_file(root + "/neighbour.txt", "the neighbour's own");
  const auto neighbour = tree_state(root);
  write_file(blank + "/created.txt", "gone by the restore");
  plat::make_dirs(_root + "/zkrwd/subjects");
  std::ofstream(_root + "/zkrwd/subjects/1-1") << "source=" << blank << "\ncopy=" << copy << "\nsince=0\n";
  zkrwd::daemon_c again;
  std::string why;
  ASSERT_TRUE(again.start(&why)) << why;
  EXPECT_EQ(tree_state(root), neighbour);
  EXPECT_EQ(tree_state(blank), tree_state(copy));
  again.stop();
}

}  // namespace
