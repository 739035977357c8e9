// The application records of the host HA information, as ha_info_c writes
// and reads them. Each record is, for now, its element and the few flags the
// host HA information itself decides on; nothing is gathered. A record that
// gets its contents keeps these operations and their element.
//
//   mssql_ha_info_c sql;
//   sql.save_to_xml(root);           // appends "MSSQL_Server"
//   sql.read_from_xml(document_root);  // the first "MSSQL_Server" from there
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class xml_item_c;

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
};

// Exchange (with its migration facts).
class ex2k_ha_migration_c : public ha_element_record_c {
 public:
  ex2k_ha_migration_c() : ha_element_record_c("Exchange_server_information") {}
};

class mssql_ha_info_c : public ha_element_record_c {
 public:
  mssql_ha_info_c() : ha_element_record_c("MSSQL_Server") {}
};

class hyperv_ha_info : public ha_element_record_c {
 public:
  hyperv_ha_info() : ha_element_record_c("HyperV") {}
};

class iis_ha_info_c : public ha_element_record_c {
 public:
  iis_ha_info_c() : ha_element_record_c("iis_information") {}
};

// The control service.
class cs_ha_info_c : public ha_element_record_c {
 public:
  cs_ha_info_c() : ha_element_record_c("vq_man") {}
};

// SharePoint: its two roles decide which records follow it.
class sps_ha_info_c : public ha_element_record_c {
 public:
  sps_ha_info_c() : ha_element_record_c("MSSP_Server") {}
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
  bool db_distributed = false;
  int32_t db_type = 0;  // 1 SQL Server, 2 Oracle, 3 DB2

 protected:
  bool _write(xml_item_c* item) override;
  bool _read(xml_item_c* item) override;
};

class crm_ha_info_c : public ha_element_record_c {
 public:
  crm_ha_info_c() : ha_element_record_c("crm") {}
};

// Reporting Services.
class ssrs_ha_info_c : public ha_element_record_c {
 public:
  ssrs_ha_info_c() : ha_element_record_c("ssrs") {}
};

// Oracle: one "Oracle" element per instance, straight under the parent.
class oracle_ha_info_c {
 public:
  bool save_to_xml(xml_item_c* parent);
  // Every "Oracle" element directly under start (or start itself).
  bool read_from_xml(xml_item_c* start);
  std::vector<std::string> instances;  // instance names
};
