// A scheduled period end to end in one process: capture's events go to the
// consolidator while the same changes are made to the master's snapshot; the
// replica journal manager applies the consolidated maps to a replica tree
// that equalled the period's start, which then equals the snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "event_item_spool.h"
#include "executor_fixture.h"
#include "fsmon/journal_consolidator.h"
#include "journal/journal_reader.h"
#include "journal_exec/base_journal_manager.h"
#include "replica_queue_observer.h"
#include "utl/packet_maker.h"

namespace executor_test {
namespace {

// Every entry below dir: relative path -> kind and content.
void list_tree(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  // Recurses with paths relative to dir, so trees under different host directories give the same
  // keys. A directory that cannot be opened adds nothing.
  DIR* d = ::opendir((dir + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    ::lstat((dir + "/" + r).c_str(), &st);
    // The kind comes from lstat, so a link to a directory is not descended into.
    if (S_ISDIR(st.st_mode)) {
      (*out)[r] = "dir";
      list_tree(dir, r, out);
    } else {
      std::ifstream in(dir + "/" + r, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      (*out)[r] = "file:" + s.str();
    }
  }
  ::closedir(d);
}

// Keeps three things in step: the snapshot, the events given to the consolidator and the replica
// tree. Each change helper alters the snapshot and reports the same change, so a test need not
// repeat it by hand.
class consolidated_replica_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    executor_fixture_c::SetUp();
    // Sizes are left at their defaults. The spool is declared before the consolidator and so
    // outlives it.
    consolidator = std::make_unique<std_journal_consolidator_c>(std_journal_consolidator_c::sizes_s{});
    consolidator->set_file_manipulator(&spool);
    replica_side = new replica_queue_observer_c(&spool);
    consolidator->set_observer(replica_side);
    // Two calls give the root indexes 0 and 1 that the helpers take as r.
    consolidator->add_root_dir();
    consolidator->add_root_dir();
  }
  void TearDown() override {
    // The consolidator has to go first, as the next line expects that no spool file outlives it.
    consolidator.reset();
    EXPECT_EQ(spool.files(), 0u);
    executor_fixture_c::TearDown();
  }

  // The master's snapshot of root r (engine path) and its host directory.
  static std::string snap(uint16_t r) { return "C:/snap" + std::to_string(r); }
  std::string snap_host(uint16_t r, const std::string& rel) const {
    return c_path("snap" + std::to_string(r) + "/" + rel);
  }
  // Replica tree of root r: root 0 keeps its files under "t", root 1 under "u".
  std::string replica_host(uint16_t r, const std::string& rel) const { return r == 0 ? c_path(rel) : d_path(rel); }
  // Puts the same content on both sides, which is the equal start the test depends on. rel needs a
  // directory part, since only the parent up to the last slash is created.
  void both(uint16_t r, const std::string& rel, const std::string& content) {
    for (const std::string& p : {snap_host(r, rel), replica_host(r, rel)}) {
      plat::make_dirs(p.substr(0, p.rfind('/')));
      std::ofstream(p, std::ios::binary) << content;
    }
  }

  template <class E>
  E* event(uint8_t type, const std::string& name) {
    auto* e = new E;
    e->clear();
    e->type = type;
    // Ids rise by one per event in call order, so the order of the helper calls is the order of
    // the period.
    e->event_id = ++id;
    e->time = 1700000000;
    e->set_name(name.c_str());
    // The fixture keeps every event until it is destroyed, because the consolidator is handed bare
    // pointers.
    events.emplace_back(e);
    return e;
  }
  void give(journal_event_c* e, uint16_t r) { consolidator->add_event(e, r, e->get_name(), nullptr); }

  // Each change is made to the snapshot and given to the consolidator.
  void write(uint16_t r, const std::string& rel, uint64_t offset, const std::string& data) {
    const std::string p = snap_host(r, rel);
    // Opening for both reading and writing keeps the old content but fails on a missing file; the
    // next line then creates it empty and opens it again.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) std::ofstream(p, std::ios::binary).close(), f.open(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.close();
    // The event carries only offset and length, no bytes, so the content has to be fetched from
    // the snapshot when the maps are sent.
    auto* e = event<write_event_c>(jtype::write, rel);
    e->write_offset = offset;
    e->written_size = static_cast<uint32_t>(data.size());
    give(e, r);
    written += data.size();
  }
  void truncate(uint16_t r, const std::string& rel, uint64_t size) {
    ASSERT_EQ(::truncate(snap_host(r, rel).c_str(), static_cast<off_t>(size)), 0);
    auto* e = event<truncate_event_c>(jtype::truncate, rel);
    e->new_length = size;
    give(e, r);
  }
  void create(uint16_t r, const std::string& rel, bool dir) {
    if (dir) ASSERT_TRUE(plat::make_dirs(snap_host(r, rel)));
    else std::ofstream(snap_host(r, rel), std::ios::binary).close();
    auto* e = event<create_event_c>(jtype::create, rel);
    e->mode = dir ? 0xB7801 : 0x2;
    give(e, r);
  }
  void remove(uint16_t r, const std::string& rel, bool dir) {
    ASSERT_EQ(dir ? ::rmdir(snap_host(r, rel).c_str()) : ::unlink(snap_host(r, rel).c_str()), 0);
    auto* e = event<remove_event_c>(jtype::remove, rel);
    e->directory = dir ? 1 : 0;
    give(e, r);
  }
  void rename(uint16_t r, const std::string& from, const std::string& to, bool dir) {
    ASSERT_EQ(::rename(snap_host(r, from).c_str(), snap_host(r, to).c_str()), 0);
    auto* e = event<rename_event_c>(jtype::rename, from);
    e->set_second_name(to.c_str(), r);
    e->directory = dir ? 1 : 0;
    // A rename goes in with both paths, here always within one root, and so does not pass through
    // give().
    consolidator->add_two_path_event(e, r, from.c_str(), r, to.c_str(), nullptr);
  }

  // Packs a map as its sender does and applies it as a received journal.
  void apply(journal_consolidate_content_map_c* map, int n) {
    std::string out;
    ASSERT_TRUE(pack_map_as_journal(map, &out));
    // Each map gets a file of its own, numbered by its position, so no journal overwrites an
    // earlier one.
    const std::string rel = "in/" + std::to_string(n) + ".jnl";
    plat::make_dirs(_root + "/drives/C/in");
    std::ofstream(_root + "/drives/C/" + rel, std::ios::binary) << out;
    carried += out.size();
    base_journal_manager_c manager(conf.get(), replica);
    standard_journal_reader_c reader(("C:/" + rel).c_str());
    // Neither a break point nor a list of ids is given, so the whole journal is applied.
    EXPECT_TRUE(manager._execute_journal(ex.get(), &reader, nullptr, nullptr, 0, false)) << "map " << n;
  }

  spool_manipulator_c spool{[this](const std::string& rel) { return c_path(rel); }};
  std::unique_ptr<std_journal_consolidator_c> consolidator;
  replica_queue_observer_c* replica_side = nullptr;
  std::vector<std::unique_ptr<journal_event_c>> events;
  uint64_t id = 0;
  uint64_t written = 0;
  uint64_t carried = 0;
};

TEST_F(consolidated_replica_test, PeriodUnderTwoRootsReachesTheReplicaAsTheSnapshot) {
  // The 500 writes below start under 9000 and are 64 bytes long, so they end at 9063 at the latest
  // and this file keeps its length of 10000.
  both(0, "t/a", std::string(10000, 'a'));
  both(0, "t/b", "0123456789");
  both(0, "t/dir/c", "cccc");
  both(1, "u/x", "xxxx");
  both(1, "u/gone", "g");
  ASSERT_TRUE(plat::make_dirs(snap_host(1, "u/deep/er")));
  ASSERT_TRUE(plat::make_dirs(d_path("u/deep/er")));

  // The period: one file written many times, a truncation, created, removed
  // and renamed items, and a nested path under the second root.
  for (int i = 0; i < 500; ++i) write(0, "t/a", uint64_t(i * 37 % 9000), std::string(64, char('A' + i % 26)));
  truncate(0, "t/b", 5);
  create(0, "t/new", false);
  write(0, "t/new", 0, std::string(3000, 'n'));
  // Created, written and removed within the period, so it must appear on neither side at the end.
  create(0, "t/tmp", false);
  write(0, "t/tmp", 0, "temporary");
  remove(0, "t/tmp", false);
  // The file is written under the directory's old name and the directory is renamed afterwards;
  // the replica must end with t/nd2/f and without t/nd.
  create(0, "t/nd", true);
  create(0, "t/nd/f", false);
  write(0, "t/nd/f", 0, "in a new directory");
  rename(0, "t/nd", "t/nd2", true);
  rename(0, "t/dir/c", "t/c2", false);
  // Starts inside the four old bytes and runs past them, so the file grows to eight: "xxXXXXXX".
  write(1, "u/x", 2, "XXXXXX");
  create(1, "u/deep/er/y", false);
  write(1, "u/deep/er/y", 0, "nested");
  remove(1, "u/gone", false);

  auto* mark = event<usr_event_c>(jtype::user, "consistency bookmark");
  mark->user_type = 4;
  // The bookmark belongs to no root and has no path. The period must count as complete before its
  // maps are sent.
  consolidator->add_event(mark, 0xFFFF, nullptr, nullptr);
  ASSERT_TRUE(consolidator->is_bookmark_reached());

  kept_maps_c maps;
  // The snapshot directories are given in the order of the root indexes.
  ASSERT_TRUE(consolidator->send(&maps, {snap(0), snap(1)}, nullptr, &replica_side->queue));
  ASSERT_FALSE(maps.maps.empty());
  // Maps are applied in the order in which they were sent.
  for (size_t i = 0; i < maps.maps.size(); ++i) apply(maps.maps[i].get(), int(i));
  // Emptied here so that queued items do not still hold spool files when TearDown counts them.
  replica_side->queue.clear();

  for (uint16_t r : {0, 1}) {
    std::map<std::string, std::string> want, got;
    // Only the "t" or "u" subtree is compared, because the drive also holds the snapshots and the
    // received journals.
    list_tree(c_path("snap" + std::to_string(r)), r == 0 ? "t" : "u", &want);
    list_tree(r == 0 ? c_path("") : d_path(""), r == 0 ? "t" : "u", &got);
    EXPECT_EQ(got, want) << "root " << r;
  }
  // 500 writes of 64 bytes to one file travel as its changed blocks once.
  EXPECT_GT(written, 32000u);
  // The bound is all of t/a once, the 3000 bytes of t/new and 100 for the small files: 13100. The
  // writes add up to 35039 bytes, so the half checked next is 17519.
  EXPECT_LT(consolidator->data_bytes_sent(), 10000u + 3000u + 100u);
  EXPECT_LT(consolidator->data_bytes_sent(), written / 2);
}

}  // namespace
}  // namespace executor_test
