// Databases of an instance: the existence check and the drop, through the
// ODBC client and the project's driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application_db/sqlmng.h"
#include "trace_capture_scope.h"
#include "wsql_world.h"

namespace {

class sql_instance_databases : public wsql_world {
 protected:
  void SetUp() override {
    wsql_world::SetUp();
    ASSERT_TRUE(db().exec("INSERT INTO sqlsim_databases(name) VALUES('master'), ('sales'), ('a]b'), ('a'), ('b]');"));
  }
  std::vector<std::string> databases() {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db().db(), "SELECT name FROM sqlsim_databases ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
};

TEST_F(sql_instance_databases, existence_ignores_case) {
  struct case_s {
    const char* name;
    bool exists;
  } cases[] = {{"Sales", true}, {"SALES", true}, {"a]b", true}, {"sale", false}, {"a]]b", false}};
  for (const case_s& c : cases) {
    bool exists = !c.exists;
    EXPECT_TRUE(sql_mng_c::check_db_existance(c.name, "", &exists)) << c.name;
    EXPECT_EQ(exists, c.exists) << c.name;
  }
}

TEST_F(sql_instance_databases, drop_names_exactly_the_database) {
  ASSERT_TRUE(sql_mng_c::delete_db_from_inst("a]b", "", true));
  EXPECT_EQ(databases(), (std::vector<std::string>{"a", "b]", "master", "sales"}));
  const std::vector<std::string> prepared = db().log("prepare");
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[1], "prepare: ALTER DATABASE [a]]b] SET SINGLE_USER WITH ROLLBACK IMMEDIATE");
  EXPECT_EQ(prepared[2], "prepare: DROP DATABASE [a]]b]");

  // Absent: true, without a second connection.
  ASSERT_TRUE(db().exec("DELETE FROM sqlsim_log"));
  EXPECT_TRUE(sql_mng_c::delete_db_from_inst("a]b", "", false));
  EXPECT_EQ(connects(), 1u);
  EXPECT_EQ(databases().size(), 4u);
}

TEST_F(sql_instance_databases, refusals) {
  trace_capture_c trace;
  bool exists = true;
  // Control characters never reach a statement.
  EXPECT_FALSE(sql_mng_c::check_db_existance("sales\n", "", &exists));
  EXPECT_FALSE(sql_mng_c::delete_db_from_inst("", "", true));
  EXPECT_FALSE(exists);
  EXPECT_EQ(connects(), 0u);

  ASSERT_TRUE(db().add_fault("connect", "28000", 18456, "Login failed for user", -1));
  EXPECT_FALSE(sql_mng_c::check_db_existance("sales", "", &exists));
  EXPECT_FALSE(sql_mng_c::delete_db_from_inst("sales", "", true));
  EXPECT_TRUE(trace.holds("Login failed for user"));
  EXPECT_EQ(databases().size(), 5u);
}

}  // namespace
