// The REST client's calls against the simulated endpoint and a scripted
// HTTP peer: empty answers asked again, the retry window, error documents.
// The pauses run on a clock that steps itself, so none is waited for.
#include <gtest/gtest.h>

#include <chrono>

#include "ec2/ec2_rest_api.h"
#include "ec2_fixture.h"
#include "http_peer.h"
#include "platform/clock.h"
#include "tinyproxy.h"
#include "transport/ssl_utility.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "tlog/zktr_api.h"

namespace ec2_rest_client_test {

// Each sleep moves the clock to its end at once and is noted.
class stepping_clock_c : public plat::test_clock_c {
 public:
  stepping_clock_c()
      : plat::test_clock_c(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()) {}
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    pauses.push_back(ms);
    advance(ms);
  }
  std::vector<int64_t> pauses;
};

ec2_rest_context_s client_settings(int kind, const std::string& host) {
  cloud_account_s a;
  a.key = {"AmazonEC2", "acct"};
  a.info.credentials = {{"access_key_id", ha_test::ec2_access_key}, {"private_access_key", ha_test::ec2_secret_key}};
  a.info.region_name = "us-east-1";
  ec2_rest_context_s s(a, kind, nullptr);
  s.endpoint_host = host;
  return s;
}

std::string refused_text(const char* account, const char* text) {
  message_c m("ER04998");
  m << account;
  m << text;
  return m.text();
}

ha_test::http_script_s peer_answer(const std::string& status, const std::string& body) {
  return {{{{{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}}}}};
}

bool has_part(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace ec2_rest_client_test
using namespace ec2_rest_client_test;

TEST(Ec2Client, EmptyAnswersErrorsAndTheRetryWindow) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_test::ec2_fixture_c ec2({});
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  tinyproxy_c proxy;
  ASSERT_TRUE(proxy.start("BasicAuth user secret\n")) << proxy.failure();
  const ec2_rest_context_s sim = client_settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(ec2.port));
  const std::string no_answer = ec2_error_text(2, sim);
  struct row_s {
    const char* name;
    std::string script;
    int (*call)(ec2_rest_client_c&, ec2_rest_result_s*);
    uint64_t window;
    bool through_proxy, closed_port;
    int result;
    size_t pauses;
    std::string message, code, output;  // output: a part of it, or "" for untouched
  } rows[] = {
      {"four empty answers to a read", "DescribeVolumes empty 4\n",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_volumes("", r); }, 0, false, false, -1, 4,
       no_answer, "before", ""},
      {"three empty, then the answer", "DescribeVolumes empty 3\n",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_volumes("<volume id=\"vol-1\"/>", r); }, 0,
       false, false, 0, 3, "before", "before", "<volume id=\"vol-1\" volume_size=\"8\""},
      {"an empty answer to an act", "CreateVolume empty 1\n",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.create_volume("<volume volume_size=\"8\"/>", r); }, 0,
       false, false, -1, 0, "before", "before", ""},
      {"unsupported in this region", "DescribeVpcs error 1 UnsupportedOperation\n",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_vpc(r); }, 0, false, false, 0, 0,
       refused_text("acct", "UnsupportedOperation: UnsupportedOperation"), "UnsupportedOperation", "<vpcs/>"},
      {"two errors", "DescribeVolumes error 1 C1 C2\n",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_volumes("", r); }, 0, false, false, -1, 0,
       refused_text("acct", "C1: C1C2: C2"), "C2", ""},
      {"an unreadable request is not sent", "",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_instances("<instances", r); }, 60, false, false,
       -1, 0, "before", "before", ""},
      {"a refusing proxy is not asked again", "",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_regions(r); }, 60, true, false, -1, 0,
       "The web proxy 127.0.0.1 refused the connection to EC2", "before", ""},
      {"an endpoint that is not there, each second of the window", "",
       [](ec2_rest_client_c& c, ec2_rest_result_s* r) { return c.describe_regions(r); }, 60, false, true, -1, 60,
       "", "before", ""},
  };
  for (const row_s& row : rows) {
    ec2.script(row.script);
    ec2_rest_context_s s = sim;
    s.retry_window = row.window;
    if (row.through_proxy) {
      s.proxy_server = "127.0.0.1";
      s.proxy_port = proxy.port();
      s.proxy_username = "user";
      s.proxy_password = "wrong";
    }
    if (row.closed_port) s.endpoint_host = "127.0.0.1:" + std::to_string(ha_test::free_port());
    const std::string message = row.closed_port ? ec2_error_text(1, s) : row.message;
    stepping_clock_c clock;
    plat::clock_scope_c installed(clock);
    ec2_rest_client_c client(s);
    ec2_rest_result_s r{"before", "before", "before"};
    EXPECT_EQ(row.call(client, &r), row.result) << row.name << " " << r.error_message;
    EXPECT_EQ(clock.pauses, std::vector<int64_t>(row.pauses, 1000)) << row.name;
    EXPECT_EQ(r.error_message, message) << row.name;
    EXPECT_EQ(r.error_code, row.code) << row.name;
    if (row.output.empty()) EXPECT_EQ(r.output, "before") << row.name;
    else EXPECT_TRUE(has_part(r.output, row.output)) << row.name << "\n" << r.output;
  }
  // Every request the endpoint saw held its signature.
  const std::string log = ec2.requests();
  EXPECT_FALSE(has_part(log, "signature refused")) << log;
  EXPECT_TRUE(has_part(log, "CreateVolume Size=8 Version=2016-11-15 signature held")) << log;
}

TEST(Ec2Client, AnswersWithAndWithoutDeclaration) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_test::http_peer_c peer({peer_answer("200 OK", "<DescribeVolumesResponse><volumeSet/></DescribeVolumesResponse>"),
                             peer_answer("200 OK", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R><volumeSet/></R>"),
                             peer_answer("200 OK", "<DescribeTagsResponse><tagSet/></DescribeTagsResponse>"),
                             peer_answer("200 OK", "<R><volumeSet>"), peer_answer("200 OK", "<R><return>true</return></R>")});
  ec2_rest_context_s s = client_settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(peer.port));
  s.ssl = 0;
  ec2_rest_client_c client(s);
  ec2_rest_result_s r;
  EXPECT_EQ(client.describe_volumes("", &r), 0);
  EXPECT_TRUE(has_part(r.output, "<volumes count=\"0\"")) << r.output;
  r.output.clear();
  EXPECT_EQ(client.describe_volumes("", &r), 0);
  EXPECT_TRUE(has_part(r.output, "<volumes count=\"0\"")) << r.output;
  r.output = "kept";
  EXPECT_EQ(client.describe_tags("<tags/>", &r), 0);
  EXPECT_EQ(r.output, "kept");
  EXPECT_EQ(client.describe_volumes("", &r), -1);
  EXPECT_EQ(r.error_message, ec2_error_text(2, s));
  EXPECT_EQ(r.output, "kept");
  EXPECT_EQ(client.reboot_instance("<instances><instance id=\"i-1\"/></instances>", &r), 0);
}

TEST(Ec2Client, TracesWithoutKeys) {
  ha_test::http_peer_c peer({peer_answer("200 OK", "<R><instanceId>i-1</instanceId><passwordData>SECRETDATA</passwordData></R>")});
  ec2_rest_context_s s = client_settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(peer.port));
  s.ssl = 0;
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ec2_rest_client.cpp +note +debug +error")) << buf;
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  ec2_rest_result_s r;
  const int rc = ec2_rest_client_c(s).get_password_data(
      "<password_resource><instance id=\"i-1\"/><key private_key=\"-----BEGIN RSA PRIVATE KEY-----SECRETKEY\"/>"
      "</password_resource>",
      &r);
  const std::string trace = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  zktr_reset();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(trace.find("Calling ec2 rest desc api get_password_data with req_msg <password_resource>"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("SECRETKEY"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("SECRETDATA"), std::string::npos) << trace;
}
