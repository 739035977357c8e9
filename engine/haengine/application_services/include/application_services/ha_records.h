// The application records of the host HA information, as ha_info_c writes
// and reads them. Each record is, for now, its element and the few flags the
// host HA information itself decides on; its init gathers nothing yet (false,
// traced) and leaves the record at its defaults. A record that gets its
// contents keeps these operations, their arguments and their element.
//
//   mssql_ha_info_c sql;
//   sql.save_to_xml(root);           // appends "MSSQL_Server"
//   sql.read_from_xml(document_root);  // the first "MSSQL_Server" from there
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class db_conf_c;
class xml_item_c;
struct p2v_platform_info_s;

// A record that is one element of a fixed name.
class ha_element_record_c {
 public:
  explicit ha_element_record_c(const char* element) : _element(element) {}
  virtual ~ha_element_record_c() = default;
  ha_element_record_c(const ha_element_record_c&) = delete;
  ha_element_record_c& operator=(const ha_element_record_c&) = delete;

  // Appends the record's element under parent; false for a null parent.
  virtual bool save_to_xml(xml_item_c* parent);
  // Reads the first element of the record's name at or below start; false
  // when there is none.
  virtual bool read_from_xml(xml_item_c* start);
  const char* element() const { return _element; }
  // The printed form the gathering traces.
  virtual std::string status_text() const;

 protected:
  // What the record adds to its element, and reads back from it.
  virtual bool _write(xml_item_c*) { return true; }
  virtual bool _read(xml_item_c*) { return true; }

 private:
  const char* _element;
};

class p2v_ha_info_c : public ha_element_record_c {
 public:
  p2v_ha_info_c() : ha_element_record_c("P2V_root") {}
  bool init(uint32_t scenario_id, uint64_t host_index, bool check_for_restore, bool bmr_restore,
            bool bmr_reverse_replication, const p2v_platform_info_s& platform, bool source_side,
            const std::string& recovery_instance_id);
};

// Exchange (with its migration facts).
class ex2k_ha_migration_c : public ha_element_record_c {
 public:
  ex2k_ha_migration_c() : ha_element_record_c("Exchange_server_information") {}
};

class mssql_ha_info_c : public ha_element_record_c {
 public:
  mssql_ha_info_c() : ha_element_record_c("MSSQL_Server") {}
  // peer_fqdn: the other host of the scenario, as the instances' checks name it.
  bool init(const char* peer_fqdn, db_conf_c* conf, const char* host_ip);
  std::string peer_fqdn;
};

class hyperv_ha_info : public ha_element_record_c {
 public:
  hyperv_ha_info() : ha_element_record_c("HyperV") {}
  bool init(db_conf_c* conf);
};

class iis_ha_info_c : public ha_element_record_c {
 public:
  iis_ha_info_c() : ha_element_record_c("iis_information") {}
  bool init(db_conf_c* conf);
};

// The control service.
class cs_ha_info_c : public ha_element_record_c {
 public:
  cs_ha_info_c() : ha_element_record_c("vq_man") {}
  bool init();
};

// SharePoint: its two roles decide which records follow it.
class sps_ha_info_c : public ha_element_record_c {
 public:
  sps_ha_info_c() : ha_element_record_c("MSSP_Server") {}
  bool init(db_conf_c* conf);
  bool db_role = false;
  bool wfe_role = false;

 protected:
  bool _write(xml_item_c* item) override;
  bool _read(xml_item_c* item) override;
};

// vCenter: where its database is decides which record follows it.
class vtc_ha_info_c : public ha_element_record_c {
 public:
  vtc_ha_info_c() : ha_element_record_c("vCenter") {}
  bool init(db_conf_c* conf);
  // The SQL Server database tree of vCenter's own database.
  bool create_sql_db_tree(db_conf_c* out);
  bool db_distributed = false;
  int32_t db_type = 0;  // 1 SQL Server, 2 Oracle, 3 DB2

 protected:
  bool _write(xml_item_c* item) override;
  bool _read(xml_item_c* item) override;
};

class crm_ha_info_c : public ha_element_record_c {
 public:
  crm_ha_info_c() : ha_element_record_c("crm") {}
  bool init();
};

// Reporting Services.
class ssrs_ha_info_c : public ha_element_record_c {
 public:
  ssrs_ha_info_c() : ha_element_record_c("ssrs") {}
  bool init(db_conf_c* conf);
};

// Oracle: one "Oracle" element per instance, straight under the parent.
class oracle_ha_info_c {
 public:
  bool init(db_conf_c* conf);
  bool save_to_xml(xml_item_c* parent);
  // Every "Oracle" element directly under start (or start itself).
  bool read_from_xml(xml_item_c* start);
  std::vector<std::string> instances;  // instance names
};
