// The SharePoint record of the host HA information: the host's SharePoint
// server role and build version, its farm (the configuration database, the
// farm and server ids, Central Administration) with the farm services of
// this host, the farm's servers, the SharePoint Windows services with their
// states and log-on accounts and the farm's files to protect. Written as
// "MSSP_Server"; the roles the scenario gives the host (db_role, wfe_role)
// decide whether the SQL Server and IIS records follow it.
//
// The farm record's database password and the services' settings keep the
// form the farm gives them, since the replica's configuration reads that
// form; they go into the document only, never into the printed form or a
// trace.
//
//   sps_ha_info_c sps;
//   if (sps.init(&conf)) sps.save_to_xml(root);
//   sps_ha_info_c::is_same_sps_farm(a.farm(), b.farm());
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class db_conf_c;
class xml_item_c;
struct sps_farm_config_s;

// The farm services of this host: their role mark (the browse manager's
// service flags) and, as a document gave them, the rest of their settings.
struct sps_services_record_s {
  sps_services_record_s();
  ~sps_services_record_s();
  void clear();
  bool to_xml(xml_item_c* parent, const char* tag) const;
  bool from_xml(const xml_item_c* item);

  uint32_t role_mark = 0;
  // The element read, attributes and children, for what is not held above.
  std::unique_ptr<xml_item_c> settings;
};

class sps_ha_info_c {
 public:
  sps_ha_info_c();
  ~sps_ha_info_c();
  sps_ha_info_c(const sps_ha_info_c&) = delete;
  sps_ha_info_c& operator=(const sps_ha_info_c&) = delete;

  // True when SharePoint is installed with a known role and its utility and
  // the host belongs to a farm.
  bool init(db_conf_c* conf);
  bool save_to_xml(xml_item_c* parent) const;
  // From the first "MSSP_Server" at or below start; false at the first part
  // that cannot be read, what was read before kept.
  bool read_from_xml(xml_item_c* start);
  // The printed form the gathering traces (no secrets).
  std::string status_text() const;

  // Both present and equal in db_inst, config_db and farm_id without case.
  static bool is_same_sps_farm(const sps_farm_config_s* a, const sps_farm_config_s* b);
  // The start type of a listed service (5 when not listed or its word is 0).
  uint32_t get_service_state(const char* name) const;
  bool is_service_run(const char* name) const;

  // The farm record as XML: an element of tag under parent, and back.
  static bool farm_to_xml(const sps_farm_config_s& farm, xml_item_c* parent, const char* tag);
  static bool farm_from_xml(const xml_item_c* item, sps_farm_config_s& farm);

  const sps_farm_config_s* farm() const { return _farm.get(); }
  const sps_services_record_s* services_record() const { return _services_record.get(); }

  bool installed = false;
  std::string server_type;
  std::string server_name;
  bool configured = false;
  uint32_t version[4] = {0, 0, 0, 0};
  std::vector<std::pair<std::string, uint32_t>> services;        // name, state word
  std::vector<std::pair<std::string, std::string>> service_accounts;  // name, log-on account
  std::vector<std::string> paths;
  std::vector<std::string> servers;
  bool db_role = false;
  bool wfe_role = false;
  bool is_com_plus_init = true;

 private:
  bool _write_basic(xml_item_c* item) const;
  bool _write_lists(xml_item_c* item) const;
  bool _collect_paths();
  void _gather_services(db_conf_c* conf);

  std::unique_ptr<sps_farm_config_s> _farm;
  std::unique_ptr<sps_services_record_s> _services_record;
};
