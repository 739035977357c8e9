// A management client against a real engine: it logs on, then asks the host
// queries over the same connection; the manager's address it leaves comes
// back on the engine's local trace-control line.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "engine_process.h"
#include "host_root_fixture.h"
#include "network_services/net_info.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "oci_sim/oci_catalogue.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "platform/sspi.h"
#include "platform/volumes.h"
#include "recorded_copy.h"
#include "reg_value_fixture.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "test_kdc.h"
#include "text_files.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/string_list.h"

namespace {

constexpr const char16_t* mgmt_alice_pw16 = u"Mgmt-Pass-Word-58";
constexpr const char* mgmt_alice_pw = "Mgmt-Pass-Word-58";

std::string mgmt_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void mgmt_write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The private KDC points these at its folder; they are put back afterwards.
class kerberos_env_c {
 public:
  kerberos_env_c() {
    for (const char* name : names)
      if (const char* v = std::getenv(name)) _saved.emplace_back(name, v);
  }
  ~kerberos_env_c() {
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : _saved) setenv(name.c_str(), value.c_str(), 1);
  }
  kerberos_env_c(const kerberos_env_c&) = delete;
  kerberos_env_c& operator=(const kerberos_env_c&) = delete;

 private:
  static constexpr const char* names[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHEDIR"};
  std::vector<std::pair<std::string, std::string>> _saved;
};

// One line to the engine's trace-control port, and what comes back before it closes.
std::string trace_control_line(uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<no socket>";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 30000) > 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The item of that name under the answer's generic node; null when it has none.
xml_item_c* answer_item(z_command_c& answer, const char* name) {
  for (xml_item_c* i = answer.data()->_find_generic_node()->first_child_item(); i; i = i->next_sibling_item())
    if (i->name_equals(name)) return i;
  return nullptr;
}

// vCenter as its installer leaves it on the engine's host: the key, its
// database on another host, and the stub as vpxd.exe.
void mgmt_vcenter_value(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
  ASSERT_TRUE(ha_test::reg_put(key.c_str(), name.c_str(), plat::REG_SZ, value.c_str(),
                               uint32_t((value.size() + 1) * 2)));
}
void mgmt_install_vcenter(const std::string& root) {
  const std::u16string key = u"SOFTWARE\\VMware, Inc.\\VMware VirtualCenter";
  for (const auto& [name, value] : std::vector<std::pair<std::u16string, std::u16string>>{
           {u"InstalledVersion", u"5.0.0"},
           {u"InstallPath", u"C:\\VMware\\"},
           {u"heartbeatPort", u"902"},
           {u"HttpProxyPort", u"80"},
           {u"HttpsProxyPort", u"443"}})
    mgmt_vcenter_value(key, name, value);
  mgmt_vcenter_value(key + u"\\DB", u"1", u"VCDB");
  mgmt_vcenter_value(key + u"\\DB", u"2", u"vpxuser");
  mgmt_vcenter_value(key + u"\\DB", u"3", u"Vc-Secret-17");
  mgmt_vcenter_value(key + u"\\DB", u"4", u"SQL Native Client");
  mgmt_vcenter_value(u"SOFTWARE\\ODBC\\ODBC.INI\\VCDB", u"Server", u"dbhost9\\VIM");
  mgmt_vcenter_value(u"SOFTWARE\\ODBC\\ODBC.INI\\VCDB", u"Database", u"VIM_VCDB");
  const std::string dir = root + "/drives/C/VMware";
  plat::make_dirs(dir);
  mgmt_write_file(dir + "/vpxd.exe", mgmt_read_file(VPXD_STUB_PATH));
  ASSERT_EQ(::chmod((dir + "/vpxd.exe").c_str(), 0755), 0);
  mgmt_write_file(dir + "/vpxd.exe.mode", "print VMware VirtualCenter 5.0.0\n");
}

class engine_management : public host_root_fixture {
 protected:
  // A KDC with alice, an engine user of this host.
  void add_alice() {
    ASSERT_TRUE(kdc.start("HA.TEST"));
    ASSERT_TRUE(kdc.add_user("alice", mgmt_alice_pw));
    plat::domain_config_s c;
    c.computer = "ENGINE";
    c.dns_host = "engine.test";
    ASSERT_TRUE(plat::set_domain_config(c));
    ASSERT_EQ(plat::net_user_add(nullptr, u"alice", mgmt_alice_pw16, plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
    ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), 0u);
  }
  // alice, in the engine users group, logs on with her ticket.
  void log_on(z_sender_c& sender, const std::string& spn) {
    const std::string ccache = "FILE:" + kdc.dir() + "/alice.ccache";
    ASSERT_TRUE(kdc.kinit("alice", mgmt_alice_pw, ccache));
    setenv("KRB5CCNAME", ccache.c_str(), 1);
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, nullptr, nullptr));
    z_command_c logon(z_cmd::authentication, 'R', 1);
    logon.data()->add_generic_value("auth_id", 1ull);
    ASSERT_TRUE(client.authorize_start(logon.data(), spn.c_str()));
    for (int i = 0; i < 4; ++i) {
      z_command_c reply;
      ASSERT_EQ(sender.send_command_sync(logon, &reply), zknet_ok);
      authentication_server_c::response_s r;
      r.load_from_xml_tree(reply.data());
      bool more = false;
      char text[4096] = {};
      if (!client.authorize_continue(&r, logon.data(), &more, text) || !more) break;
    }
    ASSERT_EQ(client.granted_level(), 3);
  }
  // An engine on the port, its service key known to the KDC.
  ha_test::process_c launch_engine(uint16_t port, const std::vector<std::string>& env = {}) {
    EXPECT_TRUE(kdc.add_service(plat::engine_spn(port), plat::engine_key_table_path()));
    ha_test::launch_s launch;
    launch.program = HAENGINE_PATH;
    launch.args = {"-p", std::to_string(port)};
    launch.root = _root;
    launch.env = {"KRB5CCNAME=FILE:" + kdc.dir() + "/engine.ccache"};
    launch.env.insert(launch.env.end(), env.begin(), env.end());
    return ha_test::start_engine(launch);
  }
  static auto connect(z_sender_c& sender, uint16_t port) {
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    return sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false);
  }
  kerberos_env_c restored;
  test_kdc_c kdc;
};

}  // namespace

TEST_F(engine_management, ALoggedOnClientAsksTheHostQueriesOverOneConnection) {
  add_alice();
  if (HasFatalFailure()) return;
  ::mkdir((_root + "/services").c_str(), 0755);
  mgmt_write_file(_root + "/services/backend", "standin\n");
  mgmt_write_file(_root + "/haengine.tlog", "LogDirectoryName " + _root + "/log\n");
  mgmt_write_file(_root + "/mess.txt", mgmt_read_file(PROJECT_MESS_TXT));
  put("hello.txt", "x");
  plat::make_dirs(host("folder"));
  plat::make_dirs(_root + "/d/data/repl");
  mgmt_write_file(_root + "/volumes.cfg", "C: = drives/C\nD: = d\n");
  // The host's services: a driver, a disabled one, one that refuses full
  // access and one that refuses even the query.
  struct service_s {
    const char* name;
    uint32_t type, start, granted;
  } host_services[] = {
      {"Beta", plat::scm::SERVICE_WIN32_OWN_PROCESS, plat::scm::SERVICE_DEMAND_START, plat::scm::SERVICE_ALL_ACCESS},
      {"Alpha", plat::scm::SERVICE_WIN32_SHARE_PROCESS, plat::scm::SERVICE_AUTO_START, plat::scm::SERVICE_ALL_ACCESS},
      {"Drv", plat::scm::SERVICE_KERNEL_DRIVER, plat::scm::SERVICE_SYSTEM_START, plat::scm::SERVICE_ALL_ACCESS},
      {"Gamma", plat::scm::SERVICE_WIN32_OWN_PROCESS, plat::scm::SERVICE_DISABLED, plat::scm::SERVICE_ALL_ACCESS},
      {"Locked", plat::scm::SERVICE_WIN32_OWN_PROCESS, plat::scm::SERVICE_AUTO_START,
       plat::scm::SERVICE_QUERY_CONFIG | plat::scm::SERVICE_QUERY_STATUS},
      {"Secret", plat::scm::SERVICE_WIN32_OWN_PROCESS, plat::scm::SERVICE_AUTO_START, 0},
  };
  for (const service_s& s : host_services) {
    plat::scm::service_config_s sc;
    sc.name = s.name;
    sc.display_name = std::string(s.name) + " service";
    sc.command_line = "\"/opt/svc\"";
    sc.service_type = s.type;
    sc.start_type = s.start;
    sc.granted_access = s.granted;
    sc.description = std::string(s.name) == "Beta" ? "" : std::string("about ") + s.name;
    sc.account = ".\\svc";
    ASSERT_TRUE(plat::scm::create_service(sc)) << s.name;
  }
  ASSERT_TRUE(plat::scm::set_start_script("Alpha", {0, 0}));
  ASSERT_TRUE(plat::scm::start_service("Alpha", {}));

  const uint16_t port = ha_test::free_port();
  const std::string spn = plat::engine_spn(port);
  ha_test::process_c engine = launch_engine(port);
  ASSERT_TRUE(engine.ready()) << engine.failure();

  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  ASSERT_EQ(connect(sender, port), zknet_ok);
  auto ask = [&](z_command_c& request) {
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(request, &answer), zknet_ok);
    return std::make_unique<z_command_c>(answer);
  };

  log_on(sender, spn);
  if (HasFatalFailure()) return;

  {
    z_command_c drives(z_cmd::get_drives, 'R', 1);
    auto a = ask(drives);
    xml_item_c* list = answer_item(*a, "file_list");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->attribute_text("request_flag"), "1");
    std::vector<std::string> names;
    for (xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item()) names.push_back(e->attribute_text("name"));
    EXPECT_EQ(names, (std::vector<std::string>{"C:/", "D:/"}));
  }
  {
    z_command_c files(z_cmd::get_file_list, 'R', 1);
    files.data()->add_generic_value("Directory", "C:/");
    files.data()->add_generic_value("Reason", 6u);
    auto a = ask(files);
    xml_item_c* list = answer_item(*a, "file_list");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item())
      names.push_back(std::string(e->attribute_text("name")) + " " + e->attribute_text("type"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder dir", "hello.txt file"}));
  }
  std::string sealed_password, sealed_id;
  {
    // The credential as the management side seals it: the id under the
    // deployment's key, the password under the id.
    const std::string id = "fedcba9876543210fedcba9876543210";
    unsigned char transport[plat::protected_value_key_size];
    ASSERT_TRUE(plat::protected_value_first_key(transport));
    utl_stream_c sid, spw;
    ASSERT_TRUE(utl_stream_c(id.c_str(), id.size()).encrypt_to_base64(sid, transport));
    unsigned char key[32];
    std::memcpy(key, id.data(), sizeof key);
    ASSERT_TRUE(utl_stream_c(mgmt_alice_pw, std::strlen(mgmt_alice_pw)).encrypt_to_base64(spw, key));
    sealed_id = sid.c_str();
    sealed_password = spw.c_str();
    z_command_c info(z_cmd::get_host_engine_information, 'R', 1);
    info.data()->add_generic_value("unique_id", sealed_id.c_str());
    info.data()->add_generic_value("credential", ("alice:" + sealed_password).c_str());
    ptr_string_list_c roots;
    roots.append("D:\\data\\repl", string_list_c::marker);
    info.data()->add_generic_value("RootDirPath", roots);
    auto a = ask(info);
    utl_stream_c version;
    EXPECT_TRUE(a->data()->get_generic_value("engine_version", version));
    EXPECT_STREQ(version.c_str(), "16.5.7.4795");
    bool permission = true;
    EXPECT_TRUE(a->data()->get_generic_value("has_permission", permission));
    EXPECT_FALSE(permission);
  }
  {
    z_command_c services(z_cmd::get_service_list, 'R', 1);
    auto a = ask(services);
    xml_item_c* list = answer_item(*a, "ServiceList");
    ASSERT_NE(list, nullptr);
    std::vector<std::string> rows;
    for (xml_item_c* e = list->first_child_item(); e; e = e->next_sibling_item()) {
      std::string row = e->name();
      for (const char* attr : {"name", "display_name", "status", "start_type", "desc", "logon", "can_access",
                               "is_managed"})
        row += std::string("|") + e->attribute_text(attr);
      rows.push_back(row);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "Service|Alpha|Alpha service|Running|Automatic|about Alpha|.\\svc|true|false",
                        "Service|Beta|Beta service|Stopped|Manual||.\\svc|true|false",
                        "Service|Locked|Locked service|Stopped|Automatic|about Locked|.\\svc|false|false",
                    }));
  }
  {
    z_command_c manager(z_cmd::set_manager_data, 'R', 1);
    manager.data()->add_generic_value("Type", "https");
    manager.data()->add_generic_value("IpString", "10.1.2.3");
    manager.data()->add_generic_value("Port", "443");
    ask(manager);
  }
  sender.duplex()->disconnect();
  EXPECT_EQ(trace_control_line(port, "!!\n").find("https://10.1.2.3:443"), 0u);
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  kdc.stop();

  // Nothing of the credential reached the engine's trace.
  const std::string log = ha_test::read_folder_text(_root + "/log");
  EXPECT_NE(log.find("The user has no permission to access the root directory D:\\data\\repl"), std::string::npos);
  for (const std::string& secret : {std::string(mgmt_alice_pw), sealed_password, sealed_id})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Copies of the four kinds a scenario leaves, listed, mounted, unmounted and
// deleted by a logged-on client.
TEST_F(engine_management, TheHostsShadowCopiesThroughAManagementConnection) {
  add_alice();
  if (HasFatalFailure()) return;
  mgmt_write_file(_root + "/mess.txt", mgmt_read_file(PROJECT_MESS_TXT));
  mgmt_write_file(_root + "/volumes.cfg", "C: = drives/C\n");
  mgmt_write_file(_root + "/volume_facts.cfg", "C: vss=software\n");
  plat::make_dirs(_root + "/vss");
  plat::make_dirs(host("data"));
  plat::make_dirs(host("mnt"));
  put("data/a.txt", "at the copy");
  sys_info_n::set_os_ver(1001);
  ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  // The engine's database is beside the program: the host root.
  mgmt_write_file(_root + "/snap.cfg", "SnapshotDBPath = " + _root + "\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/snap.cfg").c_str(), nullptr, true));
  const std::string db = _root + "/snap_db";
  auto take = [](uint32_t type) { return ha_test::recorded_copy(12, type); };
  const std::string suspend = take(0x2), ar = take(0x4), sync = take(0x10), user = take(0x100);
  mgmt_write_file(host("data/a.txt"), "after the copy");
  auto mount_point = [&](const std::string& id) {
    snapshot_info_s rec;
    EXPECT_TRUE(rec.load(db.c_str(), (id + ".xml").c_str())) << id;
    return rec.mount_point;
  };
  auto has_record = [&](const std::string& id) { return ::access((db + "/" + id + ".xml").c_str(), F_OK) == 0; };

  const uint16_t port = ha_test::free_port();
  const std::string spn = plat::engine_spn(port);
  ha_test::process_c engine = launch_engine(port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  ASSERT_EQ(connect(sender, port), zknet_ok);
  log_on(sender, spn);
  if (HasFatalFailure()) return;
  // -1: no "Result" at all.
  auto ask = [&](int32_t type, std::initializer_list<std::pair<const char*, std::string>> values,
                 std::vector<std::string>* listed = nullptr) {
    z_command_c request(type, 'R', 1);
    for (const auto& [name, value] : values) request.data()->add_generic_value(name, value.c_str());
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(request, &answer), zknet_ok);
    bool r = false;
    const int result = answer.data()->get_generic_value("Result", r) ? int(r) : -1;
    xml_item_c* root = answer.data()->root();
    for (xml_item_c* i = root ? root->first_child_item() : nullptr; listed && i; i = i->next_sibling_item())
      if (i->name_equals("SnLst"))
        for (xml_item_c* e = i->first_child_item(); e; e = e->next_sibling_item())
          listed->push_back(e->attribute_text("SnId"));
    return result;
  };
  std::vector<std::string> listed, want = {suspend, ar, user};
  EXPECT_EQ(ask(z_cmd::get_vss_snapshots_info, {}, &listed), 1);
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  EXPECT_EQ(ask(z_cmd::mount_vss_snapshot, {{"ID", ar}, {"Directory", "C:\\mnt"}}), 1);
  EXPECT_EQ(mount_point(ar), "C:\\mnt");
  std::string seen;
  ASSERT_TRUE(plat::map_engine_path("C:\\mnt\\data\\a.txt", &seen, false));
  EXPECT_EQ(mgmt_read_file(seen), "at the copy");
  EXPECT_EQ(ask(z_cmd::unmount_vss_snapshot, {{"ID", ar}}), 1);
  EXPECT_EQ(mount_point(ar), "");
  EXPECT_EQ(ask(z_cmd::mount_vss_snapshot, {{"ID", user}, {"Directory", "C:\\mnt"}}), 1);
  EXPECT_EQ(ask(z_cmd::delete_vss_snapshot, {{"ID", user}}), 1);
  EXPECT_FALSE(has_record(user));
  const std::string before = mgmt_read_file(db + "/" + suspend + ".xml");
  EXPECT_EQ(ask(z_cmd::expose_vss_snapshot, {{"ID", suspend}, {"Directory", "C:\\mnt"}}), -1);
  EXPECT_EQ(ask(z_cmd::mount_vss_snapshot, {{"ID", "../" + suspend}, {"Directory", "C:\\mnt"}}), 0);
  EXPECT_EQ(mgmt_read_file(db + "/" + suspend + ".xml"), before);
  sender.duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();

  std::vector<shadow_copy_summary_s> left;
  ASSERT_TRUE(vss_requestor_c::query_all_snapshots(&left));
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(has_record(sync));
}

// The network information of the engine's host, as a peer engine asks it: the
// answer's "NetInfo" reads back whole with the host's names and its adapter.
TEST_F(engine_management, NetworkInformationComesFromTheEnginesHost) {
  add_alice();
  if (HasFatalFailure()) return;
  ::mkdir((_root + "/services").c_str(), 0755);
  mgmt_write_file(_root + "/services/backend", "standin\n");
  mgmt_write_file(_root + "/mess.txt", mgmt_read_file(PROJECT_MESS_TXT));
  plat::make_dirs(_root + "/network");
  mgmt_write_file(_root + "/network/adapters.cfg", "[3]\nNetConnectionID = Public\nInterface = lo\n");
  const uint16_t port = ha_test::free_port();
  const std::string spn = plat::engine_spn(port);
  ha_test::process_c engine = launch_engine(port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  ASSERT_EQ(connect(sender, port), zknet_ok);
  log_on(sender, spn);
  if (HasFatalFailure()) return;
  z_command_c request(z_cmd::get_net_info, 'R', 1);
  request.data()->add_generic_value("IpString", "127.0.0.1");
  z_command_c answer;
  ASSERT_EQ(sender.send_command_sync(request, &answer), zknet_ok);
  xml_item_c* item = answer_item(answer, "NetInfo");
  ASSERT_NE(item, nullptr);
  net_info_c info;
  ASSERT_TRUE(info.from_xml(item));
  EXPECT_EQ(info.netbios_name(), "ENGINE");
  EXPECT_EQ(info.host_name(), "engine.test");
  ASSERT_EQ(info.adapters().size(), 1u);
  EXPECT_EQ(info.adapters()[0]->name, "Public");
  EXPECT_EQ(info.adapters()[0]->index, 3u);
  EXPECT_TRUE(info.is_ip_present(0x7F000001u));
  sender.duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  kdc.stop();
}

// The discovery commands: an application without a discoverer and the
// automatic configuration this engine lacks answer false with their own
// texts; IIS, SQL Server and vCenter keep the base "installed" answer,
// Exchange looks for its keys; the SQL discoverer finds no instance on this
// host; the management service's discoverer reads its installation, locked
// by the request's product, which defaults to Type; vCenter, installed with
// its database on another host, answers its tree.
TEST_F(engine_management, DiscoveryCommandsAnswerWithAndWithoutDiscoverers) {
  add_alice();
  if (HasFatalFailure()) return;
  mgmt_write_file(_root + "/mess.txt", mgmt_read_file(PROJECT_MESS_TXT));
  mgmt_install_vcenter(_root);
  if (HasFatalFailure()) return;
  const uint16_t port = ha_test::free_port();
  ha_test::process_c engine = launch_engine(port, {"ALLUSERSPROFILE=C:\\ProgramData"});
  ASSERT_TRUE(engine.ready()) << engine.failure();
  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  ASSERT_EQ(connect(sender, port), zknet_ok);
  log_on(sender, plat::engine_spn(port));
  if (HasFatalFailure()) return;
  auto ask = [&](z_command_c& request) {
    auto answer = std::make_unique<z_command_c>();
    EXPECT_EQ(sender.send_command_sync(request, answer.get()), zknet_ok);
    return answer;
  };
  auto text_of = [](z_command_c& answer, const char* name) {
    utl_stream_c t;
    return answer.data()->get_generic_value(name, t) ? std::string(t.c_str()) : std::string("(absent)");
  };
  auto result_of = [](z_command_c& answer) {
    bool r = true;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", r));
    return r;
  };

  const struct {
    int type;
    bool installed;
    const char* reason;
  } checks[] = {{0, false, "(absent)"},
                {4, true, "(absent)"},
                {5, true, "(absent)"},
                {1, false, "MS Exchange does not install on this machine."},
                {6, false, "The management service is not installed on the Replica"}};
  for (const auto& c : checks) {
    SCOPED_TRACE(c.type);
    z_command_c installed(z_cmd::check_if_cs_installed, 'R', 1);
    installed.data()->add_generic_value("Type", c.type);
    auto a = ask(installed);
    EXPECT_EQ(result_of(*a), c.installed);
    EXPECT_EQ(text_of(*a, "Reason"), c.reason);
  }

  const struct {
    int type;
    bool topology;
    const char* named;
  } discoveries[] = {{3, false, "type DB2"}, {40, false, "type "}, {11, false, "type FullSystem"},
                     {11, true, "type FullSystem"}};
  std::string without_answer;
  for (const auto& d : discoveries) {
    SCOPED_TRACE(d.type);
    z_command_c request(z_cmd::autodiscovery, 'R', 1);
    request.data()->add_generic_value("Type", d.type);
    request.data()->add_generic_value("user_name", "sa");
    request.data()->add_generic_value("db_password", "Db-Secret-41");
    if (d.topology) request.data()->add_generic_value("discov_topology", true);
    auto a = ask(request);
    EXPECT_FALSE(result_of(*a));
    const std::string tree = text_of(*a, "AutodiscoveryTree");
    EXPECT_NE(tree.find("No application discovery is available for application " + std::string(d.named)),
              std::string::npos)
        << tree;
    if (d.type == 11 && !d.topology) without_answer = tree;
    if (d.topology) EXPECT_EQ(tree, without_answer);
  }
  // SQL Server on a host without its services: false and no tree, through both roads.
  for (bool topology : {false, true}) {
    z_command_c request(z_cmd::autodiscovery, 'R', 1);
    request.data()->add_generic_value("Type", 4);
    request.data()->add_generic_value("user_name", "sa");
    request.data()->add_generic_value("db_password", "Db-Secret-41");
    if (topology) request.data()->add_generic_value("discov_topology", true);
    auto a = ask(request);
    EXPECT_FALSE(result_of(*a));
    EXPECT_EQ(text_of(*a, "AutodiscoveryTree"), "");
  }
  // The management service installed: 80 true; 42 without Product is Type
  // (6, unlocked), with Product 1 locked.
  const std::u16string dir = u"C:\\CS\\";
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\QV\\Keldrane TDX\\Manager", u"Install_Dir", plat::REG_SZ, dir.c_str(),
                               uint32_t((dir.size() + 1) * 2)));
  plat::make_dirs(_root + "/drives/C/CS");
  mgmt_write_file(_root + "/drives/C/CS/engine.cfg", "x");
  {
    z_command_c installed(z_cmd::check_if_cs_installed, 'R', 1);
    installed.data()->add_generic_value("Type", 6);
    auto a = ask(installed);
    EXPECT_TRUE(result_of(*a));
  }
  for (int product : {-1, 1}) {
    SCOPED_TRACE(product);
    z_command_c request(z_cmd::autodiscovery, 'R', 1);
    request.data()->add_generic_value("Type", 6);
    if (product >= 0) request.data()->add_generic_value("Product", product);
    auto a = ask(request);
    EXPECT_TRUE(result_of(*a));
    const std::string tree = text_of(*a, "AutodiscoveryTree");
    EXPECT_NE(tree.find("name=\"engine.cfg\" type=\"file\" path=\"C:/CS/engine.cfg\""), std::string::npos) << tree;
    const std::string open = "change_state=\"True\"";
    EXPECT_EQ(tree.find(open) != std::string::npos, product < 0) << tree;
  }

  // vCenter keeps the base answer to the installation check.
  z_command_c vc_installed(z_cmd::check_if_cs_installed, 'R', 1);
  vc_installed.data()->add_generic_value("Type", 9);
  auto a = ask(vc_installed);
  EXPECT_TRUE(result_of(*a));
  z_command_c vc(z_cmd::autodiscovery, 'R', 1);
  vc.data()->add_generic_value("Type", 9);
  vc.data()->add_generic_value("db_name", "VIM_VCDB");
  vc.data()->add_generic_value("db_password", "Db-Secret-41");
  vc.data()->add_generic_value("reg_synchro", true);
  a = ask(vc);
  EXPECT_TRUE(result_of(*a));
  const std::string vc_tree = text_of(*a, "AutodiscoveryTree");
  for (const char* part : {"type=\"vc_server_root\"", "install_version=\"5.0.0\"", "type=\"reg_key_node\"",
                           "path=\"C:/ProgramData/Application Data/VMware/VMware VirtualCenter/vpxd.cfg\"",
                           "name=\"vCenter database (dbhost9\\VIM) - on another host, not protected from here\"",
                           "name=\"License server - (not configured)\"", "name=\"NEW_SQL\""})
    EXPECT_NE(vc_tree.find(part), std::string::npos) << part << "\n" << vc_tree;

  // A configuration without a relation document has nothing to do.
  z_command_c configure(z_cmd::autoconfig_replica_db, 'R', 1);
  a = ask(configure);
  EXPECT_TRUE(result_of(*a));
  EXPECT_EQ(text_of(*a, "Message"), "");
  sender.duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  EXPECT_EQ(engine.output().find("Db-Secret-41"), std::string::npos);
  EXPECT_EQ(engine.output().find("Vc-Secret-17"), std::string::npos);
  kdc.stop();
}

// The Oracle commands of a host: its instances as an "OraInstList" (none,
// then one installed), the installation check and single-database run of
// application index 2, and the tree of the instances a list names, each with
// its own credentials; no password in the engine's output.
TEST_F(engine_management, OracleCommandsListTheInstancesAndDiscoverTheirDatabases) {
  add_alice();
  if (HasFatalFailure()) return;
  mgmt_write_file(_root + "/mess.txt", mgmt_read_file(PROJECT_MESS_TXT));
  ::mkdir((_root + "/services").c_str(), 0755);
  mgmt_write_file(_root + "/services/backend", "standin\n");
  const uint16_t port = ha_test::free_port();
  ha_test::process_c engine = launch_engine(port);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  ASSERT_EQ(connect(sender, port), zknet_ok);
  log_on(sender, plat::engine_spn(port));
  if (HasFatalFailure()) return;
  auto ask = [&](z_command_c& request, const char* name, std::string& text) {
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(request, &answer), zknet_ok);
    utl_stream_c t;
    text = answer.data()->get_generic_value(name, t) ? t.c_str() : "(absent)";
    bool r = false;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", r));
    return r;
  };
  z_command_c list(z_cmd::get_oracle_instance_list, 'R', 1);
  std::string text;
  EXPECT_TRUE(ask(list, "AutodiscoveryTree", text));
  EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n<OraInstList/>\n");

  // An installation: registry, running service, home with its client and
  // the database's file and password file.
  auto reg = [](const std::string& path, const std::string& name, uint32_t type, const std::string& value) {
    plat::hkey_t h = nullptr;
    bool created = false;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, plat::utf8_to_utf16(path).c_str(),
                                   plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY, &h, &created),
              0u);
    const std::u16string n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_EQ(plat::reg_set_value(h, n.c_str(), type, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
    plat::reg_close_key(h);
  };
  reg("SOFTWARE\\ORACLE", "inst_loc", plat::REG_SZ, "C:\\Program Files\\Oracle\\Inventory");
  reg("SOFTWARE\\ORACLE\\KEY_OraDb10g_home1", "ORACLE_HOME", plat::REG_SZ, "C:\\oracle\\ora10");
  reg("SOFTWARE\\ORACLE\\KEY_OraDb10g_home1", "ORACLE_BASE", plat::REG_SZ, "C:\\oracle");
  reg("SOFTWARE\\ORACLE\\KEY_OraDb10g_home1", "ORA_ORCL_AUTOSTART", plat::REG_EXPAND_SZ, "TRUE");
  ASSERT_TRUE(plat::scm::create_service({"OracleServiceorcl", "Oracle orcl", "C:\\oracle\\ora10\\BIN\\ORACLE.EXE ORCL"}));
  ASSERT_TRUE(plat::scm::start_service("OracleServiceorcl", {}));
  const std::string home = host("oracle/ora10");
  ASSERT_TRUE(ocisim::install_client(home));
  {
    ocisim::database_c db(home, "orcl");
    ASSERT_TRUE(db.add_user("system", "Ora-Secret-58"));
    ASSERT_TRUE(db.exec("insert into v_instance values('orcl', '10.2');"
                        "insert into v_parameter values('compatible', '10.2.0');"
                        "insert into v_tablespace values(0, 'SYSTEM');"
                        "insert into v_datafile values(1, 'C:\\oradata\\system01.dbf', 0);"
                        "insert into v_database values('NOARCHIVELOG', 'NO');"));
  }
  put("oracle/ora10/database/PWDorcl.ora", "pwd");
  EXPECT_TRUE(ask(list, "AutodiscoveryTree", text));
  EXPECT_NE(text.find("<OraInst SID=\"orcl\" checked=\"true\" status=\"true\" service_name=\"orcl\" "
                      "home_path=\"c:/oracle/ora10\""),
            std::string::npos)
      << text;

  const struct {
    const char* list;
    bool result;
    const char* holds;
  } discoveries[] = {
      {"<?xml version=\"1.0\"?><Outer><Other SID=\"x\"/><OraInstList><Note/>"
       "<OraInst SID=\"orcl\" checked=\"true\" status=\"true\" service_name=\"orcl\" user_name=\"system\" "
       "password=\"Ora-Secret-58\"/></OraInstList></Outer>",
       true, "<dbobj name=\"SYSTEM\" type=\"tbs\""},
      {"<OraInstList><Orainst SID=\"orcl\" checked=\"true\"/></OraInstList>", false,
       "<dbobj name=\"Oracle\" type=\"db_root\" checked=\"True\" change_state=\"True\" visible=\"True\" bs=\"-1\"/>"},
      {"password=\"Ora-Secret-58\" is no XML", false,
       "<dbobj name=\"Oracle\" type=\"db_root\" checked=\"True\" change_state=\"True\" visible=\"True\" bs=\"-1\"/>"},
  };
  // The discoverer of application index 2 keeps the base answer of the
  // installation check; its single-database run answers through 42.
  z_command_c installed(z_cmd::check_if_cs_installed, 'R', 1);
  installed.data()->add_generic_value("Type", 2);
  EXPECT_TRUE(ask(installed, "Reason", text));
  EXPECT_EQ(text, "(absent)");
  z_command_c single(z_cmd::autodiscovery, 'R', 1);
  single.data()->add_generic_value("Type", 2);
  single.data()->add_generic_value("db_name", "dbhost/orcl");
  single.data()->add_generic_value("user_name", "system");
  single.data()->add_generic_value("db_password", "Ora-Secret-58");
  EXPECT_TRUE(ask(single, "AutodiscoveryTree", text));
  EXPECT_NE(text.find("<dbobj name=\"SYSTEM\" type=\"tbs\""), std::string::npos) << text;
  for (const auto& d : discoveries) {
    SCOPED_TRACE(d.list);
    z_command_c request(z_cmd::oracle_db_autodiscovery, 'R', 1);
    request.data()->add_generic_value("OraInstList", d.list);
    request.data()->add_generic_value("Product", 1);
    EXPECT_EQ(ask(request, "AutodiscoveryTree", text), d.result);
    EXPECT_NE(text.find(d.holds), std::string::npos) << text;
  }
  sender.duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  EXPECT_EQ(engine.output().find("Ora-Secret-58"), std::string::npos);
  // Nor in anything the engine wrote (the database's own file keeps its users).
  namespace fs = std::filesystem;
  std::string holding;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->symlink_status(kind).type() != fs::file_type::regular || it->path().extension() == ".ocisim") continue;
    if (ha_test::read_text(it->path().string()).find("Ora-Secret-58") != std::string::npos)
      holding += it->path().string() + "\n";
  }
  EXPECT_EQ(holding, "");
}
