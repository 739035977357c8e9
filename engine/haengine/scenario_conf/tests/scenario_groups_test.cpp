/*
 * Checks a scenario configuration that describes a group: its members with their hosts, their
 * dependencies, the failover list and the redundancy sets. The first fixture loads a handwritten
 * group with members 5 and 8, so the tests know each value beforehand; the second starts from the
 * engine's default group and adds members itself. Member scenarios are separate configurations
 * whose host tree must be built before the group copies hosts from them. Adding a member and
 * copying its hosts are two steps, in that order. Getters that fill a value report a missing
 * property inside that value, while most other calls return false and write a trace.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"

namespace {

using ids_t = std::vector<uint32_t>;

// The label, value and type go into the XML as they are, without escaping, so the arguments must
// not contain quotes or markup.
std::string group_data(const char* label, const std::string& val, const char* type) {
  return "<data label=\"" + std::string(label) + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// The entries repeat the label of the list, and the list's own "val" names their type instead of
// holding a value. An empty vector gives a list that exists but has no entries, as member 8 needs
// for its dependencies.
std::string number_list(const char* label, const std::vector<std::string>& entries) {
  std::string out = "<data label=\"" + std::string(label) + "\" val=\"Number\" type=\"MultiEntry\">";
  for (const auto& e : entries) out += group_data(label, e, "Number");
  return out + "</data>";
}

// The tests read these properties by row: 0 is Host, 1 IP, 2 Port, 3 Index and 4 Role. "Data_IP"
// stands between IP and Port in the text but is not counted, so row 2 gives "25000".
std::string host_props(int index, const char* host, const char* ip, const char* role) {
  return "<object label=\"HostProps\" id=\"8020\">" + group_data("Host", host, "String") + group_data("IP", ip, "IPAddr") +
         group_data("Data_IP", "0.0.0.0", "IPAddr") + group_data("Port", "25000", "Number") +
         group_data("Index", std::to_string(index), "Number") + group_data("Role", role, "HostTask") + "</object>";
}

// The hosts get the names "old-m" and "old-r" and the descendant is 44. A loaded member has other
// names and descendant 77, which shows whether a value comes from the group or was copied from the
// member.
std::string scenario_info(const char* id) {
  return "<object label=\"ScenarioInfo\" id=\"8010\">" + group_data("ScenarioID", id, "Number") +
         group_data("DescendantID", "44", "Number") +
         "<data label=\"HostList\" val=\"8020\" type=\"MultiEntry\">" + host_props(1, "old-m", "0.0.0.0", "Master") +
         host_props(2, "old-r", "0.0.0.0", "Replica") + "</data></object>";
}

// Members 5 and 8; scenario 5 depends on 3, 7 and (wrongly) itself; one
// redundancy set "SetA" of 3, 7 and 9.
std::string group_text() {
  // One member appears in several lists, tied together only by its "ScenarioID": in the scenario
  // list, in a dependency set and in the failover list. The "val" of each object list is the id of
  // its entries, such as 8050. The redundancy list lies inside "GroupFailover" but beside
  // "Failover_together", and it is keyed by name.
  return "<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" + group_data("GroupID", "1", "Number") +
         "<data label=\"ScenarioList\" val=\"8010\" type=\"MultiEntry\">" + scenario_info("5") + scenario_info("8") +
         "</data>"
         "<data label=\"ScenarioDependencyList\" val=\"8070\" type=\"MultiEntry\">"
         "<object label=\"ScenarioDependencySet\" id=\"8070\">" +
         group_data("ScenarioID", "5", "Number") + number_list("DependencyScenID", {"3", "7", "5"}) +
         "</object><object label=\"ScenarioDependencySet\" id=\"8070\">" + group_data("ScenarioID", "8", "Number") +
         number_list("DependencyScenID", {}) +
         "</object></data>"
         "<object label=\"GroupFailover\" id=\"8030\" status=\"True\">"
         "<object label=\"Failover_together\" id=\"8040\" status=\"True\">"
         "<data label=\"FailoverScenarioList\" val=\"8050\" type=\"MultiEntry\">"
         "<object label=\"ScenarioFailoverInfo\" id=\"8050\">" +
         group_data("ScenarioID", "5", "Number") + group_data("IsPrimary", "False", "Bool") +
         "</object><object label=\"ScenarioFailoverInfo\" id=\"8050\">" + group_data("ScenarioID", "8", "Number") +
         group_data("IsPrimary", "True", "Bool") +
         "</object></data></object>"
         "<data label=\"ScenarioRedundancyList\" val=\"8060\" type=\"MultiEntry\">"
         "<object label=\"ScenarioRedundancySet\" id=\"8060\">" +
         group_data("RedundancyName", "SetA", "String") + number_list("RedundancyScenID", {"3", "7", "9"}) +
         "</object></data></object></object>";
}

std::string group_host_node(int index, const char* name, const char* failover, const std::string& inner) {
  std::string out = "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
                    group_data("Host", name, "String") + group_data("IP", "10.0.0." + std::to_string(index), "IPAddr") +
                    group_data("Port", "2500" + std::to_string(index), "Number") +
                    group_data("Index", std::to_string(index), "Number") +
                    group_data("Role", index == 1 ? "Master" : "Replica", "HostTask") + "</object>";
  if (index != 1)
    out += "<object label=\"SpecificReplicaProps\" id=\"200\">" + group_data("FailoverHost", failover, "Bool") + "</object>";
  return out + inner + "</object>";
}

// Master "m" with replicas 2 and 3; replica 3 is the failover host.
std::string member_text(const char* id, const char* product) {
  // Both replicas are direct children of the master, and replica 3 comes second. The failover host
  // is therefore neither the first replica nor the one whose index matches the group's replica
  // entry, which is what the copying test relies on.
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" + group_data("ScenarioID", id, "Number") +
         group_data("Product", product, "Product") + group_data("DescendantID", "77", "Number") +
         "<title label=\"ReplicationTree\">" +
         group_host_node(1, "m", "", group_host_node(2, "r2", "False", "") + group_host_node(3, "r3", "True", "")) +
         "</title></object>";
}

class scenario_groups_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The group rows are resolved through the built-in tables, so these are set before the group
    // is loaded and used.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    group = load(group_text());
    group->set_group(true);
  }
  void TearDown() override {
    // The group is released while the environment still has its tables; the pointer is cleared
    // next, and the base fixture goes last, in reverse order of SetUp().
    group.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  static std::unique_ptr<scenario_conf_c> load(const std::string& text) {
    auto* tree = new mixed_vkf_xml_tree_c();
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one. A
    // parse failure is recorded here and the test goes on.
    EXPECT_TRUE(tree->load_from_text(text.c_str()));
    auto conf = std::make_unique<scenario_conf_c>(tree);
    // The host tree is not built by the constructor. update_host_scenario() needs the hosts of the
    // member, so this call belongs to loading.
    conf->_build_host_tree(nullptr);
    return conf;
  }
  // A failed look-up is returned as "!" and its error text, so that it cannot be mistaken for a
  // property whose value is empty.
  std::string host_in_group(uint32_t id, uint32_t row, bool master) {
    vkf_value_c v;
    group->get_host_in_group(id, row, master, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : std::string(v.as_text());
  }
  std::string in_group(uint32_t id, uint32_t row) {
    vkf_value_c v;
    group->get_scenario_in_group(id, row, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : std::string(v.as_text());
  }

  std::unique_ptr<scenario_conf_c> group;
};

TEST_F(scenario_groups_test, FindsListsAndEntries) {
  // An empty key asks for the list itself, and a key asks for the entry with that key. The key is
  // the scenario id in most lists, the host index in the host list and the name in the redundancy
  // list.
  vkf_item_c* list = group->_find_group_list_info(scenario_conf_c::GROUP_SCENARIO_LIST, "", nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->attribute_text("label"), "ScenarioList");
  // An unknown kind of list gives null, just like an unknown key in a known list.
  EXPECT_EQ(group->_find_group_list_info(5, "", nullptr), nullptr);
  EXPECT_EQ(group->_find_group_list_info(scenario_conf_c::GROUP_SCENARIO_LIST, "6", nullptr), nullptr);
  vkf_item_c* eight = group->_find_group_list_info(scenario_conf_c::GROUP_SCENARIO_LIST, "8", nullptr);
  ASSERT_NE(eight, nullptr);
  // Host entries exist once per member, so the search is limited to the member passed in. Without
  // it, index "2" would fit both member 5 and member 8.
  vkf_item_c* replica = group->_find_group_list_info(scenario_conf_c::GROUP_HOST_LIST, "2", eight);
  ASSERT_NE(replica, nullptr);
  // The entry's parent is the "HostList" element, and the parent of that is the scenario entry.
  EXPECT_EQ(replica->parent_item()->parent_item(), eight);
  vkf_item_c* set = group->_find_group_list_info(scenario_conf_c::GROUP_REDUNDANCY_LIST, "SetA", nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->attribute_text("label"), "ScenarioRedundancySet");

  ids_t ids;
  EXPECT_TRUE(group->get_scenario_ids_in_group(ids));
  EXPECT_EQ(ids, (ids_t{5, 8}));
}

TEST_F(scenario_groups_test, MemberPropertiesByRow) {
  EXPECT_EQ(in_group(5, scenario_conf_c::GROUP_INFO_DESCENDANT_ID), "44");
  // "IsPrimary" lives in the failover list, not in the scenario list.
  EXPECT_EQ(in_group(5, scenario_conf_c::GROUP_INFO_IS_PRIMARY), "False");
  EXPECT_EQ(in_group(8, scenario_conf_c::GROUP_INFO_IS_PRIMARY), "True");
  // The row is valid, but nothing with that property belongs to scenario 5, so the error is
  // carried by the value.
  EXPECT_EQ(in_group(5, scenario_conf_c::GROUP_INFO_REDUNDANCY_NAME), "!Unable to find node with property RedundancyName");
  {
    trace_capture_c trace;
    // An unknown member is reported differently: the value stays empty and is not marked as
    // failed, and only the trace names the scenario. A caller that needs to know must not rely on
    // lookup_failed() here.
    EXPECT_EQ(in_group(6, scenario_conf_c::GROUP_INFO_DESCENDANT_ID), "");
    EXPECT_TRUE(trace.holds("Unable to find scenario 6"));
  }
  EXPECT_TRUE(group->set_scenario_in_group(5, scenario_conf_c::GROUP_INFO_IS_PRIMARY, vkf_value_c("True"), true));
  EXPECT_EQ(in_group(5, scenario_conf_c::GROUP_INFO_IS_PRIMARY), "True");
  {
    trace_capture_c trace;
    // The value is checked against the property's type before it is stored. "maybe" is no Bool, so
    // the "True" set above has to survive.
    EXPECT_FALSE(group->set_scenario_in_group(5, scenario_conf_c::GROUP_INFO_IS_PRIMARY, vkf_value_c("maybe"), true));
    EXPECT_TRUE(trace.holds("Unable to set \"ScenarioFailoverInfo.IsPrimary\" = \"maybe\", type doesn't fit"));
  }
  EXPECT_EQ(in_group(5, scenario_conf_c::GROUP_INFO_IS_PRIMARY), "True");
  EXPECT_FALSE(group->set_scenario_in_group(6, scenario_conf_c::GROUP_INFO_DESCENDANT_ID, vkf_value_c("1"), true));

  EXPECT_EQ(host_in_group(5, 0, true), "old-m");
  EXPECT_EQ(host_in_group(5, 0, false), "old-r");
  EXPECT_EQ(host_in_group(5, 2, false), "25000");
  // Row 9 lies beyond the host properties, so there is no name to put at the end of the message.
  EXPECT_EQ(host_in_group(5, 9, true), "!Unable to find node with property ");
}

TEST_F(scenario_groups_test, Dependencies) {
  ids_t ids;
  ASSERT_TRUE(group->get_scenario_dependency(5, ids));
  EXPECT_EQ(ids, (ids_t{3, 7}));  // its own id is left out

  // Scenario 7 is already listed, and adding it again succeeds without a second entry. The same is
  // done for member 8, which starts with an empty list.
  EXPECT_TRUE(group->add_scenario_dependency(5, 7));
  EXPECT_TRUE(group->add_scenario_dependency(8, 7));
  EXPECT_TRUE(group->add_scenario_dependency(8, 7));
  // The vector is emptied before each read, so the comparison holds the result of that one call.
  ids.clear();
  ASSERT_TRUE(group->get_scenario_dependency(8, ids));
  EXPECT_EQ(ids, (ids_t{7}));
  ids.clear();
  ASSERT_TRUE(group->get_scenario_dependency(5, ids));
  EXPECT_EQ(ids, (ids_t{3, 7}));

  EXPECT_TRUE(group->rem_scenario_dependency(5, 3));
  // Removing a dependency that is not there counts as success; only an unknown member makes the
  // call fail.
  EXPECT_TRUE(group->rem_scenario_dependency(5, 42));
  ids.clear();
  ASSERT_TRUE(group->get_scenario_dependency(5, ids));
  EXPECT_EQ(ids, (ids_t{7}));

  trace_capture_c trace;
  EXPECT_FALSE(group->add_scenario_dependency(6, 1));
  EXPECT_FALSE(group->rem_scenario_dependency(6, 1));
  EXPECT_FALSE(group->get_scenario_dependency(6, ids));
  EXPECT_TRUE(trace.holds("Unable to find scenario 6"));
}

TEST_F(scenario_groups_test, RedundancySets) {
  ids_t ids;
  // The search by member leaves out the scenario asked for, so 7 in {3, 7, 9} gives {3, 9}. The
  // search by name further down returns the full set.
  ASSERT_TRUE(group->get_redundancy_by_scen_id(7, ids));
  EXPECT_EQ(ids, (ids_t{3, 9}));
  ids.clear();
  EXPECT_FALSE(group->get_redundancy_by_scen_id(4, ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(group->get_redundancy_by_name("seta", ids));  // names are case-sensitive
  ASSERT_TRUE(group->get_redundancy_by_name("SetA", ids));
  EXPECT_EQ(ids, (ids_t{3, 7, 9}));

  {
    trace_capture_c trace;
    // A name can be used once. The refused call must not touch the existing set, even though its
    // members differ.
    EXPECT_FALSE(group->add_redundancy_set("SetA", {1, 2}));
    EXPECT_TRUE(trace.holds("Already exist group scenario redundancy set [SetA]."));
  }
  string_array_c names;
  ASSERT_TRUE(group->get_scenario_redundancy(names));
  ASSERT_EQ(names.count(), 1u);
  EXPECT_STREQ(names.at(0), "SetA");

  // No set is called "SetB", and removing it still succeeds.
  EXPECT_TRUE(group->rem_redundancy_set("SetB"));
  EXPECT_TRUE(group->rem_redundancy_set("SetA"));
  string_array_c none;
  // The list is now empty but its node remains, so the call succeeds with no names. Only a group
  // without the node makes it return false, as the last test of this fixture shows.
  ASSERT_TRUE(group->get_scenario_redundancy(none));
  EXPECT_EQ(none.count(), 0u);
}

TEST_F(scenario_groups_test, RemovingAMemberKeepsOtherLists) {
  // One call takes the member out of the scenario, failover and dependency lists. The redundancy
  // sets are left as they are.
  ASSERT_TRUE(group->remove_scenario_info(5));
  ids_t ids;
  ASSERT_TRUE(group->get_scenario_ids_in_group(ids));
  EXPECT_EQ(ids, (ids_t{8}));
  EXPECT_EQ(group->_find_group_list_info(scenario_conf_c::GROUP_FAILOVER_LIST, "5", nullptr), nullptr);
  EXPECT_EQ(group->_find_group_list_info(scenario_conf_c::GROUP_DEPENDENCY_LIST, "5", nullptr), nullptr);
  ids.clear();
  EXPECT_TRUE(group->get_redundancy_by_name("SetA", ids));
  EXPECT_EQ(ids, (ids_t{3, 7, 9}));
  // The member is already gone, and removing it again still returns true.
  EXPECT_TRUE(group->remove_scenario_info(5));
}

TEST_F(scenario_groups_test, MemberHostsAreCopied) {
  // A Dr member: only the master's entry changes.
  auto dr = load(member_text("5", "Dr"));
  // The flag starts as false, so a true value afterwards must come from the call.
  bool changed = false;
  ASSERT_TRUE(group->update_host_scenario(*dr, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(host_in_group(5, 0, true), "m");
  EXPECT_EQ(host_in_group(5, 1, true), "10.0.0.1");
  EXPECT_EQ(host_in_group(5, 2, true), "25001");
  // The replica's entry still has the group's own values, although the member has two replicas to
  // offer.
  EXPECT_EQ(host_in_group(5, 0, false), "old-r");
  EXPECT_EQ(host_in_group(5, 1, false), "0.0.0.0");
  // The hosts already agree, so the second call succeeds but reports no change. The flag is reset
  // first because the call may leave it alone.
  changed = false;
  ASSERT_TRUE(group->update_host_scenario(*dr, &changed));
  EXPECT_FALSE(changed);

  // An Ha member whose failover replica has index 3: its entry keeps key 2.
  auto ha = load(member_text("8", "Ha"));
  // The flag is optional, and null means that the caller does not want it.
  ASSERT_TRUE(group->update_host_scenario(*ha, nullptr));
  EXPECT_EQ(host_in_group(8, 0, false), "r3");
  EXPECT_EQ(host_in_group(8, 1, false), "10.0.0.3");
  // Name and address come from replica 3, but the index is not copied. The group finds a member's
  // replica under key 2, so writing 3 here would make the entry impossible to find.
  EXPECT_EQ(host_in_group(8, 3, false), "2");
  EXPECT_EQ(host_in_group(8, 4, false), "Replica");
  EXPECT_EQ(host_in_group(8, 0, true), "m");

  trace_capture_c trace;
  auto stranger = load(member_text("6", "Ha"));
  EXPECT_FALSE(group->update_host_scenario(*stranger, &changed));
  EXPECT_TRUE(trace.holds("Unable to find scenario 6"));
}

TEST_F(scenario_groups_test, MissingTreeOrLists) {
  // A configuration without a tree must answer with failures and not crash.
  scenario_conf_c empty(nullptr);
  ids_t ids;
  vkf_value_c v;
  EXPECT_FALSE(empty.get_scenario_ids_in_group(ids));
  EXPECT_FALSE(empty.add_scenario_dependency(5, 3));
  empty.get_scenario_in_group(5, 0, v);
  EXPECT_TRUE(v.lookup_failed());

  trace_capture_c trace;
  // This group has a tree but none of the lists, which is a different case from the missing tree
  // above.
  auto bare = load("<?xml version=\"1.0\"?><object label=\"Group\" id=\"8000\">" + group_data("GroupID", "1", "Number") +
                   "</object>");
  EXPECT_FALSE(bare->get_scenario_ids_in_group(ids));
  string_array_c names;
  EXPECT_FALSE(bare->get_scenario_redundancy(names));
  // Without a list there is nothing to remove, so the call returns true while the readers return
  // false.
  EXPECT_TRUE(bare->rem_redundancy_set("SetA"));
  EXPECT_TRUE(trace.holds("Unable to find scenario List node"));
  EXPECT_TRUE(trace.holds("Unable to find group scenario redundancy node."));
}

// Groups built from the engine's own definition.
class scenario_group_definition_test : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    // The base fixture has to run first, since it provides the configurator that supplies the
    // default group. That group has no members yet, so a test sees only what it adds.
    group = std::make_unique<scenario_conf_c>(new mixed_vkf_xml_tree_c(generic->get_group_default_object(55)));
    group->set_group(true);
  }
  // Builds the host tree as well, because the group takes the failover replica from it.
  static std::unique_ptr<scenario_conf_c> member(const char* id, const char* product) {
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(member_text(id, product).c_str()));
    auto conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
    return conf;
  }
  std::string host_in_group(uint32_t id, uint32_t row, bool master) {
    vkf_value_c v;
    group->get_host_in_group(id, row, master, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : std::string(v.as_text());
  }

  std::unique_ptr<scenario_conf_c> group;
};

TEST_F(scenario_group_definition_test, AddingMembers) {
  auto ha = member("5", "Ha");
  bool added = false;
  // Adding creates entries in several lists in one call. The descendant, 77, comes from the
  // member's own text, and the only member of the group is marked as primary.
  ASSERT_TRUE(group->add_scenario_info(*ha, &added));
  EXPECT_TRUE(added);
  vkf_value_c v;
  EXPECT_STREQ(group->get_scenario_in_group(5, scenario_conf_c::GROUP_INFO_DESCENDANT_ID, v).get_text(), "77");
  EXPECT_STREQ(group->get_scenario_in_group(5, scenario_conf_c::GROUP_INFO_IS_PRIMARY, v).get_text(), "True");
  ids_t ids;
  // The new member has a dependency set without entries, so the call succeeds with an empty
  // result; a missing set would make it fail.
  EXPECT_TRUE(group->get_scenario_dependency(5, ids));
  EXPECT_TRUE(ids.empty());
  added = false;
  // Adding the same member again succeeds, but the flag stays false and the id appears once in the
  // list.
  ASSERT_TRUE(group->add_scenario_info(*ha, &added));
  EXPECT_FALSE(added);
  ASSERT_TRUE(group->get_scenario_ids_in_group(ids));
  EXPECT_EQ(ids, (ids_t{5}));

  // The new entry's hosts come from the member.
  ASSERT_TRUE(group->update_host_scenario(*ha, nullptr));
  // The failover replica r3 has index 3 in its scenario, and the group entry still has index 2.
  EXPECT_EQ(host_in_group(5, 0, true), "m");
  EXPECT_EQ(host_in_group(5, 0, false), "r3");
  EXPECT_EQ(host_in_group(5, 3, false), "2");

  // A Dr member keeps no descendant.
  auto dr = member("6", "Dr");
  ASSERT_TRUE(group->add_scenario_info(*dr, nullptr));
  // The member's text says 77, but for this product the group stores "0".
  EXPECT_STREQ(group->get_scenario_in_group(6, scenario_conf_c::GROUP_INFO_DESCENDANT_ID, v).get_text(), "0");
}

TEST_F(scenario_group_definition_test, GroupWithoutFailoverList) {
  // The empty key returns the list node, which is then cut out of the tree to imitate a group
  // without failover.
  vkf_item_c* failover = group->_find_group_list_info(scenario_conf_c::GROUP_FAILOVER_LIST, "", nullptr);
  ASSERT_NE(failover, nullptr);
  group->tree()->remove(failover);
  auto dr = member("6", "Dr");
  bool added = false;
  ASSERT_TRUE(group->add_scenario_info(*dr, &added));
  EXPECT_TRUE(added);
  // The missing list is skipped and the other lists are still filled, so the member counts as
  // added.
  EXPECT_EQ(group->_find_group_list_info(scenario_conf_c::GROUP_FAILOVER_LIST, "6", nullptr), nullptr);
  EXPECT_NE(group->_find_group_list_info(scenario_conf_c::GROUP_DEPENDENCY_LIST, "6", nullptr), nullptr);
}

TEST_F(scenario_group_definition_test, NewRedundancySets) {
  // The ids keep the order in which they were given; they are not sorted.
  ASSERT_TRUE(group->add_redundancy_set("Pair", {4, 2}));
  EXPECT_FALSE(group->add_redundancy_set("Pair", {1}));
  // A set may be empty. It still takes a name and is listed after "Pair".
  ASSERT_TRUE(group->add_redundancy_set("Other", {}));
  ids_t ids;
  ASSERT_TRUE(group->get_redundancy_by_name("Pair", ids));
  EXPECT_EQ(ids, (ids_t{4, 2}));
  ids.clear();
  ASSERT_TRUE(group->get_redundancy_by_scen_id(2, ids));
  EXPECT_EQ(ids, (ids_t{4}));
  string_array_c names;
  ASSERT_TRUE(group->get_scenario_redundancy(names));
  ASSERT_EQ(names.count(), 2u);
  EXPECT_STREQ(names.at(1), "Other");
}

}  // namespace
