/*
 * Tests the handling of hard links, from numbering files, through the byte form of a record, to
 * the list that tells which paths belong together. Several tests write an information file with
 * hlink_info_c and load it with hlink_manager_c, which puts the stored names under a new root.
 * Paths on drive C: lie below the fixture's root directory, under drives/C. Damaged or refused
 * input is judged both by the number of records loaded and by the captured trace.
 */
#include "utl/hlink.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"
#include "utl/serial_data.h"

TEST(hlink_test, group_map_gives_one_id_per_file) {
  hlink_group_map_c map;
  // Ids start at 1 and rise with each new pair of numbers; a known pair gets its old id back. Both
  // numbers count, so (5, 100) and (6, 100) are different files.
  EXPECT_EQ(map.add_hlink_to_group_map(5, 100), 1u);
  EXPECT_EQ(map.add_hlink_to_group_map(5, 200), 2u);
  EXPECT_EQ(map.add_hlink_to_group_map(5, 100), 1u);  // a second path of the first file
  EXPECT_EQ(map.add_hlink_to_group_map(6, 100), 3u);  // same id, other volume
  EXPECT_EQ(map.add_hlink_to_group_map(5, 200), 2u);
}

TEST(hlink_test, record_round_trip_and_end_marks) {
  base_serial_data_c data;
  hlink_file_c("a.txt", 7).write(data);
  hlink_file_c("\xFF", 0).write(data);
  hlink_file_c("b.txt", 7).write(data);
  // Layout: length with NUL, path with NUL, group id, all big-endian.
  ASSERT_GE(data.get_size(), 18u);
  const unsigned char* b = data.get_data();
  // The 18 bytes are 4 for the length, 6 for the path with its NUL and 8 for the group id.
  EXPECT_EQ(std::vector<unsigned char>(b, b + 18),
            (std::vector<unsigned char>{0, 0, 0, 6, 'a', '.', 't', 'x', 't', 0, 0, 0, 0, 0, 0, 0, 0, 7}));
  data.rewind();
  hlink_file_c r;
  EXPECT_EQ(r.read(data), 18u);
  EXPECT_STREQ(r.path().c_str(), "a.txt");
  EXPECT_EQ(r.group_id(), 7u);
  hlink_file_c end;
  EXPECT_EQ(end.read(data), 0u);  // 0xFF ends the records that follow

  base_serial_data_c cut;
  hlink_file_c("c.txt", 1).write(cut);
  base_serial_data_c shorter;
  // Leaves 15 of the 18 bytes, so the group id is incomplete. read answers 0 as it does at an end
  // mark, and the return value alone does not tell the two apart.
  shorter.copy_data(cut.get_data(), cut.get_size() - 3);
  hlink_file_c partial;
  EXPECT_EQ(partial.read(shorter), 0u);
}

class hlink_file_test : public host_root_fixture {
 protected:
  void write_info(const std::vector<std::pair<const char*, uint64_t>>& records) {
    plat::make_dirs(_root + "/drives/C");
    hlink_info_c info;
    info.set_file_name("C:/x.hlink");
    // Mode 1 opens for writing, mode 0 for reading. A failed ASSERT leaves only this helper, and
    // the calling test goes on.
    ASSERT_TRUE(info.open_file(1));
    for (const auto& r : records) info.add_hlink_to_file(r.first, r.second);
    info.clear_all();
  }
};

TEST_F(hlink_file_test, loaded_records_are_found_by_path_and_group) {
  // An empty name stands for the root itself and ":s" for a stream of it, so they become "D:/data"
  // and "D:/data:s", without a slash in between. The other names are joined with a slash.
  write_info({{"a.txt", 7}, {"b.txt", 7}, {"", 9}, {":s", 9}, {"c.txt", 8}});
  hlink_manager_c m;
  m.process_new_hlink_info("C:/x.hlink", "D:/data");
  EXPECT_EQ(m.count(), 5u);
  EXPECT_EQ(m.group_of("D:/data/a.txt"), 7u);
  EXPECT_EQ(m.group_of("D:/data"), 9u);
  EXPECT_EQ(m.group_of("D:/data:s"), 9u);
  utl_stream_c target;
  // The target is another member of the same group, not the path asked for. A record alone in its
  // group therefore has none, although it is on the list.
  EXPECT_TRUE(m.find_hlink_target_on_list("D:/data/a.txt", &target));
  EXPECT_STREQ(target.c_str(), "D:/data/b.txt");
  EXPECT_TRUE(m.find_hlink_target_on_list("d:/DATA/B.TXT", &target));
  EXPECT_STREQ(target.c_str(), "D:/data/a.txt");
  EXPECT_FALSE(m.find_hlink_target_on_list("D:/data/c.txt", &target));  // alone in its group
  EXPECT_FALSE(m.find_hlink_target_on_list("D:/data/none", &target));
}

TEST_F(hlink_file_test, end_mark_stops_loading_and_missing_files_add_nothing) {
  write_info({{"a.txt", 7}, {"\xFF", 0}, {"b.txt", 7}});
  hlink_manager_c m;
  m.process_new_hlink_info("C:/x.hlink", "D:/data");
  // The mark ends loading in the middle of the file, so b.txt behind it is not counted.
  EXPECT_EQ(m.count(), 1u);
  m.process_new_hlink_info("C:/missing.hlink", "D:/data");
  m.process_new_hlink_info(nullptr, "D:/data");
  EXPECT_EQ(m.count(), 1u);
}

// The information file comes from the master: a name that would leave the
// root is dropped, the others load.
TEST_F(hlink_file_test, names_that_leave_the_root_are_dropped) {
  // A name passes if its parts are separated by single slashes, none of them is "." or "..", and a
  // stream name, if there is one, is not empty and comes last. "a/../../x" starts inside the root
  // but climbs out of it, and "a/" has an empty last part.
  struct {
    const char* name;
    bool loaded;
  } cases[] = {
      {"a/b.txt", true}, {":s", true},         {"a/b:s", true},      {"../x", false},   {"a/../../x", false},
      {"/etc/x", false}, {"a//b", false},      {"a/./b", false},     {"a/", false},     {"..:s", false},
      {"a\\b", false},  {":", false},         {":s/x", false},
  };
  for (const auto& c : cases) {
    // Writing replaces the file of the round before, otherwise the count for a second accepted
    // name would be 2.
    write_info({{c.name, 3}});
    hlink_manager_c m;
    trace_capture_c trace;
    m.process_new_hlink_info("C:/x.hlink", "D:/data");
    EXPECT_EQ(m.count(), c.loaded ? 1u : 0u) << c.name;
    EXPECT_EQ(trace.holds("Hard link name refused"), !c.loaded) << c.name;
  }
}

// Records run to the end of the file: its end is no error, a record cut
// short is one.
TEST_F(hlink_file_test, records_are_read_to_the_end_and_a_cut_record_is_reported) {
  write_info({{"a.txt", 7}, {"b.txt", 7}});
  const std::string path = _root + "/drives/C/x.hlink";
  {
    // The inner scope ends this capture before the damaged file is loaded, so the messages of the
    // two loads stay apart.
    hlink_manager_c m;
    trace_capture_c trace;
    m.process_new_hlink_info("C:/x.hlink", "D:/data");
    EXPECT_EQ(m.count(), 2u);
    EXPECT_FALSE(trace.holds("Unable to read")) << trace.text();
    EXPECT_FALSE(trace.holds("cut short")) << trace.text();
  }
  // Cuts into the group id of the last record. The record before it is complete and still loads.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  hlink_manager_c m;
  trace_capture_c trace;
  m.process_new_hlink_info("C:/x.hlink", "D:/data");
  EXPECT_EQ(m.count(), 1u);
  EXPECT_TRUE(trace.holds("is cut short inside the record at byte")) << trace.text();
}

TEST_F(hlink_file_test, unopened_info_file_reports_once) {
  hlink_info_c info;
  {
    trace_capture_c trace;
    EXPECT_FALSE(info.open_file(0));
    EXPECT_TRUE(trace.holds("Unable to deal with hardlink info file is undefined"));
  }
  info.set_file_name("C:/no/such/dir/x.hlink");
  {
    trace_capture_c trace;
    EXPECT_FALSE(info.open_file(0));
    EXPECT_TRUE(trace.holds("Unable to open output hardlink file C:/no/such/dir/x.hlink for reading, err="));
  }
  trace_capture_c trace;
  info.add_hlink_to_file("a", 1);
  info.add_hlink_to_file("b", 1);
  const std::string& t = trace.text();
  const std::string line = "Unable to open file C:/no/such/dir/x.hlink, error=";
  ASSERT_NE(t.find(line), std::string::npos);
  // Looks again from one character behind the first hit: two failed additions must leave a single
  // report.
  EXPECT_EQ(t.find(line, t.find(line) + 1), std::string::npos);
}

TEST(hlink_test, removing_links_keeps_groups_consistent) {
  struct {
    std::vector<const char*> group;  // all in group 7
    const char* removed;
    bool result;
    const char* target;
    // A group that shrinks to one path is dropped entirely, so removing one of two leaves 0
    // records, while removing one of three leaves 2. A lone record is removed as well, but the
    // answer is false because no other path remains to be the target. An unknown path changes
    // nothing.
    uint64_t left;
  } cases[] = {
      {{"D:/a", "D:/b"}, "D:/a", true, "D:/b", 0},
      {{"D:/a", "D:/b", "D:/c"}, "D:/b", true, "D:/a", 2},
      {{"D:/a", "D:/b"}, "D:/x", false, "", 2},
      {{"D:/a"}, "D:/a", false, "", 0},
  };
  for (const auto& c : cases) {
    hlink_manager_c m;
    // The manager takes over the records made here; the test does not delete them.
    for (const char* p : c.group) m.add_hlink_to_list(new hlink_file_c(p, 7));
    utl_stream_c target;
    EXPECT_EQ(m.remove_hlinks_on_list(c.removed, &target), c.result) << c.removed;
    EXPECT_STREQ(target.c_str(), c.target);
    EXPECT_EQ(m.count(), c.left);
  }
}

TEST(hlink_test, adding_and_renaming_links) {
  hlink_manager_c m;
  m.add_hlink_to_list("c.txt", "d.txt");
  EXPECT_EQ(m.group_of("c.txt"), 1u);
  EXPECT_EQ(m.group_of("d.txt"), 1u);
  m.add_hlink_to_list(new hlink_file_c("x", 5));
  m.add_hlink_to_list("e.txt", "f.txt");  // a new group above the highest
  // The highest group so far is 5, from "x", so two unknown paths get 6.
  EXPECT_EQ(m.group_of("e.txt"), 6u);
  // c.txt is known, so the new path joins its group instead of opening another.
  m.add_hlink_to_list("g.txt", "c.txt");
  EXPECT_EQ(m.group_of("g.txt"), 1u);

  m.rename_hlink_on_list("c.txt", "renamed.txt");
  // Group 0 means that the path is not on the list.
  EXPECT_EQ(m.group_of("c.txt"), 0u);
  EXPECT_EQ(m.group_of("renamed.txt"), 1u);
  utl_stream_c target;
  EXPECT_TRUE(m.find_hlink_target_on_list("d.txt", &target));
  // Group 1 held renamed.txt, d.txt and g.txt, so a target is left for the caller.
  EXPECT_TRUE(m.remove_hlinks_on_list("renamed.txt", &target));

  // Renaming onto a linked path drops the record that path had.
  m.rename_hlink_on_list("e.txt", "d.txt");
  EXPECT_EQ(m.group_of("d.txt"), 6u);
  EXPECT_EQ(m.group_of("e.txt"), 0u);
  m.rename_hlink_on_list("missing", "x");
  // "x" was added with group 5 above. Renaming an unknown path onto it still drops its record and
  // puts nothing in its place.
  EXPECT_EQ(m.group_of("x"), 0u);
}
