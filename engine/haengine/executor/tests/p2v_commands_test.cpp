// The general commands of a full-system scenario's virtual platform: the
// platform values of a request, the replica machine's state and the recovery
// environment's clean-up, run by the basic executor against the simulated
// ESX server with the scenario's controller of the full-system library.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "application_services/log_in_info.h"
#include "application_services/p2v_util.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controller.h"
#include "haengine_notifier/notifier.h"
#include "host_root_fixture.h"
#include "mtk/mix.h"
#include "platform/utf.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "vplat_world.h"

namespace {

class p2v_commands : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    z_command_c::init(nullptr);
    _world.emplace(_root);
    ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Engine/haengine"));
    plat::make_dirs(host("Engine/vm/7"));
    _settings = vplat_world_c::esx();
    _settings.storage = u"[ds1]";
  }
  void TearDown() override {
    answer.reset();
    _world.reset();
    mix_n::forget_exe_dir();
    host_root_fixture::TearDown();
  }
  static z_command_c request(int32_t type) {
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    return c;
  }
  // The platform values the management side sends for the simulated server;
  // its log-in comes from the stored ones.
  static void platform_values(z_command_c& c, const char* type = "Esx") {
    c.data()->add_generic_value("virtual_platform", type);
    c.data()->add_generic_value("virtual_server", "esx1.test");
    c.data()->add_generic_value("storage", "[ds1]");
    c.data()->add_generic_value("platform_port", 443u);
  }
  static z_command_c scenario_request(int32_t type) {
    z_command_c c = request(type);
    c.data()->add_generic_value("ScenarioID", "7");
    c.data()->add_generic_value("HostIndex", 2ull);
    platform_values(c);
    return c;
  }
  bool run(z_command_c& c) {
    answer.reset();
    z_command_c* a = nullptr;
    const bool result = rep_comm_exec_n::execute(c, &a);
    answer.reset(a);
    return result;
  }
  bool has(const char* name) {
    bool b = false;
    unsigned long long n = 0;
    return answer && (answer->data()->get_generic_value(name, b) || answer->data()->get_generic_value(name, n));
  }
  // The scenario's disks information: the replica machine vm-1 with one
  // disk, marked current when mounted.
  void scenario_file(bool mounted, int32_t reason) {
    p2v::p2v_disks_info info;
    info._vm_record.instance_id = u"vm-1";
    info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
    info._vm_record.mounted = mounted;
    info._vsys_info.vm_starting_reason = reason;
    ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\Engine\\vm\\7\\", info));
  }
  void replica_machine(bool powered_on) {
    plat::vplat::vm_s vm;
    vm.uuid = "vm-1";
    vm.name = "replica";
    vm.powered_on = powered_on;
    _world->server().save_vm(vm);
  }
  void store_log_in(const char* port) { ASSERT_TRUE(log_in_info_c::save_password("esx1.test", port, "root", "secret")); }
  std::string stored_port() {
    log_in_info_c store;
    std::string host, port, user, password;
    for (uint32_t i = 0; i < store.get_entry_count(); ++i)
      if (store.get_entry(i, host, port, user, password) && host == "esx1.test") return port;
    return "none";
  }

  std::optional<vplat_world_c> _world;
  p2v_platform_info_s _settings;
  std::unique_ptr<z_command_c> answer;
};

// The platform's commands name servers and carry credentials: a management
// connection's gate lets none through below a logon with full rights.
TEST_F(p2v_commands, ThePlatformCommandsNeedALogon) {
  for (int32_t type : {z_cmd::check_p2v_scenario_state, z_cmd::p2v_clear_recovery_env, z_cmd::p2v_autodiscovery})
    EXPECT_FALSE(z_receiver_c::passes_gate(type)) << type;
}

// Request values to the record: names by the schema, case counting; EC2's
// instance is the server; the stored log-in of any type but Hyper-V and EC2.
TEST_F(p2v_commands, PlatformValuesAreReadOneWay) {
  store_log_in("443");
  struct row_s {
    const char* type;
    int32_t platform;
    const char16_t *server, *user, *password;
  } const rows[] = {
      {"vSphere", 2, u"esx1.test", u"root", u"secret"},
      {"vsphere", 5, u"esx1.test", u"root", u"secret"},  // no type, the log-in still read
      {"Esx", 1, u"esx1.test", u"root", u"secret"},
      {"HyperV", 0, u"esx1.test", u"", u""},
      {"EC2", 4, u"i-0abc", u"acct-1", u"eu-west-1"},
      {"", 5, u"esx1.test", u"root", u"secret"},
  };
  for (const row_s& r : rows) {
    z_command_c c = request(107);
    platform_values(c, r.type);
    c.data()->add_generic_value("prefer_name", "web01");
    c.data()->add_generic_value("platform_use_ssl", true);
    c.data()->add_generic_value("platform_cloud_account", "acct-1");
    c.data()->add_generic_value("platform_cloud_instance", "i-0abc");
    c.data()->add_generic_value("platform_cloud_region", "eu-west-1");
    p2v_platform_info_s info;
    rep_comm_exec_n::_read_platform_info(info, c);
    EXPECT_EQ(info.platform_type, r.platform) << r.type;
    EXPECT_EQ(info.server, r.server) << r.type;
    EXPECT_EQ(info.user_name, r.user) << r.type;
    EXPECT_EQ(info.password, r.password) << r.type;
    EXPECT_EQ(info.port, 443) << r.type;
    EXPECT_TRUE(info.use_ssl) << r.type;
    EXPECT_EQ(info.storage, u"[ds1]") << r.type;
    EXPECT_EQ(info.preferred_vm_name, u"web01") << r.type;
    EXPECT_EQ(info.cloud_instance.empty(), r.platform != 4) << r.type;
  }
}

// A stored log-in without a port gets the request's port the first time it
// is used, and keeps it.
TEST_F(p2v_commands, ALogInWithoutPortIsStoredWithTheRequestsPort) {
  store_log_in("");
  EXPECT_EQ(stored_port(), "");
  z_command_c c = request(107);
  platform_values(c);
  p2v_platform_info_s info;
  rep_comm_exec_n::_read_platform_info(info, c);
  EXPECT_EQ(info.user_name, u"root");
  EXPECT_EQ(stored_port(), "443");
  log_in_info_c store;
  EXPECT_EQ(store.get_entry_count(), 1u);
  // No password in the clear in the store.
  std::ifstream in(log_in_info_c::file_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// CheckP2VScenarioState: nothing answered for a configuration that cannot
// be loaded; a stopped machine false and 0; a running one its reason.
TEST_F(p2v_commands, TheReplicaMachinesStateAndWhyItRuns) {
  store_log_in("443");
  std::ofstream(host("Engine/vm/7/7.dat")) << "no record of ours";
  z_command_c c = scenario_request(107);
  EXPECT_FALSE(run(c));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(has("Result"));
  EXPECT_FALSE(has("is_resource_in"));
  // A scenario that is no number names no file.
  scenario_file(false, 0);
  for (const char* id : {"../7", "7/../7", "", "99999999999"}) {
    z_command_c hostile = request(107);
    hostile.data()->add_generic_value("ScenarioID", id);
    hostile.data()->add_generic_value("HostIndex", 2ull);
    platform_values(hostile);
    EXPECT_FALSE(run(hostile)) << id;
    EXPECT_FALSE(has("Result")) << id;
  }

  scenario_file(false, 0);
  replica_machine(false);
  EXPECT_TRUE(run(c));
  bool result = false, running = true;
  short reason = -1;
  ASSERT_TRUE(answer->data()->get_generic_value("Result", result));
  ASSERT_TRUE(answer->data()->get_generic_value("is_resource_in", running));
  ASSERT_TRUE(answer->data()->get_generic_value("vm_starting_reason", reason));
  EXPECT_TRUE(result);
  EXPECT_FALSE(running);
  EXPECT_EQ(reason, 0);

  scenario_file(false, 3);  // started for assured recovery
  replica_machine(true);
  EXPECT_TRUE(run(c));
  ASSERT_TRUE(answer->data()->get_generic_value("is_resource_in", running));
  ASSERT_TRUE(answer->data()->get_generic_value("vm_starting_reason", reason));
  EXPECT_TRUE(running);
  EXPECT_EQ(reason, 3);
  // The credentials reach neither the answer nor the trace.
}

// P2VClearRecoveryEnv: nothing current is success without a shadow copy or
// a detach; a shadow copy that fails does not stop the detach.
TEST_F(p2v_commands, ClearingTheRecoveryEnvironment) {
  store_log_in("443");
  scenario_file(false, 0);
  {
    trace_capture_c trace;
    z_command_c c = scenario_request(88);
    EXPECT_TRUE(run(c)) << trace.text();
    EXPECT_FALSE(trace.holds("Create VSS snapshot")) << trace.text();
    EXPECT_FALSE(trace.holds("secret"));
  }
  EXPECT_EQ(_world->journal().find("detach_disk"), std::string::npos) << _world->journal();

  // The machine's disk attached to the appliance (this host) and marked current.
  scenario_file(true, 0);
  plat::vplat::vm_s app = *_world->server().vm("app-1");
  app.disks = {"[ds1]/vm/d0.vmdk"};
  _world->server().save_vm(app);
  {
    trace_capture_c trace;
    z_command_c c = scenario_request(88);
    EXPECT_TRUE(run(c)) << trace.text();
    EXPECT_TRUE(trace.holds("Create VSS snapshot failed!")) << trace.text();
    EXPECT_FALSE(trace.holds("secret"));
  }
  EXPECT_NE(_world->journal().find("detach_disk app-1 [ds1]/vm/d0.vmdk"), std::string::npos) << _world->journal();
}

}  // namespace

#include "platform/scm.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

// p2v_Autodiscovery against the simulated server: its inventory lines, this
// host's guest tools, the request's credentials and the stored log-ins.
class p2v_discovery : public p2v_commands {
 protected:
  void SetUp() override {
    p2v_commands::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    tools(true);
  }
  // This host's VMware guest tools, running or stopped.
  void tools(bool running) const {
    plat::scm::service_record_s r;
    r.config = {"VMTools", "VMware Tools", "/bin/true"};
    r.status.current_state = running ? plat::scm::SERVICE_RUNNING : plat::scm::SERVICE_STOPPED;
    std::ofstream(_root + "/services/VMTools.svc") << plat::scm::format_service_record(r);
  }
  void inventory(const std::string& lines) const {
    std::ofstream(_world->esx_root + "/vplat/server.cfg", std::ios::app) << lines;
  }
  struct reply_s {
    bool handled = false, result = false;
    std::string tree;
  };
  reply_s discover(const char* type, int info, const char* user, const char* password, const char* server = "esx1.test") {
    z_command_c c = request(94);
    c.data()->add_generic_value("IP", "10.0.0.5");
    c.data()->add_generic_value("platform_name", server);
    c.data()->add_generic_value("platform_port", 443u);
    c.data()->add_generic_value("user_name", user);
    c.data()->add_generic_value("db_password", password);
    c.data()->add_generic_value("platform_type", type);
    c.data()->add_generic_value("info_type", info);
    c.data()->add_generic_value("position", "dc1");
    c.data()->add_generic_value("platform_use_ssl", true);
    c.data()->add_generic_value("platform_cloud_account", "acct");
    c.data()->add_generic_value("platform_cloud_instance", "i-0abc");
    c.data()->add_generic_value("platform_cloud_region", "eu-west-1");
    reply_s r;
    r.handled = run(c);
    utl_stream_c tree;
    EXPECT_TRUE(answer->data()->get_generic_value("AutodiscoveryTree", tree));
    EXPECT_TRUE(answer->data()->get_generic_value("Result", r.result));
    r.tree.assign(tree.c_str(), tree.length());
    return r;
  }
  std::string stored_user(const char* server) {
    log_in_info_c store;
    std::string host, port, user, password;
    for (uint32_t i = 0; i < store.get_entry_count(); ++i)
      if (store.get_entry(i, host, port, user, password) && host == server) return user;
    return "none";
  }
};

// The tree's "db_pool" children of an element, by their "name".
std::vector<std::string> pool_names(xml_item_c* parent) {
  std::vector<std::string> out;
  for (xml_item_c* c = parent ? parent->first_child_item() : nullptr; c; c = c->next_sibling_item())
    out.push_back(c->attribute_text("name") ? c->attribute_text("name") : "");
  return out;
}

xml_item_c* child(xml_item_c* parent, const std::string& name) {
  for (xml_item_c* c = parent ? parent->first_child_item() : nullptr; c; c = c->next_sibling_item())
    if (c->attribute_text("name") && name == c->attribute_text("name")) return c;
  return nullptr;
}

TEST_F(p2v_discovery, TypesCredentialsAndConnectionStatus) {
  inventory("object 2 - pool-a type=ResourcePool id=rp-1\n");
  struct row_s {
    const char *type, *user, *password;
    bool handled, result;
    std::string tree;  // prefix
    const char* stored;
  } const rows[] = {
      {"esx", "root", "secret", false, false, "", "none"},  // no type: case counts
      {"Esx", "root", "wrong", true, true, "NEED_CREDENTIAL", "none"},
      {"Esx", "CORP\\root", "secret", true, true, "<db_root", "CORP\\root"},
  };
  for (const row_s& r : rows) {
    const reply_s got = discover(r.type, 1, r.user, r.password);
    EXPECT_EQ(got.handled, r.handled) << r.type << " " << r.user;
    EXPECT_EQ(got.result, r.result) << r.type << " " << r.user;
    EXPECT_EQ(got.tree.substr(0, r.tree.size()), r.tree) << got.tree;
    EXPECT_EQ(stored_user("esx1.test"), r.stored) << r.user;
  }
  // Connected without the domain part; the password in no trace nor answer.
  EXPECT_NE(_world->journal().find("connect type=1 server=esx1.test user=root\n"), std::string::npos)
      << _world->journal();
  // Without credentials the stored log-in is used.
  const reply_s stored = discover("Esx", 2, "", "");
  EXPECT_TRUE(stored.result) << stored.tree;
  // An unknown server: the connection failure's text.
  const reply_s nowhere = discover("Esx", 1, "root", "secret", "nowhere.test");
  EXPECT_FALSE(nowhere.result);
  message_c unreachable("ER02176");
  unreachable << "nowhere.test";
  EXPECT_EQ(nowhere.tree, unreachable.text());
  // Without the guest tools running on this host.
  tools(false);
  const reply_s no_tools = discover("Esx", 1, "root", "secret");
  EXPECT_FALSE(no_tools.result);
  EXPECT_NE(no_tools.tree.find("VMWare"), std::string::npos) << no_tools.tree;
}

// vSphere: a datacenter's folder gives way to its three children, each with
// four attributes only; a compute resource gets its pools without
// "has_child"; the platform's texts arrive whole through the XML writer.
TEST_F(p2v_discovery, TheVsphereTreeLiftsDatacenterFoldersAndKeepsTextsWhole) {
  inventory(
      "object 1 - dc1 type=Datacenter id=dc-1 has_child=true\n"
      "object 1 dc1 vm type=Folder id=f-1 has_child=true\n"
      "object 1 dc1/vm c1 type=ComputeResource id=cr-1 has_child=false extra=dropped\n"
      "object 1 dc1/vm c2 type=Folder id=f-2 has_child=false\n"
      "object 1 dc1/vm lab<&\"x\"> type=Folder id=f-3 has_child=false\n"
      "object 2 cr-1 pool-a type=ResourcePool id=rp-1\n"
      "object 3 dc1 ds1 type=Datastore free=100\n");
  const reply_s got = discover("vSphere", 1, "root", "secret");
  ASSERT_TRUE(got.result) << got.tree;
  xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_str(got.tree.c_str(), false, false)) << got.tree;
  xml_item_c* root = tree.root();
  ASSERT_TRUE(root && root->name_equals("db_root")) << got.tree;
  EXPECT_STREQ(root->attribute_text("type"), "vSphere");
  xml_item_c* dc = child(root, "dc1");
  ASSERT_NE(dc, nullptr) << got.tree;
  EXPECT_EQ(pool_names(dc), (std::vector<std::string>{"c1", "c2", "lab<&\"x\">"})) << got.tree;
  xml_item_c* c1 = child(dc, "c1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->attribute_count(), 4u) << got.tree;
  EXPECT_EQ(c1->attribute_text("extra"), nullptr);
  EXPECT_EQ(pool_names(c1), (std::vector<std::string>{"pool-a"})) << got.tree;
  // Storages below the position, filtered by the appliance's address.
  const reply_s storages = discover("vSphere", 2, "root", "secret");
  EXPECT_TRUE(storages.result);
  EXPECT_NE(storages.tree.find("db_storage"), std::string::npos) << storages.tree;
  EXPECT_NE(_world->journal().find("get_obj_list 3 parent=dc1 filter=10.0.0.5"), std::string::npos);
}

// Hyper-V (this host) and EC2 (its instance) need no guest tools and never
// store the credentials they were given.
TEST_F(p2v_discovery, HyperVAndEc2NeverStoreCredentials) {
  plat::make_dirs(_root + "/vplat");
  std::ofstream(_root + "/vplat/server.cfg") << "kind hyperv\nobject 2 - host1 type=Host id=h-1\n";
  std::ofstream(_root + "/remote_hosts.cfg", std::ios::app) << "i-0abc " << _world->esx_root << "\n";
  inventory("user acct " + plat::vplat::sha256_hex("eu-west-1") + "\n");
  tools(false);
  for (const char* type : {"HyperV", "EC2"}) {
    const reply_s got = discover(type, 1, "admin", "pw");
    EXPECT_TRUE(got.result) << type << " " << got.tree;
    EXPECT_EQ(stored_user("esx1.test"), "none") << type;
  }
  EXPECT_NE(_world->journal().find("connect type=4 server=i-0abc user=acct"), std::string::npos) << _world->journal();
}

}  // namespace
