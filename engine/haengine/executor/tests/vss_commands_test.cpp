// The shadow-copy commands over the VSS stand-in (a real engine answers them
// in engine_management_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "executor/rep_comm_exec.h"
#include "host_root_fixture.h"
#include "platform/volumes.h"
#include "recorded_copy.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "text_files.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"

namespace {


// A host whose C: takes shadow copies, with copies of the four kinds a
// scenario leaves in the snapshot database.
class vss_commands : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    sys_info_n::set_os_ver(1001);
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\n";
    std::ofstream(_root + "/volume_facts.cfg") << "C: vss=software\n";
    plat::make_dirs(_root + "/vss");
    plat::make_dirs(host("data"));
    put("data/a.txt", "at the copy");
    plat::make_dirs(host("mnt"));
    const std::string cfg = _root + "/snap.cfg";
    std::ofstream(cfg) << "SnapshotDBPath = " << _root << "\n";
    _cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(_cfg->read_this(cfg.c_str(), nullptr, true));
    _db = _root + "/snap_db";
  }
  void TearDown() override {
    _cfg.reset();
    host_root_fixture::TearDown();
  }
  // One copy of C: recorded with the type; its id.
  static std::string take(uint32_t type) { return ha_test::recorded_copy(12, type); }
  std::unique_ptr<z_command_c> run(int32_t type, std::initializer_list<std::pair<const char*, std::string>> values,
                                   bool* executed = nullptr) {
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    for (const auto& [name, value] : values) c.data()->add_generic_value(name, value.c_str());
    z_command_c* answer = nullptr;
    const bool r = rep_comm_exec_n::execute(c, &answer);
    if (executed) *executed = r;
    return std::unique_ptr<z_command_c>(answer);
  }
  static int result_of(z_command_c& a) {  // -1: none
    bool r = false;
    return a.data()->get_generic_value("Result", r) ? int(r) : -1;
  }
  snapshot_info_s record(const std::string& id) {
    snapshot_info_s rec;
    EXPECT_TRUE(rec.load(_db.c_str(), (id + ".xml").c_str())) << id;
    return rec;
  }
  bool has_record(const std::string& id) { return ::access((_db + "/" + id + ".xml").c_str(), F_OK) == 0; }
  static std::vector<std::string> listed(z_command_c& a) {
    std::vector<std::string> out;
    for (xml_item_c* i = a.data()->root() ? a.data()->root()->first_child_item() : nullptr; i; i = i->next_sibling_item())
      if (i->name_equals("SnLst"))
        for (xml_item_c* e = i->first_child_item(); e; e = e->next_sibling_item()) out.push_back(e->attribute_text("SnId"));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<cfg_file_c> _cfg;
  std::string _db;
};

TEST_F(vss_commands, ListingMountingUnmountingAndDeleting) {
  // Nothing recorded yet: true without a list.
  auto a = run(z_cmd::get_vss_snapshots_info, {});
  EXPECT_EQ(result_of(*a), 1);
  EXPECT_TRUE(listed(*a).empty());
  std::vector<std::string> want = {take(0x2), take(0x4), take(0x100)};
  const std::string sync = take(0x10);
  std::sort(want.begin(), want.end());
  std::ofstream(host("data/a.txt")) << "after the copy";
  bool executed = false;
  a = run(z_cmd::get_vss_snapshots_info, {}, &executed);
  EXPECT_TRUE(executed);
  EXPECT_EQ(result_of(*a), 1);
  EXPECT_EQ(listed(*a), want);

  // Exposing answers true and changes nothing.
  const std::string id = want[0];
  const std::string before = ha_test::read_text(_db + "/" + id + ".xml");
  a = run(z_cmd::expose_vss_snapshot, {{"ID", id}, {"Directory", "C:\\mnt"}}, &executed);
  EXPECT_TRUE(executed);
  EXPECT_EQ(result_of(*a), -1);
  EXPECT_EQ(ha_test::read_text(_db + "/" + id + ".xml"), before);

  a = run(z_cmd::mount_vss_snapshot, {{"ID", id}, {"Directory", "C:\\mnt"}}, &executed);
  EXPECT_TRUE(executed);
  EXPECT_EQ(result_of(*a), 1);
  EXPECT_EQ(record(id).mount_point, "C:\\mnt");
  std::string seen;
  ASSERT_TRUE(plat::map_engine_path("C:\\mnt\\data\\a.txt", &seen, false));
  EXPECT_EQ(ha_test::read_text(seen), "at the copy");

  a = run(z_cmd::unmount_vss_snapshot, {{"ID", id}}, &executed);
  EXPECT_TRUE(executed);
  EXPECT_EQ(result_of(*a), 1);
  EXPECT_EQ(record(id).mount_point, "");

  // A mounted copy is unmounted, then deleted with its record.
  run(z_cmd::mount_vss_snapshot, {{"ID", id}, {"Directory", "C:\\mnt"}});
  a = run(z_cmd::delete_vss_snapshot, {{"ID", id}}, &executed);
  EXPECT_TRUE(executed);
  EXPECT_EQ(result_of(*a), 1);
  EXPECT_FALSE(has_record(id));
  // One that is not mounted goes as well.
  a = run(z_cmd::delete_vss_snapshot, {{"ID", want[1]}});
  EXPECT_EQ(result_of(*a), 1);
  EXPECT_FALSE(has_record(want[1]));
  std::vector<shadow_copy_summary_s> left;
  ASSERT_TRUE(vss_requestor_c::query_all_snapshots(&left));
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(has_record(sync));
}

TEST_F(vss_commands, MissingValuesAndIdsThatNameNoCopy) {
  const std::string id = take(0x2);
  struct row_s {
    int32_t type;
    std::vector<std::pair<const char*, std::string>> values;
    int result;  // -1: no "Result"
    bool executed;
  } rows[] = {
      {z_cmd::expose_vss_snapshot, {{"Directory", "C:\\mnt"}}, -1, false},
      {z_cmd::expose_vss_snapshot, {{"ID", id}}, -1, false},
      {z_cmd::mount_vss_snapshot, {{"Directory", "C:\\mnt"}}, -1, false},
      {z_cmd::mount_vss_snapshot, {{"ID", id}}, -1, false},
      {z_cmd::unmount_vss_snapshot, {}, -1, false},
      {z_cmd::delete_vss_snapshot, {}, -1, false},
      {z_cmd::mount_vss_snapshot, {{"ID", "../" + id}, {"Directory", "C:\\mnt"}}, 0, false},
      {z_cmd::unmount_vss_snapshot, {{"ID", ""}}, 0, false},
      {z_cmd::delete_vss_snapshot, {{"ID", "..\\snap_db"}}, 0, false},
      {z_cmd::delete_vss_snapshot, {{"ID", id + "/../x"}}, 0, false},
      // Not exposed: nothing to unmount.
      {z_cmd::unmount_vss_snapshot, {{"ID", "{00000000-0000-0000-0000-000000000001}"}}, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.type << " " << (r.values.empty() ? "" : r.values[0].second));
    z_command_c c(r.type, 'R', 0);
    c.set_from_id(5);
    for (const auto& [name, value] : r.values) c.data()->add_generic_value(name, value.c_str());
    z_command_c* answer = nullptr;
    EXPECT_EQ(rep_comm_exec_n::execute(c, &answer), r.executed);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(result_of(*answer), r.result);
    delete answer;
  }
  EXPECT_TRUE(has_record(id));
  EXPECT_EQ(record(id).mount_point, "");
}

TEST_F(vss_commands, AnUnlistableDatabaseAnswersFalse) {
  std::ofstream(_db) << "not a directory";
  auto a = run(z_cmd::get_vss_snapshots_info, {});
  EXPECT_EQ(result_of(*a), 0);
  EXPECT_TRUE(listed(*a).empty());
}

}  // namespace
