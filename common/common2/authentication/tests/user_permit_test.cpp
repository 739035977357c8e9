#include "authentication/user_permit.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::set<int> rows_of(int level) {
  std::set<int> rows;
  for (int row = 0; row < static_cast<int>(user_permit_c::action_count); ++row)
    if (user_permit_c::is_action_permited(level, row)) rows.insert(row);
  return rows;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(user_permit_test, LevelsPermitTheirRows) {
  EXPECT_EQ(rows_of('V'), (std::set<int>{15, 19, 21}));
  EXPECT_EQ(rows_of('S').size(), user_permit_c::action_count);
  // Rows 'S' alone may do.
  const std::set<int> superuser_only{1, 4, 14, 17, 20};
  for (int row = 0; row < static_cast<int>(user_permit_c::action_count); ++row) {
    const bool others = user_permit_c::is_action_permited('A', row) || user_permit_c::is_action_permited('C', row) ||
                        user_permit_c::is_action_permited('V', row);
    EXPECT_EQ(!others, superuser_only.count(row) == 1) << row;
  }
  // 'C' is a subset of 'A', 'V' of 'C'.
  for (int row : rows_of('C')) EXPECT_TRUE(user_permit_c::is_action_permited('A', row)) << row;
  for (int row : rows_of('V')) EXPECT_TRUE(user_permit_c::is_action_permited('C', row)) << row;
  for (int level : {int{'N'}, int{'a'}, int{'s'}, 0, -1}) EXPECT_TRUE(rows_of(level).empty()) << level;
  for (int row : {-1, 25, 1000}) EXPECT_FALSE(user_permit_c::is_action_permited('S', row)) << row;
}

TEST(user_permit_test, TableAsXml) {
  utl_stream_c out;
  out << "kept";
  ASSERT_TRUE(user_permit_c::get_permission_table(out));
  const std::string text = out.c_str();
  ASSERT_EQ(text.rfind("kept<?xml", 0), 0u) << text.substr(0, 80);

  xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_str(text.substr(4).c_str()));
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_STREQ(tree.root()->name(), "permission_table");
  const char* levels[] = {"Superuser", "Admin", "Control", "View Only"};
  const int codes[] = {'S', 'A', 'C', 'V'};
  size_t col = 0;
  for (auto* actions = xml_tree_c::first_child(tree.root()); actions;
       actions = static_cast<xml_item_c*>(actions->next_sibling()), ++col) {
    ASSERT_LT(col, 4u);
    EXPECT_STREQ(actions->name(), "actions");
    EXPECT_STREQ(actions->attribute_text("level"), levels[col]);
    int row = 0;
    for (auto* action = xml_tree_c::first_child(actions); action;
         action = static_cast<xml_item_c*>(action->next_sibling()), ++row) {
      EXPECT_STREQ(action->name(), "action");
      EXPECT_STREQ(action->attribute_text("permission"),
                   user_permit_c::is_action_permited(codes[col], row) ? "True" : "False")
          << col << " " << row;
    }
    EXPECT_EQ(row, 25);
  }
  EXPECT_EQ(col, 4u);
  EXPECT_EQ(count(text, "<actions "), 4u);
  EXPECT_EQ(count(text, "<action "), 100u);
  EXPECT_NE(text.find("<action name=\"check_scenario_state\" permission=\"True\"/>"), std::string::npos);
  EXPECT_NE(text.find("name=\"modify_notification_event_filter\""), std::string::npos);
}

TEST(user_permit_test, NoGroupNoSuperuser) { EXPECT_FALSE(user_permit_c::am_I_superuser()); }
