// The application's services across real engines on the hosts of a
// switch-over (testing/ha_world.h): an HA scenario of a database server that
// switches over automatically, its database service a real process of the
// stand-in service manager on both hosts. The run makes the services manual
// and remembers their former start types in the engines' lists, also across a
// restart; a fail-over starts the service on the replica; the stop puts the
// start types back. A replication scenario's replica asked to stop its
// database on the run has it manual and stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "ha_pair_fixture.h"
#include "ha_world.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and network namespaces: a process of its own.
HA_TEST_OWN_PROCESS(e2e_app_services);

using namespace engine_test;
using ha_test::xml_data;

namespace {

namespace svc_scm = plat::scm;

constexpr const char* svc_world_service = "MSSQLSERVER";

std::string svc_world_node(int index, const char* ip, uint16_t port, const std::string& dir, const std::string& props,
                           const std::string& below = "") {
  const std::string n = std::to_string(index);
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
         xml_data("Host", "h" + n, "String") + xml_data("IP", ip, "IPAddr") + xml_data("Index", n, "Number") +
         xml_data("Data_IP", ip, "IPAddr") + xml_data("Port", std::to_string(port), "Number") +
         ha_test::root_dir(dir) + props + "</object>" + below + "</object>";
}

class e2e_app_services : public ha_test::ha_pair_fixture {
 protected:
  e2e_app_services() : ha_pair_fixture(program_kind()) {}
  void SetUp() override {
    ha_pair_fixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_world(ha_test::ha_world_c::dns_e::none));
    master_db_port = ha_test::free_port();
    replica_db_port = ha_test::free_port();
    seed(master_root, master_port, "EnableVSSForBookmark = False\n");
    seed(replica_root, replica_port, "EnableVSSForBookmark = False\n");
    // The database service on each host: automatic, a real process that
    // listens on the host's loopback. Each host has its own port: a service
    // the test starts itself runs in the test's namespace, beside the other.
    for (const std::string& root : {master_root, replica_root}) {
      const uint16_t db_port = root == master_root ? master_db_port : replica_db_port;
      svc_scm::service_config_s c{svc_world_service, "SQL Server",
                                  "\"" DB_SERVICE_PATH "\" " + std::string(svc_world_service) + " " +
                                      std::to_string(db_port) + " \"" + root + "/db.pid\""};
      c.run_process = true;
      const std::string own = plat::host_root();
      plat::set_host_root(root);
      const bool made = svc_scm::create_service(c);
      plat::set_host_root(own);
      ASSERT_TRUE(made) << root;
    }
  }
  void TearDown() override {
    for (ha_test::process_c* e : {&master, &replica})
      if (e->running()) e->kill();
    // A service process outlives the engine that started it.
    for (const std::string& root : {master_root, replica_root}) {
      if (root.empty()) continue;
      const std::string own = plat::host_root();
      plat::set_host_root(root);
      svc_scm::service_status_s s;
      svc_scm::control_service(svc_world_service, svc_scm::SERVICE_CONTROL_STOP, &s, 10000);
      plat::set_host_root(own);
    }
    capture.stop();
    replica_capture.stop();
    world.reset();
    ha_pair_fixture::TearDown();
  }

  // Pair 12 / 13 of a default SQL Server instance, host 2 the failover
  // replica, switched over automatically: is-alive every 3 s with a
  // time-out of 10 s.
  void write_pair() {
    std::filesystem::create_directories(master_root + "/drives/C/data");
    std::filesystem::create_directories(replica_root + "/drives/C/copy");
    const std::string db =
        "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
        "<data type=\"db_root\" name=\"r\"><data type=\"dbinstance\" name=\"h1\" checked=\"True\"/></data>"
        "</object></object>";
    const std::string text =
        xml_data("DescendantID", "13", "Number") + xml_data("IsForward", "True", "Bool") + db +
        "<object label=\"Switchover\" id=\"4500\">" + xml_data("HostName", "h1", "String") +
        xml_data("SendPing", "True", "Bool") + xml_data("FromMasterPingIP", ha_test::ha_world_c::replica_ip, "IPAddr") +
        xml_data("FromReplicaPingIP", ha_test::ha_world_c::master_ip, "IPAddr") +
        xml_data("Automatic", "True", "Bool") + xml_data("HeartbeatTimeout", "3", "Number") +
        xml_data("IsAliveTimeout", "10", "Number") + xml_data("PerformAutomatically", "True", "Bool") +
        xml_data("RunReverse", "True", "Bool") + "</object>";
    const std::string failover =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("FailoverHost", "True", "Bool") + "</object>";
    write_text(engine_config_dir(master_root, master_port) + "/12_1.vkf",
               ha_test::scenario_file({.id = 12, .name = "S12", .application = "SQL", .product = "Ha"}, text,
                                      svc_world_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data",
                                                     xml_data("Role", "Master", "String"),
                                                     svc_world_node(2, ha_test::ha_world_c::replica_ip, replica_port,
                                                                    "C:/copy", xml_data("Role", "Replica", "String"),
                                                                    failover))));
  }
  // The service's start type and state on the host (0 when it cannot be read).
  static uint32_t start_type_on(const std::string& root) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    svc_scm::service_config_s c;
    const bool read = svc_scm::query_service_config(svc_world_service, &c);
    plat::set_host_root(own);
    return read ? c.start_type : 0;
  }
  static uint32_t state_on(const std::string& root) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    svc_scm::service_status_s s;
    const bool read = svc_scm::query_service_status(svc_world_service, &s);
    plat::set_host_root(own);
    return read ? s.current_state : 0;
  }
  static std::string list_of(const std::string& root, uint16_t port) {
    return read_text(engine_config_dir(root, port) + "/cfg_list.xml");
  }
  // What the service answers on the host's loopback.
  std::string answer_on(const ha_test::ha_world_c::host_t& host) const {
    const uint16_t db_port = world->root(host) == master_root ? master_db_port : replica_db_port;
    return world->output(host, "timeout 5 bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(db_port) +
                                   " && echo ping >&3 && head -n1 <&3\"");
  }
  size_t filed_on_replica(const std::string& id) const {
    size_t n = 0;
    for (const auto& f : ha_test::filed_notifications(trace(replica_root))) n += f.id == id;
    return n;
  }

  uint16_t master_db_port = 0, replica_db_port = 0;
};

}  // namespace

// At the run both hosts make the database service manual and their lists keep
// its former start type (automatic, 2); the master starts it. The replica's engine killed and
// started again reads the list back: the master's new run of the replica
// finds the service manual already, and what the list keeps stays the former
// type. The master's engine killed: after the is-alive time-out the replica
// fails over, which starts the service there (it answers on its port), and
// runs the reverse direction as master. The old master's engine started again
// takes the reverse direction's replica side (its own direction is the older
// one). That scenario stopped, the service is automatic again on both hosts,
// and neither list keeps services. Had a restarted engine not read its list
// back, the stop would leave its service manual.
TEST_F(e2e_app_services, TheRunRemembersTheStartTypesAndTheFailOverStartsTheService) {
  const std::string record = "<DB Name=\"h1\" Type=\"4\">", former = "<Service Name=\"MSSQLSERVER\" State=\"2\"/>";
  write_pair();
  capture.start(VAZED_PATH, master_root);
  replica_capture.start(VAZED_PATH, replica_root);  // for the reverse run
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  // An HA run connects to its replicas only when asked to check the network resources.
  const std::string answer =
      send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "Run", 12,
              {"CheckNetRes=True", "HATimestamp=5"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
    ASSERT_TRUE(wait_paced([&, root = root, port = port] {
      return scenario_state(engine_config_dir(root, port), 12) == "Running";
    }, std::chrono::seconds(60))) << root << scenario_list(root, port) << both_traces();
  // The master brought its database up (the run checks the network
  // resources); the replica that takes over keeps its own stopped.
  EXPECT_EQ(state_on(master_root), svc_scm::SERVICE_RUNNING);
  EXPECT_EQ(state_on(replica_root), svc_scm::SERVICE_STOPPED);
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
    EXPECT_EQ(start_type_on(root), svc_scm::SERVICE_DEMAND_START) << root;
    const std::string list = list_of(root, port);
    EXPECT_NE(list.find(record), std::string::npos) << list;
    EXPECT_NE(list.find(former), std::string::npos) << list;
  }

  // The replica's engine killed and started again; the master's checks come
  // again once it has run the replica anew.
  const size_t checks = ha_test::count_of(trace(master_root), "<ConnDt Prod=\"2\" CfgId=\"12\" ");
  replica.kill();
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  ASSERT_TRUE(wait_paced([&] {
    return ha_test::count_of(trace(master_root), "<ConnDt Prod=\"2\" CfgId=\"12\" ") >= checks + 2;
  }, std::chrono::seconds(60))) << both_traces();
  EXPECT_EQ(scenario_state(engine_config_dir(replica_root, replica_port), 12), "Running")
      << scenario_list(replica_root, replica_port);
  EXPECT_EQ(start_type_on(replica_root), svc_scm::SERVICE_DEMAND_START);
  EXPECT_NE(list_of(replica_root, replica_port).find(former), std::string::npos)
      << list_of(replica_root, replica_port);

  // The master's engine killed: the fail-over on the replica starts the service there.
  master.kill();
  ASSERT_TRUE(wait_paced([&] { return filed_on_replica("ER00341") == 1; }, std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root)) << both_traces();
  ASSERT_TRUE(wait_paced([&] { return state_on(replica_root) == svc_scm::SERVICE_RUNNING; },
                         std::chrono::seconds(60)))
      << ha_test::notification_lines(trace(replica_root)) << both_traces();
  EXPECT_EQ(answer_on(world->replica), "pong MSSQLSERVER\n");
  // Only its engine died: the old master's database runs on until its host
  // is told to stand by.
  EXPECT_EQ(state_on(master_root), svc_scm::SERVICE_RUNNING);
  // The reverse direction runs here as master once the activation has ended
  // (it says so; the pair stays blocked while the reverse direction runs).
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(replica_root, replica_port), 13) == "Running" &&
           filed_on_replica("SR00314") >= 1;
  }, std::chrono::seconds(90))) << scenario_list(replica_root, replica_port) << both_traces();
  EXPECT_EQ(state_on(replica_root), svc_scm::SERVICE_RUNNING);

  // The old master's engine again: its direction is the older one, it runs
  // the reverse direction's replica side.
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  ASSERT_TRUE(wait_paced([&] {
    return scenario_state(engine_config_dir(master_root, master_port), 13) == "Running";
  }, std::chrono::seconds(90))) << scenario_list(master_root, master_port) << both_traces();
  // The reverse run makes the services manual on both hosts again; the lists
  // keep the start types from before the first run.
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}}) {
    EXPECT_EQ(start_type_on(root), svc_scm::SERVICE_DEMAND_START) << root;
    EXPECT_NE(list_of(root, port).find(former), std::string::npos) << list_of(root, port);
  }
  // The scenario stopped: the services start by themselves again on both hosts.
  const std::string stopped =
      send_in(world->replica, ha_test::ha_world_c::replica_ip, replica_root, replica_port, "Stop", 13);
  EXPECT_NE(stopped.find("Result=\"True\""), std::string::npos) << stopped;
  const auto back_to_automatic = [&] {
    for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
      if (scenario_state(engine_config_dir(root, port), 13) == "Running" ||
          start_type_on(root) != svc_scm::SERVICE_AUTO_START ||
          list_of(root, port).find("<Services>") != std::string::npos)
        return false;
    return true;
  };
  EXPECT_TRUE(wait_paced(back_to_automatic, std::chrono::seconds(60)))
      << start_type_on(master_root) << " " << start_type_on(replica_root) << "\n"
      << list_of(master_root, master_port) << list_of(replica_root, replica_port) << both_traces();
  EXPECT_EQ(answer_on(world->replica), "pong MSSQLSERVER\n");
}

// A replication scenario of the same database: the replica is asked to stop
// its application on the run. After the run the replica's service is manual
// and stopped on its own host; the master's stays automatic and running.
TEST_F(e2e_app_services, AReplicaAskedToStopItsDatabaseHasItManualAndStopped) {
  std::filesystem::create_directories(master_root + "/drives/C/data");
  std::filesystem::create_directories(replica_root + "/drives/C/copy");
  for (const std::string& root : {master_root, replica_root}) {
    const std::string own = plat::host_root();
    plat::set_host_root(root);
    const bool started = svc_scm::start_service(svc_world_service, {});
    plat::set_host_root(own);
    ASSERT_TRUE(started) << root;
  }
  const std::string db =
      "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
      "<data type=\"db_root\" name=\"r\"><data type=\"dbinstance\" name=\"h1\" checked=\"True\"/></data>"
      "</object></object>";
  const std::string stop_on_run =
      "<object label=\"SpecificReplicaProps\" id=\"150\">" + xml_data("StopDBOnRun", "True", "Bool") + "</object>";
  write_text(engine_config_dir(master_root, master_port) + "/14_1.vkf",
             ha_test::scenario_file({.id = 14, .name = "S14", .application = "SQL", .product = "Dr"}, db,
                                    svc_world_node(1, ha_test::ha_world_c::master_ip, master_port, "C:/data",
                                                   xml_data("Role", "Master", "String"),
                                                   svc_world_node(2, ha_test::ha_world_c::replica_ip, replica_port,
                                                                  "C:/copy", xml_data("Role", "Replica", "String"),
                                                                  stop_on_run))));
  capture.start(VAZED_PATH, master_root);
  replica = start_on(world->replica, replica_port);
  ASSERT_TRUE(replica.ready()) << replica.failure();
  master = start_on(world->master, master_port);
  ASSERT_TRUE(master.ready()) << master.failure();
  const std::string answer = send_in(world->master, ha_test::ha_world_c::master_ip, master_root, master_port, "Run", 14);
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << both_traces();
  for (const auto& [root, port] : {std::pair{master_root, master_port}, std::pair{replica_root, replica_port}})
    ASSERT_TRUE(wait_paced([&, root = root, port = port] {
      return scenario_state(engine_config_dir(root, port), 14) == "Running";
    }, std::chrono::seconds(60))) << root << scenario_list(root, port) << both_traces();
  EXPECT_EQ(start_type_on(replica_root), svc_scm::SERVICE_DEMAND_START) << both_traces();
  EXPECT_EQ(state_on(replica_root), svc_scm::SERVICE_STOPPED);
  EXPECT_EQ(start_type_on(master_root), svc_scm::SERVICE_AUTO_START);
  EXPECT_EQ(state_on(master_root), svc_scm::SERVICE_RUNNING);
}
