// The application records of the host HA information, as ha_info_c writes
// and reads them. The SQL Server, Oracle, vCenter, control-service, CRM,
// Reporting Services, IIS and SharePoint records have headers of their own;
// each record here is, for now, its element and the few flags the host HA
// information itself decides on; its init gathers nothing yet (false,
// traced) and leaves the record at its defaults. A record that gets its
// contents keeps these operations, their arguments and their element.
//
//   p2v_ha_info_c p2v;                 // p2v_ha_info.h
//   p2v.save_to_xml(root);           // appends "P2V_root"
//   p2v.read_from_xml(document_root);  // the first "P2V_root" from there
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "application_services/crm_ha_info.h"
#include "application_services/cs_ha_info.h"
#include "application_services/exchange_ha_info.h"
#include "application_services/iis_ha_info.h"
#include "application_services/mssql_ha_info.h"
#include "application_services/oracle_ha_info.h"
#include "application_services/sps_ha_info.h"
#include "application_services/vtc_ha_info.h"

class db_conf_c;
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
  // The printed form the gathering traces.
  virtual std::string status_text() const;

 protected:
  // What the record adds to its element, and reads back from it.
  virtual bool _write(xml_item_c*) { return true; }
  virtual bool _read(xml_item_c*) { return true; }

 private:
  const char* _element;
};

// Exchange, with the facts a migration of its configuration reads (the
// parts of the server's serial number, parsed once when first asked).
class ex2k_ha_migration_c : public ex2k_ha_info_c {
 public:
  unsigned get_build();
  unsigned get_build_revision();
  unsigned get_service_pack();

 private:
  void _parse_serial();
  bool _serial_parsed = false;
  std::string _parsed_serial;
  ex2k_serial_s _serial;
};
