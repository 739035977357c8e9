// The cluster description read from a two-node database, printed, and
// exchanged as XML.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_info.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "remove_tree.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/file.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

namespace clus = plat::clus;
namespace scm = plat::scm;
using names_t = std::vector<std::string>;

// NODE1 owns the data group (two disks, an address, a name, a share with and
// one without a path, SQL Server); NODE2 the web group; the orphan group's
// owner cannot be read (no group line).
const char* const kInfoDb =
    "cluster\tCLUS1\n"
    "node\t19\n"
    "resource\tIP Data\tIP Address\tData Group\t2\t0\n"
    "property\tAddress\t10.0.0.5\n"
    "resource\tDisks FG\tPhysical Disk\tData Group\t2\t0\n"
    "partition\tF:\n"
    "partition\tG:\n"
    "resource\tName DATA\tNetwork Name\tData Group\t2\t0\n"
    "property\tName\tDATA\n"
    "depends\tIP Data\n"
    "resource\tShare Docs\tFile Share\tData Group\t3\t0\n"
    "property\tShareName\tdocs\n"
    "property\tPath\tF:\\docs\n"
    "resource\tShare Empty\tFile Share\tData Group\t2\t0\n"
    "property\tShareName\tempty\n"
    "resource\tSQL\tSQL Server\tData Group\t2\t0\n"
    "resource\tIP Web\tIP Address\tWeb Group\t2\t0\n"
    "property\tAddress\t10.0.0.6\n"
    "resource\tName WEB\tNetwork Name\tWeb Group\t2\t0\n"
    "property\tName\tWEB\n"
    "resource\tIP Orphan\tIP Address\tOrphan Group\t2\t0\n"
    "property\tAddress\t10.0.0.7\n"
    "member\tNODE1\t0\n"
    "member\tNODE2\t0\n"
    "network\tPublic\t2\t10.0.0.0\t255.255.255.0\tClients\n"
    "interface\tNODE1 - Public\tNODE1\tPublic\t10.0.0.1\t3\n"
    "interface\tNODE2 - Public\tNODE2\tPublic\t10.0.0.2\t3\n"
    "group\tData Group\tNODE1\t0\n"
    "group\tWeb Group\tNODE2\t0\n";

// Fixture that lays out two host roots, NODE1 and NODE2, under one temporary folder. Both link the
// same cluster.db and each runs its own ClusSvc service, so code under test sees a two-node
// cluster. Which node the process acts as is a process-wide setting, not a member.
class ClusterInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_info_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    std::ofstream(_dir + "/cluster.db") << kInfoDb;
    // NODE1 comes last on purpose: the host root set in the last pass stays in force, so the tests
    // run as NODE1.
    for (const char* n : {"NODE2", "NODE1"}) {
      const std::string root = _dir + "/" + n;
      plat::make_dirs(root + "/services");
      ASSERT_EQ(::symlink((_dir + "/cluster.db").c_str(), (root + "/" + clus::state_file_name).c_str()), 0);
      std::ofstream(root + "/services/backend") << "standin\n";
      // The domain and service calls below take no root argument; they act on the current host
      // root, so it must be set before them.
      plat::set_host_root(root);
      plat::domain_config_s d;
      d.computer = n;
      d.dns_host = n;
      ASSERT_TRUE(plat::set_domain_config(d));
      scm::service_config_s c{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
      c.start_type = scm::SERVICE_AUTO_START;
      ASSERT_TRUE(scm::create_service(c));
      ASSERT_TRUE(scm::set_start_script("ClusSvc", {}));
      ASSERT_TRUE(scm::start_service("ClusSvc", {}));
    }
  }
  // The trace settings and the host root belong to the process and would leak into the next test,
  // so they are put back before the folder they refer to is removed.
  void TearDown() override {
    zktr_reset();
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_dir));
  }
  // Walks nodes, groups and resources and returns the first resource of that name. The pointer is
  // borrowed from info and dies with it. Null means no node's group holds the resource, which is
  // also the answer for one in the orphan group.
  static const ms_cluster_info_resource_c* resource(const ms_cluster_info_c& info, const std::string& name) {
    for (const auto& n : info.nodes)
      for (const auto& g : n->groups)
        for (const auto& r : g->resources)
          if (r->name == name) return r.get();
    return nullptr;
  }
  // Every name and text of the description, in list order.
  static std::string outline(const ms_cluster_info_c& info) {
    std::ostringstream o;
    o << info.name << "|" << info.version << "\n";
    for (const auto& n : info.nodes) {
      o << " node " << n->name << "|" << n->description << "|" << n->os_version << "\n";
      for (const auto& g : n->groups) {
        o << "  group " << g->name << "|" << g->group_owner_node << "\n";
        for (const auto& r : g->resources) {
          o << "   " << r->name << "|" << r->type << "|" << r->value << "|" << r->network_name << "|" << r->online;
          for (const auto& p : r->properties) o << " " << p->name << "=" << p->value;
          for (const auto& d : r->dependencies) o << " dep " << d->name;
          o << "\n";
        }
      }
      for (const auto& c : n->nics) o << "  nic " << c->name << "|" << c->address << "|" << c->network << "\n";
    }
    for (const auto& w : info.networks) {
      o << " network " << w->name << "|" << w->address << "|" << w->address_mask << "|" << w->role << "\n";
      for (const auto& c : w->nics) o << "  nic " << c->name << "\n";
    }
    return o.str();
  }
  std::string _dir;
};

}  // namespace

// What each resource carries, by its type, and the finders.
TEST_F(ClusterInfo, TheSnapshotHoldsWhatEachTypeOfResourceCarries) {
  // The default constructor takes the snapshot of the cluster itself; no separate read call
  // follows.
  ms_cluster_info_c info;
  EXPECT_EQ(info.name, "CLUS1");
  ASSERT_EQ(info.nodes.size(), 2u);
  EXPECT_EQ(info.nodes[0]->name, "NODE1");
  ASSERT_EQ(info.nodes[0]->groups.size(), 1u);  // the orphan group under no node
  EXPECT_EQ(info.nodes[0]->groups[0]->name, "Data Group");
  ASSERT_EQ(info.nodes[1]->groups.size(), 1u);
  EXPECT_EQ(info.nodes[1]->groups[0]->name, "Web Group");
  // The online column is text with three outcomes: "true" for state 2, "false" for state 3 (Share
  // Docs), and empty where the type does not carry it, as for SQL, which is also in state 2. A
  // disk's value joins its partitions, F: and G: giving "F:/G:/". A share keeps its properties
  // only with a path, hence 2 for Share Docs and 0 for Share Empty.
  struct case_s {
    const char* resource;
    const char* type;
    const char* value;
    const char* network_name;
    const char* online;
    size_t properties;
  } cases[] = {
      {"IP Data", "IP Address", "10.0.0.5", "", "true", 0},
      {"Disks FG", "Physical Disk", "F:/G:/", "", "true", 0},
      {"Name DATA", "Network Name", "", "DATA", "true", 0},
      {"Share Docs", "File Share", "F:\\docs", "", "false", 2},
      {"Share Empty", "File Share", "", "", "true", 0},
      {"SQL", "SQL Server", "", "", "", 0},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.resource);
    const ms_cluster_info_resource_c* r = resource(info, c.resource);
    // Stops the test on a missing resource, because the lines below dereference the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->network_name, c.network_name);
    EXPECT_EQ(r->online, c.online);
    EXPECT_EQ(r->properties.size(), c.properties);
  }
  const ms_cluster_info_resource_c* docs = resource(info, "Share Docs");
  ASSERT_EQ(docs->properties.size(), 2u);
  // Path comes first although the database lists ShareName first, so the order is not the
  // database's.
  EXPECT_EQ(docs->properties[0]->name, "Path");
  EXPECT_EQ(docs->properties[1]->name, "ShareName");
  ASSERT_NE(docs->find_property("ShareName"), nullptr);
  EXPECT_EQ(docs->find_property("ShareName")->value, "docs");
  // Property names are matched with their case.
  EXPECT_EQ(docs->find_property("sharename"), nullptr);

  const ms_cluster_info_group_c* data = info.nodes[0]->groups[0].get();
  // A drive letter is found in either case, and anywhere in the disk's value: G is the second
  // drive of "F:/G:/".
  EXPECT_TRUE(data->find_drive_by_value('f'));
  EXPECT_TRUE(data->find_drive_by_value('G'));
  EXPECT_FALSE(data->find_drive_by_value('E'));
  // The comparison is by address: find_group must hand out the group object that info owns, not a
  // copy.
  EXPECT_EQ(info.find_group("10.0.0.5"), data);
  EXPECT_EQ(info.find_group("g:/"), data);  // inside a disk's value, any case
  EXPECT_EQ(info.find_group("10.0.0.6"), info.nodes[1]->groups[0].get());
  EXPECT_EQ(info.find_group("10.0.0"), nullptr);  // an address must be whole
  // This address exists in the database, but its group hangs under no node, so the search cannot
  // reach it.
  EXPECT_EQ(info.find_group("10.0.0.7"), nullptr);
  std::vector<ms_cluster_info_resource_c*> shares;
  EXPECT_TRUE(data->get_resources("File Share", &shares));
  EXPECT_EQ(shares.size(), 2u);
  // The type is matched with its case. The failing call must also leave the two entries in shares,
  // since the next line indexes shares[1].
  EXPECT_FALSE(data->get_resources("file share", &shares));
  EXPECT_EQ(data->find_resource("File Share", "Share Empty"), shares[1]);
  names_t disks, network_names;
  data->get_group_disk_values(&disks);
  // One entry for each disk resource, not for each drive: the two drives arrive as a single
  // string.
  EXPECT_EQ(disks, names_t{"F:/G:/"});
  info.get_network_names(&network_names);
  EXPECT_EQ(network_names, (names_t{"DATA", "WEB"}));
}

// Saved and read back: the same names, texts and orders; the read leaves no
// network names until the next save; members of a list are read whatever
// their element's name.
TEST_F(ClusterInfo, TheXmlReadsBackWhatWasSaved) {
  ms_cluster_info_c info;
  ptr_string_list_c errors;
  ms_cluster_utl_c clu(errors);
  info.networks[0]->read_nics(clu);  // the snapshot leaves a network's interfaces to XML
  xml_item_c root("HostInfo");
  info.save_to_xml(&root);
  // empty_t builds a description without asking the cluster, so whatever the outline of back shows
  // can only have come from the XML.
  ms_cluster_info_c back{ms_cluster_info_c::empty_t{}};
  ASSERT_TRUE(back.read_from_xml(&root));
  EXPECT_EQ(outline(back), outline(info));
  names_t names;
  back.get_network_names(&names);
  EXPECT_TRUE(names.empty());
  xml_item_c again("again");
  // The tree written here is not looked at; the call is made because saving is what fills the list
  // of network names.
  back.save_to_xml(&again);
  back.get_network_names(&names);
  EXPECT_EQ(names, (names_t{"DATA", "WEB"}));

  // A resource with nothing but its name and type: no optional attributes, an empty depend_on_list.
  const std::string text = info.xml_text();
  // The match includes the closing bracket right after type, so an attribute for the value,
  // network name or online state would break it.
  EXPECT_NE(text.find("<cluster_resource name=\"SQL\" type=\"SQL Server\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<resource_property name=\"Path\" value=\"F:\\docs\"/>"), std::string::npos) << text;

  xml_tree_ct<xml_item_c> odd;
  // The outer element's name does not matter to the reader either: it was HostInfo above and is x
  // here. The version attribute is left out to show that a missing text reads as empty and does
  // not fail the read.
  ASSERT_TRUE(odd.load_from_str("<?xml version=\"1.0\"?><x><cluster_configuration name=\"C\"><nodes_list><stray name=\"N9\"/></nodes_list>"
                                "</cluster_configuration></x>"));
  ms_cluster_info_c read{ms_cluster_info_c::empty_t{}};
  ASSERT_TRUE(read.read_from_xml(odd.root()));
  ASSERT_EQ(read.nodes.size(), 1u);
  EXPECT_EQ(read.nodes[0]->name, "N9");
  EXPECT_TRUE(read.version.empty());
  xml_item_c none("none");
  // A failed read must not keep the previous contents: node N9 was in the list until this call.
  EXPECT_FALSE(read.read_from_xml(&none));
  EXPECT_TRUE(read.nodes.empty());
}

// The framed print; a file not open gets nothing and a note in the trace.
TEST_F(ClusterInfo, ThePrintFramesTheXml) {
  ms_cluster_info_c info;
  const std::string path = _dir + "/syst_stats.log";
  {
    FILE_c f;
    ASSERT_TRUE(f.open(path.c_str(), "w"));
    info.print(&f);
    // Closed before the file is read back, so that nothing of the print is still held in a buffer.
    f.close();
  }
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  const std::string head = "\r\n############## Cluster Configuration ##############\r\n";
  const std::string tail = "\r\n############ End Cluster Configuration ############\r\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // The sizes are unsigned: with a text shorter than the frame, the subtractions below would wrap
  // round and substr would throw instead of reporting a failure.
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()), info.xml_text());
  EXPECT_NE(info.xml_text().find("<Cluster>\n\t<cluster_configuration name=\"CLUS1\""), std::string::npos)
      << info.xml_text();

  char buf[256];
  size_t size = sizeof buf;
  // Notes are switched on for the source that writes this one before the capture begins; TearDown
  // resets the setting.
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ms_cluster_info_xml.cpp +note")) << buf;
  trace_capture_c trace;
  // Never opened, yet a valid object: print gets a non-null pointer and has to ask the file itself
  // whether it is open.
  FILE_c closed;
  info.print(&closed);
  EXPECT_TRUE(trace.holds("File is not opened, print will not be written to file")) << trace.text();
}
