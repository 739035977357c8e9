// The Oracle discoverer over the simulated OCI client of an Oracle home: the
// host's instances, the connection checks, the database model, the two runs
// and their trees (compared with golden files).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "application_db/woci_wrapper.h"
#include "application_discovery/apps_discovery.h"
#include "application_discovery/ora_db.h"
#include "application_discovery/oracle_discovery.h"
#include "oracle_world.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/xml_tree.h"

namespace {

// Drives the Oracle discoverer against a simulated client and compares what it finds with golden
// files kept beside this source. The tests follow the discovery's own path: the registry and
// services give the instances, the connection data is checked, a logon is made, and the database
// model is read from its views. The shared base class supplies the home, services and databases;
// installed() comes first, as the other steps need the home. Golden names are resolved from the
// source path, so that path must contain forward slashes.
std::string golden_dir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/golden/";
}

// Trailing newlines are cut here as they are from the text under test, so a final line break does
// not count as a difference. A missing file reads as empty text and fails against any real answer.
std::string read_golden(const std::string& name) {
  std::ifstream in(golden_dir() + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string t = s.str();
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// The golden file's text, or (HA_WRITE_GOLDEN set) the file written anew.
void expect_golden(const std::string& name, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The temporary stream is closed at the end of this statement, so the read that follows sees the
  // complete new file. With the variable set the comparison therefore passes whatever the text is,
  // apart from a failed write.
  if (std::getenv("HA_WRITE_GOLDEN")) std::ofstream(golden_dir() + name) << text << "\n";
  EXPECT_EQ(text, read_golden(name)) << name;
}

// This suits messages without values; where a message takes values, the tests build it with
// message_c and fill them in by <<.
std::string message_text(const char* id) { return message_c(id).text(); }

}  // namespace

// ---------------------------------------------------------------- instances

TEST(oracle_names, AutostartValueNamesAndServiceCommandLinesGiveTheSidAndHome) {
  // The name must start with ORA_ and end in _AUTOSTART, and the SID is the first non-empty piece
  // after ORA_, in lower case. ORA_PROD_1_AUTOSTART gives prod, not prod_1. In ORA__AUTOSTART the
  // piece between the underscores is empty, so autostart itself is taken.
  struct {
    const char* name;
    const char* sid;
  } names[] = {{"ORA_ORCL_AUTOSTART", "orcl"}, {"ORA_PROD_1_AUTOSTART", "prod"}, {"ORA__AUTOSTART", "autostart"},
               {"ORA_AUTOSTART", "autostart"},          {"ORA_X_AUTOSTARTED", ""},       {"XRA_ORCL_AUTOSTART", ""}, {"ORA_AUTOSTAR", ""}};
  for (const auto& n : names) EXPECT_EQ(ora_discovery_n::sid_of_autostart_name(n.name), n.sid) << n.name;
  // A semicolon or a length of 65 is refused, while digits, '$', '#' and '_' are accepted.
  EXPECT_FALSE(ora_discovery_n::is_valid_sid("a;b"));
  EXPECT_FALSE(ora_discovery_n::is_valid_sid(std::string(65, 'a')));
  EXPECT_TRUE(ora_discovery_n::is_valid_sid("db$1#x_y"));
  // The home is what stands before \bin\oracle.exe, in lower case with forward slashes. The
  // argument after the program must be the SID, compared without regard to case. The next check
  // adds outer blanks and quotes; a different SID, a path without bin or an overlong command gives
  // an empty home.
  EXPECT_EQ(ora_discovery_n::home_of_service_command("C:\\Oracle\\Ora10\\BIN\\ORACLE.EXE ORCL", "orcl"),
            "c:/oracle/ora10");
  EXPECT_EQ(ora_discovery_n::home_of_service_command("  \"C:\\Ora\\bin\\oracle.exe\" PROD ", "prod"), "c:/ora");
  EXPECT_EQ(ora_discovery_n::home_of_service_command("C:\\Ora\\bin\\oracle.exe OTHER", "prod"), "");
  EXPECT_EQ(ora_discovery_n::home_of_service_command("C:\\Ora\\oracle.exe PROD", "prod"), "");
  EXPECT_EQ(ora_discovery_n::home_of_service_command(std::string(5000, 'x') + " prod", "prod"), "");
  // A database's texts as the tree carries them.
  EXPECT_EQ(ora_discovery_n::tree_text("a\x01" "b\xff\xc3\xa9\x7f\xc0\xaf\xed\xa0\x80z"), "a?b?\xc3\xa9??????z");
  // The discoverer's node writer: the given name, the kind's type text.
  const struct {
    int32_t kind;
    const char* type;
  } kinds[] = {{16, "ora_sys"}, {32, "ora_flashback"}, {99, "title"}};
  for (const auto& k : kinds) {
    // The node is made without a parent, so the caller owns it and the unique_ptr frees it. Its
    // name passes through the same replacement of control characters as above.
    std::unique_ptr<xml_item_c> node(Oracle_discovery_c::create_xml_node(nullptr, k.kind, "Common\x01"));
    EXPECT_STREQ(node->name(), "dbobj");
    EXPECT_STREQ(node->attribute_text("name"), "Common?");
    EXPECT_STREQ(node->attribute_text("type"), k.type) << k.kind;
    EXPECT_EQ(node->find_attribute("path"), nullptr);
  }
}

class oracle_instances : public oracle_world {};

TEST_F(oracle_instances, TheRegistryAndTheServicesListTheHostsInstances) {
  installed();
  autostart("ORA_ORCL_AUTOSTART");
  // Of the five values only orcl and prod survive. This one has a running service but the type
  // REG_SZ, ab-c holds a character no SID may have, and NOSVC has no service.
  autostart("ORA_SZONLY_AUTOSTART", plat::REG_SZ);
  autostart("ORA_PROD_1_AUTOSTART");
  autostart("ORA_ab-c_AUTOSTART");
  autostart("ORA_NOSVC_AUTOSTART");
  service("orcl", "C:\\Oracle\\Ora10\\BIN\\ORACLE.EXE ORCL", true);
  service("szonly", "C:\\Oracle\\Ora10\\BIN\\ORACLE.EXE SZONLY", true);
  service("prod", "C:\\Oracle\\Ora10\\BIN\\ORACLE.EXE PROD", false);
  service("ab-c", "C:\\Oracle\\Ora10\\BIN\\ORACLE.EXE AB-C", true);
  ora_inst_list_t list;
  EXPECT_TRUE(Oracle_discovery_c::get_instance_list(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->SID, "orcl");
  EXPECT_TRUE(list[0]->status);
  EXPECT_TRUE(list[0]->checked);
  EXPECT_EQ(list[0]->service_name, "orcl");
  // The home comes from the service's command line and is in lower case, while the base path below
  // keeps the capital drive letter. The client library's path is the home plus /BIN/oci.dll.
  EXPECT_EQ(list[0]->home_path, "c:/oracle/ora10");
  EXPECT_EQ(list[0]->base_path, "C:/oracle");
  EXPECT_EQ(list[0]->oci_path, "c:/oracle/ora10/BIN/oci.dll");
  EXPECT_EQ(list[1]->SID, "prod");
  // A stopped service does not remove an instance from the list; it clears status and checked.
  EXPECT_FALSE(list[1]->status);
  EXPECT_FALSE(list[1]->checked);
  expect_golden("oracle_inst_list.xml", ora_discovery_n::inst_list_document(list));

  // Registered in both views of a 64-bit host: listed twice; a 32-bit host
  // reads only its one view.
  installed("SOFTWARE\\WOW6432NODE\\ORACLE", false);
  autostart("ORA_ORCL_AUTOSTART", plat::REG_EXPAND_SZ, "SOFTWARE\\WOW6432NODE\\ORACLE", false);
  list.clear();
  Oracle_discovery_c::get_instance_list(list);
  // Two entries come from the first view and a second orcl from the other, as equal SIDs are not
  // merged. The list is cleared before each call so that the count belongs to that call.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]->SID, "orcl");
  plat::reg_set_64bit_system(false);
  list.clear();
  Oracle_discovery_c::get_instance_list(list);
  EXPECT_EQ(list.size(), 2u);
}

TEST_F(oracle_instances, NoInstallationListsNothing) {
  ora_inst_list_t list;
  // Finding no installation is a success with an empty list, not a failure.
  EXPECT_TRUE(Oracle_discovery_c::get_instance_list(list));
  EXPECT_TRUE(list.empty());
  expect_golden("oracle_inst_list_empty.xml", ora_discovery_n::inst_list_document(list));
}

TEST(oracle_inst_xml, AnOraInstIsReadAsItsStatusAllows) {
  // The list is found below a foreign root and the element Skipped is passed over. Instance a has
  // status false, so its home_path and user_name are not taken over; b has status True and keeps
  // its service and logon data. The last one has no SID: it is kept, but its checked="true" is
  // turned off. Truth values are read in any case tried here.
  const char* text =
      "<?xml version=\"1.0\"?><Wrap><Other/><OraInstList>"
      "<OraInst SID=\"a\" checked=\"TRUE\" status=\"false\" home_path=\"c:/h\" user_name=\"u\"/>"
      "<Skipped SID=\"x\"/>"
      "<OraInst SID=\"b\" checked=\"false\" status=\"True\" service_name=\"h/b\" user_name=\"u\" password=\"p\"/>"
      "<OraInst checked=\"true\"/></OraInstList></Wrap>";
  ora_inst_list_t list = ora_discovery_n::inst_list_from_text(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->SID, "a");
  EXPECT_TRUE(list[0]->checked);
  EXPECT_FALSE(list[0]->status);
  EXPECT_EQ(list[0]->home_path, "");
  EXPECT_EQ(list[0]->user_name, "");
  EXPECT_EQ(list[1]->service_name, "h/b");
  EXPECT_EQ(list[1]->password, "p");
  EXPECT_FALSE(list[1]->checked);
  EXPECT_EQ(list[2]->SID, "");
  EXPECT_FALSE(list[2]->checked);
  // Without its declaration as well.
  list = ora_discovery_n::inst_list_from_text("<OraInstList><OraInst SID=\"z\"/></OraInstList>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->SID, "z");
  trace_capture_c trace;
  EXPECT_TRUE(ora_discovery_n::inst_list_from_text("not xml password=\"Hidden-1\"").empty());
  // Text that cannot be parsed may still contain a password, so it must not be copied into the
  // trace.
  EXPECT_FALSE(trace.holds("Hidden-1"));
}

// ---------------------------------------------------------------- connection

class oracle_connection : public oracle_world {};

TEST_F(oracle_connection, ConnectionDataIsCheckedInTheOrderOfItsSteps) {
  installed();
  auto orcl = database("orcl", "Secr3t-orcl");
  auto nopwd = database("nopwd", "x", false);
  // The rows show the order: connect name, password file, password, then user. With both user and
  // password empty the password's message comes out, so that check is earlier. The last row passes
  // with a password that is not the database's own, since no logon is made at this point.
  struct {
    const char* db;
    const char* user;
    const char* password;
    std::string out;
  } cases[] = {
      {"", "system", "p", message_text("ER01478")},
      {"nopwd", "system", "p", ""},
      {"orcl", "system", "", message_text("ER01479")},
      {"orcl", "", "", message_text("ER01479")},
      {"orcl", "", "p", message_text("ER01480")},
      {"orcl", "system", "p", ""},
  };
  message_c missing("ER01491");
  missing << "nopwd";
  // This message carries the database name, so its text is filled in after the table is built.
  cases[1].out = missing.text();
  for (const auto& c : cases) {
    Oracle_discovery_c d;
    utl_stream_c out;
    // The result is true exactly when no message is expected, and out must then be empty.
    EXPECT_EQ(d.is_conection_data_valid(c.db, c.user, c.password, out), c.out.empty()) << c.db << c.user;
    EXPECT_EQ(std::string(out.c_str()), c.out) << c.db << c.user;
  }
  // A home with the password file but no client library: the missing
  // client's message of a 64-bit or a 32-bit host.
  std::remove((home_host() + "/BIN/oci.dll").c_str());
  for (const bool wide : {true, false}) {
    plat::reg_set_64bit_system(wide);
    // A 32-bit host reads a different registry view, so the home is registered again for the
    // second round; otherwise the missing registration would be tested instead of the missing
    // library.
    if (!wide) installed("SOFTWARE\\ORACLE", false);
    Oracle_discovery_c d;
    utl_stream_c out;
    EXPECT_FALSE(d.is_conection_data_valid("orcl", "system", "p", out));
    EXPECT_EQ(std::string(out.c_str()), message_text(wide ? "ER02033" : "ER01477"));
  }
  plat::reg_set_64bit_system(true);
  // The record's checks only.
  ora_inst_s r("orcl");
  utl_stream_c out;
  Oracle_discovery_c d;
  EXPECT_FALSE(d.is_conection_data_valid(r, out));
  EXPECT_EQ(std::string(out.c_str()), message_text("ER01478"));
  r.service_name = "orcl";
  r.user_name = "system";
  EXPECT_FALSE(d.is_conection_data_valid(r, out));
  EXPECT_EQ(std::string(out.c_str()), message_text("ER01479"));
  r.password = "p";
  r.user_name.clear();
  EXPECT_FALSE(d.is_conection_data_valid(r, out));
  EXPECT_EQ(std::string(out.c_str()), message_text("ER01480"));
}

TEST_F(oracle_connection, AFailedSimpleLogonTriesTheSessionLogon) {
  installed();
  auto orcl = database("orcl", "Secr3t-orcl");
  Oracle_discovery_c d;
  utl_stream_c out;
  ASSERT_TRUE(d.is_conection_data_valid("orcl", "system", "Secr3t-orcl", out));
  // Checked twice, the discoverer still holds one use of the client.
  ASSERT_TRUE(d.is_conection_data_valid("orcl", "system", "Secr3t-orcl", out));
  // A second load without a matching release would leave the count at 2 and keep the client
  // library loaded after the discoverer is gone.
  EXPECT_EQ(woci_wrapper_c::users(), 1);
  {
    trace_capture_c trace;
    // Both logons fail here. The null result comes with a message holding the connect name, the
    // user and the server's error, while the password must stay out of the trace.
    EXPECT_EQ(d.open_connection_for_db("system", "wrong-Pw9", "orcl", out), nullptr);
    EXPECT_FALSE(trace.holds("wrong-Pw9"));
  }
  message_c m("ER01482");
  m << "orcl" << "system" << "ORA-01017: invalid username/password; logon denied";
  EXPECT_EQ(std::string(out.c_str()), m.text());
  // Only the simple logon fails: the session logon connects, out emptied.
  ASSERT_TRUE(orcl->add_fault("OCILogon", 12170, "ORA-12170: TNS:Connect timeout occurred", 1));
  std::unique_ptr<woci_connection_c> c(d.open_connection_for_db("system", "Secr3t-orcl", "host/orcl", out));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->is_connected());
  EXPECT_STREQ(out.c_str(), "");
  // An unknown connect name.
  EXPECT_EQ(d.open_connection_for_db("system", "Secr3t-orcl", "nosuch", out), nullptr);
  EXPECT_NE(std::string(out.c_str()).find("ORA-12154"), std::string::npos);
}

// ---------------------------------------------------------------- model

class oracle_model : public oracle_world {
 protected:
  // The database read through a fresh simple logon.
  std::unique_ptr<ora_db_c> read(const char* sid, bool expect_ok = true) {
    bool found = false;
    utl_stream_c h, b;
    EXPECT_TRUE(woci_wrapper_c::load_wocilib(sid, found, h, b));
    // The manager is local and the client's use is released before returning, yet the tests go on
    // querying through the returned model. The connection handed to initiate() must therefore stay
    // usable after this function ends.
    ora_db_manager_c m;
    woci_connection_c* c = m.create_connection("system", "pw", sid, 1, true);
    EXPECT_NE(c, nullptr) << m.get_last_error();
    auto db = std::make_unique<ora_db_c>(0, sid);
    EXPECT_EQ(db->initiate(c), expect_ok) << db->get_last_error();
    woci_wrapper_c::release_wocilib();
    return db;
  }
};

TEST_F(oracle_model, TheDatabaseIsReadFromItsViewsWithBoundValues) {
  installed();
  auto orcl = database("orcl", "pw");
  auto db = read("orcl");
  EXPECT_STREQ(db->get_instance_name(), "orcl");
  EXPECT_EQ(db->get_db_block_size(), 8192);
  ASSERT_EQ(db->get_ctl_count(), 2u);
  // Control files are numbered by their position from 0.
  EXPECT_EQ((*db->get_ctl_list())[0]->get_id(), 0);
  EXPECT_STREQ((*db->get_ctl_list())[0]->get_path(), "C:\\oradata\\orcl\\control01.ctl");
  EXPECT_EQ((*db->get_ctl_list())[1]->get_id(), 1);
  EXPECT_STREQ((*db->get_ctl_list())[1]->get_path(), "C:\\oradata\\orcl\\control02.ctl");
  EXPECT_EQ(db->get_log_count(), 2u);
  ASSERT_EQ(db->get_tbs_count(), 5u);
  ora_db_common_c& temp = *(*db->get_tbs_list())[3];
  EXPECT_TRUE(temp.is_temporary());
  EXPECT_EQ(temp.get_file_list()->size(), 1u);
  EXPECT_TRUE((*temp.get_file_list())[0]->is_temporary());
  // A tablespace carries its own block size: 16384 here against the database's 8192, so the
  // database value cannot stand in for it.
  EXPECT_EQ((*db->get_tbs_list())[4]->get_block_size(), 16384u);
  EXPECT_EQ((*db->get_tbs_list())[4]->get_file_list()->size(), 2u);
  EXPECT_FALSE(db->is_archivelog());
  EXPECT_EQ(db->get_arch_count(), 0u);
  // The caller owns the returned list; a null pointer would mean that the query failed.
  std::unique_ptr<ora_db_list_t> all = db->get_all_data_files();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->size(), 5u);
  // Every text as sent, with the values bound to its names.
  std::string log;
  for (const auto& l : orcl->log()) log += l + "\n";
  expect_golden("oracle_statements.txt", log);
}

TEST_F(oracle_model, ArchivingAndFlashbackFollowTheirExactModes) {
  installed();
  // These three directories decide the cases below, because a destination counts only if it exists
  // on disk; C:/oradata/missing is deliberately not made.
  plat::make_dirs(host("oracle/fra/ORCL/ARCHIVELOG"));
  plat::make_dirs(host("oracle/fra/ORCL/FLASHBACK"));
  plat::make_dirs(host("oradata/arch1"));
  struct {
    const char* what;
    const char* modes;
    const char* dests;
    size_t arch;
    int32_t first_id;
    bool archivelog, flashback;
  } cases[] = {
      {"noarchivelog reads no destination", "('NOARCHIVELOG', 'YES')", "(1, 'C:/oradata/arch1', 'PRIMARY')", 0, 0,
       false, true},
      {"lower-case modes set nothing", "('archivelog', 'yes')", "(1, 'C:/oradata/arch1', 'PRIMARY')", 0, 0, false,
       false},
      {"existing destinations only", "('ARCHIVELOG', 'NO')",
       "(3, 'C:/oradata/missing', 'PRIMARY'), (4, 'C:/oradata/arch1', 'PRIMARY'), (5, 'C:/oradata/arch1', 'STANDBY')",
       1, 4, true, false},
      {"the recovery area's archive folder", "('ARCHIVELOG', 'YES')", "(3, 'C:/oradata/missing', 'PRIMARY')", 1, 1,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto orcl = database("orcl", "pw");
    ASSERT_TRUE(orcl->exec(std::string("delete from v_database; insert into v_database values") + c.modes +
                           "; delete from v_archive_dest; insert into v_archive_dest values" + c.dests +
                           "; delete from v_parameter where name = 'db_recovery_file_dest';"
                           " insert into v_parameter values('db_recovery_file_dest', 'C:\\oracle\\fra');"));
    auto db = read("orcl");
    EXPECT_EQ(db->is_archivelog(), c.archivelog);
    EXPECT_EQ(db->is_flashback_on(), c.flashback);
    ASSERT_EQ(db->get_arch_count(), c.arch);
    if (c.arch) EXPECT_EQ((*db->get_arch_list())[0]->get_id(), c.first_id);
    if (c.flashback) {
      ASSERT_NE(db->get_flashback(), nullptr);
      // The path is the recovery area's parameter with forward slashes, then the database name in
      // capitals and FLASHBACK.
      EXPECT_STREQ(db->get_flashback()->get_path(), "C:/oracle/fra/ORCL/FLASHBACK");
    }
    // The catalogue is closed before its file is deleted, so the next case starts from a new
    // database instead of this one's altered rows.
    orcl.reset();
    std::remove(ocisim::database_file(home_host(), "orcl").c_str());
  }
}

TEST_F(oracle_model, AFailingStepLeavesItsTextAndTheOtherStepsRun) {
  installed();
  auto orcl = database("orcl", "pw");
  // The failure makes initiate() return false and leaves no tablespaces, but log and control files
  // are still read. The error text must survive those later steps.
  ASSERT_TRUE(orcl->add_fault(ora_db_n::tbs_attributes_query, 1031, "ORA-01031: insufficient privileges", -1));
  auto db = read("orcl", false);
  EXPECT_EQ(db->get_tbs_count(), 0u);
  EXPECT_STREQ(db->get_last_error(), "Unable to set tablespace attributes: ORA-01031: insufficient privileges");
  EXPECT_EQ(db->get_log_count(), 2u);
  EXPECT_EQ(db->get_ctl_count(), 2u);
  // This fault is added after the model was read, so it strikes the separate query of
  // get_all_data_files(). The result is null and the new error replaces the earlier one.
  ASSERT_TRUE(orcl->add_fault(ora_db_n::all_data_files_query, 942, "ORA-00942: table or view does not exist", -1));
  EXPECT_EQ(db->get_all_data_files(), nullptr);
  message_c m("SF00175");
  m << "ORA-00942: table or view does not exist";
  EXPECT_STREQ(db->get_last_error(), m.text());
  ora_db_c none(1, "x");
  // A null connection is refused with its own message instead of being used.
  EXPECT_FALSE(none.initiate(nullptr));
  EXPECT_EQ(std::string(none.get_last_error()), message_text("SF00176"));
}
