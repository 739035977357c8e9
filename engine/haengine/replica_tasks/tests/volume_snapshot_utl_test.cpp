// The volumes of a replica's root directories over the host's volume table,
// and a task's shadow copy with what it reports, over a snapshot double.
#include "replica_tasks/volume_snapshot_utl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "host_root_fixture.h"
#include "replica_tasks/rep_backup_task.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "replica_task_conf.h"
#include "snapshot_double.h"
#include "trace_capture_scope.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

using snapshot_double::id_1;
using snapshot_double::id_2;
using snapshot_double::snapshot_double_c;

constexpr const char* vol_a = "Volume{aaaaaaaa-0000-0000-0000-000000000001}";
constexpr const char* vol_b = "Volume{bbbbbbbb-0000-0000-0000-000000000002}";

std::vector<std::string> strings(string_list_c& list) {
  std::vector<std::string> out;
  for (const char* s = list.first_string(); s; s = list.next_string()) out.push_back(s);
  return out;
}
std::string guid_path(const char* volume) { return std::string("\\\\?\\") + volume + "\\"; }

class volume_list_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // A at C:\mnt\a, also drive E:; B at C:\mnt\b without a letter.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                          << vol_a << " = drives/C/mnt/a\nE: = drives/C/mnt/a\n"
                                          << vol_b << " = drives/C/mnt/b\n";
    for (const char* d : {"data1", "data2", "mnt/a/x", "mnt/b/y"}) plat::make_dirs(_root + "/drives/C/" + d);
  }
};

TEST_F(volume_list_test, vol_name_lst_names_each_volume_once_by_its_drive_when_it_has_one) {
  task_conf_c conf({"C:\\data1", "c:\\data2", "C:\\mnt\\a\\x", "C:\\mnt\\b\\y"});
  string_list_c out;
  volume_snapshot_utl_c::get_vol_name_lst(conf.get(), 2, out);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"C:\\", "E:\\", guid_path(vol_b)}));
}

// An assured-recovery shadow copy takes a root directory's data whole: the
// volumes mounted below the directory too (B at C:\mnt\b inside the root
// C:\mnt, A by its drive letter), each once, and none mounted beside it.
TEST_F(volume_list_test, vol_name_lst_with_the_volumes_mounted_below_each_root) {
  const struct {
    std::vector<std::string> roots;
    std::vector<std::string> volumes;
  } cases[] = {
      {{"C:\\mnt"}, {"C:\\", "E:\\", guid_path(vol_b)}},
      {{"C:\\mnt\\b", "C:\\mnt"}, {guid_path(vol_b), "C:\\", "E:\\"}},
      {{"C:\\data1"}, {"C:\\"}},
      {{"C:\\mnt\\a\\x"}, {"E:\\"}},
  };
  for (const auto& c : cases) {
    task_conf_c conf(c.roots);
    string_list_c out;
    volume_snapshot_utl_c::get_vol_name_lst(conf.get(), 2, out, true);
    EXPECT_EQ(strings(out), c.volumes) << c.roots.front();
  }
  // Without the walk only the volumes that hold the roots.
  task_conf_c conf({"C:\\mnt"});
  string_list_c out;
  volume_snapshot_utl_c::get_vol_name_lst(conf.get(), 2, out);
  EXPECT_EQ(strings(out), std::vector<std::string>{"C:\\"});
}

TEST_F(volume_list_test, drv_lst_takes_drives_guid_roots_and_mount_points) {
  const std::string slashed = std::string("//?/") + vol_b;
  task_conf_c conf({"C:\\data1", slashed, "C:\\mnt\\a", "\\\\server\\share\\data", "d:\\x", "C:\\data2"});
  string_list_c out;
  volume_snapshot_utl_c::get_drv_lst(conf.get(), 2, out);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"C:\\", guid_path(vol_b), guid_path(vol_a), "D:\\"}));
}

TEST_F(volume_list_test, a_configuration_without_a_tree_gives_nothing_and_one_error) {
  scenario_conf_c conf(nullptr);
  string_list_c out;
  trace_capture_c trace;
  volume_snapshot_utl_c::get_vol_name_lst(&conf, 2, out);
  volume_snapshot_utl_c::get_drv_lst(&conf, 2, out);
  EXPECT_EQ(out.num_strings(), 0u);
  const std::string& text = trace.text();
  size_t n = 0;
  for (size_t at = text.find("VKF tree is missing"); at != std::string::npos; at = text.find("VKF tree is missing", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
}

// A task's notifications, "<id> <text>".
class recording_task_c : public rep_backup_task_c, public notifier_i {
 public:
  recording_task_c() : rep_backup_task_c(nullptr, 2, type_suspend, nullptr) { _notifier = this; }
  bool run(z_command_c*) override { return true; }
  bool stop(bool) override { return true; }
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override {
    seen.push_back(std::string(id) + " (by id)");
  }
  void post(int64_t, uint64_t, const message_c& m) override { seen.push_back(std::string(m.id()) + " " + m.text()); }
  std::vector<std::string> seen;
};


class task_snapshot_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  static std::string text(const char* id, std::vector<const char*> params = {}) {
    message_c m(id);
    for (const char* p : params) m << p;
    return std::string(id) + " " + m.text();
  }
  static std::string xml(z_data_c& data) {
    utl_stream_c s;
    data.save_to_stream(s, false);
    std::string out;
    for (const char* c = s.c_str(); c && *c; ++c)
      if (*c != '\n' && *c != '\t') out += *c;
    return out;
  }
  recording_task_c task;
};

TEST_F(task_snapshot_test, a_snapshot_set_is_reported_per_snapshot_and_listed_in_the_answer) {
  auto* dbl = new snapshot_double_c;
  volume_snapshot_man_c manager(dbl, 12, "s");
  std::string ids = "prefix:";
  z_data_c answer;
  answer.add_generic_value("ID", 5u);
  snapshot_list_t taken;
  ASSERT_TRUE(take_task_snapshot(&task, &manager, &ids, &answer, {"C:\\", "E:\\"}, "E:\\", 3ull << 20, 4, "AR", 4,
                                 taken));
  EXPECT_EQ(task.seen, (std::vector<std::string>{text("IR00175"), text("IR00197"),
                                                 text("IR00199", {"C:\\", id_1}),
                                                 text("IR00199", {"E:\\", id_2})}));
  EXPECT_EQ(ids, std::string("prefix:2 ") + id_1 + " " + id_2);
  EXPECT_EQ(taken, (snapshot_list_t{{"C:\\", id_1}, {"E:\\", id_2}}));
  // Each copy has its record, with the task's reason and type.
  for (const char* id : {id_1, id_2}) {
    snapshot_info_s rec;
    ASSERT_TRUE(rec.load(manager.database_dir().c_str(), (std::string(id) + ".xml").c_str()));
    EXPECT_EQ(rec.reason, "AR");
    EXPECT_EQ(rec.type, 4u);
    EXPECT_EQ(rec.scenario_id, 12u);
  }
  EXPECT_EQ(dbl->storage, "E:\\");
  EXPECT_EQ(dbl->storage_mib, 3u);
  const std::string x = xml(answer);
  EXPECT_NE(x.find(std::string("<SnLst><SnInf SnId=\"") + id_1 + "\" SrcDrv=\"C:\\\" "
                   "SnNm=\"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\"/>"
                   "<SnInf SnId=\"" + id_2 + "\" SrcDrv=\"E:\\\" SnNm=\"\"/></SnLst>"),
            std::string::npos)
      << x;
}

TEST_F(task_snapshot_test, a_failed_preparation_reports_the_implementations_error_only) {
  auto* dbl = new snapshot_double_c;
  dbl->associates = false;
  volume_snapshot_man_c refusing(dbl, 12, "s");
  volume_snapshot_man_c absent(nullptr, 12, "s");
  struct case_s {
    volume_snapshot_man_c* manager;
    std::string error;
  } cases[] = {{&refusing, "storage refused"}, {&absent, "no shadow copies on this host"}};
  for (const auto& c : cases) {
    task.seen.clear();
    std::string ids;
    z_data_c answer;
    answer.add_generic_value("ID", 5u);
    snapshot_list_t taken;
    EXPECT_FALSE(take_task_snapshot(&task, c.manager, &ids, &answer, {"C:\\"}, "E:\\", 1ull << 30, 1, "Suspend", 2,
                                    taken));
    EXPECT_EQ(task.seen, (std::vector<std::string>{text("IR00175"), text("ER00196", {c.error.c_str()})}));
    EXPECT_EQ(xml(answer).find("SnLst"), std::string::npos);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(taken.empty());
  }
}

}  // namespace
