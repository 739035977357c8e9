/*
 * Writes complete reports with the fixture and runs the reports_n functions on the files: the
 * changed verdict, the copy without items, the split into parts and the reading of metadata. These
 * work on finished files and depend on the metadata comment at the end, whose offset and size
 * locate the items. The checks therefore slice the text by the same numbers and compare bytes,
 * items and the files left on disk. Failures must leave no output behind.
 */
#include "reports/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "report_fixture.h"

namespace {

using reports_test = report_fixture;

// A kept file is the only change set, which shows that this counter alone makes the verdict true,
// for a synchronization as well as a difference report.
TEST_F(reports_test, ChangedVerdictOfEachKindOfReport) {
  sync_xml_report_c::counters_s changed;
  changed.files_kept = 1;
  struct {
    std::string path;
    bool ok;
    bool verdict;
  } cases[] = {
      {write_sync(many_items(3), changed), true, true},
      {write_sync({}, {}), true, false},
      {write_sync({}, changed, report_base_c::kind_difference), true, true},
      // A replication report's summary has no verdict.
      {write_journal(2, 10), false, false},
      {_root + "/missing.xml", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected verdict, so a call that succeeds without setting it
    // is caught.
    bool verdict = !c.verdict;
    EXPECT_EQ(reports_n::get_report_changed_message(c.path.c_str(), verdict), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(verdict, c.verdict) << c.path;
    }
  }
}

// Without items the range is empty and the copy must equal the report byte for byte.
TEST_F(reports_test, SummaryCopyLeavesTheItemsOut) {
  for (int items : {0, 5}) {
    const std::string path = write_sync(many_items(items), {});
    const std::string summary = path + ".summary";
    ASSERT_TRUE(reports_n::create_report_summary(path.c_str(), summary.c_str()));
    const std::string text = text_of(path), copy = text_of(summary);
    if (items == 0) {
      EXPECT_EQ(copy, text);
    }
    EXPECT_TRUE(items_of(copy).empty());
    EXPECT_TRUE(well_formed(copy));
    reports_n::metadata_s meta;
    ASSERT_TRUE(reports_n::read_metadata(path.c_str(), meta));
    // Exactly the range named by the metadata is gone: a report of 6400 bytes with a data_size of
    // 5000 leaves a copy of 1400.
    EXPECT_EQ(copy.size(), text.size() - size_t(meta.data_size));
  }
  // The report is good here; the copy fails because its target directory does not exist.
  EXPECT_FALSE(reports_n::create_report_summary(write_sync({}, {}).c_str(), (_root + "/no/dir/s.xml").c_str()));
}

TEST_F(reports_test, SplitAtLimitsBelowAroundAndAboveTheReportsSize) {
  const std::string path = write_sync(many_items(400), {});
  const std::string text = text_of(path);
  const std::vector<std::string> all = items_of(text);
  const uint64_t size = text.size();
  reports_n::metadata_s meta;
  ASSERT_TRUE(reports_n::read_metadata(path.c_str(), meta));
  // The bytes before and after the items, which every part repeats. Offset 900 and size 5000 in a
  // text of 6400 give 900 + 500 = 1400.
  const size_t frame = size_t(meta.data_offset) + (text.size() - size_t(meta.data_offset + meta.data_size));
  // A limit of 1 is smaller than any item, yet each part must still carry at least one, or the
  // split would not get on.
  for (uint64_t limit : {uint64_t(1), uint64_t(6000), size - 3000, size - 100, size, size * 2}) {
    uint32_t parts = 0;
    ASSERT_TRUE(reports_n::split_report(path.c_str(), limit, &parts)) << limit;
    ASSERT_GE(parts, 1u);
    std::vector<std::string> together;
    for (uint32_t n = 1; n <= parts; ++n) {
      const std::string part = path + "." + std::to_string(n) + ".xml";
      const std::string body = text_of(part);
      EXPECT_TRUE(well_formed(body)) << limit << " part " << n;
      // CR LF throughout but at a cut: the part ends with the "</item>" itself.
      const size_t cut = n < parts ? body.size() - (frame - size_t(meta.data_offset)) : std::string::npos;
      // The cut is the first byte of the closing frame: in a body of 6000 with 500 bytes after the
      // items it is index 5500. The last part has none, so its npos exempts no line feed.
      for (size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1))
        if (at != cut) ASSERT_EQ(body[at - 1], '\r') << limit << " part " << n;
      const std::vector<std::string> items = items_of(body);
      EXPECT_FALSE(items.empty()) << limit << " part " << n;
      // A cut part ends with its last "</item>"; the line end after it opens the next.
      const std::string run = body.substr(size_t(meta.data_offset), body.size() - frame);
      if (n < parts) {
        EXPECT_TRUE(run.ends_with("</item>")) << limit << " part " << n;
      }
      if (n > 1) {
        EXPECT_TRUE(run.starts_with("\r\n")) << limit << " part " << n;
      }
      together.insert(together.end(), items.begin(), items.end());
      // Removed before the next limit, which may give fewer parts; leftovers would break the check
      // below that no file follows the last part.
      std::filesystem::remove(part);
    }
    // Joined in order, the parts give back the items of the report, with none lost, doubled or
    // moved.
    EXPECT_EQ(together, all) << limit;
    if (limit >= size) {
      EXPECT_EQ(parts, 1u);
    }
    if (limit == 6000) {
      EXPECT_GT(parts, 10u);
    }
    EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(parts + 1) + ".xml"));
  }
  // Parts grow by whole items: one taking the rest when it runs past its budget by less than 2048 bytes.
  uint32_t parts = 0;
  // The limit is short by only 1000 bytes, which is within the tolerance, so the rest stays in the
  // first part.
  ASSERT_TRUE(reports_n::split_report(path.c_str(), size - 1000, &parts));
  EXPECT_EQ(parts, 1u);
  std::filesystem::remove(path + ".1.xml");

  // No items, no part.
  const std::string empty = write_sync({}, {});
  // Success with no parts: the count must be set to 0, as it still holds 1 from the split before.
  ASSERT_TRUE(reports_n::split_report(empty.c_str(), 10, &parts));
  EXPECT_EQ(parts, 0u);
  EXPECT_FALSE(std::filesystem::exists(empty + ".1.xml"));
}

TEST_F(reports_test, AFailingPartRemovesEveryPartWritten) {
  const std::string path = write_sync(many_items(400), {});
  // The third part's name is taken by a directory.
  ASSERT_EQ(::mkdir((path + ".3.xml").c_str(), 0755), 0);
  // A value other than 0, so that the zero expected below has to come from the call.
  uint32_t parts = 7;
  // The limit is low enough for 400 items to need a third part, so two are already on disk when
  // that one cannot be created.
  EXPECT_FALSE(reports_n::split_report(path.c_str(), 8000, &parts));
  EXPECT_EQ(parts, 0u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1.xml"));
  EXPECT_FALSE(std::filesystem::exists(path + ".2.xml"));
}

TEST_F(reports_test, MetadataThatDoesNotLocateTheItemsIsRefused) {
  const std::string good = text_of(write_sync(many_items(2), {}));
  reports_n::metadata_s meta;
  const std::string sample = _root + "/sample.xml";
  { std::ofstream(sample, std::ios::binary) << good; }
  // The unchanged report is accepted first, so the refusals below come from the altered text and
  // not from the way the sample is written.
  ASSERT_TRUE(reports_n::read_metadata(sample.c_str(), meta));
  const std::string block = good.substr(good.rfind("<!-- "));
  // Replaces everything from the last comment on, leaving the report before it as it was.
  auto with_meta = [&](const std::string& meta_text) { return good.substr(0, good.rfind("<!-- ")) + meta_text; };
  // The overflow case uses the largest signed 64-bit value twice: a plain sum of offset and size
  // would wrap below the file's size, so it cannot serve as the check. "1x" shows that a number
  // with anything after it is refused too.
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"offset past the end", with_meta("<!-- <meta_data data_offset=\"99999999\" data_size=\"1\"/> -->\r\n")},
      {"size past the end", with_meta("<!-- <meta_data data_offset=\"10\" data_size=\"99999999\"/> -->\r\n")},
      {"sum overflows",
       with_meta("<!-- <meta_data data_offset=\"9223372036854775807\" data_size=\"9223372036854775807\"/> -->\r\n")},
      {"negative", with_meta("<!-- <meta_data data_offset=\"-1\" data_size=\"-1\"/> -->\r\n")},
      {"not a number", with_meta("<!-- <meta_data data_offset=\"1x\" data_size=\"2\"/> -->\r\n")},
      {"no size", with_meta("<!-- <meta_data data_offset=\"10\"/> -->\r\n")},
      {"other root", with_meta("<!-- <meta data_offset=\"10\" data_size=\"2\"/> -->\r\n")},
      {"no block", good.substr(0, good.rfind("<!-- "))},
      {"unclosed block", with_meta("<!-- <meta_data data_offset=\"10\" data_size=\"2\"/>\r\n")},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    { std::ofstream(sample, std::ios::binary | std::ios::trunc) << c.text; }
    bool verdict = false;
    uint32_t parts = 0;
    // The three functions have to refuse the same metadata, and the two that write must do so
    // before creating a file.
    EXPECT_FALSE(reports_n::get_report_changed_message(sample.c_str(), verdict)) << c.name;
    EXPECT_FALSE(reports_n::create_report_summary(sample.c_str(), (sample + ".s").c_str())) << c.name;
    EXPECT_FALSE(reports_n::split_report(sample.c_str(), 100, &parts)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(sample + ".s")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(sample + ".1.xml")) << c.name;
  }
  // A directory is not a report.
  EXPECT_FALSE(reports_n::read_metadata(_root.c_str(), meta));
}

}  // namespace
