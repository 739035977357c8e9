// Cloud accounts added, changed, tested and removed against the simulated
// endpoint (the owner of the keys from its DescribeSecurityGroups answer),
// the web proxy tested through tinyproxy, and the accounts given back masked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ec2/cloud_account.h"
#include "ec2_fixture.h"
#include "platform/host_root.h"
#include "tinyproxy.h"
#include "transport/ssl_utility.h"
#include "utl/message.h"
#include "utl/message_store.h"

namespace ec2_account_edit_test {

std::string edit_text_of(const char* id, const std::string& parameter) {
  message_c m(id);
  m << parameter.c_str();
  return m.text();
}

std::string account_text(const std::string& provider, const std::string& id, const std::string& key,
                         const std::string& secret) {
  return "<cloud_account provider=\"" + provider + "\" id=\"" + id + "\"><credential access_key_id=\"" + key +
         "\" private_access_key=\"" + secret + "\"/><region region_name=\"us-east-1\"/><web_proxy enabled=\"False\"/>"
         "</cloud_account>";
}

std::string owner_answer(const std::string& owner) {
  return "<DescribeSecurityGroupsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
         "<securityGroupInfo><item>" +
         (owner.empty() ? std::string() : "<ownerId>" + owner + "</ownerId>") +
         "<groupId>sg-1</groupId><groupName>default</groupName></item></securityGroupInfo>"
         "</DescribeSecurityGroupsResponse>";
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t modified_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

struct counting_observer_c : account_observer_i {
  int calls = 0;
  void changed() override { ++calls; }
};

}  // namespace ec2_account_edit_test
using namespace ec2_account_edit_test;

TEST(Ec2AccountEdit, OwnersChecksAndTheMaskedTexts) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  // The keys' owner from the endpoint's security groups; another owner, or
  // none, from a scripted answer.
  ha_test::ec2_fixture_c::options_s o;
  o.model = "<model><security_group id=\"sg-1\" name=\"default\" owner=\"111\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  ec2.answer("owner_222.xml", owner_answer("222"));
  ec2.answer("no_owner.xml", owner_answer(""));
  const std::string dir = plat::host_path("config_edit");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/cloud_config.xml";
  std::ofstream(file) << ec2.cloud_config();
  cloud_account_mng_c m;
  ASSERT_TRUE(m.load_cloud_config(dir));
  counting_observer_c observer;
  m.observers().add(&observer);
  const std::string key = ha_test::ec2_access_key, secret = ha_test::ec2_secret_key;

  std::string error = "untouched";
  ASSERT_TRUE(m.add_account_xml(account_text("AmazonEC2", "Acct", key, secret), &error)) << error;
  cloud_account_s stored;
  ASSERT_TRUE(m.get_account({"AmazonEC2", "Acct"}, &stored));
  EXPECT_NE(file_text(file).find("ownerid=\"111\""), std::string::npos) << file_text(file);
  EXPECT_EQ(file_text(file).find(secret), std::string::npos);

  struct row_s {
    const char* name;
    std::string script;
    bool (*edit)(cloud_account_mng_c&, const std::string&, std::string*);
    std::string text;
    bool result;
    std::string error;  // after the call ("untouched" when left)
    const char* stored_id;  // an account present afterwards, or none
    const char* absent_id;  // an account absent afterwards, or none
    int notified;           // observer calls
  } rows[] = {
      {"another account of the same owner", "",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.add_account_xml(t, e); },
       account_text("AmazonEC2", "Twin", key, secret), false, edit_text_of("ER05005", "Acct"), "Acct", "Twin", 0},
      {"the id in other letters", "",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.add_account_xml(t, e); },
       account_text("AmazonEC2", "ACCT", key, secret), false, edit_text_of("ER05008", "ACCT"), "Acct", nullptr, 0},
      {"another provider", "",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.add_account_xml(t, e); },
       account_text("Azure", "Other", key, secret), false, "untouched", nullptr, "Other", 0},
      {"no owner in the answer", "DescribeSecurityGroups answer 1 no_owner.xml\n",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.add_account_xml(t, e); },
       account_text("AmazonEC2", "Fresh", key, secret), true, "untouched", "Fresh", nullptr, 0},
      {"a modification EC2 refuses", "",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.modify_account_xml(t, e); },
       account_text("AmazonEC2", "Acct", "AKIDWRONG", "wrong"), false, "*", "Acct", nullptr, 0},
      {"a test of an unknown account", "DescribeSecurityGroups answer 1 owner_222.xml\n",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.test_account_xml(t, e); },
       account_text("AmazonEC2", "Ghost", key, secret), true, "", nullptr, "Ghost", 0},
      {"a modification sending the masks back", "",
       [](cloud_account_mng_c& c, const std::string& t, std::string* e) { return c.modify_account_xml(t, e); },
       account_text("AmazonEC2", "acct", "******", "******"), true, "untouched", "Acct", nullptr, 1},
  };
  for (const row_s& row : rows) {
    ec2.script(row.script);
    error = "untouched";
    const int observed = observer.calls;
    EXPECT_EQ(row.edit(m, row.text, &error), row.result) << row.name << " " << error;
    if (row.error != "*") EXPECT_EQ(error, row.error) << row.name;
    else EXPECT_NE(error, "untouched") << row.name;
    cloud_account_s a;
    if (row.stored_id) EXPECT_TRUE(m.get_account({"AmazonEC2", row.stored_id}, &a)) << row.name;
    if (row.absent_id) EXPECT_FALSE(m.get_account({"AmazonEC2", row.absent_id}, &a)) << row.name;
    EXPECT_EQ(observer.calls, observed + row.notified) << row.name;
  }
  // The refused modification kept the keys; the masked one kept them too.
  ASSERT_TRUE(m.get_account({"AmazonEC2", "Acct"}, &stored));
  EXPECT_EQ(stored.info.get_credential("access_key_id"), key);
  EXPECT_EQ(stored.info.get_credential("private_access_key"), secret);

  // Removing an unknown account writes nothing.
  const int64_t before = modified_ns(file);
  EXPECT_TRUE(m.remove_account_xml(account_text("AmazonEC2", "Nobody", "", "")));
  EXPECT_EQ(modified_ns(file), before);
  EXPECT_TRUE(m.remove_account({"AmazonEC2", "fresh"}));
  cloud_account_s gone;
  EXPECT_FALSE(m.get_account({"AmazonEC2", "Fresh"}, &gone));

  // Given back masked, without the owner.
  std::string text;
  ASSERT_TRUE(m.get_account_xml({"AmazonEC2", "Acct"}, &text));
  EXPECT_NE(text.find("access_key_id=\"******\""), std::string::npos) << text;
  EXPECT_EQ(text.find("<info"), std::string::npos) << text;
  ASSERT_TRUE(m.get_config_xml(&text));
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << text;

  // The web proxy: a refusal keeps the manager as it was; an empty server removes it.
  tinyproxy_c proxy;
  ASSERT_TRUE(proxy.start("BasicAuth user secret\n")) << proxy.failure();
  error.clear();
  EXPECT_FALSE(m.set_web_proxy_xml("<proxy server=\"127.0.0.1\" port=\"" + std::to_string(proxy.port()) +
                                       "\" username=\"user\" password=\"wrong\"/>",
                                   &error));
  EXPECT_EQ(error, edit_text_of("ER05002", "127.0.0.1"));
  web_proxy_s p;
  EXPECT_FALSE(m.web_proxy(&p));
  m.set_web_proxy(&p);
  EXPECT_TRUE(m.set_web_proxy_xml("<proxy server=\"\"/>", &error));
  EXPECT_FALSE(m.web_proxy(&p));
  EXPECT_EQ(file_text(file).find("<web_proxy server"), std::string::npos) << file_text(file);
  m.observers().remove(&observer);
  const std::string log = ec2.requests();
  EXPECT_NE(log.find("signature refused"), std::string::npos) << log;  // the wrong keys
}
