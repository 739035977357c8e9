/*
 * Checks the configurator built from the built-in schema: the parts it finds, the default objects
 * it hands out by row, and the two steps that adapt them to product, application and assured
 * recovery. Those steps replace variables and switches with concrete values and remove items whose
 * conditions fail. Most tests take a default object into an item_ptr and look into it by label
 * with find_below() and its wrappers. The last tests call each step directly on small parsed
 * items, so that one rule can be seen without the full schema.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "generic_conf_fixture.h"
#include "host_root_fixture.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_schema.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"

namespace {

// The numbers are passed as they are to the configurator, which turns them into names such as "Ha"
// or "SQL". They have to keep the positions that the code gives these names.
enum product_e : uint32_t { DR = 0, HA = 1, CD = 2, RW = 3 };
enum application_e : uint32_t { FILE_SERVER = 0, EXCHANGE = 1, SQL = 4, HYPER_V = 7, FULL_SYSTEM = 11 };

// The first element below (or at) start that is an object/data labelled so,
// not entering external objects.
vkf_item_c* find_below(xml_item_c* start, const char* label, bool data) {
  // Visits start first and then what lies below it in document order, never leaving start. A null
  // start skips the loop, so callers get null and not a crash.
  for (xml_item_c* i = start; i; i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, false, start))) {
    vkf_item_c* v = vkf_item_c::from(i);
    // Nodes that are not schema items give null from from() and are passed over, as are items of
    // the other kind, so an object and a data item may share a label.
    if (!v || (data ? !v->is_data() : !v->is_object())) continue;
    const char* l = v->attribute_text("label");
    if (l && std::strcmp(l, label) == 0) return v;
  }
  return nullptr;
}

std::string val_of(xml_item_c* start, const char* label) {
  vkf_item_c* d = find_below(start, label, true);
  const char* v = d ? d->attribute_text("val") : nullptr;
  return d ? (v ? v : "") : "<none>";
}

std::string status_of(xml_item_c* start, const char* label) {
  vkf_item_c* o = find_below(start, label, false);
  const char* s = o ? o->attribute_text("status") : nullptr;
  return o ? (s ? s : "") : "<none>";
}

// Compares element names, not labels, and counts start as well. It serves to show that no switch
// or condition element is left over.
size_t count_named(xml_item_c* start, const char* name) {
  size_t n = 0;
  for (xml_item_c* i = start; i; i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, false, start)))
    if (i->name() && std::strcmp(i->name(), name) == 0) ++n;
  return n;
}

using item_ptr = std::unique_ptr<vkf_item_c>;

class generic_conf_schema : public generic_conf_fixture_c {
 protected:
  // Row 0 is the scenario itself. The caller owns the object it gets, so every call gives a
  // separate one that a test can keep beside others.
  item_ptr scenario(uint32_t product, uint32_t application, bool ar = false) {
    return item_ptr(generic->get_default_object(0, product, application, ar));
  }
};

TEST_F(generic_conf_schema, FillFindsThePartsOfTheSchema) {
  EXPECT_EQ(generic->vkf_version(), 169u);
  EXPECT_EQ(generic->group_version(), 3u);
  ASSERT_NE(generic->objects_item(), nullptr);
  ASSERT_NE(generic->enums_item(), nullptr);
  EXPECT_STREQ(generic->scenario_item()->attribute_text("label"), "Scenario");
  EXPECT_STREQ(generic->group_item()->attribute_text("label"), "Group");
  EXPECT_STREQ(generic->scenario_info_item()->attribute_text("id"), "8010");
  // The lookup compares id texts, not numbers: "350" finds the object while "0350" does not,
  // though both have the same value.
  vkf_item_c* def = generic->find_definition_by_id("350");
  ASSERT_NE(def, nullptr);
  EXPECT_STREQ(def->attribute_text("label"), "IOThrottler");
  // The id text must match exactly.
  EXPECT_EQ(generic->find_definition_by_id("0350"), nullptr);
  EXPECT_EQ(generic->find_definition_by_id(nullptr), nullptr);
  // The host index of the definition: the master and its replica.
  EXPECT_EQ(generic->host_tree()->next_host_index(1), 2u);
}

// Does not use the shared configurator's fixture, because this test has to see the process without
// one before and after its own builder.
class generic_conf_builder_test : public host_root_fixture {
 protected:
  // The test opens the trace's log below its host root.
  void TearDown() override {
    zktr_reset();
    host_root_fixture::TearDown();
  }
};

TEST_F(generic_conf_builder_test, InstallsAndRemovesTheConfigurator) {
  generic_conf_test::without_generic_configurator_c no_configurator;
  ASSERT_EQ(generic_configurator(), nullptr);
  {
    // Success is reported at the debug level, which needs a configuration.
    put("t.tlog", "DefaultLoggingRank all\n");
    zktr_init(host("t.tlog").c_str(), nullptr);
    trace_capture_c trace;
    generic_conf_builder_c builder;
    ASSERT_NE(builder.configurator(), nullptr) << trace.text();
    EXPECT_EQ(generic_configurator(), builder.configurator());
    EXPECT_NE(vkf_index_tables(), nullptr);
    // The log is read from its file while the builder is still alive. The trace is asked for the
    // file name, as the test does not choose it.
    char name[1024];
    size_t size = sizeof name;
    zktr_get_log_filename(name, size);
    std::ifstream log(name, std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("O.K. Generic Coonfigurator is successfully built up"), std::string::npos) << logged.size();
    EXPECT_FALSE(trace.holds("Found superfluous"));
    EXPECT_FALSE(trace.holds("Found empty"));
    EXPECT_FALSE(trace.holds("doesn't include"));
  }
  // The builder ended with the block above, and its configurator must be gone with it. A pointer
  // that stayed installed would refer to a destroyed object.
  EXPECT_EQ(generic_configurator(), nullptr);
}

TEST_F(generic_conf_schema, FileServerScenarioDefaults) {
  item_ptr s = scenario(HA, FILE_SERVER);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(val_of(s.get(), "SynchType"), "FileSynchronization");
  EXPECT_EQ(val_of(s.get(), "ExcludeSameSizeFiles"), "True");
  EXPECT_EQ(val_of(s.get(), "BuildShares"), "True");
  EXPECT_EQ(val_of(s.get(), "DBdir"), "False");
  EXPECT_EQ(val_of(s.get(), "WithReboot"), "False");
  EXPECT_EQ(status_of(s.get(), "SwitchCompName"), "True");
  EXPECT_EQ(find_below(s.get(), "External", false), nullptr);
  // The variables take the scenario's names; no switch or condition stays.
  EXPECT_EQ(val_of(s.get(), "Application"), "FileServer");
  EXPECT_EQ(val_of(s.get(), "Product"), "Ha");
  EXPECT_EQ(val_of(s.get(), "AssuredRecovery"), "False");
  EXPECT_EQ(count_named(s.get(), "switch_to_set_default"), 0u);
  EXPECT_EQ(count_named(s.get(), "relevant"), 0u);
  EXPECT_EQ(count_named(s.get(), "irrelevant"), 0u);

  // The same items are read for a second application so that both outcomes of their switches are
  // seen: SynchType, BuildShares and SwitchCompName change, and External appears.
  item_ptr sql = scenario(HA, SQL);
  EXPECT_EQ(val_of(sql.get(), "SynchType"), "BlockSynchronization");
  EXPECT_EQ(val_of(sql.get(), "BuildShares"), "False");
  EXPECT_EQ(status_of(sql.get(), "SwitchCompName"), "False");
  EXPECT_NE(find_below(sql.get(), "External", false), nullptr);
}

TEST_F(generic_conf_schema, ItemsThatDependOnTheScenario) {
  item_ptr hyperv = scenario(HA, HYPER_V);
  EXPECT_EQ(val_of(hyperv.get(), "MasterIPinDNS"), "<none>");
  EXPECT_EQ(val_of(hyperv.get(), "ReplicaIPinDNS"), "<none>");
  EXPECT_EQ(status_of(hyperv.get(), "RedirectDNS"), "False");
  item_ptr exchange = scenario(HA, EXCHANGE);
  EXPECT_NE(val_of(exchange.get(), "MasterIPinDNS"), "<none>");
  EXPECT_EQ(status_of(exchange.get(), "RedirectDNS"), "True");

  // "HyperV, FullSystem" names both applications: a substring match.
  item_ptr full = scenario(HA, FULL_SYSTEM);
  // FullSystem is listed together with HyperV in one condition, so it keeps the virtual machine's
  // DNS item and loses the replica's. Exchange, which is not named there, gets the opposite.
  EXPECT_EQ(val_of(full.get(), "ReplicaIPinDNS"), "<none>");
  EXPECT_NE(val_of(full.get(), "VirtualMachineIPOnReplicainDNS"), "<none>");
  EXPECT_NE(val_of(hyperv.get(), "VirtualMachineIPOnReplicainDNS"), "<none>");
  EXPECT_EQ(val_of(exchange.get(), "VirtualMachineIPOnReplicainDNS"), "<none>");

  struct case_s {
    uint32_t product;
    bool ha_only_items;
  } products[] = {{DR, false}, {HA, true}, {CD, false}, {RW, false}};
  for (const auto& c : products) {
    item_ptr s = scenario(c.product, EXCHANGE);
    EXPECT_EQ(val_of(s.get(), "DescendantID") != "<none>", c.ha_only_items) << c.product;
    EXPECT_EQ(val_of(s.get(), "IsForward") != "<none>", c.ha_only_items) << c.product;
    // Scenario.Switchover, not the definitions' copies.
    bool switchover = false;
    // Only direct children are examined. find_below() would go deeper and could find an object of
    // the same label elsewhere.
    for (xml_item_c* i = s->first_child_item(); i; i = i->next_sibling_item())
      switchover |= i->attribute_text("label") && std::strcmp(i->attribute_text("label"), "Switchover") == 0;
    EXPECT_EQ(switchover, c.ha_only_items) << c.product;
  }

  // Rw: the first node loses both sync scripts and Report, the replica only Report.
  item_ptr rw = scenario(RW, EXCHANGE);
  // The first ReplNode in document order is the master, as the replica's node lies inside it.
  vkf_item_c* master = find_below(rw.get(), "ReplNode", false);
  ASSERT_NE(master, nullptr);
  vkf_item_c* replica = nullptr;
  // Starts behind the master and stays within it, so the search can't return the master again. It
  // ends at the first ReplNode found.
  for (xml_item_c* i = static_cast<xml_item_c*>(generic_links_n::next_in_order(master, false, master)); i && !replica;
       i = static_cast<xml_item_c*>(generic_links_n::next_in_order(i, false, master))) {
    vkf_item_c* v = vkf_item_c::from(i);
    if (v && v->is_object() && std::strcmp(v->attribute_text("label"), "ReplNode") == 0) replica = v;
  }
  ASSERT_NE(replica, nullptr);
  // Looks only inside the node's first CommonHostProps. A search through the whole node would also
  // enter the nested replica, and the replica's scripts would then count as the master's.
  auto own = [&](vkf_item_c* node, const char* label) {
    vkf_item_c* props = find_below(node, "CommonHostProps", false);
    return props && find_below(props, label, false) != nullptr;
  };
  EXPECT_FALSE(own(master, "SyncScriptBefore"));
  EXPECT_FALSE(own(master, "SyncScriptAfter"));
  EXPECT_FALSE(own(master, "Report"));
  EXPECT_TRUE(own(replica, "SyncScriptBefore"));
  EXPECT_TRUE(own(replica, "SyncScriptAfter"));
  EXPECT_FALSE(own(replica, "Report"));
  // The same object is present for another product, so its absence above comes from Rw and not
  // from a label that never matches.
  item_ptr dr = scenario(DR, EXCHANGE);
  EXPECT_TRUE(own(find_below(dr.get(), "ReplNode", false), "Report"));
}

TEST_F(generic_conf_schema, DefaultObjectsByRow) {
  // Without assured recovery the object's own condition fails: only the
  // object itself is left.
  item_ptr ar(generic->get_default_object(44, HA, EXCHANGE, false));
  ASSERT_NE(ar, nullptr);
  EXPECT_STREQ(ar->attribute_text("label"), "AssuredRecoveryObj");
  EXPECT_EQ(ar->first_child(), nullptr);
  item_ptr with_ar(generic->get_default_object(44, HA, EXCHANGE, true));
  EXPECT_NE(with_ar->first_child(), nullptr);

  item_ptr node(generic->get_default_object(17, HA, EXCHANGE, false));
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->attribute_text("label"), "ReplNode");
  // Index 2 shows that this row gives the replica's node and not the first ReplNode of the
  // scenario.
  EXPECT_EQ(val_of(node.get(), "Index"), "2");
  item_ptr dir(generic->get_default_object(25, HA, EXCHANGE, false));
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir->attribute_text("label"), "RootDir");
  // The object comes without a parent, which is what allows item_ptr to own and delete it on its
  // own.
  EXPECT_EQ(node->parent(), nullptr);

  item_ptr throttler(generic->get_default_object(31, HA, EXCHANGE, false));
  ASSERT_NE(throttler, nullptr);
  EXPECT_STREQ(throttler->attribute_text("id"), "350");
  // A row without a default object gives null and not an empty item. The group method below does
  // the same for row 500.
  EXPECT_EQ(generic->get_default_object(69, HA, EXCHANGE, false), nullptr);

  item_ptr group(generic->get_group_default_object(55));
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(group->attribute_text("label"), "Group");
  item_ptr info(generic->get_group_default_object(56));
  EXPECT_STREQ(info->attribute_text("label"), "ScenarioInfo");
  item_ptr host_props(generic->get_group_default_object(57));
  ASSERT_NE(host_props, nullptr);
  EXPECT_STREQ(host_props->attribute_text("id"), "8020");
  EXPECT_EQ(generic->get_group_default_object(500), nullptr);
}

}  // namespace

namespace {

// A detached item parsed from text, as the default steps get their copies.
item_ptr parse_generic(const std::string& xml) {
  mixed_vkf_xml_tree_c tree;
  EXPECT_TRUE(tree.load_from_text(("<?xml version=\"1.0\"?>" + xml).c_str()));
  vkf_item_c* root = tree.root();
  if (!root) return nullptr;
  // Takes the root out of the local tree, which ends with this function, so that the returned
  // pointer is its only owner.
  tree.unlink(root);
  return item_ptr(root);
}

// Gives the item as text for failure messages, where a bare count of leftover elements would not
// tell which ones stayed.
std::string generic_text_of(vkf_item_c* item) {
  utl_stream_c out;
  xml_item_c::describe(item, out, false);
  return out.c_str();
}

TEST_F(generic_conf_schema, SwitchesSetDefaultsAndGo) {
  // ByProduct has two switches and the first, for Rw, must be passed over before the one for Ha
  // sets "ha". The other items show the limits: a switch without a case, one on a variable that is
  // not known, and ones on objects whose switch type or status does not fit.
  item_ptr item = parse_generic(
      "<object label=\"Holder\" id=\"1\">"
      "<data label=\"Application\" val=\"variable\" type=\"Application\"/>"
      "<data label=\"Product\" val=\"variable\" type=\"Product\"/>"
      "<data label=\"AssuredRecovery\" val=\"variable\" type=\"Bool\"/>"
      "<data label=\"Other\" val=\"variable\" type=\"Text\"/>"
      "<data label=\"ByProduct\" val=\"a\" type=\"Text\">"
      "<switch_to_set_default variable=\"Product\" case=\"Rw\" val=\"rw\" type=\"Text\"/>"
      "<switch_to_set_default variable=\"Product\" case=\"Ha\" val=\"ha\" type=\"Text\"/></data>"
      "<data label=\"ByFlag\" val=\"a\" type=\"Text\">"
      "<switch_to_set_default variable=\"AssuredRecovery\" case=\"True\" val=\"ar\" type=\"Text\"/></data>"
      "<data label=\"Incomplete\" val=\"a\" type=\"Text\">"
      "<switch_to_set_default variable=\"Product\" val=\"x\" type=\"Text\"/></data>"
      "<data label=\"Unknown\" val=\"a\" type=\"Text\">"
      "<switch_to_set_default variable=\"Mode\" case=\"a\" val=\"x\" type=\"Text\"/></data>"
      "<object label=\"On\" id=\"2\" status=\"False\">"
      "<switch_to_set_default variable=\"Application\" case=\"SQL\" val=\"True\" type=\"Bool\"/></object>"
      "<object label=\"NotBool\" id=\"3\" status=\"False\">"
      "<switch_to_set_default variable=\"Application\" case=\"SQL\" val=\"True\" type=\"Text\"/></object>"
      "<object label=\"NoStatus\" id=\"4\">"
      "<switch_to_set_default variable=\"Application\" case=\"SQL\" val=\"True\" type=\"Bool\"/></object>"
      "<title label=\"Heading\">"
      "<switch_to_set_default variable=\"Application\" case=\"SQL\" val=\"True\" type=\"Bool\"/></title>"
      "</object>");
  ASSERT_NE(item, nullptr);
  trace_capture_c trace;
  generic->_set_appl_prod_defaults(item.get(), HA, SQL, true);
  EXPECT_EQ(val_of(item.get(), "Application"), "SQL");
  EXPECT_EQ(val_of(item.get(), "Product"), "Ha");
  EXPECT_EQ(val_of(item.get(), "AssuredRecovery"), "True");
  // Only the three known labels are filled in. Another data item keeps its text even when that
  // text is "variable".
  EXPECT_EQ(val_of(item.get(), "Other"), "variable");
  EXPECT_EQ(val_of(item.get(), "ByProduct"), "ha");
  EXPECT_EQ(val_of(item.get(), "ByFlag"), "ar");
  EXPECT_EQ(val_of(item.get(), "Incomplete"), "a");
  EXPECT_EQ(val_of(item.get(), "Unknown"), "a");
  EXPECT_EQ(status_of(item.get(), "On"), "True");
  // The switch matches SQL just as the one of "On" does, but its type is Text. Only a Bool switch
  // may change a status.
  EXPECT_EQ(status_of(item.get(), "NotBool"), "False");
  // Switches that cannot act are traced; every switch goes.
  const std::string lines = trace.text();
  size_t traced = 0;
  // Moving on by one character is enough to keep find() from returning the same match again.
  for (size_t at = 0; (at = lines.find("Unable to apply \"switch_to_set_default\" to ", at)) != std::string::npos; ++at)
    ++traced;
  EXPECT_EQ(traced, 3u) << lines;
  EXPECT_EQ(count_named(item.get(), "switch_to_set_default"), 0u);

  // The item itself is not examined; null is ignored.
  item_ptr self = parse_generic("<data label=\"Product\" val=\"variable\" type=\"Product\"/>");
  generic->_set_appl_prod_defaults(self.get(), HA, SQL, false);
  // The label and value are those that get replaced further down in a tree, so the unchanged text
  // shows that the step begins below the item it is given.
  EXPECT_STREQ(self->attribute_text("val"), "variable");
  generic->_set_appl_prod_defaults(nullptr, HA, SQL, false);
}

TEST_F(generic_conf_schema, ConditionsRemoveWhatDoesNotApply) {
  const std::string text =
      "<object label=\"Holder\" id=\"1\">"
      "<object label=\"Virtual\" id=\"2\"><relevant label=\"Application\" val=\"HyperV, FullSystem\"/>"
      "<data label=\"Kept\" val=\"1\" type=\"Number\"/></object>"
      "<object label=\"NotHa\" id=\"3\"><irrelevant label=\"Product\" val=\"Ha\"/>"
      "<data label=\"Kept\" val=\"1\" type=\"Number\"/></object>"
      "<object label=\"Both\" id=\"4\"><relevant label=\"Product\" val=\"Ha\"/>"
      "<irrelevant label=\"Application\" val=\"HyperV\"/><data label=\"Kept\" val=\"1\" type=\"Number\"/></object>"
      "<object label=\"Ar\" id=\"5\"><relevant label=\"AssuredRecovery\" val=\"False\"/></object>"
      "<object label=\"Odd\" id=\"6\"><relevant label=\"Mode\" val=\"x\"/><relevant val=\"x\"/></object>"
      "<object label=\"External\" id=\"7\" external=\"True\"><irrelevant label=\"Application\" val=\"HyperV\"/>"
      "<entry/></object>"
      "</object>";
  // With HA and SQL, Virtual goes because its list lacks SQL and NotHa because it excludes Ha.
  // Both stays, since Ha is required and only HyperV excluded. Ar stays because the flag is false,
  // and External because it excludes HyperV alone. With HyperV the result turns around for
  // Virtual, Both and External. Odd is in no expected list: conditions with an unknown or missing
  // label do not let an object stay.
  struct case_s {
    uint32_t application;
    const char* present;  // labels of the objects that stay, in order
  } cases[] = {{HYPER_V, "Virtual Ar"},
               {FULL_SYSTEM, "Virtual Both Ar External"},
               {SQL, "Both Ar External"},
               // An application beyond the table is none of the named ones.
               {99, "Both Ar External"}};
  for (const auto& c : cases) {
    // Parsed again for each case, because the step removes nodes from the item itself.
    item_ptr item = parse_generic(text);
    generic->_remove_irrelevant_items(item.get(), HA, c.application, false);
    std::string present;
    for (xml_item_c* i = item->first_child_item(); i; i = i->next_sibling_item())
      present += std::string(present.empty() ? "" : " ") + i->attribute_text("label");
    EXPECT_EQ(present, c.present) << c.application;
    // Conditions that were met have to go too, so the objects that stay carry none.
    EXPECT_EQ(count_named(item.get(), "relevant") + count_named(item.get(), "irrelevant"), 0u) << generic_text_of(item.get());
  }
  // A failed condition right below the item empties it but leaves it.
  item_ptr top = parse_generic("<object label=\"Top\" id=\"1\"><relevant label=\"Product\" val=\"Rw\"/>"
                       "<data label=\"Kept\" val=\"1\" type=\"Number\"/></object>");
  generic->_remove_irrelevant_items(top.get(), HA, SQL, false);
  EXPECT_EQ(top->first_child(), nullptr);
  generic->_remove_irrelevant_items(nullptr, HA, SQL, false);
}

}  // namespace
