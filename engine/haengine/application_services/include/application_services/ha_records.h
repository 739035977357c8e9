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
#include <memory>
#include <string>
#include <vector>

#include "application_services/crm_ha_info.h"
#include "application_services/cs_ha_info.h"
#include "application_services/exchange_ha_info.h"
#include "application_services/exchange_migration.h"
#include "application_services/iis_ha_info.h"
#include "application_services/mssql_ha_info.h"
#include "application_services/oracle_ha_info.h"
#include "application_services/sps_ha_info.h"
#include "application_services/vtc_ha_info.h"

class ad_util_c;
class exchange_support_i;
class db_conf_c;
class xml_item_c;
class xml_tree_c;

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

// Exchange, with the facts a migration of its configuration reads: its
// storage groups and stores are migration records (exchange_migration.h),
// public stores carry their tree's facts (init_migration), planned paths are
// tested against the host's drives, and the parts of the server's serial
// number are parsed once when first asked. The steps that carry a plan out
// in the directory act on the target's record.
class ex2k_ha_migration_c : public ex2k_ha_info_c {
 public:
  ex2k_ha_migration_c();
  ~ex2k_ha_migration_c() override;
  std::unique_ptr<ex2k_storage_group_c> new_storage_group() override;
  std::unique_ptr<e2k_mdb_c> new_store() override;

  // The record with "exch_ex2k_ha_migration_ip_str" (the address).
  xml_item_c* save_to_xml(xml_item_c* parent) override;
  // An address read replaces the record's only when it is not empty.
  xml_item_c* read_from_xml(xml_item_c* start) override;
  // The record alone under the root "ex2k_ha_migration_doc_root".
  void save_to_xmldoc(xml_tree_c& tree);
  bool read_from_xmldoc(xml_tree_c& tree);

  // The server a request document ("ex2k_ha_migration_doc_root") names by
  // address or name: read from the directory (2000/2003) or from the
  // Exchange helper's file (later versions; the file is deleted). exchange:
  // null for this host's version and no helper. False with the reasons in errors.
  bool init_from_server_request(xml_tree_c& tree, std::vector<std::string>& errors,
                                exchange_support_i* exchange = nullptr);
  // The public stores' tree facts from the directory (ad: bound to the
  // domain; null binds one to the record's DNS domain). Failures go to the
  // trace and leave the defaults.
  void init_migration(ad_util_c* ad = nullptr);
  // Makes every group and store of the record know its owner (after a
  // reading that created them elsewhere).
  void adopt_records();
  std::vector<ex2k_migration_sg_info_c*> migration_groups() const;

  void clear_drives() { drives.clear(); }
  // Kept lower-case; null or empty is ignored.
  void add_drive(const char* drive);
  // "x:\..." or "x:/..." whose letter begins an entry of the drive list.
  bool is_on_available_drive(const std::string& path) const;
  // The layout planned for this record as a target: drives, and no two
  // groups on one directory or two stores on one file ("SF00146", "SF00147").
  bool check_target_layout(std::string& errors) const;

  // Paired mailbox stores: their DN to the partner's.
  bool make_prvdb_map(ex2k_mdb_map_t& map) const;
  // Paired public stores: their DN to {store, partner}.
  bool make_pubdb_map(ex2k_pub_db_map_t& map) const;
  using ex2k_ad_info_c::make_pubdb_map;

  // ---- the plan carried out in the directory, through dc (null or empty: the domain's)
  // "msExchEDBOffline" of every store of record in that state; true when every write succeeded.
  static bool migr_set_mount_flag_dbs(bool mount, ex2k_ha_migration_c& record, const char* dc, int32_t state);
  bool migr_set_mdbpatch_flag_dbs(const char* dc, int32_t state);
  // The administrative groups the partner stores served get these stores; always true.
  bool migr_switch_siteFolderServer(const char* dc);
  // The offline address books this server generates go to other with the paired public stores.
  bool migr_switch_OAL(const ex2k_ad_info_c& other, const char* dc, std::vector<std::string>& errors);
  // Whether actual (as read after configuration) holds what this plan made and not what it removed.
  bool migr_adjust_log_file_prefix(const ex2k_ad_info_c& actual, std::vector<std::string>& errors) const;
  // The planned log prefixes written, unless another database of actual holds one ("ER08025").
  bool migr_adjust_log_file_prefix(const char* dc, const ex2k_ad_info_c& actual, std::vector<std::string>& errors);
  // Groups and then stores in state Remove out of the record.
  void drop_removed_records();

  unsigned get_build();
  unsigned get_build_revision();
  unsigned get_service_pack();

  std::vector<std::string> drives;  // lower-case; only first letters count
  std::string address;              // how the Exchange server is reached

 private:
  void _parse_serial();
  bool _serial_parsed = false;
  std::string _parsed_serial;
  ex2k_serial_s _serial;
};
// A request for a server's Exchange record: the root "ex2k_ha_migration_doc_root"
// with "Exchange_server_information" carrying the name and address given.
void write_server_request(xml_tree_c& tree, const char* name, const char* address);
// Pairs the storage groups of the same name and in them the stores of the
// same name (the servers' names in parentheses aside), kind and tree; the
// report names every match and mismatch. True when nothing mismatched.
bool compare_servers(ex2k_ha_migration_c& source, ex2k_ha_migration_c& target, std::string& report);
