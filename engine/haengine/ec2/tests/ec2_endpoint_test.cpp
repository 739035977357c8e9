// Signed calls against the simulated endpoint, which checks every signature
// with a verifier of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "ec2/ec2_rest_core.h"
#include "ec2_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "storage/disk_attach.h"
#include "tinyproxy.h"
#include "transport/ssl_utility.h"

namespace ec2_endpoint_test {

// Sends signed requests through ec2_rest_core_c and checks both ends: the answer the caller gets,
// and the endpoint's log and model. endpoint_settings points an account with the endpoint's own
// keys at its local port. Two outcomes are kept apart throughout: invoke returns 0 once an HTTP
// answer has come, whatever its status, and the status is judged separately. Each test starts its
// own endpoint and resets the TLS state before its first call, since connections must trust the
// authority of that endpoint.
ec2_rest_context_s endpoint_settings(int kind, uint16_t port) {
  cloud_account_s a;
  a.key = {"AmazonEC2", "acct"};
  a.info.credentials = {{"access_key_id", ha_test::ec2_access_key}, {"private_access_key", ha_test::ec2_secret_key}};
  a.info.region_name = "us-east-1";
  ec2_rest_context_s s(a, kind, nullptr);
  s.endpoint_host = "127.0.0.1:" + std::to_string(port);
  return s;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace ec2_endpoint_test
using namespace ec2_endpoint_test;

TEST(Ec2Calls, SignedCallsAcceptedAndScriptedAnswersPassedBack) {
  ha_test::ec2_fixture_c ec2({});
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();  // the next connection trusts this endpoint's authority
  // Two services, one port: the simulated endpoint answers both EC2 and CloudWatch calls.
  const ec2_rest_context_s s = endpoint_settings(ec2_service_ec2, ec2.port);
  const ec2_rest_context_s cw = endpoint_settings(ec2_service_cloudwatch, ec2.port);
  // The three DescribeVolumes lines serve one call each, in this order, and the fourth call gets
  // the model's own answer. The rows below depend on that order, and the two polls of i-1 likewise
  // take stopping first and stopped second.
  ec2.script(
      "DescribeVolumes error 1 InvalidParameterValue UnknownParameter\n"
      "DescribeVolumes http500 1\n"
      "DescribeVolumes close 1\n"
      "DescribeInstances ticks i-1 stopping stopped\n");
  struct row_s {
    const char* name;
    const ec2_rest_context_s* settings;
    ec2_parameters_t list;
    // A 400 or a 500 is still an answer, so the result is 0 with the error body passed back; the
    // dropped connection alone gives 1, with no status.
    int result, status;
    std::vector<std::string> parts;
  } rows[] = {
      {"two errors", &s, {{"Action", "DescribeVolumes"}}, 0, 400,
       {"<Code>InvalidParameterValue</Code>", "<Code>UnknownParameter</Code>"}},
      {"500", &s, {{"Action", "DescribeVolumes"}}, 0, 500, {"Internal Server Error"}},
      {"dropped connection", &s, {{"Action", "DescribeVolumes"}}, 1, -1, {}},
      {"volumes", &s, {{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-1"}}, 0, 200,
       {"<volumeSet><item><volumeId>vol-1</volumeId><size>8</size>"}},
      {"unknown volume", &s, {{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-9"}}, 0, 400,
       {"<Code>InvalidVolume.NotFound</Code>"}},
      {"first poll", &s, {{"Action", "DescribeInstances"}, {"InstanceId.1", "i-1"}}, 0, 200,
       {"<instanceId>i-1</instanceId><instanceState><code>64</code><name>stopping</name>"}},
      {"second poll", &s, {{"Action", "DescribeInstances"}, {"InstanceId.1", "i-1"}}, 0, 200,
       {"<code>80</code><name>stopped</name>"}},
      {"metric",
       &cw,
       {{"Action", "GetMetricStatistics"},
        {"MetricName", "CPUUtilization"},
        {"Dimensions.member.1.Name", "InstanceId"},
        {"Dimensions.member.1.Value", "i-1"},
        {"Statistics.member.1", "Average"}},
       0,
       200,
       {"<Datapoints><member><Timestamp>2027-01-01T10:00:00Z</Timestamp><Average>12.5</Average>"}},
  };
  for (const row_s& row : rows) {
    ec2_rest_response_s r;
    // Set to a value no HTTP answer has, so that the row without an answer can be told from those
    // with one.
    r.status_code = -1;
    EXPECT_EQ(ec2_rest_core_c(*row.settings).invoke(row.list, &r), row.result) << row.name;
    EXPECT_EQ(r.status_code, row.status) << row.name;
    for (const std::string& part : row.parts) EXPECT_TRUE(holds(r.body, part)) << row.name << ": " << r.body;
  }
  const std::string log = ec2.requests();
  // The version is not in the row's list: the call adds it before signing. The log shows the
  // action first and then the parameters.
  EXPECT_TRUE(holds(log, "DescribeVolumes Version=2016-11-15 VolumeId.1=vol-1 signature held\n")) << log;
  EXPECT_TRUE(holds(log, "GetMetricStatistics Dimensions.member.1.Name=InstanceId")) << log;
  EXPECT_FALSE(holds(log, "signature refused")) << log;
  // The scripted states are not just answered but kept: after the second poll the model itself has
  // the instance stopped.
  EXPECT_TRUE(holds(ec2.model(), "state=\"stopped\"")) << ec2.model();
}

TEST(Ec2Calls, ClockAheadRefusedAndProxyTunnelAccepted) {
  ha_test::ec2_fixture_c ec2({});
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  // Not const, unlike in the test above, because the proxy is filled in for the second call.
  ec2_rest_context_s s = endpoint_settings(ec2_service_ec2, ec2.port);
  const ec2_parameters_t list = {{"Action", "DescribeVolumes"}, {"VolumeId.1", "vol-1"}};
  {
    // The engine's clock six minutes ahead of the endpoint's.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // 360'000 ms are the six minutes. The clock is installed for this block alone, so the call
    // through the proxy signs with the real time again.
    plat::test_clock_c ahead(now + 360'000);
    plat::clock_scope_c installed(ahead);
    ec2_rest_response_s r;
    // A refused signature is an HTTP answer too: the call itself succeeds and the refusal shows in
    // the 403.
    ASSERT_EQ(ec2_rest_core_c(s).invoke(list, &r), 0);
    EXPECT_EQ(r.status_code, 403);
    EXPECT_TRUE(holds(r.body, "<Response><Errors><Error><Code>SignatureDoesNotMatch</Code>")) << r.body;
  }
  tinyproxy_c proxy;
  ASSERT_TRUE(proxy.start()) << proxy.failure();
  // The same settings and the same parameter list go out again, now through the proxy, so the time
  // and the route are what differs from the refused call.
  s.proxy_server = "127.0.0.1";
  s.proxy_port = proxy.port();
  ec2_rest_response_s r;
  ASSERT_EQ(ec2_rest_core_c(s).invoke(list, &r), 0);
  EXPECT_EQ(r.status_code, 200) << r.body;
  const std::string log = ec2.requests();
  EXPECT_TRUE(holds(log, "VolumeId.1=vol-1 signature refused SignatureDoesNotMatch\n")) << log;
  EXPECT_TRUE(holds(log, "VolumeId.1=vol-1 signature held\n")) << log;
}

// An instance the model names a host root for is that host: a volume attached
// to it becomes a disk of the host's disk stand-in, detached it goes, and its
// image goes with the volume. A host root that is not a plain absolute
// directory is refused whole, the model unchanged.
TEST(Ec2Calls, AVolumeAttachedToAHostsInstanceIsADiskOfThatHost) {
  // mkdtemp writes the final name into this array, so it has to be writable and not a pointer to a
  // literal.
  char pattern[] = "/tmp/ec2_host_XXXXXX";
  const std::string host = ::mkdtemp(pattern);
  // The link leads to a directory that is accepted under its real name, so the refusal of i-link
  // can come from the link alone.
  std::filesystem::create_directory_symlink(host, host + "-link");
  // Switches the host root for the length of the reading and puts it back, because the calls to
  // the endpoint in between run on the default one.
  const auto attached = [&] {
    plat::set_host_root(host);
    std::vector<std::string> out;
    for (const plat::storage::attached_image_s& a : plat::storage::attached_images()) out.push_back(a.image);
    plat::set_host_root("");  // this suite runs on the default root
    return out;
  };
  ha_test::ec2_fixture_c::options_s o;
  // One volume of 1 GiB and five instances. i-host names a real directory; the others name a
  // relative path, a path through "..", a symbolic link and a directory that does not exist.
  o.model = "<model><volume id=\"vol-a\" size=\"1\" zone=\"us-east-1a\" state=\"available\"/>"
            "<instance id=\"i-host\" zone=\"us-east-1a\" state=\"running\" host=\"" + host + "\"/>"
            "<instance id=\"i-rel\" zone=\"us-east-1a\" state=\"running\" host=\"tmp/x\"/>"
            "<instance id=\"i-up\" zone=\"us-east-1a\" state=\"running\" host=\"" + host + "/../x\"/>"
            "<instance id=\"i-link\" zone=\"us-east-1a\" state=\"running\" host=\"" + host + "-link\"/>"
            "<instance id=\"i-none\" zone=\"us-east-1a\" state=\"running\" host=\"" + host + "/none\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  const ec2_rest_context_s s = endpoint_settings(ec2_service_ec2, ec2.port);
  // An empty instance leaves InstanceId out, as detaching and deleting need the volume alone;
  // Device goes with attaching. EXPECT is used because ASSERT cannot stand in a lambda that
  // returns a value.
  const auto call = [&](const char* action, const char* instance) {
    ec2_parameters_t list = {{"Action", action}, {"VolumeId", "vol-a"}};
    if (*instance) list.push_back({"InstanceId", instance});
    if (std::string(action) == "AttachVolume") list.push_back({"Device", "xvdf"});
    ec2_rest_response_s r;
    EXPECT_EQ(ec2_rest_core_c(s).invoke(list, &r), 0) << action;
    return r.status_code;
  };
  // All four try the same volume, so a refusal that left it half attached would also spoil the
  // attachment to i-host that follows.
  for (const char* refused : {"i-rel", "i-up", "i-link", "i-none"}) {
    EXPECT_EQ(call("AttachVolume", refused), 500) << refused;
    EXPECT_FALSE(holds(ec2.model(), "instance=\"" + std::string(refused) + "\"")) << refused << ec2.model();
  }
  EXPECT_TRUE(attached().empty());
  // The image lies under the endpoint's own root and not under the host's, which is why it can
  // outlast the detachment.
  const std::string image = ec2.root + "/ec2/volumes/vol-a.img";
  EXPECT_EQ(call("AttachVolume", "i-host"), 200);
  EXPECT_EQ(attached(), std::vector<std::string>{image});
  // A size of 1 in the model is 1 GiB, so the file has 1 << 30 = 1073741824 bytes.
  EXPECT_EQ(std::filesystem::file_size(image), uint64_t(1) << 30);
  EXPECT_EQ(call("DetachVolume", ""), 200);
  EXPECT_TRUE(attached().empty());
  EXPECT_TRUE(std::filesystem::exists(image));  // the volume keeps its bytes
  EXPECT_EQ(call("DeleteVolume", ""), 200);
  EXPECT_FALSE(std::filesystem::exists(image));
  // The link lies beside the directory, where remove_all(host) would not reach it; remove takes
  // away the link and not what it points to.
  std::filesystem::remove(host + "-link");
  std::filesystem::remove_all(host);
}
