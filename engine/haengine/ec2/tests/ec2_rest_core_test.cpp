#include "ec2/ec2_rest_core.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "http_peer.h"
#include "platform/clock.h"
#include "tlog/zktr_api.h"
#include "transport/http_client.h"

namespace ec2_core_test {

constexpr int64_t vector_ms = 1'440'938'160'000;  // 2015-08-30T12:36:00Z

ec2_rest_context_s settings(int kind, const std::string& host) {
  cloud_account_s a;
  a.key = {"AmazonEC2", "acct"};
  a.info.credentials = {{"access_key_id", "AKIDEXAMPLE"},
                        {"private_access_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"}};
  a.info.region_name = "us-east-1";
  ec2_rest_context_s s(a, kind, nullptr);
  s.endpoint_host = host;
  s.ssl = 0;
  return s;
}

std::string header(const http_request_data& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

template <class F>
std::string trace_of_call(F&& f) {
  char buf[256];
  size_t size = sizeof buf;
  EXPECT_TRUE(zktr_parse_buffer(buf, size, "File ec2_rest_core.cpp +user1")) << buf;
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  zktr_reset();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  return out;
}

ha_test::http_script_s answer(const std::string& status, const std::string& body) {
  return {{{{{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}}}}};
}

}  // namespace ec2_core_test
using namespace ec2_core_test;

TEST(Ec2Sign, PublishedVector) {
  plat::test_clock_c clock(vector_ms);
  plat::clock_scope_c installed(clock);
  const ec2_rest_context_s s = settings(ec2_service_ec2, "ec2.test.local");
  http_request_data r;
  ec2_rest_core_c(s).sign_v4(r, {{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-1"}});
  EXPECT_EQ(r.body, "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-1");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "content-length", "content-type", "host", "user-agent",
                                             "x-amz-content-sha256", "x-amz-date"}));
  EXPECT_EQ(header(r, "content-length"), "58");
  EXPECT_EQ(header(r, "content-type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(header(r, "x-amz-date"), "20150830T123600Z");
  EXPECT_EQ(header(r, "x-amz-content-sha256"), "03a922e43579bbd21b76f08c369b2056dc2d968e587401f19a762a395d135fca");
  EXPECT_EQ(header(r, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/ec2/aws4_request, "
            "SignedHeaders=content-length;content-type;host;x-amz-content-sha256;x-amz-date, "
            "Signature=97c93523ab0f2925e87e6f2b3841cf9cea0c96170cab2a88cb898ac22cecfff1");
}

TEST(Ec2Sign, PayloadOrderEncodingAndScope) {
  plat::test_clock_c clock(vector_ms);
  plat::clock_scope_c installed(clock);
  struct row_s {
    int kind;
    ec2_parameters_t list;
    std::string body, scope;
  } rows[] = {
      {ec2_service_ec2,
       {{"Filter.2.Name", "b"}, {"Filter.10.Name", "c"}, {"Filter.1.Name", "a"}},
       "Filter.1.Name=a&Filter.10.Name=c&Filter.2.Name=b&Version=2016-11-15",
       "/20150830/us-east-1/ec2/aws4_request"},
      {ec2_service_ec2, {{"A", "a b/c"}, {"B", "~-_."}}, "A=a%20b%2Fc&B=~-_.&Version=2016-11-15",
       "/20150830/us-east-1/ec2/aws4_request"},
      {ec2_service_cloudwatch, {{"Action", "GetMetricStatistics"}},
       "Action=GetMetricStatistics&Version=2010-08-01", "/20150830/us-east-1/monitoring/aws4_request"},
  };
  for (const row_s& row : rows) {
    http_request_data r;
    ec2_rest_core_c(settings(row.kind, "h")).sign_v4(r, row.list);
    EXPECT_EQ(r.body, row.body);
    EXPECT_NE(header(r, "authorization").find("Credential=AKIDEXAMPLE" + row.scope + ","), std::string::npos)
        << header(r, "authorization");
  }
  EXPECT_EQ(ec2_joined_parameters({{"b", "1"}, {"a", "="}}), "b=1&a=%3D");
  EXPECT_EQ(ec2_joined_parameters({}), "");
}

TEST(Ec2Invoke, AnswersOfTheServer) {
  const std::string error = "<Response><Errors><Error><Code>InvalidVolume.NotFound</Code></Error></Errors></Response>";
  ha_test::http_peer_c peer({answer("400 Bad Request", error), answer("200 OK", "<ok/>")});
  const ec2_rest_context_s s = settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(peer.port));
  const ec2_parameters_t list = {{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-1"}};
  ec2_rest_response_s r;
  plat::test_clock_c clock(vector_ms);
  plat::clock_scope_c installed(clock);
  ASSERT_EQ(ec2_rest_core_c(s).invoke(list, &r), 0);
  EXPECT_EQ(r.status_code, 400);
  EXPECT_EQ(r.body, error);
  clock.set_wall(vector_ms + 61'000);  // a retry a minute later
  ASSERT_EQ(ec2_rest_core_c(s).invoke(list, &r), 0);
  EXPECT_EQ(r.status_code, 200);
  // Two sendings of one list differ only in their dates and signatures.
  const std::regex varying("20150830T12360[0-9]Z|20150830T1237[0-9]{2}Z|Signature=[0-9a-f]{64}");
  const std::string first = std::regex_replace(peer.received(0), varying, "*");
  EXPECT_EQ(first, std::regex_replace(peer.received(1), varying, "*"));
  EXPECT_NE(peer.received(0), peer.received(1));
  EXPECT_EQ(first.rfind("POST / HTTP/1.1\r\nauthorization: ", 0), 0u) << first;
}

TEST(Ec2Invoke, ClosedPortIsUnreachable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const uint16_t port = ntohs(a.sin_port);
  ::close(fd);  // bound, never listening: nothing answers there
  ec2_rest_response_s r;
  r.status_code = 7;
  EXPECT_EQ(ec2_rest_core_c(settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(port))).invoke({}, &r), 1);
  EXPECT_EQ(r.status_code, 7);  // untouched
}

TEST(Ec2Invoke, RequestBeyondTheClientsBufferRefused) {
  ha_test::http_peer_c peer({answer("200 OK", "<ok/>")});
  ec2_rest_response_s r;
  r.status_code = 7;
  const ec2_parameters_t list = {{"Action", "ImportKeyPair"}, {"PublicKeyMaterial", std::string(40'000, 'k')}};
  EXPECT_EQ(ec2_rest_core_c(settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(peer.port))).invoke(list, &r), 5);
  EXPECT_EQ(r.status_code, 7);
}

TEST(Ec2Invoke, TracesOfRequestAndAnswer) {
  struct row_s {
    size_t size;
    std::vector<size_t> pieces;  // empty: the body on the first line
  } rows[] = {{1900, {}}, {1901, {1900, 1}}, {3800, {1900, 1900}}};
  for (const row_s& row : rows) {
    std::string body(row.size, 'x');
    for (size_t i = 0; i < body.size(); i += 100) body[i] = static_cast<char>('a' + (i / 100) % 26);
    ha_test::http_peer_c peer({answer("200 OK", body)});
    ec2_rest_context_s s = settings(ec2_service_ec2, "127.0.0.1:" + std::to_string(peer.port));
    ec2_rest_response_s r;
    const std::string trace = trace_of_call([&] {
      ASSERT_EQ(ec2_rest_core_c(s).invoke({{"Action", "ImportKeyPair"}, {"private_key", "hidden"}}, &r), 0);
    });
    EXPECT_NE(trace.find("EC2 request message: Action=ImportKeyPair&private_key=******\n"), std::string::npos) << trace;
    for (const char* never : {"Version", "Signature", "AWS4", "wJalrXUtnFEMI", "hidden"})
      EXPECT_EQ(trace.find(never), std::string::npos) << never;
    if (row.pieces.empty()) {
      EXPECT_NE(trace.find("EC2 response code 200, message: " + body + "\n"), std::string::npos) << row.size;
      continue;
    }
    size_t at = trace.find("EC2 response code 200, message: \n");
    ASSERT_NE(at, std::string::npos) << row.size;
    size_t from = 0;
    for (size_t piece : row.pieces) {
      at = trace.find(body.substr(from, piece) + "\n", at);
      ASSERT_NE(at, std::string::npos) << row.size << " piece at " << from;
      from += piece;
    }
  }
}

TEST(Ec2Redact, SecretValuesOfAnswersAndRequests) {
  EXPECT_EQ(ec2_redact_secrets("<a><keyMaterial>-----BEGIN</keyMaterial><passwordData>pw</passwordData></a>"),
            "<a><keyMaterial>******</keyMaterial><passwordData>******</passwordData></a>");
  EXPECT_EQ(ec2_redact_secrets("<keyMaterial>cut"), "<keyMaterial>******");
  EXPECT_EQ(ec2_redact_secrets("a=1&private_key=k&b=2"), "a=1&private_key=******&b=2");
}
