// The authentication relay across real engine processes, each with its own
// host root, computer name and port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_process.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "test_process.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"

// Engines and their connections outlive a test's objects.
HA_TEST_OWN_PROCESS(relay);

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

class relay : public host_root_fixture {
 protected:
  // An engine on its own root, named by its computer name.
  ha_test::process_c start(const std::string& name, uint16_t port) {
    const std::string root = _root + "/" + name;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/services").c_str(), 0755);
    write_file(root + "/services/backend", "standin\n");
    write_file(root + "/haengine.tlog", "LogDirectoryName " + root + "/log\n");
    write_file(root + "/mess.txt", read_file(PROJECT_MESS_TXT));
    plat::set_host_root(root);
    plat::domain_config_s c;
    c.computer = name;
    c.dns_host = name + ".test";
    EXPECT_TRUE(plat::set_domain_config(c));
    plat::set_host_root(_root);
    ha_test::launch_s launch;
    launch.program = HAENGINE_PATH;
    launch.args = {"-p", std::to_string(port)};
    launch.root = root;
    return ha_test::start_engine(launch);
  }
  // The target query, routed through the hops in order; false when the
  // answer came back empty.
  bool ask(z_sender_c& sender, const std::vector<uint16_t>& hops, uint64_t id, uint64_t* answered_id) {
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
    // The target query's answer carries the host's system "ID".
    return answer.data()->get_generic_value("ID");
  }
  // The trace lines of an engine's run that hold the text.
  size_t traced(const std::string& name, const std::string& text) {
    const std::string cmd = "cat '" + _root + "/" + name + "/log/'* 2>/dev/null | grep -c '" + text + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[32] = "";
    if (p) {
      if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
      ::pclose(p);
    }
    return std::strtoul(buf, nullptr, 10);
  }
};

}  // namespace

TEST_F(relay, TheLastHostAnswersAndItsAnswerComesBackThroughEveryHop) {
  const uint16_t pa = ha_test::free_port(), pb = ha_test::free_port(), pc = ha_test::free_port();
  ha_test::process_c a = start("HOSTA", pa);
  ASSERT_TRUE(a.ready()) << a.failure();
  ha_test::process_c b = start("HOSTB", pb);
  ASSERT_TRUE(b.ready()) << b.failure();
  ha_test::process_c c = start("HOSTC", pc);
  ASSERT_TRUE(c.ready()) << c.failure();

  z_sender_c sender(3, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  ASSERT_EQ(sender.connect(0x7F000001, pa, cd, nullptr, nullptr, true, false), zknet_ok);
  uint64_t id = 0;
  EXPECT_TRUE(ask(sender, {}, 7001, &id));
  EXPECT_EQ(id, 7001u);
  EXPECT_TRUE(ask(sender, {pb, pc}, 7002, &id));
  EXPECT_EQ(id, 7002u);
  // A hop whose port is 0 answers at the hop before it.
  EXPECT_TRUE(ask(sender, {pb, 0}, 7003, &id));
  // An unreachable next host leaves the answer empty; the engine serves on.
  const uint16_t nobody = ha_test::free_port();
  EXPECT_FALSE(ask(sender, {pb, nobody}, 7004, &id));
  EXPECT_EQ(id, 7004u);
  // Without C the route to it ends empty at B, which still answers itself.
  EXPECT_EQ(c.stop(), 0) << c.output();
  EXPECT_FALSE(ask(sender, {pb, pc}, 7005, &id));
  EXPECT_TRUE(ask(sender, {pb}, 7006, &id));
  EXPECT_EQ(id, 7006u);
  sender.duplex()->disconnect();
  for (ha_test::process_c* e : {&a, &b}) EXPECT_EQ(e->stop(), 0) << e->output();
  // Each engine authenticated only what ended with it: A one query, B two, C one.
  EXPECT_EQ(traced("HOSTA", "_spn_string is"), 1u);
  EXPECT_EQ(traced("HOSTB", "_spn_string is"), 2u);
  EXPECT_EQ(traced("HOSTC", "_spn_string is"), 1u);
}
