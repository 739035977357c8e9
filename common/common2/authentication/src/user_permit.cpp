#include "authentication/user_permit.h"

#include <new>

#include "authentication/acl_based.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr int column_count = 4;
constexpr char column_codes[column_count] = {'S', 'A', 'C', 'V'};
constexpr const char* column_names[column_count] = {"Superuser", "Admin", "Control", "View Only"};

constexpr const char* action_names[user_permit_c::action_count] = {
    "export_scenario",       "edit_master_host",
    "edit_master_repl_mode", "edit_master_schedule",
    "edit_master_spool_size", "reports_on_master",
    "edit_replica_host",     "edit_replica_spool_size",
    "run_scenario",          "stop_scenario",
    "synchronize_scenario",  "recovery_scenario",
    "modify_notification_event_filter", "modify_altering_process",
    "access_log_file",       "generate_diff_repport",
    "set_bookmark",          "edit_scenario",
    "set_user_rights",       "show_diff_repport",
    "move_ha_res",           "check_scenario_state",
    "suspend_on_replica",    "repl_reports_on_replica",
    "trigger_files",
};

// Rows of S, A, C, V flags.
constexpr unsigned char table[user_permit_c::action_count][column_count] = {
    {1, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 0, 0, 0},  // 0-4
    {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 0},  // 5-9
    {1, 1, 1, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}, {1, 0, 0, 0},  // 10-14
    {1, 1, 1, 1}, {1, 1, 1, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 1},  // 15-19
    {1, 0, 0, 0}, {1, 1, 1, 1}, {1, 1, 1, 0}, {1, 1, 0, 0}, {1, 1, 1, 0},  // 20-24
};

int column_of(int level) {
  for (int c = 0; c < column_count; ++c)
    if (column_codes[c] == level) return c;
  return -1;
}

}  // namespace

bool user_permit_c::is_action_permited(int level, int row) {
  const int col = column_of(level);
  if (col < 0 || row < 0 || row >= static_cast<int>(action_count)) return false;
  return table[row][col] != 0;
}

bool user_permit_c::am_I_superuser() { return acl_based_c::am_I_superuser(nullptr); }

bool user_permit_c::get_permission_table(utl_stream_c& out) {
  ZKTR_ENTRY("user_permit_c::get_permission_table");
  xml_tree_c tree;
  auto* root = new (std::nothrow) xml_item_c("permission_table");
  if (!root || !tree.add_child(root, nullptr, true)) {
    delete root;
    ZKTR_PRINT(TR_DEBUG, "Fail to allocate memory for permission_table_root!\n");
    return false;
  }
  for (int col = 0; col < column_count; ++col) {
    auto* level = new (std::nothrow) xml_item_c("actions");
    if (!level || !tree.add_child(level, root, true)) {
      delete level;
      ZKTR_PRINT(TR_DEBUG, "Fail to allocate memory for access level node with col = %d!\n", col);
      return false;
    }
    level->set_attribute("level", column_names[col]);
    for (int row = 0; row < static_cast<int>(action_count); ++row) {
      auto* action = new (std::nothrow) xml_item_c("action");
      if (!action || !tree.add_child(action, level, true)) {
        delete action;
        ZKTR_PRINT(TR_DEBUG, "Fail to allocate memory for action node with col = %d, row = %d!\n", col, row);
        return false;
      }
      action->set_attribute("name", action_names[row]);
      action->set_attribute("permission", table[row][col] != 0);
    }
  }
  tree.save_to_stream(out, true);
  return true;
}
