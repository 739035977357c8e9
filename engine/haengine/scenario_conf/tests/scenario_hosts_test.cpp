/*
 * Checks the host tree that a scenario configuration builds from nested "ReplNode" objects, and
 * what depends on it: removing replicas, finding the failover host, printing the tree, copying,
 * and taking the key of protected values. The shared fixture supplies a chain in which master 1
 * holds replica 2 and replica 2 holds replica 3. Tests that change hosts check the walk through
 * the tree and often the XML text as well, because both must stay in step. Index 0 is never a host
 * here and means that there is none.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "generic_conf_fixture.h"
#include "platform/deploy_secret.h"
#include "scenario_conf/root_dir_item.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_test_support.h"
#include "trace_capture_scope.h"

namespace {

using namespace scenario_test;

class scenario_hosts_test : public scenario_fixture_c {
 protected:
  // Walks the hosts from the master with next_host_index() until it returns 0. The shared fixture
  // gives "1 2 3".
  std::string order() {
    std::string out = "1";
    for (uint64_t h = conf->next_host_index(1); h; h = conf->next_host_index(h)) out += " " + std::to_string(h);
    return out;
  }
};

TEST_F(scenario_hosts_test, BuildsTheNesting) {
  EXPECT_EQ(order(), "1 2 3");
  EXPECT_EQ(conf->replica_count(), 2u);
  EXPECT_EQ(conf->parent_host_index(1), 0u);
  EXPECT_EQ(conf->parent_host_index(3), 2u);
  EXPECT_EQ(conf->first_child_host_index(1), 2u);
  EXPECT_EQ(conf->first_child_host_index(3), 0u);
  EXPECT_EQ(conf->next_sibling_host_index(2), 0u);
  // With false only direct children count, so the master has 1; with true the replicas below them
  // count too, which gives 2. An unknown host has 0 and is no error.
  EXPECT_EQ(conf->count_child_hosts(1, false), 1u);
  EXPECT_EQ(conf->count_child_hosts(1, true), 2u);
  EXPECT_EQ(conf->count_child_hosts(9, true), 0u);
  EXPECT_TRUE(conf->has_host(3));
  EXPECT_FALSE(conf->has_host(4));
  EXPECT_EQ(conf->root_dir_count(3), 2u);
  EXPECT_STREQ(conf->get_root_dir_path(0, 3), "C:/r3/a");
  // Building again starts afresh.
  EXPECT_EQ(conf->_build_host_tree(nullptr), 3u);
  EXPECT_EQ(order(), "1 2 3");
}

TEST_F(scenario_hosts_test, IndexesNeedNotFollowDocumentOrder) {
  // Replica 7 encloses replica 2: the nesting decides, not the numbers.
  const std::string inner = host_node(2, "b", root_dir("C:/b", "7"), "");
  // Host 7 comes before host 2 in the walk because a parent is visited before the hosts nested in
  // it.
  load(scenario_text(host_node(1, "m", root_dir("C:/m", "7"), host_node(7, "a", root_dir("C:/a", "7"), inner))));
  EXPECT_EQ(order(), "1 7 2");
  EXPECT_EQ(conf->parent_host_index(2), 7u);

  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(scenario_text(host_node(1, "m", "", "")).c_str()));
  scenario_conf_c single(tree);
  EXPECT_EQ(single._build_host_tree(nullptr), 1u);
  EXPECT_EQ(single.replica_count(), 0u);
  EXPECT_EQ(single.next_host_index(1), 0u);
  EXPECT_EQ(single.master_root_dir_count(), 0u);
}

TEST_F(scenario_hosts_test, BrokenHostsAreTracedAndLeftOut) {
  // This node has a name but no "Index", so it cannot be addressed and is skipped with a trace.
  const std::string no_index =
      "<object label=\"ReplNode\"><object label=\"CommonHostProps\"><data label=\"Host\" val=\"x\" "
      "type=\"String\"/></object></object>";
  // The index 2 is already taken by "r". The first host in the document keeps it, and the later
  // one is left out.
  const std::string twice = host_node(2, "again", "", "");
  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(
      scenario_text(host_node(1, "m", "", host_node(2, "r", "", "") + no_index + twice)).c_str()));
  scenario_conf_c broken(tree);
  trace_capture_c trace;
  // Only the master and "r" are counted. The two broken nodes do not stop the rest from being
  // built.
  EXPECT_EQ(broken._build_host_tree(nullptr), 2u);
  EXPECT_TRUE(trace.holds("Unable to find property \"Index\" for node ReplNode"));
  EXPECT_TRUE(trace.holds("Unable to place host 2 of node ReplNode"));
  utl_stream_c tree_text;
  EXPECT_NE(std::string(broken.repl_tree_text(tree_text)).find("2 . 1 ==> r : 10.0.0.2"), std::string::npos);
}

TEST_F(scenario_hosts_test, RemovingReplicas) {
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->rem_replica(1));
    EXPECT_TRUE(trace.holds("Unable to remove master #1"));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->rem_replica(9));
    EXPECT_TRUE(trace.holds("Unable to remove replica #9"));
  }
  EXPECT_EQ(order(), "1 2 3");
  // Replica 3 is nested in replica 2 and goes with it, both from the tree and from the text.
  EXPECT_TRUE(conf->rem_replica(2));
  EXPECT_EQ(order(), "1");
  const std::string t = text();
  EXPECT_EQ(t.find("r2"), std::string::npos);
  EXPECT_EQ(t.find("r3"), std::string::npos);
}

TEST_F(scenario_hosts_test, KeepOnlyOneReplica) {
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->keep_only_one_replica(1));
    EXPECT_TRUE(trace.holds("Unable to keep only master #1"));
  }
  // Replica 2 is removed although it encloses the one that is kept. Host 3 has to be moved out
  // first, and it then takes the number 2.
  EXPECT_TRUE(conf->keep_only_one_replica(3));
  EXPECT_EQ(order(), "1 2");
  // The kept host's item now sits directly in the master's.
  EXPECT_EQ(host_value(H_HOST, 2), "r3");
  EXPECT_EQ(host_value(H_INDEX, 2), "2");
  EXPECT_EQ(text().find("r2"), std::string::npos);
}

TEST_F(scenario_hosts_test, FailoverReplica) {
  EXPECT_EQ(conf->get_failover_replica_index(), 0u);
  ASSERT_TRUE(conf->set_host_data(H_FAILOVER, 3, vkf_value_c("True")));
  EXPECT_EQ(conf->get_failover_replica_index(), 3u);
  ASSERT_TRUE(conf->set_host_data(H_FAILOVER, 2, vkf_value_c("True")));
  {
    trace_capture_c trace;
    // With two hosts marked, the first one in the walk wins and the trace names both. The call
    // still gives a usable answer.
    EXPECT_EQ(conf->get_failover_replica_index(), 2u);
    EXPECT_TRUE(trace.holds("Found second (2 and 3) FailoverHost replica"));
  }
  // Peer-to-peer scenarios fail over to the master's first replica.
  ASSERT_TRUE(conf->set_host_data(H_FAILOVER, 2, vkf_value_c("False")));
  // Replica 3 is still marked at this point, so the answer 2 shows that the mark is not considered
  // in a peer-to-peer scenario.
  ASSERT_TRUE(conf->set_scenario_data(S_P2P, vkf_value_c("True"), false));
  EXPECT_EQ(conf->get_failover_replica_index(), 2u);
}

TEST_F(scenario_hosts_test, HostsByAssuredRecoveryStatus) {
  std::vector<scenario_conf_c::host_property_s> hosts;
  // The master is in neither result: "True" gives the two replicas and "False" gives nothing.
  conf->get_hosts_by_ar_status("True", hosts);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].host, 2u);
  EXPECT_EQ(hosts[1].host, 3u);
  hosts.clear();
  conf->get_hosts_by_ar_status("False", hosts);
  EXPECT_TRUE(hosts.empty());
}

TEST_F(scenario_hosts_test, TreeText) {
  utl_stream_c out;
  // Each line shows the path from the host up to the master, so 3 under 2 under 1 is "3 . 2 . 1".
  // The indent grows by two spaces per level.
  EXPECT_STREQ(conf->repl_tree_text(out),
               "\n\t1 ==> m : 10.0.0.1\n"
               "\n\t  2 . 1 ==> r2 : 10.0.0.2\n"
               "\n\t    3 . 2 . 1 ==> r3 : 10.0.0.3\n");
}

TEST_F(scenario_hosts_test, AddReplicaNeedsTheDefinition) {
  // While this object lives there is no definition to make a new host from. Host 1 exists and
  // still fails for that reason, host 9 because it is unknown, and neither attempt may leave a
  // partial host behind.
  generic_conf_test::without_generic_configurator_c no_configurator;
  trace_capture_c trace;
  EXPECT_EQ(conf->add_replica(1), 0u);
  EXPECT_EQ(conf->add_replica(9), 0u);
  EXPECT_TRUE(trace.holds("Unable to add replica to host #9"));
  EXPECT_EQ(order(), "1 2 3");
}

TEST_F(scenario_hosts_test, CopyKeepsIdsAndContent) {
  scenario_conf_c copy(*conf);
  EXPECT_TRUE(copy.equals(conf.get()));
  // The copy has a host tree of its own; sharing one would let a removal in the copy change the
  // source.
  EXPECT_NE(copy.host_tree(), conf->host_tree());
  EXPECT_EQ(copy.get_root_dir(1, 3)->id(), 8u);
  vkf_value_c id;
  copy.get_scenario_data(S_ID, id);
  EXPECT_STREQ(id.as_text(), "111");
  EXPECT_EQ(std::memcmp(copy.key(), conf->key(), scenario_conf_c::key_size), 0);
  // Changing the copy leaves the source alone.
  EXPECT_TRUE(copy.rem_replica(3));
  EXPECT_EQ(conf->replica_count(), 2u);
  // The copy has lost a replica and still matches, so this compares the identity of the scenario
  // and not its content.
  EXPECT_TRUE(copy.same_id_locked(conf.get()));
}

TEST_F(scenario_hosts_test, KeyIsTheDeploymentsSecondKey) {
  unsigned char expected[32];
  ASSERT_TRUE(plat::protected_value_second_key(expected));
  EXPECT_EQ(std::memcmp(conf->key(), expected, sizeof expected), 0);
}

// The key is taken at its first use, not when the object is made: a secret
// that cannot be read then is reported once, by the use, and leaves the key
// zero, as it did when every object took it at once; a key set or copied
// before the first use is the one used.
TEST_F(scenario_hosts_test, TheKeyIsTakenAtItsFirstUseAndItsFailureReportedThen) {
  const std::string failure = "Unable to take the key of protected values for the scenario";
  unsigned char second[scenario_conf_c::key_size], zero[scenario_conf_c::key_size] = {};
  ASSERT_TRUE(plat::protected_value_second_key(second));
  unsigned char given[scenario_conf_c::key_size];
  for (size_t i = 0; i < sizeof given; ++i) given[i] = static_cast<unsigned char>(i + 1);
  const std::string secret_path = plat::deploy_secret_path();
  std::string secret;
  {
    // The inner block closes the file before the cases below rewrite it.
    std::ifstream in(secret_path, std::ios::binary);
    secret.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The saved text is what the loop writes back after each case, so an empty read must stop the
  // test before the file is touched.
  ASSERT_FALSE(secret.empty());
  struct case_s {
    const char* name;
    bool damaged;  // the secret unreadable before the first use
    bool set;      // a key given before the first use
    bool copied;   // the use is of a copy made before the source's first use
    const unsigned char* expected;
    size_t failures;
  };
  const case_s cases[] = {
      {"the deployment's second key", false, false, false, second, 0},
      {"a copy's key, derived by the copy", false, false, true, second, 0},
      {"a damaged secret at the first use", true, false, false, zero, 1},
      {"a damaged secret at a copy's first use", true, false, true, zero, 1},
      {"a given key, with the secret damaged", true, true, false, given, 0},
      {"a given key, copied", true, true, true, given, 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(scenario_text(host_node(1, "m", "", "")).c_str()));
    trace_watch_c trace;
    auto made = std::make_unique<scenario_conf_c>(tree);
    // The key is set before the copy is made, so a copy takes over a given key without reading the
    // secret.
    if (c.set) made->set_key(given);
    auto copy = c.copied ? std::make_unique<scenario_conf_c>(*made) : nullptr;
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the key is used. From here to the restoring write there are only EXPECT
    // checks; an ASSERT would leave the test with the secret still damaged.
    if (c.damaged) std::ofstream(secret_path, std::ios::binary | std::ios::trunc) << "not a secret\n";
    // Making, setting and copying have not read the secret, so nothing is reported yet even when
    // it is damaged.
    EXPECT_EQ(trace.count(failure), 0u);
    const scenario_conf_c& used = copy ? *copy : *made;
    EXPECT_EQ(std::memcmp(used.key(), c.expected, scenario_conf_c::key_size), 0);
    // The second use must return the same bytes and add no further report, which the count at the
    // end confirms.
    EXPECT_EQ(std::memcmp(used.key(), c.expected, scenario_conf_c::key_size), 0);
    std::ofstream(secret_path, std::ios::binary | std::ios::trunc) << secret;
    // Taken once: a secret mended later does not change a key in use.
    EXPECT_EQ(std::memcmp(used.key(), c.expected, scenario_conf_c::key_size), 0);
    EXPECT_EQ(trace.count(failure), c.failures);
  }
}

TEST_F(scenario_hosts_test, ItemText) {
  utl_stream_c out;
  vkf_item_c* master = conf->_host_item(1);
  vkf_item_c* host_data = conf->_find_object("Host", vkf_conf_c::FIND_DATA, master, false);
  // The text names the element, the host it belongs to and the object directly around it. The
  // stream is used again for the following items, and each call returns just its own text.
  EXPECT_STREQ(conf->get_item_text(host_data, out), "data.Host from Master, object CommonHostProps");
  vkf_item_c* failover = conf->_find_object("FailoverHost", vkf_conf_c::FIND_DATA, conf->_host_item(3), false);
  EXPECT_STREQ(conf->get_item_text(failover, out), "data.FailoverHost from Replica #3, object SpecificReplicaProps");
  // Without a starting item the search covers the whole scenario. "ReportPath" is outside the
  // hosts, so its owner is given as "Scenario".
  vkf_item_c* report = conf->_find_object("ReportPath", vkf_conf_c::FIND_DATA, nullptr, false);
  EXPECT_STREQ(conf->get_item_text(report, out), "data.ReportPath from Scenario, object Report");
  EXPECT_EQ(conf->get_item_text(nullptr, out), nullptr);
}

TEST_F(scenario_hosts_test, MissingTreeIsRefused) {
  scenario_conf_c empty(nullptr);
  trace_capture_c trace;
  EXPECT_EQ(empty.replica_count(), 0u);
  EXPECT_FALSE(empty.rem_replica(2));
  vkf_value_c v;
  empty.get_scenario_data(S_NAME, v);
  // A value getter has no result to return false with, so the error is put into the value, while
  // the name and the signature fall back to an empty string and 0.
  EXPECT_TRUE(v.lookup_failed());
  EXPECT_STREQ(v.error_text(), "VKF tree is missing");
  EXPECT_STREQ(empty.get_scenario_name(), "");
  EXPECT_EQ(empty.scen_signature(), 0u);
  EXPECT_TRUE(trace.holds("VKF tree is missing"));
}

}  // namespace
