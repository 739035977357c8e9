// The SQL Server service principal name on the computer accounts of the
// domain, and the instance's directory entry below this computer's account.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "application_db/sqlmng.h"
#include "authentication/ad_spn.h"
#include "authentication/ad_util.h"
#include "authentication/net_names.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

using sqlmng_host_s = ad_spn_host_s;
using sqlmng_account_s = ad_spn_account_c;

// Thin wrapper over the shared helper; the callers below test its result for empty or pass it on
// to sqlmng_split_host.
std::string sqlmng_computer_name(plat::computer_name_format_t format) { return ad_spn_computer_name(format); }

// A null host is turned into the empty name, so an unset pointer can be passed through.
sqlmng_host_s sqlmng_split_host(const char* host) { return ad_spn_host(host ? host : ""); }

void sqlmng_message(utl_stream_c& err, const char* id) { err << message_c(id).text(); }

enum sqlmng_bind_e { sqlmng_bound, sqlmng_bind_failed, sqlmng_not_found };

sqlmng_bind_e sqlmng_bind(sqlmng_account_s& a, const sqlmng_host_s& host, string_list_c* dcs, utl_stream_c& err) {
  return a.bind(host, dcs, err) ? sqlmng_bound : sqlmng_bind_failed;
}

// Folds the outcomes of the read into one value. Callers rely on the difference: a failed read
// ends them with false, an account that is not in the directory ends them with true.
sqlmng_bind_e sqlmng_read_account(sqlmng_account_s& a, const sqlmng_host_s& host, string_list_c* dcs,
                                  utl_stream_c& err) {
  switch (a.read(host, dcs, err, "MSSQL")) {
    case ad_spn_account_c::read_ok: return sqlmng_bound;
    case ad_spn_account_c::read_not_found: return sqlmng_not_found;
    default: return sqlmng_bind_failed;
  }
}

}  // namespace

// Works on the accounts of two hosts, one of which has to be this computer. With apply false it is
// a dry run: it returns true once both accounts could be bound, and neither reads them nor reaches
// ad_spn_move. With apply true the result is that of the move, or true when either account is not
// found.
bool sql_mng_c::switch_sql_spn(const char* first_host, const char* second_host, const char* port,
                               string_list_c* domain_controllers, utl_stream_c& err, int verbosity, bool apply) {
  ZKTR_ENTRY("sql_mng_c::switch_sql_spn");
  if (!first_host || !*first_host || !second_host || !*second_host || !port || !*port) {
    sqlmng_message(err, "SF00086");
    return false;
  }
  if (!ntdsapi_c::is_comp_joined_to_domain()) {
    sqlmng_message(err, "SF00087");
    return false;
  }
  const sqlmng_host_s first = sqlmng_split_host(first_host), second = sqlmng_split_host(second_host);
  const std::string self = sqlmng_computer_name(plat::ComputerNameDnsFullyQualified);
  if (self.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive local computer name.\n");
    sqlmng_message(err, "SF00088");
    return false;
  }
  // DNS names carry no case, so neither does the comparison. If neither host is this computer, the
  // request is refused before an account is bound.
  const bool self_second = strcasecmp(second.full_name.c_str(), self.c_str()) == 0;
  const bool self_first = strcasecmp(first.full_name.c_str(), self.c_str()) == 0;
  if (!self_first && !self_second) {
    sqlmng_message(err, "SF00089");
    return false;
  }
  // The name is built from the first host whichever way the move goes: host db1.example and port
  // 1433 give MSSQLSvc/db1.example:1433.
  const std::string spn = "MSSQLSvc/" + first.full_name + ":" + port;
  sqlmng_account_s a, b;
  if (sqlmng_bind(a, first, domain_controllers, err) != sqlmng_bound) return false;
  if (apply) {
    const sqlmng_bind_e r = sqlmng_read_account(a, first, domain_controllers, err);
    if (r != sqlmng_bound) return r == sqlmng_not_found;
  }
  if (sqlmng_bind(b, second, domain_controllers, err) != sqlmng_bound) return false;
  if (!apply) return true;
  const sqlmng_bind_e r = sqlmng_read_account(b, second, domain_controllers, err);
  if (r != sqlmng_bound) return r == sqlmng_not_found;
  // The other host's pair goes in first and this computer's pair last, so the same request can be
  // run on either host. If both names are this computer, self_second decides.
  return self_second ? ad_spn_move(a, first, b, second, spn, verbosity, err)
                     : ad_spn_move(b, second, a, first, spn, verbosity, err);
}

bool sql_mng_c::id_sql_spn_present(const char* host, const char* port, utl_stream_c& err) {
  ZKTR_ENTRY("sql_mng_c::id_sql_spn_present");
  if (!port || !*port) {
    sqlmng_message(err, "SF00086");
    return false;
  }
  if (!ntdsapi_c::is_comp_joined_to_domain()) {
    sqlmng_message(err, "SF00087");
    return false;
  }
  const sqlmng_host_s self = sqlmng_split_host(sqlmng_computer_name(plat::ComputerNameDnsHostname).c_str());
  // A null or empty host stands for this computer. The account looked at is this computer's in
  // both cases, even when host names another machine.
  const std::string spn = "MSSQLSvc/" + std::string(host && *host ? host : self.full_name.c_str()) + ":" + port;
  sqlmng_account_s a;
  if (sqlmng_bind(a, self, nullptr, err) != sqlmng_bound) return false;
  const sqlmng_bind_e r = sqlmng_read_account(a, self, nullptr, err);
  // True also comes back when the account is not found, so it does not prove that the name is
  // registered.
  if (r != sqlmng_bound) return r == sqlmng_not_found;
  return a.has(spn, true);
}

// The result tells whether the computer account was located, not whether the instance has an entry
// below it. Without an entry the call still returns true and leaves dn as it was, so a caller has
// to look at dn as well.
bool sql_mng_c::get_inst_ad_dn(const char* designation, utl_stream_c& dn) {
  ZKTR_ENTRY("sql_mng_c::get_inst_ad_dn");
  utl_stream_c name;
  // If no instance name can be had, the name SQL Server gives its default instance is used.
  if (!_get_instance_name(designation, name)) name << "MSSQLSERVER";
  if (!ntdsapi_c::is_comp_joined_to_domain()) {
    ZKTR_PRINT(TR_ERROR, "Computer is not joined to domain.\n");
    return false;
  }
  const sqlmng_host_s self = sqlmng_split_host(sqlmng_computer_name(plat::ComputerNameDnsHostname).c_str());
  sqlmng_account_s a;
  utl_stream_c err;
  if (sqlmng_bind(a, self, nullptr, err) != sqlmng_bound) return false;
  utl_stream_c search_err;
  if (!a.ad.find_computer_account(self.short_name.c_str(), a.nc, &a.account, search_err, &a.found, nullptr) ||
      !a.found) {
    ZKTR_PRINT(TR_WARNING, "Unable to find MSSQL computer account %s in DC %s. (Possible %s is cluster)\n",
               self.short_name.c_str(), self.domain.c_str(), self.short_name.c_str());
    return false;
  }
  // The escaping has to come before the filter is put together: an asterisk or a parenthesis in
  // the name would otherwise be read as filter syntax.
  ad_util_c::replace_special_symb_in_ldapquery_vals(name);
  const std::string filter = std::string("(&(objectClass=mS-SQL-SQLServer)(cn=") + name.c_str() + "))";
  ad_util_c::object_t entry;
  bool found = false;
  utl_stream_c find_err;
  if (a.ad.find_attach_to_object(filter.c_str(), a.account, &entry, find_err, &found, nullptr) && found && entry)
    dn << entry->dn().c_str();
  else if (!found)
    ZKTR_PRINT(TR_DEBUG, "No SQL Server entry %s below computer account %s\n", filter.c_str(),
               self.short_name.c_str());
  return true;
}
