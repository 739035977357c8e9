// A replica instance's launch document with its recovery image, the check of
// an existing replica against the settings, its liveness, the subnets and
// the host facts of an EC2 replica, over a provider that answers from a
// table and records what it was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "ec2/cloud_account.h"
#include "ec2/ec2_repository.h"
#include "ec2_manager_fixture.h"
#include "host_root_fixture.h"
#include "platform/utf.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"

namespace ec2_replica_test {

// Answers in place of EC2. Each request override notes its call in sent and fills the result from
// a field the test sets, returning 0 when accepted or -1 with an error_message. A test thus
// decides what the repository reads and can check which requests it made, in their order.
class table_provider_c : public ec2_vm_provider_c {
 public:
  explicit table_provider_c(cloud_account_mng_c& m) : ec2_vm_provider_c(m) {}
  void init(const cloud_provider_setup_s&) override {}
  int get_instances(const char* request, ec2_rest_result_s* r) override {
    sent.push_back("get_instances");
    // The id is looked for with its quotes, so an id that merely begins a longer one does not
    // match. Nothing else of the request is read.
    for (const auto& [id, element] : instances)
      if (std::string(request).find("id=\"" + id + "\"") != std::string::npos) {
        r->output = "<instances>" + element + "</instances>";
        return 0;
      }
    r->error_message = "InvalidInstanceID.NotFound";
    return -1;
  }
  int get_instance_status(const char*, ec2_rest_result_s* r) override {
    sent.push_back("get_instance_status");
    r->output = status;
    return 0;
  }
  int change_instance_attr(const char* request, ec2_rest_result_s* r) override {
    // The request text is kept because the validation cases compare the attribute asked for. It is
    // noted before the refusal, so a refused change is listed too.
    sent.push_back(std::string("change_instance_attr ") + request);
    if (refuse_changes) r->error_message = "UnauthorizedOperation";
    return refuse_changes ? -1 : 0;
  }
  int terminate_instance(const char*, ec2_rest_result_s*) override {
    sent.push_back("terminate_instance");
    return 0;
  }
  int describe_subnets(ec2_rest_result_s* r) override {
    sent.push_back("describe_subnets");
    r->output = subnets;
    return 0;
  }
  std::map<std::string, std::string> instances;
  // The status is handed back as it stands for whichever instance is asked, so a case can give a
  // reply about other instances or one that is no XML.
  std::string status, subnets;
  bool refuse_changes = false;
  std::vector<std::string> sent;
};

struct settings_s {
  // With the defaults a case gives just the leading settings it needs: {} is us-east-1 with
  // nothing else set.
  settings_s(std::u16string r = u"us-east-1", std::u16string t = u"", std::u16string s = u"", std::u16string g = u"",
             std::u16string ip = u"")
      : region(std::move(r)),
        type(std::move(t)),
        subnet(std::move(s)),
        group(std::move(g)),
        private_ip(std::move(ip)) {}
  std::u16string region, type, subnet, group, private_ip;
};

class Ec2Replica : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The eu-west-1 row for Windows 2012 stands before the us-east-1 one, so a search that
    // overlooked the region would find ami-2012-eu first. The Windows 2003 row is in capitals,
    // which a search that minds case would miss.
    ha_test::load_ec2_manager(
        &_accounts, "replica_test.xml", "", "us-east-1",
        "<recovery_instance_image>"
        "<ebs_ami ami_id=\"ami-2008-32\" region=\"us-east-1\" platform=\"Windows 2008\" arch=\"i386\"/>"
        "<ebs_ami ami_id=\"ami-r2c\" region=\"us-east-1\" platform=\"windows 2008 R2 C\" arch=\"x86_64\"/>"
        "<ebs_ami ami_id=\"ami-2012-eu\" region=\"eu-west-1\" platform=\"windows 2012\" arch=\"x86_64\"/>"
        "<ebs_ami ami_id=\"ami-2012\" region=\"us-east-1\" platform=\"windows 2012\" arch=\"x86_64\"/>"
        "<ebs_ami ami_id=\"ami-2003\" region=\"US-EAST-1\" platform=\"WINDOWS 2003\" arch=\"X86_64\"/>"
        "<ebs_ami ami_id=\"ami-cn\" region=\"cn-north-1\" platform=\"windows 2012\" arch=\"x86_64\"/>"
        "</recovery_instance_image>");
  }
  // Each call makes a new provider with a fresh table. Changes to the table, the status or
  // refuse_changes must therefore follow this call, or they go to the previous provider.
  std::unique_ptr<ec2_repository_c> repository(const settings_s& s = {}) {
    virtual_platform_conn_s c;
    c.server = u"i-own";
    c.user = u"Acct";
    // The record carries the region in its password field.
    c.password = s.region;
    c.instance_type = s.type;
    c.subnet_id = s.subnet;
    c.security_group = s.group;
    c.private_address = s.private_ip;
    c.scenario_key = u"0";
    auto p = std::make_unique<table_provider_c>(_accounts);
    _provider = p.get();
    // The zone of i-own is what the subnet filter uses. Group names and group ids are separate
    // lists, so the cases can tell a comparison by id from one by name. The image of i-foreign is
    // in no row of the recovery images.
    _provider->instances = {
        {"i-own", "<instance id=\"i-own\" state=\"running\" zone=\"us-east-1a\"/>"},
        {"i-rep",
         "<instance id=\"i-rep\" state=\"running\" ami_id=\"AMI-2012\" subnet_id=\"subnet-1\" type=\"m4.large\" "
         "security_group=\"web,db\" security_group_id=\"sg-1,sg-2\"/>"},
        {"i-grp",
         "<instance id=\"i-grp\" state=\"running\" ami_id=\"ami-2012\" subnet_id=\"subnet-1\" "
         "security_group=\"web\" security_group_id=\"sg-123\"/>"},
        {"i-foreign", "<instance id=\"i-foreign\" state=\"running\" ami_id=\"ami-other\" subnet_id=\"subnet-1\"/>"},
        {"i-gone", "<instance id=\"i-gone\" state=\"terminated\" ami_id=\"ami-2012\"/>"},
        {"i-pend", "<instance id=\"i-pend\" state=\"pending\"/>"},
        {"i-stopped", "<instance id=\"i-stopped\" state=\"stopped\"/>"}};
    return std::make_unique<ec2_repository_c>(c, ec2_repository_env_s{_accounts, _book, std::move(p)});
  }
  // Takes the list and leaves it empty, so each call gives the requests since the one before. The
  // repository made last must still exist, because it owns the provider.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    out.swap(_provider->sent);
    return out;
  }

  cloud_account_mng_c _accounts;
  ec2_instance_attachment_mng_c _book;
  // Not owned: valid as long as the repository made last lives.
  table_provider_c* _provider = nullptr;
};

virtualization::vm_create_params_s vm(uint32_t os, bool x86) {
  virtualization::vm_create_params_s p;
  p.os_type = os;
  p.is_x86 = x86;
  return p;
}

}  // namespace ec2_replica_test
using namespace ec2_replica_test;

// The China rule changes the repository's type once; an address of zeros or
// none is left out; the attributes in their order.
TEST_F(Ec2Replica, LaunchDocument) {
  // An m2.xlarge becomes m4.xlarge in cn-north-1, in the document and in the repository's own
  // setting, and stays as it is in us-east-1. An empty type leaves the attribute out.
  struct case_s {
    std::u16string region, type, private_ip;
    std::string document, type_after;
  } cases[] = {
      {u"cn-north-1", u"m2.xlarge", u"0.0.0.0",
       "<instance ami_id=\"ami-cn\" type=\"m4.xlarge\" subnet_id=\"subnet-9\" security_group=\"sg-9\"/>", "m4.xlarge"},
      {u"us-east-1", u"m2.xlarge", u"",
       "<instance ami_id=\"ami-2012\" type=\"m2.xlarge\" subnet_id=\"subnet-9\" security_group=\"sg-9\"/>",
       "m2.xlarge"},
      {u"us-east-1", u"", u"10.1.2.3",
       "<instance ami_id=\"ami-2012\" subnet_id=\"subnet-9\" security_group=\"sg-9\" private_ip=\"10.1.2.3\"/>", ""},
  };
  for (const case_s& c : cases) {
    auto r = repository({c.region, c.type, u"subnet-9", u"sg-9", c.private_ip});
    std::string document;
    ASSERT_TRUE(r->get_instance_params(vm(8, false), &document));
    // The document has more text around the element, hence a search. The expected text runs to the
    // closing "/>", so an extra attribute or another order fails the case.
    EXPECT_NE(document.find(c.document), std::string::npos) << document;
    EXPECT_EQ(r->instance_type, c.type_after);
    EXPECT_TRUE(sent().empty());
  }
}

// The image row by system, bits and region, case ignored.
TEST_F(Ec2Replica, RecoveryImages) {
  struct case_s {
    uint32_t os;
    bool x86;
    std::u16string region;
    std::string ami;  // empty: none
  } cases[] = {
      {8, true, u"us-east-1", "ami-2008-32"},
      {9, true, u"us-east-1", "ami-2008-32"},
      {5, true, u"us-east-1", "ami-2008-32"},
      {7, false, u"us-east-1", "ami-r2c"},
      {6, false, u"us-east-1", "ami-r2c"},
      {8, false, u"us-east-1", "ami-2012"},
      {9, false, u"eu-west-1", "ami-2012-eu"},
      {3, false, u"us-east-1", "ami-2003"},
      {8, true, u"eu-west-1", ""},
      {13, false, u"us-east-1", ""},
      {11, false, u"us-east-1", ""},
      {0, false, u"us-east-1", ""},
      {14, false, u"us-east-1", ""},
  };
  // System 8 in us-east-1 gives ami-2008-32 with 32 bits and ami-2012 with 64. With 32 bits in
  // eu-west-1 it gives none, as the one i386 row is for us-east-1. Without a fitting row the call
  // returns false and ami stays empty.
  for (const case_s& c : cases) {
    auto r = repository({c.region});
    std::string ami;
    EXPECT_EQ(r->_get_recovery_instance_ami(vm(c.os, c.x86), &ami), !c.ami.empty()) << c.os << " " << c.x86;
    EXPECT_EQ(ami, c.ami) << c.os << " " << c.x86;
  }
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ec2_repository_replica.cpp +error")) << buf;
  trace_capture_c trace;
  std::string document;
  // System 1 has no recovery image, so the call fails and leaves the text empty instead of writing
  // an instance without an image.
  EXPECT_FALSE(repository()->get_instance_params(vm(1, false), &document));
  EXPECT_TRUE(trace.holds("Do not support Windows XP corresponding recovery instance AMI")) << trace.text();
  EXPECT_TRUE(document.empty());
}

// With code 1 a wrong image or subnet gets the replica terminated and fails the check, while a
// wrong type or group is changed in place and passes. An instance that has ended or cannot be
// found fails after one read. With code 0 the foreign image is not held against the instance.
TEST_F(Ec2Replica, ValidateReplicaInstance) {
  struct case_s {
    const char* name;
    settings_s settings;
    std::string instance;
    int32_t func;
    bool valid;
    std::vector<std::string> sent;
  } cases[] = {
      {"code 0, foreign image", {}, "i-foreign", 0, true, {"get_instances"}},
      {"ended", {}, "i-gone", 1, false, {"get_instances"}},
      {"missing", {}, "i-none", 1, false, {"get_instances"}},
      {"foreign image", {}, "i-foreign", 1, false, {"get_instances", "terminate_instance"}},
      {"empty settings", {}, "i-rep", 2, true, {"get_instances"}},
      {"same settings", {u"us-east-1", u"M4.LARGE", u"SUBNET-1", u"sg-2"}, "i-rep", 3, true, {"get_instances"}},
      {"a group whose id holds the setting's", {u"us-east-1", u"", u"", u"sg-12"}, "i-grp", 1, true,
       {"get_instances", "change_instance_attr <instance instance_id=\"i-grp\" security_group=\"sg-12\"/>"}},
      {"the group by its id, not its name", {u"us-east-1", u"", u"", u"web"}, "i-grp", 1, true,
       {"get_instances", "change_instance_attr <instance instance_id=\"i-grp\" security_group=\"web\"/>"}},
      {"other subnet", {u"us-east-1", u"", u"subnet-2"}, "i-rep", 1, false, {"get_instances", "terminate_instance"}},
      {"other type and group",
       {u"us-east-1", u"m4.xlarge", u"", u"sg-3"},
       "i-rep",
       1,
       true,
       {"get_instances", "change_instance_attr <instance instance_id=\"i-rep\" type=\"m4.xlarge\"/>",
        "change_instance_attr <instance instance_id=\"i-rep\" security_group=\"sg-3\"/>"}},
  };
  // M4.LARGE and SUBNET-1 fit i-rep because case is ignored, and sg-2 fits as one of its two
  // groups. A group id must match as a whole: sg-12 is not sg-123, so a change is sent.
  for (const case_s& c : cases) {
    auto r = repository(c.settings);
    EXPECT_EQ(r->is_vm_validate(c.instance, c.func), c.valid) << c.name;
    // The change documents without their declaration.
    std::vector<std::string> trimmed;
    for (const std::string& s : sent()) {
      // The cut runs from "<instance " through the next "/>", the 2 being the length of that
      // ending. Calls noted by name alone are compared as they are.
      const size_t at = s.find("<instance ");
      trimmed.push_back(at == std::string::npos ? s
                                                : "change_instance_attr " + s.substr(at, s.find("/>", at) + 2 - at));
    }
    EXPECT_EQ(trimmed, c.sent) << c.name;
  }
  // A refused change is traced and the instance still passes.
  auto r = repository({u"us-east-1", u"m4.xlarge"});
  // Set after repository(), which made a new provider that accepts changes.
  _provider->refuse_changes = true;
  EXPECT_TRUE(r->is_vm_validate("i-rep", 1));
  EXPECT_EQ(r->last_error, "UnauthorizedOperation");
  sent();
  // China keeps an m2 type without asking.
  auto cn = repository({u"cn-north-1"});
  EXPECT_TRUE(cn->_change_instance_type("i-rep", "m2.2xlarge"));
  EXPECT_TRUE(sent().empty());
}

// The instance's own state is read first and settles i-stopped and i-none. Running and pending
// ones go on to the status request, where initializing means not alive yet, and impaired or
// stopping sets stop as well. An instance that cannot be found leaves stop false.
TEST_F(Ec2Replica, Liveness) {
  struct case_s {
    const char* name;
    std::string instance, status;
    bool alive, stop, asked_status;
  } cases[] = {
      {"pending, no statuses", "i-pend", "<instances><instance id=\"i-pend\" state=\"pending\"/></instances>", true,
       false, true},
      {"both ok", "i-rep",
       "<r><instances><instance id=\"i-x\" systemStatus=\"impaired\"/><instance id=\"I-REP\" state=\"running\" "
       "systemStatus=\"OK\" instanceStatus=\"ok\"/></instances></r>",
       true, false, true},
      {"system initializing", "i-rep",
       "<instances><instance id=\"i-rep\" systemStatus=\"initializing\" instanceStatus=\"ok\"/></instances>", false,
       false, true},
      {"instance initializing", "i-rep",
       "<instances><instance id=\"i-rep\" systemStatus=\"ok\" instanceStatus=\"initializing\"/></instances>", false,
       false, true},
      {"instance impaired", "i-rep", "<instances><instance id=\"i-rep\" instanceStatus=\"impaired\"/></instances>",
       false, true, true},
      {"system impaired", "i-rep", "<instances><instance id=\"i-rep\" systemStatus=\"impaired\"/></instances>", false,
       true, true},
      {"reply stopping", "i-rep", "<instances><instance id=\"i-rep\" state=\"stopping\"/></instances>", false, true,
       true},
      {"child without id", "i-rep", "<instances><instance instanceStatus=\"ok\"/></instances>", true, false, true},
      {"no such child", "i-rep", "<instances><instance id=\"i-x\"/></instances>", false, false, true},
      {"not a document", "i-rep", "no xml", false, false, true},
      {"stopped", "i-stopped", "", false, true, false},
      {"missing", "i-none", "", false, false, false},
  };
  // In "both ok" the impaired i-x is passed over and I-REP matches in spite of its capitals. A
  // child without an id counts as the instance's own, while a reply about other ids gives neither
  // alive nor stop.
  for (const case_s& c : cases) {
    auto r = repository();
    _provider->status = c.status;
    // Starts as the opposite of the expected value, so a call that did not write it would fail.
    bool stop = !c.stop;
    EXPECT_EQ(r->is_vm_alive(c.instance, &stop), c.alive) << c.name;
    EXPECT_EQ(stop, c.stop) << c.name;
    const std::vector<std::string> got = sent();
    EXPECT_EQ(std::count(got.begin(), got.end(), "get_instance_status"), c.asked_status ? 1 : 0) << c.name;
  }
}

// The zone filter keeps the appliance's zone and subnets without one; the
// host facts list them in subnet order.
TEST_F(Ec2Replica, SubnetsAndHostFacts) {
  const std::string subnets =
      "<subnets><subnet id=\"subnet-b\" cidr_block=\"10.0.2.0/24\" zone=\"us-east-1b\"/>"
      "<subnet id=\"subnet-c\" cidr_block=\"10.0.3.0/24\"/><subnet id=\"subnet-a\" cidr_block=\"10.0.1.0/24\" "
      "zone=\"US-EAST-1A\"/><subnet id=\"subnet-x\" zone=\"us-east-1a\"/><subnet id=\"subnet-a\" "
      "cidr_block=\"10.0.9.0/24\" zone=\"us-east-1a\"/></subnets>";
  auto r = repository();
  _provider->subnets = subnets;
  std::map<std::string, std::string> all, zone;
  EXPECT_TRUE(r->get_virtual_network_list(&all, false, nullptr));
  EXPECT_EQ(all, (std::map<std::string, std::string>{
                     {"subnet-a", "10.0.9.0/24"}, {"subnet-b", "10.0.2.0/24"}, {"subnet-c", "10.0.3.0/24"}}));
  EXPECT_EQ(sent(), std::vector<std::string>{"describe_subnets"});
  EXPECT_TRUE(r->get_virtual_network_list(&zone, true, nullptr));
  EXPECT_EQ(zone, (std::map<std::string, std::string>{{"subnet-a", "10.0.9.0/24"}, {"subnet-c", "10.0.3.0/24"}}));
  // The filter needs the appliance's zone, hence the second request. What it read stays in
  // host_props.
  EXPECT_EQ(sent(), (std::vector<std::string>{"describe_subnets", "get_instances"}));
  ASSERT_TRUE(r->host_props);

  p2v::host_ha_info_s untouched, info;
  untouched.cpu_number = 7;
  info = untouched;
  const p2v_platform_info_s host{};
  // With the last argument true, or without host information, the call succeeds, sends nothing and
  // leaves the record as it was.
  EXPECT_TRUE(r->host_ha_info(info, nullptr, &host, true));
  EXPECT_TRUE(r->host_ha_info(info, nullptr, nullptr, false));
  EXPECT_EQ(info, untouched);
  EXPECT_TRUE(sent().empty());
  std::string error;
  EXPECT_TRUE(r->host_ha_info(info, &error, &host, false));
  EXPECT_EQ(info.platform, 4);
  EXPECT_EQ(info.platform_version, "0.0.0");
  EXPECT_EQ(info.cpu_number, 1);
  EXPECT_EQ(info.memory_size, 1024);
  EXPECT_EQ(info.total_memory_size, 0);
  EXPECT_EQ(info.free_storage_size, 0);
  // Two adapters, because the zone filter drops subnet-b of us-east-1b. Each name is the address
  // block with the subnet id in brackets.
  ASSERT_EQ(info.adapters.size(), 2u);
  EXPECT_EQ(info.adapters[0].adapter_id, u"subnet-a");
  EXPECT_EQ(info.adapters[0].adapter_name, u"10.0.9.0/24 (subnet-a)");
  EXPECT_TRUE(info.adapters[0].use_dhcp && info.adapters[0].dns_use_dhcp);
  EXPECT_EQ(info.adapters[1].adapter_name, u"10.0.3.0/24 (subnet-c)");
  // Without the appliance's properties nothing is filtered.
  auto lost = repository();
  _provider->subnets = subnets;
  _provider->instances.erase("i-own");
  std::map<std::string, std::string> unfiltered;
  EXPECT_TRUE(lost->get_virtual_network_list(&unfiltered, true, nullptr));
  EXPECT_EQ(unfiltered.size(), 3u);
}
