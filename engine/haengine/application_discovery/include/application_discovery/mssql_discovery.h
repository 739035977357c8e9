// The discoverer of SQL Server (application "SQL"): the host's instances
// (application_db/sqlmng.h), each read through the database model
// (sql_db.h), written as the tree the management side chooses from: the
// instances, their databases with "Data Files", "Transaction Log" and
// "FILESTREAM Path", an error node under an instance that cannot be read,
// the node for databases created later and the "information" node of the
// FILESTREAM containers whose directories overlap database files.
//
//   mssql_discovery_c d(cluster);            // cluster: null off a cluster node
//   utl_stream_c tree;
//   if (!d.fetch_db_info(user, password, nullptr, ip, product, is_ar, false, tree)) ...  // no instance
#pragma once
#include <cstdint>

#include "application_discovery/apps_discovery.h"
#include "scenario_conf/db_obj.h"
#include "utl/typed_list.h"

class ms_cluster_c;
class sql_db_common_c;

class mssql_discovery_c : public apps_discovery_c {
 public:
  explicit mssql_discovery_c(ms_cluster_c* cluster = nullptr) : _cluster(cluster) {}
  // The program's cluster facade (not owned; none off a cluster node).
  void set_cluster(ms_cluster_c* cluster) { _cluster = cluster; }

  // False, writing nothing, when the host lists no instance.
  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;

  // A "data" node of the model object (its long, standard path and path
  // type) or of the name alone.
  static db_obj_c* _create_xml_node(sql_db_common_c* object, int32_t type_code, const char* name);
  // The system databases' selection: tempdb never, master, model and msdb
  // fixed when locked.
  static void set_system_db_flags(const char* database_name, xml_item_c* node, int32_t product, bool it_is_ar);

 private:
  ms_cluster_c* _cluster;
};

// The FILESTREAM records of a discovery (scenario_conf's records: instance,
// db_name, name, path; their files the overlaps).
using mssql_fs_records_t = ptr_list_ct<db_obj_c::file_stream_s>;

// Fills every record's overlaps from the tree below root: the directories
// of every database's data and log files against each container's directory.
void check_fs_directories(xml_item_c* root, mssql_fs_records_t& records);
// Appends the "information" node of the records to root.
void add_fs_info_node(xml_item_c* root, mssql_fs_records_t& records);
