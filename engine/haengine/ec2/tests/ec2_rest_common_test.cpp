#include "ec2/ec2_rest_common.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_peer.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "tlog/zktr_api.h"

namespace {

// The manager's face with the lists a test gives.
class manager_c : public cloud_account_mng_i {
 public:
  std::vector<api_version_s> versions;
  bool has_proxy = false;
  web_proxy_s proxy;
  std::vector<api_version_s> api_versions() const override { return versions; }
  bool web_proxy(web_proxy_s* out) const override {
    if (has_proxy) *out = proxy;
    return has_proxy;
  }
};

cloud_account_s account(const std::string& region, bool use_proxy) {
  cloud_account_s a;
  a.key = {"AmazonEC2", "acct"};
  a.info.credentials = {{"access_key_id", "AKID"}, {"private_access_key", "SECRET"}};
  a.info.region_name = region;
  a.info.use_web_proxy = use_proxy;
  return a;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
std::string trace_of(F&& f) {
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  return out;
}

}  // namespace

TEST(Ec2Endpoint, TableOfRegionsAndDomains) {
  struct row_s {
    int kind;
    const char* region;
    const char* host;
  } rows[] = {
      {ec2_service_ec2, "us-east-1", "ec2.us-east-1.amazonaws.com"},
      {ec2_service_ec2, "CN-NORTH-1", "ec2.CN-NORTH-1.amazonaws.com.cn"},
      {ec2_service_ec2, "cn-northwest-1", "ec2.cn-northwest-1.amazonaws.com.cn"},
      {ec2_service_ec2, nullptr, "ec2.amazonaws.com"},
      {ec2_service_ec2, "", "ec2.amazonaws.com"},
      {ec2_service_cloudwatch, "eu-west-1", "monitoring.eu-west-1.amazonaws.com"},
  };
  for (const row_s& r : rows) EXPECT_EQ(ec2_endpoint_host(r.kind, r.region), r.host) << r.host;
  cfg_file_c cfg;
  cfg.add_value("EC2Domain", "example.test");
  cfg.add_value("EC2ChinaDomain", "example.cn.test");
  EXPECT_EQ(ec2_endpoint_host(ec2_service_ec2, "us-east-1"), "ec2.us-east-1.example.test");
  EXPECT_EQ(ec2_endpoint_host(ec2_service_ec2, "cn-north-1"), "ec2.cn-north-1.example.cn.test");
}

TEST(Ec2Context, SettingsFromTheAccountAndTheManager) {
  manager_c m;
  // The first entry of a kind decides even when empty; a later one is not read.
  m.versions = {{1, "", "2011-02-03"}, {0, "", ""}, {0, "", "2020-01-01"}};
  m.has_proxy = true;
  m.proxy = {"proxy.example", 3128, "pu", "pp"};
  ec2_rest_context_s ec2(account("us-east-1", false), ec2_service_ec2, &m);
  EXPECT_EQ(ec2.api_version, "2016-11-15");
  EXPECT_EQ(ec2.endpoint_host, "ec2.us-east-1.amazonaws.com");
  EXPECT_EQ(ec2.access_key_id, "AKID");
  EXPECT_EQ(ec2.secret_access_key, "SECRET");
  EXPECT_EQ(ec2.ssl, 1);
  EXPECT_EQ(ec2.user_agent, "APN/1.0 Keldrane/1.0 Keldrane TDX/16.5.7");
  EXPECT_EQ(ec2.proxy_server, "");
  ec2_rest_context_s watch(account("us-east-1", true), ec2_service_cloudwatch, &m);
  EXPECT_EQ(watch.api_version, "2011-02-03");
  EXPECT_EQ(watch.proxy_server, "proxy.example");
  EXPECT_EQ(watch.proxy_port, 3128);
  EXPECT_EQ(watch.proxy_password, "pp");
  cloud_account_s bare = account("", true);
  bare.info.credentials.clear();
  ec2_rest_context_s none(bare, ec2_service_cloudwatch, nullptr);
  EXPECT_EQ(none.api_version, "2010-08-01");
  EXPECT_EQ(none.access_key_id, "");
  EXPECT_EQ(none.proxy_server, "");
}

TEST(Ec2Texts, ErrorTextsEncodingTimeAndSignature) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  manager_c m;
  m.has_proxy = true;
  m.proxy.server = "proxy.example";
  ec2_rest_context_s s(account("us-east-1", true), ec2_service_ec2, &m);
  EXPECT_EQ(ec2_error_text(1, s).rfind("The EC2 endpoint ec2.us-east-1.amazonaws.com cannot", 0), 0u) << ec2_error_text(1, s);
  EXPECT_NE(ec2_error_text(2, s).find("ec2.us-east-1.amazonaws.com"), std::string::npos);
  EXPECT_EQ(ec2_error_text(3, s), "The web proxy proxy.example cannot be reached");
  EXPECT_NE(ec2_error_text(4, s).find("refused"), std::string::npos) << ec2_error_text(4, s);
  EXPECT_EQ(ec2_error_text(5, s), "");

  EXPECT_EQ(ec2_url_encode("a b/c~\xC3\xA9"), "a%20b%2Fc~%C3%A9");
  EXPECT_EQ(ec2_url_encode("AZaz09-_.~"), "AZaz09-_.~");
  const std::string long_text(100, '/');
  EXPECT_EQ(ec2_url_encode(long_text).size(), 300u);
  char small[6];
  EXPECT_FALSE(ec2_url_encode_into("a b", small, 5));
  EXPECT_TRUE(ec2_url_encode_into("a b", small, 6));
  EXPECT_STREQ(small, "a%20b");

  plat::test_clock_c clock(1'329'301'230'250);
  plat::clock_scope_c installed(clock);
  EXPECT_EQ(ec2_iso8601_now(), "2012-02-15T10:20:30.000Z");
  EXPECT_EQ(ec2_iso8601_hours_ago(0), ec2_iso8601_now());
  EXPECT_EQ(ec2_iso8601_hours_ago(36), "2012-02-13T22:20:30.000Z");

  EXPECT_EQ(ec2_aws4_signature("20120215", "us-east-1", "iam", "x", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"),
            "01b09e2713e5321656d0e9f5c31f78af9dfdc8979d52e975ff69a55831454e12");
}

TEST(Ec2Pem, NormalisedKeyIsRebuiltInLinesOf76) {
  const std::string body(100, 'A');
  const std::string key = "junk-----BEGIN RSA PRIVATE KEY-----" + body + "-----END RSA PRIVATE KEY-----tail";
  EXPECT_EQ(ec2_normalize_pem_rsa_key(key), "-----BEGIN RSA PRIVATE KEY-----\n" + body.substr(0, 76) + "\n" +
                                                body.substr(76) + "\n-----END RSA PRIVATE KEY-----");
  EXPECT_EQ(ec2_normalize_pem_rsa_key("no markers"), "no markers");
  EXPECT_EQ(ec2_normalize_pem_rsa_key("-----BEGIN RSA PRIVATE KEY-----x"), "-----BEGIN RSA PRIVATE KEY-----x");
}

TEST(Ec2Decrypt, PasswordDataOfBothKeySizes) {
  const std::string dir = ec2_key_folder();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/password.txt") << "Pa55word!";
  for (int bits : {2048, 4096}) {
    const std::string key = dir + "/key" + std::to_string(bits) + ".pem", data = dir + "/enc" + std::to_string(bits);
    ASSERT_TRUE(ha_test::run_program({"openssl", "genrsa", "-traditional", "-out", key, std::to_string(bits)}));
    ASSERT_TRUE(ha_test::run_program(
        {"openssl", "pkeyutl", "-encrypt", "-inkey", key, "-in", dir + "/password.txt", "-out", data}));
    const std::string enc = read_file(data), pem = read_file(key);
    ASSERT_EQ(enc.size(), static_cast<size_t>(bits / 8));
    const auto* bytes = reinterpret_cast<const unsigned char*>(enc.data());
    unsigned char out[512] = {};
    // The key's body on one line, as EC2 hands it over, normalised first.
    std::string flat;
    for (char c : pem)
      if (c != '\n') flat += c;
    for (const std::string& text : {pem, ec2_normalize_pem_rsa_key(flat)}) {
      const int n = EC2::ssl_decrypt(bytes, enc.size(), text.c_str(), false, out, sizeof out);
      ASSERT_EQ(n, 9) << bits;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), "Pa55word!");
    }
    EXPECT_EQ(EC2::ssl_decrypt(bytes, enc.size(), key.c_str(), true, out, sizeof out), 9);
    EXPECT_EQ(EC2::ssl_decrypt(bytes, enc.size(), ("key" + std::to_string(bits) + ".pem").c_str(), true, out,
                               sizeof out),
              9);
    std::string trace = trace_of([&] { EXPECT_EQ(EC2::ssl_decrypt(bytes, enc.size() - 1, pem.c_str(), false, out, sizeof out), -1); });
    EXPECT_NE(trace.find("keylength mismatc"), std::string::npos) << trace;
    // An output buffer smaller than the key is refused before decrypting.
    EXPECT_EQ(EC2::ssl_decrypt(bytes, enc.size(), pem.c_str(), false, out, enc.size() - 1), -1);
  }
}

TEST(Ec2Decrypt, KeyFilesOnlyFromTheKeyFolder) {
  const std::string dir = ec2_key_folder();
  std::filesystem::create_directories(dir + "/sub");
  const std::string outside = plat::host_path("elsewhere.pem");
  ASSERT_TRUE(ha_test::run_program({"openssl", "genrsa", "-traditional", "-out", outside, "2048"}));
  std::filesystem::create_symlink(outside, dir + "/link.pem");
  unsigned char data[256] = {}, out[256];
  for (const std::string& path : {outside, std::string("../elsewhere.pem"), std::string("sub/../../elsewhere.pem"),
                                  std::string("link.pem"), std::string("missing.pem"), std::string("")}) {
    const std::string trace = trace_of([&] { EXPECT_EQ(EC2::ssl_decrypt(data, 256, path.c_str(), true, out, 256), -1) << path; });
    EXPECT_EQ(trace.find("keylength"), std::string::npos) << path << trace;
  }
  // A text without markers reaches the PEM reader as it is, which finds no key.
  const std::string trace = trace_of([&] { EXPECT_EQ(EC2::ssl_decrypt(data, 256, "MIIE...", false, out, 256), -1); });
  EXPECT_NE(trace.find("Fail to read private key"), std::string::npos) << trace;
}
