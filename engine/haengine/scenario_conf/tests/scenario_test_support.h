// A small scenario for the scenario tests: three hosts in a chain (master 1,
// replica 2 inside it, replica 3 inside 2), each with two root directories,
// and index tables that know the rows the tests use.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/host_index_tree.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_value.h"
#include "utl/root_dir.h"
#include "utl/stream.h"

namespace scenario_test {

struct row_s {
  uint32_t object;
  const char* label;
  bool flag;
};

struct object_s {
  uint32_t row;
  uint32_t parent;
  const char* label;
};

inline const std::vector<object_s>& objects() {
  static const std::vector<object_s> rows = {
      {0, 0, "Scenario"},         {5, 0, "Report"},          {17, 0, "ReplNode"},
      {18, 17, "CommonHostProps"}, {19, 17, "SpecificReplicaProps"}, {20, 17, "AssuredRecoveryObj"},
      {25, 18, "RootDir"},        {31, 18, "IOThrottler"},    {55, 55, "Group"},
      {56, 55, "ScenarioInfo"},   {68, 0, "Last"},
  };
  return rows;
}

// Scenario rows; the row number is the position.
enum scenario_row_e : uint32_t { S_ID, S_MODE, S_NAME, S_COMMENT, S_P2P, S_PORTS, S_AUTO, S_SIGNATURE, S_REPORT_STATUS };
inline const std::vector<row_s>& scenario_rows() {
  static const std::vector<row_s> rows = {
      {0, "ScenarioID", true}, {0, "ConfigMode", true}, {0, "ScenarioName", false},
      {0, "Comment", false},   {0, "IsP2P", false},     {0, "Ports", false},
      {0, "AutoStart", false}, {0, "Signature", false}, {5, "status", false},
  };
  return rows;
}

enum host_row_e : uint32_t { H_HOST, H_IP, H_INDEX, H_COMPRESS, H_FAILOVER, H_AR_STATUS, H_REPORT_PATH, H_ROLE, H_MISSING };
inline const std::vector<row_s>& host_rows() {
  static const std::vector<row_s> rows = {
      {18, "Host", false},        {18, "IP", false},         {18, "Index", false},
      {18, "Compress", false},    {19, "FailoverHost", false}, {20, "status", false},
      {5, "ReportPath", true},    {18, "Role", false},       {18, "NoSuchProperty", false},
  };
  return rows;
}

enum group_row_e : uint32_t { G_ID, G_NAME };
inline const std::vector<row_s>& group_rows() {
  static const std::vector<row_s> rows = {{55, "GroupID", true}, {55, "GroupName", false}};
  return rows;
}

class tables_double_c : public vkf_index_tables_c {
 public:
  const char* object_label(uint32_t row) const override {
    for (const auto& o : objects())
      if (o.row == row) return o.label;
    return nullptr;
  }
  bool scenario_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return take(scenario_rows(), row, object_row, label, nullptr);
  }
  bool host_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return take(host_rows(), row, object_row, label, nullptr);
  }
  bool row_flag(vkf_table_e table, uint32_t row) const override {
    const std::vector<row_s>& rows = table == VKF_SCENARIO_TABLE ? scenario_rows()
                                     : table == VKF_HOST_TABLE   ? host_rows()
                                                                 : group_rows();
    return table != VKF_OBJECT_TABLE && row < rows.size() && rows[row].flag;
  }
  bool object_row(uint32_t row, uint32_t* parent, uint32_t* object_id) const override {
    for (const auto& o : objects())
      if (o.row == row) {
        if (parent) *parent = o.parent;
        if (object_id) *object_id = 0;
        return true;
      }
    return false;
  }
  bool group_row(uint32_t row, uint32_t* object_row, const char** label) const override {
    return take(group_rows(), row, object_row, label, nullptr);
  }

 private:
  static bool take(const std::vector<row_s>& rows, uint32_t row, uint32_t* object_row, const char** label,
                   bool* flag) {
    if (row >= rows.size()) return false;
    *object_row = rows[row].object;
    *label = rows[row].label;
    if (flag) *flag = rows[row].flag;
    return true;
  }
};

inline std::string filter(const char* label) {
  return std::string("<object label=\"") + label +
         "\" id=\"500\" status=\"False\">"
         "<data label=\"ExcludeFilter\" val=\"True\" type=\"Bool\"/>"
         "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\"/></object>";
}

inline std::string root_dir(const std::string& path, const std::string& id, bool db_dir = false) {
  return "<object label=\"RootDir\" id=\"3010\">"
         "<data label=\"Path\" val=\"" + path + "\" type=\"FullPath\"/>"
         "<data label=\"ID\" val=\"" + id + "\" type=\"Number\"/>"
         "<data label=\"MatchAllKidsVolume\" val=\"True\" type=\"Bool\"/>"
         "<data label=\"DBdir\" val=\"" + (db_dir ? "True" : "False") + "\" type=\"Bool\"/>" +
         filter("FileRegExpr") + filter("DirRegExpr") + filter("DirPath") + "</object>";
}

inline std::string host_node(int index, const std::string& name, const std::string& dirs, const std::string& inner,
                        const char* compress = "False") {
  const bool replica = index != 1;
  return "<object label=\"ReplNode\" id=\"5000\">"
         "<object label=\"CommonHostProps\" id=\"100\">"
         "<data label=\"Host\" val=\"" + name + "\" type=\"String\"/>"
         "<data label=\"IP\" val=\"10.0.0." + std::to_string(index) + "\" type=\"IPAddr\"/>"
         "<data label=\"Index\" val=\"" + std::to_string(index) + "\" type=\"Number\"/>"
         "<data label=\"Role\" val=\"" + (replica ? "Replica" : "Master") + "\" type=\"String\"/>"
         "<data label=\"Compress\" val=\"" + compress + "\" type=\"Bool\"/>"
         "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\">" + dirs + "</data>"
         "</object>" +
         (replica ? "<object label=\"SpecificReplicaProps\" id=\"200\">"
                    "<data label=\"FailoverHost\" val=\"False\" type=\"Bool\"/></object>"
                    "<object label=\"AssuredRecoveryObj\" id=\"300\" status=\"True\"/>"
                  : "") +
         inner + "</object>";
}

inline std::string scenario_text(const std::string& hosts) {
  return "<?xml version=\"1.0\"?>"
         "<object label=\"Scenario\" id=\"1000\">"
         "<data label=\"ScenarioID\" val=\"111\" type=\"Number\"/>"
         "<data label=\"ConfigMode\" val=\"Regular\" type=\"ConfigMode\"/>"
         "<data label=\"ScenarioName\" val=\"Alpha\" type=\"String\"/>"
         "<data label=\"Comment\" val=\"c\" type=\"Text\"/>"
         "<data label=\"IsP2P\" val=\"False\" type=\"Bool\"/>"
         "<data label=\"Ports\" val=\"Number\" type=\"MultiEntry\">"
         "<data label=\"Ports\" val=\"1\" type=\"Number\"/><data label=\"Ports\" val=\"2\" type=\"Number\"/></data>"
         "<data label=\"AutoStart\" val=\"True\" type=\"Bool\"/>"
         "<data label=\"Signature\" val=\"0\" type=\"Number\"/>"
         "<object label=\"Report\" id=\"700\" status=\"False\">"
         "<data label=\"ReportPath\" val=\"C:/reports\" type=\"String\"/></object>"
         "<title label=\"ReplicationTree\">" + hosts + "</title>"
         "</object>";
}

// Master 1 holding replica 2 holding replica 3.
inline std::string three_hosts(const char* master_compress = "False", const char* replica_compress = "False") {
  const std::string r3 = host_node(3, "r3", root_dir("C:/r3/a", "7") + root_dir("", "8"), "");
  const std::string r2 = host_node(2, "r2", root_dir("C:/r2/a", "7") + root_dir("", "8"), r3, replica_compress);
  return scenario_text(host_node(1, "m", root_dir("C:/m/a", "7") + root_dir("C:/m/b", "8"), r2, master_compress));
}

class scenario_fixture_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &tables;
    load(three_hosts());
  }
  void TearDown() override {
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  void load(const std::string& text, uint64_t hosts = 3) {
    auto* tree = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(tree->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(tree);
    ASSERT_EQ(conf->_build_host_tree(nullptr), hosts);
  }
  std::string text() {
    utl_stream_c out;
    conf->save_to_stream(out);
    return std::string(out.c_str(), out.length());
  }
  std::string host_value(uint32_t row, uint64_t host) {
    vkf_value_c v;
    conf->get_host_data(row, host, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : std::string(v.as_text());
  }
  std::string scenario_value(uint32_t row) {
    vkf_value_c v;
    conf->get_scenario_data(row, v);
    return v.lookup_failed() ? std::string("!") + v.error_text() : std::string(v.as_text());
  }

  tables_double_c tables;
  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace scenario_test
