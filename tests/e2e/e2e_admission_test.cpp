// Who an engine takes a connection from, tried as a hostile peer would against
// real engine processes on loopback: a scenario peer from no host of the
// scenario, an engine of another deployment, a replayed deployment proof,
// handshakes that trickle or never start, file bytes before a logon, unknown
// scenario ids and a crowd of trace-control connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_children.h"
#include "engine_tree.h"
#include "hostile_peers.h"
#include "network_services/net_info.h"
#include "notification_trace.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "service/replicators_repository.h"
#include "test_process.h"
#include "tlog/zktr_remote.h"
#include "transport/engine_proof.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/byte_order.h"
#include "utl/serial_data.h"
#include "utl/xml_tree.h"
#include "wait_for.h"

// Engine processes and transport clients of the test's own.
HA_TEST_OWN_PROCESS(e2e_admission);

using namespace engine_test;

namespace {

ha_test::engine_kind_s admission_kind() {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_DOUBLES_PATH;
  k.name = "haengine_doubles";
  k.messages = PROJECT_MESS_TXT;
  k.settings = "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n";
  k.volumes = "C: = drives/C\n";
  k.dirs = {"data", "copy", "spool"};
  k.sender = Z_SENDER_PATH;
  return k;
}

// Scenario 12: master h1, replica h2, both at the loopback address.
std::string pair_tree(uint16_t master_port, uint16_t replica_port) {
  return ha_test::local_node(1, master_port, "C:/data", "", ha_test::local_node(2, replica_port, "C:/copy"));
}

class e2e_admission : public ha_test::engine_tree_fixture {
 protected:
  e2e_admission() : engine_tree_fixture(admission_kind()) {}
  void SetUp() override {
    engine_tree_fixture::SetUp();
    m = _root + "/m";
    r = _root + "/r";
    mport = ha_test::free_port();
    rport = ha_test::free_port();
  }
  // The replica's services: a runs, b is stopped.
  void replica_services() {
    const std::string own_root = plat::host_root();
    plat::set_host_root(r);
    for (const char* name : {"a", "b"}) {
      ASSERT_TRUE(plat::scm::create_service({name, name, std::string("\"/opt/") + name + "\""}));
      ASSERT_TRUE(plat::scm::set_start_script(name, {0, 0}));
    }
    ASSERT_TRUE(plat::scm::start_service("a", {}));
    plat::set_host_root(own_root);
  }
  // A client host of its own: z_sender reads its "haengine.cfg" there.
  std::string client_root(const std::string& name, const std::string& cfg) {
    const std::string root = _root + "/" + name;
    std::filesystem::create_directories(root + "/log");
    ha_test::write_text(root + "/log/haengine.cfg", cfg);
    return root;
  }
  std::string trace_of(const std::string& root) const { return trace(root); }
  void TearDown() override {
    for (ha_test::process_c* p : {&master, &replica})
      if (p->running()) p->kill();
    // The test's own transport clients end with their pool.
    zknet_thread_pool_c::shut_down();
    engine_tree_fixture::TearDown();
  }

  std::string m, r;
  uint16_t mport = 0, rport = 0;
  ha_test::process_c master, replica;
};

bool read_all(int s, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{s, POLLIN, 0};
    if (::poll(&pf, 1, 30000) <= 0) return false;
    const ssize_t k = ::recv(s, out + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// A hostile client's handshake up to the deployment challenge: kind byte,
// the version exchange echoed, the greeting answered with connect data.
bool handshake_to_proof(int s, const std::string& cd, unsigned char challenge[engine_proof_n::challenge_size]) {
  unsigned char kind = 0, common[12], greeting[8];
  if (::send(s, &kind, 1, MSG_NOSIGNAL) != 1 || !read_all(s, common, 12) ||
      ::send(s, common, 12, MSG_NOSIGNAL) != 12 || !read_all(s, greeting, 8))
    return false;
  uint64_t k = 0;
  while (k < 100 && zknet_single_socket_c::greeting_number(k) != be_n::get64(greeting)) ++k;
  if (k == 100) return false;
  unsigned char answer[12];
  be_n::put64(answer, zknet_single_socket_c::greeting_number(k + 7) + 1);
  be_n::put32(answer + 8, static_cast<uint32_t>(cd.size() + 1));
  return ::send(s, answer, 12, MSG_NOSIGNAL) == 12 &&
         ::send(s, cd.c_str(), cd.size() + 1, MSG_NOSIGNAL) == static_cast<ssize_t>(cd.size() + 1) &&
         read_all(s, challenge, engine_proof_n::challenge_size);
}

std::string scenario_connect_data(uint32_t id, uint64_t host) {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = id;
  cd.host_id = host;
  utl_stream_c text;
  cd.to_string(text, false);
  return text.c_str();
}

// What a peer of the deployment gets for a scenario connection to scenario
// id (host 2) from address from: the acceptance status and its text; status
// -1 when the handshake did not come that far. It leaves before TLS.
struct acceptance_s {
  int32_t status = -1;
  std::string text;
};
acceptance_s proven_scenario_peer(uint32_t from, uint16_t port, uint32_t id) {
  acceptance_s out;
  const int s = connect_from(from, port);
  if (s < 0) return out;
  const std::string cd = scenario_connect_data(id, 2);
  engine_proof_n::client_c proof(cd);
  std::string why;
  unsigned char challenge[engine_proof_n::challenge_size], response[engine_proof_n::response_size],
      verdict[engine_proof_n::verdict_size], status[8];
  if (handshake_to_proof(s, cd, challenge) && proof.answer(challenge, response, why) &&
      ::send(s, response, sizeof response, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof response) &&
      read_all(s, verdict, sizeof verdict) && proof.check(verdict, why) == 0 && read_all(s, status, sizeof status)) {
    std::string text(std::min<uint32_t>(be_n::get32(status + 4), 4096), '\0');
    if (read_all(s, reinterpret_cast<unsigned char*>(text.data()), text.size())) {
      out.status = static_cast<int32_t>(be_n::get32(status));
      out.text = text.c_str();
    }
  }
  ::close(s);
  return out;
}

// The session a scenario state answer names.
std::string session_of(const std::string& answer) {
  const std::string key = "SessionId=\"";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return answer.substr(from, answer.find('"', from) - from);
}

}  // namespace

// A peer of the deployment at an address that is no host of scenario 12 can
// neither stop the master's scenario nor take the replica's connection from
// its master; an engine of another deployment gets no further than the
// handshake. The scenario runs on throughout.
TEST_F(e2e_admission, OnlyAHostOfTheScenarioTalksForIt) {
  seed(m, mport);
  seed(r, rport);
  write_scenario(m, mport, pair_tree(mport, rport));
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, mport}, {{&replica, r, rport}}, {}, std::chrono::seconds(120)));
  const std::string stranger = client_root("stranger", "BindSourceIP = \"127.0.0.3\"\n");
  const std::string other = client_root("other", "");
  ha_test::give_own_deployment_secret(other + "/log");
  // A client whose secret cannot be used proves nothing.
  const std::string none = client_root("none", "");
  std::filesystem::create_directories(none + "/log/secrets");
  ha_test::write_text(none + "/log/secrets/deployment.key", "");
  ::chmod((none + "/log/secrets/deployment.key").c_str(), 0600);
  struct case_s {
    const char* what;
    std::string root;
    uint16_t port;
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {"stop the master from no host of the scenario", stranger, mport, {"prod=1", "cfg=12", "host=1"},
       "Refused: The peer is no host of this scenario\n"},
      {"take the replica's connection by force", stranger, rport, {"prod=1", "cfg=12", "host=2", "from=1", "force=1"},
       "Refused: The peer is no host of this scenario\n"},
      {"claim to be the master from another address", stranger, rport, {"prod=1", "cfg=12", "host=2", "from=1"},
       "Refused: The peer is no host of this scenario\n"},
      {"stop the master from another deployment", other, mport, {"prod=1", "cfg=12", "host=1"},
       "Failed: zknet error, permission denied (33)\n"},
      // "EnableAuth" is False here: the proof still decides.
      {"take the replica's connection by force without the secret", none, rport,
       {"prod=1", "cfg=12", "host=2", "from=1", "force=1"}, "Failed: zknet error, permission denied (33)\n"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"127.0.0.1", std::to_string(c.port), "Stop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("Reason=ByUser");
    child_s sender = spawn(Z_SENDER_PATH, args, c.root + "/log");
    sender.wait();
    EXPECT_EQ(sender.output(), c.output);
  }
  EXPECT_NE(scenario_list(m, mport).find("State=\"Running\""), std::string::npos) << scenario_list(m, mport);
  EXPECT_NE(scenario_list(r, rport).find("State=\"Running\""), std::string::npos) << scenario_list(r, rport);
  // The replica notes a sender that gave no proof when it sees the sender's
  // close, which may come after the sender has ended.
  ha_test::wait_for([&] { return trace_of(r).find("gave no deployment proof") != std::string::npos; });
  const std::string mt = trace_of(m), rt = trace_of(r);
  EXPECT_NE(mt.find("Connection for scenario 12 host 1 refused: 127.0.0.3 (host 0 claimed) is no host of the scenario"),
            std::string::npos);
  EXPECT_NE(rt.find("Connection for scenario 12 host 2 refused: 127.0.0.3 (host 1 claimed) is no host of the scenario"),
            std::string::npos);
  EXPECT_NE(mt.find("did not prove it belongs to this deployment: its answer does not match"), std::string::npos);
  EXPECT_EQ(mt.find("Executing command Stop"), std::string::npos);
  EXPECT_EQ(rt.find("Executing command Stop"), std::string::npos);
  // The replica's parent is still its master: it lost no connection to anyone.
  EXPECT_NE(rt.find("gave no deployment proof"), std::string::npos) << rt;
  EXPECT_EQ(ha_test::count_filed(rt, "ER00073"), 0u) << ha_test::notification_lines(rt);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// HA commands ("Prod" 2) come only from an engine of the deployment at a
// host of the scenario: another deployment's is refused in the handshake, a
// proven one from no host of the scenario with the reason, and the scenario's
// own host is answered.
TEST_F(e2e_admission, HaConnectionsComeOnlyFromAProvenHostOfTheScenario) {
  seed(m, mport);
  seed(r, rport);
  write_scenario(m, mport, pair_tree(mport, rport));
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, mport}, {{&replica, r, rport}}, {}, std::chrono::seconds(120)));
  const std::string stranger = client_root("stranger", "BindSourceIP = \"127.0.0.3\"\n");
  const std::string other = client_root("other", "");
  ha_test::give_own_deployment_secret(other + "/log");
  const std::string host = client_root("host", "");
  struct case_s {
    const char* what;
    std::string root;
    const char* output;  // the start of what z_sender prints
  } cases[] = {
      {"another deployment", other, "Failed: zknet error, permission denied (33)\n"},
      {"no host of the scenario", stranger, "Refused: HA connection refused: "},
      {"the scenario's host", host, "Answer 0"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    child_s sender = spawn(Z_SENDER_PATH, {"127.0.0.1", std::to_string(rport), "GetHATimestamp", "prod=2", "cfg=12",
                                           "host=2"},
                           c.root + "/log");
    sender.wait();
    EXPECT_EQ(sender.output().rfind(c.output, 0), 0u) << sender.output();
  }
  const std::string rt = trace_of(r);
  EXPECT_NE(rt.find("HA connection for scenario 12 from 127.0.0.3 refused"), std::string::npos) << rt;
  EXPECT_NE(rt.find("did not prove it belongs to this deployment"), std::string::npos);
  EXPECT_NE(rt.find("Received command GetHATimestamp"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The HA receiver of a real engine, as a peer engine of the deployment
// reaches it over "Prod" 2: each command of the table answered or refused as
// the receiver says, the named services checked on the engine's own service
// manager; an HA pair the engines run is held with the master's timestamp,
// the HA state SetHAState sets (0 to 2, 3 refused) is the one the engine's
// statistics show, and a general command reaches the replica through its master.
TEST_F(e2e_admission, AnEngineAnswersHaCommandsOfAProvenHost) {
  seed(m, mport);
  seed(r, rport);
  write_scenario(m, mport, pair_tree(mport, rport));
  ASSERT_NO_FATAL_FAILURE(replica_services());
  // Scenario 14: an HA pair (its reverse 15) whose failover replica is h2.
  using ha_test::xml_data;
  const std::string failover =
      "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
  ha_test::write_text(config_dir(m, mport) + "/14_1.vkf",
             ha_test::scenario_file({.id = 14, .name = "S14", .product = "Ha"},
                                    xml_data("DescendantID", "15", "Number") + xml_data("IsForward", "True", "Bool") +
                                        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
                                        xml_data("FromMasterPingIP", "127.0.0.1", "IPAddr") +
                                        xml_data("FromReplicaPingIP", "127.0.0.1", "IPAddr") +
                                        xml_data("Automatic", "False", "Bool") + "</object>",
                                    ha_test::local_node(1, mport, "C:/data14", xml_data("Role", "Master", "String"),
                                                        ha_test::local_node(2, rport, "C:/copy14",
                                                                            xml_data("Role", "Replica", "String"),
                                                                            failover))));
  // Each host's one adapter (the loopback), named after the host.
  for (const auto& [root, name] : {std::pair{m, "MasterNet"}, std::pair{r, "ReplicaNet"}}) {
    std::filesystem::create_directories(root + "/network");
    ha_test::write_text(root + "/network/adapters.cfg", std::string("[3]\nNetConnectionID = ") + name + "\nInterface = lo\n");
  }
  std::filesystem::create_directories(m + "/drives/C/data14");
  std::filesystem::create_directories(r + "/drives/C/copy14");
  // The engines' HA core is the program's own: it holds what the runs give it.
  ASSERT_NO_FATAL_FAILURE(
      run_engines({&master, m, mport}, {{&replica, r, rport}}, {"HA_DOUBLES_REAL_HA=1"}, std::chrono::seconds(120)));
  const std::string host = client_root("host", "");
  struct case_s {
    const char* what;
    std::vector<std::string> args;  // the command and its values
    const char* holds;              // in z_sender's output
    const char* lacks;              // not in it (null: nothing)
  } cases[] = {
      {"an unheld scenario's timestamps", {"GetHATimestamp"}, "HATimestamp=\"0\" Timestamp=\"0\"", nullptr},
      // Refused (ER00177 below): the transport's reply carries nothing.
      {"a type outside the table", {"StartIsAlive"}, "Answer 0", "Result="},
      {"HAIsAlive without a type", {"HAIsAlive"}, "Answer 0", "Result="},
      {"HAIsAlive of no application", {"HAIsAlive", "DBType=13"}, "Answer 0", "Result="},
      {"the named services, one stopped", {"HAIsAlive", "DBType=12", "xml=<customized_services val=\"a||b|\"/>"},
       "Result=\"3\" Message=\"The service b is not running\"", nullptr},
      {"the named service runs", {"HAIsAlive", "DBType=12", "xml=<customized_services val=\"|a|\"/>"},
       "Result=\"5\"", "Message="},
      // Their tasks answer nobody: the peer hears of them through the notifications.
      {"a reboot the peer asks for", {"HAReboot", "HostName=h2"}, "Answer 0", "Result="},
      {"a recovery the peer asks for", {"HARecoverRes"}, "Answer 0", "Result="},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"127.0.0.1", std::to_string(rport)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"prod=2", "cfg=12", "host=2"});
    child_s sender = spawn(Z_SENDER_PATH, args, host + "/log");
    sender.wait();
    EXPECT_NE(sender.output().find(c.holds), std::string::npos) << sender.output();
    if (c.lacks) EXPECT_EQ(sender.output().find(c.lacks), std::string::npos) << sender.output();
  }
  const std::string rt = trace_of(r);
  EXPECT_EQ(ha_test::count_filed(rt, "ER00177"), 1u) << ha_test::notification_lines(rt);

  // The HA pair runs: the replica's HA core holds it with the master's timestamp.
  const auto ha_command = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"127.0.0.1", std::to_string(rport)});
    args.insert(args.end(), {"prod=2", "cfg=14", "host=2"});
    child_s sender = spawn(Z_SENDER_PATH, args, host + "/log");
    sender.wait();
    return sender.output();
  };
  const std::string run = send(m, mport, "Run", {"CheckNetRes=True", "HATimestamp=5"}, 14);
  ASSERT_NE(run.find("Result=\"True\""), std::string::npos) << run << trace_of(m);
  EXPECT_TRUE(ha_test::wait_for([&] {
    return ha_command({"GetHATimestamp"}).find("HATimestamp=\"5\" Timestamp=\"0\"") != std::string::npos;
  }, std::chrono::seconds(60))) << ha_command({"GetHATimestamp"}) << trace_of(r);
  // SetHAState has no answer: the state it set is the pair's HA statistics, as the replica's states show them.
  const auto ha_state = [&] {
    const std::string all = send(r, rport, "GetAllStates", {}, 14);
    const size_t at = all.find("<HAStats ");
    const size_t state = at == std::string::npos ? at : all.find(" State=\"", at);
    return state == std::string::npos ? std::string("none") : all.substr(state + 8, all.find('"', state + 8) - state - 8);
  };
  EXPECT_EQ(ha_state(), "0");
  for (const char* state : {"2", "1", "3", "0"}) {
    SCOPED_TRACE(state);
    const std::string before = ha_state();
    ha_command({"SetHAState", std::string("State=") + state});
    if (std::string(state) == "3") {
      EXPECT_TRUE(ha_test::wait_for([&] {
        return trace_of(r).find("Unexpected value 3 of State in command SetHAState") != std::string::npos;
      })) << trace_of(r);
      EXPECT_EQ(ha_state(), before);
    } else {
      EXPECT_TRUE(ha_test::wait_for([&] { return ha_state() == state; })) << ha_state();
    }
  }
  // A general command for the replica through its master: the replica runs it
  // (its parent sent it along the tree) and its own network information comes back.
  const std::string net = send(m, mport, "GetNetInfo", {"to=2"});
  const size_t from = net.find("<NetInfo"), to = net.find("</NetInfo>");
  ASSERT_NE(from, std::string::npos) << net << trace_of(m);
  ASSERT_NE(to, std::string::npos) << net;
  xml_tree_ct<xml_item_c> tree;
  ASSERT_TRUE(tree.load_from_str(net.substr(from, to + 10 - from).c_str(), false, true)) << net;
  net_info_c info;
  ASSERT_TRUE(info.from_xml(tree.root())) << net;
  ASSERT_EQ(info.adapters().size(), 1u) << net;
  EXPECT_EQ(info.adapters()[0]->name, "ReplicaNet");
  EXPECT_TRUE(info.is_ip_present(0x7F000001u)) << net;
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A family of custom applications that only the test program registers,
// over the one the program's start puts there: a peer's HAIsAlive reaches
// it through the engine's real HA core, which knows nothing of it. The
// replica's named services are one running and one stopped; the family's
// own answer decides, alive and then down with its reason.
TEST_F(e2e_admission, AFamilyOnlyTheTestProgramRegistersAnswersThePeersIsAliveCheck) {
  seed(m, mport);
  seed(r, rport);
  write_scenario(m, mport, pair_tree(mport, rport));
  ASSERT_NO_FATAL_FAILURE(replica_services());
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, mport}, {{&replica, r, rport}},
                                      {"HA_DOUBLES_REAL_HA=1", "HA_DOUBLES_FAMILY=1"}, std::chrono::seconds(120)));
  const std::string host = client_root("host", "");
  const auto is_alive = [&] {
    child_s sender = spawn(Z_SENDER_PATH,
                           {"127.0.0.1", std::to_string(rport), "HAIsAlive", "DBType=12",
                            "xml=<customized_services val=\"a||b|\"/>", "prod=2", "cfg=12", "host=2"},
                           host + "/log");
    sender.wait();
    return sender.output();
  };
  const std::string alive = is_alive();
  EXPECT_NE(alive.find("Result=\"5\""), std::string::npos) << alive << trace_of(r);
  EXPECT_EQ(alive.find("Message="), std::string::npos) << alive;
  ha_test::write_text(r + "/family_down", "");
  const std::string down = is_alive();
  EXPECT_NE(down.find("Result=\"3\" Message=\"The test family is down\""), std::string::npos) << down;
  EXPECT_EQ(read_file(r + "/family.log"), "alive 12\nalive 12\n");
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// A master and a replica with different deployment secrets: the master's
// connection is refused by the replica's proof check and the master refuses
// the replica's, each with its reason in its trace; the replica never gets
// the scenario.
TEST_F(e2e_admission, EnginesOfTwoDeploymentsRefuseEachOther) {
  seed(m, mport);
  seed(r, rport);
  ha_test::give_own_deployment_secret(r);
  write_scenario(m, mport, pair_tree(mport, rport));
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport}, {{&replica, r, rport}}));
  const std::string answer = send(m, mport, "Run");
  EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  EXPECT_TRUE(ha_test::wait_for([&] {
    return trace_of(m).find("did not prove it belongs to this deployment") != std::string::npos &&
           trace_of(r).find("did not prove it belongs to this deployment") != std::string::npos;
  })) << trace_of(m) << "\n----- replica\n" << trace_of(r);
  EXPECT_NE(trace_of(m).find("refused this engine's proof"), std::string::npos);
  EXPECT_NE(trace_of(r).find("its answer does not match this deployment's secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config_dir(r, rport) + "/12_2.vkf"));
  EXPECT_EQ(scenario_list(r, rport).find("State=\"Running\""), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The replica of a parent killed (-9) says once that its parent connection is
// lost, and once that it is back when the parent runs again; a second kill is
// a second loss. The scenario runs on the replica throughout.
TEST_F(e2e_admission, AKilledParentIsReportedOnceAndReplicationResumes) {
  seed(m, mport);
  seed(r, rport);
  write_scenario(m, mport, pair_tree(mport, rport));
  ASSERT_NO_FATAL_FAILURE(run_engines({&master, m, mport}, {{&replica, r, rport}}, {}, std::chrono::seconds(120)));
  EXPECT_NE(trace_of(m).find("SSL connection client using protocol TLSv1.3"), std::string::npos);
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    master.kill();
    ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace_of(r), "ER00073") == round; }))
        << ha_test::notification_lines(trace_of(r));
    // The replica names the parent it lost, not itself.
    EXPECT_NE(ha_test::notification_lines(trace_of(r)).find("Connection to parent host h1 is lost"), std::string::npos)
        << ha_test::notification_lines(trace_of(r));
    ASSERT_TRUE(master.restart()) << master.failure();
    ASSERT_TRUE(ha_test::wait_for([&] { return ha_test::count_filed(trace_of(r), "IR00073") == round; },
                                  std::chrono::seconds(120)))
        << ha_test::notification_lines(trace_of(r)) << trace_of(r);
    EXPECT_TRUE(ha_test::wait_for(
        [&] { return scenario_list(m, mport).find("State=\"Running\"") != std::string::npos; }))
        << scenario_list(m, mport);
    // A master back with another session stops its replica and runs it again: the replica
    // runs the master's run once both name the same session.
    EXPECT_TRUE(ha_test::wait_for([&] {
      const std::string own = session_of(send(m, mport, "GetScenarioState"));
      return !own.empty() && own == session_of(send(m, mport, "GetScenarioState", {"to=2"})) &&
             scenario_list(r, rport).find("State=\"Running\"") != std::string::npos;
    })) << send(m, mport, "GetScenarioState", {"to=2"});
    EXPECT_NE(scenario_list(r, rport).find("State=\"Running\""), std::string::npos) << scenario_list(r, rport);
    // One loss, one notification.
    EXPECT_EQ(ha_test::count_filed(trace_of(r), "ER00073"), round) << ha_test::notification_lines(trace_of(r));
  }
  // A scenario the user stops loses no parent.
  const std::string stopped = send(m, mport, "Stop", {"Reason=ByUser"});
  EXPECT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  EXPECT_TRUE(ha_test::wait_for(
      [&] { return scenario_list(r, rport).find("State=\"Running\"") == std::string::npos; }))
      << scenario_list(r, rport);
  EXPECT_EQ(ha_test::count_filed(trace_of(r), "ER00073"), 2u) << ha_test::notification_lines(trace_of(r));
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

// The client's answer to one challenge proves nothing for the next: a
// recorded exchange played again is refused.
TEST_F(e2e_admission, AReplayedDeploymentProofIsRefused) {
  seed(m, mport);
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport}, {}));
  const std::string cd = scenario_connect_data(12, 1);
  unsigned char recorded[engine_proof_n::response_size];
  {
    const int s = connect_from(0x7F000001, mport);
    ASSERT_GE(s, 0);
    unsigned char challenge[engine_proof_n::challenge_size], verdict[engine_proof_n::verdict_size];
    ASSERT_TRUE(handshake_to_proof(s, cd, challenge));
    engine_proof_n::client_c proof(cd);
    std::string why;
    ASSERT_TRUE(proof.answer(challenge, recorded, why)) << why;
    ASSERT_EQ(::send(s, recorded, sizeof recorded, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof recorded));
    ASSERT_TRUE(read_all(s, verdict, sizeof verdict));
    EXPECT_EQ(proof.check(verdict, why), 0) << why;
    ::close(s);
  }
  const int s = connect_from(0x7F000001, mport);
  ASSERT_GE(s, 0);
  unsigned char challenge[engine_proof_n::challenge_size], verdict[engine_proof_n::verdict_size];
  ASSERT_TRUE(handshake_to_proof(s, cd, challenge));
  ASSERT_EQ(::send(s, recorded, sizeof recorded, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof recorded));
  ASSERT_TRUE(read_all(s, verdict, sizeof verdict));
  EXPECT_EQ(be_n::get32(verdict), static_cast<uint32_t>(engine_proof_n::refused));
  // Nothing more: no acceptance status follows a refusal.
  unsigned char more;
  pollfd pf{s, POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 30000), 1);
  EXPECT_LE(::recv(s, &more, 1, 0), 0);
  ::close(s);
  EXPECT_TRUE(ha_test::wait_for(
      [&] { return trace_of(m).find("its answer does not match this deployment's secret") != std::string::npos; }));
  EXPECT_EQ(trace_of(m).find("Received connection from"), trace_of(m).rfind("Received connection from"));
  EXPECT_EQ(master.stop(), 0) << master.output();
}

// Handshakes that trickle their bytes, from many addresses, and a burst of
// connections that send nothing hold sockets, not threads: a fresh peer is
// answered beside them, and the engine's threads stay few. The figures are
// the benchmark's (handshake_flood_bench).
TEST_F(e2e_admission, SlowAndSilentHandshakesHoldNoThreads) {
  // No step ends during the test: the slow peers are still there at its end.
  seed(m, mport, "HandshakeStepTimeout = 300\nTCPReceiveConnectTimeout = 300\n");
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport}, {}));
  ASSERT_EQ(fresh_peer(mport).status, zknet_ok);
  const size_t before = threads_of(master.pid());
  slow_peers_c slow;
  ASSERT_EQ(slow.open(mport, 300), 300u);
  silent_burst_c burst;
  EXPECT_GT(burst.open(mport, 1000, 300), 900u);
  for (int round = 0; round < 3; ++round) {
    slow.trickle();
    const fresh_peer_s fresh = fresh_peer(mport);
    EXPECT_EQ(fresh.status, zknet_ok) << round;
  }
  // A held worker per slow peer would be a hundred threads more.
  EXPECT_LE(threads_of(master.pid()), before + 16) << before;
  EXPECT_EQ(slow.still_open(), slow.size());
  burst.close_all();
  EXPECT_EQ(master.stop(), 0) << master.output();
}

// Before a logon a management peer's files are refused before any of their
// bytes reach the disk; what an earlier run left half received is gone at
// the next start.
TEST_F(e2e_admission, FileBytesBeforeALogonLeaveNoFile) {
  seed(m, mport);
  const std::string received = m + "/tmp/recv_" + std::to_string(mport);
  std::filesystem::create_directories(received + "/0");
  ha_test::write_text(received + "/0/7.26", "left by the last run");
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport}, {}));
  EXPECT_FALSE(std::filesystem::exists(received + "/0/7.26"));
  z_sender_c sender(9, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  ASSERT_EQ(sender.connect(0x7F000001, mport, cd, nullptr, nullptr, true, false), zknet_ok);
  const std::string payload = _root + "/payload";
  ha_test::write_text(payload, std::string(3 << 20, 'p'));
  for (int32_t kind : {zft_misc, zft_cloud_config, zft_updated_config}) {
    SCOPED_TRACE(kind);
    z_file_c file(kind, payload.c_str(), 'R', 1);
    file.data()->add_generic_value("name", "dropped.bin");
    file.data()->add_generic_value("ScenarioID", 12u);
    file.data()->add_generic_value("HostIndex", 1u);
    z_data_c reply;
    EXPECT_EQ(sender.send_file_sync(file, &reply), zknet_permission_denied);
  }
  sender.duplex()->disconnect();
  // No file of the payload's size anywhere on the engine's host.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(m, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    EXPECT_FALSE(it->is_regular_file() && it->file_size() >= (1u << 20)) << it->path();
  EXPECT_NE(trace_of(m).find("refused: the connection has no logon"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
}

// Naming scenario ids this engine does not have makes no scenario objects:
// ten thousand of them, on scenario connections of another deployment and in
// the commands and files of a management peer without a logon, leave the
// engine's memory where it was.
TEST_F(e2e_admission, UnknownScenarioIdsLeaveNothingBehind) {
  seed(m, mport);
  // The sanitizer keeps freed memory in quarantine: the engine's resident
  // memory then grows with every allocation, leak or not.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0";
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport, {options}}, {}));
  auto management = [&](uint32_t first, uint32_t count) {
    z_sender_c sender(9, z_connect_data_c::prod_loose_management, 0);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_loose_management;
    ASSERT_EQ(sender.connect(0x7F000001, mport, cd, nullptr, nullptr, true, false), zknet_ok);
    // Sent without waiting; the answer to the last one says all have been read.
    for (uint32_t id = first; id < first + count; ++id) {
      z_command_c command(z_cmd::get_scenario_state, 'R', 1);
      command.data()->add_generic_value("ScenarioID", id);
      command.data()->add_generic_value("HostIndex", 2ull);
      z_command_c answer;
      uint32_t handle = 0;
      if (id + 1 < first + count)
        ASSERT_EQ(sender.send_command_async(command, handle), zknet_ok) << id;
      else
        ASSERT_EQ(sender.send_command_sync(command, &answer), zknet_ok) << id;
    }
    sender.duplex()->disconnect();
  };
  auto scenario_peers = [&](uint32_t first, uint32_t count) {
    for (uint32_t id = first; id < first + count; ++id) {
      const int s = connect_from(0x7F000001, mport);
      ASSERT_GE(s, 0);
      unsigned char challenge[engine_proof_n::challenge_size];
      ASSERT_TRUE(handshake_to_proof(s, scenario_connect_data(id, 2), challenge));
      unsigned char forged[engine_proof_n::response_size] = {};
      ::send(s, forged, sizeof forged, MSG_NOSIGNAL);
      unsigned char verdict[engine_proof_n::verdict_size];
      EXPECT_TRUE(read_all(s, verdict, sizeof verdict));
      ::close(s);
    }
  };
  // Ten thousand ids from eight management peers at once and a thousand
  // scenario peers; the engine's own pools, buffers and per-thread allocator
  // caches come with a first round of the same shape.
  auto round = [&](uint32_t first, uint32_t per_peer, uint32_t scenarios) {
    std::vector<std::thread> peers;
    for (uint32_t t = 0; t < 8; ++t) peers.emplace_back([&, t] { management(first + t * per_peer, per_peer); });
    scenario_peers(first + 8 * per_peer, scenarios);
    for (auto& t : peers) t.join();
  };
  round(100000, 125, 100);
  const size_t before = resident_kib(master.pid());
  round(1000, 1125, 1000);
  const size_t after = resident_kib(master.pid());
  // Each scenario object cost about 9 KiB: ten thousand of them would be some 90 MiB.
  EXPECT_LT(after, before + 16 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(trace_of(m).find("New Replicator"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
}

// A peer of the deployment that names scenario ids this host does not have
// gets a scenario object for each only within bounds, so many for one
// address and so many in all, and beyond them a refusal that says which;
// naming again an id it holds costs nothing more. Whatever such peers then
// send, the engine's memory stays where the bounds put it.
TEST_F(e2e_admission, UnknownScenarioIdsFromAProvenPeerAreBounded) {
  seed(m, mport);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0";
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport, {options}}, {}));
  constexpr size_t per_peer = replicators_repository_c::max_unconfigured_per_peer;
  constexpr size_t all = replicators_repository_c::max_unconfigured;
  const std::string from_peer = "Too many scenarios not configured yet from this address";
  const std::string on_host = "Too many scenarios not configured yet on this host";
  uint32_t id = 1000;
  // One address: its share, then refusals; an id it holds is taken again.
  for (size_t i = 0; i < per_peer + 2; ++i) {
    SCOPED_TRACE(i);
    const acceptance_s a = proven_scenario_peer(loopback_address(0), mport, id++);
    EXPECT_EQ(a.status, i < per_peer ? zknet_ok_ssl : zknet_refused_by_remote) << a.text;
    if (i >= per_peer) EXPECT_EQ(a.text, from_peer);
  }
  // Each left before TLS: its object leaves the table, and still counts until it is freed.
  const std::string removed = "nothing configured it over its connection; removed";
  EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(trace_of(m), removed) >= per_peer; }));
  EXPECT_EQ(proven_scenario_peer(loopback_address(0), mport, 1000).status, zknet_ok_ssl);
  // Other addresses fill the host's bound; then every address is refused.
  for (size_t made = per_peer, peer = 1; made < all; ++peer)
    for (size_t k = 0; k < per_peer && made < all; ++k, ++made)
      ASSERT_EQ(proven_scenario_peer(loopback_address(peer), mport, id++).status, zknet_ok_ssl) << made;
  EXPECT_TRUE(ha_test::wait_for([&] { return ha_test::count_of(trace_of(m), removed) >= all; }));
  const acceptance_s beyond = proven_scenario_peer(loopback_address(all), mport, id++);
  EXPECT_EQ(beyond.status, zknet_refused_by_remote);
  EXPECT_EQ(beyond.text, on_host);
  EXPECT_EQ(ha_test::count_of(trace_of(m), "New Replicator with receiver-create"), all);
  // A flood of new ids from many addresses: refused, and nothing kept of it.
  const size_t before = resident_kib(master.pid());
  size_t refused = 0;
  for (size_t i = 0; i < 2000; ++i)
    refused += proven_scenario_peer(loopback_address(i % 100), mport, id++).status == zknet_refused_by_remote;
  EXPECT_EQ(refused, 2000u);
  EXPECT_EQ(ha_test::count_of(trace_of(m), "New Replicator with receiver-create"), all);
  // Each object held some 10 KiB: two thousand of them would be some 20 MiB.
  EXPECT_LT(resident_kib(master.pid()), before + 8 * 1024) << before << " KiB before";
  EXPECT_EQ(master.stop(), 0) << master.output();
}

// Trace-control lines, five hundred of them at once, hold at most the few
// threads that serve them; a peer that is not root reads the trace settings
// but changes nothing.
TEST_F(e2e_admission, TraceControlConnectionsHoldAtMostTheirFewThreads) {
  seed(m, mport);
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, mport}, {}));
  ASSERT_EQ(fresh_peer(mport).status, zknet_ok);
  const size_t before = threads_of(master.pid());
  std::vector<int> lines;
  for (size_t i = 0; i < 500; ++i) {
    const int s = connect_from(loopback_address(i % 200), mport);
    ASSERT_GE(s, 0);
    const char first = zktr_remote_proc_c::key_string[0];
    ASSERT_EQ(::send(s, &first, 1, MSG_NOSIGNAL), 1);
    lines.push_back(s);
  }
  // All but the few being served are closed at once.
  EXPECT_TRUE(ha_test::wait_for([&] {
    size_t open = 0;
    for (int s : lines) open += closed_by_engine(s) ? 0 : 1;
    return open <= static_cast<size_t>(zknet_server_c::max_trace_control_threads);
  }));
  // A thread per connection would be hundreds; the pool's handshake workers
  // and the threads an engine starts lazily on a loaded machine (seen: 10
  // beyond the trace-control threads) may come on top.
  EXPECT_LE(threads_of(master.pid()), before + zknet_server_c::max_trace_control_threads + 32) << before;
  for (int s : lines) ::close(s);

  // Reading and changing, as root and as nobody.
  auto line = [&](const char* request, bool as_root) {
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(mport) + "; printf '%s\\n' '" +
                               request + "' >&3; timeout 30 cat <&3";
    std::vector<std::string> args;
    if (as_root) {
      args = {"-c", script};
      child_s c = spawn("/bin/bash", args, _root);
      c.wait();
      return c.output();
    }
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", script};
    child_s c = spawn("/usr/bin/setpriv", args, _root);
    c.wait();
    return c.output();
  };
  EXPECT_NE(line("!$8", false).find("DefaultLoggingRank"), std::string::npos);
  EXPECT_NE(line("!$4 t", false).find("Access is denied"), std::string::npos);
  EXPECT_EQ(line("!$4 t", true).find("Access is denied"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
}
