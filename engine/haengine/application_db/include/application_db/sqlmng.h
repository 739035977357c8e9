// SQL Server instances of the local host, as the engine names them: a
// designation "HOST\NAME" is the named instance NAME (only the first '\'
// splits, so "SRV1\A\B" is the instance "A\B"); a text without '\' (the host
// alone, "MSSQLServer", empty) or none is the default instance. Every
// operation is static and keeps no state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/registry.h"
#include "utl/stream.h"

class ms_cluster_c;
class ptr_string_list_c;
class string_list_c;

class sql_mng_c {
 public:
  // The data of an instance list's entry.
  static constexpr intptr_t instance_running = -1, instance_not_running = 1;
  // A name no connection or tree may carry (a further '\', a control
  // character, too long): listed so that it shows, never connected to.
  static constexpr intptr_t instance_unusable = 2;
  // Longest instance name listed as usable.
  static constexpr size_t instance_name_limit = 128;

  // The instances of the host that owns address (none: this host), appended
  // in discovery order: "HOST" for the default instance, "HOST\NAME" for a
  // named one, the data one of the marks above. On a cluster node (cluster
  // given and a node) only the instance of the address's group, running when
  // its database is online. False when the host name is unknown or no
  // clustered instance owns the address.
  static bool get_all_sql_instances(ptr_string_list_c& list, const char* address, ms_cluster_c* cluster = nullptr);
  // Whether an instance name (the part after the host's '\') may be used;
  // an empty one stands for the default instance.
  static bool is_usable_instance_name(const char* name);

  // True for a named instance, whose name is appended to instance.
  static bool _get_instance_name(const char* designation, utl_stream_c& instance);
  // The key (below HKEY_LOCAL_MACHINE) that holds the instance's "TcpPort".
  static void _get_port_key_path(const char* designation, utl_stream_c& path);
  // Opens sub_key below root; on a 64-bit system in the 64-bit view first,
  // then once more in the 32-bit one. The Windows error of the last attempt.
  static uint32_t _reg_open_key_ex(plat::hkey_t root, const char* sub_key, uint32_t options, uint32_t access,
                                   plat::hkey_t* key);
  // Appends the instance's TCP port ("1433" when it cannot be read); true.
  static bool get_instance_port(const char* designation, utl_stream_c& port);

  // ---- registry facts of an instance (HKEY_LOCAL_MACHINE) ----
  // TCP among the enabled protocols ("ProtocolList"); true with failed set
  // when the list cannot be read.
  static bool is_tcp_enabled_for_instance(const char* designation, bool* failed);
  // The master database's data and log files from the start-up parameters
  // ("-d", "-l"); the outputs are cleared first. True.
  static bool get_inst_master_db_path(const char* designation, utl_stream_c& data_file, utl_stream_c& log_file);
  // The start-up parameter key of the instance, and its "-d" and "-l" values.
  static void _get_inst_master_db_path(const char* designation, utl_stream_c& key_path);
  static void _get_inst_master_db_path(const utl_stream_c& key_path, utl_stream_c& data_file, utl_stream_c& log_file);
  // The data root and "\data"; false when the registry lacks it.
  static bool get_inst_default_data_path(const char* designation, utl_stream_c& path);
  // 80 (version unknown), 90 or 100.
  static uint8_t sql_inst_ver(const char* designation);
  // Setup's "Version", "SP" (decimal) and "edition".
  static bool sql_detail_ver_info(const char* designation, utl_stream_c& version, utl_stream_c& service_pack,
                                  utl_stream_c& edition);
  // 0 to 3; 0 also on failure (failed set when the instance's key or value
  // is unreadable or the level out of range).
  static uint16_t file_stream_level_for_instance(const char* designation, bool* failed);
  // The Windows services of the instance and of its agent.
  static void sql_instance_service_names(const char* designation, utl_stream_c& service, utl_stream_c& agent);
  // The instance's registry name ("MSSQLSERVER" for the default instance).
  static void _get_registry_name(const char* designation, utl_stream_c& name);
  // The instance identifier the instance-name map gives; false when unread.
  static bool _get_instance_id(const char* designation, utl_stream_c& id);

  // ---- the service principal name "MSSQLSvc/<first host's full name>:<port>"
  // Moves it between the computer accounts of the two hosts, towards the one
  // that is this computer (hosts: names or full DNS names); the controllers
  // bound are added to domain_controllers. apply false only binds both
  // domains. An account not found is no failure (a cluster's virtual name).
  // A failed append after the delete gives the name back to its account.
  static bool switch_sql_spn(const char* first_host, const char* second_host, const char* port,
                             string_list_c* domain_controllers, utl_stream_c& err, int verbosity, bool apply);
  // Whether this computer's account carries "MSSQLSvc/<host>:<port>" (host
  // none: this computer's full name).
  static bool id_sql_spn_present(const char* host, const char* port, utl_stream_c& err);
  // Appends the distinguished name of the instance's "mS-SQL-SQLServer" entry
  // below this computer's account; true also when there is none.
  static bool get_inst_ad_dn(const char* designation, utl_stream_c& dn);

  // Whether the instance holds the database (names compared ignoring case);
  // true when the check ran.
  static bool check_db_existance(const char* database, const char* designation, bool* exists);
  // Drops the database when it is there (first into single-user mode, rolling
  // back other connections' work, when asked); true when it is gone.
  static bool delete_db_from_inst(const char* database, const char* designation, bool single_user_first);
};
