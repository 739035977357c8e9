// The local IIS's sites as the site information reads them through the
// metabase administration interface and ADSI of the host's stand-in.
#include "sharepoint_iis/iis_info.h"

#include <gtest/gtest.h>

#include "iis_world.h"
#include "platform/cluster.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// Builds one metabase tree per test, lets a new iis_info_c read it, and compares the sites,
// directories, bindings and greyed marks with what that tree holds. SetUp gives the common tree
// and IIS version 6.0. A test that needs another version, a fault or cluster groups sets them
// before init, and site_at serves the sites only once init has read them.
class iis_info : public iis_world {
 protected:
  // The failure test compares whole message texts, so the catalogue must be loaded before any test
  // runs.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    iis_world::SetUp();
    version(6, 0);
    // Sites are numbered 1 to 5 across the services, so the site at index i ends in i + 1. The
    // drive letters matter to the cluster test: site 2 uses F: in both cases of the letter, and
    // the mail queue lies on E:. AppPools/Odd and nodir are there to be left out.
    metabase({
        {"/LM/W3SVC", "IIsWebService", {}},
        {"/LM/W3SVC/1",
         "IIsWebServer",
         {{"ServerComment", ""}, {"ServerBindings", ":80:"}, {"SecureBindings", "10.0.0.1:443:"}}},
        {"/LM/W3SVC/1/ROOT", "IIsWebVirtualDir", {{"Path", "C:\\www"}}},
        {"/LM/W3SVC/1/ROOT/share", "IIsWebVirtualDir", {{"Path", "\\\\srv\\share"}}},
        {"/LM/W3SVC/1/ROOT/plain", "IIsWebVirtualDir", {{"Path", "\\\\"}}},
        {"/LM/W3SVC/1/ROOT/nodir", "IIsWebDirectory", {{"AppPoolId", "A"}}},
        {"/LM/W3SVC/1/ROOT/nodir/below", "IIsWebVirtualDir", {{"Path", "C:\\below"}}},
        {"/LM/W3SVC/2", "IIsWebServer", {}},
        {"/LM/W3SVC/2/ROOT", "IIsWebVirtualDir", {{"Path", "F:\\shop"}}},
        {"/LM/W3SVC/2/ROOT/img", "IIsWebVirtualDir", {{"Path", "f:\\img"}}},
        {"/LM/W3SVC/2/ROOT/cdn", "IIsWebVirtualDir", {{"HttpRedirect", "http://cdn/"}}},
        {"/LM/W3SVC/AppPools", "IIsApplicationPools", {}},
        {"/LM/W3SVC/AppPools/A", "IIsApplicationPool", {}},
        {"/LM/W3SVC/AppPools/Odd", "IIsWebVirtualDir", {}},
        {"/LM/MSFTPSVC/3", "IIsFtpServer", {{"ServerComment", "files"}}},
        {"/LM/MSFTPSVC/3/ROOT", "IIsFtpVirtualDir", {{"Path", "C:\\ftp"}}},
        {"/LM/SMTPSVC/4", "IIsSmtpServer", {{"ServerComment", "mail"}, {"QueueDirectory", "E:\\mail\\Queue"}}},
        {"/LM/SMTPSVC/4/ROOT", "IIsSmtpVirtualDir", {{"Path", "E:\\other"}}},
        {"/LM/NNTPSVC/5", "IIsNntpServer", {{"ServerComment", "news"}}},
        {"/LM/NNTPSVC/5/ROOT", "IIsNntpVirtualDir", {{"NntpPath", "D:\\news"}, {"HttpRedirect", "http://news/"}}},
    });
  }
  // The stream's text may be null when nothing was printed, and a std::string must not be built
  // from null.
  static std::string printed(const iis_site_info_c* site) {
    utl_stream_c out;
    site->print(out);
    return out.c_str() ? out.c_str() : "";
  }
};

}  // namespace

TEST_F(iis_info, sites_of_the_four_services_with_their_directories) {
  iis_info_c info(false);
  ASSERT_TRUE(info.init(nullptr)) << info.error_text();
  EXPECT_EQ(info.major_version(), 6u);
  // The order is that of the services, web, FTP, SMTP, NNTP, and the indexes used with site_at
  // below depend on it.
  EXPECT_EQ(info.sites(),
            (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/MSFTPSVC/3", "/LM/SMTPSVC/4", "/LM/NNTPSVC/5"}));
  EXPECT_EQ(info.web_sites(), (std::vector<std::string>{"/LM/W3SVC/1", "/LM/W3SVC/2"}));
  EXPECT_EQ(info.smtp_sites(), (std::vector<std::string>{"/LM/SMTPSVC/4"}));
  // Odd lies under the same parent as A but has another type, so the type decides and not the
  // place.
  EXPECT_EQ(info.app_pools(), (std::vector<std::string>{"/LM/W3SVC/AppPools/A"}));
  ASSERT_EQ(info.get_sites_count(), 5u);
  // Valid indexes run from 0 to 4; the count itself already gives null.
  EXPECT_EQ(info.site_at(5), nullptr);

  // An empty comment reads "no name", none at all stays empty.
  EXPECT_EQ(info.site_at(0)->comment(), "no name");
  EXPECT_EQ(info.site_at(1)->comment(), "");
  // A share is a link, two backslashes alone a path; a key that is no
  // directory ends the walk below it.
  EXPECT_EQ(printed(info.site_at(0)),
            "    Site ID                 : '/LM/W3SVC/1'\n"
            "    Site Comment            : 'no name'\n"
            "VD name: 'plain';\n  VD path: '\\\\'; \n"
            "VD name: 'share';\nVD link: '\\\\srv\\share';\n");
  // Same order as in the printed text, plain before share. Neither nodir nor the virtual directory
  // below it is among them.
  const auto dirs = info.site_at(0)->directories();
  ASSERT_EQ(dirs.size(), 2u);
  // A directory that is a link has no path, so callers must expect null here.
  EXPECT_EQ(dirs[1]->get_path(), nullptr);
  EXPECT_STREQ(dirs[1]->get_key_path(), "ROOT/share");
  // The SMTP server: its root alone, from the queue's directory.
  const iis_site_info_c* smtp = info.site_at(3);
  EXPECT_STREQ(smtp->get_name(), "mail");
  EXPECT_STREQ(smtp->get_type_name(), "SMTP");
  // The qualified call reaches the name of the root directory, which the site's own get_name,
  // "mail", would otherwise hide.
  EXPECT_STREQ(smtp->iis_vd_info_c::get_name(), "SMTPROOT");
  EXPECT_STREQ(smtp->get_key_path(), "ROOT");
  // The last part of E:\mail\Queue is cut off and the backslash kept. The Path of the ROOT key,
  // E:\other, is not used.
  EXPECT_STREQ(smtp->get_path(), "E:\\mail\\");
  EXPECT_TRUE(smtp->directories().empty());
  // The root has both an NntpPath and a redirect; the redirect is what get_link gives.
  EXPECT_STREQ(info.site_at(4)->get_link(), "http://news/");

  // Look-ups: the path exactly, the kind too.
  EXPECT_EQ(info.get_site_by_id("/LM/W3SVC/2", iis_site_info_c::web), info.site_at(1));
  EXPECT_EQ(info.get_site_by_id("/lm/w3svc/2", iis_site_info_c::web), nullptr);
  EXPECT_EQ(info.get_site_by_id("/LM/W3SVC/2", iis_site_info_c::ftp), nullptr);
  EXPECT_EQ(info.get_site_by_name("files", iis_site_info_c::ftp), info.site_at(2));
  iis_info_c again(false);
  ASSERT_TRUE(again.init(nullptr));
  // The second reading has objects of its own, so the match rests on what the sites hold and not
  // on their addresses.
  EXPECT_EQ(info.get_mapped_site(again.site_at(3)), info.site_at(3));
  EXPECT_TRUE(info.site_at(0)->equal_to(again.site_at(0)));
  EXPECT_FALSE(info.site_at(0)->equal_to(again.site_at(1)));
  EXPECT_TRUE(info.site_at(4)->is_same_site(again.site_at(4)));
  for (size_t i = 0; i < info.get_sites_count(); ++i) EXPECT_FALSE(info.site_at(i)->greyed()) << i;
}

TEST_F(iis_info, bindings_split_into_address_port_and_host) {
  iis_info_c info(false);
  ASSERT_TRUE(info.init(nullptr));
  iis_site_info_c* site = info.site_at(0);
  ASSERT_TRUE(site->init_network_info(nullptr)) << site->error_text();
  // The "x" values prove that empty parts are written too: for ":80:" both the address and the
  // host must come back empty.
  std::string ip = "x", port, host = "x";
  char16_t secure = u'-';
  ASSERT_TRUE(site->get_first_binding(&ip, &port, &host, &secure));
  EXPECT_EQ(ip + "|" + port + "|" + host, "|80|");
  EXPECT_EQ(secure, u'-');
  // The secure binding follows the plain one in the same walk and is told apart by the 's'.
  ASSERT_TRUE(site->get_next_binding(&ip, &port, &host, &secure));
  EXPECT_EQ(ip + "|" + port + "|" + host, "10.0.0.1|443|");
  EXPECT_EQ(secure, u's');
  EXPECT_FALSE(site->get_next_binding(&ip, nullptr, nullptr));
  // A site without bindings, and one whose object is gone.
  EXPECT_FALSE(info.site_at(1)->init_network_info(nullptr));
  iis_site_info_c gone("/LM/W3SVC/9", "gone", iis_site_info_c::web, nullptr);
  EXPECT_FALSE(gone.init_network_info(nullptr));
  EXPECT_NE(gone.error_text().find("IIS://localhost/W3SVC/9"), std::string::npos) << gone.error_text();
  std::vector<std::string> given;
  // With a list from the caller, even an empty one, the call succeeds for the same missing site;
  // there is then simply no first binding.
  EXPECT_TRUE(gone.init_network_info(&given));
  EXPECT_FALSE(gone.get_first_binding(&ip, &port, &host));
}

TEST_F(iis_info, on_a_cluster_node_the_sites_off_its_disks_are_greyed) {
  // The disks are given once with and once without the backslash, and both forms must match. They
  // have to be set before init.
  ASSERT_TRUE(plat::set_cluster_groups({{"Web", {"F:\\"}}, {"Mail", {"E:"}}}));
  iis_info_c info(false);
  ASSERT_TRUE(info.init(nullptr));
  ASSERT_EQ(info.get_sites_count(), 5u);
  const struct {
    size_t index;
    bool greyed;
  } expected[] = {{0, true}, {1, false}, {2, true}, {3, false}, {4, false}};  // 4: a link only
  for (const auto& e : expected) EXPECT_EQ(info.site_at(e.index)->greyed(), e.greyed) << e.index;
  // Neither an empty id nor an index past the end counts as local, even though F: is a cluster
  // disk.
  EXPECT_FALSE(info.is_local_site("", {"F:\\"}));
  EXPECT_FALSE(info.is_local_site(99, {"F:\\"}));
  // Cleared so that the groups do not outlast this test; the first test expects no greyed site.
  ASSERT_TRUE(plat::set_cluster_groups({}));
}

TEST_F(iis_info, failures_of_the_version_the_interface_and_a_key) {
  // A key whose data cannot be read is skipped; a service whose keys cannot
  // be listed keeps the sites found before; both leave their message.
  const struct {
    // Each fault names a call, a key or * and a hexadecimal result. 80070005 is reported as its
    // low part, 5, but 80004005 as the signed number -2147467259.
    const char* faults;
    size_t sites;
    const char* text;
  } cases[] = {{"GetAllData /LM/W3SVC/2 80070005\n", 4, "Unable to read the IIS metabase data of /LM/W3SVC/2: code 5"},
               {"EnumKeys /LM/MSFTPSVC 80004005\n", 4,
                "Unable to enumerate the IIS metabase keys of /LM/MSFTPSVC/: code -2147467259"},
               {"create * 80040154\n", 0, "Unable to auto discover the Master data. Microsoft error: 0x80040154"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    faults(c.faults);
    iis_info_c info(false);
    // One lost site or service still leaves four of the five sites and init true; only a reading
    // without any site fails.
    EXPECT_EQ(info.init(nullptr), c.sites > 0);
    EXPECT_EQ(info.get_sites_count(), c.sites);
    EXPECT_EQ(info.error_text(), c.text);
  }
  // The same failure as in the last case, but under version 7.5 the message points to the
  // compatibility component.
  faults("create * 80040154\n");
  version(7, 5);
  iis_info_c compat(false);
  EXPECT_FALSE(compat.init(nullptr));
  EXPECT_NE(compat.error_text().find("IIS 6.0 Management Compatibility"), std::string::npos);
  // The fault is lifted first, so that the missing version alone makes init fail.
  faults("");
  no_version();
  iis_info_c none(false);
  EXPECT_FALSE(none.init(nullptr));
  EXPECT_EQ(none.error_text(), "Unable to detect IIS version. Possible reason: IIS is not installed.");
}

TEST_F(iis_info, components_installed_are_those_set_to_one) {
  const uint32_t one = 1, zero = 0;
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp\\Components", u"W3SVC", plat::REG_DWORD, &one, 4));
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp\\Components", u"FTPServer", plat::REG_DWORD, &zero, 4));
  // A string "1" with its terminator also takes four bytes, yet it must not count as the number
  // one.
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp\\Components", u"Text", plat::REG_SZ, u"1", 4));
  iis_info_c info(true);
  ASSERT_TRUE(info.get_iis_components());
  EXPECT_EQ(info.components(), (std::vector<std::string>{"W3SVC"}));
}
