#include "storage_utilities/volume_snapshot_man.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fault_fs.h"
#include "remove_tree.h"
#include "text_files.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "vss_fixture.h"

namespace {


// Shadow copies in memory: each creation gets the next time the test set.
class memory_snapshot_c : public volume_snapshot_c {
 public:
  struct copy_s {
    std::string set, volume, mount;
    int64_t time = 0;
    bool exposed = false;
  };
  struct state_s {
    std::map<std::string, copy_s> copies;
    std::vector<std::string> calls;
    int64_t next_time = 100;
    int serial = 0;
    bool available = true;
    bool fail_delete = false;
    bool fail_queries = false;  // VSS cannot be initialised
    uint32_t storage_mb = 0;
  };
  explicit memory_snapshot_c(state_s* s) : _s(s) {}
  bool is_available() override { return _s->available; }
  bool set_storage_association(string_list_c*, const char* storage, uint32_t size_mb) override {
    _s->calls.push_back(std::string("storage ") + storage);
    _s->storage_mb = size_mb;
    return true;
  }
  bool create_snapshot_set(string_list_c* volumes, char* set_id, ptr_string_list_c* snapshots,
                           ptr_list_ct<vss_n::vsm_writer_info_c>*) override {
    char set[64];
    std::snprintf(set, sizeof set, "{AAAAAAAA-0000-0000-0000-%012X}", ++_s->serial);
    std::strcpy(set_id, set);
    for (const char* v = volumes->first_string(); v; v = volumes->next_string()) {
      char id[64];
      std::snprintf(id, sizeof id, "{bbbbbbbb-0000-0000-0000-%012x}", ++_s->serial);
      _s->copies[id] = copy_s{set, v, "", _s->next_time, false};
      snapshots->append(v, ::strdup(id));
    }
    _s->calls.push_back("create");
    return true;
  }
  bool mount_snapshot(const char* id, const char* dir) override {
    _s->calls.push_back(std::string("mount ") + id);
    auto it = _s->copies.find(id);
    if (it == _s->copies.end()) return false;
    it->second.exposed = true;
    it->second.mount = dir;
    return true;
  }
  bool unmount_snapshot(const char* id) override {
    _s->calls.push_back(std::string("unmount ") + id);
    auto it = _s->copies.find(id);
    if (it == _s->copies.end()) return false;
    it->second.mount.clear();
    return true;
  }
  // A copy VSS does not know counts as deleted.
  bool delete_snapshot(const char* id) override {
    _s->calls.push_back(std::string("delete ") + id);
    if (_s->fail_delete) return false;
    _s->copies.erase(id);
    return true;
  }
  bool get_snapshot_properties(const char* id, vss_snapshot_props_s* p) override {
    auto it = _s->copies.find(id);
    if (_s->fail_queries || it == _s->copies.end()) return false;
    p->snapshot_set_id = it->second.set;
    p->volume_path = it->second.volume;
    p->creation_time = it->second.time;
    p->exposed = it->second.exposed;
    p->mount_path = it->second.mount;
    return true;
  }
  bool get_snapshot_device(const char*, char*, uint32_t) override { return false; }
  bool select_writers(ptr_list_ct<vss_n::vsm_writer_info_c>*, bool, bool) override { return false; }
  const char* get_last_error() override { return ""; }
  void set_backup_type(int32_t) override {}
  bool list_all_snapshots(std::vector<shadow_copy_summary_s>*) override { return false; }

 private:
  state_s* _s;
};

class SnapshotDb : public vss_fixture {
 protected:
  void SetUp() override {
    vss_fixture::SetUp();
    _db_base = _root + "/dbase";
    configure("SnapshotDBPath = " + _db_base + "\n");
    _db = _db_base + "/snap_db";
  }
  std::unique_ptr<volume_snapshot_man_c> manager(uint32_t scenario = 7, uint32_t keep = 0) {
    auto m = std::make_unique<volume_snapshot_man_c>(new memory_snapshot_c(&_vss), scenario, "Scenario");
    EXPECT_TRUE(m->prepare(nullptr, nullptr, 0, keep));
    return m;
  }
  // One set of the volumes at the given time; its snapshot ids.
  std::vector<std::string> take(volume_snapshot_man_c& m, int64_t time, uint32_t type,
                                std::initializer_list<const char*> volumes = {"C:\\"}) {
    _vss.next_time = time;
    string_list_c vols;
    fill(vols, volumes);
    ptr_string_list_c ids;
    EXPECT_TRUE(m.create_snapshot(&vols, "Suspend", type, &ids));
    std::vector<std::string> out;
    for (const void* p = ids.first(); p; p = ids.next()) out.emplace_back(static_cast<const char*>(p));
    free_snapshot_list(&ids);
    return out;
  }
  bool has_record(const std::string& id) { return ::access((_db + "/" + id + ".xml").c_str(), F_OK) == 0; }
  std::vector<int64_t> times_of(volume_snapshot_man_c& m, uint32_t scenario) {
    snapshot_info_list_c sets;
    EXPECT_TRUE(m.list_scenario_snapshot_sets(&sets, scenario));
    std::vector<int64_t> out;
    for (snapshot_info_s* r = sets.first(); r; r = sets.next(r)) out.push_back(r->time);
    return out;
  }
  void write_record(const std::string& name, const std::string& text) { std::ofstream(_db + "/" + name) << text; }

  memory_snapshot_c::state_s _vss;
  std::string _db_base, _db;
};

TEST_F(SnapshotDb, TheDirectoryJoinsTheConfiguredPath) {
  plat::make_dirs(_root + "/drives/D");
  struct row {
    const char* configured;  // null: none
    std::string dir;
    std::string made;  // host directory
  };
  const row rows[] = {
      {"D:\\data\\", "D:\\data\\snap_db", _root + "/drives/D/data/snap_db"},
      {"D:\\data", "D:\\data/snap_db", _root + "/drives/D/data/snap_db"},
      {"D:/", "D:/snap_db", _root + "/drives/D/snap_db"},
      {nullptr, _root + "/snap_db", _root + "/snap_db"},
  };
  for (const auto& r : rows) {
    configure(r.configured ? std::string("SnapshotDBPath = ") + r.configured + "\n" : "Other = 1\n");
    volume_snapshot_man_c m(new memory_snapshot_c(&_vss));
    EXPECT_EQ(m.database_dir(), r.dir);
    struct stat st{};
    EXPECT_TRUE(::stat(r.made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << r.made;
  }
}

TEST_F(SnapshotDb, PruningKeepsTheNewestSetsOfTheScenario) {
  auto m = manager(7, 2);
  const auto first = take(*m, 100, snapshot_type::suspend);
  // A set of two volumes counts once.
  const auto second = take(*m, 200, snapshot_type::suspend, {"C:\\", "E:\\"});
  ASSERT_EQ(second.size(), 2u);
  auto other = manager(8);
  const auto others = take(*other, 50, snapshot_type::suspend);
  const auto third = take(*m, 300, snapshot_type::suspend);
  EXPECT_EQ(times_of(*m, 7), (std::vector<int64_t>{200, 300}));
  EXPECT_FALSE(has_record(first[0]));
  EXPECT_FALSE(_vss.copies.count(first[0]));
  take(*m, 400, snapshot_type::suspend);
  EXPECT_EQ(times_of(*m, 7), (std::vector<int64_t>{300, 400}));
  for (const auto& id : second) {
    EXPECT_FALSE(has_record(id));
    EXPECT_FALSE(_vss.copies.count(id));
  }
  EXPECT_TRUE(has_record(third[0]));
  EXPECT_TRUE(has_record(others[0]));
  EXPECT_TRUE(_vss.copies.count(others[0]));
  // No limit: nothing goes.
  auto unlimited = manager(7, 0);
  take(*unlimited, 500, snapshot_type::suspend);
  take(*unlimited, 600, snapshot_type::suspend);
  EXPECT_EQ(times_of(*m, 7), (std::vector<int64_t>{300, 400, 500, 600}));
}

TEST_F(SnapshotDb, RecordsSortOldestFirstAndAnEqualFirstTimeGoesInFront) {
  struct row {
    std::vector<std::pair<int64_t, const char*>> inserted;
    std::vector<const char*> order;
  };
  const row rows[] = {
      {{{300, "a"}, {100, "b"}, {200, "c"}}, {"b", "c", "a"}},
      {{{100, "a"}, {100, "b"}}, {"b", "a"}},
      {{{100, "a"}, {200, "b"}, {200, "c"}}, {"a", "b", "c"}},
      {{{100, "a"}, {300, "b"}, {200, "c"}, {200, "d"}}, {"a", "c", "d", "b"}},
  };
  for (const auto& r : rows) {
    snapshot_info_list_c l;
    for (const auto& [time, name] : r.inserted) {
      auto* rec = new snapshot_info_s;
      rec->time = time;
      rec->reason = name;
      l.insert(rec);
    }
    std::vector<std::string> got;
    for (snapshot_info_s* e = l.first(); e; e = l.next(e)) got.push_back(e->reason);
    EXPECT_EQ(got, std::vector<std::string>(r.order.begin(), r.order.end()));
  }
}

TEST_F(SnapshotDb, ClearingRemovesTheAutomaticCopiesOnly) {
  auto m = manager(7);
  std::map<uint32_t, std::string> ids;
  for (uint32_t type : {0x2u, 0x4u, 0x8u, 0x10u, 0x20u, 0x40u, 0x80u, 0x100u}) ids[type] = take(*m, 100, type)[0];
  auto other = manager(8);
  const auto kept = take(*other, 100, snapshot_type::bookmark)[0];
  EXPECT_TRUE(m->clear_snapshots(7));
  for (const auto& [type, id] : ids)
    EXPECT_EQ(has_record(id), !(type & 0xF0)) << std::hex << type;
  EXPECT_TRUE(has_record(kept));
}

TEST_F(SnapshotDb, TheClientListing) {
  auto m = manager(7);
  // Nothing recorded: success without "SnLst".
  {
    xml_tree_c reply(new xml_item_c("Answer"));
    EXPECT_TRUE(m->list_snapshots(&reply));
    EXPECT_EQ(reply.root()->first_child(), nullptr);
  }
  const auto suspend = take(*m, 100, snapshot_type::suspend)[0];
  const auto ar = take(*m, 200, snapshot_type::assured_recovery)[0];
  const auto user = take(*m, 300, snapshot_type::user_event)[0];
  take(*m, 400, snapshot_type::synchronization);
  take(*m, 500, snapshot_type::bookmark);
  // Gone from VSS: skipped, not deleted.
  _vss.copies.erase(ar);
  xml_tree_c reply(new xml_item_c("Answer"));
  ASSERT_TRUE(m->list_snapshots(&reply));
  xml_item_c* list = xml_tree_find_child("SnLst", reply.root());
  ASSERT_NE(list, nullptr);
  std::vector<std::string> listed;
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    EXPECT_TRUE(c->name_equals("SnInf"));
    listed.push_back(c->attribute_text("SnId"));
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want{suspend, user};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(has_record(ar));
  // VSS cannot be asked: nothing qualifies, still a success.
  _vss.fail_queries = true;
  xml_tree_c none(new xml_item_c("Answer"));
  EXPECT_TRUE(m->list_snapshots(&none));
  EXPECT_EQ(none.root()->first_child(), nullptr);
  // The directory cannot be listed.
  _vss.fail_queries = false;
  ASSERT_TRUE(ha_test::remove_tree(_db));
  EXPECT_FALSE(m->list_snapshots(&none));
  string_list_c ids;
  EXPECT_FALSE(m->list_snapshot_ids(&ids));
}

TEST_F(SnapshotDb, RecordReading) {
  struct row {
    const char* text;
    bool loads;
    uint32_t scenario;
    const char* name;
    const char* reason;
    uint32_t type;
  };
  const row rows[] = {
      {"<SnInf ScId=\"7\" ScNm=\"S\" Reason=\"R\" Tm=\"5\" SnId=\"i\" SrcDrv=\"C:\\\" StorageDrv=\"\" Exposed=\"True\" "
       "MountP=\"\" Lock=\"False\" SnType=\"2\" SnSetId=\"{S}\"/>",
       true, 7, "S", "R", 2},
      // Without "SnSetId" nothing loads.
      {"<SnInf ScId=\"7\" ScNm=\"S\" Reason=\"R\" Tm=\"5\" SnId=\"i\" SnType=\"2\"/>", false, 0, "", "", 0},
      // Without "ScId": scenario 0, empty texts, the type still read.
      {"<SnInf ScNm=\"S\" Reason=\"R\" SnType=\"4\" SnSetId=\"{S}\"/>", true, 0, "", "", 4},
      // "Tm" missing breaks the chain after the name.
      {"<SnInf ScId=\"7\" ScNm=\"S\" Reason=\"R\" SnType=\"4\" SnSetId=\"{S}\"/>", true, 7, "S", "", 4},
      // An out-of-range scenario id reads as none.
      {"<SnInf ScId=\"4294967296\" ScNm=\"S\" SnType=\"4\" SnSetId=\"{S}\"/>", true, 0, "", "", 4},
      {"<Other SnSetId=\"{S}\"/>", false, 0, "", "", 0},
      {"not xml", false, 0, "", "", 0},
  };
  for (const auto& r : rows) {
    snapshot_info_s rec;
    EXPECT_EQ(rec.from_text(r.text), r.loads) << r.text;
    if (!r.loads) continue;
    EXPECT_EQ(rec.scenario_id, r.scenario) << r.text;
    EXPECT_EQ(rec.scenario_name, r.name) << r.text;
    EXPECT_EQ(rec.reason, r.reason) << r.text;
    EXPECT_EQ(rec.type, r.type) << r.text;
  }
  snapshot_info_s full;
  ASSERT_TRUE(full.from_text(rows[0].text));
  EXPECT_TRUE(full.exposed);
  EXPECT_EQ(full.time, 5);
  EXPECT_EQ(full.source_drive, "C:\\");
}

TEST_F(SnapshotDb, ScansSkipWhatIsNotARecord) {
  auto m = manager(7);
  const auto id = take(*m, 100, snapshot_type::suspend)[0];
  plat::make_dirs(_db + "/{cccccccc-0000-0000-0000-000000000001}.xml");
  write_record("notes.txt", "plain text");
  write_record("broken.xml", "<SnInf ScId=\"7\"");
  // A link is not followed, and a temporary a crash left is no second record.
  ASSERT_EQ(::symlink((_db + "/" + id + ".xml").c_str(), (_db + "/{eeeeeeee-0000-0000-0000-000000000001}.xml").c_str()), 0);
  write_record(id + ".xml.Ab12Cd", ha_test::read_text(_db + "/" + id + ".xml"));
  string_list_c ids;
  ASSERT_TRUE(m->list_snapshot_ids(&ids));
  ASSERT_EQ(ids.num_strings(), 1u);
  EXPECT_STREQ(ids.first_string(), id.c_str());
  EXPECT_EQ(times_of(*m, 7), std::vector<int64_t>{100});
  // A temporary a killed save left an hour ago goes at the next scan; a fresh
  // one may still be written and stays.
  const std::string stale = _db + "/" + id + ".xml.Xy34Zw";
  write_record(id + ".xml.Xy34Zw", "<SnInf");
  const timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), hour_ago, 0), 0);
  ASSERT_TRUE(m->list_snapshot_ids(&ids));
  EXPECT_NE(::access(stale.c_str(), F_OK), 0);
  EXPECT_EQ(::access((_db + "/" + id + ".xml.Ab12Cd").c_str(), F_OK), 0);
  EXPECT_EQ(::access((_db + "/" + id + ".xml").c_str(), F_OK), 0);
}

TEST_F(SnapshotDb, MountAndUnmountKeepTheRecordsMountPoint) {
  auto m = manager(7);
  const auto id = take(*m, 100, snapshot_type::suspend)[0];
  snapshot_info_s rec;
  ASSERT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str()));
  EXPECT_EQ(rec.source_drive, "C:\\");
  EXPECT_EQ(rec.reason, "Suspend");
  EXPECT_EQ(rec.scenario_name, "Scenario");
  EXPECT_EQ(rec.snapshot_set_id, _vss.copies[id].set);
  EXPECT_TRUE(rec.mount_point.empty());
  ASSERT_TRUE(m->mount_snapshot(id.c_str(), "C:\\mnt"));
  ASSERT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str()));
  EXPECT_EQ(rec.mount_point, "C:\\mnt");
  ASSERT_TRUE(m->unmount_snapshot(id.c_str()));
  ASSERT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str()));
  EXPECT_TRUE(rec.mount_point.empty());
  // Without its record the copy is mounted all the same, and the call fails.
  ASSERT_EQ(std::remove((_db + "/" + id + ".xml").c_str()), 0);
  EXPECT_FALSE(m->mount_snapshot(id.c_str(), "C:\\mnt"));
  EXPECT_EQ(_vss.copies[id].mount, "C:\\mnt");
  EXPECT_FALSE(has_record(id));
}

TEST_F(SnapshotDb, DeletionRemovesTheRecordOnlyWhenVssLetsTheCopyGo) {
  auto m = manager(7);
  const auto id = take(*m, 100, snapshot_type::suspend)[0];
  _vss.fail_delete = true;
  EXPECT_FALSE(m->delete_snapshot(id.c_str()));
  EXPECT_TRUE(has_record(id));
  _vss.fail_delete = false;
  // Gone from VSS already: the deletion succeeds and the record goes.
  _vss.copies.erase(id);
  EXPECT_TRUE(m->delete_snapshot(id.c_str()));
  EXPECT_FALSE(has_record(id));
}

TEST_F(SnapshotDb, IdsThatAreNoGuidTextsTouchNoFile) {
  auto m = manager(7);
  take(*m, 100, snapshot_type::suspend);
  std::ofstream(_db_base + "/x.xml") << "keep";
  _vss.calls.clear();
  for (const char* id : {"../x", "", "{bbbbbbbb-0000-0000-0000-00000000000}", "{bbbbbbbb-0000-0000-0000-000000000001}/..",
                         "..\\x", "{bbbbbbbb-0000-0000-0000-00000000000g}"}) {
    EXPECT_FALSE(m->delete_snapshot(id)) << id;
    EXPECT_FALSE(m->mount_snapshot(id, "C:\\mnt")) << id;
    EXPECT_FALSE(m->unmount_snapshot(id)) << id;
    std::string path = "unchanged";
    EXPECT_FALSE(m->record_path(&path, id));
    EXPECT_EQ(path, "unchanged");
  }
  EXPECT_FALSE(m->delete_snapshot(nullptr));
  EXPECT_TRUE(_vss.calls.empty());
  std::ifstream in(_db_base + "/x.xml");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // A record naming such an id is deleted by set without touching a file.
  write_record("{dddddddd-0000-0000-0000-000000000001}.xml",
               "<?xml version=\"1.0\"?><SnInf ScId=\"7\" SnId=\"../x\" SnType=\"2\" SnSetId=\"{EVIL}\"/>");
  EXPECT_TRUE(m->delete_snapshot_set("{EVIL}"));
  EXPECT_TRUE(_vss.calls.empty());
}

TEST_F(SnapshotDb, PrepareStoresTheLimitAndAssociatesStorage) {
  volume_snapshot_man_c m(new memory_snapshot_c(&_vss), 7, "S");
  string_list_c vols;
  fill(vols, {"C:\\"});
  EXPECT_TRUE(m.prepare(&vols, "E:\\", ~0ull, 1));
  EXPECT_EQ(_vss.storage_mb, 0xFFFFFFFFu);
  EXPECT_TRUE(m.prepare(&vols, "E:\\", 300ull << 20, 1));
  EXPECT_EQ(_vss.storage_mb, 300u);
  _vss.calls.clear();
  EXPECT_TRUE(m.prepare(&vols, nullptr, 300ull << 20, 1));
  EXPECT_TRUE(_vss.calls.empty());
  _vss.available = false;
  EXPECT_FALSE(m.prepare(nullptr, nullptr, 0, 1));
}

// The manager over the VSS stand-in: records of real copies.
TEST_F(SnapshotDb, OverTheShadowCopyStandIn) {
  volume_snapshot_man_c m(new vss_snapshot_c, 3, "Real");
  string_list_c vols;
  fill(vols, {"C:\\"});
  ptr_string_list_c ids;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(m.create_snapshot(&vols, "AR", snapshot_type::assured_recovery, &ids))
      << m.implementation()->get_last_error();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(ids.num(), 1u);
  const std::string id = static_cast<const char*>(ids.first());
  free_snapshot_list(&ids);
  snapshot_info_s rec;
  ASSERT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str()));
  EXPECT_GT(rec.time, 0);
  EXPECT_FALSE(rec.source_drive.empty());
  std::string set;
  ASSERT_TRUE(m.get_snapshot_set_id(id.c_str(), &set));
  EXPECT_EQ(set, rec.snapshot_set_id);
  xml_tree_c reply(new xml_item_c("Answer"));
  ASSERT_TRUE(m.list_snapshots(&reply));
  EXPECT_NE(xml_tree_find_child("SnLst", reply.root()), nullptr);
  ASSERT_TRUE(m.delete_snapshot(id.c_str()));
  EXPECT_FALSE(has_record(id));
  std::vector<shadow_copy_summary_s> all;
  ASSERT_TRUE(m.list_all_snapshots(&all));
  EXPECT_TRUE(all.empty());
}

// VSS reads an id in either case; the record, named by the lower-case id, is
// found by it too.
TEST_F(SnapshotDb, AnUpperCaseIdFindsItsRecord) {
  volume_snapshot_man_c m(new vss_snapshot_c, 3, "Real");
  string_list_c vols;
  fill(vols, {"C:\\"});
  ptr_string_list_c ids;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(m.create_snapshot(&vols, "AR", snapshot_type::assured_recovery, &ids))
      << m.implementation()->get_last_error();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(ids.num(), 1u);
  const std::string id = static_cast<const char*>(ids.first());
  free_snapshot_list(&ids);
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id);
  std::string path;
  ASSERT_TRUE(m.record_path(&path, upper.c_str()));
  EXPECT_EQ(path, _db + "/" + id + ".xml");
  ASSERT_TRUE(m.mount_snapshot(upper.c_str(), "X:")) << m.implementation()->get_last_error();
  snapshot_info_s rec;
  ASSERT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str()));
  EXPECT_EQ(rec.mount_point, "X:");
  ASSERT_TRUE(m.unmount_snapshot(upper.c_str())) << m.implementation()->get_last_error();
  ASSERT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str()));
  EXPECT_TRUE(rec.mount_point.empty());
  EXPECT_TRUE(m.delete_snapshot(upper.c_str()));
  EXPECT_FALSE(has_record(id));
  std::vector<shadow_copy_summary_s> all;
  ASSERT_TRUE(m.list_all_snapshots(&all));
  EXPECT_TRUE(all.empty());
}

// A process killed at each durable step of saving a set's records: what it
// leaves parses or is absent, names only copies VSS has, and a copy left
// without its record is still listed and can be deleted.
TEST_F(SnapshotDb, AKillWhileTheRecordsOfASetAreSavedLeavesNothingHalf) {
  bool finished = false;
  size_t kills = 0;
  for (uint64_t step = 1; step <= 12 && !finished; ++step) {
    SCOPED_TRACE(step);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      plat::fault_fs_c faults;
      faults.crash_after(step, "*/snap_db/*");
      plat::fs_scope_c installed(faults);
      volume_snapshot_man_c m(new vss_snapshot_c, 7, "Crash");
      string_list_c vols;
      fill(vols, {"C:\\", "G:\\"});
      ptr_string_list_c ids;
      const bool ok = m.create_snapshot(&vols, "Suspend", snapshot_type::suspend, &ids);
      free_snapshot_list(&ids);
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    finished = !killed;
    kills += killed;

    vss_snapshot_c vss;
    std::vector<shadow_copy_summary_s> copies;
    ASSERT_TRUE(vss.list_all_snapshots(&copies));
    EXPECT_EQ(copies.size(), 2u);
    std::vector<std::string> names;
    ASSERT_TRUE(plat::fs().list_dir(_db.c_str(), &names));
    size_t records = 0;
    for (const std::string& n : names) {
      if (n.size() != 42) continue;  // a temporary of an interrupted write
      snapshot_info_s rec;
      EXPECT_TRUE(rec.load(_db.c_str(), n.c_str())) << n;
      char id[256];
      bool known = false;
      for (const auto& c : copies)
        known |= vss_requestor_c::GUID_to_string(c.snapshot_id, id) && ::strcasecmp(id, rec.snapshot_id.c_str()) == 0;
      EXPECT_TRUE(known) << n;
      ++records;
    }
    if (finished) {
      EXPECT_EQ(records, 2u);
    }
    // Every copy, recorded or not, can be deleted; the database is empty again.
    volume_snapshot_man_c m(new vss_snapshot_c);
    for (const auto& c : copies) {
      char id[256];
      ASSERT_TRUE(vss_requestor_c::GUID_to_string(c.snapshot_id, id));
      for (char* p = id; *p; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
      EXPECT_TRUE(m.delete_snapshot(id)) << id;
    }
    copies.clear();
    ASSERT_TRUE(vss.list_all_snapshots(&copies));
    EXPECT_TRUE(copies.empty());
    string_list_c left;
    ASSERT_TRUE(m.list_snapshot_ids(&left));
    EXPECT_EQ(left.num_strings(), 0u);
  }
  EXPECT_TRUE(finished);
  // Each record is a synced temporary, then its durable rename.
  EXPECT_GE(kills, 4u);
}

}  // namespace
