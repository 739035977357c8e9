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
    {0, 55, "GroupID", 1, 0},  // Group
    {1, 55, "Product", 0, 0},  // Group
    {2, 55, "Group_VersionNumber", 0, 0},  // Group
    {3, 55, "GroupType", 0, 0},  // Group
    {4, 55, "GroupName", 0, 0},  // Group
    {5, 55, "Signature", 0, 0},  // Group
    {6, 55, "GroupComment", 0, 0},  // Group
    {7, 60, "ExecScenFailoverConfig", 0, 0},  // Failover_together
    {8, 63, "status", 1, 0},  // GroupEventNotification
    {9, 64, "status", 1, 0},  // GroupNotifyByEmail
    {10, 64, "OnErrorOnly", 1, 0},  // GroupNotifyByEmail
    {11, 64, "MailServer", 1, 0},  // GroupNotifyByEmail
    {12, 64, "MailServerPort", 1, 0},  // GroupNotifyByEmail
    {13, 64, "EmailAddressTo", 1, 0},  // GroupNotifyByEmail
    {14, 64, "EmailAddressFrom", 1, 0},  // GroupNotifyByEmail
    {15, 64, "MailAdvancedSettings", 1, 0},  // GroupNotifyByEmail
    {16, 65, "status", 1, 0},  // GroupEventNotifScript
    {17, 65, "Path", 1, 0},  // GroupEventNotifScript
    {18, 65, "Args", 1, 0},  // GroupEventNotifScript
    {19, 65, "DefaultArgs", 1, 0},  // GroupEventNotifScript
    {20, 63, "Syslog", 1, 0},  // GroupEventNotification
    {21, 66, "status", 1, 0},  // GroupReport
    {22, 67, "status", 1, 0},  // GroupReportNotifyEmail
    {23, 67, "MailServer", 1, 0},  // GroupReportNotifyEmail
    {24, 67, "MailServerPort", 1, 0},  // GroupReportNotifyEmail
    {25, 67, "EmailAddressTo", 1, 0},  // GroupReportNotifyEmail
    {26, 67, "EmailAddressFrom", 1, 0},  // GroupReportNotifyEmail
    {27, 67, "MailAdvancedSettings", 1, 0},  // GroupReportNotifyEmail
    {28, 68, "status", 1, 0},  // GroupReportScript
    {29, 68, "Path", 1, 0},  // GroupReportScript
    {30, 68, "Args", 1, 0},  // GroupReportScript
    {31, 68, "DefaultArgs", 1, 0},  // GroupReportScript
    {32, 56, "ScenarioID", 0, 0},  // ScenarioInfo
    {33, 56, "DescendantID", 0, 0},  // ScenarioInfo
    {34, 61, "IsPrimary", 0, 0},  // ScenarioFailoverInfo
    {35, 62, "RedundancyScenID", 0, 0},  // ScenarioRedundancySet
    {36, 62, "RedundancyName", 0, 0},  // ScenarioRedundancySet
    {37, 58, "DependencyScenID", 0, 0},  // ScenarioDependencySet
};

const vkf_table_row_s* const group_list_info_table = group_data_table + vkf_tables_n::group_rows;

const vkf_table_row_s group_list_table[vkf_tables_n::group_lists] = {
    {0, 55, "ScenarioList", 56, 0},
    {1, 56, "HostList", 57, 0},
    {2, 60, "FailoverScenarioList", 61, 0},
    {3, 59, "ScenarioRedundancyList", 62, 0},
    {4, 55, "ScenarioDependencyList", 58, 0},
};

const vkf_table_row_s host_in_group_table[vkf_tables_n::host_in_group_rows] = {
    {0, 57, "Host", 0, 0},
    {1, 57, "IP", 1, 0},
    {2, 57, "Port", 3, 0},
    {3, 57, "Index", 4, 0},
    {4, 57, "Role", 5, 0},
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
