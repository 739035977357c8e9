// The IIS record of the host HA information: what the local IIS is (version,
// components, the IIS services with their states, every site with its
// bindings and directory tree) and the host's IIS settings as one XML text.
// Written as "iis_information"; an IIS scenario and a SharePoint front end
// carry it.
//
//   iis_ha_info_c iis;
//   iis.init(&conf);
//   iis.remove_uncheck_items_by_db3(&conf);   // the protected sites only
//   iis.save_to_xml(root);                    // appends "iis_information"
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sharepoint_iis/iis_info.h"

class db_conf_c;
class node_c;
class tree_c;
class utl_stream_c;
class xml_item_c;
class xml_tree_c;

class iis_ha_info_c : public iis_info_c {
 public:
  // The start type answered for a service that is not listed.
  static constexpr uint32_t service_state_unknown = 5;

  iis_ha_info_c();
  ~iis_ha_info_c() override;

  // conf: the scenario's tree, or none for a SharePoint front end.
  void init(db_conf_c* conf);
  virtual bool read_from_xml(xml_item_c* start);
  virtual bool save_to_xml(xml_item_c* parent) const;
  // The record alone as the tree's root "iis_ha_migration_doc_root".
  virtual void save_to_xmldoc(xml_tree_c& tree) const;
  virtual void read_from_xmldoc(xml_tree_c& tree);
  // Drops the sites that no checked "database" item of the tree names.
  virtual void remove_uncheck_items_by_db3(db_conf_c* conf);

  void print(utl_stream_c& out) const;
  std::string status_text() const;
  uint32_t get_service_state(const char* name) const;
  bool is_service_run(const char* name) const;

  static void set_pair(iis_ha_info_c* record, void* pair) {
    if (record) record->_pair = pair;
  }
  static void* get_pair(const iis_ha_info_c* record) { return record ? record->_pair : nullptr; }

  const std::string& settings_text() const { return _settings; }
  bool initialised() const { return _initialised; }
  // The sites read back from a document, in order.
  const std::vector<std::string>& site_ids() const { return _all_sites; }
  const std::vector<std::pair<std::string, int32_t>>& services() const { return _services; }

 protected:
  void _gather_services(db_conf_c* conf);
  void _gather_settings();
  static void _build_vds_xml_tree(const node_c* node, xml_item_c* parent);
  // depth: of element below the site's first directory element.
  static void _parse_vds_xml_tree(const xml_item_c* element, iis_site_info_c* site, node_c* parent, size_t depth,
                                  size_t* count);

  std::string _settings;
  void* _pair = nullptr;
  bool _initialised = false;
};
