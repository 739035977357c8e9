// Host information, browsing and the host, engine and scenario queries of the
// basic executor, in process with doubles for the later parts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_services/auto_configuration.h"
#include "application_services/p2v_ha_info.h"
#include "authentication/security_descriptor.h"
#include "authentication/sid.h"
#include "engine_accept.h"
#include "executor/exec_subsystems.h"
#include "network_services/net_info.h"
#include "executor/process_status.h"
#include "executor/rep_comm_exec.h"
#include "generic_conf_fixture.h"
#include "mtk/mix.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "platform/file_security.h"
#include "platform/scm.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "replication/multi_scenario_stats.h"
#include "replication/rep_router.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "sharepoint_iis/sps_support.h"
#include "service/engine_env.h"
#include "service/engine_records.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "subsystem_doubles.h"
#include "test_process.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/xml_item.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/file_handle.h"
#include "utl/file_mode.h"
#include "utl/string_list.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/registry.h"
#include "scripted_engine_listener.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Both constants spell the same password: add_alice stores the UTF-16 form with the account, the
// requests carry the narrow form. They have to be changed together.
constexpr const char16_t* query_alice_pw16 = u"Alice-Pass-Word-31";
constexpr const char* query_alice_pw = "Alice-Pass-Word-31";

// Existing contents are replaced, so a test can rewrite a configuration or table file between two
// requests. The temporary stream closes the file before the function returns.
void query_write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ----- doubles of the later parts

class zkha_double_c : public rep_comm_exec_n::zkha_c {
 public:
  // Stands for the run of a check script. It records the service list, the script and its
  // arguments for the test to compare, and returns whatever result the test put into answer.
  int32_t is_alive_with_script(const db_app_info_s& application, const std::string& script,
                               const std::vector<std::string>& args, std::string* message) override {
    ++runs;
    services.clear();
    // The list is walked with first() and next(), which move its position and so need a non-const
    // list. The cast gives access to it; the entries are only read.
    auto& listed = const_cast<db_app_info_s&>(application).services;
    for (uint64_t i = 0; i < listed.num(); ++i) {
      service_entry_s* e = i == 0 ? listed.first() : listed.next();
      services.emplace_back(e->name, e->start_type);
    }
    ran_script = script;
    ran_args = args;
    *message = "checked";
    return answer;
  }
  int runs = 0;
  int32_t answer = 5;
  std::string ran_script;
  std::vector<std::string> ran_args;
  std::vector<std::pair<std::string, uint32_t>> services;
};

class db_double_c : public rep_comm_exec_n::db_service_mng_c {
 public:
  void collect_managed_services(int32_t application, const std::string& tree, std::vector<std::string>* m) override {
    asked_application = application;
    asked_tree = tree;
    *m = managed;
  }
  void get_application_services(int32_t application, const std::string&, std::vector<app_service_s>* s) override {
    // Application 4 alone has services; for other types the list is left untouched. The service
    // list test relies on this to expect exactly one "Application" item, with 255 shown as
    // critical "true" and 0 as "false".
    if (application == 4) *s = {{"SQLSvc", 255}, {"SQLAgent", 0}};
  }
  std::vector<std::string> managed;
  int32_t asked_application = -1;
  std::string asked_tree = "<none>";
};

class p2v_double_c : public rep_comm_exec_n::p2v_controller {
 public:
  // Reports success with two dynamic disks whatever volumes the test set. The failing case is
  // produced elsewhere, by subsystems_double_c handing out no controller at all.
  bool host_fixed_volume_info(std::vector<rep_comm_exec_n::fixed_volume_s>* v, int32_t* dynamic) override {
    *v = volumes;
    *dynamic = 2;
    return true;
  }
  std::vector<rep_comm_exec_n::fixed_volume_s> volumes;
};

// SharePoint's farm operations, each held until the test lets it go: the
// configuration's progress can then be read while a step runs.
class query_held_farm_c : public sps_replica_config_i {
 public:
  // Version and host are filled in before the wait, so the caller has them as soon as the
  // operation is let go. "SP2" is the target server named in the test's configuration tree.
  bool initialize(int32_t* version, std::string* host) override {
    *version = 2;
    *host = "SP2";
    return hold("initialize");
  }
  bool disconnect_farm() override { return hold("disconnect_farm"); }
  bool configure_standalone(int32_t, const sps_farm_config_s&) override { return hold("configure_standalone"); }
  bool remove_central_admin_site(int32_t) override { return hold("remove_central_admin_site"); }
  bool connect_to_farm(const sps_farm_config_s&, bool) override { return hold("connect_to_farm"); }
  bool install_com_plus(const std::string&, const std::string&) override { return hold("install_com_plus"); }
  bool install_services() override { return hold("install_services"); }
  bool secure_resources() override { return hold("secure_resources"); }
  bool install_features() override { return hold("install_features"); }
  bool create_central_admin(const sps_farm_config_s&) override { return hold("create_central_admin"); }
  bool configure_service(const sps_services_record_s&) override { return hold("configure_service"); }
  bool add_replica_url(const std::string&, const std::string&) override { return hold("add_replica_url"); }
  bool rename_server(const std::string&, const sps_farm_config_s&) override { return hold("rename_server"); }
  bool sync_iis(const sps_farm_config_s&, const std::string&, const std::string&, const std::string&) override {
    return hold("sync_iis");
  }
  bool install_helpcollections() override { return hold("install_helpcollections"); }
  bool provision_service() override { return hold("provision_service"); }
  bool install_appcontent() override { return hold("install_appcontent"); }
  bool complete_config(const sps_farm_config_s&, bool) override { return hold("complete_config"); }

  // The name of the next operation once it waits; "" when none came in time.
  std::string next_waiting() {
    // _entered lists the operations in the order they began and _let_go counts those released, so
    // _entered[_let_go] is the oldest one still held. With two entered and one released, 2 > 1
    // holds and the name at index 1 is returned.
    std::unique_lock<std::mutex> l(_lock);
    if (!_changed.wait_for(l, std::chrono::seconds(60), [&] { return _entered.size() > _let_go || _done; }))
      return "";
    // The wait can also end because of _done, so the sizes are compared again. An empty string
    // then means that the configuration is over and ends the test's loop.
    return _entered.size() > _let_go ? _entered[_let_go] : "";
  }
  void let_go() {
    std::lock_guard<std::mutex> l(_lock);
    // The release is a count, not a signal to one waiter: a call made before the next operation
    // arrives is not lost and lets that operation straight through.
    ++_let_go;
    _changed.notify_all();
  }
  // Nothing is held any more (the configuration ended, or the test gives up).
  std::string failing;  // the operation that fails

  void finish() {
    // _done stays set, so operations now waiting return and later ones do not wait. Calling it
    // twice does no harm, which the test uses: the runner calls it after the configuration and the
    // test calls it once more before joining.
    std::lock_guard<std::mutex> l(_lock);
    _done = true;
    _changed.notify_all();
  }

 private:
  // Runs on the configuration's thread for each farm operation. It announces the operation, wakes
  // next_waiting and blocks until the test releases it or finish is called.
  bool hold(const char* op) {
    std::unique_lock<std::mutex> l(_lock);
    _entered.emplace_back(op);
    // The position counts from 1, so the third operation waits until _let_go has reached 3. The
    // wait gives up the lock, which lets next_waiting and let_go in meanwhile.
    const size_t mine = _entered.size();
    _changed.notify_all();
    _changed.wait(l, [&] { return _let_go >= mine || _done; });
    // The comparison is by text, so the operation named in failing reports false and the others
    // true. An empty failing matches no operation name.
    return failing != op;
  }
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::string> _entered;
  size_t _let_go = 0;
  bool _done = false;
};

// Hands the executor the doubles a test has switched on and null for the rest, so a test can check
// both a present and an absent subsystem. By default HA information exists, while the full-system
// controller, the database services and the farm do not.
class subsystems_double_c : public rep_comm_exec_n::executor_subsystems_c {
 public:
  std::unique_ptr<rep_comm_exec_n::auto_configuration_c> new_auto_configuration() override {
    // The auto configuration itself is the real one; only the farm operations below it are
    // doubled. The farm pointer is borrowed, so the test's farm object has to outlive the
    // configuration.
    return farm ? rep_comm_exec_n::new_host_auto_configuration(farm) : nullptr;
  }
  sps_replica_config_i* farm = nullptr;
  std::unique_ptr<::ha_info_c> new_ha_info() override { return with_ha ? std::make_unique<::ha_info_c>() : nullptr; }
  rep_comm_exec_n::zkha_c* zkha() override { return &ha; }
  rep_comm_exec_n::p2v_controller* p2v() override { return with_p2v ? &p2v_double : nullptr; }
  rep_comm_exec_n::db_service_mng_c* db_services() override { return with_db ? &db : nullptr; }
  bool with_ha = true, with_p2v = false, with_db = false;
  zkha_double_c ha;
  p2v_double_c p2v_double;
  db_double_c db;
};

// ----- the fixture

class queries_fixture_c : public generic_conf_fixture_c {
 protected:
  // The base SetUp comes first because the later steps use its _root and generic. The environment
  // is filled in completely before it is installed.
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    env.repository = &repository;
    env.generic = generic;
    env.index_tables = &builtin_vkf_index_tables();
    env.executor_subsystems = &subsystems;
    installed = std::make_unique<engine_env_scope_c>(env);
    ::mkdir((_root + "/services").c_str(), 0755);
    // The services folder and this file have to exist before a test creates services. The service
    // records, "<name>.svc", are kept in the same folder.
    query_write_file(_root + "/services/backend", "standin\n");
    plat::make_dirs(_root + "/drives/C");
  }
  void TearDown() override {
    // The environment is uninstalled first, while the repository and the doubles it points to
    // still exist. The base's clean-up comes last, after the configuration and the notifier are
    // gone.
    installed.reset();
    cfg.reset();
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // Each call builds a new configuration object from the given text, so settings from an earlier
  // row do not carry over: after "EnableAuth = False", an empty text brings the log-on back.
  void configure(const std::string& text) {
    query_write_file(_root + "/haengine.cfg", text);
    cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
  }
  // Runs one request; the answer stays for the test to read.
  bool run(z_command_c& request) {
    // execute hands out a raw pointer that this fixture takes over. The earlier answer is freed
    // first, so item pointers from a previous run are dangling after this call and must be fetched
    // again.
    answer.reset();
    z_command_c* a = nullptr;
    const bool result = rep_comm_exec_n::execute(request, &a);
    answer.reset(a);
    return result;
  }
  static z_command_c request(int32_t type) {
    // The sender 5 and the id 77 are arbitrary defaults. Tests whose result depends on the sender
    // set their own, such as 3 for the BMR status on a master.
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    c.set_id(77);
    return c;
  }
  xml_item_c* item(const char* name) {
    // Searches the direct children of the generic node and returns the first match, or null when
    // the node or the name is not there. The item belongs to answer, so it needs a preceding run
    // that produced one.
    xml_item_c* gen = answer->data()->_find_generic_node();
    for (xml_item_c* c = gen ? gen->first_child_item() : nullptr; c; c = c->next_sibling_item())
      if (c->name_equals(name)) return c;
    return nullptr;
  }
  std::string text(const char* name) {
    utl_stream_c s;
    return answer->data()->get_generic_value(name, s) ? s.c_str() : "<none>";
  }
  // "Result" as "true", "false" or "<none>".
  std::string result() {
    bool r = false;
    return answer->data()->get_generic_value("Result", r) ? (r ? "true" : "false") : "<none>";
  }
  static std::vector<std::string> names(xml_item_c* list, const char* attribute = "name") {
    std::vector<std::string> out;
    // An item without the attribute still adds an entry, an empty string, so the length equals the
    // number of children. A null list gives an empty vector, which is why tests also check that
    // the list item itself exists.
    for (xml_item_c* c = list ? list->first_child_item() : nullptr; c; c = c->next_sibling_item())
      out.emplace_back(c->attribute_text(attribute) ? c->attribute_text(attribute) : "");
    return out;
  }
  std::vector<std::string> list(const char* name) {
    ptr_string_list_c l;
    std::vector<std::string> out;
    if (!answer->data()->get_generic_value(name, l)) return {"<none>"};
    for (uint64_t i = 0; i < l.num(); ++i) {
      if (i == 0) l.first();
      else l.next();
      out.emplace_back(l.get_current_name());
    }
    return out;
  }
  // Nothing but generic values: no attached item.
  size_t attached_items() {
    xml_item_c* gen = answer->data()->_find_generic_node();
    return gen ? answer->data()->count_children(gen) : 0;
  }

  // A local account, and the credential values of the request as the
  // management side writes them for it.
  void add_alice() {
    // The computer is named before the account is created, so "ENGINE\alice" and plain "alice"
    // mean the same user. The browsing test logs on with both forms.
    plat::domain_config_s c;
    c.computer = "ENGINE";
    c.dns_host = "engine.test";
    ASSERT_TRUE(plat::set_domain_config(c));
    ASSERT_EQ(plat::net_user_add(nullptr, u"alice", query_alice_pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  }
  // Seals in two steps: the id under the engine's transport key, then the password under a key
  // made from the id. The reader has to open "unique_id" before it can open the password half of
  // "credential".
  static void add_credential(z_command_c& r, const std::string& user, const std::string& password,
                             const std::string& id = "0123456789abcdef0123456789abcdef") {
    unsigned char transport[plat::protected_value_key_size];
    ASSERT_TRUE(plat::protected_value_first_key(transport));
    utl_stream_c sealed_id, sealed_pw;
    ASSERT_TRUE(utl_stream_c(id.c_str(), id.size()).encrypt_to_base64(sealed_id, transport));
    unsigned char key[32] = {};
    // The default id has 32 characters and fills the key exactly. The smaller of the two sizes is
    // copied, so a longer id is cut off after 32 bytes instead of running past the array.
    std::memcpy(key, id.data(), std::min(id.size(), sizeof key));
    ASSERT_TRUE(utl_stream_c(password.c_str(), password.size()).encrypt_to_base64(sealed_pw, key));
    r.data()->add_generic_value("unique_id", sealed_id.c_str());
    // The user name stays readable in front of the first colon and the sealed password follows.
    // For "alice" the sealed part begins at index 6, which the engine information test uses to cut
    // it out.
    r.data()->add_generic_value("credential", (user + ":" + sealed_pw.c_str()).c_str());
  }
  // Gives the account the rights on the engine path (its only entry).
  static void grant(const char* account, const char* path, uint32_t mask) {
    // Turns the account name into a SID, builds a descriptor whose access list holds that one
    // entry and writes it to the path. Accounts that are not named get nothing from the list.
    sid_c sid;
    ASSERT_TRUE(sid.set_values_by_account_name(account));
    security_descriptor_c d;
    ASSERT_TRUE(d.add_sid_to_dacl(&sid, mask));
    uint32_t length = 0;
    // The descriptor comes back as a heap block that belongs to the caller, so it is released with
    // std::free once the path has it.
    void* sd = d.get_relative(&length);
    ASSERT_NE(sd, nullptr);
    ASSERT_TRUE(plat::set_file_security(path, 4, sd, length));
    std::free(sd);
  }
  static bool thread_impersonates() {
    plat::token_t t = nullptr;
    // A thread that does not impersonate has no token of its own, so a failed open means no. Tests
    // call this after a request to see that the log-on was reverted on this thread, where run
    // executes the request.
    if (!plat::open_thread_token(plat::TOKEN_QUERY, true, &t)) return false;
    plat::close_token(t);
    return true;
  }
  // A running scenario object whose queue nobody runs.
  replicator_c* scenario(uint32_t id, uint64_t host, int32_t state, const char* name = nullptr) {
    // The repository creates and keeps the object under its id and host index. The same id on
    // another host is therefore a different scenario, which several queries below depend on.
    replicator_c* r = repository.create_replicator(id, host);
    // Taking the scenario out of the pool leaves its queue without a thread, so the state set
    // below does not change by itself while a query reads it.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    auto* conf = new scenario_conf_c;  // the definition's master and replica 2
    EXPECT_TRUE(conf->set_host_data(uint32_t{0}, uint64_t{1}, vkf_value_c("master-host")));
    EXPECT_TRUE(conf->set_host_data(uint32_t{0}, uint64_t{2}, vkf_value_c("replica-host")));
    // Without a name the configuration keeps its default, which the BMR status test reads back as
    // "UnKnown".
    if (name) {
      EXPECT_TRUE(conf->set_scenario_data(uint32_t{3}, vkf_value_c(name), true));
    }
    // The configuration has to be in place before init_router. The test reaches it later through
    // conf() to add addresses and ports.
    r->set_conf(conf);
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(state, false);
    return r;
  }

  // Declared before env and installed, so these objects are destroyed after them. env holds plain
  // pointers to both.
  replicators_repository_c repository;
  subsystems_double_c subsystems;
  engine_env_c env;
  std::unique_ptr<engine_env_scope_c> installed;
  std::unique_ptr<cfg_file_c> cfg;
  std::unique_ptr<z_command_c> answer;
};

// The empty subclasses only give each group its own suite name, so the groups can be listed and
// filtered separately with the same set-up.
class host_info : public queries_fixture_c {};
class browsing : public queries_fixture_c {};
class engine_queries : public queries_fixture_c {};
class scenario_queries : public queries_fixture_c {};

}  // namespace

// ===== host information

TEST_F(host_info, SetManagerDataStoresExactlyTheAddressAndRefusesAPartOne) {
  struct row_s {
    const char* type;
    const char* ip;
    const char* port;
    bool ok;
    const char* stored;
  } rows[] = {
      {"https", "10.1.2.3", "443", true, "https://10.1.2.3:443"},
      {" http", "host ", "80 ", true, " http://host :80 "},  // nothing added or trimmed
      {nullptr, "10.9.9.9", "1", false, " http://host :80 "},
      {"https", nullptr, "1", false, " http://host :80 "},
      {"https", "10.9.9.9", nullptr, false, " http://host :80 "},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.stored);
    z_command_c c = request(65);
    // A null stands for a value that is not sent at all, which is what makes the request fail;
    // blanks inside a value do not.
    if (r.type) c.data()->add_generic_value("Type", r.type);
    if (r.ip) c.data()->add_generic_value("IpString", r.ip);
    if (r.port) c.data()->add_generic_value("Port", r.port);
    EXPECT_EQ(run(c), r.ok);
    utl_stream_c stored;
    utl_n::get_proxy_address(stored);
    EXPECT_STREQ(stored.c_str(), r.stored);
    EXPECT_EQ(attached_items(), 0u);
  }
}

TEST_F(host_info, HaInfoLooksAtTheNamedServicesAndRunsTheCheckScriptOnlyWhenAsked) {
  plat::scm::service_config_s a;
  a.name = "svcA";
  a.command_line = "\"/opt/a\"";
  a.start_type = plat::scm::SERVICE_DEMAND_START;
  // svcA exists with a demand start, which is start type 3. svcB is deliberately not created, so
  // that looking it up fails.
  ASSERT_TRUE(plat::scm::create_service(a));
  struct row_s {
    uint32_t flags;
    int32_t script_result;
    int runs;
    bool alive;
  } rows[] = {{0, 0, 0, true}, {8, 5, 1, true}, {8 | 1, 3, 1, false}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.flags);
    subsystems.ha.runs = 0;
    subsystems.ha.answer = r.script_result;
    z_command_c c = request(63);
    xml_tree_c init;
    // The initialization data as the management side sends it. The empty parts in "svcA||svcB|"
    // must not become services: two names are expected from it.
    ASSERT_TRUE(init.load_from_str(("<System_information_initialization_data get_info_flags=\"" +
                                    std::to_string(r.flags) +
                                    "\"><rep_config name=\"S\" id=\"12\"><host name=\"h1\" id=\"1\" "
                                    "ip=\"10.0.0.7\" index=\"1\"><DBServerType label=\"CustomApp\" val=\"12\"/>"
                                    "</host></rep_config><customized_services val=\"svcA||svcB|\"/><failover>"
                                    "<ScriptCheck val=\"C:/scripts/check.cmd\" status=\"1\" "
                                    "args=\"first  --x;rm&amp;-rf\"/></failover>"
                                    "</System_information_initialization_data>")
                                       .c_str(),
                                   false, true));
    // The request gets a deep copy of the item, since init keeps its own tree and frees it at the
    // end of the row.
    c.data()->add_child(new xml_item_c(*init.root(), true), c.data()->_get_generic_node(), true);
    trace_capture_c trace;
    EXPECT_TRUE(run(c));
    EXPECT_EQ(subsystems.ha.runs, r.runs);
    xml_item_c* info = item("System_information_data");
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->attribute_text("version"), "16.5.7.4795");
    EXPECT_STREQ(info->attribute_text("get_info_flags"), std::to_string(r.flags).c_str());
    xml_item_c* common = info->child_named("common");
    ASSERT_NE(common, nullptr);
    EXPECT_STREQ(common->attribute_text("is_alive"), r.alive ? "1" : "0");
    EXPECT_STREQ(common->attribute_text("server_type"), "12");
    if (r.runs) {
      // Two services; the one that cannot be read is taken as start type 5.
      EXPECT_EQ(subsystems.ha.services,
                (std::vector<std::pair<std::string, uint32_t>>{{"svcA", 3}, {"svcB", 5}}));
      EXPECT_TRUE(trace.holds("Fail to check svcB auto_start mode, reason:")) << trace.text();
      EXPECT_EQ(subsystems.ha.ran_script, "C:/scripts/check.cmd");
      // Each argument its own, nothing for a shell to read.
      EXPECT_EQ(subsystems.ha.ran_args, (std::vector<std::string>{"first", "--x;rm&-rf"}));
      EXPECT_STREQ(common->attribute_text("is_alive_msg"), "checked");
    } else {
      EXPECT_FALSE(trace.holds("auto_start mode"));
      EXPECT_STREQ(common->attribute_text("is_alive_msg"), "");
    }
  }
  // Without HA information nothing is answered.
  subsystems.with_ha = false;
  // With no HA object the request fails before an item is attached, even though the check script's
  // double is still available.
  z_command_c c = request(63);
  EXPECT_FALSE(run(c));
  EXPECT_EQ(attached_items(), 0u);
}

TEST_F(host_info, WithoutNetworkInformationOnlyTheFlaggedRoadAttachesItsItem) {
  // The doubles offer no network information, so both requests fail. What differs is the answer:
  // the plain request attaches nothing.
  z_command_c whole = request(3);
  whole.data()->add_generic_value("IpString", "10.0.0.1");
  EXPECT_FALSE(run(whole));
  EXPECT_EQ(item("NetInfo"), nullptr);
  z_command_c flagged = request(3);
  // It is the presence of the value that selects the other form, not its contents: 0 counts as
  // sent, and "NetInfo" is attached although the request fails.
  flagged.data()->add_generic_value("net_info_flags", 0u);
  EXPECT_FALSE(run(flagged));
  EXPECT_NE(item("NetInfo"), nullptr);
}

// Without a provider the engine answers with the host's own information: the
// adapter on loopback, read back whole by the peer's reader.
TEST_F(host_info, NetworkInformationOfTheHostItself) {
  plat::make_dirs(_root + "/network");
  query_write_file(_root + "/network/adapters.cfg", "[1]\nNetConnectionID = Loopback\nInterface = lo\n");
  plat::domain_config_s c;
  c.computer = "NODE7";
  c.dns_host = "node7";
  ASSERT_TRUE(plat::set_domain_config(c));
  // Clearing the pointer after the environment was installed takes effect at once, because the
  // executor reads env when the request runs. With no subsystems the engine gathers the host's
  // information itself.
  env.executor_subsystems = nullptr;
  z_command_c whole = request(3);
  whole.data()->add_generic_value("IpString", "127.0.0.1");
  ASSERT_TRUE(run(whole));
  ::net_info_c info;
  // Reading the item back with net_info_c checks that the written form is the one a peer
  // understands, not merely that some attributes exist.
  ASSERT_TRUE(info.from_xml(item("NetInfo")));
  EXPECT_EQ(info.netbios_name(), "NODE7");
  EXPECT_EQ(info.host_name(), "node7");
  ASSERT_EQ(info.adapters().size(), 1u);
  EXPECT_EQ(info.adapters()[0]->name, "Loopback");
  EXPECT_TRUE(info.is_ip_present(0x7F000001u));
  z_command_c flagged = request(3);
  // With flags only the selected parts are written: 2 brings the NetBIOS name and leaves out
  // "Fqdn", although the host has a DNS name.
  flagged.data()->add_generic_value("net_info_flags", 2u);
  ASSERT_TRUE(run(flagged));
  EXPECT_STREQ(item("NetInfo")->attribute_text("NetbiosNm"), "NODE7");
  EXPECT_EQ(item("NetInfo")->attribute_text("Fqdn"), nullptr);
  env.executor_subsystems = &subsystems;
}

TEST_F(host_info, SystemInformationIsAttached) {
  z_command_c c = request(6);
  EXPECT_TRUE(run(c));
  xml_item_c* info = item("SysInf");
  ASSERT_NE(info, nullptr);
  // Only the presence of the version is checked, because its text depends on the machine that runs
  // the test.
  EXPECT_NE(info->attribute_text("OsVr"), nullptr);
}

// This host has no full-system controller: the answer is the record with its
// defaults and the controller's absence as its error, whichever host asks.
// The master's record holds this machine's facts; a replica whose platform
// cannot be reached keeps the defaults with the controller's error.
TEST_F(host_info, BasicMachineInformationIsTheFullSystemRecordAlone) {
  struct row_s {
    unsigned long long host;
    const char* platform;
    bool gathered;
  } const rows[] = {{1, "Esx", true}, {2, "Esx", false}};
  // Host 1 gathers its facts locally and reports error code 0. Host 2 would need the named server,
  // which cannot be reached, so its error code is not 0. The request itself succeeds in both
  // cases.
  for (const row_s& r : rows) {
    z_command_c c = request(90);
    c.data()->add_generic_value("HostIndex", r.host);
    c.data()->add_generic_value("ScenarioID", 41ull);
    c.data()->add_generic_value("virtual_platform", r.platform);
    c.data()->add_generic_value("virtual_server", "esx-nowhere.test");
    EXPECT_TRUE(run(c));
    xml_item_c* root = answer->data()->root();
    ASSERT_NE(root, nullptr);
    // The record is the root of the answer here, not an item below the generic node. That is why
    // the helpers text and item are not used, and the generic node is expected to be absent.
    EXPECT_STREQ(root->name(), "p2v_basic_info");
    p2v_ha_info_c record;
    ASSERT_TRUE(record.read_from_xml(root));
    EXPECT_EQ(record.info.error_code == 0, r.gathered) << r.host << " " << record.info.error_code;
    EXPECT_EQ(record.info.max_file_size, INT64_MAX);
    EXPECT_EQ(record.info.platform, 5);
    EXPECT_EQ(answer->data()->_find_generic_node(), nullptr);
  }
}

// ===== browsing

TEST_F(browsing, FileListTakesWhatReasonAsksForAndNeedsADirectory) {
  plat::make_dirs(host("data/d1"));
  plat::make_dirs(host("data/d2"));
  for (const char* f : {"f1", "f2", "f3"}) put(std::string("data/") + f, "x");
  struct row_s {
    const char* directory;
    int reason;  // -1: none
    bool ok;
    std::vector<std::string> entries;  // "name type", sorted
  } rows[] = {
      {"C:/data", 6, true, {"d1 dir", "d2 dir", "f1 file", "f2 file", "f3 file"}},
      {"C:/data", 2, true, {"d1 dir", "d2 dir"}},
      {"C:/data", 4, true, {"f1 file", "f2 file", "f3 file"}},
      {"C:/data", 0, true, {}},
      {"C:/data", -1, true, {}},
      {"", 6, false, {}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.directory << " " << r.reason);
    z_command_c c = request(4);
    c.data()->add_generic_value("Directory", r.directory);
    if (r.reason >= 0) c.data()->add_generic_value("Reason", static_cast<unsigned>(r.reason));
    EXPECT_EQ(run(c), r.ok);
    xml_item_c* list = item("file_list");
    if (!r.ok) {
      EXPECT_EQ(attached_items(), 0u);
      continue;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->attribute_text("input_dir_name"), r.directory);
    // A request without a reason is echoed as "0", hence the lower bound on the -1 used in the
    // table.
    EXPECT_STREQ(list->attribute_text("request_flag"), std::to_string(std::max(r.reason, 0)).c_str());
    std::vector<std::string> got;
    for (xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item())
      got.push_back(std::string(e->attribute_text("name")) + " " + e->attribute_text("type"));
    // The order in which a directory yields its entries is not fixed, so both sides are compared
    // sorted by name and type.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, r.entries);
  }
}

TEST_F(browsing, AFolderOfSixThousandFilesGivesFiveThousandEntries) {
  plat::make_dirs(host("many"));
  // A thousand more files than the list takes. The request succeeds with the list cut at 5000
  // entries; which of the files are listed is not checked.
  for (int i = 0; i < 6000; ++i) query_write_file(host("many/f" + std::to_string(i)), "");
  z_command_c c = request(4);
  c.data()->add_generic_value("Directory", "C:/many");
  c.data()->add_generic_value("Reason", 6u);
  EXPECT_TRUE(run(c));
  EXPECT_EQ(names(item("file_list")).size(), 5000u);
}

TEST_F(browsing, ASystemPagefileIsNeverListedAPlainOneIs) {
  put("pagefile.sys", "x");
  put("hiberfil.sys", "x");
  // Only pagefile.sys gets the system and hidden attributes; hiberfil.sys stays an ordinary file.
  // The expected counts, 0 and 1, show that the attributes decide and not the well-known name.
  ASSERT_TRUE(zk_set_file_attributes("C:/pagefile.sys", zk_attr_system | zk_attr_hidden, nullptr));
  z_command_c c = request(4);
  c.data()->add_generic_value("Directory", "C:/");
  c.data()->add_generic_value("Reason", 6u);
  EXPECT_TRUE(run(c));
  std::vector<std::string> got = names(item("file_list"));
  EXPECT_EQ(std::count(got.begin(), got.end(), "pagefile.sys"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "hiberfil.sys"), 1);
}

TEST_F(browsing, ALogOnFromTheRequestListsUnderThatIdentityAndAlwaysRevertsIt) {
  add_alice();
  plat::make_dirs(host("mine/sub"));
  plat::make_dirs(host("theirs/sub"));
  // Alice may read C:/mine. C:/theirs gets no entry for her, so listing it under her identity has
  // to fail.
  grant("alice", "C:/mine", plat::FILE_GENERIC_READ);
  struct row_s {
    const char* what;
    const char* directory;
    const char* user;
    const char* password;
    const char* config;
    bool ok;
    bool has_list;
  } rows[] = {
      {"her folder", "C:/mine", "alice", query_alice_pw, "", true, true},
      {"with the domain", "C:/mine", "ENGINE\\alice", query_alice_pw, "", true, true},
      {"a folder she may not list", "C:/theirs", "alice", query_alice_pw, "", false, true},
      {"a wrong password", "C:/mine", "alice", "wrong", "", false, false},
      {"log-on switched off", "C:/theirs", "alice", "wrong", "EnableAuth = False\n", true, true},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.config);
    z_command_c c = request(4);
    c.data()->add_generic_value("Directory", r.directory);
    c.data()->add_generic_value("Reason", 2u);
    add_credential(c, r.user, r.password);
    EXPECT_EQ(run(c), r.ok);
    // The two failures look different: a refused folder leaves an empty "file_list" in the answer,
    // a failed log-on attaches no item.
    EXPECT_EQ(item("file_list") != nullptr, r.has_list);
    if (r.ok) {
      EXPECT_EQ(names(item("file_list")), std::vector<std::string>{"sub"});
    }
    // Checked after each row, failed ones included. An identity left on the thread would affect
    // the rows that follow, since they run on the same thread.
    EXPECT_FALSE(thread_impersonates());
  }
  // Credentials that cannot be read fail the log-on: no colon (an empty
  // user), a password or id that is not Base64 of a sealed text.
  configure("");
  for (const char* credential : {"alice", "alice:%%%not-base64", "alice:QUJD"}) {
    SCOPED_TRACE(credential);
    z_command_c c = request(4);
    c.data()->add_generic_value("Directory", "C:/mine");
    c.data()->add_generic_value("Reason", 2u);
    c.data()->add_generic_value("credential", credential);
    EXPECT_FALSE(run(c));
    EXPECT_EQ(attached_items(), 0u);
  }
  {
    z_command_c c = request(4);
    c.data()->add_generic_value("Directory", "C:/mine");
    add_credential(c, "alice", query_alice_pw);
    // add_credential has already put a readable id into the request. The unreadable one is added
    // after it and is the one expected to count, so the password can no longer be opened.
    c.data()->add_generic_value("unique_id", "not base64 at all");
    EXPECT_FALSE(run(c));
  }
  // GetDrives keeps its list when the log-on fails.
  z_command_c drives = request(5);
  add_credential(drives, "alice", "wrong");
  EXPECT_FALSE(run(drives));
  // Unlike the folder list, the drive list is attached before the log-on result matters: the
  // request fails, yet an empty "file_list" is there.
  ASSERT_NE(item("file_list"), nullptr);
  EXPECT_TRUE(names(item("file_list")).empty());
  EXPECT_FALSE(thread_impersonates());
}

TEST_F(browsing, ARestorePointNeedsAFullSystemController) {
  // Both the folder list and the drive list refuse a restore point, as the doubles hand out no
  // full-system controller unless with_p2v is set. The other values are complete, so the refusal
  // cannot come from a value left out.
  for (int32_t type : {4, 5}) {
    z_command_c c = request(type);
    c.data()->add_generic_value("Directory", "C:/");
    c.data()->add_generic_value("p2v_snapshot_guid", "{1234}");
    c.data()->add_generic_value("ScenarioID", "12");
    c.data()->add_generic_value("HostIndex", 2ull);
    EXPECT_FALSE(run(c)) << type;
  }
}

TEST_F(browsing, DrivesAreTheFixedAndRemoteOnesUnlessAllAreAsked) {
  plat::make_dirs(_root + "/d");
  plat::make_dirs(_root + "/e");
  // The first file maps the letters to folders below the root, the second gives D: and E: their
  // types. C: has no entry there and is expected to count as a fixed drive.
  query_write_file(_root + "/volumes.cfg", "C: = drives/C\nD: = d\nE: = e\n");
  query_write_file(_root + "/volume_facts.cfg", "D: type=remote\nE: type=cdrom\n");
  struct row_s {
    int reason;
    const char* flag;
    std::vector<std::string> drives;
  } rows[] = {
      {-1, "1", {"C:/", "D:/"}},
      {6, "6", {"C:/", "D:/"}},
      {16, "16", {"C:/", "D:/", "E:/"}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.flag);
    z_command_c c = request(5);
    if (r.reason >= 0) c.data()->add_generic_value("Reason", static_cast<unsigned>(r.reason));
    EXPECT_TRUE(run(c));
    xml_item_c* list = item("file_list");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->attribute_text("request_flag"), r.flag);
    EXPECT_EQ(names(list), r.drives);
    for (const std::string& t : names(list, "type")) EXPECT_EQ(t, "drive");
  }
}

TEST_F(browsing, SharedFoldersAreTheSharesWithAPathAndEchoTheFlag) {
  ASSERT_EQ(plat::share_add({.name = "docs", .path = "C:/data/docs"}), 0u);
  // IPC$ has no path and is left out for that reason alone. The administrative share has a path,
  // so it is listed like an ordinary one.
  ASSERT_EQ(plat::share_add({.name = "IPC$", .path = "", .type = 3}), 0u);
  ASSERT_EQ(plat::share_add({.name = "admin$", .path = "C:/", .type = 0x80000000u}), 0u);
  for (const int reason : {7, -1}) {
    SCOPED_TRACE(reason);
    z_command_c c = request(110);
    if (reason >= 0) c.data()->add_generic_value("Reason", reason);
    EXPECT_TRUE(run(c));
    xml_item_c* list = item("file_list");
    ASSERT_NE(list, nullptr);
    // A request without a reason is echoed with the default 32; a given reason comes back
    // unchanged and does not filter the shares.
    EXPECT_STREQ(list->attribute_text("request_flag"), reason >= 0 ? "7" : "32");
    EXPECT_EQ(names(list), (std::vector<std::string>{"docs|C:/data/docs", "admin$|C:/"}));
    EXPECT_EQ(names(list, "type"), (std::vector<std::string>{"dir", "dir"}));
  }
  // A table that cannot be read: still true, a list without entries.
  query_write_file(_root + "/" + plat::shares_file_name, "<share name=\"x");
  z_command_c c = request(110);
  EXPECT_TRUE(run(c));
  ASSERT_NE(item("file_list"), nullptr);
  EXPECT_TRUE(names(item("file_list")).empty());
}

TEST_F(browsing, ExcludesNameTheSystemEntriesTheProgramAndTheSpoolOfTheDrive) {
  plat::make_dirs(_root + "/d");
  query_write_file(_root + "/volumes.cfg", "C: = drives/C\nD: = d\n");
  put("pagefile.sys", "x");
  plat::make_dirs(host("System Volume Information"));
  const std::string exe = mix_n::get_exe_dir() ? mix_n::get_exe_dir() : "";
  // reset_exe_dir takes the path of the program file and keeps its folder. With this path the
  // engine's folder is "C:/Program Files/QV", the entry expected among the excludes.
  ASSERT_TRUE(mix_n::reset_exe_dir(u"C:/Program Files/QV/haengine"));
  struct row_s {
    const char* drive;
    const char* spool;
    bool ok;
    std::vector<std::string> excludes;
  } rows[] = {
      {"C", "C:/spool", false, {"<none>"}},
      {"CC", "C:/spool", false, {"<none>"}},
      {"", "C:/spool", false, {"<none>"}},
      {"C:", nullptr, false, {"<none>"}},
      {"C:",
       "C:/spool",
       true,
       {"C:\\Windows", "C:/pagefile.sys", "C:/System Volume Information", "C:/Program Files/QV", "C:/spool"}},
      {"c:\\", "", true, {"C:\\Windows", "c:/pagefile.sys", "c:/System Volume Information", "C:/Program Files/QV"}},
      {"D:", "C:/spool", true, {"<none>"}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.drive << " " << (r.spool ? r.spool : "-"));
    z_command_c c = request(7);
    c.data()->add_generic_value("Drive", r.drive);
    if (r.spool) c.data()->add_generic_value("SpoolDir", r.spool);
    EXPECT_EQ(run(c), r.ok);
    EXPECT_EQ(list("Excludes"), r.excludes);
  }
  // The program folder is state of the whole process and outlives this test, so it is put back. A
  // file name is appended because the last part of the path is dropped again.
  ASSERT_TRUE(mix_n::reset_exe_dir(plat::utf8_to_utf16(exe + "/executor_tests").c_str()));
}

namespace {
std::string base64(const std::string& text) {
  utl_stream_c out;
  base64_encode_block(text.data(), text.size(), out);
  return out.c_str();
}
}  // namespace

TEST_F(browsing, RegistryTreeListsSubkeysInRegistryOrderAndReportsMissingKeys) {
  // The subkeys are created as b, a, c on purpose. The answer is expected as a, b, c, so it
  // follows the registry's order and not that of creation.
  for (const char* k : {"SOFTWARE\\Tree\\b", "SOFTWARE\\Tree\\a", "SOFTWARE\\Tree\\c", "SOFTWARE\\After\\z"})
    ASSERT_EQ(registry_key_c::create_key(k, 8, true), 0u) << k;
  const std::string asked =
      "<Registry x86=\"False\" x64=\"True\"><x64 root=\"true\"><keys>"
      "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing\"/>"
      "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tree\"/>"
      "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\After\"/>"
      "</keys></x64></Registry>";
  z_command_c c = request(73);
  c.data()->add_generic_value("Registry", base64(asked).c_str());
  EXPECT_TRUE(run(c));
  xml_item_c* registry = item("Registry");
  ASSERT_NE(registry, nullptr);
  xml_item_c* x64 = nullptr;
  for (xml_item_c* v = registry->first_child_item(); v; v = v->next_sibling_item())
    if (v->name_equals("x64")) x64 = v;
  ASSERT_NE(x64, nullptr);
  xml_item_c* keys = x64->first_child_item();
  ASSERT_TRUE(keys && keys->name_equals("keys"));
  std::vector<std::string> got = names(keys);
  // One key per hive of the view, then the keys asked for that exist.
  ASSERT_GE(got.size(), 3u);
  // How many hives come first is not fixed, so only the last two names are compared. They keep the
  // order of the request, and the key that does not exist is reported under "errors" instead.
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
            (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tree", "HKEY_LOCAL_MACHINE\\SOFTWARE\\After"}));
  EXPECT_NE(std::find(got.begin(), got.end(), "HKEY_LOCAL_MACHINE"), got.end());
  // The last key is "After", so the one before it is "Tree", whose children are checked next.
  xml_item_c* tree = keys->last_child() ? static_cast<xml_item_c*>(keys->last_child()->previous_sibling()) : nullptr;
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(names(tree), (std::vector<std::string>{"a", "b", "c"}));
  xml_item_c* errors = keys->next_sibling_item();
  ASSERT_TRUE(errors && errors->name_equals("errors"));
  EXPECT_EQ(names(errors), std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"});

  struct row_s {
    const char* what;
    std::string registry;  // the value as sent
    bool ok;
    const char* reason;
  } rows[] = {
      {"nothing", "", true, "no data"},
      {"not Base64", "%%%%", false, "The registry request cannot be read"},
      {"no Registry item", base64("<Other x64=\"True\"/>"), true, "No keys were set"},
      {"no view asked", base64("<Registry/>"), true, "No keys were set"},
      {"x86 on a 64-bit host", base64("<Registry x86=\"True\"><x86><keys/></x86></Registry>"), true,
       "Not x86 OS; 32 Registry is not available"},
      {"a declaration first, as the answers have",
       base64("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- asked -->\n<Registry x86=\"True\"><x86><keys/></x86></Registry>"),
       true, "Not x86 OS; 32 Registry is not available"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    z_command_c q = request(73);
    if (!r.registry.empty()) q.data()->add_generic_value("Registry", r.registry.c_str());
    EXPECT_EQ(run(q), r.ok);
    EXPECT_EQ(text("Reason"), r.reason);
  }
}

// ===== engine queries

TEST_F(engine_queries, EngineInformationChecksTheRootsParentAndNeverTracesTheSecrets) {
  add_alice();
  plat::make_dirs(_root + "/d/data/repl");
  query_write_file(_root + "/volumes.cfg", "C: = drives/C\nD: = d\n");
  plat::make_dirs(_root + "/d/mine/repl");
  // Alice gets full access to D:/mine and nothing on D:/data. The check looks at the folder above
  // each root, so "D:/mine/repl" passes and "D:\data\repl" is refused as "D:/data".
  grant("alice", "D:/mine", plat::FILE_ALL_ACCESS);
  struct row_s {
    const char* what;
    const char* password;
    std::vector<std::string> roots;
    bool ok;
    std::vector<std::string> refused;  // "<none>": no "RootDirPath"
    bool engine_values;
  } rows[] = {
      {"no full control", query_alice_pw, {"D:\\data\\repl", "D:/mine/repl"}, false, {"D:/data"}, true},
      {"full control", query_alice_pw, {"D:/mine/repl"}, true, {"<none>"}, true},
      {"a failed log-on", "wrong", {"D:\\data\\repl"}, false, {"<none>"}, false},
      {"no roots", "wrong", {}, true, {"<none>"}, true},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    z_command_c c = request(79);
    add_credential(c, "alice", r.password);
    utl_stream_c credential;
    // The sealed texts are read back from the request so that the trace can be searched for them
    // as well as for the plain password.
    c.data()->get_generic_value("credential", credential);
    utl_stream_c unique_id;
    c.data()->get_generic_value("unique_id", unique_id);
    if (!r.roots.empty()) {
      ptr_string_list_c roots;
      for (const std::string& root : r.roots) roots.append(root.c_str(), string_list_c::marker);
      c.data()->add_generic_value("RootDirPath", roots);
    }
    trace_capture_c trace;
    EXPECT_EQ(run(c), r.ok);
    // The refused folders come back under the same name as the roots that were sent. On a failed
    // log-on no folder was checked, so the value is absent although "has_permission" is "False".
    EXPECT_EQ(list("RootDirPath"), r.refused);
    EXPECT_EQ(text("has_permission"), r.ok ? "<none>" : "False");
    EXPECT_EQ(text("engine_version") != "<none>", r.engine_values);
    if (r.engine_values) {
      EXPECT_EQ(text("engine_version"), "16.5.7.4795");
      EXPECT_EQ(text("engine_version_full_string"), "Engine version r16.5(16.5.7.4795), 64-bit");
      for (const char* v : {"host_OS_64bit", "sys_OS_version", "process_startup_user", "is_winpe", "winpe_version",
                            "system_start_time", "system_rest_time"})
        EXPECT_NE(text(v), "<none>") << v;
    }
    if (std::string(r.what) == "no full control") {
      EXPECT_TRUE(trace.holds("The user has no permission to access the root directory D:\\data\\repl"));
    }
    if (std::string(r.what) == "a failed log-on") {
      EXPECT_TRUE(trace.holds("The user or password is wrong"));
    }
    // Covers the plain password, the whole credential, its sealed part after "alice:", the sealed
    // id and the first half of the plain id. Searching for parts catches a trace that prints only
    // a piece of a value.
    for (const std::string& secret : {std::string(query_alice_pw), std::string(credential.c_str()),
                                     std::string(credential.c_str()).substr(6), std::string(unique_id.c_str()),
                                     std::string("0123456789abcdef")})
      EXPECT_FALSE(trace.holds(secret)) << secret;
  }
  // Without checks to make, nothing is asked of the user.
  configure("EnableAuth = False\n");
  z_command_c c = request(79);
  add_credential(c, "alice", "wrong");
  ptr_string_list_c roots;
  roots.append("D:\\data\\repl", string_list_c::marker);
  c.data()->add_generic_value("RootDirPath", roots);
  EXPECT_TRUE(run(c));
  EXPECT_EQ(text("has_permission"), "<none>");
}

TEST_F(engine_queries, ServiceListLeavesOutDisabledServicesAndLocksTheEnginesOwn) {
  struct svc_s {
    const char* name;
    uint32_t start;
    uint32_t state;
  } services[] = {
      {"Alpha", plat::scm::SERVICE_AUTO_START, plat::scm::SERVICE_RUNNING},
      {"Beta", plat::scm::SERVICE_DEMAND_START, plat::scm::SERVICE_STOPPED},
      {"Gamma", plat::scm::SERVICE_DISABLED, plat::scm::SERVICE_STOPPED},
      {"QVKeldraneTDXEngine", plat::scm::SERVICE_AUTO_START, plat::scm::SERVICE_RUNNING},
      {"Zeta", 1 /* system start */, 7 /* paused */},
  };
  for (const svc_s& s : services) {
    plat::scm::service_config_s c;
    c.name = s.name;
    c.display_name = std::string(s.name) + " display";
    c.command_line = "\"/opt/x\"";
    c.start_type = s.start;
    c.description = std::string("about ") + s.name;
    c.account = "NT AUTHORITY\\LocalService";
    ASSERT_TRUE(plat::scm::create_service(c));
    // The stand-in's record carries the state as the service last reported it.
    std::string rec;
    {
      std::ifstream in(_root + "/services/" + s.name + ".svc");
      // Reading up to a NUL takes in the whole text file. The inner block closes the stream before
      // the same file is written again.
      std::getline(in, rec, '\0');
    }
    const size_t at = rec.find("state ");
    ASSERT_NE(at, std::string::npos);
    // Replaces the text from "state " to the end of that line and leaves the rest of the record
    // alone. This gives a service a state without running it.
    rec.replace(at, rec.find('\n', at) - at, "state " + std::to_string(s.state));
    query_write_file(_root + "/services/" + s.name + ".svc", rec);
  }
  subsystems.with_db = true;
  subsystems.db.managed = {"Beta"};
  z_command_c c = request(89);
  c.data()->add_generic_value("DBType", 4);
  c.data()->add_generic_value("db_name", "<db name=\"x\"><t/></db>");
  EXPECT_TRUE(run(c));
  // On success the answer carries the list and no "Result" value.
  EXPECT_EQ(result(), "<none>");
  EXPECT_EQ(subsystems.db.asked_application, 4);
  EXPECT_EQ(subsystems.db.asked_tree, "<db name=\"x\"><t/></db>");
  xml_item_c* list = item("ServiceList");
  ASSERT_NE(list, nullptr);
  struct expected_s {
    const char *name, *status, *start, *access, *managed;
  } expected[] = {
      {"Alpha", "Running", "Automatic", "true", "false"},
      {"Beta", "Stopped", "Manual", "true", "true"},
      {"QVKeldraneTDXEngine", "Running", "Automatic", "false", "false"},
      {"Zeta", "Stopped", "Unknown", "true", "false"},
  };
  // The items are walked in step with the table, so the order and the absence of extra services
  // are checked too. After the loop s stands on the item behind the last service.
  xml_item_c* s = list->first_child_item();
  for (const expected_s& e : expected) {
    ASSERT_NE(s, nullptr);
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(s->name_equals("Service"));
    EXPECT_STREQ(s->attribute_text("name"), e.name);
    EXPECT_STREQ(s->attribute_text("display_name"), (std::string(e.name) + " display").c_str());
    EXPECT_STREQ(s->attribute_text("status"), e.status);
    EXPECT_STREQ(s->attribute_text("start_type"), e.start);
    EXPECT_STREQ(s->attribute_text("desc"), (std::string("about ") + e.name).c_str());
    EXPECT_STREQ(s->attribute_text("logon"), "NT AUTHORITY\\LocalService");
    EXPECT_STREQ(s->attribute_text("can_access"), e.access);
    EXPECT_STREQ(s->attribute_text("is_managed"), e.managed);
    s = s->next_sibling_item();
  }
  // Only the application type with services gets an item.
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->name_equals("Application"));
  EXPECT_STREQ(s->attribute_text("type"), "SQL");
  EXPECT_EQ(names(s), (std::vector<std::string>{"SQLSvc", "SQLAgent"}));
  EXPECT_EQ(names(s, "critical"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(s->next_sibling_item(), nullptr);
}

TEST_F(engine_queries, ProcessStatusAnswersOnlyWrittenValues) {
  // The status values are static and shared by the tests of this process. They are cleared before
  // and after, so that neither an earlier test nor a later one sees them.
  process_status_data::clear();
  process_status_data::set("SharePoint configuration", 3);
  struct row_s {
    const char* kind;  // null: none
    bool ok;
    const char* result;
    const char* status;
  } rows[] = {
      {nullptr, false, "<none>", "<none>"},
      {"Never written", true, "false", "<none>"},
      {"SharePoint configuration", true, "true", "3"},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.kind ? r.kind : "none");
    z_command_c c = request(78);
    if (r.kind) c.data()->add_generic_value("process_type", r.kind);
    trace_capture_c trace;
    EXPECT_EQ(run(c), r.ok);
    EXPECT_EQ(result(), r.result);
    EXPECT_EQ(text("process_status"), r.status);
    EXPECT_EQ(trace.holds("_query_process_status() : 'process type' is missed in the z-data."), !r.kind);
  }
  process_status_data::clear();
}

// A SharePoint replica's configuration through command 72, its progress
// read with command 78 while each farm operation waits: every step's number
// is there before the step runs (a failed step that is only traced too), the
// value stays at the last step, and no password, pass phrase or database
// password reaches an answer or the trace.
TEST_F(engine_queries, SharePointConfigurationAnswersEachStepWhileItRuns) {
  const char* secrets[] = {"Farm-Pw-61", "Pass-Ph-62", "Db-Pw-63"};
  process_status_data::clear();
  query_held_farm_c farm;
  // Set before the runner thread starts, since hold reads it from that thread.
  farm.failing = "sync_iis";  // only traced: the configuration goes on
  subsystems.farm = &farm;
  z_command_c configure = request(72);
  // The master seals the farm's database password under the deployment's key.
  std::string sealed_db_pwd;
  // Sealed with the same function family the configuration expects, so the tree below carries the
  // farm's database password unreadable while the search for secrets still looks for the plain
  // text.
  ASSERT_TRUE(sps_seal_secret("Db-Pw-63", sealed_db_pwd));
  configure.data()->add_generic_value(
      "AutodiscoveryTree",
      ("<?xml version=\"1.0\"?><migration_doc_root is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\" "
       "application=\"SharePoint\" username=\"CORP\\farm\" password=\"Farm-Pw-61\" farm_passphrase=\"Pass-Ph-62\">"
       "<migration_data_root config_status=\"none\" server_type=\"WFE\"><migration_source_root server=\"SP1\" "
       "db_inst=\"SQL1\\INST\" config_db=\"Cfg\" farm_id=\"F1\" configured=\"True\" sql_auth=\"1\" db_user=\"sa\" "
       "db_pwd=\"" +
       sealed_db_pwd +
       "\"/><migration_target_root configured=\"False\" server=\"SP2\"/></migration_data_root>"
       "</migration_doc_root>")
          .c_str());
  trace_capture_c trace;
  bool configured = false;
  z_command_c* configure_answer = nullptr;
  // The configuration blocks inside the farm double, so it needs its own thread. It calls execute
  // directly and keeps its own answer pointer, because run replaces the fixture's answer on the
  // test's thread.
  std::thread runner([&] {
    configured = rep_comm_exec_n::execute(configure, &configure_answer);
    farm.finish();
  });
  // Each operation with the step command 78 answered while it waited.
  std::vector<std::string> seen;
  // One pass for each farm operation: while it is held, its step number is read with a second
  // request, then it is released. finish, called by the runner at the end, makes next_waiting
  // return an empty name.
  for (std::string op = farm.next_waiting(); !op.empty(); op = farm.next_waiting()) {
    z_command_c query = request(78);
    query.data()->add_generic_value("process_type", "SharePoint configuration");
    run(query);
    std::string answered = result() + " " + text("process_status");
    for (const char* secret : secrets) EXPECT_EQ(answered.find(secret), std::string::npos) << op;
    seen.push_back(op + " " + answered);
    farm.let_go();
  }
  // If next_waiting gave up after its 60 seconds, the runner is still held by the farm. Without
  // this call the join would not return.
  farm.finish();
  // The join also makes configured and configure_answer, which the runner wrote without a lock,
  // readable on this thread.
  runner.join();
  std::unique_ptr<z_command_c> configure_kept(configure_answer);
  // No status exists while initialize runs, as the first number is written after it. Three
  // operations share step 3, and numbers without a farm operation, such as 7 and 8, do not appear.
  // sync_iis fails in step 12 and complete_config still runs in step 16.
  EXPECT_EQ(seen, (std::vector<std::string>{"initialize false <none>", "remove_central_admin_site true 3",
                                            "connect_to_farm true 3", "install_com_plus true 3",
                                            "install_services true 4", "secure_resources true 5",
                                            "install_features true 6", "add_replica_url true 9", "sync_iis true 12",
                                            "complete_config true 16"}));
  EXPECT_TRUE(configured);
  ASSERT_NE(configure_answer, nullptr);
  utl_stream_c message;
  ASSERT_TRUE(configure_answer->data()->get_generic_value("Message", message));
  EXPECT_STREQ(message.c_str(), message_c("IG00580").text());
  z_command_c after = request(78);
  after.data()->add_generic_value("process_type", "SharePoint configuration");
  run(after);
  EXPECT_EQ(text("process_status"), "16");
  const std::string traced = trace.text();
  EXPECT_NE(traced.find("Failed to execute configuration step [12]."), std::string::npos) << traced;
  for (const char* secret : secrets) EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
  subsystems.farm = nullptr;
  process_status_data::clear();
}

TEST_F(engine_queries, VolumeInformationNeedsTheControllerAndKeepsNtfsAndRefsOnly) {
  z_command_c none = request(85);
  trace_capture_c trace;
  // with_p2v is still off, so there is no controller to ask and the request fails without
  // attaching a list.
  EXPECT_FALSE(run(none));
  EXPECT_EQ(attached_items(), 0u);
  EXPECT_TRUE(trace.holds("host_fixed_volume_info() failed."));

  subsystems.with_p2v = true;
  rep_comm_exec_n::fixed_volume_s ntfs;
  ntfs.name = "C:\\";
  ntfs.mount_to = "C:\\";
  ntfs.fs_type = 4;
  ntfs.total_size = 100;
  ntfs.used_size = 30;
  ntfs.mount_points = {"C:\\", "E:\\mnt\\c\\"};
  ntfs.exclude_mount_points = {"C:\\mnt\\x\\"};
  rep_comm_exec_n::fixed_volume_s fat = ntfs;
  fat.name = "F:\\";
  fat.fs_type = 2;
  rep_comm_exec_n::fixed_volume_s refs = ntfs;
  refs.name = "R:\\";
  refs.fs_type = 9;
  // The three volumes differ only in name and file system type. Types 4 and 9 are kept and 2 is
  // dropped, so "F:" must not be listed.
  subsystems.p2v_double.volumes = {ntfs, fat, refs};
  z_command_c c = request(85);
  EXPECT_TRUE(run(c));
  EXPECT_EQ(result(), "<none>");
  xml_item_c* list = item("volume_list");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->attribute_text("num_of_dynamic_disk"), "2");
  EXPECT_EQ(names(list), (std::vector<std::string>{"C:", "R:"}));
  xml_item_c* v = list->first_child_item();
  EXPECT_STREQ(v->attribute_text("mount_to"), "C:/");
  // The free size is worked out as total minus used, 100 - 30 = 70.
  EXPECT_STREQ(v->attribute_text("free_size"), "70");
  // The volume's own root "C:\" is left out of its mount points. The empty second entry is the
  // exclude item, which is a child of the same volume but has no "mount_point" attribute.
  EXPECT_EQ(names(v, "mount_point"), (std::vector<std::string>{"E:/mnt/c/", ""}));
  EXPECT_STREQ(static_cast<xml_item_c*>(v->last_child())->attribute_text("exclude_mount_point"), "C:/mnt/x/");
}

// ===== scenario queries

TEST_F(scenario_queries, AllStatesLeaveOutTheNamedScenarioAndStoppedOnesWhenAsked) {
  scenario(5, 1, scenario_stats_c::st_running, "Five");
  scenario(6, 1, scenario_stats_c::st_running, "Six");
  scenario(7, 1, scenario_stats_c::st_stop, "Seven");
  struct row_s {
    unsigned scenario;
    int skip_stopped;  // -1: not sent
    std::vector<std::string> ids;
  } rows[] = {
      {5, -1, {"6"}},
      {0, -1, {"5", "6"}},
      {5, 0, {"6", "7"}},
      {0, 1, {"5", "6"}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.scenario << " " << r.skip_stopped);
    z_command_c c = request(64);
    c.set_from_id(0);  // answered all the same
    if (r.scenario) c.data()->add_generic_value("ScenarioID", r.scenario);
    if (r.skip_stopped >= 0) c.data()->add_generic_value("skip_stopped", r.skip_stopped == 1);
    EXPECT_TRUE(run(c));
    EXPECT_EQ(names(item("AllSt"), "ScId"), r.ids);
    xml_item_c* all = item("AllSt");
    ASSERT_NE(all, nullptr);
    EXPECT_NE(all->find_attribute("Thr"), nullptr);
    EXPECT_NE(all->find_attribute("OpenFl"), nullptr);
    multi_scenario_stats_c read;
    // The item is also read with the class a client uses, so names and host index are checked
    // through the real reader and not only as attributes.
    EXPECT_TRUE(read.from_xml(all));
    for (const std::string& id : r.ids) {
      const auto* found = read.find_statistics(static_cast<uint32_t>(std::stoul(id)), 1);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(found->name, id == "5" ? "Five" : id == "6" ? "Six" : "Seven");
    }
  }
}

TEST_F(scenario_queries, ScenarioInfoDescribesARunningScenarioWithItsHostsInTreeOrder) {
  replicator_c* payroll = scenario(21, 1, scenario_stats_c::st_running, "Payroll");
  scenario(22, 1, scenario_stats_c::st_stop, "Stopped one");
  for (uint64_t h : {1, 2}) {
    ASSERT_TRUE(payroll->conf()->set_host_data(host_row::ip, h, vkf_value_c(("10.0.0." + std::to_string(h)).c_str())));
    ASSERT_TRUE(payroll->conf()->set_host_data(host_row::port, h, vkf_value_c(std::to_string(25000 + h).c_str())));
  }
  z_command_c c = request(97);
  c.data()->add_generic_value("ScenarioID", 21u);
  c.data()->add_generic_value("HostIndex", 1ull);
  EXPECT_TRUE(run(c));
  xml_item_c* s = item("Scenario");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->attribute_text("ScenarioName"), "Payroll");
  EXPECT_STREQ(s->attribute_text("ScenarioID"), "21");
  EXPECT_EQ(names(s, "HostIndex"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(names(s, "HostName"), (std::vector<std::string>{"master-host", "replica-host"}));
  // Where each listens, so that a client which reached a replica can name its master's engine.
  EXPECT_EQ(names(s, "IP"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(names(s, "Port"), (std::vector<std::string>{"25001", "25002"}));

  struct row_s {
    const char* what;
    int id;  // -1: not sent
    long long host;
    // Scenario 21 exists here under host 1 only, so asking for host 2 fails although the
    // configuration lists that host. The scenario id is echoed only when both values were sent.
    bool echoed;
  } rows[] = {{"not running", 22, 1, true}, {"no such host", 21, 2, true}, {"no id", -1, 1, false},
              {"no host", 21, -1, false}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    z_command_c q = request(97);
    if (r.id >= 0) q.data()->add_generic_value("ScenarioID", static_cast<unsigned>(r.id));
    if (r.host >= 0) q.data()->add_generic_value("HostIndex", static_cast<unsigned long long>(r.host));
    EXPECT_FALSE(run(q));
    EXPECT_EQ(item("Scenario"), nullptr);
    EXPECT_EQ(text("ScenarioID") != "<none>", r.echoed);
  }
}

TEST_F(scenario_queries, RewindStatusNeedsTheScenarioAndItsUndoJournal) {
  subsystem_doubles_c doubles;
  scenario(31, 2, scenario_stats_c::st_running);
  replicator_c* replica = scenario(32, 2, scenario_stats_c::st_running);
  // Only scenario 32 gets a journal executor. Scenario 31 runs without one, so it fails whatever
  // ratio is reported.
  replica->_journal_executor.reset(
      doubles.new_journal_executor(*replica, new_scenario_executor_delegate(*replica), *replica->conf(), 2, nullptr));
  struct row_s {
    unsigned id;
    int ratio;  // what the journal executor reports; below 0 it keeps no undo journals
    // The second row has an executor without undo journals, and the last names a scenario that
    // does not exist. All failures look alike to the caller: "Result" false and no status item.
    bool ok;
  } rows[] = {{31, 40, false}, {32, -1, false}, {32, 40, true}, {33, 40, false}};
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.id);
    doubles.rewind_ratio = r.ratio;
    z_command_c c = request(115);
    c.data()->add_generic_value("ScenarioID", r.id);
    c.data()->add_generic_value("HostIndex", 2ull);
    EXPECT_EQ(run(c), r.ok);
    EXPECT_EQ(result(), r.ok ? "true" : "false");
    xml_item_c* status = item("rewind_process_status");
    EXPECT_EQ(status != nullptr, r.ok);
    if (status) {
      EXPECT_STREQ(status->attribute_text("ratio"), "40");
    }
  }
  replica->_journal_executor.reset();  // before its double's owner goes
}

// ===== BmrGetStatus

namespace {
// A master engine's receiver of general commands whose BmrGetStatus answer
// the test writes; it keeps the requests it got.
struct master_script_s {
  // Guards the requests, which the listener's side appends while the test compares them. The test
  // writes answer_xml before the listener is created.
  std::mutex m;
  std::vector<std::string> requests;  // "count:id0,id1,..."
  std::string answer_xml;             // the answer's root, as text
};

class master_peer_c : public z_receiver_c {
 public:
  explicit master_peer_c(master_script_s& s) : z_receiver_c(1, z_connect_data_c::prod_management, 0, false), _s(s) {
    set_logon_gate(false);
  }
  // Shut down here and not left to the base, because once this destructor has ended a command
  // would no longer reach the override below or find _s.
  ~master_peer_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    // Cleared first, so that commands which are passed over leave no answer behind.
    if (answer) *answer = nullptr;
    if (command.is_answer() || !answer || command.get_type() != z_cmd::bmr_get_status) return true;
    std::lock_guard<std::mutex> l(_s.m);
    unsigned int count = 0;
    command.data()->get_generic_value("scenario_count", count);
    // Writes the request down as one text: two scenarios 7 and 8 asked by host 2 become "2:7,8
    // from 2". An id that was not sent is recorded as 0.
    std::string seen = std::to_string(count) + ":";
    for (unsigned int i = 0; i < count; ++i) {
      unsigned int id = 0;
      command.data()->get_generic_value(("ScenarioID" + std::to_string(i)).c_str(), id);
      seen += (i ? "," : "") + std::to_string(id);
    }
    _s.requests.push_back(seen + " from " + std::to_string(command.from_id()));
    *answer = command.create_answer(command.from_id());
    // The scripted text replaces the contents of the new answer, so the test decides its root item
    // and may send counts and children that do not fit together.
    if (*answer) (*answer)->data()->load_from_str(_s.answer_xml.c_str(), false, true);
    return true;
  }

 private:
  master_script_s& _s;
};

using master_listener_c = ha_test::scripted_engine_listener_c<master_peer_c, master_script_s>;

std::string attr(xml_item_c* item, const char* name) {
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? t : "<none>";
}
}  // namespace

TEST_F(scenario_queries, BmrStatusOnAMasterAnswersTheNamedScenariosStatistics) {
  replicator_c* restore = scenario(7, 2, scenario_stats_c::st_running, "Restore");
  // With this header scenario 7 is taken as the recovery scenario, the one that id 0 stands for.
  // The other two keep the header they were created with.
  restore->conf()->set_header(5, 0, 11, false);
  scenario(9, 1, scenario_stats_c::st_running, "Nine");
  scenario(10, 1, scenario_stats_c::st_running);  // the configuration names it "UnKnown"
  z_command_c c = request(120);
  c.set_from_id(3);
  // 0 names the recovery scenario; 55 is not on this host.
  const unsigned int named[] = {0, 9, 55, 10};
  c.data()->add_generic_value("scenario_count", 4u);
  for (unsigned int i = 0; i < 4; ++i) c.data()->add_generic_value(("ScenarioID" + std::to_string(i)).c_str(), named[i]);
  EXPECT_TRUE(run(c));
  xml_item_c* root = answer->data()->root();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name(), "stats_list");
  // Four were named and 55 is not on this host, so it is left out and the count says 3. The items
  // follow the order of the request, with 7 in the place of the 0.
  EXPECT_EQ(attr(root, "scenario_count"), "3");
  EXPECT_EQ(names(root, "ScId"), (std::vector<std::string>{"7", "9", "10"}));
  EXPECT_EQ(names(root, "scen_name"), (std::vector<std::string>{"Restore", "Nine", "UnKnown"}));
  EXPECT_EQ(names(root, "master_host_name"), (std::vector<std::string>{"master-host", "master-host", "master-host"}));
  // The host index in the items is the sender's, set to 3 above, and not the host under which the
  // scenarios were created.
  EXPECT_EQ(names(root, "HostIndex"), (std::vector<std::string>{"3", "3", "3"}));
  EXPECT_EQ(answer->data()->_find_generic_node(), nullptr);  // no "Gen", no "Result"
  // A count beyond what is named reads the missing values as 0.
  z_command_c more = request(120);
  // Only ScenarioID0 is sent, so ScenarioID1 reads as 0 and again stands for the recovery
  // scenario: the answer is 9, then 7.
  more.data()->add_generic_value("scenario_count", 2u);
  more.data()->add_generic_value("ScenarioID0", 9u);
  EXPECT_TRUE(run(more));
  EXPECT_EQ(names(answer->data()->root(), "ScId"), (std::vector<std::string>{"9", "7"}));
}

TEST_F(scenario_queries, BmrStatusOnTheRestoredMachineAsksEachMasterOnceAndPassesItsStatsOn) {
  z_command_c poll = request(120);
  // A "ScenarioID" without "scenario_count" is the poll of the restored machine. The same request
  // is sent several times below, each time after something around it has changed.
  poll.data()->add_generic_value("ScenarioID", 0u);
  // No recovery scenario: an empty list, never an error.
  scenario(4, 1, scenario_stats_c::st_running, "Forward");
  EXPECT_TRUE(run(poll));
  ASSERT_NE(answer->data()->root(), nullptr);
  EXPECT_STREQ(answer->data()->root()->name(), "stats_list");
  EXPECT_EQ(attr(answer->data()->root(), "scenario_count"), "0");
  EXPECT_EQ(answer->data()->root()->first_child_item(), nullptr);

  master_script_s script;
  // scenario_count 2 over three "Stats" and one other child: what is passed
  // over counts too, so only the first "Stats" and the second go.
  script.answer_xml =
      "<stats_list scenario_count=\"3\"><Stats ScId=\"7\"/><Other/><Stats ScId=\"8\"/><Stats ScId=\"99\"/>"
      "</stats_list>";
  // The first three children are gone through, as the answer's count says 3: "Stats" 7, "Other"
  // and "Stats" 8. "Other" is dropped, 99 is the fourth child and not reached, so two items are
  // passed on.
  master_listener_c master(script);
  ASSERT_TRUE(master.ok());
  for (uint32_t id : {7u, 8u}) {
    replicator_c* r = scenario(id, 2, scenario_stats_c::st_running);
    r->conf()->set_header(5, 0, 11, false);
    // Both scenarios name the same address and port for master host 1, which is why one request
    // for both ids is expected instead of two.
    ASSERT_TRUE(r->conf()->set_host_data(host_row::ip, uint64_t{1}, vkf_value_c("127.0.0.1")));
    ASSERT_TRUE(r->conf()->set_host_data(host_row::port, uint64_t{1}, vkf_value_c(std::to_string(master.port()).c_str())));
  }
  EXPECT_TRUE(run(poll));
  xml_item_c* root = answer->data()->root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(attr(root, "scenario_count"), "2");
  EXPECT_EQ(names(root, "ScId"), (std::vector<std::string>{"7", "8"}));
  {
    // The lock is held only inside this block. Kept during the next run, it would block the
    // listener when it records the following request.
    std::lock_guard<std::mutex> l(script.m);
    EXPECT_EQ(script.requests, (std::vector<std::string>{"2:7,8 from 2"}));
  }
  // The next poll goes over the same connection.
  EXPECT_TRUE(run(poll));
  EXPECT_EQ(attr(answer->data()->root(), "scenario_count"), "2");
  // One connection for two polls shows that the engine keeps the link to a master instead of
  // connecting anew.
  EXPECT_EQ(master.connections(), 1);
  // A master that cannot be reached leaves its scenarios out.
  master.stop();
  // The poll still succeeds and gives an empty list, so the caller sees no statistics rather than
  // an error while the master is away.
  EXPECT_TRUE(run(poll));
  EXPECT_EQ(attr(answer->data()->root(), "scenario_count"), "0");
}
