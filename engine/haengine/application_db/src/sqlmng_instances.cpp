// The host's SQL Server instances: on a plain host the instance services the
// service control manager lists, on a cluster node the instance of the
// address's group.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "application_db/sqlmng.h"
#include "ms_cluster/ms_cluster.h"
#include "network_services/net_info.h"
#include "network_services/service_mng.h"
#include "tlog/zktr.h"
#include "utl/string_list.h"

namespace {

// Running when the service is started; a service the manager cannot answer
// for counts as stopped.
intptr_t sqlmng_service_mark(service_mng_c& scm, const char* service) {
  utl_stream_c err;
  bool failed = false;
  return scm.is_started(service, &failed, err) && !failed ? sql_mng_c::instance_running
                                                          : sql_mng_c::instance_not_running;
}

void sqlmng_append_instance(ptr_string_list_c& list, const utl_stream_c& host, const char* name, intptr_t mark) {
  ZKTR_ENTRY("sql_mng_c::get_all_sql_instances");
  utl_stream_c entry;
  entry << host;
  if (name) entry << "\\" << name;
  if (name && !sql_mng_c::is_usable_instance_name(name)) {
    ZKTR_PRINT(TR_WARNING, "SQL Server instance name of %zu bytes is not usable\n", std::strlen(name));
    mark = sql_mng_c::instance_unusable;
  }
  list.append(entry.c_str(), reinterpret_cast<const void*>(mark));
}

}  // namespace

bool sql_mng_c::is_usable_instance_name(const char* name) {
  // Empty is the default instance's other spelling.
  if (!name) return true;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '\\' || n >= instance_name_limit) return false;
  }
  return true;
}

bool sql_mng_c::get_all_sql_instances(ptr_string_list_c& list, const char* address, ms_cluster_c* cluster) {
  ZKTR_ENTRY("sql_mng_c::get_all_sql_instances");
  utl_stream_c host;
  if (!net_info_c::get_host_name(address, host, cluster) || host.length() == 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to determine the host name for ip %s\n", address ? address : "NULL");
    return false;
  }
  if (cluster && cluster->is_cluster()) {
    std::string instance;
    if (!cluster->get_db_instance_name(address ? address : "", ms_cluster_c::db_sql_server, &instance)) {
      ZKTR_PRINT(TR_ERROR, "Unable to find SQL Server Instance Name for ip %s\n", address ? address : "NULL");
      for (const std::string& line : cluster->take_errors()) ZKTR_PRINT(TR_ERROR, "%s\n", line.c_str());
      return false;
    }
    const intptr_t mark = cluster->is_db_online(address ? address : "", ms_cluster_c::db_sql_server)
                              ? instance_running
                              : instance_not_running;
    if (instance.empty())
      ZKTR_PRINT(TR_ERROR, "Unable to find SQL Server Instance Name for ip %s\n", address ? address : "NULL");
    else if (strcasecmp(instance.c_str(), "MSSQLServer") == 0)
      sqlmng_append_instance(list, host, nullptr, mark);
    else
      sqlmng_append_instance(list, host, instance.c_str(), mark);
    return true;
  }
  service_mng_c scm;
  utl_stream_c err;
  string_list_c services;
  scm.enum_services_str("MSSQLServer", services, err, true);
  if (const char* s = services.first_string()) sqlmng_append_instance(list, host, nullptr, sqlmng_service_mark(scm, s));
  string_list_c named;
  scm.enum_services_str("MSSQL$", named, err, false);
  for (const char* s = named.first_string(); s; s = named.next_string())
    sqlmng_append_instance(list, host, s + sizeof("MSSQL$") - 1, sqlmng_service_mark(scm, s));
  if (err.length() > 0) ZKTR_PRINT(TR_ERROR, "Listing SQL Server services: %s\n", err.c_str());
  return true;
}
