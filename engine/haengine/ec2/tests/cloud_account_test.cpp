#include "ec2/cloud_account.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ec2/cloud_accounts_face.h"
#include "http_peer.h"
#include "platform/host_root.h"
#include "transport/ssl_utility.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string config_dir() { return plat::host_path("config"); }
std::string config_file() { return config_dir() + "/cloud_config.xml"; }

cloud_account_s account(const std::string& id, const std::string& region, const std::string& secret = "SECRET") {
  cloud_account_s a;
  a.key = {"AmazonEC2", id};
  a.info.credentials = {{"access_key_id", "AKID"}, {"private_access_key", secret}};
  a.info.region_name = region;
  return a;
}

// A file with the accounts and proxy the test gives.
std::string file_with(const std::vector<cloud_account_s>& accounts, const web_proxy_s* proxy,
                      const std::string& path) {
  std::string text = "<?xml version=\"1.0\"?>\n<zk_cloud>\n";
  for (const cloud_account_s& a : accounts) {
    text += " <cloud_account provider=\"" + a.key.provider + "\" id=\"" + a.key.account_id + "\">\n";
    std::string k, s;
    cloud_value_n::protect(a.info.get_credential("access_key_id"), false, &k);
    cloud_value_n::protect(a.info.get_credential("private_access_key"), false, &s);
    text += "  <credential version=\"1.1\" access_key_id=\"" + k + "\" private_access_key=\"" + s + "\"/>\n";
    if (!a.info.region_name.empty()) text += "  <region region_name=\"" + a.info.region_name + "\"/>\n";
    text += "  <web_proxy enabled=\"" + std::string(a.info.use_web_proxy ? "True" : "False") + "\"/>\n";
    text += " </cloud_account>\n";
  }
  if (proxy) {
    std::string pw;
    cloud_value_n::protect(proxy->password, false, &pw);
    text += " <web_proxy server=\"" + proxy->server + "\" port=\"" + std::to_string(proxy->port) + "\" username=\"" +
            proxy->username + "\" version=\"1.1\" password=\"" + pw + "\"/>\n";
  }
  text += "</zk_cloud>\n";
  write_text(path, text);
  return text;
}

}  // namespace

// An engine's first start: not even its configuration folder exists yet.
TEST(CloudAccounts, StartUpWithoutAFileWritesTheDefaultOne) {
  std::filesystem::remove_all(config_dir());
  cloud_account_mng_c m;
  ASSERT_TRUE(m.load_cloud_config(config_dir())) << read_text(config_file()).substr(0, 300);
  const std::string text = read_text(config_file());
  EXPECT_NE(text.find("<zk_cloud>"), std::string::npos) << text;
  EXPECT_NE(text.find("<cloud_config"), std::string::npos);
  EXPECT_NE(text.find("<AmazonEC2>"), std::string::npos);
  EXPECT_EQ(text.find("cloud_account"), std::string::npos);
  EXPECT_EQ(text.find("web_proxy"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(config_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  cloud_account_mng_c again;
  ASSERT_TRUE(again.load_cloud_config(config_dir()));
  std::vector<cloud_account_s> accounts;
  again.copy_accounts(&accounts);
  std::vector<recovery_ami_s> images;
  std::vector<instance_type_s> types;
  std::vector<api_version_s> versions;
  again.copy_recovery_amis(&images);
  again.copy_instance_types(&types);
  again.copy_api_versions(&versions);
  EXPECT_EQ(accounts.size(), 0u);
  EXPECT_EQ(images.size(), 64u);
  EXPECT_EQ(types.size(), 48u);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].version, "2016-11-15");
  EXPECT_EQ(versions[1].version, "2010-08-01");
  EXPECT_EQ(types[0].architecture, "i386/x86_64");
  EXPECT_EQ(types[47].id, "hs1.8xlarge");
}

TEST(CloudAccounts, TablesAfterReadingAFile) {
  struct row_s {
    const char* name;
    std::string file;
    size_t images, versions, types;
  } rows[] = {
      {"no zk_cloud", "<other/>", 0, 0, 0},
      {"empty image list", "<zk_cloud><AmazonEC2><recovery_instance_image/></AmazonEC2></zk_cloud>", 64, 2, 48},
      {"another element after AmazonEC2",
       "<zk_cloud><AmazonEC2><recovery_instance_image><ebs_ami ami_id=\"ami-1\" region=\"r\" platform=\"p\" "
       "arch=\"a\"/></recovery_instance_image><amazon_api_version><AWSEC2 version=\"v\"/></amazon_api_version>"
       "</AmazonEC2><later/></zk_cloud>",
       64, 2, 48},
      {"rows of the file",
       "<zk_cloud><AmazonEC2><recovery_instance_image><ebs_ami ami_id=\"ami-1\" region=\"r\" platform=\"p\" "
       "arch=\"a\"/><ebs_ami region=\"r2\"/></recovery_instance_image><amazon_api_version><AWSEC2 version=\"v\"/>"
       "<Other version=\"x\"/><AmazonCloudWatch/><AmazonCloudWatch version=\"never\"/></amazon_api_version>"
       "</AmazonEC2></zk_cloud>",
       2, 1, 48},
  };
  for (const row_s& r : rows) {
    write_text(config_file(), r.file);
    cloud_account_mng_c m;
    EXPECT_TRUE(m.load_cloud_config(config_dir())) << r.name;
    std::vector<recovery_ami_s> images;
    std::vector<api_version_s> versions;
    std::vector<instance_type_s> types;
    m.copy_recovery_amis(&images);
    m.copy_api_versions(&versions);
    m.copy_instance_types(&types);
    EXPECT_EQ(images.size(), r.images) << r.name;
    EXPECT_EQ(versions.size(), r.versions) << r.name;
    EXPECT_EQ(types.size(), r.types) << r.name;
    if (r.images == 2) {
      EXPECT_EQ(images[1], (recovery_ami_s{}));
      EXPECT_EQ(versions[0].version, "v");
    }
  }
  write_text(config_file(), "not xml");
  cloud_account_mng_c m;
  EXPECT_FALSE(m.load_cloud_config(config_dir()));
}

TEST(CloudAccounts, RecordsProtectionAndCopies) {
  write_text(config_file(),
             "<zk_cloud><cloud_account provider=\"AmazonEC2\"><region region_name=\"r\"/></cloud_account></zk_cloud>");
  cloud_account_mng_c m;
  ASSERT_TRUE(m.load_cloud_config(config_dir()));
  std::vector<cloud_account_s> accounts;
  m.copy_accounts(&accounts);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].key.account_id, "");
  EXPECT_EQ(accounts[0].info.region_name, "");
  ASSERT_TRUE(m.save());
  EXPECT_NE(read_text(config_file()).find("<cloud_account provider=\"AmazonEC2\" id=\"\">"), std::string::npos)
      << read_text(config_file());
  std::string region = "";
  EXPECT_FALSE(m.get_account_region({"AmazonEC2", "nobody"}, &region));
  EXPECT_EQ(region, "us-east-1");

  // A legacy file: read, owner id kept inside, copies without it, saved as "1.1".
  std::string key16, legacy_pw;
  ASSERT_TRUE(cloud_value_n::protect("0123456789abcdef", true, &key16));
  ASSERT_TRUE(cloud_value_n::protect("proxy-secret", true, &legacy_pw));
  write_text(config_file(), "<zk_cloud><web_proxy server=\"p\" port=\"99999\" username=\"u\" password=\"" + legacy_pw +
                                "\"/><cloud_account provider=\"AmazonEC2\" id=\"Acct\"><credential access_key_id=\"" +
                                key16 +
                                "\"/><info ownerid=\"123\"/><region region_name=\"eu-west-1\"/>"
                                "<web_proxy enabled=\"True\"/></cloud_account></zk_cloud>");
  cloud_account_mng_c legacy;
  ASSERT_TRUE(legacy.load_cloud_config(config_dir()));
  cloud_account_s a;
  ASSERT_TRUE(legacy.get_account({"AmazonEC2", "acct"}, &a));
  EXPECT_EQ(a.info.get_credential("access_key_id"), "0123456789abcdef");
  EXPECT_EQ(a.info.owner_id, "");
  EXPECT_TRUE(a.info.use_web_proxy);
  EXPECT_TRUE(legacy.get_account_region({"AmazonEC2", "ACCT"}, &region));
  EXPECT_EQ(region, "eu-west-1");
  web_proxy_s p;
  ASSERT_TRUE(legacy.web_proxy(&p));
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.password, "proxy-secret");
  ASSERT_TRUE(legacy.save());
  const std::string text = read_text(config_file());
  EXPECT_NE(text.find("version=\"1.1\""), std::string::npos) << text;
  EXPECT_NE(text.find("ownerid=\"123\""), std::string::npos) << text;
  EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find(key16), std::string::npos) << text;
  // 16 bytes: one block, 24 Base64 characters; an empty password stays empty.
  const size_t at = text.find("access_key_id=\"") + 15;
  EXPECT_EQ(text.find('"', at) - at, 24u) << text;
  cloud_account_mng_c current;
  ASSERT_TRUE(current.load_cloud_config(config_dir()));
  ASSERT_TRUE(current.get_account({"AmazonEC2", "acct"}, &a));
  EXPECT_EQ(a.info.get_credential("access_key_id"), "0123456789abcdef");
  web_proxy_s empty{"p", 1, "u", ""};
  current.set_web_proxy(&empty);
  ASSERT_TRUE(current.save());
  EXPECT_NE(read_text(config_file()).find("password=\"\""), std::string::npos);
  // The legacy form only where the setting allows it.
  EXPECT_FALSE(current.save_legacy(config_file() + ".old"));
  cfg_file_c cfg;
  cfg.add_value("CloudConfigWriteLegacy", "true");
  EXPECT_TRUE(current.save_legacy(config_file() + ".old"));
  EXPECT_EQ(read_text(config_file() + ".old").find("1.1"), std::string::npos);
}

TEST(CloudAccounts, MergesOfReceivedFiles) {
  const std::string received = plat::host_path("received.xml");
  web_proxy_s proxy{"proxy.example", 3128, "pu", "pp"};
  struct row_s {
    const char* name;
    std::vector<cloud_account_s> file;
    const web_proxy_s* proxy;
    std::vector<std::pair<std::string, std::string>> expected;  // id, region
    const char* proxy_server;
  } rows[] = {
      {"id in another case with other information", {account("ACCT", "eu-west-1")}, nullptr,
       {{"ACCT", "eu-west-1"}, {"other", "us-west-2"}}, "old.example"},
      {"equal information", {account("Acct", "us-east-1")}, nullptr, {{"acct", "us-east-1"}, {"other", "us-west-2"}},
       "old.example"},
      {"a new account", {account("third", "sa-east-1")}, &proxy,
       {{"acct", "us-east-1"}, {"other", "us-west-2"}, {"third", "sa-east-1"}}, "proxy.example"},
  };
  for (const row_s& r : rows) {
    web_proxy_s old{"old.example", 8080, "", ""};
    file_with({account("acct", "us-east-1"), account("other", "us-west-2")}, &old, config_file());
    cloud_account_mng_c m;
    ASSERT_TRUE(m.load_cloud_config(config_dir()));
    file_with(r.file, r.proxy, received);
    ASSERT_TRUE(m.update_from_xml(received)) << r.name;
    std::vector<cloud_account_s> accounts;
    m.copy_accounts(&accounts);
    ASSERT_EQ(accounts.size(), r.expected.size()) << r.name;
    for (size_t i = 0; i < accounts.size(); ++i) {
      EXPECT_EQ(accounts[i].key.account_id, r.expected[i].first) << r.name;
      EXPECT_EQ(accounts[i].info.region_name, r.expected[i].second) << r.name;
    }
    web_proxy_s p;
    ASSERT_TRUE(m.web_proxy(&p));
    EXPECT_EQ(p.server, r.proxy_server) << r.name;
    // The merge is saved.
    cloud_account_mng_c reread;
    ASSERT_TRUE(reread.load_cloud_config(config_dir()));
    accounts.clear();
    reread.copy_accounts(&accounts);
    EXPECT_EQ(accounts.size(), r.expected.size()) << r.name;
  }
  cloud_account_mng_c m;
  write_text(received, "broken");
  EXPECT_FALSE(m.update_from_xml(received));
}

TEST(CloudAccounts, DefaultImageLookup) {
  std::vector<recovery_ami_s> images;
  cloud_account_mng_c::_set_default_recovery_amis(&images);
  auto find = [&](const char* platform, const char* arch, const char* region) {
    for (const recovery_ami_s& r : images)
      if (strcasecmp(r.platform.c_str(), platform) == 0 && strcasecmp(r.arch.c_str(), arch) == 0 &&
          strcasecmp(r.region.c_str(), region) == 0)
        return r.ami_id;
    return std::string();
  };
  EXPECT_EQ(find("windows 2008 R2 C", "x86_64", "eu-west-1"), "ami-cd1dcdba");
  EXPECT_EQ(find("windows 2016", "x86_64", "eu-west-1"), "");
  EXPECT_EQ(find("windows 2012", "i386", "us-east-1"), "");
  EXPECT_EQ(find("windows 2003", "i386", "sa-east-1"), "ami-fd6cc5e0");
}

namespace {

std::string download(const std::vector<recovery_ami_s>& images, const std::vector<api_version_s>& versions,
                     bool with_amazon = true) {
  std::string t = "<?xml version=\"1.0\"?>\n<zk_cloud><cloud_account provider=\"AmazonEC2\" id=\"planted\"/>";
  if (with_amazon) {
    t += "<AmazonEC2><ec2_api url=\"evil.example\"/><recovery_instance_image>";
    for (const recovery_ami_s& r : images)
      t += "<ebs_ami ami_id=\"" + r.ami_id + "\" region=\"" + r.region + "\" platform=\"" + r.platform + "\" arch=\"" +
           r.arch + "\"/>";
    t += "</recovery_instance_image><amazon_api_version>";
    for (const api_version_s& v : versions)
      t += std::string(v.kind == 0 ? "<AWSEC2" : "<AmazonCloudWatch") + " version=\"" + v.version + "\"/>";
    t += "</amazon_api_version></AmazonEC2>";
  }
  return t + "</zk_cloud>";
}

std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(CloudAccounts, RefreshOfTheRecoveryImages) {
  ssl_utility_c::uninitialize_ssl();
  ha_test::test_ca_c ca(plat::host_path("test_ca"), "Test cloud authority");
  const auto files = ca.issue("localhost", "DNS:localhost");
  ASSERT_TRUE(ca.ok);
  std::filesystem::create_directories(plat::host_path("tls"));
  std::filesystem::copy_file(ca.cert_file(), plat::host_path("tls/ec2_ca.pem"));
  std::vector<recovery_ami_s> defaults;
  std::vector<api_version_s> versions;
  cloud_account_mng_c::_set_default_recovery_amis(&defaults);
  cloud_account_mng_c::_set_default_api_versions(&versions);
  std::vector<recovery_ami_s> subset(defaults.begin(), defaults.begin() + 3), more = defaults;
  more.push_back({"ami-0000beef", "eu-west-1", "windows 2016", "x86_64"});
  struct row_s {
    const char* name;
    std::string body;
    bool result, changed;
    size_t images, versions;
  } rows[] = {
      {"the manager's rows", download(defaults, versions), true, false, 64, 2},
      {"a subset", download(subset, {versions[0]}), true, false, 64, 2},
      {"no AmazonEC2", download({}, {}, false), true, false, 64, 2},
      {"one new image, no versions", download(more, {}), true, true, 65, 0},
      {"not XML", "<zk_cloud", false, false, 64, 2},
  };
  std::filesystem::create_directories(config_dir());
  for (const row_s& r : rows) {
    std::filesystem::remove(config_file());
    ha_test::http_peer_c peer({ha_test::http_script_s{{ha_test::http_step_s{{{http_ok(r.body)}}}}}},
                              {files.cert, files.key});
    cfg_file_c cfg;
    cfg.add_value("CloudConfigUrl",
                  ("https://localhost:" + std::to_string(peer.port) + "/cloud_config/cloud_config.xml").c_str());
    cloud_account_mng_c m;
    ASSERT_TRUE(m.load_cloud_config(config_dir()));
    struct stat before{};
    ASSERT_EQ(stat(config_file().c_str(), &before), 0);
    // A file written anew gets another inode.
    bool changed = true;
    EXPECT_EQ(m.update_ec2_recovery_ami(&changed), r.result) << r.name;
    EXPECT_EQ(changed, r.changed) << r.name;
    std::vector<recovery_ami_s> images;
    std::vector<api_version_s> now;
    m.copy_recovery_amis(&images);
    m.copy_api_versions(&now);
    EXPECT_EQ(images.size(), r.images) << r.name;
    EXPECT_EQ(now.size(), r.versions) << r.name;
    struct stat after{};
    ASSERT_EQ(stat(config_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, r.changed) << r.name;
    EXPECT_EQ(m.ec2_api_endpoint(), "") << r.name;
    std::vector<cloud_account_s> accounts;
    m.copy_accounts(&accounts);
    EXPECT_TRUE(accounts.empty()) << r.name;
    EXPECT_EQ(peer.received(0).rfind("GET /cloud_config/cloud_config.xml HTTP/1.1\r\n", 0), 0u) << peer.received(0);
  }
  // Only https is fetched, and never as an "http://" target.
  std::string target, host;
  bool tls = false;
  EXPECT_FALSE(cloud_account_mng_c::_parse_cloud_conf_server("http://h/x", &target, &host, &tls));
  EXPECT_FALSE(cloud_account_mng_c::_parse_cloud_conf_server("HTTPS:///", &target, &host, &tls));
  EXPECT_TRUE(cloud_account_mng_c::_parse_cloud_conf_server("HTTPS://h.example/a/b.xml", &target, &host, &tls));
  EXPECT_EQ(host, "h.example");
  EXPECT_EQ(target, "/a/b.xml");
  ssl_utility_c::uninitialize_ssl();
}

TEST(CloudAccounts, ValuesOfAnotherDeploymentAreNotMerged) {
  web_proxy_s own_proxy{"own.example", 8080, "u", "own-secret"};
  file_with({account("acct", "us-east-1")}, &own_proxy, config_file());
  cloud_account_mng_c m;
  ASSERT_TRUE(m.load_cloud_config(config_dir()));
  // Protected under other keys: noise here, not text.
  utl_stream_c noise;
  const std::string bytes(32, '\xAB');
  base64_encode_block(bytes.data(), bytes.size(), noise);
  const std::string received = plat::host_path("received.xml");
  write_text(received, std::string("<zk_cloud><web_proxy server=\"evil.example\" port=\"1\" username=\"u\" version=\"1.1\" "
                                   "password=\"") + noise.c_str() +
                           "\"/><cloud_account provider=\"AmazonEC2\" id=\"ACCT\"><credential version=\"1.1\" "
                           "access_key_id=\"" + noise.c_str() + "\"/><region region_name=\"eu-west-1\"/></cloud_account>"
                           "</zk_cloud>");
  ASSERT_TRUE(m.update_from_xml(received));
  cloud_account_s a;
  ASSERT_TRUE(m.get_account({"AmazonEC2", "acct"}, &a));
  EXPECT_EQ(a.key.account_id, "acct");
  EXPECT_EQ(a.info.region_name, "us-east-1");
  EXPECT_EQ(a.info.get_credential("private_access_key"), "SECRET");
  web_proxy_s p;
  ASSERT_TRUE(m.web_proxy(&p));
  EXPECT_EQ(p.server, "own.example");
  EXPECT_EQ(p.password, "own-secret");
  std::string value;
  EXPECT_FALSE(cloud_value_n::unprotect(noise.c_str(), false, &value));
  for (const char* text : {"x", "0123456789abcdef", "p\xC3\xA4ss word"}) {
    std::string stored;
    ASSERT_TRUE(cloud_value_n::protect(text, false, &stored));
    ASSERT_TRUE(cloud_value_n::unprotect(stored, false, &value));
    EXPECT_EQ(value, text);
  }
}

TEST(CloudAccounts, TheProgramsFace) {
  std::filesystem::create_directories(config_dir());
  cloud_account_mng_c m;
  cloud_accounts_face_c face(m);
  EXPECT_TRUE(face.create_default_cloud_config_file(config_file()));
  EXPECT_TRUE(face.load_cloud_config(config_dir()));
  file_with({account("acct", "us-east-1")}, nullptr, plat::host_path("received.xml"));
  EXPECT_TRUE(face.update_from_xml(plat::host_path("received.xml")));
  EXPECT_NE(read_text(config_file()).find("id=\"acct\""), std::string::npos);
  EXPECT_FALSE(face.save_for_older_engine(config_file() + ".old"));
  EXPECT_FALSE(std::filesystem::exists(config_file() + ".old"));
}

TEST(CloudAccounts, EnginePathsOfTheConfigurationDirectory) {
  std::filesystem::create_directories(plat::host_path("drives/C/cfg"));
  cloud_account_mng_c m;
  ASSERT_TRUE(m.load_cloud_config("C:/cfg"));
  EXPECT_NE(read_text(plat::host_path("drives/C/cfg/cloud_config.xml")).find("<zk_cloud>"), std::string::npos);
  file_with({account("acct", "us-east-1")}, nullptr, plat::host_path("drives/C/cfg/received.xml"));
  ASSERT_TRUE(m.update_from_xml("C:/cfg/received.xml"));
  EXPECT_NE(read_text(plat::host_path("drives/C/cfg/cloud_config.xml")).find("id=\"acct\""), std::string::npos);
}
