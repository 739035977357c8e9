/*
 * Checks that a scenario's properties can be read and written by row number, by path text and by
 * host, and that a refused write leaves the old value in place. The fixture loads a master with
 * replica 2 below it and replica 3 below that, and some tests load another text first. Values pass
 * through vkf_value_c, which carries either a typed value or a lookup error; refused writes return
 * false and are told apart by their trace. The later tests use the same scenario for signatures,
 * reloading of objects and the exchange of master and replica.
 */
#include <gtest/gtest.h>

#include <string>

#include "generic_conf_fixture.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_test_support.h"
#include "trace_capture_scope.h"

namespace {

using namespace scenario_test;

class scenario_props_test : public scenario_fixture_c {
 protected:
  // Hands out the list item itself, so that the list functions can be called directly, without the
  // checks set_scenario_data makes before them.
  vkf_item_c* ports() { return conf->_find_object("Ports", vkf_conf_c::FIND_DATA, nullptr, false); }
  // Ends each entry with ";", so an empty list gives an empty text and is not confused with "no
  // list", which means the value held no array.
  std::string list_text(uint32_t row) {
    vkf_value_c v;
    conf->get_scenario_data(row, v);
    std::string out;
    const vkf_string_array_c* list = v.string_array();
    if (!list) return "no list";
    for (size_t i = 0; i < list->count(); ++i) out += std::string(list->at(i)) + ";";
    return out;
  }
};

// A value keeps the type of its property as well as its text, and a failed read puts the reason
// into the value.
TEST_F(scenario_props_test, ReadingByRow) {
  EXPECT_EQ(scenario_value(S_NAME), "Alpha");
  EXPECT_EQ(scenario_value(S_REPORT_STATUS), "False");
  EXPECT_EQ(host_value(H_HOST, 3), "r3");
  EXPECT_EQ(host_value(H_REPORT_PATH, scenario_conf_c::manager_index), "C:/reports");
  vkf_value_c mode;
  conf->get_scenario_data(S_MODE, mode);
  EXPECT_STREQ(mode.type_name(), "ConfigMode");
  vkf_value_c ip;
  conf->get_host_data(H_IP, 2, ip);
  EXPECT_STREQ(ip.type_name(), "IPAddr");
  EXPECT_EQ(ip.as_uint(), 167772162u);
  EXPECT_EQ(list_text(S_PORTS), "1;2;");

  // The cases go from the host to the property: no such host, a host property asked of the
  // manager, a property missing on a known host, and a row that doesn't exist. Host 1 is called
  // Master in the text and others "Replica #" with their index. FailoverHost is missing on host 1
  // because the master has no "SpecificReplicaProps".
  struct case_s {
    uint32_t row;
    uint64_t host;
    const char* error;
  } cases[] = {
      {H_HOST, 7, "Unable to find host node with index 7"},
      {H_HOST, scenario_conf_c::manager_index,
       "Node \"CommonHostProps\" with property \"Host\" is irrelevant for Manager Data"},
      {H_MISSING, 1, "Unable to find node \"CommonHostProps\" with property \"NoSuchProperty\", host Master"},
      {H_MISSING, 2, "Unable to find node \"CommonHostProps\" with property \"NoSuchProperty\", host Replica #2"},
      {H_FAILOVER, 1, "Unable to find node \"SpecificReplicaProps\" with property \"FailoverHost\", host Master"},
      {99, 1, "Lookup Error"},
  };
  for (const auto& c : cases) {
    vkf_value_c v;
    conf->get_host_data(c.row, c.host, v);
    EXPECT_TRUE(v.lookup_failed()) << c.error;
    EXPECT_STREQ(v.error_text(), c.error);
    // The text of a failed value is empty but never null here, so it can be compared or printed
    // without a check.
    EXPECT_STREQ(v.get_text(), "");
  }
}

// The last argument is the force. Without it the fixed ScenarioID keeps 111; with it the id
// becomes 222. A comment isn't fixed and needs no force.
TEST_F(scenario_props_test, FixedPropertiesNeedForce) {
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_scenario_data(S_ID, vkf_value_c(222u), false));
    EXPECT_TRUE(trace.holds("Unable to reset fixed property \"Scenario.ScenarioID\""));
  }
  EXPECT_EQ(scenario_value(S_ID), "111");
  EXPECT_TRUE(conf->set_scenario_data(S_ID, vkf_value_c(222u), true));
  EXPECT_EQ(scenario_value(S_ID), "222");
  EXPECT_TRUE(conf->set_scenario_data(S_COMMENT, vkf_value_c("new"), false));
  EXPECT_EQ(scenario_value(S_COMMENT), "new");
}

// Force is on for each case, so a refusal can only come from the type. The cases build on one
// another: S_AUTO is still "True" after the refused "yes" and turns to "False" only in the second
// row. A name of blanks alone counts as not fitting.
TEST_F(scenario_props_test, ValuesMustFitTheType) {
  struct case_s {
    uint32_t row;
    const char* text;
    bool ok;
    const char* kept;
  } cases[] = {
      {S_AUTO, "yes", false, "True"},
      {S_AUTO, "False", true, "False"},
      {S_MODE, "Sometimes", false, "Regular"},
      {S_REPORT_STATUS, "maybe", false, "False"},
      {S_NAME, "   ", false, "Alpha"},
  };
  for (const auto& c : cases) {
    trace_capture_c trace;
    EXPECT_EQ(conf->set_scenario_data(c.row, vkf_value_c(c.text), true), c.ok) << c.text;
    EXPECT_EQ(scenario_value(c.row), c.kept);
    if (!c.ok) {
      EXPECT_TRUE(trace.holds(std::string("= \"") + c.text + "\", type doesn't fit")) << trace.text();
    }
  }
  trace_capture_c trace;
  EXPECT_FALSE(conf->set_host_data(H_IP, 2, vkf_value_c("10.0.0")));
  EXPECT_TRUE(trace.holds("Unable to set \"CommonHostProps.IP\" = \"10.0.0\", type doesn't fit"));
  EXPECT_EQ(host_value(H_IP, 2), "10.0.0.2");
}

// Setters with a host index touch that host alone, and those without one go to each host that can
// have the property. The manager index reaches only manager data such as the report path.
TEST_F(scenario_props_test, HostSetters) {
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_host_data(H_HOST, 7, vkf_value_c("x")));
    EXPECT_TRUE(trace.holds("Unable to find host node with index 7"));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_host_data(H_HOST, scenario_conf_c::manager_index, vkf_value_c("x")));
    EXPECT_TRUE(trace.holds("Node \"CommonHostProps\"  with property \"Host\"  is irrelevant for Manager Data"));
  }
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_host_data(H_FAILOVER, 1, vkf_value_c("True")));
    EXPECT_TRUE(trace.holds("Unable to find node \"SpecificReplicaProps\" with property \"FailoverHost\", host Master"));
  }
  EXPECT_TRUE(conf->set_host_data(H_REPORT_PATH, scenario_conf_c::manager_index, vkf_value_c("C:/other")));
  EXPECT_EQ(host_value(H_REPORT_PATH, scenario_conf_c::manager_index), "C:/other");

  // On every host: the master too for "CommonHostProps", replicas only otherwise.
  EXPECT_TRUE(conf->set_host_data(H_COMPRESS, vkf_value_c("True")));
  EXPECT_TRUE(conf->set_host_data(H_FAILOVER, vkf_value_c("True")));
  for (uint64_t h : {1, 2, 3}) EXPECT_EQ(host_value(H_COMPRESS, h), "True") << h;
  EXPECT_EQ(host_value(H_FAILOVER, 3), "True");

  // By path text, without regard to case.
  EXPECT_TRUE(conf->set_host_data("scenario.replicationtree.replnode.replnode.commonhostprops.host", 2,
                                  vkf_value_c("renamed")));
  EXPECT_EQ(host_value(H_HOST, 2), "renamed");
  EXPECT_FALSE(conf->set_host_data("Scenario.Nowhere", 2, vkf_value_c("x")));
  EXPECT_TRUE(conf->set_scenario_data("SCENARIO.COMMENT", vkf_value_c("by path"), false));
  EXPECT_EQ(scenario_value(S_COMMENT), "by path");
  // The path form obeys the same rule for fixed properties as the row form.
  EXPECT_FALSE(conf->set_scenario_data("Scenario.ScenarioID", vkf_value_c(5u), false));

  utl_stream_c path;
  // Host 3 lies below host 2, which lies below the master, hence three ReplNode steps in its path.
  EXPECT_STREQ(conf->_host_data_path(H_IP, 3, path), "Scenario.ReplicationTree.ReplNode.ReplNode.ReplNode.CommonHostProps.IP");
  utl_stream_c comment;
  EXPECT_STREQ(conf->scenario_data_path(S_COMMENT, comment), "Scenario.Comment");
  utl_stream_c missing;
  // An unknown row gives a null pointer and not an empty text, so callers must check before they
  // use the result.
  EXPECT_EQ(conf->scenario_data_path(99, missing), nullptr);
}

// With only a master there is no host that could take FailoverHost. That counts as success with
// nothing to do, and the text must stay the same to the letter.
TEST_F(scenario_props_test, ReplicaOnlyPropertyWithoutReplicas) {
  load(scenario_text(host_node(1, "m", "", "")), 1);
  const std::string before = text();
  EXPECT_TRUE(conf->set_host_data(H_FAILOVER, vkf_value_c("True")));
  EXPECT_EQ(text(), before);
}

// A list is checked as a whole before anything is written, so a single bad entry leaves 1 and 2 as
// they were.
TEST_F(scenario_props_test, Lists) {
  vkf_string_array_c letters;
  letters.add("a");
  letters.add("b");
  {
    trace_capture_c trace;
    EXPECT_FALSE(conf->set_scenario_data(S_PORTS, vkf_value_c(letters), false));
    EXPECT_TRUE(trace.holds("Unable to set list strings, value \"a\" doesn't fit type"));
  }
  EXPECT_EQ(list_text(S_PORTS), "1;2;");
  vkf_value_c v(letters);
  // The last argument true skips the type check: the letters go in although the items keep the
  // type Number, as the text below shows.
  EXPECT_TRUE(conf->_recive_array_chars(ports(), v, true));
  EXPECT_EQ(list_text(S_PORTS), "a;b;");
  EXPECT_NE(text().find("<data label=\"Ports\" val=\"a\" type=\"Number\"/>"), std::string::npos);

  vkf_string_array_c numbers;
  numbers.add("80");
  // Writing replaces the list, so "a" and "b" are gone and only 80 is left.
  EXPECT_TRUE(conf->set_scenario_data(S_PORTS, vkf_value_c(numbers), false));
  EXPECT_EQ(list_text(S_PORTS), "80;");

  vkf_value_c plain("1");
  trace_capture_c trace;
  // A value that holds plain text and no array is refused, even though "1" would fit as a number.
  // A null item is refused as well.
  EXPECT_FALSE(conf->_recive_array_chars(ports(), plain, false));
  EXPECT_TRUE(trace.holds("Unable to set list strings, input is invalid"));
  EXPECT_FALSE(conf->_recive_array_chars(nullptr, v, false));

  // Braces are used because with parentheses this line would declare a function. An empty array is
  // valid input and clears the list, which then reads as an array of zero entries and not as a
  // failed lookup.
  vkf_value_c none{vkf_string_array_c()};
  EXPECT_TRUE(conf->_recive_array_chars(ports(), none, false));
  vkf_value_c empty;
  conf->_read_list_strings(ports(), empty);
  ASSERT_NE(empty.string_array(), nullptr);
  EXPECT_EQ(empty.string_array()->count(), 0u);
  EXPECT_STREQ(empty.get_text(), "");
}

// 69 is the answer for a name that isn't found, and empty and null names get it too, so it has to
// be checked before it is used as a row.
TEST_F(scenario_props_test, NameAndObjectRows) {
  EXPECT_STREQ(conf->get_scenario_name(), "Alpha");
  EXPECT_TRUE(conf->set_scenario_data(S_NAME, vkf_value_c("Beta"), false));
  EXPECT_STREQ(conf->get_scenario_name(), "Beta");
  EXPECT_EQ(scenario_conf_c::object_index_by_name("Scenario"), 0u);
  EXPECT_EQ(scenario_conf_c::object_index_by_name("RootDir"), 25u);
  EXPECT_EQ(scenario_conf_c::object_index_by_name("Nothing"), 69u);
  EXPECT_EQ(scenario_conf_c::object_index_by_name(""), 69u);
  EXPECT_EQ(scenario_conf_c::object_index_by_name(nullptr), 69u);

  std::string nameless = three_hosts();
  // The 11 characters are val="Alpha" with its quotes. The empty name goes in through the text,
  // since the name property also has a type check that turns down blank values.
  nameless.replace(nameless.find("val=\"Alpha\""), 11, "val=\"\"");
  load(nameless);
  EXPECT_STREQ(conf->get_scenario_name(), "UnKnown");
}

// scen_signature computes a digest from the content, while get_signature only reads the stored
// one, which is 0 until it is set.
TEST_F(scenario_props_test, Signature) {
  const uint64_t first = conf->scen_signature();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(conf->scen_signature(), first);
  EXPECT_EQ(conf->get_signature(), 0u);
  // The stored signature is left out of the digest.
  ASSERT_TRUE(conf->set_scenario_data(S_SIGNATURE, vkf_value_c(static_cast<unsigned long long>(first)), false));
  EXPECT_EQ(conf->get_signature(), first);
  EXPECT_EQ(conf->scen_signature(), first);
  ASSERT_TRUE(conf->set_scenario_data(S_COMMENT, vkf_value_c("changed"), false));
  EXPECT_NE(conf->scen_signature(), first);
  // A copy signs the same.
  scenario_conf_c copy(*conf);
  EXPECT_EQ(copy.scen_signature(), conf->scen_signature());
}

TEST_F(scenario_props_test, GroupProperties) {
  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(
      "<?xml version=\"1.0\"?><object label=\"Group\" id=\"9000\"><data label=\"GroupID\" val=\"5\" type=\"Number\"/>"
      "<data label=\"GroupName\" val=\"g\" type=\"String\"/></object>"));
  // Built straight from the tree and not by the group loader, which would refuse this text for its
  // missing version. That is why the test has to mark it as a group itself. The tree isn't deleted
  // here.
  scenario_conf_c group(tree);
  group.set_group(true);
  trace_capture_c trace;
  EXPECT_FALSE(group.set_group_data(G_ID, vkf_value_c(6u), false));
  EXPECT_TRUE(trace.holds("Unable to reset fixed property \"Group.GroupID\""));
  EXPECT_TRUE(group.set_group_data(G_ID, vkf_value_c(6u), true));
  EXPECT_TRUE(group.set_group_data(G_NAME, vkf_value_c("h"), false));
  vkf_value_c v;
  EXPECT_STREQ(group.get_group_data(G_ID, v).as_text(), "6");
  EXPECT_STREQ(group.get_group_data(G_NAME, v).as_text(), "h");
  // A group compares ids under its group lock, a scenario under its own.
  EXPECT_TRUE(group.same_id_locked(conf.get()));
  EXPECT_TRUE(conf->same_id_locked(&group));
}

// Each object belongs to a kind that limits the host index: basic objects such as RootDir can't be
// reloaded, a scenario object takes no replica index, and a host object needs one that exists. All
// the cases must leave the text unchanged.
TEST_F(scenario_props_test, ReloadObjectChecks) {
  // With the configurator away there are no defaults to reload from, so the last case passes the
  // index check and fails at the search for the default object.
  generic_conf_test::without_generic_configurator_c no_configurator;
  struct case_s {
    uint32_t object;
    uint64_t host;
    const char* trace;
  } cases[] = {
      {25, 1, "Unable to reload Basic object RootDir with index 1"},
      {5, 2, "Unable to reload Scenario object Report with index 2"},
      {31, 0, "Unable to reload Host object IOThrottler, host index must be set"},
      {31, 7, "Unable to find host node with index 7"},
      {31, 1, "Unable to find object IOThrottler with index 1"},
      {5, 0, "Unable to find default object Report with index 0"},
  };
  const std::string before = text();
  for (const auto& c : cases) {
    trace_capture_c trace;
    conf->reload_object(c.object, c.host);
    EXPECT_TRUE(trace.holds(c.trace)) << c.trace << "\n" << trace.text();
  }
  EXPECT_EQ(text(), before);
}

TEST_F(scenario_props_test, SwitchMasterAndReplica) {
  // Replica 2 compresses; the master has a filter expression and an IOThrottler.
  std::string t = three_hosts("False", "True");
  // The 16 characters are "</data></object>". The first match ends the master's object just before
  // its nested ReplNode, so the IOThrottler lands inside the master and in no replica.
  t.replace(t.find("</data></object><object label=\"ReplNode\""), 16,
            "</data><object label=\"IOThrottler\" id=\"900\"/></object>");
  load(t);
  ASSERT_TRUE(conf->get_root_dir(0, 1)->_add_expression(0, "*.tmp"));
  // Exchanges roles between the master and host 2. Indexes follow the role and not the machine, so
  // r2 becomes index 1 and m index 2, and the checks below ask by index to see what moved along.
  ASSERT_TRUE(conf->rebuild_tree(2));
  // The former replica is the master now, the former master replica 2.
  EXPECT_EQ(host_value(H_HOST, 1), "r2");
  EXPECT_EQ(host_value(H_HOST, 2), "m");
  EXPECT_EQ(host_value(H_INDEX, 1), "1");
  EXPECT_EQ(host_value(H_INDEX, 2), "2");
  EXPECT_EQ(host_value(H_ROLE, 1), "Master");
  EXPECT_EQ(host_value(H_ROLE, 2), "Replica");
  EXPECT_EQ(host_value(H_FAILOVER, 2), "False");
  // rfind from position 0 tests only the start of the text, where "!" marks a failed lookup: the
  // new master no longer has a FailoverHost at all.
  EXPECT_TRUE(host_value(H_FAILOVER, 1).rfind("!", 0) == 0);
  // Compression turns round; the filters go to the master.
  EXPECT_EQ(host_value(H_COMPRESS, 1), "False");
  EXPECT_EQ(host_value(H_COMPRESS, 2), "True");
  // The filter was put on m's root directory while m was master; now r2 has it and m has none.
  EXPECT_EQ(conf->get_root_dir(0, 1)->get_expr_count(0), 1u);
  EXPECT_EQ(conf->get_root_dir(0, 2)->get_expr_count(0), 0u);
  // The IOThrottler stays with the master's role.
  EXPECT_NE(conf->_find_object("IOThrottler", vkf_conf_c::FIND_OBJECTS, conf->_host_item(1), false), nullptr);
  EXPECT_EQ(conf->_find_object("IOThrottler", vkf_conf_c::FIND_OBJECTS, conf->_host_item(2), false), nullptr);

  trace_capture_c trace;
  // No host has index 9, so the switch is refused with a trace.
  EXPECT_FALSE(conf->rebuild_tree(9));
  EXPECT_TRUE(trace.holds("Unable to create Backward scenario for replica 9"));
  EXPECT_FALSE(conf->_rebuild_tree_for_rewind());
}

}  // namespace
