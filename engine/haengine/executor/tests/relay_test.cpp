// The authentication relay across real engine processes, each with its own
// host root, computer name and port: a client logged on at the first engine
// reaches the hosts of its scenarios through it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "engine_process.h"
#include "engine_tree.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "env_scope.h"
#include "platform/host_root.h"
#include "platform/sspi.h"
#include "test_kdc.h"
#include "text_files.h"
#include "ticket_logon.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

constexpr const char16_t* alice_pw16 = u"Relay-Pass-Word-31";
constexpr const char* alice_pw = "Relay-Pass-Word-31";

class relay : public host_root_fixture {
 protected:
  // An engine on its own root, named by its computer name; scenario: the
  // text of its scenario 12 as host index host (none when empty), in its
  // configuration directory; with kdc alice is an engine user with full
  // rights who logs on through it (the engine's service name in *spn).
  ha_test::process_c start(const std::string& name, uint16_t port, const std::string& scenario = "", int host = 0,
                           test_kdc_c* kdc = nullptr, std::string* spn = nullptr) {
    const std::string root = _root + "/" + name;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/services").c_str(), 0755);
    write_file(root + "/services/backend", "standin\n");
    write_file(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\n");
    write_file(root + "/mess.txt", read_file(PROJECT_MESS_TXT));
    if (!scenario.empty()) {
      const std::string dir = root + "/config_" + std::to_string(port);
      ::mkdir(dir.c_str(), 0755);
      write_file(dir + "/12_" + std::to_string(host) + ".vkf", scenario);
    }
    plat::set_host_root(root);
    plat::domain_config_s c;
    c.computer = name;
    c.dns_host = name + ".test";
    EXPECT_TRUE(plat::set_domain_config(c));
    std::vector<std::string> env;
    if (kdc) {
      EXPECT_EQ(plat::net_user_add(nullptr, u"alice", alice_pw16, plat::UF_NORMAL_ACCOUNT), 0u);
      EXPECT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
      EXPECT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), 0u);
      *spn = plat::engine_spn(port);
      EXPECT_TRUE(kdc->add_service(*spn, plat::engine_key_table_path()));
      env.push_back("KRB5CCNAME=FILE:" + kdc->dir() + "/" + name + ".ccache");
    }
    plat::set_host_root(_root);
    ha_test::launch_s launch;
    launch.program = HAENGINE_PATH;
    launch.args = {"-p", std::to_string(port)};
    launch.root = root;
    launch.env = env;
    return ha_test::start_engine(launch);
  }
  // alice logs on with her ticket at the engine the sender is connected to.
  int32_t log_on(z_sender_c& sender, test_kdc_c& kdc, const std::string& spn) {
    return ha_test::ticket_logon(sender, kdc, "alice", alice_pw, spn);
  }
  // The target query, routed through the hops in order; false when the
  // answer came back empty. *code: its "ret_code" (0 when none).
  bool ask(z_sender_c& sender, const std::vector<uint16_t>& hops, uint64_t id, uint64_t* answered_id,
           unsigned* code = nullptr) {
    z_command_c request(z_cmd::authentication, 'R', 1);
    request.set_id(id);
    request.data()->add_generic_value("Type", 2);
    request.data()->add_generic_value("auth_id", 9ull);
    if (!hops.empty()) {
      xml_item_c* gen = request.data()->_get_generic_node();
      auto* tree = new xml_item_c("routing_tree");
      request.data()->add_child(tree, gen, true);
      xml_item_c* parent = tree;
      for (uint16_t port : hops) {
        auto* next = new xml_item_c("next_host");
        next->set_attribute("host_ip", 0x7F000001u);
        next->set_attribute("host_port", static_cast<unsigned>(port));
        next->set_attribute("host_name", "peer");
        request.data()->add_child(next, parent, true);
        parent = next;
      }
    }
    z_command_c answer;
    EXPECT_EQ(sender.send_command_sync(request, &answer), zknet_ok);
    if (answered_id) *answered_id = answer.id();
    if (code) {
      *code = 0;
      answer.data()->get_generic_value("ret_code", *code);
    }
    // The target query's answer carries the host's system "ID".
    return answer.data()->get_generic_value("ID");
  }
  // The trace lines of an engine's run that hold the text.
  size_t traced(const std::string& name, const std::string& text) {
    std::istringstream lines(ha_test::read_folder_text(_root + "/" + name + "/log"));
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace

TEST_F(relay, TheLastHostAnswersAndItsAnswerComesBackThroughEveryHop) {
  const uint16_t pa = ha_test::free_port(), pb = ha_test::free_port(), pc = ha_test::free_port();
  const uint16_t nobody = ha_test::free_port(), stranger = ha_test::free_port();
  // A's scenario: A, its replicas B and one that is down, B's replica C.
  using ha_test::local_node;
  const std::string tree = local_node(
      1, pa, "C:/data", "", local_node(2, pb, "C:/data", "", local_node(3, pc, "C:/data")) + local_node(4, nobody, "C:/data"));
  const std::string scenario = ha_test::scenario_file({.id = 12, .name = "S12"}, "", tree);
  test_kdc_c kdc;
  ASSERT_TRUE(kdc.start("HA.TEST"));
  ASSERT_TRUE(kdc.add_user("alice", alice_pw));
  std::string spn;
  ha_test::process_c a = start("HOSTA", pa, scenario, 1, &kdc, &spn);
  ASSERT_TRUE(a.ready()) << a.failure();
  ha_test::process_c b = start("HOSTB", pb, scenario, 2);
  ASSERT_TRUE(b.ready()) << b.failure();
  ha_test::process_c c = start("HOSTC", pc);
  ASSERT_TRUE(c.ready()) << c.failure();
  // An engine of this deployment that no scenario of A names.
  ha_test::process_c s = start("STRANGER", stranger);
  ASSERT_TRUE(s.ready()) << s.failure();

  z_sender_c sender(3, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  ASSERT_EQ(sender.connect(0x7F000001, pa, cd, nullptr, nullptr, true, false), zknet_ok);
  uint64_t id = 0;
  unsigned code = 0;
  // Answered here without a logon; passed on only after one.
  EXPECT_TRUE(ask(sender, {}, 7001, &id));
  EXPECT_EQ(id, 7001u);
  EXPECT_FALSE(ask(sender, {pb, pc}, 7000, &id, &code));
  EXPECT_EQ(id, 7000u);
  EXPECT_EQ(code, 5u);
  ASSERT_EQ(log_on(sender, kdc, spn), 3);
  EXPECT_TRUE(ask(sender, {pb, pc}, 7002, &id));
  EXPECT_EQ(id, 7002u);
  // A hop whose port is 0 answers at the hop before it.
  EXPECT_TRUE(ask(sender, {pb, 0}, 7003, &id));
  // An unreachable next host leaves the answer empty; the engine serves on.
  EXPECT_FALSE(ask(sender, {pb, nobody}, 7004, &id));
  EXPECT_EQ(id, 7004u);
  // A host of no scenario of A's is never dialled.
  EXPECT_FALSE(ask(sender, {stranger}, 7007, &id, &code));
  EXPECT_EQ(code, 5u);
  // Without C the route to it ends empty at B, which still answers itself.
  EXPECT_EQ(c.stop(), 0) << c.output();
  EXPECT_FALSE(ask(sender, {pb, pc}, 7005, &id));
  EXPECT_TRUE(ask(sender, {pb}, 7006, &id));
  EXPECT_EQ(id, 7006u);
  sender.duplex()->disconnect();
  for (ha_test::process_c* e : {&a, &b, &s}) EXPECT_EQ(e->stop(), 0) << e->output();
  // Each engine authenticated only what ended with it: A one query, B two, C one.
  EXPECT_EQ(traced("HOSTA", "_spn_string is"), 1u);
  EXPECT_EQ(traced("HOSTB", "_spn_string is"), 2u);
  EXPECT_EQ(traced("HOSTC", "_spn_string is"), 1u);
  EXPECT_EQ(traced("STRANGER", "Received connection from"), 0u);
  EXPECT_EQ(traced("HOSTA", "The authentication relay needs a logon with full rights"), 1u);
  EXPECT_EQ(traced("HOSTA", "The authentication relay reaches only the hosts of this engine"), 1u);
}
