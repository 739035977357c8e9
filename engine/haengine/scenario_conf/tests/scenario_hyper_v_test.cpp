/*
 * Checks how a loaded scenario configuration answers Hyper-V questions: the protected VM, its
 * folders and disks, its network mappings, and the saved-state entries in root directory filters.
 * String helpers assemble scenario XML, the fixture loads it into the shared `conf` and sets the
 * header, and the tests then call accessors and compare results, log text or the saved XML.
 * Loading comes first, because the header, the lists and the lock used later belong to the
 * configuration that was loaded. Mapping lists exist at two levels, the scenario itself and a
 * switch-over list per host, and the tests keep the two apart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "builtin_scenario_support.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/vm_network_mapping.h"
#include "trace_capture_scope.h"
#include "utl/array.h"
#include "utl/root_dir.h"

namespace {

using namespace builtin_scenario;

// Scenario types, passed as the third argument of `set_header`. The VM accessors answer for the
// first and refuse the second.
constexpr uint32_t hyper_v = 7;
constexpr uint32_t file_server = 0;

// A null `checked` leaves the attribute out, which is not the same as "False": a VM without the
// attribute counts as checked, one with "False" is passed over. The name repeats the UUID, so a
// test can compare against one string.
std::string vm(const char* uuid, const char* checked, const std::string& inner = "") {
  return std::string("<data type=\"VirtualMachine\" name=\"") + uuid + "\" UUID=\"" + uuid + "\"" +
         (checked ? std::string(" checked=\"") + checked + "\"" : std::string()) + ">" + inner + "</data>";
}

// Both folders and both disks lie below C:/vms, the path of the fixture's first root directory.
// The saved-state tests depend on that match to decide which directory gets edited.
std::string vm_files() {
  return "<data type=\"vm_definition_path\" path=\"C:/vms/cfg\"/>"
         "<data type=\"vm_snapshot_path\" path=\"C:/vms/snap\"/>"
         "<data type=\"vm_VHD\"><data path=\"C:/vms/a.vhdx\"/><data path=\"C:/vms/b.vhdx\"/></data>";
}

std::string external_db(const std::string& vms) {
  return "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
         "<data type=\"db_root\" name=\"r\">" + vms + "</data></object></object>";
}

// Empty `entries` still produce the filter with an empty list, so the filter is present but has
// nothing in it.
std::string filter(const char* label, const std::string& entries) {
  return std::string("<object label=\"") + label + "\" id=\"500\" status=\"True\">" +
         data("ExcludeFilter", "True", "Bool") + "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\">" +
         entries + "</data></object>";
}

// The given entries go into the file expression filter; the directory filters stay empty.
std::string hyper_v_root_dir(const std::string& path, const std::string& id, const std::string& file_entries) {
  return "<object label=\"RootDir\" id=\"3010\">" + data("Path", path, "FullPath") + data("ID", id, "Number") +
         data("MatchAllKidsVolume", "True", "Bool") + data("DBdir", "False", "Bool") +
         filter("FileRegExpr", file_entries) + filter("DirRegExpr", "") + filter("DirPath", "") + "</object>";
}

std::string ip_entry(const char* label, const char* val) { return data(label, val, "IPAddr"); }

// One mapping with every field set and the address entries given.
std::string mapping(const char* id, const char* vm_uuid, const std::string& ips) {
  // The reader accepts id 4450, so passing another id builds a mapping that gets skipped. `ips` is
  // inserted as it is, which lets a test put entries with other labels inside the IPs list. The
  // DNS list is left empty, so a DNS address found after reading came from somewhere else.
  return std::string("<object label=\"VirtualNetworkMapping\" id=\"") + id + "\">" +
         data("VirtualMachineUUID", vm_uuid, "String") + data("MasterVirtualNetworkName", "mnet", "String") +
         data("MasterVirtualNetworkUUID", "mnet-uuid", "String") + data("ReplicaVirtualNetworkName", "rnet", "String") +
         data("ReplicaVirtualNetworkUUID", "rnet-uuid", "String") + data("ApplySourceAdapterSetting", "True", "Bool") +
         data("UseDHCP", "False", "Bool") + data("MacAddress", "00:15:5D:01:02:03", "Text") +
         data("WinsPrimary", "10.1.1.1", "Text") + data("WinsSecondary", "10.1.1.2", "Text") +
         "<data label=\"IPs\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\">" + ips + "</data>" +
         "<data label=\"Subnets\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\">" +
         ip_entry("Subnets", "255.255.255.0") + "</data>" +
         "<data label=\"Gateways\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\">" +
         ip_entry("Gateways", "10.0.0.254") + "</data>" +
         "<data label=\"DNS\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\"/>" + "</object>";
}

// The label decides which list this is: ListVirtualNetworkMappings at scenario level, or
// ListVirtualNetworkMappingsSwitchover inside a host's node. Empty `children` give a list that
// exists but holds no mapping.
std::string mapping_list(const char* label, const std::string& children) {
  return std::string("<data label=\"") + label + "\" val=\"4450\" type=\"MultiEntry\">" + children + "</data>";
}

class hyper_v_test : public fixture_c {
 protected:
  // Master with root directory C:/vms holding both VM folders, replica 2.
  void load_vm_scenario(const std::string& vms, const std::string& scenario_lists = "",
                        const std::string& replica_lists = "", const std::string& file_entries = "") {
    // Both root directories receive the same file entries, so a later difference between them
    // comes from the call under test. `replica_lists` goes inside node 2, while `scenario_lists`
    // sits beside the database object.
    const std::string master = node(1, "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" +
                                           hyper_v_root_dir("C:/vms/", "7", file_entries) +
                                           hyper_v_root_dir("D:/other", "8", file_entries) + "</data>",
                                    node(2, "", replica_lists));
    load(scenario(scenario_lists + external_db(vms), master), 2);
    // Leaves the scenario as a Hyper-V one with first argument 1. A test that needs another kind
    // calls `set_header` again after this returns, and has to repeat that after each further load.
    conf->set_header(1, 0, hyper_v, false);
  }
  // Reads the file expressions of host 1's root directory at a zero-based position. A missing
  // directory, a missing filter and a filter without entries all give an empty vector.
  std::vector<std::string> expressions(uint64_t position) {
    root_dir_c* dir = conf->get_root_dir(position, 1);
    std::vector<std::string> out;
    const root_dir_c::filter_c* f = dir ? dir->get_filter(root_dir_c::filter_c::file_regexpr) : nullptr;
    for (size_t i = 0; f && i < f->count(); ++i) out.push_back(f->at(i));
    return out;
  }
};

TEST_F(hyper_v_test, VmComesOnlyFromHyperVScenarios) {
  load_vm_scenario(vm("VM-1", "True", vm_files()));
  // Overrides the type just set by the loader. The VM itself is complete and checked, so the
  // refusal below can come from the type alone.
  conf->set_header(1, 0, file_server, false);
  {
    trace_capture_c trace;
    EXPECT_EQ(conf->get_hyper_v_vm_object(), nullptr);
    EXPECT_TRUE(trace.holds("Not supported for non-Hyper-V Scenario"));
  }
  // Starts with old content to show that a failed call also clears the output; otherwise "stale"
  // could be taken for a UUID.
  utl_stream_c out("stale", 5);
  EXPECT_FALSE(conf->get_hyper_v_vm_uuid(out));
  EXPECT_EQ(str(out), "");

  // A Hyper-V scenario without VMs, or without a database object.
  load_vm_scenario(vm("VM-1", "False"));
  // The one VM present is marked "False", so there is no candidate to return.
  EXPECT_EQ(conf->get_hyper_v_vm_object(), nullptr);
  // Loads a tree without the external database object. This bypasses the fixture's loader, so the
  // header is set by hand on the next line.
  load(scenario("", node(1, "")), 1);
  conf->set_header(1, 0, hyper_v, false);
  EXPECT_EQ(conf->get_hyper_v_vm_object(), nullptr);
}

TEST_F(hyper_v_test, FirstCheckedVmIsTakenWithAWarning) {
  // VM-0 is passed over as unchecked, VM-1 has no attribute and is taken, and VM-2 is a second
  // checked VM that brings about the warning.
  load_vm_scenario(vm("VM-0", "False") + vm("VM-1", nullptr, vm_files()) + vm("VM-2", "True"));
  trace_capture_c trace;
  db_obj_c* found = conf->get_hyper_v_vm_object();
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(db_obj_uuid(found), "VM-1");
  EXPECT_TRUE(trace.holds("Unexpected more than 1 VMs configured in scenario. Returning info of first"));
}

TEST_F(hyper_v_test, VmDescription) {
  load_vm_scenario(vm("VM-1", "True", vm_files()));
  utl_stream_c out;
  ASSERT_TRUE(conf->get_hyper_v_vm_uuid(out));
  EXPECT_EQ(str(out), "VM-1");
  // The same stream is used again without clearing. Each accessor has to replace the content, or
  // this would read "VM-1C:/vms/cfg".
  ASSERT_TRUE(conf->get_hyper_v_vm_master_config_folder(out));
  EXPECT_EQ(str(out), "C:/vms/cfg");
  ASSERT_TRUE(conf->get_hyper_v_vm_master_snap_folder(out));
  EXPECT_EQ(str(out), "C:/vms/snap");
  string_array_c paths;
  // An old entry must vanish when the disks are read: the count below is 2, not 3.
  paths.add("stale");
  ASSERT_TRUE(conf->get_hyper_v_vm_vhd_paths(paths));
  ASSERT_EQ(paths.count(), 2u);
  EXPECT_STREQ(paths.at(0), "C:/vms/a.vhdx");
  EXPECT_STREQ(paths.at(1), "C:/vms/b.vhdx");

  // A VM without folders or disks still answers, with empty results.
  load_vm_scenario(vm("VM-2", "True"));
  // The two kinds of accessor differ on missing data: a folder that is not there gives true with
  // an empty text, while a VM without disks gives false with an emptied array.
  ASSERT_TRUE(conf->get_hyper_v_vm_master_config_folder(out));
  EXPECT_EQ(str(out), "");
  EXPECT_FALSE(conf->get_hyper_v_vm_vhd_paths(paths));
  EXPECT_EQ(paths.count(), 0u);
}

TEST_F(hyper_v_test, MappingListIsReadSkippingBadChildren) {
  // Four entries in one IPs list. The first two are filed by their own labels, "Other" is reported
  // and dropped, and the last has no value.
  const std::string ips = ip_entry("IPs", "10.0.0.10") + ip_entry("DNS", "10.0.0.53") + ip_entry("Other", "1.2.3.4") +
                          "<data label=\"IPs\" type=\"IPAddr\"/>";
  // Four children, of which two survive: the first is complete, the second has id 4451, the third
  // has no id, and the fourth has the right id but a mix of good and bad items.
  const std::string children = mapping("4450", "VM-1", ips) + mapping("4451", "VM-X", "") +
                               "<object label=\"VirtualNetworkMapping\"/>" +
                               "<object label=\"VirtualNetworkMapping\" id=\"4450\">" +
                               data("Bogus", "1", "Text") + "<data label=\"UseDHCP\" type=\"Bool\"/>" +
                               data("usedhcp", "True", "Bool") + "</object>";
  load_vm_scenario(vm("VM-1", "True"), mapping_list("ListVirtualNetworkMappings", children));
  network_mapping_list_c list;
  trace_capture_c trace;
  // Bad children are skipped and logged but do not make the read fail, so the result is still
  // true.
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, false, 0));
  ASSERT_EQ(list.num(), 2u);
  const network_mapping_s& m = *list.first();
  EXPECT_EQ(m.vm_uuid, "VM-1");
  EXPECT_EQ(m.master_network_name, "mnet");
  EXPECT_EQ(m.replica_network_uuid, "rnet-uuid");
  EXPECT_TRUE(m.apply_source_adapter_setting);
  EXPECT_FALSE(m.use_dhcp);
  EXPECT_EQ(m.mac_address, "00:15:5D:01:02:03");
  EXPECT_EQ(m.wins_secondary, "10.1.1.2");
  EXPECT_EQ(m.ips, std::vector<std::string>{"10.0.0.10"});
  // The mapping's own DNS list is empty; this address stood in the IPs list under a DNS label, so
  // the entry's label picks the field, not the list around it.
  EXPECT_EQ(m.dns, std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(m.subnets, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(m.gateways, std::vector<std::string>{"10.0.0.254"});
  // The last child: only its valid items count.
  const network_mapping_s& last = *list.last();
  // Set by the item labelled "usedhcp", so the case of this label does not matter. The "UseDHCP"
  // item before it has no value and sets nothing.
  EXPECT_TRUE(last.use_dhcp);
  EXPECT_EQ(last.vm_uuid, "");
  EXPECT_TRUE(trace.holds("Unexpected ID 4451"));
  EXPECT_TRUE(trace.holds("Mapping has invalid ID"));
  EXPECT_TRUE(trace.holds("Invalid label [Other]. Ignored"));
  // The spellings here and in the next check are part of the expected log text and have to match
  // it letter for letter.
  EXPECT_TRUE(trace.holds("Invalid Lable [Bogus]. Ignored"));
  EXPECT_TRUE(trace.holds("Invalid lable or value for item"));
}

TEST_F(hyper_v_test, MappingListWrittenBackKeepsEveryField) {
  const std::string ips = ip_entry("IPs", "10.0.0.10") + ip_entry("IPs", "10.0.0.11");
  load_vm_scenario(vm("VM-1", "True"), "",
                   mapping_list("ListVirtualNetworkMappingsSwitchover", mapping("4450", "VM-1", ips)));
  network_mapping_list_c list;
  // With true and 2 the switch-over list of host 2 is addressed, the list the loader placed inside
  // that node.
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, true, 2));
  ASSERT_EQ(list.num(), 1u);
  // The loaded mapping has no DNS entries, so writing has to create these two rather than update
  // existing ones.
  list.first()->dns = {"8.8.8.8", "8.8.4.4"};
  // Most fields stay at their defaults, so the round trip also covers a mapping with empty names
  // and address lists.
  network_mapping_s second;
  second.vm_uuid = "VM-1";
  second.mac_address = "00:15:5D:AA:BB:CC";
  second.use_dhcp = true;
  // A heap copy goes into the list, so the local `second` remains as the value to compare with at
  // the end.
  list.append(new network_mapping_s(second));

  // The copy is independent of the original.
  network_mapping_list_c copy(list);
  copy.first()->vm_uuid = "changed";
  ASSERT_TRUE(conf->set_hyper_v_vm_network_mapping_list(list, true, 2));

  const std::string saved = text();
  EXPECT_NE(saved.find("<data label=\"MacAddress\" val=\"00:15:5D:AA:BB:CC\" type=\"Text\"/>"), std::string::npos)
      << saved;
  EXPECT_NE(saved.find("<data label=\"DNS\" val=\"IPAddr\" type=\"MultiEntry\" mandatory=\"True\">"),
            std::string::npos);

  // Read from the tree and from the saved text alike.
  network_mapping_list_c again;
  // Has to come before the next load, which replaces the tree that was just written.
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(again, true, 2));
  load(saved, 2);
  network_mapping_list_c reloaded;
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(reloaded, true, 2));
  for (network_mapping_list_c* read : {&again, &reloaded}) {
    ASSERT_EQ(read->num(), 2u);
    // Compares whole mappings, so a field lost on writing or on reading shows up here even without
    // a check of its own.
    EXPECT_TRUE(*read->first() == *list.first());
    EXPECT_TRUE(*read->last() == second);
  }
}

TEST_F(hyper_v_test, WritingMappingsReplacesOrKeepsTheList) {
  const std::string two = mapping("4450", "VM-1", "") + mapping("4450", "VM-2", "");
  load_vm_scenario(vm("VM-1", "True"), mapping_list("ListVirtualNetworkMappings", two) +
                                           mapping_list("VirtualNetworkMappingsEdit", ""));
  const network_mapping_list_c empty;
  // Without a list item there is nothing to write, and that is no failure.
  const std::string before = text();
  // Host 2 has no switch-over list in this scenario. The call succeeds, and the saved text stays
  // identical because no list item is created.
  EXPECT_TRUE(conf->set_hyper_v_vm_network_mapping_list(empty, true, 2));
  EXPECT_EQ(text(), before);

  // The scenario-level list does exist, so writing an empty list removes its two mappings. The
  // item itself remains, which is why the read below succeeds with a count of 0 instead of
  // failing.
  ASSERT_TRUE(conf->set_hyper_v_vm_network_mapping_list(empty, false, 0));
  network_mapping_list_c list;
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, false, 0));
  EXPECT_EQ(list.num(), 0u);
  const std::string cleared = text();
  // Clearing a list that is already empty leaves the text as it was.
  EXPECT_TRUE(conf->set_hyper_v_vm_network_mapping_list(empty, false, 0));
  EXPECT_EQ(text(), cleared);
}

TEST_F(hyper_v_test, ReceivedMappingsReplaceTheRunningOnesOfTheirHostOnly) {
  const std::string ips = ip_entry("IPs", "10.0.0.10");
  // Source and target share VM-S at scenario level but differ in host 2's switch-over list: VM-2
  // with an address here, VM-1 without one in the second load.
  load_vm_scenario(vm("VM-1", "True"), mapping_list("ListVirtualNetworkMappings", mapping("4450", "VM-S", "")),
                   mapping_list("ListVirtualNetworkMappingsSwitchover", mapping("4450", "VM-2", ips)));
  // Moves the first configuration out of the fixture so that the next load builds a second one and
  // both exist side by side.
  std::unique_ptr<scenario_conf_c> received = std::move(conf);
  load_vm_scenario(vm("VM-1", "True"), mapping_list("ListVirtualNetworkMappings", mapping("4450", "VM-S", "")),
                   mapping_list("ListVirtualNetworkMappingsSwitchover", mapping("4450", "VM-1", "")));

  ASSERT_TRUE(conf->update_network_mapping_properties(*received, 2, true));
  network_mapping_list_c mine, theirs, scenario_level;
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(mine, true, 2));
  ASSERT_TRUE(received->get_hyper_v_vm_network_mapping_list(theirs, true, 2));
  ASSERT_EQ(mine.num(), 1u);
  EXPECT_TRUE(*mine.first() == *theirs.first());
  EXPECT_EQ(mine.first()->vm_uuid, "VM-2");
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(scenario_level, false, 0));
  EXPECT_EQ(scenario_level.first()->vm_uuid, "VM-S");

  // A received configuration without the list changes nothing.
  load_vm_scenario(vm("VM-1", "True"));
  // The roles are swapped: `received` is now the target and the freshly loaded `conf` the source.
  // Having no list to give, the source makes the call return false, and the target keeps VM-2.
  EXPECT_FALSE(received->update_network_mapping_properties(*conf, 2, true));
  network_mapping_list_c kept;
  ASSERT_TRUE(received->get_hyper_v_vm_network_mapping_list(kept, true, 2));
  EXPECT_EQ(kept.first()->vm_uuid, "VM-2");
}

TEST_F(hyper_v_test, SwitchoverListIsLookedUpPerHost) {
  load_vm_scenario(vm("VM-1", "True"), mapping_list("ListVirtualNetworkMappings", mapping("4450", "VM-S", "")));
  network_mapping_list_c list;
  {
    trace_capture_c trace;
    // Host 2 has no list of its own, and the scenario-level list is not used in its place.
    EXPECT_FALSE(conf->get_hyper_v_vm_network_mapping_list(list, true, 2));
    EXPECT_TRUE(trace.holds("Failed to find Network Mapping list in scernario"));
  }
  // Host 0 reads the scenario-level list even when the switch-over one is asked.
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, true, 0));
  // The flag asks for the switch-over list, yet host index 0 leads to the scenario's own list with
  // VM-S.
  ASSERT_EQ(list.num(), 1u);
  EXPECT_EQ(list.first()->vm_uuid, "VM-S");
  // The tree holds hosts 1 and 2, so index 9 finds no list, even with the flag off.
  EXPECT_FALSE(conf->get_hyper_v_vm_network_mapping_list(list, false, 9));
}

TEST_F(hyper_v_test, SavedStateFilesLeaveTheFiltersOfTheirRootDirectory) {
  // Two entries are the VM's UUID with a saved-state extension and should go; "*.tmp" is unrelated
  // and should stay.
  const std::string entries =
      data("ListFilters", "VM-1.vsv", "String") + data("ListFilters", "VM-1.bin", "String") +
      data("ListFilters", "*.tmp", "String");
  load_vm_scenario(vm("VM-1", "True", vm_files()), "", "", entries);
  ASSERT_TRUE(conf->remove_vm_state_filters());
  // C:/vms holds the folders; D:/other does not.
  EXPECT_EQ(expressions(0), std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(expressions(1), (std::vector<std::string>{"VM-1.vsv", "VM-1.bin", "*.tmp"}));
  // First and last occurrence coincide, so one copy is left in the saved text: that of D:/other.
  // Before the call there were two.
  EXPECT_EQ(text().find("VM-1.vsv"), text().rfind("VM-1.vsv"));

  // Only Regular and Backward scenarios are adjusted.
  load_vm_scenario(vm("VM-1", "True", vm_files()), "", "", entries);
  // The first argument 5 is neither of the accepted kinds, so the call returns false and all three
  // entries stay.
  conf->set_header(5, 0, hyper_v, false);
  EXPECT_FALSE(conf->remove_vm_state_filters());
  EXPECT_EQ(expressions(0).size(), 3u);
}

TEST_F(hyper_v_test, BackwardScenarioLooksAtTheFailoverReplicasDirectories) {
  const std::string entries = data("ListFilters", "VM-1.vsv", "String") + data("ListFilters", "VM-1.bin", "String");
  auto dirs = [&](const char* first, const char* second) {
    return "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" + hyper_v_root_dir(first, "7", entries) +
           hyper_v_root_dir(second, "8", entries) + "</data>";
  };
  // Marks the replica as the failover host, which the backward case needs in order to know whose
  // directories to search.
  const std::string failover = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                               data("FailoverHost", "True", "Bool") + "</object>";
  // The replica keeps the VM under its first directory, the master under its second.
  const std::string hosts =
      node(1, dirs("E:/master", "C:/vms"), node(2, dirs("C:/vms", "E:/replica"), failover));
  load(scenario(external_db(vm("VM-1", "True", vm_files())), hosts), 2);
  conf->set_header(6, 0, hyper_v, false);
  // Stops the test early if the marker was not read, since the position check below would then
  // mean nothing.
  ASSERT_EQ(conf->get_failover_replica_index(), 2u);
  ASSERT_TRUE(conf->remove_vm_state_filters());
  // The master's directory at the replica's matching position is edited.
  EXPECT_TRUE(expressions(0).empty());
  EXPECT_EQ(expressions(1).size(), 2u);
}

TEST_F(hyper_v_test, VmAccessorsAnswerWhileTheCallerHoldsTheWriterLock) {
  const std::string entries = data("ListFilters", "VM-1.vsv", "String") + data("ListFilters", "VM-1.bin", "String");
  load_vm_scenario(vm("VM-1", "True", vm_files()),
                   mapping_list("ListVirtualNetworkMappings", mapping("4450", "VM-1", "")), "", entries);
  // Held until the test ends, so each call below runs on the thread that already owns the writer
  // lock. An accessor that waited for that lock without recognising its owner would hang here. The
  // lock is obtained from `conf`, so loading has to happen before.
  single_writer_lock_c guard(conf->scenario_lock());
  utl_stream_c out;
  ASSERT_TRUE(conf->get_hyper_v_vm_uuid(out));
  EXPECT_EQ(str(out), "VM-1");
  ASSERT_TRUE(conf->get_hyper_v_vm_master_config_folder(out));
  EXPECT_EQ(str(out), "C:/vms/cfg");
  ASSERT_TRUE(conf->get_hyper_v_vm_master_snap_folder(out));
  EXPECT_EQ(str(out), "C:/vms/snap");
  string_array_c paths;
  ASSERT_TRUE(conf->get_hyper_v_vm_vhd_paths(paths));
  EXPECT_EQ(paths.count(), 2u);
  network_mapping_list_c list;
  ASSERT_TRUE(conf->get_hyper_v_vm_network_mapping_list(list, false, 0));
  EXPECT_EQ(list.num(), 1u);
  // Covers the writing side under the held lock, with the list just read; the filter removal that
  // follows changes the tree as well.
  ASSERT_TRUE(conf->set_hyper_v_vm_network_mapping_list(list, false, 0));
  ASSERT_TRUE(conf->remove_vm_state_filters());
  EXPECT_TRUE(expressions(0).empty());
}

}  // namespace
