// The migration records, the target checks of the Exchange record and the
// plan document, on records built in memory.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "application_services/exchange_migration.h"
#include "application_services/exchange_migration_data.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_records.h"
#include "host_root_fixture.h"
#include <fstream>
#include "platform/host_root.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Composes the expected text from the catalogue that SetUpTestSuite loads. The arguments fill the
// message in the order given, so swapping two of them changes the result.
std::string exmt_text(const char* id, std::initializer_list<const char*> args) {
  message_c m(id);
  for (const char* a : args) m << a;
  return m.text();
}

// Without a store name the result is the group's DN; with one, the store goes in front. For TRG,
// SG1 and A it is CN=A,CN=SG1,CN=InformationStore,CN=TRG,CN=Servers,CN=AG,DC=corp,DC=example.
std::string exmt_dn(const std::string& server, const std::string& group, const std::string& store = "") {
  std::string dn = "CN=" + group + ",CN=InformationStore,CN=" + server + ",CN=Servers,CN=AG,DC=corp,DC=example";
  return store.empty() ? dn : "CN=" + store + "," + dn;
}

// Adds a group to the record, which owns it from then on. The record's cn_name goes into the DN,
// so exmt_server has to run first. The returned reference stays good when further groups are
// added, because the vector holds pointers and not the groups themselves.
ex2k_migration_sg_info_c& exmt_group(ex2k_ha_migration_c& record, const std::string& name, const std::string& prefix,
                                     const std::string& logs) {
  std::unique_ptr<ex2k_storage_group_c> made = record.new_storage_group();
  auto& group = static_cast<ex2k_migration_sg_info_c&>(*made);
  group.cn_name = name;
  group.distinguished_name = exmt_dn(record.cn_name, name);
  group.base_name = prefix;
  group.log_file_path = logs;
  // The system path lies below the log path. Two groups given the same logs therefore share the
  // system path as well, unless a test changes one of them.
  group.system_path = logs + "\\sys";
  record.storage_groups.emplace_back(prefix, std::move(made));
  return group;
}

// Adds a store to the group, which owns it afterwards. The DN uses the name of the record that
// owns the group, or SRV when the group stands alone. Both database files are named after the
// store and lie in dir.
ex2k_migration_mdb_info_c& exmt_store(ex2k_migration_sg_info_c& group, const std::string& name, bool mailbox,
                                      const std::string& dir) {
  auto db = std::make_unique<ex2k_migration_mdb_info_c>();
  db->set_owner(&group);
  db->cn_name = name;
  db->private_mdb = mailbox;
  db->distinguished_name = exmt_dn(group.get_owner() ? group.get_owner()->cn_name : "SRV", group.cn_name, name);
  db->edb_file = dir + "\\" + name + ".edb";
  db->slv_file = dir + "\\" + name + ".stm";
  // The tree's DN holds no server name, so public stores made here for two servers belong to the
  // same tree until a test says otherwise.
  if (!mailbox) db->owning_pf_tree = "CN=Public Folders,CN=Folder Hierarchies,CN=AG,DC=corp,DC=example";
  ex2k_migration_mdb_info_c& out = *db;
  group.add_db(std::move(db));
  return out;
}

// Gives the record its name, version and DN. Version 6.5 is a release with streaming files, so
// layout checks look at the .stm paths too until a test changes the serial number.
void exmt_server(ex2k_ha_migration_c& record, const char* name) {
  record.cn_name = name;
  record.serial_number = "Version 6.5 (Build 7638.2: Service Pack 2)";
  record.distinguished_name = "CN=" + std::string(name) + ",CN=Servers,CN=AG,DC=corp,DC=example";
}

class exchange_migration : public host_root_fixture {
 protected:
  // The expected texts and the messages from the records both come from this catalogue, so it is
  // loaded once before the first test of the suite.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
};

}  // namespace

TEST_F(exchange_migration, AGroupHoldsFiveLiveStoresAndNamesNewOnesUniquely) {
  ex2k_ha_migration_c record;
  exmt_server(record, "TRG");
  ex2k_migration_sg_info_c& group = exmt_group(record, "SG1", "E00", "D:\\SG1");
  // Five stores fill the group. The names also feed the numbering below: a bare name, one with a
  // number, two with letters after the base, and one that is unrelated.
  for (const char* name : {"N", "N 3", "N x", "Other", "N5x"}) exmt_store(group, name, true, "D:\\SG1");
  std::string errors;
  EXPECT_FALSE(group.can_add_db(errors));
  EXPECT_EQ(errors, exmt_text("SF00135", {"SG1"}));

  // The new number is the highest one in use plus one and not the first gap: with "N" and "N 3"
  // present the answer is "N 4", although "N 1" and "N 2" are free.
  struct case_s {
    const char* name;
    bool made;
    const char* result;
  } cases[] = {
      {"N", true, "N 4"},      // "N" counts 0, "N 3" counts 3, "N x" and "N5x" hold letters
      {"n 3", true, "n 4"},    // without case; the base loses its digits and blanks
      {"Absent", false, "-"},  // no live store has the name
  };
  for (const case_s& c : cases) {
    // The dash shows whether the method wrote to its output: when it answers false the text must
    // be left as it was.
    std::string result = "-";
    EXPECT_EQ(group.make_unique_db_name(c.name, result), c.made) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }

  // The stores keep the order in which they were added, so index 2 is "N x". Setting Remove leaves
  // the store in the list and only takes it out of the live count, which falls from five to four.
  group.dbs()[2]->set_state(EX2K_MIGR_REMOVE);  // "N x" goes: a sixth may come
  errors.clear();
  EXPECT_TRUE(group.can_add_db(errors));
  EXPECT_EQ(errors, "");
  EXPECT_EQ(group.count_live_dbs(), 4u);
  group.dbs()[0]->set_state(EX2K_MIGR_REMOVE);  // "N" removed: its name is free again
  std::string result = "-";
  // "N 3" is still live, but the exact name "N" now belongs to no live store. The method answers
  // false and leaves the text alone, which tells the caller that the plain name can be used.
  EXPECT_FALSE(group.make_unique_db_name("N", result));
  std::vector<std::string> removed;
  // With these flags the list receives the DNs of the two stores in Remove and none of the three
  // live ones.
  group.collect_db_dns(removed, true, false);
  EXPECT_EQ(removed.size(), 2u);
  // Here the stores marked Remove really leave the group: five less "N" and "N x" makes three.
  group.delete_removed_dbs();
  EXPECT_EQ(group.stores.size(), 3u);
  // take_db removes the store from the group, so asking for the same name again finds nothing.
  EXPECT_NE(group.take_db("Other"), nullptr);
  EXPECT_EQ(group.take_db("Other"), nullptr);
}

TEST_F(exchange_migration, StatesKeepTheirPreviousOneAcrossARemoval) {
  // A store remembers one earlier state. From Keep to Move it holds Keep, from Move to Remove it
  // holds Move, and going back out of Remove does not overwrite it. A cancelled removal can thus
  // still tell what was planned before.
  ex2k_migration_mdb_info_c db;
  EXPECT_EQ(db.get_state(), EX2K_MIGR_KEEP);
  db.set_state(EX2K_MIGR_MOVE);
  db.set_state(EX2K_MIGR_REMOVE);
  EXPECT_EQ(db.get_prev_state(), EX2K_MIGR_MOVE);
  db.set_state(EX2K_MIGR_KEEP);  // out of Remove: the earlier previous state stays
  EXPECT_EQ(db.get_prev_state(), EX2K_MIGR_MOVE);
  EXPECT_STREQ(db.state_name(), "Keep");

  // The same two steps on a group give another answer than on a store: leaving Remove records
  // Remove as the previous state. Code that reads get_prev_state must know which of the two types
  // it holds.
  ex2k_migration_sg_info_c group;
  group.set_state(EX2K_MIGR_REMOVE);
  group.set_state(EX2K_MIGR_KEEP);  // a group always moves its state on
  EXPECT_EQ(group.get_prev_state(), EX2K_MIGR_REMOVE);
  EXPECT_STREQ(ex2k_migr_state_name(3), "Generate");
  // A number outside the known states gets a printable name too, so the result can go straight
  // into a message.
  EXPECT_STREQ(ex2k_migr_state_name(9), "Unknown");
}

TEST_F(exchange_migration, ARemovalIsRefusedForWhatStillServes) {
  ex2k_ha_migration_c record;
  exmt_server(record, "TRG");
  ex2k_migration_sg_info_c& group = exmt_group(record, "SG1", "E00", "D:\\SG1");
  const std::string one = "CN=Pub (TRG)";
  const std::string homed = "CN=Mailbox Store (OTHER)";
  // One row for each way a removal is refused or allowed. A mailbox store depends on its users
  // alone. A public store depends on its tree: the last store of a non-MAPI tree may go, while a
  // MAPI store needs a second store, another replica, no address books or administrative groups to
  // serve, and no mailbox store left homed on it.
  struct case_s {
    const char* what;
    bool mailbox;
    uint32_t users;
    uint32_t tree_type;
    // The list counts the store itself, so one entry means that no other store holds the tree and
    // two mean that there is one more.
    std::vector<std::string> neighbours;
    bool other_replica;
    std::vector<std::string> homes;
    std::vector<std::string> adm_groups;
    bool oabs;
    const char* refusal;  // null: may go
  } cases[] = {
      {"a mailbox store with users", true, 2, 1, {}, false, {}, {}, false, "SF00138"},
      {"an empty mailbox store", true, 0, 1, {}, false, {}, {}, false, nullptr},
      {"the only store of a non-MAPI tree", false, 0, 2, {one}, false, {}, {}, false, nullptr},
      {"a non-MAPI tree store with others and no replica", false, 0, 2, {one, "CN=b"}, false, {}, {}, false, "SF00143"},
      {"the only store of the MAPI tree", false, 0, 1, {one}, true, {}, {}, false, "SF00142"},
      {"a MAPI store with another replica", false, 0, 1, {one, "CN=b"}, true, {}, {}, false, nullptr},
      {"a MAPI store of a server with address books", false, 0, 1, {one, "CN=b"}, true, {}, {}, true, "SF00141"},
      {"a MAPI store serving administrative groups", false, 0, 1, {one, "CN=b"}, true, {}, {"CN=AG"}, false,
       "SF00140"},
      {"a home of mailbox stores that stay", false, 0, 1, {one, "CN=b"}, true, {homed, "CN=kept"}, {}, false,
       "SF00139"},
      {"a home of mailbox stores all removed too", false, 0, 1, {one, "CN=b"}, true, {homed}, {}, false, nullptr},
      {"MAPI with more stores but no other replica", false, 0, 1, {one, "CN=b"}, false, {}, {}, false, "SF00143"},
  };
  // Written in lower case while the row has "CN=Mailbox Store (OTHER)": the DNs must match without
  // case. A home that is in this list no longer holds the removal back; "CN=kept" is not in it and
  // does.
  const std::vector<std::string> removed = {"cn=mailbox store (other)"};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from a group with a single fresh store, so a refusal can come from that
    // store only.
    group.stores.clear();
    ex2k_migration_mdb_info_c& db = exmt_store(group, "Store", c.mailbox, "D:\\SG1");
    db.users_count = c.users;
    db.pf_tree_type = c.tree_type;
    db.pf_tree_neighbours = c.neighbours;
    db.have_other_available_repl = c.other_replica;
    db.home_mdbs_of_pdb = c.homes;
    db.maintained_adm_groups = c.adm_groups;
    // Address books belong to the server's record and not to the store. Without this line the one
    // added for a row would still be there in the rows after it.
    record.oabs.clear();
    if (c.oabs) record.oabs.emplace_back("CN=OAB", "Unavailable");
    std::string errors;
    EXPECT_EQ(group.check_sg_removal(errors, removed), c.refusal == nullptr);
    // One refused store gives exactly one message, its label and a line break. The label runs
    // server, group, store. An allowed removal must leave the text empty.
    EXPECT_EQ(errors, c.refusal ? exmt_text(c.refusal, {"[...\\TRG\\SG1\\Store]"}) + "\n" : "");
  }
}

TEST_F(exchange_migration, ATargetGroupIsMadeFromItsSourceAndUnpairsItWhenItGoes) {
  ex2k_ha_migration_c source, target;
  exmt_server(source, "SRC");
  exmt_server(target, "TRG");
  ex2k_migration_sg_info_c& from = exmt_group(source, "SG1", "E00", "D:\\SG1");
  ex2k_migration_mdb_info_c& mailbox = exmt_store(from, "Mailbox Store (SRC)", true, "D:\\SG1");
  ex2k_migration_mdb_info_c& paired = exmt_store(from, "Paired", true, "D:\\SG1");
  // A partner outside both servers. It only serves to mark the second store as paired before the
  // target group is made.
  ex2k_migration_mdb_info_c elsewhere;
  paired.set_pair(&elsewhere);
  // A non-zero count on the source lets the zero on the copy show that users are not carried over.
  mailbox.users_count = 7;
  {
    // The constructor takes the source group, the new prefix and the owning target record. It
    // copies the group in state Move, links the two groups both ways and copies each source store
    // that has no partner yet, linking those as well. The inner scope ends its life early so that
    // the unlinking can be seen.
    ex2k_migration_sg_info_c made(from, "E03", &target);
    EXPECT_EQ(made.get_state(), EX2K_MIGR_MOVE);
    EXPECT_EQ(made.base_name, "E03");
    EXPECT_EQ(made.get_pair(), &from);
    // The partner's prefix is kept on the source side only: the source answers E03, the made group
    // answers an empty string.
    EXPECT_EQ(made.pair_prefix(), "");
    EXPECT_EQ(from.get_pair(), &made);
    EXPECT_EQ(from.pair_prefix(), "E03");
    ASSERT_EQ(made.dbs().size(), 1u);  // the store paired already stays behind
    ex2k_migration_mdb_info_c* copy = made.dbs()[0];
    // The copy keeps the source's name, server marker included. Turning it into a name for the
    // target is a separate step.
    EXPECT_EQ(copy->cn_name, "Mailbox Store (SRC)");
    EXPECT_EQ(copy->get_state(), EX2K_MIGR_MOVE);
    EXPECT_EQ(copy->users_count, 0u);
    EXPECT_FALSE(copy->is_mount);
    EXPECT_EQ(copy->get_pair(), &mailbox);
    EXPECT_EQ(mailbox.get_pair(), copy);
  }
  // When the made group was destroyed, it and its stores cleared the links that pointed at them.
  // Otherwise the source would be left with pointers to freed objects.
  EXPECT_EQ(from.get_pair(), nullptr);
  EXPECT_EQ(from.pair_prefix(), "");
  EXPECT_EQ(mailbox.get_pair(), nullptr);
  // The partner was declared after the source record and is destroyed before it, so the link is
  // taken off while both still exist.
  paired.set_pair(nullptr);
}

TEST_F(exchange_migration, PathsAreOnTheTargetsDrives) {
  ex2k_ha_migration_c record;
  // Drives are stored in lower case, and null or empty entries are dropped. The last entry shows
  // that the first letter is what counts: "Fxyz" is kept whole as "fxyz" and still makes "f:\a"
  // available.
  record.add_drive("D:\\");
  record.add_drive("");
  record.add_drive(nullptr);
  record.add_drive("Fxyz");
  // A path must have a drive letter, a colon and a separator of either kind. "d:" and "d:x" fail
  // because they are relative to the drive's current directory, and a network path has no drive
  // letter at all.
  struct case_s {
    const char* path;
    bool on;
  } cases[] = {{"d:\\x", true}, {"D:/x", true}, {"f:\\a", true}, {"d:", false},
               {"d:x", false},  {"e:\\x", false}, {"", false},   {"\\\\srv\\d", false}};
  for (const case_s& c : cases) EXPECT_EQ(record.is_on_available_drive(c.path), c.on) << c.path;
  EXPECT_EQ(record.drives, (std::vector<std::string>{"d:\\", "fxyz"}));
}

TEST_F(exchange_migration, ATargetLayoutNamesEveryDriveFaultAndEveryDuplicate) {
  ex2k_ha_migration_c record;
  exmt_server(record, "TRG");
  record.add_drive("D:");
  ex2k_migration_sg_info_c& first = exmt_group(record, "SG1", "E00", "D:\\Logs");
  // Sharing the log path with the first group is the planned clash. The system path would be
  // shared too, as it is derived from the logs, so the next line moves it away to leave one fault.
  ex2k_migration_sg_info_c& second = exmt_group(record, "SG2", "E01", "D:\\Logs");
  second.system_path = "D:\\SG2";
  ex2k_migration_sg_info_c& third = exmt_group(record, "SG3", "E02", "D:\\Third");
  third.log_file_path = "D:\\Logs\\sys";  // the first group's system path, but as a log path: no clash
  exmt_store(first, "A", true, "D:\\SG1");
  ex2k_migration_mdb_info_c& b = exmt_store(second, "B", true, "D:\\SG1");
  // Now the same file as store A's database. The streaming file keeps its own name, B.stm, so the
  // clash is reported for the database file alone.
  b.edb_file = "D:\\SG1\\A.edb";
  // Drive X is not on the target, and both files of this store lie there, which gives two drive
  // messages for one store.
  ex2k_migration_mdb_info_c& c = exmt_store(third, "C", true, "X:\\SG3");
  // Its paths are on a missing drive and its store repeats both files of A. The state Remove keeps
  // all of that out of the report.
  ex2k_migration_sg_info_c& gone = exmt_group(record, "SG4", "E03", "Q:\\Gone");
  gone.set_state(EX2K_MIGR_REMOVE);  // neither checked nor counted
  exmt_store(gone, "A", true, "D:\\SG1");

  std::string errors;
  EXPECT_FALSE(record.check_target_layout(errors));
  // The text is compared whole, so order matters: first the drive faults, then a line break, then
  // the duplicates. A duplicate names the earlier holder first, then the later one, then the kind
  // of path.
  const std::string expected = exmt_text("SF00144", {c.short_label().c_str()}) +
                               exmt_text("SF00145", {c.short_label().c_str()}) + "\n" +
                               exmt_text("SF00146", {"[...\\TRG\\SG1]", "[...\\TRG\\SG2]", "log"}) +
                               exmt_text("SF00147", {"[...\\TRG\\SG1\\A]", "[...\\TRG\\SG2\\B]", "edb"});
  EXPECT_EQ(errors, expected);

  b.edb_file = "D:\\SG2\\B.edb";
  second.log_file_path = "D:\\Logs2";
  // A lower-case drive letter and forward slashes are accepted as well, so this repaired path
  // passes the drive check.
  c.edb_file = "d:/SG3/C.edb";
  c.slv_file = "D:\\SG3\\C.stm";
  errors.clear();
  EXPECT_TRUE(record.check_target_layout(errors)) << errors;
  record.serial_number = "Version 8.1 (Build 240.6)";  // 2007: no streaming files, none checked
  c.slv_file.clear();
  EXPECT_TRUE(record.check_target_layout(errors)) << errors;
}

TEST_F(exchange_migration, StoreNamesMatchAcrossServers) {
  struct case_s {
    const char* a;
    const char* b;
    // The longer name must be the shorter one followed directly by an underscore, without regard
    // to case or to which comes first. "DB12" has no underscore, and two equal names are not
    // suffixed.
    bool suffixed;
  } suffixed[] = {{"DB1", "db1_7", true}, {"db1_7", "DB1", true}, {"DB1", "DB1", false},
                  {"DB1", "DB12", false}, {"", "_", true},         {"DB1", "DB2_1", false}};
  for (const case_s& c : suffixed) EXPECT_EQ(is_suffixed_name(c.a, c.b), c.suffixed) << c.a << " " << c.b;

  // If each name carries its own server's marker in brackets, the markers are left out and the
  // rest is compared without case. Otherwise the whole names have to be equal. In the third row
  // "(OTHER)" is not the marker of TRG, so the names differ.
  struct same_s {
    const char* n1;
    const char* s1;
    const char* n2;
    const char* s2;
    bool same;
  } same[] = {
      {"Mailbox Store (SRC)", "SRC", "Mailbox Store (TRG)", "TRG", true},
      {"Mailbox Store (src)", "SRC", "mailbox store (Trg)", "TRG", true},
      {"Mailbox Store (SRC)", "SRC", "Mailbox Store (OTHER)", "TRG", false},  // one marker only: whole names
      {"Store", "SRC", "store", "TRG", true},
      {"Store A (SRC)", "SRC", "Store B (TRG)", "TRG", false},
  };
  for (const same_s& c : same) EXPECT_EQ(same_store_name(c.n1, c.s1, c.n2, c.s2), c.same) << c.n1 << " " << c.n2;

  // The marker is found without case but needs both brackets, so "Store SRC" and "(SRC" come back
  // unchanged. With two markers the first one alone is replaced.
  const std::pair<const char*, const char*> planned[] = {
      {"Mailbox Store (SRC)", "Mailbox Store (TRG)"},
      {"Public (src) (SRC)", "Public (TRG) (SRC)"},  // the first marker only
      {"Store SRC", "Store SRC"},
      {"(SRC", "(SRC"},
  };
  for (const auto& [name, made] : planned) EXPECT_EQ(ex2k_name_for_server(name, "SRC", "TRG"), made) << name;
}

TEST_F(exchange_migration, ComparingTwoServersPairsByNameAndCountsEveryMismatch) {
  ex2k_ha_migration_c source, target;
  exmt_server(source, "SRC");
  exmt_server(target, "TRG");
  ex2k_migration_sg_info_c& s1 = exmt_group(source, "SG1", "E00", "D:\\SG1");
  ex2k_migration_mdb_info_c& sm = exmt_store(s1, "Mailbox Store (SRC)", true, "D:\\SG1");
  ex2k_migration_mdb_info_c& sp = exmt_store(s1, "Public (SRC)", false, "D:\\SG1");
  exmt_group(source, "SG2", "E01", "D:\\SG2");
  // The name differs from the source's in case and the prefix is E04 instead of E00. The groups
  // must still be paired, since the name decides and not the prefix.
  ex2k_migration_sg_info_c& t1 = exmt_group(target, "sg1", "E04", "F:\\SG1");
  ex2k_migration_mdb_info_c& tm = exmt_store(t1, "Mailbox Store (TRG)", true, "F:\\SG1");
  ex2k_migration_mdb_info_c& tp = exmt_store(t1, "Public (TRG)", false, "F:\\SG1");
  tp.owning_pf_tree = "CN=Other Tree";  // another tree: no match
  exmt_store(t1, "Extra", true, "F:\\SG1");
  exmt_group(target, "SG3", "E05", "F:\\SG3");

  std::string report, line;
  // The call does two things: it writes the report and links what matches, both ways. The links of
  // groups and stores checked below are a result of this call.
  EXPECT_FALSE(compare_servers(source, target, report));
  EXPECT_EQ(s1.get_pair(), &t1);
  EXPECT_EQ(t1.get_pair(), &s1);
  EXPECT_EQ(s1.pair_prefix(), "E04");
  EXPECT_EQ(sm.get_pair(), &tm);
  EXPECT_EQ(tm.get_pair(), &sm);
  EXPECT_EQ(sp.get_pair(), nullptr);
  // The five without a partner are Public (SRC), Public (TRG), Extra, SG2 and SG3. The expected
  // lines come from the report's own format functions, so the test fixes what is said and where,
  // not the layout. The total stands at the very end.
  EXPECT_EQ(report.rfind(format_report_total(line, 5)), report.size() - line.size()) << report;
  EXPECT_EQ(report.find(format_report_header(line, "SRC", "TRG", "(source)", "(target)")), 0u);
  // A source group without a partner has asterisks in the target's name column. In the other
  // direction, just below, the source columns are passed as null.
  EXPECT_NE(report.find(format_report_group_line(line, "SG2", "E01", "***************", nullptr, "Mismatch")),
            std::string::npos);
  EXPECT_NE(report.find(format_report_group_line(line, nullptr, nullptr, "SG3", "E05", "Mismatch")),
            std::string::npos);

  // Each of the next four lines removes one cause: the trees agree again, the extra store goes,
  // and the second group of either server is dropped. That leaves one group and two stores on each
  // side.
  tp.owning_pf_tree = sp.owning_pf_tree;
  t1.take_db("Extra");
  target.remove_storage_group(target.migration_groups()[1]);
  source.remove_storage_group(source.migration_groups()[1]);
  // The records still hold the links of the first comparison. The second run accepts these and
  // adds the public stores, which could not be paired before.
  EXPECT_TRUE(compare_servers(source, target, report)) << report;
  EXPECT_EQ(sp.get_pair(), &tp);
  EXPECT_EQ(report.rfind(format_report_total(line, 0)), report.size() - line.size());
}

TEST_F(exchange_migration, ARequestNamesTheServerAndTheHelpersFileFillsALaterOne) {
  // Stands in for the helper that collects a server's data. It either names a prepared result file
  // or fails with its own text, switched by answer. Direct reading of the directory is refused, so
  // data can only come through the file.
  class helper_c : public exchange_support_i {
   public:
    uint32_t version_class() override { return 2; }
    bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
    bool init_info(const std::string& server, const std::string&, bool, std::string* file, std::string* error) override {
      asked = server;
      if (!answer) {
        *error = "the helper failed";
        return false;
      }
      *file = path;
      return true;
    }
    void restart_helper_service() override {}
    std::string asked, path;
    bool answer = true;
  } helper;
  helper.path = plat::host_path("exchange_helper_result.xml");

  // Writes the file a helper would leave, using the record's own save. What is read back later can
  // therefore be compared with known values.
  ex2k_ha_migration_c written;
  exmt_server(written, "EX7");
  written.serial_number = "Version 8.1 (Build 240.6)";
  exmt_store(exmt_group(written, "SG1", "E00", "D:\\SG1"), "Store", true, "D:\\SG1");
  xml_tree_c file;
  file.add_child(new xml_item_c("System_information_data"), nullptr, true);
  written.save_to_xml(file.root());
  utl_stream_c text;
  file.save_to_stream(text, false);
  // The stream is a temporary and closes at the end of this statement, so the file is complete on
  // disk before the record reads it.
  std::ofstream(helper.path) << text.c_str();

  xml_tree_c request;
  // The request carries the name and address only. The address below can come from nowhere else,
  // because the record saved in the file has none set; the groups must come from the file.
  write_server_request(request, "EX7", "10.1.2.3");
  ex2k_ha_migration_c record;
  std::vector<std::string> errors;
  ASSERT_TRUE(record.init_from_server_request(request, errors, &helper)) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(record.cn_name, "EX7");
  EXPECT_EQ(record.address, "10.1.2.3");
  ASSERT_EQ(record.migration_groups().size(), 1u);
  // Owner pointers are not data in the file. Reading has to set them again, or a store could not
  // reach its group.
  EXPECT_EQ(record.migration_groups()[0]->dbs().at(0)->get_owner(), record.migration_groups()[0]);
  // Reading uses the file up. A later request needs a new one, which is why the test writes it
  // again further down.
  EXPECT_FALSE(std::ifstream(helper.path).good());  // the helper's file is gone

  ex2k_ha_migration_c again;
  EXPECT_FALSE(again.init_from_server_request(request, errors, &helper));  // no file now
  EXPECT_EQ(errors.back(), "Unable to load Exchange 2007 configuration xml");
  // A result written with an XML declaration reads the same.
  std::ofstream(helper.path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" << text.c_str();
  ex2k_ha_migration_c declared;
  ASSERT_TRUE(declared.init_from_server_request(request, errors, &helper)) << errors.back();
  EXPECT_EQ(declared.cn_name, "EX7");
  ASSERT_EQ(declared.migration_groups().size(), 1u);
  helper.answer = false;
  EXPECT_FALSE(again.init_from_server_request(request, errors, &helper));
  // When the helper itself fails, its own text is passed on as the last error instead of the
  // message about loading the file.
  EXPECT_EQ(errors.back(), "the helper failed");
  xml_tree_c other;
  other.add_child(new xml_item_c("ex2k_ha_migration_doc_root"), nullptr, true);
  EXPECT_FALSE(again.init_from_server_request(other, errors, &helper));
}

TEST_F(exchange_migration, APlanReadBackLinksTheSourcesPairsOnly) {
  exch_migration_data_c plan;
  exmt_server(plan.source, "SRC");
  exmt_server(plan.target, "TRG");
  plan.target.address = "10.0.0.7";
  plan.recovery = true;
  plan.additional_migr_type = 3;
  ex2k_migration_sg_info_c& s1 = exmt_group(plan.source, "SG1", "E00", "D:\\SG1");
  ex2k_migration_mdb_info_c& s1a = exmt_store(s1, "Mailbox Store (SRC)", true, "D:\\SG1");
  ex2k_migration_mdb_info_c& s1p = exmt_store(s1, "Public Store (SRC)", false, "D:\\SG1");
  // The facts set here differ from a plain store's on purpose, so that each one missing from the
  // document would show after reading back.
  s1p.pf_tree_type = 2;
  s1p.pf_tree_neighbours = {s1p.distinguished_name, "CN=Other"};
  s1p.maintained_adm_groups = {"CN=AG"};
  s1p.have_other_available_repl = true;
  // This group and its store have no partner. They must come back unpaired, and they make
  // all_source_dbs_paired answer false.
  ex2k_migration_sg_info_c& s2 = exmt_group(plan.source, "SG2", "E01", "D:\\SG2");
  exmt_store(s2, "Unpaired", true, "D:\\SG2");
  ex2k_migration_sg_info_c& s3 = exmt_group(plan.source, "SG3", "E02", "D:\\SG3");
  ex2k_migration_mdb_info_c& s3a = exmt_store(s3, "Removed", true, "D:\\SG3");

  ex2k_migration_sg_info_c& t1 = exmt_group(plan.target, "SG1", "E00", "F:\\SG1");
  ex2k_migration_mdb_info_c& t1a = exmt_store(t1, "Mailbox Store (TRG)", true, "F:\\SG1");
  ex2k_migration_mdb_info_c& t1p = exmt_store(t1, "Public Store (TRG)", false, "F:\\SG1");
  ex2k_migration_sg_info_c& t3 = exmt_group(plan.target, "SG3", "E05", "F:\\SG3");
  ex2k_migration_mdb_info_c& t3a = exmt_store(t3, "Removed", true, "F:\\SG3");
  // Links are set one side at a time. A full pair needs both calls, for the groups as well as for
  // the stores.
  s1.set_pair(&t1);
  t1.set_pair(&s1);
  s1a.set_pair(&t1a);
  t1a.set_pair(&s1a);
  s1p.set_pair(&t1p);
  t1p.set_pair(&s1p);
  s3.set_pair(&t3);  // the source group in Remove names its partner: never linked on reading
  t3.set_pair(&s3);
  s3.set_state(EX2K_MIGR_REMOVE);
  s3a.set_pair(&t3a);
  t1.set_state(EX2K_MIGR_GENERATE);

  ex2k_mdb_map_t mailboxes;
  ex2k_pub_db_map_t publics;
  EXPECT_TRUE(plan.source.make_prvdb_map(mailboxes));
  EXPECT_TRUE(plan.source.make_pubdb_map(publics));
  // The two are the stores of SG1 and SG3: a pair is listed even though its group is in Remove.
  // "Unpaired" has no partner and is left out.
  ASSERT_EQ(mailboxes.size(), 2u);
  EXPECT_EQ(mailboxes[0], std::make_pair(s1a.distinguished_name, t1a.distinguished_name));
  ASSERT_EQ(publics.size(), 1u);
  // The public map holds pointers into the plan's records and not copies, so it must not outlive
  // them.
  EXPECT_EQ(publics[0].second.master, &s1p);
  EXPECT_EQ(publics[0].second.replica, &t1p);

  xml_tree_c doc;
  // The pairs have to be in place at this point, because the document takes them from the records.
  // Unlinking the SG3 stores afterwards changes the memory only and not what was written.
  plan.save_to_xmldoc(doc);
  s3a.set_pair(nullptr);
  t3a.set_pair(nullptr);
  utl_stream_c text;
  doc.save_to_stream(text, false);
  const std::string written(text.c_str(), text.length());
  // The value has all 32 bits set. It must be written as an unsigned number; as a signed one it
  // would read -1.
  EXPECT_NE(written.find("migration_type=\"4294967295\""), std::string::npos);
  xml_tree_c again;
  ASSERT_TRUE(again.load_from_str(written.c_str(), false, true));
  exch_migration_data_c back;
  ASSERT_TRUE(back.read_from_xmldoc(again));
  EXPECT_TRUE(back.recovery);
  EXPECT_FALSE(back.erroneous);
  EXPECT_EQ(back.additional_migr_type, 3u);
  EXPECT_EQ(back.target.address, "10.0.0.7");

  // Finds a group by its prefix, so the checks do not lean on the order in which groups are read
  // back. The cast on the null gives both return statements the same type, which a lambda without
  // a stated result needs.
  auto group_of = [](ex2k_ha_migration_c& r, const char* prefix) {
    for (ex2k_migration_sg_info_c* g : r.migration_groups())
      if (g->base_name == prefix) return g;
    return static_cast<ex2k_migration_sg_info_c*>(nullptr);
  };
  ex2k_migration_sg_info_c* b1 = group_of(back.source, "E00");
  ex2k_migration_sg_info_c* b3 = group_of(back.source, "E02");
  ex2k_migration_sg_info_c* bt1 = group_of(back.target, "E00");
  // All four groups are checked first because the lines below follow these pointers, the one for
  // E01 included.
  ASSERT_TRUE(b1 && b3 && bt1 && group_of(back.source, "E01"));
  EXPECT_EQ(b1->get_pair(), bt1);
  EXPECT_EQ(bt1->get_pair(), b1);
  EXPECT_EQ(bt1->get_state(), EX2K_MIGR_GENERATE);
  // SG3 was written with its partner's prefix E05, yet it comes back without a link, while its
  // state Remove is kept.
  EXPECT_EQ(b3->get_pair(), nullptr);
  EXPECT_EQ(b3->get_state(), EX2K_MIGR_REMOVE);
  EXPECT_EQ(group_of(back.source, "E01")->get_pair(), nullptr);
  ASSERT_EQ(b1->dbs().size(), 2u);
  for (ex2k_migration_mdb_info_c* db : b1->dbs()) {
    ASSERT_NE(db->get_pair(), nullptr) << db->cn_name;
    // Following the link there and back must end at the same store, which shows that reading
    // joined both sides.
    EXPECT_EQ(db->get_pair()->get_pair(), db);
    EXPECT_EQ(db->get_owner(), b1);
  }
  const ex2k_migration_mdb_info_c* pub = b1->dbs()[1];
  EXPECT_EQ(pub->pf_tree_type, 2u);
  EXPECT_EQ(pub->pf_tree_neighbours.size(), 2u);
  EXPECT_EQ(pub->maintained_adm_groups, (std::vector<std::string>{"CN=AG"}));
  EXPECT_TRUE(pub->have_other_available_repl);
  EXPECT_FALSE(back.all_source_dbs_paired());  // "Unpaired" of SG2
  // The source's files lie on D: and the target's on F:.
  EXPECT_TRUE(back.paths_differ());

  // Besides dropping the links this puts the states back to Keep. It does so as a normal change of
  // state, so Generate can still be read as the previous one.
  back.reset_pairs();
  EXPECT_EQ(b1->get_pair(), nullptr);
  EXPECT_EQ(bt1->get_state(), EX2K_MIGR_KEEP);
  EXPECT_EQ(bt1->get_prev_state(), EX2K_MIGR_GENERATE);
}

TEST_F(exchange_migration, ThePathMapSkipsTheDirectoriesOfAGroupUnderAnotherPrefix) {
  exch_migration_data_c plan;
  exmt_server(plan.source, "SRC");
  exmt_server(plan.target, "TRG");
  // The trailing backslash is deliberate. The log path must lose it in the map, and the system
  // path, which now has a double one in the middle, must come out as D:/SG1/sys.
  ex2k_migration_sg_info_c& s = exmt_group(plan.source, "SG1", "E00", "D:\\SG1\\");
  ex2k_migration_mdb_info_c& sa = exmt_store(s, "A", true, "D:\\SG1");
  exmt_store(s, "B", true, "D:\\SG1");  // unpaired: no files
  ex2k_migration_sg_info_c& t = exmt_group(plan.target, "SG1", "E00", "F:\\SG1");
  ex2k_migration_mdb_info_c& ta = exmt_store(t, "A", true, "F:\\SG1");
  s.set_pair(&t);
  t.set_pair(&s);
  sa.set_pair(&ta);
  ta.set_pair(&sa);
  std::vector<exch_path_pair_s> map;
  plan.make_path_map(map);
  // A pair of groups under the same prefix gives two directories, logs then system, and its one
  // paired store gives two files, .edb then .stm. Paths are written with forward slashes.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].source, "D:/SG1");
  EXPECT_EQ(map[0].target, "F:/SG1");
  EXPECT_TRUE(map[0].directory);
  EXPECT_EQ(map[1].source, "D:/SG1/sys");
  EXPECT_EQ(map[2].source, "D:/SG1/A.edb");
  EXPECT_FALSE(map[2].directory);
  EXPECT_EQ(map[3].target, "F:/SG1/A.stm");

  // The source stays on E00, so the two prefixes differ now. Both directories fall away, and of
  // the four entries the two files are left.
  t.base_name = "E07";
  map.clear();
  plan.make_path_map(map);
  ASSERT_EQ(map.size(), 2u);  // the files only
  EXPECT_EQ(map[0].source, "D:/SG1/A.edb");
}

TEST_F(exchange_migration, AHostilePlanIsReadWithoutHarm) {
  // All three are well-formed XML, so loading succeeds and the refusal must come from the plan's
  // reader. They lack the data part, lack the target and its contents, and have another root.
  const char* documents[] = {
      "<migration_doc_root/>",
      "<migration_doc_root><migration_data_root><migration_source_root/></migration_data_root></migration_doc_root>",
      "<other/>",
  };
  for (const char* text : documents) {
    xml_tree_c doc;
    ASSERT_TRUE(doc.load_from_str(text, false, true)) << text;
    exch_migration_data_c plan;
    EXPECT_FALSE(plan.read_from_xmldoc(doc)) << text;
  }
  // Two source stores naming one target store, an unknown state, a partner that is not there.
  exch_migration_data_c plan;
  exmt_server(plan.source, "SRC");
  exmt_server(plan.target, "TRG");
  ex2k_migration_sg_info_c& s = exmt_group(plan.source, "SG1", "E00", "D:\\SG1");
  ex2k_migration_mdb_info_c& a = exmt_store(s, "A", true, "D:\\SG1");
  ex2k_migration_mdb_info_c& b = exmt_store(s, "B", true, "D:\\SG1");
  ex2k_migration_sg_info_c& t = exmt_group(plan.target, "SG1", "E00", "F:\\SG1");
  ex2k_migration_mdb_info_c& ta = exmt_store(t, "A", true, "F:\\SG1");
  // Both source stores point at the same partner, and that partner points back at neither. The
  // document then holds two claims on one target store.
  a.set_pair(&ta);
  b.set_pair(&ta);
  s.set_pair(&t);
  t.set_pair(&s);
  s.set_state(EX2K_MIGR_MOVE);
  xml_tree_c doc;
  plan.save_to_xmldoc(doc);
  // The document is already built, so the claims stay in it while the records in memory let go of
  // the shared store.
  a.set_pair(nullptr);
  b.set_pair(nullptr);
  utl_stream_c out;
  doc.save_to_stream(out, false);
  std::string text(out.c_str(), out.length());
  // The source group is the one set to Move, which is written as 0. The text is then edited by
  // hand to hold a state that the records would not write themselves.
  const std::string state = "migration_sg_state=\"0\"";
  ASSERT_NE(text.find(state), std::string::npos);
  text.replace(text.find(state), state.size(), "migration_sg_state=\"7\"");
  const std::string prefix = "migration_sg_pair_bi=\"E00\"";
  ASSERT_NE(text.find(prefix), std::string::npos);
  text.replace(text.find(prefix), prefix.size(), "migration_sg_pair_bi=\"E99\"");
  xml_tree_c again;
  ASSERT_TRUE(again.load_from_str(text.c_str(), false, true));
  exch_migration_data_c back;
  ASSERT_TRUE(back.read_from_xmldoc(again));
  ex2k_migration_sg_info_c* bs = back.source.migration_groups().at(0);
  // A bad state or partner does not make the whole plan fail. The group is still read, with Keep
  // for its state and no link.
  EXPECT_EQ(bs->get_state(), EX2K_MIGR_KEEP);  // "7" refused
  EXPECT_EQ(bs->get_pair(), nullptr);           // "E99" names nothing
  const auto dbs = bs->dbs();
  ASSERT_EQ(dbs.size(), 2u);
  // The groups are not linked here, yet their stores are: a store finds its partner without help
  // from the group's link.
  ex2k_migration_mdb_info_c* target = back.target.migration_groups().at(0)->dbs().at(0);
  EXPECT_EQ(dbs[0]->get_pair(), target);  // the first claim wins, the second stays unpaired
  EXPECT_EQ(dbs[1]->get_pair(), nullptr);
  EXPECT_EQ(target->get_pair(), dbs[0]);
}
