#include "storage_utilities/vss_requestor.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pausing_clock.h"
#include "standing_clock.h"
#include "test_process.h"
#include "trace_capture_scope.h"
#include "vss_fixture.h"

namespace {

namespace vss = plat::vss;

constexpr const char* writer_a = "{AAAAAAAA-0000-0000-0000-000000000001}";
constexpr const char* writer_b = "{BBBBBBBB-0000-0000-0000-000000000002}";

std::string writer_line(const char* name, const char* cls, const char* instance, int state = 1) {
  return std::string("writer\tname=") + name + "\tclass=" + cls + "\tinstance=" + instance +
         "\tstate=" + std::to_string(state) + "\n";
}

class VssRequestor : public vss_fixture {};

TEST_F(VssRequestor, WritersTakePartOnlyWhenTheContextAsksForThem) {
  writers(writer_line("Writer A", writer_a, "{AAAAAAAA-1111-0000-0000-000000000001}") +
          "component\tname=db1\tpath=Inst\n" + "component\tname=db2\tpath=Inst\n");
  {
    vss_requestor_c req;
    ASSERT_TRUE(req.init(with_writers));
    ptr_list_ct<vss_n::vsm_writer_info_c> asked;
    asked.append(new vss_n::vsm_writer_info_c(writer_a));
    string_list_c vols;
    fill(vols, {"C:\\"});
    char set[256];
    ASSERT_EQ(req.create_snapshot_set(&vols, &asked, set), 0) << req.error_text().c_str();
    asked.remove_all();
    EXPECT_EQ(req.selected_components().size(), 2u);
    const auto log = calls();
    EXPECT_EQ(count_of(log, "GatherWriterMetadata"), 1u);
    EXPECT_EQ(count_of(log, "AddComponent Inst|db"), 2u);
    EXPECT_EQ(count_of(log, "PrepareForBackup"), 1u);
    EXPECT_EQ(count_of(log, "SetBackupSucceeded Inst|db"), 2u);
    EXPECT_EQ(count_of(log, "BackupComplete"), 1u);
    vss::id_s id;
    EXPECT_TRUE(vss::id_s::parse(set, &id));
  }
  vss_requestor_c req;
  ASSERT_TRUE(req.init(no_writers));
  string_list_c vols;
  fill(vols, {"C:\\"});
  ASSERT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 0);
  for (const auto& c : calls())
    for (const char* writer_call : {"Gather", "AddComponent", "PrepareForBackup", "SetBackupSucceeded", "BackupComplete"})
      EXPECT_EQ(c.find(writer_call), std::string::npos) << c;
}

TEST_F(VssRequestor, ATransportableContextPrintsNoCopies) {
  for (const uint32_t ctx : {no_writers, no_writers | 0x20}) {
    vss_requestor_c req;
    ASSERT_TRUE(req.init(ctx));
    string_list_c vols;
    fill(vols, {"C:"});
    testing::internal::CaptureStdout();
    ASSERT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("* SNAPSHOT ID = {") != std::string::npos, !(ctx & 0x20)) << out;
  }
}

TEST_F(VssRequestor, UnsupportedAndUnknownVolumesAreLeftOutOfTheSet) {
  struct row {
    const char* volume;
    const char* text;
  };
  const row rows[] = {{"D:\\", "neither NTFS nor ReFS"}, {"N:\\", "Shadow copies of volume N:\\ are not supported"}};
  for (const auto& r : rows) {
    vss_requestor_c req;
    ASSERT_TRUE(req.init(no_writers));
    string_list_c vols;
    fill(vols, {r.volume, "Q:\\", "C:\\"});
    ASSERT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 0);
    const std::string err = req.error_text().c_str();
    EXPECT_NE(err.find(r.text), std::string::npos) << err;
    EXPECT_NE(err.find("Volume Q:\\ was not found"), std::string::npos) << err;
    char id[64];
    EXPECT_TRUE(req.snapshot_id("c:\\", id));
    EXPECT_FALSE(req.snapshot_id(r.volume, id));
    EXPECT_FALSE(req.snapshot_id("Q:\\", id));
    const auto log = calls();
    EXPECT_EQ(count_of(log, "AddToSnapshotSet"), 1u);
  }
}

TEST_F(VssRequestor, ProvidersAreAskedInTheConfiguredOrder) {
  const std::string ms = vss::software_provider.text(), def = vss::id_s().text();
  struct row {
    const char* config;
    std::vector<std::string> asked;  // for E:, which only the default provider supports
    std::string added;
  };
  const row rows[] = {
      {"", {ms + " E:\\", def + " E:\\"}, ms + " E:\\"},
      {"UseMicrosoftProvider = True\n", {ms + " E:\\", def + " E:\\"}, ms + " E:\\"},
      {"UseMicrosoftProvider = False\n", {def + " E:\\"}, def + " E:\\"},
  };
  for (const auto& r : rows) {
    configure(r.config);
    vss_requestor_c req;
    ASSERT_TRUE(req.init(no_writers));
    string_list_c vols;
    fill(vols, {"E:\\"});
    // The provider of the set is the configured one, whatever the check found.
    const int result = req.create_snapshot_set(&vols, nullptr, nullptr);
    std::vector<std::string> asked;
    std::string added;
    for (const auto& c : calls()) {
      if (c.rfind("IsVolumeSupported ", 0) == 0) asked.push_back(c.substr(18));
      if (c.rfind("AddToSnapshotSet ", 0) == 0) added = c.substr(17);
    }
    EXPECT_EQ(asked, r.asked) << r.config;
    EXPECT_EQ(added, r.added) << r.config;
    EXPECT_EQ(result, r.config[0] && std::strstr(r.config, "False") ? 0 : 3) << r.config;
  }
}

TEST_F(VssRequestor, NoSupportedVolumeEndsBeforeTheSetStarts) {
  vss_requestor_c req;
  ASSERT_TRUE(req.init(no_writers));
  string_list_c vols;
  fill(vols, {"D:\\", "Q:"});
  EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 3);
  EXPECT_EQ(count_of(calls(), "StartSnapshotSet"), 0u);
  string_list_c none;
  EXPECT_EQ(req.create_snapshot_set(&none, nullptr, nullptr), 3);
  EXPECT_STREQ(req.error_text().c_str(), "Empty volume list\n");
}

TEST_F(VssRequestor, AddingAVolumeFailsByItsCode) {
  plat::make_dirs(_root + "/drives/E");
  struct row {
    uint32_t code;
    int result;
  };
  const row rows[] = {{0x80042308, 0}, {0x8004230C, 0}, {0x80042312, 0}, {0x80042317, 0}, {0x80042306, 3}};
  for (const auto& r : rows) {
    char line[64];
    std::snprintf(line, sizeof line, "AddToSnapshotSet 0x%08x 1\n", r.code);
    script(line);
    configure("UseMicrosoftProvider = False\n");
    vss_requestor_c req;
    ASSERT_TRUE(req.init(no_writers));
    string_list_c vols;
    fill(vols, {"E:\\", "C:\\"});
    EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), r.result) << std::hex << r.code;
    char id[64];
    EXPECT_FALSE(req.snapshot_id("E:\\", id));
    EXPECT_EQ(req.snapshot_id("C:\\", id), r.result == 0);
  }
  // The only volume dropped: nothing is left to copy.
  script("AddToSnapshotSet 0x80042317 1\n");
  vss_requestor_c req;
  ASSERT_TRUE(req.init(no_writers));
  string_list_c vols;
  fill(vols, {"C:\\"});
  EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 3);
  EXPECT_NE(std::string(req.error_text().c_str()).find("(0x80042317)"), std::string::npos);
}

TEST_F(VssRequestor, ACommitThatHandsOutNoOperationFails) {
  // A failed DoSnapshotSet call of the stand-in gives no asynchronous object.
  script("DoSnapshotSet 0x80042306 1\n");
  vss_requestor_c req;
  ASSERT_TRUE(req.init(no_writers));
  string_list_c vols;
  fill(vols, {"C:\\"});
  trace_capture_c trace;
  EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 3);
  EXPECT_TRUE(trace.holds("Some UNEXPECTED error occurred while creating the shadow (DoSnapshotSet)"));
  EXPECT_EQ(count_of(calls(), "DoSnapshotSet"), 1u);
}

TEST_F(VssRequestor, IdentifierTexts) {
  GUID g;
  EXPECT_TRUE(vss_requestor_c::string_to_GUID("{b5946137-7b9f-4925-af80-51abd60b20d5}", &g));
  char text[256];
  EXPECT_TRUE(vss_requestor_c::GUID_to_string(g, text));
  EXPECT_STREQ(text, "{B5946137-7B9F-4925-AF80-51ABD60B20D5}");
  EXPECT_TRUE(vss_requestor_c::GUID_to_string(g, nullptr));
  for (const char* bad : {"b5946137-7b9f-4925-af80-51abd60b20d5", "{b5946137-7b9f-4925-af80-51abd60b20d5", "", "{}"})
    EXPECT_FALSE(vss_requestor_c::string_to_GUID(bad, &g)) << bad;
  EXPECT_FALSE(vss_requestor_c::string_to_GUID(nullptr, &g));
}

TEST_F(VssRequestor, AnUnsupportedSystemIsRefused) {
  sys_info_n::set_os_ver(9);  // Windows 2003 on Itanium
  vss_requestor_c req;
  EXPECT_FALSE(req.init(no_writers));
  EXPECT_NE(std::string(req.error_text().c_str()).find("not supported on this operating system"), std::string::npos);
  string_list_c vols;
  fill(vols, {"C:\\"});
  EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 3);
}

class VssRetries : public vss_fixture {
 protected:
  int run(string_list_c& vols) {
    vss_requestor_c req;
    EXPECT_TRUE(req.init(no_writers));
    const int r = req.create_snapshot_set(&vols, nullptr, nullptr);
    _error = req.error_text().c_str();
    return r;
  }
  // The retry pauses pass at once, counted.
  ha_test::standing_clock_ct<pausing_clock_c> _standing;
  std::vector<uint32_t>& _pauses = _standing.clock.pauses;
  std::string _error;
};

TEST_F(VssRetries, ARetryableCodeIsTriedThreeTimesByDefault) {
  string_list_c vols;
  fill(vols, {"C:\\"});
  script("StartSnapshotSet 0x80042316 2\n");
  EXPECT_EQ(run(vols), 0);
  EXPECT_EQ(count_of(calls(), "StartSnapshotSet"), 3u);
  EXPECT_EQ(_pauses, (std::vector<uint32_t>{30000, 30000}));
  _pauses.clear();
  script("StartSnapshotSet 0x80042316 3\n");
  EXPECT_EQ(run(vols), 3);
  EXPECT_EQ(_pauses.size(), 2u);
  EXPECT_EQ(_error, "Another shadow copy set is being made (0x80042316)");
  // Not retryable: one attempt.
  _pauses.clear();
  script("StartSnapshotSet 0x80042308 1\n");
  EXPECT_EQ(run(vols), 3);
  EXPECT_TRUE(_pauses.empty());
  EXPECT_EQ(_error, "The shadow copy object was not found (0x80042308)");
}

TEST_F(VssRetries, SettingsAreReadOnceAndOneAttemptMeansNoRepetition) {
  configure("MaxNumOfVSSRetries = 1\nVSSRetryTimeout = 5\n");
  string_list_c vols;
  fill(vols, {"C:\\"});
  script("StartSnapshotSet 0x80042306 1\n");
  EXPECT_EQ(run(vols), 3);
  EXPECT_TRUE(_pauses.empty());
  configure("MaxNumOfVSSRetries = 5\nVSSRetryTimeout = 5\n");
  script("StartSnapshotSet 0x80042306 1\n");
  EXPECT_EQ(run(vols), 3);
  EXPECT_TRUE(_pauses.empty());
  EXPECT_EQ(count_of(calls(), "StartSnapshotSet"), 2u);
}

TEST_F(VssRetries, NoAttemptsCountsAsOne) {
  configure("MaxNumOfVSSRetries = 0\nVSSRetryTimeout = 1\n");
  string_list_c vols;
  fill(vols, {"C:\\"});
  script("StartSnapshotSet 0x80042306 1\n");
  EXPECT_EQ(run(vols), 3);
  EXPECT_TRUE(_pauses.empty());
  EXPECT_EQ(_error, "The shadow copy provider refused the shadow copy (0x80042306)");
}

TEST_F(VssRetries, TheCommitIsRetriedWithThePauseOfTheConfiguration) {
  configure("VSSRetryTimeout = 2\n");
  string_list_c vols;
  fill(vols, {"C:\\"});
  // The commit's call fails twice with a retryable code and hands out its operation.
  script("DoSnapshotSet:async 0x80042314 2\n");
  EXPECT_EQ(run(vols), 0) << _error;
  EXPECT_EQ(_pauses, (std::vector<uint32_t>{2000, 2000}));
  EXPECT_EQ(count_of(calls(), "DoSnapshotSet"), 3u);
}

}  // namespace
