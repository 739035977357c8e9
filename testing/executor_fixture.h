// A replica host with the scenario's two roots on two drives of its volume
// table: root 0 is "C:/" (drive C), root 1 is "D:/data" (drive D). Events are
// built here, applied through a real executor, and what the observers and the
// notifications received is recorded.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_neighbours.h"
#include "journal_exec/event_executor.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "utl/file_mode.h"
#include "utl/root_dir.h"

namespace executor_test {

// Sets up a replica host in a scratch directory, lets a test apply journal events to it and keeps
// what comes back. SetUp() builds a two-root configuration and installs a clock the test controls,
// then make_executor() ties an executor to them, with observed and notices as its outlets. A test
// builds events with write_ev() or create_ev(), applies them through ex, and compares the host
// files and the two records with what it expects. The executor acts as the host numbered here.
constexpr uint64_t replica = 2;
// Portable modes: a writable file, a read-only file, a directory.
constexpr uint32_t mode_file = 0x2 | 0x800 | 0x1000;
// Differs from mode_file only in lacking 0x1000: 0x802 against 0x1802.
constexpr uint32_t mode_readonly = 0x2 | 0x800;
constexpr uint32_t mode_dir = 0x1 | 0x800 | 0x1000 | 0x2000;

struct seen_s {
  int type;
  std::string name;
  uint16_t root;
  uint32_t length;
};

class recorder_c : public journal_observer_c {
 public:
  // Copies the fields out, so the record can be read after the event is gone.
  void update_on_success(journal_event_c* e, uint64_t) override {
    seen.push_back({e->type, e->get_name(), e->root_index, e->data_length});
  }
  // Each match adds 1: after events of types 0, 2 and 2, count(2) is 2.
  int count(int type) const {
    int n = 0;
    for (const seen_s& s : seen) n += s.type == type;
    return n;
  }
  std::vector<seen_s> seen;
};

struct notice_s {
  std::string id;
  std::vector<std::string> params;
};

// Global because the clock is installed as a plain function without state; a test moves time by
// assigning to it.
inline int64_t g_clock_ms = 1'800'000'000'000;
inline int64_t test_clock() { return g_clock_ms; }

class executor_fixture_c : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    SetUp_after_root();
  }
  // The rest of the set-up, for a test that prepares its host root first.
  void SetUp_after_root() {
    generic = generic_conf_test::shared_generic_conf();
    // An ASSERT leaves only this function, so a test that calls it directly should check for a
    // fatal failure before using ex.
    ASSERT_NE(generic, nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    // The temporary stream is closed at the end of the statement, so the table is on disk before
    // anything below can read it.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    plat::make_dirs(_root + "/drives/C");
    plat::make_dirs(_root + "/drives/D/data");
    conf = std::make_unique<scenario_conf_c>();
    while (conf->master_root_dir_count() < 2) ASSERT_NE(conf->add_root_dir("C:/master"), 0u);
    for (uint64_t h : {uint64_t{1}, replica}) {
      ASSERT_TRUE(conf->set_root_dir(0, h, root_dir_c("C:/")));
      ASSERT_TRUE(conf->set_root_dir(1, h, root_dir_c("D:/data")));
    }
    // The value survives from one test to the next, so it is put back before the executor is made.
    g_clock_ms = 1'800'000'000'000;
    plat::set_wall_clock(&test_clock);
    ex = make_executor();
  }
  void TearDown() override {
    // The executor holds raw pointers to observed and to this fixture. Members die in reverse
    // order, observed before ex, so the executor is ended here first.
    ex.reset();
    plat::set_wall_clock(nullptr);
    generic_conf_fixture_c::TearDown();
  }

  // A test may call this again for a fresh executor over the same configuration; both report into
  // the same records. In "ex = make_executor()" the new one exists before the old one ends, so
  // reset ex first if they must not overlap.
  std::unique_ptr<event_executor_c> make_executor() {
    auto e = std::make_unique<event_executor_c>(conf.get(), replica);
    e->add_observer(&observed);
    e->set_notify(&executor_fixture_c::record_notice, this);
    return e;
  }
  // self is the fixture pointer given to set_notify(); the two numbers are not kept.
  static void record_notice(void* self, uint32_t, uint64_t, const char* id, const std::vector<std::string>& params) {
    static_cast<executor_fixture_c*>(self)->notices.push_back({id, params});
  }
  // Turning a flag off stores "False" in the row, it does not clear it; only the replica's value
  // changes.
  void set_host_flag(uint32_t row, bool on) {
    ASSERT_TRUE(conf->set_host_data(row, replica, vkf_value_c(on ? "True" : "False")));
  }

  // Host paths of the two roots.
  std::string c_path(const std::string& rel) const { return _root + "/drives/C/" + rel; }
  // Includes the root's own folder: "a.txt" gives drives/D/data/a.txt under the host root.
  std::string d_path(const std::string& rel) const { return _root + "/drives/D/data/" + rel; }
  // A file that cannot be opened also reads as "", so use present() to tell it from an empty one.
  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // lstat does not follow links, so a dangling symbolic link counts as present.
  static bool present(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  // When lstat fails the zeroed structure comes back, with st_mode 0.
  static struct stat stat_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }

  // ---- events
  template <class E>
  static std::unique_ptr<E> named(const char* name, uint16_t root) {
    auto e = std::make_unique<E>();
    e->set_name(name);
    e->root_index = root;
    return e;
  }
  std::unique_ptr<write_event_c> write_ev(const char* name, uint16_t root, uint64_t offset, const std::string& data) {
    auto e = named<write_event_c>(name, root);
    e->type = 2;
    e->write_offset = offset;
    e->written_size = static_cast<uint32_t>(data.size());
    _buffers.push_back(data);
    e->data = reinterpret_cast<const unsigned char*>(_buffers.back().data());
    e->data_length = static_cast<uint32_t>(data.size());
    return e;
  }
  std::unique_ptr<create_event_c> create_ev(const char* name, uint16_t root, uint32_t mode) {
    auto e = named<create_event_c>(name, root);
    e->type = 0;
    e->mode = mode;
    return e;
  }

  // Declared before ex so that it is destroyed after it, since the executor keeps a raw pointer to
  // it.
  std::unique_ptr<scenario_conf_c> conf;
  std::unique_ptr<event_executor_c> ex;
  recorder_c observed;
  std::vector<notice_s> notices;
  std::vector<std::string> _buffers;
};

// The open flags of the descriptor this process holds on host_path (-1: none).
inline int open_flags_of(const std::string& host_path) {
  char want[PATH_MAX];
  // The links in /proc/self/fd show resolved paths, so host_path is resolved too before comparing;
  // a path that does not exist gives -1.
  if (!::realpath(host_path.c_str(), want)) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    // A number with no open descriptor fails readlink and is passed over; the lowest matching
    // descriptor wins.
    if (n <= 0 || std::string(link, size_t(n)) != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (info >> key)
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        // The kernel prints the flags in octal: "02001" becomes 1025, which is O_WRONLY | O_APPEND
        // on Linux x86.
        return int(std::stoul(octal, nullptr, 8));
      }
  }
  return -1;
}

}  // namespace executor_test
