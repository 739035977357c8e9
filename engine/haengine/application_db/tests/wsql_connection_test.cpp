// Connecting through unixODBC to the project's driver: checks before any
// driver call, the retries while the server upgrades, the composed
// connection string and the data-source form, transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "application_db/wsql_wrapper.h"
#include "reg_value_fixture.h"
#include "sleep_recorder.h"
#include "utl/config.h"
#include "trace_capture_scope.h"
#include "wsql_world.h"

namespace {

using wsql_connection = wsql_world;

TEST_F(wsql_connection, refused_before_any_driver_call) {
  struct case_s {
    const char* user;
    const char* password;
    const char* database;
    const char* server;
    bool trusted;
    const char* error;
  } cases[] = {
      {"sa", "", "master", "(local)", false,
       "Unable to initiate database connection. Username or password is not set"},
      {"", "pw", "master", "(local)", false,
       "Unable to initiate database connection. Username or password is not set"},
      {"", "", "master", "", true, "Unable to initiate database connection. Connection string is not set"},
      {"", "", "", "(local)", true, "Unable to initiate database connection. Connection string is not set"},
  };
  for (const case_s& c : cases) {
    wsql_connection_c conn(c.user, c.password, c.database, c.server, "", c.trusted, true);
    EXPECT_FALSE(conn.initiate());
    EXPECT_STREQ(conn.get_last_error(), c.error);
    EXPECT_FALSE(conn.is_connected());
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(wsql_connection, retries_only_while_the_server_upgrades) {
  struct case_s {
    const char* state;
    int32_t native;
    int32_t remaining;
    bool connected;
    size_t attempts;
    int32_t code;
  } cases[] = {
      {"42000", 18401, -1, false, 11, 18401},  // upgrading all along
      {"42000", 18401, 2, true, 3, 0},         // upgraded after two refusals
      {"28000", 18456, -1, false, 1, 18456},   // any other error ends at once
      {"01000", 5701, -1, true, 1, 0},         // a warning connects
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.native);
    ASSERT_TRUE(db().exec("DELETE FROM sqlsim_faults; DELETE FROM sqlsim_log;"));
    ASSERT_TRUE(db().add_fault("connect", c.state, c.native, "scripted refusal", c.remaining));
    std::vector<uint32_t> pauses;
    {
      sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
      wsql_connection_c conn("", "", "master", "(local)", "", true, true);
      EXPECT_EQ(conn.initiate(), c.connected);
      EXPECT_EQ(conn.get_last_error_code(), c.code);
      if (!c.connected) EXPECT_NE(std::string(conn.get_last_error()).find("scripted refusal"), std::string::npos);
    }
    EXPECT_EQ(connects(), c.attempts);
    EXPECT_EQ(pauses, std::vector<uint32_t>(c.attempts - 1, 10'000u));
  }
}

TEST_F(wsql_connection, named_instance_string_keeps_values_inside_and_the_password_out) {
  sqlsim::catalogue_c sales("SALES");
  ASSERT_TRUE(sales.ok());
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\SALES\\MSSQLServer\\SuperSocketNetLib\\Tcp",
                               u"TcpPort", plat::REG_SZ, u"1500", 10));
  const char* password = "s3cret;Trusted_Connection=No";
  trace_capture_c trace;
  {
    wsql_connection_c conn("app;DATABASE=evil", password, "sales{db}", "ignored", "SRV1\\SALES", false, true);
    ASSERT_TRUE(conn.initiate()) << conn.get_last_error();
    EXPECT_STREQ(conn.get_last_error(), "");
  }
  const std::vector<std::string> log = sales.log("connect");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "connect: DRIVER={SQL Server};SERVER=SRV1\\SALES;UID={app;DATABASE=evil};PWD=***;"
            "DATABASE={sales{db}}};ADDRESS=SRV1\\SALES,1500 timeout=30");
  EXPECT_EQ(trace.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(connects(), 0u);  // the default instance was not asked
}

TEST_F(wsql_connection, login_timeout_from_the_configuration_and_instances_the_host_lacks) {
  {
    cfg_file_c cfg;
    cfg.add_value("SQLLoginTimeout", "7");
    wsql_connection_c conn("", "", "master", "(local)", "", true, true);
    ASSERT_TRUE(conn.initiate());
  }
  EXPECT_EQ(db().log("connect").back().substr(db().log("connect").back().size() - 9), "timeout=7");
  // Instance names the driver cannot have a catalogue for name no file.
  for (const char* designation : {"SRV1\\NOSUCH", "SRV1\\..\\..\\MSSQLSERVER", "SRV1\\a/b", "SRV1\\"}) {
    wsql_connection_c conn("", "", "master", "(local)", designation, true, true);
    EXPECT_FALSE(conn.initiate()) << designation;
    EXPECT_NE(std::string(conn.get_last_error()).find("does not exist"), std::string::npos);
  }
  EXPECT_EQ(connects(), 1u);
}

TEST(wsql_texts, names_and_connection_values_quoted) {
  struct case_s {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"plain", "[plain]", "plain"},
      {"a]b", "[a]]b]", "a]b"},
      {"x;UID=sa", "[x;UID=sa]", "{x;UID=sa}"},
      {"{b}", "[{b}]", "{{b}}}"},
      {" lead", "[ lead]", "{ lead}"},
      {"", "[]", ""},
  };
  for (const case_s& c : cases) {
    EXPECT_EQ(wsql_n::quote_name(c.text), c.name);
    EXPECT_EQ(wsql_n::conn_value(c.text), c.value);
  }
}

TEST_F(wsql_connection, data_source_of_odbc_ini_connects_with_sqlconnect) {
  sqlsim::catalogue_c sales("SALES");
  wsql_connection_c conn("reader", "pw", "", "", "", false, true);
  conn.set_data_source("sales_dsn");
  ASSERT_TRUE(conn.initiate()) << conn.get_last_error();
  EXPECT_EQ(sales.log("connect"), std::vector<std::string>{"connect: DSN=sales_dsn;SERVER=SRV1\\SALES;UID=reader;PWD=*** timeout=30"});

  wsql_connection_c missing("reader", "pw", "", "", "", false, true);
  missing.set_data_source("no_such_dsn");
  EXPECT_FALSE(missing.initiate());
  EXPECT_STRNE(missing.get_last_error(), "");
}

TEST_F(wsql_connection, transactions_commit_roll_back_and_the_end_commits) {
  ASSERT_TRUE(db().exec("CREATE TABLE t(v INTEGER)"));
  ASSERT_TRUE(db().add_query("insert into t values(?)", "INSERT INTO t VALUES(?)"));
  auto insert = [](wsql_connection_c& c, int32_t v) {
    wsql_stmt_c* s = c.create_statement(1);
    s->set_sql_string("insert into t values(?)", true);
    s->set_params_type({wsql_n::param_long});
    s->set_params_values({v});
    s->execute();
    c.close_statement(s);
  };
  {
    wsql_connection_c conn("", "", "master", "(local)", "", true, false);
    ASSERT_TRUE(conn.initiate());
    conn.set_auto_commit(false);
    insert(conn, 1);
    conn.roll_back();
    insert(conn, 2);
    conn.commit();
    insert(conn, 3);  // left open: the connection's end commits it
  }
  ASSERT_TRUE(db().add_query("seen", "SELECT group_concat(v) AS vs FROM (SELECT v FROM t ORDER BY v)", "VARCHAR(20)"));
  {
    wsql_connection_c conn("", "", "master", "(local)", "", true, true);
    ASSERT_TRUE(conn.initiate());
    wsql_stmt_c* s = conn.create_statement(2);
    s->set_sql_string("seen", true);
    s->execute();
    wsql_record_c* r = s->fetch();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ((*r)[1]->get_field_string_value(), "2,3");
  }

  // A commit refused at the end is traced, not lost silently.
  ASSERT_TRUE(db().add_fault("commit", "40001", 1205, "deadlock victim", -1));
  trace_capture_c trace;
  {
    wsql_connection_c failing("", "", "master", "(local)", "", true, false);
    ASSERT_TRUE(failing.initiate());
    failing.set_auto_commit(false);
    EXPECT_THROW(failing.commit(), wsql_exception_c);
  }
  EXPECT_TRUE(trace.holds("Unable to commit the open transaction of database master: "));
  EXPECT_TRUE(trace.holds("deadlock victim"));
}

}  // namespace
