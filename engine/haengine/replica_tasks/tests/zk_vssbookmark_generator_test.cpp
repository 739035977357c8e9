#include "replica_tasks/zk_vssbookmark_generator.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <fstream>
#include <sstream>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "named_event/vss_bookmark_provider.h"
#include "platform/volumes.h"
#include "wait_for.h"

namespace zkvss {
namespace vss = plat::vss;

namespace {

const vss::id_s sp_writer{0xDA452614, 0x4858, 0x5E53, {0xA5, 0x12, 0x38, 0xAA, 0xB2, 0x5C, 0x61, 0xAD}};
const vss::id_s absent_writer{0x01020304, 5, 6, {7, 8, 9, 10, 11, 12, 13, 14}};

class recording_vss_logger : public IVssLogger {
 public:
  void Trace(int level, const char* format, ...) override {
    char buf[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    lines += buf;
    lines += "\n";
  }
  std::string lines;
};

struct bookmark_seen_s {
  int runs = 0;
  bool requestor_event_during_routine = true;
  int finished_copies_during_routine = -1;
  std::string root;
};

int finished_bookmark_copies(const std::string& root) {
  int n = 0;
  if (DIR* d = ::opendir((root + "/vss/copies").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::string(e->d_name).find(".part") == std::string::npos) ++n;
    ::closedir(d);
  }
  return n;
}

uint32_t record_routine(BookmarkInfo* info) {
  auto* seen = static_cast<bookmark_seen_s*>(info->context);
  ++seen->runs;
  plat::named_event_c probe;
  seen->requestor_event_during_routine = probe.open_existing(plat::bookmark_requestor_event);
  seen->finished_copies_during_routine = finished_bookmark_copies(seen->root);
  return 0;
}

}  // namespace

class zk_vssbookmark_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\n";
    plat::make_dirs(_root + "/drives/C/data");
    plat::make_dirs(_root + "/vss");
    std::ofstream(_root + "/vss/writers.cfg")
        << "writer\tname=SharePoint Services Writer\tclass=" << sp_writer.text()
        << "\tinstance={11111111-2222-3333-4444-555555555555}\n"
        << "component\tname=Farm\tfile=C:\\data\\farm.mdf\n";
    std::ofstream(_root + "/vss/calls.log");
    plat::register_vss_bookmark_provider(60000);
    _seen.root = _root;
  }
  void TearDown() override {
    plat::unregister_vss_bookmark_provider();
    host_root_fixture::TearDown();
  }
  std::string calls() const {
    std::ifstream in(_root + "/vss/calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bookmark_seen_s _seen;
};

TEST_F(zk_vssbookmark_test, the_routine_runs_while_the_provider_holds_the_commit) {
  BookmarkInfo info{7, "before upgrade", &_seen};
  ASSERT_TRUE(GenerateVssBookmark(sp_writer, info, &record_routine));
  EXPECT_EQ(_seen.runs, 1);
  EXPECT_FALSE(_seen.requestor_event_during_routine);  // only while the volumes were added
  EXPECT_EQ(_seen.finished_copies_during_routine, 0);  // the commit waited for the done event
  plat::named_event_c probe;
  EXPECT_FALSE(probe.open_existing(plat::bookmark_requestor_event));
  EXPECT_EQ(finished_bookmark_copies(_root), 0);  // the backup-context copy went with the requestor
  int exists = 0, no_volume = 1;
  ASSERT_TRUE(CVssBookmarkRequestor::CheckWriterExisted(sp_writer, &exists, &no_volume));
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(no_volume, 0);
  ASSERT_TRUE(CVssBookmarkRequestor::CheckWriterExisted(absent_writer, &exists, &no_volume));
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(no_volume, 1);
}

// Bad arguments fail before any VSS call; an absent writer fails with its
// text; a provider that never signals leaves the bookmark untaken but released.
TEST_F(zk_vssbookmark_test, failures_before_and_after_the_vss_calls) {
  struct case_s {
    const char* what;
    std::string name;
    BookmarkRoutine routine;
    vss::id_s writer;
    bool silent_provider;
    bool vss_called;
    const char* text;
  };
  const case_s cases[] = {
      {"empty name", "", &record_routine, sp_writer, false, false, nullptr},
      {"null routine", "b", nullptr, sp_writer, false, false, nullptr},
      {"all-zero writer", "b", &record_routine, vss::id_s(), false, false, nullptr},
      {"unknown writer", "b", &record_routine, absent_writer, false, true,
       "Selected writer could not be found in this system"},
      {"provider never signals", "b", &record_routine, sp_writer, true, true, "bookmark not taken, rc=258"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(_root + "/vss/calls.log", std::ios::trunc);
    if (c.silent_provider)
      vss::register_provider(vss::bookmark_provider_id(), [](const vss::id_s&, const std::vector<std::string>&) {
        return vss::VSS_OK;
      });
    _seen.runs = 0;
    recording_vss_logger log;
    const BookmarkInfo info{1, c.name, &_seen};
    bool ok;
    bool done_set = false;
    {
      CVssBookmarkGenerator g(&log);
      g.SetWaitSlice(5);
      ok = g.SetBookmarkInfo(&info) && g.SetBookmarkRoutine(c.routine) && g.SetBookmarkVssWriter(c.writer) &&
           g.GenerateBookmark();
      plat::named_event_c done;
      if (!g.Requestor()->SnapshotSetId().is_null() &&
          done.open_existing("Global\\" + g.Requestor()->SnapshotSetId().text() + "_DONE"))
        done_set = done.is_set();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(_seen.runs, 0);
    EXPECT_EQ(!calls().empty(), c.vss_called) << calls();
    if (c.text) {
      EXPECT_NE(log.lines.find(c.text), std::string::npos) << log.lines;
    }
    EXPECT_EQ(done_set, c.silent_provider);  // the provider is released even when it never signalled
    if (!c.vss_called) {
      EXPECT_FALSE(GenerateVssBookmark(c.writer, info, c.routine));
    }
    if (c.silent_provider) plat::register_vss_bookmark_provider(60000);
  }
}

}  // namespace zkvss

namespace zkvss {
namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's main thread sleeps in a futex (a mutex wait).
bool main_thread_in_futex(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  return (in >> nr) && nr == SYS_futex;
}

}  // namespace

// Two bookmarks of two processes: the second adds its volumes only once the
// first has prepared its set and let the global mutex go.
TEST_F(zk_vssbookmark_test, two_processes_prepare_their_sets_one_after_the_other) {
  const std::string log = _root + "/peers.log";
  plat::named_event_c release;
  ASSERT_TRUE(release.open("Global\\release_a", plat::event_reset_e::manual));
  ha_test::launch_s launch;
  launch.program = VSS_BOOKMARK_PEER_PATH;
  launch.root = _root;
  launch.args = {"a", log, "hold"};
  ha_test::process_c first = ha_test::spawn(launch);
  ASSERT_TRUE(ha_test::wait_for([&] { return file_text(log).find("a holds") != std::string::npos; }))
      << first.output();
  launch.args = {"b", log};
  launch.append_output = true;
  ha_test::process_c second = ha_test::spawn(launch);
  ASSERT_TRUE(ha_test::wait_for([&] {
    return file_text(log).find("b preparing") != std::string::npos && main_thread_in_futex(second.pid());
  })) << second.output();
  EXPECT_EQ(file_text(log).find("b holds"), std::string::npos);
  ASSERT_TRUE(release.set());
  EXPECT_EQ(first.wait(), 0) << first.output();
  EXPECT_EQ(second.wait(), 0) << second.output();
  EXPECT_EQ(file_text(log), "a preparing\na holds\nb preparing\na prepared\nb holds\nb prepared\n");
}

}  // namespace zkvss
