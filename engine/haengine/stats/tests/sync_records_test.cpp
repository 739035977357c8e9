/*
 * Drives the synchronisation records of one root directory and checks their counters, states, XML
 * form and dump text. The largest part is a table in which each case gets a new root with one file
 * above the large-file threshold and one below, runs an operation and then checks the root's
 * totals beside the large file's own record. The other tests cover the ten records marked for XML,
 * relative paths, time left, attribute order, copying and counters near the ends of the 64-bit
 * range.
 */
#include "stats/sync_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stats_test_support.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

using namespace stats_test;

namespace {

constexpr int64_t big = 60000000;  // above the 52428800 threshold
const char* const big_path = "C:/data/big.bin";
const char* const small_path = "C:/data/small.txt";

// Two found files, but one record: big_path passes the threshold and gets an entry in files, while
// small_path counts in the totals alone. The clock stands at 1000 while the files are added and at
// 1010 when a case runs, so an operation that stamps the time leaves past_time at 10.
struct root_fixture {
  test_now_c test_now;
  synch_root_dir_stat_data_s root{"C:/data"};
  root_fixture() {
    test_now = 1000;
    // The member initialiser has built root before this body sets the clock, so reset() is needed
    // to start the record at 1000.
    root.reset();
    root.add_found_file(big_path, big);
    root.add_found_file(small_path, 100);
    test_now = 1010;
  }
  synch_file_stat_data_s& file() { return root.files.at(0); }
};

}  // namespace

// The operations against the root record and the large file's record.
TEST(SyncRecords, OperationsOnRootAndFileRecords) {
  const struct {
    const char* name;
    std::function<void(synch_root_dir_stat_data_s&)> run;
    std::function<void(synch_root_dir_stat_data_s&, synch_file_stat_data_s&)> check;
  } cases[] = {
      {"comparison begun", [](auto& r) { r.file_compared(big_path); },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.state, fs_compared);
         EXPECT_EQ(f.state, fs_compared);
         EXPECT_EQ(f.past_time, 10);
         EXPECT_EQ(r.past_time, 10);
       }},
      {"overall equal with a path", [](auto& r) { r.update_overall_data(1, big, true, big_path); },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.saved_byte, big);
         EXPECT_EQ(r.completed_num_files, 1u);
         EXPECT_EQ(r.saved_num_files, 1u);
         EXPECT_EQ(r.state, fs_compared);
         EXPECT_EQ(f.state, fs_finished);
         EXPECT_EQ(f.saved_byte, big);
       }},
      {"overall equal with an empty path", [](auto& r) { r.update_overall_data(1, 500, true, ""); },
       [](auto& r, auto& f) {
         // An empty path is not the same as a null one: the 500 bytes and the file count are
         // dropped, yet the root still moves to fs_compared.
         EXPECT_EQ(r.saved_byte, 0);
         EXPECT_EQ(r.completed_num_files, 0u);
         EXPECT_EQ(r.state, fs_compared);
         EXPECT_EQ(f.state, fs_initial);
       }},
      {"overall not equal with a path", [](auto& r) { r.update_overall_data(1, 1000, false, big_path); },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.to_send_byte, 1000);
         EXPECT_EQ(r.state, fs_compare_and_send);
         EXPECT_EQ(f.state, fs_to_send);
         EXPECT_EQ(f.to_send_byte, 1000);
         EXPECT_EQ(f.saved_byte, big - 1000);
       }},
      {"overall not equal without a path", [](auto& r) { r.update_overall_data(3, 1000, false, nullptr); },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.to_send_byte, 1000);
         EXPECT_EQ(r.state, fs_compare_and_send);
         EXPECT_EQ(f.to_send_byte, 0);
         EXPECT_EQ(f.state, fs_initial);
       }},
      {"sent bytes never pass what is to send",
       [](auto& r) {
         r.update_overall_data(1, 1000, false, big_path);
         // 600 + 600 would be 1200, but to_send_byte is 1000 and both counters stop there. The
         // first call leaves the original size out; were it taken as 0, orig_synch_byte would end
         // at 700 instead of 1000.
         r.add_sent_bytes(big_path, 600, std::nullopt);
         r.add_sent_bytes(big_path, 600, 700);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.synch_byte, 1000);
         EXPECT_EQ(r.orig_synch_byte, 1000);
         EXPECT_EQ(f.synch_byte, 1000);
       }},
      {"sent bytes of the job's own data leave the files alone",
       [](auto& r) {
         r.update_overall_data(1, 1000, false, nullptr);
         r.add_sent_bytes("SyncJobData", 100, 40);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.synch_byte, 100);
         EXPECT_EQ(r.orig_synch_byte, 40);
         EXPECT_EQ(f.synch_byte, 0);
       }},
      {"file acknowledged", [](auto& r) { r.file_acknowledged(big_path, 10, true); },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.synch_file, 1u);
         EXPECT_EQ(r.mapped_num_files, 1u);
         EXPECT_EQ(r.completed_num_files, 1u);
         EXPECT_EQ(f.state, fs_finished);
       }},
      {"file sent and one failed",
       [](auto& r) {
         // The last argument says whether the sending failed. Success raises synch_file, failure
         // raises failed_file and failed_byte, and both raise completed_num_files, which reaches 2
         // of 2 here.
         r.file_sent(small_path, 100, false);
         r.file_sent(big_path, big, true);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.synch_file, 1u);
         EXPECT_EQ(r.failed_file, 1u);
         EXPECT_EQ(r.failed_byte, big);
         EXPECT_EQ(r.completed_num_files, 2u);
         EXPECT_EQ(r.state, fs_finished);  // all files completed
         EXPECT_TRUE(f.failed);
         EXPECT_EQ(f.state, fs_finished);
       }},
      {"file failed with a file record", [](auto& r) { r.file_failed(big_path, 5); },
       [](auto& r, auto& f) {
         // The size in the file's record wins over the 5 that was passed.
         EXPECT_EQ(r.failed_byte, big);
         EXPECT_EQ(r.failed_file, 1u);
         EXPECT_EQ(r.synch_file, 0u);
         EXPECT_TRUE(f.failed);
         EXPECT_EQ(f.state, fs_finished);
       }},
      {"file failed without a file record stops its counters at 0", [](auto& r) { r.file_failed(small_path, 100); },
       [](auto& r, auto& f) {
         // With no record to ask, the passed size of 100 is used. The counts of synchronised and
         // mapped files are still 0 here, and lowering an unsigned 0 would wrap to a huge number.
         EXPECT_EQ(r.failed_byte, 100);
         EXPECT_EQ(r.synch_file, 0u);
         EXPECT_EQ(r.mapped_num_files, 0u);
         EXPECT_FALSE(f.failed);
       }},
      {"finish keeping file states",
       [](auto& r) {
         r.update_overall_data(1, 1000, false, big_path);
         r.finish(true);
       },
       [](auto& r, auto& f) {
         // 60000100 - 1000 = 59999100: what was not marked to send counts as saved, and the 1000
         // count as synchronised though no sent bytes were reported.
         EXPECT_EQ(r.saved_byte, r.total_byte - 1000);
         EXPECT_EQ(r.orig_synch_byte, 1000);
         EXPECT_EQ(r.completed_num_files, 2u);
         EXPECT_EQ(r.state, fs_finished);
         EXPECT_EQ(f.state, fs_to_send);
       }},
      {"finish without keeping file states",
       [](auto& r) {
         r.update_overall_data(1, 1000, false, big_path);
         r.finish(false);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.state, fs_finished);
         EXPECT_EQ(f.state, fs_finished);
       }},
      {"completed files reaching the total finish", [](auto& r) { r.add_finished_files(2, false); },
       [](auto& r, auto&) {
         EXPECT_EQ(r.synch_file, 2u);
         EXPECT_EQ(r.state, fs_finished);
       }},
      {"compared bytes start the file's sending once",
       [](auto& r) {
         // The last argument tells equal bytes from differing ones: 500 + 200 go to to_send_byte,
         // 300 to saved_byte. Two differing blocks still count the file once in synch_file and
         // mapped_num_files.
         r.add_compared_bytes(big_path, 500, false);
         r.add_compared_bytes(big_path, 200, false);
         r.add_compared_bytes(big_path, 300, true);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.to_send_byte, 700);
         EXPECT_EQ(r.saved_byte, 300);
         EXPECT_EQ(r.synch_file, 1u);
         EXPECT_EQ(r.mapped_num_files, 1u);
         EXPECT_EQ(r.state, fs_compare_and_send);
         EXPECT_EQ(f.state, fs_compare_and_send);
         EXPECT_EQ(f.to_send_byte, 700);
         EXPECT_EQ(f.saved_byte, 300);
       }},
      {"file to send",
       [](auto& r) {
         r.file_compared(big_path);
         r.file_to_send(big_path);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.state, fs_to_send);
         EXPECT_EQ(f.state, fs_to_send);
       }},
      {"switch to the whole file with a file record",
       [](auto& r) {
         r.add_compared_bytes(big_path, 500, false);
         r.add_compared_bytes(big_path, 300, true);
         // Sending the file whole undoes its block-wise counts: the 300 saved bytes go back to 0,
         // the 500 to send become 60000000 and mapped_num_files drops from 1 to 0, while
         // synch_file keeps its 1. The sizes passed, 1 and 1, do not show in the totals.
         r.switch_to_whole_file(big_path, 1, 1);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.mapped_num_files, 0u);
         EXPECT_EQ(r.synch_file, 1u);
         EXPECT_EQ(r.saved_byte, 0);
         EXPECT_EQ(r.to_send_byte, big);
         EXPECT_EQ(r.state, fs_to_send);
         EXPECT_EQ(f.state, fs_to_send);
         EXPECT_EQ(f.saved_byte, 0);
         EXPECT_EQ(f.to_send_byte, big);
       }},
      {"switch to the whole file without a file record stops MappedNumFiles at 0",
       [](auto& r) {
         r.update_overall_data(1, 40, false, nullptr);
         // 40 bytes to send are already counted. The call takes these 40 back and adds the file's
         // 100, so the root ends at 100 and not at 140.
         r.switch_to_whole_file(small_path, 100, 40);
       },
       [](auto& r, auto&) {
         EXPECT_EQ(r.mapped_num_files, 0u);
         EXPECT_EQ(r.to_send_byte, 100);
       }},
      {"identical files never finish the root by themselves",
       [](auto& r) {
         r.file_identical(big_path, 1);
         r.file_identical(small_path, 100);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.saved_num_files, 2u);
         EXPECT_EQ(r.completed_num_files, 2u);
         EXPECT_EQ(r.saved_byte, big + 100);
         // Both files are completed, yet the root stays initial: reaching the total this way does
         // not finish it, unlike with file_sent() and file_saved().
         EXPECT_EQ(r.state, fs_initial);
         EXPECT_EQ(f.state, fs_finished);
         EXPECT_EQ(f.saved_byte, big);
       }},
      {"saved files, one not finished",
       [](auto& r) {
         r.file_saved(big_path, true);
         r.file_saved(small_path, false);
       },
       [](auto& r, auto& f) {
         EXPECT_EQ(r.saved_num_files, 2u);
         // The file saved with true counts as saved but not as completed, so 1 of 2 keeps the root
         // unfinished. Its own record is finished all the same.
         EXPECT_EQ(r.completed_num_files, 1u);
         EXPECT_EQ(r.state, fs_initial);
         EXPECT_EQ(f.state, fs_finished);
         EXPECT_EQ(f.saved_byte, big);
       }},
      {"saved files reaching the total finish",
       [](auto& r) {
         r.file_saved(big_path, false);
         r.file_saved(small_path, false);
       },
       [](auto& r, auto&) { EXPECT_EQ(r.state, fs_finished); }},
      {"a volume confirmed to receive",
       [](auto& r) {
         r.update_overall_data(1, 1000, false, nullptr);
         r.add_sent_bytes(nullptr, 10, std::nullopt);
         r.volume_confirom_receive("C:", false);
       },
       [](auto& r, auto&) {
         EXPECT_EQ(r.synch_byte, 1000);
         EXPECT_EQ(r.state, fs_finished);
       }},
      {"compared bytes of 0 change nothing", [](auto& r) {
         // The mark is cleared first so that a change made by the call would show. The clock is
         // already at 1010, so past_time would be 10 had the call stamped the time.
         r.changed = false;
         r.add_compared_bytes(big_path, 0, false);
       },
       [](auto& r, auto&) {
         EXPECT_FALSE(r.changed);
         EXPECT_EQ(r.past_time, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_fixture fx;
    EXPECT_EQ(fx.root.total_byte, big + 100);
    EXPECT_EQ(fx.root.total_num_files, 2u);
    c.run(fx.root);
    c.check(fx.root, fx.file());
  }
}

TEST(SyncRecords, LargeFilesAndTheTenMarks) {
  test_now_c test_now;
  test_now = 1000;
  synch_root_dir_stat_data_s root("C:/data");
  EXPECT_EQ(root.threshold, 52428800);
  // One byte under the threshold: counted in the totals, but given no record. The next file, at
  // exactly 52428800, gets one, so the limit itself counts as large.
  root.add_found_file("C:/data/under", 52428799);
  EXPECT_TRUE(root.files.empty());
  EXPECT_EQ(root.total_num_files, 1u);
  EXPECT_EQ(root.total_byte, 52428799);
  root.add_found_file("C:/data/at", 52428800);
  ASSERT_EQ(root.files.size(), 1u);
  // Small files counted together: the totals only, no record.
  root.add_found_files(3, 300);
  EXPECT_EQ(root.total_num_files, 5u);
  EXPECT_EQ(root.total_byte, 52428799 + 52428800 + 300);
  ASSERT_EQ(root.files.size(), 1u);

  // Nine more large files beside "at" make ten records, as many as may be marked. All nine are
  // larger than "at", which makes it the first to lose its mark.
  for (int i = 0; i < 9; ++i) root.add_found_file(("C:/data/f" + std::to_string(i)).c_str(), 60000000 + i);
  auto marked = [&] {
    int n = 0;
    for (auto& f : root.files) n += f.in_xml;
    return n;
  };
  EXPECT_EQ(marked(), 10);
  root.add_found_file("C:/data/same", 52428800);  // equal to the smallest: no mark
  EXPECT_FALSE(root.find_file("same")->in_xml);
  EXPECT_TRUE(root.find_file("at")->in_xml);
  // One byte more than "at" is enough to take over its mark. The record of "at" stays in files, so
  // the marks hold at 10 while the records grow to 12: at, f0 to f8, same and larger.
  root.add_found_file("C:/data/larger", 52428801);
  EXPECT_TRUE(root.find_file("larger")->in_xml);
  EXPECT_FALSE(root.find_file("at")->in_xml);
  EXPECT_EQ(marked(), 10);
  EXPECT_EQ(root.files.size(), 12u);

  // Names equal but for case are two records, in byte order.
  root.add_found_file("C:/data/Zeta", 60000000);
  root.add_found_file("C:/data/zeta", 60000000);
  for (size_t i = 1; i < root.files.size(); ++i) EXPECT_LT(root.files[i - 1].file_name, root.files[i].file_name);

  // Only the marked ones are written, and read back marked.
  xml_item_c item("RootDir");
  item.set_attribute("ID", 0ull);
  ASSERT_TRUE(root.to_xml(&item));
  synch_root_dir_stat_data_s read;
  EXPECT_TRUE(read.from_xml(&item));
  // Of the 14 records in memory 10 come back, but total_byte is stored on its own and still covers
  // all the files found.
  EXPECT_EQ(read.files.size(), 10u);
  EXPECT_EQ(read.total_byte, root.total_byte);
}

// Gives the part of a path below the root, or false if it lies elsewhere. Letter case and the
// direction of slashes do not matter, but the match must end at a directory boundary: C:/database
// starts with C:/data and is still refused. A path already relative is passed through. In a shadow
// copy the device part takes the place of the drive, so the rest has to begin with the root's own
// /data.
TEST(SyncRecords, RelativePaths) {
  const std::string guid = "//?/Volume{01234567-89ab-cdef-0123-456789abcdef}";
  const struct {
    const char* root;
    std::string path;
    const char* relative;  // null: none
  } cases[] = {
      {"C:/data", "c:/DATA/a/b", "a/b"},
      {"D:/", "D:/x/y", "x/y"},
      {"C:/data", "C:/database/x", nullptr},
      {"C:/data", "E:/other/file", nullptr},
      {"C:/data", "relative/name", "relative/name"},
      {"", guid + "/a/b", "a/b"},
      {"C:/data", "//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy3/data/a.txt", "a.txt"},
      {"C:/data", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\data\\sub\\a.txt", "sub/a.txt"},
      {"C:/data", "//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy3/other/a.txt", nullptr},
  };
  for (const auto& c : cases) {
    synch_root_dir_stat_data_s root(c.root);
    std::string out;
    const bool ok = root.get_relative_path(c.path.c_str(), out);
    EXPECT_EQ(ok, c.relative != nullptr) << c.root << " " << c.path;
    if (c.relative) {
      EXPECT_EQ(out, c.relative) << c.root << " " << c.path;
    }
  }
  synch_root_dir_stat_data_s on_guid(guid + "/dir");
  std::string out;
  EXPECT_TRUE(on_guid.get_relative_path((guid + "/dir/a/b").c_str(), out));
  EXPECT_EQ(out, "a/b");

  // A path elsewhere changes only the root record.
  synch_root_dir_stat_data_s root("C:/data");
  trace_capture_c trace;
  // A path outside the root gives no record and leaves a trace, but its 60000000 bytes still count
  // in the root's total.
  root.add_found_file("E:/other/big", 60000000);
  EXPECT_TRUE(root.files.empty());
  EXPECT_EQ(root.total_byte, 60000000);
  EXPECT_TRUE(trace.holds("Invalid file path\"E:/other/big\" is passed to directory \"C:/data\""));
}

TEST(SyncRecords, TimeLeftTextsAndStates) {
  synch_root_dir_stat_data_s root("C:/data");
  root.total_byte = 1000;
  root.saved_byte = 250;
  root.past_time = 30;
  // 250 bytes in 30 seconds leave 750, and 750 * 30 / 250 = 90.
  EXPECT_EQ(root.time_left(), 90);
  root.past_time = 0;
  // No time has passed, so there is no rate to work with, and -1 is the answer.
  EXPECT_EQ(root.time_left(), -1);
  root.past_time = 30;
  root.state = fs_finished;
  EXPECT_EQ(root.time_left(), 0);

  EXPECT_EQ(sync_records_n::format_duration(0), "0");
  EXPECT_EQ(sync_records_n::format_duration(59), "59s");
  EXPECT_EQ(sync_records_n::format_duration(61), "1m 1s");
  EXPECT_EQ(sync_records_n::format_duration(3723), "1h 2m 3s");
  EXPECT_EQ(sync_records_n::format_duration(2 * 86400 + 3723), "2days 1h 2m 3s");
  // Names and numbers map both ways for states 0 to 4. The lookup by name is case-sensitive, and a
  // number outside the range gives an empty string, not null.
  for (int32_t s = 0; s < 5; ++s)
    EXPECT_EQ(sync_records_n::file_state_by_name(sync_records_n::file_state_name(s)), s);
  EXPECT_EQ(sync_records_n::file_state_by_name("finished"), fs_none);
  EXPECT_EQ(sync_records_n::file_state_by_name(nullptr), fs_none);
  EXPECT_STREQ(sync_records_n::file_state_name(5), "");
  EXPECT_STREQ(sync_records_n::file_state_name(-1), "");

  utl_stream_c dump;
  root.dump(dump);
  EXPECT_NE(std::string(dump.c_str()).find("\tRood Directory C:/data Finished C\n"), std::string::npos);
}

TEST(SyncRecords, ReadingKeepsTheOrderOfAttributes) {
  xml_item_c item("RootDir");
  item.set_attribute("ID", 0ull);
  item.set_attribute("FileName", "C:/data");
  item.set_attribute("State", "Compared");
  item.set_attribute("TotalByte", 10ll);
  item.set_attribute("InitTime", 5ll);  // out of order: ends the reading
  item.set_attribute("SavedByte", 3ll);
  synch_root_dir_stat_data_s read;
  EXPECT_TRUE(read.from_xml(&item));
  // The reader goes through the attributes once, in the order they are written in. InitTime
  // belongs ahead of TotalByte, so SavedByte behind it is not reached and stays 0 instead of 3,
  // and the call still succeeds.
  EXPECT_EQ(read.total_byte, 10);
  EXPECT_EQ(read.saved_byte, 0);
  EXPECT_EQ(read.state, fs_compared);

  xml_item_c bad("RootDir");
  bad.set_attribute("ID", 0ull);
  // A text that names no state, and below it a child that is not FileData: unlike the misplaced
  // InitTime above, this makes the reading fail.
  bad.set_attribute("State", "Nonsense");
  auto* other = new xml_item_c("Other");
  generic_links_n::link_before(other, &bad, nullptr);
  trace_capture_c trace;
  EXPECT_FALSE(read.from_xml(&bad));
  EXPECT_TRUE(trace.holds("of directory statistics data"));
  EXPECT_TRUE(trace.holds("FileData is expected"));
}

TEST(SyncRecords, ACopyOwnsItsFileRecords) {
  auto* root = new synch_root_dir_stat_data_s("C:/data");
  root->add_found_file(big_path, big);
  synch_root_dir_stat_data_s copy = *root;
  // The source goes before the copy is looked at: had the two shared their file records, the
  // checks below would read freed memory.
  delete root;
  ASSERT_EQ(copy.files.size(), 1u);
  EXPECT_EQ(copy.files[0].file_name, "big.bin");
}

TEST(SyncRecords, ShortRecordReadsByPosition) {
  synch_root_dir_short_stat_data_s rec("C:/data");
  rec.synch_byte = 7;
  rec.synch_file = 2;
  xml_item_c item("RootDir");
  item.set_attribute("ID", 0ull);
  ASSERT_TRUE(rec.to_xml(&item));
  synch_root_dir_short_stat_data_s read;
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_EQ(read.synch_byte, 7);
  EXPECT_EQ(read.synch_file, 2u);
  xml_item_c zero("RootDir");
  zero.set_attribute("ID", 0ull);
  synch_root_dir_short_stat_data_s empty("C:/x");
  ASSERT_TRUE(empty.to_xml(&zero));
  EXPECT_EQ(zero.find_attribute("synch_byte"), nullptr);
  xml_item_c wrong("RootDir");
  wrong.set_attribute("ID", 0ull);
  // State directly behind ID is refused by the short record, where the full one merely stopped at
  // a misplaced InitTime and reported success.
  wrong.set_attribute("State", "Initial");
  EXPECT_FALSE(read.from_xml(&wrong));
}

// A document from another engine holds at most the ten file records an engine
// writes per root directory; more are skipped, not kept.
TEST(SyncRecords, AtMostTenFileRecordsAreRead) {
  xml_item_c item("RootDir");
  item.set_attribute("ID", 0ull);
  item.set_attribute("FileName", "C:/data");
  item.set_attribute("State", "Initial");
  // Twelve records, two over the limit. The surplus is traced and from_xml() still returns true,
  // so a longer document does not fail as a whole.
  for (int i = 0; i < 12; ++i) {
    synch_file_stat_data_s f("f" + std::to_string(i), 60000000, 1);
    auto* c = new xml_item_c("FileData");
    generic_links_n::link_before(c, &item, nullptr);
    ASSERT_TRUE(f.to_xml(c));
  }
  synch_root_dir_stat_data_s read;
  trace_capture_c trace;
  EXPECT_TRUE(read.from_xml(&item));
  EXPECT_EQ(read.files.size(), 10u);
  EXPECT_TRUE(trace.holds("beyond the 10 written is skipped"));
}

TEST(SyncRecords, DumpsOfFileAndShortRecords) {
  root_fixture fx;
  fx.root.file_failed(big_path, 0);
  fx.file().changed = false;
  utl_stream_c dump;
  fx.root.dump(dump);
  const std::string text = dump.c_str();
  // 60000100 is 60000000 + 100, 1000 is the fixture's start and 10 the seconds up to 1010. The N
  // stands where a changed record shows C.
  for (const char* line : {"\t\tSize:  total=60000100 saved=0 tobe_sent=0 sync=0\n", "\t\tFAILED to Synchronize 1",
                           "\t\tFile big.bin Finished N XML Yes FAILED tobe SYNCHRONIZED\n",
                           "\t\t\tTime: initial =1000 /\\=10 left=0\n",
                           "\t\t\tSize: original=60000000 saved=0 sync=0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

  utl_stream_c one;
  fx.file().dump(one);
  EXPECT_STREQ(one.c_str(),
               "FileName big.bin State Finished\nTotalByte 60000000 SavedByte 0\nToSebdByte 0 synch_byte 0 FailedFile 1\n");

  synch_root_dir_short_stat_data_s rec("D:/in");
  rec.synch_byte = 7;
  rec.synch_file = 2;
  utl_stream_c short_dump;
  rec.dump(short_dump);
  EXPECT_STREQ(short_dump.c_str(), "\tRood Directory D:/in Initial C\n\t\tSynch length=7 Synch files=2\n");
}

// Counters read from a document can hold extreme 64-bit values, so the sums in time_left(), dump()
// and to_xml() must stay in range: signed overflow is undefined behaviour in C++.
TEST(SyncRecords, CountersFromAnotherEngineAtTheEndsOfTheRange) {
  constexpr long long max = INT64_MAX;
  struct case_s {
    const char* name;
    const char* state;
    long long init, past, total, saved, synch, to_send;
    // In the first case 1 + max bytes done passes the range, but the total is covered and 0 is
    // left. In the second (max - 1) * max / 1 is held at INT64_MAX. A finished root gives 0 even
    // with init + past out of range, and negative progress gives -1.
    int64_t left;
  } cases[] = {
      {"bytes whose sum leaves the range", "Compared", 0, 10, max, 1, max, max, 0},
      {"a ratio beyond the range of seconds", "Compared", 0, max, max, 1, 0, 0, INT64_MAX},
      {"a finish time beyond the range", "Finished", max, max, 1, 1, 0, 0, 0},
      {"negative counters", "Compared", -max, 10, 5, -max, -max, -max, -1},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    xml_item_c item("RootDir");
    item.set_attribute("ID", 0ull);
    item.set_attribute("FileName", "C:/data");
    item.set_attribute("State", c.state);
    item.set_attribute("InitTime", c.init);
    item.set_attribute("PastTime", c.past);
    item.set_attribute("TotalByte", c.total);
    item.set_attribute("SavedByte", c.saved);
    item.set_attribute("synch_byte", c.synch);
    item.set_attribute("ToSebdByte", c.to_send);
    synch_root_dir_stat_data_s read;
    ASSERT_TRUE(read.from_xml(&item));
    EXPECT_EQ(read.time_left(), c.left);
    utl_stream_c dump;
    read.dump(dump);
    xml_item_c again("RootDir");
    EXPECT_TRUE(read.to_xml(&again));
  }
}
