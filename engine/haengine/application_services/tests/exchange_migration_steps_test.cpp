// A migration plan carried out in a private directory (slapd): the public
// stores' tree facts read for the plan, then the mount and patch flags, the
// public-folder roles and the log prefixes written on the target, each read
// back with ldapsearch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "application_services/exchange_migration.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "slapd_attribute.h"
#include "slapd_domain_member.h"
#include "slapd_member_suite.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

typedef exch_org_ldif_c exms_org_t;
// Both servers get a storage group of this one name, and store() puts it into the store DNs it
// builds. A store in another group would need its DN made by hand.
constexpr const char* exms_sg = "First Storage Group";

// Directory names compare without case, so both sides of a DN check go through here first. The
// cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string exms_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds an expected message from its catalogue id, streaming the arguments in order. Comparing
// against this ties a test to the id and its arguments and not to the wording.
std::string exms_text(const char* id, std::initializer_list<const char*> args) {
  message_c m(id);
  for (const char* a : args) m << a;
  return m.text();
}

// Fixture over one slapd directory. SetUp loads the same organisation before each test, so flags,
// roles and prefixes written by one test do not reach the next. The static helpers build the DNs
// that both the organisation and the expectations use, which keeps the two in step.
class exchange_migration_steps : public slapd_member_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    slapd_member_suite::SetUp();
    ASSERT_TRUE(s_dir->reset(organisation().text())) << s_dir->log();
  }

  static std::string tree() { return "CN=Public Folders,CN=Folder Hierarchies," + exms_org_t::admin_group(); }
  static std::string second_admin_group() {
    return "CN=Second Administrative Group,CN=Administrative Groups," + exms_org_t::org();
  }
  static std::string oab() {
    return "CN=Default Offline Address List,CN=Offline Address Lists,CN=Address Lists Container," +
           exms_org_t::org();
  }
  static std::string store(const std::string& server, const std::string& name) {
    return "CN=" + name + "," + exms_org_t::group_dn(server, exms_sg);
  }
  static std::string database(const std::string& name) { return "CN=" + name + "," + exms_org_t::databases(); }

  // SRC generates the address book and serves the second administrative
  // group's public folders; both servers' public stores hold the MAPI tree;
  // SRC's mailbox store has TRG's public store for its home. The 2010
  // container holds three databases of TRG.
  static exms_org_t organisation() {
    exms_org_t o;
    // The servers differ in name and log path alone; group name and prefix E00 are the same on
    // both. Tests therefore have to tell stores apart by server or by full DN.
    for (const char* s : {"SRC", "TRG"}) {
      o.server(s, "Version 6.5 (Build 7638.2: Service Pack 2)", {});
      o.information_store(s);
      o.storage_group(s, exms_sg, "E00", std::string("D:\\") + s);
      o.computer(s, "Windows Server 2003");
    }
    o.container("CN=Folder Hierarchies," + exms_org_t::admin_group());
    // The back links are written out here and mirror the msExchOwningPFTree values of the two
    // public stores below. A further store of this tree needs an entry on both sides.
    o.entry(tree(), "msExchPFTree",
            {{"msExchPFTreeType", "1"},
             {"msExchOwningPFTreeBL", store("SRC", "Public (SRC)")},
             {"msExchOwningPFTreeBL", store("TRG", "Public (TRG)")}});
    o.store("SRC", exms_sg, "Public (SRC)", false, "D:\\SRC\\pub.edb", {{"msExchOwningPFTree", tree()}});
    o.store("SRC", exms_sg, "Mailbox (SRC)", true, "D:\\SRC\\mb.edb",
            {{"msExchHomePublicMDB", store("TRG", "Public (TRG)")}});
    o.store("TRG", exms_sg, "Public (TRG)", false, "D:\\TRG\\pub.edb", {{"msExchOwningPFTree", tree()}});
    // The tree named here gets no entry of its own, so this store stands for one whose tree link
    // leads nowhere.
    o.store("TRG", exms_sg, "Treeless", false, "D:\\TRG\\tl.edb",
            {{"msExchOwningPFTree", "CN=Gone,CN=Folder Hierarchies," + exms_org_t::admin_group()}});
    o.store("TRG", exms_sg, "Mailbox 1", true, "D:\\TRG\\m1.edb");
    o.store("TRG", exms_sg, "Mailbox 2", true, "D:\\TRG\\m2.edb");
    // This value makes SRC's public store the one that serves the second group. The first
    // administrative group gets no siteFolderServer, which lets the role test see that it stays
    // untouched.
    o.entry(second_admin_group(), "msExchAdminGroup", {{"siteFolderServer", store("SRC", "Public (SRC)")}});
    o.container("CN=Address Lists Container," + exms_org_t::org());
    o.container("CN=Offline Address Lists,CN=Address Lists Container," + exms_org_t::org());
    o.entry(oab(), "msExchOAB",
            {{"offLineABServer", exms_org_t::server_dn("SRC")}, {"siteFolderServer", store("SRC", "Public (SRC)")}});
    o.databases_container();
    o.entry("CN=Database Availability Groups," + exms_org_t::admin_group(), "msExchMDBAvailabilityGroupContainer", {});
    // The first item is spelled as a pair to fix the element type; the other braced items convert
    // to it. The prefixes run from E01 to E03, which leaves E00 free for the correction test.
    for (const auto& [name, prefix] : {std::pair{"DB1", "E01"}, {"DB2", "E02"}, {"DB3", "E03"}})
      o.database(name, true, prefix, exms_org_t::server_dn("TRG"), std::string("E:\\") + name + "\\db.edb");
    return o;
  }

  // Reads the value back through a separate search and not from the record under test. The tests
  // take an empty string to mean that the attribute was not written.
  static std::string attribute(const std::string& dn, const char* name) {
    return ha_test::slapd_attribute(s_dir->port(), dn, name);
  }

  // A server's record as the plan holds it: read, adopted, its tree facts gathered.
  static void read_server(ex2k_ha_migration_c& record, const char* name) {
    // A fatal assertion needs a function returning void, and it leaves this helper only: the
    // calling test goes on. The record must be read by init before init_migration can gather facts
    // about its stores.
    utl_stream_c err;
    ASSERT_TRUE(record.init(name, false, err, nullptr)) << err.c_str();
    ad_util_c ad;
    record.init_migration(&ad);
  }
  // Finds a store by its exact common name across the record's groups. A missing name throws,
  // which ends the test at once instead of handing back a null to follow. The reference points
  // into the record and lives no longer than it.
  static ex2k_migration_mdb_info_c& db_of(ex2k_ha_migration_c& record, const std::string& name) {
    for (ex2k_migration_sg_info_c* g : record.migration_groups())
      for (ex2k_migration_mdb_info_c* db : g->dbs())
        if (db->cn_name == name) return *db;
    throw std::runtime_error(name);
  }
};

}  // namespace

TEST_F(exchange_migration_steps, ThePublicStoresTreeFactsComeFromTheDirectory) {
  ex2k_ha_migration_c src, trg;
  read_server(src, "SRC");
  read_server(trg, "TRG");
  const ex2k_migration_mdb_info_c& pub = db_of(trg, "Public (TRG)");
  EXPECT_EQ(pub.pf_tree_type, 1u);
  // The store itself is counted: the tree has two back links, one for SRC's public store and one
  // for TRG's own.
  EXPECT_EQ(pub.pf_tree_neighbours.size(), 2u);
  EXPECT_TRUE(pub.have_other_available_repl);
  ASSERT_EQ(pub.home_mdbs_of_pdb.size(), 1u);  // SRC's mailbox store; none of TRG's own
  EXPECT_EQ(exms_lower(pub.home_mdbs_of_pdb[0]), exms_lower(store("SRC", "Mailbox (SRC)")));
  EXPECT_TRUE(pub.maintained_adm_groups.empty());
  const ex2k_migration_mdb_info_c& lost = db_of(trg, "Treeless");  // its tree cannot be bound
  // The type is 1 although no tree entry could be read, so here it does not come from the
  // directory. The facts that need the tree stay empty or false.
  EXPECT_EQ(lost.pf_tree_type, 1u);
  EXPECT_TRUE(lost.pf_tree_neighbours.empty());
  EXPECT_TRUE(lost.home_mdbs_of_pdb.empty());
  EXPECT_FALSE(lost.have_other_available_repl);
  const ex2k_migration_mdb_info_c& served = db_of(src, "Public (SRC)");
  // The second administrative group names this store in its siteFolderServer. TRG's public store
  // is named by no group, hence its empty list above.
  ASSERT_EQ(served.maintained_adm_groups.size(), 1u);
  EXPECT_EQ(exms_lower(served.maintained_adm_groups[0]), exms_lower(second_admin_group()));
  // Ownership is followed upwards in two steps, from the store to its group and from the group to
  // the record.
  EXPECT_EQ(db_of(trg, "Mailbox 1").get_owner()->get_owner(), &trg);
  std::string errors;  // the MAPI tree has another store that holds it
  // The second argument lists stores that go away as well. SRC's mailbox store is the one user of
  // this public store, so naming it there leaves no user behind that would hold the removal back.
  EXPECT_TRUE(db_of(trg, "Public (TRG)").check_db_removal(errors, {store("SRC", "Mailbox (SRC)")})) << errors;
}

TEST_F(exchange_migration_steps, TheUsersOfAPublicStoreAreReadPastTheFirstPage) {
  // More mailbox stores homed on TRG's public store than one page holds: the
  // walk goes on over the pauses between pages.
  exms_org_t o = organisation();
  // With a page of N entries this makes N + 44 new stores, and the one from organisation() brings
  // the users to N + 45, so one page cannot hold them.
  const size_t extra = ad_util_c::search_page_size + 44;
  for (size_t i = 0; i < extra; ++i)
    o.store("SRC", exms_sg, "Homed " + std::to_string(i), true, "D:\\SRC\\h" + std::to_string(i) + ".edb",
            {{"msExchHomePublicMDB", store("TRG", "Public (TRG)")}});
  // SetUp has already loaded the plain organisation; this second reset puts the larger one in its
  // place before the record is read.
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  ex2k_ha_migration_c trg;
  read_server(trg, "TRG");
  std::vector<std::string> users = db_of(trg, "Public (TRG)").home_mdbs_of_pdb;
  EXPECT_EQ(users.size(), extra + 1);
  // Lowering comes before sorting because binary_search needs the order of the very strings it
  // compares.
  for (std::string& u : users) u = exms_lower(u);
  std::sort(users.begin(), users.end());
  // std::unique returns the end only when no neighbours in the sorted list are equal. Together
  // with the count this rules out both a page read twice and a page lost.
  EXPECT_EQ(std::unique(users.begin(), users.end()), users.end());
  EXPECT_TRUE(std::binary_search(users.begin(), users.end(), exms_lower(store("SRC", "Homed 0"))));
  const std::string last = exms_lower(store("SRC", "Homed " + std::to_string(extra - 1)));
  EXPECT_TRUE(std::binary_search(users.begin(), users.end(), last));
}

TEST_F(exchange_migration_steps, TheTargetsFlagsAndRolesAreWrittenByState) {
  ex2k_ha_migration_c src, trg;
  read_server(src, "SRC");
  read_server(trg, "TRG");
  const std::string m1 = store("TRG", "Mailbox 1"), m2 = store("TRG", "Mailbox 2");
  // The states are set on the record in memory. The calls below pick their stores by state, so
  // these two lines decide which directory entries are written.
  db_of(trg, "Mailbox 1").set_state(EX2K_MIGR_REMOVE);
  db_of(trg, "Mailbox 2").set_state(EX2K_MIGR_GENERATE);

  // No store of TRG is in Move: two are in Remove and Generate, the others still in Keep. An empty
  // selection counts as success.
  EXPECT_TRUE(ex2k_ha_migration_c::migr_set_mount_flag_dbs(false, trg, nullptr, EX2K_MIGR_MOVE));  // none: nothing
  EXPECT_EQ(attribute(m1, "msExchEDBOffline"), "");
  EXPECT_EQ(attribute(m2, "msExchEDBOffline"), "");
  // The argument says whether to mount while the attribute says offline, so the value is turned
  // round: false writes TRUE and true writes FALSE. A null and an empty fourth-to-last string are
  // both accepted in these calls.
  EXPECT_TRUE(ex2k_ha_migration_c::migr_set_mount_flag_dbs(false, trg, nullptr, EX2K_MIGR_REMOVE));
  EXPECT_TRUE(ex2k_ha_migration_c::migr_set_mount_flag_dbs(true, trg, "", EX2K_MIGR_GENERATE));
  EXPECT_EQ(attribute(m1, "msExchEDBOffline"), "TRUE");
  EXPECT_EQ(attribute(m2, "msExchEDBOffline"), "FALSE");
  EXPECT_EQ(attribute(store("TRG", "Public (TRG)"), "msExchEDBOffline"), "");
  EXPECT_TRUE(trg.migr_set_mdbpatch_flag_dbs(nullptr, EX2K_MIGR_GENERATE));
  EXPECT_EQ(attribute(m2, "msExchPatchMDB"), "TRUE");
  EXPECT_EQ(attribute(m1, "msExchPatchMDB"), "");

  // A store gone from the directory: the others are still written, the answer false.
  db_of(trg, "Mailbox 1").distinguished_name = "CN=Missing," + exms_org_t::group_dn("TRG", exms_sg);
  // Mailbox 2 held FALSE until now, so reading TRUE below shows that this call reached it in spite
  // of the failed store.
  db_of(trg, "Mailbox 2").set_state(EX2K_MIGR_REMOVE);
  EXPECT_FALSE(ex2k_ha_migration_c::migr_set_mount_flag_dbs(false, trg, nullptr, EX2K_MIGR_REMOVE));
  EXPECT_EQ(attribute(m2, "msExchEDBOffline"), "TRUE");

  // Public-folder roles: TRG's public store takes over SRC's; the store whose partner serves no group touches none.
  ex2k_migration_mdb_info_c& ps = db_of(src, "Public (SRC)");
  ex2k_migration_mdb_info_c& pt = db_of(trg, "Public (TRG)");
  ex2k_migration_mdb_info_c& tl = db_of(trg, "Treeless");
  ex2k_migration_mdb_info_c& ms = db_of(src, "Mailbox (SRC)");
  // set_pair sets one side, so each pair takes two calls. The links are plain pointers between the
  // two records, which both live to the end of the test.
  ps.set_pair(&pt);
  pt.set_pair(&ps);
  tl.set_pair(&ms);
  ms.set_pair(&tl);
  EXPECT_TRUE(trg.migr_switch_siteFolderServer(nullptr));
  // The group to change comes from the partner: SRC's public store maintains the second
  // administrative group, and that group now gets the DN of TRG's store.
  EXPECT_EQ(exms_lower(attribute(second_admin_group(), "siteFolderServer")), exms_lower(pt.distinguished_name));
  EXPECT_EQ(attribute(exms_org_t::admin_group(), "siteFolderServer"), "");

  std::vector<std::string> errors;
  // The call is made on the server whose address books are to move, with the receiving server as
  // argument. With the roles this way round there is nothing to move and the entry keeps SRC.
  EXPECT_TRUE(trg.migr_switch_OAL(src, nullptr, errors));  // TRG generates no address book: nothing
  EXPECT_EQ(exms_lower(attribute(oab(), "offLineABServer")), exms_lower(exms_org_t::server_dn("SRC")));
  // Without an address book in the record the next call could succeed by doing nothing, as the one
  // above did.
  ASSERT_FALSE(src.oabs.empty());
  EXPECT_TRUE(src.migr_switch_OAL(trg, nullptr, errors));
  EXPECT_EQ(exms_lower(attribute(oab(), "offLineABServer")), exms_lower(exms_org_t::server_dn("TRG")));
  EXPECT_EQ(exms_lower(attribute(oab(), "siteFolderServer")), exms_lower(pt.distinguished_name));
  EXPECT_TRUE(errors.empty());
}

TEST_F(exchange_migration_steps, LogPrefixesAreCheckedAndCorrectedOnA2010Target) {
  ex2k_ad_info_c actual;
  utl_stream_c err;
  ASSERT_TRUE(actual.init(ex2k_ad_info_c::databases_form, "TRG", false, err, nullptr)) << err.c_str();
  // Each 2010 database has a log prefix of its own, so the three databases show up as three
  // storage groups.
  ASSERT_EQ(actual.storage_groups.size(), 3u);

  // The correction: DB1 is planned on DB3's prefix, DB2 on a free one.
  ex2k_ha_migration_c plan;
  plan.cn_name = "TRG";
  std::unique_ptr<ex2k_storage_group_c> made = plan.new_storage_group();
  // The reference is taken before the pointer is moved into the record. Moving a unique_ptr leaves
  // the object where it is, so group stays valid afterwards.
  auto& group = static_cast<ex2k_migration_sg_info_c&>(*made);
  plan.storage_groups.emplace_back("E01", std::move(made));
  // Adds one planned store to the group under the DN of the database of that name. The plan's
  // prefix is free to differ from the one in the directory, which is what the calls below compare
  // or correct.
  auto planned = [&](const char* name, const char* prefix, int32_t state) -> ex2k_migration_mdb_info_c& {
    auto db = std::make_unique<ex2k_migration_mdb_info_c>();
    db->cn_name = name;
    db->distinguished_name = database(name);
    db->base_name = prefix;
    db->log_file_path = std::string("E:\\") + name + "\\Logs";
    db->set_state(state);
    ex2k_migration_mdb_info_c& out = *db;
    group.add_db(std::move(db));
    return out;
  };
  // DB3 holds E03 in the directory, so DB1 is refused with ER08025 naming both and keeps E01. E00
  // is held by no database, so DB2 is moved there from E02.
  planned("DB1", "E03", EX2K_MIGR_MOVE);
  planned("DB2", "E00", EX2K_MIGR_GENERATE);
  planned("DB3", "E03", EX2K_MIGR_KEEP);  // its own prefix: no conflict
  std::vector<std::string> errors;
  EXPECT_FALSE(plan.migr_adjust_log_file_prefix(nullptr, actual, errors));
  EXPECT_EQ(errors, (std::vector<std::string>{exms_text("ER08025", {"DB1", "DB3"})}));
  EXPECT_EQ(attribute(database("DB1"), "msExchESEParamBaseName"), "E01");
  EXPECT_EQ(attribute(database("DB2"), "msExchESEParamBaseName"), "E00");  // handled after the conflict
  // A prefix no Exchange server makes is never written.
  group.stores.clear();
  // The text contains characters with a meaning in search filters. The call answers false but adds
  // no message, and DB2 keeps the E00 it got above.
  planned("DB2", "E0)(cn=*", EX2K_MIGR_MOVE);
  errors.clear();
  EXPECT_FALSE(plan.migr_adjust_log_file_prefix("", actual, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(attribute(database("DB2"), "msExchESEParamBaseName"), "E00");

  // The check: DB3 removed and made again under its name passes; DB4 was never made; DB1 stayed.
  group.stores.clear();
  planned("DB3", "E03", EX2K_MIGR_REMOVE);
  planned("DB3", "E03", EX2K_MIGR_MOVE);
  planned("DB2", "E00", EX2K_MIGR_KEEP);
  errors.clear();
  // This overload takes no second server argument and reports differences between plan and
  // directory. DB3 appears twice: the Move entry explains why the name still exists, so the Remove
  // entry raises no complaint.
  EXPECT_TRUE(plan.migr_adjust_log_file_prefix(actual, errors));
  EXPECT_TRUE(errors.empty());
  planned("DB4", "E04", EX2K_MIGR_MOVE);
  planned("DB1", "E01", EX2K_MIGR_REMOVE);
  // DB4 is planned but absent from the directory, which gives ER08026. DB1 should be gone but is
  // still there, which gives ER08027. The messages are compared in this order.
  EXPECT_FALSE(plan.migr_adjust_log_file_prefix(actual, errors));
  EXPECT_EQ(errors, (std::vector<std::string>{exms_text("ER08026", {"DB4"}), exms_text("ER08027", {"DB1"})}));
}
