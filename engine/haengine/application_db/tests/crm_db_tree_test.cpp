// The SQL Server form of a CRM tree: its databases regrouped under their
// instances.
#include "application_db/crm_db_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "scenario_conf/db_conf.h"
#include "utl/stream.h"

namespace {

// Returns the parser's result, so a test can assert that its own input was read before it judges
// the regrouping.
bool crm_tree_load(db_conf_c& tree, const std::string& text) {
  utl_stream_c t;
  t << text.c_str();
  return tree.load_from_text(t);
}

std::string crm_tree_text(db_conf_c& tree) {
  utl_stream_c t;
  tree.get_text(t);
  // An empty stream may give a null pointer, from which std::string can't be built.
  return t.c_str() ? t.c_str() : "";
}

}  // namespace

// Compares the written text, so attribute order, tabs and line breaks are part of what is checked.
TEST(crm_db_tree, databases_regrouped_under_their_instances) {
  db_conf_c crm;
  ASSERT_TRUE(crm_tree_load(
      crm, "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"Dynamics CRM\">"
           "<data type=\"crm_config_db\" name=\"Configuration\"><data type=\"database\" name=\"MSCRM_CONFIG (SRV)\" "
           "db_name=\"MSCRM_CONFIG\" inst_name=\"SRV\" checked=\"True\"><data type=\"archive\" name=\"f\"/></data></data>"
           "<data type=\"crm_org_db\" name=\"Org\"><data type=\"database\" name=\"Org_MSCRM (SRV\\B)\" "
           "db_name=\"Org_MSCRM\" inst_name=\"SRV\\B\"/><data type=\"database\" name=\"no instance\" db_name=\"x\"/>"
           "<data type=\"database\" name=\"Other\" db_name=\"Other_MSCRM\" inst_name=\"srv\"/></data></data>"));
  db_conf_c sql;
  ASSERT_TRUE(build_crm_sql_tree(crm, sql));
  const std::string text = crm_tree_text(sql);
  // SRV and srv share one instance node spelled as first met, so Other_MSCRM lands there although
  // Org_MSCRM precedes it in the input. Instances follow their first appearance, and the name of
  // each database is taken from db_name, without the server in parentheses.
  EXPECT_NE(text.find("<data type=\"db_root\" name=\"SQL Server Instances\" checked=\"True\" change_state=\"True\" "
                      "visible=\"True\">\n\t<data type=\"dbinstance\" name=\"SRV\">\n\t\t<data type=\"database\" "
                      "name=\"MSCRM_CONFIG\" db_name=\"MSCRM_CONFIG\" inst_name=\"SRV\" checked=\"True\"/>\n\t\t"
                      "<data type=\"database\" name=\"Other_MSCRM\" db_name=\"Other_MSCRM\" inst_name=\"srv\"/>\n\t"
                      "</data>\n\t<data type=\"dbinstance\" name=\"SRV\\B\">"),
            std::string::npos)
      << text;
  // Nodes below a database are not carried over, and a database without inst_name is dropped.
  EXPECT_EQ(text.find("archive"), std::string::npos);
  EXPECT_EQ(text.find("no instance"), std::string::npos);

  // No database with its instance: false, the out tree as it was.
  db_conf_c bare, out;
  ASSERT_TRUE(crm_tree_load(bare, "<?xml version=\"1.0\"?><data type=\"db_root\"><data type=\"database\" "
                                  "name=\"x\"/></data>"));
  ASSERT_TRUE(crm_tree_load(out, "<?xml version=\"1.0\"?><data type=\"kept\"/>"));
  EXPECT_FALSE(build_crm_sql_tree(bare, out));
  db_conf_c empty;
  // A tree that was never loaded is refused like one without usable databases.
  EXPECT_FALSE(build_crm_sql_tree(empty, out));
  EXPECT_NE(crm_tree_text(out).find("kept"), std::string::npos);
}
