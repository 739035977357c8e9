#include "storage_utilities/volume_snapshot.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "vss_fixture.h"

namespace {

// Shared by the writer set up in SetUp and the one create() asks for; the two must agree for the
// writer to be found.
constexpr const char* snapshot_writer = "{AAAAAAAA-0000-0000-0000-000000000001}";

// A requestor whose successful creation answers 2 (writers partly failed).
class answers_two_c : public vss_requestor_c {
 public:
  int create_snapshot_set(string_list_c* volumes, ptr_list_ct<vss_n::vsm_writer_info_c>* writers,
                          char* set_id) override {
    // The base class does the real work, so the set exists when 2 is answered. Only 0 is changed;
    // a failure code passes through as it is.
    const int r = vss_requestor_c::create_snapshot_set(volumes, writers, set_id);
    return r == 0 ? 2 : r;
  }
};
class answers_two_snapshot_c : public vss_snapshot_c {
 protected:
  // new_requestor() is where the snapshot object gets its requestor, so overriding it is enough to
  // put the altered answer under the unchanged code.
  std::unique_ptr<vss_requestor_c> new_requestor() const override { return std::make_unique<answers_two_c>(); }
};

class VolumeSnapshot : public vss_fixture {
 protected:
  void SetUp() override {
    vss_fixture::SetUp();
    writers(std::string("writer\tname=Writer A\tclass=") + snapshot_writer +
            "\tinstance={AAAAAAAA-1111-0000-0000-000000000001}\tstate=1\ncomponent\tname=db\tpath=Inst\n");
  }
  // One set of the volumes; the snapshot list's (volume, id) entries.
  static bool create(volume_snapshot_c& s, std::initializer_list<const char*> volumes,
                     std::vector<std::pair<std::string, std::string>>* out, bool with_writer = false) {
    // Returns only whether the set was created. Pairs are appended to out, so a caller that uses
    // one vector twice clears it in between, and out may be null when only the result matters.
    string_list_c vols;
    fill(vols, volumes);
    ptr_list_ct<vss_n::vsm_writer_info_c> asked;
    if (with_writer) asked.append(new vss_n::vsm_writer_info_c(snapshot_writer));
    ptr_string_list_c ids;
    char set_id[1024] = {};
    // Creation prints to standard output; capturing it keeps the text out of the test log. The
    // capture must end before the function returns, as gtest allows only one at a time.
    testing::internal::CaptureStdout();
    const bool ok = s.create_snapshot_set(&vols, set_id, &ids, &asked);
    testing::internal::GetCapturedStdout();
    asked.remove_all();
    // The list's names are the volumes and its values the id texts. Both are copied into strings
    // here because free_snapshot_list below ends the life of the originals.
    for (const void* p = ids.first(); p; p = ids.next())
      if (out) out->emplace_back(ids.get_current_name(), static_cast<const char*>(p));
    free_snapshot_list(&ids);
    return ok;
  }
  // The contexts of the calls since the last look.
  std::vector<std::string> contexts() {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.rfind("SetContext ", 0) == 0) out.push_back(c.substr(11));
    return out;
  }
};

// Without writers the context is 0x20019 and with them 0x20009: the difference is the bit 0x10,
// which leaves writers out. The choice is kept in the object, so each case uses its own.
TEST_F(VolumeSnapshot, TheContextFollowsTheWritersForTheObjectsLife) {
  using list = std::vector<std::string>;
  {
    vss_snapshot_c plain;
    std::vector<std::pair<std::string, std::string>> ids;
    ASSERT_TRUE(create(plain, {"C:\\"}, &ids));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(contexts(), list{"0x20019"});
    EXPECT_TRUE(plain.delete_snapshot(ids[0].second.c_str()));
    EXPECT_EQ(contexts(), list{"0xffffffff"});
  }
  vss_snapshot_c with;
  std::vector<std::pair<std::string, std::string>> ids;
  ASSERT_TRUE(create(with, {"C:\\"}, &ids, true));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(contexts(), list{"0x20009"});
  // Once writers took part, deletions and queries keep their context.
  vss_snapshot_props_s p;
  // The query and the deletion each set the context anew, which is why two entries are expected
  // below.
  EXPECT_TRUE(with.get_snapshot_properties(ids[0].second.c_str(), &p));
  EXPECT_TRUE(with.delete_snapshot(ids[0].second.c_str()));
  EXPECT_EQ(contexts(), (list{"0x20009", "0x20009"}));
  // A fresh object deletes in every context.
  vss_snapshot_c fresh;
  // No creation here returned this id, and the deletion still answers true; only the context it
  // used is of interest.
  EXPECT_TRUE(fresh.delete_snapshot("{00000000-0000-0000-0000-000000000001}"));
  EXPECT_EQ(contexts(), list{"0xffffffff"});
  // A writer selection involves writers too.
  vss_snapshot_c selecting;
  ptr_list_ct<vss_n::vsm_writer_info_c> found;
  selecting.select_writers(&found, false, false);
  found.remove_all();
  EXPECT_EQ(contexts(), list{"0x20009"});
}

TEST_F(VolumeSnapshot, ARequestorAnsweringTwoHasCreatedTheSet) {
  answers_two_snapshot_c s;
  std::vector<std::pair<std::string, std::string>> ids;
  EXPECT_TRUE(create(s, {"C:\\"}, &ids));
  EXPECT_EQ(ids.size(), 1u);
  // 3 stays a failure.
  script("StartSnapshotSet 0x80042301 1\n");
  ids.clear();
  EXPECT_FALSE(create(s, {"C:\\"}, &ids));
  EXPECT_TRUE(ids.empty());
}

TEST_F(VolumeSnapshot, AVolumeNamedTwice) {
  struct row {
    std::initializer_list<const char*> volumes;
    size_t entries;
  };
  const row rows[] = {{{"C:\\", "C:\\"}, 1}, {{"C:\\", "c:\\"}, 2}};
  for (const auto& r : rows) {
    vss_snapshot_c s;
    std::vector<std::pair<std::string, std::string>> ids;
    ASSERT_TRUE(create(s, r.volumes, &ids)) << s.get_last_error();
    ASSERT_EQ(ids.size(), r.entries);
    EXPECT_EQ(ids.front().first, *r.volumes.begin());
    EXPECT_EQ(ids.front().second, ids.back().second);
  }
}

// A synchronisation asks before it counts on copies: one volume no provider
// supports (or that is unknown) is enough to refuse the set, and asking takes none.
// A file system that takes no copies is an answer, traced as information; an
// unknown volume stays an error.
TEST_F(VolumeSnapshot, SupportIsAskedForEveryVolumeWithoutTakingACopy) {
  struct row {
    std::initializer_list<const char*> volumes;
    bool supported;
    const char* error;  // the error line's text, or null for none
  };
  const row rows[] = {{{"C:\\"}, true, nullptr},
                      {{"E:\\"}, true, nullptr},
                      {{"C:\\", "G:\\", "E:\\"}, true, nullptr},
                      {{"D:\\"}, false, nullptr},
                      {{"N:\\"}, false, nullptr},
                      {{"C:\\", "D:\\"}, false, nullptr},
                      {{"C:\\", "Q:\\"}, false, "Volume Q:\\ was not found"},
                      {{}, false, "Empty volume list"}};
  char buf[256];
  size_t size = sizeof buf;
  // The checks below need the requestor's information lines as well as its errors, so its log
  // level is switched on here and reset after the loop.
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vss_requestor.cpp +log")) << buf;
  for (const auto& r : rows) {
    vss_snapshot_c s;
    string_list_c vols;
    fill(vols, r.volumes);
    trace_capture_c trace;
    EXPECT_EQ(s.supports_volumes(&vols), r.supported) << "row " << &r - rows;
    const std::string t = trace.text();
    const size_t error = t.find("error->");
    if (r.error) {
      EXPECT_NE(error, std::string::npos) << "row " << &r - rows << "\n" << t;
      EXPECT_NE(t.find(r.error), std::string::npos) << "row " << &r - rows << "\n" << t;
    } else {
      EXPECT_EQ(error, std::string::npos) << "row " << &r - rows << "\n" << t;
    }
    if (!r.supported && !r.error) EXPECT_NE(t.find("log->vss_requestor_c::_message:Shadow copies of volume "), std::string::npos) << t;
    const auto log = calls();
    // The log shows that no set was started and no volume added, whatever the answer was.
    EXPECT_EQ(count_of(log, "StartSnapshotSet") + count_of(log, "AddToSnapshotSet"), 0u);
  }
  zktr_reset();
}

TEST_F(VolumeSnapshot, TheLastErrorIsTheLastFailedVssResult) {
  vss_snapshot_c s;
  ASSERT_NE(s.get_last_error(), nullptr);
  EXPECT_STREQ(s.get_last_error(), "");
  // StartSnapshotSet fails: its description, without the code.
  script("StartSnapshotSet 0x80042301 1\n");
  EXPECT_FALSE(create(s, {"C:\\"}, nullptr));
  // Copied into a string because the text behind the pointer may change with the next call on s.
  const std::string failed = s.get_last_error();
  EXPECT_FALSE(failed.empty());
  EXPECT_EQ(failed.find("0x"), std::string::npos) << failed;
  // A requestor that cannot initialise leaves the text alone.
  script("InitializeForBackup 0x80004005 1\n");
  EXPECT_FALSE(create(s, {"C:\\"}, nullptr));
  EXPECT_EQ(s.get_last_error(), failed);
  // No supported volume: the requestor's own messages, no VSS failure.
  EXPECT_FALSE(create(s, {"D:\\"}, nullptr));
  EXPECT_STREQ(s.get_last_error(), "");
  // Neither the listing nor a successful query touch it.
  script("StartSnapshotSet 0x80042301 1\n");
  EXPECT_FALSE(create(s, {"C:\\"}, nullptr));
  std::vector<std::pair<std::string, std::string>> ids;
  // A second object makes the copy, so that s keeps the error of its own failed creation while it
  // lists and queries.
  vss_snapshot_c other;
  ASSERT_TRUE(create(other, {"C:\\"}, &ids));
  std::vector<shadow_copy_summary_s> all;
  EXPECT_TRUE(s.list_all_snapshots(&all));
  // One copy in all: the creations that failed have left none behind.
  EXPECT_EQ(all.size(), 1u);
  vss_snapshot_props_s p;
  EXPECT_TRUE(s.get_snapshot_properties(ids[0].second.c_str(), &p));
  char device[4096];
  EXPECT_TRUE(s.get_snapshot_device(ids[0].second.c_str(), device, sizeof device));
  EXPECT_NE(std::strstr(device, "HarddiskVolumeShadowCopy"), nullptr) << device;
  EXPECT_EQ(s.get_last_error(), failed);
  // Too small a buffer: empty and false.
  char small[8] = "x";
  // The buffer starts with text in it, so the empty string afterwards shows that the call clears
  // it on failure.
  EXPECT_FALSE(s.get_snapshot_device(ids[0].second.c_str(), small, sizeof small));
  EXPECT_STREQ(small, "");
}

TEST_F(VolumeSnapshot, MountingAnExposedCopyMountsTheExposureAgain) {
  plat::make_dirs(_root + "/drives/C/m1");
  plat::make_dirs(_root + "/drives/C/m2");
  vss_snapshot_c s;
  std::vector<std::pair<std::string, std::string>> ids;
  ASSERT_TRUE(create(s, {"C:\\"}, &ids));
  const char* id = ids[0].second.c_str();
  // Empties the log, so that the count after the mount does not include calls made by the
  // creation.
  calls();
  ASSERT_TRUE(s.mount_snapshot(id, "C:\\m1")) << s.get_last_error();
  EXPECT_EQ(count_of(calls(), "ExposeSnapshot"), 1u);
  ASSERT_TRUE(s.unmount_snapshot(id)) << s.get_last_error();
  vss_snapshot_props_s p;
  ASSERT_TRUE(s.get_snapshot_properties(id, &p));
  EXPECT_TRUE(p.exposed);
  EXPECT_FALSE(p.mounted);
  calls();
  ASSERT_TRUE(s.mount_snapshot(id, "C:\\m2")) << s.get_last_error();
  // Unmounting left the copy exposed, so the second mount reuses that exposure and must not ask
  // for another.
  EXPECT_EQ(count_of(calls(), "ExposeSnapshot"), 0u);
  // Cleared so that the path checked next can only come from the new query. It was given as C:\m2
  // and comes back with a closing backslash.
  p.clear();
  ASSERT_TRUE(s.get_snapshot_properties(id, &p));
  EXPECT_EQ(p.mount_path, "C:\\m2\\");
  EXPECT_FALSE(s.unmount_snapshot("{00000000-0000-0000-0000-000000000001}"));
}

}  // namespace
