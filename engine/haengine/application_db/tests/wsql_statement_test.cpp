// Statements and select statements through unixODBC: parameters as the
// driver receives them, result binding by column type, single and block
// fetches; the same select against Debian's SQLite driver.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

#include "application_db/wsql_wrapper.h"
#include "trace_capture_scope.h"
#include "wsql_world.h"

namespace {

// Runs insert and select statements over a live connection and compares what comes back with exact
// strings. Queries are registered in the catalogue under a short name, and the statement sends
// that name as its SQL text. A test goes through set_sql_string, set_params_type,
// set_params_values, execute and, for selects, fetch until null. Inserts are checked through the
// catalogue's execution log, selects through the display strings of their records. Tables and
// queries are set up before the connection opens.
class wsql_statement : public wsql_world {
 protected:
  void SetUp() override {
    // The base goes first because it writes the ini files and creates the catalogue that db()
    // returns.
    wsql_world::SetUp();
    // The five columns of p match parameter codes 1 to 5. The recursion starts at 1 and stops once
    // i reaches 10, so t holds ids 1 to 10 with names row1 to row10, the counts that later tests
    // rely on.
    ASSERT_TRUE(db().exec(
        "CREATE TABLE p(a INTEGER, b DOUBLE, c DOUBLE, d DOUBLE, e TEXT);"
        "CREATE TABLE t(id INTEGER, name VARCHAR(20));"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)"
        " INSERT INTO t SELECT i, 'row' || i FROM n;"));
    ASSERT_TRUE(db().add_query("insert p", "INSERT INTO p VALUES(?, ?, ?, ?, ?)"));
    ASSERT_TRUE(db().add_query("select t", "SELECT id, name FROM t WHERE id > ? ORDER BY id"));
    _conn = std::make_unique<wsql_connection_c>("", "", "master", "(local)", "", true, true);
    ASSERT_TRUE(_conn->initiate()) << _conn->get_last_error();
  }
  void TearDown() override {
    // The connection goes before the catalogue and the ODBC environment that the base class
    // releases.
    _conn.reset();
    wsql_world::TearDown();
  }
  wsql_stmt_c* plain(const char* text) {
    // Kind 1 serves statements without a result here; the tests that fetch ask for kind 2 and cast
    // it to wsql_select_stmt_c.
    wsql_stmt_c* s = _conn->create_statement(1);
    s->set_sql_string(text, true);
    return s;
  }
  std::string executions() {
    std::string all;
    for (const std::string& l : db().log("execute")) all += l + "\n";
    return all;
  }
  std::unique_ptr<wsql_connection_c> _conn;
};

// Every row's display string, in order.
std::vector<std::string> rows_of(wsql_stmt_c* s) {
  std::vector<std::string> rows;
  // Reads to the null record, which also ends the execution, so the statement accepts a new fetch
  // size afterwards.
  while (wsql_record_c* r = s->fetch()) {
    // A new stream for each record keeps a row's text from running into the next.
    utl_stream_c line;
    r->get_display_string(line, true);
    rows.push_back(line.c_str());
  }
  return rows;
}

std::vector<std::string> rows_after(wsql_connection_c& conn, int64_t fetch_size, int32_t after) {
  wsql_stmt_c* s = conn.create_statement(2);
  // Set before execute, since a size given while the statement is executed is ignored.
  static_cast<wsql_select_stmt_c*>(s)->set_fetch_array_size(fetch_size);
  s->set_sql_string("select t", true);
  s->set_params_type({wsql_n::param_long});
  s->set_params_values({after});
  s->execute();
  std::vector<std::string> rows = rows_of(s);
  conn.close_statement(s);
  return rows;
}

TEST_F(wsql_statement, parameters_of_every_code_reach_the_driver) {
  wsql_stmt_c* s = plain("insert p");
  s->set_params_type({1, 2, 3, 4, 5});
  s->set_params_values({7, 2.5, 1.25, 4.75, "h\xc3\xa9llo"});
  s->execute();
  // Only the indicators change; the values set earlier stay in place. The first parameter
  // therefore arrives as NULL while the other four repeat, and SQL_NTS marks the text as
  // null-terminated.
  s->set_indicators_values({SQL_NULL_DATA, 0, 0, 0, SQL_NTS});
  s->execute();
  EXPECT_EQ(executions(), "execute: insert p | 7, 2.5, 1.25, 4.75, 'h\xc3\xa9llo'\n"
                          "execute: insert p | NULL, 2.5, 1.25, 4.75, 'h\xc3\xa9llo'\n");

  // An unknown code leaves its marker unbound: the driver refuses to run.
  wsql_stmt_c* unbound = plain("insert p");
  unbound->set_params_type({1, 2, 3, 4, 9});
  unbound->set_params_values({1, 1.0, 1.0, 1.0, 0});
  try {
    unbound->execute();
    // Reached only if execute does not throw, so a silent success fails the test too.
    ADD_FAILURE() << "executed with an unbound parameter";
  } catch (const wsql_exception_c& e) {
    EXPECT_NE(std::string(e.get_exception_message()).find("COUNT field incorrect"), std::string::npos);
  }
}

TEST_F(wsql_statement, inconsistent_calls_are_traced) {
  // Must exist before the calls below, whose messages it is asked for at the end.
  trace_capture_c trace;
  wsql_stmt_c* s = plain("insert p");
  s->set_params_type({1, 1, 1, 1, 1});
  EXPECT_STREQ(s->get_sql_string(), "insert p");
  // Two values, and then one indicator, against five declared parameters: each call is traced with
  // its own count and does not throw.
  s->set_params_values({1, 2});
  s->set_indicators_values({0});
  // Preparing without remembering keeps the remembered text.
  s->set_sql_string("select t", false);
  EXPECT_STREQ(s->get_sql_string(), "insert p");
  // A second declaration starts afresh and forgets the text.
  s->set_params_type({1});
  EXPECT_STREQ(s->get_sql_string(), "");
  // The new declaration replaces the old one, so the count is 1 and not 5 or 6.
  EXPECT_EQ(s->get_params_count(), 1);
  EXPECT_TRUE(trace.holds("Inconsistent call, given num_params=2 differs from set value=5"));
  EXPECT_TRUE(trace.holds("Inconsistent call, given num_params=1 differs from set value=5"));
  EXPECT_TRUE(trace.holds("Inconsistent call, params already are set"));
}

TEST_F(wsql_statement, a_text_parameter_longer_than_its_buffer_is_refused) {
  wsql_stmt_c* s = plain("insert p");
  s->set_params_type({1, 2, 3, 4, 5});
  // 126 characters are the longest text accepted. One more throws in set_params_values already,
  // before anything is executed.
  s->set_params_values({1, 1.0, 1.0, 1.0, std::string(126, 'x')});
  s->execute();
  EXPECT_THROW(s->set_params_values({1, 1.0, 1.0, 1.0, std::string(127, 'x')}), wsql_exception_c);
  // Unknown statement texts are the driver's error, carried by the exception.
  try {
    // The name was never registered with add_query, so setting the text throws and no execute is
    // needed.
    plain("drop table p");
    ADD_FAILURE();
  } catch (const wsql_exception_c& e) {
    EXPECT_EQ(e.get_error_code(), 208);
  }
}

TEST_F(wsql_statement, block_fetches_of_any_size_give_the_same_rows) {
  const std::vector<std::string> one = rows_after(*_conn, 1, 0);
  // A fatal check, because front() and back() below need a row to exist.
  ASSERT_EQ(one.size(), 10u);
  EXPECT_EQ(one.front(), "id: 1 name: row1 ");
  EXPECT_EQ(one.back(), "id: 10 name: row10 ");
  // With ten rows, size 3 leaves a last block of one row, 5 and 10 end exactly on a block
  // boundary, and 15000 gets everything in one partly filled block.
  for (int64_t size : {3, 5, 10, 15000}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(rows_after(*_conn, size, 0), one);
  }
  // Ids above 8 are 9 and 10, so the only block is partly filled from the start.
  EXPECT_EQ(rows_after(*_conn, 3, 8), std::vector<std::string>(one.end() - 2, one.end()));
}

TEST_F(wsql_statement, empty_result_closes_the_cursor_at_once) {
  // Size 1 covers the single fetch and 4 the block fetch; no id exceeds 100, so both meet the end
  // on the first call.
  for (int64_t size : {1, 4}) {
    wsql_stmt_c* s = _conn->create_statement(2);
    static_cast<wsql_select_stmt_c*>(s)->set_fetch_array_size(size);
    s->set_sql_string("select t", true);
    s->set_params_type({1});
    s->set_params_values({100});
    s->execute();
    EXPECT_EQ(s->fetch(), nullptr);
    EXPECT_FALSE(static_cast<wsql_select_stmt_c*>(s)->is_executed());
    // After the end the cursor is closed: fetching again is the driver's error.
    EXPECT_THROW(s->fetch(), wsql_exception_c);
    _conn->close_statement(s);
  }
}

TEST_F(wsql_statement, fetch_array_size_bounds_and_while_executed) {
  auto* s = static_cast<wsql_select_stmt_c*>(_conn->create_statement(2));
  struct case_s {
    int64_t given, stored;
  } cases[] = {{0, 1}, {-5, 1}, {20000, 15000}, {15000, 15000}, {7, 7}};
  for (const case_s& c : cases) {
    s->set_fetch_array_size(c.given);
    EXPECT_EQ(s->get_fetch_array_size(), c.stored);
  }
  s->set_sql_string("select t", true);
  s->set_params_type({1});
  s->set_params_values({0});
  s->execute();
  // Ignored while the result is open: the size stays 7 and the ten rows arrive as blocks of 7 and
  // 3.
  s->set_fetch_array_size(2);
  EXPECT_EQ(s->get_fetch_array_size(), 7);
  EXPECT_EQ(rows_of(s).size(), 10u);
  // Accepted now, because rows_of read to the end and so closed the cursor.
  s->set_fetch_array_size(2);
  EXPECT_EQ(s->get_fetch_array_size(), 2);
}

TEST_F(wsql_statement, result_binding_by_column_type) {
  ASSERT_TRUE(db().exec(
      "CREATE TABLE k(wv WVARCHAR(10), ch CHAR(3), vc VARCHAR(8), dt DATE, tm TIME, bi BIGINT, db DOUBLE,"
      " nu NUMERIC(10), de DECIMAL(8), it INTEGER, si SMALLINT, fl FLOAT, bt BIT, ti TINYINT, vb VARBINARY(4),"
      " ts TIMESTAMP, wl WLONGVARCHAR);"
      "INSERT INTO k VALUES('w', 'abc', 'v', '2026-12-31', '13:45:00', 9000000000, 0.5, 12.9, 3, -4, 5, 1.5,"
      " 1, 2, x'00', '2026-12-31 13:45:00', 'long');"
      "INSERT INTO k(it) VALUES(8);"));
  ASSERT_TRUE(db().add_query("select k", "SELECT * FROM k"));
  wsql_stmt_c* s = _conn->create_statement(2);
  s->set_sql_string("select k", true);
  s->execute();
  wsql_record_c* r = s->fetch();
  ASSERT_NE(r, nullptr);
  // The five unsupported columns have no field: positions after them shift.
  ASSERT_EQ(r->num_of_fields(), 12u);
  // Record positions start at 1, so 12 is the last field. The unsupported columns bt, ti, vb, ts
  // and wl stand behind fl in the table.
  EXPECT_STREQ((*r)[12]->get_field_name(), "fl");
  EXPECT_EQ(r->get_field_by_name("bt"), nullptr);
  EXPECT_EQ(r->get_field_by_name("wv")->get_field_size(), 24u);  // (10 + 2) units
  utl_stream_c line;
  r->get_display_string(line, true);
  // The BIGINT goes through a numeric field, which is why 9000000000 is shown with an exponent.
  EXPECT_STREQ(line.c_str(),
               "wv: w ch: abc vc: v dt: 2026-12-31 tm: 13:45:00 bi: 9.000000000e+009 db: 0.5 nu: 12.9 de: 3 it: -4 "
               "si: 5 fl: 1.5 ");
  uint32_t nu = 0;
  // The operator reads from the field into the variable on its left; 12.9 is cut to 12, not
  // rounded.
  nu << *r->get_field_by_name("nu");
  EXPECT_EQ(nu, 12u);
  r = s->fetch();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->get_field_by_name("wv")->is_null());
  utl_stream_c nulls;
  r->get_display_string(nulls, false);
  // Only the column it was inserted in this row. Without names the null fields add nothing, not
  // even a space.
  EXPECT_STREQ(nulls.c_str(), "8 ");
  EXPECT_EQ(s->fetch(), nullptr);
}

TEST_F(wsql_statement, long_names_long_values_and_a_fresh_binding_per_execution) {
  const std::string name31(31, 'n'), name32(32, 'n');
  ASSERT_TRUE(db().exec("CREATE TABLE l(v VARCHAR(300)); INSERT INTO l VALUES(printf('%.300c', 'x'));"));
  ASSERT_TRUE(db().add_query("n31", "SELECT v AS " + name31 + " FROM l"));
  ASSERT_TRUE(db().add_query("n32", "SELECT v AS " + name32 + " FROM l"));
  ASSERT_TRUE(db().add_query("pick", "SELECT id, name FROM t WHERE id = ?"));

  wsql_stmt_c* s = _conn->create_statement(2);
  s->set_sql_string("n31", true);
  s->execute();
  wsql_record_c* r = s->fetch();
  ASSERT_NE(r, nullptr);
  // The column holds 300 characters, but the field delivers the first 254 and drops the rest
  // without an error.
  EXPECT_EQ(std::string(r->get_field_by_name(name31.c_str())->get_field_string_value()), std::string(254, 'x'));

  wsql_stmt_c* longer = _conn->create_statement(2);
  longer->set_sql_string("n32", true);
  // A column name of 31 characters is accepted and one of 32 is refused. The throw comes from
  // execute, before any fetch.
  EXPECT_THROW(longer->execute(), wsql_exception_c);

  // The statement runs again with another text and shape of result.
  s->set_sql_string("pick", true);
  // Declared once, outside the loop: a second declaration would forget the remembered text.
  s->set_params_type({1});
  for (int32_t id : {4, 9}) {
    s->set_params_values({id});
    // The previous result was read for one row only, never to its end, so executing again must
    // cope with a cursor left open.
    s->execute();
    r = s->fetch();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->num_of_fields(), 2u);
    uint32_t got = 0;
    got << *(*r)[1];
    EXPECT_EQ(got, uint32_t(id));
  }
}

TEST_F(wsql_statement, the_same_select_against_the_sqlite_driver) {
  const std::string rows_sql =
      "CREATE TABLE t(id INTEGER, name VARCHAR(20));"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)"
      " INSERT INTO t SELECT i, 'row' || i FROM n;";
  sqlite3* lite = nullptr;
  // The base class registered this same path as the database of the data source "lite", so the
  // rows written here are those the second connection reads.
  ASSERT_EQ(sqlite3_open(_lite_file.c_str(), &lite), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lite, rows_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(lite);
  // The SQLite driver runs the text itself: the project's driver answers the same text.
  const char* text = "SELECT id, name FROM t WHERE id > ? ORDER BY id";
  // The text is registered under itself as name, which lets one string work on both connections.
  ASSERT_TRUE(db().add_query(text, text));

  wsql_connection_c other("", "", "", "", "", true, true);
  // Has to be chosen before initiate, which opens the connection.
  other.set_data_source("lite");
  ASSERT_TRUE(other.initiate()) << other.get_last_error();
  for (int64_t size : {1, 3, 15000}) {
    SCOPED_TRACE(size);
    std::vector<std::string> ours, theirs;
    for (wsql_connection_c* c : {_conn.get(), &other}) {
      wsql_stmt_c* s = c->create_statement(2);
      static_cast<wsql_select_stmt_c*>(s)->set_fetch_array_size(size);
      s->set_sql_string(text, true);
      s->set_params_type({wsql_n::param_long});
      s->set_params_values({2});
      s->execute();
      (c == &other ? theirs : ours) = rows_of(s);
      c->close_statement(s);
    }
    // Ids 3 to 10 make eight rows. Without this check two empty results would also compare equal.
    ASSERT_EQ(ours.size(), 8u);
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
