/*
 * Checks how a scenario's monitored services and backup virtual machines are read from its text,
 * written back into it and taken over as customised services. The string helpers build the XML,
 * load_lists puts it into a scenario with one host, and the tests then call the loaded conf.
 * Entries travel in owning lists, so a test can append new objects and leave their deletion to the
 * list. A load has to come before the calls on conf, and set_header after the load, because it
 * changes the scenario just loaded. The last test reads the locality of a vCenter database from an
 * external object in the same kind of text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "builtin_scenario_support.h"
#include "scenario_conf/service_entry.h"
#include "trace_capture_scope.h"

namespace {

using namespace builtin_scenario;

// Owns what the scenario hands out.
template <class T>
struct owned_list_s : ptr_list_ct<T> {
  // The explicit this is needed because the base class depends on T, and an unqualified remove_all
  // would not be looked up there.
  ~owned_list_s() override { this->remove_all(); }
};
using services_t = owned_list_s<service_entry_s>;
using vms_t = owned_list_s<backup_vm_s>;

// The default id 5500 equals the val of the surrounding list element; the reader drops an entry
// with another id, which one test uses by passing "5501".
std::string service(const std::string& items, const char* id = "5500") {
  return std::string("<object label=\"MonitorService\" id=\"") + id + "\">" + items + "</object>";
}

std::string named(const char* name, const char* order) {
  return service(data("ServiceName", name, "String") + data("StartOrder", order, "Number"));
}

// The root directory index is written as a String item, yet the reader delivers it as the number
// 2. The first argument is the UUID, while backup_vm_s itself starts with the destination.
std::string backup_vm(const char* uuid, const char* destination, const char* name) {
  return "<object label=\"MonitorBackupVM\" id=\"8080\">" + data("VMInstanceUUID", uuid, "String") +
         data("BackupDestinationDir", destination, "String") + data("BackupRootDirIndex", "2", "String") +
         data("BackupVMName", name, "String") + data("BackupVMNodeName", "node1", "Text") + "</object>";
}

// The val of each list is the id its entries must carry, 5500 for services and 8080 for machines.
// Empty arguments still give both list elements, which is different from a scenario that has no
// lists at all.
std::string lists(const std::string& services, const std::string& vms) {
  return "<data label=\"ListMonitorServices\" val=\"5500\" type=\"MultiEntry\">" + services + "</data>" +
         "<data label=\"ListMonitorBackupVM\" val=\"8080\" type=\"MultiEntry\">" + vms + "</data>";
}

// Keeps the list's own order, so one comparison checks both which entries came back and how they
// were sorted.
std::vector<std::string> names(ptr_list_ct<service_entry_s>& list) {
  std::vector<std::string> out;
  for (service_entry_s* e = list.first(); e; e = list.next(e)) out.push_back(e->name);
  return out;
}

class monitor_lists_test : public fixture_c {
 protected:
  void load_lists(const std::string& services, const std::string& vms = "") {
    load(scenario(lists(services, vms), node(1, "")), 1);
  }
};

// A start order of 0 counts as no order and goes behind every real one, so 3, 0, 1 comes back as
// 1, 3, 0. The second case also needs a stable sort: b1 stays before b2 at order 2, and z1 before
// z2 at 0.
TEST_F(monitor_lists_test, ServicesComeSortedByStartOrderWithZeroLast) {
  struct case_s {
    std::vector<std::pair<const char*, const char*>> services;  // name, start order
    std::vector<std::string> expected;
  } cases[] = {
      {{{"three", "3"}, {"zero", "0"}, {"one", "1"}}, {"one", "three", "zero"}},
      // Equal orders keep the list's order.
      {{{"z1", "0"}, {"b1", "2"}, {"z2", "0"}, {"b2", "2"}, {"a", "1"}}, {"a", "b1", "b2", "z1", "z2"}},
  };
  for (const case_s& c : cases) {
    std::string items;
    for (const auto& [name, order] : c.services) items += named(name, order);
    load_lists(items);
    // A new list for each case, so that entries of the case before can't mix with the names
    // compared.
    services_t list;
    ASSERT_TRUE(conf->get_monitor_service_list(list));
    EXPECT_EQ(names(list), c.expected);
  }
}

// Five entries go in and two come out. The one without a name, the one with id 5501 and the one
// with no id are dropped, yet the call still returns true, so a caller can't tell from the result
// that something was left out.
TEST_F(monitor_lists_test, ServiceItemsAndDefaults) {
  load_lists(service(data("servicename", "lonely", "String")) +
             service(data("IsCritical", "False", "Bool")) +
             service(data("ServiceName", "full", "String") + data("IsCritical", "False", "Bool") +
                     data("StartOrder", "4", "Number") + data("BeforeBuiltIn", "True", "Bool") +
                     data("ServiceDisplayName", "Full Service", "String") + data("Commands", "x", "Text") +
                     data("Colour", "red", "Text") + "<data label=\"StartOrder\" type=\"Number\"/>") +
             service(data("ServiceName", "wrong id", "String"), "5501") + "<object label=\"MonitorService\"/>");
  services_t list;
  trace_capture_c trace;
  ASSERT_TRUE(conf->get_monitor_service_list(list));
  ASSERT_EQ(list.num(), 2u);
  // "full" has order 4 and "lonely" none, so the sort turns their order in the text round and
  // first() is the later entry.
  const service_entry_s& full = *list.first();
  EXPECT_EQ(full.name, "full");
  EXPECT_FALSE(full.critical);
  // The second StartOrder item has no val; it is traced and ignored, and the 4 read before it
  // stays.
  EXPECT_EQ(full.value, 4u);
  EXPECT_TRUE(full.second_flag);
  EXPECT_EQ(full.second_text, "Full Service");
  EXPECT_EQ(full.start_type, 5u);
  // Its label was written as "servicename", so labels match without regard to case. The other
  // fields show the defaults: critical, order 0 and no flag.
  const service_entry_s& lonely = *list.last();
  EXPECT_EQ(lonely.name, "lonely");
  EXPECT_TRUE(lonely.critical);
  EXPECT_EQ(lonely.value, 0u);
  EXPECT_FALSE(lonely.second_flag);
  EXPECT_TRUE(trace.holds("Invalid Label [Colour]. Ignored"));
  // "Commands" is a known label that is passed over without a trace, unlike "Colour".
  EXPECT_FALSE(trace.holds("[Commands]"));
  EXPECT_TRUE(trace.holds("Invalid label or value for item"));
  EXPECT_TRUE(trace.holds("Unexpected ID 5501"));
  EXPECT_TRUE(trace.holds("service list has invalid ID"));
}

TEST_F(monitor_lists_test, WrittenServiceReadsBackTheSame) {
  // The empty list element has to exist first, since the write fills a list and doesn't create
  // one.
  load_lists("");
  services_t in;
  in.append(new service_entry_s("svc", false, 7, true, "The Service", 5));
  in.append(new service_entry_s("plain", true, 0, false, nullptr, 5));
  ASSERT_TRUE(conf->add_monitor_service_list(in));
  // Pins the order of the items and their type names, not just their values. The start type has no
  // item in the text.
  EXPECT_NE(flat_text().find("<object label=\"MonitorService\" id=\"5500\">"
                        "<data label=\"ServiceName\" val=\"svc\" type=\"String\"/>"
                        "<data label=\"IsCritical\" val=\"False\" type=\"Bool\"/>"
                        "<data label=\"StartOrder\" val=\"7\" type=\"Number\"/>"
                        "<data label=\"BeforeBuiltIn\" val=\"True\" type=\"Bool\"/>"
                        "<data label=\"ServiceDisplayName\" val=\"The Service\" type=\"String\"/></object>"),
            std::string::npos)
      << text();
  services_t out;
  ASSERT_TRUE(conf->get_monitor_service_list(out));
  ASSERT_EQ(out.num(), 2u);
  // The pairs line up only because the entries were appended in sorted order already, 7 before 0;
  // reading sorts them again. The count asserted above keeps the loop from ending early unnoticed.
  for (service_entry_s *a = in.first(), *b = out.first(); a && b; a = in.next(a), b = out.next(b)) {
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->critical, b->critical);
    EXPECT_EQ(a->value, b->value);
    EXPECT_EQ(a->second_flag, b->second_flag);
    EXPECT_EQ(a->second_text, b->second_text);
  }
}

// Reading and writing both fail when the list element is missing, even for an empty input list,
// and the trace tells which list was sought.
TEST_F(monitor_lists_test, MissingListsAreReported) {
  load(scenario("", node(1, "")), 1);
  services_t services;
  vms_t vms;
  trace_capture_c trace;
  EXPECT_FALSE(conf->get_monitor_service_list(services));
  EXPECT_FALSE(conf->add_monitor_service_list(services));
  EXPECT_FALSE(conf->get_monitor_backup_vm_list(vms));
  EXPECT_FALSE(conf->add_monitor_backup_vm(vms));
  EXPECT_TRUE(trace.holds("Failed to find Monitor Service Mapping list in scenario"));
  EXPECT_TRUE(trace.holds("Failed to find Virtual Machine list in scenario"));
  EXPECT_TRUE(trace.holds("Failed to find backup Virtual Machine list in scenario"));
}

// The second machine has only its UUID and the third a wrong id, so just the first is delivered.
// As with services, dropped entries don't make the call fail.
TEST_F(monitor_lists_test, BackupVmsAreReadWhenComplete) {
  load_lists("", backup_vm("U-1", "D:/backup", "one") +
                     "<object label=\"MonitorBackupVM\" id=\"8080\">" + data("VMInstanceUUID", "U-2", "String") +
                     "</object>" + "<object label=\"MonitorBackupVM\" id=\"8081\"/>");
  vms_t list;
  trace_capture_c trace;
  ASSERT_TRUE(conf->get_monitor_backup_vm_list(list));
  ASSERT_EQ(list.num(), 1u);
  const backup_vm_s& vm = *list.first();
  EXPECT_EQ(vm.vm_instance_uuid, "U-1");
  EXPECT_EQ(vm.destination_dir, "D:/backup");
  EXPECT_EQ(vm.root_dir_index, 2u);
  EXPECT_EQ(vm.vm_name, "one");
  EXPECT_EQ(vm.vm_node_name, "node1");
  EXPECT_TRUE(trace.holds("Unexpected ID 8081"));
}

// "abc-UUID" and "ABC-uuid" count as the same machine. The old object is removed and the new one
// added at the end, which is why "other" comes first afterwards although it was second before.
TEST_F(monitor_lists_test, BackupVmOfTheSameUuidInAnyCaseIsReplaced) {
  load_lists("", backup_vm("abc-UUID", "D:/old", "old") + backup_vm("other", "D:/x", "x"));
  vms_t in;
  auto* replacing = new backup_vm_s{"E:/new", "ABC-uuid", 3, "new", "node2", true};
  in.append(replacing);
  // The last field is false, and such an entry is not written at all.
  in.append(new backup_vm_s{"E:/skipped", "skipped", 0, "s", "n", false});
  ASSERT_TRUE(conf->add_monitor_backup_vm(in));
  // Looks at the text itself, as a reader that merely hid the old entry would pass the list checks
  // below.
  EXPECT_EQ(text().find("D:/old"), std::string::npos);
  EXPECT_EQ(text().find("skipped"), std::string::npos);
  EXPECT_NE(text().find(data("BackupRootDirIndex", "3", "String")), std::string::npos);

  vms_t out;
  ASSERT_TRUE(conf->get_monitor_backup_vm_list(out));
  ASSERT_EQ(out.num(), 2u);
  EXPECT_EQ(out.first()->vm_instance_uuid, "other");
  const backup_vm_s& stored = *out.last();
  EXPECT_EQ(stored.vm_instance_uuid, "ABC-uuid");
  EXPECT_EQ(stored.destination_dir, "E:/new");
  EXPECT_EQ(stored.root_dir_index, 3u);
  EXPECT_EQ(stored.vm_name, "new");
  EXPECT_EQ(stored.vm_node_name, "node2");
}

// The list is replaced only when the scenario's application allows customised services.
// Applications 11 and 0 leave the earlier "old" entry in place instead of clearing it.
TEST_F(monitor_lists_test, CustomisedServicesOnlyForApplicationScenarios) {
  load_lists("");
  services_t first;
  first.append(new service_entry_s("old", true, 1, false, "Old", 5));
  conf->set_header(1, 0, 4, false);  // SQL
  conf->initialize_customized_service_list(first);
  ASSERT_EQ(conf->_customized_services.num(), 1u);

  services_t second;
  second.append(new service_entry_s("new", false, 9, true, "Shown", 5));
  for (uint32_t application : {11u, 0u}) {  // FullSystem, FileServer
    conf->set_header(1, 0, application, false);
    conf->initialize_customized_service_list(second);
    EXPECT_EQ(names(conf->_customized_services), std::vector<std::string>{"old"});
  }
  conf->set_header(1, 0, 12, false);  // custom application
  // Replaces and doesn't append, so one entry remains. Name, critical flag, order and second flag
  // are taken over, but the display name "Shown" is not.
  conf->initialize_customized_service_list(second);
  ASSERT_EQ(names(conf->_customized_services), std::vector<std::string>{"new"});
  const service_entry_s& e = *conf->_customized_services.first();
  EXPECT_FALSE(e.critical);
  EXPECT_EQ(e.value, 9u);
  EXPECT_TRUE(e.second_flag);
  EXPECT_EQ(e.second_text, "");
  EXPECT_EQ(e.start_type, 5u);
}

// Only application 9 looks at the database object; any other counts as local. For 9 the answer is
// false unless the first vc_db_root says exactly "True", so a missing object, a missing attribute
// or "true" all mean not local.
TEST_F(monitor_lists_test, VcenterDatabaseLocality) {
  auto db = [](const std::string& inner) {
    return "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
           "<data type=\"db_root\" name=\"r\">" + inner + "</data></object></object>";
  };
  struct case_s {
    const char* name;
    uint32_t application;
    std::string external;
    bool local;
  } cases[] = {
      {"not vCenter", 4, "", true},
      {"no database object", 9, "", false},
      {"no vc_db_root", 9, db(""), false},
      {"local", 9, db("<data type=\"vc_db_root\" is_local=\"True\"/><data type=\"vc_db_root\"/>"), true},
      {"exact text only", 9, db("<data type=\"vc_db_root\" is_local=\"true\"/>"), false},
      {"first counts", 9, db("<data type=\"vc_db_root\"/><data type=\"vc_db_root\" is_local=\"True\"/>"), false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    load(scenario(c.external, node(1, "")), 1);
    // Comes after load, which brings in a header of its own.
    conf->set_header(1, 0, c.application, false);
    EXPECT_EQ(conf->is_vcenter_db_local(), c.local);
  }
}

}  // namespace
