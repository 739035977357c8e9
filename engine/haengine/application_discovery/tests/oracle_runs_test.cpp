// The two Oracle discovery runs and their trees, compared with golden files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "application_db/woci_wrapper.h"
#include "application_discovery/apps_discovery.h"
#include "application_discovery/oracle_discovery.h"
#include "oracle_world.h"
#include "trace_capture_scope.h"
#include "utl/message.h"

namespace {

std::string runs_golden_dir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/golden/";
}

void expect_run_golden(const std::string& name, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (std::getenv("HA_WRITE_GOLDEN")) std::ofstream(runs_golden_dir() + name) << text << "\n";
  std::ifstream in(runs_golden_dir() + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string want = s.str();
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(text, want) << name;
}

std::unique_ptr<ora_inst_s> run_record(const char* sid, bool checked, const char* user, const char* password) {
  auto r = std::make_unique<ora_inst_s>(sid);
  r->checked = checked;
  r->status = true;
  r->service_name = sid;
  r->user_name = user;
  r->password = password;
  return r;
}

}  // namespace

class oracle_runs : public oracle_world {
 protected:
  void SetUp() override {
    oracle_world::SetUp();
    installed();
    _orcl = database("orcl", "Secr3t-orcl");
    // The common files the tree shows.
    plat::make_dirs(host("oracle/admin/orcl"));
    plat::make_dirs(host("oracle/ora10/dbs"));
    put("oracle/ora10/dbs/spfileorcl.ora", "spfile");
  }
  // The single-database run through the factory.
  bool single(const char* db_name, int32_t product, utl_stream_c& out, const char* password = "Secr3t-orcl") {
    std::unique_ptr<apps_discovery_c> d(create_apps_discovery(2));
    return d && d->fetch_db_info("system", password, db_name, "", product, false, false, out);
  }
  std::unique_ptr<ocisim::database_c> _orcl;
};

TEST_F(oracle_runs, OneDatabaseGivesItsTreeForEachProduct) {
  utl_stream_c out;
  {
    trace_capture_c trace;
    ASSERT_TRUE(single("orcl", 0, out)) << out.c_str();
    EXPECT_FALSE(trace.holds("Secr3t-orcl"));
  }
  expect_run_golden("oracle_tree_product0.xml", out.c_str());
  EXPECT_FALSE(woci_wrapper_c::is_loaded());
  // High availability: the control and log groups and their files locked;
  // archiving and flashback on: the destination and the area.
  plat::make_dirs(host("oradata/arch1"));
  plat::make_dirs(host("oracle/fra/ORCL/FLASHBACK"));
  ASSERT_TRUE(_orcl->exec("update v_database set log_mode = 'ARCHIVELOG', flashback_on = 'YES';"
                          "insert into v_archive_dest values(2, 'C:/oradata/arch1', 'PRIMARY');"
                          "insert into v_parameter values('db_recovery_file_dest', 'C:/oracle/fra');"));
  ASSERT_TRUE(single("orcl", 1, out)) << out.c_str();
  expect_run_golden("oracle_tree_product1.xml", out.c_str());
  // The connect name as given; the instance its last part.
  utl_stream_c via_host;
  ASSERT_TRUE(single("dbhost/orcl", 1, via_host)) << via_host.c_str();
  utl_stream_c first;
  single("orcl", 1, first);
  EXPECT_STREQ(via_host.c_str(), first.c_str());
  for (const char* name : {"/", ""}) {
    EXPECT_FALSE(single(name, 0, out));
    EXPECT_STREQ(out.c_str(), message_c("ER01478").text()) << name;
  }
}

TEST_F(oracle_runs, NoCompatibleValueAnswersFalseWithNothing) {
  ASSERT_TRUE(_orcl->exec("delete from v_parameter where name = 'compatible'"));
  utl_stream_c out;
  EXPECT_FALSE(single("orcl", 0, out));
  EXPECT_STREQ(out.c_str(), "");
  EXPECT_FALSE(woci_wrapper_c::is_loaded());
}

TEST_F(oracle_runs, EveryListedInstanceGetsANodeAndItsOwnOutcome) {
  auto prod = database("prod", "Prod-pw7");
  ora_inst_list_t list;
  list.push_back(run_record("idle", false, "system", "x"));
  list.push_back(run_record("orcl", true, "system", "Wrong-pw5"));
  list.push_back(run_record("prod", true, "system", "Prod-pw7"));
  list.push_back(run_record("", true, "system", "x"));
  Oracle_discovery_c d;
  utl_stream_c out;
  {
    trace_capture_c trace;
    EXPECT_TRUE(d.fetch_multi_db_info(list, 0, false, out));
    EXPECT_FALSE(trace.holds("Wrong-pw5"));
    EXPECT_FALSE(trace.holds("Prod-pw7"));
  }
  expect_run_golden("oracle_tree_multi.xml", out.c_str());
  // The client stays loaded for later runs, none of them using it now.
  EXPECT_EQ(woci_wrapper_c::users(), 0);
  ora_inst_list_t none;
  EXPECT_FALSE(d.fetch_multi_db_info(none, 0, false, out));
  EXPECT_EQ(std::string(out.c_str()),
            "<dbobj name=\"Oracle\" type=\"db_root\" checked=\"True\" change_state=\"True\" visible=\"True\" "
            "bs=\"-1\"/>\n");
}

TEST_F(oracle_runs, TheTwoKindsOfRunAtOnceBothFinishWhole) {
  utl_stream_c single_alone;
  ASSERT_TRUE(single("orcl", 0, single_alone));
  for (int round = 0; round < 3; ++round) {
    utl_stream_c one, many;
    bool one_ok = false, many_ok = false;
    std::thread a([&] { one_ok = single("orcl", 0, one); });
    std::thread b([&] {
      ora_inst_list_t list;
      list.push_back(run_record("orcl", true, "system", "Secr3t-orcl"));
      list.push_back(run_record("orcl", true, "system", "Secr3t-orcl"));
      Oracle_discovery_c d;
      many_ok = d.fetch_multi_db_info(list, 0, false, many);
    });
    a.join();
    b.join();
    EXPECT_TRUE(one_ok) << one.c_str();
    EXPECT_TRUE(many_ok) << many.c_str();
    EXPECT_STREQ(one.c_str(), single_alone.c_str());
    EXPECT_NE(std::string(many.c_str()).find("Table Spaces"), std::string::npos);
    EXPECT_EQ(woci_wrapper_c::users(), 0);
  }
  // Unloaded once the last user ended, the client is loaded again.
  woci_wrapper_c::unload_wocilib();
  EXPECT_FALSE(woci_wrapper_c::is_loaded());
  utl_stream_c later;
  EXPECT_TRUE(single("orcl", 0, later));
  EXPECT_STREQ(later.c_str(), single_alone.c_str());
}

TEST_F(oracle_runs, AnInstanceWithItsPathsTakesThePasswordFileTheRegistryNames) {
  // No password file in the home: the instance's registry value names one.
  std::remove(host("oracle/ora10/database/PWDorcl.ora").c_str());
  plat::make_dirs(host("oracle/pw"));
  put("oracle/pw/orapworcl", "pwd");
  autostart("ORA_ORCL_AUTOSTART");
  reg_text("SOFTWARE\\ORACLE\\KEY_OraDb10g_home1", "ORA_orcl_PWFILE", plat::REG_SZ, "C:\\oracle\\pw\\orapworcl");
  ora_inst_list_t list;
  list.push_back(run_record("orcl", true, "system", "Secr3t-orcl"));
  list[0]->home_path = home;
  list[0]->base_path = "C:/oracle";
  list[0]->oci_path = std::string(home) + "/BIN/oci.dll";
  Oracle_discovery_c d;
  utl_stream_c out;
  ASSERT_TRUE(d.fetch_multi_db_info(list, 0, false, out)) << out.c_str();
  EXPECT_NE(std::string(out.c_str())
                .find("<dbobj name=\"Password File\" type=\"container\" path=\"C:/oracle/pw/orapworcl\" path_type=\"file\""),
            std::string::npos)
      << out.c_str();
  // Without its paths the record's home is looked up by its password file,
  // which the home lacks now.
  list[0]->home_path.clear();
  EXPECT_FALSE(d.fetch_multi_db_info(list, 0, false, out));
  message_c m("ER01491");
  m << "orcl";
  EXPECT_NE(std::string(out.c_str()).find(m.text()), std::string::npos) << out.c_str();
}
