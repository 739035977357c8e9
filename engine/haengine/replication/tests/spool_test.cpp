#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "host_root_fixture.h"
#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/zlib_zk.h"
#include "utl/content_map.h"
#include "utl/file_manipulation.h"
#include "utl/config.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr int64_t spool_mib = 1048576;

std::string scenario_with(const std::string& host_props) {
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
         "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/><title label=\"ReplicationTree\">"
         "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
         "<data label=\"Host\" val=\"h1\" type=\"String\"/><data label=\"Index\" val=\"1\" type=\"Number\"/>" +
         host_props + "</object></object></title></object>";
}

// The spool with the disk the test describes and its reports recorded.
class test_spool_c : public rep_spool_c {
 public:
  test_spool_c(scenario_conf_c* conf, const char* dir, spool_stats_c* stats) : rep_spool_c(conf, 1, dir, stats) {
    set_notify(&test_spool_c::record, this);
  }
  bool _get_disk_free_space(const std::string&, uint64_t* f, uint64_t* t) override {
    if (watch_lock) lock_free_at.push_back({"disk", lock_free_elsewhere()});
    ++queries;
    *f = free_bytes;
    *t = total;
    return disk_known;
  }
  void _on_spool_exceeded() override {
    if (watch_lock) lock_free_at.push_back({"exceeded", lock_free_elsewhere()});
    ++exceeded;
  }
  static void record(void* self, const char* id, const std::vector<std::string>& params) {
    auto* s = static_cast<test_spool_c*>(self);
    if (s->watch_lock) s->lock_free_at.push_back({id, s->lock_free_elsewhere()});
    s->notes.push_back(id);
    s->params.push_back(params);
  }
  // Whether another thread could take the spool's lock now (the lock is
  // recursive: this thread's own try would always succeed).
  bool lock_free_elsewhere() {
    return std::async(std::launch::async, [this] {
             if (!_lock.try_enter()) return false;
             _lock.leave();
             return true;
           }).get();
  }
  bool watch_lock = false;
  std::vector<std::pair<std::string, bool>> lock_free_at;
  std::vector<std::string> take() {
    std::vector<std::string> n;
    n.swap(notes);
    return n;
  }
  uint64_t free_bytes = 100ull << 30, total = 1ull << 40;
  bool disk_known = true;
  int queries = 0;
  int exceeded = 0;
  std::vector<std::string> notes;
  std::vector<std::vector<std::string>> params;
};

class spool_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    z_command_c::init(nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  void TearDown() override {
    spool.reset();
    conf.reset();
    host_root_fixture::TearDown();
  }
  void make(const std::string& host_props) {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(scenario_with(host_props).c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    plat::make_dirs(host("spool"));
    spool = std::make_unique<test_spool_c>(conf.get(), "C:/spool", &stats);
  }
  z_spool_file_c* entry(const std::string& name, int64_t size, uint32_t holders = 1) {
    z_file_c message(zft_journal, ("C:/spool/" + name).c_str(), 'A', 0);
    return spool->add_z_file_to_spool(message, holders, size);
  }

  spool_stats_c stats;
  std::unique_ptr<scenario_conf_c> conf;
  std::unique_ptr<test_spool_c> spool;
};

class spool_map_c : public content_map_c {
 public:
  content_map_entry_c* get_empty_entry(bool) override { return new content_map_entry_c; }
};

const char* threshold_100 = "<data label=\"SpoolSpaceThreshold\" val=\"100\" type=\"Number\"/>";

}  // namespace

TEST_F(spool_fixture, TheLastOfThreeHoldersDeletesTheFile) {
  make("");
  put("spool/a.jrn", "a");
  put("spool/b.jrn", "b");
  z_spool_file_c* a = entry("a.jrn", -1, 3);
  EXPECT_EQ(a->size(), 1);
  a->release();
  a->release();
  EXPECT_EQ(spool->count(), 1u);
  EXPECT_TRUE(exists(host("spool/a.jrn")));
  a->release();
  EXPECT_EQ(spool->count(), 0u);
  EXPECT_FALSE(exists(host("spool/a.jrn")));
  z_spool_file_c* b = entry("b.jrn", -1, 1);
  b->release_do_not_delete_file();
  EXPECT_EQ(spool->count(), 0u);
  EXPECT_TRUE(exists(host("spool/b.jrn")));
  EXPECT_EQ(stats.get_size(), 0);
}

TEST_F(spool_fixture, SizeLimitRaisesWarnsAndRecovers) {
  make(threshold_100);
  entry("a", 80 * spool_mib);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"WR00549"});
  entry("b", 20 * spool_mib);  // exactly the limit: still only the warning
  EXPECT_TRUE(spool->take().empty());
  EXPECT_EQ(spool->exceeded, 0);
  z_spool_file_c* c = entry("c", 1);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"ER00002"});
  EXPECT_EQ(spool->params.back(), std::vector<std::string>{utl_n::bytes_as_text(100 * spool_mib + 1)});
  EXPECT_EQ(spool->exceeded, 1);
  EXPECT_FALSE(spool->is_current_spool_size_permitted());
  z_spool_file_c* d = entry("d", 0);  // every check while breached calls it again
  EXPECT_TRUE(spool->take().empty());
  EXPECT_EQ(spool->exceeded, 2);
  c->release();
  EXPECT_EQ(spool->take(), (std::vector<std::string>{"SR00004", "WR00549"}));
  EXPECT_EQ(spool->exceeded, 2);
  d->release();
}

// A check reads the disk and the configuration and reports: other threads
// adding or forgetting entries never wait behind it.
TEST_F(spool_fixture, TheDiskQueryReportsAndTheBreachRunOutsideTheSpoolLock) {
  make(threshold_100);
  spool->watch_lock = true;
  z_spool_file_c* big = entry("big", 101 * spool_mib);
  big->release();
  spool->watch_lock = false;
  using seen = std::vector<std::pair<std::string, bool>>;
  // The size breach needs no disk query; the forget's check makes one.
  EXPECT_EQ(spool->lock_free_at,
            (seen{{"ER00002", true}, {"exceeded", true}, {"disk", true}, {"SR00004", true}}));
}

TEST_F(spool_fixture, ASizeBreachClearsALowDiskWithItsRecovery) {
  make(threshold_100);
  spool->free_bytes = 1000;  // below the default 1 GiB
  entry("a", 1);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"ER00003"});
  entry("b", 100 * spool_mib);
  EXPECT_EQ(spool->take(), (std::vector<std::string>{"ER00002", "SR00005"}));
  // Without a disk answer only the size and count rules apply.
  spool->disk_known = false;
  EXPECT_FALSE(spool->is_current_spool_size_permitted());
}

// The disk is asked once for a run of small files, again once the spool
// changed by a MiB, and at every check while it answers low or not at all; a
// disk that fills meanwhile is seen within a bounded run of checks, and a
// decision (is_current_spool_size_permitted) always asks it.
TEST_F(spool_fixture, TheDiskIsAskedAgainAfterAMibOrARunOfChecksAndAtOnceWhileLow) {
  make("");
  const uint32_t run = rep_spool_c::disk_query_checks;
  for (uint32_t i = 0; i < run; ++i) entry("s" + std::to_string(i), 1000);
  // A stalled machine (the answer's age) can only add queries.
  EXPECT_GE(spool->queries, 1);
  EXPECT_LT(spool->queries, static_cast<int>(run));
  const int before = spool->queries;
  entry("mib", rep_spool_c::disk_query_bytes);
  EXPECT_EQ(spool->queries, before + 1);
  EXPECT_TRUE(spool->take().empty());

  // The disk fills by another's writes: low within a run of checks.
  spool->free_bytes = 1000;
  uint32_t checks = 0;
  while (spool->notes.empty() && checks <= run) entry("f" + std::to_string(checks++), 0);
  EXPECT_LE(checks, run + 1);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"ER00003"});
  // While low, every check asks and calls the breach again.
  const int low_queries = spool->queries, low_exceeded = spool->exceeded;
  for (int i = 0; i < 3; ++i) entry("low" + std::to_string(i), 0);
  EXPECT_EQ(spool->queries, low_queries + 3);
  EXPECT_EQ(spool->exceeded, low_exceeded + 3);
  spool->free_bytes = 100ull << 30;
  entry("room", 0);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"SR00005"});

  // A failed query is asked again at the next check.
  spool->disk_known = false;
  EXPECT_TRUE(spool->is_current_spool_size_permitted());  // asks, and keeps no answer
  const int failed = spool->queries;
  entry("blind1", 0);
  entry("blind2", 0);
  EXPECT_EQ(spool->queries, failed + 2);
  spool->disk_known = true;

  // A decision asks the disk whatever it answered a check before.
  entry("kept", 0);
  spool->free_bytes = 1000;
  const int decided = spool->queries;
  EXPECT_FALSE(spool->is_current_spool_size_permitted());
  EXPECT_EQ(spool->queries, decided + 1);
}

// A file's size as the spool lists it: one look at a regular file, the
// property loader's answer for everything else (no entry, a directory, a link).
TEST_F(spool_fixture, AFileIsMeasuredAsThePropertyLoaderMeasuresIt) {
  make("");
  put("spool/five", "12345");
  put("spool/empty", "");
  plat::make_dirs(host("spool/dir"));
  std::filesystem::create_symlink(host("spool/five"), host("spool/link"));
  struct case_s {
    const char* name;
    int64_t size;  // -2: whatever the loader says
  };
  for (const case_s& c : {case_s{"five", 5}, case_s{"empty", 0}, case_s{"missing", -1}, case_s{"dir", -2},
                          case_s{"link", -2}}) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("C:/spool/") + c.name;
    uint64_t loaded = 0;
    const int64_t loader = file_manipulation_n::if_exists(path.c_str(), &loaded) ? static_cast<int64_t>(loaded) : -1;
    EXPECT_EQ(rep_spool_c::measure(path.c_str()), loader);
    if (c.size != -2) EXPECT_EQ(rep_spool_c::measure(path.c_str()), c.size);
  }
  EXPECT_EQ(rep_spool_c::measure(""), -1);
  EXPECT_EQ(rep_spool_c::measure(nullptr), -1);
  // An entry listed unsized is measured on disk, as the spool's stats count it.
  put("spool/grown", std::string(4097, 'g'));
  z_spool_file_c* grown = entry("grown", -1);
  EXPECT_EQ(grown->size(), 4097);
  EXPECT_EQ(stats.get_size(), 4097);
  grown->release();
  EXPECT_EQ(stats.get_size(), 0);
}

TEST_F(spool_fixture, DiskShareWarningWithoutThresholds) {
  make("<data label=\"FreeSpaceThreshold\" val=\"0\" type=\"Number\"/>");
  spool->total = 100 * spool_mib;
  entry("a", 79 * spool_mib);
  EXPECT_TRUE(spool->take().empty());
  entry("b", 1 * spool_mib);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"WR00550"});
}

TEST_F(spool_fixture, TooManyEntriesRaiseTheCountLimitOnEveryCheck) {
  make("");
  ASSERT_EQ(rep_spool_c::max_files(), 500000u);
  // The crossing itself at a smaller "MaxNumFilesInSpool": half a million entries
  // under the sanitizers would take minutes on a small machine.
  cfg_file_c cfg;
  cfg.add_value("MaxNumFilesInSpool", 2000LL);
  ASSERT_EQ(rep_spool_c::max_files(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) entry("f" + std::to_string(i), 0);
  EXPECT_TRUE(spool->take().empty());
  EXPECT_EQ(spool->exceeded, 0);
  z_spool_file_c* last = entry("last", 0);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"ER00399"});
  EXPECT_EQ(spool->params.back(), std::vector<std::string>{"2000"});
  EXPECT_EQ(spool->exceeded, 1);
  entry("later", 0);
  EXPECT_EQ(spool->exceeded, 2);
  EXPECT_EQ(spool->find_file_by_name("C:/spool/f1234"), spool->find_file_by_name("C:/spool/f1234"));
  EXPECT_NE(spool->find_file_by_name("C:/spool/f1999"), nullptr);
  last->release_do_not_delete_file();
  EXPECT_TRUE(spool->take().empty());  // still above the limit
}

TEST_F(spool_fixture, LookupByNameIsCaseSensitive) {
  make("");
  z_spool_file_c* a = entry("Journal.jrn", 0);
  EXPECT_EQ(spool->find_file_by_name("C:/spool/Journal.jrn"), a);
  EXPECT_EQ(spool->find_file_by_name("C:/spool/journal.jrn"), nullptr);
  EXPECT_EQ(spool->find_file_by_name("C:/SPOOL/Journal.jrn"), nullptr);
}

TEST_F(spool_fixture, SavedStateRoundTripAndAnEntryWithoutCountStopsTheLoad) {
  make("");
  entry("a.jrn", 5, 2);
  entry("b.jrn", -1, 1);
  xml_tree_c saved;
  auto* root = new xml_item_c("Spool");
  saved.add_child(root, nullptr, true);
  ASSERT_TRUE(spool->to_xml(root));
  xml_item_c* first = root->first_child_item();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->attribute_text("Count"), "2");
  EXPECT_STREQ(first->attribute_text("Size"), "5");
  ASSERT_NE(first->first_child_item(), nullptr);
  EXPECT_TRUE(first->first_child_item()->name_equals("Z"));
  EXPECT_EQ(first->next_sibling_item()->find_attribute("Size"), nullptr);

  // A third entry without "Count", then a fourth: the load stops at the third.
  auto* broken = new xml_item_c("File");
  broken->set_attribute("Name", "C:/spool/c.jrn");
  saved.add_child(broken, root, true);
  auto* fourth = new xml_item_c("File");
  fourth->set_attribute("Name", "C:/spool/d.jrn");
  fourth->set_attribute("Count", 1u);
  saved.add_child(fourth, root, true);

  spool_stats_c other_stats;
  test_spool_c other(conf.get(), "C:/spool", &other_stats);
  EXPECT_FALSE(other.from_xml(root));
  EXPECT_EQ(other.count(), 2u);
  auto* a = dynamic_cast<z_spool_file_c*>(other.find_file_by_name("C:/spool/a.jrn"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->holders(), 2u);
  EXPECT_EQ(a->size(), 5);
  EXPECT_EQ(a->kind(), zft_journal);
  EXPECT_EQ(other.find_file_by_name("C:/spool/d.jrn"), nullptr);
  EXPECT_EQ(other_stats.get_size(), 5);
}

TEST_F(spool_fixture, CompressionNeverOverwritesItsSource) {
  make("");
  const std::string text(5000, 'z');
  put("spool/plain", text);
  put("spool/packed.zkgz", text);
  for (const char* name : {"plain", "packed.zkgz"}) {
    SCOPED_TRACE(name);
    z_spool_file_c* source = entry(name, -1);
    z_spool_file_c* copy = spool->compress_z_file(source, 2);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name(), std::string("C:/spool/") + name + ".zkgz");
    EXPECT_TRUE(copy->is_compressed());
    EXPECT_EQ(copy->holders(), 2u);
    EXPECT_EQ(content(std::string("spool/") + name), text);
    zlib_zk_c zk(nullptr);
    utl_stream_c out;
    out << "C:/spool/unpacked";
    ASSERT_TRUE(zk.uncompress(copy->name().c_str(), &out));
    EXPECT_EQ(content("spool/unpacked"), text);
  }
  // Stopped: no copy, no message, nothing left behind.
  put("spool/late", text);
  z_spool_file_c* late = entry("late", -1);
  spool->stop_event().set();
  spool->take();
  EXPECT_EQ(spool->compress_z_file(late, 1), nullptr);
  EXPECT_TRUE(spool->take().empty());
  EXPECT_FALSE(exists(host("spool/late.zkgz")));
  // A missing source is reported.
  spool->stop_event().reset();
  z_spool_file_c* missing = entry("missing", 0);
  EXPECT_EQ(spool->compress_z_file(missing, 1), nullptr);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"ER00013"});
}

TEST_F(spool_fixture, AContentMapEntryIsCompressedIntoAPackageOfItsRanges) {
  make("");
  put("spool/source", "abcdefghijklmnop");
  auto* map = new spool_map_c;
  map->source_name() << "C:/spool/source";
  map->map_file_name() << "C:/spool/map";
  map->add_entry(0, 3);
  map->add_entry(10, 4);
  const uint64_t stream_size = map->get_header_size() + map->get_transfer_size();
  z_spool_file_c* source = spool->add_z_file_to_spool(zft_jour_map, map, nullptr, 1);
  z_spool_file_c* copy = spool->compress_z_file(source, 2);
  ASSERT_NE(copy, nullptr) << ::testing::PrintToString(spool->take());
  EXPECT_EQ(copy->name(), source->name() + ".zkgz");
  EXPECT_EQ(copy->map(), nullptr);
  EXPECT_TRUE(copy->is_compressed());
  EXPECT_EQ(copy->kind(), zft_jour_map);
  zlib_zk_c zk(nullptr);
  utl_stream_c out;
  out << "C:/spool/unpacked";
  ASSERT_TRUE(zk.uncompress(copy->name().c_str(), &out));
  const std::string stream = content("spool/unpacked");
  EXPECT_EQ(stream.size(), stream_size);
  EXPECT_NE(stream.find("abc"), std::string::npos);
  EXPECT_EQ(stream.substr(stream.size() - 4), "klmn");
  EXPECT_TRUE(spool->take().empty());

  // A map whose source is gone: reported with the map's name, nothing left behind.
  auto* lost = new spool_map_c;
  lost->source_name() << "C:/spool/gone";
  lost->map_file_name() << "C:/spool/lost";
  lost->add_entry(0, 3);
  z_spool_file_c* orphan = spool->add_z_file_to_spool(zft_jour_map, lost, nullptr, 1);
  EXPECT_EQ(spool->compress_z_file(orphan, 1), nullptr);
  EXPECT_EQ(spool->take(), std::vector<std::string>{"ER00012"});
  EXPECT_EQ(spool->params.back(), std::vector<std::string>{"C:/spool/lost"});
  EXPECT_FALSE(exists(host("spool/gone.zkgz")));
}

TEST_F(spool_fixture, AMapsEntryIsItsMapFileAndItsSavedEntriesAreReadBackToSend) {
  make("");
  put("spool/raw.jnl", "abcdefghijklmnop");
  auto* map = new spool_map_c;
  map->source_name() << "C:/spool/raw.jnl";
  map->add_entry(2, 5);
  ASSERT_TRUE(map->save_on_disk("C:/spool/12_1.2"));
  // The journal receiver keeps only the file once the map is saved.
  map->clear(true, false);
  z_spool_file_c* file = spool->add_z_file_to_spool(zft_jour_map, map, nullptr, 1);
  EXPECT_EQ(file->name(), "C:/spool/12_1.2");
  // Compressing reads the entries back from the map file it names.
  z_spool_file_c* copy = spool->compress_z_file(file, 1);
  ASSERT_NE(copy, nullptr) << ::testing::PrintToString(spool->take());
  EXPECT_EQ(copy->name(), "C:/spool/12_1.2.zkgz");
  copy->release();
  // The last release deletes the map file; the raw journal is the map's to give back.
  file->release();
  EXPECT_FALSE(exists(host("spool/12_1.2")));
  EXPECT_TRUE(exists(host("spool/raw.jnl")));
  EXPECT_TRUE(spool->take().empty());
}
