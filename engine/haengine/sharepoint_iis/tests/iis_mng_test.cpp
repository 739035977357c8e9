// Site control over the host's IIS stand-in: the web part through the
// metabase and ADSI, the FTP part of an IIS 7.5 site through the IIS 7
// configuration file, with the stand-in's log of the requests made.
#include "sharepoint_iis/iis_mng.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "iis/adsi.h"
#include "iis/apphost.h"
#include "iis_world.h"
#include "sharepoint_iis/iis_info.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

class iis_mng : public iis_world {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    iis_world::SetUp();
    version(7, 5);
    // 1 web and FTP, both stopped; 2 FTP alone, started; 6 web alone,
    // stopped; 3 an FTP site of the IIS 6 service (its IIS 7 namesake 3
    // must not be touched by it).
    metabase({{"/LM/W3SVC", "IIsWebService", {}},
              {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "shop"}, {"ServerState", "4"}}},
              {"/LM/W3SVC/6", "IIsWebServer", {{"ServerComment", "web6"}, {"ServerState", "4"}}},
              {"/LM/W3SVC/6/ROOT", "IIsWebVirtualDir", {{"Path", "C:\\web6"}}},
              {"/LM/W3SVC/6/ROOT/Exadmin", "IIsWebVirtualDir", {{"Path", "C:\\exadmin"}}},
              {"/LM/MSFTPSVC", "IIsFtpService", {}},
              {"/LM/MSFTPSVC/1", "IIsFtpServer", {{"ServerComment", "old"}, {"ServerState", "2"}}},
              {"/LM/MSFTPSVC/3", "IIsFtpServer", {{"ServerComment", "files"}, {"ServerState", "2"}}}});
    apphost(site(1, "shop", "http", "3") + site(2, "ftponly", "", "1") + site(6, "web6", "http", "") +
            site(3, "files7", "", "1"));
    log_calls();
  }
  static std::string site(int id, const std::string& name, const std::string& web, const std::string& ftp) {
    std::string s = "<site name=\"" + name + "\" id=\"" + std::to_string(id) + "\"><bindings>";
    if (!web.empty()) s += "<binding protocol=\"" + web + "\" bindingInformation=\"*:80:\"/>";
    if (!ftp.empty()) s += "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"/>";
    s += "</bindings>";
    if (!ftp.empty()) s += "<ftpServer state=\"" + ftp + "\"/>";
    return s + "</site>";
  }
  static std::string taken() {
    const std::string c = calls();
    log_calls();
    return c;
  }
  utl_stream_c err;
};

}  // namespace

TEST_F(iis_mng, the_iis7_reader_lists_kinds_and_both_states) {
  iis_info_ahadmin_c ah;
  ASSERT_TRUE(ah.enum_ftp_sites_ahadmin());
  ASSERT_EQ(ah.count(), 4u);
  const ahadmin_site_record& shop = ah.records()[0];
  EXPECT_EQ(shop.id, 1u);
  EXPECT_EQ(shop.name, "shop");
  EXPECT_EQ(shop.kinds, 3);
  EXPECT_EQ(shop.web_state, 3);  // the metabase's stopped
  EXPECT_EQ(shop.ftp_state, 3);
  EXPECT_EQ(ah.records()[1].kinds, 2);
  EXPECT_EQ(ah.records()[2].ftp_state, -1);
  std::vector<std::shared_ptr<iis::ah_element_c>> picked;
  ASSERT_TRUE(ah.get_all_sites_by_ids({6, 2, 9}, &picked));
  ASSERT_EQ(picked.size(), 2u);  // in the configuration's order
  ahadmin_site_record first;
  ASSERT_TRUE(ah.get_site_type(picked[0].get(), &first, &first.name, &first.kinds));
  EXPECT_EQ(first.id, 2u);
  // A failed read of either state drops the site alone.
  for (const char* fault : {"ah:get_Value:state site/1 80004005\n", "ah:GetElementByName:ftpServer site/1 80070490\n"}) {
    SCOPED_TRACE(fault);
    faults(fault);
    iis_info_ahadmin_c dropped;
    ASSERT_TRUE(dropped.enum_ftp_sites_ahadmin());
    ASSERT_EQ(dropped.count(), 3u);
    EXPECT_EQ(dropped.records()[0].id, 2u);
  }
  faults("ah:GetAdminSection * 80070005\n");
  EXPECT_FALSE(iis_info_ahadmin_c().enum_ftp_sites_ahadmin());
  faults("");
  // IIS 7.0: only with FTP 7.5 installed; no IIS: nothing, and true.
  version(7, 0);
  iis_info_ahadmin_c old;
  EXPECT_TRUE(old.enum_ftp_sites_ahadmin());
  EXPECT_EQ(old.count(), 0u);
  const std::u16string ftp = u"7.5.7055.1";
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\IIS Extensions\\Ftp Server", u"Version", plat::REG_SZ,
                               ftp.c_str(), static_cast<uint32_t>((ftp.size() + 1) * 2)));
  EXPECT_TRUE(old.enum_ftp_sites_ahadmin());
  EXPECT_EQ(old.count(), 4u);
  no_version();
  iis_info_ahadmin_c none;
  EXPECT_TRUE(none.enum_ftp_sites_ahadmin());
  EXPECT_EQ(none.count(), 0u);
  EXPECT_EQ(taken(), "");
}

TEST_F(iis_mng, start_and_stop_switch_each_part_once) {
  // A web site whose FTP part is stopped is not running, and counts as stopped.
  EXPECT_FALSE(iis_mng_c::is_iis_site_running("/LM/W3SVC/1", err));
  EXPECT_TRUE(iis_mng_c::is_iis_site_stoped("/LM/W3SVC/1", err));
  const int64_t before = _clock.mono_ms();
  ASSERT_TRUE(iis_mng_c::iis_site_start("/LM/W3SVC/1", err)) << err.c_str();
  EXPECT_EQ(taken(), "FtpStart site/1\nStart /LM/W3SVC/1\n");
  EXPECT_GE(_clock.mono_ms() - before, 4000);  // each request waited for
  EXPECT_TRUE(iis_mng_c::is_iis_site_running("/LM/W3SVC/1", err));
  EXPECT_EQ(key("/LM/W3SVC/1", "ServerState"), "2");

  // Already as asked: true, and no request.
  EXPECT_TRUE(iis_mng_c::iis_site_start("/LM/W3SVC/1", err));
  EXPECT_TRUE(iis_mng_c::iis_site_stop("/LM/W3SVC/6", err));
  EXPECT_EQ(taken(), "");

  // The FTP part fails: the web part is left alone.
  faults("ah:Execute:Stop site/1 80004005\n");
  EXPECT_FALSE(iis_mng_c::iis_site_stop("/LM/W3SVC/1", err));
  EXPECT_EQ(taken(), "");
  EXPECT_EQ(key("/LM/W3SVC/1", "ServerState"), "2");
  faults("");

  // FTP alone: the IIS 7 part only; another service's site: ADSI only.
  EXPECT_TRUE(iis_mng_c::iis_site_stop("/LM/W3SVC/2", err)) << err.c_str();
  EXPECT_TRUE(iis_mng_c::iis_site_stop("/LM/MSFTPSVC/3", err)) << err.c_str();
  EXPECT_EQ(taken(), "FtpStop site/2\nStop /LM/MSFTPSVC/3\n");
  EXPECT_EQ(key("/LM/W3SVC/2", "ServerState"), "<none>");
  EXPECT_NE(read("iis/applicationHost.config").find("<ftpServer state=\"1\"/></site></sites>"), std::string::npos)
      << "site 3 of IIS 7 untouched";

  // A request IIS refuses, and one that IIS takes but does not carry out.
  faults("Invoke:Start /LM/W3SVC/6 80070005\n");
  utl_stream_c refused;
  EXPECT_FALSE(iis_mng_c::iis_site_start("/LM/W3SVC/6", refused));
  EXPECT_NE(std::string(refused.c_str()).find("Unable to call the IIS method Start: error 0x80070005"),
            std::string::npos)
      << refused.c_str();
  EXPECT_FALSE(iis_mng_c::iis_site_start(nullptr, refused));
  faults("");
}

TEST_F(iis_mng, all_sites_auto_start_presence_and_removal) {
  iis_mng_c none;
  EXPECT_TRUE(none.start_all_sites(err));  // nothing listed
  iis_mng_c all;
  ASSERT_TRUE(all.init(err)) << err.c_str();
  EXPECT_EQ(all.sites_list(),
            (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/6", "/LM/MSFTPSVC/1", "/LM/MSFTPSVC/3"}));
  ASSERT_TRUE(iis::update_metabase([](iis::metabase_c& mb) { return mb.put({"/LM/W3SVC/7", "IIsWebServer", {}}); }));
  EXPECT_TRUE(all.init(err));  // read once
  EXPECT_EQ(all.sites_list().size(), 4u);
  EXPECT_TRUE(all.stop_all_sites(err)) << err.c_str();
  taken();

  // The minimal reading reads afresh each time, and a host without IIS leaves no list.
  iis_mng_c fresh;
  ASSERT_TRUE(fresh.init_min(err)) << err.c_str();
  ASSERT_TRUE(fresh.init_min(err)) << err.c_str();
  EXPECT_EQ(fresh.sites_list().size(), 5u);
  no_version();
  utl_stream_c no_iis;
  EXPECT_FALSE(fresh.init_min(no_iis));
  EXPECT_TRUE(fresh.sites_list().empty());
  EXPECT_STRNE(no_iis.c_str(), "");
  EXPECT_TRUE(fresh.start_all_sites(no_iis));
  version(7, 5);

  // Automatic start, read back through ADSI.
  ASSERT_TRUE(iis_mng_c::iis_site_auto("/LM/W3SVC/7", err)) << err.c_str();
  std::unique_ptr<iis::ads_object_c> o;
  ASSERT_GE(iis::ADsOpenObject(u"IIS://localhost/W3SVC/7", nullptr, nullptr, 0, &o), 0);
  iis::ads_value_s v;
  ASSERT_GE(o->Get(u"ServerAutoStart", &v), 0);
  EXPECT_EQ(v.num, 1);
  EXPECT_FALSE(iis_mng_c::iis_site_auto("/W3SVC/7", err));

  // Presence: a missing site's text replaces what err held.
  utl_stream_c text;
  text << "kept";
  EXPECT_TRUE(iis_mng_c::is_iis_site_present("/LM/W3SVC/7", text));
  EXPECT_STREQ(text.c_str(), "kept");
  EXPECT_FALSE(iis_mng_c::is_iis_site_present("/LM/W3SVC/8", text));
  EXPECT_EQ(std::string(text.c_str()).rfind("IIS site IIS://localhost/W3SVC/8 is not found: ", 0), 0u) << text.c_str();

  // The Exchange administration directory runs with its site.
  {
    iis_info_c info(false);
    ASSERT_TRUE(info.init(nullptr)) << info.error_text();
    const iis_site_info_c* web6 = info.get_site_by_id("/LM/W3SVC/6", iis_site_info_c::web);
    ASSERT_NE(web6, nullptr);
    EXPECT_FALSE(web6->is_exadmin_vd_running("/LM/W3SVC/6"));
    ASSERT_TRUE(iis_mng_c::iis_site_start("/LM/W3SVC/6", err));
    EXPECT_TRUE(web6->is_exadmin_vd_running("/LM/W3SVC/6"));
    EXPECT_FALSE(info.get_site_by_id("/LM/W3SVC/1", iis_site_info_c::web)->is_exadmin_vd_running("/LM/W3SVC/1"));
  }

  // Removal: web sites only, a name no site has is no failure.
  EXPECT_FALSE(iis_mng_c::iis_site_remove_by_id("/LM/MSFTPSVC/1"));
  EXPECT_FALSE(iis_mng_c::iis_site_remove_by_id("/LM/W3SVC/6/ROOT"));
  EXPECT_EQ(loaded().subtree("/LM/W3SVC/6").size(), 3u);
  EXPECT_NE(loaded().find("/LM/MSFTPSVC/1"), nullptr);
  EXPECT_TRUE(iis_mng_c::iis_site_remove_by_name("nobody", err));
  EXPECT_TRUE(iis_mng_c::iis_site_remove_by_name("web6", err)) << err.c_str();
  EXPECT_TRUE(loaded().subtree("/LM/W3SVC/6").empty());
  EXPECT_NE(loaded().find("/LM/W3SVC/1"), nullptr);
}

// Two hosts, each with its own metabase: the master's sites stopped, the
// replica's started; a starter killed at any point leaves every site's state
// as it was or as asked, in a file that reads.
TEST_F(iis_mng, a_switch_over_leaves_master_stopped_and_replica_started_through_a_kill) {
  const std::string master = _root + "/master", replica = _root + "/replica";
  const std::vector<iis::node_s> sites = {{"/LM/W3SVC", "IIsWebService", {}},
                                          {"/LM/W3SVC/1", "IIsWebServer", {{"ServerState", "2"}}},
                                          {"/LM/W3SVC/2", "IIsWebServer", {{"ServerState", "2"}}},
                                          {"/LM/W3SVC/3", "IIsWebServer", {{"ServerState", "2"}}}};
  for (const std::string& root : {master, replica}) {
    plat::set_host_root(root);
    plat::make_dirs(plat::host_path("iis"));
    version(6, 0);
    metabase(sites);
  }
  plat::set_host_root(replica);
  iis_mng_c replica_sites;
  ASSERT_TRUE(replica_sites.init(err)) << err.c_str();
  ASSERT_TRUE(replica_sites.stop_all_sites(err)) << err.c_str();
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      utl_stream_c e;
      for (;;) {
        replica_sites.start_all_sites(e);
        replica_sites.stop_all_sites(e);
      }
    }
    ::usleep(30'000 + 40'000 * round);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    iis::metabase_c mb;
    std::string why;
    ASSERT_TRUE(mb.load(&why)) << why;
    for (const char* s : {"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/3"}) {
      const std::string state = mb.find(s)->keys.at("ServerState");
      EXPECT_TRUE(state == "2" || state == "4") << s << " " << state;
    }
  }
  // The switch-over itself: master stops, replica starts.
  plat::set_host_root(master);
  iis_mng_c master_sites;
  ASSERT_TRUE(master_sites.init(err));
  ASSERT_TRUE(master_sites.stop_all_sites(err)) << err.c_str();
  plat::set_host_root(replica);
  ASSERT_TRUE(replica_sites.start_all_sites(err)) << err.c_str();
  for (const auto& [root, state] : {std::pair{master, "4"}, std::pair{replica, "2"}}) {
    plat::set_host_root(root);
    for (const char* s : {"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/3"}) EXPECT_EQ(key(s, "ServerState"), state) << root << s;
  }
  plat::set_host_root(_root);
}
