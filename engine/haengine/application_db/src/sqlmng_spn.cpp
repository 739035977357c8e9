// The SQL Server service principal name on the computer accounts of the
// domain, and the instance's directory entry below this computer's account.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "application_db/sqlmng.h"
#include "authentication/ad_util.h"
#include "authentication/net_names.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

struct sqlmng_host_s {
  std::string domain, short_name, full_name;
};

std::string sqlmng_computer_name(plat::computer_name_format_t format) {
  utl_stream_c name;
  return net_names_c::get_computer_name(format, name) ? std::string(name.c_str()) : std::string();
}

// A name with a '.' is its own full name; a short one joins this computer's domain.
sqlmng_host_s sqlmng_split_host(const char* host) {
  sqlmng_host_s h;
  const std::string text = host ? host : "";
  const size_t dot = text.find('.');
  if (dot != std::string::npos) {
    h.domain = text.substr(dot + 1);
    h.short_name = text.substr(0, dot);
    h.full_name = text;
  } else {
    h.domain = sqlmng_computer_name(plat::ComputerNameDnsDomain);
    h.short_name = text;
    h.full_name = text + "." + h.domain;
  }
  for (char& c : h.short_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

void sqlmng_message(utl_stream_c& err, const char* id) { err << message_c(id).text(); }

// One computer account as bound in its domain.
struct sqlmng_account_s {
  ad_util_c ad;
  ad_util_c::object_t nc, account;
  bool found = false;
  string_list_c spns;
};

enum sqlmng_bind_e { sqlmng_bound, sqlmng_bind_failed, sqlmng_not_found };

sqlmng_bind_e sqlmng_bind(sqlmng_account_s& a, const sqlmng_host_s& host, string_list_c* dcs, utl_stream_c& err) {
  ZKTR_ENTRY("sql_mng_c::switch_sql_spn");
  a.ad.init(host.domain.c_str(), nullptr, nullptr);
  if (a.ad.attach_to_DomainNamingContext(&a.nc, err, dcs) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to domain %s: %s\n", host.domain.c_str(), err.c_str());
    return sqlmng_bind_failed;
  }
  return sqlmng_bound;
}

sqlmng_bind_e sqlmng_read_account(sqlmng_account_s& a, const sqlmng_host_s& host, string_list_c* dcs,
                                  utl_stream_c& err) {
  ZKTR_ENTRY("sql_mng_c::switch_sql_spn");
  utl_stream_c search_err;
  if (!a.ad.find_computer_account(host.short_name.c_str(), a.nc, &a.account, search_err, &a.found, dcs) || !a.found) {
    if (!a.found) {
      ZKTR_PRINT(TR_WARNING, "Unable to find MSSQL computer account %s in DC %s. (Possible %s is cluster)\n",
                 host.short_name.c_str(), host.domain.c_str(), host.short_name.c_str());
      return sqlmng_not_found;
    }
    err << search_err;
    return sqlmng_bind_failed;
  }
  if (!a.ad.get_str_multi_value(a.account, "servicePrincipalName", a.spns, err)) return sqlmng_bind_failed;
  return sqlmng_bound;
}

// The directory compares the values ignoring case (a second spelling of a
// name is refused as present); id_sql_spn_present asks for the exact one.
bool sqlmng_has(string_list_c& list, const std::string& spn, bool exact = false) {
  const uint64_t n = list.num_strings();
  uint64_t i = 0;
  for (const char* s = list.first_string(); s && i < n; s = list.next_string(), ++i)
    if (exact ? spn == s : strcasecmp(spn.c_str(), s) == 0) return true;
  return false;
}

bool sqlmng_put(sqlmng_account_s& a, int control, const std::string& spn, utl_stream_c& err) {
  string_list_c change;
  change.add_string(spn.c_str());
  return a.ad.put_str_multi_value(control, a.account, "servicePrincipalName", change, err);
}

// From leaves the name, to gets it; a failed append gives it back to from.
bool sqlmng_move(sqlmng_account_s& from, const sqlmng_host_s& from_host, sqlmng_account_s& to,
                 const sqlmng_host_s& to_host, const std::string& spn, int verbosity, utl_stream_c& err) {
  ZKTR_ENTRY("sql_mng_c::switch_sql_spn");
  bool removed = false;
  if (sqlmng_has(from.spns, spn)) {
    if (!sqlmng_put(from, plat::ads::ADS_PROPERTY_DELETE, spn, err)) return false;
    removed = true;
    if (verbosity == 2) std::printf("Remove SPNs from %s : \n%s\n", from_host.short_name.c_str(), spn.c_str());
  }
  if (sqlmng_has(to.spns, spn)) return true;
  if (!sqlmng_put(to, plat::ads::ADS_PROPERTY_APPEND, spn, err)) {
    if (removed) {
      utl_stream_c back_err;
      const bool back = sqlmng_put(from, plat::ads::ADS_PROPERTY_APPEND, spn, back_err);
      ZKTR_PRINT(TR_ERROR, "Unable to add %s to %s; %s to %s\n", spn.c_str(), to_host.short_name.c_str(),
                 back ? "given back" : "cannot be given back", from_host.short_name.c_str());
    }
    return false;
  }
  if (verbosity == 2) std::printf("Add SPNs to %s : \n%s\n", to_host.short_name.c_str(), spn.c_str());
  return true;
}

}  // namespace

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
  const bool self_second = strcasecmp(second.full_name.c_str(), self.c_str()) == 0;
  const bool self_first = strcasecmp(first.full_name.c_str(), self.c_str()) == 0;
  if (!self_first && !self_second) {
    sqlmng_message(err, "SF00089");
    return false;
  }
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
  return self_second ? sqlmng_move(a, first, b, second, spn, verbosity, err)
                     : sqlmng_move(b, second, a, first, spn, verbosity, err);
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
  const std::string spn = "MSSQLSvc/" + std::string(host && *host ? host : self.full_name.c_str()) + ":" + port;
  sqlmng_account_s a;
  if (sqlmng_bind(a, self, nullptr, err) != sqlmng_bound) return false;
  const sqlmng_bind_e r = sqlmng_read_account(a, self, nullptr, err);
  if (r != sqlmng_bound) return r == sqlmng_not_found;
  return sqlmng_has(a.spns, spn, true);
}

bool sql_mng_c::get_inst_ad_dn(const char* designation, utl_stream_c& dn) {
  ZKTR_ENTRY("sql_mng_c::get_inst_ad_dn");
  utl_stream_c name;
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
