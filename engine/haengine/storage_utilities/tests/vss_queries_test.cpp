#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "storage_utilities/vss_requestor.h"
#include "vss_fixture.h"

namespace {

namespace vss = plat::vss;

constexpr uint32_t client_accessible = 0x1D;

std::string lower_text(const GUID& g) {
  vss::id_s id;
  std::memcpy(static_cast<void*>(&id), &g, sizeof id);
  std::string t = id.text();
  std::transform(t.begin(), t.end(), t.begin(), ::tolower);
  return t;
}

class VssQueries : public vss_fixture {
 protected:
  void SetUp() override {
    vss_fixture::SetUp();
    plat::make_dirs(_root + "/drives/G");
  }
  // A set of these volumes; its identifier text.
  std::string take(std::initializer_list<const char*> names, uint32_t ctx = no_writers) {
    vss_requestor_c req;
    EXPECT_TRUE(req.init(ctx));
    string_list_c vols;
    fill(vols, names);
    char set[256] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, set), 0) << req.error_text().c_str();
    testing::internal::GetCapturedStdout();
    return set;
  }
  std::vector<shadow_copy_summary_s> query(int mode) {
    vss_requestor_c req;
    EXPECT_TRUE(req.init(vss::VSS_CTX_ALL));
    std::vector<shadow_copy_summary_s> list;
    req._query_snapshot_set(GUID(), mode, &list);
    return list;
  }
};

TEST_F(VssQueries, SortedByTimeThenSetWithMembersTogether) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  const std::string a = take({"C:\\", "G:\\"}), b = take({"G:\\"});
  clock.advance(5000);
  const std::string later = take({"C:\\"});
  const auto list = query(2);
  ASSERT_EQ(list.size(), 4u);
  std::string a_low = a, b_low = b;
  std::transform(a_low.begin(), a_low.end(), a_low.begin(), ::tolower);
  std::transform(b_low.begin(), b_low.end(), b_low.begin(), ::tolower);
  const std::string first = std::min(a_low, b_low);
  std::vector<std::string> sets;
  for (const auto& s : list) sets.push_back(lower_text(s.snapshot_set_id));
  const std::vector<std::string> want =
      first == a_low ? std::vector<std::string>{a_low, a_low, b_low, sets[3]}
                     : std::vector<std::string>{b_low, a_low, a_low, sets[3]};
  EXPECT_EQ(sets, want);
  EXPECT_GT(list[3].creation_time, list[0].creation_time);
  EXPECT_EQ(query(1).size(), 4u);
  (void)later;
}

TEST_F(VssQueries, VolumesAndIdentifiers) {
  std::vector<shadow_copy_summary_s> none;
  EXPECT_TRUE(vss_requestor_c::query_all_snapshots(&none));
  EXPECT_TRUE(none.empty());
  take({"C:\\", "G:\\"});
  take({"c:"});
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  string_list_c volumes, ids;
  req.query_all_snapshoted_volumes(&volumes);
  EXPECT_EQ(volumes.num_strings(), 2u);
  EXPECT_TRUE(volumes.find_string("C:\\", true));
  EXPECT_TRUE(volumes.find_string("G:\\", true));
  EXPECT_TRUE(req.get_all_snapshots_GUID(&ids));
  ASSERT_EQ(ids.num_strings(), 3u);
  for (const char* id = ids.first_string(); id; id = ids.next_string()) {
    GUID g;
    EXPECT_TRUE(vss_requestor_c::string_to_GUID(id, &g)) << id;
    vss_snapshot_props_s props;
    ASSERT_TRUE(req.get_snapshot_properties(id, &props)) << id;
    EXPECT_FALSE(props.exposed);
  }
  EXPECT_FALSE(req.get_all_snapshots_GUID(nullptr));
  // Each copy's device maps into its copy; the summary lists the set's members together.
  std::u16string device;
  ASSERT_TRUE(req.device_object_snapshot(ids.first_string(), &device));
  std::string host;
  EXPECT_TRUE(plat::map_engine_path(plat::utf16_to_utf8(device), &host));
  EXPECT_FALSE(req.device_object_snapshot(ids.first_string(), nullptr));
  EXPECT_STREQ(req.error_text().c_str(), "The parameter is invalid.\n");
  testing::internal::CaptureStdout();
  req.print_snapshot_set(GUID(), false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '*'), 2) << out;
  EXPECT_NE(out.find("\t- G:\\ Snapshot ID = {"), std::string::npos) << out;
}

TEST_F(VssQueries, PropertiesOfAnExposedCopy) {
  take({"C:\\"});
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  string_list_c ids;
  ASSERT_TRUE(req.get_all_snapshots_GUID(&ids));
  GUID g;
  ASSERT_TRUE(vss_requestor_c::string_to_GUID(ids.first_string(), &g));
  std::unique_ptr<vss::backup_components_c> c;
  ASSERT_EQ(vss::CreateVssBackupComponents(&c), 0);
  vss::id_s id;
  std::memcpy(static_cast<void*>(&id), &g, sizeof id);
  ASSERT_EQ(c->ExposeSnapshot(id, "", vss::ATTR_EXPOSED_LOCALLY, "X:", nullptr), 0);
  vss_snapshot_props_s props;
  ASSERT_TRUE(req.get_snapshot_properties(g, &props));
  EXPECT_TRUE(props.exposed);
  EXPECT_EQ(props.exposed_name.rfind("\\\\?\\Volume{", 0), 0u) << props.exposed_name;
  EXPECT_TRUE(props.mounted);
  EXPECT_EQ(props.mount_path, "X:\\");
  EXPECT_EQ(props.volume_path, "C:\\");
  EXPECT_EQ(props.snapshot_count, 1);
  EXPECT_FALSE(req.get_snapshot_properties("not-braced", &props));
  EXPECT_FALSE(req.get_snapshot_properties("{00000000-0000-0000-0000-000000000009}", &props));
  EXPECT_STREQ(req.error_text().c_str(), "There is no snapshot with the given ID {00000000-0000-0000-0000-000000000009}\n");
}

TEST_F(VssQueries, DeletingWhatIsGoneSucceedsWithItsText) {
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  const char* gone = "{0000000a-0000-0000-0000-000000000001}";
  EXPECT_TRUE(req.delete_snapshot(gone));
  EXPECT_STREQ(req.error_text().c_str(),
               "There is no snapshot with the given ID {0000000a-0000-0000-0000-000000000001}, consider ok.\n");
  EXPECT_TRUE(req.delete_snapshot_set(gone));
  EXPECT_STREQ(req.error_text().c_str(),
               "There is no snapshot-set with the given ID {0000000a-0000-0000-0000-000000000001}\n");
  // Identifier texts are braced GUIDs, checked before anything is asked.
  calls();
  for (const char* bad : {"0000000a-0000-0000-0000-000000000001", "{..\\..}", ""}) {
    EXPECT_FALSE(req.delete_snapshot(bad)) << bad;
    EXPECT_FALSE(req.delete_snapshot_set(bad)) << bad;
  }
  EXPECT_FALSE(req.delete_snapshot(static_cast<const char*>(nullptr)));
  EXPECT_EQ(count_of(calls(), "DeleteSnapshots"), 0u);
  const std::string set = take({"C:\\", "G:\\"});
  EXPECT_TRUE(req.delete_snapshot_set(set.c_str()));
  EXPECT_TRUE(query(1).empty());
}

TEST_F(VssQueries, DeletingAllCanKeepClientAccessibleCopies) {
  take({"C:\\"});
  take({"G:\\"}, client_accessible);
  {
    vss_requestor_c req;
    ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
    EXPECT_TRUE(req.delete_all_snapshots(true));
  }
  auto left = query(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].volume_path, "G:\\");
  EXPECT_TRUE(left[0].attributes & vss::ATTR_CLIENT_ACCESSIBLE);
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  EXPECT_TRUE(req.delete_all_snapshots(false));
  EXPECT_TRUE(query(1).empty());
}

}  // namespace

namespace {

TEST_F(VssQueries, OnlyOlderSetsOfExactlyTheseVolumesAreDeleted) {
  // Seconds apart: sets of one second are ordered by their identifiers.
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  const std::string old1 = take({"C:\\"});
  clock.advance(1000);
  const std::string old2 = take({"c:"});
  clock.advance(1000);
  const std::string pair = take({"C:\\", "G:\\"}), client = take({"C:\\"}, client_accessible),
                    writers = take({"C:\\"}, 0x20009), other = take({"G:\\"});
  clock.advance(1000);
  vss_requestor_c req;
  ASSERT_TRUE(req.init(no_writers));
  string_list_c vols;
  fill(vols, {"C:"});
  testing::internal::CaptureStdout();
  ASSERT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 0);
  testing::internal::GetCapturedStdout();
  req._delete_old_snapshots();
  std::set<std::string> left;
  for (const auto& r : query(1)) {
    char text[256];
    vss_requestor_c::GUID_to_string(r.snapshot_set_id, text);
    left.insert(text);
  }
  EXPECT_FALSE(left.count(old1));
  EXPECT_FALSE(left.count(old2));
  for (const auto& stays : {pair, client, writers, other}) EXPECT_TRUE(left.count(stays)) << stays;
  EXPECT_EQ(left.size(), 5u);  // and the newest set
}

}  // namespace
