// Two node roots whose cluster_state.cfg links one database, and a third root
// outside the cluster: what each node reads of the cluster and does to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk_run_mode.h"
#include "netns.h"
#include "ms_cluster/ms_cluster.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/accounts.h"
#include "platform/cluster.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"
#include "utl/config.h"
#include "utl/string_list.h"
#include "remove_tree.h"

namespace {

namespace clus = plat::clus;
namespace scm = plat::scm;
using names_t = std::vector<std::string>;

// One character too many for a 256-character buffer once the terminator is counted. At two bytes a
// character it is also the source of the 512 bytes in the messages expected below.
const std::string kLongName(256, 'L');

// SQL Group (owned by NODE1): its address, a disk, the network name SQL1 on
// the address, the database. FS Group (NODE2): another address, a name.
std::string cluster_db() {
  // A function, since the long name is spliced in. Each long entry stands between or before
  // ordinary ones of its kind, so a walk that stopped at it would lose a name the tests expect.
  // "NODE2 - Spare" ends in state 1 where the other interfaces have 3: it is the one that is not
  // up.
  return "cluster\tCLUS1\n"
         "node\t19\n"
         "resource\tIP 10.0.0.5\tIP Address\tSQL Group\t3\t0\n"
         "property\tAddress\t10.0.0.5\n"
         "resource\tDisk E\tPhysical Disk\tSQL Group\t3\t0\n"
         "partition\tE:\n"
         "partition\t\\\\?\\Volume{1}\\\n"
         "resource\tName SQL1\tNetwork Name\tSQL Group\t3\t0\n"
         "property\tName\tSQL1\n"
         "depends\tIP 10.0.0.5\n"
         "resource\tSQL Server\tSQL Server\tSQL Group\t3\t0\n"
         "property\tInstanceName\tMSSQLSERVER\n"
         "depends\tDisk E\n"
         "depends\tName SQL1\n"
         "resource\tIP FS\tIP Address\tFS Group\t2\t0\n"
         "property\tAddress\tfe80::a\n"
         "resource\tName FS1\tNetwork Name\tFS Group\t2\t0\n"
         "property\tName\tFS1\n"
         "member\tNODE1\t0\n"
         "member\t" + kLongName + "\t0\n"
         "member\tNODE2\t0\n"
         "network\tPublic\t2\t10.0.0.0\t255.255.255.0\tClients\n"
         "network\t" + kLongName + "\t1\t\t\t\n"
         "network\tPrivate\t0\t192.168.1.0\t255.255.255.0\t\n"
         "interface\tNODE1 - Public\tNODE1\tPublic\t10.0.0.1\t3\n"
         "interface\t" + kLongName + "\tNODE2\tPublic\t10.0.0.9\t3\n"
         "interface\tNODE2 - Public\tNODE2\tPublic\t10.0.0.2\t3\n"
         "interface\tNODE2 - Private\tNODE2\tPrivate\t192.168.1.2\t3\n"
         "interface\tNODE2 - Spare\tNODE2\tPrivate\t192.168.1.3\t1\n"
         "group\tSQL Group\tNODE1\t0\n"
         "group\tFS Group\tNODE2\t0\n";
}

// Fixture with three host roots: NODE1 and NODE2 link one database, OUTSIDE has a cluster service
// but no database. on() chooses which of them the process acts as; db() replaces the shared
// database and script() sets the answers of NODE1's cluster calls. The state helpers read the
// database directly and not through the class under test, so they can check what it did.
class ClusterNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_nodes_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    std::ofstream(_dir + "/cluster.db") << cluster_db();
    for (const char* n : {"NODE1", "NODE2", "OUTSIDE"}) {
      const std::string root = _dir + "/" + n;
      plat::make_dirs(root + "/services");
      if (std::string(n) != "OUTSIDE")
        ASSERT_EQ(::symlink((_dir + "/cluster.db").c_str(), (root + "/" + clus::state_file_name).c_str()), 0);
      std::ofstream(root + "/services/backend") << "standin\n";
      // Must come before the domain and service calls, which act on the current host root.
      on(n);
      plat::domain_config_s d;
      d.computer = n;
      d.dns_host = std::string(n) == "NODE1" ? "node1" : n;  // case differs from the owner's
      ASSERT_TRUE(plat::set_domain_config(d));
      clus_svc(scm::SERVICE_AUTO_START, true);
    }
    // The loop ends on OUTSIDE, so the starting node has to be chosen again.
    on("NODE1");
  }
  void TearDown() override {
    // Trace settings and host root outlive the fixture object; both are restored before the tree
    // is deleted.
    zktr_reset();
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_dir));
  }
  // Switches the whole process to another node's root. Objects made earlier, such as _clu, can go
  // on being used: their next call answers for the new node.
  void on(const std::string& node) { plat::set_host_root(_dir + "/" + node); }
  void clus_svc(uint32_t start, bool running) {
    // Deleting first lets a test call this again with another start type. The result is ignored,
    // as on the first call there is no service to delete.
    scm::delete_service("ClusSvc");
    scm::service_config_s c{"ClusSvc", "Cluster Service", "\"/opt/clussvc\""};
    c.start_type = start;
    ASSERT_TRUE(scm::create_service(c));
    ASSERT_TRUE(scm::set_start_script("ClusSvc", {}));
    if (running) ASSERT_TRUE(scm::start_service("ClusSvc", {}));
  }
  // Each line holds a call, optionally a colon and a resource name, then the error code to answer
  // and how many times to do so. Writing replaces the earlier lines. Only NODE1's root is
  // scripted, so the lines do not touch calls made as another node.
  void script(const std::string& lines) { std::ofstream(_dir + "/NODE1/" + clus::script_file_name) << lines; }
  // The script as it stands now. Used answers are counted down in the file: a count gone from 1 to
  // 0 proves that the call was made, and one still at 1 that it was not.
  std::string script_text() {
    std::ifstream in(_dir + "/NODE1/" + clus::script_file_name);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }
  // Replaces the shared database with resources of one group (and lines after).
  void db(const std::string& text) { std::ofstream(_dir + "/cluster.db") << "cluster\tCLUS1\nnode\t19\n" << text; }
  // Copies the list's texts in order. It walks with the list's own cursor, so the current position
  // moves, but no entry is removed and the list can be read again.
  static names_t texts(ptr_string_list_c& l) {
    names_t out;
    const uint64_t n = l.num();
    l.first();
    for (uint64_t i = 0; i < n; ++i, l.next()) out.push_back(l.get_current_name());
    return out;
  }
  // An absent resource gives resource_state_unknown, which is how a removal is checked.
  uint32_t state_of(const char* resource) {
    clus::cluster_s c;
    EXPECT_TRUE(clus::read_cluster_state(&c));
    for (const auto& r : c.resources)
      if (r.name == resource) return r.state;
    return clus::resource_state_unknown;
  }
  // A DWORD private property; -1 when the resource has none of that name.
  int64_t dword_of(const char* resource, const char* name) {
    // Read afresh on each call, so the value is the one in the database now. The 64-bit result has
    // room for every DWORD and leaves -1 free to mean absent.
    clus::cluster_s c;
    EXPECT_TRUE(clus::read_cluster_state(&c));
    for (const auto& r : c.resources)
      if (r.name == resource)
        for (const auto& d : r.dwords)
          if (d.first == name) return d.second;
    return -1;
  }
  // An empty text means that the value is empty, or that the property or the resource is not
  // there.
  std::string property(const char* resource, const char* name) {
    clus::cluster_s c;
    EXPECT_TRUE(clus::read_cluster_state(&c));
    for (const auto& r : c.resources)
      if (r.name == resource)
        for (const auto& p : r.properties)
          if (p.first == name) return p.second;
    return "";
  }
  std::string _dir;
  // Declared before _clu, whose initializer takes this list: members are built in the order of
  // their declaration. Errors gather here through a whole test unless it brings a list of its own.
  ptr_string_list_c _errors;
  ms_cluster_utl_c _clu{_errors};
};

// The start type decides is_cluster and the running state does not: automatic but stopped is still
// a node, while started on demand and running is not.
TEST_F(ClusterNodes, ANodeIsOneWhoseClusterServiceStartsAutomatically) {
  EXPECT_TRUE(ms_cluster_utl_c::is_cluster());
  EXPECT_TRUE(ms_cluster_utl_c::is_cluster_running());
  clus_svc(scm::SERVICE_AUTO_START, false);
  EXPECT_TRUE(ms_cluster_utl_c::is_cluster());
  EXPECT_FALSE(ms_cluster_utl_c::is_cluster_running());
  ms_cluster_c facade;  // the program's answers as the wrappers do
  EXPECT_TRUE(facade.is_cluster());
  clus_svc(scm::SERVICE_DEMAND_START, true);
  EXPECT_FALSE(ms_cluster_utl_c::is_cluster());
  // The same facade object said true a moment ago, so the answer is asked for anew and not
  // remembered.
  EXPECT_FALSE(facade.is_cluster());
  // Outside the cluster: a running service but no database, then no service.
  on("OUTSIDE");
  // The service runs here, which shows that a running service alone is not enough; the cluster
  // must answer too.
  EXPECT_FALSE(ms_cluster_utl_c::is_cluster_running());
  scm::delete_service("ClusSvc");
  EXPECT_FALSE(ms_cluster_utl_c::is_cluster());
  names_t nodes;
  EXPECT_FALSE(_clu.get_node_list(&nodes));
  // Comparing the whole list shows that just the failed get_node_list wrote to it. The checks
  // above are static and have no list to write to.
  EXPECT_EQ(texts(_errors), names_t{"Cluster Error 1722: Cannot connect to the cluster"});
}

// The mode is read once a process: the check runs in a child of its own.
TEST_F(ClusterNodes, InDiskRunModeNeitherAskNorAnswer) {
  // In this style the child starts the test binary anew instead of continuing from a fork, so it
  // has not yet read the mode when the statement sets it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ha_test::set_disk_run_mode();
        std::ofstream(_dir + "/NODE1/services/script") << "config:ClusSvc 5 1\n";
        const bool any = ms_cluster_utl_c::is_cluster() || ms_cluster_utl_c::is_cluster_running();
        std::ifstream left(_dir + "/NODE1/services/script");
        std::string line;
        std::getline(left, line);
        // The child ran the fixture's set-up into a folder of its own, and
        // ends without the tear-down.
        std::filesystem::remove_all(_dir);
        std::_Exit(!any && line == "config:ClusSvc 5 1" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterNodes, NodesNetworksAndInterfacesSkipNamesTooLongForTheBuffer) {
  trace_capture_c trace;
  names_t nodes, networks, nics, node_nics;
  ASSERT_TRUE(_clu.get_node_list(&nodes));
  // The long member stands between these two in the database, so finding NODE2 shows that the walk
  // goes on after a name it cannot hold.
  EXPECT_EQ(nodes, (names_t{"NODE1", "NODE2"}));
  ASSERT_TRUE(_clu.get_cluster_network_list(&networks));
  EXPECT_EQ(networks, (names_t{"Public", "Private"}));
  ASSERT_TRUE(_clu.get_cluster_nic_list("Public", &nics));
  EXPECT_EQ(nics, (names_t{"NODE1 - Public", "NODE2 - Public"}));
  ASSERT_TRUE(_clu.get_node_nics("NODE2", &node_nics));
  // The list is not filtered by state: the Spare interface is in it although it is not up.
  EXPECT_EQ(node_nics, (names_t{"NODE2 - Public", "NODE2 - Private", "NODE2 - Spare"}));
  // The messages are matched letter for letter, the different spelling of the two included. The
  // 512 bytes are 256 characters of two bytes each.
  EXPECT_TRUE(trace.holds("ClusterEnum error. It requires 512 bytes of memory (234)"));
  EXPECT_TRUE(trace.holds("ClusterNetworkEnum error. It requeres 512 bytes of memory (234)"));
  // Names the buffers cannot hold are refused before any call.
  EXPECT_FALSE(_clu.get_node_nics(kLongName.c_str(), &node_nics));
  // Still the three entries of the earlier call: a refused name leaves the output as it was.
  EXPECT_EQ(node_nics.size(), 3u);
}

TEST_F(ClusterNodes, PropertiesOfTheClusterItsNetworksNodesAndInterfaces) {
  std::string name, version;
  ASSERT_TRUE(_clu.get_cluster_info(&name, &version));
  EXPECT_EQ(name + "|" + version, "CLUS1|6.3 build 9600");
  // The four texts are joined with bars to be compared at once. The role is worded from the number
  // after the network's name in the database: 2 for Public gives the client sentence, 0 for
  // Private gives "None". An empty description stays empty, hence the leading bar.
  struct network_case_s {
    const char* network;
    const char* expected;  // description|address|mask|role
  } cases[] = {{"Public", "Clients|10.0.0.0|255.255.255.0|Used to connect client systems to the cluster"},
               {"Private", "|192.168.1.0|255.255.255.0|None"}};
  for (const auto& c : cases) {
    std::string d, a, m, r;
    ASSERT_TRUE(_clu.get_cluster_network_info(c.network, &d, &a, &m, &r));
    EXPECT_EQ(d + "|" + a + "|" + m + "|" + r, c.expected);
  }
  std::string network, address, description, adapter;
  ASSERT_TRUE(_clu.get_cluster_nic_info("NODE2 - Private", &network, &address, &description, &adapter));
  EXPECT_EQ(network + "|" + address, "Private|192.168.1.2");
  std::string node_description, node_version;
  ASSERT_TRUE(_clu.get_node_info("NODE2", &node_description, &node_version));
  EXPECT_EQ(node_version, "6.3 build 9600");
  EXPECT_FALSE(_clu.get_node_info("NODE9", &node_description, &node_version));
  // The single line belongs to NODE9; the successful calls before it left nothing in the list.
  EXPECT_EQ(texts(_errors), names_t{"Cluster Error 5042: Cannot open node NODE9; error: 5042"});
}

TEST_F(ClusterNodes, TheOtherNodesAddressesAreThoseOfItsInterfacesThatAreUp) {
  for (const char* here : {"NODE1", "NODE2"}) {
    SCOPED_TRACE(here);
    // The same _clu serves both passes, so what counts as "other" must be worked out from the
    // current host on each call.
    on(here);
    ms_cluster_utl_c::node_addresses_t others;
    ASSERT_TRUE(_clu.get_ip_list_of_other_nodes(&others));
    if (std::string(here) == "NODE1") {
      EXPECT_EQ(others, (ms_cluster_utl_c::node_addresses_t{{"NODE2", {"10.0.0.2", "192.168.1.2"}}}));
    } else {
      EXPECT_EQ(others, (ms_cluster_utl_c::node_addresses_t{{"NODE1", {"10.0.0.1"}}}));
    }
  }
  // One line from each of the two passes. A name that is too long is reported and skipped, and the
  // call still returns true.
  EXPECT_EQ(texts(_errors), names_t(2, "Cluster Error 234: ClusterEnum error. It requeres 512 bytes of memory"));
}


// ---- disks ----------------------------------------------------------------

TEST_F(ClusterNodes, DiskResourcesGiveTheirDriveRoots) {
  // Four drives on the host, but only F: and G: get a device in the next file. C: and H: lie in no
  // disk group and must not turn up in a result.
  std::ofstream(_dir + "/NODE1/volumes.cfg") << "C: = drives/C\nF: = drives/F\nG: = drives/G\nH: = drives/H\n";
  // DG1 is a prefix of DG10, so a comparison that ignored where the name ends would give G: to
  // group DG1 as well.
  std::ofstream(_dir + "/NODE1/volume_facts.cfg") << "F: device=\\Device\\HarddiskDmVolumes\\DG1\\Volume1\n"
                                                     "G: device=\\Device\\HarddiskDmVolumes\\DG10\\Volume1\n";
  // Disk E also has a partition without a drive letter, and only E: may come back. DG Unnamed has
  // no DiskGroupName property, and so stands for every disk group on the host.
  db("resource\tDisk E\tPhysical Disk\tG\t2\t0\npartition\tE:\npartition\t\\\\?\\Volume{1}\\\n"
     "resource\tDG\tVolume Manager Disk Group\tG\t2\t0\nproperty\tDiskGroupName\tDG1\n"
     "resource\tDG Unnamed\tVolume Manager Disk Group\tG\t2\t0\n"
     "resource\tIP\tIP Address\tG\t2\t0\n");
  // A resource that is no disk (IP) succeeds with an empty list; only a resource that cannot be
  // opened is a failure.
  struct case_s {
    const char* resource;
    names_t roots;
  } cases[] = {{"Disk E", {"E:/"}}, {"DG", {"F:/"}}, {"DG Unnamed", {"F:/", "G:/"}}, {"IP", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    names_t roots;
    EXPECT_TRUE(_clu.get_disk_list(c.resource, &roots));
    EXPECT_EQ(roots, c.roots);
  }
  names_t roots;
  EXPECT_FALSE(_clu.get_disk_list("Missing", &roots));
  EXPECT_EQ(texts(_errors), names_t{"Cluster Error 5007: Failed to open resource Missing"});
  // The prefix ends where the group's name does; an empty one holds nothing.
  const struct {
    const char* device;
    const char* prefix;
    bool inside;
  } groups[] = {
      {"\\Device\\HarddiskDmVolumes\\DG1", "\\Device\\HarddiskDmVolumes\\DG1\\", false},
      {"\\Device\\HarddiskDmVolumes\\DG1\\Volume1", "\\Device\\HarddiskDmVolumes\\DG1\\", true},
      {"\\Device\\HarddiskDmVolumes\\DG12\\Volume1", "\\Device\\HarddiskDmVolumes\\DG1", false},
      {"\\", "", false},
      {"\\Device", "\\", false},
      {"/x", "//", false},
  };
  // The volume on DG12 begins with the text of DG1 and is still outside it, which a plain
  // starts-with check would get wrong. The first row has a prefix longer than the device name.
  for (const auto& g : groups)
    EXPECT_EQ(ms_cluster_utl_c::device_in_group(g.device, g.prefix), g.inside) << g.device << " in " << g.prefix;
}

TEST_F(ClusterNodes, ADriveThatNeverComesIsGivenUpAfterFortyTries) {
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  EXPECT_FALSE(ms_cluster_utl_c::is_disk_available('Q'));
  // Forty pauses of 100 ms make four seconds. The exact list also pins that a pause follows the
  // last try as well.
  EXPECT_EQ(pauses, std::vector<uint32_t>(40, 100));
}

// ---- look-ups -------------------------------------------------------------

TEST_F(ClusterNodes, TheNetworkNameOfAnAddressAvoidsTheClustersOwn) {
  // Builds the lines of one group: an address resource and a Network Name resource for each entry
  // of names, possibly none.
  auto group = [](const std::string& g, const std::string& ip, const names_t& names) {
    std::string t = "resource\tIP " + g + "\tIP Address\t" + g + "\t2\t0\nproperty\tAddress\t" + ip + "\n";
    for (const auto& n : names)
      t += "resource\tName " + g + n + "\tNetwork Name\t" + g + "\t2\t0\nproperty\tName\t" + n + "\n";
    return t;
  };
  db(group("Only", "10.0.1.1", {"CLUS1"}) + group("Both", "10.0.1.2", {"CLUS1", "APP"}) +
     group("Two", "10.0.1.3", {"APP1", "APP2"}) + group("None", "10.0.1.4", {}));
  // CLUS1 is the cluster's own name and is chosen only where the group has no other, as in Only.
  // In Both it comes first and is passed over for APP; in Two the first of two ordinary names
  // wins. Without a name, or with an unknown address, the call returns false and the output stays
  // empty.
  struct case_s {
    const char* address;
    bool found;
    const char* name;
  } cases[] = {{"10.0.1.1", true, "CLUS1"}, {"10.0.1.2", true, "APP"}, {"10.0.1.3", true, "APP1"},
               {"10.0.1.4", false, ""}, {"10.0.1.9", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string name;
    EXPECT_EQ(_clu.get_first_network_name_by_ip(c.address, &name), c.found);
    EXPECT_EQ(name, c.name);
  }
  // This check ignores case and looks at each name of the group, not just at the first one: APP2
  // is the second.
  EXPECT_TRUE(_clu.check_network_name_by_ip("10.0.1.3", "app2"));
  EXPECT_FALSE(_clu.check_network_name_by_ip("10.0.1.3", "CLUS1"));
}

TEST_F(ClusterNodes, GroupsAndResourcesOfAnAddress) {
  // The same address stands in both groups and in different cases: "FE80::A" in First and
  // "fe80::a" in Second. A lookup that minded case would answer Second; the expected answer is the
  // first match in database order.
  db("resource\tIP A\tIP Address\tFirst\t2\t0\nproperty\tAddress\tFE80::A\n"
     "resource\tIP B\tIP Address\tFirst\t2\t0\nproperty\tAddress\t10.0.0.6\n"
     "resource\tDisk\tPhysical Disk\tFirst\t2\t0\npartition\tE:\n"
     "resource\tName\tNetwork Name\tFirst\t2\t0\nproperty\tName\tAPP\n"
     "depends\tIP A\ndepends\tIP B\ndepends\tDisk\n"
     "resource\tSQL\tSQL Server\tFirst\t2\t0\nproperty\tInstanceName\tINST1\n"
     "resource\tFS\tFile Server\tFirst\t2\t0\n"
     "resource\tIP Again\tIP Address\tSecond\t2\t0\nproperty\tAddress\tfe80::a\n");
  std::string group, instance;
  ASSERT_TRUE(_clu.get_group_name_by_ip("fe80::a", &group));
  EXPECT_EQ(group, "First");
  // The address leads to its group, and the instance is that of the SQL Server resource found
  // there; the two do not depend on each other in this database.
  EXPECT_TRUE(_clu.get_db_instance_name("10.0.0.6", ms_cluster_utl_c::db_sql_server, &instance));
  EXPECT_EQ(instance, "INST1");
  names_t by_type, all;
  // The third argument decides the kind of answer. With true, only dependencies of the given type
  // count and their values are returned (the addresses); with false, the type is not used and the
  // names of all dependencies are returned.
  EXPECT_TRUE(_clu.get_res_deps_list("Name", &by_type, true, ms_cluster_utl_c::res_ip_address));
  EXPECT_EQ(by_type, (names_t{"FE80::A", "10.0.0.6"}));
  EXPECT_TRUE(_clu.get_res_deps_list("Name", &all, false, 0));
  EXPECT_EQ(all, (names_t{"IP A", "IP B", "Disk"}));
  // An empty list with a true result covers two cases: the group has no Generic Service at all,
  // while it has a File Server that carries no value for the list.
  struct prop_case_s {
    int type;
    names_t values;
  } props[] = {{ms_cluster_utl_c::res_physical_disk, {"E:/"}},
               {ms_cluster_utl_c::res_ip_address, {"FE80::A", "10.0.0.6"}},
               {ms_cluster_utl_c::res_network_name, {"APP"}},
               {ms_cluster_utl_c::res_generic_service, {}},
               {ms_cluster_utl_c::res_file_server, {}}};
  for (const auto& c : props) {
    SCOPED_TRACE(c.type);
    names_t values;
    EXPECT_TRUE(_clu.get_res_prop_list("First", c.type, &values));
    EXPECT_EQ(values, c.values);
  }
  // The first text is fetched only when the check fails, since the macro evaluates the streamed
  // part just then; on an empty list there would be no element 0.
  EXPECT_TRUE(_errors.num() == 0) << texts(_errors)[0];
  names_t none;
  EXPECT_FALSE(_clu.get_group_res_list("No Group", &none));
  EXPECT_FALSE(_clu.get_group_name_by_ip(kLongName.c_str(), &group));
  EXPECT_TRUE(none.empty());
  // The value found at the start of the test: a lookup refused for its length does not touch the
  // output.
  EXPECT_EQ(group, "First");
}

// The DNS registration flag goes to every Network Name of the address's group
// and no other resource; one that refuses is reported and the walk goes on.
TEST_F(ClusterNodes, TheDnsRegistrationFlagGoesToTheGroupsNetworkNames) {
  // Name B holds as many DWORD properties as a resource can: it refuses another.
  std::string full;
  for (int i = 0; i < 64; ++i) full += "dword\tP" + std::to_string(i) + "\t1\n";
  db("resource\tIP A\tIP Address\tFirst\t2\t0\nproperty\tAddress\t10.0.0.6\n"
     "resource\tName A\tNetwork Name\tFirst\t2\t0\nproperty\tName\tAPP\n"
     "resource\tName B\tNetwork Name\tFirst\t2\t0\n" + full +
     "resource\tName C\tNetwork Name\tFirst\t2\t0\nproperty\tName\tAPP3\n"
     "resource\tFS\tFile Server\tFirst\t2\t0\n"
     "resource\tName Elsewhere\tNetwork Name\tSecond\t2\t0\n");
  // The result is true although Name B refuses, so callers learn of a partial failure only from
  // the error list.
  EXPECT_TRUE(_clu.set_auto_DNS_registration("10.0.0.6", true));
  EXPECT_EQ(dword_of("Name A", "RequireDNS"), 1);
  EXPECT_EQ(dword_of("Name B", "RequireDNS"), -1);
  EXPECT_EQ(dword_of("Name C", "RequireDNS"), 1);
  EXPECT_EQ(dword_of("FS", "RequireDNS"), -1);
  EXPECT_EQ(dword_of("Name Elsewhere", "RequireDNS"), -1);
  ASSERT_EQ(_errors.num(), 1u);
  EXPECT_NE(texts(_errors)[0].find("Cannot update DNS registration flag for resource [Name B]"), std::string::npos);
  EXPECT_TRUE(_clu.set_auto_DNS_registration("10.0.0.6", false));
  // Switching off writes 0 and does not delete the property; dword_of would give -1 for a deleted
  // one.
  EXPECT_EQ(dword_of("Name A", "RequireDNS"), 0);
  // An address of no resource: nothing changes.
  EXPECT_FALSE(_clu.set_auto_DNS_registration("10.0.0.99", true));
  EXPECT_EQ(dword_of("Name A", "RequireDNS"), 0);
}

// ---- states and waits -----------------------------------------------------

TEST_F(ClusterNodes, WaitsEndAtTheirTimeOutsOnTheClock) {
  // The last number keeps the first two resources and the Pending group pending for far longer
  // than the time-outs below, so it is the time-out that ends those waits. Half mixes a failed
  // resource with a running one.
  db("resource\tUp Slowly\tGeneric Service\tPending\t129\t100000\n"
     "resource\tDown Slowly\tGeneric Service\tPending\t130\t100000\n"
     "resource\tFailed\tGeneric Service\tHalf\t4\t0\n"
     "resource\tRunning\tGeneric Service\tHalf\t2\t0\n"
     "group\tPending\tNODE1\t100000\n");
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  clus::HCLUSTER c = clus::OpenCluster(nullptr);
  clus::HGROUP pending = clus::OpenClusterGroup(c, u"Pending");
  struct group_case_s {
    int minutes;  // 0: no key
    // One poll a second: 2 minutes make 120 polls, and without the key the limit is 900 polls, or
    // 15 minutes.
    size_t polls;
  } groups[] = {{2, 120}, {0, 900}};
  for (const auto& g : groups) {
    SCOPED_TRACE(g.minutes);
    // Not handed to the wait, which is static and finds the settings by itself. A new object in
    // each pass keeps the key of one case out of the next.
    cfg_file_c cfg;
    if (g.minutes) cfg.add_value("StartDBTimeout", g.minutes);
    pauses.clear();
    EXPECT_FALSE(ms_cluster_utl_c::wait_pending_group(pending));
    EXPECT_EQ(pauses, std::vector<uint32_t>(g.polls, 1000));
  }
  // After three polls, the wait for the resource coming up gives true and the wait for the one
  // going down gives false. A failed resource needs no poll: it counts as down, not as up. A
  // time-out of 0, written as -1 here, gives false at once, even for a resource on its way up.
  struct resource_case_s {
    const char16_t* resource;
    bool up;
    int seconds;
    bool result;
    size_t polls;
  } resources[] = {{u"Up Slowly", true, 3, true, 3},  {u"Down Slowly", false, 3, false, 3},
                   {u"Failed", false, 3, true, 0},    {u"Failed", true, 3, false, 0},
                   {u"Up Slowly", true, -1, false, 0}};
  for (const auto& r : resources) {
    SCOPED_TRACE(plat::utf16_to_utf8(r.resource) + " " + std::to_string(r.seconds));
    cfg_file_c cfg;
    // A negative entry in the table is stored as the key value 0; the key is present in each of
    // these cases.
    cfg.add_value("StartServiceTimeout", r.seconds < 0 ? 0 : r.seconds);
    pauses.clear();
    clus::HRESOURCE h = clus::OpenClusterResource(c, r.resource);
    EXPECT_EQ(ms_cluster_utl_c::wait_pending_resource(h, r.up), r.result);
    EXPECT_EQ(pauses.size(), r.polls);
    clus::CloseClusterResource(h);
  }
  clus::CloseClusterGroup(pending);
  clus::CloseCluster(c);
  // Partial online ends the wait at once and is not online.
  pauses.clear();
  std::string owner;
  // Half is the group with a failed and a running resource. It has left the pending state, so
  // there is nothing to wait for.
  EXPECT_FALSE(_clu.is_group_online("Half", &owner));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ClusterNodes, GroupsOwnedHereAreListedOnTheirOwnNodeOnly) {
  for (const char* node : {"NODE1", "NODE2"}) {
    SCOPED_TRACE(node);
    on(node);
    names_t here, all;
    ASSERT_TRUE(_clu.get_group_list(&here, true));
    // NODE1's own DNS host name is set as "node1", so this also needs the owner to be compared
    // without regard to case.
    EXPECT_EQ(here, names_t{std::string(node) == "NODE1" ? "SQL Group" : "FS Group"});
    ASSERT_TRUE(_clu.get_group_list(&all, false));
    EXPECT_EQ(all, (names_t{"SQL Group", "FS Group"}));
  }
  // The owner follows a move made from either node.
  on("NODE2");
  clus::HCLUSTER c = clus::OpenCluster(nullptr);
  clus::HGROUP g = clus::OpenClusterGroup(c, u"SQL Group");
  // No target node is named, so the cluster chooses. The check below needs only that NODE1 is no
  // longer the owner.
  ASSERT_EQ(clus::MoveClusterGroup(g, nullptr), 0u);
  clus::CloseClusterGroup(g);
  clus::CloseCluster(c);
  on("NODE1");
  names_t here;
  ASSERT_TRUE(_clu.get_group_list(&here, true));
  // Owning no group is a valid answer: the call succeeds with an empty list.
  EXPECT_TRUE(here.empty());
}

// ---- state changes --------------------------------------------------------

// Each node's root names the namespace of a host on one bridge: the group's
// "IP Address" resource brings its address up where the group is online, and
// a client on the bridge reaches it there.
TEST_F(ClusterNodes, AGroupMovedToTheOtherNodeTakesItsAddressAlong) {
  ha_test::netns_world_c net;
  const auto node1 = net.add_host("cn1", {"10.70.0.1/24"}), node2 = net.add_host("cn2", {"10.70.0.2/24"});
  const auto client = net.add_host("cnc", {"10.70.0.9/24"});
  // The kernel normally holds on to a fresh neighbour entry for a while before it accepts another
  // hardware address. The group moves soon after the first ping, so without this the client could
  // go on naming the old node.
  ASSERT_EQ(ha_test::netns_world_c::run(client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
  // Ties each root to its namespace and gives each node the root of the other. The process stays
  // on NODE1's root throughout, yet the group is later brought up and taken down on NODE2.
  for (const auto& [name, host, other] : {std::tuple{"NODE1", node1, "NODE2"}, std::tuple{"NODE2", node2, "NODE1"}}) {
    ha_test::netns_world_c::name_for(_dir + "/" + name, host);
    std::ofstream(_dir + "/" + name + "/remote_hosts.cfg") << other << " " << _dir << "/" << other << "\n";
  }
  db("resource\tIP Web\tIP Address\tWeb Group\t3\t0\n"
     "property\tAddress\t10.70.0.50\n"
     "property\tSubnetMask\t255.255.255.0\n"
     "resource\tIP Elsewhere\tIP Address\tOther Group\t3\t0\n"
     "property\tAddress\t10.99.0.50\n"
     "member\tNODE1\t0\nmember\tNODE2\t0\n"
     "group\tWeb Group\tNODE1\t0\ngroup\tOther Group\tNODE1\t0\n");
  // Gives the count as text, "1" or "0" with a line end. The output is compared and not the exit
  // code, because grep reports failure when it counts nothing. The /24 in the pattern comes from
  // the resource's mask 255.255.255.0.
  const auto held = [&](const ha_test::netns_world_c::host_s& h) {
    return ha_test::netns_world_c::output(h, "ip -4 -o addr show dev eth0 | grep -c 10.70.0.50/24");
  };
  // The ping is there to make the client resolve the address, so its own result is ignored. The
  // neighbour entry then holds the hardware address of whichever host answered.
  const auto answered_by = [&] {
    ha_test::netns_world_c::run(client, "ping -c1 -W2 10.70.0.50 >/dev/null");
    return ha_test::netns_world_c::output(client, "ip neigh show 10.70.0.50");
  };
  clus::HCLUSTER c = clus::OpenCluster(nullptr);
  clus::HGROUP web = clus::OpenClusterGroup(c, u"Web Group");
  clus::HNODE n2 = clus::OpenClusterNode(c, u"NODE2");
  ASSERT_TRUE(web && n2);

  ASSERT_EQ(clus::OnlineClusterGroup(web, nullptr), 0u);
  EXPECT_EQ(held(node1), "1\n");
  EXPECT_EQ(held(node2), "0\n");
  // The hardware address tells which node answered; a reply alone would not tell the two apart.
  EXPECT_NE(answered_by().find(ha_test::netns_world_c::mac(node1, "eth0")), std::string::npos);

  // Moved from the node that holds it to the other: the address follows.
  ASSERT_EQ(clus::MoveClusterGroup(web, n2), 0u);
  // Both nodes are checked, as an address left behind on the old one would then be held twice on
  // the same bridge.
  EXPECT_EQ(held(node1), "0\n");
  EXPECT_EQ(held(node2), "1\n");
  EXPECT_EQ(state_of("IP Web"), clus::resource_online);
  EXPECT_NE(answered_by().find(ha_test::netns_world_c::mac(node2, "eth0")), std::string::npos);

  // Offline from the node that does not hold it: gone from the one that does.
  ASSERT_EQ(clus::OfflineClusterGroup(web), 0u);
  EXPECT_EQ(held(node2), "0\n");

  // An address no interface of the owner can carry: the resource fails.
  clus::HGROUP other = clus::OpenClusterGroup(c, u"Other Group");
  clus::OnlineClusterGroup(other, nullptr);
  EXPECT_EQ(state_of("IP Elsewhere"), clus::resource_failed);
  EXPECT_EQ(ha_test::netns_world_c::output(node1, "ip -4 -o addr | grep -c 10.99.0.50"), "0\n");
  for (auto* g : {web, other}) clus::CloseClusterGroup(g);
  clus::CloseClusterNode(n2);
  clus::CloseCluster(c);
}

TEST_F(ClusterNodes, TheNetworkPassRenamesTheFirstNameOnTheAddressOnly) {
  const std::string ip =
      "resource\tIP\tIP Address\tG\t2\t0\nproperty\tAddress\t10.0.0.5\n"
      "resource\tOther IP\tIP Address\tG\t2\t0\nproperty\tAddress\t10.0.0.6\n";
  // Gives the lines of one Network Name resource; with a null "on" it depends on nothing.
  auto name = [](const char* resource, const char* value, const char* on) {
    std::string t = std::string("resource\t") + resource + "\tNetwork Name\tG\t2\t0\nproperty\tName\t" + value + "\n";
    return on ? t + "depends\t" + on + "\n" : t;
  };
  // The new name is "app" each time. APP differs only in case, so it stays and does not count as a
  // change. Of two names on the address, only the first is renamed. A name in the same group that
  // depends on the other address is left alone.
  struct case_s {
    const char* label;
    std::string names;
    std::vector<std::pair<const char*, const char*>> after;  // resource, its Name
    bool changed;
  } cases[] = {
      {"same name in another case", name("N1", "APP", "IP"), {{"N1", "APP"}}, false},
      {"two names", name("N1", "OLD1", "IP") + name("N2", "OLD2", "IP"), {{"N1", "app"}, {"N2", "OLD2"}}, true},
      {"not on the address", name("N1", "OLD1", "Other IP"), {{"N1", "OLD1"}}, false},
  };
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db(ip + c.names);
    // The first request to take N1 offline is answered with 997 once; the pass has to carry on
    // from there without reporting an error.
    script("OfflineClusterResource:N1\t997\t1\n");
    ptr_string_list_c errors;
    // A new object for each case, because the changed flag is kept in it: the rename in the second
    // case must not show in the third.
    ms_cluster_utl_c clu(errors);
    // True in each case, also where there is nothing to rename; only name_changed() tells them
    // apart.
    EXPECT_TRUE(clu.takeover_network("10.0.0.5", true, "app"));
    EXPECT_EQ(clu.name_changed(), c.changed);
    for (const auto& [resource, value] : c.after) {
      EXPECT_EQ(property(resource, "Name"), value) << resource;
      EXPECT_EQ(state_of(resource), clus::resource_online) << resource;
    }
    // The name was taken offline before it came back.
    EXPECT_EQ(script_text(), "OfflineClusterResource:N1\t997\t0\n");
    EXPECT_EQ(errors.num(), 0u);
  }
}

TEST_F(ClusterNodes, AFailureInTheRestPassStopsItAndTheUndoKeepsDisksAndTheAddress) {
  db("resource\tIP\tIP Address\tG\t3\t0\nproperty\tAddress\t10.0.0.5\n"
     "resource\tDisk\tPhysical Disk\tG\t3\t0\npartition\tE:\n"
     "resource\tName\tNetwork Name\tG\t3\t0\nproperty\tName\tAPP\n"
     "resource\tInstance\tMicrosoft Exchange Database Instance\tG\t3\t0\n"
     "resource\tService A\tGeneric Service\tG\t3\t0\n"
     "resource\tService B\tGeneric Service\tG\t3\t0\n"
     "resource\tService C\tGeneric Service\tG\t3\t0\n");
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  {
    ms_cluster_utl_c clu(_errors);
    // With the last argument true, the Network Name and the Exchange database instance are left
    // offline while the disk, the address and the services come up.
    ASSERT_TRUE(clu.takeover_rest("10.0.0.5", true, true));
    const std::pair<const char*, uint32_t> expected[] = {
        {"IP", clus::resource_online},         {"Disk", clus::resource_online},
        {"Name", clus::resource_offline},      {"Instance", clus::resource_offline},
        {"Service A", clus::resource_online},  {"Service C", clus::resource_online}};
    for (const auto& [r, st] : expected) EXPECT_EQ(state_of(r), st) << r;
  }
  db("resource\tIP\tIP Address\tG\t3\t0\nproperty\tAddress\t10.0.0.5\n"
     "resource\tDisk\tPhysical Disk\tG\t3\t0\npartition\tE:\n"
     "resource\tService A\tGeneric Service\tG\t3\t0\n"
     "resource\tService B\tGeneric Service\tG\t3\t0\n"
     "resource\tService C\tGeneric Service\tG\t3\t0\n");
  // Service B fails once. The line for Service C is a probe: it would be counted down if the pass
  // went on to C after the failure.
  script("OnlineClusterResource:Service B\t5019\t1\nOnlineClusterResource:Service C\t5\t1\n");
  ms_cluster_utl_c clu(_errors);
  EXPECT_FALSE(clu.takeover_rest("10.0.0.5", true, false));
  // Service C was never asked; the undo took Service A offline again.
  EXPECT_EQ(script_text(), "OnlineClusterResource:Service B\t5019\t0\nOnlineClusterResource:Service C\t5\t1\n");
  // The undo is limited to the service: the address and the disk, which came up in the same pass,
  // stay online.
  const std::pair<const char*, uint32_t> expected[] = {{"IP", clus::resource_online},
                                                       {"Disk", clus::resource_online},
                                                       {"Service A", clus::resource_offline},
                                                       {"Service C", clus::resource_offline}};
  for (const auto& [r, st] : expected) EXPECT_EQ(state_of(r), st) << r;
  ASSERT_FALSE(texts(_errors).empty());
  // Only the beginning is compared, as the wording after "err" is not fixed here. The last line is
  // taken because _errors is shared with the first half of the test.
  EXPECT_EQ(texts(_errors).back().rfind("Cluster Error 5019: Cannot bring resource Service B online: err ", 0), 0u)
      << texts(_errors).back();
}

TEST_F(ClusterNodes, OneResourceOnlineOrOfflineAndItsRemoval) {
  db("resource\tName\tNetwork Name\tG\t2\t0\nproperty\tName\tAPP\n"
     "resource\tService\tGeneric Service\tG\t2\t0\n"
     "resource\tSlow\tGeneric Service\tG\t3\t5\n");
  std::vector<uint32_t> pauses;
  sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
  // The same answer means different things by direction: 5019 to an offline request still counts
  // as success, while to an online request it is a failure. 5023 fails both ways. Slow has no
  // script and is asked without waiting.
  struct case_s {
    const char* resource;
    bool up;
    bool wait;
    const char* script;
    bool result;
  } cases[] = {
      {"Service", false, true, "OfflineClusterResource:Service\t5019\t1\n", true},
      {"Name", false, true, "OfflineClusterResource:Name\t5023\t1\n", false},
      {"Name", true, true, "OnlineClusterResource:Name\t5023\t1\n", false},
      {"Service", true, true, "OnlineClusterResource:Service\t5019\t1\n", false},
      {"Slow", true, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + (c.up ? " up" : " down"));
    script(c.script);
    // Cleared in each pass, so after the loop the list holds only the pauses of the last case,
    // Slow.
    pauses.clear();
    EXPECT_EQ(_clu.online_offline_resource(c.resource, c.up, c.wait), c.result);
  }
  // Without the wait the request's acceptance is enough: it is repeated a
  // second apart while the cluster answers pending.
  EXPECT_EQ(pauses, std::vector<uint32_t>(5, 1000));
  EXPECT_EQ(state_of("Slow"), clus::resource_online);
  // A resource that is already gone counts as removed, so a removal can be repeated.
  EXPECT_TRUE(_clu.remove_resource("Absent"));
  EXPECT_TRUE(_clu.remove_resource("Service"));
  EXPECT_EQ(state_of("Service"), clus::resource_state_unknown);
  // A name too long for the buffer is refused, and is not taken for an absent resource, which
  // would give true.
  EXPECT_FALSE(_clu.remove_resource(kLongName.c_str()));
}

}  // namespace

// ---- the facade ---------------------------------------------------------------------

// The facade over the same database: the network name that depends on the
// address, the rename flag of the last takeover, and bounded error lines.
TEST_F(ClusterNodes, TheFacadeAnswersThroughOneWorkerACall) {
  // Name Other comes first in the group but depends on the second address, so a lookup that went
  // by group and order alone would answer OTHER for 10.0.0.5. IP C sits in a group without names
  // or disks.
  db("resource\tIP A\tIP Address\tG\t2\t0\nproperty\tAddress\t10.0.0.5\n"
     "resource\tIP B\tIP Address\tG\t2\t0\nproperty\tAddress\t10.0.0.6\n"
     "resource\tName Other\tNetwork Name\tG\t2\t0\nproperty\tName\tOTHER\ndepends\tIP B\n"
     "resource\tName First\tNetwork Name\tG\t2\t0\nproperty\tName\tFIRST\ndepends\tIP A\n"
     "resource\tName Second\tNetwork Name\tG\t2\t0\nproperty\tName\tSECOND\ndepends\tIP A\n"
     "resource\tDisk\tPhysical Disk\tG\t3\t0\npartition\tE:\n"
     "resource\tIP C\tIP Address\tH\t2\t0\nproperty\tAddress\t10.0.0.7\n"
     "member\tNODE1\t0\ngroup\tG\tNODE1\t0\ngroup\tH\tNODE1\t0\n");
  ms_cluster_c facade;
  names_t names;
  EXPECT_TRUE(facade.get_network_name_by_ip("10.0.0.5", &names));
  // SECOND depends on the same address, but just the first dependent name is returned.
  EXPECT_EQ(names, names_t{"FIRST"});
  names.clear();
  EXPECT_TRUE(facade.get_network_name_by_ip("10.0.0.7", &names));  // no name depends on it
  EXPECT_TRUE(names.empty());
  names_t values;
  EXPECT_TRUE(facade.get_res_prop_list("10.0.0.6", ms_cluster_c::resource_ip_address, &values));
  EXPECT_EQ(values, (names_t{"10.0.0.5", "10.0.0.6"}));
  values.clear();
  // The group can also be named by a network name, here in another case than the SECOND of the
  // database.
  EXPECT_TRUE(facade.get_res_prop_list("second", ms_cluster_c::resource_physical_disk, &values));  // by its name
  EXPECT_EQ(values, names_t{"E:/"});
  names_t offline;
  EXPECT_TRUE(facade.get_offline_resources("G", &offline));
  EXPECT_EQ(offline, names_t{"Disk"});
  EXPECT_TRUE(facade.is_resource_ip("IP C"));
  EXPECT_FALSE(facade.is_resource_ip("Disk"));
  // A disk is a drive only online: none while offline, its root once online;
  // a group without disks gives none, a group that is not there false.
  names_t roots;
  EXPECT_TRUE(facade.get_online_disk_roots("G", &roots));
  EXPECT_TRUE(facade.get_online_disk_roots("H", &roots));
  EXPECT_TRUE(roots.empty());
  clus::HCLUSTER c = clus::OpenCluster(nullptr);
  clus::HRESOURCE disk = clus::OpenClusterResource(c, u"Disk");
  // The disk is brought online through the platform, so that the facade has to read the new state
  // and cannot know it from a call of its own.
  ASSERT_EQ(clus::OnlineClusterResource(disk), 0u);
  clus::CloseClusterResource(disk);
  clus::CloseCluster(c);
  EXPECT_TRUE(facade.get_online_disk_roots("G", &roots));
  EXPECT_EQ(roots, names_t{"E:/"});
  EXPECT_FALSE(facade.get_online_disk_roots("No Such Group", &roots));
  // Even the false answer for the missing group left no line: it is told by the result alone.
  EXPECT_TRUE(facade.take_errors().empty());

  // Two takeovers: the flag is the last one's.
  bool changed = false;
  EXPECT_TRUE(facade.takeover_network(&changed, "10.0.0.7", true, "RENAMED"));
  EXPECT_FALSE(changed);  // no name on that address
  db("resource\tIP\tIP Address\tG\t2\t0\nproperty\tAddress\t10.0.0.5\n"
     "resource\tN1\tNetwork Name\tG\t2\t0\nproperty\tName\tOLD\ndepends\tIP\n");
  EXPECT_TRUE(facade.takeover_network(&changed, "10.0.0.5", true, "NEW"));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(facade.name_changed());

  // A failing call leaves its lines until they are taken; the list stops at its bound.
  EXPECT_FALSE(facade.get_res_prop_list("10.9.9.9", ms_cluster_c::resource_ip_address, &values));
  const names_t lines = facade.take_errors();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Cluster Error ", 0), 0u) << lines[0];
  EXPECT_TRUE(facade.take_errors().empty());
  // Ten failing calls more than the bound. No output is passed, which a lookup that finds nothing
  // accepts.
  for (size_t i = 0; i < ms_cluster_c::error_lines + 10; ++i) facade.get_group_name_by_ip("10.9.9.9", nullptr);
  const names_t bounded = facade.take_errors();
  // The bound itself plus one closing line, which says that further lines were dropped.
  ASSERT_EQ(bounded.size(), ms_cluster_c::error_lines + 1);
  EXPECT_NE(bounded.back().find("more cluster error lines were dropped"), std::string::npos) << bounded.back();

  // Without an automatic cluster service the host is no node, and callers ask nothing more.
  clus_svc(scm::SERVICE_DEMAND_START, true);
  EXPECT_FALSE(facade.is_cluster());
}

