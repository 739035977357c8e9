// Master and replica compared: the report against golden files, the counted
// errors, the mailbox-store and public-store maps, and the short store names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/ex2k_info.h"

namespace {

struct exch_store_s {
  const char* name;
  bool mailbox;
  const char* edb;
  const char* stm;
  const char* tree;
};

void exch_group(ex2k_ad_info_c& info, const char* name, const char* prefix, const char* logs,
                const std::vector<exch_store_s>& stores) {
  auto g = info.new_storage_group();
  g->cn_name = name;
  g->base_name = prefix;
  g->log_file_path = logs;
  g->system_path = logs;
  g->log_file_size = 5120;
  g->circular_log = 0;
  for (const exch_store_s& s : stores) {
    auto m = g->new_store();
    m->cn_name = s.name;
    m->distinguished_name = std::string("CN=") + s.name + ",CN=" + name + ",CN=InformationStore,CN=" + info.cn_name;
    m->private_mdb = s.mailbox;
    m->edb_file = s.edb;
    m->slv_file = s.stm;
    m->owning_pf_tree = s.tree;
    m->base_name = prefix;
    m->log_file_path = logs;
    m->system_path = logs;
    g->stores.emplace_back(s.name, std::move(m));
  }
  info.storage_groups.emplace_back(prefix, std::move(g));
}

void exch_server(ex2k_ad_info_c& info, const char* name, const char* serial) {
  info.cn_name = name;
  info.serial_number = serial;
}

std::string exch_golden(const char* name, const std::string& actual) {
  const std::string path = std::string(EXCH_GOLDEN_DIR) + "/" + name;
  if (std::getenv("EXCH_WRITE_GOLDEN")) std::ofstream(path) << actual;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const exch_v65 = "Version 6.5 (Build 7638.2)";

}  // namespace

TEST(ex2k_compare, storage_groups_that_match_and_a_replica_with_one_more) {
  ex2k_ad_info_c master, replica;
  exch_server(master, "A-MASTER-NAME-OF-THIRTY-CHARS", exch_v65);
  exch_server(replica, "REPLICA", exch_v65);
  const std::vector<exch_store_s> stores = {{"Mailbox Store", true, "D:\\SG1\\priv1.edb", "D:\\SG1\\priv1.stm", ""},
                                            {"Public Store", false, "D:\\SG1\\pub1.edb", "D:\\SG1\\pub1.stm", "T"}};
  exch_group(master, "First Storage Group With A Long Name", "E00", "D:\\SG1", stores);
  exch_group(replica, "First Storage Group", "e00", "d:/sg1/", stores);
  ex2k_mdb_map_t map;
  std::string report;
  EXPECT_TRUE(master.compare_storage_groups(replica, map, report, false));
  EXPECT_EQ(report, exch_golden("all_match.txt", report));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].first, "CN=Mailbox Store,CN=First Storage Group With A Long Name,CN=InformationStore,CN=A-MASTER-NAME-OF-THIRTY-CHARS");
  EXPECT_EQ(map[0].second, "CN=Mailbox Store,CN=First Storage Group,CN=InformationStore,CN=REPLICA");

  exch_group(replica, "Second Storage Group", "E01", "D:\\SG2", {{"Extra", true, "D:\\SG2\\x.edb", "", ""}});
  map.clear();
  EXPECT_FALSE(master.compare_storage_groups(replica, map, report, false));
  EXPECT_EQ(report, exch_golden("replica_group_more.txt", report));
  EXPECT_NE(report.find("  Total: 1 errors."), std::string::npos);
  // Asked for the one group, the replica's other group does not count.
  EXPECT_TRUE(master.compare_storage_groups(replica, map, report, false, "first storage group with a long name"));

  ex2k_pub_db_map_t pubs;
  EXPECT_TRUE(master.make_pubdb_map(replica, pubs, "First Storage Group With A Long Name"));
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].second.master, master.storage_groups[0].second->stores[1].second.get());
  EXPECT_EQ(pubs[0].second.replica, replica.storage_groups[0].second->stores[1].second.get());
  EXPECT_FALSE(master.make_pubdb_map(replica, pubs));  // the replica's second group has no counterpart
}

TEST(ex2k_compare, what_differs_is_counted) {
  struct case_s {
    const char* what;
    const char* master_serial;
    const char* replica_serial;
    std::vector<exch_store_s> replica_stores;
    bool match;
    unsigned errors;
  };
  const std::vector<exch_store_s> stores = {{"Mailbox Store", true, "D:\\priv.edb", "D:\\priv.stm", ""},
                                            {"Public Store", false, "D:\\pub.edb", "D:\\pub.stm", "Tree"}};
  const std::vector<case_s> cases = {
      {"streaming path differs", exch_v65, exch_v65,
       {{"Mailbox Store", true, "D:\\priv.edb", "E:\\priv.stm", ""}, stores[1]}, false, 2},
      {"2007 master: not compared", "Version 8.0", exch_v65,
       {{"Mailbox Store", true, "D:\\priv.edb", "E:\\priv.stm", ""}, stores[1]}, true, 0},
      {"2007 replica: not compared", exch_v65, "Version 8.0",
       {{"Mailbox Store", true, "D:\\priv.edb", "E:\\priv.stm", ""}, stores[1]}, true, 0},
      {"public folder tree differs", exch_v65, exch_v65, {stores[0], {"Public Store", false, "D:\\pub.edb", "D:\\pub.stm", "Other"}},
       false, 3},
      {"a mailbox store taken for a public one", exch_v65, exch_v65,
       {stores[0], {"Public Store", true, "D:\\pub.edb", "D:\\pub.stm", "Tree"}}, false, 2},
      {"one store more on the replica", exch_v65, exch_v65,
       {stores[0], stores[1], {"Third", true, "D:\\3.edb", "", ""}}, false, 1},
  };
  for (const case_s& c : cases) {
    ex2k_ad_info_c master, replica;
    exch_server(master, "M", c.master_serial);
    exch_server(replica, "R", c.replica_serial);
    exch_group(master, "SG", "E00", "D:\\L", stores);
    exch_group(replica, "SG", "E00", "D:\\L", c.replica_stores);
    ex2k_mdb_map_t map;
    std::string report;
    EXPECT_EQ(master.compare_storage_groups(replica, map, report, false), c.match) << c.what;
    EXPECT_NE(report.find("  Total: " + std::to_string(c.errors) + " errors."), std::string::npos)
        << c.what << "\n" << report;
    ex2k_pub_db_map_t pubs;
    if (std::string(c.what) == "one store more on the replica") EXPECT_FALSE(master.make_pubdb_map(replica, pubs));
  }
}

TEST(ex2k_compare, databases_of_2010_servers) {
  ex2k_ad_info_c master, replica;
  exch_server(master, "EXCH10", "Version 14.2");
  exch_server(replica, "EXCH11", "Version 14.2");
  // The HA information's form: every database in the first storage group.
  exch_group(master, "all", "E00", "E:\\DB",
             {{"DB1", true, "E:\\DB1\\db1.edb", "", ""}, {"DB2", true, "E:\\DB2\\db2.edb", "", ""}});
  exch_group(replica, "all", "E00", "E:\\DB",
             {{"DB1", true, "E:\\DB1\\db1.edb", "", ""}, {"DB9", true, "E:\\DB9\\db9.edb", "", ""}});
  replica.storage_groups[0].second->stores[0].second->base_name = "E05";
  ex2k_mdb_map_t map;
  std::string report;
  EXPECT_FALSE(master.compare_databases(replica, map, report, false));
  EXPECT_EQ(report, exch_golden("databases.txt", report));
  EXPECT_EQ(map.size(), 1u);
}

TEST(ex2k_compare, report_lines_and_short_names) {
  std::string line;
  EXPECT_EQ(format_report_total(line, 0), "\n*newline*  Total: 0 errors.");
  EXPECT_EQ(format_report_group_line(line, "123456789012345678901234567890", "E00", "R", nullptr, "Match"),
            "  |--123456789012345678901...(E00) |--R Match\n*newline*");
  EXPECT_EQ(format_report_group_line(line, nullptr, nullptr, "R", "E01", "Mismatch"),
            std::string(35, ' ') + "|--R(E01) Mismatch\n*newline*");
  EXPECT_EQ(format_report_property_line(line, "Log File Path", true, "Log File Path", true, "Match"),
            "     |--Log File Path" + std::string(14, ' ') + "   |--Log File Path Match\n*newline*");
  EXPECT_EQ(format_report_property_line(line, nullptr, false, "12345678901234567890123456789", false, "Mismatch"),
            "  |" + std::string(32, ' ') + "|  |--12345678901234567890123... Mismatch\n*newline*");
  EXPECT_EQ(format_report_header(line, "M", "R", "(master)", "(replica)"),
            "  M(master)" + std::string(24, ' ') + "R(replica)\n*newline*");

  struct case_s {
    const char* dn;
    bool brackets;
    const char* out;
  };
  const case_s cases[] = {
      {"CN=Store1,CN=SG1,CN=InformationStore,CN=SRV1,CN=Servers,CN=AG,CN=Org", true, "[...\\SRV1\\SG1\\Store1]"},
      {"CN=Store1,cn=SG1,Cn=InformationStore,cN=SRV1,CN=Servers", false, "SRV1\\SG1\\Store1"},
      {"CN=Store1,CN=SG1,CN=InformationStore,CN=SRV1", true, ""},
      {"CN=Store1,CN=SG1,CN=InformationStore", true, ""},
      {"CN=,CN=SG1,CN=InformationStore,CN=SRV1,CN=Servers", true, ""},
      {"CN=S,CN=,CN=InformationStore,CN=SRV1,CN=Servers", true, ""},
      {"CN", true, ""},
      {"CN=Store\\,A,CN=SG\\=1,CN=InformationStore,CN=SRV1,CN=Servers", true, "[...\\SRV1\\SG=1\\Store,A]"},
      {"OU=Store1,CN=SG1,CN=InformationStore,CN=SRV1,CN=Servers", true, ""},
      {"CN=Store1,OU=x,CN=SG1,CN=InformationStore,CN=SRV1,CN=Servers", true, ""},
  };
  for (const case_s& c : cases) {
    std::string out = "x";
    append_short_exchange_dn(out, c.dn, c.brackets);
    EXPECT_EQ(out, std::string("x") + c.out) << c.dn;
  }
  std::string out;
  append_short_exchange_dn(out, nullptr, true);
  EXPECT_EQ(out, "");
}
