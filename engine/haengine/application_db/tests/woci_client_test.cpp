// The Oracle client over the simulated client library: logons of both forms
// and their warnings, what destruction undoes, the status texts, statements
// and PL/SQL blocks with every parameter type, the handle renewal, the SQL
// trace marker and select statements with typed columns and block fetches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/oci.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "woci_world.h"

namespace {

using woci_client = woci_world;

bool woci_has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}
size_t woci_count(const std::vector<std::string>& lines, const std::string& part) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST_F(woci_client, logon_data_is_checked_before_any_library_call) {
  auto db = installed();
  struct case_s {
    const char *user, *password, *connect, *error;
  } cases[] = {
      {"", "pw", "orcl", "Unable to initiate database connection. Username or password is not set"},
      {"system", "", "orcl", "Unable to initiate database connection. Username or password is not set"},
      {"system", "pw", "", "Unable to initiate database connection. Database connection string is not set"},
  };
  for (const auto& c : cases) {
    ocisim::clear_client_calls(home_host());
    woci_connection_c conn(c.user, c.password, c.connect);
    EXPECT_FALSE(conn.initiate());
    EXPECT_STREQ(conn.get_last_error(), c.error);
    EXPECT_FALSE(conn.initiate2());
    EXPECT_STREQ(conn.get_last_error(), c.error);
    EXPECT_TRUE(calls().empty());
  }
}

TEST_F(woci_client, both_logons_and_what_destruction_undoes_by_state) {
  auto db = installed("orcl", "Secr3t-pw");
  ASSERT_TRUE(db->add_user("scott", "Tiger-pw7"));
  const long before = live_handles();
  struct case_s {
    const char* what;
    const char* user;
    const char* password;
    bool session_logon, ok;
    int32_t state;
    const char* error;              // part of the last error
    std::vector<const char*> undo;  // calls destruction or failure makes
  } cases[] = {
      {"one call", "system", "Secr3t-pw", false, true, 1, "", {"OCILogoff"}},
      {"server and session", "system", "Secr3t-pw", true, true, 3, "", {"OCISessionEnd", "OCIServerDetach"}},
      {"a user without the SYSDBA mark", "scott", "Tiger-pw7", true, false, 0,
       "Error - ORA-01031: insufficient privileges\n.", {"OCIServerDetach"}},
      {"the same user in one call", "scott", "Tiger-pw7", false, true, 1, "", {"OCILogoff"}},
      {"a wrong password", "system", "Wrong-pw9", false, false, 0,
       "Error - ORA-01017: invalid username/password; logon denied\n.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ocisim::clear_client_calls(home_host());
    {
      trace_capture_c trace;
      auto conn = std::make_unique<woci_connection_c>(c.user, c.password, "orcl");
      EXPECT_EQ(c.session_logon ? conn->initiate2() : conn->initiate(), c.ok);
      EXPECT_EQ(conn->is_connected(), c.ok);
      EXPECT_EQ(conn->get_state(), c.state);
      EXPECT_STREQ(conn->get_last_error(), c.error);
      conn.reset();
      EXPECT_FALSE(trace.holds(c.password));
    }
    const auto log = calls();
    for (const char* call : c.undo) EXPECT_TRUE(woci_has(log, call)) << call;
    if (c.session_logon) EXPECT_TRUE(woci_has(log, "mode=2"));  // SYSDBA
    for (const auto& l : log) EXPECT_EQ(l.find(c.password), std::string::npos) << l;
    EXPECT_TRUE(woci_has(log, "password=<redacted>") || woci_has(log, "value=<redacted>"));
    EXPECT_EQ(live_handles(), before);
  }
  woci_connection_c conn("system", "Secr3t-pw", "orcl");
  utl_stream_c s;
  s << "stale";
  conn.get_connection_string(s);
  EXPECT_STREQ(s.c_str(), "system/Secr3t-pw@orcl");
}

TEST_F(woci_client, an_expiring_password_is_a_failed_logon_that_leaves_nothing_open) {
  auto db = installed("orcl", "Secr3t-pw");
  const long before = live_handles();
  const char* expiring = "ORA-28002: the password will expire within 7 days";
  struct case_s {
    const char* call;
    bool session_logon;
    int32_t code;
    const char* text;
    const char* message;
  } cases[] = {
      {"OCILogon", false, 28002, expiring, "ER01492"},
      {"OCISessionBegin", true, 28002, expiring, "ER01492"},
      {"OCILogon", false, 28011, "ORA-28011: the account will expire soon", "ER01493"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(db->add_fault(c.call, c.code, c.text, 1, 1));
    ocisim::clear_client_calls(home_host());
    {
      woci_connection_c conn("system", "Secr3t-pw", "orcl");
      EXPECT_FALSE(c.session_logon ? conn.initiate2() : conn.initiate());
      message_c m(c.message);
      m << c.text;
      EXPECT_STREQ(conn.get_last_error(), m.text());
      EXPECT_FALSE(conn.is_connected());
      // Closed at once, not at destruction.
      EXPECT_EQ(live_handles(), before);
      EXPECT_TRUE(woci_has(calls(), c.session_logon ? "OCISessionEnd" : "OCILogoff"));
    }
  }
}

TEST_F(woci_client, every_status_has_its_text) {
  auto db = installed();
  woci_connection_c conn("system", "Secr3t-pw", "orcl");
  ASSERT_TRUE(conn.initiate());
  struct case_s {
    int32_t status, code;
    const char* record;
    const char* message;
  } cases[] = {
      {-1, 1031, "ORA-01031: insufficient privileges", "Error - ORA-01031: insufficient privileges\n"},
      {1, 24347, "ORA-24347: Warning of a NULL column",
       "Error - OCI_SUCCESS_WITH_INFO: ORA-24347: Warning of a NULL column\n"},
      {99, 0, "", "Error - OCI_NEED_DATA\n"},
      {100, 0, "", "Error - OCI_NODATA\n"},
      {-2, 0, "", "Error - OCI_INVALID_HANDLE\n"},
      {-3123, 0, "", "Error - OCI_STILL_EXECUTE\n"},
      {-24200, 0, "", "Error - OCI_CONTINUE\n"},
      {7, 0, "", "Error - status - 7\n"},
  };
  const char* text = "insert into audit_marks values(1)";
  ASSERT_TRUE(db->add_query(text, "select 1 where 0"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(db->add_fault(text, c.code, c.record, 1, c.status));
    woci_stmt_c* s = conn.create_statment(1);
    s->set_sql_string(text, true);
    bool raised = false;
    try {
      s->execute();
    } catch (const woci_exc_excute_c& e) {
      raised = true;
      EXPECT_STREQ(e.get_exc_message(), c.message);
      EXPECT_EQ(e.get_error_code(), c.code);
    }
    EXPECT_TRUE(raised);
    conn.close_statment(s);
  }
  // Connection calls raise the common class; its catcher takes both.
  ASSERT_TRUE(db->add_fault("OCITransCommit", 1013, "ORA-01013: user requested cancel", 1));
  try {
    conn.commit();
    ADD_FAILURE() << "commit did not raise";
  } catch (const woci_exc_excute_c&) {
    ADD_FAILURE() << "a connection call raised the statement class";
  } catch (const woci_exc_common_c& e) {
    EXPECT_EQ(e.get_error_code(), 1013);
  }
  try {
    woci_stmt_c* s = conn.create_statment(2);
    s->set_sql_string("select * from nowhere", true);
    s->execute();
    ADD_FAILURE() << "an unknown table did not raise";
  } catch (const woci_exc_common_c& e) {
    EXPECT_STREQ(e.get_exc_message(), "Error - ORA-00942: table or view does not exist\n");
    EXPECT_EQ(e.get_error_code(), 942);
  }
  conn.commit();
  conn.roll_back();
  EXPECT_TRUE(woci_has(db->log(), "commit: "));
  EXPECT_TRUE(woci_has(db->log(), "rollback: "));
}

TEST_F(woci_client, every_parameter_code_is_bound_and_read_back) {
  auto db = installed();
  ASSERT_TRUE(db->add_procedure("pkg.echo", "select ?1 + 1, ?2 * 2, ?3 - 1, ?4 * 2, upper(?5)"));
  ASSERT_TRUE(db->add_procedure("pkg.proc", "select null, ?1 * 10"));
  woci_connection_c conn("system", "Secr3t-pw", "orcl");
  ASSERT_TRUE(conn.initiate());
  woci_stmt_c* s = conn.create_statment(1);
  s->set_procedure_string("pkg.echo(:1, :2, :3, :4, :5)", true);
  EXPECT_STREQ(s->get_sql_string(), "BEGIN pkg.echo(:1, :2, :3, :4, :5); END;");
  s->set_params_type({woci_n::param_int, woci_n::param_double, woci_n::param_unsigned, woci_n::param_float,
                      woci_n::param_text});
  s->set_params_values({-7, 2.25, 4000000000u, 1.5, "it's"});
  s->execute();
  EXPECT_EQ(s->get_output_int_from_proc(1), -6);
  EXPECT_EQ(s->get_output_int64_from_proc(2), 4.5);
  EXPECT_EQ(s->get_output_unsign_int_from_proc(3), 3999999999u);
  EXPECT_EQ(s->get_output_float_from_proc(4), 3.0f);
  EXPECT_STREQ(s->get_output_string_from_proc(5), "IT'S");
  // Positions outside, and a text read of a number, give none.
  EXPECT_EQ(s->get_output_int_from_proc(0), 0);
  EXPECT_EQ(s->get_output_int_from_proc(6), 0);
  EXPECT_EQ(s->get_output_string_from_proc(1), nullptr);
  EXPECT_EQ(s->get_output_int64_from_proc(1), 0.0);
  EXPECT_TRUE(woci_has(db->log(), "execute: BEGIN pkg.echo(:1, :2, :3, :4, :5); END; :1=-7 :2=2.25 :3=4000000000 "
                                  ":4=1.5 :5=it's"));
  const auto log = calls();
  for (const char* bind : {"pos=1 type=3 size=4", "pos=2 type=4 size=8", "pos=3 type=68 size=4",
                           "pos=4 type=4 size=4", "pos=5 type=5 size=255"})
    EXPECT_TRUE(woci_has(log, bind)) << bind;

  // The procedure form with two positions: position 2 read back.
  woci_stmt_c* p = conn.create_statment(1);
  p->set_procedure_string("pkg.proc(:1, :2)", true);
  p->set_params_type({woci_n::param_int, woci_n::param_int});
  p->set_params_values({4, 0});
  p->execute();
  EXPECT_EQ(p->get_output_int_from_proc(2), 40);
  EXPECT_TRUE(woci_has(calls(), "OCIStmtPrepare stmt#") && woci_has(calls(), " BEGIN pkg.proc(:1, :2); END;"));

  // A text of 254 bytes fits; one more is refused before any copy.
  s->set_params_values({1, 1.0, 1u, 1.0, std::string(254, 'x')});
  EXPECT_THROW(s->set_params_values({1, 1.0, 1u, 1.0, std::string(255, 'x')}), woci_exc_excute_c);
  EXPECT_THROW(s->set_params_values({"one", 1.0, 1u, 1.0, "x"}), woci_exc_excute_c);
}

TEST_F(woci_client, remembered_texts_renewal_and_auto_commit) {
  auto db = installed();
  const char* insert = "insert into marks values(:1, :2)";
  ASSERT_TRUE(db->exec("create table marks(n integer, t text)"));
  ASSERT_TRUE(db->add_query(insert, "insert into marks values(:1, :2)"));
  woci_connection_c conn("system", "Secr3t-pw", "orcl");
  ASSERT_TRUE(conn.initiate());
  woci_stmt_c* s = conn.create_statment(1);
  // Without remember the text remembered before is prepared again.
  s->set_sql_string(insert, true);
  ocisim::clear_client_calls(home_host());
  s->set_sql_string("delete from marks", false);
  EXPECT_TRUE(woci_has(calls(), std::string(" ") + insert));
  EXPECT_FALSE(woci_has(calls(), "delete from marks"));
  EXPECT_STREQ(s->get_sql_string(), insert);
  s->set_params_type({woci_n::param_int, woci_n::param_text});
  conn.set_auto_commit(true);
  for (int i = 1; i <= 5; ++i) {
    s->set_params_values({i, "v" + std::to_string(i)});
    if (i == 5) ocisim::clear_client_calls(home_host());
    s->execute();
  }
  // The fifth execution made new handles and bound them afresh.
  auto log = calls();
  EXPECT_EQ(woci_count(log, "OCIHandleFree stmt#"), 1u);
  EXPECT_EQ(woci_count(log, "OCIHandleFree err#"), 1u);
  EXPECT_EQ(woci_count(log, "OCIBindByPos"), 2u);
  // The sixth runs with the zeroed values.
  conn.set_auto_commit(false);
  s->execute();
  const auto rows = db->log();
  EXPECT_TRUE(woci_has(rows, "execute: insert into marks values(:1, :2) :1=5 :2=v5 [commit]"));
  EXPECT_TRUE(woci_has(rows, "execute: insert into marks values(:1, :2) :1=0 :2="));
  EXPECT_FALSE(woci_has({rows.back()}, "[commit]"));
  // An indicator of -1 sends a NULL whatever the buffer holds.
  s->set_params_values({9, "x"});
  s->set_indicators_values({-1, 0});
  s->execute();
  EXPECT_EQ(db->log().back(), "execute: insert into marks values(:1, :2) :1=NULL :2=x");
}

TEST_F(woci_client, the_trace_marker_arrives_as_given) {
  auto db = installed();
  ASSERT_TRUE(db->add_query("select 'it''s'  from dual ", "select 'it''s' as MARK"));
  woci_connection_c conn("system", "Secr3t-pw", "orcl");
  ASSERT_TRUE(conn.initiate());
  conn.set_sql_trace_mode("it's");
  const auto log = db->log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "execute: ALTER SESSION SET SQL_TRACE = TRUE");
  EXPECT_EQ(log[log.size() - 2], "execute: ALTER SESSION SET TIMED_STATISTICS = TRUE");
  EXPECT_EQ(log[log.size() - 1], "execute: select 'it''s'  from dual ");
  woci_stmt_c* s = conn.create_statment(2);
  s->set_sql_string("select 'it''s'  from dual ", true);
  s->execute();
  woci_record_c* r = s->fetch();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->get_field_by_name("MARK")->get_field_string_value(), "it's");
}

class woci_select : public woci_world {
 protected:
  void SetUp() override {
    woci_world::SetUp();
    _db = installed();
    ASSERT_TRUE(_db->exec(
        "create table typed(u NUMBER(10,0), s NUMBER(9,0), f NUMBER(8,2), d NUMBER, d12 NUMBER(12,0), dt DATE,"
        " lg LONG, rw RAW(16), ts TIMESTAMP, txt VARCHAR2(300), ch CHAR(3), value VARCHAR2(10));"
        "insert into typed values(4000000000, -123456789, 12.5, 1e15, 123456789012, '2024-03-05 07:04:09',"
        " 'long', x'00', '2024-01-01', '" + std::string(300, 'a') + "', 'abc', 'v');"
        "insert into typed values(null, null, null, null, null, null, null, null, null, null, null, null);"
        "create table seq(n integer);"
        "with recursive c(n) as (select 1 union all select n + 1 from c where n < 14) insert into seq select n from c;"));
    ASSERT_TRUE(_db->add_query("select * from typed",
                               "select u as U, s as S, f as F, d as D, d12 as D12, dt as DT, lg as LG, rw as RW,"
                               " ts as TS, txt as TXT, ch as CH, value as VALUE from typed order by rowid"));
    ASSERT_TRUE(_db->add_query("select n from seq", "select n as N from seq order by n"));
    _conn = std::make_unique<woci_connection_c>("system", "Secr3t-pw", "orcl");
    ASSERT_TRUE(_conn->initiate());
  }
  void TearDown() override {
    _conn.reset();
    EXPECT_EQ(live_handles(), 0);
    _db.reset();
    woci_world::TearDown();
  }
  std::unique_ptr<ocisim::database_c> _db;
  std::unique_ptr<woci_connection_c> _conn;
};

TEST_F(woci_select, columns_become_fields_of_their_narrowed_types) {
  woci_stmt_c* s = _conn->create_statment(2);
  ASSERT_TRUE(s->is_select());
  s->set_sql_string("select * from typed", true);
  s->execute();
  woci_record_c* r = s->fetch();
  ASSERT_NE(r, nullptr);
  struct case_s {
    const char* name;
    int32_t type;
    uint32_t size;
  } cases[] = {
      {"U", oci::sqlt_uin, 4},  {"S", oci::sqlt_int, 4},  {"F", oci::sqlt_flt, 4},   {"D", oci::sqlt_num, 8},
      {"D12", oci::sqlt_num, 8}, {"DT", oci::sqlt_dat, 8}, {"TXT", oci::sqlt_str, 255}, {"CH", oci::sqlt_str, 4},
      {"VALUE", oci::sqlt_str, 11},
  };
  ASSERT_EQ(r->num_of_fields(), std::size(cases));  // LONG, RAW and TIMESTAMP have none
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    woci_field_c* f = r->get_field_by_name(cases[i].name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f, (*r)[uint32_t(i + 1)]);
    EXPECT_EQ(f->get_field_type(), cases[i].type);
    EXPECT_EQ(f->get_field_size(), cases[i].size);
    EXPECT_FALSE(f->is_null());
  }
  EXPECT_EQ(r->get_field_by_name("value"), nullptr);
  EXPECT_EQ(r->get_field_by_name("LG"), nullptr);
  uint32_t u = 0;
  int32_t i = 0;
  EXPECT_EQ(u << *r->get_field_by_name("U"), 4000000000u);
  EXPECT_EQ(i << *r->get_field_by_name("S"), -123456789);
  uint64_t bits = 0;
  bits << *r->get_field_by_name("D12");
  double d12 = 0;
  std::memcpy(&d12, &bits, 8);
  EXPECT_EQ(d12, 123456789012.0);
  utl_stream_c shown;
  r->get_field_by_name("DT")->get_display_string(shown, false);
  r->get_field_by_name("F")->get_display_string(shown, false);
  r->get_field_by_name("CH")->get_display_string(shown, false);
  EXPECT_STREQ(shown.c_str(), "'5\\3\\2024 7:4:9 12.5 abc ");
  EXPECT_EQ(std::string(r->get_field_by_name("TXT")->get_field_string_value()), std::string(254, 'a'));
  // The row of NULLs.
  r = s->fetch();
  ASSERT_NE(r, nullptr);
  for (const auto& c : cases) EXPECT_TRUE(r->get_field_by_name(c.name)->is_null()) << c.name;
  EXPECT_EQ(s->fetch(), nullptr);
  const auto log = calls();
  EXPECT_TRUE(woci_has(log, "type=156 size=8"));  // the date as OCIDate
}

TEST_F(woci_select, block_fetch_sizes_give_the_same_rows) {
  for (uint32_t size : {1u, 7u, 15000u, 0u, 20000u}) {
    SCOPED_TRACE(size);
    auto* s = static_cast<woci_select_stmt_c*>(_conn->create_statment(2));
    s->set_fetch_array_size(size);
    EXPECT_EQ(s->get_fetch_array_size(), size == 0 ? 1u : std::min(size, 15000u));
    s->set_sql_string("select n from seq", true);
    std::vector<int32_t> rows;
    for (int round = 0; round < 2; ++round) {
      rows.clear();
      s->execute();
      EXPECT_TRUE(s->is_executed());
      while (woci_record_c* r = s->fetch()) {
        int32_t n = 0;
        rows.push_back(n << *r->get_field_by_name("N"));
      }
      EXPECT_FALSE(s->is_executed());
    }
    std::vector<int32_t> expected(14);
    for (int32_t i = 0; i < 14; ++i) expected[size_t(i)] = i + 1;
    EXPECT_EQ(rows, expected);
    _conn->close_statment(s);
  }
}

}  // namespace
