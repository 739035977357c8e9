// The Oracle discoverer: the Oracle instances of the host (from what an
// installation leaves in the registry and the service manager), the OCI
// client of a database's Oracle home, and the "dbobj" tree of one database
// (fetch_db_info) or of several instances, each with its own credentials
// (fetch_multi_db_info). Single-database runs exclude each other, as the
// per-instance steps of multi-instance runs do; the two kinds overlap and
// share the process's one client library, unloaded only once no run uses
// it. No password reaches a trace.
//
//   ora_inst_list_t list;
//   Oracle_discovery_c::get_instance_list(list);
//   Oracle_discovery_c d;
//   utl_stream_c tree;
//   bool ok = d.fetch_multi_db_info(list, product, is_ar, tree);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/apps_discovery.h"
#include "application_discovery/ora_db.h"
#include "utl/stream.h"

class xml_item_c;
class woci_connection_c;

struct ora_inst_s {
  ora_inst_s() = default;
  explicit ora_inst_s(const char* sid) : SID(sid ? sid : "") {}

  std::string SID;
  bool status = false;
  bool checked = false;
  std::string service_name;
  std::string home_path;
  std::string base_path;
  std::string oci_path;
  std::string user_name;
  std::string password;

  // The "OraInst" attributes (those past "status" only when status is set).
  void to_xml(xml_item_c* item) const;
  // False (record untouched) for an item without "SID".
  bool from_xml(const xml_item_c* item);
};
using ora_inst_list_t = std::vector<std::unique_ptr<ora_inst_s>>;

namespace ora_discovery_n {
// Longest registry value name, service command line and SID taken.
inline constexpr size_t max_registry_text = 4096;
inline constexpr size_t max_sid = 64;
// Letters, digits, '_', '$' and '#' only, 1 to max_sid long.
bool is_valid_sid(const std::string& sid);
// The SID of an "ORA_<SID>_AUTOSTART" value name (its second '_'-separated
// piece, lower case); empty when the name is not one.
std::string sid_of_autostart_name(const std::string& value_name);
// The home a service's command line names for the SID (lower case, '/'),
// or empty.
std::string home_of_service_command(const std::string& command_line, const std::string& sid);
// "OraInstList" of the records, as a document with its declaration.
std::string inst_list_document(const ora_inst_list_t& list);
// The records of an "OraInstList" text (the list item may be nested);
// empty for a text that is not XML.
ora_inst_list_t inst_list_from_text(const char* text);
}  // namespace ora_discovery_n

class Oracle_discovery_c : public apps_discovery_c {
 public:
  Oracle_discovery_c();
  ~Oracle_discovery_c() override;

  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;
  bool fetch_multi_db_info(ora_inst_list_t& list, int32_t product, bool it_is_ar, utl_stream_c& out_text);

  static bool get_instance_list(ora_inst_list_t& list);
  static bool _get_instance_list_via_registry(const char* key_path, ora_inst_list_t& list, bool view_64);
  static bool _is_instance_started(const std::string& sid, bool& started, std::string& home);
  static bool _get_instance_reg_value(const char* sid, const char* value_name, std::string& out);
  static bool _get_inst_value_via_registry(const char* sid, const char* value_name, const char* key_path,
                                           std::string& out);

  bool is_conection_data_valid(const char* database_name, const char* user, const char* password,
                               utl_stream_c& out);
  bool is_conection_data_valid(const ora_inst_s& record, utl_stream_c& out);
  bool _load_oci_client(ora_inst_s& record, utl_stream_c& out);
  woci_connection_c* open_connection_for_db(const char* user, const char* password, const char* database_name,
                                            utl_stream_c& out);

  const char* oracle_home() const { return _oracle_home.c_str(); }
  const char* oracle_base() const { return _oracle_base.c_str(); }

  // A "dbobj" node: the object's name (or the given one), "type" by kind code
  // (16 "ora_sys", 32 "ora_flashback", else the tree's vocabulary), and the
  // object's path when it has one.
  static xml_item_c* create_xml_node(ora_db_common_c* object, int32_t kind, const char* name);

 private:
  bool _fetch_db_info(ora_inst_s& record, int32_t product, bool it_is_ar, xml_item_c* instance_node,
                      ora_db_c& database, utl_stream_c& out);
  bool _query_db_parameters(ora_db_c& database);
  bool _get_major_version(std::string& major);
  void _write_instance_content(xml_item_c* instance_node, ora_db_c& database);
  void _write_common_files(xml_item_c* instance_node);
  void _write_database(xml_item_c* instance_node, ora_db_c& database);
  void _write_tablespace(xml_item_c* group, ora_db_common_c& tbs);
  xml_item_c* _file_node(xml_item_c* parent, int32_t kind, const char* name, const std::string& path,
                         int32_t path_kind);
  bool _lock_rule() const;

  bool _it_is_ar = false;
  utl_stream_c _oracle_home;
  utl_stream_c _oracle_base;
  std::string _spfile;
  std::string _compatible;
  std::string _instance_name;
  ora_db_manager_c _db_manager;
  int32_t _product = 0;
  // This run holds a use of the client library.
  bool _uses_client = false;
};

namespace ora_discovery_n {
// A database's text as a tree carries it: control characters and bytes that
// are no UTF-8 become '?'.
std::string tree_text(const char* text);
// The path rule: "path" in its long form when that differs ignoring case,
// then "path_type".
void set_ora_path(xml_item_c* node, const std::string& path, int32_t path_kind);
}  // namespace ora_discovery_n
