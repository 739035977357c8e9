// Registry synchronisation across two engine processes, each with its own
// host root and so its own registry: the master's run schedules the cycles,
// its kid connection carries archive and command, the replica restores the
// keys. The engines' clock runs fast (clock_speed in the host root), so a
// cycle of one minute comes every five seconds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_tree.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "scenario_file.h"
#include "test_process.h"
#include "utl/registry.h"
#include "wait_for.h"

// Engine processes and the test's own client: each test in a process of its own.
HA_TEST_OWN_PROCESS(e2e_registry);

namespace {

// Top-key values of HKEY_LOCAL_MACHINE in the 32-bit and the 64-bit view.
constexpr uint32_t hklm32 = 3;
constexpr uint32_t hklm64 = 8;
constexpr uint32_t missing = 0xFFFFFFFFu;

using ha_test::read_text;
using ha_test::write_text;

std::string key_list(const char* list, const std::vector<std::string>& paths) {
  std::string inner;
  for (const auto& p : paths) inner += ha_test::xml_data("RegistryPaths", p, "Text");
  return std::string("<object label=\"") + list + "\" id=\"250\"><data label=\"RegistryPaths\" val=\"Text\" " +
         "type=\"MultiEntry\">" + inner + "</data></object>";
}

// The registry of another host root, for the length of one call.
class in_registry_of {
 public:
  in_registry_of(const std::string& root, const std::string& back) : _back(back) { plat::set_host_root(root); }
  ~in_registry_of() { plat::set_host_root(_back); }
  in_registry_of(const in_registry_of&) = delete;
  in_registry_of& operator=(const in_registry_of&) = delete;

 private:
  std::string _back;
};

uint32_t value_of(const char* key, uint32_t top, const char* name) {
  registry_key_c k(key, top);
  uint32_t v = 0;
  if (k._open(0) || k.get_value(name, &v)) return missing;
  return v;
}

uint64_t wide_value_of(const char* key, uint32_t top, const char* name) {
  registry_key_c k(key, top);
  uint64_t v = 0;
  if (k._open(0) || k.get_value(name, &v)) return 0;
  return v;
}

void set_value(const char* key, uint32_t top, const char* name, uint32_t value) {
  ASSERT_EQ(registry_key_c::create_key(key, top, true), 0u) << key;
  registry_key_c k(key, top);
  ASSERT_EQ(k._open(1), 0u);
  ASSERT_EQ(k.set_value(name, value), 0u);
}

void set_wide_value(const char* key, uint32_t top, const char* name, uint64_t value) {
  registry_key_c k(key, top);
  ASSERT_EQ(k._open(1), 0u);
  ASSERT_EQ(k.set_value(name, value, true), 0u);
}

// haengine_doubles with a spool, no logon between engines and C:/data, C:/copy and C:/spool on every host.
ha_test::engine_kind_s registry_kind() {
  ha_test::engine_kind_s k;
  k.program = HAENGINE_DOUBLES_PATH;
  k.name = "haengine_doubles";
  k.messages = PROJECT_MESS_TXT;
  k.settings = "ConfigDir = \"C:/cfg\"\nSpoolDirectory = \"C:/spool\"\nEnableMasterAuth = False\nEnableAuth = False\n";
  k.dirs = {"data", "copy", "spool"};
  k.sender = Z_SENDER_PATH;
  return k;
}

class e2e_registry : public ha_test::engine_tree_fixture {
 protected:
  e2e_registry() : engine_tree_fixture(registry_kind()) {}
  void TearDown() override {
    for (auto* e : {&master, &replica, &grandchild})
      if (e->running()) e->kill();
    engine_tree_fixture::TearDown();
  }
  // An engine's host root with the fast clock: twice, so that a minute's schedule
  // comes in 30 s while the engine's own time-outs (on the same clock: at four times a
  // TLS accept had 2.5 s, which two loaded cores did not always give it) keep a margin.
  void seed(const std::string& root, uint16_t port) {
    engine_tree_fixture::seed(root, port);
    write_text(root + "/clock_speed", "2\n");
  }
  // Three cycles of the schedule and the first synchronisation, at that speed.
  static constexpr std::chrono::seconds cycles_limit{240};
  // The user runs the master's scenario 12.
  void run_master(const std::string& m, uint16_t master_port) {
    const std::string answer = send(m, master_port, "Run");
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer;
  }
  // A host of the scenario on this machine, with its key lists.
  static std::string node(int index, uint16_t port, const char* root, const std::string& lists,
                          const std::string& below = "") {
    return ha_test::local_node(index, port, root, lists, below);
  }
  static std::string sync_every_minute() {
    return ha_test::xml_data("RegistrySynchronization", "True", "Bool") + ha_test::xml_data("Interval", "1", "Number");
  }

  ha_test::process_c master, replica, grandchild;
};

}  // namespace

TEST_F(e2e_registry, KeysSetOnTheMasterAppearOnTheReplicaInTheirViewAfterACycle) {
  const uint16_t master_port = ha_test::free_port(), replica_port = ha_test::free_port();
  const std::string m = _root + "/m", r = _root + "/r";
  seed(m, master_port);
  seed(r, replica_port);
  {
    in_registry_of here(m, _root);
    // A key with values and a subkey in the 64-bit view, one in the 32-bit
    // view, and one named through the 32-bit view's node of the 64-bit one.
    set_value("SOFTWARE\\App", hklm64, "v", 7);
    set_wide_value("SOFTWARE\\App", hklm64, "big", 1ull << 40);
    set_value("SOFTWARE\\App\\Sub", hklm64, "s", 3);
    set_value("SOFTWARE\\App32", hklm32, "w", 5);
    set_value("SOFTWARE\\Wow6432Node\\Old", hklm64, "x", 9);
  }
  {
    // What the replica had before: another value that the master's key replaces.
    in_registry_of there(r, _root);
    set_value("SOFTWARE\\App", hklm64, "stale", 1);
  }
  const std::string lists =
      key_list("ListRegistryPaths_32", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App32"}) +
      key_list("ListRegistryPaths_64",
               {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Old"});
  const std::string hosts = node(1, master_port, "C:/data", lists, node(2, replica_port, "C:/copy", lists));
  write_scenario(m, master_port, hosts, sync_every_minute());

  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}}));
  run_master(m, master_port);

  auto on_replica = [&](const char* key, uint32_t top, const char* name) {
    in_registry_of there(r, _root);
    return value_of(key, top, name);
  };
  ASSERT_TRUE(ha_test::wait_for(
      [&] {
        return on_replica("SOFTWARE\\App", hklm64, "v") == 7 && on_replica("SOFTWARE\\App32", hklm32, "w") == 5 &&
               on_replica("SOFTWARE\\Old", hklm32, "x") == 9;
      }, cycles_limit))
      << trace(m) << "\n----- replica\n" << trace(r);
  {
    in_registry_of there(r, _root);
    // The whole key: its values, its subkey, nothing of what was there before.
    EXPECT_EQ(wide_value_of("SOFTWARE\\App", hklm64, "big"), 1ull << 40);
    EXPECT_EQ(value_of("SOFTWARE\\App\\Sub", hklm64, "s"), 3u);
    EXPECT_EQ(value_of("SOFTWARE\\App", hklm64, "stale"), missing);
    // The 32-bit key stays in its view.
    EXPECT_EQ(value_of("SOFTWARE\\App32", hklm64, "w"), missing);
  }
  const std::string t = trace(m);
  EXPECT_NE(t.find("Compressed registry file has been sent to replica with index 2"), std::string::npos);
  const std::string tr = trace(r);
  EXPECT_NE(tr.find("Wow6432Node in registry path, top_key change from 12 to 11"), std::string::npos) << tr;
  EXPECT_EQ(t.find("ER01484"), std::string::npos);
  EXPECT_EQ(tr.find("ER01485"), std::string::npos);

  // A later change of one value travels with a later cycle.
  {
    in_registry_of here(m, _root);
    set_value("SOFTWARE\\App\\Sub", hklm64, "s", 4);
  }
  EXPECT_TRUE(ha_test::wait_for([&] { return on_replica("SOFTWARE\\App\\Sub", hklm64, "s") == 4; }, cycles_limit))
      << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(on_replica("SOFTWARE\\App", hklm64, "v"), 7u);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}

TEST_F(e2e_registry, AReplicaPassesTheKeysOnToItsOwnReplica) {
  const uint16_t master_port = ha_test::free_port(), replica_port = ha_test::free_port(),
                 grandchild_port = ha_test::free_port();
  const std::string m = _root + "/m", r = _root + "/r", g = _root + "/g";
  seed(m, master_port);
  seed(r, replica_port);
  seed(g, grandchild_port);
  {
    in_registry_of here(m, _root);
    set_value("SOFTWARE\\Chain", hklm64, "c", 21);
  }
  const std::string lists = key_list("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Chain"});
  const std::string hosts = node(1, master_port, "C:/data", lists,
                                 node(2, replica_port, "C:/copy", lists, node(3, grandchild_port, "C:/copy", lists)));
  write_scenario(m, master_port, hosts, sync_every_minute());

  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port},
                                        {{&grandchild, g, grandchild_port}, {&replica, r, replica_port}}));
  run_master(m, master_port);

  auto at = [&](const std::string& root) {
    in_registry_of there(root, _root);
    return value_of("SOFTWARE\\Chain", hklm64, "c");
  };
  ASSERT_TRUE(ha_test::wait_for([&] { return at(g) == 21; }, cycles_limit))
      << trace(r) << "\n----- grandchild\n" << trace(g);
  EXPECT_EQ(at(r), 21u);
  EXPECT_NE(trace(r).find("Compressed file sent to Replica with index 3"), std::string::npos);
  EXPECT_EQ(trace(g).find("ER01485"), std::string::npos);
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
  EXPECT_EQ(grandchild.stop(), 0) << grandchild.output();
}

// A replica that cannot restore a key answers false over its connection, and
// the master sends the unchanged key again with the next cycle.
TEST_F(e2e_registry, AReplicasRefusalMakesTheMasterSendTheKeyAgain) {
  const uint16_t master_port = ha_test::free_port(), replica_port = ha_test::free_port();
  const std::string m = _root + "/m", r = _root + "/r";
  seed(m, master_port);
  seed(r, replica_port);
  {
    in_registry_of here(m, _root);
    set_value("SOFTWARE\\App", hklm64, "v", 7);
  }
  // The replica's own list names no key it could load the file into.
  const std::string hosts =
      node(1, master_port, "C:/data", key_list("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\App"}),
           node(2, replica_port, "C:/copy",
                key_list("ListRegistryPaths_64", {"HKEY_LOCAL_MACHINE\\SOFTWARE\\..\\App"})));
  write_scenario(m, master_port, hosts, sync_every_minute());
  ASSERT_NO_FATAL_FAILURE(start_engines({&master, m, master_port}, {{&replica, r, replica_port}}));
  run_master(m, master_port);

  const std::string stored = "Registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\App has been stored for replication";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Every cycle sends the key while the replica refuses it.
  ASSERT_TRUE(ha_test::wait_for(
      [&] { return count(trace(m), stored) >= 3 && trace(r).find("ER01485") != std::string::npos; }, cycles_limit))
      << trace(m) << "\n----- replica\n" << trace(r);
  EXPECT_EQ(count(trace(m), "has not been changed"), 0u);
  {
    in_registry_of there(r, _root);
    EXPECT_EQ(value_of("SOFTWARE\\App", hklm64, "v"), missing);
  }
  EXPECT_EQ(master.stop(), 0) << master.output();
  EXPECT_EQ(replica.stop(), 0) << replica.output();
}
