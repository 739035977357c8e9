#include "scenario_conf/index_tables.h"

#include <cstring>
#include <iterator>

#include "scenario_conf/vkf_rows.h"

// Table order is the order rows were first given out, not the schema's:
// later properties were appended, and a row number once used stays.

#define VKF_OBJECT_ROW(id, row, parent, label, definition) {row, object_row::parent, label, definition, 0},
const vkf_table_row_s object_tag_table[vkf_tables_n::object_rows] = {VKF_OBJECT_ROWS(VKF_OBJECT_ROW)};
#undef VKF_OBJECT_ROW

#define VKF_DATA_ROW(id, row, object, label, flag) {row, object_row::object, label, flag, 0},
// Flag: fixed.
const vkf_table_row_s scenario_data_table[vkf_tables_n::scenario_rows] = {VKF_SCENARIO_ROWS(VKF_DATA_ROW)};
// Flag: also kept for the Manager at scenario level.
const vkf_table_row_s host_data_table[vkf_tables_n::host_rows] = {VKF_HOST_ROWS(VKF_DATA_ROW)};
#undef VKF_DATA_ROW

namespace {

// Row i is found at index i, and the tables are as long as their rows.
#define VKF_ROW_NUMBER(id, row, object, label, flag) row,
constexpr uint32_t object_row_numbers[] = {VKF_OBJECT_ROWS(VKF_ROW_NUMBER)};
constexpr uint32_t scenario_row_numbers[] = {VKF_SCENARIO_ROWS(VKF_ROW_NUMBER)};
constexpr uint32_t host_row_numbers[] = {VKF_HOST_ROWS(VKF_ROW_NUMBER)};
#undef VKF_ROW_NUMBER
template <size_t N>
constexpr bool rows_in_order(const uint32_t (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (rows[i] != i) return false;
  return true;
}
static_assert(rows_in_order(object_row_numbers) && std::size(object_row_numbers) == vkf_tables_n::object_rows,
              "object rows must run from 0 without gaps");
static_assert(rows_in_order(scenario_row_numbers) && std::size(scenario_row_numbers) == vkf_tables_n::scenario_rows,
              "scenario rows must run from 0 without gaps");
static_assert(rows_in_order(host_row_numbers) && std::size(host_row_numbers) == vkf_tables_n::host_rows,
              "host rows must run from 0 without gaps");

}  // namespace

// Flag: fixed. The group properties, then the properties of the group lists' entries.
const vkf_table_row_s group_data_table[vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows] = {
    {0, object_row::group, "GroupID", 1, 0},
    {1, object_row::group, "Product", 0, 0},
    {2, object_row::group, "Group_VersionNumber", 0, 0},
    {3, object_row::group, "GroupType", 0, 0},
    {4, object_row::group, "GroupName", 0, 0},
    {5, object_row::group, "Signature", 0, 0},
    {6, object_row::group, "GroupComment", 0, 0},
    {7, object_row::failover_together, "ExecScenFailoverConfig", 0, 0},
    {8, object_row::group_event_notification, "status", 1, 0},
    {9, object_row::group_notify_by_email, "status", 1, 0},
    {10, object_row::group_notify_by_email, "OnErrorOnly", 1, 0},
    {11, object_row::group_notify_by_email, "MailServer", 1, 0},
    {12, object_row::group_notify_by_email, "MailServerPort", 1, 0},
    {13, object_row::group_notify_by_email, "EmailAddressTo", 1, 0},
    {14, object_row::group_notify_by_email, "EmailAddressFrom", 1, 0},
    {15, object_row::group_notify_by_email, "MailAdvancedSettings", 1, 0},
    {16, object_row::group_event_notif_script, "status", 1, 0},
    {17, object_row::group_event_notif_script, "Path", 1, 0},
    {18, object_row::group_event_notif_script, "Args", 1, 0},
    {19, object_row::group_event_notif_script, "DefaultArgs", 1, 0},
    {20, object_row::group_event_notification, "Syslog", 1, 0},
    {21, object_row::group_report, "status", 1, 0},
    {22, object_row::group_report_notify_email, "status", 1, 0},
    {23, object_row::group_report_notify_email, "MailServer", 1, 0},
    {24, object_row::group_report_notify_email, "MailServerPort", 1, 0},
    {25, object_row::group_report_notify_email, "EmailAddressTo", 1, 0},
    {26, object_row::group_report_notify_email, "EmailAddressFrom", 1, 0},
    {27, object_row::group_report_notify_email, "MailAdvancedSettings", 1, 0},
    {28, object_row::group_report_script, "status", 1, 0},
    {29, object_row::group_report_script, "Path", 1, 0},
    {30, object_row::group_report_script, "Args", 1, 0},
    {31, object_row::group_report_script, "DefaultArgs", 1, 0},
    {32, object_row::scenario_info, "ScenarioID", 0, 0},
    {33, object_row::scenario_info, "DescendantID", 0, 0},
    {34, object_row::scenario_failover_info, "IsPrimary", 0, 0},
    {35, object_row::scenario_redundancy_set, "RedundancyScenID", 0, 0},
    {36, object_row::scenario_redundancy_set, "RedundancyName", 0, 0},
    {37, object_row::scenario_dependency_set, "DependencyScenID", 0, 0},
};

const vkf_table_row_s* const group_list_info_table = group_data_table + vkf_tables_n::group_rows;

const vkf_table_row_s group_list_table[vkf_tables_n::group_lists] = {
    {0, object_row::group, "ScenarioList", object_row::scenario_info, 0},
    {1, object_row::scenario_info, "HostList", object_row::host_props, 0},
    {2, object_row::failover_together, "FailoverScenarioList", object_row::scenario_failover_info, 0},
    {3, object_row::group_failover, "ScenarioRedundancyList", object_row::scenario_redundancy_set, 0},
    {4, object_row::group, "ScenarioDependencyList", object_row::scenario_dependency_set, 0},
};

const vkf_table_row_s host_in_group_table[vkf_tables_n::host_in_group_rows] = {
    {0, object_row::host_props, "Host", host_row::host, 0},
    {1, object_row::host_props, "IP", host_row::ip, 0},
    {2, object_row::host_props, "Port", host_row::port, 0},
    {3, object_row::host_props, "Index", host_row::index, 0},
    {4, object_row::host_props, "Role", host_row::role, 0},
};

namespace {

bool property_row(const vkf_table_row_s* table, uint32_t count, uint32_t row, uint32_t* object_row,
                  const char** label) {
  if (row >= count) return false;
  if (object_row) *object_row = static_cast<uint32_t>(table[row].parent);
  if (label) *label = table[row].label;
  return true;
}

class builtin_tables_c : public vkf_index_tables_c {
 public:
  const char* object_label(uint32_t row) const override {
    return row < vkf_tables_n::object_rows ? object_tag_table[row].label : nullptr;
  }
  bool scenario_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return property_row(scenario_data_table, vkf_tables_n::scenario_rows, row, object_row, label);
  }
  bool host_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return property_row(host_data_table, vkf_tables_n::host_rows, row, object_row, label);
  }
  bool group_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return property_row(group_data_table, vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows, row,
                        object_row, label);
  }
  uint32_t row_count(vkf_table_e table) const override {
    switch (table) {
      case VKF_OBJECT_TABLE:
        return vkf_tables_n::object_rows;
      case VKF_SCENARIO_TABLE:
        return vkf_tables_n::scenario_rows;
      case VKF_HOST_TABLE:
        return vkf_tables_n::host_rows;
      case VKF_GROUP_TABLE:
        return vkf_tables_n::group_rows + vkf_tables_n::group_list_info_rows;
    }
    return 0;
  }
  bool object_row(uint32_t row, uint32_t* parent_row, uint32_t* object_id) const override {
    if (row >= vkf_tables_n::object_rows) return false;
    if (parent_row) *parent_row = static_cast<uint32_t>(object_tag_table[row].parent);
    if (object_id) *object_id = object_tag_table[row].value;
    return true;
  }
  bool row_flag(vkf_table_e table, uint32_t row) const override {
    if (table == VKF_OBJECT_TABLE || row >= row_count(table)) return false;
    const vkf_table_row_s* rows = table == VKF_SCENARIO_TABLE ? scenario_data_table
                                  : table == VKF_HOST_TABLE   ? host_data_table
                                                              : group_data_table;
    return rows[row].value != 0;
  }
  uint32_t object_index_by_name(const char* label) const override {
    if (!label || !*label) return vkf_tables_n::object_rows;
    for (uint32_t i = 0; i < vkf_tables_n::object_rows; ++i)
      if (std::strcmp(object_tag_table[i].label, label) == 0) return i;
    return vkf_tables_n::object_rows;
  }
};

}  // namespace

const vkf_index_tables_c& builtin_vkf_index_tables() {
  // Never destroyed: a scenario's pool thread may still read a row while the
  // process exits.
  static const builtin_tables_c* tables = new builtin_tables_c;
  return *tables;
}
