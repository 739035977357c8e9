// The NAT and authentication settings files as the engine and the NAT
// settings tool read and write them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine_children.h"
#include "host_root_fixture.h"
#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "platform/file_security.h"
#include "platform/wintoken.h"
#include "service/settings_mng.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

class settings : public host_root_fixture {
 protected:
  std::string dir() const { return settings_dir(); }
  std::string read(const std::string& name) const {
    std::ifstream in(dir() + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir() + "/" + name, std::ios::binary) << text;
  }
};

}  // namespace

TEST_F(settings, NewManagerSavesAnEmptyHostListPrivatelyWithoutProxy) {
  nat_mng_c m;
  ASSERT_TRUE(m.save_to_xml());
  xml_tree_c doc;
  ASSERT_TRUE(doc.load((dir() + "/nat_setting.xml").c_str()));
  EXPECT_STREQ(doc.version(), "1.1");
  EXPECT_STREQ(doc.encoding(), "UTF-8");
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_STREQ(doc.root()->name(), "settings");
  xml_item_c* hosts = xml_tree_c::first_child(doc.root());
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts->name(), "hosts");
  EXPECT_EQ(xml_tree_c::first_child(hosts), nullptr);
  EXPECT_EQ(hosts->next_sibling(), nullptr);  // no "proxy"
  struct stat st{};
  ASSERT_EQ(::stat((dir() + "/nat_setting.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(settings, ProxyPasswordSurvivesLoadAddSaveAndIsNeverStoredInClear) {
  {
    nat_mng_c m;
    m.set_proxy({"Proxy.Example", 3128, "alice", "s3cret pass"});
    m.add_host({"10.0.0.1", 25000});
    ASSERT_TRUE(m.save_to_xml());
  }
  EXPECT_EQ(read("nat_setting.xml").find("s3cret"), std::string::npos);
  {
    nat_mng_c m;
    ASSERT_TRUE(m.load());
    EXPECT_EQ(m.proxy.password, "s3cret pass");
    m.add_host({"10.0.0.2", 25000});
    ASSERT_TRUE(m.save_to_xml());
  }
  nat_mng_c m;
  ASSERT_TRUE(m.load());
  EXPECT_EQ(m.proxy.server, "Proxy.Example");
  EXPECT_EQ(m.proxy.user, "alice");
  EXPECT_EQ(m.proxy.port, 3128u);
  EXPECT_EQ(m.proxy.password, "s3cret pass");
  ASSERT_EQ(m.hosts.hosts.size(), 2u);
  EXPECT_EQ(m.hosts.hosts[1]->ip, "10.0.0.2");
}

TEST_F(settings, OlderFileFormReadsItsPasswordAndIsRewrittenInTheCurrentForm) {
  utl_stream_c plain("old pass", 8), stored;
  ASSERT_TRUE(encrypt_rc4_base64(plain, stored));
  write("nat_setting.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><Proxy server=\"p\" user=\"u\" "
                                       "password=\"") +
                               stored.c_str() + "\" port=\"8080\"/><HOSTS/></root>\n");
  {
    nat_mng_c m;
    ASSERT_TRUE(m.load());
    EXPECT_EQ(m.proxy.password, "old pass");
    ASSERT_TRUE(m.save_to_xml());
  }
  EXPECT_NE(read("nat_setting.xml").find("version=\"1.1\""), std::string::npos) << read("nat_setting.xml");
  EXPECT_EQ(read("nat_setting.xml").find(stored.c_str()), std::string::npos);
  nat_mng_c m;
  ASSERT_TRUE(m.load());
  EXPECT_EQ(m.proxy.password, "old pass");
}

TEST_F(settings, HostListReadingSkipsLocalAndForeignChildrenButKeepsDuplicates) {
  write("nat_setting.xml",
        "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<any><proxy server=\"\" user=\"x\"/><hosts>"
        "<host ip=\"10.0.0.1\" port=\"25000\"/><host ip=\"10.0.0.9\" port=\"1\" local=\"True\"/>"
        "<server ip=\"10.0.0.8\" port=\"2\"/><host ip=\"10.0.0.1\" port=\"25000\"/>"
        "<HOST ip=\"10.0.0.3\"/><host ip=\"10.0.0.4\" port=\"4\" local=\"true\"/></hosts></any>\n");
  nat_mng_c m;
  ASSERT_TRUE(m.load());
  EXPECT_TRUE(m.proxy.server.empty());
  std::vector<std::string> got;
  for (const auto& h : m.hosts.hosts) got.push_back(h->ip + ":" + std::to_string(h->port));
  // "local" counts only as the exact text True; a missing port is 0.
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:25000", "10.0.0.1:25000", "10.0.0.3:0", "10.0.0.4:4"}));
  ASSERT_TRUE(m.save_to_xml());
  EXPECT_EQ(read("nat_setting.xml").find("proxy"), std::string::npos);
}

TEST_F(settings, AddingAndRemovingHosts) {
  nat_mng_c m;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(m.add_host({"10.0.0.1", 25000}));
  EXPECT_TRUE(m.add_host({"10.0.0.1", 25000}));
  EXPECT_TRUE(m.add_host({"10.0.0.1", 25001}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Host (ip = 10.0.0.1, port=25000) has already existed in the NAT settings.!\n");
  EXPECT_TRUE(m.add_host({"10.0.0.2", 7}));
  ASSERT_EQ(m.hosts.hosts.size(), 3u);
  EXPECT_TRUE(m.remove_host("10.0.0.1"));
  ASSERT_EQ(m.hosts.hosts.size(), 2u);
  EXPECT_EQ(m.hosts.hosts[0]->port, 25001u);  // only the first entry of that ip went
  EXPECT_FALSE(m.remove_host("10.9.9.9"));
  EXPECT_TRUE(m.add_hosts({{"10.0.0.2", 7}}));  // no duplicate test here
  EXPECT_EQ(m.hosts.hosts.size(), 3u);
  EXPECT_TRUE(m.clear_hosts());
  EXPECT_TRUE(m.hosts.hosts.empty());
}

TEST_F(settings, MissingOrBrokenFilesLoadNothing) {
  nat_mng_c m;
  EXPECT_FALSE(m.load());
  write("nat_setting.xml", "<settings><hosts>");
  EXPECT_FALSE(m.load());
  EXPECT_FALSE(auth_mng_c::is_enabled());
  EXPECT_FALSE(auth_mng_c::is_enabled("other"));
  write("other.xml", "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<x><Authentication enable=\"True\"/></x>");
  EXPECT_TRUE(auth_mng_c::is_enabled("other"));
  EXPECT_FALSE(auth_mng_c::is_enabled());
  write("auth_setting.xml", "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<x><authentication enable=\"true\"/></x>");
  EXPECT_FALSE(auth_mng_c::is_enabled());  // only the exact text True
  write("auth_setting.xml", "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<x><other/></x>");
  auth_mng_c a;
  EXPECT_FALSE(a.load());
}

TEST_F(settings, FolderPermissionsFollowTheFirstMatchingUserAndWholePathComponents) {
  write("auth_setting.xml",
        "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<x><authentication enable=\"True\"><user name=\"bob\"><folder name=\"C:\\data\"/><folder/>"
        "<folder name=\"G:\\a\\..\\b\"/><folder name=\"\\\\srv\\share\"/><folder name=\".\"/>"
        "<Folder name=\"D:\\\"/><file name=\"E:\\x\"/></user><acct name=\"CORP\\eve\"><folder name=\"C:\\eve\"/>"
        "</acct><user name=\"bob\"><folder name=\"F:\\later\"/></user></authentication></x>");
  auth_mng_c a;
  ASSERT_TRUE(a.load());
  EXPECT_TRUE(a.auth.enabled);
  struct row_s {
    const char* account;
    const char* path;
    bool allowed;
  } rows[] = {
      {"bob", "C:\\data", true},        {"BOB", "c:\\DATA\\sub", true}, {"\\bob", "C:\\data/x", true},
      {"bob", "C:\\database", false},   {"bob", "C:\\dat", false},      {"bob", "D:\\any\\thing", true},
      {"bob", "E:\\x", false},          {"bob", "F:\\later", false},    {"CORP\\EVE", "C:\\eve", true},
      {"\\CORP\\eve", "C:\\eve", false}, {"eve", "C:\\eve", false},      {"nobody", "C:\\data", false},
      // Components as Windows resolves them: "." dropped, ".." collapsed, climbing above the root refused.
      {"bob", "C:\\data\\..\\x", false},            {"bob", "c:/DATA/../Windows", false},
      {"bob", "C:\\data\\sub\\..\\x", true},      {"bob", "C:\\.\\data\\\\x", true},
      {"bob", "C:\\x\\..\\data", true},             {"bob", "C:\\data\\..\\..\\data", false},
      {"bob", "D:\\..\\C:\\x", false},              {"bob", "G:\\b\\x", true},
      {"bob", "G:\\a", false},                         {"bob", "\\\\srv\\share\\x", true},
      {"bob", "\\\\SRV\\Share", true},              {"bob", "\\\\srv\\share\\..\\other", false},
      {"bob", "\\srv\\share\\x", false},            {"bob", "relative\\x", false},
  };
  for (const row_s& r : rows) EXPECT_EQ(a.auth.is_folder_allowed(r.account, r.path), r.allowed) << r.account << " " << r.path;
}

TEST_F(settings, FullAccessNeedsEveryBitOnTheDrivesRoot) {
  plat::make_dirs(_root + "/drives/C");
  plat::token_t token = nullptr;
  ASSERT_TRUE(plat::open_process_token(0x0008 /* TOKEN_QUERY */, &token));
  sid_c user;
  ASSERT_TRUE(user.set_values_by_current_user());
  struct row_s {
    uint32_t granted;
    bool full;
  } rows[] = {{0x1F01FF, true}, {0x1F01FE, false}, {0x0F01FF, false}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.granted);
    // Only the account's own entry; its owner rights alone are never full access.
    security_descriptor_c d;
    ASSERT_TRUE(d.add_sid_to_dacl(&user, r.granted));
    uint32_t length = 0;
    void* sd = d.get_relative(&length);
    ASSERT_NE(sd, nullptr);
    ASSERT_TRUE(plat::set_file_security("C:/", 4, sd, length));
    std::free(sd);
    // A drive is checked as its root.
    EXPECT_EQ(user_has_full_access(token, "C:"), r.full);
    EXPECT_EQ(user_has_full_access(token, "C:\\"), r.full);
  }
  EXPECT_FALSE(user_has_full_access(token, "C:\\missing"));
  EXPECT_FALSE(user_has_full_access(token, ""));
  EXPECT_FALSE(user_has_full_access(nullptr, "C:"));
  plat::close_token(token);
}
