// The Dynamics CRM settings of this host as the CRM discoverer reads them:
// the "SOFTWARE\Microsoft\MSCRM" and "SOFTWARE\Microsoft\MSCRM Email" keys
// (64-bit view), the connection strings of its databases, and whether a SQL
// Server name names this host. The Reporting Services instances of the host
// come from its WMI provider (application_db/rs_mng.h).
//
//   std::string server, database;
//   if (crm_is_installed() && crm_get_config_db(server, database)) ...;
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Texts read are bounded: a longer value reads as missing.
inline constexpr size_t crm_max_value = 4096;

struct crm_org_info_s {
  std::string org_name, server, database, rs_url;
};

bool crm_is_installed();
bool crm_get_web_site_id(std::string& out);
bool crm_get_web_site_path(std::string& out);
// "Data Source" and "Initial Catalog" of "configdb".
bool crm_get_config_db(std::string& server, std::string& database);
// Appends the organisation of "database" with "SQLRSServerURL"; false, nothing
// appended, when either is missing or the string lacks one of its two values.
bool crm_get_org_infos(std::vector<crm_org_info_s>& out);
// DWORD "roles" of the "SOFTWARE\Microsoft\MSCRM" key.
bool crm_get_server_roles(uint32_t& roles);
bool crm_is_email_router_installed();
bool crm_get_email_router_dir(std::string& out);
// "(local)", "localhost" or one of this computer's names (before the first
// "\" with strip_instance), ignoring case; a dotted IPv4 address counts by
// the name its reverse look-up gives. "." is not recognised.
bool is_local_server_name(const std::string& server, bool strip_instance);
// The two values of a connection string ("Data Source=S;Initial Catalog=D"),
// trimmed; of a doubled part the last, or with first_source the first "Data
// Source". False when either has no value (what was found is still set).
bool crm_connection_values(std::string_view text, std::string* server, std::string* database,
                           bool first_source = false);

// The installed server roles ("roles"), one bit per role.
bool crm_get_roles(uint32_t& roles);
bool crm_has_app_server_role();
bool crm_has_async_service_role();
// Appends the name of every set role bit (0 to 22), in bit order.
void crm_roles_to_names(uint32_t roles, std::vector<std::string>& out);
// The whole first "Data Source" of "configdb" (server and instance) appended
// when its server is this host; true when the value could be read.
bool crm_get_local_config_db_server(std::vector<std::string>& out);
