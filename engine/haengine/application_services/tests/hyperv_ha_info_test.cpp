// The Hyper-V record: the protected machines of the scenario's tree with
// Hyper-V's answers (a double here; this host has no Hyper-V), its XML form
// read back, and what a document from elsewhere gives.
#include "application_services/hyperv_ha_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "host_root_fixture.h"
#include "platform/registry.h"
#include "scenario_conf/db_conf.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Every answer comes from the state map, so a test sets a machine's condition by its uuid alone. A
// uuid missing from the map reads as an empty string: neither running nor starting, yet alive,
// because only "off" counts as dead.
class hyperv_test_host_c : public hyperv_vm_host_i {
 public:
  std::map<std::string, std::string> state;  // uuid: "running", "starting", "off"
  bool is_vm_running(const char* uuid) override { return state[uuid] == "running"; }
  bool is_vm_starting(const char* uuid) override { return state[uuid] == "starting"; }
  bool is_integration_services_installed(const char* uuid) override { return state[uuid] == "running"; }
  bool is_vm_alive(const char* uuid) override { return state[uuid] != "off"; }
  // A refusal leaves fqdn untouched. Only a "running" machine has a guest name, so one that is
  // still "starting" must end up in the record with an empty fqdn.
  bool get_vm_host(const char* uuid, std::string& fqdn) override {
    if (state[uuid] != "running") return false;
    fqdn = std::string("guest-") + uuid + ".example.test";
    return true;
  }
  // The first name carries an escaped ampersand and the second network has no UUID, so the record
  // has to cope with both when it rewrites this list in its own form.
  bool list_virtual_networks(std::string& text) override {
    text = "<?xml version=\"1.0\"?><root><virtual_networks><n name=\"Ext &amp; 1\" UUID=\"n1\"/><n name=\"Int\"/>"
           "</virtual_networks></root>";
    return true;
  }
};

class hyperv_ha_info_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // The role: the Virtualization key and the management service in the repository.
    plat::hkey_t k = nullptr;
    const uint32_t one = 1;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization",
                                   plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    ASSERT_EQ(plat::reg_set_value(k, u"Installed", plat::REG_DWORD, &one, sizeof one), 0u);
    plat::reg_close_key(k);
    // The directory has to exist first, since an ofstream creates the file but not the path to it.
    plat::make_dirs(_root + "/cim/root/cimv2");
    std::ofstream(_root + "/cim/root/cimv2/instances.xml")
        << "<CIM><INSTANCE CLASSNAME=\"Win32_Service\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>vmms</VALUE>"
           "</PROPERTY></INSTANCE></CIM>";
  }
  // Four items, of which two should reach the record: u1 has no "checked" attribute and counts as
  // checked, u3 lies one level down inside a group, u2 is unchecked, and u4 is of another type.
  static void tree(db_conf_c& conf) {
    utl_stream_c text;
    text << "<?xml version=\"1.0\"?><root>"
            "<item type=\"VirtualMachine\" name=\"web\" UUID=\"u1\"/>"
            "<item type=\"VirtualMachine\" name=\"unchecked\" UUID=\"u2\" checked=\"False\"/>"
            "<group type=\"node\"><item type=\"VirtualMachine\" name=\"db\" UUID=\"u3\" checked=\"True\"/></group>"
            "<item type=\"dbinstance\" name=\"not a machine\" UUID=\"u4\"/></root>";
    // A failed ASSERT here leaves only this helper; the calling test goes on with whatever conf
    // holds.
    ASSERT_TRUE(conf.load_from_text(text));
  }
  // The record writes itself below an existing element, so a root is made for it first. EXPECT is
  // used because ASSERT cannot return from a function that yields a value.
  static std::string document(const hyperv_ha_info& record) {
    xml_tree_c t;
    t.add_child(new xml_item_c("System_information_data"), nullptr, true);
    EXPECT_TRUE(record.save_to_xml(t.root()));
    utl_stream_c text;
    t.save_to_stream(text, false);
    return text.c_str();
  }
};

TEST_F(hyperv_ha_info_test, the_checked_machines_with_hypervs_answers_and_back) {
  db_conf_c conf;
  tree(conf);
  hyperv_test_host_c host;
  // u2 is running on purpose: its absence from the record then shows that the "checked" attribute
  // decides, not the machine's state.
  host.state = {{"u1", "starting"}, {"u2", "running"}, {"u3", "running"}};
  hyperv_ha_info record;
  record.init(&conf, &host);
  ASSERT_TRUE(record.is_hyperv);
  ASSERT_EQ(record.vms.size(), 2u);
  EXPECT_EQ(record.vms[0].name, "web");
  EXPECT_TRUE(record.vms[0].running);  // starting counts
  // Starting is enough for the running flag only; the double reports integration services for
  // "running" machines alone.
  EXPECT_FALSE(record.vms[0].integration_services_installed);
  EXPECT_EQ(record.vms[0].fqdn, "");
  EXPECT_EQ(record.vms[1].name, "db");
  EXPECT_EQ(record.vms[1].fqdn, "guest-u3.example.test");
  EXPECT_EQ(record.program_data, hyperv_ha_info::default_program_data);  // no "ProgramData" here
  EXPECT_NE(record.status_text().find("    VM name                    : \"db\"\n"), std::string::npos);

  const std::string text = document(record);
  EXPECT_NE(text.find("<network name=\"Ext &amp; 1\" UUID=\"n1\""), std::string::npos) << text;
  // The host gave no UUID for this network, and the attribute is still written, empty.
  EXPECT_NE(text.find("<network name=\"Int\" UUID=\"\""), std::string::npos) << text;
  xml_tree_c t;
  ASSERT_TRUE(t.load_from_str(text.c_str(), false, true));
  hyperv_ha_info back;
  ASSERT_TRUE(back.read_from_xml(t.root()));
  EXPECT_TRUE(back.is_hyperv);
  ASSERT_EQ(back.vms.size(), 2u);
  // Position 1 is u3 again, so the order of the machines survives the round trip.
  EXPECT_EQ(back.vms[1].uuid, "u3");
  EXPECT_TRUE(back.vms[1].is_alive);
  EXPECT_EQ(back.vms[1].fqdn, "guest-u3.example.test");
  EXPECT_EQ(back.program_data, record.program_data);
  // The list is held as markup, not as plain names, so the ampersand must still be escaped after
  // reading.
  EXPECT_NE(back.virtual_networks.find("name=\"Ext &amp; 1\""), std::string::npos) << back.virtual_networks;
}

TEST_F(hyperv_ha_info_test, a_document_from_elsewhere) {
  // The first row shows that "TRUE" is read as true, that the element name Virtual_machine is
  // matched by case, and that an empty program_data gives the default while an empty network list
  // leaves the old text. The second has no program_data, so the old value stays. The remaining
  // rows lack virtual_networks, services_list or the whole HyperV element, and reading fails.
  const struct {
    const char* doc;
    bool ok;
    size_t vms;
    bool running;
    const char* networks;  // after reading, starting from "earlier"
    const char* program_data;
  } cases[] = {
      {"<d><HyperV Hyperv_is_hyperv=\"true\"><Virtual_machine name=\"a\" running=\"TRUE\"/>"
       "<virtual_machine name=\"ignored\"/><virtual_networks/><services_list/><program_data/></HyperV></d>",
       true, 1, true, "earlier", hyperv_ha_info::default_program_data},
      {"<d><HyperV><services_list/><virtual_networks><x name=\"N\" UUID=\"1\"/></virtual_networks></HyperV></d>", true,
       0, false, "network", "kept"},
      {"<d><HyperV><virtual_networks/></HyperV></d>", false, 0, false, "earlier", "kept"},
      {"<d><HyperV><services_list/></HyperV></d>", false, 0, false, "earlier", "kept"},
      {"<d><Other/></d>", false, 0, false, "earlier", "kept"},
  };
  for (const auto& c : cases) {
    xml_tree_c t;
    ASSERT_TRUE(t.load_from_str(c.doc, false, true)) << c.doc;
    hyperv_ha_info r;
    // Both fields start with marker text, so a value left alone can be told from one that was
    // overwritten.
    r.virtual_networks = "earlier";
    r.program_data = "kept";
    EXPECT_EQ(r.read_from_xml(t.root()), c.ok) << c.doc;
    ASSERT_EQ(r.vms.size(), c.vms) << c.doc;
    // Rows without machines have no element 0 to look at; their running column is only a filler.
    if (c.vms) EXPECT_EQ(r.vms[0].running, c.running);
    EXPECT_NE(r.virtual_networks.find(c.networks), std::string::npos) << c.doc << r.virtual_networks;
    EXPECT_EQ(r.program_data, c.program_data) << c.doc;
  }
}

// Without Hyper-V's answers the machines are written as not running, traced once.
TEST_F(hyperv_ha_info_test, without_hyperv_on_this_host) {
  db_conf_c conf;
  tree(conf);
  hyperv_ha_info record;
  // The capture has to be in place before init, which is where the line is traced.
  trace_capture_c trace;
  record.init(&conf);
  ASSERT_EQ(record.vms.size(), 2u);
  EXPECT_FALSE(record.vms[0].running);
  EXPECT_FALSE(record.vms[1].running);
  EXPECT_EQ(record.virtual_networks, "");
  const std::string& text = trace.text();
  const std::string line = "No Hyper-V on this host";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The second search starts one character past the first hit, so finding nothing proves a single
  // line although two machines were asked about.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
  const std::string doc = document(record);
  EXPECT_NE(doc.find("<Virtual_machine name=\"web\" uuid=\"u1\" running=\"False\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("<virtual_networks"), std::string::npos) << doc;
}

}  // namespace
