// The EC2 provider against the simulated endpoint: the account looked up for
// each operation, the endpoint chosen, ended instances dropped, the waits for
// a volume's state, the naming after a launch, the subnets merged into their
// VPCs and a Windows password decrypted with the key of the key pair the
// endpoint made (it encrypts the password to the half it keeps). The pauses
// run on a clock that steps itself.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ec2/cloud_account.h"
#include "ec2/ec2_provider.h"
#include "ec2_fixture.h"
#include "ec2_manager_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "tinyproxy.h"
#include "transport/ssl_utility.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/xml_tree.h"

namespace ec2_provider_test {

class self_stepping_clock_c : public plat::test_clock_c {
 public:
  self_stepping_clock_c()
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

// A manager holding one account of the endpoint's keys, and the endpoint as "ec2_api".
void load_manager(cloud_account_mng_c* m, const std::string& ec2_api) {
  ha_test::load_ec2_manager(m, "provider_test.xml", ec2_api);
}

std::string text_of(const char* id, const std::string& parameter = "") {
  message_c m(id);
  if (!parameter.empty()) m << parameter.c_str();
  return m.text();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A key pair's PEM the endpoint never made.
std::string foreign_key_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace ec2_provider_test
using namespace ec2_provider_test;

TEST(Ec2Provider, OperationsWaitsAndFollowUps) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_test::ec2_fixture_c::options_s o;
  o.model =
      "<model><instance id=\"i-1\" state=\"running\" key=\"rdp\" password=\"Pa55word!\" password_polls=\"1\"/><instance id=\"i-2\" state=\"terminated\"/>"
      "<instance id=\"i-3\" state=\"SHUTTING-DOWN\"/><volume id=\"vol-1\" size=\"8\" state=\"creating\"/>"
      "<volume id=\"vol-2\" size=\"8\" state=\"IN-USE\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  cloud_account_mng_c manager;
  load_manager(&manager, "127.0.0.1:" + std::to_string(ec2.port));
  ec2.answer("create_volume.xml", "<CreateVolumeResponse><volumeId>vol-1</volumeId><status>creating</status>"
                                  "</CreateVolumeResponse>");
  ec2.answer("attach_volume.xml", "<AttachVolumeResponse><volumeId>vol-2</volumeId><status>attaching</status>"
                                  "</AttachVolumeResponse>");
  ec2.answer("run.xml",
             "<RunInstancesResponse><reservationId>r-9</reservationId><instancesSet><item><instanceId>i-9</instanceId>"
             "<instanceState><name>pending</name></instanceState></item></instancesSet></RunInstancesResponse>");
  ec2.answer("vpcs.xml", "<DescribeVpcsResponse><vpcSet><item><vpcId>vpc-1</vpcId></item><item><vpcId>vpc-2</vpcId>"
                         "</item></vpcSet></DescribeVpcsResponse>");
  ec2.answer("subnets_1.xml", "<R><subnetSet><item><subnetId>s-1</subnetId><state>available</state></item>"
                              "</subnetSet></R>");
  ec2.answer("subnets_2.xml", "<R><subnetSet><item><subnetId>s-2</subnetId></item><item><subnetId>s-3</subnetId>"
                              "</item></subnetSet></R>");
  // The key pair made by the endpoint, which keeps only its public half; the
  // password of i-1 (set once Windows has) encrypted to it.
  std::string right, other = foreign_key_pem();
  {
    ec2_vm_provider_c provider(manager);
    provider.init({"acct", "", 0, false});
    ec2_rest_result_s r;
    ASSERT_EQ(provider.create_keypair("<key_pair name=\"rdp\"/>", &r), 0) << r.error_message;
    xml_tree_c made;
    ASSERT_TRUE(made.load_from_str(r.output.c_str())) << r.output;
    const char* pem = made.root() ? made.root()->attribute_text("private_key") : nullptr;
    ASSERT_TRUE(pem && std::string(pem).find("-----BEGIN RSA PRIVATE KEY-----") == 0) << r.output;
    right = pem;
    EXPECT_EQ(ec2.model().find(right.substr(40, 40)), std::string::npos) << "the private key kept";
  }
  auto password_request = [](const std::string& pem) {
    return "<password_resource><instance id=\"i-1\"/><key keyfile_vs_keydata=\"False\" private_key=\"" + pem +
           "\"/></password_resource>";
  };

  struct row_s {
    const char* name;
    std::string script;
    std::string region;  // the provider's
    std::function<int(ec2_vm_provider_c&, ec2_rest_result_s*)> call;
    int result;
    std::vector<int64_t> pauses;
    std::vector<std::string> in_output, not_in_output;
    std::string message;  // the start of it; "" none, "*" any
  } rows[] = {
      {"all instances: ended ones dropped, in any case", "", "eu-west-1",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) { return p.get_instances("", r); }, 0, {},
       {"id=\"i-1\""}, {"i-2", "i-3"}, ""},
      {"a terminated instance named", "", "",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) {
         return p.get_instances("<instances><instance id=\"i-2\"/></instances>", r);
       },
       0, {}, {"id=\"i-2\" state=\"terminated\""}, {}, ""},
      {"terminating what is gone", "TerminateInstances error 1 InvalidInstanceID.NotFound\n", "",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) {
         return p.terminate_instance("<instances><instance id=\"i-7\"/></instances>", r);
       },
       0, {}, {}, {}, "*"},
      {"a volume in use at the first poll", "AttachVolume answer 1 attach_volume.xml\n", "",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) {
         return p.attach_volume("<volume id=\"vol-2\" instance_id=\"i-1\" device=\"/dev/sdf\"/>", r);
       },
       0, {1000, 2000}, {"id=\"vol-2\"", "status=\"IN-USE\""}, {}, ""},
      {"a launch without a name", "RunInstances answer 1 run.xml\n", "",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) {
         return p.launch_instance("<instances><instance ami_id=\"ami-1\"/></instances>", r);
       },
       0, {}, {"id=\"i-9\""}, {}, ""},
      {"a launch whose naming fails", "RunInstances answer 1 run.xml\n", "",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) {
         return p.launch_instance("<instances><instance ami_id=\"ami-1\" name=\"web\"/></instances>", r);
       },
       0, {1000}, {"id=\"i-9\""}, {}, ""},
      {"two VPCs with their subnets",
       "DescribeVpcs answer 1 vpcs.xml\nDescribeSubnets answer 1 subnets_1.xml\nDescribeSubnets answer 1 subnets_2.xml\n",
       "", [](ec2_vm_provider_c& p, ec2_rest_result_s* r) { return p.get_vpc_and_subnets(r); }, 0, {},
       {"<vpc id=\"vpc-1\">", "<subnet id=\"s-1\" state=\"available\"/>", "<vpc id=\"vpc-2\">", "<subnet id=\"s-3\"/>"},
       {}, ""},
      {"the second subnet query failing",
       "DescribeVpcs answer 1 vpcs.xml\nDescribeSubnets answer 1 subnets_1.xml\nDescribeSubnets error 1 Boom\n", "",
       [](ec2_vm_provider_c& p, ec2_rest_result_s* r) { return p.get_vpc_and_subnets(r); }, -1, {}, {}, {"s-1"},
       text_of("ER04998", "Acct")},
      {"no password data yet", "", "",
       [&](ec2_vm_provider_c& p, ec2_rest_result_s* r) { return p.get_password(password_request(right).c_str(), r); },
       -1, {}, {}, {}, text_of("ER05003")},
      {"another key", "", "",
       [&](ec2_vm_provider_c& p, ec2_rest_result_s* r) { return p.get_password(password_request(other).c_str(), r); },
       -1, {}, {}, {}, text_of("ER05004")},
      {"the key pair's key", "", "",
       [&](ec2_vm_provider_c& p, ec2_rest_result_s* r) { return p.get_password(password_request(right).c_str(), r); },
       0, {}, {"<password_data id=\"i-1\" password=\"Pa55word!\"/>"}, {}, ""},
  };
  for (const row_s& row : rows) {
    ec2.script(row.script);
    self_stepping_clock_c clock;
    plat::clock_scope_c installed(clock);
    ec2_vm_provider_c provider(manager);
    provider.init({"acct", row.region, 0, false});
    ec2_rest_result_s r;
    EXPECT_EQ(row.call(provider, &r), row.result) << row.name << " " << r.error_message;
    EXPECT_EQ(clock.pauses, row.pauses) << row.name;
    for (const std::string& part : row.in_output) EXPECT_TRUE(contains(r.output, part)) << row.name << "\n" << r.output;
    for (const std::string& part : row.not_in_output) EXPECT_FALSE(contains(r.output, part)) << row.name << "\n" << r.output;
    if (row.message.empty()) EXPECT_EQ(r.error_message, "") << row.name;
    else if (row.message != "*") EXPECT_EQ(r.error_message.substr(0, 40), row.message.substr(0, 40)) << row.name;
  }
  const std::string log = ec2.requests();
  EXPECT_EQ(occurrences(log, "CreateTags"), 1u) << log;
  EXPECT_TRUE(contains(log, "CreateTags ResourceId.1=i-9 Tag.1.Key=Name Tag.1.Value=web")) << log;
  EXPECT_FALSE(contains(log, "signature refused")) << log;

  // No such account: nothing sent.
  const size_t sent = occurrences(ec2.requests(), "\n");
  ec2_vm_provider_c missing(manager);
  missing.init({"nobody", "", 0, false});
  ec2_rest_result_s r;
  EXPECT_EQ(missing.describe_regions(&r), -1);
  EXPECT_EQ(r.error_message, text_of("ER04899", "nobody"));
  EXPECT_EQ(occurrences(ec2.requests(), "\n"), sent);
}

// One poll a second for 240 seconds, then the time-out.
TEST(Ec2Provider, VolumeNeverAvailable) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_test::ec2_fixture_c::options_s o;
  o.model = "<model><volume id=\"vol-1\" size=\"8\" state=\"creating\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  cloud_account_mng_c manager;
  load_manager(&manager, "127.0.0.1:" + std::to_string(ec2.port));
  ec2.answer("create_volume.xml", "<CreateVolumeResponse><volumeId>vol-1</volumeId><status>creating</status>"
                                  "</CreateVolumeResponse>");
  ec2.script("CreateVolume answer 1 create_volume.xml\n");
  self_stepping_clock_c clock;
  plat::clock_scope_c installed(clock);
  ec2_vm_provider_c provider(manager);
  provider.init({"acct", "", 0, false});
  ec2_rest_result_s r;
  EXPECT_EQ(provider.create_volume("<volume volume_size=\"8\"/>", &r), -1);
  EXPECT_EQ(clock.pauses, std::vector<int64_t>(242, 1000));
  const std::string log = ec2.requests();
  EXPECT_EQ(occurrences(log, "DescribeVolumes Version=2016-11-15 VolumeId.1=vol-1 signature held"), 242u) << log;
}

// The endpoint each operation goes to, as the web proxy sees it asked for
// (its filter refuses every host, so nothing leaves the machine).
TEST(Ec2Provider, EndpointOfTheRegionAndTheConfiguredOne) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  char pattern[] = "/tmp/ec2_filter_XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/filter") << "";
  tinyproxy_c proxy;
  ASSERT_TRUE(proxy.start("Filter \"" + dir + "/filter\"\nFilterDefaultDeny Yes\n")) << proxy.failure();
  std::string k, s, pw;
  ASSERT_TRUE(cloud_value_n::protect("AKID", false, &k));
  ASSERT_TRUE(cloud_value_n::protect("SECRET", false, &s));
  ASSERT_TRUE(cloud_value_n::protect("", false, &pw));
  auto manager_with = [&](const std::string& ec2_api, cloud_account_mng_c* m) {
    const std::string path = plat::host_path("config/endpoint_test.xml");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc)
        << "<?xml version=\"1.0\"?>\n<zk_cloud><web_proxy server=\"127.0.0.1\" port=\"" << proxy.port()
        << "\" username=\"\" version=\"1.1\" password=\"" << pw << "\"/>"
        << "<cloud_account provider=\"AmazonEC2\" id=\"acct\"><credential version=\"1.1\" access_key_id=\"" << k
        << "\" private_access_key=\"" << s << "\"/><region region_name=\"us-west-2\"/><web_proxy enabled=\"True\"/>"
        << "</cloud_account>"
        << (ec2_api.empty() ? "" : "<AmazonEC2><ec2_api url=\"" + ec2_api + "\"/></AmazonEC2>") << "</zk_cloud>\n";
    ASSERT_TRUE(m->_load_from_file(path));
  };
  struct row_s {
    const char* region;
    std::string ec2_api, host;
  } rows[] = {{"", "", "ec2.us-west-2.amazonaws.com"},
              {"eu-west-1", "", "ec2.eu-west-1.amazonaws.com"},
              {"eu-west-1", "ec2.example.test", "ec2.example.test"}};
  for (const row_s& row : rows) {
    cloud_account_mng_c m;
    manager_with(row.ec2_api, &m);
    ec2_vm_provider_c provider(m);
    provider.init({"acct", row.region, 0, false});
    ec2_rest_result_s r;
    EXPECT_EQ(provider.describe_regions(&r), -1) << row.host;
    EXPECT_TRUE(contains(proxy.log(), "CONNECT " + row.host + ":443")) << row.host << "\n" << proxy.log();
  }
  std::filesystem::remove_all(dir);
}

// Tags and images are the endpoint's state: a name given at the launch is the
// instance's name when the instances are read back, a key tagged again keeps
// its last value, and the images read are the model's Windows ones on EBS.
TEST(Ec2Provider, TagsAndImagesReadBackFromTheEndpoint) {
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  ha_test::ec2_fixture_c::options_s o;
  o.model = "<model><volume id=\"vol-1\" size=\"8\" state=\"available\"/>"
            "<image id=\"ami-w\" name=\"Windows 2016\" owner=\"111\" platform=\"windows\" size=\"40\"/>"
            "<image id=\"ami-l\" name=\"Linux\" owner=\"111\"/></model>\n";
  ha_test::ec2_fixture_c ec2(o);
  ASSERT_NE(ec2.port, 0);
  ssl_utility_c::uninitialize_ssl();
  cloud_account_mng_c manager;
  load_manager(&manager, "127.0.0.1:" + std::to_string(ec2.port));
  ec2_vm_provider_c provider(manager);
  provider.init({"acct", "", 0, false});
  ec2_rest_result_s r;
  ASSERT_EQ(provider.launch_instance("<instances><instance ami_id=\"ami-w\" name=\"web\"/></instances>", &r), 0)
      << r.error_message;
  ASSERT_EQ(provider.get_instances("", &r), 0) << r.error_message;
  EXPECT_TRUE(contains(r.output, "name=\"web\"")) << r.output;
  // A key given again takes its new value; a resource the endpoint lacks is refused.
  for (const char* value : {"ops", "finance"})
    EXPECT_EQ(provider.create_tag(("<tag id=\"vol-1\" tag_key=\"Owner\" tag_value=\"" + std::string(value) + "\"/>").c_str(), &r),
              0);
  EXPECT_EQ(provider.create_tag("<tag id=\"vol-9\" tag_key=\"Owner\" tag_value=\"ops\"/>", &r), -1);
  // Kept in the endpoint's model, which DescribeTags and DescribeInstances read.
  const std::string model = ec2.model();
  EXPECT_TRUE(contains(model, "<tag key=\"Owner\" resource=\"vol-1\" value=\"finance\"/>")) << model;
  EXPECT_TRUE(contains(model, "<tag key=\"Name\" resource=\"i-new1\" value=\"web\"/>")) << model;
  EXPECT_EQ(occurrences(model, "<tag "), 2u) << model;
  // DescribeTags is asked and its answer read, but the caller's text stays as it was.
  r.output = "kept";
  EXPECT_EQ(provider.describe_tags("", &r), 0) << r.error_message;
  EXPECT_EQ(r.output, "kept");
  EXPECT_TRUE(contains(ec2.requests(), "DescribeTags Version=2016-11-15 signature held")) << ec2.requests();
  ASSERT_EQ(provider.describe_images("", &r), 0) << r.error_message;
  EXPECT_TRUE(contains(r.output, "ami_id=\"ami-w\"")) << r.output;
  EXPECT_TRUE(contains(r.output, "name=\"Windows 2016\"")) << r.output;
  EXPECT_TRUE(contains(r.output, "volume_size=\"40G\"")) << r.output;  // from its root device's mapping
  EXPECT_FALSE(contains(r.output, "ami-l")) << r.output;
  EXPECT_EQ(provider.describe_images("<images><image ami_id=\"ami-gone\"/></images>", &r), -1);
}
