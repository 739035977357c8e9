// The Dynamics CRM and Reporting Services records of the host HA information:
// where the CRM configuration database lives and which CRM roles the host
// carries ("crm"), and each protected Reporting Services instance with its
// port, virtual directory and report-server database ("ssrs"). Connection
// strings are read for their server and catalog only: a password they hold
// never reaches a record or a trace.
//
//   crm_ha_info_c crm;
//   crm.init();
//   crm.save_to_xml(root);   // "crm"
//   ssrs_ha_info_c rs;
//   rs.init(&tree);          // the tree's checked "crm_rs_instance" items
//   rs.save_to_xml(root);    // "ssrs" > "ssrs_instance_nodes" > "ssrs_instance"...
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class db_conf_c;
class utl_stream_c;
class xml_item_c;

class crm_ha_info_c {
 public:
  // From this host's CRM registry settings; failures traced, never fatal.
  void init();
  bool save_to_xml(xml_item_c* parent) const;
  // False, the record unchanged, when no "crm" is found from start.
  bool read_from_xml(xml_item_c* start);
  void print(utl_stream_c& out) const;
  std::string status_text() const;
  void clear();
  // The set role bits' names joined by "|".
  static std::string get_roles_str(uint32_t roles);
  // A "db_root" "SQL Server Instances" over the "crm_db_root" item's
  // "db_name" as its instance; false when the CRM tree has no such item.
  static bool create_sql_db_tree(db_conf_c* crm_tree, db_conf_c* out);

  std::string db_name, db_server, db_instance;
  bool distributed = false;
  uint32_t roles = 0;
};

class ssrs_ha_info_c {
 public:
  struct ssrs_instance_c {
    std::string name, version, port, virtual_dir, db_server, db_instance, db_name;
    bool db_is_local = false;
    bool operator==(const ssrs_instance_c&) const = default;
  };
  // A record per checked instance of the tree found on this host; records
  // already held are kept.
  void init(db_conf_c* conf);
  bool save_to_xml(xml_item_c* parent) const;
  // False with the list unchanged when no "ssrs" is found; false with an
  // empty list when it has no "ssrs_instance_nodes".
  bool read_from_xml(xml_item_c* start);
  void print(utl_stream_c& out) const;
  std::string status_text() const;

  // The name each record is filed under, and the record.
  std::vector<std::pair<std::string, ssrs_instance_c>> instances;
  // The most records read from a document.
  static constexpr size_t max_instances = 1024;
};
