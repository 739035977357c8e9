// This host's SQL Server client aliases: TCP aliases the SQL Server client
// resolves before DNS, one string value each under HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\MSSQLServer\Client\ConnectTo" named after the alias,
// holding "DBMSSOCN,<target>[,<port>]" (no port: the client asks the SQL
// Server browser of the target).
//
//   update_sql_client_alias(true, "SQL01\\CRM", "localhost\\CRM", 1433);   // SQL01\CRM reaches this host
//   update_sql_client_alias(false, "SQL01\\CRM", "localhost\\CRM", 1433);  // and no more
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char16_t* sql_client_alias_key = u"SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo";

struct sql_client_alias_s {
  std::string name;
  std::string target;
  int32_t port = 0;  // 0: none given
};

// A host name, or a host name, '\' and an instance name: at most 255 bytes,
// no control character, nothing that would change the value's form.
bool is_sql_alias_server_name(std::string_view name);

// Creates (or replaces) the alias, or removes it (true when it was not
// there). False, the registry untouched, for a name or target that is not a
// server name or a port outside 0 to 65535.
bool update_sql_client_alias(bool create, const char* alias, const char* target, int32_t port);

// One value as the client reads it; false for anything but a TCP alias to a
// server name with no port or one of 1 to 65535.
bool parse_sql_client_alias(std::string_view name, std::string_view value, sql_client_alias_s* out);
// The TCP aliases of the host in value order; values of another form are
// skipped. False when the key cannot be opened.
bool read_sql_client_aliases(std::vector<sql_client_alias_s>& out);
