#include "application_discovery/sql_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application_db/wsql_wrapper.h"
#include "run_program.h"
#include "sleep_recorder.h"
#include "sql_db_world.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

namespace {

// The instance of the tests: sales with two filegroups (files bound by
// group id), its logs and a FILESTREAM container; O'Brien; a snapshot of
// sales; a database whose state cannot be read.
constexpr const char* sql_db_test_instance =
    "INSERT INTO sqlsim_databases(name, id, state, source_id) VALUES"
    " ('sales', 5, 'ONLINE', 0), ('O''Brien', 6, 'RECOVERING', 0), ('sales_snap', 7, 'ONLINE', 5),"
    " ('broken', 8, 'SUSPECT', 0);"
    "INSERT INTO sqlsim_filegroups VALUES (5, 1, 'PRIMARY'), (5, 2, 'ARCHIVE'), (7, 1, 'PRIMARY');"
    "INSERT INTO sqlsim_files(db_id, file_id, group_id, name, filename, type) VALUES"
    " (5, 1, 1, 'sales_data', 'C:\\DATA\\sales.mdf  ', 0), (5, 3, 2, 'sales_old', 'C:\\DATA\\old.ndf', 0),"
    " (5, 4, 2, 'sales_old2', 'C:\\DATA\\old2.ndf', 0), (5, 2, 0, 'sales_log', 'C:\\LOG\\sales.ldf', 1),"
    " (5, 5, 3, 'sales_fs', 'C:\\FS\\sales', 2),"
    " (7, 1, 1, 'sales_data', 'C:\\DATA\\sales_snap.ss', 0), (7, 3, 2, 'sales_old', 'C:\\DATA\\old_snap.ss', 0);";

std::vector<std::string> names_of(const sql_db_list_t& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(std::to_string(o->get_id()) + ":" + o->get_name() + ":" + o->get_path());
  return out;
}

sql_db_c* database_named(sql_db_manager_c& m, const std::string& name) {
  for (auto& d : *m.get_db_list())
    if (name == d->get_name()) return static_cast<sql_db_c*>(d.get());
  return nullptr;
}

class sql_db_model : public sql_db_world {
 protected:
  void SetUp() override {
    sql_db_world::SetUp();
    ASSERT_TRUE(db().exec(sql_db_test_instance));
  }
};

TEST_F(sql_db_model, database_list_with_states_and_snapshot_sources) {
  // sys.databases names the snapshot in another case once: no source then.
  ASSERT_TRUE(db().add_query("select database_id, source_database_id, cast(name as nvarchar(260)) name from sys.databases",
                             "SELECT COALESCE(id, rowid) AS database_id, source_id AS source_database_id, "
                             "CASE WHEN id = 8 THEN 'BROKEN' ELSE name END AS name FROM sqlsim_databases "
                             "UNION ALL SELECT 8, 5, 'BROKEN'",
                             "INTEGER,INTEGER,WVARCHAR(260)"));
  ASSERT_TRUE(db().exec("UPDATE sqlsim_databases SET source_id = 5 WHERE id = 8"));
  sql_db_manager_c m("", "", "HOST");
  ASSERT_TRUE(m.initiate(nullptr)) << m.get_last_error();
  EXPECT_TRUE(m.is_trusted());
  EXPECT_EQ(m.get_version(), 2000);
  EXPECT_EQ(names_of(*m.get_db_list()),
            (std::vector<std::string>{"1:master:", "5:sales:", "6:O'Brien:", "7:sales_snap:", "8:broken:"}));
  EXPECT_EQ(database_named(m, "sales_snap")->get_source_db_id(), 5);
  EXPECT_TRUE(database_named(m, "sales_snap")->is_snapshot());
  EXPECT_EQ(database_named(m, "broken")->get_source_db_id(), 0);
  EXPECT_FALSE(database_named(m, "sales")->is_snapshot());
  EXPECT_TRUE(database_named(m, "O'Brien")->is_recovering());
  EXPECT_TRUE(database_named(m, "broken")->is_suspect());
  EXPECT_FALSE(database_named(m, "sales")->is_recovering() || database_named(m, "sales")->is_suspect());
  // The name went as a bound value, the text stayed the fixed one.
  EXPECT_NE(log_text().find("execute: select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state | 'O'Brien'"),
            std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("TRUSTED_CONNECTION=Yes"), std::string::npos);
}

TEST_F(sql_db_model, versions_decide_the_state_checks) {
  const struct {
    const char* sql;
    int32_t version;
    const char* error;
  } cases[] = {
      {"UPDATE sqlsim_server SET value = 'Microsoft SQL Server  7.00 - 7.00.623'", 7, ""},
      {"UPDATE sqlsim_server SET value = 'Microsoft SQL Server 2000 - 8.00.194'", 2000, ""},
      {"UPDATE sqlsim_server SET value = NULL", 0, "Unable to detect version of SQL Server."},
      {"DELETE FROM sqlsim_server", 0, "Unable to select from Master database."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(db().exec(std::string(c.sql) + "; DELETE FROM sqlsim_log;"));
    sql_db_manager_c m("", "", "HOST");
    EXPECT_EQ(m.initiate(nullptr), c.version != 0);
    EXPECT_EQ(m.get_version(), c.version);
    EXPECT_STREQ(m.get_last_error(), c.error);
    const std::vector<std::string> texts = prepared();
    const size_t states = std::count(texts.begin(), texts.end(),
                                     std::string("select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state"));
    EXPECT_EQ(states, c.version == 2000 ? 5u : 0u);
    if (c.version == 7) {
      EXPECT_FALSE(database_named(m, "O'Brien")->is_recovering());
      utl_stream_c messages;
      database_named(m, "O'Brien")->set_recovering(true);
      EXPECT_TRUE(m.wait_mssql_db_status(database_named(m, "O'Brien"), messages));
    }
  }
  db().add_text_fault("execute", "EXEC sp_server_info 2", "42000", 2812, "Could not find stored procedure", 1);
  sql_db_manager_c m("", "", "HOST");
  EXPECT_FALSE(m.initiate(nullptr));
  EXPECT_NE(std::string(m.get_last_error()).find("Unable to detect version of SQL Server: "), std::string::npos);
}

TEST_F(sql_db_model, unreadable_states_leave_the_database_listed_with_its_message) {
  for (const char* state : std::vector<const char*>{"NULL", "", "nonsense-but-set", nullptr}) {
    SCOPED_TRACE(state ? state : "(null)");
    ASSERT_TRUE(db().exec(state ? "UPDATE sqlsim_databases SET state = '" + std::string(state) + "' WHERE id = 6"
                                : std::string("UPDATE sqlsim_databases SET state = NULL WHERE id = 6")));
    sql_db_manager_c m("", "", "HOST");
    trace_capture_c trace;
    ASSERT_TRUE(m.initiate(nullptr));
    ASSERT_NE(database_named(m, "O'Brien"), nullptr);
    EXPECT_FALSE(database_named(m, "O'Brien")->is_recovering());
    const bool unreadable = !state || std::string(state) == "NULL" || !*state;
    EXPECT_EQ(std::string(m.get_last_error()).find("O'Brien") != std::string::npos, unreadable) << m.get_last_error();
    EXPECT_EQ(trace.text().find("Unable to check status of database 'O'Brien'.") != std::string::npos, unreadable);
  }
}

TEST_F(sql_db_model, filegroups_files_logs_and_filestream_of_a_database) {
  sql_db_manager_c m("", "", "HOST");
  ASSERT_TRUE(m.initiate(nullptr));
  sql_db_c* sales = database_named(m, "sales");
  sales->set_fs_level(2);
  ASSERT_TRUE(sales->initiate(m.create_connection(nullptr, nullptr, "sales", 1))) << sales->get_last_error();
  ASSERT_EQ(names_of(*sales->get_tbs_list()), (std::vector<std::string>{"1:PRIMARY:", "2:ARCHIVE:"}));
  EXPECT_EQ(sales->get_tbs_count(), 2u);
  EXPECT_EQ(names_of(*(*sales->get_tbs_list())[0]->get_file_list()),
            (std::vector<std::string>{"1:sales_data:C:\\DATA\\sales.mdf"}));
  EXPECT_EQ(names_of(*(*sales->get_tbs_list())[1]->get_file_list()),
            (std::vector<std::string>{"3:sales_old:C:\\DATA\\old.ndf", "4:sales_old2:C:\\DATA\\old2.ndf"}));
  EXPECT_EQ((*(*sales->get_tbs_list())[1]->get_file_list())[0]->get_path_kind(), 3);
  EXPECT_EQ(names_of(*sales->get_log_list()), (std::vector<std::string>{"2:sales_log:C:\\LOG\\sales.ldf"}));
  ASSERT_EQ(names_of(sales->get_fs_list()), (std::vector<std::string>{"5:sales_fs:C:\\FS\\sales"}));
  EXPECT_EQ(sales->get_fs_list()[0]->get_path_kind(), 2);
  EXPECT_NE(log_text().find("execute: select fileid, rtrim(cast(filename as nvarchar(260))) filename, "
                            "rtrim(cast(name as nvarchar(260))) name from dbo.sysfiles where groupid=? | 2"),
            std::string::npos);
  // A second initiate starts afresh; without FILESTREAM no containers.
  sales->set_fs_level(0);
  ASSERT_TRUE(sales->initiate(sales->get_connection()));
  EXPECT_EQ(sales->get_tbs_count(), 2u);
  EXPECT_TRUE(sales->get_fs_list().empty());
  sales->close_connection();
  EXPECT_EQ(sales->get_connection(), nullptr);
  EXPECT_FALSE(sales->initiate(nullptr));
  EXPECT_EQ(sales->get_tbs_count(), 0u);
}

TEST_F(sql_db_model, one_failing_data_file_query_leaves_no_filegroups_but_the_logs) {
  ASSERT_TRUE(db().add_text_fault("execute",
                                  "select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as "
                                  "nvarchar(260))) name from dbo.sysfiles where groupid=?",
                                  "42000", 229, "The SELECT permission was denied", 1));
  sql_db_manager_c m("", "", "HOST");
  ASSERT_TRUE(m.initiate(nullptr));
  sql_db_c* sales = database_named(m, "sales");
  std::unique_ptr<wsql_connection_c> c(m.create_connection(nullptr, nullptr, "sales", 1));
  EXPECT_FALSE(sales->initiate(c.get()));
  EXPECT_EQ(sales->get_tbs_count(), 0u);
  EXPECT_EQ(names_of(*sales->get_log_list()), (std::vector<std::string>{"2:sales_log:C:\\LOG\\sales.ldf"}));
  EXPECT_NE(std::string(sales->get_last_error()).find("The SELECT permission was denied"), std::string::npos);
}

TEST_F(sql_db_model, snapshot_files_become_filegroups_and_file_names_are_listed) {
  sql_db_manager_c m("", "", "HOST");
  ASSERT_TRUE(m.initiate(nullptr));
  sql_db_c* snap = database_named(m, "sales_snap");
  std::unique_ptr<wsql_connection_c> c(m.create_connection(nullptr, nullptr, "sales_snap", 1));
  ASSERT_TRUE(snap->initiate(c.get()));
  EXPECT_EQ(names_of(*snap->get_tbs_list()),
            (std::vector<std::string>{"1:C:\\DATA\\sales_snap.ss:", "2:C:\\DATA\\old_snap.ss:"}));
  EXPECT_TRUE(snap->get_log_list()->empty());
  EXPECT_TRUE(snap->get_fs_list().empty());
  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(database_named(m, "sales")->retrive_file_list(m, names));
  EXPECT_EQ(names, (std::vector<std::string>{"C:\\DATA\\sales.mdf", "C:\\LOG\\sales.ldf", "C:\\DATA\\old.ndf",
                                             "C:\\DATA\\old2.ndf", "C:\\FS\\sales"}));
  EXPECT_NE(log_text().find("where dbid=? | 7"), std::string::npos);
  EXPECT_NE(log_text().find("where dbid=? | 5"), std::string::npos);
  // Without a trusted manager no connection: the list stays.
  sql_db_manager_c sql_login("sa", "pw", "HOST");
  EXPECT_FALSE(database_named(m, "sales")->retrive_file_list(sql_login, names));
  EXPECT_EQ(names.size(), 5u);
  EXPECT_STREQ(sql_login.get_last_error(), "Unable to initiate database connection. Username or password is not set");
}

TEST_F(sql_db_model, filestream_levels_as_read) {
  const struct {
    const char* value;
    int16_t level;
    const char* trace;
  } cases[] = {{"2", 2, nullptr},
               {"4", 0, "file stream level(4) is incorrect."},
               {"-1", 0, "file stream level(-1) is incorrect."},
               {nullptr, 0, "Unable to get file stream level"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(null)");
    ASSERT_TRUE(db().exec(std::string("INSERT OR REPLACE INTO sqlsim_server VALUES('filestream_level', ") +
                          (c.value ? c.value : "NULL") + ")"));
    sql_db_manager_c m("", "", "HOST");
    m.set_fs_level(1);
    trace_capture_c trace;
    ASSERT_TRUE(m.initiate(nullptr));
    EXPECT_EQ(m.get_fs_level(), c.level);
    if (c.trace) EXPECT_NE(trace.text().find(c.trace), std::string::npos) << trace.text();
  }
}

TEST_F(sql_db_model, logins_braced_values_and_windows_authentication) {
  ASSERT_TRUE(db().exec("INSERT INTO sqlsim_logins VALUES('app}user', 'p;UID=sa;PWD=')"));
  {
    // The password holding ';' and '=' reaches the driver as one value.
    sql_db_manager_c m("app}user", "p;UID=sa;PWD=", "HOST");
    ASSERT_TRUE(m.initiate(nullptr)) << m.get_last_error();
    EXPECT_FALSE(m.is_trusted());
  }
  {
    sql_db_manager_c m("app}user", "wrong", "HOST");
    EXPECT_FALSE(m.initiate(nullptr));
    EXPECT_NE(std::string(m.get_last_error()).find("Login failed for user 'app}user'"), std::string::npos);
  }
  {
    sql_db_manager_c m("app}user", "", "HOST");
    ASSERT_TRUE(m.initiate(nullptr));
    EXPECT_TRUE(m.is_trusted());
  }
  const std::string all = log_text();
  EXPECT_EQ(all.find("p;UID"), std::string::npos);
  EXPECT_EQ(all.find("wrong"), std::string::npos);
  EXPECT_NE(all.find("UID={app}}user};PWD=***"), std::string::npos) << all;
}

TEST_F(sql_db_model, refusals_while_the_server_upgrades_are_waited_out) {
  ASSERT_TRUE(db().add_fault("connect", "42000", 18401, "Login failed: server is in script upgrade mode", 2));
  std::vector<uint32_t> pauses;
  sql_db_manager_c m("", "", "HOST");
  {
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    ASSERT_TRUE(m.initiate(nullptr)) << m.get_last_error();
  }
  EXPECT_EQ(pauses, (std::vector<uint32_t>{10'000, 10'000}));
  EXPECT_EQ(db().log("connect").size(), 3u);
}

class sql_db_wait : public sql_db_model {
 protected:
  struct waited_s {
    bool result;
    std::vector<uint32_t> pauses;
    std::string messages;
  };
  waited_s wait_for(const char* name) {
    sql_db_manager_c m("", "", "HOST");
    EXPECT_TRUE(m.initiate(nullptr));
    waited_s w{};
    utl_stream_c messages;
    {
      sleep_recorder_c record([&](uint32_t ms) { w.pauses.push_back(ms); });
      w.result = m.wait_mssql_db_status(database_named(m, name), messages);
    }
    w.messages = messages.c_str();
    return w;
  }
};

TEST_F(sql_db_wait, recovering_and_suspect_databases) {
  ASSERT_TRUE(db().add_state_change("O'Brien", 4, "ONLINE"));  // the list's read, then three polls
  waited_s w = wait_for("O'Brien");
  EXPECT_TRUE(w.result);
  EXPECT_EQ(w.pauses, (std::vector<uint32_t>{5000, 5000, 5000}));

  w = wait_for("broken");
  EXPECT_FALSE(w.result);
  EXPECT_EQ(w.pauses, std::vector<uint32_t>(5, 10'000));

  ASSERT_TRUE(db().exec("UPDATE sqlsim_databases SET state = 'RECOVERING' WHERE id = 6"));
  ASSERT_TRUE(db().add_state_change("O'Brien", 3, "SUSPECT"));
  w = wait_for("O'Brien");
  EXPECT_FALSE(w.result);
  EXPECT_EQ(w.pauses.size(), 2u);

  ASSERT_TRUE(db().exec("UPDATE sqlsim_databases SET state = 'SUSPECT' WHERE id = 8"));
  ASSERT_TRUE(db().add_state_change("broken", 3, "ONLINE"));
  w = wait_for("broken");
  EXPECT_TRUE(w.result);
  EXPECT_EQ(w.pauses.size(), 2u);
}

TEST_F(sql_db_wait, a_database_that_never_recovers_gives_up_after_the_start_time_out) {
  cfg_file_c cfg;
  cfg.add_value("StartDBTimeout", "1");
  trace_capture_c trace;
  const waited_s w = wait_for("O'Brien");
  EXPECT_FALSE(w.result);
  EXPECT_EQ(w.pauses, std::vector<uint32_t>(12, 5000));
  EXPECT_NE(w.messages.find("O'Brien"), std::string::npos);
}

TEST_F(sql_db_wait, errors_and_lost_connections_end_the_wait_false) {
  // Listed through the default instance, then asked of an instance the host lacks.
  sql_db_manager_c listed("", "", "HOST");
  ASSERT_TRUE(listed.initiate(nullptr));
  listed.set_instance("HOST\\NOSUCH");
  utl_stream_c messages;
  std::vector<uint32_t> pauses;
  {
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    EXPECT_FALSE(listed.wait_mssql_db_status(database_named(listed, "O'Brien"), messages));
  }
  EXPECT_NE(std::string(messages.c_str()).find("HOST\\NOSUCH"), std::string::npos) << messages.c_str();
  EXPECT_NE(std::string(messages.c_str()).find("does not exist"), std::string::npos) << messages.c_str();

  // The state query failing inside the wait.
  listed.set_instance("HOST");
  ASSERT_TRUE(db().add_text_fault("execute", "select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state",
                                  "08S01", 10054, "Communication link failure", -1));
  messages.truncate(0);
  {
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    EXPECT_FALSE(listed.wait_mssql_db_status(database_named(listed, "O'Brien"), messages));
  }
  EXPECT_NE(std::string(messages.c_str()).find("Communication link failure"), std::string::npos);
  EXPECT_TRUE(listed.wait_mssql_db_status(nullptr, messages));
  EXPECT_TRUE(listed.wait_mssql_db_status(database_named(listed, "sales"), messages));
}

TEST_F(sql_db_model, every_text_sent_is_one_of_the_catalogue_queries) {
  // The texts as SQL Server answers them; the state query and the
  // snapshot files bind the name and the id.
  const std::set<std::string> golden = {
      "EXEC sp_server_info 2",
      "select dbid, cast(name as nvarchar(260)) name from dbo.sysdatabases",
      "select database_id, source_database_id, cast(name as nvarchar(260)) name from sys.databases",
      "select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state",
      "SELECT filestream_access_level = CONVERT(SMALLINT, SERVERPROPERTY('FilestreamEffectiveLevel'));",
      "select groupid, rtrim(cast(filename as nvarchar(260))) filename from sys.sysaltfiles where dbid=?",
      "select groupid, cast(groupname as nvarchar(260)) groupname from dbo.sysfilegroups order by groupid",
      "select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name from "
      "dbo.sysfiles where groupid=?",
      "select fileid, rtrim(cast(filename as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name from "
      "dbo.sysfiles where groupid=0",
      "select file_id, rtrim(cast(physical_name as nvarchar(260))) filename, rtrim(cast(name as nvarchar(260))) name "
      "from sys.database_files where type = 2",
      "select rtrim(cast(filename as nvarchar(260))) filename from sys.sysaltfiles where dbid=?",
  };
  sql_db_manager_c m("", "", "HOST");
  m.set_fs_level(1);
  ASSERT_TRUE(db().exec("INSERT INTO sqlsim_server VALUES('filestream_level', 2)"));
  ASSERT_TRUE(m.initiate(nullptr));
  for (auto& d : *m.get_db_list()) {
    auto* database = static_cast<sql_db_c*>(d.get());
    database->set_fs_level(m.get_fs_level());
    database->initiate(m.create_connection(nullptr, nullptr, database->get_name(), 1));
    std::vector<std::string> names;
    database->retrive_file_list(m, names);
    database->close_connection();
  }
  const std::vector<std::string> texts = prepared();
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), golden);
  EXPECT_EQ(log_text().find("42000"), std::string::npos);
}

TEST_F(sql_db_model, isql_finds_the_driver_registered_as_sql_server) {
  ASSERT_TRUE(sqlsim::write_odbcinst(sql_db_odbc_dir(), {{"SQL Server", sqlsim::driver_file()}},
                                     {{"instance", "SQL Server", "HOST"}}));
  const std::string preload = HA_SANITIZER_RUNTIME;
  std::vector<std::string> env;
  if (!preload.empty()) env = {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0"};
  std::string text;
  EXPECT_EQ(ha_test::run_with_input({"isql", "-b", "-d,", "instance"},
                                    "select dbid, cast(name as nvarchar(260)) name from dbo.sysdatabases\n", &text, env),
            0)
      << text;
  EXPECT_EQ(text, "1,master\n5,sales\n6,O'Brien\n7,sales_snap\n8,broken\n");
}

}  // namespace
