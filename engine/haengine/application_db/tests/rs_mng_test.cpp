// The Reporting Services instances of the host's WMI provider: the two
// layouts, the nine texts, names without case, and the boolean reader.
#include "application_db/rs_mng.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "report_server_fixture.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

using ha_test::rs_fixture_instance_s;

rs_fixture_instance_s rs_test_v10(const std::string& name, const std::string& url) {
  return {name, false, url, "SQL01\\" + name, "ReportServer$" + name, "C:\\RS\\" + name + "\\RSReportServer.config",
          "", "", "", ""};
}

rs_fixture_instance_s rs_test_v9(const std::string& name) {
  return {name, true, "http://srv/ReportServer_" + name, "SRV", "RS" + name, "C:\\RS9\\" + name + "\\rsreportserver.config",
          "1", "C:\\RS9\\" + name + "\\ReportManager", "2", ""};
}

class rs_mng_test : public host_root_fixture {};

TEST_F(rs_mng_test, v10_only_host) {
  ha_test::rs_fixture_write({rs_test_v10("MSSQLSERVER", "http://srv:8080/ReportServer")});
  rs_mng_c rs;
  ASSERT_TRUE(rs._init());
  ASSERT_EQ(rs.instances().size(), 1u);
  const rs_instance& i = *rs.instances()[0];
  EXPECT_NE(dynamic_cast<const v10_instance*>(&i), nullptr);
  EXPECT_EQ(wstring_to_utf8(i.name_space()), "\\root\\Microsoft\\SqlServer\\ReportServer\\RS_MSSQLSERVER\\v10");
  EXPECT_EQ(wstring_to_utf8(i.admin_name_space()), "\\root\\Microsoft\\SqlServer\\ReportServer\\RS_MSSQLSERVER\\v10\\Admin");
  std::vector<rs_instance_info_s> infos;
  ASSERT_TRUE(rs.get_instance_infos(infos));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].name, "MSSQLSERVER");
  EXPECT_EQ(infos[0].version, "v10");
  EXPECT_EQ(infos[0].url, "http://srv:8080/ReportServer");
  EXPECT_EQ(infos[0].db_server, "SQL01\\MSSQLSERVER");
  EXPECT_EQ(infos[0].db_name, "ReportServer$MSSQLSERVER");
  EXPECT_EQ(infos[0].config_path, "C:\\RS\\MSSQLSERVER\\RSReportServer.config");
  EXPECT_TRUE(infos[0].server_site.empty() && infos[0].manager_path.empty() && infos[0].manager_site.empty());
  EXPECT_EQ(rs.find_instance("mssqlserver"), rs.instances()[0].get());
  EXPECT_EQ(rs.find_instance("other"), nullptr);

  // Initialised once: a second _init asks nothing, even of a failing repository.
  std::ofstream(_root + "/cim/faults.cfg") << "exec_query * 0x80041001\nconnect * 0x80041001\n";
  EXPECT_TRUE(rs._init());
  rs_mng_c fresh;
  EXPECT_FALSE(fresh._init());
  EXPECT_EQ(fresh.find_instance("MSSQLSERVER"), nullptr);
}

TEST_F(rs_mng_test, v9_namespace_beside_rs_namespaces) {
  // X is listed by v9 and has its own namespace; GONE has a namespace only.
  std::vector<rs_fixture_instance_s> list{rs_test_v9("A"), rs_test_v9("X"), rs_test_v9("B")};
  ha_test::rs_fixture_write(list, {"X", "GONE"});
  rs_mng_c rs;
  ASSERT_TRUE(rs._init());
  ASSERT_EQ(rs.instances().size(), 3u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& i : rs.instances())
    got.push_back({wstring_to_utf8(i->name()), dynamic_cast<const v10_instance*>(i.get()) != nullptr});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"A", false}, {"X", true}, {"B", false}}));
  EXPECT_EQ(wstring_to_utf8(rs.instances()[0]->name_space()), "\\root\\Microsoft\\SqlServer\\ReportServer\\v9");
  std::vector<rs_instance_info_s> infos;
  ASSERT_TRUE(rs.get_instance_infos(infos));
  // X's own namespace holds no instance object: its record is skipped.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].name, "A");
  EXPECT_EQ(infos[0].version, "v9");
  EXPECT_EQ(infos[0].url, "http://srv/ReportServer_A");
  EXPECT_EQ(infos[0].server_site, "1");
  EXPECT_EQ(infos[0].manager_path, "C:\\RS9\\A\\ReportManager");
  EXPECT_EQ(infos[0].manager_site, "2");
  EXPECT_EQ(infos[1].name, "B");
}

TEST_F(rs_mng_test, report_server_urls) {
  struct row {
    const char* script;  // report_server_urls.cfg
    bool found;
    const char* url;
  };
  for (const row& r : std::vector<row>{
           {"I ReportManager http://m\nI ReportServerWebService http://srv/RS\n", true, "http://srv/RS"},
           {"I ReportManager http://m\n", false, ""},
           {"I reportserverwebservice http://srv/RS\n", false, ""},
           {"I ReportManager http://m\nI ReportServerWebService http://srv/RS\nlength I 1\n", false, ""},
           {"I ReportServerWebService http://srv/RS\nlength I -5\n", false, ""},
           {"I ReportServerWebService http://srv/RS\nlength I 99\n", true, "http://srv/RS"},
           {"I ReportManager http://m\nI ReportServerWebService\nlength I 2\n", false, ""},
       }) {
    ha_test::rs_fixture_write({rs_test_v10("I", "")});
    std::ofstream(_root + ha_test::rs_fixture_base + "/rs_i/v10/report_server_urls.cfg") << r.script;
    rs_mng_c rs;
    ASSERT_TRUE(rs._init());
    std::vector<rs_instance_info_s> infos;
    rs.get_instance_infos(infos);
    ASSERT_EQ(infos.size(), r.found ? 1u : 0u) << r.script;
    if (r.found) EXPECT_EQ(infos[0].url, r.url);
  }
}

TEST_F(rs_mng_test, empty_or_missing_repository) {
  {
    rs_mng_c rs;
    EXPECT_FALSE(rs._init());
  }
  plat::make_dirs(_root + ha_test::rs_fixture_base);
  rs_mng_c rs;
  EXPECT_TRUE(rs._init());
  EXPECT_TRUE(rs.instances().empty());
}

TEST(rs_mng, boolean_property_is_variant_true_only) {
  struct row {
    cim::value v;
    bool read, value;
  };
  for (const row& r : std::vector<row>{{cim::value::boolean(true), true, true},
                                       {cim::value::boolean(false), true, false},
                                       {cim::value::integer(1), true, false},
                                       {cim::value::integer(-1), true, true},
                                       {cim::value::text("TRUE"), true, false},
                                       {cim::value::none(cim::CIM_BOOLEAN), true, false}}) {
    auto* o = new cim::object();
    o->class_name = "C";
    o->set("Flag", r.v);
    const win32::wmi::obj_handle h(o);
    bool out = !r.value;
    EXPECT_EQ(rs_mng_c::_get_boolean_property(h, u"Flag", out), r.read);
    EXPECT_EQ(out, r.value) << r.v.as_text();
  }
  bool out = true;
  trace_capture_c trace;
  EXPECT_FALSE(rs_mng_c::_get_boolean_property(win32::wmi::obj_handle(), u"Flag", out));
  auto* o = new cim::object();
  EXPECT_FALSE(rs_mng_c::_get_boolean_property(win32::wmi::obj_handle(o), u"Missing", out));
  EXPECT_TRUE(trace.holds("Can't get Missing property.")) << trace.text();
}

}  // namespace
